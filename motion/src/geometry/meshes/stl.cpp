// STL, binary and ASCII. A file is binary when its size matches the triangle
// count at byte 80 (some binary files start with "solid" too), else ASCII when
// it starts with "solid". Both are read as a stream.

#include "reader.hpp"

#include <cmath>
#include <cstring>

namespace morvek::meshes {

namespace detail::stl {

constexpr std::size_t header_size = 84;
constexpr std::size_t facet_size = 50;

std::vector<Convex> read_binary(InputFile& file, std::uint32_t count) {
    const auto& path = file.path();
    VertexMerger merger;
    std::vector<Part> parts(1);
    parts[0].triangles.reserve(count);
    char header[header_size];
    if (file.read(header, header_size) != header_size) fail_file(path, "the file was truncated while being read");
    std::vector<char> chunk(facet_size * 1024);
    for (std::uint32_t t = 0; t < count;) {
        const std::size_t facets = std::min<std::size_t>(1024, count - t);
        if (file.read(chunk.data(), facets * facet_size) != facets * facet_size) {
            fail_file(path, "the file was truncated while being read");
        }
        for (std::size_t f = 0; f < facets; ++f, ++t) {
            const char* facet = chunk.data() + f * facet_size;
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
    }
    return to_convexes(merger.vertices(), parts);
}

// The blank-separated words of a file with their line numbers, one line in
// memory at a time.
class Words {
public:
    explicit Words(InputFile& file) : reader_(file), path_(file.path()) {}

    // The next word, left in place; false at the end of the file.
    bool peek(std::string_view& word) {
        while (current_.empty()) {
            current_ = next_token(line_, pos_);
            if (!current_.empty()) {
                last_line_ = reader_.line_number();
                break;
            }
            if (!reader_.next(line_)) return false;
            pos_ = 0;
            if (std::memchr(line_.data(), '\0', line_.size()) != nullptr) {
                fail_line(path_, reader_.line_number(), "unexpected binary data");
            }
        }
        word = current_;
        return true;
    }
    void pop() { current_ = {}; }
    // Skips the rest of the line of the word popped last: a solid's name is
    // free text ("solid facet" names a solid "facet"). Only a file written on
    // one line goes on after the name: after `solid`, a "facet normal" ends
    // it; after `endsolid`, the first "solid" when a "facet normal" or an
    // "endsolid" follows it on the line (found in one pass over the line).
    void skip_name(bool after_solid) {
        std::size_t solid = std::string_view::npos;  // the first "solid" after `endsolid`
        for (std::size_t at = pos_; true;) {
            const std::size_t start = at;
            const std::string_view word = next_token(line_, at);
            if (word.empty()) break;
            if (after_solid) {
                if (facet_at(start)) {
                    pos_ = start;
                    return;
                }
            } else if (solid == std::string_view::npos) {
                if (word == "solid") solid = start;
            } else if (word == "endsolid" || facet_at(start)) {
                pos_ = solid;
                return;
            }
        }
        pos_ = line_.size();
    }
    // The line of the word peeked last.
    std::size_t line() const { return last_line_; }

private:
    // "facet normal" from `at` on the current line.
    bool facet_at(std::size_t at) const { return next_token(line_, at) == "facet" && next_token(line_, at) == "normal"; }

    LineReader reader_;
    const std::filesystem::path& path_;
    std::string_view line_;
    std::size_t pos_ = 0;
    std::string_view current_;
    std::size_t last_line_ = 0;
};

std::vector<Convex> read_ascii(InputFile& file) {
    const auto& path = file.path();
    Words words(file);
    std::string_view word;
    auto expect = [&](std::string_view expected) {
        if (!words.peek(word)) fail_line(path, words.line(), "expected '" + std::string(expected) + "' before the end");
        if (word != expected) {
            fail_line(path, words.line(),
                      "expected '" + std::string(expected) + "', found '" + std::string(word) + "'");
        }
        words.pop();
    };
    auto number = [&]() -> float {
        if (!words.peek(word)) fail_line(path, words.line(), "expected a number before the end");
        auto value = parse_number(word);
        if (!value || !std::isfinite(static_cast<float>(*value))) {
            fail_line(path, words.line(), "'" + std::string(word) + "' is not a finite number");
        }
        words.pop();
        return static_cast<float>(*value);
    };
    VertexMerger merger;
    std::vector<Part> parts;
    std::vector<std::size_t> corners;
    while (words.peek(word)) {
        expect("solid");
        words.skip_name(true);
        parts.emplace_back();
        while (true) {
            if (!words.peek(word)) fail_line(path, words.line(), "expected 'endsolid' before the end");
            if (word == "endsolid") {
                words.pop();
                words.skip_name(false);
                break;
            }
            expect("facet");
            expect("normal");
            number();
            number();
            number();
            expect("outer");
            expect("loop");
            corners.clear();
            while (words.peek(word) && word == "vertex") {
                words.pop();
                std::array<float, 3> v{};
                for (float& c : v) c = number();
                corners.push_back(merger.add(v));
            }
            if (corners.size() < 3) fail_line(path, words.line(), "a facet needs at least three vertices");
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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace detail::stl

std::vector<Convex> read_stl(InputFile& file) {
    using namespace detail::stl;
    const auto& path = file.path();
    char head[4096];
    const std::size_t length = file.read_head(head, sizeof head);
    if (length >= header_size) {
        std::uint32_t count = 0;
        std::memcpy(&count, head + 80, 4);
        if (file.size() == header_size + facet_size * static_cast<std::uint64_t>(count)) {
            return read_binary(file, count);
        }
    }
    std::size_t first = 0;
    while (first < length && is_space(head[first])) ++first;
    const bool only_space = first == length && file.size() > length;
    if (only_space || std::string_view(head + first, length - first).substr(0, 5) == "solid") {
        return read_ascii(file);
    }
    if (file.size() < header_size) fail_file(path, "too short for an STL file");
    fail_file(path, "the size of the binary STL file does not match its triangle count");
}

}  // namespace morvek::meshes
