#pragma once

#include <pybind11/pybind11.h>

namespace morvek::bindings {

// Rows 4 (Frame), 5 (Twist) and 8 (Element) of the registration order.
void register_frame(pybind11::module_& m);
void register_twist(pybind11::module_& m);
void register_element(pybind11::module_& m);

}  // namespace morvek::bindings
