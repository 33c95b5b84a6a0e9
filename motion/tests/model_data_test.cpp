/*
 * Checks the built-in robot model catalogue: its order, lookup by class name, the data of each
 * arm, and geometric properties. Those properties are computed with a small forward-kinematics
 * helper. link_frames applies the joint couplings and walks a model's joint chain to give one
 * frame per link plus the flange. segment_distance measures between capsule axes, so the link
 * capsules can be checked apart at the default positions. arms() flattens the two-armed model into
 * its arms, and the parameterised ModelArm suite runs once for each.
 */
#include "../src/kinematics/model_data.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

using morvek::model_data::find_model;
using morvek::model_data::JointKind;
using morvek::model_data::ModelData;
using morvek::model_data::models;

// The included list gives the class names in the order models() must return them.
const std::vector<std::string> kCatalogue = {
#include "model_names.inc"
};

// The translation is applied first, then the rotation Rz(yaw)·Ry(pitch)·Rx(roll) about fixed axes,
// so rpy = {0, 0, pi/2} turns x onto y.
Eigen::Isometry3d pose(const double xyz[3], const double rpy[3]) {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.translate(Eigen::Vector3d(xyz[0], xyz[1], xyz[2]));
    t.rotate(Eigen::AngleAxisd(rpy[2], Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(rpy[1], Eigen::Vector3d::UnitY()) *
             Eigen::AngleAxisd(rpy[0], Eigen::Vector3d::UnitX()));
    return t;
}

// Frames of the links 0..dof followed by the flange, in the robot's base frame, for controller
// joint values q.
std::vector<Eigen::Isometry3d> link_frames(const ModelData& m, std::vector<double> q) {
    // Couplings run in order on a copy of q, and each adds factor times the source joint's value
    // to its target joint. For example, a source at 0.4 with factor f shifts the target by 0.4·f.
    // A later coupling sees the results of earlier ones.
    for (std::size_t i = 0; i < m.couplings_size; ++i) {
        const auto& c = m.couplings[i];
        q[c.joint] += c.factor * q[c.source];
    }
    // out[0] is the base frame, link 0. Each movable joint appends one frame, so out[k] follows
    // the k-th movable joint, and the last entry is the flange after any trailing fixed joints:
    // dof + 2 frames in all.
    Eigen::Isometry3d t = pose(m.base_xyz, m.base_rpy);
    std::vector<Eigen::Isometry3d> out{t};
    std::size_t k = 0;
    for (std::size_t i = 0; i < m.chain_size; ++i) {
        const auto& j = m.chain[i];
        // A fixed joint adds only its origin transform and uses no entry of q, so k counts movable
        // joints only.
        t = t * pose(j.xyz, j.rpy);
        if (j.kind == JointKind::fixed) {
            continue;
        }
        const Eigen::Vector3d axis(j.axis[0], j.axis[1], j.axis[2]);
        if (j.kind == JointKind::prismatic) {
            // The motion is taken in the joint's own frame after its origin transform. Prismatic
            // joints slide along the axis, and revolute or continuous joints turn about it.
            t.translate(q[k] * axis);
        } else {
            t.rotate(Eigen::AngleAxisd(q[k], axis));
        }
        out.push_back(t);
        ++k;
    }
    out.push_back(t);
    return out;
}

double segment_distance(const Eigen::Vector3d& p1, const Eigen::Vector3d& q1, const Eigen::Vector3d& p2,
                        const Eigen::Vector3d& q2) {
    // The distance from a point moving along the first segment to the second segment is convex
    // in its parameter: a ternary search finds the minimum, independently of any closed form.
    const Eigen::Vector3d d2 = q2 - p2;
    const auto distance = [&](double s) {
        const Eigen::Vector3d x = p1 + s * (q1 - p1);
        const double len = d2.squaredNorm();
        // t projects x onto the second segment and is clamped to its ends. A zero-length second
        // segment collapses to its point p2.
        const double t = len > 0 ? std::clamp((x - p2).dot(d2) / len, 0.0, 1.0) : 0.0;
        return (x - (p2 + t * d2)).norm();
    };
    double lo = 0.0, hi = 1.0;
    // Each round keeps two thirds of the interval, so 200 rounds shrink it by (2/3)^200, far below
    // double precision.
    for (int i = 0; i < 200; ++i) {
        const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        if (distance(m1) < distance(m2)) {
            hi = m2;
        } else {
            lo = m1;
        }
    }
    return distance((lo + hi) / 2);
}

// Every single arm, and each arm of the two-armed model.
std::vector<const ModelData*> arms() {
    std::vector<const ModelData*> out;
    for (const ModelData& m : models()) {
        // A model without arms is itself an arm. A two-armed model contributes its arms but not
        // itself.
        if (m.arms_size == 0) {
            out.push_back(&m);
        }
        for (std::size_t i = 0; i < m.arms_size; ++i) {
            out.push_back(&m.arms[i]);
        }
    }
    return out;
}

std::vector<double> default_position(const ModelData& m) {
    // Takes the first dof entries. The array holds seven, and the entries past dof are checked to
    // be zero.
    return {m.default_position, m.default_position + m.dof};
}

TEST(ModelCatalogue, ListsEveryModelInCatalogueOrderAndFindsItByClassName) {
    ASSERT_EQ(models().size(), kCatalogue.size());
    for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
        EXPECT_EQ(models()[i].class_name, kCatalogue[i]);
        EXPECT_EQ(find_model(kCatalogue[i]), &models()[i]);
    }
    // Lookup is exact. The empty name, a shortened name, a lower-case name and a name with a NUL
    // inside the view all miss.
    EXPECT_EQ(find_model(""), nullptr);
    EXPECT_EQ(find_model("FanucM20iD"), nullptr);
    EXPECT_EQ(find_model("fanucm20id25"), nullptr);
    EXPECT_EQ(find_model(std::string_view("UniversalUR5e\0", 14)), nullptr);
}

