#pragma once

// Jerk-limited, time-optimal joint trajectories: from a current kinematic
// state to a target state (or through waypoints), every joint within its
// position, velocity, acceleration and jerk limits, all joints finishing
// together. The rules are in the library's README ("Timing").
//
// The hot path (`Generator::calculate`) throws nothing and, once the result's
// buffers have their size, allocates nothing: it returns an `Error`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <morvek/motion.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/trajectory.hpp>

namespace morvek {
class Robot;
}

namespace morvek::timing {

using ControlInterface = LowLevelMotion::ControlInterface;
using Synchronization = LowLevelMotion::Synchronization;
using DurationDiscretization = LowLevelMotion::DurationDiscretization;

enum class Error : std::int32_t {
    Ok = 0,
    SizeMismatch,                   // the lists of a problem differ in length (or hold no joint)
    NotFinite,                      // a NaN or infinite state value
    InvalidLimits,                  // a non-positive or NaN limit, or min position above max
    TargetOutsidePositionLimits,    // a target (or waypoint) position outside the position limits
    TargetVelocityBeyondLimit,      // |target velocity| above the velocity limit
    TargetAccelerationBeyondLimit,  // |target acceleration| above the acceleration limit
    InvalidDuration,                // a negative or NaN minimum duration, a non-positive control cycle or time step
    TooManySamples,                 // sampling would need more than `max_trajectory_samples` steps
    NoSolution,                     // no trajectory was found (numerical failure)
};

// A short text for the code ("the target position lies outside the position limits").
const char* describe(Error error);
// The planning error that the code stands for: bad limits or states are
// `JointLimitsExceeded`, a target outside the limits `GoalOutsideLimits`,
// mismatched lengths `DegreesOfFreedom`, a numerical failure `Internal`.
PlanningError to_planning_error(Error error);

// Per-joint limits. Velocity, acceleration and jerk are magnitudes (> 0).
struct Limits {
    std::vector<double> min_position;
    std::vector<double> max_position;
    std::vector<double> max_velocity;
    std::vector<double> max_acceleration;
    std::vector<double> max_jerk;

    // The robot's current limits (its velocity, acceleration and jerk limits
    // already scaled by its speed factor).
    static Limits of(const Robot& robot);
};

// One phase of constant jerk and the state at its start.
struct Phase {
    double duration = 0.0;
    double jerk = 0.0;
    double position = 0.0;
    double velocity = 0.0;
    double acceleration = 0.0;
};

// One joint's motion: phases of constant jerk (at most `capacity`, a braking
// part first when the start lies outside the limits). After its duration the
// joint keeps its end acceleration (jerk 0).
struct Profile {
    static constexpr std::size_t capacity = 12;
    std::array<Phase, capacity> phases{};
    std::size_t count = 0;
    std::size_t braking = 0;  // the leading phases that bring the start inside the limits
    double duration = 0.0;
    // The state at the end of the last phase.
    double position = 0.0;
    double velocity = 0.0;
    double acceleration = 0.0;

    void reset(double p, double v, double a);
    // Appends a phase (skipped when its duration is not positive) and moves
    // the end state along it.
    void push(double duration, double jerk);
    void at_time(double time, double& p, double& v, double& a, double& j) const;
    // Where the last lookup ended, for lookups at times that do not decrease
    // (sampling): the same values as above, without walking from the first
    // phase each time. An earlier time restarts from the first phase.
    struct Cursor {
        std::size_t phase = 0;
        double start = 0.0;  // the sum of the durations of the phases before it
    };
    void at_time(double time, Cursor& cursor, double& p, double& v, double& a, double& j) const;
};

// A state-to-state problem. Empty velocity and acceleration lists count as
// zeros; every other list holds one value per joint.
struct Input {
    std::vector<double> current_position;
    std::vector<double> current_velocity;
    std::vector<double> current_acceleration;
    std::vector<double> target_position;
    std::vector<double> target_velocity;
    std::vector<double> target_acceleration;
};

struct Options {
    ControlInterface control_interface = LowLevelMotion::Position;
    Synchronization synchronization = LowLevelMotion::Phase;
    DurationDiscretization duration_discretization = LowLevelMotion::Continuous;
    double control_cycle = 0.001;             // [s], the step of discrete durations
    std::optional<double> minimum_duration;  // [s]
    // Through more than `Generator::max_exact_waypoints` intermediate
    // positions: how far (per joint) the motion may pass from one that is
    // not passed exactly (empty: 1e-3 each).
    std::vector<double> waypoint_tolerance;
    // Fill `Result::minimum_durations`. Time synchronisation otherwise finds
    // the minimal durations only of the joints that bound the synchronised
    // one (see the library's README, "Timing"), so asking for every joint's
    // costs time.
    bool joint_minima = false;
};

class Result;
// Samples `count` consecutive results as one motion (the rules of
// `Result::sample`); `sample` below and `Result::sample` call it.
Error sample_segments(const Result* segments, std::size_t count, double delta_time, Trajectory& trajectory);

// The computed motion. Its buffers keep their size between calls.
class Result {
public:
    double duration = 0.0;
    // The synchronisation actually applied (Phase falls back to Time).
    Synchronization synchronization = LowLevelMotion::Phase;
    std::vector<Profile> profiles;           // one per joint
    // Each joint's own minimal duration, with `Options::joint_minima`;
    // empty otherwise.
    std::vector<double> minimum_durations;

