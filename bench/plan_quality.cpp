// The planner's side of the plan-quality comparison (bench/plan_quality.py):
// plans at the defaults (`delta_time` the robot's control period) on the
// problems of bench/plan_quality.hpp, each trajectory verified (velocity,
// acceleration and jerk within the limits to 1e-10, positions within the
// limits, ends exact and at rest, every step between samples free at
// 0.01 rad), with its duration, joint-space length and planning time, and the
// shortest duration any motion between the two can have (`bound`).
// The script builds this program against the library of each build it
// compares, and runs OMPL and toppra on the same problems.
//
//   plan_quality problems FILE COUNT                       draw the problems
//   plan_quality plan FILE OUT [MODEL SCENE]               plan them
//   plan_quality seeds FILE MODEL SCENE INDEX FIRST LAST OUT  one problem, several seeds
//   plan_quality dump FILE MODEL SCENE INDEX OUT           one plan's samples and limits
//   plan_quality check TRAJECTORIES OUT                    other planners' sampled trajectories
//   plan_quality straight OUT COUNT                        rest-to-rest moves, random limits
//
// OUT gets one JSON object per line.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/planner.hpp>
#include <morvek/robots.hpp>
#include <morvek/timing.hpp>

#include "plan_quality.hpp"

using namespace morvek;
using Clock = std::chrono::steady_clock;
namespace q = bench::quality;
namespace batch = morvek::collision::batch;

namespace {

// A robot of the model in an environment of its own holding the scene.
struct Setup {
    std::shared_ptr<Robot> robot;
    std::shared_ptr<RobotArm> arm;
    std::shared_ptr<Environment> env;
    batch::Validator validator;

    Setup(const std::string& model, const std::string& scene)
        : robot(Robot::from_model(model)),
          arm(std::dynamic_pointer_cast<RobotArm>(robot)),
          env(std::make_shared<Environment>(robot)),
          validator(make_validator(*env, scene, robot)) {}

private:
    static batch::Validator make_validator(Environment& env, const std::string& scene,
                                           const std::shared_ptr<Robot>& robot) {
        q::build(env, scene);
        return batch::Validator(batch::build_model(env.scene(), *robot));
    }
};

bool within(double value, double limit) {
    return std::fabs(value) <= limit + 1e-10 * std::max(1.0, limit);
}

// Why the trajectory is not a valid motion from start to goal within the
// limits; empty when it is.
std::string fault(const Trajectory& t, const std::vector<double>& start, const std::vector<double>& goal,
                  const timing::Limits& limits, batch::Validator& validator) {
    const std::size_t n = t.size();
    if (n == 0) return "no samples";
    if (t.positions.front() != start) return "the first sample is not the start";
    if (t.positions.back() != goal) return "the last sample is not the goal";
    for (const std::size_t i : {std::size_t{0}, n - 1}) {
        for (std::size_t j = 0; j < start.size(); ++j) {
            if (!within(t.velocities[i][j], 0.0) || !within(t.accelerations[i][j], 0.0)) {
                return "not at rest at sample " + std::to_string(i);
            }
        }
    }
    const auto where = [&](const char* what, std::size_t i, std::size_t j) {
        return std::string(what) + " of joint " + std::to_string(j) + " at sample " + std::to_string(i) + " of " +
               std::to_string(n) + " (t = " + std::to_string(t.times[i]) + " s)";
    };
    const double step = n > 1 ? t.times[1] - t.times[0] : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < start.size(); ++j) {
            const double x = t.positions[i][j];
            if (x < limits.min_position[j] - 1e-10 || x > limits.max_position[j] + 1e-10) {
                return where("position beyond its limits", i, j);
            }
            if (!within(t.velocities[i][j], limits.max_velocity[j])) return where("velocity beyond its limit", i, j);
            if (!within(t.accelerations[i][j], limits.max_acceleration[j])) {
                return where("acceleration beyond its limit", i, j);
            }
            if (i + 1 == n) continue;
            const double dt = t.times[i + 1] - t.times[i];
            if (!(dt > 0.0)) return where("time not increasing", i, j);
            // Mean velocity, acceleration and jerk over the step: within the
            // limits wherever the motion between the samples is.
            if (!within((t.positions[i + 1][j] - x) / dt, limits.max_velocity[j])) {
                return where("mean velocity beyond its limit", i, j);
            }
            if (!within((t.velocities[i + 1][j] - t.velocities[i][j]) / dt, limits.max_acceleration[j])) {
                return where("mean acceleration beyond its limit", i, j);
            }
            // The jerk over a step shorter than the time step (the last one)
            // is judged over the time step: a rounding of the acceleration
            // divided by a step of microseconds is no jerk the arm feels.
            const double jerk_step = std::max(dt, step);
            if (!within((t.accelerations[i + 1][j] - t.accelerations[i][j]) / jerk_step,
                        limits.max_jerk[j] * dt / jerk_step)) {
                return where("jerk beyond its limit", i, j);
            }
        }
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!validator.edge_free(t.positions[i], t.positions[i + 1], q::kResolution)) {
            return "the step after sample " + std::to_string(i) + " of " + std::to_string(n) +
                   " (t = " + std::to_string(t.times[i]) + " s) collides";
        }
    }
    return {};
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) sum += (b[j] - a[j]) * (b[j] - a[j]);
    return std::sqrt(sum);
}

