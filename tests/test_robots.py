"""Robots: the base class, arms, the model catalogue, DualArm, custom robots and URDF files."""
import gc
import math
import pathlib
import random

import pytest

import morvek
from morvek import (Box, CartesianWaypoint, Frame, JointType, Obstacle, Robot, RobotArm, Sphere, Twist, robots)

from helpers import load_in_child, run_capped

# The catalogue, written by scripts/robot_models.py from its list of models.
MODEL_NAMES = [line for line in (pathlib.Path(__file__).parent / "model_names.txt").read_text().splitlines()
               if line and not line.startswith("#")]


@pytest.fixture
def arm():
    return robots.UniversalUR5e()


def pose_error(a, b):
    """Translation [m] and rotation [rad] between two frames."""
    return a.translational_distance(b), a.angular_distance(b)


# --- catalogue ------------------------------------------------------------------------

def test_submodule_and_catalogue_order():
    import morvek.robots as imported
    assert imported is robots
    assert robots.__doc__ == "Robots sub-module of the Morvek Library."
    classes = [n for n in vars(robots) if not n.startswith("__")]
    assert classes == ["DualArm"] + MODEL_NAMES + ["ABBYuMiIRB14000", "CustomRobot"]


@pytest.mark.parametrize("name", MODEL_NAMES)
def test_every_model_builds_and_round_trips_inverse_kinematics(name):
    cls = getattr(robots, name)
    assert cls.__doc__ == ""
    arm = cls()
    assert isinstance(arm, RobotArm) and isinstance(arm, Robot) and arm.model == name
    dof = arm.degrees_of_freedom
    assert len(arm.joint_types) == len(arm.min_position) == len(arm.default_position) == dof
    assert all(lo <= q <= hi for lo, q, hi in zip(arm.min_position, arm.default_position, arm.max_position))
    rng = random.Random(name)
    for _ in range(5):
        q = [rng.uniform(max(lo, -math.pi), min(hi, math.pi)) for lo, hi in zip(arm.min_position, arm.max_position)]
        pose = arm.calculate_tcp(q)
        solution = arm.inverse_kinematics(pose, q)
        assert solution is not None
        assert all(lo - 1e-12 <= s <= hi + 1e-12 for lo, s, hi in zip(arm.min_position, solution, arm.max_position))
        distance, angle = pose_error(arm.calculate_tcp(solution), pose)
        assert distance < 1e-9 and angle < 1e-8
        # The configuration it came from is a solution, so the nearest one is no farther away.
        assert math.dist(solution, q) <= 1e-6 or math.dist(solution, q) <= math.dist(q, q) + 1e-6
    with pytest.raises(TypeError):
        cls(1)


def test_unreachable_pose_gives_none(arm):
    assert arm.inverse_kinematics(Frame(x=10.0)) is None
    assert arm.inverse_kinematics(CartesianWaypoint(Frame(z=-10.0))) is None


def test_from_model_presents_the_most_derived_class():
    robot = Robot.from_model("FanucM20iD25")
    assert type(robot) is robots.FanucM20iD25
    yumi = Robot.from_model(model="ABBYuMiIRB14000")
    assert type(yumi) is robots.ABBYuMiIRB14000 and isinstance(yumi, robots.DualArm)
    assert not isinstance(yumi, RobotArm)
    with pytest.raises(morvek.MorvekError, match="There is no robot model named 'Nope'"):
        Robot.from_model("Nope")


# --- Robot and RobotArm members -------------------------------------------------------

def test_robot_members(arm):
    assert repr(arm) == "<morvek.Robot model=UniversalUR5e with name=UniversalUR5e>"
    arm.model, arm.name = "m", ""
    assert repr(arm) == "<morvek.Robot model=m with name=>"
    with pytest.raises(AttributeError):
        arm.id = 1
    assert robots.UniversalUR5e().id != arm.id
    with pytest.raises(TypeError, match=r"Robot: No constructor defined!$"):
        Robot()
    with pytest.raises(TypeError, match=r"RobotArm: No constructor defined!$"):
        RobotArm()
    # Robot's virtual accessors reach the arm's members.
    assert Robot.degrees_of_freedom.fget(arm) == 6 and Robot.max_velocity.fget(arm) == arm.max_velocity
    assert arm.control_rate == 500.0


@pytest.mark.parametrize("make", [
    robots.UniversalUR5e,
    lambda: robots.ABBYuMiIRB14000(),
    lambda: robots.ABBYuMiIRB14000().left,
    lambda: robots.DualArm(robots.UniversalUR5e(), robots.FrankaPanda()),
    lambda: robots.CustomRobot([JointType.Prismatic]),
])
def test_element_part_of_every_robot_kind(make):
    # The Element members reach the robot's own name, origin and tags.
    robot = make()
    robot.name, robot.tags, robot.origin = "named", ["a=1"], Frame(x=2.0)
    assert (robot.name, robot.tags, robot.get_parameter("a")) == ("named", ["a=1"], "1")
    assert robot.origin.translation == [2.0, 0.0, 0.0] and repr(robot).endswith("with name=named>")


def test_base_moves_the_tcp(arm):
    tcp = arm.tcp
    arm.base = Frame(x=1.0)
    assert arm.base.translation == [1.0, 0.0, 0.0] and arm.base is not arm.base
    assert pose_error(arm.tcp, Frame(x=1.0) * tcp)[0] < 1e-12
    with pytest.raises(TypeError):
        arm.base = None


