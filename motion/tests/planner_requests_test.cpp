// The planner's motion requests: the registry, each kind of request checked
// from the outside (limits, exact ends, collisions re-checked by the FCL
// tier, straight TCP sections, the speed cutoff, the velocity a path was
// followed at), sequences, path commands and refused requests.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/planner.hpp>
#include <morvek/robots.hpp>
#include <morvek/timing.hpp>

#include "../../bench/scenes.hpp"
#include "followable.hpp"
#include "temp_files.hpp"

using namespace morvek;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A UR5e above the table, in front of the shelf, and two poses there.
const std::vector<double> kHome{0.0, -1.3, 1.5, -1.77, -1.57, 0.0};
const std::vector<double> kAside{1.2, -1.1, 1.3, -1.77, -1.57, 0.3};

std::string describe(const PlanningError& error) { return error.description(); }

template <typename T>
std::string describe(const Expected<T>& result) {
    return result ? std::string("a result") : describe(result.error());
}

struct Scene {
    std::shared_ptr<RobotArm> robot;
    std::shared_ptr<Environment> env;
};

Scene ur5e_scene(bool shelf) {
    auto robot = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    robot->name = "arm";
    auto env = std::make_shared<Environment>(robot);
    if (shelf) bench::table_shelf_scene(*env);
    return {robot, env};
}

// Limits at the samples and by finite differences (velocity, jerk), samples
// that agree with each other (a motion the robot can follow), and no
// collision at the samples or between them by the FCL tier.
void expect_valid(Environment& env, const std::shared_ptr<Robot>& robot, const Trajectory& t, bool collisions = true) {
    ASSERT_GE(t.size(), 1u);
    ASSERT_NO_THROW(t.check());
    const timing::Limits limits = timing::Limits::of(*robot);
    ASSERT_EQ(t.degrees_of_freedom, limits.max_velocity.size());
    ASSERT_TRUE(morvek::testing::followable(t, limits.max_acceleration, limits.max_jerk));
    constexpr double kRelative = 1e-6;
    for (std::size_t k = 0; k < t.size(); ++k) {
        for (std::size_t j = 0; j < t.degrees_of_freedom; ++j) {
            ASSERT_GE(t.positions[k][j], limits.min_position[j] - 1e-9);
            ASSERT_LE(t.positions[k][j], limits.max_position[j] + 1e-9);
            ASSERT_LE(std::fabs(t.velocities[k][j]), limits.max_velocity[j] * (1 + kRelative) + 1e-9) << k;
            ASSERT_LE(std::fabs(t.accelerations[k][j]), limits.max_acceleration[j] * (1 + kRelative) + 1e-9) << k;
        }
        if (k == 0) continue;
        const double dt = t.times[k] - t.times[k - 1];
        ASSERT_GT(dt, 0.0);
        for (std::size_t j = 0; j < t.degrees_of_freedom; ++j) {
            const double dp = t.positions[k][j] - t.positions[k - 1][j];
            const double da = t.accelerations[k][j] - t.accelerations[k - 1][j];
            ASSERT_LE(std::fabs(dp), limits.max_velocity[j] * dt * (1 + kRelative) + 1e-9) << k << " " << j;
            ASSERT_LE(std::fabs(da), limits.max_jerk[j] * dt * (1 + kRelative) + 1e-9) << k << " " << j;
        }
    }
    if (!collisions) return;
    env.set_engine(Environment::Engine::fcl);
    for (std::size_t k = 0; k < t.size(); ++k) {
        ASSERT_FALSE(env.collides(robot, t.positions[k])) << "sample " << k;
        if (k == 0) continue;
        const auto& a = t.positions[k - 1];
        const auto& b = t.positions[k];
        double largest = 0.0;
        for (std::size_t j = 0; j < a.size(); ++j) largest = std::max(largest, std::fabs(b[j] - a[j]));
        const int steps = static_cast<int>(std::ceil(largest / 0.01));
        std::vector<double> q(a.size());
        for (int s = 1; s < steps; ++s) {
            for (std::size_t j = 0; j < a.size(); ++j) q[j] = a[j] + (b[j] - a[j]) * s / steps;
            ASSERT_FALSE(env.collides(robot, q)) << "between samples " << k - 1 << " and " << k;
        }
    }
    env.set_engine(Environment::Engine::fast);
}

// The largest distance of the TCP at samples [from, to) from the segment
// between the TCP poses at those samples.
double off_line(const RobotArm& arm, const Trajectory& t, std::size_t from, std::size_t to) {
    const KinematicChain chain = arm.chain();
    const Eigen::Vector3d a = chain.tcp(t.positions[from]).translation();
    const Eigen::Vector3d b = chain.tcp(t.positions[to - 1]).translation();
    double largest = 0.0;
    for (std::size_t k = from; k < to; ++k) {
        const Eigen::Vector3d p = chain.tcp(t.positions[k]).translation();
        const double lambda = std::clamp((p - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
        largest = std::max(largest, (p - (a + lambda * (b - a))).norm());
    }
    return largest;
}

bool passes(const Trajectory& t, const std::vector<double>& q) {
    return std::any_of(t.positions.begin(), t.positions.end(), [&](const std::vector<double>& p) { return p == q; });
}

// From the first problem's start through each problem's goal: legs whose
// straight lines collide.
Motion tour(const std::shared_ptr<RobotArm>& robot, const std::vector<bench::Problem>& problems) {
    EXPECT_GE(problems.size(), 2u);
    Motion motion("tour", robot, problems.front().start, problems.back().goal);
    for (std::size_t i = 0; i + 1 < problems.size(); ++i) motion.waypoints.push_back(problems[i].goal);
    return motion;
}

// The first step exactly at `q`, or the trajectory's size.
std::size_t step_of(const Trajectory& t, const std::vector<double>& q) {
    return static_cast<std::size_t>(std::find(t.positions.begin(), t.positions.end(), q) - t.positions.begin());
}

double reached(const Trajectory& t, const std::vector<double>& q) { return t.times.at(step_of(t, q)); }

// The joint-space norm of the velocity at step k.
double speed_at(const Trajectory& t, std::size_t k) {
    double sum = 0.0;
    for (double v : t.velocities[k]) sum += v * v;
    return std::sqrt(sum);
}

double tcp_speed(const RobotArm& arm, const Trajectory& t) {
    const KinematicChain chain = arm.chain();
    double fastest = 0.0;
    for (std::size_t k = 1; k < t.size(); ++k) {
        const double d = (chain.tcp(t.positions[k]).translation() - chain.tcp(t.positions[k - 1]).translation()).norm();
        fastest = std::max(fastest, d / (t.times[k] - t.times[k - 1]));
    }
    return fastest;
}

}  // namespace

// The registry keeps copies; unknown names are an error of get_motion and a
// planning error of plan.
TEST(PlannerRequests, RegistryStoresCopies) {
    auto [robot, env] = ur5e_scene(false);
    Planner planner(env);
    Motion motion("pick", robot, kHome, kAside);
    planner.add_motion(motion);
    motion.goal = kHome;
    const AnyMotion stored = planner.get_motion("pick");
    ASSERT_TRUE(std::holds_alternative<Motion>(stored));
    EXPECT_EQ(std::get<std::vector<double>>(std::get<Motion>(stored).goal), kAside);
    planner.add_motion(motion);  // replaces
    EXPECT_EQ(std::get<std::vector<double>>(std::get<Motion>(planner.get_motion("pick")).goal), kHome);
    planner.add_motion(LinearMotion("line", robot, kHome, kAside));
    EXPECT_TRUE(std::holds_alternative<LinearMotion>(planner.get_motion("line")));
    EXPECT_THROW(planner.get_motion("place"), MorvekError);
    auto missing = planner.plan("place");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), PlanningError::MotionNotFound.code());
    auto by_name = planner.plan("line");
    ASSERT_TRUE(by_name) << describe(by_name);
    EXPECT_EQ(by_name->motion, "line");
}

