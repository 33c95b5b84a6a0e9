// Linear motions on random lines (UR5e and Franka Panda, seeded): the
// duration against the time-optimal joint-space motion between the same two
// positions and against walking the line at the largest constant speed the
// velocity limits allow (starting and stopping at once), the joints' use of
// their limits, and the planning time. Path following along the same lines
// at 0.25 m/s: the planning time; and at the fastest constant speed the
// limits allow (soft failure from 10 m/s): its duration. With a file name,
// each line's joint path (the inverse-kinematics samples the plans walk) is
// written there with both durations, for bench/requests_bench.py to time the
// same path with toppra. Not a test.
//
//     build/requests_bench [lines per robot, default 200] [export file]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <morvek/robots.hpp>

#include "../motion/src/planning/requests/curve.hpp"
#include "../motion/src/planning/requests/requests.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace morvek;

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The shortest duration of a walk along the line at constant speed within
// the velocity limits, from a dense walk of inverse kinematics.
double constant_speed_duration(const planning::ArmView& arm, const timing::Limits& limits, const Frame& from,
                               const Frame& to, std::vector<double> q) {
    const LinearPath line(from, to);
    const double length = line.length();
    const int steps = 2000;
    double speed = INFINITY;
    for (int k = 1; k <= steps; ++k) {
        auto next = arm.chain.inverse_kinematics(line.position(length * k / steps), q, limits.min_position,
                                                 limits.max_position);
        if (!next) return NAN;
        for (std::size_t j = 0; j < q.size(); ++j) {
            const double rate = std::fabs((*next)[j] - q[j]) / (length / steps);
            if (rate > 0.0) speed = std::min(speed, limits.max_velocity[j] / rate);
        }
        q = *next;
    }
    return length / speed;
}

// One line of the export: robot, dof, samples, then s, the positions, the
// velocity and acceleration limits, and the durations of the linear motion
// and of the fastest constant-speed path following.
void export_path(std::FILE* out, const char* model, const planning::requests_detail::JointCurve& curve,
                 const timing::Limits& limits, double linear, double following) {
    std::fprintf(out, "%s %zu %zu", model, curve.dof, curve.s.size());
    for (double s : curve.s) std::fprintf(out, " %.17g", s);
    for (const auto& q : curve.q)
        for (double value : q) std::fprintf(out, " %.17g", value);
    for (std::size_t j = 0; j < curve.dof; ++j)
        std::fprintf(out, " %.17g %.17g", limits.max_velocity[j], limits.max_acceleration[j]);
    std::fprintf(out, " %.17g %.17g\n", linear, following);
}

