"""Planner's motion requests: the registry, the overloads of plan, plan_async and plan_path, the lock."""
import asyncio
import math
import os
import pathlib
import sys
import threading
import time

import pytest

import morvek
from helpers import (UR5E_GOAL, UR5E_START, assert_followable, block_straight_segment, refusal_in_capped_child,
                     run_capped)
from morvek import (BimanualMotion, CartesianWaypoint, Environment, Frame, FutureExpectedTrajectory, LinearMotion,
                    LinearPath, LinearSection, LowLevelMotion, MorvekError, Motion, Path, PathCommand,
                    PathFollowingMotion, Planner, PlanningError, Region, Trajectory, Waypoint, robots)
from test_planner import PLAN_DOC, POINT, SELF, slow_planner

START, GOAL = UR5E_START, UR5E_GOAL
# A third configuration free of collision, for starts and goals passed at the call.
OTHER = [0.6, -1.4, 1.4, -1.7, -1.6, 0.2]

EXACT = "Optional[Union[list[float], morvek.Waypoint, morvek.CartesianWaypoint, morvek.MultiRobotPoint]]"
ANY = ("Union[morvek.BimanualMotion, morvek.LinearMotion, morvek.LowLevelMotion, morvek.Motion, "
       "morvek.PathFollowingMotion]")
EXPECTED = "Expected[morvek.Trajectory, morvek.PlanningError]"
EXPECTED_PATH = "Expected[morvek.PathCommand, morvek.PlanningError]"
ENDS = f"start: {EXACT} = None, goal: {EXACT} = None"
ENDS_DOC = ("Parameter ``start``:\n    The exact start position of the motion.\n\nParameter ``goal``:\n"
            "    The exact goal position of the motion.\n\nReturns:\n"
            "    The computed trajectory or std::nullopt if the planning failed.")


def kind_doc(kind):
    return (f"Plans a {kind} motion.\n\nParameter ``motion``:\n    The {kind} motion to plan.\n\nReturns:\n"
            "    The computed trajectory or std::nullopt if the planning failed.")


PLAN_OVERLOADS = [
    (f"start: {POINT}, goal: {POINT}", EXPECTED, PLAN_DOC),
    (f"name: str, {ENDS}", EXPECTED,
     "Plans a time-optimized, collision-free, and jerk-limited motion given\nthe motion name. In case the motion was "
     "specified by a start or goal\nregion, the respective exact start or goal positions needs to be\npassed.\n\n"
     "Parameter ``name``:\n    The name of the motion to plan.\n\n" + ENDS_DOC),
    (f"motion: morvek.Motion, {ENDS}", EXPECTED,
     "Plans a collision-free point-to-point motion.\n\nParameter ``motion``:\n    The motion to plan.\n\n" + ENDS_DOC),
    ("motion: morvek.LinearMotion", EXPECTED, kind_doc("linear")),
    ("motion: morvek.LowLevelMotion", EXPECTED, kind_doc("low-level")),
    ("motion: morvek.PathFollowingMotion", EXPECTED, kind_doc("path-following")),
    ("motion: morvek.BimanualMotion", EXPECTED, kind_doc("bimanual")),
    (f"motions: list[{ANY}]", "Expected[list[morvek.Trajectory], morvek.PlanningError]",
     "Plans a feasible sequence of motions.\n\nParameter ``motions``:\n    The sequence of motions to plan.\n\n"
     "Returns:\n    The computed sequence of trajectories or std::nullopt if the\n    planning failed."),
]
ASYNC_OVERLOADS = [(f"start: {POINT}, goal: {POINT}", "morvek.FutureExpectedTrajectory", None),
                   (f"motion: morvek.Motion, {ENDS}", "morvek.FutureExpectedTrajectory", None),
                   ("motion: morvek.LinearMotion", "morvek.FutureExpectedTrajectory", None)]
PATH_OVERLOADS = [(f"motion: morvek.Motion, {ENDS}", EXPECTED_PATH, None),
                  ("motion: morvek.BimanualMotion", EXPECTED_PATH, None)]


def overloaded(name, overloads):
    """The docstring pybind11 gives a method of several overloads, each with its signature and docstring."""
    entries = ["%d. %s(%s, %s) -> %s\n" % (i + 1, name, SELF, args, result) + ("\n%s\n" % doc if doc else "")
               for i, (args, result, doc) in enumerate(overloads)]
    return "%s(*args, **kwargs)\nOverloaded function.\n\n" % name + "\n".join(entries)


