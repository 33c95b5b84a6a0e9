// Jerk-limited timing of a polyline with blended corners.
//
// Segment k runs from waypoint k to k+1 with unit direction u_k and length L_k.
// Its straight part is traversed by a scalar profile s(t) whose limits are the
// tightest joint limits projected on u_k (V_k = min_j v_j/|u_kj|, and so on),
// so every joint keeps its limits there.
//
// Corner c (between segments c-1 and c) is passed at a path speed w_c: over
// the blend the velocity moves from w_c·u_{c-1} to w_c·u_c as
//   q'(τ) = w_c·u_{c-1} + (u_c − u_{c-1})·ρ(τ),
// where ρ rises from 0 to w_c with constant-jerk phases: the incoming motion
// fades out (speed w_c − ρ) while the outgoing one fades in (speed ρ). Hence
//   - velocity: a convex combination of w_c·u_{c-1} and w_c·u_c, within the
//     limits when w_c ≤ min(V_{c-1}, V_c);
//   - acceleration and jerk: (u_c − u_{c-1})·ρ'' and ·ρ''', within the limits
//     when ρ uses A_c = min_j a_j/|Δu_j| and J_c = min_j j_j/|Δu_j|;
//   - position: q − corner = −u_{c-1}·r + u_c·e, with r the distance left on
//     the incoming segment and e the distance made on the outgoing one. The
//     polyline points corner − u_{c-1}(r − e) (when e ≤ r) or
//     corner + u_c(e − r) (when r ≤ e) lie min(r, e)·|Δu| away, so the
//     deviation from the polyline is at most m·|Δu|, with m = min(r, e) at
//     its largest: at mid-blend (ρ is point-symmetric), where the distance to
//     the corner's waypoint is exactly m·|Δu|. The corner speed is chosen so
//     that m·|Δu| ≤ the corner's tolerance.
//   - each blend takes at most half of either neighbouring segment, so the
//     blend stays within the box of its three waypoints (position limits) and
//     neighbouring blends never overlap.
// Corner speeds are then lowered where a segment is too short to change speed
// between its two corners (a forward and a backward pass, each lowering the
// faster end of a segment), and each straight part rises to the highest speed
// its length allows.

#include <morvek/path_timing.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "../trajectory/call_budget.hpp"

