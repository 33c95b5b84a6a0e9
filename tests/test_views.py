"""Views into native storage survive every change of that storage.

A view is a Python object that refers to a value inside another object (an
obstacle's shape, a mesh file's references, the items of a list of convex
meshes). After the storage changes kind, is replaced or goes away, every view
read before keeps the value it showed and never touches the old storage
again. `make asan` runs these under AddressSanitizer, which catches any read
of freed or reused storage.
"""
import gc

import pytest

import morvek
from morvek import Box, Capsule, Convex, Cylinder, DepthMap, MeshFile, Obstacle, PointCloud, Sphere

REFERENCES = ["original_reference", "visual_reference", "collision_reference"]


def triangle(offset=0.0):
    return Convex([[offset, 0, 0], [offset + 1, 0, 0], [offset, 1, 0]], [[0, 1, 2]])


@pytest.fixture
def mesh_path(tmp_path):
    path = tmp_path / "tri.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    return path


# Every kind of shape that can replace the stored one, by name (the mesh file
# is built from the test's file).
NEXT_SHAPES = {
    "box": lambda path: Box(1, 1, 1),
    "capsule": lambda path: Capsule(0.5, 2),
    "convex": lambda path: triangle(9),
    "convex list": lambda path: [triangle(8), triangle(9)],
    "empty list": lambda path: [],
    "cylinder": lambda path: Cylinder(0.5, 2),
    "depth map": lambda path: DepthMap([[1.0] * 100] * 100, 1, 1),
    "mesh file": lambda path: MeshFile(path, 2.0),
    "point cloud": lambda path: PointCloud([[1, 2, 3]] * 100),
    "sphere": lambda path: Sphere(3),
}


@pytest.mark.parametrize("reference", REFERENCES)
@pytest.mark.parametrize("next_shape", NEXT_SHAPES)
def test_reference_view_survives_any_new_shape(mesh_path, reference, next_shape):
    # original_reference is the mesh file's first member: its view has the
    # same address as the mesh file's view, but is a view of another class.
    o = Obstacle(MeshFile(mesh_path))
    ref = getattr(o.collision, reference)
    o.collision = NEXT_SHAPES[next_shape](mesh_path)
    o.collision = NEXT_SHAPES[next_shape](mesh_path)  # and once more, over storage of the same kind
    same_kind = next_shape == "mesh file"
    # A new kind detaches the view with the value it showed; a mesh file over a
    # mesh file keeps the storage, and the view shows the new value.
    assert ref.path == mesh_path and ref.scale == (2.0 if same_kind else None)
    ref.scale = 4.0
    assert ref.scale == 4.0
    if same_kind:
        assert getattr(o.collision, reference).scale == 4.0


@pytest.mark.parametrize("next_shape", NEXT_SHAPES)
def test_mesh_file_view_and_its_references_survive_any_new_shape(mesh_path, next_shape):
    o = Obstacle(MeshFile(mesh_path))
    mesh = o.collision
    refs = [getattr(mesh, name) for name in REFERENCES]
    o.collision = NEXT_SHAPES[next_shape](mesh_path)
    del o
    gc.collect()
    if next_shape != "mesh file":
        # Detached: the mesh file and the references read through it share one copy.
        assert [getattr(mesh, name) for name in REFERENCES] == refs
    refs[0].path = mesh_path.parent / "elsewhere.obj"
    assert mesh.original_reference.path == mesh_path.parent / "elsewhere.obj"
    assert all(ref.path.name in ("tri.obj", "elsewhere.obj") for ref in refs)


@pytest.mark.parametrize("next_shape", NEXT_SHAPES)
def test_convex_list_views_survive_any_new_shape(mesh_path, next_shape):
    o = Obstacle(Box(1, 1, 1))
    o.collision = [triangle(float(i)) for i in range(5)]
    items = o.collision
    o.collision = NEXT_SHAPES[next_shape](mesh_path)
    gc.collect()
    assert [c.vertices[0][0] for c in items] == [0.0, 1.0, 2.0, 3.0, 4.0]


def test_views_of_a_dropped_obstacle_keep_it_alive(mesh_path):
    ref = Obstacle(MeshFile(mesh_path)).collision.collision_reference
    gc.collect()
    assert ref.path == mesh_path


# --- the facility itself, on classes held by std::shared_ptr ------------------------

@pytest.fixture(scope="module")
def hooks():
    import _morvek_testhooks
    return _morvek_testhooks


def test_shared_ptr_held_variant_views(hooks):
    owner = hooks.Owner()
    owner.item = hooks.Pair(hooks.Leaf([1.0]), hooks.Leaf([2.0]))
    pair = owner.item
    first = pair.first  # the same address as `pair`, another class
    assert owner.item is pair and pair.first is first
    first.values = [1.5]
    assert owner.item.first.values == [1.5]
    owner.item = hooks.Leaf([3.0] * 100)  # another alternative: pair and first are detached
    assert owner.item.values == [3.0] * 100
    assert pair.first is first and first.values == [1.5] and pair.second.values == [2.0]
    leaf = owner.item
    owner.item = hooks.Leaf([4.0])  # the same alternative: the view stays and shows the new value
    assert leaf.values == [4.0]
    del owner
    gc.collect()
    assert (leaf.values, first.values) == ([4.0], [1.5])


def test_shared_ptr_held_vector_and_optional_views(hooks):
    owner = hooks.Owner()
    owner.items = [hooks.Leaf([float(i)]) for i in range(4)]
    items = owner.items
    assert owner.items[2] is items[2]
    owner.items = [hooks.Leaf([9.0])] * 50  # may reallocate: the items are detached
    assert [leaf.values for leaf in items] == [[0.0], [1.0], [2.0], [3.0]]
    owner.items = owner.items[:1]  # a value read from the member itself
    assert len(owner.items) == 1

    owner.maybe = hooks.Pair(hooks.Leaf([1.0]), hooks.Leaf([2.0]))
    pair, second = owner.maybe, owner.maybe.second
    owner.maybe = hooks.Pair(hooks.Leaf([3.0]), hooks.Leaf([4.0]))  # engaged to engaged: kept
    assert second.values == [4.0]
    owner.maybe = None
    assert owner.maybe is None
    assert pair.second is second and second.values == [4.0] and pair.first.values == [3.0]


# --- an arm's link lists, on classes held by std::shared_ptr ---------------------------

def test_arm_link_views_survive_reassignment_and_the_arm():
    from morvek import robots
    arm = robots.FanucM20iD25()
    obstacles, frames, types = arm.link_obstacles, arm.link_frames, arm.joint_types
    first = obstacles[0]
    shape, origin = first.collision, first.origin  # views into the detached item follow it
    arm.link_obstacles = [Box(1, 1, 1)] * 50  # a longer list: the old items are detached
    arm.link_obstacles = []
    gc.collect()
    assert first.name.endswith("link0") and shape.radius > 0.0 and origin.translation == first.origin.translation
    first.collision = Sphere(1.0)  # changes the detached copy only
    assert shape.radius > 0.0 and arm.link_obstacles == []
    del arm
    gc.collect()
    assert len(frames) == 7 and frames[6].translation != [0.0, 0.0, 0.0]
    assert [int(t) for t in types] == [0] * 6
