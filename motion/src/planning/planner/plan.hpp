#pragma once

// The stages of a plan (see the library's README, "Planner"): the planned
// robot and its boundary states, validation, the path, its timing and the
// optimisation, on a snapshot. Shared by the planner and the trainer.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/path_timing.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/points.hpp>
#include <morvek/timing.hpp>
#include <morvek/trajectory.hpp>

#include "../../collision/batch/batch.hpp"
#include "../../collision/world.hpp"
#include "loss.hpp"
#include "search.hpp"
#include "snapshot.hpp"
#include "space.hpp"
#include "multi_space.hpp"


namespace morvek::planning {

// The reusable parts of the plans of one planner (or trainer): the batch
// model and validator of the last scene and robot planned, a query context
// for the moving robots, the timing engine's buffers. Used by one plan at a
// time (the planner's mutex).
class PlanWorkspace {
public:
    // The validator of the robot in the snapshot's scene, rebuilt when the
    // scene or the robot differs from the last plan's.
    collision::batch::Validator& validator(const Snapshot& snapshot, const RobotView& robot);
    collision::QueryContext& context();
    timing::Generator& generator() { return generator_; }

private:
    std::shared_ptr<const collision::Scene> scene_;
    std::size_t robot_ = 0;
    std::unique_ptr<collision::batch::Validator> validator_;
    std::unique_ptr<collision::QueryContext> context_;
    timing::Generator generator_;
};

// A boundary state of the planned robot (velocity and acceleration hold one
// value per joint).
struct Boundary {
    Config position, velocity, acceleration;
    bool at_rest() const;
};

// What a plan checks with: the snapshot, the planned robot (several scene
// robots planned together appear as one robot whose joint vector is theirs
// concatenated in scene order) and its checks: the batch validator for one
// robot, the multi-robot space for several.
struct PlanChecks {
    const Snapshot& snapshot;
    const RobotView& robot;
    std::vector<std::size_t> scene_robots;  // the planned robots' scene entries, in order
    PlanWorkspace& workspace;
    collision::batch::Validator* validator = nullptr;  // one robot
    std::unique_ptr<Space> multi;                       // several robots
    bool enabled = true;  // false: everything is free (timing without checks)

    PlanChecks(const Snapshot& snapshot, const RobotView& robot, std::vector<std::size_t> scene_robots,
               PlanWorkspace& workspace);
    ~PlanChecks();
    double resolution() const { return snapshot.settings.pre_eps_collision; }
    bool config_free(const Config& q);
    bool configs_free(const std::vector<Config>& configs);
    // `configs_free` of configurations along a motion (in its order, each
    // within the resolution of the next): those the room around a checked
    // neighbour proves free are not checked themselves.
    bool configs_along_free(const std::vector<Config>& configs);
    bool edge_free(const Config& a, const Config& b);
    // The space a search runs in, its samples bounded around the start and goals.
    Space& search_space(const Config& start, const std::vector<Config>& goals);
    // `motion_free`, and every sample free of the moving robots at its time.
    bool trajectory_free(const Trajectory& trajectory, bool edges);
    // Every sample free of the scene, and the motion between consecutive
    // samples wherever the robot has room for it (the batch validator's
    // `motion_free`); a step without room is checked as an edge at the
    // resolution when `edges`, else at its ends (a motion along a path
    // validated at the resolution). Several robots: every sample, and every
    // edge at the resolution when `edges`.
    bool motion_free(const Trajectory& trajectory, bool edges);
    // The moving robots only (every sample at its time).
    bool dynamic_free(const Trajectory& trajectory);

private:
    std::unique_ptr<Space> search_;
    std::vector<double> pad_;
    // The pad of a motion sampled every `step` seconds (see motion_free).
    const std::vector<double>& pad(double step);
};

// A timed path: rest to rest through waypoints, the path-following timing
// (sampled once the plan is done); otherwise the sampled trajectory.
struct TimedPath {
    std::optional<timing::PathTrajectory> polyline;
    Trajectory sampled;  // also set for a polyline whose samples were checked
    // Every sample of `sampled` (and every step between them at the plan's
    // resolution) was checked free: a motion that leaves the checked path.
    bool checked = false;

