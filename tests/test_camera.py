"""Intrinsics (its representation, camera matrix and calibration file) and Camera."""
import gc
import math
import os
import pathlib

import numpy as np
import pytest

import morvek
from helpers import run_python
from morvek import Camera, Element, Frame, Intrinsics

U64_MAX = 2**64 - 1


def intrinsics():
    return Intrinsics(600, 601, 320, 240, 640, 480)


def fields(i):
    return (i.focal_length_x, i.focal_length_y, i.optical_center_x, i.optical_center_y, i.width, i.height)


# --- Intrinsics -----------------------------------------------------------------------

def test_constructor_takes_the_fields_in_order_and_ints_for_floats():
    i = Intrinsics(1, 2.5, 3, 4, 5, U64_MAX)
    assert fields(i) == (1.0, 2.5, 3.0, 4.0, 5, U64_MAX)
    assert type(i.fx) is float and type(i.width) is int


@pytest.mark.parametrize("name, alias", [("focal_length_x", "fx"), ("focal_length_y", "fy"),
                                         ("optical_center_x", "cx"), ("optical_center_y", "cy")])
def test_aliases_share_their_field(name, alias):
    i = intrinsics()
    setattr(i, alias, 7.25)
    assert getattr(i, name) == 7.25
    setattr(i, name, -1.5)
    assert getattr(i, alias) == -1.5
    assert sum(v == -1.5 for v in fields(i)) == 1  # no other field moved


@pytest.mark.parametrize("value", [-1, 640.0, 2**64, "640", None])
@pytest.mark.parametrize("field", ["width", "height"])
def test_width_and_height_take_only_unsigned_64_bit_ints(field, value):
    args = dict(focal_length_x=1, focal_length_y=1, optical_center_x=1, optical_center_y=1, width=2, height=2)
    args[field] = value
    with pytest.raises(TypeError):
        Intrinsics(**args)
    i = intrinsics()
    with pytest.raises(TypeError):
        setattr(i, field, value)
    assert fields(i) == fields(intrinsics())


@pytest.mark.parametrize("fx, shown", [
    (600, "600"),
    (615.50, "615.5"),
    (600.123456789, "600.123"),
    (123456, "123456"),
    (1234567, "1.23457e+06"),
    (2.5e6, "2.5e+06"),
    (0.0001, "0.0001"),
    (1e-05, "1e-05"),
    (1e100, "1e+100"),
    (-0.0, "-0"),
    (math.inf, "inf"),
    (math.nan, "nan"),
])
def test_repr_uses_six_significant_digits(fx, shown):
    assert repr(Intrinsics(fx, 615.5, 320, 240, 640, 480)) == f"<morvek.Intrinsics fx={shown} fy=615.5 cx=320 cy=240>"


def test_as_matrix_is_a_new_f_ordered_float64_copy():
    i = Intrinsics(600.5, 601.5, 320.25, 240.75, 640, 480)
    m = i.as_matrix()
    assert m.shape == (3, 3) and m.dtype == np.float64
    assert m.tolist() == [[600.5, 0.0, 320.25], [0.0, 601.5, 240.75], [0.0, 0.0, 1.0]]
    assert m.flags.f_contiguous and not m.flags.c_contiguous and m.flags.owndata and m.flags.writeable
    assert m.strides == (8, 24)
    other = i.as_matrix()
    assert other is not m and not np.shares_memory(m, other)
    m[0, 2] = 99.0
    assert i.cx == 320.25 and other[0, 2] == 320.25


