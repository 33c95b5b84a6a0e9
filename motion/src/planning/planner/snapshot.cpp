#include "snapshot.hpp"

#include <morvek/error.hpp>

namespace morvek::planning {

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
