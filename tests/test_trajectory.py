"""Trajectory, State, PathCommand, SegmentCommand, DynamicRobotTrajectory; planning results."""
import copy
import gc
import json
import math
import os
import pickle

import pytest

import morvek
from helpers import CAST_TAIL, refusal_in_capped_child, run_capped, run_python
from morvek import (DynamicRobotTrajectory, MorvekError, PathCommand, PlanningError, ReturnCode, SegmentCommand,
                    State, Trajectory)


def cubic(steps=5, dt=0.25, dofs=2):
    """Joints moving with constant jerk from rest: q_j = (j + 1) t^3."""
    t = Trajectory.from_json(json.dumps({
        "degrees_of_freedom": dofs, "duration": dt * (steps - 1),
        "times": [dt * k for k in range(steps)],
        "positions": [[(j + 1) * (dt * k) ** 3 for j in range(dofs)] for k in range(steps)],
        "velocities": [[3 * (j + 1) * (dt * k) ** 2 for j in range(dofs)] for k in range(steps)],
        "accelerations": [[6 * (j + 1) * dt * k for j in range(dofs)] for k in range(steps)],
    }))
    t.id, t.motion = "cubic", "lift"
    return t


def path_command():
    t = Trajectory.from_json(json.dumps({
        "degrees_of_freedom": 2, "duration": 2.0, "times": [0.0, 1.0, 2.0],
        "positions": [[0.0, 0.0], [1.0, 0.5], [1.5707963, 0.5]], "velocities": [[0.0, 0.0]] * 3,
        "accelerations": [[0.0, 0.0]] * 3}))
    return PathCommand.from_trajectory(t, [1e-3, 1e-3])


# --- Exact texts ------------------------------------------------------------------------

LIMIT_DOC = ("Get the {0} {1} along the trajectory for each degree of\nfreedom individually\n\nReturns:\n"
             "    Config The {0} {1} value for each degree of freedom\n    across the trajectory.")

