// The timing engine: input checks, synchronisation of the joints, evaluation
// and sampling.

#include <morvek/timing.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

#include <morvek/robot.hpp>

#include "../trajectory/call_budget.hpp"
#include "joint.hpp"

namespace morvek::timing {

using detail::Extremals;
using detail::Task;
using detail::value_or_zero;

const char* describe(Error error) {
    switch (error) {
        case Error::Ok: return "success";
        case Error::SizeMismatch: return "the lists of the problem differ in length";
        case Error::NotFinite: return "a state value is not finite";
        case Error::InvalidLimits: return "a limit is not positive (or the position limits are reversed)";
        case Error::TargetOutsidePositionLimits: return "the target position lies outside the position limits";
        case Error::TargetVelocityBeyondLimit: return "the target velocity exceeds the velocity limit";
        case Error::TargetAccelerationBeyondLimit: return "the target acceleration exceeds the acceleration limit";
        case Error::InvalidDuration: return "a duration or time step is negative, zero or not finite";
        case Error::TooManySamples: return "the trajectory would need too many samples";
        case Error::NoSolution: return "no trajectory was found";
    }
    return "unknown error";
}

PlanningError to_planning_error(Error error) {
    switch (error) {
        case Error::Ok: return PlanningError::Success;
        case Error::SizeMismatch: return PlanningError::DegreesOfFreedom;
        case Error::NotFinite:
        case Error::InvalidLimits:
        case Error::TargetVelocityBeyondLimit:
        case Error::TargetAccelerationBeyondLimit: return PlanningError::JointLimitsExceeded;
        case Error::TargetOutsidePositionLimits: return PlanningError::GoalOutsideLimits;
        case Error::InvalidDuration:
        case Error::TooManySamples:
        case Error::NoSolution: break;
    }
    return PlanningError::Internal;
}

Limits Limits::of(const Robot& robot) {
    return {robot.min_position(), robot.max_position(), robot.max_velocity(), robot.max_acceleration(),
            robot.max_jerk()};
}

// ---------------------------------------------------------------------------
// Profile

void Profile::reset(double p, double v, double a) {
    count = 0;
    braking = 0;
    duration = 0.0;
    position = p;
    velocity = v;
    acceleration = a;
}

void Profile::push(double dt, double j) {
    if (!(dt > 0.0) || count == capacity) return;
    phases[count++] = {dt, j, position, velocity, acceleration};
    position += dt * (velocity + dt * (0.5 * acceleration + dt * j / 6.0));
    velocity += dt * (acceleration + 0.5 * dt * j);
    acceleration += dt * j;
    duration += dt;
}

void Profile::at_time(double time, double& p, double& v, double& a, double& j) const {
    Cursor cursor;
    at_time(time, cursor, p, v, a, j);
}

void Profile::at_time(double time, Cursor& cursor, double& p, double& v, double& a, double& j) const {
    // From the duration on, the end state. The phases' durations, rounded, may
    // add up to a few ulps more than it: in a long motion a lookup by their sum
    // would land that far inside the last ramp, J times it off the target.
    // The cursor starts the walk at the phase of an earlier time: the same
    // phases are passed, their durations summed in the same order.
    if (time < cursor.start) cursor = Cursor{};
    std::size_t k = cursor.phase;
    double start = cursor.start;
    for (; k < count && time < duration; ++k) {
        const Phase& ph = phases[k];
        if (time < start + ph.duration || k + 1 == count) {
            cursor.phase = k;
            cursor.start = start;
            const double t = std::min(std::max(time - start, 0.0), ph.duration);
            if (time - start <= ph.duration) {
                p = ph.position + t * (ph.velocity + t * (0.5 * ph.acceleration + t * ph.jerk / 6.0));
                v = ph.velocity + t * (ph.acceleration + 0.5 * t * ph.jerk);
                a = ph.acceleration + t * ph.jerk;
                j = ph.jerk;
                return;
            }
            break;
        }
        start += ph.duration;
    }
    // After the last phase: the end acceleration is kept.
    const double t = std::max(time - duration, 0.0);
    p = position + t * (velocity + 0.5 * t * acceleration);
    v = velocity + t * acceleration;
    a = acceleration;
    j = 0.0;
}

// ---------------------------------------------------------------------------
// Result

void Result::at_time(double time, double* position, double* velocity, double* acceleration, double* jerk) const {
    const double t = std::min(std::max(time, 0.0), duration);
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        double p, v, a, j;
        profiles[i].at_time(t, p, v, a, j);
        if (position) position[i] = p;
        if (velocity) velocity[i] = v;
        if (acceleration) acceleration[i] = a;
        if (jerk) jerk[i] = j;
    }
}

