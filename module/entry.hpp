#pragma once

#include <pybind11/pybind11.h>

namespace morvek::module {

using Registration = void (*)(pybind11::module_&);

// The body of an extension module's init function: refuses interpreters other
// than CPython 3.8, creates the module from `definition` and fills it with
// `registration`. Returns a new reference, or nullptr with ImportError set.
PyObject* enter_module(PyModuleDef& definition, Registration registration);

}  // namespace morvek::module
