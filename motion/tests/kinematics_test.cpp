/*
 * Checks KinematicChain against values the test works out itself, for every model in a table. Each
 * Model row becomes a chain through build, often with a base and tool away from the identity. The
 * tests then check four things: forward kinematics against products of joint transforms, the
 * Jacobian and its time derivative against central finite differences, inverse kinematics round
 * trips and solver selection, and the exact text of input errors. Joint values come from
 * JointSampler objects with fixed seeds, so every run draws the same samples. A second table of
 * predefined seven-axis robots compares the swept-joint solver with the numerical one.
 */
#include <morvek/kinematics.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/error.hpp>
#include <morvek/robots.hpp>
#include <morvek/sampler.hpp>

#include "kinematics_models.hpp"

namespace {

using morvek::Frame;
using morvek::IkMethod;
using morvek::JointCoupling;
using morvek::JointSampler;
using morvek::KinematicChain;
using morvek::MorvekError;
using morvek::UrdfJoint;
namespace models = morvek::test_models;

// Serves as the bound on a continuous joint's distance from the reference and as the unit for
// whole-turn offsets of 2 kPi.
constexpr double kPi = 3.14159265358979323846;

// A chain no closed form covers: a prismatic joint, tilted axes and a continuous joint.
UrdfJoint moving(UrdfJoint::Type type, std::array<double, 3> xyz, std::array<double, 3> axis, double limit) {
    // The joint is built as a revolute one with zero origin rotation and limits from -limit to
    // limit, then retyped. Prismatic and continuous joints therefore carry the same fields; for
    // the prismatic entry the limits bound a displacement along its axis.
    UrdfJoint j = models::revolute(xyz, {0.0, 0.0, 0.0}, axis, -limit, limit, 1.0);
    j.type = type;
    return j;
}

// Has six moving joints and two fixed ones, so dof is 6. The fixed joint in the middle checks that
// link frames skip fixed joints, and the axis (1, 1, 1) is not unit length. The flange in its
// Model row follows from the origins alone: x = 0.1 + 0.3 + 0.2 + 0.05 = 0.65, y = 0.02, z = 0.3 +
// 0.2 + 0.1 = 0.6.
const std::vector<UrdfJoint> kOddChain = {
    moving(UrdfJoint::Type::Revolute, {0.0, 0.0, 0.3}, {0.0, 0.0, 1.0}, 2.5),
    moving(UrdfJoint::Type::Prismatic, {0.1, 0.0, 0.0}, {1.0, 0.0, 0.0}, 0.15),
    moving(UrdfJoint::Type::Revolute, {0.0, 0.0, 0.2}, {0.0, 0.6, 0.8}, 2.5),
    models::fixed({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}),
    moving(UrdfJoint::Type::Revolute, {0.3, 0.0, 0.0}, {0.0, 1.0, 0.0}, 2.5),
    moving(UrdfJoint::Type::Continuous, {0.2, 0.0, 0.0}, {1.0, 0.0, 0.0}, 3.0),
    moving(UrdfJoint::Type::Revolute, {0.05, 0.02, 0.0}, {1.0, 1.0, 1.0}, 2.5),
    models::fixed({0.0, 0.0, 0.1}, {0.0, 0.0, 0.0}),
};

// One row per parametrized case; joints points to a vector with static storage, so the row may be
// copied freely.
struct Model {
    const char* name;
    const std::vector<UrdfJoint>* joints;
    // When set, build passes models::fanuc_coupling(), and the chain's third joint value is then
    // the controller's third value plus its second, as the tests further down rebuild it.
    bool fanuc_coupling;
    std::array<double, 3> flange_xyz;  // flange at all-zero joints
    std::array<double, 3> flange_rpy;
    // The solver the chain must pick by itself, and the only closed form set_ik_method may accept
    // for it.
    IkMethod method;
};

// Order matters: ClosedFormModel takes the first four rows, and several tests use rows 0, 1 and 2
// by index.
const Model kModels[] = {
    {"UR5e", &models::kUniversalUR5e, false, {0.8172, 0.2329, 0.0628}, {1.570796, 0.0, 3.141593},
     IkMethod::ParallelWrist},
    {"FanucM20iD25", &models::kFanucM20iD25, true, {1.055, 0.0, 1.48}, {3.141592654, -1.570796327, 0.0},
     IkMethod::OrthoParallel},
    {"ABBIRB1200", &models::kABBIRB1200590, false, {0.533, 0.0, 0.8891}, {0.0, 1.570796, 0.0},
     IkMethod::OrthoParallel},
    {"KukaKR6R700", &models::kKukaKR6R700sixx, false, {0.785, 0.0, 0.435}, {0.0, 1.570796, 0.0},
     IkMethod::OrthoParallel},
    {"FrankaPanda", &models::kFrankaPanda, false, {0.088, 0.0, 0.926}, {3.141593, 0.0, 0.0}, IkMethod::SweptJoint},
    {"OddChain", &kOddChain, false, {0.65, 0.02, 0.6}, {0.0, 0.0, 0.0}, IkMethod::Numerical},
};

// Base and tool default to the identity; without fanuc_coupling an empty JointCoupling is passed.
KinematicChain build(const Model& m, const Frame& base = Frame(), const Frame& tool = Frame()) {
    return KinematicChain::from_urdf(*m.joints, base, tool, m.fanuc_coupling ? models::fanuc_coupling() : JointCoupling{});
}

// A base and tool away from the identity, so that no frame convention hides behind them.
Frame some_base() {
    // Arguments are in the order of the flange entries: three translations, then three angles.
    return Frame::from_euler(0.3, -0.2, 0.5, 0.1, -0.2, 0.7);
}
Frame some_tool() {
    return Frame::from_euler(0.01, 0.02, 0.15, 0.0, 0.3, -0.4);
}

// Draws one value per chain joint inside its limits, in joint order; continuous joints too. Since
// the sampler is shared, any added draw shifts every later sample of that test.
std::vector<double> random_in_limits(const KinematicChain& chain, JointSampler& rng) {
    std::vector<double> q;
    for (const morvek::ChainJoint& j : chain.joints()) q.push_back(rng.draw(j.limits.min_position, j.limits.max_position));
    return q;
}

// Each entry is drawn from [-scale, scale].
std::vector<double> random_vector(std::size_t n, double scale, JointSampler& rng) {
    std::vector<double> v(n);
    for (double& x : v) x = rng.draw(-scale, scale);
    return v;
}

// Returns q + h * d; d must hold at least as many entries as q.
std::vector<double> axpy(const std::vector<double>& q, double h, const std::vector<double>& d) {
    std::vector<double> r = q;
    for (std::size_t i = 0; i < r.size(); ++i) r[i] += h * d[i];
    return r;
}

// Rotation vector of a * b^T, for finite differences of orientations.
Eigen::Vector3d rotation_difference(const Frame& a, const Frame& b) {
    // The Matrix3d copy turns Eigen's product expression into a matrix AngleAxisd can take.
    // AngleAxisd gives an angle in [0, pi], so for the nearby frames at q ± h the result is a
    // small vector of angle 2h times the angular rate, expressed in the world frame.
    const Eigen::AngleAxisd aa(Eigen::Matrix3d(a.linear() * b.linear().transpose()));
    return aa.axis() * aa.angle();
}

// Plain Euclidean distance without wrapping angles, so a joint off by 2 pi counts fully; the
// whole-turn and nearest-solution checks rely on this.
double squared_distance(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
    return d;
}

// Every TEST_P on this fixture runs once per kModels row, named by its name field.
class EveryModel : public ::testing::TestWithParam<Model> {};

INSTANTIATE_TEST_SUITE_P(Kinematics, EveryModel, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EveryModel, FlangeAtZeroMatchesTheDescription) {
    const Model& m = GetParam();
    const KinematicChain chain = build(m);
    const Frame f = chain.tcp(std::vector<double>(chain.dof(), 0.0));
    const Frame expected = Frame::from_euler(m.flange_xyz[0], m.flange_xyz[1], m.flange_xyz[2], m.flange_rpy[0],
                                             m.flange_rpy[1], m.flange_rpy[2]);
    // The tolerances leave room for table values given to only six or seven digits, such as
    // 1.570796.
    EXPECT_LT(f.translational_distance(expected), 1e-4);
    EXPECT_LT(f.angular_distance(expected), 1e-5);
}

TEST_P(EveryModel, LinkFramesAreProductsOfTheJointTransforms) {
    const Model& m = GetParam();
    const KinematicChain chain = build(m, some_base(), some_tool());
    JointSampler rng(5);
    for (int sample = 0; sample < 10; ++sample) {
        const std::vector<double> q = random_in_limits(chain, rng);
        std::vector<double> chain_q = q;
        // link_frames takes controller values, while the rebuilt product needs the chain's joint
        // values, so the coupling is applied by hand first.
        if (m.fanuc_coupling) chain_q[2] += q[1];
        // parent * origin * motion, joint by joint, fixed joints included.
        Eigen::Isometry3d t = some_base();
        std::vector<Eigen::Isometry3d> expected;
        std::size_t k = 0;
        for (const UrdfJoint& j : *m.joints) {
            t = t * Frame::from_euler(j.origin_xyz[0], j.origin_xyz[1], j.origin_xyz[2], j.origin_rpy[0],
                                      j.origin_rpy[1], j.origin_rpy[2]);
            // Normalized as the chain must do itself for an axis such as (1, 1, 1).
            const Eigen::Vector3d axis = Eigen::Vector3d(j.axis[0], j.axis[1], j.axis[2]).normalized();
            // The fixed joint's origin still enters t, but it adds no frame.
            if (j.type == UrdfJoint::Type::Fixed) continue;
            if (j.type == UrdfJoint::Type::Prismatic)
                t = t * Eigen::Translation3d(chain_q[k++] * axis);
            else
                t = t * Eigen::AngleAxisd(chain_q[k++], axis);
            // Entry k is the frame after moving joint k's motion.
            expected.push_back(t);
        }
        // The flange: t after any trailing fixed joints, for the odd chain after its last 0.1 m
        // offset. This entry and the TCP make dof + 2 entries.
        expected.push_back(t);
        expected.push_back(t * some_tool());
        const std::vector<Frame> frames = chain.link_frames(q);
        ASSERT_EQ(frames.size(), expected.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(frames[i].isApprox(expected[i], 1e-12)) << "frame " << i;
    }
}

TEST_P(EveryModel, SolverChosenFromTheGeometry) {
    KinematicChain chain = build(GetParam());
    EXPECT_EQ(chain.ik_method(), GetParam().method);
    // Any chain may use the numerical solver; a closed form only where the geometry fits.
    chain.set_ik_method(IkMethod::Numerical);
    EXPECT_EQ(chain.ik_method(), IkMethod::Numerical);
    // Each closed form is accepted only if it is the automatic choice. The odd chain, whose choice
    // is Numerical, must throw for all three.
    for (IkMethod closed : {IkMethod::OrthoParallel, IkMethod::ParallelWrist, IkMethod::SweptJoint}) {
        if (closed == GetParam().method) {
            chain.set_ik_method(closed);
            EXPECT_EQ(chain.ik_method(), closed);
        } else {
            EXPECT_THROW(chain.set_ik_method(closed), MorvekError);
        }
    }
}

TEST_P(EveryModel, LinkFramesFollowTheBaseAndReuseTheBuffer) {
    const KinematicChain plain = build(GetParam(), Frame(), some_tool());
    const KinematicChain placed = build(GetParam(), some_base(), some_tool());
    JointSampler rng(1);
    // The draw can come from plain, since both chains share joint limits.
    const std::vector<double> q = random_in_limits(plain, rng);
    const std::vector<Frame> frames = placed.link_frames(q);
    const std::vector<Frame> local = plain.link_frames(q);
    // dof joint frames, then the flange, then the TCP.
    ASSERT_EQ(frames.size(), placed.dof() + 2);
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(frames[i].isApprox(Frame(some_base() * local[i]), 1e-12)) << "frame " << i;
    EXPECT_TRUE(frames.back().isApprox(placed.tcp(q), 1e-12));
    // The TCP frame must equal the flange frame at index dof times the tool.
    EXPECT_TRUE(frames.back().isApprox(Frame(frames[placed.dof()] * some_tool()), 1e-12));

    // The overload with an output vector must resize it, whatever size it had.
    std::vector<Frame> reused(3);  // any size: the buffer is resized
    placed.link_frames(q, reused);
    ASSERT_EQ(reused.size(), frames.size());
    // A precision of 0 passes only on exact equality, so both overloads must compute identical
    // numbers.
    EXPECT_TRUE(reused[2].isApprox(frames[2], 0.0));
}

TEST_P(EveryModel, JacobianMatchesFiniteDifferences) {
    const KinematicChain chain = build(GetParam(), some_base(), some_tool());
    JointSampler rng(2);
    const double h = 1e-6;
    for (int sample = 0; sample < 5; ++sample) {
        const std::vector<double> q = random_in_limits(chain, rng);
        // Column i holds the TCP's linear velocity (top three rows) and angular velocity (bottom
        // three), in world coordinates, per unit rate of joint i.
        const KinematicChain::Jacobian J = chain.jacobian(q);
        for (std::size_t i = 0; i < chain.dof(); ++i) {
            std::vector<double> e(chain.dof(), 0.0);
            e[i] = 1.0;
            const Frame plus = chain.tcp(axpy(q, h, e)), minus = chain.tcp(axpy(q, -h, e));
            const Eigen::Vector3d v = (plus.translation() - minus.translation()) / (2 * h);
            const Eigen::Vector3d w = rotation_difference(plus, minus) / (2 * h);
            const auto c = static_cast<Eigen::Index>(i);
            // Central differences with h = 1e-6 carry an error near h squared from truncation and
            // near machine epsilon over h from rounding. Both sit well under 1e-8.
            EXPECT_LT((J.col(c).head<3>() - v).norm(), 1e-8) << "column " << i;
            EXPECT_LT((J.col(c).tail<3>() - w).norm(), 1e-8) << "column " << i;
        }
    }
}

TEST_P(EveryModel, JacobianDerivativeAndTwistDerivativeMatchFiniteDifferences) {
    const KinematicChain chain = build(GetParam(), some_base(), some_tool());
    JointSampler rng(3);
    const double h = 1e-6;
    for (int sample = 0; sample < 5; ++sample) {
        const std::vector<double> q = random_in_limits(chain, rng);
        const std::vector<double> qd = random_vector(chain.dof(), 1.5, rng);
        const std::vector<double> qdd = random_vector(chain.dof(), 3.0, rng);
        const KinematicChain::Jacobian Jd = chain.jacobian_derivative(q, qd);
        // The time derivative of J along qd equals its directional derivative, (J(q + h qd) - J(q
        // - h qd)) / 2h.
        const KinematicChain::Jacobian fd = (chain.jacobian(axpy(q, h, qd)) - chain.jacobian(axpy(q, -h, qd))) / (2 * h);
        EXPECT_LT((Jd - fd).cwiseAbs().maxCoeff(), 1e-7);

        // Along q(t) = q + qd t + qdd t^2 / 2 the twist changes at t = 0 by the TCP acceleration.
        auto twist_at = [&](double t) {
            // Along the path, the joint position is q + qd t + qdd t²/2 and the joint velocity is
            // qd + qdd t. The derivative of the twist at t = 0 is therefore J qdd + Jdot qd.
            return chain.tcp_velocity(axpy(axpy(q, t, qd), 0.5 * t * t, qdd), axpy(qd, t, qdd));
        };
        const Eigen::Matrix<double, 6, 1> expected = (twist_at(h) - twist_at(-h)) / (2 * h);
        // The tolerance is looser than for the Jacobian because qdd reaches 3 and scales the error
        // of the difference.
        EXPECT_LT((chain.tcp_acceleration(q, qd, qdd) - expected).norm(), 1e-6);

        // TCP speed: the TCP point's velocity, by differences of positions.
        const double dt = 1e-6;
        const double expected_speed =
            (chain.tcp(axpy(q, dt, qd)).translation() - chain.tcp(axpy(q, -dt, qd)).translation()).norm() / (2 * dt);
        EXPECT_NEAR(chain.tcp_speed(q, qd), expected_speed, 1e-7);
    }
}

TEST_P(EveryModel, InverseKinematicsRoundTripsToTheNearestSolutionInLimits) {
    const KinematicChain chain = build(GetParam(), some_base(), some_tool());
    // Six-axis closed forms list every branch; a seven-axis arm's solutions are a family.
    const bool closed_form = chain.dof() == 6 && chain.ik_method() != IkMethod::Numerical;
    JointSampler rng(4);
    for (int sample = 0; sample < 100; ++sample) {
        const std::vector<double> q = random_in_limits(chain, rng);
        // The numerical solver starts from the reference: give it one nearby, as a planner would.
        const std::vector<double> reference =
            closed_form ? random_in_limits(chain, rng) : axpy(q, 1.0, random_vector(chain.dof(), 0.3, rng));
        const Frame pose = chain.tcp(q);
        const auto solution = chain.inverse_kinematics(pose, reference);
        ASSERT_TRUE(solution.has_value()) << "sample " << sample;
        const Frame reached = chain.tcp(*solution);
        EXPECT_LE(reached.translational_distance(pose), KinematicChain::kPositionTolerance);
        EXPECT_LE(reached.angular_distance(pose), KinematicChain::kOrientationTolerance);
        for (std::size_t i = 0; i < chain.dof(); ++i) {
            if (chain.joints()[i].type == morvek::ChainJoint::Type::Continuous) {
                // A continuous joint has no limit check. Its value must be the whole-turn copy
                // nearest the reference, so it lies at most half a turn from it.
                EXPECT_LE(std::abs((*solution)[i] - reference[i]), kPi + 1e-9);  // the nearest turn
                continue;
            }
            EXPECT_GE((*solution)[i], chain.joints()[i].limits.min_position);
            EXPECT_LE((*solution)[i], chain.joints()[i].limits.max_position);
        }
        if (!closed_form) continue;
        // Every branch is listed, so nothing listed (and not q itself) is nearer the reference.
        const auto all = chain.inverse_kinematics_all(pose, reference);
        ASSERT_FALSE(all.empty());
        const double best = squared_distance(*solution, reference);
        // The returned solution must be the minimum over the list; 1e-9 allows ties.
        for (const auto& s : all) EXPECT_GE(squared_distance(s, reference), best - 1e-9);
        // q itself solves the pose, so the answer may not be farther from the reference than q.
        EXPECT_LE(best, squared_distance(q, reference) + 1e-9);
        // The list's first entry is the one inverse_kinematics returns.
        EXPECT_LE(squared_distance(all.front(), *solution), 1e-12);
    }
}

// A seven-axis arm has a one-dimensional family of solutions per pose: from a reference near
// the configuration that made the pose, the solver moves along that family towards the
// reference, so its answer is not farther than that configuration (which the family holds)
// unless the start from the reference misses the pose and a restart lands on another family.
TEST(Kinematics, RedundantArmReturnsTheNearestSolutionOfItsFamily) {
    KinematicChain chain = KinematicChain::from_urdf(models::kFrankaPanda, some_base(), some_tool());
    // Forces the numerical solver, although the chain would pick SweptJoint by itself.
    chain.set_ik_method(IkMethod::Numerical);
    JointSampler rng(8);
    // Counts rather than per-sample checks, since a restart may land on another family.
    int not_farther = 0, nearer = 0;
    for (int sample = 0; sample < 60; ++sample) {
        const std::vector<double> q = random_in_limits(chain, rng);
        const std::vector<double> reference = axpy(q, 1.0, random_vector(chain.dof(), 0.3, rng));
        const Frame pose = chain.tcp(q);
        const auto solution = chain.inverse_kinematics(pose, reference);
        ASSERT_TRUE(solution.has_value()) << "sample " << sample;
        const double d = squared_distance(*solution, reference), d_q = squared_distance(q, reference);
        // The comparisons add 1 or 0.
        not_farther += d <= d_q + 1e-9;
        // Nearer means at least 1 % closer in squared distance.
        nearer += d < 0.99 * d_q;
        // One answer is the nearest of those found: the full list never holds a nearer one
        // from the same start, and holds this one.
        const auto all = chain.inverse_kinematics_all(pose, reference);
        bool listed = false;
        for (const auto& s : all) listed = listed || squared_distance(s, *solution) < 1e-12;
        EXPECT_TRUE(listed) << "sample " << sample;
    }
    // At most 3 of the 60 answers may be farther than q.
    EXPECT_GE(not_farther, 57);
    // At least 15 of the 60 answers must be clearly nearer than q.
    EXPECT_GE(nearer, 15);  // references off the family: the answer moved towards them
}

// The catalogue's seven-axis arms: those with a shoulder (axes 1 to 3 meeting) and axes 5 and 6
// meeting sweep their last joint; the others keep the numerical solver.
struct SevenAxisModel {
    const char* name;
    // The captureless lambdas in the table convert to this function pointer, and each test gets a
    // fresh chain.
    KinematicChain (*chain)();
    IkMethod method;
};

const SevenAxisModel kSevenAxisModels[] = {
    {"FrankaPanda", [] { return morvek::robots::FrankaPanda().chain(); }, IkMethod::SweptJoint},
    {"KukaIiwa7", [] { return morvek::robots::KukaIiwa7().chain(); }, IkMethod::SweptJoint},
    {"UfactoryXArm7", [] { return morvek::robots::UfactoryXArm7().chain(); }, IkMethod::SweptJoint},
    {"KinovaGen37DoF", [] { return morvek::robots::KinovaGen37DoF().chain(); }, IkMethod::Numerical},
    {"FlexivRizon4", [] { return morvek::robots::FlexivRizon4().chain(); }, IkMethod::Numerical},
    {"ABBYuMiLeft", [] { return morvek::robots::ABBYuMiIRB14000::Arm("left").chain(); }, IkMethod::Numerical},
};

class SevenAxis : public ::testing::TestWithParam<SevenAxisModel> {};

INSTANTIATE_TEST_SUITE_P(Kinematics, SevenAxis, ::testing::ValuesIn(kSevenAxisModels),
                         [](const auto& info) { return std::string(info.param.name); });

// From random references (far from the configuration that made the pose): every answer
// reproduces the pose within the limits and is listed by inverse_kinematics_all; against the
// numerical solver's answers (which stop on the first family met) the swept answers are at
// least as near in most cases and nearer on the whole.
TEST_P(SevenAxis, SweptFormAgreesWithForwardKinematicsAndIsNearer) {
    KinematicChain chain = GetParam().chain();
    ASSERT_EQ(chain.ik_method(), GetParam().method);
    // Numerical rows only check the automatic choice above.
    if (chain.ik_method() != IkMethod::SweptJoint) return;
    chain.set_base(some_base());
    chain.set_flange_to_tcp(some_tool());
    // The copy is taken after base and tool are set, so both solvers work with the same frames.
    KinematicChain numerical = chain;
    numerical.set_ik_method(IkMethod::Numerical);
    JointSampler rng(9);
    // A positive gain means the swept answer is nearer the reference.
    std::vector<double> gain;  // numerical answer's distance minus the swept answer's
    const int samples = 150;
    for (int sample = 0; sample < samples; ++sample) {
        const std::vector<double> q = random_in_limits(chain, rng);
        const std::vector<double> reference = random_in_limits(chain, rng);
        const Frame pose = chain.tcp(q);
        const auto solution = chain.inverse_kinematics(pose, reference);
        ASSERT_TRUE(solution.has_value()) << "sample " << sample;
        const Frame reached = chain.tcp(*solution);
        EXPECT_LE(reached.translational_distance(pose), KinematicChain::kPositionTolerance) << "sample " << sample;
        EXPECT_LE(reached.angular_distance(pose), KinematicChain::kOrientationTolerance) << "sample " << sample;
        for (std::size_t i = 0; i < chain.dof(); ++i) {
            EXPECT_GE((*solution)[i], chain.joints()[i].limits.min_position) << "sample " << sample;
            EXPECT_LE((*solution)[i], chain.joints()[i].limits.max_position) << "sample " << sample;
        }
        const auto all = chain.inverse_kinematics_all(pose, reference);
        bool listed = false;
        for (const auto& s : all) listed = listed || squared_distance(s, *solution) < 1e-12;
        EXPECT_TRUE(listed) << "sample " << sample;
        // Samples where the numerical solver finds nothing add no gain.
        if (const auto other = numerical.inverse_kinematics(pose, reference))
            gain.push_back(std::sqrt(squared_distance(*other, reference)) -
                           std::sqrt(squared_distance(*solution, reference)));
    }
    // Allows at most two numerical failures in 150.
    ASSERT_GE(gain.size(), static_cast<std::size_t>(samples - 2));
    std::sort(gain.begin(), gain.end());
    EXPECT_GE(gain[gain.size() * 6 / 10], -1e-6);  // not farther in 60 % of the cases or more
    double total = 0.0;
    for (double g : gain) total += g;
    // The sum of all gains must be positive.
    EXPECT_GT(total, 0.0);  // nearer on the whole
}

// On the reference's own family and with the reference a solution, the answer is the reference.
TEST_P(SevenAxis, SolutionAsReferenceIsReturned) {
    KinematicChain chain = GetParam().chain();
    // The tool stays the identity here; only the base is moved.
    chain.set_base(some_base());
    JointSampler rng(10);
    for (int sample = 0; sample < 40; ++sample) {
        const std::vector<double> q = random_in_limits(chain, rng);
        const auto solution = chain.inverse_kinematics(chain.tcp(q), q);
        ASSERT_TRUE(solution.has_value()) << "sample " << sample;
        // Given a reference that already solves the pose, the answer must be that reference within
        // 1e-6.
        EXPECT_LE(std::sqrt(squared_distance(*solution, q)), 1e-6) << "sample " << sample;
    }
}

// With the last joint at a limit the sweep starts there and takes its slopes from one side
// only: a reference that solves the pose is still returned, and from references elsewhere
// the answer is valid and listed.
TEST_P(SevenAxis, LastJointAtALimitStartsTheSweepThere) {
    KinematicChain chain = GetParam().chain();
    if (chain.ik_method() != IkMethod::SweptJoint) return;
    chain.set_base(some_base());
    // The seventh joint, the one the swept form moves through its range.
    const morvek::JointLimits& last = chain.joints()[6].limits;
    JointSampler rng(12);
    for (int sample = 0; sample < 40; ++sample) {
        std::vector<double> q = random_in_limits(chain, rng);
        // Even samples put the last joint at its lower limit, odd ones at its upper limit.
        q[6] = sample % 2 == 0 ? last.min_position : last.max_position;
        const Frame pose = chain.tcp(q);
        const auto same = chain.inverse_kinematics(pose, q);
        ASSERT_TRUE(same.has_value()) << "sample " << sample;
        EXPECT_LE(std::sqrt(squared_distance(*same, q)), 1e-6) << "sample " << sample;

        std::vector<double> reference = random_in_limits(chain, rng);
        // The reference shares the limit value, so the sweep starts at that limit.
        reference[6] = q[6];
        const auto solution = chain.inverse_kinematics(pose, reference);
        ASSERT_TRUE(solution.has_value()) << "sample " << sample;
        EXPECT_LE(chain.tcp(*solution).translational_distance(pose), KinematicChain::kPositionTolerance);
        EXPECT_LE(chain.tcp(*solution).angular_distance(pose), KinematicChain::kOrientationTolerance);
        bool listed = false;
        for (const auto& s : chain.inverse_kinematics_all(pose, reference))
            listed = listed || squared_distance(s, *solution) < 1e-12;
        EXPECT_TRUE(listed) << "sample " << sample;
    }
}

// A path walked in small steps stays on its solution: from the previous step's joints the
// next pose is reached nearby, also where the shoulder's joints 1 and 3 are nearly in line
// (joint 2 near 0), where the swept joint's branches split their motion arbitrarily.
TEST(Kinematics, SmallStepFromANearbyReferenceStaysNearby) {
    // A predefined chain with identity base and tool.
    const KinematicChain chain = morvek::robots::FrankaPanda().chain();
    // Joint 2 crosses 0 on the way from a to b.
    const std::vector<double> a{-0.05, -0.05, -0.03, -2.04, 0.0, 1.88, 0.44};
    const std::vector<double> b{-0.06, 0.05, -0.04, -2.03, -0.01, 1.885, 0.43};
    std::vector<double> previous = a, next(a.size());
    for (int k = 1; k <= 100; ++k) {
        // Each step moves joint 2 by 0.001 rad, from -0.05 to 0.05; at k = 50 it is exactly 0.
        for (std::size_t j = 0; j < a.size(); ++j) next[j] = a[j] + k / 100.0 * (b[j] - a[j]);
        const auto solution = chain.inverse_kinematics(chain.tcp(next), previous);
        ASSERT_TRUE(solution.has_value()) << "step " << k;
        // An answer within 0.01 rad of the joints that made the pose shows the solver stayed on
        // the same branch.
        for (std::size_t j = 0; j < next.size(); ++j) ASSERT_NEAR((*solution)[j], next[j], 0.01) << "step " << k;
        // The next step starts from the solver's answer, not from next, as a planner would.
        previous = *solution;
    }
}

TEST_P(EveryModel, UnreachablePoseHasNoSolution) {
    const KinematicChain chain = build(GetParam());
    // A target 5 m out along x, which every model must fail to reach.
    const Frame far = Frame::from_euler(5.0, 0.0, 0.5, 0.0, 0.0, 0.0);
    const std::vector<double> reference(chain.dof(), 0.1);
    EXPECT_FALSE(chain.inverse_kinematics(far, reference).has_value());
    EXPECT_TRUE(chain.inverse_kinematics_all(far, reference).empty());
}

class ClosedFormModel : public ::testing::TestWithParam<Model> {};

// The first four rows: the six-axis models with a closed form.
INSTANTIATE_TEST_SUITE_P(Kinematics, ClosedFormModel, ::testing::ValuesIn(kModels, kModels + 4),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ClosedFormModel, SingularWristKeepsTheReferencesSplit) {
    // Wrist straight (joint 5 at zero): only the sum of the joints 4 and 6 is defined; the
    // solution keeps the reference's split rather than an arbitrary one.
    ASSERT_NE(GetParam().method, IkMethod::Numerical);
    const KinematicChain chain = build(GetParam(), some_base(), some_tool());
    // Joint 5 is 0, and joints 4 and 6 are 0.3 and -0.3. Any split with the same sum reaches the
    // pose, but only the reference's own split passes the 1e-7 check.
    const std::vector<double> q{0.2, -0.5, 0.3, 0.3, 0.0, -0.3};
    const auto s = chain.inverse_kinematics(chain.tcp(q), q);
    ASSERT_TRUE(s.has_value());
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR((*s)[i], q[i], 1e-7) << "joint " << i;
}

TEST(Kinematics, FanucJointValuesAreTheControllers) {
    // Row 1 is the coupled model; chain_values reads the same joints without coupling, base or
    // tool.
    const KinematicChain coupled = build(kModels[1]);
    const KinematicChain chain_values = KinematicChain::from_urdf(models::kFanucM20iD25);
    const std::vector<double> controller{0.1, 0.4, -0.3, 0.2, 0.5, -0.6};
    std::vector<double> chain = controller;
    // The third chain value becomes -0.3 + 0.4 = 0.1.
    chain[2] += controller[1];
    EXPECT_TRUE(coupled.tcp(controller).isApprox(chain_values.tcp(chain), 1e-14));
    // Exact equality: to_chain must compute the same single addition.
    EXPECT_EQ(coupled.to_chain(controller), chain);
    const std::vector<double> back = coupled.to_controller(chain);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(back[i], controller[i], 1e-15);

    // Controller J3 is the forearm's angle to the horizontal: raising J2 alone keeps it.
    const std::vector<Frame> a = coupled.link_frames({0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    // Controller J3 stays 0, so the coupling sets chain joint 3 to 0.7. In this model that undoes
    // joint 2's turn of the frame after joint 3.
    const std::vector<Frame> b = coupled.link_frames({0.0, 0.7, 0.0, 0.0, 0.0, 0.0});
    EXPECT_TRUE(a[3].linear().isApprox(b[3].linear(), 1e-14));
}

TEST(Kinematics, WholeTurnsFollowTheReference) {
    const KinematicChain ur = build(kModels[0]);  // joints 1, 2, 4, 5, 6 turn +-2 pi
    const std::vector<double> q{-0.3, -1.2, 1.0, -0.5, 0.8, 0.4};
    std::vector<double> reference = q;
    // The copy of q[0] nearest this reference is q[0] + 2 pi, which is 0.05 away, rather than
    // q[0], which is 2 pi - 0.05 away.
    reference[0] += 2 * kPi - 0.05;
    reference[5] -= 2 * kPi;
    const auto s = ur.inverse_kinematics(ur.tcp(q), reference);
    ASSERT_TRUE(s.has_value());
    EXPECT_NEAR((*s)[0], q[0] + 2 * kPi, 1e-9);
    EXPECT_NEAR((*s)[5], q[5] - 2 * kPi, 1e-9);
    // Joint 3 (index 2) is not among the whole-turn joints, so it keeps q's value.
    EXPECT_NEAR((*s)[2], q[2], 1e-9);
}

TEST(Kinematics, OrientationDeviationIsTheAngleOfTheTcpZAxis) {
    const KinematicChain abb = build(kModels[2]);  // at zero the TCP's z axis points along world x
    const std::vector<double> zero(6, 0.0);
    // The target direction need not be unit length, as the 2.0 entry shows. Opposite directions
    // give pi.
    EXPECT_NEAR(abb.orientation_deviation(zero, {0.0, 0.0, 1.0}), kPi / 2, 1e-12);
    EXPECT_NEAR(abb.orientation_deviation(zero, {2.0, 0.0, 0.0}), 0.0, 1e-12);
    EXPECT_NEAR(abb.orientation_deviation(zero, {-1.0, 0.0, 0.0}), kPi, 1e-12);
}

// One bad call: call runs on a chain, and message is the exact text the error must carry.
struct BadInput {
    const char* name;
    std::function<void(const KinematicChain&)> call;
    const char* message;
};

const std::vector<double> kFive(5, 0.0);
const std::vector<double> kSix(6, 0.0);
// NaN in the third entry; kInf puts infinity in the sixth.
const std::vector<double> kNan{0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 0.0};
const std::vector<double> kInf{0.0, 0.0, 0.0, 0.0, 0.0, std::numeric_limits<double>::infinity()};

// Every case runs on the six-joint chain from row 0, so the expected messages name 6 values.
const BadInput kBadInputs[] = {
    {"ShortPosition", [](const KinematicChain& c) { c.tcp(kFive); }, "Joint position must hold 6 values, got 5."},
    {"LongPosition", [](const KinematicChain& c) { c.link_frames(std::vector<double>(7, 0.0)); },
     "Joint position must hold 6 values, got 7."},
    {"NanPosition", [](const KinematicChain& c) { c.jacobian(kNan); }, "Joint position must hold finite numbers."},
    {"ShortVelocity", [](const KinematicChain& c) { c.tcp_speed(kSix, kFive); },
     "Joint velocity must hold 6 values, got 5."},
    {"InfiniteVelocity", [](const KinematicChain& c) { c.jacobian_derivative(kSix, kInf); },
     "Joint velocity must hold finite numbers."},
    {"ShortAcceleration", [](const KinematicChain& c) { c.tcp_acceleration(kSix, kSix, kFive); },
     "Joint acceleration must hold 6 values, got 5."},
    {"DeviationPosition", [](const KinematicChain& c) { c.orientation_deviation(kFive, {0.0, 0.0, 1.0}); },
     "Joint position must hold 6 values, got 5."},
    {"ZeroTarget", [](const KinematicChain& c) { c.orientation_deviation(kSix, {0.0, 0.0, 0.0}); },
     "The target direction must be a finite non-zero vector."},
    {"ShortReference", [](const KinematicChain& c) { c.inverse_kinematics(Frame(), kFive); },
     "Reference configuration must hold 6 values, got 5."},
    {"NanReference", [](const KinematicChain& c) { c.inverse_kinematics_all(Frame(), kNan); },
     "Reference configuration must hold finite numbers."},
    {"NanTarget",
     [](const KinematicChain& c) { c.inverse_kinematics(Frame::from_matrix({std::nan(""), 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                                                            1, 0, 0, 0, 0, 1}), kSix); },
     "The target pose must be finite."},
};

class BadInputs : public ::testing::TestWithParam<BadInput> {};

INSTANTIATE_TEST_SUITE_P(Kinematics, BadInputs, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BadInputs, RaiseNamingTheExpectedLength) {
    // Row 0, with 6 joints, which the expected messages assume.
    const KinematicChain chain = build(kModels[0]);
    try {
        GetParam().call(chain);
        // Reached only if no error is thrown; an exception of any other type escapes and fails the
        // test.
        FAIL() << "no error";
    } catch (const MorvekError& e) {
        // Every error here must carry the type "kinematics".
        EXPECT_EQ(e.type, "kinematics");
        EXPECT_EQ(e.message, GetParam().message);
    }
}

TEST(Kinematics, ChainsRefuseBrokenDefinitions) {
    morvek::ChainJoint zero_axis;
    zero_axis.axis = Eigen::Vector3d::Zero();
    // A zero axis has no direction to normalize.
    EXPECT_THROW(KinematicChain({zero_axis}), MorvekError);
    // A chain needs at least one joint.
    EXPECT_THROW(KinematicChain(std::vector<morvek::ChainJoint>{}), MorvekError);
    // Each coupling here must be refused: one names index 6, which the six-joint model lacks, and
    // the other has joint 1 appear in two couplings.
    EXPECT_THROW(KinematicChain::from_urdf(models::kFanucM20iD25, Frame(), Frame(), JointCoupling{{{2, 6, 1.0}}}),
                 MorvekError);
    EXPECT_THROW(KinematicChain::from_urdf(models::kFanucM20iD25, Frame(), Frame(),
                                           JointCoupling{{{2, 1, 1.0}, {1, 0, 1.0}}}),
                 MorvekError);
}

}  // namespace