// The joint-space length of the sampled motion.
double length(const Trajectory& t) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) sum += distance(t.positions[i], t.positions[i + 1]);
    return sum;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string json_values(const std::vector<double>& values) {
    std::ostringstream out;
    out.precision(17);
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? "," : "") << values[i];
    out << ']';
    return out.str();
}

// The shortest duration any motion from start to goal can have within the
// limits: each joint alone, rest to rest at its own limits, and the slowest
// of them. Time synchronisation reaches it on the straight edge (a joint
// that is not the slowest can always go slower from rest to rest), whether
// or not that edge is free.
double fastest(const q::Entry& e, const timing::Limits& limits) {
    timing::Generator generator;
    timing::Input input;
    input.current_position = e.start;
    input.target_position = e.goal;
    const std::vector<double> zeros(e.start.size(), 0.0);
    input.current_velocity = input.current_acceleration = input.target_velocity = input.target_acceleration = zeros;
    timing::Options options;
    options.synchronization = LowLevelMotion::Time;
    timing::Result result;
    if (generator.calculate(limits, input, options, result) != timing::Error::Ok) return -1.0;
    return result.duration;
}

// One plan of the problem, timed and verified, as a JSON object.
std::string plan_one(Planner& planner, Setup& setup, const q::Entry& e, Trajectory* kept = nullptr) {
    const timing::Limits limits = timing::Limits::of(*setup.robot);
    const auto t0 = Clock::now();
    const Expected<Trajectory> result = planner.plan(e.start, e.goal);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::ostringstream out;
    out.precision(10);
    out << "{\"model\":" << json_string(e.model) << ",\"scene\":" << json_string(e.scene) << ",\"index\":" << e.index
        << ",\"us\":" << us;
    if (!result) {
        out << ",\"solved\":false,\"error\":" << json_string(result.error().description()) << '}';
        return out.str();
    }
    const std::string why = fault(*result, e.start, e.goal, limits, setup.validator);
    const auto intermediate = planner.last_intermediate_positions;
    double polyline = 0.0;
    std::vector<double> previous = e.start;
    for (const auto& w : intermediate) {
        polyline += distance(previous, w);
        previous = w;
    }
    polyline += distance(previous, e.goal);
    out << ",\"solved\":true,\"valid\":" << (why.empty() ? "true" : "false") << ",\"fault\":" << json_string(why)
        << ",\"duration\":" << result->duration << ",\"length\":" << length(*result) << ",\"polyline\":" << polyline
        << ",\"waypoints\":" << intermediate.size() << ",\"samples\":" << result->size()
        << ",\"delta_time\":" << planner.delta_time << ",\"bound\":" << fastest(e, limits) << '}';
    if (kept) *kept = *result;
    return out.str();
}

std::ofstream open(const std::string& path) {
    std::ofstream out(path);
    if (!out) throw MorvekError("bench", "Cannot write " + path + ".");
    return out;
}

