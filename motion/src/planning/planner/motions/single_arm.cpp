// `Motion`: a single robot's motion between exact points or regions,
// through waypoints passed without stopping, with linear sections at its
// ends, a speed cutoff, or without collision checks.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <morvek/error.hpp>

#include "context.hpp"

namespace morvek::planning::motions {

namespace detail::single_arm {

// A waypoint passed without stopping: how far [rad] the straight line
// through it reaches on either side at most, and how often that reach is
// halved when the line's edges collide before the motion stops there.
constexpr double kPassReach = 0.2;
constexpr int kPassAttempts = 4;

LossWeights weights(const Motion& motion) {
    return LossWeights{motion.path_length_loss_weight, motion.orientation_loss_weight, motion.orientation_target};
}

// The largest translational TCP speed over the samples (finite differences),
// over every arm of the robot.
double tcp_speed(const RobotView& robot, const Trajectory& trajectory) {
    double fastest = 0.0;
    for (const ArmView& arm : robot.arms) {
        Eigen::Vector3d previous;
        for (std::size_t k = 0; k < trajectory.size(); ++k) {
            const Config q(trajectory.positions[k].begin() + static_cast<std::ptrdiff_t>(arm.offset),
                           trajectory.positions[k].begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof));
            const Eigen::Vector3d p = arm.chain.tcp(q).translation();
            if (k > 0) {
                const double dt = trajectory.times[k] - trajectory.times[k - 1];
                if (dt > 0.0) fastest = std::max(fastest, (p - previous).norm() / dt);
            }
            previous = p;
        }
    }
    return fastest;
}

// The speed cutoff (each piece where the TCP is faster slowed by its
// excess) and the motion's name.
Expected<PlannedPath> finish(const RobotView& robot, const Motion& motion, PlannedPath result) {
    if (motion.cartesian_tcp_speed_cutoff) {
        const double cutoff = *motion.cartesian_tcp_speed_cutoff;
        if (!(cutoff > 0.0) || !std::isfinite(cutoff)) {
            throw MorvekError("planning", "The motion's cartesian_tcp_speed_cutoff must be a positive speed [m/s].");
        }
        bool slowed = false;
        for (std::size_t p = 0; p < result.pieces.size(); ++p) {
            Trajectory& piece = result.pieces[p];
            const double fastest = tcp_speed(robot, piece);
            if (!(fastest > cutoff)) continue;
            // Slowing a piece changes the rates at its ends: only pieces
            // from rest to rest.
            if (!at_rest(piece.velocities.front(), piece.accelerations.front()) ||
                !at_rest(piece.velocities.back(), piece.accelerations.back())) {
                return tl::make_unexpected(PlanningError::NotSupported);
            }
            const double factor = cutoff / fastest;
            const Trajectory before = std::move(piece);
            piece = before.scale(factor);
            // The points of the path passed inside the piece stay samples.
            for (std::size_t k = 1; k + 1 < before.size(); ++k) {
                if (std::find(result.path.begin(), result.path.end(), before.positions[k]) == result.path.end()) {
                    continue;
                }
                Config v = before.velocities[k], a = before.accelerations[k];
                for (double& x : v) x *= factor;
                for (double& x : a) x *= factor * factor;
                put_sample(piece, before.times[k] / factor, before.positions[k], v, a);
            }
            for (std::size_t s = 0; s < result.speed.size(); ++s) {
                if (result.piece_of[s] == p) result.speed[s] *= factor;
            }
            slowed = true;
        }
        if (slowed) {
            result.trajectory = result.pieces.front();
            for (std::size_t p = 1; p < result.pieces.size(); ++p) result.trajectory.append(result.pieces[p]);
        }
    }
    result.trajectory.motion = motion.name;
    return result;
}

// The state of the robot at an exact point whose joints are `q`: a
// waypoint's (or a multi-robot point's only entry's) velocity and
// acceleration, else at rest.
Waypoint state_at(const ExactWaypoint& point, const Config& q) {
    const Waypoint* given = std::get_if<Waypoint>(&point);
    if (const auto* multi = std::get_if<MultiRobotPoint>(&point); multi && multi->size() == 1) {
        given = std::get_if<Waypoint>(&multi->begin()->second);
    }
    Waypoint state(q);
    if (given && !given->velocity.empty()) state.velocity = given->velocity;
    if (given && !given->acceleration.empty()) state.acceleration = given->acceleration;
    return state;
}

// Without collision checks: the timing engine through every point, without
// stopping at the waypoints; from the start's state to the goal's. Where a
// waypoint gives a velocity or acceleration, leg by leg, each from one
// point's state to the next one's, so that the motion passes each waypoint
// in the state it gives.
Expected<void> unchecked_free_part(Context& context, const RobotView& robot, const std::vector<ExactWaypoint>& points,
                                   PlannedPath& result) {
    JointPath corners;
    std::vector<Waypoint> states;
    Config seed = robot.current;
    for (const auto& point : points) {
        auto q = joints_at(robot, point, corners.empty() ? seed : corners.back());
        if (!q) return tl::make_unexpected(q.error());
        states.push_back(state_at(point, *q));
        corners.push_back(std::move(*q));
    }
    const bool passes_moving = std::any_of(points.begin() + 1, points.end() - 1, moves);
    for (std::size_t from = 0, to = passes_moving ? 1 : corners.size() - 1; to < corners.size(); from = to++) {
        LowLevelMotion motion("", nullptr);
        motion.start = states[from];
        motion.goal = states[to];
        motion.intermediate_positions.assign(corners.begin() + static_cast<std::ptrdiff_t>(from + 1),
                                             corners.begin() + static_cast<std::ptrdiff_t>(to));
        auto planned = plan_low_level(robot, motion, context.delta_time());
        if (!planned) return tl::make_unexpected(planned.error());
        result.append(std::move(*planned),
                      JointPath(corners.begin() + static_cast<std::ptrdiff_t>(from),
                                corners.begin() + static_cast<std::ptrdiff_t>(to + 1)),
                      false, 1.0);
    }
    return {};
}

// Appends to `through` (whose last point the motion comes from) a point
// `at` to be passed exactly, towards `next`, with the tolerances of the
// corners it adds: at the middle of a short straight line along the
// bisector of the two directions, where the motion keeps its speed; the
// line's ends are blended corners. The line's edges to the neighbours are
// checked and its reach halved while they collide; at last (or where the
// path turns back) the motion stops on the point.
void pass_point(PlanChecks& checks, const Config& at, const Config& next, JointPath& through,
                std::vector<double>& corners, std::vector<std::size_t>& exact) {
    const Config& previous = through.back();
    const std::size_t dof = at.size();
    double in = 0.0, out = 0.0;
    for (std::size_t j = 0; j < dof; ++j) {
        in += (at[j] - previous[j]) * (at[j] - previous[j]);
        out += (next[j] - at[j]) * (next[j] - at[j]);
    }
    in = std::sqrt(in);
    out = std::sqrt(out);
    Config tangent(dof, 0.0);
    double length = 0.0;
    if (in > kSamePoint && out > kSamePoint) {
        for (std::size_t j = 0; j < dof; ++j) {
            tangent[j] = (at[j] - previous[j]) / in + (next[j] - at[j]) / out;
            length += tangent[j] * tangent[j];
        }
        length = std::sqrt(length);
    }
    if (length > kSamePoint) {
        for (double& t : tangent) t /= length;
        const timing::Limits& limits = checks.robot.limits;
        double reach = std::min({kPassReach, 0.5 * in, 0.5 * out});
        for (int attempt = 0; attempt < kPassAttempts; ++attempt, reach /= 2.0) {
            Config before(dof), after(dof);
            for (std::size_t j = 0; j < dof; ++j) {
                before[j] = at[j] - reach * tangent[j];
                after[j] = at[j] + reach * tangent[j];
            }
            if (!within_limits(before, limits.min_position, limits.max_position) ||
                !within_limits(after, limits.min_position, limits.max_position)) {
                continue;
            }
            if (checks.edge_free(previous, before) && checks.edge_free(before, at) && checks.edge_free(at, after) &&
                checks.edge_free(after, next)) {
                through.insert(through.end(), {before, at, after});
                exact.push_back(through.size() - 2);
                // The point itself is no corner (straight through): any
                // tolerance passes it at speed.
                corners.insert(corners.end(), 3, plan_detail::kBlendTolerance);
                return;
            }
        }
    }
    through.push_back(at);
    exact.push_back(through.size() - 1);
    corners.push_back(0.0);
}

// The instants at which the timed polyline is on the points `exact` of
// `through` (the end of the straight part before a point, or the middle
// of its blend), each with its point; none when the timing dropped
// repeated points.
std::vector<std::pair<double, std::size_t>> pass_instants(const timing::PathTrajectory& timed,
                                                          const JointPath& through,
                                                          const std::vector<std::size_t>& exact) {
    std::vector<std::pair<double, std::size_t>> instants;
    if (timed.waypoints().size() != through.size()) return instants;
    for (std::size_t index : exact) {
        std::optional<double> at;
        for (const timing::PathPiece& piece : timed.pieces()) {
            if (piece.blend && piece.segment == index) at = piece.start_time + 0.5 * piece.duration;
            if (!piece.blend && piece.segment + 1 == index) at = piece.start_time + piece.duration;
        }
        if (at) instants.emplace_back(*at, index);
    }
    return instants;
}

// Puts the passed points into the trajectory as samples of their own;
// the state there from the timing, the position exactly the point's.
void add_samples(Trajectory& trajectory, const TimedPath& timed, const JointPath& through,
                 const std::vector<std::pair<double, std::size_t>>& instants) {
    const std::size_t dof = trajectory.degrees_of_freedom;
    Config q(dof), v(dof), a(dof);
    for (const auto& [time, index] : instants) {
        timed.polyline->at_time(time, q.data(), v.data(), a.data());
        // Not on the point (rounding aside): leave the samples as they are.
        double off = 0.0;
        for (std::size_t j = 0; j < dof; ++j) off = std::max(off, std::fabs(q[j] - through[index][j]));
        if (off <= kSamePoint) put_sample(trajectory, time, through[index], v, a);
    }
}

// Legs planned one after the other (each from rest to rest, but perhaps
// the first's start and the last's end) as one trajectory that passes
// the points between them exactly without stopping: rest to rest, by the
// path-following timing along the legs' polyline, where each such point
// lies on a short straight line of its own (`pass_point`) and the legs'
// corners are blended; otherwise by the timing engine through every
// corner exactly. Either way every sample and the steps between them are
// checked.
// When neither holds, or a leg ends moving (a waypoint with a velocity),
// the legs are kept as they are, each going on from the state the one
// before ended in.
PlannedPath through_waypoints(Context& context, const RobotView& robot, PlannedPath legs) {
    if (legs.pieces.size() < 2) return legs;
    for (std::size_t p = 0; p + 1 < legs.pieces.size(); ++p) {
        const Trajectory& piece = legs.pieces[p];
        if (!at_rest(piece.velocities.back(), piece.accelerations.back())) return legs;
    }
    const Trajectory& whole = legs.trajectory;
    const Boundary start{whole.positions.front(), whole.velocities.front(), whole.accelerations.front()};
    const Boundary goal{whole.positions.back(), whole.velocities.back(), whole.accelerations.back()};
    const Deadline& deadline = context.clock.deadline;
    PlanChecks checks(context.snapshot, robot, {robot.scene_index}, context.workspace);
    const JointPath& path = legs.path;
    JointPath through;
    std::vector<std::size_t> exact;  // the passed points' places in `through`
    Expected<TimedPath> timed = tl::make_unexpected(PlanningError::PathNotFound);
    if (start.at_rest() && goal.at_rest()) {
        through.push_back(path.front());
        std::vector<double> corners;
        for (std::size_t i = 1; i + 1 < path.size(); ++i) {
            if (legs.piece_of[i - 1] == legs.piece_of[i]) {  // a corner of the leg's own
                through.push_back(path[i]);
                corners.push_back(plan_detail::kBlendTolerance);
                continue;
            }
            pass_point(checks, path[i], path[i + 1], through, corners, exact);
        }
        through.push_back(path.back());
        timed = time_corners_checked(checks, through, std::move(corners), deadline);
    } else {
        through = path;
        timed = time_path_checked(checks, path, start, goal, deadline);
    }
    if (!timed) return legs;
    std::vector<std::pair<double, std::size_t>> instants;  // when each passed point is reached
    if (timed->polyline) instants = pass_instants(*timed->polyline, through, exact);
    auto sampled = sampled_trajectory(std::move(*timed), context.delta_time());
    if (!sampled) return legs;
    if (!instants.empty()) add_samples(*sampled, *timed, through, instants);
    // Every sample and the steps between them: the straight parts were
    // checked as edges at the resolution, the samples fall elsewhere.
    if (!checks.trajectory_free(*sampled, true)) return legs;
    PlannedPath joined;
    joined.append(std::move(*sampled), through, false, 1.0);
    return joined;
}

// A motion between exact points: its sections, its free part through the
// waypoints (or along its initial waypoints, or unchecked), joined.
Expected<PlannedPath> shaped_motion(Context& context, const RobotView& robot, const Motion& motion,
                                    const ExactWaypoint& from, const ExactWaypoint& to) {
    const bool check = !motion.ignore_collisions;
    const LossWeights loss = weights(motion);
    PlannedPath result;
    // A linear section runs from rest to rest: it cannot start at a moving
    // start, nor end at a moving goal.
    const bool moving_start = moves(from), moving_goal = moves(to);
    if ((motion.linear_retraction && moving_start) || (motion.linear_approach && moving_goal)) {
        return tl::make_unexpected(PlanningError::NotSupported);
    }
    // The free part's ends: after the retraction, before the approach (a
    // moving end stays the state it gives).
    ExactWaypoint free_from = from, free_to = to;
    Config q_start, q_goal;
    const bool needs_start = motion.linear_retraction || motion.ignore_collisions || motion.initial_waypoints;
    if (needs_start) {
        auto q = joints_at(robot, from, robot.current);
        if (!q) return tl::make_unexpected(q.error());
        q_start = std::move(*q);
        if (!moving_start) free_from = q_start;
    }
    const bool needs_goal = motion.linear_approach || motion.ignore_collisions || motion.initial_waypoints;
    if (needs_goal) {
        auto q = joints_at(robot, to, needs_start ? q_start : robot.current);
        if (!q) return tl::make_unexpected(q.error());
        q_goal = std::move(*q);
        if (!moving_goal) free_to = q_goal;
    }
    if ((motion.linear_retraction || motion.linear_approach) && robot.arms.size() != 1) {
        return tl::make_unexpected(PlanningError::NotSupported);
    }
    // The approach is planned first (backwards from the goal: its start is
    // where the free part must end), appended last.
    std::optional<Trajectory> approach;
    JointPath approach_corners;
    if (motion.linear_approach) {
        auto section = end_section(context, robot, *motion.linear_approach, q_goal, check, true);
        if (!section) return tl::make_unexpected(section.error());
        approach = std::move(*section);
        approach_corners = {approach->positions.front(), approach->positions.back()};
        free_to = approach->positions.front();
    }
    std::optional<Trajectory> retraction;
    if (motion.linear_retraction) {
        auto section = end_section(context, robot, *motion.linear_retraction, q_start, check, false);
        if (!section) return tl::make_unexpected(section.error());
        retraction = std::move(*section);
        free_from = retraction->positions.back();
    }
    // The free part: through the waypoints.
    std::vector<ExactWaypoint> points{free_from};
    points.insert(points.end(), motion.waypoints.begin(), motion.waypoints.end());
    points.push_back(free_to);
    PlannedPath free;
    JointPath corners;  // the free part's corners as planned (the timing engine's to pass exactly)
    if (motion.ignore_collisions) {
        auto planned = unchecked_free_part(context, robot, points, free);
        if (!planned) return tl::make_unexpected(planned.error());
    } else {
        bool guided = false;
        // The initial path is timed from rest to rest.
        if (motion.initial_waypoints && motion.waypoints.empty() && !moving_start && !moving_goal) {
            JointPath path{std::get<std::vector<double>>(free_from)};
            for (const auto& waypoint : *motion.initial_waypoints) {
                auto q = joints_at(robot, waypoint, path.back());
                if (!q) return tl::make_unexpected(q.error());
                path.push_back(std::move(*q));
            }
            path.push_back(std::get<std::vector<double>>(free_to));
            guided = context.guided_leg(robot, std::move(path), loss, free);
        }
        // Leg by leg, each from the state the last one ended in (at rest,
        // or a waypoint's velocity and acceleration); then timed again as
        // one motion that passes the waypoints without stopping.
        PlannedPath legs;
        for (std::size_t i = 0; !guided && i + 1 < points.size(); ++i) {
            const ExactWaypoint leg_start = i == 0 ? own_point(context.snapshot, robot, points[i])
                                                   : own_point(context.snapshot, robot, end_state(legs.trajectory));
            auto leg = context.free_leg(leg_start, own_point(context.snapshot, robot, points[i + 1]), loss, legs);
            if (!leg) return tl::make_unexpected(leg.error());
        }
        if (!guided) {
            corners = legs.path;
            free = through_waypoints(context, robot, std::move(legs));
        }
    }
    // The sections joined to the free part without stopping where they
    // ask for it, else with a stop at each transition.
    const LinearSection* smooth_retraction =
        retraction && motion.linear_retraction->smooth_transition ? &*motion.linear_retraction : nullptr;
    const LinearSection* smooth_approach =
        approach && motion.linear_approach->smooth_transition ? &*motion.linear_approach : nullptr;
    std::optional<PlannedPath> joined;
    if (smooth_retraction || smooth_approach) {
        joined = smooth_sections(context, robot, smooth_retraction, q_start, smooth_approach, q_goal,
                                 corners.empty() ? free.path : corners, check);
    }
    if (retraction && !(joined && smooth_retraction)) {
        result.append(std::move(*retraction), {q_start, free.path.front()},
                      motion.linear_retraction->approximation == LinearSection::Approximation::Never,
                      section_speed(*motion.linear_retraction));
    }
    result.append(joined ? std::move(*joined) : std::move(free));
    if (approach && !(joined && smooth_approach)) {
        result.append(std::move(*approach), approach_corners,
                      motion.linear_approach->approximation == LinearSection::Approximation::Never,
                      section_speed(*motion.linear_approach));
    }
    context.report.intermediate.assign(result.path.begin() + 1, result.path.end() - 1);
    return finish(robot, motion, std::move(result));
}

// The motion before its samples are checked against the limits: a region
// end resolved first (or planned by the point-to-point plan), given ends
// in place of its own.
Expected<PlannedPath> unchecked(Context& context, const Motion& motion, const std::optional<ExactWaypoint>& start,
                                const std::optional<ExactWaypoint>& goal) {
    const RobotView& robot = robot_of(context.snapshot, motion.robot.get());
    if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    if (context.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
    for (const auto& [given, own] : {std::pair{&start, &motion.start}, std::pair{&goal, &motion.goal}}) {
        if (!*given) continue;
        auto matches = lies_in(robot, *own, **given);
        if (!matches) return tl::make_unexpected(matches.error());
        if (!*matches) return tl::make_unexpected(PlanningError::WaypointRegionMismatch);
    }
    const WaypointOrRegion from = start ? as_point(*start) : motion.start;
    const WaypointOrRegion to = goal ? as_point(*goal) : motion.goal;
    const auto exact_from = as_exact(from);
    const auto exact_to = as_exact(to);
    const bool shaped = !motion.waypoints.empty() || motion.linear_retraction || motion.linear_approach ||
                        motion.ignore_collisions || motion.initial_waypoints;
    if ((!exact_from || !exact_to) && shaped) {
        // A region is resolved to a state first; the rest as between exact points.
        if (context.snapshot.robots.size() != 1) return tl::make_unexpected(PlanningError::NotSupported);
        std::optional<ExactWaypoint> resolved_from = exact_from, resolved_to = exact_to;
        if (!resolved_from) {
            auto state =
                region_waypoint(context.workspace, context.snapshot, from, std::nullopt, !motion.ignore_collisions);
            if (!state) return tl::make_unexpected(state.error());
            resolved_from = ExactWaypoint{std::move(*state)};
        }
        if (!resolved_to) {
            auto q_from = joints_at(robot, *resolved_from, robot.current);
            if (!q_from) return tl::make_unexpected(q_from.error());
            auto state = region_waypoint(context.workspace, context.snapshot, to, *q_from, !motion.ignore_collisions);
            if (!state) return tl::make_unexpected(state.error());
            resolved_to = ExactWaypoint{std::move(*state)};
        }
        return shaped_motion(context, robot, motion, *resolved_from, *resolved_to);
    }
    if (!exact_from || !exact_to) {
        // A region: the point-to-point plan, which reads regions itself.
        if (context.snapshot.robots.size() != 1) return tl::make_unexpected(PlanningError::NotSupported);
        auto planned =
            plan_points(context.workspace, context.snapshot, from, to, weights(motion), context.report, context.clock);
        if (!planned) return tl::make_unexpected(planned.error());
        PlannedPath result;
        JointPath corners{planned->positions.front()};
        corners.insert(corners.end(), context.report.intermediate.begin(), context.report.intermediate.end());
        corners.push_back(planned->positions.back());
        result.append(std::move(*planned), corners, false, 1.0);
        return finish(robot, motion, std::move(result));
    }
    return shaped_motion(context, robot, motion, *exact_from, *exact_to);
}

}  // namespace detail::single_arm

Expected<PlannedPath> planned_motion(Context& context, const Motion& motion, const std::optional<ExactWaypoint>& start,
                                     const std::optional<ExactWaypoint>& goal) {
    const RobotView& robot = robot_of(context.snapshot, motion.robot.get());
    for (const auto& [given, own] : {std::pair{&start, &motion.start}, std::pair{&goal, &motion.goal}}) {
        if (*given ? cannot_brake(robot, **given) : cannot_brake(robot, *own)) {
            return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        }
    }
    return limits_kept(robot, detail::single_arm::unchecked(context, motion, start, goal));
}

}  // namespace morvek::planning::motions

