#!/usr/bin/env python3
"""Writes the table of predefined robot models (motion/src/kinematics/model_data.cpp) and the
lists of model classes written from the same catalogue (motion/include/morvek/model_classes.inc,
motion/tests/model_names.inc, tests/model_names.txt), and the URDF chains of a few models for the
kinematics tests (motion/tests/kinematics_models.hpp).

Run at development time from the project root:

    python scripts/robot_models.py [DATA_DIR]            # writes the generated files
    python scripts/robot_models.py --check [DATA_DIR]    # fails when a generated file is stale
    python scripts/robot_models.py --readme [DATA_DIR]   # prints the per-model lines of the README

DATA_DIR (default scripts/robot_data) holds one JSON file per model: the kinematic chain in
the URDF convention, joint limits, velocity limits and datasheet figures, with their sources;
its collision/ folder holds per model and link a capsule fitted to the maker's collision mesh.
This script adds what those files lack, by the rules below, checks the result and writes the
C++ table. The library never reads the JSON files itself. A test runs --check, so the table
cannot fall behind the script or its data.

Rules (also stated in docs/guide/robot-models.md):
- Acceleration limit = velocity limit / T_ACC, jerk limit = acceleration limit / T_JERK;
  T_ACC is the time to reach full speed at full acceleration, T_JERK the time to reach full
  acceleration at full jerk. Collaborative arms use the longer times.
- Link capsules: link 0 is the base, link k the body turned by the k-th movable joint. Where
  the data has a capsule fitted to the link's collision mesh, that one. Else the capsule runs
  from the origin of that joint to the origin of the next movable joint (the flange for the
  last link), in the link's own frame, with radius r = 0.02 m + 0.04 * reach + 0.0006 m/kg *
  payload for the base, shoulder and elbow links, 0.75 r for the last three links (the wrist);
  the base capsule starts at height min(r, height of joint 1) above the mounting plane.
- Skipped self-collision pairs: besides neighbours, links with one link between them, and the
  link pairs whose capsules overlap at the all-zero position or in every one of SAMPLES random
  configurations within the limits.
- Default position: a hand-picked pose per model (elbow bent, flange pointing down where the
  arm allows), checked here: within the limits with a margin, every checked pair of link
  capsules at least MIN_CLEARANCE apart.
"""

import json
import math
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "scripts" / "robot_data"
OUTPUT = ROOT / "motion" / "src" / "kinematics" / "model_data.cpp"
# The lists of model classes the library, its tests and the Python tests are written from.
CLASSES = ROOT / "motion" / "include" / "morvek" / "model_classes.inc"
CPP_NAMES = ROOT / "motion" / "tests" / "model_names.inc"
PY_NAMES = ROOT / "tests" / "model_names.txt"
# The chains of a few models as URDF joints, for the kinematics tests and benchmark.
TEST_CHAINS = ROOT / "motion" / "tests" / "kinematics_models.hpp"
TEST_CHAIN_MODELS = ["UniversalUR5e", "FanucM20iD25", "ABBIRB1200590", "KukaKR6R700sixx", "FrankaPanda"]

# The forty single arms in the catalogue order, then the two-armed model.
CATALOGUE = [
    "ABBGoFaCRB1500010", "ABBIRB1200590", "ABBIRB1200770", "ABBIRB1300714", "ABBIRB130010115",
    "ABBIRB1600612", "ABBIRB260012185", "ABBIRB460060205", "ABBIRB5720125300", "ABBIRB6640185280",
    "ABBIRB6700150320", "ABBIRB6700155285", "FanucCRX30iA", "FanucLR10iA10", "FanucLRMate200iD7L",
    "FanucM20iB25", "FanucM20iD25", "FanucM710iC45M", "FanucM710iC50", "FlexivRizon4",
    "FlexivRizon4S", "FlexivRizon10", "FlexivRizon10S", "FrankaPanda", "KinovaGen37DoF",
    "KukaIiwa7", "KukaKR6R700sixx", "KukaKR70R2100", "MecademicMeca500", "UfactoryXArm7",
    "UniversalUR5e", "UniversalUR10", "UniversalUR10e", "UniversalUR20", "YaskawaGP12",
    "YaskawaGP50", "YaskawaGP180", "YaskawaGP180120", "YaskawaHC10", "YaskawaHC20",
]
DUAL_ARM = "ABBYuMiIRB14000"

COLLABORATIVE = {
    "ABBGoFaCRB1500010", "ABBYuMiIRB14000", "FanucCRX30iA", "FlexivRizon4", "FlexivRizon4S",
    "FlexivRizon10", "FlexivRizon10S", "FrankaPanda", "KinovaGen37DoF", "KukaIiwa7",
    "UfactoryXArm7", "UniversalUR5e", "UniversalUR10", "UniversalUR10e", "UniversalUR20",
    "YaskawaHC10", "YaskawaHC20",
}
# Seconds to full speed and to full acceleration.
T_ACC = {"collaborative": 0.3, "industrial": 0.2}
T_JERK = {"collaborative": 0.05, "industrial": 0.04}

