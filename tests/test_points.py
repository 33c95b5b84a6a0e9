"""Point types: waypoints, regions, their pickled states and conversions; JointType."""
import copy
import gc
import pickle

import pytest

import morvek
from helpers import CAST_TAIL
from morvek import (CartesianRegion, CartesianRegionBound, CartesianWaypoint, Frame, JointType, MultiRobotPoint,
                    Region, Waypoint)


def bound(*values):
    return CartesianRegionBound(*values)


def bounds_of(region):
    names = ["min_position", "max_position", "min_velocity", "max_velocity", "min_acceleration",
             "max_acceleration"]
    return [tuple(getattr(getattr(region, n), k) for k in "x y z gamma alpha".split()) for n in names]


# --- Waypoint -------------------------------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    (([0, 1, 2],), ([0.0, 1.0, 2.0], [0.0] * 3, [0.0] * 3)),
    (([0.5], [1.5]), ([0.5], [1.5], [0.0])),
    (([1.0, 2.0], [], [3.0, 4.0]), ([1.0, 2.0], [], [3.0, 4.0])),  # an empty list stands for zeros
    (((1.0, 2.0),), ([1.0, 2.0], [0.0, 0.0], [0.0, 0.0])),
])
def test_waypoint_constructors(args, expected):
    w = Waypoint(*args)
    assert (w.position, w.velocity, w.acceleration) == expected
    assert (w.name, w.tags, w.origin.matrix) == ("", [], Frame().matrix)


PER_JOINT = " (give one value per joint, or none for zeros)"

# One shape rule wherever a point is built: a constructor, a pickled state, a project file.
SHAPE_ERRORS = [
    (lambda: Waypoint([1.0, 2.0], [3.0]), "waypoint", "the velocity has 1 values, the position 2" + PER_JOINT),
    (lambda: Waypoint([1.0, 2.0], [], [3.0, 4.0, 5.0]), "waypoint",
     "the acceleration has 3 values, the position 2" + PER_JOINT),
    (lambda: Region([0.0, 0.0], [1.0]), "region", "the maximum position bounds have 1 values, the minimum position bounds 2"),
    (lambda: Region([], [1.0]), None, None),  # an empty list bounds nothing and fits any length
    (lambda: restored(Waypoint, ([1.0], [1.0, 2.0], [])), "waypoint",
     "the velocity has 2 values, the position 1" + PER_JOINT),
    (lambda: restored(Region, ([0.0], [1.0], [], [], [-1.0, -2.0], [])), "region",
     "the minimum acceleration bounds have 2 values, the minimum position bounds 1"),
]


def restored(cls, state):
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


@pytest.mark.parametrize("build, category, text", SHAPE_ERRORS)
def test_points_of_inconsistent_shape_are_refused(build, category, text):
    if text is None:
        build()
        return
    with pytest.raises(morvek.MorvekError) as info:
        build()
    assert str(info.value) == f"\n[morvek.exception.{category}]\n\t{text}\n"


def test_waypoint_lists_are_copies():
    w = Waypoint([1.0, 2.0])
    w.position.append(3.0)
    assert w.position == [1.0, 2.0]
    w.position = [4.0]
    assert w.position == [4.0]
    with pytest.raises(TypeError):
        w.velocity = None
    assert w.velocity == [0.0, 0.0]


@pytest.mark.parametrize("other, expected", [
    (Waypoint([1.0, 2.0]), True),
    (Waypoint([1.0, 2.0 + 1e-12]), True),
    (Waypoint([1.0, 2.001]), False),
    (Waypoint([1.0, 2.0], [0.0, 0.1]), False),
    (Waypoint([1.0]), False),
    (Waypoint([1.0, 2.0], [], []), True),  # empty lists are zeros
])
def test_waypoint_is_within(other, expected):
    assert Waypoint([1.0, 2.0]).is_within(other) is expected


# --- CartesianWaypoint ----------------------------------------------------------------

