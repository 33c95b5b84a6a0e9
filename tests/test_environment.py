import copy
import json
import math
import os
import re
import shutil

import pytest

import morvek
from helpers import f32, run_capped

Environment = morvek.Environment

SHAPES = ["Box", "Capsule", "Cylinder", "DepthMap", "MeshFile", "PointCloud", "Sphere"]
POINT_UNION = ("Union[list[float], morvek.Waypoint, morvek.CartesianWaypoint, morvek.MultiRobotPoint, "
               "morvek.Region, morvek.CartesianRegion]")
SELF = "self: morvek.Environment"


def overloads(function):
    """(signature, summary) of each overload, in the order pybind11 tries them."""
    doc = function.__doc__
    if "\nOverloaded function.\n" not in doc:
        signature, _, rest = doc.partition("\n")
        return [(signature, rest.strip().split("\n\n")[0])]
    parts = re.split(r"\n\d+\. ", doc)[1:]
    return [(part.partition("\n")[0], part.partition("\n")[2].strip().split("\n\n")[0]) for part in parts]


def signatures(function):
    return [signature for signature, _ in overloads(function)]


def summaries(function):
    return [summary for _, summary in overloads(function)]


SHAPE_TAIL = "origin: morvek.Frame = Frame(), color: str = '000000', safety_margin: float = 0.0) -> morvek.Obstacle"

TEXTS = [
    (Environment.__doc__, ""),
    (signatures(Environment.__init__), [
        "__init__(%s, robot: morvek.Robot, safety_margin: float = 0.0) -> None" % SELF,
        "__init__(%s, robots: set[morvek.Robot], safety_margin: float = 0.0) -> None" % SELF]),
    (Environment.__init__.__doc__.split("\n1. ")[1].split("\n2. ")[0].partition("\n")[2].strip(),
     "Create an environment with a controllable robot\n\nParameter ``robot``:\n    The robot to add to the "
     "environment.\n\nParameter ``safety_margin``:\n    The global safety margin for collision checking [m]."),
    (summaries(Environment.__init__),
     ["Create an environment with a controllable robot", "Create an environment with multiple robots"]),
    (Environment.studio.__doc__, ""),
    (Environment.safety_margin.__doc__, "Environment's global safety margin for collision checking [m]\n\n"
                                        "Returns:\n    The global safety margin for collision checking [m]."),
    ([name for name in vars(Environment) if not name.startswith("_")], [
        "studio", "safety_margin", "get_robot", "get_robot_by_tag", "get_robots", "get_waypoint",
        "get_waypoint_by_tag", "get_waypoints_by_tag", "get_waypoints", "get_obstacle", "get_obstacles_by_tag",
        "get_obstacles", "get_camera", "get_camera_by_tag", "get_cameras_by_tag", "add_obstacle", "remove_obstacle",
        "remove_obstacles_by_tag", "update_robot", "update_fixed_obstacles", "update_depth_map",
        "update_point_cloud", "carve_point_cloud", "update_joint_position", "check_collision",
        "get_collision_free_joint_position_nearby"]),
    ([overloads(getattr(Environment, name))[0] for name in (
        "get_robot", "get_robot_by_tag", "get_robots", "get_waypoint", "get_waypoint_by_tag", "get_waypoints_by_tag",
        "get_waypoints", "get_obstacle", "get_obstacles_by_tag", "get_obstacles", "get_camera", "get_camera_by_tag",
        "get_cameras_by_tag")], [
        ("get_robot(%s, name: str = '') -> morvek.Robot" % SELF,
         "Get the robot with the given name from the environment."),
        ("get_robot_by_tag(%s, tag: str) -> morvek.Robot" % SELF, "Get the robot within the environment given a tag."),
        ("get_robots(%s) -> list[morvek.Robot]" % SELF, "Get all robots within the environment"),
        ("get_waypoint(%s, name: str) -> %s" % (SELF, POINT_UNION),
         "Get the waypoint with the given name from the environment."),
        ("get_waypoint_by_tag(%s, tag: str) -> Optional[%s]" % (SELF, POINT_UNION),
         "Get a waypoint within the environment given a tag."),
        ("get_waypoints_by_tag(%s, tag: str) -> list[%s]" % (SELF, POINT_UNION),
         "Get all waypoints within the environment given a tag."),
        ("get_waypoints(%s) -> list[%s]" % (SELF, POINT_UNION), "Get all waypoints within the environment"),
        ("get_obstacle(%s, name: str) -> morvek.Obstacle" % SELF,
         "Get the obstacle with the given name from the environment."),
        ("get_obstacles_by_tag(%s, tag: str) -> list[morvek.Obstacle]" % SELF,
         "Get all obstacles within the environment that carry the given tag."),
        ("get_obstacles(%s) -> list[morvek.Obstacle]" % SELF, "Get all obstacles within the environment"),
        ("get_camera(%s, name: str = '') -> morvek.Camera" % SELF, "Get a camera from the environment"),
        ("get_camera_by_tag(%s, tag: str) -> morvek.Camera" % SELF,
         "Get the camera within the environment given a tag."),
        ("get_cameras_by_tag(%s, tag: str) -> list[morvek.Camera]" % SELF,
         "Get all cameras within the environment that carry the given tag.")]),
    (overloads(Environment.add_obstacle),
     [("add_obstacle(%s, obstacle: morvek.Obstacle) -> morvek.Obstacle" % SELF,
       "Add an obstacle to the environment (and returns the pointer to it)")]
     + [("add_obstacle(%s, object: morvek.%s, %s" % (SELF, shape, SHAPE_TAIL), summary) for shape, summary in zip(
         SHAPES, ["Add a box-shaped obstacle to the environment", "Add a capsule-shaped obstacle to the environment",
                  "Add a cylinder-shaped obstacle to the environment",
                  "Add a depth map-shaped obstacle to the environment", "Add a file obstacle to the environment",
                  "Add a point cloud obstacle to the environment", "Add a sphere-shaped obstacle to the environment"])]
     + [("add_obstacle(%s, name: str, object: morvek.%s, %s" % (SELF, shape, SHAPE_TAIL), summary)
        for shape, summary in zip(SHAPES, [
            "Add an obstacle with a name to the environment",
            "Overload for adding an obstacle with a name and various shapes",
            "Add a cylinder-shaped obstacle with a name to the environment",
            "Add a depth map-shaped obstacle with a name to the environment",
            "Add a file obstacle with a name to the environment",
            "Add a point cloud obstacle with a name to the environment",
            "Add a sphere-shaped obstacle with a name to the environment"])]),
    (Environment.add_obstacle.__doc__.split("\n2. ")[1].split("\n3. ")[0].partition("\n")[2].strip(),
     "Add a box-shaped obstacle to the environment\n\nParameter ``object``:\n    The box obstacle to add.\n\n"
     "Parameter ``origin``:\n    The initial pose of the obstacle in the environment (default:\n"
     "    Frame::Identity()).\n\nParameter ``color``:\n    The color of the obstacle in hexadecimal format "
     "(default: \"000000\").\n\nParameter ``safety_margin``:\n    The safety margin around the obstacle "
     "(default: 0.0).\n\nReturns:\n    A shared pointer to the added obstacle."),
    (overloads(Environment.remove_obstacle), [
        ("remove_obstacle(%s, obstacle: morvek.Obstacle) -> None" % SELF,
         "Removes the given obstacles from the environment and from all\ncollision checking."),
        ("remove_obstacle(%s, name: str) -> None" % SELF,
         "Removes all obstacles with the given name from the environment and\nfrom all collision checking.")]),
    (Environment.remove_obstacles_by_tag.__doc__, "remove_obstacles_by_tag(%s, tag: str) -> None\n" % SELF),
    ([overloads(getattr(Environment, name))[0] for name in (
        "update_robot", "update_fixed_obstacles", "update_depth_map", "update_point_cloud", "carve_point_cloud",
        "update_joint_position")], [
        ("update_robot(%s, robot: morvek.Robot = None) -> None" % SELF,
         "Updates the given robot (or the default one if none was given) for the\ninternal collision checking."),
        ("update_fixed_obstacles(%s) -> None" % SELF,
         "Updates all fixed obstacles for the internal collision checking. This\nshould be called after changing "
         "e.g. the position or size of an\nobstacle."),
        ("update_depth_map(%s, obstacle: morvek.Obstacle) -> None" % SELF,
         "Updates the depths matrix of a given depth map obstacle for the\ninternal collision checking."),
        ("update_point_cloud(%s, obstacle: morvek.Obstacle) -> None" % SELF,
         "Updates the point cloud of a given point cloud obstacle for the\ninternal collision checking."),
        ("carve_point_cloud(point_cloud: morvek.Obstacle, obstacle: morvek.Obstacle) -> None",
         "Carves (subtracts) an obstacle from a point cloud."),
        ("update_joint_position(%s, robot: morvek.Robot, joint_position: list[float]) -> None" % SELF,
         "Updates the joint position of the given robot for the internal\ncollision checking.")]),
    (overloads(Environment.check_collision), [
        ("check_collision(%s, robot: morvek.Robot, joint_position: list[float]) -> bool" % SELF,
         "Check if a joint position is in collision"),
        ("check_collision(%s, joint_position: list[float]) -> bool" % SELF, "Check if a joint position is in collision"),
        ("check_collision(%s, robot: morvek.Robot, waypoint: morvek.CartesianWaypoint) -> bool" % SELF,
         "Check if there exists a collision-free inverse kinematics for the\nCartesian position"),
        ("check_collision(%s, robot: morvek.Robot, tcp: morvek.Frame, reference_config: Optional[list[float]] = None)"
         " -> bool" % SELF,
         "Check if there exists a collision-free inverse kinematics for the\ngiven robot and end-effector pose"),
        ("check_collision(%s, waypoint: morvek.CartesianWaypoint) -> bool" % SELF,
         "Check if there exists a collision-free inverse kinematics for the\nCartesian position"),
        ("check_collision(%s, tcp: morvek.Frame, reference_config: Optional[list[float]] = None) -> bool" % SELF,
         "Check if there exists a collision-free inverse kinematics for the\ngiven end-effector pose")]),
    (Environment.check_collision.__doc__.split("\n1. ")[1].split("\n2. ")[0].partition("\n")[2].strip(),
     "Check if a joint position is in collision\n\nParameter ``robot``:\n    The robot to check the joint position "
     "for.\n\nParameter ``joint_position``:\n    The joint position to check for collision.\n\nReturns:\n"
     "    True if the joint position is in collision, false otherwise."),
    (overloads(Environment.get_collision_free_joint_position_nearby), [
        ("get_collision_free_joint_position_nearby(%s, joint_position: list[float], robot: morvek.Robot = None) -> "
         "Optional[list[float]]" % SELF,
         "Calculate a collision free joint position close to the reference\nposition.")]),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_registered_right_after_camera():
    names = list(vars(morvek))
    assert names[names.index("Camera") + 1] == "Environment"


# --- scenes ----------------------------------------------------------------------------------

def tcp_position(robot, q=None):
    return robot.calculate_tcp(robot.default_position if q is None else q).translation


def segment_distance(p, a, b):
    ab = [y - x for x, y in zip(a, b)]
    length2 = sum(v * v for v in ab)
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, sum((pi - ai) * v for pi, ai, v in zip(p, a, ab)) / length2))
    return math.dist(p, [ai + t * v for ai, v in zip(a, ab)])


