#include "snapshot.hpp"

#include <cmath>

#include <morvek/error.hpp>

namespace morvek::planning {

namespace {

bool usable(const timing::Limits& limits, std::size_t dof) {
    for (const auto* list : {&limits.min_position, &limits.max_position, &limits.max_velocity,
                             &limits.max_acceleration, &limits.max_jerk}) {
        if (list->size() != dof) return false;
    }
    for (std::size_t j = 0; j < dof; ++j) {
        for (const double rate : {limits.max_velocity[j], limits.max_acceleration[j], limits.max_jerk[j]}) {
            if (!(rate > 0.0 && std::isfinite(rate))) return false;
        }
        if (!(limits.min_position[j] <= limits.max_position[j])) return false;  // NaN fails too
    }
    return true;
}

}  // namespace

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
    view.limits_usable = usable(view.limits, view.dof);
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
