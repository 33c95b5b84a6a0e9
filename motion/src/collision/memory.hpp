#pragma once

// The memory the collision world takes for the shapes whose size a user's
// data sets (meshes, depth maps, point clouds), estimated before anything is
// built, and the bounds it must stay within (stated in the environment guide).

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <morvek/obstacle.hpp>
#include <morvek/text.hpp>

namespace morvek::collision {

// Per depth-map cell: its depth in the obstacle and in the height grid.
constexpr std::size_t kCellBytes = 16;
// Per depth-map row: the row's vector in the obstacle and its offsets in the grid.
constexpr std::size_t kRowBytes = 48;
// Per point of a cloud: the point in the obstacle (12 bytes), in the
// collision tree (24) and its share of the tree's nodes (about 24).
constexpr std::size_t kPointBytes = 64;
// Per convex of a mesh: the convex in the obstacle (its members and their two
// allocations), and in the collision world its FCL geometry with the shared
// vertex and face lists and its collision object. Measured: 920 bytes all told
// for a convex of one triangle, of which 220 are below.
constexpr std::size_t kConvexBytes = 768;
// Per vertex of a convex: in the obstacle (24), in FCL's copy (24), its count
// of neighbours there (4), rounded up.
constexpr std::size_t kConvexVertexBytes = 56;
// Per triangle: in the obstacle (24), in FCL's face list (16), the neighbours
// of its corners there (24 when no edge is shared).
constexpr std::size_t kConvexTriangleBytes = 64;
// One obstacle, and all obstacles of a scene or project together.
constexpr std::size_t kObstacleBytes = std::size_t{256} << 20;
constexpr std::size_t kSceneBytes = std::size_t{1} << 30;

// The bounds in force: the two above, lowered only by tests (which cannot
// afford data of hundreds of MiB to reach them).
struct MemoryLimits {
    std::atomic<std::size_t> obstacle{kObstacleBytes};
    std::atomic<std::size_t> scene{kSceneBytes};
};
inline MemoryLimits& memory_limits() {
    static MemoryLimits limits;
    return limits;
}

inline std::size_t depth_map_bytes(std::size_t rows, std::size_t cells) { return rows * kRowBytes + cells * kCellBytes; }
inline std::size_t point_cloud_bytes(std::size_t points) { return points * kPointBytes; }
inline std::size_t convex_bytes(std::size_t vertices, std::size_t triangles) {
    return kConvexBytes + vertices * kConvexVertexBytes + triangles * kConvexTriangleBytes;
}
inline std::size_t convex_bytes(const Convex& convex) { return convex_bytes(convex.vertices.size(), convex.triangles.size()); }
inline std::size_t convex_bytes(const std::vector<Convex>& convexes) {
    std::size_t bytes = 0;
    for (const Convex& convex : convexes) bytes += convex_bytes(convex);
    return bytes;
}

// The estimate for a shape: zero for the shapes of a fixed size.
inline std::size_t collision_bytes(const ObstacleShape& shape) {
    if (const auto* map = std::get_if<DepthMap>(&shape)) {
        std::size_t cells = 0;
        for (const auto& row : map->depths) cells += row.size();
        return depth_map_bytes(map->depths.size(), cells);
    }
    if (const auto* cloud = std::get_if<PointCloud>(&shape)) return point_cloud_bytes(cloud->points.size());
    if (const auto* convex = std::get_if<Convex>(&shape)) return convex_bytes(*convex);
    if (const auto* convexes = std::get_if<ConvexVector>(&shape)) return convex_bytes(*convexes);
    if (const auto* mesh = std::get_if<MeshFile>(&shape)) return convex_bytes(mesh->convexes);
    return 0;
}

// An obstacle's shape for the errors of the bounds: "The depth map 'scan'",
// "The mesh 'table' (from '/cell/table.dae')".
inline std::string shape_text(const ObstacleShape& shape, const std::string& name) {
    const std::string named = name.empty() ? "" : " '" + text::printable(name) + "'";
    if (std::holds_alternative<DepthMap>(shape)) return "The depth map" + named;
    if (std::holds_alternative<PointCloud>(shape)) return "The point cloud" + named;
    if (const auto* mesh = std::get_if<MeshFile>(&shape)) {
        return "The mesh" + named + " (from '" + text::printable(mesh->collision_reference.path.native()) + "')";
    }
    return "The convex mesh" + named;
}

// "12.3 MiB" ("800 bytes" below a MiB).
inline std::string in_mib(std::size_t bytes) {
    if (bytes < (std::size_t{1} << 20)) return std::to_string(bytes) + " bytes";
    const double mib = static_cast<double>(bytes) / double(1 << 20);
    char text[32];
    std::snprintf(text, sizeof text, mib < 10 ? "%.1f MiB" : "%.0f MiB", mib);
    return text;
}

}  // namespace morvek::collision
