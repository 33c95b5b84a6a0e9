// Collision check timings: a six-axis and a seven-axis arm at random joint
// positions against 10 and 100 primitives and a cloud of 10,000 points, with
// and without a safety margin, and a straight joint-space segment; each side
// by side with a plain FCL check of the same scene: a dynamic AABB tree of the
// obstacles against the arm's link capsules (a distance query where there is
// a margin), then the same self-collision pairs. The batch checks (several
// configurations per call in SIMD lanes, on every path this CPU runs, in
// double lanes alone and behind the float screen) are
// timed in the same run on the free configurations and on free 1-rad edges,
// against the single check and plain FCL. Then the scene shared by threads
// (N threads, one query context each, checking one snapshot, against one
// thread) and a joint-position update beside the full rebuild it used to be;
// a depth map's memory as FCL boxes and as a height grid. Run by hand:
// build/collision_bench [scene] [threads...], or build/collision_bench batch
// [rounds] for the batch checks among 10 primitives alone.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <morvek/environment.hpp>
#include <morvek/robots.hpp>
#include <morvek/sampler.hpp>

#include "../motion/src/collision/batch/batch.hpp"
#include "../motion/src/collision/world.hpp"
#include "plain_fcl.hpp"

using namespace morvek;
using bench::PlainFcl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPositions = 1000;
constexpr int kBatches = 31;
// Joint-space segments are checked at this largest joint step [rad].
constexpr double kSegmentResolution = 0.01;

Frame random_pose(std::mt19937& random, double reach) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Frame pose = Frame::from_two_vectors({0.0, 0.0, 1.0}, {u(random), u(random), u(random) + 1e-3});
    do {
        pose.translation() = Eigen::Vector3d(u(random) * reach, u(random) * reach, (u(random) + 1.0) * 0.5 * reach);
    } while (pose.translation().head<2>().norm() < 0.3);
    return pose;
}

std::vector<std::shared_ptr<Obstacle>> primitives(int count, std::mt19937& random) {
    std::uniform_real_distribution<double> size(0.02, 0.08);
    std::vector<std::shared_ptr<Obstacle>> result;
    for (int i = 0; i < count; ++i) {
        const Frame pose = random_pose(random, 1.0);
        const auto s = [&] { return static_cast<float>(size(random)); };
        switch (i % 4) {
            case 0: result.push_back(std::make_shared<Obstacle>(Box{s(), s(), s()}, pose)); break;
            case 1: result.push_back(std::make_shared<Obstacle>(Sphere{s()}, pose)); break;
            case 2: result.push_back(std::make_shared<Obstacle>(Capsule{s(), 2 * s()}, pose)); break;
            default: result.push_back(std::make_shared<Obstacle>(Box{s(), 3 * s(), s()}, pose)); break;
        }
    }
    return result;
}

std::shared_ptr<Obstacle> cloud(int count, std::mt19937& random) {
    // A wall of points beside the arm, as a depth camera would see it.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PointCloud points;
    for (int i = 0; i < count; ++i) {
        points.points.push_back({0.55f, float(-0.5 + u(random)), float(u(random))});
    }
    return std::make_shared<Obstacle>(points);
}

// Median over `batches` runs of the time of one run [ns].
template <typename Run>
double median_run_ns(int batches, Run&& run) {
    std::vector<double> times;
    for (int b = 0; b < batches; ++b) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + batches / 2, times.end());
    return times[static_cast<std::size_t>(batches / 2)];
}

double thread_cpu_seconds();

// Median over `batches` runs of the CPU time of one run [ns]: what the code
// takes when others load the machine (wall time counts their turns too).
template <typename Run>
double median_cpu_ns(int batches, Run&& run) {
    std::vector<double> times;
    for (int b = 0; b < batches; ++b) {
        const double start = thread_cpu_seconds();
        run();
        times.push_back((thread_cpu_seconds() - start) * 1e9);
    }
    std::nth_element(times.begin(), times.begin() + batches / 2, times.end());
    return times[static_cast<std::size_t>(batches / 2)];
}

