/*
 * Builds an element from its name, origin frame and tags, and matches tags without regard to case
 * through text::equals_ignore_case. has_tag accepts a whole stored tag or its key before the first
 * '='; get_parameter returns the value after the first '=' of the first tag whose key matches.
 */
#include <morvek/element.hpp>

#include <utility>

#include <morvek/text.hpp>

namespace morvek {

namespace {

// Does the first `size` bytes of `stored` name `tag`?
bool names(const std::string& stored, std::size_t size, const std::string& tag) {
    // substr clamps `size` to the string's length, so passing stored.size() compares the whole
    // tag.
    return text::equals_ignore_case(std::string_view(stored).substr(0, size), tag);
}

}  // namespace

Element::Element(std::string name, const Frame& origin, std::vector<std::string> tags)
    : name(std::move(name)), origin(origin), tags(std::move(tags)) {}

bool Element::has_tag(const std::string& tag) const {
    for (const auto& stored : tags) {
        if (names(stored, stored.size(), tag)) {
            return true;
        }
        const auto separator = stored.find('=');
        if (separator != std::string::npos && names(stored, separator, tag)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> Element::get_parameter(const std::string& tag) const {
    for (const auto& stored : tags) {
        const auto separator = stored.find('=');
        if (separator != std::string::npos && names(stored, separator, tag)) {
            return stored.substr(separator + 1);
        }
    }
    return std::nullopt;
}

}  // namespace morvek
