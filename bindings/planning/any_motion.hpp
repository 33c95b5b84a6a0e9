#pragma once

// AnyMotion, the union of the five motion requests, to and from Python.
// pybind11's own variant conversion needs a default-constructible variant,
// which this one is not (a BimanualMotion needs its robot); this one holds the
// value in an optional and otherwise converts the same way:
// - from Python: the five classes in the union's order, first without implicit
//   conversions, then with them; the first that accepts the object gives a
//   copy of its native motion, so later changes to the object do not reach it.
// - to Python: a new object of the alternative's class, the value moved in.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <pybind11/pybind11.h>

#include <morvek/planner.hpp>

namespace pybind11::detail {

// "Union[BimanualMotion, LinearMotion, ...]" in the union's order.
template <std::size_t... I>
constexpr auto any_motion_name(std::index_sequence<I...>) {
    return const_name("Union[") + concat(make_caster<std::variant_alternative_t<I, morvek::AnyMotion>>::name...) +
           const_name("]");
}

template <>
class type_caster<morvek::AnyMotion> {
public:
    static constexpr auto name = any_motion_name(std::make_index_sequence<std::variant_size_v<morvek::AnyMotion>>());

    bool load(handle src, bool convert) {
        if (src.is_none()) return false;  // no motion: never a null reference
        if (convert && load_alternative<0>(src, false)) return true;
        return load_alternative<0>(src, convert);
    }

    template <typename Motion>
    static handle cast(Motion&& src, return_value_policy policy, handle parent) {
        return std::visit(
            [&](auto&& motion) {
                using Alternative = std::decay_t<decltype(motion)>;
                return make_caster<Alternative>::cast(std::forward<decltype(motion)>(motion), policy, parent);
            },
            std::forward<Motion>(src));
    }

    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

    operator morvek::AnyMotion&() & { return *value; }
    operator morvek::AnyMotion&&() && { return std::move(*value); }
    operator morvek::AnyMotion*() { return &*value; }

private:
    template <std::size_t I>
    bool load_alternative(handle src, bool convert) {
        if constexpr (I == std::variant_size_v<morvek::AnyMotion>) {
            return false;
        } else {
            using Alternative = std::variant_alternative_t<I, morvek::AnyMotion>;
            make_caster<Alternative> caster;
            if (caster.load(src, convert)) {
                value.emplace(std::in_place_index<I>, cast_op<const Alternative&>(caster));
                return true;
            }
            return load_alternative<I + 1>(src, convert);
        }
    }

    std::optional<morvek::AnyMotion> value;
};

}  // namespace pybind11::detail
