/*
 * Property tests for morvek::timing::time_path, which times a joint-space waypoint path under
 * position, velocity, acceleration and jerk limits, blending corners within a tolerance. A
 * PathTrajectory is checked as a list of pieces, straight parts and blends. Each piece is made of
 * constant-jerk phases along a direction, plus a linear slope term. The checkers rebuild joint
 * states from that formula with joint_at and verify limits at every extremum, continuity across
 * phases and pieces, and distance to the waypoint polyline. They also check that sampled states
 * equal at_time exactly. Random problems span several decades of range and limits, and each
 * checker returns "" or a description of the first fault so failing trials print it.
 */
#include <morvek/path_timing.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using morvek::timing::Limits;
using morvek::timing::PathPiece;
using morvek::timing::PathTimingError;
using morvek::timing::PathTrajectory;
using morvek::timing::time_path;
using Points = std::vector<std::vector<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kRelative = 1e-9;

// The braces follow the member order of Limits: minimum and maximum positions, then velocity,
// acceleration and jerk, with every joint getting the same values and a symmetric range of plus or
// minus position.
Limits uniform_limits(std::size_t n, double v, double a, double j, double position = 10.0) {
    return {std::vector<double>(n, -position), std::vector<double>(n, position), std::vector<double>(n, v),
            std::vector<double>(n, a), std::vector<double>(n, j)};
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
    return std::sqrt(sum);
}

// The projection parameter s is clamped to [0, 1], so points beyond either end measure to that
// endpoint, and a zero-length segment measures to a. For example q = (0.5, 1) with a = (0,0) and b
// = (1,0) gives s = 0.5 and distance 1.
double distance_to_segment(const std::vector<double>& q, const std::vector<double>& a, const std::vector<double>& b) {
    double dot = 0.0, len2 = 0.0;
    for (std::size_t j = 0; j < q.size(); ++j) {
        dot += (q[j] - a[j]) * (b[j] - a[j]);
        len2 += (b[j] - a[j]) * (b[j] - a[j]);
    }
    const double s = len2 > 0.0 ? std::clamp(dot / len2, 0.0, 1.0) : 0.0;
    double sum = 0.0;
    for (std::size_t j = 0; j < q.size(); ++j) {
        const double d = q[j] - (a[j] + s * (b[j] - a[j]));
        sum += d * d;
    }
    return std::sqrt(sum);
}

// Starting from the first point keeps a one-point list valid; otherwise it is the minimum over all
// segments.
double distance_to_polyline(const std::vector<double>& q, const Points& points) {
    double best = distance(q, points.front());
    for (std::size_t k = 0; k + 1 < points.size(); ++k) best = std::min(best, distance_to_segment(q, points[k], points[k + 1]));
    return best;
}

// The state of one joint within a phase, from the piece's own formula.
struct JointState {
    double q, v, a, jerk;
};
// d is clamped to the phase, so times outside it are evaluated at its ends. The phase holds the
// path coordinate's x, v and a at its start, and x advances as the cubic Taylor series with
// constant jerk. Each joint adds base plus slope times the piece-local time, not d, to direction
// times x. For example, with slope 0 and direction 1, phase v = 1, a = 0 and jerk 6 give x = 1 + 1
// = 2 after d = 1.
JointState joint_at(const PathPiece& piece, const PathPiece::Phase& phase, std::size_t j, double local) {
    const double d = std::clamp(local - phase.start, 0.0, phase.duration);
    const double x = phase.x + d * (phase.v + d * (phase.a / 2.0 + d * phase.jerk / 6.0));
    const double v = phase.v + d * (phase.a + d * phase.jerk / 2.0);
    const double a = phase.a + d * phase.jerk;
    return {piece.base[j] + piece.slope[j] * local + piece.direction[j] * x, piece.slope[j] + piece.direction[j] * v,
            piece.direction[j] * a, piece.direction[j] * phase.jerk};
}

double phase_end(const PathPiece& piece, std::size_t i) { return piece.phases[i].start + piece.phases[i].duration; }

