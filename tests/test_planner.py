"""Planner: construction, settings, point-to-point planning, the lock, transfer and the loaders."""
import gc
import json
import math
import os
import pathlib
import re
import sys
import threading
import time

import pytest

import morvek
from helpers import (UR5E_GOAL, UR5E_START, assert_followable, block_straight_segment, f32, refusal_in_capped_child,
                     run_python)
from morvek import (Box, CartesianWaypoint, DynamicRobotTrajectory, Environment, Frame, FutureExpectedTrajectory,
                    MorvekError, Motion, Planner, PlanningError, Region, Trajectory, Waypoint)

SELF = "self: morvek.Planner"
POINT = ("Union[list[float], morvek.Waypoint, morvek.CartesianWaypoint, morvek.MultiRobotPoint, morvek.Region, "
         "morvek.CartesianRegion]")
PLAN_DOC = ("Plans a time-optimized, collision-free, and jerk-limited motion from\nstart to goal.\n\n"
            "Parameter ``start``:\n    The start point of the motion.\n\nParameter ``goal``:\n"
            "    The goal point of the motion.\n\nReturns:\n    The computed trajectory or std::nullopt if the "
            "planning failed.")
TRANSFER_DOC = (
    "Transfers a trajectory from one robot to another.\n\nCalculate a trajectory for another robot that follows "
    "the TCP of the\noriginal robot given the trajectory. This method does not check for\nconstraints of the new "
    "robot.\n\nParameter ``trajectory``:\n    The trajectory to follow.\n\nParameter ``robot_from``:\n"
    "    The original robot to transfer from.\n\nParameter ``robot_to``:\n    The new robot to transfer to.\n\n"
    "Parameter ``offset``:\n    Optional offset between the from and to robot's TCP.\n\nReturns:\n"
    "    The transferred trajectory or std::nullopt if the planning failed.")
INIT_DOCS = [
    ("environment: morvek.Environment, delta_time: float",
     "Create a planner with an environment and a specific delta time\nparameter.\n\nParameter ``environment``:\n"
     "    The environment to plan the robot motions in.\n\nParameter ``delta_time``:\n"
     "    The time step for sampling the trajectories in [s]."),
    ("robot: morvek.Robot, delta_time: float",
     "Create a planner with the robot inside an empty environment and a\nspecific delta time parameter.\n\n"
     "Parameter ``robot``:\n    The robot to plan the motions for.\n\nParameter ``delta_time``:\n"
     "    The time step for sampling the trajectories in [s]."),
    ("environment: morvek.Environment",
     "Create a planner with an environment.\n\nParameter ``environment``:\n"
     "    The environment to plan the robot motions in."),
    ("robot: morvek.Robot",
     "Create a planner with the robot inside an empty environment.\n\nParameter ``robot``:\n"
     "    The robot to plan the motions for."),
]
FLOAT_SETTINGS = ["pre_eps_steering", "pre_eps_collision", "pre_max_steps", "initial_perturbation_scale",
                  "perturbation_scale_change", "meaningful_loss_improvement"]
INT_SETTINGS = ["pre_optimization_steps", "perturbation_change_steps", "max_optimization_steps", "max_break_steps"]
BUDGETS = ["min_calculation_duration", "max_calculation_duration"]
PROPERTY_DOCS = {
    "environment": "The current environment to plan robot motions in",
    "delta_time": "The time step for sampling the trajectories in [s]. Usually, this\nshould correspond to the "
                  "control rate of the robot.",
    "last_calculation_duration": "The calculation duration of the last full trajectory computation",
    "last_intermediate_positions": "",
    "pre_eps_steering": "Steering epsilon in the pre-planning stage [rad]",
    "pre_eps_collision": "Resolution of the collision checking in the pre-planning stage [rad]",
    "pre_max_steps": "Maximum number of steps in the pre-planning stage before a solution is\nnot found",
    "pre_optimization_steps": "Number of samples for optimization after finding a solution in the\n"
                              "pre-plannning stage",
    "initial_perturbation_scale": "Initial perturbation for the trajectory optimization",
    "perturbation_change_steps": "Steps without improvement after which the perturbation scale is\nadapted",
    "perturbation_scale_change": "Change of the perturbation if no improvement could be found recently",
    "max_optimization_steps": "Maximum number of optimization steps",
    "max_break_steps": "Max number of steps without improvement before early stopping",
    "meaningful_loss_improvement": "A meaningful relative improvement to avoid stopping",
    "min_calculation_duration": "The minimum compute budget (that the planner can use regardless)",
    "max_calculation_duration": "The maximum compute budget (that won't be exceeded)",
    "dynamic_robot_trajectories": "Pairs of robot-trajectories that are used for dynamic collision\n"
                                  "checking (e.g. of moving robots)",
}
ACCESSORS = {
    "environment": ("morvek.Environment", "morvek.Environment"),
    "delta_time": ("float", None),
    "last_calculation_duration": ("float", None),
    "last_intermediate_positions": ("list[list[float]]", None),
    "min_calculation_duration": ("Optional[float]", "Optional[float]"),
    "max_calculation_duration": ("Optional[float]", "Optional[float]"),
    "dynamic_robot_trajectories": ("list[morvek.DynamicRobotTrajectory]", "list[morvek.DynamicRobotTrajectory]"),
}
ACCESSORS.update({name: ("float", "float") for name in FLOAT_SETTINGS})
ACCESSORS.update({name: ("int", "int") for name in INT_SETTINGS})

