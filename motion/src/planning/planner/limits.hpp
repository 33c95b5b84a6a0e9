#pragma once

// The limits every planned trajectory keeps, shared by every kind of
// request: the boundary states a plan may start and end in, the samples of
// what it returns, and the most samples a trajectory may take.

#include <cstddef>
#include <vector>

#include <morvek/planning_error.hpp>
#include <morvek/timing.hpp>
#include <morvek/trajectory.hpp>

namespace morvek::planning {

// Throws MorvekError("planning", ...) naming the step when a trajectory of
// `duration` [s] sampled every `delta_time` [s] would need more samples than
// one of `dof` joints may hold (`max_trajectory_samples`, about 1 GiB), or
// than the earlier trajectories of the plan call leave room for (one cap of
// about 1 GiB for the whole result of a call), so that nothing is sampled or
// allocated for it.
void check_sample_count(double duration, double delta_time, std::size_t dof);
// The same for a trajectory of `samples` samples made by joining others.
void check_joined_samples(std::size_t samples, std::size_t dof);

// Whether a boundary state (a start or goal; empty velocity or acceleration:
// zeros) keeps the limits: its velocity and acceleration within them, the
// velocity not bound to pass its limit while the acceleration ramps to 0, and
// the fastest stop from it (at the acceleration and jerk limits) within the
// position limits. A plan whose start or goal fails this answers
// `JointLimitsExceeded`. The position itself is the caller's to check (a
// goal outside the limits has its own error). Lists of another length than
// the joints' fail.
bool boundary_keeps_limits(const timing::Limits& limits, const std::vector<double>& position,
                           const std::vector<double>& velocity, const std::vector<double>& acceleration);

// Whether every sample of the trajectory keeps the limits: positions within
// 1e-9 of the position limits, velocities and accelerations within their
// limits to a relative 1e-9 (the timing engine's own tolerance).
bool samples_keep_limits(const Trajectory& trajectory, const timing::Limits& limits);

// The planned trajectory when every sample keeps the limits, else
// `JointLimitsExceeded`: the last step of every plan that returns one.
Expected<Trajectory> limits_checked(Expected<Trajectory> planned, const timing::Limits& limits);

}  // namespace morvek::planning
