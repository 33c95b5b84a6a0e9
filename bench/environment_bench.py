"""Collision checks from Python: `Environment.check_collision` of a six-axis
(UR5e) and a seven-axis (iiwa 7) arm at random joint positions against 10 and
100 primitive obstacles and a cloud of 10,000 points, with and without a
safety margin, and the validation of straight joint-space segments; each beside
the same checks with FCL alone (the test hooks' engine switch) in one run.

    make build && .venv/bin/python bench/environment_bench.py [--positions N]
    .venv/bin/python bench/environment_bench.py --growth [--before OTHER_BUILD_DIR]

`--growth` times instead adding 2k to 100k boxes one by one, removing them
(half by tag in one call, the other half one by one; and all of them one by
one by name) and loading them from a project file, beside the build in
OTHER_BUILD_DIR in one run.

Obstacles are boxes, spheres, capsules and cylinders of 3 to 10 cm placed at
random within the arm's reach (a fixed seed); the cloud is a 1 cm grid of
10,000 points on the floor (2 cm under the mounting plane) around the flange. A segment between two random
positions is checked at every 0.01 rad of its largest joint step, stopping at
the first collision, one check call per step. Times are medians per call
[µs]; "call" is the cost of a bound method that does nothing but read the
margin, the floor of any call from Python.
"""
import argparse
import math
import os
import random
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))

import morvek  # noqa: E402
import _morvek_testhooks as hooks  # noqa: E402
from morvek import Box, Capsule, Cylinder, Environment, Frame, PointCloud, Sphere, robots  # noqa: E402
from robots_bench import configurations, per_call  # noqa: E402

SEGMENT_RESOLUTION = 0.01  # [rad], the largest joint step between two checks of a segment


def primitives(count, rng, reach=0.9):
    shapes = []
    while len(shapes) < count:
        x, y, z = (rng.uniform(-reach, reach) for _ in range(3))
        if math.hypot(x, y) < 0.25 or z < 0.0:
            continue  # not inside the base
        size = rng.uniform(0.03, 0.1)
        shape = [Box(size, size, size), Sphere(size / 2), Capsule(size / 3, size), Cylinder(size / 2, size)][
            len(shapes) % 4]
        shapes.append((shape, Frame(x, y, z, rng.uniform(-3, 3), rng.uniform(-1.5, 1.5), rng.uniform(-3, 3))))
    return shapes


def cloud(arm):
    x, y, _ = arm.calculate_tcp(arm.default_position).translation
    return [[x + 0.01 * (i - 50), y + 0.01 * (j - 50), -0.02] for i in range(100) for j in range(100)]


def segment_checker(env, arm):
    def check(segment):
        start, end = segment
        steps = max(1, math.ceil(max(abs(b - a) for a, b in zip(start, end)) / SEGMENT_RESOLUTION))
        for k in range(steps + 1):
            t = k / steps
            if env.check_collision(arm, [a + (b - a) * t for a, b in zip(start, end)]):
                return True
        return False
    return check


def growth(counts, folder):
    """Seconds to add `count` 1 cm boxes one by one (every second tagged "a"), to remove them (the tagged half
    with one `remove_obstacles_by_tag`, the other half one by one by object, then, added again, all of them one by
    one by name), and to load a project file of as many, per count. Each removal ends with a collision check,
    which applies what is left of it to the scene."""
    import json
    import time

    arm = robots.UniversalUR5e()
    for count in counts:
        env = Environment(arm)
        start = time.perf_counter()
        boxes = [env.add_obstacle("b%d" % i, Box(0.01, 0.01, 0.01), Frame(0.5 + 1e-5 * i, 2.0, 0.1))
                 for i in range(count)]
        added = time.perf_counter() - start
        for box in boxes[::2]:
            box.tags = ["a"]
        start = time.perf_counter()
        env.remove_obstacles_by_tag("a")
        env.check_collision(arm.default_position)
        by_tag = time.perf_counter() - start
        start = time.perf_counter()
        for box in boxes[1::2]:
            env.remove_obstacle(box)
        env.check_collision(arm.default_position)
        by_object = time.perf_counter() - start
        for box in boxes:
            env.add_obstacle(box)
        start = time.perf_counter()
        for i in range(count):
            env.remove_obstacle("b%d" % i)
        env.check_collision(arm.default_position)
        by_name = time.perf_counter() - start
        assert not env.get_obstacles()
        path = os.path.join(folder, "boxes-%d.json" % count)
        with open(path, "w") as f:
            json.dump({"robots": [{"name": "arm", "model": "UniversalUR5e"}], "obstacles": [
                {"name": "b%d" % i, "box": {"x": 0.01, "y": 0.01, "z": 0.01},
                 "origin": {"x": 0.5 + 1e-5 * i, "y": 2.0, "z": 0.1}} for i in range(count)]}, f)
        start = time.perf_counter()
        morvek.Planner.load_from_project_file(path)
        print("%d %.4f %.4f %.4f %.4f %.4f" % (count, added, time.perf_counter() - start, by_tag, by_object, by_name),
              flush=True)


