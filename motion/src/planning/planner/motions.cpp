// The planner's motion requests: the registry of named motions, the
// overloads of `plan`, `plan_async` and `plan_path` for each kind of request,
// and sequences. The rules are in the library's README ("Motion requests").

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <morvek/error.hpp>
#include <morvek/planner.hpp>

#include "../requests/curve.hpp"
#include "../requests/requests.hpp"
#include "dynamic.hpp"
#include "limits.hpp"
#include "plan.hpp"
#include "registry.hpp"

namespace morvek {

namespace planning {

namespace motions_detail {

// Two positions (or TCP poses) closer than this are the same point.
constexpr double kSamePoint = 1e-6;
// A coordinated motion too fast for its follower is slowed by the excess
// times this margin, at most this many times.
constexpr double kCoordinationMargin = 1.05;
constexpr int kCoordinationAttempts = 8;
// A waypoint passed without stopping: how far [rad] the straight line
// through it reaches on either side at most, and how often that reach is
// halved when the line's edges collide before the motion stops there.
constexpr double kPassReach = 0.2;
constexpr int kPassAttempts = 4;

const RobotView& motions_robot(const Snapshot& snapshot, const Robot* robot) {
    const RobotView* view = robot ? snapshot.find(robot) : snapshot.find(std::string());
    if (view) return *view;
    if (robot) {
        throw MorvekError("planning", "The motion's robot " + robot->name + " is not in the planner's environment.");
    }
    throw MorvekError("planning", "The motion names no robot and the planner's environment has " +
                                      std::to_string(snapshot.robots.size()) + " robots.");
}

void motions_check_delta_time(const Settings& settings) {
    if (!(settings.delta_time > 0.0) || !std::isfinite(settings.delta_time)) {
        throw MorvekError("planning", "The planner's delta_time must be a positive number of seconds.");
    }
}

bool motions_finite(const Config& q) {
    return std::all_of(q.begin(), q.end(), [](double v) { return std::isfinite(v); });
}

// The joint position of an exact point for the robot: a joint list, a
// waypoint's position, a TCP pose by inverse kinematics (the solution nearest
// `seed`, or its reference configuration), a multi-robot point's entry for
// the robot (or its only arm).
Expected<Config> motions_joints(const RobotView& robot, const ExactWaypoint& point, const Config& seed) {
    const auto joints = [&](const Config& q) -> Expected<Config> {
        if (q.size() != robot.dof) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
        if (!motions_finite(q)) throw MorvekError("planning", "A point of the motion holds a value that is not finite.");
        return q;
    };
    const auto cartesian = [&](const CartesianWaypoint& pose) -> Expected<Config> {
        if (robot.arms.size() != 1) return tl::make_unexpected(PlanningError::NotSupported);
        const ArmView& arm = robot.arms.front();
        Config reference = seed;
        if (pose.reference_config) {
            if (pose.reference_config->size() != arm.dof) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
            reference = *pose.reference_config;
        }
        auto solutions =
            arm.chain.inverse_kinematics_all(Frame(pose.origin * pose.position), reference, arm.min_position,
                                             arm.max_position);
        if (solutions.empty()) return tl::make_unexpected(PlanningError::InverseKinematics);
        return solutions.front();
    };
    if (const auto* q = std::get_if<std::vector<double>>(&point)) return joints(*q);
    if (const auto* waypoint = std::get_if<Waypoint>(&point)) return joints(waypoint->position);
    if (const auto* pose = std::get_if<CartesianWaypoint>(&point)) return cartesian(*pose);
    const auto& multi = std::get<MultiRobotPoint>(point);
    for (const auto& [key, value] : multi) {
        const bool own = key == robot.name || (robot.arms.size() == 1 && key == robot.arms.front().name);
        if (!own) continue;
        if (multi.size() != 1) break;
        return std::visit([&](const auto& v) { return motions_joints(robot, ExactWaypoint{v}, seed); }, value);
    }
    return tl::make_unexpected(PlanningError::NotSupported);
}

// The TCP pose of an arm at the whole robot's joints `q`.
Frame motions_arm_tcp(const ArmView& arm, const Config& q) {
    return arm.chain.tcp(Config(q.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                                q.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof)));
}

// The arm of that name; throws MorvekError for a name the robot has no arm of.
const ArmView& motions_arm(const RobotView& robot, const std::string& name) {
    for (const ArmView& arm : robot.arms) {
        if (arm.name == name) return arm;
    }
    throw MorvekError("planning", "The robot " + robot.name + " has no arm named " + name + ".");
}

// The whole robot's joints at an exact point; the parts a multi-robot point
// does not name keep their values in `base` (TCP poses: the IK solution
// nearest there).
Expected<Config> motions_full(const RobotView& robot, const ExactWaypoint& point, const Config& base) {
    const auto* multi = std::get_if<MultiRobotPoint>(&point);
    if (!multi) return motions_joints(robot, point, base);
    Config q = base;
    for (const auto& [key, value] : *multi) {
        const ExactWaypoint entry = std::visit([](const auto& v) { return ExactWaypoint{v}; }, value);
        if (key == robot.name) {
            auto whole = motions_joints(robot, entry, base);
            if (!whole) return whole;
            q = std::move(*whole);
            continue;
        }
        const ArmView& arm = motions_arm(robot, key);
        RobotView single;
        single.name = arm.name;
        single.dof = arm.dof;
        single.arms = {arm};
        const Config seed(base.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                          base.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof));
        auto part = motions_joints(single, entry, seed);
        if (!part) return tl::make_unexpected(part.error());
        std::copy(part->begin(), part->end(), q.begin() + static_cast<std::ptrdiff_t>(arm.offset));
    }
    return q;
}

// A point as `plan_points` reads it for this robot alone: keyed by the
// robot's name when the environment has other robots (which then keep
// their places).
ExactWaypoint motions_own(const Snapshot& snapshot, const RobotView& robot, const ExactWaypoint& point) {
    if (snapshot.robots.size() == 1 || std::holds_alternative<MultiRobotPoint>(point)) return point;
    MultiRobotPoint keyed;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (!std::is_same_v<T, MultiRobotPoint>) keyed.emplace(robot.name, value);
        },
        point);
    return keyed;
}

WaypointOrRegion motions_point(const ExactWaypoint& point) {
    return std::visit([](const auto& value) -> WaypointOrRegion { return value; }, point);
}

std::optional<ExactWaypoint> motions_exact(const WaypointOrRegion& point) {
    return std::visit(
        [](const auto& value) -> std::optional<ExactWaypoint> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Region> || std::is_same_v<T, CartesianRegion>) {
                return std::nullopt;
            } else {
                return ExactWaypoint{value};
            }
        },
        point);
}

// Whether `given` (an exact point) lies in the motion's own point: within
// its region, or the same exact point.
Expected<bool> motions_matches(const RobotView& robot, const WaypointOrRegion& own, const ExactWaypoint& given) {
    auto q = motions_joints(robot, given, robot.current);
    if (!q) return tl::make_unexpected(q.error());
    if (const auto* region = std::get_if<Region>(&own)) {
        const Waypoint* waypoint = std::get_if<Waypoint>(&given);
        return region->is_within(waypoint ? *waypoint : Waypoint(*q));
    }
    if (const auto* region = std::get_if<CartesianRegion>(&own)) {
        if (robot.arms.size() != 1) return tl::make_unexpected(PlanningError::NotSupported);
        return plan_detail::pose_in_region(robot.arms.front().chain.tcp(*q), *region);
    }
    return true;  // an exact point of the motion is replaced by the given one
}

