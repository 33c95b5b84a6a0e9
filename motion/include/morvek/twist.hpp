#pragma once

#include <Eigen/Core>

namespace morvek {

//! A Cartesian velocity: linear (x, y, z) then angular (rx, ry, rz), six doubles.
struct Twist : public Eigen::Matrix<double, 6, 1> {
    using Base = Eigen::Matrix<double, 6, 1>;  // Matrix<double, 6, 1, 0, 6, 1>

    //! The zero twist.
    Twist();
    Twist(double x, double y, double z, double rx, double ry, double rz);
    //! From any Eigen 6-vector expression.
    template <typename Derived>
    Twist(const Eigen::MatrixBase<Derived>& other) : Base(other) {}  // NOLINT: implicit like Eigen's own
    template <typename Derived>
    Twist& operator=(const Eigen::MatrixBase<Derived>& other) {
        Base::operator=(other);
        return *this;
    }

    Eigen::Vector3d linear() const { return head<3>(); }
    Eigen::Vector3d angular() const { return tail<3>(); }

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace morvek
