#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/element.hpp>

#include "bindings/geometry/register_poses.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kElementDoc = R"doc(The base element of a scene

The Element struct represents the base element of a scene, such as a
robot, camera, or obstacle. It contains a name, pose, and tags that
can be used to identify and categorize the element.)doc";

constexpr const char* kNameDoc = R"doc(The unique name of the element, for display and identification.)doc";

constexpr const char* kOriginDoc = R"doc(Pose of the element, relative to the parent.

This is called "base" for robots in Studio.)doc";

constexpr const char* kTagsDoc = R"doc(Given tags of the element, might be with a parameter `param=value`.)doc";

constexpr const char* kHasTagDoc = R"doc(Checks whether a tag is present on the element.

Tags are case-insensitive.

Parameter ``tag``:
    The tag to check for.

Returns:
    true if the tag is present, false otherwise.)doc";

constexpr const char* kGetParameterDoc = R"doc(Reads the value of a tag parameter `param=value`.

Tags are case-insensitive.

Parameter ``tag``:
    The tag to read the parameter from.

Returns:
    The value of the parameter if it exists, no value otherwise.)doc";

}  // namespace

namespace morvek::bindings {

void register_element(py::module_& m) {
    using morvek::Element;
    // No constructor: elements are made as derived classes or by the library.
    py::class_<Element, std::shared_ptr<Element>>(m, "Element", kElementDoc)
        .def_readwrite("name", &Element::name, kNameDoc)
        // The getter refers to the stored pose (reference_internal keeps the element alive).
        .def_readwrite("origin", &Element::origin, kOriginDoc)
        .def_readwrite("tags", &Element::tags, kTagsDoc)
        .def("has_tag", &Element::has_tag, py::arg("tag"), kHasTagDoc)
        .def("get_parameter", &Element::get_parameter, py::arg("tag"), kGetParameterDoc);
}

}  // namespace morvek::bindings