// Every limit on the analytic profile: within each phase a joint's jerk is
// constant, its acceleration linear (extremes at the ends), its velocity
// quadratic (extremes at the ends or where the acceleration vanishes) and its
// position cubic (extremes at the ends or where the velocity vanishes).
// Returns the first violation, or "" when there is none.
std::string check_limits(const PathTrajectory& result, const Limits& limits) {
    std::ostringstream out;
    const std::size_t n = result.degrees_of_freedom();
    // A relative slack of 1e-9 absorbs rounding at values that sit exactly on a limit.
    auto within = [](double value, double limit) { return std::abs(value) <= limit * (1.0 + kRelative); };
    for (const PathPiece& piece : result.pieces()) {
        for (std::size_t i = 0; i < piece.phases.size(); ++i) {
            const auto& phase = piece.phases[i];
            const double t0 = phase.start, t1 = phase_end(piece, i);
            const double next = i + 1 < piece.phases.size() ? piece.phases[i + 1].start : piece.duration;
            // The negated comparison also catches a NaN duration; each phase must end where the
            // next one, or the piece, ends.
            if (!(phase.duration >= 0.0) || std::abs(next - t1) > 1e-12 * (1.0 + t1)) return "phases leave gaps";
            for (std::size_t j = 0; j < n; ++j) {
                const double s = piece.direction[j];
                std::vector<double> times{t0, t1};
                // Acceleration zero: a + jerk·d = 0.
                if (phase.jerk != 0.0) times.push_back(t0 - phase.a / phase.jerk);
                // Velocity zero: slope + s·(v + a·d + jerk·d²/2) = 0.
                const double qa = s * phase.jerk / 2.0, qb = s * phase.a, qc = piece.slope[j] + s * phase.v;
                if (qa != 0.0) {
                    const double disc = qb * qb - 4.0 * qa * qc;
                    if (disc >= 0.0) {
                        // Both roots are tried, and any that fall outside the phase are dropped
                        // below.
                        times.push_back(t0 + (-qb + std::sqrt(disc)) / (2.0 * qa));
                        times.push_back(t0 + (-qb - std::sqrt(disc)) / (2.0 * qa));
                    }
                } else if (qb != 0.0) {
                    times.push_back(t0 - qc / qb);
                }
                for (double t : times) {
                    // The negated range test also skips NaN times.
                    if (!(t >= t0 && t <= t1)) continue;
                    const JointState st = joint_at(piece, phase, j, t);
                    const double span = limits.max_position[j] - limits.min_position[j];
                    // Position uses a tolerance relative to the span of the joint's range, because
                    // a velocity-style relative bound would be zero at a limit of 0.
                    if (st.q < limits.min_position[j] - kRelative * span || st.q > limits.max_position[j] + kRelative * span)
                        out << "joint " << j << " position " << st.q;
                    else if (!within(st.v, limits.max_velocity[j]))
                        out << "joint " << j << " velocity " << st.v << " > " << limits.max_velocity[j];
                    else if (!within(st.a, limits.max_acceleration[j]))
                        out << "joint " << j << " acceleration " << st.a << " > " << limits.max_acceleration[j];
                    else if (!within(st.jerk, limits.max_jerk[j]))
                        out << "joint " << j << " jerk " << st.jerk << " > " << limits.max_jerk[j];
                    if (!out.str().empty()) {
                        // The time is reported on the trajectory's clock, piece start plus the
                        // local time.
                        out << " at " << piece.start_time + t;
                        return out.str();
                    }
                }
            }
        }
    }
    return "";
}

// Position, velocity and acceleration are continuous: each phase ends where
// the next one (or the next piece) starts.
std::string check_continuity(const PathTrajectory& result, const Limits& limits, double scale) {
    const std::size_t n = result.degrees_of_freedom();
    const auto& pieces = result.pieces();
    double clock = 0.0;
    std::vector<double> q(n), v(n), a(n);
    result.at_time(0.0, q.data(), v.data(), a.data());
    for (const PathPiece& piece : pieces) {
        // Pieces must tile time with no gap or overlap.
        if (std::abs(piece.start_time - clock) > 1e-12 * (1.0 + clock)) return "pieces leave a gap in time";
        for (std::size_t i = 0; i < piece.phases.size(); ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const JointState st = joint_at(piece, piece.phases[i], j, piece.phases[i].start);
                // Relative 1e-9, plus the rounding of phase times on long motions.
                const double rounding = 1e-14 * result.duration();
                if (std::abs(st.q - q[j]) > 1e-9 * scale + rounding * limits.max_velocity[j] ||
                    std::abs(st.v - v[j]) > 1e-9 * limits.max_velocity[j] + rounding * limits.max_acceleration[j] ||
                    std::abs(st.a - a[j]) > 1e-9 * limits.max_acceleration[j] + rounding * limits.max_jerk[j]) {
                    std::ostringstream out;
                    out << "jump at " << piece.start_time + piece.phases[i].start << " joint " << j << ": q " << q[j]
                        << "→" << st.q << " v " << v[j] << "→" << st.v << " a " << a[j] << "→" << st.a;
                    return out.str();
                }
                const JointState end = joint_at(piece, piece.phases[i], j, phase_end(piece, i));
                q[j] = end.q;
                v[j] = end.v;
                a[j] = end.a;
            }
        }
        // The clock moves to this piece's end, which is where the next piece must start.
        clock = piece.start_time + piece.duration;
    }
    if (std::abs(clock - result.duration()) > 1e-12 * (1.0 + clock)) return "the pieces do not add up to the duration";
    std::vector<double> goal(n), zero(n);
    // The final carried state must equal at_time at the duration, with velocity and acceleration
    // zero.
    result.at_time(result.duration(), goal.data(), nullptr, nullptr);
    for (std::size_t j = 0; j < n; ++j)
        if (std::abs(q[j] - goal[j]) > 1e-9 * scale || std::abs(v[j]) > 1e-9 * limits.max_velocity[j] ||
            std::abs(a[j]) > 1e-9 * limits.max_acceleration[j])
            return "the last piece does not end at the goal at rest";
    return "";
}

