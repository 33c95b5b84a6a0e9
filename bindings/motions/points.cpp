// The point types: Waypoint and CartesianWaypoint (with the implicit
// conversions into them), Region, CartesianRegionBound and CartesianRegion,
// with their pickled states.

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/points.hpp>
#include <morvek/robot.hpp>

#include "bindings/common/pickle.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace {

using Joints = std::vector<double>;
using OptionalJoints = std::optional<std::vector<double>>;

}  // namespace

namespace morvek::bindings {

// Binds Waypoint with Element as its Python base. It can be built from one, two or three joint
// lists, and a plain list converts to it implicitly.
void register_waypoint(py::module_& m) {
    // A shared_ptr holder lets a waypoint be shared between a Python object and the motions that
    // hold it.
    py::class_<Waypoint, Element, std::shared_ptr<Waypoint>>(m, "Waypoint", R"doc(A joint-space waypoint with possible position, velocity, and/or
acceleration values.

The Waypoint class represents a point in the joint space of a robot
with associated position, velocity, and acceleration values.)doc")
        .def(py::init<const Joints&>(), py::arg("position"),
             R"doc(Construct a waypoint with given position and zero velocity and
acceleration.

Parameter ``position``:
    The joint position to initialize the waypoint.)doc")
        .def(py::init<const Joints&, const Joints&>(), py::arg("position"), py::arg("velocity"),
             R"doc(Construct a waypoint with given position and velocity and zero
acceleration.

Parameter ``position``:
    The joint position to initialize the waypoint.

Parameter ``velocity``:
    The joint velocity to initialize the waypoint.)doc")
        // Built here, as the state is restored: the lists are stored unchanged.
        .def(py::init([](const Joints& position, const Joints& velocity, const Joints& acceleration) {
                 // Uses the library's three-list constructor directly, so the state restored by
                 // pickling and this constructor produce the same object.
                 return std::make_shared<Waypoint>(position, velocity, acceleration);
             }),
             py::arg("position"), py::arg("velocity"), py::arg("acceleration"),
             R"doc(Construct a waypoint with given position, velocity, and acceleration.

Parameter ``position``:
    The joint position to initialize the waypoint.

Parameter ``velocity``:
    The joint velocity to initialize the waypoint.

Parameter ``acceleration``:
    The joint acceleration to initialize the waypoint.)doc")
        .def_readwrite("position", &Waypoint::position, "The joint position at the waypoint.")
        .def_readwrite("velocity", &Waypoint::velocity, "The joint velocity at the waypoint.")
        .def_readwrite("acceleration", &Waypoint::acceleration, "The joint acceleration at the waypoint.")
        .def("is_within", &Waypoint::is_within, py::arg("other"))
        // The state: (position, velocity, acceleration); not the element part.
        .def(py::pickle([](const Waypoint& w) { return py::make_tuple(w.position, w.velocity, w.acceleration); },
                        [](const py::tuple& state) {
                            // state_items yields a (position, velocity, acceleration) tuple for
                            // the given type name, and make_from_tuple passes it to the same
                            // three-list constructor.
                            return std::make_from_tuple<Waypoint>(
                                state_items<Joints, Joints, Joints>(state, "Waypoint"));
                        }));
    // A Python list now passes where a Waypoint is expected. The conversion calls Waypoint(list),
    // which matches the one-list constructor, so velocity and acceleration are zero.
    py::implicitly_convertible<Joints, Waypoint>();
}

// Binds CartesianWaypoint with Element as its base and three constructors taking one, two or three
// frames. Each takes an optional reference configuration that defaults to None.
void register_cartesian_waypoint(py::module_& m) {
    py::class_<CartesianWaypoint, Element, std::shared_ptr<CartesianWaypoint>>(m, "CartesianWaypoint", R"doc(A Cartesian-space waypoint with possible position, velocity, and/or
acceleration values.

The CartesianWaypoint class represents a point in Cartesian space with
associated position, velocity, and acceleration frames. It is used to
define the robot state in Cartesian space at a specific instance, with
optional reference joint positions for inverse kinematics.)doc")
        .def(py::init<const Frame&, const OptionalJoints&>(), py::arg("position"),
             py::arg("reference_config") = py::none(),
             R"doc(Construct a Cartesian waypoint with given position and zero velocity
and acceleration.

Parameter ``position``:
    The position frame to initialize the waypoint.

Parameter ``reference_config``:
    An optional joint configuration for inverse kinematics.)doc")
        .def(py::init<const Frame&, const Frame&, const OptionalJoints&>(), py::arg("position"), py::arg("velocity"),
             py::arg("reference_config") = py::none(),
             R"doc(Construct a Cartesian waypoint with given position and velocity and
zero acceleration.

Parameter ``position``:
    The position frame to initialize the waypoint.

Parameter ``velocity``:
    The velocity frame to initialize the waypoint.

Parameter ``reference_config``:
    An optional joint configuration for inverse kinematics.)doc")
        .def(py::init<const Frame&, const Frame&, const Frame&, const OptionalJoints&>(), py::arg("position"),
             py::arg("velocity"), py::arg("acceleration"), py::arg("reference_config") = py::none(),
             R"doc(Construct a Cartesian waypoint with given position, velocity, and
acceleration.

Parameter ``position``:
    The position frame to initialize the waypoint.

Parameter ``velocity``:
    The velocity frame to initialize the waypoint.

Parameter ``acceleration``:
    The acceleration frame to initialize the waypoint.

Parameter ``reference_config``:
    An optional joint configuration for inverse kinematics.)doc")
        // Frames read as views into the waypoint; assigning copies in place.
        .def_readwrite("position", &CartesianWaypoint::position, "Frame of the position.")
        .def_readwrite("velocity", &CartesianWaypoint::velocity, "Frame of the velocity.")
        .def_readwrite("acceleration", &CartesianWaypoint::acceleration, "Frame of the acceleration.")
        .def_readwrite("reference_config", &CartesianWaypoint::reference_config,
                       R"doc(An optional joint position that is used as a reference for inverse
kinematics.)doc")
        // The state: (position, velocity, acceleration) as new frames; not
        // the reference configuration, not the element part.
        .def(py::pickle(
            [](const CartesianWaypoint& w) {
                // Each frame is copied into a new Python object, so the state does not alias the
                // waypoint's own frames.
                return py::make_tuple(py::cast(w.position, py::return_value_policy::copy),
                                      py::cast(w.velocity, py::return_value_policy::copy),
                                      py::cast(w.acceleration, py::return_value_policy::copy));
            },
            [](const py::tuple& state) {
                // The three frames are unpacked in the order the pickler wrote them.
                const auto [position, velocity, acceleration] =
                    state_items<Frame, Frame, Frame>(state, "CartesianWaypoint");
                // The reference configuration is not part of the state, so a restored waypoint
                // always has none.
                return std::make_shared<CartesianWaypoint>(position, velocity, acceleration, std::nullopt);
            }));
    // A Frame passes where a CartesianWaypoint is expected. Calling CartesianWaypoint(frame) picks
    // the position-only constructor, so velocity and acceleration are zero and reference_config is
    // None.
    py::implicitly_convertible<Frame, CartesianWaypoint>();
}

// Keyed by robot object while converting; then by the robots' names.
using RobotPoints = std::map<std::shared_ptr<Robot>, MultiRobotPoint::mapped_type>;

// Registers the bare type and its implicit conversion from a robot-keyed dict. The constructor is
// attached later by register_multi_robot_point_constructor, which looks the type up by name, so
// this function has to run first.
void register_multi_robot_point(py::module_& m) {
    // The class is registered without a constructor, and one is added afterwards to the same
    // Python type.
    py::class_<MultiRobotPoint>(m, "MultiRobotPoint");
    // A dictionary converts when it loads as the map without any conversion.
    py::implicitly_convertible<RobotPoints, MultiRobotPoint>();
}

void register_multi_robot_point_constructor(py::module_& m) {
    // Wraps the already-registered Python type, so the .def below adds to it instead of creating a
    // new class.
    py::class_<MultiRobotPoint>(m.attr("MultiRobotPoint"))
        .def(py::init([](const RobotPoints& points) {
                 // Turns robot keys into robot-name keys, as MultiRobotPoint requires.
                 MultiRobotPoint result;
                 // The map is ordered by pointer value, not by the dict's insertion order.
                 for (const auto& [robot, point] : points) {
                     if (!robot) throw py::type_error("A MultiRobotPoint is keyed by robots, not by None.");
                     // emplace keeps an existing key, so for {r1: p1, r2: p2} with both robots
                     // named "arm" the result holds the single entry "arm" with the point of
                     // whichever robot's pointer sorts first.
                     result.emplace(robot->name, point);  // robots with equal names share one entry
                 }
                 return result;
             }),
             py::arg("map"));
}

// Binds Region with only a (min_position, max_position) constructor, so the velocity and
// acceleration bounds start at their defaults. Pickling still carries all six bound lists.
void register_region(py::module_& m) {
    py::class_<Region, Element, std::shared_ptr<Region>>(m, "Region", R"doc(A joint-space region with possible position, velocity, and/or
acceleration values.

The Region class defines a region in joint space with boundaries on
position, velocity, and acceleration. It is used to specify an area
within which a the robot end-effector operates. The class provides
methods to construct the region with varying levels of detail and to
check if a given waypoint falls within the region's boundaries.)doc")
        .def(py::init<const Joints&, const Joints&>(), py::arg("min_position"), py::arg("max_position"))
        .def_readwrite("min_position", &Region::min_position, "Minimum position boundary of the region.")
        .def_readwrite("max_position", &Region::max_position, "Maximum position boundary of the region.")
        .def_readwrite("min_velocity", &Region::min_velocity, "Minimum velocity boundary of the region.")
        .def_readwrite("max_velocity", &Region::max_velocity, "Maximum velocity boundary of the region.")
        .def_readwrite("min_acceleration", &Region::min_acceleration, "Minimum acceleration boundary of the region.")
        .def_readwrite("max_acceleration", &Region::max_acceleration, "Maximum acceleration boundary of the region.")
        .def("is_within", &Region::is_within, py::arg("other"), R"doc(Check if a given waypoint is within the region.

Parameter ``other``:
    The waypoint to check.

Returns:
    true If the waypoint is within the region's boundaries.

Returns:
    false If the waypoint is not within the region's boundaries.

This method checks if the given waypoint's position, velocity, and
acceleration fall within the respective boundaries defined by the
region.)doc")
        // The state: the six bound lists in field order.
        .def(py::pickle(
            [](const Region& r) {
                // Lists are pickled in field order: position, velocity, then acceleration, with
                // min before max.
                return py::make_tuple(r.min_position, r.max_position, r.min_velocity, r.max_velocity,
                                      r.min_acceleration, r.max_acceleration);
            },
            [](const py::tuple& state) {
                // The six lists, read back in that order, go to Region's six-list constructor.
                return std::make_from_tuple<Region>(
                    state_items<Joints, Joints, Joints, Joints, Joints, Joints>(state, "Region"));
            }));
}

// Binds the bound as a plain value type with a five-number constructor and a matching pickled
// state.
void register_cartesian_region_bound(py::module_& m) {
    using Bound = CartesianRegionBound;
    py::class_<Bound>(m, "CartesianRegionBound", R"doc(The min or max boundary of a Cartesian region.

The CartesianRegionBound struct represents the boundaries of a region
in Cartesian space. It defines both positional (x, y, z) and
orientational (gamma, alpha) limits. These boundaries are used to
constrain the movement or state of an object within a specified
region.)doc")
        .def(py::init([](double x, double y, double z, double gamma, double alpha) {
                 // Aggregate initialization in field order. gamma and alpha default to 0.0, so
                 // CartesianRegionBound(1, 2, 3) gives x=1, y=2, z=3 and no rotation.
                 return Bound{x, y, z, gamma, alpha};
             }),
             py::arg("x"), py::arg("y"), py::arg("z"), py::arg("gamma") = 0.0, py::arg("alpha") = 0.0)
        .def_readwrite("x", &Bound::x, "The x-coordinate of the boundary.")
        .def_readwrite("y", &Bound::y, "The y-coordinate of the boundary.")
        .def_readwrite("z", &Bound::z, "The z-coordinate of the boundary.")
        .def_readwrite("gamma", &Bound::gamma, "The rotational component around the z-axis (yaw).")
        .def_readwrite("alpha", &Bound::alpha, "The rotational component around the x-axis (roll).")
        // The state: (x, y, z, gamma, alpha), so that a region's state, which
        // holds its bounds, can be pickled too.
        .def(py::pickle([](const Bound& b) { return py::make_tuple(b.x, b.y, b.z, b.gamma, b.alpha); },
                        [](const py::tuple& state) {
                            // Unpacked in the same order the pickler writes: x, y, z, gamma,
                            // alpha.
                            const auto [x, y, z, gamma, alpha] =
                                state_items<double, double, double, double, double>(state, "CartesianRegionBound");
                            return Bound{x, y, z, gamma, alpha};
                        }));
}

// Binds CartesianRegion with Element as its base and constructors for two, four or six bounds,
// each with an optional reference configuration. Its pickled state is built from the bounds' own
// pickle support.
void register_cartesian_region(py::module_& m) {
    using Bound = CartesianRegionBound;
    // Bounds missing from the shorter constructors keep the library's defaults, while pickling
    // always records all six.
    py::class_<CartesianRegion, Element, std::shared_ptr<CartesianRegion>>(m, "CartesianRegion", R"doc(A Cartesian-space region with possible minimum and maximum position,
velocity, and/or acceleration values.

The CartesianRegion class defines a region in Cartesian space with
optional boundaries for position, velocity, and acceleration. It is
used to describe constraints on a Cartesian region within which the
robot end-effector operates. The region can also have an associated
reference configuration.)doc")
        .def(py::init<const Bound&, const Bound&, const OptionalJoints&>(), py::arg("min_position"),
             py::arg("max_position"), py::arg("reference_config") = py::none())
        .def(py::init<const Bound&, const Bound&, const Bound&, const Bound&, const OptionalJoints&>(),
             py::arg("min_position"), py::arg("max_position"), py::arg("min_velocity"), py::arg("max_velocity"),
             py::arg("reference_config") = py::none())
        .def(py::init<const Bound&, const Bound&, const Bound&, const Bound&, const Bound&, const Bound&,
                      const OptionalJoints&>(),
             py::arg("min_position"), py::arg("max_position"), py::arg("min_velocity"), py::arg("max_velocity"),
             py::arg("min_acceleration"), py::arg("max_acceleration"), py::arg("reference_config") = py::none())
        // Bounds read as views into the region; assigning copies in place.
        .def_readwrite("min_position", &CartesianRegion::min_position, "Minimum position boundary of the region.")
        .def_readwrite("max_position", &CartesianRegion::max_position, "Maximum position boundary of the region.")
        .def_readwrite("min_velocity", &CartesianRegion::min_velocity, "Minimum velocity boundary of the region.")
        .def_readwrite("max_velocity", &CartesianRegion::max_velocity, "Maximum velocity boundary of the region.")
        .def_readwrite("min_acceleration", &CartesianRegion::min_acceleration,
                       "Minimum acceleration boundary of the region.")
        .def_readwrite("max_acceleration", &CartesianRegion::max_acceleration,
                       "Maximum acceleration boundary of the region.")
        .def_readwrite("reference_config", &CartesianRegion::reference_config,
                       "Reference configuration for the region, if any.")
        // The state: the six bounds as new objects, then the reference
        // configuration (None when absent); not the element part.
        .def(py::pickle(
            [](const CartesianRegion& r) {
                // Each bound is copied into its own Python object, which is then pickled through
                // CartesianRegionBound's state.
                auto bound = [](const Bound& b) { return py::cast(b, py::return_value_policy::copy); };
                // The reference configuration comes last and becomes a list, or None when it is
                // empty.
                return py::make_tuple(bound(r.min_position), bound(r.max_position), bound(r.min_velocity),
                                      bound(r.max_velocity), bound(r.min_acceleration), bound(r.max_acceleration),
                                      r.reference_config);
            },
            [](const py::tuple& state) {
                // The seven items go to the full constructor: six bounds in field order, then the
                // optional joints.
                return std::make_from_tuple<CartesianRegion>(
                    state_items<Bound, Bound, Bound, Bound, Bound, Bound, OptionalJoints>(state, "CartesianRegion"));
            }));
}

}  // namespace morvek::bindings
