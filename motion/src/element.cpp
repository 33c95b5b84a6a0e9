/*
 * Stores an element's name, origin frame and tags, and answers tag queries with ASCII
 * case-insensitive matching. A tag matches either a whole stored tag or the part before the first
 * '=' of a stored tag, and get_parameter returns the text after that '='.
 */
#include <morvek/element.hpp>

#include <utility>

namespace morvek {

namespace {

// Only the letters A to Z are folded; every other byte, non-ASCII ones included, compares as it
// is.
char lower_ascii(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool equal_ignoring_case(const char* lhs, std::size_t lhs_size, const std::string& rhs) {
    if (lhs_size != rhs.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lhs_size; ++i) {
        if (lower_ascii(lhs[i]) != lower_ascii(rhs[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

Element::Element(std::string name, const Frame& origin, std::vector<std::string> tags)
    : name(std::move(name)), origin(origin), tags(std::move(tags)) {}

bool Element::has_tag(const std::string& tag) const {
    for (const auto& stored : tags) {
        if (equal_ignoring_case(stored.data(), stored.size(), tag)) {
            return true;
        }
        const auto separator = stored.find('=');
        // For a stored "speed=5", asking for "speed" matches here, while asking for "speed=5"
        // already matched the whole tag above.
        if (separator != std::string::npos && equal_ignoring_case(stored.data(), separator, tag)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> Element::get_parameter(const std::string& tag) const {
    for (const auto& stored : tags) {
        const auto separator = stored.find('=');
        if (separator != std::string::npos && equal_ignoring_case(stored.data(), separator, tag)) {
            return stored.substr(separator + 1);
        }
    }
    return std::nullopt;
}

}  // namespace morvek
