/*
 * Tests the collision Environment on joint positions against fixed obstacles, point clouds, depth
 * maps, other robots and the arm itself, in both the fast engine and FCL. It also tests the batch
 * validators that BatchWorld builds for each code path this CPU runs. Scenes and positions come
 * from mt19937 engines with fixed seeds, so the cases repeat from run to run. The FCL answer
 * serves as the reference, and every other answer must match it exactly. Further tests show that
 * obstacle edits reach the collision world only after the matching update call, and that bad input
 * throws MorvekError.
 */
#include <morvek/environment.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/error.hpp>
#include <morvek/robots.hpp>

#include "batch_world.hpp"
#include "random_position.hpp"

using namespace morvek;

namespace {

using Engine = Environment::Engine;
using testing_support::BatchWorld;

using morvek::testing::random_position;

// Makes a pose whose z axis is turned by from_two_vectors towards a random direction. The position
// is drawn uniformly with x and y in [-reach, reach) and z in [0, reach).
Frame random_pose(std::mt19937& random, double reach) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Frame pose = Frame::from_two_vectors({0.0, 0.0, 1.0}, {u(random), u(random), u(random) + 1e-3});
    // (u + 1) * 0.5 maps u in [-1, 1) onto [0, 1). With reach 0.9, u = -1 gives z = 0 and u = 0
    // gives z = 0.45.
    pose.translation() = Eigen::Vector3d(u(random) * reach, u(random) * reach, (u(random) + 1.0) * 0.5 * reach);
    return pose;
}

