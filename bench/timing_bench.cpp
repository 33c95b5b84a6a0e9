// Timing engine calculation times and durations on seeded random
// state-to-state problems: the UR5e's and the Panda's limits, and random
// 7-joint limits. Writes every problem with its duration and calculation
// time, so that bench/timing_bench.py can solve the same problems with a
// reference library side by side.
//
//     build/timing_bench <problems.txt> [count] [waypoints]
//
// With `waypoints` only the through-waypoint paths are timed (the problems
// file is then empty).
// Each line: set dof, then per joint p0 v0 a0 pf vf af vmax amax jmax, then
// the duration [s], the calculation time [ns] (median of 5 calls), and 1 when
// 2000 samples per joint keep the limits and the end meets the target.

#include <morvek/robot.hpp>
#include <morvek/timing.hpp>

#include "../motion/src/timing/joint.hpp"  // how the extremal profiles were found

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace morvek;

namespace {

struct Set {
    std::string name;
    timing::Limits limits;
};

// Boundary states within the limits: positions inside the position limits,
// velocities and accelerations such that the velocity can settle inside its
// limit (v + a|a|/2j within +-v_max; for a target, where it came from).
void random_state(std::mt19937_64& rng, const timing::Limits& l, std::size_t i, bool target, double& p, double& v,
                  double& a) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double lo = std::max(l.min_position[i], -6.0), hi = std::min(l.max_position[i], 6.0);
    p = lo + (hi - lo) * 0.5 * (u(rng) + 1.0);
    v = l.max_velocity[i] * u(rng);
    a = l.max_acceleration[i] * u(rng);
    // A target is reached with that acceleration: its velocity came from v - a|a|/2j.
    const double room = l.max_velocity[i] - ((a > 0) != target ? v : -v);
    a = std::copysign(std::min(std::abs(a), std::sqrt(2.0 * l.max_jerk[i] * std::max(room, 0.0))), a);
}

// Whether the result keeps every limit at `samples` instants per joint
// (jerk by finite differences of the accelerations) and ends in the target:
// an independent check of what the engine returns.
bool sampled_valid(const timing::Limits& l, const timing::Input& in, const timing::Result& r, int samples) {
    const std::size_t n = l.max_velocity.size();
    for (std::size_t i = 0; i < n; ++i) {
        double a_prev = 0.0;
        for (int k = 0; k <= samples; ++k) {
            const double t = r.duration * k / samples;
            double p, v, a, j;
            r.profiles[i].at_time(t, p, v, a, j);
            if (std::abs(v) > l.max_velocity[i] * (1 + 1e-9) || std::abs(a) > l.max_acceleration[i] * (1 + 1e-9)) return false;
            if (k > 0 && std::abs(a - a_prev) > l.max_jerk[i] * (1 + 1e-6) * r.duration / samples) return false;
            a_prev = a;
        }
        double p, v, a, j;
        r.profiles[i].at_time(r.duration, p, v, a, j);
        if (std::abs(p - in.target_position[i]) > 1e-9 * std::max(1.0, std::abs(p)) ||
            std::abs(v - in.target_velocity[i]) > 1e-9 * l.max_velocity[i] ||
            std::abs(a - in.target_acceleration[i]) > 1e-9 * l.max_acceleration[i]) {
            return false;
        }
    }
    return true;
}

// A lower bound on the duration of any motion through positions, joint by
// joint relaxed. Between two instants where a joint's velocity is 0 (the
// joint at rest, or turning back), its speed is at most min(v_max, what it
// gains from either end), whatever it does: from rest (acceleration 0) at
// most the ramp-then-hold speed, from a turn (any acceleration) at most
// a_max·t, and from an instant of unknown state only v_max. The farthest
// such a stretch of duration T goes is the integral of that envelope, so
// covering a distance D takes at least the T where it reaches D.
enum class End { Rest, Turn, Free };

double envelope(End end, double t, double a, double j) {
    switch (end) {
    case End::Rest: return t < a / j ? 0.5 * j * t * t : 0.5 * a * a / j + a * (t - a / j);
    case End::Turn: return a * t;
    case End::Free: return HUGE_VAL;
    }
    return HUGE_VAL;
}

