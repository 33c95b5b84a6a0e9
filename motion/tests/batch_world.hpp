#pragma once

// The batch checks of one robot of an environment: the batch model of the
// environment's collision scene as it is now, and validators on it (whose
// exact check is that snapshot's single-configuration check).

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <morvek/environment.hpp>

#include "../src/collision/batch/batch.hpp"
#include "../src/collision/world.hpp"

namespace morvek::testing_support {

using collision::batch::Path;
using collision::batch::Screen;

// A path of the lanes, with or without the float screen in front.
struct Lanes {
    Path path;
    Screen screen;
};
inline std::string to_string(const Lanes& lanes) {
    return std::string(collision::batch::to_string(lanes.path)) + (lanes.screen == Screen::on ? " screened" : "");
}
inline std::string describe(const collision::batch::Validator& v) {
    return to_string(Lanes{v.path(), v.screens() ? Screen::on : Screen::off});
}

class BatchWorld {
public:
    BatchWorld(const Environment& env, const std::shared_ptr<Robot>& robot)
        : model(collision::batch::build_model(env.scene(), *robot)) {}

    collision::batch::Validator validator(Path path) const { return collision::batch::Validator(model, path); }
    collision::batch::Validator validator(const Lanes& lanes) const {
        return collision::batch::Validator(model, lanes.path, lanes.screen);
    }

    // Every path this CPU runs, the generic one first, each with the double
    // lanes alone and with the float screen in front of them.
    static std::vector<Lanes> paths() {
        std::vector<Lanes> out;
        for (Path path : {Path::generic, Path::avx2, Path::avx512}) {
            if (!collision::batch::supported(path)) continue;
            out.push_back({path, Screen::off});
            out.push_back({path, Screen::on});
        }
        return out;
    }

    std::shared_ptr<const collision::batch::Model> model;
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
        if (env.collides(robot, q)) return false;
    }
    return true;
}

}  // namespace morvek::testing_support
