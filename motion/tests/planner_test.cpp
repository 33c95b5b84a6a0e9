// The planner: point-to-point plans on seeded random problems checked
// against the limits, the endpoints, the sampling step and the other
// collision tier; the planning errors; the budget; threads.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/planner.hpp>
#include <morvek/robots.hpp>
#include <morvek/timing.hpp>

#include "../../bench/planner_problems.hpp"
#include "../../bench/scenes.hpp"
#include "../src/planning/planner/plan.hpp"
#include "followable.hpp"

using namespace morvek;

namespace {

// A free joint position drawn within the limits narrowed to one turn.
std::vector<double> free_position(Environment& env, const std::shared_ptr<Robot>& robot, planning::Random& random) {
    for (;;) {
        std::vector<double> q(robot->degrees_of_freedom());
        for (std::size_t j = 0; j < q.size(); ++j) {
            q[j] = random.uniform(std::max(robot->min_position()[j], -M_PI), std::min(robot->max_position()[j], M_PI));
        }
        if (!env.collides(robot, q)) return q;
    }
}

std::string describe(const Expected<Trajectory>& result) {
    return result ? std::string("a trajectory") : result.error().description();
}

// Every property a plan promises, checked from the outside: time stamps,
// exact ends, limits (also by finite differences), samples that agree with
// each other (a motion the robot can follow) and no collision at the samples
// or between them, by the environment's own check.
void expect_valid_plan(Environment& env, const std::shared_ptr<Robot>& robot, const Trajectory& trajectory,
                       const std::vector<double>& start, const std::vector<double>& goal, double delta_time) {
    const std::size_t dof = start.size();
    const std::size_t n = trajectory.size();
    ASSERT_GE(n, 1u);
    ASSERT_EQ(trajectory.degrees_of_freedom, dof);
    EXPECT_EQ(trajectory.positions.front(), start);
    EXPECT_EQ(trajectory.positions.back(), goal);
    EXPECT_EQ(trajectory.duration, trajectory.times.back());
    for (std::size_t k = 0; k + 1 < n; ++k) {
        ASSERT_NEAR(trajectory.times[k], static_cast<double>(k) * delta_time, 1e-9) << "step " << k;
    }
    if (n > 1) {
        const double last = trajectory.times[n - 1] - trajectory.times[n - 2];
        EXPECT_GT(last, 0.0);
        EXPECT_LE(last, delta_time + 1e-12);
    }
    const timing::Limits limits = timing::Limits::of(*robot);
    ASSERT_TRUE(morvek::testing::followable(trajectory, limits.max_acceleration, limits.max_jerk));
    constexpr double kRelative = 1e-6;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < dof; ++j) {
            ASSERT_GE(trajectory.positions[k][j], limits.min_position[j] - 1e-9);
            ASSERT_LE(trajectory.positions[k][j], limits.max_position[j] + 1e-9);
            ASSERT_LE(std::fabs(trajectory.velocities[k][j]), limits.max_velocity[j] * (1 + kRelative) + 1e-9)
                << "step " << k << " joint " << j;
            ASSERT_LE(std::fabs(trajectory.accelerations[k][j]), limits.max_acceleration[j] * (1 + kRelative) + 1e-9)
                << "step " << k << " joint " << j;
        }
        if (k == 0) continue;
        const double dt = trajectory.times[k] - trajectory.times[k - 1];
        for (std::size_t j = 0; j < dof; ++j) {
            const double dp = trajectory.positions[k][j] - trajectory.positions[k - 1][j];
            const double da = trajectory.accelerations[k][j] - trajectory.accelerations[k - 1][j];
            ASSERT_LE(std::fabs(dp), limits.max_velocity[j] * dt * (1 + kRelative) + 1e-9)
                << "step " << k << " joint " << j;
            ASSERT_LE(std::fabs(da), limits.max_jerk[j] * dt * (1 + kRelative) + 1e-9)
                << "step " << k << " joint " << j;
        }
    }
    // Collisions at the samples and on the straight segments between them.
    for (std::size_t k = 0; k < n; ++k) {
        ASSERT_FALSE(env.collides(robot, trajectory.positions[k])) << "sample " << k;
        if (k == 0) continue;
        const auto& a = trajectory.positions[k - 1];
        const auto& b = trajectory.positions[k];
        double largest = 0.0;
        for (std::size_t j = 0; j < dof; ++j) largest = std::max(largest, std::fabs(b[j] - a[j]));
        const int steps = static_cast<int>(std::ceil(largest / 0.01));
        std::vector<double> q(dof);
        for (int s = 1; s < steps; ++s) {
            for (std::size_t j = 0; j < dof; ++j) q[j] = a[j] + (b[j] - a[j]) * s / steps;
            ASSERT_FALSE(env.collides(robot, q)) << "between samples " << k - 1 << " and " << k;
        }
    }
}

enum class SceneKind { free, table_and_shelf, small_boxes };

struct PropertyCase {
    const char* model;
    SceneKind scene;
    int problems;
};

class PlannerProperties : public ::testing::TestWithParam<PropertyCase> {};

