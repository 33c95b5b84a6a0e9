// The `drivers` submodule: the names of the driver types, the classes of the
// driver packages that are installed beside the module, and the choice of a
// driver package by type (or the simulated one when MORVEK_SIMULATED asks).

#include <array>
#include <string>
#include <tuple>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/text.hpp>

#include "bindings/register.hpp"
#include "module/core/env.hpp"

namespace py = pybind11;

// The driver type names; the values are what `load_robot_driver` selects by.
struct RobotDriverType {
    static constexpr const char* ABB = "abb";
    static constexpr const char* ABBIRC5 = "abb_irc5";
    static constexpr const char* ABBOmniCore = "abb_omnicore";
    static constexpr const char* Fanuc = "fanuc";
    static constexpr const char* Simulated = "simulated";
    static constexpr const char* Universal = "universal";
    static constexpr const char* Yaskawa = "yaskawa";
};

namespace {

constexpr std::array<const char*, 5> kCommonNames = {"Action", "ControllerStatus", "FutureResult", "Result",
                                                     "Trigger"};

struct DriverPackage {
    const char* package;
    const char* driver_class;
};

constexpr std::array<DriverPackage, 5> kDriverPackages = {{
    {"morvek_driver_abb", "ABBDriver"},
    {"morvek_driver_fanuc", "FanucDriver"},
    {"morvek_driver_simulated", "SimulatedDriver"},
    {"morvek_driver_universal", "UniversalDriver"},
    {"morvek_driver_yaskawa", "YaskawaDriver"},
}};

// Copies the common names and the driver class of one package into the
// submodule. A package that is missing or broken is skipped, so that it never
// stops `import morvek`; an interrupt or exit request raised by its import
// code is not an error of the package and goes on to the caller.
void import_driver_module(py::module_& drivers, const DriverPackage& entry) {
    try {
        py::module_ package = py::module_::import(entry.package);
        for (const char* name : kCommonNames) {
            drivers.attr(name) = package.attr(name);
        }
        drivers.attr(entry.driver_class) = package.attr(entry.driver_class);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
}

bool simulation_forced() {
    const auto value = morvek::utils::get_env("MORVEK_SIMULATED");
    return value && (morvek::text::equals_ignore_case(*value, "on") || morvek::text::equals_ignore_case(*value, "true"));
}

std::tuple<py::object, py::object, py::object> select_robot_driver(const std::string& type) {
    struct Choice {
        const char* type;
        const char* package;
        const char* driver_class;
        const char* nested;  // the controller class inside the driver class, if any
    };
    static constexpr std::array<Choice, 6> kChoices = {{
        {RobotDriverType::ABB, "morvek_driver_abb", "ABBDriver", nullptr},
        {RobotDriverType::ABBIRC5, "morvek_driver_abb", "ABBDriver", "IRC5"},
        {RobotDriverType::ABBOmniCore, "morvek_driver_abb", "ABBDriver", "OmniCore"},
        {RobotDriverType::Fanuc, "morvek_driver_fanuc", "FanucDriver", nullptr},
        {RobotDriverType::Universal, "morvek_driver_universal", "UniversalDriver", nullptr},
        {RobotDriverType::Yaskawa, "morvek_driver_yaskawa", "YaskawaDriver", nullptr},
    }};
    Choice choice{RobotDriverType::Simulated, "morvek_driver_simulated", "SimulatedDriver", nullptr};
    if (!simulation_forced()) {
        for (const Choice& candidate : kChoices) {
            if (type == candidate.type) {
                choice = candidate;
                break;
            }
        }
    }
    py::module_ package = py::module_::import(choice.package);
    py::object driver = package.attr(choice.driver_class);
    if (choice.nested != nullptr) {
        driver = driver.attr(choice.nested);
    }
    py::object result = package.attr("Result");
    py::object status = package.attr("ControllerStatus");
    return {status, result, driver};
}

}  // namespace

namespace morvek::bindings {

void register_drivers_module(py::module_& m) {
    py::module_ drivers = m.def_submodule("drivers", "Drivers sub-module of the Morvek Motion Library.");
    py::class_<RobotDriverType>(drivers, "RobotDriverType", "Enumeration of available robot driver types.")
        .def_property_readonly_static("ABB", [](const py::object&) { return RobotDriverType::ABB; })
        .def_property_readonly_static("ABBIRC5", [](const py::object&) { return RobotDriverType::ABBIRC5; })
        .def_property_readonly_static("ABBOmniCore", [](const py::object&) { return RobotDriverType::ABBOmniCore; })
        .def_property_readonly_static("Fanuc", [](const py::object&) { return RobotDriverType::Fanuc; })
        .def_property_readonly_static("Simulated", [](const py::object&) { return RobotDriverType::Simulated; })
        .def_property_readonly_static("Universal", [](const py::object&) { return RobotDriverType::Universal; })
        .def_property_readonly_static("Yaskawa", [](const py::object&) { return RobotDriverType::Yaskawa; });
    for (const DriverPackage& entry : kDriverPackages) {
        import_driver_module(drivers, entry);
    }
    drivers.def("load_robot_driver", &select_robot_driver, py::arg("type"));
}

}  // namespace morvek::bindings
