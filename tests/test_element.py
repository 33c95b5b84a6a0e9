"""Element: name, origin view, tags and the tag queries, reached through obstacles."""
import gc

import pytest

import morvek
from morvek import Element, Frame


@pytest.fixture
def element():
    return morvek.Obstacle(morvek.Box(1, 2, 3))


def test_has_no_constructor():
    with pytest.raises(TypeError) as info:
        Element()
    assert str(info.value) == "morvek.Element: No constructor defined!"


def test_subclass_inherits_the_members(element):
    assert isinstance(element, Element)
    for name in ("name", "origin", "tags", "has_tag", "get_parameter"):
        assert name not in type(element).__dict__
        assert hasattr(element, name)


@pytest.mark.parametrize(
    "value, stored",
    [("box", "box"), ("", ""), ("Würfel ✓", "Würfel ✓"), (b"raw", "raw"), (b"\xc3\xa9", "é")],
)
def test_name_accepts_str_and_bytes(element, value, stored):
    element.name = value
    assert element.name == stored and type(element.name) is str


def test_name_with_invalid_utf8_fails_to_decode(element):
    element.name = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        element.name
    element.tags = [b"\xff"]
    with pytest.raises(UnicodeDecodeError):
        element.tags


@pytest.mark.parametrize("value", [None, 3, ["a"]])
def test_name_refuses_other_types(element, value):
    with pytest.raises(TypeError):
        element.name = value


@pytest.mark.parametrize(
    "value, stored",
    [(["a", "b=1"], ["a", "b=1"]), (("x", "x"), ["x", "x"]), ([], []), ([b"raw", "t"], ["raw", "t"])],
)
def test_tags_take_any_sequence_of_texts(element, value, stored):
    element.tags = value
    assert element.tags == stored


@pytest.mark.parametrize("value", ["abc", b"abc", None, [1], ["a", None], {"a": 1}])
def test_tags_refuse_lone_texts_and_other_items(element, value):
    element.tags = ["kept"]
    with pytest.raises(TypeError):
        element.tags = value
    assert element.tags == ["kept"]


def test_tags_read_as_a_fresh_list(element):
    element.tags = ["a"]
    tags = element.tags
    tags.append("b")
    assert element.tags == ["a"] and element.tags is not element.tags


@pytest.mark.parametrize(
    "tags, query, has, parameter",
    [
        ([], "x", False, None),
        (["Fixture"], "fixture", True, None),
        (["fixture"], "FIXTURE", True, None),
        (["fixture"], "fix", False, None),
        (["Color=Red"], "COLOR", True, "Red"),
        (["color=red"], "Color=Red", True, None),
        (["color="], "color", True, ""),
        (["url=a=b"], "url", True, "a=b"),
        (["a=1", "A=2"], "a", True, "1"),
        ([" pad=1"], "pad", False, None),
    ],
)
def test_tag_queries(element, tags, query, has, parameter):
    element.tags = tags
    assert element.has_tag(query) is has
    assert element.get_parameter(tag=query) == parameter
    assert element.tags == tags  # the queries change nothing


@pytest.mark.parametrize("query", [None, 1, ["a"]])
def test_tag_queries_refuse_non_texts(element, query):
    with pytest.raises(TypeError):
        element.has_tag(query)
    with pytest.raises(TypeError):
        element.get_parameter(query)


def test_origin_is_a_view_that_keeps_the_element_alive(element):
    view = element.origin
    assert type(view) is Frame and view.matrix == Frame().matrix
    element.origin = Frame(x=1, y=2, z=3, c=0.5)
    assert view.translation == [1.0, 2.0, 3.0]  # the view shows the stored pose
    assert view.matrix == element.origin.matrix
    del element
    gc.collect()
    assert view.translation == [1.0, 2.0, 3.0]  # still readable: the element lives on


def test_origin_assignment_copies(element):
    pose = Frame(x=4)
    element.origin = pose
    assert element.origin is not pose
    element.origin = Frame(x=5)
    assert pose.translation == [4.0, 0.0, 0.0]
    assert element.origin.translation == [5.0, 0.0, 0.0]


@pytest.mark.parametrize("value", [None, [1.0] * 16, "Frame()"])
def test_origin_refuses_non_frames(element, value):
    with pytest.raises(TypeError):
        element.origin = value


TEXTS = [
    (Element.__doc__, "The base element of a scene\n\n"
                      "The Element struct represents the base element of a scene, such as a\n"
                      "robot, camera, or obstacle. It contains a name, pose, and tags that\n"
                      "can be used to identify and categorize the element."),
    (Element.name.__doc__, "The unique name of the element, for display and identification."),
    (Element.origin.__doc__,
     "Pose of the element, relative to the parent.\n\nThis is called \"base\" for robots in Studio."),
    (Element.tags.__doc__, "Given tags of the element, might be with a parameter `param=value`."),
    (Element.has_tag.__doc__, "has_tag(self: morvek.Element, tag: str) -> bool\n\n"
                              "Checks whether a tag is present on the element.\n\nTags are case-insensitive.\n\n"
                              "Parameter ``tag``:\n    The tag to check for.\n\n"
                              "Returns:\n    true if the tag is present, false otherwise.\n"),
    (Element.get_parameter.__doc__,
     "get_parameter(self: morvek.Element, tag: str) -> Optional[str]\n\n"
     "Reads the value of a tag parameter `param=value`.\n\nTags are case-insensitive.\n\n"
     "Parameter ``tag``:\n    The tag to read the parameter from.\n\n"
     "Returns:\n    The value of the parameter if it exists, no value otherwise.\n"),
    (Element.name.fget.__doc__, "(self: morvek.Element) -> str\n"),
    (Element.name.fset.__doc__, "(self: morvek.Element, arg0: str) -> None\n"),
    (Element.origin.fget.__doc__, "(self: morvek.Element) -> morvek.Frame\n"),
    (Element.origin.fset.__doc__, "(self: morvek.Element, arg0: morvek.Frame) -> None\n"),
    (Element.tags.fget.__doc__, "(self: morvek.Element) -> list[str]\n"),
    (Element.tags.fset.__doc__, "(self: morvek.Element, arg0: list[str]) -> None\n"),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected
