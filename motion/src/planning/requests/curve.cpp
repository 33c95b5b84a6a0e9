#include "curve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Geometry>

#include <morvek/error.hpp>

#include "../../trajectory/call_budget.hpp"
#include "../planner/limits.hpp"
#include "requests.hpp"

namespace morvek::planning::requests_detail {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Limits are derived with this margin, so that the profile's own rounding
// (relative 1e-9) never carries a joint past its limit.
constexpr double kLimitMargin = 1.0 - 1e-6;
// Rounds of added samples before the spline is given up on.
constexpr int kRefineRounds = 40;
// How far the spline may pass a position limit between samples [rad or m]:
// rounding, not motion.
constexpr double kLimitSlack = 1e-12;
// A deadline is looked at once every this many samples, pieces or edges (a
// look costs some 20 ns; an inverse-kinematics sample or an edge check
// microseconds).
constexpr std::size_t kDeadlineStride = 32;

// Whether the deadline has passed, looked at on every `kDeadlineStride`-th count only.
bool passed_at(const Deadline& deadline, std::size_t count) {
    return count % kDeadlineStride == 0 && deadline.expired();
}

double largest_step(const std::vector<double>& a, const std::vector<double>& b) {
    double step = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) step = std::max(step, std::fabs(a[k] - b[k]));
    return step;
}

// The inverse-kinematics sample at s nearest `seed`, when there is one
// within a joint step of `previous`.
std::optional<std::vector<double>> curve_sample(const ArmView& arm, const timing::Limits& limits,
                                                const PoseAt& pose, double s, const std::vector<double>& seed,
                                                const std::vector<double>& previous) {
    auto q = arm.chain.inverse_kinematics(pose(s), seed, limits.min_position, limits.max_position);
    if (!q || largest_step(*q, previous) > kMaxJointStep) return std::nullopt;
    return q;
}

// The TCP's distance from the curve at s, within the tolerances?
bool curve_close(const Frame& reached, const Frame& wanted) {
    if ((reached.translation() - wanted.translation()).norm() > kCurvePositionTolerance) return false;
    const Eigen::AngleAxisd turn(reached.linear().transpose() * wanted.linear());
    return std::fabs(turn.angle()) <= kCurveOrientationTolerance;
}

}  // namespace