double farthest(End left, End right, double duration, double v, double a, double j) {
    constexpr int steps = 1000;  // trapezoids (the envelope bends at few kinks); the result is widened below
    const double h = duration / steps;
    double sum = 0.0;
    for (int k = 0; k <= steps; ++k) {
        const double t = h * k;
        const double speed = std::min({v, envelope(left, t, a, j), envelope(right, duration - t, a, j)});
        sum += (k == 0 || k == steps ? 0.5 : 1.0) * speed;
    }
    return sum * h * (1.0 + 1e-4);
}

double least_time(End left, End right, double distance, double v, double a, double j) {
    if (!(distance > 0.0)) return 0.0;
    if (left == End::Free && right == End::Free) return distance / v;
    double hi = distance / v + 1e-6;
    while (farthest(left, right, hi, v, a, j) < distance) hi *= 2.0;
    double lo = 0.0;
    for (int it = 0; it < 40; ++it) {
        const double mid = 0.5 * (lo + hi);
        (farthest(left, right, mid, v, a, j) < distance ? lo : hi) = mid;
    }
    return lo;
}

// The least time joint i needs from position `from` to `to` of q (passing
// those between in order): it turns back at each extreme of the sequence
// (velocity 0 there, at or beyond the extreme), so the time is at least the
// sum over the stretches between its turns. Ends: at rest for the path's
// start and goal, otherwise of unknown state.
double joint_bound(const std::vector<std::vector<double>>& q, std::size_t i, std::size_t from, std::size_t to,
                   const timing::Limits& l) {
    std::vector<double> x{q[from][i]};
    for (std::size_t w = from + 1; w <= to; ++w) {
        const double p = q[w][i];
        if (p == x.back()) continue;
        if (x.size() >= 2 && (p - x.back()) * (x.back() - x[x.size() - 2]) > 0.0) x.back() = p;  // same way on
        else x.push_back(p);
    }
    double t = 0.0;
    for (std::size_t k = 0; k + 1 < x.size(); ++k) {
        const End left = k > 0 ? End::Turn : (from == 0 ? End::Rest : End::Free);
        const End right = k + 2 < x.size() ? End::Turn : (to + 1 == q.size() ? End::Rest : End::Free);
        t += least_time(left, right, std::abs(x[k + 1] - x[k]), l.max_velocity[i], l.max_acceleration[i],
                        l.max_jerk[i]);
    }
    return t;
}

