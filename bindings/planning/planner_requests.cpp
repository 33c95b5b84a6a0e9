// Planner's members that take motion requests: the registry of named motions,
// `plan` by name, per kind of motion and for a sequence, `plan_async` of a
// Motion or a LinearMotion, and `plan_path`.
//
// `plan` and `plan_path` release the interpreter lock around the library's
// computation only, as `plan` of two points does (planning/planner.cpp). The
// single motion they are given is copied first, with the lock held: the
// library reads the copy while other Python threads may change the motion.
// Everything else keeps the lock for its whole duration.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/motion.hpp>
#include <morvek/path.hpp>
#include <morvek/path_command.hpp>
#include <morvek/planner.hpp>

#include "bindings/planning/any_motion.hpp"
#include "bindings/planning/expected.hpp"
#include "bindings/planning/planner_requests.hpp"

namespace py = pybind11;

namespace morvek::bindings {

namespace {

using RequestsPlannerClass = py::class_<Planner, std::shared_ptr<Planner>>;
using OptionalPoint = std::optional<ExactWaypoint>;

// Python shares a path's segment objects (LinearPath, CircularPath) with every
// path and motion they were added to, so a copied motion would still see
// their changes. What the planner stores, hands out or plans without the lock
// gets segments of its own.
void requests_detach(PathFollowingMotion& motion) {
    for (auto& segment : motion.path.segments) {
        if (auto linear = std::dynamic_pointer_cast<LinearPath>(segment)) {
            segment = std::make_shared<LinearPath>(*linear);
        } else if (auto circular = std::dynamic_pointer_cast<CircularPath>(segment)) {
            segment = std::make_shared<CircularPath>(*circular);
        }
    }
}

template <typename Request>
void requests_detach(Request&) {}

void requests_detach(AnyMotion& motion) {
    std::visit([](auto& alternative) { requests_detach(alternative); }, motion);
}

template <typename Request>
Request requests_copy(const Request& motion) {
    Request copy = motion;
    requests_detach(copy);
    return copy;
}

// Takes the planner's snapshot with the lock held, then runs `call` on it
// without the lock; the lock is taken back on return and on a throw.
template <typename Call>
auto requests_unlocked(Planner& planner, const Call& call) {
    auto snapshot = planner.snapshot();
    py::gil_scoped_release release;
    return call(snapshot);
}

// One motion, planned on a copy of it (and on the optional exact start and
// goal the call converted).
template <typename Request, typename... Ends>
Expected<Trajectory> requests_plan(Planner& planner, const Request& motion, const Ends&... ends) {
    const Request copy = requests_copy(motion);
    return requests_unlocked(planner, [&](const auto& snapshot) { return planner.plan(snapshot, copy, ends...); });
}

template <typename Request, typename... Ends>
Expected<PathCommand> requests_plan_path(Planner& planner, const Request& motion, const Ends&... ends) {
    const Request copy = requests_copy(motion);
    return requests_unlocked(planner,
                             [&](const auto& snapshot) { return planner.plan_path(snapshot, copy, ends...); });
}

// The velocity the plan achieved is written back into the caller's motion
// once the lock is held again.
Expected<Trajectory> requests_plan_path_following(Planner& planner, PathFollowingMotion& motion) {
    PathFollowingMotion copy = requests_copy(motion);
    auto result = requests_unlocked(planner, [&](const auto& snapshot) { return planner.plan(snapshot, copy); });
    motion.feasible_velocity = copy.feasible_velocity;
    return result;
}

// The converted items are copies already; their paths get segments of their own.
Expected<std::vector<Trajectory>> requests_plan_sequence(Planner& planner, std::vector<AnyMotion> motions) {
    for (auto& motion : motions) requests_detach(motion);
    return requests_unlocked(planner, [&](const auto& snapshot) { return planner.plan(snapshot, motions); });
}

Expected<Trajectory> requests_plan_name(Planner& planner, const std::string& name, const OptionalPoint& start,
                                        const OptionalPoint& goal) {
    return requests_unlocked(planner, [&](const auto& snapshot) { return planner.plan(snapshot, name, start, goal); });
}

// Exact start and goal of a motion: None is an empty optional.
py::arg_v requests_start() { return py::arg("start") = py::none(); }
py::arg_v requests_goal() { return py::arg("goal") = py::none(); }

constexpr const char* kExactEndsDoc = R"doc(Parameter ``start``:
    The exact start position of the motion.

Parameter ``goal``:
    The exact goal position of the motion.

Returns:
    The computed trajectory or std::nullopt if the planning failed.)doc";

// The docstring of `plan` for one motion of a kind ("linear", "bimanual", ...).
std::string requests_kind_doc(const std::string& kind) {
    return "Plans a " + kind + " motion.\n\nParameter ``motion``:\n    The " + kind +
           " motion to plan.\n\nReturns:\n    The computed trajectory or std::nullopt if the planning failed.";
}

}  // namespace

