// Planning latency of the planner (wall time of `Planner::plan`, its snapshot
// included) on the scenes and start/goal pairs of bench/planner_problems.hpp,
// for the UR5e and the Panda: median, p95 and the problems solved with a
// valid trajectory (ends exact, every step between samples free at the
// benchmark's edge resolution). Then N threads on N planners (each its own
// environment) against one: the throughput ratio. bench/planner_bench.py runs
// this beside bench/ompl_reference.cpp on the same problems and prints the
// ratios.
//
//   planner_bench [problems per scene] [file for the free-space trajectories] [scene|all] [threads...]
//
// The file gets one line per rest-to-rest free-space plan: the model, the
// degrees of freedom, the trajectory's duration, start, goal and the robot's
// velocity, acceleration and jerk limits (for the duration against ruckig).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/planner.hpp>
#include <morvek/robots.hpp>
#include <morvek/timing.hpp>

#include "planner_problems.hpp"

using namespace morvek;
using Clock = std::chrono::steady_clock;

namespace {

// The robot of a scene in an environment of its own, with its problems.
struct Setup {
    std::shared_ptr<Robot> robot;
    std::shared_ptr<Environment> env;
    std::vector<bench::Problem> problems;

    Setup(const std::string& model, const bench::ProblemScene& scene, int count)
        : robot(Robot::from_model(model)), env(std::make_shared<Environment>(robot)) {
        scene.build(*env);
        problems = bench::draw_problems(*env, robot, scene, count);
    }
};

// Why the trajectory is not a valid plan of the problem: its ends differ
// from the problem's, or a step between two samples collides (at the
// benchmark's edge resolution); empty when it is valid.
std::string fault(const Trajectory& trajectory, const bench::Problem& problem,
                  morvek::collision::batch::Validator& validator) {
    if (trajectory.positions.empty()) return "no samples";
    if (trajectory.positions.front() != problem.start) return "the first sample is not the start";
    if (trajectory.positions.back() != problem.goal) return "the last sample is not the goal";
    for (std::size_t i = 0; i + 1 < trajectory.positions.size(); ++i) {
        if (!validator.edge_free(trajectory.positions[i], trajectory.positions[i + 1], bench::kEdgeResolution)) {
            return "the step after sample " + std::to_string(i) + " of " + std::to_string(trajectory.size()) +
                   " (t = " + std::to_string(trajectory.times[i]) + " s) collides";
        }
    }
    return {};
}

void run_scene(const std::string& model, const bench::ProblemScene& scene, int count, std::ofstream& durations) {
    Setup setup(model, scene, count);
    Planner planner(setup.env);
    planner.set_seed(1);
    namespace batch = morvek::collision::batch;
    batch::Validator validator(batch::build_model(setup.env->scene(), *setup.robot));
    const timing::Limits limits = timing::Limits::of(*setup.robot);
    // One plan first, so that no lazily built state is timed.
    (void)planner.plan(setup.problems.front().start, setup.problems.front().goal);
    std::vector<double> times, samples;
    std::map<std::string, int> errors;  // the failures by description
    std::vector<std::string> faults;    // the plans returned that are not valid
    int solved = 0;
    for (const auto& p : setup.problems) {
        const auto t0 = Clock::now();
        const Expected<Trajectory> result = planner.plan(p.start, p.goal);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!result) {
            ++errors[result.error().description()];
            continue;
        }
        if (const std::string why = fault(*result, p, validator); !why.empty()) {
            faults.push_back("invalid plan of problem " + std::to_string(&p - setup.problems.data()) + ": " + why);
            continue;
        }
        ++solved;
        times.push_back(us);
        samples.push_back(static_cast<double>(result->size()));
        if (!scene.blocked && durations) {
            const auto write = [&](const std::vector<double>& values) {
                for (double v : values) durations << ' ' << v;
            };
            durations.precision(17);
            durations << model << ' ' << p.start.size() << ' ' << result->duration;
            write(p.start);
            write(p.goal);
            write(limits.max_velocity);
            write(limits.max_acceleration);
            write(limits.max_jerk);
            durations << '\n';
        }
    }
    std::printf("ours %s %s problems %zu solved %d invalid %d median %.1f p95 %.1f samples %.0f delta_time %g "
                "digest %016llx\n",
                model.c_str(), scene.name.c_str(), setup.problems.size(), solved, static_cast<int>(faults.size()), bench::quantile(times, 0.5),
                bench::quantile(times, 0.95), bench::quantile(samples, 0.5), planner.delta_time,
                static_cast<unsigned long long>(bench::digest(setup.problems)));
    for (const auto& [error, n] : errors) std::printf("    %d failed: %s\n", n, error.c_str());
    for (const auto& why : faults) std::printf("    %s\n", why.c_str());
    std::fflush(stdout);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Plans per second of `threads` threads, each planning the problems
// `rounds` times on a planner (and environment) of its own: best of three
// runs, by wall time and by the CPU time the threads got (the machine may be
// shared).
struct Throughput {
    double wall = 0.0;
    double cpu = 0.0;
    double seconds = 0.0;  // wall time of the best run
};

Throughput throughput(const std::string& model, const bench::ProblemScene& scene, int count, int threads,
                      int rounds) {
    std::vector<std::unique_ptr<Setup>> setups;
    std::vector<std::unique_ptr<Planner>> planners;
    for (int t = 0; t < threads; ++t) {
        setups.push_back(std::make_unique<Setup>(model, scene, count));
        planners.push_back(std::make_unique<Planner>(setups.back()->env));
        planners.back()->set_seed(static_cast<unsigned>(t + 1));
    }
    Throughput best;
    for (int run = 0; run < 3; ++run) {
        std::vector<double> cpu(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        const auto start = Clock::now();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const double begin = thread_cpu_seconds();
                for (int round = 0; round < rounds; ++round) {
                    for (const auto& p : setups[static_cast<std::size_t>(t)]->problems) {
                        (void)planners[static_cast<std::size_t>(t)]->plan(p.start, p.goal);
                    }
                }
                cpu[static_cast<std::size_t>(t)] = thread_cpu_seconds() - begin;
            });
        }
        for (auto& worker : workers) worker.join();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu_total = 0.0;
        for (double c : cpu) cpu_total += c;
        const double plans = static_cast<double>(threads) * rounds * static_cast<double>(count);
        if (plans / wall > best.wall) best.seconds = wall;
        best.wall = std::max(best.wall, plans / wall);
        best.cpu = std::max(best.cpu, plans / cpu_total);
    }
    return best;
}

