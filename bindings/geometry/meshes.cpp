// The mesh shapes: FileReference, Convex and MeshFile. Loading is the motion
// library's work; these bindings convert paths and scales and expose the
// stored members.

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/mesh.hpp>
#include <morvek/shapes.hpp>

#include "bindings/common/views.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// An empty optional, i.e. Python None, stays empty. Any given scale is narrowed to single
// precision before it reaches the library.
std::optional<float> narrow(std::optional<double> value) {
    if (!value) return std::nullopt;
    return morvek::to_float32(*value);
}

// Copies an Eigen vector into a std::array, which the STL casters turn into a Python list of 3
// floats.
std::array<double, 3> to_array(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

namespace morvek::bindings {

// FileReference is bound with a plain holder and no constructor, so Python can only obtain one
// from a MeshFile property.
void register_file_reference(py::module_& m) {
    // No constructor: references are only reached through a MeshFile.
    py::class_<FileReference>(m, "FileReference", "A reference to a file used in the application.")
        .def_readwrite("path", &FileReference::path, "Path of the object (if loaded from file).")
        .def_property(
            "scale", [](const FileReference& r) { return r.scale; },
            [](FileReference& r, std::optional<double> scale) { r.scale = narrow(scale); },
            R"doc(\deprecated Scale for loading from file.)doc");
}

// Convex accepts and returns double-precision lists. Conversion to and from the library's
// single-precision vertices happens inside the lambdas below.
void register_convex(py::module_& m) {
    using Vertices = std::vector<std::array<double, 3>>;
    using Triangles = std::vector<std::array<unsigned long, 3>>;
    py::class_<Convex>(m, "Convex", R"doc(A convex mesh collision object.

The Convex struct represents a 3D convex mesh, often used for
collision detection. It supports loading from files, direct vertex and
triangle specification, and provides utility functions like bounding
box computation.)doc")
        .def(py::init([](const Vertices& vertices, const Triangles& triangles) {
                 // The library takes single-precision vertices.
                 std::vector<std::array<float, 3>> narrowed;
                 // Reserving once keeps the loop from reallocating. Each coordinate is narrowed
                 // separately, while triangles are passed through unchanged.
                 narrowed.reserve(vertices.size());
                 for (const auto& v : vertices) narrowed.push_back({to_float32(v[0]), to_float32(v[1]), to_float32(v[2])});
                 return Convex(narrowed, triangles);
             }),
             py::arg("vertices"), py::arg("triangles"))
        .def_property_readonly("vertices",
                               [](const Convex& c) {
                                   // Builds a new list on each read. Editing the returned list
                                   // does not change the stored vertices.
                                   Vertices result;
                                   result.reserve(c.vertices.size());
                                   for (const auto& v : c.vertices) result.push_back(to_array(v));
                                   return result;
                               })
        .def_property_readonly("triangles",
                               [](const Convex& c) {
                                   // Copies the stored triangles into unsigned long index triples,
                                   // again as a new list on each read.
                                   Triangles result(c.triangles.begin(), c.triangles.end());
                                   return result;
                               })
        .def_property_readonly(
            "bounding_box_minimum", [](const Convex& c) { return to_array(c.get_bounding_box_minimum()); },
            R"doc(Get the minimum bounding box corner.

Returns:
    A 3D vector representing the minimum corner of the bounding box.)doc")
        .def_property_readonly(
            "bounding_box_maximum", [](const Convex& c) { return to_array(c.get_bounding_box_maximum()); },
            R"doc(Get the maximum bounding box corner.

Returns:
    A 3D vector representing the maximum corner of the bounding box.)doc")
        .def_static(
            "load_from_file",
            [](const fs::path& path, std::optional<double> scale) { return Convex::load_from_file(path, narrow(scale)); },
            py::arg("path"), py::arg("scale") = py::none(), R"doc(.. deprecated::
    Load convex objects from a file.

Parameter ``path``:
    The path to the file (*.obj).

Parameter ``scale``:
    Optional scale to apply when loading the object.

Returns:
    A vector of Convex objects loaded from the file.)doc");
}

// Overloads are tried in order. MeshFile("a.obj") or MeshFile("a.obj", 2.0) match the first.
// MeshFile("v.obj", "c.obj") fails the first, because a path string does not convert to a scale,
// and then matches the second.
void register_mesh_file(py::module_& m) {
    py::class_<MeshFile> cls(m, "MeshFile", "A collision object loaded from a file.");
    // scale defaults to None, which narrow keeps empty, so the library receives no scale.
    cls.def(py::init([](const fs::path& path, std::optional<double> scale) { return MeshFile(path, narrow(scale)); }),
             py::arg("path"), py::arg("scale") = py::none(), R"doc(Load a file obstacle.

Parameter ``path``:
    The path to the collision file (*.obj).

Parameter ``scale``:
    Optional scale to apply when loading the object.)doc")
        .def(py::init([](const fs::path& visual_path, const fs::path& collision_path, std::optional<double> scale) {
                 return MeshFile(visual_path, collision_path, narrow(scale));
             }),
             py::arg("visual_path"), py::arg("collision_path"), py::arg("scale") = py::none(),
             R"doc(Load a file obstacle.

Parameter ``visual_path``:
    The path to the visual file.

Parameter ``collision_path``:
    The path to the collision file (*.obj).

Parameter ``scale``:
    Optional scale to apply when loading the object.)doc");
    // The references are views: they refer to the reference stored in the
    // mesh file and keep the mesh file alive (listed in bindings/view_members.hpp).
    def_view_property_readonly(cls, "original_reference", &MeshFile::original_reference,
                               "The reference to the original file");
    // Read-only views: Python can change fields of the returned reference, and the change lands in
    // the stored mesh file. Python cannot replace the reference itself.
    def_view_property_readonly(cls, "visual_reference", &MeshFile::visual_reference, "The reference to a visual file");
    def_view_property_readonly(cls, "collision_reference", &MeshFile::collision_reference,
                               "The reference to the collision file");
    // A plain field copied in and out, with no view involved.
    cls.def_readwrite("inside_project", &MeshFile::inside_project, R"doc(Indicates if the file is part of a Morvek Studio project.

If so, the file content is not uploaded when the file is referenced in
Scenecast.)doc");
}

}  // namespace morvek::bindings