# `plan` and `plan_async` have further overloads: their texts are checked
# whole in test_planner_requests.py.
TEXTS = [
    (Planner.__doc__, None),
    (Planner.__init__.__doc__,
     "__init__(*args, **kwargs)\nOverloaded function.\n\n" + "\n".join(
         "%d. __init__(%s, %s) -> None\n\n%s\n" % (i + 1, SELF, args, doc) for i, (args, doc) in enumerate(INIT_DOCS))),
    (Planner.set_seed.__doc__,
     "set_seed(%s, seed: Optional[int]) -> None\n\nSet the seed of the planner's random number generator\n\n"
     "Parameter ``seed``:\n    The seed to set. If no seed is provided, the generator will be\n"
     "    seeded with a random value.\n" % SELF),
    (Planner.transfer_trajectory.__doc__,
     "transfer_trajectory(%s, trajectory: morvek.Trajectory, robot_from: morvek.RobotArm, robot_to: morvek.RobotArm, "
     "offset: morvek.Frame = Frame()) -> Expected[morvek.Trajectory, morvek.PlanningError]\n\n%s\n"
     % (SELF, TRANSFER_DOC)),
    (Planner.load_from_json_file.__doc__,
     "load_from_json_file(file: os.PathLike, base_path: os.PathLike) -> morvek.Planner\n"),
    (Planner.load_from_project_file.__doc__,
     "load_from_project_file(file: os.PathLike) -> morvek.Planner\n\nLoads a planner from a project file.\n\n"
     "Parameter ``file``:\n    The path to the project file.\n\nReturns:\n"
     "    A shared pointer to the loaded Planner object.\n"),
    (Planner.load_from_studio.__doc__,
     "load_from_studio(name: str) -> morvek.Planner\n\nLoads a planner from a Studio project. Make sure to have "
     "the access\ntoken set as an environment variable.\n\nParameter ``name``:\n    The name of the Studio project."
     "\n\nReturns:\n    A shared pointer to the loaded Planner object.\n"),
]
TEXTS += [(getattr(Planner, name).__doc__, doc) for name, doc in PROPERTY_DOCS.items()]


def types_only(signature):
    """An accessor's signature without its argument names (self, arg0, arg1)."""
    return re.sub(r"\b(self|arg[0-9]): ", "", signature.split("\n")[0])


TEXTS += [(types_only(getattr(Planner, name).fget.__doc__), "(morvek.Planner) -> %s" % get)
          for name, (get, _) in ACCESSORS.items()]
TEXTS += [(types_only(getattr(Planner, name).fset.__doc__), "(morvek.Planner, %s) -> None" % put)
          for name, (_, put) in ACCESSORS.items() if put]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_registration_order():
    names = list(vars(morvek))
    assert names[names.index("DynamicRobotTrajectory"):names.index("robots") + 1] == [
        "DynamicRobotTrajectory", "Planner", "robots"]
    members = [n for n in vars(Planner) if not n.startswith("_")]
    assert members == list(PROPERTY_DOCS) + [
        "set_seed", "add_motion", "get_motion", "load_motion_plan", "transfer_trajectory", "plan", "plan_async",
        "plan_path", "load_from_json_file", "load_from_project_file", "load_from_studio"]
    assert [n for n in ACCESSORS if getattr(Planner, n).fset is None] == [
        "delta_time", "last_calculation_duration", "last_intermediate_positions"]


