// The `robots` submodule: DualArm, the predefined models, ABB's YuMi with its
// arm class, and CustomRobot.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/robots.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace {

using namespace morvek;
using morvek::robots::CustomRobot;

// The robot is built by the library's `from_model` (the same make_robot<Model>,
// compiled once there): make_robot<Model> here would compile a shared-pointer
// control block and its helpers for each of the forty models. The class name
// always names a model, and the robot it gives is a Model.
template <typename Model>
void register_model(py::module_& robots) {
    // Registers Model under its own class name with RobotArm as its Python base, so every RobotArm
    // method and property applies to it. The shared_ptr holder matches what from_model returns,
    // which lets the cast result be handed to Python directly. static_pointer_cast does no runtime
    // check, so the cast is correct only because the name given to from_model is Model's own.
    py::class_<Model, RobotArm, std::shared_ptr<Model>>(robots, Model::class_name, "")
        .def(py::init([] { return std::static_pointer_cast<Model>(Robot::from_model(Model::class_name)); }));
}

// The tuple pointer is never dereferenced; only its type matters, so that Models... can be
// deduced. The fold expression then registers each model in the tuple's order.
template <typename... Models>
void register_models(py::module_& robots, std::tuple<Models...>*) {
    (register_model<Models>(robots), ...);
}

// A list member read as a new list and replaced whole on assignment.
template <typename Member>
void def_list(py::class_<CustomRobot, RobotArm, std::shared_ptr<CustomRobot>>& cls, const char* name,
              Member CustomRobot::*member, const char* doc = nullptr) {
    // Returns the member by value, so Python receives a fresh list. Editing that list in place,
    // for example with append, leaves the robot unchanged; only assigning a whole list reaches the
    // member.
    auto get = [member](const CustomRobot& r) { return r.*member; };
    // Replaces the whole member with the converted Python sequence; no element of the old value is
    // kept.
    auto set = [member](CustomRobot& r, const Member& value) { r.*member = value; };
    // When no docstring is given, the property is registered without a doc argument at all, rather
    // than with a null one.
    if (doc != nullptr) {
        cls.def_property(name, get, set, doc);
    } else {
        cls.def_property(name, get, set);
    }
}

// Builds the CustomRobot class with its docstring, constructor, child property, list members and
// URDF loader.
void register_custom_robot(py::module_& robots) {
    py::class_<CustomRobot, RobotArm, std::shared_ptr<CustomRobot>> cls(robots, "CustomRobot",
                                                                       R"doc(A custom robot arm that can be loaded from a URDF file.

The CustomRobot class extends the RobotArm class and provides the
functionality to load a robot's configuration from a URDF (Unified
Robot Description Format) file. It also includes methods for handling
inverse kinematics and filtering relevant configurations.)doc");
    // The only constructor takes the joint types and builds the robot through make_robot.
    cls.def(py::init([](const std::vector<JointType>& joint_types) { return make_robot<CustomRobot>(joint_types); }),
            py::arg("joint_types"));
    // The getter returns the shared pointer itself, so Python sees the same child object, not a
    // copy. Assigning None stores an empty pointer.
    cls.def_property(
        "child", [](const CustomRobot& r) { return r.child; },
        [](CustomRobot& r, std::shared_ptr<RobotArm> child) { r.child = std::move(child); }, "Possible child robot.");
    // Has no docstring, so def_list takes its branch without a doc argument.
    def_list(cls, "link_translations", &CustomRobot::link_translations);
    def_list(cls, "joint_axes", &CustomRobot::joint_axes, "Axes of the joints in the robot.");
    def_list(cls, "joint_names", &CustomRobot::joint_names, "Names of the joints in the robot.");
    def_list(cls, "config_joint_names", &CustomRobot::config_joint_names,
             "Names of the joints corresponding to a specific joint configuration.");
    // Like every list member, a changed mapping takes effect only when a whole list is assigned
    // back.
    def_list(cls, "map_dofs_to_joints", &CustomRobot::map_dofs_to_joints);
    def_list(cls, "map_joints_to_dofs", &CustomRobot::map_joints_to_dofs);
    // A static factory: file is converted from a str or path object by the filesystem caster
    // included above. The two link names default to "base_link" and "flange".
    cls.def_static("load_from_urdf_file", &CustomRobot::load_from_urdf_file, py::arg("file"),
                   py::arg("base_link") = "base_link", py::arg("end_link") = "flange",
                   R"doc(Load the robot from a URDF file

Loads the custom robot from a *.urdf file, and sets the robot arm to
the kinematic chain between the given base_link and the end_link.

Parameter ``file``:
    The path to the URDF file.

Parameter ``base_link``:
    The name of the base link in the URDF.

Parameter ``end_link``:
    The name of the end link in the URDF.

Returns:
    A shared pointer to the loaded robot.)doc");
}

}  // namespace

namespace morvek::bindings {

// The order of registration matters: pybind11 needs a base class registered before any class
// derived from it, so DualArm comes before ABBYuMiIRB14000 and the models follow it.
void register_robots_module(py::module_& m) {
    py::module_ robots = m.def_submodule("robots", "Robots sub-module of the Morvek Library.");

    using robots::DualArm;
    // DualArm's Python base is Robot, not RobotArm, so it does not inherit the single-arm
    // interface.
    py::class_<DualArm, Robot, std::shared_ptr<DualArm>>(robots, "DualArm", "")
        .def(py::init([](std::shared_ptr<RobotArm> left, std::shared_ptr<RobotArm> right) {
                 // Both arm pointers are moved into the robot, which keeps them for the read-only
                 // left and right properties.
                 return make_robot<DualArm>(std::move(left), std::move(right));
             }),
             py::arg("left"), py::arg("right"))
        .def_property_readonly("left", [](const DualArm& d) { return d.left; }, "The left arm of the robot")
        .def_property_readonly("right", [](const DualArm& d) { return d.right; }, "The right arm of the robot");

    // A null pointer typed as the model tuple, used only to deduce the list of single-arm models.
    register_models(robots, static_cast<robots::SingleArmModels*>(nullptr));

    using robots::ABBYuMiIRB14000;
    // Derives from DualArm in Python, so left, right and the DualArm methods apply to the YuMi
    // robot.
    py::class_<ABBYuMiIRB14000, DualArm, std::shared_ptr<ABBYuMiIRB14000>> yumi(robots, "ABBYuMiIRB14000", "");
    // Registered as a nested attribute, ABBYuMiIRB14000.Arm, with RobotArm as its base.
    py::class_<ABBYuMiIRB14000::Arm, RobotArm, std::shared_ptr<ABBYuMiIRB14000::Arm>>(yumi, "Arm", "");
    // The constructor is added after the nested Arm class and takes no arguments.
    yumi.def(py::init([] { return make_robot<ABBYuMiIRB14000>(); }));

    // CustomRobot is registered last in the submodule.
    register_custom_robot(robots);
}

}  // namespace morvek::bindings
