// The reference for bench/planner_bench.cpp: OMPL's RRT-Connect with a plain
// FCL check of the same link capsules and obstacles (bench/plain_fcl.hpp), on
// the same scenes and start/goal pairs (bench/planner_problems.hpp), edges
// validated at the same resolution (0.01 rad largest joint step, coarse to
// fine), then OMPL's path simplification (SimpleSetup::simplifySolution,
// default: as far as it goes). A benchmark only: OMPL is no dependency of the
// project; bench/planner_bench.py installs it in a scratch place and builds
// this program with a compile line of its own.
//
//   ompl_reference [problems per scene] [seconds per solve] [scene]
//   ompl_reference pipeline PROBLEMS OUT SECONDS [MODEL SCENE]
//
// One line per robot and scene: the solve time and the solve + simplify time
// (median and p95 over the problems, in microseconds, one core), the
// problems solved with a valid simplified path, the problems' digest, and
// the random configurations on which the FCL check and the library's differ.
// `pipeline` solves and simplifies the problems of a plan-quality file
// (bench/plan_quality.py) and writes each simplified path with its times.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <ompl/base/MotionValidator.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/SimpleSetup.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/util/Console.h>
#include <ompl/util/RandomNumbers.h>

#include "../motion/src/collision/world.hpp"
#include "plain_fcl.hpp"
#include "plan_quality.hpp"
#include "planner_problems.hpp"

namespace ob = ompl::base;
namespace og = ompl::geometric;
using Clock = std::chrono::steady_clock;

namespace {

// The collision check of one configuration, shared by the state validity
// checker and the motion validator.
class FclCheck {
public:
    FclCheck(const morvek::RobotArm& arm, const std::vector<std::shared_ptr<morvek::Obstacle>>& obstacles,
             std::size_t dof)
        : fcl_(arm, obstacles, 0.0), q_(dof) {}

    bool free(const double* values) {
        q_.assign(values, values + q_.size());
        return !fcl_.collides(q_);
    }

private:
    bench::PlainFcl fcl_;
    std::vector<double> q_;
};

// Straight edges at the largest joint step kEdgeResolution: the end first,
// then the inner configurations coarse to fine (middle, quarters, ...), as
// the motion library checks them.
class StepMotionValidator : public ob::MotionValidator {
public:
    StepMotionValidator(const ob::SpaceInformationPtr& si, FclCheck& check)
        : ob::MotionValidator(si), check_(check), q_(si->getStateDimension()) {}

    bool checkMotion(const ob::State* s1, const ob::State* s2) const override {
        const double* a = values(s1);
        const double* b = values(s2);
        if (!check_.free(b)) return record(false);
        const int n = steps(a, b);
        // Halving: the configurations k / n for odd multiples of each step.
        for (int stride = highest_power_of_two(n); stride >= 1; stride /= 2) {
            for (int k = stride; k < n; k += 2 * stride) {
                if (!check_.free(at(a, b, k, n))) return record(false);
            }
        }
        return record(true);
    }

    bool checkMotion(const ob::State* s1, const ob::State* s2, std::pair<ob::State*, double>& last) const override {
        const double* a = values(s1);
        const double* b = values(s2);
        const int n = steps(a, b);
        for (int k = 1; k <= n; ++k) {
            if (!check_.free(k == n ? b : at(a, b, k, n))) {
                last.second = static_cast<double>(k - 1) / n;
                if (last.first) si_->getStateSpace()->interpolate(s1, s2, last.second, last.first);
                return record(false);
            }
        }
        return record(true);
    }

private:
    static const double* values(const ob::State* s) {
        return s->as<ob::RealVectorStateSpace::StateType>()->values;
    }
    static int highest_power_of_two(int n) {
        int p = 1;
        while (2 * p < n) p *= 2;
        return p;
    }
    int steps(const double* a, const double* b) const {
        double largest = 0.0;
        for (std::size_t j = 0; j < q_.size(); ++j) largest = std::max(largest, std::fabs(b[j] - a[j]));
        return std::max(1, static_cast<int>(std::ceil(largest / bench::kEdgeResolution)));
    }
    const double* at(const double* a, const double* b, int k, int n) const {
        const double t = static_cast<double>(k) / n;
        for (std::size_t j = 0; j < q_.size(); ++j) q_[j] = a[j] + t * (b[j] - a[j]);
        return q_.data();
    }
    bool record(bool ok) const {
        (ok ? valid_ : invalid_)++;
        return ok;
    }