# --- construction and settings ---------------------------------------------------------------

@pytest.fixture
def planner(env):
    return Planner(env, 0.01)


def test_constructors_share_the_environment_and_the_robot(env, arm):
    assert Planner(env, 0.004).delta_time == 0.004
    assert Planner(env).environment is env
    by_robot = Planner(arm, 0.002)
    assert by_robot.delta_time == 0.002
    assert isinstance(by_robot.environment, Environment)
    assert by_robot.environment.get_robots()[0] is arm
    assert Planner(arm).environment.get_robots()[0] is arm
    # Without a step, the robot's control rate sets it.
    assert Planner(arm).delta_time == pytest.approx(1.0 / arm.control_rate)


def test_constructors_refuse_what_is_no_environment_or_robot(env):
    with pytest.raises(TypeError):
        Planner()
    with pytest.raises(TypeError):
        Planner(env, "0.01")
    with pytest.raises(MorvekError):
        Planner(None)


def test_environment_reads_back_the_same_object_and_can_be_replaced(planner, env, arm):
    assert planner.environment is env
    other = Environment(arm)
    planner.environment = other
    assert planner.environment is other
    with pytest.raises(MorvekError, match="environment"):
        planner.environment = None
    assert planner.environment is other
    with pytest.raises(TypeError):
        planner.environment = arm


@pytest.mark.parametrize("name", ["delta_time", "last_calculation_duration", "last_intermediate_positions"])
def test_read_only_properties(planner, name):
    with pytest.raises(AttributeError):
        setattr(planner, name, getattr(planner, name))


@pytest.mark.parametrize("name", FLOAT_SETTINGS)
def test_float_settings_take_floats_and_ints(planner, name):
    assert isinstance(getattr(planner, name), float)
    setattr(planner, name, 0.125)
    assert getattr(planner, name) == 0.125
    setattr(planner, name, 10)
    assert getattr(planner, name) == 10.0 and isinstance(getattr(planner, name), float)
    with pytest.raises(TypeError):
        setattr(planner, name, "1.0")
    with pytest.raises(TypeError):
        setattr(planner, name, None)


@pytest.mark.parametrize("name", INT_SETTINGS)
@pytest.mark.parametrize("value", [-1, 2.0, 2 ** 64, "2", None])
def test_int_settings_refuse_floats_negatives_and_overflow(planner, name, value):
    before = getattr(planner, name)
    with pytest.raises(TypeError):
        setattr(planner, name, value)
    assert getattr(planner, name) == before


@pytest.mark.parametrize("name", INT_SETTINGS)
@pytest.mark.parametrize("value", [0, 7, 2 ** 64 - 1])
def test_int_settings_store_unsigned_values(planner, name, value):
    assert isinstance(getattr(planner, name), int)
    setattr(planner, name, value)
    assert getattr(planner, name) == value


@pytest.mark.parametrize("name", BUDGETS)
def test_budgets_are_optional_single_precision(planner, name):
    setattr(planner, name, 0.1)
    assert getattr(planner, name) == 0.10000000149011612 == f32(0.1)
    setattr(planner, name, 3)
    assert getattr(planner, name) == 3.0
    setattr(planner, name, None)
    assert getattr(planner, name) is None
    with pytest.raises(TypeError):
        setattr(planner, name, "0.1")


@pytest.mark.parametrize("seed", [None, 0, 1, 2 ** 32 - 1])
def test_set_seed_accepts(planner, seed):
    assert planner.set_seed(seed) is None


@pytest.mark.parametrize("args", [(), (-1,), (2 ** 32,), (1.0,), ("1",)])
def test_set_seed_refuses(planner, args):
    with pytest.raises(TypeError):
        planner.set_seed(*args)


# --- dynamic robot trajectories --------------------------------------------------------------

def dynamic(arm, offset, id_=""):
    t = Trajectory(6)
    t.id = id_
    return DynamicRobotTrajectory(t, arm, offset)