// The largest translational TCP speed over the samples (finite differences),
// over every arm of the robot.
double motions_tcp_speed(const RobotView& robot, const Trajectory& trajectory) {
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

// A planned motion: its trajectory and the joint path it follows (start,
// corners, goal) with, per segment, whether it is a Cartesian line and its
// speed relative to the motion.
struct PlannedPath {
    Trajectory trajectory;
    JointPath path;
    std::vector<bool> linear;
    std::vector<double> speed;
    // The pieces the trajectory was joined from (each from rest to rest but
    // perhaps the first's start and the last's end), and each segment's piece.
    std::vector<Trajectory> pieces;
    std::vector<std::size_t> piece_of;

    void append(Trajectory piece, const JointPath& corners, bool is_linear, double piece_speed) {
        if (trajectory.size() == 0) {
            trajectory = piece;
            path.push_back(corners.front());
        } else {
            trajectory.append(piece);
        }
        for (std::size_t i = 1; i < corners.size(); ++i) {
            path.push_back(corners[i]);
            linear.push_back(is_linear);
            speed.push_back(piece_speed);
            piece_of.push_back(pieces.size());
        }
        pieces.push_back(std::move(piece));
    }

    // The pieces as one (timed as one motion).
    void merge() {
        pieces.assign(1, trajectory);
        piece_of.assign(piece_of.size(), 0);
    }

    // Appends `other` piece by piece; each segment keeps its own kind and
    // speed (a merged piece holds sections and free segments alike).
    void append(PlannedPath other) {
        std::size_t segment = 0;
        for (std::size_t p = 0; p < other.pieces.size(); ++p) {
            const std::size_t first = segment, here = linear.size();
            JointPath corners{other.path[segment]};
            for (; segment < other.piece_of.size() && other.piece_of[segment] == p; ++segment)
                corners.push_back(other.path[segment + 1]);
            append(std::move(other.pieces[p]), corners, false, 1.0);
            for (std::size_t k = first; k < segment; ++k) {
                linear[here + k - first] = other.linear[k];
                speed[here + k - first] = other.speed[k];
            }
        }
    }
};

// Whether a point is a moving waypoint of the robot, within its position
// limits, that the robot cannot brake from within its limits. Every plan
// refuses such a start or goal, also those that run from or to rest there
// (linear lines, motions with sections or without collision checks).
template <typename Point>
bool motions_cannot_brake(const RobotView& robot, const Point& point) {
    const auto* waypoint = std::get_if<Waypoint>(&point);
    return waypoint && waypoint->position.size() == robot.dof &&
           within_limits(waypoint->position, robot.limits.min_position, robot.limits.max_position) &&
           !boundary_keeps_limits(robot.limits, waypoint->position, waypoint->velocity, waypoint->acceleration);
}

bool motions_at_rest(const std::vector<double>& velocity, const std::vector<double>& acceleration) {
    const auto zero = [](double v) { return v == 0.0; };
    return std::all_of(velocity.begin(), velocity.end(), zero) &&
           std::all_of(acceleration.begin(), acceleration.end(), zero);
}

class MotionPlanning {
public:
    MotionPlanning(PlanWorkspace& workspace, const Snapshot& snapshot, PlanReport& report,
                   std::shared_ptr<const MotionPlan> roadmap)
        : workspace_(workspace), snapshot_(snapshot), report_(report), roadmap_(std::move(roadmap)) {
        motions_check_delta_time(snapshot.settings);
        check_settings(snapshot.settings);
        // One clock for the whole call: every motion, leg and timing of it.
        const auto began = std::chrono::steady_clock::now();
        clock_ = plan_clock(snapshot.settings, began);
        began_ = began;
        minimum_ = clock_.minimum;
    }

    // The minimum budget spread over a sequence: motion `index` of `count`
    // improves until its share of the minimum (counted from the call's
    // start) is spent, never beyond the call's deadline.
    void share_minimum(std::size_t index, std::size_t count) {
        const double share = static_cast<double>(index + 1) / static_cast<double>(count);
        clock_.minimum = began_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>((minimum_ - began_) * share);
        if (clock_.deadline.at()) clock_.minimum = std::min(clock_.minimum, *clock_.deadline.at());
    }

    // Whether the call's budget is spent: a request not begun then is not planned.
    bool expired() const { return clock_.deadline.expired(); }

    Expected<Trajectory> low_level(const LowLevelMotion& motion, const std::optional<Config>& start) {
        const RobotView& robot = motions_robot(snapshot_, motion.robot.get());
        if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        if (expired()) return tl::make_unexpected(PlanningError::PathNotFound);
        if (!start) return plan_low_level(robot, motion, delta_time());
        LowLevelMotion from = motion;
        from.start = Waypoint(*start);
        return plan_low_level(robot, from, delta_time());
    }

    Expected<Trajectory> linear(const LinearMotion& motion, const std::optional<Config>& start) {
        const RobotView& robot = motions_robot(snapshot_, motion.robot.get());
        if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        if (expired()) return tl::make_unexpected(PlanningError::PathNotFound);
        Config q0;
        if (start) {
            q0 = *start;
        } else {
            auto resolved = motions_joints(robot, motion.start, robot.current);
            if (!resolved) return tl::make_unexpected(resolved.error());
            q0 = std::move(*resolved);
            if (motions_cannot_brake(robot, motion.start)) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        }
        Expected<LinearGoal> goal = linear_goal(robot, motion.goal, q0);
        if (!goal) return tl::make_unexpected(goal.error());
        auto planned = linear_section(robot, q0, *goal, !motion.ignore_collisions);
        if (planned) planned->motion = motion.name;
        return limits_checked(std::move(planned), robot.limits);
    }

    Expected<Trajectory> path_following(const PathFollowingMotion& motion, const std::optional<Config>& start,
                                      double& feasible_velocity) {
        const RobotView& robot = motions_robot(snapshot_, motion.robot.get());
        if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        if (expired()) return tl::make_unexpected(PlanningError::PathNotFound);
        const Config q0 = start ? *start : robot.current;
        double achieved = feasible_velocity;  // written only when the plan succeeds
        Expected<Trajectory> planned;
        if (!motion.check_collision) {
            planned = plan_path_following(robot, motion, q0, nullptr, delta_time(), achieved);
        } else {
            PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
            Space& space = checks.search_space(q0, {q0});
            planned = plan_path_following(robot, motion, q0, &space, delta_time(), achieved);
            if (planned && !checks.dynamic_free(*planned)) return tl::make_unexpected(PlanningError::PathNotFound);
        }
        planned = limits_checked(std::move(planned), robot.limits);
        if (planned) feasible_velocity = achieved;
        return planned;
    }

    // Every kind of motion below is checked in the end: each sample within
    // the robot's limits, else `JointLimitsExceeded`.
    Expected<PlannedPath> motion(const Motion& motion, const std::optional<ExactWaypoint>& start,
                                 const std::optional<ExactWaypoint>& goal) {
        const RobotView& robot = motions_robot(snapshot_, motion.robot.get());
        for (const auto& [given, own] : {std::pair{&start, &motion.start}, std::pair{&goal, &motion.goal}}) {
            if (*given ? motions_cannot_brake(robot, **given) : motions_cannot_brake(robot, *own)) {
                return tl::make_unexpected(PlanningError::JointLimitsExceeded);
            }
        }
        return path_checked(robot, planned_motion(motion, start, goal));
    }

    Expected<PlannedPath> bimanual(const BimanualMotion& motion, const std::optional<Config>& start) {
        return path_checked(motions_robot(snapshot_, motion.robot.get()), planned_bimanual(motion, start));
    }

    Expected<PlannedPath> planned_motion(const Motion& motion, const std::optional<ExactWaypoint>& start,
                               const std::optional<ExactWaypoint>& goal) {
        const RobotView& robot = motions_robot(snapshot_, motion.robot.get());
        if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        if (expired()) return tl::make_unexpected(PlanningError::PathNotFound);
        for (const auto& [given, own] : {std::pair{&start, &motion.start}, std::pair{&goal, &motion.goal}}) {
            if (!*given) continue;
            auto matches = motions_matches(robot, *own, **given);
            if (!matches) return tl::make_unexpected(matches.error());
            if (!*matches) return tl::make_unexpected(PlanningError::WaypointRegionMismatch);
        }
        const WaypointOrRegion from = start ? motions_point(*start) : motion.start;
        const WaypointOrRegion to = goal ? motions_point(*goal) : motion.goal;
        const auto exact_from = motions_exact(from);
        const auto exact_to = motions_exact(to);
        const bool shaped = !motion.waypoints.empty() || motion.linear_retraction || motion.linear_approach ||
                            motion.ignore_collisions || motion.initial_waypoints;
        if ((!exact_from || !exact_to) && shaped) {
            // A region is resolved to a state first; the rest as between exact points.
            if (snapshot_.robots.size() != 1) return tl::make_unexpected(PlanningError::NotSupported);
            std::optional<ExactWaypoint> resolved_from = exact_from, resolved_to = exact_to;
            if (!resolved_from) {
                auto state = region_waypoint(workspace_, snapshot_, from, std::nullopt, !motion.ignore_collisions);
                if (!state) return tl::make_unexpected(state.error());
                resolved_from = ExactWaypoint{std::move(*state)};
            }
            if (!resolved_to) {
                auto q_from = motions_joints(robot, *resolved_from, robot.current);
                if (!q_from) return tl::make_unexpected(q_from.error());
                auto state = region_waypoint(workspace_, snapshot_, to, *q_from, !motion.ignore_collisions);
                if (!state) return tl::make_unexpected(state.error());
                resolved_to = ExactWaypoint{std::move(*state)};
            }
            return shaped_motion(robot, motion, *resolved_from, *resolved_to);
        }
        if (!exact_from || !exact_to) {
            // A region: the point-to-point plan, which reads regions itself.
            if (snapshot_.robots.size() != 1) return tl::make_unexpected(PlanningError::NotSupported);
            auto planned = plan_points(workspace_, snapshot_, from, to, weights(motion), report_, &clock_);
            if (!planned) return tl::make_unexpected(planned.error());
            PlannedPath result;
            JointPath corners{planned->positions.front()};
            corners.insert(corners.end(), report_.intermediate.begin(), report_.intermediate.end());
            corners.push_back(planned->positions.back());
            result.append(std::move(*planned), corners, false, 1.0);
            return finish(robot, motion, std::move(result));
        }
        return shaped_motion(robot, motion, *exact_from, *exact_to);
    }

    Expected<PlannedPath> planned_bimanual(const BimanualMotion& motion, const std::optional<Config>& start) {
        const RobotView& robot = motions_robot(snapshot_, motion.robot.get());
        if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        if (expired()) return tl::make_unexpected(PlanningError::PathNotFound);
        if (motion.is_coordinated) return bimanual_coordinated(robot, motion, start);
        if (motion.linear_retraction || motion.linear_approach) return bimanual_sections(robot, motion, start);
        const LossWeights loss{motion.path_length_loss_weight, 0.0, {0.0, 0.0, 1.0}};
        std::vector<ExactWaypoint> points;
        if (start) {
            points.push_back(motions_own(snapshot_, robot, ExactWaypoint{*start}));
        } else {
            points.push_back(motion.start);
        }
        for (const auto& waypoint : motion.waypoints) points.push_back(waypoint);
        points.push_back(motion.goal);
        PlannedPath result;
        for (std::size_t i = 0; i + 1 < points.size(); ++i) {
            const ExactWaypoint leg_start =
                i == 0 ? points[i] : motions_own(snapshot_, robot, ExactWaypoint{result.path.back()});
            auto leg = free_leg(leg_start, points[i + 1], loss, result);
            if (!leg) return tl::make_unexpected(leg.error());
        }
        report_.intermediate.assign(result.path.begin() + 1, result.path.end() - 1);
        result.trajectory.motion = motion.name;
        return result;
    }

private:
    static Expected<PlannedPath> path_checked(const RobotView& robot, Expected<PlannedPath> planned) {
        if (planned && !samples_keep_limits(planned->trajectory, robot.limits)) {
            return tl::make_unexpected(PlanningError::JointLimitsExceeded);
        }
        return planned;
    }

    // An uncoordinated bimanual motion with linear sections: the arms'
    // retractions one after the other (each arm's TCP on its line, the other
    // arm still), the legs through the waypoints, then the approaches.
    Expected<PlannedPath> bimanual_sections(const RobotView& robot, const BimanualMotion& motion,
                                          const std::optional<Config>& start) {
        auto q_start = start ? Expected<Config>(*start) : motions_full(robot, motion.start, robot.current);
        if (!q_start) return tl::make_unexpected(q_start.error());
        const LossWeights loss{motion.path_length_loss_weight, 0.0, {0.0, 0.0, 1.0}};
        PlannedPath result;
        Config from = *q_start;
        if (motion.linear_retraction) {
            for (const auto& [name, section] : *motion.linear_retraction) {
                auto piece = arm_section(robot, motions_arm(robot, name), section, from, false);
                if (!piece) return tl::make_unexpected(piece.error());
                const Config end = piece->positions.back();
                result.append(std::move(*piece), {from, end}, section.approximation == LinearSection::Approximation::Never,
                              section_speed(section));
                from = end;
            }
        }
        auto q_goal = motions_full(robot, motion.goal, from);
        if (!q_goal) return tl::make_unexpected(q_goal.error());
        Config to = *q_goal;
        std::vector<std::pair<Trajectory, const LinearSection*>> approaches;  // last first
        if (motion.linear_approach) {
            for (auto entry = motion.linear_approach->rbegin(); entry != motion.linear_approach->rend(); ++entry) {
                auto piece = arm_section(robot, motions_arm(robot, entry->first), entry->second, to, true);
                if (!piece) return tl::make_unexpected(piece.error());
                to = piece->positions.front();
                approaches.emplace_back(std::move(*piece), &entry->second);
            }
        }
        std::vector<ExactWaypoint> points{motions_own(snapshot_, robot, ExactWaypoint{from})};
        for (const auto& waypoint : motion.waypoints) points.push_back(waypoint);
        points.push_back(motions_own(snapshot_, robot, ExactWaypoint{to}));
        for (std::size_t i = 0; i + 1 < points.size(); ++i) {
            const ExactWaypoint leg_start =
                i == 0 ? points[i] : motions_own(snapshot_, robot, ExactWaypoint{result.path.back()});
            auto leg = free_leg(leg_start, points[i + 1], loss, result);
            if (!leg) return tl::make_unexpected(leg.error());
        }
        for (auto piece = approaches.rbegin(); piece != approaches.rend(); ++piece) {
            const JointPath corners{piece->first.positions.front(), piece->first.positions.back()};
            result.append(std::move(piece->first), corners,
                          piece->second->approximation == LinearSection::Approximation::Never,
                          section_speed(*piece->second));
        }
        report_.intermediate.assign(result.path.begin() + 1, result.path.end() - 1);
        result.trajectory.motion = motion.name;
        return result;
    }

    // A coordinated bimanual motion: the leader's motion (its retraction, its
    // legs through the leader's entries of the waypoints and goal, its
    // approach) planned piece by piece with the follower standing still, each
    // piece then coordinated (`coordinate`: the follower's TCP at its start
    // offset to the leader's, the piece slowed for the follower's limits and
    // checked as a whole) before the next one starts where it ends.
    Expected<PlannedPath> bimanual_coordinated(const RobotView& robot, const BimanualMotion& motion,
                                             const std::optional<Config>& start) {
        if (robot.arms.size() != 2) return tl::make_unexpected(PlanningError::NotSupported);
        std::size_t leader = 0;
        if (motion.leader_arm) {
            const auto named = std::find_if(robot.arms.begin(), robot.arms.end(),
                                            [&](const ArmView& arm) { return arm.name == motion.leader_arm->name; });
            if (named == robot.arms.end()) {
                throw MorvekError("planning", "The leader arm " + motion.leader_arm->name + " is not an arm of " +
                                                  robot.name + ".");
            }
            leader = static_cast<std::size_t>(named - robot.arms.begin());
        }
        const ArmView& lead = robot.arms[leader];
        const ArmView& follow = robot.arms[1 - leader];
        const auto leading = [&](const MultiRobotPoint& point) {
            MultiRobotPoint own;
            for (const auto& entry : point) {
                if (entry.first == lead.name) own.insert(entry);
            }
            return own;
        };
        auto q_start = start ? Expected<Config>(*start) : motions_full(robot, motion.start, robot.current);
        if (!q_start) return tl::make_unexpected(q_start.error());
        const Frame offset(motions_arm_tcp(lead, *q_start).inverse() * motions_arm_tcp(follow, *q_start));
        auto retraction = coordinated_section(robot, motion.linear_retraction, lead, follow, offset);
        if (!retraction) return tl::make_unexpected(retraction.error());
        auto approach = coordinated_section(robot, motion.linear_approach, lead, follow, offset);
        if (!approach) return tl::make_unexpected(approach.error());

        PlannedPath result;
        Config from = *q_start;
        // A piece of the leader's motion (corners: its joint path), with the
        // follower from where the previous piece left it, coordinated and
        // appended; each corner becomes the coordinated sample where the
        // leader is nearest it (in order along the piece).
        const auto append = [&](Trajectory piece, const JointPath& corners, bool linear,
                                double speed) -> Expected<void> {
            for (Config& q : piece.positions) {
                std::copy(from.begin() + static_cast<std::ptrdiff_t>(follow.offset),
                          from.begin() + static_cast<std::ptrdiff_t>(follow.offset + follow.dof),
                          q.begin() + static_cast<std::ptrdiff_t>(follow.offset));
            }
            auto coordinated = coordinate(robot, lead, follow, offset, std::move(piece));
            if (!coordinated) return tl::make_unexpected(coordinated.error());
            const auto& samples = coordinated->positions;
            JointPath placed{samples.front()};
            std::size_t step = 0;
            for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
                double nearest = std::numeric_limits<double>::infinity();
                for (std::size_t k = step; k < samples.size(); ++k) {
                    double distance = 0.0;
                    for (std::size_t j = lead.offset; j < lead.offset + lead.dof; ++j) {
                        distance += (samples[k][j] - corners[i][j]) * (samples[k][j] - corners[i][j]);
                    }
                    if (distance < nearest) {
                        nearest = distance;
                        step = k;
                    }
                }
                placed.push_back(samples[step]);
            }
            if (corners.size() > 1) placed.push_back(samples.back());
            from = samples.back();
            result.append(std::move(*coordinated), placed, linear, speed);
            return {};
        };
        const auto linear = [](const LinearSection& section) {
            return section.approximation == LinearSection::Approximation::Never;
        };
        if (*retraction) {
            auto piece = arm_section(robot, lead, **retraction, from, false, false);
            if (!piece) return tl::make_unexpected(piece.error());
            const JointPath corners{piece->positions.front(), piece->positions.back()};
            auto appended = append(std::move(*piece), corners, linear(**retraction), section_speed(**retraction));
            if (!appended) return tl::make_unexpected(appended.error());
        }
        // The approach is planned backwards from the leader's goal: its start
        // is where the leader's legs end.
        std::vector<ExactWaypoint> points;
        for (const auto& waypoint : motion.waypoints) points.push_back(leading(waypoint));
        std::optional<Trajectory> approaching;
        if (*approach) {
            auto q_goal = motions_full(robot, leading(motion.goal), from);
            if (!q_goal) return tl::make_unexpected(q_goal.error());
            auto piece = arm_section(robot, lead, **approach, *q_goal, true, false);
            if (!piece) return tl::make_unexpected(piece.error());
            const Config& first = piece->positions.front();
            points.push_back(MultiRobotPoint{
                {lead.name, Config(first.begin() + static_cast<std::ptrdiff_t>(lead.offset),
                                   first.begin() + static_cast<std::ptrdiff_t>(lead.offset + lead.dof))}});
            approaching = std::move(*piece);
        } else {
            points.push_back(leading(motion.goal));
        }
        const LossWeights loss{motion.path_length_loss_weight, 0.0, {0.0, 0.0, 1.0}};
        for (const ExactWaypoint& point : points) {
            PlannedPath leg;
            auto planned = free_leg(motions_own(snapshot_, robot, ExactWaypoint{from}), point, loss, leg);
            if (!planned) return tl::make_unexpected(planned.error());
            auto appended = append(std::move(leg.trajectory), leg.path, false, 1.0);
            if (!appended) return tl::make_unexpected(appended.error());
        }
        if (approaching) {
            const JointPath corners{approaching->positions.front(), approaching->positions.back()};
            auto appended = append(std::move(*approaching), corners, linear(**approach), section_speed(**approach));
            if (!appended) return tl::make_unexpected(appended.error());
        }
        report_.intermediate.assign(result.path.begin() + 1, result.path.end() - 1);
        result.trajectory.motion = motion.name;
        return result;
    }

    // The leader's section of a coordinated motion from its per-arm sections
    // (none: an empty optional). The arms move as one body, `offset` (the
    // follower's TCP in the leader's) apart, so the leader's section `L`
    // moves the follower's TCP by offset^-1 * L * offset in its own frame.
    // A follower's entry asks for its TCP on a straight line: that holds
    // when the section does not turn the tool, so an entry that turns it is
    // `NotSupported`; alone it gives the leader's section (offset * F *
    // offset^-1, both lines straight), and beside the leader's it must be
    // the one the leader's induces, with the same speed and approximation
    // (else MorvekError naming the difference).
    Expected<std::optional<LinearSection>> coordinated_section(const RobotView& robot,
                                                              const std::optional<MultiRobotLinearSection>& sections,
                                                              const ArmView& lead, const ArmView& follow,
                                                              const Frame& offset) {
        if (!sections) return std::optional<LinearSection>();
        const LinearSection* leader_entry = nullptr;
        const LinearSection* follower_entry = nullptr;
        for (const auto& [name, section] : *sections) {
            const ArmView& arm = motions_arm(robot, name);
            (&arm == &lead ? leader_entry : follower_entry) = &section;
            section_speed(section);  // throws for a speed that is not positive
            if (!section.offset.matrix().allFinite()) {
                throw MorvekError("planning", "A linear section's offset holds a value that is not finite.");
            }
        }
        if (!follower_entry) return leader_entry ? std::optional<LinearSection>(*leader_entry) : std::nullopt;
        if (Eigen::AngleAxisd(follower_entry->offset.linear()).angle() > kSamePoint) {
            return tl::make_unexpected(PlanningError::NotSupported);
        }
        if (!leader_entry) {
            LinearSection induced = *follower_entry;
            induced.offset = Frame(offset * follower_entry->offset * offset.inverse());
            return std::optional<LinearSection>(std::move(induced));
        }
        const Frame induced(offset.inverse() * leader_entry->offset * offset);
        const Frame difference(induced.inverse() * follower_entry->offset);
        const auto disagree = [&](const std::string& what) {
            throw MorvekError("planning", "The coordinated motion's section of the follower arm " + follow.name +
                                              " differs from the one the leader arm " + lead.name +
                                              "'s section gives it (" + what + ").");
        };
        if (difference.translation().norm() > kSamePoint ||
            Eigen::AngleAxisd(difference.linear()).angle() > kSamePoint) {
            disagree("its offset, in its own TCP frame");
        }
        if (section_speed(*follower_entry) != section_speed(*leader_entry)) disagree("its speed");
        if (follower_entry->approximation != leader_entry->approximation) disagree("its approximation");
        return std::optional<LinearSection>(*leader_entry);
    }

    // A linear section of one arm of the robot at `at` (the whole robot's
    // joints; the other arms stay there), checked against the scene when
    // `check`.
    Expected<Trajectory> arm_section(const RobotView& robot, const ArmView& arm, const LinearSection& section,
                                   const Config& at, bool backwards, bool check = true) {
        RobotView single;
        single.identity = robot.identity;
        single.limits_usable = robot.limits_usable;
        single.name = arm.name;
        single.dof = arm.dof;
        single.arms = {arm};
        single.arms.front().offset = 0;
        const auto slice = [&](const std::vector<double>& all) {
            return std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                                       all.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof));
        };
        single.limits.min_position = slice(robot.limits.min_position);
        single.limits.max_position = slice(robot.limits.max_position);
        single.limits.max_velocity = slice(robot.limits.max_velocity);
        single.limits.max_acceleration = slice(robot.limits.max_acceleration);
        single.limits.max_jerk = slice(robot.limits.max_jerk);
        single.current = slice(at);
        auto piece = end_section(single, section, single.current, false, backwards);
        if (!piece) return piece;
        Trajectory whole(robot.dof);
        whole.times = piece->times;
        whole.duration = piece->duration;
        for (std::size_t k = 0; k < piece->size(); ++k) {
            Config q = at, v(robot.dof, 0.0), a(robot.dof, 0.0);
            for (std::size_t j = 0; j < arm.dof; ++j) {
                q[arm.offset + j] = piece->positions[k][j];
                v[arm.offset + j] = piece->velocities[k][j];
                a[arm.offset + j] = piece->accelerations[k][j];
            }
            whole.positions.push_back(std::move(q));
            whole.velocities.push_back(std::move(v));
            whole.accelerations.push_back(std::move(a));
        }
        if (!check) return whole;
        PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
        if (!checks.trajectory_free(whole, true)) return tl::make_unexpected(PlanningError::PathNotFound);
        return whole;
    }

    // The follower's joints along the leader's motion: its TCP at `offset`
    // (in the leader's TCP frame), by inverse kinematics nearest the previous
    // sample from the follower's joints at the first sample; the motion
    // slowed until the follower's rates (central differences) keep its
    // limits. Checked against the scene as a whole.
    Expected<Trajectory> coordinate(const RobotView& robot, const ArmView& leader, const ArmView& follower,
                                  const Frame& offset, Trajectory trajectory) {
        const auto part = [](const Config& q, const ArmView& arm) {
            return Config(q.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                          q.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof));
        };
        const Config first = trajectory.positions.front();  // a copy: the trajectory is replaced when slowed
        const timing::Limits& limits = robot.limits;
        for (int attempt = 0; attempt < kCoordinationAttempts; ++attempt) {
            // The first sample keeps the follower's given joints (at the offset).
            Config previous = part(first, follower);
            const std::size_t n = trajectory.size();
            for (std::size_t k = 1; k < n; ++k) {
                auto& q = trajectory.positions[k];
                const Frame target(leader.chain.tcp(part(q, leader)) * offset);
                auto solutions =
                    follower.chain.inverse_kinematics_all(target, previous, follower.min_position, follower.max_position);
                if (solutions.empty()) return tl::make_unexpected(PlanningError::InverseKinematics);
                const Config& solution = solutions.front();
                for (std::size_t j = 0; j < follower.dof; ++j) {
                    if (std::fabs(solution[j] - previous[j]) > kMaxJointStep) {
                        return tl::make_unexpected(PlanningError::InverseKinematics);
                    }
                    q[follower.offset + j] = solution[j];
                }
                previous = solution;
            }
            // Rates of the follower by central differences (zero at the ends).
            const auto rate = [&](const std::vector<Config>& of, std::vector<Config>& into) {
                for (std::size_t k = 0; k < n; ++k) {
                    for (std::size_t j = follower.offset; j < follower.offset + follower.dof; ++j) {
                        into[k][j] = (k == 0 || k + 1 == n)
                                         ? 0.0
                                         : (of[k + 1][j] - of[k - 1][j]) / (trajectory.times[k + 1] - trajectory.times[k - 1]);
                    }
                }
            };
            rate(trajectory.positions, trajectory.velocities);
            rate(trajectory.velocities, trajectory.accelerations);
            // How far beyond its limits the follower goes (as a time factor).
            double excess = 1.0;
            for (std::size_t k = 0; k < n; ++k) {
                const double dt = k > 0 ? trajectory.times[k] - trajectory.times[k - 1] : 0.0;
                for (std::size_t j = follower.offset; j < follower.offset + follower.dof; ++j) {
                    excess = std::max(excess, std::fabs(trajectory.velocities[k][j]) / limits.max_velocity[j]);
                    excess = std::max(excess, std::sqrt(std::fabs(trajectory.accelerations[k][j]) / limits.max_acceleration[j]));
                    if (k == 0 || !(dt > 0.0)) continue;
                    const double step = std::fabs(trajectory.positions[k][j] - trajectory.positions[k - 1][j]);
                    const double jerk = std::fabs(trajectory.accelerations[k][j] - trajectory.accelerations[k - 1][j]);
                    excess = std::max(excess, step / (limits.max_velocity[j] * dt));
                    excess = std::max(excess, std::cbrt(jerk / (limits.max_jerk[j] * dt)));
                }
            }
            if (excess <= 1.0) {
                PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
                if (!checks.trajectory_free(trajectory, true)) return tl::make_unexpected(PlanningError::PathNotFound);
                return trajectory;
            }
            trajectory = trajectory.scale(1.0 / (excess * kCoordinationMargin));
        }
        return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    }

    double delta_time() const { return snapshot_.settings.delta_time; }

    static LossWeights weights(const Motion& motion) {
        return LossWeights{motion.path_length_loss_weight, motion.orientation_loss_weight, motion.orientation_target};
    }

    Expected<LinearGoal> linear_goal(const RobotView& robot, const ExactWaypoint& goal, const Config& seed) {
        if (const auto* pose = std::get_if<CartesianWaypoint>(&goal); pose && !pose->reference_config) {
            return LinearGoal(Frame(pose->origin * pose->position));
        }
        auto q = motions_joints(robot, goal, seed);
        if (!q) return tl::make_unexpected(q.error());
        return LinearGoal(std::move(*q));
    }

    // A straight TCP line, checked against the scene (and the moving robots)
    // when `collisions`.
    Expected<Trajectory> linear_section(const RobotView& robot, const Config& start, const LinearGoal& goal,
                                      bool collisions) {
        if (!collisions) return plan_linear(robot, start, goal, nullptr, delta_time());
        PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
        Space& space = checks.search_space(start, {start});
        auto planned = plan_linear(robot, start, goal, &space, delta_time());
        if (planned && !checks.dynamic_free(*planned)) return tl::make_unexpected(PlanningError::PathNotFound);
        return planned;
    }

    // A point-to-point leg by the planner's search (or its straight segment),
    // appended to `result`.
    Expected<void> free_leg(const ExactWaypoint& from, const ExactWaypoint& to, const LossWeights& loss,
                          PlannedPath& result) {
        if (roadmap_leg(from, to, loss, result)) return {};
        const PlanClock clock = leg_clock();
        auto planned =
            plan_points(workspace_, snapshot_, motions_point(from), motions_point(to), loss, report_, &clock);
        if (!planned) return tl::make_unexpected(planned.error());
        JointPath corners{planned->positions.front()};
        corners.insert(corners.end(), report_.intermediate.begin(), report_.intermediate.end());
        corners.push_back(planned->positions.back());
        result.append(std::move(*planned), corners, false, 1.0);
        return {};
    }

    // A leg over the loaded roadmap, when it was built for this robot in this
    // scene and the leg's ends are joint positions at rest that do not see
    // each other; appended to `result`. False: plan the leg by the search.
    bool roadmap_leg(const ExactWaypoint& from, const ExactWaypoint& to, const LossWeights& loss, PlannedPath& result) {
        if (!roadmap_) return false;
        const auto at_rest = [](const ExactWaypoint& point) -> std::optional<Config> {
            if (const auto* q = std::get_if<std::vector<double>>(&point)) return *q;
            if (const auto* multi = std::get_if<MultiRobotPoint>(&point); multi && multi->size() == 1) {
                if (const auto* q = std::get_if<std::vector<double>>(&multi->begin()->second)) return *q;
            }
            return std::nullopt;
        };
        const auto a = at_rest(from), b = at_rest(to);
        if (!a || !b) return false;
        const RobotView* robot = snapshot_.find(roadmap_->robot);
        if (!robot || robot->dof != roadmap_->dof || a->size() != robot->dof || b->size() != robot->dof) return false;
        if (const auto* multi = std::get_if<MultiRobotPoint>(&from); multi && multi->begin()->first != robot->name) {
            return false;
        }
        if (!fingerprint_) fingerprint_ = scene_fingerprint(snapshot_, *robot);
        if (*fingerprint_ != roadmap_->fingerprint) return false;
        if (!within_limits(*a, robot->limits.min_position, robot->limits.max_position) ||
            !within_limits(*b, robot->limits.min_position, robot->limits.max_position)) {
            return false;
        }
        PlanChecks checks(snapshot_, *robot, {robot->scene_index}, workspace_);
        if (!checks.config_free(*a) || !checks.config_free(*b) || checks.edge_free(*a, *b)) return false;
        Space& space = checks.search_space(*a, {*b});
        auto path = roadmap_path(*roadmap_, space, *a, *b);
        if (!path) return false;
        const Deadline deadline = leg_clock().deadline;
        Random random(snapshot_.seed);
        prune(space, *path, deadline);
        shortcut(space, *path, static_cast<std::size_t>(snapshot_.settings.pre_optimization_steps), random, deadline);
        prune(space, *path, deadline);
        return guided_leg(*robot, std::move(*path), loss, result, true);
    }

    // A leg along a given starting path (start, waypoints, goal: free edges),
    // optimised and appended to `result`; false when the path is not free.
    bool guided_leg(const RobotView& robot, JointPath path, const LossWeights& loss, PlannedPath& result,
                    bool checked = false) {
        const PlanClock clock = leg_clock();
        PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
        for (const Config& q : checked ? JointPath{} : path) {
            if (!within_limits(q, robot.limits.min_position, robot.limits.max_position) || !checks.config_free(q)) {
                return false;
            }
        }
        for (std::size_t i = 1; !checked && i < path.size(); ++i) {
            if (!checks.edge_free(path[i - 1], path[i])) return false;
        }
        const Boundary start{path.front(), Config(robot.dof, 0.0), Config(robot.dof, 0.0)};
        const Boundary goal{path.back(), Config(robot.dof, 0.0), Config(robot.dof, 0.0)};
        auto timed = time_path_checked(checks, path, start, goal, clock.deadline);
        // A sample between two configurations checked at the resolution can graze.
        if (!timed || !plan_detail::samples_free(checks, *timed)) return false;
        Random random(snapshot_.seed);
        plan_detail::optimise(checks, path, *timed, loss, random, clock.deadline, clock.minimum);
        auto sampled = sampled_trajectory(std::move(*timed), delta_time());
        if (!sampled) return false;
        result.append(std::move(*sampled), path, false, 1.0);
        return true;
    }

    Expected<PlannedPath> shaped_motion(const RobotView& robot, const Motion& motion, const ExactWaypoint& from,
                                      const ExactWaypoint& to) {
        const bool check = !motion.ignore_collisions;
        const LossWeights loss = weights(motion);
        PlannedPath result;
        // The free part's ends: after the retraction, before the approach.
        ExactWaypoint free_from = from, free_to = to;
        Config q_start, q_goal;
        const bool needs_start = motion.linear_retraction || motion.ignore_collisions || motion.initial_waypoints;
        if (needs_start) {
            auto q = motions_joints(robot, from, robot.current);
            if (!q) return tl::make_unexpected(q.error());
            q_start = std::move(*q);
            free_from = q_start;
        }
        const bool needs_goal = motion.linear_approach || motion.ignore_collisions || motion.initial_waypoints;
        if (needs_goal) {
            auto q = motions_joints(robot, to, needs_start ? q_start : robot.current);
            if (!q) return tl::make_unexpected(q.error());
            q_goal = std::move(*q);
            free_to = q_goal;
        }
        if ((motion.linear_retraction || motion.linear_approach) && robot.arms.size() != 1) {
            return tl::make_unexpected(PlanningError::NotSupported);
        }
        // The approach is planned first (backwards from the goal: its start is
        // where the free part must end), appended last.
        std::optional<Trajectory> approach;
        JointPath approach_corners;
        if (motion.linear_approach) {
            auto section = end_section(robot, *motion.linear_approach, q_goal, check, true);
            if (!section) return tl::make_unexpected(section.error());
            approach = std::move(*section);
            approach_corners = {approach->positions.front(), approach->positions.back()};
            free_to = approach->positions.front();
        }
        std::optional<Trajectory> retraction;
        if (motion.linear_retraction) {
            auto section = end_section(robot, *motion.linear_retraction, q_start, check, false);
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
            auto planned = unchecked_free_part(robot, points, free);
            if (!planned) return tl::make_unexpected(planned.error());
        } else {
            bool guided = false;
            if (motion.initial_waypoints && motion.waypoints.empty()) {
                JointPath path{std::get<std::vector<double>>(free_from)};
                for (const auto& waypoint : *motion.initial_waypoints) {
                    auto q = motions_joints(robot, waypoint, path.back());
                    if (!q) return tl::make_unexpected(q.error());
                    path.push_back(std::move(*q));
                }
                path.push_back(std::get<std::vector<double>>(free_to));
                guided = guided_leg(robot, std::move(path), loss, free);
            }
            // Leg by leg, each from rest to rest; then timed again as one
            // motion that passes the waypoints without stopping.
            PlannedPath legs;
            for (std::size_t i = 0; !guided && i + 1 < points.size(); ++i) {
                const ExactWaypoint leg_start = i == 0 ? motions_own(snapshot_, robot, points[i])
                                                       : motions_own(snapshot_, robot, legs.path.back());
                auto leg = free_leg(leg_start, motions_own(snapshot_, robot, points[i + 1]), loss, legs);
                if (!leg) return tl::make_unexpected(leg.error());
            }
            if (!guided) {
                corners = legs.path;
                free = through_waypoints(robot, std::move(legs));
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
            joined = smooth_sections(robot, smooth_retraction, q_start, smooth_approach, q_goal,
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
        report_.intermediate.assign(result.path.begin() + 1, result.path.end() - 1);
        return finish(robot, motion, std::move(result));
    }

    // The free part joined to the sections that ask for a smooth transition
    // without stopping there: each such section timed along its curve of the
    // joints from rest to a path speed at the transition (or from it to
    // rest), at most as fast as the joints and the section's speed allow;
    // the free part by the timing engine from the state where one section
    // ends to the state where the other begins, through its corners exactly;
    // the whole checked, every sample and the steps between them. The
    // transition speed is lowered twice when that fails; none at last (the
    // sections then stop at their transitions).
    std::optional<PlannedPath> smooth_sections(const RobotView& robot, const LinearSection* retraction,
                                               const Config& q_start, const LinearSection* approach,
                                               const Config& q_goal, const JointPath& free_path, bool check) {
        namespace rd = requests_detail;
        if (free_path.size() < 2 || free_path.size() - 2 > timing::Generator::max_exact_waypoints) return std::nullopt;
        const timing::Limits& limits = robot.limits;
        struct Section {
            const LinearSection* section = nullptr;
            rd::JointCurve curve;
            rd::ParameterLimits bounds;
            double top = 0.0;  // the highest path speed the section reaches from rest
        };
        std::optional<Section> out, in;
        for (auto [section, from, to, into] : {std::tuple{retraction, &q_start, &free_path.front(), &out},
                                               std::tuple{approach, &free_path.back(), &q_goal, &in}}) {
            if (!section) continue;
            auto curve = section_curve(robot, *section, *from, *to);
            if (!curve) return std::nullopt;
            auto bounds = section_bounds(*curve, limits, section_speed(*section));
            if (!bounds) return std::nullopt;
            // Bisection on the speed whose rise from rest fits the section.
            double low = 0.0, high = bounds->v;
            for (int step = 0; step < 40; ++step) {
                const double middle = 0.5 * (low + high);
                (rd::rise_distance({middle, bounds->a, bounds->j}) <= curve->length ? low : high) = middle;
            }
            const double length = curve->length;
            *into = Section{section, std::move(*curve), *bounds,
                            rd::rise_distance(*bounds) <= length ? bounds->v : low};
        }
        PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
        checks.enabled = check;
        if (check) {
            Space& space = checks.search_space(free_path.front(), {free_path.back()});
            for (const auto* part : {&out, &in}) {
                if (*part && rd::check_curves(space, {(*part)->curve}).code() != PlanningError::Success.code()) {
                    return std::nullopt;
                }
            }
        }
        timing::Generator& generator = workspace_.generator();
        for (const double share : {1.0, 0.5, 0.25}) {
            if (clock_.deadline.expired()) break;
            Boundary from{free_path.front(), Config(robot.dof, 0.0), Config(robot.dof, 0.0)};
            Boundary to{free_path.back(), Config(robot.dof, 0.0), Config(robot.dof, 0.0)};
            std::optional<Trajectory> out_piece, in_piece;
            if (out) {
                out_piece = section_piece(generator, out->curve, out->bounds, 0.0, share * out->top, limits);
                if (!out_piece) continue;
                from.velocity = out_piece->velocities.back();
                from.acceleration = out_piece->accelerations.back();
            }
            if (in) {
                in_piece = section_piece(generator, in->curve, in->bounds, share * in->top, 0.0, limits);
                if (!in_piece) continue;
                to.velocity = in_piece->velocities.front();
                to.acceleration = in_piece->accelerations.front();
            }
            auto middle = free_between(checks, free_path, from, to);
            if (!middle) continue;
            PlannedPath joined;
            const auto add_section = [&](std::optional<Trajectory>& piece, const LinearSection& section) {
                const JointPath corners{piece->positions.front(), piece->positions.back()};
                joined.append(std::move(*piece), corners, section.approximation == LinearSection::Approximation::Never,
                              section_speed(section));
            };
            if (out) add_section(out_piece, *out->section);
            joined.append(std::move(*middle), free_path, false, 1.0);
            if (in) add_section(in_piece, *in->section);
            if (!checks.trajectory_free(joined.trajectory, true)) continue;
            joined.merge();
            return joined;
        }
        return std::nullopt;
    }

    // A section between its planned ends as a curve of the joints: the TCP
    // line walked by inverse kinematics, or the joint-space segment where
    // approximation is allowed. None for a section that does not move.
    std::optional<requests_detail::JointCurve> section_curve(const RobotView& robot, const LinearSection& section,
                                                             const Config& from, const Config& to) {
        namespace rd = requests_detail;
        if (section.approximation == LinearSection::Approximation::Never) {
            const ArmView& arm = robot.arms.front();
            const LinearPath line(arm.chain.tcp(from), arm.chain.tcp(to));
            if (!(line.length() > kSamePoint)) return std::nullopt;
            auto curve = rd::walk(arm, robot.limits, [&line](double s) { return line.position(s); }, line.length(),
                                  from, &to);
            if (!curve) return std::nullopt;
            return std::move(*curve);
        }
        rd::JointCurve curve;
        curve.dof = from.size();
        for (std::size_t j = 0; j < curve.dof; ++j) curve.length += (to[j] - from[j]) * (to[j] - from[j]);
        curve.length = std::sqrt(curve.length);
        if (!(curve.length > kSamePoint)) return std::nullopt;
        curve.s = {0.0, curve.length};
        curve.q = {from, to};
        curve.fit();
        return curve;
    }

    // The bounds of a section's path parameter, holding over the whole curve
    // (so that any profile within them keeps the joints' limits): of a grid
    // of speed bounds and shares of the acceleration left at them, those of
    // the quickest rest-to-rest profile; times the section's speed (its time
    // scaled by it).
    std::optional<requests_detail::ParameterLimits> section_bounds(const requests_detail::JointCurve& curve,
                                                                   const timing::Limits& limits, double speed) {
        namespace rd = requests_detail;
        const double cap = rd::speed_cap(curve, limits);
        if (!(cap > 0.0) || !std::isfinite(cap)) return std::nullopt;
        std::optional<rd::ParameterLimits> best;
        double quickest = INFINITY;
        timing::Result trial;
        for (int factor = 1; factor <= 10; ++factor) {
            for (int share = 1; share <= 5; ++share) {
                const auto bounds = rd::parameter_limits(curve, limits, 0.1 * factor * cap * (1.0 - 1e-9), 0.2 * share);
                if (!bounds || !rd::time_parameter(workspace_.generator(), *bounds, curve.length, trial)) continue;
                if (trial.duration < quickest) {
                    quickest = trial.duration;
                    best = bounds;
                }
            }
        }
        if (!best) return std::nullopt;
        best->v *= speed;
        best->a *= speed * speed;
        best->j *= speed * speed * speed;
        return best;
    }

    // A section timed along its curve from path speed `from_speed` to
    // `to_speed` (one of them 0), sampled; none when the joints would leave
    // their limits.
    std::optional<Trajectory> section_piece(timing::Generator& generator, const requests_detail::JointCurve& curve,
                                            const requests_detail::ParameterLimits& bounds, double from_speed,
                                            double to_speed, const timing::Limits& limits) const {
        timing::Limits scalar{{0.0}, {curve.length}, {bounds.v}, {bounds.a}, {bounds.j}};
        timing::Input input;
        input.current_position = {0.0};
        input.current_velocity = {from_speed};
        input.target_position = {curve.length};
        input.target_velocity = {to_speed};
        timing::Result profile;
        if (generator.calculate(scalar, input, timing::Options{}, profile) != timing::Error::Ok) return std::nullopt;
        if (!requests_detail::keeps_limits(curve, limits, profile)) return std::nullopt;
        const double step = delta_time();
        if (!(profile.duration / step + 2.0 <= static_cast<double>(max_trajectory_samples(curve.dof)))) {
            return std::nullopt;
        }
        Trajectory piece = requests_detail::sample_curves({curve}, {profile}, step);
        // Its ends as the profile has them: moving at the transition.
        std::vector<double> dq(curve.dof), ddq(curve.dof);
        for (const auto& [k, speed] : {std::pair{std::size_t{0}, from_speed}, std::pair{piece.size() - 1, to_speed}}) {
            curve.at(k == 0 ? 0.0 : curve.length, nullptr, dq.data(), ddq.data());
            for (std::size_t j = 0; j < curve.dof; ++j) {
                piece.velocities[k][j] = dq[j] * speed;
                piece.accelerations[k][j] = ddq[j] * speed * speed;
            }
        }
        return piece;
    }

    // From state `start` to state `goal` through the path's corners exactly
    // (the timing engine), checked as a whole; each corner a sample.
    std::optional<Trajectory> free_between(PlanChecks& checks, const JointPath& path, const Boundary& start,
                                           const Boundary& goal) {
        const timing::Input input = plan_detail::input_of(start, goal);
        const std::vector<Config> inner(path.begin() + 1, path.end() - 1);
        std::vector<timing::Result> segments(1);
        timing::Generator& generator = workspace_.generator();
        const timing::Error error =
            inner.empty() ? generator.calculate(checks.robot.limits, input, timing::Options{}, segments.front())
                          : generator.calculate_waypoints(checks.robot.limits, input, inner, timing::Options{}, segments);
        Trajectory trajectory;
        if (error != timing::Error::Ok || timing::sample(segments, delta_time(), trajectory) != timing::Error::Ok) {
            return std::nullopt;
        }
        if (segments.size() != inner.size() + 1 || !checks.trajectory_free(trajectory, true)) return std::nullopt;
        const std::size_t dof = start.position.size();
        Config v(dof), a(dof);
        double time = 0.0;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            time += segments[i].duration;
            segments[i].at_time(segments[i].duration, nullptr, v.data(), a.data());
            put_sample(trajectory, time, inner[i], v, a);
        }
        return trajectory;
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
    // the legs are kept as they are.
    PlannedPath through_waypoints(const RobotView& robot, PlannedPath legs) {
        if (legs.pieces.size() < 2) return legs;
        for (std::size_t p = 0; p + 1 < legs.pieces.size(); ++p) {
            const Trajectory& piece = legs.pieces[p];
            if (!motions_at_rest(piece.velocities.back(), piece.accelerations.back())) return legs;
        }
        const Trajectory& whole = legs.trajectory;
        const Boundary start{whole.positions.front(), whole.velocities.front(), whole.accelerations.front()};
        const Boundary goal{whole.positions.back(), whole.velocities.back(), whole.accelerations.back()};
        const Deadline& deadline = clock_.deadline;
        PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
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
        auto sampled = sampled_trajectory(std::move(*timed), delta_time());
        if (!sampled) return legs;
        if (!instants.empty()) add_samples(*sampled, *timed, through, instants);
        // Every sample and the steps between them: the straight parts were
        // checked as edges at the resolution, the samples fall elsewhere.
        if (!checks.trajectory_free(*sampled, true)) return legs;
        PlannedPath joined;
        joined.append(std::move(*sampled), through, false, 1.0);
        return joined;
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
    static std::vector<std::pair<double, std::size_t>> pass_instants(const timing::PathTrajectory& timed,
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
    static void add_samples(Trajectory& trajectory, const TimedPath& timed, const JointPath& through,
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

    // A sample of the state at `time`, inside the trajectory: in place of a
    // sample within a microsecond of it (moved to the instant), else a new one.
    static void put_sample(Trajectory& trajectory, double time, const Config& q, const Config& v, const Config& a) {
        constexpr double kSameInstant = 1e-6;  // [s]
        auto& times = trajectory.times;
        std::size_t k = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), time) - times.begin());
        if (k == 0 || k == times.size()) return;  // the ends are the path's ends
        if (times[k] - time <= kSameInstant || time - times[k - 1] <= kSameInstant) {
            if (time - times[k - 1] <= kSameInstant) --k;
            if (k == 0 || k + 1 == times.size() || !(times[k - 1] < time && time < times[k + 1])) return;
            times[k] = time;
            trajectory.positions[k] = q;
            trajectory.velocities[k] = v;
            trajectory.accelerations[k] = a;
            return;
        }
        const auto at = [k](auto& values) { return values.begin() + static_cast<std::ptrdiff_t>(k); };
        times.insert(at(times), time);
        trajectory.positions.insert(at(trajectory.positions), q);
        trajectory.velocities.insert(at(trajectory.velocities), v);
        trajectory.accelerations.insert(at(trajectory.accelerations), a);
    }

    static double section_speed(const LinearSection& section) {
        if (!(section.speed > 0.0) || !std::isfinite(section.speed)) {
            throw MorvekError("planning", "A linear section's speed must be a positive number.");
        }
        return std::min(section.speed, 1.0);
    }

    // A retraction from `at` (`backwards` false) or an approach to `at`
    // (true): the line between the TCP pose at `at` and that pose times the
    // section's offset, or a joint-space segment where approximation is allowed.
    Expected<Trajectory> end_section(const RobotView& robot, const LinearSection& section, const Config& at, bool check,
                                   bool backwards) {
        const double speed = section_speed(section);
        if (!section.offset.matrix().allFinite()) {
            throw MorvekError("planning", "A linear section's offset holds a value that is not finite.");
        }
        const ArmView& arm = robot.arms.front();
        const Frame far(arm.chain.tcp(at) * section.offset);
        Expected<Trajectory> planned;
        if (section.approximation == LinearSection::Approximation::Never) {
            if (backwards) {
                auto solutions = arm.chain.inverse_kinematics_all(far, at, arm.min_position, arm.max_position);
                if (solutions.empty()) return tl::make_unexpected(PlanningError::InverseKinematics);
                planned = linear_section(robot, solutions.front(), LinearGoal(at), check);
            } else {
                planned = linear_section(robot, at, LinearGoal(far), check);
            }
        } else {
            auto solutions = arm.chain.inverse_kinematics_all(far, at, arm.min_position, arm.max_position);
            if (solutions.empty()) return tl::make_unexpected(PlanningError::InverseKinematics);
            const Config& a = backwards ? solutions.front() : at;
            const Config& b = backwards ? at : solutions.front();
            if (check) {
                PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
                if (!checks.config_free(a) || !checks.config_free(b)) return tl::make_unexpected(PlanningError::Collision);
                if (!checks.edge_free(a, b)) return tl::make_unexpected(PlanningError::PathNotFound);
            }
            LowLevelMotion segment("", nullptr);
            segment.start = Waypoint(a);
            segment.goal = Waypoint(b);
            planned = plan_low_level(robot, segment, delta_time());
            if (planned && check) {
                PlanChecks checks(snapshot_, robot, {robot.scene_index}, workspace_);
                if (!checks.dynamic_free(*planned)) return tl::make_unexpected(PlanningError::PathNotFound);
            }
        }
        if (!planned || speed == 1.0) return planned;
        return planned->scale(speed);
    }

    // Without collision checks: the timing engine through every point, without
    // stopping at the waypoints.
    Expected<void> unchecked_free_part(const RobotView& robot, const std::vector<ExactWaypoint>& points,
                                     PlannedPath& result) {
        JointPath corners;
        Config seed = robot.current;
        for (const auto& point : points) {
            auto q = motions_joints(robot, point, corners.empty() ? seed : corners.back());
            if (!q) return tl::make_unexpected(q.error());
            corners.push_back(std::move(*q));
        }
        LowLevelMotion motion("", nullptr);
        if (const auto* waypoint = std::get_if<Waypoint>(&points.front())) {
            motion.start = *waypoint;
        } else {
            motion.start = Waypoint(corners.front());
        }
        motion.goal = Waypoint(corners.back());
        motion.intermediate_positions.assign(corners.begin() + 1, corners.end() - 1);
        auto planned = plan_low_level(robot, motion, delta_time());
        if (!planned) return tl::make_unexpected(planned.error());
        result.append(std::move(*planned), corners, false, 1.0);
        return {};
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
                const double fastest = motions_tcp_speed(robot, piece);
                if (!(fastest > cutoff)) continue;
                // Slowing a piece changes the rates at its ends: only pieces
                // from rest to rest.
                if (!motions_at_rest(piece.velocities.front(), piece.accelerations.front()) ||
                    !motions_at_rest(piece.velocities.back(), piece.accelerations.back())) {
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

    // The clock of a leg: the call's.
    const PlanClock& leg_clock() const { return clock_; }

    PlanWorkspace& workspace_;
    const Snapshot& snapshot_;
    PlanReport& report_;
    PlanClock clock_;  // one budget for the whole call
    std::chrono::steady_clock::time_point began_, minimum_;  // the call's start, its whole minimum
    std::shared_ptr<const MotionPlan> roadmap_;
    std::optional<std::uint64_t> fingerprint_;
};

const Robot* motions_robot_of(const AnyMotion& motion) {
    return std::visit([](const auto& m) -> const Robot* { return m.robot.get(); }, motion);
}

// Whether an exact point of a part of the robot (joints from `offset`, or
// the TCP of `arm`) is where `end` has it: joints within kSamePoint, a TCP
// pose within kSamePoint m and rad; an empty joint list is left out.
Expected<bool> motions_at_part(const ExactWaypoint& point, const Config& end, std::size_t offset, std::size_t dof,
                             const ArmView* arm) {
    const auto joints = [&](const Config& q) -> Expected<bool> {
        if (q.empty()) return true;
        if (q.size() != dof) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
        for (std::size_t j = 0; j < dof; ++j) {
            if (!(std::fabs(q[j] - end[offset + j]) <= kSamePoint)) return false;
        }
        return true;
    };
    if (const auto* q = std::get_if<std::vector<double>>(&point)) return joints(*q);
    if (const auto* waypoint = std::get_if<Waypoint>(&point)) return joints(waypoint->position);
    const auto* pose = std::get_if<CartesianWaypoint>(&point);
    if (!pose || !arm) return tl::make_unexpected(PlanningError::NotSupported);
    const Frame at = arm->chain.tcp(Config(end.begin() + static_cast<std::ptrdiff_t>(arm->offset),
                                           end.begin() + static_cast<std::ptrdiff_t>(arm->offset + arm->dof)));
    const Frame want(pose->origin * pose->position);
    return (at.translation() - want.translation()).norm() <= kSamePoint &&
           Eigen::Quaterniond(at.linear()).angularDistance(Eigen::Quaterniond(want.linear())) <= kSamePoint;
}

// The same for the whole robot; a multi-robot point entry by entry (the
// robot's name, or one of its arms).
Expected<bool> motions_at(const RobotView& robot, const ExactWaypoint& point, const Config& end) {
    const ArmView* only = robot.arms.size() == 1 ? &robot.arms.front() : nullptr;
    const auto* multi = std::get_if<MultiRobotPoint>(&point);
    if (!multi) return motions_at_part(point, end, 0, robot.dof, only);
    for (const auto& [key, value] : *multi) {
        const ExactWaypoint entry = std::visit([](const auto& v) { return ExactWaypoint{v}; }, value);
        Expected<bool> here = tl::make_unexpected(PlanningError::NotSupported);
        if (key == robot.name) {
            here = motions_at_part(entry, end, 0, robot.dof, only);
        } else {
            for (const ArmView& arm : robot.arms) {
                if (arm.name == key) here = motions_at_part(entry, end, arm.offset, arm.dof, &arm);
            }
        }
        if (!here || !*here) return here;
    }
    return true;
}

// Whether a motion's own start is left out or is `end` (where the previous
// motion of its robot ended).
Expected<bool> motions_start_fits(const RobotView& robot, const AnyMotion& motion, const Config& end) {
    if (const auto* m = std::get_if<Motion>(&motion)) {
        if (const auto exact = motions_exact(m->start)) return motions_at(robot, *exact, end);
        return motions_matches(robot, m->start, ExactWaypoint{end});
    }
    if (const auto* m = std::get_if<LinearMotion>(&motion)) return motions_at(robot, m->start, end);
    if (const auto* m = std::get_if<LowLevelMotion>(&motion)) return motions_at(robot, ExactWaypoint{m->start}, end);
    if (const auto* m = std::get_if<BimanualMotion>(&motion)) return motions_at(robot, ExactWaypoint{m->start}, end);
    return true;  // a path-following motion starts where the robot is
}

// One motion of any kind; `start` (where the previous motion of its robot
// ended) replaces its start.
Expected<PlannedPath> motions_plan_any(MotionPlanning& planning, AnyMotion& motion,
                                     const std::optional<Config>& start) {
    const auto single = [](Expected<Trajectory> planned) -> Expected<PlannedPath> {
        if (!planned) return tl::make_unexpected(planned.error());
        PlannedPath result;
        const JointPath corners{planned->positions.front(), planned->positions.back()};
        result.append(std::move(*planned), corners, false, 1.0);
        return result;
    };
    if (auto* m = std::get_if<Motion>(&motion)) {
        // The previous end replaces an exact start (checked equal by the
        // caller); a start region must hold it.
        return planning.motion(*m, start ? std::optional<ExactWaypoint>(*start) : std::nullopt, std::nullopt);
    }
    if (auto* m = std::get_if<LinearMotion>(&motion)) return single(planning.linear(*m, start));
    if (auto* m = std::get_if<LowLevelMotion>(&motion)) return single(planning.low_level(*m, start));
    if (auto* m = std::get_if<PathFollowingMotion>(&motion)) {
        return single(planning.path_following(*m, start, m->feasible_velocity));
    }
    return planning.bimanual(std::get<BimanualMotion>(motion), start);
}

// Runs `plan` on a `MotionPlanning` as one plan of the planner.
template <typename Plan>
auto motions_run(PlannerState& state, const Snapshot& snapshot, Plan&& plan) {
    std::optional<decltype(plan(std::declval<MotionPlanning&>()))> result;
    std::shared_ptr<const MotionPlan> roadmap;
    {
        auto& registry = registry_of(state);
        std::lock_guard<std::mutex> lock(registry.mutex);
        roadmap = registry.motion_plan;
    }
    run_plan(state, [&](PlanWorkspace& workspace, PlanReport& report) {
        MotionPlanning planning(workspace, snapshot, report, roadmap);
        result.emplace(plan(planning));
    });
    return std::move(*result);
}

Expected<Trajectory> motions_trajectory(Expected<PlannedPath> planned) {
    if (!planned) return tl::make_unexpected(planned.error());
    return std::move(planned->trajectory);
}

PathCommand motions_command(const PlannedPath& planned) {
    PathCommand command;
    if (planned.path.empty()) return command;
    command.start = planned.path.front();
    for (std::size_t i = 1; i < planned.path.size(); ++i) {
        SegmentCommand segment;
        segment.goal = planned.path[i];
        segment.is_cartesian_linear = planned.linear[i - 1];
        segment.max_speed = planned.speed[i - 1];
        command.segments.push_back(std::move(segment));
    }
    return command;
}

}  // namespace motions_detail

}  // namespace planning

using planning::motions_detail::MotionPlanning;
using planning::motions_detail::PlannedPath;

void Planner::add_motion(const AnyMotion& motion) {
    auto& registry = planning::registry_of(*state_);
    const std::string name = std::visit([](const auto& m) { return m.name; }, motion);
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.motions.insert_or_assign(name, motion);
}

AnyMotion Planner::get_motion(const std::string& name) const {
    auto& registry = planning::registry_of(*state_);
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.motions.find(name);
    if (found == registry.motions.end()) {
        throw MorvekError("planning", "The planner has no motion named '" + name + "'.");
    }
    return found->second;
}

void Planner::load_motion_plan(const std::filesystem::path& file) {
    auto plan = std::make_shared<planning::MotionPlan>(planning::read_motion_plan(file));
    const auto taken = snapshot();
    const planning::RobotView* robot = taken->find(plan->robot);
    if (!robot || robot->dof != plan->dof || planning::scene_fingerprint(*taken, *robot) != plan->fingerprint) {
        throw MorvekLoadProjectError("planning", "The motion plan " + file.string() +
                                                     " was built for another scene or robot than the planner's.");
    }
    auto& registry = planning::registry_of(*state_);
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.motion_plan = std::move(plan);
}

void Planner::save_motion_plan(const std::filesystem::path& file, std::size_t nodes) {
    const auto taken = snapshot();
    const planning::RobotView* robot = taken->find(std::string());
    if (!robot) throw MorvekError("planning", "A motion plan is built for an environment of one robot.");
    std::optional<planning::MotionPlan> plan;
    planning::run_plan(*state_, [&](planning::PlanWorkspace& workspace, planning::PlanReport&) {
        plan = planning::build_motion_plan(workspace, *taken, *robot, nodes);
    });
    planning::write_motion_plan(*plan, file);
}

namespace {

std::shared_ptr<const planning::Snapshot> motions_checked(const std::shared_ptr<const planning::Snapshot>& snapshot) {
    if (!snapshot) throw MorvekError("planning", "A plan needs a snapshot of the planner.");
    return snapshot;
}

}  // namespace

Expected<Trajectory> Planner::plan(const std::string& name, const std::optional<ExactWaypoint>& start,
                                   const std::optional<ExactWaypoint>& goal) {
    return plan(snapshot(), name, start, goal);
}

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const std::string& name,
                                   const std::optional<ExactWaypoint>& start,
                                   const std::optional<ExactWaypoint>& goal) {
    motions_checked(snapshot);
    std::optional<AnyMotion> stored;
    {
        auto& registry = planning::registry_of(*state_);
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.motions.find(name);
        if (found != registry.motions.end()) stored = found->second;
    }
    if (!stored) return tl::make_unexpected(PlanningError::MotionNotFound);
    if (auto* motion = std::get_if<Motion>(&*stored)) return plan(snapshot, *motion, start, goal);
    // Other kinds take their exact start and goal from the arguments.
    if (auto* motion = std::get_if<LinearMotion>(&*stored)) {
        if (start) motion->start = *start;
        if (goal) motion->goal = *goal;
        return plan(snapshot, *motion);
    }
    if (auto* motion = std::get_if<BimanualMotion>(&*stored)) {
        for (const auto& [given, own] : {std::pair{&start, &motion->start}, std::pair{&goal, &motion->goal}}) {
            if (!*given) continue;
            if (const auto* multi = std::get_if<MultiRobotPoint>(&**given)) {
                *own = *multi;
                continue;
            }
            // A joint list or waypoint holds both arms' joints; a single TCP
            // pose names no arm.
            if (std::holds_alternative<CartesianWaypoint>(**given)) {
                return tl::make_unexpected(PlanningError::NotSupported);
            }
            const std::string& robot = planning::motions_detail::motions_robot(*snapshot, motion->robot.get()).name;
            MultiRobotPoint whole;
            if (const auto* q = std::get_if<std::vector<double>>(&**given)) whole.emplace(robot, *q);
            if (const auto* waypoint = std::get_if<Waypoint>(&**given)) whole.emplace(robot, *waypoint);
            *own = std::move(whole);
        }
        return plan(snapshot, *motion);
    }
    if (start || goal) return tl::make_unexpected(PlanningError::NotSupported);
    if (auto* motion = std::get_if<LowLevelMotion>(&*stored)) return plan(snapshot, *motion);
    return plan(snapshot, std::get<PathFollowingMotion>(*stored));
}

Expected<Trajectory> Planner::plan(const Motion& motion, const std::optional<ExactWaypoint>& start,
                                   const std::optional<ExactWaypoint>& goal) {
    return plan(snapshot(), motion, start, goal);
}

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const Motion& motion,
                                   const std::optional<ExactWaypoint>& start,
                                   const std::optional<ExactWaypoint>& goal) {
    const auto& view = *motions_checked(snapshot);
    return planning::motions_detail::motions_trajectory(planning::motions_detail::motions_run(
        *state_, view, [&](MotionPlanning& planning) { return planning.motion(motion, start, goal); }));
}

