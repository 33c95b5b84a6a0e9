/*
 * Stores a sampled joint trajectory as parallel vectors of time stamps, positions, velocities and
 * accelerations, and checks, queries, interpolates, joins, rescales and simplifies it. Most
 * methods begin with check(), which requires equal row counts, dof values per row, non-decreasing
 * finite stamps of at least 0, and a duration equal to the last stamp. at_time checks only what it
 * reads, so sampling stays cheap. Methods that build a new trajectory copy id and motion and
 * rebase the stamps so that the duration stays the last stamp. scale resamples through at_time,
 * and the sample cap comes from call_budget's per-sample byte count.
 */
#include <morvek/trajectory.hpp>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

#include "call_budget.hpp"

namespace morvek {

namespace detail::trajectory {

using Joints = std::vector<double>;
using Steps = std::vector<Joints>;

[[noreturn]] void fail(const std::string& message) { throw MorvekError("trajectory", message); }

std::string count_text(std::size_t n, const char* what) { return std::to_string(n) + " " + what; }

// The duration must be the last time stamp (0 without steps): checked in
// constant time, so that `at_time` can afford it on every call.
void check_duration(const Trajectory& t) {
    const double last = t.times.empty() ? 0.0 : t.times.back();
    // Written as !(==) so that a NaN duration fails too.
    if (!(t.duration == last)) {
        fail("The duration (" + text::shortest(t.duration) + ") is not the last time stamp (" +
             (t.times.empty() ? std::string("0, as the trajectory has no steps") : text::shortest(last)) + ").");
    }
}

void check_steps(const Steps& steps, const char* name, std::size_t count, std::uint64_t dofs) {
    if (steps.size() != count) {
        fail("The trajectory has " + count_text(count, "time stamps") + " but " + count_text(steps.size(), name) + ".");
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].size() != dofs) {
            fail(std::string("Step ") + std::to_string(i) + " of the " + name + " holds " +
                 count_text(steps[i].size(), "values") + ", not " + std::to_string(dofs) +
                 " (the degrees of freedom).");
        }
    }
}

void require_steps(const Trajectory& t) {
    if (t.size() == 0) fail("The trajectory has no steps.");
}

void require_joints(const Joints& values, std::uint64_t dofs, const char* what) {
    if (values.size() != dofs) {
        fail(std::string(what) + " holds " + count_text(values.size(), "values") + ", not " + std::to_string(dofs) +
             " (the degrees of freedom).");
    }
}

// Does no bounds check: every caller first makes sure that step < size().
State state_at(const Trajectory& t, std::size_t step) {
    return State{t.times[step], t.positions[step], t.velocities[step], t.accelerations[step]};
}

template <typename Better>
Joints extreme(const Trajectory& t, const Steps& steps, Better better) {
    t.check();
    require_steps(t);
    // The search starts from the first step and only replaces a value when better returns true, so
    // a NaN in a later step is skipped, but a NaN in the first step stays.
    Joints result = steps.front();
    for (const Joints& step : steps) {
        for (std::size_t j = 0; j < result.size(); ++j) {
            if (better(step[j], result[j])) result[j] = step[j];
        }
    }
    return result;
}

bool less(double a, double b) { return a < b; }
bool greater(double a, double b) { return a > b; }

void push_step(Trajectory& to, const Trajectory& from, std::size_t step, double time) {
    to.times.push_back(time);
    to.positions.push_back(from.positions[step]);
    to.velocities.push_back(from.velocities[step]);
    to.accelerations.push_back(from.accelerations[step]);
}

void reserve(Trajectory& t, std::size_t steps) {
    t.times.reserve(steps);
    t.positions.reserve(steps);
    t.velocities.reserve(steps);
    t.accelerations.reserve(steps);
}

