// The batch checks beyond the randomized agreement in environment_test.cpp:
// bad input, the shapes the lanes hand to the exact check, other robots, the
// snapshot a model keeps, the order in which an edge is checked.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/robots.hpp>

#include "../src/collision/distance.hpp"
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

// The lanes test the obstacles' bounds a group at a time: one obstacle that
// the arm meets is found wherever it stands in the list, the others far away.
TEST(Batch, AnObstacleIsFoundWhereverItStandsInTheList) {
    auto robot = Robot::from_model("UniversalUR5e");
    const std::vector<double> q(robot->degrees_of_freedom(), 0.0);
    for (bool boxes : {true, false}) {
        for (int count : {1, 8, 9, 17}) {
            for (int at : {0, 7, 8, 16}) {
                if (at >= count) continue;
                Environment env(robot);
                for (int k = 0; k < count; ++k) {
                    const double far = k == at ? 0.0 : 5.0 + k;
                    const Frame origin = Frame::from_translation(far, far, 0.15);
                    if (boxes) {
                        env.add_obstacle(Box{0.1f, 0.1f, 0.1f}, origin);
                    } else {
                        env.add_obstacle(Sphere{0.05f}, origin);
                    }
                }
                ASSERT_TRUE(env.collides(robot, q));
                BatchWorld scene(env, robot);
                for (auto path : BatchWorld::paths()) {
                    EXPECT_FALSE(scene.validator(path).configs_free(q.data(), 1))
                        << count << (boxes ? " boxes" : " spheres") << ", the one met at " << at << ", "
                        << to_string(path);
                }
            }
        }
    }
}

}  // namespace

namespace detail::batch {

// The points that bound a body's shape in its link frame (a segment's ends,
// a box's corners): no point of it moves further than the furthest of them.
std::vector<Eigen::Vector3d> body_points(const collision::Body& body) {
    if (body.segment) return {body.a, body.b};
    std::vector<Eigen::Vector3d> corners;
    for (int c = 0; c < 8; ++c) {
        const Eigen::Vector3d sign((c & 1) ? 1.0 : -1.0, (c & 2) ? 1.0 : -1.0, (c & 4) ? 1.0 : -1.0);
        corners.push_back(body.box_center + sign.cwiseProduct(body.box_half));
    }
    return corners;
}

}  // namespace detail::batch

