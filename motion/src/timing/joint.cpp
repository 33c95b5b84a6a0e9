// The per-joint steps of the timing engine.
//
// A minimal-time profile of a triple integrator under |v| <= V, |a| <= A,
// |j| <= J switches jerk between +-J, holding it at zero only on a limit arc
// (a = +-A, or v = +-V with a = 0). Without a velocity arc it is therefore
// a ramp in direction s (followed by a hold at s*A once the ramp reaches it),
// a ramp in direction -s (with a hold at -s*A) and a ramp in direction s.
// Given how far the first ramp and hold go (the parameter u), the last two
// ramps are fixed by the target velocity and acceleration in closed form
// (two roots of one quadratic), so the end position is a function of u alone:
// its zeros, found by bracketing and safeguarded regula falsi, are the
// candidates. With a velocity arc the profile is two closed-form velocity
// changes around a cruise at +-V. Every candidate is integrated phase by
// phase and checked before it is accepted.
//
// For a given longer duration the joint follows a velocity change to a
// cruise velocity c (acceleration 0), a cruise, and a velocity change to the
// target: the end position as a function of c rises where the cruise fits,
// and its zero is found by Newton's method from the mean velocity (a
// bracketing search where the steps leave the feasible set); other shapes
// take the durations the cruise cannot.

#include "joint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
namespace morvek::timing::detail {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double limit_tolerance = 1e-9;  // relative, on the limits

struct State {
    double p, v, a;
};

// Integrates the end state only (the cheap sink of the shapes below).
struct StateSink {
    State s;
    __attribute__((always_inline)) void push(double dt, double j) {
        if (!(dt > 0.0)) return;
        s.p += dt * (s.v + dt * (0.5 * s.a + dt * j * (1.0 / 6.0)));
        s.v += dt * (s.a + 0.5 * dt * j);
        s.a += dt * j;
    }
    void snap(double a) { s.a = a; }
    void snap_velocity(double v) { s.v = v; }
};

// Appends to a profile.
struct ProfileSink {
    Profile& profile;
    void push(double dt, double j) { profile.push(dt, j); }
    void snap(double a) { profile.acceleration = a; }
    void snap_velocity(double v) { profile.velocity = v; }
};

// A velocity change of pattern: jerk d*J from a_from to `peak`, a hold at the
// peak (only when it is d*A), jerk -d*J to a_to. `root` (+1 or -1) picks the
// sign of the peak among the two of the same velocity change.
struct TwoRamp {
    double t1 = 0.0, hold = 0.0, t2 = 0.0, peak = 0.0;
    double duration() const { return t1 + hold + t2; }
};

inline __attribute__((always_inline)) bool two_ramp(double a_from, double a_to, double dv, double d, double root,
                                                    double J, double A, TwoRamp& r) {
    double q = d * J * dv + 0.5 * (a_from * a_from + a_to * a_to);
    // The largest acceleration involved (and its square, for q's rounding).
    const double largest = std::max({A, std::abs(a_from), std::abs(a_to)});
    const double scale = largest * largest;
    if (q < 0.0) {
        if (q < -1e-12 * scale) return false;
        q = 0.0;
    }
    double peak = root * std::sqrt(q);
    double hold = 0.0;
    if (std::abs(peak) > A) {
        if (d * peak < 0.0) return false;
        peak = d * A;
        hold = (dv - (A * A - a_from * a_from) / (2.0 * d * J) - (A * A - a_to * a_to) / (2.0 * d * J)) / (d * A);
        hold = std::max(hold, 0.0);
    }
    const double t1 = d * (peak - a_from) / J;
    const double t2 = d * (peak - a_to) / J;
    const double tolerance = 1e-12 * largest / J;
    if (t1 < -tolerance || t2 < -tolerance) return false;
    r.t1 = std::max(t1, 0.0);
    r.t2 = std::max(t2, 0.0);
    r.hold = hold;
    r.peak = peak;
    return true;
}

// The fastest velocity change with one end at acceleration 0 (either
// direction). Its peak then lies in its direction (both ramps would
// otherwise take negative time), so only that root is tried.
bool velocity_change(double a_from, double a_to, double dv, double J, double A, TwoRamp& best, double& d_best) {
    bool found = false;
    for (double d : {1.0, -1.0}) {
        TwoRamp r;
        if (two_ramp(a_from, a_to, dv, d, d, J, A, r) && (!found || r.duration() < best.duration())) {
            best = r;
            d_best = d;
            found = true;
        }
    }
    return found;
}

// The accelerations reached are set exactly, so that a long hold or cruise
// after them does not carry the rounding of the ramps.
template <class Sink>
inline __attribute__((always_inline)) void push_two_ramp(Sink& sink, const TwoRamp& r, double d, double J, double a_to) {
    sink.push(r.t1, d * J);
    sink.snap(r.peak);
    sink.push(r.hold, 0.0);
    sink.push(r.t2, -d * J);
    sink.snap(a_to);
}

// Ramp in direction s for u (holding at s*A beyond the ramp's end), then the
// two-ramp change in direction -s to the target velocity and acceleration.
template <class Sink>
bool shape_ramps(const Task& t, const State& start, double s, double root, double u, Sink& sink) {
    const double u1 = std::max(0.0, (t.amax - s * start.a) / t.jmax);
    const double ramp = std::min(u, u1);
    StateSink mid{start};
    mid.push(ramp, s * t.jmax);
    mid.push(u - ramp, 0.0);
    TwoRamp r;
    if (!two_ramp(mid.s.a, t.af, t.vf - mid.s.v, -s, root, t.jmax, t.amax, r)) return false;
    sink.push(ramp, s * t.jmax);
    if (u >= u1) sink.snap(s * t.amax);
    sink.push(u - ramp, 0.0);
    push_two_ramp(sink, r, -s, t.jmax, t.af);
    return true;
}

// The fastest velocity changes to and from a cruise at velocity c, the cruise
// lasting `cruise` (< 0: as long as makes the total `duration`).
template <class Sink>
bool shape_cruise(const Task& t, const State& start, double c, double duration, Sink& sink) {
    TwoRamp first, last;
    double d_first = 1.0, d_last = 1.0;
    if (!velocity_change(start.a, 0.0, c - start.v, t.jmax, t.amax, first, d_first)) return false;
    if (!velocity_change(0.0, t.af, t.vf - c, t.jmax, t.amax, last, d_last)) return false;
    double cruise = duration - first.duration() - last.duration();
    if (cruise < -1e-12 * std::max(duration, 1e-300)) return false;
    push_two_ramp(sink, first, d_first, t.jmax, 0.0);
    sink.snap_velocity(c);  // a long cruise would carry the velocity's rounding
    sink.push(std::max(cruise, 0.0), 0.0);
    push_two_ramp(sink, last, d_last, t.jmax, t.af);
    return true;
}

// The cruise at c = +-V whose length the target position fixes, reached by
// the first velocity change (whose end state is `reached`, its velocity set
// to c) and left by the last: its length (negative when there is no room).
double velocity_limited_cruise(const Task& t, const State& reached, const TwoRamp& last, double d_last) {
    StateSink probe{reached};
    push_two_ramp(probe, last, d_last, t.jmax, t.af);
    return (t.pf - probe.s.p) / reached.v;
}

template <class Sink>
void shape_velocity_limited(const Task& t, const TwoRamp& first, double d_first, double c, double cruise,
                            const TwoRamp& last, double d_last, Sink& sink) {
    push_two_ramp(sink, first, d_first, t.jmax, 0.0);
    sink.snap_velocity(c);
    sink.push(cruise, 0.0);
    push_two_ramp(sink, last, d_last, t.jmax, t.af);
}

// The velocity-interface shape for a given duration: a ramp to `hold_a`, a
// hold there, a ramp to the target acceleration.
template <class Sink>
bool shape_hold(const Task& t, const State& start, double hold_a, double duration, Sink& sink) {
    const double r1 = std::abs(hold_a - start.a) / t.jmax;
    const double r2 = std::abs(t.af - hold_a) / t.jmax;
    const double hold = duration - r1 - r2;
    if (hold < -1e-12 * std::max(duration, 1e-300)) return false;
    sink.push(r1, hold_a >= start.a ? t.jmax : -t.jmax);
    sink.snap(hold_a);
    sink.push(std::max(hold, 0.0), 0.0);
    sink.push(r2, t.af >= hold_a ? t.jmax : -t.jmax);
    sink.snap(t.af);
    return true;
}

// The edge of f's domain between x (f(x) NaN) and y (defined), by bisection.
template <class F>
double domain_edge(F& f, double x, double y, double& fy) {
    for (int iteration = 0; iteration < 60; ++iteration) {
        const double m = 0.5 * (x + y);
        if (m == x || m == y) break;
        const double fm = f(m);
        if (std::isnan(fm)) {
            x = m;
        } else {
            y = m;
            fy = fm;
        }
    }
    return y;
}

// The zero of f between a and b (f(a), f(b) of opposite signs) by regula
// falsi with the Illinois step.
template <class F>
double refine(F& f, double a, double fa, double b, double fb, int depth = 0) {
    int side = 0;
    double best = std::abs(fa) < std::abs(fb) ? a : b;
    for (int iteration = 0; iteration < 100; ++iteration) {
        double c = (a * fb - b * fa) / (fb - fa);
        if (!(c > a && c < b)) c = 0.5 * (a + b);
        if (!(c > a && c < b)) break;  // the bracket holds adjacent doubles
        const double fc = f(c);
        if (std::isnan(fc)) {
            // A gap in the domain: the sign changes on one side of it.
            if (depth > 4) break;
            double fe = fa;
            const double e = domain_edge(f, c, a, fe);
            if ((fe < 0.0) != (fa < 0.0) || fe == 0.0) return fe == 0.0 ? e : refine(f, a, fa, e, fe, depth + 1);
            fe = fb;
            const double e2 = domain_edge(f, c, b, fe);
            if ((fe < 0.0) != (fb < 0.0) || fe == 0.0) return fe == 0.0 ? e2 : refine(f, e2, fe, b, fb, depth + 1);
            break;
        }
        if (fc == 0.0) return c;
        if ((fc < 0.0) == (fb < 0.0)) {
            b = c;
            fb = fc;
            if (side == -1) fa *= 0.5;
            side = -1;
        } else {
            a = c;
            fa = fc;
            if (side == 1) fb *= 0.5;
            side = 1;
        }
        best = std::abs(fa) < std::abs(fb) ? a : b;
        if (b - a <= 4.0 * std::numeric_limits<double>::epsilon() * std::max(std::abs(a), std::abs(b))) break;
    }
    return best;
}

// Zeros of f on [lo, hi]: f sampled at n + 1 points, each sign change refined.
// f returns NaN where it is undefined; the edges of its domain count as
// samples (two branches of a square root meet there). Calls on_root(x) for
// each zero; stops early when on_root returns true.
template <class F, class OnRoot>
bool find_roots(F&& f, double lo, double hi, int n, OnRoot&& on_root) {
    double x_prev = lo;
    double f_prev = f(lo);
    if (f_prev == 0.0 && on_root(lo)) return true;
    auto step = [&](double x, double fx) {
        bool stop = false;
        if (fx == 0.0) {
            stop = on_root(x);
        } else if (!std::isnan(fx) && !std::isnan(f_prev) && f_prev != 0.0 && (fx < 0.0) != (f_prev < 0.0)) {
            stop = x_prev < x ? on_root(refine(f, x_prev, f_prev, x, fx)) : on_root(refine(f, x, fx, x_prev, f_prev));
        }
        x_prev = x;
        f_prev = fx;
        return stop;
    };
    for (int i = 1; i <= n; ++i) {
        const double x = (i == n) ? hi : lo + (hi - lo) * i / n;
        const double fx = f(x);
        if (std::isnan(f_prev) != std::isnan(fx)) {
            double f_edge = std::isnan(fx) ? f_prev : fx;
            const double edge = std::isnan(fx) ? domain_edge(f, x, x_prev, f_edge) : domain_edge(f, x_prev, x, f_edge);
            if (std::isnan(fx)) {
                // Close the defined part at its edge.
                if (step(edge, f_edge)) return true;
            } else {
                x_prev = edge;
                f_prev = f_edge;
                if (f_edge == 0.0 && on_root(edge)) return true;
            }
        }
        if (step(x, fx)) return true;
    }
    return false;
}

// Polynomials in one unknown of degree at most N (the end positions below
// are at most of degree 6 once the square root is squared away). The degree
// is fixed at compile time, so that their arithmetic unrolls; a leading
// coefficient may be zero.
template <int N>
struct Poly {
    std::array<double, N + 1> c{};

