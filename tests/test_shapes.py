"""Collision shapes: primitives, meshes and file references."""
import copy
import gc
import math
import os
import pathlib
import pickle
import struct

import pytest

import morvek
from helpers import CAST_TAIL, f32
from morvek import Box, Capsule, Convex, Cylinder, DepthMap, FileReference, MeshFile, PointCloud, Sphere


# --- primitives ---------------------------------------------------------------

@pytest.mark.parametrize("make, expected", [
    (lambda: Box(1, 2, 3), {"x": 1.0, "y": 2.0, "z": 3.0}),
    (lambda: Box(x=0.1, y=-0.2, z=0), {"x": f32(0.1), "y": f32(-0.2), "z": 0.0}),
    (lambda: Capsule(0.1, 0.5), {"radius": f32(0.1), "length": 0.5}),
    (lambda: Capsule(length=2, radius=1), {"radius": 1.0, "length": 2.0}),
    (lambda: Cylinder(0.3, 1.25), {"radius": f32(0.3), "length": 1.25}),
    (lambda: Sphere(0.3), {"radius": 0.30000001192092896}),
    (lambda: Sphere(1e40), {"radius": math.inf}),
    (lambda: Sphere(-1e40), {"radius": -math.inf}),
    (lambda: Sphere(3.4028235e38), {"radius": f32(3.4028235e38)}),
    (lambda: DepthMap([[1, 2], [3]], 0.1, 2), {"depths": [[1.0, 2.0], [3.0]], "x": f32(0.1), "y": 2.0,
                                                "max_depth": 100.0}),
    (lambda: DepthMap([], 1, 1), {"depths": []}),
    (lambda: PointCloud([]), {"points": [], "resolution": 0.01}),
    (lambda: PointCloud([(0.1, 2, 3), [4, 5, 6]], 0.1), {"points": [[f32(0.1), 2.0, 3.0], [4.0, 5.0, 6.0]],
                                                         "resolution": 0.1}),
])
def test_construction_and_single_precision(make, expected):
    shape = make()
    for name, value in expected.items():
        assert getattr(shape, name) == value
        assert type(getattr(shape, name)) is type(value)


def test_nan_stays_nan():
    assert math.isnan(Box(math.nan, 1, 1).x)


@pytest.mark.parametrize("make", [
    lambda: Box("1", 2, 3),
    lambda: Box(1, 2),
    lambda: Capsule(None, 1),
    lambda: DepthMap(1, 1, 1),
    lambda: DepthMap(["ab"], 1, 1),
    lambda: PointCloud([[0, 0]]),
    lambda: PointCloud([[0, 0, 0, 0]]),
    lambda: PointCloud("abc"),
    lambda: Sphere(),
])
def test_arguments_that_do_not_convert_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("shape, name", [
    (Box(1, 2, 3), "x"), (Capsule(1, 2), "radius"), (Cylinder(1, 2), "length"), (Sphere(1), "radius"),
    (DepthMap([[1]], 1, 1), "x"), (DepthMap([[1]], 1, 1), "max_depth"),
])
def test_dimensions_are_read_only(shape, name):
    with pytest.raises(AttributeError):
        setattr(shape, name, 5.0)


def test_depths_and_points_are_copies_until_assigned():
    depth_map = DepthMap([[1.0, 2.0]], 1, 1)
    depth_map.depths[0][0] = 9.0
    depth_map.depths.append([5.0])
    assert depth_map.depths == [[1.0, 2.0]]
    depth_map.depths = ((4, 5), [6])
    assert depth_map.depths == [[4.0, 5.0], [6.0]]

    cloud = PointCloud([[1, 2, 3]])
    cloud.points[0][0] = 7.0
    assert cloud.points == [[1.0, 2.0, 3.0]]
    cloud.points = [(0.1, 0, 0)]
    cloud.resolution = 0.5
    assert (cloud.points, cloud.resolution) == ([[f32(0.1), 0.0, 0.0]], 0.5)
    with pytest.raises(TypeError):
        cloud.points = [[1, 2]]


