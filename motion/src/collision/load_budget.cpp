/*
 * Keeps one load's mesh cache and its running byte total. mesh reads a file once per normalised
 * path and scale, and refuses one whose convexes exceed the limit for one obstacle. count adds
 * each shape's bytes and refuses once the total passes the scene limit.
 */
#include "load_budget.hpp"

#include <morvek/text.hpp>

#include "memory.hpp"

namespace morvek::collision {

const MeshFile& LoadBudget::mesh(const std::filesystem::path& path, std::optional<float> scale) {
    // Normalising makes "a/./b.obj" and "a/b.obj" one key.
    auto key = std::make_pair(path.lexically_normal(), scale);
    if (const auto found = meshes_.find(key); found != meshes_.end()) return found->second;
    MeshFile mesh(path, scale);
    const std::size_t bytes = convex_bytes(mesh.convexes);
    const std::size_t limit = memory_limits().obstacle.load();
    if (bytes > limit) {
        throw Refused("the mesh file '" + text::printable(path.native()) + "' holds " +
                      std::to_string(mesh.convexes.size()) + " convexes, about " + in_mib(bytes) +
                      " in the collision world: more than the " + in_mib(limit) + " one obstacle may take");
    }
    // A refused mesh is never cached, so naming it again reads it and refuses it again.
    return meshes_.emplace(std::move(key), std::move(mesh)).first->second;
}

void LoadBudget::count(std::size_t bytes, const MeshFile* mesh) {
    total_ += bytes;
    const std::size_t limit = memory_limits().scene.load();
    // total_ grows before the check, so after a refusal it still holds the refused shape.
    if (total_ <= limit) return;
    std::string own;
    if (mesh != nullptr) {
        own = " (the mesh file '" + text::printable(mesh->collision_reference.path.native()) + "' takes about " +
              in_mib(bytes) + ")";
    }
    throw Refused("brings " + counted_ + " to about " + in_mib(total_) + " in the collision world: more than the " +
                  in_mib(limit) + " " + whole_ + " may take" + own);
}

}  // namespace morvek::collision