def test_dynamic_trajectories_are_copied_in(planner, arm):
    assert planner.dynamic_robot_trajectories == []
    given = dynamic(arm, 0.5, "a")
    planner.dynamic_robot_trajectories = [given, dynamic(arm, 1.5, "b")]
    given.time_offset = 9.0
    stored = planner.dynamic_robot_trajectories
    assert [(d.time_offset, d.trajectory.id) for d in stored] == [(0.5, "a"), (1.5, "b")]
    assert stored[0].robot is arm
    planner.dynamic_robot_trajectories = (dynamic(arm, 2.0),)
    assert [d.time_offset for d in planner.dynamic_robot_trajectories] == [2.0]
    planner.dynamic_robot_trajectories = []
    assert planner.dynamic_robot_trajectories == []


@pytest.mark.parametrize("value", ["ab", b"ab", [1.0], None, [None]])
def test_dynamic_trajectories_refuse_what_does_not_convert(planner, arm, value):
    planner.dynamic_robot_trajectories = [dynamic(arm, 1.0)]
    with pytest.raises(TypeError):
        planner.dynamic_robot_trajectories = value
    assert [d.time_offset for d in planner.dynamic_robot_trajectories] == [1.0]


def test_dynamic_trajectory_elements_refer_to_the_stored_entries(planner, arm):
    planner.dynamic_robot_trajectories = [dynamic(arm, 0.5, "a")]
    listed = planner.dynamic_robot_trajectories
    listed[0].time_offset = 4.0
    listed[0].trajectory.id = "changed"
    listed.append(dynamic(arm, 1.0))
    del listed[0]
    stored = planner.dynamic_robot_trajectories
    assert [(d.time_offset, d.trajectory.id) for d in stored] == [(4.0, "changed")]


def test_dynamic_trajectory_element_keeps_the_planner_alive(env, arm):
    planner = Planner(env)
    planner.dynamic_robot_trajectories = [dynamic(arm, 0.5, "a")]
    element = planner.dynamic_robot_trajectories[0]
    trajectory = element.trajectory
    del planner
    gc.collect()
    element.time_offset += 1.0
    assert (element.time_offset, trajectory.id, element.robot is arm) == (1.5, "a", True)


@pytest.mark.parametrize("replacement", ["empty", "longer", "itself"])
def test_dynamic_trajectory_elements_survive_replacement(planner, arm, replacement):
    planner.dynamic_robot_trajectories = [dynamic(arm, 0.5, "a"), dynamic(arm, 1.5, "b")]
    first, second = planner.dynamic_robot_trajectories
    trajectory = second.trajectory
    new = {"empty": [], "longer": [dynamic(arm, k + 100.0) for k in range(50)], "itself": [second, first]}[replacement]
    planner.dynamic_robot_trajectories = new
    gc.collect()
    # Detached: each keeps the value it showed, and changes no longer reach the planner.
    assert (first.time_offset, second.time_offset, trajectory.id) == (0.5, 1.5, "b")
    first.time_offset = 7.0
    trajectory.id = "detached"
    assert 7.0 not in [d.time_offset for d in planner.dynamic_robot_trajectories]
    assert "detached" not in [d.trajectory.id for d in planner.dynamic_robot_trajectories]
    if replacement == "itself":
        assert [(d.time_offset, d.trajectory.id) for d in planner.dynamic_robot_trajectories] == [
            (1.5, "b"), (0.5, "a")]


# --- planning --------------------------------------------------------------------------------

START, GOAL = UR5E_START, UR5E_GOAL
OTHER = [0.6, -1.4, 1.4, -1.7, -1.6, 0.2]


def assert_plan_from_to(result, start, goal, robot):
    assert_followable(result, robot, start, goal)
    assert result.duration > 0.0


@pytest.mark.parametrize("wrap", [list, tuple, Waypoint])
def test_plan_two_points_returns_a_trajectory(planner, arm, wrap):
    planner.set_seed(7)
    result = planner.plan(wrap(START), goal=wrap(GOAL))
    assert_plan_from_to(result, START, GOAL, arm)
    assert isinstance(planner.last_calculation_duration, float) and planner.last_calculation_duration > 0.0
    assert all(len(p) == 6 and all(isinstance(v, float) for v in p) for p in planner.last_intermediate_positions)


def test_plan_to_a_cartesian_goal(planner, arm):
    target = arm.calculate_tcp(GOAL)
    result = planner.plan(START, CartesianWaypoint(target))
    assert_followable(result, arm, START)
    reached = arm.calculate_tcp(result.positions[-1])
    assert math.dist(reached.translation, target.translation) < 1e-6


def region(**bounds):
    """A region around GOAL (its position within 0.05) with the given velocity and acceleration bounds."""
    goal = Region([q - 0.05 for q in GOAL], [q + 0.05 for q in GOAL])
    for name, value in bounds.items():
        setattr(goal, name, value)
    return goal


