#pragma once

// The result of a planning call reaches Python as one object: the result
// (a Trajectory, a list of them, a PathCommand) when planning succeeded, the
// PlanningError otherwise. Only this direction exists.

#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/planning_error.hpp>

namespace pybind11::detail {

template <typename T>
struct type_caster<tl::expected<T, morvek::PlanningError>> {
    using Value = tl::expected<T, morvek::PlanningError>;
    PYBIND11_TYPE_CASTER(Value, const_name("Expected[") + make_caster<T>::name + const_name(", ") +
                                    make_caster<morvek::PlanningError>::name + const_name("]"));

    bool load(handle, bool) { return false; }

    // A temporary result is moved out; a kept one (a future's) is copied.
    static handle cast(Value&& src, return_value_policy, handle parent) {
        if (src.has_value()) return make_caster<T>::cast(std::move(*src), return_value_policy::move, parent);
        return make_caster<morvek::PlanningError>::cast(std::move(src.error()), return_value_policy::move, parent);
    }
    static handle cast(const Value& src, return_value_policy, handle parent) {
        if (src.has_value()) return make_caster<T>::cast(*src, return_value_policy::copy, parent);
        return make_caster<morvek::PlanningError>::cast(src.error(), return_value_policy::copy, parent);
    }
};

}  // namespace pybind11::detail
