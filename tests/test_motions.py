"""Motion requests: defaults, conversions, views and copies, enumerations, pickled states."""
import copy
import gc
import pickle

import pytest

import morvek
from morvek import (BimanualMotion, CartesianRegion, CartesianRegionBound, CartesianWaypoint, Frame, LinearMotion,
                    LinearPath, LinearSection, LowLevelMotion, Motion, MultiRobotLinearSection, MultiRobotPoint, Path,
                    PathFollowingMotion, Region, Waypoint, robots)

UNION6 = ("Union[list[float], morvek.Waypoint, morvek.CartesianWaypoint, morvek.MultiRobotPoint, morvek.Region, "
          "morvek.CartesianRegion]")
UNION4 = "Union[list[float], morvek.Waypoint, morvek.CartesianWaypoint, morvek.MultiRobotPoint]"
VELOCITY_BLOCK = ("Parameter ``velocity``:\n    The desired velocity of the end-effector [m/s]. If not provided,\n"
                  "    the robot will move as fast as possible while respecting velocity\n    limits.")

TEXTS = {
    "Motion": ("Represents a request for a collision-free point-to-point motion.\n\nThe Motion class provides an "
               "interface for general point-to-point\nmotion planning with arbitrary waypoints, linear approach and\n"
               "retraction, and task constraints. It includes parameters for the\nmotion name, robot, start and goal "
               "points, and additional settings for\nmotion planning, such as collision checking and soft failure "
               "handling."),
    "Motion.__init__ 1": (f"__init__(self: morvek.Motion, start: {UNION6}, goal: {UNION6}) -> None\n\nConstruct a "
                          "Motion with a given start and goal point.\n\nParameter ``start``:\n    The start point of "
                          "the motion.\n\nParameter ``goal``:\n    The goal point of the motion."),
    "Motion.__init__ 4": (f"__init__(self: morvek.Motion, name: str, robot: morvek.Robot, start: {UNION6}, goal: "
                          f"{UNION6}) -> None\n\nConstruct a Motion with a name, robot, start and goal point.\n\n"
                          "Parameter ``name``:\n    The unique name of the motion.\n\nParameter ``robot``:\n    The "
                          "robot for the motion.\n\nParameter ``start``:\n    The start point of the motion.\n\n"
                          "Parameter ``goal``:\n    The goal point of the motion."),
    "Motion.waypoints": ("Intermediate waypoints that the motion passes through exactly. The\nlist of waypoints is "
                         "limited to less than four, otherwise please take\na look at LowLevelMotion."),
    "Motion.orientation_target get": "(self: morvek.Motion) -> Annotated[list[float], FixedSize(3)]",
    "Motion.__getstate__": "__getstate__(self: morvek.Motion) -> tuple\n",
    "Motion.__setstate__": "__setstate__(self: morvek.Motion, arg0: tuple) -> None\n",
    "LinearMotion.__init__ 2": (f"__init__(self: morvek.LinearMotion, robot: morvek.Robot, start: {UNION4}, goal: "
                                f"{UNION4}) -> None\n\nConstruct a linear motion with a given robot, start, and goal."
                                "\n\nParameter ``robot``:\n    The robot for the motion.\n\nParameter ``start``:\n    "
                                "The start point of the motion.\n\nParameter ``goal``:\n    The goal point of the "
                                "motion."),
    "LinearMotion.start": "Start point of the motion",
    "LinearMotion.goal": "Goal point of the motion.",
    "LinearSection.__init__": ("__init__(self: morvek.LinearSection, offset: morvek.Frame, speed: float = 1.0, "
                               "approximation: morvek.LinearSection.Approximation = <Approximation.Never: 0>, "
                               "smooth_transition: bool = True) -> None\n"),
    "LinearSection.Approximation": ("Whether to approximate the Cartesian linear motion in joint space for\n"
                                    "singularity-free calculation."),
    "LowLevelMotion": ("Represents a request for a low-level motion.\n\nA low-level motion moves a robot between "
                       "joint-space waypoints. While low level\nmotions are not checked for collisions, they are much "
                       "faster to\ncompute and allow for more flexible constraints such as a minimum\nduration "
                       "parameter. This motion type is suitable for visual servoing\ntask or other real-time control."),
    "LowLevelMotion.__init__ 4": "__init__(self: morvek.LowLevelMotion) -> None\n\nDefault constructor.",
    "PathFollowingMotion.__init__ 4": (
        "__init__(self: morvek.PathFollowingMotion, name: str, robot: morvek.Robot, path: morvek.Path, velocity: "
        "float = 50.0) -> None\n\nConstruct a PathFollowingMotion with a name, robot, path type, and\noptional "
        "velocity.\n\nParameter ``name``:\n    The unique name of the motion.\n\nParameter ``robot``:\n    The robot "
        "for the motion.\n\nParameter ``path``:\n    The Cartesian path type to follow.\n\n" + VELOCITY_BLOCK),
    "BimanualMotion.__init__ 3": ("__init__(self: morvek.BimanualMotion, robot: morvek.robots.DualArm, start: "
                                  "morvek.MultiRobotPoint, goal: morvek.MultiRobotPoint) -> None\n\nConstruct a "
                                  "BimanualMotion with a robot, start and goal point.\n\nParameter ``robot``:\n    The "
                                  "dual-arm robot for the motion.\n\nParameter ``start``:\n    The start point of the "
                                  "motion.\n\nParameter ``goal``:\n    The goal point of the motion."),
    "MultiRobotLinearSection": ("Represents a mapping of robot arms and Cartesian section for either\nthe approach to "
                                "the goal or the retraction from the start."),
}


