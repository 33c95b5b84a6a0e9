// The collision scene behind an environment: snapshots that keep the scene
// they were taken from, joint updates that only move bodies, and contexts
// that query one scene from several threads at once.

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/robots.hpp>

#include "../src/collision/world.hpp"
#include "random_position.hpp"

using namespace morvek;

namespace {

using Engine = Environment::Engine;

using morvek::testing::random_position;

TEST(Scene, SnapshotKeepsTheSceneItWasTakenFrom) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    const auto before = env.scene();
    auto ball = env.add_obstacle(Sphere{0.05f}, robot->tcp_position());
    const auto after = env.scene();
    collision::QueryContext context;
    const std::vector<double> q = robot->joint_position();
    EXPECT_FALSE(context.robot_collides(*before, robot.get(), q));
    EXPECT_TRUE(context.robot_collides(*after, robot.get(), q));
    env.remove_obstacle(ball);
    EXPECT_TRUE(context.robot_collides(*after, robot.get(), q));
    EXPECT_FALSE(context.robot_collides(*env.scene(), robot.get(), q));
    // A scene outlives the environment it came from.
    std::shared_ptr<const collision::Scene> kept;
    {
        Environment gone(robot);
        gone.add_obstacle(Sphere{0.05f}, robot->tcp_position());
        kept = gone.scene();
    }
    EXPECT_TRUE(context.robot_collides(*kept, robot.get(), q));
}

// Items share their arrays: each scene keeps exactly the obstacles it was
// taken with, whatever was added, removed or appended after it, and two
// appends to one set of items never write into each other.
TEST(Scene, ScenesSharingItemArraysKeepTheirOwnItems) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    const auto box = [](double x) { return Frame::from_translation(x, 3.0, 0.0); };
    std::vector<std::shared_ptr<const collision::Scene>> scenes{env.scene()};
    std::vector<std::shared_ptr<Obstacle>> added;
    for (int i = 0; i < 40; ++i) {
        added.push_back(env.add_obstacle(Box{0.1f, 0.1f, 0.1f}, box(i)));
        scenes.push_back(env.scene());
    }
    env.remove_obstacle(added[5]);
    const auto removed = env.scene();
    env.add_obstacle(Box{0.1f, 0.1f, 0.1f}, box(100.0));
    for (std::size_t n = 0; n < scenes.size(); ++n) {
        const collision::Items& items = *scenes[n]->items;
        ASSERT_EQ(items.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(items[i].source, added[i].get());
            EXPECT_DOUBLE_EQ(items.lo_x()[i], items[i].lo.x());
        }
    }
    EXPECT_EQ(removed->items->size(), 39u);
    EXPECT_EQ(env.scene()->items->size(), 40u);
    EXPECT_EQ((*env.scene()->items)[39].source, env.get_obstacles().back().get());

    // Two appends to the same items: the first takes the free room, the
    // second gets arrays of its own; so does one to older items.
    const auto latest = env.scene()->items;
    const auto first = latest->appended(collision::make_item(*added[30]), 0);
    const auto second = latest->appended(collision::make_item(*added[31]), 0);
    const auto older = scenes[17]->items->appended(collision::make_item(*added[32]), 0);
    EXPECT_EQ(first->lo_x(), latest->lo_x());
    EXPECT_NE(second->lo_x(), latest->lo_x());
    EXPECT_EQ((*first)[40].source, added[30].get());
    EXPECT_EQ((*second)[40].source, added[31].get());
    EXPECT_EQ((*older)[17].source, added[32].get());
    EXPECT_EQ((*scenes[18]->items)[17].source, added[17].get());
    EXPECT_EQ(second->size(), 41u);
    EXPECT_EQ(older->size(), 18u);
}

