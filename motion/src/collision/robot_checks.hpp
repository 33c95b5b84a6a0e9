#pragma once

#include <memory>
#include <vector>

#include <morvek/robot.hpp>

namespace morvek::collision {

// Throws MorvekError("environment") when `robot` holds an arm that one of
// `robots` holds too (two DualArms of one arm, a DualArm and its own arm):
// the scene would place one arm twice and find it colliding with itself.
void check_no_shared_arm(const std::vector<std::shared_ptr<Robot>>& robots, const Robot& robot);

// Throws MorvekError("environment") when an obstacle that the robot's arms
// carry (link obstacles, end effector, item) is unusable (see `find_fault`).
void check_carried_obstacles(const Robot& robot);

}  // namespace morvek::collision