namespace morvek::timing {

namespace detail::path_following {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Below this |Δu| two segments are taken as one line: the direction changes
// by less than any rounding of the waypoints, and blend limits would overflow.
constexpr double kStraightCorner = 1e-60;

// Time of a velocity change by dv ≥ 0 that starts and ends without
// acceleration, under acceleration limit a and jerk limit j.
double ramp_time(double dv, double a, double j) {
    if (dv <= 0.0) return 0.0;
    if (dv * j >= a * a) return dv / a + a / j;
    return 2.0 * std::sqrt(dv / j);
}

// Distance covered by that velocity change from v1 to v2: the velocity is
// point-symmetric about the middle, so the mean speed is (v1 + v2)/2.
double ramp_distance(double v1, double v2, double a, double j) {
    return 0.5 * (v1 + v2) * ramp_time(std::abs(v2 - v1), a, j);
}

// Distance covered in the first half of a velocity change from 0 to v.
double half_ramp_distance(double v, double a, double j) {
    if (v <= 0.0) return 0.0;
    if (v * j <= a * a) return v * std::sqrt(v / j) / 6.0;
    const double ta = a / j, t2 = v / a - ta;
    return a * (ta * ta / 6.0 + ta * t2 / 4.0 + t2 * t2 / 8.0);
}

// The largest v in [lo, hi] for which `fits(v)` holds, given that it holds at
// lo and that it holds for every value below any value where it holds.
template <typename Fits>
double largest_fitting(double lo, double hi, Fits fits) {
    if (fits(hi)) return hi;
    for (int i = 0; i < 200 && hi - lo > 1e-14 * hi; ++i) {
        const double mid = 0.5 * (lo + hi);
        (fits(mid) ? lo : hi) = mid;
    }
    return lo;
}

// Appends the constant-jerk phases of a velocity change by dv (either sign)
// that starts at the state (t, x, v) without acceleration, and advances the
// state to the end of the change.
void append_ramp(std::vector<PathPiece::Phase>& phases, double& t, double& x, double& v, double dv, double a,
                 double j) {
    const double size = std::abs(dv);
    if (size <= 0.0) return;
    const double sign = dv > 0.0 ? 1.0 : -1.0;
    double rise, hold;
    if (size * j >= a * a) {
        rise = a / j;
        hold = size / a - rise;
    } else {
        rise = std::sqrt(size / j);
        hold = 0.0;
    }
    const double durations[3] = {rise, hold, rise};
    const double jerks[3] = {sign * j, 0.0, -sign * j};
    double acc = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double d = durations[i];
        if (d <= 0.0) continue;
        phases.push_back({t, d, x, v, acc, jerks[i]});
        x += d * (v + d * (acc / 2.0 + d * jerks[i] / 6.0));
        v += d * (acc + d * jerks[i] / 2.0);
        acc += d * jerks[i];
        t += d;
    }
}

void append_cruise(std::vector<PathPiece::Phase>& phases, double& t, double& x, double v, double duration) {
    if (duration <= 0.0) return;
    phases.push_back({t, duration, x, v, 0.0, 0.0});
    x += v * duration;
    t += duration;
}

struct Segment {
    double length = 0.0;
    std::vector<double> direction;
    double velocity = 0.0, acceleration = 0.0, jerk = 0.0;  // projected limits
};

struct Corner {
    bool blended = false;  // false: a straight pass-through or a rest end
    double deviation = 0.0;  // |Δu|
    double acceleration = kInfinity, jerk = kInfinity;  // blend limits
    double tolerance = kInfinity;
    // Distance taken from each neighbouring segment at speed w.
    double reach(double w) const { return blended ? ramp_distance(0.0, w, acceleration, jerk) : 0.0; }
};

// How a straight part changes speed from `from` to `to` over `span`: up to
// `peak`, a cruise, then down. `time` is infinite when the span is too short.
struct StraightPlan {
    double peak = 0.0, cruise = 0.0, time = kInfinity;
};

StraightPlan plan_straight(const Segment& s, double span, double from, double to) {
    StraightPlan plan;
    auto up_and_down = [&](double peak) {
        return ramp_distance(from, peak, s.acceleration, s.jerk) + ramp_distance(peak, to, s.acceleration, s.jerk);
    };
    const double low = std::max(from, to);
    const double least = up_and_down(low);
    if (least > span * (1.0 + 1e-12)) return plan;
    if (least >= span) {
        plan.peak = low;
    } else if (up_and_down(s.velocity) <= span) {
        plan.peak = s.velocity;
    } else {
        // When both changes reach the acceleration limit (peak ≥ low + a²/j),
        // up_and_down(p) = p²/a + p·a/j − (from² + to²)/(2a) + (from + to)·a/(2j):
        // solve that quadratic; otherwise search.
        const double a = s.acceleration, ta = a / s.jerk;
        const double c = span + (from * from + to * to) / (2.0 * a) - ta * (from + to) / 2.0;
        const double root = 2.0 * c / (ta + std::sqrt(ta * ta + 4.0 * c / a));
        const double trapezoid = low + a * ta;
        if (root >= trapezoid && root <= s.velocity)
            plan.peak = root;
        else
            plan.peak = largest_fitting(low, std::min(s.velocity, trapezoid),
                                        [&](double w) { return up_and_down(w) <= span; });
    }
    plan.cruise = plan.peak > 0.0 ? std::max(0.0, (span - up_and_down(plan.peak)) / plan.peak) : 0.0;
    plan.time = ramp_time(plan.peak - from, s.acceleration, s.jerk) + plan.cruise +
                ramp_time(plan.peak - to, s.acceleration, s.jerk);
    return plan;
}

// The tightest of per-joint limits over the joints a direction moves.
double projected_limit(const std::vector<double>& limits, const std::vector<double>& direction) {
    double result = kInfinity;
    for (std::size_t j = 0; j < direction.size(); ++j)
        if (direction[j] != 0.0) result = std::min(result, limits[j] / std::abs(direction[j]));
    return result;
}

// Euclidean norm, scaled so that tiny and huge differences neither underflow
// nor overflow.
double norm(const std::vector<double>& v) {
    double scale = 0.0;
    for (double x : v) scale = std::max(scale, std::abs(x));
    if (scale == 0.0) return 0.0;
    double sum = 0.0;
    for (double x : v) sum += (x / scale) * (x / scale);
    return scale * std::sqrt(sum);
}

tl::unexpected<PathTimingError> fail(PathTimingError error) { return tl::unexpected<PathTimingError>(error); }

std::optional<PathTimingError> validate(const std::vector<std::vector<double>>& waypoints, const Limits& limits,
                                        double tolerance, const std::vector<double>& corner_tolerances,
                                        double start_speed) {
    if (waypoints.size() < 2) return PathTimingError::TooFewWaypoints;
    const std::size_t n = waypoints.front().size();
    if (n == 0) return PathTimingError::SizeMismatch;
    for (const auto& w : waypoints)
        if (w.size() != n) return PathTimingError::SizeMismatch;
    for (const auto* list : {&limits.min_position, &limits.max_position, &limits.max_velocity, &limits.max_acceleration,
                             &limits.max_jerk})
        if (list->size() != n) return PathTimingError::SizeMismatch;
    if (!corner_tolerances.empty() && corner_tolerances.size() != waypoints.size() - 2)
        return PathTimingError::SizeMismatch;
    for (const auto& w : waypoints)
        for (double x : w)
            if (!std::isfinite(x)) return PathTimingError::NotFinite;
    if (std::isnan(tolerance) || !std::isfinite(start_speed)) return PathTimingError::NotFinite;
    for (double x : corner_tolerances)
        if (std::isnan(x)) return PathTimingError::NotFinite;
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isnan(limits.min_position[j]) || std::isnan(limits.max_position[j]) || std::isnan(limits.max_velocity[j]) ||
            std::isnan(limits.max_acceleration[j]) || std::isnan(limits.max_jerk[j]))
            return PathTimingError::NotFinite;
        for (double x : {limits.max_velocity[j], limits.max_acceleration[j], limits.max_jerk[j]})
            if (!(x > 0.0) || std::isinf(x)) return PathTimingError::NonPositiveLimit;
        if (limits.min_position[j] > limits.max_position[j]) return PathTimingError::InvalidPositionLimits;
    }
    for (const auto& w : waypoints)
        for (std::size_t j = 0; j < n; ++j)
            if (w[j] < limits.min_position[j] || w[j] > limits.max_position[j])
                return PathTimingError::OutsidePositionLimits;
    if (tolerance < 0.0) return PathTimingError::NegativeTolerance;
    for (double x : corner_tolerances)
        if (x < 0.0) return PathTimingError::NegativeTolerance;
    if (start_speed < 0.0) return PathTimingError::InvalidStartSpeed;
    return std::nullopt;
}

}  // namespace detail::path_following