// Median over batches of the mean time per call [ns].
template <typename Check>
double median_ns(const std::vector<std::vector<double>>& positions, Check&& check, int batches, int& hits) {
    const double ns = median_run_ns(batches, [&] {
        int count = 0;
        for (const auto& q : positions) count += check(q);
        hits = count;
    });
    return ns / static_cast<double>(positions.size());
}

std::vector<std::vector<double>> random_positions(const Robot& robot, int count, std::mt19937& random) {
    std::vector<std::vector<double>> positions;
    const auto lo = robot.min_position();
    const auto hi = robot.max_position();
    JointSampler joints(random());
    for (int i = 0; i < count; ++i) {
        std::vector<double> q(lo.size());
        for (std::size_t k = 0; k < q.size(); ++k) q[k] = joints.draw(std::max(lo[k], -M_PI), std::min(hi[k], M_PI));
        positions.push_back(q);
    }
    return positions;
}

using collision::batch::Path;
using collision::batch::Screen;
constexpr Path kPaths[] = {Path::generic, Path::avx2, Path::avx512};

// Every path this CPU runs, with the double lanes alone and with the float
// screen in front (the default), and its label.
struct Lanes {
    Path path;
    Screen screen;
    std::string name() const {
        return std::string(collision::batch::to_string(path)) + (screen == Screen::on ? "+f32" : "");
    }
};
std::vector<Lanes> lane_kinds() {
    std::vector<Lanes> out;
    for (Path path : kPaths) {
        if (!collision::batch::supported(path)) continue;
        for (Screen screen : {Screen::off, Screen::on}) out.push_back({path, screen});
    }
    return out;
}

