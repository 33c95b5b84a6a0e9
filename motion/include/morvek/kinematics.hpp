#pragma once

// The kinematic core shared by every arm: a serial chain of joints between a
// base frame and a TCP, with forward, velocity and inverse kinematics.
//
// Conventions (see also motion/README.md, section "Kinematics"):
// - Joint values given to and returned by every public function are the
//   controller's values; a `JointCoupling` maps them onto the chain's own.
// - World frame: every pose and every Jacobian is expressed in the frame the
//   base is placed in. TCP pose = base * chain(q) * flange * flange_to_tcp.
// - Twists and Jacobian rows: linear velocity of the TCP point first, then
//   the angular velocity, both in world coordinates.
// - All const member functions are free of side effects and safe to call from
//   several threads at once: they read the chain and write only their own locals (scratch
//   lives on the caller's stack or in buffers made per call); nothing is cached behind
//   const. Inverse kinematics takes limits other than the joints' as arguments rather than
//   writing them into the chain.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <morvek/frame.hpp>
#include <morvek/twist.hpp>

namespace morvek {

//! Limits of one joint's controller value: position [rad or m], absolute velocity, acceleration
//! and jerk (per second, squared, cubed). Continuous joints ignore the position limits.
struct JointLimits {
    double min_position = 0.0;
    double max_position = 0.0;
    double max_velocity = 0.0;
    double max_acceleration = 0.0;
    double max_jerk = 0.0;
};

//! One moving joint of a chain.
struct ChainJoint {
    enum class Type { Revolute, Continuous, Prismatic };

    std::string name;
    Type type = Type::Revolute;
    //! Pose of this joint's frame (before its motion) in the previous joint's frame after its
    //! motion; the first joint's origin is relative to the chain's root (the base).
    Frame origin;
    //! Rotation or translation axis in the joint's own frame; normalised by the chain.
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    JointLimits limits;
};

//! A joint as URDF and the robot data tables describe it: the joint frame is
//! parent * Translation(origin_xyz) * RPY(origin_rpy), R = Rz(yaw) * Ry(pitch) * Rx(roll),
//! followed by the motion about (or along) `axis`. Fixed joints carry only their origin.
struct UrdfJoint {
    enum class Type { Revolute, Continuous, Prismatic, Fixed };

    std::string name;
    Type type = Type::Revolute;
    std::array<double, 3> origin_xyz{0.0, 0.0, 0.0};
    std::array<double, 3> origin_rpy{0.0, 0.0, 0.0};
    std::array<double, 3> axis{0.0, 0.0, 1.0};
    JointLimits limits;  // URDF's lower, upper, velocity; acceleration and jerk as known
};

//! Linear map from controller joint values to chain joint values:
//! chain[target] = controller[target] + factor * controller[source] for each term, every
//! other joint one to one. A joint may not be both a target and a source (the map is then
//! inverted exactly: controller[target] = chain[target] - factor * chain[source]).
//! Fanuc's J2/J3 interaction is {{2, 1, 1.0}}: chain J3 = controller J3 + controller J2.
struct JointCoupling {
    struct Term {
        std::size_t target;
        std::size_t source;
        double factor;
    };
    std::vector<Term> terms;
};

//! How `KinematicChain` solves inverse kinematics, chosen from the geometry when built.
enum class IkMethod {
    //! Six revolute joints, axis 1 perpendicular to the parallel axes 2 and 3, axes 4, 5, 6
    //! meeting in one point (spherical wrist): up to 8 closed-form branches.
    OrthoParallel,
    //! Six revolute joints, axis 1 perpendicular to the parallel axes 2, 3 and 4, axes 5 and 6
    //! meeting in one point (the UR family's wrist): up to 8 closed-form branches.
    ParallelWrist,
    //! Seven revolute joints, axes 1, 2 and 3 meeting in one point (the shoulder), axes 5 and 6
    //! meeting in another (Franka Panda, KUKA iiwa, xArm 7): the last joint is swept from the
    //! reference's value and the other six follow in closed form (up to 8 branches per value).
    SweptJoint,
    //! Damped least squares with joint limits and deterministic restarts.
    Numerical,
};

//! Name of the method, as in the enumeration ("OrthoParallel", ...).
const char* to_string(IkMethod method);

//! A serial kinematic chain with its base placement and tool.
class KinematicChain {
public:
    //! Joint-space Jacobian: six rows (linear, angular), one column per joint.
    using Jacobian = Eigen::Matrix<double, 6, Eigen::Dynamic>;

