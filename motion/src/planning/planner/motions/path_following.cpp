// `PathFollowingMotion`: the TCP along a Cartesian path at a velocity.

#include <memory>
#include <optional>
#include <utility>

#include "context.hpp"

namespace morvek::planning::motions {

// Plans the TCP path for the robot, from `start` or else the robot's current configuration.
// `feasible_velocity` receives the achieved velocity only when the whole plan, checks included,
// succeeds.
Expected<Trajectory> planned_path_following(Context& context, const PathFollowingMotion& motion,
                                            const std::optional<Config>& start, double& feasible_velocity) {
    const RobotView& robot = robot_of(context.snapshot, motion.robot.get());
    if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    if (context.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
    const Config q0 = start ? *start : robot.current;
    double achieved = feasible_velocity;  // written only when the plan succeeds
    Expected<Trajectory> planned;
    // Without collision checks, no search space is passed and the dynamic check is skipped.
    if (!motion.check_collision) {
        planned =
            plan_path_following(robot, motion, q0, nullptr, context.delta_time(), achieved, context.clock.deadline);
    } else {
        PlanChecks checks(context.snapshot, robot, {robot.scene_index}, context.workspace);
        // The search space is built around q0 alone. A trajectory that plans but fails the dynamic
        // check is still reported as PathNotFound.
        Space& space = checks.search_space(q0, {q0});
        planned =
            plan_path_following(robot, motion, q0, &space, context.delta_time(), achieved, context.clock.deadline);
        if (planned && !checks.dynamic_free(*planned)) return tl::make_unexpected(PlanningError::PathNotFound);
    }
    // The limit check comes after the collision check, and feasible_velocity is written only if
    // its result holds a trajectory.
    planned = limits_checked(std::move(planned), robot.limits);
    if (planned) feasible_velocity = achieved;
    return planned;
}

}  // namespace morvek::planning::motions

namespace morvek {

Expected<Trajectory> Planner::plan(const PathFollowingMotion& motion) {
    PathFollowingMotion copy = motion;  // its feasible_velocity is the copy's
    return plan(snapshot(), copy);
}

// This overload writes the achieved velocity back into the caller's motion.
Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   PathFollowingMotion& motion) {
    namespace motions = planning::motions;
    return motions::run(*state_, motions::checked_snapshot(snapshot), [&](motions::Context& context) {
        return motions::planned_path_following(context, motion, std::nullopt, motion.feasible_velocity);
    });
}

}  // namespace morvek
