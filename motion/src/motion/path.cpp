/*
 * Builds tool paths from straight and circular segments and evaluates them by a path parameter s.
 * A segment's length is the larger of its travel and rotation_length times its turning angle, so a
 * turn in place still takes up path length. Path joins segments and keeps a running length.
 * from_waypoints puts lines between waypoints and, given a blend radius, replaces each inner
 * corner with a tangent arc. position finds the segment that holds s, and sample_positions steps
 * through the segments at a fixed spacing and ends exactly at the last goal.
 */
#include <morvek/path.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <morvek/error.hpp>

namespace morvek {

namespace {

constexpr const char* kPathError = "path";
constexpr double kPi = 3.14159265358979323846;
// Lengths [m] and angles [rad] below this are zero.
constexpr double kTiny = 1e-9;
// Corner arcs below this radius [m] (as asked, or after fitting between short
// lines) are left out: the corner stays sharp. Far below any tool's
// precision, and far above the rounding of the arc's own geometry.
constexpr double kMinBlendRadius = 1e-6;

using Eigen::Quaterniond;
using Eigen::Vector3d;

// Every input check in this file throws through here, so all path errors carry the same category.
[[noreturn]] void fail(const std::string& message) { throw MorvekError(kPathError, message); }

Vector3d vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

// Normalizing absorbs small drift in a rotation matrix that is not exactly orthonormal.
Quaterniond rotation_of(const Frame& f) {
    Quaterniond q(Eigen::Matrix3d(f.linear()));
    return q.normalized();
}

Frame pose(const Quaterniond& q, const Vector3d& p) {
    Frame f;
    f.linear() = q.toRotationMatrix();
    f.translation() = p;
    return f;
}

// Rejects NaN or infinite values in any entry of the frame's matrix.
bool finite(const Frame& f) { return f.matrix().allFinite(); }

// Example with rotation_length 1: 0.2 m of travel with a 0.5 rad turn gives max(0.2, 0.5) = 0.5,
// so the larger of the two parts sets the length.
double combined(double translation, double rotation) {
    return std::max(translation, PathSegment::rotation_length * rotation);
}

// Fraction of a segment of length `length` at s, clamped into [0, 1].
double fraction(double s, double length) {
    // The negated test also catches NaN. A zero-length segment answers its start for every s.
    if (!(length > 0.0)) return 0.0;
    return std::clamp(s / length, 0.0, 1.0);
}

}  // namespace

// --- LinearPath --------------------------------------------------------------

LinearPath::LinearPath(const Frame& start, const Frame& goal) : start(start), goal(goal) {
    if (!finite(start) || !finite(goal)) fail("The poses of a linear path must be finite.");
}

double LinearPath::length() const {
    return combined(start.translational_distance(goal), start.angular_distance(goal));
}

// An s beyond either end is clamped to the start or goal pose, never extrapolated.
Frame LinearPath::position(double s) const { return start.interpolate(fraction(s, length()), goal); }

// --- CircularPath ------------------------------------------------------------

namespace {

// Circle geometry taken from a CircularPath: the start point is center + along + radial, and
// turning radial about axis traces the arc.
struct Arc {
    Vector3d center;
    Vector3d axis;    // unit
    Vector3d radial;  // from the axis to the start, perpendicular to it
    Vector3d along;   // the start's offset along the axis
    double radius;
};

// Validates and decomposes on every call, so length and position repeat these checks. The start's
// offset from the centre splits into a part along the axis, which stays constant so the circle is
// lifted off the centre's plane, and a perpendicular radial part whose norm is the radius.
Arc arc_of(const CircularPath& c) {
    const Vector3d n = vec(c.normal);
    const Vector3d center = vec(c.center);
    if (!n.allFinite() || !center.allFinite() || !std::isfinite(c.theta) || !finite(c.start)) {
        fail("The values of a circular path must be finite.");
    }
    if (n.norm() < kTiny) fail("The normal of a circular path must not be zero.");
    Arc arc;
    arc.center = center;
    arc.axis = n.normalized();
    const Vector3d offset = c.start.translation() - center;
    arc.along = arc.axis * arc.axis.dot(offset);
    arc.radial = offset - arc.along;
    arc.radius = arc.radial.norm();
    if (arc.radius < kTiny) fail("The start of a circular path must not lie on the axis of its circle.");
    return arc;
}

Quaterniond goal_rotation_of(const CircularPath& c) {
    const auto& g = *c.goal_orientation;
    Quaterniond q(g[0], g[1], g[2], g[3]);
    // Stored as w, x, y, z. A zero or non-finite quaternion is rejected before normalizing.
    if (!q.coeffs().allFinite() || q.norm() < kTiny) fail("The goal orientation of a circular path must be a rotation.");
    return q.normalized();
}

// With the tool turning with the arc, the goal orientation is reached by a
// correction applied uniformly in the turning frame: this rotation.
Quaterniond turned_correction(const CircularPath& c, const Vector3d& axis) {
    // At t = 1 the arc's own turn by theta cancels the -theta here, so position lands exactly on
    // the goal orientation.
    return Quaterniond(Eigen::AngleAxisd(-c.theta, axis)) * goal_rotation_of(c);
}

// The angle the tool turns through along the arc.
double arc_rotation(const CircularPath& c, const Vector3d& axis) {
    const Quaterniond q0 = rotation_of(c.start);
    if (c.keep_tool_to_surface_orientation) {
        // Turning along, the tool rotates by |theta| plus the angle from the start to the
        // correction.
        return std::abs(c.theta) + (c.goal_orientation ? q0.angularDistance(turned_correction(c, axis)) : 0.0);
    }
    // Not turning along, only a given goal orientation rotates the tool; without one the
    // orientation stays fixed and this angle is zero.
    return c.goal_orientation ? q0.angularDistance(goal_rotation_of(c)) : 0.0;
}

}  // namespace

CircularPath::CircularPath(const Frame& start, double theta, const std::array<double, 3>& center,
                           const std::array<double, 3>& normal, bool keep_tool_to_surface_orientation)
    : start(start), theta(theta), center(center), normal(normal),
      keep_tool_to_surface_orientation(keep_tool_to_surface_orientation) {
    // Called only to validate: arc_of throws on bad values, and its result is discarded.
    arc_of(*this);
}

CircularPath::CircularPath(const Frame& start, const Frame& goal, const std::array<double, 3>& center,
                           bool keep_tool_to_surface_orientation)
    : start(start), center(center), keep_tool_to_surface_orientation(keep_tool_to_surface_orientation) {
    const Vector3d c = vec(center);
    if (!finite(start) || !finite(goal) || !c.allFinite()) fail("The values of a circular path must be finite.");
    const Vector3d a = start.translation() - c;
    const Vector3d b = goal.translation() - c;
    // The normal is a × b, so the arc always takes the short way round and theta lies strictly
    // between 0 and π.
    const Vector3d n = a.cross(b);
    // Tolerances scale with the radius (at least 1), so large and small circles are judged alike.
    // Collinear includes a goal opposite the start, where the plane is undefined.
    const double scale = std::max({1.0, a.norm(), b.norm()});
    if (n.norm() < kTiny * scale * scale) {
        fail("The start, goal and centre of a circular path must not be collinear.");
    }
    // Example: at a radius of 2 m, the start and goal distances may differ by up to 2e-6 m.
    if (std::abs(a.norm() - b.norm()) > 1e-6 * scale) {
        fail("The goal of a circular path must be as far from the centre as the start.");
    }
    const Vector3d axis = n.normalized();
    normal = {axis.x(), axis.y(), axis.z()};
    // The atan2 of |a × b| and a·b is the angle between a and b, and it stays accurate near 0 and
    // π.
    theta = std::atan2(n.norm(), a.dot(b));
    const Quaterniond q = rotation_of(goal);
    // The goal's position is not stored: the arc ends where theta carries the start, which matches
    // the goal within the tolerance above.
    goal_orientation = std::array<double, 4>{q.w(), q.x(), q.y(), q.z()};
}

double CircularPath::radius() const { return arc_of(*this).radius; }

double CircularPath::length() const {
    const Arc arc = arc_of(*this);
    return combined(arc.radius * std::abs(theta), arc_rotation(*this, arc.axis));
}

Frame CircularPath::position(double s) const {
    const Arc arc = arc_of(*this);
    // Same formula as length(), so s maps to the same fraction.
    const double len = combined(arc.radius * std::abs(theta), arc_rotation(*this, arc.axis));
    const double t = fraction(s, len);
    const Eigen::AngleAxisd turn(t * theta, arc.axis);
    // The offset along the axis stays fixed while the radial part turns.
    const Vector3d p = arc.center + arc.along + turn * arc.radial;
    const Quaterniond q0 = rotation_of(start);
    Quaterniond q = q0;
    if (keep_tool_to_surface_orientation) {
        // The arc's turn is applied on top of the slerp towards the correction, so the tool keeps
        // its pose relative to the arc while the correction is blended in.
        q = Quaterniond(turn) * (goal_orientation ? q0.slerp(t, turned_correction(*this, arc.axis)) : q0);
    } else if (goal_orientation) {
        q = q0.slerp(t, goal_rotation_of(*this));
    }
    return pose(q.normalized(), p);
}

// Evaluated rather than stored, so it is where the arc actually ends, which can differ slightly
// from a goal Frame given to the constructor.
Frame CircularPath::goal_pose() const { return position(length()); }

// --- Path --------------------------------------------------------------------

Path::Path(std::shared_ptr<LinearPath> segment) {
    // The cached length; position and sample_positions recompute the total from the segments, and
    // sample_positions overwrites it.
    length = segment->length();
    segments.push_back(std::move(segment));
}

Path::Path(std::shared_ptr<CircularPath> segment) {
    length = segment->length();
    segments.push_back(std::move(segment));
}

Path Path::operator+(const Path& other) const {
    Path result = *this;
    result += other;
    return result;
}

Path& Path::operator+=(const Path& other) {
    // The segments are shared, not copied: both paths then point to the same segment objects.
    segments.insert(segments.end(), other.segments.begin(), other.segments.end());
    length += other.length;
    return *this;
}

Path Path::from_waypoints(const std::vector<Frame>& waypoints, const std::optional<double>& blend_radius,
                          bool keep_tool_to_surface_orientation) {
    const std::size_t n = waypoints.size();
    if (n < 2) fail("A path needs at least two waypoints.");
    for (const Frame& w : waypoints) {
        if (!finite(w)) fail("The waypoints of a path must be finite.");
    }
    // No blend radius means 0: sharp corners, with plain lines between consecutive waypoints.
    const double radius = blend_radius.value_or(0.0);
    if (!(radius >= 0.0) || !std::isfinite(radius)) fail("The blend radius must be a finite number of at least 0.");
    for (std::size_t i = 1; i < n; ++i) {
        // Only a pair equal in both position and orientation is rejected; a turn in place is still
        // a valid line.
        if (waypoints[i - 1].translational_distance(waypoints[i]) < kTiny &&
            waypoints[i - 1].angular_distance(waypoints[i]) < kTiny) {
            fail("Waypoints " + std::to_string(i - 1) + " and " + std::to_string(i) + " of a path coincide.");
        }
    }

    Path path;
    // Keeps path.length equal to the sum of the lengths of the added segments.
    auto add = [&path](std::shared_ptr<PathSegment> segment) {
        path.length += segment->length();
        path.segments.push_back(std::move(segment));
    };
    // current is where the last added segment ends; after a blend it is the arc's end, not the
    // waypoint.
    Frame current = waypoints[0];
    // Each inner waypoint is a corner; the first and last waypoints are never blended.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const Frame& prev = waypoints[i - 1];
        const Frame& corner = waypoints[i];
        const Frame& next = waypoints[i + 1];
        const Vector3d in = corner.translation() - prev.translation();
        const Vector3d out = next.translation() - corner.translation();
        const double in_len = in.norm();
        const double out_len = out.norm();
        bool blended = false;
        // A corner next to a zero-length line (a turn in place) has no direction, so it stays
        // sharp.
        if (radius > 0.0 && in_len >= kTiny && out_len >= kTiny) {
            const Vector3d u = in / in_len;
            const Vector3d v = out / out_len;
            // The angle between the incoming and outgoing directions: 0 going straight on, π
            // reversing.
            const double turn = std::atan2(u.cross(v).norm(), u.dot(v));
            if (turn > kPi - 1e-6) fail("Waypoint " + std::to_string(i) + " turns fully back and cannot be blended.");
            // The arc touches both lines at `cut` from the corner; it may use
            // at most half of each neighbouring segment.
            const double half_turn = std::tan(turn / 2.0);
            // Example: radius 0.1 m at a 90° corner gives tan 45° = 1 and cut 0.1 m. With lines of
            // 0.12 m and 0.5 m, the cut is capped at 0.06 m and the arc shrinks to r = 0.06 m.
            const double cut = std::min(radius * half_turn, std::min(in_len, out_len) / 2.0);
            const double r = cut / half_turn;
            // A turn at or below kTiny is straight on, where half_turn is near 0 and r
            // degenerates, so the corner stays a line.
            if (turn > kTiny && r >= kMinBlendRadius) {
                const Vector3d entry_p = corner.translation() - u * cut;
                const Vector3d axis = u.cross(v).normalized();
                // axis × u is the part of v perpendicular to u, so the centre lies r from the
                // entry point on the inner side of the turn.
                const Vector3d centre = entry_p + axis.cross(u) * r;
                // Orientations where the arc meets the lines, as on the lines:
                // the arc ends at the exit's, so no line has to turn back.
                const Frame entry = prev.interpolate(1.0 - cut / in_len, corner);
                const Frame exit = corner.interpolate(cut / out_len, next);
                // Skipped when the previous arc already ends here, as when two cuts each take
                // exactly half of the shared line.
                if (entry.translational_distance(current) >= kTiny || entry.angular_distance(current) >= kTiny) {
                    add(std::make_shared<LinearPath>(current, entry));
                }
                // A positive theta about axis = u × v turns the arc from u toward v.
                auto arc = std::make_shared<CircularPath>(entry, turn,
                                                          std::array<double, 3>{centre.x(), centre.y(), centre.z()},
                                                          std::array<double, 3>{axis.x(), axis.y(), axis.z()},
                                                          keep_tool_to_surface_orientation);
                const Quaterniond q = rotation_of(exit);
                // Set after construction, so the constructor's check never sees it;
                // goal_rotation_of validates it when it is used.
                arc->goal_orientation = std::array<double, 4>{q.w(), q.x(), q.y(), q.z()};
                // The next segment starts at the arc's evaluated end rather than at exit, so
                // rounding leaves no gap.
                current = arc->goal_pose();
                add(std::move(arc));
                blended = true;
            }
        }
        if (!blended) {
            add(std::make_shared<LinearPath>(current, corner));
            current = corner;
        }
    }
    // Closes with a line to the last waypoint unless current already equals it.
    if (waypoints[n - 1].translational_distance(current) >= kTiny ||
        waypoints[n - 1].angular_distance(current) >= kTiny) {
        add(std::make_shared<LinearPath>(current, waypoints[n - 1]));
    }
    // Segments that are each finite can still add up to an infinite length.
    if (!std::isfinite(path.length)) fail("The waypoints of a path lie too far apart: its length is not finite.");
    return path;
}

