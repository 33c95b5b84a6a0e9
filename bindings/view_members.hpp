#pragma once

// The members of the library's classes that the bindings hand out as views,
// in one place: detaching a view of such a class must carry the views of
// these members along (see bindings/common/views.hpp). Every file that uses
// the view facility sees this list, so no translation unit can detach with a
// shorter one. Add a class here when a binding hands out a view of one of its
// members.

#include <tuple>

#include <morvek/camera.hpp>
#include <morvek/element.hpp>
#include <morvek/mesh.hpp>
#include <morvek/motion.hpp>
#include <morvek/obstacle.hpp>
#include <morvek/points.hpp>

namespace morvek::bindings {

template <>
struct ViewMembers<MeshFile> {
    static constexpr auto list =
        std::make_tuple(&MeshFile::original_reference, &MeshFile::visual_reference, &MeshFile::collision_reference);
};

template <>
struct ViewMembers<Obstacle> {
    static constexpr auto list = std::make_tuple(&Element::origin, &Obstacle::collision);
};

template <>
struct ViewMembers<Waypoint> {
    static constexpr auto list = std::make_tuple(&Element::origin);
};

template <>
struct ViewMembers<CartesianWaypoint> {
    static constexpr auto list = std::make_tuple(&Element::origin, &CartesianWaypoint::position,
                                                 &CartesianWaypoint::velocity, &CartesianWaypoint::acceleration);
};

template <>
struct ViewMembers<Region> {
    static constexpr auto list = std::make_tuple(&Element::origin);
};

template <>
struct ViewMembers<CartesianRegion> {
    static constexpr auto list =
        std::make_tuple(&Element::origin, &CartesianRegion::min_position, &CartesianRegion::max_position,
                        &CartesianRegion::min_velocity, &CartesianRegion::max_velocity,
                        &CartesianRegion::min_acceleration, &CartesianRegion::max_acceleration);
};

template <>
struct ViewMembers<Camera> {
    static constexpr auto list = std::make_tuple(&Element::origin, &Camera::intrinsics);
};

template <>
struct ViewMembers<LinearSection> {
    static constexpr auto list = std::make_tuple(&LinearSection::offset);
};

}  // namespace morvek::bindings