# Default control rate [Hz]: the cycle of the maker's external motion interface.
# Tables keyed by class name or class-name prefix: an exact name wins, else the first prefix.
CONTROL_RATES = {
    "UniversalUR10": (125.0, "CB3 controller, 8 ms"),
    "Universal": (500.0, "e-Series controller, 2 ms"),
    "FrankaPanda": (1000.0, "FCI, 1 ms"),
    "KukaIiwa7": (1000.0, "FRI, 1 ms send period at best; approximate"),
    "Kuka": (250.0, "RSI, 4 ms; approximate"),
    "ABB": (250.0, "EGM, 4 ms"),
    "Fanuc": (125.0, "Stream Motion, 8 ms; approximate"),
    "Flexiv": (1000.0, "RDK real-time, 1 ms"),
    "Kinova": (1000.0, "Kortex low-level, 1 ms"),
    "Yaskawa": (250.0, "4 ms interpolation cycle; approximate"),
    "UfactoryXArm7": (250.0, "servo mode, 4 ms; approximate"),
    "MecademicMeca500": (250.0, "4 ms; approximate"),
}

# Joint couplings: chain q[joint] = controller q[joint] + factor * controller q[source].
COUPLINGS = {name: [(2, 1, 1.0)] for name in CATALOGUE if name.startswith("Fanuc")}

DEG = math.pi / 180.0

# Default positions in controller values [rad]: per model, else per class-name prefix (the
# family's usual home: upper arm up, forearm forward, flange pointing down).
DEFAULTS = {
    "FrankaPanda": [0, -math.pi / 4, 0, -3 * math.pi / 4, 0, math.pi / 2, math.pi / 4],
    "KinovaGen37DoF": [0, 20 * DEG, math.pi, -100 * DEG, 0, -60 * DEG, math.pi / 2],
    "KukaIiwa7": [0, 30 * DEG, 0, -90 * DEG, 0, 60 * DEG, 0],
    "UfactoryXArm7": [0, 0, 0, 60 * DEG, 0, 60 * DEG, 0],
    "YaskawaHC10": [0, 0, 90 * DEG, 0, -90 * DEG, 0],
    "ABB": [0, 0, 0, 0, 90 * DEG, 0],
    "Fanuc": [0, 0, 0, 0, -90 * DEG, 0],
    "Flexiv": [0, -40 * DEG, 0, 90 * DEG, 0, 40 * DEG, 0],
    "Kuka": [0, -90 * DEG, 90 * DEG, 0, 90 * DEG, 0],
    "Mecademic": [0, 0, 0, 0, 90 * DEG, 0],
    "Universal": [0, -90 * DEG, 90 * DEG, -90 * DEG, -90 * DEG, 0],
    "Yaskawa": [0, 0, 0, 0, -90 * DEG, 0],
    # Chain (physical) order 1, 2, 7, 3, 4, 5, 6; flanges 0.4 m apart in front of the body.
    ("ABBYuMiIRB14000", "left"): [v * DEG for v in (42, 11, 7, 19, -26, -3, -90)],
    ("ABBYuMiIRB14000", "right"): [v * DEG for v in (-32, 11, -20, 19, 65, 0, -30)],
}

# What each model's figures rest on (by class name or prefix; first match).
MAKER_FANUC = "the maker's ROS 2 description; J2/J3 coupling as in the maker's driver"
BASIS = {
    "ABBGoFaCRB1500010": "a community contribution to ABB's ROS 2 driver (unmerged), 10 kg / 1.52 m variant; "
                         "velocities unchecked",
    "ABBIRB1200590": "ROS-Industrial's description (limits from the maker's datasheet, per the package)",
    "ABBIRB1200770": "ROS-Industrial's description; its velocities copied there from the 5/0.9",
    "ABBIRB1300": "ROS-Industrial's description (unmerged contribution), agreeing with its OPW parameters",
    "ABBIRB1600612": "ROS-Industrial's description; no J2/J3 coupling applied although its launch files "
                     "switch one on (unconfirmed)",
    "ABBIRB260012185": "community descriptions (ABB ROS 2 driver and ROS-Industrial contributions, same "
                       "geometry); limits from the former, unverified",
    "ABBIRB460060205": "ROS-Industrial's description",
    "ABBIRB6640185280": "ROS-Industrial's description",
    "ABBIRB6700150320": "a community contribution to ABB's ROS 2 driver (dimensions from the maker's manual); "
                        "velocities unchecked",
    "FanucLRMate200iD7L": MAKER_FANUC + "; chain identical to ROS-Industrial's",
    "FanucM20iB25": MAKER_FANUC + "; chain identical to ROS-Industrial's (whose J3 limits differ)",
    "FanucM710": MAKER_FANUC + "; chain identical to ROS-Industrial's",
    "Fanuc": MAKER_FANUC,
    "FlexivRizon4S": "the maker's kinematic description (hardware since March 2024), 43 mm longer flange; "
                     "reach from the chain, payload from the name",
    "FlexivRizon10S": "the maker's kinematic description, 43 mm longer flange; reach from the chain, "
                      "payload from the name",
    "FlexivRizon4": "the maker's kinematic description (hardware since March 2024); reach from the chain, "
                    "payload from the name",
    "FlexivRizon10": "the maker's kinematic description; reach from the chain, payload from the name",
    "FrankaPanda": "the maker's ROS description, equal to the published DH table; soft limits",
    "KinovaGen37DoF": "the maker's ROS description; joints 1, 3, 5 and 7 continuous",
    "KukaIiwa7": "a community ROS 2 description (FRI stack) with limits from the maker's data; equal to "
                 "the usual DH table",
    "KukaKR6R700sixx": "ROS-Industrial's description, identical to the maker's ROS 2 description; agrees "
                       "with its OPW parameters",
    "KukaKR70R2100": "the maker's ROS 2 description; speeds unverified",
    "MecademicMeca500": "the maker's ROS description; flange frame from the maker's manual (partly inferred)",
    "UfactoryXArm7": "the maker's ROS 2 description, equal to the published DH tables",
    "UniversalUR10": "the maker's ROS 2 description (CB3), equal to the published DH table",
    "Universal": "the maker's ROS 2 description, equal to the published DH table",
    "YaskawaHC10": "ROS-Industrial's description; its zero has the forearm folded down (not confirmed by "
                   "the maker)",
    "Yaskawa": "ROS-Industrial's description",
    "ABBYuMiIRB14000": "a community description (ABB ROS 2 driver, identical to an earlier ROS-Industrial "
                       "contribution); arm joints in physical order 1, 2, 7, 3, 4, 5, 6",
}

