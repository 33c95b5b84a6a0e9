// JointType: the enumeration of joint kinds, its values exported into the
// module.

#include <pybind11/pybind11.h>

#include <morvek/joint_type.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

// Registers JointType on m. export_values also copies each value into m itself, so Revolute,
// Continuous, Prismatic and Fixed become module-level names beside JointType and must not clash
// with other names on m.
void register_joint_type(py::module_& m) {
    py::enum_<JointType>(m, "JointType", "Types of joints that can be present in the robot.")
        .value("Revolute", JointType::Revolute, "A revolute joint that allows rotation.")
        .value("Continuous", JointType::Continuous, "A continuous joint that allows unlimited rotation.")
        .value("Prismatic", JointType::Prismatic, "A prismatic joint that allows linear motion.")
        .value("Fixed", JointType::Fixed, "A fixed joint that does not allow any motion.")
        .export_values();
}

}  // namespace morvek::bindings