TEST(ModelCatalogue, TheTwoArmedModelHoldsItsLeftAndRightArm) {
    const ModelData* yumi = find_model("ABBYuMiIRB14000");
    ASSERT_NE(yumi, nullptr);
    ASSERT_EQ(yumi->arms_size, 2u);
    EXPECT_EQ(std::string(yumi->arms[0].arm), "left");
    EXPECT_EQ(std::string(yumi->arms[1].arm), "right");
    EXPECT_EQ(yumi->chain_size, 0u);
    // The two-armed entry has no chain of its own, and its degrees of freedom are the sum of its
    // arms'.
    EXPECT_EQ(yumi->dof, yumi->arms[0].dof + yumi->arms[1].dof);
    // The arms sit left (+y) and right (-y) of the body.
    EXPECT_GT(yumi->arms[0].base_xyz[1], 0.0);
    EXPECT_LT(yumi->arms[1].base_xyz[1], 0.0);
    // At their default positions no link of one arm touches a link of the other. The body is
    // the left arm's link 0; the right arm's base, shoulder and upper arm are mounted on it and
    // touch it wherever the arm turns.
    const auto left = link_frames(yumi->arms[0], default_position(yumi->arms[0]));
    const auto right = link_frames(yumi->arms[1], default_position(yumi->arms[1]));
    for (std::size_t i = 0; i < yumi->arms[0].links_size; ++i) {
        for (std::size_t j = 0; j < yumi->arms[1].links_size; ++j) {
            const auto& a = yumi->arms[0].links[i];
            const auto& b = yumi->arms[1].links[j];
            if (a.link == 0 && b.link <= 2) {
                continue;
            }
            // Each link is a capsule: segment a-b in its link frame with a radius. Two capsules
            // are apart when their axes are farther apart than the sum of the radii.
            const double d = segment_distance(left[a.link] * Eigen::Vector3d(a.a[0], a.a[1], a.a[2]),
                                              left[a.link] * Eigen::Vector3d(a.b[0], a.b[1], a.b[2]),
                                              right[b.link] * Eigen::Vector3d(b.a[0], b.a[1], b.a[2]),
                                              right[b.link] * Eigen::Vector3d(b.b[0], b.b[1], b.b[2]));
            EXPECT_GT(d, a.radius + b.radius) << "left link " << a.link << ", right link " << b.link;
        }
    }
}

