#pragma once

// A trajectory together with the robot that executes it and when it starts:
// the moving obstacles of dynamic collision checking.

#include <memory>

#include <morvek/robot.hpp>
#include <morvek/trajectory.hpp>

namespace morvek {

struct DynamicRobotTrajectory {
    Trajectory trajectory;
    std::shared_ptr<Robot> robot;  // may be empty until used
    double time_offset = 0.0;      // [s] relative to the planning time

    DynamicRobotTrajectory() = default;
    DynamicRobotTrajectory(const Trajectory& trajectory, std::shared_ptr<Robot> robot, double time_offset = 0.0)
        : trajectory(trajectory), robot(std::move(robot)), time_offset(time_offset) {}

    // The robot, for the code that moves it along the trajectory. Throws
    // MorvekError("planning", ...) when there is none, or when its degrees of
    // freedom differ from the trajectory's.
    Robot& executing_robot() const;
};

}  // namespace morvek
