#pragma once

#include <stdexcept>
#include <string>

namespace morvek {

// The library's error: a short category (`type`, such as "frame") and a
// human-readable `message`, rendered together as the runtime error's text.
class MorvekError : public std::runtime_error {
public:
    MorvekError(const std::string& type, const std::string& message);

    std::string type;
    std::string message;
};

// Thrown when a project cannot be loaded.
class MorvekLoadProjectError : public MorvekError {
public:
    using MorvekError::MorvekError;
};

}  // namespace morvek
