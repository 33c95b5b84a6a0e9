#pragma once

// Closed-form squared distances between the shapes the fast tier handles:
// points, segments (the axes of spheres and capsules) and boxes.

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

namespace morvek::collision {

using Vec3 = Eigen::Vector3d;

inline double clamp01(double value) { return value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value); }

// Point p to segment a-b.
inline double point_segment_sq(const Vec3& p, const Vec3& a, const Vec3& b) {
    const Vec3 d = b - a;
    const double dd = d.squaredNorm();
    const double t = dd > 0.0 ? clamp01((p - a).dot(d) / dd) : 0.0;
    return (a + t * d - p).squaredNorm();
}

// Segment p1-q1 to segment p2-q2 (closest points by clamping the
// parameters of the two lines, one after the other).
inline double segment_segment_sq(const Vec3& p1, const Vec3& q1, const Vec3& p2, const Vec3& q2) {
    const Vec3 d1 = q1 - p1;
    const Vec3 d2 = q2 - p2;
    const Vec3 r = p1 - p2;
    const double a = d1.squaredNorm();
    const double e = d2.squaredNorm();
    const double f = d2.dot(r);
    constexpr double tiny = 1e-24;
    double s = 0.0;
    double t = 0.0;
    if (a <= tiny && e <= tiny) return r.squaredNorm();
    if (a <= tiny) {
        t = clamp01(f / e);
    } else {
        const double c = d1.dot(r);
        if (e <= tiny) {
            s = clamp01(-c / a);
        } else {
            const double b = d1.dot(d2);
            const double denominator = a * e - b * b;
            s = denominator > tiny * (a * e) ? clamp01((b * f - c * e) / denominator) : 0.0;
            t = (b * s + f) / e;
            if (t < 0.0) {
                t = 0.0;
                s = clamp01(-c / a);
            } else if (t > 1.0) {
                t = 1.0;
                s = clamp01((b - c) / a);
            }
        }
    }
    return (p1 + s * d1 - p2 - t * d2).squaredNorm();
}

// Point p (in the box's frame) to the box of half extents h centred on the
// origin.
inline double point_box_sq(const Vec3& p, const Vec3& h) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double excess = std::fabs(p[i]) - h[i];
        if (excess > 0.0) sum += excess * excess;
    }
    return sum;
}

// Segment a-b (in the box's frame) to the box of half extents h centred on
// the origin. The squared distance along the segment is a convex piecewise
// quadratic whose pieces change where a coordinate crosses a face plane:
// each piece is minimised in closed form.
inline double segment_box_sq(const Vec3& a, const Vec3& b, const Vec3& h) {
    const Vec3 d = b - a;
    double breaks[8];
    int count = 0;
    breaks[count++] = 0.0;
    for (int i = 0; i < 3; ++i) {
        if (d[i] == 0.0) continue;
        const double t1 = (-h[i] - a[i]) / d[i];
        const double t2 = (h[i] - a[i]) / d[i];
        if (t1 > 0.0 && t1 < 1.0) breaks[count++] = t1;
        if (t2 > 0.0 && t2 < 1.0) breaks[count++] = t2;
    }
    breaks[count++] = 1.0;
    std::sort(breaks, breaks + count);
    double best = point_box_sq(a, h);
    for (int k = 0; k + 1 < count; ++k) {
        const double lo = breaks[k];
        const double hi = breaks[k + 1];
        if (hi <= lo) continue;
        const double mid = 0.5 * (lo + hi);
        // On this piece each coordinate stays below, inside or above its slab.
        double qa = 0.0;
        double qb = 0.0;
        for (int i = 0; i < 3; ++i) {
            const double x = a[i] + mid * d[i];
            double face;
            if (x > h[i]) {
                face = h[i];
            } else if (x < -h[i]) {
                face = -h[i];
            } else {
                continue;
            }
            qa += d[i] * d[i];
            qb += d[i] * (a[i] - face);
        }
        const double t = qa > 0.0 ? std::clamp(-qb / qa, lo, hi) : lo;
        best = std::min(best, point_box_sq(a + t * d, h));
        if (best == 0.0) break;
    }
    return std::min(best, point_box_sq(b, h));
}

}  // namespace morvek::collision
