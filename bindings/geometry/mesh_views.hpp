#pragma once

// The members of a mesh file that the bindings hand out as views: views of a
// mesh file's references follow it when it is detached from an obstacle.

#include <tuple>

#include <morvek/mesh.hpp>

#include "bindings/common/views.hpp"

namespace morvek::bindings {

template <>
struct ViewMembers<MeshFile> {
    static constexpr auto list =
        std::make_tuple(&MeshFile::original_reference, &MeshFile::visual_reference, &MeshFile::collision_reference);
};

}  // namespace morvek::bindings