# Models without public data: (source model, how the chain is scaled).
APPROXIMATIONS = {
    # Another family; the nearest model in payload and reach, scaled as a whole by reach.
    "ABBIRB5720125300": ("ABBIRB6700150320", "whole"),
    # Same family: base, shoulder offset and wrist are shared; the arms are scaled by reach.
    "ABBIRB6700155285": ("ABBIRB6700150320", "arms"),
}

LIMIT_MARGIN = 0.05  # rad a default position keeps from each limit
MIN_CLEARANCE = 0.001  # m between link capsules that may touch, at the default position
SAMPLES = 4000


# --- small rigid-body helpers -------------------------------------------------------------

def rpy_matrix(rpy):
    r, p, y = rpy
    cr, sr, cp, sp, cy, sy = math.cos(r), math.sin(r), math.cos(p), math.sin(p), math.cos(y), math.sin(y)
    rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    ry = np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    rx = np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    return rz @ ry @ rx


def transform(xyz, rpy):
    t = np.eye(4)
    t[:3, :3] = rpy_matrix(rpy)
    t[:3, 3] = xyz
    return t


def axis_rotation(axis, q):
    """Rotations about a unit axis by the angles q (shape N): N x 4 x 4."""
    k = np.asarray(axis, dtype=float)
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    s, c = np.sin(q)[:, None, None], np.cos(q)[:, None, None]
    out = np.tile(np.eye(4), (len(q), 1, 1))
    out[:, :3, :3] = np.eye(3) + s * kx + (1 - c) * (kx @ kx)
    return out


def rpy_of(m):
    """Roll, pitch, yaw with R = Rz(y) Ry(p) Rx(r)."""
    p = math.atan2(-m[2, 0], math.hypot(m[0, 0], m[1, 0]))
    if math.hypot(m[0, 0], m[1, 0]) < 1e-9:
        return [math.atan2(-m[1, 2], m[1, 1]), p, 0.0]
    return [math.atan2(m[2, 1], m[2, 2]), p, math.atan2(m[1, 0], m[0, 0])]


# --- model assembly -----------------------------------------------------------------------

def read_joint(j, maker):
    kind = j["type"]
    lower, upper = j.get("lower", 0.0), j.get("upper", 0.0)
    # Kinova's unlimited joints carry +-2 pi placeholders in the data.
    if maker == "Kinova" and kind == "revolute" and abs(upper - 2 * math.pi) < 1e-12 and abs(lower + 2 * math.pi) < 1e-12:
        kind = "continuous"
    if kind == "continuous":
        lower, upper = -math.inf, math.inf
    return {
        "name": j["name"], "kind": kind, "xyz": list(j["origin_xyz"]), "rpy": list(j["origin_rpy"]),
        "axis": list(j.get("axis") or [0.0, 0.0, 0.0]) if kind != "fixed" else [0.0, 0.0, 0.0],
        "lower": lower if kind != "fixed" else 0.0, "upper": upper if kind != "fixed" else 0.0,
        "velocity": j.get("velocity", 0.0) if kind != "fixed" else 0.0,
    }


def add_dynamic_limits(chain, collaborative):
    cls = "collaborative" if collaborative else "industrial"
    for j in chain:
        j["acceleration"] = round(j["velocity"] / T_ACC[cls], 6) if j["kind"] != "fixed" else 0.0
        j["jerk"] = round(j["acceleration"] / T_JERK[cls], 4) if j["kind"] != "fixed" else 0.0


def approximate(name, data_dir, datasheet):
    source, how = APPROXIMATIONS[name]
    src = json.loads((data_dir / f"{source}.json").read_text())
    chain = [dict(j) for j in src["chain"]]
    if how == "whole":
        s = datasheet["reach_m"] / src["datasheet"]["reach_m"]
        for j in chain:
            j["origin_xyz"] = [s * v for v in j["origin_xyz"]]
    else:
        # Wrist-centre reach = shoulder offset + upper arm + forearm (IRB 6700 geometry).
        fixed = src["fk_reach_wrist_centre_m"] - (chain[2]["origin_xyz"][2] + chain[4]["origin_xyz"][0])
        s = (datasheet["reach_m"] - fixed) / (src["fk_reach_wrist_centre_m"] - fixed)
        chain[2]["origin_xyz"] = [0.0, 0.0, s * chain[2]["origin_xyz"][2]]
        chain[4]["origin_xyz"] = [s * chain[4]["origin_xyz"][0], 0.0, 0.0]
    return chain, source, s


