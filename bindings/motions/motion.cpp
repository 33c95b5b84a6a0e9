// LinearSection with its Approximation, Motion (with its pickled state) and
// LinearMotion.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/motion.hpp>

#include "bindings/common/views.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

void register_linear_section(py::module_& m) {
    using Approximation = LinearSection::Approximation;
    // The class object is created first so that the Approximation enum below can be nested inside
    // it as LinearSection.Approximation.
    py::class_<LinearSection> cls(m, "LinearSection", R"doc(Represents a linear Cartesian section for either the approach to the
goal or the retraction from the start.)doc");
    // export_values also copies Always and Never onto LinearSection itself, so LinearSection.Never
    // and LinearSection.Approximation.Never name the same value.
    py::enum_<Approximation>(cls, "Approximation", R"doc(Whether to approximate the Cartesian linear motion in joint space for
singularity-free calculation.)doc")
        .value("Always", Approximation::Always)
        .value("Never", Approximation::Never)
        .export_values();
    // Only offset is required. A call such as LinearSection(frame) gives speed 1.0, approximation
    // Never and smooth_transition True. The keyword names match the attribute names bound below.
    cls.def(py::init<const Frame&, double, Approximation, bool>(), py::arg("offset"), py::arg("speed") = 1.0,
            py::arg("approximation") = Approximation::Never, py::arg("smooth_transition") = true)
        .def_readwrite("offset", &LinearSection::offset, "Relative linear cartesian offset from the reference pose.")
        .def_readwrite("speed", &LinearSection::speed, "Speed of the sub-motion, relative to the overall motion’s speed.")
        .def_readwrite("approximation", &LinearSection::approximation, "")
        .def_readwrite("smooth_transition", &LinearSection::smooth_transition,
                       R"doc(Whether to use a smooth transition between this and the next or
previous section. If false, the robot will come to a complete stop at
the transition point.)doc");
}

namespace {

// Shared by the read-only robot property of both Motion and LinearMotion.
constexpr const char* kRobotDoc = R"doc(The robot for the motion (e.g. defines the kinematics and the joint
limits).)doc";

// A request built here, without a robot: every field not given at its default.
template <typename Request, typename Point>
std::shared_ptr<Request> make_request(const std::string& name, const Point& start, const Point& goal) {
    // The request is default-constructed and then given only name, start and goal, so its robot
    // and every other field keep their defaults. The robot-less constructors and the unpickling of
    // Motion both build requests this way.
    auto request = std::make_shared<Request>();
    request->name = name;
    request->start = start;
    request->goal = goal;
    return request;
}

// Each parameter block begins with two newlines, so appending it to a one-line summary starts a
// new paragraph in the docstring.
constexpr const char* kNameBlock = "\n\nParameter ``name``:\n    The unique name of the motion.";
constexpr const char* kRobotBlock = "\n\nParameter ``robot``:\n    The robot for the motion.";
constexpr const char* kPointBlocks =
    "\n\nParameter ``start``:\n    The start point of the motion.\n\nParameter ``goal``:\n    The goal point of the "
    "motion.";

// The four constructors of a request from a start and a goal, in the order
// tried: (start, goal), (robot, ...), (name, ...), (name, robot, ...). The
// forms with a robot are the library's constructor. `summaries` are the
// docstrings' first lines in that order.
template <typename Request, typename Point>
void def_point_to_point_constructors(py::class_<Request, std::shared_ptr<Request>>& cls,
                                     const std::array<const char*, 4>& summaries) {
    // Held as a std::string so that summaries[i] + points is a string concatenation; two const
    // char* operands could not be added. For the same reason kRobotBlock + points is bracketed, so
    // the pointer is always added to a string. For example, summaries[3] gains the name, robot,
    // start and goal blocks in the order of the signature.
    const std::string points = kPointBlocks;
    // pybind11 tries the overloads in the order they are registered and keeps the first that
    // accepts the arguments. Without a name, the request gets an empty string.
    cls.def(py::init([](const Point& start, const Point& goal) { return make_request<Request>("", start, goal); }),
            py::arg("start"), py::arg("goal"), (summaries[0] + points).c_str())
        .def(py::init([](std::shared_ptr<Robot> robot, const Point& start, const Point& goal) {
                 // The robot forms call the library's (name, robot, start, goal) constructor with
                 // an empty name, and the robot pointer is moved in.
                 return std::make_shared<Request>("", std::move(robot), start, goal);
             }),
             py::arg("robot"), py::arg("start"), py::arg("goal"), (summaries[1] + (kRobotBlock + points)).c_str())
        .def(py::init([](const std::string& name, const Point& start, const Point& goal) {
                 // This form has the same effect as the first one, except that the name is given.
                 return make_request<Request>(name, start, goal);
             }),
             py::arg("name"), py::arg("start"), py::arg("goal"), (summaries[2] + (kNameBlock + points)).c_str())
        .def(py::init([](const std::string& name, std::shared_ptr<Robot> robot, const Point& start,
                         const Point& goal) { return std::make_shared<Request>(name, std::move(robot), start, goal); }),
             py::arg("name"), py::arg("robot"), py::arg("start"), py::arg("goal"),
             (summaries[3] + (kNameBlock + (kRobotBlock + points))).c_str());
}

}  // namespace

