"""Path-following timing against toppra, side by side in one run.

    make build && python3 bench/path_timing_bench.py [--venv DIR] [--paths N]

Runs build/path_timing_bench (durations against stopping at every waypoint,
time per call), which also writes the blended paths it timed with a
tolerance of 0.05 rad. Then times each of those same geometric paths with
toppra (velocity and acceleration limits only: a lower bound, since it ignores
jerk) and reports duration ratios and calculation times.

toppra is a benchmark reference only, never a dependency of the module: the
script makes a scratch virtual environment outside the repository from
pyenv's Python 3.11 (~/.pyenv/versions/3.11.7/bin/python -m venv DIR), installs
toppra and numpy there with pip, and runs toppra in that environment. It says
so when it does.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build"))
PYENV_PYTHON = os.path.expanduser("~/.pyenv/versions/3.11.7/bin/python")
DEFAULT_VENV = os.path.join(tempfile.gettempdir(), "morvek-path-timing-venv")


def ensure_venv(venv):
    """The scratch environment with toppra, made on first use."""
    python = os.path.join(venv, "bin", "python")
    if os.path.realpath(venv).startswith(os.path.realpath(ROOT) + os.sep):
        sys.exit("the scratch environment must lie outside the repository")
    if not os.path.exists(python):
        print(f"Making a scratch virtual environment for toppra: {PYENV_PYTHON} -m venv {venv}", flush=True)
        subprocess.run([PYENV_PYTHON, "-m", "venv", venv], check=True)
    if subprocess.run([python, "-c", "import toppra, numpy"], capture_output=True).returncode != 0:
        print(f"Installing toppra and numpy from PyPI into {venv} (benchmark reference only)", flush=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "toppra", "numpy"], check=True)
    return python


def run_toppra(dump, output):
    """In the scratch environment: toppra's duration for each dumped path."""
    import numpy as np
    import toppra as ta
    import toppra.algorithm as algo
    import toppra.constraint as constraint

    ta.setup_logging("WARNING")
    with open(dump) as f:
        paths = json.load(f)
    results = []
    for item in paths:
        points = np.array(item["path"])
        steps = np.linalg.norm(np.diff(points, axis=0), axis=1)
        keep = np.concatenate([[True], steps > 1e-9])
        points = points[keep]
        ss = np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(points, axis=0), axis=1))])
        velocity = np.array(item["velocity"])
        acceleration = np.array(item["acceleration"])
        begin = time.perf_counter()
        path = ta.SplineInterpolator(ss, points)
        constraints = [constraint.JointVelocityConstraint(np.stack([-velocity, velocity], axis=1)),
                       constraint.JointAccelerationConstraint(np.stack([-acceleration, acceleration], axis=1))]
        instance = algo.TOPPRA(constraints, path, gridpoints=np.linspace(0.0, ss[-1], 1001),
                               parametrizer="ParametrizeConstAccel")
        trajectory = instance.compute_trajectory(0.0, 0.0)
        elapsed = time.perf_counter() - begin
        results.append({"family": item["family"], "waypoints": item["waypoints"],
                        "ours": item["duration"], "stop": item["stop"],
                        "toppra": None if trajectory is None else trajectory.duration, "seconds": elapsed})
    with open(output, "w") as f:
        json.dump(results, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--venv", default=DEFAULT_VENV, help="scratch environment for toppra (outside the repo)")
    parser.add_argument("--toppra", nargs=2, metavar=("DUMP", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.toppra:
        run_toppra(*args.toppra)
        return

    bench = os.path.join(BUILD, "path_timing_bench")
    if not os.path.exists(bench):
        sys.exit(f"{bench} is missing: run make build first")
    python = ensure_venv(args.venv)
    with tempfile.TemporaryDirectory() as scratch:
        dump = os.path.join(scratch, "paths.json")
        out = os.path.join(scratch, "toppra.json")
        subprocess.run([bench, "--dump", dump], check=True)
        print("\ntoppra (velocity and acceleration limits only) on the same blended paths, tolerance 0.05 rad,"
              f" run in {args.venv}:", flush=True)
        subprocess.run([python, os.path.abspath(__file__), "--toppra", dump, out], check=True)
        with open(out) as f:
            results = json.load(f)
    print(f"{'paths':7} {'waypoints':10} {'count':>6} {'ours/toppra':>12} {'max':>8} {'stop/toppra':>12}"
          f" {'failed':>7} {'toppra [ms]':>12}")
    for family in ("wide", "local"):
        for count in (5, 10):
            rows = [r for r in results if r["family"] == family and r["waypoints"] == count]
            done = [r for r in rows if r["toppra"]]
            if not done:
                continue
            ours = [r["ours"] / r["toppra"] for r in done]
            stop = [r["stop"] / r["toppra"] for r in done]
            ms = statistics.median(r["seconds"] for r in rows) * 1e3
            print(f"{family:7} {count:<10} {len(rows):6} {statistics.median(ours):12.3f} {max(ours):8.3f}"
                  f" {statistics.median(stop):12.3f} {len(rows) - len(done):7} {ms:12.2f}")
    print("ours/toppra: median duration ratio (toppra ignores jerk, so it is a lower bound for this path);"
          " stop/toppra: stopping at every waypoint, same reference.")


if __name__ == "__main__":
    main()