def test_set_speed_scales_the_dynamic_limits(arm):
    velocity, jerk, position = arm.max_velocity, arm.max_jerk, arm.max_position
    arm.set_speed(speed=0.5)
    assert arm.max_velocity == [v * 0.5 for v in velocity] and arm.max_jerk == [j * 0.5 for j in jerk]
    assert arm.max_position == position
    arm.set_speed(1)
    assert arm.max_velocity == velocity
    for bad in (0.0, 2.0, float("nan")):
        with pytest.raises(morvek.MorvekError, match="speed factor"):
            arm.set_speed(bad)


def test_limits_are_copies_and_checked_where_used(arm):
    arm.max_velocity = (1, 2)
    assert arm.max_velocity == [1.0, 2.0]
    arm.max_velocity.append(3.0)
    assert arm.max_velocity == [1.0, 2.0]
    arm.min_position = [0.0]
    with pytest.raises(morvek.MorvekError, match="min_position holds 1 values, but the robot has 6 joints"):
        arm.inverse_kinematics(arm.tcp)


@pytest.mark.parametrize("call, message", [
    (lambda a: a.calculate_tcp([0.0] * 5), "must hold 6 values, got 5"),
    (lambda a: a.calculate_tcp([0.0] * 5 + [math.nan]), "must hold finite numbers"),
    (lambda a: a.calculate_tcp_speed([0.0] * 6, [0.0] * 7), "must hold 6 values, got 7"),
    (lambda a: a.calculate_orientation_deviation([math.inf] * 6), "must hold finite numbers"),
    (lambda a: a.inverse_kinematics(a.tcp, [0.0] * 3), "must hold 6 values, got 3"),
])
def test_bad_joint_vectors_raise(arm, call, message):
    with pytest.raises(morvek.MorvekError, match=message):
        call(arm)


def test_kinematics_calls(arm):
    q = arm.default_position
    assert arm.calculate_tcp(joint_position=q).matrix == arm.tcp.matrix == arm.tcp_position.matrix
    assert arm.calculate_tcp_speed(q, [0.0] * 6) == 0.0
    assert arm.calculate_tcp_speed(q, [1.0, 0, 0, 0, 0, 0]) > 0.0
    assert arm.calculate_orientation_deviation(q) == arm.calculate_orientation_deviation(q, [0.0, 0.0, 1.0])
    with pytest.raises(TypeError):
        arm.calculate_orientation_deviation(q, [0.0, 1.0])
    assert isinstance(arm.tcp_velocity, Twist) and isinstance(arm.tcp_acceleration, Twist)
    # Both overloads, and the reference that decides between branches.
    pose = arm.calculate_tcp([0.3, -1.2, 1.0, -0.5, 0.8, 0.2])
    assert arm.inverse_kinematics(CartesianWaypoint(pose, [0.3, -1.2, 1.0, -0.5, 0.8, 0.2])) == pytest.approx(
        [0.3, -1.2, 1.0, -0.5, 0.8, 0.2], abs=1e-9)
    assert arm.inverse_kinematics(tcp=pose, reference_config=None) == arm.inverse_kinematics(pose)


def test_flange_to_tcp_moves_the_tcp(arm):
    flange = arm.tcp
    arm.flange_to_tcp = Frame(z=0.1)
    assert arm.flange_to_tcp.translation == [0.0, 0.0, 0.1]
    assert pose_error(arm.tcp, flange * Frame(z=0.1))[0] < 1e-12
    solution = arm.inverse_kinematics(arm.tcp)
    assert pose_error(arm.calculate_tcp(solution), arm.tcp)[0] < 1e-9


def test_tools_are_copies_and_report_their_robot(arm):
    assert arm.end_effector is None and arm.item is None
    tool = Obstacle("tool", Box(0.1, 0.1, 0.1))
    arm.end_effector = tool
    tool.name = "changed"
    assert arm.end_effector_obstacle.name == "tool" and arm.end_effector is not arm.end_effector
    assert arm.end_effector.robot is arm
    arm.item = Sphere(0.05)  # a shape converts into an obstacle
    assert isinstance(arm.item_obstacle, Obstacle) and arm.item.robot is arm
    arm.item = None
    assert arm.item is None


def test_link_views(arm):
    obstacles, frames, types = arm.link_obstacles, arm.link_frames, arm.joint_types
    assert len(frames) == 7 and types == [JointType.Revolute] * 6
    assert all(o.robot is arm for o in obstacles) and obstacles[1].has_tag("link")
    obstacles[0].color = "FF0000"
    assert arm.link_obstacles[0].color == "FF0000"
    arm.link_obstacles = [Box(1, 1, 1), Obstacle("x", Sphere(1))]
    assert [o.name for o in arm.link_obstacles] == ["", "x"] and arm.link_obstacles[0].robot is arm
    assert obstacles[0].color == "FF0000" and len(obstacles) == 7  # detached, still usable
    arm.link_obstacles = []
    assert arm.link_obstacles == []
    with pytest.raises(TypeError):
        arm.link_obstacles = "abc"
    with pytest.raises(AttributeError):
        arm.link_frames = []
    del arm
    gc.collect()
    assert frames[0].translation == [0.0, 0.0, 0.0] and obstacles[3].name.endswith("link3")


def test_robot_link_is_none_once_the_robot_is_gone():
    tool = robots.UniversalUR5e().link_obstacles[0]
    gc.collect()
    assert tool.robot is not None  # the view keeps the arm alive
    copy = Obstacle("c", Box(1, 1, 1))
    arm = robots.UniversalUR5e()
    arm.end_effector = copy
    kept = arm.end_effector
    del arm
    gc.collect()
    assert kept.robot is None


# --- DualArm --------------------------------------------------------------------------

