// Environment: the scene of robots, obstacles, cameras and named waypoints,
// with its lookups, scene updates and collision checks. Robots, obstacles and
// cameras cross shared (a returned one is the caller's own Python object while
// it lives); waypoints come back as new, independent objects.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/alternatives.hpp>
#include <morvek/environment.hpp>
#include <morvek/studio.hpp>

#include "bindings/geometry/frame_default.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace {

using namespace morvek;
using EnvironmentClass = py::class_<Environment, std::shared_ptr<Environment>>;
using RobotPtr = std::shared_ptr<Robot>;
using ObstaclePtr = std::shared_ptr<Obstacle>;
using Joints = std::vector<double>;

// Shared last sentence of both constructors' docstrings. Each constructor appends it after its own
// safety_margin heading, so the wording is written once and stays identical in both.
constexpr const char* kSafetyMarginDoc = "The global safety margin for collision checking [m].";

// Registers two constructors: one for a single robot and one for a set of robots. pybind11 tries
// overloads in the order they are registered, so a lone Robot argument is tried against the first
// form before the set form. Both constructors default the margin to 0.0, take it as a Python float
// (double) and narrow it with to_float32 before the Environment receives it.
void register_constructors(EnvironmentClass& cls) {
    // The factory returns a std::shared_ptr, which matches the class's holder type. The robot
    // pointer is moved on, so the Environment shares ownership of the robot with the caller's
    // Python object.
    cls.def(py::init([](RobotPtr robot, double safety_margin) {
                return std::make_shared<Environment>(std::move(robot), to_float32(safety_margin));
            }),
            py::arg("robot"), py::arg("safety_margin") = 0.0, (std::string(R"doc(Create an environment with a controllable robot

Parameter ``robot``:
    The robot to add to the environment.

Parameter ``safety_margin``:
    )doc") + kSafetyMarginDoc).c_str());
    // The robots arrive as a std::set of shared pointers. The set orders them by pointer and keeps
    // one entry per robot object, so the same robot given twice is passed on once.
    cls.def(py::init([](const std::set<RobotPtr>& robots, double safety_margin) {
                return std::make_shared<Environment>(robots, to_float32(safety_margin));
            }),
            py::arg("robots"), py::arg("safety_margin") = 0.0, (std::string(R"doc(Create an environment with multiple robots

Parameter ``robots``:
    The robots to add to the environment.

Parameter ``safety_margin``:
    )doc") + kSafetyMarginDoc).c_str());
}

// The studio getter converts the stored listener with dynamic_pointer_cast. It therefore returns
// None both when nothing is linked and when the linked listener is not a Studio. The setter passes
// a null pointer on to link_listener when it is given None.
void register_properties(EnvironmentClass& cls) {
    // The same Studio object comes back; None unlinks. Linking a syncing
    // connection sends the scene to it.
    cls.def_property(
        "studio", [](const Environment& env) { return std::dynamic_pointer_cast<Studio>(env.listener()); },
        [](Environment& env, std::shared_ptr<Studio> studio) { env.link_listener(std::move(studio)); }, "");
    // Like the constructors, the setter narrows the Python float to single precision with
    // to_float32. A margin read back can therefore differ slightly from the one assigned: 0.1 is
    // stored as the nearest float, about 0.10000000149.
    cls.def_property(
        "safety_margin", [](const Environment& env) { return env.safety_margin(); },
        [](Environment& env, double margin) { env.set_safety_margin(to_float32(margin)); },
        R"doc(Environment's global safety margin for collision checking [m]

Returns:
    The global safety margin for collision checking [m].)doc");
}

// Binds the Environment lookup members directly, without wrapping lambdas. Argument and result
// conversion is left to pybind11 and its STL casters, so vectors come back as Python lists and
// empty optionals as None.
void register_lookups(EnvironmentClass& cls) {
    cls.def("get_robot", &Environment::get_robot, py::arg("name") = "",
            R"doc(Get the robot with the given name from the environment.

In case there is only a single robot in the environment, the default
empty name argument will return this robot. Otherwise throws an error
if no robot with the name exists.

Parameter ``name``:
    The name of the robot to retrieve.

Returns:
    The shared pointer to a robot object.)doc");
    cls.def("get_robot_by_tag", &Environment::get_robot_by_tag, py::arg("tag"),
            R"doc(Get the robot within the environment given a tag.

If multiple robots have the same tag, the first one to be found is
returned. The result is empty if no robot carries the tag.

Parameter ``tag``:
    The tag of the robot to retrieve.

Returns:
    The shared pointer to a robot object, or none.)doc");
    cls.def("get_robots", &Environment::get_robots, R"doc(Get all robots within the environment

Returns:
    A vector of shared pointers to the robots.)doc");
    cls.def("get_waypoint", &Environment::get_waypoint, py::arg("name"),
            R"doc(Get the waypoint with the given name from the environment.

Throws an error if no waypoint with the name exists.

Parameter ``name``:
    The name of the waypoint to retrieve.

Returns:
    The waypoint or region.)doc");
    cls.def("get_waypoint_by_tag", &Environment::get_waypoint_by_tag, py::arg("tag"),
            R"doc(Get a waypoint within the environment given a tag.

If multiple waypoints have the same tag, the first one to be found is
returned. The result is empty if no waypoint carries the tag.

Parameter ``tag``:
    The tag of the waypoint to retrieve.

Returns:
    An optional waypoint or region.)doc");
    cls.def("get_waypoints_by_tag", &Environment::get_waypoints_by_tag, py::arg("tag"),
            R"doc(Get all waypoints within the environment given a tag.

Parameter ``tag``:
    The tag of the waypoints to retrieve.

Returns:
    A vector of waypoints and regions.)doc");
    cls.def("get_waypoints", &Environment::get_waypoints, R"doc(Get all waypoints within the environment

Returns:
    A vector of waypoints and regions.)doc");
    cls.def("get_obstacle", &Environment::get_obstacle, py::arg("name"),
            R"doc(Get the obstacle with the given name from the environment.

Throws an error if no obstacle with the name exists.

Parameter ``name``:
    The name of the obstacle to retrieve.

Returns:
    The shared pointer to the obstacle.)doc");
    cls.def("get_obstacles_by_tag", &Environment::get_obstacles_by_tag, py::arg("tag"),
            R"doc(Get all obstacles within the environment that carry the given tag.

Parameter ``tag``:
    The tag of the obstacles to retrieve.

Returns:
    A vector of shared pointers to the obstacles.)doc");
    cls.def("get_obstacles", &Environment::get_obstacles, R"doc(Get all obstacles within the environment

Returns:
    A vector of shared pointers to the obstacles.)doc");
    cls.def("get_camera", &Environment::get_camera, py::arg("name") = "",
            R"doc(Get a camera from the environment

An empty name (the default) retrieves a camera without a specific
name, the default camera.

Parameter ``name``:
    The name of the camera to retrieve.

Returns:
    The shared pointer to the camera.)doc");
    cls.def("get_camera_by_tag", &Environment::get_camera_by_tag, py::arg("tag"),
            R"doc(Get the camera within the environment given a tag.

If multiple cameras have the same tag, the first one to be found is
returned. The result is empty if no camera carries the tag.

Parameter ``tag``:
    The tag of the camera to retrieve.

Returns:
    The shared pointer to the camera, or none.)doc");
    cls.def("get_cameras_by_tag", &Environment::get_cameras_by_tag, py::arg("tag"),
            R"doc(Get all cameras within the environment that carry the given tag.

Parameter ``tag``:
    The tag of the cameras to retrieve.

Returns:
    A vector of shared pointers to the cameras.)doc");
}

// What the shape-specific add_obstacle overloads say about their shape.
struct ShapeTexts {
    // First line of the docstring for the overload without a name.
    const char* summary;
    // First line of the docstring for the overload that takes a name before the shape.
    const char* named_summary;
    // Text under the ``object`` heading in the overload without a name.
    const char* object;
    // Text under the ``object`` heading in the named overload.
    const char* named_object;
};

// In the order in which the shapes are added (the shape union's order).
constexpr std::array<ShapeTexts, 7> kShapeTexts = {{
    {"Add a box-shaped obstacle to the environment", "Add an obstacle with a name to the environment",
     "The box obstacle to add.", "The obstacle of a specific type (e.g., Box, Capsule) to add."},
    {"Add a capsule-shaped obstacle to the environment",
     "Overload for adding an obstacle with a name and various shapes", "The capsule obstacle to add.",
     "The obstacle of a specific type (e.g., Capsule, Convex) to add."},
    {"Add a cylinder-shaped obstacle to the environment",
     "Add a cylinder-shaped obstacle with a name to the environment", "The cylinder obstacle to add.",
     "The cylinder obstacle to add."},
    {"Add a depth map-shaped obstacle to the environment",
     "Add a depth map-shaped obstacle with a name to the environment", "The depth map obstacle to add.",
     "The depth map obstacle to add."},
    {"Add a file obstacle to the environment", "Add a file obstacle with a name to the environment",
     "The file obstacle to add.", "The file obstacle to add."},
    {"Add a point cloud obstacle to the environment", "Add a point cloud obstacle with a name to the environment",
     "The point cloud obstacle to add.", "The point cloud obstacle to add."},
    {"Add a sphere-shaped obstacle to the environment",
     "Add a sphere-shaped obstacle with a name to the environment", "The sphere obstacle to add.",
     "The sphere obstacle to add."},
}};

// The parameter blocks after `object`, shared by every shape overload.
constexpr const char* kShapeParametersDoc = R"doc(

Parameter ``origin``:
    The initial pose of the obstacle in the environment (default:
    Frame::Identity()).

Parameter ``color``:
    The color of the obstacle in hexadecimal format (default: "000000").

Parameter ``safety_margin``:
    The safety margin around the obstacle (default: 0.0).

Returns:
    A shared pointer to the added obstacle.)doc";

// Registers one add_obstacle overload that takes a Shape value. Its docstring is the shape's
// summary and object text followed by the shared parameter tail. origin defaults to the frame
// given by arg_v_frame_default and color to "000000". The margin is narrowed with to_float32
// before Environment::add_obstacle is called.
template <typename Shape>
void def_add_shape(EnvironmentClass& cls, const ShapeTexts& texts) {
    // For the cylinder row the text starts with its summary line, then a blank line, then the
    // ``object`` heading with "The cylinder obstacle to add." indented four spaces. It ends with
    // kShapeParametersDoc, which supplies the blank line before ``origin``.
    const std::string doc =
        std::string(texts.summary) + "\n\nParameter ``object``:\n    " + texts.object + kShapeParametersDoc;
    // Each shape type adds another overload under the same Python name, add_obstacle. pybind11
    // chooses among them by trying each in registration order until the arguments convert.
    cls.def(
        "add_obstacle",
        [](Environment& env, const Shape& object, const Frame& origin, const std::string& color,
           double safety_margin) { return env.add_obstacle(object, origin, color, to_float32(safety_margin)); },
        py::arg("object"), bindings::arg_v_frame_default("origin"), py::arg("color") = "000000",
        py::arg("safety_margin") = 0.0, doc.c_str());
}

// Same as def_add_shape, but with a leading name argument, so the Python call is
// add_obstacle(name, object, ...). The docstring gains a ``name`` block before the ``object``
// block.
template <typename Shape>
void def_add_named_shape(EnvironmentClass& cls, const ShapeTexts& texts) {
    const std::string doc = std::string(texts.named_summary) +
                            "\n\nParameter ``name``:\n    The name to assign to the obstacle.\n\nParameter "
                            "``object``:\n    " +
                            texts.named_object + kShapeParametersDoc;
    cls.def(
        "add_obstacle",
        [](Environment& env, const std::string& name, const Shape& object, const Frame& origin,
           const std::string& color, double safety_margin) {
            return env.add_obstacle(name, object, origin, color, to_float32(safety_margin));
        },
        py::arg("name"), py::arg("object"), bindings::arg_v_frame_default("origin"), py::arg("color") = "000000",
        py::arg("safety_margin") = 0.0, doc.c_str());
}

// Calls f(TypeTag<Shape>{}) for every shape an obstacle is added from, in the
// shape union's order.
template <typename F>
void for_each_added_shape(F&& f) {
    // Walks every alternative of the ObstacleShape union and forwards only the types for which
    // is_obstacle_source_v holds. Shapes that are not obstacle sources therefore get no
    // add_obstacle overload. The tag reaches f unchanged, so callers read the shape from its
    // nested type.
    for_each_alternative<ObstacleShape>([&](auto tag) {
        if constexpr (is_obstacle_source_v<typename decltype(tag)::type>) f(tag);
    });
}

// Registers the members that change the scene. The add_obstacle overload taking an existing
// obstacle pointer comes first, so pybind11 tries it before any shape overload. Then come one
// unnamed and one named overload per added shape.
void register_scene_updates(EnvironmentClass& cls) {
    cls.def(
        "add_obstacle", [](Environment& env, ObstaclePtr obstacle) { return env.add_obstacle(std::move(obstacle)); },
        py::arg("obstacle"),
            R"doc(Add an obstacle to the environment (and returns the pointer to it)

Parameter ``obstacle``:
    The obstacle to add.

Returns:
    The original shared pointer to the added obstacle.)doc");
    // shape counts the visits and indexes kShapeTexts, so the rows must list the added shapes in
    // the order for_each_added_shape visits them. If more than seven shapes pass the filter, at()
    // throws std::out_of_range while the module is registering.
    std::size_t shape = 0;
    for_each_added_shape([&](auto tag) { def_add_shape<typename decltype(tag)::type>(cls, kShapeTexts.at(shape++)); });
    // Reset so that the named overloads start again at the first row, pairing each shape with the
    // same ShapeTexts row as its unnamed overload.
    shape = 0;
    for_each_added_shape(
        [&](auto tag) { def_add_named_shape<typename decltype(tag)::type>(cls, kShapeTexts.at(shape++)); });
    // overload_cast picks the remove_obstacle member that takes an obstacle pointer. The next
    // definition picks the one that takes a name, and both share the Python name remove_obstacle.
    cls.def("remove_obstacle", py::overload_cast<const ObstaclePtr&>(&Environment::remove_obstacle),
            py::arg("obstacle"), R"doc(Removes the given obstacles from the environment and from all
collision checking.

Parameter ``obstacle``:
    The obstacle to remove.)doc");
    cls.def("remove_obstacle", py::overload_cast<const std::string&>(&Environment::remove_obstacle),
            py::arg("name"), R"doc(Removes all obstacles with the given name from the environment and
from all collision checking.

Parameter ``name``:
    The name of the obstacles to remove.)doc");
    // Registered without a docstring, so help() shows only its signature.
    cls.def("remove_obstacles_by_tag", &Environment::remove_obstacles_by_tag, py::arg("tag"));
    // The default None reaches update_robot as an empty value.
    cls.def("update_robot", &Environment::update_robot, py::arg("robot") = py::none(),
            R"doc(Updates the given robot (or the default one if none was given) for the
internal collision checking.

Parameter ``robot``:
    The robot to update the collision model for.)doc");
    cls.def("update_fixed_obstacles", &Environment::update_fixed_obstacles,
            R"doc(Updates all fixed obstacles for the internal collision checking. This
should be called after changing e.g. the position or size of an
obstacle.)doc");
    cls.def("update_depth_map", &Environment::update_depth_map, py::arg("obstacle"),
            R"doc(Updates the depths matrix of a given depth map obstacle for the
internal collision checking.

Parameter ``obstacle``:
    The depth map obstacle to update the collision model for.)doc");
    cls.def("update_point_cloud", &Environment::update_point_cloud, py::arg("obstacle"),
            R"doc(Updates the point cloud of a given point cloud obstacle for the
internal collision checking.

Parameter ``obstacle``:
    The point cloud obstacle to update the collision model for.)doc");
    // Static, so it is called on the class and needs no Environment instance. point_cloud is taken
    // by value as a shared pointer and handed on, so the carving acts on the same object the
    // Python caller holds.
    cls.def_static(
        "carve_point_cloud",
        [](ObstaclePtr point_cloud, const ObstaclePtr& obstacle) {
            Environment::carve_point_cloud(point_cloud, obstacle);
        },
        py::arg("point_cloud"), py::arg("obstacle"), R"doc(Carves (subtracts) an obstacle from a point cloud.

Removes all points of the point cloud that are in collision with the
obstacle. The point cloud is changed in place. This does not update
the internal collision model; call update_point_cloud() afterwards if
needed.

Parameter ``point_cloud``:
    The point cloud obstacle to carve from.

Parameter ``obstacle``:
    The obstacle to carve out of the point cloud.)doc");
    cls.def("update_joint_position", &Environment::update_joint_position, py::arg("robot"),
            py::arg("joint_position"), R"doc(Updates the joint position of the given robot for the internal
collision checking.

Parameter ``robot``:
    The robot to update the joint position for.

Parameter ``joint_position``:
    The new joint position of the robot.)doc");
}

// Registers six check_collision overloads under one Python name, with two opposite meanings. The
// first two call Environment::collides and return True when the joint position collides. The other
// four call has_collision_free_ik and return True when a collision-free solution exists. pybind11
// tries them in this order, so the forms with a leading robot are tried before the robot-less
// ones.
void register_collision_checks(EnvironmentClass& cls) {
    cls.def("check_collision", py::overload_cast<const RobotPtr&, const Joints&>(&Environment::collides),
            py::arg("robot"), py::arg("joint_position"), R"doc(Check if a joint position is in collision

Parameter ``robot``:
    The robot to check the joint position for.

Parameter ``joint_position``:
    The joint position to check for collision.

Returns:
    True if the joint position is in collision, false otherwise.)doc");
    cls.def("check_collision", py::overload_cast<const Joints&>(&Environment::collides),
            py::arg("joint_position"), R"doc(Check if a joint position is in collision

Parameter ``joint_position``:
    The joint position to check for collision.

Returns:
    True if the joint position is in collision, false otherwise.)doc");
    cls.def("check_collision",
            py::overload_cast<const RobotPtr&, const CartesianWaypoint&>(&Environment::has_collision_free_ik),
            py::arg("robot"), py::arg("waypoint"), R"doc(Check if there exists a collision-free inverse kinematics for the
Cartesian position

Parameter ``robot``:
    The robot to check the Cartesian position for.

Parameter ``waypoint``:
    The Cartesian position to check for collision.

Returns:
    True if there exists a collision-free inverse kinematics for the
    Cartesian position, false otherwise.)doc");
    // reference_config defaults to None, which arrives as an empty optional.
    cls.def("check_collision",
            py::overload_cast<const RobotPtr&, const Frame&, const std::optional<Joints>&>(
                &Environment::has_collision_free_ik),
            py::arg("robot"), py::arg("tcp"), py::arg("reference_config") = py::none(),
            R"doc(Check if there exists a collision-free inverse kinematics for the
given robot and end-effector pose

Parameter ``robot``:
    The robot to check for collision-free inverse kinematics.

Parameter ``tcp``:
    The end-effector pose (transformation) to check for collision.

Parameter ``reference_config``:
    Optional reference configuration for the inverse kinematics of the
    end-effector pose.

Returns:
    True if there exists a collision-free inverse kinematics for the
    given end-effector pose, false otherwise.)doc");
    cls.def("check_collision", py::overload_cast<const CartesianWaypoint&>(&Environment::has_collision_free_ik),
            py::arg("waypoint"), R"doc(Check if there exists a collision-free inverse kinematics for the
Cartesian position

Parameter ``waypoint``:
    The Cartesian position to check for collision.

Returns:
    True if there exists a collision-free inverse kinematics for the
    Cartesian position, false otherwise.)doc");
    cls.def("check_collision",
            py::overload_cast<const Frame&, const std::optional<Joints>&>(&Environment::has_collision_free_ik),
            py::arg("tcp"), py::arg("reference_config") = py::none(),
            R"doc(Check if there exists a collision-free inverse kinematics for the
given end-effector pose

Parameter ``tcp``:
    The end-effector pose to check for collision.

Parameter ``reference_config``:
    Optional reference configuration for the inverse kinematics of the
    end-effector pose.

Returns:
    True if there exists a collision-free inverse kinematics for the
    given end-effector pose, false otherwise.)doc");
    // robot defaults to None. The result is an optional, so "no such position" reaches Python as
    // None.
    cls.def("get_collision_free_joint_position_nearby", &Environment::get_collision_free_joint_position_nearby,
            py::arg("joint_position"), py::arg("robot") = py::none(),
            R"doc(Calculate a collision free joint position close to the reference
position.

Parameter ``joint_position``:
    The reference joint position to find a collision free joint
    position close to.

Parameter ``robot``:
    The robot to find a collision free joint position for.

Returns:
    An optional containing the collision free joint position close to
    the reference position, or no value if no such joint position
    exists.)doc");
}

}  // namespace

namespace morvek::bindings {

// Creates the Environment class with a shared_ptr holder, which the factories and pointer
// arguments above match, and registers its parts in a fixed order. pybind11 tries same-named
// overloads in registration order. Reordering these calls, or the definitions inside them,
// therefore changes which add_obstacle or check_collision overload a call reaches first.
void register_environment(py::module_& m) {
    EnvironmentClass cls(m, "Environment", "");
    register_constructors(cls);
    register_properties(cls);
    register_lookups(cls);
    register_scene_updates(cls);
    register_collision_checks(cls);
}

}  // namespace morvek::bindings
