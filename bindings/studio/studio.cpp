// The Studio client: CameraStream, Studio with its nested Action and Events,
// the action builders (static on Events, sending on Studio) and the readers
// of Studio's replies.

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/error.hpp>
#include <morvek/path_command.hpp>
#include <morvek/studio.hpp>
#include <morvek/trajectory.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

namespace {

using Action = Studio::Action;
using Events = Studio::Events;

// The sending twin of a builder: same parameters, hands the action to the
// connection and returns whether it was queued.
template <auto Build>
struct Sender;

// This partial specialization matches only when Build is a plain function pointer returning
// Action. Args is deduced from its signature, so send takes exactly the builder's parameters, one
// for one, and can be bound with the same py::arg list and defaults. A builder of any other shape
// leaves Sender incomplete, because the primary template is only declared, and compilation fails.
template <typename... Args, Action (*Build)(Args...)>
struct Sender<Build> {
    // Takes the Studio by const reference, so run_action must be callable on a const Studio.
    // std::forward moves each by-value argument into the builder and passes reference arguments on
    // unchanged.
    static bool send(const Studio& studio, Args... args) {
        // The action is a temporary built for this one call, and run_action's result is passed
        // straight back to Python.
        return studio.run_action(Build(std::forward<Args>(args)...));
    }
};

// The parameter blocks of each builder, shared by its static and its sending
// form.
constexpr const char* kSetJointPositionParams = R"doc(Parameter ``joint_position``:
    The desired joint position.

Parameter ``robot``:
    Optional robot to set the joint position for.)doc";
// Also the blocks of set_item.
constexpr const char* kSetEndEffectorParams = R"doc(Parameter ``obstacle``:
    Optional obstacle to be set.

Parameter ``robot``:
    Optional robot associated with the obstacle.)doc";
// Used by both forms of set_material.
constexpr const char* kSetMaterialParams = R"doc(Parameter ``material``:
    The material to be set.

Parameter ``robot``:
    Optional robot associated with the material.)doc";
constexpr const char* kAddRobotParams = R"doc(Parameter ``robot``:
    The robot to be added.)doc";
constexpr const char* kAddRobotPathParams = R"doc(Parameter ``points``:
    The points defining the path.

Parameter ``robot``:
    Optional robot associated with the path.

Parameter ``name``:
    Optional name for the path.

Parameter ``color``:
    Optional color for the path visualization.

Parameter ``stroke``:
    Optional stroke width for the path visualization.

Parameter ``arrow_size``:
    Optional size of arrow for end of path)doc";
// Both parameters are required in both forms; neither binding gives them a default.
constexpr const char* kRemoveRobotPathParams = R"doc(Parameter ``robot``:
    The robot associated with the path.

Parameter ``name``:
    The name of the path to be removed.)doc";
constexpr const char* kAddObstacleParams = R"doc(Parameter ``obstacle``:
    The obstacle to be added.)doc";
constexpr const char* kAddWaypointParams = R"doc(Parameter ``point``:
    The Cartesian waypoint to be added.)doc";
constexpr const char* kUpdateObstacleParams = R"doc(Parameter ``obstacle``:
    The obstacle to be updated.)doc";
constexpr const char* kRemoveObstacleParams = R"doc(Parameter ``obstacle``:
    The obstacle to be removed.)doc";
constexpr const char* kRemoveByNameParams = R"doc(Parameter ``name``:
    The name to be removed.)doc";
constexpr const char* kRemoveByTagParams = R"doc(Parameter ``tag``:
    The tag to be removed.)doc";
// The robot may be omitted in both forms; the name and value are required.
constexpr const char* kSetIoSignalParams = R"doc(Parameter ``name``:
    The name of the I/O signal.

Parameter ``value``:
    The value to be set for the I/O signal.

Parameter ``robot``:
    Optional robot associated with the I/O signal.)doc";
constexpr const char* kSetCameraImageEncodedParams = R"doc(Parameter ``image``:
    The encoded image to be set.

Parameter ``camera``:
    Optional camera associated with the image.)doc";
// Shared by both forms, which make only the camera optional.
constexpr const char* kSetCameraDepthMapParams = R"doc(Parameter ``depths``:
    The depth map data.

Parameter ``x``:
    Size of the depth map along the x-axis.

Parameter ``y``:
    Size of the depth map along the y-axis.