const char* describe(PathTimingError error) {
    switch (error) {
        case PathTimingError::TooFewWaypoints: return "a path needs at least two waypoints";
        case PathTimingError::SizeMismatch: return "a waypoint or a list of limits or tolerances has the wrong length";
        case PathTimingError::NotFinite: return "a waypoint, limit or tolerance is not a finite number";
        case PathTimingError::NonPositiveLimit: return "a velocity, acceleration or jerk limit is not a finite number > 0";
        case PathTimingError::InvalidPositionLimits: return "a minimum position lies above its maximum";
        case PathTimingError::OutsidePositionLimits: return "a waypoint lies outside the position limits";
        case PathTimingError::NegativeTolerance: return "a tolerance is negative";
        case PathTimingError::InvalidDeltaTime:
            return "the time step is not a finite number > 0 or gives more samples than a trajectory may hold";
        case PathTimingError::InvalidStartSpeed:
            return "the start speed is negative, above the first segment's velocity limit, or the path does not move";
        case PathTimingError::StartSpeedTooHigh:
            return "the first segment is too short to slow down from the start speed";
    }
    return "unknown path timing error";
}

tl::expected<PathTrajectory, PathTimingError> time_path(const std::vector<std::vector<double>>& waypoints,
                                                        const Limits& limits, double tolerance,
                                                        const std::vector<double>& corner_tolerances,
                                                        double start_speed) {
    using namespace detail::path_following;
    if (const auto error = validate(waypoints, limits, tolerance, corner_tolerances, start_speed)) return fail(*error);
    const std::size_t n = waypoints.front().size();

    PathTrajectory result;
    result.start_ = waypoints.front();
    result.start_velocity_.assign(n, 0.0);
    result.goal_ = waypoints.back();

    // Drop consecutive duplicates; a dropped intermediate waypoint's tolerance
    // tightens the one kept in its place.
    std::vector<double> tolerances;  // per kept waypoint
    auto corner_tolerance = [&](std::size_t i) {
        const bool inner = i > 0 && i + 1 < waypoints.size();
        return inner && !corner_tolerances.empty() ? std::min(tolerance, corner_tolerances[i - 1]) : tolerance;
    };
    for (std::size_t i = 0; i < waypoints.size(); ++i) {
        if (!result.waypoints_.empty() && waypoints[i] == result.waypoints_.back()) {
            tolerances.back() = std::min(tolerances.back(), corner_tolerance(i));
            continue;
        }
        result.waypoints_.push_back(waypoints[i]);
        tolerances.push_back(corner_tolerance(i));
    }
    const auto& points = result.waypoints_;
    const std::size_t segment_count = points.size() - 1;
    if (segment_count == 0) {  // no motion: duration 0
        if (start_speed > 0.0) return fail(PathTimingError::InvalidStartSpeed);
        return result;
    }

    std::vector<Segment> segments(segment_count);
    for (std::size_t k = 0; k < segment_count; ++k) {
        Segment& s = segments[k];
        s.direction.resize(n);
        for (std::size_t j = 0; j < n; ++j) s.direction[j] = points[k + 1][j] - points[k][j];
        s.length = norm(s.direction);
        for (double& x : s.direction) x /= s.length;
        s.velocity = projected_limit(limits.max_velocity, s.direction);
        s.acceleration = projected_limit(limits.max_acceleration, s.direction);
        s.jerk = projected_limit(limits.max_jerk, s.direction);
    }

    if (start_speed > segments.front().velocity) return fail(PathTimingError::InvalidStartSpeed);
    for (std::size_t j = 0; j < n; ++j) result.start_velocity_[j] = segments.front().direction[j] * start_speed;

    // Corners 0 and segment_count are the ends: the start speed (fixed) and rest.
    std::vector<Corner> corners(segment_count + 1);
    std::vector<double> speeds(segment_count + 1, 0.0);
    speeds[0] = start_speed;
    std::vector<std::vector<double>> turns(segment_count + 1);  // Δu per corner
    for (std::size_t c = 1; c < segment_count; ++c) {
        Corner& corner = corners[c];
        const Segment& in = segments[c - 1];
        const Segment& out = segments[c];
        auto& turn = turns[c];
        turn.resize(n);
        for (std::size_t j = 0; j < n; ++j) turn[j] = out.direction[j] - in.direction[j];
        corner.deviation = norm(turn);
        corner.tolerance = tolerances[c];
        corner.blended = corner.deviation >= kStraightCorner;
        if (corner.blended) {
            corner.acceleration = projected_limit(limits.max_acceleration, turn);
            corner.jerk = projected_limit(limits.max_jerk, turn);
        }
        double top = std::min(in.velocity, out.velocity);
        if (corner.blended) {
            const double half = 0.5 * std::min(in.length, out.length);
            top = largest_fitting(0.0, top, [&](double w) {
                return corner.reach(w) <= half &&
                       half_ramp_distance(w, corner.acceleration, corner.jerk) * corner.deviation <= corner.tolerance;
            });
        }
        speeds[c] = top;
    }

    // Distance a segment needs to change speed between its corners.
    auto needed = [&](std::size_t k, double from, double to) {
        const Segment& s = segments[k];
        return corners[k].reach(from) + corners[k + 1].reach(to) + ramp_distance(from, to, s.acceleration, s.jerk);
    };
    auto forward_pass = [&] {
        for (std::size_t k = 0; k < segment_count; ++k)
            if (speeds[k + 1] > speeds[k] && needed(k, speeds[k], speeds[k + 1]) > segments[k].length)
                speeds[k + 1] = largest_fitting(
                    speeds[k], speeds[k + 1], [&](double w) { return needed(k, speeds[k], w) <= segments[k].length; });
    };
    forward_pass();
    for (std::size_t k = segment_count; k-- > 0;) {
        if (speeds[k] > speeds[k + 1] && needed(k, speeds[k], speeds[k + 1]) > segments[k].length) {
            if (k > 0) {
                speeds[k] = largest_fitting(speeds[k + 1], speeds[k],
                                            [&](double w) { return needed(k, w, speeds[k + 1]) <= segments[k].length; });
                continue;
            }
            // The start speed is given: stop at the first corner if the first
            // segment allows it (then the corners after it may need to slow
            // down again), else refuse. Faster first corners are not searched.
            if (needed(0, speeds[0], 0.0) > segments[0].length) return fail(PathTimingError::StartSpeedTooHigh);
            speeds[1] = 0.0;
            forward_pass();
        }
    }

    // The fastest corner speed is not always the quickest: every blend and
    // every change of speed starts and ends without acceleration, which costs
    // time that passing slowly may not repay. Choose per corner among a few
    // fractions of its top speed (0 included, so never slower than stopping)
    // the combination of least total time, by dynamic programming along the
    // path (with a start speed, the fastest combination stays a candidate).
    constexpr std::size_t kChoices = 4;
    auto choice = [&](std::size_t c, std::size_t i) {
        if (c == 0) return start_speed;
        return c == segment_count ? 0.0 : speeds[c] * static_cast<double>(i) / (kChoices - 1);
    };
    auto choices = [&](std::size_t c) { return c == 0 || c == segment_count || speeds[c] <= 0.0 ? 1 : kChoices; };
    auto straight_span = [&](std::size_t k, double from, double to) {
        return segments[k].length - corners[k].reach(from) - corners[k + 1].reach(to);
    };
    std::vector<std::array<double, kChoices>> best(segment_count + 1);
    std::vector<std::array<std::size_t, kChoices>> previous(segment_count + 1);
    best[0].fill(kInfinity);
    best[0][0] = 0.0;
    for (std::size_t c = 1; c <= segment_count; ++c) {
        best[c].fill(kInfinity);
        for (std::size_t i = 0; i < choices(c); ++i) {
            const double to = choice(c, i);
            const Corner& corner = corners[c];
            const double blend = corner.blended ? ramp_time(to, corner.acceleration, corner.jerk) : 0.0;
            for (std::size_t h = 0; h < choices(c - 1); ++h) {
                if (best[c - 1][h] == kInfinity) continue;
                const double from = choice(c - 1, h);
                const double span = straight_span(c - 1, from, to);
                if (span < 0.0) continue;
                const double total = best[c - 1][h] + plan_straight(segments[c - 1], span, from, to).time + blend;
                if (total < best[c][i]) {
                    best[c][i] = total;
                    previous[c][i] = h;
                }
            }
        }
    }
    {
        std::size_t i = 0;
        for (std::size_t c = segment_count; c > 0; --c) {
            const std::size_t h = previous[c][i];
            speeds[c] = choice(c, i);
            i = h;
        }
    }

    // Build the pieces: straight part, corner blend, straight part, ...
    double time = 0.0;
    auto add_piece = [&](PathPiece&& piece, double duration) {
        if (duration <= 0.0) return;
        piece.start_time = time;
        piece.duration = duration;
        time += duration;
        result.pieces_.push_back(std::move(piece));
    };
    for (std::size_t k = 0; k < segment_count; ++k) {
        const Segment& s = segments[k];
        const double from = speeds[k], to = speeds[k + 1];
        const double offset = corners[k].reach(from);
        const StraightPlan plan = plan_straight(s, std::max(0.0, straight_span(k, from, to)), from, to);
        const double peak = plan.peak;

        PathPiece straight;
        straight.base.resize(n);
        for (std::size_t j = 0; j < n; ++j) straight.base[j] = points[k][j] + s.direction[j] * offset;
        straight.slope.assign(n, 0.0);
        straight.direction = s.direction;
        straight.segment = k;
        double t = 0.0, x = 0.0, v = from;
        append_ramp(straight.phases, t, x, v, peak - from, s.acceleration, s.jerk);
        v = peak;
        append_cruise(straight.phases, t, x, peak, plan.cruise);
        append_ramp(straight.phases, t, x, v, to - peak, s.acceleration, s.jerk);
        add_piece(std::move(straight), t);

        if (k + 1 == segment_count) break;
        const std::size_t c = k + 1;
        const Corner& corner = corners[c];
        const double w = speeds[c];
        if (!corner.blended || w <= 0.0) continue;
        const double reach = corner.reach(w);
        PathPiece blend;
        blend.base.resize(n);
        blend.slope.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            blend.base[j] = points[c][j] - s.direction[j] * reach;
            blend.slope[j] = s.direction[j] * w;
        }
        blend.direction = turns[c];
        blend.segment = c;
        blend.blend = true;
        double bt = 0.0, bx = 0.0, bv = 0.0;
        append_ramp(blend.phases, bt, bx, bv, w, corner.acceleration, corner.jerk);
        add_piece(std::move(blend), bt);
    }
    result.duration_ = time;
    result.corner_speeds_.assign(speeds.begin() + 1, speeds.end() - 1);
    return result;
}

