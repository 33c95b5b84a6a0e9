"""Whether more shortcut attempts lose paths the search found, for one or two builds side by side.

    MORVEK_VENV/bin/python bench/shortcut_rounds.py build [other-build]

Two problem sets, each planned with pre_optimization_steps 10, 1,000, 3,000 and 10,000 (the default is 10):
the UR5e from [0, -1.6, 1.6, -1.6, -1.6, 0] to [1.2, -1.2, 1.2, -1.8, -1.6, 0.4] past a 15 cm box at the TCP of
their joint midpoint, seeds 0-7; and 45 random scenes of 15-40 boxes of 5-20 cm at 0.3-0.8 m from the base, a
free start and goal drawn in [-pi, pi] each, seeded by the scene's index, a 20 s budget. Prints, per build and
number of attempts, the problems solved, the wall time of the set, and which problems 10 attempts solve that
it does not. Each build runs in a child process of its own, one after the other per set.
"""
import json
import math
import os
import random
import subprocess
import sys
import time

ATTEMPTS = [10, 1000, 3000, 10000]


def child(build):
    sys.path.insert(0, os.path.abspath(build))
    import morvek
    from morvek import Box, Environment, Frame, Planner, robots

    start, goal = [0.0, -1.6, 1.6, -1.6, -1.6, 0.0], [1.2, -1.2, 1.2, -1.8, -1.6, 0.4]

    def blocked():
        arm = robots.UniversalUR5e()
        env = Environment(arm)
        env.add_obstacle(Box(0.15, 0.15, 0.15), arm.calculate_tcp([(a + b) / 2 for a, b in zip(start, goal)]))
        return [(env, start, goal, seed) for seed in range(8)]

    def scenes():
        rng = random.Random(7)
        cases = []
        for index in range(45):
            arm = robots.UniversalUR5e()
            env = Environment(arm)
            for _ in range(rng.randint(15, 40)):
                size, r, turn = rng.uniform(0.05, 0.2), rng.uniform(0.3, 0.8), rng.uniform(-math.pi, math.pi)
                env.add_obstacle(Box(size, size, size),
                                 Frame.from_translation(r * math.cos(turn), r * math.sin(turn), rng.uniform(0.0, 0.8)))

            def free():
                while True:
                    q = [rng.uniform(-math.pi, math.pi) for _ in range(6)]
                    if not env.check_collision(arm, q):
                        return q
            cases.append((env, free(), free(), index))
        return cases

    results = {}
    for name, cases in (("blocked", blocked()), ("scenes", scenes())):
        for attempts in ATTEMPTS:
            began, solved = time.perf_counter(), []
            for env, a, b, seed in cases:
                planner = Planner(env, 0.01)
                planner.pre_optimization_steps = attempts
                planner.max_calculation_duration = 20000.0
                planner.set_seed(seed)
                solved.append(type(planner.plan(a, b)) is morvek.Trajectory)
            results[f"{name} {attempts}"] = (solved, time.perf_counter() - began)
    print(json.dumps(results))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    builds = sys.argv[1:] or ["build"]
    runs = {}
    for build in builds:
        out = subprocess.run([sys.executable, __file__, "--child", build], capture_output=True, text=True, check=True)
        runs[build] = json.loads(out.stdout)
    for key in runs[builds[0]]:
        line = [f"{key:>14}"]
        for build in builds:
            solved, seconds = runs[build][key]
            baseline = runs[build][key.split()[0] + " 10"][0]
            lost = [i for i, (was, now) in enumerate(zip(baseline, solved)) if was and not now]
            line.append(f"{build}: {sum(solved)}/{len(solved)} solved, {seconds:.2f} s, lost {lost}")
        print("   ".join(line))


if __name__ == "__main__":
    main()
