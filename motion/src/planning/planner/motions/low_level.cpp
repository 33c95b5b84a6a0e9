// `LowLevelMotion`: the timing engine from a start state to a goal state.

#include <memory>
#include <optional>

#include "context.hpp"

namespace morvek::planning::motions {

// Plans the motion with the timing engine for the robot that the context's snapshot holds for it;
// a given `start` replaces the motion's own start state.
Expected<Trajectory> planned_low_level(Context& context, const LowLevelMotion& motion,
                                       const std::optional<Waypoint>& start) {
    const RobotView& robot = robot_of(context.snapshot, motion.robot.get());
    if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    // Unusable limits are reported before an expired context, which fails as PathNotFound before
    // any timing.
    if (context.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
    if (!start) return plan_low_level(robot, motion, context.delta_time());
    // The motion is copied so that the caller's motion keeps its own start.
    LowLevelMotion from = motion;
    from.start = *start;
    return plan_low_level(robot, from, context.delta_time());
}

}  // namespace morvek::planning::motions

namespace morvek {

Expected<Trajectory> Planner::plan(const LowLevelMotion& motion) { return plan(snapshot(), motion); }

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   const LowLevelMotion& motion) {
    namespace motions = planning::motions;
    // No start is given here, so planning begins at the motion's own start.
    return motions::run(*state_, motions::checked_snapshot(snapshot), [&](motions::Context& context) {
        return motions::planned_low_level(context, motion, std::nullopt);
    });
}

}  // namespace morvek