namespace detail::timing {

// The number of steps of a motion of `duration` sampled every `delta_time`:
// 0, dt, 2 dt ... below the duration (a stamp within 1e-9 dt of it merged
// into it), then the duration.
bool step_count(double duration, double delta_time, std::size_t dof, std::size_t& steps) {
    const std::size_t most = morvek::detail::CallBudget::most_samples(dof);  // within a plan call, what it leaves
    const double ratio = duration / delta_time;
    if (!(ratio < static_cast<double>(most))) return false;
    auto k = static_cast<std::size_t>(std::ceil(ratio));  // stamps 0 .. k-1 lie below the duration
    if (duration > 0.0) k = std::max<std::size_t>(k, 1);     // (a ratio that underflowed to 0)
    // A last step much shorter than delta_time is merged into the end; the
    // start stays a sample of its own whenever the motion takes time, however
    // short it is beside delta_time.
    while (k > 1 && duration - static_cast<double>(k - 1) * delta_time < 1e-9 * delta_time) --k;
    steps = k + 1;
    if (duration == 0.0) steps = 1;
    return steps <= most;
}

}  // namespace detail::timing

namespace detail::timing {

// Samples to evaluate at once: their values fill flat buffers (three rows
// of a block stay in the cache), and each trajectory row is made from them
// with one allocation.
constexpr std::size_t kSampleBlock = 64;

// The values of Profile::at_time with `cursor` at each of `count`
// non-decreasing times: the same phases walked, the same sums and
// polynomials. The times within one phase are evaluated in a loop of their
// own, free of branches and of dependencies between its rounds.
void sample_profile(const Profile& profile, Profile::Cursor& cursor, const double* times, std::size_t count,
                    double* p, double* v, double* a) {
    std::size_t k = cursor.phase;
    double start = cursor.start;
    for (std::size_t s = 0; s < count;) {
        const double time = times[s];
        if (time < start) k = 0, start = 0.0;
        const Phase* phase = nullptr;
        for (; k < profile.count && time < profile.duration; ++k) {
            const Phase& ph = profile.phases[k];
            if (time < start + ph.duration || k + 1 == profile.count) {
                if (time - start <= ph.duration) phase = &ph;
                break;
            }
            start += ph.duration;
        }
        if (!phase) {
            const double t = std::max(time - profile.duration, 0.0);
            p[s] = profile.position + t * (profile.velocity + 0.5 * t * profile.acceleration);
            v[s] = profile.velocity + t * profile.acceleration;
            a[s] = profile.acceleration;
            ++s;
            continue;
        }
        // The later times that find the same phase: the tests below hold up
        // to some time and fail after it (the times do not decrease), so that
        // time is found by bisection.
        const Phase ph = *phase;
        const double end = k + 1 == profile.count ? profile.duration : std::min(profile.duration, start + ph.duration);
        const std::size_t e = static_cast<std::size_t>(
            std::partition_point(times + s + 1, times + count,
                                 [&](double time) { return time < end && time - start <= ph.duration; }) -
            times);
        for (; s < e; ++s) {
            const double t = std::min(std::max(times[s] - start, 0.0), ph.duration);
            p[s] = ph.position + t * (ph.velocity + t * (0.5 * ph.acceleration + t * ph.jerk / 6.0));
            v[s] = ph.velocity + t * (ph.acceleration + 0.5 * t * ph.jerk);
            a[s] = ph.acceleration + t * ph.jerk;
        }
    }
    cursor.phase = k;
    cursor.start = start;
}

// Every `stride`-th value of a buffer, as an iterator: a row built from
// it is allocated once and filled in one loop, without a buffer between.
class Strided {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = const double&;

    Strided(const double* at, std::size_t stride) : at_(at), stride_(static_cast<std::ptrdiff_t>(stride)) {}
    reference operator*() const { return *at_; }
    reference operator[](difference_type n) const { return at_[n * stride_]; }
    Strided& operator++() { return at_ += stride_, *this; }
    Strided operator++(int) { Strided old = *this; return at_ += stride_, old; }
    Strided& operator--() { return at_ -= stride_, *this; }
    Strided operator--(int) { Strided old = *this; return at_ -= stride_, old; }
    Strided& operator+=(difference_type n) { return at_ += n * stride_, *this; }
    Strided& operator-=(difference_type n) { return at_ -= n * stride_, *this; }
    friend Strided operator+(Strided i, difference_type n) { return i += n; }
    friend Strided operator+(difference_type n, Strided i) { return i += n; }
    friend Strided operator-(Strided i, difference_type n) { return i -= n; }
    friend difference_type operator-(const Strided& a, const Strided& b) { return (a.at_ - b.at_) / a.stride_; }
    friend bool operator==(const Strided& a, const Strided& b) { return a.at_ == b.at_; }
    friend bool operator!=(const Strided& a, const Strided& b) { return a.at_ != b.at_; }
    friend bool operator<(const Strided& a, const Strided& b) { return a.at_ < b.at_; }
    friend bool operator>(const Strided& a, const Strided& b) { return a.at_ > b.at_; }
    friend bool operator<=(const Strided& a, const Strided& b) { return a.at_ <= b.at_; }
    friend bool operator>=(const Strided& a, const Strided& b) { return a.at_ >= b.at_; }

private:
    const double* at_;
    std::ptrdiff_t stride_;
};

// Row k of the list from the values [first, last): into a row the
// trajectory had already, else a new one.
template <typename Iterator>
void set_row(std::vector<std::vector<double>>& list, std::size_t k, Iterator first, Iterator last) {
    if (k < list.size()) {
        list[k].assign(first, last);
    } else {
        list.emplace_back(first, last);
    }
}

}  // namespace detail::timing