// A scene of `count` primitives of every closed-form kind (and a convex
// mesh unless `meshes` is false), placed at random around the arm.
void add_random_primitives(Environment& env, int count, std::mt19937& random, double margin, bool meshes = true) {
    // Each dimension is drawn between 0.02 and 0.15.
    std::uniform_real_distribution<double> size(0.02, 0.15);
    for (int i = 0; i < count; ++i) {
        Frame pose = random_pose(random, 0.9);
        // Clear of the base, which every position has in the same place.
        while (pose.translation().head<2>().norm() < 0.3) pose = random_pose(random, 0.9);
        // Only odd-numbered obstacles carry their own margin, so every scene mixes obstacles with
        // and without one. With margin 0.05, obstacle 3 gets 0.05 and obstacle 4 gets 0.
        const float m = static_cast<float>(margin * (i % 2));
        // The kind cycles with i % 5, so a count of 10 gives two of each kind. With meshes off,
        // the fifth kind becomes a further sphere.
        switch (i % 5) {
            case 0: env.add_obstacle(Box{float(size(random)), float(size(random)), float(size(random))}, pose, "000000", m); break;
            case 1: env.add_obstacle(Sphere{float(size(random))}, pose, "000000", m); break;
            // The second dimension of capsules and cylinders is twice a drawn size, so it ranges
            // up to 0.3.
            case 2: env.add_obstacle(Capsule{float(size(random)), float(2 * size(random))}, pose, "000000", m); break;
            case 3: env.add_obstacle(Cylinder{float(size(random)), float(2 * size(random))}, pose, "000000", m); break;
            default: {
                const float s = float(size(random));
                if (!meshes) {
                    env.add_obstacle(Sphere{s}, pose, "000000", m);
                    break;
                }
                // A tetrahedron with one corner at the local origin and one at distance s along
                // each axis, given as four triangles over those corners.
                Convex tetra({{0, 0, 0}, {s, 0, 0}, {0, s, 0}, {0, 0, s}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
                // The convex shape is placed on a hand-built Obstacle and added through the
                // shared_ptr overload of add_obstacle.
                auto obstacle = std::make_shared<Obstacle>();
                obstacle->collision = tetra;
                obstacle->origin = pose;
                obstacle->safety_margin = m;
                env.add_obstacle(obstacle);
            }
        }
    }
}

// A model name, the obstacle count, the Environment's global margin, and the margin given to
// odd-numbered obstacles.
struct TierCase {
    const char* model;
    int obstacles;
    float global_margin;
    float obstacle_margin;
};

class BothTiers : public ::testing::TestWithParam<TierCase> {};

// The fast tier and FCL alone give the same answer for every configuration,
// scene and margin.
TEST_P(BothTiers, GiveTheSameAnswer) {
    const TierCase& c = GetParam();
    std::mt19937 random(7);
    auto robot = Robot::from_model(c.model);
    Environment env(robot, c.global_margin);
    add_random_primitives(env, c.obstacles, random, c.obstacle_margin);
    PointCloud cloud;
    cloud.resolution = 0.01;
    // 200 points kept outside a 0.3 m horizontal radius, added below as a single cloud obstacle.
    for (int i = 0; i < 200; ++i) {
        Frame p = random_pose(random, 0.8);
        while (p.translation().head<2>().norm() < 0.3) p = random_pose(random, 0.8);  // clear of the base
        cloud.points.push_back({float(p.translation().x()), float(p.translation().y()), float(p.translation().z())});
    }
    env.add_obstacle(cloud);
    // The batch checks, on every path this CPU runs.
    BatchWorld scene(env, robot);
    std::vector<collision::batch::Validator> batches;
    // One validator for each path that BatchWorld::paths() reports.
    for (auto path : BatchWorld::paths()) batches.push_back(scene.validator(path));
    std::vector<std::vector<double>> positions;
    std::vector<bool> answers;
    int collisions = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const auto q = random_position(*robot, random);
        // The same Environment switches engine between the two checks, so both engines see the
        // identical scene and position.
        env.set_engine(Engine::fast);
        const bool fast = env.collides(q);
        env.set_engine(Engine::fcl);
        const bool fcl = env.collides(q);
        ASSERT_EQ(fast, fcl) << "trial " << trial;
        for (auto& batch : batches) {
            // configs_free reports freedom, so its negation is compared with collides. The pointer
            // and a count of 1 pass a single configuration.
            ASSERT_EQ(!batch.configs_free(q.data(), 1), fcl) << "trial " << trial << ", " << testing_support::describe(batch);
        }
        positions.push_back(q);
        answers.push_back(fcl);
        collisions += fast;
    }
    // Several configurations per call, in every lane position: free when all are.
    for (std::size_t first = 0; first + 5 <= positions.size(); first += 5) {
        const std::vector<std::vector<double>> group(positions.begin() + first, positions.begin() + first + 5);
        // True when at least one position in the group collides under FCL. In that case the batch
        // call must report the group as not free.
        const bool any = std::find(answers.begin() + first, answers.begin() + first + 5, true) != answers.begin() + first + 5;
        for (auto& batch : batches) {
            ASSERT_EQ(!batch.configs_free(group), any) << "group at " << first << ", " << testing_support::describe(batch);
        }
    }
    // Calls wide enough for the float screen on every path (more than one
    // double call holds): all the free positions are free, and each
    // colliding one among 16 free ones, in every lane position, is found.
    std::vector<std::vector<double>> free_positions, colliding;
    for (std::size_t i = 0; i < positions.size(); ++i) (answers[i] ? colliding : free_positions).push_back(positions[i]);
    // At least 16 free positions are needed to build the groups below.
    ASSERT_GE(free_positions.size(), 16u);
    for (auto& batch : batches) {
        ASSERT_TRUE(batch.configs_free(free_positions)) << testing_support::describe(batch);
        for (std::size_t c = 0; c < colliding.size(); ++c) {
            std::vector<std::vector<double>> group(free_positions.begin(), free_positions.begin() + 16);
            // The insertion index c % 17 runs over all 17 slots of the call as c grows. For
            // example, colliding position 20 goes in at index 3.
            group.insert(group.begin() + static_cast<std::ptrdiff_t>(c % 17), colliding[c]);
            ASSERT_FALSE(batch.configs_free(group)) << "colliding " << c << ", " << testing_support::describe(batch);
        }
    }
    // Both answers occur, so the comparison means something.
    EXPECT_GT(collisions, 20);
    // Between 21 and 379 of the 400 trials must collide.
    EXPECT_LT(collisions, 380);
}

// Among closed forms only the lanes decide nearly every configuration
// themselves (the exact check takes the cylinders' rims and the boundary
// band), and agree with FCL.
TEST_P(BothTiers, BatchLanesDecideClosedForms) {
    const TierCase& c = GetParam();
    std::mt19937 random(5);
    auto robot = Robot::from_model(c.model);
    Environment env(robot, c.global_margin);
    // Meshes off, so every obstacle has a closed form.
    add_random_primitives(env, c.obstacles, random, c.obstacle_margin, false);
    env.set_engine(Engine::fcl);
    BatchWorld scene(env, robot);
    for (auto path : BatchWorld::paths()) {
        // Reseeded for each path, so every path checks the same 400 positions.
        std::mt19937 positions(9);
        auto batch = scene.validator(path);
        int collisions = 0;
        for (int trial = 0; trial < 400; ++trial) {
            const auto q = random_position(*robot, positions);
            const bool fcl = env.collides(q);
            ASSERT_EQ(!batch.configs_free(q.data(), 1), fcl) << "trial " << trial << ", " << testing_support::to_string(path);
            collisions += fcl;
        }
        EXPECT_GT(collisions, 20);
        // Fewer than 40 of the 400 configurations, that is under a tenth, may reach the exact
        // check.
        EXPECT_LT(batch.exact_checks(), 40u) << testing_support::to_string(path);
    }
}

// An edge is free exactly when FCL finds every configuration the resolution
// asks for free: q0 + k/n (q1 - q0), k = 0..n.
TEST_P(BothTiers, BatchEdgesAgree) {
    const TierCase& c = GetParam();
    std::mt19937 random(11);
    auto robot = Robot::from_model(c.model);
    Environment env(robot, c.global_margin);
    add_random_primitives(env, c.obstacles, random, c.obstacle_margin);
    env.set_engine(Engine::fcl);
    BatchWorld scene(env, robot);
    // A resolution of 0.02 sets how many evenly spaced configurations the reference checks along
    // each edge.
    constexpr double resolution = 0.02;
    int free_edges = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const auto q0 = random_position(*robot, random);
        auto q1 = random_position(*robot, random);
        // Short edges too, so that some are free.
        const double scale = trial % 2 ? 0.1 : 1.0;
        for (std::size_t k = 0; k < q1.size(); ++k) q1[k] = q0[k] + scale * (q1[k] - q0[k]);
        // Checks the sampled configurations one at a time with FCL. This gives the answer every
        // batch path must reproduce.
        const bool expected = testing_support::edge_free_one_by_one(env, robot, q0, q1, resolution);
        for (auto path : BatchWorld::paths()) {
            auto batch = scene.validator(path);
            ASSERT_EQ(batch.edge_free(q0, q1, resolution), expected) << "trial " << trial << ", " << testing_support::to_string(path);
        }
        free_edges += expected;
    }
    // Between 6 and 54 of the 60 edges must be free.
    EXPECT_GT(free_edges, 5);
    EXPECT_LT(free_edges, 55);
}

