#pragma once

// The planning problems of bench/planner_bench.cpp and its OMPL reference
// bench/ompl_reference.cpp: the same scenes and the same seeded start/goal
// pairs in both programs (both draw them with the motion library), so that
// their figures compare problem for problem.
//
// Scenes: free space (the straight edge free), free space with one blocking
// box, a table with a shelf, 100 small boxes within reach, a point cloud;
// in all but the first, every straight edge from start to goal collides.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/robots.hpp>
#include <morvek/sampler.hpp>

#include "../motion/src/collision/batch/batch.hpp"
#include "../motion/src/collision/world.hpp"

namespace bench {

// The resolution straight edges are validated at: the largest joint step [rad].
constexpr double kEdgeResolution = 0.01;

struct Problem {
    std::vector<double> start, goal;
};

struct ProblemScene {
    std::string name;
    // Adds the scene's obstacles to an environment holding the robot.
    std::function<void(morvek::Environment&)> build;
    // True: the straight edge of every problem collides; false: it is free.
    bool blocked = true;
    // The problems' seed.
    std::uint64_t seed = 0;
};

inline void blocking_box(morvek::Environment& env) {
    env.add_obstacle(morvek::Box{0.2f, 0.2f, 0.7f}, morvek::Frame::from_translation(0.45, 0.0, 0.35));
}

inline void table_and_shelf(morvek::Environment& env) {
    using morvek::Box;
    using morvek::Frame;
    env.add_obstacle(Box{0.8f, 1.4f, 0.04f}, Frame::from_translation(0.55, 0.0, -0.04));  // table top
    // A shelf standing on it: two sides, a back, a bottom, a middle and a top board.
    env.add_obstacle(Box{0.3f, 0.02f, 0.6f}, Frame::from_translation(0.6, -0.3, 0.28));
    env.add_obstacle(Box{0.3f, 0.02f, 0.6f}, Frame::from_translation(0.6, 0.3, 0.28));
    env.add_obstacle(Box{0.02f, 0.62f, 0.6f}, Frame::from_translation(0.76, 0.0, 0.28));
    env.add_obstacle(Box{0.3f, 0.62f, 0.02f}, Frame::from_translation(0.6, 0.0, 0.0));
    env.add_obstacle(Box{0.3f, 0.62f, 0.02f}, Frame::from_translation(0.6, 0.0, 0.28));
    env.add_obstacle(Box{0.3f, 0.62f, 0.02f}, Frame::from_translation(0.6, 0.0, 0.58));
    // Things on the table beside the shelf.
    env.add_obstacle(Box{0.12f, 0.12f, 0.2f}, Frame::from_translation(0.35, 0.45, 0.1));
    env.add_obstacle(Box{0.1f, 0.2f, 0.1f}, Frame::from_translation(0.3, -0.5, 0.05));
    env.add_obstacle(Box{0.08f, 0.08f, 0.3f}, Frame::from_translation(-0.1, 0.55, 0.15));
}

// `count` boxes of 4 to 8 cm at random poses around the arm, in the cylinder
// of 1 m radius and height above its base, 0.3 m from its axis at least.
inline void small_boxes(morvek::Environment& env, std::uint32_t seed, int count = 100) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0), size(0.04, 0.08);
    for (int i = 0; i < count; ++i) {
        Eigen::Vector3d p;
        do {
            p = Eigen::Vector3d(u(random), u(random), 0.5 + 0.5 * u(random));
        } while (p.head<2>().norm() > 1.0 || p.head<2>().norm() < 0.3);
        morvek::Frame pose = morvek::Frame::from_two_vectors({0.0, 0.0, 1.0}, {u(random), u(random), u(random) + 1e-3});
        pose.translation() = p;
        const auto s = [&] { return static_cast<float>(size(random)); };
        env.add_obstacle(morvek::Box{s(), s(), s()}, pose);
    }
}

// A scanned wall beside the arm with a box in front of it: points every 2 cm.
inline void point_cloud(morvek::Environment& env) {
    morvek::PointCloud cloud;
    for (int i = 0; i <= 40; ++i) {
        for (int j = 0; j <= 40; ++j) {
            cloud.points.push_back({0.55f, -0.4f + 0.02f * i, 0.02f * j});
        }
    }
    for (int i = 0; i <= 10; ++i) {
        for (int j = 0; j <= 15; ++j) {
            cloud.points.push_back({0.35f + 0.02f * i, -0.15f + 0.02f * j, 0.3f});  // the box's top
            cloud.points.push_back({0.35f, -0.15f + 0.02f * j, 0.3f - 0.02f * i});  // its front
        }
    }
    env.add_obstacle(cloud);
}

inline std::vector<ProblemScene> problem_scenes() {
    return {{"free", [](morvek::Environment&) {}, false, 11},
            {"blocked", blocking_box, true, 12},
            {"table_shelf", table_and_shelf, true, 13},
            {"boxes100", [](morvek::Environment& env) { small_boxes(env, 7); }, true, 14},
            {"cloud", point_cloud, true, 15}};
}

// `count` start/goal pairs of the robot in the environment built for the
// scene, from the scene's seed: both free, within the position limits (and
// [-pi, pi]), the straight edge colliding or free as the scene asks (checked
// at kEdgeResolution).
inline std::vector<Problem> draw_problems(morvek::Environment& env, const std::shared_ptr<morvek::Robot>& robot,
                                          const ProblemScene& scene, int count) {
    namespace batch = morvek::collision::batch;
    batch::Validator validator(batch::build_model(env.scene(), *robot));
    morvek::JointSampler sampler(scene.seed);
    std::vector<double> lo = robot->min_position();
    std::vector<double> hi = robot->max_position();
    for (std::size_t j = 0; j < lo.size(); ++j) {
        lo[j] = std::max(lo[j], -M_PI);
        hi[j] = std::min(hi[j], M_PI);
    }
    const auto free_config = [&] {
        for (;;) {
            std::vector<double> q = sampler.sample(lo, hi);
            if (validator.configs_free({q})) return q;
        }
    };
    std::vector<Problem> problems;
    while (static_cast<int>(problems.size()) < count) {
        Problem p{free_config(), free_config()};
        if (validator.edge_free(p.start, p.goal, kEdgeResolution) != scene.blocked) problems.push_back(std::move(p));
    }
    return problems;
}

// A digest of the problems, printed by both programs so that a comparison
// can tell they planned the same ones.
inline std::uint64_t digest(const std::vector<Problem>& problems) {
    std::uint64_t h = 1469598103934665603ull;
    const auto mix = [&](double x) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        h = (h ^ bits) * 1099511628211ull;
    };
    for (const auto& p : problems) {
        for (double x : p.start) mix(x);
        for (double x : p.goal) mix(x);
    }
    return h;
}

// The value below which `share` of the values lie (nearest rank).
inline double quantile(std::vector<double> values, double share) {
    if (values.empty()) return std::nan("");
    const auto k = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(std::min(k, values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

}  // namespace bench