// Dense evaluation: each straight part on its segment, each blend within its
// corner's tolerance of the polyline, and its middle within that tolerance of
// the corner's waypoint.
std::string check_tolerance(const PathTrajectory& result, const std::vector<double>& corner_tolerance, double scale) {
    const Points& points = result.waypoints();
    const std::size_t n = result.degrees_of_freedom();
    std::vector<double> q(n);
    for (const PathPiece& piece : result.pieces()) {
        // Straight parts must lie on the polyline up to rounding, while blends may leave it by the
        // tolerance of their waypoint, piece.segment.
        const double allowed = (piece.blend ? corner_tolerance[piece.segment] : 0.0) * (1.0 + kRelative) + 1e-12 * scale;
        for (int i = 0; i <= 64; ++i) {
            result.at_time(piece.start_time + piece.duration * i / 64.0, q.data(), nullptr, nullptr);
            const double d = distance_to_polyline(q, points);
            if (d > allowed) {
                std::ostringstream out;
                out << "distance " << d << " > " << allowed << " in the " << (piece.blend ? "blend" : "straight part")
                    << " of waypoint " << piece.segment;
                return out.str();
            }
        }
        if (piece.blend) {
            result.at_time(piece.start_time + piece.duration / 2.0, q.data(), nullptr, nullptr);
            if (distance(q, points[piece.segment]) > allowed) return "a blend misses its waypoint";
        }
    }
    return "";
}

// Samples: times 0, dt, 2dt, ..., the duration; start and goal exact; jerk
// by finite differences of the sampled accelerations.
std::string check_samples(const PathTrajectory& result, const Limits& limits, const Points& waypoints) {
    // About a thousand samples; the floor keeps dt positive for a zero-duration trajectory.
    const double dt = std::max(result.duration() / 997.0, 1e-300);
    const auto sampled = result.sample(dt);
    if (!sampled) return "sampling failed";
    const morvek::Trajectory& trajectory = *sampled;
    trajectory.check();
    // The end samples must equal the waypoints bit for bit, and the goal must be exactly at rest,
    // not merely close.
    if (trajectory.positions.front() != waypoints.front()) return "the first sample is not the start";
    if (trajectory.positions.back() != waypoints.back()) return "the last sample is not the goal";
    for (const auto& list : {trajectory.velocities.back(), trajectory.accelerations.back()})
        for (double x : list)
            if (x != 0.0) return "the goal is not at rest";
    const std::size_t count = trajectory.size();
    if (trajectory.times.front() != 0.0 || trajectory.times.back() != result.duration()) return "wrong end times";
    std::vector<double> q(result.degrees_of_freedom()), v(q.size()), a(q.size());
    for (std::size_t i = 0; i < count; ++i) {
        result.at_time(trajectory.times[i], q.data(), v.data(), a.data());
        // Each sample must equal at_time at its own time exactly, so sampling adds no rounding of
        // its own.
        if (trajectory.positions[i] != q || trajectory.velocities[i] != v || trajectory.accelerations[i] != a) {
            return "a sample differs from the state at its time";
        }
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        // Only the times before the last two must be exact multiples of dt; the final time is the
        // duration, so the last step may be shorter.
        if (i + 2 < count && trajectory.times[i] != static_cast<double>(i) * dt) return "times are not multiples of dt";
        const double step = trajectory.times[i + 1] - trajectory.times[i];
        if (!(step > 0.0) || step > dt * (1.0 + 1e-12)) return "a step is not in (0, dt]";
        for (std::size_t j = 0; j < result.degrees_of_freedom(); ++j) {
            // Acceleration is piecewise linear, so the difference quotient is an average of the
            // jerk and cannot exceed the limit beyond rounding.
            const double jerk = (trajectory.accelerations[i + 1][j] - trajectory.accelerations[i][j]) / step;
            // Rounding of the accelerations and of the phase times (the last step can be tiny).
            const double rounding = (1e-12 * limits.max_acceleration[j] + 1e-14 * limits.max_jerk[j] * result.duration()) / step;
            if (std::abs(jerk) > limits.max_jerk[j] * (1.0 + 1e-6) + rounding) {
                std::ostringstream out;
                out << "sampled jerk " << jerk << " of joint " << j << " > " << limits.max_jerk[j] << " between "
                    << trajectory.times[i] << " and " << trajectory.times[i + 1];
                return out.str();
            }
        }
    }
    return "";
}

