// ReturnCode and PlanningError with its named outcomes.

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include <morvek/planning_error.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

void register_return_code(py::module_& m) {
    using utils::ReturnCode;
    // No constructor: objects come from the constants and planning results.
    // The comparisons are operators, so another operand gives NotImplemented.
    py::class_<ReturnCode>(m, "ReturnCode", "A return code with a string description")
        .def_property_readonly("code", [](const ReturnCode& r) { return r.code(); })
        .def_property_readonly("description", [](const ReturnCode& r) { return r.description(); })
        .def("__lt__", [](const ReturnCode& a, const ReturnCode& b) { return a.code() < b.code(); }, py::is_operator())
        .def("__gt__", [](const ReturnCode& a, const ReturnCode& b) { return a.code() > b.code(); }, py::is_operator())
        .def("__le__", [](const ReturnCode& a, const ReturnCode& b) { return a.code() <= b.code(); }, py::is_operator())
        .def("__ge__", [](const ReturnCode& a, const ReturnCode& b) { return a.code() >= b.code(); }, py::is_operator())
        .def("__eq__", [](const ReturnCode& a, const ReturnCode& b) { return a.code() == b.code(); }, py::is_operator())
        .def("__ne__", [](const ReturnCode& a, const ReturnCode& b) { return a.code() != b.code(); }, py::is_operator())
        .def("__bool__", [](const ReturnCode& r) { return r.code() > 0; })
        .def("__repr__", [](const ReturnCode& r) { return "[" + std::to_string(r.code()) + "] " + r.description(); });
}

void register_planning_error(py::module_& m) {
    py::class_<PlanningError, utils::ReturnCode> cls(m, "PlanningError",
                                                      "Represents the possible outcomes of a trajectory calculation");
    const std::pair<const char*, const PlanningError*> constants[] = {
        {"Success", &PlanningError::Success},
        {"Internal", &PlanningError::Internal},
        {"NotSupported", &PlanningError::NotSupported},
        {"MotionNotFound", &PlanningError::MotionNotFound},
        {"WaypointRegionMismatch", &PlanningError::WaypointRegionMismatch},
        {"DegreesOfFreedom", &PlanningError::DegreesOfFreedom},
        {"PathNotFound", &PlanningError::PathNotFound},
        {"InverseKinematics", &PlanningError::InverseKinematics},
        {"JointLimitsExceeded", &PlanningError::JointLimitsExceeded},
        {"GoalOutsideLimits", &PlanningError::GoalOutsideLimits},
        {"Collision", &PlanningError::Collision},
    };
    // Each read gives a new object holding a copy of the constant; the
    // docstring is the description as it was at registration.
    for (const auto& [name, constant] : constants) {
        const std::string doc = constant->description();
        cls.def_property_readonly_static(
            name, [constant = constant](const py::object&) { return *constant; }, doc.c_str());
    }
    // Before Python 3.12, pybind11's static property type (a property
    // subclass without instance dictionaries) answers `__doc__` with its own
    // class docstring, None, hiding the docstring each attribute holds. Its
    // `__doc__` becomes property's own member, which reads that docstring.
    const py::handle static_property(reinterpret_cast<PyObject*>(py::detail::get_internals().static_property_type));
    if (static_property.attr("__doc__").is_none()) {
        static_property.attr("__doc__") = py::module_::import("builtins").attr("property").attr("__dict__")["__doc__"];
    }
}

}  // namespace morvek::bindings
