#pragma once

// JSON writes NaN and infinity as null, which Studio would read as "none":
// every payload and run the library builds is checked before it is sent.

#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace morvek::studio {

inline bool all_finite(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const nlohmann::json& item : value) {
            if (!all_finite(item)) return false;
        }
    }
    return true;
}

// `data` unchanged; std::invalid_argument naming `action` when it holds a
// number that is not finite.
inline nlohmann::json require_finite(nlohmann::json data, const std::string& action) {
    if (!all_finite(data)) {
        throw std::invalid_argument("the action \"" + action +
                                    "\" holds a value that is not a finite number (NaN or infinity)");
    }
    return data;
}

}  // namespace morvek::studio