// Drawing the exponent uniformly gives each decade equal weight; for example, 1e-2 to 1e2 spreads
// evenly over four decades.
double log_uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
}

struct Problem {
    Points waypoints;
    Limits limits;
    double tolerance = 0.0;
    std::vector<double> corner_tolerances;
};

Problem random_problem(std::mt19937_64& rng, std::size_t n) {
    Problem p;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double scale = log_uniform(rng, 1e-2, 1e2);  // size of the joint ranges
    // Acceleration is 0.1 to 100 times the velocity scale, and jerk the same multiple range of
    // acceleration, so their ratios vary too.
    const double v = log_uniform(rng, 1e-2, 1e2), a = v * log_uniform(rng, 0.1, 100.0),
                 j = a * log_uniform(rng, 0.1, 100.0);
    // Zeros are only placeholders that size the vectors; every joint's values are drawn in the
    // loop.
    p.limits = uniform_limits(n, 0.0, 0.0, 0.0, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        p.limits.min_position[k] = -scale * log_uniform(rng, 0.5, 2.0);
        p.limits.max_position[k] = scale * log_uniform(rng, 0.5, 2.0);
        p.limits.max_velocity[k] = v * log_uniform(rng, 0.1, 10.0);
        p.limits.max_acceleration[k] = a * log_uniform(rng, 0.1, 10.0);
        p.limits.max_jerk[k] = j * log_uniform(rng, 0.1, 10.0);
    }
    // Between 2 and 12 waypoints.
    const std::size_t count = 2 + rng() % 11;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<double> q(n);
        for (std::size_t k = 0; k < n; ++k) {
            const double lo = p.limits.min_position[k], hi = p.limits.max_position[k];
            // Some waypoints on the limits, some short steps from the last.
            const int kind = static_cast<int>(rng() % 8);
            // Kinds 0 and 1 put the joint on a limit and kind 2 takes a step of at most scale *
            // 5e-4 from the previous waypoint, clamped into range; kind 2 on the first waypoint,
            // and kinds 3 to 7, draw uniformly.
            if (kind == 0) q[k] = lo;
            else if (kind == 1) q[k] = hi;
            else if (kind == 2 && i > 0) q[k] = std::clamp(p.waypoints.back()[k] + scale * 1e-3 * (unit(rng) - 0.5), lo, hi);
            else q[k] = lo + (hi - lo) * unit(rng);
        }
        p.waypoints.push_back(q);
    }
    const int kind = static_cast<int>(rng() % 6);
    // One problem in six has zero tolerance, one in six infinite tolerance, and the rest a
    // log-uniform fraction of the scale.
    p.tolerance = kind == 0 ? 0.0 : kind == 1 ? kInf : scale * log_uniform(rng, 1e-5, 1.0);
    // One problem in three has a tolerance for each interior waypoint, a quarter of them zero.
    if (rng() % 3 == 0) {
        for (std::size_t i = 0; i + 2 < count; ++i)
            p.corner_tolerances.push_back(rng() % 4 == 0 ? 0.0 : scale * log_uniform(rng, 1e-5, 1.0));
    }
    return p;
}

// The tolerance that applies at each waypoint of a path without duplicates.
std::vector<double> corner_tolerances(const Problem& p) {
    std::vector<double> result(p.waypoints.size(), p.tolerance);
    for (std::size_t i = 0; i < p.corner_tolerances.size(); ++i)
        result[i + 1] = std::min(p.tolerance, p.corner_tolerances[i]);
    return result;
}

// Limits, continuity, tolerance (when no waypoint was dropped) and samples.
std::string check_all(const PathTrajectory& r, const Problem& p) {
    // The span of joint 0 sets the scale of absolute position tolerances.
    const double scale = p.limits.max_position[0] - p.limits.min_position[0];
    std::string fault = check_limits(r, p.limits);
    if (fault.empty()) fault = check_continuity(r, p.limits, scale);
    if (fault.empty() && r.waypoints().size() == p.waypoints.size())
        fault = check_tolerance(r, corner_tolerances(p), scale);
    if (fault.empty()) fault = check_samples(r, p.limits, p.waypoints);
    return fault;
}

// The duration of timing each segment on its own from rest to rest, which is the time of stopping
// at every waypoint; each call is assumed to succeed.
double stop_everywhere(const Problem& p) {
    double total = 0.0;
    for (std::size_t k = 0; k + 1 < p.waypoints.size(); ++k)
        total += time_path({p.waypoints[k], p.waypoints[k + 1]}, p.limits, 0.0)->duration();
    return total;
}

TEST(PathTiming, RandomPathsKeepEveryLimitAndTheTolerance) {
    for (std::size_t n : {1u, 2u, 6u, 7u}) {
        // A fixed seed per joint count keeps failures reproducible by trial number.
        std::mt19937_64 rng(1000 + n);
        for (int trial = 0; trial < 1500; ++trial) {
            const Problem p = random_problem(rng, n);
            const auto result = time_path(p.waypoints, p.limits, p.tolerance, p.corner_tolerances);
            ASSERT_TRUE(result) << "n " << n << " trial " << trial << ": " << describe(result.error());
            const PathTrajectory& r = *result;
            std::string fault = check_all(r, p);
            if (fault.empty() && r.waypoints().size() == p.waypoints.size()) {
                // Never slower than stopping at every waypoint; exactly that with no tolerance.
                const double stop = stop_everywhere(p);
                if (r.duration() > stop * (1.0 + 1e-9)) fault = "slower than stopping at every waypoint";
                // A lower bound: no joint can cover its net start-to-goal displacement faster than
                // at its velocity limit.
                for (std::size_t j = 0; j < n; ++j)
                    if (r.duration() < std::abs(p.waypoints.back()[j] - p.waypoints.front()[j]) / p.limits.max_velocity[j] *
                                           (1.0 - 1e-9))
                        fault = "faster than the velocity limit allows";
            }
            ASSERT_EQ(fault, "") << "n " << n << " trial " << trial << " waypoints " << p.waypoints.size()
                                 << " tolerance " << p.tolerance;
        }
    }
}

