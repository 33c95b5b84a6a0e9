#pragma once

namespace morvek::utils {

// True when `version` (as Py_GetVersion() gives it) is a 3.8 interpreter:
// "3.8" followed by a non-digit or the end, so 3.8.10 passes and 3.80 does not.
constexpr bool is_python38(const char* version) {
    return version[0] == '3' && version[1] == '.' && version[2] == '8' &&
           !(version[3] >= '0' && version[3] <= '9');
}

}  // namespace morvek::utils
