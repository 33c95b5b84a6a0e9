/*
 * Shared helpers for the motion planners: they turn a motion's points into whole-robot joint
 * configurations, tell resting points from moving ones, and collect timed pieces into a
 * `PlannedPath`. A `PlannedPath` pairs the joined trajectory with its corner path and holds a
 * linear flag, a speed and a piece index for each segment. `Context` is built once per plan call:
 * it validates the settings and starts the single clock that every leg shares. `free_leg` tries a
 * leg over the loaded roadmap before falling back to `plan_points`, and both append to the same
 * `PlannedPath`. `limits_kept` then screens the result before `trajectory_of` or `command_of`
 * converts it.
 */
#include "context.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <morvek/error.hpp>

namespace morvek::planning::motions {

namespace detail::context {

// The negated comparison also rejects NaN, since every comparison with NaN is false; the isfinite
// test then rejects positive infinity.
void check_delta_time(const Settings& settings) {
    if (!(settings.delta_time > 0.0) || !std::isfinite(settings.delta_time)) {
        throw MorvekError("planning", "The planner's delta_time must be a positive number of seconds.");
    }
}

// An empty configuration counts as finite.
bool finite(const Config& q) {
    return std::all_of(q.begin(), q.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace detail::context

// A missing view throws instead of returning an error; with no robot given, the message reports
// how many robots the snapshot holds.
const RobotView& robot_of(const Snapshot& snapshot, const Robot* robot) {
    const RobotView* view = robot ? snapshot.find(robot) : snapshot.find(std::string());
    if (view) return *view;
    if (robot) {
        throw MorvekError("planning", "The motion's robot " + robot->name + " is not in the planner's environment.");
    }
    throw MorvekError("planning", "The motion names no robot and the planner's environment has " +
                                      std::to_string(snapshot.robots.size()) + " robots.");
}

// A joint list or `Waypoint` must have exactly `robot.dof` entries, or `DegreesOfFreedom` is
// returned; a non-finite entry throws. A keyed point is resolved only when it has exactly one
// entry and that entry is keyed by the robot's name, or by its only arm's name.
Expected<Config> joints_at(const RobotView& robot, const ExactWaypoint& point, const Config& seed) {
    const auto joints = [&](const Config& q) -> Expected<Config> {
        if (q.size() != robot.dof) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
        if (!detail::context::finite(q)) {
            throw MorvekError("planning", "A point of the motion holds a value that is not finite.");
        }
        return q;
    };
    const auto cartesian = [&](const CartesianWaypoint& pose) -> Expected<Config> {
        // A TCP pose is reached at rest only (as the point-to-point plan reads it).
        if (robot.arms.size() != 1 || moves(ExactWaypoint{pose})) return tl::make_unexpected(PlanningError::NotSupported);
        const ArmView& arm = robot.arms.front();
        Config reference = seed;
        if (pose.reference_config) {
            if (pose.reference_config->size() != arm.dof) return tl::make_unexpected(PlanningError::DegreesOfFreedom);
            reference = *pose.reference_config;
        }
        // The target is `origin * position`, solved within the arm's position range, seeded by the
        // pose's reference configuration when it has one and by `seed` otherwise. The first
        // solution is taken.
        auto solutions =
            arm.chain.inverse_kinematics_all(Frame(pose.origin * pose.position), reference, arm.min_position,
                                             arm.max_position);
        if (solutions.empty()) return tl::make_unexpected(PlanningError::InverseKinematics);
        return solutions.front();
    };
    if (const auto* q = std::get_if<std::vector<double>>(&point)) return joints(*q);
    if (const auto* waypoint = std::get_if<Waypoint>(&point)) return joints(waypoint->position);
    if (const auto* pose = std::get_if<CartesianWaypoint>(&point)) return cartesian(*pose);
    // Reached only after the three other alternatives have been ruled out.
    const auto& multi = std::get<MultiRobotPoint>(point);
    for (const auto& [key, value] : multi) {
        const bool own = key == robot.name || (robot.arms.size() == 1 && key == robot.arms.front().name);
        if (!own) continue;
        // For example, a point keyed {robot, other} finds its own key but holds two entries, so
        // the loop breaks and `NotSupported` is returned.
        if (multi.size() != 1) break;
        return std::visit([&](const auto& v) { return joints_at(robot, ExactWaypoint{v}, seed); }, value);
    }
    return tl::make_unexpected(PlanningError::NotSupported);
}

// Slices the arm's joints [offset, offset + dof) out of the whole robot's configuration; for an
// arm at offset 6 with 6 joints that is q[6..11].
Frame arm_tcp(const ArmView& arm, const Config& q) {
    return arm.chain.tcp(Config(q.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                                q.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof)));
}

// An unknown name throws; when two arms share a name, the first one is returned.
const ArmView& arm_named(const RobotView& robot, const std::string& name) {
    for (const ArmView& arm : robot.arms) {
        if (arm.name == name) return arm;
    }
    throw MorvekError("planning", "The robot " + robot.name + " has no arm named " + name + ".");
}

// Starts from `base` and overwrites it entry by entry, in iteration order. An entry keyed by the
// robot's name replaces every joint. Any other key must name an arm (otherwise `arm_named`
// throws); that entry is solved on a single-arm view seeded by the arm's slice of `base` and
// copied into that slice. A later whole-robot entry therefore overwrites an earlier arm entry.
Expected<Config> full_joints(const RobotView& robot, const ExactWaypoint& point, const Config& base) {
    const auto* multi = std::get_if<MultiRobotPoint>(&point);
    if (!multi) return joints_at(robot, point, base);
    Config q = base;
    for (const auto& [key, value] : *multi) {
        const ExactWaypoint entry = std::visit([](const auto& v) { return ExactWaypoint{v}; }, value);
        if (key == robot.name) {
            auto whole = joints_at(robot, entry, base);
            if (!whole) return whole;
            q = std::move(*whole);
            continue;
        }
        const ArmView& arm = arm_named(robot, key);
        RobotView single;
        single.name = arm.name;
        single.dof = arm.dof;
        single.arms = {arm};
        const Config seed(base.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                          base.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof));
        auto part = joints_at(single, entry, seed);
        if (!part) return tl::make_unexpected(part.error());
        std::copy(part->begin(), part->end(), q.begin() + static_cast<std::ptrdiff_t>(arm.offset));
    }
    return q;
}

ExactWaypoint own_point(const Snapshot& snapshot, const RobotView& robot, const ExactWaypoint& point) {
    // With one robot in the snapshot, or a point that is already keyed, the point is returned
    // unchanged; any other point is keyed by this robot's name.
    if (snapshot.robots.size() == 1 || std::holds_alternative<MultiRobotPoint>(point)) return point;
    MultiRobotPoint keyed;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // The keyed alternative has already returned, but the lambda must still compile for
            // it.
            if constexpr (!std::is_same_v<T, MultiRobotPoint>) keyed.emplace(robot.name, value);
        },
        point);
    return keyed;
}

