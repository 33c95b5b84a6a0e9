/*
 * Keeps planned motion within the joint limits and the sample caps. Sample counts are checked
 * against the per-trajectory cap and the room the call has left. A boundary state is judged by its
 * rates, the velocity it settles at, and the position range of the fastest stop the timing engine
 * finds, which position_range scans phase by phase. Every sample of a finished trajectory is
 * checked too. limits_checked applies that last check to a plan's Expected result.
 */
#include "limits.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

#include "../../timing/joint.hpp"
#include "../../trajectory/call_budget.hpp"

namespace morvek::planning {

namespace detail::limits {

// The tolerances of a limit check: absolute on positions [rad or m],
// relative on velocities and accelerations (as the timing engine's).
constexpr double kPositionSlack = 1e-9;
constexpr double kRateSlack = 1e-9;

// An empty list stands for zeros; a list that is not empty must already hold index j.
double value_or_zero(const std::vector<double>& values, std::size_t j) { return values.empty() ? 0.0 : values[j]; }

// The smallest and largest position a profile passes: its phases (where the
// velocity turns, and their ends), then its end state held.
void position_range(const timing::Profile& profile, double& lo, double& hi) {
    // Seeded with the start, so a profile without phases gives lo == hi == its start position.
    lo = hi = profile.position;
    const auto take = [&](double p) {
        lo = std::min(lo, p);
        hi = std::max(hi, p);
    };
    for (std::size_t k = 0; k < profile.count; ++k) {
        const timing::Phase& ph = profile.phases[k];
        take(ph.position);
        const auto at = [&](double t) {
            // Only roots strictly inside the phase count; a root at 0 or at the duration adds
            // nothing here.
            if (t > 0.0 && t < ph.duration) {
                take(ph.position + t * (ph.velocity + t * (0.5 * ph.acceleration + t * ph.jerk / 6.0)));
            }
        };
        // v(t) = v0 + a0 t + j t^2 / 2 = 0
        if (ph.jerk == 0.0) {
            // With zero jerk the velocity v0 + a t has one root, at -v0 / a: v0 = 1 and a = -2
            // turn at t = 0.5. With both zero the velocity is constant, so the extremes lie at the
            // phase's ends.
            if (ph.acceleration != 0.0) at(-ph.velocity / ph.acceleration);
            continue;
        }
        // The roots of j t^2 / 2 + a t + v = 0 are (-a ± sqrt(a^2 - 2 j v)) / j. A negative
        // discriminant means the velocity keeps its sign over the whole phase.
        const double discriminant = ph.acceleration * ph.acceleration - 2.0 * ph.jerk * ph.velocity;
        if (discriminant < 0.0) continue;
        const double root = std::sqrt(discriminant);
        at((-ph.acceleration + root) / ph.jerk);
        at((-ph.acceleration - root) / ph.jerk);
    }
}

// Refuses `samples` samples of `dof` joints for `what` ("A trajectory of ..."):
// more than one trajectory may hold, or than the call leaves room for.
void check_samples(double samples, std::size_t dof, const std::string& what) {
    const std::size_t most = max_trajectory_samples(dof);
    // Written negated, so an infinite or NaN count, as from a delta_time of 0, is refused too.
    if (!(samples <= static_cast<double>(most))) {
        throw MorvekError("planning", what + " would need more than " + std::to_string(most) +
                                          " samples, the most one of " + std::to_string(dof) +
                                          " joints may hold (about 1 GiB).");
    }
    const std::size_t room = morvek::detail::CallBudget::most_samples(dof);
    if (!(samples <= static_cast<double>(room))) {
        throw MorvekError("planning", what + " would need more than the " + std::to_string(room) +
                                          " samples of " + std::to_string(dof) +
                                          " joints that the earlier trajectories of this plan leave room for: the "
                                          "trajectories of one plan call take at most about 1 GiB together.");
    }
}

}  // namespace detail::limits

void check_sample_count(double duration, double delta_time, std::size_t dof) {
    // 1 s sampled every 0.1 s counts as 1 / 0.1 + 2 = 12 samples.
    detail::limits::check_samples(duration / delta_time + 2.0, dof,
                                  "A trajectory of " + text::shortest(duration) + " s sampled every " +
                                      text::shortest(delta_time) + " s");
}

void check_joined_samples(std::size_t samples, std::size_t dof) {
    detail::limits::check_samples(static_cast<double>(samples), dof,
                                  "A trajectory of " + std::to_string(samples) + " samples joined from others");
}

bool boundary_keeps_limits(const timing::Limits& limits, const std::vector<double>& position,
                           const std::vector<double>& velocity, const std::vector<double>& acceleration) {
    using namespace detail::limits;
    const std::size_t dof = limits.max_velocity.size();
    const auto fits = [dof](const std::vector<double>& values) { return values.empty() || values.size() == dof; };
    if (!fits(position) || !fits(velocity) || !fits(acceleration)) return false;
    for (std::size_t j = 0; j < dof; ++j) {
        const double v = value_or_zero(velocity, j), a = value_or_zero(acceleration, j);
        const double V = limits.max_velocity[j], A = limits.max_acceleration[j], J = limits.max_jerk[j];
        // The slack is relative: a limit of 2 rad/s admits up to 2.000000002.
        if (!(std::fabs(v) <= V * (1.0 + kRateSlack)) || !(std::fabs(a) <= A * (1.0 + kRateSlack))) return false;
        if (!position.empty() && !(position[j] >= limits.min_position[j] - kPositionSlack &&
                                   position[j] <= limits.max_position[j] + kPositionSlack)) {
            return false;
        }
        // A state at rest cannot overshoot, so only its position, checked above, matters.
        if (v == 0.0 && a == 0.0) continue;
        // The velocity where the acceleration, ramped to 0 at full jerk, lets
        // it settle: every motion from this state passes it.
        if (!(std::fabs(v + a * std::fabs(a) / (2.0 * J)) <= V * (1.0 + kRateSlack))) return false;
        if (position.empty()) continue;
        // The fastest stop (to velocity and acceleration 0) reaches no
        // further than any other.
        const timing::detail::Task stop{position[j], v, a, 0.0, 0.0, 0.0, V, A, J, false};
        timing::detail::Extremals extremals;
        // If the engine finds no stop, the state fails, as if it broke the limits.
        if (!timing::detail::extremal_profiles(stop, extremals) || extremals.count == 0) return false;
        double lo = 0.0, hi = 0.0;
        position_range(extremals.profiles[0], lo, hi);
        if (!(lo >= limits.min_position[j] - kPositionSlack && hi <= limits.max_position[j] + kPositionSlack)) {
            return false;
        }
    }
    return true;
}

bool samples_keep_limits(const Trajectory& trajectory, const timing::Limits& limits) {
    using namespace detail::limits;
    const std::size_t dof = limits.max_velocity.size();
    const std::size_t n = trajectory.size();
    // Lists of mismatched length fail here rather than throw, and limits_checked turns that into
    // JointLimitsExceeded.
    if (trajectory.positions.size() != n || trajectory.velocities.size() != n || trajectory.accelerations.size() != n) {
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const auto& q = trajectory.positions[k];
        const auto& v = trajectory.velocities[k];
        const auto& a = trajectory.accelerations[k];
        if (q.size() != dof || v.size() != dof || a.size() != dof) return false;
        for (std::size_t j = 0; j < dof; ++j) {
            if (!(q[j] >= limits.min_position[j] - kPositionSlack && q[j] <= limits.max_position[j] + kPositionSlack) ||
                !(std::fabs(v[j]) <= limits.max_velocity[j] * (1.0 + kRateSlack)) ||
                !(std::fabs(a[j]) <= limits.max_acceleration[j] * (1.0 + kRateSlack))) {
                return false;
            }
        }
    }
    return true;
}

Expected<Trajectory> limits_checked(Expected<Trajectory> planned, const timing::Limits& limits) {
    // An error result passes through untouched; only a planned trajectory is checked.
    if (planned && !samples_keep_limits(*planned, limits)) return tl::make_unexpected(PlanningError::JointLimitsExceeded);
    return planned;
}

}  // namespace morvek::planning
