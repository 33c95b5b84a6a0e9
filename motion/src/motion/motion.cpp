/*
 * Constructors of the motion kinds: each copies its name and its endpoints or path, and takes the
 * robot pointer by move. None of them checks its input. A path-following motion starts with a
 * feasible velocity equal to the requested one.
 */
#include <morvek/motion.hpp>

#include <utility>

namespace morvek {

Motion::Motion(const std::string& name, std::shared_ptr<Robot> robot, const WaypointOrRegion& start,
               const WaypointOrRegion& goal)
    : name(name), start(start), goal(goal), robot(std::move(robot)) {}

LinearMotion::LinearMotion(const std::string& name, std::shared_ptr<Robot> robot, const ExactWaypoint& start,
                           const ExactWaypoint& goal)
    : name(name), start(start), goal(goal), robot(std::move(robot)) {}

LowLevelMotion::LowLevelMotion(const std::string& name, std::shared_ptr<Robot> robot)
    : name(name), robot(std::move(robot)) {}

PathFollowingMotion::PathFollowingMotion(const std::string& name, std::shared_ptr<Robot> robot, const Path& path,
                                         double velocity)
    : name(name), robot(std::move(robot)), path(path), velocity(velocity), feasible_velocity(velocity) {}

// Empty when the robot is missing or is not a RobotArm (dynamic_pointer_cast), so callers must
// check the result before use.
std::shared_ptr<RobotArm> PathFollowingMotion::robot_arm() const { return std::dynamic_pointer_cast<RobotArm>(robot); }

BimanualMotion::BimanualMotion(const std::string& name, std::shared_ptr<robots::DualArm> robot,
                               const MultiRobotPoint& start, const MultiRobotPoint& goal)
    : name(name), start(start), goal(goal), robot(std::move(robot)) {}

}  // namespace morvek