def test_cartesian_waypoint_constructors_and_reference_config():
    p, v, a = Frame(x=1), Frame(y=2), Frame(z=3)
    cw = CartesianWaypoint(p, v, a, [0.1])
    assert [f.matrix for f in (cw.position, cw.velocity, cw.acceleration)] == [p.matrix, v.matrix, a.matrix]
    assert cw.reference_config == [0.1]
    cw = CartesianWaypoint(p)
    assert (cw.velocity.matrix, cw.acceleration.matrix, cw.reference_config) == (Frame().matrix,) * 2 + (None,)
    cw.reference_config = [0.0, 0.5]
    assert cw.reference_config == [0.0, 0.5]
    cw.reference_config = None
    assert cw.reference_config is None
    assert CartesianWaypoint(p, v, reference_config=[1.0]).reference_config == [1.0]
    with pytest.raises(TypeError):
        CartesianWaypoint(None)


def test_cartesian_waypoint_frames_are_views():
    cw = CartesianWaypoint(Frame(x=1))
    view = cw.position
    cw.position = Frame(x=5)
    assert view.translation == [5.0, 0.0, 0.0]
    del cw
    gc.collect()
    assert view.translation == [5.0, 0.0, 0.0]


# --- regions --------------------------------------------------------------------------

def test_region_bounds_and_is_within():
    r = Region([0, 0], [1, 1])
    assert (r.min_position, r.max_position, r.min_velocity, r.max_acceleration) == ([0.0, 0.0], [1.0, 1.0], [], [])
    assert r.is_within([0.5, 0.5]) and not r.is_within([0.5, 1.5])
    r.max_velocity = [0.1, 0.1]
    assert not r.is_within(Waypoint([0.5, 0.5], [0.2, 0.0]))
    assert r.is_within(Waypoint([0.5, 0.5], [0.1, -5.0]))  # no lower velocity bound
    with pytest.raises(morvek.MorvekError, match="the region has 2 minimum position bounds, but the waypoint has 3 joints"):
        r.is_within(Waypoint([0.5, 0.5, 0.5]))
    with pytest.raises(TypeError):
        r.is_within([0, 1])  # integers need a conversion the implicit one does not make
    with pytest.raises(TypeError):
        r.is_within(None)


def test_cartesian_region_bound():
    assert (bound(1, 2, 3).gamma, bound(1, 2, 3).alpha) == (0.0, 0.0)
    b = bound(0.1, 0.2, 0.3, 0.4, 0.5)
    assert (b.x, b.y, b.z, b.gamma, b.alpha) == (0.1, 0.2, 0.3, 0.4, 0.5)
    with pytest.raises(TypeError):
        bound(1.0, 2.0)
    assert copy.deepcopy(b).alpha == 0.5


def test_cartesian_region_bounds_are_views_and_assignments_copy():
    lo, hi = bound(0, 0, 0), bound(1, 1, 1)
    r1, r2 = CartesianRegion(lo, hi), CartesianRegion(lo, hi)
    assert bounds_of(r1)[2:] == [(0.0,) * 5] * 4 and r1.reference_config is None
    r1.max_acceleration.alpha = 1.0
    assert r1.max_acceleration.alpha == 1.0
    shared = bound(5, 5, 5)
    r1.min_position = shared
    r2.min_position = shared
    shared.x = 9.0
    assert (r1.min_position.x, r2.min_position.x) == (5.0, 5.0)
    view = r1.min_position
    del r1
    gc.collect()
    assert view.x == 5.0


def test_cartesian_region_constructors():
    b = [bound(i, i, i) for i in range(6)]
    assert [x[0] for x in bounds_of(CartesianRegion(*b[:4], [0.5]))] == [0.0, 1.0, 2.0, 3.0, 0.0, 0.0]
    r = CartesianRegion(*b, reference_config=[1.0])
    assert [x[0] for x in bounds_of(r)] == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0] and r.reference_config == [1.0]
    with pytest.raises(TypeError):
        CartesianRegion(None, b[1])


# --- MultiRobotPoint ------------------------------------------------------------------

@pytest.fixture
def two_robots():
    from morvek import robots
    return robots.UniversalUR5e(), robots.FanucM20iD25()


