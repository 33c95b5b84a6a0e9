// Planner: construction, settings, point-to-point planning (synchronous and
// asynchronous), transferring a trajectory between arms, and the loaders.
//
// Only `plan` and `plan_path` release the interpreter lock, and only around
// the library's computation: they take the planner's snapshot (environment,
// robots, settings) with the lock held and plan on that copy, so other Python
// threads may change the planner, its environment or its robots meanwhile.
// Every other member keeps the lock for its whole duration. The members that
// take motion requests are in planning/planner_requests.cpp.

#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/error.hpp>
#include <morvek/planner.hpp>

#include "bindings/common/views.hpp"
#include "bindings/geometry/frame_default.hpp"
#include "bindings/planning/dynamic_robot_trajectory_views.hpp"
#include "bindings/planning/expected.hpp"
#include "bindings/planning/planner_requests.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

namespace {

using PlannerClass = py::class_<Planner, std::shared_ptr<Planner>>;

void planner_constructors(PlannerClass& cls) {
    cls.def(py::init<std::shared_ptr<Environment>, double>(), py::arg("environment"), py::arg("delta_time"),
            R"doc(Create a planner with an environment and a specific delta time
parameter.

Parameter ``environment``:
    The environment to plan the robot motions in.

Parameter ``delta_time``:
    The time step for sampling the trajectories in [s].)doc")
        .def(py::init<std::shared_ptr<Robot>, double>(), py::arg("robot"), py::arg("delta_time"),
             R"doc(Create a planner with the robot inside an empty environment and a
specific delta time parameter.

Parameter ``robot``:
    The robot to plan the motions for.

Parameter ``delta_time``:
    The time step for sampling the trajectories in [s].)doc")
        .def(py::init<std::shared_ptr<Environment>>(), py::arg("environment"), R"doc(Create a planner with an environment.

Parameter ``environment``:
    The environment to plan the robot motions in.)doc")
        .def(py::init<std::shared_ptr<Robot>>(), py::arg("robot"),
             R"doc(Create a planner with the robot inside an empty environment.

Parameter ``robot``:
    The robot to plan the motions for.)doc");
}

constexpr char kMinBudget[] = "min_calculation_duration";
constexpr char kMaxBudget[] = "max_calculation_duration";

template <std::optional<float> Planner::*budget>
std::optional<float> planner_budget(const Planner& planner) {
    return planner.*budget;
}

// A budget that is not finite as a float (NaN, infinity, or beyond the
// float's range) is refused: an infinite minimum would never end a plan.
template <std::optional<float> Planner::*budget, const char* name>
void planner_set_budget(Planner& planner, std::optional<float> value) {
    if (value && !std::isfinite(*value)) {
        throw MorvekError("planning", std::string("The planner's ") + name + " must be finite [ms] or None.");
    }
    planner.*budget = value;
}

void planner_properties(PlannerClass& cls) {
    // Reads back the caller's own Environment object while it lives. None
    // would leave the planner without a scene to plan in: refused, as the
    // constructors refuse it.
    cls.def_property(
        "environment", [](const Planner& planner) { return planner.environment; },
        [](Planner& planner, std::shared_ptr<Environment> environment) {
            if (!environment) throw MorvekError("planning", "The planner needs an environment, not None.");
            planner.environment = std::move(environment);
        },
        "The current environment to plan robot motions in");
    cls.def_readonly("delta_time", &Planner::delta_time,
                     R"doc(The time step for sampling the trajectories in [s]. Usually, this
should correspond to the control rate of the robot.)doc");
    // A plan running on another thread (the lock released, or the pool)
    // writes these two: read them under the library's lock.
    cls.def_property_readonly(
        "last_calculation_duration", [](const Planner& planner) { return planner.last_duration(); },
        "The calculation duration of the last full trajectory computation");
    cls.def_property_readonly("last_intermediate_positions",
                              [](const Planner& planner) { return planner.last_positions(); });
    cls.def_readwrite("pre_eps_steering", &Planner::pre_eps_steering, "Steering epsilon in the pre-planning stage [rad]")
        .def_readwrite("pre_eps_collision", &Planner::pre_eps_collision,
                       "Resolution of the collision checking in the pre-planning stage [rad]")
        .def_readwrite("pre_max_steps", &Planner::pre_max_steps,
                       R"doc(Maximum number of steps in the pre-planning stage before a solution is
not found)doc")
        .def_readwrite("pre_optimization_steps", &Planner::pre_optimization_steps,
                       R"doc(Number of samples for optimization after finding a solution in the
pre-plannning stage)doc")
        .def_readwrite("initial_perturbation_scale", &Planner::initial_perturbation_scale,
                       "Initial perturbation for the trajectory optimization")
        .def_readwrite("perturbation_change_steps", &Planner::perturbation_change_steps,
                       R"doc(Steps without improvement after which the perturbation scale is
adapted)doc")
        .def_readwrite("perturbation_scale_change", &Planner::perturbation_scale_change,
                       "Change of the perturbation if no improvement could be found recently")
        .def_readwrite("max_optimization_steps", &Planner::max_optimization_steps, "Maximum number of optimization steps")
        .def_readwrite("max_break_steps", &Planner::max_break_steps,
                       "Max number of steps without improvement before early stopping")
        .def_readwrite("meaningful_loss_improvement", &Planner::meaningful_loss_improvement,
                       "A meaningful relative improvement to avoid stopping")
        // Single precision: a value reads back as the float it was rounded to.
        .def_property("min_calculation_duration", &planner_budget<&Planner::min_calculation_duration>,
                      &planner_set_budget<&Planner::min_calculation_duration, kMinBudget>,
                      "The minimum compute budget (that the planner can use regardless)")
        .def_property("max_calculation_duration", &planner_budget<&Planner::max_calculation_duration>,
                      &planner_set_budget<&Planner::max_calculation_duration, kMaxBudget>,
                      "The maximum compute budget (that won't be exceeded)");
    // Elements are views of the stored entries that keep the planner alive;
    // assigning a new list first detaches them (each keeps a copy).
    def_view_property(cls, "dynamic_robot_trajectories", &Planner::dynamic_robot_trajectories,
                      R"doc(Pairs of robot-trajectories that are used for dynamic collision
checking (e.g. of moving robots))doc");
}

constexpr const char* kPlanDoc = R"doc(Plans a time-optimized, collision-free, and jerk-limited motion from
start to goal.

Parameter ``start``:
    The start point of the motion.

Parameter ``goal``:
    The goal point of the motion.

Returns:
    The computed trajectory or std::nullopt if the planning failed.)doc";