def overload_doc(function, number):
    """The text of overload `number` (from 1) of a pybind11 function's docstring."""
    parts = function.__doc__.split("\n\n%d. " % number, 1)[1]
    return parts.split("\n\n%d. " % (number + 1), 1)[0]


def text_of(key):
    """Keys: "Class", "Class.member", "Class.member N" (overload N) or "Class.member get" (its getter's signature)."""
    name, _, which = key.partition(" ")
    cls_name, _, member = name.partition(".")
    target = getattr(getattr(morvek, cls_name), member) if member else getattr(morvek, cls_name)
    if which == "get":
        return target.fget.__doc__.split("\n", 1)[0]
    if which:
        return overload_doc(target, int(which)).rstrip("\n")
    return target.__doc__.split("\n\nMembers:")[0]  # an enumeration's list of members follows


@pytest.mark.parametrize("key", TEXTS)
def test_texts(key):
    assert text_of(key) == TEXTS[key]


@pytest.fixture
def arm():
    return robots.UniversalUR5e()


@pytest.fixture
def dual():
    return robots.DualArm(robots.UniversalUR5e(), robots.FrankaPanda())


def cart(x=0.0):
    return CartesianWaypoint(Frame.from_translation(x, 0, 0))


def region():
    return CartesianRegion(CartesianRegionBound(0, 0, 0), CartesianRegionBound(1, 1, 1))


# --- Motion ------------------------------------------------------------------------

MOTION_DEFAULTS = dict(ignore_collisions=False, waypoints=[], linear_retraction=None, linear_approach=None,
                       path_length_loss_weight=0.1, orientation_loss_weight=0.0, orientation_target=[0.0, 0.0, 1.0],
                       cartesian_tcp_speed_cutoff=None, initial_waypoints=None)


@pytest.mark.parametrize("form", ["start goal", "robot start goal", "name start goal", "name robot start goal",
                                  "None start goal"])
def test_motion_forms_and_defaults(arm, form):
    values = {"name": "pick", "robot": arm, "None": None, "start": [0.0] * 6, "goal": [1.0] * 6}
    m = Motion(*[values[k] for k in form.split()])
    assert m.name == ("pick" if "name" in form else "")
    assert m.robot is (arm if "robot" in form else None)
    assert (m.start, m.goal) == ([0.0] * 6, [1.0] * 6)
    assert {k: getattr(m, k) for k in MOTION_DEFAULTS} == MOTION_DEFAULTS


def test_linear_motion_forms_and_defaults(arm):
    for m, name, robot in [(LinearMotion(cart(), cart(1)), "", None), (LinearMotion(arm, cart(), cart(1)), "", arm),
                           (LinearMotion("a", cart(), cart(1)), "a", None),
                           (LinearMotion("a", arm, cart(), cart(1)), "a", arm)]:
        assert (m.name, m.robot, m.ignore_collisions) == (name, robot, True)
        assert m.goal.position.translation == [1.0, 0.0, 0.0]