// A start speed along the first segment: every property above still holds,
// and the motion starts with that velocity; a start too fast to slow down in
// time is refused with its own code.
TEST(PathTiming, RandomPathsFromAMovingStart) {
    for (std::size_t n : {1u, 2u, 7u}) {
        std::mt19937_64 rng(2000 + n);
        for (int trial = 0; trial < 500; ++trial) {
            const Problem p = random_problem(rng, n);
            std::size_t next = 1;
            while (next < p.waypoints.size() && p.waypoints[next] == p.waypoints[0]) ++next;
            if (next == p.waypoints.size()) continue;
            const double length = distance(p.waypoints[next], p.waypoints[0]);
            std::vector<double> direction(n);
            double top = kInf;
            // top is the highest speed along the unit direction that keeps every joint within its
            // velocity limit; for example, direction (0.6, 0.8) with limits of 1 gives min(1/0.6,
            // 1/0.8) = 1.25.
            for (std::size_t j = 0; j < n; ++j) {
                direction[j] = (p.waypoints[next][j] - p.waypoints[0][j]) / length;
                if (direction[j] != 0.0) top = std::min(top, p.limits.max_velocity[j] / std::abs(direction[j]));
            }
            const double speed = top * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            const auto result = time_path(p.waypoints, p.limits, p.tolerance, p.corner_tolerances, speed);
            // The only acceptable failure for a speed within the limits is a start that cannot
            // slow down in time.
            if (!result) {
                ASSERT_EQ(result.error(), PathTimingError::StartSpeedTooHigh) << describe(result.error());
                continue;
            }
            const PathTrajectory& r = *result;
            std::vector<double> v(n);
            r.at_time(0.0, nullptr, v.data(), nullptr);
            // The trajectory must begin with the requested speed along the first segment.
            for (std::size_t j = 0; j < n; ++j) ASSERT_NEAR(v[j], speed * direction[j], 1e-12 * top);
            std::string fault = check_all(r, p);
            ASSERT_EQ(fault, "") << "n " << n << " trial " << trial << " start speed " << speed << " of " << top;
        }
    }
    const Limits one = uniform_limits(1, 1.0, 1.0, 1.0);
    // With acceleration and jerk limits of 1, speed 1 cannot be shed within 1e-3 of travel.
    EXPECT_EQ(time_path({{0}, {1e-3}}, one, 0.1, {}, 1.0).error(), PathTimingError::StartSpeedTooHigh);
    // The remaining cases are speeds just above the velocity limit or below zero, a nonzero speed
    // on a path that does not move, and NaN, which has its own code.
    EXPECT_EQ(time_path({{0}, {1}}, one, 0.1, {}, 1.0 + 1e-9).error(), PathTimingError::InvalidStartSpeed);
    EXPECT_EQ(time_path({{0}, {1}}, one, 0.1, {}, -1e-9).error(), PathTimingError::InvalidStartSpeed);
    EXPECT_EQ(time_path({{0}, {0}}, one, 0.1, {}, 0.5).error(), PathTimingError::InvalidStartSpeed);
    EXPECT_EQ(time_path({{0}, {1}}, one, 0.1, {}, std::nan("")).error(), PathTimingError::NotFinite);
    // Moving towards the goal at the velocity limit: a single deceleration, faster than from rest.
    const auto moving = time_path({{0}, {10}}, one, 0.1, {}, 1.0);
    ASSERT_TRUE(moving);
    EXPECT_LT(moving->duration(), time_path({{0}, {10}}, one, 0.1)->duration());
}

TEST(PathTiming, ZeroToleranceStopsAtEveryCorner) {
    std::mt19937_64 rng(7);
    // With zero tolerance every corner speed is exactly zero and the duration matches stopping at
    // every waypoint; infinite tolerance can only be as fast or faster.
    for (int trial = 0; trial < 300; ++trial) {
        Problem p = random_problem(rng, 6);
        const auto stopped = time_path(p.waypoints, p.limits, 0.0);
        ASSERT_TRUE(stopped);
        if (stopped->waypoints().size() != p.waypoints.size()) continue;
        for (double w : stopped->corner_speeds()) EXPECT_EQ(w, 0.0);
        EXPECT_NEAR(stopped->duration(), stop_everywhere(p), 1e-12 * stopped->duration());
        const auto free = time_path(p.waypoints, p.limits, kInf);
        EXPECT_LE(free->duration(), stopped->duration());
    }
}

TEST(PathTiming, CornerToleranceTightensOnlyItsCorner) {
    // The unit square has two interior corners; the list {0.1, 0.0} forces a stop at the second
    // corner only.
    const Points square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const Limits limits = uniform_limits(2, 1.0, 2.0, 10.0);
    const auto loose = time_path(square, limits, 0.1);
    const auto tight = time_path(square, limits, 0.1, {0.1, 0.0});
    ASSERT_TRUE(loose && tight);
    EXPECT_GT(loose->corner_speeds()[1], 0.0);
    EXPECT_EQ(tight->corner_speeds()[1], 0.0);
    // The first corner's speed is exactly unchanged, so tightening one corner leaves the other
    // untouched.
    EXPECT_EQ(tight->corner_speeds()[0], loose->corner_speeds()[0]);
    EXPECT_GT(tight->duration(), loose->duration());
    // The global tolerance caps a looser corner value.
    const auto capped = time_path(square, limits, 0.1, {5.0, 5.0});
    EXPECT_EQ(capped->duration(), loose->duration());
}

