"""Robots of a public description package, loaded as shipped: every URDF file
of example-robot-data, every chain from its root link to a leaf link, with the
collision meshes the package ships; forward kinematics compared with this
script's own reading of the file; the loads timed.

    make build && .venv/bin/python bench/urdf_packages_bench.py [--scratch DIR] [--version 4.4.0]
        [--positions 50] [--seed 1] [--markdown]

Installs the package from PyPI into a scratch folder (a temporary one unless
--scratch names one to reuse): `pip download --no-deps` of its wheel, which is
then unpacked; nothing of it is run. The URDF files are loaded where the
package puts them, so their package:// URLs resolve among the folders holding
them.

The script's own forward kinematics reads the URDF text with xml.etree:
each joint is Translation(xyz) · Rz(yaw) · Ry(pitch) · Rx(roll) of its
origin, then its motion about (or along) its unit axis (a missing axis is
x, as URDF says); it is compared with `calculate_tcp` at random positions
within the robot's limits (±π where a joint has none). Chains holding a
mimic joint are refused by the library, so no mimic rule is compared.
"""
import argparse
import collections
import glob
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile

# urdfdom's warnings (undefined materials, once per load) would flood the table.
os.environ["MORVEK_LOG_LEVEL"] = "error"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))

import numpy as np  # noqa: E402

import morvek  # noqa: E402
from morvek import robots  # noqa: E402


def install(scratch, version):
    """The package's share folder, installed into `scratch` (downloaded once)."""
    share = os.path.join(scratch, "cmeel.prefix", "share", "example-robot-data")
    if not os.path.isdir(share):
        subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--quiet", "--dest", scratch,
                        "example-robot-data==%s" % version], check=True)
        wheel, = glob.glob(os.path.join(scratch, "example_robot_data-%s-*.whl" % version))
        with zipfile.ZipFile(wheel) as archive:
            archive.extractall(scratch)
    return share


def numbers(text, default):
    return [float(v) for v in text.split()] if text is not None else default


def rotation(roll, pitch, yaw):
    """Rz(yaw) · Ry(pitch) · Rx(roll)."""
    cr, sr, cp, sp, cy, sy = (math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch), math.cos(yaw),
                              math.sin(yaw))
    return np.array([[cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
                     [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
                     [-sp, cp * sr, cp * cr]])


def turn(axis, angle):
    """Rodrigues' rotation about the unit `axis`."""
    k = np.array([[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]], [-axis[1], axis[0], 0.0]])
    return np.eye(3) + math.sin(angle) * k + (1.0 - math.cos(angle)) * (k @ k)


class Description:
    """A URDF file as this script reads it."""

    def __init__(self, path):
        robot = ET.parse(path).getroot()
        self.links = [link.get("name") for link in robot.findall("link")]
        self.joints = {}
        for joint in robot.findall("joint"):
            origin = joint.find("origin")
            axis = joint.find("axis")
            self.joints[joint.find("child").get("link")] = {
                "name": joint.get("name"), "type": joint.get("type"), "parent": joint.find("parent").get("link"),
                "xyz": numbers(origin.get("xyz") if origin is not None else None, [0.0] * 3),
                "rpy": numbers(origin.get("rpy") if origin is not None else None, [0.0] * 3),
                "axis": numbers(axis.get("xyz") if axis is not None else None, [1.0, 0.0, 0.0]),
            }
        parents = {joint["parent"] for joint in self.joints.values()}
        self.roots = [link for link in self.links if link not in self.joints]
        self.leaves = [link for link in self.links if link not in parents and link in self.joints]

    def chain(self, end):
        """The joints from the root down to `end`."""
        joints = []
        while end in self.joints:
            joints.append(self.joints[end])
            end = joints[-1]["parent"]
        return joints[::-1]

    @staticmethod
    def tcp(chain, q):
        """The end link's pose at the movable joints' values q."""
        pose = np.eye(4)
        values = iter(q)
        for joint in chain:
            step = np.eye(4)
            step[:3, :3] = rotation(*joint["rpy"])
            step[:3, 3] = joint["xyz"]
            pose = pose @ step
            if joint["type"] == "fixed":
                continue
            axis = np.array(joint["axis"]) / max(abs(v) for v in joint["axis"])
            axis /= np.linalg.norm(axis)
            motion = np.eye(4)
            if joint["type"] == "prismatic":
                motion[:3, 3] = next(values) * axis
            else:
                motion[:3, :3] = turn(axis, next(values))
            pose = pose @ motion
        return pose


def angle_between(a, b):
    """The angle of the rotation from `a` to `b`, accurate for small angles too."""
    r = a.T @ b
    sine = np.linalg.norm([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]]) / 2.0
    return math.atan2(sine, (np.trace(r) - 1.0) / 2.0)


