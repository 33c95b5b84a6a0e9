/*
 * Copies an environment variable's value into a string, or returns nothing when it is unset.
 */
#include "module/core/env.hpp"

#include <cstdlib>

namespace morvek::utils {

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace morvek::utils