// The positions are passed at common instants: the instant of position w is
// at least that of an earlier u plus every joint's least time from u to w.
double path_bound(const std::vector<std::vector<double>>& q, const timing::Limits& l) {
    std::vector<double> at(q.size(), 0.0);
    for (std::size_t w = 1; w < q.size(); ++w) {
        for (std::size_t u = 0; u < w; ++u) {
            double chunk = 0.0;
            for (std::size_t i = 0; i < q[0].size(); ++i) chunk = std::max(chunk, joint_bound(q, i, u, w, l));
            at[w] = std::max(at[w], at[u] + chunk);
        }
    }
    return at.back();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <problems.txt> [count]\n", argv[0]);
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    const bool paths_only = argc > 3 && std::string(argv[3]) == "waypoints";
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<Set> sets;
    sets.push_back({"UR5e", timing::Limits::of(*Robot::from_model("UniversalUR5e"))});
    sets.push_back({"Panda", timing::Limits::of(*Robot::from_model("FrankaPanda"))});
    std::mt19937_64 rng(20261214);
    {
        std::uniform_real_distribution<double> e(-1.0, 1.0);
        timing::Limits l;
        for (int i = 0; i < 7; ++i) {
            l.min_position.push_back(-10.0);
            l.max_position.push_back(10.0);
            l.max_velocity.push_back(std::pow(10.0, e(rng)));
            l.max_acceleration.push_back(std::pow(10.0, e(rng)));
            l.max_jerk.push_back(std::pow(10.0, 1.0 + e(rng)));
        }
        sets.push_back({"random7", l});
    }

    timing::Generator generator;
    timing::Result result;
    timing::Options options;
    options.synchronization = LowLevelMotion::Time;
    for (const Set& set : sets) {
        if (paths_only) break;
        const std::size_t n = set.limits.max_velocity.size();
        timing::Input in;
        for (auto* list : {&in.current_position, &in.current_velocity, &in.current_acceleration, &in.target_position,
                           &in.target_velocity, &in.target_acceleration}) {
            list->resize(n);
        }
        std::vector<double> times, fit_times;
        timing::detail::statistics() = {};
        for (int k = 0; k < count; ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                random_state(rng, set.limits, i, false, in.current_position[i], in.current_velocity[i], in.current_acceleration[i]);
                random_state(rng, set.limits, i, true, in.target_position[i], in.target_velocity[i], in.target_acceleration[i]);
            }
            double best[5];
            timing::Error error = timing::Error::Ok;
            for (double& t : best) {
                const auto start = std::chrono::steady_clock::now();
                error = generator.calculate(set.limits, in, options, result);
                t = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            }
            std::sort(best, best + 5);
            times.push_back(best[2]);
            // The fit step alone: every joint whose profile is not one of its
            // extremal ones fitted to the duration (median of 5).
            if (error == timing::Error::Ok) {
                std::vector<timing::detail::Task> fitted;
                timing::detail::Extremals extremals;
                for (std::size_t i = 0; i < n; ++i) {
                    const timing::detail::Task task{in.current_position[i], in.current_velocity[i],
                                                    in.current_acceleration[i], in.target_position[i],
                                                    in.target_velocity[i], in.target_acceleration[i],
                                                    set.limits.max_velocity[i], set.limits.max_acceleration[i],
                                                    set.limits.max_jerk[i]};
                    timing::detail::extremal_profiles(task, extremals);
                    bool extremal = false;
                    for (std::size_t k = 0; k < extremals.count; ++k) {
                        extremal |= std::abs(extremals.durations[k] - result.duration) <= 1e-12 * result.duration;
                    }
                    if (!extremal) fitted.push_back(task);
                }
                timing::Profile profile;
                const timing::detail::Statistics counted = timing::detail::statistics();  // not these fits
                double fit_best[5];  // apart from `best`, whose median the problem file records
                for (double& t : fit_best) {
                    const auto start = std::chrono::steady_clock::now();
                    for (const auto& task : fitted) timing::detail::fit(task, result.duration, profile);
                    t = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
                }
                timing::detail::statistics() = counted;
                std::sort(fit_best, fit_best + 5);
                fit_times.push_back(fit_best[2]);
            }
            std::fprintf(out, "%s %zu", set.name.c_str(), n);
            for (std::size_t i = 0; i < n; ++i) {
                std::fprintf(out, " %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g", in.current_position[i],
                             in.current_velocity[i], in.current_acceleration[i], in.target_position[i],
                             in.target_velocity[i], in.target_acceleration[i], set.limits.max_velocity[i],
                             set.limits.max_acceleration[i], set.limits.max_jerk[i]);
            }
            const bool valid = error == timing::Error::Ok && sampled_valid(set.limits, in, result, 2000);
            std::fprintf(out, " %.17g %.1f %d\n", error == timing::Error::Ok ? result.duration : -1.0, best[2], valid ? 1 : 0);
        }
        std::sort(times.begin(), times.end());
        std::printf("%-8s %zu joints: calculation median %.2f us, 99%% %.2f us, max %.2f us\n", set.name.c_str(), n,
                    times[times.size() / 2] * 1e-3, times[times.size() * 99 / 100] * 1e-3, times.back() * 1e-3);
        std::sort(fit_times.begin(), fit_times.end());
        std::printf("         of it the fit to the synchronised duration: median %.2f us, 99%% %.2f us\n",
                    fit_times[fit_times.size() / 2] * 1e-3, fit_times[fit_times.size() * 99 / 100] * 1e-3);
        const timing::detail::Statistics& found = timing::detail::statistics();
        std::printf("         extremal profiles by the closed form %zu, by the grid search %zu (%.2f %%)\n",
                    found.closed_forms, found.grid_searches,
                    100.0 * found.grid_searches / std::max<std::size_t>(1, found.closed_forms + found.grid_searches));
        std::printf("         fits to a longer duration %zu; the closed form found none in %zu (%.2f %%), "
                    "the grid search then %zu\n",
                    found.fits, found.fit_grid_searches,
                    100.0 * found.fit_grid_searches / std::max<std::size_t>(1, found.fits), found.fit_grid_solved);
        std::printf("         synchronised from the joints' bounds %zu, falling back to the full search %zu "
                    "(%.2f %%); extremal profiles found %.2f per problem\n",
                    found.bounded, found.bounded_fallbacks,
                    100.0 * found.bounded_fallbacks / std::max<std::size_t>(1, found.bounded),
                    static_cast<double>(found.bounded_extremals) / std::max<std::size_t>(1, found.bounded));
    }
    std::fclose(out);
    if (!paths_only) {
        // What the clock itself adds to each figure: an empty interval.
        std::vector<double> empty(10000);
        for (double& t : empty) {
            const auto start = std::chrono::steady_clock::now();
            t = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        }
        std::sort(empty.begin(), empty.end());
        std::printf("(each figure includes the clock's own cost: an empty interval takes %.0f ns, median)\n",
                    empty[empty.size() / 2]);
    }

    // The planner's usual call: rest to rest, phase synchronisation (one
    // profile along the straight line, scaled to every joint). Problems of
    // their own, so that the paths below stay the same.
    std::mt19937_64 rest_rng(20261215);
    for (const Set& set : sets) {
        if (paths_only) break;
        const std::size_t n = set.limits.max_velocity.size();
        timing::Input in;
        timing::Options phase;
        std::vector<double> times;
        for (int k = 0; k < count; ++k) {
            in.current_position.resize(n);
            in.target_position.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                double v, a;
                random_state(rest_rng, set.limits, i, false, in.current_position[i], v, a);
                random_state(rest_rng, set.limits, i, true, in.target_position[i], v, a);
            }
            double best[5];
            for (double& t : best) {
                const auto start = std::chrono::steady_clock::now();
                generator.calculate(set.limits, in, phase, result);
                t = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            }
            std::sort(best, best + 5);
            times.push_back(best[2]);
        }
        std::sort(times.begin(), times.end());
        std::printf("%-8s %zu joints, rest to rest, phase synchronisation: calculation median %.2f us, 99%% %.2f us\n",
                    set.name.c_str(), n, times[times.size() / 2] * 1e-3, times[times.size() * 99 / 100] * 1e-3);
    }

    // Through waypoints (the Panda's limits): random 5- and 10-position joint
    // paths from rest to rest, against stopping at every position.
    const std::string path_file = std::string(argv[1]) + ".waypoints";
    std::FILE* paths = std::fopen(path_file.c_str(), "w");
    if (!paths) {
        std::perror(path_file.c_str());
        return 1;
    }
    const timing::Limits& panda = sets[1].limits;
    const std::size_t n = panda.max_velocity.size();
    options.synchronization = LowLevelMotion::Phase;
    // "random": every position drawn anew (most joints turn back at most
    // positions); "planner": positions along the straight line from start to
    // goal, each moved off it by up to 10 % of the line's length per joint,
    // as a path planner's shortcut paths are. Paths of their own seed, the
    // same whatever the count of problems above.
    std::mt19937_64 path_rng(20261216);
    for (const char* kind : {"random", "planner"})
    for (std::size_t points : {5, 10}) {
        std::vector<double> ratios, times, direct_ratios, bound_ratios, above_bound;
        std::size_t invalid = 0;
        std::uniform_real_distribution<double> off(-0.1, 0.1);
        for (int k = 0; k < std::max(count / 50, 20); ++k) {
            std::vector<std::vector<double>> q(points, std::vector<double>(n));
            for (auto& x : q) {
                for (std::size_t i = 0; i < n; ++i) {
                    double v, a;
                    random_state(path_rng, panda, i, false, x[i], v, a);
                }
            }
            if (std::string(kind) == "planner") {
                double length = 0.0;
                for (std::size_t i = 0; i < n; ++i) length += std::pow(q.back()[i] - q.front()[i], 2);
                length = std::sqrt(length);
                for (std::size_t w = 1; w + 1 < points; ++w) {
                    for (std::size_t i = 0; i < n; ++i) {
                        const double s = static_cast<double>(w) / (points - 1);
                        q[w][i] = std::clamp(q.front()[i] + s * (q.back()[i] - q.front()[i]) + off(path_rng) * length,
                                             panda.min_position[i], panda.max_position[i]);
                    }
                }
            }
            timing::Input in;
            in.current_position = q.front();
            in.target_position = q.back();
            const std::vector<std::vector<double>> inner(q.begin() + 1, q.end() - 1);
            std::vector<timing::Result> segments;
            double best[3];
            timing::Error error = timing::Error::Ok;
            for (double& t : best) {
                const auto start = std::chrono::steady_clock::now();
                error = generator.calculate_waypoints(panda, in, inner, options, segments);
                t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            }
            if (error != timing::Error::Ok) continue;
            std::sort(best, best + 3);
            times.push_back(best[1]);
            double total = 0.0, stopping = 0.0;
            for (std::size_t w = 0; w < segments.size(); ++w) {
                const timing::Result& s = segments[w];
                total += s.duration;
                // Each segment checked on its own, from the states it joins.
                timing::Input leg;
                leg.target_position = q[w + 1];
                for (auto* list : {&leg.current_position, &leg.current_velocity, &leg.current_acceleration,
                                   &leg.target_velocity, &leg.target_acceleration}) {
                    list->resize(n);
                }
                s.at_time(0.0, leg.current_position.data(), leg.current_velocity.data(), leg.current_acceleration.data());
                std::vector<double> end(n);
                s.at_time(s.duration, end.data(), leg.target_velocity.data(), leg.target_acceleration.data());
                if (leg.current_position != q[w] || !sampled_valid(panda, leg, s, 2000)) ++invalid;
            }
            for (std::size_t w = 0; w + 1 < points; ++w) {
                timing::Input leg;
                leg.current_position = q[w];
                leg.target_position = q[w + 1];
                if (generator.calculate(panda, leg, options, result) != timing::Error::Ok) break;
                stopping += result.duration;
            }
            // Lower bounds: the rest-to-rest minimum from start to goal, and
            // the tighter one from the joints' turns (path_bound).
            timing::Input direct;
            direct.current_position = q.front();
            direct.target_position = q.back();
            timing::Options time_synchronised = options;
            time_synchronised.synchronization = LowLevelMotion::Time;
            if (generator.calculate(panda, direct, time_synchronised, result) != timing::Error::Ok) continue;
            const double bound = std::max(result.duration, path_bound(q, panda));
            ratios.push_back(total / stopping);
            direct_ratios.push_back(result.duration / stopping);
            bound_ratios.push_back(bound / stopping);
            above_bound.push_back(total / bound);
            std::fprintf(paths, "%s %zu %zu", kind, n, points);
            for (const auto& x : q) {
                for (double v : x) std::fprintf(paths, " %.17g", v);
            }
            for (std::size_t i = 0; i < n; ++i) {
                std::fprintf(paths, " %.17g %.17g", panda.max_velocity[i], panda.max_acceleration[i]);
            }
            std::fprintf(paths, " %.17g %.17g %.17g %.3f\n", total, stopping, bound, times.back());
        }
        for (auto* list : {&ratios, &times, &direct_ratios, &bound_ratios, &above_bound}) {
            std::sort(list->begin(), list->end());
        }
        std::printf("Panda through %2zu %-7s positions (%zu paths): duration / stopping at each: median %.3f, "
                    "max %.3f; calculation median %.0f us, 90%% %.0f us; invalid segments %zu\n",
                    points, kind, ratios.size(), ratios[ratios.size() / 2], ratios.back(), times[times.size() / 2],
                    times[times.size() * 9 / 10], invalid);
        std::printf("  lower bounds / stopping at each: start to goal %.3f, through the turns %.3f; "
                    "duration / bound: median %.3f, max %.3f\n",
                    direct_ratios[direct_ratios.size() / 2], bound_ratios[bound_ratios.size() / 2],
                    above_bound[above_bound.size() / 2], above_bound.back());
    }
    std::fclose(paths);
    return 0;
}
