#pragma once

// The members of the point types and of LinearSection that Python reads as
// views (the element's origin, a Cartesian point's frames, a region's
// bounds, a section's offset): detaching a point or section that a motion
// stops holding moves these views along with it.

#include <tuple>

#include <morvek/motion.hpp>
#include <morvek/points.hpp>

#include "bindings/common/views.hpp"

namespace morvek::bindings {

template <>
struct ViewMembers<Waypoint> {
    static constexpr auto list = std::make_tuple(&Waypoint::origin);
};

template <>
struct ViewMembers<CartesianWaypoint> {
    static constexpr auto list = std::make_tuple(&CartesianWaypoint::origin, &CartesianWaypoint::position,
                                                 &CartesianWaypoint::velocity, &CartesianWaypoint::acceleration);
};

template <>
struct ViewMembers<Region> {
    static constexpr auto list = std::make_tuple(&Region::origin);
};

template <>
struct ViewMembers<CartesianRegion> {
    static constexpr auto list = std::make_tuple(
        &CartesianRegion::origin, &CartesianRegion::min_position, &CartesianRegion::max_position,
        &CartesianRegion::min_velocity, &CartesianRegion::max_velocity, &CartesianRegion::min_acceleration,
        &CartesianRegion::max_acceleration);
};

template <>
struct ViewMembers<LinearSection> {
    static constexpr auto list = std::make_tuple(&LinearSection::offset);
};

}  // namespace morvek::bindings
