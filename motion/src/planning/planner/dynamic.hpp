#pragma once

// Dynamic collision checking: robots moving along given trajectories while
// the planned robot moves. Built with a snapshot, immutable after.

#include <memory>
#include <vector>

#include <morvek/dynamic_robot_trajectory.hpp>

#include "snapshot.hpp"

namespace morvek::planning {

class DynamicObstacles {
public:
    // Copies each entry's trajectory and builds its robot's bodies (reading
    // the robot now, with the caller's exclusive access). Entries without a
    // robot or with a trajectory of other degrees of freedom throw
    // MorvekError("planning", ...). A moving robot that is also in the scene
    // keeps its scene bodies too (at its position in the scene): checks stay
    // conservative.
    DynamicObstacles(const collision::Scene& scene, const std::vector<DynamicRobotTrajectory>& entries);
    ~DynamicObstacles();

    bool empty() const;

    // True when the scene's robot `planned` at joint position q, at time t
    // [s] after the start of the planned motion, comes within the scene's
    // margin of a moving robot at its position at t - time_offset (before
    // its start: its first position; after its end: its last).
    bool collides(collision::QueryContext& context, const collision::Scene& scene,
                  const collision::SceneRobot& planned, const std::vector<double>& q, double t) const;

private:
    struct Entry;
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace morvek::planning