// Samples consecutive segments as one motion (see Result::sample).
Error sample_segments(const Result* segments, std::size_t count, double delta_time, Trajectory& trajectory) {
    namespace sampling = detail::timing;
    if (!(delta_time > 0.0) || !std::isfinite(delta_time)) return Error::InvalidDuration;
    if (count == 0) return Error::SizeMismatch;
    double duration = 0.0;
    for (std::size_t s = 0; s < count; ++s) duration += segments[s].duration;
    std::size_t steps = 0;
    if (!sampling::step_count(duration, delta_time, segments[0].profiles.size(), steps)) return Error::TooManySamples;
    const Result& first = segments[0];
    const Result& last = segments[count - 1];
    const std::size_t dof = first.profiles.size();
    trajectory.degrees_of_freedom = dof;
    trajectory.duration = duration;
    // Room only: the time stamps are made block by block, so that a loop the
    // plan's clock stops early has not filled them all.
    trajectory.times.reserve(steps);
    for (auto* list : {&trajectory.positions, &trajectory.velocities, &trajectory.accelerations}) {
        if (list->size() > steps) list->resize(steps);
        list->reserve(steps);
    }
    std::size_t s = 0;
    double offset = 0.0;  // the start of segment s
    // One cursor per joint: the times only grow, so each joint's phase is
    // found from the last one (as Result::at_time finds it from the first).
    std::vector<Profile::Cursor> cursors(dof);
    std::vector<double> local(sampling::kSampleBlock), values(3 * sampling::kSampleBlock * dof);
    double* const position = values.data();
    double* const velocity = position + sampling::kSampleBlock * dof;
    double* const acceleration = velocity + sampling::kSampleBlock * dof;
    const morvek::detail::CallBudget::Pace pace(steps);
    for (std::size_t block = 0; block < steps; block += sampling::kSampleBlock) {
        pace.look(block);
        const std::size_t end = std::min(block + sampling::kSampleBlock, steps);
        trajectory.times.resize(end);
        // Runs of samples within one segment, evaluated joint by joint.
        for (std::size_t k = std::max<std::size_t>(block, 1); k < std::min(end, steps - 1);) {
            double t = static_cast<double>(k) * delta_time;
            if (s + 1 < count && t >= offset + segments[s].duration) {
                while (s + 1 < count && t >= offset + segments[s].duration) offset += segments[s++].duration;
                std::fill(cursors.begin(), cursors.end(), Profile::Cursor{});
            }
            const Result& segment = segments[s];
            const std::size_t from = k;
            for (; k < std::min(end, steps - 1); ++k) {
                t = static_cast<double>(k) * delta_time;
                if (s + 1 < count && t >= offset + segment.duration) break;
                trajectory.times[k] = t;
                local[k - from] = std::min(std::max(t - offset, 0.0), segment.duration);
            }
            for (std::size_t i = 0; i < segment.profiles.size(); ++i) {
                const std::size_t at = i * sampling::kSampleBlock + (from - block);
                sampling::sample_profile(segment.profiles[i], cursors[i], local.data(), k - from, position + at,
                                         velocity + at, acceleration + at);
            }
        }
        for (std::size_t k = block; k < end; ++k) {
            // The first and the last sample: the exact boundary states (the
            // last one's when they are the same sample).
            const bool at_end = k + 1 == steps;
            if (at_end || k == 0) {
                trajectory.times[k] = at_end ? duration : 0.0;
                const auto& p = at_end ? last.target_position_ : first.start_position_;
                const auto& v = at_end ? last.target_velocity_ : first.start_velocity_;
                const auto& a = at_end ? last.target_acceleration_ : first.start_acceleration_;
                sampling::set_row(trajectory.positions, k, p.begin(), p.end());
                sampling::set_row(trajectory.velocities, k, v.begin(), v.end());
                sampling::set_row(trajectory.accelerations, k, a.begin(), a.end());
                continue;
            }
            // The buffers hold a joint's values side by side: a row gathers them.
            const std::size_t r = k - block;
            for (auto [column, list] : {std::pair{position, &trajectory.positions},
                                        std::pair{velocity, &trajectory.velocities},
                                        std::pair{acceleration, &trajectory.accelerations}}) {
                const sampling::Strided first(column + r, sampling::kSampleBlock);
                sampling::set_row(*list, k, first, first + static_cast<std::ptrdiff_t>(dof));
            }
        }
    }
    return Error::Ok;
}

