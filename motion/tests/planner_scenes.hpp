#pragma once

// Scenes and problems for planner tests: a table with a shelf, small boxes
// within reach, and start/goal pairs drawn within the limits that are free.

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/frame.hpp>
#include <morvek/robot.hpp>
#include <morvek/sampler.hpp>
#include <morvek/shapes.hpp>

namespace morvek::testing {

// A table under the robot's reach in front of it and a shelf of four
// boards and two sides behind the table: ten boxes.
inline void add_table_and_shelf(Environment& env) {
    const auto box = [&](float x, float y, float z, double cx, double cy, double cz) {
        env.add_obstacle(Box{x, y, z}, Frame::from_translation(cx, cy, cz));
    };
    box(0.8f, 1.2f, 0.04f, 0.55, 0.0, -0.06);         // table top
    box(0.04f, 0.04f, 0.6f, 0.9, 0.55, -0.4);         // a leg
    box(0.04f, 0.04f, 0.6f, 0.9, -0.55, -0.4);        // a leg
    box(0.3f, 0.8f, 0.02f, -0.55, 0.0, 0.0);          // shelf boards
    box(0.3f, 0.8f, 0.02f, -0.55, 0.0, 0.3);
    box(0.3f, 0.8f, 0.02f, -0.55, 0.0, 0.6);
    box(0.3f, 0.8f, 0.02f, -0.55, 0.0, 0.9);
    box(0.3f, 0.02f, 0.9f, -0.55, 0.4, 0.45);         // shelf sides
    box(0.3f, 0.02f, 0.9f, -0.55, -0.4, 0.45);
    box(0.02f, 0.8f, 0.9f, -0.7, 0.0, 0.45);          // shelf back
}

// `count` boxes with sides of 4 to 8 cm, centred within `reach` of the
// robot's base (away from the base itself).
inline void add_small_boxes(Environment& env, int count, double reach, std::uint64_t seed) {
    JointSampler draw(seed);
    for (int i = 0; i < count; ++i) {
        double x = 0.0, y = 0.0, z = 0.0;
        do {
            x = draw.draw(-reach, reach);
            y = draw.draw(-reach, reach);
            z = draw.draw(-0.2, reach);
        } while (x * x + y * y + z * z > reach * reach || x * x + y * y < 0.2 * 0.2);
        const auto side = [&] { return static_cast<float>(draw.draw(0.04, 0.08)); };
        env.add_obstacle(Box{side(), side(), side()}, Frame::from_translation(x, y, z));
    }
}

// A free joint position within the robot's limits.
inline std::vector<double> free_position(Environment& env, const std::shared_ptr<Robot>& robot, JointSampler& draw) {
    for (;;) {
        auto q = draw.sample(robot->min_position(), robot->max_position());
        if (!env.collides(robot, q)) return q;
    }
}

}  // namespace morvek::testing
