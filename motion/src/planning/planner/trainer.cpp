/*
 * Implements Trainer, which scores a given joint path for one robot in a snapshot of an
 * environment without searching for one. The constructor stores the snapshot with its settings,
 * the robot and the loss weights once in a shared TrainerState. is_direct_motion_valid and
 * calculate_motion_with_waypoints then check the size and limits of their points with
 * trainer_within and run collision checks through PlanChecks on the stored workspace. The latter
 * also times the path and computes its loss.
 */
#include <morvek/trainer.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <morvek/error.hpp>

#include "plan.hpp"

namespace morvek {

namespace planning {

// Holds what every call of a trainer shares. robot is looked up in snapshot, which this struct
// keeps alive, and the same workspace is handed to each PlanChecks.
struct TrainerState {
    std::shared_ptr<const Snapshot> snapshot;
    const RobotView* robot = nullptr;
    LossWeights weights;
    PlanWorkspace workspace;
};

namespace {

// Sizes and limits of a trainer's point; a wrong size throws.
bool trainer_within(const RobotView& robot, const Config& q, const char* what) {
    if (q.size() != robot.dof) {
        throw MorvekError("planning", std::string("The ") + what + " holds " + std::to_string(q.size()) +
                                          " joint values; the robot " + robot.name + " has " +
                                          std::to_string(robot.dof) + ".");
    }
    for (std::size_t j = 0; j < q.size(); ++j) {
        if (!(q[j] >= robot.limits.min_position[j] && q[j] <= robot.limits.max_position[j])) return false;
    }
    return true;
}

// An empty velocity or acceleration means rest and becomes dof zeros; any length other than dof
// throws.
Boundary trainer_boundary(const RobotView& robot, const Waypoint& point, const char* what) {
    Boundary state{point.position, point.velocity, point.acceleration};
    for (Config* rates : {&state.velocity, &state.acceleration}) {
        if (rates->empty()) rates->assign(robot.dof, 0.0);
        if (rates->size() != robot.dof) {
            throw MorvekError("planning", std::string("The ") + what + "'s velocity or acceleration does not hold " +
                                              std::to_string(robot.dof) + " values.");
        }
    }
    return state;
}

}  // namespace

}  // namespace planning

Trainer::Trainer(std::shared_ptr<Environment> environment, const Motion& motion, unsigned long max_number_waypoints)
    : max_number_waypoints(max_number_waypoints), state_(std::make_shared<planning::TrainerState>()) {
    // A null environment is rejected before anything is read from it.
    if (!environment) throw MorvekError("planning", "The trainer needs an environment, not None.");
    auto snapshot = planning::scene_snapshot(*environment);
    snapshot->settings = planning::default_settings();
    // The settings are the defaults except the time step, which is taken from the environment.
    snapshot->settings.delta_time = planning::default_delta_time(*environment);
    if (motion.robot) {
        state_->robot = snapshot->find(motion.robot.get());
        if (!state_->robot) {
            throw MorvekError("planning", "The motion's robot " + motion.robot->name + " is not in the environment.");
        }
    } else {
        // When the motion names no robot, the snapshot is asked with an empty name, and a null
        // answer is reported as the environment not having exactly one robot.
        state_->robot = snapshot->find(std::string());
        if (!state_->robot) {
            throw MorvekError("planning", "The motion names no robot and the environment does not have exactly one.");
        }
    }
    // A weight that is not finite would make every loss NaN or infinite.
    for (const auto& [name, weight] : {std::pair{"path_length_loss_weight", motion.path_length_loss_weight},
                                       std::pair{"orientation_loss_weight", motion.orientation_loss_weight}}) {
        if (!std::isfinite(weight)) {
            throw MorvekError("planning", std::string("The motion's ") + name + " must be finite.");
        }
    }
    state_->weights.path_length = motion.path_length_loss_weight;
    state_->weights.orientation = motion.orientation_loss_weight;
    state_->weights.orientation_target = motion.orientation_target;
    // The snapshot is moved last. state_->robot was found in the local snapshot, and moving the
    // shared_ptr keeps the same object, so that pointer still refers into it.
    state_->snapshot = std::move(snapshot);
}

Trainer::~Trainer() = default;

bool Trainer::is_direct_motion_valid(const Waypoint& start, const Waypoint& goal) {
    const planning::RobotView& robot = *state_->robot;
    // Both points are checked before either result is used, so a goal of the wrong size throws
    // even when the start is outside the limits.
    const bool inside = planning::trainer_within(robot, start.position, "start");
    if (!planning::trainer_within(robot, goal.position, "goal") || !inside) return false;
    planning::PlanChecks checks(*state_->snapshot, robot, {robot.scene_index}, state_->workspace);
    // Each check runs only if the one before it passed; the edge is the straight move from start
    // to goal.
    return checks.config_free(start.position) && checks.config_free(goal.position) &&
           checks.edge_free(start.position, goal.position);
}

Trainer::Result Trainer::calculate_motion_with_waypoints(Waypoint start, Waypoint goal,
                                                         const std::vector<std::vector<double>>& intermediate_positions) {
    // Only the intermediate positions count against max_number_waypoints; the start and goal come
    // on top.
    if (intermediate_positions.size() > max_number_waypoints) {
        throw MorvekError("planning", "The motion has " + std::to_string(intermediate_positions.size()) +
                                          " intermediate positions; the trainer takes at most " +
                                          std::to_string(max_number_waypoints) + ".");
    }
    const planning::RobotView& robot = *state_->robot;
    planning::JointPath path;
    path.push_back(start.position);
    for (const auto& q : intermediate_positions) path.push_back(q);
    path.push_back(goal.position);
    bool inside = true;
    for (std::size_t k = 0; k < path.size(); ++k) {
        const char* what = k == 0 ? "start" : k + 1 == path.size() ? "goal" : "intermediate position";
        // The call comes before && so every point gets its size check, even after an earlier point
        // lies outside the limits.
        inside = planning::trainer_within(robot, path[k], what) && inside;
    }
    // Both boundaries are built before the early return, so malformed velocities or accelerations
    // throw even for a path outside the limits.
    const planning::Boundary from = planning::trainer_boundary(robot, start, "start");
    const planning::Boundary to = planning::trainer_boundary(robot, goal, "goal");
    Result result;
    // An infinite loss and duration is the answer for any path that cannot be scored.
    result.loss = result.duration = std::numeric_limits<double>::infinity();
    if (!inside) return result;

    planning::PlanChecks checks(*state_->snapshot, robot, {robot.scene_index}, state_->workspace);
    bool free = true;
    for (std::size_t k = 0; k < path.size() && free; ++k) free = checks.config_free(path[k]);
    // Edges are checked only once every point is free, and both loops stop at the first collision.
    for (std::size_t k = 1; k < path.size() && free; ++k) free = checks.edge_free(path[k - 1], path[k]);
    // Repeated positions are one waypoint: the timing follows the path as the planner's does.
    planning::JointPath distinct{path.front()};
    for (std::size_t k = 1; k < path.size(); ++k) {
        if (path[k] != distinct.back()) distinct.push_back(path[k]);
    }
    // A path whose points are all equal keeps two copies, so distinct always holds at least two
    // points; e.g. a start equal to the goal with no intermediates gives [q, q].
    if (distinct.size() == 1) distinct.push_back(path.back());
    // checks.enabled follows the collision result, so the timing below runs with checks enabled
    // only for a free path.
    checks.enabled = free;
    auto timed = planning::time_path_checked(checks, distinct, from, to, planning::Deadline());
    // A path that cannot be timed keeps the infinite loss and duration.
    if (!timed) return result;
    // A colliding path that can be timed still gets a finite duration and loss, with is_valid
    // false.
    result.is_valid = free;
    result.duration = timed->duration();
    result.loss = planning::plan_loss(*timed, distinct, state_->weights, robot);
    return result;
}

}  // namespace morvek