def test_robot_reads_back_as_its_model_class_and_is_read_only(arm):
    m = Motion("pick", arm, [0.0], [1.0])
    assert type(m.robot) is robots.UniversalUR5e and m.robot is arm
    for motion in (m, LinearMotion(arm, [0.0], [1.0]), LowLevelMotion(arm)):
        with pytest.raises(AttributeError):
            motion.robot = arm


@pytest.mark.parametrize("value, expected_type", [
    ([0, 1], list),                                   # ints become floats
    ((0.5, 1.5), list),
    (Frame.from_translation(1, 2, 3), CartesianWaypoint),  # a Frame becomes a Cartesian waypoint
    (Waypoint([1.0]), Waypoint),
    (Region([0.0], [1.0]), Region),
])
def test_motion_start_conversions(value, expected_type):
    m = Motion(value, [0.0])
    assert type(m.start) is expected_type
    if expected_type is list:
        assert m.start == [float(v) for v in value] and all(type(v) is float for v in m.start)


def test_dictionary_keyed_by_robots_becomes_a_multi_robot_point(arm):
    m = Motion({arm: [0.0] * 6}, [1.0] * 6)
    assert type(m.start) is MultiRobotPoint
    m.goal = {arm: cart()}
    assert type(m.goal) is MultiRobotPoint


@pytest.mark.parametrize("make", [
    lambda: LinearMotion(Region([0.0], [1.0]), [0.0]),
    lambda: LinearMotion([0.0], region()),
    lambda: setattr(LinearMotion([0.0], [1.0]), "goal", Region([0.0], [1.0])),
    lambda: setattr(Motion([0.0], [1.0]), "waypoints", [[0.0], Region([0.0], [1.0])]),
    lambda: setattr(Motion([0.0], [1.0]), "initial_waypoints", [region()]),
    lambda: setattr(Motion([0.0], [1.0]), "orientation_target", [1, 0]),
    lambda: setattr(Motion([0.0], [1.0]), "path_length_loss_weight", "x"),
])
def test_regions_and_wrong_values_are_refused(make):
    with pytest.raises(TypeError):
        make()


def test_motion_fields_assign_and_read_back():
    m = Motion([0.0], [1.0])
    m.waypoints = [[float(i)] for i in range(5)]  # the "less than four" is not enforced
    assert len(m.waypoints) == 5
    m.orientation_target = (1, 0, 0)
    assert m.orientation_target == [1.0, 0.0, 0.0]
    m.cartesian_tcp_speed_cutoff = 0.3
    assert m.cartesian_tcp_speed_cutoff == 0.3
    m.cartesian_tcp_speed_cutoff = None
    assert m.cartesian_tcp_speed_cutoff is None
    m.initial_waypoints = [[0.5], Waypoint([0.7])]
    assert m.initial_waypoints[0] == [0.5] and m.initial_waypoints[1].position == [0.7]
    lst = m.waypoints
    lst.append([9.0])
    assert len(m.waypoints) == 5  # a new list each read


# --- Views and copies --------------------------------------------------------------

def test_linear_approach_is_a_view_into_the_motion():
    m = Motion([0.0], [1.0])
    m.linear_approach = LinearSection(Frame.from_translation(0, 0, 0.1))
    section = m.linear_approach
    section.speed = 0.5
    assert m.linear_approach.speed == 0.5
    offset = section.offset
    m.linear_approach = None  # the stored section goes away: the views keep what they showed
    assert m.linear_approach is None
    gc.collect()
    assert section.speed == 0.5 and offset.translation == [0.0, 0.0, 0.1]
    section.offset = Frame.from_translation(1, 0, 0)
    assert offset.translation == [1.0, 0.0, 0.0]  # the offset view followed its section


NEXT_POINTS = {
    "joints": lambda: [2.0, 3.0],
    "waypoint": lambda: Waypoint([5.0]),
    "cartesian": lambda: cart(7),
    "region": lambda: Region([0.0], [1.0]),
    "cartesian region": region,
}


@pytest.mark.parametrize("field", ["start", "goal"])
@pytest.mark.parametrize("next_point", NEXT_POINTS)
def test_point_views_survive_reassignment_of_a_motion(field, next_point):
    m = Motion(cart(3), Waypoint([1.0]))
    setattr(m, field, cart(3))
    point = getattr(m, field)
    position = point.position
    setattr(m, field, NEXT_POINTS[next_point]())
    setattr(m, field, NEXT_POINTS[next_point]())
    del m
    gc.collect()
    same_kind = next_point == "cartesian"
    assert position.translation == ([7.0, 0.0, 0.0] if same_kind else [3.0, 0.0, 0.0])
    assert point.position.translation == position.translation
    point.position = Frame.from_translation(0, 4, 0)
    assert position.translation == [0.0, 4.0, 0.0]


