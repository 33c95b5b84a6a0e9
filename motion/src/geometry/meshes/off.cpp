// OFF files are read by assimp, whose reader allocates for the counts in the
// header and clamps vertex indices that are out of range. Before assimp sees
// a file, this walks it the way assimp's reader does (the same header and
// line rules) and refuses text that is no OFF file, headers that promise more
// lines than the file has or counts past 32 bits (assimp's would wrap),
// vertices of other than three dimensions, coordinates that are not whole
// number tokens (assimp reads "1,5" as 1.5 and stops silently at "1x"), faces
// naming missing vertices or holding a '-', and lines too long for assimp's
// line buffer. A file without the "OFF" keyword gets it written in first.

#include "reader.hpp"

#include <cstdint>

namespace morvek::meshes {

namespace detail::off {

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

// Why assimp's reader would not read `token` as the coordinate the file
// means, empty when it would: the token must be a finite decimal number as a
// whole (so no "1,5", "0x10" or "1junk"), with at most 19 digits before the
// point and in the exponent (assimp reads a longer run, which overflows its
// 64-bit integer, as 0 and does not move past it).
std::string coordinate_fault(std::string_view token) {
    if (!parse_number(token)) return "'" + std::string(token) + "' is not a finite number";
    std::size_t run = 0;
    bool fraction = false;  // assimp reads 15 digits of a fraction and skips the rest
    for (char c : token) {
        if (!is_digit(c)) {
            run = 0;
            if (c == '.') fraction = true;
            if (c == 'e' || c == 'E') fraction = false;
        } else if (!fraction && ++run > 19) {
            return "'" + std::string(token) + "' has a run of more than 19 digits";
        }
    }
    return {};
}

// The blank-separated tokens of an OFF line: assimp skips only ' ' and '\t'.
std::string_view next_word(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    return line.substr(start, pos - start);
}

}  // namespace detail::off

void add_off_keyword(std::string& data) {
    std::size_t at = data.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    // assimp's first token: blanks, line ends and comment lines skipped.
    auto blank = [&](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (at < data.size() && (blank(data[at]) || data[at] == '#')) {
        if (data[at] == '#') {
            while (at < data.size() && data[at] != '\r' && data[at] != '\n') ++at;
        } else {
            ++at;
        }
    }
    // Counts, not the header letters of "4OFF" or "4nOFF".
    std::size_t letters = at;
    if (letters < data.size() && data[letters] == '4') ++letters;
    if (letters < data.size() && data[letters] == 'n') ++letters;
    const bool keyword = data.compare(letters, 3, "OFF") == 0;
    if (!keyword && at < data.size() && detail::off::is_digit(data[at])) data.insert(at, "OFF ");
}

void check_off(const std::filesystem::path& path, std::string_view data) {
    using namespace detail::off;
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
    // assimp's unsigned decimal reading: digits only. Its value wraps at 2^32,
    // so a count past 32 bits is refused rather than read as another.
    auto read_unsigned = [&](const char* what) {
        std::uint64_t value = 0;
        const std::size_t start = car;
        while (is_digit(text[car])) {
            value = value * 10u + static_cast<std::uint64_t>(text[car++] - '0');
            if (value > UINT32_MAX) {
                while (is_digit(text[car])) ++car;
                fail_file(path, std::string("the ") + what + " " + std::string(data.substr(start, car - start)) +
                                    " in the OFF header is out of range (at most 4294967295)");
            }
        }
        return static_cast<std::uint32_t>(value);
    };

    next_token();
    bool has_dimension = false;
    bool homogeneous = false;  // 4OFF: each vertex ends in a w that divides x, y and z
    if (car + 2 < end && text[car] == 'S' && text[car + 1] == 'T') car += 2;
    if (car + 1 < end && text[car] == 'C') ++car;
    if (car + 1 < end && text[car] == 'N') ++car;
    if (car + 1 < end && text[car] == '4') {
        homogeneous = true;
        ++car;
    }
    if (car + 1 < end && text[car] == 'n') {
        has_dimension = true;
        ++car;
    }
    if (car + 3 < end && text[car] == 'O' && text[car + 1] == 'F' && text[car + 2] == 'F') {
        car += 3;
        next_token();
    } else {
        // A file without the keyword starts with its counts, and add_off_keyword
        // wrote the keyword in: this is text after header letters, or no OFF.
        fail_file(path, "it is not an OFF file (no OFF header)");
    }
    if (has_dimension) {
        // assimp reads the first coordinates of each vertex up to the
        // dimension and leaves the others 0: only three dimensions are read.
        const std::uint32_t dimension = read_unsigned("dimension");
        if (dimension != 3) {
            fail_file(path, "its vertices have " + std::to_string(dimension) +
                                " dimensions; only OFF files of three dimensions are read");
        }
        next_token();
    }
    next_token();
    const std::uint32_t vertices = read_unsigned("vertex count");
    next_token();
    const std::uint32_t faces = read_unsigned("face count");
    next_token();
    read_unsigned("edge count");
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

    // x, y and z (and w), then optional numbers (normals, colours, texture
    // coordinates), up to a comment.
    const std::size_t coordinates = homogeneous ? 4 : 3;
    for (std::uint32_t v = 0; v < vertices; ++v) {
        if (!next_line()) too_many();
        const std::string_view numbers = line.substr(0, line.find('#'));
        std::size_t pos = 0;
        std::size_t count = 0;
        for (std::string_view token = next_word(numbers, pos); !token.empty(); token = next_word(numbers, pos)) {
            if (const std::string fault = coordinate_fault(token); !fault.empty()) fail_line(path, current_line, fault);
            ++count;
        }
        if (count < coordinates) {
            fail_line(path, current_line, "a vertex needs " + std::to_string(coordinates) + " coordinates" +
                                              (homogeneous ? " (x, y, z and w)" : ""));
        }
    }
    for (std::uint32_t f = 0; f < faces; ++f) {
        if (!next_line()) too_many();
        std::size_t pos = 0;
        auto digits_only = [](std::string_view t) {
            if (t.empty()) return false;
            for (char c : t) {
                if (!is_digit(c)) return false;
            }
            return true;
        };
        const std::string_view count_text = next_word(line, pos);
        // assimp skips a line whose count is not 1 to 9 and then loses the
        // last face: refuse it.
        if (!digits_only(count_text) || count_text.size() > 1 || count_text == "0") {
            fail_line(path, current_line,
                      "a face must start with its number of vertices, 1 to 9, not '" + std::string(count_text) + "'");
        }
        const int corners = count_text[0] - '0';
        for (int k = 0; k < corners; ++k) {
            const std::string_view index_text = next_word(line, pos);
            if (index_text.empty()) {
                fail_line(path, current_line,
                          "a face of " + std::to_string(corners) + " vertices has " + std::to_string(k) + " indices");
            }
            // assimp reads an index as digits only: it stops at a '-' without
            // moving, so "-0" would be read as 0 and the next index as 0 too.
            const bool negative = index_text.front() == '-';
            if (!digits_only(negative ? index_text.substr(1) : index_text)) {
                fail_line(path, current_line, "'" + std::string(index_text) + "' is not a vertex index");
            }
            auto index = parse_integer(index_text);
            if (negative || !index || *index >= static_cast<long long>(vertices)) {
                fail_line(path, current_line,
                          "vertex " + std::string(index_text) + " does not exist (the file has " +
                              std::to_string(vertices) + " vertices)");
            }
        }
    }
}

}  // namespace morvek::meshes