// The batch checks of one scene against the single check and plain FCL, on
// its free configurations (no early exit: every one is checked whole) and on
// free straight edges of 1 rad (the largest joint step) at kSegmentResolution.
void run_batches(const char* model, const char* scene_name, const std::shared_ptr<Robot>& robot,
                 const std::vector<std::shared_ptr<Obstacle>>& obstacles, double margin,
                 const std::vector<std::vector<double>>& positions, std::mt19937& random) {
    Environment env(robot, static_cast<float>(margin));
    for (const auto& obstacle : obstacles) env.add_obstacle(obstacle);
    // One snapshot for everything: the single check through a context of
    // its own, the batch model and its validators' exact check.
    const auto scene = env.scene();
    collision::QueryContext context;
    const auto exact = [&](const std::vector<double>& q) { return context.robot_collides(*scene, robot.get(), q); };
    std::vector<std::vector<double>> free;
    for (const auto& q : positions) {
        if (!exact(q)) free.push_back(q);
    }
    std::vector<double> flat;
    for (const auto& q : free) flat.insert(flat.end(), q.begin(), q.end());
    PlainFcl plain(*std::dynamic_pointer_cast<RobotArm>(robot), obstacles, margin);
    int hits = 0;
    const double single = median_ns(free, exact, kBatches, hits);
    const double fcl = median_ns(free, [&](const auto& q) { return plain.collides(q); }, 5, hits);
    const auto model_data = collision::batch::build_model(scene, *robot);
    const double single_cpu =
        median_cpu_ns(kBatches, [&] {
            for (const auto& q : free) hits += exact(q);
        }) / static_cast<double>(free.size());
    std::printf("%-16s %-15s margin %.2f  %zu free configurations: single %5.0f ns (CPU %5.0f), plain FCL %5.0f ns\n",
                model, scene_name, margin, free.size(), single, single_cpu, fcl);
    for (const Lanes& lanes : lane_kinds()) {
        collision::batch::Validator batch(model_data, lanes.path, lanes.screen);
        bool ok = true;
        const double ns = median_run_ns(kBatches, [&] { ok &= batch.configs_free(flat.data(), free.size()); }) /
                          static_cast<double>(free.size());
        const double cpu = median_cpu_ns(kBatches, [&] { ok &= batch.configs_free(flat.data(), free.size()); }) /
                           static_cast<double>(free.size());
        std::printf("    batch %-11s %6.1f ns a configuration (CPU %6.1f)  %5.1fx single  %6.1fx plain FCL%s\n",
                    lanes.name().c_str(), ns, cpu, single / ns, fcl / ns, ok ? "" : "  (WRONG: not free)");
    }

    // Free edges of 1 rad from free configurations, in random directions.
    std::vector<std::pair<std::vector<double>, std::vector<double>>> edges;
    std::normal_distribution<double> normal;
    const auto on_edge = [](const std::vector<double>& a, const std::vector<double>& b, int k, int n) {
        std::vector<double> q = k == n ? b : a;
        for (std::size_t j = 0; k > 0 && k < n && j < q.size(); ++j) q[j] = a[j] + (double(k) / n) * (b[j] - a[j]);
        return q;
    };
    const int steps = static_cast<int>(std::ceil(1.0 / kSegmentResolution));
    for (std::size_t i = 0; i < free.size() && edges.size() < 100; ++i) {
        std::vector<double> q1 = free[i];
        std::vector<double> direction(q1.size());
        double largest = 0.0;
        for (double& d : direction) largest = std::max(largest, std::fabs(d = normal(random)));
        for (std::size_t j = 0; j < q1.size(); ++j) q1[j] += direction[j] / largest;
        bool edge_free = true;
        for (int k = 0; k <= steps && edge_free; ++k) edge_free = !exact(on_edge(free[i], q1, k, steps));
        if (edge_free) edges.emplace_back(free[i], q1);
    }
    if (edges.empty()) return;
    const double single_edge = median_run_ns(5, [&] {
        for (const auto& [a, b] : edges) {
            for (int k = 0; k <= steps && !exact(on_edge(a, b, k, steps)); ++k) {
            }
        }
    }) / static_cast<double>(edges.size());
    std::printf("%-16s %-15s margin %.2f  %zu free 1-rad edges at %.2f rad (%d configurations): single %6.1f us\n", model,
                scene_name, margin, edges.size(), kSegmentResolution, steps + 1, single_edge / 1000.0);
    for (const Lanes& lanes : lane_kinds()) {
        collision::batch::Validator batch(model_data, lanes.path, lanes.screen);
        bool ok = true;
        const double ns = median_run_ns(kBatches, [&] {
            for (const auto& [a, b] : edges) ok &= batch.edge_free(a, b, kSegmentResolution);
        }) / static_cast<double>(edges.size());
        std::printf("    batch %-11s %6.2f us an edge  %5.1fx single%s\n", lanes.name().c_str(), ns / 1000.0,
                    single_edge / ns, ok ? "" : "  (WRONG: not free)");
    }
}

