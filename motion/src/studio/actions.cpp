// The actions Studio understands and their payloads.

#include <cmath>
#include <stdexcept>

#include <morvek/studio.hpp>

#include "finite.hpp"

namespace morvek {

using nlohmann::json;
using Action = Studio::Action;
using Events = Studio::Events;

namespace {

// Builds a JSON array of row arrays. An empty outer vector gives an empty array, not null, and
// rows of different lengths pass through unchecked.
json rows(const std::vector<std::vector<double>>& values) {
    json out = json::array();
    for (const auto& row : values) out.push_back(row);
    return out;
}

// With no obstacle, `out` stays default-constructed JSON null. The command then still carries a
// "data" field, set to null, rather than leaving it out.
json obstacle_or_null(const std::optional<Obstacle>& obstacle) {
    json out;
    if (obstacle) to_json(out, *obstacle);
    return out;
}

// Dereferences the handle only after checking that it is non-empty. `what` fills the error text,
// e.g. "a camera is required, not an empty handle".
template <typename T>
const T& required(const std::shared_ptr<T>& handle, const char* what) {
    if (!handle) throw std::invalid_argument(std::string("a ") + what + " is required, not an empty handle");
    return *handle;
}

json camera_json(const std::shared_ptr<Camera>& camera) {
    json out;
    to_json(out, required(camera, "camera"));
    return out;
}

json obstacle_json(const Obstacle& obstacle) {
    json out;
    to_json(out, obstacle);
    return out;
}

}  // namespace

Action::Action(std::string name) : name(std::move(name)) {}

// Builds an action with one untargeted command whose data has passed studio::require_finite. It
// reads `this->name` because the parameter `name` has already been moved from by then.
Action::Action(std::string name, json data) : name(std::move(name)) {
    commands.push_back({studio::require_finite(std::move(data), this->name), std::nullopt});
}

// Appends a command whose target is the robot's name, or no target for an empty handle. Present
// data is checked by require_finite, and nullopt passes as is. Returning *this lets the Events
// factories chain onto a new Action.
Action& Action::add(std::optional<json> data, const std::shared_ptr<Robot>& robot) {
    if (data) data = studio::require_finite(std::move(*data), name);
    commands.push_back({std::move(data), robot ? std::optional<std::string>(robot->name) : std::nullopt});
    return *this;
}

// This is the camera counterpart of the robot overload, targeting by the camera's name.
Action& Action::add(std::optional<json> data, const std::shared_ptr<Camera>& camera) {
    if (data) data = studio::require_finite(std::move(*data), name);
    commands.push_back({std::move(data), camera ? std::optional<std::string>(camera->name) : std::nullopt});
    return *this;
}

// Produces {"action": name, "commands": [...]}. Each item leaves out "data" or "target" when
// unset, so a command with neither becomes {}.
json Action::to_json() const {
    json list = json::array();
    for (const Command& command : commands) {
        json item = json::object();
        if (command.data) item["data"] = *command.data;
        if (command.target) item["target"] = *command.target;
        list.push_back(std::move(item));
    }
    return {{"action", name}, {"commands", std::move(list)}};
}

// Rejects NaN and infinite times before storing the action under its time.
void Events::add(double time, const Action& action) {
    if (!std::isfinite(time)) {
        throw std::invalid_argument("an event time must be a finite number, not NaN or infinity");
    }
    emplace(time, action);
}

// Without a robot, the whole vector becomes one untargeted command. With a robot, the values are
// split in next_arm order. For example, arms of 6 and 1 degrees of freedom need 7 values: the
// first command takes values 0–5 and the second takes value 6, each targeted at its own arm.
Action Events::set_joint_position(const std::vector<double>& joint_position, std::shared_ptr<Robot> robot) {
    Action action("set-joint-position");
    if (!robot) {
        action.add(json(joint_position), robot);
        return action;
    }
    // One command per arm, each with its slice of the values.
    std::size_t needed = 0;
    // Walks the arms from next_arm(nullptr) until it yields none, summing their degrees of
    // freedom. The size check that follows keeps every slice inside the vector.
    for (auto arm = robot->next_arm(nullptr); arm; arm = robot->next_arm(arm)) needed += arm->degrees_of_freedom;
    if (joint_position.size() != needed)
        throw std::invalid_argument("the joint position holds " + std::to_string(joint_position.size()) +
                                    " values, the robot has " + std::to_string(needed) + " degrees of freedom");
    std::size_t offset = 0;
    for (auto arm = robot->next_arm(nullptr); arm; arm = robot->next_arm(arm)) {
        const std::size_t n = arm->degrees_of_freedom;
        json values(std::vector<double>(joint_position.begin() + offset, joint_position.begin() + offset + n));
        // Wrapping `arm` as a shared_ptr<Robot> selects the robot overload of add, so each slice
        // targets the arm's name.
        action.add(std::move(values), std::shared_ptr<Robot>(arm));
        offset += n;
    }
    return action;
}

Action Events::set_end_effector(const std::optional<Obstacle>& obstacle, std::shared_ptr<Robot> robot) {
    return Action("set-end-effector").add(obstacle_or_null(obstacle), robot);
}

Action Events::set_item(const std::optional<Obstacle>& obstacle, std::shared_ptr<Robot> robot) {
    return Action("set-item").add(obstacle_or_null(obstacle), robot);
}

Action Events::set_material(const std::string& material, std::shared_ptr<Robot> robot) {
    // An empty material sends "material"; otherwise the suffix is appended, e.g. "steel" becomes
    // "steelMaterial".
    return Action("set-material").add(json(material.empty() ? "material" : material + "Material"), robot);
}

// Throws on an empty handle. Otherwise the robot writes its own JSON, and the command has no
// target.
Action Events::add_robot(const std::shared_ptr<Robot>& robot) {
    json data;
    required(robot, "robot").to_json(data);
    return Action("add-robot", std::move(data));
}

// "name", "color" and "stroke" are left out when they are empty or not positive. "arrow_size" is
// always written: -1 or NaN fails the >= test and is sent as 0.0.
Action Events::add_robot_path(const std::vector<std::vector<double>>& points, std::shared_ptr<Robot> robot,
                              const std::string& name, const std::string& color, float stroke, float arrow_size) {
    json data{{"points", rows(points)}};
    if (!name.empty()) data["name"] = name;
    if (!color.empty()) data["color"] = color;
    if (stroke > 0.0f) data["stroke"] = static_cast<double>(stroke);
    data["arrow_size"] = arrow_size >= 0.0f ? static_cast<double>(arrow_size) : 0.0;
    return Action("add-robot-path").add(std::move(data), robot);
}

Action Events::remove_robot_path(std::shared_ptr<Robot> robot, const std::string& name) {
    return Action("remove-robot-path").add(json(name), robot);
}

Action Events::add_obstacle(const Obstacle& obstacle) { return Action("add-obstacle", obstacle_json(obstacle)); }

Action Events::add_waypoint(const WaypointOrRegion& point) {
    json data;
    to_json(data, point);
    return Action("add-waypoint", std::move(data));
}

Action Events::update_obstacle(const Obstacle& obstacle) {
    return Action("update-obstacle", obstacle_json(obstacle));
}

Action Events::remove_obstacle(const Obstacle& obstacle) { return Action("remove-obstacle", json(obstacle.name)); }

Action Events::remove_by_name(const std::string& name) { return Action("remove-by-name", json(name)); }

Action Events::remove_by_tag(const std::string& tag) { return Action("remove-by-tag", json(tag)); }

// An int goes out as a JSON integer and a float as a double, so 3 stays 3 while 3.0f becomes 3.0.
Action Events::set_io_signal(const std::string& name, std::variant<int, float> value, std::shared_ptr<Robot> robot) {
    json number = std::holds_alternative<int>(value) ? json(static_cast<std::int64_t>(std::get<int>(value)))
                                                     : json(static_cast<double>(std::get<float>(value)));
    return Action("set-io-signal").add(json{{"name", name}, {"value", std::move(number)}}, robot);
}

Action Events::set_camera_image_encoded(const std::string& image, std::shared_ptr<Camera> camera) {
    return Action("set-camera-image").add(json(image), camera);
}

Action Events::set_camera_depth_map(const std::vector<std::vector<double>>& depths, float x, float y,
                                    std::shared_ptr<Camera> camera) {
    json data{{"depths", rows(depths)}, {"x", static_cast<double>(x)}, {"y", static_cast<double>(y)}};
    return Action("set-camera-depth-map").add(std::move(data), camera);
}

Action Events::set_camera_point_cloud(const std::vector<double>& points, std::shared_ptr<Camera> camera) {
    return Action("set-camera-point-cloud").add(json{{"points", points}}, camera);
}

Action Events::add_camera(std::shared_ptr<Camera> camera) { return Action("add-camera", camera_json(camera)); }

// camera_json throws on an empty handle before add runs, so update and remove commands always
// carry the camera's name as their target.
Action Events::update_camera(std::shared_ptr<Camera> camera) {
    json data = camera_json(camera);
    return Action("update-camera").add(std::move(data), camera);
}

Action Events::remove_camera(std::shared_ptr<Camera> camera) {
    json data = camera_json(camera);
    return Action("remove-camera").add(std::move(data), camera);
}

// The data is an empty string, so the command has a "data" field with no content.
Action Events::reset() { return Action("reset", json("")); }

Action Events::get_joint_position(const std::shared_ptr<Robot>& robot) {
    return Action("get-joint-position").add(json(""), robot);
}

Action Events::get_camera_image(CameraStream stream, const std::shared_ptr<Camera>& camera) {
    // Any stream other than Color asks for the depth image.
    const char* name = stream == CameraStream::Color ? "get-camera-color-image" : "get-camera-depth-image";
    return Action(name).add(json(""), camera);
}

}  // namespace morvek
