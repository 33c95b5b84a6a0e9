// Robot and RobotArm: the base of every robot and the serial arm, with the
// arm's limits, link views, tools and kinematics.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/robot.hpp>

#include "bindings/common/views.hpp"
#include "bindings/geometry/robot_link.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

// Registers Robot with Element as its base, so Element has to be registered before this runs. The
// conversion hook ignores its second argument. The base setter calls set_base with an identity
// frame as its second argument rather than assigning a field.
void register_robot(py::module_& m) {
    // Robots reach Python as their most-derived registered class (pybind11
    // reads the dynamic type of a polymorphic class), and an obstacle's robot
    // link is presented the same way.
    set_robot_to_python([](const std::shared_ptr<Robot>& robot, py::handle) { return py::cast(robot); });

    // Robots form one chain of single inheritance whose bases start at the
    // object's address (Element is polymorphic for this), so no class here
    // carries pybind11's multiple-inheritance marker: it would send every
    // member call on a robot through a cast search over all derived classes
    // (about 35 µs instead of 0.3 µs).
    py::class_<Robot, Element, std::shared_ptr<Robot>>(m, "Robot", "")
        .def_property(
            "model", [](const Robot& r) { return r.model; }, [](Robot& r, const std::string& model) { r.model = model; },
            "The model name of the robot")
        .def_readonly("id", &Robot::id)
        .def_property_readonly("control_rate", [](const Robot& r) { return r.control_rate(); })
        .def_property_readonly("degrees_of_freedom", [](const Robot& r) { return r.degrees_of_freedom(); })
        .def_property_readonly("joint_types", [](const Robot& r) { return r.joint_types(); })
        .def_property_readonly("min_position", [](const Robot& r) { return r.min_position(); })
        .def_property_readonly("max_position", [](const Robot& r) { return r.max_position(); })
        .def_property_readonly("max_velocity", [](const Robot& r) { return r.max_velocity(); })
        .def_property_readonly("max_acceleration", [](const Robot& r) { return r.max_acceleration(); })
        .def_property_readonly("max_jerk", [](const Robot& r) { return r.max_jerk(); })
        .def_property(
            "base", [](const Robot& r) { return r.base(); },
            [](Robot& r, const Frame& base) { r.set_base(base, Frame::Identity()); })
        .def("set_speed", [](Robot& r, double speed) { r.set_speed(speed); }, py::arg("speed"))
        .def_static("from_model", &Robot::from_model, py::arg("model"))
        .def("__repr__", [](const Robot& r) {
            // With model "X" and name "left" this gives <morvek.Robot model=X with name=left>. An
            // empty model or name leaves nothing after its '='.
            return py::str("<morvek.Robot model=" + r.model + " with name=" + r.name + ">");
        });
}