def lookup(table, name):
    if name in table:
        return table[name]
    for key, value in table.items():
        # A key that is a class name of its own is no prefix of another.
        if isinstance(key, str) and key not in CATALOGUE and name.startswith(key):
            return value
    raise SystemExit(f"{name} is missing from a table of the script")


def basis(name, approx):
    if approx:
        source, how, s, reach = approx
        part = "the whole chain" if how == "whole" else "the upper arm and forearm"
        return (f"approximated from {source}: no public data; {part} scaled by {s:.4f} to the "
                f"{reach} m reach of the designation, limits and speeds copied")
    return lookup(BASIS, name)

def build_arm(label, d, chain_json, maker, collaborative, base, zero_xyz, zero_rpy, datasheet, couplings, defaults):
    chain = [read_joint(j, maker) for j in chain_json]
    add_dynamic_limits(chain, collaborative)
    movable = [i for i, j in enumerate(chain) if j["kind"] != "fixed"]
    return {
        "label": label, "chain": chain, "movable": movable, "dof": len(movable), "base": base,
        "zero_xyz": zero_xyz, "zero_rpy": zero_rpy, "datasheet": datasheet, "couplings": couplings,
        "default": [float(v) for v in defaults], "collaborative": collaborative,
    }


# --- forward kinematics and link geometry -------------------------------------------------

def chain_values(arm, q):
    q = np.array(q, dtype=float, ndmin=2).copy()
    for joint, source, factor in arm["couplings"]:
        q[:, joint] += factor * q[:, source]
    return q


def frames(arm, q):
    """Frames of the links 0..dof and of the flange for controller values q (N x dof), each N x 4 x 4."""
    q = chain_values(arm, q)
    n = q.shape[0]
    t = np.tile(np.asarray(arm["base"]), (n, 1, 1))
    out = [t]
    k = 0
    for j in arm["chain"]:
        t = t @ transform(j["xyz"], j["rpy"])
        if j["kind"] != "fixed":
            if j["kind"] == "prismatic":
                m = np.tile(np.eye(4), (n, 1, 1))
                m[:, :3, 3] = np.outer(q[:, k], j["axis"])
            else:
                m = axis_rotation(j["axis"], q[:, k])
            t = t @ m
            out.append(t)
            k += 1
    out.append(t)
    return out


def joint_capsules(arm):
    """One capsule per link (0..dof) from joint origin to joint origin, in the link's frame: the
    rule for links without a fitted capsule."""
    reach, payload = arm["datasheet"]["reach_m"], arm["datasheet"]["payload_kg"]
    r = 0.02 + 0.04 * reach + 0.0006 * payload
    f = frames({**arm, "base": np.eye(4)}, np.zeros((1, arm["dof"])))
    dof = arm["dof"]
    capsules = []
    for k in range(dof + 1):
        inv = np.linalg.inv(f[k][0])
        a = np.zeros(3)
        b = (inv @ f[k + 1][0][:, 3])[:3]
        radius = r if k <= dof - 3 else 0.75 * r
        if k == 0:
            a = np.array([0.0, 0.0, min(r, b[2])]) if b[2] > 0 else a
        capsules.append({"link": k, "a": np.round(a, 9) + 0.0, "b": np.round(b, 9) + 0.0, "radius": round(radius, 4),
                         "fitted": False})
    return capsules


def fitted_capsules(name, label, arm, data_dir):
    """The capsules fitted to the maker's collision meshes, or None where the data has none. Link
    0 of YuMi's arms is the body, given in the body frame: the left arm carries it (moved into
    the arm's base frame), the right arm keeps the joint-to-joint base capsule, so that the body
    is one body."""
    path = data_dir / "collision" / f"{name}.json"
    if not path.exists():
        return None
    d = json.loads(path.read_text())
    links = d["links"] if d["links"] is not None else d["arms"][label]["links"]
    if [c["link"] for c in links] != list(range(arm["dof"] + 1)):
        raise SystemExit(f"{name} {label}: the fitted capsules do not cover links 0..{arm['dof']}")
    capsules = [{"link": c["link"], "a": np.array(c["p0"], dtype=float), "b": np.array(c["p1"], dtype=float),
                 "radius": float(c["radius"]), "fitted": True} for c in links]
    # A capsule round a flat base bulges below the mounting plane, into the table the robot
    # stands on: its end points are lifted to at least the radius above the plane.
    base = capsules[0]
    for end in ("a", "b"):
        base[end][2] = max(base[end][2], base["radius"])
    if label:
        if label == "left":
            inv = np.linalg.inv(arm["base"])
            for end in ("a", "b"):
                capsules[0][end] = np.round((inv @ np.append(capsules[0][end], 1))[:3], 9) + 0.0
        else:
            capsules[0] = joint_capsules(arm)[0]
    return capsules


def link_capsules(name, label, arm, data_dir):
    return fitted_capsules(name, label, arm, data_dir) or joint_capsules(arm)


