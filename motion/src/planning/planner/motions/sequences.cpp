// Lists of motions of any kind, planned in order in one call: each starts
// where the previous motion of its robot ended.

#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "context.hpp"

namespace morvek::planning::motions {

namespace detail::sequences {

const Robot* robot_of_motion(const AnyMotion& motion) {
    return std::visit([](const auto& m) -> const Robot* { return m.robot.get(); }, motion);
}

// Whether an exact point of a part of the robot (joints from `offset`, or
// the TCP of `arm`) is where `end` has it: joints within kSamePoint, a TCP
// pose within kSamePoint m and rad; an empty joint list is left out.
Expected<bool> at_part(const ExactWaypoint& point, const Config& end, std::size_t offset, std::size_t dof,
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
Expected<bool> at_end(const RobotView& robot, const ExactWaypoint& point, const Config& end) {
    const ArmView* only = robot.arms.size() == 1 ? &robot.arms.front() : nullptr;
    const auto* multi = std::get_if<MultiRobotPoint>(&point);
    if (!multi) return at_part(point, end, 0, robot.dof, only);
    for (const auto& [key, value] : *multi) {
        const ExactWaypoint entry = std::visit([](const auto& v) { return ExactWaypoint{v}; }, value);
        Expected<bool> here = tl::make_unexpected(PlanningError::NotSupported);
        if (key == robot.name) {
            here = at_part(entry, end, 0, robot.dof, only);
        } else {
            for (const ArmView& arm : robot.arms) {
                if (arm.name == key) here = at_part(entry, end, arm.offset, arm.dof, &arm);
            }
        }
        if (!here || !*here) return here;
    }
    return true;
}

// Whether a motion's own start is left out or is `end` (where the previous
// motion of its robot ended).
Expected<bool> start_fits(const RobotView& robot, const AnyMotion& motion, const Config& end) {
    if (const auto* m = std::get_if<Motion>(&motion)) {
        if (const auto exact = as_exact(m->start)) return at_end(robot, *exact, end);
        return lies_in(robot, m->start, ExactWaypoint{end});
    }
    if (const auto* m = std::get_if<LinearMotion>(&motion)) return at_end(robot, m->start, end);
    if (const auto* m = std::get_if<LowLevelMotion>(&motion)) return at_end(robot, ExactWaypoint{m->start}, end);
    if (const auto* m = std::get_if<BimanualMotion>(&motion)) return at_end(robot, ExactWaypoint{m->start}, end);
    return true;  // a path-following motion starts where the robot is
}

// One motion of any kind, its trajectory; `end` (the state the previous
// motion of its robot ended in) replaces its start. A motion goes on from a
// moving state only where it can start moving: a `Motion` or a
// `LowLevelMotion`; the others start at rest (`NotSupported`).
Expected<Trajectory> plan_any(Context& context, AnyMotion& motion, const std::optional<ExactWaypoint>& end) {
    if (auto* m = std::get_if<Motion>(&motion)) {
        // The previous end replaces an exact start (checked equal by the
        // caller); a start region must hold it.
        return trajectory_of(planned_motion(context, *m, end, std::nullopt));
    }
    if (auto* m = std::get_if<LowLevelMotion>(&motion)) {
        std::optional<Waypoint> start;
        if (end) start = std::holds_alternative<Waypoint>(*end) ? std::get<Waypoint>(*end)
                                                                : Waypoint(std::get<Config>(*end));
        return planned_low_level(context, *m, start);
    }
    if (end && moves(*end)) return tl::make_unexpected(PlanningError::NotSupported);
    std::optional<Config> start;
    if (end) start = std::get<Config>(*end);
    if (auto* m = std::get_if<LinearMotion>(&motion)) return planned_linear(context, *m, start);
    if (auto* m = std::get_if<PathFollowingMotion>(&motion)) {
        return planned_path_following(context, *m, start, m->feasible_velocity);
    }
    return trajectory_of(planned_bimanual(context, std::get<BimanualMotion>(motion), start));
}

}  // namespace detail::sequences

}  // namespace morvek::planning::motions

namespace morvek {

Expected<std::vector<Trajectory>> Planner::plan(const std::vector<AnyMotion>& motions) {
    return plan(snapshot(), motions);
}

Expected<std::vector<Trajectory>> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                                const std::vector<AnyMotion>& motions) {
    namespace sequences = planning::motions::detail::sequences;
    const auto& view = planning::motions::checked_snapshot(snapshot);
    return planning::motions::run(
        *state_, view, [&](planning::motions::Context& context) -> Expected<std::vector<Trajectory>> {
            std::vector<Trajectory> planned;
            // The state each robot's last motion ended in.
            std::map<const planning::RobotView*, ExactWaypoint> ends;
            for (const AnyMotion& given : motions) {
                AnyMotion motion = given;  // a path-following motion writes its feasible velocity
                const planning::RobotView& robot =
                    planning::motions::robot_of(view, sequences::robot_of_motion(motion));
                std::optional<ExactWaypoint> start;
                if (const auto end = ends.find(&robot); end != ends.end()) {
                    const auto* moving = std::get_if<Waypoint>(&end->second);
                    auto fits = sequences::start_fits(robot, motion,
                                                      moving ? moving->position : std::get<planning::Config>(end->second));
                    if (!fits) return tl::make_unexpected(fits.error());
                    if (!*fits) return tl::make_unexpected(PlanningError::WaypointRegionMismatch);
                    start = end->second;
                }
                context.share_minimum(static_cast<std::size_t>(&given - motions.data()), motions.size());
                auto result = sequences::plan_any(context, motion, start);
                if (!result) return tl::make_unexpected(result.error());
                ends[&robot] = planning::motions::end_state(*result);
                planned.push_back(std::move(*result));
                morvek::detail::CallBudget::keep(planned.back());  // the later motions get what it leaves
            }
            return planned;
        });
}

}  // namespace morvek
