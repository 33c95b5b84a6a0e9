"""Trajectories from Python: the JSON form of a 7-axis trajectory of 100,000
steps, written and read by the module beside Python's json module on the same
data (time and peak memory), and at_time over 10,000 time stamps beside a
plain Python linear interpolation measured in the same run.

    make build && .venv/bin/python bench/trajectory_bench.py [--steps N] [--repeat R]

Times are the best of R runs. Peak memory is the growth of the process's peak
resident size during one run, each measured in a new process (so one
measurement's memory is not reused by the next); it includes the result.

    .venv/bin/python bench/trajectory_bench.py --files [--before OTHER_BUILD_DIR] [--samples N] [--repeat R]

A trajectory file: a UR5e's planned LowLevelMotion of N samples (1,000,000 by
default, 2 ms apart), saved once, then read with from_json_file and its text
with from_json, by this build and the one in --before, alternately, each read
in a new process: the best time of R and the largest growth of the peak
resident size.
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


FILE_READ = r'''
import resource, sys, time
sys.path.insert(0, BUILD)
import morvek
text = open(PATH).read() if KIND == "from_json" else None
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
began = time.perf_counter()
t = morvek.Trajectory.from_json(text) if text else morvek.Trajectory.from_json_file(PATH)
seconds = time.perf_counter() - began
print(seconds, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0, len(t))
'''


def file_figures(args):
    builds = [("before", os.path.abspath(args.before))] if args.before else []
    builds.append(("after", BUILD))
    arm = morvek.robots.UniversalUR5e()
    motion = morvek.LowLevelMotion(arm)
    motion.start = morvek.Waypoint([0, -1.6, 1.6, -1.6, -1.6, 0])
    motion.goal = morvek.Waypoint([1.2, -1.2, 1.2, -1.8, -1.6, 0.4])
    motion.minimum_duration = (args.samples - 1) * 0.002
    trajectory = morvek.Planner(morvek.Environment(arm), 0.002).plan(motion)
    path = os.path.join(BUILD, "trajectory-bench.json")
    trajectory.to_json_file(path)
    print(f"6-axis trajectory, {len(trajectory)} samples, {os.path.getsize(path) / 2 ** 20:.1f} MiB of JSON "
          f"(best time and largest peak growth of {args.repeat})")
    del trajectory
    for kind in ("from_json_file", "from_json"):
        results = {label: [] for label, _ in builds}
        for _ in range(args.repeat):
            for label, build in builds:
                code = "BUILD, PATH, KIND = %r, %r, %r\n" % (build, path, kind) + FILE_READ
                out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
                seconds, peak, samples = out.split()
                assert int(samples) == args.samples, samples
                results[label].append((float(seconds), float(peak)))
        for label, _ in builds:
            print(f"  {kind:15s} {label:7s} {min(s for s, _ in results[label]):7.3f} s   "
                  f"peak +{max(p for _, p in results[label]):7.1f} MiB")
    os.remove(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--stamps", type=int, default=10_000)
    parser.add_argument("--child")
    parser.add_argument("--files", action="store_true", help="time reading a large trajectory file")
    parser.add_argument("--before", help="with --files: the build folder of the code to compare with")
    parser.add_argument("--samples", type=int, default=1_000_000)
    args = parser.parse_args()
    if args.child:
        peak_growth_child(args.child, args.steps)
        return
    if args.files:
        file_figures(args)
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
