/*
 * Throws MorvekError("environment") on the first arm of `robot` that any robot in `robots` also
 * holds. Arms are compared by pointer, so two arms with equal names never match. `robot` itself
 * must be absent from `robots`, or each of its arms matches itself.
 */
#include "shared_arms.hpp"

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

}  // namespace morvek::collision
