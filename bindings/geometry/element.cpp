/*
 * Registers the scene element base with Python under std::shared_ptr. It exposes name, origin and
 * tags as read-write fields, plus the two tag queries, and defines no constructor. Classes bound
 * later with Element as their base rely on this registration, because pybind11 finds a base class
 * by its C++ type.
 */
#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/element.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

// Must run before any class that names Element as a base is bound. Otherwise that class's
// registration cannot find the base type.
void register_element(py::module_& m) {
    using morvek::Element;
    // No constructor: elements are made as derived classes or by the library.
    py::class_<Element, std::shared_ptr<Element>>(m, "Element", R"doc(The base element of a scene

The Element struct represents the base element of a scene, such as a
robot, camera, or obstacle. It contains a name, pose, and tags that
can be used to identify and categorize the element.)doc")
        .def_readwrite("name", &Element::name, "The unique name of the element, for display and identification.")
        // The getter refers to the stored pose (reference_internal keeps the element alive).
        .def_readwrite("origin", &Element::origin, R"doc(Pose of the element, relative to the parent.

This is called "base" for robots in Studio.)doc")
        .def_readwrite("tags", &Element::tags, "Given tags of the element, might be with a parameter `param=value`.")
        .def("has_tag", &Element::has_tag, py::arg("tag"), R"doc(Checks whether a tag is present on the element.

Tags are case-insensitive.

Parameter ``tag``:
    The tag to check for.

Returns:
    true if the tag is present, false otherwise.)doc")
        .def("get_parameter", &Element::get_parameter, py::arg("tag"),
             R"doc(Reads the value of a tag parameter `param=value`.

Tags are case-insensitive.

Parameter ``tag``:
    The tag to read the parameter from.

Returns:
    The value of the parameter if it exists, no value otherwise.)doc");
}

}  // namespace morvek::bindings
