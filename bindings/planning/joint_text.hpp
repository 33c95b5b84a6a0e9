#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace morvek::bindings {

// Joint values with at most 4 significant digits, separated by ", ".
inline std::string format_joint_vector(const std::vector<double>& values) {
    std::ostringstream out;
    out.precision(4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out << ", ";
        out << values[i];
    }
    return out.str();
}

}  // namespace morvek::bindings