Error Result::sample(double delta_time, Trajectory& trajectory) const {
    return sample_segments(this, 1, delta_time, trajectory);
}

Error sample(const std::vector<Result>& segments, double delta_time, Trajectory& trajectory) {
    return sample_segments(segments.data(), segments.size(), delta_time, trajectory);
}

// ---------------------------------------------------------------------------
// Generator

struct Generator::Work {
    std::vector<Task> tasks;
    std::vector<Extremals> extremals;
    std::vector<char> known;        // the joint's extremal profiles are in `extremals`
    std::vector<double> bounds;     // lower bounds of the joints' minimal durations
    std::vector<double> estimates;  // and estimates of them
    std::vector<std::size_t> order;
    std::vector<double> candidates;
    std::vector<double> direction;
    Extremals line;  // the phase-synchronised motion along the line
    Profile path;    // the line's profile of the synchronised duration
};

Generator::Generator() : work_(std::make_unique<Work>()) {}
Generator::~Generator() = default;
Generator::Generator(Generator&&) noexcept = default;
Generator& Generator::operator=(Generator&&) noexcept = default;

namespace detail::timing {

bool finite(double x) { return std::isfinite(x); }

Error check(const Limits& limits, const Input& in, const Options& options) {
    const std::size_t n = in.current_position.size();
    auto sized = [n](const std::vector<double>& list, bool may_be_empty) {
        return list.size() == n || (may_be_empty && list.empty());
    };
    if (n == 0 || !sized(in.target_position, false) || !sized(in.current_velocity, true) ||
        !sized(in.current_acceleration, true) || !sized(in.target_velocity, true) ||
        !sized(in.target_acceleration, true) || !sized(limits.min_position, false) ||
        !sized(limits.max_position, false) || !sized(limits.max_velocity, false) ||
        !sized(limits.max_acceleration, false) || !sized(limits.max_jerk, false)) {
        return Error::SizeMismatch;
    }
    const bool position = options.control_interface == LowLevelMotion::Position;
    for (std::size_t i = 0; i < n; ++i) {
        const double vmax = limits.max_velocity[i], amax = limits.max_acceleration[i], jmax = limits.max_jerk[i];
        if (!(vmax > 0.0 && amax > 0.0 && jmax > 0.0 && finite(vmax) && finite(amax) && finite(jmax)) ||
            std::isnan(limits.min_position[i]) || std::isnan(limits.max_position[i]) ||
            limits.min_position[i] > limits.max_position[i]) {
            return Error::InvalidLimits;
        }
        if (!finite(in.current_position[i]) || !finite(in.target_position[i]) ||
            !finite(value_or_zero(in.current_velocity, i)) || !finite(value_or_zero(in.current_acceleration, i)) ||
            !finite(value_or_zero(in.target_velocity, i)) || !finite(value_or_zero(in.target_acceleration, i))) {
            return Error::NotFinite;
        }
        if (position && !(in.target_position[i] >= limits.min_position[i] &&
                          in.target_position[i] <= limits.max_position[i])) {
            return Error::TargetOutsidePositionLimits;
        }
        if (position && std::abs(value_or_zero(in.target_velocity, i)) > vmax) {
            return Error::TargetVelocityBeyondLimit;
        }
        const double af = value_or_zero(in.target_acceleration, i);
        if (std::abs(af) > amax) return Error::TargetAccelerationBeyondLimit;
        // The target is reached with its acceleration: the velocity it came
        // from (the acceleration ramped from 0 at full jerk) must be inside.
        if (position && std::abs(value_or_zero(in.target_velocity, i) - af * std::abs(af) / (2.0 * jmax)) >
                            vmax * (1.0 + 1e-12)) {
            return Error::TargetAccelerationBeyondLimit;
        }
    }
    if (options.minimum_duration && !(*options.minimum_duration >= 0.0 && finite(*options.minimum_duration))) {
        return Error::InvalidDuration;
    }
    if (options.duration_discretization == LowLevelMotion::Discrete &&
        !(options.control_cycle > 0.0 && finite(options.control_cycle))) {
        return Error::InvalidDuration;
    }
    return Error::Ok;
}

// The first whole multiple of the cycle at or above t (t itself when it is
// within rounding of a multiple).
double discretise(double t, const Options& options) {
    if (options.duration_discretization != LowLevelMotion::Discrete) return t;
    const double cycles = std::ceil(t / options.control_cycle - 1e-9);
    return std::max(cycles, 0.0) * options.control_cycle;
}

// The profile of `task` lasting `duration`: an extremal one of that duration,
// or a fitted one.
bool profile_for(const Task& task, const Extremals& ext, double duration, Profile& profile) {
    for (std::size_t k = 0; k < ext.count; ++k) {
        if (std::abs(ext.durations[k] - duration) <= 1e-12 * std::max(duration, 1e-300)) {
            detail::assign(profile, ext.profiles[k]);
            profile.duration = duration;  // the same up to rounding; evaluation ends here
            return true;
        }
    }
    if (duration < ext.durations[0]) return false;
    bool blocked = false;
    for (std::size_t k = 1; k + 1 < ext.count; k += 2) {
        blocked = blocked || (duration > ext.durations[k] && duration < ext.durations[k + 1]);
    }
    return detail::fit(task, duration, profile, blocked);
}

// The fastest motion over d from velocity v0 to vf under |v| <= V and
// |a| <= A that first accelerates: at +A to a peak vp >= v0, vf (or to a
// cruise at V), then at -A. HUGE_VAL when there is none.
double accelerating_first(double d, double v0, double vf, double V, double A) {
    const double squared = A * d + 0.5 * (v0 * v0 + vf * vf);  // vp^2 from the distance
    if (!(squared >= 0.0)) return HUGE_VAL;
    const double root = std::sqrt(squared), low = std::max(v0, vf), slack = 1e-12 * V;
    double peak;
    if (-root >= low - slack) {
        peak = std::max(-root, low);
    } else if (root >= low - slack) {
        peak = std::max(root, low);
    } else {
        return HUGE_VAL;
    }
    if (peak <= V) return (2.0 * peak - v0 - vf) / A;
    return (2.0 * V - v0 - vf) / A + (d - (2.0 * V * V - v0 * v0 - vf * vf) / (2.0 * A)) / V;
}

// A lower bound of a joint's minimal duration: the fastest motion with its
// velocity and acceleration limits alone. A jerk-limited motion that keeps
// those limits is one of these motions, so it takes at least as long. A start
// outside the limits brakes beyond them: no bound (HUGE_VAL). The bound is
// the same for a mirrored task.
// `estimate`, of the minimum itself: the start's acceleration ramped to 0 at
// full jerk (the velocity then settles where it must pass), likewise the
// target's backwards from its end, the same fastest motion between the two
// settled states, and A/J for the jerk ramps in between (exact from rest to
// rest with the acceleration limit reached).
double duration_bound(const Task& t, double& estimate) {
    const double V = t.vmax, A = t.amax, J = t.jmax;
    if (!(std::abs(t.v0) <= V && std::abs(t.a0) <= A && std::abs(t.v0 + t.a0 * std::abs(t.a0) / (2.0 * J)) <= V)) {
        estimate = HUGE_VAL;
        return HUGE_VAL;
    }
    auto fastest = [V, A](double d, double v0, double vf) {
        return std::min(accelerating_first(d, v0, vf, V, A), accelerating_first(-d, -v0, -vf, V, A));
    };
    const double t0 = std::abs(t.a0) / J, tf = std::abs(t.af) / J;
    const double j0 = t.a0 > 0.0 ? -J : J, jf = t.af > 0.0 ? J : -J;  // the ramps' jerks (the target's run backwards)
    const double p0 = t.p0 + t0 * (t.v0 + t0 * (0.5 * t.a0 + t0 * j0 / 6.0));
    const double pf = t.pf - tf * (t.vf - tf * (0.5 * t.af - tf * jf / 6.0));
    estimate = t0 + tf + fastest(pf - p0, t.v0 + 0.5 * t.a0 * t0, t.vf - 0.5 * t.af * tf) + A / J;
    return fastest(t.pf - t.p0, t.v0, t.vf);
}

// Whether two vectors point the same way (or one is zero): x = lambda * d.
bool along(const std::vector<double>& x, const std::vector<double>& d, double dd, double& lambda) {
    if (x.empty()) {
        lambda = 0.0;
        return true;
    }
    double xd = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        xd += x[i] * d[i];
        scale = std::max(scale, std::abs(x[i]));
    }
    lambda = xd / dd;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (std::abs(x[i] - lambda * d[i]) > 1e-12 * scale) return false;
    }
    return true;
}