def distance_to_links(robot, point):
    """Distance from a point to the surface of the robot's link capsules at its current joint position."""
    best = math.inf
    for frame, link in zip(robot.link_frames, robot.link_obstacles):
        pose = frame * link.origin
        capsule = link.collision
        a = (pose * morvek.Frame(0, 0, -capsule.length / 2)).translation
        b = (pose * morvek.Frame(0, 0, capsule.length / 2)).translation
        best = min(best, segment_distance(point, a, b) - capsule.radius)
    return best


# A UR5e position whose wrist folds into its forearm.
SELF_COLLIDING = [2.87, -3.11, 1.78, 2.01, 2.43, 1.51]


# --- construction and properties ------------------------------------------------------------

def test_constructors_and_margin(arm):
    assert Environment(arm).safety_margin == 0.0
    assert Environment(arm, 0.1).safety_margin == f32(0.1) == 0.10000000149011612
    assert Environment(arm, 1).safety_margin == 1.0
    assert Environment(robot=arm, safety_margin=0.25).get_robot() is arm
    env = Environment(arm)
    env.safety_margin = 0.1
    assert env.safety_margin == f32(0.1)
    assert Environment(set()).get_robots() == []


@pytest.mark.parametrize("kind", [set, frozenset])
def test_robots_given_as_a_set_are_ordered_by_name(kind):
    robots = [morvek.robots.UniversalUR5e(), morvek.robots.KukaIiwa7(), morvek.robots.UniversalUR5e()]
    for robot, name in zip(robots, ["c", "a", "b"]):
        robot.name = name
    env = Environment(kind(robots))
    assert [r.name for r in env.get_robots()] == ["a", "b", "c"]
    assert [type(r) for r in env.get_robots()] == [morvek.robots.KukaIiwa7] + [morvek.robots.UniversalUR5e] * 2
    assert env.get_robot("a") is robots[1]