// How far the step `k` lies from the straight segment between steps a and b,
// per joint, measured at its orthogonal projection onto the segment, relative
// to the allowed distance: above 1 means too far.
double deviation(const Steps& p, std::size_t a, std::size_t b, std::size_t k, const Joints& max_distance) {
    const Joints& pa = p[a];
    const Joints& pb = p[b];
    const Joints& pk = p[k];
    double along = 0.0;
    double length2 = 0.0;
    for (std::size_t j = 0; j < pa.size(); ++j) {
        const double d = pb[j] - pa[j];
        along += (pk[j] - pa[j]) * d;
        length2 += d * d;
    }
    // s is clamped to [0, 1], so a step lying beyond an end is measured from that end; a
    // zero-length segment is measured from a. For example, a = (0, 0), b = (2, 0), k = (1, 0.5)
    // and an allowed distance of (0.1, 0.25) give s = 0.5, offsets (0, 0.5) and a result of 2.
    const double s = length2 > 0.0 ? std::clamp(along / length2, 0.0, 1.0) : 0.0;
    double worst = 0.0;
    for (std::size_t j = 0; j < pa.size(); ++j) {
        const double off = std::abs(pk[j] - (pa[j] + s * (pb[j] - pa[j])));
        // With an allowed distance of 0, any offset on that joint gives infinity, and no offset
        // counts as 0.
        if (off > max_distance[j]) {
            worst = std::max(worst, max_distance[j] > 0.0 ? off / max_distance[j]
                                                           : std::numeric_limits<double>::infinity());
        } else if (max_distance[j] > 0.0) {
            worst = std::max(worst, off / max_distance[j]);
        }
    }
    return worst;
}

}  // namespace detail::trajectory

void Trajectory::check() const {
    using namespace detail::trajectory;
    if (degrees_of_freedom > max_degrees_of_freedom) {
        fail("The trajectory has " + std::to_string(degrees_of_freedom) + " degrees of freedom, more than " +
             std::to_string(max_degrees_of_freedom) + ".");
    }
    const std::size_t count = times.size();
    check_steps(positions, "positions", count, degrees_of_freedom);
    check_steps(velocities, "velocities", count, degrees_of_freedom);
    check_steps(accelerations, "accelerations", count, degrees_of_freedom);
    for (std::size_t i = 1; i < count; ++i) {
        // Written as !(>=) so that a NaN stamp fails too.
        if (!(times[i] >= times[i - 1])) {
            fail("Time stamp " + std::to_string(i) + " (" + std::to_string(times[i]) + ") is before time stamp " +
                 std::to_string(i - 1) + " (" + std::to_string(times[i - 1]) + ").");
        }
    }
    // In order: the first and the last stamp bound them all.
    for (std::size_t i : {std::size_t{0}, count - 1}) {
        // The loop lists count - 1 even for an empty trajectory, where it wraps; the count > 0
        // test keeps that index from being read.
        if (count > 0 && (!std::isfinite(times[i]) || times[i] < 0.0)) {
            fail("Time stamp " + std::to_string(i) + " (" + text::shortest(times[i]) +
                 ") is not a finite number of at least 0.");
        }
    }
    check_duration(*this);
}

State Trajectory::front() const {
    using namespace detail::trajectory;
    check();
    require_steps(*this);
    return state_at(*this, 0);
}

State Trajectory::back() const {
    using namespace detail::trajectory;
    check();
    require_steps(*this);
    return state_at(*this, size() - 1);
}