def test_dual_arm():
    left, right = robots.FanucM20iD25(), robots.UniversalUR5e()
    dual = robots.DualArm(left, right)
    assert dual.left is left and dual.right is right
    assert dual.degrees_of_freedom == 12 and dual.joint_types == [JointType.Revolute] * 12
    assert dual.max_velocity == left.max_velocity + right.max_velocity
    with pytest.raises(AttributeError):
        dual.left = right
    for bad in ((None, right), (left, None), (left, left)):
        with pytest.raises(morvek.MorvekError, match="dual arm"):
            robots.DualArm(*bad)
    with pytest.raises(TypeError):
        robots.DualArm(left)
    yumi = robots.ABBYuMiIRB14000()
    assert type(yumi.left) is robots.ABBYuMiIRB14000.Arm and yumi.left is yumi.left
    assert yumi.left.name != yumi.right.name and yumi.degrees_of_freedom == 14
    with pytest.raises(TypeError, match="No constructor defined!$"):
        robots.ABBYuMiIRB14000.Arm()
    tcp = yumi.left.tcp
    yumi.base = Frame(z=1.0)
    assert pose_error(yumi.left.tcp, Frame(z=1.0) * tcp)[0] < 1e-12


# --- CustomRobot ----------------------------------------------------------------------

def test_custom_robot_members():
    r = robots.CustomRobot([JointType.Revolute] * 6)
    assert type(r) is robots.CustomRobot and r.degrees_of_freedom == 6
    with pytest.raises(TypeError):
        robots.CustomRobot("abc")
    assert r.child is None
    child = robots.UniversalUR5e()
    r.child = child
    assert r.child is child
    r.child = None
    assert r.child is None
    r.joint_axes = [[0, 0, 1]]
    assert r.joint_axes == [[0.0, 0.0, 1.0]]
    with pytest.raises(TypeError):
        r.joint_axes = [[0, 1]]
    r.map_dofs_to_joints = [0, 1, 2]
    for bad in ([2147483648], [1.0]):
        with pytest.raises(TypeError):
            r.map_dofs_to_joints = bad
    assert r.map_dofs_to_joints == [0, 1, 2]
    r.map_dofs_to_joints = [-1]
    r.joint_names = ("a", "b")
    assert r.joint_names == ["a", "b"]
    with pytest.raises(TypeError):
        r.joint_names = "a"
    frames = r.link_translations
    frames.append(Frame())
    assert len(r.link_translations) == 6
    with pytest.raises(morvek.MorvekError, match="at least one movable joint"):
        robots.CustomRobot([JointType.Fixed])


def test_custom_robot_kinematics_follow_its_members():
    r = robots.CustomRobot([JointType.Revolute, JointType.Fixed, JointType.Revolute])
    assert r.degrees_of_freedom == 2 and r.joint_types == [JointType.Revolute, JointType.Fixed, JointType.Revolute]
    assert r.map_joints_to_dofs == [0, -1, 1] and r.map_dofs_to_joints == [0, 2]
    r.link_translations = [Frame(), Frame(x=1.0), Frame(x=1.0)]
    assert r.calculate_tcp([0.0, 0.0]).translation == pytest.approx([2.0, 0.0, 0.0])
    assert r.calculate_tcp([math.pi / 2, 0.0]).translation == pytest.approx([0.0, 2.0, 0.0])
    r.joint_axes = [[0, 0, 0]] * 3
    with pytest.raises(morvek.MorvekError):
        r.calculate_tcp([0.0, 0.0])


URDF = """<?xml version="1.0"?>
<robot name="two_link">
  <link name="base_link"><collision><geometry><box size="0.2 0.2 0.1"/></geometry></collision></link>
  <link name="upper"><collision><origin xyz="0 0 0.25"/><geometry><cylinder radius="0.05" length="0.5"/></geometry>
  </collision></link>
  <link name="lower"><collision><geometry><sphere radius="0.05"/></geometry></collision></link>
  <link name="flange"/>
  <joint name="shoulder" type="revolute"><parent link="base_link"/><child link="upper"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 1 0"/><limit lower="-2" upper="2" velocity="1.5" effort="1"/></joint>
  <joint name="elbow" type="continuous"><parent link="upper"/><child link="lower"/>
    <origin xyz="0 0 0.5"/><axis xyz="0 1 0"/></joint>
  <joint name="tool" type="fixed"><parent link="lower"/><child link="flange"/><origin xyz="0 0 0.4"/></joint>
</robot>
"""


def test_urdf_loading(tmp_path):
    path = tmp_path / "two_link.urdf"
    path.write_text(URDF)
    r = robots.CustomRobot.load_from_urdf_file(path)
    assert type(r) is robots.CustomRobot and r.degrees_of_freedom == 2
    assert r.joint_names == ["shoulder", "elbow", "tool"] and r.config_joint_names == ["shoulder", "elbow"]
    assert (r.min_position[0], r.max_position[0], r.max_velocity[0]) == (-2.0, 2.0, 1.5)
    assert r.joint_types == [JointType.Revolute, JointType.Continuous, JointType.Fixed]
    assert r.calculate_tcp([0.0, 0.0]).translation == pytest.approx([0.0, 0.0, 1.0])
    assert r.calculate_tcp([math.pi / 2, 0.0]).translation == pytest.approx([0.9, 0.0, 0.1])
    assert [o.get_parameter("link") for o in r.link_obstacles] == ["0", "1", "2"]
    assert all(o.robot is r for o in r.link_obstacles)
    short = robots.CustomRobot.load_from_urdf_file(str(path), end_link="lower")
    assert short.degrees_of_freedom == 2 and short.calculate_tcp([0.0, 0.0]).translation == pytest.approx(
        [0.0, 0.0, 0.6])


