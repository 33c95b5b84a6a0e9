"""Obstacle: constructors, properties, views of its shape, pickled state, conversions."""
import copy
import gc
import pickle

import pytest

from helpers import CAST_TAIL, f32
from morvek import (Box, Capsule, Convex, Cylinder, DepthMap, Element, Frame, MeshFile, Obstacle, PointCloud,
                    Sphere)


def triangle(offset=0.0, size=1):
    """A Convex with `size` copies of one triangle's vertices, shifted by offset."""
    vertices = [[offset, 0, 0], [offset + 1, 0, 0], [offset, 1, 0]] * size
    return Convex(vertices, [[0, 1, 2]])


@pytest.fixture
def mesh_path(tmp_path):
    path = tmp_path / "tetra.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 2 4\nf 1 3 4\nf 2 3 4\n")
    return path


def shapes(mesh_path):
    return [Box(1, 2, 3), Capsule(0.1, 0.5), Cylinder(0.2, 1), DepthMap([[1, 2]], 1, 1), MeshFile(mesh_path),
            PointCloud([[1, 2, 3]]), Sphere(0.4)]


# --- construction ---------------------------------------------------------------

def test_defaults():
    o = Obstacle(Box(1, 2, 3))
    assert isinstance(o, Element)
    assert (o.name, o.color, o.safety_margin, o.tags) == ("", "000000", 0.0, [])
    assert (o.for_visual, o.for_collision, o.robot) == (True, True, None)
    assert o.origin.matrix == Frame().matrix
    assert type(o.collision) is Box and (o.collision.x, o.collision.y, o.collision.z) == (1.0, 2.0, 3.0)


def test_every_shape_with_and_without_a_name(mesh_path):
    pose = Frame(x=1, c=0.5)
    for shape in shapes(mesh_path):
        for o in (Obstacle(shape, pose, "ff0000", 0.05, ["a", "b=1"]),
                  Obstacle("named", shape, pose, "ff0000", 0.05, ["a", "b=1"]),
                  Obstacle(name="named", collision=shape, origin=pose, color="ff0000", safety_margin=0.05,
                           tags=("a", "b=1"))):
            assert type(o.collision) is type(shape) and o.collision is not shape
            assert (o.color, o.safety_margin, o.tags) == ("ff0000", 0.05000000074505806, ["a", "b=1"])
            assert o.origin.matrix == pose.matrix and o.origin is not pose
            assert o.get_parameter("B") == "1"
        assert Obstacle("named", shape).name == "named"


@pytest.mark.parametrize("call", [
    lambda: Obstacle(),
    lambda: Obstacle(triangle()),
    lambda: Obstacle([triangle()]),
    lambda: Obstacle(Box(1, 1, 1), safety_margin="0.1"),
    lambda: Obstacle(Box(1, 1, 1), origin=None),
    lambda: Obstacle(Box(1, 1, 1), tags="abc"),
    lambda: Obstacle(3, Box(1, 1, 1)),
])
def test_arguments_that_match_no_constructor(call):
    with pytest.raises(TypeError):
        call()


def test_converting_pass_and_independence_from_arguments():
    depth_map = DepthMap([[1.0]], 1, 1)
    o = Obstacle(depth_map, safety_margin=1, color="#abc")
    assert (o.safety_margin, o.color) == (1.0, "#abc")
    depth_map.depths = [[7.0]]
    assert o.collision.depths == [[1.0]]


# --- properties and views -----------------------------------------------------------

def test_scalar_properties():
    o = Obstacle(Sphere(1))
    o.color, o.safety_margin = "FF5733", 0.1
    o.for_visual, o.for_collision = None, 2
    assert (o.color, o.safety_margin, o.for_visual, o.for_collision) == ("FF5733", f32(0.1), False, True)
    with pytest.raises(AttributeError):
        o.robot = None
    with pytest.raises(TypeError):
        o.safety_margin = "1"


def test_collision_views_refer_to_the_stored_shape():
    o = Obstacle(DepthMap([[1.0]], 1, 1))
    view = o.collision
    assert o.collision is view
    view.depths = [[0.5]]
    assert o.collision.depths == [[0.5]]
    # A shape of the same kind is copied into the same storage: the view shows it.
    o.collision = DepthMap([[2.0, 3.0]], 4, 5)
    assert (view.depths, view.x) == ([[2.0, 3.0]], 4.0)
    del o
    gc.collect()
    assert view.depths == [[2.0, 3.0]]  # the view keeps the obstacle alive