Expected<Trajectory> Planner::plan(const LinearMotion& motion) { return plan(snapshot(), motion); }

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   const LinearMotion& motion) {
    const auto& view = *motions_checked(snapshot);
    return planning::motions_detail::motions_run(
        *state_, view, [&](MotionPlanning& planning) { return planning.linear(motion, std::nullopt); });
}

Expected<Trajectory> Planner::plan(const LowLevelMotion& motion) { return plan(snapshot(), motion); }

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   const LowLevelMotion& motion) {
    const auto& view = *motions_checked(snapshot);
    return planning::motions_detail::motions_run(
        *state_, view, [&](MotionPlanning& planning) { return planning.low_level(motion, std::nullopt); });
}

Expected<Trajectory> Planner::plan(const PathFollowingMotion& motion) {
    PathFollowingMotion copy = motion;  // its feasible_velocity is the copy's
    return plan(snapshot(), copy);
}

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   PathFollowingMotion& motion) {
    const auto& view = *motions_checked(snapshot);
    return planning::motions_detail::motions_run(*state_, view, [&](MotionPlanning& planning) {
        return planning.path_following(motion, std::nullopt, motion.feasible_velocity);
    });
}

Expected<Trajectory> Planner::plan(const BimanualMotion& motion) { return plan(snapshot(), motion); }

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   const BimanualMotion& motion) {
    const auto& view = *motions_checked(snapshot);
    return planning::motions_detail::motions_trajectory(planning::motions_detail::motions_run(
        *state_, view, [&](MotionPlanning& planning) { return planning.bimanual(motion, std::nullopt); }));
}

