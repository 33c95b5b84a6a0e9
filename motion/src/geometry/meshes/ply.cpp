// PLY, ascii and binary (little and big endian): the vertex element's x, y
// and z, and the face element's vertex_indices (or vertex_index) lists;
// every other element and property is read and skipped. The header must be
// exact ("ply" on the first line, lines ending in '\n', an optional '\r'
// before it), and the data after it must be able to hold every declared
// element before anything is allocated for them.

#include "reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <morvek/text.hpp>

namespace morvek::meshes {

namespace detail::ply {

// These are the scalar types of PLY properties; a list uses two of them, one for its count and one
// for its items.
enum class Type { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

// Takes both the classic names and the sized names. Any other name gives nullopt, which the header
// reader refuses.
std::optional<Type> type_of(std::string_view name) {
    if (name == "char" || name == "int8") return Type::Int8;
    if (name == "uchar" || name == "uint8") return Type::UInt8;
    if (name == "short" || name == "int16") return Type::Int16;
    if (name == "ushort" || name == "uint16") return Type::UInt16;
    if (name == "int" || name == "int32") return Type::Int32;
    if (name == "uint" || name == "uint32") return Type::UInt32;
    if (name == "float" || name == "float32") return Type::Float32;
    if (name == "double" || name == "float64") return Type::Float64;
    return std::nullopt;
}

std::size_t size_of(Type type) {
    switch (type) {
        case Type::Int8: case Type::UInt8: return 1;
        case Type::Int16: case Type::UInt16: return 2;
        case Type::Int32: case Type::UInt32: case Type::Float32: return 4;
        case Type::Float64: return 8;
    }
    // This is reached only if `type` holds a value outside the enumerators; each listed type
    // returns inside the switch.
    return 1;
}

bool is_integer(Type type) { return type != Type::Float32 && type != Type::Float64; }

// count_type is used only when list is true; type is then the type of each item.
struct Property {
    std::string name;
    Type type = Type::Float32;  // of the items, for a list
    bool list = false;
    Type count_type = Type::UInt8;
};

// The count comes from the header. The bytes after the header are checked to be able to hold it
// before any element is read.
struct Element {
    std::string name;
    std::uint64_t count = 0;
    std::vector<Property> properties;
};

enum class Format { Ascii, BinaryLittle, BinaryBig };

// The values after the header, one at a time.
class Values {
public:
    // path_ is kept by reference, so the path must outlive this object. Reading starts at the
    // first byte of data, which read_ply sets to just past end_header.
    Values(const std::filesystem::path& path, std::string_view data, Format format)
        : path_(path), data_(data), format_(format) {}

    // One value of `type`; `finite` refuses numbers that are not finite.
    double next(Type type, bool finite) {
        // `finite` is requested by read_ply only for the x, y and z of vertices.
        return format_ == Format::Ascii ? next_ascii(type, finite) : next_binary(type, finite);
    }

    // In ascii data this count includes separators, so it is an upper bound on the values left.
    std::size_t remaining() const { return data_.size() - pos_; }

    // Data after the last declared element is refused in every format: it
    // would be elements the header does not declare.
    void finish() {
        // Ascii data may end in any number of blanks and newlines, since next_word skips them.
        // Binary data must end exactly at the last value.
        const bool more = format_ == Format::Ascii ? !next_word().empty() : remaining() > 0;
        if (more) fail_file(path_, "there is data after the last declared element");
    }

private:
    // Integer tokens must parse as whole integers within the declared type's range. For example,
    // "256" as uchar fails against 255, and "-1" as uint fails against 0.
    double next_ascii(Type type, bool finite) {
        const std::string_view token = next_word();
        if (token.empty()) fail_file(path_, "the data ends before every declared element was read");
        if (is_integer(type)) {
            auto value = parse_integer(token);
            // The lower bound is 0 for every unsigned type.
            const double low = type == Type::Int8 ? -128.0 : type == Type::Int16 ? -32768.0 : type == Type::Int32 ? -2147483648.0 : 0.0;
            const double high = type == Type::Int8    ? 127.0
                                : type == Type::UInt8  ? 255.0
                                : type == Type::Int16  ? 32767.0
                                : type == Type::UInt16 ? 65535.0
                                : type == Type::Int32  ? 2147483647.0
                                                       : 4294967295.0;
            if (!value || static_cast<double>(*value) < low || static_cast<double>(*value) > high) {
                fail_file(path_, "'" + std::string(token) + "' is not a value of the declared integer type");
            }
            return static_cast<double>(*value);
        }
        double value = 0.0;
        std::string_view text = token;
        // The token is never empty here, because an empty one failed above; a single '+' is
        // dropped because from_chars does not take it.
        if (text.front() == '+') text.remove_prefix(1);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A Float32 is also checked after narrowing: "1e39" is a finite double but becomes
        // infinite as a float, so it is refused when `finite` is set.
        if (ec != std::errc() || end != text.data() + text.size() || (finite && !std::isfinite(value)) ||
            (finite && type == Type::Float32 && !std::isfinite(static_cast<float>(value)))) {
            fail_file(path_, "'" + std::string(token) + "' is not a " + (finite ? "finite " : "") + "number");
        }
        return value;
    }

