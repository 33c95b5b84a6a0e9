/*
 * Returns the robot that executes a dynamic trajectory. It throws when the robot is missing or
 * when its degrees of freedom differ from the trajectory's, so callers get a robot whose joint
 * count matches the trajectory's values.
 */
#include <morvek/dynamic_robot_trajectory.hpp>

#include <string>

#include <morvek/error.hpp>

namespace morvek {

Robot& DynamicRobotTrajectory::executing_robot() const {
    if (!robot) {
        throw MorvekError("planning",
                          "A dynamic robot trajectory has no robot (it was given None): "
                          "it cannot be used for collision checking.");
    }
    if (robot->degrees_of_freedom() != trajectory.degrees_of_freedom) {
        throw MorvekError("planning", "The robot '" + robot->name + "' has " +
                                          std::to_string(robot->degrees_of_freedom()) +
                                          " degrees of freedom, its dynamic trajectory " +
                                          std::to_string(trajectory.degrees_of_freedom) + ".");
    }
    return *robot;
}

}  // namespace morvek