// N threads on N planners against one, on a scene: rounds enough for about
// a second of planning per run.
void run_threads(const std::string& model, const bench::ProblemScene& scene, int count,
                 const std::vector<int>& threads) {
    const Throughput probe = throughput(model, scene, count, 1, 1);
    const int rounds = std::max(1, static_cast<int>(std::ceil(1.0 / std::max(probe.seconds, 1e-6))));
    const Throughput one = throughput(model, scene, count, 1, rounds);
    std::printf("threads %s %s 1 wall %.1f cpu %.1f\n", model.c_str(), scene.name.c_str(), one.wall, one.cpu);
    for (int n : threads) {
        const Throughput many = throughput(model, scene, count, n, rounds);
        std::printf("threads %s %s %d wall %.1f cpu %.1f speedup %.2f per_thread %.2f cpu_ratio %.2f\n",
                    model.c_str(), scene.name.c_str(), n, many.wall, many.cpu, many.wall / one.wall,
                    many.wall / one.wall / n, many.cpu / one.cpu);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    std::ofstream durations;
    if (argc > 2) durations.open(argv[2]);
    const std::string only = argc > 3 && std::string(argv[3]) != "all" ? argv[3] : "";
    std::vector<int> threads;
    for (int i = 4; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
    if (threads.empty()) {
        for (int n = 2; n <= static_cast<int>(std::thread::hardware_concurrency()); n *= 2) threads.push_back(n);
    }
    const auto scenes = bench::problem_scenes();
    for (const char* model : {"UniversalUR5e", "FrankaPanda"}) {
        for (const auto& scene : scenes) {
            if (only.empty() || scene.name == only) run_scene(model, scene, count, durations);
        }
    }
    // Straight plans, and plans with a search (the table and shelf).
    for (const char* model : {"UniversalUR5e", "FrankaPanda"}) {
        for (const auto* scene : {&scenes[0], &scenes[2]}) {
            if (only.empty() || scene->name == only) run_threads(model, *scene, count, threads);
        }
    }
    return 0;
}
