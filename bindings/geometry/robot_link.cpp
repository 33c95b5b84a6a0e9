#include "bindings/geometry/robot_link.hpp"

namespace morvek::bindings {

namespace {

// Installed once, by the robot classes' registration, while the module loads.
RobotToPython robot_converter = nullptr;

}  // namespace

void set_robot_to_python(RobotToPython convert) { robot_converter = convert; }

RobotToPython robot_to_python() { return robot_converter; }

}  // namespace morvek::bindings
