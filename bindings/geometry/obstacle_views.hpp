#pragma once

// The members of an obstacle that the bindings hand out as views (its origin
// and its shape): views read through an obstacle view follow it when it is
// detached, as from a robot's list of link obstacles.

#include <tuple>

#include <morvek/obstacle.hpp>

#include "bindings/common/views.hpp"
#include "bindings/geometry/mesh_views.hpp"

namespace morvek::bindings {

template <>
struct ViewMembers<Obstacle> {
    static constexpr auto list = std::make_tuple(&Obstacle::origin, &Obstacle::collision);
};

}  // namespace morvek::bindings