def test_robots_of_the_same_name_keep_their_order_of_creation():
    robots = [morvek.robots.UniversalUR5e() for _ in range(5)]
    for _ in range(3):
        assert Environment(set(reversed(robots))).get_robots() == robots


@pytest.mark.parametrize("robots", [lambda r: [r], lambda r: (r,), lambda r: {1}, lambda r: "robot"])
def test_robots_other_than_a_set_are_refused(arm, robots):
    with pytest.raises(TypeError):
        Environment(robots(arm))


@pytest.mark.parametrize("value", [float("nan"), -0.01, float("inf")])
def test_bad_safety_margin_is_refused(env, value):
    with pytest.raises(morvek.MorvekError):
        env.safety_margin = value
    with pytest.raises(morvek.MorvekError):
        Environment(env.get_robot(), value)
    assert env.safety_margin == 0.0


def test_studio_link_is_empty_and_can_be_emptied(env):
    assert env.studio is None
    env.studio = None
    assert env.studio is None
    with pytest.raises(TypeError):
        env.studio = object()


# --- lookups ---------------------------------------------------------------------------------

def test_lookups_return_the_callers_objects(env, arm):
    arm.tags = ["left"]
    assert env.get_robot() is arm
    assert env.get_robot(arm.name) is arm
    assert env.get_robot_by_tag("left") is arm
    assert env.get_robots()[0] is arm
    box = env.add_obstacle("table", morvek.Box(1, 1, 0.1), morvek.Frame(0, 0, -1))
    box.tags = ["fixed"]
    assert env.get_obstacle("table") is box
    assert env.get_obstacles() == [box] and env.get_obstacles()[0] is box
    assert env.get_obstacles_by_tag("fixed")[0] is box
    env.get_obstacles().append(1)
    assert len(env.get_obstacles()) == 1


def test_lookup_by_tag_misses_are_empty(env):
    assert env.get_robot_by_tag("absent") is None
    assert env.get_camera_by_tag("absent") is None
    assert env.get_waypoint_by_tag("absent") is None
    assert env.get_obstacles_by_tag("absent") == []
    assert env.get_cameras_by_tag("absent") == []
    assert env.get_waypoints_by_tag("absent") == []
    assert env.get_waypoints() == []


@pytest.mark.parametrize("lookup", ["get_robot", "get_waypoint", "get_obstacle", "get_camera"])
def test_lookup_by_missing_name_throws(env, lookup):
    with pytest.raises(morvek.MorvekError, match="absent"):
        getattr(env, lookup)("absent")


def test_lookup_of_robot_without_name_needs_a_single_robot():
    env = Environment({morvek.robots.UniversalUR5e(), morvek.robots.KukaIiwa7()})
    with pytest.raises(morvek.MorvekError):
        env.get_robot()


@pytest.mark.parametrize("model", [morvek.robots.KukaIiwa7, morvek.robots.ABBYuMiIRB14000])
def test_robot_keeps_its_class_without_a_python_owner(model):
    env = Environment(model())
    robot = env.get_robot()
    assert type(robot) is model
    assert env.get_robot() is robot
    arms = [robot.left, robot.right] if hasattr(robot, "left") else [robot]
    assert env.check_collision(sum((arm.default_position for arm in arms), [])) is False


# --- collision checks ------------------------------------------------------------------------

def box_around_tcp(env, robot, size=0.2):
    x, y, z = tcp_position(robot)
    return env.add_obstacle(morvek.Box(size, size, size), morvek.Frame(x, y, z))


def test_both_meanings_of_the_result(env, arm):
    q = arm.default_position
    tcp = arm.calculate_tcp(q)
    assert env.check_collision(q) is False
    assert env.check_collision(tcp) is True
    box_around_tcp(env, arm)
    assert env.check_collision(q) is True
    assert env.check_collision(arm, q) is True
    # Every inverse kinematics solution puts the flange inside the box.
    assert env.check_collision(tcp) is False
    assert env.check_collision(arm, tcp) is False
    assert env.check_collision(morvek.CartesianWaypoint(tcp)) is False


@pytest.mark.parametrize("call", [
    lambda env, r, q, f: env.check_collision(r, q),
    lambda env, r, q, f: env.check_collision(r, [int(round(v)) for v in q]),
    lambda env, r, q, f: env.check_collision(r, tuple(q)),
    lambda env, r, q, f: env.check_collision(q),
    lambda env, r, q, f: env.check_collision(tuple(q)),
    lambda env, r, q, f: env.check_collision(joint_position=q),
    lambda env, r, q, f: env.check_collision(robot=r, joint_position=q),
    lambda env, r, q, f: env.check_collision(None, q),
], ids=["robot-list", "robot-ints", "robot-tuple", "list", "tuple", "keyword", "keywords", "none-robot"])
def test_joint_position_overloads(env, arm, call):
    q = [0.0, -1.0, 1.0, -1.0, -1.0, 0.0]
    assert call(env, arm, q, None) is False
    box_around_tcp(env, arm)
    assert call(env, arm, [float(round(v)) for v in q], None) is True


@pytest.mark.parametrize("call", [
    lambda env, r, f, q: env.check_collision(r, morvek.CartesianWaypoint(f)),
    lambda env, r, f, q: env.check_collision(r, f),
    lambda env, r, f, q: env.check_collision(r, f, None),
    lambda env, r, f, q: env.check_collision(r, f, q),
    lambda env, r, f, q: env.check_collision(r, tcp=f, reference_config=tuple(q)),
    lambda env, r, f, q: env.check_collision(morvek.CartesianWaypoint(f)),
    lambda env, r, f, q: env.check_collision(waypoint=morvek.CartesianWaypoint(f)),
    lambda env, r, f, q: env.check_collision(f),
    lambda env, r, f, q: env.check_collision(f, q),
    lambda env, r, f, q: env.check_collision(tcp=f),
], ids=["robot-waypoint", "robot-frame", "robot-frame-none", "robot-frame-reference", "robot-keywords",
        "waypoint", "waypoint-keyword", "frame", "frame-reference", "tcp-keyword"])
def test_cartesian_overloads(env, arm, call):
    q = arm.default_position
    frame = arm.calculate_tcp(q)
    assert call(env, arm, frame, q) is True
    box_around_tcp(env, arm)
    assert call(env, arm, frame, q) is False