void run(const char* model, const std::vector<double>& home, int lines, std::FILE* out) {
    auto robot = Robot::from_model(model);
    const planning::RobotView view = planning::view_of(*robot);
    const planning::ArmView& arm = view.arms.front();
    std::mt19937_64 random(20261215);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> to_joint, to_constant, used, linear_ms, follow_ms, to_following, long_to_constant;
    int refused = 0;
    for (int n = 0; n < lines; ++n) {
        std::vector<double> start = home;
        for (double& q : start) q += 0.3 * unit(random);
        const Frame from = arm.chain.tcp(start);
        Eigen::Vector3d shift(unit(random), unit(random), unit(random));
        shift = shift.normalized() * (0.05 + 0.175 * (1.0 + unit(random)));
        Eigen::Vector3d axis(unit(random), unit(random), unit(random));
        Frame to = from;
        to.translation() += shift;
        to.linear() = Eigen::AngleAxisd(0.3 * unit(random), axis.normalized()).toRotationMatrix() * from.linear();

        const auto t0 = Clock::now();
        const auto planned = planning::plan_linear(view, start, planning::LinearGoal(to), nullptr, 0.001);
        const auto t1 = Clock::now();
        if (!planned) {
            ++refused;
            continue;
        }
        linear_ms.push_back(milliseconds(t1 - t0));
        LowLevelMotion direct("direct");
        direct.start = Waypoint(start);
        direct.goal = Waypoint(planned->positions.back());
        direct.synchronization = LowLevelMotion::Time;
        const auto joint = planning::plan_low_level(view, direct, 0.001);
        if (joint) to_joint.push_back(planned->duration / joint->duration);
        const double constant = constant_speed_duration(arm, view.limits, from, to, start);
        if (std::isfinite(constant)) {
            to_constant.push_back(planned->duration / constant);
            if (shift.norm() >= 0.3) long_to_constant.push_back(planned->duration / constant);
        }
        double top = 0.0;
        for (std::size_t k = 0; k < planned->size(); ++k)
            for (std::size_t j = 0; j < view.dof; ++j)
                top = std::max({top, std::fabs(planned->velocities[k][j]) / view.limits.max_velocity[j],
                                std::fabs(planned->accelerations[k][j]) / view.limits.max_acceleration[j]});
        used.push_back(top);

        PathFollowingMotion follow("follow", robot, Path(std::make_shared<LinearPath>(from, to)), 0.25);
        double feasible = 0.0;
        const auto t2 = Clock::now();
        const auto followed = planning::plan_path_following(view, follow, start, nullptr, 0.001, feasible);
        const auto t3 = Clock::now();
        if (followed) follow_ms.push_back(milliseconds(t3 - t2));

        // The fastest constant TCP speed, and the joint path both walk.
        PathFollowingMotion fastest("fastest", robot, Path(std::make_shared<LinearPath>(from, to)), 10.0);
        const auto quickest = planning::plan_path_following(view, fastest, start, nullptr, 0.001, feasible);
        if (quickest) {
            to_following.push_back(quickest->duration / planned->duration);
            if (out) {
                const LinearPath line(from, to);
                const auto curve = planning::requests_detail::walk(
                    arm, view.limits, [&line](double s) { return line.position(s); }, line.length(), start, nullptr);
                if (curve) export_path(out, model, *curve, view.limits, planned->duration, quickest->duration);
            }
        }
    }
    std::printf("%s: %d lines, %d refused (out of reach, a jump or a singularity)\n", model, lines, refused);
    std::printf("  duration / joint-space optimum: median %.3f, 90%% %.3f, max %.3f\n", quantile(to_joint, 0.5),
                quantile(to_joint, 0.9), quantile(to_joint, 1.0));
    std::printf("  duration / constant-speed walk: median %.3f, 10%% %.3f, 90%% %.3f\n", quantile(to_constant, 0.5),
                quantile(to_constant, 0.1), quantile(to_constant, 0.9));
    std::printf("    lines of 30 cm or more (%zu): median %.3f, 10%% %.3f\n", long_to_constant.size(),
                quantile(long_to_constant, 0.5), quantile(long_to_constant, 0.1));
    std::printf("  fastest constant-speed path following / linear motion: median %.3f, 10%% %.3f, 90%% %.3f\n",
                quantile(to_following, 0.5), quantile(to_following, 0.1), quantile(to_following, 0.9));
    std::printf("  largest use of a velocity or acceleration limit: median %.3f, 10%% %.3f\n", quantile(used, 0.5),
                quantile(used, 0.1));
    std::printf("  planning [ms]: linear median %.1f, 99%% %.1f; path following median %.1f, 99%% %.1f\n",
                quantile(linear_ms, 0.5), quantile(linear_ms, 0.99), quantile(follow_ms, 0.5),
                quantile(follow_ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::FILE* out = argc > 2 ? std::fopen(argv[2], "w") : nullptr;
    if (argc > 2 && !out) {
        std::perror(argv[2]);
        return 1;
    }
    run("UniversalUR5e", {0.3, -1.3, 1.6, -1.9, -1.57, 0.2}, lines, out);
    run("FrankaPanda", {0.1, -0.4, 0.1, -2.2, 0.05, 1.8, 0.7}, lines, out);
    if (out) std::fclose(out);
}
