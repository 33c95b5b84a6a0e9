// Inverse kinematics: solver selection, two closed forms, the numerical solver, and the
// checks every result passes (limits, 2*pi equivalents, forward verification).
//
// The closed forms work on the chain at zero written as a product of exponentials:
// last joint frame(q) = E1(q1) ... E6(q6) * M, where Ei rotates about joint i's axis at zero
// (direction w, through point o, chain-root coordinates) and M is the last joint frame at zero.
// They reduce the pose to the classic subproblems: an angle taking one vector to another about
// an axis (one), two successive rotations taking a vector to another (two), and an angle
// putting a point at a given distance from another (three).

#include <morvek/kinematics.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <Eigen/Cholesky>

#include <morvek/error.hpp>
#include <morvek/sampler.hpp>

#include "joint_buffer.hpp"

namespace morvek {

namespace {

using Vec = Eigen::Vector3d;
using Mat = Eigen::Matrix3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Axis = KinematicChain::Axis;
using Affine = KinematicChain::Affine;

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kGeometryTolerance = 1e-6;  // axes parallel, perpendicular or meeting
constexpr double kDegenerate = 1e-12;         // a projection too short to define an angle
constexpr double kOnLastAxis = 1e-12;         // a wrist point this near axis 7 lies on it [m]
constexpr double kRootSlack = 1e-9;           // acos/sqrt arguments rounded past their range
constexpr double kLimitSlack = 1e-6;          // branch values are refined after this check
// Beyond this a reference's whole-turn shift loses precision (one ulp of 1e6 is
// 1.2e-10 rad, under the 1e-8 rad tolerance); no joint turns 159,000 times.
constexpr double kMaxTurningReference = 1e6;  // [rad]
constexpr double kConverged = 1e-12;          // solver stops below this error (m and rad)
constexpr double kPolishReach = 1e-3;
// A reference whose pose lies this near the target (m and rad) is descended from as well.
constexpr double kTrackingReach = 0.05;
constexpr int kSettleIterations = 45;         // steps towards the reference, at most
constexpr double kSettleStep = 1e-4;          // on the pose, a step this short ends them [rad]
constexpr double kNearPose = 1e-4;            // squared pose error up to which one is taken
constexpr double kOnPose = 1e-6;              // squared pose error from which they begin
constexpr double kSmallestScale = 1.0 / 64;   // reference offsets halved this far end the steps

Mat rot(const Vec& w, double t) {
    return Eigen::AngleAxisd(t, w).toRotationMatrix();
}

Vec move_point(const Axis& a, double t, const Vec& x) {
    return rot(a.w, t) * (x - a.o) + a.o;
}

// Angle about unit w taking u to v (their parts across w); `fallback` when one part vanishes.
double angle_about(const Vec& w, const Vec& u, const Vec& v, double fallback) {
    const Vec up = u - w * w.dot(u);
    const Vec vp = v - w * w.dot(v);
    if (up.squaredNorm() < kDegenerate * kDegenerate || vp.squaredNorm() < kDegenerate * kDegenerate) return fallback;
    return std::atan2(w.dot(up.cross(vp)), up.dot(vp));
}

// t0 +- acos(ratio), rounding a ratio just past +-1 onto it. Returns the number of roots.
int acos_pair(double t0, double ratio, double out[2]) {
    if (!std::isfinite(ratio) || std::abs(ratio) > 1.0 + kRootSlack) return 0;
    const double phi = std::acos(std::clamp(ratio, -1.0, 1.0));
    out[0] = t0 + phi;
    out[1] = t0 - phi;
    return phi < 1e-12 ? 1 : 2;
}

// The angles t putting rotate(axis, t, p) at distance d from c are atan2(y, x) +- acos(ratio);
// false where p or c lies on the axis.
bool distance_terms(const Axis& a, const Vec& p, const Vec& c, double d, double& y, double& x, double& ratio) {
    const Vec u = p - a.o, v = c - a.o;
    const Vec up = u - a.w * a.w.dot(u), vp = v - a.w * a.w.dot(v);
    const double along = a.w.dot(p - c);
    const double dp2 = d * d - along * along;
    const double nu = up.norm(), nv = vp.norm();
    if (nu < kDegenerate || nv < kDegenerate) return false;
    y = a.w.dot(up.cross(vp));
    x = up.dot(vp);
    ratio = (nu * nu + nv * nv - dp2) / (2.0 * nu * nv);
    return true;
}

// Angles t putting rotate(axis, t, p) at distance d from c.
int at_distance(const Axis& a, const Vec& p, const Vec& c, double d, double out[2]) {
    double y, x, ratio;
    if (!distance_terms(a, p, c, d, y, x, ratio)) return 0;
    return acos_pair(std::atan2(y, x), ratio, out);
}

// Angles t of a rotation about a1 with (R(t) y) . (X - a1.o) = k, for y across a1: the turn of
// the first joint that brings X into the plane the following parallel joints move in.
int plane_angles(const Axis& a1, const Vec& y, double k, const Vec& X, double fallback, double out[2]) {
    const Vec u = X - a1.o;
    const double A = y.dot(u), B = a1.w.cross(y).dot(u);
    const double r = std::hypot(A, B);
    if (r < kDegenerate) {  // X on the first axis: any turn will do
        out[0] = fallback;
        return 1;
    }
    return acos_pair(std::atan2(B, A), k / r, out);
}

// For R(w1, t1) R(w2, t2) p = q with unit, non-parallel w1, w2: the points z = R(w2, t2) p of
// its roots and their count; -1 where q lies on the first axis (the first angle is free).
int two_rotations_points(const Vec& w1, const Vec& w2, const Vec& p, const Vec& q, Vec z[2]) {
    const Vec qp = q - w1 * w1.dot(q);
    if (qp.norm() < kDegenerate) return -1;
    const double a = w1.dot(w2);
    const double den = a * a - 1.0;
    const double alpha = (a * w2.dot(p) - w1.dot(q)) / den;
    const double beta = (a * w1.dot(q) - w2.dot(p)) / den;
    const Vec n = w1.cross(w2);
    double g2 = (p.squaredNorm() - alpha * alpha - beta * beta - 2.0 * alpha * beta * a) / n.squaredNorm();
    if (g2 < -kRootSlack) return 0;
    const double g = std::sqrt(std::max(g2, 0.0));
    z[0] = alpha * w1 + beta * w2 + g * n;
    z[1] = alpha * w1 + beta * w2 - g * n;
    return g < 1e-12 ? 1 : 2;
}

// Pairs (t1, t2) with R(w1, t1) R(w2, t2) p = q for unit, non-parallel w1, w2. With `only` at
// 0 or 1 just that root's angles are worked out (the count stays that of all roots).
int two_rotations(const Vec& w1, const Vec& w2, const Vec& p, const Vec& q, double fallback1, double t1[2],
                  double t2[2], int only = -1) {
    Vec z[2];
    const int count = two_rotations_points(w1, w2, p, q, z);
    if (count < 0) {
        // q on the first axis: the first angle is free; keep the reference's.
        t1[0] = fallback1;
        t2[0] = angle_about(w2, p, rot(w1, -fallback1) * q, 0.0);
        return 1;
    }
    for (int k = 0; k < count; ++k) {
        if (only >= 0 && k != only) continue;
        t2[k] = angle_about(w2, p, z[k], 0.0);
        t1[k] = angle_about(w1, z[k], q, fallback1);
    }
    return count;
}

// --- Turns carried with their cosine and sine ----------------------------------------------
//
// The swept solver evaluates its branches hundreds of times per solve; it builds each rotation
// straight from the cosine and sine its angle came from (the arguments of an arc tangent, or
// an arc cosine's ratio) instead of taking them again from the angle.

struct SweptTurn {
    double angle, c, s;
};

SweptTurn turn_of(double angle) { return {angle, std::cos(angle), std::sin(angle)}; }

// v turned by (c, s) about unit w: c v + s w x v + (1 - c)(w . v) w. A branch carries only the
// two vectors it needs through its rotations, so no matrix is formed.
inline Vec turn_vector(const Vec& w, double c, double s, const Vec& v) {
    return c * v + s * w.cross(v) + ((1.0 - c) * w.dot(v)) * w;
}

// The turn atan2(y, x), its cosine and sine from the arguments (not both zero).
SweptTurn turn_atan2(double y, double x) {
    const double r = std::sqrt(x * x + y * y);
    return {std::atan2(y, x), x / r, y / r};
}

// angle_about with the turn's cosine and sine.
SweptTurn turn_about(const Vec& w, const Vec& u, const Vec& v, double fallback) {
    const Vec up = u - w * w.dot(u);
    const Vec vp = v - w * w.dot(v);
    if (up.squaredNorm() < kDegenerate * kDegenerate || vp.squaredNorm() < kDegenerate * kDegenerate)
        return turn_of(fallback);
    return turn_atan2(w.dot(up.cross(vp)), up.dot(vp));
}

// acos_pair with the turns' cosines and sines: t0 +- acos(ratio) by the sum formulas.
int turns_from_ratio(const SweptTurn& t0, double ratio, SweptTurn out[2]) {
    if (!std::isfinite(ratio) || std::abs(ratio) > 1.0 + kRootSlack) return 0;
    const double cr = std::clamp(ratio, -1.0, 1.0);
    const double phi = std::acos(cr);
    const double sr = std::sqrt((1.0 - cr) * (1.0 + cr));
    out[0] = {t0.angle + phi, t0.c * cr - t0.s * sr, t0.s * cr + t0.c * sr};
    out[1] = {t0.angle - phi, t0.c * cr + t0.s * sr, t0.s * cr - t0.c * sr};
    return phi < 1e-12 ? 1 : 2;
}

// two_rotations with the turns' cosines and sines.
int turns_two_rotations(const Vec& w1, const Vec& w2, const Vec& p, const Vec& q, double fallback1,
                        SweptTurn t1[2], SweptTurn t2[2], int only = -1) {
    Vec z[2];
    const int count = two_rotations_points(w1, w2, p, q, z);
    if (count < 0) {
        t1[0] = turn_of(fallback1);
        t2[0] = turn_about(w2, p, turn_vector(w1, t1[0].c, -t1[0].s, q), 0.0);
        return 1;
    }
    for (int k = 0; k < count; ++k) {
        if (only >= 0 && k != only) continue;
        t2[k] = turn_about(w2, p, z[k], 0.0);
        t1[k] = turn_about(w1, z[k], q, fallback1);
    }
    return count;
}

// Rotation vector of R (axis times angle, angle in [0, pi]).
Vec rotation_vector(const Mat& R) {
    Eigen::Quaterniond q(R);
    if (q.w() < 0.0) q.coeffs() = -q.coeffs();
    const Vec v = q.vec();
    const double s = v.norm();
    if (s < 1e-300) return 2.0 * v;
    return v * (2.0 * std::atan2(s, q.w()) / s);
}

// Whether v or a whole-turn equivalent lies within [lo, hi] (give or take kLimitSlack).
bool fits_turns(double v, double lo, double hi) {
    lo -= kLimitSlack;
    hi += kLimitSlack;
    if (v >= lo && v <= hi) return true;
    return std::floor((hi - v) / kTwoPi) >= std::ceil((lo - v) / kTwoPi);
}

bool lines_meet(const Axis& a, const Axis& b, Vec& point) {
    const Vec n = a.w.cross(b.w);
    const double n2 = n.squaredNorm();
    if (n2 < kGeometryTolerance * kGeometryTolerance) return false;
    const Vec d = b.o - a.o;
    const double ta = d.cross(b.w).dot(n) / n2;
    const double tb = d.cross(a.w).dot(n) / n2;
    const Vec pa = a.o + ta * a.w, pb = b.o + tb * b.w;
    if ((pa - pb).norm() > kGeometryTolerance) return false;
    point = 0.5 * (pa + pb);
    return true;
}

double distance_to_line(const Axis& a, const Vec& x) {
    return (x - a.o).cross(a.w).norm();
}

bool parallel(const Vec& a, const Vec& b) {
    return a.cross(b).norm() < kGeometryTolerance;
}

Vec unit_across(const Vec& w) {
    const Vec e = std::abs(w.x()) < 0.9 ? Vec::UnitX() : Vec::UnitY();
    return (e - w * w.dot(e)).normalized();
}

constexpr std::uint64_t kRestartSeed = 0x6D6F7276656B4B31ULL;

using Jacobian6 = Eigen::Matrix<double, 6, Eigen::Dynamic>;

double squared_distance(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
    return d;
}

// y = (J J^T + lambda I)^-1 r: the lower half of the damped 6 x 6 matrix accumulated column by
// column of J, then a Cholesky factorisation and two triangular solves written out (Eigen's
// general routines cost the solver half its time at this size). Falls back to LDLT, which
// pivots, when rounding leaves the matrix short of positive definite.
Vec6 damped_solve(const Jacobian6& J, double lambda, const Vec6& r) {
    double L[6][6];
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b <= a; ++b) L[a][b] = 0.0;
    const double* col = J.data();
    for (Eigen::Index c = 0; c < J.cols(); ++c, col += 6)
        for (int a = 0; a < 6; ++a)
            for (int b = 0; b <= a; ++b) L[a][b] += col[a] * col[b];
    for (int a = 0; a < 6; ++a) L[a][a] += lambda;
    double inverse[6];  // of the factor's diagonal: one division per row
    bool definite = true;
    for (int k = 0; k < 6; ++k) {
        double d = L[k][k];
        for (int m = 0; m < k; ++m) d -= L[k][m] * L[k][m];
        if (!(d > 0.0)) {
            definite = false;
            break;
        }
        inverse[k] = 1.0 / std::sqrt(d);
        for (int a = k + 1; a < 6; ++a) {
            double v = L[a][k];
            for (int m = 0; m < k; ++m) v -= L[a][m] * L[k][m];
            L[a][k] = v * inverse[k];
        }
    }
    if (!definite) {
        Eigen::Matrix<double, 6, 6> H;
        H.noalias() = J.lazyProduct(J.transpose());
        H.diagonal().array() += lambda;
        return H.ldlt().solve(r);
    }
    Vec6 y;
    for (int a = 0; a < 6; ++a) {  // L z = r
        double v = r[a];
        for (int m = 0; m < a; ++m) v -= L[a][m] * y[m];
        y[a] = v * inverse[a];
    }
    for (int a = 5; a >= 0; --a) {  // L^T y = z
        double v = y[a];
        for (int m = a + 1; m < 6; ++m) v -= L[m][a] * y[m];
        y[a] = v * inverse[a];
    }
    return y;
}

// dq = J^T (J J^T + lambda I)^-1 e, into dq (sized by the caller): coefficient-wise products
// and a fixed-size factorisation, so nothing is allocated.
void dls_step(const Jacobian6& J, const Vec6& e, double lambda, Eigen::VectorXd& dq) {
    dq.noalias() = J.transpose().lazyProduct(damped_solve(J, lambda, e));
}

// dq = g + J^T (J J^T + lambda I)^-1 (e - J g): the step meeting the linearised pose J dq = e
// that stays nearest the offset g (the reference minus q).
void nearest_step(const Jacobian6& J, const Vec6& e, double lambda, const Eigen::VectorXd& g, Eigen::VectorXd& dq) {
    const Vec6 r = e - J.lazyProduct(g);
    dq = g;
    dq.noalias() += J.transpose().lazyProduct(damped_solve(J, lambda, r));
}

}  // namespace