namespace morvek {

Expected<Trajectory> Planner::plan(const Motion& motion, const std::optional<ExactWaypoint>& start,
                                   const std::optional<ExactWaypoint>& goal) {
    return plan(snapshot(), motion, start, goal);
}

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const Motion& motion,
                                   const std::optional<ExactWaypoint>& start,
                                   const std::optional<ExactWaypoint>& goal) {
    namespace motions = planning::motions;
    return motions::trajectory_of(
        motions::run(*state_, motions::checked_snapshot(snapshot), [&](motions::Context& context) {
            return motions::planned_motion(context, motion, start, goal);
        }));
}

std::shared_future<Expected<Trajectory>> Planner::plan_async(const Motion& motion,
                                                             const std::optional<ExactWaypoint>& start,
                                                             const std::optional<ExactWaypoint>& goal) {
    namespace motions = planning::motions;
    auto taken = snapshot();
    return planning::plan_async_task(
        state_, [taken = std::move(taken), motion, start, goal](planning::PlannerState& state) {
            return motions::trajectory_of(motions::run(state, *taken, [&](motions::Context& context) {
                return motions::planned_motion(context, motion, start, goal);
            }));
        });
}

Expected<PathCommand> Planner::plan_path(const Motion& motion, const std::optional<ExactWaypoint>& start,
                                         const std::optional<ExactWaypoint>& goal) {
    return plan_path(snapshot(), motion, start, goal);
}

Expected<PathCommand> Planner::plan_path(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                         const Motion& motion, const std::optional<ExactWaypoint>& start,
                                         const std::optional<ExactWaypoint>& goal) {
    namespace motions = planning::motions;
    return motions::command_of(
        motions::run(*state_, motions::checked_snapshot(snapshot), [&](motions::Context& context) {
            return motions::planned_motion(context, motion, start, goal);
        }));
}

}  // namespace morvek
