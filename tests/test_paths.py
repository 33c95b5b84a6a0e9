"""Cartesian paths: constructors, fields, joining, and the path geometry of the motion library."""
import gc
import math

import pytest

import morvek
from morvek import CircularPath, Frame, LinearPath, MorvekError, Path

TEXTS = {
    "LinearPath": "",
    "CircularPath": "",
    "Path": ("Abstract base class representing a type of path.\n\nThe PathType class provides an abstract interface for "
             "different types\nof paths."),
    "Path.from_waypoints": (
        "from_waypoints(waypoints: list[morvek.Frame], blend_radius: Optional[float] = None, "
        "keep_tool_to_surface_orientation: bool = True) -> morvek.Path\n\nConstruct a path from a list of waypoints "
        "and a blend radius\n\nParameter ``waypoints``:\n    The Cartesian waypoints defining the path.\n\nParameter "
        "``blend_radius``:\n    The radius for the circular blend between waypoints.\n\nParameter "
        "``keep_tool_to_surface_orientation``:\n    Whether to maintain tool-to-surface orientation.\n"),
    "Path.sample_positions": (
        "sample_positions(self: morvek.Path, velocity: float, delta_time: float) -> list[morvek.Frame]\n\nSample "
        "positions along the path with a given constant velocity and\ntime step\n\nParameter ``velocity``:\n    The "
        "constant velocity of the end-effector [m/s].\n\nParameter ``delta_time``:\n    The time step for sampling "
        "the path [s].\n\nReturns:\n    std::vector<Frame> The sampled positions along the path.\n"),
    "Path.segments": "Get the individual segments of the path",
    "CircularPath.normal": "The normal of the plane in which to create a circular path.",
}


@pytest.mark.parametrize("key", TEXTS)
def test_texts(key):
    cls_name, _, member = key.partition(".")
    target = getattr(morvek, cls_name)
    assert (getattr(target, member) if member else target).__doc__ == TEXTS[key]


def at(x, y, z, yaw=0.0):
    return Frame.from_euler(x, y, z, 0.0, 0.0, yaw)


def close(a, b, tol=1e-9):
    return all(abs(u - v) <= tol for u, v in zip(a.translation, b.translation)) and a.angular_distance(b) <= tol


def zigzag():
    return [at(0, 0, 0), at(0.5, 0, 0, 0.3), at(0.5, 0.4, 0.1, 0.6), at(1.0, 0.5, 0.1), at(1.2, 0.1, 0.3, -0.4)]


# --- Constructors, fields and joining ----------------------------------------------

def test_default_path_is_empty():
    p = Path()
    assert (p.segments, p.length) == ([], 0.0)


def test_circular_constructors_and_fields():
    by_angle = CircularPath(at(1, 0, 0), 1.57, [0, 0, 0], [0, 0, 1])
    by_goal = CircularPath(at(1, 0, 0), at(0, 1, 0), (0, 0, 0))
    assert by_angle.keep_tool_to_surface_orientation and by_goal.keep_tool_to_surface_orientation
    assert by_goal.theta == pytest.approx(math.pi / 2) and by_goal.normal == pytest.approx([0, 0, 1])
    with pytest.raises(TypeError):
        by_angle.center = [1.0, 2.0]
    by_angle.center = (1, 2, 3)
    assert by_angle.center == [1.0, 2.0, 3.0]


def test_frames_of_segments_are_views_that_keep_their_owner():
    linear = LinearPath(Frame(), at(1, 0, 0))
    start = linear.start
    path = Path(linear)  # shares the segment
    linear.start = at(0.5, 0, 0)
    assert start.translation == [0.5, 0.0, 0.0]
    assert path.position(0.0).translation == [0.5, 0.0, 0.0]
    del linear, path
    gc.collect()
    assert start.translation == [0.5, 0.0, 0.0]


def test_adding_paths():
    p = Path(LinearPath(Frame(), at(1, 0, 0)))
    q = Path(LinearPath(at(1, 0, 0), at(1, 1, 0)))
    alias = p
    p += q
    assert p is alias and len(p.segments) == 2 and p.length == pytest.approx(2.0)
    assert len(q.segments) == 1
    r = p + LinearPath(at(1, 1, 0), at(0, 1, 0))
    assert r is not p and len(r.segments) == 3 and len(p.segments) == 2
    p += CircularPath(at(1, 1, 0), 1.0, [1, 0, 0], [0, 0, 1])
    assert [type(s) for s in p.segments] == [LinearPath, LinearPath, CircularPath]
    assert p.segments[0] is p.segments[0]  # the same Python object for the same segment
    with pytest.raises(TypeError):
        p + 1
    with pytest.raises(TypeError):
        p += 1


@pytest.mark.parametrize("args, segments", [
    (([at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)],), 2),
    (([at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)], None), 2),
    (([at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)], 0.0), 2),
    (([at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)], 0.2), 3),
    (([at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)], 0.2, False), 3),
    # arcs below a micrometre keep the sharp corner
    (([at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)], 1e-12), 2),
    (([at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)], 0.99e-6), 2),
    (([at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)], 1e-6), 3),
    (([at(1e3, 0, 0), at(1e3 + 1, 0, 0), at(1e3 + 1, 1, 0)], 1e-9), 2),
    # a large radius fitted between lines shorter than two micrometres
    (([at(0, 0, 0), at(1e-6, 0, 0), at(1e-6, 1e-6, 0)], 1.0), 2),
])
def test_from_waypoints_arguments(args, segments):
    assert len(Path.from_waypoints(*args).segments) == segments