void JointCurve::fit() {
    const std::size_t n = s.size() - 1;  // pieces
    m.assign(s.size(), std::vector<double>(dof, 0.0));
    piece_d1.assign(n * dof, 0.0);
    piece_d2.assign(n * dof, 0.0);
    piece_d3.assign(n * dof, 0.0);
    for (auto* range : {&piece_low1, &piece_high1, &piece_low2, &piece_high2, &piece_third}) range->assign(n * dof, 0.0);
    d1.assign(dof, 0.0);
    d2.assign(dof, 0.0);
    d3.assign(dof, 0.0);
    if (n == 0) return;
    std::vector<double> h(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = s[i + 1] - s[i];
    // The tridiagonal system of the clamped spline (the same for every joint):
    // lower[i] m[i-1] + diag[i] m[i] + upper[i] m[i+1] = rhs[i].
    std::vector<double> diag(n + 1), upper(n + 1, 0.0), lower(n + 1, 0.0), rhs(n + 1), d(n);
    for (std::size_t j = 0; j < dof; ++j) {
        for (std::size_t i = 0; i < n; ++i) d[i] = (q[i + 1][j] - q[i][j]) / h[i];
        double slope0 = d[0], slope1 = d[n - 1];
        if (n >= 2) {
            slope0 = d[0] - h[0] * (d[1] - d[0]) / (h[0] + h[1]);
            slope1 = d[n - 1] + h[n - 1] * (d[n - 1] - d[n - 2]) / (h[n - 2] + h[n - 1]);
        }
        diag[0] = 2.0 * h[0];
        upper[0] = h[0];
        rhs[0] = 6.0 * (d[0] - slope0);
        for (std::size_t i = 1; i < n; ++i) {
            lower[i] = h[i - 1];
            diag[i] = 2.0 * (h[i - 1] + h[i]);
            upper[i] = h[i];
            rhs[i] = 6.0 * (d[i] - d[i - 1]);
        }
        lower[n] = h[n - 1];
        diag[n] = 2.0 * h[n - 1];
        rhs[n] = 6.0 * (slope1 - d[n - 1]);
        // Thomas algorithm (diagonally dominant: stable without pivoting).
        std::vector<double> c(n + 1), r(n + 1);
        c[0] = upper[0] / diag[0];
        r[0] = rhs[0] / diag[0];
        for (std::size_t i = 1; i <= n; ++i) {
            const double denominator = diag[i] - lower[i] * c[i - 1];
            c[i] = upper[i] / denominator;
            r[i] = (rhs[i] - lower[i] * r[i - 1]) / denominator;
        }
        m[n][j] = r[n];
        for (std::size_t i = n; i-- > 0;) m[i][j] = r[i] - c[i] * m[i + 1][j];
        // Bounds: q' is quadratic on a piece (ends and vertex), q'' linear,
        // q''' constant.
        for (std::size_t i = 0; i < n; ++i) {
            const double m0 = m[i][j], m1 = m[i + 1][j];
            const double b = d[i] - h[i] * (2.0 * m0 + m1) / 6.0;
            const double c2 = (m1 - m0) / (2.0 * h[i]);
            const double end = b + m0 * h[i] + c2 * h[i] * h[i];
            double low = std::min(b, end), high = std::max(b, end);
            if (c2 != 0.0) {
                const double t = -m0 / (2.0 * c2);
                if (t > 0.0 && t < h[i]) {
                    const double vertex = b + m0 * t + c2 * t * t;
                    low = std::min(low, vertex);
                    high = std::max(high, vertex);
                }
            }
            const double top = std::max(std::fabs(low), std::fabs(high));
            piece_low1[i * dof + j] = low;
            piece_high1[i * dof + j] = high;
            piece_low2[i * dof + j] = std::min(m0, m1);
            piece_high2[i * dof + j] = std::max(m0, m1);
            piece_third[i * dof + j] = 2.0 * c2;
            piece_d1[i * dof + j] = top;
            piece_d2[i * dof + j] = std::max(std::fabs(m0), std::fabs(m1));
            piece_d3[i * dof + j] = std::fabs(2.0 * c2);
            d1[j] = std::max(d1[j], top);
            d2[j] = std::max(d2[j], piece_d2[i * dof + j]);
            d3[j] = std::max(d3[j], piece_d3[i * dof + j]);
        }
    }
}

void JointCurve::at(double at_s, double* position, double* d_position, double* dd_position) const {
    const std::size_t last = s.size() - 1;
    const auto end = [&](std::size_t k) {
        for (std::size_t j = 0; j < dof; ++j) {
            if (position) position[j] = q[k][j];
            if (d_position || dd_position) {
                // The derivatives at a sample, from its piece.
                const std::size_t i = k == last ? (last == 0 ? 0 : last - 1) : k;
                const double h = last == 0 ? 1.0 : s[i + 1] - s[i];
                const double t = k == i ? 0.0 : h;
                const double m0 = m[i][j], m1 = last == 0 ? 0.0 : m[i + 1][j];
                const double dd = last == 0 ? 0.0 : (q[i + 1][j] - q[i][j]) / h;
                const double b = dd - h * (2.0 * m0 + m1) / 6.0, c2 = (m1 - m0) / (2.0 * h);
                if (d_position) d_position[j] = last == 0 ? 0.0 : b + m0 * t + c2 * t * t;
                if (dd_position) dd_position[j] = m0 + 2.0 * c2 * t;
            }
        }
    };
    if (!(at_s > 0.0) || last == 0) return end(0);
    if (at_s >= length) return end(last);
    const std::size_t i =
        std::min<std::size_t>(static_cast<std::size_t>(std::upper_bound(s.begin(), s.end(), at_s) - s.begin()), last) -
        1;
    const double h = s[i + 1] - s[i], t = at_s - s[i];
    for (std::size_t j = 0; j < dof; ++j) {
        const double m0 = m[i][j], m1 = m[i + 1][j];
        const double b = (q[i + 1][j] - q[i][j]) / h - h * (2.0 * m0 + m1) / 6.0;
        const double c3 = (m1 - m0) / (6.0 * h);
        if (position) position[j] = q[i][j] + t * (b + t * (0.5 * m0 + t * c3));
        if (d_position) d_position[j] = b + t * (m0 + 3.0 * c3 * t);
        if (dd_position) dd_position[j] = m0 + 6.0 * c3 * t;
    }
}

void JointCurve::range(std::size_t i, std::size_t j, double& lo, double& hi) const {
    const double h = s[i + 1] - s[i];
    const double m0 = m[i][j], m1 = m[i + 1][j];
    const double b = (q[i + 1][j] - q[i][j]) / h - h * (2.0 * m0 + m1) / 6.0;
    const double c3 = (m1 - m0) / (6.0 * h);
    const auto value = [&](double t) { return q[i][j] + t * (b + t * (0.5 * m0 + t * c3)); };
    lo = std::min(q[i][j], q[i + 1][j]);
    hi = std::max(q[i][j], q[i + 1][j]);
    // Turning points: b + m0 t + 3 c3 t² = 0.
    const double qa = 3.0 * c3, qb = m0, qc = b;
    std::vector<double> roots;
    if (std::fabs(qa) < 1e-300) {
        if (qb != 0.0) roots.push_back(-qc / qb);
    } else {
        const double disc = qb * qb - 4.0 * qa * qc;
        if (disc >= 0.0) {
            const double root = std::sqrt(disc);
            roots.push_back((-qb + root) / (2.0 * qa));
            roots.push_back((-qb - root) / (2.0 * qa));
        }
    }
    for (double t : roots) {
        if (t > 0.0 && t < h) {
            lo = std::min(lo, value(t));
            hi = std::max(hi, value(t));
        }
    }
}

Expected<JointCurve> walk(const ArmView& arm, const timing::Limits& limits, const PoseAt& pose, double length,
                          const std::vector<double>& first, const std::vector<double>* last,
                          const Deadline& deadline) {
    JointCurve curve;
    curve.length = length;
    curve.dof = first.size();
    curve.s = {0.0};
    curve.q = {first};
    // The walk: steps of at most 5 mm (and an eighth of the curve), halved
    // while the next pose has no solution near the previous one. The seed is
    // the previous sample; towards a given end, moved towards it by the share
    // of the rest of the curve the step covers, so that a redundant arm's
    // free joints arrive where asked (the last seed is the end itself).
    const double stride = std::min(0.005, length / 8.0);
    if (length / stride > static_cast<double>(kMaxCurveSamples))
        throw MorvekError("planning", "The path is too long to follow: more than " +
                                          std::to_string(kMaxCurveSamples) + " samples of 5 mm.");
    double at = 0.0;
    std::vector<double> seed;
    while (at < length) {
        if (passed_at(deadline, curve.s.size())) return tl::unexpected(PlanningError::PathNotFound);
        double step = stride;
        for (;;) {
            const double next = length - (at + step) <= 1e-9 * length ? length : at + step;
            const std::vector<double>& previous = curve.q.back();
            seed = previous;
            if (last) {
                const double share = next == length ? 1.0 : (next - at) / (length - at);
                for (std::size_t j = 0; j < seed.size(); ++j) seed[j] += share * ((*last)[j] - previous[j]);
            }
            if (auto q = curve_sample(arm, limits, pose, next, seed, previous)) {
                curve.s.push_back(next);
                curve.q.push_back(std::move(*q));
                at = next;
                break;
            }
            step *= 0.5;
            if (step < kMinPathStep) return tl::unexpected(PlanningError::InverseKinematics);
        }
    }
    if (last) {
        if (largest_step(curve.q.back(), *last) > 1e-6) return tl::unexpected(PlanningError::InverseKinematics);
        curve.q.back() = *last;
    }
    // Samples in the middle of every piece where the spline leaves the
    // curve's tolerance or a joint's position limits.
    std::vector<double> mid(curve.dof);
    for (int round = 0;; ++round) {
        curve.fit();
        std::vector<std::size_t> split;
        bool limits_only = false;
        for (std::size_t i = 0; i + 1 < curve.s.size(); ++i) {
            if (passed_at(deadline, i + 1)) return tl::unexpected(PlanningError::PathNotFound);
            const double s_mid = 0.5 * (curve.s[i] + curve.s[i + 1]);
            curve.at(s_mid, mid.data(), nullptr, nullptr);
            const bool off = !curve_close(arm.chain.tcp(mid), pose(s_mid));
            bool outside = false;
            for (std::size_t j = 0; j < curve.dof && !outside; ++j) {
                double lo = 0.0, hi = 0.0;
                curve.range(i, j, lo, hi);
                outside = lo < limits.min_position[j] - kLimitSlack || hi > limits.max_position[j] + kLimitSlack;
            }
            if (off || outside) split.push_back(i);
            if (outside && !off) limits_only = true;
        }
        if (split.empty()) return curve;
        const PlanningError failure = limits_only ? PlanningError::JointLimitsExceeded : PlanningError::InverseKinematics;
        if (round == kRefineRounds || curve.s.size() + split.size() > kMaxCurveSamples) return tl::unexpected(failure);
        std::vector<double> s;
        std::vector<std::vector<double>> q;
        std::size_t next_split = 0;
        for (std::size_t i = 0; i < curve.s.size(); ++i) {
            s.push_back(curve.s[i]);
            q.push_back(curve.q[i]);
            if (next_split < split.size() && split[next_split] == i) {
                ++next_split;
                if (passed_at(deadline, next_split)) return tl::unexpected(PlanningError::PathNotFound);
                const double s_mid = 0.5 * (curve.s[i] + curve.s[i + 1]);
                if (curve.s[i + 1] - curve.s[i] < 2.0 * kMinPathStep) return tl::unexpected(failure);
                // Seeded by the spline there: the solution on the walk's way
                // (a redundant arm's free joints included).
                curve.at(s_mid, mid.data(), nullptr, nullptr);
                auto sample = curve_sample(arm, limits, pose, s_mid, mid, curve.q[i]);
                if (!sample || largest_step(*sample, curve.q[i + 1]) > kMaxJointStep)
                    return tl::unexpected(PlanningError::InverseKinematics);
                s.push_back(s_mid);
                q.push_back(std::move(*sample));
            }
        }
        curve.s = std::move(s);
        curve.q = std::move(q);
    }
}

namespace {

// The bounds below from per-joint largest |q'|, |q''|, |q'''| (d1, d2, d3)
// over a whole curve or over a stretch of it.
double bounds_speed_cap(const std::vector<double>& d1, const std::vector<double>& d2, const std::vector<double>& d3,
                        const timing::Limits& limits) {
    double cap = kInfinity;
    for (std::size_t j = 0; j < d1.size(); ++j) {
        if (d1[j] > 0.0) cap = std::min(cap, limits.max_velocity[j] / d1[j]);
        if (d2[j] > 0.0) cap = std::min(cap, std::sqrt(limits.max_acceleration[j] / d2[j]));
        if (d3[j] > 0.0) cap = std::min(cap, std::cbrt(limits.max_jerk[j] / d3[j]));
    }
    return cap * kLimitMargin;
}

// For every joint: |q'| v <= v_max, |q''| v² + |q'| a <= a_max and
// |q'''| v³ + 3 |q''| v a + |q'| j <= j_max bound the joint's velocity
// q' ṡ, acceleration q'' ṡ² + q' s̈ and jerk q''' ṡ³ + 3 q'' ṡ s̈ + q' s⃛.
std::optional<ParameterLimits> bounds_parameter_limits(const std::vector<double>& d1, const std::vector<double>& d2,
                                                       const std::vector<double>& d3, const timing::Limits& limits,
                                                       double v, double share) {
    if (!(v > 0.0) || !(v < bounds_speed_cap(d1, d2, d3, limits) / kLimitMargin)) return std::nullopt;
    double a = kInfinity;
    for (std::size_t j = 0; j < d1.size(); ++j) {
        const double acceleration = limits.max_acceleration[j] - d2[j] * v * v;
        const double jerk = limits.max_jerk[j] - d3[j] * v * v * v;
        if (d1[j] > 0.0) a = std::min(a, acceleration / d1[j]);
        if (d2[j] > 0.0) a = std::min(a, jerk / (3.0 * d2[j] * v));
    }
    if (!(a > 0.0)) return std::nullopt;
    if (a == kInfinity) a = 1e9;
    a *= share;
    double jerk_limit = kInfinity;
    for (std::size_t j = 0; j < d1.size(); ++j) {
        const double jerk = limits.max_jerk[j] - d3[j] * v * v * v - 3.0 * d2[j] * v * a;
        if (d1[j] > 0.0) jerk_limit = std::min(jerk_limit, jerk / d1[j]);
    }
    if (!(jerk_limit > 0.0)) return std::nullopt;
    if (jerk_limit == kInfinity) jerk_limit = 1e9;
    return ParameterLimits{v, a * kLimitMargin, jerk_limit * kLimitMargin};
}

// True when every joint keeps its limits on spline piece i (its own largest
// |q'|, |q''|, |q'''|) while |ṡ| <= v, |s̈| <= a and |s⃛| <= j there.
bool piece_keeps_limits(const JointCurve& curve, const timing::Limits& limits, std::size_t i, double v, double a,
                        double j) {
    for (std::size_t joint = 0; joint < curve.dof; ++joint) {
        const std::size_t at = i * curve.dof + joint;
        const double c1 = curve.piece_d1[at], c2 = curve.piece_d2[at], c3 = curve.piece_d3[at];
        if (c1 * v > limits.max_velocity[joint] * kLimitMargin ||
            c2 * v * v + c1 * a > limits.max_acceleration[joint] * kLimitMargin ||
            c3 * v * v * v + 3.0 * c2 * v * a + c1 * j > limits.max_jerk[joint] * kLimitMargin)
            return false;
    }
    return true;
}

// The largest |x| over the product of two intervals.
struct SignedRange {
    double low, high;
};
SignedRange range_product(SignedRange x, SignedRange y) {
    const double p[4] = {x.low * y.low, x.low * y.high, x.high * y.low, x.high * y.high};
    return {std::min(std::min(p[0], p[1]), std::min(p[2], p[3])), std::max(std::max(p[0], p[1]), std::max(p[2], p[3]))};
}
SignedRange range_sum(SignedRange x, SignedRange y) { return {x.low + y.low, x.high + y.high}; }
double range_top(SignedRange x) { return std::max(std::fabs(x.low), std::fabs(x.high)); }

// Like `piece_keeps_limits`, with signs: ṡ in [v_low, v_high] (>= 0), s̈ in
// [a_low, a_high], s⃛ = j, each joint's velocity q'ṡ, acceleration
// q''ṡ² + q's̈ and jerk q'''ṡ³ + 3q''ṡs̈ + q's⃛ bounded by interval
// arithmetic over the piece's ranges of q', q'', q'''.
bool piece_keeps_limits_signed(const JointCurve& curve, const timing::Limits& limits, std::size_t i, double v_low,
                               double v_high, double a_low, double a_high, double j) {
    const SignedRange speed{v_low, v_high}, squared{v_low * v_low, v_high * v_high},
        cubed{v_low * v_low * v_low, v_high * v_high * v_high}, acceleration{a_low, a_high}, jerk{j, j};
    const SignedRange speed_acceleration = range_product(speed, acceleration);
    for (std::size_t joint = 0; joint < curve.dof; ++joint) {
        const std::size_t at = i * curve.dof + joint;
        const SignedRange d1{curve.piece_low1[at], curve.piece_high1[at]};
        const SignedRange d2{curve.piece_low2[at], curve.piece_high2[at]};
        const SignedRange d3{curve.piece_third[at], curve.piece_third[at]};
        if (range_top(d1) * v_high > limits.max_velocity[joint] * kLimitMargin) return false;
        if (range_top(range_sum(range_product(d2, squared), range_product(d1, acceleration))) >
            limits.max_acceleration[joint] * kLimitMargin)
            return false;
        const SignedRange bend = range_product(d2, speed_acceleration);
        if (range_top(range_sum(range_sum(range_product(d3, cubed), {3.0 * bend.low, 3.0 * bend.high}),
                                range_product(d1, jerk))) > limits.max_jerk[joint] * kLimitMargin)
            return false;
    }
    return true;
}

}  // namespace

double speed_cap(const JointCurve& curve, const timing::Limits& limits) {
    return bounds_speed_cap(curve.d1, curve.d2, curve.d3, limits);
}

std::optional<ParameterLimits> parameter_limits(const JointCurve& curve, const timing::Limits& limits, double v,
                                                double share) {
    return bounds_parameter_limits(curve.d1, curve.d2, curve.d3, limits, v, share);
}

bool time_parameter(timing::Generator& generator, const ParameterLimits& limits, double length,
                    timing::Result& result) {
    timing::Limits scalar{{0.0}, {length}, {limits.v}, {limits.a}, {limits.j}};
    timing::Input input;
    input.current_position = {0.0};
    input.target_position = {length};
    return generator.calculate(scalar, input, timing::Options{}, result) == timing::Error::Ok;
}

bool keeps_limits(const JointCurve& curve, const timing::Limits& limits, const timing::Result& profile,
                  const Deadline& deadline) {
    const timing::Profile& motion = profile.profiles.front();
    const double duration = profile.duration;
    std::vector<double> starts(motion.count + 1, 0.0);
    for (std::size_t k = 0; k < motion.count; ++k) starts[k + 1] = starts[k] + motion.phases[k].duration;
    double p = 0.0, v = 0.0, a = 0.0, j = 0.0;
    // A bracket [lo, hi] of the time at which s passes `at` (s never falls).
    const auto time_of = [&](double at, double& lo, double& hi) {
        lo = 0.0, hi = duration;
        for (int k = 0; k < 200 && hi - lo > 1e-15 * duration; ++k) {
            const double mid = 0.5 * (lo + hi);
            motion.at_time(mid, p, v, a, j);
            (p < at ? lo : hi) = mid;
        }
    };
    double next_from = 0.0, unused = 0.0;
    for (std::size_t i = 0; i + 1 < curve.s.size(); ++i) {
        if (passed_at(deadline, i + 1)) return false;
        // The piece is passed within [from, to].
        const double from = next_from;
        double to = duration;
        if (i + 2 < curve.s.size()) {
            time_of(curve.s[i + 1], unused, to);
            time_of(curve.s[i + 1], next_from, unused);
        }
        // The largest |ṡ|, |s̈| at the ends, the phase boundaries between and
        // where s̈ passes 0 inside a phase; |s⃛| of every phase touched.
        double top_v = 0.0, top_a = 0.0, top_j = 0.0;
        const auto visit = [&](double t) {
            motion.at_time(std::clamp(t, 0.0, duration), p, v, a, j);
            top_v = std::max(top_v, std::fabs(v));
            top_a = std::max(top_a, std::fabs(a));
        };
        visit(from);
        visit(to);
        for (std::size_t k = 0; k < motion.count; ++k) {
            const double begin = starts[k], end = starts[k + 1];
            if (end < from || begin > to) continue;
            const timing::Phase& phase = motion.phases[k];
            top_j = std::max(top_j, std::fabs(phase.jerk));
            if (begin > from && begin < to) visit(begin);
            if (phase.jerk != 0.0) {
                const double turn = begin - phase.acceleration / phase.jerk;
                if (turn > std::max(from, begin) && turn < std::min(to, end)) visit(turn);
            }
        }
        if (!piece_keeps_limits(curve, limits, i, top_v, top_a, top_j)) return false;
    }
    return true;
}

void raise_limits(timing::Generator& generator, const JointCurve& curve, const timing::Limits& limits,
                  bool raise_speed, ParameterLimits& bounds, const Deadline& deadline) {
    timing::Result trial;
    const auto passes = [&](const ParameterLimits& raised) {
        return !deadline.expired() && time_parameter(generator, raised, curve.length, trial) &&
               keeps_limits(curve, limits, trial, deadline);
    };
    for (int round = 0; round < 3; ++round) {
        for (double ParameterLimits::*bound : {&ParameterLimits::v, &ParameterLimits::a, &ParameterLimits::j}) {
            if (bound == &ParameterLimits::v && !raise_speed) continue;
            if (deadline.expired()) return;
            ParameterLimits raised = bounds;
            double lo = 1.0, hi = 2.0;
            for (; hi <= 64.0; lo = hi, hi *= 2.0) {
                raised.*bound = bounds.*bound * hi;
                if (!passes(raised)) break;
            }
            for (int k = 0; k < 12 && hi <= 64.0; ++k) {
                const double mid = 0.5 * (lo + hi);
                raised.*bound = bounds.*bound * mid;
                (passes(raised) ? lo : hi) = mid;
            }
            bounds.*bound *= lo;
        }
    }
}

double rise_distance(const ParameterLimits& limits) {
    const double v = limits.v, a = limits.a, j = limits.j;
    // Reaching a: ramp, hold, ramp (time v/a + a/j at mean speed v/2);
    // otherwise two ramps of sqrt(v/j) each.
    if (v * j >= a * a) return 0.5 * v * (v / a + a / j);
    return v * std::sqrt(v / j);
}

namespace {

// The fastest path speed a block is ever given [m of path per s]: far above
// any arm's, it only keeps a stretch on which no joint moves finite.
constexpr double kMaxPathSpeed = 1e3;

// A stretch of a curve, whole spline pieces from `from` over `length`, timed
// under constant bounds of its parameter.
struct SpeedBlock {
    double from = 0.0, length = 0.0;
    std::vector<double> d1, d2, d3;  // per joint, the largest |q'|, |q''|, |q'''| on it
    double cap = 0.0;                // the speed its joints leave room for (exclusive)
    ParameterLimits bounds;          // ṡ <= v, |s̈| <= a, |s⃛| <= j in use
};

// A jerk-limited change of ṡ from v0 to v1 with s̈ = 0 at both ends: s̈ rises
// at j to at most a, holds, falls back. Its s̈ is symmetric in time, so ṡ
// averages (v0 + v1) / 2 over it.
double speed_change_time(double v0, double v1, const ParameterLimits& b) {
    const double dv = std::fabs(v1 - v0);
    return dv * b.j >= b.a * b.a ? dv / b.a + b.a / b.j : 2.0 * std::sqrt(dv / b.j);
}

double speed_change_distance(double v0, double v1, const ParameterLimits& b) {
    return 0.5 * (v0 + v1) * speed_change_time(v0, v1, b);
}

// The largest speed in [v0, top] that a change from v0 reaches within
// `length` (also the largest from which one gets down to v0 within it).
double speed_reach(double v0, double top, double length, const ParameterLimits& b) {
    if (top <= v0 || speed_change_distance(v0, top, b) <= length) return top;
    const double knee = b.a * b.a / b.j;  // the change that just reaches a
    double dv = 0.0;
    if (speed_change_distance(v0, v0 + knee, b) >= length) {
        // dv = j x²: j x³ + 2 v0 x = length, by Newton from above (convex).
        double x = std::cbrt(length / b.j);
        if (v0 > 0.0) x = std::min(x, length / (2.0 * v0));
        for (int k = 0; k < 60; ++k) {
            const double step = (b.j * x * x * x + 2.0 * v0 * x - length) / (3.0 * b.j * x * x + 2.0 * v0);
            x -= step;
            if (!(std::fabs(step) > 1e-15 * x)) break;
        }
        dv = b.j * x * x;
    } else {
        // (v0 + dv / 2)(dv / a + a / j) = length: dv² + B dv + C = 0.
        const double B = knee + 2.0 * v0, C = 2.0 * b.a * (v0 * b.a / b.j - length);
        dv = -2.0 * C / (B + std::sqrt(B * B - 4.0 * C));
    }
    return std::min(top, v0 + std::max(0.0, dv));
}

// The distance a block needs to rise from v0 to p and fall to v1.
double block_need(double v0, double p, double v1, const ParameterLimits& b) {
    return speed_change_distance(v0, p, b) + speed_change_distance(p, v1, b);
}

// The highest speed a block passed from v0 to v1 reaches: its bound, or
// where rising and falling take all of it.
double block_peak(const SpeedBlock& block, double v0, double v1) {
    const ParameterLimits& b = block.bounds;
    if (block_need(v0, b.v, v1, b) <= block.length) return b.v;
    double lo = std::max(v0, v1), hi = b.v;
    for (int k = 0; k < 80 && hi - lo > 1e-12 * hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        (block_need(v0, mid, v1, b) <= block.length ? lo : hi) = mid;
    }
    return lo;
}

double block_time(const SpeedBlock& block, double v0, double p, double v1) {
    const ParameterLimits& b = block.bounds;
    const double cruise = std::max(0.0, block.length - block_need(v0, p, v1, b));
    return speed_change_time(v0, p, b) + speed_change_time(p, v1, b) + (cruise > 0.0 ? cruise / p : 0.0);
}

// The speeds at which the blocks meet (0 at both ends): a backward pass
// (the fastest from which the rest can still stop), then a forward one (the
// fastest reached from the start); each block's peak; the duration.
double plan_block_speeds(const std::vector<SpeedBlock>& blocks, std::vector<double>& meet, std::vector<double>& peak) {
    const std::size_t n = blocks.size();
    meet.assign(n + 1, 0.0);
    peak.assign(n, 0.0);
    for (std::size_t k = n; k-- > 1;)
        meet[k] = std::min(blocks[k - 1].bounds.v,
                           speed_reach(meet[k + 1], blocks[k].bounds.v, blocks[k].length, blocks[k].bounds));
    double duration = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const SpeedBlock& block = blocks[k];
        meet[k + 1] = std::min(meet[k + 1], speed_reach(meet[k], block.bounds.v, block.length, block.bounds));
        peak[k] = block_peak(block, meet[k], meet[k + 1]);
        duration += block_time(block, meet[k], peak[k], meet[k + 1]);
    }
    return duration;
}

// The curve cut into `parts` blocks of about equal length at its samples.
std::vector<SpeedBlock> speed_blocks(const JointCurve& curve, const timing::Limits& limits, std::size_t parts) {
    const std::size_t pieces = curve.s.size() - 1;
    std::vector<std::size_t> cuts{0};
    for (std::size_t k = 1; k < parts; ++k) {
        const double at = curve.length * static_cast<double>(k) / static_cast<double>(parts);
        const std::size_t i =
            static_cast<std::size_t>(std::lower_bound(curve.s.begin(), curve.s.end(), at) - curve.s.begin());
        if (i > cuts.back() && i < pieces) cuts.push_back(i);
    }
    cuts.push_back(pieces);
    std::vector<SpeedBlock> blocks(cuts.size() - 1);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        SpeedBlock& block = blocks[k];
        block.from = curve.s[cuts[k]];
        block.length = curve.s[cuts[k + 1]] - block.from;
        block.d1.assign(curve.dof, 0.0);
        block.d2.assign(curve.dof, 0.0);
        block.d3.assign(curve.dof, 0.0);
        for (std::size_t i = cuts[k]; i < cuts[k + 1]; ++i)
            for (std::size_t j = 0; j < curve.dof; ++j) {
                block.d1[j] = std::max(block.d1[j], curve.piece_d1[i * curve.dof + j]);
                block.d2[j] = std::max(block.d2[j], curve.piece_d2[i * curve.dof + j]);
                block.d3[j] = std::max(block.d3[j], curve.piece_d3[i * curve.dof + j]);
            }
        block.cap = std::min(bounds_speed_cap(block.d1, block.d2, block.d3, limits), kMaxPathSpeed);
    }
    return blocks;
}