Frame Path::position(double s) const {
    if (segments.empty()) fail("An empty path has no positions.");
    if (!std::isfinite(s)) fail("The path parameter must be a finite number.");
    // Recomputed from the segments rather than the cached length, so it always matches what the
    // loop below walks.
    double total = 0.0;
    for (const auto& segment : segments) total += segment->length();
    // Example: a 5 m path accepts s from -5e-9 to 5 + 5e-9; the segment clamps the small
    // overshoot.
    const double slack = kTiny * std::max(1.0, total);
    if (s < -slack || s > total + slack) {
        fail("The path parameter " + std::to_string(s) + " lies outside 0 to the path's length " +
             std::to_string(total) + ".");
    }
    double offset = 0.0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const double len = segments[i]->length();
        // An s on a boundary goes to the earlier segment; the last segment takes any remainder,
        // including slack past the end.
        if (s <= offset + len || i + 1 == segments.size()) return segments[i]->position(s - offset);
        offset += len;
    }
    return segments.back()->goal_pose();  // not reached
}

std::vector<Frame> Path::sample_positions(double velocity, double delta_time) {
    if (!(velocity > 0.0) || !std::isfinite(velocity)) fail("The velocity must be a positive finite number.");
    if (!(delta_time > 0.0) || !std::isfinite(delta_time)) fail("The time step must be a positive finite number.");
    if (segments.empty()) fail("An empty path has no positions.");
    std::vector<double> lengths;
    lengths.reserve(segments.size());
    // Also refreshes the cached length.
    length = 0.0;
    for (const auto& segment : segments) {
        lengths.push_back(segment->length());
        length += lengths.back();
    }
    const double step = velocity * delta_time;
    // Example: a 1 m path at 0.5 m/s with a 0.01 s time step gives a step of 0.005 m and 200
    // steps.
    const double steps = length / step;
    // The cap counts steps (one pose more); a rounding error does not pass it.
    if (!(steps <= static_cast<double>(max_samples) * (1.0 + 1e-12))) {
        fail("Sampling the path would take more than " + std::to_string(max_samples) +
             " steps; use a larger velocity or time step.");
    }
    // Samples at k * step for k * step < length (less a rounding margin), then the goal.
    const auto count = static_cast<std::size_t>(std::ceil(steps - 1e-9));
    std::vector<Frame> result;
    result.reserve(count + 1);
    std::size_t index = 0;
    double offset = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const double s = static_cast<double>(k) * step;
        // index only moves forward because s rises; a sample on a boundary stays in the earlier
        // segment.
        while (index + 1 < segments.size() && s > offset + lengths[index]) {
            offset += lengths[index];
            ++index;
        }
        result.push_back(segments[index]->position(s - offset));
    }
    // The goal is appended exactly, so the last pose is the path's end whatever the step.
    result.push_back(segments.back()->goal_pose());
    return result;
}

}  // namespace morvek
