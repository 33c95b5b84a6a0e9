// Sampler: random points from regions.

#include <cstdint>

#include <pybind11/pybind11.h>

#include <morvek/sampler.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

// Registers Sampler with a default constructor and one taking a 64-bit seed; `sample` has two
// overloads, and pybind11 picks the one for a Region or a CartesianRegion by the argument's type.
void register_sampler(py::module_& m) {
    py::class_<Sampler>(m, "Sampler")
        .def(py::init<>())
        .def(py::init<std::uint64_t>(), py::arg("seed"))
        .def("sample", py::overload_cast<const Region&>(&Sampler::sample), py::arg("region"))
        .def("sample", py::overload_cast<const CartesianRegion&>(&Sampler::sample), py::arg("cartesian_region"));
}

}  // namespace morvek::bindings
