#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace morvek {

// A file a mesh was made from, with the scale it was loaded with.
struct FileReference {
    std::filesystem::path path;
    std::optional<float> scale;  // deprecated: kept for files loaded with a scale
    // A scale per axis (x, y, z), set where a robot description mirrors or
    // stretches a mesh; `scale` is then empty.
    std::optional<std::array<float, 3>> axis_scale;
};

// A convex mesh: vertex positions and triangles of vertex indices. Convexity
// is the caller's promise; it is not checked.
struct Convex {
    using Triangle = std::array<std::size_t, 3>;

    std::vector<Eigen::Matrix<double, 3, 1>> vertices;
    std::vector<Triangle> triangles;

    Convex() = default;

    // Throws MorvekError("convex", ...) if a triangle names a vertex that
    // does not exist.
    Convex(const std::vector<std::array<float, 3>>& vertices,
           const std::vector<std::array<unsigned long, 3>>& triangles);

    // Corners of the axis-aligned bounding box of the vertices; both are the
    // origin for a mesh without vertices.
    Eigen::Vector3d get_bounding_box_minimum() const;
    Eigen::Vector3d get_bounding_box_maximum() const;

    // One convex per object of the file (OBJ objects or groups, STL solids,
    // meshes of other formats), vertices multiplied by `scale` when given.
    // Throws MorvekError("mesh", ...) naming the file when it cannot be read
    // or parsed, or when `scale` is not a positive finite number.
    static std::vector<Convex> load_from_file(const std::filesystem::path& path,
                                              std::optional<float> scale = std::nullopt);
};

// A collision object loaded from mesh files.
struct MeshFile {
    FileReference original_reference;   // the file the mesh was made from
    FileReference visual_reference;     // the file shown in Studio
    FileReference collision_reference;  // the file the collision meshes come from
    std::vector<Convex> convexes;       // the collision meshes loaded from it
    bool inside_project = false;        // the file belongs to a Studio project

    MeshFile() = default;

    // Loads the collision meshes of `path`, which is also the visual file.
    explicit MeshFile(const std::filesystem::path& path, std::optional<float> scale = std::nullopt);

    // Loads the collision meshes of `collision_path`; `visual_path` must be a
    // readable file and is the original reference.
    MeshFile(const std::filesystem::path& visual_path, const std::filesystem::path& collision_path,
             std::optional<float> scale = std::nullopt);
};

}  // namespace morvek
