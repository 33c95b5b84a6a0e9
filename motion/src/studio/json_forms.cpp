// JSON forms of obstacles, cameras and points as Studio receives them.

#include <cmath>

#include <morvek/studio.hpp>

namespace morvek {

namespace detail::json_forms {

using nlohmann::json;

json matrix(const Frame& frame) { return frame.to_matrix(); }

// The members every element shares; callers add their own to the object returned.
json element(const Element& element, const char* type) {
    return json{{"type", type}, {"name", element.name}, {"origin", matrix(element.origin)}, {"tags", element.tags}};
}

// Single-precision dimensions widened exactly, so 0.1f is written as
// 0.10000000149011612 and the peer reads back the float it had.
json widened(float value) { return static_cast<double>(value); }

json reference(const FileReference& file) {
    json out{{"path", file.path.string()}};
    // Scale and axis_scale are written only when set, so Studio sees the member missing rather
    // than null.
    if (file.scale) out["scale"] = widened(*file.scale);
    if (const auto& axis = file.axis_scale) out["axis_scale"] = {widened((*axis)[0]), widened((*axis)[1]), widened((*axis)[2])};
    return out;
}

json convex(const Convex& mesh) {
    json vertices = json::array();
    // Each vertex becomes an [x, y, z] list; the triangles are written as stored.
    for (const auto& v : mesh.vertices) vertices.push_back({v.x(), v.y(), v.z()});
    return {{"vertices", std::move(vertices)}, {"triangles", mesh.triangles}};
}

// Each shape carries "kind", which tells Studio which members follow; float dimensions go through
// widened.
json shape(const Box& s) { return {{"kind", "box"}, {"x", widened(s.x)}, {"y", widened(s.y)}, {"z", widened(s.z)}}; }
json shape(const Capsule& s) { return {{"kind", "capsule"}, {"radius", widened(s.radius)}, {"length", widened(s.length)}}; }
json shape(const Cylinder& s) { return {{"kind", "cylinder"}, {"radius", widened(s.radius)}, {"length", widened(s.length)}}; }
json shape(const Sphere& s) { return {{"kind", "sphere"}, {"radius", widened(s.radius)}}; }
json shape(const DepthMap& s) {
    return {{"kind", "depth-map"}, {"depths", s.depths}, {"x", widened(s.x)}, {"y", widened(s.y)},
            {"max_depth", widened(s.max_depth)}};
}
// Each coordinate is widened on its own; the resolution is written as stored.
json shape(const PointCloud& s) {
    json points = json::array();
    for (const auto& p : s.points) points.push_back({widened(p[0]), widened(p[1]), widened(p[2])});
    return {{"kind", "point-cloud"}, {"points", std::move(points)}, {"resolution", s.resolution}};
}
// A single convex is written as a one-item "meshes" list, the same form as a ConvexVector, so
// Studio reads both alike.
json shape(const Convex& s) { return {{"kind", "convex"}, {"meshes", json::array({convex(s)})}}; }
json shape(const ConvexVector& s) {
    json meshes = json::array();
    for (const Convex& c : s) meshes.push_back(convex(c));
    return {{"kind", "convex"}, {"meshes", std::move(meshes)}};
}
// Both the visual and the collision reference go through reference, with their optional scales.
json shape(const MeshFile& s) {
    return {{"kind", "mesh-file"}, {"visual", reference(s.visual_reference)},
            {"collision", reference(s.collision_reference)}, {"inside_project", s.inside_project}};
}

json bound(const CartesianRegionBound& b) {
    return {{"x", b.x}, {"y", b.y}, {"z", b.z}, {"gamma", b.gamma}, {"alpha", b.alpha}};
}

// A bare joint position has no name, origin or tags, only its type and values.
json point(const std::vector<double>& p) { return {{"type", "joint-position"}, {"position", p}}; }
json point(const Waypoint& p) {
    json out = element(p, "waypoint");
    out["position"] = p.position;
    out["velocity"] = p.velocity;
    out["acceleration"] = p.acceleration;
    return out;
}
json point(const CartesianWaypoint& p) {
    json out = element(p, "cartesian-waypoint");
    // Position, velocity and acceleration are all written as matrices of their frames.
    out["position"] = matrix(p.position);
    out["velocity"] = matrix(p.velocity);
    out["acceleration"] = matrix(p.acceleration);
    // Written only when set, here and in Cartesian regions.
    if (p.reference_config) out["reference_config"] = *p.reference_config;
    return out;
}
json point(const MultiRobotPoint& p) {
    json robots = json::object();
    // Each robot's point is visited on its own, so any point overload can sit under a robot's
    // name.
    for (const auto& [robot, value] : p) robots[robot] = std::visit([](const auto& v) { return point(v); }, value);
    return {{"type", "multi-robot-point"}, {"robots", std::move(robots)}};
}
// Regions of either space: their six bounds, each written by `write`.
template <typename R, typename Write>
json region(const R& p, const char* type, Write write) {
    json out = element(p, type);
    out["min_position"] = write(p.min_position);
    out["max_position"] = write(p.max_position);
    out["min_velocity"] = write(p.min_velocity);
    out["max_velocity"] = write(p.max_velocity);
    out["min_acceleration"] = write(p.min_acceleration);
    out["max_acceleration"] = write(p.max_acceleration);
    return out;
}

json point(const Region& p) {
    // Joint-space bounds are written as plain lists.
    return region(p, "region", [](const std::vector<double>& v) { return json(v); });
}
json point(const CartesianRegion& p) {
    // Cartesian bounds are each written as an object of x, y, z, gamma and alpha.
    json out = region(p, "cartesian-region", bound);
    if (p.reference_config) out["reference_config"] = *p.reference_config;
    return out;
}

}  // namespace detail::json_forms

// nlohmann::json finds this by the type's namespace, so an Obstacle converts on assignment to
// json.
void to_json(nlohmann::json& out, const Obstacle& obstacle) {
    using namespace detail::json_forms;
    out = element(obstacle, "obstacle");
    out["color"] = obstacle.color;
    out["for_visual"] = obstacle.for_visual;
    out["for_collision"] = obstacle.for_collision;
    // The safety margin is widened like the shape dimensions.
    out["safety_margin"] = widened(obstacle.safety_margin);
    // The shape alternative held picks its overload, and with it the "kind" written.
    out["collision"] = std::visit([](const auto& s) { return shape(s); }, obstacle.collision);
    if (obstacle.file_reference) out["file_reference"] = reference(*obstacle.file_reference);
}

void to_json(nlohmann::json& out, const Camera& camera) {
    using namespace detail::json_forms;
    out = element(camera, "camera");
    out["model"] = camera.model;
    const Intrinsics& i = camera.intrinsics;
    // The intrinsics are written as stored, without widening.
    out["intrinsics"] = {{"focal_length_x", i.focal_length_x}, {"focal_length_y", i.focal_length_y},
                         {"optical_center_x", i.optical_center_x}, {"optical_center_y", i.optical_center_y},
                         {"width", i.width}, {"height", i.height}};
}

void to_json(nlohmann::json& out, const WaypointOrRegion& value) {
    using namespace detail::json_forms;
    // Each alternative of the variant picks its point overload, and so its "type".
    out = std::visit([](const auto& p) { return point(p); }, value);
}

}  // namespace morvek