    // Newlines separate values just like blanks do, so ascii line structure is not enforced.
    std::string_view next_word() {
        while (pos_ < data_.size() && (is_blank(data_[pos_]) || data_[pos_] == '\n')) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < data_.size() && !is_blank(data_[pos_]) && data_[pos_] != '\n') ++pos_;
        return data_.substr(start, pos_ - start);
    }

    // The value's bytes are assembled into raw as a little-endian number whatever the file's byte
    // order. With bytes 01 02 as a UInt16, a little-endian file gives 513 and a big-endian one
    // gives 258.
    double next_binary(Type type, bool finite) {
        const std::size_t size = size_of(type);
        if (remaining() < size) fail_file(path_, "the data ends before every declared element was read");
        unsigned char bytes[8];
        std::memcpy(bytes, data_.data() + pos_, size);
        pos_ += size;
        const bool little = format_ == Format::BinaryLittle;
        std::uint64_t raw = 0;
        for (std::size_t k = 0; k < size; ++k) raw |= std::uint64_t{bytes[little ? k : size - 1 - k]} << (8 * k);
        double value = 0.0;
        switch (type) {
            case Type::Int8: value = static_cast<std::int8_t>(raw); break;
            case Type::UInt8: value = static_cast<std::uint8_t>(raw); break;
            case Type::Int16: value = static_cast<std::int16_t>(raw); break;
            case Type::UInt16: value = static_cast<std::uint16_t>(raw); break;
            case Type::Int32: value = static_cast<std::int32_t>(raw); break;
            case Type::UInt32: value = static_cast<std::uint32_t>(raw); break;
            case Type::Float32: {
                // The low 32 bits are the float's bit pattern; memcpy reinterprets them as a float
                // without aliasing.
                const auto bits = static_cast<std::uint32_t>(raw);
                float f = 0.0f;
                std::memcpy(&f, &bits, 4);
                value = f;
                break;
            }
            // raw holds the eight bytes as a number in the right order, so copying its bits gives
            // the double.
            case Type::Float64: std::memcpy(&value, &raw, 8); break;
        }
        // Only positions are checked, so other float properties may hold inf or nan.
        if (finite && !std::isfinite(value)) fail_file(path_, "a vertex has a coordinate that is not finite");
        return value;
    }

