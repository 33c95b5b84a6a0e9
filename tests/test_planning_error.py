"""ReturnCode and PlanningError: comparisons, truth, texts and the constants."""
import operator

import pytest

from morvek import PlanningError, ReturnCode

NAMES = ["Success", "Internal", "NotSupported", "MotionNotFound", "WaypointRegionMismatch", "DegreesOfFreedom",
         "PathNotFound", "InverseKinematics", "JointLimitsExceeded", "GoalOutsideLimits", "Collision"]


def test_constants_in_order_with_their_descriptions_as_docstrings():
    static = [name for name, value in vars(PlanningError).items() if type(value).__name__ == "pybind11_static_property"]
    assert static == NAMES
    doc_of = property.__dict__["__doc__"].__get__
    for name in NAMES:
        value = getattr(PlanningError, name)
        assert type(value) is PlanningError and isinstance(value, ReturnCode)
        assert doc_of(vars(PlanningError)[name]) == value.description != ""
        assert vars(PlanningError)[name].__doc__ == value.description  # the attribute carries it
        assert bool(value) is (name == "Success") and (value.code > 0) is (name == "Success")
    assert len({getattr(PlanningError, n).code for n in NAMES}) == len(NAMES)


def test_each_read_is_a_new_object():
    assert PlanningError.Collision == PlanningError.Collision
    assert PlanningError.Collision is not PlanningError.Collision
    assert PlanningError.Success.Collision == PlanningError.Collision  # also through an instance
    with pytest.raises(TypeError):
        hash(PlanningError.Success)
    for cls in (ReturnCode, PlanningError):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        PlanningError.Success.code = 5


OPS = [operator.lt, operator.gt, operator.le, operator.ge, operator.eq, operator.ne]


@pytest.mark.parametrize("op", OPS, ids=lambda op: op.__name__)
@pytest.mark.parametrize("a, b", [("Success", "Internal"), ("Internal", "Success"), ("Collision", "Collision"),
                                  ("Internal", "Collision")])
def test_comparisons_follow_the_codes(op, a, b):
    x, y = getattr(PlanningError, a), getattr(PlanningError, b)
    assert op(x, y) is op(x.code, y.code)


@pytest.mark.parametrize("other", [0, 1, None, "x", 1.0])
def test_comparison_with_anything_else_is_not_implemented(other):
    s = PlanningError.Success
    assert (s == other, s != other) == (False, True)
    for op in OPS[:4]:
        with pytest.raises(TypeError):
            op(s, other)
    assert PlanningError.__eq__(s, other) is NotImplemented


def test_repr():
    e = PlanningError.Collision
    assert repr(e) == f"[{e.code}] {e.description}"
    assert repr(PlanningError.Success).startswith("[1] ")


@pytest.mark.parametrize("code, description, text, truth", [
    (7, "", "[7] ", True),
    (-12, "abc", "[-12] abc", False),
    (0, "zero", "[0] zero", False),
    (-2 ** 31, "", f"[{-2 ** 31}] ", False),
])
def test_any_code(hooks, code, description, text, truth):
    e = hooks.planning_error(code, description)
    assert (repr(e), bool(e), e.code, e.description) == (text, truth, code, description)


def test_descriptions_never_take_part(hooks):
    a, b = hooks.planning_error(3, "a"), hooks.planning_error(3, "b")
    assert (a == b, a <= b, a >= b, a != b, a < b) == (True, True, True, False, False)
