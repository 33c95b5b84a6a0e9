// The link bodies of the predefined models in the collision world: capsules fitted to the
// makers' collision meshes, the link pairs a self-collision check skips, default positions.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/robots.hpp>

#include "../src/kinematics/model_data.hpp"

namespace {

using namespace morvek;
using model_data::ModelData;

const std::vector<std::string> kModels = {
#include "model_names.inc"
};

double point_segment_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    const Eigen::Vector3d d = b - a;
    const double t = d.squaredNorm() > 0.0 ? std::clamp((p - a).dot(d) / d.squaredNorm(), 0.0, 1.0) : 0.0;
    return (p - (a + t * d)).norm();
}

Eigen::Vector3d vec(const double v[3]) { return {v[0], v[1], v[2]}; }

// Every model's default position is free: no two of its bodies that a self-collision check
// compares touch (and YuMi's arms stay clear of each other and of its body).
TEST(LinkBodies, NoModelsDefaultPositionIsInSelfCollision) {
    for (const std::string& name : kModels) {
        auto robot = Robot::from_model(name);
        Environment env(robot);
        EXPECT_FALSE(env.collides()) << name;
    }
}

struct Offset {
    const char* model;
    int link;
};

// A small ball at the middle of a link's fitted capsule, a place the real arm fills: it
// collides at the default position, although the joint-to-joint capsule that link had
// before (radius 0.02 m + 0.04 × reach + 0.0006 m/kg × payload, 0.75 of it for the wrist)
// misses it.
class FittedBody : public ::testing::TestWithParam<Offset> {};

TEST_P(FittedBody, HoldsWhatTheJointToJointCapsuleMissed) {
    const Offset& c = GetParam();
    const ModelData& m = *model_data::find_model(c.model);
    const model_data::ModelLink& link = m.links[c.link];
    ASSERT_TRUE(link.fitted);
    const Eigen::Vector3d middle = 0.5 * (vec(link.a) + vec(link.b));
    const double ball = 0.005;

    auto robot = std::dynamic_pointer_cast<RobotArm>(Robot::from_model(c.model));
    // The joint-to-joint capsule in the link's frame: from its joint's origin to the next.
    const std::vector<Frame> zero = robot->calculate_link_frames(std::vector<double>(m.dof, 0.0));
    const Eigen::Vector3d next = (zero[c.link].inverse() * zero[c.link + 1]).translation();
    const double r = 0.02 + 0.04 * m.reach + 0.0006 * m.payload;
    const double old_radius = c.link <= m.dof - 3 ? r : 0.75 * r;
    EXPECT_GT(point_segment_distance(middle, Eigen::Vector3d::Zero(), next), old_radius + ball);

    Environment env(robot);
    ASSERT_FALSE(env.collides());
    const Eigen::Vector3d at = robot->link_frames[c.link] * middle;
    env.add_obstacle(Sphere{float(ball)}, Frame::from_translation(at.x(), at.y(), at.z()));
    EXPECT_TRUE(env.collides());
    for (Environment::Engine engine : {Environment::Engine::fast, Environment::Engine::fcl}) {
        env.set_engine(engine);
        EXPECT_TRUE(env.collides(robot->joint_position()));
    }
}

INSTANTIATE_TEST_SUITE_P(LinkBodies, FittedBody,
                         ::testing::Values(Offset{"UniversalUR5e", 2}, Offset{"UniversalUR10e", 2},
                                           Offset{"FrankaPanda", 5}, Offset{"FanucM20iD25", 2},
                                           Offset{"ABBIRB1200590", 3}, Offset{"YaskawaGP12", 4}),
                         [](const auto& info) {
                             return std::string(info.param.model) + "_link" + std::to_string(info.param.link);
                         });

// Every arm of every model.
std::vector<const ModelData*> arms() {
    std::vector<const ModelData*> out;
    for (const ModelData& m : model_data::models()) {
        if (m.arms_size == 0) out.push_back(&m);
        for (std::size_t i = 0; i < m.arms_size; ++i) out.push_back(&m.arms[i]);
    }
    return out;
}

// Neighbouring capsules overlap at the zero position (the arm is one body, without gaps
// between its links) and the last one holds the flange.
TEST(LinkBodies, NeighboursOverlapAtZeroAndTheLastHoldsTheFlange) {
    for (const ModelData* m : arms()) {
        SCOPED_TRACE(std::string(m->class_name) + " " + m->arm);
        std::shared_ptr<RobotArm> robot;
        if (*m->arm == '\0') {
            robot = std::dynamic_pointer_cast<RobotArm>(Robot::from_model(m->class_name));
        } else {
            auto pair = std::dynamic_pointer_cast<robots::DualArm>(Robot::from_model(m->class_name));
            robot = std::string(m->arm) == "left" ? pair->left : pair->right;
        }
        const std::vector<Frame> frames = robot->calculate_link_frames(std::vector<double>(m->dof, 0.0));
        ASSERT_EQ(m->links_size, static_cast<std::size_t>(m->dof) + 1);
        const auto world = [&](const model_data::ModelLink& l, const double p[3]) { return frames[l.link] * vec(p); };
        for (std::size_t k = 0; k + 1 < m->links_size; ++k) {
            const auto& a = m->links[k];
            const auto& b = m->links[k + 1];
            // Segment-segment distance by sampling the first segment finely (both are short).
            double d = INFINITY;
            for (int s = 0; s <= 200; ++s) {
                const Eigen::Vector3d p = world(a, a.a) + (world(a, a.b) - world(a, a.a)) * (s / 200.0);
                d = std::min(d, point_segment_distance(p, world(b, b.a), world(b, b.b)));
            }
            EXPECT_LT(d, a.radius + b.radius) << "links " << a.link << " and " << b.link;
        }
        const auto& last = m->links[m->links_size - 1];
        const Eigen::Vector3d flange = vec(m->zero_flange_xyz);
        EXPECT_LE(point_segment_distance(flange, world(last, last.a), world(last, last.b)), last.radius);
    }
}

// The pairs a model skips are the model's own, set when it is built: a custom robot that is
// given a model's name checks its own bodies. Here links 0 and 2 of a folding arm meet
// (a pair every predefined six-axis model skips).
TEST(LinkBodies, ACustomRobotNamedLikeAModelKeepsItsOwnSelfCollisionPairs) {
    auto robot = make_robot<robots::CustomRobot>(std::vector<JointType>(6, JointType::Revolute));
    robot->model = "UniversalUR5e";
    robot->link_translations = {Frame(), Frame::from_translation(0.5, 0.0, 0.0)};
    const Frame along_x = Frame::from_two_vectors({0.0, 0.0, 1.0}, {1.0, 0.0, 0.0});
    Frame upper = along_x;
    upper.translation() = Eigen::Vector3d(0.25, 0.0, 0.0);
    robot->link_obstacles = {Obstacle(Sphere{0.1f}, Frame(), "FFFFFF", 0.0f, {"link=0"}),
                             Obstacle(Capsule{0.02f, 0.4f}, upper, "FFFFFF", 0.0f, {"link=2"})};
    Environment env(robot);
    EXPECT_FALSE(env.collides({0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    // Folded back, link 2 lies across the base.
    EXPECT_TRUE(env.collides({0.0, M_PI, 0.0, 0.0, 0.0, 0.0}));
}

}  // namespace
