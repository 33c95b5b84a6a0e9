// `BimanualMotion`: a dual arm's motion with both arms free, with each
// arm's linear sections, or coordinated (the follower's TCP held at its
// offset to the leader's).

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <morvek/error.hpp>

#include "context.hpp"

namespace morvek::planning::motions {

namespace detail::bimanual {

// A coordinated motion too fast for its follower is slowed by the excess
// times this margin, at most this many times.
constexpr double kCoordinationMargin = 1.05;
constexpr int kCoordinationAttempts = 8;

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
        const ArmView& arm = arm_named(robot, name);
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
Expected<Trajectory> arm_section(Context& context, const RobotView& robot, const ArmView& arm,
                                 const LinearSection& section, const Config& at, bool backwards, bool check = true) {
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
    auto piece = end_section(context, single, section, single.current, false, backwards);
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
    PlanChecks checks(context.snapshot, robot, {robot.scene_index}, context.workspace);
    if (!checks.trajectory_free(whole, true)) return tl::make_unexpected(PlanningError::PathNotFound);
    return whole;
}

// The follower's joints along the leader's motion: its TCP at `offset`
// (in the leader's TCP frame), by inverse kinematics nearest the previous
// sample from the follower's joints at the first sample; the motion
// slowed until the follower's rates (central differences) keep its
// limits. Checked against the scene as a whole.
Expected<Trajectory> coordinate(Context& context, const RobotView& robot, const ArmView& leader,
                                const ArmView& follower, const Frame& offset, Trajectory trajectory) {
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
            // The budget looked at every few inverse-kinematics samples.
            if (k % 32 == 0 && context.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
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
            PlanChecks checks(context.snapshot, robot, {robot.scene_index}, context.workspace);
            if (!checks.trajectory_free(trajectory, true)) return tl::make_unexpected(PlanningError::PathNotFound);
            return trajectory;
        }
        trajectory = trajectory.scale(1.0 / (excess * kCoordinationMargin));
    }
    return tl::make_unexpected(PlanningError::JointLimitsExceeded);
}

// An uncoordinated bimanual motion with linear sections: the arms'
// retractions one after the other (each arm's TCP on its line, the other
// arm still), the legs through the waypoints, then the approaches.
Expected<PlannedPath> sections(Context& context, const RobotView& robot, const BimanualMotion& motion,
                               const std::optional<Config>& start) {
    // A linear section runs from rest to rest: not from a moving start, nor
    // to a moving goal. Without one there, the legs start (or end) in the
    // state the point gives.
    const bool moving_start = !start && moves(ExactWaypoint{motion.start});
    const bool moving_goal = moves(ExactWaypoint{motion.goal});
    if ((motion.linear_retraction && moving_start) || (motion.linear_approach && moving_goal)) {
        return tl::make_unexpected(PlanningError::NotSupported);
    }
    auto q_start = start ? Expected<Config>(*start) : full_joints(robot, motion.start, robot.current);
    if (!q_start) return tl::make_unexpected(q_start.error());
    const LossWeights loss{motion.path_length_loss_weight, 0.0, {0.0, 0.0, 1.0}};
    PlannedPath result;
    Config from = *q_start;
    if (motion.linear_retraction) {
        for (const auto& [name, section] : *motion.linear_retraction) {
            auto piece = arm_section(context, robot, arm_named(robot, name), section, from, false);
            if (!piece) return tl::make_unexpected(piece.error());
            const Config end = piece->positions.back();
            result.append(std::move(*piece), {from, end}, section.approximation == LinearSection::Approximation::Never,
                          section_speed(section));
            from = end;
        }
    }
    auto q_goal = full_joints(robot, motion.goal, from);
    if (!q_goal) return tl::make_unexpected(q_goal.error());
    Config to = *q_goal;
    std::vector<std::pair<Trajectory, const LinearSection*>> approaches;  // last first
    if (motion.linear_approach) {
        for (auto entry = motion.linear_approach->rbegin(); entry != motion.linear_approach->rend(); ++entry) {
            auto piece = arm_section(context, robot, arm_named(robot, entry->first), entry->second, to, true);
            if (!piece) return tl::make_unexpected(piece.error());
            to = piece->positions.front();
            approaches.emplace_back(std::move(*piece), &entry->second);
        }
    }
    std::vector<ExactWaypoint> points{moving_start ? ExactWaypoint{motion.start}
                                                   : own_point(context.snapshot, robot, ExactWaypoint{from})};
    for (const auto& waypoint : motion.waypoints) points.push_back(waypoint);
    points.push_back(moving_goal ? ExactWaypoint{motion.goal} : own_point(context.snapshot, robot, ExactWaypoint{to}));
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        // Each leg goes on from the state the last one ended in.
        const ExactWaypoint leg_start =
            i == 0 ? points[i] : own_point(context.snapshot, robot, end_state(result.trajectory));
        auto leg = context.free_leg(leg_start, points[i + 1], loss, result);
        if (!leg) return tl::make_unexpected(leg.error());
    }
    for (auto piece = approaches.rbegin(); piece != approaches.rend(); ++piece) {
        const JointPath corners{piece->first.positions.front(), piece->first.positions.back()};
        result.append(std::move(piece->first), corners,
                      piece->second->approximation == LinearSection::Approximation::Never,
                      section_speed(*piece->second));
    }
    context.report.intermediate.assign(result.path.begin() + 1, result.path.end() - 1);
    result.trajectory.motion = motion.name;
    return result;
}

