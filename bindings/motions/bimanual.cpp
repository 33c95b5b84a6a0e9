// MultiRobotLinearSection (with the conversion from a dictionary of robots to
// sections) and BimanualMotion.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/motion.hpp>
#include <morvek/robots.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

namespace {

using robots::DualArm;
using BimanualClass = py::class_<BimanualMotion, std::shared_ptr<BimanualMotion>>;
// Keyed by robot object while converting; then by the robots' names.
using RobotSections = std::map<std::shared_ptr<Robot>, LinearSection>;

// None passes pybind11's conversion of a robot as an empty pointer; the
// library would dereference it.
template <typename T>
std::shared_ptr<T> require_robot(std::shared_ptr<T> robot, const char* what) {
    // For example, what = "left arm" yields the TypeError "The left arm of a bimanual motion must
    // be given, not None." A non-empty pointer is returned unchanged.
    if (!robot) throw py::type_error(std::string("The ") + what + " of a bimanual motion must be given, not None.");
    return robot;
}

// Both arms pass require_robot before make_robot builds the DualArm, so make_robot never receives
// an empty arm.
std::shared_ptr<DualArm> dual_arm(std::shared_ptr<RobotArm> left, std::shared_ptr<RobotArm> right) {
    return make_robot<DualArm>(require_robot(std::move(left), "left arm"), require_robot(std::move(right), "right arm"));
}

// Begins with a blank line so it can be appended directly after a one-sentence summary when
// docstrings are spliced together.
constexpr const char* kParamName = R"doc(

Parameter ``name``:
    The unique name of the motion.)doc";

}  // namespace

// The Python dictionary is keyed by robot objects, but the section stores entries by robot name.
// Its iteration order is the order of the shared_ptr keys (pointer order), not insertion order.
void register_multi_robot_linear_section(py::module_& m) {
    py::class_<MultiRobotLinearSection>(m, "MultiRobotLinearSection", R"doc(Represents a mapping of robot arms and Cartesian section for either
the approach to the goal or the retraction from the start.)doc")
        .def(py::init([](const RobotSections& sections) {
                 MultiRobotLinearSection result;
                 for (const auto& [robot, section] : sections) {
                     // A None key would otherwise be dereferenced for its name on the next line.
                     if (!robot) throw py::type_error("A MultiRobotLinearSection is keyed by robots, not by None.");
                     // insert_or_assign keeps the later entry. If two distinct robots share a
                     // name, the one whose pointer sorts higher supplies the section.
                     result.insert_or_assign(robot->name, section);  // robots with equal names share one entry
                 }
                 return result;
             }),
             py::arg("map"));
    // A dictionary converts when it loads as the map without any conversion.
    py::implicitly_convertible<RobotSections, MultiRobotLinearSection>();
}