TEST(ModelCatalogue, FanucControllersMeasureJ3FromTheHorizontal) {
    for (const ModelData* m : arms()) {
        // rfind at position 0 is a prefix test.
        const bool fanuc = std::string(m->class_name).rfind("Fanuc", 0) == 0;
        // Each Fanuc arm has exactly one coupling, and every other arm has none.
        ASSERT_EQ(m->couplings_size, fanuc ? 1u : 0u) << m->class_name;
        if (!fanuc) {
            continue;
        }
        // Turning J2 alone leaves the forearm (J3 to J5 origin) pointing the same way.
        const auto zero = link_frames(*m, std::vector<double>(6, 0.0));
        const auto tilted = link_frames(*m, {0.0, 0.4, 0.0, 0.0, 0.0, 0.0});
        const Eigen::Vector3d before = zero[5].translation() - zero[3].translation();
        const Eigen::Vector3d after = tilted[5].translation() - tilted[3].translation();
        EXPECT_TRUE(after.isApprox(before, 1e-12)) << m->class_name;
    }
}

TEST(ModelCatalogue, ControlRateIsTheCycleOfTheControllerGeneration) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"UniversalUR10", 125.0}, {"UniversalUR10e", 500.0},  {"UniversalUR5e", 500.0},
        {"FrankaPanda", 1000.0},  {"ABBIRB1200590", 250.0},   {"ABBYuMiIRB14000", 250.0},
        {"FanucM20iD25", 125.0},  {"KukaKR6R700sixx", 250.0}, {"FlexivRizon4S", 1000.0}};
    for (const auto& [name, rate] : cases) {
        ASSERT_NE(find_model(name), nullptr) << name;
        EXPECT_EQ(find_model(name)->control_rate, rate) << name;
    }
}

TEST(ModelCatalogue, OnlyKinovasUnlimitedJointsAreContinuous) {
    for (const ModelData* m : arms()) {
        std::string continuous;
        // k numbers the movable joints from 1, so the string lists the continuous ones. Only
        // KinovaGen37DoF gives "1357", its joints 1, 3, 5 and 7.
        int k = 0;
        for (std::size_t i = 0; i < m->chain_size; ++i) {
            if (m->chain[i].kind != JointKind::fixed) {
                ++k;
                if (m->chain[i].kind == JointKind::continuous) {
                    continuous += std::to_string(k);
                }
            }
        }
        EXPECT_EQ(continuous, std::string(m->class_name) == "KinovaGen37DoF" ? "1357" : "") << m->class_name;
    }
}

TEST(ModelCatalogue, ModelsWithoutPublicDataSayTheyAreApproximated) {
    for (const ModelData& m : models()) {
        // Exactly these two models may have a basis starting with "approximated from ".
        const bool approximated = std::string(m.basis).rfind("approximated from ", 0) == 0;
        const std::string name = m.class_name;
        EXPECT_EQ(approximated, name == "ABBIRB5720125300" || name == "ABBIRB6700155285") << name;
    }
}

class ModelArm : public ::testing::TestWithParam<const ModelData*> {};

TEST_P(ModelArm, ChainIsWellFormed) {
    const ModelData& m = *GetParam();
    EXPECT_GT(std::string(m.maker).size(), 0u);
    EXPECT_GT(std::string(m.basis).size(), 0u);
    EXPECT_GT(m.control_rate, 0.0);
    EXPECT_GT(m.reach, 0.0);
    EXPECT_GT(m.payload, 0.0);
    int movable = 0;
    for (std::size_t i = 0; i < m.chain_size; ++i) {
        const auto& j = m.chain[i];
        SCOPED_TRACE(j.name);
        if (j.kind == JointKind::fixed) {
            continue;
        }
        ++movable;
        // Axes must be unit vectors, and the continuous joints are exactly those with both limits
        // infinite. The velocity, acceleration and jerk limits must rise in that order.
        EXPECT_NEAR(std::hypot(j.axis[0], j.axis[1], j.axis[2]), 1.0, 1e-12);
        EXPECT_LT(j.lower, j.upper);
        EXPECT_EQ(j.kind == JointKind::continuous, std::isinf(j.lower) && std::isinf(j.upper));
        EXPECT_GT(j.velocity, 0.0);
        EXPECT_GT(j.acceleration, j.velocity);
        EXPECT_GT(j.jerk, j.acceleration);
    }
    // The number of movable joints must equal dof, which is 6 or 7.
    EXPECT_EQ(movable, m.dof);
    EXPECT_TRUE(m.dof == 6 || m.dof == 7);
}

