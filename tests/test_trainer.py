"""Trainer and Trainer.Result: direct motions and motions through given intermediate positions."""
import math

import pytest

import morvek
from helpers import UR5E_GOAL, UR5E_START, block_straight_segment
from morvek import Environment, LinearMotion, Motion, MorvekError, Trainer, Waypoint

SELF = "self: morvek.Trainer"
RESULT_SELF = "self: morvek.Trainer.Result"

TEXTS = [
    (Trainer.__doc__, None),
    (Trainer.max_number_waypoints.__doc__, ""),
    (Trainer.Result.__doc__, None),
    (Trainer.__init__.__doc__,
     "__init__(%s, environment: morvek.Environment, motion: morvek.Motion, max_number_waypoints: int) -> None\n"
     % SELF),
    (Trainer.is_direct_motion_valid.__doc__,
     "is_direct_motion_valid(%s, start: morvek.Waypoint, goal: morvek.Waypoint) -> bool\n" % SELF),
    (Trainer.calculate_motion_with_waypoints.__doc__,
     "calculate_motion_with_waypoints(%s, start: morvek.Waypoint, goal: morvek.Waypoint, "
     "intermediate_positions: list[list[float]]) -> morvek.Trainer.Result\n" % SELF),
    (Trainer.max_number_waypoints.fget.__doc__, "(%s) -> int\n" % SELF),
    (Trainer.Result.is_valid.fget.__doc__, "(%s) -> bool\n" % RESULT_SELF),
    (Trainer.Result.loss.fget.__doc__, "(%s) -> float\n" % RESULT_SELF),
    (Trainer.Result.duration.fget.__doc__, "(%s) -> float\n" % RESULT_SELF),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_registration_order():
    names = list(vars(morvek))
    assert names[names.index("Studio"):names.index("start_telemetry_daemon") + 1] == [
        "Studio", "Trainer", "start_studio_daemon", "start_telemetry_daemon"]
    assert [n for n in vars(Trainer) if not n.startswith("_")] == [
        "Result", "max_number_waypoints", "is_direct_motion_valid", "calculate_motion_with_waypoints"]
    assert [n for n in vars(Trainer.Result) if not n.startswith("_")] == ["is_valid", "loss", "duration"]


START, GOAL = UR5E_START, UR5E_GOAL


@pytest.fixture
def trainer(env, arm):
    return Trainer(env, Motion(arm, START, GOAL), 3)


@pytest.mark.parametrize("count", [0, 3, 2 ** 64 - 1])
def test_max_number_waypoints_reads_back(env, arm, count):
    trainer = Trainer(env, Motion(arm, START, GOAL), count)
    assert trainer.max_number_waypoints == count
    with pytest.raises(AttributeError):
        trainer.max_number_waypoints = 1


@pytest.mark.parametrize("count", [-1, 2.5, 2 ** 64, "3", None])
def test_constructor_refuses_counts_that_are_no_unsigned_int(env, arm, count):
    with pytest.raises(TypeError):
        Trainer(env, Motion(arm, START, GOAL), count)


def test_constructor_takes_a_motion_only(env, arm):
    with pytest.raises(TypeError):
        Trainer(env, LinearMotion(arm, START, GOAL), 3)
    with pytest.raises(TypeError):
        Trainer(env, None, 3)
    with pytest.raises(MorvekError):
        Trainer(None, Motion(arm, START, GOAL), 3)


def test_direct_motion_converts_lists_to_waypoints(trainer, env, arm):
    assert trainer.is_direct_motion_valid(START, GOAL) is True
    assert trainer.is_direct_motion_valid(Waypoint(START), Waypoint(GOAL)) is True
    # An obstacle in the middle of the segment, added to the environment after
    # the trainer was made, is not in the trainer's copy of the scene.
    block_straight_segment(env, arm)
    assert Trainer(env, Motion(arm, START, GOAL), 3).is_direct_motion_valid(START, GOAL) is False
    assert trainer.is_direct_motion_valid(START, GOAL) is True
    with pytest.raises(TypeError):
        trainer.is_direct_motion_valid(START, "goal")


def test_result_of_a_motion_through_waypoints(trainer):
    direct = trainer.calculate_motion_with_waypoints(START, GOAL, [])
    assert type(direct) is Trainer.Result
    assert direct.is_valid is True and direct.duration > 0.0 and math.isfinite(direct.loss)
    middle = [(a + b) / 2 + 0.3 for a, b in zip(START, GOAL)]
    detour = trainer.calculate_motion_with_waypoints(Waypoint(START), Waypoint(GOAL), (tuple(middle),))
    assert detour.is_valid is True and detour.duration > direct.duration
    for name in ("is_valid", "loss", "duration"):
        with pytest.raises(AttributeError):
            setattr(direct, name, getattr(direct, name))


def test_more_waypoints_than_allowed_are_refused(trainer):
    with pytest.raises(MorvekError):
        trainer.calculate_motion_with_waypoints(START, GOAL, [START] * 4)
    with pytest.raises(TypeError):
        trainer.calculate_motion_with_waypoints(START, GOAL, [[0.0, "x"]])


def test_result_has_no_constructor():
    with pytest.raises(TypeError):
        Trainer.Result()


@pytest.mark.parametrize("name, value", [("path_length_loss_weight", math.nan), ("path_length_loss_weight", math.inf),
                                         ("orientation_loss_weight", math.nan),
                                         ("orientation_loss_weight", -math.inf)])
def test_weights_that_are_not_finite_are_refused(env, arm, name, value):
    motion = Motion(arm, START, GOAL)
    setattr(motion, name, value)
    with pytest.raises(MorvekError, match=f"{name} must be finite"):
        Trainer(env, motion, 3)