@pytest.mark.parametrize("call", [
    lambda env, r: env.check_collision(r),
    lambda env, r: env.check_collision("abcdef"),
    lambda env, r: env.check_collision(r, "abcdef"),
    lambda env, r: env.check_collision(tcp=None),
    lambda env, r: env.check_collision(waypoint=None),
    lambda env, r: env.check_collision(r, None),
])
def test_arguments_matching_no_check_are_refused(env, arm, call):
    with pytest.raises(TypeError, match="supported"):
        call(env, arm)


@pytest.mark.parametrize("q, message", [
    ([0.0] * 5, "must hold 6 values"),
    ([0.0] * 7, "must hold 6 values"),
    ([], "must hold 6 values"),
    ([0.0, float("nan"), 0.0, 0.0, 0.0, 0.0], "finite"),
    ([0.0, 0.0, float("inf"), 0.0, 0.0, 0.0], "finite"),
])
def test_bad_joint_positions_are_errors_not_answers(env, arm, q, message):
    for call in (lambda: env.check_collision(q), lambda: env.check_collision(arm, q)):
        with pytest.raises(morvek.MorvekError, match=message):
            call()


def test_robot_that_is_not_in_the_scene_is_an_error(env):
    stranger = morvek.robots.UniversalUR5e()
    with pytest.raises(morvek.MorvekError, match="not in the environment"):
        env.check_collision(stranger, stranger.default_position)


@pytest.mark.parametrize("robots", [set(), {morvek.robots.UniversalUR5e(), morvek.robots.UniversalUR5e()}],
                         ids=["empty", "two"])
def test_checks_without_robot_need_a_single_robot(robots):
    env = Environment(robots)
    q = morvek.robots.UniversalUR5e().default_position
    for call in (lambda: env.check_collision(q), lambda: env.check_collision(None, q),
                 lambda: env.check_collision(morvek.Frame(0.4, 0, 0.4))):
        with pytest.raises(morvek.MorvekError):
            call()


# A sphere 5 cm below the flange (the gap measured to the link capsules'
# surface); each case gives (global margin, obstacle margin).
MARGINS = [
    (0.0, 0.0, False),
    (0.0499, 0.0, False),
    (0.0501, 0.0, True),
    (0.0, 0.0499, False),
    (0.0, 0.0501, True),
    (0.03, 0.0199, False),
    (0.03, 0.0201, True),
]


@pytest.mark.parametrize("global_margin, obstacle_margin, colliding", MARGINS)
def test_margins_just_outside_and_just_inside(env, arm, global_margin, obstacle_margin, colliding):
    x, y, z = tcp_position(arm)
    centre = [x, y, z - 0.25]
    gap = 0.05
    radius = distance_to_links(arm, centre) - gap
    assert radius > 0.1
    env.add_obstacle(morvek.Sphere(radius), morvek.Frame(*centre), safety_margin=obstacle_margin)
    env.safety_margin = global_margin
    # The sphere's radius is narrowed to single precision: keep the gap exact.
    assert abs(f32(radius) - radius) < 1e-7
    assert env.check_collision(arm.default_position) is colliding


def test_obstacle_margin_change_takes_effect_after_update(env, arm):
    x, y, z = tcp_position(arm)
    sphere = env.add_obstacle(morvek.Sphere(0.05), morvek.Frame(x, y, z - 0.2))
    assert env.check_collision(arm.default_position) is False
    sphere.safety_margin = 0.2
    env.update_fixed_obstacles()
    assert env.check_collision(arm.default_position) is True


def test_self_collision(env, arm):
    assert env.check_collision(SELF_COLLIDING) is True
    assert env.check_collision(arm.default_position) is False
    nearby = env.get_collision_free_joint_position_nearby(SELF_COLLIDING)
    assert isinstance(nearby, list) and all(isinstance(v, float) for v in nearby)
    assert env.check_collision(nearby) is False


def facing_pair():
    first = morvek.robots.UniversalUR5e()
    second = morvek.robots.UniversalUR5e()
    second.name = "second"
    second.base = morvek.Frame(1.0, 0.0, 0.0, 0.0, 0.0, math.pi)
    return first, second


def test_robots_collide_with_each_other():
    first, second = facing_pair()
    env = Environment({first, second})
    # The first arm's flange where the second arm's flange is.
    q = first.inverse_kinematics(second.calculate_tcp(second.default_position), first.default_position)
    assert env.check_collision(first, q) is True
    assert Environment(morvek.robots.UniversalUR5e()).check_collision(q) is False
    # The second arm moved out of the way.
    away = list(second.default_position)
    away[0] += math.pi / 2
    env.update_joint_position(second, away)
    assert env.check_collision(first, q) is False
    env.update_joint_position(second, tuple(second.default_position))
    assert env.check_collision(first, q) is True
    env.update_joint_position(second, [1, -1, 1, -1, -1, 0])
    assert second.link_frames[-1].translation == second.calculate_tcp([1.0, -1.0, 1.0, -1.0, -1.0, 0.0]).translation


def test_collision_free_position_nearby(env, arm):
    q = arm.default_position
    assert env.get_collision_free_joint_position_nearby(q) == q
    assert env.get_collision_free_joint_position_nearby(q, robot=arm) == q
    assert env.get_collision_free_joint_position_nearby(tuple(q), robot=None) == q
    x, y, z = tcp_position(arm)
    # A ball just below the flange (the wrist's body ends about 15 mm beyond it).
    env.add_obstacle(morvek.Sphere(0.08), morvek.Frame(x, y, z - 0.09))
    assert env.check_collision(q) is True
    nearby = env.get_collision_free_joint_position_nearby(q)
    assert nearby is not None and env.check_collision(nearby) is False
    assert max(abs(a - b) for a, b in zip(nearby, q)) < 1.0


def test_no_collision_free_position_is_none(env, arm):
    # The whole arm inside a box.
    env.add_obstacle(morvek.Box(4, 4, 4))
    assert env.get_collision_free_joint_position_nearby(arm.default_position) is None