TEXTS = [
    (Planner.add_motion.__doc__,
     f"add_motion({SELF}, motion: {ANY}) -> None\n\nAdd (or update when name already exists) a motion to the "
     "planner\n\nParameter ``motion``:\n    The motion to add, can be of any type.\n"),
    (Planner.get_motion.__doc__,
     f"get_motion({SELF}, name: str) -> {ANY}\n\nGet a motion by its name\n\nParameter ``name``:\n    The name of "
     "the motion to retrieve.\n\nReturns:\n    The AnyMotion object associated with the given name.\n"),
    (Planner.load_motion_plan.__doc__,
     f"load_motion_plan({SELF}, file: os.PathLike) -> None\n\nLoad a *.morvek-plan motion plan for accelerating the "
     "planning\ncalculation.\n\nParameter ``file``:\n    The path to the *.morvek-plan file to load.\n"),
    (Planner.plan.__doc__, overloaded("plan", PLAN_OVERLOADS)),
    (Planner.plan_async.__doc__, overloaded("plan_async", ASYNC_OVERLOADS)),
    (Planner.plan_path.__doc__, overloaded("plan_path", PATH_OVERLOADS)),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


# --- fixtures -----------------------------------------------------------------------------------

@pytest.fixture
def planner(seeded_planner):
    return seeded_planner


@pytest.fixture
def dual():
    left, right = robots.UniversalUR5e(), robots.UniversalUR5e()
    left.name, right.name = "left", "right"
    return robots.DualArm(left, right)


@pytest.fixture
def dual_planner(dual):
    dual.left.base = Frame.from_translation(0.0, 0.5, 0.0)
    dual.right.base = Frame.from_translation(0.0, -0.5, 0.0)
    planner = Planner(Environment(dual), 0.01)
    planner.set_seed(5)
    return planner


def shifted(arm, joints, dx=0.0, dy=0.0, dz=0.0):
    """The TCP at `joints`, moved in the base frame."""
    tcp = arm.calculate_tcp(joints)
    return Frame.from_translation(dx, dy, dz) * tcp


def linear_motion(arm, name=""):
    return LinearMotion(name, arm, START, CartesianWaypoint(shifted(arm, START, dz=0.1)))


def low_level_motion(arm, name="", minimum_duration=3.0):
    motion = LowLevelMotion(name, arm)
    motion.start, motion.goal = Waypoint(START), Waypoint(GOAL)
    motion.minimum_duration = minimum_duration
    return motion


def path_motion(arm, name="", velocity=0.05):
    path = Path(LinearPath(arm.calculate_tcp(START), shifted(arm, START, dz=0.1)))
    motion = PathFollowingMotion(name, arm, path, velocity)
    motion.reference_config = START
    return motion


def bimanual_motion(dual, name=""):
    start = {dual.left: START, dual.right: START}
    goal = {dual.left: GOAL, dual.right: OTHER}
    return BimanualMotion(name, dual, start, goal)


def assert_tcp_on_the_line_up(arm, result):
    """The trajectory moves the TCP from its pose at START along the straight line 0.1 m up (as the linear and
    path-following motions below ask), within a millimetre, and ends at its top."""
    assert_followable(result, arm)
    a, b = arm.calculate_tcp(START).translation, shifted(arm, START, dz=0.1).translation
    direction = [q - p for p, q in zip(a, b)]
    length = math.sqrt(sum(d * d for d in direction))
    for q in result.positions:
        rel = [x - y for x, y in zip(arm.calculate_tcp(q).translation, a)]
        along = sum(r * d for r, d in zip(rel, direction)) / length
        assert sum(r * r for r in rel) - along * along < 1e-6
    assert math.dist(arm.calculate_tcp(result.positions[-1]).translation, b) < 1e-6


# --- overload choice ----------------------------------------------------------------------------
# Each case calls `plan` in one form and checks what only the overload of that form plans.

def by_name(planner, arm, *args, **kwargs):
    planner.add_motion(Motion("stored", arm, START, GOAL))
    return planner.plan(*args, **kwargs)


ROUTES = {
    "two points": (lambda p, arm: p.plan(START, GOAL), (START, GOAL)),
    "name": (lambda p, arm: by_name(p, arm, "stored"), (START, GOAL)),
    "name, goal keyword": (lambda p, arm: by_name(p, arm, "stored", goal=OTHER), (START, OTHER)),
    "name keyword, both ends": (lambda p, arm: by_name(p, arm, name="stored", start=OTHER, goal=START),
                                (OTHER, START)),
    "name, positional Waypoint ends": (lambda p, arm: by_name(p, arm, "stored", Waypoint(OTHER), Waypoint(START)),
                                       (OTHER, START)),
    "motion": (lambda p, arm: p.plan(Motion(arm, START, GOAL)), (START, GOAL)),
    "motion keyword, goal keyword": (lambda p, arm: p.plan(motion=Motion(arm, START, GOAL), goal=OTHER),
                                     (START, OTHER)),
    "motion, positional ends": (lambda p, arm: p.plan(Motion(arm, START, GOAL), OTHER, START), (OTHER, START)),
}


@pytest.mark.parametrize("route", ROUTES)
def test_plan_point_to_point_overloads_pass_their_ends(planner, arm, route):
    call, (start, goal) = ROUTES[route]
    assert_followable(call(planner, arm), arm, start, goal)


def test_plan_by_name_of_a_motion_not_stored_is_a_planning_error(planner):
    assert planner.plan("missing") == PlanningError.MotionNotFound
    assert planner.plan(name="missing", goal=GOAL) == PlanningError.MotionNotFound


@pytest.mark.parametrize("keyword", [False, True])
def test_plan_of_a_linear_motion_moves_the_tcp_on_a_line(planner, arm, keyword):
    motion = linear_motion(arm)
    assert_tcp_on_the_line_up(arm, planner.plan(motion=motion) if keyword else planner.plan(motion))


@pytest.mark.parametrize("keyword", [False, True])
def test_plan_of_a_low_level_motion_keeps_its_minimum_duration(planner, arm, keyword):
    motion = low_level_motion(arm, minimum_duration=3.0)
    result = planner.plan(motion=motion) if keyword else planner.plan(motion)
    assert_followable(result, arm, START, GOAL)
    assert result.duration >= 3.0 - 1e-9


@pytest.mark.parametrize("keyword", [False, True])
def test_plan_of_a_path_following_motion_follows_the_path(planner, arm, keyword):
    motion = path_motion(arm)
    assert_tcp_on_the_line_up(arm, planner.plan(motion=motion) if keyword else planner.plan(motion))
    assert motion.feasible_velocity == pytest.approx(0.05)


@pytest.mark.parametrize("keyword", [False, True])
def test_plan_of_a_bimanual_motion_moves_both_arms(dual_planner, dual, keyword):
    motion = bimanual_motion(dual)
    result = dual_planner.plan(motion=motion) if keyword else dual_planner.plan(motion)
    assert_followable(result, dual, START + START, GOAL + OTHER)


def lifted(joints):
    """The arm's shoulder and elbow turned: its TCP higher, still free of the other arm."""
    return [joints[0], joints[1] + 0.15, joints[2] - 0.2] + joints[3:]


def coordinated_motion(dual, retraction, approach):
    """Both arms from START as one body, the left (default) leader lifting its TCP, with linear sections."""
    motion = BimanualMotion("carry", dual, {dual.left: START, dual.right: START}, {dual.left: lifted(START)})
    motion.is_coordinated = True
    motion.linear_retraction = retraction
    motion.linear_approach = approach
    return motion


def assert_held(dual, result):
    """The right (follower) TCP at its start offset to the left's on every sample, the samples followable."""
    assert_followable(result, dual)
    def offset(q):
        return dual.left.calculate_tcp(q[:6]).inverse() * dual.right.calculate_tcp(q[6:])
    held = offset(result.positions[0])
    for q in result.positions:
        now = offset(q)
        assert now.translational_distance(held) < 1e-6 and now.angular_distance(held) < 1e-6


def off_line(arm, positions):
    """The largest distance of the arm's TCP at `positions` from the segment between the first and last."""
    a, b = (arm.calculate_tcp(positions[i]).translation for i in (0, -1))
    d = [y - x for x, y in zip(a, b)]
    length2 = sum(x * x for x in d)
    worst = 0.0
    for q in positions:
        p = arm.calculate_tcp(q).translation
        lam = min(max(sum((x - y) * z for x, y, z in zip(p, a, d)) / length2, 0.0), 1.0)
        worst = max(worst, math.dist(p, [y + lam * z for y, z in zip(a, d)]))
    return worst


def test_plan_of_a_coordinated_bimanual_motion_with_linear_sections(dual_planner, dual):
    back_off = Frame.from_translation(0.0, 0.0, -0.05)
    # The leader retracts, the follower's approach alone moves the pair.
    motion = coordinated_motion(dual, {dual.left: LinearSection(back_off)}, {dual.right: LinearSection(back_off)})
    result = dual_planner.plan(motion)
    assert type(result) is Trajectory, result
    assert result.positions[0] == pytest.approx(START + START, abs=1e-12)
    assert result.positions[-1][:6] == pytest.approx(lifted(START), abs=1e-12)
    assert_held(dual, result)
    command = dual_planner.plan_path(motion)
    assert type(command) is PathCommand, command
    segments = command.segments
    assert segments[0].is_cartesian_linear and segments[-1].is_cartesian_linear
    retracted = result.get_step_closest_to(segments[0].goal)
    approach = result.get_step_closest_to(segments[-2].goal)
    for arm, part in ((dual.left, slice(0, 6)), (dual.right, slice(6, 12))):
        assert off_line(arm, [q[part] for q in result.positions[:retracted + 1]]) < 1e-6
        assert off_line(arm, [q[part] for q in result.positions[approach:]]) < 1e-6


def test_coordinated_follower_sections_that_cannot_be_kept_are_refused(dual_planner, dual):
    back_off = Frame.from_translation(0.0, 0.0, -0.05)
    turning = coordinated_motion(dual, None, {dual.right: LinearSection(Frame.from_euler(0, 0, -0.05, 0, 0, 0.3))})
    assert dual_planner.plan(turning) == PlanningError.NotSupported
    other = coordinated_motion(dual, {dual.left: LinearSection(back_off),
                                      dual.right: LinearSection(Frame.from_translation(0.0, 0.0, -0.08))}, None)
    with pytest.raises(MorvekError, match="follower arm right"):
        dual_planner.plan(other)


def test_plan_by_name_of_a_bimanual_motion_takes_both_arms_joints(dual_planner, dual):
    dual_planner.add_motion(bimanual_motion(dual, "both"))
    assert_followable(dual_planner.plan("both", goal=OTHER + GOAL), dual, START + START, OTHER + GOAL)
    assert_followable(dual_planner.plan("both", Waypoint(GOAL + OTHER), START + START), dual, GOAL + OTHER,
                      START + START)
    assert dual_planner.plan("both", goal=GOAL) == PlanningError.DegreesOfFreedom


@pytest.mark.parametrize("wrap", [list, tuple])
@pytest.mark.parametrize("keyword", [False, True])
def test_plan_of_a_sequence_of_mixed_motions(planner, arm, wrap, keyword):
    motions = wrap([Motion("to goal", arm, START, GOAL), low_level_motion(arm, "back", minimum_duration=0.0),
                    linear_motion(arm, "up")])
    motions[1].start, motions[1].goal = Waypoint(GOAL), Waypoint(START)
    result = planner.plan(motions=motions) if keyword else planner.plan(motions)
    assert type(result) is list and [type(t) for t in result] == [Trajectory] * 3, result
    assert [t.motion for t in result] == ["to goal", "back", "up"]
    for trajectory in result:
        assert_followable(trajectory, arm)
    for before, after in zip(result, result[1:]):
        assert after.positions[0] == pytest.approx(before.positions[-1], abs=1e-9)


def test_plan_of_a_sequence_returns_the_first_failure(planner, arm):
    motions = [Motion(arm, START, GOAL), Motion(arm, GOAL, [0.0, 0.0])]
    assert planner.plan(motions) == PlanningError.DegreesOfFreedom


@pytest.mark.parametrize("args", [([1.0, 2.0],), ([Motion(START, GOAL), "x"],), (None,), (3,)],
                         ids=["floats", "str item", "None", "int"])
def test_plan_refuses_what_is_no_request(planner, args):
    with pytest.raises(TypeError, match="plan"):
        planner.plan(*args)


def test_a_str_is_a_name_never_a_sequence_of_motions(planner):
    assert planner.plan("ab") == PlanningError.MotionNotFound
    with pytest.raises(TypeError, match="plan"):
        planner.plan(motions="ab")


def with_goal(motion, goal):
    motion.goal = goal
    return motion


BAD_REQUESTS = {
    "empty path": (lambda arm: PathFollowingMotion(arm, Path(), 0.05), "empty"),
    "zero velocity": (lambda arm: path_motion(arm, velocity=0.0), "velocity"),
    "negative velocity": (lambda arm: path_motion(arm, velocity=-1.0), "velocity"),
    "low-level NaN goal": (lambda arm: with_goal(low_level_motion(arm), Waypoint([math.nan] * 6)), "finite"),
    "NaN goal": (lambda arm: Motion(arm, START, [math.nan] * 6), PlanningError.GoalOutsideLimits),
    "wrong degrees of freedom": (lambda arm: Motion(arm, START, [0.0] * 5), PlanningError.DegreesOfFreedom),
    "linear, wrong degrees of freedom": (lambda arm: LinearMotion(arm, START, [0.0] * 5),
                                         PlanningError.DegreesOfFreedom),
}


@pytest.mark.parametrize("case", BAD_REQUESTS)
def test_bad_requests_are_planning_errors_or_library_errors(planner, arm, case):
    make, outcome = BAD_REQUESTS[case]
    if isinstance(outcome, str):
        with pytest.raises(MorvekError, match=outcome):
            planner.plan(make(arm))
    else:
        assert planner.plan(make(arm)) == outcome
    # The lock was taken back: the planner plans on.
    assert_followable(planner.plan(Motion(arm, START, GOAL)), arm, START, GOAL)


# Limits that cannot be limits, set as the binding sets them (no check there), or as a URDF or the speed
# factor gives them: refused at once, never planned for a while into an internal error.
UNUSABLE_LIMITS = {
    "zero velocity": ("max_velocity", [0.0] * 6),
    "negative jerk": ("max_jerk", [-1.0] * 6),
    "NaN acceleration": ("max_acceleration", [math.nan] * 6),
    "infinite velocity": ("max_velocity", [math.inf] * 6),
    "three of six velocities": ("max_velocity", [1.0] * 3),
    "seven jerks": ("max_jerk", [100.0] * 7),
    "minimum above maximum": ("min_position", [4.0] * 6),
    "NaN maximum position": ("max_position", [math.nan] * 6),
    "subnormal jerk": ("max_jerk", [5e-324] * 6),
    "subnormal acceleration": ("max_acceleration", [5e-324] * 6),
    "subnormal velocity, as a URDF's 4.9e-324": ("max_velocity", [4.9e-324] * 6),
    "speed factor of 5e-324": lambda arm: arm.set_speed(5e-324),
    "jerk of 1e50": ("max_jerk", [1e50] * 6),
    "velocity of 1e200, as a URDF's": ("max_velocity", [1e200] * 6),
    "velocity over acceleration beyond the doubles": lambda arm: (
        setattr(arm, "max_velocity", [1e12] * 6), setattr(arm, "max_acceleration", [1e-300] * 6)),
}

# Every kind of request: a free straight plan, one that has to search, and the motion kinds.
REQUEST_KINDS = {
    "free": lambda arm, free, blocked: free.plan(START, GOAL),
    "searched": lambda arm, free, blocked: blocked.plan(START, GOAL),
    "motion": lambda arm, free, blocked: blocked.plan(Motion(arm, START, GOAL)),
    "linear": lambda arm, free, blocked: free.plan(linear_motion(arm)),
    "low-level": lambda arm, free, blocked: free.plan(low_level_motion(arm)),
    "path-following": lambda arm, free, blocked: free.plan(path_motion(arm)),
    "sequence": lambda arm, free, blocked: free.plan([Motion(arm, START, GOAL), linear_motion(arm)]),
}


@pytest.mark.parametrize("kind", REQUEST_KINDS)
@pytest.mark.parametrize("limits", UNUSABLE_LIMITS)
def test_every_plan_of_a_robot_whose_limits_cannot_be_limits_says_joint_limits_exceeded(limits, kind):
    arm = robots.UniversalUR5e()
    change = UNUSABLE_LIMITS[limits]
    change(arm) if callable(change) else setattr(arm, *change)
    free, blocked = Planner(Environment(arm), 0.01), Planner(Environment(arm), 0.01)
    block_straight_segment(blocked.environment, arm)
    assert REQUEST_KINDS[kind](arm, free, blocked) == PlanningError.JointLimitsExceeded


def test_a_joint_without_position_bounds_still_plans(arm, planner):
    arm.min_position, arm.max_position = [-math.inf] * 6, [math.inf] * 6
    assert_followable(planner.plan(START, GOAL), arm, START, GOAL)


# --- the registry -------------------------------------------------------------------------------

def registered(arm, dual):
    """One motion of each kind, with the change made to it after it was added and the field that shows it."""
    return {
        "Motion": (Motion("m", arm, START, GOAL), "goal", OTHER),
        "LinearMotion": (linear_motion(arm, "m"), "ignore_collisions", False),
        "LowLevelMotion": (low_level_motion(arm, "m"), "minimum_duration", 9.0),
        "PathFollowingMotion": (path_motion(arm, "m"), "velocity", 0.5),
        "BimanualMotion": (bimanual_motion(dual, "m"), "is_coordinated", True),
    }


@pytest.mark.parametrize("kind", ["Motion", "LinearMotion", "LowLevelMotion", "PathFollowingMotion",
                                  "BimanualMotion"])
def test_registry_stores_and_returns_copies(planner, arm, dual, kind):
    motion, field, changed = registered(arm, dual)[kind]
    before = getattr(motion, field)
    planner.add_motion(motion)
    setattr(motion, field, changed)
    got = planner.get_motion("m")
    assert type(got) is type(motion) and type(got).__name__ == kind and got is not motion
    assert got.name == "m" and getattr(got, field) == before
    setattr(got, field, changed)
    assert getattr(planner.get_motion("m"), field) == before
    # Adding under the same name replaces the stored motion.
    planner.add_motion(motion)
    assert getattr(planner.get_motion("m"), field) == changed


def test_registry_keeps_path_segments_of_its_own(planner, arm):
    segment = LinearPath(arm.calculate_tcp(START), shifted(arm, START, dz=0.1))
    motion = PathFollowingMotion("m", arm, Path(segment), 0.05)
    planner.add_motion(motion)
    goal = segment.goal.translation
    segment.goal = Frame.from_translation(9.0, 9.0, 9.0)
    got = planner.get_motion("m")
    assert got.path.segments[0].goal.translation == goal
    got.path.segments[0].goal = Frame.from_translation(8.0, 8.0, 8.0)
    assert planner.get_motion("m").path.segments[0].goal.translation == goal


def test_get_motion_of_an_unknown_name_raises(planner, arm):
    with pytest.raises(MorvekError, match="missing"):
        planner.get_motion("missing")


@pytest.mark.parametrize("value", ["m", None, [Motion(START, GOAL)], Waypoint(START)])
def test_add_motion_refuses_what_is_no_motion(planner, value):
    with pytest.raises(TypeError, match="add_motion"):
        planner.add_motion(value)


@pytest.fixture
def blocked_planner(env, arm):
    """A planner whose scene blocks the straight segment from START to GOAL."""
    block_straight_segment(env, arm)
    planner = Planner(env, 0.01)
    planner.set_seed(5)
    return planner


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_motion_plan_file_round_trip(blocked_planner, arm, hooks, tmp_path, as_path):
    file = tmp_path / "cell.morvek-plan"
    hooks.save_motion_plan(blocked_planner, file, 200)
    assert blocked_planner.load_motion_plan(as_path(file)) is None
    assert_followable(blocked_planner.plan(Motion(arm, START, GOAL)), arm, START, GOAL)


@pytest.mark.parametrize("fault", ["another scene", "truncated", "missing"])
@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_load_motion_plan_refuses_a_file_not_for_the_scene(blocked_planner, hooks, tmp_path, fault, as_path):
    file = tmp_path / "cell.morvek-plan"
    if fault == "another scene":
        other = Environment(robots.UniversalUR5e())
        hooks.save_motion_plan(Planner(other, 0.01), file, 50)
    elif fault == "truncated":
        hooks.save_motion_plan(blocked_planner, file, 50)
        file.write_bytes(file.read_bytes()[:-3])
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError, match="cell.morvek-plan"):
        blocked_planner.load_motion_plan(as_path(file))


