// One robot queried from several threads at once: forward and inverse kinematics read the arm
// and never write it, so every thread gets exactly the answers of a single thread. (Run under
// `make asan` as well; the design argument is in robot.hpp and kinematics.hpp.)

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/robots.hpp>
#include <morvek/sampler.hpp>

using namespace morvek;

namespace {

struct Answers {
    std::vector<Frame> tcp;
    std::vector<std::vector<Frame>> links;
    std::vector<std::optional<std::vector<double>>> ik;
    std::vector<std::size_t> ik_all;
};

// The queries of one thread: positions in the order given, a pose for each from forward
// kinematics, then inverse kinematics of that pose from a reference.
Answers ask(const RobotArm& arm, const std::vector<std::vector<double>>& positions,
            const std::vector<std::vector<double>>& references) {
    Answers a;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        a.tcp.push_back(arm.calculate_tcp(positions[k]));
        a.links.push_back(arm.calculate_link_frames(positions[k]));
        a.ik.push_back(arm.inverse_kinematics(a.tcp.back(), references[k]));
        a.ik_all.push_back(arm.inverse_kinematics_all(a.tcp.back(), references[k]).size());
    }
    return a;
}

void expect_same(const Answers& a, const Answers& b) {
    ASSERT_EQ(a.tcp.size(), b.tcp.size());
    for (std::size_t k = 0; k < a.tcp.size(); ++k) {
        EXPECT_EQ(a.tcp[k].matrix(), b.tcp[k].matrix()) << k;
        ASSERT_EQ(a.links[k].size(), b.links[k].size());
        for (std::size_t l = 0; l < a.links[k].size(); ++l) EXPECT_EQ(a.links[k][l].matrix(), b.links[k][l].matrix());
        EXPECT_EQ(a.ik[k], b.ik[k]) << k;
        EXPECT_EQ(a.ik_all[k], b.ik_all[k]) << k;
    }
}

void run_threads(const RobotArm& arm, int count) {
    JointSampler sampler(17);
    std::vector<std::vector<double>> positions, references;
    for (int k = 0; k < count; ++k) {
        positions.push_back(sampler.sample(arm.min_position, arm.max_position));
        references.push_back(sampler.sample(arm.min_position, arm.max_position));
    }
    const Answers expected = ask(arm, positions, references);
    int solved = 0;
    for (const auto& solution : expected.ik) solved += solution.has_value();
    EXPECT_GE(2 * solved, count);  // the comparison below covers found solutions, not only misses

    constexpr int kThreads = 4;
    std::vector<Answers> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { answers[static_cast<std::size_t>(t)] = ask(arm, positions, references); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const Answers& a : answers) expect_same(expected, a);
}

}  // namespace

TEST(RobotThreads, ClosedFormArmAnswersAlikeOnEveryThread) {
    auto arm = make_robot<robots::UniversalUR5e>();
    arm->set_flange_to_tcp(Frame::from_euler(0.0, 0.0, 0.1, 0.0, 0.0, 0.3));
    arm->min_position[0] = -1.0;  // limits reach inverse kinematics as arguments
    run_threads(*arm, 24);
}

TEST(RobotThreads, NumericalArmAnswersAlikeOnEveryThread) {
    auto arm = make_robot<robots::FrankaPanda>();
    run_threads(*arm, 8);
}

// Members assigned since the chain was stored: every query builds its own chain and none
// writes the arm (the stored chain is brought in step only by update_kinematics).
TEST(RobotThreads, CustomRobotWithChangedMembersAnswersAlikeOnEveryThread) {
    auto robot = make_robot<robots::CustomRobot>(std::vector<JointType>(3, JointType::Revolute));
    robot->link_translations = {Frame(), Frame::from_translation(0.0, 0.0, 0.5), Frame::from_translation(0.4, 0.0, 0.0)};
    robot->joint_axes = {{0.0, 0.0, 1.0}, {0.0, 1.0, 0.0}, {0.0, 1.0, 0.0}};
    robot->flange_to_tcp = Frame::from_translation(0.1, 0.0, 0.0);
    const Frame before = robot->calculate_tcp({0.0, 0.0, 0.0});
    EXPECT_TRUE(before.translation().isApprox(Eigen::Vector3d(0.5, 0.0, 0.5)));
    run_threads(*robot, 8);
    robot->update_kinematics();
    EXPECT_EQ(robot->calculate_tcp({0.0, 0.0, 0.0}).matrix(), before.matrix());
}