# --- Geometry ----------------------------------------------------------------------

@pytest.mark.parametrize("segment, length", [
    (LinearPath(at(0, 0, 0), at(0.3, 0.4, 0)), 0.5),
    (LinearPath(at(1, 1, 1), at(1, 1, 1, 2.0)), 0.2),                   # pure rotation: 0.1 m per radian
    (CircularPath(at(2, 0, 0), math.pi, [0, 0, 0], [0, 0, 1]), 2 * math.pi),
    (CircularPath(at(0.01, 0, 0), math.pi, [0, 0, 0], [0, 0, 1]), 0.1 * math.pi),  # the turning tool dominates
    (CircularPath(at(0.01, 0, 0), math.pi, [0, 0, 0], [0, 0, 1], False), 0.01 * math.pi),
])
def test_segment_lengths(segment, length):
    assert Path(segment).length == pytest.approx(length, abs=1e-12)


def test_positions_along_a_line_and_an_arc():
    line = Path(LinearPath(at(0, 0, 0), at(2, 0, 0, 1.0)))
    mid = line.position(1.0)
    assert mid.translation == pytest.approx([1.0, 0.0, 0.0]) and mid.angular_distance(Frame()) == pytest.approx(0.5)
    arc = Path(CircularPath(at(1, 0, 0), math.pi / 2, [0, 0, 0], [0, 0, 1]))
    quarter = arc.position(arc.length / 2)
    assert quarter.translation == pytest.approx([math.sqrt(0.5), math.sqrt(0.5), 0.0])
    assert arc.position(arc.length).euler == pytest.approx([0.0, 1.0, 0.0, 0.0, 0.0, math.pi / 2])


def test_blended_path_is_continuous_and_stays_near_its_corners():
    p = Path.from_waypoints(zigzag(), 0.1)
    offset = 0.0
    for segment in p.segments[:-1]:
        offset += Path(segment).length
        h = 1e-6
        before, here, after = (p.position(offset - h).translation, p.position(offset).translation,
                               p.position(offset + h).translation)
        d0 = [b - a for a, b in zip(before, here)]
        d1 = [b - a for a, b in zip(here, after)]
        cos = sum(a * b for a, b in zip(d0, d1)) / math.hypot(*d0) / math.hypot(*d1)
        assert cos > 1 - 1e-6
    assert close(p.position(0.0), zigzag()[0]) and close(p.position(p.length), zigzag()[-1])


def test_samples_are_evenly_spaced_and_end_at_the_goal():
    p = Path(LinearPath(at(0, 0, 0), at(1, 0, 0)))
    xs = [f.translation[0] for f in p.sample_positions(0.5, 0.6)]  # 0.3 m apart
    assert xs == pytest.approx([0.0, 0.3, 0.6, 0.9, 1.0])
    blended = Path.from_waypoints(zigzag(), 0.1)
    samples = blended.sample_positions(1.0, 0.001)
    assert len(samples) == math.ceil(blended.length / 0.001) + 1
    assert all(close(samples[k], blended.position(k * 0.001)) for k in range(0, len(samples) - 1, 97))
    assert close(samples[-1], zigzag()[-1])


@pytest.mark.parametrize("make", [
    lambda: CircularPath(at(1, 0, 0), 1.0, [0, 0, 0], [0, 0, 0]),        # zero normal
    lambda: CircularPath(at(1, 0, 0), at(-1, 0, 0), [0, 0, 0]),         # start, goal and centre collinear
    lambda: CircularPath(at(1, 0, 0), at(0, 3, 0), [0, 0, 0]),          # goal off the circle
    lambda: CircularPath(at(0, 0, 2), 1.0, [0, 0, 0], [0, 0, 1]),       # start on the axis
    lambda: Path.from_waypoints([at(0, 0, 0)]),
    lambda: Path.from_waypoints([at(0, 0, 0), at(1, 0, 0), at(1, 0, 0)], 0.1),   # coincident waypoints
    lambda: Path.from_waypoints([at(0, 0, 0), at(1, 0, 0)], -1.0),
    lambda: Path.from_waypoints([at(0, 0, 0), at(1, 0, 0), at(0, 0, 0)], 0.1),   # turns fully back
    lambda: Path(LinearPath(at(0, 0, 0), at(1, 0, 0))).position(1.5),
    lambda: Path(LinearPath(at(0, 0, 0), at(1, 0, 0))).position(-0.5),
    lambda: Path().position(0.0),
    lambda: Path().sample_positions(1.0, 0.1),
    lambda: Path(LinearPath(at(0, 0, 0), at(1, 0, 0))).sample_positions(0.0, 0.1),
    lambda: Path(LinearPath(at(0, 0, 0), at(1, 0, 0))).sample_positions(1.0, -0.1),
    lambda: Path(LinearPath(at(0, 0, 0), at(1, 0, 0))).sample_positions(float("nan"), 0.1),
    lambda: Path(LinearPath(at(0, 0, 0), at(1000, 0, 0))).sample_positions(1e-4, 1.0),  # 10 million samples
])
def test_degenerate_input_raises_morvek_error(make):
    with pytest.raises(MorvekError):
        make()


def test_a_segment_made_degenerate_later_is_refused_when_used():
    arc = CircularPath(at(1, 0, 0), 1.0, [0, 0, 0], [0, 0, 1])
    p = Path(arc)
    arc.normal = [0, 0, 0]
    with pytest.raises(MorvekError, match="normal"):
        p.sample_positions(1.0, 0.01)
