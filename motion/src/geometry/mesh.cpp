#include <morvek/mesh.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

namespace fs = std::filesystem;

namespace morvek {

namespace {

using text::printable;
using Vertex = Eigen::Matrix<double, 3, 1>;

[[noreturn]] void fail_file(const fs::path& path, const std::string& what) {
    throw MorvekError("mesh", "cannot load mesh file '" + printable(path.native()) + "': " + printable(what));
}

[[noreturn]] void fail_line(const fs::path& path, std::size_t line, const std::string& what) {
    fail_file(path, "line " + std::to_string(line) + ": " + what);
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Opens a file for reading; `what` names it in the error ("mesh file").
File open_file(const fs::path& path, const char* what) {
    auto fail = [&](const std::string& reason) {
        throw MorvekError("mesh", std::string("cannot load ") + what + " '" + printable(path.native()) + "': " + reason);
    };
    std::error_code ec;
    if (fs::is_directory(path, ec)) fail("it is a directory");
    File file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) fail(std::strerror(errno));
    return file;
}

std::string read_whole_file(const fs::path& path) {
    File file = open_file(path, "mesh file");
    std::string data;
    char buffer[65536];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        data.append(buffer, count);
    }
    if (std::ferror(file.get())) {
        fail_file(path, std::strerror(errno));
    }
    return data;
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Splits a line into blank-separated tokens.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// A finite number, in the C locale whatever the process's locale is.
std::optional<double> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<long long> parse_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One object of a file: triangles of indices into the file's vertex list.
struct Part {
    std::vector<std::array<std::size_t, 3>> triangles;
};

// Builds one convex per part from the parts' triangles, keeping only the
// vertices each part uses, in file order.
std::vector<Convex> to_convexes(const std::vector<Vertex>& vertices, const std::vector<Part>& parts) {
    std::vector<Convex> result;
    for (const Part& part : parts) {
        if (part.triangles.empty()) continue;
        std::vector<std::size_t> used;
        for (const auto& triangle : part.triangles) used.insert(used.end(), triangle.begin(), triangle.end());
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        Convex convex;
        convex.vertices.reserve(used.size());
        for (std::size_t index : used) convex.vertices.push_back(vertices[index]);
        convex.triangles.reserve(part.triangles.size());
        for (const auto& triangle : part.triangles) {
            Convex::Triangle local{};
            for (int k = 0; k < 3; ++k) {
                local[k] = static_cast<std::size_t>(
                    std::lower_bound(used.begin(), used.end(), triangle[k]) - used.begin());
            }
            convex.triangles.push_back(local);
        }
        result.push_back(std::move(convex));
    }
    // A file of vertices without faces is one point set.
    if (result.empty() && !vertices.empty()) {
        Convex convex;
        convex.vertices = vertices;
        result.push_back(std::move(convex));
    }
    return result;
}

bool is_ignored_obj_statement(std::string_view keyword) {
    static const char* const ignored[] = {
        "vt",    "vn",    "vp",      "s",         "usemtl",    "mtllib",    "l",     "p",
        "mg",    "lod",   "usemap",  "maplib",    "c_interp",  "d_interp",  "bevel", "shadow_obj",
        "trace_obj", "ctech", "stech", "cstype", "deg", "bmat", "step", "curv", "curv2", "surf",
        "parm",  "trim",  "hole",    "scrv",      "sp",        "end",       "con"};
    for (const char* name : ignored) {
        if (keyword == name) return true;
    }
    return false;
}

std::vector<Convex> read_obj(const fs::path& path, const std::string& data) {
    std::vector<Vertex> vertices;
    std::vector<Part> parts(1);
    // Face corners as read: positive indices are checked once all vertices
    // are known, relative (negative) ones are resolved at once.
    struct Corner {
        long long index;
        std::size_t line;
    };
    std::vector<std::vector<std::array<Corner, 3>>> raw(1);

    std::size_t line_number = 0;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string_view line(data.data() + pos, end - pos);
        pos = end + 1;
        ++line_number;

        if (line.find('\0') != std::string_view::npos) {
            fail_line(path, line_number, "unexpected binary data");
        }
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        auto tokens = split(line);
        if (tokens.empty()) continue;
        const std::string_view keyword = tokens[0];

        if (keyword == "v") {
            // x y z, optionally followed by w or by a colour.
            if (tokens.size() < 4) fail_line(path, line_number, "a vertex needs three coordinates");
            Vertex v;
            for (int k = 0; k < 3; ++k) {
                auto value = parse_number(tokens[k + 1]);
                if (!value) {
                    fail_line(path, line_number, "'" + std::string(tokens[k + 1]) + "' is not a finite number");
                }
                v[k] = *value;
            }
            vertices.push_back(v);
        } else if (keyword == "f") {
            if (tokens.size() < 4) fail_line(path, line_number, "a face needs at least three vertices");
            std::vector<Corner> corners;
            for (std::size_t t = 1; t < tokens.size(); ++t) {
                std::string_view token = tokens[t];
                auto index = parse_integer(token.substr(0, token.find('/')));
                if (!index || *index == 0) {
                    fail_line(path, line_number, "'" + std::string(token) + "' is not a vertex reference");
                }
                if (*index < 0) {
                    long long absolute = static_cast<long long>(vertices.size()) + *index + 1;
                    if (absolute < 1) {
                        fail_line(path, line_number, "vertex " + std::to_string(*index) + " does not exist");
                    }
                    *index = absolute;
                }
                corners.push_back({*index, line_number});
            }
            // A polygon becomes a fan of triangles.
            for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
                raw.back().push_back({corners[0], corners[k], corners[k + 1]});
            }
        } else if (keyword == "o" || keyword == "g") {
            if (!raw.back().empty()) raw.emplace_back();
        } else if (!is_ignored_obj_statement(keyword)) {
            fail_line(path, line_number, "unknown statement '" + std::string(keyword) + "'");
        }
    }

