// Cartesian paths: LinearPath, CircularPath, Path (with the conversions of a
// single segment into a path), and PathFollowingMotion.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/motion.hpp>
#include <morvek/path.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

namespace {

// None passes pybind11's conversion as an empty pointer; the library is never
// handed one.
template <typename T>
T require(T value) {
    // Works for both raw pointers and shared_ptr, since each tests false when empty. It returns
    // the value unchanged, so callers can pass it straight on or dereference it.
    if (!value) throw py::type_error("A path or segment is required, not None.");
    return value;
}

// Taking a pointer lets None reach this check as nullptr, so a None path raises this TypeError and
// its message instead of failing inside pybind11's own reference conversion.
const Path& require_path(const Path* path) { return *require(path); }

}  // namespace

// Only a (start, goal) constructor is bound, and both poses are plain read-write frames.
void register_linear_path(py::module_& m) {
    py::class_<LinearPath, std::shared_ptr<LinearPath>>(m, "LinearPath", "")
        .def(py::init<const Frame&, const Frame&>(), py::arg("start"), py::arg("goal"),
             R"doc(Construct a LinearPath with a given start and goal pose.

Parameter ``start``:
    The starting pose of the linear path.

Parameter ``goal``:
    The ending pose of the linear path.)doc")
        .def_readwrite("start", &LinearPath::start, "The start pose of the linear path.")
        .def_readwrite("goal", &LinearPath::goal, "The goal pose of the linear path.");
}

// Two constructors: one takes a start pose, an angle theta, a center and a normal, the other a
// start pose, a goal pose and a center. Triple arguments convert from a Python sequence of exactly
// three numbers, and any other length fails the conversion.
void register_circular_path(py::module_& m) {
    using Triple = std::array<double, 3>;
    py::class_<CircularPath, std::shared_ptr<CircularPath>>(m, "CircularPath", "")
        .def(py::init<const Frame&, double, const Triple&, const Triple&, bool>(), py::arg("start"), py::arg("theta"),
             py::arg("center"), py::arg("normal"), py::arg("keep_tool_to_surface_orientation") = true)
        .def(py::init<const Frame&, const Frame&, const Triple&, bool>(), py::arg("start"), py::arg("goal"),
             py::arg("center"), py::arg("keep_tool_to_surface_orientation") = true)
        .def_readwrite("start", &CircularPath::start, "The start pose of the circular path.")
        .def_readwrite("theta", &CircularPath::theta, "The rotation angle of the circular path [rad].")
        .def_readwrite("center", &CircularPath::center, "The center of the circle.")
        .def_readwrite("normal", &CircularPath::normal, "The normal of the plane in which to create a circular path.")
        .def_readwrite("keep_tool_to_surface_orientation", &CircularPath::keep_tool_to_surface_orientation,
                       "Whether to maintain the tool-to-surface orientation.");
}

// Binds Path with its constructors, the static from_waypoints, concatenation with + and +=, and
// read access to its segments, length and sampled positions.
void register_path(py::module_& m) {
    // Three constructors: an empty path, or a path made from a single LinearPath or CircularPath
    // segment. Each segment constructor rejects None through require.
    py::class_<Path, std::shared_ptr<Path>>(m, "Path", R"doc(Abstract base class representing a type of path.

The PathType class provides an abstract interface for different types
of paths.)doc")
        .def(py::init([] { return std::make_shared<Path>(); }), "Default constructor")
        // The path shares the segment object with the Python object given.
        .def(py::init([](std::shared_ptr<LinearPath> segment) { return Path(require(std::move(segment))); }))
        .def(py::init([](std::shared_ptr<CircularPath> segment) { return Path(require(std::move(segment))); }))
        .def_static("from_waypoints", &Path::from_waypoints, py::arg("waypoints"), py::arg("blend_radius") = py::none(),
                    py::arg("keep_tool_to_surface_orientation") = true,
                    R"doc(Construct a path from a list of waypoints and a blend radius

Parameter ``waypoints``:
    The Cartesian waypoints defining the path.

Parameter ``blend_radius``:
    The radius for the circular blend between waypoints.

Parameter ``keep_tool_to_surface_orientation``:
    Whether to maintain tool-to-surface orientation.)doc")
        .def("__add__", [](const Path& self, const Path& other) { return self + other; }, py::is_operator())
        .def(
            "__iadd__", [](Path& self, const Path& other) -> Path& { return self += other; }, py::is_operator(),
            py::return_value_policy::reference)
        .def_readonly("segments", &Path::segments, "Get the individual segments of the path")
        .def_readonly("length", &Path::length, "Get the overall length of the path")
        .def("position", &Path::position, py::arg("s"), R"doc(Calculate the position at the path parameter s

Parameter ``s``:
    The path parameter (0.0 to length).)doc")
        .def("sample_positions", &Path::sample_positions, py::arg("velocity"), py::arg("delta_time"),
             R"doc(Sample positions along the path with a given constant velocity and
time step

Parameter ``velocity``:
    The constant velocity of the end-effector [m/s].

Parameter ``delta_time``:
    The time step for sampling the path [s].

Returns:
    std::vector<Frame> The sampled positions along the path.)doc");
    // These make a bare segment acceptable wherever a Path is expected, for example in Path +
    // LinearPath. The conversion calls the Python Path type with the segment, so it goes through
    // the shared-segment constructors above and shares the segment object as well.
    py::implicitly_convertible<LinearPath, Path>();
    py::implicitly_convertible<CircularPath, Path>();
}

