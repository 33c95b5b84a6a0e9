// PLY files are read by assimp, whose reader allocates for the element counts
// in the header before reading the elements. Before assimp sees a file, this
// checks that the data after the header can hold every declared element: each
// binary value takes its type's size (a list at least its count), each ASCII
// value at least two bytes (a digit and a separator), and an element without
// properties at least one value. Face indices are checked by assimp.

#include "reader.hpp"

#include <morvek/text.hpp>

namespace morvek::meshes {

namespace {

// Bytes of a binary value of a PLY type; 0 for a type assimp does not know.
unsigned type_size(std::string_view type) {
    if (type == "char" || type == "int8" || type == "uchar" || type == "uint8") return 1;
    if (type == "short" || type == "int16" || type == "ushort" || type == "uint16") return 2;
    if (type == "int" || type == "int32" || type == "uint" || type == "uint32" || type == "float" ||
        type == "float32")
        return 4;
    if (type == "double" || type == "float64" || type == "double64") return 8;
    return 0;
}

struct Element {
    std::string name;
    std::uint64_t count = 0;
    std::uint64_t values = 0;        // properties, a list counting as one
    std::uint64_t binary_bytes = 0;  // at least, per element
};

}  // namespace

void check_ply(const std::filesystem::path& path, std::string_view data) {
    if (data.size() < 3 || !text::equals_ignore_case(data.substr(0, 3), "ply")) return;
    std::vector<Element> elements;
    bool binary = false;
    std::size_t pos = 0;
    std::size_t data_start = std::string_view::npos;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string_view::npos) end = data.size();
        const std::string_view line = data.substr(pos, end - pos);
        pos = end + 1;
        std::size_t at = 0;
        const std::string_view keyword = next_token(line, at);
        if (keyword == "end_header") {
            data_start = std::min(pos, data.size());
            break;
        }
        if (keyword == "format") {
            binary = next_token(line, at).substr(0, 7) == "binary_";
        } else if (keyword == "element") {
            Element element;
            element.name = std::string(next_token(line, at));
            // assimp reads counts as 32-bit numbers; a larger one is no count.
            auto count = parse_integer(next_token(line, at));
            if (count && *count > 0xffffffffLL) {
                fail_file(path, "the header declares " + std::to_string(*count) + " of element '" + element.name +
                                    "', more than the file can hold");
            }
            element.count = count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
            elements.push_back(std::move(element));
        } else if (keyword == "property" && !elements.empty()) {
            std::string_view type = next_token(line, at);
            if (type == "list") type = next_token(line, at);  // the count's type
            elements.back().values += 1;
            elements.back().binary_bytes += type_size(type);
        }
    }
    if (data_start == std::string_view::npos) return;  // no header: assimp refuses the file

    unsigned __int128 needed = 0;
    std::string declared;
    for (const Element& element : elements) {
        const std::uint64_t values = std::max<std::uint64_t>(element.values, 1);
        const std::uint64_t bytes = binary ? std::max<std::uint64_t>(element.binary_bytes, 1) : 2 * values;
        needed += static_cast<unsigned __int128>(element.count) * bytes;
        if (!declared.empty()) declared += ", ";
        declared += std::to_string(element.count) + " " + element.name;
    }
    // The last ASCII value needs no separator.
    if (!binary && needed > 0) needed -= 1;
    const std::uint64_t rest = data.size() - data_start;
    if (needed > rest) {
        fail_file(path, "the header declares " + declared + ", more than the " + std::to_string(rest) +
                            " bytes after it can hold");
    }
}

}  // namespace morvek::meshes