void run(const char* model) {
    std::mt19937 random(42);
    auto robot = Robot::from_model(model);
    auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    const auto positions = random_positions(*robot, kPositions, random);
    const auto lo = robot->min_position();
    struct Scene {
        const char* name;
        std::vector<std::shared_ptr<Obstacle>> obstacles;
    };
    std::vector<Scene> scenes = {{"10 primitives", primitives(10, random)},
                                 {"100 primitives", primitives(100, random)},
                                 {"10,000 points", {cloud(10000, random)}}};
    for (const Scene& scene : scenes) {
        for (float margin : {0.0f, 0.02f}) {
            Environment env(robot, margin);
            for (const auto& obstacle : scene.obstacles) env.add_obstacle(obstacle);
            PlainFcl plain(*arm, scene.obstacles, margin);
            int hits = 0;
            int plain_hits = 0;
            const double ours = median_ns(positions, [&](const auto& q) { return env.collides(robot, q); }, kBatches, hits);
            const double fcl = median_ns(positions, [&](const auto& q) { return plain.collides(q); }, 5, plain_hits);
            std::printf("%-16s %-15s margin %.2f  environment %8.0f ns  plain FCL %9.0f ns  ratio %6.1fx  (in collision %d / %d, FCL %d)\n",
                        model, scene.name, margin, ours, fcl, fcl / ours, hits, kPositions, plain_hits);
        }
    }
    for (float margin : {0.0f, 0.02f}) {
        run_batches(model, scenes[0].name, robot, scenes[0].obstacles, margin, positions, random);
    }
    run_batches(model, scenes[1].name, robot, scenes[1].obstacles, 0.0, positions, random);
    // Straight segments between free positions, checked every kSegmentResolution.
    Environment env(robot);
    for (const auto& obstacle : scenes[0].obstacles) env.add_obstacle(obstacle);
    std::vector<std::vector<double>> free;
    for (const auto& q : positions) {
        if (!env.collides(robot, q)) free.push_back(q);
    }
    std::size_t checks = 0;
    std::size_t valid = 0;
    const auto start = Clock::now();
    std::vector<double> q(lo.size());
    for (std::size_t i = 0; i + 1 < free.size(); ++i) {
        const auto& a = free[i];
        const auto& b = free[i + 1];
        double largest = 0.0;
        for (std::size_t k = 0; k < a.size(); ++k) largest = std::max(largest, std::fabs(b[k] - a[k]));
        const int steps = std::max(1, static_cast<int>(std::ceil(largest / kSegmentResolution)));
        bool ok = true;
        for (int s = 1; s < steps && ok; ++s) {
            const double t = static_cast<double>(s) / steps;
            for (std::size_t k = 0; k < a.size(); ++k) q[k] = a[k] + t * (b[k] - a[k]);
            ++checks;
            ok = !env.collides(robot, q);
        }
        valid += ok;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("%-16s segments at %.2f rad: %zu segments (%zu free), %.1f us per segment, %.0f ns per check\n", model,
                kSegmentResolution, free.size() - 1, valid, ns / 1000.0 / static_cast<double>(free.size() - 1),
                ns / static_cast<double>(checks));
    // The same segments through the batch edge check (both ends included), coarse to fine.
    const auto model_data = collision::batch::build_model(env.scene(), *robot);
    for (const Lanes& lanes : lane_kinds()) {
        collision::batch::Validator batch(model_data, lanes.path, lanes.screen);
        std::size_t batch_valid = 0;
        const double batch_ns = median_run_ns(5, [&] {
            batch_valid = 0;
            for (std::size_t i = 0; i + 1 < free.size(); ++i) {
                batch_valid += batch.edge_free(free[i], free[i + 1], kSegmentResolution);
            }
        });
        std::printf("    batch %-11s %6.2f us per segment (%zu free)  %5.1fx single\n", lanes.name().c_str(),
                    batch_ns / 1000.0 / static_cast<double>(free.size() - 1), batch_valid, ns / batch_ns);
    }
}


double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Throughput {
    double wall;  // checks per second of wall time, all threads together
    double cpu;   // checks per second of CPU time the threads got
};

// `threads` threads, one context each, all checking the same positions
// against one snapshot (best of a few runs). On a machine others load, the
// CPU-time rate shows what the code scales to (no shared writes, no locks),
// the wall-time rate what the machine gave.
Throughput throughput(const collision::Scene& scene, const Robot* robot,
                      const std::vector<std::vector<double>>& positions, int threads) {
    constexpr int kRounds = 40;
    Throughput best{0.0, 0.0};
    for (int run = 0; run < 5; ++run) {
        std::vector<std::thread> workers;
        std::vector<double> cpu(static_cast<std::size_t>(threads), 0.0);
        std::vector<int> hits(static_cast<std::size_t>(threads), 0);
        const auto start = Clock::now();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                collision::QueryContext context;
                const double begin = thread_cpu_seconds();
                int count = 0;
                for (int round = 0; round < kRounds; ++round) {
                    for (const auto& q : positions) count += context.robot_collides(scene, robot, q);
                }
                cpu[static_cast<std::size_t>(t)] = thread_cpu_seconds() - begin;
                hits[static_cast<std::size_t>(t)] = count;
            });
        }
        for (auto& worker : workers) worker.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double checks = static_cast<double>(threads) * kRounds * static_cast<double>(positions.size());
        double cpu_seconds = 0.0;
        for (double c : cpu) cpu_seconds += c;
        best.wall = std::max(best.wall, checks / seconds);
        best.cpu = std::max(best.cpu, checks / cpu_seconds);
    }
    return best;
}

