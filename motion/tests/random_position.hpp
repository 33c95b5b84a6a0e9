#pragma once

// A random joint position within a robot's limits (continuous joints over
// ±π), for tests that sweep configurations.

#include <cmath>
#include <random>
#include <vector>

#include <morvek/robot.hpp>

namespace morvek::testing {

inline std::vector<double> random_position(const Robot& robot, std::mt19937& random) {
    const auto lo = robot.min_position();
    const auto hi = robot.max_position();
    std::vector<double> q(lo.size());
    for (std::size_t k = 0; k < q.size(); ++k) {
        const double a = std::isfinite(lo[k]) ? lo[k] : -M_PI;
        const double b = std::isfinite(hi[k]) ? hi[k] : M_PI;
        q[k] = std::uniform_real_distribution<double>(a, b)(random);
    }
    return q;
}

}  // namespace morvek::testing