# A save that fails leaves what was at the path as it was, and no file beside it: the plan is written beside
# the target and renamed over it. Each save runs in a child with a time limit (a FIFO used to block it for ever).
FAILED_MOTION_PLAN_SAVES = {
    "disk full": ("resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))",
                  lambda path: path.write_text("old"), "writing failed: File too large"),
    "fifo": ("", os.mkfifo, "it is not a regular file (a FIFO)"),
    "no folder": ("", None, "cannot create a temporary file beside it: No such file or directory"),
}


@pytest.mark.parametrize("case", FAILED_MOTION_PLAN_SAVES)
def test_a_failed_motion_plan_save_keeps_what_was_there(build_dir, tmp_path, case):
    limit, make, reason = FAILED_MOTION_PLAN_SAVES[case]
    path = tmp_path / "cell.morvek-plan" if make else tmp_path / "missing" / "cell.morvek-plan"
    if make:
        make(path)
    before = sorted(p.name for p in tmp_path.iterdir())
    result = run_capped(f"""
        import resource, signal, sys
        sys.path.insert(0, {build_dir!r})
        import morvek, _morvek_testhooks as hooks
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        planner = morvek.Planner(morvek.Environment(morvek.robots.UniversalUR5e()), 0.01)
        {limit}
        try:
            hooks.save_motion_plan(planner, {str(path)!r}, 300)
        except morvek.MorvekError as e:
            print(str(e).strip().splitlines()[-1].strip())
    """, 2048, timeout=60)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "cannot save motion plan file '%s': %s" % (path, reason), result.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    if case == "disk full":
        assert path.read_text() == "old"


