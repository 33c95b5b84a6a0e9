#include <morvek/obstacle.hpp>

namespace morvek {

template <typename Shape>
void Obstacle::init(const std::string& name_in, const Shape& shape, const Frame& origin_in,
                    const std::string& color_in, float safety_margin_in, const std::vector<std::string>& tags_in) {
    name = name_in;
    origin = origin_in;
    tags = tags_in;
    color = color_in;
    collision = shape;
    safety_margin = safety_margin_in;
    if constexpr (std::is_same_v<Shape, MeshFile>) {
        file_reference = shape.original_reference;
    }
}

#define MORVEK_OBSTACLE_CONSTRUCTORS(Shape)                                                                   \
    Obstacle::Obstacle(const Shape& shape, const Frame& origin, const std::string& color, float safety_margin, \
                       const std::vector<std::string>& tags) {                                                \
        init(std::string(), shape, origin, color, safety_margin, tags);                                       \
    }                                                                                                         \
    Obstacle::Obstacle(const std::string& name, const Shape& shape, const Frame& origin,                     \
                       const std::string& color, float safety_margin, const std::vector<std::string>& tags) { \
        init(name, shape, origin, color, safety_margin, tags);                                                \
    }
MORVEK_OBSTACLE_CONSTRUCTORS(Box)
MORVEK_OBSTACLE_CONSTRUCTORS(Capsule)
MORVEK_OBSTACLE_CONSTRUCTORS(Cylinder)
MORVEK_OBSTACLE_CONSTRUCTORS(DepthMap)
MORVEK_OBSTACLE_CONSTRUCTORS(MeshFile)
MORVEK_OBSTACLE_CONSTRUCTORS(PointCloud)
MORVEK_OBSTACLE_CONSTRUCTORS(Sphere)
#undef MORVEK_OBSTACLE_CONSTRUCTORS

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
