#pragma once

// What an environment tells an observer of its scene, as each change happens. The Studio
// connection implements it in its own target, so the motion library itself holds no network
// code; what a listener does with a change is its own concern and never fails the update.

#include <memory>
#include <vector>

namespace morvek {

class Camera;
class Obstacle;
class Robot;

class SceneListener {
public:
    virtual ~SceneListener() = default;

    // Linked to a scene: its robots (scene order), obstacles (insertion order) and cameras
    // (by name) as they are.
    virtual void scene_linked(const std::vector<std::shared_ptr<Robot>>& robots,
                              const std::vector<std::shared_ptr<Obstacle>>& obstacles,
                              const std::vector<std::shared_ptr<Camera>>& cameras) = 0;
    virtual void obstacles_added(const std::vector<std::shared_ptr<Obstacle>>& obstacles) = 0;
    virtual void obstacles_removed(const std::vector<std::shared_ptr<Obstacle>>& obstacles) = 0;
    // Obstacles whose shape, pose or flags the scene re-read.
    virtual void obstacles_updated(const std::vector<std::shared_ptr<Obstacle>>& obstacles) = 0;
    virtual void camera_added(const std::shared_ptr<Camera>& camera) = 0;
    // The robot's whole joint position, as the scene set it.
    virtual void joint_position_set(const std::shared_ptr<Robot>& robot, const std::vector<double>& position) = 0;
    // The scene re-read the robot (its tools, items, bodies).
    virtual void robot_updated(const std::shared_ptr<Robot>& robot) = 0;
};

}  // namespace morvek