void run_threads(const char* model, const std::vector<int>& counts) {
    std::mt19937 random(42);
    auto robot = Robot::from_model(model);
    Environment env(robot);
    for (const auto& obstacle : primitives(10, random)) env.add_obstacle(obstacle);
    const auto positions = random_positions(*robot, kPositions, random);
    const auto scene = env.scene();
    const Throughput one = throughput(*scene, robot.get(), positions, 1);
    std::printf("%-16s one snapshot, 10 primitives: 1 thread %.2f M checks/s (%.2f M per CPU-second)\n", model,
                one.wall / 1e6, one.cpu / 1e6);
    for (int n : counts) {
        if (n <= 1) continue;
        const Throughput many = throughput(*scene, robot.get(), positions, n);
        std::printf("%-16s   %2d threads %6.2f M checks/s  wall speed-up %5.2fx (%.2f of %d)  "
                    "per CPU-second %5.2f M (%.2f of one thread's)\n",
                    model, n, many.wall / 1e6, many.wall / one.wall, many.wall / one.wall / n, n, many.cpu / 1e6,
                    many.cpu / one.cpu);
    }
}

// The time of a joint-position update with a box end effector and an item,
// beside the full rebuild (bodies and self pairs) an update used to be.
void run_joint_update(const char* model) {
    std::mt19937 random(5);
    auto robot = Robot::from_model(model);
    auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    arm->set_end_effector(Obstacle(Box{0.04f, 0.04f, 0.2f}, Frame::from_translation(0.0, 0.0, 0.1)));
    arm->set_item(Obstacle(Sphere{0.03f}, Frame::from_translation(0.0, 0.0, 0.25)));
    Environment env(robot);
    for (const auto& obstacle : primitives(10, random)) env.add_obstacle(obstacle);
    const auto positions = random_positions(*robot, 200, random);
    auto median_us = [&](auto&& update, int batches) {
        std::vector<double> times;
        for (int b = 0; b < batches; ++b) {
            const auto start = Clock::now();
            for (const auto& q : positions) update(q);
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                            static_cast<double>(positions.size()));
        }
        std::nth_element(times.begin(), times.begin() + batches / 2, times.end());
        return times[static_cast<std::size_t>(batches / 2)];
    };
    const double moved = median_us([&](const auto& q) { env.update_joint_position(robot, q); }, 21);
    const double rebuilt = median_us(
        [&](const auto& q) {
            arm->set_joint_state(q);
            env.update_robot(robot);
        },
        5);
    std::printf("%-16s joint update with tool and item: %.2f us (moves bodies)  full rebuild %.1f us  ratio %.0fx\n",
                model, moved, rebuilt, rebuilt / moved);
}

std::size_t heap_bytes() { return mallinfo2().uordblks; }