int draw_problems(const std::string& file, int count) {
    std::ofstream out = open(file);
    out.precision(17);
    for (const auto& model : q::models()) q::write_limits(out, model);
    std::uint64_t seed = 2800;
    for (const auto& model : q::models()) {
        for (const auto& scene : q::scene_names()) {
            for (const auto& e : q::draw(model, scene, count, ++seed)) q::write_entry(out, e);
        }
    }
    return 0;
}

// The problems of the file grouped by model and scene, in file order.
std::vector<std::vector<q::Entry>> groups(const std::string& file, const std::string& model = "",
                                          const std::string& scene = "") {
    std::vector<std::vector<q::Entry>> result;
    for (auto& e : q::read(file)) {
        if ((!model.empty() && e.model != model) || (!scene.empty() && e.scene != scene)) continue;
        if (result.empty() || result.back().front().model != e.model || result.back().front().scene != e.scene) {
            result.emplace_back();
        }
        result.back().push_back(std::move(e));
    }
    return result;
}

int plan_problems(const std::string& file, const std::string& out_path, const std::string& model,
                  const std::string& scene) {
    std::ofstream out = open(out_path);
    for (const auto& group : groups(file, model, scene)) {
        Setup setup(group.front().model, group.front().scene);
        Planner planner(setup.env);
        planner.set_seed(1);
        // One plan first, so that no lazily built state is timed.
        (void)planner.plan(group.front().start, group.front().goal);
        for (const auto& e : group) out << plan_one(planner, setup, e) << '\n' << std::flush;
    }
    return 0;
}

const q::Entry& find(const std::vector<q::Entry>& entries, const std::string& model, const std::string& scene,
                     int index) {
    for (const auto& e : entries) {
        if (e.model == model && e.scene == scene && e.index == index) return e;
    }
    throw MorvekError("bench", "No problem " + model + " " + scene + " " + std::to_string(index) + ".");
}

int plan_seeds(const std::string& file, const std::string& model, const std::string& scene, int index, int first,
               int last, const std::string& out_path) {
    const auto entries = q::read(file);
    const q::Entry& e = find(entries, model, scene, index);
    std::ofstream out = open(out_path);
    Setup setup(model, scene);
    Planner planner(setup.env);
    for (int seed = first; seed <= last; ++seed) {
        planner.set_seed(static_cast<unsigned>(seed));
        std::string line = plan_one(planner, setup, e);
        out << line.substr(0, line.size() - 1) << ",\"seed\":" << seed << "}\n";
    }
    return 0;
}

int dump(const std::string& file, const std::string& model, const std::string& scene, int index,
         const std::string& out_path) {
    const auto entries = q::read(file);
    const q::Entry& e = find(entries, model, scene, index);
    Setup setup(model, scene);
    Planner planner(setup.env);
    planner.set_seed(1);
    Trajectory t;
    const std::string summary = plan_one(planner, setup, e, &t);
    const timing::Limits limits = timing::Limits::of(*setup.robot);
    std::ofstream out = open(out_path);
    out << "{\"plan\":" << summary << ",\"times\":" << json_values(t.times);
    const auto columns = [&](const char* name, const std::vector<std::vector<double>>& rows) {
        out << ",\"" << name << "\":[";
        for (std::size_t i = 0; i < rows.size(); ++i) out << (i ? "," : "") << json_values(rows[i]);
        out << ']';
    };
    columns("positions", t.positions);
    columns("velocities", t.velocities);
    columns("accelerations", t.accelerations);
    out << ",\"min_position\":" << json_values(limits.min_position)
        << ",\"max_position\":" << json_values(limits.max_position)
        << ",\"max_velocity\":" << json_values(limits.max_velocity)
        << ",\"max_acceleration\":" << json_values(limits.max_acceleration)
        << ",\"max_jerk\":" << json_values(limits.max_jerk) << "}\n";
    return 0;
}

