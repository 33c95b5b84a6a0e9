// `LinearMotion` and the linear sections of motions (retractions and
// approaches, joined to a motion's free part without stopping where they
// ask for it).

#include <cmath>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <morvek/error.hpp>

#include "../../requests/curve.hpp"
#include "context.hpp"

namespace morvek::planning::motions {

namespace detail::linear {

// Where a linear motion ends: a TCP pose (without a reference
// configuration), else the joint position of its point.
Expected<LinearGoal> linear_goal(const RobotView& robot, const ExactWaypoint& goal, const Config& seed) {
    if (const auto* pose = std::get_if<CartesianWaypoint>(&goal); pose && !pose->reference_config) {
        return LinearGoal(Frame(pose->origin * pose->position));
    }
    auto q = joints_at(robot, goal, seed);
    if (!q) return tl::make_unexpected(q.error());
    return LinearGoal(std::move(*q));
}

// A section between its planned ends as a curve of the joints: the TCP
// line walked by inverse kinematics, or the joint-space segment where
// approximation is allowed. None for a section that does not move.
std::optional<requests_detail::JointCurve> section_curve(Context& context, const RobotView& robot,
                                                         const LinearSection& section, const Config& from,
                                                         const Config& to) {
    namespace rd = requests_detail;
    if (section.approximation == LinearSection::Approximation::Never) {
        const ArmView& arm = robot.arms.front();
        const LinearPath line(arm.chain.tcp(from), arm.chain.tcp(to));
        if (!(line.length() > kSamePoint)) return std::nullopt;
        auto curve = rd::walk(arm, robot.limits, [&line](double s) { return line.position(s); }, line.length(),
                              from, &to, context.clock.deadline);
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
std::optional<requests_detail::ParameterLimits> section_bounds(Context& context,
                                                               const requests_detail::JointCurve& curve,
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
            if (!bounds || !rd::time_parameter(context.workspace.generator(), *bounds, curve.length, trial)) continue;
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
std::optional<Trajectory> section_piece(const Context& context, timing::Generator& generator,
                                        const requests_detail::JointCurve& curve,
                                        const requests_detail::ParameterLimits& bounds, double from_speed,
                                        double to_speed, const timing::Limits& limits) {
    timing::Limits scalar{{0.0}, {curve.length}, {bounds.v}, {bounds.a}, {bounds.j}};
    timing::Input input;
    input.current_position = {0.0};
    input.current_velocity = {from_speed};
    input.target_position = {curve.length};
    input.target_velocity = {to_speed};
    timing::Result profile;
    if (generator.calculate(scalar, input, timing::Options{}, profile) != timing::Error::Ok) return std::nullopt;
    if (!requests_detail::keeps_limits(curve, limits, profile, context.clock.deadline)) return std::nullopt;
    const double step = context.delta_time();
    if (!(profile.duration / step + 2.0 <= static_cast<double>(morvek::detail::CallBudget::most_samples(curve.dof)))) {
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
std::optional<Trajectory> free_between(Context& context, PlanChecks& checks, const JointPath& path,
                                       const Boundary& start, const Boundary& goal) {
    const timing::Input input = plan_detail::input_of(start, goal);
    const std::vector<Config> inner(path.begin() + 1, path.end() - 1);
    std::vector<timing::Result> segments(1);
    timing::Generator& generator = context.workspace.generator();
    const timing::Error error =
        inner.empty() ? generator.calculate(checks.robot.limits, input, timing::Options{}, segments.front())
                      : generator.calculate_waypoints(checks.robot.limits, input, inner, timing::Options{}, segments);
    Trajectory trajectory;
    if (error != timing::Error::Ok || timing::sample(segments, context.delta_time(), trajectory) != timing::Error::Ok) {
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

}  // namespace detail::linear

Expected<Trajectory> planned_linear(Context& context, const LinearMotion& motion, const std::optional<Config>& start) {
    const RobotView& robot = robot_of(context.snapshot, motion.robot.get());
    if (!robot.limits_usable) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    if (context.expired()) return tl::make_unexpected(PlanningError::PathNotFound);
    Config q0;
    if (start) {
        q0 = *start;
    } else {
        auto resolved = joints_at(robot, motion.start, robot.current);
        if (!resolved) return tl::make_unexpected(resolved.error());
        q0 = std::move(*resolved);
        if (cannot_brake(robot, motion.start)) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    }
    // The line is walked from rest to rest: a start or goal that asks for
    // motion there cannot be kept.
    if ((!start && moves(motion.start)) || moves(motion.goal)) return tl::make_unexpected(PlanningError::NotSupported);
    Expected<LinearGoal> goal = detail::linear::linear_goal(robot, motion.goal, q0);
    if (!goal) return tl::make_unexpected(goal.error());
    auto planned = linear_section(context, robot, q0, *goal, !motion.ignore_collisions);
    if (planned) planned->motion = motion.name;
    return limits_checked(std::move(planned), robot.limits);
}

Expected<Trajectory> linear_section(Context& context, const RobotView& robot, const Config& start,
                                    const LinearGoal& goal, bool collisions) {
    if (!collisions) return plan_linear(robot, start, goal, nullptr, context.delta_time(), context.clock.deadline);
    PlanChecks checks(context.snapshot, robot, {robot.scene_index}, context.workspace);
    Space& space = checks.search_space(start, {start});
    auto planned = plan_linear(robot, start, goal, &space, context.delta_time(), context.clock.deadline);
    if (planned && !checks.dynamic_free(*planned)) return tl::make_unexpected(PlanningError::PathNotFound);
    return planned;
}

Expected<Trajectory> end_section(Context& context, const RobotView& robot, const LinearSection& section,
                                 const Config& at, bool check, bool backwards) {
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
            planned = linear_section(context, robot, solutions.front(), LinearGoal(at), check);
        } else {
            planned = linear_section(context, robot, at, LinearGoal(far), check);
        }
    } else {
        auto solutions = arm.chain.inverse_kinematics_all(far, at, arm.min_position, arm.max_position);
        if (solutions.empty()) return tl::make_unexpected(PlanningError::InverseKinematics);
        const Config& a = backwards ? solutions.front() : at;
        const Config& b = backwards ? at : solutions.front();
        if (check) {
            PlanChecks checks(context.snapshot, robot, {robot.scene_index}, context.workspace);
            if (!checks.config_free(a) || !checks.config_free(b)) return tl::make_unexpected(PlanningError::Collision);
            if (!checks.edge_free(a, b)) return tl::make_unexpected(PlanningError::PathNotFound);
        }
        LowLevelMotion segment("", nullptr);
        segment.start = Waypoint(a);
        segment.goal = Waypoint(b);
        planned = plan_low_level(robot, segment, context.delta_time());
        if (planned && check) {
            PlanChecks checks(context.snapshot, robot, {robot.scene_index}, context.workspace);
            if (!checks.dynamic_free(*planned)) return tl::make_unexpected(PlanningError::PathNotFound);
        }
    }
    if (!planned || speed == 1.0) return planned;
    return planned->scale(speed);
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
std::optional<PlannedPath> smooth_sections(Context& context, const RobotView& robot, const LinearSection* retraction,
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
        auto curve = detail::linear::section_curve(context, robot, *section, *from, *to);
        if (!curve) return std::nullopt;
        auto bounds = detail::linear::section_bounds(context, *curve, limits, section_speed(*section));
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
    PlanChecks checks(context.snapshot, robot, {robot.scene_index}, context.workspace);
    checks.enabled = check;
    if (check) {
        Space& space = checks.search_space(free_path.front(), {free_path.back()});
        for (const auto* part : {&out, &in}) {
            if (*part && rd::check_curves(space, {(*part)->curve}).code() != PlanningError::Success.code()) {
                return std::nullopt;
            }
        }
    }
    timing::Generator& generator = context.workspace.generator();
    for (const double share : {1.0, 0.5, 0.25}) {
        if (context.clock.deadline.expired()) break;
        Boundary from{free_path.front(), Config(robot.dof, 0.0), Config(robot.dof, 0.0)};
        Boundary to{free_path.back(), Config(robot.dof, 0.0), Config(robot.dof, 0.0)};
        std::optional<Trajectory> out_piece, in_piece;
        if (out) {
            out_piece = detail::linear::section_piece(context, generator, out->curve, out->bounds, 0.0,
                                                      share * out->top, limits);
            if (!out_piece) continue;
            from.velocity = out_piece->velocities.back();
            from.acceleration = out_piece->accelerations.back();
        }
        if (in) {
            in_piece = detail::linear::section_piece(context, generator, in->curve, in->bounds, share * in->top,
                                                     0.0, limits);
            if (!in_piece) continue;
            to.velocity = in_piece->velocities.front();
            to.acceleration = in_piece->accelerations.front();
        }
        auto middle = detail::linear::free_between(context, checks, free_path, from, to);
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

}  // namespace morvek::planning::motions

namespace morvek {

Expected<Trajectory> Planner::plan(const LinearMotion& motion) { return plan(snapshot(), motion); }

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                   const LinearMotion& motion) {
    namespace motions = planning::motions;
    return motions::run(*state_, motions::checked_snapshot(snapshot), [&](motions::Context& context) {
        return motions::planned_linear(context, motion, std::nullopt);
    });
}

std::shared_future<Expected<Trajectory>> Planner::plan_async(const LinearMotion& motion) {
    namespace motions = planning::motions;
    auto taken = snapshot();
    return planning::plan_async_task(state_, [taken = std::move(taken), motion](planning::PlannerState& state) {
        return motions::run(state, *taken, [&](motions::Context& context) {
            return motions::planned_linear(context, motion, std::nullopt);
        });
    });
}

}  // namespace morvek
