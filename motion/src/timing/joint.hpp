#pragma once

// The per-joint steps of the timing engine: the minimal-time profile and the
// other extremal profiles (whose durations bound the blocked intervals), and
// the fit of one joint to a given duration.

#include <array>
#include <cstddef>
#include <vector>

#include <morvek/timing.hpp>

namespace morvek::timing::detail {

// One joint's problem. With `position` false only velocity and acceleration
// are targeted (the velocity limit is then ignored).
struct Task {
    double p0 = 0.0, v0 = 0.0, a0 = 0.0;
    double pf = 0.0, vf = 0.0, af = 0.0;
    double vmax = 0.0, amax = 0.0, jmax = 0.0;
    bool position = true;
};

// The extremal profiles of one joint, shortest first. Every duration at or
// above the first is reachable except inside (durations[1], durations[2]),
// (durations[3], durations[4]) ... when the joint has such intervals.
struct Extremals {
    static constexpr std::size_t capacity = 6;
    std::array<Profile, capacity> profiles;
    std::array<double, capacity> durations{};
    std::size_t count = 0;
};

// The braking part that brings a start outside the velocity or acceleration
// limits inside them (appended to `profile`, which starts at the task's start).
void brake(const Task& task, Profile& profile);

// How this thread's extremal profiles and fits were found: by the closed
// form, or by the grid search they fall back to (for the benchmark).
struct Statistics {
    std::size_t closed_forms = 0, grid_searches = 0;
    // Fits to a longer duration, those that fell back to the grid search, and
    // those of them that it solved.
    std::size_t fits = 0, fit_grid_searches = 0, fit_grid_solved = 0;
    // Time synchronisations from the joints' bounds, those that fell back to
    // the full search, and the joints whose extremal profiles they found.
    std::size_t bounded = 0, bounded_fallbacks = 0, bounded_extremals = 0;
};
Statistics& statistics();

// The minimal duration of a move over `distance` (>= 0) from rest to rest,
// in closed form: ramps of jerk only, or with holds at the acceleration
// limit, or with a cruise at the velocity limit.
double rest_to_rest_duration(double distance, double vmax, double amax, double jmax);

// Finds the extremal profiles. Returns false when none is valid.
bool extremal_profiles(const Task& task, Extremals& out);

// A profile of exactly `duration` (>= the minimal one), in `profile`. With
// `blocked` (the duration lies in one of the joint's blocked intervals) the
// last shapes, which scan a free parameter, are not tried: they cost about
// ten times the others where nothing fits. With `search` false neither is
// the grid search that follows them where no shape fits: for a duration that
// may lie below the minimum, where failing is to be cheap.
bool fit(const Task& task, double duration, Profile& profile, bool blocked = false, bool search = true);

// Whether `profile` keeps the task's limits (relative 1e-9) and ends in its
// target state.
bool verify(const Task& task, const Profile& profile);

// Whether the profile stays within [lo, hi] (widened to its start, which may
// lie outside, and by `tolerance` times the larger of 1, |lo| and |hi|),
// checked at the phase ends and where the velocity turns.
bool within_positions(const Profile& profile, double lo, double hi, double tolerance = 1e-9);

// Copies `from` into `to`: its phases in use and its end state (the phases
// past `count` are never read, so they are not copied).
inline void assign(Profile& to, const Profile& from) {
    for (std::size_t k = 0; k < from.count; ++k) to.phases[k] = from.phases[k];
    to.count = from.count;
    to.braking = from.braking;
    to.duration = from.duration;
    to.position = from.position;
    to.velocity = from.velocity;
    to.acceleration = from.acceleration;
}

// An entry of a per-joint list that may be left empty (meaning zeros).
inline double value_or_zero(const std::vector<double>& list, std::size_t i) { return list.empty() ? 0.0 : list[i]; }

}  // namespace morvek::timing::detail