// Seeded random problems: every plan found is valid, deterministic for its
// seed, and most problems are solved.
TEST_P(PlannerProperties, PlansAreValidAndDeterministic) {
    const PropertyCase& c = GetParam();
    auto robot = Robot::from_model(c.model);
    auto env = std::make_shared<Environment>(robot);
    std::vector<bench::Problem> problems;
    if (c.scene == SceneKind::free) {
        planning::Random random(2024);
        for (int i = 0; i < c.problems; ++i) {
            problems.push_back({free_position(*env, robot, random), free_position(*env, robot, random)});
        }
    } else {
        if (c.scene == SceneKind::table_and_shelf) bench::table_shelf_scene(*env);
        if (c.scene == SceneKind::small_boxes) bench::small_boxes_scene(*env, 3);
        problems = bench::colliding_problems(*env, robot, c.problems, 2024);
    }
    Planner planner(env);
    Planner twin(env);
    int solved = 0;
    for (int problem = 0; problem < c.problems; ++problem) {
        const auto& [start, goal] = problems[problem];
        planner.set_seed(static_cast<unsigned>(problem));
        twin.set_seed(static_cast<unsigned>(problem));
        auto result = planner.plan(start, goal);
        auto again = twin.plan(start, goal);
        ASSERT_EQ(result.has_value(), again.has_value()) << describe(result) << " / " << describe(again);
        if (!result) {
            EXPECT_EQ(result.error().code(), PlanningError::PathNotFound.code()) << "problem " << problem;
            continue;
        }
        ++solved;
        EXPECT_EQ(result->times, again->times);
        EXPECT_EQ(result->positions, again->positions);
        EXPECT_EQ(result->velocities, again->velocities);
        EXPECT_EQ(result->accelerations, again->accelerations);
        EXPECT_EQ(planner.last_positions(), twin.last_positions());
        env->set_engine(Environment::Engine::fcl);
        expect_valid_plan(*env, robot, *result, start, goal, planner.delta_time);
        env->set_engine(Environment::Engine::fast);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GE(solved, c.problems * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(Scenes, PlannerProperties,
                         ::testing::Values(PropertyCase{"UniversalUR5e", SceneKind::free, 8},
                                           PropertyCase{"FrankaPanda", SceneKind::free, 8},
                                           PropertyCase{"UniversalUR5e", SceneKind::table_and_shelf, 8},
                                           PropertyCase{"FrankaPanda", SceneKind::table_and_shelf, 8},
                                           PropertyCase{"UniversalUR5e", SceneKind::small_boxes, 8},
                                           PropertyCase{"FrankaPanda", SceneKind::small_boxes, 8}));

// A UR5e with a 10 cm box around its TCP at `blocked`.
struct BlockedArm {
    std::shared_ptr<RobotArm> robot = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    std::shared_ptr<Environment> env = std::make_shared<Environment>(robot);
    std::vector<double> blocked{0.0, -1.2, 1.4, -1.8, -1.57, 0.0};
    std::vector<double> free{1.5, -1.2, 1.4, -1.8, -1.57, 0.0};
    Frame pose = robot->calculate_tcp(blocked);

    BlockedArm() {
        const Eigen::Vector3d p = pose.translation();
        env->add_obstacle(Box{0.1f, 0.1f, 0.1f}, Frame::from_translation(p.x(), p.y(), p.z()));
    }
};

struct ErrorCase {
    const char* name;
    const PlanningError* expected;  // the library's own constant (initialised in its unit)
    WaypointOrRegion (*start)(const BlockedArm&);
    WaypointOrRegion (*goal)(const BlockedArm&);
    void (*setup)(Planner&) = nullptr;
};

std::vector<double> shifted(std::vector<double> q, std::size_t j, double value) {
    q[j] = value;
    return q;
}

const ErrorCase kErrorCases[] = {
    {"start with five joints", &PlanningError::DegreesOfFreedom,
     [](const BlockedArm&) -> WaypointOrRegion { return std::vector<double>(5, 0.0); },
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; }},
    {"goal region with five joints", &PlanningError::DegreesOfFreedom,
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; },
     [](const BlockedArm&) -> WaypointOrRegion { return Region(std::vector<double>(5, -1.0), std::vector<double>(5, 1.0)); }},
    {"start outside the limits", &PlanningError::JointLimitsExceeded,
     [](const BlockedArm& a) -> WaypointOrRegion { return shifted(a.free, 1, 7.0); },
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; }},
    {"start NaN", &PlanningError::JointLimitsExceeded,
     [](const BlockedArm& a) -> WaypointOrRegion { return shifted(a.free, 2, std::nan("")); },
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; }},
    {"start too fast", &PlanningError::JointLimitsExceeded,
     [](const BlockedArm& a) -> WaypointOrRegion { return Waypoint(a.free, std::vector<double>(6, 50.0)); },
     [](const BlockedArm& a) -> WaypointOrRegion { return shifted(a.free, 0, 1.0); }},
    {"goal outside the limits", &PlanningError::GoalOutsideLimits,
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; },
     [](const BlockedArm& a) -> WaypointOrRegion { return shifted(a.free, 0, -7.0); }},
    {"goal too fast", &PlanningError::JointLimitsExceeded,
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; },
     [](const BlockedArm& a) -> WaypointOrRegion { return Waypoint(shifted(a.free, 0, 1.0), std::vector<double>(6, 50.0)); }},
    {"start in collision", &PlanningError::Collision,
     [](const BlockedArm& a) -> WaypointOrRegion { return a.blocked; },
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; }},
    {"goal in collision", &PlanningError::Collision,
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; },
     [](const BlockedArm& a) -> WaypointOrRegion { return a.blocked; }},
    {"every IK solution collides", &PlanningError::Collision,
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; },
     [](const BlockedArm& a) -> WaypointOrRegion { return CartesianWaypoint(a.pose); }},
    {"pose out of reach", &PlanningError::InverseKinematics,
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; },
     [](const BlockedArm&) -> WaypointOrRegion { return CartesianWaypoint(Frame::from_translation(3.0, 0.0, 0.5)); }},
    {"start region without the current position", &PlanningError::WaypointRegionMismatch,
     [](const BlockedArm&) -> WaypointOrRegion { return Region(std::vector<double>(6, 2.0), std::vector<double>(6, 3.0)); },
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; }},
    {"Cartesian goal in motion", &PlanningError::NotSupported,
     [](const BlockedArm& a) -> WaypointOrRegion { return a.free; },
     [](const BlockedArm& a) -> WaypointOrRegion {
         return CartesianWaypoint(a.robot->calculate_tcp(a.free), Frame::from_translation(0.1, 0.0, 0.0));
     }},
    {"no steps to search", &PlanningError::PathNotFound,
     [](const BlockedArm& a) -> WaypointOrRegion { return shifted(a.blocked, 0, -0.6); },
     [](const BlockedArm& a) -> WaypointOrRegion { return shifted(a.blocked, 0, 0.6); },
     [](Planner& planner) { planner.pre_max_steps = 0.0; }},
};

