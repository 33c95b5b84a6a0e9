"""One budget and one memory cap per plan call, sampling included: a LowLevelMotion of 7,890 s sampled every
2 ms (3.9 million samples, just under what one trajectory of six joints may hold) under a budget of 1 ms, a list
of three such motions (there and back) under the same budget, and the list without a budget; wall time, answer
and the process's peak memory of each, for this build and the build in --before, side by side in one run (each
case in a child of its own).

    make build && .venv/bin/python bench/budget_bench.py --before OTHER_BUILD_DIR
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CASE = r'''
import resource, sys, time
sys.path.insert(0, BUILD)
import morvek
from morvek import Environment, LowLevelMotion, Planner, Waypoint, robots
S, G = [0, -1.6, 1.6, -1.6, -1.6, 0], [1.2, -1.2, 1.2, -1.8, -1.6, 0.4]
arm = robots.UniversalUR5e()
planner = Planner(Environment(arm), 0.002)


def motion(start, goal):
    m = LowLevelMotion(arm)
    m.start, m.goal = Waypoint(start), Waypoint(goal)
    m.minimum_duration = 7890.0
    return m


request = {"one, 1 ms": motion(S, G), "three, 1 ms": [motion(S, G), motion(G, S), motion(S, G)],
           "three, no budget": [motion(S, G), motion(G, S), motion(S, G)]}[CASE]
planner.max_calculation_duration = None if CASE.endswith("no budget") else 1.0
began = time.perf_counter()
try:
    result = planner.plan(request)
    answer = ("%d trajectories" % len(result) if type(result) is list else
              "%d samples" % len(result) if type(result) is morvek.Trajectory else result.description)
except morvek.MorvekError as e:
    answer = "MorvekError"
print("%.4f|%s|%d" % (time.perf_counter() - began, answer, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10))
'''


def run(build, case):
    code = "BUILD, CASE = %r, %r\n" % (os.path.abspath(build), case) + CASE
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600).stdout.strip()
    seconds, answer, peak = out.split("|")
    return "%.4f s, %s, %s MB" % (float(seconds), answer, peak)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="the build folder of the code to compare with")
    args = parser.parse_args()
    builds = [("before", args.before)] if args.before else []
    builds.append(("after", os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build"))))
    for case in ("one, 1 ms", "three, 1 ms", "three, no budget"):
        for label, build in builds:
            print("%-18s %-7s %s" % (case, label, run(build, case)), flush=True)


if __name__ == "__main__":
    main()