# Region goals: every interval of the region holds the goal the trajectory ends in, or none holds one.
REGION_GOALS = {
    "position only": (region(), None),
    "a velocity interval": (region(min_velocity=[0.1] * 6, max_velocity=[0.2] * 6), None),
    "velocities below 0, the lower bound left out": (region(max_velocity=[-0.1] * 6), None),
    "accelerations above 0, the upper bound left out": (region(min_acceleration=[0.5] * 6), None),
    "an empty position interval": (Region(GOAL, [q - 0.1 for q in GOAL]), PlanningError.GoalOutsideLimits),
    "an empty velocity interval": (region(min_velocity=[0.5] * 6, max_velocity=[-0.6] * 6),
                                   PlanningError.GoalOutsideLimits),
    "an empty acceleration interval": (region(min_acceleration=[1.0] * 6, max_acceleration=[-1.0] * 6),
                                       PlanningError.GoalOutsideLimits),
    "a NaN velocity bound": (region(min_velocity=[math.nan] * 6), PlanningError.GoalOutsideLimits),
}


@pytest.mark.parametrize("case", REGION_GOALS)
def test_a_plan_to_a_region_ends_inside_it_or_is_refused(planner, arm, case):
    goal, refused = REGION_GOALS[case]
    result = planner.plan(START, goal)
    if refused is not None:
        assert result == refused, result
        return
    assert_followable(result, arm, START)
    assert goal.is_within(Waypoint(result.positions[-1], result.velocities[-1], result.accelerations[-1]))


def huge_limits(arm, value=1e12):
    arm.max_velocity = arm.max_acceleration = arm.max_jerk = [value] * 6


# Motions far shorter than the time step: every trajectory holds its start and its goal, the first and the
# last of at least two samples.
SHORT_MOTIONS = {
    "delta_time of 1e300": lambda env, arm: Planner(env, 1e300).plan(START, GOAL),
    "delta_time of 1e300, through a waypoint": lambda env, arm: Planner(env, 1e300).plan(
        shaped_motion(arm, waypoints=[OTHER])),
    "delta_time of 1e300, without collision checks": lambda env, arm: Planner(env, 1e300).plan(
        shaped_motion(arm, waypoints=[OTHER], ignore_collisions=True)),
    "the largest limits": lambda env, arm: (huge_limits(arm), Planner(env).plan(START, GOAL))[1],
    "the largest limits, through a waypoint": lambda env, arm: (
        huge_limits(arm), Planner(env).plan(shaped_motion(arm, waypoints=[OTHER])))[1],
    "the largest limits, without collision checks": lambda env, arm: (
        huge_limits(arm), Planner(env).plan(shaped_motion(arm, waypoints=[OTHER], ignore_collisions=True)))[1],
}


def shaped_motion(arm, **fields):
    motion = Motion(arm, START, GOAL)
    for name, value in fields.items():
        setattr(motion, name, value)
    return motion


@pytest.mark.parametrize("case", SHORT_MOTIONS)
def test_a_motion_shorter_than_the_time_step_keeps_its_start_and_goal(env, arm, case):
    result = SHORT_MOTIONS[case](env, arm)
    assert_plan_from_to(result, START, GOAL, arm)
    assert len(result.times) >= 2
    # A start equal to the goal stays one sample.
    assert len(Planner(env, 1e300).plan(START, START).times) == 1


def test_plan_is_deterministic_for_a_seed(planner, arm):
    results = []
    for _ in range(2):
        planner.set_seed(42)
        results.append(planner.plan(START, GOAL))
    assert_plan_from_to(results[0], START, GOAL, arm)
    assert results[0].positions == results[1].positions and results[0].times == results[1].times


def test_plan_failures_are_planning_errors(planner, arm):
    assert planner.plan([0.0, 0.0], [1.0, 1.0]) == PlanningError.DegreesOfFreedom
    tcp = arm.calculate_tcp(GOAL)
    planner.environment.add_obstacle(Box(0.3, 0.3, 0.3), tcp)
    result = planner.plan(START, GOAL)
    assert type(result) is PlanningError and result == PlanningError.Collision


