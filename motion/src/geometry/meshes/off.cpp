// OFF files are read by assimp, whose reader allocates for the counts in the
// header and clamps vertex indices that are out of range. Before assimp sees
// a file, this walks it the way assimp's reader does (the same header and
// line rules) and refuses text that is no OFF file, headers that promise more
// lines than the file has, faces naming missing vertices, and lines too long
// for assimp's line buffer.

#include "reader.hpp"

#include <cstdint>

namespace morvek::meshes {

namespace {

// assimp reads at most this many bytes of a line (and writes one past them).
constexpr std::size_t max_line = 4095;

constexpr bool is_line_end(char c) { return c == '\r' || c == '\n' || c == '\0' || c == '\f'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The file as assimp's reader sees it: a NUL after the last byte.
class Text {
public:
    explicit Text(std::string_view data) : data_(data) {}
    char operator[](std::size_t i) const { return i < data_.size() ? data_[i] : '\0'; }
    std::size_t end() const { return data_.size() + 1; }
    std::string_view data() const { return data_; }

private:
    std::string_view data_;
};

}  // namespace

void check_off(const std::filesystem::path& path, std::string_view data) {
    // assimp converts UTF-16 and UTF-32 text before reading; refuse it here
    // rather than check other bytes than assimp reads.
    auto starts = [&](std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; };
    if (starts("\xff\xfe") || starts("\xfe\xff") || starts(std::string_view("\0\0\xfe\xff", 4))) {
        fail_file(path, "OFF files must be ASCII or UTF-8 text");
    }
    if (starts("\xef\xbb\xbf")) data.remove_prefix(3);
    const Text text(data);
    const std::size_t end = text.end();
    std::size_t car = 0;

    auto skip_spaces_and_line_ends = [&] {
        while (text[car] == ' ' || text[car] == '\t' || text[car] == '\r' || text[car] == '\n') ++car;
    };
    auto skip_line = [&] {
        while (text[car] != '\r' && text[car] != '\n' && text[car] != '\0') ++car;
        while (text[car] == '\r' || text[car] == '\n') ++car;
    };
    // Blanks, line ends and comment lines.
    auto next_token = [&] {
        skip_spaces_and_line_ends();
        while (car < end && (text[car] == '#' || text[car] == '\n' || text[car] == '\r')) {
            skip_line();
            skip_spaces_and_line_ends();
        }
    };
    // assimp's unsigned decimal reading: digits only, wrapping at 2^32.
    auto read_unsigned = [&] {
        std::uint32_t value = 0;
        while (is_digit(text[car])) value = value * 10u + static_cast<std::uint32_t>(text[car++] - '0');
        return value;
    };

    next_token();
    bool has_dimension = false;
    if (car + 2 < end && text[car] == 'S' && text[car + 1] == 'T') car += 2;
    if (car + 1 < end && text[car] == 'C') ++car;
    if (car + 1 < end && text[car] == 'N') ++car;
    if (car + 1 < end && text[car] == '4') ++car;
    if (car + 1 < end && text[car] == 'n') {
        has_dimension = true;
        ++car;
    }
    if (car + 3 < end && text[car] == 'O' && text[car + 1] == 'F' && text[car + 2] == 'F') {
        car += 3;
        next_token();
    } else {
        next_token();
        if (car + 1 >= end || !is_digit(text[car])) fail_file(path, "it is not an OFF file (no OFF header)");
    }
    if (has_dimension) {
        if (read_unsigned() > 3) fail_file(path, "OFF files of more than three dimensions are not read");
        next_token();
    }
    next_token();
    const std::uint32_t vertices = read_unsigned();
    next_token();
    const std::uint32_t faces = read_unsigned();
    next_token();
    read_unsigned();  // edges
    next_token();
    if (vertices == 0 || faces == 0) fail_file(path, "the OFF header declares no vertices or no faces");

    // Every vertex and face is a line of at least one byte plus a line end.
    const std::uint64_t lines = std::uint64_t{vertices} + faces;
    const std::uint64_t rest = data.size() > car ? data.size() - car : 0;
    auto too_many = [&] {
        fail_file(path, "the header declares " + std::to_string(vertices) + (vertices == 1 ? " vertex" : " vertices") +
                            " and " + std::to_string(faces) + (faces == 1 ? " face" : " faces") +
                            ", more than the file holds");
    };
    if (lines > (rest + 1) / 2) too_many();

    std::size_t line_number = 1;
    for (std::size_t i = 0; i < car && i < data.size(); ++i) line_number += data[i] == '\n';
    // One line as assimp splits them (empty lines are skipped); false at the end.
    std::string_view line;
    std::size_t current_line = line_number;
    auto next_line = [&] {
        if (text[car] == '\0') return false;
        const std::size_t start = car;
        while (!is_line_end(text[car])) ++car;
        line = data.substr(start, car - start);
        current_line = line_number;
        while (is_line_end(text[car]) && text[car] != '\0') line_number += text[car++] == '\n';
        if (line.size() > max_line) {
            fail_line(path, current_line, "the line is longer than " + std::to_string(max_line) + " bytes");
        }
        return true;
    };

    for (std::uint32_t v = 0; v < vertices; ++v) {
        if (!next_line()) too_many();
    }
    for (std::uint32_t f = 0; f < faces; ++f) {
        if (!next_line()) too_many();
        std::size_t pos = 0;
        auto token = [&] {
            while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
            const std::size_t start = pos;
            while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
            return line.substr(start, pos - start);
        };
        auto digits_only = [](std::string_view t) {
            if (t.empty()) return false;
            for (char c : t) {
                if (!is_digit(c)) return false;
            }
            return true;
        };
        const std::string_view count_text = token();
        // assimp skips a line whose count is not 1 to 9 and then loses the
        // last face: refuse it.
        if (!digits_only(count_text) || count_text.size() > 1 || count_text == "0") {
            fail_line(path, current_line,
                      "a face must start with its number of vertices, 1 to 9, not '" + std::string(count_text) + "'");
        }
        const int corners = count_text[0] - '0';
        for (int k = 0; k < corners; ++k) {
            const std::string_view index_text = token();
            if (index_text.empty()) {
                fail_line(path, current_line,
                          "a face of " + std::to_string(corners) + " vertices has " + std::to_string(k) + " indices");
            }
            const bool negative = index_text.front() == '-';
            if (!digits_only(negative ? index_text.substr(1) : index_text)) {
                fail_line(path, current_line, "'" + std::string(index_text) + "' is not a vertex index");
            }
            auto index = parse_integer(index_text);
            if (!index || *index < 0 || *index >= static_cast<long long>(vertices)) {
                fail_line(path, current_line,
                          "vertex " + std::string(index_text) + " does not exist (the file has " +
                              std::to_string(vertices) + " vertices)");
            }
        }
    }
}

}  // namespace morvek::meshes