// Position limits of one solve: the chain's own or the caller's (controller values).
struct KinematicChain::Limits {
    const double* lo;
    const double* hi;
};

// Scratch of one solve, sized once so that the solver's iterations allocate nothing.
struct KinematicChain::Workspace {
    explicit Workspace(std::size_t n)
        : J(6, static_cast<Eigen::Index>(n)), J_try(6, static_cast<Eigen::Index>(n)),
          J_pinned(6, static_cast<Eigen::Index>(n)), dq(static_cast<Eigen::Index>(n)),
          step(static_cast<Eigen::Index>(n)), q_try(n), q_on_pose(n) {}
    Jacobian6 J, J_try, J_pinned;
    Eigen::VectorXd dq, step;
    std::vector<double> q_try, q_on_pose;
};

KinematicChain::Limits KinematicChain::own_limits() const { return {min_position_.data(), max_position_.data()}; }

KinematicChain::Limits KinematicChain::given_limits(const std::vector<double>& min_position,
                                                    const std::vector<double>& max_position) const {
    if (min_position.size() != joints_.size() || max_position.size() != joints_.size())
        throw MorvekError("kinematics", "Position limits must hold " + std::to_string(joints_.size()) +
                                            " values each.");
    return {min_position.data(), max_position.data()};
}

