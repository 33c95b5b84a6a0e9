"""Plan quality: the planner at its defaults against the usual planning
pipeline (OMPL's RRT-Connect with FCL, OMPL's path simplification, then
toppra), side by side in one run, on the same seeded start/goal pairs.

    make build && python3 bench/plan_quality.py [--build DIR ...] [--count N] [--quick]

Problems (bench/plan_quality.hpp, drawn once per run and read by every
program): the Panda and the UR5e in free space (straight edge free), a table
with a shelf (10 boxes) and 100 boxes of 4-8 cm within reach (straight edge
colliding); start and goal free, within half a turn of the default position.

- The planner of each build given (`--build`, repeatable; default
  MORVEK_BUILD_DIR or build/): build/plan_quality (bench/plan_quality.cpp)
  compiled against that build's library, at the defaults (`delta_time` the
  robot's control period), seed 1. Every trajectory is verified: velocity,
  acceleration and jerk within the limits to 1e-10, positions within the
  limits, ends exact and at rest, every step between samples free at
  0.01 rad.
- The pipeline: build/ompl_reference (bench/ompl_reference.cpp) solves with
  RRT-Connect on a plain FCL check of the same capsules (`--seconds`, 1 s by
  default) and simplifies (SimpleSetup::simplifySolution); toppra then times
  the cubic spline through the simplified path with the robot's velocity and
  acceleration limits (no jerk limit). Its trajectories, sampled every 1 ms,
  are checked with the same collision check and position limits.
- The worst detour of the first build among the Panda's 100 boxes (or
  `--worst MODEL SCENE INDEX`), planned with seeds 1-20 by every build.
- Straight moves: rest-to-rest plans of a Panda with random limits per
  problem (7 joints) against ruckig's time-optimal durations.
- A plot of one plan's position, velocity, acceleration and jerk against its
  limits (`--plot`, bench/plan_quality.png by default).

What it installs, on first use, and where: OMPL as bench/planner_bench.py
does (Debian's libompl16, libompl-dev's headers unpacked into
build/ompl-headers); ruckig, toppra, numpy and matplotlib from PyPI in the
scratch virtual environment build/timing-bench-venv of pyenv's Python 3.11
(bench/timing_bench.py). None is a dependency of the module.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planner_bench import (compile_bench, ensure_ompl, ensure_reference, read_rest_to_rest,  # noqa: E402
                           ruckig_rest_to_rest)
from timing_bench import BUILD, ROOT, VENV, ensure_venv  # noqa: E402

MODELS = ("FrankaPanda", "UniversalUR5e")
SCENES = ("free", "shelf", "boxes")
SHORT = {"FrankaPanda": "Panda", "UniversalUR5e": "UR5e"}


def quantile(values, share):
    """The value below which `share` of the values lie (nearest rank), as the C++ benches."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, math.ceil(share * len(ordered)) - 1))]


def read_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def keyed(rows):
    return {(r["model"], r["scene"], r["index"]): r for r in rows}


def ensure_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print(f"Installing matplotlib from PyPI into {VENV} (benchmark plots only)", flush=True)
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", "matplotlib"])


def pinned(command, cpu):
    return (["taskset", "-c", cpu] if cpu else []) + command


def toppra_pipeline(path, vmax, amax):
    """toppra on the cubic spline through the path (velocity and acceleration
    limits): its duration, its positions every 1 ms, its calculation time."""
    import numpy as np
    import toppra as ta
    import toppra.algorithm as algo
    import toppra.constraint as constraint
    points = np.array(path)
    steps = np.linalg.norm(np.diff(points, axis=0), axis=1)
    points = points[np.concatenate([[True], steps > 1e-12])]
    if len(points) < 2:
        return 0.0, points, 0.0
    ss = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(points, axis=0), axis=1))])
    begin = time.perf_counter()
    spline = ta.SplineInterpolator(ss, points)
    constraints = [constraint.JointVelocityConstraint(np.stack([-np.array(vmax), np.array(vmax)], axis=1)),
                   constraint.JointAccelerationConstraint(np.stack([-np.array(amax), np.array(amax)], axis=1))]
    instance = algo.TOPPRA(constraints, spline, parametrizer="ParametrizeConstAccel")
    trajectory = instance.compute_trajectory(0.0, 0.0)
    seconds = time.perf_counter() - begin
    if trajectory is None:
        return None, None, seconds
    times = np.append(np.arange(0.0, trajectory.duration, 0.001), trajectory.duration)
    return trajectory.duration, trajectory(times), seconds


