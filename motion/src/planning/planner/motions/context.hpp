#pragma once

// The planner's motion requests, one file per kind of request around what a
// plan call shares: the call's workspace, snapshot, report and clock, the
// points and arms of a motion, the legs a search plans, and the overloads'
// way into the planner. The rules are in docs/guide/requests.md.
//
// single_arm.cpp  `Motion`: sections, waypoints passed without stopping, regions
// bimanual.cpp    `BimanualMotion`: both arms free, with sections, coordinated
// linear.cpp      `LinearMotion` and the linear sections of the motions above
// path_following.cpp, low_level.cpp   the requests planned without a search
// sequences.cpp   lists of motions of any kind
// stored.cpp      the registry of named motions, plans by name, motion plan files

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <morvek/planner.hpp>

#include "../../../trajectory/call_budget.hpp"
#include "../../requests/requests.hpp"
#include "../limits.hpp"
#include "../plan.hpp"
#include "../registry.hpp"

namespace morvek::planning::motions {

// Two positions (or TCP poses) closer than this are the same point.
inline constexpr double kSamePoint = 1e-6;

// The robot a motion names (its only one when it names none); throws
// MorvekError for a robot not in the snapshot.
const RobotView& robot_of(const Snapshot& snapshot, const Robot* robot);

// The joint position of an exact point for the robot: a joint list, a
// waypoint's position, a TCP pose by inverse kinematics (the solution nearest
// `seed`, or its reference configuration), a multi-robot point's entry for
// the robot (or its only arm).
Expected<Config> joints_at(const RobotView& robot, const ExactWaypoint& point, const Config& seed);

// The whole robot's joints at an exact point; the parts a multi-robot point
// does not name keep their values in `base` (TCP poses: the IK solution
// nearest there).
Expected<Config> full_joints(const RobotView& robot, const ExactWaypoint& point, const Config& base);

// The TCP pose of an arm at the whole robot's joints `q`.
Frame arm_tcp(const ArmView& arm, const Config& q);

// The arm of that name; throws MorvekError for a name the robot has no arm of.
const ArmView& arm_named(const RobotView& robot, const std::string& name);

// A point as `plan_points` reads it for this robot alone: keyed by the
// robot's name when the environment has other robots (which then keep
// their places).
ExactWaypoint own_point(const Snapshot& snapshot, const RobotView& robot, const ExactWaypoint& point);

WaypointOrRegion as_point(const ExactWaypoint& point);
std::optional<ExactWaypoint> as_exact(const WaypointOrRegion& point);

// Whether `given` (an exact point) lies in the motion's own point: within
// its region, or the same exact point.
Expected<bool> lies_in(const RobotView& robot, const WaypointOrRegion& own, const ExactWaypoint& given);

bool at_rest(const std::vector<double>& velocity, const std::vector<double>& acceleration);

// Whether an exact point asks for motion there: a waypoint with a velocity
// or acceleration other than zero, a TCP pose with a velocity or
// acceleration other than the identity, a multi-robot point with such an
// entry.
bool moves(const ExactWaypoint& point);

// The state a trajectory ends in, as the point the next leg or motion
// starts from: its joints when it ends at rest, else a waypoint with the
// velocity and acceleration it ends with, so that the next one goes on from
// there without a jump.
ExactWaypoint end_state(const Trajectory& trajectory);

// Whether a point is a moving waypoint of the robot, within its position
// limits, that the robot cannot brake from within its limits. Every plan
// refuses such a start or goal, also those that run from or to rest there
// (linear lines, motions with sections or without collision checks).
template <typename Point>
bool cannot_brake(const RobotView& robot, const Point& point) {
    const auto* waypoint = std::get_if<Waypoint>(&point);
    return waypoint && waypoint->position.size() == robot.dof &&
           within_limits(waypoint->position, robot.limits.min_position, robot.limits.max_position) &&
           !boundary_keeps_limits(robot.limits, waypoint->position, waypoint->velocity, waypoint->acceleration);
}

// A linear section's speed relative to the motion (at most 1); throws
// MorvekError for one that is not positive.
double section_speed(const LinearSection& section);

// A sample of the state at `time`, inside the trajectory: in place of a
// sample within a microsecond of it (moved to the instant), else a new one.
void put_sample(Trajectory& trajectory, double time, const Config& q, const Config& v, const Config& a);

// A planned motion: its trajectory and the joint path it follows (start,
// corners, goal) with, per segment, whether it is a Cartesian line and its
// speed relative to the motion.
struct PlannedPath {
    Trajectory trajectory;
    JointPath path;
    std::vector<bool> linear;
    std::vector<double> speed;
    // The pieces the trajectory was joined from (each from rest to rest but
    // perhaps the first's start and the last's end), and each segment's piece.
    std::vector<Trajectory> pieces;
    std::vector<std::size_t> piece_of;

    void append(Trajectory piece, const JointPath& corners, bool is_linear, double piece_speed);
    // The pieces as one (timed as one motion).
    void merge();
    // Appends `other` piece by piece; each segment keeps its own kind and
    // speed (a merged piece holds sections and free segments alike).
    void append(PlannedPath other);
};

// What one plan call shares: the planner's workspace, the snapshot, the
// report, and one clock for the whole call (every motion, leg and timing of
// it), with the legs planned by the search.
class Context {
public:
    Context(PlanWorkspace& workspace, const Snapshot& snapshot, PlanReport& report,
            std::shared_ptr<const MotionPlan> roadmap);

