// The batch checks beyond the randomized agreement in environment_test.cpp:
// bad input, the shapes the lanes hand to the exact check, other robots, the
// snapshot a model keeps, the order in which an edge is checked.

#include <algorithm>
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
#include <morvek/robots.hpp>

#include "batch_world.hpp"
#include "random_position.hpp"

using namespace morvek;
using collision::batch::Path;
using collision::batch::Validator;
using morvek::testing::random_position;
using testing_support::BatchWorld;
using testing_support::to_string;

namespace {

// An obstacle: a convex box mesh of half size h around the point c.
std::shared_ptr<Obstacle> convex_box(const Eigen::Vector3f& c, float h) {
    std::vector<std::array<float, 3>> vertices;
    for (int i = 0; i < 8; ++i) {
        vertices.push_back({c.x() + (i & 1 ? h : -h), c.y() + (i & 2 ? h : -h), c.z() + (i & 4 ? h : -h)});
    }
    auto obstacle = std::make_shared<Obstacle>();
    obstacle->collision = Convex(vertices, {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                            {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}});
    return obstacle;
}

// Every path agrees with the environment's own check on random positions,
// each position alone and in groups of three.
void expect_agreement(Environment& env, const std::shared_ptr<Robot>& robot, int trials, std::uint32_t seed) {
    BatchWorld scene(env, robot);
    std::mt19937 random(seed);
    std::vector<std::vector<double>> positions;
    std::vector<bool> answers;
    for (int trial = 0; trial < trials; ++trial) {
        positions.push_back(random_position(*robot, random));
        answers.push_back(env.collides(robot, positions.back()));
    }
    int collisions = 0;
    for (bool a : answers) collisions += a;
    EXPECT_GT(collisions, 0);
    EXPECT_LT(collisions, trials);
    for (auto path : BatchWorld::paths()) {
        Validator batch = scene.validator(path);
        for (int trial = 0; trial < trials; ++trial) {
            ASSERT_EQ(!batch.configs_free(positions[trial].data(), 1), answers[trial])
                << "trial " << trial << ", " << to_string(path);
        }
        for (int first = 0; first + 3 <= trials; first += 3) {
            const bool any = answers[first] || answers[first + 1] || answers[first + 2];
            ASSERT_EQ(!batch.configs_free({positions[first], positions[first + 1], positions[first + 2]}), any);
        }
    }
}

TEST(Batch, BadInputThrows) {
    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    BatchWorld scene(env, robot);
    Validator batch = scene.validator(Path::generic);
    const std::vector<double> q(6, 0.1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> with_nan = q;
    with_nan[3] = nan;
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"no model", [&] { Validator(nullptr, [](const std::vector<double>&) { return false; }); }},
        {"no exact check", [&] { Validator(scene.model, nullptr); }},
        {"short configuration", [&] { batch.configs_free({q, std::vector<double>(5, 0.0)}); }},
        {"NaN configuration", [&] { batch.configs_free({q, with_nan}); }},
        {"no data", [&] { batch.configs_free(nullptr, 2); }},
        {"short edge end", [&] { batch.edge_free(q, std::vector<double>(7, 0.0), 0.01); }},
        {"NaN edge start", [&] { batch.edge_free(with_nan, q, 0.01); }},
        {"zero resolution", [&] { batch.edge_free(q, q, 0.0); }},
        {"negative resolution", [&] { batch.edge_free(q, q, -0.01); }},
        {"NaN resolution", [&] { batch.edge_free(q, q, nan); }},
        {"infinite resolution", [&] { batch.edge_free(q, q, inf); }},
        {"too many steps", [&] { batch.edge_free(q, std::vector<double>(6, 3.0), 1e-9); }},
    };
    for (const auto& [name, run] : cases) EXPECT_THROW(run(), MorvekError) << name;
    // A robot the scene does not hold; no scene; a model without its scene.
    auto stranger = Robot::from_model("UniversalUR5e");
    EXPECT_THROW(collision::batch::build_model(env.scene(), *stranger), MorvekError);
    EXPECT_THROW(collision::batch::build_model(nullptr, *robot), MorvekError);
    auto bare = std::make_shared<collision::batch::Model>(*scene.model);
    bare->scene = nullptr;
    EXPECT_THROW(Validator(bare, Path::generic), MorvekError);
    // No configurations: free.
    EXPECT_TRUE(batch.configs_free(std::vector<std::vector<double>>{}));
}

TEST(Batch, UnsupportedPathThrows) {
    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    BatchWorld scene(env, robot);
    for (Path path : {Path::avx2, Path::avx512}) {
        if (collision::batch::supported(path)) continue;
        EXPECT_THROW(scene.validator(path), MorvekError);
    }
    EXPECT_TRUE(collision::batch::supported(collision::batch::best_path()));
}