    const std::filesystem::path& path_;
    std::string_view data_;
    Format format_;
    std::size_t pos_ = 0;
};

// data_start is the offset just past the '\n' that ends the end_header line.
struct Header {
    Format format = Format::Ascii;
    std::vector<Element> elements;
    std::size_t data_start = 0;
};

// Splits lines on '\n' only and removes one '\r' before it. A header with no end_header line is
// refused, rather than read up to the end of the data.
Header read_header(const std::filesystem::path& path, std::string_view data) {
    Header header;
    std::size_t pos = 0;
    std::size_t line_number = 0;
    bool has_format = false;
    while (true) {
        const std::size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) fail_file(path, "the PLY header has no end_header line");
        std::string_view line = data.substr(pos, end - pos);
        pos = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line_number == 1) {
            // The first line must be exactly "ply", with no other words and no blanks.
            if (line != "ply") fail_file(path, "it is not a PLY file (the first line is not 'ply')");
            continue;
        }
        if (std::memchr(line.data(), '\0', line.size()) != nullptr) {
            fail_line(path, line_number, "unexpected binary data in the PLY header");
        }
        std::size_t at = 0;
        const std::string_view keyword = next_token(line, at);
        auto word = [&] { return next_token(line, at); };
        auto no_more = [&] {
            if (!word().empty()) fail_line(path, line_number, "unexpected words at the end of the line");
        };
        if (keyword == "end_header") {
            no_more();
            break;
        }
        // These lines are skipped whole, whatever words they contain.
        if (keyword == "comment" || keyword == "obj_info") continue;
        if (keyword == "format") {
            const std::string_view name = word();
            if (name == "ascii") {
                header.format = Format::Ascii;
            } else if (name == "binary_little_endian") {
                header.format = Format::BinaryLittle;
            } else if (name == "binary_big_endian") {
                header.format = Format::BinaryBig;
            } else {
                fail_line(path, line_number, "unknown PLY format '" + std::string(name) + "'");
            }
            // The version word must be exactly "1.0".
            if (word() != "1.0") fail_line(path, line_number, "only PLY version 1.0 is read");
            no_more();
            // Only one format line is taken, and it must come before any element.
            if (has_format || !header.elements.empty()) fail_line(path, line_number, "a misplaced format line");
            has_format = true;
        } else if (keyword == "element") {
            Element element;
            element.name = std::string(word());
            const std::string_view count_text = word();
            auto count = parse_integer(count_text);
            // A '+' is refused here even though parse_integer would accept it. When the name and
            // count are valid, count_text is non-empty, so front() is only reached on a token that
            // has a character.
            if (element.name.empty() || !count || *count < 0 || count_text.front() == '+') {
                fail_line(path, line_number, "an element needs a name and a count");
            }
            no_more();
            element.count = static_cast<std::uint64_t>(*count);
            header.elements.push_back(std::move(element));
        } else if (keyword == "property") {
            // A property belongs to the element declared most recently.
            if (header.elements.empty()) fail_line(path, line_number, "a property before any element");
            Property property;
            std::string_view type = word();
            if (type == "list") {
                auto count_type = type_of(word());
                if (!count_type || !is_integer(*count_type)) {
                    fail_line(path, line_number, "a list's count must have an integer type");
                }
                property.list = true;
                property.count_type = *count_type;
                // For a list, the item type follows the count type.
                type = word();
            }
            auto item_type = type_of(type);
            if (!item_type) fail_line(path, line_number, "unknown property type '" + std::string(type) + "'");
            property.type = *item_type;
            property.name = std::string(word());
            if (property.name.empty()) fail_line(path, line_number, "a property needs a name");
            no_more();
            header.elements.back().properties.push_back(std::move(property));
        } else {
            fail_line(path, line_number, "unknown PLY header line '" + std::string(keyword) + "'");
        }
    }
    if (!has_format) fail_file(path, "the PLY header has no format line");
    header.data_start = pos;

    // The fewest bytes each element can take: a binary value its type's size
    // (a list its count), an ascii value a character and a separator.
    const bool binary = header.format != Format::Ascii;
    // 128 bits let an element count near 2^64 times its bytes per element be summed without
    // wrapping.
    unsigned __int128 needed = 0;
    std::string declared;
    for (const Element& element : header.elements) {
        // An element with elements but no properties would take no bytes, so its count could never
        // be checked against the data.
        if (element.count > 0 && element.properties.empty()) {
            fail_file(path, "the element '" + element.name + "' has no properties");
        }
        std::uint64_t bytes = 0;
        for (const Property& property : element.properties) {
            // A list counts only its count field, since a list may be empty. An ascii value counts
            // as one character and one separator: 1000 ascii vertices of x y z need 6000 bytes,
            // and 10 binary vertices of float x y z need 120.
            bytes += binary ? size_of(property.list ? property.count_type : property.type) : 2;
        }
        needed += static_cast<unsigned __int128>(element.count) * bytes;
        if (!declared.empty()) declared += ", ";
        declared += std::to_string(element.count) + " " + element.name;
    }
    const std::uint64_t rest = data.size() - header.data_start;
    // Ascii gets one byte of slack because the last value needs no separator after it.
    if (needed > static_cast<unsigned __int128>(rest) + (binary ? 0 : 1)) {
        fail_file(path, "the header declares " + declared + ", more than the " + std::to_string(rest) +
                            " bytes after it can hold");
    }
    return header;
}

}  // namespace detail::ply