@pytest.mark.parametrize("content, link, message", [
    (None, "flange", "No such file or directory"),
    ("<robot name='x'><link", "flange", "not a valid URDF robot description: Failed to read Element name"),
    ("<robot name='x'><link name='a'/><link name='b'/></robot>", "flange",
     r"not a valid URDF robot description: Failed to find root link: Two root links found: \[a\] and \[b\]"),
    ("<robot name='x'/>", "flange", "not a valid URDF robot description: No link elements found in urdf file"),
    (URDF, "hand", "it has no link named 'hand'"),
])
def test_urdf_errors(tmp_path, content, link, message):
    path = tmp_path / "robot.urdf"
    if content is not None:
        path.write_text(content)
    with pytest.raises(morvek.MorvekError, match=message):
        robots.CustomRobot.load_from_urdf_file(path, end_link=link)


def _link(name, *collisions):
    return '<link name="%s">%s</link>' % (name, "".join(collisions))


def _joint(name, parent, child, kind="revolute", limit='<limit lower="-1" upper="1" velocity="1" effort="1"/>',
           extra=""):
    return ('<joint name="%s" type="%s"><parent link="%s"/><child link="%s"/><axis xyz="0 0 1"/>%s%s</joint>'
            % (name, kind, parent, child, limit, extra))


def _collision(geometry):
    return "<collision><geometry>%s</geometry></collision>" % geometry


def _two_links(*collisions, limit='<limit lower="-1" upper="1" velocity="1" effort="1"/>', kind="revolute"):
    return _link("a") + _link("b", *collisions) + _joint("j", "a", "b", kind, limit)


def _chain(links, collisions_per_link=0):
    box = _collision('<box size="0.1 0.1 0.1"/>')
    return (_link("l0") + "".join(_link("l%d" % k, *[box] * collisions_per_link) for k in range(1, links))
            + "".join(_joint("j%d" % k, "l%d" % (k - 1), "l%d" % k) for k in range(1, links)))


BOX = _collision('<box size="1 1 1"/>')


# Hostile robot descriptions: each is refused at once, naming what is wrong.
@pytest.mark.parametrize("body, base, end, message", [
    # joints that form a loop: walking up from the end link would never stop
    pytest.param(_link("r") + _link("a") + _link("b") + _joint("j1", "a", "b") + _joint("j2", "b", "a"), "r", "b",
                 "its joints form a cycle ('b' -> 'a' -> 'b', each link the child of the next)", id="cycle"),
    # a link with two parents: urdfdom keeps one of them and drops the other joint
    pytest.param(_link("base_link") + _link("upper") + _link("flange") + _joint("j1", "base_link", "upper")
                 + _joint("j2", "upper", "flange", "fixed") + _joint("j9", "base_link", "flange", "prismatic"),
                 "base_link", "flange", "the link 'flange' is the child of more than one joint ('j2' and 'j9')",
                 id="two-parents"),
    pytest.param(_link("a") + _link("b") + _link("c") + _joint("j1", "a", "b") + _joint("j2", "b", "c")
                 + _joint("j3", "c", "b"), "a", "c", "the link 'b' is the child of more than one joint ('j1' and 'j3')",
                 id="two-parents-in-a-loop"),
    # a NUL character: urdfdom would read the value only up to it
    pytest.param(_two_links(_collision('<mesh filename="part.obj&#0;x"/>')), "a", "b",
                 "the attribute 'filename' of a <mesh> element (line 1) holds a NUL character", id="nul-in-mesh-name"),
    pytest.param(_two_links().replace('name="b"', 'name="b&#x0;c"'), "a", "b",
                 "the attribute 'name' of a <link> element (line 1) holds a NUL character", id="nul-in-link-name"),
    pytest.param(_two_links().replace('name="b"', 'name="b\0c"'), "a", "b",
                 "a NUL byte at offset 72 (XML text holds none)", id="nul-byte"),
    # nesting that would overflow the XML parser's stack
    pytest.param(_two_links() + "<a>" * 60000 + "</a>" * 60000, "a", "b",
                 "its XML elements are nested more than 256 deep", id="nested-60000"),
    pytest.param(_two_links() + "<!-- --><x>" * 257, "a", "b", "its XML elements are nested more than 256 deep",
                 id="nested-257"),
    # the self-collision pairs grow with the square of the bodies
    pytest.param(_chain(258), "l0", "l257", "the chain from 'l0' to 'l257' has more than 256 joints",
                 id="chain-257-joints"),
    pytest.param(_chain(3, 513), "l0", "l2", "the chain's links have 1026 collision elements, more than 1024",
                 id="1026-collisions"),
    # collision elements that cannot be read, before or after a good one
    pytest.param(_two_links(_collision('<box size="nan 1 1"/>'), BOX), "a", "b",
                 "the link 'b' has a collision element that cannot be read (2 written, 0 read)", id="bad-then-good"),
    pytest.param(_two_links(BOX, _collision('<box size="nan 1 1"/>')), "a", "b",
                 "the link 'b' has a collision element that cannot be read (2 written, 1 read)", id="good-then-bad"),
    # sizes that would never collide, or become infinite or zero in single precision
    pytest.param(_two_links(_collision('<box size="-1 1 1"/>')), "a", "b",
                 "the link 'b' has a collision box whose size is not a positive finite number (-1)", id="box-negative"),
    pytest.param(_two_links(_collision('<cylinder radius="0.1" length="0"/>')), "a", "b",
                 "the link 'b' has a collision cylinder whose size is not a positive finite number (0)",
                 id="cylinder-zero"),
    pytest.param(_two_links(_collision('<sphere radius="1e39"/>')), "a", "b",
                 "the link 'b' has a collision sphere whose size is not a positive finite number (1e+39)",
                 id="sphere-inf-as-float"),
    pytest.param(_two_links(_collision('<sphere radius="1e-50"/>')), "a", "b",
                 "the link 'b' has a collision sphere whose size is not a positive finite number (1e-50)",
                 id="sphere-zero-as-float"),
    pytest.param(_two_links(_collision('<mesh filename="m.obj" scale="1 0 1"/>')), "a", "b",
                 "the link 'b' has a collision mesh whose scale factor is not a finite non-zero number (0)",
                 id="mesh-scale-zero"),
    pytest.param(_two_links(_collision('<mesh filename="m.obj" scale="1 1 -1e39"/>')), "a", "b",
                 "the link 'b' has a collision mesh whose scale factor is not a finite non-zero number (-1e+39)",
                 id="mesh-scale-inf-as-float"),
    # a joint that follows another is not a degree of freedom of its own
    pytest.param(_two_links() + _link("c") + _joint("m", "b", "c", extra='<mimic joint="j" multiplier="2"/>'),
                 "a", "c", "the joint 'm' mimics the joint 'j': a chain with a mimic joint cannot be loaded "
                 "(choose an end link before it, not 'c')", id="mimic-on-the-chain"),
    pytest.param(_two_links() + _link("c") + _joint("m", "a", "c", extra='<mimic joint="gone"/>'), "a", "b",
                 "the joint 'm' mimics the joint 'gone', which the file does not have", id="mimic-without-master"),
    # limits that used to be replaced silently
    pytest.param(_two_links(limit='<limit lower="1" upper="-1" velocity="1" effort="1"/>'), "a", "b",
                 "the joint 'j' has a lower limit above its upper limit (1 > -1)", id="lower-above-upper"),
    pytest.param(_two_links(limit='<limit velocity="-1" effort="1"/>', kind="continuous"), "a", "b",
                 "the joint 'j' has a velocity limit that is not a positive finite number (-1)",
                 id="continuous-velocity-negative"),
    pytest.param(_two_links(limit='<limit lower="0" upper="1" velocity="-0.5" effort="1"/>', kind="prismatic"),
                 "a", "b", "the joint 'j' has a velocity limit that is not a positive finite number (-0.5)",
                 id="prismatic-velocity-negative"),
])
def test_urdf_hostile_descriptions_are_refused(tmp_path, body, base, end, message):
    path = tmp_path / "robot.urdf"
    path.write_text('<?xml version="1.0"?><robot name="r">%s</robot>' % body)
    with pytest.raises(morvek.MorvekError) as info:
        robots.CustomRobot.load_from_urdf_file(path, base_link=base, end_link=end)
    assert str(info.value).splitlines()[-1].strip() == "cannot load URDF file '%s': %s" % (path, message)


