/*
 * Turns a low-level motion request into a sampled trajectory. It first checks the request's shape
 * (one value per joint, finite numbers, a valid minimum duration), then checks the start and goal
 * against the robot's limits. It then copies the start, goal and options into the timing
 * generator, with delta_time as the control cycle. A motion without intermediate positions is
 * timed as one result; one with them is timed as a list of segments. The samples are then taken,
 * named and checked against the limits once more.
 */
#include <cmath>
#include <string>
#include <vector>

#include <morvek/error.hpp>
#include <morvek/timing.hpp>

#include "../planner/limits.hpp"
#include "../planner/space.hpp"
#include "curve.hpp"
#include "requests.hpp"

namespace morvek::planning {

namespace {

// One value per joint, or empty (zeros) where that is allowed.
bool low_level_fits(const std::vector<double>& values, std::size_t dof, bool may_be_empty) {
    return values.size() == dof || (may_be_empty && values.empty());
}

}  // namespace

// Wrong sizes are returned as `DegreesOfFreedom`, while values that are not finite throw, and the
// sizes are all checked before any value is read.
Expected<Trajectory> plan_low_level(const RobotView& robot, const LowLevelMotion& motion, double delta_time) {
    using requests_detail::check_finite;
    requests_detail::check_delta_time(delta_time);
    const std::size_t dof = robot.dof;
    for (const Waypoint* point : {&motion.start, &motion.goal}) {
        if (!low_level_fits(point->position, dof, false) || !low_level_fits(point->velocity, dof, true) ||
            !low_level_fits(point->acceleration, dof, true))
            return tl::unexpected(PlanningError::DegreesOfFreedom);
    }
    for (const auto& position : motion.intermediate_positions)
        if (position.size() != dof) return tl::unexpected(PlanningError::DegreesOfFreedom);
    for (const Waypoint* point : {&motion.start, &motion.goal}) {
        const char* what = point == &motion.start ? "start of the low-level motion" : "goal of the low-level motion";
        check_finite(point->position, what);
        check_finite(point->velocity, what);
        check_finite(point->acceleration, what);
    }
    for (const auto& position : motion.intermediate_positions)
        check_finite(position, "intermediate position of the low-level motion");
    // Written as a negation so that NaN, for which both comparisons are false, is rejected along
    // with negative and infinite values.
    if (motion.minimum_duration && !(*motion.minimum_duration >= 0.0 && std::isfinite(*motion.minimum_duration)))
        throw MorvekError("planning", "The minimum duration of a low-level motion must be a finite number of "
                                      "seconds, at least 0.");

    // The start, and the goal within the position limits, as every plan
    // checks them (a goal outside them is the engine's to tell).
    const bool positions = motion.control_interface == LowLevelMotion::Position;
    // Stands for the goal position when the interface is not position control, so only the goal's
    // velocity and acceleration are checked then.
    const std::vector<double> none;
    if (!boundary_keeps_limits(robot.limits, motion.start.position, motion.start.velocity,
                               motion.start.acceleration)) {
        return tl::unexpected(PlanningError::JointLimitsExceeded);
    }
    const bool goal_inside = within_limits(motion.goal.position, robot.limits.min_position, robot.limits.max_position);
    // With position control and a goal outside the limits, no error is returned here and the goal
    // is passed to the generator. With any other interface the goal's velocity and acceleration
    // are always checked.
    if ((goal_inside || !positions) &&
        !boundary_keeps_limits(robot.limits, positions ? motion.goal.position : none, motion.goal.velocity,
                               motion.goal.acceleration)) {
        return tl::unexpected(PlanningError::JointLimitsExceeded);
    }

    timing::Input input;
    input.current_position = motion.start.position;
    input.current_velocity = motion.start.velocity;
    input.current_acceleration = motion.start.acceleration;
    input.target_position = motion.goal.position;
    input.target_velocity = motion.goal.velocity;
    input.target_acceleration = motion.goal.acceleration;
    timing::Options options;
    options.control_interface = motion.control_interface;
    options.synchronization = motion.synchronization;
    options.duration_discretization = motion.duration_discretization;
    options.control_cycle = delta_time;
    options.minimum_duration = motion.minimum_duration;

    timing::Generator generator;
    Trajectory trajectory(dof);
    timing::Error error = timing::Error::Ok;
    if (motion.intermediate_positions.empty()) {
        timing::Result result;
        error = generator.calculate(robot.limits, input, options, result);
        if (error == timing::Error::Ok) {
            // The sample count is checked from the duration before any step is written; with
            // waypoints, the segment durations are summed first for the same check.
            check_sample_count(result.duration, delta_time, dof);
            error = result.sample(delta_time, trajectory);
        }
    } else {
        std::vector<timing::Result> segments;
        error = generator.calculate_waypoints(robot.limits, input, motion.intermediate_positions, options, segments);
        if (error == timing::Error::Ok) {
            double duration = 0.0;
            for (const timing::Result& segment : segments) duration += segment.duration;
            check_sample_count(duration, delta_time, dof);
            error = timing::sample(segments, delta_time, trajectory);
        }
    }
    // Any timing failure, whether from the calculation or from sampling, is turned into the
    // matching planning error.
    if (error != timing::Error::Ok) return tl::unexpected(timing::to_planning_error(error));
    trajectory.motion = motion.name;
    // The finished samples are checked against the robot's limits once more before they are
    // returned.
    return limits_checked(std::move(trajectory), robot.limits);
}

}  // namespace morvek::planning
