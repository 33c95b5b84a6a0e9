// LowLevelMotion with its three enumerations.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/motion.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

// All three enumerations are nested in LowLevelMotion and exported. For example, both
// LowLevelMotion.ControlInterface.Position and LowLevelMotion.Position resolve to the same member.
// Every constructor returns std::make_shared to match the std::shared_ptr holder.
void register_low_level_motion(py::module_& m) {
    using Motion = LowLevelMotion;
    // The class object is kept in cls so the enumerations can be nested inside it before the
    // constructors and fields are added.
    py::class_<Motion, std::shared_ptr<Motion>> cls(m, "LowLevelMotion", R"doc(Represents a request for a low-level motion.

A low-level motion moves a robot between joint-space waypoints. While low level
motions are not checked for collisions, they are much faster to
compute and allow for more flexible constraints such as a minimum
duration parameter. This motion type is suitable for visual servoing
task or other real-time control.)doc");
    // Members equal their integers (the C++ enumerations are unscoped) and
    // are exported into the class as well.
    py::enum_<Motion::ControlInterface>(cls, "ControlInterface", R"doc(The control interface for the motion, specifying either position or
velocity control.)doc")
        .value("Position", Motion::Position, R"doc(Position-control: Full control over the entire kinematic state
(Default))doc")
        .value("Velocity", Motion::Velocity, R"doc(Velocity-control: Ignores the current position, target position, and
velocity limits)doc")
        .export_values();
    // Four members are registered: Phase, Time, TimeIfNecessary and None. Each is also placed on
    // the class by export_values.
    py::enum_<Motion::Synchronization>(cls, "Synchronization", R"doc(The synchronization strategy for the motion, specifying either phase,
time, time if necessary, or no synchronization.)doc")
        .value("Phase", Motion::Phase, R"doc(Phase synchronize the DoFs when possible, else fallback to "Time"
strategy (Default))doc")
        .value("Time", Motion::Time, "Always synchronize the DoFs to reach the target at the same time")
        .value("TimeIfNecessary", Motion::TimeIfNecessary, R"doc(Synchronize only when necessary (e.g. for non-zero target velocity or
acceleration))doc")
        .value("None", Motion::None, "Calculate every DoF independently")
        .export_values();
    // Two members, Continuous and Discrete, exported onto the class like the other enumerations.
    py::enum_<Motion::DurationDiscretization>(cls, "DurationDiscretization", R"doc(The duration discretization strategy for the motion, specifying either
continuous or discrete durations.)doc")
        .value("Continuous", Motion::Continuous, "Every trajectory synchronization duration is allowed (Default)")
        .value("Discrete", Motion::Discrete, R"doc(The trajectory synchronization duration must be a multiple of the
control cycle)doc")
        .export_values();

    // With one positional argument, pybind11 tries the robot form first, then the name form, since
    // overloads are tried in registration order. The robot form stores an empty name.
    cls.def(py::init([](std::shared_ptr<Robot> robot) { return std::make_shared<Motion>("", std::move(robot)); }),
            py::arg("robot"), R"doc(Construct a low-level motion with a given robot.

Parameter ``robot``:
    The robot for the motion.)doc")
        .def(py::init([](const std::string& name) { return std::make_shared<Motion>(name); }), py::arg("name"),
             R"doc(Construct a low-level motion with a given name.

Parameter ``name``:
    The unique name of the motion.)doc")
        .def(py::init([](const std::string& name, std::shared_ptr<Robot> robot) {
                 // Name and robot are both handed to the motion's constructor. The robot is moved
                 // in, so its reference count is not raised here.
                 return std::make_shared<Motion>(name, std::move(robot));
             }),
             py::arg("name"), py::arg("robot"), R"doc(Construct a low-level motion with a given name and robot.

Parameter ``name``:
    The unique name of the motion.

Parameter ``robot``:
    The robot for the motion.)doc")
        .def(py::init([] { return std::make_shared<Motion>(); }), "Default constructor.")
        .def_readwrite("name", &Motion::name, "The unique name of the motion.")
        .def_readonly("robot", &Motion::robot, R"doc(The robot for the motion (e.g. defines the kinematics and the joint
limits).)doc")
        // Waypoints read as views into the motion; assigning copies in place.
        .def_readwrite("start", &Motion::start, "Start waypoint of the motion.")
        .def_readwrite("goal", &Motion::goal, "Goal waypoint of the motion.")
        .def_readwrite("intermediate_positions", &Motion::intermediate_positions, R"doc(List of intermediate positions.

For a small number of waypoints (less than 16), the trajectory goes
exactly through the intermediate waypoints. For a larger number of
waypoints, first a filtering algorithm is used to keep the resulting
trajectory close to the original waypoints.)doc")
        .def_readwrite("minimum_duration", &Motion::minimum_duration, "A minimum duration of the motion.")
        .def_readwrite("control_interface", &Motion::control_interface, "The control interface for the motion.")
        .def_readwrite("synchronization", &Motion::synchronization, "The synchronization strategy for the motion.")
        .def_readwrite("duration_discretization", &Motion::duration_discretization,
                       "The duration discretization strategy for the motion.");
}

}  // namespace morvek::bindings