@pytest.mark.parametrize("body, end, limits", [
    pytest.param(_two_links(BOX, BOX), "b", [(-1.0, 1.0, 1.0)], id="two-boxes"),
    # equal limits (URDF's 0 and 0 when left out) are open: a half turn each way
    pytest.param(_two_links(limit='<limit velocity="2" effort="1"/>'), "b", [(-math.pi, math.pi, 2.0)],
                 id="open-limits"),
    # a continuous joint has no position limits, whatever the file writes
    pytest.param(_two_links(limit='<limit lower="-1" upper="1" velocity="3" effort="1"/>', kind="continuous"), "b",
                 [(-math.inf, math.inf, 3.0)], id="continuous-with-limits"),
    pytest.param(_two_links(limit="", kind="continuous"), "b", [(-math.inf, math.inf, 1.0)],
                 id="continuous-without-limits"),
    # a velocity of 0 stands for none given, as position limits of 0 and 0 do
    pytest.param(_two_links(limit='<limit lower="-1" upper="1" velocity="0" effort="1"/>'), "b",
                 [(-1.0, 1.0, 1.0)], id="velocity-zero"),
    # a fixed joint's limits mean nothing and are not read
    pytest.param(_two_links() + _link("c") + _joint("f", "b", "c", "fixed",
                                                    '<limit lower="1" upper="-1" velocity="0" effort="0"/>'),
                 "c", [(-1.0, 1.0, 1.0)], id="fixed-joint-with-limits"),
    # a mimic joint off the chain changes nothing on it
    pytest.param(_two_links() + _link("c") + _joint("m", "a", "c", extra='<mimic joint="j" multiplier="-1"/>'),
                 "b", [(-1.0, 1.0, 1.0)], id="mimic-off-the-chain"),
    pytest.param(_chain(257, 1).replace('name="l0"', 'name="a"').replace('link="l0"', 'link="a"'), "l256",
                 [(-1.0, 1.0, 1.0)] * 256, id="chain-256-joints"),
])
def test_urdf_limits_and_bounds_that_load(tmp_path, body, end, limits):
    path = tmp_path / "robot.urdf"
    path.write_text('<robot name="r">%s</robot>' % body)
    r = robots.CustomRobot.load_from_urdf_file(path, base_link="a", end_link=end)
    assert list(zip(r.min_position, r.max_position, r.max_velocity)) == limits