def test_library_errors_are_raised_with_the_lock_taken_back(planner):
    planner.pre_eps_collision = -1.0
    with pytest.raises(MorvekError, match="pre_eps_collision"):
        planner.plan(START, GOAL)
    # The same fault in an asynchronous plan arrives as a value.
    assert planner.plan_async(START, GOAL).get() == PlanningError.Internal


def test_plan_refuses_arguments_that_match_no_overload(planner):
    with pytest.raises(TypeError, match="plan"):
        planner.plan(START)
    with pytest.raises(TypeError):
        planner.plan(START, GOAL, GOAL)


# A setting the plan cannot work with, named in the planner's own words; by
# every kind of request.
BAD_SETTINGS = [
    ("pre_eps_collision", math.inf, "finite and positive"),
    ("pre_eps_collision", math.nan, "finite and positive"),
    ("pre_eps_steering", 0.0, "finite and positive"),
    ("pre_eps_steering", math.inf, "finite and positive"),
    ("perturbation_scale_change", 0.0, "finite and positive"),
    ("pre_max_steps", math.nan, "finite and at least 0"),
    ("initial_perturbation_scale", -1.0, "finite and at least 0"),
    ("meaningful_loss_improvement", math.inf, "finite and at least 0"),
]


def low_level(arm):
    motion = morvek.LowLevelMotion(arm)
    motion.start, motion.goal = Waypoint(START), Waypoint(GOAL)
    return motion


REQUESTS = {
    "points": lambda planner, arm: planner.plan(START, GOAL),
    "Motion": lambda planner, arm: planner.plan(morvek.Motion(arm, START, GOAL)),
    "LowLevelMotion": lambda planner, arm: planner.plan(low_level(arm)),
    "sequence": lambda planner, arm: planner.plan([low_level(arm)]),
}


@pytest.mark.parametrize("request_kind", REQUESTS)
@pytest.mark.parametrize("name, value, words", BAD_SETTINGS)
def test_settings_are_checked_by_the_planner(planner, arm, name, value, words, request_kind):
    setattr(planner, name, value)
    with pytest.raises(MorvekError, match=f"The planner's {name} must be {words}"):
        REQUESTS[request_kind](planner, arm)


@pytest.mark.parametrize("name", BUDGETS)
@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan, 1e39])
def test_budgets_that_are_not_finite_are_refused(planner, name, value):
    setattr(planner, name, 5.0)
    with pytest.raises(MorvekError, match=f"{name} must be finite"):
        setattr(planner, name, value)
    assert getattr(planner, name) == 5.0


@pytest.mark.parametrize("budget", ["min_calculation_duration", "max_calculation_duration"])
def test_budgets_that_are_not_finite_are_refused_in_files(tmp_path, budget):
    path = tmp_path / "cell.json"
    path.write_text(json.dumps(dict(PROJECT, planner={budget: 1e39})))
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError, match=f"planner.{budget}"):
        Planner.load_from_project_file(path)


def test_the_maximum_budget_wins_over_a_huge_minimum(env, arm):
    block_straight_segment(env, arm)
    planner = Planner(env, 0.01)
    planner.min_calculation_duration = 1e38
    planner.max_calculation_duration = 50.0
    began = time.monotonic()
    result = planner.plan(START, GOAL)
    # A minimum of 1e38 ms spent would never end; the maximum ends it (a
    # generous bound: far below anything a spent minimum would take).
    assert time.monotonic() - began < 10.0
    if type(result) is Trajectory:
        assert_plan_from_to(result, START, GOAL, arm)
    else:
        assert type(result) is PlanningError


# Plans still queued or running when the interpreter exits end at once, and the exit waits for them to return
# before the library's static objects go (a daemon thread inside `plan` used to read them after they were gone).
IN_FLIGHT_AT_EXIT = {
    "queued through plan_async": "futures = [planner.plan_async(UR5E_START, UR5E_GOAL) for _ in range(3)]",
    "daemon threads inside plan": "[threading.Thread(target=planner.plan, args=(UR5E_START, UR5E_GOAL), daemon=True)"
                                  ".start() for _ in range(3)]; time.sleep(0.2)",
    "daemon thread inside a long sampling": "m = morvek.LowLevelMotion(arm); m.start, m.goal = morvek.Waypoint("
                                            "UR5E_START), morvek.Waypoint(UR5E_GOAL); m.minimum_duration = 3000.0; "
                                            "threading.Thread(target=morvek.Planner(env, 0.002).plan, args=(m,), "
                                            "daemon=True).start(); time.sleep(0.05)",
}


