#pragma once

// A robot path as a controller follows it: a start joint position and
// joint-space segments to successive goals.

#include <vector>

#include <morvek/trajectory.hpp>

namespace morvek {

struct SegmentCommand {
    std::vector<double> goal;        // [rad]
    double blending = 0.0;           // [m] around the goal
    double max_speed = 1.0;          // relative to the maximum Cartesian speed
    bool is_cartesian_linear = false;
};

struct PathCommand {
    std::vector<double> start;
    std::vector<SegmentCommand> segments;

    // The sum of the Euclidean joint-space distances from the start to the
    // first goal and between successive goals.
    double get_length() const;
    // One entry per segment: the length of the path up to its goal.
    std::vector<double> get_cumulative_lengths() const;

    // The trajectory's sparse waypoints (Trajectory::filter_path) as a path:
    // the first is the start, each further one a segment's goal without
    // blending, at full speed, not Cartesian-linear.
    static PathCommand from_trajectory(const Trajectory& trajectory, const std::vector<double>& max_distance);
};

}  // namespace morvek
