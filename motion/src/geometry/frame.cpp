/*
 * Builds rigid transforms from translations, quaternions, Euler angles, two vectors or a 4x4
 * array, converts them back, measures distances between them and interpolates. The factories built
 * from separate numbers reject non-finite ones with a MorvekError before building anything, and
 * rotations are placed through from_rotation from a normalised quaternion or an explicit matrix.
 * Euler angles follow R = Rz(c)·Ry(b)·Rx(a) in both directions, and quaternions are reported with
 * a non-negative w.
 */
#include <morvek/frame.hpp>

#include <algorithm>
#include <cmath>

#include <morvek/error.hpp>

namespace morvek {

namespace {

constexpr const char* kFrameError = "frame";

// Angles are reported as +0.0, never -0.0, so that texts and comparisons stay tidy.
double positive_zero(double value) { return value == 0.0 ? 0.0 : value; }

void require_finite(std::initializer_list<double> values, const char* message) {
    for (double v : values) {
        if (!std::isfinite(v)) {
            throw MorvekError(kFrameError, message);
        }
    }
}

Eigen::Quaterniond rotation_quaternion(const Frame& frame) {
    // The quaternion is read from the linear block and normalised, so slight drift in the matrix
    // does not yield a non-unit quaternion.
    Eigen::Quaterniond q(Eigen::Matrix3d(frame.linear()));
    q.normalize();
    return q;
}

Frame from_rotation(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
    Frame result;
    result.linear() = rotation;
    result.translation() = translation;
    return result;
}

}  // namespace

Frame::Frame() : Base(Base::Identity()) {}

Frame::Frame(const Base& transform) : Base(transform) {}

Frame Frame::Identity() { return Frame(); }

Frame Frame::from_matrix(const std::array<double, 16>& data) {
    Frame result;
    // The 16 values are copied in the matrix's own storage order, with no check that they are
    // finite or form a rigid transform.
    std::copy(data.begin(), data.end(), result.matrix().data());
    return result;
}

Frame Frame::from_translation(double x, double y, double z) {
    require_finite({x, y, z}, "Translation values must be finite numbers.");
    Frame result;
    result.translation() = Eigen::Vector3d(x, y, z);
    return result;
}

Frame Frame::from_quaternion(double x, double y, double z, double qw, double qx, double qy, double qz) {
    require_finite({x, y, z}, "Translation values must be finite numbers.");
    require_finite({qw, qx, qy, qz}, "Quaternion components must be finite numbers.");
    // Dividing by the largest magnitude, e.g. (2e200, 0, 0, 0) becoming (1, 0, 0, 0), keeps the
    // squared norm from overflowing.
    const double largest = std::max({std::abs(qw), std::abs(qx), std::abs(qy), std::abs(qz)});
    if (largest == 0.0) {
        throw MorvekError(kFrameError, "Quaternion must not be zero.");
    }
    // Scale first so that the norm cannot overflow, then normalise.
    Eigen::Quaterniond q(qw / largest, qx / largest, qy / largest, qz / largest);
    q.normalize();
    return from_rotation(q.toRotationMatrix(), Eigen::Vector3d(x, y, z));
}

Frame Frame::from_euler(double x, double y, double z, double a, double b, double c) {
    require_finite({x, y, z}, "Translation values must be finite numbers.");
    require_finite({a, b, c}, "Euler angles must be finite numbers.");
    const double ca = std::cos(a), sa = std::sin(a);
    const double cb = std::cos(b), sb = std::sin(b);
    const double cc = std::cos(c), sc = std::sin(c);
    Eigen::Matrix3d r;
    // R = Rz(c) * Ry(b) * Rx(a)
    r << cc * cb, cc * sb * sa - sc * ca, cc * sb * ca + sc * sa,  //
        sc * cb, sc * sb * sa + cc * ca, sc * sb * ca - cc * sa,   //
        -sb, cb * sa, cb * ca;
    return from_rotation(r, Eigen::Vector3d(x, y, z));
}

Frame Frame::from_two_vectors(std::array<double, 3> v1, std::array<double, 3> v2) {
    require_finite({v1[0], v1[1], v1[2], v2[0], v2[1], v2[2]}, "Vector components must be finite numbers.");
    Eigen::Vector3d u(v1[0], v1[1], v1[2]);
    Eigen::Vector3d w(v2[0], v2[1], v2[2]);
    const double nu = u.stableNorm();
    const double nw = w.stableNorm();
    if (nu == 0.0 || nw == 0.0) {
        return Frame();  // a zero vector has no direction to align
    }
    u /= nu;
    w /= nw;
    const Eigen::Vector3d axis = u.cross(w);
    const double s = axis.norm();
    const double d = u.dot(w);
    // For near-parallel vectors the cross product is too short to give an axis, so the sign of the
    // dot product decides between identity and a half turn.
    if (s <= 1e-12) {
        if (d > 0.0) {
            return Frame();  // already aligned
        }
        // Opposite: half turn about an axis perpendicular to u, chosen from the
        // coordinate axis least aligned with u so that the choice is deterministic.
        Eigen::Index k = 0;
        // For u = (1, 0, 0) the smallest absolute component is y, so the half turn is about u ×
        // e_y = (0, 0, 1).
        u.cwiseAbs().minCoeff(&k);
        const Eigen::Vector3d perpendicular = u.cross(Eigen::Vector3d::Unit(k)).normalized();
        return from_rotation(Eigen::AngleAxisd(M_PI, perpendicular).toRotationMatrix(), Eigen::Vector3d::Zero());
    }
    // atan2 of sine and cosine stays accurate near 0 and pi, where acos of the dot product alone
    // would lose precision.
    const double angle = std::atan2(s, d);
    return from_rotation(Eigen::AngleAxisd(angle, axis / s).toRotationMatrix(), Eigen::Vector3d::Zero());
}

std::array<double, 16> Frame::to_matrix() const {
    std::array<double, 16> result{};
    std::copy(matrix().data(), matrix().data() + 16, result.begin());
    return result;
}

std::array<double, 6> Frame::to_euler() const {
    const auto& m = matrix();
    // cos b = hypot(m00, m10) is never negative, so b lies in [-pi/2, pi/2].
    const double cb = std::hypot(m(0, 0), m(1, 0));
    const double b = std::atan2(-m(2, 0), cb);
    double a = 0.0;
    double c = 0.0;
    if (cb > 1e-10) {
        a = std::atan2(m(2, 1), m(2, 2));
        c = std::atan2(m(1, 0), m(0, 0));
    } else {
        // Gimbal lock (b = +-pi/2): only a - c (or a + c) is defined; report it all as c.
        c = std::atan2(-m(0, 1), m(1, 1));
    }
    return {m(0, 3), m(1, 3), m(2, 3), positive_zero(a), positive_zero(b), positive_zero(c)};
}

std::array<double, 4> Frame::to_quaternion() const {
    Eigen::Quaterniond q = rotation_quaternion(*this);
    // q and -q give the same rotation; flipping to w >= 0 picks one of the two.
    if (q.w() < 0.0) {
        q.coeffs() = -q.coeffs();
    }
    return {q.w(), q.x(), q.y(), q.z()};
}

double Frame::translational_distance(const Frame& other) const {
    return (Eigen::Vector3d(translation()) - Eigen::Vector3d(other.translation())).norm();
}

double Frame::angular_distance(const Frame& other) const {
    const Eigen::Quaterniond relative = rotation_quaternion(*this).conjugate() * rotation_quaternion(other);
    // abs(w) takes the shorter of the two quaternion paths, so the result lies in [0, pi]; a
    // quarter turn about z gives vec norm sin(pi/4) and w cos(pi/4), hence pi/2.
    return 2.0 * std::atan2(relative.vec().norm(), std::abs(relative.w()));
}

Frame Frame::interpolate(double t, const Frame& other) const {
    require_finite({t}, "The interpolation parameter must be a finite number.");
    // The end points are returned exactly, skipping the rounding of slerp.
    if (t == 0.0) {
        return *this;
    }
    if (t == 1.0) {
        return other;
    }
    const Eigen::Vector3d p0 = translation();
    const Eigen::Vector3d p1 = other.translation();
    // Translation is interpolated linearly and rotation by slerp; t is not clamped to [0, 1].
    const Eigen::Quaterniond q = rotation_quaternion(*this).slerp(t, rotation_quaternion(other)).normalized();
    return from_rotation(q.toRotationMatrix(), (1.0 - t) * p0 + t * p1);
}

}  // namespace morvek
