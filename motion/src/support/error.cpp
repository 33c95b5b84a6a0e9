/*
 * Builds MorvekError, whose what() text puts the error type in a bracketed line above the
 * tab-indented message.
 */
#include <morvek/error.hpp>

namespace morvek {

namespace {

std::string render(const std::string& type, const std::string& message) {
    return "\n[morvek.exception." + type + "]\n\t" + message + "\n";
}

}  // namespace

MorvekError::MorvekError(const std::string& type, const std::string& message)
    : std::runtime_error(render(type, message)), type(type), message(message) {}

}  // namespace morvek