Parameter ``camera``:
    Optional camera associated with the depth map.)doc";
// Used only by Studio.set_camera_point_cloud, since Events registers no static builder by that
// name.
constexpr const char* kSetCameraPointCloudParams = R"doc(Parameter ``points``:
    The point cloud data.

Parameter ``camera``:
    Optional camera associated with the point cloud.)doc";
constexpr const char* kAddCameraParams = R"doc(Parameter ``camera``:
    The camera to be added.)doc";
constexpr const char* kUpdateCameraParams = R"doc(Parameter ``camera``:
    The camera to be updated.)doc";
constexpr const char* kRemoveCameraParams = R"doc(Parameter ``camera``:
    The camera to be removed.)doc";

// An entry's docstring: its summary, its parameter blocks, then the
// "Returns:" block when there is one.
std::string doc(const char* summary, const char* params, const char* returns = nullptr) {
    // The summary is followed by a blank line and then the parameter block. For example,
    // doc("Adds.", kAddRobotParams) yields "Adds.", a blank line, and the robot parameter block.
    std::string text = std::string(summary) + "\n\n" + params;
    // The Returns block is indented by four spaces, like the parameter blocks. The sending forms
    // pass no returns text, so their docstrings end with the parameter block.
    if (returns) text += std::string("\n\nReturns:\n    ") + returns;
    // Callers take c_str() of this temporary; it lives until the end of the full def expression,
    // so the pointer stays valid for the whole def call.
    return text;
}

}  // namespace