// Where no candidate fits (a duration the fit's shapes do not reach): later
// durations from the least one in growing steps, then the earliest one of
// the last step by bisection, so that the answer is not a whole step late.
// `attempt` fits every joint to a duration (and sets the result); `tried`
// is the duration it tried last.
template <class Attempt>
bool fit_earliest(Attempt& attempt, double& tried, double least, const Options& options, Result& result) {
    bool done = false;
    double failed = discretise(least, options);
    for (double stretch = 1e-6; !done && stretch < 64.0; stretch *= 2.0) {
        const double next = least * (1.0 + stretch);
        if (!(done = attempt(next))) failed = discretise(next, options);
    }
    if (!done) return false;
    double found = result.duration;
    for (int iteration = 0; iteration < 48 && found - failed > 1e-12 * found; ++iteration) {
        const double mid = discretise(0.5 * (failed + found), options);
        if (mid <= failed || mid >= found) break;
        tried = -1.0;
        if (attempt(mid)) {
            found = mid;
        } else {
            failed = mid;
        }
    }
    if (found == result.duration && tried == found) return true;  // the profiles are those of `found`
    tried = -1.0;
    return attempt(found);
}

// The minimal profile over the unit distance from rest to rest: jerk ramps
// of equal length, held at the acceleration limit when it is reached first,
// with a cruise at the velocity limit when that is reached. Each side's
// ramps and hold cover half its peak velocity times their length.
bool unit_rest_to_rest(const Task& line, Profile& profile) {
    const double V = line.vmax, A = line.amax, J = line.jmax;
    double ramp = std::cbrt(0.5 / J), hold = 0.0, cruise = 0.0;
    if (!(J * ramp <= A && J * ramp * ramp <= V)) {
        if (V * J >= A * A) {
            ramp = A / J;
            const double peak = 0.5 * A * (std::sqrt(ramp * ramp + 4.0 / A) - ramp);
            hold = std::min(peak, V) / A - ramp;
            if (peak > V) cruise = 1.0 / V - (V / A + ramp);
        } else {
            ramp = std::sqrt(V / J);
            cruise = 1.0 / V - 2.0 * ramp;
        }
    }
    if (!(ramp > 0.0) || !(hold >= 0.0) || !(cruise >= 0.0)) return false;
    const double peak_acceleration = hold > 0.0 ? A : J * ramp;
    // The accelerations and the cruise velocity reached are set exactly.
    profile.reset(0.0, 0.0, 0.0);
    profile.push(ramp, J);
    profile.acceleration = peak_acceleration;
    profile.push(hold, 0.0);
    profile.push(ramp, -J);
    profile.acceleration = 0.0;
    if (cruise > 0.0) profile.velocity = V;
    profile.push(cruise, 0.0);
    profile.push(ramp, -J);
    profile.acceleration = -peak_acceleration;
    profile.push(hold, 0.0);
    profile.push(ramp, J);
    profile.position = 1.0;
    profile.velocity = 0.0;
    profile.acceleration = 0.0;
    return true;
}

}  // namespace detail::timing