def test_multi_robot_point_converts_its_values(hooks, two_robots):
    a, b = two_robots
    point = MultiRobotPoint({a: [0, 1], b: Frame()})  # conversions allowed in the constructor
    assert hooks.robot_point_entries(point) == [("FanucM20iD25", 2), ("UniversalUR5e", 0)]
    assert hooks.robot_point_entries(MultiRobotPoint({})) == []
    b.name = a.name
    assert len(hooks.robot_point_entries(MultiRobotPoint({a: [1.0], b: [2.0]}))) == 1


@pytest.mark.parametrize("value, accepted", [
    ("plain", True),
    ("waypoints", True),
    ("frame", False),  # a Frame value needs a conversion
    ("ints", False),
])
def test_dictionary_converts_only_without_conversions(hooks, two_robots, value, accepted):
    a, _ = two_robots
    values = {"plain": [0.0, 1.0], "waypoints": CartesianWaypoint(Frame()), "frame": Frame(), "ints": [0, 1]}
    if accepted:
        assert len(hooks.robot_point_entries({a: values[value]})) == 1
    else:
        with pytest.raises(TypeError):
            hooks.robot_point_entries({a: values[value]})


@pytest.mark.parametrize("argument, text", [
    ({None: [0.0]}, "A MultiRobotPoint is keyed by robots, not by None."),
    ({"UniversalUR5e": [0.0]}, None),
    ([], None),
])
def test_multi_robot_point_refuses_what_is_not_a_robot_map(argument, text):
    with pytest.raises(TypeError) as info:
        MultiRobotPoint(argument)
    if text is not None:
        assert str(info.value) == text


# --- pickled states -------------------------------------------------------------------

def test_waypoint_state():
    w = Waypoint([0.0, 1.0], [0.1, 0.1], [0.0, 0.0])
    w.name, w.tags = "w", ["t"]
    assert w.__getstate__() == ([0.0, 1.0], [0.1, 0.1], [0.0, 0.0])
    back = pickle.loads(pickle.dumps(w))
    assert (back.position, back.velocity, back.acceleration, back.name, back.tags) == (
        [0.0, 1.0], [0.1, 0.1], [0.0, 0.0], "", [])


def test_cartesian_waypoint_state_drops_reference_config():
    cw = CartesianWaypoint(Frame(x=1), Frame(y=2), Frame(z=3), [0.5])
    back = pickle.loads(pickle.dumps(cw))
    assert [f.matrix for f in (back.position, back.velocity, back.acceleration)] == [
        f.matrix for f in (cw.position, cw.velocity, cw.acceleration)]
    assert back.reference_config is None
    state = cw.__getstate__()
    assert state[0] is not cw.position  # copies, not views


def test_region_states():
    r = Region([0, 1], [2, 3])
    r.min_acceleration = [-1, -2]
    back = pickle.loads(pickle.dumps(r))
    assert [back.min_position, back.max_position, back.min_velocity, back.max_velocity, back.min_acceleration,
            back.max_acceleration] == [[0.0, 1.0], [2.0, 3.0], [], [], [-1.0, -2.0], []]
    cr = CartesianRegion(*[bound(i, 0, 0, 0.5, 0.25) for i in range(6)])
    assert copy.copy(cr).reference_config is None
    cr.reference_config = [1.0, 2.0]
    for clone in (copy.copy(cr), pickle.loads(pickle.dumps(cr))):
        assert bounds_of(clone) == bounds_of(cr) and clone.reference_config == [1.0, 2.0]


def pickle_error(text):
    return f"\n[morvek.exception.pickle]\n\t{text}\n"