def segment_distance(p1, q1, p2, q2):
    """Distances between segments p1-q1 and p2-q2 (arrays N x 3), after Ericson's closest points."""
    d1, d2, r = q1 - p1, q2 - p2, p1 - p2
    a = np.einsum("ij,ij->i", d1, d1)
    e = np.einsum("ij,ij->i", d2, d2)
    f = np.einsum("ij,ij->i", d2, r)
    c = np.einsum("ij,ij->i", d1, r)
    b = np.einsum("ij,ij->i", d1, d2)
    eps = 1e-12
    safe_a, safe_e = np.where(a > eps, a, 1.0), np.where(e > eps, e, 1.0)
    denom = a * e - b * b
    s = np.where(denom > eps, np.clip((b * f - c * e) / np.where(denom > eps, denom, 1.0), 0, 1), 0.0)
    t = (b * s + f) / safe_e
    s = np.where(t < 0, np.clip(-c / safe_a, 0, 1), np.where(t > 1, np.clip((b - c) / safe_a, 0, 1), s))
    t = np.clip(t, 0, 1)
    # Degenerate segments (points).
    s, t = np.where(e <= eps, np.clip(-c / safe_a, 0, 1), s), np.where(e <= eps, 0.0, t)
    s, t = np.where(a <= eps, 0.0, s), np.where(a <= eps, np.where(e > eps, np.clip(f / safe_e, 0, 1), 0.0), t)
    return np.linalg.norm(p1 + d1 * s[:, None] - (p2 + d2 * t[:, None]), axis=1)


def world_capsules(arm, capsules, q):
    f = frames(arm, q)
    return [((f[c["link"]] @ np.append(c["a"], 1))[:, :3], (f[c["link"]] @ np.append(c["b"], 1))[:, :3], c["radius"])
            for c in capsules]


def arms_gap(left, right, rng):
    """Smallest surface gap between the link capsules of two arms at their default positions,
    over the pairs a self-collision check keeps (those not touching in every sampled pair of
    configurations, as the body touches the other arm's shoulder), and that pair."""
    def gaps(ql, qr):
        a = world_capsules(left, left["capsules"], ql)
        b = world_capsules(right, right["capsules"], qr)
        return {(i, j): segment_distance(p1, q1, p2, q2) - r1 - r2
                for i, (p1, q1, r1) in enumerate(a) for j, (p2, q2, r2) in enumerate(b)}
    sampled = gaps(random_configurations(left, SAMPLES, rng), random_configurations(right, SAMPLES, rng))
    default = gaps(np.array(left["default"])[None, :], np.array(right["default"])[None, :])
    return min((float(g[0]), pair) for pair, g in default.items() if not (sampled[pair] < 0).all())


def capsule_gaps(arm, capsules, q):
    """Surface gaps of every non-neighbouring capsule pair: {(i, j): array N}."""
    world = world_capsules(arm, capsules, q)
    gaps = {}
    for i in range(len(world)):
        for j in range(i + 2, len(world)):
            (p1, q1, r1), (p2, q2, r2) = world[i], world[j]
            gaps[(i, j)] = segment_distance(p1, q1, p2, q2) - r1 - r2
    return gaps


def random_configurations(arm, n, rng):
    lo = np.array([max(arm["chain"][i]["lower"], -math.pi) for i in arm["movable"]])
    hi = np.array([min(arm["chain"][i]["upper"], math.pi) for i in arm["movable"]])
    return lo + (hi - lo) * rng.random((n, len(lo)))


def skipped_pairs(arm, capsules, samples):
    """The link pairs a self-collision check skips, besides neighbours: links with one link
    between them, whose relative pose turns only on the two joints between them (the makers
    limit those joints so that the parts clear each other; capsules that hold the joint housings
    overlap where the real parts do not); pairs whose capsules overlap at the all-zero position,
    a pose of the real arm; and pairs that overlap in every sampled configuration (in contact
    by construction)."""
    zero = capsule_gaps(arm, capsules, np.zeros((1, arm["dof"])))
    gaps = capsule_gaps(arm, capsules, samples)
    return [(i, j) for (i, j) in gaps if j == i + 2 or zero[(i, j)][0] < 0 or (gaps[(i, j)] < 0).all()]


def self_collision_share(arm, capsules, skipped, samples):
    """Share of the sampled configurations in which a checked pair of capsules overlaps."""
    gaps = capsule_gaps(arm, capsules, samples)
    hit = np.zeros(len(samples), dtype=bool)
    for pair, g in gaps.items():
        if pair not in skipped:
            hit |= g < 0
    return float(hit.mean())