@pytest.mark.parametrize("case", IN_FLIGHT_AT_EXIT)
def test_plans_in_flight_do_not_hold_up_the_exit(case):
    result = run_python(f"""
        import threading, time
        import morvek
        from morvek import robots
        from helpers import UR5E_START, UR5E_GOAL, block_straight_segment
        arm = robots.UniversalUR5e()
        env = morvek.Environment(arm)
        block_straight_segment(env, arm)
        planner = morvek.Planner(env)
        planner.min_calculation_duration = 1e38
        {IN_FLIGHT_AT_EXIT[case]}
        print("in flight", flush=True)
    """, env={"PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "in flight\n"
    assert "Sanitizer" not in result.stderr and "runtime error" not in result.stderr, result.stderr


def slow_planner(env, arm, milliseconds):
    """A planner whose plans take at least `milliseconds`: the straight segment is blocked, and the minimum
    budget is spent improving the path found around the obstacle."""
    block_straight_segment(env, arm)
    planner = Planner(env, 0.01)
    planner.min_calculation_duration = milliseconds
    planner.max_calculation_duration = milliseconds + 60000.0
    planner.perturbation_scale_change = 1.0  # the steps never shrink to nothing before the minimum is spent
    planner.set_seed(3)
    return planner


def test_plan_releases_the_interpreter_lock(env, arm):
    planner = slow_planner(env, arm, 1000.0)
    entered, done = threading.Event(), threading.Event()
    ticks = []

    def tick():
        entered.wait()
        while not done.is_set():
            ticks.append(None)
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    entered.set()
    result = planner.plan(START, GOAL)
    done.set()
    thread.join()
    assert_plan_from_to(result, START, GOAL, arm)
    assert planner.last_calculation_duration >= 1000.0
    # A second of planning: holding the lock, it would have let the other
    # thread tick once or twice at most.
    assert len(ticks) > 20


def test_plan_runs_on_a_snapshot_while_other_threads_change_the_planner(env, arm):
    planner = slow_planner(env, arm, 500.0)
    results = []
    thread = threading.Thread(target=lambda: results.append(planner.plan(START, GOAL)))
    thread.start()
    while thread.is_alive():
        planner.dynamic_robot_trajectories = [dynamic(arm, 0.0)]
        planner.dynamic_robot_trajectories = []
        planner.max_break_steps += 1
        planner.environment = Environment(arm)
        time.sleep(0.001)
    thread.join()
    assert_plan_from_to(results[0], START, GOAL, arm)
    assert len(planner.last_intermediate_positions) >= 1


def test_plan_async_returns_a_future_at_once(planner, arm):
    future = planner.plan_async(START, GOAL)
    assert type(future) is FutureExpectedTrajectory
    assert_plan_from_to(future.get(), START, GOAL, arm)
    assert planner.plan_async([0.0], GOAL).get() == PlanningError.DegreesOfFreedom


# --- transfer ----------------------------------------------------------------------------------

def test_transfer_trajectory_follows_the_tcp(planner, arm):
    trajectory = planner.plan(START, GOAL)
    other = morvek.robots.UniversalUR5e()
    same = planner.transfer_trajectory(trajectory, arm, other)
    assert type(same) is Trajectory
    assert len(same.positions) == len(trajectory.positions)
    for q_from, q_to in zip(trajectory.positions[::10], same.positions[::10]):
        a, b = arm.calculate_tcp(q_from), other.calculate_tcp(q_to)
        assert math.dist(a.translation, b.translation) < 1e-6
    offset = planner.transfer_trajectory(trajectory, arm, other, Frame(0.0, 0.0, -0.02))
    assert type(offset) is Trajectory and offset.positions != same.positions


def test_transfer_trajectory_refuses_robots_that_are_no_arms(planner, arm, env):
    with pytest.raises(TypeError):
        planner.transfer_trajectory(Trajectory(6), env, arm)
    with pytest.raises(TypeError):
        planner.transfer_trajectory(Trajectory(6), arm)


# --- loaders -----------------------------------------------------------------------------------

PROJECT = {"robots": [{"name": "arm", "model": "UniversalUR5e"}],
           "planner": {"delta_time": 0.004, "max_break_steps": 12, "min_calculation_duration": 0.1}}


@pytest.fixture
def project_file(tmp_path):
    (tmp_path / "cells").mkdir()
    path = tmp_path / "cells" / "cell.json"
    path.write_text(json.dumps(PROJECT))
    return path


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_load_from_project_file(project_file, as_path):
    planner = Planner.load_from_project_file(as_path(project_file))
    assert type(planner) is Planner
    assert (planner.delta_time, planner.max_break_steps, planner.min_calculation_duration) == (
        0.004, 12, f32(0.1))
    assert [r.name for r in planner.environment.get_robots()] == ["arm"]
    assert_followable(planner.plan(START, GOAL), planner.environment.get_robots()[0], START, GOAL)


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_load_from_json_file_resolves_against_the_base_path(tmp_path, project_file, as_path):
    planner_file = tmp_path / "planner.json"
    planner_file.write_text(json.dumps({"project": "cells/cell.json", "planner": {"max_break_steps": 3}}))
    planner = Planner.load_from_json_file(as_path(planner_file), as_path(tmp_path))
    assert (planner.delta_time, planner.max_break_steps) == (0.004, 3)
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError, match="project"):
        Planner.load_from_json_file(as_path(planner_file), as_path(tmp_path / "cells"))


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_loaders_name_the_file_and_the_fault(tmp_path, project_file, as_path):
    missing = as_path(tmp_path / "missing.json")
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError, match="missing.json"):
        Planner.load_from_json_file(missing, as_path(tmp_path))
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError, match="missing.json"):
        Planner.load_from_project_file(missing)
    project_file.write_text(json.dumps(dict(PROJECT, planner={"delta_time": -1})))
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError, match="cell.json.*planner.delta_time"):
        Planner.load_from_project_file(as_path(project_file))


