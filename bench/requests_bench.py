"""Linear motions and path following against toppra (PyPI, MIT) on the same
joint paths, side by side in one run. toppra is a benchmark reference only,
never a dependency of the module.

    make build && python3 bench/requests_bench.py [--lines N]

Runs build/requests_bench (its own figures first: durations against the
joint-space optimum and the constant-speed walk, planning times), which also
writes every line's joint path: the inverse-kinematics samples (5 mm apart
and refined) that both the linear motion and path following walk, in the
curve's length parameter. toppra then times the cubic spline through the same
samples with the velocity and acceleration limits only (no jerk limit, speed
free to vary): the time-optimal reference. Ours: the linear motion (speed
free to vary, jerk-limited) and path following at the fastest constant TCP
speed the limits allow (soft failure from 10 m/s), both from rest to rest.
Runs in the scratch environment of bench/timing_bench.py (build/timing-bench-venv).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import timing_bench  # noqa: E402  (the scratch environment and toppra_duration's setup)

BUILD = timing_bench.BUILD


def read_export(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            model, dof, n = fields[0], int(fields[1]), int(fields[2])
            values = list(map(float, fields[3:]))
            s = values[:n]
            q = [values[n + k * dof:n + (k + 1) * dof] for k in range(n)]
            rest = values[n + n * dof:]
            vmax, amax = rest[0:2 * dof:2], rest[1:2 * dof:2]
            linear, following = rest[2 * dof], rest[2 * dof + 1]
            rows.append((model, s, q, vmax, amax, linear, following))
    return rows


def toppra_on_samples(s, q, vmax, amax):
    import numpy as np
    import toppra as ta
    import toppra.algorithm as algo
    import toppra.constraint as constraint
    ta.setup_logging("WARNING")
    path = ta.SplineInterpolator(np.array(s), np.array(q))
    vlim = np.array([[-v, v] for v in vmax])
    alim = np.array([[-a, a] for a in amax])
    grid = np.linspace(0.0, s[-1], max(100, 2 * len(s)))
    instance = algo.TOPPRA([constraint.JointVelocityConstraint(vlim), constraint.JointAccelerationConstraint(alim)],
                           path, gridpoints=grid, parametrizer="ParametrizeConstAccel")
    trajectory = instance.compute_trajectory(0, 0)
    return trajectory.duration if trajectory is not None else None


def main():
    timing_bench.ensure_venv(__file__)
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=200, help="lines per robot")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        export = os.path.join(scratch, "paths.txt")
        subprocess.check_call([os.path.join(BUILD, "requests_bench"), str(args.lines), export])
        rows = read_export(export)
    print()
    print("Against toppra (velocity and acceleration limits only) on the same joint path; medians, 10 % / 90 %:")
    print(f"{'robot':14} {'paths':>5}  {'linear / toppra':>22}  {'path following / toppra':>24}")
    for model in sorted({row[0] for row in rows}):
        linear, following = [], []
        for name, s, q, vmax, amax, ours_linear, ours_following in rows:
            if name != model:
                continue
            reference = toppra_on_samples(s, q, vmax, amax)
            if not reference:
                continue
            linear.append(ours_linear / reference)
            following.append(ours_following / reference)

        def summary(values):
            values = sorted(values)
            pick = lambda p: values[int(p * (len(values) - 1))]
            return f"{statistics.median(values):.3f} ({pick(0.1):.3f} / {pick(0.9):.3f})"

        print(f"{model:14} {len(linear):5}  {summary(linear):>22}  {summary(following):>24}")


if __name__ == "__main__":
    main()
