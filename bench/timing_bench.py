"""The timing engine against ruckig (PyPI, MIT) on the same random state-to-state
problems, side by side in one run: durations (ratio to ruckig's) and calculation
times. ruckig is a benchmark reference only, never a dependency of the module.

    make build && python3 bench/timing_bench.py [--count N] [--waypoints]

With --waypoints only the through-waypoint paths are timed and compared.

ruckig has no wheel for the module's Python 3.8, so this script makes a scratch
virtual environment from pyenv's Python 3.11 in build/timing-bench-venv
(git-ignored), installs ruckig, toppra and numpy there, and re-runs itself inside
it. build/timing_bench writes the problems with the engine's durations and
calculation times (C++, median of 5 calls each); the script then solves each
problem with ruckig (time synchronisation in both).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build"))
VENV = os.path.join(BUILD, "timing-bench-venv")
BASE_PYTHON = os.path.expanduser("~/.pyenv/versions/3.11.7/bin/python")
VENV_PYTHON = os.path.join(VENV, "bin", "python")


def ensure_venv(script=__file__):
    """Re-runs the script (this one, or another bench script sharing the
    scratch environment) inside the scratch environment (made on first use)."""
    if os.path.realpath(sys.prefix) == os.path.realpath(VENV):
        return
    if not os.path.exists(VENV_PYTHON):
        print(f"Making a scratch virtual environment for the reference libraries: {VENV}")
        print(f"  {BASE_PYTHON} -m venv {VENV}; pip install ruckig toppra numpy")
        subprocess.check_call([BASE_PYTHON, "-m", "venv", VENV])
        subprocess.check_call([VENV_PYTHON, "-m", "pip", "install", "-q", "ruckig", "toppra", "numpy"])
    else:
        print(f"Using the scratch virtual environment {VENV} (ruckig, toppra, numpy)")
    os.execv(VENV_PYTHON, [VENV_PYTHON, os.path.abspath(script)] + sys.argv[1:])


def read_problems(path):
    problems = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            name, dof = fields[0], int(fields[1])
            values = list(map(float, fields[2:2 + 9 * dof]))
            joints = [values[9 * i:9 * i + 9] for i in range(dof)]
            duration, nanoseconds = float(fields[2 + 9 * dof]), float(fields[3 + 9 * dof])
            valid = fields[4 + 9 * dof] == "1"
            problems.append((name, dof, joints, duration, nanoseconds, valid))
    return problems


def read_paths(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            kind, dof, points = fields[0], int(fields[1]), int(fields[2])
            values = list(map(float, fields[3:]))
            q = [values[k * dof:(k + 1) * dof] for k in range(points)]
            limits = values[points * dof:points * dof + 2 * dof]
            vmax, amax = limits[0::2], limits[1::2]
            total, stopping, bound, micros = values[points * dof + 2 * dof:]
            rows.append((kind, q, vmax, amax, total, stopping, bound, micros))
    return rows


def toppra_duration(q, vmax, amax):
    """The time-optimal parameterisation (velocity and acceleration limits only, no
    jerk) of the cubic spline through the positions: a lower bound of sorts."""
    import numpy as np
    import toppra as ta
    import toppra.algorithm as algo
    import toppra.constraint as constraint
    ta.setup_logging("WARNING")
    waypoints = np.array(q)
    lengths = np.linalg.norm(np.diff(waypoints, axis=0), axis=1)
    ss = np.concatenate([[0.0], np.cumsum(lengths)])
    path = ta.SplineInterpolator(ss, waypoints)
    vlim = np.array([[-v, v] for v in vmax])
    alim = np.array([[-a, a] for a in amax])
    instance = algo.TOPPRA([constraint.JointVelocityConstraint(vlim), constraint.JointAccelerationConstraint(alim)],
                           path, parametrizer="ParametrizeConstAccel")
    start = time.perf_counter()
    trajectory = instance.compute_trajectory(0, 0)
    seconds = time.perf_counter() - start
    return (trajectory.duration if trajectory is not None else None), seconds


def solve_with_ruckig(dof, joints):
    from ruckig import InputParameter, Result, Ruckig, RuckigError, Trajectory
    otg = Ruckig(dof)
    inp = InputParameter(dof)
    columns = list(zip(*joints))
    (inp.current_position, inp.current_velocity, inp.current_acceleration, inp.target_position,
     inp.target_velocity, inp.target_acceleration, inp.max_velocity, inp.max_acceleration,
     inp.max_jerk) = [list(c) for c in columns]
    trajectory = Trajectory(dof)
    times = []
    for _ in range(5):
        start = time.perf_counter()
        try:
            result = otg.calculate(inp, trajectory)
        except RuckigError:
            result = None
        times.append(time.perf_counter() - start)
    if result not in (Result.Working, Result.Finished):
        return None, statistics.median(times), None
    return trajectory.duration, statistics.median(times), getattr(trajectory, "calculation_duration", None)


def main():
    ensure_venv()
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10000, help="problems per robot (paths: count / 50)")
    parser.add_argument("--waypoints", action="store_true", help="only the through-waypoint paths")
    args = parser.parse_args()
    binary = os.path.join(BUILD, "timing_bench")
    if not os.path.exists(binary):
        sys.exit(f"{binary} is missing: run make build first")
    import ruckig
    print(f"ruckig {getattr(ruckig, '__version__', '?')} from PyPI in {VENV}; Python {sys.version.split()[0]}")
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "problems.txt")
        command = [binary, path, str(args.count)] + (["waypoints"] if args.waypoints else [])
        print(subprocess.check_output(command, text=True), end="")
        problems = read_problems(path)
        paths = read_paths(path + ".waypoints")

    if not args.waypoints:
        compare_problems(problems)
    compare_paths(paths)


def compare_problems(problems):
    by_set = {}
    for name, dof, joints, duration, nanoseconds, valid in problems:
        by_set.setdefault((name, dof), []).append((joints, duration, nanoseconds, valid))
    print()
    print(f"{'set':8} {'dof':>3} {'n':>6}  {'ratio median':>12} {'ratio max':>10} {'ratio min':>10} "
          f"{'shorter':>9} {'failed':>7} {'invalid':>7} {'ours [us]':>9} {'ruckig [us]':>11} {'ruckig C++ [us]':>15}")
    for (name, dof), rows in by_set.items():
        ratios, ours, theirs, theirs_inner, shorter, failed, failed_ours = [], [], [], [], 0, 0, 0
        shorter_valid, invalid = 0, 0
        for joints, duration, nanoseconds, valid in rows:
            invalid += duration >= 0 and not valid
            reference, seconds, inner = solve_with_ruckig(dof, joints)
            theirs.append(seconds * 1e6)
            ours.append(nanoseconds * 1e-3)
            if inner is not None:
                theirs_inner.append(inner)
            if duration < 0 or reference is None:
                failed += 1
                failed_ours += duration < 0
                if os.environ.get("TIMING_BENCH_SHOW"):
                    print("failed", "ours" if duration < 0 else "ruckig", joints)
                continue
            ratio = duration / reference if reference > 0 else (1.0 if duration == 0 else float("inf"))
            ratios.append(ratio)
            if ratio > 1 + 1e-6 and os.environ.get("TIMING_BENCH_SHOW"):
                print("longer", duration, reference, " ".join(repr(x) for j in joints for x in j))
            if ratio < 1 - 1e-9:
                shorter += 1
                shorter_valid += valid
                if os.environ.get("TIMING_BENCH_SHOW"):
                    print("shorter", duration, reference, " ".join(repr(x) for j in joints for x in j))
        inner = f"{statistics.median(theirs_inner):15.2f}" if theirs_inner else f"{'n/a':>15}"
        print(f"{name:8} {dof:3d} {len(rows):6d}  {statistics.median(ratios):12.6f} {max(ratios):10.6f} "
              f"{min(ratios):10.6f} "
              f"{shorter:4d}/{shorter_valid:<4d} {failed:3d}/{failed_ours:<3d} {invalid:7d} {statistics.median(ours):9.2f} "
              f"{statistics.median(theirs):11.2f} {inner}")
    print()
    print("ratio: our duration / ruckig's (time synchronisation; problems both solve);")
    print("shorter: ratios below 1 - 1e-9 / of them ours checked valid at 2000 samples per joint")
    print("  (a valid shorter trajectory shows that ruckig's is not the optimal one);")
    print("failed: problems either library refused or failed / those of them we failed;")
    print("invalid: our results that the sampled check refuses (should be 0);")
    print("times: medians per problem; ours in C++ (median of 5 calls); ruckig's through its Python")
    print("binding (median of 5 calls, Python call overhead included), and its own C++ figure when it reports one.")


def compare_paths(paths):
    by_points = {}
    for kind, q, vmax, amax, total, stopping, bound, micros in paths:
        by_points.setdefault((kind, len(q)), []).append((q, vmax, amax, total, stopping, bound, micros))
    print()
    print(f"{'paths':8} {'through':>7} {'n':>4}  {'ours/stop':>9} {'bound/stop':>10} {'ours/bound':>10} "
          f"{'toppra/stop':>11} {'ours/toppra':>11} {'below toppra':>12}  {'ours [us]':>9} {'toppra [us]':>11}")
    for (kind, points), rows in sorted(by_points.items()):
        stop_ratio, bound_stop, above_bound, toppra_stop, toppra_ratio, ours, theirs = [], [], [], [], [], [], []
        for q, vmax, amax, total, stopping, bound, micros in rows:
            stop_ratio.append(total / stopping)
            bound_stop.append(bound / stopping)
            above_bound.append(total / bound)
            ours.append(micros)
            reference, seconds = toppra_duration(q, vmax, amax)
            theirs.append(seconds * 1e6)
            if reference:
                toppra_ratio.append(total / reference)
                toppra_stop.append(reference / stopping)
        below = sum(r < 1 for r in toppra_ratio)
        print(f"{kind:8} {points:7d} {len(rows):4d}  {statistics.median(stop_ratio):9.3f} "
              f"{statistics.median(bound_stop):10.3f} {statistics.median(above_bound):10.3f} "
              f"{statistics.median(toppra_stop):11.3f} {statistics.median(toppra_ratio):11.3f} {below:12d}  "
              f"{statistics.median(ours):9.0f} {statistics.median(theirs):11.0f}")
    print("through: positions of the joint path (Panda limits, rest to rest; random: each drawn anew,")
    print("planner: off the straight line by up to 10 % of its length); medians; toppra's on the cubic")
    print("spline through the same positions with velocity and acceleration limits only (no jerk);")
    print("bound: a lower bound on any motion through the positions (timing_bench.cpp, path_bound);")
    print("below toppra: paths on which ours is shorter; ours [us]: C++, median of 3 calls per path;")
    print("toppra [us]: its Python call.")


if __name__ == "__main__":
    main()