# Axes of any finite length are directions: the norm is taken without
# overflow (1e200 squared is infinite), and the TCP turns about the unit axis.
@pytest.mark.parametrize("axis, unit", [
    pytest.param("0 0 2", (0.0, 0.0, 1.0), id="long"),
    pytest.param("1e200 1e200 0", (math.sqrt(0.5), math.sqrt(0.5), 0.0), id="1e200"),
    pytest.param("1.7e308 -1.7e308 1.7e308", (3 ** -0.5, -3 ** -0.5, 3 ** -0.5), id="largest-doubles"),
    pytest.param("1e-11 0 0", (1.0, 0.0, 0.0), id="short"),
])
def test_urdf_axes_of_any_finite_length(tmp_path, axis, unit):
    path = tmp_path / "robot.urdf"
    path.write_text('<robot name="r">%s</robot>' % _two_links().replace('xyz="0 0 1"', 'xyz="%s"' % axis))
    r = robots.CustomRobot.load_from_urdf_file(path, base_link="a", end_link="b")
    turned = Frame.from_quaternion(0, 0, 0, math.cos(0.5), *(math.sin(0.5) * u for u in unit))
    assert r.calculate_tcp([1.0]).angular_distance(turned) < 1e-12


# Origins are Translation(xyz) Rz(yaw) Ry(pitch) Rx(roll) of the angles as
# written, exact to rounding also near a right angle of pitch (a conversion
# with a gimbal cutoff snapped pitches within 4.5 mrad of it).
@pytest.mark.parametrize("roll, pitch, yaw", [
    pytest.param(0.3, math.pi / 2 - 0.0044, -0.2, id="4.4-mrad-below-right-angle"),
    pytest.param(-0.7, -(math.pi / 2 - 0.0001), 1.1, id="0.1-mrad-above-minus-right-angle"),
    pytest.param(0.0, -1.57, 0.0, id="bravo7"),
    pytest.param(0.5, 1.5708, 0.25, id="iCub"),
    pytest.param(0.4, math.pi / 2, 0.1, id="right-angle"),
])
def test_urdf_origins_are_exact_near_a_right_angle_of_pitch(tmp_path, roll, pitch, yaw):
    rpy = "%r %r %r" % (roll, pitch, yaw)
    path = tmp_path / "robot.urdf"
    # the same origin on the movable joint and on the fixed joint that makes the flange
    path.write_text('<robot name="r">%s%s%s</robot>' % (
        _two_links().replace("<axis", '<origin xyz="0 0 0" rpy="%s"/><axis' % rpy), _link("c"),
        _joint("f", "b", "c", "fixed", "").replace("<axis", '<origin xyz="1 0 0" rpy="%s"/><axis' % rpy)))
    r = robots.CustomRobot.load_from_urdf_file(path, base_link="a", end_link="c")
    turn = Frame.from_euler(0, 0, 0, roll, pitch, yaw)
    expected = (turn * Frame.from_euler(1, 0, 0, roll, pitch, yaw)).matrix
    assert r.calculate_tcp([0.0]).matrix == pytest.approx(expected, abs=1e-15)
    assert r.link_translations[0].matrix == turn.matrix


