#pragma once

// Cartesian tool paths: straight and circular segments, and paths joining
// them, parameterised by a path length s that combines translation and
// rotation (see `rotation_length`).

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <morvek/frame.hpp>

namespace morvek {

// A piece of a path. Its pose moves uniformly with s in [0, length()].
class PathSegment {
public:
    virtual ~PathSegment() = default;

    // The segment's length: the larger of its translational length [m] and
    // `rotation_length` times its rotation angle [rad]. Throws MorvekError
    // ("path", ...) when the segment's fields are degenerate.
    virtual double length() const = 0;
    // The pose at s in [0, length()] (s is clamped into that range).
    virtual Frame position(double s) const = 0;
    virtual Frame start_pose() const = 0;
    virtual Frame goal_pose() const = 0;

    // Metres of path per radian of rotation: a pure rotation of 1 rad is a
    // path of 0.1 m, so a path that only turns the tool still has a length.
    static constexpr double rotation_length = 0.1;
};

// Straight in position, slerp (shortest arc) in orientation.
class LinearPath : public PathSegment {
public:
    Frame start;
    Frame goal;

    LinearPath(const Frame& start, const Frame& goal);

    double length() const override;
    Frame position(double s) const override;
    Frame start_pose() const override { return start; }
    Frame goal_pose() const override { return goal; }

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// An arc: the start position turned by `theta` [rad] about the axis through
// `center` along `normal` (right-handed). With
// `keep_tool_to_surface_orientation` the tool turns with the arc (and, when
// there is a `goal_orientation`, a correction spread uniformly over the arc
// in the turning frame brings it to that orientation); without it the
// orientation slerps from the start's to `goal_orientation`, or stays the
// start's when there is none.
class CircularPath : public PathSegment {
public:
    Frame start;
    double theta = 0.0;
    std::array<double, 3> center{};
    std::array<double, 3> normal{0.0, 0.0, 1.0};
    bool keep_tool_to_surface_orientation = true;
    // Orientation at the end of the arc, as a quaternion (w, x, y, z); set by
    // the goal constructor and by blends.
    std::optional<std::array<double, 4>> goal_orientation;

    // Throws MorvekError("path", ...) for a zero normal, a start on the axis
    // or a non-finite value.
    CircularPath(const Frame& start, double theta, const std::array<double, 3>& center,
                 const std::array<double, 3>& normal, bool keep_tool_to_surface_orientation = true);
    // The shorter arc (below half a turn) from start to goal's position about
    // `center`, in the plane of the three points, ending at the goal's
    // orientation. Throws
    // MorvekError("path", ...) when the three points are collinear or the
    // goal is not on the start's circle.
    CircularPath(const Frame& start, const Frame& goal, const std::array<double, 3>& center,
                 bool keep_tool_to_surface_orientation = true);

    double length() const override;
    Frame position(double s) const override;
    Frame start_pose() const override { return start; }
    Frame goal_pose() const override;

    // The radius of the arc (distance of the start from the axis).
    double radius() const;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Segments in order, with the overall length.
class Path {
public:
    std::vector<std::shared_ptr<PathSegment>> segments;
    double length = 0.0;

    Path() = default;
    explicit Path(std::shared_ptr<LinearPath> segment);
    explicit Path(std::shared_ptr<CircularPath> segment);

    // Straight segments between consecutive waypoints; with a positive blend
    // radius each inner corner is replaced by a tangent arc of that radius,
    // reduced where its ends would pass the middle of a neighbouring segment.
    // Throws MorvekError("path", ...) for fewer than two waypoints, two
    // consecutive equal waypoints, a negative radius, or a blended corner
    // that turns fully back.
    static Path from_waypoints(const std::vector<Frame>& waypoints, const std::optional<double>& blend_radius,
                               bool keep_tool_to_surface_orientation = true);

    // This path's segments, then other's (the segments are shared).
    Path operator+(const Path& other) const;
    Path& operator+=(const Path& other);

    // The pose at path length s in [0, length]; s outside that range by more
    // than a rounding error throws MorvekError("path", ...), as does an
    // empty path.
    Frame position(double s) const;

    // Poses spaced by velocity * delta_time along the path, from the start,
    // with the goal as the last pose. Recomputes `length` from the segments
    // first. Throws MorvekError("path", ...) for a non-positive or non-finite
    // velocity or time step, an empty path, or more than `max_samples` steps
    // (length / (velocity * delta_time)).
    std::vector<Frame> sample_positions(double velocity, double delta_time);

    static constexpr std::size_t max_samples = 1'000'000;
};

}  // namespace morvek
