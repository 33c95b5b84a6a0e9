#pragma once

// Whether a trajectory is one a robot can follow: its samples agree with each
// other. Between two samples h apart the velocity changes by at most the
// acceleration limit times h, and the position moves by the mean of the two
// velocities times h to second order: by the trapezoid rule's error, at most
// J h^3 / 12 for a motion within the jerk limit J, and J h^3 / 4 where the
// velocities are central differences of the positions (a coordinated
// follower), the bound taken here, and 1e-8 (rad or m) for a trajectory
// resampled by interpolation (`Trajectory::scale`).

#include <cmath>
#include <cstddef>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/trajectory.hpp>

namespace morvek::testing {

inline ::testing::AssertionResult followable(const Trajectory& t, const std::vector<double>& max_acceleration,
                                             const std::vector<double>& max_jerk) {
    constexpr double kRelative = 1e-6, kVelocity = 1e-9, kPosition = 1e-8;
    for (std::size_t k = 1; k < t.size(); ++k) {
        const double h = t.times[k] - t.times[k - 1];
        if (!(h > 0.0)) return ::testing::AssertionFailure() << "the time stands still at sample " << k;
        for (std::size_t j = 0; j < t.degrees_of_freedom; ++j) {
            const double dv = t.velocities[k][j] - t.velocities[k - 1][j];
            const double dp = t.positions[k][j] - t.positions[k - 1][j];
            const double off = dp - 0.5 * (t.velocities[k][j] + t.velocities[k - 1][j]) * h;
            const double most_dv = max_acceleration[j] * h * (1.0 + kRelative) + kVelocity;
            const double most_off = max_jerk[j] * h * h * h / 4.0 * (1.0 + kRelative) + kPosition;
            if (std::fabs(dv) > most_dv || std::fabs(off) > most_off) {
                std::ostringstream at;
                at << "samples " << k - 1 << " and " << k << " (t = " << t.times[k] << " s) of joint " << j
                   << " disagree: the velocity changes by " << dv << " (at most " << most_dv
                   << "), the position moves " << off << " beyond the mean velocity's step (at most " << most_off
                   << ")";
                return ::testing::AssertionFailure() << at.str();
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace morvek::testing
