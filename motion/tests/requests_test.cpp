// Low-level motions, linear motions and path following planned on a robot's
// view: limits (analytic samples and finite differences), exact endpoints,
// the TCP on its line or path, the path speed, the velocity lowered exactly
// when the limits force it, collisions, and refused requests.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/shapes.hpp>
#include <morvek/robots.hpp>

#include "../src/planning/requests/curve.hpp"
#include "../src/planning/requests/requests.hpp"

using namespace morvek;
using planning::LinearGoal;
using planning::RobotView;

namespace {

// NaN inputs are malformed, so the planners throw MorvekError for them instead of returning an
// error code.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A UR5e away from its singularities.
const std::vector<double> kUrStart{0.3, -1.3, 1.6, -1.9, -1.57, 0.2};
// A Panda in its usual working pose.
const std::vector<double> kPandaStart{0.1, -0.4, 0.1, -2.2, 0.05, 1.8, 0.7};

// The robot is kept next to its view because the Environment and PathFollowingMotion take the
// shared pointer. chain() reads the first arm of the view.
struct Fixture {
    std::shared_ptr<Robot> robot;
    RobotView view;
    const KinematicChain& chain() const { return view.arms.front().chain; }
};

// The view is built from the robot as it stands at this point; later changes to the robot do not
// enter it.
Fixture fixture(const char* model) {
    auto robot = Robot::from_model(model);
    RobotView view = planning::view_of(*robot);
    return {robot, std::move(view)};
}

// Every sample within the limits; velocities, accelerations and jerks from
// finite differences of the samples within them too (a mean over a step is
// within the bound of the values), and consistent with the sampled values.
void expect_within_limits(const Trajectory& t, const timing::Limits& limits) {
    // The trajectory needs at least one sample, one column per limited joint, a passing check and
    // a duration equal to its last time.
    ASSERT_GE(t.size(), 1u);
    ASSERT_EQ(t.degrees_of_freedom, limits.max_velocity.size());
    ASSERT_NO_THROW(t.check());
    ASSERT_EQ(t.duration, t.times.back());
    // The slack is absolute for positions but relative for velocity and acceleration, where it
    // scales with the limit.
    const double slack = 1e-9;
    for (std::size_t k = 0; k < t.size(); ++k) {
        for (std::size_t j = 0; j < t.degrees_of_freedom; ++j) {
            ASSERT_GE(t.positions[k][j], limits.min_position[j] - slack) << k << " " << j;
            ASSERT_LE(t.positions[k][j], limits.max_position[j] + slack) << k << " " << j;
            ASSERT_LE(std::fabs(t.velocities[k][j]), limits.max_velocity[j] * (1 + slack)) << k << " " << j;
            ASSERT_LE(std::fabs(t.accelerations[k][j]), limits.max_acceleration[j] * (1 + slack)) << k << " " << j;
        }
    }
    // A mean over a step lies within the bounds of its values, so finite differences must obey the
    // limits too. For example, positions 0 and 0.01 over dt = 0.004 give 2.5 rad/s, which must not
    // exceed the joint's velocity limit by more than 1e-6 relative.
    for (std::size_t k = 0; k + 1 < t.size(); ++k) {
        const double dt = t.times[k + 1] - t.times[k];
        ASSERT_GT(dt, 0.0);
        for (std::size_t j = 0; j < t.degrees_of_freedom; ++j) {
            const double v = (t.positions[k + 1][j] - t.positions[k][j]) / dt;
            const double a = (t.velocities[k + 1][j] - t.velocities[k][j]) / dt;
            const double jerk = (t.accelerations[k + 1][j] - t.accelerations[k][j]) / dt;
            ASSERT_LE(std::fabs(v), limits.max_velocity[j] * (1 + 1e-6)) << k << " " << j;
            ASSERT_LE(std::fabs(a), limits.max_acceleration[j] * (1 + 1e-6)) << k << " " << j;
            ASSERT_LE(std::fabs(jerk), limits.max_jerk[j] * (1 + 1e-6)) << k << " " << j;
            // The sampled velocities are those of the positions: the mean
            // velocity over a step is the mean of its ends within the
            // acceleration's change (trapezoid rule, error dt²/12 max |jerk|).
            const double mean = 0.5 * (t.velocities[k][j] + t.velocities[k + 1][j]);
            // The trapezoid bound dt²·jerk/12 is about 1.33e-3 at dt = 0.004 with a jerk limit of
            // 1000. The added 1e-9 absorbs rounding.
            ASSERT_NEAR(v, mean, dt * dt * limits.max_jerk[j] / 12.0 + 1e-9) << k << " " << j;
        }
    }
}

// The largest distance of the sampled TCP from the segment a-b, and of its
// orientation from the slerp at the same progress along it.
void line_deviation(const KinematicChain& chain, const Trajectory& t, const Frame& a, const Frame& b,
                    double& position, double& orientation) {
    // Each TCP position is projected onto the segment, clamped to [0, 1]. That one λ gives both
    // the nearest point and the slerp orientation. For example, p0 = 0, p1 = (0.2, 0, 0) and p =
    // (0.05, 0.001, 0) give λ = 0.25 and a distance of 0.001.
    const Eigen::Vector3d p0 = a.translation(), p1 = b.translation();
    const Eigen::Quaterniond r0(a.linear()), r1(b.linear());
    position = orientation = 0.0;
    for (const auto& q : t.positions) {
        const Frame tcp = chain.tcp(q);
        const Eigen::Vector3d p = tcp.translation();
        const double lambda = std::clamp((p - p0).dot(p1 - p0) / (p1 - p0).squaredNorm(), 0.0, 1.0);
        position = std::max(position, (p - (p0 + lambda * (p1 - p0))).norm());
        const Eigen::Quaterniond expected = r0.slerp(lambda, r1);
        orientation = std::max(orientation, expected.angularDistance(Eigen::Quaterniond(tcp.linear())));
    }
}

// A configuration space whose collisions are a predicate; edges checked at
// 200 steps.
class PredicateSpace : public planning::Space {
public:
    // Every joint is bounded to ±10. The checks counter lets tests confirm that the planner
    // consulted the space.
    PredicateSpace(std::size_t dof, std::function<bool(const planning::Config&)> blocked)
        : blocked_(std::move(blocked)), lower_(dof, -10.0), upper_(dof, 10.0) {}
    std::size_t dof() const override { return lower_.size(); }
    bool config_free(const planning::Config& q) override {
        ++checks;
        return !blocked_(q);
    }
    bool edge_free(const planning::Config& a, const planning::Config& b) override {
        planning::Config q(a.size());
        // The edge check tests 201 configurations by linear interpolation, both ends included, and
        // stops at the first blocked one.
        for (int k = 0; k <= 200; ++k) {
            for (std::size_t j = 0; j < a.size(); ++j) q[j] = a[j] + (b[j] - a[j]) * k / 200.0;
            if (!config_free(q)) return false;
        }
        return true;
    }
    const planning::Config& lower() const override { return lower_; }
    const planning::Config& upper() const override { return upper_; }
    std::size_t checks = 0;

private:
    std::function<bool(const planning::Config&)> blocked_;
    planning::Config lower_, upper_;
};

// Only the translation and rotation are changed. The rotation is applied on the left, so it turns
// about a base-frame axis, not the tool's. The axis is normalized, so (1, 1, 0) is accepted, and
// an angle of 0 keeps the orientation.
Frame moved(const Frame& from, const Eigen::Vector3d& shift, const Eigen::Vector3d& axis, double angle) {
    Frame out = from;
    out.translation() += shift;
    out.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix() * from.linear();
    return out;
}

// --- Low-level motions --------------------------------------------------------------------

struct LowLevelCase {
    const char* name;
    LowLevelMotion::Synchronization synchronization;
    LowLevelMotion::DurationDiscretization discretization;
    std::optional<double> minimum_duration;
    std::vector<std::vector<double>> intermediate;  // offsets from the start
};

class LowLevel : public ::testing::TestWithParam<LowLevelCase> {};

// The goal moves joint j by 0.3 − 0.1·j, that is +0.3, +0.2, +0.1, 0, −0.1 and −0.2 rad.
TEST_P(LowLevel, ReachesTheGoalExactlyWithinTheLimits) {
    const LowLevelCase& c = GetParam();
    const Fixture f = fixture("UniversalUR5e");
    LowLevelMotion motion(c.name);
    motion.start = Waypoint(kUrStart);
    std::vector<double> goal = kUrStart;
    for (std::size_t j = 0; j < goal.size(); ++j) goal[j] += 0.3 - 0.1 * j;
    motion.goal = Waypoint(goal);
    for (const auto& offset : c.intermediate) {
        std::vector<double> q = kUrStart;
        for (std::size_t j = 0; j < q.size(); ++j) q[j] += offset[j];
        motion.intermediate_positions.push_back(q);
    }
    motion.synchronization = c.synchronization;
    motion.duration_discretization = c.discretization;
    motion.minimum_duration = c.minimum_duration;
    // The sampling step is 4 ms; it also sets the cycle count checked for discrete durations.
    const double dt = 0.004;
    const auto planned = planning::plan_low_level(f.view, motion, dt);
    ASSERT_TRUE(planned) << planned.error().description();
    const Trajectory& t = *planned;
    EXPECT_EQ(t.motion, c.name);
    // Both endpoints must match exactly, not just within a tolerance.
    EXPECT_EQ(t.positions.front(), kUrStart);
    EXPECT_EQ(t.positions.back(), goal);
    expect_within_limits(t, f.view.limits);
    if (c.minimum_duration) EXPECT_GE(t.duration, *c.minimum_duration * (1 - 1e-12));
    // A discrete duration is a whole number of cycles. For example, 1.236 s / 0.004 = 309.
    if (c.discretization == LowLevelMotion::Discrete) {
        const double cycles = t.duration / dt;
        EXPECT_NEAR(cycles, std::round(cycles), 1e-6);
    }
    // Each intermediate position is passed: some sample lies within one
    // step's motion of it.
    for (const auto& q : motion.intermediate_positions) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const auto& p : t.positions) {
            double d = 0.0;
            for (std::size_t j = 0; j < q.size(); ++j)
                d = std::max(d, std::fabs(p[j] - q[j]) / f.view.limits.max_velocity[j]);
            nearest = std::min(nearest, d);
        }
        EXPECT_LE(nearest, dt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LowLevel,
    ::testing::Values(LowLevelCase{"phase", LowLevelMotion::Phase, LowLevelMotion::Continuous, std::nullopt, {}},
                      LowLevelCase{"time", LowLevelMotion::Time, LowLevelMotion::Continuous, std::nullopt, {}},
                      LowLevelCase{"none", LowLevelMotion::None, LowLevelMotion::Continuous, std::nullopt, {}},
                      LowLevelCase{"discrete", LowLevelMotion::Time, LowLevelMotion::Discrete, std::nullopt, {}},
                      LowLevelCase{"slow", LowLevelMotion::Phase, LowLevelMotion::Continuous, 7.5, {}},
                      LowLevelCase{"through",
                                   LowLevelMotion::Time,
                                   LowLevelMotion::Continuous,
                                   std::nullopt,
                                   {{0.2, 0.1, 0.0, 0.1, 0.0, 0.3}, {0.5, -0.2, 0.1, -0.1, 0.2, -0.2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// With the velocity interface, the last sample must carry the goal velocity exactly, and the
// motion must take some time.
TEST(Requests, LowLevelVelocityInterfaceReachesTheTargetVelocity) {
    const Fixture f = fixture("UniversalUR5e");
    LowLevelMotion motion("velocity");
    motion.start = Waypoint(kUrStart);
    motion.goal = Waypoint(kUrStart, {0.2, -0.1, 0.0, 0.3, 0.0, 0.1});
    motion.control_interface = LowLevelMotion::Velocity;
    const auto planned = planning::plan_low_level(f.view, motion, 0.01);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->velocities.back(), motion.goal.velocity);
    EXPECT_GT(planned->duration, 0.0);
}

// Joint-count mismatches and a goal outside the limits return codes. NaNs, a negative minimum
// duration and one needing too many samples throw; for example, 1e9 s at 10 ms is 1e11 samples.
TEST(Requests, LowLevelRefusals) {
    const Fixture f = fixture("UniversalUR5e");
    const auto base = [] {
        LowLevelMotion motion("m");
        motion.start = Waypoint(kUrStart);
        motion.goal = Waypoint(std::vector<double>{0.5, -1.0, 1.2, -1.5, -1.2, 0.4});
        return motion;
    };
    struct Case {
        const char* what;
        std::function<void(LowLevelMotion&)> change;
        std::optional<std::int32_t> code;  // none: throws MorvekError
    };
    const std::vector<Case> cases{
        {"start of 5 joints", [](LowLevelMotion& m) { m.start.position.pop_back(); },
         PlanningError::DegreesOfFreedom.code()},
        {"goal velocity of 2", [](LowLevelMotion& m) { m.goal.velocity = {0.0, 0.0}; },
         PlanningError::DegreesOfFreedom.code()},
        {"intermediate of 7", [](LowLevelMotion& m) { m.intermediate_positions = {std::vector<double>(7, 0.0)}; },
         PlanningError::DegreesOfFreedom.code()},
        {"goal outside", [](LowLevelMotion& m) { m.goal.position[0] = 100.0; },
         PlanningError::GoalOutsideLimits.code()},
        {"NaN start", [](LowLevelMotion& m) { m.start.position[2] = kNaN; }, std::nullopt},
        {"NaN intermediate", [](LowLevelMotion& m) { m.intermediate_positions = {{0, 0, kNaN, 0, 0, 0}}; },
         std::nullopt},
        {"negative minimum duration", [](LowLevelMotion& m) { m.minimum_duration = -1.0; }, std::nullopt},
        {"too many samples", [](LowLevelMotion& m) { m.minimum_duration = 1e9; }, std::nullopt},
    };
    for (const auto& c : cases) {
        LowLevelMotion motion = base();
        c.change(motion);
        if (c.code) {
            const auto planned = planning::plan_low_level(f.view, motion, 0.01);
            ASSERT_FALSE(planned) << c.what;
            EXPECT_EQ(planned.error().code(), *c.code) << c.what;
        } else {
            EXPECT_THROW((void)planning::plan_low_level(f.view, motion, 0.01), MorvekError) << c.what;
        }
    }
    // A zero, negative or NaN step throws for any otherwise valid request.
    for (double dt : {0.0, -0.01, kNaN})
        EXPECT_THROW((void)planning::plan_low_level(f.view, base(), dt), MorvekError) << dt;
}

// --- Linear motions -------------------------------------------------------------------------

struct LinearCase {
    const char* name;
    const char* model;
    Eigen::Vector3d shift;
    Eigen::Vector3d axis;
    double angle;
    bool goal_as_position;
};

class Linear : public ::testing::TestWithParam<LinearCase> {};

TEST_P(Linear, TheTcpStaysOnTheLineWithinTheLimits) {
    const LinearCase& c = GetParam();
    const Fixture f = fixture(c.model);
    // Only the UR5e view has six joints, so that picks its start; otherwise the Panda's is used.
    const std::vector<double>& start = f.view.dof == 6 ? kUrStart : kPandaStart;
    const Frame from = f.chain().tcp(start);
    const Frame to = moved(from, c.shift, c.axis, c.angle);
    // A goal position solved from a seed away from the start (for the Panda,
    // another position of its free joint than the walk alone would reach).
    std::vector<double> goal_position;
    // The goal joint position is solved from a seed 0.3 rad away in joint 0. The trajectory must
    // end on exactly that solution, not on one the walk would reach alone.
    if (c.goal_as_position) {
        std::vector<double> seed = start;
        seed[0] += 0.3;
        goal_position = *f.chain().inverse_kinematics(to, seed, f.view.limits.min_position, f.view.limits.max_position);
    }
    const LinearGoal goal = c.goal_as_position ? LinearGoal(goal_position) : LinearGoal(to);
    const auto planned = planning::plan_linear(f.view, start, goal, nullptr, 0.002);
    ASSERT_TRUE(planned) << planned.error().description();
    const Trajectory& t = *planned;
    EXPECT_EQ(t.positions.front(), start);
    if (c.goal_as_position) EXPECT_EQ(t.positions.back(), goal_position);
    const Frame end = f.chain().tcp(t.positions.back());
    // The final TCP must match the target pose within 1e-9 m and 1e-8 rad, and the trajectory ends
    // at rest.
    EXPECT_LT((end.translation() - to.translation()).norm(), 1e-9);
    EXPECT_LT(Eigen::Quaterniond(end.linear()).angularDistance(Eigen::Quaterniond(to.linear())), 1e-8);
    for (double v : t.velocities.back()) EXPECT_EQ(v, 0.0);
    expect_within_limits(t, f.view.limits);
    double position = 0.0, orientation = 0.0;
    line_deviation(f.chain(), t, from, to, position, orientation);
    // The TCP must stay within 10 µm of the segment and 1e-4 rad of the slerp at its progress.
    EXPECT_LT(position, 1e-5);
    EXPECT_LT(orientation, 1e-4);
    // Fast: some joint reaches at least 3/4 of one
    // of its limits somewhere.
    double used = 0.0;
    // The largest ratio of |velocity| or |acceleration| to its limit over all samples and joints
    // must exceed 0.75, so the timing is not overly cautious.
    for (std::size_t k = 0; k < t.size(); ++k)
        for (std::size_t j = 0; j < t.degrees_of_freedom; ++j)
            used = std::max({used, std::fabs(t.velocities[k][j]) / f.view.limits.max_velocity[j],
                             std::fabs(t.accelerations[k][j]) / f.view.limits.max_acceleration[j]});
    EXPECT_GT(used, 0.75);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Linear,
    ::testing::Values(LinearCase{"ur_translate", "UniversalUR5e", {-0.2, -0.1, -0.1}, {0, 0, 1}, 0.0, false},
                      LinearCase{"ur_turn", "UniversalUR5e", {-0.1, 0.15, 0.05}, {1, 1, 0}, 0.6, false},
                      LinearCase{"ur_to_position", "UniversalUR5e", {0.0, -0.2, 0.1}, {0, 1, 0}, 0.3, true},
                      LinearCase{"ur_rotate_only", "UniversalUR5e", {0.0, 0.0, 0.0}, {0, 0, 1}, 0.8, false},
                      LinearCase{"panda_translate", "FrankaPanda", {0.1, -0.1, -0.1}, {0, 0, 1}, 0.0, false},
                      LinearCase{"panda_turn", "FrankaPanda", {0.05, 0.1, 0.0}, {1, 0, 0}, 0.3, false},
                      LinearCase{"panda_to_position", "FrankaPanda", {0.05, 0.1, 0.0}, {1, 0, 0}, 0.3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A 4 mm wall halfway along the line gives PathNotFound. Blocking the start itself gives
// Collision, and a free space plans and records its checks.
TEST(Requests, LinearCollisionsAreCheckedAlongTheLine) {
    const Fixture f = fixture("UniversalUR5e");
    const Frame from = f.chain().tcp(kUrStart);
    const Frame to = moved(from, {-0.2, 0.0, 0.0}, {0, 0, 1}, 0.0);
    const double x0 = from.translation().x();
    const auto tcp_x = [&](const planning::Config& q) { return f.chain().tcp(q).translation().x(); };
    // A wall across the middle of the line, one at the start, none.
    PredicateSpace wall(6, [&](const planning::Config& q) { return std::fabs(tcp_x(q) - (x0 - 0.1)) < 0.002; });
    // The line moves toward negative x, so the start's TCP already satisfies x > x0 − 1e-6 and the
    // start is blocked.
    PredicateSpace at_start(6, [&](const planning::Config& q) { return tcp_x(q) > x0 - 1e-6; });
    PredicateSpace free(6, [](const planning::Config&) { return false; });
    const auto blocked = planning::plan_linear(f.view, kUrStart, LinearGoal(to), &wall, 0.01);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), PlanningError::PathNotFound.code());
    const auto starting = planning::plan_linear(f.view, kUrStart, LinearGoal(to), &at_start, 0.01);
    ASSERT_FALSE(starting);
    EXPECT_EQ(starting.error().code(), PlanningError::Collision.code());
    EXPECT_TRUE(planning::plan_linear(f.view, kUrStart, LinearGoal(to), &free, 0.01));
    EXPECT_GT(free.checks, 0u);
    // Without a space the wall is not seen.
    EXPECT_TRUE(planning::plan_linear(f.view, kUrStart, LinearGoal(to), nullptr, 0.01));
}

// A box across the line in a real scene: refused; moved aside: every sample
// free under the FCL engine.
TEST(Requests, LinearChecksTheScene) {
    const Fixture f = fixture("UniversalUR5e");
    const Frame from = f.chain().tcp(kUrStart);
    const Frame to = moved(from, {-0.2, -0.1, 0.0}, {0, 0, 1}, 0.0);
    Environment env(f.robot);
    // The FCL engine is selected before obstacles are added, and the predicate asks the
    // environment about each configuration.
    env.set_engine(Environment::Engine::fcl);
    Frame middle = Frame::Identity();
    middle.translation() = 0.5 * (from.translation() + to.translation());
    // The 5 cm box sits at the midpoint of the segment between the two TCP positions, so the line
    // must pass through it.
    auto box = env.add_obstacle(Box{0.05f, 0.05f, 0.05f}, middle);
    PredicateSpace scene(6, [&](const planning::Config& q) { return env.collides(f.robot, q); });
    const auto blocked = planning::plan_linear(f.view, kUrStart, LinearGoal(to), &scene, 0.01);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), PlanningError::PathNotFound.code());
    env.remove_obstacle(box);
    // The larger box at (−0.6, −0.6, 0.05) is clear of the line, so every planned sample must be
    // collision-free.
    env.add_obstacle(Box{0.1f, 0.1f, 0.1f}, Frame::from_translation(-0.6, -0.6, 0.05));
    const auto planned = planning::plan_linear(f.view, kUrStart, LinearGoal(to), &scene, 0.01);
    ASSERT_TRUE(planned) << planned.error().description();
    for (const auto& q : planned->positions) ASSERT_FALSE(env.collides(f.robot, q));
}

TEST(Requests, LinearRefusals) {
    const Fixture f = fixture("UniversalUR5e");
    const Frame from = f.chain().tcp(kUrStart);
    const Frame near = moved(from, {0.1, 0.0, 0.0}, {0, 0, 1}, 0.0);
    // A pose shifted 5 m is beyond reach, so it gives InverseKinematics.
    const Frame far = moved(from, {5.0, 0.0, 0.0}, {0, 0, 1}, 0.0);
    std::vector<double> outside = kUrStart;
    outside[0] = 100.0;
    std::vector<double> nan_start = kUrStart;
    nan_start[1] = kNaN;
    struct Case {
        const char* what;
        std::vector<double> start;
        LinearGoal goal;
        std::int32_t code;
    };
    const std::vector<Case> cases{
        {"start of 5 joints", std::vector<double>(5, 0.0), LinearGoal(near), PlanningError::DegreesOfFreedom.code()},
        {"goal of 7 joints", kUrStart, LinearGoal(std::vector<double>(7, 0.0)), PlanningError::DegreesOfFreedom.code()},
        {"unreachable pose", kUrStart, LinearGoal(far), PlanningError::InverseKinematics.code()},
        {"start outside the limits", outside, LinearGoal(near), PlanningError::JointLimitsExceeded.code()},
        {"goal outside the limits", kUrStart, LinearGoal(outside), PlanningError::GoalOutsideLimits.code()},
    };
    for (const auto& c : cases) {
        const auto planned = planning::plan_linear(f.view, c.start, c.goal, nullptr, 0.01);
        ASSERT_FALSE(planned) << c.what;
        EXPECT_EQ(planned.error().code(), c.code) << c.what;
    }
    // A NaN start, a NaN goal pose or a zero step throws rather than returning a code.
    EXPECT_THROW((void)planning::plan_linear(f.view, nan_start, LinearGoal(near), nullptr, 0.01), MorvekError);
    Frame nan_pose = near;
    nan_pose.translation().x() = kNaN;
    EXPECT_THROW((void)planning::plan_linear(f.view, kUrStart, LinearGoal(nan_pose), nullptr, 0.01), MorvekError);
    EXPECT_THROW((void)planning::plan_linear(f.view, kUrStart, LinearGoal(near), nullptr, 0.0), MorvekError);

    // The goal given as the other elbow branch of the same pose: the line
    // cannot reach it without a jump.
    const auto branches =
        f.chain().inverse_kinematics_all(near, kUrStart, f.view.limits.min_position, f.view.limits.max_position);
    ASSERT_GE(branches.size(), 2u);
    const auto jump = planning::plan_linear(f.view, kUrStart, LinearGoal(branches.back()), nullptr, 0.01);
    ASSERT_FALSE(jump);
    EXPECT_EQ(jump.error().code(), PlanningError::InverseKinematics.code());

    // A robot with two arms has no single TCP line.
    auto dual = std::make_shared<robots::DualArm>(make_robot<robots::UniversalUR5e>(),
                                                  make_robot<robots::UniversalUR5e>());
    // A dual-arm view has no single chain to walk, so plan_linear reports NotSupported.
    const RobotView dual_view = planning::view_of(*dual);
    const auto two = planning::plan_linear(dual_view, dual_view.current, LinearGoal(near), nullptr, 0.01);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().code(), PlanningError::NotSupported.code());

    // Standing still: one step at the start.
    const auto still = planning::plan_linear(f.view, kUrStart, LinearGoal(from), nullptr, 0.01);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->size(), 1u);
    EXPECT_EQ(still->positions.front(), kUrStart);
}

// The profile of a line's parameter, checked at every instant rather than at
// a trajectory's steps: continuous phases, s never turning back, rest at both
// ends, and the joints' velocity q'ṡ and acceleration q''ṡ² + q's̈ within
// their limits on a dense grid and just around every phase boundary, their
// jerk by finite differences of that acceleration over 1 µs. Then the
// sampled trajectory: the TCP on the line, the limits by finite differences.
void expect_profile_keeps_limits(const planning::requests_detail::JointCurve& curve,
                                 const planning::requests_detail::ParameterProfile& profile,
                                 const timing::Limits& limits) {
    ASSERT_FALSE(profile.phases.empty());

    // Each phase starts where the one before ends.
    for (std::size_t k = 0; k + 1 < profile.phases.size(); ++k) {
        const timing::Phase& p = profile.phases[k];
        const timing::Phase& next = profile.phases[k + 1];
        const double t = p.duration;
        EXPECT_NEAR(profile.starts[k] + t, profile.starts[k + 1], 1e-12) << k;
        EXPECT_NEAR(p.position + t * (p.velocity + t * (p.acceleration / 2 + t * p.jerk / 6)), next.position, 1e-9) << k;
        EXPECT_NEAR(p.velocity + t * (p.acceleration + t * p.jerk / 2), next.velocity, 1e-9) << k;
        EXPECT_NEAR(p.acceleration + t * p.jerk, next.acceleration, 1e-9) << k;
    }
    double s = 0.0, v = 0.0, a = 0.0;
    // At both ends the speed must be exactly zero, starting at s = 0 and ending at exactly the
    // curve's length.
    profile.at_time(0.0, s, v, a);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(v, 0.0);
    profile.at_time(profile.duration, s, v, a);
    EXPECT_EQ(s, curve.length);
    EXPECT_EQ(v, 0.0);

    std::vector<double> times;
    // The checks use 20001 evenly spaced times plus each phase start and ±1 ns around it, clamped
    // to [0, duration]. This catches both sides of every change of jerk.
    for (int k = 0; k <= 20000; ++k) times.push_back(profile.duration * k / 20000.0);
    for (double begin : profile.starts)
        for (double offset : {-1e-9, 0.0, 1e-9}) times.push_back(std::clamp(begin + offset, 0.0, profile.duration));
    std::sort(times.begin(), times.end());
    const std::size_t dof = curve.dof;
    std::vector<double> q(dof), d1(dof), d2(dof), later_d1(dof), later_d2(dof);
    // By the chain rule, joint velocity is q′(s)·ṡ and joint acceleration is q″(s)·ṡ² + q′(s)·s̈.
    // The derivatives go into the caller's buffers, and ṡ is returned.
    const auto joint_acceleration = [&](double t, std::vector<double>& dq, std::vector<double>& ddq,
                                        std::vector<double>& acceleration) {
        double ps = 0.0, pv = 0.0, pa = 0.0;
        profile.at_time(t, ps, pv, pa);
        curve.at(ps, q.data(), dq.data(), ddq.data());
        for (std::size_t j = 0; j < dof; ++j) acceleration[j] = ddq[j] * pv * pv + dq[j] * pa;
        return pv;
    };
    std::vector<double> acceleration(dof), later(dof);
    double previous_s = 0.0;
    // Jerk is a forward difference over 1 µs, skipped where t + h passes the end.
    const double h = 1e-6;
    for (double t : times) {
        profile.at_time(t, s, v, a);
        // The parameter never moves backward: ṡ ≥ 0 and s never decreases.
        ASSERT_GE(v, 0.0) << t;
        ASSERT_GE(s, previous_s) << t;
        previous_s = s;
        const double speed = joint_acceleration(t, d1, d2, acceleration);
        for (std::size_t j = 0; j < dof; ++j) {
            ASSERT_LE(std::fabs(d1[j] * speed), limits.max_velocity[j] * (1 + 1e-9)) << t << " " << j;
            ASSERT_LE(std::fabs(acceleration[j]), limits.max_acceleration[j] * (1 + 1e-9)) << t << " " << j;
        }
        if (t + h > profile.duration) continue;
        joint_acceleration(t + h, later_d1, later_d2, later);
        for (std::size_t j = 0; j < dof; ++j)
            ASSERT_LE(std::fabs(later[j] - acceleration[j]) / h, limits.max_jerk[j] * (1 + 1e-6)) << t << " " << j;
    }
}

struct ProfileCase {
    const char* name;
    const char* model;
    Eigen::Vector3d shift, axis;
    double angle;
};

class LinearProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(LinearProfile, KeepsTheLimitsAtEveryInstant) {
    const ProfileCase& c = GetParam();
    const Fixture f = fixture(c.model);
    const std::vector<double>& start = f.view.dof == 6 ? kUrStart : kPandaStart;
    const timing::Limits& limits = f.view.limits;
    const Frame from = f.chain().tcp(start);
    const Frame to = moved(from, c.shift, c.axis, c.angle);
    const LinearPath line(from, to);
    // The walk solves inverse kinematics along the line into a joint curve, with no collision
    // space.
    const auto curve = planning::requests_detail::walk(
        f.view.arms.front(), limits, [&line](double s) { return line.position(s); }, line.length(), start, nullptr);
    ASSERT_TRUE(curve);
    planning::requests_detail::ParameterProfile profile;
    ASSERT_TRUE(planning::requests_detail::fastest_parameter_profile(*curve, limits, profile));
    // The profile must cover exactly the line's length, with no rounding.
    ASSERT_EQ(profile.length, line.length());
    expect_profile_keeps_limits(*curve, profile, limits);

    // The planned trajectory: on the line, within the limits between steps.
    const auto planned = planning::plan_linear(f.view, start, LinearGoal(to), nullptr, 0.0005);
    ASSERT_TRUE(planned) << planned.error().description();
    // plan_linear's duration must equal this profile's to 1e-12, so it times the line the same
    // way.
    EXPECT_NEAR(planned->duration, profile.duration, 1e-12);
    expect_within_limits(*planned, limits);
    double position = 0.0, orientation = 0.0;
    line_deviation(f.chain(), *planned, from, to, position, orientation);
    // At 0.5 ms steps the TCP must stay within 0.1 µm and 1e-6 rad of the line.
    EXPECT_LT(position, 1e-7);
    EXPECT_LT(orientation, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LinearProfile,
    ::testing::Values(ProfileCase{"ur_long", "UniversalUR5e", {-0.3, -0.25, -0.15}, {0, 0, 1}, 0.0},
                      ProfileCase{"ur_turn", "UniversalUR5e", {-0.1, 0.15, 0.05}, {1, 1, 0}, 0.6},
                      ProfileCase{"ur_short", "UniversalUR5e", {0.004, 0.0, 0.0}, {0, 0, 1}, 0.0},
                      ProfileCase{"panda_long", "FrankaPanda", {0.15, -0.2, -0.15}, {0, 1, 0}, 0.2},
                      ProfileCase{"panda_turn", "FrankaPanda", {0.05, 0.1, 0.0}, {1, 0, 0}, 0.3}),
    [](const auto& info) { return std::string(info.param.name); });

// Seeded random lines (as in the benchmark: 5-40 cm, turning up to 0.3 rad,
// from positions within 0.3 rad of a working pose): every profile keeps the
// limits at every instant.
TEST(Requests, RandomLineProfilesKeepTheLimits) {
    for (const char* model : {"UniversalUR5e", "FrankaPanda"}) {
        const Fixture f = fixture(model);
        const std::vector<double>& home = f.view.dof == 6 ? kUrStart : kPandaStart;
        // Resetting the seed for each model gives both models the same random stream, and every
        // run the same lines.
        std::mt19937_64 random(20261215);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        int timed = 0;
        for (int n = 0; n < 12; ++n) {
            std::vector<double> start = home;
            for (double& q : start) q += 0.3 * unit(random);
            const Frame from = f.chain().tcp(start);
            Eigen::Vector3d shift(unit(random), unit(random), unit(random));
            // The length is 0.05 + 0.175·(1 + u) m, which ranges from 0.05 m to 0.40 m; u = 0
            // gives 0.225 m.
            shift = shift.normalized() * (0.05 + 0.175 * (1.0 + unit(random)));
            const Eigen::Vector3d axis(unit(random), unit(random), unit(random));
            const LinearPath line(from, moved(from, shift, axis, 0.3 * unit(random)));
            const auto curve = planning::requests_detail::walk(
                f.view.arms.front(), f.view.limits, [&line](double s) { return line.position(s); }, line.length(),
                start, nullptr);
            // A line the walk cannot follow is skipped rather than failed.
            if (!curve) continue;  // out of reach, or a jump on the way
            planning::requests_detail::ParameterProfile profile;
            ASSERT_TRUE(planning::requests_detail::fastest_parameter_profile(*curve, f.view.limits, profile));
            SCOPED_TRACE(std::string(model) + " line " + std::to_string(n));
            expect_profile_keeps_limits(*curve, profile, f.view.limits);
            ++timed;
        }
        // At least 8 of the 12 lines must be timed per model, so skipped lines cannot hide a
        // broken profile.
        EXPECT_GE(timed, 8) << model;
    }
}

// --- Path following -----------------------------------------------------------------------------

// The TCP's path speed [m/s] at each sample.
std::vector<double> tcp_speeds(const KinematicChain& chain, const Trajectory& t) {
    std::vector<double> out;
    // The TCP's speed at each sample comes from the joint position and joint velocity together.
    for (std::size_t k = 0; k < t.size(); ++k) out.push_back(chain.tcp_speed(t.positions[k], t.velocities[k]));
    return out;
}

struct FollowCase {
    const char* name;
    // Each path is built from the start's TCP pose, so following it begins without a jump.
    std::function<Path(const Frame& start)> path;
    double velocity;
    bool stops;  // at a corner on the way
};

class Follow : public ::testing::TestWithParam<FollowCase> {};

TEST_P(Follow, TheTcpFollowsThePathAtTheVelocity) {
    const FollowCase& c = GetParam();
    const Fixture f = fixture("UniversalUR5e");
    const Frame from = f.chain().tcp(kUrStart);
    PathFollowingMotion motion(c.name, f.robot, c.path(from), c.velocity);
    // With soft failure off, a velocity the limits cannot keep would be an error, so feasible must
    // equal the request exactly.
    motion.soft_failure = false;
    double feasible = 0.0;
    const auto planned = planning::plan_path_following(f.view, motion, kUrStart, nullptr, 0.002, feasible);
    ASSERT_TRUE(planned) << planned.error().description();
    const Trajectory& t = *planned;
    EXPECT_EQ(t.motion, c.name);
    EXPECT_EQ(feasible, c.velocity);
    EXPECT_EQ(t.positions.front(), kUrStart);
    expect_within_limits(t, f.view.limits);
    Path path = motion.path;
    const Frame goal = path.position(path.length);
    const Frame end = f.chain().tcp(t.positions.back());
    EXPECT_LT((end.translation() - goal.translation()).norm(), 1e-9);
    // The TCP on the path: each sample near the pose at its own nearest
    // path point (a dense walk of the path).
    const auto poses = path.sample_positions(1e-4, 1.0);
    double off = 0.0;
    for (const auto& q : t.positions) {
        const Eigen::Vector3d p = f.chain().tcp(q).translation();
        double nearest = std::numeric_limits<double>::infinity();
        for (const auto& pose : poses) nearest = std::min(nearest, (pose.translation() - p).norm());
        off = std::max(off, nearest);
    }
    EXPECT_LT(off, 1e-4 / 2 + 1e-5);  // half the walk's spacing, plus the curve tolerance
    // The speed: never above the velocity, and the velocity in the middle.
    const auto speeds = tcp_speeds(f.chain(), t);
    for (double v : speeds) ASSERT_LE(v, c.velocity * (1 + 1e-5));
    EXPECT_NEAR(speeds[speeds.size() / 2], c.velocity, 1e-5 * c.velocity);
    // Over the middle 80 % of the motion: at the velocity throughout (the
    // rises are short at these speeds), or stopping once at the corner.
    double slowest = c.velocity;
    // The middle 80 % runs from index size/10 up to 9·size/10; for 1000 samples that is 100 to
    // 899.
    for (std::size_t k = speeds.size() / 10; k < speeds.size() * 9 / 10; ++k) slowest = std::min(slowest, speeds[k]);
    if (c.stops) {
        EXPECT_LT(slowest, 0.05 * c.velocity);
    } else {
        EXPECT_GT(slowest, c.velocity * (1 - 1e-5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Follow,
    ::testing::Values(
        FollowCase{"line",
                   [](const Frame& s) { return Path(std::make_shared<LinearPath>(s, moved(s, {-0.25, -0.1, 0.05}, {0, 0, 1}, 0.0))); },
                   0.05, false},
        FollowCase{"line_turning",
                   [](const Frame& s) { return Path(std::make_shared<LinearPath>(s, moved(s, {0.0, -0.3, 0.0}, {0, 0, 1}, 0.5))); },
                   0.1, false},
        FollowCase{"arc",
                   [](const Frame& s) {
                       const Eigen::Vector3d c = s.translation() + Eigen::Vector3d(-0.15, 0.0, 0.0);
                       // The arc's centre lies 15 cm along −x from the start, with its axis along
                       // z.
                       return Path(std::make_shared<CircularPath>(s, 1.2, std::array<double, 3>{c.x(), c.y(), c.z()},
                                                                  std::array<double, 3>{0, 0, 1}, false));
                   },
                   0.05, false},
        FollowCase{"blended",
                   [](const Frame& s) {
                       // The blended path is given 0.05 where the corner path has none; the first
                       // keeps its speed through the turn, the second must stop.
                       return Path::from_waypoints({s, moved(s, {-0.2, 0.0, 0.0}, {0, 0, 1}, 0.0),
                                                    moved(s, {-0.2, -0.2, 0.0}, {0, 0, 1}, 0.0)},
                                                   0.05, false);
                   },
                   0.04, false},
        FollowCase{"corner",
                   [](const Frame& s) {
                       return Path::from_waypoints({s, moved(s, {0.0, 0.0, -0.15}, {0, 0, 1}, 0.0),
                                                    moved(s, {-0.2, 0.0, -0.15}, {0, 0, 1}, 0.0)},
                                                   std::nullopt, false);
                   },
                   0.03, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The test brackets the velocity the limits allow for this path.
TEST(Requests, FollowLowersTheVelocityExactlyWhenTheLimitsForceIt) {
    const Fixture f = fixture("UniversalUR5e");
    const Frame from = f.chain().tcp(kUrStart);
    const Path path(std::make_shared<LinearPath>(from, moved(from, {-0.3, 0.0, -0.1}, {0, 0, 1}, 0.0)));
    PathFollowingMotion motion("fast", f.robot, path, 5.0);
    double feasible = 0.0;
    motion.soft_failure = false;
    const auto hard = planning::plan_path_following(f.view, motion, kUrStart, nullptr, 0.002, feasible);
    ASSERT_FALSE(hard);
    // At 5 m/s with soft failure off, the request fails with JointLimitsExceeded.
    EXPECT_EQ(hard.error().code(), PlanningError::JointLimitsExceeded.code());

    motion.soft_failure = true;
    const auto soft = planning::plan_path_following(f.view, motion, kUrStart, nullptr, 0.002, feasible);
    ASSERT_TRUE(soft);
    // Soft failure lowers the velocity to a feasible value between 0.05 and 5, and the middle
    // sample moves at it.
    ASSERT_LT(feasible, 5.0);
    ASSERT_GT(feasible, 0.05);
    expect_within_limits(*soft, f.view.limits);
    const auto speeds = tcp_speeds(f.chain(), *soft);
    EXPECT_NEAR(speeds[speeds.size() / 2], feasible, 1e-5 * feasible);

    // The lowered velocity is the limit: slightly above it fails, slightly
    // below it is planned as asked.
    motion.soft_failure = false;
    motion.velocity = feasible * 1.001;
    // 0.1 % above the lowered velocity must fail, so the lowered value is the largest the limits
    // allow.
    EXPECT_FALSE(planning::plan_path_following(f.view, motion, kUrStart, nullptr, 0.002, feasible));
    // The value below is derived from the velocity just set, so it does not depend on what the
    // failed call left in feasible. For example, feasible 0.8 gives 0.8008 refused and 0.7992
    // planned.
    const double below = motion.velocity / 1.001 * 0.999;
    motion.velocity = below;
    motion.soft_failure = true;
    ASSERT_TRUE(planning::plan_path_following(f.view, motion, kUrStart, nullptr, 0.002, feasible));
    // Below the limit, soft failure leaves the requested velocity unchanged.
    EXPECT_EQ(feasible, below);
}

TEST(Requests, FollowStartsFromTheReferenceConfiguration) {
    const Fixture f = fixture("UniversalUR5e");
    // The path starts away from the start position: its first pose is
    // solved near the reference configuration.
    std::vector<double> reference = kUrStart;
    reference[0] += 0.2;
    const Frame begin = f.chain().tcp(reference);
    const Path path(std::make_shared<LinearPath>(begin, moved(begin, {0.0, 0.0, 0.15}, {0, 0, 1}, 0.0)));
    PathFollowingMotion motion("from reference", f.robot, path, 0.05);
    motion.reference_config = reference;
    double feasible = 0.0;
    const auto planned = planning::plan_path_following(f.view, motion, kUrStart, nullptr, 0.01, feasible);
    ASSERT_TRUE(planned);
    // The first sample is the path's first pose solved near the reference, not kUrStart, which is
    // 0.2 rad away in joint 0.
    for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(planned->positions.front()[j], reference[j], 1e-6);
}

TEST(Requests, FollowRefusals) {
    const Fixture f = fixture("UniversalUR5e");
    const Frame from = f.chain().tcp(kUrStart);
    const Frame to = moved(from, {-0.2, 0.0, 0.0}, {0, 0, 1}, 0.0);
    const Path line(std::make_shared<LinearPath>(from, to));
    double feasible = 0.0;
    // A zero, negative, NaN or infinite velocity throws.
    for (double v : {0.0, -0.1, kNaN, std::numeric_limits<double>::infinity()}) {
        PathFollowingMotion motion("m", f.robot, line, v);
        EXPECT_THROW((void)planning::plan_path_following(f.view, motion, kUrStart, nullptr, 0.01, feasible),
                     MorvekError)
            << v;
    }
    // So slow that the trajectory would not fit in memory.
    PathFollowingMotion crawling("m", f.robot, line, 1e-12);
    EXPECT_THROW((void)planning::plan_path_following(f.view, crawling, kUrStart, nullptr, 0.01, feasible),
                 MorvekError);
    // An empty path, and one that jumps between its segments.
    PathFollowingMotion empty("m", f.robot, Path(), 0.1);
    EXPECT_THROW((void)planning::plan_path_following(f.view, empty, kUrStart, nullptr, 0.01, feasible), MorvekError);
    // The second segment starts 0.1 m from where the first ends, and such a gap throws.
    Path gap = line + Path(std::make_shared<LinearPath>(moved(to, {0.0, 0.1, 0.0}, {0, 0, 1}, 0.0),
                                                        moved(to, {0.0, 0.2, 0.0}, {0, 0, 1}, 0.0)));
    PathFollowingMotion jumping("m", f.robot, gap, 0.1);
    EXPECT_THROW((void)planning::plan_path_following(f.view, jumping, kUrStart, nullptr, 0.01, feasible), MorvekError);

    struct Case {
        const char* what;
        std::function<void(PathFollowingMotion&, std::vector<double>&)> change;
        std::int32_t code;
    };
    const std::vector<Case> cases{
        {"start of 5 joints", [](PathFollowingMotion&, std::vector<double>& s) { s.pop_back(); },
         PlanningError::DegreesOfFreedom.code()},
        {"reference of 2 joints", [](PathFollowingMotion& m, std::vector<double>&) { m.reference_config = {{0.0, 0.0}}; },
         PlanningError::DegreesOfFreedom.code()},
        {"unreachable path",
         [&](PathFollowingMotion& m, std::vector<double>&) {
             m.path = Path(std::make_shared<LinearPath>(from, moved(from, {3.0, 0.0, 0.0}, {0, 0, 1}, 0.0)));
         },
         PlanningError::InverseKinematics.code()},
    };
    // Each case starts from a valid line and start and changes one thing.
    for (const auto& c : cases) {
        PathFollowingMotion motion("m", f.robot, line, 0.1);
        std::vector<double> start = kUrStart;
        c.change(motion, start);
        const auto planned = planning::plan_path_following(f.view, motion, start, nullptr, 0.01, feasible);
        ASSERT_FALSE(planned) << c.what;
        EXPECT_EQ(planned.error().code(), c.code) << c.what;
    }

    // Collisions along the path, when a space is given.
    const double x0 = from.translation().x();
    // The same 4 mm wall as for lines blocks path following with PathNotFound.
    PredicateSpace wall(6, [&](const planning::Config& q) {
        return std::fabs(f.chain().tcp(q).translation().x() - (x0 - 0.1)) < 0.002;
    });
    PathFollowingMotion motion("m", f.robot, line, 0.1);
    const auto blocked = planning::plan_path_following(f.view, motion, kUrStart, &wall, 0.01, feasible);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), PlanningError::PathNotFound.code());
}

// A deadline that has passed stops the walk, the collision checks and the
// timing of lines and paths with PathNotFound; one that does not pass
// leaves the plan exactly as without one.
TEST(Requests, ADeadlineStopsLinesAndPaths) {
    const Fixture f = fixture("UniversalUR5e");
    const Frame from = f.chain().tcp(kUrStart);
    const Frame to = moved(from, {-0.3, 0.0, -0.1}, {0, 0, 1}, 0.0);
    const Path path(std::make_shared<LinearPath>(from, to));
    PredicateSpace free(6, [](const planning::Config&) { return false; });
    const auto now = std::chrono::steady_clock::now();
    // One deadline passed a second ago; the other is an hour ahead and will not pass during the
    // test.
    const planning::Deadline passed(now - std::chrono::seconds(1)), distant(now + std::chrono::hours(1));
    struct Case {
        const char* what;
        std::function<Expected<Trajectory>(const planning::Deadline&)> plan;
    };
    const std::vector<Case> cases{
        {"line", [&](const planning::Deadline& d) { return planning::plan_linear(f.view, kUrStart, LinearGoal(to), nullptr, 0.002, d); }},
        {"line, checked",
         [&](const planning::Deadline& d) { return planning::plan_linear(f.view, kUrStart, LinearGoal(to), &free, 0.002, d); }},
        {"path",
         [&](const planning::Deadline& d) {
             PathFollowingMotion motion("m", f.robot, path, 0.1);
             double feasible = 0.0;
             return planning::plan_path_following(f.view, motion, kUrStart, &free, 0.002, feasible, d);
         }},
        {"path, lowered velocity",
         [&](const planning::Deadline& d) {
             PathFollowingMotion motion("m", f.robot, path, 5.0);
             motion.soft_failure = true;
             double feasible = 0.0;
             return planning::plan_path_following(f.view, motion, kUrStart, nullptr, 0.002, feasible, d);
         }},
    };
    for (const Case& c : cases) {
        // A default-constructed Deadline never passes.
        const auto unbounded = c.plan(planning::Deadline());
        ASSERT_TRUE(unbounded) << c.what << ": " << unbounded.error().description();
        const auto within = c.plan(distant);
        ASSERT_TRUE(within) << c.what;
        // A deadline that does not pass must give exactly the same times and positions.
        EXPECT_EQ(within->times, unbounded->times) << c.what;
        EXPECT_EQ(within->positions, unbounded->positions) << c.what;
        const auto late = c.plan(passed);
        ASSERT_FALSE(late) << c.what;
        EXPECT_EQ(late.error().code(), PlanningError::PathNotFound.code()) << c.what;
    }

    // Each stage on its own.
    namespace rd = planning::requests_detail;
    const LinearPath line(from, to);
    const auto pose = [&line](double s) { return line.position(s); };
    const auto& arm = f.view.arms.front();
    const auto& limits = f.view.limits;
    // A passed deadline stops the walk itself with PathNotFound.
    const auto late_walk = rd::walk(arm, limits, pose, line.length(), kUrStart, nullptr, passed);
    ASSERT_FALSE(late_walk);
    EXPECT_EQ(late_walk.error().code(), PlanningError::PathNotFound.code());
    const auto curve = rd::walk(arm, limits, pose, line.length(), kUrStart, nullptr);
    ASSERT_TRUE(curve);
    ASSERT_GT(curve->s.size(), 32u);  // more samples than the walk takes between two looks at the deadline
    // check_curves returns a code: PathNotFound once the deadline has passed, Success otherwise on
    // a free space.
    EXPECT_EQ(rd::check_curves(free, {*curve}, passed).code(), PlanningError::PathNotFound.code());
    EXPECT_EQ(rd::check_curves(free, {*curve}, distant).code(), PlanningError::Success.code());
    rd::ParameterProfile profile;
    EXPECT_FALSE(rd::fastest_parameter_profile(*curve, limits, profile, passed));
    EXPECT_TRUE(rd::fastest_parameter_profile(*curve, limits, profile, distant));
    timing::Generator generator;
    // The bounds are built at half of speed_cap, which gives a valid timing to test keeps_limits
    // and raise_limits on.
    auto bounds = rd::parameter_limits(*curve, limits, 0.5 * rd::speed_cap(*curve, limits), 0.5);
    ASSERT_TRUE(bounds);
    timing::Result timed;
    ASSERT_TRUE(rd::time_parameter(generator, *bounds, curve->length, timed));
    EXPECT_TRUE(rd::keeps_limits(*curve, limits, timed, distant));
    // With a passed deadline, keeps_limits answers false even for the same timing.
    EXPECT_FALSE(rd::keeps_limits(*curve, limits, timed, passed));
    const rd::ParameterLimits before = *bounds;
    // With a passed deadline, raise_limits leaves the velocity, acceleration and jerk bounds as
    // they were.
    rd::raise_limits(generator, *curve, limits, true, *bounds, passed);
    EXPECT_EQ(bounds->v, before.v);
    EXPECT_EQ(bounds->a, before.a);
    EXPECT_EQ(bounds->j, before.j);
}

}  // namespace