void KinematicChain::detect_ik_method() {
    ik_method_ = IkMethod::Numerical;
    for (std::size_t i = 0; i < joints_.size(); ++i)
        if (prismatic_[i]) return;
    const std::vector<Axis>& A = zero_axes_;
    if (joints_.size() == 7) {
        // The swept form solves in chain values: joints driven through a coupling are left to
        // the numerical solver. Axes after joint 7 do not exist, so turning it moves no axis
        // the closed form relies on.
        if (!coupling_.terms.empty()) return;
        Vec s, w;
        if (lines_meet(A[0], A[1], s) && distance_to_line(A[2], s) < kGeometryTolerance && !parallel(A[1].w, A[2].w) &&
            lines_meet(A[4], A[5], w) && distance_to_line(A[3], s) > kGeometryTolerance &&
            distance_to_line(A[3], w) > kGeometryTolerance) {
            ik_method_ = IkMethod::SweptJoint;
            shoulder_point_ = s;
            wrist_point_ = w;
            across_third_ = unit_across(A[2].w);
            // Neither point lies on axis 4 (checked above), so the elbow's terms are defined.
            const Axis& a4 = A[3];
            const Vec u = s - a4.o, v = w - a4.o;
            const Vec up = u - a4.w * a4.w.dot(u), vp = v - a4.w * a4.w.dot(v);
            const double along = a4.w.dot(s - w);
            const SweptTurn t0 = turn_atan2(a4.w.dot(up.cross(vp)), up.dot(vp));
            elbow_ = {t0.angle, t0.c, t0.s, up.squaredNorm() + vp.squaredNorm() + along * along,
                      2.0 * up.norm() * vp.norm(), distance_to_line(A[6], w) < kOnLastAxis};
        }
        return;
    }
    if (joints_.size() != 6) return;
    const Vec& y = A[1].w;
    if (std::abs(A[0].w.dot(y)) > kGeometryTolerance || !parallel(y, A[2].w)) return;
    if (distance_to_line(A[1], A[2].o) < kGeometryTolerance) return;  // axes 2 and 3 coincide

    Vec c;
    if (lines_meet(A[3], A[4], c) && distance_to_line(A[5], c) < kGeometryTolerance &&
        A[4].w.cross(A[5].w).norm() > 1e-3 && distance_to_line(A[2], c) > kGeometryTolerance) {
        ik_method_ = IkMethod::OrthoParallel;
        wrist_point_ = c;
        across_last_ = unit_across(A[5].w);
        return;
    }
    if (parallel(y, A[3].w) && lines_meet(A[4], A[5], c) && A[4].w.cross(y).norm() > 1e-3 &&
        A[4].w.cross(A[5].w).norm() > 1e-3 && distance_to_line(A[2], A[3].o) > kGeometryTolerance) {
        ik_method_ = IkMethod::ParallelWrist;
        wrist_point_ = c;
        across_parallel_ = unit_across(y);
    }
}

void KinematicChain::set_ik_method(IkMethod method) {
    if (method != IkMethod::Numerical && method != detected_method_)
        throw MorvekError("kinematics", std::string("The chain's geometry does not allow the ") + to_string(method) +
                                            " solver.");
    ik_method_ = method;
}

