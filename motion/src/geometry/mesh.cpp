/*
 * Loads triangle meshes as lists of convex parts, picking the reader from the lower-cased file
 * extension and applying an optional uniform scale. Convex copies vertices and triangles, refusing
 * any triangle index past the vertex count, and gives axis-aligned bounds. MeshFile reads its
 * collision file's convexes and fails when there are none; with a separate visual file it only
 * opens that file, without reading its geometry.
 */
#include <morvek/mesh.hpp>

#include <cmath>
#include <limits>
#include <sstream>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

#include "meshes/reader.hpp"

namespace fs = std::filesystem;

namespace morvek {

namespace {

using meshes::fail_file;
using meshes::Vertex;

std::string number_text(float value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

std::vector<Convex> read_mesh(const fs::path& path, std::optional<float> scale) {
    // The negated test also rejects NaN, which fails every comparison; a scale of 0 or -1 fails
    // here too.
    if (scale && !(std::isfinite(*scale) && *scale > 0.0f)) {
        fail_file(path, "the scale must be a positive number, not " + number_text(*scale));
    }
    std::string ext = path.extension().string();
    // Lower-casing makes "part.STL" read like "part.stl".
    for (char& c : ext) c = text::lower_ascii(c);
    // The format is the extension's, and the file's content must be of that
    // format: each reader accepts only its own.
    std::vector<Convex> convexes;
    if (ext == ".obj" || ext == ".stl") {
        // The OBJ and STL readers take an opened InputFile; the others take the whole file's bytes
        // read through read_file.
        InputFile file(path, meshes::mesh_file);
        convexes = ext == ".obj" ? meshes::read_obj(file) : meshes::read_stl(file);
    } else if (ext == ".ply") {
        convexes = meshes::read_ply(path, read_file(path, meshes::mesh_file));
    } else if (ext == ".dae") {
        convexes = meshes::read_collada(path, read_file(path, meshes::mesh_file));
    } else if (ext == ".off") {
        convexes = meshes::read_off(path, read_file(path, meshes::mesh_file));
    } else {
        // An empty extension, as for a file named "model", gets its own wording in the message.
        fail_file(path, (ext.empty() ? std::string("files without an extension") : "'" + ext + "' files") +
                            " are not read; the mesh formats read are " + std::string(meshes::kAcceptedFormats));
    }
    if (scale) {
        const double factor = *scale;
        for (Convex& convex : convexes) {
            for (Vertex& v : convex.vertices) {
                v *= factor;
                // Each coordinate is checked after scaling, since a large scale can push a finite
                // coordinate to infinity.
                if (!v.allFinite()) {
                    fail_file(path, "the scale " + number_text(*scale) +
                                        " makes a coordinate too large to be finite");
                }
            }
        }
    }
    return convexes;
}

}  // namespace

Convex::Convex(const std::vector<std::array<float, 3>>& vertices_in,
               const std::vector<std::array<unsigned long, 3>>& triangles_in) {
    vertices.reserve(vertices_in.size());
    for (const auto& v : vertices_in) vertices.emplace_back(v[0], v[1], v[2]);
    triangles.reserve(triangles_in.size());
    for (std::size_t t = 0; t < triangles_in.size(); ++t) {
        for (unsigned long index : triangles_in[t]) {
            // Every index of a triangle is checked before it is stored, and the error names the
            // triangle's position t and the vertex count.
            if (index >= vertices.size()) {
                throw MorvekError("convex", "triangle " + std::to_string(t) + " refers to vertex " +
                                                std::to_string(index) + ", but the mesh has " +
                                                std::to_string(vertices.size()) + " vertices");
            }
        }
        triangles.push_back({triangles_in[t][0], triangles_in[t][1], triangles_in[t][2]});
    }
}

Eigen::Vector3d Convex::get_bounding_box_minimum() const {
    // An empty convex reports the origin as both its minimum and its maximum.
    if (vertices.empty()) return Eigen::Vector3d::Zero();
    // Starting from the first vertex rather than an infinite value keeps the bounds exact and
    // finite.
    Eigen::Vector3d result = vertices.front();
    for (const auto& v : vertices) result = result.cwiseMin(v);
    return result;
}

Eigen::Vector3d Convex::get_bounding_box_maximum() const {
    if (vertices.empty()) return Eigen::Vector3d::Zero();
    Eigen::Vector3d result = vertices.front();
    for (const auto& v : vertices) result = result.cwiseMax(v);
    return result;
}

std::vector<Convex> Convex::load_from_file(const fs::path& path, std::optional<float> scale) {
    return read_mesh(path, scale);
}

MeshFile::MeshFile(const fs::path& path, std::optional<float> scale)
    : original_reference{path, scale},
      visual_reference{path, scale},
      collision_reference{path, scale},
      convexes(read_mesh(path, scale)) {
    // The check runs after read_mesh, so a readable file with no geometry still fails.
    if (convexes.empty()) {
        fail_file(path, "it holds no geometry");
    }
}

MeshFile::MeshFile(const fs::path& visual_path, const fs::path& collision_path, std::optional<float> scale)
    : original_reference{visual_path, scale},
      visual_reference{visual_path, scale},
      collision_reference{collision_path, scale},
      convexes(read_mesh(collision_path, scale)) {
    if (convexes.empty()) {
        fail_file(collision_path, "it holds no geometry");
    }
    // The visual file is shown as it is, not read: it only has to be a
    // readable regular file, whatever its size.
    const InputFile visual(visual_path, FileKind{"mesh", "visual file", std::numeric_limits<std::uint64_t>::max()});
}

}  // namespace morvek
