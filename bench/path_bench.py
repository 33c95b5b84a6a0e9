"""Sampling a blended path of 20 waypoints at 1 mm spacing (and finer): the motion
library called from Python, the library in C++ (build/path_bench, when built), and
the same path sampled with NumPy from the segments the library made (lines and
arcs, vectorised per segment). Times per call and per sample show how the time
grows with the number of samples.

    make build && .venv/bin/python bench/path_bench.py [--runs N]

The NumPy samples are checked against the library's (1e-9 m, 1e-9 rad).
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, BUILD)

import numpy as np  # noqa: E402

from morvek import CircularPath, Frame, LinearPath, Path  # noqa: E402

ROTATION_LENGTH = 0.1  # metres of path per radian of rotation, as in the motion library
SPACINGS = [0.004, 0.002, 0.001, 0.0005, 0.00025]


def waypoints():
    """The same waypoints as bench/path_bench.cpp."""
    return [Frame.from_euler(0.25 * i, 0.3 * math.sin(1.3 * i), 0.1 * math.cos(0.7 * i), 0.0, 0.0,
                             0.2 * math.sin(0.9 * i)) for i in range(20)]


def quaternion(frame):
    w, x, y, z = frame.quaternion
    return np.array([w, x, y, z])


def quat_to_matrices(q):
    w, x, y, z = q[:, 0], q[:, 1], q[:, 2], q[:, 3]
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], -1),
        np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], -1),
        np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], -1)], -2)


def slerp(q0, q1, t):
    dot = float(q0 @ q1)
    if dot < 0:
        q1, dot = -q1, -dot
    angle = math.acos(min(1.0, dot))
    if angle < 1e-12:
        return np.repeat(q0[None], len(t), 0)
    s = math.sin(angle)
    return (np.sin((1 - t) * angle)[:, None] * q0 + np.sin(t * angle)[:, None] * q1) / s


def angle_between(q0, q1):
    return 2 * math.acos(min(1.0, abs(float(q0 @ q1))))


def quat_from_matrix(r):
    frame = Frame.from_matrix(list(np.block([[r, np.zeros((3, 1))], [np.zeros((1, 3)), np.ones((1, 1))]]).T.ravel()))
    return quaternion(frame)


def numpy_segment(segment, goal):
    """(length, function of local s array -> (positions N x 3, rotations N x 3 x 3)). `goal` is the
    pose the segment ends at (the next segment's start): a blend arc ends at that orientation."""
    if isinstance(segment, LinearPath):
        p0, p1 = np.array(segment.start.translation), np.array(segment.goal.translation)
        q0, q1 = quaternion(segment.start), quaternion(segment.goal)
        length = max(np.linalg.norm(p1 - p0), ROTATION_LENGTH * segment.start.angular_distance(segment.goal))

        def sample(s):
            t = np.clip(s / length, 0, 1) if length > 0 else np.zeros_like(s)
            return p0 + t[:, None] * (p1 - p0), quat_to_matrices(slerp(q0, q1, t))
        return length, sample
    # Arcs from from_waypoints turn the tool with the arc, corrected in the
    # turning frame towards the goal orientation.
    centre, axis = np.array(segment.center), np.array(segment.normal) / np.linalg.norm(segment.normal)
    offset = np.array(segment.start.translation) - centre
    along = axis * (axis @ offset)
    radial = offset - along
    radius = np.linalg.norm(radial)
    theta = segment.theta
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    full_turn = np.eye(3) + math.sin(theta) * k + (1 - math.cos(theta)) * (k @ k)
    q0 = quaternion(segment.start)
    correction = quat_from_matrix(full_turn.T @ np.array(goal.array)[:3, :3])
    length = max(radius * abs(theta), ROTATION_LENGTH * (abs(theta) + angle_between(q0, correction)))

    def sample(s):
        t = np.clip(s / length, 0, 1)
        phi = t * theta
        turns = np.eye(3) + np.sin(phi)[:, None, None] * k + (1 - np.cos(phi))[:, None, None] * (k @ k)
        return centre + along + turns @ radial, turns @ quat_to_matrices(slerp(q0, correction, t))
    return length, sample


def numpy_sample(segments, step):
    """Poses every `step` along the segments, then the goal, as N x 4 x 4 arrays."""
    lengths = np.array([length for length, _ in segments])
    ends = np.cumsum(lengths)
    total = ends[-1]
    s = np.arange(math.ceil(total / step - 1e-9)) * step
    index = np.minimum(np.searchsorted(ends, s, side="left"), len(segments) - 1)
    poses = np.zeros((len(s) + 1, 4, 4))
    poses[:, 3, 3] = 1
    starts = ends - lengths
    for i, (_, sample) in enumerate(segments):
        mask = index == i
        if mask.any():
            positions, rotations = sample(s[mask] - starts[i])
            poses[:-1][mask, :3, 3] = positions
            poses[:-1][mask, :3, :3] = rotations
    positions, rotations = segments[-1][1](np.array([lengths[-1]]))
    poses[-1, :3, 3], poses[-1, :3, :3] = positions[0], rotations[0]
    return poses


def median_ms(function, runs):
    times = []
    for _ in range(runs):
        begin = time.perf_counter()
        function()
        times.append((time.perf_counter() - begin) * 1e3)
    return statistics.median(times)


def check(library, poses):
    for frame, pose in zip(library, poses):
        matrix = np.array(frame.array)
        assert np.abs(matrix - pose).max() < 1e-9, (matrix, pose)


def cpp_lines():
    binary = os.path.join(BUILD, "path_bench")
    if not os.path.exists(binary):
        return {}
    out = subprocess.run([binary], capture_output=True, text=True, check=True).stdout.splitlines()
    return {float(line.split()[0]): float(line.split()[2]) for line in out[2:]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    runs = parser.parse_args().runs
    path = Path.from_waypoints(waypoints(), 0.05)
    ends = [s.start for s in path.segments[1:]] + [None]
    segments = [numpy_segment(s, end) for s, end in zip(path.segments, ends)]
    print(f"path: {len(path.segments)} segments, length {path.length:.4f} m")
    cpp = cpp_lines()
    print(f"{'spacing [m]':>12} {'samples':>8} {'C++ [ms]':>9} {'Python [ms]':>12} {'NumPy [ms]':>11} "
          f"{'Py/NumPy':>9} {'Py ns/sample':>13} {'NumPy ns/sample':>16}")
    for spacing in SPACINGS:
        library = path.sample_positions(spacing, 1.0)
        check(library, numpy_sample(segments, spacing))
        python = median_ms(lambda: path.sample_positions(spacing, 1.0), runs)
        numpy = median_ms(lambda: numpy_sample(segments, spacing), runs)
        n = len(library)
        native = cpp.get(spacing)
        print(f"{spacing:>12g} {n:>8} {native if native is not None else float('nan'):>9.3f} {python:>12.3f} "
              f"{numpy:>11.3f} {python / numpy:>9.2f} {python * 1e6 / n:>13.1f} {numpy * 1e6 / n:>16.1f}")


if __name__ == "__main__":
    main()
