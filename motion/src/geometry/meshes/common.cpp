/*
 * Shared helpers for the mesh readers: errors that name the file (and line), blank-separated
 * tokens, strict number parsing, turning indexed triangles into convexes, and merging equal float
 * vertices. Each failure throws a MorvekError tagged "mesh" whose message holds the path, so
 * callers get no error value to check. `to_convexes` takes the vertex list and per-part triangles
 * that a reader built and gives each non-empty part its own compact vertex list. `VertexMerger`
 * deduplicates vertices by their exact float bits in an open-addressing table, handing back the
 * index of the first equal vertex it saw.
 */
#include "reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

namespace morvek::meshes {

// Never returns: it always throws, with the path and the message passed through text::printable
// before they join the message.
void fail_file(const std::filesystem::path& path, const std::string& what) {
    throw MorvekError("mesh", "cannot load mesh file '" + text::printable(path.native()) +
                                  "': " + text::printable(what));
}

// Formats the message as "line N: what" and throws through fail_file.
void fail_line(const std::filesystem::path& path, std::size_t line, const std::string& what) {
    fail_file(path, "line " + std::to_string(line) + ": " + what);
}

// Moves pos past any blanks, then past the next run of non-blanks, and returns that run. It
// returns an empty view once the line is used up, which callers use as their stop signal. For
// example, with "  v 1 2" and pos 0 it returns "v" and leaves pos at 3.
std::string_view next_token(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

std::optional<double> parse_number(std::string_view text) {
    // from_chars takes no leading '+', so one is dropped here; a second '+' stays and makes the
    // parse fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // This refuses a partial parse such as "1x", an empty or out-of-range token, and "inf" or
    // "nan", which from_chars accepts but which are not finite.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// This works like parse_number but for integers: one '+' is allowed, and the whole token must be
// read. A value outside long long fails with result_out_of_range.
std::optional<long long> parse_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Every index in the parts' triangles must be below vertices.size(), since `local` is indexed
// directly. For a part with the one triangle {5, 2, 9}, `used` sorts to [2, 5, 9], `local` maps 2
// to 0, 5 to 1 and 9 to 2, and the triangle becomes {1, 0, 2}.
std::vector<Convex> to_convexes(const std::vector<Vertex>& vertices, const std::vector<Part>& parts) {
    constexpr std::size_t unused = std::numeric_limits<std::size_t>::max();
    std::vector<Convex> result;
    // File index -> index in the current part; reset after each part.
    std::vector<std::size_t> local(vertices.size(), unused);
    std::vector<std::size_t> used;
    for (const Part& part : parts) {
        if (part.triangles.empty()) continue;
        used.clear();
        for (const auto& triangle : part.triangles) {
            for (std::size_t index : triangle) {
                if (local[index] == unused) {
                    // Any value other than `unused` marks the vertex as seen; the real local index
                    // is set after sorting.
                    local[index] = 0;
                    used.push_back(index);
                }
            }
        }
        // Sorting keeps the part's vertices in file order, whatever order the triangles name them
        // in.
        std::sort(used.begin(), used.end());
        Convex convex;
        convex.vertices.reserve(used.size());
        for (std::size_t i = 0; i < used.size(); ++i) {
            local[used[i]] = i;
            convex.vertices.push_back(vertices[used[i]]);
        }
        convex.triangles.reserve(part.triangles.size());
        for (const auto& triangle : part.triangles) {
            convex.triangles.push_back({local[triangle[0]], local[triangle[1]], local[triangle[2]]});
        }
        // Only the entries this part touched are reset, so each part costs its own size rather
        // than the whole vertex count.
        for (std::size_t index : used) local[index] = unused;
        result.push_back(std::move(convex));
    }
    // If no part has triangles, all vertices become one convex with no triangles. With no vertices
    // at all, the result is empty.
    if (result.empty() && !vertices.empty()) {
        Convex convex;
        convex.vertices = vertices;
        result.push_back(std::move(convex));
    }
    return result;
}

// There are 1024 slots, a power of two, so `& mask` works as a modulo; grow doubles the count, so
// it stays a power of two.
VertexMerger::VertexMerger() : slots_(1024, 0) {}

VertexMerger::Key VertexMerger::key_of(const std::array<float, 3>& v) {
    Key key{};
    for (int k = 0; k < 3; ++k) {
        std::memcpy(&key[k], &v[k], 4);
        // The sign bit alone is the pattern of -0.0; clearing it lets -0.0 and 0.0 merge into one
        // vertex.
        if (key[k] == 0x80000000u) key[k] = 0;  // -0.0 equals 0.0
    }
    return key;
}

std::size_t VertexMerger::hash(const Key& key) {
    // Mixes all 96 key bits with multiplies and xor-shifts, so the low bits used by the mask
    // depend on every coordinate.
    std::uint64_t h = (std::uint64_t{key[0]} << 32 | key[1]) * 0x9e3779b97f4a7c15ull;
    h ^= (h >> 29) ^ (std::uint64_t{key[2]} * 0xbf58476d1ce4e5b9ull);
    h ^= h >> 32;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
}

// Rehashes every stored entry into a table twice as large with the same linear probing. Entries
// hold a vertex index plus one, so 0 can mean an empty slot.
void VertexMerger::grow() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t entry : slots_) {
        if (entry == 0) continue;
        std::size_t at = hash(keys_[entry - 1]) & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = entry;
    }
    slots_.swap(slots);
}

std::size_t VertexMerger::add(const std::array<float, 3>& v) {
    const Key key = key_of(v);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash(key) & mask;
    // Linear probing stops at the first empty slot or at an equal key. An empty slot always exists
    // because the table is kept at most half full.
    while (slots_[at] != 0) {
        const std::uint32_t index = slots_[at] - 1;
        if (keys_[index] == key) return index;
        at = (at + 1) & mask;
    }
    // At most 2^32 - 1 distinct vertices fit the slots; a 1 GiB file holds fewer.
    if (vertices_.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("too many distinct vertices");
    }
    const std::size_t index = vertices_.size();
    // The slot stores index + 1 because 0 marks an empty slot.
    slots_[at] = static_cast<std::uint32_t>(index + 1);
    keys_.push_back(key);
    vertices_.emplace_back(v[0], v[1], v[2]);
    // This keeps the load at one half or below. With 1024 slots, the 513th distinct vertex
    // triggers a grow to 2048 slots.
    if (2 * vertices_.size() > slots_.size()) grow();
    return index;
}

}  // namespace morvek::meshes
