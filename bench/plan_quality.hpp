#pragma once

// The problems of the plan-quality comparison (bench/plan_quality.py): the
// planner against the usual pipeline (OMPL's RRT-Connect, its path
// simplification, toppra) on the same start/goal pairs. One program draws
// them and writes them to a file; every program compared (the planner of one
// or more builds, the OMPL reference) reads that file, so that all plan the
// very same problems whatever library they are linked with.
//
// Scenes: free space (the straight edge free), the table with a shelf (10
// boxes) and 100 boxes of 4-8 cm within reach (bench/scenes.hpp; the
// straight edge collides). Start and goal lie within half a turn of the
// robot's default position, inside its position limits, both free.
//
// File: one line per robot ("limits <model> <dof>" then the minimum and
// maximum positions, velocity, acceleration and jerk limits and the default
// position), then one line per problem ("problem <model> <scene> <index>"
// then start and goal), values printed to 17 digits.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/robot.hpp>

#include "scenes.hpp"

namespace bench::quality {

inline const std::vector<std::string>& models() {
    static const std::vector<std::string> names{"FrankaPanda", "UniversalUR5e"};
    return names;
}

inline const std::vector<std::string>& scene_names() {
    static const std::vector<std::string> names{"free", "shelf", "boxes"};
    return names;
}

// Adds the scene's obstacles to an environment holding the robot.
inline void build(morvek::Environment& env, const std::string& scene) {
    if (scene == "free") return;
    build_scene(env, scene);
}

// The resolution straight edges are checked at: the largest joint step [rad].
constexpr double kResolution = 0.01;

struct Entry {
    std::string model, scene;
    int index = 0;
    std::vector<double> start, goal;
};

// The robot's position limits narrowed to half a turn about its default
// position.
inline std::pair<std::vector<double>, std::vector<double>> near_default(const morvek::RobotArm& arm) {
    std::vector<double> lower = arm.min_position, upper = arm.max_position;
    for (std::size_t j = 0; j < lower.size(); ++j) {
        lower[j] = std::max(lower[j], arm.default_position[j] - M_PI);
        upper[j] = std::min(upper[j], arm.default_position[j] + M_PI);
    }
    return {std::move(lower), std::move(upper)};
}

// `count` problems of the model in the scene from the seed: start and goal
// free, the straight edge free in free space and colliding elsewhere.
inline std::vector<Entry> draw(const std::string& model, const std::string& scene, int count, std::uint64_t seed) {
    auto robot = morvek::Robot::from_model(model);
    auto arm = std::dynamic_pointer_cast<morvek::RobotArm>(robot);
    morvek::Environment env(robot);
    build(env, scene);
    namespace batch = morvek::collision::batch;
    batch::Validator validator(batch::build_model(env.scene(), *robot));
    const auto [lower, upper] = near_default(*arm);
    morvek::planning::Random random(seed);
    const auto free_config = [&] { return draw_free(validator, lower, upper, random); };
    const bool blocked = scene != "free";
    std::vector<Entry> entries;
    for (long tries = 0; static_cast<int>(entries.size()) < count; ++tries) {
        if (tries > 1000L * count) throw morvek::MorvekError("bench", "Too few suitable edges in the scene.");
        Entry e{model, scene, static_cast<int>(entries.size()), free_config(), free_config()};
        if (validator.edge_free(e.start, e.goal, kResolution) == blocked) continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

inline void write_values(std::ostream& out, const std::vector<double>& values) {
    for (double v : values) out << ' ' << v;
}

inline void write_limits(std::ostream& out, const std::string& model) {
    auto robot = morvek::Robot::from_model(model);
    auto arm = std::dynamic_pointer_cast<morvek::RobotArm>(robot);
    out << "limits " << model << ' ' << arm->min_position.size();
    for (const auto* v : {&arm->min_position, &arm->max_position, &arm->max_velocity, &arm->max_acceleration,
                          &arm->max_jerk, &arm->default_position}) {
        write_values(out, *v);
    }
    out << '\n';
}

inline void write_entry(std::ostream& out, const Entry& e) {
    out << "problem " << e.model << ' ' << e.scene << ' ' << e.index;
    write_values(out, e.start);
    write_values(out, e.goal);
    out << '\n';
}

// The problems of a file, in its order.
inline std::vector<Entry> read(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw morvek::MorvekError("bench", "Cannot read " + path + ".");
    std::map<std::string, std::size_t> dofs;
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, model;
        fields >> tag >> model;
        if (tag == "limits") {
            fields >> dofs[model];
            continue;
        }
        if (tag != "problem") continue;
        Entry e;
        e.model = model;
        fields >> e.scene >> e.index;
        e.start.resize(dofs.at(model));
        e.goal.resize(dofs.at(model));
        for (double& v : e.start) fields >> v;
        for (double& v : e.goal) fields >> v;
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace bench::quality