def sparse(size):
    def make(path):
        with open(path, "wb") as f:
            f.truncate(size)
    return make


def linked_to(target):
    return lambda path: os.symlink(target, path)


# What is at the path, and the end of the refusal. Each is loaded in a child under a memory cap and a time
# limit: a FIFO used to block for ever, /dev/zero and large files to be read whole before any check.
HOSTILE_MOTION_PLANS = {
    "fifo": (os.mkfifo, "it is not a regular file (a FIFO)"),
    "link to /dev/zero": (linked_to("/dev/zero"), "it is not a regular file (a character device)"),
    "directory": (os.mkdir, "it is a directory"),
    "sparse 8 GiB": (sparse(8 << 30), "it has 8589934592 bytes, more than the limit of 268435456 bytes"),
    "200 MiB of zeros": (sparse(200 << 20), "is not a motion plan file."),
    "text": (lambda path: path.write_text("MVKPLAN"), "is not a motion plan file."),
}


@pytest.mark.parametrize("case", HOSTILE_MOTION_PLANS)
def test_load_motion_plan_refuses_what_is_no_motion_plan_file_at_once(tmp_path, case):
    make, reason = HOSTILE_MOTION_PLANS[case]
    path = tmp_path / "cell.morvek-plan"
    make(path)
    refusal = refusal_in_capped_child(f"morvek.Planner(morvek.Environment(morvek.robots.UniversalUR5e()))"
                                      f".load_motion_plan({str(path)!r})", 1024, timeout=60)
    assert refusal.startswith("MorvekLoadProjectError ") and str(path) in refusal and refusal.endswith(reason)


