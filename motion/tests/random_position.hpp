#pragma once

// A random joint position within a robot's limits (continuous joints over
// ±π), for tests that sweep configurations.

#include <random>
#include <vector>

#include <morvek/robot.hpp>
#include <morvek/sampler.hpp>

namespace morvek::testing {

inline std::vector<double> random_position(const Robot& robot, std::mt19937& random) {
    JointSampler joints(random());
    return joints.sample(robot.min_position(), robot.max_position());
}

}  // namespace morvek::testing
