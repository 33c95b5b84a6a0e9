// Obstacle: an Element with a collision shape, its fourteen constructors,
// the views of its shape, its pickled state and the implicit conversions of
// shapes into obstacles.

#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/obstacle.hpp>

#include "bindings/geometry/frame_default.hpp"
#include "bindings/geometry/register_shapes.hpp"
#include "bindings/geometry/robot_link.hpp"
#include "bindings/geometry/views.hpp"

namespace py = pybind11;

namespace {

using morvek::Obstacle;
using morvek::ObstacleShape;
using ObstacleClass = py::class_<Obstacle, morvek::Element, std::shared_ptr<Obstacle>>;

morvek::bindings::RobotToPython robot_converter = nullptr;

constexpr const char* kColorDoc = R"doc(The hex-string representation of the obstacle’s color, without the
leading #.

This string defines the color of the obstacle for visualization
purposes, formatted as a hex code (e.g., "FF5733" for orange).)doc";

constexpr const char* kCollisionDoc = R"doc(The object for collision checking (and/or visualization).

This variant holds the geometric representation of the obstacle. It
can be any of the supported shapes.)doc";

constexpr const char* kForVisualDoc = R"doc(Whether this obstacle is used for visualization.

If true, the obstacle will be rendered in the environment's
visualization in Studio. True by default.)doc";

constexpr const char* kForCollisionDoc = R"doc(Whether this obstacle is used for collision checking.

If true, the obstacle will be considered in collision detection
calculations. True by default.)doc";

constexpr const char* kSafetyMarginDoc = R"doc(An additional obstacle-specific safety margin for collision checking
(on top of the environment's global safety margin).

This margin adds an extra buffer around the obstacle during collision
detection. It is specific to this obstacle and is added on top of any
global safety margins.)doc";

constexpr const char* kWithOriginDoc = R"doc(Clone the current obstacle and set the new origin.

Creates a copy of the current obstacle and sets its origin to the
provided frame. This is useful for creating modified versions of an
obstacle without altering the original.

Parameter ``origin``:
    The new pose (origin) for the cloned obstacle.

Returns:
    A new Obstacle instance with the updated origin.)doc";

constexpr const char* kWithNameDoc = R"doc(Clone the current obstacle and update some parameters.

Creates a copy of the current obstacle with its name updated.

Parameter ``name``:
    The new name for the cloned obstacle.

Returns:
    A new Obstacle instance.)doc";

// Views of a stored shape must never see storage that no longer holds it.
// Before the shape is replaced, every Python object that refers into the
// storage that goes away or changes kind is given its own copy of the value
// it showed. A shape replaced by one of the same kind keeps its storage, so
// its views go on showing the obstacle's shape; a list of convex meshes may
// reallocate, so the views of its items are always detached.
template <typename Shape>
void detach_shape_views(Shape& shape) {
    morvek::bindings::detach_views(&shape);
}

void detach_shape_views(morvek::ConvexVector& convexes) {
    for (morvek::Convex& convex : convexes) morvek::bindings::detach_views(&convex);
}

void detach_shape_views(morvek::MeshFile& mesh) {
    using morvek::FileReference;
    using morvek::MeshFile;
    constexpr FileReference MeshFile::*references[] = {&MeshFile::original_reference, &MeshFile::visual_reference,
                                                       &MeshFile::collision_reference};
    // The references read through a mesh file view follow that view into its copy.
    morvek::bindings::detach_views(&mesh, [&](MeshFile* from, MeshFile* to) {
        for (auto reference : references) morvek::bindings::retarget_views(&(from->*reference), &(to->*reference));
    });
    for (auto reference : references) morvek::bindings::detach_views(&(mesh.*reference));
}

void release_views(ObstacleShape& current, std::size_t next_index) {
    if (current.valueless_by_exception()) return;
    if (current.index() == next_index && !std::holds_alternative<morvek::ConvexVector>(current)) return;
    std::visit([](auto& shape) { detach_shape_views(shape); }, current);
}

