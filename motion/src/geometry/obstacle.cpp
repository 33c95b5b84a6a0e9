#include <morvek/obstacle.hpp>

namespace morvek {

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
