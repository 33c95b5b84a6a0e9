/*
 * The library's version number, 0.1.0.
 */
#include <morvek/version.hpp>

namespace morvek {

const VersionNumber version_number{0, 1, 0};

}  // namespace morvek