template <typename Shape>
void def_constructor(ObstacleClass& cls) {
    cls.def(py::init([](const Shape& collision, const morvek::Frame& origin, const std::string& color,
                        double safety_margin, const std::vector<std::string>& tags) {
                return std::make_shared<Obstacle>(collision, origin, color, morvek::to_float32(safety_margin), tags);
            }),
            py::arg("collision"), morvek::bindings::arg_v_frame_default("origin"), py::arg("color") = "000000",
            py::arg("safety_margin") = 0.0, py::arg("tags") = std::vector<std::string>());
}

template <typename Shape>
void def_named_constructor(ObstacleClass& cls) {
    cls.def(py::init([](const std::string& name, const Shape& collision, const morvek::Frame& origin,
                        const std::string& color, double safety_margin, const std::vector<std::string>& tags) {
                return std::make_shared<Obstacle>(name, collision, origin, color, morvek::to_float32(safety_margin),
                                                  tags);
            }),
            py::arg("name"), py::arg("collision"), morvek::bindings::arg_v_frame_default("origin"),
            py::arg("color") = "000000", py::arg("safety_margin") = 0.0, py::arg("tags") = std::vector<std::string>());
}

template <typename... Shapes>
void def_constructors(ObstacleClass& cls) {
    (def_constructor<Shapes>(cls), ...);
    (def_named_constructor<Shapes>(cls), ...);
}

template <typename... Shapes>
void def_conversions() {
    (py::implicitly_convertible<Shapes, Obstacle>(), ...);
}

}  // namespace

namespace morvek::bindings {

void set_robot_to_python(RobotToPython convert) { robot_converter = convert; }

RobotToPython robot_to_python() { return robot_converter; }

void register_obstacle(py::module_& m) {
    ObstacleClass cls(m, "Obstacle");
    def_constructors<Box, Capsule, Cylinder, DepthMap, MeshFile, PointCloud, Sphere>(cls);

    cls.def_readwrite("color", &Obstacle::color, kColorDoc)
        .def_property(
            "collision", [](Obstacle& o) -> ObstacleShape& { return o.collision; },
            [](Obstacle& o, const ObstacleShape& shape) {
                release_views(o.collision, shape.index());
                o.collision = shape;
            },
            kCollisionDoc)
        .def_readwrite("for_visual", &Obstacle::for_visual, kForVisualDoc)
        .def_readwrite("for_collision", &Obstacle::for_collision, kForCollisionDoc)
        .def_property(
            "safety_margin", [](const Obstacle& o) { return o.safety_margin; },
            [](Obstacle& o, double margin) { o.safety_margin = to_float32(margin); }, kSafetyMarginDoc)
        .def_property_readonly("robot", [](const Obstacle& o) { return LinkedRobot{o.robot}; })
        .def("with_origin", &Obstacle::with_origin, py::arg("origin"), kWithOriginDoc)
        .def("with_name", &Obstacle::with_name, py::arg("name"), kWithNameDoc);

    // The state: (name, color, shape, origin, for_visual, for_collision,
    // safety_margin). Shape and origin are copies; tags, the robot link and
    // the file reference are not part of it.
    cls.def(py::pickle(
        [](const Obstacle& o) {
            return py::make_tuple(o.name, o.color, py::cast(o.collision, py::return_value_policy::copy),
                                  py::cast(o.origin, py::return_value_policy::copy), o.for_visual, o.for_collision,
                                  o.safety_margin);
        },
        [](const py::tuple& state) {
            Obstacle o;
            o.name = state[0].cast<std::string>();
            o.color = state[1].cast<std::string>();
            o.collision = state[2].cast<ObstacleShape>();
            o.origin = state[3].cast<Frame>();
            o.for_visual = state[4].cast<bool>();
            o.for_collision = state[5].cast<bool>();
            o.safety_margin = to_float32(state[6].cast<double>());
            return std::make_shared<Obstacle>(std::move(o));
        }));

    def_conversions<Box, Capsule, Cylinder, DepthMap, MeshFile, PointCloud, Sphere>();
}

}  // namespace morvek::bindings