// BimanualMotion uses a std::shared_ptr holder, and every constructor returns std::make_shared.
// The two arm-based constructors combine the arms into a DualArm via dual_arm. The DualArm-based
// constructors are added later by register_bimanual_motion_robot_constructors, which requires this
// class to already exist in the module.
void register_bimanual_motion(py::module_& m) {
    BimanualClass cls(m, "BimanualMotion", R"doc(Represents a request for a collision-free point-to-point bimanual
motion for dual-arm robots.

The BimanualMotion class provides an interface for general point-to-
point motion planning for dual-arm robots with arbitrary waypoints,
linear approach and retraction, and task constraints. It includes
parameters for the motion name, robot, start and goal points, and
additional settings for motion planning, such as intermediate
waypoints, setting if the bimanual motion should be coordinated, and
soft failure handling.)doc");
    // Kept as a std::string because it is passed to def as a C string, and its parameter block is
    // reused for named_arms_doc.
    const std::string arms_doc = R"doc(Construct a BimanualMotion with left and right robot arms, start and
goal point.

Parameter ``arm_left``:
    The left robot arm for the motion.

Parameter ``arm_right``:
    The right robot arm for the motion.

Parameter ``start``:
    The start point of the motion.

Parameter ``goal``:
    The goal point of the motion.)doc";
    // Built from the named summary, then kParamName, then arms_doc from its first "\n\nParameter"
    // onward. The named constructor's docs therefore list name followed by arm_left, arm_right,
    // start and goal, without repeating the unnamed summary.
    const std::string named_arms_doc = std::string(R"doc(Construct a BimanualMotion with a name, left and right robot arms,
start and goal point.)doc") + kParamName + arms_doc.substr(arms_doc.find("\n\nParameter"));
    cls.def(py::init([](std::shared_ptr<RobotArm> left, std::shared_ptr<RobotArm> right, const MultiRobotPoint& start,
                        const MultiRobotPoint& goal) {
                // The unnamed form uses an empty string as the motion name.
                return std::make_shared<BimanualMotion>("", dual_arm(std::move(left), std::move(right)), start, goal);
            }),
            py::arg("arm_left"), py::arg("arm_right"), py::arg("start"), py::arg("goal"), arms_doc.c_str())
        .def(py::init([](const std::string& name, std::shared_ptr<RobotArm> left, std::shared_ptr<RobotArm> right,
                         const MultiRobotPoint& start, const MultiRobotPoint& goal) {
                 // Same as the unnamed form except the given name is stored. Both arms are still
                 // checked for None by dual_arm.
                 return std::make_shared<BimanualMotion>(name, dual_arm(std::move(left), std::move(right)), start,
                                                         goal);
             }),
             py::arg("name"), py::arg("arm_left"), py::arg("arm_right"), py::arg("start"), py::arg("goal"),
             named_arms_doc.c_str());
    // The forms taking a DualArm follow once that class exists.

    // Points and sections are returned as copies: these classes expose
    // nothing to read, so a copy cannot be told from a view, and a copy stays
    // valid whatever happens to the field later.
    cls.def_readwrite("name", &BimanualMotion::name, "The unique name of the bimanual motion.")
        .def_property_readonly(
            "robot", [](const BimanualMotion& motion) { return motion.robot; },
            R"doc(The dual-arm robot for the bimanual motion (e.g. defines the
kinematics and the joint limits).)doc")
        .def_property(
            "start", [](const BimanualMotion& motion) { return motion.start; },
            [](BimanualMotion& motion, const MultiRobotPoint& point) { motion.start = point; },
            "Start point of the motion for both arms.")
        .def_property(
            "goal", [](const BimanualMotion& motion) { return motion.goal; },
            [](BimanualMotion& motion, const MultiRobotPoint& point) { motion.goal = point; },
            "Goal point of the motion for both arms.")
        .def_readwrite("is_coordinated", &BimanualMotion::is_coordinated,
                       R"doc(Flag to indicate if the motion is coordinated, in which case the
follower arm moves with a constant offset to the leader arm.)doc")
        .def_readwrite("leader_arm", &BimanualMotion::leader_arm,
                       R"doc(The leader arm for the coordinated motion. Left arm is used by default
if this variable is not set.)doc")
        .def_property(
            "linear_retraction", [](const BimanualMotion& motion) { return motion.linear_retraction; },
            [](BimanualMotion& motion, const std::optional<MultiRobotLinearSection>& section) {
                // Assigning None clears the retraction. Otherwise the section is copied into the
                // motion.
                motion.linear_retraction = section;
            },
            R"doc(Optional relative linear cartesian motion for retracting from the
start pose, specified for one or both arms.)doc")
        .def_property(
            "linear_approach", [](const BimanualMotion& motion) { return motion.linear_approach; },
            [](BimanualMotion& motion, const std::optional<MultiRobotLinearSection>& section) {
                // Mirrors linear_retraction: None clears the approach, and any other section is
                // copied in.
                motion.linear_approach = section;
            },
            R"doc(Optional relative linear cartesian motion for approaching the goal
pose, specified for one or both arms.)doc")
        .def_readwrite("path_length_loss_weight", &BimanualMotion::path_length_loss_weight,
                       "Weight of the loss minimizing the path length of the trajectory.")
        .def_property(
            "waypoints", [](const BimanualMotion& motion) { return motion.waypoints; },
            [](BimanualMotion& motion, const std::vector<MultiRobotPoint>& points) { motion.waypoints = points; },
            R"doc(Intermediate waypoints for both arms that the motion passes through
exactly. The list of waypoints is limited to less than four.)doc");
}

// Re-wraps the already registered BimanualMotion, looked up by its module attribute, with the same
// holder type so further overloads can be added. If BimanualMotion was not registered first,
// m.attr fails. pybind11 tries overloads in registration order, so these come after the two
// arm-based constructors.
void register_bimanual_motion_robot_constructors(py::module_& m) {
    BimanualClass cls(m.attr("BimanualMotion"));
    // Here the DualArm comes straight from Python, so only the None check is needed; there is no
    // combining of arms.
    cls.def(py::init([](std::shared_ptr<DualArm> robot, const MultiRobotPoint& start, const MultiRobotPoint& goal) {
                return std::make_shared<BimanualMotion>("", require_robot(std::move(robot), "robot"), start, goal);
            }),
            py::arg("robot"), py::arg("start"), py::arg("goal"),
            R"doc(Construct a BimanualMotion with a robot, start and goal point.

Parameter ``robot``:
    The dual-arm robot for the motion.

Parameter ``start``:
    The start point of the motion.

Parameter ``goal``:
    The goal point of the motion.)doc")
        .def(py::init([](const std::string& name, std::shared_ptr<DualArm> robot, const MultiRobotPoint& start,
                         const MultiRobotPoint& goal) {
                 // Named variant of the DualArm constructor, also rejecting a None robot before
                 // constructing.
                 return std::make_shared<BimanualMotion>(name, require_robot(std::move(robot), "robot"), start, goal);
             }),
             py::arg("name"), py::arg("robot"), py::arg("start"), py::arg("goal"),
             R"doc(Construct a BimanualMotion with a name, robot, start and goal point.

Parameter ``name``:
    The unique name of the motion.

Parameter ``robot``:
    The dual-arm robot for the motion.

Parameter ``start``:
    The start point of the motion.

Parameter ``goal``:
    The goal point of the motion.)doc");
}

}  // namespace morvek::bindings