    std::size_t degrees_of_freedom() const { return profiles.size(); }

    // The state at `time` (clamped to [0, duration]), evaluated from the
    // profiles; each pointer may be null, else points to one value per joint.
    void at_time(double time, double* position, double* velocity, double* acceleration,
                 double* jerk = nullptr) const;

    // Steps at 0, delta_time, 2 delta_time ... below the duration, then the
    // goal at the duration; the first step is exactly the start, the last
    // exactly the target. The trajectory's lists are replaced. More steps
    // than `max_trajectory_samples` are refused before any is allocated.
    Error sample(double delta_time, Trajectory& trajectory) const;

private:
    friend class Generator;
    friend Error sample_segments(const Result* segments, std::size_t count, double delta_time, Trajectory& trajectory);
    // The exact boundary states, for the first and last sample.
    std::vector<double> start_position_, start_velocity_, start_acceleration_;
    std::vector<double> target_position_, target_velocity_, target_acceleration_;
};

// Computes trajectories; keeps its work buffers between calls. Not thread
// safe: use one per thread.
class Generator {
public:
    Generator();
    ~Generator();
    Generator(Generator&&) noexcept;
    Generator& operator=(Generator&&) noexcept;

    // State to state.
    Error calculate(const Limits& limits, const Input& input, const Options& options, Result& result);

    // Up to this many intermediate positions are passed exactly; of more,
    // those `filter_waypoints` keeps (without a cap), and every other one
    // lies within `Options::waypoint_tolerance` (per joint) of the motion at
    // some instant: a position the motion would pass farther from is passed
    // exactly as well.
    static constexpr std::size_t max_exact_waypoints = 15;

    // Through `intermediate` positions (in order, without stopping) from the
    // input's current state to its target (the positions passed exactly: see
    // `max_exact_waypoints`). Each segment is a state-to-state
    // motion; the velocities at the intermediate positions (and the
    // accelerations of joints turning back there) are chosen for a short
    // total duration, never longer than stopping at each, no segment leaving
    // the position limits. `results` gets one entry per segment.
    Error calculate_waypoints(const Limits& limits, const Input& input,
                              const std::vector<std::vector<double>>& intermediate, const Options& options,
                              std::vector<Result>& results);

private:
    // All joints on the straight line from start to target, when the
    // boundary states lie along it; false otherwise. `at_rest`: every
    // boundary velocity and acceleration is 0 (the line's profile is then
    // taken in closed form).
    bool phase_synchronise(const Limits& limits, const Options& options, double least, bool at_rest, Result& result);
    // Time synchronisation from the extremal profiles of only the joints
    // that may bound the duration, every other joint fitted to it; false
    // when a joint does not fit (the full search then decides).
    bool synchronise_time_from_bounds(const Options& options, Result& result);
    // `calculate_waypoints` through every one of `intermediate` exactly.
    Error pass_through(const Limits& limits, const Input& input, const std::vector<std::vector<double>>& intermediate,
                       const Options& options, std::vector<Result>& results);

    struct Work;  // per-joint candidates and scratch, sized once per joint count
    std::unique_ptr<Work> work_;
};

// Joins the segments of `calculate_waypoints` into one trajectory sampled at
// `delta_time` (the rules of `Result::sample` over the whole motion).
Error sample(const std::vector<Result>& segments, double delta_time, Trajectory& trajectory);

// The intermediate positions to pass when there are too many: Douglas–Peucker
// on the polyline from `start` through `intermediate` to `goal`. Positions are
// kept one at a time, always the one farthest outside the per-joint
// `tolerance` (largest ratio of distance to tolerance, measured from the
// straight segment between its kept neighbours), until every dropped position
// lies within the tolerance or `max_count` are kept. Returns the kept
// intermediate positions in order.
std::vector<std::vector<double>> filter_waypoints(const std::vector<double>& start,
                                                  const std::vector<std::vector<double>>& intermediate,
                                                  const std::vector<double>& goal,
                                                  const std::vector<double>& tolerance, std::size_t max_count);

}  // namespace morvek::timing