// Three models with rising obstacle counts, each without margins and, for two of them, also with a
// global margin, obstacle margins or both.
INSTANTIATE_TEST_SUITE_P(Environment, BothTiers,
                         ::testing::Values(TierCase{"UniversalUR5e", 10, 0.0f, 0.0f},
                                           TierCase{"UniversalUR5e", 10, 0.03f, 0.02f},
                                           TierCase{"FrankaPanda", 25, 0.0f, 0.0f},
                                           TierCase{"FrankaPanda", 25, 0.02f, 0.05f},
                                           TierCase{"KukaKR6R700sixx", 40, 0.01f, 0.0f}));

// Boards and walls (large, thin boxes, turned at random) around the arm, the
// scenes where a body lies well within a box's circumscribed sphere yet
// clear of its faces: the lanes agree with FCL on configurations and on
// edges, with and without margins.
TEST(Environment, BatchLanesDecideBoardsAndWalls) {
    // Each model and margin pair reseeds both engines, so it gets the same boards and positions.
    for (const char* model : {"FrankaPanda", "UniversalUR5e"}) {
        for (const float margin : {0.0f, 0.03f}) {
            std::mt19937 random(17);
            std::uniform_real_distribution<double> side(0.2, 0.5);
            auto robot = Robot::from_model(model);
            Environment env(robot, margin);
            for (int i = 0; i < 8; ++i) {
                // Clear of the base whichever way a board is turned.
                Frame pose = random_pose(random, 0.8);
                while (pose.translation().head<2>().norm() < 0.5) pose = random_pose(random, 0.8);
                // Each board carries its own margin equal to the global one, so the margined case
                // applies both.
                env.add_obstacle(Box{float(side(random)), float(side(random)), 0.02f}, pose, "000000", margin);
            }
            env.set_engine(Engine::fcl);
            BatchWorld scene(env, robot);
            std::mt19937 positions(23);
            int collisions = 0, free_edges = 0;
            for (int trial = 0; trial < 300; ++trial) {
                const auto q = random_position(*robot, positions);
                const bool fcl = env.collides(q);
                for (auto path : BatchWorld::paths()) {
                    // A fresh validator is made from the scene for each path and check.
                    ASSERT_EQ(!scene.validator(path).configs_free(q.data(), 1), fcl)
                        << model << " trial " << trial << ", " << testing_support::to_string(path);
                }
                collisions += fcl;
                // Every tenth trial, 30 in all, also checks an edge from q a fifth of the way
                // towards another random position.
                if (trial % 10 != 0) continue;
                auto q1 = random_position(*robot, positions);
                for (std::size_t k = 0; k < q1.size(); ++k) q1[k] = q[k] + 0.2 * (q1[k] - q[k]);
                const bool expected = testing_support::edge_free_one_by_one(env, robot, q, q1, 0.02);
                for (auto path : BatchWorld::paths()) {
                    ASSERT_EQ(scene.validator(path).edge_free(q, q1, 0.02), expected)
                        << model << " edge " << trial << ", " << testing_support::to_string(path);
                }
                free_edges += expected;
            }
            EXPECT_GT(collisions, 30) << model;
            EXPECT_LT(collisions, 270) << model;
            EXPECT_GT(free_edges, 3) << model;
        }
    }
}