// Every block's bounds at `factor` of its cap with `share` of the
// acceleration room; false when a block has none.
bool set_block_bounds(std::vector<SpeedBlock>& blocks, const timing::Limits& limits, double factor, double share) {
    for (SpeedBlock& block : blocks) {
        const auto bounds = bounds_parameter_limits(block.d1, block.d2, block.d3, limits, factor * block.cap, share);
        if (!bounds) return false;
        block.bounds = *bounds;
    }
    return true;
}

// Each block's speed bound lowered to the peak it reaches, which leaves more
// acceleration and jerk (kept where it would not).
void lower_to_peaks(std::vector<SpeedBlock>& blocks, const std::vector<double>& peak, const timing::Limits& limits,
                    double share) {
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        SpeedBlock& block = blocks[k];
        if (!(peak[k] < block.bounds.v)) continue;
        const auto bounds = bounds_parameter_limits(block.d1, block.d2, block.d3, limits, peak[k], share);
        if (bounds && bounds->a >= block.bounds.a && bounds->j >= block.bounds.j) block.bounds = *bounds;
    }
}

// Appends the phases of the chosen block speeds to `profile`.
void build_parameter_profile(const std::vector<SpeedBlock>& blocks, const std::vector<double>& meet,
                             const std::vector<double>& peak, ParameterProfile& profile) {
    profile.phases.clear();
    profile.starts.clear();
    double t = 0.0, s = 0.0, v = 0.0, a = 0.0;
    const auto push = [&](double duration, double jerk) {
        if (!(duration > 0.0)) return;
        profile.phases.push_back(timing::Phase{duration, jerk, s, v, a});
        profile.starts.push_back(t);
        s += duration * (v + duration * (0.5 * a + duration * jerk / 6.0));
        v += duration * (a + 0.5 * duration * jerk);
        a += duration * jerk;
        t += duration;
    };
    const auto change = [&](double v0, double v1, const ParameterLimits& b) {
        const double dv = std::fabs(v1 - v0), jerk = v1 >= v0 ? b.j : -b.j;
        if (dv * b.j >= b.a * b.a) {
            push(b.a / b.j, jerk);
            push(dv / b.a - b.a / b.j, 0.0);
            push(b.a / b.j, -jerk);
        } else {
            const double ramp = std::sqrt(dv / b.j);
            push(ramp, jerk);
            push(ramp, -jerk);
        }
        v = v1;  // the change's exact end (rounding aside)
        a = 0.0;
    };
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const SpeedBlock& block = blocks[k];
        const double p = peak[k];
        change(meet[k], p, block.bounds);
        const double cruise = block.length - block_need(meet[k], p, meet[k + 1], block.bounds);
        if (cruise > 0.0) push(cruise / p, 0.0);
        change(p, meet[k + 1], block.bounds);
        s = block.from + block.length;
    }
    profile.duration = t;
}

}  // namespace

