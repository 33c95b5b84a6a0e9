"""The planner against OMPL's RRT-Connect (with path simplification) on the
same scenes and start/goal pairs, side by side in one run; the durations of
its rest-to-rest free-space trajectories against ruckig's; N threads on N
planners against one. OMPL and ruckig are benchmark references only, never
dependencies of the module.

    make build && python3 bench/planner_bench.py [--count N] [--seconds S]

What it installs, on first use:
- the runtime package libompl16 (Debian, `apt-get install`; it brings Boost
  1.74's filesystem and serialization runtimes, which sit beside the project's
  Boost 1.81);
- libompl-dev's headers, unpacked (`apt-get download libompl-dev`,
  `dpkg-deb -x`) into build/ompl-headers; the package itself is not installed,
  as it would pull Boost 1.74's headers in place of 1.81's;
- ruckig (PyPI) in the timing bench's scratch virtual environment
  build/timing-bench-venv (see bench/timing_bench.py).
build/ompl_reference is compiled from bench/ompl_reference.cpp against those
headers with the compile and link flags the project's build uses for
build/planner_bench (read from build/build.ninja), plus libompl.so.16.
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing_bench import BUILD, ROOT, VENV, ensure_venv  # noqa: E402

OMPL_HEADERS = os.path.join(BUILD, "ompl-headers")
OMPL_INCLUDE = os.path.join(OMPL_HEADERS, "usr", "include", "ompl-1.5")
OMPL_LIBRARY = "/usr/lib/x86_64-linux-gnu/libompl.so.16"
REFERENCE = os.path.join(BUILD, "ompl_reference")
# The scenes of bench/planner_problems.hpp.
SCENES = ("free", "blocked", "table_shelf", "boxes100", "cloud")


def run(command, **kwargs):
    print("  $", " ".join(shlex.quote(c) for c in command))
    subprocess.check_call(command, **kwargs)


def ensure_ompl():
    """Installs OMPL's runtime and unpacks its headers (each once)."""
    if not os.path.exists(OMPL_LIBRARY):
        print("Installing OMPL's runtime library (Debian package libompl16) for the reference planner:")
        run(["apt-get", "install", "-y", "--no-install-recommends", "libompl16"],
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if not os.path.isdir(OMPL_INCLUDE):
        print(f"Unpacking OMPL's headers (Debian package libompl-dev, not installed) into {OMPL_HEADERS}:")
        with tempfile.TemporaryDirectory() as scratch:
            run(["apt-get", "download", "libompl-dev"], cwd=scratch)
            package = next(f for f in os.listdir(scratch) if f.endswith(".deb"))
            run(["dpkg-deb", "-x", os.path.join(scratch, package), OMPL_HEADERS])


def ninja_block(text, header):
    """The variables of the build statement starting with `header`."""
    start = text.index(header)
    end = text.find("\n\n", start)
    values = {}
    for line in text[start:end].splitlines()[1:]:
        key, _, value = line.strip().partition(" = ")
        values[key] = value
    return values


def compile_bench(build, source, output, extra_flags=(), extra_libraries=()):
    """Compiles the bench program `source` (a file of bench/) against the
    library of `build`, with the flags that build uses for its planner_bench;
    skipped when `output` was made from the same build and is newer than the
    sources and the library (a stamp beside it names the build). The
    bench sources are copied beside `output` and compiled from there, so that
    the library's own headers they include come from the tree `build` was
    made from (which may be another checkout than this one)."""
    bench = os.path.join(ROOT, "bench")
    headers = [os.path.join(bench, f) for f in os.listdir(bench) if f.endswith(".hpp")]
    library = os.path.join(build, "libmorvek-motion.a")
    if not os.path.exists(library):
        sys.exit(f"{library} is missing: build {build} first")
    newest = max(os.path.getmtime(p) for p in headers + [os.path.join(bench, source), library])
    stamp = output + ".build"
    made_from = open(stamp).read() if os.path.exists(stamp) else None
    if os.path.exists(output) and os.path.getmtime(output) >= newest and made_from == os.path.abspath(build):
        return
    with open(os.path.join(build, "build.ninja")) as f:
        ninja = f.read()
    compile_vars = ninja_block(ninja, "build CMakeFiles/planner_bench.dir/bench/planner_bench.cpp.o:")
    link_vars = ninja_block(ninja, "build planner_bench:")
    compiler = tree = None
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                compiler = line.split("=", 1)[1].strip()
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                tree = line.split("=", 1)[1].strip()
    copies = output + "-sources"
    os.makedirs(copies, exist_ok=True)
    for path in headers + [os.path.join(bench, source)]:
        shutil.copy2(path, copies)
    command = ([compiler] + shlex.split(compile_vars.get("DEFINES", "")) + shlex.split(compile_vars["FLAGS"])
               + shlex.split(compile_vars["INCLUDES"]) + ["-iquote", os.path.join(tree, "bench")] + list(extra_flags)
               + [os.path.join(copies, source), "-o", output]
               + shlex.split(link_vars.get("LINK_FLAGS", "")) + shlex.split(link_vars["LINK_LIBRARIES"])
               + list(extra_libraries) + ["-lpthread"])
    print(f"Compiling {source} against {build}:")
    run(command, cwd=build)
    with open(stamp, "w") as f:
        f.write(os.path.abspath(build))


def ensure_reference(build=BUILD, output=REFERENCE):
    """Compiles the OMPL reference against the library of `build`."""
    compile_bench(build, "ompl_reference.cpp", output, ["-isystem", OMPL_INCLUDE], [OMPL_LIBRARY])


def parse(output, tag):
    """{(model, scene): {key: value}} of the lines starting with `tag`; the
    indented lines after one (failures by error) in its "notes"."""
    rows = {}
    values = None
    for line in output.splitlines():
        fields = line.split()
        if line.startswith("    ") and values is not None:
            values["notes"].append(line.strip())
            continue
        values = None
        if not fields or fields[0] != tag:
            continue
        values = dict(zip(fields[3::2], fields[4::2]))
        values["notes"] = []
        rows[(fields[1], fields[2])] = values
    return rows


def ruckig_rest_to_rest(start, goal, vmax, amax, jmax):
    """ruckig's duration of the rest-to-rest motion (time synchronised), None if it fails."""
    from ruckig import InputParameter, Result, Ruckig, Trajectory
    dof = len(start)
    otg, inp, trajectory = Ruckig(dof), InputParameter(dof), Trajectory(dof)
    inp.current_position, inp.target_position = start, goal
    inp.current_velocity = inp.current_acceleration = [0.0] * dof
    inp.target_velocity = inp.target_acceleration = [0.0] * dof
    inp.max_velocity, inp.max_acceleration, inp.max_jerk = vmax, amax, jmax
    if otg.calculate(inp, trajectory) not in (Result.Working, Result.Finished):
        return None
    return trajectory.duration


def read_rest_to_rest(line):
    """model, duration, start, goal, velocity, acceleration and jerk limits of
    a line of rest-to-rest plans, and the fields after them."""
    fields = line.split()
    model, dof, duration = fields[0], int(fields[1]), float(fields[2])
    values = list(map(float, fields[3:3 + 5 * dof]))
    return (model, duration, *(values[k * dof:(k + 1) * dof] for k in range(5)), fields[3 + 5 * dof:])


def ruckig_ratios(path):
    """Per model: our duration / ruckig's for each rest-to-rest plan in the file."""
    ratios = {}
    with open(path) as f:
        for line in f:
            model, duration, start, goal, vmax, amax, jmax, _ = read_rest_to_rest(line)
            reference = ruckig_rest_to_rest(start, goal, vmax, amax, jmax)
            if reference is not None:
                ratios.setdefault(model, []).append(duration / reference)
    return ratios


def main():
    ensure_venv(__file__)
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100, help="problems per robot and scene")
    parser.add_argument("--seconds", type=float, default=5.0, help="OMPL's time limit per solve")
    parser.add_argument("--threads", type=int, nargs="*", default=[], help="thread counts (default 2, 4, ... cores)")
    args = parser.parse_args()
    bench = os.path.join(BUILD, "planner_bench")
    if not os.path.exists(bench):
        sys.exit(f"{bench} is missing: run make build first")
    ensure_ompl()
    ensure_reference()
    import ruckig
    print(f"ruckig {getattr(ruckig, '__version__', '?')} from PyPI in {VENV}; OMPL from {OMPL_LIBRARY}")
    print(f"{args.count} problems per robot and scene; one core each; times are wall times [us]; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores\n")
    # Scene by scene, ours then OMPL's, so that both see about the same load
    # of a shared machine.
    ours_out, ompl_out = "", ""
    with tempfile.TemporaryDirectory() as scratch:
        durations = os.path.join(scratch, "durations.txt")
        for scene in SCENES:
            ours_out += subprocess.check_output(
                [bench, str(args.count), durations if scene == "free" else os.devnull, scene]
                + [str(n) for n in args.threads], text=True)
            ompl_out += subprocess.check_output([REFERENCE, str(args.count), str(args.seconds), scene], text=True)
        ratios = ruckig_ratios(durations)
    ours, ompl = parse(ours_out, "ours"), parse(ompl_out, "ompl")
    print(f"(load average {os.getloadavg()[0]:.1f} at the end)")

    print(f"{'robot':14} {'scene':12} {'solved':>11} {'median':>9} {'p95':>9}  {'OMPL solved':>11} "
          f"{'solve med':>10} {'+simplify':>10} {'p95':>10}  {'x solve':>8} {'x +simpl':>8} {'x p95':>7}")
    for key in sorted(ours, key=lambda k: (k[0], SCENES.index(k[1]))):
        row, ref = ours[key], ompl.get(key)
        if ref is None:
            continue
        same = "" if ref["digest"] == row["digest"] else "  (DIFFERENT PROBLEMS)"
        median, p95 = float(row["median"]), float(row["p95"])
        solve, total, total_p95 = float(ref["solve_median"]), float(ref["total_median"]), float(ref["total_p95"])
        print(f"{key[0]:14} {key[1]:12} {row['solved']:>4}/{row['problems']:<3}{'' if row['invalid'] == '0' else '!'}"
              f"   {median:9.1f} {p95:9.1f}  {ref['solved']:>4}/{ref['problems']:<6} {solve:10.1f} {total:10.1f} "
              f"{total_p95:10.1f}  {solve / median:8.1f} {total / median:8.1f} {total_p95 / p95:7.1f}{same}")
        for note in row["notes"]:
            print(f"{'':28}ours: {note}")
        if ref.get("timed_out", "0") != "0" or ref.get("invalid", "0") != "0":
            print(f"{'':28}OMPL: {ref['timed_out']} without a path in {args.seconds:g} s, "
                  f"{ref['invalid']} simplified paths refused")
    print("x solve, x +simpl: OMPL's median (solve; solve + simplify) / ours; x p95: OMPL's solve + simplify p95 / ours.")
    print("solved: plans with exact ends and every step free at 0.01 rad ('!': some were not: see 'invalid').\n")

    for line in ours_out.splitlines():
        if line.startswith("threads"):
            print(line)
    print("threads: plans per second of N threads on N planners (wall, and per CPU-second the threads got);")
    print("speedup: wall throughput / one thread's; per_thread: that / N (aim >= 0.8).\n")

    print(f"{'robot':14} {'plans':>5} {'duration / ruckig: median':>26} {'min':>8} {'max':>8} {'below 1':>8}")
    for model, values in ratios.items():
        below = sum(r < 1 - 1e-9 for r in values)
        print(f"{model:14} {len(values):5d} {statistics.median(values):26.4f} {min(values):8.4f} {max(values):8.4f} "
              f"{below:8d}")
    print("free-space plans (straight edge free), rest to rest; ruckig with the same limits (time synchronised).")


if __name__ == "__main__":
    main()
