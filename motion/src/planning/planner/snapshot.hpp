#pragma once

// What one plan reads, copied from the planner and its environment while the
// caller has them to itself (`Planner::snapshot`): the collision scene (an
// immutable snapshot), the robots' kinematics and limits, the settings and
// the moving robots of dynamic collision checking. A plan never touches the
// planner's fields, the environment or a robot object again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <morvek/kinematics.hpp>
#include <morvek/robot.hpp>
#include <morvek/timing.hpp>

namespace morvek::collision {
class Scene;
class QueryContext;
struct SceneRobot;
}  // namespace morvek::collision

namespace morvek::planning {

// One arm of a robot: a copy of its chain (base and tool included) and its
// place in the robot's joint vector.
struct ArmView {
    explicit ArmView(KinematicChain chain) : chain(std::move(chain)) {}

    std::string name;
    KinematicChain chain;
    std::size_t offset = 0;  // its first joint in the robot's joint vector
    std::size_t dof = 0;
    std::vector<double> min_position, max_position;
    std::vector<double> current;  // its joint position when the snapshot was taken
};

// One robot of the scene as a plan sees it.
struct RobotView {
    const Robot* identity = nullptr;  // compared, never dereferenced by a plan
    std::string name;
    std::size_t dof = 0;
    std::vector<ArmView> arms;
    // Speed factor applied; an acceleration limit above 2 sqrt(velocity
    // limit * jerk limit), which no motion reaches, taken at that value.
    timing::Limits limits;
    // Every limit list has one value per joint; the velocity, acceleration
    // and jerk limits are positive normal numbers up to 1e12 whose ratios
    // (velocity / acceleration, acceleration / jerk) are normal numbers too;
    // the position limits are numbers (infinite for a joint without bounds)
    // with min <= max. A plan for a robot without such limits is
    // `JointLimitsExceeded`.
    bool limits_usable = false;
    std::vector<double> current;      // the robot's joint position at the snapshot
    std::size_t scene_index = 0;      // its entry in the scene's robots
};

// The robot's view, read now (the caller has the robot to itself);
// `scene_index` is left 0. Throws MorvekError("planning", ...) for a robot
// without arms.
RobotView view_of(const Robot& robot);

// The planner's settings as a plan reads them (units as the planner's fields).
struct Settings {
    double delta_time = 0.01;
    double pre_eps_steering = 0.0;
    double pre_eps_collision = 0.0;
    double pre_max_steps = 0.0;
    std::uint64_t pre_optimization_steps = 0;
    double initial_perturbation_scale = 0.0;
    std::uint64_t perturbation_change_steps = 0;
    double perturbation_scale_change = 0.0;
    std::uint64_t max_optimization_steps = 0;
    std::uint64_t max_break_steps = 0;
    double meaningful_loss_improvement = 0.0;
    std::optional<double> min_calculation_duration;  // [ms]
    std::optional<double> max_calculation_duration;  // [ms]
};

// The robots that move while a plan runs (the planner's dynamic robot
// trajectories): their bodies, built when the snapshot is taken, placed at
// any time along their trajectories.
class DynamicObstacles;

struct Snapshot {
    std::shared_ptr<const collision::Scene> scene;
    std::vector<RobotView> robots;  // scene order
    Settings settings;
    std::shared_ptr<const DynamicObstacles> dynamic;  // empty when none
    std::uint64_t seed = 0;  // the plan's own generator starts here

    // The robot of that name; the only robot for an empty name. Null when
    // there is none (or several for an empty name).
    const RobotView* find(const std::string& name) const;
    const RobotView* find(const Robot* identity) const;
};

}  // namespace morvek::planning