def test_depth_map(env, arm):
    x, y, _ = tcp_position(arm)
    # A camera 2 m up looking down at the flange (0.49 m up; the wrist's body
    # ends 15 mm below it): everything behind the measured surface is occupied.
    camera = morvek.Frame(x, y, 2.0, math.pi, 0.0, 0.0)
    below = env.add_obstacle(morvek.DepthMap([[1.7] * 4] * 4, 0.4, 0.4), camera)
    assert env.check_collision(arm.default_position) is False
    env.remove_obstacle(below)
    touching = env.add_obstacle(morvek.DepthMap([[1.7] * 4] * 3 + [[1.7, 1.7, 1.52, 1.7]], 0.4, 0.4), camera)
    assert env.check_collision(arm.default_position) is False
    touching.collision.depths = [[1.52] * 4] * 4
    env.update_depth_map(touching)
    assert env.check_collision(arm.default_position) is True
    env.remove_obstacle(touching)
    # Depths beyond the map's maximum depth are empty.
    env.add_obstacle(morvek.DepthMap([[200.0] * 4] * 4, 0.4, 0.4), camera)
    assert env.check_collision(arm.default_position) is False


def point_slab(centre, size=0.2, step=0.02, depth=0.1):
    x, y, z = centre
    n = int(round(size / step))
    return [[x - size / 2 + i * step, y - size / 2 + j * step, z - k * step]
            for i in range(n + 1) for j in range(n + 1) for k in range(int(round(depth / step)) + 1)]


def test_point_cloud_and_carving(env, arm):
    x, y, z = tcp_position(arm)
    # A slab of points from 10 cm below the flange downwards, and a few
    # points at the flange itself.
    points = point_slab([x, y, z - 0.1]) + [[x, y, z], [x + 0.01, y, z], [x, y + 0.01, z]]
    cloud = env.add_obstacle("cloud", morvek.PointCloud(points, 0.01))
    assert env.check_collision(arm.default_position) is True
    carver = morvek.Obstacle(morvek.Sphere(0.05), morvek.Frame(x, y, z))
    view = cloud.collision
    assert Environment.carve_point_cloud(cloud, carver) is None
    assert len(cloud.collision.points) == len(points) - 3
    assert view.points == cloud.collision.points
    # Carving changes the cloud, not the collision world.
    assert env.check_collision(arm.default_position) is True
    env.update_point_cloud(cloud)
    assert env.check_collision(arm.default_position) is False
    # Through an instance as well; nothing left to carve.
    env.carve_point_cloud(cloud, carver)
    assert len(cloud.collision.points) == len(points) - 3


def test_large_point_cloud(env, arm):
    x, y, z = tcp_position(arm)
    points = point_slab([x, y, z - 0.1], size=0.4, step=0.01, depth=0.05)
    assert len(points) > 10000
    env.add_obstacle(morvek.PointCloud(points, 0.01))
    assert env.check_collision(arm.default_position) is False
    # The slab lies 85 mm below the wrist's body.
    env.safety_margin = 0.09
    assert env.check_collision(arm.default_position) is True


# --- scene updates ---------------------------------------------------------------------------

def test_add_obstacle_overloads(env):
    box = morvek.Box(0.1, 0.2, 0.3)
    plain = env.add_obstacle(box)
    assert (plain.name, plain.color, plain.safety_margin, plain.origin.euler) == ("", "000000", 0.0, [0.0] * 6)
    assert (plain.collision.x, plain.collision.y, plain.collision.z) == (f32(0.1), f32(0.2), f32(0.3))
    pose = morvek.Frame(1, 2, 3)
    by_position = env.add_obstacle("a", box, pose, "ff0000", 0.1)
    by_keyword = env.add_obstacle(name="b", object=box, origin=pose, color="00ff00", safety_margin=0.1)
    for obstacle, name, color in ((by_position, "a", "ff0000"), (by_keyword, "b", "00ff00")):
        assert (obstacle.name, obstacle.color, obstacle.safety_margin) == (name, color, f32(0.1))
        assert obstacle.origin.translation == [1.0, 2.0, 3.0]
    converted = env.add_obstacle(obstacle=morvek.Sphere(0.5))
    assert isinstance(converted, morvek.Obstacle) and converted.collision.radius == 0.5
    existing = morvek.Obstacle("c", morvek.Capsule(0.1, 0.2))
    assert env.add_obstacle(existing) is existing
    assert env.get_obstacles() == [plain, by_position, by_keyword, converted, existing]
    assert env.get_obstacles()[4] is existing


@pytest.mark.parametrize("shape", [
    lambda: morvek.Capsule(0.1, 0.2), lambda: morvek.Cylinder(0.1, 0.2), lambda: morvek.Sphere(0.1),
    lambda: morvek.DepthMap([[1.0]], 0.1, 0.1), lambda: morvek.PointCloud([[0.0, 0.0, 0.0]], 0.01),
])
def test_every_shape_can_be_added(env, shape):
    obstacle = env.add_obstacle("named", shape())
    assert type(obstacle.collision) is type(shape())
    assert env.get_obstacle("named") is obstacle


@pytest.mark.parametrize("call", [
    lambda env: env.add_obstacle(morvek.Convex([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])),
    lambda env: env.add_obstacle(morvek.Box(1, 1, 1), None),
    lambda env: env.add_obstacle("name", None),
    lambda env: env.add_obstacle(3),
])
def test_add_obstacle_refuses_other_arguments(env, call):
    with pytest.raises(TypeError, match="supported"):
        call(env)


def test_remove_obstacles(env, arm):
    first = box_around_tcp(env, arm)
    first.name = "first"
    second = env.add_obstacle("second", morvek.Sphere(0.1), morvek.Frame(5, 0, 0))
    second.tags = ["loose"]
    third = env.add_obstacle("third", morvek.Sphere(0.1), morvek.Frame(6, 0, 0))
    assert env.check_collision(arm.default_position) is True
    assert env.remove_obstacle(first) is None
    assert env.check_collision(arm.default_position) is False
    assert env.remove_obstacles_by_tag("loose") is None
    assert env.get_obstacles() == [third]
    env.remove_obstacle("third")
    assert env.get_obstacles() == []
    env.remove_obstacle(first)  # not in the scene any more
    env.remove_obstacle("absent")


def test_update_robot_after_changing_it(env, arm):
    x, y, z = tcp_position(arm)
    env.add_obstacle(morvek.Box(0.1, 0.1, 0.1), morvek.Frame(x, y, z - 0.2))
    q = arm.default_position
    assert env.check_collision(q) is False
    arm.end_effector_obstacle = morvek.Obstacle(morvek.Capsule(0.03, 0.4))
    env.update_robot()
    assert env.check_collision(q) is True
    arm.end_effector_obstacle = None
    env.update_robot(None)
    assert env.check_collision(q) is False
    env.update_robot(arm)


