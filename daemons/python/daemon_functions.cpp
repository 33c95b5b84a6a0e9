#include "daemons/python/register.hpp"

#include <pybind11/stl.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemons/relay.hpp"
#include "daemons/telemetry.hpp"
#include "module/core/log.hpp"

namespace py = pybind11;

namespace morvek::daemons {

namespace detail::daemon_functions {

// Hands `sys.argv` (str items as UTF-8, or bytes) to a daemon's main function
// as argc/argv and returns its result. Any other item raises the cast error
// before the daemon runs. A state directory holding a NUL character is
// refused with 1 and an error line of `component`: the daemon would see its
// path only up to the NUL, another directory. The interpreter lock stays held
// throughout.
template <class Main>
int run_with_sys_argv(const char* component, Main main) {
    const auto arguments =
        py::module_::import("sys").attr("argv").cast<std::vector<std::string>>();
    if (arguments.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("sys.argv has too many items");
    }
    if (arguments.size() >= 2 && arguments[1].find('\0') != std::string::npos) {
        log::log_error(component, "State directory refused: its path holds a NUL character.");
        return 1;
    }
    std::vector<const char*> pointers;
    pointers.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    return main(static_cast<int>(pointers.size()), pointers.data());
}

}  // namespace detail::daemon_functions

void register_start_studio_daemon(py::module_& module) {
    module.def("start_studio_daemon", [] {
        return detail::daemon_functions::run_with_sys_argv(
            "studio",
            [](int argc, const char* const* argv) { return studio::start_daemon(argc, argv); });
    });
}

void register_start_telemetry_daemon(py::module_& module) {
    module.def("start_telemetry_daemon", [] {
        return detail::daemon_functions::run_with_sys_argv(
            "telemetry",
            [](int argc, const char* const* argv) { return run_telemetry_daemon(argc, argv); });
    });
}

}  // namespace morvek::daemons
