#pragma once

// What the mesh readers share: errors, number parsing, vertex merging and the
// grouping of triangles into convexes. Internal to the motion library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <morvek/file.hpp>
#include <morvek/mesh.hpp>

namespace morvek::meshes {

using Vertex = Eigen::Matrix<double, 3, 1>;

// Mesh files of any format: larger ones are refused before reading. 1 GiB
// holds some 21 million binary STL triangles, far beyond a collision mesh.
inline constexpr FileKind mesh_file{"mesh", "mesh file", std::uint64_t{1} << 30};

// The formats read, for the error that refuses every other one.
inline constexpr std::string_view kAcceptedFormats =
    "STL (.stl), OBJ (.obj), OFF (.off), PLY (.ply) and COLLADA (.dae)";

// MorvekError("mesh", "cannot load mesh file '<path>': <what>").
[[noreturn]] void fail_file(const std::filesystem::path& path, const std::string& what);
[[noreturn]] void fail_line(const std::filesystem::path& path, std::size_t line, const std::string& what);

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The next blank-separated token of `line` from `pos` on; empty at the end.
std::string_view next_token(std::string_view line, std::size_t& pos);

// A finite number, in the C locale whatever the process's locale is.
std::optional<double> parse_number(std::string_view text);
std::optional<long long> parse_integer(std::string_view text);

// One object of a file: triangles of indices into the file's vertex list.
struct Part {
    std::vector<std::array<std::size_t, 3>> triangles;
};

// One convex per part that has triangles, each keeping only the vertices its
// triangles use, in file order; a file of vertices without faces is one point
// set.
std::vector<Convex> to_convexes(const std::vector<Vertex>& vertices, const std::vector<Part>& parts);

// Merges corners with exactly equal coordinates (0.0 and -0.0 are equal; the
// first one seen is kept) into an indexed vertex list, in first-seen order.
class VertexMerger {
public:
    VertexMerger();
    std::size_t add(const std::array<float, 3>& v);
    const std::vector<Vertex>& vertices() const { return vertices_; }

private:
    using Key = std::array<std::uint32_t, 3>;
    static Key key_of(const std::array<float, 3>& v);
    static std::size_t hash(const Key& key);
    void grow();

    std::vector<std::uint32_t> slots_;  // vertex index + 1, 0 for empty; open addressing
    std::vector<Key> keys_;             // the key of each vertex
    std::vector<Vertex> vertices_;
};

// The readers: each returns the convexes of one file, unscaled.
std::vector<Convex> read_obj(InputFile& file);
std::vector<Convex> read_stl(InputFile& file);
std::vector<Convex> read_ply(const std::filesystem::path& path, std::string_view data);
std::vector<Convex> read_collada(const std::filesystem::path& path, std::string_view data);
// OFF files are checked (check_off) and then read by assimp's OFF reader alone.
std::vector<Convex> read_off(const std::filesystem::path& path, std::string data);

// An OFF file may leave out its "OFF" keyword and start with its counts;
// assimp's reader then takes a leading 4 of the vertex count for a header
// letter (43 vertices are read as 3). Writes the keyword in before the counts
// of such a file, so that it is read as it means.
void add_off_keyword(std::string& data);

// Walks an OFF file the way assimp's reader does: the counts of its header
// must fit in the file and face indices must name existing vertices. Throws
// through fail_file, also when the text is no OFF file (add_off_keyword ran).
void check_off(const std::filesystem::path& path, std::string_view data);

}  // namespace morvek::meshes