// Meshes, point clouds and a box end effector (FCL shapes) go to the exact
// check when near; the answers stay exact.
TEST(Batch, ShapesWithoutClosedFormsGoToTheExactCheck) {
    auto robot = Robot::from_model("UniversalUR5e");
    auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    arm->set_end_effector(Obstacle(Box{0.08f, 0.08f, 0.12f}, Frame::from_translation(0.0, 0.0, 0.06)));
    Environment env(robot, 0.01f);
    env.add_obstacle(convex_box({0.45f, 0.2f, 0.4f}, 0.1f));
    env.add_obstacle(Sphere{0.1f}, Frame::from_translation(-0.4, 0.3, 0.5));
    PointCloud cloud;
    for (int i = 0; i < 50; ++i) cloud.points.push_back({-0.3f, -0.5f + 0.02f * i, 0.3f});
    env.add_obstacle(cloud);
    expect_agreement(env, robot, 300, 3);
    BatchWorld scene(env, robot);
    Validator batch = scene.validator(collision::batch::best_path());
    std::mt19937 random(4);
    for (int i = 0; i < 100; ++i) batch.configs_free(random_position(*robot, random).data(), 1);
    EXPECT_GT(batch.exact_checks(), 0u);
}

// Another robot at its current position is an obstacle, with the global margin.
TEST(Batch, OtherRobotsAreObstacles) {
    auto robot = Robot::from_model("UniversalUR5e");
    auto other = Robot::from_model("FrankaPanda");
    other->set_base(Frame::from_translation(0.7, 0.0, 0.0), Frame());
    Environment env(std::vector<std::shared_ptr<Robot>>{robot, other}, 0.02f);
    env.update_joint_position(other, {0.0, 0.3, 0.0, -1.5, 0.0, 1.8, 0.8});
    expect_agreement(env, robot, 300, 5);
}

// Two arms of one robot: each is an obstacle to the other, and edges move both.
TEST(Batch, DualArmsAgree) {
    auto left = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("UniversalUR5e"));
    auto right = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("FrankaPanda"));
    right->set_base(Frame::from_translation(0.8, 0.1, 0.0), Frame());
    auto robot = std::make_shared<robots::DualArm>(left, right);
    Environment env(robot, 0.01f);
    env.add_obstacle(Box{0.3f, 0.3f, 0.05f}, Frame::from_translation(0.4, -0.5, 0.4));
    env.add_obstacle(Capsule{0.05f, 0.4f}, Frame::from_translation(0.4, 0.6, 0.3));
    expect_agreement(env, robot, 200, 6);
    BatchWorld scene(env, robot);
    std::mt19937 random(8);
    int free_edges = 0;
    for (int trial = 0; trial < 30; ++trial) {
        const auto q0 = random_position(*robot, random);
        auto q1 = random_position(*robot, random);
        for (std::size_t k = 0; k < q1.size(); ++k) q1[k] = q0[k] + 0.15 * (q1[k] - q0[k]);
        const bool expected = testing_support::edge_free_one_by_one(env, robot, q0, q1, 0.005);
        for (auto path : BatchWorld::paths()) {
            EXPECT_EQ(scene.validator(path).edge_free(q0, q1, 0.005), expected) << trial << ", " << to_string(path);
        }
        free_edges += expected;
    }
    EXPECT_GT(free_edges, 0);
    EXPECT_LT(free_edges, 30);
}

// A model answers for the snapshot it was compiled from, lanes and exact
// check alike, whatever the environment does after; a new model sees the change.
TEST(Batch, ModelsKeepTheirSnapshot) {
    auto robot = Robot::from_model("UniversalUR5e");
    auto other = Robot::from_model("FrankaPanda");
    other->set_base(Frame::from_translation(0.7, 0.0, 0.0), Frame());
    Environment env(std::vector<std::shared_ptr<Robot>>{robot, other}, 0.01f);
    auto mesh = convex_box({0.4f, -0.3f, 0.4f}, 0.12f);
    env.add_obstacle(mesh);
    auto sphere = env.add_obstacle(Sphere{0.1f}, Frame::from_translation(-0.4, 0.3, 0.5));
    std::mt19937 random(12);
    std::vector<std::vector<double>> positions;
    std::vector<bool> before;
    for (int i = 0; i < 200; ++i) {
        positions.push_back(random_position(*robot, random));
        before.push_back(env.collides(robot, positions.back()));
    }
    const BatchWorld old_scene(env, robot);
    // Everything changes: obstacles go and come, the other robot moves.
    env.remove_obstacle(mesh);
    env.remove_obstacle(sphere);
    env.add_obstacle(Box{0.2f, 0.2f, 0.2f}, Frame::from_translation(0.0, 0.45, 0.3));
    env.add_obstacle(convex_box({-0.45f, -0.2f, 0.35f}, 0.1f));
    env.update_joint_position(other, {0.8, 0.5, 0.0, -1.2, 0.0, 1.8, 0.8});
    std::vector<bool> after;
    int changed = 0;
    for (const auto& q : positions) {
        after.push_back(env.collides(robot, q));
        changed += after.back() != before[after.size() - 1];
    }
    EXPECT_GT(changed, 10);
    const BatchWorld new_scene(env, robot);
    for (auto path : BatchWorld::paths()) {
        Validator old_batch = old_scene.validator(path);
        Validator new_batch = new_scene.validator(path);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            ASSERT_EQ(!old_batch.configs_free(positions[i].data(), 1), before[i]) << i << ", " << to_string(path);
            ASSERT_EQ(!new_batch.configs_free(positions[i].data(), 1), after[i]) << i << ", " << to_string(path);
        }
        // The meshes reached the exact check on both.
        EXPECT_GT(old_batch.exact_checks(), 0u);
        EXPECT_GT(new_batch.exact_checks(), 0u);
    }
}