void ParameterProfile::at_time(double t, double& s, double& v, double& a) const {
    if (!(t > 0.0) || phases.empty()) {
        s = v = a = 0.0;
        return;
    }
    if (t >= duration) {
        s = length, v = a = 0.0;
        return;
    }
    const std::size_t k =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), t) - starts.begin()) - 1;
    const timing::Phase& phase = phases[k];
    const double dt = t - starts[k];
    s = phase.position + dt * (phase.velocity + dt * (0.5 * phase.acceleration + dt * phase.jerk / 6.0));
    v = phase.velocity + dt * (phase.acceleration + 0.5 * dt * phase.jerk);
    a = phase.acceleration + dt * phase.jerk;
    s = std::clamp(s, 0.0, length);
    v = std::max(v, 0.0);
}

namespace {

// Consecutive blocks that a plan only rises through (or only falls through),
// with no cruise, joined into one: one change across them instead of one
// per block with s̈ back at 0 at each join. Bounds at the run's top speed.
std::vector<SpeedBlock> join_ramps(const std::vector<SpeedBlock>& blocks, const std::vector<double>& meet,
                                   const std::vector<double>& peak, const timing::Limits& limits, double share) {
    const auto kind = [&](std::size_t k) {
        const double tight = 1e-9 * peak[k];
        if (meet[k + 1] > meet[k] && peak[k] <= meet[k + 1] + tight) return 1;
        if (meet[k] > meet[k + 1] && peak[k] <= meet[k] + tight) return -1;
        return 0;
    };
    std::vector<SpeedBlock> out;
    for (std::size_t k = 0; k < blocks.size();) {
        std::size_t end = k + 1;
        const int ramp = kind(k);
        if (ramp != 0)
            while (end < blocks.size() && kind(end) == ramp) ++end;
        SpeedBlock joined = blocks[k];
        for (std::size_t i = k + 1; i < end; ++i) {
            joined.length = blocks[i].from + blocks[i].length - joined.from;
            for (std::size_t j = 0; j < joined.d1.size(); ++j) {
                joined.d1[j] = std::max(joined.d1[j], blocks[i].d1[j]);
                joined.d2[j] = std::max(joined.d2[j], blocks[i].d2[j]);
                joined.d3[j] = std::max(joined.d3[j], blocks[i].d3[j]);
            }
            joined.cap = std::min(joined.cap, blocks[i].cap);
        }
        const auto bounds = end > k + 1 ? bounds_parameter_limits(joined.d1, joined.d2, joined.d3, limits,
                                                                   std::max(meet[k], meet[end]), share)
                                        : std::nullopt;
        if (bounds) {
            joined.bounds = *bounds;
            out.push_back(std::move(joined));
        } else {
            out.insert(out.end(), blocks.begin() + static_cast<std::ptrdiff_t>(k),
                       blocks.begin() + static_cast<std::ptrdiff_t>(end));
        }
        k = end;
    }
    return out;
}

// True when the joints keep their limits along the whole profile: every
// phase, in slices of time (8 where the jerk is not 0), with the slice's
// largest |ṡ| (ends, and where s̈ passes 0), |s̈| (ends) and |s⃛| against the
// bounds of every spline piece its s range touches. Exact per slice, so as
// strict as the block bounds and less cautious: a slow stretch is not
// charged with the block's top speed, nor a piece passed late in a jerk
// phase with the acceleration at its start. False as well once `deadline`
// has passed.
bool profile_keeps_limits(const JointCurve& curve, const timing::Limits& limits, const ParameterProfile& profile,
                          const Deadline& deadline) {
    const std::size_t pieces = curve.s.size() - 1;
    std::size_t first = 0, visited = 0;
    for (const timing::Phase& phase : profile.phases) {
        const double jerk = phase.jerk, top_j = std::fabs(jerk);
        const auto state = [&](double t, double& s, double& v, double& a) {
            s = phase.position + t * (phase.velocity + t * (0.5 * phase.acceleration + t * jerk / 6.0));
            v = phase.velocity + t * (phase.acceleration + 0.5 * t * jerk);
            a = phase.acceleration + t * jerk;
        };
        const int slices = jerk != 0.0 ? 8 : 1;
        double s0 = 0.0, v0 = 0.0, a0 = 0.0;
        state(0.0, s0, v0, a0);
        for (int slice = 1; slice <= slices; ++slice) {
            const double t0 = phase.duration * (slice - 1) / slices, t1 = phase.duration * slice / slices;
            double s1 = 0.0, v1 = 0.0, a1 = 0.0;
            state(t1, s1, v1, a1);
            double top_v = std::max(v0, v1), low_v = std::min(v0, v1);
            if (jerk != 0.0) {
                const double turn = -phase.acceleration / jerk;
                if (turn > t0 && turn < t1) {
                    const double at_turn = phase.velocity + turn * (phase.acceleration + 0.5 * turn * jerk);
                    top_v = std::max(top_v, at_turn);
                    low_v = std::min(low_v, at_turn);
                }
            }
            low_v = std::max(low_v, 0.0);
            const double top_a = std::max(std::fabs(a0), std::fabs(a1));
            // Where s̈ keeps its sign, ṡ² changes by at most 2 top_a per unit
            // of s: a piece passed early in a rise (late in a fall) is
            // passed slower.
            const bool rising = a0 >= 0.0 && a1 >= 0.0, falling = a0 <= 0.0 && a1 <= 0.0;
            while (first + 1 < pieces && curve.s[first + 1] < s0) ++first;
            for (std::size_t i = first; i < pieces && curve.s[i] <= s1; ++i) {
                if (passed_at(deadline, ++visited)) return false;
                double speed = top_v;
                if (rising)
                    speed = std::min(speed,
                                     std::sqrt(v0 * v0 + 2.0 * top_a * std::max(0.0, std::min(curve.s[i + 1], s1) - s0)));
                else if (falling)
                    speed = std::min(speed, std::sqrt(v1 * v1 + 2.0 * top_a * std::max(0.0, s1 - std::max(curve.s[i], s0))));
                if (!piece_keeps_limits_signed(curve, limits, i, std::min(low_v, speed), speed, std::min(a0, a1),
                                               std::max(a0, a1), jerk))
                    return false;
            }
            s0 = s1, v0 = v1, a0 = a1;
        }
    }
    return true;
}

// Raises the bounds of every block together, the acceleration, the jerk and
// the speed bound in turn (doubling up to 16 times, then 8 bisection steps),
// as far as the whole profile keeps the limits; twice. `blocks` is the plan
// to begin with (its profile keeps them); receives the fastest one found.
void raise_block_bounds(const JointCurve& curve, const timing::Limits& limits, std::vector<SpeedBlock>& blocks,
                        ParameterProfile& profile, const Deadline& deadline) {
    std::vector<double> meet, peak;
    std::vector<SpeedBlock> trial;
    ParameterProfile candidate;
    candidate.length = curve.length;
    double scale[3] = {1.0, 1.0, 1.0};  // of a, j, v
    const std::vector<SpeedBlock> base = blocks;
    const auto passes = [&](const double* raised) {
        if (deadline.expired()) return false;
        trial = base;
        for (SpeedBlock& block : trial) {
            block.bounds.a *= raised[0];
            block.bounds.j *= raised[1];
            block.bounds.v = std::min(block.bounds.v * raised[2], kMaxPathSpeed);
        }
        plan_block_speeds(trial, meet, peak);
        build_parameter_profile(trial, meet, peak, candidate);
        if (!profile_keeps_limits(curve, limits, candidate, deadline)) return false;
        if (candidate.duration < profile.duration) {
            profile = candidate;
            blocks = trial;
        }
        return true;
    };
    for (int round = 0; round < 2; ++round)
        for (int which = 0; which < 3; ++which) {
            if (deadline.expired()) return;
            double raised[3] = {scale[0], scale[1], scale[2]};
            double lo = 1.0, hi = 2.0;
            for (; hi <= 16.0; lo = hi, hi *= 2.0) {
                raised[which] = scale[which] * hi;
                if (!passes(raised)) break;
            }
            for (int k = 0; k < 8 && hi <= 16.0; ++k) {
                const double mid = 0.5 * (lo + hi);
                raised[which] = scale[which] * mid;
                (passes(raised) ? lo : hi) = mid;
            }
            scale[which] *= lo;
        }
}

}  // namespace