@pytest.mark.parametrize("next_point", ["joints", "waypoint", "cartesian"])
def test_point_views_survive_reassignment_of_a_linear_motion(next_point):
    m = LinearMotion(Waypoint([1.0, 2.0]), [0.0])
    start = m.start
    m.start = NEXT_POINTS[next_point]()
    gc.collect()
    assert start.position == ([5.0] if next_point == "waypoint" else [1.0, 2.0])
    start.position = [8.0]
    assert start.position == [8.0]


@pytest.mark.parametrize("field", ["waypoints", "initial_waypoints"])
def test_waypoint_items_survive_a_new_list(field):
    m = Motion([0.0], [1.0])
    setattr(m, field, [Waypoint([1.0]), cart(2)])
    first, second = getattr(m, field)
    frame = second.position
    setattr(m, field, [[0.0]] * 100 if field == "waypoints" else None)
    del m
    gc.collect()
    assert first.position == [1.0] and frame.translation == [2.0, 0.0, 0.0]


def test_assigned_points_are_copied_in():
    w = Waypoint([1.0])
    m = Motion(w, [0.0])
    w.position = [2.0]
    assert m.start.position == [1.0]
    low = LowLevelMotion()
    low.start = w
    w.position = [3.0]
    assert low.start.position == [2.0]
    view = low.start
    view.position = [4.0]
    assert low.start.position == [4.0]  # a low-level motion's waypoint reads as a view


# --- LinearSection and the enumerations ---------------------------------------------

def test_linear_section_defaults_and_conversions():
    s = LinearSection(Frame())
    assert (s.speed, s.approximation, s.smooth_transition) == (1.0, LinearSection.Approximation.Never, True)
    assert LinearSection(Frame(), 2).speed == 2.0
    assert LinearSection(Frame(), 1.0, LinearSection.Always, None).smooth_transition is False
    with pytest.raises(TypeError):
        LinearSection(Frame(), 1.0, 1)
    with pytest.raises(TypeError):
        LinearSection([1, 2, 3])
    with pytest.raises(TypeError):  # None loads as an empty reference, which the binding layer then refuses
        LinearSection(None)
    with pytest.raises(TypeError):
        pickle.dumps(s)


@pytest.mark.parametrize("a, b, equal", [
    (LinearSection.Approximation.Never, 0, False),            # compares only with its own members
    (LinearSection.Approximation.Always, 1, False),
    (LinearSection.Approximation(0), LinearSection.Never, True),
    (LinearSection.Approximation.Never, None, False),
    (LowLevelMotion.Synchronization.TimeIfNecessary, 2, True),  # these compare with their integers
    (LowLevelMotion.Velocity, LowLevelMotion.Time, True),        # and with members of the same value
    (LowLevelMotion.Position, LowLevelMotion.Velocity, False),
    (LowLevelMotion.Phase, None, False),
])
def test_enumeration_comparisons(a, b, equal):
    assert (a == b) is equal and (a != b) is not equal


def test_enumeration_members_are_exported_into_their_class():
    assert LinearSection.Never is LinearSection.Approximation.Never
    assert int(LinearSection.Approximation.Always) == 1
    assert LowLevelMotion.TimeIfNecessary is LowLevelMotion.Synchronization.TimeIfNecessary
    none = getattr(LowLevelMotion, "None")
    assert none is LowLevelMotion.Synchronization.__members__["None"] and int(none) == 3
    assert [int(v) for v in LowLevelMotion.DurationDiscretization.__members__.values()] == [0, 1]


# --- LowLevelMotion ----------------------------------------------------------------

def test_low_level_motion_forms_and_defaults(arm):
    for m, name, robot in [(LowLevelMotion(), "", None), (LowLevelMotion("m"), "m", None),
                           (LowLevelMotion(arm), "", arm), (LowLevelMotion("m", arm), "m", arm),
                           (LowLevelMotion(None), "", None)]:
        assert (m.name, m.robot) == (name, robot)
        assert (m.start.position, m.goal.position, m.intermediate_positions, m.minimum_duration) == ([], [], [], None)
        assert (m.control_interface, m.synchronization, m.duration_discretization) == (0, 0, 0)


