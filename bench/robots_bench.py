"""Kinematics from Python: forward and inverse kinematics per call for a six-axis
arm of each closed-form family and a seven-axis arm, beside a NumPy forward
kinematics of the UR5e (its published DH table) measured in the same run.

    make build && .venv/bin/python bench/robots_bench.py [--calls N]

Poses come from forward kinematics of random in-limit configurations; inverse
kinematics runs once with that configuration as the reference and once from the
default position; every result is checked against its pose (1e-9 m, 1e-8 rad).
"""
import argparse
import math
import os
import random
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))

import numpy as np  # noqa: E402

import morvek  # noqa: E402
from morvek import robots  # noqa: E402

# UR5e, standard DH: (d, a, alpha) per joint.
UR5E_DH = [(0.1625, 0.0, math.pi / 2), (0.0, -0.425, 0.0), (0.0, -0.3922, 0.0),
           (0.1333, 0.0, math.pi / 2), (0.0997, 0.0, -math.pi / 2), (0.0996, 0.0, 0.0)]


def numpy_fk(q):
    """The UR5e flange pose by DH matrices, as a NumPy user would write it."""
    pose = np.eye(4)
    for (d, a, alpha), theta in zip(UR5E_DH, q):
        ct, st, ca, sa = np.cos(theta), np.sin(theta), np.cos(alpha), np.sin(alpha)
        pose = pose @ np.array([[ct, -st * ca, st * sa, a * ct],
                                [st, ct * ca, -ct * sa, a * st],
                                [0.0, sa, ca, d],
                                [0.0, 0.0, 0.0, 1.0]])
    return pose


def per_call(function, arguments):
    """Median time per call [µs] over the arguments, in batches of 100."""
    times = []
    for start in range(0, len(arguments), 100):
        batch = arguments[start:start + 100]
        begin = time.perf_counter()
        for argument in batch:
            function(argument)
        times.append((time.perf_counter() - begin) / len(batch))
    return statistics.median(times) * 1e6


def configurations(arm, count, rng):
    lows = [max(lo, -math.pi) for lo in arm.min_position]
    highs = [min(hi, math.pi) for hi in arm.max_position]
    return [[rng.uniform(lo, hi) for lo, hi in zip(lows, highs)] for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    rng = random.Random(1)

    ur5e = robots.UniversalUR5e()
    qs = configurations(ur5e, args.calls, rng)
    # The NumPy FK and ours agree on the UR5e's flange (the description's base is turned half a turn).
    turn = np.diag([-1.0, -1.0, 1.0, 1.0])
    assert np.allclose(turn @ numpy_fk(qs[0]), np.array(ur5e.calculate_tcp(qs[0]).matrix).reshape(4, 4).T,
                       atol=1e-9)
    numpy_us = per_call(numpy_fk, qs)

    print(f"{'arm':<16} {'family':<17} {'FK [µs]':>8} {'IK [µs]':>8} {'success':>8} {'IK / NumPy FK':>14} "
          f"{'IK from home [µs]':>18} {'success':>8}")
    for name, family in [("UniversalUR5e", "UR closed form"), ("FanucM20iD25", "spherical"),
                         ("KukaKR6R700sixx", "spherical"), ("FrankaPanda", "numerical 7-axis")]:
        arm = getattr(robots, name)()
        qs = configurations(arm, args.calls, rng)
        poses = [arm.calculate_tcp(q) for q in qs]
        fk_us = per_call(arm.calculate_tcp, qs)
        solved = 0
        for q, pose in zip(qs, poses):
            solution = arm.inverse_kinematics(pose, q)
            if solution is not None:
                reached = arm.calculate_tcp(solution)
                solved += reached.translational_distance(pose) < 1e-9 and reached.angular_distance(pose) < 1e-8
        pairs = list(zip(poses, qs))
        ik_us = per_call(lambda pair: arm.inverse_kinematics(pair[0], pair[1]), pairs)
        # From the default position: another branch may be nearest, the numerical solver starts far away.
        home = [arm.inverse_kinematics(pose) for pose in poses]
        home_solved = sum(h is not None and arm.calculate_tcp(h).translational_distance(p) < 1e-9
                          for h, p in zip(home, poses))
        home_us = per_call(arm.inverse_kinematics, poses)
        print(f"{name:<16} {family:<17} {fk_us:8.2f} {ik_us:8.2f} {100.0 * solved / len(qs):7.2f}% "
              f"{ik_us / numpy_us:14.2f} {home_us:18.2f} {100.0 * home_solved / len(qs):7.2f}%")
    print(f"\nNumPy forward kinematics of the UR5e: {numpy_us:.2f} µs per call")


if __name__ == "__main__":
    main()