std::vector<std::array<double, 6>> KinematicChain::closed_form_branches(const Affine& T, const double* ref,
                                                                        const Limits& limits) const {
    std::vector<std::array<double, 6>> out;
    out.reserve(8);
    // Branches whose joint value fits no whole-turn equivalent inside the limits are dropped
    // early (joints driven through the coupling are checked later, in controller values).
    auto fits = [&](std::size_t i, double v) {
        const ChainJoint& j = joints_[i];
        if (j.type == ChainJoint::Type::Continuous) return true;
        for (const JointCoupling::Term& t : coupling_.terms)
            if (t.target == i) return true;
        return fits_turns(v, limits.lo[i], limits.hi[i]);
    };
    const std::vector<Axis>& A = zero_axes_;
    const Affine& M = zero_last_;
    const Vec& y = A[1].w;
    // A point fixed in the last joint frame, carried to the target: T * M^-1 * x.
    auto to_target = [&](const Vec& x) -> Vec { return T.R * (M.R.transpose() * (x - M.p)) + T.p; };
    const Vec X = to_target(wrist_point_);

    double q1s[2];
    const int n1 = plane_angles(A[0], y, y.dot(wrist_point_ - A[0].o), X, ref[0], q1s);
    for (int i1 = 0; i1 < n1; ++i1) {
        const double q1 = q1s[i1];
        if (!fits(0, q1)) continue;
        const Mat G1 = rot(A[0].w, -q1) * T.R * M.R.transpose();  // E2..E6 rotation
        if (ik_method_ == IkMethod::OrthoParallel) {
            const Vec P = move_point(A[0], -q1, X);
            const Vec& c2 = A[1].o;
            double q3s[2];
            const int n3 = at_distance(A[2], wrist_point_, c2, (P - c2).norm(), q3s);
            for (int i3 = 0; i3 < n3; ++i3) {
                const double q3 = q3s[i3];
                const double q2 = angle_about(y, move_point(A[2], q3, wrist_point_) - c2, P - c2, ref[1]);
                if (!fits(1, q2) || !fits(2, q3)) continue;
                const Mat G = rot(A[2].w, -q3) * rot(y, -q2) * G1;  // E4 E5 E6 rotation
                double q4s[2], q5s[2];
                const int n45 = two_rotations(A[3].w, A[4].w, A[5].w, G * A[5].w, ref[3], q4s, q5s);
                const Vec& x = across_last_;
                for (int k = 0; k < n45; ++k) {
                    if (!fits(3, q4s[k]) || !fits(4, q5s[k])) continue;
                    const Vec gx = rot(A[4].w, -q5s[k]) * (rot(A[3].w, -q4s[k]) * (G * x));
                    const double q6 = angle_about(A[5].w, x, gx, ref[5]);
                    out.push_back({q1, q2, q3, q4s[k], q5s[k], q6});
                }
            }
        } else {
            // Axis 6 across the parallel axes fixes joint 5: y . R5(q5) w6 = y . G1 w6.
            const Vec& w5 = A[4].w;
            const Vec& w6 = A[5].w;
            const Vec v_along = w5 * w5.dot(w6), v_across = w6 - v_along;
            const double a = y.dot(v_across), b = y.dot(w5.cross(v_across));
            double q5s[2];
            const int n5 = acos_pair(std::atan2(b, a), (y.dot(G1 * w6) - y.dot(v_along)) / std::hypot(a, b), q5s);
            for (int i5 = 0; i5 < n5; ++i5) {
                const double q5 = q5s[i5];
                if (!fits(4, q5)) continue;
                const Mat R5 = rot(w5, q5);
                const double q6 = angle_about(w6, G1.transpose() * y, R5.transpose() * y, ref[5]);
                const Mat R6 = rot(w6, q6);
                const Mat Q = G1 * R6.transpose() * R5.transpose();  // turn about the parallel axes
                const Vec& e = across_parallel_;
                const double phi = angle_about(y, e, Q * e, 0.0);
                // A point on axis 4 carried back through joints 6 and 5 and the first joint.
                const Vec P =
                    move_point(A[0], -q1, to_target(move_point(A[5], -q6, move_point(A[4], -q5, A[3].o))));
                const Vec& c2 = A[1].o;
                double q3s[2];
                const int n3 = at_distance(A[2], A[3].o, c2, (P - c2).norm(), q3s);
                const double s3 = A[2].w.dot(y) > 0.0 ? 1.0 : -1.0;
                const double s4 = A[3].w.dot(y) > 0.0 ? 1.0 : -1.0;
                for (int i3 = 0; i3 < n3; ++i3) {
                    const double q3 = q3s[i3];
                    const double q2 = angle_about(y, move_point(A[2], q3, A[3].o) - c2, P - c2, ref[1]);
                    const double q4 = s4 * (phi - q2 - s3 * q3);
                    if (!fits(1, q2) || !fits(2, q3) || !fits(3, q4)) continue;
                    out.push_back({q1, q2, q3, q4, q5, q6});
                }
            }
        }
    }
    return out;
}

// --- Seven axes: the last joint swept --------------------------------------------------------
//
// With the last joint at t the other six must make P = T M^-1 E7(t)^-1 = E1 ... E6. The
// shoulder S lies on axes 1 to 3, so E1 E2 E3 keep it: E4 E5 E6 X = S with X = P^-1 S. The
// point W where axes 5 and 6 meet is kept by E5 E6, so |E4^-1 S - W| = |X - W| gives joint 4,
// R5 R6 (X - W) = E4^-1 S - W gives joints 5 and 6, and R1 R2 R3 = P_R (R4 R5 R6)^-1 gives
// joints 1 and 2 (axis 3 carried onto its place, R1 R2 w3 = P_R (R4 R5 R6)^-1 w3) and then 3.
// `branch` picks one root of each of the three two-root steps (bits: joint 4, joints 5 and 6,
// joints 1 and 2); each root moves continuously with t, so a branch is a curve of solutions.

// What every branch shares at one target, worked out once per solve: with the last joint at t,
// X - W = base + cos t * across + sin t * turned, and P = to_target R7(t)^-1.
// Where the wrist point lies on axis 7 (a spherical wrist), |X - W| and so the elbow's roots
// do not depend on t either: they are worked out here once (`elbows` >= 0).
struct KinematicChain::SweptElbow {
    double angle, c, s;  // the turn of E4^-1
    Vec S, w3, x;        // E4^-1 applied to S (from W), to axis 3 and to the vector across it
};

struct KinematicChain::SweptPose {
    Vec base, across, turned;
    Mat to_target;
    int elbows = -1;
    SweptElbow elbow[2];
};

KinematicChain::SweptPose KinematicChain::swept_pose(const Affine& T) const {
    const Axis& a7 = zero_axes_[6];
    const Affine& M = zero_last_;
    const Vec x0 = M.R * (T.R.transpose() * (shoulder_point_ - T.p)) + M.p - a7.o;  // X at t = 0, from axis 7
    const Vec along = a7.w * a7.w.dot(x0);
    SweptPose pose{a7.o - wrist_point_ + along, x0 - along, a7.w.cross(x0), T.R * M.R.transpose()};
    if (elbow_.fixed) {
        pose.elbows = swept_elbows(pose.base.squaredNorm() + pose.across.squaredNorm(), pose.elbow);
        for (int k = 0; k < pose.elbows; ++k) carry_elbow(pose.elbow[k]);
    }
    return pose;
}