// The world capsule of link 0 (the base) of an arm at its current position.
struct WorldCapsule {
    Eigen::Vector3d centre, axis;
    double radius, length;
};

// Expects the first link's collision shape to be a Capsule, since std::get throws
// std::bad_variant_access otherwise. The world pose is the link frame composed with the link's own
// origin.
WorldCapsule base_capsule(const RobotArm& arm) {
    const Obstacle& link = arm.link_obstacles.front();
    const Frame pose(arm.link_frames.front() * link.origin);
    const auto& capsule = std::get<Capsule>(link.collision);
    return {pose.translation(), pose.linear().col(2), capsule.radius, capsule.length};
}

// The global margin, the box's own margin, the signed gap, and the expected answer.
struct MarginCase {
    float global;
    float own;
    double gap;  // beyond the margin; negative inside it
    bool collides;
};

class Margins : public ::testing::TestWithParam<MarginCase> {};

// A box facing the base capsule across a gap just outside or just inside
// the margin (global plus the box's own), in both tiers.
TEST_P(Margins, DecideJustOutsideAndJustInside) {
    const MarginCase& c = GetParam();
    auto robot = make_robot<robots::UniversalUR5e>();
    const WorldCapsule base = base_capsule(*robot);
    // Eigen's unitOrthogonal gives a unit vector perpendicular to the axis, so moving along it
    // leaves the capsule's surface at distance radius from the axis.
    const Eigen::Vector3d side = base.axis.unitOrthogonal();
    const double half = 0.01;
    // Turns the box's x axis onto that direction, so its thin x extent faces the capsule.
    Frame pose = Frame::from_two_vectors({1.0, 0.0, 0.0}, {side.x(), side.y(), side.z()});
    // The centre sits half beyond the near face, which lies global + own + gap from the capsule's
    // surface. For example, with 0.02, 0.03 and -1e-4, the face is 0.0499 away, inside the 0.05
    // margin, so the pair collides.
    pose.translation() = base.centre + side * (base.radius + c.global + c.own + half + c.gap);
    for (Engine engine : {Engine::fast, Engine::fcl}) {
        Environment env(robot, c.global);
        env.set_engine(engine);
        env.add_obstacle(Box{float(2 * half), 0.02f, 0.02f}, pose, "000000", c.own);
        // Checked both with an explicit position and, on the next line, with the robot's current
        // position.
        EXPECT_EQ(env.collides(robot->joint_position()), c.collides) << int(engine);
        EXPECT_EQ(env.collides(), c.collides);
    }
}