bool fastest_parameter_profile(const JointCurve& curve, const timing::Limits& limits, ParameterProfile& profile,
                               const Deadline& deadline) {
    if (curve.s.size() < 2 || !(curve.length > 0.0)) return false;
    const std::size_t pieces = curve.s.size() - 1;
    profile = ParameterProfile{};
    profile.length = curve.length;
    profile.duration = kInfinity;
    std::vector<double> meet, peak;
    // Coarse blocks keep s̈ up across a long change; fine blocks follow the
    // joints' needs closely. For each cut, a grid of speed bounds (fractions
    // of each block's cap) and acceleration shares; each plan then lowered
    // to the peaks it reaches, and its runs of rising or falling blocks
    // joined, a few times. The shortest plan of the cut is then raised as
    // far as the profile keeps the limits phase by phase; the shortest of
    // all is kept.
    for (std::size_t parts = 1;; parts *= 3) {
        const std::vector<SpeedBlock> cut = speed_blocks(curve, limits, std::min(parts, pieces));
        double best = kInfinity;
        std::vector<SpeedBlock> chosen;
        std::vector<double> chosen_meet, chosen_peak;
        for (double factor : {0.55, 0.75, 0.9})
            for (double share : {0.7, 0.9, 0.97, 0.995}) {
                if (deadline.expired()) return false;
                std::vector<SpeedBlock> blocks = cut;
                if (!set_block_bounds(blocks, limits, factor, share)) continue;
                for (int round = 0; round < 6; ++round) {
                    const double duration = plan_block_speeds(blocks, meet, peak);
                    if (duration < best) {
                        best = duration;
                        chosen = blocks;
                        chosen_meet = meet;
                        chosen_peak = peak;
                    }
                    if (round % 2 == 0) {
                        lower_to_peaks(blocks, peak, limits, share);
                    } else {
                        blocks = join_ramps(blocks, meet, peak, limits, share);
                    }
                }
            }
        if (std::isfinite(best)) {
            ParameterProfile found;
            found.length = curve.length;
            build_parameter_profile(chosen, chosen_meet, chosen_peak, found);
            raise_block_bounds(curve, limits, chosen, found, deadline);
            if (found.duration < profile.duration) profile = std::move(found);
        }
        if (parts >= pieces || parts >= 81) break;
    }
    return std::isfinite(profile.duration) && !deadline.expired();
}

