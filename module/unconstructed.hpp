#pragma once

#include <pybind11/pybind11.h>

namespace morvek::module {

// Makes every class of the module refuse, with TypeError, the use of an
// instance whose native value was never built (`Cls.__new__(Cls)`, or a
// pickle that never reaches `__setstate__`). Called once, after every class
// and function of `module` and its submodules is registered.
void guard_unconstructed_instances(pybind11::module_& module);

}  // namespace morvek::module