def check_arm(model, label, arm, data_dir, rng):
    name = f"{model} {label}".strip()
    # Transcription: the flange pose at zero reproduces the data's own check.
    flange = frames(arm, np.zeros((1, arm["dof"])))[-1][0]
    if arm["zero_xyz"] is not None:
        err = np.abs(flange[:3, 3] - np.array(arm["zero_xyz"])).max()
        rot = rpy_matrix(arm["zero_rpy"])
        rerr = np.abs(flange[:3, :3] - rot).max()
        if err > 1e-5 or rerr > 1e-5:
            raise SystemExit(f"{name}: zero flange pose off by {err} m / {rerr}")
    caps = link_capsules(model, label, arm, data_dir)
    skipped = skipped_pairs(arm, caps, random_configurations(arm, SAMPLES, rng))
    # The share of random configurations in self-collision, with the joint-to-joint capsules
    # (whose skipped pairs are only those in contact in every sample) and with these.
    samples = random_configurations(arm, SAMPLES, rng)
    old = joint_capsules(arm)
    old_gaps = capsule_gaps(arm, old, random_configurations(arm, SAMPLES, rng))
    old_skipped = [pair for pair, g in old_gaps.items() if (g < 0).all()]
    share = (self_collision_share(arm, old, old_skipped, samples), self_collision_share(arm, caps, skipped, samples))
    q = np.array(arm["default"])
    for i, k in enumerate(arm["movable"]):
        j = arm["chain"][k]
        if not (j["lower"] + LIMIT_MARGIN <= q[i] <= j["upper"] - LIMIT_MARGIN):
            raise SystemExit(f"{name}: default position joint {i + 1} = {q[i]} outside the limits")
    default_gaps = capsule_gaps(arm, caps, q[None, :])
    f = frames(arm, q[None, :])
    down = -f[-1][0][2, 2]  # cosine between the flange z axis and -z of the base
    free = min(((float(g[0]), pair) for pair, g in default_gaps.items() if pair not in skipped),
               default=(math.inf, None))
    if free[0] < MIN_CLEARANCE:
        PROBLEMS.append(f"{name}: links {free[1]} only {free[0]:.4f} m apart at the default position")
    return caps, skipped, down, free, share


PROBLEMS = []


# --- output -------------------------------------------------------------------------------

def num(v):
    if v == math.inf:
        return "kInf"
    if v == -math.inf:
        return "-kInf"
    v = float(v)
    if v == 0:
        return "0.0"
    text = repr(v)
    return text if ("." in text or "e" in text or "n" in text) else text + ".0"


def vec(values):
    return "{" + ", ".join(num(v) for v in values) + "}"


def cstr(text):
    return json.dumps(text, ensure_ascii=True)


KIND = {"revolute": "JointKind::revolute", "continuous": "JointKind::continuous",
        "prismatic": "JointKind::prismatic", "fixed": "JointKind::fixed"}


def emit_arm(out, ident, arm):
    out.append(f"constexpr ModelJoint {ident}_chain[] = {{")
    for j in arm["chain"]:
        out.append(f"    {{{cstr(j['name'])}, {KIND[j['kind']]}, {vec(j['xyz'])}, {vec(j['rpy'])}, {vec(j['axis'])},")
        out.append(f"     {num(j['lower'])}, {num(j['upper'])}, {num(j['velocity'])}, {num(j['acceleration'])}, {num(j['jerk'])}}},")
    out.append("};")
    out.append(f"constexpr ModelLink {ident}_links[] = {{")
    for c in arm["capsules"]:
        out.append(f"    {{{c['link']}, {vec(c['a'])}, {vec(c['b'])}, {num(c['radius'])}, "
                   f"{'true' if c['fitted'] else 'false'}}},")
    out.append("};")
    if arm["skipped"]:
        out.append(f"constexpr LinkPair {ident}_skipped[] = {{"
                   + ", ".join(f"{{{i}, {j}}}" for i, j in arm["skipped"]) + "};")
    if arm["couplings"]:
        out.append(f"constexpr JointCoupling {ident}_couplings[] = {{"
                   + ", ".join(f"{{{a}, {b}, {num(c)}}}" for a, b, c in arm["couplings"]) + "};")


