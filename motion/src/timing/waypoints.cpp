// Motion through intermediate positions without stopping: each segment a
// state-to-state motion, the velocities at the intermediate positions chosen
// for a short total duration.

#include <morvek/timing.hpp>

#include <algorithm>
#include <cmath>

#include "joint.hpp"

namespace morvek::timing {

using detail::value_or_zero;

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

namespace {

// The largest speed a joint can gain from rest (or lose to rest), with
// acceleration 0 at both ends, over the distance d.
double reachable_speed(double d, double a, double j) {
    if (!(d > 0.0)) return 0.0;
    const double ramp = std::cbrt(d * d * j);  // jerk ramps only, while below a²/j
    if (ramp <= a * a / j) return ramp;
    const double h = a * a / (2.0 * j);
    return -h + std::sqrt(h * h + 2.0 * a * d);
}

// Whether the profile stays within [lo, hi] (widened to its start, which
// may lie outside), checked at the phase ends and where the velocity turns.
bool within_positions(const Profile& p, double lo, double hi) {
    const double start = p.count ? p.phases[0].position : p.position;
    const double slack = 1e-9 * std::max({1.0, std::abs(lo), std::abs(hi)});
    lo = std::min(lo, start) - slack;
    hi = std::max(hi, start) + slack;
    auto inside = [&](double x) { return x >= lo && x <= hi; };
    if (!inside(p.position)) return false;
    for (std::size_t k = 0; k < p.count; ++k) {
        const Phase& ph = p.phases[k];
        if (!inside(ph.position)) return false;
        // v(t) = v + a t + j t²/2 = 0 inside the phase.
        const double qa = 0.5 * ph.jerk, qb = ph.acceleration, qc = ph.velocity;
        double roots[2];
        int count = 0;
        if (qa == 0.0) {
            if (qb != 0.0) roots[count++] = -qc / qb;
        } else {
            const double disc = qb * qb - 4.0 * qa * qc;
            if (disc >= 0.0) {
                const double r = std::sqrt(disc);
                roots[count++] = (-qb - r) / (2.0 * qa);
                roots[count++] = (-qb + r) / (2.0 * qa);
            }
        }
        for (int r = 0; r < count; ++r) {
            const double t = roots[r];
            if (!(t > 0.0 && t < ph.duration)) continue;
            if (!inside(ph.position + t * (ph.velocity + t * (0.5 * ph.acceleration + t * ph.jerk / 6.0)))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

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
    const auto& qs = *points;
    const std::size_t m = qs.size();
    const std::size_t segments = m + 1;
    auto position_of = [&](std::size_t k) -> const std::vector<double>& {
        return k == 0 ? input.current_position : (k == segments ? input.target_position : qs[k - 1]);
    };

    // The state velocities at the points 0 .. segments (start, intermediate
    // positions, goal); accelerations are the input's at the ends, else 0.
    std::vector<std::vector<double>> velocity(segments + 1, std::vector<double>(n, 0.0));
    std::vector<std::vector<double>> acceleration(segments + 1, std::vector<double>(n, 0.0));
    if (!input.current_velocity.empty()) velocity.front() = input.current_velocity;
    if (!input.current_acceleration.empty()) acceleration.front() = input.current_acceleration;
    if (!input.target_velocity.empty()) velocity.back() = input.target_velocity;
    if (!input.target_acceleration.empty()) acceleration.back() = input.target_acceleration;

    Input segment;
    Options single = options;
    single.minimum_duration.reset();
    auto solve = [&](std::size_t k, Result& result) {
        segment.current_position = position_of(k);
        segment.target_position = position_of(k + 1);
        segment.current_velocity = velocity[k];
        segment.target_velocity = velocity[k + 1];
        segment.current_acceleration = acceleration[k];
        segment.target_acceleration = acceleration[k + 1];
        return calculate(limits, segment, single, result);
    };
    auto solve_all = [&](std::vector<Result>& out, double& sum) {
        out.resize(segments);
        sum = 0.0;
        for (std::size_t k = 0; k < segments; ++k) {
            if (const Error e = solve(k, out[k]); e != Error::Ok) return e;
            sum += out[k].duration;
        }
        return Error::Ok;
    };

    // Stopping at every position: the fallback, and the durations the first
    // passing velocities are estimated from.
    double stopping = 0.0;
    if (const Error e = solve_all(results, stopping); e != Error::Ok) return e;
    if (m == 0) {
        if (!options.minimum_duration) return Error::Ok;
        return calculate(limits, input, options, results[0]);  // one motion: the option as it is
    }

    // Per position and joint, the largest speed it may pass with: 0 where the
    // joint turns back, else within its velocity limit and slow enough to
    // stop before the position limit ahead.
    std::vector<std::vector<double>> cap(m, std::vector<double>(n, 0.0));
    for (std::size_t w = 0; w < m; ++w) {
        const auto &before = position_of(w), &at = position_of(w + 1), &after = position_of(w + 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double in = at[i] - before[i], out = after[i] - at[i];
            if (in * out <= 0.0) continue;
            const double room = out > 0.0 ? limits.max_position[i] - at[i] : at[i] - limits.min_position[i];
            cap[w][i] = std::copysign(std::min(limits.max_velocity[i], reachable_speed(room, limits.max_acceleration[i],
                                                                                        limits.max_jerk[i])),
                                      out);
        }
    }
    // Nor faster than it can become over the stretch before (from the speed
    // it had there) or slow down over the stretch after: v ≤ u + the speed
    // gained from rest over the distance, a necessary bound that keeps a
    // joint from backing up for a run-up (or overshooting the next position).
    for (std::size_t i = 0; i < n; ++i) {
        auto gain = [&](std::size_t k) {  // over the stretch from point k to k + 1
            return reachable_speed(std::abs(position_of(k + 1)[i] - position_of(k)[i]),
                                   limits.max_acceleration[i], limits.max_jerk[i]);
        };
        double speed = std::abs(value_or_zero(input.current_velocity, i));
        for (std::size_t w = 0; w < m; ++w) {
            cap[w][i] = std::copysign(std::min(std::abs(cap[w][i]), speed + gain(w)), cap[w][i]);
            speed = std::abs(cap[w][i]);
        }
        speed = std::abs(value_or_zero(input.target_velocity, i));
        for (std::size_t w = m; w-- > 0;) {
            cap[w][i] = std::copysign(std::min(std::abs(cap[w][i]), speed + gain(w + 1)), cap[w][i]);
            speed = std::abs(cap[w][i]);
        }
    }
    // Where a joint turns back it passes at rest, but need not be at rest in
    // acceleration: already accelerating the way it goes next (at most the
    // acceleration it can have at rest, |a| ≤ √(2 j v_max)).
    std::vector<std::vector<double>> turn(m, std::vector<double>(n, 0.0));
    for (std::size_t w = 0; w < m; ++w) {
        const auto &before = position_of(w), &at = position_of(w + 1), &after = position_of(w + 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double in = at[i] - before[i], out = after[i] - at[i];
            if (!(in * out < 0.0)) continue;
            turn[w][i] = std::copysign(
                std::min(limits.max_acceleration[i], std::sqrt(2.0 * limits.max_jerk[i] * limits.max_velocity[i])), out);
        }
    }

    // The search works on a lower bound of each segment's duration: the
    // longest of its joints' own minimal durations (no synchronisation fit,
    // which costs as much again). Each position's velocity is a direction
    // times a factor; a factor is searched on the two segments it bounds,
    // re-timing only the joints that move through that position.
    std::vector<std::vector<double>> least(segments, std::vector<double>(n, 0.0));
    detail::Extremals extremals;
    auto joint_least = [&](std::size_t k, std::size_t i) {
        const detail::Task task{position_of(k)[i],     velocity[k][i],          acceleration[k][i],
                                position_of(k + 1)[i], velocity[k + 1][i],      acceleration[k + 1][i],
                                limits.max_velocity[i], limits.max_acceleration[i], limits.max_jerk[i], true};
        return detail::extremal_profiles(task, extremals) ? extremals.durations[0] : HUGE_VAL;
    };
    auto bound = [&](std::size_t k) { return *std::max_element(least[k].begin(), least[k].end()); };
    for (std::size_t k = 0; k < segments; ++k) {
        for (std::size_t i = 0; i < n; ++i) least[k][i] = joint_least(k, i);
    }

    std::vector<std::vector<double>> direction(m, std::vector<double>(n, 0.0));
    std::vector<double> factor(m, 0.0), top(m, 0.0), bend(m, 0.0);
    // Sets position w's velocity to factor s and its acceleration to factor b
    // of the turning ones, re-times the joints this changes (those that pass
    // it moving for s, those that turn back there for b: never the same
    // joints) and returns the bound of its two segments.
    auto place = [&](std::size_t w, double s, double b) {
        for (std::size_t i = 0; i < n; ++i) {
            // (clamped: s up to the top factor may round beyond the cap)
            const double v = std::clamp(s * direction[w][i], -std::abs(cap[w][i]), std::abs(cap[w][i]));
            const double a = b * turn[w][i];
            if (v == velocity[w + 1][i] && a == acceleration[w + 1][i]) continue;
            velocity[w + 1][i] = v;
            acceleration[w + 1][i] = a;
            least[w][i] = joint_least(w, i);
            least[w + 1][i] = joint_least(w + 1, i);
        }
        return bound(w) + bound(w + 1);
    };
    // The best value of f over [0, hi] from x: a coarse scan (with `scan`),
    // then a golden-section search around the best sample; f is left at it.
    auto minimise = [&](auto&& f, double hi, double& x, bool scan) {
        double best_x = x, best = f(x);
        if (!(hi > 0.0)) return;
        constexpr int coarse = 3;
        for (int c = 0; scan && c <= coarse; ++c) {
            const double value = hi * c / coarse;
            if (const double y = f(value); y < best * (1.0 - 1e-12)) best = y, best_x = value;
        }
        constexpr double golden = 0.6180339887498949;
        double a = std::max(0.0, best_x - hi / coarse), b = std::min(hi, best_x + hi / coarse);
        double x1 = b - golden * (b - a), x2 = a + golden * (b - a);
        double f1 = f(x1), f2 = f(x2);
        for (int it = 0; it < 4; ++it) {
            if (f1 < f2) {
                b = x2, x2 = x1, f2 = f1;
                x1 = b - golden * (b - a), f1 = f(x1);
            } else {
                a = x1, x1 = x2, f1 = f2;
                x2 = a + golden * (b - a), f2 = f(x2);
            }
        }
        for (auto [value, y] : {std::pair{x1, f1}, std::pair{x2, f2}}) {
            if (y < best * (1.0 - 1e-12)) best = y, best_x = value;
        }
        x = best_x;
        f(best_x);
    };
    // One factor of position w: its velocity's, or with `bending` its acceleration's.
    auto search = [&](std::size_t w, bool bending, bool scan) {
        if (bending) {
            minimise([&](double b) { return place(w, factor[w], b); }, 1.0, bend[w], scan);
        } else {
            minimise([&](double s) { return place(w, s, bend[w]); }, top[w], factor[w], scan);
        }
    };

    // The direction at each position is the central difference of its
    // neighbours over the stopping durations (the joints move together, as
    // synchronisation has them), within the caps and never against the way;
    // then, position by position, its velocity factor and the acceleration
    // factor of the joints turning back there are searched.
    for (std::size_t w = 0; w < m; ++w) {
        const double time = results[w].duration + results[w + 1].duration;
        top[w] = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double central = time > 0.0 ? (position_of(w + 2)[i] - position_of(w)[i]) / time : 0.0;
            const double c = std::abs(cap[w][i]);
            direction[w][i] = central * cap[w][i] > 0.0 ? std::clamp(central, -c, c) : 0.0;
            if (direction[w][i] != 0.0) {
                const double reach = cap[w][i] / direction[w][i];
                top[w] = top[w] == 0.0 ? reach : std::min(top[w], reach);
            }
        }
    }
    bool turns = false;
    for (const auto& t : turn) turns |= std::any_of(t.begin(), t.end(), [](double a) { return a != 0.0; });
    // Forwards, then backwards: a position's best factor depends on its
    // neighbours', and on a long straight run the speed gained forwards
    // is only kept once the later positions have been raised. The way back
    // refines around the factors found (no scan).
    for (std::size_t step = 0; step < 2 * m; ++step) {
        const std::size_t w = step < m ? step : 2 * m - 1 - step;
        search(w, false, step < m);
        if (turns) search(w, true, step < m);
    }

    // The motion through the chosen velocities; a segment that would leave
    // the position limits passes its ends slower (halved, at last stopping).
    std::vector<Result> passing;
    double total = 0.0;
    for (int attempt = 0;; ++attempt) {
        if (solve_all(passing, total) != Error::Ok) {
            total = HUGE_VAL;
            break;
        }
        bool inside = true;
        for (std::size_t k = 0; k < segments; ++k) {
            bool fine = true;
            for (std::size_t i = 0; i < n && fine; ++i) {
                fine = within_positions(passing[k].profiles[i], limits.min_position[i], limits.max_position[i]);
            }
            if (fine) continue;
            inside = false;
            for (std::size_t p : {k, k + 1}) {
                if (p == 0 || p == segments) continue;
                for (double& v : velocity[p]) v = attempt < 6 ? 0.5 * v : 0.0;
                for (double& a : acceleration[p]) a = attempt < 6 ? 0.5 * a : 0.0;
            }
        }
        if (inside) break;
        if (attempt == 7) {
            total = HUGE_VAL;  // not even at rest: stop at every position
            break;
        }
    }
    if (total < stopping) results.swap(passing);
    double sum = total < stopping ? total : stopping;
    if (options.minimum_duration && sum < *options.minimum_duration) {
        // Every segment stretched alike, the motion slowed down in time: the
        // passing velocities divided by the stretch, accelerations by its
        // square, so that each segment's slowed copy is there to be fitted.
        const double stretch = *options.minimum_duration / sum;
        for (std::size_t p = 1; p < segments; ++p) {
            const bool passes = total < stopping;
            for (double& v : velocity[p]) v = passes ? v / stretch : 0.0;
            for (double& a : acceleration[p]) a = passes ? a / (stretch * stretch) : 0.0;
        }
        for (std::size_t k = 0; k < segments; ++k) {
            single.minimum_duration = results[k].duration * stretch;
            if (const Error e = solve(k, results[k]); e != Error::Ok) return e;
        }
    }
    return Error::Ok;
}

}  // namespace morvek::timing