namespace {

// The levers bound the motion: from q0 to q no point of a body moves further
// than sum |q_j - q0_j| lever_j, and the distance between the two bodies of a
// self pair changes by no more than their pair's levers allow. Checked
// against the forward kinematics of every model on random motions, short and
// long (what the batch checks rely on to skip configurations).
TEST(Batch, LeversBoundTheMotionOfEveryBody) {
    const std::vector<std::string> catalogue = {
#include "model_names.inc"
    };
    std::mt19937 random(28);
    int checked = 0;
    for (const std::string& name : catalogue) {
        auto robot = Robot::from_model(name);
        Environment env(robot);
        BatchWorld world(env, robot);
        const collision::batch::Model& model = *world.model;
        if (!model.levers) continue;  // prismatic joints or coupling: the checks do not skip
        ++checked;
        const collision::RobotModel& bodies = *env.scene()->robots.front().model;
        // Each batch body's scene body: the same arm, link and shape.
        std::vector<std::size_t> source;
        for (const collision::batch::ModelBody& body : model.bodies) {
            std::size_t found = bodies.bodies.size();
            for (std::size_t i = 0; i < bodies.bodies.size() && found == bodies.bodies.size(); ++i) {
                const collision::Body& b = bodies.bodies[i];
                const Eigen::Vector3d a = b.segment ? b.a : b.box_center;
                const Eigen::Vector3d e = b.segment ? b.b : b.box_center;
                if (b.arm == body.arm && b.link == body.link && b.segment == body.exact &&
                    a == Eigen::Vector3d(body.a[0], body.a[1], body.a[2]) &&
                    e == Eigen::Vector3d(body.b[0], body.b[1], body.b[2])) {
                    found = i;
                }
            }
            ASSERT_LT(found, bodies.bodies.size()) << name;
            source.push_back(found);
        }
        collision::QueryContext context;
        std::vector<collision::PlacedBody> from, to;
        for (int trial = 0; trial < 12; ++trial) {
            const std::vector<double> q0 = random_position(*robot, random);
            const std::vector<double> far = random_position(*robot, random);
            const double share = std::array<double, 3>{1e-3, 0.1, 1.0}[trial % 3];
            std::vector<double> q = q0;
            for (std::size_t j = 0; j < q.size(); ++j) q[j] += share * (far[j] - q0[j]);
            context.place(bodies, q0, from);
            context.place(bodies, q, to);
            const auto bound = [&](const std::vector<double>& lever) {
                double sum = 0.0;
                for (std::size_t j = 0; j < q.size(); ++j) sum += std::fabs(q[j] - q0[j]) * lever[j];
                return sum * (1.0 + 1e-9) + 1e-12;
            };
            for (std::size_t i = 0; i < model.bodies.size(); ++i) {
                const collision::PlacedBody& a = from[source[i]];
                const collision::PlacedBody& b = to[source[i]];
                for (const Eigen::Vector3d& p : detail::batch::body_points(*a.body)) {
                    ASSERT_LE((b.frame * p - a.frame * p).norm(), bound(model.bodies[i].lever))
                        << name << ", body " << i << ", share " << share;
                }
            }
            for (const collision::batch::SelfPair& pair : model.self_pairs) {
                const auto gap = [&](const std::vector<collision::PlacedBody>& placed) {
                    const collision::PlacedBody& x = placed[source[pair.i]];
                    const collision::PlacedBody& y = placed[source[pair.j]];
                    const auto ends = [](const collision::PlacedBody& body) {
                        const Eigen::Vector3d a = body.frame * (body.body->segment ? body.body->a : body.body->box_center);
                        const Eigen::Vector3d b = body.frame * (body.body->segment ? body.body->b : body.body->box_center);
                        return std::pair{a, b};
                    };
                    const auto [xa, xb] = ends(x);
                    const auto [ya, yb] = ends(y);
                    return std::sqrt(collision::segment_segment_sq(xa, xb, ya, yb));
                };
                ASSERT_LE(std::fabs(gap(to) - gap(from)), bound(pair.lever) + 1e-9)
                    << name << ", pair " << pair.i << "-" << pair.j << ", share " << share;
            }
        }
    }
    EXPECT_GT(checked, static_cast<int>(catalogue.size()) / 2);
}

// A motion's samples around three spheres (each step a few milliradians, as
// a trajectory at a control rate): the proof between samples never changes
// the answer on the samples themselves, and where it finds the motion free,
// every configuration on the way is free (the steps it could not prove are
// checked as edges at the resolution given, here finer than the reference).
TEST(Batch, MotionsAreFreeBetweenTheirSamples) {
    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    env.add_obstacle(Sphere{0.08f}, Frame::from_translation(0.35, 0.3, 0.4));
    env.add_obstacle(Sphere{0.06f}, Frame::from_translation(-0.3, 0.4, 0.3));
    env.add_obstacle(Sphere{0.1f}, Frame::from_translation(0.0, -0.45, 0.5));
    BatchWorld world(env, robot);
    std::mt19937 random(5);
    const std::vector<double> pad(6, 1e-6);
    int free = 0, colliding = 0;
    for (int trial = 0; trial < 24; ++trial) {
        const std::vector<double> a = random_position(*robot, random);
        const std::vector<double> b = random_position(*robot, random);
        const int steps = 100;
        std::vector<std::vector<double>> samples;
        for (int k = 0; k <= steps; ++k) {
            std::vector<double> q = a;
            // A curve (not a line), as a trajectory through a blend.
            const double s = static_cast<double>(k) / steps;
            for (std::size_t j = 0; j < q.size(); ++j) q[j] += 0.3 * s * (b[j] - a[j]) + 0.05 * std::sin(3.0 * s + j);
            samples.push_back(q);
        }
        bool edges = true;
        for (int k = 0; k < steps && edges; ++k) {
            edges = testing_support::edge_free_one_by_one(env, robot, samples[k], samples[k + 1], 1e-3);
        }
        for (auto path : BatchWorld::paths()) {
            Validator batch = world.validator(path);
            const bool at_samples = batch.configs_free(samples);
            EXPECT_EQ(batch.motion_free(samples, pad, std::numeric_limits<double>::infinity()), at_samples)
                << "trial " << trial << ", " << to_string(path);
            const bool proven = batch.motion_free(samples, pad, 5e-4);
            if (proven) EXPECT_TRUE(edges) << "trial " << trial << ", " << to_string(path);
            if (edges) EXPECT_TRUE(proven) << "trial " << trial << ", " << to_string(path);
            if (path.path == Path::generic && path.screen == collision::batch::Screen::off) (proven ? free : colliding)++;
        }
    }
    EXPECT_GT(free, 0);
    EXPECT_GT(colliding, 0);
}

// Far from obstacles the lanes check a fraction of a motion's samples; a
// sample that collides is still found, and a pad that cannot be proven
// leaves every sample to be checked.
TEST(Batch, FreeMotionsSkipWithinTheRoom) {
    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    env.add_obstacle(Sphere{0.05f}, Frame::from_translation(-0.6, -0.6, 1.2));
    const std::vector<double> q0 = {0.0, -1.6, 1.2, -1.2, -1.5, 0.0};
    std::vector<std::vector<double>> samples;
    for (int k = 0; k <= 1000; ++k) {
        std::vector<double> q = q0;
        q[0] = 1e-3 * k;
        samples.push_back(q);
    }
    {
        BatchWorld world(env, robot);
        for (auto path : BatchWorld::paths()) {
            Validator batch = world.validator(path);
            ASSERT_TRUE(batch.motion_free(samples, std::vector<double>(6, 1e-6), 0.01));
            EXPECT_LT(batch.lane_checks(), 150u) << to_string(path);
            Validator unproven = world.validator(path);
            ASSERT_TRUE(unproven.motion_free(samples, std::vector<double>(6, 1.0), 0.01));
            EXPECT_GE(unproven.lane_checks(), samples.size()) << to_string(path);
            EXPECT_THROW(batch.motion_free(samples, std::vector<double>(6, -1e-6), 0.01), MorvekError);
            EXPECT_THROW(batch.motion_free(samples, std::vector<double>(6, 0.0), 0.0), MorvekError);
            auto broken = samples;
            broken[500][2] = std::numeric_limits<double>::quiet_NaN();
            EXPECT_THROW(batch.motion_free(broken, std::vector<double>(6, 1e-6), 0.01), MorvekError);
            broken[500].pop_back();
            EXPECT_THROW(batch.motion_free(broken, std::vector<double>(6, 1e-6), 0.01), MorvekError);
        }
    }
    // A grain of sand where the wrist passes at one sample.
    auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    env.add_obstacle(Sphere{0.001f}, arm->calculate_link_frames(samples[370]).back());
    BatchWorld world(env, robot);
    for (auto path : BatchWorld::paths()) {
        Validator batch = world.validator(path);
        EXPECT_FALSE(batch.motion_free(samples, std::vector<double>(6, 1e-6), std::numeric_limits<double>::infinity()))
            << to_string(path);
    }
}

// A step whose samples are free but whose middle collides: a sphere just
// within reach of a capsule where the arm passes under it between two
// samples of a turn of the base. The step is not proven (the room it needs
// reaches the sphere); checked as an edge at the resolution, it collides.
TEST(Batch, AStepThatGrazesIsNotProven) {
    auto robot = Robot::from_model("UniversalUR5e");
    const std::vector<double> q0 = {0.0, -1.6, 1.2, -1.2, -1.5, 0.0};
    constexpr double kStep = 0.06;
    std::vector<std::vector<double>> samples;
    for (int k = 0; k <= 20; ++k) {
        std::vector<double> q = q0;
        q[0] = kStep * k;
        samples.push_back(q);
    }
    std::vector<double> middle = q0;
    middle[0] = 10.5 * kStep;
    // At the middle of step 10, the capsule furthest from the base's axis; a
    // grain of sand above it, just within its reach: the capsule passes under
    // it, its distance growing with the square root of the way it has gone.
    Environment empty(robot);
    const collision::RobotModel& bodies = *empty.scene()->robots.front().model;
    collision::QueryContext context;
    std::vector<collision::PlacedBody> placed;
    context.place(bodies, middle, placed);
    const collision::PlacedBody* far = nullptr;
    double distance = 0.0;
    for (const collision::PlacedBody& body : placed) {
        const Eigen::Vector3d m = 0.5 * (body.segment.a + body.segment.b);
        if (body.is_segment && m.head<2>().norm() > distance) distance = m.head<2>().norm(), far = &body;
    }
    ASSERT_NE(far, nullptr);
    ASSERT_GT(distance, 0.3);
    const Eigen::Vector3d top = far->segment.a.z() > far->segment.b.z() ? far->segment.a : far->segment.b;
    // The height above it where the grain just touches the arm at the middle.
    constexpr float kGrain = 0.001f;
    const auto grain_at = [&](double height) {
        auto env = std::make_unique<Environment>(robot);
        const Eigen::Vector3d at = top + Eigen::Vector3d::UnitZ() * height;
        env->add_obstacle(Sphere{kGrain}, Frame::from_translation(at.x(), at.y(), at.z()));
        return env;
    };
    double touching = 0.0, clear = 0.5;
    for (int i = 0; i < 40; ++i) {
        const double height = 0.5 * (touching + clear);
        (grain_at(height)->collides(robot, middle) ? touching : clear) = height;
    }
    auto scene = grain_at(touching - 2e-4);
    Environment& env = *scene;
    ASSERT_TRUE(env.collides(robot, middle));
    for (const auto& q : samples) ASSERT_FALSE(env.collides(robot, q)) << q[0];
    BatchWorld world(env, robot);
    for (auto path : BatchWorld::paths()) {
        Validator batch = world.validator(path);
        EXPECT_TRUE(batch.configs_free(samples)) << to_string(path);
        EXPECT_TRUE(batch.motion_free(samples, std::vector<double>(6, 1e-6), std::numeric_limits<double>::infinity()))
            << to_string(path);
        EXPECT_FALSE(batch.motion_free(samples, std::vector<double>(6, 1e-6), kStep / 2.0)) << to_string(path);
    }
}

}  // namespace