// Studio is created first so that Action and Events can be nested in it. Events must be registered
// before the run methods, because their py::arg_v defaults convert an Events instance when they
// are built.
void register_studio_module(py::module_& m) {
    // export_values also puts Color and Depth directly into the module's scope, next to
    // CameraStream.Color and CameraStream.Depth.
    py::enum_<CameraStream>(m, "CameraStream", R"doc(Stream types of a camera.

The `CameraStream` enum class defines the types of data streams a
camera can provide. It is used to specify whether a camera stream is
for capturing color images or depth information.)doc")
        .value("Color", CameraStream::Color)
        .value("Depth", CameraStream::Depth)
        .export_values();

    // Its docstring is empty; only the constructor below carries the description.
    py::class_<Studio, std::shared_ptr<Studio>> cls(m, "Studio", "");
    // Waits on the peer keep the interpreter lock, as the reply readers
    // must; between their slices a pending Ctrl-C ends them with
    // KeyboardInterrupt.
    Studio::between_wait_slices = [] {
        // The hook is a static member, so it is shared by every Studio instance and set once when
        // the module registers. PyGILState_Check keeps it from touching Python state on a thread
        // without the lock. A nonzero PyErr_CheckSignals means a handler raised, and
        // error_already_set carries that exception out of the wait.
        if (PyGILState_Check() && PyErr_CheckSignals() != 0) throw py::error_already_set();
    };

    // No constructor is bound, so Python obtains an Action only from the Events builders, or as an
    // argument passed back in.
    py::class_<Action>(cls, "Action", R"doc(An action that can be performed in Morvek Studio.

The `Action` class represents an action in Morvek Studio, such as
setting a robot's joint position, adding an obstacle, or manipulating
the environment. An action can contain multiple commands, allowing for
complex interactions in Studio.)doc");

    // The same text serves as the class docstring and the constructor docstring.
    static constexpr const char* kEventsDoc = R"doc(A container that maps a specific timing to one or multiple actions.
The static methods of this class do not change the visualization in
Morvek Studio immediately, but only return an action that can be
executed later (e.g. alongside a trajectory).

The `Events` struct allows for scheduling actions in Morvek Studio at
specific times. Static methods are provided to create various actions,
which can be executed later.)doc";
    // Nested in Studio, so Python reaches it as Studio.Events.
    py::class_<Events> events(cls, "Events", kEventsDoc);
    // A no-argument constructor, used for the defaults of the run methods as well.
    events.def(py::init<>(), kEventsDoc);
    // A robot argument of None arrives as a null pointer, which selects the last active robot, as
    // the docstring says.
    events.def_static("set_joint_position", &Events::set_joint_position, py::arg("joint_position"), py::arg("robot") = nullptr,
                      doc(R"doc(Returns an action that sets the joint position of the given robot, or
the last active robot instead.)doc", kSetJointPositionParams, R"doc(The action to set the joint position.)doc").c_str());
    // No returns text is passed, so this docstring ends with the parameter block, unlike the other
    // builders.
    events.def_static("set_end_effector", &Events::set_end_effector, py::arg("obstacle"), py::arg("robot") = nullptr,
                      doc(R"doc(Returns an action that sets the end-effector obstacle of the given
robot, or the last active robot instead.)doc", kSetEndEffectorParams).c_str());
    events.def_static("set_item", &Events::set_item, py::arg("obstacle"), py::arg("robot") = nullptr,
                      doc(R"doc(Returns an action that sets the item obstacle of the given robot, or
the last active robot instead.)doc", kSetEndEffectorParams, R"doc(The action to set the item obstacle.)doc").c_str());
    events.def_static("set_material", &Events::set_material, py::arg("material"), py::arg("robot") = nullptr,
                      doc(R"doc(Returns an action that sets the material of the given robot, or the
last active robot instead.)doc", kSetMaterialParams, R"doc(The action to set the material.)doc").c_str());
    events.def_static("add_robot", &Events::add_robot, py::arg("robot"),
                      doc(R"doc(Returns an action that adds the given robot to the environment.)doc", kAddRobotParams, R"doc(The action to add the robot.)doc").c_str());
    // The defaults here, an empty name and color, a stroke of -1.0f and an arrow size of 1.0f, are
    // repeated in the sending form and must stay the same in both.
    events.def_static("add_robot_path", &Events::add_robot_path, py::arg("points"), py::arg("robot") = nullptr, py::arg("name") = "", py::arg("color") = "", py::arg("stroke") = -1.0f, py::arg("arrow_size") = 1.0f,
                      doc(R"doc(Returns an action that adds a visualization of a path for the given
robot.)doc", kAddRobotPathParams, R"doc(The action to add the robot path visualization.)doc").c_str());
    events.def_static("remove_robot_path", &Events::remove_robot_path, py::arg("robot"), py::arg("name"),
                      doc(R"doc(Returns an action that removes a visualization of a named path for the
given robot.)doc", kRemoveRobotPathParams, R"doc(The action to remove the robot path visualization.)doc").c_str());
    // none(false) makes pybind11 reject None with a TypeError before the builder runs. The robot
    // arguments, by contrast, accept None as a null pointer.
    events.def_static("add_obstacle", &Events::add_obstacle, py::arg("obstacle").none(false),
                      doc(R"doc(Returns an action that adds the given obstacle to the environment.)doc", kAddObstacleParams, R"doc(The action to add the obstacle.)doc").c_str());
    events.def_static("add_waypoint", &Events::add_waypoint, py::arg("point").none(false),
                      doc(R"doc(Returns an action that adds the given Cartesian waypoint to the
environment.)doc", kAddWaypointParams, R"doc(The action to add the Cartesian waypoint.)doc").c_str());
    events.def_static("update_obstacle", &Events::update_obstacle, py::arg("obstacle").none(false),
                      doc(R"doc(Returns an action that updates the obstacle with the same name.)doc", kUpdateObstacleParams, R"doc(The action to update the obstacle.)doc").c_str());
    events.def_static("remove_obstacle", &Events::remove_obstacle, py::arg("obstacle").none(false),
                      doc(R"doc(Returns an action that removes the given obstacle (by name) from the
environment.)doc", kRemoveObstacleParams, R"doc(The action to remove the obstacle.)doc").c_str());
    events.def_static("remove_by_name", &Events::remove_by_name, py::arg("name"),
                      doc(R"doc(Returns an action that removes the elements of the given name from the
environment.)doc", kRemoveByNameParams, R"doc(The action to remove the obstacle.)doc").c_str());
    events.def_static("remove_by_tag", &Events::remove_by_tag, py::arg("tag"),
                      doc(R"doc(Returns an action that removes the elements containing the tag from
the environment.)doc", kRemoveByTagParams, R"doc(The action to remove the obstacle.)doc").c_str());
    events.def_static("set_io_signal", &Events::set_io_signal, py::arg("name"), py::arg("value"), py::arg("robot") = nullptr,
                      doc(R"doc(Returns an action that sets an I/O signal of the given robot, or the
last active robot instead.)doc", kSetIoSignalParams, R"doc(The action to set the I/O signal.)doc").c_str());
    // The camera has no default here, so it must be given, while set_camera_depth_map lets it
    // default to None.
    events.def_static("set_camera_image_encoded", &Events::set_camera_image_encoded, py::arg("image"), py::arg("camera"),
                      doc(R"doc(Returns an action that sets an image for a camera encoded as a string.)doc", kSetCameraImageEncodedParams, R"doc(The action to set the camera image.)doc").c_str());
    events.def_static("set_camera_depth_map", &Events::set_camera_depth_map, py::arg("depths"), py::arg("x"), py::arg("y"), py::arg("camera") = nullptr,
                      doc(R"doc(Returns an action that sets the depth map visualization of a camera.)doc", kSetCameraDepthMapParams, R"doc(The action to set the camera depth map.)doc").c_str());
    events.def_static("add_camera", &Events::add_camera, py::arg("camera"),
                      doc(R"doc(Returns an action that adds a camera.)doc", kAddCameraParams, R"doc(The action to add the camera.)doc").c_str());
    events.def_static("update_camera", &Events::update_camera, py::arg("camera"),
                      doc(R"doc(Returns an action that updates a camera with the same name.)doc", kUpdateCameraParams, R"doc(The action to update the camera.)doc").c_str());
    events.def_static("remove_camera", &Events::remove_camera, py::arg("camera"),
                      doc(R"doc(Returns an action that removes a camera.)doc", kRemoveCameraParams, R"doc(The action to remove the camera.)doc").c_str());

    // A NaN timing would break the timetable's order: refused (ValueError).
    events.def("__setitem__", [](Events& self, double timing, const Action& action) { self.add(timing, action); });

    // By default the constructor syncs and connects at once; pass auto_connect=False to create a
    // Studio without a running peer.
    cls.def(py::init<bool, bool, double>(), py::arg("auto_sync") = true, py::arg("auto_connect") = true,
            py::arg("timeout") = 3.0, R"doc(Interface Morvek Studio via code. Connects to Morvek Studio
automatically - please make sure to enable the Scenecast feature in
the Morvek Studio settings.

Parameter ``auto_sync``:
    Whether to sync changes of the environment to Scenecast
    automatically. Only a subset of commands are supported right now,
    including: Environment::add_obstacle,
    Environment::remove_obstacle, Environment::update_joint_position,
    RobotArm::set_end_effector, RobotArm::set_item

Parameter ``auto_connect``:
    Whether to connect to Scenecast automatically.

Parameter ``timeout``:
    The timeout for connecting to Scenecast.)doc");
    // Shares the 3.0 default timeout of the constructor and returns whether the reconnection
    // succeeded.
    cls.def("reconnect", &Studio::reconnect, py::arg("timeout") = 3.0, R"doc(Reconnect to Scenecast

Parameter ``timeout``:
    The timeout for reconnecting to Scenecast.

Returns:
    Whether the reconnection was successful.)doc");
    // A plain field that Python reads and writes directly, with no conversion or check on
    // assignment.
    cls.def_readwrite("port", &Studio::port, "Port of the websocket connection");
    // Also a plain field, read by whatever runs trajectories or events.
    cls.def_readwrite("speedup", &Studio::speedup,
                      "A factor to speed up or slow down running trajectories or events.");
    // Calls is_connected on each read; it is not cached.
    cls.def_property_readonly("is_connected", &Studio::is_connected, R"doc(Whether the library is connected to Scenecast

Returns:
    Whether the library is connected to Scenecast.)doc");
    // Each sending method binds Sender's send for the matching builder, so its parameters,
    // defaults and none(false) flags must mirror the static form above. No Returns block is added,
    // because it returns only whether the action was queued.
    cls.def("set_joint_position", &Sender<&Events::set_joint_position>::send, py::arg("joint_position"), py::arg("robot") = nullptr,
            doc(R"doc(Sets the joint position of the given robot, or the last active robot
instead.)doc", kSetJointPositionParams).c_str());
    cls.def("set_end_effector", &Sender<&Events::set_end_effector>::send, py::arg("obstacle"), py::arg("robot") = nullptr,
            doc(R"doc(Sets the end-effector of the given robot, or the last active robot
instead.)doc", kSetEndEffectorParams).c_str());
    cls.def("set_item", &Sender<&Events::set_item>::send, py::arg("obstacle"), py::arg("robot") = nullptr,
            doc(R"doc(Sets the item obstacle of the given robot, or the last active robot
instead.)doc", kSetEndEffectorParams).c_str());
    cls.def("set_material", &Sender<&Events::set_material>::send, py::arg("material"), py::arg("robot") = nullptr,
            doc(R"doc(Sets the material of the given robot, or the last active robot
instead.)doc", kSetMaterialParams).c_str());
    cls.def("add_robot", &Sender<&Events::add_robot>::send, py::arg("robot"),
            doc(R"doc(Adds the given robot to the environment.)doc", kAddRobotParams).c_str());
    cls.def("add_robot_path", &Sender<&Events::add_robot_path>::send, py::arg("points"), py::arg("robot") = nullptr, py::arg("name") = "", py::arg("color") = "", py::arg("stroke") = -1.0f, py::arg("arrow_size") = 1.0f,
            doc(R"doc(Adds a visualization of a path for the given robot.)doc", kAddRobotPathParams).c_str());
    cls.def("remove_robot_path", &Sender<&Events::remove_robot_path>::send, py::arg("robot"), py::arg("name"),
            doc(R"doc(Removes a named visualization of a path for the given robot.)doc", kRemoveRobotPathParams).c_str());
    // Keeps the same none(false) as the static add_obstacle, so None is refused here too.
    cls.def("add_obstacle", &Sender<&Events::add_obstacle>::send, py::arg("obstacle").none(false),
            doc(R"doc(Adds the given obstacle to the environment.)doc", kAddObstacleParams).c_str());
    cls.def("add_waypoint", &Sender<&Events::add_waypoint>::send, py::arg("point").none(false),
            doc(R"doc(Adds the given Cartesian waypoint to the environment.)doc", kAddWaypointParams).c_str());
    cls.def("update_obstacle", &Sender<&Events::update_obstacle>::send, py::arg("obstacle").none(false),
            doc(R"doc(Updates the obstacle with the same name.)doc", kUpdateObstacleParams).c_str());
    cls.def("remove_obstacle", &Sender<&Events::remove_obstacle>::send, py::arg("obstacle").none(false),
            doc(R"doc(Removes the given obstacle (by name) from the environment.)doc", kRemoveObstacleParams).c_str());
    cls.def("remove_by_name", &Sender<&Events::remove_by_name>::send, py::arg("name"),
            doc(R"doc(Removes the elements of the given name from the environment.)doc", kRemoveByNameParams).c_str());
    cls.def("remove_by_tag", &Sender<&Events::remove_by_tag>::send, py::arg("tag"),
            doc(R"doc(Removes the elements containing the tag from the environment.)doc", kRemoveByTagParams).c_str());
    cls.def("set_io_signal", &Sender<&Events::set_io_signal>::send, py::arg("name"), py::arg("value"), py::arg("robot") = nullptr,
            doc(R"doc(Sets an I/O signal of the given robot, or the last active robot
instead.)doc", kSetIoSignalParams).c_str());
    cls.def("set_camera_image_encoded", &Sender<&Events::set_camera_image_encoded>::send, py::arg("image"), py::arg("camera"),
            doc(R"doc(Sets an image for a camera encoded as a string.)doc", kSetCameraImageEncodedParams).c_str());
    cls.def("set_camera_depth_map", &Sender<&Events::set_camera_depth_map>::send, py::arg("depths"), py::arg("x"), py::arg("y"), py::arg("camera") = nullptr,
            doc(R"doc(Sets the depth map visualization of a camera.)doc", kSetCameraDepthMapParams).c_str());
    // Available only in the sending form.
    cls.def("set_camera_point_cloud", &Sender<&Events::set_camera_point_cloud>::send, py::arg("points"), py::arg("camera") = nullptr,
            doc(R"doc(Sets the point cloud visualization of a camera.)doc", kSetCameraPointCloudParams).c_str());
    cls.def("add_camera", &Sender<&Events::add_camera>::send, py::arg("camera"),
            doc(R"doc(Adds a camera in Morvek Studio.)doc", kAddCameraParams).c_str());
    cls.def("update_camera", &Sender<&Events::update_camera>::send, py::arg("camera"),
            doc(R"doc(Updates the camera with the same name in Morvek Studio.)doc", kUpdateCameraParams).c_str());
    cls.def("remove_camera", &Sender<&Events::remove_camera>::send, py::arg("camera"),
            doc(R"doc(Removes a camera in Morvek Studio.)doc", kRemoveCameraParams).c_str());

    // Sends an Action obtained from the Events builders, the same path that each Sender takes.
    cls.def("run_action", &Studio::run_action, py::arg("action"), R"doc(Run the given action in Morvek Studio.

Parameter ``action``:
    The action to be run.

Returns:
    Was the action successfully sent to Studio?)doc");
    // Shared by the three run methods that take events and a loop flag.
    constexpr const char* kRunParams = R"doc(Parameter ``events``:
    The events to be run at the specified timings.

Parameter ``loop_forever``:
    Whether to loop the visualization forever.)doc";
    // Begins with a blank line so that it can be joined directly after kRunParams.
    // run_trajectories omits it because it takes a robot for each trajectory.
    constexpr const char* kRobotParam = R"doc(

Parameter ``robot``:
    Optional robot to run the trajectory for.)doc";
    // arg_v gives a default Events instance and shows "Studio.Events()" as that default in the
    // signature. The default is converted when this line runs, which is why Events is registered
    // earlier.
    cls.def("run_trajectory", &Studio::run_trajectory, py::arg("trajectory"),
            py::arg_v("events", Events(), "Studio.Events()"), py::arg("loop_forever") = false,
            py::arg("robot") = nullptr,
            (std::string(R"doc(Runs a trajectory for the given robot (or the last active robot) in
Morvek Studio, alongside the events at the specified timings.
Optionally, the visualization can be looped.

Parameter ``trajectory``:
    The trajectory to be run.

)doc") + kRunParams + kRobotParam).c_str());
    // Unlike run_trajectory, it also needs a duration for the trajectory built from the path
    // command.
    cls.def("run_path_command", &Studio::run_path_command, py::arg("path_command"), py::arg("duration"),
            py::arg_v("events", Events(), "Studio.Events()"), py::arg("loop_forever") = false,
            py::arg("robot") = nullptr,
            (std::string(R"doc(Visualize a path command for the given robot (or the last active
robot) in Morvek Studio, alongside the events at the specified
timings. Optionally, the visualization can be looped.

Parameter ``path_command``:
    The path command to be run.

Parameter ``duration``:
    The duration of the resulting trajectory.

)doc") + kRunParams + kRobotParam).c_str());
    // Takes pairs of trajectory and robot, so it has no single robot parameter.
    cls.def("run_trajectories", &Studio::run_trajectories, py::arg("trajectories"),
            py::arg_v("events", Events(), "Studio.Events()"), py::arg("loop_forever") = false,
            (std::string(R"doc(Runs multiple trajectories for different robots in parallel, alongside
the events at the specified timings. Optionally, the visualization can
be looped.

Parameter ``trajectories``:
    Pairs of trajectories per robot to be run.

)doc") + kRunParams).c_str());
    // Takes only events, with no loop flag or default.
    cls.def("run_events", &Studio::run_events, py::arg("events"), R"doc(Run the events at the specified timings in Morvek Studio.

Parameter ``events``:
    The events to be run at the specified timings.)doc");
    // Waits for Studio's reply, so it blocks while holding the interpreter lock; the
    // between_wait_slices hook set above lets Ctrl-C end the wait.
    cls.def("get_joint_position", &Studio::get_joint_position, py::arg("robot") = nullptr,
            R"doc(Get the joint position of a robot.

Parameter ``robot``:
    Optional robot to get the joint position for.

Returns:
    The joint position of the robot.)doc");
    // Also waits for a reply; the stream selects color or depth through CameraStream.
    cls.def("get_camera_image_encoded", &Studio::get_camera_image_encoded, py::arg("stream"),
            py::arg("camera") = nullptr, R"doc(Get an image from a camera encoded as a string.

Parameter ``stream``:
    The type of camera stream to get.

Parameter ``camera``:
    Optional camera to get the image from.

Returns:
    The encoded image from the camera.)doc");
    // No static reset is registered on Events here. This lambda builds Events::reset() and sends
    // it, returning whether it was queued, like the other sending methods.
    cls.def(
        "reset", [](const Studio& studio) { return studio.run_action(Events::reset()); },
        R"doc(Resets the environment to the state before a trajectory or events were
run. In particular, it removes all obstacles there were added
dynamically.)doc");
}

}  // namespace morvek::bindings