Expected<std::vector<Trajectory>> Planner::plan(const std::vector<AnyMotion>& motions) {
    return plan(snapshot(), motions);
}

Expected<std::vector<Trajectory>> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                                const std::vector<AnyMotion>& motions) {
    namespace detail = planning::motions_detail;
    const auto& view = *motions_checked(snapshot);
    return detail::motions_run(*state_, view, [&](MotionPlanning& planning) -> Expected<std::vector<Trajectory>> {
        std::vector<Trajectory> planned;
        std::map<const planning::RobotView*, planning::Config> ends;  // where each robot's last motion ended
        for (const AnyMotion& given : motions) {
            AnyMotion motion = given;  // a path-following motion writes its feasible velocity
            const planning::RobotView& robot = detail::motions_robot(view, detail::motions_robot_of(motion));
            std::optional<planning::Config> start;
            if (const auto end = ends.find(&robot); end != ends.end()) {
                auto fits = detail::motions_start_fits(robot, motion, end->second);
                if (!fits) return tl::make_unexpected(fits.error());
                if (!*fits) return tl::make_unexpected(PlanningError::WaypointRegionMismatch);
                start = end->second;
            }
            planning.share_minimum(static_cast<std::size_t>(&given - motions.data()), motions.size());
            auto result = detail::motions_plan_any(planning, motion, start);
            if (!result) return tl::make_unexpected(result.error());
            ends[&robot] = result->trajectory.positions.back();
            planned.push_back(std::move(result->trajectory));
        }
        return planned;
    });
}

