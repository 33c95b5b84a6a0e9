// Trainer and Trainer.Result: evaluating motions through given intermediate
// positions. Every call keeps the interpreter lock.

#include <memory>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/trainer.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

void register_trainer(py::module_& m) {
    py::class_<Trainer, std::shared_ptr<Trainer>> cls(m, "Trainer");
    // No constructor: results come only from an evaluation.
    py::class_<Trainer::Result>(cls, "Result")
        .def_readonly("is_valid", &Trainer::Result::is_valid)
        .def_readonly("loss", &Trainer::Result::loss)
        .def_readonly("duration", &Trainer::Result::duration);
    cls.def_readonly("max_number_waypoints", &Trainer::max_number_waypoints)
        .def(py::init<std::shared_ptr<Environment>, const Motion&, unsigned long>(), py::arg("environment"),
             py::arg("motion"), py::arg("max_number_waypoints"))
        .def("is_direct_motion_valid", &Trainer::is_direct_motion_valid, py::arg("start"), py::arg("goal"))
        .def("calculate_motion_with_waypoints", &Trainer::calculate_motion_with_waypoints, py::arg("start"),
             py::arg("goal"), py::arg("intermediate_positions"));
}

}  // namespace morvek::bindings