namespace {

// Samples consecutive curves at delta_time, `parameter(run, local, s, ṡ, s̈)`
// giving the state of run `run` at local time in (0, durations[run]).
template <class Parameter>
Trajectory sample_curve_runs(const std::vector<JointCurve>& curves, const std::vector<double>& durations,
                             double delta_time, const Parameter& parameter) {
    const std::size_t dof = curves.front().dof;
    double total = 0.0;
    std::vector<double> offsets;
    for (double duration : durations) {
        offsets.push_back(total);
        total += duration;
    }
    check_sample_count(total, delta_time, dof);
    Trajectory trajectory(dof);
    trajectory.duration = total;
    std::vector<double> q(dof), dq(dof), ddq(dof);
    std::size_t run = 0;
    const morvek::detail::CallBudget::Pace pace(static_cast<std::size_t>(total / delta_time) + 2);
    for (std::size_t k = 0;; ++k) {
        pace.look(k);
        double time = static_cast<double>(k) * delta_time;
        // The start is a sample of its own whenever the motion takes time.
        const bool final_step = k > 0 ? time >= total - 1e-9 * delta_time : !(total > 0.0);
        if (final_step) time = total;
        while (run + 1 < curves.size() && time >= offsets[run + 1] && !final_step) ++run;
        if (final_step) run = curves.size() - 1;
        const double local = time - offsets[run];
        double s = 0.0, sd = 0.0, sdd = 0.0;
        if (final_step || local >= durations[run]) {
            s = curves[run].length;
        } else if (local > 0.0) {
            parameter(run, local, s, sd, sdd);
        }
        curves[run].at(s, q.data(), dq.data(), ddq.data());
        for (std::size_t j = 0; j < dof; ++j) {
            ddq[j] = ddq[j] * sd * sd + dq[j] * sdd;
            dq[j] *= sd;
        }
        trajectory.times.push_back(time);
        trajectory.positions.push_back(q);
        trajectory.velocities.push_back(dq);
        trajectory.accelerations.push_back(ddq);
        if (final_step) break;
    }
    return trajectory;
}

}  // namespace

