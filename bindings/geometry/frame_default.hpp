#pragma once

// Keyword default for every Frame parameter that defaults to the identity pose
// (or another fixed pose): the value is a new Python Frame made at registration,
// the text shown in signatures is "Frame()". Frame must be registered first;
// otherwise pybind11 clears the conversion error and refuses the definition later
// with its message for an unconvertible default.

#include <pybind11/pybind11.h>

#include <morvek/frame.hpp>

namespace morvek::bindings {

inline pybind11::arg_v arg_v_frame_default(const char* name, const morvek::Frame& pose = morvek::Frame::Identity()) {
    return pybind11::arg_v(name, pose, "Frame()");
}

}  // namespace morvek::bindings