# --- pickled state ------------------------------------------------------------

@pytest.mark.parametrize("shape, state", [
    (Box(0.1, 2, 3), (f32(0.1), 2.0, 3.0)),
    (Capsule(0.1, 0.5), (f32(0.1), 0.5)),
    (Cylinder(2, 0.3), (2.0, f32(0.3))),
    (Sphere(0.3), (f32(0.3),)),
    (DepthMap([[1, 2], [3]], 4, 5), ([[1.0, 2.0], [3.0]], 4.0, 5.0, 100.0)),
])
def test_state_round_trips(shape, state):
    assert shape.__getstate__() == state
    for restored in (pickle.loads(pickle.dumps(shape)), copy.deepcopy(shape), copy.copy(shape)):
        assert type(restored) is type(shape) and restored is not shape
        assert restored.__getstate__() == state


@pytest.mark.parametrize("cls, state, expected", [
    (DepthMap, ([[1.0]], 2, 3, 5.0), ([[1.0]], 2.0, 3.0, 100.0)),
    (DepthMap, ([[1.0]], 2, 3), ([[1.0]], 2.0, 3.0, 100.0)),
    (Box, (1, 2, 3, "ignored"), (1.0, 2.0, 3.0)),
    (Sphere, (0.1, None), (f32(0.1),)),
    (Capsule, (True, 2.5), (1.0, 2.5)),
])
def test_setstate_reads_items_by_position(cls, state, expected):
    shape = cls.__new__(cls)
    shape.__setstate__(state)
    assert shape.__getstate__() == expected


@pytest.mark.parametrize("cls, state, error, message", [
    (Box, [1, 2, 3], TypeError, None),
    (Box, (1, 2), IndexError, None),
    (Sphere, (), IndexError, None),
    (Box, ("1", 2, 3), RuntimeError, "Unable to cast Python instance of type <class 'str'>" + CAST_TAIL),
    (Capsule, (1, None), RuntimeError, "Unable to cast Python instance of type <class 'NoneType'>" + CAST_TAIL),
    (DepthMap, (1, 1, 1), RuntimeError, "Unable to cast Python instance of type <class 'int'>" + CAST_TAIL),
    (Cylinder, 5, TypeError, None),
])
def test_setstate_errors(cls, state, error, message):
    shape = cls.__new__(cls)
    with pytest.raises(error) as info:
        shape.__setstate__(state)
    if message is not None:
        assert str(info.value) == message


def test_point_cloud_has_no_pickled_state():
    with pytest.raises(TypeError):
        pickle.dumps(PointCloud([[1, 2, 3]]))
    with pytest.raises(TypeError):
        copy.deepcopy(PointCloud([]))


# --- Convex ------------------------------------------------------------------

def test_convex_from_vertices_and_triangles():
    convex = Convex([[0, 0, 0], [1, 0, 0], [0, 1, 0.1]], [[0, 1, 2]])
    assert convex.vertices == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, f32(0.1)]]
    assert convex.triangles == [[0, 1, 2]]
    assert convex.bounding_box_minimum == [0.0, 0.0, 0.0]
    assert convex.bounding_box_maximum == [1.0, 1.0, f32(0.1)]
    empty = Convex([], [])
    assert (empty.vertices, empty.triangles) == ([], [])


@pytest.mark.parametrize("vertices, triangles", [
    ([[0, 0]], []),
    ([[0, 0, 0]], [[0, 1, -1]]),
    ([[0, 0, 0]], [[0, 0]]),
    ("abc", []),
])
def test_convex_arguments_that_do_not_convert(vertices, triangles):
    with pytest.raises(TypeError):
        Convex(vertices, triangles)


def test_convex_triangle_naming_a_missing_vertex_is_a_morvek_error():
    with pytest.raises(morvek.MorvekError, match="triangle 0 refers to vertex 3"):
        Convex([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 3]])