# A state is read whole or refused with the type and the item at fault.
@pytest.mark.parametrize("cls, state, error, text", [
    (Waypoint, [[1.0], [1.0], [1.0]], TypeError, None),
    (Waypoint, ([1.0], [1.0]), morvek.MorvekError, pickle_error("The pickled state of Waypoint must hold 3 items, got 2.")),
    (Waypoint, ([1], [2], [3], "extra"), morvek.MorvekError,
     pickle_error("The pickled state of Waypoint must hold 3 items, got 4.")),
    (Waypoint, (1.0, [1.0], [1.0]), morvek.MorvekError,
     pickle_error("Item 0 of the pickled state of Waypoint cannot be read: it is a float.")),
    (Waypoint, ([1.0], None, [1.0]), morvek.MorvekError,
     pickle_error("Item 1 of the pickled state of Waypoint cannot be read: it is a NoneType.")),
    (CartesianWaypoint, (Frame(), None, Frame()), TypeError, None),  # pybind11 refuses a state holding None
    (CartesianWaypoint, (Frame(),) * 4, morvek.MorvekError,
     pickle_error("The pickled state of CartesianWaypoint must hold 3 items, got 4.")),
    (Region, ([0.0],) * 5, morvek.MorvekError, pickle_error("The pickled state of Region must hold 6 items, got 5.")),
    (CartesianRegionBound, (1.0,) * 6, morvek.MorvekError,
     pickle_error("The pickled state of CartesianRegionBound must hold 5 items, got 6.")),
    (CartesianRegionBound, (1.0, 2.0, "z", 0.0, 0.0), morvek.MorvekError,
     pickle_error("Item 2 of the pickled state of CartesianRegionBound cannot be read: it is a str.")),
    (CartesianRegion, (None,) * 7, TypeError, None),
    (CartesianRegion, (bound(0, 0, 0),) * 6 + ("x",), morvek.MorvekError,
     pickle_error("Item 6 of the pickled state of CartesianRegion cannot be read: it is a str.")),
    (CartesianRegion, (bound(0, 0, 0),) * 6, morvek.MorvekError,
     pickle_error("The pickled state of CartesianRegion must hold 7 items, got 6.")),
])
def test_setstate_errors(cls, state, error, text):
    obj = cls.__new__(cls)
    with pytest.raises(error) as info:
        obj.__setstate__(state)
    if text is not None:
        assert str(info.value) == text


# --- JointType ------------------------------------------------------------------------

def test_joint_type():
    assert [int(t) for t in (JointType.Revolute, JointType.Continuous, JointType.Prismatic, JointType.Fixed)] == [
        0, 1, 2, 3]
    assert JointType(2) == JointType.Prismatic and morvek.Prismatic is JointType.Prismatic
    assert not (JointType.Revolute == 0) and JointType.Revolute != 0
    assert JointType.Revolute == JointType(0)
    with pytest.raises(TypeError):
        JointType.Revolute < JointType.Fixed
    assert pickle.loads(pickle.dumps(JointType.Fixed)) == JointType.Fixed


# --- texts ----------------------------------------------------------------------------

