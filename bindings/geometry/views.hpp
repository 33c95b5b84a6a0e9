#pragma once

// Views are Python objects that refer to a value stored inside another native
// object (pybind11's reference_internal) instead of owning one. When that
// storage is about to hold another value or go away, its views must stop
// pointing at it: detach_views gives each view an owned copy of the value it
// showed, retarget_views moves views to where the value now lives.

#include <memory>
#include <typeinfo>
#include <vector>

#include <pybind11/pybind11.h>

namespace morvek::bindings {

namespace views_detail {

namespace pyd = pybind11::detail;

// The views of class T registered for the native value at `stored`.
template <typename T>
std::vector<pyd::instance*> find(T* stored, const pyd::type_info* tinfo) {
    std::vector<pyd::instance*> found;
    pyd::with_instance_map(stored, [&](pyd::instance_map& instances) {
        auto range = instances.equal_range(stored);
        for (auto it = range.first; it != range.second; ++it) {
            pyd::instance* inst = it->second;
            auto v_h = inst->get_value_and_holder(tinfo, /*throw_if_missing=*/false);
            if (v_h && !inst->owned && v_h.value_ptr() == static_cast<void*>(stored)) {
                found.push_back(inst);
            }
        }
    });
    return found;
}

}  // namespace views_detail

// Turns every view of the value at `stored` into an owner of a copy of it.
// `moved(stored, copy)` is called for each copy, so that views nested in the
// value can follow it. T must be bound with the default std::unique_ptr holder.
template <typename T, typename Moved>
void detach_views(T* stored, Moved&& moved) {
    namespace pyd = pybind11::detail;
    const pyd::type_info* tinfo = pyd::get_type_info(typeid(T));
    if (tinfo == nullptr) return;
    for (pyd::instance* inst : views_detail::find(stored, tinfo)) {
        auto v_h = inst->get_value_and_holder(tinfo);
        auto copy = std::make_unique<T>(*stored);
        T* raw = copy.get();
        pyd::deregister_instance(inst, stored, tinfo);
        v_h.value_ptr() = raw;
        new (std::addressof(v_h.template holder<std::unique_ptr<T>>())) std::unique_ptr<T>(std::move(copy));
        v_h.set_holder_constructed();
        inst->owned = true;
        pyd::register_instance(inst, raw, tinfo);
        moved(stored, raw);
    }
}

template <typename T>
void detach_views(T* stored) {
    detach_views(stored, [](T*, T*) {});
}

// Points every view of the value at `from` to the value at `to` instead.
template <typename T>
void retarget_views(T* from, T* to) {
    namespace pyd = pybind11::detail;
    const pyd::type_info* tinfo = pyd::get_type_info(typeid(T));
    if (tinfo == nullptr) return;
    for (pyd::instance* inst : views_detail::find(from, tinfo)) {
        pyd::deregister_instance(inst, from, tinfo);
        inst->get_value_and_holder(tinfo).value_ptr() = to;
        pyd::register_instance(inst, to, tinfo);
    }
}

}  // namespace morvek::bindings
