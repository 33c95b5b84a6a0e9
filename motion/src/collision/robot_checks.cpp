/*
 * Two checks that reject robots a scene can't hold. check_no_shared_arm compares arm pointers, not
 * names, against every arm of every listed robot and throws on the first match, so `robot` must
 * not be in `robots` itself. check_carried_obstacles runs check_usable over each arm's link
 * obstacles, end effector and item, letting its throw pass through.
 */
#include "robot_checks.hpp"

#include <morvek/error.hpp>
#include <morvek/text.hpp>

namespace morvek::collision {

void check_no_shared_arm(const std::vector<std::shared_ptr<Robot>>& robots, const Robot& robot) {
    for (auto arm = robot.next_arm(nullptr); arm; arm = robot.next_arm(arm)) {
        for (const auto& other : robots) {
            for (auto held = other->next_arm(nullptr); held; held = other->next_arm(held)) {
                if (held != arm) continue;
                throw MorvekError("environment", "The robots '" + text::printable(robot.name) + "' and '" +
                                                     text::printable(other->name) + "' share the arm '" +
                                                     text::printable(arm->name) +
                                                     "': a scene holds each arm once.");
            }
        }
    }
}

void check_carried_obstacles(const Robot& robot) {
    for (auto arm = robot.next_arm(nullptr); arm; arm = robot.next_arm(arm)) {
        for (const Obstacle& link : arm->link_obstacles) check_usable(link);
        if (const auto tool = arm->end_effector()) check_usable(*tool);
        if (const auto item = arm->item()) check_usable(*item);
    }
}

}  // namespace morvek::collision
