// Chain construction, forward kinematics and velocity kinematics.

#include <morvek/kinematics.hpp>

#include <cmath>
#include <string>
#include <utility>

#include <morvek/error.hpp>

#include "joint_buffer.hpp"

namespace morvek {

namespace detail::chain {

// The subsystem tag passed to every MorvekError thrown by the chain code here.
constexpr const char* kError = "kinematics";

// Splits a Frame into rotation R and translation p, the form the loops compose without 4x4
// products.
KinematicChain::Affine to_affine(const Frame& f) {
    return {f.linear(), f.translation()};
}

// Applies b inside a: with a a pure shift by (1, 0, 0) and b a pure shift by (0, 2, 0), the result
// shifts by (1, 2, 0).
KinematicChain::Affine compose(const KinematicChain::Affine& a, const KinematicChain::Affine& b) {
    return {a.R * b.R, a.R * b.p + a.p};
}

// The bottom row is written too, so out holds a proper homogeneous matrix whatever it held before.
void store(const Eigen::Matrix3d& R, const Eigen::Vector3d& p, Frame& out) {
    Eigen::Matrix4d& m = out.matrix();
    m.topLeftCorner<3, 3>() = R;
    m.topRightCorner<3, 1>() = p;
    m.row(3) << 0.0, 0.0, 0.0, 1.0;
}

bool finite_frame(const Frame& f) {
    return f.matrix().allFinite();
}

}  // namespace detail::chain

const char* to_string(IkMethod method) {
    switch (method) {
        case IkMethod::OrthoParallel: return "OrthoParallel";
        case IkMethod::ParallelWrist: return "ParallelWrist";
        case IkMethod::SweptJoint: return "SweptJoint";
        case IkMethod::Numerical: return "Numerical";
    }
    // Reached only for a value outside the four enumerators, which reads as "Numerical".
    return "Numerical";
}

// Validation runs before prepare(), so the cached per-joint arrays are built only for a chain that
// passed; the axes are normalized in place before prepare copies them.
KinematicChain::KinematicChain(std::vector<ChainJoint> joints, const Frame& flange, const Frame& base,
                               const Frame& flange_to_tcp, JointCoupling coupling)
    : joints_(std::move(joints)), flange_(flange), base_(base), flange_to_tcp_(flange_to_tcp),
      coupling_(std::move(coupling)) {
    using namespace detail::chain;
    // Later code relies on at least one joint: walk always calls its sink, and link_frames reads
    // frame n - 1.
    if (joints_.empty()) throw MorvekError(kError, "A kinematic chain needs at least one moving joint.");
    for (ChainJoint& j : joints_) {
        // Divided by its largest component first, so that the norm cannot
        // overflow: (1e200, 1e200, 0) is the direction (1, 1, 0), not zero.
        const double largest = j.axis.allFinite() ? j.axis.cwiseAbs().maxCoeff() : 0.0;
        // A non-finite axis leaves largest at 0 and so a zero direction, and the negated
        // comparison below also fails for NaN. For example, axis (0, 0, 2) gives largest 2,
        // direction (0, 0, 1) and product 2, and is kept as (0, 0, 1).
        const Eigen::Vector3d direction = largest > 0.0 ? Eigen::Vector3d(j.axis / largest) : Eigen::Vector3d::Zero();
        if (!(largest * direction.norm() >= 1e-12))
            throw MorvekError(kError, "Joint '" + j.name + "' has a zero or non-finite axis.");
        if (!finite_frame(j.origin)) throw MorvekError(kError, "Joint '" + j.name + "' has a non-finite origin.");
        j.axis = direction.normalized();
    }
    if (!finite_frame(flange_) || !finite_frame(base_) || !finite_frame(flange_to_tcp_))
        throw MorvekError(kError, "The base, flange and TCP frames must be finite.");
    // Each term must name two different joints of the chain with a finite factor, and no term's
    // source may be any term's target; controller_values and couple_columns rely on this to read
    // unchanged source values and columns.
    for (const JointCoupling::Term& t : coupling_.terms) {
        if (t.target >= joints_.size() || t.source >= joints_.size() || t.target == t.source ||
            !std::isfinite(t.factor))
            throw MorvekError(kError, "A joint coupling term names a joint outside the chain or itself.");
        for (const JointCoupling::Term& u : coupling_.terms)
            if (u.source == t.target)
                throw MorvekError(kError, "A coupled joint may not drive another coupled joint.");
    }
    // prepare fills the cached arrays first; whatever detect_ik_method sets is then also kept in
    // detected_method_.
    prepare();
    detect_ik_method();
    detected_method_ = ik_method_;
}

// Fixed joints fold into the origin of the next moving joint, and those after the last moving
// joint become the flange frame.
KinematicChain KinematicChain::from_urdf(const std::vector<UrdfJoint>& joints, const Frame& base,
                                         const Frame& flange_to_tcp, JointCoupling coupling) {
    std::vector<ChainJoint> moving;
    Frame pending;  // fixed joints since the last moving one
    for (const UrdfJoint& u : joints) {
        const auto& x = u.origin_xyz;
        const auto& r = u.origin_rpy;
        const Frame origin = Frame::from_euler(x[0], x[1], x[2], r[0], r[1], r[2]);
        if (u.type == UrdfJoint::Type::Fixed) {
            // Fixed origins accumulate left to right, so a fixed A followed by a fixed B gives A *
            // B.
            pending = Frame(pending * origin);
            continue;
        }
        ChainJoint j;
        j.name = u.name;
        // Every moving type other than Prismatic and Continuous becomes Revolute.
        j.type = u.type == UrdfJoint::Type::Prismatic    ? ChainJoint::Type::Prismatic
                 : u.type == UrdfJoint::Type::Continuous ? ChainJoint::Type::Continuous
                                                         : ChainJoint::Type::Revolute;
        j.origin = Frame(pending * origin);
        j.axis = Eigen::Vector3d(u.axis[0], u.axis[1], u.axis[2]);
        j.limits = u.limits;
        moving.push_back(std::move(j));
        // Restarts the accumulation, so the next moving joint's origin holds only the fixed joints
        // after this one.
        pending = Frame();
    }
    return KinematicChain(std::move(moving), pending, base, flange_to_tcp, std::move(coupling));
}

// Caches each joint's origin as an Affine, its limits, whether it slides, and whether its axis is
// a signed coordinate axis, so that walk can take its two-column shortcut.
void KinematicChain::prepare() {
    using namespace detail::chain;
    const std::size_t n = joints_.size();
    origins_.resize(n);
    axis_kind_.resize(n);
    axis_sign_.resize(n);
    prismatic_.resize(n);
    min_position_.resize(n);
    max_position_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ChainJoint& j = joints_[i];
        origins_[i] = to_affine(j.origin);
        min_position_[i] = j.limits.min_position;
        max_position_[i] = j.limits.max_position;
        prismatic_[i] = j.type == ChainJoint::Type::Prismatic;
        axis_kind_[i] = AxisKind::General;
        axis_sign_[i] = 1.0;
        // Only an exact component of 1 or -1 counts: the axis (0, -1, 0) gives kind 1 with sign
        // -1, while (0.6, 0.8, 0) stays General. The cast uses k as the AxisKind value, which walk
        // later uses as a column index.
        for (int k = 0; k < 3; ++k) {
            if (std::abs(j.axis[k]) == 1.0) {
                axis_kind_[i] = static_cast<AxisKind>(k);
                axis_sign_[i] = j.axis[k];
            }
        }
    }
    base_affine_ = to_affine(base_);
    // The flange and flange-to-TCP offsets are folded into one tool transform, applied after the
    // last joint.
    tool_ = to_affine(Frame(flange_ * flange_to_tcp_));

    // Axes at zero in chain-root coordinates, for the closed forms.
    zero_axes_.resize(n);
    // Composes the origins alone, that is, every joint at value zero; the result is in chain-root
    // coordinates, so set_base need not recompute it.
    Affine f{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
    for (std::size_t i = 0; i < n; ++i) {
        f = compose(f, origins_[i]);
        zero_axes_[i] = {f.R * joints_[i].axis, f.p};
    }
    zero_last_ = f;
}

// Only the base transform is refreshed, because the per-joint caches and the zero-value axes do
// not depend on it.
void KinematicChain::set_base(const Frame& base) {
    using namespace detail::chain;
    if (!finite_frame(base)) throw MorvekError(kError, "The base frame must be finite.");
    base_ = base;
    base_affine_ = to_affine(base_);
}

// tool_ is rebuilt from the stored flange, so tcp and the Jacobians see the new offset.
void KinematicChain::set_flange_to_tcp(const Frame& flange_to_tcp) {
    using namespace detail::chain;
    if (!finite_frame(flange_to_tcp)) throw MorvekError(kError, "The flange-to-TCP frame must be finite.");
    flange_to_tcp_ = flange_to_tcp;
    tool_ = to_affine(Frame(flange_ * flange_to_tcp_));
}

// Both the joints' limits and the cached min_position_ and max_position_ are written, which keeps
// the two copies in step; the sizes are checked, the values are not.
void KinematicChain::set_limits(const std::vector<double>& min_position, const std::vector<double>& max_position) {
    using namespace detail::chain;
    if (min_position.size() != joints_.size() || max_position.size() != joints_.size())
        throw MorvekError(kError, "Position limits must hold " + std::to_string(joints_.size()) + " values each.");
    for (std::size_t i = 0; i < joints_.size(); ++i) {
        joints_[i].limits.min_position = min_position[i];
        joints_[i].limits.max_position = max_position[i];
    }
    min_position_ = min_position;
    max_position_ = max_position;
}

// Throws on a wrong count, a non-finite value or a coupled value that would overflow. The coupling
// bound uses absolute values, so it covers both target + factor·source (to_chain) and target −
// factor·source (to_controller); values of 1e308 at target and source with factor 10 are refused.
void KinematicChain::check_joint_vector(const std::vector<double>& values, const char* what) const {
    using namespace detail::chain;
    if (values.size() != joints_.size())
        throw MorvekError(kError, std::string(what) + " must hold " + std::to_string(joints_.size()) +
                                      " values, got " + std::to_string(values.size()) + ".");
    for (double v : values)
        if (!std::isfinite(v)) throw MorvekError(kError, std::string(what) + " must hold finite numbers.");
    // The coupling adds values: their sum must stay finite in either direction.
    for (const JointCoupling::Term& t : coupling_.terms)
        if (!std::isfinite(std::abs(values[t.target]) + std::abs(t.factor * values[t.source])))
            throw MorvekError(kError, std::string(what) + " is too large: the coupled joint's value is not finite.");
}

// --- Coupling ------------------------------------------------------------------------------

void KinematicChain::chain_values(const double* controller, double* chain) const {
    // Each term adds factor times the source's controller value to the target: with factor 0.5,
    // source 1 at 0.4 and target 2 at 1.0, chain[2] becomes 1.2.
    for (std::size_t i = 0; i < joints_.size(); ++i) chain[i] = controller[i];
    for (const JointCoupling::Term& t : coupling_.terms) chain[t.target] += t.factor * controller[t.source];
}

// Undoes chain_values: in the example above, 1.2 − 0.5 · 0.4 gives back 1.0 for joint 2.
void KinematicChain::controller_values(const double* chain, double* controller) const {
    for (std::size_t i = 0; i < joints_.size(); ++i) controller[i] = chain[i];
    // Sources are never targets, so chain[source] is the controller's value.
    for (const JointCoupling::Term& t : coupling_.terms) controller[t.target] -= t.factor * chain[t.source];
}

std::vector<double> KinematicChain::to_chain(const std::vector<double>& controller) const {
    check_joint_vector(controller, "Joint position");
    std::vector<double> out(joints_.size());
    chain_values(controller.data(), out.data());
    return out;
}

std::vector<double> KinematicChain::to_controller(const std::vector<double>& chain) const {
    check_joint_vector(chain, "Joint position");
    std::vector<double> out(joints_.size());
    controller_values(chain.data(), out.data());
    return out;
}

// --- Forward kinematics --------------------------------------------------------------------

// Walks the chain from the base, calling sink(i, R, p) with the world frame of joint i after
// its motion. Rotations about coordinate axes update two columns instead of a full product.
template <typename Sink>
void KinematicChain::walk(const double* chain_q, Sink&& sink) const {
    // Starts from the base transform, so every frame passed to the sink is in world coordinates.
    Eigen::Matrix3d R = base_affine_.R;
    Eigen::Vector3d p = base_affine_.p;
    const std::size_t n = joints_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Affine& o = origins_[i];
        // The origin's offset is given in the previous joint's frame, so p moves by R * o.p before
        // R takes on the origin's rotation.
        p.noalias() += R * o.p;
        const Eigen::Matrix3d Rn = R * o.R;
        R = Rn;
        const double v = chain_q[i];
        if (prismatic_[i]) {
            // A sliding joint moves along its axis as seen after its origin and leaves R
            // unchanged.
            p.noalias() += v * (R * joints_[i].axis);
        } else {
            // A turn of v about the negative axis equals a turn of −v about the positive one, so
            // with axis_sign_ the shortcut always turns about +k.
            const double t = axis_sign_[i] * v;
            const double c = std::cos(t), s = std::sin(t);
            if (axis_kind_[i] == AxisKind::General) {
                const Eigen::Matrix3d Rr = R * Eigen::AngleAxisd(t, joints_[i].axis).toRotationMatrix();
                R = Rr;
            } else {
                // A turn about coordinate axis k mixes the two other columns only.
                const int k = static_cast<int>(axis_kind_[i]);
                // For k = 2 (z), a = 0 and b = 1, and the new x and y columns equal R times the
                // usual z rotation matrix; k = 0 and k = 1 cycle the same pattern.
                const int a = (k + 1) % 3, b = (k + 2) % 3;
                const Eigen::Vector3d ca = R.col(a), cb = R.col(b);
                R.col(a) = c * ca + s * cb;
                R.col(b) = c * cb - s * ca;
            }
        }
        sink(i, R, p);
    }
}

// Applies the coupling first; because the constructor requires a joint, the sink runs at least
// once and last holds the final joint's frame.
KinematicChain::Affine KinematicChain::tcp_affine(const double* controller_q) const {
    using namespace detail::chain;
    JointBuffer chain(joints_.size());
    chain_values(controller_q, chain.data());
    Affine last;
    walk(chain.data(), [&](std::size_t, const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
        last.R = R;
        last.p = p;
    });
    return compose(last, tool_);
}

// One pass over the chain: the TCP pose and, when asked for, the Jacobian. The Jacobian's
// columns first hold each joint's world axis (angular rows) and a point on it (linear rows)
// until the TCP is known; then the linear rows become axis x (TCP - point). No allocation.
KinematicChain::Affine KinematicChain::tcp_and_jacobian(const double* controller_q,
                                                        Eigen::Matrix<double, 6, Eigen::Dynamic>* J) const {
    using namespace detail::chain;
    const std::size_t n = joints_.size();
    JointBuffer chain(n);
    chain_values(controller_q, chain.data());
    // J, when given, must have one column per joint, because the second loop indexes prismatic_ by
    // column.
    Affine last{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
    walk(chain.data(), [&](std::size_t i, const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
        if (J) {
            const auto c = static_cast<Eigen::Index>(i);
            J->col(c).tail<3>() = R * joints_[i].axis;
            J->col(c).head<3>() = p;
        }
        // Only the last joint's frame is kept, to compose with the tool.
        if (i + 1 == n) last = {R, p};
    });
    const Affine tcp = compose(last, tool_);
    if (J) {
        // This second pass needs the TCP position, which is known only after the walk; a sliding
        // joint gets its axis as linear velocity and no angular part.
        for (Eigen::Index c = 0; c < J->cols(); ++c) {
            const Eigen::Vector3d w = J->col(c).tail<3>();
            if (prismatic_[static_cast<std::size_t>(c)]) {
                J->col(c).head<3>() = w;
                J->col(c).tail<3>().setZero();
            } else {
                const Eigen::Vector3d o = J->col(c).head<3>();
                J->col(c).head<3>() = w.cross(tcp.p - o);
            }
        }
        // The coupling is applied last, to the finished chain-form columns.
        couple_columns(*J);
    }
    return tcp;
}

// The result is rebuilt through store, which gives an exact 0 0 0 1 bottom row.
Frame KinematicChain::tcp(const std::vector<double>& q) const {
    using namespace detail::chain;
    check_joint_vector(q, "Joint position");
    const Affine t = tcp_affine(q.data());
    Frame out;
    store(t.R, t.p, out);
    return out;
}

std::vector<Frame> KinematicChain::link_frames(const std::vector<double>& q) const {
    std::vector<Frame> out;
    link_frames(q, out);
    return out;
}

// Fills out with n + 2 frames: each joint after its motion, then the flange, then the TCP, so a
// 6-joint chain gives 8. out is resized in place, so a caller can reuse it between calls.
void KinematicChain::link_frames(const std::vector<double>& q, std::vector<Frame>& out) const {
    using namespace detail::chain;
    check_joint_vector(q, "Joint position");
    const std::size_t n = joints_.size();
    out.resize(n + 2);
    JointBuffer chain(n);
    chain_values(q.data(), chain.data());
    walk(chain.data(), [&](std::size_t i, const Eigen::Matrix3d& R, const Eigen::Vector3d& p) { store(R, p, out[i]); });
    // The flange is the last joint's frame times flange_, and the TCP adds flange_to_tcp_ on top,
    // which matches tool_.
    const Eigen::Matrix3d& R = out[n - 1].matrix().topLeftCorner<3, 3>();
    const Eigen::Vector3d p = out[n - 1].matrix().topRightCorner<3, 1>();
    const Eigen::Matrix3d Rf = R * flange_.linear();
    const Eigen::Vector3d pf = R * flange_.translation() + p;
    store(Rf, pf, out[n]);
    store(Rf * flange_to_tcp_.linear(), Rf * flange_to_tcp_.translation() + pf, out[n + 1]);
}

// --- Velocity kinematics -------------------------------------------------------------------

// World axes, points on them and the TCP position for chain values q.
void KinematicChain::axes_and_tcp(const double* chain_q, Eigen::Matrix3Xd& w, Eigen::Matrix3Xd& o,
                                  Eigen::Vector3d& tcp_p, Eigen::Matrix3d* tcp_R) const {
    const std::size_t n = joints_.size();
    w.resize(3, static_cast<Eigen::Index>(n));
    o.resize(3, static_cast<Eigen::Index>(n));
    Affine last;
    walk(chain_q, [&](std::size_t i, const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
        w.col(static_cast<Eigen::Index>(i)) = R * joints_[i].axis;
        o.col(static_cast<Eigen::Index>(i)) = p;
        if (i + 1 == n) last = {R, p};
    });
    // The translation part of compose(last, tool_); the rotation is computed only when tcp_R asks
    // for it.
    tcp_p = last.R * tool_.p + last.p;
    if (tcp_R) *tcp_R = last.R * tool_.R;
}

// Since chain[target] = controller[target] + factor · controller[source], the derivative by
// controller[source] gains factor times the target's chain column. Sources are never targets, so
// no term changes a column that another term reads, and the order of the terms does not matter.
void KinematicChain::couple_columns(Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> J) const {
    // d chain / d controller: column source gains factor times column target.
    for (const JointCoupling::Term& t : coupling_.terms)
        J.col(static_cast<Eigen::Index>(t.source)) += t.factor * J.col(static_cast<Eigen::Index>(t.target));
}

// Rows 0–2 are linear velocity and rows 3–5 angular: a revolute joint gives w × (TCP − point) and
// w, and a sliding joint gives w and zero.
void KinematicChain::chain_jacobian(const Eigen::Matrix3Xd& w, const Eigen::Matrix3Xd& o, const Eigen::Vector3d& p,
                                    Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> J) const {
    for (Eigen::Index i = 0; i < w.cols(); ++i) {
        if (prismatic_[static_cast<std::size_t>(i)]) {
            J.col(i).head<3>() = w.col(i);
            J.col(i).tail<3>().setZero();
        } else {
            J.col(i).head<3>() = w.col(i).cross(p - o.col(i));
            J.col(i).tail<3>() = w.col(i);
        }
    }
}

// jacobian_into assumes n values and n columns; the check and the sizing here ensure both.
KinematicChain::Jacobian KinematicChain::jacobian(const std::vector<double>& q) const {
    check_joint_vector(q, "Joint position");
    Jacobian J(6, static_cast<Eigen::Index>(joints_.size()));
    jacobian_into(q.data(), J);
    return J;
}

void KinematicChain::jacobian_into(const double* controller_q,
                                   Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> J) const {
    JointBuffer chain(joints_.size());
    chain_values(controller_q, chain.data());
    Eigen::Matrix3Xd w, o;
    Eigen::Vector3d p;
    axes_and_tcp(chain.data(), w, o, p, nullptr);
    chain_jacobian(w, o, p, J);
    couple_columns(J);
}

// The time derivative of the controller Jacobian, built in one pass from base to tip that tracks
// each link's angular velocity and the velocity of each joint's point.
KinematicChain::Jacobian KinematicChain::jacobian_derivative(const std::vector<double>& q,
                                                             const std::vector<double>& qd) const {
    check_joint_vector(q, "Joint position");
    check_joint_vector(qd, "Joint velocity");
    const std::size_t n = joints_.size();
    JointBuffer chain(n), chain_d(n);
    chain_values(q.data(), chain.data());
    // The coupling has no constant term, so chain velocities follow from joint velocities by the
    // same formula as positions.
    chain_values(qd.data(), chain_d.data());  // the coupling is linear and constant
    Eigen::Matrix3Xd w, o;
    Eigen::Vector3d p;
    axes_and_tcp(chain.data(), w, o, p, nullptr);
    Jacobian J(6, static_cast<Eigen::Index>(n));
    chain_jacobian(w, o, p, J);
    // The TCP's linear velocity, taken from the uncoupled rows so that it pairs with chain_d.
    const Eigen::Vector3d p_dot = J.topRows<3>() * Eigen::Map<const Eigen::VectorXd>(chain_d.data(), J.cols());

    Jacobian Jd(6, static_cast<Eigen::Index>(n));
    Eigen::Vector3d omega = Eigen::Vector3d::Zero();  // angular velocity of the link before joint i
    Eigen::Vector3d o_dot = Eigen::Vector3d::Zero();  // velocity of joint i's origin
    for (Eigen::Index i = 0; i < Jd.cols(); ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        if (i > 0) {
            // Joint i's origin is fixed in the link after joint i - 1.
            o_dot += omega.cross(o.col(i) - o.col(i - 1));
        }
        // omega holds only the joints before i, since turning about its own axis leaves w_i
        // unchanged; the world axis then changes at omega × w_i.
        const Eigen::Vector3d w_dot = omega.cross(w.col(i));
        if (prismatic_[k]) {
            Jd.col(i).head<3>() = w_dot;
            Jd.col(i).tail<3>().setZero();
            // A slide moves every later point, so its velocity joins o_dot only after this column
            // is done.
            o_dot += w.col(i) * chain_d[k];
        } else {
            // The product-rule derivative of w × (p − o).
            Jd.col(i).head<3>() = w_dot.cross(p - o.col(i)) + w.col(i).cross(p_dot - o_dot);
            Jd.col(i).tail<3>() = w_dot;
            // Joint i's turn is added after its own column, so it affects only the joints after
            // it.
            omega += w.col(i) * chain_d[k];
        }
    }
    // Because the coupling is constant, coupling the columns of Jd gives the derivative of the
    // coupled Jacobian.
    couple_columns(Jd);
    return Jd;
}

// jacobian checks q; the twist is the Jacobian times the velocities, with the linear part first.
Twist KinematicChain::tcp_velocity(const std::vector<double>& q, const std::vector<double>& qd) const {
    check_joint_vector(qd, "Joint velocity");
    return Twist(jacobian(q) * Eigen::Map<const Eigen::VectorXd>(qd.data(), static_cast<Eigen::Index>(qd.size())));
}

// qdd is checked here, and q and qd inside jacobian and jacobian_derivative; the result is J q̈ +
// J̇ q̇.
Twist KinematicChain::tcp_acceleration(const std::vector<double>& q, const std::vector<double>& qd,
                                       const std::vector<double>& qdd) const {
    check_joint_vector(qdd, "Joint acceleration");
    const auto n = static_cast<Eigen::Index>(joints_.size());
    const Eigen::Map<const Eigen::VectorXd> v(qd.data(), n), a(qdd.data(), n);
    const Jacobian Jd = jacobian_derivative(q, qd);
    return Twist(jacobian(q) * a + Jd * v);
}

// Finite inputs can still give an infinite norm, for velocities near the double limit, so the
// result is checked.
double KinematicChain::tcp_speed(const std::vector<double>& q, const std::vector<double>& qd) const {
    using namespace detail::chain;
    const double speed = tcp_velocity(q, qd).head<3>().norm();
    if (!std::isfinite(speed)) throw MorvekError(kError, "Joint velocity is too large: the TCP speed is not finite.");
    return speed;
}

// The angle in radians, from 0 to π, between the TCP's z axis and target; target need not be a
// unit vector.
double KinematicChain::orientation_deviation(const std::vector<double>& q, const std::array<double, 3>& target) const {
    using namespace detail::chain;
    check_joint_vector(q, "Joint position");
    const Eigen::Vector3d t(target[0], target[1], target[2]);
    if (!t.allFinite() || t.norm() == 0.0)
        throw MorvekError(kError, "The target direction must be a finite non-zero vector.");
    const Eigen::Vector3d z = tcp_affine(q.data()).R.col(2);
    // atan2 of the sine and cosine terms stays accurate near 0 and π, where acos of a dot product
    // does not; z = (0, 0, 1) and t = (0, 0, −5) give atan2(0, −5) = π.
    return std::atan2(z.cross(t).norm(), z.dot(t));
}

}  // namespace morvek
