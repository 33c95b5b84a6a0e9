#pragma once

// Pickled state of a plain value whose state is a few single-precision
// members: `float_state(&Box::x, &Box::y, &Box::z)` gives the py::pickle
// pair that saves the members as a tuple of floats, in the order given, and
// restores them narrowed to single precision. The tuple is read by position
// without a length check: a missing item raises IndexError, an item that
// does not convert the cast error.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include <morvek/shapes.hpp>

namespace morvek::bindings {

template <typename T, typename... Members>
auto float_state(Members T::*... members) {
    static_assert((std::is_same_v<Members, float> && ...), "every member of the state is a float");
    return pybind11::pickle([=](const T& value) { return pybind11::make_tuple(value.*members...); },
                            [=](const pybind11::tuple& state) {
                                T value{};
                                std::size_t index = 0;
                                ((value.*members = to_float32(state[index++].template cast<double>())), ...);
                                return value;
                            });
}

}  // namespace morvek::bindings
