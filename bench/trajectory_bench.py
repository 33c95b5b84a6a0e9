"""Trajectories from Python: the JSON form of a 7-axis trajectory of 100,000
steps, written and read by the module beside Python's json module on the same
data (time and peak memory), and at_time over 10,000 time stamps beside a
plain Python linear interpolation measured in the same run.

    make build && .venv/bin/python bench/trajectory_bench.py [--steps N] [--repeat R]

Times are the best of R runs. Peak memory is the growth of the process's peak
resident size during one run, each measured in a new process (so one
measurement's memory is not reused by the next); it includes the result.
"""
import argparse
import bisect
import json
import math
import os
import random
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, BUILD)

import morvek  # noqa: E402

DOFS = 7
DT = 0.004


def data(steps):
    """A smooth motion sampled at 250 Hz: the same lists for both sides."""
    rng = random.Random(1)
    amplitude = [rng.uniform(0.5, 2.0) for _ in range(DOFS)]
    omega = [rng.uniform(0.2, 1.0) for _ in range(DOFS)]
    times = [k * DT for k in range(steps)]
    positions = [[a * math.sin(w * t) for a, w in zip(amplitude, omega)] for t in times]
    velocities = [[a * w * math.cos(w * t) for a, w in zip(amplitude, omega)] for t in times]
    accelerations = [[-a * w * w * math.sin(w * t) for a, w in zip(amplitude, omega)] for t in times]
    return {"id": "bench", "motion": "sine", "degrees_of_freedom": DOFS, "duration": times[-1], "times": times,
            "positions": positions, "velocities": velocities, "accelerations": accelerations}


# What each measured step does, given the prepared objects.
STEPS = {
    "morvek to_json": lambda ctx: ctx["trajectory"].to_json(),
    "json.dumps": lambda ctx: json.dumps(ctx["dict"]),
    "morvek from_json": lambda ctx: morvek.Trajectory.from_json(ctx["text"]),
    "json.loads": lambda ctx: json.loads(ctx["text"]),
}


def prepare(steps):
    d = data(steps)
    t = morvek.Trajectory.from_json(json.dumps(d))
    return {"dict": d, "trajectory": t, "text": t.to_json()}


def best_time(function, repeat):
    best = math.inf
    for _ in range(repeat):
        begin = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - begin)
    return best


def peak_growth_child(step, steps):
    ctx = prepare(steps)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = STEPS[step](ctx)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    del result
    print((after - before) / 1024.0)  # MiB


def peak_growth(step, steps):
    out = subprocess.run([sys.executable, __file__, "--child", step, "--steps", str(steps)], check=True,
                         capture_output=True, text=True, env=dict(os.environ, MORVEK_BUILD_DIR=BUILD)).stdout
    return float(out)


def python_at_time(d, stamp):
    """Linear interpolation of positions only, as a plain Python user would write it."""
    times = d["times"]
    k = min(max(bisect.bisect_right(times, stamp), 1), len(times) - 1)
    s = (stamp - times[k - 1]) / (times[k] - times[k - 1])
    a, b = d["positions"][k - 1], d["positions"][k]
    return [x + s * (y - x) for x, y in zip(a, b)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--stamps", type=int, default=10_000)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        peak_growth_child(args.child, args.steps)
        return

    ctx = prepare(args.steps)
    assert morvek.Trajectory.from_json(ctx["text"]).__getstate__() == ctx["trajectory"].__getstate__()
    assert json.loads(ctx["text"]) == json.loads(json.dumps(ctx["dict"]))
    print(f"{DOFS}-axis trajectory, {args.steps} steps, {len(ctx['text']) / 2 ** 20:.1f} MiB of JSON "
          f"(best of {args.repeat})")
    results = {}
    for step in STEPS:
        results[step] = (best_time(lambda: STEPS[step](ctx), args.repeat), peak_growth(step, args.steps))
        print(f"  {step:18s} {results[step][0] * 1e3:8.1f} ms   peak +{results[step][1]:7.1f} MiB")
    for ours, theirs in (("morvek to_json", "json.dumps"), ("morvek from_json", "json.loads")):
        (t1, m1), (t2, m2) = results[ours], results[theirs]
        print(f"  {ours} vs {theirs}: {t2 / t1:.1f}x faster, {m2 / max(m1, 0.1):.1f}x less peak memory")
    round_trip = (results["json.dumps"][0] + results["json.loads"][0]) / (
        results["morvek to_json"][0] + results["morvek from_json"][0])
    print(f"  round trip: {round_trip:.1f}x faster than the json module")

    rng = random.Random(2)
    t = ctx["trajectory"]
    stamps = [rng.uniform(0.0, t.duration) for _ in range(args.stamps)]
    ours = best_time(lambda: [t.at_time(s) for s in stamps], args.repeat)
    theirs = best_time(lambda: [python_at_time(ctx["dict"], s) for s in stamps], args.repeat)
    print(f"at_time over {args.stamps} stamps: {ours / args.stamps * 1e6:.2f} µs per call "
          f"(positions, velocities, accelerations); plain Python linear interpolation of positions: "
          f"{theirs / args.stamps * 1e6:.2f} µs ({theirs / ours:.1f}x)")


if __name__ == "__main__":
    main()