def read_limits(problems):
    limits = {}
    with open(problems) as f:
        for line in f:
            fields = line.split()
            if fields[0] != "limits":
                continue
            dof = int(fields[2])
            values = list(map(float, fields[3:]))
            limits[fields[1]] = {name: values[k * dof:(k + 1) * dof] for k, name in enumerate(
                ("min", "max", "velocity", "acceleration", "jerk", "default"))}
    return limits


def label_of(build):
    build = os.path.abspath(build)
    parent = os.path.basename(os.path.dirname(build))
    return parent if os.path.basename(build) == "build" else f"{parent}/{os.path.basename(build)}"


def plot(dump_path, output):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    with open(dump_path) as f:
        data = json.load(f)
    t = np.array(data["times"])
    q, v, a = (np.array(data[k]) for k in ("positions", "velocities", "accelerations"))
    jerk = np.diff(a, axis=0) / np.diff(t)[:, None]
    lo, hi = np.array(data["min_position"]), np.array(data["max_position"])
    rows = [("position", (q - 0.5 * (lo + hi)) / (0.5 * (hi - lo)), t),
            ("velocity", v / np.array(data["max_velocity"]), t),
            ("acceleration", a / np.array(data["max_acceleration"]), t),
            ("jerk (per step)", jerk / np.array(data["max_jerk"]), t[:-1])]
    figure, axes = plt.subplots(len(rows), 1, figsize=(8, 8), sharex=True)
    for axis, (name, values, times) in zip(axes, rows):
        for j in range(values.shape[1]):
            if name.startswith("jerk"):
                axis.step(times, values[:, j], where="post", linewidth=0.8, label=f"joint {j + 1}")
            else:
                axis.plot(times, values[:, j], linewidth=0.9, label=f"joint {j + 1}")
        axis.axhline(1.0, color="k", linestyle="--", linewidth=0.8)
        axis.axhline(-1.0, color="k", linestyle="--", linewidth=0.8)
        axis.set_ylim(-1.15, 1.15)
        axis.set_ylabel(f"{name}\n/ limit")
        axis.grid(alpha=0.3)
    plan = data["plan"]
    axes[0].set_title(f"{SHORT[plan['model']]}, {plan['scene']} problem {plan['index']}: "
                      f"{plan['waypoints']} intermediate positions, {plan['duration']:.3f} s, "
                      f"delta_time {plan['delta_time'] * 1e3:g} ms (position: -1/1 = its limits)", fontsize=9)
    axes[-1].set_xlabel("time [s]")
    axes[0].legend(ncol=7, fontsize=7, loc="lower center")
    figure.tight_layout()
    figure.savefig(output, dpi=72)
    plt.close(figure)


