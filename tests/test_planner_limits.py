"""Every plan keeps the robot's limits: boundary states it cannot brake from are refused, whatever the kind of
request; a trajectory too large to sample is refused before anything is sampled."""
import math

import pytest

import morvek
from helpers import UR5E_GOAL as GOAL, UR5E_START as START, assert_followable, block_straight_segment, run_capped
from morvek import (BimanualMotion, Box, Environment, Frame, LinearMotion, LowLevelMotion, Motion, Planner,
                    PlanningError, Trajectory, Waypoint, robots)


def towards_the_limit(arm):
    """Joint 0 five centimetres below its upper limit, moving towards it at 3 rad/s (within the velocity limit,
    faster than the arm can brake there)."""
    return Waypoint([arm.max_position[0] - 0.05] + START[1:], [3.0, 0, 0, 0, 0, 0], [0.0] * 6)


def too_fast(arm):
    return Waypoint(START, [100.0] * 6, [0.0] * 6)


OTHER = [0.6, -1.4, 1.4, -1.7, -1.6, 0.2]


def shaped(motion, **fields):
    for name, value in fields.items():
        setattr(motion, name, value)
    return motion


def low_level(arm, start, goal):
    motion = LowLevelMotion(arm)
    motion.start, motion.goal = start, goal
    return motion


def assert_within_limits(arm, trajectory):
    assert_followable(trajectory, arm)
    for q, v, a in zip(trajectory.positions, trajectory.velocities, trajectory.accelerations):
        for j in range(arm.degrees_of_freedom):
            assert arm.min_position[j] - 1e-9 <= q[j] <= arm.max_position[j] + 1e-9
            assert abs(v[j]) <= arm.max_velocity[j] * (1 + 1e-9)
            assert abs(a[j]) <= arm.max_acceleration[j] * (1 + 1e-9)


# Each request kind from (or to) a state the arm cannot keep its limits from.
REFUSED = {
    "points, start braking too late": lambda p, arm: p.plan(towards_the_limit(arm), GOAL),
    "points, start too fast": lambda p, arm: p.plan(too_fast(arm), GOAL),
    "points, goal braking too late": lambda p, arm: p.plan(START, towards_the_limit(arm)),
    "points, goal too fast": lambda p, arm: p.plan(START, too_fast(arm)),
    "points, searched": lambda p, arm: (block_straight_segment(p.environment, arm),
                                        p.plan(towards_the_limit(arm), GOAL))[1],
    "async": lambda p, arm: p.plan_async(towards_the_limit(arm), GOAL).get(),
    "motion": lambda p, arm: p.plan(Motion(arm, towards_the_limit(arm), GOAL)),
    "motion without collision checks": lambda p, arm: p.plan(
        shaped(Motion(arm, towards_the_limit(arm), GOAL), ignore_collisions=True)),
    "motion through a waypoint": lambda p, arm: p.plan(shaped(Motion(arm, towards_the_limit(arm), GOAL),
                                                              waypoints=[OTHER])),
    "low-level, start braking too late": lambda p, arm: p.plan(low_level(arm, towards_the_limit(arm), Waypoint(GOAL))),
    "low-level, start too fast": lambda p, arm: p.plan(low_level(arm, too_fast(arm), Waypoint(GOAL))),
    "low-level, goal braking too late": lambda p, arm: p.plan(low_level(arm, Waypoint(START), towards_the_limit(arm))),
    "linear": lambda p, arm: p.plan(LinearMotion(arm, towards_the_limit(arm), START)),
    "sequence": lambda p, arm: p.plan([low_level(arm, too_fast(arm), Waypoint(GOAL))]),
}


@pytest.mark.parametrize("case", REFUSED)
def test_states_the_arm_cannot_brake_from_are_refused_by_every_kind_of_request(seeded_planner, arm, case):
    result = REFUSED[case](seeded_planner, arm)
    assert type(result) is PlanningError and result.code == PlanningError.JointLimitsExceeded.code, result


def test_bimanual_start_the_arm_cannot_brake_from_is_refused():
    left, right = robots.UniversalUR5e(), robots.UniversalUR5e()
    left.name, right.name = "left", "right"
    dual = robots.DualArm(left, right)
    dual.left.base = Frame.from_translation(0.0, 0.5, 0.0)
    dual.right.base = Frame.from_translation(0.0, -0.5, 0.0)
    planner = Planner(Environment(dual), 0.01)
    result = planner.plan(BimanualMotion("", dual, {dual.left: towards_the_limit(left), dual.right: START},
                                         {dual.left: GOAL, dual.right: GOAL}))
    assert type(result) is PlanningError and result.code == PlanningError.JointLimitsExceeded.code, result


