#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <morvek/element.hpp>
#include <morvek/frame.hpp>
#include <morvek/mesh.hpp>
#include <morvek/shapes.hpp>

namespace morvek {

class Robot;

using ConvexVector = std::vector<Convex>;

// The geometry of an obstacle. The order of the alternatives is fixed: it is
// the order in which Python values are matched against them.
using ObstacleShape =
    std::variant<Box, Capsule, Convex, ConvexVector, Cylinder, DepthMap, MeshFile, PointCloud, Sphere>;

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

#define MORVEK_OBSTACLE_CONSTRUCTORS(Shape)                                                            \
    explicit Obstacle(const Shape& collision, const Frame& origin = Frame::Identity(),                 \
                      const std::string& color = "000000", float safety_margin = 0.0f,                 \
                      const std::vector<std::string>& tags = {});                                      \
    Obstacle(const std::string& name, const Shape& collision, const Frame& origin = Frame::Identity(), \
             const std::string& color = "000000", float safety_margin = 0.0f,                          \
             const std::vector<std::string>& tags = {});
    MORVEK_OBSTACLE_CONSTRUCTORS(Box)
    MORVEK_OBSTACLE_CONSTRUCTORS(Capsule)
    MORVEK_OBSTACLE_CONSTRUCTORS(Cylinder)
    MORVEK_OBSTACLE_CONSTRUCTORS(DepthMap)
    MORVEK_OBSTACLE_CONSTRUCTORS(MeshFile)
    MORVEK_OBSTACLE_CONSTRUCTORS(PointCloud)
    MORVEK_OBSTACLE_CONSTRUCTORS(Sphere)
#undef MORVEK_OBSTACLE_CONSTRUCTORS

    // Copies of this obstacle with another origin or name.
    Obstacle with_origin(const Frame& origin) const;
    Obstacle with_name(const std::string& name) const;

private:
    template <typename Shape>
    void init(const std::string& name, const Shape& shape, const Frame& origin, const std::string& color,
              float safety_margin, const std::vector<std::string>& tags);
};

}  // namespace morvek