TEXTS = [
    (repr(Trajectory(6)), "<morvek.Trajectory with duration=0 [s]>"),
    (repr(cubic(3, 0.75)), "<morvek.Trajectory with duration=1.5 [s]>"),
    (repr(cubic(2, 1e-5)), "<morvek.Trajectory with duration=1e-05 [s]>"),
    (repr(State()), "<morvek.State at time=0 [s] with position= >"),
    (Trajectory.__init__.__doc__,
     "__init__(self: morvek.Trajectory, degrees_of_freedom: int) -> None\n\n"
     "Create an empty trajectory with the given degrees of freedom\n\nParameter ``dofs``:\n"
     "    The degrees of freedom of the joint space.\n"),
    (Trajectory.at_time.__doc__, "at_time(self: morvek.Trajectory, time: float) -> tuple\n"),
    (Trajectory.__iadd__.__doc__,
     "__iadd__(self: morvek.Trajectory, arg0: morvek.Trajectory) -> morvek.Trajectory\n"),
    (Trajectory.scale.__doc__.split("\n")[0],
     "scale(self: morvek.Trajectory, speed: float, keep_delta_time: bool = True) -> morvek.Trajectory"),
    (Trajectory.from_json_file.__doc__.split("\n")[0], "from_json_file(file: os.PathLike) -> morvek.Trajectory"),
    (Trajectory.__setstate__.__doc__, "__setstate__(self: morvek.Trajectory, arg0: tuple) -> None\n"),
    (Trajectory.times.fget.__doc__.split("\n")[0], "(self: morvek.Trajectory) -> list[float]"),
    (Trajectory.positions.__doc__, "The joint positions along the trajectory."),
    (Trajectory.min_position.__doc__, LIMIT_DOC.format("minimum", "position")),
    (Trajectory.max_velocity.__doc__, LIMIT_DOC.format("maximum", "velocity")),
    (Trajectory.min_acceleration.__doc__, LIMIT_DOC.format("minimum", "acceleration")),
    (State.acceleration.__doc__, "Joint acceleration [rad/s^2]"),
    (PathCommand.segments.fget.__doc__.split(" -> ")[1].split("\n")[0], "list[morvek.SegmentCommand]"),
    (PathCommand.cumulative_lengths.__doc__,
     "Get list of cumulative lengths (Euclidian distance) between the start\nand segment goal"),
    (PathCommand.from_trajectory.__doc__,
     "from_trajectory(trajectory: morvek.Trajectory, max_distance: list[float]) -> morvek.PathCommand\n\n"
     "Convert a trajectory to a path command\n"),
    (SegmentCommand.max_speed.__doc__, "Relative max. Cartesian speed"),
    (DynamicRobotTrajectory.__doc__,
     "A trajectory executed by a robot, in particular used for dynamic\ncollision checking."),
    (DynamicRobotTrajectory.__init__.__doc__,
     "__init__(self: morvek.DynamicRobotTrajectory, trajectory: morvek.Trajectory, robot: morvek.Robot, "
     "time_offset: float = 0.0) -> None\n"),
    (DynamicRobotTrajectory.time_offset.__doc__,
     "A time offset when the robot starts executing the trajectory relative\nto the planning time"),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_registration_order():
    names = list(vars(morvek))
    assert names[names.index("Twist"):names.index("Element") + 1] == ["Twist", "ReturnCode", "PlanningError",
                                                                        "Element"]
    assert names[names.index("CartesianRegion"):names.index("JointType") + 1] == [
        "CartesianRegion", "Sampler", "State", "Trajectory", "FutureExpectedTrajectory", "PathCommand",
        "SegmentCommand", "JointType"]
    assert names.index("DynamicRobotTrajectory") == names.index("Planner") - 1


# --- State ------------------------------------------------------------------------------

@pytest.mark.parametrize("position, expected", [
    ([0.0, 1.5707963, -0.5], "0, 1.571, -0.5"),
    ([2.5e5, 0.00001234, 100.0], "2.5e+05, 1.234e-05, 100"),
    ([], ""),
])
def test_state_repr_writes_four_significant_digits(position, expected):
    s = State()
    s.time, s.position = 0.5, position
    assert repr(s) == "<morvek.State at time=0.5 [s] with position= " + expected + ">"


def test_state_fields_are_copies_and_len_follows_position():
    s = State()
    assert (s.time, s.position, s.velocity, s.acceleration, len(s), bool(s)) == (0.0, [], [], [], 0, False)
    s.position = (1.0, 2.0)
    s.velocity = [0.0] * 3
    s.position.append(3.0)
    assert (s.position, len(s)) == ([1.0, 2.0], 2)
    with pytest.raises(TypeError):
        s.position = "12"


# --- Trajectory: construction, properties, pickled state ----------------------------------

def test_empty_trajectory():
    t = Trajectory(6)
    assert (len(t), bool(t), t.duration, t.times, t.positions, t.id, t.motion) == (0, False, 0.0, [], [], "", "")
    assert len(Trajectory(0)) == 0
    for bad in (-1, 2.0):
        with pytest.raises(TypeError):
            Trajectory(bad)
    t.positions.append([0.0])
    assert t.positions == []
    with pytest.raises(AttributeError):
        t.positions = []
    for member in ("front", "back", "min_position"):
        with pytest.raises(MorvekError, match="The trajectory has no steps."):
            getattr(t, member)() if member != "min_position" else t.min_position


@pytest.mark.parametrize("make", [pickle.loads, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
def test_pickled_state_restores_every_field(make):
    t = cubic()
    restored = make(pickle.dumps(t)) if make is pickle.loads else make(t)
    assert restored is not t
    assert restored.__getstate__() == t.__getstate__()
    assert t.__getstate__()[:4] == (2, "cubic", "lift", 1.0)


@pytest.mark.parametrize("state, error", [
    ((2, "", "", 0.0, [], [], []), IndexError),
    ([2, "", "", 0.0, [], [], [], []], TypeError),
    ((2, "", "", "zero", [], [], [], []), RuntimeError),
    ((-2, "", "", 0.0, [], [], [], []), RuntimeError),
])
def test_setstate_errors(state, error):
    t = Trajectory.__new__(Trajectory)
    with pytest.raises(error) as info:
        t.__setstate__(state)
    if error is RuntimeError:
        assert str(info.value).endswith(CAST_TAIL)


def test_setstate_is_unchecked_and_operations_check_the_shape():
    t = Trajectory.__new__(Trajectory)
    t.__setstate__((3, "", "", 1.0, [0.0, 1.0], [[0.0] * 3, [1.0] * 2], [[0.0] * 3] * 2, [[0.0] * 3] * 2, "extra"))
    assert t.positions == [[0.0] * 3, [1.0] * 2]
    t.__setstate__((1, "", "", 0.0, [], [], [], []))  # a second call changes nothing
    assert len(t) == 2
    message = "Step 1 of the positions holds 2 values, not 3 (the degrees of freedom)."
    for call in (t.reverse, t.to_json, t.as_table, lambda: t.scale(2.0), lambda: t.slice(0, 1),
                 lambda: t.filter_path([0.1] * 3), lambda: t.append(cubic(dofs=3)), lambda: t.max_position,
                 lambda: PathCommand.from_trajectory(t, [0.1] * 3)):
        with pytest.raises(MorvekError, match=message.replace("(", r"\(").replace(")", r"\)")):
            call()
    # Sampling checks the two steps it reads.
    with pytest.raises(MorvekError, match="A joint position holds 2 values"):
        t.at_time(0.5)


# --- Trajectory: operations -----------------------------------------------------------------

def test_at_time_follows_the_stored_accelerations():
    t = cubic()
    for time in (0.0, 0.1, 0.6, 0.99, 1.0):
        p, v, a = t.at_time(time)
        assert p == pytest.approx([time ** 3, 2 * time ** 3], abs=1e-12)
        assert v == pytest.approx([3 * time ** 2, 6 * time ** 2], abs=1e-12)
        assert a == pytest.approx([6 * time, 12 * time], abs=1e-12)
    assert t.at_time(-1.0) == t.at_time(0.0) and t.at_time(7.0) == t.at_time(1.0)
    with pytest.raises(MorvekError, match="The time must be a number."):
        t.at_time(math.nan)
    with pytest.raises(MorvekError, match="The trajectory has no steps"):  # nothing sized from the field
        Trajectory(2 ** 62).at_time(0.0)


def test_front_back_limits_closest_step():
    t = cubic()
    assert (t.front().time, t.front().position, t.back().time, t.back().velocity) == (0.0, [0.0, 0.0], 1.0,
                                                                                       [3.0, 6.0])
    assert (t.min_position, t.max_position, t.max_acceleration) == ([0.0, 0.0], [1.0, 2.0], [6.0, 12.0])
    assert t.get_step_closest_to([0.4, 0.9]) == 3
    with pytest.raises(MorvekError, match="The reference position holds 1 values"):
        t.get_step_closest_to([0.4])
    t.update_first_position([9.0, 9.0])
    assert t.positions[0] == [9.0, 9.0]


def test_iadd_keeps_the_object_and_self_append_doubles():
    t, u = cubic(), cubic()
    alias = t
    t += u
    assert t is alias and len(t) == 9 and t.duration == 2.0
    assert t.times[4:6] == [1.0, 1.25] and t.positions[5] == u.positions[1]
    assert t.append(t) is None
    assert len(t) == 17 and t.duration == 4.0 and t.times[-1] == 4.0
    assert t.times == sorted(t.times)
    # None matches no overload (pybind11 2.13 reports the reference cast that
    # fails for it as a mismatch), so += gives Python's own TypeError.
    for bad in (1, None):
        with pytest.raises(TypeError, match="unsupported operand"):
            t += bad
    with pytest.raises(TypeError, match="incompatible function arguments"):
        t.append(None)
    assert len(t) == 17


@pytest.mark.parametrize("start, steps", [(0, 5), (1, 3), (4, 1), (5, 0), (0, 0)])
def test_slice_invariants(start, steps):
    t = cubic()
    s = t.slice(start, steps)
    assert s.positions == t.positions[start:start + steps]
    assert s.times == [x - t.times[start] for x in t.times[start:start + steps]]
    assert s.duration == (s.times[-1] if steps else 0.0)


@pytest.mark.parametrize("start, steps", [(6, 0), (3, 3), (0, 2 ** 64 - 1)])
def test_slice_out_of_range(start, steps):
    with pytest.raises(MorvekError, match="Cannot slice"):
        cubic().slice(start, steps)


@pytest.mark.parametrize("speed", [0.5, 2.0, 3.0])
def test_scale_without_resampling(speed):
    t = cubic()
    s = t.scale(speed, False)
    assert s.times == [x / speed for x in t.times] and s.duration == t.duration / speed
    assert s.velocities == [[v * speed for v in step] for step in t.velocities]
    assert s.accelerations == [[a * speed * speed for a in step] for step in t.accelerations]
    assert s.positions == t.positions


def test_scale_keeps_the_spacing_and_reproduces_the_motion():
    s = cubic().scale(0.4)  # q = (0.4 t)^3 over 2.5 s, sampled every 0.25 s
    assert s.duration == 2.5 and len(s) == 11
    assert s.times == pytest.approx([0.25 * k for k in range(11)], abs=1e-15)
    for time, position in zip(s.times, s.positions):
        assert position == pytest.approx([(0.4 * time) ** 3, 2 * (0.4 * time) ** 3], abs=1e-13)
    for bad in (0.0, -1.0, math.inf, math.nan):
        with pytest.raises(MorvekError, match="The speed factor"):
            cubic().scale(bad)


def test_reverse_invariants():
    t = cubic()
    r = t.reverse()
    assert r.positions == t.positions[::-1]
    assert r.velocities == [[-v for v in step] for step in t.velocities[::-1]]
    assert r.accelerations == t.accelerations[::-1]
    assert r.times == [t.duration - x for x in t.times[::-1]] and r.duration == t.duration
    assert r.reverse().__getstate__() == t.__getstate__()


def test_filter_path_and_path_command():
    pc = path_command()
    assert pc.start == [0.0, 0.0] and [s.goal for s in pc.segments] == [[1.0, 0.5], [1.5707963, 0.5]]
    assert [(s.blending, s.max_speed, s.is_cartesian_linear) for s in pc.segments] == [(0.0, 1.0, False)] * 2
    assert pc.cumulative_lengths == pytest.approx([math.hypot(1.0, 0.5), math.hypot(1.0, 0.5) + 0.5707963])
    assert pc.length == pc.cumulative_lengths[-1]
    assert cubic().filter_path([10.0, 10.0]) == [[0.0, 0.0], [1.0, 2.0]]
    with pytest.raises(TypeError):
        PathCommand.from_trajectory(None, [0.1])


# --- JSON ---------------------------------------------------------------------------------

ODD_VALUES = [0.1, 1 / 3, -0.0, 5e-324, 1.7976931348623157e308, 2.5e-7, 1e22, 123456789.123456789, -1e-300]


def odd_trajectory():
    n = len(ODD_VALUES)
    times = [k / (3 * n) for k in range(n)]
    state = (3, "ïd \"q\"\n", "pick\u2603", times[-1], times,
             [[v, -v, v / 7] for v in ODD_VALUES], [[v / 3, 0.0, 1.0] for v in ODD_VALUES],
             [[1.0, v * 0.5, -v] for v in ODD_VALUES])
    t = Trajectory.__new__(Trajectory)
    t.__setstate__(state)
    return t


def same_bits(a, b):
    return repr(a.__getstate__()) == repr(b.__getstate__())


def test_json_round_trip_is_exact(tmp_path):
    t = odd_trajectory()
    text = t.to_json()
    assert same_bits(Trajectory.from_json(text), t)
    assert json.loads(text)["positions"][0] == [0.1, -0.1, 0.1 / 7]
    path = tmp_path / "t.json"
    t.to_json_file(path)
    assert same_bits(Trajectory.from_json_file(str(path)), t)
    assert same_bits(Trajectory.from_json_file(bytes(path)), t)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.json"]


GOOD = {"degrees_of_freedom": 1, "duration": 1.0, "times": [0.0, 1.0], "positions": [[0.0], [1.0]],
        "velocities": [[0.0], [0.0]], "accelerations": [[0.0], [0.0]]}


def changed(**values):
    d = dict(GOOD, **values)
    return json.dumps({k: v for k, v in d.items() if v is not None})


@pytest.mark.parametrize("text, problem", [
    ("", "expected a JSON object (line 1, column 1)"),
    ("[]", "expected a JSON object (line 1, column 1)"),
    (changed()[:-10], "expected ',' or ']' in a list (line 1, column"),
    (changed(times=None), 'the key "times" is missing'),
    (changed(times=[0.0]), "The trajectory has 1 time stamps but 2 positions"),
    (changed(times=[1.0, 0.0]), "Time stamp 1 (0.000000) is before time stamp 0 (1.000000)"),
    (changed(velocities=[[0.0], [0.0, 1.0]]), "Step 1 of the velocities holds 2 values, not 1"),
    (changed(positions=[[0.0], ["1"]]), "expected a number"),
    (changed(positions=[0.0, 1.0]), "expected a list"),
    (changed(degrees_of_freedom=True), "expected a number"),
    (changed(degrees_of_freedom=2 ** 64), "expected a whole number from 0 to 18446744073709551615"),
    (changed(duration=None), 'the key "duration" is missing'),
    (changed(id=7), "expected a string"),
    (changed(times=[0.0, math.inf]), "expected a number"),
    ('{"id": "\\ud800"}', "invalid string"),
    ("{\"degrees_of_freedom\": 1,\n \"duration\": 1e400}", "the number 1e400 is beyond the range of a double (line 2, column 14)"),
    # the duration is the last stamp, the stamps are at least 0
    (changed(duration=0.5), "The duration (0.5) is not the last time stamp (1)"),
    (changed(duration=-1.0), "The duration (-1) is not the last time stamp (1)"),
    (changed(times=[-1.0, 1.0]), "Time stamp 0 (-1) is not a finite number of at least 0"),
    (changed(times=[], positions=[], velocities=[], accelerations=[], duration=2.0),
     "The duration (2) is not the last time stamp (0, as the trajectory has no steps)"),
    # no buffer is sized from a number the file merely declares
    (changed(degrees_of_freedom=2 ** 64 - 1, times=[], positions=[], velocities=[], accelerations=[], duration=0.0),
     "The trajectory has 18446744073709551615 degrees of freedom, more than 1024"),
])
def test_from_json_refuses_broken_text(text, problem):
    with pytest.raises(MorvekError) as info:
        Trajectory.from_json(text)
    assert "Cannot read a trajectory from JSON: " + problem in str(info.value)


def far_apart():
    return Trajectory.from_json(changed(duration=1e308, times=[0.0, 1e308]))


# Sizes from a caller's number are bounded before anything is allocated, and
# results are finite (or refused) for finite input.
@pytest.mark.parametrize("call, expected", [
    pytest.param(lambda: cubic().scale(1e-7), "Scaling by 1e-07 at the original time step would give about "
                 "40000002 steps, more than 1000000", id="scale-1e-7"),
    pytest.param(lambda: cubic().scale(1e-10), "would give about 40000000002 steps, more than 1000000",
                 id="scale-1e-10"),
    pytest.param(lambda: len(cubic().scale(1e-4)), 40001, id="scale-1e-4"),
    pytest.param(lambda: Trajectory(2 ** 64 - 1).as_table(),
                 "The trajectory has 18446744073709551615 degrees of freedom, more than 1024", id="table-huge-dof"),
    pytest.param(lambda: Trajectory(1024).as_table().count("joint"), 1024, id="table-1024-dof"),
    pytest.param(lambda: cubic().get_step_closest_to([math.nan, math.nan]),
                 "The reference position must hold finite numbers", id="closest-to-nan"),
    pytest.param(lambda: [x for lists in far_apart().at_time(0.5e308) for x in lists], [0.5, 1.875e-308, 0.0],
                 id="at-time-1e308"),
    pytest.param(lambda: Trajectory.from_json(changed(duration=1e308, times=[0.0, 1e308],
                                                      accelerations=[[1.0], [0.0]])).at_time(0.5e308),
                 "The state at time 5e+307 is beyond the range of a double (joint 1 between steps 0 and 1)",
                 id="at-time-overflow"),
])
def test_sizes_and_results_are_bounded(call, expected):
    if isinstance(expected, str):
        with pytest.raises(MorvekError) as info:
            call()
        assert expected in str(info.value)
    else:
        assert call() == pytest.approx(expected, rel=1e-12, abs=0.0)


def test_reverse_of_a_late_start_keeps_the_duration_the_last_stamp():
    t = Trajectory.from_json(changed(times=[0.5, 1.0]))
    r = t.reverse()
    assert (r.times, r.duration) == ([0.0, 0.5], 0.5)


def test_from_json_file_refusals(tmp_path):
    (tmp_path / "bad.json").write_text(changed(times=[0.0]))
    with pytest.raises(MorvekError, match=r"cannot load trajectory file '.*bad.json': The trajectory has 1 time"):
        Trajectory.from_json_file(tmp_path / "bad.json")
    with pytest.raises(MorvekError, match="it is a directory"):
        Trajectory.from_json_file(tmp_path)
    with pytest.raises(MorvekError, match="No such file"):
        Trajectory.from_json_file(tmp_path / "missing.json")


# A trajectory file is parsed as it is read, a chunk at a time: garbage is refused at its first bytes whatever
# the file's size (a 4 GiB file used to be read whole, 4 GB and 13 s, before it was refused), and a file past the
# limit before a byte is read. In a child under a small memory cap; the bytes it read are counted by the system.
TRAJECTORY_FILES = {
    "sparse 4 GiB of zeros": (b"", 4 << 30, "expected a JSON object (line 1, column 1)"),
    "1 GiB and a byte of zeros": (b"", (1 << 30) + 1, "expected a JSON object (line 1, column 1)"),
    "a list, then 2 GiB of zeros": (b'{"times": [', 2 << 30, "expected a number (line 1, column 12)"),
    "a trajectory, then 2 GiB of zeros": (changed().encode(), 2 << 30,
                                          "unexpected text after the trajectory (line 1, column %d)"
                                          % (len(changed()) + 1)),
    "4 GiB and a byte": (b"", (4 << 30) + 1, "it has 4294967297 bytes, more than the limit of 4294967296 bytes"),
}


@pytest.mark.parametrize("case", TRAJECTORY_FILES)
def test_trajectory_files_are_refused_at_their_first_bad_bytes(tmp_path, case):
    head, size, reason = TRAJECTORY_FILES[case]
    path = tmp_path / "t.json"
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)
    result = run_capped(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(morvek.__file__)!r})
        import morvek

        def bytes_read():
            with open("/proc/self/io") as io:
                return int(next(line for line in io if line.startswith("rchar")).split()[1])

        before = bytes_read()
        try:
            morvek.Trajectory.from_json_file({str(path)!r})
        except morvek.MorvekError as e:
            print(bytes_read() - before, str(e).strip().splitlines()[-1].strip())
    """, 256, timeout=60)
    assert result.returncode == 0 and result.stdout, (result.stdout, result.stderr)
    read, refusal = result.stdout.strip().split(" ", 1)
    assert refusal == "cannot load trajectory file '%s': %s" % (path, reason)
    assert int(read) <= 2 << 20  # a chunk of 1 MiB and the reading of /proc/self/io


def test_long_strings_are_read_through_not_held(tmp_path):
    # 200 MiB of text under a key the format does not use (escapes and UTF-8 throughout) and a trajectory: read
    # under a 256 MiB cap, which holding the text (or a copy of it) would pass.
    path = tmp_path / "t.json"
    piece = 'ab \\u00e9\\ud83d\\ude00 \\" \u00e4\u20ac\U0001F600 '.encode()
    with open(path, "wb") as f:
        f.write(b'{"note": "')
        block = piece * ((1 << 20) // len(piece))
        for _ in range(200):
            f.write(block)
        f.write(b'", ' + changed()[1:].encode())
    result = run_capped(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(morvek.__file__)!r})
        import morvek
        print(morvek.Trajectory.from_json_file({str(path)!r}).positions)
    """, 256, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "[[0.0], [1.0]]", (result.stdout, result.stderr[-2000:])


def test_non_finite_values_are_refused_before_writing(tmp_path):
    path = tmp_path / "t.json"
    path.write_text("old")
    s = list(cubic().__getstate__())
    s[5] = [[math.nan, 0.0]] + s[5][1:]
    u = Trajectory.__new__(Trajectory)
    u.__setstate__(tuple(s))
    with pytest.raises(MorvekError, match="a position at step 0 is not a finite number"):
        u.to_json_file(path)
    assert path.read_text() == "old"


# Lists whose values cost far more memory than their text: refused once the trajectory would pass 1 GiB,
# read in a child under a cap it would pass otherwise (64 joints: room for 64 values each, once made).
TRAJECTORY_MEMORY = {
    "empty lists": lambda: b'{"degrees_of_freedom": 64, "positions": [' + b"[]," * 20_000_000 + b"[]]}",
    "one-value lists": lambda: b'{"degrees_of_freedom": 1, "velocities": [' + b"[0]," * 14_000_000 + b"[0]]}",
}


@pytest.mark.parametrize("case", TRAJECTORY_MEMORY)
def test_trajectory_files_whose_values_take_too_much_memory_are_refused(tmp_path, case):
    path = tmp_path / "t.json"
    path.write_bytes(TRAJECTORY_MEMORY[case]())
    refusal = refusal_in_capped_child(f"morvek.Trajectory.from_json_file({str(path)!r})", 2048)
    assert refusal.startswith("MorvekError cannot load trajectory file '%s': the trajectory would take more than "
                              "1024 MiB of memory (line 1, column " % path), refusal


def test_a_trajectory_that_could_not_be_read_back_is_not_written(tmp_path):
    path = tmp_path / "t.json"
    path.write_text("old")
    # 620,000 steps of 64 joints: about 1 GiB of values, which reading back would pass with its lists' room.
    steps = [[0.0] * 64] * 620_000
    long = Trajectory.__new__(Trajectory)
    times = [i * 1e-5 for i in range(620_000)]
    long.__setstate__((64, "", "", times[-1], times, steps, steps, steps))
    with pytest.raises(MorvekError, match="Cannot write the trajectory as JSON: the trajectory would take more than "
                                          "1024 MiB of memory when read back"):
        long.to_json_file(path)
    assert path.read_text() == "old"


def test_interrupted_save_keeps_the_old_file(tmp_path):
    path = tmp_path / "t.json"
    path.write_text("old")
    result = run_python(f"""
        import resource, signal, sys
        sys.path.insert(0, {morvek.__file__.rsplit("/", 1)[0]!r})
        import morvek
        t = morvek.Trajectory.from_json({cubic(1000).to_json()!r})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        try:
            t.to_json_file({str(path)!r})
        except morvek.MorvekError as e:
            print(str(e).strip())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("[morvek.exception.trajectory]")
    assert "cannot save trajectory file" in result.stdout and "File too large" in result.stdout
    assert path.read_text() == "old"
    assert [p.name for p in tmp_path.iterdir()] == ["t.json"]


# Reading a sample list of a 3-million-sample trajectory with less memory left than the list needs (64 MiB
# more than the child holds once the trajectory is made) raises MemoryError, never a TypeError about the
# property's signature; what was made for the list is freed, and the trajectory stays readable.
SAMPLE_LISTS = ["times", "positions", "velocities", "accelerations", "__getstate__()"]


@pytest.mark.skipif(bool(os.environ.get("MORVEK_SANITIZED")),
                    reason="the sanitizers end a process past its memory cap instead of failing an allocation")
@pytest.mark.parametrize("read", SAMPLE_LISTS)
def test_reading_a_sample_list_without_the_memory_for_it_raises_memory_error(build_dir, read):
    result = run_python(f"""
        import resource, sys
        sys.path.insert(0, {build_dir!r})
        import morvek
        n = 3_000_000
        t = morvek.Trajectory.__new__(morvek.Trajectory)
        row = [0.5] * 6
        t.__setstate__((6, "", "", (n - 1) * 1e-3, [k * 1e-3 for k in range(n)], [row] * n, [row] * n, [row] * n))
        size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) << 10
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
        try:
            t.{read}
            print("read")
        except MemoryError:
            print("MemoryError", len(t), t.front().position)
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "MemoryError 3000000 [0.5, 0.5, 0.5, 0.5, 0.5, 0.5]"


def test_as_table():
    lines = cubic(2, 0.5).as_table().splitlines()
    assert lines[0].split() == ["step", "time", "[s]", "joint", "1", "joint", "2"]
    assert lines[2].split() == ["1", "0.5", "0.125", "0.25"]


# --- PathCommand and SegmentCommand -----------------------------------------------------------

def test_path_command_repr():
    pc = path_command()
    assert repr(pc) == "<morvek.PathCommand with 2 segments:\n  [0, 0]\n  [1, 0.5]\n  [1.571, 0.5]\n>"
    pc.segments = []
    assert repr(pc) == "<morvek.PathCommand with 0 segments:\n  [0, 0]\n>"


def test_path_command_segments():
    for cls in (PathCommand, SegmentCommand):
        with pytest.raises(TypeError, match=f"morvek.{cls.__name__}: No constructor defined!"):
            cls()
    pc = path_command()
    pc.segments[0].blending = 0.1
    assert pc.segments[0].blending == 0.1
    pc.segments.append(pc.segments[0])
    del pc.segments[0]
    assert len(pc.segments) == 2
    with pytest.raises(TypeError):
        pc.segments = [1.0]
    assert len(pc.segments) == 2
    pc.segments = pc.segments[:1]
    assert [s.goal for s in pc.segments] == [[1.0, 0.5]]


def test_segment_views_survive_replacement():
    pc = path_command()
    first, second = pc.segments
    pc.segments = [second]
    pc.segments = []
    gc.collect()
    # The items read before keep what they showed, as their own copies.
    assert (first.goal, second.goal) == ([1.0, 0.5], [1.5707963, 0.5])
    first.blending = 0.3
    pc.segments = [first, first]
    assert [s.blending for s in pc.segments] == [0.3, 0.3]
    first.blending = 0.0
    assert pc.segments[0].blending == 0.3
    item = pc.segments[1]
    del pc
    gc.collect()
    assert item.goal == [1.0, 0.5]  # the item keeps its path command alive


# --- DynamicRobotTrajectory ---------------------------------------------------------------------

@pytest.fixture
def arm():
    return morvek.robots.FrankaPanda()


def test_dynamic_robot_trajectory(arm):
    t = cubic(dofs=7)
    d = DynamicRobotTrajectory(t, arm)
    assert d.time_offset == 0.0 and d.robot is arm and type(d.robot) is morvek.robots.FrankaPanda
    t.id = "changed"
    assert d.trajectory.id == "cubic"
    d.trajectory.id = "stored"
    assert d.trajectory.id == "stored"
    other = cubic(3, dofs=7)
    d.trajectory = other
    other.id = "later"
    assert (d.trajectory.id, len(d.trajectory)) == ("cubic", 3)
    with pytest.raises(AttributeError):
        d.robot = arm
    assert DynamicRobotTrajectory(t, None, 1.5).robot is None
    with pytest.raises(TypeError):
        DynamicRobotTrajectory(t, 5)


def test_dynamic_trajectory_view_survives_assignment_and_owner(arm):
    d = DynamicRobotTrajectory(cubic(dofs=7), arm, 0.5)
    view = d.trajectory
    d.trajectory = cubic(9, dofs=7)
    assert len(view) == 9  # the view shows the stored trajectory
    view += view
    assert len(d.trajectory) == 17
    d.trajectory += cubic(2, dofs=7)
    assert len(d.trajectory) == 18
    del d
    gc.collect()
    assert len(view) == 18 and view.to_json()


def test_views_into_a_list_of_dynamic_trajectories_survive_its_replacement(hooks, arm):
    owner = hooks.DynamicTrajectories()
    owner.items = [DynamicRobotTrajectory(cubic(dofs=7), arm), DynamicRobotTrajectory(cubic(3, dofs=7), arm, 2.0)]
    item = owner.items[1]
    view = item.trajectory
    direct = owner.items[0].trajectory
    owner.items = [DynamicRobotTrajectory(cubic(2, dofs=7), arm)]
    owner.items = []
    gc.collect()
    # Each view follows its item into the item's own copy.
    assert (len(view), len(direct), item.time_offset) == (3, 5, 2.0)
    view += view
    assert len(item.trajectory) == 5
    del owner, item
    gc.collect()
    assert len(view) == 5 and direct.to_json()


# --- Planning results -----------------------------------------------------------------------

def test_planning_results_are_the_value_or_the_error(hooks):
    assert type(hooks.trajectory_result(0)) is Trajectory
    assert [t.id for t in hooks.trajectories_result(3)] == ["0", "1", "2"]
    assert hooks.trajectories_result(0) == []
    assert type(hooks.path_result(0)) is PathCommand
    for result in (hooks.trajectory_result, hooks.trajectories_result, hooks.path_result):
        error = result(-1)
        assert type(error) is PlanningError and error == PlanningError.Collision and not error
    assert hooks.kept_trajectory_result() is not hooks.kept_trajectory_result()
    assert hooks.trajectories_result.__doc__.startswith(
        "trajectories_result(arg0: int) -> Expected[list[morvek.Trajectory], morvek.PlanningError]")