// Joint 4 puts S at distance sqrt(d2) from W: the turns of E4^-1.
int KinematicChain::swept_elbows(double d2, SweptElbow out[2]) const {
    SweptTurn u[2];
    const int n = turns_from_ratio({elbow_.t0, elbow_.c0, elbow_.s0}, (elbow_.k - d2) / elbow_.m, u);
    for (int k = 0; k < n; ++k) {
        out[k].angle = u[k].angle;
        out[k].c = u[k].c;
        out[k].s = u[k].s;
    }
    return n;
}

// What E4^-1 carries at one of those turns.
void KinematicChain::carry_elbow(SweptElbow& e) const {
    const Axis& a4 = zero_axes_[3];
    e.S = turn_vector(a4.w, e.c, e.s, shoulder_point_ - a4.o) + a4.o - wrist_point_;
    e.w3 = turn_vector(a4.w, e.c, e.s, zero_axes_[2].w);
    e.x = turn_vector(a4.w, e.c, e.s, across_third_);
}

unsigned KinematicChain::swept_branches(const SweptPose& pose, double last, unsigned wanted, const double* ref,
                                        const Limits& limits, double (*chain_q)[7]) const {
    const std::vector<Axis>& A = zero_axes_;
    const Vec& x = across_third_;
    // Roots outside the limits (every whole-turn equivalent) end their branches early.
    auto fits = [&](int i, double v) {
        return joints_[static_cast<std::size_t>(i)].type == ChainJoint::Type::Continuous ||
               fits_turns(v, limits.lo[i], limits.hi[i]);
    };
    const double c7 = std::cos(last), s7 = std::sin(last);
    const Vec XW = pose.base + c7 * pose.across + s7 * pose.turned;  // X - W
    unsigned found = 0;
    SweptElbow moving[2];
    const bool fixed = pose.elbows >= 0;
    const int n4 = fixed ? pose.elbows : swept_elbows(XW.squaredNorm(), moving);
    for (int elbow = 0; elbow < n4; ++elbow) {
        const double q4 = -(fixed ? pose.elbow : moving)[elbow].angle;
        if (!(wanted >> (4 * elbow) & 0xFu) || !fits(3, q4)) continue;
        if (!fixed) carry_elbow(moving[elbow]);
        const SweptElbow& e = fixed ? pose.elbow[elbow] : moving[elbow];
        const Vec& S4 = e.S;
        const Vec& w3_4 = e.w3;
        const Vec& x_4 = e.x;
        SweptTurn q5s[2], q6s[2];
        // One branch wanted below this root: its other root is left out.
        const bool first = (wanted >> (4 * elbow) & 0x3u) != 0, second = (wanted >> (4 * elbow + 2) & 0x3u) != 0;
        const int only56 = first && second ? -1 : first ? 0 : 1;
        const int n56 = turns_two_rotations(A[4].w, A[5].w, XW, S4, ref[4], q5s, q6s, only56);
        for (int wrist = 0; wrist < n56; ++wrist) {
            const SweptTurn& q5 = q5s[wrist];
            const SweptTurn& q6 = q6s[wrist];
            if (!(wanted >> (4 * elbow + 2 * wrist) & 0x3u) || !fits(4, q5.angle) || !fits(5, q6.angle)) continue;
            // G = P R6^-1 R5^-1 R4^-1 = R1 R2 R3, applied to axis 3 and the vector across it.
            auto carry = [&](const Vec& v) -> Vec {
                const Vec v5 = turn_vector(A[4].w, q5.c, -q5.s, v);
                const Vec v6 = turn_vector(A[5].w, q6.c, -q6.s, v5);
                return pose.to_target * turn_vector(A[6].w, c7, -s7, v6);
            };
            const Vec Gw3 = carry(w3_4), Gx = carry(x_4);
            SweptTurn q1s[2], q2s[2];
            const unsigned pair = wanted >> (4 * elbow + 2 * wrist) & 0x3u;
            const int n12 = turns_two_rotations(A[0].w, A[1].w, A[2].w, Gw3, ref[0], q1s, q2s,
                                                pair == 0x1u ? 0 : pair == 0x2u ? 1 : -1);
            for (int shoulder = 0; shoulder < n12; ++shoulder) {
                const int branch = 4 * elbow + 2 * wrist + shoulder;
                const SweptTurn& q1 = q1s[shoulder];
                const SweptTurn& q2 = q2s[shoulder];
                if (!(wanted >> branch & 1u) || !fits(0, q1.angle) || !fits(1, q2.angle)) continue;
                const Vec gx = turn_vector(A[1].w, q2.c, -q2.s, turn_vector(A[0].w, q1.c, -q1.s, Gx));
                double* q = chain_q[branch];
                q[0] = q1.angle;
                q[1] = q2.angle;
                q[2] = angle_about(A[2].w, x, gx, ref[2]);
                q[3] = q4;
                q[4] = q5.angle;
                q[5] = q6.angle;
                q[6] = last;
                found |= 1u << branch;
            }
        }
    }
    return found;
}

// Squared distances to the reference of the wanted branches at t (infinite where a branch does
// not exist or leaves the limits), their values (whole turns nearest the reference) in q.
void KinematicChain::swept_distances(const SweptPose& pose, double last, unsigned wanted, const double* reference,
                                     const Limits& limits, double (*q)[7], double* distance) const {
    const unsigned found = swept_branches(pose, last, wanted, reference, limits, q);
    for (int b = 0; b < 8; ++b) {
        if (!(wanted >> b & 1u)) continue;
        distance[b] = std::numeric_limits<double>::infinity();
        if (!(found >> b & 1u) || !wrap_into_limits(q[b], reference, limits, 0.0)) continue;
        double d = 0.0;
        for (int i = 0; i < 7; ++i) d += (q[b][i] - reference[i]) * (q[b][i] - reference[i]);
        distance[b] = d;
    }
}