# Moving starts and goals the arm can brake from are planned, within the limits.
PLANNED = {
    "points": lambda p, arm: p.plan(Waypoint(START, [0.5, 0, 0, 0, 0, 0]), GOAL),
    "points to a moving goal": lambda p, arm: p.plan(START, Waypoint(GOAL, [0.3, 0, 0, 0, 0, 0])),
    "motion": lambda p, arm: p.plan(Motion(arm, Waypoint(START, [0.5, 0, 0, 0, 0, 0]), GOAL)),
    "low-level": lambda p, arm: p.plan(low_level(arm, Waypoint(START, [-0.5, 0.2, 0, 0, 0, 0]), Waypoint(GOAL))),
    "low-level near the limit, moving away": lambda p, arm: p.plan(
        low_level(arm, Waypoint([arm.max_position[0] - 0.05] + START[1:], [-3.0, 0, 0, 0, 0, 0]), Waypoint(GOAL))),
}


@pytest.mark.parametrize("case", PLANNED)
def test_moving_states_the_arm_can_brake_from_are_planned_within_the_limits(seeded_planner, arm, case):
    assert_within_limits(arm, PLANNED[case](seeded_planner, arm))


# In a child process with its memory capped: each refused with the library's error before anything is sampled.
# A trajectory alone may take about 1 GiB, and so may all the trajectories of one call together.
ALONE = "samples, the most one of 6 joints may hold (about 1 GiB)"
TOGETHER = ("samples of 6 joints that the earlier trajectories of this plan leave room for: the trajectories of one "
            "plan call take at most about 1 GiB together.")
HUGE = {
    "tiny delta_time, free segment": ("Planner(env, 1e-300).plan(START, GOAL)", ALONE),
    "tiny delta_time, searched": ("block(); p = Planner(env, 1e-300); p.max_calculation_duration = 100; "
                                  "p.plan(START, GOAL)", ALONE),
    "small delta_time, searched": ("block(); Planner(env, 1e-9).plan(START, GOAL)", ALONE),
    "tiny delta_time, path of a motion": ("block(); Planner(env, 1e-300).plan_path(Motion(arm, START, GOAL))", ALONE),
    "tiny jerk, searched": ("block(); arm.max_jerk = [1e-12] * 6; Planner(env).plan(START, GOAL)", ALONE),
    "tiny jerk, low-level": ("arm.max_jerk = [1e-12] * 6; Planner(env).plan(low_level(START, GOAL))", ALONE),
    "long minimum duration, low-level": ("m = low_level(START, GOAL); m.minimum_duration = 1.9e4; "
                                         "Planner(env, 0.002).plan(m)", ALONE),
    "tiny delta_time, motion": ("block(); Planner(env, 1e-300).plan(Motion(arm, START, GOAL))", ALONE),
    # 3 million samples (0.8 GiB), then 1.4 million more: each fits alone, not both.
    "two long low-level motions in a list": ("a = low_level(START, GOAL, 6000.0); b = low_level(GOAL, START, 2800.0); "
                                             "Planner(env, 0.002).plan([a, b])", TOGETHER),
}


@pytest.mark.parametrize("case", HUGE)
def test_trajectories_too_large_to_sample_are_refused_before_sampling(case):
    call, refusal = HUGE[case]
    result = run_capped(f"""
        import sys
        sys.path.insert(0, {morvek.__file__.rsplit("/", 1)[0]!r})
        sys.path.insert(0, {__file__.rsplit("/", 1)[0]!r})
        from helpers import UR5E_START as START, UR5E_GOAL as GOAL, block_straight_segment
        from morvek import Environment, LowLevelMotion, Motion, MorvekError, Planner, Waypoint, robots
        arm = robots.UniversalUR5e()
        env = Environment(arm)
        def block():
            block_straight_segment(env, arm)
        def low_level(start, goal, duration=None):
            m = LowLevelMotion(arm)
            m.start, m.goal = Waypoint(start), Waypoint(goal)
            m.minimum_duration = duration
            return m
        try:
            {call}
            print("returned")
        except MorvekError as e:
            print(str(e).strip())
    """, 1024 if refusal is ALONE else 2048)  # the list keeps its first trajectory
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("[morvek.exception.planning]"), result.stdout
    assert refusal in result.stdout, result.stdout
