#pragma once

// The planner: time-optimised, collision-free, jerk-limited motions of the
// robots of an environment. The rules (defaults, units, the stages of a plan,
// threads, determinism, file formats) are in the library's README
// ("Planner").

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <morvek/dynamic_robot_trajectory.hpp>
#include <morvek/environment.hpp>
#include <morvek/frame.hpp>
#include <morvek/motion.hpp>
#include <morvek/path_command.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/points.hpp>
#include <morvek/robot.hpp>
#include <morvek/trajectory.hpp>

namespace morvek {

namespace planning {
// Everything one plan reads, copied from a planner and its environment (see
// `Planner::snapshot`).
struct Snapshot;
// A planner's inner state shared with its plans still running on the pool.
struct PlannerState;
}  // namespace planning

// Ends the plans of every planner, queued or running, at once (each returns
// what it has found, or PathNotFound), and every later plan too: for the end
// of the process, which then waits for no plan (the Python module calls it
// when the interpreter exits). Returns once the plans running on any thread
// have returned (at most about 5 s), so that the end of the process never
// destroys what a plan still reads.
void stop_all_plans();

// In a child made by fork(): starts the child's thread pool, which takes over
// the plans of `plan_async` still queued in the parent's at the fork (they
// then finish in both processes). Every plan and `plan_async` in the child
// does this first; a child that waits on such a future without planning
// calls it before (the Python futures do). Elsewhere it does nothing.
void resume_plans_after_fork();

// Any motion request, as the planner's registry stores it.
using AnyMotion = std::variant<BimanualMotion, LinearMotion, LowLevelMotion, Motion, PathFollowingMotion>;

class Planner {
public:
    // Public fields, read and written directly (by Python too). A plan reads
    // them once, when its snapshot is taken, and never again; it writes the
    // two results under a lock of its own (read them with `last_results`
    // while plans may run).
    std::shared_ptr<Environment> environment;
    double delta_time = 0.0;                 // [s], the sampling step of trajectories
    double last_calculation_duration = 0.0;  // [ms], the last plan's
    std::vector<std::vector<double>> last_intermediate_positions;  // the last plan's, without start and goal
    double pre_eps_steering = 0.0;    // [rad]
    double pre_eps_collision = 0.0;   // [rad]
    double pre_max_steps = 0.0;
    std::uint64_t pre_optimization_steps = 0;
    double initial_perturbation_scale = 0.0;
    std::uint64_t perturbation_change_steps = 0;
    double perturbation_scale_change = 0.0;
    std::uint64_t max_optimization_steps = 0;
    std::uint64_t max_break_steps = 0;
    double meaningful_loss_improvement = 0.0;
    std::optional<float> min_calculation_duration;  // [ms]
    std::optional<float> max_calculation_duration;  // [ms]
    std::vector<DynamicRobotTrajectory> dynamic_robot_trajectories;

    // The planner of an environment; an empty pointer throws
    // MorvekError("planning", ...). Without `delta_time`, the step of the
    // fastest control rate among the robots (0.01 s when none has one).
    Planner(std::shared_ptr<Environment> environment, double delta_time);
    explicit Planner(std::shared_ptr<Environment> environment);
    // The robot alone in a new environment.
    Planner(std::shared_ptr<Robot> robot, double delta_time);
    explicit Planner(std::shared_ptr<Robot> robot);
    // Does not wait for the plans of `plan_async` still queued or running:
    // they go on with what they read and fulfil their futures.
    ~Planner();

    Planner(const Planner&) = delete;
    Planner& operator=(const Planner&) = delete;

    // Seeds the generator the plans draw from; none: a random device's value.
    void set_seed(std::optional<unsigned int> seed);

    // Copies what a plan reads (the collision scene, the robots' kinematics
    // and limits, the settings, the dynamic trajectories) and draws the
    // plan's seed. The caller must have the planner, its environment and
    // robots to itself meanwhile (in Python: the interpreter lock); the plan
    // then runs on the copy while they change.
    std::shared_ptr<const planning::Snapshot> snapshot();

    // From start to goal (the joint positions of the planned robot, or one
    // point per robot: see the README). `plan(start, goal)` takes a
    // snapshot and plans on it. Plans on one planner run one at a time.
    Expected<Trajectory> plan(const WaypointOrRegion& start, const WaypointOrRegion& goal);
    Expected<Trajectory> plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                              const WaypointOrRegion& start, const WaypointOrRegion& goal);

    // The same plan on the library's thread pool; the future is ready when
    // the plan is done (it never holds an exception: a failure is a
    // PlanningError, a library error `Internal`).
    std::shared_future<Expected<Trajectory>> plan_async(const WaypointOrRegion& start, const WaypointOrRegion& goal);

    // The registry of named motions. `add_motion` stores a copy under the
    // motion's name (replacing one of that name); `get_motion` returns a copy
    // and throws MorvekError("planning", ...) for a name not stored.
    void add_motion(const AnyMotion& motion);
    AnyMotion get_motion(const std::string& name) const;