    double duration() const { return polyline ? polyline->duration() : sampled.duration; }
    void position_at(double time, Config& q) const;
};

// The timing of a joint path from `start` to `goal` (the path's ends are
// their positions), validated; `Collision` when no valid timing was found.
// `first`: for a path through waypoints from rest to rest, its timing with
// every corner at the blend tolerance when the caller has it already.
Expected<TimedPath> time_path_checked(PlanChecks& checks, const JointPath& path, const Boundary& start,
                                      const Boundary& goal, const Deadline& deadline,
                                      std::optional<timing::PathTrajectory> first = std::nullopt);

// Rest to rest along `path` (three points or more) with, per intermediate
// point, the tolerance its corner starts with (0: a stop exactly there); a
// blend that collides is tightened and the path retimed, as for
// `time_path_checked`. `first`: that timing, when the caller has it.
Expected<TimedPath> time_corners_checked(PlanChecks& checks, const JointPath& path, std::vector<double> corners,
                                         const Deadline& deadline,
                                         std::optional<timing::PathTrajectory> first = std::nullopt);

// The trajectory of a timed path, sampled at the plan's step.
Expected<Trajectory> sampled_trajectory(TimedPath&& timed, double delta_time);

// The loss of the timed path (see loss.hpp) for the planned robot.
double plan_loss(const TimedPath& timed, const JointPath& path, const LossWeights& weights, const RobotView& robot);

// What a plan leaves for its planner to report.
struct PlanReport {
    std::vector<Config> intermediate;  // the final path without its ends
};

// The clock of a plan: the deadline of its budget (max_calculation_duration)
// and the time until which its optimisation keeps going
// (min_calculation_duration).
struct PlanClock {
    Deadline deadline;  // for the stages: a share of the budget before its end
    std::chrono::steady_clock::time_point minimum;
    Deadline end;  // the budget's end, which sampling never passes
};
PlanClock plan_clock(const Settings& settings, std::chrono::steady_clock::time_point began);

// Throws MorvekError("planning", ...) naming the first of the planner's
// settings (but delta_time) that is not finite, or not positive where it
// must be (the steering step, the resolution, the scale change), or below 0.
void check_settings(const Settings& settings);

// A region end of a plan resolved to one state of the planned robot (the
// robots the region names, else the environment's): a start region (`from`
// empty) to where the robot is, which must lie in it; a goal region to the
// candidate of the point-to-point plan nearest `from` that keeps the limits
// and, with `check`, is free. Errors as the point-to-point plan's.
Expected<Waypoint> region_waypoint(PlanWorkspace& workspace, const Snapshot& snapshot, const WaypointOrRegion& region,
                                   const std::optional<Config>& from, bool check);

// A point-to-point plan on the snapshot. Bad requests the points can still
// express (sizes, limits, collisions, no IK solution) are planning errors;
// a point that names a robot not in the snapshot throws MorvekError.
// `clock`: that of the call, of which this plan may be a part.
Expected<Trajectory> plan_points(PlanWorkspace& workspace, const Snapshot& snapshot, const WaypointOrRegion& start,
                                 const WaypointOrRegion& goal, const LossWeights& weights, PlanReport& report,
                                 const PlanClock& clock);

namespace plan_detail {
// How far a blend may leave the path at a corner [rad, joint-space norm]
// before the corner is tightened because the blend collides.
inline constexpr double kBlendTolerance = 0.25;
// The timing engine's problem from one boundary state to another.
timing::Input input_of(const Boundary& start, const Boundary& goal);
// Improves a rest-to-rest path with intermediate waypoints (and its timing)
// by perturbing the waypoints one at a time (see the README, "Optimisation").
// True when it kept a step, every sample of it free (the samples of the
// steps taken are checked together, from the last step back, when it ends
// and every few dozen steps); false leaves the path and its timing as given.
bool optimise(PlanChecks& checks, JointPath& path, TimedPath& timed, const LossWeights& weights, Random& random,
              const Deadline& deadline, std::chrono::steady_clock::time_point minimum);
// Of `count` steps taken in order, the last one `free(k)` accepts (asked
// from the last back); none when it accepts none.
template <typename Free>
std::optional<std::size_t> last_free(std::size_t count, Free&& free) {
    for (std::size_t k = count; k-- > 0;) {
        if (free(k)) return k;
    }
    return std::nullopt;
}
// Whether every sample of the timed path at the plan's step is free of the
// scene (sampled here when it was not, and kept for the result).
bool samples_free(PlanChecks& checks, TimedPath& timed);
// Whether the TCP pose lies within the Cartesian region (to 1e-9).
bool pose_in_region(const Frame& tcp, const CartesianRegion& region);
}  // namespace plan_detail

// The step of the fastest control rate among the environment's robots
// [s]; 0.01 s when none has one.
double default_delta_time(const Environment& environment);

// The scene of the environment as it is now and a view of each of its
// robots (scene order); the caller has the environment to itself.
std::shared_ptr<Snapshot> scene_snapshot(const Environment& environment);

// The settings of a new planner (and of a trainer): see the README.
Settings default_settings();

// The deadline of a plan started at `start` with the snapshot's budget.
Deadline plan_deadline(const Settings& settings, std::chrono::steady_clock::time_point start);

}  // namespace morvek::planning
