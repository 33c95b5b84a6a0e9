#pragma once

// The loss a plan's optimisation minimises, shared by the planner, the
// trainer and the motion requests: the trajectory's duration [s], plus
// `path_length` times its joint-space path length [rad], plus `orientation`
// times the mean angle [rad] between the TCP's z axis and
// `orientation_target` over the samples.

#include <array>

#include <morvek/kinematics.hpp>
#include <morvek/trajectory.hpp>

namespace morvek::planning {

struct LossWeights {
    double path_length = 0.1;
    double orientation = 0.0;
    std::array<double, 3> orientation_target{0.0, 0.0, 1.0};
};

// The sum of the Euclidean joint-space distances between consecutive samples.
double joint_path_length(const Trajectory& trajectory);

// The loss of `trajectory`. The orientation term needs `chain` (the planned
// arm's, its joints at `offset` in the trajectory's joint vector); without a
// chain, or with a zero weight, it is 0.
double trajectory_loss(const Trajectory& trajectory, const LossWeights& weights,
                       const KinematicChain* chain = nullptr, std::size_t offset = 0);

}  // namespace morvek::planning
