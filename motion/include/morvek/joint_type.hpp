#pragma once

#include <cstdint>

namespace morvek {

// The kinds of joint of a robot's kinematic chain.
enum class JointType : std::int32_t {
    Revolute = 0,    // rotation within limits
    Continuous = 1,  // rotation without limits
    Prismatic = 2,   // translation along the axis
    Fixed = 3,       // no motion
};

}  // namespace morvek