Trajectory sample_curves(const std::vector<JointCurve>& curves, const std::vector<timing::Result>& profiles,
                         double delta_time) {
    std::vector<double> durations;
    for (const auto& profile : profiles) durations.push_back(profile.duration);
    return sample_curve_runs(curves, durations, delta_time,
                             [&](std::size_t run, double local, double& s, double& sd, double& sdd) {
                                 double state[3];
                                 profiles[run].at_time(local, &state[0], &state[1], &state[2]);
                                 s = state[0], sd = state[1], sdd = state[2];
                             });
}

Trajectory sample_curves(const std::vector<JointCurve>& curves, const std::vector<ParameterProfile>& profiles,
                         double delta_time) {
    std::vector<double> durations;
    for (const auto& profile : profiles) durations.push_back(profile.duration);
    return sample_curve_runs(curves, durations, delta_time,
                             [&](std::size_t run, double local, double& s, double& sd, double& sdd) {
                                 profiles[run].at_time(local, s, sd, sdd);
                             });
}

PlanningError check_curves(Space& space, const std::vector<JointCurve>& curves, const Deadline& deadline) {
    if (!space.config_free(curves.front().q.front()) || !space.config_free(curves.back().q.back()))
        return PlanningError::Collision;
    std::size_t edges = 0;
    for (const auto& curve : curves)
        for (std::size_t i = 0; i + 1 < curve.q.size(); ++i)
            if (passed_at(deadline, ++edges) || !space.edge_free(curve.q[i], curve.q[i + 1]))
                return PlanningError::PathNotFound;
    return PlanningError::Success;
}

const ArmView* single_arm(const RobotView& robot) { return robot.arms.size() == 1 ? &robot.arms.front() : nullptr; }

void check_delta_time(double delta_time) {
    if (!(delta_time > 0.0) || !std::isfinite(delta_time))
        throw MorvekError("planning", "The time step must be a finite number above 0, not " +
                                          std::to_string(delta_time) + ".");
}

void check_finite(const std::vector<double>& values, const char* what) {
    for (double value : values)
        if (!std::isfinite(value)) throw MorvekError("planning", std::string("The ") + what + " holds a value that is not finite.");
}

bool within_limits(const timing::Limits& limits, const std::vector<double>& q) {
    for (std::size_t j = 0; j < q.size(); ++j)
        if (q[j] < limits.min_position[j] || q[j] > limits.max_position[j]) return false;
    return true;
}

}  // namespace morvek::planning::requests_detail