// Elements are read in header order. Only the element named "vertex" and the element named "face"
// are kept, and all triangles go into one part, so the result is a single convex, or the bare
// vertices if there are no faces.
std::vector<Convex> read_ply(const std::filesystem::path& path, std::string_view data) {
    using namespace detail::ply;
    const Header header = read_header(path, data);
    Values values(path, data.substr(header.data_start), header.format);

    const Element* vertex_element = nullptr;
    std::vector<Vertex> vertices;
    std::vector<Part> parts(1);
    std::vector<std::size_t> corners;
    for (const Element& element : header.elements) {
        const bool is_vertex = element.name == "vertex";
        const bool is_face = element.name == "face";
        // Each entry holds the index of the property that carries x, y or z, or -1 if none was
        // found yet.
        int coordinate[3] = {-1, -1, -1};  // the property of x, y and z
        int indices = -1;                  // the property of the face's vertex list
        for (std::size_t p = 0; p < element.properties.size(); ++p) {
            const Property& property = element.properties[p];
            if (is_vertex && !property.list) {
                for (int k = 0; k < 3; ++k) {
                    // The names must be exactly "x", "y" and "z"; 'x' + k gives them in turn. If a
                    // name is declared twice, the later property is the one used.
                    if (property.name == std::string(1, static_cast<char>('x' + k))) coordinate[k] = static_cast<int>(p);
                }
            }
            // Either spelling is taken, and a later matching list replaces an earlier one.
            if (is_face && property.list && (property.name == "vertex_indices" || property.name == "vertex_index")) {
                if (!is_integer(property.type)) fail_file(path, "face indices must have an integer type");
                indices = static_cast<int>(p);
            }
        }
        if (is_vertex) {
            if (vertex_element != nullptr) fail_file(path, "the header declares the vertex element twice");
            if (coordinate[0] < 0 || coordinate[1] < 0 || coordinate[2] < 0) {
                fail_file(path, "the vertex element needs the properties x, y and z");
            }
            vertex_element = &element;
            // The reserve is capped at 2^20, so a large declared count does not allocate ahead of
            // the data that backs it.
            vertices.reserve(std::min<std::uint64_t>(element.count, 1u << 20));
        }
        // Face indices are checked against the vertices already read, so the vertex element must
        // come first.
        if (is_face && vertex_element == nullptr) fail_file(path, "faces must follow the vertex element");
        if (is_face && indices < 0) fail_file(path, "the face element needs a vertex_indices list");

        for (std::uint64_t e = 0; e < element.count; ++e) {
            Vertex v = Vertex::Zero();
            for (std::size_t p = 0; p < element.properties.size(); ++p) {
                const Property& property = element.properties[p];
                if (!property.list) {
                    int k = 0;
                    while (k < 3 && coordinate[k] != static_cast<int>(p)) ++k;
                    const bool position = is_vertex && k < 3;
                    const double value = values.next(property.type, position);
                    if (position) v[k] = value;
                    continue;
                }
                // The count type is always an integer type, so only the sign needs checking below.
                const double count = values.next(property.count_type, false);
                // Only a signed count type can give a negative length, for example -1 as a char.
                if (count < 0) fail_file(path, "a list has a negative length");
                const auto items = static_cast<std::uint64_t>(count);
                // Each item takes at least a byte: a count the data cannot hold
                // is refused before anything is kept for it.
                if (items > values.remaining()) {
                    fail_file(path, "the data ends before every declared element was read");
                }
                const bool face = is_face && static_cast<int>(p) == indices;
                if (face) corners.clear();
                for (std::uint64_t i = 0; i < items; ++i) {
                    const double item = values.next(property.type, false);
                    if (!face) continue;
                    // Each item is an integer of the declared type, so a bounds check is all that
                    // is needed. With 4 vertices, index 4 is refused.
                    if (item < 0 || item >= static_cast<double>(vertices.size())) {
                        fail_file(path, "face " + std::to_string(e) + " refers to vertex " + text::shortest(item) +
                                            ", but the file has " + std::to_string(vertices.size()) + " vertices");
                    }
                    corners.push_back(static_cast<std::size_t>(item));
                }
                if (face) {
                    // A list with fewer than three corners is refused rather than skipped.
                    if (corners.size() < 3) {
                        fail_file(path, "face " + std::to_string(e) + " has " + std::to_string(corners.size()) +
                                            " vertices; a face needs at least three");
                    }
                    // A polygon becomes a fan of triangles.
                    for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
                        // Every face goes to the single part.
                        parts[0].triangles.push_back({corners[0], corners[k], corners[k + 1]});
                    }
                }
            }
            // The vertex is stored only after all of its properties are read; other elements throw
            // away `v`.
            if (is_vertex) vertices.push_back(v);
        }
    }
    // Runs after the last element, so any values the header does not declare make the load fail.
    values.finish();
    // This runs after reading so a file without faces still reports the missing vertex element; a
    // face element that came first has already failed.
    if (vertex_element == nullptr) fail_file(path, "the header declares no vertex element");
    return to_convexes(vertices, parts);
}

}  // namespace morvek::meshes
