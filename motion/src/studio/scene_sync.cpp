// auto_sync: a connection listening to a scene sends each change as its actions. Sync is best
// effort: a send that fails (not connected, queue full) never fails the scene update.

#include <morvek/studio.hpp>

namespace morvek {

namespace {

void send_each(const Studio& studio, const std::vector<std::shared_ptr<Obstacle>>& obstacles,
               Studio::Action (*make)(const Obstacle&)) {
    for (const auto& obstacle : obstacles) studio.run_action(make(*obstacle));
}

}  // namespace

void Studio::scene_linked(const std::vector<std::shared_ptr<Robot>>& robots,
                          const std::vector<std::shared_ptr<Obstacle>>& obstacles,
                          const std::vector<std::shared_ptr<Camera>>& cameras) {
    if (!auto_sync_) return;
    for (const auto& robot : robots) run_action(Events::add_robot(robot));
    send_each(*this, obstacles, &Events::add_obstacle);
    for (const auto& camera : cameras) run_action(Events::add_camera(camera));
}

void Studio::obstacles_added(const std::vector<std::shared_ptr<Obstacle>>& obstacles) {
    if (auto_sync_) send_each(*this, obstacles, &Events::add_obstacle);
}

void Studio::obstacles_removed(const std::vector<std::shared_ptr<Obstacle>>& obstacles) {
    if (auto_sync_) send_each(*this, obstacles, &Events::remove_obstacle);
}

void Studio::obstacles_updated(const std::vector<std::shared_ptr<Obstacle>>& obstacles) {
    if (auto_sync_) send_each(*this, obstacles, &Events::update_obstacle);
}

void Studio::camera_added(const std::shared_ptr<Camera>& camera) {
    if (auto_sync_) run_action(Events::add_camera(camera));
}

void Studio::joint_position_set(const std::shared_ptr<Robot>& robot, const std::vector<double>& position) {
    if (auto_sync_) run_action(Events::set_joint_position(position, robot));
}

// A changed end effector or item reaches Studio once the scene re-reads the robot.
void Studio::robot_updated(const std::shared_ptr<Robot>& robot) {
    if (!auto_sync_) return;
    for (auto arm = robot->next_arm(nullptr); arm; arm = robot->next_arm(arm)) {
        run_action(Events::set_end_effector(arm->end_effector(), arm));
        run_action(Events::set_item(arm->item(), arm));
    }
}

}  // namespace morvek
