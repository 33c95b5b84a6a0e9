// Obstacle: an Element with a collision shape, its constructors (one pair per
// shape an obstacle is built from), the views of its shape, its pickled state
// and the implicit conversions of shapes into obstacles.

#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/alternatives.hpp>
#include <morvek/obstacle.hpp>

#include "bindings/common/views.hpp"
#include "bindings/geometry/frame_default.hpp"
#include "bindings/geometry/mesh_views.hpp"
#include "bindings/geometry/obstacle_views.hpp"
#include "bindings/geometry/robot_link.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace {

using morvek::Obstacle;
using morvek::ObstacleShape;
using ObstacleClass = py::class_<Obstacle, morvek::Element, std::shared_ptr<Obstacle>>;

// Calls f(TypeTag<Shape>{}) for every shape an obstacle is built from, in
// the shape union's order.
template <typename F>
void for_each_source_shape(F&& f) {
    // Visits every alternative of the shape variant in order but forwards only those for which
    // is_obstacle_source_v holds. Other alternatives get no constructor and no implicit
    // conversion.
    morvek::for_each_alternative<ObstacleShape>([&](auto tag) {
        if constexpr (morvek::is_obstacle_source_v<typename decltype(tag)::type>) f(tag);
    });
}

// One constructor per source shape, taking the shape first. The origin defaults to the
// registration-time Frame shown as Frame(), and the color defaults to "000000".
template <typename Shape>
void def_constructor(ObstacleClass& cls) {
    cls.def(py::init([](const Shape& collision, const morvek::Frame& origin, const std::string& color,
                        double safety_margin, const std::vector<std::string>& tags) {
                // The margin arrives as a Python float (double) and is narrowed to single
                // precision before the library stores it.
                return std::make_shared<Obstacle>(collision, origin, color, morvek::to_float32(safety_margin), tags);
            }),
            py::arg("collision"), morvek::bindings::arg_v_frame_default("origin"), py::arg("color") = "000000",
            py::arg("safety_margin") = 0.0, py::arg("tags") = std::vector<std::string>());
}

// Same as def_constructor but with a leading name, so a call like Obstacle("table", shape)
// resolves here.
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

}  // namespace

namespace morvek::bindings {

void register_obstacle(py::module_& m) {
    // Element is given as the base, so register_element must already have run when this executes.
    ObstacleClass cls(m, "Obstacle");
    // All unnamed constructors first: overloads are tried in this order.
    for_each_source_shape([&](auto tag) { def_constructor<typename decltype(tag)::type>(cls); });
    // Registered after every unnamed form. A call whose first argument converts to a source shape
    // therefore resolves to an unnamed constructor before any named one is tried.
    for_each_source_shape([&](auto tag) { def_named_constructor<typename decltype(tag)::type>(cls); });

    cls.def_readwrite("color", &Obstacle::color, R"doc(The hex-string representation of the obstacle’s color, without the
leading #.

This string defines the color of the obstacle for visualization
purposes, formatted as a hex code (e.g., "FF5733" for orange).)doc");
    // The getter returns a view of the variant's active alternative. When Python assigns a shape
    // of a different type, views of the old alternative are detached and each keeps its own copy.
    // A same-type assignment keeps those views, which then show the new value.
    def_view_property(cls, "collision", &Obstacle::collision, R"doc(The object for collision checking (and/or visualization).

This variant holds the geometric representation of the obstacle. It
can be any of the supported shapes.)doc");
    cls.def_readwrite("for_visual", &Obstacle::for_visual, R"doc(Whether this obstacle is used for visualization.

If true, the obstacle will be rendered in the environment's
visualization in Studio. True by default.)doc")
        .def_readwrite("for_collision", &Obstacle::for_collision, R"doc(Whether this obstacle is used for collision checking.

If true, the obstacle will be considered in collision detection
calculations. True by default.)doc")
        .def_property(
            "safety_margin", [](const Obstacle& o) { return o.safety_margin; },
            [](Obstacle& o, double margin) { o.safety_margin = to_float32(margin); },
            R"doc(An additional obstacle-specific safety margin for collision checking
(on top of the environment's global safety margin).

This margin adds an extra buffer around the obstacle during collision
detection. It is specific to this obstacle and is added on top of any
global safety margins.)doc")
        .def_property_readonly("robot", [](const Obstacle& o) { return LinkedRobot{o.robot}; })
        .def("with_origin", &Obstacle::with_origin, py::arg("origin"),
             R"doc(Clone the current obstacle and set the new origin.

Creates a copy of the current obstacle and sets its origin to the
provided frame. This is useful for creating modified versions of an
obstacle without altering the original.

Parameter ``origin``:
    The new pose (origin) for the cloned obstacle.

Returns:
    A new Obstacle instance with the updated origin.)doc")
        .def("with_name", &Obstacle::with_name, py::arg("name"),
             R"doc(Clone the current obstacle and update some parameters.

Creates a copy of the current obstacle with its name updated.

Parameter ``name``:
    The new name for the cloned obstacle.

Returns:
    A new Obstacle instance.)doc");

    // The state: (name, color, shape, origin, for_visual, for_collision,
    // safety_margin). Shape and origin are copies; tags, the robot link and
    // the file reference are not part of it.
    cls.def(py::pickle(
        [](const Obstacle& o) {
            // The copy policy puts independent objects into the state instead of views into o.
            // Pickling therefore does not keep o alive or depend on its later changes.
            return py::make_tuple(o.name, o.color, py::cast(o.collision, py::return_value_policy::copy),
                                  py::cast(o.origin, py::return_value_policy::copy), o.for_visual, o.for_collision,
                                  o.safety_margin);
        },
        [](const py::tuple& state) {
            // Starts from a default obstacle. Tags, robot link and anything else not listed in the
            // state keep their default values.
            Obstacle o;
            o.name = state[0].cast<std::string>();
            o.color = state[1].cast<std::string>();
            // The variant caster chooses the alternative by trying the stored object against each
            // alternative type.
            o.collision = state[2].cast<ObstacleShape>();
            o.origin = state[3].cast<Frame>();
            o.for_visual = state[4].cast<bool>();
            o.for_collision = state[5].cast<bool>();
            // The stored float was widened to double when pickled, so narrowing it again restores
            // the same value.
            o.safety_margin = to_float32(state[6].cast<double>());
            // Wrapped in std::shared_ptr to match the holder that ObstacleClass declares.
            return std::make_shared<Obstacle>(std::move(o));
        }));

    // Lets any source shape be passed where an Obstacle is expected. pybind11 builds the Obstacle
    // by calling the type with the shape alone, so the remaining arguments take the defaults given
    // in def_constructor.
    for_each_source_shape([](auto tag) { py::implicitly_convertible<typename decltype(tag)::type, Obstacle>(); });
}

}  // namespace morvek::bindings