    // The minimum budget spread over a sequence: motion `index` of `count`
    // improves until its share of the minimum (counted from the call's
    // start) is spent, never beyond the call's deadline.
    void share_minimum(std::size_t index, std::size_t count);

    // Whether the call's budget is spent: a request not begun then is not
    // planned, one running stops.
    bool expired() const { return clock.deadline.expired(); }
    double delta_time() const { return snapshot.settings.delta_time; }

    // A point-to-point leg by the planner's search (or its straight segment,
    // or over the loaded roadmap), appended to `result`.
    Expected<void> free_leg(const ExactWaypoint& from, const ExactWaypoint& to, const LossWeights& loss,
                            PlannedPath& result);
    // A leg along a given starting path (start, waypoints, goal: free edges),
    // optimised and appended to `result`; false when the path is not free.
    bool guided_leg(const RobotView& robot, JointPath path, const LossWeights& loss, PlannedPath& result,
                    bool checked = false);

    PlanWorkspace& workspace;
    const Snapshot& snapshot;
    PlanReport& report;
    PlanClock clock;  // one budget for the whole call

private:
    bool roadmap_leg(const ExactWaypoint& from, const ExactWaypoint& to, const LossWeights& loss, PlannedPath& result);

    std::chrono::steady_clock::time_point began_, minimum_;  // the call's start, its whole minimum
    std::shared_ptr<const MotionPlan> roadmap_;
    std::optional<std::uint64_t> fingerprint_;
};

// A planned motion whose samples all keep the robot's limits, else
// `JointLimitsExceeded`.
Expected<PlannedPath> limits_kept(const RobotView& robot, Expected<PlannedPath> planned);

// Each kind of request, planned in a call (`start`: where the previous
// motion of its robot ended, in a sequence; a `Motion` and a
// `LowLevelMotion` take the state it ended in). Every kind is checked in the
// end: each sample within the robot's limits, else `JointLimitsExceeded`.
Expected<PlannedPath> planned_motion(Context& context, const Motion& motion, const std::optional<ExactWaypoint>& start,
                                     const std::optional<ExactWaypoint>& goal);
Expected<PlannedPath> planned_bimanual(Context& context, const BimanualMotion& motion,
                                       const std::optional<Config>& start);
Expected<Trajectory> planned_linear(Context& context, const LinearMotion& motion, const std::optional<Config>& start);
Expected<Trajectory> planned_low_level(Context& context, const LowLevelMotion& motion,
                                       const std::optional<Waypoint>& start);
// `feasible_velocity` is written only when the plan succeeds.
Expected<Trajectory> planned_path_following(Context& context, const PathFollowingMotion& motion,
                                            const std::optional<Config>& start, double& feasible_velocity);

// The linear sections (linear.cpp), used by single-arm and bimanual motions.
// A straight TCP line, checked against the scene (and the moving robots)
// when `collisions`.
Expected<Trajectory> linear_section(Context& context, const RobotView& robot, const Config& start,
                                    const LinearGoal& goal, bool collisions);
// A retraction from `at` (`backwards` false) or an approach to `at`
// (true): the line between the TCP pose at `at` and that pose times the
// section's offset, or a joint-space segment where approximation is allowed.
Expected<Trajectory> end_section(Context& context, const RobotView& robot, const LinearSection& section,
                                 const Config& at, bool check, bool backwards);
// The free part of a motion joined to its sections that ask for a smooth
// transition, without stopping there; none when that fails.
std::optional<PlannedPath> smooth_sections(Context& context, const RobotView& robot, const LinearSection* retraction,
                                           const Config& q_start, const LinearSection* approach,
                                           const Config& q_goal, const JointPath& free_path, bool check);

// The snapshot a plan reads; throws MorvekError for none.
const Snapshot& checked_snapshot(const std::shared_ptr<const Snapshot>& snapshot);

// Runs `plan` on a call's `Context` as one plan of the planner, within the
// call's budget: a sampling that reaches the end of its time answers
// `PathNotFound`.
template <typename Plan>
auto run(PlannerState& state, const Snapshot& snapshot, Plan&& plan) {
    std::optional<decltype(plan(std::declval<Context&>()))> result;
    std::shared_ptr<const MotionPlan> roadmap;
    {
        auto& registry = registry_of(state);
        std::lock_guard<std::mutex> lock(registry.mutex);
        roadmap = registry.motion_plan;
    }
    run_plan(state, [&](PlanWorkspace& workspace, PlanReport& report) {
        Context context(workspace, snapshot, report, roadmap);
        const morvek::detail::CallBudget budget(context.clock.end.at(), plans_stopped);
        try {
            result.emplace(plan(context));
        } catch (const morvek::detail::CallBudget::Spent&) {
            result.emplace(tl::make_unexpected(PlanningError::PathNotFound));
        }
    });
    return std::move(*result);
}

Expected<Trajectory> trajectory_of(Expected<PlannedPath> planned);
Expected<PathCommand> command_of(Expected<PlannedPath> planned);

}  // namespace morvek::planning::motions