// A motion through waypoints in a cluttered scene passes each exactly, in
// order, and is valid and collision-free by the FCL tier.
TEST(PlannerRequests, MotionThroughWaypoints) {
    auto [robot, env] = ur5e_scene(true);
    Planner planner(env);
    Motion motion("through", robot, kHome, kAside);
    const std::vector<double> middle{0.6, -1.6, 1.6, -1.57, -1.57, 0.0};
    motion.waypoints = {middle};
    auto result = planner.plan(motion);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->motion, "through");
    EXPECT_EQ(result->positions.front(), kHome);
    EXPECT_EQ(result->positions.back(), kAside);
    const auto at = std::find(result->positions.begin(), result->positions.end(), middle);
    ASSERT_NE(at, result->positions.end());
    expect_valid(*env, robot, *result);
    // The planner reports the path's corners, the waypoint among them.
    const auto corners = planner.last_positions();
    EXPECT_NE(std::find(corners.begin(), corners.end(), middle), corners.end());
}

// Retraction and approach are straight TCP lines at the ends; the speed
// cutoff keeps the TCP below it.
TEST(PlannerRequests, RetractionApproachAndSpeedCutoff) {
    auto [robot, env] = ur5e_scene(false);
    Planner planner(env);
    Motion motion("pick", robot, kHome, kAside);
    motion.linear_retraction = LinearSection(Frame::from_translation(0.0, 0.0, -0.1));
    motion.linear_approach = LinearSection(Frame::from_translation(0.0, 0.0, -0.1), 0.5);
    auto result = planner.plan(motion);
    ASSERT_TRUE(result) << describe(result);
    expect_valid(*env, robot, *result);
    EXPECT_EQ(result->positions.front(), kHome);
    EXPECT_NEAR((robot->chain().tcp(result->positions.back()).translation() - robot->chain().tcp(kAside).translation())
                    .norm(),
                0.0, 1e-9);
    // The path's corners: the retraction's end and the approach's start.
    const auto corners = planner.last_positions();
    ASSERT_GE(corners.size(), 2u);
    const std::size_t retracted = result->get_step_closest_to(corners.front());
    const std::size_t approach = result->get_step_closest_to(corners.back());
    EXPECT_EQ(result->positions[retracted], corners.front());
    EXPECT_LT(off_line(*robot, *result, 0, retracted + 1), 1e-6);
    EXPECT_LT(off_line(*robot, *result, approach, result->size()), 1e-6);
    const double retraction = (robot->chain().tcp(corners.front()).translation() -
                               robot->chain().tcp(kHome).translation()).norm();
    EXPECT_NEAR(retraction, 0.1, 1e-6);

    const double fastest = tcp_speed(*robot, *result);
    ASSERT_GT(fastest, 0.2);
    motion.cartesian_tcp_speed_cutoff = 0.2;
    auto slow = planner.plan(motion);
    ASSERT_TRUE(slow) << describe(slow);
    expect_valid(*env, robot, *slow);
    EXPECT_LE(tcp_speed(*robot, *slow), 0.2 * (1 + 1e-3));
    EXPECT_GT(slow->duration, result->duration);
    motion.cartesian_tcp_speed_cutoff = -1.0;
    EXPECT_THROW(planner.plan(motion), MorvekError);

    // Only the pieces where the TCP is faster are slowed: turning the last
    // joint alone leaves the TCP in place, and that leg keeps its timing.
    std::vector<double> turned = kHome;
    turned[5] += 1.0;
    Motion two("two legs", robot, kHome, kAside);
    two.waypoints = {turned};
    auto quick = planner.plan(two);
    two.cartesian_tcp_speed_cutoff = 0.2;
    auto capped = planner.plan(two);
    ASSERT_TRUE(quick && capped);
    expect_valid(*env, robot, *capped);
    EXPECT_LE(tcp_speed(*robot, *capped), 0.2 * (1 + 1e-3));
    // The waypoint stays a sample of the slowed trajectory, passed later.
    ASSERT_TRUE(passes(*quick, turned) && passes(*capped, turned));
    EXPECT_GT(reached(*capped, turned), reached(*quick, turned));
    EXPECT_GT(capped->duration, quick->duration);
}

// Waypoints are passed exactly, in order, without stopping where the path
// goes on (and with a stop where it turns back), by one trajectory within
// the limits and free of collisions by the FCL tier.
TEST(PlannerRequests, WaypointsArePassedWithoutStopping) {
    auto [robot, env] = ur5e_scene(true);
    Planner planner(env);
    const auto problems = bench::colliding_problems(*env, robot, 3, 11);
    const Motion motion = tour(robot, problems);
    auto result = planner.plan(motion);
    ASSERT_TRUE(result) << describe(result);
    expect_valid(*env, robot, *result);
    EXPECT_EQ(result->positions.front(), problems[0].start);
    EXPECT_EQ(result->positions.back(), problems[2].goal);
    std::size_t previous = 0;
    for (const auto& waypoint : motion.waypoints) {
        const std::size_t at = step_of(*result, std::get<std::vector<double>>(waypoint));
        ASSERT_LT(at, result->size());
        EXPECT_GT(at, previous);
        previous = at;
        EXPECT_GT(speed_at(*result, at), 0.05) << "stopped at step " << at;
    }
    // The trajectory stops nowhere between its ends.
    for (std::size_t k = 1; k + 1 < result->size(); ++k) ASSERT_GT(speed_at(*result, k), 0.0) << k;

    // Turning back on a waypoint (straight there and back in a free
    // scene): a stop there, exactly on it.
    auto [free_robot, free_env] = ur5e_scene(false);
    Planner free_planner(free_env);
    Motion back("back", free_robot, kHome, kHome);
    back.waypoints = {kAside};
    auto returned = free_planner.plan(back);
    ASSERT_TRUE(returned) << describe(returned);
    expect_valid(*free_env, free_robot, *returned);
    EXPECT_EQ(free_planner.last_positions(), std::vector<std::vector<double>>{kAside});
    const std::size_t turn = step_of(*returned, kAside);
    ASSERT_LT(turn, returned->size());
    EXPECT_EQ(speed_at(*returned, turn), 0.0);
}

