// Stored motions: the planner's registry of named motions, plans by a
// motion's name, and the motion plan files a leg may plan over.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <morvek/error.hpp>

#include "../roadmap.hpp"
#include "context.hpp"

namespace morvek {

// The name is read from whichever alternative the variant holds, before the lock is taken.
// insert_or_assign replaces any motion already stored under that name, so adding a duplicate name
// overwrites the old motion instead of failing.
void Planner::add_motion(const AnyMotion& motion) {
    auto& registry = planning::registry_of(*state_);
    const std::string name = std::visit([](const auto& m) { return m.name; }, motion);
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.motions.insert_or_assign(name, motion);
}

// Returns a copy of the stored variant, made under the registry lock. An unknown name throws
// MorvekError, whereas planning by name returns MotionNotFound for the same case.
AnyMotion Planner::get_motion(const std::string& name) const {
    auto& registry = planning::registry_of(*state_);
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.motions.find(name);
    if (found == registry.motions.end()) {
        throw MorvekError("planning", "The planner has no motion named '" + name + "'.");
    }
    return found->second;
}

// The file is read and parsed before any check. The plan is accepted only when the current
// snapshot has the robot it names, with the same joint count and scene fingerprint; otherwise this
// throws and the registry keeps its previous plan.
void Planner::load_motion_plan(const std::filesystem::path& file) {
    auto plan = std::make_shared<planning::MotionPlan>(planning::read_motion_plan(file));
    const auto taken = snapshot();
    const planning::RobotView* robot = taken->find(plan->robot);
    if (!robot || robot->dof != plan->dof || planning::scene_fingerprint(*taken, *robot) != plan->fingerprint) {
        throw MorvekLoadProjectError("planning", "The motion plan " + file.string() +
                                                     " was built for another scene or robot than the planner's.");
    }
    auto& registry = planning::registry_of(*state_);
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Only the pointer swap happens under the lock, so readers of the registry never wait on file
    // input.
    registry.motion_plan = std::move(plan);
}

void Planner::save_motion_plan(const std::filesystem::path& file, std::size_t nodes) {
    const auto taken = snapshot();
    // The robot is looked up by an empty name; a null result is reported as an environment that
    // does not have one robot.
    const planning::RobotView* robot = taken->find(std::string());
    if (!robot) throw MorvekError("planning", "A motion plan is built for an environment of one robot.");
    std::optional<planning::MotionPlan> plan;
    // The plan is built inside run_plan's callback, which supplies the workspace; the report it
    // also passes is not used here.
    planning::run_plan(*state_, [&](planning::PlanWorkspace& workspace, planning::PlanReport&) {
        plan = planning::build_motion_plan(workspace, *taken, *robot, nodes);
    });
    planning::write_motion_plan(*plan, file);
}

Expected<Trajectory> Planner::plan(const std::string& name, const std::optional<ExactWaypoint>& start,
                                   const std::optional<ExactWaypoint>& goal) {
    // Plans against a snapshot taken now; the overload below does the work.
    return plan(snapshot(), name, start, goal);
}

Expected<Trajectory> Planner::plan(const std::shared_ptr<const planning::Snapshot>& snapshot, const std::string& name,
                                   const std::optional<ExactWaypoint>& start,
                                   const std::optional<ExactWaypoint>& goal) {
    planning::motions::checked_snapshot(snapshot);
    // The stored variant is copied out while the lock is held. The lock is therefore released
    // before planning, and the start and goal of the copy can be overwritten below without
    // changing the registry.
    std::optional<AnyMotion> stored;
    {
        auto& registry = planning::registry_of(*state_);
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.motions.find(name);
        if (found != registry.motions.end()) stored = found->second;
    }
    if (!stored) return tl::make_unexpected(PlanningError::MotionNotFound);
    // A plain Motion receives the given start and goal as arguments rather than as fields.
    if (auto* motion = std::get_if<Motion>(&*stored)) return plan(snapshot, *motion, start, goal);
    // Other kinds take their exact start and goal from the arguments.
    if (auto* motion = std::get_if<LinearMotion>(&*stored)) {
        // Only ends that were given replace the stored ones; an empty optional keeps what the
        // motion was stored with.
        if (start) motion->start = *start;
        if (goal) motion->goal = *goal;
        return plan(snapshot, *motion);
    }
    if (auto* motion = std::get_if<BimanualMotion>(&*stored)) {
        // Each pair holds pointers to an argument and to the matching field of the copied motion,
        // so start and goal share one body.
        for (const auto& [given, own] : {std::pair{&start, &motion->start}, std::pair{&goal, &motion->goal}}) {
            if (!*given) continue;
            if (const auto* multi = std::get_if<MultiRobotPoint>(&**given)) {
                *own = *multi;
                continue;
            }
            // A joint list or waypoint holds both arms' joints; a single TCP
            // pose names no arm.
            if (std::holds_alternative<CartesianWaypoint>(**given)) {
                return tl::make_unexpected(PlanningError::NotSupported);
            }
            // A joint list or waypoint becomes a one-entry point keyed by the name the snapshot
            // gives the motion's robot.
            const std::string& robot = planning::motions::robot_of(*snapshot, motion->robot.get()).name;
            MultiRobotPoint whole;
            if (const auto* q = std::get_if<std::vector<double>>(&**given)) whole.emplace(robot, *q);
            if (const auto* waypoint = std::get_if<Waypoint>(&**given)) whole.emplace(robot, *waypoint);
            *own = std::move(whole);
        }
        return plan(snapshot, *motion);
    }
    // For the remaining kinds, low-level and path-following motions, any given start or goal is
    // refused.
    if (start || goal) return tl::make_unexpected(PlanningError::NotSupported);
    if (auto* motion = std::get_if<LowLevelMotion>(&*stored)) return plan(snapshot, *motion);
    // std::get expects PathFollowingMotion to be the only alternative left; any other would throw
    // std::bad_variant_access.
    return plan(snapshot, std::get<PathFollowingMotion>(*stored));
}

}  // namespace morvek