TEST(Scene, JointUpdateMovesBodiesAndSharesTheRest) {
    auto robot = make_robot<robots::UniversalUR5e>();
    robot->set_end_effector(Obstacle(Box{0.04f, 0.04f, 0.2f}, Frame::from_translation(0.0, 0.0, 0.1)));
    robot->set_item(Obstacle(Sphere{0.03f}, Frame::from_translation(0.0, 0.0, 0.25)));
    Environment env(robot);
    env.add_obstacle(Box{0.1f, 0.1f, 0.1f}, Frame::from_translation(2.0, 0.0, 0.0));
    const auto before = env.scene();
    std::vector<double> q = robot->joint_position();
    q[0] += 0.5;
    env.update_joint_position(robot, q);
    const auto after = env.scene();
    ASSERT_NE(before, after);
    const collision::SceneRobot& a = before->robots.front();
    const collision::SceneRobot& b = after->robots.front();
    // The same bodies and pairs, the same items; only the position and the placed bodies are new.
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(before->items, after->items);
    EXPECT_EQ(*b.position, q);
    EXPECT_NE(*a.position, q);
    ASSERT_EQ(b.current->size(), b.model->bodies.size());
    EXPECT_FALSE(b.current->back().lo.isApprox(a.current->back().lo));
    // A new tool needs update_robot, which rebuilds the bodies.
    env.update_robot(robot);
    EXPECT_NE(env.scene()->robots.front().model, b.model);
}

// Several threads, one context each, checking one scene answer as one thread
// does: a scene with every kind of item and a robot whose tool only FCL checks.
TEST(Scene, ThreadsOnOneSceneAnswerAsOneThread) {
    auto robot = make_robot<robots::FrankaPanda>();
    robot->set_end_effector(Obstacle(Box{0.05f, 0.05f, 0.15f}, Frame::from_translation(0.0, 0.0, 0.07)));
    auto other = make_robot<robots::UniversalUR5e>();
    other->name = "other";
    other->set_base(Frame::from_translation(0.9, 0.0, 0.0), Frame());
    Environment env(std::vector<std::shared_ptr<Robot>>{robot, other}, 0.01f);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> u(-0.8, 0.8);
    for (int i = 0; i < 12; ++i) {
        // Away from the Panda's base, which no configuration moves.
        double x = 0.0, y = 0.0;
        while (std::hypot(x, y) < 0.3) x = u(random), y = u(random);
        const Frame pose = Frame::from_translation(x, y, 0.4 + 0.5 * u(random));
        switch (i % 4) {
            case 0: env.add_obstacle(Box{0.1f, 0.05f, 0.08f}, pose); break;
            case 1: env.add_obstacle(Sphere{0.06f}, pose); break;
            case 2: env.add_obstacle(Cylinder{0.05f, 0.2f}, pose); break;
            default: {
                auto tetra = std::make_shared<Obstacle>();
                tetra->collision = Convex({{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}, {0, 0, 0.1f}},
                                          {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
                tetra->origin = pose;
                env.add_obstacle(tetra);
            }
        }
    }
    PointCloud cloud;
    while (cloud.points.size() < 60) {
        const double x = u(random), y = u(random);
        if (std::hypot(x, y) >= 0.3) cloud.points.push_back({float(x), float(y), float(0.5 + u(random))});
    }
    env.add_obstacle(cloud);

    std::vector<std::vector<double>> positions;
    for (int i = 0; i < 150; ++i) positions.push_back(random_position(*robot, random));
    for (Engine engine : {Engine::fast, Engine::fcl}) {
        env.set_engine(engine);
        const auto scene = env.scene();
        std::vector<char> expected;
        for (const auto& q : positions) expected.push_back(env.collides(robot, q));
        const int hits = static_cast<int>(std::count(expected.begin(), expected.end(), 1));
        ASSERT_GT(hits, 10);
        ASSERT_LT(hits, 140);
        constexpr int kThreads = 4;
        std::vector<std::vector<char>> answers(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                collision::QueryContext context;
                for (int round = 0; round < 3; ++round) {
                    answers[t].clear();
                    for (const auto& q : positions) answers[t].push_back(context.robot_collides(*scene, robot.get(), q));
                }
            });
        }
        // The environment goes on changing meanwhile; the scene does not.
        for (int i = 0; i < 20; ++i) {
            env.update_joint_position(other, random_position(*other, random));
            env.add_obstacle(Sphere{0.1f}, Frame::from_translation(3.0 + u(random), u(random), 0.5));
        }
        for (auto& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answers[t], expected) << "thread " << t << " engine " << int(engine);
    }
}

}  // namespace