// Registers RobotArm on top of Robot, so register_robot has to run first. Several names bound for
// Robot are bound again here, and on an arm instance Python finds these RobotArm bindings before
// the Robot ones.
void register_robot_arm(py::module_& m) {
    using Tool = std::optional<Obstacle>;
    // Kept as a named variable because def_view_property_readonly takes the class object as an
    // argument.
    py::class_<RobotArm, Robot, std::shared_ptr<RobotArm>> cls(m, "RobotArm", "");
    // On arms, control_rate and degrees_of_freedom are read straight from fields, whereas Robot
    // exposes them through member calls. Both stay read-only.
    cls.def_readonly("control_rate", &RobotArm::control_rate, "The (optional) default control rate. [Hz]")
        .def_readonly("degrees_of_freedom", &RobotArm::degrees_of_freedom,
                      "The degrees of freedom (or number of axis) of the robot.")
        .def_readonly("number_joints", &RobotArm::number_joints, "The number of joints with links in between.");
    def_view_property_readonly(cls, "joint_types", &RobotArm::joint_types);
    // The getter lambda returns the field by value, so Python receives a copy and has no way to
    // change the arm's default position.
    cls.def_property_readonly(
           "default_position", [](const RobotArm& a) { return a.default_position; },
           R"doc(The default robot position - used for initializing the current robot
position.)doc")
        .def_readwrite("min_position", &RobotArm::min_position, "Minimum position for each joint. [rad]")
        .def_readwrite("max_position", &RobotArm::max_position, "Maximum position for each joint. [rad]")
        .def_readwrite("max_velocity", &RobotArm::max_velocity, "Maximum absolute velocity for each joint. [rad/s]")
        .def_readwrite("max_acceleration", &RobotArm::max_acceleration,
                       "Maximum absolute acceleration for each joint. [rad/s^2]")
        .def_readwrite("max_jerk", &RobotArm::max_jerk, "Maximum absolute jerk for each joint. [rad/s^3]");
    // Assigned obstacles are linked to the arm, as the library links its own.
    cls.def_property(
        "link_obstacles", [](RobotArm& a) -> std::vector<Obstacle>& { return a.link_obstacles; },
        [](RobotArm& a, const std::vector<Obstacle>& obstacles) {
            // The assigned list is copied so that the caller's obstacles stay untouched. Each copy
            // gets a weak reference to this arm, so the obstacles do not keep the arm alive.
            // weak_from_this yields the arm because the arm is held by the class's std::shared_ptr
            // holder.
            std::vector<Obstacle> copy(obstacles);
            for (Obstacle& obstacle : copy) obstacle.robot = a.weak_from_this();
            // detach_views_before_assign receives the current vector and its replacement while the
            // old obstacles are still in place, before the move below replaces them.
            detach_views_before_assign(a.link_obstacles, copy);
            a.link_obstacles = std::move(copy);
        },
        "The obstacles for each robot link.");
    def_view_property_readonly(cls, "link_frames", &RobotArm::link_frames);

    constexpr const char* kEndEffectorDoc = R"doc(Get the (optional) end effector attached to the robot’s flange.

Returns:
    An (optional) end effector attached to the robot’s flange.)doc";
    // One getter and one setter serve two names, end_effector and end_effector_obstacle, with the
    // same docstring. Assigning None hands the setter an empty optional.
    auto end_effector = [](const RobotArm& a) { return a.end_effector(); };
    auto set_end_effector = [](RobotArm& a, const Tool& obstacle) { a.set_end_effector(obstacle); };
    cls.def_property("end_effector", end_effector, set_end_effector, kEndEffectorDoc)
        .def_property("end_effector_obstacle", end_effector, set_end_effector, kEndEffectorDoc);

    constexpr const char* kItemDoc = R"doc(Get the (optional) obstacle attached to the robot’s TCP.

Returns:
    An (optional) obstacle attached to the robot’s TCP.)doc";
    // item and item_obstacle are aliases in the same way: both read item() and write through
    // set_item.
    auto item = [](const RobotArm& a) { return a.item(); };
    auto set_item = [](RobotArm& a, const Tool& obstacle) { a.set_item(obstacle); };
    cls.def_property("item", item, set_item, kItemDoc).def_property("item_obstacle", item, set_item, kItemDoc);

    // Reading returns a copy of the stored field, but writing goes through set_flange_to_tcp
    // instead of assigning the field.
    cls.def_property(
        "flange_to_tcp", [](const RobotArm& a) { return a.flange_to_tcp; },
        [](RobotArm& a, const Frame& frame) { a.set_flange_to_tcp(frame); },
        R"doc(\internal The transformation from the robot’s flange to the robot’s
TCP, e.g., for using inverse kinematics or an item obstacle.)doc");

    constexpr const char* kTcpDoc = R"doc(Retrieves the frame of the robot’s TCP.