@pytest.mark.parametrize("value", [3, None])
def test_load_motion_plan_refuses_what_is_no_path(planner, value):
    with pytest.raises(TypeError, match="load_motion_plan"):
        planner.load_motion_plan(value)


def test_registry_plans_the_stored_copy(planner, arm):
    motion = Motion("stored", arm, START, GOAL)
    planner.add_motion(motion)
    motion.goal = OTHER
    result = planner.plan("stored")
    assert_followable(result, arm, START, GOAL)
    assert result.motion == "stored"


# --- asynchronous plans -------------------------------------------------------------------------

def test_plan_async_of_a_linear_motion_is_awaited(planner, arm):
    async def main():
        return await planner.plan_async(linear_motion(arm))

    future = planner.plan_async(motion=linear_motion(arm))
    assert type(future) is FutureExpectedTrajectory
    result = asyncio.run(main())
    assert_followable(result, arm, START)
    assert result.positions == future.get().positions


def test_plan_async_of_a_motion_passes_its_ends(planner, arm):
    future = planner.plan_async(Motion(arm, START, GOAL), goal=OTHER)
    assert type(future) is FutureExpectedTrajectory
    assert_followable(future.get(), arm, START, OTHER)
    assert_followable(planner.plan_async(motion=Motion(arm, START, GOAL)).get(), arm, START, GOAL)