TEST(Planner, EachErrorFromASceneThatCausesIt) {
    BlockedArm arm;
    ASSERT_TRUE(arm.env->collides(arm.robot, arm.blocked));
    ASSERT_FALSE(arm.env->collides(arm.robot, arm.free));
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.name);
        Planner planner(arm.env);
        if (c.setup) c.setup(planner);
        auto result = planner.plan(c.start(arm), c.goal(arm));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), c.expected->code()) << result.error().description();
    }
}

TEST(Planner, BadRequestsThrow) {
    BlockedArm arm;
    Planner planner(arm.env);
    MultiRobotPoint unknown{{"nobody", std::vector<double>(6, 0.0)}};
    EXPECT_THROW(planner.plan(arm.free, unknown), MorvekError);
    EXPECT_THROW(Planner(std::shared_ptr<Environment>()), MorvekError);
    EXPECT_THROW(Planner(arm.env, 0.0), MorvekError);
    EXPECT_THROW(Planner(arm.env, std::nan("")), MorvekError);
    planner.pre_eps_collision = 0.0;
    EXPECT_THROW(planner.plan(arm.free, arm.free), MorvekError);
}

// Settings a plan cannot use as given are refused by the plan, naming the
// setting; a budget spent before the plan starts ends it early.
TEST(Planner, NonsenseSettingsAreRefusedOrEndStagesEarly) {
    auto robot = Robot::from_model("FrankaPanda");
    auto env = std::make_shared<Environment>(robot);
    bench::table_shelf_scene(*env);
    const auto problems = bench::colliding_problems(*env, robot, 2, 31);
    const struct {
        const char* name;
        void (*set)(Planner&);
    } nonsense[] = {
        {"initial_perturbation_scale", [](Planner& p) { p.initial_perturbation_scale = std::nan(""); }},
        {"pre_max_steps", [](Planner& p) { p.pre_max_steps = std::nan(""); }},
        {"min_calculation_duration", [](Planner& p) { p.min_calculation_duration = std::nanf(""); }},
        {"max_calculation_duration", [](Planner& p) { p.max_calculation_duration = INFINITY; }},
        {"perturbation_scale_change", [](Planner& p) { p.perturbation_scale_change = -1.0; }},
        {"pre_eps_steering", [](Planner& p) { p.pre_eps_steering = INFINITY; }},
    };
    for (const auto& given : nonsense) {
        Planner planner(env);
        given.set(planner);
        try {
            (void)planner.plan(problems[0].start, problems[0].goal);
            ADD_FAILURE() << given.name << " was not refused";
        } catch (const MorvekError& error) {
            EXPECT_NE(error.message.find(std::string("The planner's ") + given.name + " must be finite"),
                      std::string::npos)
                << error.message;
        }
    }
    Planner planner(env);
    planner.max_calculation_duration = -5.0f;  // spent before it starts
    auto late = planner.plan(problems[1].start, problems[1].goal);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), PlanningError::PathNotFound.code());
    planner.max_calculation_duration.reset();
    EXPECT_TRUE(planner.plan(problems[1].start, problems[1].goal));
}

TEST(Planner, DefaultsAndResults) {
    auto robot = Robot::from_model("UniversalUR5e");
    Planner planner(robot);
    EXPECT_EQ(planner.delta_time, 1.0 / *robot->control_rate());
    EXPECT_EQ(planner.pre_eps_collision, 0.01);
    EXPECT_FALSE(planner.max_calculation_duration.has_value());
    const std::vector<double> start(6, 0.0), goal(6, 0.3);
    auto result = planner.plan(start, goal);
    ASSERT_TRUE(result);
    EXPECT_GT(planner.last_duration(), 0.0);
    EXPECT_EQ(planner.last_duration(), planner.last_calculation_duration);
    EXPECT_TRUE(planner.last_positions().empty());
    // Standing still: one sample.
    auto still = planner.plan(start, start);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->size(), 1u);
    EXPECT_EQ(still->duration, 0.0);
}

