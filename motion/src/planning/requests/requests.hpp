#pragma once

// Planning the motion requests that need no search: low-level motions (the
// timing engine directly), linear Cartesian motions and Cartesian path
// following. Free functions on what a plan reads (a robot's `RobotView`, a
// `Space` for collisions); the rules are in the library's README ("Motion
// requests").
//
// Outcomes that belong to the request's geometry (unreachable poses, limits,
// collisions) are returned as `PlanningError`s; a request that makes no sense
// (NaN values, a non-positive velocity or time step, an empty path, a path
// with a gap) throws MorvekError("planning", ...).

#include <cstddef>
#include <vector>

#include <morvek/frame.hpp>
#include <morvek/motion.hpp>
#include <morvek/path.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/trajectory.hpp>

#include "../planner/search.hpp"
#include "../planner/snapshot.hpp"

namespace morvek::planning {

// The timing engine from the motion's start to its goal (through its
// intermediate positions, when there are any), with its control interface,
// synchronisation, duration discretisation (control cycle = `delta_time`)
// and minimum duration; sampled at `delta_time`. No collision check. An
// empty start velocity or acceleration counts as zeros. The trajectory's
// `motion` is the motion's name. Errors of the engine map by
// `timing::to_planning_error`; a start or goal without one value per joint
// is `DegreesOfFreedom`.
Expected<Trajectory> plan_low_level(const RobotView& robot, const LowLevelMotion& motion, double delta_time);

// Where a linear motion ends: a TCP pose, or a joint position (the line ends
// at its TCP pose, and the motion exactly there: the walk's seeds are steered
// towards it, so a redundant arm's free joints arrive there too; a position
// on another branch is `InverseKinematics`).
struct LinearGoal {
    explicit LinearGoal(const Frame& tcp) : tcp(tcp) {}
    explicit LinearGoal(std::vector<double> position) : position(std::move(position)) {}

    Frame tcp;
    std::vector<double> position;  // empty: the goal is `tcp`
};

// A straight TCP line from the TCP pose of `start` (a joint position of the
// robot) to the goal: position linear, orientation by slerp. The robot must
// have exactly one arm (else `NotSupported`). Joint positions along the line
// come from inverse kinematics seeded by the previous one (the nearest
// solution, so the branch is kept); a pose without solution, or a joint step
// that does not shrink below `kMaxJointStep` when the Cartesian step is
// halved down to `kMinPathStep`, is `InverseKinematics`. The path speed along
// the line's length varies with what each stretch allows, every joint within
// its velocity, acceleration and jerk limits at every instant, jerk-limited
// from and to rest (see the README, "Timing a line"). With `collision`, the start and goal must be free
// (`Collision`) and every edge between consecutive line samples
// (`PathNotFound`); null ignores collisions. The trajectory's `motion` is
// left empty: the caller names it. Once `deadline` has passed (the walk, the
// checks and the timing look at it as they go, the sampling after them
// does not) the plan stops with `PathNotFound`.
Expected<Trajectory> plan_linear(const RobotView& robot, const std::vector<double>& start, const LinearGoal& goal,
                                 Space* collision, double delta_time, const Deadline& deadline = Deadline());

// The motion's TCP follows its path at `motion.velocity` [m/s of path
// length], from rest to rest: constant speed in the middle, jerk-limited
// start and stop (as fast as the joints allow piece by piece); where the path's direction jumps (a corner without blend)
// the robot stops and starts again. Joint positions by inverse kinematics,
// the first seeded by `motion.reference_config` or else `start` (the
// trajectory starts at `start` itself when its TCP is at the path's start),
// then by the previous one, as for linear motions. When the joint limits do
// not allow the velocity (or a part of the path is too short to reach it):
// `JointLimitsExceeded`, or with `motion.soft_failure` the largest velocity
// that they allow (bisection) is used. `feasible_velocity` receives the
// velocity planned with (below `motion.velocity` exactly when the limits
// forced it; untouched on failure). Collisions as in `plan_linear` when
// `collision` is given (`motion.check_collision` is the caller's to honour).
// The trajectory's `motion` is the motion's name. `deadline` as for
// `plan_linear`.
Expected<Trajectory> plan_path_following(const RobotView& robot, const PathFollowingMotion& motion,
                                         const std::vector<double>& start, Space* collision, double delta_time,
                                         double& feasible_velocity, const Deadline& deadline = Deadline());

// Walking a Cartesian curve: the largest joint step [rad or m, max-norm]
// between two inverse-kinematics samples, the smallest Cartesian step [m of
// path length] it is halved to, and how far the joint-space motion between
// samples may take the TCP off the curve (checked at the middle of every
// interval between samples, samples added until it holds).
inline constexpr double kMaxJointStep = 0.05;
inline constexpr double kMinPathStep = 1e-6;
inline constexpr double kCurvePositionTolerance = 1e-8;     // [m]
inline constexpr double kCurveOrientationTolerance = 1e-7;  // [rad]

}  // namespace morvek::planning