@pytest.mark.parametrize("make", [lambda arm, dual: low_level_motion(arm), lambda arm, dual: path_motion(arm),
                                  lambda arm, dual: bimanual_motion(dual), lambda arm, dual: "m"],
                         ids=["LowLevelMotion", "PathFollowingMotion", "BimanualMotion", "name"])
def test_plan_async_refuses_other_requests(planner, arm, dual, make):
    with pytest.raises(TypeError, match="plan_async"):
        planner.plan_async(make(arm, dual))


# --- plan_path ----------------------------------------------------------------------------------

def test_plan_path_of_a_motion_returns_a_path_command(planner, arm):
    result = planner.plan_path(Motion(arm, START, GOAL))
    assert type(result) is PathCommand, result
    assert result.start == pytest.approx(START, abs=1e-9)
    assert result.segments[-1].goal == pytest.approx(GOAL, abs=1e-9)
    ended = planner.plan_path(motion=Motion(arm, START, GOAL), goal=OTHER)
    assert type(ended) is PathCommand and ended.segments[-1].goal == pytest.approx(OTHER, abs=1e-9)
    assert planner.plan_path(Motion(arm, START, [0.0])) == PlanningError.DegreesOfFreedom


def test_plan_path_of_a_bimanual_motion_returns_a_path_command(dual_planner, dual):
    result = dual_planner.plan_path(bimanual_motion(dual))
    assert type(result) is PathCommand, result
    assert result.start == pytest.approx(START + START, abs=1e-9)
    assert result.segments[-1].goal == pytest.approx(GOAL + OTHER, abs=1e-9)


@pytest.mark.parametrize("make", [lambda arm: linear_motion(arm), lambda arm: low_level_motion(arm),
                                  lambda arm: path_motion(arm), lambda arm: "m"],
                         ids=["LinearMotion", "LowLevelMotion", "PathFollowingMotion", "name"])
def test_plan_path_refuses_other_requests(planner, arm, make):
    with pytest.raises(TypeError, match="plan_path"):
        planner.plan_path(make(arm))


# --- the lock and the motion passed ---------------------------------------------------------------

def test_feasible_velocity_is_written_back_into_the_motion(planner, arm):
    motion = path_motion(arm, velocity=20.0)
    motion.soft_failure = True
    result = planner.plan(motion)
    assert type(result) is Trajectory, result
    assert 0.0 < motion.feasible_velocity < 20.0
    assert motion.velocity == 20.0


def ends_of(result):
    """The first and last joint positions of a trajectory or a path command."""
    if type(result) is PathCommand:
        return result.start, result.segments[-1].goal
    assert type(result) is Trajectory, result
    return result.positions[0], result.positions[-1]


@pytest.mark.parametrize("method", ["plan", "plan_path"])
def test_plan_releases_the_lock_and_reads_a_copy_of_the_motion(env, arm, method):
    planner = slow_planner(env, arm, 1000.0)
    motion = Motion(arm, START, GOAL)
    results = []
    thread = threading.Thread(target=lambda: results.append(getattr(planner, method)(motion)))
    # With a long switch interval the new thread keeps the interpreter lock
    # until the call releases it: the motion is changed only after the call took it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread.start()
    finally:
        sys.setswitchinterval(interval)
    changes = 0
    while thread.is_alive():
        motion.goal = OTHER
        motion.goal = [0.0]
        motion.waypoints = [OTHER]
        changes += 1
        time.sleep(0.001)
    thread.join()
    start, goal = ends_of(results[0])
    assert start == pytest.approx(START, abs=1e-9) and goal == pytest.approx(GOAL, abs=1e-9)
    assert planner.last_calculation_duration >= 1000.0
    # A second of planning: holding the lock, it would have let this thread
    # change the motion once or twice at most.
    assert changes > 20


# --- motions through waypoints and sections --------------------------------------------------------

def speed(velocity):
    return math.sqrt(sum(v * v for v in velocity))


def test_a_motion_passes_its_waypoint_and_joins_its_sections_without_stopping(planner, arm):
    motion = Motion(arm, START, GOAL)
    motion.waypoints = [OTHER]
    motion.linear_retraction = LinearSection(Frame.from_translation(0.0, 0.0, -0.1))
    motion.linear_approach = LinearSection(Frame.from_translation(0.0, 0.0, -0.05))
    result = planner.plan(motion)
    assert_followable(result, arm, START, GOAL)
    assert speed(result.velocities[result.positions.index(OTHER)]) > 0.0
    assert all(speed(v) > 0.0 for v in result.velocities[1:-1])
    # Without a smooth transition the robot stops where the approach begins.
    motion.linear_approach = LinearSection(Frame.from_translation(0.0, 0.0, -0.05), smooth_transition=False)
    stopped = planner.plan(motion)
    assert_followable(stopped, arm, START, GOAL)
    assert min(speed(v) for v in stopped.velocities[1:-1]) == 0.0


def test_a_motion_to_a_region_through_a_waypoint_ends_in_the_region(planner, arm):
    low, high = [g - 0.1 for g in GOAL], [g + 0.1 for g in GOAL]
    motion = Motion(arm, START, Region(low, high))
    motion.waypoints = [OTHER]
    result = planner.plan(motion)
    assert_followable(result, arm, START)
    assert OTHER in result.positions
    assert all(lo <= q <= hi for lo, q, hi in zip(low, result.positions[-1], high))


# Points given with a velocity or acceleration: the motion passes each in the state it gives, continuously
# (each one a sample of the trajectory), or the request is refused where that state cannot be kept. The next
# leg once started from rest where a waypoint's leg ended moving (about 500 rad/s^2 against 10.5).
TURNING = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0]  # [rad/s]
LOWER = [0.3, -1.5, 1.5, -1.65, -1.6, 0.1]


def moving(joints, velocity=TURNING):
    return Waypoint(joints, velocity)


def motion_through(arm, waypoints, start=START, **fields):
    motion = Motion(arm, start, GOAL)
    motion.waypoints = waypoints
    for name, value in fields.items():
        setattr(motion, name, value)
    return motion