def _package(folder, name=None):
    """A package folder holding meshes/part.obj (and a package.xml naming `name`, when given)."""
    (folder / "meshes").mkdir(parents=True)
    (folder / "meshes" / "part.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    if name is not None:
        (folder / "package.xml").write_text("<package format='2'><name> %s </name></package>" % name)
    return folder


# package://NAME/rest: among the folders holding the URDF file (one named NAME,
# or one whose package.xml names NAME), then in ROS_PACKAGE_PATH, then beside
# the URDF file.
@pytest.mark.parametrize("layout, urdf_folder, ros_path, found", [
    pytest.param(lambda t: _package(t / "ws" / "arm_pkg"), "ws/arm_pkg/robots/urdf", None, "ws/arm_pkg",
                 id="ancestor-named"),
    pytest.param(lambda t: _package(t / "checkout", "arm_pkg"), "checkout/urdf", None, "checkout",
                 id="ancestor-with-manifest"),
    pytest.param(lambda t: _package(t / "src" / "arm_pkg"), "robots", "{t}/none:{t}/src", "src/arm_pkg",
                 id="ros-path-folder"),
    pytest.param(lambda t: _package(t / "src" / "arm_pkg-main", "arm_pkg"), "robots", "{t}/src",
                 "src/arm_pkg-main", id="ros-path-manifest"),
    pytest.param(lambda t: _package(t / "src", "arm_pkg"), "robots", "{t}/src", "src", id="ros-path-entry-itself"),
    pytest.param(lambda t: (_package(t / "arm_pkg"), _package(t / "src" / "arm_pkg")), "arm_pkg/urdf", "{t}/src",
                 "arm_pkg", id="ancestor-before-ros-path"),
    pytest.param(lambda t: _package(t / "robots"), "robots/urdf", None, "robots", id="beside-the-file"),
    # slashes after the scheme are one (Talos' descriptions write package:///example-robot-data/...)
    pytest.param(lambda t: _package(t / "ws" / "arm_pkg"), "ws/arm_pkg/urdf", None, "ws/arm_pkg",
                 id="three-slashes"),
])
def test_urdf_package_urls(request, tmp_path, monkeypatch, layout, urdf_folder, ros_path, found):
    url = "package://%sarm_pkg/meshes/part.obj" % ("/" if request.node.callspec.id == "three-slashes" else "")
    layout(tmp_path)
    if ros_path is None:
        monkeypatch.delenv("ROS_PACKAGE_PATH", raising=False)
    else:
        monkeypatch.setenv("ROS_PACKAGE_PATH", ros_path.format(t=tmp_path))
    (tmp_path / urdf_folder).mkdir(parents=True, exist_ok=True)
    path = tmp_path / urdf_folder / "robot.urdf"
    path.write_text('<robot name="r">%s</robot>' % _two_links(_collision('<mesh filename="%s"/>' % url)))
    r = robots.CustomRobot.load_from_urdf_file(path, base_link="a", end_link="b")
    assert r.link_obstacles[0].collision.collision_reference.path == tmp_path / found / "meshes" / "part.obj"


@pytest.mark.parametrize("url, ros_path, message", [
    pytest.param("package://arm_pkg/meshes/part.obj", None,
                 "mesh 'package://arm_pkg/meshes/part.obj' was not found: no package 'arm_pkg' among the folders "
                 "holding the URDF file and in ROS_PACKAGE_PATH (unset), and no file is at '{t}/d/meshes/part.obj' "
                 "or '{t}/meshes/part.obj'", id="nowhere"),
    pytest.param("package://other/meshes/part.obj", "{t}/src",
                 "mesh 'package://other/meshes/part.obj' was not found: the package 'other' among the folders "
                 "holding the URDF file and in ROS_PACKAGE_PATH ('{t}/src') is '{t}/src/other', and no file is at "
                 "'{t}/src/other/meshes/part.obj', '{t}/d/meshes/part.obj' or '{t}/meshes/part.obj'",
                 id="package-without-the-file"),
    pytest.param("package://../meshes/part.obj", None, "mesh 'package://../meshes/part.obj' names no package",
                 id="parent-folder"),
    pytest.param("package://arm_pkg", None, "mesh 'package://arm_pkg' names no file in the package 'arm_pkg'",
                 id="no-file"),
])
def test_urdf_package_urls_not_found(tmp_path, monkeypatch, url, ros_path, message):
    (tmp_path / "src" / "other").mkdir(parents=True)
    (tmp_path / "d").mkdir()
    if ros_path is None:
        monkeypatch.delenv("ROS_PACKAGE_PATH", raising=False)
    else:
        monkeypatch.setenv("ROS_PACKAGE_PATH", ros_path.format(t=tmp_path))
    path = tmp_path / "d" / "robot.urdf"
    path.write_text('<robot name="r">%s</robot>' % _two_links(_collision('<mesh filename="%s"/>' % url)))
    with pytest.raises(morvek.MorvekError) as info:
        robots.CustomRobot.load_from_urdf_file(path, base_link="a", end_link="b")
    assert str(info.value).splitlines()[-1].strip() == "cannot load URDF file '%s': %s" % (
        path, message.format(t=tmp_path))


# Any finite non-zero scale per axis: uniform positive scales are the mesh
# file's scale, the others (mirrored, stretched) are applied to its meshes.
@pytest.mark.parametrize("scale, uniform", [
    pytest.param("1 1 1", None, id="none"),
    pytest.param("0.001 0.001 0.001", 0.001, id="uniform"),
    pytest.param("1 -1 1", None, id="mirrored"),
    pytest.param("-1 -1 -1", None, id="point-mirrored"),
    pytest.param("2 0.5 1", None, id="stretched"),
])
def test_urdf_mesh_scales(tmp_path, scale, uniform):
    _package(tmp_path)
    path = tmp_path / "robot.urdf"
    path.write_text('<robot name="r">%s</robot>'
                    % _two_links(_collision('<mesh filename="meshes/part.obj" scale="%s"/>' % scale)))
    r = robots.CustomRobot.load_from_urdf_file(path, base_link="a", end_link="b")
    reference = r.link_obstacles[0].collision.collision_reference
    assert reference.path == tmp_path / "meshes" / "part.obj"
    assert reference.scale == (None if uniform is None else pytest.approx(uniform, rel=1e-7))


# urdfdom's warnings are the module's log records, each once and at most 20
# of them (a file may name an undefined material in every link), not lines
# on standard error.
@pytest.mark.parametrize("links, shown", [(1, 1), (3000, 20)])
def test_urdf_parser_warnings_go_to_the_log(tmp_path, build_dir, links, shown):
    visual = '<visual><geometry><box size="1 1 1"/></geometry><material name="FlatBlack"/></visual>'
    others = "".join(_link("v%d" % k, visual) + _joint("f%d" % k, "a", "v%d" % k, "fixed", "")
                     for k in range(1, links))
    path = tmp_path / "robot.urdf"
    path.write_text('<robot name="r">%s%s</robot>' % (_two_links().replace(
        '<link name="a"></link>', _link("a", visual)), others))
    result = run_capped("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_CPU, (30, 30))
        sys.path.insert(0, %r)
        from morvek import robots
        robots.CustomRobot.load_from_urdf_file(%r, base_link="a", end_link="b")  # the log prints its queue at exit
    """ % (str(build_dir), str(path)), 2048, timeout=120)
    assert result.returncode == 0 and result.stderr == ""
    lines = ["\33[1;33m[morvek.urdf] URDF file '%s': link '%s' material 'FlatBlack' undefined.\33[0m"
             % (path, "a" if k == 0 else "v%d" % k) for k in range(shown)]
    if links > shown:
        lines.append("\33[1;33m[morvek.urdf] URDF file '%s': more warnings than 20 (not shown)\33[0m" % path)
    assert result.stdout.splitlines() == lines


@pytest.mark.parametrize("scale, reachable", [
    pytest.param(1.0, True, id="rotation"),
    pytest.param(1.0 + 1e-9, True, id="rounded-rotation"),
    pytest.param(2.0, False, id="scaled"),
    pytest.param(-1.0, False, id="mirrored"),
])
def test_inverse_kinematics_needs_a_rotation(scale, reachable):
    arm = robots.UniversalUR5e()
    m = arm.calculate_tcp(arm.default_position).matrix
    target = Frame.from_matrix([v * scale if k < 12 and k % 4 < 3 else v for k, v in enumerate(m)])
    if reachable:
        assert arm.inverse_kinematics(target) == pytest.approx(arm.default_position, abs=1e-6)
    else:
        with pytest.raises(morvek.MorvekError, match="The target pose's rotation part is not a rotation"):
            arm.inverse_kinematics(target)


def test_continuous_joints_of_a_custom_robot_have_no_position_limits():
    r = robots.CustomRobot([JointType.Prismatic, JointType.Fixed, JointType.Continuous])
    assert (r.min_position, r.max_position) == ([-1.0, -math.inf], [1.0, math.inf])
    assert r.calculate_tcp([0.5, 10.0]).translation == pytest.approx([0.0, 0.0, 0.5])


# --- texts ----------------------------------------------------------------------------

TEXTS = [
    (Robot.__doc__, ""),
    (RobotArm.__doc__, ""),
    (robots.DualArm.__doc__, ""),
    (Robot.model.__doc__, "The model name of the robot"),
    (Robot.from_model.__doc__, "from_model(model: str) -> morvek.Robot\n"),
    (Robot.set_speed.__doc__, "set_speed(self: morvek.Robot, speed: float) -> None\n"),
    (RobotArm.default_position.__doc__,
     "The default robot position - used for initializing the current robot\nposition."),
    (RobotArm.max_jerk.__doc__, "Maximum absolute jerk for each joint. [rad/s^3]"),
    (RobotArm.link_obstacles.__doc__, "The obstacles for each robot link."),
    (RobotArm.end_effector.__doc__, RobotArm.end_effector_obstacle.__doc__),
    (RobotArm.tcp.__doc__.split("\n")[0], "Retrieves the frame of the robot’s TCP."),
    (RobotArm.calculate_orientation_deviation.__doc__.split("\n")[0],
     "calculate_orientation_deviation(self: morvek.RobotArm, joint_position: list[float], "
     "target: Annotated[list[float], FixedSize(3)] = [0.0, 0.0, 1.0]) -> float"),
    (RobotArm.inverse_kinematics.__doc__.split("\n")[3],
     "1. inverse_kinematics(self: morvek.RobotArm, waypoint: morvek.CartesianWaypoint) -> Optional[list[float]]"),
    (robots.DualArm.__init__.__doc__,
     "__init__(self: morvek.robots.DualArm, left: morvek.RobotArm, right: morvek.RobotArm) -> None\n"),
    (robots.DualArm.left.__doc__, "The left arm of the robot"),
    (robots.CustomRobot.load_from_urdf_file.__doc__.split("\n")[0],
     "load_from_urdf_file(file: os.PathLike, base_link: str = 'base_link', end_link: str = 'flange') "
     "-> morvek.robots.CustomRobot"),
    (robots.CustomRobot.link_translations.__doc__, ""),
    (robots.CustomRobot.joint_axes.__doc__, "Axes of the joints in the robot."),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


DEEP_AFTER = b"<e>" * 40000


# Text the depth scan could misread, and names that are not text: refused
# before the XML parser sees the file, in a child process under a memory cap
# and a time limit (a stack overflow there would kill the suite).
@pytest.mark.parametrize("content, message", [
    pytest.param(b'<?xml version="1.0"?><robot a="\xc2" b=">' + DEEP_AFTER, "it is not UTF-8 text", id="lead-byte"),
    pytest.param(b'<?xml version="1.0"?><robot a="\xc2" b=">' + DEEP_AFTER + b'"', "it is not UTF-8 text",
                 id="lead-byte-quote-after"),
    pytest.param(b'<?xml version="1.0"?><robot a="\xe2\x80" b=">' + DEEP_AFTER, "it is not UTF-8 text",
                 id="three-byte-lead"),
    pytest.param(b'<?xml version="1.0"?><robot a="x>' + DEEP_AFTER,
                 "an attribute value is never closed (a quote is missing)", id="unclosed-quote"),
    pytest.param(b'<?xml version="1.0"?><robot name="r\xe9">' + URDF.split("\n", 2)[2].encode(),
                 "it is not UTF-8 text", id="latin-1-name"),
    pytest.param(URDF.replace('"two_link"', '"&#xD800;"').encode(),
                 "the robot name '\\xed\\xa0\\x80' is not UTF-8 text", id="surrogate-robot-name"),
    pytest.param(URDF.replace('"upper"', '"&#xDFFF;"').encode(),
                 "the link name '\\xed\\xbf\\xbf' is not UTF-8 text", id="surrogate-link-name"),
    pytest.param(URDF.replace('"elbow"', '"&#xD800;"').encode(),
                 "the joint name '\\xed\\xa0\\x80' is not UTF-8 text", id="surrogate-joint-name"),
])
def test_urdf_text_that_is_not_utf8_is_refused(tmp_path, build_dir, content, message):
    path = tmp_path / "robot.urdf"
    path.write_bytes(content)
    assert load_in_child(build_dir, "robots.CustomRobot.load_from_urdf_file(path)", path) == (
        "cannot load URDF file '%s': %s" % (path, message))


def test_urdf_file_urls_are_taken_from_the_urdf_folder(tmp_path, monkeypatch):
    folder = tmp_path / "description"
    (folder / "meshes").mkdir(parents=True)
    (folder / "meshes" / "part.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    for url in ("file://meshes/part.obj", "file://%s" % (folder / "meshes" / "part.obj")):
        path = folder / "robot.urdf"
        path.write_text('<?xml version="1.0"?><robot name="r">%s</robot>'
                        % _two_links(_collision('<mesh filename="%s"/>' % url)))
        r = robots.CustomRobot.load_from_urdf_file(path, base_link="a", end_link="b")
        assert r.link_obstacles[0].collision.collision_reference.path == folder / "meshes" / "part.obj", url
