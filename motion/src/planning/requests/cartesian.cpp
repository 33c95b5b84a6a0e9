#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include <morvek/error.hpp>

#include "curve.hpp"
#include "requests.hpp"

namespace morvek::planning {

namespace {

using requests_detail::JointCurve;
using requests_detail::ParameterLimits;

constexpr double kCartesianInfinity = std::numeric_limits<double>::infinity();
// Segments shorter than this [m of path length] are skipped; poses closer
// than this count as one (a path's joins, a start on the path).
constexpr double kCartesianJoin = 1e-6;
// Where the pose's rate of change along the path (per m of path length,
// rotation weighted as in the path's length) jumps by more than this, the
// path has a corner: the robot stops there.
constexpr double kCartesianCorner = 1e-3;

bool cartesian_finite(const Frame& frame) { return frame.matrix().allFinite(); }

// Translation and weighted rotation between two poses.
Eigen::Matrix<double, 6, 1> cartesian_difference(const Frame& from, const Frame& to) {
    Eigen::Matrix<double, 6, 1> out;
    out.head<3>() = to.translation() - from.translation();
    const Eigen::AngleAxisd turn(to.linear() * from.linear().transpose());
    out.tail<3>() = PathSegment::rotation_length * turn.angle() * turn.axis();
    return out;
}

// The trajectory of a motion that does not move.
Trajectory cartesian_standstill(const std::vector<double>& q) {
    Trajectory trajectory(q.size());
    trajectory.times = {0.0};
    trajectory.positions = {q};
    trajectory.velocities = {std::vector<double>(q.size(), 0.0)};
    trajectory.accelerations = {std::vector<double>(q.size(), 0.0)};
    return trajectory;
}

// Start checks shared by both kinds: the robot's one arm and a start
// position of its dof inside the limits.
Expected<const ArmView*> cartesian_start(const RobotView& robot, const std::vector<double>& start, const char* what,
                                         double delta_time) {
    requests_detail::check_delta_time(delta_time);
    const ArmView* arm = requests_detail::single_arm(robot);
    if (!arm) return tl::unexpected(PlanningError::NotSupported);
    if (start.size() != robot.dof) return tl::unexpected(PlanningError::DegreesOfFreedom);
    requests_detail::check_finite(start, what);
    if (!requests_detail::within_limits(robot.limits, start)) return tl::unexpected(PlanningError::JointLimitsExceeded);
    return arm;
}

}  // namespace

Expected<Trajectory> plan_linear(const RobotView& robot, const std::vector<double>& start, const LinearGoal& goal,
                                 Space* collision, double delta_time, const Deadline& deadline) {
    const auto arm = cartesian_start(robot, start, "start of the linear motion", delta_time);
    if (!arm) return tl::unexpected(arm.error());
    const KinematicChain& chain = (*arm)->chain;
    const std::vector<double>* goal_position = goal.position.empty() ? nullptr : &goal.position;
    if (goal_position) {
        if (goal_position->size() != robot.dof) return tl::unexpected(PlanningError::DegreesOfFreedom);
        requests_detail::check_finite(*goal_position, "goal of the linear motion");
        if (!requests_detail::within_limits(robot.limits, *goal_position))
            return tl::unexpected(PlanningError::GoalOutsideLimits);
    } else if (!cartesian_finite(goal.tcp)) {
        throw MorvekError("planning", "The goal pose of the linear motion holds a value that is not finite.");
    }
    const LinearPath line(chain.tcp(start), goal_position ? chain.tcp(*goal_position) : goal.tcp);
    const double length = line.length();

    std::vector<JointCurve> curves;
    if (length < kCartesianJoin) {
        // No line to walk: the goal must be the start.
        if (goal_position && *goal_position != start) return tl::unexpected(PlanningError::InverseKinematics);
        if (collision && !collision->config_free(start)) return tl::unexpected(PlanningError::Collision);
        return cartesian_standstill(start);
    }
    auto curve = requests_detail::walk(
        **arm, robot.limits, [&line](double s) { return line.position(s); }, length, start, goal_position, deadline);
    if (!curve) return tl::unexpected(curve.error());
    curves.push_back(std::move(*curve));
    if (collision) {
        const PlanningError outcome = requests_detail::check_curves(*collision, curves, deadline);
        if (outcome.code() != PlanningError::Success.code()) return tl::unexpected(outcome);
    }
    std::vector<requests_detail::ParameterProfile> profiles(1);
    if (!requests_detail::fastest_parameter_profile(curves.front(), robot.limits, profiles.front(), deadline)) {
        if (deadline.expired()) return tl::unexpected(PlanningError::PathNotFound);
        return tl::unexpected(PlanningError::JointLimitsExceeded);
    }
    return requests_detail::sample_curves(curves, profiles, delta_time);
}

namespace {

// A run of a path: consecutive segments without a corner between them.
struct PathRun {
    std::vector<std::shared_ptr<PathSegment>> segments;
    std::vector<double> ends;  // cumulative lengths
    double length() const { return ends.empty() ? 0.0 : ends.back(); }
    Frame pose(double s) const {
        std::size_t i = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), s) - ends.begin());
        i = std::min(i, segments.size() - 1);
        const double begin = i == 0 ? 0.0 : ends[i - 1];
        return segments[i]->position(s - begin);
    }
};