def arm_fields(ident, arm):
    default = list(arm["default"]) + [0.0] * (7 - len(arm["default"]))
    base_xyz = arm["base"][:3, 3]
    base_rpy = rpy_of(arm["base"][:3, :3])
    skipped = f"{ident}_skipped, std::size({ident}_skipped)" if arm["skipped"] else "nullptr, 0"
    couplings = f"{ident}_couplings, std::size({ident}_couplings)" if arm["couplings"] else "nullptr, 0"
    return [
        f"{arm['dof']}, {ident}_chain, std::size({ident}_chain), {couplings},",
        f"{vec(default)},",
        f"{ident}_links, std::size({ident}_links), {skipped},",
        f"{vec(base_xyz)}, {vec(base_rpy)},",
        f"{vec(arm['zero_xyz'])}, {vec(arm['zero_rpy'])},",
    ]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    data_dir = pathlib.Path(args[0]) if args else DATA
    rng = np.random.default_rng(20261214)
    models = []
    report = []
    for name in CATALOGUE + [DUAL_ARM]:
        d = json.loads((data_dir / f"{name}.json").read_text())
        maker = d["maker"]
        collaborative = name in COLLABORATIVE
        datasheet = d["datasheet"]
        if datasheet.get("reach_m") is None:
            # Flexiv: no datasheet in the data; the reach from the chain and the payload of the name.
            payload = 10 if "10" in name else 4
            datasheet = dict(datasheet, reach_m=None, payload_kg=payload)
        rate, rate_note = lookup(CONTROL_RATES, name)
        arms = []
        approx = None
        if name == DUAL_ARM:
            for side in ("left", "right"):
                a = d["arms"][side]
                bt = a["base_transform"]
                chain_json = [j for j in a["chain"] if j["name"] != a["chain"][0]["name"]]
                arms.append(build_arm(side, d, chain_json, maker, collaborative,
                                      transform(bt["origin_xyz"], bt["origin_rpy"]),
                                      a["check"]["fk_zero_flange_xyz"], a["check"]["fk_zero_flange_rpy"],
                                      datasheet, [], DEFAULTS[(name, side)]))
        else:
            if d.get("status") == "not found":
                chain_json, source, s = approximate(name, data_dir, datasheet)
                approx = (source, APPROXIMATIONS[name][1], s, datasheet["reach_m"])
                zero_xyz = zero_rpy = None
            else:
                chain_json = d["chain"]
                zero_xyz, zero_rpy = d["check"]["fk_zero_flange_xyz"], d["check"]["fk_zero_flange_rpy"]
            arms.append(build_arm("", d, chain_json, maker, collaborative, np.eye(4), zero_xyz, zero_rpy,
                                  datasheet, COUPLINGS.get(name, []), lookup(DEFAULTS, name)))
        for arm in arms:
            if arm["datasheet"]["reach_m"] is None:
                # Horizontal reach of the flange with the arm stretched out, from the chain.
                qs = random_configurations(arm, SAMPLES, rng)
                p = frames(arm, qs)[-1][:, :3, 3]
                arm["datasheet"] = dict(arm["datasheet"], reach_m=round(float(np.hypot(p[:, 0], p[:, 1]).max()), 3))
            if arm["zero_xyz"] is None:
                flange = frames(arm, np.zeros((1, arm["dof"])))[-1][0]
                arm["zero_xyz"], arm["zero_rpy"] = list(flange[:3, 3]), rpy_of(flange[:3, :3])
            caps, skipped, down, free, share = check_arm(name, arm["label"], arm, data_dir, rng)
            arm["capsules"], arm["skipped"], arm["share"] = caps, skipped, share
            report.append(f"{name:20s} {arm['label']:5s} {'fitted' if caps[1]['fitted'] else 'joints'} "
                          f"self-collision {100 * share[0]:5.1f} % -> {100 * share[1]:5.1f} %  flange-down cos {down:+.3f}  "
                          f"smallest gap {free[0]:.3f} m {free[1]}  skipped {skipped}")
        if len(arms) == 2:
            gap, pair = arms_gap(*arms, rng)
            if gap <= 0:
                PROBLEMS.append(f"{name}: the arms touch each other at their default positions")
            report.append(f"{name:20s} both  smallest gap between the arms {gap:.3f} m {pair}")
        models.append({"name": name, "maker": maker, "arms": arms, "rate": rate, "rate_note": rate_note,
                       "basis": basis(name, approx), "collaborative": collaborative,
                       "reach": arms[0]["datasheet"]["reach_m"], "payload": arms[0]["datasheet"]["payload_kg"]})
    if "--readme" in sys.argv:
        print("\n".join(readme_lines(models)))
        return
    if PROBLEMS:
        raise SystemExit("\n".join(PROBLEMS))
    files = write(models, data_dir)
    if "--check" in sys.argv:
        stale = [str(path.relative_to(ROOT)) for path, text in files.items()
                 if not path.exists() or path.read_text() != text]
        readme = (ROOT / "docs" / "guide" / "robot-models.md").read_text()
        if not all(line in readme.splitlines() for line in readme_lines(models)):
            stale.append("docs/guide/robot-models.md (its per-model lines: python scripts/robot_models.py --readme)")
        if stale:
            raise SystemExit("Stale generated files (run python scripts/robot_models.py): " + ", ".join(stale))
        print(f"{len(files)} generated files are current")
        return
    print("\n".join(report))
    for path, text in files.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def readme_lines(models):
    """The per-model lines of docs/guide/robot-models.md."""
    lines = []
    for m in models:
        fitted = all(c["fitted"] for c in m["arms"][0]["capsules"][1:])
        bodies = "capsules fitted to the collision meshes" if fitted else "joint-to-joint capsules (no public mesh)"
        lines.append(f"- `{m['name']}`: {m['basis']}; {bodies}; {m['rate']:g} Hz ({m['rate_note']}).")
    return lines


def write(models, data_dir):
    out = [
        "// Generated by scripts/robot_models.py from the per-model data files in scripts/robot_data",
        "// (chains, limits and velocities gathered from the makers' and ROS-Industrial's public",
        "// descriptions; link capsules fitted to their collision meshes). Do not edit; change the",
        "// script or its data and run it again.",
        "#include \"model_data.hpp\"",
        "",
        "#include <iterator>",
        "#include <limits>",
        "",
        "namespace morvek::model_data {",
        "namespace {",
        "",
        "constexpr double kInf = std::numeric_limits<double>::infinity();",
        "",
    ]
    tables = []
    for m in models:
        for arm in m["arms"]:
            ident = m["name"] + (("_" + arm["label"]) if arm["label"] else "")
            emit_arm(out, ident, arm)
            out.append("")
    # The arms of two-armed models, then the catalogue.
    def model_init(m, arm, ident, arms_ref, class_name):
        fields = [f"{cstr(class_name)}, {cstr(arm['label'] if arm else '')}, {cstr(m['maker'])},"]
        if arm is not None:
            fields += arm_fields(ident, arm)
        else:
            dof = sum(a["dof"] for a in m["arms"])
            fields += [f"{dof}, nullptr, 0, nullptr, 0,", vec([0.0] * 7) + ",", "nullptr, 0, nullptr, 0,",
                       f"{vec([0, 0, 0])}, {vec([0, 0, 0])},", f"{vec([0, 0, 0])}, {vec([0, 0, 0])},"]
        fields += [f"{num(m['rate'])}, {'true' if m['collaborative'] else 'false'}, {num(m['reach'])}, {num(m['payload'])},",
                   f"{cstr(m['basis'])},", arms_ref]
        return "    {" + "\n     ".join(fields) + "},"
    for m in models:
        if len(m["arms"]) > 1:
            out.append(f"const ModelData {m['name']}_arms[] = {{")
            for arm in m["arms"]:
                out.append(model_init(m, arm, f"{m['name']}_{arm['label']}", "nullptr, 0", m["name"]))
            out.append("};")
            out.append("")
    out.append("const ModelData catalogue[] = {")
    for m in models:
        if len(m["arms"]) > 1:
            out.append(model_init(m, None, None, f"{m['name']}_arms, std::size({m['name']}_arms)", m["name"]))
        else:
            out.append(model_init(m, m["arms"][0], m["name"], "nullptr, 0", m["name"]))
    out.append("};")
    out += [
        "",
        "}  // namespace",
        "",
        "ModelList models() { return {catalogue, std::size(catalogue)}; }",
        "",
        "const ModelData* find_model(std::string_view class_name) {",
        "    for (const ModelData& model : catalogue) {",
        "        if (class_name == model.class_name) {",
        "            return &model;",
        "        }",
        "    }",
        "    return nullptr;",
        "}",
        "",
        "}  // namespace morvek::model_data",
        "",
    ]
    return {OUTPUT: "\n".join(out), **model_lists(), TEST_CHAINS: test_chains(data_dir)}


