#pragma once

// The planning problems of bench/planner_bench.cpp and its OMPL reference
// bench/ompl_reference.cpp: the same scenes and the same seeded start/goal
// pairs in both programs (both draw them with the motion library), so that
// their figures compare problem for problem.
//
// Scenes (bench/scenes.hpp, and a point cloud): free space (the straight
// edge free), free space with one blocking box, a table with a shelf, 100
// small boxes within reach, a point cloud; in all but the first, the
// straight edge from start to goal collides.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/robots.hpp>
#include <morvek/sampler.hpp>

#include "scenes.hpp"

namespace bench {

// The resolution straight edges are validated at: the largest joint step [rad].
constexpr double kEdgeResolution = 0.01;

struct ProblemScene {
    std::string name;
    // Adds the scene's obstacles to an environment holding the robot.
    std::function<void(morvek::Environment&)> build;
    // True: the straight edge of every problem collides; false: it is free.
    bool blocked = true;
    // The problems' seed.
    std::uint64_t seed = 0;
};

// A scanned wall beside the arm with a box in front of it: points every 2 cm.
inline void point_cloud_scene(morvek::Environment& env) {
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
            {"blocked", blocking_box_scene, true, 12},
            {"table_shelf", table_shelf_scene, true, 13},
            {"boxes100", [](morvek::Environment& env) { small_boxes_scene(env, 7); }, true, 14},
            {"cloud", point_cloud_scene, true, 15}};
}

// `count` start/goal pairs of the robot in the environment built for the
// scene, from the scene's seed: both free, within the position limits and
// [-pi, pi], the straight edge colliding (`colliding_problems`) or free as
// the scene asks, checked at kEdgeResolution.
inline std::vector<Problem> draw_problems(const morvek::Environment& env, const std::shared_ptr<morvek::Robot>& robot,
                                          const ProblemScene& scene, int count) {
    if (scene.blocked) return colliding_problems(env, robot, static_cast<std::size_t>(count), scene.seed, kEdgeResolution);
    namespace batch = morvek::collision::batch;
    batch::Validator validator(batch::build_model(env.scene(), *robot));
    const auto [lo, hi] = one_turn_limits(*robot);
    morvek::JointSampler sampler(scene.seed);
    std::vector<Problem> problems;
    while (static_cast<int>(problems.size()) < count) {
        Problem p{sampler.sample(lo, hi), sampler.sample(lo, hi)};
        if (validator.edge_free(p.start, p.goal, kEdgeResolution)) {
            problems.push_back(std::move(p));
        }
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