void PathTrajectory::at_time(double t, double* position, double* velocity, double* acceleration) const {
    const std::size_t n = start_.size();
    const bool at_start = !(t > 0.0) || pieces_.empty();
    if (at_start || t >= duration_) {
        const auto& point = at_start ? start_ : goal_;
        if (position) std::copy(point.begin(), point.end(), position);
        if (velocity && at_start) std::copy(start_velocity_.begin(), start_velocity_.end(), velocity);
        if (velocity && !at_start) std::fill(velocity, velocity + n, 0.0);
        if (acceleration) std::fill(acceleration, acceleration + n, 0.0);
        return;
    }
    auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), t,
                                  [](double time, const PathPiece& p) { return time < p.start_time; });
    --piece;  // pieces_[0] starts at 0 < t
    const double local = t - piece->start_time;
    auto phase = std::upper_bound(piece->phases.begin(), piece->phases.end(), local,
                                  [](double time, const PathPiece::Phase& p) { return time < p.start; });
    if (phase != piece->phases.begin()) --phase;
    // Clamped to the phase: a time a rounding beyond its end must not carry
    // the jerk past the values the phase was built to reach.
    const double d = std::clamp(local - phase->start, 0.0, phase->duration);
    const double x = phase->x + d * (phase->v + d * (phase->a / 2.0 + d * phase->jerk / 6.0));
    const double v = phase->v + d * (phase->a + d * phase->jerk / 2.0);
    const double a = phase->a + d * phase->jerk;
    for (std::size_t j = 0; j < n; ++j) {
        if (position) position[j] = piece->base[j] + piece->slope[j] * local + piece->direction[j] * x;
        if (velocity) velocity[j] = piece->slope[j] + piece->direction[j] * v;
        if (acceleration) acceleration[j] = piece->direction[j] * a;
    }
}