CUBE_OBJ = """# unit cube
o cube
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 0 0 1
v 1 0 1
v 1 1 1
v 0 1 1
f 1 4 3 2
f 5 6 7 8
f 1 2 6 5
f 2 3 7 6
f 3 4 8 7
f 4 1 5 8
o tetra
v 3 3 3
v 4 3 3
v 3 4 3
v 3 3 4
f -4 -3 -2
f -4 -3 -1
f -4 -2 -1
f -3 -2 -1
"""


def binary_stl(facets):
    data = b"binary stl".ljust(80) + struct.pack("<I", len(facets))
    for facet in facets:
        data += struct.pack("<3f", 0, 0, 1) + struct.pack("<9f", *facet) + b"\0\0"
    return data


ASCII_STL = """solid wedge
  facet normal 0 0 -1
    outer loop
      vertex 0 0 0
      vertex 2 0 0
      vertex 0 3 0
    endloop
  endfacet
  facet normal 0 0 1
    outer loop
      vertex 0 0 0
      vertex 0 3 0
      vertex 0 0 4
    endloop
  endfacet
endsolid wedge
"""


@pytest.fixture
def meshes(tmp_path):
    (tmp_path / "cube.obj").write_text(CUBE_OBJ)
    (tmp_path / "wedge.stl").write_text(ASCII_STL)
    (tmp_path / "flat.stl").write_bytes(binary_stl([(0, 0, 0, 5, 0, 0, 0, 6, 0), (5, 0, 0, 5, 6, 0, 0, 6, 0)]))
    return tmp_path


@pytest.mark.parametrize("name, boxes", [
    ("cube.obj", [([0, 0, 0], [1, 1, 1], 8, 12), ([3, 3, 3], [4, 4, 4], 4, 4)]),
    ("wedge.stl", [([0, 0, 0], [2, 3, 4], 4, 2)]),
    ("flat.stl", [([0, 0, 0], [5, 6, 0], 4, 2)]),
])
def test_load_from_file(meshes, name, boxes):
    for path in (str(meshes / name), meshes / name, bytes(meshes / name)):
        convexes = Convex.load_from_file(path)
        assert type(convexes) is list
        summary = [(c.bounding_box_minimum, c.bounding_box_maximum, len(c.vertices), len(c.triangles))
                   for c in convexes]
        assert summary == boxes


def test_load_from_file_scale_is_single_precision(meshes):
    (convex,) = Convex.load_from_file(meshes / "wedge.stl", 0.001)
    assert convex.bounding_box_maximum == [2 * f32(0.001), 3 * f32(0.001), 4 * f32(0.001)]
    assert Convex.load_from_file(meshes / "wedge.stl", scale=None)[0].bounding_box_maximum == [2, 3, 4]


def test_file_without_geometry_gives_an_empty_list(tmp_path):
    (tmp_path / "empty.obj").write_text("# nothing here\n")
    assert Convex.load_from_file(tmp_path / "empty.obj") == []


@pytest.mark.parametrize("name, content, reason", [
    ("missing.obj", None, "No such file or directory"),
    ("bad.obj", "v 0 0 zero\n", "line 1: 'zero' is not a finite number"),
    ("range.obj", "v 0 0 0\nf 1 2 3\n", "line 2: vertex 2 does not exist"),
    ("garbage.obj", b"\x89PNG\r\n\x1a\n\0\0", "line 1: unknown statement '\\x89PNG'"),
    (b"\xff\xfe.obj", None, "No such file or directory"),
    ("short.stl", b"\0" * 100, "does not match its triangle count"),
    ("broken.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0\n", "line 4: expected a number"),
])
def test_malformed_files_raise_morvek_error_naming_the_file(tmp_path, name, content, reason):
    path = tmp_path / os.fsdecode(name)
    if isinstance(content, str):
        path.write_text(content)
    elif content is not None:
        path.write_bytes(content)
    for load in (Convex.load_from_file, MeshFile):
        with pytest.raises(morvek.MorvekError) as info:
            load(path)
        assert "'%s'" % str(path).encode("utf-8", "surrogateescape").decode("ascii", "backslashreplace") in str(info.value)
        assert reason in str(info.value)