TEST_P(ModelArm, ZeroPositionReproducesTheFlangePoseOfTheData) {
    const ModelData& m = *GetParam();
    // back() is the flange frame with every joint at zero.
    const Eigen::Isometry3d flange = link_frames(m, std::vector<double>(m.dof, 0.0)).back();
    const Eigen::Isometry3d expected = pose(m.zero_flange_xyz, m.zero_flange_rpy);
    // The expected figures are given to about six decimals.
    EXPECT_LT((flange.translation() - expected.translation()).cwiseAbs().maxCoeff(), 2e-6);
    // Comparing the rotation matrices entry by entry catches a wrong orientation that the
    // translation alone would miss.
    EXPECT_LT((flange.linear() - expected.linear()).cwiseAbs().maxCoeff(), 2e-6);
}

TEST_P(ModelArm, DefaultPositionIsWithinTheLimitsAndFreeOfSelfCollision) {
    const ModelData& m = *GetParam();
    std::size_t k = 0;
    for (std::size_t i = 0; i < m.chain_size; ++i) {
        if (m.chain[i].kind != JointKind::fixed) {
            // Defaults must lie strictly inside the limits, so a default exactly at a limit fails.
            EXPECT_GT(m.default_position[k], m.chain[i].lower) << m.chain[i].name;
            EXPECT_LT(m.default_position[k], m.chain[i].upper) << m.chain[i].name;
            ++k;
        }
    }
    // Entries from dof up to seven are padding and must be zero.
    for (int i = m.dof; i < 7; ++i) {
        EXPECT_EQ(m.default_position[i], 0.0);
    }
    // There is one capsule per link, from the base link 0 to link dof.
    ASSERT_EQ(m.links_size, static_cast<std::size_t>(m.dof) + 1);
    const auto frames = link_frames(m, default_position(m));
    // The flange points down (YuMi's poses are whole degrees: within 3 degrees).
    EXPECT_LT(frames.back().linear()(2, 2), std::cos(M_PI - 3.0 * M_PI / 180.0));
    for (std::size_t i = 0; i < m.links_size; ++i) {
        const auto& a = m.links[i];
        ASSERT_EQ(a.link, static_cast<int>(i));
        EXPECT_GT(a.radius, 0.0);
        // Adjacent links (j = i + 1) are never checked since they meet at their joint. Every other
        // pair is checked unless skipped_pairs lists it.
        for (std::size_t j = i + 2; j < m.links_size; ++j) {
            const auto& b = m.links[j];
            const bool allowed = std::any_of(m.skipped_pairs, m.skipped_pairs + m.skipped_pairs_size, [&](const auto& p) {
                return p.first == a.link && p.second == b.link;
            });
            if (allowed) {
                continue;
            }
            const double d = segment_distance(frames[a.link] * Eigen::Vector3d(a.a[0], a.a[1], a.a[2]),
                                              frames[a.link] * Eigen::Vector3d(a.b[0], a.b[1], a.b[2]),
                                              frames[b.link] * Eigen::Vector3d(b.a[0], b.a[1], b.a[2]),
                                              frames[b.link] * Eigen::Vector3d(b.b[0], b.b[1], b.b[2]));
            EXPECT_GT(d, a.radius + b.radius) << "links " << a.link << " and " << b.link;
        }
    }
    for (std::size_t i = 0; i < m.skipped_pairs_size; ++i) {
        // Skipped pairs must be ordered, must not be adjacent, and must name links no higher than
        // dof, the last link.
        EXPECT_LT(m.skipped_pairs[i].first + 1, m.skipped_pairs[i].second);
        EXPECT_LE(m.skipped_pairs[i].second, m.dof);
    }
}

std::string arm_name(const ::testing::TestParamInfo<const ModelData*>& info) {
    // The test name joins the class name and the arm, so YuMi's two arms get distinct names.
    return std::string(info.param->class_name) + info.param->arm;
}

INSTANTIATE_TEST_SUITE_P(EveryModel, ModelArm, ::testing::ValuesIn(arms()), arm_name);

}  // namespace
