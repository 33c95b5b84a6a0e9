#pragma once

// A trajectory of one arm re-targeted to another (`Planner::transfer_trajectory`).

#include <memory>

#include <morvek/frame.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/robot.hpp>
#include <morvek/trajectory.hpp>

namespace morvek::planning {

// The trajectory of `robot_to` whose TCP follows that of `robot_from` along
// `trajectory`, times `offset`: at each time stamp the inverse kinematics
// solution within the target's position limits nearest the previous sample
// (the first: nearest the target's current joint position). No solution, or
// a jump between two samples (a joint moving more than twice what its
// velocity limit allows over their time, and more than 0.05), gives
// `InverseKinematics`; a trajectory of other degrees of freedom than the
// source arm's `DegreesOfFreedom`. Velocities and accelerations are central
// differences of the positions on the time stamps (zero at both ends); the
// time stamps, motion name and id are kept. Empty robots, a malformed
// trajectory or a non-finite offset throw MorvekError.
Expected<Trajectory> transfer(const Trajectory& trajectory, const RobotArm& robot_from, const RobotArm& robot_to,
                              const Frame& offset);

}  // namespace morvek::planning
