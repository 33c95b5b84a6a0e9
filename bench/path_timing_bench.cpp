// Path-following timing on random joint paths of 5 and 10 waypoints for a
// 7-joint arm with the Franka Panda's limits: the duration against stopping
// at every waypoint (rest-to-rest per segment with the same scalar profile)
// for several tolerances, and the time per call. Not a test.
//
//     build/path_timing_bench [--dump FILE]
//
// --dump writes, for the tolerance 0.05 rad, each path's limits, duration and
// the blended path sampled densely, for bench/path_timing_bench.py (toppra on
// the same geometric path).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <morvek/path_timing.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using morvek::timing::Limits;
using Points = std::vector<std::vector<double>>;

// Five vectors of seven entries, one entry per joint. random_path takes the joint count from
// max_velocity, and the code below reads min_position, max_position, max_velocity and
// max_acceleration from the result.
Limits panda_limits() {
    return {{-2.8973, -1.7628, -2.8973, -3.0718, -2.8973, -0.0175, -2.8973},
            {2.8973, 1.7628, 2.8973, -0.0698, 2.8973, 3.7525, 2.8973},
            {2.175, 2.175, 2.175, 2.175, 2.61, 2.61, 2.61},
            {15.0, 7.5, 10.0, 12.5, 15.0, 20.0, 20.0},
            {7500.0, 3750.0, 5000.0, 6250.0, 7500.0, 10000.0, 10000.0}};
}

// "wide": waypoints uniform over the joint ranges (segments of several
// radians). "local": a random walk of steps of 0.1 to 0.5 rad in random
// directions, as a planner's waypoints through clutter, kept within the limits.
Points random_path(std::mt19937_64& rng, const Limits& limits, std::size_t count, bool local) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    const std::size_t n = limits.max_velocity.size();
    Points points;
    std::vector<double> q(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double lo = limits.min_position[j], hi = limits.max_position[j];
        // A local walk starts in the middle half of each range. For joint 4 (-3.0718 to -0.0698,
        // width 3.002) the start lies between -2.3213 and -0.8203, which leaves room to walk
        // before clamping.
        q[j] = local ? lo + (hi - lo) * (0.25 + 0.5 * unit(rng)) : lo + (hi - lo) * unit(rng);
    }
    // The first point is pushed before the loop, so a count of 0 or 1 still returns one waypoint.
    points.push_back(q);
    while (points.size() < count) {
        if (local) {
            std::vector<double> step(n);
            double length = 0.0;
            // The Gaussian draws give a random direction, and length holds its squared norm.
            // Dividing by its square root and multiplying by 0.1 to 0.5 makes the step's Euclidean
            // length in joint space fall in that range. Clamping at a limit can make the step
            // shorter.
            for (double& x : step) {
                x = normal(rng);
                length += x * x;
            }
            const double size = (0.1 + 0.4 * unit(rng)) / std::sqrt(length);
            for (std::size_t j = 0; j < n; ++j)
                q[j] = std::clamp(q[j] + step[j] * size, limits.min_position[j], limits.max_position[j]);
        } else {
            // Wide waypoints are drawn independently of the previous one, so a segment can span
            // most of a joint's range.
            for (std::size_t j = 0; j < n; ++j)
                q[j] = limits.min_position[j] + (limits.max_position[j] - limits.min_position[j]) * unit(rng);
        }
        points.push_back(q);
    }
    return points;
}

// Has no empty check. Its callers pass 1000 ratios or 7 batch times.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median time of one call [µs], over batches.
template <typename Call>
double time_per_call(Call call, int repeat) {
    // Seven batches, each giving the mean time per call over repeat calls. The median of those
    // seven means dampens a batch slowed by outside load.
    std::vector<double> batches;
    for (int b = 0; b < 7; ++b) {
        const auto begin = Clock::now();
        for (int i = 0; i < repeat; ++i) call();
        batches.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / repeat);
    }
    return median(batches);
}