void register_planner_registry(RequestsPlannerClass& cls) {
    cls.def(
           "add_motion",
           [](Planner& planner, AnyMotion motion) {
               requests_detach(motion);
               planner.add_motion(motion);
           },
           py::arg("motion"), R"doc(Add (or update when name already exists) a motion to the planner

Parameter ``motion``:
    The motion to add, can be of any type.)doc")
        .def(
            "get_motion",
            [](const Planner& planner, const std::string& name) {
                AnyMotion motion = planner.get_motion(name);
                requests_detach(motion);
                return motion;
            },
            py::arg("name"), R"doc(Get a motion by its name

Parameter ``name``:
    The name of the motion to retrieve.

Returns:
    The AnyMotion object associated with the given name.)doc")
        .def("load_motion_plan", &Planner::load_motion_plan, py::arg("file"),
             R"doc(Load a *.morvek-plan motion plan for accelerating the planning
calculation.

Parameter ``file``:
    The path to the *.morvek-plan file to load.)doc");
}

void register_planner_request_plans(RequestsPlannerClass& cls) {
    const std::string name_doc = std::string(R"doc(Plans a time-optimized, collision-free, and jerk-limited motion given
the motion name. In case the motion was specified by a start or goal
region, the respective exact start or goal positions needs to be
passed.

Parameter ``name``:
    The name of the motion to plan.

)doc") + kExactEndsDoc;
    const std::string motion_doc = std::string(R"doc(Plans a collision-free point-to-point motion.

Parameter ``motion``:
    The motion to plan.

)doc") + kExactEndsDoc;
    cls.def("plan", &requests_plan_name, py::arg("name"), requests_start(), requests_goal(), name_doc.c_str())
        .def("plan", &requests_plan<Motion, OptionalPoint, OptionalPoint>, py::arg("motion"), requests_start(),
             requests_goal(), motion_doc.c_str())
        .def("plan", &requests_plan<LinearMotion>, py::arg("motion"), requests_kind_doc("linear").c_str())
        .def("plan", &requests_plan<LowLevelMotion>, py::arg("motion"), requests_kind_doc("low-level").c_str())
        .def("plan", &requests_plan_path_following, py::arg("motion"), requests_kind_doc("path-following").c_str())
        .def("plan", &requests_plan<BimanualMotion>, py::arg("motion"), requests_kind_doc("bimanual").c_str())
        .def("plan", &requests_plan_sequence, py::arg("motions"), R"doc(Plans a feasible sequence of motions.

Parameter ``motions``:
    The sequence of motions to plan.

Returns:
    The computed sequence of trajectories or std::nullopt if the
    planning failed.)doc");
}

void register_planner_request_async_plans(RequestsPlannerClass& cls) {
    // The lock stays held; the library copies the motion at the call.
    cls.def("plan_async",
            py::overload_cast<const Motion&, const OptionalPoint&, const OptionalPoint&>(&Planner::plan_async),
            py::arg("motion"), requests_start(), requests_goal(), "")
        .def("plan_async", py::overload_cast<const LinearMotion&>(&Planner::plan_async), py::arg("motion"));
}

void register_planner_path_plans(RequestsPlannerClass& cls) {
    cls.def("plan_path", &requests_plan_path<Motion, OptionalPoint, OptionalPoint>, py::arg("motion"),
            requests_start(), requests_goal())
        .def("plan_path", &requests_plan_path<BimanualMotion>, py::arg("motion"));
}

}  // namespace morvek::bindings