# Removals interleaved with additions, re-additions, plan snapshots and checks, against a list kept beside the
# environment: the scene holds exactly the obstacles of the list, in its order, whatever the removals left behind.
def removal_steps(env, arm, rng):
    x, y, z = tcp_position(arm)
    kept, pool = [], []
    for step in range(600):
        action = rng.choice(["add", "add", "add", "object", "name", "tag", "again", "snapshot"])
        if action == "add":
            hit = rng.random() < 0.1
            obstacle = morvek.Obstacle("n%d" % rng.randrange(12), morvek.Box(0.05, 0.05, 0.05),
                                       morvek.Frame(x, y, z) if hit else morvek.Frame(3 + step, 0, 0))
            obstacle.tags = ["t%d" % rng.randrange(6)]
            env.add_obstacle(obstacle)
            kept.append(obstacle)
        elif action == "object" and kept:
            gone = kept.pop(rng.randrange(len(kept)))
            env.remove_obstacle(gone)
            pool.append(gone)
        elif action == "name":
            name = "n%d" % rng.randrange(12)
            env.remove_obstacle(name)
            pool += [o for o in kept if o.name == name]
            kept = [o for o in kept if o.name != name]
        elif action == "tag":
            tag = "t%d" % rng.randrange(6)
            env.remove_obstacles_by_tag(tag)
            pool += [o for o in kept if o.has_tag(tag)]
            kept = [o for o in kept if not o.has_tag(tag)]
        elif action == "again" and pool:
            back = pool.pop(rng.randrange(len(pool)))
            back.name = "n%d" % rng.randrange(12)  # renamed while out of the scene
            env.add_obstacle(back)
            kept.append(back)
        elif action == "snapshot":
            morvek.Planner(env, 0.01).plan(arm.default_position, arm.default_position)
        yield step, kept


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_removals_keep_the_scene_exact(env, arm, seed):
    import random

    for step, kept in removal_steps(env, arm, random.Random(seed)):
        if step % 7 == 0:
            assert env.get_obstacles() == kept, step
            assert env.check_collision(arm.default_position) is any(o.origin.translation[0] < 2 for o in kept), step
    assert env.get_obstacles() == kept


# Removing many obstacles costs amortised constant work per obstacle: 100,000 boxes removed in each way end at
# once (each of these took minutes or never ended when every removal rebuilt the scene).
REMOVE_MANY = {
    "by tag": "env.remove_obstacles_by_tag('a')",
    "by name": "env.remove_obstacle('a')",
    "one by one": "[env.remove_obstacle(o) for o in boxes if o.name == 'a']",
}


@pytest.mark.parametrize("removal", REMOVE_MANY)
def test_removing_many_obstacles_ends(build_dir, removal):
    result = run_capped(f"""
        import sys
        sys.path.insert(0, {build_dir!r})
        import morvek
        arm = morvek.robots.UniversalUR5e()
        env = morvek.Environment(arm)
        box = morvek.Box(0.01, 0.01, 0.01)
        boxes = [env.add_obstacle("ab"[i % 2], box, morvek.Frame(0.5 + 1e-5 * i, 2.0, 0.1)) for i in range(100000)]
        for o in boxes[::2]:
            o.tags = ["a"]
        hit = env.add_obstacle("a", box, arm.calculate_tcp(arm.default_position))
        hit.tags = ["a"]
        boxes.append(hit)
        assert env.check_collision(arm.default_position)
        {REMOVE_MANY[removal]}
        print(len(env.get_obstacles()), env.check_collision(arm.default_position))
    """, 2048, timeout=240)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["50000", "False"]


@pytest.mark.parametrize("call", [
    lambda env, o: Environment(None),
    lambda env, o: Environment({None}),
    lambda env, o: env.add_obstacle(None),
    lambda env, o: env.remove_obstacle(None),
    lambda env, o: env.update_depth_map(None),
    lambda env, o: env.update_point_cloud(None),
    lambda env, o: Environment.carve_point_cloud(None, o),
    lambda env, o: Environment.carve_point_cloud(o, None),
    lambda env, o: env.update_joint_position(None, [0.0] * 6),
    lambda env, o: env.update_depth_map(o),
    lambda env, o: Environment.carve_point_cloud(morvek.Obstacle(morvek.Box(1, 1, 1)), o),
    lambda env, o: env.update_point_cloud(morvek.Obstacle(morvek.PointCloud([[0, 0, 0]]))),
])
def test_empty_or_wrong_obstacles_and_robots_are_errors(env, call):
    cloud = env.add_obstacle(morvek.PointCloud([[0.0, 0.0, 5.0]], 0.01))
    with pytest.raises(morvek.MorvekError):
        call(env, cloud)


# --- project files ---------------------------------------------------------------------------

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "data")
HOME = [0, -1.57, 1.57, -1.57, -1.57, 0]

PROJECT = {
    "safety_margin": 0.01,
    "robots": [
        {"name": "left", "model": "UniversalUR5e", "tags": ["main"], "base": {"y": -0.6}, "joint_position": HOME},
        {"name": "right", "urdf": "robots/two_link.urdf", "base": {"y": 0.6, "c": 3.14159}},
    ],
    "obstacles": [
        {"name": "table", "box": {"x": 2.0, "y": 2.0, "z": 0.05}, "origin": {"z": -0.05}, "color": "8899aa",
         "tags": ["fixed"]},
        {"name": "ball", "sphere": {"radius": 0.05}, "origin": {"x": 0.5, "z": 0.5}, "safety_margin": 0.02,
         "tags": ["fixed"]},
        {"name": "part", "mesh": {"path": "meshes/part.obj"}, "origin": {"x": 3.0}},
        {"name": "scan", "point_cloud": {"points": [[1.2, 1.2, 0.1]], "resolution": 0.02}},
    ],
    "cameras": [
        {"name": "overhead", "model": "D435", "origin": {"z": 2.0}, "tags": ["top"],
         "intrinsics": {"focal_length_x": 600, "focal_length_y": 601, "optical_center_x": 320,
                        "optical_center_y": 240, "width": 640, "height": 480}},
    ],
    "waypoints": {
        "home": {"joint_position": HOME},
        "ready": {"waypoint": {"position": [0.1] * 6}, "tags": ["start"]},
        "pick": {"cartesian_waypoint": {"position": {"x": 0.4, "z": 0.3, "a": 3.14159}}, "tags": ["start"]},
        "both": {"multi_robot": {"left": {"joint_position": [0] * 6},
                                 "right": {"cartesian_waypoint": {"position": {"x": 0.3}}}}},
        "zone": {"region": {"min_position": [-1] * 6, "max_position": [1] * 6}},
        "area": {"cartesian_region": {"min_position": {"x": -0.1}, "max_position": {"x": 0.1}}},
    },
}