// Degenerate paths with their expected outcome.
TEST(PathTiming, DegenerateCases) {
    const Limits two = uniform_limits(2, 1.0, 2.0, 10.0);
    const Limits one = uniform_limits(1, 1.0, 2.0, 10.0);
    auto duration = [](const Points& w, const Limits& l, double tol) { return time_path(w, l, tol)->duration(); };

    // Collinear waypoints: passed at full speed, as one straight move, even with no tolerance.
    const auto collinear = time_path({{0, 0}, {1, 1}, {3, 3}}, two, 0.0);
    ASSERT_TRUE(collinear);
    EXPECT_GT(collinear->corner_speeds()[0], 0.0);
    EXPECT_NEAR(collinear->duration(), duration({{0, 0}, {3, 3}}, two, 0.0), 1e-12);

    // A reversal turns back within the tolerance, short of the waypoint, sooner than stopping.
    const auto reversal = time_path({{0}, {2}, {0}}, one, 0.1);
    ASSERT_TRUE(reversal);
    EXPECT_GT(reversal->corner_speeds()[0], 0.0);
    EXPECT_LT(reversal->duration(), duration({{0}, {2}}, one, 0.0) * 2.0);
    for (const PathPiece& piece : reversal->pieces()) {
        if (!piece.blend) continue;
        double highest = 0.0;
        reversal->at_time(piece.start_time + piece.duration / 2.0, &highest, nullptr, nullptr);
        EXPECT_LE(highest, 2.0);
        EXPECT_GE(highest, 2.0 - 0.1 - 1e-12);
    }
    EXPECT_LE(reversal->sample(1e-3)->get_max_position()[0], 2.0);

    // Zero tolerance: the motion stops exactly on the corner.
    const auto stop = time_path({{0, 0}, {1, 0}, {1, 1}}, two, 0.0);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->corner_speeds()[0], 0.0);
    const double arrive = stop->pieces()[0].duration;
    std::vector<double> q(2), v(2);
    stop->at_time(arrive, q.data(), v.data(), nullptr);
    EXPECT_NEAR(q[0], 1.0, 1e-12);
    EXPECT_NEAR(q[1], 0.0, 1e-12);
    EXPECT_NEAR(std::hypot(v[0], v[1]), 0.0, 1e-12);

    // Tiny segments: a 1e-9 jog between two long segments slows the corners down.
    const Points jog{{0, 0}, {1, 0}, {1, 1e-9}, {2, 1e-9}};
    const auto tiny = time_path(jog, two, 0.01);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(check_limits(*tiny, two), "");
    EXPECT_EQ(check_tolerance(*tiny, {0.01, 0.01, 0.01, 0.01}, 1.0), "");
    EXPECT_LE(tiny->duration(), duration(jog, two, 0.0));

    // Limits of 1e-6 and 1e6.
    for (double limit : {1e-6, 1e6}) {
        const Limits extreme = uniform_limits(2, limit, limit, limit);
        const Points path{{0, 0}, {1, 0.5}, {0.2, 1}, {1, 1}};
        const auto r = time_path(path, extreme, 0.2);
        ASSERT_TRUE(r) << limit;
        EXPECT_EQ(check_limits(*r, extreme), "") << limit;
        EXPECT_EQ(check_continuity(*r, extreme, 1.0), "") << limit;
        EXPECT_EQ(check_tolerance(*r, {0.2, 0.2, 0.2, 0.2}, 1.0), "") << limit;
        EXPECT_LT(r->duration(), duration(path, extreme, 0.0)) << limit;
    }

    // Limits of 1e-6 and 1e6 on different joints of one path.
    {
        // Each joint is tight in a different derivative, so the binding limit changes from joint
        // to joint.
        Limits mixed = uniform_limits(3, 1.0, 1.0, 1.0);
        mixed.max_velocity = {1e-6, 1e6, 1.0};
        mixed.max_acceleration = {1e6, 1e-6, 1.0};
        mixed.max_jerk = {1.0, 1e6, 1e-6};
        const Points path{{0, 0, 0}, {1, 0.5, 0.1}, {0.2, 1, 0.3}, {1, 1, 1e-3}};
        const auto r = time_path(path, mixed, 0.1);
        ASSERT_TRUE(r);
        EXPECT_EQ(check_limits(*r, mixed), "");
        EXPECT_EQ(check_continuity(*r, mixed, 1.0), "");
        EXPECT_EQ(check_tolerance(*r, {0.1, 0.1, 0.1, 0.1}, 1.0), "");
        EXPECT_EQ(check_samples(*r, mixed, path), "");
    }

    // Consecutive duplicates are dropped; all-equal waypoints do not move.
    const auto duplicates = time_path({{0, 0}, {0, 0}, {1, 0}, {1, 0}, {1, 1}}, two, 0.1);
    ASSERT_TRUE(duplicates);
    EXPECT_EQ(duplicates->waypoints().size(), 3u);
    EXPECT_EQ(duplicates->duration(), duration({{0, 0}, {1, 0}, {1, 1}}, two, 0.1));
    // All-equal waypoints give a trajectory of zero duration that samples to a single state.
    const auto still = time_path({{0.5, 0.5}, {0.5, 0.5}}, two, 0.1);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->duration(), 0.0);
    const auto one_sample = still->sample(0.01);
    ASSERT_EQ(one_sample->size(), 1u);
    EXPECT_EQ(one_sample->positions[0], (std::vector<double>{0.5, 0.5}));
}

