#pragma once

// A union (std::variant) is the one list of its alternatives: these helpers
// let the library and the bindings walk that list instead of repeating it.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvek {

template <typename T>
struct TypeTag {
    using type = T;
};

namespace alternatives_detail {

template <typename Variant, typename F, std::size_t... I>
constexpr void for_each(F&& f, std::index_sequence<I...>) {
    (f(TypeTag<std::variant_alternative_t<I, Variant>>{}), ...);
}

template <typename T, typename Variant>
struct is_alternative : std::false_type {};
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};

}  // namespace alternatives_detail

// Calls f(TypeTag<A>{}) for each alternative A of Variant, in index order.
template <typename Variant, typename F>
constexpr void for_each_alternative(F&& f) {
    alternatives_detail::for_each<Variant>(std::forward<F>(f), std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <typename T, typename Variant>
inline constexpr bool is_alternative_v = alternatives_detail::is_alternative<T, Variant>::value;

}  // namespace morvek

namespace morvek {

namespace alternatives_detail {

template <typename Variant, typename... More>
struct extended;
template <typename... Ts, typename... More>
struct extended<std::variant<Ts...>, More...> {
    using type = std::variant<Ts..., More...>;
};

}  // namespace alternatives_detail

// A union holding every alternative of Variant, in order, then More.
template <typename Variant, typename... More>
using extended_variant_t = typename alternatives_detail::extended<Variant, More...>::type;

}  // namespace morvek