TETRAHEDRON = "v 0 0 0\nv 0.1 0 0\nv 0 0.1 0\nv 0 0 0.1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n"


def write_project(folder, project):
    (folder / "robots").mkdir()
    shutil.copy(os.path.join(EXAMPLES, "two_link.urdf"), folder / "robots")
    (folder / "meshes").mkdir()
    (folder / "meshes" / "part.obj").write_text(TETRAHEDRON)
    path = folder / "scene.json"
    path.write_text(project if isinstance(project, str) else json.dumps(project))
    return path


@pytest.fixture
def project(tmp_path, hooks):
    return hooks.load_environment(write_project(tmp_path, PROJECT))


def test_project_robots_and_obstacles(project):
    assert project.safety_margin == f32(0.01)
    left, right = project.get_robots()
    assert (left.name, type(left), right.name, type(right)) == (
        "left", morvek.robots.UniversalUR5e, "right", morvek.robots.CustomRobot)
    assert project.get_robot("right") is right
    assert project.get_robot_by_tag("main") is left
    assert left.base.translation == [0.0, -0.6, 0.0]
    assert [o.name for o in project.get_obstacles()] == ["table", "ball", "part", "scan"]
    assert [o.name for o in project.get_obstacles_by_tag("fixed")] == ["table", "ball"]
    ball = project.get_obstacle("ball")
    assert (ball.safety_margin, ball.collision.radius, ball.origin.translation) == (f32(0.02), f32(0.05), [0.5, 0, 0.5])
    assert type(project.get_obstacle("part").collision) is morvek.MeshFile
    assert project.check_collision(left, HOME) is False


def test_project_cameras(project):
    camera = project.get_camera("overhead")
    assert (camera.name, camera.model, camera.intrinsics.width) == ("overhead", "D435", 640)
    assert project.get_camera() is camera
    assert project.get_camera_by_tag("top") is camera
    assert project.get_cameras_by_tag("top") == [camera]


def test_project_waypoints(project, hooks):
    assert project.get_waypoint("home") == HOME
    kinds = [(type(w).__name__) for w in project.get_waypoints()]
    # Ordered by name: area, both, home, pick, ready, zone.
    assert kinds == ["CartesianRegion", "MultiRobotPoint", "list", "CartesianWaypoint", "Waypoint", "Region"]
    assert hooks.robot_point_entries(project.get_waypoint("both")) == [("left", 0), ("right", 2)]
    assert [type(w).__name__ for w in project.get_waypoints_by_tag("start")] == ["CartesianWaypoint", "Waypoint"]
    assert isinstance(project.get_waypoint_by_tag("start"), (morvek.CartesianWaypoint, morvek.Waypoint))
    # Returned points are copies.
    ready = project.get_waypoint("ready")
    assert ready.position == [0.1] * 6
    ready.position = [0.2] * 6
    home = project.get_waypoint("home")
    home.append(1.0)
    assert project.get_waypoint("ready").position == [0.1] * 6
    assert project.get_waypoint("home") == HOME
    assert project.get_waypoint("zone").max_position == [1.0] * 6


def broken(change):
    project = copy.deepcopy(PROJECT)
    change(project)
    return project


@pytest.mark.parametrize("project, where", [
    ("{", "scene.json"),
    ("[]", "scene.json"),
    (broken(lambda p: p.update(extra=1)), "extra"),
    (broken(lambda p: p["robots"][0].update(urdf="robots/two_link.urdf")), "robots[0]"),
    (broken(lambda p: p["robots"][0].update(model="NoSuchRobot")), "robots[0]"),
    (broken(lambda p: p["robots"][1].update(urdf="robots/absent.urdf")), "robots[1]"),
    (broken(lambda p: p["robots"][0].update(joint_position=[0.0] * 5)), "robots[0]"),
    (broken(lambda p: p["obstacles"][1]["sphere"].update(radius="big")), "obstacles[1].sphere.radius"),
    (broken(lambda p: p["obstacles"][2]["mesh"].update(path="meshes/absent.obj")), "obstacles[2]"),
    (broken(lambda p: p["obstacles"][0].update(sphere={"radius": 1})), "obstacles[0]"),
    (broken(lambda p: p["cameras"][0].pop("intrinsics")), "cameras[0]"),
    (broken(lambda p: p["waypoints"]["home"].update(waypoint={"position": HOME})), "waypoints"),
    (broken(lambda p: p.update(safety_margin=-1)), "safety_margin"),
    (broken(lambda p: p.update(safety_margin=1e39)), "safety_margin: must be a finite number as a float"),
    # Values that are not finite once narrowed to single precision, colours, point shapes.
    (broken(lambda p: p["obstacles"][0]["box"].update(x=1e300)), "obstacles[0].box.x: must be a finite number, got inf"),
    (broken(lambda p: p["obstacles"][1].update(safety_margin=1e39)),
     "obstacles[1].safety_margin: must be a finite number of at least 0, got inf"),
    (broken(lambda p: p["obstacles"][3]["point_cloud"].update(points=[[1.0, 1e39, 0.0]])),
     "obstacles[3].point_cloud.points[0]: must hold finite numbers"),
    (broken(lambda p: p["obstacles"][0].update(box=None, depth_map={"depths": [[1.0]], "x": 1e300, "y": 1.0}) or
            p["obstacles"][0].pop("box")), "obstacles[0].depth_map.x: must be a finite number"),
    (broken(lambda p: p["obstacles"][0].update(color="zzzzzz")), "obstacles[0].color: must be six hex digits"),
    (broken(lambda p: p["obstacles"][0].update(color="#8899aa")), "obstacles[0].color: must be six hex digits"),
    (broken(lambda p: p["waypoints"]["ready"]["waypoint"].update(velocity=[0.0] * 5)),
     "waypoints.ready: the velocity has 5 values, the position 6"),
    (broken(lambda p: p["waypoints"]["zone"]["region"].update(max_position=[1.0] * 5)),
     "waypoints.zone: the maximum position bounds have 5 values, the minimum position bounds 6"),
    (broken(lambda p: p["waypoints"]["both"]["multi_robot"].update(nobody={"joint_position": [0.0]})),
     "waypoints.both.multi_robot.nobody: names no robot of the scene"),
    # The text itself: one JSON value, without NUL bytes, repeated keys or deep nesting.
    (json.dumps(PROJECT) + "\0trailing", "a NUL byte at offset"),
    ('{"safety_margin": 0.1, "safety_margin": 0.2}', 'the key "safety_margin" appears twice in one object'),
    ('{"waypoints": {"a": {"joint_position": [1], "joint_position": [2]}}}', 'the key "joint_position" appears twice'),
    ("[" * 100000, "values are nested more than 256 deep"),
])
def test_broken_project_files(tmp_path, hooks, project, where):
    path = write_project(tmp_path, project)
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError) as info:
        hooks.load_environment(path)
    message = str(info.value)
    assert str(path) in message and where in message