// A motion's legs share one budget: a minimum duration is spent once. Spent
// per leg, the four legs would take at least four times it; the bound below
// leaves the rest of that to a loaded or sanitized run's final checks.
TEST(PlannerRequests, OneBudgetForAllLegs) {
    auto [robot, env] = ur5e_scene(true);
    Planner planner(env);
    const Motion motion = tour(robot, bench::colliding_problems(*env, robot, 4, 5));
    ASSERT_EQ(motion.waypoints.size() + 1, 4u);  // legs
    planner.min_calculation_duration = 300.0f;  // [ms]
    planner.max_calculation_duration = 350.0f;
    auto result = planner.plan(motion);
    EXPECT_GE(planner.last_duration(), 300.0);
    EXPECT_LT(planner.last_duration(), 4 * 300.0);
    if (result) expect_valid(*env, robot, *result);
}

// Sections join the free part without stopping when they ask for a smooth
// transition (the default), still straight; with a full stop when not. With
// approximation allowed, a section is the joint-space segment.
TEST(PlannerRequests, SectionsJoinWithoutStoppingWhenAsked) {
    auto [robot, env] = ur5e_scene(false);
    Planner planner(env);
    Motion motion("pick", robot, kHome, kAside);
    const Frame up = Frame::from_translation(0.0, 0.0, -0.1);
    struct Plan {
        Trajectory trajectory;
        std::size_t retracted, approached;  // the steps at the transitions
    };
    const auto plan = [&](bool smooth_retraction, bool smooth_approach, LinearSection::Approximation retraction_kind,
                          double retraction_speed) -> Plan {
        motion.linear_retraction = LinearSection(up, retraction_speed, retraction_kind, smooth_retraction);
        motion.linear_approach = LinearSection(up, 1.0, LinearSection::Approximation::Never, smooth_approach);
        auto result = planner.plan(motion);
        EXPECT_TRUE(result) << describe(result);
        if (!result) return {};
        expect_valid(*env, robot, *result);
        EXPECT_EQ(result->positions.front(), kHome);
        const auto corners = planner.last_positions();
        const Plan planned{*result, step_of(*result, corners.front()), step_of(*result, corners.back())};
        EXPECT_LT(planned.approached, result->size());
        EXPECT_LT(planned.retracted, planned.approached);
        EXPECT_LT(off_line(*robot, *result, planned.approached, result->size()), 1e-6);
        return planned;
    };
    const auto smooth = plan(true, true, LinearSection::Approximation::Never, 1.0);
    ASSERT_GT(smooth.trajectory.size(), 0u);
    EXPECT_LT(off_line(*robot, smooth.trajectory, 0, smooth.retracted + 1), 1e-6);
    for (std::size_t k = 1; k + 1 < smooth.trajectory.size(); ++k) ASSERT_GT(speed_at(smooth.trajectory, k), 0.0) << k;

    const auto stopping = plan(false, false, LinearSection::Approximation::Never, 1.0);
    ASSERT_GT(stopping.trajectory.size(), 0u);
    EXPECT_EQ(speed_at(stopping.trajectory, stopping.retracted), 0.0);
    EXPECT_EQ(speed_at(stopping.trajectory, stopping.approached), 0.0);
    EXPECT_LT(smooth.trajectory.duration, stopping.trajectory.duration);

    const auto mixed = plan(true, false, LinearSection::Approximation::Never, 1.0);
    ASSERT_GT(mixed.trajectory.size(), 0u);
    EXPECT_GT(speed_at(mixed.trajectory, mixed.retracted), 0.0);
    EXPECT_EQ(speed_at(mixed.trajectory, mixed.approached), 0.0);

    // Approximated: on the joint-space segment, and slower at half speed.
    const auto joints = plan(true, true, LinearSection::Approximation::Always, 1.0);
    const auto slow = plan(true, true, LinearSection::Approximation::Always, 0.5);
    ASSERT_GT(joints.trajectory.size(), 0u);
    ASSERT_GT(slow.trajectory.size(), 0u);
    EXPECT_GT(speed_at(joints.trajectory, joints.retracted), 0.0);
    const auto& q = joints.trajectory.positions;
    const std::vector<double>& end = q[joints.retracted];
    for (std::size_t k = 0; k <= joints.retracted; ++k) {
        // q[k] = kHome + λ (end − kHome) for one λ in [0, 1].
        double along = 0.0, length = 0.0;
        for (std::size_t j = 0; j < end.size(); ++j) {
            along += (q[k][j] - kHome[j]) * (end[j] - kHome[j]);
            length += (end[j] - kHome[j]) * (end[j] - kHome[j]);
        }
        const double lambda = along / length;
        ASSERT_GE(lambda, -1e-12);
        ASSERT_LE(lambda, 1.0 + 1e-12);
        for (std::size_t j = 0; j < end.size(); ++j) {
            ASSERT_NEAR(q[k][j], kHome[j] + lambda * (end[j] - kHome[j]), 1e-9) << k;
        }
    }
    EXPECT_GT(slow.trajectory.times[slow.retracted], joints.trajectory.times[joints.retracted]);
}

// A motion ignoring collisions moves straight through an obstacle; checked,
// it goes around or fails.
TEST(PlannerRequests, IgnoreCollisions) {
    auto [robot, env] = ur5e_scene(false);
    // A box where the tool passes halfway.
    const Eigen::Vector3d middle = robot->chain().tcp(kHome).translation();
    env->add_obstacle("block", Box{0.1f, 0.1f, 0.1f}, Frame::from_translation(middle.x(), middle.y(), middle.z()));
    const std::vector<double> left{-0.9, -1.3, 1.5, -1.77, -1.57, 0.0};
    const std::vector<double> right{0.9, -1.3, 1.5, -1.77, -1.57, 0.0};
    ASSERT_FALSE(env->collides(robot, left));
    ASSERT_FALSE(env->collides(robot, right));
    Planner planner(env);
    Motion motion("through", robot, left, right);
    motion.ignore_collisions = true;
    auto straight = planner.plan(motion);
    ASSERT_TRUE(straight) << describe(straight);
    expect_valid(*env, robot, *straight, false);
    EXPECT_TRUE(std::any_of(straight->positions.begin(), straight->positions.end(),
                            [&](const std::vector<double>& q) { return env->collides(robot, q); }));
    motion.ignore_collisions = false;
    auto around = planner.plan(motion);
    if (around) expect_valid(*env, robot, *around);
}

