#pragma once

// The loss a plan's optimisation minimises, shared by the planner, the
// trainer and the motion requests:
//   duration [s]
//   + path_length · the joint-space length of the path the motion follows
//     (the polyline through its waypoints) [rad]
//   + orientation · the mean angle [rad] between the TCP's z axis and
//     `orientation_target`, at kOrientationSamples instants evenly spaced
//     over the duration (both ends included).
// Computed from the timing without sampling the trajectory at the plan's
// step, so an optimisation step costs no trajectory.

#include <array>
#include <cstddef>
#include <vector>

#include <morvek/kinematics.hpp>

namespace morvek::planning {

struct LossWeights {
    double path_length = 0.1;
    double orientation = 0.0;
    std::array<double, 3> orientation_target{0.0, 0.0, 1.0};
};

constexpr int kOrientationSamples = 33;

// `position_at(t, q)` writes the robot's joint position at time t into q;
// the orientation term reads the joints of `chain` from `offset` on (no
// chain, or a zero weight: no orientation term).
template <typename PositionAt>
double motion_loss(double duration, double path_length, const LossWeights& weights, const KinematicChain* chain,
                   std::size_t offset, std::size_t dof, PositionAt&& position_at) {
    double loss = duration + weights.path_length * path_length;
    if (weights.orientation == 0.0 || !chain) return loss;
    std::vector<double> q(dof), arm(chain->dof());
    double sum = 0.0;
    for (int k = 0; k < kOrientationSamples; ++k) {
        position_at(duration * k / (kOrientationSamples - 1), q);
        for (std::size_t j = 0; j < arm.size(); ++j) arm[j] = q[offset + j];
        sum += chain->orientation_deviation(arm, weights.orientation_target);
    }
    return loss + weights.orientation * sum / kOrientationSamples;
}

}  // namespace morvek::planning