    FclCheck& check_;
    mutable std::vector<double> q_;
};

struct Times {
    std::vector<double> solve, total;  // [us], of the solved problems
    int solved = 0;
    int timed_out = 0;  // no exact solution within the time limit
    int invalid = 0;    // a simplified path the motion validator refuses
};

// RRT-Connect (default range) within the robot's position limits, states
// and edges checked by plain FCL in the environment's obstacles.
struct Reference {
    std::shared_ptr<ob::RealVectorStateSpace> space;
    og::SimpleSetup setup;
    FclCheck check;
    ob::SpaceInformationPtr si;

    Reference(const std::shared_ptr<morvek::Robot>& robot, const morvek::Environment& env)
        : space(make_space(*robot)),
          setup(space),
          check(dynamic_cast<const morvek::RobotArm&>(*robot), env.get_obstacles(), robot->min_position().size()),
          si(setup.getSpaceInformation()) {
        setup.setStateValidityChecker([this](const ob::State* s) {
            return check.free(s->as<ob::RealVectorStateSpace::StateType>()->values);
        });
        si->setMotionValidator(std::make_shared<StepMotionValidator>(si, check));
        setup.setPlanner(std::make_shared<og::RRTConnect>(si));
        setup.setup();
    }

    // Solves from start to goal within the time limit; true with an exact solution.
    bool solve(const std::vector<double>& from, const std::vector<double>& to, double seconds) {
        setup.clear();
        ob::ScopedState<> start(space), goal(space);
        for (std::size_t j = 0; j < from.size(); ++j) start[j] = from[j];
        for (std::size_t j = 0; j < to.size(); ++j) goal[j] = to[j];
        setup.setStartAndGoalStates(start, goal);
        return setup.solve(seconds) == ob::PlannerStatus::EXACT_SOLUTION;
    }