// A stored motion with a goal region: the exact goal must lie in it.
TEST(PlannerRequests, RegionNeedsAMatchingExactPoint) {
    auto [robot, env] = ur5e_scene(false);
    Planner planner(env);
    std::vector<double> lo = kAside, hi = kAside;
    lo[0] -= 0.1;
    hi[0] += 0.1;
    planner.add_motion(Motion("to region", robot, kHome, Region(lo, hi)));
    std::vector<double> inside = kAside;
    inside[0] += 0.05;
    auto planned = planner.plan("to region", std::nullopt, ExactWaypoint{inside});
    ASSERT_TRUE(planned) << describe(planned);
    EXPECT_EQ(planned->positions.back(), inside);
    std::vector<double> outside = kAside;
    outside[0] += 0.2;
    auto refused = planner.plan("to region", std::nullopt, ExactWaypoint{outside});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), PlanningError::WaypointRegionMismatch.code());
}

// A region end combined with waypoints, sections or ignore_collisions is
// resolved to a state first: the goal to a free state of the region, the
// start to where the robot is (which must lie in it).
TEST(PlannerRequests, RegionEndsWithWaypointsAndSections) {
    auto [robot, env] = ur5e_scene(false);
    robot->set_joint_state(kHome);
    Planner planner(env);
    std::vector<double> lo = kAside, hi = kAside;
    lo[0] -= 0.1;
    hi[0] += 0.1;
    const std::vector<double> middle{0.6, -1.6, 1.6, -1.57, -1.57, 0.0};
    Motion motion("to region", robot, kHome, Region(lo, hi));
    motion.waypoints = {middle};
    motion.linear_approach = LinearSection(Frame::from_translation(0.0, 0.0, -0.1));
    auto planned = planner.plan(motion);
    ASSERT_TRUE(planned) << describe(planned);
    expect_valid(*env, robot, *planned);
    EXPECT_TRUE(Region(lo, hi).is_within(Waypoint(planned->positions.back())));
    EXPECT_LT(step_of(*planned, middle), planned->size());

    // A start region holding the robot's position, ignoring collisions.
    std::vector<double> around_lo = kHome, around_hi = kHome;
    for (std::size_t j = 0; j < kHome.size(); ++j) {
        around_lo[j] -= 0.05;
        around_hi[j] += 0.05;
    }
    Motion from_region("from region", robot, Region(around_lo, around_hi), kAside);
    from_region.ignore_collisions = true;
    from_region.waypoints = {middle};
    auto from_here = planner.plan(from_region);
    ASSERT_TRUE(from_here) << describe(from_here);
    EXPECT_EQ(from_here->positions.front(), kHome);
    EXPECT_EQ(from_here->positions.back(), kAside);
    robot->set_joint_state(kAside);
    auto elsewhere = planner.plan(from_region);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().code(), PlanningError::WaypointRegionMismatch.code());
}

// Linear motions: a straight TCP line, checked only when asked; by the
// pool equal to the direct plan.
TEST(PlannerRequests, LinearMotion) {
    auto [robot, env] = ur5e_scene(false);
    Planner planner(env);
    const Frame start = robot->chain().tcp(kHome);
    const Frame goal = Frame::from_translation(0.0, 0.3, 0.1) * start;
    LinearMotion motion("line", robot, kHome, CartesianWaypoint(goal));
    auto line = planner.plan(motion);
    ASSERT_TRUE(line) << describe(line);
    EXPECT_EQ(line->motion, "line");
    expect_valid(*env, robot, *line);
    EXPECT_LT(off_line(*robot, *line, 0, line->size()), 1e-6);
    auto pooled = planner.plan_async(motion).get();
    ASSERT_TRUE(pooled);
    EXPECT_EQ(pooled->positions, line->positions);
    // A box on the line: ignored by default, a failure when checked.
    env->add_obstacle("box", Box{0.02f, 0.02f, 0.02f}, Frame::from_translation(0.0, 0.15, 0.05) * start);
    ASSERT_FALSE(env->collides(robot, line->positions.front()));
    ASSERT_FALSE(env->collides(robot, line->positions.back()));
    EXPECT_TRUE(planner.plan(motion));
    motion.ignore_collisions = false;
    auto blocked = planner.plan(motion);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), PlanningError::PathNotFound.code()) << describe(blocked);
}

// Path following: the velocity is lowered exactly when the limits force it;
// the snapshot form writes it to the motion, the plain form does not.
TEST(PlannerRequests, PathFollowingFeasibleVelocity) {
    auto [robot, env] = ur5e_scene(false);
    robot->set_joint_state(kHome);
    env->update_joint_position(robot, kHome);
    Planner planner(env);
    const Frame start = robot->chain().tcp(kHome);
    const Path path(std::make_shared<LinearPath>(start, Frame(Frame::from_translation(0.0, 0.3, 0.0) * start)));
    PathFollowingMotion slow("slow", robot, path, 0.05);
    auto planned = planner.plan(planner.snapshot(), slow);
    ASSERT_TRUE(planned) << describe(planned);
    EXPECT_EQ(slow.feasible_velocity, 0.05);
    expect_valid(*env, robot, *planned);

    PathFollowingMotion fast("fast", robot, path, 50.0);
    auto copy_planned = planner.plan(static_cast<const PathFollowingMotion&>(fast));
    ASSERT_TRUE(copy_planned) << describe(copy_planned);
    EXPECT_EQ(fast.feasible_velocity, 50.0);  // the const form plans on a copy
    auto lowered = planner.plan(planner.snapshot(), fast);
    ASSERT_TRUE(lowered) << describe(lowered);
    EXPECT_LT(fast.feasible_velocity, 50.0);
    EXPECT_GT(fast.feasible_velocity, 0.0);
    expect_valid(*env, robot, *lowered);

    fast.soft_failure = false;
    fast.feasible_velocity = 50.0;
    auto refused = planner.plan(planner.snapshot(), fast);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), PlanningError::JointLimitsExceeded.code());
}