def growth_table(counts, before, limit):
    """The growth figures of this build and of the build in `before` side by side, each in a child; a
    child that passes `limit` seconds is stopped and its remaining counts shown as more than that."""
    import subprocess
    import tempfile

    rows = {}
    for label, build in (("before", before), ("after", os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))):
        if not build:
            continue
        with tempfile.TemporaryDirectory() as folder:
            for count in counts:
                try:
                    out = subprocess.run([sys.executable, __file__, "--growth-child", str(count), folder],
                                         env=dict(os.environ, MORVEK_BUILD_DIR=build), capture_output=True,
                                         text=True, timeout=limit, check=True).stdout.split()
                    rows.setdefault(count, {})[label] = " / ".join("%.3f" % float(v) for v in out[1:])
                except subprocess.TimeoutExpired:
                    rows.setdefault(count, {})[label] = "> %d (stopped)" % limit
    print("seconds: add / load / remove half by tag / the other half one by one / all one by one by name")
    print("%-8s %-44s %-44s" % ("boxes", "before", "after"))
    for count in counts:
        print("%-8d %-44s %-44s" % (count, rows[count].get("before", "-"), rows[count].get("after", "-")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--positions", type=int, default=2000)
    parser.add_argument("--growth", action="store_true",
                        help="only the cost of adding 2k to 100k boxes one by one, of removing them and of loading "
                             "them from a project file")
    parser.add_argument("--before", help="with --growth: the build folder of the code to compare with")
    parser.add_argument("--limit", type=int, default=300, help="with --growth: seconds one count may take")
    parser.add_argument("--growth-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.growth_child:
        growth([int(args.growth_child[0])], args.growth_child[1])
        return
    if args.growth:
        growth_table([2000, 4000, 8000, 16000, 100000], args.before, args.limit)
        return
    rng = random.Random(7)
    print("%-10s %-12s %6s %9s %9s %9s %7s %9s" % ("arm", "scene", "margin", "fast µs", "fcl µs", "fcl/fast",
                                                 "hits", "call µs"))
    for arm in (robots.UniversalUR5e(), robots.KukaIiwa7()):
        positions = configurations(arm, args.positions, rng)
        near = [(p, [v + rng.uniform(-0.3, 0.3) for v in p]) for p in positions[: max(20, args.positions // 20)]]
        scenes = [("10 prims", primitives(10, rng), None), ("100 prims", primitives(100, rng), None),
                  ("10k cloud", [], cloud(arm))]
        for name, shapes, points in scenes:
            for margin in (0.0, 0.02):
                env = Environment(arm, margin)
                for shape, pose in shapes:
                    env.add_obstacle(shape, pose)
                if points:
                    env.add_obstacle(PointCloud(points, 0.01))
                results = {}
                for engine in ("fast", "fcl"):
                    hooks.set_collision_engine(env, engine)
                    hits = [env.check_collision(arm, q) for q in positions]
                    results[engine] = (per_call(lambda q: env.check_collision(arm, q), positions), hits)
                assert results["fast"][1] == results["fcl"][1], "the engines disagree"
                floor = per_call(lambda q: env.safety_margin, positions)
                fast, fcl = results["fast"][0], results["fcl"][0]
                print("%-10s %-12s %6.2f %9.2f %9.2f %9.1f %6.0f%% %9.2f" % (
                    arm.model, name, margin, fast, fcl, fcl / fast, 100 * sum(results["fast"][1]) / len(positions),
                    floor))
        env = Environment(arm)
        for shape, pose in primitives(10, rng):
            env.add_obstacle(shape, pose)
        timings = {}
        for engine in ("fast", "fcl"):
            hooks.set_collision_engine(env, engine)
            timings[engine] = per_call(segment_checker(env, arm), near)
        print("%-10s %-12s %6.2f %9.1f %9.1f %9.1f   (segments of up to 0.3 rad per joint, per segment)" % (
            arm.model, "10 prims seg", 0.0, timings["fast"], timings["fcl"], timings["fcl"] / timings["fast"]))


if __name__ == "__main__":
    main()