    parts.assign(raw.size(), Part{});
    for (std::size_t p = 0; p < raw.size(); ++p) {
        for (const auto& triangle : raw[p]) {
            std::array<std::size_t, 3> indices{};
            for (int k = 0; k < 3; ++k) {
                if (static_cast<unsigned long long>(triangle[k].index) > vertices.size()) {
                    fail_line(path, triangle[k].line,
                              "vertex " + std::to_string(triangle[k].index) + " does not exist (the file has " +
                                  std::to_string(vertices.size()) + " vertices)");
                }
                indices[k] = static_cast<std::size_t>(triangle[k].index - 1);
            }
            parts[p].triangles.push_back(indices);
        }
    }
    return to_convexes(vertices, parts);
}

// Merges equal vertices of an STL facet list into an indexed mesh.
class VertexMerger {
public:
    std::size_t add(const std::array<float, 3>& v) {
        auto [it, inserted] = index_.try_emplace(v, vertices_.size());
        if (inserted) vertices_.push_back(Vertex(v[0], v[1], v[2]));
        return it->second;
    }
    const std::vector<Vertex>& vertices() const { return vertices_; }

private:
    std::map<std::array<float, 3>, std::size_t> index_;
    std::vector<Vertex> vertices_;
};

std::vector<Convex> read_binary_stl(const fs::path& path, const std::string& data, std::uint32_t count) {
    VertexMerger merger;
    std::vector<Part> parts(1);
    parts[0].triangles.reserve(count);
    const char* facet = data.data() + 84;
    for (std::uint32_t t = 0; t < count; ++t, facet += 50) {
        std::array<std::size_t, 3> triangle{};
        for (int k = 0; k < 3; ++k) {
            std::array<float, 3> v{};
            std::memcpy(v.data(), facet + 12 + 12 * k, 12);
            for (float c : v) {
                if (!std::isfinite(c)) {
                    fail_file(path, "triangle " + std::to_string(t + 1) + " has a coordinate that is not finite");
                }
            }
            triangle[k] = merger.add(v);
        }
        parts[0].triangles.push_back(triangle);
    }
    return to_convexes(merger.vertices(), parts);
}

std::vector<Convex> read_ascii_stl(const fs::path& path, const std::string& data) {
    // Tokens with their line numbers.
    std::vector<std::pair<std::string_view, std::size_t>> tokens;
    std::size_t line = 1;
    for (std::size_t i = 0; i < data.size();) {
        char c = data[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (is_blank(c)) {
            ++i;
        } else if (c == '\0') {
            fail_line(path, line, "unexpected binary data");
        } else {
            std::size_t start = i;
            while (i < data.size() && !is_blank(data[i]) && data[i] != '\n') ++i;
            tokens.emplace_back(std::string_view(data.data() + start, i - start), line);
        }
    }

    std::size_t at = 0;
    auto last_line = [&] { return tokens.empty() ? line : tokens.back().second; };
    auto expect = [&](std::string_view word) {
        if (at >= tokens.size()) fail_line(path, last_line(), "expected '" + std::string(word) + "' before the end");
        if (tokens[at].first != word) {
            fail_line(path, tokens[at].second,
                      "expected '" + std::string(word) + "', found '" + std::string(tokens[at].first) + "'");
        }
        ++at;
    };
    auto number = [&]() -> float {
        if (at >= tokens.size()) fail_line(path, last_line(), "expected a number before the end");
        auto value = parse_number(tokens[at].first);
        if (!value || !std::isfinite(static_cast<float>(*value))) {
            fail_line(path, tokens[at].second, "'" + std::string(tokens[at].first) + "' is not a finite number");
        }
        ++at;
        return static_cast<float>(*value);
    };
    // Skips an optional name: everything up to the next keyword on that line.
    auto skip_name = [&](std::size_t keyword_line, std::string_view next) {
        while (at < tokens.size() && tokens[at].second == keyword_line && tokens[at].first != next) ++at;
    };

    VertexMerger merger;
    std::vector<Part> parts;
    while (at < tokens.size()) {
        std::size_t solid_line = tokens[at].second;
        expect("solid");
        skip_name(solid_line, "facet");
        parts.emplace_back();
        while (true) {
            if (at >= tokens.size()) fail_line(path, last_line(), "expected 'endsolid' before the end");
            if (tokens[at].first == "endsolid") {
                std::size_t end_line = tokens[at].second;
                ++at;
                skip_name(end_line, "solid");
                break;
            }
            expect("facet");
            expect("normal");
            number();
            number();
            number();
            expect("outer");
            expect("loop");
            std::vector<std::size_t> corners;
            while (at < tokens.size() && tokens[at].first == "vertex") {
                ++at;
                std::array<float, 3> v{};
                for (float& c : v) c = number();
                corners.push_back(merger.add(v));
            }
            if (corners.size() < 3) {
                fail_line(path, at < tokens.size() ? tokens[at].second : last_line(),
                          "a facet needs at least three vertices");
            }
            expect("endloop");
            expect("endfacet");
            for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
                parts.back().triangles.push_back({corners[0], corners[k], corners[k + 1]});
            }
        }
    }
    if (parts.empty()) fail_file(path, "no solid found");
    return to_convexes(merger.vertices(), parts);
}