def joined_sequence(planner, arm, then):
    """A motion to OTHER, arriving there moving, then `then` from where it ended: both trajectories, the
    second starting in the state the first ended in."""
    result = planner.plan([Motion(arm, START, moving(OTHER)), then])
    if type(result) is not list:
        return result
    first, second = result
    assert_followable(first, arm, START, moving(OTHER))
    assert_followable(second, arm, moving(OTHER))
    return second


def coordinated_through(dual, waypoint):
    motion = BimanualMotion("", dual, {dual.left: START, dual.right: START}, {dual.left: lifted(START)})
    motion.is_coordinated = True
    motion.waypoints = [{dual.left: waypoint}]
    return motion


def low_level_from_the_end(arm):
    motion = LowLevelMotion(arm)
    motion.start, motion.goal = Waypoint([]), Waypoint(GOAL)
    return motion


# case: (plan, robot, the states passed in order, else the planning error)
MOVING_POINTS = {
    "Motion through a moving waypoint": (
        lambda p, arm, dp, dual: p.plan(motion_through(arm, [moving(OTHER)])), "arm", [moving(OTHER)]),
    "Motion through two moving waypoints": (
        lambda p, arm, dp, dual: p.plan(motion_through(arm, [moving(LOWER, [0.5] + [0.0] * 5), moving(OTHER)])),
        "arm", [moving(LOWER, [0.5] + [0.0] * 5), moving(OTHER)]),
    "Motion without collision checks through a moving waypoint": (
        lambda p, arm, dp, dual: p.plan(motion_through(arm, [moving(OTHER)], ignore_collisions=True)), "arm",
        [moving(OTHER)]),
    "Motion without collision checks from a moving start": (
        lambda p, arm, dp, dual: p.plan(motion_through(arm, [OTHER], start=moving(START), ignore_collisions=True)),
        "arm", [moving(START)]),
    "Motion from a moving start with initial waypoints": (
        lambda p, arm, dp, dual: p.plan(motion_through(arm, [], start=moving(START), initial_waypoints=[OTHER])),
        "arm", [moving(START)]),
    "BimanualMotion through a moving waypoint": (
        lambda p, arm, dp, dual: dp.plan(bimanual_through(dual)), "dual",
        [Waypoint(OTHER + OTHER, TURNING + [0.0] * 6)]),
    "a sequence going on from a moving goal": (
        lambda p, arm, dp, dual: joined_sequence(p, arm, low_level_from_the_end(arm)), "arm", []),
    "a coordinated BimanualMotion through a moving waypoint": (
        lambda p, arm, dp, dual: dp.plan(coordinated_through(dual, moving(lifted(START), [0.05] + [0.0] * 5))),
        "dual", PlanningError.NotSupported),
    "a LinearMotion from a moving start": (
        lambda p, arm, dp, dual: p.plan(LinearMotion(arm, moving(START), CartesianWaypoint(
            shifted(arm, START, dz=0.1)))), "arm", PlanningError.NotSupported),
    "a Motion retracting from a moving start": (
        lambda p, arm, dp, dual: p.plan(motion_through(arm, [], start=moving(START), linear_retraction=LinearSection(
            Frame.from_translation(0.0, 0.0, -0.05)))), "arm", PlanningError.NotSupported),
    "a Motion through a moving TCP pose": (
        lambda p, arm, dp, dual: p.plan(motion_through(arm, [CartesianWaypoint(
            arm.calculate_tcp(OTHER), Frame.from_translation(0.1, 0.0, 0.0))])), "arm", PlanningError.NotSupported),
    "a sequence going on linearly from a moving goal": (
        lambda p, arm, dp, dual: joined_sequence(p, arm, LinearMotion(arm, [], CartesianWaypoint(
            shifted(arm, OTHER, dz=0.1)))), "arm", PlanningError.NotSupported),
}


def bimanual_through(dual):
    motion = bimanual_motion(dual)
    motion.waypoints = [{dual.left: moving(OTHER), dual.right: OTHER}]
    return motion


@pytest.mark.parametrize("case", MOVING_POINTS)
def test_moving_points_are_passed_in_their_state_or_refused(planner, arm, dual_planner, dual, case):
    plan, robot, expected = MOVING_POINTS[case]
    result = plan(planner, arm, dual_planner, dual)
    if type(expected) is PlanningError:
        assert result == expected, result
        return
    robot = arm if robot == "arm" else dual
    assert_followable(result, robot)
    samples = list(zip(result.positions, result.velocities, result.accelerations))
    at = 0
    for state in expected:
        dof = len(state.position)
        wanted = (list(state.position), list(state.velocity) or [0.0] * dof, list(state.acceleration) or [0.0] * dof)
        at = samples.index(wanted, at)


def passes_in_order(trajectory, positions, tolerance):
    """Whether the trajectory passes every one of `positions`, in order, within `tolerance` per joint: looked
    at on the straight steps between its samples (a motion within the acceleration limit A leaves a step of h
    seconds by at most A h^2 / 8, some 5e-6 rad here)."""
    samples, k = trajectory.positions, 0
    for position in positions:
        while k + 1 < len(samples):
            a, b = samples[k], samples[k + 1]
            along = sum((w - x) * (y - x) for w, x, y in zip(position, a, b))
            length = sum((y - x) ** 2 for x, y in zip(a, b))
            s = min(max(along / length, 0.0), 1.0) if length > 0 else 0.0
            if max(abs(x + s * (y - x) - w) for w, x, y in zip(position, a, b)) <= tolerance + 1e-5:
                break
            k += 1
        else:
            return False
    return True


# A low-level motion through more positions than are passed exactly (15): it passes every one, in order,
# within the waypoint tolerance (1e-3 rad per joint). The filter once kept at most 15 of them whatever the
# rest: going back and forth, [O, S, G] * 400 gave the direct move from S to G.
WAVE = [[0.6 * math.sin(k / 50.0), -1.6 + 0.3 * math.sin(k / 30.0), 1.6, -1.6, -1.6, 0.2 * math.cos(k / 40.0)]
        for k in range(1, 200)]
