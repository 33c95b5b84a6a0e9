/*
 * Builds and measures a joint-space path made of a start and segment goals. get_cumulative_lengths
 * sums the Euclidean distances between consecutive points, and get_length takes the last of these
 * sums. from_trajectory turns the waypoints kept by Trajectory::filter_path into the start and one
 * segment per later waypoint.
 */
#include <morvek/path_command.hpp>

#include <cmath>
#include <string>

#include <morvek/error.hpp>

namespace morvek {

std::vector<double> PathCommand::get_cumulative_lengths() const {
    std::vector<double> lengths;
    lengths.reserve(segments.size());
    const std::vector<double>* from = &start;
    double total = 0.0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::vector<double>& goal = segments[i].goal;
        // Each goal is compared with the point before it, so every goal must hold as many values
        // as the start.
        if (goal.size() != from->size()) {
            throw MorvekError("path", "The goal of segment " + std::to_string(i) + " holds " +
                                          std::to_string(goal.size()) + " values, the start " +
                                          std::to_string(start.size()) + ".");
        }
        double squared = 0.0;
        // For example, a start {0, 0} and goals {3, 4} and {3, 4} give the lengths {5, 5}.
        for (std::size_t j = 0; j < goal.size(); ++j) squared += (goal[j] - (*from)[j]) * (goal[j] - (*from)[j]);
        total += std::sqrt(squared);
        lengths.push_back(total);
        from = &goal;
    }
    return lengths;
}

double PathCommand::get_length() const {
    const std::vector<double> lengths = get_cumulative_lengths();
    // A path with no segments has length 0.
    return lengths.empty() ? 0.0 : lengths.back();
}

PathCommand PathCommand::from_trajectory(const Trajectory& trajectory, const std::vector<double>& max_distance) {
    std::vector<std::vector<double>> waypoints = trajectory.filter_path(max_distance);
    if (waypoints.empty()) throw MorvekError("trajectory", "The trajectory has no steps.");
    PathCommand path;
    path.start = std::move(waypoints.front());
    // waypoints is not empty here, so size() - 1 cannot wrap.
    path.segments.reserve(waypoints.size() - 1);
    for (std::size_t i = 1; i < waypoints.size(); ++i) {
        SegmentCommand segment;
        segment.goal = std::move(waypoints[i]);
        path.segments.push_back(std::move(segment));
    }
    return path;
}

}  // namespace morvek