// A coordinated bimanual motion: the leader's motion (its retraction, its
// legs through the leader's entries of the waypoints and goal, its
// approach) planned piece by piece with the follower standing still, each
// piece then coordinated (`coordinate`: the follower's TCP at its start
// offset to the leader's, the piece slowed for the follower's limits and
// checked as a whole) before the next one starts where it ends.
Expected<PlannedPath> coordinated(Context& context, const RobotView& robot, const BimanualMotion& motion,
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
    // The pieces are coordinated one by one, each from rest to rest (the
    // follower's rates are differences of its positions, zero at a piece's
    // ends): a point that asks for motion there cannot be kept.
    const auto moving = [](const MultiRobotPoint& point) { return moves(ExactWaypoint{point}); };
    if ((!start && moving(motion.start)) || moving(motion.goal) ||
        std::any_of(motion.waypoints.begin(), motion.waypoints.end(), moving)) {
        return tl::make_unexpected(PlanningError::NotSupported);
    }
    const auto leading = [&](const MultiRobotPoint& point) {
        MultiRobotPoint own;
        for (const auto& entry : point) {
            if (entry.first == lead.name) own.insert(entry);
        }
        return own;
    };
    auto q_start = start ? Expected<Config>(*start) : full_joints(robot, motion.start, robot.current);
    if (!q_start) return tl::make_unexpected(q_start.error());
    const Frame offset(arm_tcp(lead, *q_start).inverse() * arm_tcp(follow, *q_start));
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
        auto coordinated = coordinate(context, robot, lead, follow, offset, std::move(piece));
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
        auto piece = arm_section(context, robot, lead, **retraction, from, false, false);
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
        auto q_goal = full_joints(robot, leading(motion.goal), from);
        if (!q_goal) return tl::make_unexpected(q_goal.error());
        auto piece = arm_section(context, robot, lead, **approach, *q_goal, true, false);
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
        auto planned = context.free_leg(own_point(context.snapshot, robot, ExactWaypoint{from}), point, loss, leg);
        if (!planned) return tl::make_unexpected(planned.error());
        auto appended = append(std::move(leg.trajectory), leg.path, false, 1.0);
        if (!appended) return tl::make_unexpected(appended.error());
    }
    if (approaching) {
        const JointPath corners{approaching->positions.front(), approaching->positions.back()};
        auto appended = append(std::move(*approaching), corners, linear(**approach), section_speed(**approach));
        if (!appended) return tl::make_unexpected(appended.error());
    }
    context.report.intermediate.assign(result.path.begin() + 1, result.path.end() - 1);
    result.trajectory.motion = motion.name;
    return result;
}

// The motion before its samples are checked against the limits.
Expected<PlannedPath> unchecked(Context& context, const BimanualMotion& motion, const std::optional<Config>& start) {
    const RobotView& robot = robot_of(context.snapshot, motion.robot.get());
    if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    if (context.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
    if (motion.is_coordinated) return coordinated(context, robot, motion, start);
    if (motion.linear_retraction || motion.linear_approach) return sections(context, robot, motion, start);
    const LossWeights loss{motion.path_length_loss_weight, 0.0, {0.0, 0.0, 1.0}};
    std::vector<ExactWaypoint> points;
    if (start) {
        points.push_back(own_point(context.snapshot, robot, ExactWaypoint{*start}));
    } else {
        points.push_back(motion.start);
    }
    for (const auto& waypoint : motion.waypoints) points.push_back(waypoint);
    points.push_back(motion.goal);
    PlannedPath result;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        // Each leg goes on from the state the last one ended in.
        const ExactWaypoint leg_start =
            i == 0 ? points[i] : own_point(context.snapshot, robot, end_state(result.trajectory));
        auto leg = context.free_leg(leg_start, points[i + 1], loss, result);
        if (!leg) return tl::make_unexpected(leg.error());
    }
    context.report.intermediate.assign(result.path.begin() + 1, result.path.end() - 1);
    result.trajectory.motion = motion.name;
    return result;
}

}  // namespace detail::bimanual

Expected<PlannedPath> planned_bimanual(Context& context, const BimanualMotion& motion,
                                       const std::optional<Config>& start) {
    return limits_kept(robot_of(context.snapshot, motion.robot.get()),
                       detail::bimanual::unchecked(context, motion, start));
}

}  // namespace morvek::planning::motions

namespace morvek {

Expected<Trajectory> Planner::plan(const BimanualMotion& motion) { return plan(snapshot(), motion); }

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   const BimanualMotion& motion) {
    namespace motions = planning::motions;
    return motions::trajectory_of(
        motions::run(*state_, motions::checked_snapshot(snapshot), [&](motions::Context& context) {
            return motions::planned_bimanual(context, motion, std::nullopt);
        }));
}

Expected<PathCommand> Planner::plan_path(const BimanualMotion& motion) { return plan_path(snapshot(), motion); }

Expected<PathCommand> Planner::plan_path(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                         const BimanualMotion& motion) {
    namespace motions = planning::motions;
    return motions::command_of(
        motions::run(*state_, motions::checked_snapshot(snapshot), [&](motions::Context& context) {
            return motions::planned_bimanual(context, motion, std::nullopt);
        }));
}

}  // namespace morvek
