// Instances used before construction. `Cls.__new__(Cls)`, and a pickle of
// protocol 2 or later that carries no state (it calls `__new__` and never
// `__setstate__`), make an instance of a bound class whose native value was
// never built: pybind11 leaves its value pointer empty. Every use of such an
// instance raises TypeError, in two places that every call passes through:
//
// - each bound function of the module (methods, properties, operators,
//   module functions) first looks at its arguments: an instance without a
//   value is refused before any is converted, whether the function would
//   take its value or its shared pointer (`self` of a constructor, which
//   builds it, excepted);
// - an instance reached otherwise (inside a list, a union, an optional) is
//   converted into its value by pybind11, which allocates a missing value
//   through the class's `operator_new` hook and would hand the function that
//   uninitialised memory: the hook raises instead.
//
// `__init__` and `__setstate__` build the value in place: both still turn
// such an instance into a complete one.
//
// One class differs: an instance of the future of an asynchronous plan
// without a value is a handle without state, which the class defines (its
// `get`, `wait` and `__next__` raise the standard library's RuntimeError).

#include "module/unconstructed.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <morvek/planning_error.hpp>
#include <morvek/trajectory.hpp>

namespace py = pybind11;

static_assert(PYBIND11_VERSION_HEX == 0x020D0600,
              "the guard of unconstructed instances is written against pybind11 2.13.6");

namespace morvek::module {

namespace {

using FutureTrajectory = std::shared_future<Expected<Trajectory>>;

// One hook per class, so that the error names the class: a hook receives the
// value's size alone. More classes than hooks share a last one that names
// none.
constexpr std::size_t kNamedHooks = 256;

std::array<PyTypeObject*, kNamedHooks> hooked_classes{};

[[noreturn]] void refuse(PyTypeObject* type) {
    std::string name = "the object";
    if (type) {
        name = py::str(py::handle(reinterpret_cast<PyObject*>(type)).attr("__qualname__"));
        name += " object";
    }
    throw py::type_error(name +
                         " was never initialised: it was created by __new__ without __init__ or __setstate__");
}

// The future's value without state, made at its first conversion. pybind11
// frees a value it allocated through the hook without running its
// destructor, which a future without state does not need.
void* future_without_state(std::size_t size) { return new (::operator new(size)) FutureTrajectory(); }

// --- The arguments of every bound function.

using Impl = py::handle (*)(py::detail::function_call&);

// The checked functions' own implementations, by record: an open-addressing
// table filled once at registration and read on every call, where a node-based
// map's division and pointer chase cost as much as the argument check itself.
class Implementations {
public:
    void add(const py::detail::function_record* record, Impl impl) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(record, impl);
    }

    Impl at(const py::detail::function_record* record) const {
        for (std::size_t i = slot(record);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].first == record) return slots_[i].second;
            if (!slots_[i].first) throw std::logic_error("a bound function that was never guarded");
        }
    }

private:
    std::size_t slot(const void* record) const {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(record) * 0x9E3779B97F4A7C15ull) >>
                                        (64 - bits_));
    }

    void place(const py::detail::function_record* record, Impl impl) {
        std::size_t i = slot(record);
        while (slots_[i].first) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = {record, impl};
        ++used_;
    }

    void grow() {
        std::vector<std::pair<const py::detail::function_record*, Impl>> old(std::size_t{1} << ++bits_);
        old.swap(slots_);
        used_ = 0;
        for (const auto& [record, impl] : old) {
            if (record) place(record, impl);
        }
    }

    std::vector<std::pair<const py::detail::function_record*, Impl>> slots_;
    std::size_t used_ = 0;
    unsigned bits_ = 0;
};

Implementations& checked_functions() {
    static auto* functions = new Implementations();
    return *functions;
}

bool without_value(py::handle argument) {
    static const auto base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (!PyObject_TypeCheck(argument.ptr(), base)) return false;
    const auto* inst = reinterpret_cast<py::detail::instance*>(argument.ptr());
    // One value (no multiple inheritance): read in place, without looking up
    // the instance's types, which costs more than the call being guarded.
    if (inst->simple_layout && inst->simple_value_holder[0]) return false;
    for (const auto& v_h : py::detail::values_and_holders(const_cast<py::detail::instance*>(inst))) {
        if (!v_h.value_ptr() && v_h.type->operator_new != &future_without_state) return true;
    }
    return false;
}

py::handle checked_call(py::detail::function_call& call) {
    // A constructor's `self` is the instance it builds.
    for (std::size_t i = call.func.is_constructor ? 1 : 0; i < call.args.size(); ++i) {
        if (without_value(call.args[i])) refuse(Py_TYPE(call.args[i].ptr()));
    }
    return checked_functions().at(&call.func)(call);
}

void check_function(py::handle function) {
    function = py::detail::get_function(function);
    if (!function || !PyCFunction_Check(function.ptr())) return;
    py::handle self = PyCFunction_GET_SELF(function.ptr());
    if (!self || !py::isinstance<py::capsule>(self)) return;
    const auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(capsule)) return;
    for (auto* record = capsule.get_pointer<py::detail::function_record>(); record; record = record->next) {
        if (record->impl == &checked_call) continue;  // reached again (a base's member)
        checked_functions().add(record, record->impl);
        record->impl = &checked_call;
    }
}

// The functions among a class's or a module's attributes, properties'
// accessors included.
void check_functions_of(py::handle scope) {
    for (const auto& item : py::dict(scope.attr("__dict__"))) {
        const py::handle value = item.second;
        if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            check_function(value.attr("fget"));
            check_function(value.attr("fset"));
        } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
            check_function(value.attr("__func__"));
        } else {
            check_function(value);
        }
    }
}

// --- Values reached otherwise: the hook that allocates a missing value.

template <std::size_t I>
void* refuse_value(std::size_t) {
    refuse(hooked_classes[I]);
}

void* refuse_unnamed_value(std::size_t) { refuse(nullptr); }

template <std::size_t... I>
constexpr std::array<void* (*)(std::size_t), sizeof...(I)> named_hooks(std::index_sequence<I...>) {
    return {&refuse_value<I>...};
}

constexpr auto kHooks = named_hooks(std::make_index_sequence<kNamedHooks>{});

bool module_class(const py::detail::type_info& info) {
    const py::object module = py::handle(reinterpret_cast<PyObject*>(info.type)).attr("__module__");
    if (!py::isinstance<py::str>(module)) return false;
    const std::string name = py::str(module);
    return name == "morvek" || name.rfind("morvek.", 0) == 0;
}

}  // namespace

void guard_unconstructed_instances(py::module_& module) {
    std::size_t used = 0;
    const auto guard = [&](py::detail::type_info& info) {
        if (!module_class(info)) return;
        check_functions_of(py::handle(reinterpret_cast<PyObject*>(info.type)));
        if (*info.cpptype == typeid(FutureTrajectory)) {
            info.operator_new = &future_without_state;
        } else if (used < kNamedHooks) {
            hooked_classes[used] = info.type;
            info.operator_new = kHooks[used++];
        } else {
            info.operator_new = &refuse_unnamed_value;
        }
    };
    for (auto& entry : py::detail::get_internals().registered_types_cpp) guard(*entry.second);
    for (auto& entry : py::detail::get_local_internals().registered_types_cpp) guard(*entry.second);

    check_functions_of(module);
    for (const auto& item : py::dict(module.attr("__dict__"))) {
        if (PyModule_Check(item.second.ptr())) check_functions_of(item.second);
    }
}

}  // namespace morvek::module
