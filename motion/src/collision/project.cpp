// Project files: a scene as one JSON object (format in motion/README.md).

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/file.hpp>
#include <morvek/robots.hpp>
#include <morvek/text.hpp>

#include "load_budget.hpp"
#include "memory.hpp"
#include "project.hpp"
#include "../robots/urdf_file.hpp"
#include "../support/json_reader.hpp"

namespace morvek {

namespace detail::project {

using nlohmann::json;

// Caps the size of a project file that read_json will read; it is passed to read_file through
// FileKind.
constexpr std::uint64_t kMaxProjectBytes = 256ull << 20;  // point clouds and depth maps may be large

// Failures inside the reader carry the JSON path of the value at fault; the
// loader adds the file.
struct Invalid {
    // Already prefixed with the JSON path, such as "obstacles[2].box.x: must not be negative".
    std::string message;
};

// Because it is [[noreturn]], a call to it can end a function that returns a value, as in
// mesh_file's catch block.
[[noreturn]] void invalid(const std::string& where, const std::string& what) { throw Invalid{where + ": " + what}; }

// A missing required key fails at the parent's path: with where "obstacles[0].box" and no "x", the
// message is "obstacles[0].box: needs \"x\"".
const json& member(const json& object, const std::string& key, const std::string& where) {
    if (!object.is_object()) invalid(where, "must be an object");
    const auto found = object.find(key);
    if (found == object.end()) invalid(where, "needs \"" + key + "\"");
    return *found;
}

// Integers pass as well, since is_number covers them; any non-finite result is refused.
double number(const json& value, const std::string& where) {
    if (!value.is_number()) invalid(where, "must be a number");
    const double result = value.get<double>();
    if (!std::isfinite(result)) invalid(where, "must be a finite number");
    return result;
}

// A missing key gives the fallback, but a present key of any other type fails, so "x": null is an
// error rather than zero.
double number_or(const json& object, const std::string& key, double fallback, const std::string& where) {
    const auto found = object.find(key);
    return found == object.end() ? fallback : number(*found, where + "." + key);
}

std::string string_or(const json& object, const std::string& key, const std::string& fallback, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    if (!found->is_string()) invalid(where + "." + key, "must be a string");
    return found->get<std::string>();
}

bool bool_or(const json& object, const std::string& key, bool fallback, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    if (!found->is_boolean()) invalid(where + "." + key, "must be true or false");
    return found->get<bool>();
}

// Each element is checked under its own index in the path, such as "joint_position[3]"; an empty
// list gives an empty vector.
std::vector<double> numbers(const json& value, const std::string& where) {
    if (!value.is_array()) invalid(where, "must be a list of numbers");
    std::vector<double> result;
    for (std::size_t i = 0; i < value.size(); ++i) result.push_back(number(value[i], where + "[" + std::to_string(i) + "]"));
    return result;
}

std::vector<double> numbers_or_empty(const json& object, const std::string& key, const std::string& where) {
    const auto found = object.find(key);
    return found == object.end() ? std::vector<double>{} : numbers(*found, where + "." + key);
}

// A missing "tags" key gives no tags; a single non-string element fails the whole list.
std::vector<std::string> tags(const json& object, const std::string& where) {
    std::vector<std::string> result;
    const auto found = object.find("tags");
    if (found == object.end()) return result;
    if (!found->is_array()) invalid(where + ".tags", "must be a list of strings");
    for (const json& tag : *found) {
        if (!tag.is_string()) invalid(where + ".tags", "must be a list of strings");
        result.push_back(tag.get<std::string>());
    }
    return result;
}

// A pose {"x", "y", "z", "a", "b", "c"}: metres and the library's Euler angles
// in radians; missing values are zero.
Frame pose(const json& value, const std::string& where) {
    // Every key must be one of the six single letters, so "X", "yaw" or "" is refused rather than
    // ignored. For example, {"z": 0.5} gives a pure translation of 0.5 m along z.
    if (!value.is_object()) invalid(where, "must be an object of x, y, z, a, b, c");
    for (const auto& [key, item] : value.items()) {
        if (key.size() != 1 || std::string("xyzabc").find(key) == std::string::npos) {
            invalid(where, "has an unknown key \"" + text::printable(key) + "\"");
        }
    }
    return Frame::from_euler(number_or(value, "x", 0, where), number_or(value, "y", 0, where),
                             number_or(value, "z", 0, where), number_or(value, "a", 0, where),
                             number_or(value, "b", 0, where), number_or(value, "c", 0, where));
}

Frame pose_or_identity(const json& object, const std::string& key, const std::string& where) {
    const auto found = object.find(key);
    return found == object.end() ? Frame::Identity() : pose(*found, where + "." + key);
}

// Accepts both letter cases; used for obstacle colours.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Required, and zero passes; the value is narrowed to float only after the sign check.
float length(const json& object, const std::string& key, const std::string& where) {
    const double value = number(member(object, key, where), where + "." + key);
    if (value < 0.0) invalid(where + "." + key, "must not be negative");
    return to_float32(value);
}

// An absolute path is kept as it is; a relative one is joined to the project's folder, so
// "meshes/a.stl" under "/p" becomes "/p/meshes/a.stl".
std::filesystem::path relative_to(const std::filesystem::path& folder, const std::string& path) {
    const std::filesystem::path given(path);
    return given.is_absolute() ? given : folder / given;
}

// --- Robots ----------------------------------------------------------------------------------

std::shared_ptr<Robot> read_robot(const json& value, const std::filesystem::path& folder, collision::LoadBudget& budget,
                                  const std::string& where) {
    if (!value.is_object()) invalid(where, "must be an object");
    std::shared_ptr<Robot> result;
    const bool has_model = value.contains("model");
    const bool has_urdf = value.contains("urdf");
    // Giving both keys or neither fails.
    if (has_model == has_urdf) invalid(where, "needs exactly one of \"model\" and \"urdf\"");
    try {
        if (has_model) {
            result = Robot::from_model(string_or(value, "model", "", where));
        } else {
            // The URDF path resolves against the project folder, and the link names default to
            // "base_link" and "flange". The shared budget also counts this robot's link meshes.
            result = robots::load_urdf_file(relative_to(folder, string_or(value, "urdf", "", where)),
                                            string_or(value, "base_link", "base_link", where),
                                            string_or(value, "end_link", "flange", where), budget);
        }
    } catch (const MorvekError& error) {
        // Errors from the model or URDF loader are rethrown with this robot's JSON path in front.
        invalid(where, error.message);
    }
    // The loaded robot keeps its own name unless "name" is given.
    if (value.contains("name")) result->name = string_or(value, "name", "", where);
    result->tags = tags(value, where);
    if (value.contains("base")) result->set_base(pose(value["base"], where + ".base"), Frame::Identity());
    if (value.contains("joint_position")) {
        const auto q = numbers(value["joint_position"], where + ".joint_position");
        // The list must match the whole robot's count before it is split among the arms.
        if (q.size() != result->degrees_of_freedom()) {
            invalid(where + ".joint_position", "must hold " + std::to_string(result->degrees_of_freedom()) + " values");
        }
        std::size_t offset = 0;
        // The flat list is handed out in next_arm's order: with arms of 6 and 7 degrees of
        // freedom, values 0 to 5 go to the first arm and 6 to 12 to the second.
        for (auto arm = result->next_arm(nullptr); arm; arm = result->next_arm(arm)) {
            const std::size_t dof = arm->degrees_of_freedom;
            arm->set_joint_state(std::vector<double>(q.begin() + static_cast<std::ptrdiff_t>(offset),
                                                     q.begin() + static_cast<std::ptrdiff_t>(offset + dof)));
            offset += dof;
        }
    }
    return result;
}

// --- Obstacles -------------------------------------------------------------------------------

// Refuses a depth map or point cloud whose collision data would take more
// memory than one obstacle may (see memory.hpp), before building it.
void check_obstacle_bytes(std::size_t bytes, const std::string& holds, const std::string& where) {
    // The bound is read at call time, so a lowered limit applies at once. With 256 MiB
    // (268,435,456 bytes) and 64 bytes per point, 4,194,304 points pass exactly, while one more
    // point gives 268,435,520 bytes and is refused.
    if (bytes > collision::memory_limits().obstacle.load()) {
        invalid(where, "holds " + holds + ", about " + collision::in_mib(bytes) + " in the collision world: more than the " +
                           collision::in_mib(collision::memory_limits().obstacle.load()) + " one obstacle may take");
    }
}

// A project's mesh file, read once per path and scale for the whole load
// (its robots' URDF files too); every obstacle holds a copy.
MeshFile mesh_file(collision::LoadBudget& budget, const std::filesystem::path& path, std::optional<float> scale,
                   const std::string& where) {
    try {
        return budget.mesh(path, scale);
    } catch (const MorvekError& error) {
        // The loader's message is rethrown under the mesh's JSON path.
        invalid(where, error.message);
    }
}

ObstacleShape shape(const json& value, const std::filesystem::path& folder, collision::LoadBudget& budget,
                    const std::string& where) {
    // Every kind is tested, so two shape keys fail instead of the first one winning; the
    // obstacle's other keys are left to read_obstacle.
    static const char* const kinds[] = {"box", "sphere", "capsule", "cylinder", "mesh", "point_cloud", "depth_map"};
    const char* kind = nullptr;
    for (const char* candidate : kinds) {
        if (value.contains(candidate)) {
            if (kind) invalid(where, std::string("has both \"") + kind + "\" and \"" + candidate + "\"");
            kind = candidate;
        }
    }
    if (!kind) invalid(where, "needs a shape: box, sphere, capsule, cylinder, mesh, point_cloud or depth_map");
    const std::string name(kind);
    const json& data = value[name];
    const std::string at = where + "." + name;
    // The shape's value must itself be an object, even for kinds that read a single field.
    if (!data.is_object()) invalid(at, "must be an object");
    if (name == "box") return Box{length(data, "x", at), length(data, "y", at), length(data, "z", at)};
    if (name == "sphere") return Sphere{length(data, "radius", at)};
    if (name == "capsule") return Capsule{length(data, "radius", at), length(data, "length", at)};
    if (name == "cylinder") return Cylinder{length(data, "radius", at), length(data, "length", at)};
    if (name == "mesh") {
        const std::string path = string_or(data, "path", "", at);
        // An empty path counts as missing.
        if (path.empty()) invalid(at, "needs \"path\"");
        std::optional<float> scale;
        // Without "scale", the optional stays empty and budget.mesh receives no scale.
        if (data.contains("scale")) scale = to_float32(number(data["scale"], at + ".scale"));
        return mesh_file(budget, relative_to(folder, path), scale, at);
    }
    if (name == "point_cloud") {
        PointCloud cloud;
        const json& points = member(data, "points", at);
        if (!points.is_array()) invalid(at + ".points", "must be a list of [x, y, z]");
        // The estimate uses only the list's length, so an oversized cloud is refused before any
        // point is parsed or stored.
        check_obstacle_bytes(collision::point_cloud_bytes(points.size()), std::to_string(points.size()) + " points",
                             at + ".points");
        cloud.points.reserve(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto p = numbers(points[i], at + ".points[" + std::to_string(i) + "]");
            if (p.size() != 3) invalid(at + ".points[" + std::to_string(i) + "]", "must hold 3 numbers");
            cloud.points.push_back({to_float32(p[0]), to_float32(p[1]), to_float32(p[2])});
        }
        // The resolution defaults to 0.01 when absent.
        cloud.resolution = number_or(data, "resolution", 0.01, at);
        return cloud;
    }
    DepthMap map;
    const json& depths = member(data, "depths", at);
    if (!depths.is_array()) invalid(at + ".depths", "must be a list of rows");
    std::size_t cells = 0;
    // A row that is not an array adds no cells to the estimate; it fails just after, in numbers(),
    // under its own index.
    for (const json& row : depths) cells += row.is_array() ? row.size() : 0;
    check_obstacle_bytes(collision::depth_map_bytes(depths.size(), cells), std::to_string(cells) + " cells",
                         at + ".depths");
    // The rows are only parsed after the size check has passed.
    for (std::size_t i = 0; i < depths.size(); ++i) map.depths.push_back(numbers(depths[i], at + ".depths[" + std::to_string(i) + "]"));
    map.x = length(data, "x", at);
    map.y = length(data, "y", at);
    // Without "max_depth", the DepthMap's own default stays.
    if (data.contains("max_depth")) map.max_depth = length(data, "max_depth", at);
    return map;
}

std::shared_ptr<Obstacle> read_obstacle(const json& value, const std::filesystem::path& folder,
                                        collision::LoadBudget& budget, const std::string& where) {
    if (!value.is_object()) invalid(where, "must be an object");
    auto obstacle = std::make_shared<Obstacle>();
    // The shape is read first, so its errors and its memory check come before those of the
    // obstacle's other fields.
    obstacle->collision = shape(value, folder, budget, where);
    // Only mesh obstacles get a file_reference, taken from the mesh's original reference.
    if (auto* mesh = std::get_if<MeshFile>(&obstacle->collision)) obstacle->file_reference = mesh->original_reference;
    obstacle->name = string_or(value, "name", "", where);
    obstacle->origin = pose_or_identity(value, "origin", where);
    // Defaults to "000000"; the value must be exactly six hex digits, so "#8899aa" and "89a" both
    // fail.
    obstacle->color = string_or(value, "color", "000000", where);
    if (obstacle->color.size() != 6 || !std::all_of(obstacle->color.begin(), obstacle->color.end(), is_hex_digit)) {
        invalid(where + ".color", "must be six hex digits such as \"8899aa\"");
    }
    const double margin = number_or(value, "safety_margin", 0.0, where);
    if (margin < 0.0) invalid(where + ".safety_margin", "must not be negative");
    obstacle->safety_margin = to_float32(margin);
    obstacle->for_collision = bool_or(value, "for_collision", true, where);
    obstacle->for_visual = bool_or(value, "for_visual", true, where);
    obstacle->tags = tags(value, where);
    // find_fault judges the finished obstacle last, and its path is appended after this
    // obstacle's, joined by a dot.
    if (const auto fault = find_fault(*obstacle)) invalid(where + "." + fault->path, fault->problem);
    return obstacle;
}

std::shared_ptr<Camera> read_camera(const json& value, const std::string& where) {
    if (!value.is_object()) invalid(where, "must be an object");
    const json& in = member(value, "intrinsics", where);
    const std::string at = where + ".intrinsics";
    auto whole = [&](const char* key) {
        const json& v = member(in, key, at);
        // Only JSON integers of at least zero pass: 640 does, but 640.0 and -1 do not.
        if (!v.is_number_unsigned()) invalid(at + "." + key, "must be a whole number of at least 0");
        return v.get<std::uint64_t>();
    };
    Intrinsics intrinsics(number(member(in, "focal_length_x", at), at + ".focal_length_x"),
                          number(member(in, "focal_length_y", at), at + ".focal_length_y"),
                          number(member(in, "optical_center_x", at), at + ".optical_center_x"),
                          number(member(in, "optical_center_y", at), at + ".optical_center_y"), whole("width"),
                          whole("height"));
    // The model and name default to empty strings.
    auto camera = std::make_shared<Camera>(string_or(value, "model", "", where), string_or(value, "name", "", where),
                                           pose_or_identity(value, "origin", where), intrinsics);
    camera->tags = tags(value, where);
    return camera;
}

// --- Waypoints -------------------------------------------------------------------------------

CartesianRegionBound bound(const json& value, const std::string& where) {
    if (!value.is_object()) invalid(where, "must be an object of x, y, z, gamma, alpha");
    // Each of the five values is zero when missing; unlike pose, unknown keys are not refused
    // here.
    return {number_or(value, "x", 0, where), number_or(value, "y", 0, where), number_or(value, "z", 0, where),
            number_or(value, "gamma", 0, where), number_or(value, "alpha", 0, where)};
}

CartesianRegionBound bound_or_zero(const json& object, const std::string& key, const std::string& where) {
    const auto found = object.find(key);
    return found == object.end() ? CartesianRegionBound{} : bound(*found, where + "." + key);
}

std::optional<std::vector<double>> reference(const json& object, const std::string& where) {
    const auto found = object.find("reference_config");
    // An explicit null means no reference, the same as a missing key.
    if (found == object.end() || found->is_null()) return std::nullopt;
    return numbers(*found, where + ".reference_config");
}

CartesianWaypoint cartesian(const json& data, const std::string& at) {
    CartesianWaypoint point(pose(member(data, "position", at), at + ".position"),
                            pose_or_identity(data, "velocity", at), pose_or_identity(data, "acceleration", at),
                            reference(data, at));
    return point;
}

// One point: an object with exactly one of the kinds below.
WaypointOrRegion point(const json& value, const std::string& where, bool multi_allowed) {
    static const char* const kinds[] = {"joint_position", "waypoint", "cartesian_waypoint", "multi_robot", "region",
                                        "cartesian_region"};
    if (!value.is_object()) invalid(where, "must be an object");
    const char* kind = nullptr;
    for (const char* candidate : kinds) {
        if (value.contains(candidate)) {
            if (kind) invalid(where, std::string("has both \"") + kind + "\" and \"" + candidate + "\"");
            kind = candidate;
        }
    }
    if (!kind) {
        invalid(where, "needs one of joint_position, waypoint, cartesian_waypoint, multi_robot, region, "
                       "cartesian_region");
    }
    const std::string name(kind);
    const json& data = value[name];
    const std::string at = where + "." + name;
    // Tags come from the point's own object, beside the kind key. They are dropped for
    // joint_position, whose value is a bare list.
    const std::vector<std::string> point_tags = tags(value, where);
    // joint_position is handled before the object check because its value is a list.
    if (name == "joint_position") return numbers(data, at);
    if (!data.is_object()) invalid(at, "must be an object");
    if (name == "waypoint") {
        Waypoint w(numbers(member(data, "position", at), at + ".position"), numbers_or_empty(data, "velocity", at),
                   numbers_or_empty(data, "acceleration", at));
        // A missing velocity or acceleration becomes zeros of the position's length, such as three
        // zeros for a three-joint position; given lists keep their own length.
        if (w.velocity.empty()) w.velocity.assign(w.position.size(), 0.0);
        if (w.acceleration.empty()) w.acceleration.assign(w.position.size(), 0.0);
        w.tags = point_tags;
        return w;
    }
    if (name == "cartesian_waypoint") {
        CartesianWaypoint w = cartesian(data, at);
        w.tags = point_tags;
        return w;
    }
    if (name == "multi_robot") {
        // Each robot's entry is read with multi_allowed false, so a multi_robot nested inside
        // another one fails.
        if (!multi_allowed) invalid(at, "cannot be nested");
        MultiRobotPoint multi;
        for (const auto& [robot_name, entry] : data.items()) {
            const WaypointOrRegion inner = point(entry, at + "." + robot_name, false);
            std::visit(
                [&](const auto& p) {
                    using T = std::decay_t<decltype(p)>;
                    // Only the three waypoint types are kept; a region fails at this robot's path.
                    if constexpr (std::is_same_v<T, std::vector<double>> || std::is_same_v<T, Waypoint> ||
                                  std::is_same_v<T, CartesianWaypoint>) {
                        multi.insert_or_assign(robot_name, p);
                    } else {
                        invalid(at + "." + robot_name, "must be a joint_position, waypoint or cartesian_waypoint");
                    }
                },
                inner);
        }
        return multi;
    }
    if (name == "region") {
        Region r(numbers(member(data, "min_position", at), at + ".min_position"),
                 numbers(member(data, "max_position", at), at + ".max_position"),
                 numbers_or_empty(data, "min_velocity", at), numbers_or_empty(data, "max_velocity", at),
                 numbers_or_empty(data, "min_acceleration", at), numbers_or_empty(data, "max_acceleration", at));
        r.tags = point_tags;
        return r;
    }
    // Only cartesian_region is left at this point, since kind matched one of the listed names.
    CartesianRegion r(bound(member(data, "min_position", at), at + ".min_position"),
                      bound(member(data, "max_position", at), at + ".max_position"),
                      bound_or_zero(data, "min_velocity", at), bound_or_zero(data, "max_velocity", at),
                      bound_or_zero(data, "min_acceleration", at), bound_or_zero(data, "max_acceleration", at),
                      reference(data, at));
    r.tags = point_tags;
    return r;
}

const json* list_or_null(const json& root, const char* key) {
    const auto found = root.find(key);
    if (found == root.end()) return nullptr;
    // The path is the top-level key itself, giving messages such as "obstacles: must be a list".
    if (!found->is_array()) invalid(key, "must be a list");
    return &*found;
}

std::shared_ptr<Environment> read_project(const json& root, const std::filesystem::path& folder) {
    if (!root.is_object()) invalid("the file", "must hold one JSON object");
    // "planner" is the planner's section (Planner::load_from_project_file).
    static const char* const keys[] = {"robots", "obstacles", "cameras", "waypoints", "safety_margin", "planner"};
    // Unknown top-level keys fail; "planner" is allowed but not read here.
    for (const auto& [key, value] : root.items()) {
        if (std::find_if(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; }) == std::end(keys)) {
            invalid("the file", "has an unknown key \"" + text::printable(key) + "\"");
        }
    }
    // The link meshes of the robots and the obstacles' shapes count against one budget.
    collision::LoadBudget budget("the project's meshes, depth maps and point clouds", "a project");
    std::vector<std::shared_ptr<Robot>> robots;
    // Robots are read first, so their link meshes draw on the budget before any obstacle does.
    if (const json* list = list_or_null(root, "robots")) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            robots.push_back(read_robot((*list)[i], folder, budget, "robots[" + std::to_string(i) + "]"));
        }
    }
    const double margin = number_or(root, "safety_margin", 0.0, "the file");
    if (margin < 0.0) invalid("safety_margin", "must not be negative");
    // The margin is kept as a float, so a value that is finite as a double but not after
    // to_float32 is refused too.
    if (!std::isfinite(to_float32(margin))) invalid("safety_margin", "must be a finite number as a float");
    auto environment = std::make_shared<Environment>(robots, to_float32(margin));
    if (const json* list = list_or_null(root, "obstacles")) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const std::string where = "obstacles[" + std::to_string(i) + "]";
            auto obstacle = read_obstacle((*list)[i], folder, budget, where);
            try {
                // Each obstacle's estimated bytes are added to the shared budget, with its mesh
                // when it has one. A refusal is rethrown under the obstacle's path and stops the
                // load.
                budget.count(collision::collision_bytes(obstacle->collision),
                             std::get_if<MeshFile>(&obstacle->collision));
            } catch (const collision::LoadBudget::Refused& refused) {
                invalid(where, refused.message);
            }
            environment->add_obstacle(obstacle);
        }
    }
    if (const json* list = list_or_null(root, "cameras")) {
        std::set<std::string> names;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const std::string where = "cameras[" + std::to_string(i) + "]";
            auto camera = read_camera((*list)[i], where);
            // Names must differ, and an absent name is "", so two unnamed cameras clash at the
            // second one.
            if (!names.insert(camera->name).second) {
                invalid(where, "repeats the name \"" + text::printable(camera->name) + "\"");
            }
            environment->add_camera(camera);
        }
    }
    if (const auto found = root.find("waypoints"); found != root.end()) {
        if (!found->is_object()) invalid("waypoints", "must be an object of named points");
        for (const auto& [name, value] : found->items()) {
            if (name.empty()) invalid("waypoints", "a waypoint needs a name");
            const std::string where = "waypoints." + name;
            try {
                const WaypointOrRegion read = point(value, where, true);
                // The robots of a multi-robot point must be in the scene.
                if (const auto* multi = std::get_if<MultiRobotPoint>(&read)) {
                    // Robots are matched by name against those already in the environment.
                    const auto robots = environment->get_robots();
                    for (const auto& [robot_name, entry] : *multi) {
                        const auto named = [&](const auto& r) { return r->name == robot_name; };
                        if (std::none_of(robots.begin(), robots.end(), named)) {
                            invalid(where + ".multi_robot." + robot_name, "names no robot of the scene");
                        }
                    }
                }
                // A MorvekError from add_waypoint is rethrown under the point's path; the Invalid
                // errors thrown by the checks above pass through unchanged.
                environment->add_waypoint(name, read);
            } catch (const MorvekError& error) {
                invalid(where, error.message);
            }
        }
    }
    return environment;
}

}  // namespace detail::project

