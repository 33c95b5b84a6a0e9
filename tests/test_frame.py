"""Frame: construction, module-side arithmetic, views, text, pickled state."""
import copy
import math
import pickle
import struct

import numpy as np
import pytest

import morvek
from helpers import CAST_TAIL, run_python
from morvek import Frame

NAN = float("nan")
CONFLICT = "\n[morvek.exception.frame]\n\tEuler angles and quaternion input is conflicting.\n"


def bits(values):
    return struct.pack("<%dd" % len(values), *values)


def frames():
    """A few poses with every kind of rotation the tests care about."""
    return [
        Frame(),
        Frame(x=1, y=2, z=3),
        Frame(x=0.5, y=-1.5, z=2.0, a=0.1, b=0.2, c=0.3),
        Frame.from_euler(-3, 0.25, 7, 2.9, -1.2, -2.4),
        Frame.from_quaternion(1, 2, 3, 0.0, 0.0, 0.0, 1.0),  # half turn about z
        Frame.from_euler(0, 0, 0, 0, math.pi / 2, 0.3),  # gimbal lock
    ]


# --- constructor -----------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, path",
    [
        ({}, "quaternion"),
        (dict(x=1, y=2, z=3), "quaternion"),
        (dict(a=0.5, qw=1.0, qx=0.0), "euler"),  # quaternion values equal to the defaults are absent
        (dict(x=1, a=0.1, b=-0.2, c=0.3), "euler"),
        (dict(a=-0.0, qx=0.3), "quaternion"),  # -0.0 counts as zero
        (dict(a=-0.0, b=-0.0, c=-0.0, qx=-0.0, qz=-0.0), "quaternion"),
        (dict(qw=0.5, qx=0.5, qy=0.5, qz=0.5, z=4), "quaternion"),
        (dict(qw=2.0), "quaternion"),  # normalised by the library
        (dict(a=1, b=2, c=3, qw=1, qx=0, qy=0, qz=0), "euler"),  # ints are converted
    ],
)
def test_constructor_chooses_euler_or_quaternion(kwargs, path):
    full = dict(x=0.0, y=0.0, z=0.0, a=0.0, b=0.0, c=0.0, qw=1.0, qx=0.0, qy=0.0, qz=0.0)
    full.update(kwargs)
    if path == "euler":
        expected = Frame.from_euler(*(full[k] for k in "x y z a b c".split()))
    else:
        expected = Frame.from_quaternion(*(full[k] for k in "x y z qw qx qy qz".split()))
    assert bits(Frame(**kwargs).matrix) == bits(expected.matrix)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(a=0.5, qw=0.999),
        dict(c=1e-300, qz=1e-300),
        dict(b=NAN, qx=0.1),
        dict(a=0.1, qw=NAN),
        dict(c=-1.0, qw=-1.0),
    ],
)
def test_constructor_refuses_euler_with_quaternion(kwargs):
    with pytest.raises(morvek.MorvekError) as info:
        Frame(**kwargs)
    assert str(info.value) == CONFLICT


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(a=NAN), "Euler angles must be finite numbers."),  # NaN makes the angles present
        (dict(qx=NAN), "Quaternion components must be finite numbers."),  # NaN makes the quaternion present
        (dict(qw=0.0), "Quaternion must not be zero."),  # (0, 0, 0, 0) reaches the library unchanged
        (dict(x=math.inf), "Translation values must be finite numbers."),
    ],
)
def test_constructor_passes_bad_values_to_the_library(kwargs, message):
    with pytest.raises(morvek.MorvekError) as info:
        Frame(**kwargs)
    assert str(info.value) == "\n[morvek.exception.frame]\n\t%s\n" % message


@pytest.mark.parametrize("args", [("1",), (None,), ([1.0],), (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)])
def test_constructor_argument_mismatch_is_type_error(args):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Frame(*args)