// The nearest point to the reference on each branch: the last joint starts at the reference's
// value (or, where no branch lies within the limits there, at the nearest value outward where
// one does) and follows damped Newton steps on the squared distance along the branch, with
// differences for the derivatives. The last joint stays within half a turn of the reference,
// so that its value needs no whole-turn shift. Candidates are (distance, values).
void KinematicChain::solve_swept(const Affine& T, const std::vector<double>& reference, const Limits& limits,
                                 bool all, std::vector<std::pair<double, std::vector<double>>>& candidates) const {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kOutward = 0.1;     // spacing of the outward search [rad]
    constexpr double kLongestStep = 0.5; // of one Newton step [rad]
    constexpr double kDifference = 1e-6; // of the derivative estimates [rad]
    constexpr double kSettled = 1e-6;    // a step this short ends the descent [rad]
    constexpr int kIterations = 30;
    constexpr int kHalvings = 4;
    const bool continuous = joints_[6].type == ChainJoint::Type::Continuous;
    const double lo = continuous ? reference[6] - kPi : std::max(limits.lo[6], reference[6] - kPi);
    const double hi = continuous ? reference[6] + kPi : std::min(limits.hi[6], reference[6] + kPi);
    if (!(lo <= hi)) return;
    const SweptPose pose = swept_pose(T);
    double q[8][7], f[8], d[8];
    auto at = [&](double t, int branch) {
        swept_distances(pose, t, 1u << branch, reference.data(), limits, q, d);
        return d[branch];
    };

    double start = std::clamp(reference[6], lo, hi);
    bool any = false;
    for (int k = 0; !any; ++k) {
        const double up = start + kOutward * k, down = start - kOutward * k;
        if (up > hi && down < lo) return;
        for (int side = 0; side < (k == 0 ? 1 : 2) && !any; ++side) {
            const double t = side == 0 ? up : down;
            if (t > hi || t < lo) continue;
            swept_distances(pose, t, 0xFFu, reference.data(), limits, q, f);
            for (int b = 0; b < 8; ++b) any = any || std::isfinite(f[b]);
            if (any) start = t;
        }
    }
    double initial[8][7];
    std::copy(&q[0][0], &q[0][0] + 56, &initial[0][0]);
    // Every branch existing at the start takes its first slope and curvature there: they are
    // evaluated together at start +- h, sharing the work their roots have in common.
    const double h = kDifference;
    unsigned existing = 0;
    for (int b = 0; b < 8; ++b)
        if (std::isfinite(f[b])) existing |= 1u << b;
    double f_ahead[8], f_behind[8];
    if (start + h <= hi) swept_distances(pose, start + h, existing, reference.data(), limits, q, f_ahead);
    if (start - h >= lo) swept_distances(pose, start - h, existing, reference.data(), limits, q, f_behind);
    // Branches nearest at the start first; a branch whose quadratic model cannot come within
    // kPolishReach of the nearest found so far is left (an answer, not every solution, wanted).
    int order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    std::sort(order, order + 8, [&](int a, int b) { return f[a] < f[b]; });
    double nearest = kInf;
    std::vector<double> best(7);
    for (int b : order) {
        if (!std::isfinite(f[b])) break;
        double t = start, ft = f[b];
        best.assign(initial[b], initial[b] + 7);
        double t_last = 0.0, g_last = 0.0;  // of the previous iteration, for the curvature
        for (int it = 0; it < kIterations; ++it) {
            // The slope by a forward difference; the curvature from the slope's change since the
            // last iteration, or by a central difference at the start and where that fails.
            const bool ahead = t + h <= hi;
            auto behind = [&] { return t - h < lo ? kInf : it == 0 ? f_behind[b] : at(t - h, b); };
            const double f_near = ahead ? (it == 0 ? f_ahead[b] : at(t + h, b)) : behind();
            if (!std::isfinite(f_near)) break;
            const double g = ahead ? (f_near - ft) / h : (ft - f_near) / h;
            double c = it > 0 && t != t_last ? (g - g_last) / (t - t_last) : 0.0;
            if (!(c > 0.0)) {
                const double f_far = ahead ? behind() : kInf;
                c = std::isfinite(f_far) ? (f_near - 2.0 * ft + f_far) / (h * h) : 0.0;
            }
            t_last = t;
            g_last = g;
            if (!all && c > 0.0 && std::sqrt(std::max(0.0, ft - 0.5 * g * g / c)) > std::sqrt(nearest) + kPolishReach)
                break;
            double step = c > 0.0 ? -g / c : (g > 0.0 ? -kLongestStep : kLongestStep);
            step = std::clamp(step, -kLongestStep, kLongestStep);
            if (std::abs(step) < kSettled) break;
            int halvings = 0;
            for (; halvings < kHalvings && std::abs(step) >= kSettled; ++halvings, step *= 0.5) {
                const double next = std::clamp(t + step, lo, hi);
                if (next == t) break;
                const double f_next = at(next, b);
                if (f_next < ft) {
                    t = next;
                    ft = f_next;
                    best.assign(q[b], q[b] + 7);
                    break;
                }
            }
            // No descent, or steps cut short: the branch ends (its roots meet) or turns sharply
            // near here; its nearest point is taken as found.
            if (halvings >= 2) break;
        }
        nearest = std::min(nearest, ft);
        candidates.emplace_back(std::sqrt(ft), best);
    }
}

// --- Checks and the local solver -----------------------------------------------------------

double KinematicChain::evaluate(const double* controller_q, const Affine& target, Vec6& error, Jacobian6* J) const {
    const Affine reached = tcp_and_jacobian(controller_q, J);
    error.head<3>() = target.p - reached.p;
    error.tail<3>() = rotation_vector(target.R * reached.R.transpose());
    return error.squaredNorm();
}

bool KinematicChain::within_tolerance(const Vec6& e) {
    return e.head<3>().norm() <= kPositionTolerance && e.tail<3>().norm() <= kOrientationTolerance;
}

void KinematicChain::clamp_to_limits(std::vector<double>& q, const Limits& limits, bool go_round) const {
    for (std::size_t i = 0; i < q.size(); ++i) {
        const ChainJoint& j = joints_[i];
        if (j.type == ChainJoint::Type::Continuous) continue;
        const double lo = limits.lo[i], hi = std::max(lo, limits.hi[i]);
        // A revolute joint turning a whole turn or more goes round instead of stopping.
        if (go_round && j.type == ChainJoint::Type::Revolute && hi - lo >= kTwoPi) {
            if (q[i] > hi) q[i] -= kTwoPi;
            if (q[i] < lo) q[i] += kTwoPi;
        }
        q[i] = std::clamp(q[i], lo, hi);
    }
}