// Non-zero boundary states are reached exactly.
TEST(Planner, MovingBoundaries) {
    auto robot = Robot::from_model("FrankaPanda");
    auto env = std::make_shared<Environment>(robot);
    Planner planner(env);
    const Waypoint start({0.0, -0.5, 0.0, -2.0, 0.0, 1.5, 0.5}, {0.1, 0.0, 0.0, 0.1, 0.0, 0.0, 0.0});
    const Waypoint goal({0.5, -0.3, 0.2, -1.8, 0.1, 1.7, 0.6}, {0.2, 0.1, 0.0, 0.0, 0.0, 0.0, 0.0});
    auto result = planner.plan(start, goal);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->velocities.front(), start.velocity);
    EXPECT_EQ(result->velocities.back(), goal.velocity);
    env->set_engine(Environment::Engine::fcl);
    expect_valid_plan(*env, robot, *result, start.position, goal.position, planner.delta_time);
}

// A single segment is timed time-synchronised (the shortest, off the straight
// line where the joints' limits differ) where that motion is free, and
// phase-synchronised on the checked line where it is not: a box placed at the
// TCP of the time-synchronised motion where it leaves the line furthest.
struct StraightCase {
    const char* name;
    double start_speed;  // the start moves along the line at this share of the move per second
    bool obstacle;
};

class StraightSegments : public ::testing::TestWithParam<StraightCase> {};

TEST_P(StraightSegments, TimeSynchronisedWhereFreeElseOnTheLine) {
    const StraightCase& c = GetParam();
    auto robot = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    // The base joint limited by its velocity, the shoulder by its acceleration:
    // in phase each waits for the other's limit.
    robot->max_velocity = {1.0, 10.0, 3.0, 3.0, 3.0, 3.0};
    robot->max_acceleration = {50.0, 0.75, 10.0, 10.0, 10.0, 10.0};
    robot->max_jerk = {5000.0, 50.0, 200.0, 200.0, 200.0, 200.0};
    auto env = std::make_shared<Environment>(robot);
    const std::vector<double> start{-1.2, -1.6, 1.4, -1.8, -1.57, 0.0}, goal{1.3, -0.4, 1.4, -1.8, -1.57, 0.0};
    std::vector<double> velocity(6);
    for (std::size_t j = 0; j < 6; ++j) velocity[j] = c.start_speed * (goal[j] - start[j]);
    const timing::Limits limits = timing::Limits::of(*robot);
    timing::Input input;
    input.current_position = start;
    input.current_velocity = velocity;
    input.target_position = goal;
    timing::Generator generator;
    timing::Result phased, synced;
    timing::Options time;
    time.synchronization = LowLevelMotion::Time;
    ASSERT_EQ(generator.calculate(limits, input, timing::Options(), phased), timing::Error::Ok);
    ASSERT_EQ(generator.calculate(limits, input, time, synced), timing::Error::Ok);
    ASSERT_EQ(phased.synchronization, LowLevelMotion::Phase);
    ASSERT_LT(synced.duration, 0.95 * phased.duration);
    // How far a position lies off the line through start and goal (per joint).
    const auto off_line = [&](const std::vector<double>& q) {
        const double s = (q[0] - start[0]) / (goal[0] - start[0]);
        double largest = 0.0;
        for (std::size_t j = 0; j < 6; ++j) largest = std::max(largest, std::fabs(q[j] - (start[j] + s * (goal[j] - start[j]))));
        return largest;
    };
    if (c.obstacle) {
        std::vector<double> q(6), furthest(6);
        double most = 0.0;
        for (int k = 0; k <= 200; ++k) {
            synced.at_time(synced.duration * k / 200.0, q.data(), nullptr, nullptr);
            if (off_line(q) > most) most = off_line(q), furthest = q;
        }
        const Eigen::Vector3d p = robot->calculate_tcp(furthest).translation();
        env->add_obstacle(Box{0.02f, 0.02f, 0.02f}, Frame::from_translation(p.x(), p.y(), p.z()));
        // The fixture: the line (and the phase-synchronised motion) is free, the other is not.
        for (int k = 0; k <= 2000; ++k) {
            phased.at_time(phased.duration * k / 2000.0, q.data(), nullptr, nullptr);
            ASSERT_FALSE(env->collides(robot, q)) << "the line at " << k;
        }
        ASSERT_TRUE(env->collides(robot, furthest));
    }
    Planner planner(env);
    planner.set_seed(1);
    const auto result = planner.plan(Waypoint(start, velocity), goal);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_TRUE(planner.last_intermediate_positions.empty());
    EXPECT_EQ(result->velocities.front(), velocity);
    if (c.obstacle) {
        EXPECT_NEAR(result->duration, phased.duration, 1e-12);
        for (std::size_t k = 0; k < result->size(); ++k) ASSERT_LE(off_line(result->positions[k]), 1e-9) << "sample " << k;
    } else {
        EXPECT_NEAR(result->duration, synced.duration, 1e-12);
        double most = 0.0;
        for (const auto& q : result->positions) most = std::max(most, off_line(q));
        EXPECT_GT(most, 0.05);
    }
    env->set_engine(Environment::Engine::fcl);
    expect_valid_plan(*env, robot, *result, start, goal, planner.delta_time);
}

