#pragma once

#include <cstdint>

namespace morvek {

// The library's release, read by the module for `__version__`.
struct VersionNumber {
    std::uint64_t major;
    std::uint64_t minor;
    std::uint64_t patch;
};

extern const VersionNumber version_number;

}  // namespace morvek
