#pragma once

// Joint motion along a Cartesian curve: inverse-kinematics samples joined by
// a C2 cubic spline per joint in the curve's length parameter, the bounds of
// its derivatives, and the jerk-limited timing of the parameter.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include <morvek/frame.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/timing.hpp>
#include <morvek/trajectory.hpp>

#include "../planner/search.hpp"
#include "../planner/snapshot.hpp"

namespace morvek::planning::requests_detail {

// The TCP pose at curve length s in [0, length].
using PoseAt = std::function<Frame(double)>;

// q(s) for s in [0, length]: at each sample s[i] exactly q[i]; between them a
// clamped cubic spline per joint (end slopes from the parabola through the
// first, last three samples), `m` its second derivatives at the samples.
struct JointCurve {
    double length = 0.0;
    std::size_t dof = 0;
    std::vector<double> s;
    std::vector<std::vector<double>> q, m;
    // Per joint, over the whole curve: the largest |q'|, |q''|, |q'''|.
    std::vector<double> d1, d2, d3;
    // The same per piece (between samples i and i + 1): entry i * dof + j.
    std::vector<double> piece_d1, piece_d2, piece_d3;
    // The signed ranges per piece (same entries): q' in [low1, high1], q''
    // in [low2, high2], q''' = third.
    std::vector<double> piece_low1, piece_high1, piece_low2, piece_high2, piece_third;

    // Solves for `m` and the bounds from `s` and `q`.
    void fit();
    // Position, first and second derivative by s (each pointer may be null,
    // else dof values); s is clamped, and the ends are the samples exactly.
    void at(double s, double* position, double* d_position, double* dd_position) const;
    // The smallest and largest value of joint j on piece i (between samples i, i + 1).
    void range(std::size_t i, std::size_t j, double& lo, double& hi) const;
};

// The most samples a walk takes (5 mm apart: a path of 5 km). A trajectory's
// steps are bounded by `max_trajectory_samples`.
inline constexpr std::size_t kMaxCurveSamples = 1'000'000;

// Walks the curve from `first` (a joint position at pose(0)) by inverse
// kinematics of the arm, each sample seeded by the previous one, then adds
// samples until the spline keeps the TCP within the curve tolerances and the
// joints within their position limits. With `last`, the walk must arrive
// there (within 1e-6 per joint) and ends in it exactly. Throws
// MorvekError("planning", ...) for a curve longer than `kMaxCurveSamples`
// steps. `PathNotFound` once `deadline` has passed (looked at every few
// samples).
Expected<JointCurve> walk(const ArmView& arm, const timing::Limits& limits, const PoseAt& pose, double length,
                          const std::vector<double>& first, const std::vector<double>* last,
                          const Deadline& deadline = Deadline());

// Limits of the path parameter under which every joint keeps its limits:
// |ṡ| <= v, |s̈| <= a, |s⃛| <= j.
struct ParameterLimits {
    double v = 0.0, a = 0.0, j = 0.0;
};

// The largest path speed the joint velocity, acceleration and jerk limits
// leave room for on the curve (exclusive: at it nothing is left to
// accelerate with); infinity when no joint moves.
double speed_cap(const JointCurve& curve, const timing::Limits& limits);
// With path speed v below the cap: the acceleration gets `share` (0, 1] of
// what v leaves, the jerk what remains. None when nothing is left.
std::optional<ParameterLimits> parameter_limits(const JointCurve& curve, const timing::Limits& limits, double v,
                                                double share);
// The jerk-limited rest-to-rest motion of the parameter over `length`.
bool time_parameter(timing::Generator& generator, const ParameterLimits& limits, double length,
                    timing::Result& result);
// True when the joints keep their limits along the profile of s (a result of
// `time_parameter` on this curve): on each piece of the spline, its own
// bounds of |q'|, |q''|, |q'''| with the profile's largest |ṡ|, |s̈|, |s⃛|
// while s lies on that piece. Less cautious than `parameter_limits`, whose
// bounds hold over the whole curve, and as strict. False as well once
// `deadline` has passed.
bool keeps_limits(const JointCurve& curve, const timing::Limits& limits, const timing::Result& profile,
                  const Deadline& deadline = Deadline());
// Raises the bounds (v only with `raise_speed`, then a and j) in turn as far
// as `keeps_limits` holds (doubling up to 64 times, then 12 bisection
// steps), three rounds. `bounds` must pass to begin with. Stops where it is
// once `deadline` has passed (the bounds then still pass).
void raise_limits(timing::Generator& generator, const JointCurve& curve, const timing::Limits& limits,
                  bool raise_speed, ParameterLimits& bounds, const Deadline& deadline = Deadline());
// The distance a jerk-limited rise from rest to speed v takes.
double rise_distance(const ParameterLimits& limits);

// The motion of a curve's parameter: phases of constant jerk, each with its
// start time and the state (s, ṡ, s̈) it starts from, from rest at 0 to rest
// at `length`; ṡ never falls below 0, so s never turns back.
struct ParameterProfile {
    double length = 0.0;
    double duration = 0.0;
    std::vector<timing::Phase> phases;
    std::vector<double> starts;

    // s, ṡ, s̈ at time t (clamped to [0, duration]; s to [0, length]).
    void at_time(double t, double& s, double& v, double& a) const;
};

// The fastest rest-to-rest profile of the curve's parameter this search
// finds that keeps every joint's velocity, acceleration and jerk limits at
// every instant (the library's README, "Timing a curve"): the curve is cut
// into blocks of whole spline pieces, each with constant bounds on ṡ, s̈, s⃛
// from its own largest |q'|, |q''|, |q'''|; in each block ṡ rises and falls
// in jerk-limited steps between the speeds at which blocks meet (s̈ = 0
// there), chosen by a backward and a forward pass. False when the joints
// leave no room to move, or once `deadline` has passed.
bool fastest_parameter_profile(const JointCurve& curve, const timing::Limits& limits, ParameterProfile& profile,
                               const Deadline& deadline = Deadline());

// Consecutive curves, each timed by its parameter profile (the robot at rest
// where one ends and the next begins), sampled at delta_time: the first step
// the first curve's start, the last the last curve's end, exactly. Throws
// MorvekError("planning", ...) beyond `max_trajectory_samples` steps.
Trajectory sample_curves(const std::vector<JointCurve>& curves, const std::vector<timing::Result>& profiles,
                         double delta_time);
Trajectory sample_curves(const std::vector<JointCurve>& curves, const std::vector<ParameterProfile>& profiles,
                         double delta_time);

// Success, `Collision` (a curve's start or end not free) or `PathNotFound`
// (an edge between consecutive samples not free, or `deadline` passed).
PlanningError check_curves(Space& space, const std::vector<JointCurve>& curves,
                           const Deadline& deadline = Deadline());

// The robot's only arm, or null (more than one arm).
const ArmView* single_arm(const RobotView& robot);
// Throws MorvekError("planning", ...) unless delta_time is finite and > 0.
void check_delta_time(double delta_time);
// Throws MorvekError("planning", ...) naming `what` unless all are finite.
void check_finite(const std::vector<double>& values, const char* what);
// True when every value lies within the robot's position limits.
bool within_limits(const timing::Limits& limits, const std::vector<double>& q);

}  // namespace morvek::planning::requests_detail