INSTANTIATE_TEST_SUITE_P(Planner, StraightSegments,
                         ::testing::Values(StraightCase{"rest_free", 0.0, false},
                                           StraightCase{"rest_obstacle_off_the_line", 0.0, true},
                                           StraightCase{"moving_free", 0.2, false},
                                           StraightCase{"moving_obstacle_off_the_line", 0.2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Goals given as poses and regions end where they say, as near the start as
// the request allows.
TEST(Planner, CartesianAndRegionGoals) {
    auto robot = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    auto env = std::make_shared<Environment>(robot);
    Planner planner(env);
    const std::vector<double> start{0.0, -1.2, 1.4, -1.8, -1.57, 0.0};
    const Frame pose = robot->calculate_tcp({0.8, -1.0, 1.2, -1.7, -1.57, 0.3});
    auto to_pose = planner.plan(start, CartesianWaypoint(pose));
    ASSERT_TRUE(to_pose) << describe(to_pose);
    EXPECT_TRUE(robot->calculate_tcp(to_pose->positions.back()).isApprox(pose, 1e-8));

    const Region region({0.5, -1.5, 1.0, -2.0, -2.0, -0.5}, {1.0, -1.0, 1.5, -1.5, -1.0, 0.5});
    auto to_region = planner.plan(start, region);
    ASSERT_TRUE(to_region) << describe(to_region);
    EXPECT_TRUE(region.is_within(Waypoint(to_region->positions.back())));
    // The point of the region nearest the start.
    EXPECT_EQ(to_region->positions.back(), (std::vector<double>{0.5, -1.2, 1.4, -1.8, -1.57, 0.0}));

    // A Cartesian region: a 4 cm cube of positions with the tool pointing down.
    CartesianRegion cube(CartesianRegionBound{-0.02, -0.02, -0.02, 0.0, 0.0}, CartesianRegionBound{0.02, 0.02, 0.02, 0.0, 0.0});
    cube.origin = Frame::from_translation(0.5, 0.1, 0.3) * Frame::from_euler(0, 0, 0, M_PI, 0.0, 0.0);
    auto to_cube = planner.plan(start, cube);
    ASSERT_TRUE(to_cube) << describe(to_cube);
    const Frame reached(cube.origin.inverse() * robot->calculate_tcp(to_cube->positions.back()));
    EXPECT_LE(reached.translation().cwiseAbs().maxCoeff(), 0.02 + 1e-9);
    EXPECT_LT(reached.angular_distance(Frame::Identity()), 1e-8);

    // A start region: the robot's current position when it lies within.
    robot->set_joint_state(start);
    env->update_joint_position(robot, start);
    const Region around(std::vector<double>(6, -2.0), std::vector<double>(6, 2.0));
    auto from_region = planner.plan(around, std::vector<double>(6, 0.2));
    ASSERT_TRUE(from_region) << describe(from_region);
    EXPECT_EQ(from_region->positions.front(), start);
}

// One arm of a dual arm robot moves; the other stays where it is.
TEST(Planner, MultiRobotPointMovesTheArmsItNames) {
    auto left = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    auto right = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    left->name = "left";
    right->name = "right";
    right->set_base(Frame::from_translation(0.0, 1.0, 0.0), Frame::Identity());
    auto dual = std::make_shared<robots::DualArm>(left, right);
    dual->name = "dual";
    auto env = std::make_shared<Environment>(dual);
    Planner planner(env);
    const std::vector<double> start{0.0, -1.2, 1.4, -1.8, -1.57, 0.0, 0.0, -1.2, 1.4, -1.8, -1.57, 0.0};
    MultiRobotPoint goal{{"left", std::vector<double>{0.5, -1.0, 1.2, -1.8, -1.57, 0.0}}};
    auto result = planner.plan(start, goal);
    ASSERT_TRUE(result) << describe(result);
    for (const auto& q : result->positions) {
        EXPECT_TRUE(std::equal(q.begin() + 6, q.end(), start.begin() + 6));
    }
    EXPECT_EQ(result->positions.back()[0], 0.5);
}

// A robot moving along its trajectory blocks the goal only while it is
// there during the motion.
// Two separate robots planned together: one joint vector, theirs in scene
// order; a point naming one of them moves only that one.
TEST(Planner, SeparateRobotsPlannedTogether) {
    auto first = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    auto second = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    first->name = "first";
    second->name = "second";
    second->set_base(Frame::from_translation(0.0, 0.9, 0.0), Frame::Identity());
    auto env = std::make_shared<Environment>(std::vector<std::shared_ptr<Robot>>{first, second});
    Planner planner(env);
    const std::vector<double> home{0.0, -1.2, 1.4, -1.8, -1.57, 0.0};
    std::vector<double> start = home, goal = home;
    start.insert(start.end(), home.begin(), home.end());
    goal[0] = -0.8;  // both turn away from the other
    goal.insert(goal.end(), home.begin(), home.end());
    goal[6] = 0.8;
    auto both = planner.plan(start, goal);
    ASSERT_TRUE(both) << describe(both);
    EXPECT_EQ(both->degrees_of_freedom, 12u);
    EXPECT_EQ(both->positions.back(), goal);
    for (const auto& q : both->positions) {
        EXPECT_FALSE(env->collides(first, std::vector<double>(q.begin(), q.begin() + 6)));
    }

    first->set_joint_state(home);
    env->update_joint_position(first, home);
    second->set_joint_state(home);
    env->update_joint_position(second, home);
    MultiRobotPoint one{{"second", std::vector<double>{0.8, -1.2, 1.4, -1.8, -1.57, 0.0}}};
    auto single = planner.plan(MultiRobotPoint{{"second", home}}, one);
    ASSERT_TRUE(single) << describe(single);
    EXPECT_EQ(single->degrees_of_freedom, 6u);
    EXPECT_EQ(single->positions.back()[0], 0.8);
    // A joint list of the wrong length for the pair.
    auto wrong = planner.plan(home, home);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), PlanningError::DegreesOfFreedom.code());
}

TEST(Planner, MovingRobotsAreCheckedAtTheirTime) {
    auto robot = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    auto other = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    other->set_base(Frame::from_translation(1.0, 0.0, 0.0), Frame::Identity());
    auto env = std::make_shared<Environment>(robot);
    Planner planner(env);
    const std::vector<double> start{0.0, -1.2, 1.4, -1.8, -1.57, 0.0};
    const auto goal = robot->inverse_kinematics(CartesianWaypoint(Frame::from_translation(0.5, 0.0, 0.3) *
                                                                  Frame::from_euler(0, 0, 0, M_PI, 0.0, 0.0)));
    ASSERT_TRUE(goal);
    const auto reach = other->inverse_kinematics(CartesianWaypoint(robot->calculate_tcp(*goal)));
    ASSERT_TRUE(reach);
    // Over 100 s from its default position to the planned goal's TCP.
    Trajectory arrival(6);
    arrival.times = {0.0, 100.0};
    arrival.duration = 100.0;
    arrival.positions = {other->default_position, *reach};
    arrival.velocities = arrival.accelerations = {std::vector<double>(6, 0.0), std::vector<double>(6, 0.0)};

    auto alone = planner.plan(start, *goal);
    ASSERT_TRUE(alone) << describe(alone);
    planner.dynamic_robot_trajectories = {DynamicRobotTrajectory(arrival, other, 0.0)};
    auto early = planner.plan(start, *goal);  // the other robot is still far away
    ASSERT_TRUE(early) << describe(early);
    EXPECT_EQ(early->positions, alone->positions);
    planner.dynamic_robot_trajectories = {DynamicRobotTrajectory(arrival, other, -100.0)};
    auto late = planner.plan(start, *goal);  // it has arrived
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), PlanningError::PathNotFound.code());
}