namespace {

// Appended to each of the four constructor docstrings below.
constexpr const char* kVelocityBlock = R"doc(Parameter ``velocity``:
    The desired velocity of the end-effector [m/s]. If not provided,
    the robot will move as fast as possible while respecting velocity
    limits.)doc";

// Each head already ends with a blank line, so the velocity block becomes its own paragraph.
std::string doc(const std::string& head) { return head + kVelocityBlock; }

}  // namespace

// Binds PathFollowingMotion with four constructors, (path), (name, path), (robot, path) and (name,
// robot, path), each with velocity defaulting to 50.0. The robot, path, velocity and planning
// flags are exposed as attributes afterwards.
void register_path_following_motion(py::module_& m) {
    using Motion = PathFollowingMotion;
    // The docstrings are built as local strings and handed over with c_str while the class is
    // being defined.
    const std::string path_doc = doc(R"doc(Construct a PathFollowingMotion with a given path type and optional
velocity.

Parameter ``path``:
    The Cartesian path type to follow.

)doc");
    const std::string named_doc = doc(R"doc(Construct a PathFollowingMotion with a name, path type, and optional
velocity.

Parameter ``name``:
    The unique name of the motion.

Parameter ``path``:
    The Cartesian path type to follow.

)doc");
    const std::string robot_doc = doc(R"doc(Construct a PathFollowingMotion with a robot, path type, and optional
velocity.

Parameter ``robot``:
    The robot for the motion.

Parameter ``path``:
    The Cartesian path type to follow.

)doc");
    const std::string full_doc = doc(R"doc(Construct a PathFollowingMotion with a name, robot, path type, and
optional velocity.

Parameter ``name``:
    The unique name of the motion.

Parameter ``robot``:
    The robot for the motion.

Parameter ``path``:
    The Cartesian path type to follow.

)doc");
    // Unlike Motion, this class exposes robot as read-write, and its path property setter also
    // rejects None through require_path.
    py::class_<Motion, std::shared_ptr<Motion>>(m, "PathFollowingMotion", R"doc(Represents a request for a Cartesian-space motion to be followed by
the end-effector.

The PathFollowingMotion class provides an interface for Cartesian-
space paths to be accurately followed by the robot end-effector with a
constant velocity. There are currently three different path types that
are supported: linear, circular and blended. The path-following motion
is suitable for use cases such as welding, painting, dispensing and
deburring, where constant end-effector velocity is required for
successful task execution. It includes parameters for the motion name,
robot, path type, velocity, and additional settings for motion
planning, such as collision checking and soft failure handling.)doc")
        .def(py::init([](const Path* path, double velocity) {
                 // Forms without a robot pass nullptr with an empty name. The path is checked for
                 // None before the library constructor sees it.
                 return std::make_shared<Motion>("", nullptr, require_path(path), velocity);
             }),
             py::arg("path"), py::arg("velocity") = 50.0, path_doc.c_str())
        .def(py::init([](const std::string& name, const Path* path, double velocity) {
                 // Same as the first form, but with the given name.
                 return std::make_shared<Motion>(name, nullptr, require_path(path), velocity);
             }),
             py::arg("name"), py::arg("path"), py::arg("velocity") = 50.0, named_doc.c_str())
        .def(py::init([](std::shared_ptr<Robot> robot, const Path* path, double velocity) {
                 // The robot shared_ptr is moved into the library constructor, and the name is
                 // empty.
                 return std::make_shared<Motion>("", std::move(robot), require_path(path), velocity);
             }),
             py::arg("robot"), py::arg("path"), py::arg("velocity") = 50.0, robot_doc.c_str())
        .def(py::init([](const std::string& name, std::shared_ptr<Robot> robot, const Path* path, double velocity) {
                 // The full form: every argument is passed through, and the path is checked first.
                 return std::make_shared<Motion>(name, std::move(robot), require_path(path), velocity);
             }),
             py::arg("name"),
             py::arg("robot"), py::arg("path"), py::arg("velocity") = 50.0, full_doc.c_str())
        .def_readwrite("name", &Motion::name, "The unique name of the motion.")
        .def_readwrite("robot", &Motion::robot, R"doc(The robot for the motion (e.g. defines the kinematics and the joint
limits).)doc")
        .def_property(
            "path", [](Motion& motion) -> Path& { return motion.path; },
            [](Motion& motion, const Path* path) { motion.path = require_path(path); }, "The Cartesian path to follow.")
        .def_readwrite("velocity", &Motion::velocity, "The desired velocity of the end-effector [m/s].")
        .def_readwrite("feasible_velocity", &Motion::feasible_velocity,
                       R"doc(The feasible velocity of the end-effector achieved after planning
[m/s] (only used if soft_failure is true).)doc")
        .def_readwrite("soft_failure", &Motion::soft_failure,
                       R"doc(If true, the planner will adjust path velocity until a solution until
velocity limits are satisfied.)doc")
        .def_readwrite("check_collision", &Motion::check_collision,
                       "If true, the planner will check for collisions during the motion.")
        .def_readwrite("reference_config", &Motion::reference_config,
                       "Optional reference configuration for the start state of the motion.")
        .def("robot_arm", &Motion::robot_arm);
}

}  // namespace morvek::bindings