// Four margin combinations, each checked just outside and just inside by 1e-4.
INSTANTIATE_TEST_SUITE_P(Environment, Margins,
                         ::testing::Values(MarginCase{0.0f, 0.0f, 1e-4, false}, MarginCase{0.0f, 0.0f, -1e-4, true},
                                           MarginCase{0.05f, 0.0f, 1e-4, false}, MarginCase{0.05f, 0.0f, -1e-4, true},
                                           MarginCase{0.0f, 0.04f, 1e-4, false}, MarginCase{0.0f, 0.04f, -1e-4, true},
                                           MarginCase{0.02f, 0.03f, 1e-4, false},
                                           MarginCase{0.02f, 0.03f, -1e-4, true}));

TEST(Environment, SelfCollisionBetweenLinksThatAreNotNeighbours) {
    for (const char* model : {"UniversalUR5e", "FrankaPanda", "FanucM20iD25"}) {
        auto robot = Robot::from_model(model);
        Environment env(robot);
        // Links that always touch are not collisions: the home position is free.
        EXPECT_FALSE(env.collides()) << model;
        // Some positions within the limits fold the arm into itself; both tiers agree on which.
        std::mt19937 random(11);
        int folded = 0;
        for (int trial = 0; trial < 300; ++trial) {
            const auto q = random_position(*robot, random);
            env.set_engine(Engine::fast);
            const bool fast = env.collides(q);
            env.set_engine(Engine::fcl);
            ASSERT_EQ(fast, env.collides(q)) << model << " trial " << trial;
            folded += fast;
        }
        // At least one and fewer than 200 of the 300 random positions must fold the arm into
        // itself.
        EXPECT_GT(folded, 0) << model;
        EXPECT_LT(folded, 200) << model;
    }
}

TEST(Environment, RobotsAgainstEachOther) {
    auto first = make_robot<robots::UniversalUR5e>();
    auto second = make_robot<robots::UniversalUR5e>();
    second->name = "second";
    // The second arm's base is placed 2 m away along x, far enough that the two arms do not touch.
    second->set_base(Frame::from_translation(2.0, 0.0, 0.0), Frame());
    Environment env(std::vector<std::shared_ptr<Robot>>{first, second});
    EXPECT_FALSE(env.collides());
    EXPECT_FALSE(env.collides(first, first->joint_position()));
    // Only 0.05 m apart, the two bases overlap. update_robot is called so the environment takes
    // the new base.
    second->set_base(Frame::from_translation(0.05, 0.0, 0.0), Frame());
    env.update_robot(second);
    EXPECT_TRUE(env.collides(first, first->joint_position()));
    EXPECT_TRUE(env.collides());
}

TEST(Environment, EndEffectorAndItemMoveWithTheArm) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    // A ball 0.15 m beyond the flange along its z axis: clear of the bare arm.
    const Frame flange = robot->calculate_tcp(robot->joint_position()) * robot->flange_to_tcp.inverse();
    const Frame ball = flange * Frame::from_translation(0.0, 0.0, 0.15);
    env.add_obstacle(Sphere{0.02f}, ball);
    ASSERT_FALSE(env.collides());
    // A box tool 0.2 m long reaches it, once the environment re-reads the robot.
    robot->set_end_effector(Obstacle(Box{0.04f, 0.04f, 0.2f}, Frame::from_translation(0.0, 0.0, 0.1)));
    // Still free, because the environment has not yet been told about the new end effector.
    EXPECT_FALSE(env.collides());
    env.update_robot(robot);
    for (Engine engine : {Engine::fast, Engine::fcl}) {
        env.set_engine(engine);
        EXPECT_TRUE(env.collides()) << int(engine);
    }
    // An item held at the TCP (here the flange) does too.
    ASSERT_TRUE(robot->flange_to_tcp.isApprox(Frame()));
    // The tool is removed, so the collision below can only come from the item.
    robot->set_end_effector(std::nullopt);
    // A capsule of length 0.2 centred 0.1 m out along z, reaching past the ball at 0.15 m.
    robot->set_item(Obstacle(Capsule{0.02f, 0.2f}, Frame::from_translation(0.0, 0.0, 0.1)));
    // The overload without arguments rereads the robot.
    env.update_robot();
    EXPECT_TRUE(env.collides());
}