def test_low_level_motion_fields():
    m = LowLevelMotion()
    with pytest.raises(TypeError):
        m.synchronization = 1
    with pytest.raises(TypeError):
        m.synchronization = LowLevelMotion.Velocity  # a member of another enumeration
    m.synchronization = LowLevelMotion.Synchronization.Time
    assert m.synchronization == 1
    m.intermediate_positions = [[float(i)] * 3 for i in range(20)]
    assert len(m.intermediate_positions) == 20
    m.minimum_duration = 2
    assert m.minimum_duration == 2.0
    m.minimum_duration = None
    assert m.minimum_duration is None


# --- PathFollowingMotion -----------------------------------------------------------

def line():
    return LinearPath(Frame(), Frame.from_translation(1, 0, 0))


def test_path_following_forms_and_defaults(arm):
    path = Path(line())
    for m, name, robot, velocity in [(PathFollowingMotion(path), "", None, 50.0),
                                     (PathFollowingMotion("weld", path, 0.1), "weld", None, 0.1),
                                     (PathFollowingMotion(arm, line()), "", arm, 50.0),
                                     (PathFollowingMotion("w", arm, line(), 2), "w", arm, 2.0)]:
        assert (m.name, m.robot, m.velocity, m.feasible_velocity) == (name, robot, velocity, velocity)
        assert (m.soft_failure, m.check_collision, m.reference_config) == (True, True, None)
        assert len(m.path.segments) == 1
    m.velocity = 3.0
    assert m.feasible_velocity == 2.0


def test_path_following_robot_arm_and_path_view(arm, dual):
    m = PathFollowingMotion(line())
    assert m.robot_arm() is None
    m.robot = dual
    assert m.robot_arm() is None and m.robot is dual
    m.robot = arm
    assert m.robot_arm() is arm and type(m.robot_arm()) is robots.UniversalUR5e
    m.robot = None
    assert m.robot_arm() is None
    path = m.path
    path += LinearPath(Frame.from_translation(1, 0, 0), Frame.from_translation(1, 1, 0))
    assert len(m.path.segments) == 2 and m.path.length == pytest.approx(2.0)
    m.reference_config = (1, 2)
    assert m.reference_config == [1.0, 2.0]


@pytest.mark.parametrize("make", [
    lambda: PathFollowingMotion(None),
    lambda: PathFollowingMotion("n", None, 1.0),
    lambda: setattr(PathFollowingMotion(line()), "path", None),
    lambda: Path(None),
])
def test_none_is_no_path(make):
    with pytest.raises(TypeError):
        make()


# --- BimanualMotion and MultiRobotLinearSection -------------------------------------

def points(dual, value):
    return {dual.left: [value] * 6, dual.right: [value] * 7}


def test_bimanual_forms(dual):
    left, right = dual.left, dual.right
    a = BimanualMotion(left, right, points(dual, 0.0), points(dual, 1.0))
    b = BimanualMotion("both", left, right, points(dual, 0.0), points(dual, 1.0))
    assert a.name == "" and b.name == "both"
    assert type(a.robot) is robots.DualArm and a.robot is not b.robot
    assert (a.robot.left, a.robot.right) == (left, right)
    c = BimanualMotion(dual, points(dual, 0.0), points(dual, 1.0))
    d = BimanualMotion("n", dual, points(dual, 0.0), points(dual, 1.0))
    assert c.robot is dual and (c.name, d.name) == ("", "n")
    assert (a.is_coordinated, a.leader_arm, a.waypoints, a.linear_retraction, a.linear_approach,
            a.path_length_loss_weight) == (False, None, [], None, None, 0.1)
    with pytest.raises(AttributeError):
        a.robot = dual


@pytest.mark.parametrize("make", [
    lambda dual: BimanualMotion(dual, {dual.left: [0, 0]}, {dual.left: [0.0]}),  # int lists need a conversion
    lambda dual: BimanualMotion(dual.left, dual, {}, {}),                        # not a DualArm
    lambda dual: BimanualMotion(dual, None, {}),
    lambda dual: BimanualMotion(None, dual.right, {}, {}),                       # None arms and robots
    lambda dual: BimanualMotion("n", dual.left, None, {}, {}),
    lambda dual: BimanualMotion(None, {}, {}),
    lambda dual: MultiRobotLinearSection({"left": LinearSection(Frame())}),
    lambda dual: MultiRobotLinearSection({None: LinearSection(Frame())}),
    lambda dual: MultiRobotLinearSection({dual.left: Frame()}),
])
def test_bimanual_refusals(dual, make):
    with pytest.raises(TypeError):
        make(dual)