Error Generator::calculate(const Limits& limits, const Input& in, const Options& options, Result& result) {
    using namespace detail::timing;
    if (const Error error = check(limits, in, options); error != Error::Ok) return error;
    const std::size_t n = in.current_position.size();
    const bool position = options.control_interface == LowLevelMotion::Position;
    Work& w = *work_;
    w.tasks.resize(n);
    w.extremals.resize(n);
    w.known.assign(n, 0);
    result.profiles.resize(n);
    if (options.joint_minima) {
        result.minimum_durations.resize(n);
    } else {
        result.minimum_durations.clear();
    }
    auto copy_or_zeros = [n](const std::vector<double>& from, std::vector<double>& to) {
        to.resize(n);
        for (std::size_t i = 0; i < n; ++i) to[i] = value_or_zero(from, i);
    };
    copy_or_zeros(in.current_position, result.start_position_);
    copy_or_zeros(in.current_velocity, result.start_velocity_);
    copy_or_zeros(in.current_acceleration, result.start_acceleration_);
    copy_or_zeros(in.target_position, result.target_position_);
    copy_or_zeros(in.target_velocity, result.target_velocity_);
    copy_or_zeros(in.target_acceleration, result.target_acceleration_);
    if (!position) result.target_position_.assign(n, 0.0);  // filled from the profiles below

    bool at_rest = position && options.synchronization == LowLevelMotion::Phase;
    for (std::size_t i = 0; i < n; ++i) {
        Task& t = w.tasks[i];
        t = {result.start_position_[i], result.start_velocity_[i], result.start_acceleration_[i],
             result.target_position_[i], result.target_velocity_[i], result.target_acceleration_[i],
             limits.max_velocity[i], limits.max_acceleration[i], limits.max_jerk[i], position};
        at_rest = at_rest && t.v0 == 0.0 && t.a0 == 0.0 && t.vf == 0.0 && t.af == 0.0;
    }
    // Rest to rest with phase synchronisation (the planner's usual call):
    // each joint's minimum in closed form, then one profile along the line.
    if (at_rest) {
        double minimum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const Task& t = w.tasks[i];
            const double own = detail::rest_to_rest_duration(std::abs(t.pf - t.p0), t.vmax, t.amax, t.jmax);
            if (options.joint_minima) result.minimum_durations[i] = own;
            minimum = std::max(minimum, own);
        }
        if (phase_synchronise(limits, options, std::max(minimum, options.minimum_duration.value_or(0.0)), true,
                              result)) {
            result.synchronization = LowLevelMotion::Phase;
            return Error::Ok;
        }
    }
    Synchronization sync = options.synchronization;
    if (sync == LowLevelMotion::TimeIfNecessary) {
        bool moving_target = false;
        for (std::size_t i = 0; i < n; ++i) {
            moving_target |= result.target_velocity_[i] != 0.0 || result.target_acceleration_[i] != 0.0;
        }
        sync = moving_target ? LowLevelMotion::Time : LowLevelMotion::None;
    }
    if (sync == LowLevelMotion::Time && position && !options.joint_minima) {
        ++detail::statistics().bounded;
        if (synchronise_time_from_bounds(options, result)) {
            result.synchronization = sync;
            return Error::Ok;
        }
        ++detail::statistics().bounded_fallbacks;
    }
    double minimum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!w.known[i] && !detail::extremal_profiles(w.tasks[i], w.extremals[i])) return Error::NoSolution;
        if (options.joint_minima) result.minimum_durations[i] = w.extremals[i].durations[0];
        minimum = std::max(minimum, w.extremals[i].durations[0]);
    }
    const double least = std::max(minimum, options.minimum_duration.value_or(0.0));

    if (sync == LowLevelMotion::Phase && !(position && phase_synchronise(limits, options, least, false, result))) {
        sync = LowLevelMotion::Time;
    }
    result.synchronization = sync;

    if (sync == LowLevelMotion::None) {
        // Each joint on its own profile; a joint with a moving target cannot
        // wait there, so it ends with the last one.
        const double floor = options.minimum_duration.value_or(0.0);
        auto own = [&](std::size_t i) { return discretise(std::max(w.extremals[i].durations[0], floor), options); };
        result.duration = 0.0;
        for (std::size_t i = 0; i < n; ++i) result.duration = std::max(result.duration, own(i));
        for (std::size_t i = 0; i < n; ++i) {
            const bool moving = result.target_velocity_[i] != 0.0 || result.target_acceleration_[i] != 0.0;
            if (!profile_for(w.tasks[i], w.extremals[i], moving ? result.duration : own(i), result.profiles[i])) {
                sync = LowLevelMotion::Time;  // blocked: synchronise every joint
                break;
            }
        }
        result.synchronization = sync;
    }
    if (sync == LowLevelMotion::Time) {
        // The earliest duration no joint blocks: the longest minimum, or the
        // end of a blocked interval.
        w.candidates.clear();
        w.candidates.push_back(least);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 1; k < w.extremals[i].count; ++k) {
                if (w.extremals[i].durations[k] > least) w.candidates.push_back(w.extremals[i].durations[k]);
            }
        }
        std::sort(w.candidates.begin(), w.candidates.end());
        double tried = -1.0;
        bool done = false;
        auto attempt = [&](double duration) {
            duration = discretise(duration, options);
            if (duration == tried) return false;
            tried = duration;
            for (std::size_t i = 0; i < n; ++i) {
                if (!profile_for(w.tasks[i], w.extremals[i], duration, result.profiles[i])) return false;
            }
            result.duration = duration;
            return true;
        };
        for (double candidate : w.candidates) {
            if ((done = attempt(candidate))) break;
        }
        // No candidate fits: the earliest duration that does.
        if (!done && !fit_earliest(attempt, tried, least, options, result)) return Error::NoSolution;
    }
    if (!position) {
        for (std::size_t i = 0; i < n; ++i) {
            double p, v, a, j;
            result.profiles[i].at_time(result.duration, p, v, a, j);
            result.target_position_[i] = p;
        }
    }
    return Error::Ok;
}

