// A trajectory re-targeted from one arm to another: the target's TCP
// follows the source's, sample by sample.

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/error.hpp>
#include <morvek/planner.hpp>
#include <morvek/robots.hpp>

#include "../src/planning/planner/transfer.hpp"

using namespace morvek;
using planning::transfer;

namespace {

// One second of a smooth joint motion of a UR5e, sampled every 10 ms, with
// an id and a motion name.
Trajectory sweep(const std::vector<double>& start, const std::vector<double>& change) {
    // The position blend s = 0.5 - 0.5·cos(πt) is 0 at t = 0 and 1 at t = 1, with zero slope at
    // both ends. The samples therefore run from start to start + change and rest at each end.
    // Velocities and accelerations are left at zero, because the tests check only the values
    // derived for the output.
    Trajectory trajectory(start.size());
    trajectory.id = "sweep-1";
    trajectory.motion = "sweep";
    // k from 0 to 100 inclusive gives 101 samples 10 ms apart. For example, k = 50 gives t = 0.5
    // and s = 0.5, halfway along each joint's change.
    for (int k = 0; k <= 100; ++k) {
        const double t = 0.01 * k;
        const double s = 0.5 - 0.5 * std::cos(3.14159265358979323846 * t);  // rest to rest
        std::vector<double> q(start.size());
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = start[j] + s * change[j];
        trajectory.times.push_back(t);
        trajectory.positions.push_back(q);
        trajectory.velocities.emplace_back(q.size(), 0.0);
        trajectory.accelerations.emplace_back(q.size(), 0.0);
    }
    // The duration is the last sample time, 1.0 s, as the trajectory check expects.
    trajectory.duration = trajectory.times.back();
    return trajectory;
}

// kStart is both the source's first sample and the target's current joint state, so the target
// starts beside a solution of the first pose.
const std::vector<double> kStart = {0.3, -1.2, 1.4, -1.7, -1.5, 0.2};
const std::vector<double> kChange = {0.4, 0.2, -0.3, 0.3, 0.2, 0.5};

// The two arms are separate instances of one model. Shifting the target's base by (0.05, 0.1, 0)
// means equal joint values no longer give equal TCPs, so the transfer must solve inverse
// kinematics for every sample.
struct Arms {
    std::shared_ptr<robots::UniversalUR5e> from = make_robot<robots::UniversalUR5e>();
    std::shared_ptr<robots::UniversalUR5e> to = make_robot<robots::UniversalUR5e>();
    Arms() {
        to->set_base(Frame::from_translation(0.05, 0.1, 0.0), Frame());
        // The target's current joint state is the seed against which the nearest-solution check
        // below compares the first transferred sample.
        to->set_joint_state(kStart);
    }
};

}  // namespace

TEST(TransferTrajectory, TheTargetTcpFollowsTheSourceTcpTimesTheOffset) {
    Arms arms;
    const Trajectory source = sweep(kStart, kChange);
    // The offset multiplies the source TCP on the right, so the 2 cm / 3 cm translation is taken
    // in the TCP's own frame. The identity offset makes the target track the source TCP exactly.
    for (const Frame& offset : {Frame::Identity(), Frame(Frame::from_translation(0.0, 0.02, 0.03))}) {
        const auto result = transfer(source, *arms.from, *arms.to, offset);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        const Trajectory& t = *result;
        EXPECT_NO_THROW(t.check());
        // Times, duration, id and motion name must come through unchanged; only the joint samples
        // are recomputed.
        EXPECT_EQ(t.times, source.times);
        EXPECT_EQ(t.duration, source.duration);
        EXPECT_EQ(t.id, source.id);
        EXPECT_EQ(t.motion, source.motion);
        ASSERT_EQ(t.size(), source.size());
        for (std::size_t i = 0; i < t.size(); ++i) {
            // The target's forward kinematics must reproduce source TCP × offset at every sample.
            // The tolerances are 1e-8 m on translation and 1e-7 on the norm of the rotation-matrix
            // difference.
            const Frame expected = arms.from->calculate_tcp(source.positions[i]) * offset;
            const Frame reached = arms.to->calculate_tcp(t.positions[i]);
            EXPECT_LT((reached.translation() - expected.translation()).norm(), 1e-8) << "sample " << i;
            EXPECT_LT((reached.linear() - expected.linear()).norm(), 1e-7) << "sample " << i;
            // Every transferred joint value must lie within the target arm's own position limits.
            for (std::size_t j = 0; j < 6; ++j) {
                EXPECT_GE(t.positions[i][j], arms.to->min_position[j]);
                EXPECT_LE(t.positions[i][j], arms.to->max_position[j]);
            }
        }
        // The first sample is the solution nearest the target's current position.
        const auto nearest = arms.to->inverse_kinematics_all(arms.from->calculate_tcp(source.positions[0]) * offset,
                                                             arms.to->joint_position());
        // The transfer must have found a solution for the first pose. Its first sample is then
        // compared with the first of all solutions ordered from the target's current position.
        ASSERT_FALSE(nearest.empty());
        for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(t.positions[0][j], nearest.front()[j], 1e-9);
        // Velocities and accelerations: central differences, zero at the ends.
        const std::size_t n = t.size();
        // The end samples must be exactly zero. Inner samples use the 10 ms step: velocity is
        // (p[i+1] − p[i−1]) / 0.02 and acceleration is (p[i+1] − 2p[i] + p[i−1]) / 0.0001. For
        // example, p = 0.100, 0.101, 0.103 gives velocity 0.15 and acceleration 10.
        for (std::size_t j = 0; j < 6; ++j) {
            EXPECT_EQ(t.velocities[0][j], 0.0);
            EXPECT_EQ(t.velocities[n - 1][j], 0.0);
            EXPECT_EQ(t.accelerations[0][j], 0.0);
            EXPECT_EQ(t.accelerations[n - 1][j], 0.0);
            for (std::size_t i = 1; i + 1 < n; ++i) {
                const auto& p = t.positions;
                EXPECT_NEAR(t.velocities[i][j], (p[i + 1][j] - p[i - 1][j]) / 0.02, 1e-9);
                EXPECT_NEAR(t.accelerations[i][j], (p[i + 1][j] - 2 * p[i][j] + p[i - 1][j]) / 1e-4, 1e-6);
            }
        }
    }
}