// A depth map of n x n cells: the memory its collision data takes as one
// FCL box per cell (how depth maps were kept) beside the height grid, and
// the time of a check against it.
void run_depth_map(std::size_t n) {
    DepthMap map;
    std::mt19937 random(9);
    std::uniform_real_distribution<double> depth(0.3, 0.9);
    map.depths.assign(n, std::vector<double>(n));
    for (auto& row : map.depths) {
        for (double& d : row) d = depth(random);
    }
    map.x = map.y = 1.5f;
    map.max_depth = 1.0f;
    const Eigen::Isometry3d pose(Frame::from_translation(0.3, 0.0, 1.2).matrix());
    std::size_t before = heap_bytes();
    double boxes_bytes = 0.0;
    {
        auto pieces = collision::pieces_of(map);
        std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
        for (const auto& piece : pieces) {
            objects.push_back(std::make_unique<fcl::CollisionObjectd>(piece.geometry, pose * piece.pose));
            objects.back()->computeAABB();
        }
        boxes_bytes = static_cast<double>(heap_bytes() - before);
    }
    before = heap_bytes();
    auto grid = std::make_unique<collision::HeightGrid>(map);
    const double grid_bytes = static_cast<double>(heap_bytes() - before);
    const double cells = static_cast<double>(n * n);
    std::printf("depth map %zu x %zu: one FCL box per cell %.0f bytes/cell, height grid %.1f bytes/cell, ratio %.0fx\n",
                n, n, boxes_bytes / cells, grid_bytes / cells, boxes_bytes / grid_bytes);
    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    env.add_obstacle(map, Frame::from_translation(0.3, 0.0, 1.2));
    std::mt19937 draw(4);
    const auto positions = random_positions(*robot, 200, draw);
    int hits = 0;
    const double fast = median_ns(positions, [&](const auto& q) { return env.collides(robot, q); }, 11, hits);
    env.set_engine(Environment::Engine::fcl);
    int fcl_hits = 0;
    const double fcl = median_ns(positions, [&](const auto& q) { return env.collides(robot, q); }, 3, fcl_hits);
    std::printf("depth map %zu x %zu: UR5e check %.0f ns (closed forms), %.0f ns (FCL per cell), in collision %d / %d (FCL %d)\n",
                n, n, fast, fcl, hits, static_cast<int>(positions.size()), fcl_hits);
}

// The batch checks of the free configurations among 10 primitives alone,
// `rounds` times each lane kind: the best and the median round, so that two
// builds run one after the other, several times, compare on a loaded machine.
void run_batch_rounds(const char* model, int rounds) {
    std::mt19937 random(42);
    auto robot = Robot::from_model(model);
    const auto positions = random_positions(*robot, kPositions, random);
    Environment env(robot);
    for (const auto& obstacle : primitives(10, random)) env.add_obstacle(obstacle);
    const auto scene = env.scene();
    collision::QueryContext context;
    std::vector<double> flat;
    std::size_t count = 0;
    for (const auto& q : positions) {
        if (context.robot_collides(*scene, robot.get(), q)) continue;
        flat.insert(flat.end(), q.begin(), q.end());
        ++count;
    }
    const auto model_data = collision::batch::build_model(scene, *robot);
    for (const Lanes& lanes : lane_kinds()) {
        collision::batch::Validator batch(model_data, lanes.path, lanes.screen);
        bool ok = true;
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            times.push_back(median_run_ns(kBatches, [&] { ok &= batch.configs_free(flat.data(), count); }) /
                            static_cast<double>(count));
        }
        std::sort(times.begin(), times.end());
        std::printf("%-16s %zu free configurations, batch %-11s best %6.1f ns, median %6.1f ns a configuration%s\n",
                    model, count, lanes.name().c_str(), times.front(), times[times.size() / 2],
                    ok ? "" : "  (WRONG: not free)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // `collision_bench batch [rounds]` runs the batch checks among 10 primitives only.
    if (argc > 1 && std::string(argv[1]) == "batch") {
        const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 15;
        for (const char* model : {"UniversalUR5e", "FrankaPanda"}) run_batch_rounds(model, rounds);
        return 0;
    }
    // `collision_bench scene [threads...]` runs the threads and joint updates only.
    const bool scene_only = argc > 1 && std::string(argv[1]) == "scene";
    std::vector<int> threads;
    for (int i = scene_only ? 2 : 1; i < argc; ++i) threads.push_back(std::stoi(argv[i]));
    if (threads.empty()) {
        for (int n = 2; n <= static_cast<int>(std::thread::hardware_concurrency()); n *= 2) threads.push_back(n);
    }
    if (!scene_only) {
        run("UniversalUR5e");
        run("FrankaPanda");
    }
    for (const char* model : {"UniversalUR5e", "FrankaPanda"}) run_threads(model, threads);
    for (const char* model : {"UniversalUR5e", "FrankaPanda"}) run_joint_update(model);
    run_depth_map(500);
    return 0;
}