// The synchronised duration is the earliest one at or above every joint's
// minimum (and the minimum duration, discretised) that every joint can take.
// A joint gets its extremal profiles only when its lower bound exceeds the
// duration so far, when its estimate comes near it, or when it cannot be
// fitted to it; each raises the duration to its minimum (the joints with the
// same bound up to rounding, whose minima may tie, get theirs with it).
// Every other joint is fitted to the duration: a profile of exactly that
// duration shows that it is neither below the joint's minimum nor blocked
// for it, so the full search would end at the same duration, the first it
// tries. A fit that fails costs some twenty extremal searches (each shape
// scanned in vain): hence the margin on the estimates.
bool Generator::synchronise_time_from_bounds(const Options& options, Result& result) {
    using namespace detail::timing;
    Work& w = *work_;
    const std::size_t n = w.tasks.size();
    w.bounds.resize(n);
    w.estimates.resize(n);
    w.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        w.bounds[i] = duration_bound(w.tasks[i], w.estimates[i]);
        w.order[i] = i;
    }
    std::sort(w.order.begin(), w.order.end(),
              [&w](std::size_t a, std::size_t b) { return w.estimates[a] > w.estimates[b]; });
    const double floor = options.minimum_duration.value_or(0.0);
    double longest = 0.0, duration = discretise(floor, options);
    auto learn = [&](std::size_t i) {
        const double bound = w.bounds[i];
        for (std::size_t j = 0; j < n; ++j) {
            const bool twin = w.bounds[j] >= (1.0 - 1e-6) * bound && bound >= (1.0 - 1e-6) * w.bounds[j];
            if (w.known[j] || (j != i && !twin)) continue;
            if (!detail::extremal_profiles(w.tasks[j], w.extremals[j])) return false;
            w.known[j] = 1;
            ++detail::statistics().bounded_extremals;
            longest = std::max(longest, w.extremals[j].durations[0]);
        }
        duration = discretise(std::max(longest, floor), options);
        return true;
    };
    // The joints that cannot take the duration, or may well not. The
    // duration only rises, so one pass finds them all.
    constexpr double margin = 0.02;
    auto learn_bounded = [&] {
        for (std::size_t i : w.order) {
            if (!w.known[i] && (w.bounds[i] > duration || w.estimates[i] > (1.0 - margin) * duration) && !learn(i)) {
                return false;
            }
        }
        return true;
    };
    if (!learn_bounded()) return false;
    for (std::size_t k = 0; k < n;) {
        const std::size_t i = w.order[k];
        if (!w.known[i]) {
            // Only the cheap shapes: the duration may lie below the joint's
            // minimum, and its extremal profiles settle the rest.
            if (detail::fit(w.tasks[i], duration, result.profiles[i], true, false)) {
                ++k;
                continue;
            }
            const double before = duration;
            if (!learn(i)) return false;
            if (duration != before) {  // every joint again, at the longer duration
                if (!learn_bounded()) return false;
                k = 0;
                continue;
            }
        }
        if (!profile_for(w.tasks[i], w.extremals[i], duration, result.profiles[i])) return false;
        ++k;
    }
    result.duration = duration;
    return true;
}