    double operator()(double x) const {
        double y = c[N];
        for (int k = N - 1; k >= 0; --k) y = y * x + c[k];
        return y;
    }
    Poly<(N > 0 ? N - 1 : 0)> derivative() const {
        Poly<(N > 0 ? N - 1 : 0)> d;
        for (int k = 1; k <= N; ++k) d.c[k - 1] = k * c[k];
        return d;
    }
};

Poly<0> constant(double c0) { return {{c0}}; }

template <int N, int M>
Poly<(N > M ? N : M)> operator+(const Poly<N>& a, const Poly<M>& b) {
    Poly<(N > M ? N : M)> r;
    for (int k = 0; k <= N; ++k) r.c[k] = a.c[k];
    for (int k = 0; k <= M; ++k) r.c[k] += b.c[k];
    return r;
}
template <int N, int M>
Poly<(N > M ? N : M)> operator-(const Poly<N>& a, const Poly<M>& b) {
    Poly<(N > M ? N : M)> r;
    for (int k = 0; k <= N; ++k) r.c[k] = a.c[k];
    for (int k = 0; k <= M; ++k) r.c[k] += -b.c[k];
    return r;
}
template <int N>
Poly<N> operator*(double s, Poly<N> a) {
    for (int k = 0; k <= N; ++k) a.c[k] *= s;
    return a;
}
template <int N, int M>
Poly<N + M> operator*(const Poly<N>& a, const Poly<M>& b) {
    Poly<N + M> r;
    for (int i = 0; i <= N; ++i) {
        for (int k = 0; k <= M; ++k) r.c[i + k] += a.c[i] * b.c[k];
    }
    return r;
}

// Zeros found on an interval (the ends where the polynomial nearly touches
// zero included): at most a few per monotonic piece. Only the first `count`
// are set (left uninitialised otherwise: the isolation makes many of these).
struct Roots {
    static constexpr int capacity = 16;
    std::array<double, capacity> x;
    int count = 0;
    void add(double r) {
        if (count < capacity && (count == 0 || x[count - 1] != r)) x[count++] = r;
    }
};

template <int N>
double largest_coefficient(const Poly<N>& p) {
    double scale = 0.0;
    for (int k = 0; k <= N; ++k) scale = std::max(scale, std::abs(p.c[k]));
    return scale;
}

// The zero of p in [a, b], where p(a) and p(b) have opposite signs: Newton's
// method kept inside the bracket (bisection otherwise), started from the
// secant.
template <int N>
double bracketed_newton(const Poly<N>& p, const Poly<(N > 0 ? N - 1 : 0)>& dp, double a, double fa, double b,
                        double fb) {
    double x = (a * fb - b * fa) / (fb - fa);
    for (int iteration = 0; iteration < 80; ++iteration) {
        const double fx = p(x);
        if (fx == 0.0) break;
        if ((fx < 0.0) == (fa < 0.0)) {
            a = x, fa = fx;
        } else {
            b = x, fb = fx;
        }
        const double d = dp(x);
        double next = d != 0.0 ? x - fx / d : 0.5 * (a + b);
        if (!(next > a && next < b)) next = 0.5 * (a + b);
        if (next == x || b - a <= 4.0 * std::numeric_limits<double>::epsilon() * std::max(std::abs(a), std::abs(b))) break;
        x = next;
    }
    return x;
}

// The zeros of p on [lo, hi] (|p| <= tolerance counts as zero at a piece's
// end): the zeros of its derivative split the interval into monotonic
// pieces, each with at most one zero. A piece's end where p (nearly) touches
// zero counts too: the caller verifies every candidate.
template <int N>
void monotonic_roots(const Poly<N>& p, double lo, double hi, double tolerance, Roots& roots) {
    if constexpr (N == 0) {
        return;
    } else {
        std::array<double, N + 2> ends{};
        int n = 0;
        ends[n++] = lo;
        if constexpr (N >= 2) {
            const Poly<N - 1> dp = p.derivative();
            Roots turns;
            monotonic_roots(dp, lo, hi, 1e-12 * largest_coefficient(dp), turns);
            for (int k = 0; k < turns.count && n < N + 1; ++k) {
                if (turns.x[k] > ends[n - 1] && turns.x[k] < hi) ends[n++] = turns.x[k];
            }
        }
        ends[n++] = hi;
        const auto dp = p.derivative();
        double f_lo = p(lo);
        if (std::abs(f_lo) <= tolerance) roots.add(lo);
        for (int k = 0; k + 1 < n; ++k) {
            const double a = ends[k], b = ends[k + 1], fa = f_lo, fb = p(b);
            f_lo = fb;
            if (std::abs(fb) <= tolerance) {
                roots.add(b);
                continue;
            }
            if ((fa < 0.0) == (fb < 0.0) || std::abs(fa) <= tolerance) continue;
            roots.add(bracketed_newton(p, dp, a, fa, b, fb));
        }
    }
}

// Subdivision of [a, b] with p's Bernstein coefficients there: no zero when
// they all keep one sign clear of the tolerance (p lies in their hull), one
// when they change sign once between clear ends; otherwise halves (de
// Casteljau), and past a few halvings the monotonic pieces above.
template <int N>
void bernstein_roots(const Poly<N>& p, const std::array<double, N + 1>& bern, double a, double b, int depth,
                     double tolerance, Roots& roots) {
    bool above = true, below = true;
    int changes = 0;
    double last = 0.0;
    for (double c : bern) {
        above = above && c > tolerance;
        below = below && c < -tolerance;
        if (c != 0.0) {
            if (last != 0.0 && (c < 0.0) != (last < 0.0)) ++changes;
            last = c;
        }
    }
    if (above || below) return;
    if (changes == 1) {
        const double fa = p(a), fb = p(b);
        if (std::abs(fa) > tolerance && std::abs(fb) > tolerance && (fa < 0.0) != (fb < 0.0)) {
            roots.add(bracketed_newton(p, p.derivative(), a, fa, b, fb));
            return;
        }
    }
    if (depth == 8) {
        Roots inner;
        monotonic_roots(p, a, b, tolerance, inner);
        for (int k = 0; k < inner.count; ++k) {
            if (inner.x[k] > a && inner.x[k] < b) roots.add(inner.x[k]);
        }
        return;
    }
    // de Casteljau at the middle: the left half's coefficients are the
    // first entries of the successive averages, the right half's the last.
    std::array<double, N + 1> left{}, right{}, work = bern;
    for (int r = 0; r <= N; ++r) {
        left[r] = work[0];
        right[N - r] = work[N - r];
        for (int k = 0; k < N - r; ++k) work[k] = 0.5 * (work[k] + work[k + 1]);
    }
    const double m = 0.5 * (a + b);
    bernstein_roots(p, left, a, m, depth + 1, tolerance, roots);
    if (std::abs(p(m)) <= tolerance) roots.add(m);
    bernstein_roots(p, right, m, b, depth + 1, tolerance, roots);
}

// p's Bernstein coefficients on [0, 1]: b_i = sum_k C(i, k) / C(N, k) c_k.
template <int N>
std::array<double, N + 1> bernstein_coefficients(const Poly<N>& p) {
    std::array<double, N + 1> bern{};
    for (int i = 0; i <= N; ++i) {
        double ratio = 1.0;  // C(i, k) / C(N, k)
        for (int k = 0; k <= i; ++k) {
            bern[i] += ratio * p.c[k];
            ratio *= static_cast<double>(i - k) / static_cast<double>(N - k);
        }
    }
    return bern;
}

// Bounds of a polynomial on [0, 1] (the hull of its Bernstein coefficients)
// and its size (the sum of its coefficients' magnitudes, which bounds them
// and its values there).
struct Range {
    double lo, hi, size;
};

template <int N>
Range range_on_unit(const Poly<N>& p) {
    const auto bern = bernstein_coefficients(p);
    Range r{bern[0], bern[0], 0.0};
    for (int k = 0; k <= N; ++k) {
        r.lo = std::min(r.lo, bern[k]);
        r.hi = std::max(r.hi, bern[k]);
        r.size += std::abs(p.c[k]);
    }
    return r;
}

// The zeros of p on [0, 1]; the ends count when p nearly touches zero there
// (the caller verifies every candidate).
template <int N>
void polynomial_roots(const Poly<N>& p, Roots& roots) {
    const double scale = largest_coefficient(p);
    if (scale == 0.0) return;
    const double tolerance = 1e-12 * scale;
    std::array<double, N + 1> bern = bernstein_coefficients(p);
    bern[0] = p.c[0];
    bern[N] = p(1.0);
    if (std::abs(bern[0]) <= tolerance) roots.add(0.0);
    bernstein_roots(p, bern, 0.0, 1.0, 0, tolerance, roots);
    if (std::abs(bern[N]) <= tolerance) roots.add(1.0);
}

// Whether X² - q·Y² keeps one sign on [0, 1], from the ranges of X, Y and q
// alone (so that the product need not be formed), clear by a margin that
// covers the rounding of the product and the tolerance below which
// polynomial_roots takes a value for a zero (1e-12 of its largest
// coefficient, which the sizes bound): it would find no zero there.
template <int NX, int NY, int NQ>
bool keeps_sign(const Poly<NX>& X, const Poly<NY>& Y, const Poly<NQ>& q) {
    const Range x = range_on_unit(X), y = range_on_unit(Y), r = range_on_unit(q);
    // The range of a square.
    auto squared = [](const Range& v, double& lo, double& hi) {
        lo = v.lo > 0.0 ? v.lo * v.lo : (v.hi < 0.0 ? v.hi * v.hi : 0.0);
        hi = std::max(v.lo * v.lo, v.hi * v.hi);
    };
    double x2_lo, x2_hi, y2_lo, y2_hi;
    squared(x, x2_lo, x2_hi);
    squared(y, y2_lo, y2_hi);
    const double qy2_lo = std::min(r.lo * y2_lo, r.lo * y2_hi), qy2_hi = std::max(r.hi * y2_lo, r.hi * y2_hi);
    const double margin = 4e-12 * (x.size * x.size + r.size * y.size * y.size);
    return x2_lo - qy2_hi > margin || x2_hi - qy2_lo < -margin;
}

// The end position minus the target of the ramps shape (see shape_ramps)
// for a start of the last two ramps (p1, v1, a1) given as polynomials in the
// unknown. With j = -s·J the two ramps go from a1 to the peak P and on to
// the target acceleration, so P² = q = j (vf - v1) + (a1² + af²) / 2, and
// 6j² times the end position's error is, with P³ reduced to q·P,
// 2 (X + P·Y), X = 3j² (p1 - pf) - 3j (a1 v1 + af vf) + a1³ - af³ and
// Y = 3j (v1 + vf) + 3 (af² - a1²) / 2: the zeros of X² - q·Y² (`free`) hold
// those of both roots, and at each P = -X / Y tells which. When the peak is
// held at the limit P = -s·A, the error is a polynomial (`held`).
// Each is left empty (zero) when the peak stays beyond, or within, the limit
// for every x in [0, 1] (bounds on q from its coefficients); `free` also
// when it clearly keeps one sign there (most portions: the end position
// misses the target throughout).
// Degrees follow the inputs': on the first ramp (p1 cubic) `free` has
// degree 6 and `held` 4; on the hold (p1 quadratic, a1 constant) 4 and 2.
template <class Free, class Held, class Cubic, class Quadratic>
struct RampsPolynomials {
    Free free;
    Held held;
    Cubic X;
    Quadratic Y, q;
};

// `q_floor`: the caller drops the zeros of `free` where q is below it (no
// real peak), so `free` is not formed where q stays below it.
template <int NP, int NV, int NA>
auto ramps_polynomials(const Task& t, double s, const Poly<NP>& p1, const Poly<NV>& v1, const Poly<NA>& a1,
                       double q_floor) {
    const double j = -s * t.jmax, P = -s * t.amax, af = t.af;
    const auto a1s = a1 * a1;
    const auto q = j * (constant(t.vf) - v1) + 0.5 * (a1s + constant(af * af));
    const auto X = (3.0 * j * j) * (p1 - constant(t.pf)) - (3.0 * j) * (a1 * v1 + constant(af * t.vf)) + a1s * a1 -
                   constant(af * af * af);
    const auto Y = (3.0 * j) * (v1 + constant(t.vf)) + constant(1.5 * af * af) - 1.5 * a1s;
    double q_low = q.c[0];
    for (std::size_t k = 1; k < q.c.size(); ++k) q_low += std::min(q.c[k], 0.0);
    // q = a1² + j (vf - v1) + af²/2 is convex in x (linear on the hold; on
    // the ramp its x² coefficient is (J·length)² > 0): its largest value on
    // [0, 1] is at an end.
    const double q_high = std::max(q.c[0], q(1.0));
    const double A2 = t.amax * t.amax;
    // Ramp to the peak, hold h there, ramp to the target acceleration.
    auto held = [&] {
        const auto t1 = (1.0 / j) * (constant(P) - a1);
        const auto vp = v1 + (0.5 / j) * (constant(P * P) - a1s);
        const auto h = (1.0 / P) * (constant(t.vf - (P * P - af * af) / (2.0 * j)) - vp);
        const double t2 = (P - af) / j;
        return p1 - constant(t.pf - t2 * t2 * (2.0 * P + af) / 6.0) +
               t1 * (v1 + (1.0 / 6.0) * (t1 * (2.0 * a1 + constant(P)))) + (vp + (0.5 * P) * h) * h +
               t2 * (vp + P * h);
    };
    RampsPolynomials<decltype(X * X - q * (Y * Y)), decltype(held()), std::decay_t<decltype(X)>, std::decay_t<decltype(Y)>>
        out{};
    out.X = X;
    out.Y = Y;
    out.q = q;
    if (!(q_low > A2 * (1.0 + 1e-9)) && !(q_high < q_floor) && !keeps_sign(X, Y, q)) out.free = X * X - q * (Y * Y);
    if (!(q_high < A2 * (1.0 - 1e-9))) out.held = held();
    return out;
}

// A zero of a polynomial polished on f itself by secant steps within
// [lo, hi]: squaring and rounding the polynomial cost digits. A start
// where |f| <= `enough` (rounding) is kept as it is.
template <class F>
double polish(F& f, double u, double lo, double hi, double enough) {
    double fu = f(u);
    if (!(std::abs(fu) > enough)) return u;  // exact, or outside f's domain
    double delta = 1e-8 * (hi - lo);
    double w = u + delta <= hi ? u + delta : u - delta;
    double fw = f(w);
    double best = u, f_best = std::abs(fu);
    for (int iteration = 0; iteration < 8 && !std::isnan(fw); ++iteration) {
        if (std::abs(fw) < f_best) best = w, f_best = std::abs(fw);
        if (fw == fu || fw == 0.0) break;
        const double next = std::clamp(w - fw * (w - u) / (fw - fu), lo, hi);
        if (next == w) break;
        u = w, fu = fw;
        w = next, fw = f(w);
    }
    return best;
}

// Whether an extremal profile of (nearly) this duration is known already.
bool known(const Extremals& out, double duration) {
    for (std::size_t k = 0; k < out.count; ++k) {
        if (std::abs(out.durations[k] - duration) <= 1e-9 * std::max(duration, 1e-300)) return true;
    }
    return false;
}

void add_extremal(const Profile& profile, Extremals& out) {
    if (known(out, profile.duration)) return;
    std::size_t k = out.count;
    if (k == Extremals::capacity) {
        if (profile.duration >= out.durations[k - 1]) return;
        --k;
    } else {
        ++out.count;
    }
    while (k > 0 && out.durations[k - 1] > profile.duration) {
        out.durations[k] = out.durations[k - 1];
        assign(out.profiles[k], out.profiles[k - 1]);
        --k;
    }
    out.durations[k] = profile.duration;
    assign(out.profiles[k], profile);
}

// The braking part of a profile under construction, to return to before
// each candidate shape is appended (cheaper than copying the profile).
struct Mark {
    std::size_t count;
    double duration, position, velocity, acceleration;
};
Mark mark(const Profile& p) { return {p.count, p.duration, p.position, p.velocity, p.acceleration}; }
void rewind(Profile& p, const Mark& m) {
    p.count = m.count;
    p.duration = m.duration;
    p.position = m.position;
    p.velocity = m.velocity;
    p.acceleration = m.acceleration;
}

State end_state(const Profile& p) { return {p.position, p.velocity, p.acceleration}; }

// The fit to a duration: a velocity change to a cruise velocity c
// (acceleration 0), a cruise, a velocity change to the target, `rest` long
// in all (shape_cruise). With T1(c) and T2(c) the fastest changes' durations,
// the cruise is feasible where g(c) = T1 + T2 - rest <= 0. T1 falls down to
// the velocity where the start settles at full jerk (v_s1) and rises beyond,
// concave on each side (a square root of c, then linear once its peak P1 is
// held at the limit), with slope ±1/|P1|; T2 likewise around v_s2, where the
// target settles, backwards. So T1 + T2 falls up to m1 = min(v_s1, v_s2),
// rises beyond m2 = max(v_s1, v_s2), and is concave between them with its
// maximum where |P1| = |P2| (the peaks' squares are linear in c and equal
// there): the feasible set is at most two intervals, whose ends are the
// zeros of g. The end position f(c) rises with c: its slope is
// (|P1| + |P2|) / 2J + the cruise's duration (only the ramps that reach and
// leave the cruise move with c). So each interval holds at most one zero
// of f, bracketed by its ends; both zeros are found by Newton's method kept
// inside the bracket. Calls on_root(c, first, d1, cruise, last, d2) with the
// changes at each zero, in increasing order, until it returns true; false
// when none did.
template <class OnRoot>
bool fit_cruise(const Task& t, const State& start, double rest, OnRoot&& on_root) {
    const double J = t.jmax, V = t.vmax;
    struct Value {
        double g, dg, f, df;
    };
    // g and f with their slopes (the same arithmetic as shape_cruise).
    const double v_s1 = start.v + start.a * std::abs(start.a) / (2.0 * J);
    const double v_s2 = t.vf - t.af * std::abs(t.af) / (2.0 * J);
    // The fastest change's direction: towards c from where the start
    // settles (the other one only within rounding of that point).
    auto change = [&](double a_from, double a_to, double dv, double d, TwoRamp& r, double& d_used) {
        d_used = d;
        if (two_ramp(a_from, a_to, dv, d, d, J, t.amax, r)) return true;
        d_used = -d;
        return two_ramp(a_from, a_to, dv, -d, -d, J, t.amax, r);
    };
    // With `position` false only g and its slope are set (the ends of the
    // feasible set need no end position).
    auto at = [&](double c, Value& out, bool position = true) {
        TwoRamp first, last;
        double d1, d2;
        if (!change(start.a, 0.0, c - start.v, c >= v_s1 ? 1.0 : -1.0, first, d1) ||
            !change(0.0, t.af, t.vf - c, c <= v_s2 ? 1.0 : -1.0, last, d2)) {
            return false;
        }
        const double p1 = std::abs(first.peak), p2 = std::abs(last.peak);
        const double cruise = rest - first.duration() - last.duration();
        out.g = -cruise;
        out.dg = (p1 > 0.0 ? d1 / p1 : 0.0) - (p2 > 0.0 ? d2 / p2 : 0.0);
        if (!position) return true;
        StateSink sink{start};
        push_two_ramp(sink, first, d1, J, 0.0);
        sink.snap_velocity(c);
        sink.push(std::max(cruise, 0.0), 0.0);
        push_two_ramp(sink, last, d2, J, t.af);
        out.f = sink.s.p - t.pf;
        out.df = (p1 + p2) / (2.0 * J) + std::max(cruise, 0.0);
        return true;
    };
    // The zero of h (member g or f of Value) between a and b, where h(a) and
    // h(b) have opposite signs: Newton's method, bisection where it leaves the
    // bracket, to rounding (relative to the velocity limit near c = 0).
    // Returns the end of the last bracket on a's side, or with `nearer` the
    // point where |h| was least.
    const double resolution = 4.0 * std::numeric_limits<double>::epsilon();
    auto zero = [&](double Value::*h, double Value::*dh, double a, const Value& va, double b, const Value& vb,
                    bool nearer) {
        const double sign_a = va.*h < 0.0 ? -1.0 : 1.0;
        double best = std::abs(vb.*h) < std::abs(va.*h) ? b : a, h_best = std::min(std::abs(va.*h), std::abs(vb.*h));
        double x = (a * (vb.*h) - b * (va.*h)) / (vb.*h - va.*h);
        Value v{};
        const bool position = h != &Value::g;
        for (int iteration = 0; iteration < 60; ++iteration) {
            if (!((x - a) * (x - b) < 0.0)) x = 0.5 * (a + b);
            if (x == a || x == b || !at(x, v, position)) break;
            const double hx = v.*h;
            if (std::abs(hx) < h_best) best = x, h_best = std::abs(hx);
            if (hx == 0.0) return x;
            if ((hx < 0.0) == (sign_a < 0.0)) {
                a = x;
            } else {
                b = x;
            }
            const double tiny = resolution * std::max({std::abs(a), std::abs(b), V});
            if (std::abs(b - a) <= tiny) break;
            const double slope = v.*dh;
            const double step = slope != 0.0 ? hx / slope : HUGE_VAL;
            if (std::abs(step) <= tiny) {
                // Converged. When the end on a's side is wanted and x lies on
                // the other, one step of the resolution back towards a.
                if (!nearer && x == b) {
                    const double back = x + std::copysign(tiny, a - x);
                    if ((back - a) * (back - b) < 0.0 && at(back, v, position) && (v.*h < 0.0) == (sign_a < 0.0)) {
                        a = back;
                    }
                }
                break;
            }
            x -= step;
        }
        return nearer ? best : a;
    };
    const double lo = -V, hi = V;
    const double m1 = std::clamp(std::min(v_s1, v_s2), lo, hi), m2 = std::clamp(std::max(v_s1, v_s2), lo, hi);
    const double a2 = (v_s1 <= v_s2 ? 1.0 : -1.0) * (t.af * t.af - start.a * start.a);
    const double peak = std::clamp(0.5 * (start.v + t.vf) + a2 / (4.0 * J), m1, m2);
    Value v_m1{}, v_m2{}, v_peak{};
    if (!at(m1, v_m1)) return false;
    auto edge = [&](double a, const Value& va, double b, const Value& vb) {
        return zero(&Value::g, &Value::dg, a, va, b, vb, false);
    };
    // The ends of the feasible set below m1 and above m2, with their values.
    auto left_end = [&](Value& v) {
        if (!at(lo, v)) return nan;
        if (v.g <= 0.0) return lo;
        const double x = edge(m1, v_m1, lo, v);
        return at(x, v) ? x : nan;
    };
    auto right_end = [&](Value& v) {
        if (!at(hi, v)) return nan;
        if (v.g <= 0.0) return hi;
        const double x = edge(m2, v_m2, hi, v);
        return at(x, v) ? x : nan;
    };
    // The zero of f on [a, b], where f rises.
    auto take = [&](double c) {
        TwoRamp first, last;
        double d1, d2;
        if (!change(start.a, 0.0, c - start.v, c >= v_s1 ? 1.0 : -1.0, first, d1) ||
            !change(0.0, t.af, t.vf - c, c <= v_s2 ? 1.0 : -1.0, last, d2)) {
            return false;
        }
        const double cruise = rest - first.duration() - last.duration();
        return cruise >= -1e-12 * std::max(rest, 1e-300) && on_root(c, first, d1, std::max(cruise, 0.0), last, d2);
    };
    auto solve = [&](double a, const Value& va, double b, const Value& vb) {
        if (std::isnan(a) || std::isnan(b)) return false;
        if (va.f == 0.0) return take(a);
        if (vb.f == 0.0) return take(b);
        if (!(va.f < 0.0 && vb.f > 0.0)) return false;
        return take(zero(&Value::f, &Value::df, a, va, b, vb, true));
    };
    // A feasible interval through x1 <= x2, where f rises: the zero lies
    // between them, or below x1 (down to the interval's lower end) or above
    // x2; only that end is computed.
    auto component = [&](double x1, const Value& v1, double x2, const Value& v2, auto&& lower, auto&& upper) {
        Value v{};
        if (v1.f > 0.0) {
            const double y = lower(v);
            return solve(y, v, x1, v1);
        }
        if (v2.f < 0.0) {
            const double y = upper(v);
            return solve(x2, v2, y, v);
        }
        return solve(x1, v1, x2, v2);
    };
    // Where f(m1) > 0 the first zero lies below m1, in the interval that
    // reaches down from m1 (whether or not a hole follows): m2 and the peak
    // are needed only when that fails.
    const bool below = v_m1.g <= 0.0 && v_m1.f > 0.0;
    if (below) {
        Value v{};
        const double y = left_end(v);
        if (solve(y, v, m1, v_m1)) return true;
    }
    if (!at(m2, v_m2)) return false;
    bool hole = false;  // infeasible cruise velocities between m1 and m2
    if (m2 > m1) {
        if (!at(peak, v_peak, false)) return false;  // only its g is used
        hole = v_peak.g > 0.0;
    }
    if (!hole) {
        return !below && v_m1.g <= 0.0 && component(m1, v_m1, m2, v_m2, left_end, right_end);
    }
    // Two intervals, each reaching into the middle up to the hole around peak.
    if (!below && v_m1.g <= 0.0 && component(m1, v_m1, m1, v_m1, left_end, [&](Value& v) {
            const double x = edge(m1, v_m1, peak, v_peak);
            return at(x, v) ? x : nan;
        })) {
        return true;
    }
    return v_m2.g <= 0.0 && component(m2, v_m2, m2, v_m2, [&](Value& v) {
        const double x = edge(m2, v_m2, peak, v_peak);
        return at(x, v) ? x : nan;
    }, right_end);
}

// The displacement of a two-ramp change (jerk d*J for r.t1, a hold at the
// peak, jerk -d*J for r.t2) from velocity v and acceleration a_from: the
// phases integrated in closed form, the peak set exactly as push_two_ramp
// does.
inline __attribute__((always_inline)) double two_ramp_displacement(const TwoRamp& r, double d, double J, double v,
                                                                   double a_from) {
    const double j = d * J;
    const double t1 = r.t1, h = r.hold, t2 = r.t2, P = r.peak;
    const double v1 = v + t1 * (a_from + 0.5 * t1 * j);
    const double v2 = v1 + h * P;
    return t1 * (v + t1 * (0.5 * a_from + t1 * j * (1.0 / 6.0))) + h * (v1 + 0.5 * h * P) +
           t2 * (v2 + t2 * (0.5 * P - t2 * j * (1.0 / 6.0)));
}

// One side of the cruise shape: the fastest change between the cruise
// (acceleration 0) and the boundary acceleration a_e in a given direction,
// as two_ramp() computes it (to rounding), with what does not depend on the
// cruise velocity computed once: a step of the direct fit then computes its
// changes without a division.
struct CruiseSide {
    double J, A, a_e, inv_J, q_e, q_floor, t_floor, hold_offset, inv_A;
    CruiseSide(double J_, double A_, double a_e_)
        : J(J_), A(A_), a_e(a_e_), inv_J(1.0 / J_), q_e(0.5 * a_e_ * a_e_) {
        const double largest = std::max(A, std::abs(a_e));
        q_floor = -1e-12 * largest * largest;
        t_floor = -1e-12 * largest / J;
        // The hold at the peak d·A of a change by d·dv: d·dv/A - (2A² - a_e²)/2JA.
        hold_offset = (2.0 * A * A - a_e * a_e) / (2.0 * J * A);
        inv_A = 1.0 / A;
    }
    // The change by dv (signed towards the cruise's end: c - v for the first
    // side, vf - c for the last) in direction d; `from_e`: it starts at a_e
    // (the first side), else it ends there.
    bool change(double dv, double d, bool from_e, TwoRamp& r) const {
        double q = d * J * dv + q_e;
        if (q < 0.0) {
            if (q < q_floor) return false;
            q = 0.0;
        }
        double size = std::sqrt(q), hold = 0.0;  // the peak's magnitude
        if (size > A) {
            size = A;
            hold = std::max(d * dv * inv_A - hold_offset, 0.0);
        }
        const double t_e = (size - d * a_e) * inv_J, t_0 = size * inv_J;
        if (t_e < t_floor) return false;
        r.t1 = from_e ? std::max(t_e, 0.0) : t_0;
        r.t2 = from_e ? t_0 : std::max(t_e, 0.0);
        r.hold = hold;
        r.peak = d * size;
        return true;
    }
};

// The cruise shape's zero found directly: Newton's method on the end
// position f(c) from the mean velocity the duration asks for, each step
// evaluated in closed form (the two changes and their displacements). f
// rises with c where the cruise fits (see fit_cruise), so a feasible
// interval holds at most one zero and the steps keep a bracket of it from
// the signs seen. It gives up (false, nothing built) where a step leaves the
// feasible set or the bracket, or does not settle within a few steps: the
// bracketing search of fit_cruise then runs as before. Calls on_root(c,
// first, d1, cruise, last, d2) with the changes at the zero.
template <class OnRoot>
bool fit_cruise_direct(const Task& t, const State& start, double rest, OnRoot&& on_root) {
    const double J = t.jmax, A = t.amax, V = t.vmax;
    if (!(rest > 0.0)) return false;
    const double v_s1 = start.v + start.a * std::abs(start.a) / (2.0 * J);
    const double v_s2 = t.vf - t.af * std::abs(t.af) / (2.0 * J);
    const double resolution = 4.0 * std::numeric_limits<double>::epsilon();
    const double slack = -1e-12 * rest;
    const CruiseSide side1(J, A, start.a), side2(J, A, t.af);
    // The change's direction: towards c from where its end settles (the
    // other one only within rounding of that point), as in fit_cruise.
    auto change = [&](const CruiseSide& side, bool from_e, double dv, double d, TwoRamp& r, double& d_used) {
        d_used = d;
        if (side.change(dv, d, from_e, r)) return true;
        d_used = -d;
        return side.change(dv, -d, from_e, r);
    };
    double lo = -V, hi = V;  // f < 0 at lo, > 0 at hi once seen there
    double c = std::clamp((t.pf - start.p) / rest, lo, hi);
    bool settled = false;  // c is the zero to rounding: only its changes are needed
    for (int step = 0; step < 8; ++step) {
        TwoRamp first, last;
        double d1, d2;
        if (!change(side1, true, c - start.v, c >= v_s1 ? 1.0 : -1.0, first, d1) ||
            !change(side2, false, t.vf - c, c <= v_s2 ? 1.0 : -1.0, last, d2)) {
            return false;
        }
        const double cruise = rest - first.duration() - last.duration();
        if (cruise < slack) return false;
        const double held = std::max(cruise, 0.0);
        if (settled) return on_root(c, first, d1, held, last, d2);
        const double f = (start.p - t.pf) + two_ramp_displacement(first, d1, J, start.v, start.a) + c * held +
                         two_ramp_displacement(last, d2, J, c, 0.0);
        if (f == 0.0) return on_root(c, first, d1, held, last, d2);
        (f < 0.0 ? lo : hi) = c;
        // f' = (|P1| + |P2|) / 2J + the cruise; the changes' durations have
        // slopes d1/|P1| and -d2/|P2|, and d|P1|/dc = d1·J/2|P1| while the
        // peak ramps (0 when it is held), likewise for P2: so f'' as below.
        const double p1 = std::abs(first.peak), p2 = std::abs(last.peak);
        const double df = (p1 + p2) / (2.0 * J) + held;
        double delta = f / df, curvature = 0.0;  // f'' / 2f'
        if (p1 > 0.0 && p2 > 0.0) {
            const double ddf = d1 / p1 * ((first.hold > 0.0 ? 0.0 : 0.25) - 1.0) -
                               d2 / p2 * ((last.hold > 0.0 ? 0.0 : 0.25) - 1.0);
            curvature = 0.5 * ddf / df;
            const double halley = 1.0 - delta * curvature;  // Halley's correction of the Newton step
            if (halley > 0.5 && halley < 2.0) delta /= halley;
        }
        const double tiny = resolution * std::max(std::abs(c), V);
        if (std::abs(delta) <= tiny) return on_root(c, first, d1, held, last, d2);
        // Newton's error after the step is about curvature·delta² (Halley's
        // smaller still): below the resolution, the step lands on the zero.
        settled = curvature != 0.0 && std::abs(curvature) * delta * delta <= 0.25 * tiny;
        c -= delta;
        if (!(c > lo && c < hi)) return false;
    }
    return false;
}

// The fit's second family, for durations the cruise does not reach: a
// profile whose acceleration keeps one sign (a minimal one that never
// reaches a = 0) lasts longer only by holding an acceleration a1 != 0. Ramp
// in direction s for u to a1 = a0 + s·J·u, hold a1 for tau, then the two
// ramps (jerk j = -s·J) through the peak P to the target acceleration. With
// the duration `rest` fixed, tau = K - 2P/j (K = rest - u + (a1 + af)/j),
// and the velocity change fixes P² = q0 - j·a1·tau (q0 = j (vf - v1) +
// (a1² + af²)/2): P² - 2 a1 P - (q0 - j a1 K) = 0, so P = a1 ± sqrt(..),
// `root` picking the sign (0: the peak held at the limit -s·A, the two holds
// then linear). The end position is then a function of u alone.
// The same shape with the hold before the last ramp is this one run
// backwards in time (see fit_held).
struct HoldPhases {
    std::array<double, 5> dt{}, jerk{};
};

bool shape_held(const State& from, const State& to, double s, double root, double u, double rest, double J, double A,
                HoldPhases& out, State& end) {
    const double a1 = from.a + s * J * u;
    if (!(std::abs(a1) <= A * (1.0 + limit_tolerance))) return false;
    StateSink mid{from};
    mid.push(u, s * J);
    const double j = -s * J, v1 = mid.s.v;
    const double K = rest - u + (a1 + to.a) / j;
    const double q0 = j * (to.v - v1) + 0.5 * (a1 * a1 + to.a * to.a);
    double P, tau, peak_hold = 0.0;
    if (root != 0.0) {
        const double disc = a1 * a1 + q0 - j * a1 * K;
        const double scale = std::max({A * A, a1 * a1, to.a * to.a});
        if (disc < -1e-12 * scale) return false;
        P = a1 + root * std::sqrt(std::max(disc, 0.0));
        if (std::abs(P) > A * (1.0 + limit_tolerance)) return false;
        tau = rest - u - (P - a1) / j - (P - to.a) / j;  // K - 2P/j, the phases summing to `rest`
    } else {
        // The peak held at the limit: the holds tau (at a1) and h (at P)
        // share the time left and make the velocity change, both linear.
        P = -s * A;
        const double R = rest - u - (P - a1) / j - (P - to.a) / j;
        const double W = to.v - v1 - (P * P - a1 * a1) / (2.0 * j) - (P * P - to.a * to.a) / (2.0 * j);
        if (P == a1) return false;
        tau = (P * R - W) / (P - a1);
        peak_hold = R - tau;
    }
    const double t1 = (P - a1) / j, t2 = (P - to.a) / j;
    const double tolerance = 1e-12 * rest;  // a hold clipped to 0 lengthens the profile by at most this
    if (tau < -tolerance || t1 < -tolerance || t2 < -tolerance || peak_hold < -tolerance) return false;
    out.dt = {u, std::max(tau, 0.0), std::max(t1, 0.0), std::max(peak_hold, 0.0), std::max(t2, 0.0)};
    out.jerk = {s * J, 0.0, j, 0.0, -j};
    StateSink sink{from};
    for (int k = 0; k < 5; ++k) sink.push(out.dt[k], out.jerk[k]);
    end = sink.s;
    return true;
}

// The fit's third family: the acceleration held twice, first at the start's
// a0 for tau1, then after a ramp at a2 for tau2, before the last ramp to the
// target's af (both ramps at full jerk, towards a2 and then af). It covers
// durations between the held shape's and the cruise's ranges where the
// acceleration moves from a0 to af without reaching 0 or a limit. For a2
// given the ramps are known and the holds make up the duration and the
// velocity change: tau1 + tau2 = R, a0 tau1 + a2 tau2 = W, linear; the end
// position is then a function of a2 alone. Run backwards in time, it holds
// the target's acceleration last (see fit_held).
bool shape_start_hold(const State& from, const State& to, double a2, double rest, double J, HoldPhases& out,
                      State& end) {
    if (a2 == from.a) return false;
    const double j2 = a2 > from.a ? J : -J, j3 = to.a > a2 ? J : -J;
    const double t2 = (a2 - from.a) / j2, t3 = (to.a - a2) / j3;
    StateSink ramps{State{0.0, from.v, from.a}};
    ramps.push(t2, j2);
    ramps.push(t3, j3);
    const double R = rest - t2 - t3;
    const double W = to.v - ramps.s.v;  // made up by the holds
    const double tau2 = (W - from.a * R) / (a2 - from.a), tau1 = R - tau2;
    const double tolerance = 1e-12 * rest;
    if (!(R >= 0.0) || tau1 < -tolerance || tau2 < -tolerance) return false;
    out.dt = {std::max(tau1, 0.0), t2, std::max(tau2, 0.0), t3, 0.0};
    out.jerk = {0.0, j2, 0.0, j3, 0.0};
    StateSink sink{from};
    for (int k = 0; k < 5; ++k) sink.push(out.dt[k], out.jerk[k]);
    end = sink.s;
    return true;
}

// Finds a held profile lasting `rest` from `start`, forwards and backwards in
// time; calls build(phases, backwards) for each zero until it returns true.
template <class Build>
bool fit_held(const Task& t, const State& start, double rest, Build&& build) {
    const double J = t.jmax, A = t.amax;
    // Backwards in time the velocity and the jerk change sign.
    const State target{t.pf, t.vf, t.af};
    for (bool backwards : {false, true}) {
        const State from = backwards ? State{t.pf, -t.vf, t.af} : start;
        const State to = backwards ? State{start.p, -start.v, start.a} : target;
        for (double s : {1.0, -1.0}) {
            const double u1 = std::min(std::max(0.0, (A - s * from.a) / J), rest);
            if (!(u1 > 0.0)) continue;
            for (double root : {1.0, -1.0, 0.0}) {
                HoldPhases phases;
                auto f = [&](double u) {
                    State end;
                    return shape_held(from, to, s, root, u, rest, J, A, phases, end) ? end.p - to.p : nan;
                };
                if (find_roots(f, 0.0, u1, 16, [&](double u) {
                        State end;
                        return shape_held(from, to, s, root, u, rest, J, A, phases, end) && build(phases, backwards);
                    })) {
                    return true;
                }
            }
        }
        // The acceleration held at the start's, then at a2 (either side of it).
        HoldPhases phases;
        auto f = [&](double a2) {
            State end;
            return shape_start_hold(from, to, a2, rest, J, phases, end) ? end.p - to.p : nan;
        };
        auto on_root = [&](double a2) {
            State end;
            return shape_start_hold(from, to, a2, rest, J, phases, end) && build(phases, backwards);
        };
        const double a0 = std::clamp(from.a, -A, A);
        if (find_roots(f, -A, a0, 16, on_root) || find_roots(f, a0, A, 16, on_root)) return true;
    }
    return false;
}


// The fit's fourth family: two velocity changes of the same direction d
// meeting at an acceleration a_m without reaching 0 between them (the cruise
// shape is the one that meets at a_m = 0 and holds it). Where the cruise
// shape's zero lies between its two feasible intervals (no cruise velocity
// both fits in the time and ends in the target), a profile whose changes
// turn the same way (down to -A, up towards 0, down again and up to the
// target) takes those durations. For a given a_m, the peaks P1 (from a0 to a_m) and
// P2 (from a_m to af) fix the meeting velocity and the durations: unheld,
// P1² = dJ (v_m - v0) + (a0² + a_m²)/2, likewise P2² from the target, so
// P1² + P2² = S is known, and the duration makes P1 + P2 = L (both linear
// in the duration): P1 = (L ± sqrt(2S - L²))/2. With one peak held at the
// limit d·A the other solves a quadratic. The end position is then a
// function of a_m alone. With both peaks held the duration fixes a_m (a
// quadratic) and leaves the meeting velocity v_m free: the end position is
// a function of v_m. `family` picks the case: 0, 1 unheld (the sign before
// the square root), 2, 3 the first peak held, 4, 5 the last, 6, 7 both (x is
// then v_m, else a_m).
struct Turn {
    TwoRamp first, last;
    double a_m = 0.0, hold = 0.0;  // a hold at a_m between the changes
};

// The meeting accelerations of both peaks held: J rest = 4A - d (a0 + af) -
// 2d a_m + a_m² / A + (dJ (vf - v0) - 2A² + (a0² + af²) / 2) / A.
double held_turn_acceleration(const State& from, const Task& t, double d, double sign, double rest) {
    const double J = t.jmax, A = t.amax, a0 = from.a, af = t.af;
    const double K = A * (4.0 * A - d * (a0 + af)) + d * J * (t.vf - from.v) - 2.0 * A * A +
                     0.5 * (a0 * a0 + af * af) - A * J * rest;
    const double disc = A * A - K;
    return disc >= 0.0 ? d * A + sign * std::sqrt(disc) : nan;
}

// With `hold` > 0 (families 0 to 5) the changes meet at a_m and hold it that
// long: the last change then starts from v_m + a_m·hold and the changes
// share the time left.
bool shape_turn(const State& from, const Task& t, double d, int family, double x, double duration, Turn& out,
                double hold = 0.0) {
    const double J = t.jmax, A = t.amax, a0 = from.a, af = t.af;
    const double sign = family % 2 == 0 ? 1.0 : -1.0;
    double v_m, a_m = x;
    const double rest = duration - hold, vf = t.vf - (family >= 6 ? 0.0 : a_m * hold);
    if (family >= 6) {
        a_m = held_turn_acceleration(from, t, d, sign, rest);
        if (std::isnan(a_m)) return false;
        v_m = x;
    } else if (family < 2) {
        const double S = d * J * (vf - from.v) + 0.5 * (a0 * a0 + af * af) + a_m * a_m;
        const double L = 0.5 * (d * J * rest + a0 + 2.0 * a_m + af);
        const double disc = 2.0 * S - L * L;
        if (disc < 0.0) return false;
        const double P1 = 0.5 * (L + sign * std::sqrt(disc));
        v_m = from.v + d * (P1 * P1 - 0.5 * (a0 * a0 + a_m * a_m)) / J;
    } else {
        // The held change's duration, J T = 2A - d (a_from + a_to) + J h,
        // with its hold h linear in the other peak's square.
        const bool first_held = family < 4;
        const double a_in = first_held ? af : a0;  // the free peak's outer acceleration
        const double C = 2.0 * A - d * (first_held ? a0 : af) - d * a_m +
                         (d * J * (vf - from.v) + 0.5 * (a_in * a_in + a_m * a_m) - A * A +
                          0.5 * ((first_held ? a0 : af) * (first_held ? a0 : af) + a_m * a_m)) / A -
                         d * (a_m + a_in);
        const double disc = A * A - A * (J * rest - C);
        if (disc < 0.0) return false;
        const double P = d * A + sign * std::sqrt(disc);
        v_m = first_held ? vf - d * (P * P - 0.5 * (a_m * a_m + af * af)) / J
                         : from.v + d * (P * P - 0.5 * (a0 * a0 + a_m * a_m)) / J;
    }
    // Each change's peak lies in d beyond both its ends, else on the far side.
    auto change = [&](double a_from, double a_to, double dv, TwoRamp& r) {
        return two_ramp(a_from, a_to, dv, d, d, J, A, r) || two_ramp(a_from, a_to, dv, d, -d, J, A, r);
    };
    if (!(std::abs(a_m) <= A) || !change(a0, a_m, v_m - from.v, out.first) || !change(a_m, af, vf - v_m, out.last)) {
        return false;
    }
    out.a_m = a_m;
    out.hold = hold;
    return std::abs(out.first.duration() + out.last.duration() - rest) <= 1e-9 * std::max(rest, 1e-300);
}

// Finds a turning profile lasting `rest` from `start`; calls
// build(turn, d) for each zero until it returns true.
template <class Build>
bool fit_turn(const Task& t, const State& start, double rest, Build&& build, double hold = 0.0) {
    const double J = t.jmax, A = t.amax;
    for (double d : {1.0, -1.0}) {
        for (int family = 0; family < (hold > 0.0 ? 6 : 8); ++family) {
            Turn turn;
            double lo = -A, hi = A;
            if (family >= 6) {
                // v_m where both holds last >= 0.
                const double a_m = held_turn_acceleration(start, t, d, family % 2 == 0 ? 1.0 : -1.0, rest);
                if (std::isnan(a_m)) continue;
                const double from_start = start.v + d * (2.0 * A * A - start.a * start.a - a_m * a_m) / (2.0 * J);
                const double to_target = t.vf - d * (2.0 * A * A - a_m * a_m - t.af * t.af) / (2.0 * J);
                lo = std::min(from_start, to_target);
                hi = std::max(from_start, to_target);
                if (!(hi > lo)) continue;
            }
            auto f = [&](double x) {
                if (!shape_turn(start, t, d, family, x, rest, turn, hold)) return nan;
                StateSink sink{start};
                push_two_ramp(sink, turn.first, d, J, turn.a_m);
                sink.push(hold, 0.0);
                push_two_ramp(sink, turn.last, d, J, t.af);
                return sink.s.p - t.pf;
            };
            if (find_roots(f, lo, hi, 16, [&](double x) {
                    return shape_turn(start, t, d, family, x, rest, turn, hold) && build(turn, d);
                })) {
                return true;
            }
        }
    }
    return false;
}

// The fit's fifth family: a turn (above) and a cruise at the velocity limit
// c = s·V, where the turn that would take the duration passes beyond the
// limit. The cruise comes first (after the fastest change to c) or last
// (before the fastest change from c to the target); the turn joins it to
// the other end. For each cruise length the turn is a one-joint fit of the
// remaining time, so the cruise's length is scanned over the time free of
// the fixed change (any length at which the turn ends in the target will
// do: the family has one degree of freedom more than the equations).
// Calls build(turn, d, change, d_change, c, cruise, first) for each solution
// until it returns true (`first`: the cruise and its change come first).
template <class Build>
bool fit_turn_cruise(const Task& t, const State& start, double rest, Build&& build) {
    const double J = t.jmax, A = t.amax;
    constexpr int steps = 16;
    for (double s : {1.0, -1.0}) {
        const double c = s * t.vmax;
        TwoRamp change;
        double d_change = 1.0;
        if (velocity_change(start.a, 0.0, c - start.v, J, A, change, d_change)) {
            StateSink reached{start};
            push_two_ramp(reached, change, d_change, J, 0.0);
            const double free = rest - change.duration();
            for (int i = 1; i < steps && free > 0.0; ++i) {
                const double cruise = free * i / steps;
                const State from{reached.s.p + c * cruise, c, 0.0};
                if (fit_turn(t, from, free - cruise, [&](const Turn& turn, double d) {
                        return build(turn, d, change, d_change, c, cruise, true);
                    })) {
                    return true;
                }
            }
        }
        if (velocity_change(0.0, t.af, t.vf - c, J, A, change, d_change)) {
            StateSink left{State{0.0, c, 0.0}};
            push_two_ramp(left, change, d_change, J, t.af);
            const double free = rest - change.duration();
            for (int i = 1; i < steps && free > 0.0; ++i) {
                const double cruise = free * i / steps;
                Task to_cruise = t;
                to_cruise.pf = t.pf - left.s.p - c * cruise;
                to_cruise.vf = c;
                to_cruise.af = 0.0;
                if (fit_turn(to_cruise, start, free - cruise, [&](const Turn& turn, double d) {
                        return build(turn, d, change, d_change, c, cruise, false);
                    })) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The fit's sixth family: a turn whose changes hold the acceleration they
// meet at (below the limit) for a while, between the turning and the
// start-held shapes. For a given hold the turn is solved as above; the hold
// is scanned over the duration (again one degree of freedom more than the
// equations).
template <class Build>
bool fit_turn_hold(const Task& t, const State& start, double rest, Build&& build) {
    constexpr int steps = 16;
    for (int i = 1; i < steps; ++i) {
        if (fit_turn(t, start, rest, build, rest * i / steps)) return true;
    }
    return false;
}

}  // namespace

Statistics& statistics() {
    thread_local Statistics counts;
    return counts;
}

void brake(const Task& t, Profile& profile) {
    profile.reset(t.p0, t.v0, t.a0);
    const double J = t.jmax, A = t.amax, V = t.vmax;
    // An acceleration beyond its limit first ramps back to it.
    if (std::abs(t.a0) > A) {
        profile.push((std::abs(t.a0) - A) / J, t.a0 > 0.0 ? -J : J);
        profile.acceleration = t.a0 > 0.0 ? A : -A;
    }
    const double a = profile.acceleration, v = profile.velocity;
    if (t.position) {
        const double v_settle = v + a * std::abs(a) / (2.0 * J);  // where the acceleration can first be 0
        const double s = v_settle > V ? 1.0 : (v_settle < -V ? -1.0 : 0.0);
        if (s != 0.0) {
            // The fastest change to the nearest velocity limit.
            TwoRamp r;
            double d = 1.0;
            if (velocity_change(a, 0.0, s * V - v, J, A, r, d)) {
                ProfileSink sink{profile};
                push_two_ramp(sink, r, d, J, 0.0);
            }
        } else if (std::abs(v) > V && a != 0.0) {
            // Entering the band: ramp the acceleration towards 0 (which keeps
            // the velocity where it settles) until the velocity is inside.
            const double sigma = a > 0.0 ? 1.0 : -1.0;
            const double gap = -V - sigma * v;  // how far the velocity is outside
            const double ramp = (std::abs(a) - std::sqrt(std::max(0.0, a * a - 2.0 * J * gap))) / J;
            profile.push(std::min(ramp, std::abs(a) / J), -sigma * J);
        }
    }
    profile.braking = profile.count;
}

bool verify(const Task& t, const Profile& profile) {
    const double a_limit = t.amax * (1.0 + limit_tolerance);
    const double v_limit = t.vmax * (1.0 + limit_tolerance);
    const double a_tol = 1e-10 * std::max(t.amax, std::abs(t.a0));
    const double v_tol = 1e-10 * std::max({t.vmax, std::abs(t.v0), std::abs(t.vf)});
    double largest = std::max({1.0, std::abs(t.p0), std::abs(t.pf)});  // the position scale, for rounding
    // Each phase is checked from its stored start (what evaluation uses),
    // which must continue the previous phase.
    State end{t.p0, t.v0, t.a0};
    for (std::size_t k = 0; k < profile.count; ++k) {
        const Phase& ph = profile.phases[k];
        const State s{ph.position, ph.velocity, ph.acceleration};
        largest = std::max(largest, std::abs(s.p));
        if (std::abs(s.a - end.a) > a_tol || std::abs(s.v - end.v) > v_tol ||
            std::abs(s.p - end.p) > 1e-11 * largest) {
            return false;
        }
        if (!(ph.duration >= 0.0) || !(std::abs(ph.jerk) <= t.jmax * (1.0 + limit_tolerance))) return false;
        StateSink step{s};
        step.push(ph.duration, ph.jerk);
        if (k >= profile.braking) {
            if (std::abs(step.s.a) > a_limit || std::abs(s.a) > a_limit) return false;
            if (t.position) {
                if (std::abs(step.s.v) > v_limit || std::abs(s.v) > v_limit) return false;
                if (ph.jerk != 0.0) {
                    const double tz = -s.a / ph.jerk;  // where the acceleration crosses 0
                    if (tz > 0.0 && tz < ph.duration && std::abs(s.v + tz * (s.a + 0.5 * tz * ph.jerk)) > v_limit) {
                        return false;
                    }
                }
            }
        }
        end = step.s;
    }
    largest = std::max(largest, std::abs(end.p));
    if (std::abs(profile.acceleration - end.a) > a_tol || std::abs(profile.velocity - end.v) > v_tol ||
        std::abs(profile.position - end.p) > 1e-11 * largest) {
        return false;
    }
    if (std::abs(end.a - t.af) > a_tol || std::abs(end.v - t.vf) > v_tol) return false;
    return !t.position || std::abs(end.p - t.pf) <= 1e-11 * largest;
}

double rest_to_rest_duration(double distance, double V, double A, double J) {
    if (!(distance > 0.0)) return 0.0;
    // Jerk only: four ramps of t, reaching the acceleration J t and the
    // velocity J t², covering 2 J t³.
    const double t = std::cbrt(distance / (2.0 * J));
    if (J * t <= A && J * t * t <= V) return 4.0 * t;
    if (V * J >= A * A) {
        // The acceleration limit comes first: the peak velocity w covers
        // w (A / J + w / A) while speeding up and slowing down.
        const double w = 0.5 * A * (std::sqrt(A * A / (J * J) + 4.0 * distance / A) - A / J);
        if (w <= V) return 2.0 * (A / J + w / A);
        return distance / V + V / A + A / J;
    }
    // The velocity limit comes first (at the acceleration sqrt(V J) < A).
    return distance / V + 2.0 * std::sqrt(V / J);
}

bool extremal_profiles(const Task& t, Extremals& out) {
    out.count = 0;
    // This thread's scratch profile: a fresh one would clear all its phases
    // on every call (only the phases below `count` are ever read).
    thread_local Profile candidate;
    brake(t, candidate);
    const State start = end_state(candidate);
    const Mark base = mark(candidate);

    // A candidate of a duration already found is not checked again.
    auto accept = [&](auto&& build) {
        rewind(candidate, base);
        ProfileSink sink{candidate};
        if (build(sink) && !known(out, candidate.duration) && verify(t, candidate)) add_extremal(candidate, out);
    };

    if (!t.position) {
        for (double d : {1.0, -1.0}) {
            for (double root : {1.0, -1.0}) {
                TwoRamp r;
                if (two_ramp(start.a, t.af, t.vf - start.v, d, root, t.jmax, t.amax, r)) {
                    accept([&](ProfileSink& sink) {
                        push_two_ramp(sink, r, d, t.jmax, t.af);
                        return true;
                    });
                }
            }
        }
        return out.count > 0;
    }

    // The closed form first; the grid search when it finds no profile, or
    // an even number of them (the blocked intervals come in pairs after the
    // minimum, so a profile was missed).
    constexpr int samples = 8;
    auto search = [&](bool grid) {
        for (double s : {1.0, -1.0}) {
            const double u1 = std::max(0.0, (t.amax - s * start.a) / t.jmax);
            StateSink ramp{start};
            ramp.push(u1, s * t.jmax);
            // Holding beyond the velocity limit, or far beyond the distance to
            // cover, gives no valid profile.
            const double reach = std::sqrt(2.0 * std::abs(t.pf - ramp.s.p) / t.amax) +
                                 (std::abs(ramp.s.v) + std::abs(t.vf)) / t.amax + 2.0 * t.amax / t.jmax;
            const double hold_max = std::min(std::max(0.0, (t.vmax - s * ramp.s.v) / t.amax), 2.0 * reach);
            // The grid's points, where the two roots of the last ramps meet
            // (their square root is 0): one root's domain may be narrower than
            // the grid, so these points split the grid. q(u) is quadratic on
            // the ramp, linear on the hold.
            const double J = t.jmax, A = t.amax;
            std::array<double, 6> splits;
            std::size_t count = 0;
            if (grid) {
                splits[count++] = 0.0;
                const double c = -s * J * (t.vf - start.v) + 0.5 * (start.a * start.a + t.af * t.af);
                const double disc = start.a * start.a - c;
                if (disc >= 0.0) {
                    for (double sign : {-1.0, 1.0}) {
                        const double u = (-s * start.a + sign * std::sqrt(disc)) / J;
                        if (u > 0.0 && u < u1) splits[count++] = u;
                    }
                }
                splits[count++] = u1;
                if (hold_max > 0.0) {
                    const double h = (s * J * (t.vf - ramp.s.v) - 0.5 * (A * A + t.af * t.af)) / (J * A);
                    if (h > 0.0 && h < hold_max) splits[count++] = u1 + h;
                    splits[count++] = u1 + hold_max;
                }
            }
            // The closed form: the zeros of the end position's polynomials, on
            // the ramp and on the hold, each with the roots it holds for
            // (bit 0: +1, bit 1: -1).
            struct Zero {
                double u, lo, hi;
                int roots;
            };
            std::array<Zero, 4 * Roots::capacity> zeros;  // the first zero_count are set
            std::size_t zero_count = 0;
            const int held_root = s > 0.0 ? 2 : 1;  // a peak held at -s·A
            // The zeros on one portion: [lo, lo + length] in u, the unknown
            // scaled to [0, 1] there, (p1, v1, a1) polynomials in it.
            auto portion_zeros = [&](double lo, double length, const auto& p1, const auto& v1, const auto& a1) {
                const double a_scale = std::max({A, std::abs(start.a), std::abs(t.af)});
                const double q_floor = -1e-6 * a_scale * a_scale;
                const auto polys = ramps_polynomials(t, s, p1, v1, a1, q_floor);
                auto keep = [&](double xi, int roots) {
                    if (zero_count < zeros.size()) zeros[zero_count++] = {lo + length * xi, lo, lo + length, roots};
                };
                Roots roots;
                polynomial_roots(polys.free, roots);
                for (int k = 0; k < roots.count; ++k) {
                    // At a zero P = -X / Y is the peak: its sign picks the root,
                    // unless rounding leaves it unclear. Where q is clearly
                    // negative neither root exists.
                    const double xi = roots.x[k], q = polys.q(xi), Y = polys.Y(xi);
                    if (q < q_floor) continue;
                    const double P = Y != 0.0 ? -polys.X(xi) / Y : nan;
                    const bool clear = q > 0.0 && std::abs(std::abs(P) - std::sqrt(q)) <= 0.5 * std::sqrt(q);
                    keep(xi, clear ? (P > 0.0 ? 1 : 2) : 3);
                }
                roots.count = 0;
                polynomial_roots(polys.held, roots);
                for (int k = 0; k < roots.count; ++k) {
                    // Where q is clearly below A² the peak is not held (two_ramp
                    // holds it only beyond the limit): no held profile ends here.
                    if (polys.q(roots.x[k]) < A * A * (1.0 - 1e-9)) continue;
                    keep(roots.x[k], held_root);
                }
            };
            if (!grid && u1 > 0.0) {
                const Poly<1> x{{0.0, u1}};
                portion_zeros(0.0, u1, constant(start.p) + x * (constant(start.v) + x * (constant(0.5 * start.a) + (s * J / 6.0) * x)),
                              constant(start.v) + x * (constant(start.a) + (0.5 * s * J) * x),
                              constant(start.a) + (s * J) * x);
            }
            if (!grid && hold_max > 0.0) {
                const Poly<1> x{{0.0, hold_max}};
                portion_zeros(u1, hold_max, constant(ramp.s.p) + x * (constant(ramp.s.v) + (0.5 * s * A) * x),
                              constant(ramp.s.v) + (s * A) * x, constant(s * A));
            }
            for (double root : {1.0, -1.0}) {
                auto f = [&](double u) {
                    StateSink sink{start};
                    return shape_ramps(t, start, s, root, u, sink) ? sink.s.p - t.pf : nan;
                };
                auto on_root = [&](double u) {
                    accept([&](ProfileSink& sink) { return shape_ramps(t, start, s, root, u, sink); });
                    return false;
                };
                if (!grid) {
                    const int bit = root > 0.0 ? 1 : 2;
                    const double enough = 1e-15 * std::max(std::abs(start.p), std::abs(t.pf));
                    for (std::size_t k = 0; k < zero_count; ++k) {
                        if (zeros[k].roots & bit) on_root(polish(f, zeros[k].u, zeros[k].lo, zeros[k].hi, enough));
                    }
                    continue;
                }
                for (std::size_t k = 0; k + 1 < count; ++k) {
                    if (splits[k + 1] > splits[k]) find_roots(f, splits[k], splits[k + 1], samples, on_root);
                }
            }
            // Every velocity change to and from the cruise (either direction;
            // with one end at acceleration 0 the peak lies in the direction).
            std::array<TwoRamp, 2> firsts, lasts;
            std::array<double, 2> d_firsts{}, d_lasts{};
            int n_first = 0, n_last = 0;
            for (double d : {1.0, -1.0}) {
                if (two_ramp(start.a, 0.0, s * t.vmax - start.v, d, d, t.jmax, t.amax, firsts[n_first])) {
                    d_firsts[n_first++] = d;
                }
                if (two_ramp(0.0, t.af, t.vf - s * t.vmax, d, d, t.jmax, t.amax, lasts[n_last])) d_lasts[n_last++] = d;
            }
            const double cruise_velocity = s * t.vmax;
            for (int i = 0; i < n_first; ++i) {
                StateSink reached{start};
                push_two_ramp(reached, firsts[i], d_firsts[i], t.jmax, 0.0);
                reached.snap_velocity(cruise_velocity);
                for (int k = 0; k < n_last; ++k) {
                    const double cruise = velocity_limited_cruise(t, reached.s, lasts[k], d_lasts[k]);
                    if (cruise < 0.0) continue;
                    accept([&](ProfileSink& sink) {
                        shape_velocity_limited(t, firsts[i], d_firsts[i], cruise_velocity, cruise, lasts[k], d_lasts[k], sink);
                        return true;
                    });
                }
            }
        }
    };
    search(false);
    if (out.count % 2 == 0) {
        ++statistics().grid_searches;
        out.count = 0;
        search(true);
    } else {
        ++statistics().closed_forms;
    }
    if (out.count == 0) {
        // No extremal profile was found (a shape outside the families above):
        // the shortest duration the cruise shape reaches, by doubling then
        // bisection.
        const double unit = t.amax / t.jmax + t.vmax / t.amax;
        double hi = base.duration + unit;
        int doublings = 0;
        while (!fit(t, hi, candidate) && ++doublings < 64) hi *= 2.0;
        if (doublings == 64) return false;
        Profile best = candidate;
        double lo = base.duration;
        for (int iteration = 0; iteration < 48 && hi - lo > 1e-12 * hi; ++iteration) {
            const double mid = 0.5 * (lo + hi);
            if (fit(t, mid, candidate)) {
                hi = mid;
                best = candidate;
            } else {
                lo = mid;
            }
        }
        add_extremal(best, out);
    }
    return out.count > 0;
}

namespace {

// Appends to a profile and checks on the way what verify() checks of the
// phases after the braking part, without integrating them again: each
// phase within the limits at its ends and where its acceleration crosses 0,
// the accelerations and the velocity set exactly (snapped) within rounding
// of the ones reached; finish() then checks the end state against the
// target. The phases' starts are then the ends of the phases before (as
// push stores them), which verify() checks by integrating each again.
struct CheckedSink {
    Profile& profile;
    const Task& t;
    double a_limit = t.amax * (1.0 + limit_tolerance), v_limit = t.vmax * (1.0 + limit_tolerance);
    double a_tol = 1e-10 * std::max(t.amax, std::abs(t.a0));
    double v_tol = 1e-10 * std::max({t.vmax, std::abs(t.v0), std::abs(t.vf)});
    double largest = std::max({1.0, std::abs(t.p0), std::abs(t.pf)});
    bool ok = true;
    void push(double dt, double j) {
        if (!(dt > 0.0)) return;
        const double p = profile.position, v = profile.velocity, a = profile.acceleration;
        profile.push(dt, j);
        largest = std::max(largest, std::abs(p));
        ok &= std::abs(a) <= a_limit && std::abs(profile.acceleration) <= a_limit && std::abs(v) <= v_limit &&
              std::abs(profile.velocity) <= v_limit;
        if (j != 0.0) {
            const double tz = -a / j;  // where the acceleration crosses 0
            ok &= !(tz > 0.0 && tz < dt && std::abs(v + tz * (a + 0.5 * tz * j)) > v_limit);
        }
    }
    void snap(double a) {
        ok &= std::abs(profile.acceleration - a) <= a_tol;
        profile.acceleration = a;
    }
    void snap_velocity(double v) {
        ok &= std::abs(profile.velocity - v) <= v_tol;
        profile.velocity = v;
    }
    bool finish() const {
        return ok && std::abs(profile.acceleration - t.af) <= a_tol && std::abs(profile.velocity - t.vf) <= v_tol &&
               std::abs(profile.position - t.pf) <= 1e-11 * std::max(largest, std::abs(profile.position));
    }
};

}  // namespace

bool fit(const Task& t, double duration, Profile& profile, bool blocked, bool search) {
    brake(t, profile);
    const State start = end_state(profile);
    const Mark base = mark(profile);
    const double rest = duration - base.duration;
    if (rest < 0.0) return false;
    bool found = false;
    auto try_build = [&](auto&& build) {
        rewind(profile, base);
        ProfileSink sink{profile};
        found = build(sink) && verify(t, profile);
        return found;
    };
    if (t.position) {
        auto f = [&](double c) {
            StateSink sink{start};
            return shape_cruise(t, start, c, rest, sink) ? sink.s.p - t.pf : nan;
        };
        ++statistics().fits;
        // A held profile as written forwards, or run backwards (its phases
        // in reverse order, their jerks negated).
        auto held = [&](const HoldPhases& h, bool backwards) {
            return try_build([&](ProfileSink& sink) {
                for (int k = 0; k < 5; ++k) {
                    const int i = backwards ? 4 - k : k;
                    sink.push(h.dt[i], backwards ? -h.jerk[i] : h.jerk[i]);
                }
                sink.snap(t.af);
                return true;
            });
        };
        // A turn: its first change, the hold at the meeting acceleration,
        // its last change ending at `a_end`.
        auto push_turn = [&](ProfileSink& sink, const Turn& turn, double d, double a_end) {
            push_two_ramp(sink, turn.first, d, t.jmax, turn.a_m);
            sink.push(turn.hold, 0.0);
            push_two_ramp(sink, turn.last, d, t.jmax, a_end);
        };
        auto turn_build = [&](const Turn& turn, double d) {
            return try_build([&](ProfileSink& sink) {
                push_turn(sink, turn, d, t.af);
                return true;
            });
        };
        // The cruise shape, checked as it is built (after a braking part,
        // which is checked once with the whole profile).
        auto cruise_build = [&](double c, const TwoRamp& first, double d1, double cruise, const TwoRamp& last,
                                double d2) {
            if (base.count > 0) {
                return try_build([&](ProfileSink& sink) {
                    shape_velocity_limited(t, first, d1, c, cruise, last, d2, sink);
                    return true;
                });
            }
            rewind(profile, base);
            CheckedSink sink{profile, t};
            shape_velocity_limited(t, first, d1, c, cruise, last, d2, sink);
            found = sink.finish();
            return found;
        };
        if (!fit_cruise_direct(t, start, rest, cruise_build) && !fit_cruise(t, start, rest, cruise_build) &&
            !fit_held(t, start, rest, held) && !fit_turn(t, start, rest, turn_build) &&
            (blocked || (!fit_turn_cruise(t, start, rest, [&](const Turn& turn, double d, const TwoRamp& change, double d_change,
                                                 double c, double cruise, bool first) {
                return try_build([&](ProfileSink& sink) {
                    if (first) {
                        push_two_ramp(sink, change, d_change, t.jmax, 0.0);
                        sink.snap_velocity(c);
                        sink.push(cruise, 0.0);
                    }
                    push_turn(sink, turn, d, first ? t.af : 0.0);
                    if (!first) {
                        sink.snap_velocity(c);
                        sink.push(cruise, 0.0);
                        push_two_ramp(sink, change, d_change, t.jmax, t.af);
                    }
                    return true;
                });
            }) && !fit_turn_hold(t, start, rest, turn_build))) && search) {
            // Not expected: the earlier grid search over the cruise velocity.
            ++statistics().fit_grid_searches;
            // The cruise velocity is reachable from both ends within the duration.
            auto reach = [&](double a) {
                return std::min(std::max(t.amax, std::abs(a)) * rest, std::abs(a) * rest + 0.5 * t.jmax * rest * rest);
            };
            const double lo = std::max({-t.vmax, start.v - reach(start.a), t.vf - reach(t.af)});
            const double hi = std::min({t.vmax, start.v + reach(start.a), t.vf + reach(t.af)});
            // A coarse pass first; a finer one when it finds no valid profile.
            for (int samples : {8, 48}) {
                if (find_roots(f, lo, hi, samples, [&](double c) {
                        return try_build([&](ProfileSink& sink) { return shape_cruise(t, start, c, rest, sink); });
                    })) {
                    ++statistics().fit_grid_solved;
                    break;
                }
            }
        }
    } else {
        auto f = [&](double h) {
            StateSink sink{start};
            return shape_hold(t, start, h, rest, sink) ? sink.s.v - t.vf : nan;
        };
        find_roots(f, -t.amax, t.amax, 24, [&](double h) {
            return try_build([&](ProfileSink& sink) { return shape_hold(t, start, h, rest, sink); });
        });
    }
    if (found) profile.duration = duration;  // the same up to rounding
    return found;
}

}  // namespace morvek::timing::detail