// Binds Motion with a shared_ptr holder, so Python references and holders of a motion share one
// object. Its start, goal, waypoint lists and sections read as views, while the remaining fields
// are plain read-write attributes.
void register_motion(py::module_& m) {
    using Point = WaypointOrRegion;
    py::class_<Motion, std::shared_ptr<Motion>> cls(m, "Motion", R"doc(Represents a request for a collision-free point-to-point motion.

The Motion class provides an interface for general point-to-point
motion planning with arbitrary waypoints, linear approach and
retraction, and task constraints. It includes parameters for the
motion name, robot, start and goal points, and additional settings for
motion planning, such as collision checking and soft failure handling.)doc");
    // The summaries must follow the constructor order of the helper: (start, goal), (robot, ...),
    // (name, ...), then (name, robot, ...).
    def_point_to_point_constructors<Motion, Point>(cls, {"Construct a Motion with a given start and goal point.",
                                                         "Construct a Motion with a robot, start and goal point.",
                                                         "Construct a Motion with a name, start and goal point.",
                                                         "Construct a Motion with a name, robot, start and goal point."});
    // The robot is read-only here, so only a constructor sets it. The name and the collision flag
    // can be reassigned freely.
    cls        .def_readwrite("name", &Motion::name, "The unique name of the motion.")
        .def_readonly("robot", &Motion::robot, kRobotDoc)
        .def_readwrite("ignore_collisions", &Motion::ignore_collisions, "Whether to ignore collisions");
    // Points, sections and waypoint lists read as views that stay valid when
    // the field is reassigned.
    def_view_property(cls, "start", &Motion::start, "Start point of the motion");
    def_view_property(cls, "goal", &Motion::goal, "Goal point of the motion");
    // The docstring's limit of fewer than four waypoints is not checked in this binding.
    def_view_property(cls, "waypoints", &Motion::waypoints, R"doc(Intermediate waypoints that the motion passes through exactly. The
list of waypoints is limited to less than four, otherwise please take
a look at LowLevelMotion.)doc");
    def_view_property(cls, "linear_retraction", &Motion::linear_retraction,
                      R"doc(Optional relative linear cartesian motion for retracting from the
start pose.)doc");
    def_view_property(cls, "linear_approach", &Motion::linear_approach,
                      R"doc(Optional relative linear cartesian motion for approaching the goal
pose.)doc");
    // These weights and the speed cutoff are plain values, and reading them returns copies rather
    // than views.
    cls.def_readwrite("path_length_loss_weight", &Motion::path_length_loss_weight,
                      "Weight of the loss minimizing the path length of the trajectory.")
        .def_readwrite("orientation_loss_weight", &Motion::orientation_loss_weight,
                       R"doc(Weight of the loss minimizing the maximizing deviation of the end-
effector orientation to the target value.)doc")
        .def_readwrite("orientation_target", &Motion::orientation_target,
                       R"doc(Target vector pointing in the direction of the end-effector (TCP)
orientation in the global coordinate system.)doc")
        .def_readwrite("cartesian_tcp_speed_cutoff", &Motion::cartesian_tcp_speed_cutoff,
                       R"doc(Optional Cartesian TCP speed (translation-only) cutoff. This is a
post-processing step.)doc");
    def_view_property(cls, "initial_waypoints", &Motion::initial_waypoints,
                      R"doc(Optional initial waypoints to start the optimization with (don’t use
with intermediate waypoints).)doc");
    // The state: (name, start, goal), each point a list or a new copy of its
    // object; unpickling resets every other field, the robot included.
    cls.def(py::pickle(
        [](const Motion& motion) {
            // Start and goal are cast with the copy policy, so the pickled tuple holds independent
            // objects rather than views into the motion being pickled.
            return py::make_tuple(motion.name, py::cast(motion.start, py::return_value_policy::copy),
                                  py::cast(motion.goal, py::return_value_policy::copy));
        },
        [](const py::tuple& state) {
            // Items are read by position in the order the pickler wrote them. An item of the wrong
            // type makes pybind11's cast throw.
            auto name = state[0].cast<std::string>();
            auto start = state[1].cast<Point>();
            auto goal = state[2].cast<Point>();
            // Rebuilt through make_request rather than a robot constructor, which is why the
            // restored motion has no robot.
            return make_request<Motion>(name, start, goal);
        }));
}

// Binds LinearMotion with the same four constructors as Motion, but with ExactWaypoint as the
// point type. Only name, robot, collision flag, start and goal are exposed, and no pickle support
// is defined for it here.
void register_linear_motion(py::module_& m) {
    using Point = ExactWaypoint;
    py::class_<LinearMotion, std::shared_ptr<LinearMotion>> cls(m, "LinearMotion", R"doc(Represents a request for a linear Cartesian-space motion.

The LinearMotion struct represents a request for a linear motion in
Cartesian space. It consists of a start and goal point, as well as a
robot to perform the motion. It provides an interface for planning
singularity-free linear motion in Cartesian space between any two
waypoints.)doc");
    def_point_to_point_constructors<LinearMotion, Point>(
        cls, {"Construct a linear motion with a given start, and goal.",
              "Construct a linear motion with a given robot, start, and goal.",
              "Construct a linear motion with a given name, start, and goal.",
              "Construct a linear motion with a given name, robot, start, and goal."});
    // As with Motion, the robot can only be set through a constructor.
    cls        .def_readwrite("name", &LinearMotion::name, "The unique name of the motion.")
        .def_readonly("robot", &LinearMotion::robot, kRobotDoc)
        .def_readwrite("ignore_collisions", &LinearMotion::ignore_collisions, "Whether to ignore collisions");
    // Start and goal go through def_view_property, as they do for Motion.
    def_view_property(cls, "start", &LinearMotion::start, "Start point of the motion");
    def_view_property(cls, "goal", &LinearMotion::goal, "Goal point of the motion.");
}

}  // namespace morvek::bindings
