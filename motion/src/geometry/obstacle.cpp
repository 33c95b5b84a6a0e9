/*
 * Checks an obstacle before use. ShapeCheck is visited over the collision variant and records the
 * first non-finite value it finds as a path and a problem. find_fault then checks the origin and
 * the safety margin, in that order, and check_usable turns any fault into a MorvekError that names
 * the obstacle. The with_ methods return changed copies and leave the obstacle itself as it was.
 */
#include <morvek/obstacle.hpp>

#include <cmath>
#include <initializer_list>
#include <utility>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

namespace morvek {

namespace {

// The faults of each shape, as "<kind>.<member>" paths.
class ShapeCheck {
public:
    // Holds the first fault found; each check stops once it is set, so only one fault is ever
    // reported.
    std::optional<ObstacleFault> fault;

    void operator()(const Box& s) { finite("box", {{"x", s.x}, {"y", s.y}, {"z", s.z}}); }
    void operator()(const Capsule& s) { finite("capsule", {{"radius", s.radius}, {"length", s.length}}); }
    void operator()(const Cylinder& s) { finite("cylinder", {{"radius", s.radius}, {"length", s.length}}); }
    void operator()(const Sphere& s) { finite("sphere", {{"radius", s.radius}}); }
    void operator()(const DepthMap& s) { finite("depth_map", {{"x", s.x}, {"y", s.y}, {"max_depth", s.max_depth}}); }
    void operator()(const PointCloud& s) {
        // The loop stops at the first bad point, so the index in the path is the lowest non-finite
        // one; the resolution is checked only when every point is finite.
        for (std::size_t i = 0; i < s.points.size() && !fault; ++i) {
            const auto& p = s.points[i];
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
                fault = ObstacleFault{"point_cloud.points[" + std::to_string(i) + "]",
                                      "must hold finite numbers, got [" + text::shortest(p[0]) + ", " +
                                          text::shortest(p[1]) + ", " + text::shortest(p[2]) + "]"};
            }
        }
        if (!fault) finite("point_cloud", {{"resolution", s.resolution}});
    }
    void operator()(const Convex& s) { convexes("convex", &s, 1); }
    void operator()(const ConvexVector& s) { convexes("convex", s.data(), s.size()); }
    void operator()(const MeshFile& s) { convexes("mesh.convexes", s.convexes.data(), s.convexes.size()); }

private:
    // Values are checked in list order and the first non-finite one is recorded: a box with x = 1
    // and y = NaN reports "box.y".
    void finite(const char* kind, std::initializer_list<std::pair<const char*, double>> values) {
        for (const auto& [name, value] : values) {
            if (!std::isfinite(value)) {
                fault = ObstacleFault{std::string(kind) + "." + name,
                                      "must be a finite number, got " + text::shortest(value)};
                return;
            }
        }
    }
    // A single Convex is reported as "convex[0]"; the first convex with any non-finite vertex ends
    // the search.
    void convexes(const std::string& what, const Convex* meshes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            for (const auto& vertex : meshes[i].vertices) {
                if (!vertex.allFinite()) {
                    fault = ObstacleFault{what + "[" + std::to_string(i) + "]", "has a vertex that is not finite"};
                    return;
                }
            }
        }
    }
};

}  // namespace

// Shape faults come first, so an obstacle with a NaN radius and a negative margin reports only the
// radius.
std::optional<ObstacleFault> find_fault(const Obstacle& obstacle) {
    ShapeCheck check;
    std::visit(check, obstacle.collision);
    if (check.fault) return check.fault;
    if (!obstacle.origin.matrix().allFinite()) return ObstacleFault{"origin", "must hold finite numbers"};
    const float margin = obstacle.safety_margin;
    // The isfinite test is needed because a NaN margin would pass the margin < 0 comparison.
    if (!std::isfinite(margin) || margin < 0.0f) {
        return ObstacleFault{"safety_margin", "must be a finite number of at least 0, got " + text::shortest(margin)};
    }
    return std::nullopt;
}

void check_usable(const Obstacle& obstacle) {
    if (const auto fault = find_fault(obstacle)) {
        throw MorvekError("environment", "The obstacle '" + text::printable(obstacle.name) + "' cannot be used: its " +
                                             fault->path + " " + fault->problem + ".");
    }
}

Obstacle Obstacle::with_origin(const Frame& new_origin) const {
    Obstacle copy(*this);
    copy.origin = new_origin;
    return copy;
}

Obstacle Obstacle::with_name(const std::string& new_name) const {
    Obstacle copy(*this);
    copy.name = new_name;
    return copy;
}

}  // namespace morvek