WaypointOrRegion as_point(const ExactWaypoint& point) {
    return std::visit([](const auto& value) -> WaypointOrRegion { return value; }, point);
}

// Regions have no single exact point, so they yield an empty optional.
std::optional<ExactWaypoint> as_exact(const WaypointOrRegion& point) {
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

// The given point is resolved against the robot's current joints, and a resolution error is passed
// on. A joint region tests the `Waypoint` itself when it was given one, so its rates are kept, and
// the resolved joints otherwise. A Cartesian region tests the TCP pose and needs a single-arm
// robot.
Expected<bool> lies_in(const RobotView& robot, const WaypointOrRegion& own, const ExactWaypoint& given) {
    auto q = joints_at(robot, given, robot.current);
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

// The comparison is exact: any nonzero rate, however small, counts as motion. Empty vectors count
// as rest.
bool at_rest(const std::vector<double>& velocity, const std::vector<double>& acceleration) {
    const auto zero = [](double v) { return v == 0.0; };
    return std::all_of(velocity.begin(), velocity.end(), zero) &&
           std::all_of(acceleration.begin(), acceleration.end(), zero);
}

// A `Waypoint` moves unless all of its rates are zero. A Cartesian waypoint stores its rates as
// frames, and rest means both are the identity. Plain joint lists never move. A keyed point moves
// when any one of its entries does.
bool moves(const ExactWaypoint& point) {
    const auto entry = [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Waypoint>) {
            return !at_rest(value.velocity, value.acceleration);
        } else if constexpr (std::is_same_v<T, CartesianWaypoint>) {
            const auto identity = Frame::Identity().matrix();
            return value.velocity.matrix() != identity || value.acceleration.matrix() != identity;
        } else {
            return false;
        }
    };
    if (const auto* multi = std::get_if<MultiRobotPoint>(&point)) {
        return std::any_of(multi->begin(), multi->end(),
                           [&](const auto& item) { return std::visit(entry, item.second); });
    }
    return std::visit(entry, point);
}

// Needs a non-empty trajectory. A resting end becomes a plain joint list, and a moving end becomes
// a `Waypoint` carrying its rates, so the next leg starts in that state.
ExactWaypoint end_state(const Trajectory& trajectory) {
    const Config& q = trajectory.positions.back();
    if (at_rest(trajectory.velocities.back(), trajectory.accelerations.back())) return q;
    Waypoint state(q);
    state.velocity = trajectory.velocities.back();
    state.acceleration = trajectory.accelerations.back();
    return state;
}

double section_speed(const LinearSection& section) {
    // Zero, negative, NaN and infinite speeds throw; the others are capped at 1, so 1.5 gives 1.0
    // while 0.3 stays 0.3.
    if (!(section.speed > 0.0) || !std::isfinite(section.speed)) {
        throw MorvekError("planning", "A linear section's speed must be a positive number.");
    }
    return std::min(section.speed, 1.0);
}

// Adds a sample at `time`, or replaces the neighbouring sample when one lies within 1 µs; the
// first and last samples are never touched. Example: with times {0, 0.1, 0.2}, time 0.15 is
// inserted at index 2, while time 0.1000005 replaces the sample at index 1.
void put_sample(Trajectory& trajectory, double time, const Config& q, const Config& v, const Config& a) {
    constexpr double kSameInstant = 1e-6;  // [s]
    auto& times = trajectory.times;
    // `k` indexes the first time that is not earlier than `time`.
    std::size_t k = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), time) - times.begin());
    // A time at or before the first sample, or after the last, is ignored.
    if (k == 0 || k == times.size()) return;  // the ends are the path's ends
    if (times[k] - time <= kSameInstant || time - times[k - 1] <= kSameInstant) {
        if (time - times[k - 1] <= kSameInstant) --k;
        // Replacement must leave the times strictly increasing and must not land on either end.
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

// The first piece also contributes its first corner. Every later piece is taken to start where the
// path ends, so only `corners[1..]` are added. Each added corner opens a segment with its flag,
// its speed and the index of this piece, which keeps `path` one longer than `linear`, `speed` and
// `piece_of`.
void PlannedPath::append(Trajectory piece, const JointPath& corners, bool is_linear, double piece_speed) {
    check_joined_samples(trajectory.size() + piece.size(), piece.degrees_of_freedom);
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

// Keeps only the joined trajectory as a single piece and points every segment at it.
void PlannedPath::merge() {
    pieces.assign(1, trajectory);
    piece_of.assign(piece_of.size(), 0);
}

// Splits `other` back into pieces using `piece_of`: piece p takes the corner before its first
// segment plus the end corner of each of its segments. Because the per-piece append takes only one
// flag, each segment's own `linear` and `speed` are then copied over. For example, `piece_of`
// {0,0,1} gives piece 0 the corners path[0..2] and piece 1 the corners path[2..3].
void PlannedPath::append(PlannedPath other) {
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

Context::Context(PlanWorkspace& workspace, const Snapshot& snapshot, PlanReport& report,
                 std::shared_ptr<const MotionPlan> roadmap)
    : workspace(workspace), snapshot(snapshot), report(report), roadmap_(std::move(roadmap)) {
    // Settings are validated before the clock starts, so a bad setting throws with no time spent.
    detail::context::check_delta_time(snapshot.settings);
    check_settings(snapshot.settings);
    // One clock for the whole call: every motion, leg and timing of it.
    began_ = std::chrono::steady_clock::now();
    clock = plan_clock(snapshot.settings, began_);
    minimum_ = clock.minimum;
}

// Moves the minimum planning time to the fraction (index + 1) / count of the whole minimum span,
// capped at the deadline. For example, with a 2 s minimum and count 4, index 0 gets 0.5 s and
// index 3 gets 2 s.
void Context::share_minimum(std::size_t index, std::size_t count) {
    const double share = static_cast<double>(index + 1) / static_cast<double>(count);
    clock.minimum =
        began_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>((minimum_ - began_) * share);
    if (clock.deadline.at()) clock.minimum = std::min(clock.minimum, *clock.deadline.at());
}

Expected<void> Context::free_leg(const ExactWaypoint& from, const ExactWaypoint& to, const LossWeights& loss,
                                 PlannedPath& result) {
    // The roadmap leg, when it succeeds, has already appended to `result`.
    if (roadmap_leg(from, to, loss, result)) return {};
    const PlanClock leg = clock;
    auto planned =
        plan_points(workspace, snapshot, as_point(from), as_point(to), loss, report, leg);
    if (!planned) return tl::make_unexpected(planned.error());
    // Corners are the planned ends with the intermediate corners that `plan_points` left in the
    // shared report between them.
    JointPath corners{planned->positions.front()};
    corners.insert(corners.end(), report.intermediate.begin(), report.intermediate.end());
    corners.push_back(planned->positions.back());
    result.append(std::move(*planned), corners, false, 1.0);
    return {};
}

// A leg over the loaded roadmap, when it was built for this robot in this
// scene and the leg's ends are joint positions at rest that do not see
// each other; appended to `result`. False: plan the leg by the search.
bool Context::roadmap_leg(const ExactWaypoint& from, const ExactWaypoint& to, const LossWeights& loss,
                          PlannedPath& result) {
    if (!roadmap_) return false;
    // Only bare joint lists, or a single keyed joint list, count; a `Waypoint` does not, even when
    // its rates are zero.
    const auto resting = [](const ExactWaypoint& point) -> std::optional<Config> {
        if (const auto* q = std::get_if<std::vector<double>>(&point)) return *q;
        if (const auto* multi = std::get_if<MultiRobotPoint>(&point); multi && multi->size() == 1) {
            if (const auto* q = std::get_if<std::vector<double>>(&multi->begin()->second)) return *q;
        }
        return std::nullopt;
    };
    const auto a = resting(from), b = resting(to);
    if (!a || !b) return false;
    const RobotView* robot = snapshot.find(roadmap_->robot);
    if (!robot || robot->dof != roadmap_->dof || a->size() != robot->dof || b->size() != robot->dof) return false;
    // A keyed point must belong to the robot the roadmap was built for.
    if (const auto* multi = std::get_if<MultiRobotPoint>(&from); multi && multi->begin()->first != robot->name) {
        return false;
    }
    // The scene fingerprint is computed once per context and reused by later legs.
    if (!fingerprint_) fingerprint_ = scene_fingerprint(snapshot, *robot);
    if (*fingerprint_ != roadmap_->fingerprint) return false;
    if (!within_limits(*a, robot->limits.min_position, robot->limits.max_position) ||
        !within_limits(*b, robot->limits.min_position, robot->limits.max_position)) {
        return false;
    }
    PlanChecks checks(snapshot, *robot, {robot->scene_index}, workspace);
    // A straight edge that is already free needs no roadmap, so this returns false and the search
    // plans that leg instead.
    if (!checks.config_free(*a) || !checks.config_free(*b) || checks.edge_free(*a, *b)) return false;
    Space& space = checks.search_space(*a, {*b});
    auto path = roadmap_path(*roadmap_, space, *a, *b);
    if (!path) return false;
    const Deadline deadline = clock.deadline;
    Random random(snapshot.seed);
    // The pruning, shortcutting and second pruning all stop at the leg deadline; the shortcut uses
    // the snapshot's seed, so a given snapshot always gets the same shortcuts.
    prune(space, *path, deadline);
    shortcut(space, *path, static_cast<std::size_t>(snapshot.settings.pre_optimization_steps), random, deadline);
    prune(space, *path, deadline);
    // The roadmap path has already been checked, so `guided_leg` skips its own checks.
    return guided_leg(*robot, std::move(*path), loss, result, true);
}

bool Context::guided_leg(const RobotView& robot, JointPath path, const LossWeights& loss, PlannedPath& result,
                         bool checked) {
    const PlanClock leg = clock;
    PlanChecks checks(snapshot, robot, {robot.scene_index}, workspace);
    // When `checked` is true this loop runs over an empty path. Otherwise every corner must be
    // within the position limits and collision-free, and every edge must be free.
    for (const Config& q : checked ? JointPath{} : path) {
        if (!within_limits(q, robot.limits.min_position, robot.limits.max_position) || !checks.config_free(q)) {
            return false;
        }
    }
    for (std::size_t i = 1; !checked && i < path.size(); ++i) {
        if (!checks.edge_free(path[i - 1], path[i])) return false;
    }
    // The leg is timed from rest to rest.
    const Boundary start{path.front(), Config(robot.dof, 0.0), Config(robot.dof, 0.0)};
    const Boundary goal{path.back(), Config(robot.dof, 0.0), Config(robot.dof, 0.0)};
    auto timed = time_path_checked(checks, path, start, goal, leg.deadline);
    // A sample between two configurations checked at the resolution can graze.
    if (!timed || !plan_detail::samples_free(checks, *timed)) return false;
    Random random(snapshot.seed);
    plan_detail::optimise(checks, path, *timed, loss, random, leg.deadline, leg.minimum);
    auto sampled = sampled_trajectory(std::move(*timed), delta_time());
    if (!sampled) return false;
    // `result` changes only here, so a false return leaves it as it was for the caller's fallback.
    result.append(std::move(*sampled), path, false, 1.0);
    return true;
}

Expected<PlannedPath> limits_kept(const RobotView& robot, Expected<PlannedPath> planned) {
    // Errors pass through unchanged; a plan whose samples break the limits becomes
    // `JointLimitsExceeded`.
    if (planned && !samples_keep_limits(planned->trajectory, robot.limits)) {
        return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    }
    return planned;
}

const Snapshot& checked_snapshot(const std::shared_ptr<const Snapshot>& snapshot) {
    if (!snapshot) throw MorvekError("planning", "A plan needs a snapshot of the planner.");
    return *snapshot;
}

Expected<Trajectory> trajectory_of(Expected<PlannedPath> planned) {
    if (!planned) return tl::make_unexpected(planned.error());
    return std::move(planned->trajectory);
}

Expected<PathCommand> command_of(Expected<PlannedPath> planned) {
    if (!planned) return tl::make_unexpected(planned.error());
    PathCommand command;
    // An empty path gives a command with a default start and no segments.
    if (planned->path.empty()) return command;
    command.start = planned->path.front();
    for (std::size_t i = 1; i < planned->path.size(); ++i) {
        SegmentCommand segment;
        // Corner i becomes the goal of segment i - 1, using that segment's linear flag and speed.
        segment.goal = planned->path[i];
        segment.is_cartesian_linear = planned->linear[i - 1];
        segment.max_speed = planned->speed[i - 1];
        command.segments.push_back(std::move(segment));
    }
    return command;
}

}  // namespace morvek::planning::motions