TEST(Planner, AsyncPlansEqualPlansAndOutliveTheirPlanner) {
    auto robot = Robot::from_model("FrankaPanda");
    auto env = std::make_shared<Environment>(robot);
    bench::table_shelf_scene(*env);
    planning::Random draw(5);
    std::vector<std::pair<std::vector<double>, std::vector<double>>> problems;
    for (int i = 0; i < 4; ++i) problems.emplace_back(free_position(*env, robot, draw), free_position(*env, robot, draw));

    Planner sync(env);
    std::vector<Expected<Trajectory>> expected;
    for (const auto& [start, goal] : problems) expected.push_back(sync.plan(start, goal));

    std::vector<std::shared_future<Expected<Trajectory>>> futures;
    {
        auto async = std::make_unique<Planner>(env);
        for (const auto& [start, goal] : problems) futures.push_back(async->plan_async(start, goal));
        // The planner goes without waiting: its queued plans still fulfil their futures.
    }
    for (std::size_t i = 0; i < futures.size(); ++i) {
        const auto& got = futures[i].get();
        ASSERT_EQ(got.has_value(), expected[i].has_value());
        if (got) {
            EXPECT_EQ(got->positions, expected[i]->positions);
        } else {
            EXPECT_EQ(got.error().code(), expected[i].error().code());
        }
    }
}

// Many plans queued on one planner do not hold back another planner's.
TEST(Planner, QueuedPlansOfOnePlannerLeaveThePoolToOthers) {
    auto robot = Robot::from_model("FrankaPanda");
    auto env = std::make_shared<Environment>(robot);
    bench::table_shelf_scene(*env);
    const auto problems = bench::colliding_problems(*env, robot, 8, 17);
    Planner busy(env), other(env);
    std::vector<std::shared_future<Expected<Trajectory>>> queued;
    for (int round = 0; round < 8; ++round) {
        for (const auto& [start, goal] : problems) queued.push_back(busy.plan_async(start, goal));
    }
    auto mine = other.plan_async(problems[0].start, problems[0].goal);
    mine.wait();
    EXPECT_EQ(queued.back().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    for (const auto& future : queued) EXPECT_TRUE(future.get().has_value());
}

TEST(Planner, AsyncLibraryErrorsBecomeInternal) {
    auto robot = Robot::from_model("UniversalUR5e");
    Planner planner(robot);
    planner.pre_eps_collision = -1.0;
    auto future = planner.plan_async(std::vector<double>(6, 0.0), std::vector<double>(6, 0.1));
    const auto& result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), PlanningError::Internal.code());
}