@pytest.mark.parametrize("value, check", [
    (triangle(), lambda c: type(c) is Convex and c.vertices[1] == [1.0, 0.0, 0.0]),
    ([triangle(), triangle(5)], lambda c: [x.vertices[0][0] for x in c] == [0.0, 5.0]),
    ((triangle(2),), lambda c: type(c) is list and c[0].bounding_box_minimum == [2.0, 0.0, 0.0]),
    ([], lambda c: c == []),
    (PointCloud([[1, 2, 3]]), lambda c: c.points == [[1.0, 2.0, 3.0]]),
])
def test_collision_assignment(value, check):
    o = Obstacle(Box(1, 1, 1))
    o.collision = value
    assert check(o.collision)


@pytest.mark.parametrize("value", [3, "box", None, [triangle(), Box(1, 1, 1)], ["abc"]])
def test_collision_assignment_that_no_alternative_accepts(value):
    o = Obstacle(Box(1, 2, 3))
    with pytest.raises(TypeError):
        o.collision = value
    assert o.collision.__getstate__() == (1.0, 2.0, 3.0)


def test_convex_items_are_views():
    o = Obstacle(Box(1, 1, 1))
    o.collision = [triangle(), triangle(3)]
    first, second = o.collision
    assert o.collision[1] is second
    del o
    gc.collect()
    assert second.vertices[0] == [3.0, 0.0, 0.0]


# Stale views: after `collision` takes a shape of another kind (or a new list
# of convex meshes), views read before keep the values they showed and never
# touch the obstacle's storage again. Run under AddressSanitizer by `make asan`.

def test_view_outlives_a_change_of_kind():
    o = Obstacle(DepthMap([[float(i)] * 64 for i in range(64)], 1, 1))
    depth_map = o.collision
    o.collision = PointCloud([[1, 2, 3]] * 100)
    assert depth_map.depths[63] == [63.0] * 64
    depth_map.depths = [[1.0] * 1000]  # writes into the view's own copy
    assert o.collision.points[0] == [1.0, 2.0, 3.0] and len(o.collision.points) == 100
    o.collision = Box(1, 2, 3)
    assert len(depth_map.depths[0]) == 1000


def test_convex_views_outlive_a_new_list():
    o = Obstacle(Box(1, 1, 1))
    o.collision = [triangle(float(i), size=50) for i in range(3)]
    views = o.collision
    o.collision = [triangle(10.0, size=50) for _ in range(20)]  # a new, larger list
    assert [v.vertices[0][0] for v in views] == [0.0, 1.0, 2.0]
    assert len(views[2].vertices) == 150
    assert o.collision[0].vertices[0][0] == 10.0
    single = o.collision[5]
    o.collision = triangle(7.0)
    assert single.vertices[0][0] == 10.0
    convex = o.collision
    o.collision = []
    assert convex.vertices[0][0] == 7.0 and o.collision == []


def test_mesh_file_views_and_their_references_outlive_a_change_of_kind(mesh_path, tmp_path):
    o = Obstacle(MeshFile(mesh_path))
    mesh = o.collision
    reference = mesh.collision_reference
    o.collision = Sphere(1)
    assert reference.path == mesh_path
    reference.path = tmp_path / "moved.obj"
    assert mesh.collision_reference is reference
    assert mesh.collision_reference.path == tmp_path / "moved.obj"
    o.collision = Box(1, 2, 3)
    assert o.collision.__getstate__() == (1.0, 2.0, 3.0)
    # A reference whose mesh file view was dropped still follows it.
    o.collision = MeshFile(mesh_path)
    orphan = o.collision.visual_reference
    gc.collect()
    o.collision = [triangle()]
    assert orphan.path == mesh_path
    orphan.scale = 2.0
    assert orphan.scale == 2.0


def test_primitive_view_outlives_a_change_of_kind():
    o = Obstacle(Box(1, 2, 3))
    box = o.collision
    o.collision = Capsule(4, 5)
    assert (box.x, box.y, box.z) == (1.0, 2.0, 3.0)
    assert (o.collision.radius, o.collision.length) == (4.0, 5.0)