tl::expected<Trajectory, PathTimingError> PathTrajectory::sample(double delta_time) const {
    using namespace detail::path_following;
    // More samples than a trajectory may hold would only exhaust memory.
    const std::size_t n = start_.size();
    if (!(delta_time > 0.0) || std::isinf(delta_time) ||
        !(duration_ / delta_time + 2.0 <= static_cast<double>(morvek::detail::CallBudget::most_samples(n))))
        return fail(PathTimingError::InvalidDeltaTime);
    Trajectory trajectory(n);
    trajectory.duration = duration_;
    // The times only grow: each sample's piece and phase are found from the
    // last one's (the pieces and phases at_time would find), and its values
    // go into rows made from them at their size.
    std::vector<double> position(n), velocity(n), acceleration(n);
    std::size_t piece = 0, phase = 0;
    auto add = [&](double t) {
        trajectory.times.push_back(t);
        if (!(t > 0.0) || pieces_.empty() || t >= duration_) {
            at_time(t, position.data(), velocity.data(), acceleration.data());
        } else {
            while (piece + 1 < pieces_.size() && !(t < pieces_[piece + 1].start_time)) ++piece, phase = 0;
            const PathPiece& at = pieces_[piece];
            const double local = t - at.start_time;
            while (phase + 1 < at.phases.size() && !(local < at.phases[phase + 1].start)) ++phase;
            const PathPiece::Phase& ph = at.phases[phase];
            // As at_time.
            const double d = std::clamp(local - ph.start, 0.0, ph.duration);
            const double x = ph.x + d * (ph.v + d * (ph.a / 2.0 + d * ph.jerk / 6.0));
            const double v = ph.v + d * (ph.a + d * ph.jerk / 2.0);
            const double a = ph.a + d * ph.jerk;
            for (std::size_t j = 0; j < n; ++j) {
                position[j] = at.base[j] + at.slope[j] * local + at.direction[j] * x;
                velocity[j] = at.slope[j] + at.direction[j] * v;
                acceleration[j] = at.direction[j] * a;
            }
        }
        trajectory.positions.emplace_back(position.begin(), position.end());
        trajectory.velocities.emplace_back(velocity.begin(), velocity.end());
        trajectory.accelerations.emplace_back(acceleration.begin(), acceleration.end());
    };
    const std::size_t count = static_cast<std::size_t>(duration_ / delta_time) + 2;
    trajectory.times.reserve(count);
    trajectory.positions.reserve(count);
    trajectory.velocities.reserve(count);
    trajectory.accelerations.reserve(count);
    const morvek::detail::CallBudget::Pace pace(count);
    for (std::size_t i = 0;; ++i) {
        const double t = static_cast<double>(i) * delta_time;
        if (i > 0 && !(t < duration_)) break;
        pace.look(i);
        add(t);
    }
    if (duration_ > 0.0) add(duration_);
    return trajectory;
}

}  // namespace morvek::timing