// Planners on different threads plan what they plan alone.
TEST(Planner, ConcurrentPlannersAgreeWithSequentialOnes) {
    auto robot = Robot::from_model("UniversalUR5e");
    auto env = std::make_shared<Environment>(robot);
    bench::small_boxes_scene(*env, 9);
    constexpr int kThreads = 4;
    planning::Random draw(9);
    std::vector<std::vector<double>> starts, goals;
    for (int i = 0; i < kThreads; ++i) {
        starts.push_back(free_position(*env, robot, draw));
        goals.push_back(free_position(*env, robot, draw));
    }
    std::vector<Expected<Trajectory>> alone, together(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        Planner planner(env);
        planner.set_seed(42);
        alone.push_back(planner.plan(starts[i], goals[i]));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Planner planner(env);
            for (int k = 0; k < 3; ++k) {
                planner.set_seed(42);
                together[i] = planner.plan(starts[i], goals[i]);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(alone[i].has_value(), together[i].has_value());
        if (alone[i]) EXPECT_EQ(alone[i]->positions, together[i]->positions);
    }
}

// A tiny budget ends the plan early: a trajectory or PathNotFound, never
// much later than asked (generously: the machine may be loaded).
TEST(Planner, BudgetIsHonoured) {
    auto robot = Robot::from_model("FrankaPanda");
    auto env = std::make_shared<Environment>(robot);
    bench::small_boxes_scene(*env, 7);
    Planner planner(env);
    planner.max_calculation_duration = 0.05f;  // [ms]
    for (const auto& [start, goal] : bench::colliding_problems(*env, robot, 10, 13)) {
        const auto began = std::chrono::steady_clock::now();
        auto result = planner.plan(start, goal);
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        EXPECT_LT(elapsed, 500.0);
        if (!result) EXPECT_EQ(result.error().code(), PlanningError::PathNotFound.code());
    }
}

}  // namespace

namespace {

// A minimum duration is spent improving, also once the perturbation has
// shrunk below anything a step could move (it starts again).
TEST(Planner, MinimumDurationIsSpent) {
    auto robot = Robot::from_model("UniversalUR5e");
    auto env = std::make_shared<Environment>(robot);
    bench::table_shelf_scene(*env);
    Planner planner(env);
    planner.perturbation_change_steps = 1;  // the scale halves at every step without improvement
    planner.min_calculation_duration = 150.0f;  // [ms]
    const auto problems = bench::colliding_problems(*env, robot, 1, 5);
    ASSERT_FALSE(problems.empty());
    auto result = planner.plan(problems.front().start, problems.front().goal);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(planner.last_positions().empty());  // the optimisation had waypoints to move
    EXPECT_GE(planner.last_duration(), 150.0);
}

}  // namespace

