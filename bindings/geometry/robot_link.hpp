#pragma once

// The link from an obstacle to the robot that carries it, as Python sees it:
// None when there is no robot or the robot is gone, otherwise the robot's
// Python object, made by the converter that the Robot registration installs.

#include <memory>

#include <pybind11/pybind11.h>

namespace morvek {
class Robot;
}

namespace morvek::bindings {

struct LinkedRobot {
    std::weak_ptr<morvek::Robot> robot;
};

// Converts a live robot to Python; `owner` is the Python object whose member
// the link is.
using RobotToPython = pybind11::object (*)(const std::shared_ptr<morvek::Robot>& robot, pybind11::handle owner);

void set_robot_to_python(RobotToPython convert);
RobotToPython robot_to_python();

}  // namespace morvek::bindings

namespace pybind11::detail {

template <>
struct type_caster<morvek::bindings::LinkedRobot> {
    PYBIND11_TYPE_CASTER(morvek::bindings::LinkedRobot, const_name("morvek::Robot"));

    bool load(handle, bool) { return false; }  // read-only: never taken from Python

    static handle cast(const morvek::bindings::LinkedRobot& link, return_value_policy, handle owner) {
        std::shared_ptr<morvek::Robot> robot = link.robot.lock();
        if (!robot) {
            return none().release();
        }
        auto convert = morvek::bindings::robot_to_python();
        if (convert == nullptr) {
            throw cast_error("Unable to convert morvek::Robot to a Python object: Robot is not registered");
        }
        return convert(robot, owner).release();
    }
};

}  // namespace pybind11::detail