// A sequence: each motion starts where the previous ended; one trajectory
// each, or the first failure.
TEST(PlannerRequests, SequenceOfMixedMotions) {
    auto [robot, env] = ur5e_scene(true);
    Planner planner(env);
    const Frame above = robot->chain().tcp(kAside);
    const Frame below = Frame::from_translation(0.0, 0.0, -0.1) * above;
    LowLevelMotion settle("settle", robot);
    settle.start = Waypoint(kHome);
    settle.goal = Waypoint(kHome);
    LinearMotion down("down", robot, std::vector<double>{}, CartesianWaypoint(below));
    down.ignore_collisions = false;
    const std::vector<AnyMotion> motions{settle, Motion("over", robot, std::vector<double>{}, kAside), down,
                                         LinearMotion("up", robot, CartesianWaypoint(below), CartesianWaypoint(above))};
    auto planned = planner.plan(motions);
    ASSERT_TRUE(planned) << describe(planned);
    ASSERT_EQ(planned->size(), 4u);
    for (std::size_t i = 0; i < planned->size(); ++i) {
        expect_valid(*env, robot, (*planned)[i]);
        if (i > 0) EXPECT_EQ((*planned)[i].positions.front(), (*planned)[i - 1].positions.back()) << i;
    }
    EXPECT_EQ((*planned)[1].positions.back(), kAside);
    EXPECT_EQ((*planned)[3].motion, "up");
    EXPECT_LT((robot->chain().tcp((*planned)[3].positions.back()).translation() - above.translation()).norm(), 1e-9);

    // A start that is not where the previous motion ended.
    const std::vector<AnyMotion> broken{Motion("over", robot, kHome, kAside), Motion("back", robot, kHome, kAside)};
    auto refused = planner.plan(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), PlanningError::WaypointRegionMismatch.code());
}

// plan_path: the validated corners as a controller command; linear
// sections marked, at their speed.
TEST(PlannerRequests, PlanPathGivesTheCorners) {
    auto [robot, env] = ur5e_scene(true);
    Planner planner(env);
    Motion motion("pick", robot, kHome, kAside);
    motion.linear_approach = LinearSection(Frame::from_translation(0.0, 0.0, -0.08), 0.5);
    auto command = planner.plan_path(motion);
    ASSERT_TRUE(command) << describe(command);
    EXPECT_EQ(command->start, kHome);
    ASSERT_GE(command->segments.size(), 2u);
    EXPECT_EQ(command->segments.back().goal, kAside);
    EXPECT_TRUE(command->segments.back().is_cartesian_linear);
    EXPECT_EQ(command->segments.back().max_speed, 0.5);
    env->set_engine(Environment::Engine::fcl);
    std::vector<double> from = command->start;
    for (const auto& segment : command->segments) {
        EXPECT_FALSE(segment.is_cartesian_linear && &segment != &command->segments.back());
        for (int s = 0; s <= 100; ++s) {
            std::vector<double> q(from.size());
            for (std::size_t j = 0; j < q.size(); ++j) q[j] = from[j] + (segment.goal[j] - from[j]) * s / 100.0;
            if (!segment.is_cartesian_linear) EXPECT_FALSE(env->collides(robot, q));
        }
        from = segment.goal;
    }
}

// Both arms of a dual arm robot to their goals, through per-arm waypoints,
// without touching each other; coordinated.
TEST(PlannerRequests, BimanualMotion) {
    auto left = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    auto right = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    left->name = "left";
    right->name = "right";
    right->set_base(Frame::from_translation(0.0, 0.9, 0.0), Frame::Identity());
    auto dual = std::make_shared<robots::DualArm>(left, right);
    dual->name = "dual";
    auto env = std::make_shared<Environment>(dual);
    Planner planner(env);
    // Each arm turns away from the other (the right arm stands at +y).
    const std::vector<double> toward{-0.8, -1.3, 1.5, -1.77, -1.57, 0.0};
    const std::vector<double> away{0.8, -1.3, 1.5, -1.77, -1.57, 0.0};
    const std::vector<double> turned{-0.4, -1.1, 1.3, -1.77, -1.57, 0.3};
    BimanualMotion motion("both", dual, MultiRobotPoint{{"left", kHome}, {"right", kHome}},
                          MultiRobotPoint{{"left", toward}, {"right", away}});
    motion.waypoints = {MultiRobotPoint{{"left", turned}, {"right", kHome}}};
    auto planned = planner.plan(motion);
    ASSERT_TRUE(planned) << describe(planned);
    EXPECT_EQ(planned->motion, "both");
    ASSERT_EQ(planned->degrees_of_freedom, 12u);
    std::vector<double> goal = toward, middle = turned;
    goal.insert(goal.end(), away.begin(), away.end());
    middle.insert(middle.end(), kHome.begin(), kHome.end());
    EXPECT_EQ(planned->positions.back(), goal);
    EXPECT_TRUE(passes(*planned, middle));
    expect_valid(*env, dual, *planned);
    auto command = planner.plan_path(motion);
    ASSERT_TRUE(command) << describe(command);
    EXPECT_EQ(command->segments.back().goal, goal);
    // In a sequence: back from the goal, its start given as the goal.
    BimanualMotion back("back", dual, MultiRobotPoint{{"left", toward}, {"right", away}},
                        MultiRobotPoint{{"left", kHome}, {"right", kHome}});
    auto both_ways = planner.plan(std::vector<AnyMotion>{motion, back});
    ASSERT_TRUE(both_ways) << describe(both_ways);
    EXPECT_EQ((*both_ways)[1].positions.front(), goal);
    back.start = MultiRobotPoint{{"left", kHome}};
    auto broken = planner.plan(std::vector<AnyMotion>{motion, back});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), PlanningError::WaypointRegionMismatch.code());

    // Linear sections per arm: the left arm retracts while the right stays,
    // the right approaches while the left stays.
    BimanualMotion sections("sections", dual, MultiRobotPoint{{"left", kHome}, {"right", kHome}},
                            MultiRobotPoint{{"left", toward}, {"right", away}});
    sections.linear_retraction = MultiRobotLinearSection{{"left", LinearSection(Frame::from_translation(0, 0, -0.05))}};
    sections.linear_approach = MultiRobotLinearSection{{"right", LinearSection(Frame::from_translation(0, 0, -0.05))}};
    auto sectioned = planner.plan(sections);
    ASSERT_TRUE(sectioned) << describe(sectioned);
    expect_valid(*env, dual, *sectioned);
    EXPECT_EQ(sectioned->positions.back(), goal);
    auto sectioned_command = planner.plan_path(sections);
    ASSERT_TRUE(sectioned_command) << describe(sectioned_command);
    const auto& segments = sectioned_command->segments;
    ASSERT_GE(segments.size(), 3u);
    EXPECT_TRUE(segments.front().is_cartesian_linear);
    EXPECT_TRUE(segments.back().is_cartesian_linear);
    const std::size_t retracted = sectioned->get_step_closest_to(segments.front().goal);
    const std::size_t approach = sectioned->get_step_closest_to(segments[segments.size() - 2].goal);
    ASSERT_EQ(sectioned->positions[retracted], segments.front().goal);
    const auto arm_part = [](const Trajectory& t, std::size_t from, std::size_t to, std::size_t offset) {
        Trajectory part(6);
        for (std::size_t k = from; k < to; ++k) {
            part.times.push_back(t.times[k]);
            part.positions.emplace_back(t.positions[k].begin() + offset, t.positions[k].begin() + offset + 6);
        }
        return part;
    };
    const Trajectory left_out = arm_part(*sectioned, 0, retracted + 1, 0);
    EXPECT_LT(off_line(*left, left_out, 0, left_out.size()), 1e-6);
    for (const auto& q : arm_part(*sectioned, 0, retracted + 1, 6).positions) EXPECT_EQ(q, kHome);
    const Trajectory right_in = arm_part(*sectioned, approach, sectioned->size(), 6);
    EXPECT_LT(off_line(*right, right_in, 0, right_in.size()), 1e-6);
    for (const auto& q : arm_part(*sectioned, approach, sectioned->size(), 0).positions) EXPECT_EQ(q, toward);

    // Coordinated, the right arm leading: the left arm's TCP keeps its
    // offset to the right's; the left arm's goal follows from it.
    std::vector<double> lifted = kHome;
    lifted[1] += 0.15;
    lifted[2] -= 0.2;
    BimanualMotion carry("carry", dual, MultiRobotPoint{{"left", kHome}, {"right", kHome}},
                         MultiRobotPoint{{"right", lifted}});
    carry.is_coordinated = true;
    carry.leader_arm = right;
    auto together = planner.plan(carry);
    ASSERT_TRUE(together) << describe(together);
    expect_valid(*env, dual, *together);
    const KinematicChain lc = left->chain(), rc = right->chain();
    const auto offset_at = [&](const std::vector<double>& q) {
        const std::vector<double> l(q.begin(), q.begin() + 6), r(q.begin() + 6, q.end());
        return Frame(rc.tcp(r).inverse() * lc.tcp(l));
    };
    const Frame held = offset_at(together->positions.front());
    for (const auto& q : together->positions) {
        const Frame now = offset_at(q);
        ASSERT_LT((now.translation() - held.translation()).norm(), 1e-6);
        ASSERT_LT(Eigen::Quaterniond(now.linear()).angularDistance(Eigen::Quaterniond(held.linear())), 1e-6);
    }
    const std::vector<double> end(together->positions.back().begin() + 6, together->positions.back().end());
    EXPECT_EQ(end, lifted);
    EXPECT_NE(std::vector<double>(together->positions.back().begin(), together->positions.back().begin() + 6), kHome);
}

namespace {

// Two UR5e side by side, the right one 0.9 m along +y.
struct DualScene {
    std::shared_ptr<RobotArm> left, right;
    std::shared_ptr<robots::DualArm> dual;
    std::shared_ptr<Environment> env;
};

DualScene dual_scene() {
    DualScene scene;
    scene.left = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    scene.right = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    scene.left->name = "left";
    scene.right->name = "right";
    scene.right->set_base(Frame::from_translation(0.0, 0.9, 0.0), Frame::Identity());
    scene.dual = std::make_shared<robots::DualArm>(scene.left, scene.right);
    scene.dual->name = "dual";
    scene.env = std::make_shared<Environment>(scene.dual);
    return scene;
}

// One arm's part of a trajectory's samples [from, to).
Trajectory arm_samples(const Trajectory& t, std::size_t from, std::size_t to, std::size_t offset) {
    Trajectory part(6);
    for (std::size_t k = from; k < to; ++k) {
        part.times.push_back(t.times[k]);
        part.positions.emplace_back(t.positions[k].begin() + static_cast<std::ptrdiff_t>(offset),
                                    t.positions[k].begin() + static_cast<std::ptrdiff_t>(offset + 6));
    }
    return part;
}

}  // namespace

// A stored bimanual motion planned by name takes its exact ends as
// multi-robot points or as both arms' joints in one list or waypoint; a
// single TCP pose names no arm.
TEST(PlannerRequests, BimanualByNameWithExactEnds) {
    auto [left, right, dual, env] = dual_scene();
    Planner planner(env);
    const std::vector<double> toward{-0.8, -1.3, 1.5, -1.77, -1.57, 0.0};
    const std::vector<double> away{0.8, -1.3, 1.5, -1.77, -1.57, 0.0};
    planner.add_motion(BimanualMotion("both", dual, MultiRobotPoint{{"left", kHome}, {"right", kHome}},
                                      MultiRobotPoint{{"left", kHome}, {"right", kHome}}));
    std::vector<double> home = kHome, apart = toward;
    home.insert(home.end(), kHome.begin(), kHome.end());
    apart.insert(apart.end(), away.begin(), away.end());
    const std::vector<std::optional<ExactWaypoint>> goals{
        ExactWaypoint{MultiRobotPoint{{"left", toward}, {"right", away}}}, ExactWaypoint{apart},
        ExactWaypoint{Waypoint(apart)}};
    for (const auto& goal : goals) {
        auto planned = planner.plan("both", std::nullopt, goal);
        ASSERT_TRUE(planned) << describe(planned);
        expect_valid(*env, dual, *planned);
        EXPECT_EQ(planned->positions.front(), home);
        EXPECT_EQ(planned->positions.back(), apart);
    }
    auto back = planner.plan("both", ExactWaypoint{apart}, ExactWaypoint{home});
    ASSERT_TRUE(back) << describe(back);
    EXPECT_EQ(back->positions.front(), apart);
    EXPECT_EQ(back->positions.back(), home);
    auto short_list = planner.plan("both", std::nullopt, ExactWaypoint{kHome});
    ASSERT_FALSE(short_list);
    EXPECT_EQ(short_list.error().code(), PlanningError::DegreesOfFreedom.code());
    auto pose = planner.plan("both", std::nullopt, ExactWaypoint{CartesianWaypoint(Frame::Identity())});
    ASSERT_FALSE(pose);
    EXPECT_EQ(pose.error().code(), PlanningError::NotSupported.code());
}

// A coordinated motion with linear sections: the leader's sections straight
// on its sampled TCP, the follower's TCP at its start offset on every sample
// (so on a line too where the section does not turn the tool), a
// follower's section alone moving both arms along it, and follower sections
// that cannot be kept refused.
TEST(PlannerRequests, CoordinatedBimanualWithSections) {
    auto [left, right, dual, env] = dual_scene();
    Planner planner(env);
    std::vector<double> lifted = kHome;
    lifted[1] += 0.15;
    lifted[2] -= 0.2;
    const std::vector<double> waypoint{0.2, -1.25, 1.45, -1.77, -1.57, 0.0};
    BimanualMotion carry("carry", dual, MultiRobotPoint{{"left", kHome}, {"right", kHome}},
                         MultiRobotPoint{{"right", lifted}});
    carry.is_coordinated = true;
    carry.leader_arm = right;
    carry.waypoints = {MultiRobotPoint{{"right", waypoint}}};
    const LinearSection back_off(Frame::from_translation(0, 0, -0.05));
    const KinematicChain lc = left->chain(), rc = right->chain();
    const auto tcp = [](const KinematicChain& chain, const std::vector<double>& q, std::size_t offset) {
        return chain.tcp(std::vector<double>(q.begin() + static_cast<std::ptrdiff_t>(offset),
                                             q.begin() + static_cast<std::ptrdiff_t>(offset + 6)));
    };
    struct Case {
        const char* what;
        MultiRobotLinearSection retraction, approach;
    };
    const std::vector<Case> cases{
        {"the leader's sections", {{"right", back_off}}, {{"right", LinearSection(back_off.offset, 0.5)}}},
        {"the follower's approach alone, both retracting", {{"left", back_off}, {"right", back_off}},
         {{"left", back_off}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        carry.linear_retraction = c.retraction;
        carry.linear_approach = c.approach;
        auto planned = planner.plan(carry);
        ASSERT_TRUE(planned) << describe(planned);
        EXPECT_EQ(planned->motion, "carry");
        expect_valid(*env, dual, *planned);
        std::vector<double> start = kHome;
        start.insert(start.end(), kHome.begin(), kHome.end());
        EXPECT_EQ(planned->positions.front(), start);
        EXPECT_EQ(std::vector<double>(planned->positions.back().begin() + 6, planned->positions.back().end()), lifted);
        // The follower (left) at its start offset to the leader on every sample.
        const Frame held(tcp(rc, start, 6).inverse() * tcp(lc, start, 0));
        for (const auto& q : planned->positions) {
            const Frame now(tcp(rc, q, 6).inverse() * tcp(lc, q, 0));
            ASSERT_LT((now.translation() - held.translation()).norm(), 1e-6);
            ASSERT_LT(Eigen::Quaterniond(now.linear()).angularDistance(Eigen::Quaterniond(held.linear())), 1e-6);
        }
        // Both sections straight for both TCPs, 5 cm long, marked linear.
        auto command = planner.plan_path(carry);
        ASSERT_TRUE(command) << describe(command);
        const auto& segments = command->segments;
        ASSERT_GE(segments.size(), 4u);  // retraction, two legs (or more), approach
        EXPECT_TRUE(segments.front().is_cartesian_linear);
        EXPECT_TRUE(segments.back().is_cartesian_linear);
        for (std::size_t i = 1; i + 1 < segments.size(); ++i) EXPECT_FALSE(segments[i].is_cartesian_linear);
        EXPECT_EQ(command->start, start);
        EXPECT_EQ(segments.back().goal, planned->positions.back());
        const std::size_t retracted = planned->get_step_closest_to(segments.front().goal);
        const std::size_t approach = planned->get_step_closest_to(segments[segments.size() - 2].goal);
        ASSERT_EQ(planned->positions[retracted], segments.front().goal);
        ASSERT_EQ(planned->positions[approach], segments[segments.size() - 2].goal);
        for (const auto& [arm, offset] : {std::pair{right, std::size_t{6}}, std::pair{left, std::size_t{0}}}) {
            const Trajectory out = arm_samples(*planned, 0, retracted + 1, offset);
            const Trajectory in = arm_samples(*planned, approach, planned->size(), offset);
            EXPECT_LT(off_line(*arm, out, 0, out.size()), 1e-6) << arm->name;
            EXPECT_LT(off_line(*arm, in, 0, in.size()), 1e-6) << arm->name;
            const KinematicChain chain = arm->chain();
            for (const auto* part : {&out, &in}) {
                const Frame a = chain.tcp(part->positions.front()), b = chain.tcp(part->positions.back());
                EXPECT_NEAR((a.translation() - b.translation()).norm(), 0.05, 1e-6) << arm->name;
            }
        }
        // The left arm's approach: 5 cm along its tool axis to its end pose.
        const Frame end = tcp(lc, planned->positions.back(), 0);
        const Frame before = tcp(lc, planned->positions[approach], 0);
        EXPECT_LT(((end * back_off.offset).translation() - before.translation()).norm(), 1e-6);
    }

    // Follower sections that cannot be kept.
    carry.linear_retraction.reset();
    carry.linear_approach = MultiRobotLinearSection{{"left", LinearSection(Frame::from_euler(0, 0, -0.05, 0, 0, 0.3))}};
    auto turning = planner.plan(carry);
    ASSERT_FALSE(turning);
    EXPECT_EQ(turning.error().code(), PlanningError::NotSupported.code());
    carry.linear_approach = MultiRobotLinearSection{{"left", LinearSection(Frame::from_translation(0, 0, -0.06))},
                                                    {"right", back_off}};
    EXPECT_THROW(planner.plan(carry), MorvekError);
    carry.linear_approach = MultiRobotLinearSection{{"left", LinearSection(back_off.offset, 0.5)}, {"right", back_off}};
    EXPECT_THROW(planner.plan(carry), MorvekError);
    carry.linear_approach = MultiRobotLinearSection{{"elbow", back_off}};
    EXPECT_THROW(planner.plan(carry), MorvekError);
}

// Requests that make no sense: a planning error or a MorvekError, never a
// trajectory.
TEST(PlannerRequests, BadRequests) {
    auto [robot, env] = ur5e_scene(false);
    Planner planner(env);
    auto short_goal = planner.plan(Motion("m", robot, kHome, std::vector<double>{0.0, 0.0}));
    ASSERT_FALSE(short_goal);
    EXPECT_EQ(short_goal.error().code(), PlanningError::DegreesOfFreedom.code());
    std::vector<double> nan_goal = kAside;
    nan_goal[2] = std::nan("");
    EXPECT_THROW(planner.plan(LinearMotion("l", robot, kHome, nan_goal)), MorvekError);
    Motion sectioned("m", robot, kHome, kAside);
    sectioned.linear_retraction = LinearSection(Frame::Identity(), 0.0);
    EXPECT_THROW(planner.plan(sectioned), MorvekError);
    Frame broken = Frame::Identity();
    broken.matrix()(0, 3) = kNaN;
    sectioned.linear_retraction = LinearSection(broken);
    EXPECT_THROW(planner.plan(sectioned), MorvekError);
    sectioned.linear_retraction.reset();
    sectioned.linear_approach = LinearSection(broken, 1.0, LinearSection::Approximation::Always);
    EXPECT_THROW(planner.plan(sectioned), MorvekError);
    EXPECT_TRUE(planner.plan(std::vector<AnyMotion>{}));  // an empty sequence: no trajectories
    LowLevelMotion unnamed_robot("l");
    unnamed_robot.start = Waypoint(kHome);
    unnamed_robot.goal = Waypoint(kAside);
    EXPECT_TRUE(planner.plan(unnamed_robot));  // the environment's only robot
    planner.add_motion(PathFollowingMotion("p", robot, Path(std::make_shared<LinearPath>(Frame::Identity(),
                                                                                         Frame::from_translation(0, 0, 0.1))),
                                           0.1));
    auto with_start = planner.plan("p", ExactWaypoint{kHome});
    ASSERT_FALSE(with_start);
    EXPECT_EQ(with_start.error().code(), PlanningError::NotSupported.code());
    auto other = Robot::from_model("FrankaPanda");
    EXPECT_THROW(planner.plan(Motion("m", other, kHome, kAside)), MorvekError);
    const Frame start = robot->chain().tcp(kHome);
    const Path path(std::make_shared<LinearPath>(start, Frame(Frame::from_translation(0.0, 0.1, 0.0) * start)));
    EXPECT_THROW(planner.plan(PathFollowingMotion("p", robot, path, -1.0)), MorvekError);
}

class MotionPlanFiles : public morvek::testing::TempFiles {};

// A motion plan built for a scene: plans there are valid and collision-free;
// another scene, another robot or a broken file is refused, naming the file.
TEST_F(MotionPlanFiles, RoundTripAndRefusals) {
    auto [robot, env] = ur5e_scene(true);
    Planner builder(env);
    const std::filesystem::path file = dir_ / "shelf.morvek-plan";
    builder.save_motion_plan(file, 300);
    ASSERT_TRUE(std::filesystem::exists(file));

    // Without a search (no extension allowed), only the roadmap connects.
    Planner planner(env);
    planner.pre_max_steps = 0.0;
    const auto problems = bench::colliding_problems(*env, robot, 4, 7);
    auto unplanned = planner.plan(Motion("m", robot, problems.front().start, problems.front().goal));
    ASSERT_FALSE(unplanned);
    EXPECT_EQ(unplanned.error().code(), PlanningError::PathNotFound.code());
    planner.load_motion_plan(file);
    for (const auto& [start, goal] : problems) {
        auto planned = planner.plan(Motion("m", robot, start, goal));
        ASSERT_TRUE(planned) << describe(planned);
        EXPECT_EQ(planned->positions.front(), start);
        EXPECT_EQ(planned->positions.back(), goal);
        expect_valid(*env, robot, *planned);
        if (::testing::Test::HasFatalFailure()) return;
    }

    const auto expect_refused = [&](Planner& other, const std::filesystem::path& path) {
        try {
            other.load_motion_plan(path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const MorvekLoadProjectError& error) {
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
    };
    auto moved = ur5e_scene(true);
    moved.env->add_obstacle("extra", Box{0.1f, 0.1f, 0.1f}, Frame::from_translation(-0.5, -0.5, 0.3));
    Planner elsewhere(moved.env);
    expect_refused(elsewhere, file);
    auto [other_robot, other_env] = ur5e_scene(true);
    other_robot->name = "other";
    Planner other(other_env);
    expect_refused(other, file);

    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir_ / "cut.morvek-plan", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    expect_refused(planner, dir_ / "cut.morvek-plan");
    std::ofstream(dir_ / "text.morvek-plan") << "not a plan";
    expect_refused(planner, dir_ / "text.morvek-plan");
    expect_refused(planner, dir_ / "missing.morvek-plan");
    // Planning still works after a refused load (the loaded plan is kept).
    EXPECT_TRUE(planner.plan(Motion("m", robot, kHome, kAside)));
}

// Initial waypoints are the optimisation's starting path when it is free:
// with the search switched off the plan follows them (kept as they are
// without optimisation steps); a wrong one is refused.
TEST(PlannerRequests, InitialWaypointsStartTheOptimisation) {
    auto [robot, env] = ur5e_scene(false);
    bench::blocking_box_scene(*env);
    const auto problems = bench::colliding_problems(*env, robot, 1, 5);
    const auto& [start, goal] = problems.front();
    Planner searching(env);
    ASSERT_TRUE(searching.plan(Motion("m", robot, start, goal)));
    const auto corners = searching.last_positions();
    ASSERT_FALSE(corners.empty());

    Planner planner(env);
    planner.pre_max_steps = 0.0;  // no search
    planner.max_optimization_steps = 0;
    Motion motion("m", robot, start, goal);
    ASSERT_FALSE(planner.plan(motion));
    motion.initial_waypoints = std::vector<ExactWaypoint>(corners.begin(), corners.end());
    auto guided = planner.plan(motion);
    ASSERT_TRUE(guided) << describe(guided);
    expect_valid(*env, robot, *guided);
    EXPECT_EQ(planner.last_positions(), corners);
    EXPECT_EQ(guided->positions.front(), start);
    EXPECT_EQ(guided->positions.back(), goal);

    motion.initial_waypoints = std::vector<ExactWaypoint>{std::vector<double>{0.0, 0.0}};
    auto wrong = planner.plan(motion);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), PlanningError::DegreesOfFreedom.code());
}

// The loss terms reach the optimisation: a heavy orientation weight keeps
// the tool nearer its target direction than no weight, on the same search.
TEST(PlannerRequests, OrientationLossShapesThePlan) {
    auto [robot, env] = ur5e_scene(true);
    const auto problems = bench::colliding_problems(*env, robot, 6, 3);
    const KinematicChain chain = robot->chain();
    const auto mean_deviation = [&](const Trajectory& t) {
        double sum = 0.0;
        for (const auto& q : t.positions) sum += chain.orientation_deviation(q, {0.0, 0.0, -1.0});
        return sum / static_cast<double>(t.size());
    };
    double plain = 0.0, weighted = 0.0;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        Planner planner(env);
        planner.max_optimization_steps = 60;
        planner.max_break_steps = 60;
        Motion motion("m", robot, problems[i].start, problems[i].goal);
        motion.orientation_target = {0.0, 0.0, -1.0};
        planner.set_seed(static_cast<unsigned>(i));
        auto a = planner.plan(motion);
        motion.orientation_loss_weight = 10.0;
        planner.set_seed(static_cast<unsigned>(i));
        auto b = planner.plan(motion);
        ASSERT_TRUE(a && b);
        expect_valid(*env, robot, *b);
        plain += mean_deviation(*a);
        weighted += mean_deviation(*b);
    }
    EXPECT_LT(weighted, 0.95 * plain);  // about 0.91 measured
}