    // The solution path checked edge by edge.
    bool path_valid() {
        const auto& path = setup.getSolutionPath();
        bool valid = path.getStateCount() >= 2;
        for (std::size_t i = 0; valid && i + 1 < path.getStateCount(); ++i) {
            valid = si->checkMotion(path.getState(i), path.getState(i + 1));
        }
        return valid;
    }

private:
    static std::shared_ptr<ob::RealVectorStateSpace> make_space(const morvek::Robot& robot) {
        const std::size_t dof = robot.min_position().size();
        auto space = std::make_shared<ob::RealVectorStateSpace>(static_cast<unsigned>(dof));
        ob::RealVectorBounds bounds(static_cast<unsigned>(dof));
        const auto lo = robot.min_position();
        const auto hi = robot.max_position();
        for (std::size_t j = 0; j < dof; ++j) bounds.setLow(static_cast<unsigned>(j), lo[j]);
        for (std::size_t j = 0; j < dof; ++j) bounds.setHigh(static_cast<unsigned>(j), hi[j]);
        space->setBounds(bounds);
        return space;
    }
};

Times run_scene(const std::string& model, const bench::ProblemScene& scene, int count, double seconds) {
    auto robot = morvek::Robot::from_model(model);
    morvek::Environment env(robot);
    scene.build(env);
    const auto problems = bench::draw_problems(env, robot, scene, count);
    const auto lo = robot->min_position();
    const auto hi = robot->max_position();
    Reference reference(robot, env);
    FclCheck& check = reference.check;
    og::SimpleSetup& setup = reference.setup;

    // The two checks judge the same: configurations on which they differ
    // among 1000 random ones (should be none).
    int differ = 0;
    {
        morvek::collision::QueryContext context;
        const auto scene_now = env.scene();
        morvek::JointSampler sampler(5);
        for (int i = 0; i < 1000; ++i) {
            const std::vector<double> q = sampler.sample(lo, hi);
            differ += context.robot_collides(*scene_now, robot.get(), q) == check.free(q.data());
        }
    }

    Times times;
    for (const auto& p : problems) {
        const auto t0 = Clock::now();
        const bool solved = reference.solve(p.start, p.goal, seconds);
        const auto t1 = Clock::now();
        if (!solved) {
            ++times.timed_out;
            continue;
        }
        setup.simplifySolution();
        const auto t2 = Clock::now();
        if (!reference.path_valid()) {
            ++times.invalid;
            continue;
        }
        ++times.solved;
        times.solve.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        times.total.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
    }
    std::printf("ompl %s %s problems %zu solved %d timed_out %d invalid %d solve_median %.1f solve_p95 %.1f total_median %.1f total_p95 %.1f "
                "digest %016llx differ %d\n",
                model.c_str(), scene.name.c_str(), problems.size(), times.solved, times.timed_out, times.invalid,
                bench::quantile(times.solve, 0.5),
                bench::quantile(times.solve, 0.95), bench::quantile(times.total, 0.5),
                bench::quantile(times.total, 0.95), static_cast<unsigned long long>(bench::digest(problems)), differ);
    std::fflush(stdout);
    return times;
}

// The first stages of the usual pipeline on the problems of a plan-quality
// file (bench/plan_quality.hpp): solve within the time limit, simplify, and
// write the simplified path with both times, one JSON object per problem.
int pipeline(const std::string& file, const std::string& out_path, double seconds, const std::string& model,
             const std::string& scene) {
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    if (!out) {
        std::perror(out_path.c_str());
        return 1;
    }
    std::unique_ptr<Reference> reference;
    std::shared_ptr<morvek::Robot> robot;
    std::unique_ptr<morvek::Environment> env;
    std::string current;
    for (const auto& e : bench::quality::read(file)) {
        if ((!model.empty() && e.model != model) || (!scene.empty() && e.scene != scene)) continue;
        if (current != e.model + " " + e.scene) {
            current = e.model + " " + e.scene;
            reference.reset();
            robot = morvek::Robot::from_model(e.model);
            env = std::make_unique<morvek::Environment>(robot);
            bench::quality::build(*env, e.scene);
            reference = std::make_unique<Reference>(robot, *env);
        }
        const auto t0 = Clock::now();
        const bool solved = reference->solve(e.start, e.goal, seconds);
        const auto t1 = Clock::now();
        if (solved) reference->setup.simplifySolution();
        const auto t2 = Clock::now();
        const bool valid = solved && reference->path_valid();
        std::fprintf(out, "{\"model\":\"%s\",\"scene\":\"%s\",\"index\":%d,\"solved\":%s,\"valid\":%s,"
                          "\"solve_us\":%.1f,\"total_us\":%.1f,\"path\":[",
                     e.model.c_str(), e.scene.c_str(), e.index, solved ? "true" : "false", valid ? "true" : "false",
                     std::chrono::duration<double, std::micro>(t1 - t0).count(),
                     std::chrono::duration<double, std::micro>(t2 - t0).count());
        if (solved) {
            const auto& path = reference->setup.getSolutionPath();
            for (std::size_t i = 0; i < path.getStateCount(); ++i) {
                const double* values = path.getState(i)->as<ob::RealVectorStateSpace::StateType>()->values;
                std::fprintf(out, "%s[", i ? "," : "");
                for (std::size_t j = 0; j < e.start.size(); ++j) std::fprintf(out, "%s%.17g", j ? "," : "", values[j]);
                std::fprintf(out, "]");
            }
        }
        std::fprintf(out, "]}\n");
        std::fflush(out);
    }
    std::fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "pipeline") {
        if (argc != 5 && argc != 7) {
            std::fprintf(stderr, "usage: ompl_reference pipeline PROBLEMS OUT SECONDS [MODEL SCENE]\n");
            return 2;
        }
        ompl::msg::setLogLevel(ompl::msg::LOG_ERROR);
        ompl::RNG::setSeed(42);
        return pipeline(argv[2], argv[3], std::atof(argv[4]), argc == 7 ? argv[5] : "", argc == 7 ? argv[6] : "");
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    ompl::msg::setLogLevel(ompl::msg::LOG_ERROR);
    const std::string only = argc > 3 ? argv[3] : "";
    ompl::RNG::setSeed(42);
    for (const char* model : {"UniversalUR5e", "FrankaPanda"}) {
        for (const auto& scene : bench::problem_scenes()) {
            if (only.empty() || scene.name == only) run_scene(model, scene, count, seconds);
        }
    }
    return 0;
}
