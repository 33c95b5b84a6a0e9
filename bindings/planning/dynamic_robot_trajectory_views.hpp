#pragma once

// The member of a dynamic robot trajectory that the bindings hand out as a
// view: when a list of them (a planner's) detaches its items, the views of
// their trajectories follow into the copies.

#include <tuple>

#include <morvek/dynamic_robot_trajectory.hpp>

#include "bindings/common/views.hpp"

namespace morvek::bindings {

template <>
struct ViewMembers<DynamicRobotTrajectory> {
    static constexpr auto list = std::make_tuple(&DynamicRobotTrajectory::trajectory);
};

}  // namespace morvek::bindings
