#pragma once

#include <pybind11/pybind11.h>

namespace morvek::module {

// Fills the main module: docstring, version, exceptions, then every class,
// submodule and function in their fixed order.
void register_morvek_module(pybind11::module_& module);

}  // namespace morvek::module
