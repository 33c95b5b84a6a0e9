/*
 * Tests morvek::Frame, an Eigen rigid transform, through its factories and conversions. from_euler
 * builds Rz(c)·Ry(b)·Rx(a) with a translation, and to_euler inverts it, also at gimbal lock and
 * with signed zeros. from_matrix and to_matrix keep 16 column-major values bit for bit.
 * from_quaternion normalises its input, and from_two_vectors turns one direction onto another.
 * interpolate moves translation linearly and rotation along the shortest arc. Factories given
 * non-finite or zero input throw a MorvekError of type "frame", and Twist is checked for the order
 * of its components.
 */
#include <morvek/frame.hpp>
#include <morvek/twist.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/error.hpp>

namespace {

using morvek::Frame;

constexpr double kPi = 3.14159265358979323846;

// The reference rotation applies a about x, then b about y, then c about z (the product reads
// right to left); from_euler must reproduce this convention.
Eigen::Matrix3d rz_ry_rx(double a, double b, double c) {
    return (Eigen::AngleAxisd(c, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// A proper rotation: finite, orthonormal to 1e-12 and with determinant +1, which rules out
// reflections.
void expect_rotation(const Frame& f) {
    const Eigen::Matrix3d r = f.linear();
    EXPECT_TRUE(r.allFinite());
    EXPECT_TRUE((r.transpose() * r).isIdentity(1e-12));
    EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
}

struct EulerCase {
    double a, b, c;
};

class EulerRoundTrip : public ::testing::TestWithParam<EulerCase> {};

TEST_P(EulerRoundTrip, FromEulerIsRzRyRxAndToEulerInvertsIt) {
    const auto [a, b, c] = GetParam();
    const Frame f = Frame::from_euler(1.0, -2.0, 3.5, a, b, c);
    EXPECT_TRUE(f.linear().isApprox(rz_ry_rx(a, b, c), 1e-14));
    EXPECT_EQ(f.translation(), Eigen::Vector3d(1.0, -2.0, 3.5));
    const auto e = f.to_euler();
    // Translation comes back exactly; the angles only need to be within 1e-12.
    EXPECT_EQ(e[0], 1.0);
    EXPECT_EQ(e[1], -2.0);
    EXPECT_EQ(e[2], 3.5);
    EXPECT_NEAR(e[3], a, 1e-12);
    EXPECT_NEAR(e[4], b, 1e-12);
    EXPECT_NEAR(e[5], c, 1e-12);
}

// b stays inside (-pi/2, pi/2) and a and c inside [-pi, pi], so these are the angles to_euler must
// return; a = kPi tests the edge of that range.
INSTANTIATE_TEST_SUITE_P(PrincipalRange, EulerRoundTrip,
                         ::testing::Values(EulerCase{0.1, 0.2, 0.3}, EulerCase{-0.1, 0.0, 0.0},
                                           EulerCase{0.0, -1.2, 0.0}, EulerCase{0.0, 0.0, 3.0},
                                           EulerCase{3.1, 1.5, -3.1}, EulerCase{-2.5, -1.5, 2.9},
                                           EulerCase{kPi, 0.0, 0.0}, EulerCase{1e-9, -1e-9, 1e-9}));

TEST(Frame, ToEulerReportsPositiveZeroAngles) {
    // Each frame has the identity rotation, reached through negative zeros, a negative
    // translation, or the quaternion w = -1, which is the same rotation as +1. All must give +0.0
    // angles.
    for (const Frame& f : {Frame(), Frame::from_euler(0, 0, 0, -0.0, -0.0, -0.0), Frame::from_translation(-1, 0, 0),
                           Frame::from_quaternion(0, 0, 0, -1, 0, 0, 0)}) {
        const auto e = f.to_euler();
        for (int i = 3; i < 6; ++i) {
            EXPECT_EQ(e[i], 0.0);
            EXPECT_FALSE(std::signbit(e[i])) << "angle " << i;
        }
    }
}

// At b = ±pi/2 only a combination of a and c is fixed, so the rebuilt rotation is compared instead
// of the angles, and b is checked only to 1e-7.
TEST(Frame, ToEulerAtGimbalLockReproducesTheRotation) {
    for (double b : {kPi / 2, -kPi / 2}) {
        const Frame f = Frame::from_euler(0, 0, 0, 0.4, b, -1.1);
        const auto e = f.to_euler();
        EXPECT_NEAR(e[4], b, 1e-7);
        const Frame back = Frame::from_euler(e[0], e[1], e[2], e[3], e[4], e[5]);
        EXPECT_TRUE(back.linear().isApprox(f.linear(), 1e-9)) << back.matrix() << "\n" << f.matrix();
    }
}

TEST(Frame, MatrixValuesAreColumnByColumnAndVerbatim) {
    std::array<double, 16> data{};
    for (int k = 0; k < 16; ++k) {
        data[k] = k + 0.5;
    }
    // NaN never compares equal, so the per-element loop skips index 3 and the memcmp below covers
    // it.
    data[3] = std::numeric_limits<double>::quiet_NaN();
    data[5] = -0.0;
    data[7] = std::numeric_limits<double>::denorm_min();
    const Frame f = Frame::from_matrix(data);
    for (int k = 0; k < 16; ++k) {
        if (k != 3) {
            // k % 4 is the row and k / 4 the column, so the 16 values are read column by column.
            EXPECT_EQ(f.matrix()(k % 4, k / 4), data[k]) << k;
        }
    }
    const auto back = f.to_matrix();
    EXPECT_EQ(std::memcmp(back.data(), data.data(), sizeof data), 0);  // bit for bit, NaN and -0.0 included
}

TEST(Frame, IdentityAndTranslation) {
    EXPECT_TRUE(Frame().matrix().isIdentity(0.0));
    EXPECT_TRUE(Frame::Identity().matrix().isIdentity(0.0));
    const Frame t = Frame::from_translation(1, 2, 3);
    EXPECT_EQ(t.translation(), Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(t.linear().isIdentity(0.0));
    EXPECT_EQ(t.x(), 1.0);
    EXPECT_EQ(t.y(), 2.0);
    EXPECT_EQ(t.z(), 3.0);
}

TEST(Frame, FromQuaternionNormalises) {
    // cos(0.25) + sin(0.25)k is a 0.5 rad turn about z; the fourth argument is w.
    const Frame unit = Frame::from_quaternion(1, 2, 3, std::cos(0.25), 0, 0, std::sin(0.25));
    // Scaled by 4, it must give the same frame once normalised.
    const Frame scaled = Frame::from_quaternion(1, 2, 3, 4 * std::cos(0.25), 0, 0, 4 * std::sin(0.25));
    EXPECT_TRUE(unit.linear().isApprox(rz_ry_rx(0, 0, 0.5), 1e-14));
    EXPECT_TRUE(scaled.matrix().isApprox(unit.matrix(), 1e-14));
    const Frame huge = Frame::from_quaternion(0, 0, 0, 1e300, 1e300, 0, 0);  // no overflow in the norm
    expect_rotation(huge);
    // to_quaternion returns the components in the order from_quaternion takes them.
    const auto q = Frame::from_euler(0, 0, 0, 0.3, -0.2, 0.1).to_quaternion();
    EXPECT_TRUE(Frame::from_quaternion(0, 0, 0, q[0], q[1], q[2], q[3])
                    .linear()
                    .isApprox(rz_ry_rx(0.3, -0.2, 0.1), 1e-14));
}

// The label becomes the test name; call is a captureless lambda turned into a function pointer,
// and it must throw.
struct BadFactory {
    const char* label;
    void (*call)();
};

class RefusedInput : public ::testing::TestWithParam<BadFactory> {};

// Only the type and a non-empty message are checked, so the wording is free.
TEST_P(RefusedInput, ThrowsFrameError) {
    try {
        GetParam().call();
        FAIL() << "no error";
    } catch (const morvek::MorvekError& e) {
        EXPECT_EQ(e.type, "frame");
        EXPECT_FALSE(e.message.empty());
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Factories, RefusedInput,
    ::testing::Values(BadFactory{"zero quaternion", [] { Frame::from_quaternion(0, 0, 0, 0, 0, 0, 0); }},
                      BadFactory{"NaN quaternion", [] { Frame::from_quaternion(0, 0, 0, 1, kNaN, 0, 0); }},
                      BadFactory{"NaN Euler angle", [] { Frame::from_euler(0, 0, 0, kNaN, 0, 0); }},
                      BadFactory{"infinite translation", [] { Frame::from_translation(kInf, 0, 0); }},
                      BadFactory{"NaN vector", [] { Frame::from_two_vectors({kNaN, 0, 0}, {1, 0, 0}); }},
                      BadFactory{"NaN interpolation", [] { Frame().interpolate(kNaN, Frame()); }}),
    [](const auto& info) {
        // gtest parameter names may hold only letters, digits and underscores, so spaces in the
        // labels become '_'.
        std::string name = info.param.label;
        for (auto& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

struct TwoVectors {
    std::array<double, 3> v1, v2;
};

class FromTwoVectors : public ::testing::TestWithParam<TwoVectors> {};

TEST_P(FromTwoVectors, RotatesTheFirstDirectionOntoTheSecond) {
    const auto [v1, v2] = GetParam();
    const Frame f = Frame::from_two_vectors(v1, v2);
    expect_rotation(f);
    EXPECT_TRUE(f.translation().isZero(0.0));
    const Eigen::Vector3d u(v1[0], v1[1], v1[2]);
    const Eigen::Vector3d w(v2[0], v2[1], v2[2]);
    // A zero vector has no direction, so the identity is expected.
    if (u.norm() > 0 && w.norm() > 0) {
        EXPECT_TRUE((f.linear() * u.normalized()).isApprox(w.normalized(), 1e-12)) << f.matrix();
    } else {
        EXPECT_TRUE(f.matrix().isIdentity(0.0));
    }
}

// Opposite vectors have no single rotation axis; any turn by pi passes, since only the image of
// the first direction is checked.
INSTANTIATE_TEST_SUITE_P(
    General, FromTwoVectors,
    ::testing::Values(TwoVectors{{1, 0, 0}, {0, 1, 0}}, TwoVectors{{1, 2, 3}, {-3, 0.5, 2}},
                      TwoVectors{{0, 0, 5}, {0, 0, 0.1}},                         // parallel
                      TwoVectors{{1, 0, 0}, {-2, 0, 0}}, TwoVectors{{0, 1, 0}, {0, -1, 0}},  // opposite
                      TwoVectors{{0, 0, 1}, {0, 0, -1}}, TwoVectors{{1, 2, 3}, {-2, -4, -6}},
                      TwoVectors{{1, 1e-14, 0}, {-1, 0, 0}},                      // nearly opposite
                      TwoVectors{{0, 0, 0}, {1, 0, 0}}, TwoVectors{{1, 0, 0}, {0, 0, 0}}));  // zero

TEST(Frame, InterpolateEndsAreExactAndMiddleIsSlerp) {
    const Frame a = Frame::from_euler(1, 2, 3, 0.1, 0.2, 0.3);
    const Frame b = Frame::from_euler(-1, 0, 5, 0.5, -0.4, 2.0);
    // Exact equality: at 0 and at 1 the ends come back with no rounding from the blend.
    EXPECT_EQ(a.interpolate(0.0, b).to_matrix(), a.to_matrix());
    EXPECT_EQ(a.interpolate(1.0, b).to_matrix(), b.to_matrix());

    const Frame p = Frame::from_euler(0, 0, 0, 0, 0, 0.2);
    const Frame q = Frame::from_euler(2, 4, -2, 0, 0, 1.0);
    const Frame half = p.interpolate(0.5, q);
    EXPECT_TRUE(half.translation().isApprox(Eigen::Vector3d(1, 2, -1), 1e-15));
    EXPECT_TRUE(half.linear().isApprox(rz_ry_rx(0, 0, 0.6), 1e-12));
    const Frame beyond = p.interpolate(1.5, q);  // not clamped
    EXPECT_TRUE(beyond.translation().isApprox(Eigen::Vector3d(3, 6, -3), 1e-15));
    EXPECT_TRUE(beyond.linear().isApprox(rz_ry_rx(0, 0, 1.4), 1e-12));
    // Shortest arc: from +170 deg to -170 deg about z passes through 180 deg.
    const Frame left = Frame::from_euler(0, 0, 0, 0, 0, 170 * kPi / 180);
    const Frame right = Frame::from_euler(0, 0, 0, 0, 0, -170 * kPi / 180);
    EXPECT_TRUE(left.interpolate(0.5, right).linear().isApprox(rz_ry_rx(0, 0, kPi), 1e-12));
}

TEST(Frame, Distances) {
    const Frame a = Frame::from_euler(1, 2, 3, 0.3, 0, 0);
    const Frame b = Frame::from_euler(4, 6, 3, 0.3, 0, 0);
    // The translations differ by (3, 4, 0), so the distance is 5, and equal rotations give an
    // angle of 0.
    EXPECT_DOUBLE_EQ(a.translational_distance(b), 5.0);
    EXPECT_DOUBLE_EQ(a.angular_distance(b), 0.0);
    const Frame axis = Frame::from_euler(0, 0, 0, 0, 0, 0.3);
    // The angle is the same in either argument order.
    EXPECT_NEAR(Frame().angular_distance(axis), 0.3, 1e-15);
    EXPECT_NEAR(axis.angular_distance(Frame()), 0.3, 1e-15);
    EXPECT_NEAR(Frame().angular_distance(Frame::from_euler(0, 0, 0, kPi, 0, 0)), kPi, 1e-15);
    const Frame c = Frame::from_euler(0, 0, 0, 0.2, -0.7, 1.9);
    const Frame d = Frame::from_euler(0, 0, 0, -1.0, 0.4, 0.3);
    // The reference is the angle of the relative rotation c^T·d.
    const double expected = Eigen::AngleAxisd(c.linear().transpose() * d.linear()).angle();
    EXPECT_NEAR(c.angular_distance(d), expected, 1e-12);
}

TEST(Frame, ProductAndInverseFollowEigenIsometries) {
    const Frame a = Frame::from_euler(1, 2, 3, 0.1, 0.2, 0.3);
    const Frame b = Frame::from_euler(-1, 0.5, 2, -0.4, 0.1, 1.3);
    const Frame ab(a * b);
    EXPECT_TRUE(ab.matrix().isApprox(a.matrix() * b.matrix(), 1e-14));
    // inverse(Eigen::Isometry) uses the rigid-transform inverse, the transposed rotation with a
    // negated, rotated translation.
    const Frame inv(a.inverse(Eigen::Isometry));
    EXPECT_TRUE(Frame(a * inv).matrix().isIdentity(1e-14));
}

TEST(Twist, ComponentsInConstructorOrder) {
    // The linear part comes first and the angular part second; indexing and + work as on a
    // 6-vector.
    const morvek::Twist t(1, 2, 3, 4, 5, 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(t[i], i + 1.0);
    }
    EXPECT_EQ(t.linear(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(t.angular(), Eigen::Vector3d(4, 5, 6));
    EXPECT_TRUE(morvek::Twist().isZero(0.0));
    const morvek::Twist sum = t + t;
    EXPECT_EQ(sum[5], 12.0);
}

}  // namespace
