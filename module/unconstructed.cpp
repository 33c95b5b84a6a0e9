// Instances used before construction. `Cls.__new__(Cls)`, and a pickle of
// protocol 2 or later that carries no state (it calls `__new__` and never
// `__setstate__`), make an instance of a bound class whose native value was
// never built. pybind11 leaves that instance's value pointer empty and, at
// the first use that converts the instance into its C++ value, allocates the
// value's memory through the class's `operator_new` hook and hands the bound
// function that uninitialised memory. Every class of the module points that
// hook at a function that raises TypeError instead; as every conversion into
// the value goes through it (`self` of a method, property or operator, and
// the instance passed as an argument, alone or inside a list), the rule holds
// for every member, present and future, without a check in any of them.
// `__init__` and `__setstate__` build the value in place without the hook:
// both still turn such an instance into a complete one.
//
// A conversion into the class's shared pointer (a function taking a
// `std::shared_ptr<T>`) never reaches the hook: pybind11 refuses an instance
// without a holder there itself, with RuntimeError.
//
// One class differs: an instance of the future of an asynchronous plan
// without a value is a handle without state, which the class defines (its
// `get`, `wait` and `__next__` raise the standard library's RuntimeError).

#include "module/unconstructed.hpp"

#include <array>
#include <cstddef>
#include <future>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>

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

// The future's value without state. pybind11 frees a value it allocated
// through the hook without running its destructor, which a future without
// state does not need.
void* future_without_state(std::size_t size) { return new (::operator new(size)) FutureTrajectory(); }

bool module_class(const py::detail::type_info& info) {
    const py::object module = py::handle(reinterpret_cast<PyObject*>(info.type)).attr("__module__");
    if (!py::isinstance<py::str>(module)) return false;
    const std::string name = py::str(module);
    return name == "morvek" || name.rfind("morvek.", 0) == 0;
}

}  // namespace

void guard_unconstructed_instances() {
    std::size_t used = 0;
    const auto guard = [&](py::detail::type_info& info) {
        if (!module_class(info)) return;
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
}

}  // namespace morvek::module