TEST(Environment, DepthMapBoxesReachDownToTheMaximumDepth) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    DepthMap map;
    map.depths = {{0.4, 0.4}, {0.4, 0.4}};
    map.x = 0.6f;
    map.y = 0.6f;
    // The boxes' bottom comes from the origin plus the depth, -0.5 + 0.4 = -0.1. Their top comes
    // from the origin plus the maximum depth, -0.5 + 0.8 = 0.3.
    map.max_depth = 0.8f;
    // Boxes from z = -0.1 to 0.3: around the robot's base.
    auto obstacle = env.add_obstacle(map, Frame::from_translation(0.0, 0.0, -0.5));
    for (Engine engine : {Engine::fast, Engine::fcl}) {
        env.set_engine(engine);
        EXPECT_TRUE(env.collides(robot->joint_position()));
    }
    // Depths beyond the maximum are ignored.
    for (auto& row : std::get<DepthMap>(obstacle->collision).depths) row = {0.9, 0.9};
    env.update_depth_map(obstacle);
    EXPECT_FALSE(env.collides(robot->joint_position()));
}

TEST(Environment, PointCloudCheckedAndCarved) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    const Eigen::Vector3d tcp = robot->tcp_position().translation();
    PointCloud cloud;
    // One point at the TCP collides. The other, at 5 m on each axis, is far out of reach.
    cloud.points = {{float(tcp.x()), float(tcp.y()), float(tcp.z())}, {5.0f, 5.0f, 5.0f}};
    auto points = env.add_obstacle("cloud", cloud);
    EXPECT_TRUE(env.collides(robot->joint_position()));
    // Carving a box around the TCP removes the first point only.
    auto carver = std::make_shared<Obstacle>(Box{0.1f, 0.1f, 0.1f}, robot->tcp_position());
    // Carving edits the obstacle's point list directly and does not involve any environment.
    Environment::carve_point_cloud(points, carver);
    ASSERT_EQ(std::get<PointCloud>(points->collision).points.size(), 1u);
    EXPECT_EQ(std::get<PointCloud>(points->collision).points[0][0], 5.0f);
    // The collision world changes only when told.
    EXPECT_TRUE(env.collides(robot->joint_position()));
    env.update_point_cloud(points);
    EXPECT_FALSE(env.collides(robot->joint_position()));
}

TEST(Environment, ObstaclesAddedRemovedAndUpdated) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    const Frame at_tcp = robot->tcp_position();
    // Named "ball" and tagged "round" for the lookups and the removal by tag below.
    auto ball = std::make_shared<Obstacle>("ball", Sphere{0.05f}, at_tcp, "ff0000", 0.0f, std::vector<std::string>{"round"});
    EXPECT_EQ(env.add_obstacle(ball), ball);
    EXPECT_EQ(env.get_obstacle("ball"), ball);
    EXPECT_TRUE(env.collides(robot->joint_position()));
    // Moving the origin changes nothing until update_fixed_obstacles runs.
    ball->origin = Frame::from_translation(5.0, 0.0, 0.0);
    EXPECT_TRUE(env.collides(robot->joint_position()));  // until updated
    env.update_fixed_obstacles();
    EXPECT_FALSE(env.collides(robot->joint_position()));
    ball->origin = at_tcp;
    // With for_collision off, the ball stays in the scene but takes no part in checks.
    ball->for_collision = false;
    env.update_fixed_obstacles();
    EXPECT_FALSE(env.collides(robot->joint_position()));
    ball->for_collision = true;
    env.update_fixed_obstacles();
    EXPECT_TRUE(env.collides(robot->joint_position()));
    // The upper-case tag removes the obstacle tagged "round", so tag matching ignores case here
    // too.
    env.remove_obstacles_by_tag("ROUND");
    EXPECT_TRUE(env.get_obstacles().empty());
    EXPECT_FALSE(env.collides(robot->joint_position()));
    // Two obstacles share the name "box", and remove_obstacle by that name leaves none.
    env.add_obstacle("box", Box{0.1f, 0.1f, 0.1f}, at_tcp);
    env.add_obstacle("box", Sphere{0.1f}, at_tcp);
    env.remove_obstacle("box");
    EXPECT_TRUE(env.get_obstacles().empty());
    EXPECT_FALSE(env.collides(robot->joint_position()));
}

