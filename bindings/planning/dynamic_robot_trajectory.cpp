// DynamicRobotTrajectory: a trajectory, the robot that executes it and when.

#include <memory>

#include <pybind11/pybind11.h>

#include <morvek/dynamic_robot_trajectory.hpp>

#include "bindings/common/views.hpp"
#include "bindings/planning/dynamic_robot_trajectory_views.hpp"
#include "bindings/register.hpp"

namespace py = pybind11;

namespace morvek::bindings {

void register_dynamic_robot_trajectory(py::module_& m) {
    py::class_<DynamicRobotTrajectory> cls(m, "DynamicRobotTrajectory", R"doc(A trajectory executed by a robot, in particular used for dynamic
collision checking.)doc");
    // None as the robot leaves it empty; the library refuses it where it
    // would move the robot.
    cls.def(py::init<const Trajectory&, std::shared_ptr<Robot>, double>(), py::arg("trajectory"), py::arg("robot"),
            py::arg("time_offset") = 0.0, "");
    // Reads as a view of the stored trajectory; assigning copies over it.
    def_view_property(cls, "trajectory", &DynamicRobotTrajectory::trajectory, "The execute trajectory");
    cls.def_property_readonly(
           "robot", [](const DynamicRobotTrajectory& d) { return d.robot; }, "The robot that executes the trajectory")
        .def_readwrite("time_offset", &DynamicRobotTrajectory::time_offset,
                       R"doc(A time offset when the robot starts executing the trajectory relative
to the planning time)doc");
}

}  // namespace morvek::bindings