TEST(PathTiming, InvalidInputIsAnErrorCode) {
    const Limits limits = uniform_limits(2, 1.0, 2.0, 10.0);
    const Points path{{0, 0}, {1, 1}, {2, 0}};
    // with copies the shared limits and lets one lambda alter a single field for each case.
    auto with = [&](auto change) {
        Limits l = limits;
        change(l);
        return l;
    };
    const double nan = std::nan("");
    struct Case {
        const char* name;
        Points waypoints;
        Limits limits;
        double tolerance;
        std::vector<double> corners;
        PathTimingError expected;
    };
    // The size checks cover fewer than two waypoints, waypoints of unequal or zero length, a short
    // limit vector, and a corner list that is not waypoints minus two. Infinite acceleration
    // counts as a non-positive limit, not as non-finite. In the last limit cases the waypoint at x
    // = 2 lies above the maximum of 1.5.
    const std::vector<Case> cases{
        {"one waypoint", {{0, 0}}, limits, 0.1, {}, PathTimingError::TooFewWaypoints},
        {"no waypoints", {}, limits, 0.1, {}, PathTimingError::TooFewWaypoints},
        {"short waypoint", {{0, 0}, {1}}, limits, 0.1, {}, PathTimingError::SizeMismatch},
        {"no joints", {{}, {}}, limits, 0.1, {}, PathTimingError::SizeMismatch},
        {"short limits", path, with([](Limits& l) { l.max_jerk.pop_back(); }), 0.1, {}, PathTimingError::SizeMismatch},
        {"corner list", path, limits, 0.1, {0.1, 0.1}, PathTimingError::SizeMismatch},
        {"NaN waypoint", {{0, 0}, {nan, 1}}, limits, 0.1, {}, PathTimingError::NotFinite},
        {"infinite waypoint", {{0, 0}, {kInf, 1}}, limits, 0.1, {}, PathTimingError::NotFinite},
        {"NaN tolerance", path, limits, nan, {}, PathTimingError::NotFinite},
        {"NaN corner tolerance", path, limits, 0.1, {nan}, PathTimingError::NotFinite},
        {"NaN limit", path, with([&](Limits& l) { l.max_acceleration[1] = nan; }), 0.1, {}, PathTimingError::NotFinite},
        {"zero velocity", path, with([](Limits& l) { l.max_velocity[0] = 0.0; }), 0.1, {}, PathTimingError::NonPositiveLimit},
        {"negative jerk", path, with([](Limits& l) { l.max_jerk[1] = -1.0; }), 0.1, {}, PathTimingError::NonPositiveLimit},
        {"infinite acceleration", path, with([](Limits& l) { l.max_acceleration[0] = kInf; }), 0.1, {},
         PathTimingError::NonPositiveLimit},
        {"crossed position limits", path, with([](Limits& l) { l.min_position[0] = 20.0; }), 0.1, {},
         PathTimingError::InvalidPositionLimits},
        {"outside limits", path, with([](Limits& l) { l.max_position[0] = 1.5; }), 0.1, {},
         PathTimingError::OutsidePositionLimits},
        {"negative tolerance", path, limits, -0.1, {}, PathTimingError::NegativeTolerance},
        {"negative corner tolerance", path, limits, 0.1, {-1e-3}, PathTimingError::NegativeTolerance},
    };
    for (const Case& c : cases) {
        const auto result = time_path(c.waypoints, c.limits, c.tolerance, c.corners);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << describe(result.error());
    }
    // Infinite position limits are a joint without stops.
    const auto open = time_path(path, with([](Limits& l) { l.max_position.assign(2, kInf); }), 0.1);
    EXPECT_TRUE(open);

    const auto result = time_path(path, limits, 0.1);
    // Sampling steps that are zero, negative, NaN, infinite, or 1e-9 of the duration are all
    // refused with the same code.
    for (double dt : {0.0, -1.0, nan, kInf, result->duration() * 1e-9}) {
        const auto sampled = result->sample(dt);
        ASSERT_FALSE(sampled) << dt;
        EXPECT_EQ(sampled.error(), PathTimingError::InvalidDeltaTime);
    }
}

}  // namespace