TEST(Environment, JointPositionUpdatesTheRobotAndTheWorld) {
    auto robot = make_robot<robots::UniversalUR5e>();
    auto other = make_robot<robots::UniversalUR5e>();
    other->name = "other";
    // The second arm stands 0.8 m away along x.
    other->set_base(Frame::from_translation(0.8, 0.0, 0.0), Frame());
    Environment env(std::vector<std::shared_ptr<Robot>>{robot, other});
    ASSERT_FALSE(env.collides(robot, robot->joint_position()));
    // Stretch the other arm towards the first one.
    std::vector<double> reach = {M_PI, 0.0, 0.0, 0.0, 0.0, 0.0};
    env.update_joint_position(other, reach);
    // update_joint_position also sets the robot's own joint position.
    EXPECT_EQ(other->joint_position(), reach);
    EXPECT_TRUE(env.collides(robot, robot->joint_position()));
}

TEST(Environment, CartesianCheckLooksAtEverySolution) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    const Frame tcp = Frame::from_euler(0.4, 0.2, 0.3, M_PI, 0.0, 0.0);
    EXPECT_TRUE(env.has_collision_free_ik(tcp));
    // Every IK solution for the pose, seeded with the current position. More than one is needed to
    // block some but not all.
    const auto solutions = robot->inverse_kinematics_all(tcp, robot->joint_position());
    ASSERT_GT(solutions.size(), 1u);
    // A ball at the third joint of the nearest solution blocks some solutions, not all.
    const Eigen::Vector3d elbow = robot->calculate_link_frames(solutions.front())[3].translation();
    env.add_obstacle(Sphere{0.04f}, Frame::from_translation(elbow.x(), elbow.y(), elbow.z()));
    ASSERT_TRUE(env.collides(solutions.front()));
    bool other_free = false;
    for (std::size_t i = 1; i < solutions.size(); ++i) other_free |= !env.collides(solutions[i]);
    ASSERT_TRUE(other_free);
    // The overloads that take a robot and a seed, or a CartesianWaypoint, also find a free
    // solution.
    EXPECT_TRUE(env.has_collision_free_ik(robot, tcp, robot->joint_position()));
    EXPECT_TRUE(env.has_collision_free_ik(CartesianWaypoint(tcp)));
    // A ball around the TCP blocks every solution.
    env.add_obstacle(Sphere{0.05f}, tcp);
    EXPECT_FALSE(env.has_collision_free_ik(tcp));
    EXPECT_FALSE(env.has_collision_free_ik(robot, CartesianWaypoint(tcp)));
}

TEST(Environment, NearbyPositionIsFreeWithinLimitsAndDeterministic) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    const Eigen::Vector3d tcp = robot->tcp_position().translation();
    // A 0.06 m ball centred 0.05 m below the TCP contains the TCP.
    env.add_obstacle(Sphere{0.06f}, Frame::from_translation(tcp.x(), tcp.y(), tcp.z() - 0.05));
    const auto q = robot->joint_position();
    ASSERT_TRUE(env.collides(q));
    const auto found = env.get_collision_free_joint_position_nearby(q);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(env.collides(*found));
    for (std::size_t k = 0; k < q.size(); ++k) {
        EXPECT_GE((*found)[k], robot->min_position[k]);
        EXPECT_LE((*found)[k], robot->max_position[k]);
    }
    // Passing the robot explicitly gives the same answer, which shows the search is deterministic.
    EXPECT_EQ(env.get_collision_free_joint_position_nearby(q, robot), found);
    // A free position is its own answer.
    env.remove_obstacles_by_tag("none");
    Environment empty(robot);
    EXPECT_EQ(empty.get_collision_free_joint_position_nearby(q), q);
    // Inside a box that holds the whole reach, nothing is free.
    empty.add_obstacle(Box{4.0f, 4.0f, 4.0f});
    EXPECT_FALSE(empty.get_collision_free_joint_position_nearby(q).has_value());
}