# --- values that could never be checked ---------------------------------------------------------

def bad_margin(value):
    obstacle = morvek.Obstacle("m", morvek.Box(0.1, 0.1, 0.1), morvek.Frame(x=3))
    obstacle.safety_margin = value
    return obstacle


MARGIN = "safety_margin must be a finite number of at least 0, got "
NAN_ORIGIN = morvek.Frame.from_matrix([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, math.nan, 0, 0, 1])

# Each obstacle would answer "free" (or make the engines disagree) if it were accepted.
UNUSABLE_OBSTACLES = [
    ("box-inf", lambda: morvek.Obstacle(morvek.Box(math.inf, math.inf, math.inf)), "box.x must be a finite number, got inf"),
    ("box-narrowed", lambda: morvek.Obstacle(morvek.Box(1, 1e300, 1)), "box.y must be a finite number, got inf"),
    ("capsule-length", lambda: morvek.Obstacle(morvek.Capsule(0.05, math.inf)), "capsule.length"),
    ("capsule-radius", lambda: morvek.Obstacle(morvek.Capsule(math.inf, 1)), "capsule.radius"),
    ("cylinder", lambda: morvek.Obstacle(morvek.Cylinder(math.nan, 1)), "cylinder.radius must be a finite number, got nan"),
    ("sphere-nan", lambda: morvek.Obstacle(morvek.Sphere(math.nan)), "sphere.radius must be a finite number, got nan"),
    ("depth-map-size", lambda: morvek.Obstacle(morvek.DepthMap([[1.0]], math.inf, 1)), "depth_map.x"),
    ("cloud-point", lambda: morvek.Obstacle(morvek.PointCloud([[0, 0, 0], [0, math.nan, 0]], 0.01)),
     "point_cloud.points[1] must hold finite numbers"),
    ("origin-nan", lambda: morvek.Obstacle(morvek.Sphere(0.1), NAN_ORIGIN), "origin must hold finite numbers"),
    ("margin-huge", lambda: bad_margin(1e300), MARGIN + "inf"),
    ("margin-float-overflow", lambda: bad_margin(1e39), MARGIN + "inf"),
    ("margin-nan", lambda: bad_margin(math.nan), MARGIN + "nan"),
    ("margin-negative", lambda: bad_margin(-1), MARGIN + "-1"),
    ("margin-minus-inf", lambda: bad_margin(-math.inf), MARGIN + "-inf"),
    ("margin-pickled", lambda: pickle_with_margin(math.nan), MARGIN + "nan"),
]


def pickle_with_margin(value):
    # The state: (name, color, shape, origin, for_visual, for_collision, safety_margin).
    obstacle = morvek.Obstacle.__new__(morvek.Obstacle)
    obstacle.__setstate__(("m", "000000", morvek.Box(0.1, 0.1, 0.1), morvek.Frame(x=3), True, True, value))
    return obstacle


@pytest.mark.parametrize("make, problem", [c[1:] for c in UNUSABLE_OBSTACLES], ids=[c[0] for c in UNUSABLE_OBSTACLES])
def test_unusable_obstacles_are_refused_when_added_or_updated(env, make, problem):
    with pytest.raises(morvek.MorvekError, match="cannot be used: its " + re.escape(problem)):
        env.add_obstacle(make())
    assert env.get_obstacles() == []
    # The same values set on obstacles already in the scene are refused on update.
    good = env.add_obstacle(morvek.Obstacle("m", morvek.Box(0.1, 0.1, 0.1), morvek.Frame(x=3)))
    bad = make()
    good.collision, good.origin, good.safety_margin = bad.collision, bad.origin, bad.safety_margin
    with pytest.raises(morvek.MorvekError, match="cannot be used"):
        env.update_fixed_obstacles()
    kind = type(bad.collision).__name__
    if kind in ("DepthMap", "PointCloud"):
        with pytest.raises(morvek.MorvekError, match="cannot be used"):
            getattr(env, "update_depth_map" if kind == "DepthMap" else "update_point_cloud")(good)


@pytest.mark.parametrize("member", ["end_effector", "item"])
def test_unusable_obstacles_carried_by_an_arm_are_refused(arm, member):
    setattr(arm, member, morvek.Obstacle(morvek.Sphere(math.nan)))
    with pytest.raises(morvek.MorvekError, match="sphere.radius must be a finite number, got nan"):
        Environment(arm)
    setattr(arm, member, morvek.Obstacle(morvek.Sphere(0.01)))
    env = Environment(arm)
    setattr(arm, member, morvek.Obstacle(morvek.Box(0.1, 0.1, 0.1), NAN_ORIGIN))
    with pytest.raises(morvek.MorvekError, match="origin must hold finite numbers"):
        env.update_robot()


def test_non_finite_depths_stay_empty_cells(env, arm):
    # A depth map's cells without a reading are documented as empty, not refused.
    obstacle = env.add_obstacle(morvek.DepthMap([[math.nan, math.inf]], 1, 1))
    assert env.check_collision(arm.default_position) is False
    env.update_depth_map(obstacle)


SHARED_ARMS = [
    ("two-dual-arms", lambda a, b, c: [morvek.robots.DualArm(a, b), morvek.robots.DualArm(a, c)]),
    ("dual-arm-and-its-arm", lambda a, b, c: [morvek.robots.DualArm(a, b), b]),
    ("arm-then-dual-arm", lambda a, b, c: [a, morvek.robots.DualArm(c, a)]),
]


@pytest.mark.parametrize("robots", [c[1] for c in SHARED_ARMS], ids=[c[0] for c in SHARED_ARMS])
def test_an_arm_is_in_a_scene_once(robots):
    a, b, c = (morvek.robots.UniversalUR5e() for _ in range(3))
    for arm, name in zip((a, b, c), "abc"):
        arm.name = name
    with pytest.raises(morvek.MorvekError, match="share the arm '[abc]': a scene holds each arm once"):
        Environment(set(robots(a, b, c)))
    dual = morvek.robots.DualArm(a, b)
    assert len(Environment({dual, c}).get_robots()) == 2  # distinct arms are fine


def test_missing_project_file(tmp_path, hooks):
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError, match="absent.json"):
        hooks.load_environment(tmp_path / "absent.json")