# --- cloning and robot link -----------------------------------------------------------

def test_with_origin_and_with_name():
    o = Obstacle("a", Box(1, 2, 3), tags=["t"])
    renamed = o.with_name("b")
    assert (renamed.name, o.name, renamed.tags) == ("b", "a", ["t"])
    assert renamed is not o
    pose = Frame(x=1, y=2, z=3)
    moved = o.with_origin(pose)
    assert moved.origin.matrix == pose.matrix and o.origin.matrix == Frame().matrix
    moved.collision = Sphere(1)
    assert type(o.collision) is Box


# --- pickled state --------------------------------------------------------------------

def test_state_and_round_trip():
    pose = Frame(x=1, y=2, z=3, a=0.1)
    o = Obstacle("wall", Box(1, 2, 0.1), pose, "ff0000", 0.05, ["tag"])
    o.for_visual = False
    state = o.__getstate__()
    assert state[:2] == ("wall", "ff0000")
    assert state[2].__getstate__() == (1.0, 2.0, f32(0.1)) and state[2] is not o.collision
    assert state[3].matrix == pose.matrix and state[3] is not o.origin
    assert state[4:] == (False, True, 0.05000000074505806)
    for restored in (pickle.loads(pickle.dumps(o)), copy.deepcopy(o), copy.copy(o)):
        assert restored.__getstate__()[:2] == state[:2] and restored.__getstate__()[4:] == state[4:]
        assert restored.collision.__getstate__() == state[2].__getstate__()
        assert restored.origin.matrix == pose.matrix
        assert (restored.tags, restored.robot) == ([], None)
        restored.collision = Sphere(1)
        assert type(o.collision) is Box


def test_depth_map_obstacle_restores_the_default_max_depth():
    restored = pickle.loads(pickle.dumps(Obstacle(DepthMap([[1, 2]], 3, 4))))
    assert restored.collision.__getstate__() == ([[1.0, 2.0]], 3.0, 4.0, 100.0)


@pytest.mark.parametrize("make", [
    lambda p: Obstacle(MeshFile(p)),
    lambda p: Obstacle(PointCloud([[1, 2, 3]])),
    lambda p: Obstacle(Box(1, 1, 1)).with_name("c"),
])
def test_shapes_without_state_copy_shallowly_but_do_not_pickle(mesh_path, make):
    o = make(mesh_path)
    if o.name == "c":
        o.collision = [triangle(4)]
    with pytest.raises(TypeError):
        pickle.dumps(o)
    with pytest.raises(TypeError):
        copy.deepcopy(o)
    shallow = copy.copy(o)
    assert type(shallow.collision) is type(o.collision)


def good_state():
    return ["n", "c", Box(1, 2, 3), Frame(), True, False, 0.5]


def state_with(index, value):
    state = good_state()
    state[index] = value
    return tuple(state)


@pytest.mark.parametrize("state, error, message", [
    (good_state(), TypeError, None),
    (tuple(good_state()[:6]), IndexError, None),
    ((), IndexError, None),
    (state_with(2, 1), RuntimeError, "Unable to cast Python instance of type <class 'int'>" + CAST_TAIL),
    (state_with(0, None), RuntimeError, "Unable to cast Python instance of type <class 'NoneType'>" + CAST_TAIL),
    (state_with(3, "pose"), RuntimeError, "Unable to cast Python instance of type <class 'str'>" + CAST_TAIL),
    (state_with(4, "yes"), RuntimeError, "Unable to cast Python instance of type <class 'str'>" + CAST_TAIL),
    (state_with(6, "0.5"), RuntimeError, "Unable to cast Python instance of type <class 'str'>" + CAST_TAIL),
    # Items are converted in order: the bad item 2 wins over the missing item 6.
    (state_with(2, [Box(1, 1, 1)])[:6], RuntimeError,
     "Unable to cast Python instance of type <class 'list'>" + CAST_TAIL),
])
def test_setstate_errors(state, error, message):
    o = Obstacle.__new__(Obstacle)
    with pytest.raises(error) as info:
        o.__setstate__(state)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("item, check", [
    ([], lambda c: c == []),
    ((triangle(),), lambda c: type(c) is list and type(c[0]) is Convex),
    (PointCloud([[4, 5, 6]]), lambda c: c.points == [[4.0, 5.0, 6.0]]),
])
def test_setstate_chooses_the_shape_as_the_setter_does(item, check):
    o = Obstacle.__new__(Obstacle)
    o.__setstate__(state_with(2, item) + ("extra",))
    assert check(o.collision)
    assert (o.name, o.color, o.for_visual, o.for_collision, o.safety_margin, o.tags) == ("n", "c", True, False, 0.5, [])
    o.__setstate__(state_with(0, "again"))
    assert o.name == "n"  # a second call changes nothing


