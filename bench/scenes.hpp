#pragma once

// The planning benchmarks' scenes around one robot at the origin (a UR5e or
// a Panda, base on the table at z = 0), and seeded start/goal pairs whose
// straight joint-space edge collides. Shared by the search and planner
// benchmarks and the search's tests; the obstacles and draws are the same on
// every platform.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/robot.hpp>

#include "../motion/src/collision/batch/batch.hpp"
#include "../motion/src/planning/planner/search.hpp"
#include "../motion/src/planning/planner/space.hpp"

namespace bench {

// A table under the robot (its top 1 cm below the base), a shelf in front
// (two sides, a back, three boards) and three more boxes on and beside the
// table: 10 boxes.
inline void table_shelf_scene(morvek::Environment& env) {
    using morvek::Box;
    using morvek::Frame;
    env.add_obstacle("table", Box{1.4f, 1.4f, 0.04f}, Frame::from_translation(0.2, 0.0, -0.03));
    env.add_obstacle("shelf side", Box{0.3f, 0.02f, 0.9f}, Frame::from_translation(0.6, -0.45, 0.44));
    env.add_obstacle("shelf side", Box{0.3f, 0.02f, 0.9f}, Frame::from_translation(0.6, 0.45, 0.44));
    env.add_obstacle("shelf back", Box{0.02f, 0.92f, 0.9f}, Frame::from_translation(0.76, 0.0, 0.44));
    for (double z : {0.3, 0.6, 0.9}) {
        env.add_obstacle("shelf board", Box{0.3f, 0.9f, 0.02f}, Frame::from_translation(0.6, 0.0, z));
    }
    env.add_obstacle("crate", Box{0.2f, 0.15f, 0.2f}, Frame::from_translation(0.1, -0.45, 0.09));
    env.add_obstacle("crate", Box{0.15f, 0.15f, 0.15f}, Frame::from_translation(0.15, 0.5, 0.065));
    env.add_obstacle("post", Box{0.06f, 0.06f, 0.6f}, Frame::from_translation(-0.3, 0.35, 0.29));
}

// 100 boxes of 4 to 8 cm a side, turned about z, within reach: 0.35 to
// 0.8 m from the base's axis, 0 to 0.9 m high.
inline void small_boxes_scene(morvek::Environment& env, std::uint64_t seed) {
    morvek::planning::Random random(seed);
    for (int i = 0; i < 100; ++i) {
        const double radius = random.uniform(0.35, 0.8);
        const double angle = random.uniform(-M_PI, M_PI);
        const double z = random.uniform(0.0, 0.9);
        const double yaw = random.uniform(-M_PI, M_PI);
        const auto side = [&] { return static_cast<float>(random.uniform(0.04, 0.08)); };
        const morvek::Box box{side(), side(), side()};
        env.add_obstacle(box, morvek::Frame::from_quaternion(radius * std::cos(angle), radius * std::sin(angle), z,
                                                             std::cos(0.5 * yaw), 0.0, 0.0, std::sin(0.5 * yaw)));
    }
}

// Free space but for one box in front of the robot.
inline void blocking_box_scene(morvek::Environment& env) {
    env.add_obstacle("block", morvek::Box{0.25f, 0.5f, 0.25f}, morvek::Frame::from_translation(0.45, 0.0, 0.35));
}

// The benchmarks' seeds: of the 100 boxes and of the start/goal pairs.
constexpr std::uint64_t kBoxesSeed = 1;
constexpr std::uint64_t kProblemsSeed = 11;

// The scene of that name around the environment's robot: "block"
// (blocking_box_scene), "shelf" (table_shelf_scene) or "boxes"
// (small_boxes_scene with that seed).
inline void build_scene(morvek::Environment& env, const std::string& name, std::uint64_t boxes_seed = kBoxesSeed) {
    if (name == "block") return blocking_box_scene(env);
    if (name == "shelf") return table_shelf_scene(env);
    if (name == "boxes") return small_boxes_scene(env, boxes_seed);
    throw morvek::MorvekError("bench", "No scene named " + name + ".");
}

// The robot's position limits narrowed to one turn, [-pi, pi]. (Over a
// UR5e's +-2 pi, a shoulder angle and the same angle one turn later lie on
// either side of the table or the robot's own base: half the pairs drawn
// there would have no path.)
inline std::pair<std::vector<double>, std::vector<double>> one_turn_limits(const morvek::Robot& robot) {
    std::vector<double> lower = robot.min_position(), upper = robot.max_position();
    for (std::size_t j = 0; j < lower.size(); ++j) {
        lower[j] = std::max(lower[j], -M_PI);
        upper[j] = std::min(upper[j], M_PI);
    }
    return {std::move(lower), std::move(upper)};
}

struct Problem {
    std::vector<double> start, goal;
};

// A free configuration drawn uniformly between the bounds.
inline std::vector<double> draw_free(morvek::collision::batch::Validator& validator, const std::vector<double>& lower,
                                     const std::vector<double>& upper, morvek::planning::Random& random) {
    std::vector<double> q(lower.size());
    for (int tries = 0; tries < 100000; ++tries) {
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = random.uniform(lower[j], upper[j]);
        if (validator.configs_free(q.data(), 1)) return q;
    }
    throw morvek::MorvekError("bench", "No free configuration in 100000 draws.");
}

// `count` start/goal pairs for the robot: both free, their straight edge
// colliding at `resolution` [rad], drawn uniformly from the seed within the
// position limits narrowed to one turn (`one_turn_limits`).
// With `solvable`, pairs that a long search (steering 1 rad, 50,000
// extensions) does not connect are drawn again: with the table, a UR5e's
// shoulder beyond the table's edge behind it cannot come to the front.
inline std::vector<Problem> colliding_problems(const morvek::Environment& env, const std::shared_ptr<morvek::Robot>& robot,
                                               std::size_t count, std::uint64_t seed, double resolution = 0.01,
                                               bool solvable = true) {
    namespace batch = morvek::collision::batch;
    batch::Validator validator(batch::build_model(env.scene(), *robot));
    const auto limits = one_turn_limits(*robot);
    const std::vector<double>& lower = limits.first;
    const std::vector<double>& upper = limits.second;
    morvek::planning::Random random(seed);
    const auto free_config = [&] { return draw_free(validator, lower, upper, random); };
    std::vector<Problem> problems;
    for (std::size_t tries = 0; problems.size() < count; ++tries) {
        if (tries > 1000 * count) throw morvek::MorvekError("bench", "Too few colliding edges in the scene.");
        Problem problem{free_config(), free_config()};
        if (validator.edge_free(problem.start, problem.goal, resolution)) continue;
        if (solvable) {
            morvek::planning::ValidatorSpace space(
                validator, resolution,
                morvek::planning::sampling_bounds(robot->min_position(), robot->max_position(), problem.start,
                                                  {problem.goal}));
            morvek::planning::Random search_random(seed + tries);
            if (!morvek::planning::connect(space, problem.start, {problem.goal}, {1.0, 50000, 0.05}, search_random,
                                           {})) {
                continue;
            }
        }
        problems.push_back(std::move(problem));
    }
    return problems;
}

}  // namespace bench
