#include "snapshot.hpp"

#include <algorithm>
#include <cmath>

#include <morvek/error.hpp>

namespace morvek::planning {

namespace detail::snapshot {

// The largest velocity, acceleration or jerk limit a plan takes: far beyond
// any machine's, and far enough below the range where the timing engine's
// tolerances (relative to the limits) outgrow the motions it times.
constexpr double kLargestRate = 1e12;

// No motion within the velocity limit V (and no state a plan accepts) has an
// acceleration above 2 sqrt(V J): the velocity changes by a^2 / (2 J) while
// the acceleration ramps between 0 and a, and it stays within [-V, V]. An
// acceleration limit above that is never reached and is taken at that value,
// which keeps the timing engine's tolerances at the scale of the motions.
void clamp_acceleration(timing::Limits& limits) {
    const std::size_t n = std::min({limits.max_velocity.size(), limits.max_acceleration.size(), limits.max_jerk.size()});
    for (std::size_t j = 0; j < n; ++j) {
        const double reachable = 2.0 * std::sqrt(limits.max_velocity[j] * limits.max_jerk[j]);
        if (reachable < limits.max_acceleration[j]) limits.max_acceleration[j] = reachable;
    }
}

bool usable(const timing::Limits& limits, std::size_t dof) {
    for (const auto* list : {&limits.min_position, &limits.max_position, &limits.max_velocity,
                             &limits.max_acceleration, &limits.max_jerk}) {
        if (list->size() != dof) return false;
    }
    for (std::size_t j = 0; j < dof; ++j) {
        const double velocity = limits.max_velocity[j], acceleration = limits.max_acceleration[j];
        const double jerk = limits.max_jerk[j];
        // Positive normal numbers up to the largest rate, and so are the
        // times they give (velocity over acceleration, acceleration over
        // jerk): a subnormal limit, or two so far apart that these ratios
        // leave the range of doubles, gives durations and distances the
        // timing engine cannot represent.
        for (const double rate : {velocity, acceleration, jerk}) {
            if (!(rate > 0.0 && rate <= kLargestRate && std::isnormal(rate))) return false;
        }
        for (const double time : {velocity / acceleration, acceleration / jerk}) {
            if (!(time > 0.0 && std::isnormal(time))) return false;
        }
        if (!(limits.min_position[j] <= limits.max_position[j])) return false;  // NaN fails too
    }
    return true;
}

}  // namespace detail::snapshot

RobotView view_of(const Robot& robot) {
    RobotView view;
    view.identity = &robot;
    view.name = robot.name;
    view.limits = timing::Limits::of(robot);
    for (auto arm = robot.next_arm(nullptr); arm; arm = robot.next_arm(arm)) {
        ArmView entry(arm->chain());
        entry.name = arm->name;
        entry.offset = view.dof;
        entry.dof = static_cast<std::size_t>(arm->degrees_of_freedom);
        entry.min_position = arm->min_position;
        entry.max_position = arm->max_position;
        entry.current = arm->joint_position();
        view.current.insert(view.current.end(), entry.current.begin(), entry.current.end());
        view.dof += entry.dof;
        view.arms.push_back(std::move(entry));
    }
    if (view.arms.empty()) throw MorvekError("planning", "The robot " + robot.name + " has no arm to plan for.");
    namespace snapshot = detail::snapshot;
    snapshot::clamp_acceleration(view.limits);
    view.limits_usable = snapshot::usable(view.limits, view.dof);
    for (const ArmView& arm : view.arms) {
        view.limits_usable = view.limits_usable && arm.min_position.size() == arm.dof && arm.max_position.size() == arm.dof;
    }
    return view;
}

const RobotView* Snapshot::find(const std::string& name) const {
    if (name.empty()) return robots.size() == 1 ? &robots.front() : nullptr;
    for (const auto& robot : robots)
        if (robot.name == name) return &robot;
    return nullptr;
}

const RobotView* Snapshot::find(const Robot* identity) const {
    for (const auto& robot : robots)
        if (robot.identity == identity) return &robot;
    return nullptr;
}

}  // namespace morvek::planning
