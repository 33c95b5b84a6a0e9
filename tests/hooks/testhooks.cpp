// A test-only extension module built with the same entry as `morvek`: it lets
// the tests throw native errors through a bound call and make the entry's
// registration fail on demand (MORVEK_TESTHOOKS_FAIL).
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <memory>
#include <vector>

#include <pybind11/stl.h>

#include <morvek/error.hpp>
#include <morvek/obstacle.hpp>

#include "module/core/log.hpp"
#include "module/entry.hpp"

namespace py = pybind11;

namespace {

void throw_error(const std::string& kind, const std::string& type, const std::string& message) {
    if (kind == "morvek") {
        throw morvek::MorvekError(type, message);
    }
    if (kind == "load_project") {
        throw morvek::MorvekLoadProjectError(type, message);
    }
    if (kind == "runtime") {
        throw std::runtime_error(message);
    }
    throw std::invalid_argument("unknown kind: " + kind);
}

void registration(py::module_& m) {
    const char* fail = std::getenv("MORVEK_TESTHOOKS_FAIL");
    const std::string mode = fail != nullptr ? fail : "";
    if (mode == "runtime") {
        throw std::runtime_error("registration failed on purpose");
    }
    if (mode == "morvek") {
        throw morvek::MorvekError("hooks", "registration failed on purpose");
    }
    if (mode == "python") {
        m.attr("__dict__") = py::none();  // a failing attribute assignment
    }
    m.def("throw_error", &throw_error, py::arg("kind"), py::arg("type"), py::arg("message"));
    m.def("log_warn", &morvek::log::log_warn);
    m.def("log_error", &morvek::log::log_error);
    // Obstacle arguments, for the implicit conversions of shapes into Obstacle
    // (import morvek first).
    m.def("obstacle_argument", [](std::shared_ptr<morvek::Obstacle> o) { return o; }, py::arg("obstacle"));
    m.def("obstacle_list_argument", [](std::vector<std::shared_ptr<morvek::Obstacle>> v) { return v; },
          py::arg("obstacles"));
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_morvek_testhooks", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__morvek_testhooks() {
    return morvek::module::enter_module(definition, registration);
}