MESH = "v 0 0 0\nv 0.1 0 0\nv 0 0.1 0\nv 0 0 0.1\nf 1 2 3\nf 1 2 4\nf 1 3 4\nf 2 3 4\n"

# A path with a NUL inside, of which the system would read only the part before it (a file that exists).
NUL_PATHS = {
    "planner file's project": ("planner.json", {"project": "cells/cell.json\u0000/../x"}, "project file"),
    "project's mesh": ("mesh.json", dict(PROJECT, obstacles=[{"name": "m", "mesh": {"path": "part.obj\u0000.stl"}}]),
                       "mesh file"),
    "project's URDF": ("urdf.json", {"robots": [{"name": "arm", "urdf": "cells/cell.json\u0000.urdf"}]}, "URDF file"),
}


@pytest.mark.parametrize("case", NUL_PATHS)
def test_loaders_refuse_paths_holding_a_nul(tmp_path, project_file, case):
    name, content, kind = NUL_PATHS[case]
    (tmp_path / "part.obj").write_text(MESH)
    (tmp_path / name).write_text(json.dumps(content))
    with pytest.raises(morvek.exceptions.MorvekLoadProjectError) as info:
        if name == "planner.json":
            Planner.load_from_json_file(tmp_path / name, tmp_path)
        else:
            Planner.load_from_project_file(tmp_path / name)
    message = str(info.value).strip().splitlines()[-1]
    assert f"cannot load {kind} '" in message and "\\x00" in message
    assert message.endswith("': its path holds a NUL character")


# Texts whose values cost far more memory than their bytes (about 32 bytes a byte for empty objects): each is
# refused once its values would pass about 1 GiB, loaded in a child under a cap it would pass otherwise.
JSON_MEMORY = {
    "empty objects": lambda: b"[" + b"{}," * 12_000_000 + b"{}]",
    "empty lists": lambda: b'{"a": [' + b"[]," * 18_000_000 + b"[]]}",
}


@pytest.mark.parametrize("case", JSON_MEMORY)
def test_project_files_whose_values_take_too_much_memory_are_refused(tmp_path, case):
    path = tmp_path / "cell.json"
    path.write_bytes(JSON_MEMORY[case]())
    assert refusal_in_capped_child(f"morvek.Planner.load_from_project_file({str(path)!r})", 2048) == (
        "MorvekLoadProjectError cannot load project file '%s': its values would take more than 1024 MiB of memory"
        % path)


def test_loaders_refuse_what_is_no_path():
    with pytest.raises(TypeError):
        Planner.load_from_project_file(3)
    with pytest.raises(TypeError):
        Planner.load_from_json_file("a.json")


def test_load_from_studio_says_that_studio_cannot_be_reached():
    with pytest.raises(MorvekError, match="Studio"):
        Planner.load_from_studio("project")