// Sampled trajectories of another planner ("traj MODEL SCENE INDEX COUNT"
// then COUNT positions per line): the first colliding step at 0.01 rad and
// the largest excess over the position limits.
int check(const std::string& trajectories, const std::string& out_path) {
    std::ifstream in(trajectories);
    std::ofstream out = open(out_path);
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Setup>> setups;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, model, scene;
        int index = 0;
        std::size_t count = 0;
        fields >> tag >> model >> scene >> index >> count;
        if (tag != "traj") continue;
        auto& setup = setups[{model, scene}];
        if (!setup) setup = std::make_unique<Setup>(model, scene);
        const std::size_t dof = setup->arm->min_position.size();
        std::vector<std::vector<double>> positions(count, std::vector<double>(dof));
        for (auto& p : positions) {
            for (double& v : p) fields >> v;
        }
        double excess = 0.0;
        for (const auto& p : positions) {
            for (std::size_t j = 0; j < dof; ++j) {
                excess = std::max({excess, setup->arm->min_position[j] - p[j], p[j] - setup->arm->max_position[j]});
            }
        }
        long colliding = -1;
        for (std::size_t i = 0; i + 1 < count && colliding < 0; ++i) {
            if (!setup->validator.edge_free(positions[i], positions[i + 1], q::kResolution)) {
                colliding = static_cast<long>(i);
            }
        }
        out << "{\"model\":" << json_string(model) << ",\"scene\":" << json_string(scene) << ",\"index\":" << index
            << ",\"colliding_step\":" << colliding << ",\"position_excess\":" << excess << "}\n";
    }
    return 0;
}

// Straight moves: a Panda in free space with random limits per problem (7
// joints; velocity 0.1-10, acceleration 0.1-10, jerk 1-100), rest to rest
// between free positions within half a turn of the default whose straight
// edge is free. One line per plan: model, joints, duration, start, goal and
// the velocity, acceleration and jerk limits, then whether it is valid, its
// intermediate positions and what the verification found.
int straight(const std::string& out_path, int count) {
    std::ofstream out = open(out_path);
    out.precision(17);
    Setup setup("FrankaPanda", "free");
    Planner planner(setup.env);
    planner.set_seed(1);
    const auto [lower, upper] = q::near_default(*setup.arm);
    morvek::planning::Random random(2899);
    const std::size_t dof = lower.size();
    int done = 0;
    while (done < count) {
        std::vector<double> start(dof), goal(dof);
        for (std::size_t j = 0; j < dof; ++j) start[j] = random.uniform(lower[j], upper[j]);
        for (std::size_t j = 0; j < dof; ++j) goal[j] = random.uniform(lower[j], upper[j]);
        for (std::size_t j = 0; j < dof; ++j) {
            setup.arm->max_velocity[j] = std::pow(10.0, random.uniform(-1.0, 1.0));
            setup.arm->max_acceleration[j] = std::pow(10.0, random.uniform(-1.0, 1.0));
            setup.arm->max_jerk[j] = std::pow(10.0, random.uniform(0.0, 2.0));
        }
        if (!setup.validator.edge_free(start, goal, q::kResolution)) continue;
        const Expected<Trajectory> result = planner.plan(start, goal);
        if (!result) continue;
        const timing::Limits limits = timing::Limits::of(*setup.robot);
        const std::string why = fault(*result, start, goal, limits, setup.validator);
        out << "FrankaPanda " << dof << ' ' << result->duration;
        q::write_values(out, start);
        q::write_values(out, goal);
        q::write_values(out, limits.max_velocity);
        q::write_values(out, limits.max_acceleration);
        q::write_values(out, limits.max_jerk);
        out << ' ' << (why.empty() ? 1 : 0) << ' ' << planner.last_intermediate_positions.size() << ' ' << why << '\n';
        ++done;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    const auto arg = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
    try {
        if (arg(0) == "problems" && a.size() == 3) return draw_problems(a[1], std::stoi(a[2]));
        if (arg(0) == "plan" && (a.size() == 3 || a.size() == 5)) return plan_problems(a[1], a[2], arg(3), arg(4));
        if (arg(0) == "seeds" && a.size() == 8) {
            return plan_seeds(a[1], a[2], a[3], std::stoi(a[4]), std::stoi(a[5]), std::stoi(a[6]), a[7]);
        }
        if (arg(0) == "dump" && a.size() == 6) return dump(a[1], a[2], a[3], std::stoi(a[4]), a[5]);
        if (arg(0) == "check" && a.size() == 3) return check(a[1], a[2]);
        if (arg(0) == "straight" && a.size() == 3) return straight(a[1], std::stoi(a[2]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plan_quality: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: see the head of bench/plan_quality.cpp\n");
    return 2;
}