// With equal bases, equal models, an identity offset and the target resting at kStart, the
// solution nearest each step is the source's own, so every sample returns within 1e-7.
TEST(TransferTrajectory, SameArmSamePlaceGivesTheSourceBack) {
    auto from = make_robot<robots::UniversalUR5e>();
    auto to = make_robot<robots::UniversalUR5e>();
    to->set_joint_state(kStart);
    const Trajectory source = sweep(kStart, kChange);
    const auto result = transfer(source, *from, *to, Frame::Identity());
    ASSERT_TRUE(result.has_value());
    for (std::size_t i = 0; i < source.size(); ++i) {
        for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(result->positions[i][j], source.positions[i][j], 1e-7);
    }
}

// Unreachable poses, jumps, limits and a joint-count mismatch come back as error values with
// codes, while malformed input throws MorvekError.
TEST(TransferTrajectory, FailuresAreInverseKinematicsOrDegreesOfFreedom) {
    Arms arms;
    const Trajectory source = sweep(kStart, kChange);
    // Out of reach.
    auto result = transfer(source, *arms.from, *arms.to, Frame::from_translation(0.0, 0.0, 3.0));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), PlanningError::InverseKinematics.code());
    // A jump of the source between two samples 10 ms apart.
    Trajectory jumping = source;
    // From sample 50 on, joint 0 is raised by 0.5 rad, which is a 0.5 rad step within 10 ms, about
    // 50 rad/s. It is reported as an inverse kinematics failure, not as a separate velocity error.
    for (std::size_t i = 50; i < jumping.size(); ++i) jumping.positions[i][0] += 0.5;
    result = transfer(jumping, *arms.from, *arms.to, Frame::Identity());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), PlanningError::InverseKinematics.code());
    // The same step over a second is within the velocity limits.
    Trajectory slow = jumping;
    // Shifting the later times by 1 s spreads the same 0.5 rad step from t = 0.49 to t = 1.50,
    // about 0.5 rad/s, and the transfer now succeeds.
    for (std::size_t i = 50; i < slow.size(); ++i) slow.times[i] += 1.0;
    slow.duration = slow.times.back();
    EXPECT_TRUE(transfer(slow, *arms.from, *arms.to, Frame::Identity()).has_value());
    // Limits the path leaves.
    auto narrow = make_robot<robots::UniversalUR5e>();
    narrow->set_base(Frame::from_translation(0.05, 0.1, 0.0), Frame());
    narrow->set_joint_state(kStart);
    // Narrowing the last joint's upper limit to 0.3 leaves samples whose solutions fall outside
    // the limits. This is also reported as InverseKinematics.
    narrow->max_position[5] = 0.3;
    result = transfer(source, *arms.from, *narrow, Frame::Identity());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), PlanningError::InverseKinematics.code());
    // A trajectory of another robot.
    Trajectory three(3);
    three.times = {0.0};
    three.positions = {{0.0, 0.0, 0.0}};
    three.velocities = three.accelerations = {{0.0, 0.0, 0.0}};
    result = transfer(three, *arms.from, *arms.to, Frame::Identity());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), PlanningError::DegreesOfFreedom.code());
    // Malformed input throws.
    Trajectory broken = source;
    // Positions one shorter than times make the trajectory malformed, so it throws, as does a NaN
    // in the offset.
    broken.positions.pop_back();
    EXPECT_THROW(transfer(broken, *arms.from, *arms.to, Frame::Identity()), MorvekError);
    Frame nan = Frame::Identity();
    nan.translation().x() = std::nan("");
    EXPECT_THROW(transfer(source, *arms.from, *arms.to, nan), MorvekError);
    // No steps, nothing to follow.
    const auto empty = transfer(Trajectory(6), *arms.from, *arms.to, Frame::Identity());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 0u);
}

TEST(TransferTrajectory, ThroughThePlanner) {
    Arms arms;
    // The planner's transfer_trajectory uses no offset argument here. Its positions must equal the
    // free function's result with an identity offset.
    const Planner planner(std::shared_ptr<Robot>(arms.from));
    const Trajectory source = sweep(kStart, kChange);
    const auto result = planner.transfer_trajectory(source, arms.from, arms.to);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->positions, transfer(source, *arms.from, *arms.to, Frame::Identity())->positions);
    // A null source or target arm must throw a MorvekError of type "planning"; returning at all is
    // reported as a failure.
    for (const auto& [from, to] : {std::pair<std::shared_ptr<RobotArm>, std::shared_ptr<RobotArm>>{nullptr, arms.to},
                                   {arms.from, nullptr}}) {
        try {
            (void)planner.transfer_trajectory(source, from, to);
            ADD_FAILURE() << "accepted";
        } catch (const MorvekError& error) {
            EXPECT_EQ(error.type, "planning");
        }
    }
}