Returns:
    A Frame representing the frame of the robot’s TCP.)doc";
    // tcp and tcp_position are two names for the same getter, which calls tcp_position().
    auto tcp = [](const RobotArm& a) { return a.tcp_position(); };
    cls.def_property_readonly("tcp", tcp, kTcpDoc)
        .def_property_readonly("tcp_position", tcp, kTcpDoc)
        .def_property_readonly(
            "tcp_velocity", [](const RobotArm& a) { return a.tcp_velocity(); },
            R"doc(Retrieves the Cartesian velocity of the robot’s TCP.

Returns:
    A Twist representing the Cartesian velocity of the robot’s TCP.)doc")
        .def_property_readonly(
            "tcp_acceleration", [](const RobotArm& a) { return a.tcp_acceleration(); },
            R"doc(Retrieves the Cartesian acceleration of the robot’s TCP.

Returns:
    A Twist representing the Cartesian acceleration of the robot’s TCP.)doc");

    // For arm instances, this set_speed binding is found before Robot's. inverse_kinematics is
    // bound twice, using overload_cast with py::const_ to pick the const members. The Frame form's
    // reference_config defaults to None and is passed on as an empty optional.
    // calculate_orientation_deviation's target defaults to the vector (0, 0, 1), fixed when the
    // module registers.
    cls.def(
           "set_speed", [](RobotArm& a, double speed) { a.set_speed(speed); }, py::arg("speed"),
           R"doc(Sets the velocity, acceleration, and jerk limits to a factor [0, 1] of
their respective default (maximum) values.

Parameter ``speed``:
    A double representing the speed to be set for the robot.)doc")
        .def("calculate_tcp", &RobotArm::calculate_tcp, py::arg("joint_position"),
             R"doc(Calculates the forward_kinematics and returns the frame of the robot’s
TCP.

Parameter ``joint_position``:
    The joint position of the robot.

Returns:
    The frame of the robot’s TCP.)doc")
        .def("calculate_tcp_speed", &RobotArm::calculate_tcp_speed, py::arg("joint_position"),
             py::arg("joint_velocity"),
             R"doc(Calculates the forward_kinematics and returns the norm of the
Cartesian velocity of the robot’s TCP.

Parameter ``joint_position``:
    The joint position of the robot.

Parameter ``joint_velocity``:
    The joint velocity of the robot.

Returns:
    The Cartesian speed of the TCP.)doc")
        .def("calculate_orientation_deviation", &RobotArm::calculate_orientation_deviation,
             py::arg("joint_position"), py::arg("target") = std::array<double, 3>{0.0, 0.0, 1.0},
             R"doc(Calculates the orientation deviation between the robot’s TCP and a
target vector.

Parameter ``joint_position``:
    The joint position of the robot.

Parameter ``target``:
    The target vector to compare against.

Returns:
    The orientation deviation in radians.)doc")
        .def("inverse_kinematics",
             py::overload_cast<const CartesianWaypoint&>(&RobotArm::inverse_kinematics, py::const_), py::arg("waypoint"),
             R"doc(Computes the inverse kinematics for a Cartesian waypoint.

Parameter ``waypoint``:
    The Cartesian waypoint to compute the inverse kinematics for.

Returns:
    An optional configuration object representing the joint positions
    of the robot.)doc")
        .def("inverse_kinematics",
             py::overload_cast<const Frame&, const std::optional<std::vector<double>>&>(
                 &RobotArm::inverse_kinematics, py::const_),
             py::arg("tcp"), py::arg("reference_config") = py::none(),
             R"doc(Computes the inverse kinematics for a Cartesian position and a
reference configuration.

Finds the joint position of the robot so that its TCP is at the given
frame, which is defined in the world coordinate system. The solution
tries to stay close to the reference configuration. Robots with more
than 6 degrees of freedom use a numerical optimization with the
reference configuration as its starting point. The collision model of
the environment is not taken into account.

Parameter ``tcp``:
    The Cartesian position to compute the inverse kinematics for.

Parameter ``reference_config``:
    The reference configuration to use for the inverse kinematics.

Returns:
    An optional configuration object representing the joint positions
    of the robot.)doc");
}

}  // namespace morvek::bindings
