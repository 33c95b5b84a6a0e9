"""Twist: an opaque Cartesian velocity with one constructor."""
import copy
import pickle

import pytest

from morvek import Twist


@pytest.mark.parametrize(
    "args, kwargs",
    [((1, 2, 3, 4, 5, 6), {}), ((), dict(x=0.1, y=0.0, z=0.0, rx=0.0, ry=0.0, rz=0.5)),
     ((0.1, 0.2, 0.3), dict(rx=1, ry=2, rz=3)), ((float("nan"),) * 6, {})],
)
def test_constructs(args, kwargs):
    assert isinstance(Twist(*args, **kwargs), Twist)


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, 2, 3, 4, 5), {}), ((1, 2, 3, 4, 5, 6, 7), {}), ((1, 2, 3, 4, 5, "6"), {}),
     ((1, 2, 3, 4, 5, None), {}), ((1, 2, 3, 4, 5), dict(w=6))],
)
def test_argument_mismatch_is_type_error(args, kwargs):
    with pytest.raises(TypeError) as info:
        Twist(*args, **kwargs)
    assert "1. morvek.Twist(x: float, y: float, z: float, rx: float, ry: float, rz: float)" in str(info.value)


def test_is_opaque_and_compared_by_identity():
    t = Twist(1, 2, 3, 4, 5, 6)
    with pytest.raises(AttributeError):
        t.x
    assert t != Twist(1, 2, 3, 4, 5, 6)
    assert t == t
    assert repr(t).startswith("<morvek.Twist object at 0x")


@pytest.mark.parametrize("operation", [copy.copy, copy.deepcopy, pickle.dumps])
def test_has_no_pickled_state(operation):
    with pytest.raises(TypeError, match="cannot pickle 'morvek.Twist' object"):
        operation(Twist(1, 2, 3, 4, 5, 6))


def test_has_only_its_constructor():
    assert [n for n in Twist.__dict__ if not n.startswith("_") or n == "__init__"] == ["__init__"]


TEXTS = [
    (Twist.__doc__, "Represents a velocity in 3D Cartesian space.\n\n"
                    "The Twist struct represents a 6-dimensional vector used to describe\n"
                    "velocity in 3D Cartesian space. It consists of linear velocities in\n"
                    "the x, y, and z directions, and angular velocities around these axes."),
    (Twist.__init__.__doc__,
     "__init__(self: morvek.Twist, x: float, y: float, z: float, rx: float, ry: float, rz: float) -> None\n\n"
     "Default constructor.\n"),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected
