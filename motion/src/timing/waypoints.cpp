// Motion through intermediate positions without stopping: each segment a
// state-to-state motion, the velocities at the intermediate positions chosen
// for a short total duration.

#include <morvek/timing.hpp>

#include <algorithm>
#include <cmath>

namespace morvek::timing {

namespace {

// Squared distance ratio of q from the segment a-b, per joint over its
// tolerance (the largest over the joints); the projection is Euclidean and
// clamped to the segment.
double deviation(const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& q,
                 const std::vector<double>& tolerance) {
    double ab = 0.0, aq = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += (b[i] - a[i]) * (b[i] - a[i]);
        aq += (q[i] - a[i]) * (b[i] - a[i]);
    }
    const double s = ab > 0.0 ? std::clamp(aq / ab, 0.0, 1.0) : 0.0;
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double off = std::abs(q[i] - (a[i] + s * (b[i] - a[i])));
        worst = std::max(worst, tolerance[i] > 0.0 ? off / tolerance[i] : (off > 0.0 ? HUGE_VAL : 0.0));
    }
    return worst;
}

}  // namespace

std::vector<std::vector<double>> filter_waypoints(const std::vector<double>& start,
                                                  const std::vector<std::vector<double>>& intermediate,
                                                  const std::vector<double>& goal,
                                                  const std::vector<double>& tolerance, std::size_t max_count) {
    // points: start, intermediate..., goal; kept[k] marks the kept ones.
    const std::size_t n = intermediate.size() + 2;
    auto point = [&](std::size_t k) -> const std::vector<double>& {
        return k == 0 ? start : (k + 1 == n ? goal : intermediate[k - 1]);
    };
    std::vector<char> kept(n, 0);
    kept.front() = kept.back() = 1;
    for (std::size_t count = 0; count < max_count; ++count) {
        // The position farthest outside the tolerance of its kept neighbours' segment.
        double worst = 1.0;
        std::size_t pick = 0;
        std::size_t left = 0;
        for (std::size_t k = 1; k + 1 < n; ++k) {
            if (kept[k]) {
                left = k;
                continue;
            }
            std::size_t right = k + 1;
            while (!kept[right]) ++right;
            const double d = deviation(point(left), point(right), point(k), tolerance);
            if (d > worst) {
                worst = d;
                pick = k;
            }
        }
        if (pick == 0) break;
        kept[pick] = 1;
    }
    std::vector<std::vector<double>> result;
    for (std::size_t k = 1; k + 1 < n; ++k) {
        if (kept[k]) result.push_back(point(k));
    }
    return result;
}

Error Generator::calculate_waypoints(const Limits& limits, const Input& input,
                                     const std::vector<std::vector<double>>& intermediate, const Options& options,
                                     std::vector<Result>& results) {
    const std::size_t n = input.current_position.size();
    if (options.control_interface != LowLevelMotion::Position) {
        // Positions are not targeted: one velocity-interface motion.
        results.resize(1);
        return calculate(limits, input, options, results[0]);
    }
    for (const auto* list : {&input.target_position, &limits.min_position, &limits.max_position,
                             &limits.max_velocity, &limits.max_acceleration, &limits.max_jerk}) {
        if (list->size() != n) return Error::SizeMismatch;
    }
    if (!(options.waypoint_tolerance.empty() || options.waypoint_tolerance.size() == n)) return Error::SizeMismatch;
    for (const auto& q : intermediate) {
        if (q.size() != n) return Error::SizeMismatch;
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(q[i])) return Error::NotFinite;
            if (!(q[i] >= limits.min_position[i] && q[i] <= limits.max_position[i])) {
                return Error::TargetOutsidePositionLimits;
            }
        }
    }
    std::vector<std::vector<double>> filtered;
    const std::vector<std::vector<double>>* points = &intermediate;
    if (intermediate.size() > max_exact_waypoints) {
        std::vector<double> tolerance = options.waypoint_tolerance;
        if (tolerance.empty()) tolerance.assign(n, 1e-3);
        filtered = filter_waypoints(input.current_position, intermediate, input.target_position, tolerance,
                                    max_exact_waypoints);
        points = &filtered;
    }
    const std::size_t segments = points->size() + 1;
    results.resize(segments);

    // Per intermediate position, the direction and the largest speed each
    // joint may pass it with: 0 where the joint turns back, else what it can
    // gain over the shorter neighbouring stretch (and its velocity limit).
    const auto& qs = *points;
    auto position_of = [&](std::size_t k) -> const std::vector<double>& {
        return k == 0 ? input.current_position : (k == segments ? input.target_position : qs[k - 1]);
    };
    std::vector<std::vector<double>> pass(qs.size(), std::vector<double>(n, 0.0));
    for (std::size_t k = 0; k < qs.size(); ++k) {
        const auto& before = position_of(k);
        const auto& at = position_of(k + 1);
        const auto& after = position_of(k + 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double in = at[i] - before[i], out = after[i] - at[i];
            if (in * out <= 0.0) continue;
            const double reach = std::sqrt(limits.max_acceleration[i] * std::min(std::abs(in), std::abs(out)));
            pass[k][i] = std::copysign(std::min(limits.max_velocity[i], reach), in);
        }
    }

    // Segment k with the scale factors of its two ends (the velocity kept
    // within its limit).
    Input segment;
    std::vector<double> scale(qs.size(), 0.0);
    auto passing = [&](std::size_t k, std::size_t i) {
        const double v = scale[k] * pass[k][i];
        return std::clamp(v, -limits.max_velocity[i], limits.max_velocity[i]);
    };
    Options single = options;
    single.minimum_duration.reset();
    auto solve = [&](std::size_t k) {
        segment.current_position = position_of(k);
        segment.target_position = position_of(k + 1);
        segment.current_velocity.assign(n, 0.0);
        segment.target_velocity.assign(n, 0.0);
        segment.current_acceleration.assign(n, 0.0);
        segment.target_acceleration.assign(n, 0.0);
        if (k == 0) {
            segment.current_velocity = input.current_velocity;
            segment.current_acceleration = input.current_acceleration;
        } else {
            for (std::size_t i = 0; i < n; ++i) segment.current_velocity[i] = passing(k - 1, i);
        }
        if (k + 1 == segments) {
            segment.target_velocity = input.target_velocity;
            segment.target_acceleration = input.target_acceleration;
        } else {
            for (std::size_t i = 0; i < n; ++i) segment.target_velocity[i] = passing(k, i);
        }
        return calculate(limits, segment, single, results[k]);
    };
    auto total = [&](double& sum) {
        sum = 0.0;
        for (std::size_t k = 0; k < segments; ++k) {
            if (const Error e = solve(k); e != Error::Ok) return e;
            sum += results[k].duration;
        }
        return Error::Ok;
    };

    // One factor for all positions first (0 stops at each: the fallback),
    // then each position's own factor, one pass.
    double best = HUGE_VAL, best_factor = 0.0;
    auto try_factors = [&](std::initializer_list<double> factors) {
        for (double factor : factors) {
            std::fill(scale.begin(), scale.end(), factor);
            double sum = 0.0;
            if (total(sum) == Error::Ok && sum < best) {
                best = sum;
                best_factor = factor;
            }
        }
    };
    std::fill(scale.begin(), scale.end(), 0.0);
    if (const Error e = total(best); e != Error::Ok) return e;
    // Second directions: the central difference over the stopping durations
    // (the joints move together, as time synchronisation has them), where it
    // does not turn back; kept when it does better than the first.
    std::vector<std::vector<double>> reach_pass = pass;
    for (std::size_t k = 0; k < qs.size(); ++k) {
        const double span = results[k].duration + results[k + 1].duration;
        for (std::size_t i = 0; i < n; ++i) {
            const double central = span > 0.0 ? (position_of(k + 2)[i] - position_of(k)[i]) / span : 0.0;
            pass[k][i] = reach_pass[k][i] == 0.0 ? 0.0 : std::clamp(central, -std::abs(reach_pass[k][i]), std::abs(reach_pass[k][i]));
        }
    }
    try_factors({0.5, 1.0, 1.5, 2.0});
    const double central_best = best, central_factor = best_factor;
    std::vector<std::vector<double>> central_pass = pass;
    pass = reach_pass;
    try_factors({0.2, 0.4, 0.6, 0.8, 1.0});
    if (central_best <= best) {
        pass = std::move(central_pass);
        best_factor = central_factor;
    }
    std::fill(scale.begin(), scale.end(), best_factor);
    for (std::size_t k = 0; k < qs.size(); ++k) {
        double current = 0.0;
        auto local = [&](double& sum) {
            sum = 0.0;
            for (std::size_t s : {k, k + 1}) {
                if (solve(s) != Error::Ok) return false;
                sum += results[s].duration;
            }
            return true;
        };
        if (!local(current)) continue;
        const double keep = scale[k];
        double chosen = keep;
        for (double factor : {0.0, 0.5 * keep, 0.5 * (keep + 1.0), 1.0}) {
            scale[k] = factor;
            double sum = 0.0;
            if (local(sum) && sum < current * (1.0 - 1e-12)) {
                current = sum;
                chosen = factor;
            }
        }
        scale[k] = chosen;
    }
    double sum = 0.0;
    if (const Error e = total(sum); e != Error::Ok) return e;
    if (options.minimum_duration && sum < *options.minimum_duration) {
        // Every segment stretched alike.
        const double stretch = *options.minimum_duration / sum;
        for (std::size_t k = 0; k < segments; ++k) {
            single.minimum_duration = results[k].duration * stretch;
            if (const Error e = solve(k); e != Error::Ok) return e;
        }
    }
    return Error::Ok;
}

}  // namespace morvek::timing