// A joint far beyond the lanes' sine range goes to the exact check whole.
TEST(Batch, HugeJointValuesGoToTheExactCheck) {
    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    env.add_obstacle(Sphere{0.1f}, Frame::from_translation(0.4, 0.0, 0.3));
    BatchWorld scene(env, robot);
    for (auto path : BatchWorld::paths()) {
        Validator batch = scene.validator(path);
        for (double turn : {0.0, 2.0, 4.0}) {
            std::vector<double> q = {2e4 + turn, -1.2, 1.0, 0.2, 0.5, 1e5};
            EXPECT_EQ(!batch.configs_free(q.data(), 1), env.collides(robot, q)) << turn;
        }
        EXPECT_EQ(batch.exact_checks(), 3u);
    }
}

// An edge is checked coarse to fine: both ends, then the middle, then the
// quarters. A fake exact check (everything near a box mesh enclosing the
// scene goes to it) sees the order.
TEST(Batch, EdgesAreCheckedCoarseToFine) {
    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    env.add_obstacle(convex_box({0.0f, 0.0f, 0.0f}, 5.0f));
    BatchWorld scene(env, robot);
    std::vector<double> seen;
    const std::vector<double> q0(6, 0.0);
    std::vector<double> q1(6, 0.0);
    q1[0] = 1.0;
    for (auto path : BatchWorld::paths()) {
        seen.clear();
        Validator all_free(scene.model, [&](const std::vector<double>& q) { return seen.push_back(q[0]), false; },
                           path.path, path.screen);
        // 20 steps, in bit-reversed order of 32: 16, 8, (24), 4, (20), 12...
        EXPECT_TRUE(all_free.edge_free(q0, q1, 0.05));
        ASSERT_EQ(seen.size(), 21u);
        const std::vector<double> first = {0.0, 1.0, 0.8, 0.4, 0.2, 0.6};
        for (std::size_t i = 0; i < first.size(); ++i) EXPECT_DOUBLE_EQ(seen[i], first[i]) << i;
        // A collision in the middle ends the edge within the first few.
        seen.clear();
        Validator middle(
            scene.model, [&](const std::vector<double>& q) { return seen.push_back(q[0]), std::fabs(q[0] - 0.8) < 0.01; },
            path.path, path.screen);
        EXPECT_FALSE(middle.edge_free(q0, q1, 0.05));
        EXPECT_EQ(seen.size(), 3u);
        // A zero-length edge is its one configuration.
        seen.clear();
        EXPECT_TRUE(all_free.edge_free(q0, q0, 0.01));
        EXPECT_EQ(seen.size(), 1u);
    }
}

// On a free edge with room around the arm, the lanes check a fraction of
// the configurations; a small obstacle that a few configurations touch is
// still found.
TEST(Batch, FreeEdgesSkipWithinTheRoom) {
    auto robot = Robot::from_model("UniversalUR5e");
    auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    const std::vector<double> q0 = {0.0, -1.6, 1.2, -1.2, -1.5, 0.0};
    std::vector<double> q1 = q0;
    q1[0] = 1.0;
    Environment env(robot);
    env.add_obstacle(Sphere{0.05f}, Frame::from_translation(-0.6, -0.6, 1.2));
    {
        BatchWorld scene(env, robot);
        for (auto path : BatchWorld::paths()) {
            Validator batch = scene.validator(path);
            ASSERT_TRUE(batch.edge_free(q0, q1, 0.01));
            EXPECT_LT(batch.lane_checks(), 40u) << to_string(path);
        }
    }
    // A grain of sand where the wrist passes at one configuration.
    std::vector<double> q = q0;
    q[0] = 0.37;
    env.add_obstacle(Sphere{0.001f}, arm->calculate_link_frames(q).back());
    BatchWorld scene(env, robot);
    for (auto path : BatchWorld::paths()) {
        Validator batch = scene.validator(path);
        EXPECT_FALSE(batch.edge_free(q0, q1, 0.01)) << to_string(path);
    }
}

}  // namespace