namespace {

// Every sample of problem `i`'s trajectory is free.
void expect_samples_free(Environment& env, const std::shared_ptr<Robot>& robot, const Trajectory& trajectory,
                         std::size_t i) {
    for (std::size_t k = 0; k < trajectory.size(); ++k) {
        ASSERT_FALSE(env.collides(robot, trajectory.positions[k])) << "problem " << i << ", sample " << k;
    }
}

// Time spent improving never loses a path: a plan that succeeds without a
// minimum duration succeeds with one too, every sample free. An improvement
// whose samples grazed an obstacle between checked configurations was once
// taken, and the whole plan then refused (more often the longer it improved).
TEST(Planner, ImprovingNeverLosesAPath) {
    auto robot = Robot::from_model("UniversalUR5e");
    auto env = std::make_shared<Environment>(robot);
    bench::table_shelf_scene(*env);
    const auto problems = bench::colliding_problems(*env, robot, 8, 13, 0.01);
    Planner planner(env);
    for (std::size_t i = 0; i < problems.size(); ++i) {
        planner.min_calculation_duration.reset();
        planner.set_seed(static_cast<unsigned int>(i));
        if (!planner.plan(problems[i].start, problems[i].goal)) continue;
        planner.min_calculation_duration = 40.0f;  // [ms]
        planner.set_seed(static_cast<unsigned int>(i));
        const auto improved = planner.plan(problems[i].start, problems[i].goal);
        ASSERT_TRUE(improved.has_value()) << "problem " << i << ": " << improved.error().description();
        expect_samples_free(*env, robot, *improved, i);
        if (HasFatalFailure()) return;
    }
}

// The optimisation checks the samples of the steps it took once it ends,
// from the last step back: the last step whose samples are all free is kept,
// and when every step's samples graze, the path it started from.
struct KeptStepCase {
    const char* name;
    std::vector<bool> free;           // per step taken, whether its samples are free
    std::optional<std::size_t> kept;  // none: the path it started from
    std::size_t checked;              // steps whose samples were checked
};

TEST(Planner, OptimisationKeepsTheLastStepWhoseSamplesAreFree) {
    const std::vector<KeptStepCase> cases{
        {"every step free: the last alone checked", {true, true, true}, 2, 1},
        {"the last grazes: the one before", {true, true, false}, 1, 2},
        {"the first alone free", {true, false, false}, 0, 3},
        {"every step grazes: the path it started from", {false, false}, std::nullopt, 2},
        {"no step taken", {}, std::nullopt, 0},
    };
    for (const KeptStepCase& given : cases) {
        std::size_t checked = 0;
        const auto kept = planning::plan_detail::last_free(given.free.size(), [&](std::size_t k) {
            ++checked;
            return given.free[k];
        });
        EXPECT_EQ(kept, given.kept) << given.name;
        EXPECT_EQ(checked, given.checked) << given.name;
    }
}

// A path the search found is never lost: with many shortcuts, a shortened
// edge validated at the resolution can still graze an obstacle at a sample
// between two checked configurations, and these plans of a Panda then
// answered PathNotFound although the defaults solve them. The shortcuts are
// taken again around the samples that grazed; every sample returned is free.
struct FoundPathCase {
    const char* scene;
    unsigned int seed;
    std::size_t problem;
};

std::ostream& operator<<(std::ostream& out, const FoundPathCase& given) {
    return out << given.scene << " problem " << given.problem << " seed " << given.seed;
}

class FoundPathIsKept : public ::testing::TestWithParam<FoundPathCase> {};

TEST_P(FoundPathIsKept, WithManyShortcuts) {
    const FoundPathCase& given = GetParam();
    auto robot = Robot::from_model("FrankaPanda");
    auto env = std::make_shared<Environment>(robot);
    bench::ProblemScene scene;
    for (const auto& candidate : bench::problem_scenes()) {
        if (candidate.name == given.scene) scene = candidate;
    }
    scene.build(*env);
    const auto problems = bench::draw_problems(*env, robot, scene, static_cast<int>(given.problem) + 1);
    const bench::Problem& problem = problems.at(given.problem);
    Planner planner(env);
    planner.pre_optimization_steps = 300;
    planner.set_seed(given.seed);
    const auto result = planner.plan(problem.start, problem.goal);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(result->positions.front(), problem.start);
    EXPECT_EQ(result->positions.back(), problem.goal);
    expect_samples_free(*env, robot, *result, given.problem);
}

INSTANTIATE_TEST_SUITE_P(Planner, FoundPathIsKept,
                         ::testing::Values(FoundPathCase{"table_shelf", 101, 4}, FoundPathCase{"table_shelf", 101, 9},
                                           FoundPathCase{"table_shelf", 102, 2}, FoundPathCase{"table_shelf", 103, 1},
                                           FoundPathCase{"boxes100", 101, 14}, FoundPathCase{"boxes100", 101, 22}));

// More shortcuts never turn a problem the search solves into PathNotFound:
// pulled tight along the box, a path grazed it anew at other samples in every
// round, and the rounds ran out (10,000 shortcut attempts: no seed of eight
// found a path that 10 attempts found with each). Every plan returned ends
// where asked, is followable, and every sample is free (as for the found
// paths above: a path pulled tight is validated at the resolution).
struct ShortcutCase {
    std::size_t attempts;
    unsigned int seeds;
};

std::ostream& operator<<(std::ostream& out, const ShortcutCase& given) {
    return out << given.attempts << " shortcut attempts, seeds 0-" << given.seeds - 1;
}

class MoreShortcuts : public ::testing::TestWithParam<ShortcutCase> {};

TEST_P(MoreShortcuts, NeverLoseAPathTheSearchFound) {
    const ShortcutCase& given = GetParam();
    std::shared_ptr<Robot> robot = Robot::from_model("UniversalUR5e");
    auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    auto env = std::make_shared<Environment>(robot);
    const std::vector<double> start{0.0, -1.6, 1.6, -1.6, -1.6, 0.0}, goal{1.2, -1.2, 1.2, -1.8, -1.6, 0.4};
    std::vector<double> middle(6);
    for (std::size_t j = 0; j < 6; ++j) middle[j] = 0.5 * (start[j] + goal[j]);
    env->add_obstacle(Box{0.15f, 0.15f, 0.15f}, arm->calculate_tcp(middle));
    Planner planner(env, 0.01);
    planner.pre_optimization_steps = given.attempts;
    for (unsigned int seed = 0; seed < given.seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        planner.set_seed(seed);
        const auto result = planner.plan(start, goal);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_EQ(result->positions.front(), start);
        EXPECT_EQ(result->positions.back(), goal);
        const timing::Limits limits = timing::Limits::of(*robot);
        EXPECT_TRUE(morvek::testing::followable(*result, limits.max_acceleration, limits.max_jerk));
        expect_samples_free(*env, robot, *result, seed);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Planner, MoreShortcuts,
                         ::testing::Values(ShortcutCase{10, 8}, ShortcutCase{1000, 8}, ShortcutCase{2000, 8},
                                           ShortcutCase{10000, 4}));

// Every sample of a plan through waypoints is free, blends included: a blend
// leaves the validated polyline, and a sample of it once lay in the shelf
// between two instants checked a resolution apart (the 100th of these plans).
TEST(Planner, SamplesOfBlendsAreFree) {
    auto robot = Robot::from_model("UniversalUR5e");
    auto env = std::make_shared<Environment>(robot);
    bench::table_shelf_scene(*env);
    const auto problems = bench::colliding_problems(*env, robot, 100, 13, 0.01);
    Planner planner(env);
    planner.set_seed(1);
    (void)planner.plan(problems.front().start, problems.front().goal);
    for (std::size_t i = 0; i < problems.size(); ++i) {
        const auto result = planner.plan(problems[i].start, problems[i].goal);
        if (!result) continue;
        expect_samples_free(*env, robot, *result, i);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