void dump_path(std::FILE* out, const char* family, const morvek::timing::PathTrajectory& r, const Limits& limits,
               double tolerance, double stop, bool first) {
    // Writes a comma and newline before every object except the first, so the objects form a valid
    // JSON array between the brackets written in main.
    std::fprintf(out,
                 "%s{\"family\": \"%s\", \"tolerance\": %.17g, \"duration\": %.17g, \"stop\": %.17g, "
                 "\"waypoints\": %zu,\n",
                 first ? "" : ",\n", family, tolerance, r.duration(), stop, r.waypoints().size());
    auto list = [&](const char* name, const std::vector<double>& v) {
        std::fprintf(out, "\"%s\": [", name);
        for (std::size_t j = 0; j < v.size(); ++j) std::fprintf(out, "%s%.17g", j ? ", " : "", v[j]);
        std::fprintf(out, "], ");
    };
    list("velocity", limits.max_velocity);
    list("acceleration", limits.max_acceleration);
    std::fprintf(out, "\"path\": [");
    // 2001 samples at evenly spaced times, from 0 to the full duration inclusive.
    const int samples = 2000;
    std::vector<double> q(r.degrees_of_freedom());
    for (int i = 0; i <= samples; ++i) {
        r.at_time(r.duration() * i / samples, q.data(), nullptr, nullptr);
        std::fprintf(out, "%s[", i ? ", " : "");
        for (std::size_t j = 0; j < q.size(); ++j) std::fprintf(out, "%s%.17g", j ? ", " : "", q[j]);
        std::fprintf(out, "]");
    }
    std::fprintf(out, "]}");
}

}  // namespace

int main(int argc, char** argv) {
    const char* dump = nullptr;
    // The loop stops one short of the end, so a trailing "--dump" with no file name is ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--dump") == 0) dump = argv[i + 1];
    std::FILE* out = dump ? std::fopen(dump, "w") : nullptr;
    if (dump && !out) {
        std::fprintf(stderr, "cannot write %s\n", dump);
        return 1;
    }
    if (out) std::fprintf(out, "[\n");
    bool first = true;

    const Limits limits = panda_limits();
    const int paths = 1000;
    const double infinity = std::numeric_limits<double>::infinity();
    std::printf("Franka Panda limits, %d random paths per row; ratio = duration / stopping at every waypoint\n", paths);
    std::printf("%-7s %-10s %-10s %10s %10s %10s %10s %12s\n", "paths", "waypoints", "tolerance", "median", "mean", "max",
                "total", "call [us]");
    for (bool local : {false, true})
    for (std::size_t count : {5u, 10u}) {
        // The seed depends only on the waypoint count, so wide and local rows of equal count start
        // from the same seed, and a run reproduces the same paths.
        std::mt19937_64 rng(42 + count);
        std::vector<Points> problems;
        for (int p = 0; p < paths; ++p) problems.push_back(random_path(rng, limits, count, local));
        std::vector<double> stops;
        // Tolerance 0.0 is the stopping baseline, one per path. It is computed once and reused as
        // the denominator for every tolerance below.
        for (const auto& w : problems) stops.push_back(morvek::timing::time_path(w, limits, 0.0)->duration());
        for (double tolerance : {0.01, 0.05, 0.2, infinity}) {
            std::vector<double> ratios;
            double total = 0.0, total_stop = 0.0;
            for (std::size_t p = 0; p < problems.size(); ++p) {
                const auto r = morvek::timing::time_path(problems[p], limits, tolerance);
                // Per-path ratio. For example, a 3.2 s blended duration against 4.0 s stopping
                // gives 0.8.
                ratios.push_back(r->duration() / stops[p]);
                total += r->duration();
                total_stop += stops[p];
                // Only the first 100 paths at tolerance 0.05 are dumped, for each of the four
                // family and count rows.
                if (out && tolerance == 0.05 && p < 100) {
                    dump_path(out, local ? "local" : "wide", *r, limits, tolerance, stops[p], first);
                    first = false;
                }
            }
            // next cycles through the problems, so repeated calls do not time one path. 2000 calls
            // per batch over 1000 paths time each path twice. The abort keeps r in use and stops
            // on a failed timing.
            std::size_t next = 0;
            const double call = time_per_call(
                [&] {
                    const auto r = morvek::timing::time_path(problems[next], limits, tolerance);
                    next = (next + 1) % problems.size();
                    if (!r) std::abort();
                },
                2000);
            double mean = 0.0;
            for (double x : ratios) mean += x / ratios.size();
            // total / total_stop is a ratio of sums, which gives long paths more weight, unlike
            // the median and mean of the per-path ratios.
            std::printf("%-7s %-10zu %-10g %10.3f %10.3f %10.3f %10.3f %12.2f\n", local ? "local" : "wide", count,
                        tolerance, median(ratios), mean,
                        *std::max_element(ratios.begin(), ratios.end()), total / total_stop, call);
        }
    }
    if (out) {
        std::fprintf(out, "\n]\n");
        std::fclose(out);
    }
    return 0;
}
