/*
 * Scores a sampled trajectory. joint_path_length sums the Euclidean joint-space steps between
 * successive samples. trajectory_loss adds to the duration that length and the mean orientation
 * deviation over the samples, each with its weight.
 */
#include "loss.hpp"

#include <cmath>

namespace morvek::planning {

double joint_path_length(const Trajectory& trajectory) {
    double length = 0.0;
    for (std::size_t k = 1; k < trajectory.positions.size(); ++k) {
        const auto& a = trajectory.positions[k - 1];
        const auto& b = trajectory.positions[k];
        double sum = 0.0;
        // Joints beyond the shorter of two samples are skipped, so samples of different sizes
        // shorten the sum rather than throw.
        for (std::size_t j = 0; j < a.size() && j < b.size(); ++j) sum += (b[j] - a[j]) * (b[j] - a[j]);
        length += std::sqrt(sum);
    }
    return length;
}

double trajectory_loss(const Trajectory& trajectory, const LossWeights& weights, const KinematicChain* chain,
                       std::size_t offset) {
    double loss = trajectory.duration;
    if (weights.path_length != 0.0) loss += weights.path_length * joint_path_length(trajectory);
    if (weights.orientation != 0.0 && chain && !trajectory.positions.empty()) {
        std::vector<double> q(chain->dof());
        double sum = 0.0;
        for (const auto& position : trajectory.positions) {
            // at() throws std::out_of_range when a sample holds fewer than offset + the chain's
            // dof joints.
            for (std::size_t j = 0; j < q.size(); ++j) q[j] = position.at(offset + j);
            sum += chain->orientation_deviation(q, weights.orientation_target);
        }
        // Averaged over the trajectory's own samples, each sample counting once.
        loss += weights.orientation * sum / static_cast<double>(trajectory.positions.size());
    }
    return loss;
}

}  // namespace morvek::planning