void Trajectory::at_time(double time, std::vector<double>& position, std::vector<double>& velocity,
                         std::vector<double>& acceleration) const {
    using namespace detail::trajectory;
    // Only the steps read are checked here: a whole check would make one
    // sample cost as much as a pass over the trajectory.
    const std::size_t n = times.size();
    // A mismatch in row counts would make the indexing below unsafe, so the full check runs then
    // and names the fault.
    if (positions.size() != n || velocities.size() != n || accelerations.size() != n) check();
    require_steps(*this);
    check_duration(*this);
    if (std::isnan(time)) fail("The time must be a number.");
    // The duration already equals the last stamp here, so a negative or infinite one makes the
    // full check throw with its own message.
    if (!(duration >= 0.0) || !std::isfinite(duration)) check();
    // Times before 0 or past the duration read the nearest end.
    const double t = std::clamp(time, 0.0, duration);

    // The last step at or before t (lo) and the first after it (hi), found by
    // bisection that keeps times[lo] <= t < times[hi] whatever the order of
    // the stamps.
    std::size_t step = 0;
    std::size_t after = n;
    // The first stamp may lie after t. For example, with stamps {0.5, 1} and t = 0.2, step 0 is
    // held.
    if (!(times[0] <= t)) {
        after = 0;
    } else if (times[n - 1] <= t) {
        step = n - 1;
    } else {
        // With duplicate stamps, lo moves to the last stamp that is at most t, so times[hi] is
        // strictly greater.
        std::size_t lo = 0, hi = n - 1;
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            (times[mid] <= t ? lo : hi) = mid;
        }
        step = lo;
        after = hi;
    }
    const auto copy_step = [&](std::size_t k) {
        require_joints(positions[k], degrees_of_freedom, "A joint position");
        require_joints(velocities[k], degrees_of_freedom, "A joint velocity");
        require_joints(accelerations[k], degrees_of_freedom, "A joint acceleration");
        position = positions[k];
        velocity = velocities[k];
        acceleration = accelerations[k];
    };
    // There is no step after t (or none before it), so the held step is returned exactly.
    if (after == 0 || after == n) {
        copy_step(step);
        return;
    }
    // copy_step also sizes the outputs to dof, so the writes per joint below stay in range.
    copy_step(step);
    require_joints(positions[after], degrees_of_freedom, "A joint position");
    require_joints(velocities[after], degrees_of_freedom, "A joint velocity");
    require_joints(accelerations[after], degrees_of_freedom, "A joint acceleration");

    // Quintic Hermite interpolation over the step: position, velocity and
    // acceleration match both samples, and a motion of piecewise constant
    // jerk (or any polynomial up to degree 5) is reproduced exactly.
    const double h = times[after] - times[step];
    // h > 0 because times[step] <= t < times[after], so s lies in [0, 1).
    const double s = (t - times[step]) / h;
    const double s2 = s * s, s3 = s2 * s, s4 = s3 * s, s5 = s4 * s;
    // At s = 0 only p[0] is 1, and at s = 1 only p[5] is 1. At s = 0.5, p[0] = 1 - 1.25 + 0.9375 -
    // 0.1875 = 0.5, and p[5] is 0.5.
    const double p[6] = {1 - 10 * s3 + 15 * s4 - 6 * s5,      s - 6 * s3 + 8 * s4 - 3 * s5,
                         0.5 * s2 - 1.5 * s3 + 1.5 * s4 - 0.5 * s5, 0.5 * s3 - s4 + 0.5 * s5,
                         -4 * s3 + 7 * s4 - 3 * s5,           10 * s3 - 15 * s4 + 6 * s5};
    // v and a are the derivatives by s, so the results are divided by h and by h * h below.
    const double v[6] = {-30 * s2 + 60 * s3 - 30 * s4,     1 - 18 * s2 + 32 * s3 - 15 * s4,
                         s - 4.5 * s2 + 6 * s3 - 2.5 * s4, 1.5 * s2 - 4 * s3 + 2.5 * s4,
                         -12 * s2 + 28 * s3 - 15 * s4,     30 * s2 - 60 * s3 + 30 * s4};
    const double a[6] = {-60 * s + 180 * s2 - 120 * s3,   -36 * s + 96 * s2 - 60 * s3,
                         1 - 9 * s + 18 * s2 - 10 * s3,   3 * s - 12 * s2 + 10 * s3,
                         -24 * s + 84 * s2 - 60 * s3,     60 * s - 180 * s2 + 120 * s3};
    const Joints& p0 = positions[step];
    const Joints& v0 = velocities[step];
    const Joints& a0 = accelerations[step];
    const Joints& p1 = positions[after];
    const Joints& v1 = velocities[after];
    const Joints& a1 = accelerations[after];
    for (std::size_t j = 0; j < degrees_of_freedom; ++j) {
        // h * (h * a): zero for a zero acceleration even where h * h overflows.
        const double c[6] = {p0[j], h * v0[j], h * (h * a0[j]), h * (h * a1[j]), h * v1[j], p1[j]};
        double pos = 0.0, vel = 0.0, acc = 0.0;
        for (int k = 0; k < 6; ++k) {
            pos += p[k] * c[k];
            vel += v[k] * c[k];
            acc += a[k] * c[k];
        }
        position[j] = pos;
        velocity[j] = vel / h;
        acceleration[j] = acc / (h * h);
        // Steps far apart in time (1e308 s) overflow the polynomial.
        if (!std::isfinite(position[j]) || !std::isfinite(velocity[j]) || !std::isfinite(acceleration[j])) {
            fail("The state at time " + text::shortest(t) + " is beyond the range of a double (joint " +
                 std::to_string(j + 1) + " between steps " + std::to_string(step) + " and " + std::to_string(after) +
                 ").");
        }
    }
}

