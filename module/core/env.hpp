#pragma once

#include <optional>
#include <string>

namespace morvek::utils {

// The value of an environment variable; empty when it is not set (a variable
// set to "" is present and empty).
std::optional<std::string> get_env(const std::string& name);

}  // namespace morvek::utils