def test_import_and_intrinsics_work_without_numpy(build_dir):
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        import morvek
        i = morvek.Intrinsics(600, 600, 320, 240, 640, 480)
        print(repr(i), morvek.Camera("m", "n", morvek.Frame(), i).intrinsics.fx)
        try:
            i.as_matrix()
        except ImportError:
            print("as_matrix needs numpy")
        """,
        env={"PYTHONPATH": build_dir},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["<morvek.Intrinsics fx=600 fy=600 cx=320 cy=240> 600.0",
                                             "as_matrix needs numpy"]


# --- calibration files ----------------------------------------------------------------

@pytest.mark.parametrize("to_path", [str, os.fsencode, pathlib.Path])
def test_save_and_load_round_trip_bit_for_bit(tmp_path, to_path):
    values = (0.1, 1 / 3, -0.0, 5e-324)
    path = to_path(tmp_path / "cal.json")
    Intrinsics(*values, U64_MAX, 0).save(path)
    loaded = Intrinsics.load_from_file(path)
    assert [v.hex() for v in fields(loaded)[:4]] == [v.hex() for v in values]
    assert fields(loaded)[4:] == (U64_MAX, 0)
    Intrinsics(1.7976931348623157e308, 2.2250738585072014e-308, 1e-05, 2.5e6, 1, 2).save(path)
    assert fields(Intrinsics.load_from_file(path)) == (1.7976931348623157e308, 2.2250738585072014e-308, 1e-05,
                                                       2.5e6, 1, 2)
    assert os.listdir(tmp_path) == ["cal.json"]


GOOD = '"focal_length_x": 1, "focal_length_y": 2, "optical_center_x": 3, "optical_center_y": 4'


@pytest.mark.parametrize("content, reason", [
    ("focal_length_x: 1", "it is not JSON: parse error at line 1, column 2: syntax error while parsing value - "
                          "invalid literal; last read: 'fo'"),
    ("[]", "it holds a JSON array, not an object"),
    ("{" + GOOD + ', "width": 640}', 'the key "height" is missing'),
    ('{"focal_length_x": "600"}', '"focal_length_x" must be a number, not string'),
    ("{" + GOOD.replace("3", "1e999") + "}", "number overflow parsing '1e999'"),
    ("{" + GOOD + ', "width": -640, "height": 480}', '"width" must be a whole number from 0 to 18446744073709551615'),
    ("{" + GOOD + ', "width": 640, "height": 480.0}',
     '"height" must be a whole number from 0 to 18446744073709551615'),
    ("{" + GOOD + ', "width": 640, "height": 480}\0{}', "a NUL byte at offset 117 (JSON text holds none)"),
    ("{" + GOOD + ', "width": 640, "height": 480, "width": 1}', 'the key "width" appears twice in one object'),
    ("[" * 1000, "values are nested more than 256 deep"),
])
def test_broken_files_are_refused_with_the_file_and_the_problem(tmp_path, content, reason):
    path = tmp_path / "cal.json"
    path.write_text(content)
    with pytest.raises(morvek.MorvekError) as info:
        Intrinsics.load_from_file(path)
    assert str(info.value) == f"\n[morvek.exception.camera]\n\tcannot load calibration file '{path}': {reason}\n"


def test_missing_files_directories_and_undecodable_paths_are_named(tmp_path):
    cases = [(tmp_path / "none.json", f"'{tmp_path}/none.json': No such file or directory"),
             (tmp_path, f"'{tmp_path}': it is a directory"),
             (os.fsencode(tmp_path) + b"/\xff.json", f"'{tmp_path}/\\xff.json': No such file or directory")]
    for path, text in cases:
        with pytest.raises(morvek.MorvekError) as info:
            Intrinsics.load_from_file(path)
        assert str(info.value) == f"\n[morvek.exception.camera]\n\tcannot load calibration file {text}\n"


def test_a_failed_save_leaves_the_old_file(tmp_path):
    path = tmp_path / "cal.json"
    path.write_text("old")
    i = Intrinsics(1, 2, math.nan, 4, 5, 6)
    with pytest.raises(morvek.MorvekError, match="optical_center_x is not a finite number"):
        i.save(path)
    assert math.isnan(i.cx)
    with pytest.raises(morvek.MorvekError, match="cannot create a temporary file beside it"):
        intrinsics().save(tmp_path / "none" / "cal.json")
    (tmp_path / "dir.json").mkdir()
    with pytest.raises(morvek.MorvekError, match="it is a directory"):
        intrinsics().save(tmp_path / "dir.json")
    assert sorted(os.listdir(tmp_path)) == ["cal.json", "dir.json"]
    assert path.read_text() == "old"


@pytest.mark.parametrize("bad", [3, None, ["a"]])
def test_file_arguments_must_be_paths(bad):
    with pytest.raises(TypeError):
        Intrinsics.load_from_file(bad)
    with pytest.raises(TypeError):
        intrinsics().save(bad)


# --- Camera ---------------------------------------------------------------------------

def test_camera_keeps_what_it_was_built_with():
    cam = Camera("d435", "wrist", Frame(x=1), intrinsics())
    assert isinstance(cam, Element)
    assert (cam.model, cam.name, cam.tags, cam.origin.translation) == ("d435", "wrist", [], [1.0, 0.0, 0.0])
    assert fields(cam.intrinsics) == fields(intrinsics())
    cam.model = "zivid"
    assert cam.model == "zivid"


@pytest.mark.parametrize("args", [("m", "n", None, intrinsics()), ("m", "n", Frame(), None),
                                  ("m", "n", Frame(), Frame())])
def test_camera_refuses_missing_or_wrong_parts(args):
    with pytest.raises(TypeError):
        Camera(*args)


def test_camera_intrinsics_is_a_view_and_assignment_copies():
    cam = Camera("m", "n", Frame(), intrinsics())
    view = cam.intrinsics
    view.width = 1920
    view.fx = 1.5
    assert (cam.intrinsics.width, cam.intrinsics.focal_length_x) == (1920, 1.5)

    other = Intrinsics(10, 20, 30, 40, 50, 60)
    cam.intrinsics = other
    other.fx = 99.0
    assert fields(cam.intrinsics) == (10.0, 20.0, 30.0, 40.0, 50, 60)
    assert view.fy == 20.0  # the view shows the camera's field, now holding the copy

    cam.intrinsics = cam.intrinsics
    assert fields(cam.intrinsics) == (10.0, 20.0, 30.0, 40.0, 50, 60)
    with pytest.raises(TypeError):
        cam.intrinsics = None
    assert cam.intrinsics.height == 60


def test_intrinsics_view_keeps_the_camera_alive():
    view = Camera("m", "n", Frame(), intrinsics()).intrinsics
    gc.collect()
    view.cy = 7.0
    assert fields(view) == (600.0, 601.0, 320.0, 7.0, 640, 480)


# --- texts and order ------------------------------------------------------------------

TEXTS = [
    (Intrinsics.__doc__, "Intrinsics of a camera\n\nRepresents the intrinsic parameters of a camera: focal "
                         "lengths,\noptical center coordinates and image dimensions."),
    (Intrinsics.__init__.__doc__,
     "__init__(self: morvek.Intrinsics, focal_length_x: float, focal_length_y: float, optical_center_x: float, "
     "optical_center_y: float, width: int, height: int) -> None\n"),
    (Intrinsics.focal_length_x.__doc__, "The focal length along the x-axis [px]"),
    (Intrinsics.fx.__doc__, "The focal length along the x-axis [px]"),
    (Intrinsics.focal_length_y.__doc__, "The focal length along the y-axis [px]"),
    (Intrinsics.fy.__doc__, "The focal length along the y-axis [px]"),
    (Intrinsics.optical_center_x.__doc__, "The x-coordinate of the optical center [px]"),
    (Intrinsics.cx.__doc__, "The x-coordinate of the optical center [px]"),
    (Intrinsics.optical_center_y.__doc__, "The y-coordinate of the optical center [px]"),
    (Intrinsics.cy.__doc__, "The y-coordinate of the optical center [px]"),
    (Intrinsics.width.__doc__, "The image width [px]"),
    (Intrinsics.height.__doc__, "The image height [px]"),
    (Intrinsics.load_from_file.__doc__,
     "load_from_file(file: os.PathLike) -> morvek.Intrinsics\n\nLoad an intrinsic calibration from a file\n"),
    (Intrinsics.save.__doc__,
     "save(self: morvek.Intrinsics, file: os.PathLike) -> None\n\nSave an intrinsic calibration to a file\n"),
    (Intrinsics.as_matrix.__doc__, "as_matrix(self: morvek.Intrinsics) -> numpy.ndarray[numpy.float64]\n"),
    (Intrinsics.__repr__.__doc__, "__repr__(self: morvek.Intrinsics) -> str\n"),
    (Camera.__doc__, "Camera element\n\nThis class extends Element with the camera model and its intrinsic\n"
                     "properties. It allows specifying the camera's model name, intrinsics\n"
                     "and position in 3D space."),
    (Camera.__init__.__doc__,
     "__init__(self: morvek.Camera, model: str, name: str, origin: morvek.Frame, intrinsics: morvek.Intrinsics) "
     "-> None\n\nDefault constructor.\n"),
    (Camera.model.__doc__, "The model name of the camera"),
    (Camera.intrinsics.__doc__, "The camera intrinsics"),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_members_and_registration_order():
    members = [n for n in vars(Intrinsics) if not n.startswith("_") or n in ("__init__", "__repr__")]
    assert members == ["__init__", "focal_length_x", "focal_length_y", "optical_center_x", "optical_center_y",
                       "width", "height", "fx", "fy", "cx", "cy", "load_from_file", "save", "as_matrix", "__repr__"]
    assert [n for n in vars(Camera) if not n.startswith("_")] == ["model", "intrinsics"]
    names = list(vars(morvek))
    assert names.index("JointType") < names.index("Intrinsics") == names.index("Camera") - 1
    assert not hasattr(Intrinsics, "__getstate__") and not hasattr(Camera, "__getstate__")