std::vector<double> Trajectory::get_min_position() const {
    using namespace detail::trajectory;
    return extreme(*this, positions, less);
}
std::vector<double> Trajectory::get_max_position() const {
    using namespace detail::trajectory;
    return extreme(*this, positions, greater);
}
std::vector<double> Trajectory::get_min_velocity() const {
    using namespace detail::trajectory;
    return extreme(*this, velocities, less);
}
std::vector<double> Trajectory::get_max_velocity() const {
    using namespace detail::trajectory;
    return extreme(*this, velocities, greater);
}
std::vector<double> Trajectory::get_min_acceleration() const {
    using namespace detail::trajectory;
    return extreme(*this, accelerations, less);
}
std::vector<double> Trajectory::get_max_acceleration() const {
    using namespace detail::trajectory;
    return extreme(*this, accelerations, greater);
}

std::size_t Trajectory::get_step_closest_to(const std::vector<double>& position) const {
    using namespace detail::trajectory;
    check();
    require_steps(*this);
    require_joints(position, degrees_of_freedom, "The reference position");
    // A non-finite reference would make every distance infinite or NaN, so no step would win and
    // step 0 would be returned by default.
    for (double q : position) {
        if (!std::isfinite(q)) fail("The reference position must hold finite numbers.");
    }
    std::size_t best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < size(); ++i) {
        double d = 0.0;
        // The squared distance orders the steps just as the distance does.
        for (std::size_t j = 0; j < position.size(); ++j) d += (positions[i][j] - position[j]) * (positions[i][j] - position[j]);
        // The strict < keeps the earliest of steps that are equally close.
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

void Trajectory::update_first_position(const std::vector<double>& joint_position) {
    using namespace detail::trajectory;
    check();
    require_steps(*this);
    require_joints(joint_position, degrees_of_freedom, "The joint position");
    // Only the first position changes; its time stamp, velocity and acceleration stay.
    positions.front() = joint_position;
}

Trajectory Trajectory::reverse() const {
    using namespace detail::trajectory;
    check();
    Trajectory result(degrees_of_freedom);
    result.id = id;
    result.motion = motion;
    // The stamps run from 0 to the duration less the first stamp (usually 0).
    result.duration = size() > 0 ? duration - times.front() : 0.0;
    reserve(result, size());
    for (std::size_t k = size(); k-- > 0;) {
        push_step(result, *this, k, duration - times[k]);
        // Velocities change sign; accelerations keep theirs, as the second derivative of a motion
        // run backwards is unchanged.
        for (double& v : result.velocities.back()) v = -v;
    }
    return result;
}

void Trajectory::append(const Trajectory& other) {
    using namespace detail::trajectory;
    if (&other == this) {
        // Pushing into its own vectors while reading them could reallocate under the reader, so a
        // copy is appended instead.
        const Trajectory copy(other);
        append(copy);
        return;
    }
    check();
    other.check();
    if (other.degrees_of_freedom != degrees_of_freedom) {
        fail("Cannot append a trajectory of " + std::to_string(other.degrees_of_freedom) +
             " degrees of freedom to one of " + std::to_string(degrees_of_freedom) + ".");
    }
    // A step of other at stamp 0 would repeat the last step at the old duration, so it is dropped.
    // For example, with duration 2 and other stamps {0, 1}, only stamp 3 is added.
    const std::size_t first = (size() > 0 && other.size() > 0 && other.times[0] == 0.0) ? 1 : 0;
    const double offset = duration;
    reserve(*this, size() + other.size() - first);
    for (std::size_t k = first; k < other.size(); ++k) push_step(*this, other, k, offset + other.times[k]);
    duration = offset + other.duration;
}

Trajectory& Trajectory::operator+=(const Trajectory& other) {
    append(other);
    return *this;
}

Trajectory Trajectory::slice(std::size_t start, std::size_t steps) const {
    using namespace detail::trajectory;
    check();
    // Written as steps > size() - start so that start + steps cannot overflow.
    if (start > size() || steps > size() - start) {
        fail("Cannot slice " + count_text(steps, "steps") + " from step " + std::to_string(start) +
             " of a trajectory of " + count_text(size(), "steps") + ".");
    }
    Trajectory result(degrees_of_freedom);
    result.id = id;
    result.motion = motion;
    if (steps == 0) return result;
    // The slice is restamped to start at 0.
    const double t0 = times[start];
    reserve(result, steps);
    for (std::size_t k = start; k < start + steps; ++k) push_step(result, *this, k, times[k] - t0);
    result.duration = result.times.back();
    return result;
}

std::size_t max_trajectory_samples(std::uint64_t degrees_of_freedom) {
    // At least 2 samples are allowed, so both ends fit even when one sample outweighs
    // max_trajectory_bytes.
    return std::max<std::size_t>(max_trajectory_bytes / detail::trajectory_sample_bytes(degrees_of_freedom), 2);
}

Trajectory Trajectory::scale(double speed, bool keep_delta_time) const {
    using namespace detail::trajectory;
    check();
    if (!(speed > 0.0) || !std::isfinite(speed)) {
        fail("The speed factor must be a finite number above 0, not " + std::to_string(speed) + ".");
    }
    Trajectory scaled(degrees_of_freedom);
    scaled.id = id;
    scaled.motion = motion;
    // A speed of 2 halves the stamps, doubles the velocities and quadruples the accelerations.
    scaled.duration = duration / speed;
    scaled.times.reserve(size());
    for (double t : times) scaled.times.push_back(t / speed);
    scaled.positions = positions;
    scaled.velocities = velocities;
    scaled.accelerations = accelerations;
    for (Joints& v : scaled.velocities) {
        for (double& x : v) x *= speed;
    }
    for (Joints& a : scaled.accelerations) {
        for (double& x : a) x *= speed * speed;
    }
    if (!keep_delta_time || size() < 2) return scaled;

    // Resampled at the original spacing: the first positive step between
    // time stamps.
    double delta = 0.0;
    // Zero gaps from repeated stamps are skipped; if every stamp is the same, no resampling
    // happens.
    for (std::size_t i = 1; i < size() && delta <= 0.0; ++i) delta = times[i] - times[i - 1];
    if (!(delta > 0.0)) return scaled;
    const double begin = scaled.times.front();
    const double end = scaled.times.back();
    // Refused before anything is allocated.
    const double count = std::floor((end - begin) / delta) + 2.0;
    // The cap never drops below the current step count.
    const std::size_t limit = std::max(max_samples, size());
    // Written as !(<=) so that a NaN count is refused too.
    if (!(count <= static_cast<double>(limit))) {
        fail("Scaling by " + text::shortest(speed) + " at the original time step would give about " +
             text::shortest(count) + " steps, more than " + std::to_string(limit) + ".");
    }
    Trajectory result(degrees_of_freedom);
    result.id = id;
    result.motion = motion;
    result.duration = scaled.duration;
    reserve(result, static_cast<std::size_t>(count));
    Joints p(degrees_of_freedom), v(degrees_of_freedom), a(degrees_of_freedom);
    const auto add = [&](double t) {
        scaled.at_time(t, p, v, a);
        result.times.push_back(t);
        result.positions.push_back(p);
        result.velocities.push_back(v);
        result.accelerations.push_back(a);
    };
    for (std::size_t k = 0;; ++k) {
        const double t = begin + static_cast<double>(k) * delta;
        // A last step much shorter than the spacing is merged into the end;
        // the start is always kept.
        if (k > 0 ? !(t < end - 1e-9 * delta) : !(t < end)) break;
        add(t);
    }
    add(end);
    return result;
}

std::vector<std::vector<double>> Trajectory::filter_path(const std::vector<double>& max_distance) const {
    using namespace detail::trajectory;
    check();
    require_joints(max_distance, degrees_of_freedom, "The maximum distance");
    for (double d : max_distance) {
        if (!(d >= 0.0)) fail("The maximum distance must hold numbers of at least 0.");
    }
    std::vector<Joints> result;
    if (size() == 0) return result;
    // Douglas-Peucker: keep both ends; between two kept steps keep the step
    // farthest beyond the allowed distance, until none is.
    std::vector<char> keep(size(), 0);
    keep.front() = keep.back() = 1;
    // An explicit stack of ranges still to split replaces recursion, so a long trajectory needs no
    // deep call stack.
    std::vector<std::pair<std::size_t, std::size_t>> pending{{0, size() - 1}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        std::size_t worst_step = a;
        // Starting at 1.0 means only steps strictly beyond their allowed distance are kept.
        double worst = 1.0;
        for (std::size_t k = a + 1; k < b; ++k) {
            const double d = deviation(positions, a, b, k, max_distance);
            if (d > worst) {
                worst = d;
                worst_step = k;
            }
        }
        // No step in the range is too far away, so the range needs no further split.
        if (worst_step == a) continue;
        keep[worst_step] = 1;
        pending.emplace_back(a, worst_step);
        pending.emplace_back(worst_step, b);
    }
    for (std::size_t k = 0; k < size(); ++k) {
        if (keep[k]) result.push_back(positions[k]);
    }
    return result;
}

std::string Trajectory::as_table() const {
    check();
    std::string text;
    char cell[64];
    const auto add = [&](int length) {
        // snprintf returns the length it wanted, which may exceed the buffer or be negative on
        // error. The length is clamped, so a long cell is cut short and a failed one adds nothing.
        text.append(cell, std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof cell - 1));
    };
    add(std::snprintf(cell, sizeof cell, "%8s  %12s", "step", "time [s]"));
    for (std::uint64_t j = 0; j < degrees_of_freedom; ++j) {
        add(std::snprintf(cell, sizeof cell, "  %12s", ("joint " + std::to_string(j + 1)).c_str()));
    }
    text += '\n';
    for (std::size_t k = 0; k < size(); ++k) {
        // Only positions are listed; velocities and accelerations are left out.
        add(std::snprintf(cell, sizeof cell, "%8zu  %12.6g", k, times[k]));
        for (double q : positions[k]) add(std::snprintf(cell, sizeof cell, "  %12.6g", q));
        text += '\n';
    }
    return text;
}

}  // namespace morvek
