#pragma once

// Views: Python objects that refer to a value stored inside another native
// object (pybind11's reference_internal policy) instead of owning a copy. A
// view must never reach storage that was freed or now holds a value of
// another type. Before such storage changes, the views into it are detached:
// each is given its own copy of the value it showed, which it keeps alive
// (and frees) itself; views reached through a detached view follow it into
// the copy.
//
//   def_view_property(cls, "start", &Motion::start, doc)
//
// binds a member whose getter hands out views (of the member, of a variant's
// active alternative, of a vector's items) and whose setter detaches exactly
// the views that the assignment would leave dangling. A member of another
// class that the bindings also hand out as views is named once in
// `ViewMembers`, so that detaching follows it.
//
// The views' holders are never touched: a detached view keeps its copy as a
// keep-alive patient, so this works for classes held by std::unique_ptr and
// std::shared_ptr alike.

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

// The lookups below read pybind11's registry of instances and its keep-alive
// lists, which are not public API: check them again before moving to another
// pybind11 release.
static_assert(PYBIND11_VERSION_HEX == 0x020D0600, "the view facility is written against pybind11 2.13.6");

namespace morvek::bindings {

// The members of T that the bindings hand out as views, as member pointers:
// specialise with `static constexpr auto list = std::make_tuple(&T::a, ...);`
// in bindings/view_members.hpp (included below), so that every user of the
// facility sees the same list. Members not listed are never viewed.
template <typename T>
struct ViewMembers {
    static constexpr std::tuple<> list{};
};

namespace views_detail {

namespace pyd = pybind11::detail;

template <typename T>
struct is_variant : std::false_type {};
template <typename... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T, typename F>
void for_each_member(T& from, T& to, F&& f) {
    std::apply([&](auto... member) { (f(from.*member, to.*member), ...); }, ViewMembers<T>::list);
}

template <typename T, typename F>
void for_each_member(T& value, F&& f) {
    std::apply([&](auto... member) { (f(value.*member), ...); }, ViewMembers<T>::list);
}

// The views of the class registered as `tinfo` whose value is at `address`.
// A view of another class at the same address (a first member, a base) is not
// one of them.
inline std::vector<pyd::instance*> find(void* address, const pyd::type_info* tinfo) {
    std::vector<pyd::instance*> found;
    pyd::with_instance_map(address, [&](pyd::instance_map& instances) {
        auto range = instances.equal_range(address);
        for (auto it = range.first; it != range.second; ++it) {
            pyd::instance* inst = it->second;
            if (inst->owned) continue;
            for (auto& v_h : pyd::values_and_holders(inst)) {
                if (v_h.type == tinfo && v_h.value_ptr() == address) {
                    found.push_back(inst);
                    break;
                }
            }
        }
    });
    return found;
}

inline void point_at(pyd::instance* inst, const pyd::type_info* tinfo, void* from, void* to) {
    pyd::deregister_instance(inst, from, tinfo);
    inst->get_value_and_holder(tinfo).value_ptr() = to;
    pyd::register_instance(inst, to, tinfo);
}

template <typename T>
bool may_have_views();

template <typename Variant, std::size_t... I>
bool any_alternative_may_have_views(std::index_sequence<I...>) {
    return (may_have_views<std::variant_alternative_t<I, Variant>>() || ...);
}

template <typename T, typename... Members>
bool any_member_may_have_views(Members... member) {
    return (may_have_views<std::remove_reference_t<decltype(std::declval<T&>().*member)>>() || ...);
}

// Can a value of type T, or anything inside it, be a view? Asked only after
// the module has registered its classes; the answer is kept per type.
template <typename T>
bool may_have_views() {
    if constexpr (is_variant<T>::value) {
        return any_alternative_may_have_views<T>(std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (is_vector<T>::value || is_optional<T>::value) {
        return may_have_views<typename T::value_type>();
    } else if constexpr (std::is_class_v<T>) {
        static const bool result =
            pyd::get_type_info(typeid(T)) != nullptr ||
            std::apply([](auto... member) { return any_member_may_have_views<T>(member...); }, ViewMembers<T>::list);
        return result;
    } else {
        return false;
    }
}

// Moves the views of `from`, and of everything inside it, to the equal value `to`.
template <typename T>
void retarget(T& from, T& to) {
    if constexpr (is_variant<T>::value) {
        if (from.valueless_by_exception() || from.index() != to.index()) return;
        std::visit([&](auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            retarget(alternative, std::get<A>(to));
        }, from);
    } else if constexpr (is_vector<T>::value) {
        if (!may_have_views<T>()) return;
        for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) retarget(from[i], to[i]);
    } else if constexpr (is_optional<T>::value) {
        if (from && to) retarget(*from, *to);
    } else if constexpr (std::is_class_v<T>) {
        if (const pyd::type_info* tinfo = pyd::get_type_info(typeid(T))) {
            for (pyd::instance* inst : find(&from, tinfo)) point_at(inst, tinfo, &from, &to);
        }
        for_each_member(from, to, [](auto& a, auto& b) { retarget(a, b); });
    }
}

template <typename T>
void delete_value(void* value) {
    delete static_cast<T*>(value);
}

}  // namespace views_detail

// Detaches every view of `stored` and of everything inside it: each view of
// `stored` gets its own copy, views reached through it follow into the copy,
// the remaining views inside get copies of their own. Call it before
// `stored` is destroyed or holds another value.
template <typename T>
void detach_views(T& stored) {
    namespace vd = views_detail;
    namespace pyd = pybind11::detail;
    if constexpr (vd::is_variant<T>::value) {
        if (!stored.valueless_by_exception()) std::visit([](auto& alternative) { detach_views(alternative); }, stored);
    } else if constexpr (vd::is_vector<T>::value) {
        if (!vd::may_have_views<T>()) return;
        for (auto& item : stored) detach_views(item);
    } else if constexpr (vd::is_optional<T>::value) {
        if (stored) detach_views(*stored);
    } else if constexpr (std::is_class_v<T>) {
        if (const pyd::type_info* tinfo = pyd::get_type_info(typeid(T))) {
            for (pyd::instance* inst : vd::find(&stored, tinfo)) {
                auto* copy = new T(stored);
                pybind11::capsule owner(copy, &vd::delete_value<T>);
                vd::point_at(inst, tinfo, &stored, copy);
                pyd::add_patient(reinterpret_cast<PyObject*>(inst), owner.ptr());
                vd::for_each_member(stored, *copy, [](auto& a, auto& b) { vd::retarget(a, b); });
            }
        }
        vd::for_each_member(stored, [](auto& member) { detach_views(member); });
    }
}

// Detaches the views into `current` that assigning `next` to it would leave
// dangling, and keeps the rest: a value replaced by one of the same type
// keeps its storage and its views, which then show the new value. A vector's
// items are always detached (its storage may move), so is a variant's
// alternative that changes type and an optional that becomes empty.
template <typename T>
void detach_views_before_assign(T& current, const T& next) {
    namespace vd = views_detail;
    if constexpr (vd::is_variant<T>::value) {
        if (current.valueless_by_exception()) return;
        if (current.index() != next.index()) {
            detach_views(current);
            return;
        }
        std::visit([&](auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            detach_views_before_assign(alternative, std::get<A>(next));
        }, current);
    } else if constexpr (vd::is_vector<T>::value) {
        detach_views(current);
    } else if constexpr (vd::is_optional<T>::value) {
        if (current && next) {
            detach_views_before_assign(*current, *next);
        } else if (current) {
            detach_views(*current);
        }
    } else if constexpr (std::is_class_v<T>) {
        std::apply([&](auto... member) { (detach_views_before_assign(current.*member, next.*member), ...); },
                   ViewMembers<T>::list);
    }
}

// Binds `member` as a property whose getter hands out views into the owner
// (a variant as a view of its active alternative, a vector as a new list of
// views of its items) and whose setter copies the value in, detaching first
// the views that the assignment would leave dangling.
template <typename Class, typename Base, typename Member, typename... Extra>
Class& def_view_property(Class& cls, const char* name, Member Base::*member, const Extra&... extra) {
    using Owner = typename Class::type;
    static_assert(std::is_base_of_v<Base, Owner>, "the member must belong to the bound class");
    return cls.def_property(
        name, [member](Owner& owner) -> Member& { return owner.*member; },
        [member](Owner& owner, const Member& value) {
            Member copy(value);  // `value` may be a view into the member itself
            detach_views_before_assign(owner.*member, copy);
            owner.*member = std::move(copy);
        },
        extra...);
}

// The read-only form: views into a member that Python cannot assign.
template <typename Class, typename Base, typename Member, typename... Extra>
Class& def_view_property_readonly(Class& cls, const char* name, Member Base::*member, const Extra&... extra) {
    using Owner = typename Class::type;
    static_assert(std::is_base_of_v<Base, Owner>, "the member must belong to the bound class");
    return cls.def_property_readonly(
        name, [member](Owner& owner) -> Member& { return owner.*member; }, extra...);
}

}  // namespace morvek::bindings

#include "bindings/view_members.hpp"  // IWYU pragma: export