MANY_POSITIONS = {
    "back and forth, [O, S, G] * 6": [OTHER, START, GOAL] * 6,
    "back and forth, [O, S, G] * 40": [OTHER, START, GOAL] * 40,
    "a dense wave of 199 positions": WAVE,
}


@pytest.mark.parametrize("case", MANY_POSITIONS)
def test_a_low_level_motion_passes_every_one_of_many_positions(planner, arm, case):
    motion = LowLevelMotion(arm)
    motion.start, motion.goal = Waypoint(START), Waypoint(GOAL)
    motion.intermediate_positions = MANY_POSITIONS[case]
    result = planner.plan(motion)
    assert_followable(result, arm, START, GOAL)
    assert passes_in_order(result, MANY_POSITIONS[case], 1e-3)


# One budget for a whole call: every motion of a list shares the clock of the
# call, and the minimum is spread over it, never beyond the maximum. A budget
# per motion made 40 motions take 40 budgets. The bounds are generous (many
# times the budget, far below what a budget per motion takes).
def back_and_forth(arm, count, make):
    return [make(arm, *((START, GOAL) if k % 2 == 0 else (GOAL, START))) for k in range(count)]


def low_level_between(arm, start, goal):
    motion = LowLevelMotion(arm)
    motion.start, motion.goal = Waypoint(start), Waypoint(goal)
    return motion


ONE_BUDGET_CASES = {
    # 40 searched motions around the box, each of which would improve for the whole budget of 20 ms.
    "Motion": (lambda arm: back_and_forth(arm, 40, Motion), 20.0, 0.3),
    # 2000 quick motions under 2 ms: together far more than the budget.
    "LowLevelMotion": (lambda arm: back_and_forth(arm, 2000, low_level_between), 2.0, 1.0),
}


@pytest.mark.parametrize("kind", ONE_BUDGET_CASES)
def test_one_budget_for_a_whole_call(env, arm, kind):
    make, budget, bound = ONE_BUDGET_CASES[kind]
    block_straight_segment(env, arm)
    planner = Planner(env, 0.01)
    planner.min_calculation_duration = 1000.0
    planner.max_calculation_duration = budget
    motions = make(arm)
    began = time.monotonic()
    result = planner.plan(motions)
    assert time.monotonic() - began < bound
    assert type(result) is list or result == PlanningError.PathNotFound
    if kind == "LowLevelMotion":
        assert result == PlanningError.PathNotFound  # the budget ran out before the last motions began


# Every kind of request looks at the budget while it runs, not only as it
# begins: a long low-level motion (its sampling), line, path or linear section
# under a budget of 1 ms stops with PathNotFound well before it would end
# without one. The bound is
# relative to the same request without a budget (at least several
# milliseconds, however slow the build), and the quickest of a few budgeted
# runs is taken, so a busy machine cannot fail it.
def far_line(arm, ignore_collisions=True):
    motion = LinearMotion(arm, START, CartesianWaypoint(shifted(arm, START, dx=-1.0)))
    motion.ignore_collisions = ignore_collisions
    return motion


def zigzag(arm, soft_failure=False):
    corners = [shifted(arm, START, dx=0.1 * (k % 2), dz=0.01 * k) for k in range(10)]
    motion = PathFollowingMotion(arm, Path.from_waypoints(corners, None if soft_failure else 0.02),
                                 10.0 if soft_failure else 0.05)
    motion.reference_config = START
    motion.soft_failure = soft_failure
    return motion


def long_sections(arm):
    motion = Motion(arm, START, OTHER)
    motion.linear_retraction = LinearSection(Frame.from_translation(0.0, 0.0, 0.2))
    motion.linear_approach = LinearSection(Frame.from_translation(0.0, 0.0, 0.2))
    return motion


def long_low_level(arm):
    # 400,000 samples: sampling them is nearly all of the plan.
    motion = low_level_between(arm, START, GOAL)
    motion.minimum_duration = 4000.0
    return motion


def low_level_through_many(arm):
    # 199 positions weaving about the straight line: the search for the
    # states to pass them with is nearly all of the plan.
    motion = low_level_between(arm, START, GOAL)
    motion.intermediate_positions = [[a + k / 200 * (b - a) + 0.02 * math.sin(0.4 * math.pi * k + j)
                                      for j, (a, b) in enumerate(zip(START, GOAL))] for k in range(1, 200)]
    return motion


BUDGETED_REQUESTS = {
    "LowLevelMotion, long": long_low_level,
    "LowLevelMotion through many positions": low_level_through_many,
    "LinearMotion": far_line,
    "LinearMotion, collisions checked": lambda arm: far_line(arm, ignore_collisions=False),
    "PathFollowingMotion": zigzag,
    "PathFollowingMotion, lowered velocity": lambda arm: zigzag(arm, soft_failure=True),
    "Motion with linear sections": long_sections,
}


@pytest.mark.parametrize("kind", BUDGETED_REQUESTS)
def test_every_request_kind_stops_when_its_budget_is_spent(env, arm, kind):
    motion = BUDGETED_REQUESTS[kind](arm)
    planner = Planner(env, 0.01)
    began = time.monotonic()
    unbudgeted = planner.plan(motion)
    whole = time.monotonic() - began
    assert type(unbudgeted) is Trajectory, unbudgeted
    planner.max_calculation_duration = 1.0
    quickest = math.inf
    for _ in range(5):
        began = time.monotonic()
        result = planner.plan(motion)
        quickest = min(quickest, time.monotonic() - began)
        assert result == PlanningError.PathNotFound
    assert quickest < whole / 3


def test_the_minimum_is_spread_over_a_list(env, arm):
    block_straight_segment(env, arm)
    planner = Planner(env, 0.01)
    planner.min_calculation_duration = 300.0
    planner.set_seed(3)
    result = planner.plan(back_and_forth(arm, 3, Motion))
    assert type(result) is list and len(result) == 3
    # The minimum is the call's, not each motion's (three would take 900 ms).
    assert 300.0 <= planner.last_calculation_duration < 700.0