// Damped least squares (Levenberg-Marquardt): dq = J^T (J J^T + lambda I)^-1 e with
// lambda = mu * |e|^2 / 2 + 1e-12, so steps become Newton steps as the error vanishes.
// Without limits (the polish of closed-form values) joints move freely. Every trial point is
// evaluated with its Jacobian, so an accepted step needs no second pass over the chain.
//
// With `toward` (a redundant chain's reference), steps taken near the pose solve the linearised
// problem "reach the pose, nearest the reference" instead: with g = toward - q,
// dq = s g + J^T (J J^T + lambda I)^-1 (e - s J g), the least change of the reference offset
// that meets the linearised pose; its null-space part (the self-motion, joint motions that keep
// the TCP still) slides q along the family of solutions towards the reference while its
// range part brings the pose back. A start thus ends at the solution nearest the reference on
// its family rather than wherever it first met the pose.
bool KinematicChain::descend(const Affine& target, std::vector<double>& q, const Limits* limits, int iterations,
                             Workspace& ws, const std::vector<double>* toward) const {
    const std::size_t n = joints_.size();
    Vec6 e, e_try;
    double err = evaluate(q.data(), target, e, &ws.J);
    double err_checkpoint = err;
    double mu = 1.0;
    bool nearest = toward != nullptr && n > 6;
    int nearest_steps = 0;
    double scale = 1.0;      // of the reference offset: halved after a refused step
    bool on_pose = false;    // ws.q_on_pose holds the last point within the tolerance
    double distance = 0.0;   // squared, of the current point to the reference
    for (int it = 0; it < iterations; ++it) {
        const bool near = nearest && err < (nearest_steps > 0 ? kNearPose : kOnPose);
        const bool converged = e.head<3>().norm() < kConverged && e.tail<3>().norm() < kConverged;
        if (converged && !near) return true;
        if (it > 0 && it % kStallWindow == 0 && !near) {
            // Far from a solution and hardly moving: a local minimum (often against a limit).
            if (err > 1e-16 && err > 0.5 * err_checkpoint) break;
            err_checkpoint = err;
        }
        const double lambda = mu * 0.5 * err + 1e-12;
        Jacobian6* J = &ws.J;
        if (near) {
            if (within_tolerance(e)) {
                ws.q_on_pose = q;  // same size: copied in place
                on_pose = true;
            }
            distance = squared_distance(q, *toward);
            for (std::size_t i = 0; i < n; ++i) ws.step[static_cast<Eigen::Index>(i)] = scale * ((*toward)[i] - q[i]);
            nearest_step(*J, e, lambda, ws.step, ws.dq);
            if (limits) {
                ws.J_pinned = ws.J;  // same size: copied in place
                if (pin_at_limits(q, ws.dq, *limits, ws.J_pinned)) {
                    J = &ws.J_pinned;
                    nearest_step(*J, e, lambda, ws.step, ws.dq);
                }
            }
            // On the pose and no nearer point within reach: done.
            if (within_tolerance(e) && ws.dq.norm() <= kSettleStep) return true;
        } else {
            dls_step(*J, e, lambda, ws.dq);
            if (limits) {
                ws.J_pinned = ws.J;  // same size: copied in place
                if (pin_at_limits(q, ws.dq, *limits, ws.J_pinned)) {
                    J = &ws.J_pinned;
                    dls_step(*J, e, lambda, ws.dq);
                }
            }
        }
        if (!ws.dq.allFinite()) break;
        for (std::size_t i = 0; i < n; ++i) ws.q_try[i] = q[i] + ws.dq[static_cast<Eigen::Index>(i)];
        if (limits) clamp_to_limits(ws.q_try, *limits, true);
        const double err_try = evaluate(ws.q_try.data(), target, e_try, &ws.J_try);
        bool take = err_try < err;
        if (near) {
            // Taken while the pose stays near and the step brings q nearer the reference or the
            // pose nearer (the range part restoring what the last slide missed).
            take = err_try < kNearPose && (squared_distance(ws.q_try, *toward) < distance || err_try < err);
            if (take) {
                scale = std::min(1.0, 2.0 * scale);
            } else {
                scale *= 0.5;
            }
            // Nearest on this family (or held by the limits): plain steps settle the pose.
            if (++nearest_steps >= kSettleIterations || scale < kSmallestScale) nearest = false;
            if (!take) continue;  // the next step starts from the same point
        }
        if (take) {
            q.swap(ws.q_try);
            ws.J.swap(ws.J_try);
            e = e_try;
            err = err_try;
            mu = std::max(mu * 0.1, 1e-3);
        } else {
            mu *= 10.0;
            if (mu > 1e8) break;  // no step improves: stuck
        }
    }
    if (within_tolerance(e)) return true;
    if (on_pose) {
        q.swap(ws.q_on_pose);  // iterations ran out off the pose: the last point on it
        return true;
    }
    return false;
}

// Joints at a limit that the step pushes further out keep their value: their columns are
// cleared so that the next step uses the other joints. True when a column was cleared.
bool KinematicChain::pin_at_limits(const std::vector<double>& q, const Eigen::VectorXd& dq, const Limits& limits,
                                   Jacobian6& J) const {
    bool pinned = false;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (joints_[i].type == ChainJoint::Type::Continuous) continue;
        const double next = q[i] + dq[static_cast<Eigen::Index>(i)];
        if (next < limits.lo[i] || next > limits.hi[i]) {
            J.col(static_cast<Eigen::Index>(i)).setZero();
            pinned = true;
        }
    }
    return pinned;
}

// Moves revolute values by whole turns to the equivalent nearest the reference inside the
// limits (continuous joints: nearest the reference). False when a value fits no limit.
bool KinematicChain::wrap_into_limits(std::vector<double>& q, const std::vector<double>& reference,
                                      const Limits& limits, double slack) const {
    return wrap_into_limits(q.data(), reference.data(), limits, slack);
}

bool KinematicChain::wrap_into_limits(double* q, const double* reference, const Limits& limits, double slack) const {
    for (std::size_t i = 0; i < joints_.size(); ++i) {
        const ChainJoint& j = joints_[i];
        const double min = limits.lo[i], max = limits.hi[i];
        if (j.type == ChainJoint::Type::Prismatic) {
            if (q[i] < min - slack || q[i] > max + slack) return false;
            continue;
        }
        const bool inside = q[i] >= min - slack && q[i] <= max + slack;
        if (std::abs(reference[i] - q[i]) <= kPi && (inside || j.type == ChainJoint::Type::Continuous)) continue;
        const double turns = std::round((reference[i] - q[i]) / kTwoPi);
        if (j.type == ChainJoint::Type::Continuous) {
            q[i] += turns * kTwoPi;
            continue;
        }
        const double lo = std::ceil((min - slack - q[i]) / kTwoPi);
        const double hi = std::floor((max + slack - q[i]) / kTwoPi);
        if (lo > hi) return false;
        q[i] += std::clamp(turns, lo, hi) * kTwoPi;
    }
    return true;
}

// Final acceptance: inside the limits (values within rounding of a limit are put on it) and
// reproducing the target.
bool KinematicChain::accept(const Affine& target, std::vector<double>& q, const Limits& limits) const {
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (joints_[i].type == ChainJoint::Type::Continuous) continue;
        if (q[i] < limits.lo[i] - 1e-12 || q[i] > limits.hi[i] + 1e-12) return false;
    }
    clamp_to_limits(q, limits, false);
    Vec6 e;
    evaluate(q.data(), target, e, nullptr);
    return within_tolerance(e);
}

// Every solution found, nearest to the reference first. The closed forms try all their
// branches. The numerical solver starts from the reference (clamped into the limits), then
// from the fixed sequence of restarts; for one answer it stops after `kSolutionsCompared`
// distinct solutions, for all of them it tries every start.
std::vector<std::vector<double>> KinematicChain::solve(const Frame& tcp, const std::vector<double>& reference,
                                                       const Limits& limits, bool all) const {
    check_joint_vector(reference, "Reference configuration");
    for (std::size_t i = 0; i < reference.size(); ++i)
        if (joints_[i].type != ChainJoint::Type::Prismatic && std::abs(reference[i]) > kMaxTurningReference)
            throw MorvekError("kinematics", "Reference configuration value " + std::to_string(i) +
                                                " lies beyond 1e6 rad, where whole turns lose precision.");
    if (!tcp.matrix().allFinite()) throw MorvekError("kinematics", "The target pose must be finite.");
    // A scaled or sheared block (a Frame from a matrix) has no pose to reach.
    const Eigen::Matrix3d rotation = tcp.linear();
    if (!((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= 1e-6) ||
        !(rotation.determinant() > 0.0)) {
        throw MorvekError("kinematics", "The target pose's rotation part is not a rotation (orthonormal, "
                                        "determinant 1) within 1e-6.");
    }
    const Affine target{tcp.linear(), tcp.translation()};
    const std::size_t n = joints_.size();
    Workspace ws(n);
    std::vector<std::vector<double>> found;

    auto keep = [&](const std::vector<double>& q) {
        for (const std::vector<double>& f : found) {
            double d = 0.0;
            for (std::size_t i = 0; i < n; ++i) d = std::max(d, std::abs(f[i] - q[i]));
            if (d < 1e-6) return;
        }
        found.push_back(q);
    };
    auto nearest_first = [&] {
        std::vector<double> distance(found.size());
        std::vector<std::size_t> order(found.size());
        for (std::size_t k = 0; k < found.size(); ++k) {
            distance[k] = squared_distance(found[k], reference);
            order[k] = k;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
        std::vector<std::vector<double>> sorted;
        sorted.reserve(found.size());
        for (std::size_t k : order) sorted.push_back(std::move(found[k]));
        return sorted;
    };

    std::vector<double> q(n);
    // Target of the last joint frame in chain-root coordinates.
    const Affine root{base_affine_.R.transpose() * target.R * tool_.R.transpose(),
                      base_affine_.R.transpose() *
                          (target.p - target.R * tool_.R.transpose() * tool_.p - base_affine_.p)};
    // Closed-form candidates (distance to the reference, values), nearest first, are polished
    // and verified. The polish moves a value by rounding only: one farther than the nearest
    // polished solution by more than kPolishReach cannot become the nearest.
    auto keep_verified = [&](std::vector<std::pair<double, std::vector<double>>>& candidates) {
        std::sort(candidates.begin(), candidates.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        double best = std::numeric_limits<double>::infinity();
        for (auto& [distance, value] : candidates) {
            if (!all && distance > best + kPolishReach) break;
            // Values carry the rounding of the geometry; a few Newton steps polish them.
            if (!descend(target, value, nullptr, 6, ws)) continue;
            if (!wrap_into_limits(value, reference, limits, 0.0) || !accept(target, value, limits)) continue;
            best = std::min(best, std::sqrt(squared_distance(value, reference)));
            keep(value);
        }
    };
    std::vector<std::pair<double, std::vector<double>>> candidates;
    candidates.reserve(8);  // a branch or closed-form root each
    if (ik_method_ == IkMethod::SweptJoint) {
        solve_swept(root, reference, limits, all, candidates);
        keep_verified(candidates);
        // Near a singular sub-chain (axes 1 and 3 in line) the branches at the swept value split
        // the motion between the aligned joints arbitrarily, far from a reference that is
        // itself near the pose (a caller walking a path). Such a reference is also descended
        // from, so that its own nearby solution competes. Far references skip it: no cost.
        if (!all) {
            Vec6 e;
            evaluate(reference.data(), target, e, nullptr);
            if (e.head<3>().norm() <= kTrackingReach && e.tail<3>().norm() <= kTrackingReach) {
                q = reference;
                clamp_to_limits(q, limits, false);
                if (descend(target, q, &limits, kNumericalIterations, ws, &reference) &&
                    wrap_into_limits(q, reference, limits, 0.0) && accept(target, q, limits)) {
                    keep(q);
                }
            }
        }
        // Where the sweep finds nothing (or for every solution) the numerical solver's starts follow.
        if (!all && !found.empty()) return nearest_first();
    } else if (ik_method_ != IkMethod::Numerical) {
        JointBuffer ref_chain(n);
        chain_values(reference.data(), ref_chain.data());
        for (const std::array<double, 6>& b : closed_form_branches(root, ref_chain.data(), limits)) {
            controller_values(b.data(), q.data());
            if (!wrap_into_limits(q, reference, limits, kLimitSlack)) continue;
            candidates.emplace_back(std::sqrt(squared_distance(q, reference)), q);
        }
        keep_verified(candidates);
        if (!found.empty()) return nearest_first();
        // Near a singularity the branches may all miss; the numerical solver still may not.
    }

    // Restarts are drawn within the limits (continuous joints over one turn).
    std::vector<double> start = reference, lo(n), hi(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool continuous = joints_[i].type == ChainJoint::Type::Continuous;
        lo[i] = continuous ? -kPi : limits.lo[i];
        hi[i] = continuous ? kPi : limits.hi[i];
    }
    clamp_to_limits(start, limits, false);
    JointSampler restarts(kRestartSeed);
    const std::size_t wanted =
        all ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(kSolutionsCompared);
    for (int attempt = 0; attempt <= kNumericalRestarts && found.size() < wanted; ++attempt) {
        if (attempt > 0) restarts.sample(lo.data(), hi.data(), n, start.data());
        q = start;
        if (!descend(target, q, &limits, kNumericalIterations, ws, &reference)) continue;
        if (!wrap_into_limits(q, reference, limits, 0.0) || !accept(target, q, limits)) continue;
        keep(q);
    }
    return nearest_first();
}

std::optional<std::vector<double>> KinematicChain::inverse_kinematics(const Frame& tcp,
                                                                      const std::vector<double>& reference) const {
    std::vector<std::vector<double>> s = solve(tcp, reference, own_limits(), false);
    if (s.empty()) return std::nullopt;
    return std::move(s.front());
}

std::vector<std::vector<double>> KinematicChain::inverse_kinematics_all(const Frame& tcp,
                                                                        const std::vector<double>& reference) const {
    return solve(tcp, reference, own_limits(), true);
}

std::optional<std::vector<double>> KinematicChain::inverse_kinematics(const Frame& tcp,
                                                                      const std::vector<double>& reference,
                                                                      const std::vector<double>& min_position,
                                                                      const std::vector<double>& max_position) const {
    std::vector<std::vector<double>> s = solve(tcp, reference, given_limits(min_position, max_position), false);
    if (s.empty()) return std::nullopt;
    return std::move(s.front());
}

std::vector<std::vector<double>> KinematicChain::inverse_kinematics_all(const Frame& tcp,
                                                                        const std::vector<double>& reference,
                                                                        const std::vector<double>& min_position,
                                                                        const std::vector<double>& max_position) const {
    return solve(tcp, reference, given_limits(min_position, max_position), true);
}

}  // namespace morvek