namespace {

// The float screen finds a configuration free only beyond its tolerance:
// a sphere grown towards the arm until the exact check finds contact, then
// shrunk by a fraction of the tolerance, is left to the double lanes; shrunk
// by twice the tolerance, it is free in the screen.
TEST(Batch, ScreenLeavesItsToleranceToTheDoubleLanes) {
    auto robot = Robot::from_model("UniversalUR5e");
    const std::vector<double> q = {0.3, -1.2, 1.0, 0.2, 0.5, 0.1};
    const Frame centre = Frame::from_translation(0.45, 0.25, 0.35);
    const auto collides = [&](float radius) {
        Environment env(robot);
        env.add_obstacle(Sphere{radius}, centre);
        return env.collides(robot, q);
    };
    // The largest free radius, to a float's resolution.
    float free = 1e-3f, hit = 1.0f;
    ASSERT_FALSE(collides(free));
    ASSERT_TRUE(collides(hit));
    while (std::nextafter(free, hit) < hit) {
        const float mid = 0.5f * (free + hit);
        if (mid <= free || mid >= hit) break;
        (collides(mid) ? hit : free) = mid;
    }
    for (Path path : {Path::generic, Path::avx2, Path::avx512}) {
        if (!collision::batch::supported(path)) continue;
        const auto screened_free = [&](float radius) {
            Environment env(robot);
            env.add_obstacle(Sphere{radius}, centre);
            const auto model = collision::batch::build_model(env.scene(), *robot);
            EXPECT_NE(model->screen, nullptr);
            const int lanes = collision::batch::screen_lanes(path);
            std::vector<double> config(q.size() * static_cast<std::size_t>(lanes));
            for (std::size_t j = 0; j < q.size(); ++j) {
                for (int l = 0; l < lanes; ++l) config[j * static_cast<std::size_t>(lanes) + static_cast<std::size_t>(l)] = q[j];
            }
            std::vector<double> scratch(model->scratch_doubles(lanes));
            const auto result = collision::batch::run_screen(path, *model->screen, config.data(), scratch.data());
            EXPECT_EQ(result.hit, 0u);
            return (result.unsure & 1u) == 0;
        };
        Environment touching(robot);
        touching.add_obstacle(Sphere{free}, centre);
        const double tolerance = collision::batch::build_model(touching.scene(), *robot)->screen_tolerance;
        ASSERT_GT(tolerance, 0.0);
        ASSERT_LT(tolerance, 1e-3);
        for (double within : {0.0, 1e-6, 0.5 * tolerance, 0.9 * tolerance}) {
            EXPECT_FALSE(screened_free(static_cast<float>(free - within))) << within << ", " << to_string(path);
        }
        EXPECT_FALSE(screened_free(hit)) << to_string(path);
        EXPECT_TRUE(screened_free(static_cast<float>(free - 2.0 * tolerance))) << to_string(path);
    }
}

}  // namespace

namespace {

// An obstacle beyond the reach of the base and the shoulder but within the
// wrist's is checked against the wrist's bodies alone, in the double lanes'
// model and in the screen's; the answers stay the environment's.
TEST(Batch, ObstaclesMeetOnlyTheBodiesThatCanReachThem) {
    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    env.add_obstacle(Sphere{0.05f}, Frame::from_translation(1.0, 0.0, 0.05));
    const auto model = collision::batch::build_model(env.scene(), *robot);
    ASSERT_NE(model->screen, nullptr);
    const int dof = static_cast<int>(robot->degrees_of_freedom());
    for (const collision::batch::Model* m : {model.get(), model->screen.get()}) {
        ASSERT_EQ(m->capsule_bodies.size(), 1u);
        const auto& listed = m->capsule_bodies[0];
        for (std::uint32_t i = 0; i < m->bodies.size(); ++i) {
            const int link = m->bodies[i].link;
            const bool in = std::find(listed.begin(), listed.end(), i) != listed.end();
            if (link <= 1) EXPECT_FALSE(in) << "body " << i << " of link " << link;
            if (link >= dof) EXPECT_TRUE(in) << "body " << i << " of link " << link;
        }
    }
    expect_agreement(env, robot, 300, 7);
}

}  // namespace
