// Sampling a blended path of 20 waypoints at 1 mm spacing and finer, in C++:
// time per call and per sample, to show that the time grows linearly with the
// number of samples. Prints one line per spacing; not a test.
// bench/path_bench.py runs it beside the same sampling from Python and NumPy.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <morvek/path.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// The same waypoints as bench/path_bench.py: a wavy 3-D course with a turning tool.
std::vector<morvek::Frame> waypoints() {
    std::vector<morvek::Frame> result;
    for (int i = 0; i < 20; ++i) {
        const double t = i;
        result.push_back(morvek::Frame::from_euler(0.25 * t, 0.3 * std::sin(1.3 * t), 0.1 * std::cos(0.7 * t), 0.0,
                                                   0.0, 0.2 * std::sin(0.9 * t)));
    }
    return result;
}

}  // namespace

int main() {
    morvek::Path path = morvek::Path::from_waypoints(waypoints(), 0.05, true);
    std::printf("path: %zu segments, length %.4f m\n", path.segments.size(), path.length);
    std::printf("%-12s %10s %12s %14s\n", "spacing [m]", "samples", "median [ms]", "per sample [ns]");
    for (double spacing : {0.004, 0.002, 0.001, 0.0005, 0.00025}) {
        std::vector<double> times;
        std::size_t count = 0;
        for (int run = 0; run < 15; ++run) {
            const auto begin = Clock::now();
            const auto samples = path.sample_positions(spacing, 1.0);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            count = samples.size();
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        std::printf("%-12g %10zu %12.3f %14.1f\n", spacing, count, median, median * 1e6 / static_cast<double>(count));
    }
}