// The path split at its corners, segments without length left out. Throws
// MorvekError("planning", ...) for an empty path or one with a gap.
std::vector<PathRun> path_runs(const Path& path) {
    std::vector<std::pair<std::shared_ptr<PathSegment>, double>> segments;
    for (const auto& segment : path.segments) {
        if (!segment) throw MorvekError("planning", "The path of the motion holds an empty segment.");
        const double length = segment->length();
        if (length >= kCartesianJoin) segments.emplace_back(segment, length);
    }
    if (segments.empty()) throw MorvekError("planning", "The path of the motion is empty (it has no length).");
    std::vector<PathRun> runs(1);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& [segment, length] = segments[k];
        if (k > 0) {
            const auto& [before, before_length] = segments[k - 1];
            const Frame join = before->goal_pose();
            if (cartesian_difference(join, segment->start_pose()).norm() > kCartesianJoin)
                throw MorvekError("planning", "The path of the motion jumps between its segments " +
                                                  std::to_string(k - 1) + " and " + std::to_string(k) + ".");
            // The pose's rate along the path on both sides of the join.
            const double step_in = 1e-6 * before_length, step_out = 1e-6 * length;
            const Eigen::Matrix<double, 6, 1> rate_in =
                cartesian_difference(before->position(before_length - step_in), join) / step_in;
            const Eigen::Matrix<double, 6, 1> rate_out =
                cartesian_difference(segment->start_pose(), segment->position(step_out)) / step_out;
            if ((rate_in - rate_out).norm() > kCartesianCorner) runs.emplace_back();
        }
        PathRun& run = runs.back();
        run.segments.push_back(segment);
        run.ends.push_back(run.length() + length);
    }
    return runs;
}

// For path speed v: per run the parameter limits with the shortest profile
// that reaches v (cruising at it in the middle); false when a run has none.
bool cruise_limits(const std::vector<JointCurve>& curves, const timing::Limits& limits, double v,
                   std::vector<ParameterLimits>* chosen) {
    if (chosen) chosen->clear();
    for (const auto& curve : curves) {
        std::optional<ParameterLimits> best;
        double best_time = kCartesianInfinity;
        for (int a = 1; a <= 20; ++a) {
            const auto bounds = requests_detail::parameter_limits(curve, limits, v, a / 20.0);
            if (!bounds) continue;
            const double rise = requests_detail::rise_distance(*bounds);
            if (2.0 * rise > curve.length) continue;
            // The cruise, then rising and falling (each v/a + a/j when the
            // acceleration limit is reached, else 2 sqrt(v/j)).
            const double rise_time = v * bounds->j >= bounds->a * bounds->a ? v / bounds->a + bounds->a / bounds->j
                                                                             : 2.0 * std::sqrt(v / bounds->j);
            const double time = (curve.length - 2.0 * rise) / v + 2.0 * rise_time;
            if (time < best_time) {
                best_time = time;
                best = bounds;
            }
        }
        if (!best) return false;
        if (chosen) chosen->push_back(*best);
    }
    return true;
}

}  // namespace

