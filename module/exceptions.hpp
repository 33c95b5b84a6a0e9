#pragma once

#include <pybind11/pybind11.h>

namespace morvek::module {

// Creates the submodule `exceptions` with MorvekError and
// MorvekLoadProjectError and installs their translators.
void register_exceptions_module(pybind11::module_& module);

}  // namespace morvek::module
