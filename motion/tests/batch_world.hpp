#pragma once

// The batch checks of one robot of an environment: a collision world holding
// the same robots, obstacles and margin, its batch model, and validators whose
// exact check is that world's single-configuration check.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <morvek/environment.hpp>

#include "../src/collision/batch/batch.hpp"
#include "../src/collision/world.hpp"

namespace morvek::testing_support {

using collision::batch::Path;

class BatchWorld {
public:
    BatchWorld(const Environment& env, std::shared_ptr<Robot> robot) : robot_(std::move(robot)) {
        world_.margin = env.safety_margin();
        for (const auto& r : env.get_robots()) world_.add_robot(r);
        world_.set_obstacles(env.get_obstacles());
        model = collision::batch::build_model(world_, *robot_);
    }
    BatchWorld(const BatchWorld&) = delete;
    BatchWorld& operator=(const BatchWorld&) = delete;

    collision::batch::Validator validator(Path path) {
        return collision::batch::Validator(
            model, [this](const std::vector<double>& q) { return world_.robot_collides(robot_.get(), q); }, path);
    }

    // Every path this CPU runs, the generic one first.
    static std::vector<Path> paths() {
        std::vector<Path> out;
        for (Path path : {Path::generic, Path::avx2, Path::avx512}) {
            if (collision::batch::supported(path)) out.push_back(path);
        }
        return out;
    }

    std::shared_ptr<const collision::batch::Model> model;

private:
    std::shared_ptr<Robot> robot_;
    collision::World world_;
};

// The reference answer for an edge: the environment finds every configuration
// q0 + k/n (q1 - q0), k = 0..n, free, n the fewest steps within `resolution`.
inline bool edge_free_one_by_one(Environment& env, const std::shared_ptr<Robot>& robot, const std::vector<double>& q0,
                                 const std::vector<double>& q1, double resolution) {
    double largest = 0.0;
    for (std::size_t k = 0; k < q0.size(); ++k) largest = std::max(largest, std::fabs(q1[k] - q0[k]));
    const int n = static_cast<int>(std::ceil(largest / resolution));
    for (int k = 0; k <= n; ++k) {
        std::vector<double> q = k == n ? q1 : q0;
        for (std::size_t j = 0; k > 0 && k < n && j < q.size(); ++j) {
            q[j] = q0[j] + (static_cast<double>(k) / n) * (q1[j] - q0[j]);
        }
        if (env.check_collision(robot, q)) return false;
    }
    return true;
}

}  // namespace morvek::testing_support
