/*
 * Registers Twist as a Python class with one constructor of six doubles: linear x, y, z then
 * angular rx, ry, rz, passed to the C++ constructor in that order.
 */
#include <pybind11/pybind11.h>

#include <morvek/twist.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

void register_twist(py::module_& m) {
    py::class_<morvek::Twist>(m, "Twist", R"doc(Represents a velocity in 3D Cartesian space.

The Twist struct represents a 6-dimensional vector used to describe
velocity in 3D Cartesian space. It consists of linear velocities in
the x, y, and z directions, and angular velocities around these axes.)doc")
        .def(py::init<double, double, double, double, double, double>(), py::arg("x"), py::arg("y"), py::arg("z"),
             py::arg("rx"), py::arg("ry"), py::arg("rz"), "Default constructor.");
}

}  // namespace morvek::bindings
