// Wavefront OBJ: vertices and faces, objects and groups as separate convexes;
// every other statement of the format is accepted and ignored.

#include "reader.hpp"

#include <cstring>

namespace morvek::meshes {

namespace {

// A keyword is matched exactly and case-sensitively against a fixed list; each statement in the
// list is skipped in full, with its arguments left unread.
bool is_ignored_statement(std::string_view keyword) {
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

}  // namespace

// Reads lines through LineReader and collects vertices and the triangles of each part. Faces may
// name vertices that come later in the file; those are checked only after the last line.
std::vector<Convex> read_obj(InputFile& file) {
    const auto& path = file.path();
    std::vector<Vertex> vertices;
    // This starts with one part, so faces that come before any "o" or "g" still have a part to go
    // into.
    std::vector<Part> parts(1);
    // Corners naming a vertex not read yet: checked once all vertices are
    // known, in file order. Relative (negative) indices are resolved at once.
    struct Forward {
        long long index;
        std::size_t line;
    };
    std::vector<Forward> forward;
    std::vector<std::size_t> corners;  // of the current face, reused

    LineReader reader(file);
    std::string_view line;
    while (reader.next(line)) {
        const std::size_t line_number = reader.line_number();
        // A NUL byte anywhere in the line is refused rather than read as text.
        if (std::memchr(line.data(), '\0', line.size()) != nullptr) {
            fail_line(path, line_number, "unexpected binary data");
        }
        // A '#' starts a comment at any place in the line, not only at its start.
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t pos = 0;
        const std::string_view keyword = next_token(line, pos);
        if (keyword.empty()) continue;

        if (keyword == "v") {
            // x y z, optionally followed by w or by a colour.
            std::string_view coordinates[3];
            // Tokens after the third are left unread. An empty third token means there were fewer
            // than three.
            for (auto& c : coordinates) c = next_token(line, pos);
            if (coordinates[2].empty()) fail_line(path, line_number, "a vertex needs three coordinates");
            Vertex v;
            for (int k = 0; k < 3; ++k) {
                auto value = parse_number(coordinates[k]);
                if (!value) {
                    fail_line(path, line_number, "'" + std::string(coordinates[k]) + "' is not a finite number");
                }
                v[k] = *value;
            }
            vertices.push_back(v);
        } else if (keyword == "f") {
            std::size_t count = 0;
            // This counts on a copy of pos, so the loop below reads the same tokens again from the
            // start.
            for (std::size_t at = pos; !next_token(line, at).empty();) ++count;
            if (count < 3) fail_line(path, line_number, "a face needs at least three vertices");
            corners.clear();
            for (std::string_view token = next_token(line, pos); !token.empty(); token = next_token(line, pos)) {
                // Only the part before the first '/' is read, so "3/1/2" gives vertex 3. A token
                // such as "/2" gives an empty text, which fails to parse.
                auto index = parse_integer(token.substr(0, token.find('/')));
                if (!index || *index == 0) {
                    fail_line(path, line_number, "'" + std::string(token) + "' is not a vertex reference");
                }
                if (*index < 0) {
                    // A negative index counts back from the vertices read so far. With 10
                    // vertices, -1 gives 10 and -10 gives 1, while -11 gives 0 and is refused.
                    const long long absolute = static_cast<long long>(vertices.size()) + *index + 1;
                    if (absolute < 1) {
                        fail_line(path, line_number, "vertex " + std::to_string(*index) + " does not exist");
                    }
                    *index = absolute;
                } else if (static_cast<unsigned long long>(*index) > vertices.size()) {
                    // The corner is still kept; the line number is saved only so the check after
                    // the last line can report it.
                    forward.push_back({*index, line_number});
                }
                // OBJ counts vertices from 1; the stored corner counts from 0.
                corners.push_back(static_cast<std::size_t>(*index - 1));
            }
            // A polygon becomes a fan of triangles.
            auto& triangles = parts.back().triangles;
            // The fan shares the first corner, so corners a b c d become (a, b, c) and (a, c, d).
            for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
                triangles.push_back({corners[0], corners[k], corners[k + 1]});
            }
        } else if (keyword == "o" || keyword == "g") {
            // A new part is opened only when the current one has triangles, so several "o" or "g"
            // lines in a row share one part.
            if (!parts.back().triangles.empty()) parts.emplace_back();
        } else if (!is_ignored_statement(keyword)) {
            fail_line(path, line_number, "unknown statement '" + std::string(keyword) + "'");
        }
    }
    // Forward references are checked in file order, so the first bad one is the one reported.
    for (const Forward& corner : forward) {
        if (static_cast<unsigned long long>(corner.index) > vertices.size()) {
            fail_line(path, corner.line,
                      "vertex " + std::to_string(corner.index) + " does not exist (the file has " +
                          std::to_string(vertices.size()) + " vertices)");
        }
    }
    return to_convexes(vertices, parts);
}

}  // namespace morvek::meshes
