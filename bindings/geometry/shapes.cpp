// The primitive collision shapes: Box, Capsule, Cylinder, DepthMap,
// PointCloud and Sphere. Plain values owned by their Python objects; the
// solids' dimensions are narrowed to single precision on the way in.

#include <array>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/shapes.hpp>

#include "bindings/common/pickle.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace {

using morvek::to_float32;

// Shared by the DepthMap constructor and its unpickling, so both build the map the same way. The
// depths are taken by value and moved into the map. x and y are narrowed to single precision.
morvek::DepthMap make_depth_map(std::vector<std::vector<double>> depths, double x, double y) {
    morvek::DepthMap map;
    map.depths = std::move(depths);
    map.x = to_float32(x);
    map.y = to_float32(y);
    // No argument sets max_depth, and the Python property is read-only. Every DepthMap made here
    // therefore has 100, even one restored from a state that recorded another value.
    map.max_depth = 100.0f;
    return map;
}

}  // namespace

namespace morvek::bindings {

// register_box takes each dimension as a Python float (double) and narrows it with to_float32, so
// a Box read back reports the single-precision value. All three properties are read-only, so the
// dimensions are fixed once the box is constructed. The members given to float_state are x, y and
// z, in that order.
void register_box(py::module_& m) {
    // One docstring shared by the x, y and z properties.
    constexpr const char* kDimensionsDoc = "Dimensions of the box [m]";
    py::class_<Box>(m, "Box", R"doc(A box collision object.

A simple 3D rectangular collision object defined by its dimensions
along the x, y, and z axes, which correspond to the width, depth, and
height of the box.)doc")
        .def(py::init([](double x, double y, double z) { return Box{to_float32(x), to_float32(y), to_float32(z)}; }),
             py::arg("x"), py::arg("y"), py::arg("z"),
             R"doc(Construct a box of size x, y, z along the respective axes.

Parameter ``x``:
    The width of the box along the x-axis.

Parameter ``y``:
    The depth of the box along the y-axis.

Parameter ``z``:
    The height of the box along the z-axis.)doc")
        .def_property_readonly("x", [](const Box& b) { return b.x; }, kDimensionsDoc)
        .def_property_readonly("y", [](const Box& b) { return b.y; }, kDimensionsDoc)
        .def_property_readonly("z", [](const Box& b) { return b.z; }, kDimensionsDoc)
        .def(float_state(&Box::x, &Box::y, &Box::z));
}

// Same pattern as Box: radius and length arrive as doubles, are narrowed by to_float32 and can't
// be changed from Python afterwards. float_state receives them in radius, length order.
void register_capsule(py::module_& m) {
    py::class_<Capsule>(m, "Capsule", R"doc(A capsule collision object.

A simple 3D collision object shaped like a capsule (a cylinder with
hemispherical ends), defined by its radius and length along the
z-axis. Capsules are commonly used in collision detection due to their
computational efficiency.)doc")
        .def(py::init([](double radius, double length) { return Capsule{to_float32(radius), to_float32(length)}; }),
             py::arg("radius"), py::arg("length"), R"doc(Construct a capsule with the given radius and length.

Parameter ``radius``:
    The radius of the capsule.

Parameter ``length``:
    The length of the capsule along the z-axis.)doc")
        .def_property_readonly("radius", [](const Capsule& c) { return c.radius; }, "Radius of the capsule [m]")
        .def_property_readonly("length", [](const Capsule& c) { return c.length; },
                               "Length of the capsule along the z-axis [m]")
        .def(float_state(&Capsule::radius, &Capsule::length));
}

// Same layout as Capsule, with radius and length narrowed to single precision and exposed
// read-only.
void register_cylinder(py::module_& m) {
    py::class_<Cylinder>(m, "Cylinder", R"doc(A cylinder collision object.

A 3D cylindrical collision object defined by its radius and length
along the z-axis.)doc")
        .def(py::init([](double radius, double length) { return Cylinder{to_float32(radius), to_float32(length)}; }),
             py::arg("radius"), py::arg("length"), R"doc(Construct a cylinder with the given radius and length.

Parameter ``radius``:
    The radius of the cylinder.

Parameter ``length``:
    The length of the cylinder along the z-axis.)doc")
        .def_property_readonly("radius", [](const Cylinder& c) { return c.radius; }, "Radius of the cylinder [m].")
        .def_property_readonly("length", [](const Cylinder& c) { return c.length; },
                               "Length of the cylinder along the z-axis [m].")
        .def(float_state(&Cylinder::radius, &Cylinder::length));
}

// Only depths can be reassigned. Its getter returns the vector by value, so editing the returned
// list in Python leaves the map unchanged until the whole matrix is assigned back through the
// setter. x, y and max_depth are read-only.
void register_depth_map(py::module_& m) {
    py::class_<DepthMap>(m, "DepthMap", R"doc(A depth map collision object.

A 3D collision object based on a depth map, which is essentially a
grid of depth values.)doc")
        .def(py::init(&make_depth_map), py::arg("depths"), py::arg("x"), py::arg("y"),
             R"doc(Construct a depth map with the given data.

Parameter ``depths``:
    The matrix of depth values.

Parameter ``x``:
    The size of the depth map along the x-axis.

Parameter ``y``:
    The size of the depth map along the y-axis.)doc")
        .def_property(
            "depths", [](const DepthMap& d) { return d.depths; },
            [](DepthMap& d, std::vector<std::vector<double>> depths) { d.depths = std::move(depths); },
            "Matrix containing the depth values at evenly spaced grid points.")
        .def_property_readonly("x", [](const DepthMap& d) { return d.x; }, "Size along the x-axis [m].")
        .def_property_readonly("y", [](const DepthMap& d) { return d.y; }, "Size along the y-axis [m].")
        .def_property_readonly("max_depth", [](const DepthMap& d) { return d.max_depth; },
                               R"doc(Maximum depth to check for collisions [m].

This value sets the maximum depth that will be considered during
collision checking. Any depth greater than this value will be ignored.
Default is 100 meters.)doc")
        // The state carries max_depth, but restoring builds the map as the
        // constructor does, with the default maximum depth.
        .def(py::pickle([](const DepthMap& d) { return py::make_tuple(d.depths, d.x, d.y, d.max_depth); },
                        [](const py::tuple& s) {
                            // Only the first three entries of the state are read, so the fourth
                            // (max_depth) is ignored. The tuple must hold at least three items
                            // that cast to the depth matrix and two numbers.
                            return make_depth_map(s[0].cast<std::vector<std::vector<double>>>(),
                                                  s[1].cast<double>(), s[2].cast<double>());
                        }));
}

// PointCloud accepts points as double triples and stores them as single-precision triples.
// resolution is passed through as given, defaults to 0.01 and stays freely writable.
void register_point_cloud(py::module_& m) {
    using Points = std::vector<std::array<double, 3>>;
    // One narrowing routine, captured by value in both the constructor and the points setter, so
    // points are narrowed the same way on either path.
    auto narrow = [](const Points& points) {
        std::vector<std::array<float, 3>> result;
        // Reserving the input size means the loop never reallocates. An empty input gives an empty
        // cloud.
        result.reserve(points.size());
        // Each coordinate is narrowed on its own. For example, (0.1, 0.2, 0.3) becomes the nearest
        // floats to each value.
        for (const auto& p : points) result.push_back({to_float32(p[0]), to_float32(p[1]), to_float32(p[2])});
        return result;
    };
    // No docstrings at all, and no pickled state.
    py::class_<PointCloud>(m, "PointCloud")
        .def(py::init([narrow](const Points& points, double resolution) {
                 // The narrowed points are moved into the cloud. The getter later returns a copy
                 // of them, so a list read from Python is detached from the cloud.
                 return PointCloud{narrow(points), resolution};
             }),
             py::arg("points"), py::arg("resolution") = 0.01)
        .def_property(
            "points", [](const PointCloud& c) { return c.points; },
            [narrow](PointCloud& c, const Points& points) { c.points = narrow(points); })
        .def_readwrite("resolution", &PointCloud::resolution);
}

// Sphere follows the other solids: one radius, narrowed to float, read-only, with float_state over
// the radius alone.
void register_sphere(py::module_& m) {
    py::class_<Sphere>(m, "Sphere", R"doc(A sphere collision object.

A 3D spherical collision object defined by its radius, which
determines its size in all directions.)doc")
        .def(py::init([](double radius) { return Sphere{to_float32(radius)}; }), py::arg("radius"),
             R"doc(Construct a sphere with the given radius.

Parameter ``radius``:
    The radius of the sphere.

Initializes the sphere with the specified radius.)doc")
        .def_property_readonly("radius", [](const Sphere& s) { return s.radius; }, "Radius of the sphere [m]")
        .def(float_state(&Sphere::radius));
}

}  // namespace morvek::bindings
