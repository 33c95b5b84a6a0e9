#pragma once

#include <memory>
#include <type_traits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <morvek/alternatives.hpp>
#include <morvek/element.hpp>
#include <morvek/frame.hpp>
#include <morvek/mesh.hpp>
#include <morvek/shapes.hpp>

namespace morvek {

class Robot;

using ConvexVector = std::vector<Convex>;

// The geometry of an obstacle, and the one list of its kinds. The order of
// the alternatives is fixed: it is the order in which Python values are
// matched against them.
using ObstacleShape =
    std::variant<Box, Capsule, Convex, ConvexVector, Cylinder, DepthMap, MeshFile, PointCloud, Sphere>;

// The shapes an obstacle is built from (and that convert into one): every
// kind but the convex meshes, which only an assignment of the shape stores.
template <typename Shape>
inline constexpr bool is_obstacle_source_v = is_alternative_v<Shape, ObstacleShape> &&
                                             !std::is_same_v<Shape, Convex> && !std::is_same_v<Shape, ConvexVector>;

// A scene element with a collision shape.
class Obstacle : public Element {
public:
    std::string color;                            // six hex digits without "#"
    std::optional<FileReference> file_reference;  // the mesh file an obstacle was loaded from
    ObstacleShape collision;                      // a Box of size 0 by default
    bool for_visual = true;
    bool for_collision = true;
    float safety_margin = 0.0f;  // on top of the scene's global margin [m]

    // The robot that carries this obstacle. A weak link: copies of the
    // obstacle may outlive the robot, and then the link reads as empty.
    std::weak_ptr<Robot> robot;

    Obstacle() = default;

    // Built from one shape (see `is_obstacle_source_v`), with an empty name
    // or a given one. A mesh file's original reference becomes the
    // obstacle's file reference.
    template <typename Shape, typename = std::enable_if_t<is_obstacle_source_v<Shape>>>
    explicit Obstacle(const Shape& shape, const Frame& origin = Frame::Identity(),
                      const std::string& color = "000000", float safety_margin = 0.0f,
                      const std::vector<std::string>& tags = {})
        : Obstacle(std::string(), shape, origin, color, safety_margin, tags) {}

    template <typename Shape, typename = std::enable_if_t<is_obstacle_source_v<Shape>>>
    Obstacle(const std::string& name, const Shape& shape, const Frame& origin = Frame::Identity(),
             const std::string& color = "000000", float safety_margin = 0.0f,
             const std::vector<std::string>& tags = {})
        : Element(name, origin, tags), color(color), collision(shape), safety_margin(safety_margin) {
        if constexpr (std::is_same_v<Shape, MeshFile>) file_reference = shape.original_reference;
    }

    // Copies of this obstacle with another origin or name.
    Obstacle with_origin(const Frame& origin) const;
    Obstacle with_name(const std::string& name) const;

};

// What makes an obstacle unusable for collision checking: a value of its
// shape, origin or safety margin that is not finite (single-precision values
// that overflowed when narrowed included), or a negative safety margin.
// `path` names the value as a project file would ("box.x", "origin",
// "safety_margin", "point_cloud.points[3]", "mesh.convexes[0]"); `problem`
// says what is wrong with it.
struct ObstacleFault {
    std::string path;
    std::string problem;
};

// The first fault of the obstacle, in the order shape, origin, margin; empty
// when there is none. Depths of a depth map may be non-finite: such cells
// are empty.
std::optional<ObstacleFault> find_fault(const Obstacle& obstacle);

// Throws MorvekError("environment") naming the obstacle and its first fault.
void check_usable(const Obstacle& obstacle);

}  // namespace morvek