def short_reason(error):
    """The reason of a MorvekError, without the file's name (and the mesh's path where it was not found)."""
    kind, _, reason = str(error).splitlines()[-1].strip().partition("': ")
    if "was not found" in reason:
        return "mesh not found"
    if "mimics the joint" in reason:
        return "mimic joint on the chain"
    if kind.startswith("cannot load mesh file"):
        return "mesh: " + reason
    return reason


def bench(share, positions, seed):
    rng = random.Random(seed)
    rows = []
    for path in sorted(glob.glob(os.path.join(share, "robots", "**", "*.urdf"), recursive=True)):
        name = os.path.relpath(path, os.path.join(share, "robots"))
        row = {"file": name, "chains": 0, "loaded": 0, "refused": collections.Counter(), "times": [],
               "position": 0.0, "angle": 0.0}
        try:
            description = Description(path)
        except ET.ParseError as error:
            row["refused"]["not XML: %s" % error] += 1
            rows.append(row)
            continue
        root = description.roots[0] if len(description.roots) == 1 else None
        for end in description.leaves:
            chain = description.chain(end)
            if not any(joint["type"] != "fixed" for joint in chain):
                continue
            row["chains"] += 1
            begin = time.perf_counter()
            try:
                robot = robots.CustomRobot.load_from_urdf_file(path, base_link=root or chain[0]["parent"],
                                                               end_link=end)
            except morvek.MorvekError as error:
                row["refused"][short_reason(error)] += 1
                continue
            row["times"].append(time.perf_counter() - begin)
            row["loaded"] += 1
            lows = [max(v, -math.pi) for v in robot.min_position]
            highs = [min(v, math.pi) for v in robot.max_position]
            for _ in range(positions):
                q = [rng.uniform(lo, hi) for lo, hi in zip(lows, highs)]
                mine = description.tcp(chain, q)
                theirs = np.array(robot.calculate_tcp(q).array)
                row["position"] = max(row["position"], float(np.linalg.norm(mine[:3, 3] - theirs[:3, 3])))
                row["angle"] = max(row["angle"], angle_between(mine[:3, :3], theirs[:3, :3]))
        rows.append(row)
    return rows


def print_table(rows, markdown):
    header = ("file", "chains", "loaded", "refused (reason: chains)", "worst TCP difference [m, rad]",
              "load [ms, median]")
    lines = []
    for row in rows:
        refused = "; ".join("%s: %d" % item for item in sorted(row["refused"].items())) or (
            "-" if row["chains"] else "no movable joint")
        worst = "%.1e, %.1e" % (row["position"], row["angle"]) if row["loaded"] else "-"
        load = "%.2f" % (statistics.median(row["times"]) * 1e3) if row["times"] else "-"
        lines.append((row["file"], str(row["chains"]), str(row["loaded"]), refused, worst, load))
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + " --- |" * len(header))
        for line in lines:
            print("| " + " | ".join(line) + " |")
    else:
        for line in [header] + lines:
            print("  ".join(line))
    files = len(rows)
    every = sum(1 for row in rows if row["chains"] and row["loaded"] == row["chains"])
    some = sum(1 for row in rows if row["loaded"])
    chains = sum(row["chains"] for row in rows)
    loaded = sum(row["loaded"] for row in rows)
    reasons = collections.Counter()
    for row in rows:
        reasons.update(row["refused"])
    times = [t for row in rows for t in row["times"]]
    print()
    print("URDF files: %d; every chain loaded: %d; some chain loaded: %d" % (files, every, some))
    print("chains (root to a leaf, with a movable joint): %d; loaded: %d; refused: %s" % (
        chains, loaded, ", ".join("%s %d" % item for item in reasons.most_common()) or "none"))
    print("worst TCP difference over every loaded chain: %.1e m, %.1e rad" % (
        max(row["position"] for row in rows), max(row["angle"] for row in rows)))
    if times:
        print("load time per chain: median %.2f ms, max %.1f ms, total %.2f s" % (
            statistics.median(times) * 1e3, max(times) * 1e3, sum(times)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scratch", help="folder to install the package into (default: a temporary one)")
    parser.add_argument("--version", default="4.4.0")
    parser.add_argument("--positions", type=int, default=50, help="random positions per chain")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--markdown", action="store_true")
    arguments = parser.parse_args()
    os.environ.pop("ROS_PACKAGE_PATH", None)
    if arguments.scratch:
        os.makedirs(arguments.scratch, exist_ok=True)
        rows = bench(install(arguments.scratch, arguments.version), arguments.positions, arguments.seed)
    else:
        with tempfile.TemporaryDirectory() as scratch:
            rows = bench(install(scratch, arguments.version), arguments.positions, arguments.seed)
    print_table(rows, arguments.markdown)


if __name__ == "__main__":
    main()
