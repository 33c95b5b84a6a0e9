#pragma once

#include <pybind11/pybind11.h>

namespace morvek::daemons {

// `start_studio_daemon() -> int`: runs the Studio relay with `sys.argv`.
void register_start_studio_daemon(pybind11::module_& module);

// `start_telemetry_daemon() -> int`: runs the telemetry uploader with `sys.argv`.
void register_start_telemetry_daemon(pybind11::module_& module);

}  // namespace morvek::daemons