def test_identity_values():
    for f in (Frame(), Frame.Identity()):
        assert f.quaternion == [1.0, 0.0, 0.0, 0.0]
        assert f.translation == [0.0, 0.0, 0.0]
        assert f.matrix == [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
        assert f.euler == [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


# --- product and inverse ---------------------------------------------------

@pytest.mark.parametrize("i", range(6))
@pytest.mark.parametrize("j", range(6))
def test_product_is_the_matrix_product(i, j):
    a, b = frames()[i], frames()[j]
    product = a * b
    assert isinstance(product, Frame) and product is not a and product is not b
    np.testing.assert_allclose(product.array, a.array @ b.array, rtol=0, atol=1e-14)
    assert product.array[3].tolist() == [0.0, 0.0, 0.0, 1.0]


def test_product_composes_child_in_middle_in_parent():
    middle_in_parent = Frame.from_translation(10, 0, 0) * Frame.from_euler(0, 0, 0, 0, 0, math.pi / 2)
    child_in_middle = Frame.from_translation(1, 0, 0)
    np.testing.assert_allclose((middle_in_parent * child_in_middle).translation, [10, 1, 0], atol=1e-15)


@pytest.mark.parametrize("expression", ["f * 2", "2 * f", "f * 2.0", "f * None", "f * [1] * 16", "f * f.matrix"])
def test_product_with_a_non_frame_is_type_error(expression):
    f = Frame(x=1)
    with pytest.raises(TypeError):
        eval(expression)
    assert not hasattr(Frame, "__rmul__")


@pytest.mark.parametrize("i", range(6))
def test_inverse(i):
    f = frames()[i]
    inverse = f.inverse()
    np.testing.assert_allclose((f * inverse).array, np.eye(4), atol=1e-14)
    np.testing.assert_allclose(inverse.array, np.linalg.inv(f.array), atol=1e-13)
    r, t = f.array[:3, :3], np.array(f.translation)
    np.testing.assert_allclose(inverse.translation, -(r.T @ t), atol=1e-14)


def test_inverse_rewrites_bottom_row_and_does_not_orthonormalise():
    m = [2.0, 0.0, 0.0, 5.0, 0.0, 1.0, 0.0, 6.0, 0.0, 0.0, 1.0, 7.0, 1.0, 2.0, 3.0, 8.0]
    inverse = Frame.from_matrix(m).inverse()
    assert inverse.matrix == [2.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, -2.0, -2.0, -3.0, 1.0]


# --- rotation, translation, quaternion --------------------------------------

def unit(*q):
    norm = math.sqrt(sum(v * v for v in q))
    return [v / norm for v in q]


def rotation_of(q):
    """The rotation matrix of the unit quaternion [w, x, y, z]."""
    w, x, y, z = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def check_quaternion_of_rotation(frame, q):
    """q is a unit quaternion that rebuilds the frame's rotation (to a few units in the last place)."""
    assert math.sqrt(sum(v * v for v in q)) == pytest.approx(1.0, abs=1e-15)
    np.testing.assert_allclose(rotation_of(q), frame.array[:3, :3], rtol=0, atol=5e-15)


D = math.radians


# The extraction has two branches: a positive trace gives w first and w > 0;
# otherwise the component of the largest diagonal entry comes first and is
# non-negative, and w may come out negative (no sign adjustment). `first`
# names the component computed first.
@pytest.mark.parametrize(
    "frame, expected, first",
    [
        (Frame.from_euler(0, 0, 0, 0, 0, D(30)), [math.cos(D(15)), 0.0, 0.0, math.sin(D(15))], "w"),
        (Frame.from_quaternion(0, 0, 0, 0.9, 0.2, -0.3, 0.1), unit(0.9, 0.2, -0.3, 0.1), "w"),
        (Frame.from_euler(0, 0, 0, D(180), 0, 0), [0.0, 1.0, 0.0, 0.0], "x"),
        (Frame.from_euler(0, 0, 0, D(-170), 0, 0), [-math.cos(D(85)), math.sin(D(85)), 0.0, 0.0], "x"),
        (Frame.from_quaternion(0, 0, 0, 0.2, 0.9, 0.3, -0.25), unit(0.2, 0.9, 0.3, -0.25), "x"),
        (Frame.from_euler(0, 0, 0, 0, D(180), 0), [0.0, 0.0, 1.0, 0.0], "y"),
        (Frame.from_quaternion(0, 0, 0, -0.1, 0.3, -0.95, 0.2), unit(0.1, -0.3, 0.95, -0.2), "y"),
        (Frame.from_euler(0, 0, 0, 0, 0, D(200)), [math.cos(D(100)), 0.0, 0.0, math.sin(D(100))], "z"),
        (Frame.from_quaternion(0, 0, 0, 0.15, -0.2, 0.35, -0.9), unit(-0.15, 0.2, -0.35, 0.9), "z"),
    ],
)
def test_quaternion_branches(frame, expected, first):
    q = frame.quaternion
    np.testing.assert_allclose(q, expected, rtol=0, atol=1e-15)
    check_quaternion_of_rotation(frame, q)
    assert q["wxyz".index(first)] > 0


def test_quaternion_of_any_rotation():
    for q in np.random.default_rng(7).normal(size=(500, 4)):
        frame = Frame.from_quaternion(0, 0, 0, *q)
        result = frame.quaternion
        check_quaternion_of_rotation(frame, result)
        r = frame.array[:3, :3]
        if np.trace(r) > 0:
            assert result[0] > 0
        else:
            assert result[1 + int(np.argmax(np.diag(r)))] >= 0


@pytest.mark.parametrize(
    "diagonal, expected",
    [
        (-1.0, [0.0, math.sqrt(0.5), 0.0, 0.0]),  # a reflection (det -1)
        (4.0, [math.sqrt(13.0) / 2, 0.0, 0.0, 0.0]),  # a scaled rotation
    ],
)
def test_quaternion_of_a_block_that_is_not_a_rotation_is_computed_unnormalised(diagonal, expected):
    frame = Frame.from_matrix([diagonal, 0, 0, 0, 0, diagonal, 0, 0, 0, 0, diagonal, 0, 0, 0, 0, 1])
    assert frame.quaternion == expected


def test_quaternion_never_raises():
    broken = Frame.from_matrix([NAN] + [0.0] * 15)
    assert all(math.isnan(v) for v in broken.quaternion[:2])


@pytest.mark.parametrize("i", range(6))
def test_rotation_and_translation_views(i):
    f = frames()[i]
    rotation = f.rotation
    assert rotation.translation == [0.0, 0.0, 0.0]
    assert rotation.quaternion == f.quaternion
    assert rotation.array[:3, :3].tolist() == f.array[:3, :3].tolist()
    assert rotation.array[3].tolist() == [0.0, 0.0, 0.0, 1.0]
    assert f.translation == f.matrix[12:15]
    assert f.array[:3, 3].tolist() == f.translation


# --- array layout -----------------------------------------------------------

def test_array_layout():
    values = [float(k) * 1.5 - 3.0 for k in range(16)]
    f = Frame.from_matrix(values)
    array = f.array
    assert array.dtype == np.float64 and array.shape == (4, 4)
    assert array.strides == (8, 32)
    assert array.flags.f_contiguous and not array.flags.c_contiguous
    assert array.flags.writeable and array.flags.owndata
    for i in range(4):
        for j in range(4):
            assert array[i][j] == values[i + 4 * j]
    array[0][3] = 99.0
    assert f.matrix == values
    assert f.array is not f.array


def test_import_and_arithmetic_work_without_numpy(build_dir):
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        import morvek
        f = morvek.Frame(x=1, a=0.5) * morvek.Frame(y=2)
        print(f.translation == f.matrix[12:15], len(f.quaternion))
        try:
            f.array
        except ImportError:
            print("array needs numpy")
        """,
        env={"PYTHONPATH": build_dir},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["True 4", "array needs numpy"]


# --- static methods and their arguments ---------------------------------------

@pytest.mark.parametrize("data", [range(16), tuple(range(16)), np.arange(16.0), list(range(16)), np.arange(16)])
def test_from_matrix_accepts_sequences_of_16(data):
    assert Frame.from_matrix(data).matrix == [float(v) for v in range(16)]


@pytest.mark.parametrize("data", [list(range(15)), list(range(17)), np.zeros((4, 4)), "abcdefghijklmnop", None,
                                  [None] * 16])
def test_from_matrix_refuses_other_values(data):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Frame.from_matrix(data)


@pytest.mark.parametrize(
    "v1, v2",
    [([1, 0, 0], [0, 1, 0]), ((0, 0, 2), (0, 0, 3)), ([1, 2, 3], [-2, -4, -6]), ([0, 1, 0], [0, -1, 0]),
     ([0, 0, 0], [1, 0, 0]), (np.array([1.0, 1.0, 0.0]), [0.0, 0.0, -1.0])],
)
def test_from_two_vectors(v1, v2):
    f = Frame.from_two_vectors(v1, v2)
    r = f.array[:3, :3]
    assert not np.isnan(r).any()
    np.testing.assert_allclose(r.T @ r, np.eye(3), atol=1e-14)
    assert f.translation == [0.0, 0.0, 0.0]
    u, w = np.asarray(v1, float), np.asarray(v2, float)
    if np.linalg.norm(u) > 0:
        np.testing.assert_allclose(r @ (u / np.linalg.norm(u)), w / np.linalg.norm(w), atol=1e-14)


def test_factories_take_positional_and_keyword_arguments():
    a = Frame.from_euler(1, 2, 3, 0.1, 0.2, 0.3)
    b = Frame.from_euler(x=1, y=2, z=3, a=0.1, b=0.2, c=0.3)
    assert a.matrix == b.matrix == Frame(x=1, y=2, z=3, a=0.1, b=0.2, c=0.3).matrix
    assert Frame.from_translation(x=1, y=2, z=3).translation == [1.0, 2.0, 3.0]
    np.testing.assert_allclose(a.euler, [1, 2, 3, 0.1, 0.2, 0.3], atol=1e-15)
    with pytest.raises(TypeError):
        Frame.from_translation(1, 2)


def test_distances_and_interpolation():
    a = Frame.from_euler(1, 2, 3, 0, 0, 0.2)
    b = Frame.from_euler(4, 6, 3, 0, 0, 0.8)
    assert a.translational_distance(b) == pytest.approx(5.0, abs=1e-15)
    assert a.angular_distance(other=b) == pytest.approx(0.6, abs=1e-14)
    assert a.interpolate(0.0, b).matrix == a.matrix
    assert a.interpolate(1.0, b).matrix == b.matrix
    middle = a.interpolate(t=0.5, other=b)
    np.testing.assert_allclose(middle.euler, [2.5, 4, 3, 0, 0, 0.5], atol=1e-14)
    beyond = a.interpolate(1.5, b)  # t is passed on unclamped
    np.testing.assert_allclose(beyond.euler, [5.5, 8, 3, 0, 0, 1.1], atol=1e-14)
    with pytest.raises(TypeError):
        a.translational_distance(None)


@pytest.mark.parametrize("name", ["matrix", "array", "euler", "translation", "quaternion", "rotation"])
def test_properties_are_read_only(name):
    f = Frame()
    with pytest.raises(AttributeError):
        setattr(f, name, getattr(f, name))


# --- pickled state --------------------------------------------------------------

ODD_MATRIX = [0.1, -0.0, 5e-324, 2.0, 1e300, -3.5, 7.0, 0.5, 1.0 / 3.0, 2.0, 9.0, -1.0, 1.5, -2.25, 3.125, 4.0]


@pytest.mark.parametrize("make", [lambda: Frame(), lambda: Frame(x=1, a=0.1, b=0.2, c=0.3),
                                  lambda: Frame.from_quaternion(1, 2, 3, 0.3, -0.2, 0.9, 0.1),
                                  lambda: Frame.from_matrix(ODD_MATRIX)])
def test_pickle_and_copy_round_trip_bit_exactly(make):
    f = make()
    state = f.__getstate__()
    assert type(state) is tuple and len(state) == 1
    assert type(state[0]) is list and len(state[0]) == 16 and all(type(v) is float for v in state[0])
    assert state[0] == f.matrix
    for restored in (pickle.loads(pickle.dumps(f)), pickle.loads(pickle.dumps(f, protocol=2)), copy.copy(f),
                     copy.deepcopy(f)):
        assert type(restored) is Frame and restored is not f
        assert bits(restored.matrix) == bits(f.matrix)


def fresh():
    return Frame.__new__(Frame)


@pytest.mark.parametrize(
    "state, error, text",
    [
        ([list(range(16))], TypeError, "incompatible constructor arguments"),
        (None, TypeError, "incompatible constructor arguments"),
        ((), IndexError, "tuple index out of range"),
        ((list(range(15)),), RuntimeError, "Unable to cast Python instance of type <class 'list'>" + CAST_TAIL),
        (("abcdefghijklmnop",), RuntimeError, "Unable to cast Python instance of type <class 'str'>" + CAST_TAIL),
        ((5,), RuntimeError, "Unable to cast Python instance of type <class 'int'>" + CAST_TAIL),
        ((np.zeros((4, 4)),), RuntimeError,
         "Unable to cast Python instance of type <class 'numpy.ndarray'>" + CAST_TAIL),
    ],
)
def test_setstate_errors(state, error, text):
    f = fresh()
    with pytest.raises(error) as info:
        f.__setstate__(state)
    if error is TypeError:
        assert text in str(info.value)
    else:
        assert str(info.value) == text


def test_setstate_converts_and_ignores_extra_items():
    f = fresh()
    assert f.__setstate__((range(16), "ignored", None)) is None
    assert f.matrix == [float(v) for v in range(16)]
    # On an object that already has a value, a second call changes nothing.
    f.__setstate__(([0.0] * 16,))
    assert f.matrix == [float(v) for v in range(16)]


# --- signatures, docstrings and representations ----------------------------------------

XYZ_BLOCKS = ("Parameter ``x``:\n    The translation along the x-axis.\n\n"
              "Parameter ``y``:\n    The translation along the y-axis.\n\n"
              "Parameter ``z``:\n    The translation along the z-axis.")

TEXTS = [
    (Frame.__doc__, "Represents a transformation or pose in 3D Cartesian space.\n\n"
                    "This class encapsulates translation and rotation in a unified manner\nfor 3D poses."),
    (Frame.__init__.__doc__,
     "__init__(self: morvek.Frame, x: float = 0.0, y: float = 0.0, z: float = 0.0, a: float = 0.0, "
     "b: float = 0.0, c: float = 0.0, qw: float = 1.0, qx: float = 0.0, qy: float = 0.0, qz: float = 0.0) -> None\n"),
    (Frame.__mul__.__doc__, "__mul__(self: morvek.Frame, arg0: morvek.Frame) -> morvek.Frame\n"),
    (Frame.inverse.__doc__, "inverse(self: morvek.Frame) -> morvek.Frame\n"),
    (Frame.translational_distance.__doc__,
     "translational_distance(self: morvek.Frame, other: morvek.Frame) -> float\n\n"
     "Calculate the Euclidean distance between two Frames' positions.\n\n"
     "Parameter ``other``:\n    The other Frame to compare against.\n\nReturns:\n    double The Euclidean distance.\n"),
    (Frame.angular_distance.__doc__,
     "angular_distance(self: morvek.Frame, other: morvek.Frame) -> float\n\n"
     "Calculate the angular distance between two Frames' orientations.\n\n"
     "Parameter ``other``:\n    The other Frame to compare against.\n\nReturns:\n    double The angular distance.\n"),
    (Frame.interpolate.__doc__,
     "interpolate(self: morvek.Frame, t: float, other: morvek.Frame) -> morvek.Frame\n\n"
     "Interpolate between this Frame and another Frame.\n\n"
     "Parameter ``t``:\n    The interpolation parameter (0.0 to 1.0).\n\n"
     "Parameter ``other``:\n    The other Frame to interpolate towards.\n"),
    (Frame.Identity.__doc__, "Identity() -> morvek.Frame\n\nGet the identity transformation.\n"),
    (Frame.from_matrix.__doc__,
     "from_matrix(data: Annotated[list[float], FixedSize(16)]) -> morvek.Frame\n\n"
     "Create a Frame from a matrix.\n\n"
     "Parameter ``data``:\n    A 16-element array representing a 4x4 matrix.\n"),
    (Frame.from_translation.__doc__,
     "from_translation(x: float, y: float, z: float) -> morvek.Frame\n\n"
     "Create a Frame from translation values.\n\n" + XYZ_BLOCKS + "\n"),
    (Frame.from_quaternion.__doc__,
     "from_quaternion(x: float, y: float, z: float, qw: float, qx: float, qy: float, qz: float) -> morvek.Frame\n\n"
     "Create a Frame from quaternion values.\n\n" + XYZ_BLOCKS + "\n\n"
     "Parameter ``qw``:\n    The scalar component of the quaternion.\n\n"
     "Parameter ``qx``:\n    The x component of the quaternion.\n\n"
     "Parameter ``qy``:\n    The y component of the quaternion.\n\n"
     "Parameter ``qz``:\n    The z component of the quaternion.\n\n"
     "Returns:\n    Frame The Frame with the specified quaternion.\n"),
    (Frame.from_euler.__doc__,
     "from_euler(x: float, y: float, z: float, a: float, b: float, c: float) -> morvek.Frame\n\n"
     "Create a Frame from Euler angles.\n\n" + XYZ_BLOCKS + "\n\n"
     "Parameter ``a``:\n    The rotation angle around the x-axis.\n\n"
     "Parameter ``b``:\n    The rotation angle around the y-axis.\n\n"
     "Parameter ``c``:\n    The rotation angle around the z-axis.\n\n"
     "Returns:\n    Frame The Frame with the specified translation and Euler angles.\n"),
    (Frame.from_two_vectors.__doc__,
     "from_two_vectors(v1: Annotated[list[float], FixedSize(3)], v2: Annotated[list[float], FixedSize(3)]) "
     "-> morvek.Frame\n\n"
     "Create a Frame representing a rotation that brings two vectors into\nalignment.\n\n"
     "Parameter ``v1``:\n    The first vector.\n\nParameter ``v2``:\n    The second vector.\n\n"
     "Returns:\n    Frame The Frame with the rotation between the two vectors.\n"),
    (Frame.matrix.__doc__, "Convert the Frame to a 4x4 matrix.\n\n"
                           "Returns:\n    std::array<double, 16> The Frame as a 4x4 matrix."),
    (Frame.euler.__doc__, "Convert the Frame to Euler angles and translation.\n\n"
                          "Returns:\n    std::array<double, 6> The Frame as Euler angles and translation."),
    (Frame.array.__doc__, ""),
    (Frame.quaternion.__doc__, ""),
    (Frame.array.fget.__doc__, "(arg0: morvek.Frame) -> numpy.ndarray[numpy.float64]\n"),
    (Frame.euler.fget.__doc__, "(arg0: morvek.Frame) -> Annotated[list[float], FixedSize(6)]\n"),
    (Frame.translation.fget.__doc__, "(arg0: morvek.Frame) -> Annotated[list[float], FixedSize(3)]\n"),
    (Frame.quaternion.fget.__doc__, "(arg0: morvek.Frame) -> Annotated[list[float], FixedSize(4)]\n"),
    (Frame.rotation.fget.__doc__, "(arg0: morvek.Frame) -> morvek.Frame\n"),
    (Frame.__getstate__.__doc__, "__getstate__(self: morvek.Frame) -> tuple\n"),
    (Frame.__setstate__.__doc__, "__setstate__(self: morvek.Frame, arg0: tuple) -> None\n"),
    (Frame.__repr__.__doc__, "__repr__(self: morvek.Frame) -> str\n"),
    (repr(Frame(x=1, y=2, z=3)),
     "<morvek.Frame with position=[1.0000, 2.0000, 3.0000], orientation=[0.0000, 0.0000, 0.0000]>"),
    (repr(Frame(x=0.00004, y=-0.00004, z=-2.5)),
     "<morvek.Frame with position=[0.0000, -0.0000, -2.5000], orientation=[0.0000, 0.0000, 0.0000]>"),
    (repr(Frame(x=12345.678951, a=0.5, b=-0.25, c=3.0)),
     "<morvek.Frame with position=[12345.6790, 0.0000, 0.0000], orientation=[0.5000, -0.2500, 3.0000]>"),
    (repr(Frame(x=1e20)),
     "<morvek.Frame with position=[100000000000000000000.0000, 0.0000, 0.0000], orientation=[0.0000, 0.0000, 0.0000]>"),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_member_order():
    names = [n for n in Frame.__dict__ if not n.startswith("_") or n in ("__init__", "__mul__", "__getstate__",
                                                                          "__setstate__", "__repr__")]
    assert names == ["__init__", "__mul__", "inverse", "translational_distance", "angular_distance",
                     "interpolate", "Identity", "from_matrix", "from_translation", "from_quaternion", "from_euler",
                     "from_two_vectors", "matrix", "array", "euler", "translation", "quaternion", "rotation",
                     "__getstate__", "__setstate__", "__repr__"]