def main():
    ensure_venv(__file__)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", help="a build directory to compare (repeatable)")
    parser.add_argument("--count", type=int, default=100, help="problems per robot and scene")
    parser.add_argument("--quick", action="store_true", help="20 problems, 5 seeds, 20 straight moves")
    parser.add_argument("--seconds", type=float, default=1.0, help="OMPL's time limit per solve")
    parser.add_argument("--seeds", type=int, default=20, help="seeds 1..N on the worst problem")
    parser.add_argument("--straight", type=int, default=100, help="straight rest-to-rest moves")
    parser.add_argument("--worst", nargs=3, metavar=("MODEL", "SCENE", "INDEX"), help="the problem for the seeds")
    parser.add_argument("--plot", default=os.path.join(ROOT, "bench", "plan_quality.png"), help="PNG, or '' for none")
    parser.add_argument("--plot-problem", nargs=3, default=["FrankaPanda", "shelf", "0"],
                        metavar=("MODEL", "SCENE", "INDEX"))
    parser.add_argument("--cpus", nargs=2, metavar=("PLANNER", "OMPL"),
                        help="pin the planner's runs and OMPL's to these cores (taskset)")
    args = parser.parse_args()
    if args.quick:
        args.count, args.seeds, args.straight = min(args.count, 20), min(args.seeds, 5), min(args.straight, 20)
    builds = [os.path.abspath(b) for b in (args.build or [BUILD])]
    labels = [label_of(b) for b in builds]
    ensure_matplotlib()
    ensure_ompl()
    work = os.path.join(BUILD, "plan-quality")
    os.makedirs(work, exist_ok=True)
    reference = os.path.join(work, "ompl_reference")
    ensure_reference(builds[0], reference)
    binaries = []
    for k, build in enumerate(builds):
        binaries.append(os.path.join(work, f"plan_quality-{k}"))
        compile_bench(build, "plan_quality.cpp", binaries[-1])
    cpu_ours, cpu_ompl = args.cpus or (None, None)

    from importlib.metadata import version
    print(f"\nruckig {version('ruckig')}, toppra {version('toppra')} in {VENV}; "
          f"builds: " + ", ".join(f"{lab} ({b})" for lab, b in zip(labels, builds)))
    print(f"{args.count} problems per robot and scene; OMPL {args.seconds:g} s per solve; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores\n", flush=True)

    problems = os.path.join(work, "problems.txt")
    subprocess.check_call([binaries[0], "problems", problems, str(args.count)])
    limits = read_limits(problems)
    # OMPL on one core while the builds plan on another, group by group and
    # build after build (so that they see about the same load).
    ompl_out = os.path.join(work, "ompl.jsonl")
    ompl = subprocess.Popen(pinned([reference, "pipeline", problems, ompl_out, str(args.seconds)], cpu_ompl))
    ours = [dict() for _ in builds]
    for model in MODELS:
        for scene in SCENES:
            for k, binary in enumerate(binaries):
                out = os.path.join(work, f"plan-{k}.jsonl")
                subprocess.check_call(pinned([binary, "plan", problems, out, model, scene], cpu_ours))
                ours[k].update(keyed(read_lines(out)))
    for k, rows in enumerate(ours):
        with open(os.path.join(work, f"ours-{k}.jsonl"), "w") as f:
            f.writelines(json.dumps(row) + "\n" for row in rows.values())
    if ompl.wait() != 0:
        sys.exit("the OMPL reference failed")
    pipeline = keyed(read_lines(ompl_out))

    # toppra on each simplified path, its samples checked by the library.
    samples = os.path.join(work, "toppra.txt")
    toppra_seconds = []
    with open(samples, "w") as f:
        for key, row in pipeline.items():
            row["duration"] = None
            if not (row["solved"] and row["valid"]):
                continue
            lim = limits[key[0]]
            duration, positions, seconds = toppra_pipeline(row["path"], lim["velocity"], lim["acceleration"])
            row["duration"] = duration
            row["length"] = sum(sum((b - a) ** 2 for a, b in zip(p, q)) ** 0.5
                                for p, q in zip(row["path"], row["path"][1:]))
            toppra_seconds.append(seconds)
            if duration is not None:
                f.write(f"traj {key[0]} {key[1]} {key[2]} {len(positions)} "
                        + " ".join(f"{x:.12g}" for x in positions.ravel()) + "\n")
    checked = os.path.join(work, "toppra-check.jsonl")
    subprocess.check_call([binaries[0], "check", samples, checked])
    for key, row in keyed(read_lines(checked)).items():
        pipeline[key].update(colliding=row["colliding_step"] >= 0, excess=row["position_excess"])

    with open(os.path.join(work, "pipeline.jsonl"), "w") as f:
        f.writelines(json.dumps({key: value for key, value in row.items() if key != "path"}) + "\n"
                     for row in pipeline.values())

    print(f"{'robot, scene':14} {'build':>12} {'solved':>8} {'OMPL':>5} {'both':>5}  {'duration ratio':>15} "
          f"{'bound ratio':>15} {'length ratio':>13} {'>1.5x':>5}  {'ours med/p95 (both) [ms]':>25} "
          f"{'OMPL med/p95 [ms]':>18}  {'pipeline bad':>12}")
    summary = []
    for model in MODELS:
        for scene in SCENES:
            keys = [k for k in pipeline if k[0] == model and k[1] == scene]
            ref_ok = [k for k in keys if pipeline[k].get("duration") is not None]
            bad = [k for k in ref_ok if pipeline[k].get("colliding") or pipeline[k].get("excess", 0) > 1e-9]
            excess = max([pipeline[k].get("excess", 0.0) for k in ref_ok] + [0.0])
            ompl_times = [pipeline[k]["total_us"] * 1e-3 for k in ref_ok]
            for k, lab in enumerate(labels):
                mine = [key for key in keys if ours[k].get(key, {}).get("solved")]
                invalid = [key for key in mine if not ours[k][key]["valid"]]
                valid = [key for key in mine if ours[k][key]["valid"]]
                both = [key for key in valid if key in ref_ok and pipeline[key]["duration"] > 0]
                ratio = [ours[k][key]["duration"] / pipeline[key]["duration"] for key in both]
                lengths = [ours[k][key]["length"] / pipeline[key]["length"] for key in both]
                times = [ours[k][key]["us"] * 1e-3 for key in valid]
                times_both = [ours[k][key]["us"] * 1e-3 for key in both]
                # No motion within the limits is faster than each joint alone from rest to rest.
                bound = [ours[k][key]["bound"] / pipeline[key]["duration"] for key in both
                         if ours[k][key].get("bound", -1) > 0]
                row = dict(model=model, scene=scene, build=lab, solved=len(valid), invalid=len(invalid),
                           ompl=len(ref_ok), both=len(both), ratio_median=quantile(ratio, 0.5),
                           ratio_p90=quantile(ratio, 0.9), length_median=quantile(lengths, 0.5),
                           longer=sum(x > 1.5 for x in lengths), ours_median=quantile(times, 0.5),
                           ours_p95=quantile(times, 0.95), ours_p95_both=quantile(times_both, 0.95),
                           bound_median=quantile(bound, 0.5), bound_p90=quantile(bound, 0.9),
                           ompl_median=quantile(ompl_times, 0.5), ompl_p95=quantile(ompl_times, 0.95), pipeline_bad=len(bad), excess=excess)
                summary.append(row)
                print(f"{SHORT[model] + ' ' + scene:14} {lab[-12:]:>12} {len(valid):4d}{'!' + str(len(invalid)) if invalid else '':4}"
                      f" {len(ref_ok):5d} {len(both):5d}  {row['ratio_median']:7.3f} ({row['ratio_p90']:.3f})"
                      f"  {row['bound_median']:6.3f} ({row['bound_p90']:.3f})"
                      f" {row['length_median']:13.3f} {row['longer']:5d}  {row['ours_median']:8.3f} / {row['ours_p95']:<6.3f}"
                      f" ({row['ours_p95_both']:6.3f})"
                      f" {row['ompl_median']:8.1f} / {row['ompl_p95']:<7.1f}  {len(bad):4d} ({excess:.2f} rad)")
                for key in invalid:
                    print(f"{'':16}invalid plan of problem {key[2]}: {ours[k][key]['fault']}")
    print("solved: valid plans ('!n': n more returned but invalid); OMPL: solved within the limit and timed by toppra;")
    print("duration ratio: ours / the pipeline's, median (p90), on the problems both solve; bound ratio: the same for")
    print("the fastest any motion within the limits can be (each joint alone from rest to rest: the straight edge,")
    print("free or not), which no planner that keeps the jerk limit beats; length ratio: median of")
    print("ours (sampled, L2 in joint space) / OMPL's simplified path, '>1.5x' the count above 1.5; times: ours the plan")
    print("call ('both': p95 on the problems OMPL solves too), OMPL solve + simplify (toppra not included: median "
          f"{statistics.median(toppra_seconds or [0]) * 1e3:.1f} ms in Python); pipeline bad: toppra's trajectories")
    print("that collide at 0.01 rad or leave the position limits (largest excess over them).\n")

    # The worst detour over seeds.
    if args.worst:
        worst = (args.worst[0], args.worst[1], int(args.worst[2]))
    else:
        candidates = [key for key in ours[0] if key[0] == "FrankaPanda" and key[1] == "boxes"
                      and ours[0][key].get("valid") and pipeline.get(key, {}).get("duration")]
        worst = max(candidates, key=lambda key: ours[0][key]["length"] / pipeline[key]["length"], default=None)
    if worst:
        ref = pipeline.get(worst, {})
        print(f"Worst detour: {SHORT.get(worst[0], worst[0])} {worst[1]} problem {worst[2]}; the pipeline: "
              f"{ref.get('length', float('nan')):.2f} rad, {max(len(ref.get('path', [])) - 2, 0)} intermediate "
              f"positions, {ref.get('duration') or float('nan'):.2f} s, "
              f"{'colliding' if ref.get('colliding') else 'free'}")
        print(f"{'build':>12} {'in the run: length, positions, duration':>42}  {'seeds':>6} {'durations min-max':>18}"
              f" {'max/min':>8} {'lengths min-max':>16} {'failed':>6}")
        for k, (lab, binary) in enumerate(zip(labels, binaries)):
            out = os.path.join(work, f"seeds-{k}.jsonl")
            subprocess.check_call(pinned([binary, "seeds", problems, worst[0], worst[1], str(worst[2]), "1",
                                          str(args.seeds), out], cpu_ours))
            rows = read_lines(out)
            good = [r for r in rows if r.get("valid")]
            first = ours[k].get(worst, {})
            durations = [r["duration"] for r in good] or [float("nan")]
            lengths = [r["length"] for r in good] or [float("nan")]
            print(f"{lab[-12:]:>12} {first.get('length', float('nan')):19.2f} rad, {first.get('waypoints', -1):2d},"
                  f" {first.get('duration', float('nan')):6.2f} s  {len(rows):6d} {min(durations):8.2f}-"
                  f"{max(durations):<8.2f} {max(durations) / min(durations):8.2f}"
                  f" {min(lengths):7.2f}-{max(lengths):<7.2f} {len(rows) - len(good):6d}")
        print()

    # Straight moves against ruckig.
    print(f"Straight rest-to-rest moves, Panda with random limits (7 joints), {args.straight} per build:")
    print(f"{'build':>12} {'ours / ruckig: median':>22} {'max':>8} {'min':>8} {'invalid':>8} {'not straight':>13}")
    for k, (lab, binary) in enumerate(zip(labels, binaries)):
        out = os.path.join(work, f"straight-{k}.txt")
        subprocess.check_call(pinned([binary, "straight", out, str(args.straight)], cpu_ours))
        ratios, invalid, bent = [], 0, 0
        with open(out) as f:
            for line in f:
                model, duration, start, goal, vmax, amax, jmax, rest = read_rest_to_rest(line)
                if rest[0] != "1":
                    invalid += 1
                    print(f"{'':14}invalid: {' '.join(rest[2:])}")
                bent += rest[1] != "0"
                reference = ruckig_rest_to_rest(start, goal, vmax, amax, jmax)
                if reference:
                    ratios.append(duration / reference)
        print(f"{lab[-12:]:>12} {statistics.median(ratios):22.4f} {max(ratios):8.4f} {min(ratios):8.4f}"
              f" {invalid:8d} {bent:13d}")
    print("velocity 0.1-10, acceleration 0.1-10, jerk 1-100 per joint (log-uniform); start and goal within half a turn")
    print("of the default position, straight edge free; invalid: plans the verification refuses.\n")

    if args.plot:
        model, scene, index = args.plot_problem
        with tempfile.TemporaryDirectory() as scratch:
            dump_path = os.path.join(scratch, "plan.json")
            subprocess.check_call([binaries[-1], "dump", problems, model, scene, index, dump_path])
            plot(dump_path, args.plot)
        print(f"Plot of {labels[-1]}'s plan of {SHORT.get(model, model)} {scene} problem {index}: {args.plot} "
              f"({os.path.getsize(args.plot) // 1024} KB)")
    with open(os.path.join(work, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(f"(load average {os.getloadavg()[0]:.1f} at the end; results in {work})")


if __name__ == "__main__":
    main()
