// Motion plan files: planning latency of Motion requests in a scene (UR5e,
// seeded start/goal pairs whose straight edge collides) with and without
// the scene's motion plan, in one run. Not a test.
//
//     build/motion_plan_bench [scene: block | shelf | boxes, default shelf]
//                             [problems, default 40] [roadmap nodes, default 1000]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/planner.hpp>

#include "scenes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's data untouched. For an even count it
// returns the upper of the two middle values (4 values give index 2). An empty vector gives NaN
// instead of an out-of-range read, and printf then shows "nan", for instance when no problem was
// solved.
double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace morvek;
    // std::strtoul gives 0 for text that is not a number, so a bad count or node argument is read
    // as 0 rather than rejected.
    const std::string scene = argc > 1 ? argv[1] : "shelf";
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 40;
    const std::size_t nodes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
    auto robot = Robot::from_model("UniversalUR5e");
    auto env = std::make_shared<Environment>(robot);
    bench::build_scene(*env, scene);
    const auto problems = bench::colliding_problems(*env, robot, count, bench::kProblemsSeed);
    const auto file = std::filesystem::temp_directory_path() / "motion_plan_bench.morvek-plan";

    // The roadmap is built and saved by a planner of its own, and only save_motion_plan is inside
    // the timed span.
    Planner builder(env);
    const auto built = Clock::now();
    builder.save_motion_plan(file, nodes);
    const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - built).count();

    // Both planners share the environment. Only planned loads the file, and it loads it before the
    // loop, so loading is left out of the per-problem times.
    Planner plain(env), planned(env);
    planned.load_motion_plan(file);
    std::vector<double> without, with;
    std::vector<double> duration_without, duration_with;
    int solved_without = 0, solved_with = 0;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const Motion motion("m", robot, problems[i].start, problems[i].goal);
        // Both planners get the same seed for each problem, so their runs on one problem draw from
        // the same random start.
        plain.set_seed(static_cast<unsigned>(i));
        planned.set_seed(static_cast<unsigned>(i));
        auto t0 = Clock::now();
        auto a = plain.plan(motion);
        auto t1 = Clock::now();
        auto b = planned.plan(motion);
        auto t2 = Clock::now();
        // Times are recorded for every problem, solved or not. Durations are recorded only for
        // solved ones, so the two duration medians can cover different subsets.
        without.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        with.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        if (a) {
            ++solved_without;
            duration_without.push_back(a->duration);
        }
        if (b) {
            ++solved_with;
            duration_with.push_back(b->duration);
        }
    }
    // The plan file is deleted before printing, so nothing is left behind in the temp directory.
    std::filesystem::remove(file);
    std::printf("scene %s: roadmap of %zu nodes built in %.0f ms\n", scene.c_str(), nodes, build_ms);
    std::printf("%zu problems: solved %d without, %d with the motion plan\n", problems.size(), solved_without,
                solved_with);
    // A ratio below 1 means faster with the motion plan. For example, 4.00 ms without and 1.00 ms
    // with gives 0.25.
    std::printf("median planning time [ms]: %.2f without, %.2f with (ratio %.2f)\n", median(without), median(with),
                median(with) / median(without));
    std::printf("median duration [s]: %.3f without, %.3f with (ratio %.2f)\n", median(duration_without),
                median(duration_with), median(duration_with) / median(duration_without));
    return 0;
}
