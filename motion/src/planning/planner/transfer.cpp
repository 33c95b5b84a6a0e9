// A trajectory of one arm re-targeted to another: the second arm's TCP
// follows the first's (times an offset), sample by sample by inverse
// kinematics on one branch.

#include "transfer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <morvek/error.hpp>
#include <morvek/planner.hpp>

namespace morvek {

namespace planning {

namespace {

// A step between two samples is a jump (a change of branch, or a pose the
// arm cannot follow) when a joint moves more than this many times what its
// velocity limit allows over the samples' time, and more than
// `kTransferMinJump` [rad or m] whatever the time.
constexpr double kTransferJumpFactor = 2.0;
constexpr double kTransferMinJump = 0.05;

bool transfer_jumps(const std::vector<double>& from, const std::vector<double>& to, double dt,
                    const std::vector<double>& max_velocity) {
    for (std::size_t j = 0; j < from.size(); ++j) {
        const double bound = std::max(kTransferJumpFactor * max_velocity[j] * dt, kTransferMinJump);
        if (!(std::fabs(to[j] - from[j]) <= bound)) return true;
    }
    return false;
}

// Velocities and accelerations from the positions: central differences on
// the time stamps (unevenly spaced ones too), zero at both ends and where
// two stamps coincide.
void transfer_derivatives(Trajectory& t) {
    const std::size_t n = t.size();
    const std::size_t dof = static_cast<std::size_t>(t.degrees_of_freedom);
    t.velocities.assign(n, std::vector<double>(dof, 0.0));
    t.accelerations.assign(n, std::vector<double>(dof, 0.0));
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double h0 = t.times[i] - t.times[i - 1];
        const double h1 = t.times[i + 1] - t.times[i];
        if (!(h0 > 0.0) || !(h1 > 0.0)) continue;
        const auto& p = t.positions;
        for (std::size_t j = 0; j < dof; ++j) {
            const double back = (p[i][j] - p[i - 1][j]) / h0;
            const double ahead = (p[i + 1][j] - p[i][j]) / h1;
            t.velocities[i][j] = (p[i + 1][j] - p[i - 1][j]) / (h0 + h1);
            t.accelerations[i][j] = 2.0 * (ahead - back) / (h0 + h1);
        }
    }
}

}  // namespace

Expected<Trajectory> transfer(const Trajectory& trajectory, const RobotArm& robot_from, const RobotArm& robot_to,
                              const Frame& offset) {
    trajectory.check();
    if (!offset.matrix().allFinite()) throw MorvekError("planning", "The offset of a transfer must be finite.");
    if (trajectory.degrees_of_freedom != robot_from.degrees_of_freedom) {
        return tl::unexpected(PlanningError::DegreesOfFreedom);
    }

    const KinematicChain from = robot_from.chain();
    const KinematicChain to = robot_to.chain();
    const std::size_t dof = to.dof();
    const std::vector<double>& max_velocity = robot_to.max_velocity;
    if (robot_to.min_position.size() != dof || robot_to.max_position.size() != dof || max_velocity.size() != dof) {
        throw MorvekError("planning", "The robot " + robot_to.name + " needs " + std::to_string(dof) +
                                          " position and velocity limits.");
    }

    Trajectory result(dof);
    result.id = trajectory.id;
    result.motion = trajectory.motion;
    result.times = trajectory.times;
    result.duration = trajectory.duration;
    result.positions.reserve(trajectory.size());
    std::vector<double> reference = robot_to.joint_position();
    for (std::size_t i = 0; i < trajectory.size(); ++i) {
        from.check_joint_vector(trajectory.positions[i], "A position of the trajectory");
        const Frame tcp = from.tcp(trajectory.positions[i]) * offset;
        const auto solutions = to.inverse_kinematics_all(tcp, reference, robot_to.min_position, robot_to.max_position);
        if (solutions.empty()) return tl::unexpected(PlanningError::InverseKinematics);
        const std::vector<double>& q = solutions.front();  // the nearest to the previous sample: the same branch
        if (i > 0 && transfer_jumps(reference, q, trajectory.times[i] - trajectory.times[i - 1], max_velocity)) {
            return tl::unexpected(PlanningError::InverseKinematics);
        }
        result.positions.push_back(q);
        reference = q;
    }
    transfer_derivatives(result);
    return result;
}

}  // namespace planning

Expected<Trajectory> Planner::transfer_trajectory(const Trajectory& trajectory,
                                                  const std::shared_ptr<RobotArm>& robot_from,
                                                  const std::shared_ptr<RobotArm>& robot_to, const Frame& offset) const {
    if (!robot_from || !robot_to) {
        throw MorvekError("planning", std::string("A trajectory cannot be transferred ") +
                                          (robot_from ? "to no robot." : "from no robot."));
    }
    return planning::transfer(trajectory, *robot_from, *robot_to, offset);
}

}  // namespace morvek