Expected<Trajectory> plan_path_following(const RobotView& robot, const PathFollowingMotion& motion,
                                         const std::vector<double>& start, Space* collision, double delta_time,
                                         double& feasible_velocity, const Deadline& deadline) {
    const auto arm = cartesian_start(robot, start, "start of the path-following motion", delta_time);
    if (!arm) return tl::unexpected(arm.error());
    if (!(motion.velocity > 0.0) || !std::isfinite(motion.velocity))
        throw MorvekError("planning", "The velocity of a path-following motion must be a finite number of m/s "
                                      "above 0, not " + std::to_string(motion.velocity) + ".");
    const std::vector<double>* seed = &start;
    if (motion.reference_config) {
        if (motion.reference_config->size() != robot.dof) return tl::unexpected(PlanningError::DegreesOfFreedom);
        requests_detail::check_finite(*motion.reference_config, "reference configuration of the motion");
        seed = &*motion.reference_config;
    }
    const std::vector<PathRun> runs = path_runs(motion.path);
    const KinematicChain& chain = (*arm)->chain;

    // The first joint position: the start itself when its TCP is at the
    // path's start, else the solution nearest the seed.
    const Frame path_start = runs.front().pose(0.0);
    std::vector<double> first;
    if (cartesian_difference(chain.tcp(start), path_start).norm() <= kCurvePositionTolerance) {
        first = start;
    } else {
        auto q = chain.inverse_kinematics(path_start, *seed, robot.limits.min_position, robot.limits.max_position);
        if (!q) return tl::unexpected(PlanningError::InverseKinematics);
        first = std::move(*q);
    }
    std::vector<JointCurve> curves;
    for (const auto& run : runs) {
        if (deadline.expired()) return tl::unexpected(PlanningError::PathNotFound);
        auto curve = requests_detail::walk(
            **arm, robot.limits, [&run](double s) { return run.pose(s); }, run.length(),
            curves.empty() ? first : curves.back().q.back(), nullptr, deadline);
        if (!curve) return tl::unexpected(curve.error());
        curves.push_back(std::move(*curve));
    }
    if (collision) {
        const PlanningError outcome = requests_detail::check_curves(*collision, curves, deadline);
        if (outcome.code() != PlanningError::Success.code()) return tl::unexpected(outcome);
    }

    // The velocity: as asked when every run can cruise at it, else (soft
    // failure) the largest that can, by bisection.
    double velocity = motion.velocity;
    if (!cruise_limits(curves, robot.limits, velocity, nullptr)) {
        if (!motion.soft_failure) return tl::unexpected(PlanningError::JointLimitsExceeded);
        double lo = 0.0, hi = velocity;
        for (int i = 0; i < 100 && hi - lo > 1e-12 * hi; ++i) {
            if (deadline.expired()) return tl::unexpected(PlanningError::PathNotFound);
            const double mid = 0.5 * (lo + hi);
            (cruise_limits(curves, robot.limits, mid, nullptr) ? lo : hi) = mid;
        }
        if (!(lo > 0.0)) return tl::unexpected(PlanningError::JointLimitsExceeded);
        velocity = lo;
    }
    std::vector<ParameterLimits> bounds;
    cruise_limits(curves, robot.limits, velocity, &bounds);
    timing::Generator generator;
    std::vector<timing::Result> profiles(curves.size());
    for (std::size_t k = 0; k < curves.size(); ++k) {
        // The cruise stays at the velocity; the start and stop get what the
        // joints leave piece by piece.
        requests_detail::raise_limits(generator, curves[k], robot.limits, false, bounds[k], deadline);
        if (!requests_detail::time_parameter(generator, bounds[k], curves[k].length, profiles[k]))
            return tl::unexpected(PlanningError::Internal);
    }
    // The budget spent while the runs were timed: their profiles are not the fastest the joints allow.
    if (deadline.expired()) return tl::unexpected(PlanningError::PathNotFound);
    Trajectory trajectory = requests_detail::sample_curves(curves, profiles, delta_time);
    trajectory.motion = motion.name;
    feasible_velocity = velocity;
    return trajectory;
}

}  // namespace morvek::planning