constexpr const char* kTransferDoc = R"doc(Transfers a trajectory from one robot to another.

Calculate a trajectory for another robot that follows the TCP of the
original robot given the trajectory. This method does not check for
constraints of the new robot.

Parameter ``trajectory``:
    The trajectory to follow.

Parameter ``robot_from``:
    The original robot to transfer from.

Parameter ``robot_to``:
    The new robot to transfer to.

Parameter ``offset``:
    Optional offset between the from and to robot's TCP.

Returns:
    The transferred trajectory or std::nullopt if the planning failed.)doc";

// The points arrive converted (copies owned by the call); the snapshot is
// taken with the lock held, the plan runs without it on the snapshot.
Expected<Trajectory> planner_plan(Planner& planner, const WaypointOrRegion& start, const WaypointOrRegion& goal) {
    auto snapshot = planner.snapshot();
    py::gil_scoped_release release;
    return planner.plan(snapshot, start, goal);
}

void planner_loaders(PlannerClass& cls) {
    cls.def_static("load_from_json_file", &Planner::load_from_json_file, py::arg("file"), py::arg("base_path"))
        .def_static("load_from_project_file", &Planner::load_from_project_file, py::arg("file"),
                    R"doc(Loads a planner from a project file.

Parameter ``file``:
    The path to the project file.

Returns:
    A shared pointer to the loaded Planner object.)doc")
        .def_static("load_from_studio", &Planner::load_from_studio, py::arg("name"),
                    R"doc(Loads a planner from a Studio project. Make sure to have the access
token set as an environment variable.

Parameter ``name``:
    The name of the Studio project.

Returns:
    A shared pointer to the loaded Planner object.)doc");
}

}  // namespace

void register_planner(py::module_& m) {
    PlannerClass cls(m, "Planner");
    planner_constructors(cls);
    planner_properties(cls);
    cls.def("set_seed", &Planner::set_seed, py::arg("seed"), R"doc(Set the seed of the planner's random number generator

Parameter ``seed``:
    The seed to set. If no seed is provided, the generator will be
    seeded with a random value.)doc");

    register_planner_registry(cls);

    cls.def("transfer_trajectory", &Planner::transfer_trajectory, py::arg("trajectory"), py::arg("robot_from"),
            py::arg("robot_to"), arg_v_frame_default("offset"), kTransferDoc);

    // `plan` overload 1 of 8: two points.
    cls.def("plan", &planner_plan, py::arg("start"), py::arg("goal"), kPlanDoc);
    // `plan` overloads 2 to 8: by name, Motion, LinearMotion, LowLevelMotion,
    // PathFollowingMotion, BimanualMotion, a list of motions.
    register_planner_request_plans(cls);

    // `plan_async` overload 1 of 3: two points. The lock stays held; the plan
    // runs on the library's pool and arrives through the future.
    cls.def(
        "plan_async",
        [](Planner& planner, const WaypointOrRegion& start, const WaypointOrRegion& goal) {
            return planner.plan_async(start, goal);
        },
        py::arg("start"), py::arg("goal"), "");
    // `plan_async` overloads 2 and 3 (Motion, LinearMotion), then the two
    // `plan_path` overloads (Motion, BimanualMotion).
    register_planner_request_async_plans(cls);
    register_planner_path_plans(cls);

    planner_loaders(cls);

    // At the interpreter's exit the plans still queued or running end at
    // once: none waits to be read any more, and a planner collected then
    // (or the library's pool) would otherwise wait for them, a long minimum
    // budget for ever.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { stop_all_plans(); }));
}

}  // namespace morvek::bindings