    // Loads a `*.morvek-plan` file (see the README, "Motion plan files") built
    // for this planner's scene; later plans of its robot start from its
    // roadmap. A missing or broken file, or one built for another scene,
    // throws MorvekLoadProjectError naming the file.
    void load_motion_plan(const std::filesystem::path& file);
    // Builds a motion plan for the environment's only robot in its scene as
    // it is now (a roadmap of `nodes` free positions drawn from the planner's
    // generator) and writes it to `file`. Throws MorvekError("planning", ...)
    // for an environment of several robots or a file that cannot be written.
    void save_motion_plan(const std::filesystem::path& file, std::size_t nodes = 1000);

    // Motion requests (the rules per kind are in the README, "Motion
    // requests"). Each form without a snapshot takes one and plans on it; the
    // forms on a snapshot read the motion only while they run, so a caller
    // that shares the motion passes a copy of its own.
    //
    // A stored motion by name; `start` and `goal` replace its start and goal
    // (and are required where those are regions). `MotionNotFound` for a
    // name not stored.
    Expected<Trajectory> plan(const std::string& name, const std::optional<ExactWaypoint>& start = {},
                              const std::optional<ExactWaypoint>& goal = {});
    Expected<Trajectory> plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const std::string& name,
                              const std::optional<ExactWaypoint>& start = {},
                              const std::optional<ExactWaypoint>& goal = {});
    Expected<Trajectory> plan(const Motion& motion, const std::optional<ExactWaypoint>& start = {},
                              const std::optional<ExactWaypoint>& goal = {});
    Expected<Trajectory> plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const Motion& motion,
                              const std::optional<ExactWaypoint>& start = {},
                              const std::optional<ExactWaypoint>& goal = {});
    Expected<Trajectory> plan(const LinearMotion& motion);
    Expected<Trajectory> plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const LinearMotion& motion);
    Expected<Trajectory> plan(const LowLevelMotion& motion);
    Expected<Trajectory> plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const LowLevelMotion& motion);
    // The velocity achieved (`feasible_velocity`) is written to the motion by
    // the snapshot form; the const form plans on a copy and leaves the
    // caller's motion untouched.
    Expected<Trajectory> plan(const PathFollowingMotion& motion);
    Expected<Trajectory> plan(const std::shared_ptr<const planning::Snapshot>& snapshot, PathFollowingMotion& motion);
    Expected<Trajectory> plan(const BimanualMotion& motion);
    Expected<Trajectory> plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const BimanualMotion& motion);
    // A sequence: each motion starts where the previous one ended. One
    // trajectory per motion, or the first failure.
    Expected<std::vector<Trajectory>> plan(const std::vector<AnyMotion>& motions);
    Expected<std::vector<Trajectory>> plan(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                           const std::vector<AnyMotion>& motions);

    // The same plans on the pool (the motion is copied at the call).
    std::shared_future<Expected<Trajectory>> plan_async(const Motion& motion,
                                                        const std::optional<ExactWaypoint>& start = {},
                                                        const std::optional<ExactWaypoint>& goal = {});
    std::shared_future<Expected<Trajectory>> plan_async(const LinearMotion& motion);

    // The planned, shortened and validated joint-space path as a controller
    // command, instead of the timed trajectory.
    Expected<PathCommand> plan_path(const Motion& motion, const std::optional<ExactWaypoint>& start = {},
                                    const std::optional<ExactWaypoint>& goal = {});
    Expected<PathCommand> plan_path(const std::shared_ptr<const planning::Snapshot>& snapshot, const Motion& motion,
                                    const std::optional<ExactWaypoint>& start = {},
                                    const std::optional<ExactWaypoint>& goal = {});
    Expected<PathCommand> plan_path(const BimanualMotion& motion);
    Expected<PathCommand> plan_path(const std::shared_ptr<const planning::Snapshot>& snapshot,
                                    const BimanualMotion& motion);

    // A trajectory for `robot_to` whose TCP follows that of `robot_from`
    // along `trajectory` (times `offset`), by inverse kinematics sample by
    // sample on the branch of the first one; `InverseKinematics` on a jump
    // or a sample without a solution within the limits.
    Expected<Trajectory> transfer_trajectory(const Trajectory& trajectory, const std::shared_ptr<RobotArm>& robot_from,
                                             const std::shared_ptr<RobotArm>& robot_to,
                                             const Frame& offset = Frame::Identity()) const;

    // The last plan's results, read under the lock the plans write them with.
    double last_duration() const;
    std::vector<std::vector<double>> last_positions() const;

    // Loaders; a broken file throws MorvekLoadProjectError naming the file
    // and the JSON path. See the README for the formats.
    static std::shared_ptr<Planner> load_from_json_file(const std::filesystem::path& file,
                                                        const std::filesystem::path& base_path);
    static std::shared_ptr<Planner> load_from_project_file(const std::filesystem::path& file);
    // Studio projects live in a remote service this library cannot reach:
    // always throws MorvekError("planning", ...) saying so.
    static std::shared_ptr<Planner> load_from_studio(const std::string& name);

private:
    std::shared_ptr<planning::PlannerState> state_;
};

}  // namespace morvek
