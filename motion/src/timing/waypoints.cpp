// Motion through intermediate positions without stopping: each segment a
// state-to-state motion, the velocities at the intermediate positions chosen
// for a short total duration.

#include <morvek/timing.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <queue>
#include <vector>

#include "../trajectory/call_budget.hpp"
#include "joint.hpp"

namespace morvek::timing {

using detail::value_or_zero;
using detail::within_positions;

namespace detail::waypoints {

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

// Which of the intermediate positions Douglas–Peucker keeps (see
// `filter_waypoints`): intervals between kept positions are split at their
// position farthest outside the tolerance, the farthest of all first, until
// none lies outside or `max_count` are kept.
std::vector<char> kept_positions(const std::vector<double>& start, const std::vector<std::vector<double>>& intermediate,
                                 const std::vector<double>& goal, const std::vector<double>& tolerance,
                                 std::size_t max_count) {
    // points: start, intermediate..., goal.
    const std::size_t n = intermediate.size() + 2;
    auto point = [&](std::size_t k) -> const std::vector<double>& {
        return k == 0 ? start : (k + 1 == n ? goal : intermediate[k - 1]);
    };
    struct Split {
        double worst;
        std::size_t at, left, right;
        bool operator<(const Split& other) const {  // the farthest first, then the earliest
            return worst < other.worst || (worst == other.worst && at > other.at);
        }
    };
    std::priority_queue<Split> splits;
    const auto consider = [&](std::size_t left, std::size_t right) {
        Split split{1.0, 0, left, right};
        for (std::size_t k = left + 1; k < right; ++k) {
            const double d = deviation(point(left), point(right), point(k), tolerance);
            if (d > split.worst) split.worst = d, split.at = k;
        }
        if (split.at != 0) splits.push(split);
    };
    std::vector<char> kept(intermediate.size(), 0);
    consider(0, n - 1);
    for (std::size_t count = 0; count < max_count && !splits.empty(); ++count) {
        const Split split = splits.top();
        splits.pop();
        kept[split.at - 1] = 1;
        consider(split.left, split.at);
        consider(split.at, split.right);
    }
    return kept;
}

// The largest speed of a joint's profile over [0, until] (its phases, then
// its end state held with its end acceleration).
double fastest(const Profile& profile, double until) {
    double top = std::max(std::abs(profile.velocity),
                          std::abs(profile.velocity + profile.acceleration * std::max(until - profile.duration, 0.0)));
    for (std::size_t k = 0; k < profile.count; ++k) {
        const Phase& ph = profile.phases[k];
        top = std::max(top, std::abs(ph.velocity));
        // Where the acceleration passes 0 inside the phase, the velocity turns.
        if (ph.jerk != 0.0) {
            const double t = -ph.acceleration / ph.jerk;
            if (t > 0.0 && t < ph.duration) top = std::max(top, std::abs(ph.velocity + 0.5 * ph.acceleration * t));
        }
    }
    return top;
}

// Which of `positions` (in their order) the segment's motion passes in that
// order, each within the per-joint tolerance at an instant no earlier than
// the one before it (the earliest such instant taken, which leaves the most
// room for the rest). The motion is looked at every h seconds, h keeping
// every joint's step within half its tolerance, so a position it passes
// within half the tolerance is found (one it passes between half and the
// whole is found or not: then it is passed exactly).
std::vector<char> passed_near(const Result& segment, const std::vector<const std::vector<double>*>& positions,
                              const std::vector<double>& tolerance) {
    const std::size_t n = segment.profiles.size();
    double step = segment.duration;
    for (std::size_t i = 0; i < n; ++i) {
        const double speed = fastest(segment.profiles[i], segment.duration);
        if (speed > 0.0) step = std::min(step, 0.5 * tolerance[i] / speed);
    }
    const std::size_t count = step > 0.0 ? static_cast<std::size_t>(std::ceil(segment.duration / step)) + 1 : 1;
    std::vector<double> trace(count * n);
    for (std::size_t k = 0; k < count; ++k) {
        segment.at_time(std::min(static_cast<double>(k) * step, segment.duration), &trace[k * n], nullptr, nullptr);
    }
    std::vector<char> near(positions.size(), 0);
    std::size_t from = 0;  // the instant the last position found was passed at
    for (std::size_t p = 0; p < positions.size(); ++p) {
        for (std::size_t k = from; k < count && !near[p]; ++k) {
            bool inside = true;
            for (std::size_t i = 0; i < n && inside; ++i) inside = std::abs(trace[k * n + i] - (*positions[p])[i]) <= tolerance[i];
            if (inside) near[p] = 1, from = k;
        }
    }
    return near;
}

}  // namespace detail::waypoints

std::vector<std::vector<double>> filter_waypoints(const std::vector<double>& start,
                                                  const std::vector<std::vector<double>>& intermediate,
                                                  const std::vector<double>& goal,
                                                  const std::vector<double>& tolerance, std::size_t max_count) {
    const std::vector<char> kept = detail::waypoints::kept_positions(start, intermediate, goal, tolerance, max_count);
    std::vector<std::vector<double>> result;
    for (std::size_t k = 0; k < intermediate.size(); ++k) {
        if (kept[k]) result.push_back(intermediate[k]);
    }
    return result;
}

namespace detail::waypoints {

// The largest speed a joint can gain from rest (or lose to rest), with
// acceleration 0 at both ends, over the distance d.
double reachable_speed(double d, double a, double j) {
    if (!(d > 0.0)) return 0.0;
    const double ramp = std::cbrt(d * d * j);  // jerk ramps only, while below a²/j
    if (ramp <= a * a / j) return ramp;
    const double h = a * a / (2.0 * j);
    return -h + std::sqrt(h * h + 2.0 * a * d);
}

}  // namespace detail::waypoints

namespace detail {

bool within_positions(const Profile& p, double lo, double hi, double tolerance) {
    const double start = p.count ? p.phases[0].position : p.position;
    const double slack = tolerance * std::max({1.0, std::abs(lo), std::abs(hi)});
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

}  // namespace detail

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
    if (intermediate.size() <= max_exact_waypoints) {
        return pass_through(limits, input, intermediate, options, results);
    }
    // More positions: those Douglas–Peucker keeps are passed exactly, then
    // each one left out must lie within the tolerance of its segment's
    // motion at some instant; those that do not are passed exactly too, and
    // the motion timed again (the kept set only grows).
    std::vector<double> tolerance = options.waypoint_tolerance;
    if (tolerance.empty()) tolerance.assign(n, 1e-3);
    std::vector<char> kept = detail::waypoints::kept_positions(input.current_position, intermediate,
                                                               input.target_position, tolerance, intermediate.size());
    std::vector<std::vector<double>> points;
    std::vector<const std::vector<double>*> left_out;
    for (;;) {
        morvek::detail::CallBudget::look();  // each round times every kept position again
        points.clear();
        for (std::size_t k = 0; k < intermediate.size(); ++k) {
            if (kept[k]) points.push_back(intermediate[k]);
        }
        if (const Error e = pass_through(limits, input, points, options, results);
            e != Error::Ok) {
            return e;
        }
        bool added = false;
        for (std::size_t k = 0, segment = 0; k < intermediate.size(); ++segment) {
            // The positions left out between two kept ones: this segment's.
            const std::size_t first = k;
            left_out.clear();
            for (; k < intermediate.size() && !kept[k]; ++k) left_out.push_back(&intermediate[k]);
            if (!left_out.empty()) {
                const std::vector<char> near = detail::waypoints::passed_near(results[segment], left_out, tolerance);
                for (std::size_t p = 0; p < near.size(); ++p) {
                    if (!near[p]) kept[first + p] = 1, added = true;
                }
            }
            ++k;  // the kept position that ends the segment
        }
        if (!added) return Error::Ok;
    }
}

Error Generator::pass_through(const Limits& limits, const Input& input, const std::vector<std::vector<double>>& qs,
                              const Options& options, std::vector<Result>& results) {
    using detail::waypoints::reachable_speed;
    const std::size_t n = input.current_position.size();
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
    // Passing segments are time-synchronised: phase synchronisation keeps
    // the joints on the segment's line only where the passing states happen
    // to lie along it, and can be longer there; the search times segments as
    // time synchronisation does.
    if (single.synchronization == LowLevelMotion::Phase) single.synchronization = LowLevelMotion::Time;

    // Per position and joint, the velocities it may pass with, [low, high]:
    // where the joint keeps its way, from rest up to its velocity limit and
    // slow enough to stop before the position limit ahead; where it turns
    // back (or rests on a side), either way, as fast as stops before the
    // nearer position limit (it may overshoot the position and come back).
    std::vector<std::vector<double>> low(m, std::vector<double>(n, 0.0)), high(m, std::vector<double>(n, 0.0));
    std::vector<std::vector<double>> speed_cap(m, std::vector<double>(n, 0.0));
    std::vector<std::vector<char>> keeps(m, std::vector<char>(n, 0));
    for (std::size_t w = 0; w < m; ++w) {
        const auto &before = position_of(w), &at = position_of(w + 1), &after = position_of(w + 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double in = at[i] - before[i], out = after[i] - at[i];
            keeps[w][i] = in * out > 0.0;
            const double up = limits.max_position[i] - at[i], down = at[i] - limits.min_position[i];
            const double room = keeps[w][i] ? (out > 0.0 ? up : down) : std::min(up, down);
            speed_cap[w][i] = std::min(limits.max_velocity[i],
                                       reachable_speed(room, limits.max_acceleration[i], limits.max_jerk[i]));
        }
    }
    // Nor faster than it can become over the stretch before (from the speed
    // it had there) or slow down over the stretch after: v ≤ u + the speed
    // gained from rest over the distance, which keeps a joint from backing
    // up for a run-up (or overshooting the next position far).
    for (std::size_t i = 0; i < n; ++i) {
        auto gain = [&](std::size_t k) {  // over the stretch from point k to k + 1
            return reachable_speed(std::abs(position_of(k + 1)[i] - position_of(k)[i]),
                                   limits.max_acceleration[i], limits.max_jerk[i]);
        };
        double speed = std::abs(value_or_zero(input.current_velocity, i));
        for (std::size_t w = 0; w < m; ++w) speed = speed_cap[w][i] = std::min(speed_cap[w][i], speed + gain(w));
        speed = std::abs(value_or_zero(input.target_velocity, i));
        for (std::size_t w = m; w-- > 0;) speed = speed_cap[w][i] = std::min(speed_cap[w][i], speed + gain(w + 1));
        for (std::size_t w = 0; w < m; ++w) {
            const double out = position_of(w + 2)[i] - position_of(w + 1)[i];
            low[w][i] = keeps[w][i] ? (out > 0.0 ? 0.0 : -speed_cap[w][i]) : -speed_cap[w][i];
            high[w][i] = keeps[w][i] ? (out > 0.0 ? speed_cap[w][i] : 0.0) : speed_cap[w][i];
        }
    }

    // The search times each segment as the engine's time synchronisation
    // would, from each joint's extremal durations alone (no fit, which costs
    // as much again): the earliest duration at or above every joint's
    // minimum that no joint's blocked interval holds.
    struct Reach {
        std::array<double, detail::Extremals::capacity> durations{};
        std::size_t count = 0;
    };
    std::vector<std::vector<Reach>> reach(segments, std::vector<Reach>(n));
    detail::Extremals extremals;
    auto retime = [&](std::size_t k, std::size_t i) {
        const detail::Task task{position_of(k)[i],     velocity[k][i],          acceleration[k][i],
                                position_of(k + 1)[i], velocity[k + 1][i],      acceleration[k + 1][i],
                                limits.max_velocity[i], limits.max_acceleration[i], limits.max_jerk[i], true};
        Reach& r = reach[k][i];
        if (detail::extremal_profiles(task, extremals)) {
            r.count = extremals.count;
            std::copy(extremals.durations.begin(), extremals.durations.end(), r.durations.begin());
        } else {
            r.count = 1;
            r.durations[0] = HUGE_VAL;
        }
    };
    auto duration_of = [&](std::size_t k) {
        double t = 0.0;
        for (const Reach& r : reach[k]) t = std::max(t, r.durations[0]);
        for (bool moved = true; moved;) {
            moved = false;
            for (const Reach& r : reach[k]) {
                for (std::size_t b = 1; b + 1 < r.count; b += 2) {
                    if (t > r.durations[b] && t < r.durations[b + 1]) t = r.durations[b + 1], moved = true;
                }
            }
        }
        return t;
    };
    // Whether joint i sets the duration t of segment k: its minimum, or the
    // end of one of its blocked intervals.
    auto sets = [&](std::size_t k, std::size_t i, double t) {
        const Reach& r = reach[k][i];
        if (r.durations[0] >= t * (1.0 - 1e-9)) return true;
        for (std::size_t b = 2; b < r.count; b += 2) {
            if (std::abs(r.durations[b] - t) <= 1e-9 * t) return true;
        }
        return false;
    };
    // The largest acceleration a state of velocity v may hold at a position
    // it both reaches and leaves: |a| ≤ a_max, and the velocity settles
    // within the limit whichever way the acceleration ramps back to 0.
    auto held = [&](std::size_t i, double v) {
        const double room = limits.max_velocity[i] - std::abs(v);
        return room > 0.0 ? std::min(limits.max_acceleration[i], std::sqrt(2.0 * limits.max_jerk[i] * room)) : 0.0;
    };

    // The first guess: per joint, the slope at each position of the parabola
    // through it and its neighbours, over the stopping durations shortened
    // by a quarter (about what passing saves), within the range above;
    // accelerations 0.
    for (std::size_t w = 0; w < m; ++w) {
        const double t0 = 0.75 * results[w].duration, t1 = 0.75 * results[w + 1].duration;
        for (std::size_t i = 0; i < n; ++i) {
            double v = 0.0;
            if (t0 > 0.0 && t1 > 0.0) {
                const double d0 = (position_of(w + 1)[i] - position_of(w)[i]) / t0;
                const double d1 = (position_of(w + 2)[i] - position_of(w + 1)[i]) / t1;
                v = (t1 * d0 + t0 * d1) / (t0 + t1);
            }
            velocity[w + 1][i] = std::clamp(v, low[w][i], high[w][i]);
        }
    }
    for (std::size_t k = 0; k < segments; ++k) {
        for (std::size_t i = 0; i < n; ++i) retime(k, i);
    }

    // The best value of f over [lo, hi] from x, where f is `now` (the state
    // stands at x): a coarse scan (with `scan`), then a golden-section search
    // around the best sample; the state is left at the best value found.
    auto minimise = [&](auto&& f, double lo, double hi, double x, double now, bool scan) {
        if (!(hi > lo)) return;
        double best_x = x, best = now, last = x;
        auto at = [&](double value) {
            last = value;
            const double y = f(value);
            if (y < best * (1.0 - 1e-12)) best = y, best_x = value;
            return y;
        };
        constexpr int coarse = 3;
        const double step = (hi - lo) / (scan ? coarse : 2 * coarse);
        for (int c = 0; scan && c <= coarse; ++c) at(c == coarse ? hi : lo + step * c);
        constexpr double golden = 0.6180339887498949;
        double a = std::max(lo, best_x - step), b = std::min(hi, best_x + step);
        double x1 = b - golden * (b - a), x2 = a + golden * (b - a);
        double f1 = at(x1), f2 = at(x2);
        for (int it = 0; it < (scan ? 4 : 3); ++it) {
            if (f1 < f2) {
                b = x2, x2 = x1, f2 = f1;
                x1 = b - golden * (b - a), f1 = at(x1);
            } else {
                a = x1, x1 = x2, f1 = f2;
                x2 = a + golden * (b - a), f2 = at(x2);
            }
        }
        if (last != best_x) f(best_x);
    };

    // Descent, one coordinate at a time, position by position: first the
    // whole state scaled (all joints together: where two joints set a
    // duration, neither can shorten it alone), then each joint that sets the
    // duration of one of the two segments the position bounds has its
    // velocity, then its acceleration searched on those two segments (a
    // joint that sets neither would change nothing). A joint's own durations
    // break ties, so that one of two joints setting a duration can make room
    // for the other. Sweeps go forwards and backwards (a position's best
    // state depends on its neighbours'), at most six, until one gains less
    // than 0.01 % (later sweeps still gain about 1 % on ten positions; see
    // motion/README.md); the first scans each range, the later refine around
    // the values found, and those after the second leave out the scaling.
    double estimate = 0.0;
    for (std::size_t k = 0; k < segments; ++k) estimate += duration_of(k);
    std::vector<double> base_velocity, base_acceleration, saved_velocity, saved_acceleration;
    std::vector<char> near(n);
    Result check;
    // Positions whose own state or a neighbour's changed since their last
    // visit (the others would search the same segments again).
    std::vector<char> stale(m, 1);
    constexpr int sweeps = 6;
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        const double previous = estimate;
        for (std::size_t step = 0; step < m; ++step) {
            const std::size_t w = sweep % 2 ? m - 1 - step : step;
            if (!stale[w]) continue;
            morvek::detail::CallBudget::look();  // a plan's budget bounds the search through many positions
            stale[w] = 0;
            const double before = duration_of(w) + duration_of(w + 1);
            saved_velocity = velocity[w + 1];
            saved_acceleration = acceleration[w + 1];
            if (sweep < 2) {
                // All joints together: the state scaled as a motion sped up
                // or slowed down in time (velocities by s, accelerations s²).
                std::vector<double>& v = velocity[w + 1];
                std::vector<double>& a = acceleration[w + 1];
                base_velocity = v;
                base_acceleration = a;
                double top = 0.0;
                const double d0 = duration_of(w), d1 = duration_of(w + 1);
                for (std::size_t i = 0; i < n; ++i) {
                    // Joints with much time to spare in both segments stay as they are.
                    near[i] = reach[w][i].count > 1 || reach[w + 1][i].count > 1 ||
                              reach[w][i].durations[0] >= 0.6 * d0 || reach[w + 1][i].durations[0] >= 0.6 * d1;
                    if (near[i] && v[i] != 0.0) top = std::max(top, (v[i] > 0.0 ? high[w][i] : low[w][i]) / v[i]);
                }
                if (top > 0.0) {
                    const double now = duration_of(w) + duration_of(w + 1);
                    minimise(
                        [&](double x) {
                            for (std::size_t i = 0; i < n; ++i) {
                                if (!near[i]) continue;
                                const double vi = std::clamp(x * base_velocity[i], low[w][i], high[w][i]);
                                const double ai = std::clamp(x * x * base_acceleration[i], -held(i, vi), held(i, vi));
                                if (vi == v[i] && ai == a[i]) continue;
                                v[i] = vi;
                                a[i] = ai;
                                retime(w, i);
                                retime(w + 1, i);
                            }
                            return duration_of(w) + duration_of(w + 1);
                        },
                        0.0, top, 1.0, now, sweep == 0);
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (!sets(w, i, duration_of(w)) && !sets(w + 1, i, duration_of(w + 1))) continue;
                double& v = velocity[w + 1][i];
                double& a = acceleration[w + 1][i];
                auto value = [&] {
                    return duration_of(w) + duration_of(w + 1) +
                           1e-3 * (reach[w][i].durations[0] + reach[w + 1][i].durations[0]);
                };
                auto cost = [&] {
                    retime(w, i);
                    retime(w + 1, i);
                    return value();
                };
                minimise(
                    [&](double x) {
                        v = x;
                        a = std::clamp(a, -held(i, x), held(i, x));
                        return cost();
                    },
                    low[w][i], high[w][i], v, value(), sweep == 0);
                const double h = held(i, v);
                minimise(
                    [&](double x) {
                        a = x;
                        return cost();
                    },
                    -h, h, a, value(), sweep == 0);
            }
            // The engine times the two segments as estimated, else (a fit
            // missed a duration the extremal durations allow) the position
            // keeps the state it had.
            if (velocity[w + 1] != saved_velocity || acceleration[w + 1] != saved_acceleration) {
                bool agree = true;
                for (std::size_t k : {w, w + 1}) {
                    agree = agree && solve(k, check) == Error::Ok && check.duration <= duration_of(k) * (1.0 + 1e-6);
                }
                if (!agree) {
                    velocity[w + 1] = saved_velocity;
                    acceleration[w + 1] = saved_acceleration;
                    for (std::size_t i = 0; i < n; ++i) {
                        retime(w, i);
                        retime(w + 1, i);
                    }
                }
            }
            if (velocity[w + 1] != saved_velocity || acceleration[w + 1] != saved_acceleration) {
                for (std::size_t u : {w - 1, w, w + 1}) {
                    if (u < m) stale[u] = 1;  // (w - 1 wraps around below 0)
                }
                stale[w] = 0;
            }
            estimate += duration_of(w) + duration_of(w + 1) - before;
        }
        if (estimate > previous * (1.0 - 1e-4)) break;
    }

    // The motion through the chosen states. A segment that would leave the
    // position limits passes its ends slower (halved, at last at rest). A
    // segment timed well beyond the search's estimate (the fit of a joint
    // missed a duration its extremal durations allow) passes its ends
    // without acceleration first, then slower likewise.
    std::vector<Result> passing;
    double total = 0.0;
    for (int attempt = 0;; ++attempt) {
        if (solve_all(passing, total) != Error::Ok) {
            total = HUGE_VAL;
            break;
        }
        bool done = true;
        for (std::size_t k = 0; k < segments; ++k) {
            bool inside = true;
            for (std::size_t i = 0; i < n && inside; ++i) {
                inside = within_positions(passing[k].profiles[i], limits.min_position[i], limits.max_position[i]);
            }
            if (inside && passing[k].duration <= duration_of(k) * (1.0 + 1e-6)) continue;
            done = false;
            for (std::size_t p : {k, k + 1}) {
                if (p == 0 || p == segments) continue;
                std::vector<double>& a = acceleration[p];
                if (inside && std::any_of(a.begin(), a.end(), [](double x) { return x != 0.0; })) {
                    std::fill(a.begin(), a.end(), 0.0);
                } else {
                    for (double& v : velocity[p]) v = attempt < 6 ? 0.5 * v : 0.0;
                    for (double& x : a) x = attempt < 6 ? 0.5 * x : 0.0;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    retime(p - 1, i);
                    retime(p, i);
                }
            }
        }
        if (done) break;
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
        // Where the fit ends later than asked (a duration it takes for
        // blocked though the slowed copy reaches it) and the segment's own
        // ends are at rest or passing, the slowed copy is taken itself.
        const double stretch = *options.minimum_duration / sum;
        const bool passes = total < stopping;
        for (std::size_t p = 1; p < segments; ++p) {
            for (double& v : velocity[p]) v = passes ? v / stretch : 0.0;
            for (double& a : acceleration[p]) a = passes ? a / (stretch * stretch) : 0.0;
        }
        auto at_rest = [](const std::vector<double>& v, const std::vector<double>& a) {
            auto zero = [](const std::vector<double>& list) {
                return std::all_of(list.begin(), list.end(), [](double x) { return x == 0.0; });
            };
            return zero(v) && zero(a);
        };
        const bool start_rests = at_rest(input.current_velocity, input.current_acceleration);
        const bool goal_rests = at_rest(input.target_velocity, input.target_acceleration);
        // The copy of `from` slowed down by `stretch` (phases longer by it,
        // velocities divided by it, accelerations by its square, jerks by its
        // cube: every limit kept), into `to`, which keeps its own minima.
        auto slow_down = [](const Result& from, double stretch, Result& to) {
            std::vector<double> minima = std::move(to.minimum_durations);
            to = from;
            to.minimum_durations = std::move(minima);
            const double s2 = stretch * stretch, s3 = s2 * stretch;
            to.duration = from.duration * stretch;
            for (Profile& profile : to.profiles) {
                for (std::size_t k = 0; k < profile.count; ++k) {
                    Phase& phase = profile.phases[k];
                    phase.duration *= stretch;
                    phase.jerk /= s3;
                    phase.velocity /= stretch;
                    phase.acceleration /= s2;
                }
                profile.duration *= stretch;
                profile.velocity /= stretch;
                profile.acceleration /= s2;
            }
            for (auto* list : {&to.start_velocity_, &to.target_velocity_}) {
                for (double& v : *list) v /= stretch;
            }
            for (auto* list : {&to.start_acceleration_, &to.target_acceleration_}) {
                for (double& a : *list) a /= s2;
            }
        };
        Result unstretched;
        for (std::size_t k = 0; k < segments; ++k) {
            unstretched = results[k];
            single.minimum_duration = unstretched.duration * stretch;
            if (const Error e = solve(k, results[k]); e != Error::Ok) return e;
            if (results[k].duration > *single.minimum_duration * (1.0 + 1e-12) && (k > 0 || start_rests) &&
                (k + 1 < segments || goal_rests)) {
                slow_down(unstretched, stretch, results[k]);
            }
        }
    }
    return Error::Ok;
}

}  // namespace morvek::timing