TEST(Environment, BadInputRaisesInsteadOfAnsweringFree) {
    auto robot = make_robot<robots::UniversalUR5e>();
    auto stranger = make_robot<robots::UniversalUR5e>();
    auto second = make_robot<robots::FrankaPanda>();
    Environment env(robot);
    // Two robots, so any overload that takes no robot has no robot to pick and must throw.
    Environment pair(std::set<std::shared_ptr<Robot>>{robot, second});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> zeros(6, 0.0);
    std::shared_ptr<Obstacle> none;
    // Each case is a named call that must throw MorvekError. The cases cover wrong joint counts,
    // NaN and infinite joints, robots not in the environment, null pointers, carving anything
    // other than a point cloud, a depth map the scene lacks, and a negative margin.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"short", [&] { env.collides(std::vector<double>(5, 0.0)); }},
        {"long", [&] { env.collides(robot, std::vector<double>(7, 0.0)); }},
        {"nan", [&] { env.collides({0, 0, nan, 0, 0, 0}); }},
        {"inf", [&] { env.collides({0, 0, 0, 0, -inf, 0}); }},
        {"stranger", [&] { env.collides(stranger, zeros); }},
        {"no robot of two", [&] { pair.collides(zeros); }},
        {"frame, no robot of two", [&] { pair.has_collision_free_ik(Frame()); }},
        {"nearby, no robot of two", [&] { pair.get_collision_free_joint_position_nearby(zeros); }},
        {"nearby nan", [&] { env.get_collision_free_joint_position_nearby({nan, 0, 0, 0, 0, 0}); }},
        {"null robot", [&] { Environment(std::shared_ptr<Robot>()); }},
        {"null in set", [&] { Environment(std::set<std::shared_ptr<Robot>>{robot, nullptr}); }},
        {"add null", [&] { env.add_obstacle(none); }},
        {"remove null", [&] { env.remove_obstacle(none); }},
        {"update null robot", [&] { env.update_joint_position(nullptr, zeros); }},
        {"update stranger", [&] { env.update_joint_position(stranger, zeros); }},
        {"update short", [&] { env.update_joint_position(robot, {0.0}); }},
        {"carve null", [&] { Environment::carve_point_cloud(none, std::make_shared<Obstacle>()); }},
        {"carve with null", [&] {
             auto cloud = std::make_shared<Obstacle>(PointCloud{});
             Environment::carve_point_cloud(cloud, none);
         }},
        {"carve a box", [&] {
             auto box = std::make_shared<Obstacle>(Box{});
             Environment::carve_point_cloud(box, box);
         }},
        {"depth map not in scene", [&] { env.update_depth_map(std::make_shared<Obstacle>(DepthMap{})); }},
        {"negative margin", [&] { env.set_safety_margin(-0.1f); }},
    };
    for (const auto& [name, call] : cases) {
        EXPECT_THROW(call(), MorvekError) << name;
    }
}

TEST(Environment, LookupsByNameThrowAndByTagComeBackEmpty) {
    auto a = make_robot<robots::UniversalUR5e>();
    auto b = make_robot<robots::UniversalUR5e>();
    a->name = "b-robot";
    b->name = "a-robot";
    b->tags = {"mover"};
    // A set is ordered by address; the environment orders by name.
    Environment env(std::set<std::shared_ptr<Robot>>{a, b}, 0.1f);
    // The robot named "a-robot" comes first even though the set may hold it second.
    EXPECT_EQ(env.get_robots(), (std::vector<std::shared_ptr<Robot>>{b, a}));
    EXPECT_EQ(env.get_robot("b-robot"), a);
    // Tag lookup ignores case, so "MOVER" finds the robot tagged "mover".
    EXPECT_EQ(env.get_robot_by_tag("MOVER"), b);
    EXPECT_EQ(env.get_robot_by_tag("absent"), nullptr);
    // With two robots, get_robot with no name throws.
    EXPECT_THROW(env.get_robot(), MorvekError);
    EXPECT_THROW(env.get_robot("absent"), MorvekError);
    EXPECT_THROW(env.get_obstacle("absent"), MorvekError);
    EXPECT_THROW(env.get_waypoint("absent"), MorvekError);
    EXPECT_THROW(env.get_camera(), MorvekError);
    // Lookups by tag give an empty result, std::nullopt or nullptr where lookups by name throw.
    EXPECT_TRUE(env.get_obstacles_by_tag("absent").empty());
    EXPECT_TRUE(env.get_waypoints_by_tag("absent").empty());
    EXPECT_FALSE(env.get_waypoint_by_tag("absent").has_value());
    EXPECT_EQ(env.get_camera_by_tag("absent"), nullptr);
    EXPECT_TRUE(env.get_cameras_by_tag("absent").empty());
    // The margin passed to the constructor comes back unchanged, and no listener is set by
    // default.
    EXPECT_FLOAT_EQ(env.safety_margin(), 0.1f);
    EXPECT_EQ(env.listener(), nullptr);
}

}  // namespace