    //! Throws MorvekError("kinematics", ...) for an empty chain, a zero or non-finite axis, a
    //! non-finite origin or an invalid coupling.
    KinematicChain(std::vector<ChainJoint> joints, const Frame& flange = Frame(), const Frame& base = Frame(),
                   const Frame& flange_to_tcp = Frame(), JointCoupling coupling = {});

    //! Builds from URDF-style joints listed from the base to the flange. Fixed joints are folded
    //! into the next moving joint's origin; fixed joints after the last moving joint make up the
    //! last-joint-to-flange frame. Limits are copied.
    static KinematicChain from_urdf(const std::vector<UrdfJoint>& joints, const Frame& base = Frame(),
                                    const Frame& flange_to_tcp = Frame(), JointCoupling coupling = {});

    // --- Structure -------------------------------------------------------------------------
    std::size_t dof() const { return joints_.size(); }
    const std::vector<ChainJoint>& joints() const { return joints_; }
    const Frame& base() const { return base_; }
    const Frame& flange() const { return flange_; }
    const Frame& flange_to_tcp() const { return flange_to_tcp_; }
    const JointCoupling& coupling() const { return coupling_; }
    IkMethod ik_method() const { return ik_method_; }
    //! Switches to the numerical solver, or back to the closed form the geometry allows; throws
    //! MorvekError("kinematics", ...) for a closed form the chain's geometry does not fit.
    void set_ik_method(IkMethod method);

    void set_base(const Frame& base);
    void set_flange_to_tcp(const Frame& flange_to_tcp);
    //! Replaces the limits of every joint; each vector must hold dof() values.
    void set_limits(const std::vector<double>& min_position, const std::vector<double>& max_position);

    //! Controller joint values to chain values and back (the coupling).
    std::vector<double> to_chain(const std::vector<double>& controller) const;
    std::vector<double> to_controller(const std::vector<double>& chain) const;

    // --- Forward kinematics ----------------------------------------------------------------
    //! The TCP pose in the world.
    Frame tcp(const std::vector<double>& q) const;
    //! Number of frames `link_frames` yields: dof() + 2.
    std::size_t link_frame_count() const { return joints_.size() + 2; }
    //! World frames: one per joint after its motion, then the flange, then the TCP.
    std::vector<Frame> link_frames(const std::vector<double>& q) const;
    //! As above into `out`, resized to link_frame_count(); allocates nothing when `out`
    //! already has that size (the form for hot loops).
    void link_frames(const std::vector<double>& q, std::vector<Frame>& out) const;

    // --- Velocity kinematics ---------------------------------------------------------------
    //! Geometric Jacobian of the TCP in world coordinates, columns per controller joint.
    Jacobian jacobian(const std::vector<double>& q) const;
    //! Its time derivative along the joint velocity qd.
    Jacobian jacobian_derivative(const std::vector<double>& q, const std::vector<double>& qd) const;
    //! TCP twist J(q) qd.
    Twist tcp_velocity(const std::vector<double>& q, const std::vector<double>& qd) const;
    //! TCP twist derivative J(q) qdd + dJ/dt(q, qd) qd.
    Twist tcp_acceleration(const std::vector<double>& q, const std::vector<double>& qd,
                           const std::vector<double>& qdd) const;
    //! Norm of the TCP's linear velocity [m/s].
    double tcp_speed(const std::vector<double>& q, const std::vector<double>& qd) const;
    //! Angle in [0, pi] between the TCP's z axis and the direction `target` (world frame).
    //! Throws for a zero or non-finite target.
    double orientation_deviation(const std::vector<double>& q, const std::array<double, 3>& target) const;

    // --- Inverse kinematics ----------------------------------------------------------------
    //! The solution within the limits nearest to `reference` (Euclidean distance of controller
    //! values) among those found, or none when the pose is unreachable. Every result reproduces
    //! `tcp` within `kPositionTolerance` and `kOrientationTolerance`.
    std::optional<std::vector<double>> inverse_kinematics(const Frame& tcp, const std::vector<double>& reference) const;
    //! Every distinct verified solution found (each closed-form branch, or each converged start
    //! of the numerical solver), sorted by distance to `reference`, nearest first.
    std::vector<std::vector<double>> inverse_kinematics_all(const Frame& tcp,
                                                            const std::vector<double>& reference) const;
    //! As above within the position limits given (controller values, dof() each; continuous
    //! joints ignore them) instead of the joints' own: the form for callers whose limits change
    //! independently of the chain, so that the chain itself never changes for a query.
    std::optional<std::vector<double>> inverse_kinematics(const Frame& tcp, const std::vector<double>& reference,
                                                          const std::vector<double>& min_position,
                                                          const std::vector<double>& max_position) const;
    std::vector<std::vector<double>> inverse_kinematics_all(const Frame& tcp, const std::vector<double>& reference,
                                                            const std::vector<double>& min_position,
                                                            const std::vector<double>& max_position) const;

    //! Position and orientation agreement required of every IK result.
    static constexpr double kPositionTolerance = 1e-9;      // metres
    static constexpr double kOrientationTolerance = 1e-8;   // radians
    //! Numerical solver: starts tried after the one from the reference, and iterations each.
    static constexpr int kNumericalRestarts = 48;
    static constexpr int kNumericalIterations = 100;
    //! A start is abandoned when its error has not halved within this many iterations.
    static constexpr int kStallWindow = 10;
    //! `inverse_kinematics` with the numerical solver returns the nearest of the first this many
    //! distinct solutions (or of all found when fewer converge).
    static constexpr int kSolutionsCompared = 1;

    //! Checks that `values` holds dof() finite numbers; throws MorvekError("kinematics", ...)
    //! naming `what` and the expected length otherwise.
    void check_joint_vector(const std::vector<double>& values, const char* what) const;

    // Implementation details shared by the solver files (not for callers).
    struct Affine {
        Eigen::Matrix3d R;
        Eigen::Vector3d p;
    };
    struct Axis {
        Eigen::Vector3d w;  // direction at zero, chain root coordinates
        Eigen::Vector3d o;  // a point on it
    };
    struct Limits;
    struct Workspace;
    struct SweptPose;
    struct SweptElbow;

private:
    enum class AxisKind : unsigned char { X, Y, Z, General };

    void prepare();
    void detect_ik_method();
    void chain_values(const double* controller, double* chain) const;
    void controller_values(const double* chain, double* controller) const;
    template <typename Sink>
    void walk(const double* chain_q, Sink&& sink) const;
    Affine tcp_affine(const double* controller_q) const;
    //! The TCP pose and, when J is given, the Jacobian, in one pass without allocating.
    Affine tcp_and_jacobian(const double* controller_q, Eigen::Matrix<double, 6, Eigen::Dynamic>* J) const;
    void axes_and_tcp(const double* chain_q, Eigen::Matrix3Xd& w, Eigen::Matrix3Xd& o, Eigen::Vector3d& tcp_p,
                      Eigen::Matrix3d* tcp_R) const;
    void chain_jacobian(const Eigen::Matrix3Xd& w, const Eigen::Matrix3Xd& o, const Eigen::Vector3d& p,
                        Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> J) const;
    void couple_columns(Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> J) const;
    void jacobian_into(const double* controller_q, Eigen::Ref<Eigen::Matrix<double, 6, Eigen::Dynamic>> out) const;
    //! Pose error (target minus reached: position, rotation vector) and optionally the Jacobian;
    //! returns the squared error norm.
    double evaluate(const double* controller_q, const Affine& target, Eigen::Matrix<double, 6, 1>& error,
                    Eigen::Matrix<double, 6, Eigen::Dynamic>* J) const;
    static bool within_tolerance(const Eigen::Matrix<double, 6, 1>& error);
    void clamp_to_limits(std::vector<double>& q, const Limits& limits, bool go_round) const;
    bool pin_at_limits(const std::vector<double>& q, const Eigen::VectorXd& dq, const Limits& limits,
                       Eigen::Matrix<double, 6, Eigen::Dynamic>& J) const;
    bool descend(const Affine& target, std::vector<double>& q, const Limits* limits, int iterations,
                 Workspace& ws, const std::vector<double>* toward = nullptr) const;
    bool wrap_into_limits(std::vector<double>& q, const std::vector<double>& reference, const Limits& limits,
                          double slack) const;
    bool wrap_into_limits(double* q, const double* reference, const Limits& limits, double slack) const;
    bool accept(const Affine& target, std::vector<double>& q, const Limits& limits) const;
    SweptPose swept_pose(const Affine& target_root) const;
    int swept_elbows(double squared_distance, SweptElbow out[2]) const;
    void carry_elbow(SweptElbow& elbow) const;
    unsigned swept_branches(const SweptPose& pose, double last, unsigned wanted, const double* reference,
                            const Limits& limits, double (*chain_q)[7]) const;
    void swept_distances(const SweptPose& pose, double last, unsigned wanted, const double* reference,
                         const Limits& limits, double (*q)[7], double* distance) const;
    void solve_swept(const Affine& target_root, const std::vector<double>& reference, const Limits& limits,
                     bool all, std::vector<std::pair<double, std::vector<double>>>& candidates) const;
    std::vector<std::array<double, 6>> closed_form_branches(const Affine& target_root, const double* reference_chain,
                                                            const Limits& limits) const;
    std::vector<std::vector<double>> solve(const Frame& tcp, const std::vector<double>& reference,
                                           const Limits& limits, bool all) const;
    Limits own_limits() const;
    Limits given_limits(const std::vector<double>& min_position, const std::vector<double>& max_position) const;

    std::vector<ChainJoint> joints_;
    Frame flange_;
    Frame base_;
    Frame flange_to_tcp_;
    JointCoupling coupling_;
    IkMethod ik_method_ = IkMethod::Numerical;
    IkMethod detected_method_ = IkMethod::Numerical;

    // Precomputed from the above.
    std::vector<double> min_position_;  // the joints' position limits, as arrays
    std::vector<double> max_position_;
    std::vector<Affine> origins_;       // joint origins
    std::vector<AxisKind> axis_kind_;   // specialised rotation for +-x, +-y, +-z axes
    std::vector<double> axis_sign_;     // -1 for a negative coordinate axis
    std::vector<unsigned char> prismatic_;
    Affine base_affine_;
    Affine tool_;                       // flange * flange_to_tcp
    std::vector<Axis> zero_axes_;       // joint axes at zero, chain root coordinates
    Affine zero_last_;                  // last joint's frame at zero, chain root coordinates
    Eigen::Vector3d wrist_point_;       // point fixed by the wrist joints (closed forms)
    Eigen::Vector3d across_last_;       // unit vectors across the last axis and across the
    Eigen::Vector3d across_parallel_;   // parallel axes (closed forms)
    Eigen::Vector3d shoulder_point_;    // where axes 1, 2 and 3 meet (swept joint)
    Eigen::Vector3d across_third_;      // unit vector across axis 3 (swept joint)
    // Joint 4 of the swept joint: the turns of E4^-1 putting the shoulder point at distance d
    // from the wrist point are t0 +- acos((k - d^2) / m), (c0, s0) the cosine and sine of t0;
    // `fixed` where the wrist point lies on axis 7, so that d does not change with it.
    struct Elbow {
        double t0 = 0.0, c0 = 1.0, s0 = 0.0, k = 0.0, m = 1.0;
        bool fixed = false;
    } elbow_;
};

}  // namespace morvek