TEXTS = [
    (Waypoint.__doc__, "A joint-space waypoint with possible position, velocity, and/or\nacceleration values.\n\n"
                       "The Waypoint class represents a point in the joint space of a robot\nwith associated "
                       "position, velocity, and acceleration values."),
    (Waypoint.__init__.__doc__,
     "__init__(*args, **kwargs)\nOverloaded function.\n\n"
     "1. __init__(self: morvek.Waypoint, position: list[float]) -> None\n\n"
     "Construct a waypoint with given position and zero velocity and\nacceleration.\n\n"
     "Parameter ``position``:\n    The joint position to initialize the waypoint.\n\n"
     "2. __init__(self: morvek.Waypoint, position: list[float], velocity: list[float]) -> None\n\n"
     "Construct a waypoint with given position and velocity and zero\nacceleration.\n\n"
     "Parameter ``position``:\n    The joint position to initialize the waypoint.\n\n"
     "Parameter ``velocity``:\n    The joint velocity to initialize the waypoint.\n\n"
     "3. __init__(self: morvek.Waypoint, position: list[float], velocity: list[float], "
     "acceleration: list[float]) -> None\n\n"
     "Construct a waypoint with given position, velocity, and acceleration.\n\n"
     "Parameter ``position``:\n    The joint position to initialize the waypoint.\n\n"
     "Parameter ``velocity``:\n    The joint velocity to initialize the waypoint.\n\n"
     "Parameter ``acceleration``:\n    The joint acceleration to initialize the waypoint.\n"),
    (Waypoint.position.__doc__, "The joint position at the waypoint."),
    (Waypoint.acceleration.__doc__, "The joint acceleration at the waypoint."),
    (Waypoint.is_within.__doc__, "is_within(self: morvek.Waypoint, other: morvek.Waypoint) -> bool\n"),
    (CartesianWaypoint.__init__.__doc__.split("\n\n3. ")[1],
     "__init__(self: morvek.CartesianWaypoint, position: morvek.Frame, velocity: morvek.Frame, "
     "acceleration: morvek.Frame, reference_config: Optional[list[float]] = None) -> None\n\n"
     "Construct a Cartesian waypoint with given position, velocity, and\nacceleration.\n\n"
     "Parameter ``position``:\n    The position frame to initialize the waypoint.\n\n"
     "Parameter ``velocity``:\n    The velocity frame to initialize the waypoint.\n\n"
     "Parameter ``acceleration``:\n    The acceleration frame to initialize the waypoint.\n\n"
     "Parameter ``reference_config``:\n    An optional joint configuration for inverse kinematics.\n"),
    (CartesianWaypoint.position.__doc__, "Frame of the position."),
    (CartesianWaypoint.reference_config.__doc__,
     "An optional joint position that is used as a reference for inverse\nkinematics."),
    (Region.__init__.__doc__,
     "__init__(self: morvek.Region, min_position: list[float], max_position: list[float]) -> None\n"),
    (Region.max_acceleration.__doc__, "Maximum acceleration boundary of the region."),
    (Region.is_within.__doc__,
     "is_within(self: morvek.Region, other: morvek.Waypoint) -> bool\n\n"
     "Check if a given waypoint is within the region.\n\nParameter ``other``:\n    The waypoint to check.\n\n"
     "Returns:\n    true If the waypoint is within the region's boundaries.\n\n"
     "Returns:\n    false If the waypoint is not within the region's boundaries.\n\n"
     "This method checks if the given waypoint's position, velocity, and\nacceleration fall within the "
     "respective boundaries defined by the\nregion.\n"),
    (CartesianRegionBound.__init__.__doc__,
     "__init__(self: morvek.CartesianRegionBound, x: float, y: float, z: float, gamma: float = 0.0, "
     "alpha: float = 0.0) -> None\n"),
    (CartesianRegionBound.gamma.__doc__, "The rotational component around the z-axis (yaw)."),
    (CartesianRegion.__init__.__doc__.split("\n\n")[1],
     "1. __init__(self: morvek.CartesianRegion, min_position: morvek.CartesianRegionBound, "
     "max_position: morvek.CartesianRegionBound, reference_config: Optional[list[float]] = None) -> None"),
    (CartesianRegion.reference_config.__doc__, "Reference configuration for the region, if any."),
    (CartesianRegion.min_velocity.__doc__, "Minimum velocity boundary of the region."),
    (MultiRobotPoint.__init__.__doc__,
     "__init__(self: morvek.MultiRobotPoint, map: dict[morvek.Robot, Union[list[float], morvek.Waypoint, "
     "morvek.CartesianWaypoint]]) -> None\n"),
    (MultiRobotPoint.__doc__, None),
    (JointType.__doc__, "Types of joints that can be present in the robot.\n\nMembers:\n\n"
                        "  Revolute : A revolute joint that allows rotation.\n\n"
                        "  Continuous : A continuous joint that allows unlimited rotation.\n\n"
                        "  Prismatic : A prismatic joint that allows linear motion.\n\n"
                        "  Fixed : A fixed joint that does not allow any motion."),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_registration_order():
    order = ["Obstacle", "Waypoint", "CartesianWaypoint", "MultiRobotPoint", "Region", "CartesianRegionBound",
             "CartesianRegion", "JointType", "Robot", "RobotArm"]
    assert [n for n in vars(morvek) if n in order] == order