# --- implicit conversions -------------------------------------------------------------

def test_shapes_convert_into_obstacles(hooks, mesh_path):
    for shape in shapes(mesh_path):
        o = hooks.obstacle_argument(shape)
        assert type(o) is Obstacle and type(o.collision) is type(shape)
        assert (o.color, o.safety_margin, o.tags, o.name) == ("000000", 0.0, [], "")
    converted = hooks.obstacle_list_argument([Box(1, 1, 1), Obstacle(Sphere(1)), Capsule(1, 1)])
    assert [type(o.collision) for o in converted] == [Box, Sphere, Capsule]
    existing = Obstacle(Box(1, 1, 1))
    assert hooks.obstacle_argument(existing) is existing


@pytest.mark.parametrize("value", [lambda: triangle(), lambda: [triangle()], lambda: 3])
def test_no_conversion_from_convex(hooks, value):
    with pytest.raises(TypeError):
        hooks.obstacle_argument(value())


# --- signatures and docstrings ----------------------------------------------------------

SHAPE_UNION = ("Union[morvek.Box, morvek.Capsule, morvek.Convex, list[morvek.Convex], morvek.Cylinder, "
               "morvek.DepthMap, morvek.MeshFile, morvek.PointCloud, morvek.Sphere]")
CONSTRUCTOR_TAIL = ("origin: morvek.Frame = Frame(), color: str = '000000', safety_margin: float = 0.0, "
                    "tags: list[str] = []) -> None")
CONSTRUCTOR_SHAPES = ["Box", "Capsule", "Cylinder", "DepthMap", "MeshFile", "PointCloud", "Sphere"]

TEXTS = [
    (Obstacle.__doc__, None),
    (Obstacle.__init__.__doc__,
     "__init__(*args, **kwargs)\nOverloaded function.\n\n" + "\n\n".join(
         ["%d. __init__(self: morvek.Obstacle, collision: morvek.%s, %s" % (i + 1, shape, CONSTRUCTOR_TAIL)
          for i, shape in enumerate(CONSTRUCTOR_SHAPES)]
         + ["%d. __init__(self: morvek.Obstacle, name: str, collision: morvek.%s, %s" % (i + 8, shape, CONSTRUCTOR_TAIL)
            for i, shape in enumerate(CONSTRUCTOR_SHAPES)]) + "\n"),
    (Obstacle.robot.__doc__, ""),
    (Obstacle.robot.fget.__doc__, "(arg0: morvek.Obstacle) -> morvek::Robot\n"),
    (Obstacle.color.__doc__,
     "The hex-string representation of the obstacle\u2019s color, without the\nleading #.\n\n"
     "This string defines the color of the obstacle for visualization\n"
     "purposes, formatted as a hex code (e.g., \"FF5733\" for orange)."),
    (Obstacle.safety_margin.__doc__,
     "An additional obstacle-specific safety margin for collision checking\n"
     "(on top of the environment's global safety margin).\n\n"
     "This margin adds an extra buffer around the obstacle during collision\n"
     "detection. It is specific to this obstacle and is added on top of any\n"
     "global safety margins."),
    (Obstacle.collision.fget.__doc__, "(arg0: morvek.Obstacle) -> %s\n" % SHAPE_UNION),
    (Obstacle.collision.fset.__doc__, "(arg0: morvek.Obstacle, arg1: %s) -> None\n" % SHAPE_UNION),
    (Obstacle.__setstate__.__doc__, "__setstate__(self: morvek.Obstacle, arg0: tuple) -> None\n"),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected
