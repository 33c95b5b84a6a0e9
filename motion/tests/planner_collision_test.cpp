// The planner's collision checks beyond the single robot: robots moving along
// trajectories while a robot is planned, and several robots planned together.

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/robots.hpp>

#include "../src/collision/world.hpp"
#include "../src/planning/planner/dynamic.hpp"
#include "../src/planning/planner/multi_space.hpp"
#include "random_position.hpp"

using namespace morvek;
using planning::DynamicObstacles;
using planning::MultiRobotSpace;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Two UR5e 0.6 m apart along x: the first upright, the second stretched
// horizontally away from it (free) or towards it (through the first's arm).
const std::vector<double> kUpright = {0.0, -kPi / 2, 0.0, -kPi / 2, 0.0, 0.0};
const std::vector<double> kAway = {0.0, 0.0, 0.0, -kPi / 2, 0.0, 0.0};
const std::vector<double> kTowards = {kPi, 0.0, 0.0, -kPi / 2, 0.0, 0.0};

// Each call makes a separate robot placed x metres along the x axis with the given name, so a test
// can change one robot's limits without touching another; the second Frame passed to set_base is
// left at its default.
std::shared_ptr<robots::UniversalUR5e> ur5e_at(double x, const char* name) {
    auto robot = make_robot<robots::UniversalUR5e>();
    robot->name = name;
    robot->set_base(Frame::from_translation(x, 0.0, 0.0), Frame());
    return robot;
}

// The first robot's joints come first and the second's follow, so with two six-joint arms the
// second robot's values start at index 6. The MultiRobotSpace tests below expect that same layout
// from offset(1).
std::vector<double> joined(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> q = a;
    q.insert(q.end(), b.begin(), b.end());
    return q;
}

// A trajectory of rest states one second apart.
Trajectory rests(const std::vector<std::vector<double>>& positions) {
    // The degrees of freedom come from the first position, and front() and back() are read, so
    // positions must not be empty.
    Trajectory trajectory(positions.front().size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        // Position k is held at time k s with zero velocity and acceleration. For example, five
        // positions give rests at 0, 1, 2, 3 and 4 s, and a duration of 4 s.
        trajectory.times.push_back(static_cast<double>(k));
        trajectory.positions.push_back(positions[k]);
        trajectory.velocities.emplace_back(positions[k].size(), 0.0);
        trajectory.accelerations.emplace_back(positions[k].size(), 0.0);
    }
    trajectory.duration = trajectory.times.back();
    return trajectory;
}

// The environment's answer for the two robots placed at their parts of q.
bool environment_collides(Environment& env, const std::shared_ptr<Robot>& a, const std::shared_ptr<Robot>& b,
                          const std::vector<double>& q) {
    // Splits the joined configuration at index 6, which assumes both robots have six joints.
    const std::vector<double> qa(q.begin(), q.begin() + 6), qb(q.begin() + 6, q.end());
    // Both robots are placed before either check, so each collides() call sees the other robot at
    // its new pose and not at the one it had before.
    env.update_joint_position(a, qa);
    env.update_joint_position(b, qb);
    return env.collides(a, qa) || env.collides(b, qb);
}

}  // namespace

// --- Moving robots ---------------------------------------------------------------------------

TEST(DynamicObstacles, AMovingRobotCollidesWhileItPassesAndNotBeforeOrAfter) {
    auto planned = ur5e_at(0.0, "planned");
    auto moving = ur5e_at(0.6, "moving");
    // Only the planned robot is in the environment. The moving robot takes part in the checks only
    // through the DynamicObstacles entries built below.
    Environment env(planned);
    const auto scene = env.scene();
    const collision::SceneRobot& robot = *scene->find(planned.get());
    // One QueryContext is reused for every query in this test.
    collision::QueryContext context;
    // The moving robot swings through the planned robot's space at 2 s.
    const Trajectory trajectory = rests({kAway, kAway, kTowards, kAway, kAway});

    // time_offset shifts the moving robot's trajectory against the plan, and t is the plan time
    // that is queried.
    struct Case {
        double time_offset, t;
        bool collides;
    };
    // The cases pin trajectory time to t - time_offset. With offset 1.5 the kTowards rest at 2 s
    // is met at plan time 3.5 s, and with offset -2 it is met at plan time 0. The neighbouring
    // rests at 1 s and 3 s, and times outside the trajectory such as -5 s and 50 s, all show kAway
    // and are expected to be clear.
    const Case cases[] = {
        {0.0, -5.0, false}, {0.0, 0.0, false}, {0.0, 1.0, false}, {0.0, 2.0, true},
        {0.0, 3.0, false},  {0.0, 4.0, false}, {0.0, 50.0, false},
        // Shifted by 1.5 s: it passes at 3.5 s.
        {1.5, 2.0, false},  {1.5, 3.5, true},  {1.5, 5.5, false},
        // Started 2 s before the plan: it passes at the plan's start.
        {-2.0, 0.0, true},  {-2.0, 2.0, false},
    };
    for (const Case& c : cases) {
        // The offset is part of each entry, so a new DynamicObstacles is built for every case.
        const DynamicObstacles dynamic(*scene, {DynamicRobotTrajectory(trajectory, moving, c.time_offset)});
        EXPECT_FALSE(dynamic.empty());
        EXPECT_EQ(dynamic.collides(context, *scene, robot, kUpright, c.t), c.collides)
            << "offset " << c.time_offset << " t " << c.t;
    }
    // Folded upright itself, the moving robot stays clear of the planned one.
    const DynamicObstacles upright(*scene, {DynamicRobotTrajectory(rests({kUpright, kUpright}), moving)});
    // Both the planned robot and the moving one hold kUpright here, 0.6 m apart, which is expected
    // to be clear.
    EXPECT_FALSE(upright.collides(context, *scene, robot, kUpright, 0.0));
    // A list with no entries reports empty().
    EXPECT_TRUE(DynamicObstacles(*scene, {}).empty());
}

TEST(DynamicObstacles, TheSceneMarginCounts) {
    auto planned = ur5e_at(0.0, "planned");
    auto moving = ur5e_at(0.6, "moving");
    Environment env(planned);
    collision::QueryContext context;
    // Upright both, 0.6 m apart: clear without a margin, within a 1 m one.
    const std::vector<DynamicRobotTrajectory> entries = {DynamicRobotTrajectory(rests({kUpright}), moving)};
    {
        // The scene is fetched inside a block so that the one used after the margin change is a
        // fresh env.scene().
        const auto scene = env.scene();
        EXPECT_FALSE(DynamicObstacles(*scene, entries).collides(context, *scene, *scene->find(planned.get()), kUpright, 0));
    }
    // Once the margin is raised, the scene is fetched again, and the test expects this later scene
    // to carry the 1 m margin.
    env.set_safety_margin(1.0f);
    const auto scene = env.scene();
    EXPECT_TRUE(DynamicObstacles(*scene, entries).collides(context, *scene, *scene->find(planned.get()), kUpright, 0));
}

TEST(DynamicObstacles, ThePlannedRobotIsNotItsOwnObstacle) {
    auto planned = ur5e_at(0.0, "planned");
    Environment env(planned);
    const auto scene = env.scene();
    collision::QueryContext context;
    // The planned robot is listed as its own moving obstacle at the very same pose. Checked
    // against itself it would overlap completely, yet the expected answer is no collision.
    const DynamicObstacles dynamic(*scene, {DynamicRobotTrajectory(rests({kUpright}), planned)});
    EXPECT_FALSE(dynamic.collides(context, *scene, *scene->find(planned.get()), kUpright, 0.0));
}

TEST(DynamicObstacles, BadEntriesAndPositionsAreRefused) {
    auto planned = ur5e_at(0.0, "planned");
    auto moving = ur5e_at(0.6, "moving");
    Environment env(planned);
    const auto scene = env.scene();
    Trajectory broken = rests({kAway, kAway});
    // After this, positions holds one step while times, velocities and accelerations still hold
    // two.
    broken.positions.pop_back();
    // Each element is a list with a single entry. Constructing DynamicObstacles from any of them
    // must throw a MorvekError of type "planning".
    const std::vector<DynamicRobotTrajectory> bad[] = {
        {DynamicRobotTrajectory(rests({kAway}), nullptr)},                  // no robot
        {DynamicRobotTrajectory(rests({{0.0, 0.0, 0.0}}), moving)},         // other degrees of freedom
        {DynamicRobotTrajectory(Trajectory(6), moving)},                    // no steps
        {DynamicRobotTrajectory(broken, moving)},                           // lists of other lengths
        {DynamicRobotTrajectory(rests({kAway}), moving, std::nan(""))},     // no time offset
    };
    for (const auto& entries : bad) {
        try {
            DynamicObstacles dynamic(*scene, entries);
            // This line is reached only if the constructor returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const MorvekError& error) {
            EXPECT_EQ(error.type, "planning") << error.what();
        }
    }
    collision::QueryContext context;
    const DynamicObstacles dynamic(*scene, {DynamicRobotTrajectory(rests({kAway}), moving)});
    const collision::SceneRobot& robot = *scene->find(planned.get());
    // A configuration with two values for a six-joint robot, and one with a NaN joint, both make
    // collides() throw. MultiRobotSpace instead answers not free for a NaN joint, as tested
    // further down.
    EXPECT_THROW(dynamic.collides(context, *scene, robot, {0.0, 0.0}, 0.0), MorvekError);
    EXPECT_THROW(dynamic.collides(context, *scene, robot, {0.0, 0.0, 0.0, 0.0, 0.0, std::nan("")}, 0.0), MorvekError);
}

// --- Robots planned together -----------------------------------------------------------------

TEST(MultiRobotSpace, CrossingArmsCollideWhereEachAloneIsFree) {
    auto first = ur5e_at(0.0, "first");
    auto second = ur5e_at(0.6, "second");
    Environment env(std::vector<std::shared_ptr<Robot>>{first, second});
    // The robot indices are given as {1, 0}, but the limits are joined in scene order.
    MultiRobotSpace space(env.scene(), {1, 0}, joined(first->min_position, second->min_position),
                          joined(first->max_position, second->max_position), 0.01);
    EXPECT_EQ(space.dof(), 12u);
    // robots() reports {0, 1} whatever order the indices were given in, so the space keeps its
    // robots in scene order. That is why offset(1) is 6, where the second scene robot's joints
    // begin.
    EXPECT_EQ(space.robots(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(space.offset(1), 6u);

    EXPECT_TRUE(space.config_free(joined(kUpright, kAway)));
    EXPECT_FALSE(space.config_free(joined(kUpright, kTowards)));
    EXPECT_FALSE(environment_collides(env, first, second, joined(kUpright, kAway)));
    EXPECT_TRUE(environment_collides(env, first, second, joined(kUpright, kTowards)));
    // Each robot alone is free there.
    EXPECT_FALSE(Environment(first).collides(first, kUpright));
    EXPECT_FALSE(Environment(second).collides(second, kTowards));

    // The second robot swinging from one side to the other: through the
    // first robot's arm, or the other way round, away from it.
    const std::vector<double> side = {kPi / 2, 0.0, 0.0, -kPi / 2, 0.0, 0.0};
    // across and back differ by 2*pi, so both are the same pose. Going from side (pi/2) up to
    // across passes joint 0 through pi, which is kTowards. Going from side down to back passes
    // through 0, which is kAway.
    const std::vector<double> across = {3 * kPi / 2, 0.0, 0.0, -kPi / 2, 0.0, 0.0};
    const std::vector<double> back = {-kPi / 2, 0.0, 0.0, -kPi / 2, 0.0, 0.0};
    // The first edge is blocked and the second is free, so edges follow the joint values
    // themselves and not the shorter way round.
    EXPECT_FALSE(space.edge_free(joined(kUpright, side), joined(kUpright, across)));
    EXPECT_TRUE(space.edge_free(joined(kUpright, side), joined(kUpright, back)));
    // A robot not chosen stays where the scene has it.
    env.update_joint_position(first, kUpright);
    env.update_joint_position(second, kAway);
    // The scene is fetched after both robots were placed. Robot 0 is not part of this space, so it
    // stays upright at the pose the scene gives it, while only robot 1's six joints are planned.
    MultiRobotSpace alone(env.scene(), {1}, second->min_position, second->max_position, 0.01);
    EXPECT_FALSE(alone.config_free(kTowards));
    EXPECT_TRUE(alone.config_free(kAway));
    EXPECT_FALSE(alone.edge_free(side, across));
}

TEST(MultiRobotSpace, AgreesWithTheEnvironmentOnRandomConfigurations) {
    auto first = ur5e_at(0.0, "first");
    auto second = ur5e_at(0.7, "second");
    Environment env(std::vector<std::shared_ptr<Robot>>{first, second}, 0.01f);
    env.add_obstacle(Box{0.3f, 0.3f, 0.3f}, Frame::from_translation(0.35, 0.5, 0.2));
    env.add_obstacle(Sphere{0.1f}, Frame::from_translation(0.35, -0.4, 0.6));
    // The same comparison is run with both collision engines.
    for (auto engine : {Environment::Engine::fast, Environment::Engine::fcl}) {
        env.set_engine(engine);
        // The space is rebuilt after set_engine from a fresh scene, so each pass uses the engine
        // just chosen.
        MultiRobotSpace space(env.scene(), {0, 1}, joined(first->min_position, second->min_position),
                              joined(first->max_position, second->max_position), 0.05);
        // The generator is seeded inside the loop, so both engines are checked on the same 200
        // configurations.
        std::mt19937 random(7);
        int collisions = 0;
        const int trials = 200;
        for (int trial = 0; trial < trials; ++trial) {
            const auto q = joined(morvek::testing::random_position(*first, random), morvek::testing::random_position(*second, random));
            const bool free = space.config_free(q);
            // ASSERT stops at the first configuration where the space and the environment
            // disagree.
            ASSERT_EQ(free, !environment_collides(env, first, second, q)) << "trial " << trial;
            collisions += !free;
        }
        // Requiring both collisions and free configurations among the samples keeps the agreement
        // from holding trivially.
        EXPECT_GT(collisions, 0);
        EXPECT_LT(collisions, trials);
    }
}

TEST(MultiRobotSpace, EdgesAgreeWithTheEnvironmentStepByStep) {
    auto first = ur5e_at(0.0, "first");
    auto second = ur5e_at(0.6, "second");
    Environment env(std::vector<std::shared_ptr<Robot>>{first, second});
    const double resolution = 0.05;
    MultiRobotSpace space(env.scene(), {0, 1}, joined(first->min_position, second->min_position),
                          joined(first->max_position, second->max_position), resolution);
    std::mt19937 random(11);
    int blocked = 0;
    for (int trial = 0; trial < 40; ++trial) {
        // A short edge near the crossing, from a random free configuration.
        auto a = joined(kUpright, kTowards);
        auto b = a;
        for (std::size_t j = 0; j < a.size(); ++j) {
            a[j] += std::uniform_real_distribution<double>(-1.5, 1.5)(random);
            b[j] += std::uniform_real_distribution<double>(-1.5, 1.5)(random);
        }
        // Only edges whose two ends are both free are compared. Other trials are skipped and
        // counted nowhere.
        if (!space.config_free(a) || !space.config_free(b)) continue;
        double largest = 0.0;
        for (std::size_t j = 0; j < a.size(); ++j) largest = std::max(largest, std::fabs(b[j] - a[j]));
        // The reference walks the joints in equal steps no larger than the resolution on the joint
        // that moves most. For example, a largest change of 0.12 rad at 0.05 gives n = 3, with
        // samples at fractions 0, 1/3, 2/3 and 1.
        const int n = static_cast<int>(std::ceil(largest / resolution));
        bool reference = true;
        for (int k = 0; k <= n && reference; ++k) {
            auto q = a;
            // The last sample takes b exactly rather than a computed point, so rounding cannot
            // move the edge's end.
            for (std::size_t j = 0; j < q.size(); ++j) q[j] = k == n ? b[j] : a[j] + (double(k) / n) * (b[j] - a[j]);
            reference = !environment_collides(env, first, second, q);
        }
        EXPECT_EQ(space.edge_free(a, b), reference) << "trial " << trial;
        blocked += !reference;
    }
    // At least one edge must be blocked, so the test covers both outcomes.
    EXPECT_GT(blocked, 0);
}

TEST(MultiRobotSpace, BadArgumentsAreRefused) {
    auto first = ur5e_at(0.0, "first");
    auto second = ur5e_at(0.6, "second");
    Environment env(std::vector<std::shared_ptr<Robot>>{first, second});
    const auto lower = joined(first->min_position, second->min_position);
    const auto upper = joined(first->max_position, second->max_position);
    const auto expect_planning_error = [](auto&& make) {
        try {
            make();
            ADD_FAILURE() << "accepted";
        } catch (const MorvekError& error) {
            EXPECT_EQ(error.type, "planning") << error.what();
        }
    };
    // The cases are, in order: a null scene, no robots, an index beyond the two scene robots, a
    // repeated index, lower limits with 6 values where 12 are needed, lower and upper swapped, and
    // a zero resolution.
    expect_planning_error([&] { MultiRobotSpace(nullptr, {0}, first->min_position, first->max_position, 0.01); });
    expect_planning_error([&] { MultiRobotSpace(env.scene(), {}, {}, {}, 0.01); });
    expect_planning_error([&] { MultiRobotSpace(env.scene(), {0, 2}, lower, upper, 0.01); });
    expect_planning_error([&] { MultiRobotSpace(env.scene(), {1, 1}, lower, upper, 0.01); });
    expect_planning_error([&] { MultiRobotSpace(env.scene(), {0, 1}, first->min_position, upper, 0.01); });
    expect_planning_error([&] { MultiRobotSpace(env.scene(), {0, 1}, upper, lower, 0.01); });
    expect_planning_error([&] { MultiRobotSpace(env.scene(), {0, 1}, lower, upper, 0.0); });
    MultiRobotSpace space(env.scene(), {0, 1}, lower, upper, 0.01);
    // A configuration of the wrong length is refused with a planning error.
    expect_planning_error([&] { space.config_free(kUpright); });
    expect_planning_error([&] { space.edge_free(kUpright, joined(kUpright, kAway)); });
    auto nan = joined(kUpright, kAway);
    nan[3] = std::nan("");
    // A NaN joint does not throw here. It simply makes the configuration and any edge that ends at
    // it not free.
    EXPECT_FALSE(space.config_free(nan));
    EXPECT_FALSE(space.edge_free(joined(kUpright, kAway), nan));
}

TEST(MultiRobotSpace, ViewsOfASnapshotGiveTheirLimitsInSceneOrder) {
    auto first = ur5e_at(0.0, "first");
    auto second = ur5e_at(0.6, "second");
    // Giving only the second robot a changed limit lets the test see where each robot's limits end
    // up.
    second->max_position[0] = 1.0;
    Environment env(std::vector<std::shared_ptr<Robot>>{first, second});
    planning::Snapshot snapshot;
    snapshot.scene = env.scene();
    for (const auto& robot : {first, second}) snapshot.robots.push_back(planning::view_of(*robot));
    // view_of is given only the robot, so the second view's scene_index is set here to match its
    // place in the scene.
    snapshot.robots[1].scene_index = 1;
    // The views are passed in reverse order, yet lower() and upper() come back in scene order.
    // upper()[6] holds the second robot's changed limit.
    MultiRobotSpace space(snapshot, {&snapshot.robots[1], &snapshot.robots[0]}, 0.01);
    EXPECT_EQ(space.lower(), joined(first->min_position, second->min_position));
    EXPECT_EQ(space.upper(), joined(first->max_position, second->max_position));
    EXPECT_EQ(space.upper()[6], 1.0);
    EXPECT_FALSE(space.config_free(joined(kUpright, kTowards)));
    // A view that is not the scene's robot at its index.
    snapshot.robots[1].scene_index = 0;
    EXPECT_THROW(MultiRobotSpace(snapshot, {&snapshot.robots[1]}, 0.01), MorvekError);
}