# --- MeshFile and FileReference -------------------------------------------------

def test_mesh_file_overloads(meshes):
    cube, wedge = str(meshes / "cube.obj"), str(meshes / "wedge.stl")
    two = MeshFile(cube, wedge)
    assert (two.visual_reference.path, two.collision_reference.path) == (pathlib.Path(cube), pathlib.Path(wedge))
    assert two.original_reference.path == pathlib.Path(cube)
    assert two.collision_reference.scale is None
    one = MeshFile(wedge, 0.5)
    assert (one.visual_reference.path, one.collision_reference.scale) == (pathlib.Path(wedge), 0.5)
    by_int = MeshFile(wedge, 1)
    assert type(by_int.collision_reference.scale) is float and by_int.collision_reference.scale == 1.0
    assert MeshFile(collision_path=wedge, visual_path=cube).collision_reference.path == pathlib.Path(wedge)
    assert MeshFile(meshes / "cube.obj", scale=None).original_reference.scale is None
    assert MeshFile(wedge, 0.1).visual_reference.scale == f32(0.1)
    with pytest.raises(TypeError):
        MeshFile(3)
    with pytest.raises(morvek.MorvekError, match="visual file '%s'" % (meshes / "none.dae")):
        MeshFile(str(meshes / "none.dae"), wedge)


def test_references_are_views_that_keep_the_mesh_file_alive(meshes):
    mesh = MeshFile(meshes / "cube.obj")
    reference = mesh.collision_reference
    assert reference is mesh.collision_reference
    reference.path = "elsewhere.obj"
    assert mesh.collision_reference.path == pathlib.Path("elsewhere.obj")
    assert mesh.visual_reference.path == meshes / "cube.obj"
    mesh.visual_reference.scale = 0.1
    assert mesh.visual_reference.scale == f32(0.1)
    mesh.visual_reference.scale = None
    assert mesh.visual_reference.scale is None
    del mesh
    gc.collect()
    assert reference.path == pathlib.Path("elsewhere.obj")


def test_inside_project_and_no_file_reference_constructor(meshes):
    mesh = MeshFile(meshes / "cube.obj")
    assert mesh.inside_project is False
    mesh.inside_project = 1
    assert mesh.inside_project is True
    with pytest.raises(TypeError, match=r"FileReference: No constructor defined!$"):
        FileReference()
    with pytest.raises(TypeError):
        pickle.dumps(mesh)


# --- signatures and docstrings ------------------------------------------------------

