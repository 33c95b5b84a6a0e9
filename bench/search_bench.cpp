// The geometric stage of a plan timed: search (RRT-Connect), shortcuts and
// pruning on the batch validator, for a UR5e and a Panda in three scenes
// (free space but for one box; a table and a shelf; 100 small boxes), 100
// start/goal pairs each whose straight edge collides (bench/scenes.hpp). The
// stage is the search, pruning, shortcuts and pruning again. Prints the
// median and 95th percentile of the whole stage and of the search alone, the
// share of problems solved, the waypoints, lengths and edge checks. Run by
// hand (the defaults are the planner's):
//   build/search_bench [steering 1] [shortcut attempts 10] [goal bias 0.05] [max steps 20000] [problems 100] [only]
// where `only` names a robot or scene to run alone (e.g. "Panda", "shelf").

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/robots.hpp>

#include "../motion/src/planning/planner/space.hpp"
#include "scenes.hpp"

using namespace morvek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kResolution = 0.01;  // [rad] the validation's largest joint step

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char** argv) {
    const double steering = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::size_t attempts = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
    const double goal_bias = argc > 3 ? std::atof(argv[3]) : 0.05;
    const std::size_t max_steps = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 20000;
    const std::size_t count = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 100;
    const std::string only = argc > 6 ? argv[6] : "";
    std::printf("steering %.3g rad, %zu shortcut attempts, goal bias %.3g, at most %zu steps, resolution %.3g rad, "
                "%zu problems, %s lanes\n",
                steering, attempts, goal_bias, max_steps, kResolution, count,
                collision::batch::to_string(collision::batch::best_path()));
    std::printf("%-7s %-6s | %9s %9s | %9s %9s | %6s | %5s %5s | %6s %6s | %6s\n", "robot", "scene", "stage med",
                "stage p95", "search med", "p95", "solved", "wp", "wp'", "len", "len'", "edges");

    const planning::SearchSettings settings{steering, max_steps, goal_bias};
    for (const char* name : {"UniversalUR5e", "FrankaPanda"}) {
        for (const std::string scene : {"block", "shelf", "boxes"}) {
            const std::string label = std::string(name) == "FrankaPanda" ? "Panda" : "UR5e";
            if (!only.empty() && only != label && only != scene) continue;
            auto robot = Robot::from_model(name);
            Environment env(robot);
            bench::build_scene(env, scene);
            const auto problems = bench::colliding_problems(env, robot, count, bench::kProblemsSeed, kResolution);
            collision::batch::Validator validator(collision::batch::build_model(env.scene(), *robot));

            std::vector<double> prune_edges, shortcut_edges, stage, search, waypoints, shortened_waypoints, lengths, shortened_lengths, edges;
            std::size_t solved = 0;
            for (std::size_t i = 0; i < problems.size(); ++i) {
                const auto& problem = problems[i];
                std::size_t e0 = 0, e1 = 0, e2 = 0, e3 = 0;
                const auto t0 = Clock::now();
                planning::ValidatorSpace space(
                    validator, kResolution,
                    planning::sampling_bounds(robot->min_position(), robot->max_position(), problem.start,
                                              {problem.goal}));
                planning::Random random(i + 1);
                auto path = planning::connect(space, problem.start, {problem.goal}, settings, random, {});
                const auto t1 = Clock::now();
                if (path) {
                    waypoints.push_back(static_cast<double>(path->size()));
                    lengths.push_back(planning::path_length(*path));
                    e0 = space.edge_checks();
                    planning::prune(space, *path, {});
                    e1 = space.edge_checks();
                    planning::shortcut(space, *path, attempts, random, {});
                    e2 = space.edge_checks();
                    planning::prune(space, *path, {});
                    e3 = space.edge_checks();
                }
                const auto t2 = Clock::now();
                prune_edges.push_back(double(e1 - e0 + e3 - e2));
                shortcut_edges.push_back(double(e2 - e1));
                search.push_back(microseconds(t1 - t0));
                stage.push_back(microseconds(t2 - t0));
                edges.push_back(static_cast<double>(space.edge_checks()));
                if (!path) continue;
                ++solved;
                shortened_waypoints.push_back(static_cast<double>(path->size()));
                shortened_lengths.push_back(planning::path_length(*path));
            }
            std::printf("%-7s %-6s | %7.0fus %7.0fus | %8.0fus %7.0fus | %5.0f%% | %5.1f %5.1f | %6.2f %6.2f | %6.0f\n",
                        label.c_str(), scene.c_str(), quantile(stage, 0.5),
                        quantile(stage, 0.95), quantile(search, 0.5), quantile(search, 0.95),
                        100.0 * static_cast<double>(solved) / static_cast<double>(problems.size()), mean(waypoints),
                        mean(shortened_waypoints), mean(lengths), mean(shortened_lengths), mean(edges));
            std::printf("   edges per problem: pruning %.1f, shortcuts %.1f, most %.0f\n", mean(prune_edges),
                        mean(shortcut_edges), quantile(edges, 1.0));
        }
    }
    std::printf("stage: search + shortcuts + pruning; wp, len: waypoints and joint-space length [rad] found, "
                "' after shortcuts and pruning; edges: edge checks per problem (mean)\n");
    return 0;
}
