#pragma once

#include <array>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace morvek {

//! A rigid pose: translation and rotation held as a 4x4 homogeneous isometry.
//!
//! The 16 values exchanged by `to_matrix`/`from_matrix` are the stored matrix
//! column by column (value k is M(k % 4, k / 4)), copied verbatim so that a
//! round trip through them is bit-exact.
//!
//! Euler form (x, y, z, a, b, c): translation, then R = Rz(c) * Ry(b) * Rx(a)
//! (roll a about x, pitch b about y, yaw c about z), angles in radians.
//! Quaternion form (qw, qx, qy, qz): scalar part first.
struct Frame : public Eigen::Transform<double, 3, Eigen::Isometry> {
    using Base = Eigen::Transform<double, 3, Eigen::Isometry>;  // Transform<double, 3, 1, 0>

    //! The identity pose.
    Frame();
    //! Wraps an Eigen isometry (the result of a product, inverse, ...).
    Frame(const Base& transform);  // NOLINT(google-explicit-constructor): implicit on purpose
    //! Builds from any Eigen 4x4 matrix expression, copied verbatim.
    template <typename Derived>
    explicit Frame(const Eigen::MatrixBase<Derived>& matrix) : Base(matrix) {}

    // --- Factories -------------------------------------------------------------
    static Frame Identity();
    //! The 16 values column by column, stored verbatim (no orthonormalisation, no checks).
    static Frame from_matrix(const std::array<double, 16>& data);
    //! Throws MorvekError("frame", ...) for a non-finite value.
    static Frame from_translation(double x, double y, double z);
    //! Normalises the quaternion; throws MorvekError("frame", ...) for a zero or non-finite one.
    static Frame from_quaternion(double x, double y, double z, double qw, double qx, double qy, double qz);
    //! Throws MorvekError("frame", ...) for a non-finite value.
    static Frame from_euler(double x, double y, double z, double a, double b, double c);
    //! The rotation that turns the direction of v1 into the direction of v2 (no translation).
    //! Parallel or zero vectors give the identity; opposite vectors a half turn about an axis
    //! perpendicular to v1. Throws MorvekError("frame", ...) for a non-finite component.
    static Frame from_two_vectors(std::array<double, 3> v1, std::array<double, 3> v2);

    // --- Conversions -----------------------------------------------------------
    //! The stored 16 values column by column.
    std::array<double, 16> to_matrix() const;
    //! (x, y, z, a, b, c) with a, c in [-pi, pi], b in [-pi/2, pi/2]; zero angles are +0.0.
    std::array<double, 6> to_euler() const;
    //! (qw, qx, qy, qz), unit norm, qw >= 0.
    std::array<double, 4> to_quaternion() const;

    // --- Measures and interpolation -------------------------------------------
    //! Euclidean distance between the two positions.
    double translational_distance(const Frame& other) const;
    //! Angle in radians, in [0, pi], of the rotation that takes this orientation to other's.
    double angular_distance(const Frame& other) const;
    //! Linear interpolation of the position and slerp of the orientation (shortest arc).
    //! t = 0 gives this Frame, t = 1 gives other exactly; t is not clamped.
    Frame interpolate(double t, const Frame& other) const;

    // --- Small helpers ---------------------------------------------------------
    double x() const { return matrix()(0, 3); }
    double y() const { return matrix()(1, 3); }
    double z() const { return matrix()(2, 3); }

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace morvek