def test_bimanual_fields_are_copies_that_stay_valid(dual):
    m = BimanualMotion(dual, points(dual, 0.0), points(dual, 1.0))
    m.leader_arm = dual.right
    assert m.leader_arm is dual.right
    m.leader_arm = None
    assert m.leader_arm is None
    m.linear_approach = {dual.left: LinearSection(Frame())}
    m.linear_retraction = MultiRobotLinearSection({dual.right: LinearSection(Frame())})
    m.waypoints = [points(dual, 0.5)] * 4
    read = [m.start, m.goal, m.linear_approach, m.linear_retraction] + m.waypoints
    assert type(read[2]) is MultiRobotLinearSection and len(read) == 8
    m.linear_approach = None
    m.linear_retraction = None
    m.waypoints = []
    m.start = points(dual, 2.0)
    del m
    gc.collect()
    # Stale reads stay usable: as values handed back to a new motion.
    again = BimanualMotion(dual, read[0], read[1])
    again.linear_approach = read[2]
    again.waypoints = read[4:]
    assert len(again.waypoints) == 4 and again.linear_approach is not None


# --- Pickled states ----------------------------------------------------------------

@pytest.mark.parametrize("start, goal", [
    ([0.0, 1.0], [2.0, 3.0]),
    (Waypoint([1.0]), cart(2)),
    (Region([0.0], [1.0]), region()),
])
def test_motion_pickles_name_start_and_goal(arm, start, goal):
    m = Motion("pick", arm, start, goal)
    m.waypoints = [[1.0]]
    m.path_length_loss_weight = 0.7
    m.linear_approach = LinearSection(Frame())
    for other in (pickle.loads(pickle.dumps(m)), copy.copy(m), copy.deepcopy(m)):
        assert other.name == "pick" and other.robot is None
        assert type(other.start) is type(m.start) and type(other.goal) is type(m.goal)
        assert {k: getattr(other, k) for k in MOTION_DEFAULTS} == MOTION_DEFAULTS
    state = m.__getstate__()
    assert state[0] == "pick" and state[1] is not m.start


def test_motion_state_copies_its_points():
    m = Motion(Waypoint([1.0]), [0.0])
    _, start, _ = m.__getstate__()
    start.position = [9.0]
    assert m.start.position == [1.0]


def test_motion_with_a_multi_robot_point_does_not_pickle(arm):
    with pytest.raises(TypeError):
        pickle.dumps(Motion({arm: [0.0]}, [1.0]))


@pytest.mark.parametrize("state, error", [
    (["n", [0.0], [1.0]], TypeError),   # not a tuple
    (("n", [0.0]), IndexError),          # too short
    ((1, [0.0], [1.0]), RuntimeError),   # an item of the wrong type
    (("n", "x", [1.0]), RuntimeError),
    (("n", [0.0], None), TypeError),     # None loads as an empty point, refused as no match
])
def test_motion_setstate_errors(state, error):
    m = Motion.__new__(Motion)
    with pytest.raises(error):
        m.__setstate__(state)


def test_motion_setstate_ignores_extra_items():
    m = Motion.__new__(Motion)
    m.__setstate__(("n", [0.0], Frame(), "extra"))
    assert (m.name, m.start, type(m.goal)) == ("n", [0.0], CartesianWaypoint)


@pytest.mark.parametrize("make", [lambda: LinearMotion([0.0], [1.0]), lambda: LowLevelMotion(),
                                  lambda: PathFollowingMotion(line())])
def test_other_requests_have_no_pickled_state(make):
    with pytest.raises(TypeError):
        pickle.dumps(make())
    with pytest.raises(TypeError):
        copy.copy(make())


def test_multi_robot_point_view_survives_reassignment(arm):
    m = Motion({arm: [0.5] * 6}, [0.0])
    point = m.start
    m.start = [1.0]
    del m
    gc.collect()
    again = Motion(point, [0.0])  # the detached point is still a whole value
    assert type(again.start) is MultiRobotPoint
