#pragma once

// Lists of numbers, and lists of such lists, returned to Python whole (a
// trajectory's samples). pybind11's own list caster turns an allocation that
// fails into "Unable to convert function return value to a Python type"
// (TypeError); a member that returns `NumberList{&values}` instead raises
// the MemoryError, with the same signature text ("list[float]",
// "list[list[float]]"), and frees what it had made.

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace morvek::bindings {

// The values to convert, owned by the caller.
template <typename Values>
struct NumberList {
    const Values* values;
};

namespace detail::number_lists {

inline PyObject* to_python(double value) { return PyFloat_FromDouble(value); }

// A new list, or null with the Python error set.
template <typename Item>
PyObject* to_python(const std::vector<Item>& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = to_python(items[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

}  // namespace detail::number_lists

}  // namespace morvek::bindings

namespace pybind11::detail {

template <typename Values>
struct type_caster<morvek::bindings::NumberList<Values>> {
    static constexpr auto name = make_caster<Values>::name;

    static handle cast(const morvek::bindings::NumberList<Values>& list, return_value_policy, handle) {
        PyObject* result = morvek::bindings::detail::number_lists::to_python(*list.values);
        if (!result) throw error_already_set();
        return result;
    }
};

}  // namespace pybind11::detail