std::shared_future<Expected<Trajectory>> Planner::plan_async(const Motion& motion,
                                                             const std::optional<ExactWaypoint>& start,
                                                             const std::optional<ExactWaypoint>& goal) {
    auto taken = snapshot();
    return planning::plan_async_task(
        state_, [taken = std::move(taken), motion, start, goal](planning::PlannerState& state) {
            return planning::motions_detail::motions_trajectory(planning::motions_detail::motions_run(
                state, *taken, [&](MotionPlanning& planning) { return planning.motion(motion, start, goal); }));
        });
}

std::shared_future<Expected<Trajectory>> Planner::plan_async(const LinearMotion& motion) {
    auto taken = snapshot();
    return planning::plan_async_task(state_, [taken = std::move(taken), motion](planning::PlannerState& state) {
        return planning::motions_detail::motions_run(
            state, *taken, [&](MotionPlanning& planning) { return planning.linear(motion, std::nullopt); });
    });
}

Expected<PathCommand> Planner::plan_path(const Motion& motion, const std::optional<ExactWaypoint>& start,
                                         const std::optional<ExactWaypoint>& goal) {
    return plan_path(snapshot(), motion, start, goal);
}

Expected<PathCommand> Planner::plan_path(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                         const Motion& motion, const std::optional<ExactWaypoint>& start,
                                         const std::optional<ExactWaypoint>& goal) {
    const auto& view = *motions_checked(snapshot);
    auto planned = planning::motions_detail::motions_run(
        *state_, view, [&](MotionPlanning& planning) { return planning.motion(motion, start, goal); });
    if (!planned) return tl::make_unexpected(planned.error());
    return planning::motions_detail::motions_command(*planned);
}

Expected<PathCommand> Planner::plan_path(const BimanualMotion& motion) { return plan_path(snapshot(), motion); }

Expected<PathCommand> Planner::plan_path(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                         const BimanualMotion& motion) {
    const auto& view = *motions_checked(snapshot);
    auto planned = planning::motions_detail::motions_run(
        *state_, view, [&](MotionPlanning& planning) { return planning.bimanual(motion, std::nullopt); });
    if (!planned) return tl::make_unexpected(planned.error());
    return planning::motions_detail::motions_command(*planned);
}

}  // namespace morvek