std::vector<Convex> read_stl(const fs::path& path, const std::string& data) {
    if (data.size() >= 84) {
        std::uint32_t count = 0;
        std::memcpy(&count, data.data() + 80, 4);
        if (data.size() == 84 + 50 * static_cast<std::uint64_t>(count)) {
            return read_binary_stl(path, data, count);
        }
    }
    std::size_t first = 0;
    while (first < data.size() && std::isspace(static_cast<unsigned char>(data[first]))) ++first;
    if (data.compare(first, 5, "solid") == 0) {
        return read_ascii_stl(path, data);
    }
    if (data.size() < 84) fail_file(path, "too short for an STL file");
    fail_file(path, "the size of the binary STL file does not match its triangle count");
}

// Other formats (PLY, OFF, COLLADA, glTF, ...) through assimp: one convex per
// mesh instance in the scene graph, in world coordinates.
void collect_assimp(const fs::path& path, const aiScene* scene, const aiNode* node,
                    const aiMatrix4x4& parent, std::vector<Convex>& out) {
    const aiMatrix4x4 transform = parent * node->mTransformation;
    for (unsigned m = 0; m < node->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
        Part part;
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices != 3) continue;  // points and lines carry no volume
            for (unsigned k = 0; k < 3; ++k) {
                if (face.mIndices[k] >= mesh->mNumVertices) fail_file(path, "a face refers to a missing vertex");
            }
            part.triangles.push_back({face.mIndices[0], face.mIndices[1], face.mIndices[2]});
        }
        if (part.triangles.empty()) continue;
        std::vector<Vertex> vertices;
        vertices.reserve(mesh->mNumVertices);
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            aiVector3D p = transform * mesh->mVertices[v];
            vertices.emplace_back(p.x, p.y, p.z);
        }
        auto convexes = to_convexes(vertices, {part});
        for (auto& c : convexes) out.push_back(std::move(c));
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c) {
        collect_assimp(path, scene, node->mChildren[c], transform, out);
    }
}

std::vector<Convex> read_with_assimp(const fs::path& path) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(
        path.string(), aiProcess_ValidateDataStructure | aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                          aiProcess_SortByPType);
    if (scene == nullptr || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) || scene->mRootNode == nullptr) {
        std::string reason = importer.GetErrorString();
        fail_file(path, reason.empty() ? "unsupported or malformed file" : reason);
    }
    std::vector<Convex> result;
    collect_assimp(path, scene, scene->mRootNode, aiMatrix4x4(), result);
    for (const Convex& convex : result) {
        for (const Vertex& v : convex.vertices) {
            if (!v.allFinite()) fail_file(path, "a vertex has a coordinate that is not finite");
        }
    }
    return result;
}

std::vector<Convex> read_mesh(const fs::path& path, std::optional<float> scale) {
    if (scale && !(std::isfinite(*scale) && *scale > 0.0f)) {
        std::ostringstream text;
        text << *scale;
        fail_file(path, "the scale must be a positive number, not " + text.str());
    }
    const std::string ext = lower_extension(path);
    std::vector<Convex> convexes;
    if (ext == ".obj") {
        convexes = read_obj(path, read_whole_file(path));
    } else if (ext == ".stl") {
        convexes = read_stl(path, read_whole_file(path));
    } else {
        open_file(path, "mesh file");  // the same errors as for the formats above
        convexes = read_with_assimp(path);
    }
    if (scale) {
        for (Convex& convex : convexes) {
            for (Vertex& v : convex.vertices) v *= static_cast<double>(*scale);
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
    if (vertices.empty()) return Eigen::Vector3d::Zero();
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
    // The visual file is shown as it is; it only has to be readable.
    open_file(visual_path, "visual file");
}

}  // namespace morvek