TEXTS = [
    (Box.__doc__, "A box collision object.\n\nA simple 3D rectangular collision object defined by its dimensions\n"
                  "along the x, y, and z axes, which correspond to the width, depth, and\nheight of the box."),
    (Box.__init__.__doc__, "__init__(self: morvek.Box, x: float, y: float, z: float) -> None\n\n"
                           "Construct a box of size x, y, z along the respective axes.\n\n"
                           "Parameter ``x``:\n    The width of the box along the x-axis.\n\n"
                           "Parameter ``y``:\n    The depth of the box along the y-axis.\n\n"
                           "Parameter ``z``:\n    The height of the box along the z-axis.\n"),
    (Box.x.__doc__, "Dimensions of the box [m]"),
    (Box.z.__doc__, "Dimensions of the box [m]"),
    (Box.__setstate__.__doc__, "__setstate__(self: morvek.Box, arg0: tuple) -> None\n"),
    (Capsule.length.__doc__, "Length of the capsule along the z-axis [m]"),
    (Cylinder.radius.__doc__, "Radius of the cylinder [m]."),
    (Sphere.__init__.__doc__, "__init__(self: morvek.Sphere, radius: float) -> None\n\n"
                              "Construct a sphere with the given radius.\n\n"
                              "Parameter ``radius``:\n    The radius of the sphere.\n\n"
                              "Initializes the sphere with the specified radius.\n"),
    (Sphere.radius.__doc__, "Radius of the sphere [m]"),
    (DepthMap.__init__.__doc__,
     "__init__(self: morvek.DepthMap, depths: list[list[float]], x: float, y: float) -> None\n\n"
     "Construct a depth map with the given data.\n\n"
     "Parameter ``depths``:\n    The matrix of depth values.\n\n"
     "Parameter ``x``:\n    The size of the depth map along the x-axis.\n\n"
     "Parameter ``y``:\n    The size of the depth map along the y-axis.\n"),
    (DepthMap.depths.__doc__, "Matrix containing the depth values at evenly spaced grid points."),
    (DepthMap.y.__doc__, "Size along the y-axis [m]."),
    (DepthMap.max_depth.__doc__,
     "Maximum depth to check for collisions [m].\n\nThis value sets the maximum depth that will be "
     "considered during\ncollision checking. Any depth greater than this value will be ignored.\n"
     "Default is 100 meters."),
    (DepthMap.__getstate__.__doc__, "__getstate__(self: morvek.DepthMap) -> tuple\n"),
    (PointCloud.__doc__, None),
    (PointCloud.__init__.__doc__,
     "__init__(self: morvek.PointCloud, points: list[Annotated[list[float], FixedSize(3)]], "
     "resolution: float = 0.01) -> None\n"),
    (PointCloud.points.__doc__, ""),
    (PointCloud.resolution.__doc__, ""),
    (FileReference.__doc__, "A reference to a file used in the application."),
    (FileReference.scale.__doc__, "\\deprecated Scale for loading from file."),
    (FileReference.path.__doc__, "Path of the object (if loaded from file)."),
    (MeshFile.__doc__, "A collision object loaded from a file."),
    (MeshFile.__init__.__doc__,
     "__init__(*args, **kwargs)\nOverloaded function.\n\n"
     "1. __init__(self: morvek.MeshFile, path: os.PathLike, scale: Optional[float] = None) -> None\n\n"
     "Load a file obstacle.\n\n"
     "Parameter ``path``:\n    The path to the collision file (*.obj).\n\n"
     "Parameter ``scale``:\n    Optional scale to apply when loading the object.\n\n"
     "2. __init__(self: morvek.MeshFile, visual_path: os.PathLike, collision_path: os.PathLike, "
     "scale: Optional[float] = None) -> None\n\n"
     "Load a file obstacle.\n\n"
     "Parameter ``visual_path``:\n    The path to the visual file.\n\n"
     "Parameter ``collision_path``:\n    The path to the collision file (*.obj).\n\n"
     "Parameter ``scale``:\n    Optional scale to apply when loading the object.\n"),
    (MeshFile.original_reference.__doc__, "The reference to the original file"),
    (MeshFile.visual_reference.__doc__, "The reference to a visual file"),
    (MeshFile.collision_reference.__doc__, "The reference to the collision file"),
    (Convex.__init__.__doc__,
     "__init__(self: morvek.Convex, vertices: list[Annotated[list[float], FixedSize(3)]], "
     "triangles: list[Annotated[list[int], FixedSize(3)]]) -> None\n"),
    (Convex.vertices.__doc__, ""),
    (Convex.triangles.__doc__, ""),
    (Convex.bounding_box_maximum.fget.__doc__, "(arg0: morvek.Convex) -> Annotated[list[float], FixedSize(3)]\n"),
    (Convex.load_from_file.__doc__,
     "load_from_file(path: os.PathLike, scale: Optional[float] = None) -> list[morvek.Convex]\n\n"
     ".. deprecated::\n    Load convex objects from a file.\n\n"
     "Parameter ``path``:\n    The path to the file (*.obj).\n\n"
     "Parameter ``scale``:\n    Optional scale to apply when loading the object.\n\n"
     "Returns:\n    A vector of Convex objects loaded from the file.\n"),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected
