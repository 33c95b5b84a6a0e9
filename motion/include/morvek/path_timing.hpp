#pragma once

// Jerk-limited timing of a piecewise-linear joint path that passes its
// intermediate waypoints without stopping and never leaves a tolerance around
// the polyline. Each straight part is traversed by a one-dimensional
// jerk-limited profile; each corner is a blend in which the motion along the
// incoming segment fades out while the motion along the outgoing one fades in.
// The rules (tolerance semantics, guarantees) are in the library's README
// ("Path-following timing").

#include <cstddef>
#include <vector>

#include <tl/expected.hpp>

#include <morvek/timing.hpp>
#include <morvek/trajectory.hpp>

namespace morvek::timing {


// Why a path has no timing. Returned, never thrown.
enum class PathTimingError {
    TooFewWaypoints,        // fewer than two waypoints
    SizeMismatch,           // a waypoint or limit list without one value per joint
    NotFinite,              // NaN or infinity in a waypoint or the start speed; NaN in a limit or tolerance
    NonPositiveLimit,       // a velocity, acceleration or jerk limit <= 0 or infinite
    InvalidPositionLimits,  // a minimum above its maximum
    OutsidePositionLimits,  // a waypoint outside the position limits
    NegativeTolerance,      // a tolerance below zero
    InvalidDeltaTime,       // a sampling step that is not a finite number > 0, or gives more than `max_trajectory_samples`
    InvalidStartSpeed,      // a start speed < 0, above the first segment's limit, or on a path that does not move
    StartSpeedTooHigh,      // the first segment is too short to slow down from the start speed
};

// A short English description of the error.
const char* describe(PathTimingError error);

// One piece of the motion: for local time τ in [0, duration),
//   q(τ) = base + slope·τ + direction·x(τ),
// where x is a piecewise-cubic scalar of constant jerk per phase. A straight
// part has slope 0 and the segment's unit direction; a corner blend has the
// incoming direction times the corner speed as slope and the difference of
// the two directions as direction.
struct PathPiece {
    struct Phase {
        double start = 0.0;  // local time at which the phase begins
        double duration = 0.0;  // exact, while starts carry the rounding of their sums
        double x = 0.0, v = 0.0, a = 0.0;  // state of x at that time
        double jerk = 0.0;
    };
    double start_time = 0.0;
    double duration = 0.0;
    // A straight part of segment `segment` (from waypoint `segment` to the
    // next), or the blend at the corner of waypoint `segment`.
    std::size_t segment = 0;
    bool blend = false;
    std::vector<double> base, slope, direction;
    std::vector<Phase> phases;
};

class PathTrajectory {
public:
    std::size_t degrees_of_freedom() const { return start_.size(); }
    double duration() const { return duration_; }
    // The waypoints actually followed (consecutive duplicates dropped).
    const std::vector<std::vector<double>>& waypoints() const { return waypoints_; }
    // The path speed (joint-space norm of the velocity) at which each
    // intermediate waypoint's corner is passed: 0 means the motion stops there.
    const std::vector<double>& corner_speeds() const { return corner_speeds_; }
    const std::vector<PathPiece>& pieces() const { return pieces_; }

    // Position, velocity and acceleration at time t (clamped to
    // [0, duration]); each pointer may be null, else it receives
    // degrees_of_freedom() values. At 0 the start is returned exactly (with
    // the start velocity), at the duration the goal, at rest.
    void at_time(double t, double* position, double* velocity, double* acceleration) const;

    // Samples at 0, dt, 2·dt, ... and at the duration (the last step ≤ dt):
    // the first sample is the start and the last the goal, exactly.
    tl::expected<Trajectory, PathTimingError> sample(double delta_time) const;

private:
    friend tl::expected<PathTrajectory, PathTimingError> time_path(const std::vector<std::vector<double>>&,
                                                                    const Limits&, double,
                                                                    const std::vector<double>&, double);
    std::vector<double> start_, start_velocity_, goal_;
    std::vector<std::vector<double>> waypoints_;
    std::vector<double> corner_speeds_;
    std::vector<PathPiece> pieces_;
    double duration_ = 0.0;
};

// Times the polyline through `waypoints` from rest to rest. `tolerance`
// bounds, for every corner, the joint-space (Euclidean) distance of the motion
// from the polyline and from the corner's waypoint; `corner_tolerances`, when
// not empty, holds one value per intermediate waypoint (waypoints.size() − 2)
// and tightens that corner further (the smaller of the two applies). A
// tolerance of 0 stops at the corner; infinity leaves only the limits.
// `start_speed` ≥ 0 starts the motion moving along the first segment, with
// velocity start_speed times its unit direction and no acceleration; it must
// not exceed the first segment's velocity limit (min over the joints of
// v_j / |u_j|). The goal is reached at rest.
tl::expected<PathTrajectory, PathTimingError> time_path(const std::vector<std::vector<double>>& waypoints,
                                                        const Limits& limits, double tolerance,
                                                        const std::vector<double>& corner_tolerances = {},
                                                        double start_speed = 0.0);

}  // namespace morvek::timing