bool Generator::phase_synchronise(const Limits& limits, const Options& options, double least, bool at_rest,
                                  Result& result) {
    using namespace detail::timing;
    Work& w = *work_;
    const std::size_t n = w.tasks.size();
    auto& d = w.direction;
    d.resize(n);
    double dd = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = result.target_position_[i] - result.start_position_[i];
        dd += d[i] * d[i];
    }
    if (!(dd > 0.0)) return false;
    double v0 = 0.0, a0 = 0.0, vf = 0.0, af = 0.0;
    if (!at_rest && (!along(result.start_velocity_, d, dd, v0) || !along(result.start_acceleration_, d, dd, a0) ||
                     !along(result.target_velocity_, d, dd, vf) || !along(result.target_acceleration_, d, dd, af))) {
        return false;
    }
    // The line's parameter runs from 0 to 1; joint i moves d[i] per unit.
    Task line{0.0, v0, a0, 1.0, vf, af, HUGE_VAL, HUGE_VAL, HUGE_VAL, true};
    for (std::size_t i = 0; i < n; ++i) {
        if (d[i] == 0.0) continue;
        const double scale = 1.0 / std::abs(d[i]);
        line.vmax = std::min(line.vmax, limits.max_velocity[i] * scale);
        line.amax = std::min(line.amax, limits.max_acceleration[i] * scale);
        line.jmax = std::min(line.jmax, limits.max_jerk[i] * scale);
    }
    // From rest to rest the line's minimal profile is known in closed form
    // (and no duration above it is blocked); otherwise, or should rounding
    // leave it invalid, it is searched like a joint's.
    if (at_rest && unit_rest_to_rest(line, w.line.profiles[0]) && detail::verify(line, w.line.profiles[0])) {
        w.line.durations[0] = w.line.profiles[0].duration;
        w.line.count = 1;
    } else if (!detail::extremal_profiles(line, w.line)) {
        return false;
    }
    const double duration = discretise(std::max(least, w.line.durations[0]), options);
    Profile& path = w.path;
    if (!profile_for(line, w.line, duration, path)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        Profile& p = result.profiles[i];
        const double x0 = result.start_position_[i];
        p.reset(x0, result.start_velocity_[i], result.start_acceleration_[i]);
        p.count = path.count;
        p.braking = path.braking;
        p.duration = path.duration;
        for (std::size_t k = 0; k < path.count; ++k) {
            const Phase& s = path.phases[k];
            p.phases[k] = {s.duration, d[i] * s.jerk, x0 + d[i] * s.position, d[i] * s.velocity,
                           d[i] * s.acceleration};
        }
        p.position = result.target_position_[i];
        p.velocity = d[i] * path.velocity;
        p.acceleration = d[i] * path.acceleration;
    }
    result.duration = duration;
    return true;
}

}  // namespace morvek::timing
