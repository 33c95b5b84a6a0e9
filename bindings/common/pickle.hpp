#pragma once

// Pickled state of a plain value whose state is a few single-precision
// members: `float_state(&Box::x, &Box::y, &Box::z)` gives the py::pickle
// pair that saves the members as a tuple of floats, in the order given, and
// restores them narrowed to single precision. The tuple is read by position
// without a length check: a missing item raises IndexError, an item that
// does not convert the cast error.

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include <morvek/error.hpp>
#include <morvek/shapes.hpp>

namespace morvek::bindings {

namespace detail {

template <typename Item>
Item state_item(const pybind11::tuple& state, std::size_t index, const char* type) {
    try {
        return state[index].template cast<Item>();
    } catch (const pybind11::cast_error&) {
        const std::string given = pybind11::str(pybind11::type::handle_of(state[index]).attr("__name__"));
        throw MorvekError("pickle", "Item " + std::to_string(index) + " of the pickled state of " + type +
                                        " cannot be read: it is a " + given + ".");
    }
}

template <typename... Items, std::size_t... I>
std::tuple<Items...> state_items(const pybind11::tuple& state, const char* type, std::index_sequence<I...>) {
    // Braced initialisation: the items are read in order.
    return std::tuple<Items...>{state_item<Items>(state, I, type)...};
}

}  // namespace detail

// The items of the pickled state of `type`, which holds exactly one item of
// each of `Items`, in order. Any other state raises MorvekError "pickle"
// naming the type and the item at fault, rather than IndexError or a cast
// error; extra items are refused rather than ignored.
template <typename... Items>
std::tuple<Items...> state_items(const pybind11::tuple& state, const char* type) {
    if (state.size() != sizeof...(Items)) {
        throw MorvekError("pickle", std::string("The pickled state of ") + type + " must hold " +
                                        std::to_string(sizeof...(Items)) + " items, got " +
                                        std::to_string(state.size()) + ".");
    }
    return detail::state_items<Items...>(state, type, std::index_sequence_for<Items...>{});
}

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