namespace project {

// The message reads as "cannot load project file '/p/a.json': " followed by the reason.
void fail(const std::filesystem::path& file, std::string_view name, const std::string& reason) {
    throw MorvekLoadProjectError("project", "cannot load " + std::string(name) + " '" + text::printable(file.string()) +
                                                "': " + reason);
}

nlohmann::json read_json(const std::filesystem::path& file, std::string_view name) {
    std::string content;
    try {
        // read_file enforces kMaxProjectBytes itself.
        content = read_file(file, FileKind{"project", name, detail::project::kMaxProjectBytes});
    } catch (const MorvekError& error) {
        // Already "cannot load <name> '<path>': <reason>".
        throw MorvekLoadProjectError("project", error.message);
    }
    try {
        return json_reader::parse(content);
    } catch (const json_reader::Refused& refused) {
        // A refusal marked not_json is prefixed with "not JSON: "; other refusals keep their own
        // text.
        fail(file, name, refused.not_json ? "not JSON: " + refused.what : refused.what);
    }
}

std::shared_ptr<Environment> environment_of(const nlohmann::json& root, const std::filesystem::path& file) {
    try {
        // Relative paths in the project resolve against the file's own folder, not the working
        // directory.
        return detail::project::read_project(root, file.parent_path());
    } catch (const detail::project::Invalid& error) {
        // Invalid messages pass through text::printable, since they can hold key and waypoint
        // names taken from the file; MorvekError messages go on unchanged.
        fail(file, "project file", text::printable(error.message));
    } catch (const MorvekError& error) {
        fail(file, "project file", error.message);
    }
}

}  // namespace project

// Reads and parses the file, then builds the environment; failures in either step come out as
// MorvekLoadProjectError.
std::shared_ptr<Environment> Environment::load_from_project_file(const std::filesystem::path& path) {
    return project::environment_of(project::read_json(path, "project file"), path);
}

}  // namespace morvek