GENERATED = "Generated by scripts/robot_models.py from its list of models. Do not edit; change the script and run it again."


def test_chains(data_dir):
    """The chains of TEST_CHAIN_MODELS as the data gives them (fixed joints included)."""
    def v(values):
        return "{" + ", ".join(repr(float(x)) for x in values) + "}"
    out = ["#pragma once", "", f"// {GENERATED}", "// Kinematic chains of a few arms from the makers' public descriptions (scripts/robot_data),",
           "// for the kinematics tests and benchmark. Lengths in metres, angles in radians.", "",
           "#include <array>", "#include <vector>", "", "#include <morvek/kinematics.hpp>", "",
           "namespace morvek::test_models {", "",
           "inline UrdfJoint fixed(std::array<double, 3> xyz, std::array<double, 3> rpy) {",
           "    UrdfJoint j;", "    j.type = UrdfJoint::Type::Fixed;", "    j.origin_xyz = xyz;", "    j.origin_rpy = rpy;",
           "    return j;", "}", "",
           "inline UrdfJoint revolute(std::array<double, 3> xyz, std::array<double, 3> rpy, std::array<double, 3> axis,",
           "                          double lower, double upper, double velocity) {",
           "    UrdfJoint j;", "    j.type = UrdfJoint::Type::Revolute;", "    j.origin_xyz = xyz;", "    j.origin_rpy = rpy;",
           "    j.axis = axis;", "    j.limits.min_position = lower;", "    j.limits.max_position = upper;",
           "    j.limits.max_velocity = velocity;", "    return j;", "}", ""]
    for name in TEST_CHAIN_MODELS:
        d = json.loads((data_dir / f"{name}.json").read_text())
        out += [f"// {name}", f"inline const std::vector<UrdfJoint> k{name} = {{"]
        for j in d["chain"]:
            if j["type"] == "fixed":
                out.append(f"    fixed({v(j['origin_xyz'])}, {v(j['origin_rpy'])}),")
            elif j["type"] == "revolute":
                out.append(f"    revolute({v(j['origin_xyz'])}, {v(j['origin_rpy'])}, {v(j['axis'])}, {float(j['lower'])!r}, "
                           f"{float(j['upper'])!r}, {float(j['velocity'])!r}),")
            else:
                raise SystemExit(f"{name}: a {j['type']} joint in a test chain")
        out += ["};", ""]
    out += ["// Fanuc's controller measures J3 from the horizontal: chain J3 = J3 + J2.",
            "inline JointCoupling fanuc_coupling() {", "    return JointCoupling{{{2, 1, 1.0}}};", "}", "",
            "}  // namespace morvek::test_models", ""]
    return "\n".join(out)


def model_lists():
    """The model lists beside the table: the class declarations and the tuple of single arms
    (included by robots.hpp), and the catalogue for the C++ and Python tests."""
    classes = [f"// {GENERATED}", "// Included by robots.hpp inside namespace morvek::robots.", "// clang-format off"]
    for n in CATALOGUE:
        classes.append(f"class {n} : public detail::ModelArm {{ public: static constexpr const char* class_name = "
                       f"\"{n}\"; {n}() : ModelArm(class_name) {{}} }};")
    classes.append("// clang-format on")
    classes.append("")
    classes.append("// The single-arm models in catalogue order: the one list that `from_model` and the bindings walk.")
    classes.append("using SingleArmModels = std::tuple<")
    classes += [f"    {n}," for n in CATALOGUE[:-1]] + [f"    {CATALOGUE[-1]}>;", ""]
    names = [f"// {GENERATED}", "// Every model in catalogue order: the single arms, then the two-armed model."]
    names += [f"\"{n}\"," for n in CATALOGUE + [DUAL_ARM]] + [""]
    py = [f"# {GENERATED}", "# The single-arm models in catalogue order."] + CATALOGUE + [""]
    return {CLASSES: "\n".join(classes), CPP_NAMES: "\n".join(names), PY_NAMES: "\n".join(py)}


if __name__ == "__main__":
    main()
