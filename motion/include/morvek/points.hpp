#pragma once

// The points a motion starts at, passes or ends at: exact joint-space and
// Cartesian waypoints, regions of each kind, one point per robot, and the
// unions that motion requests take.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <morvek/alternatives.hpp>
#include <morvek/element.hpp>
#include <morvek/frame.hpp>

namespace morvek {

// A point in a robot's joint space: position, velocity and acceleration,
// one value per degree of freedom.
struct Waypoint : public Element {
    std::vector<double> position;
    std::vector<double> velocity;
    std::vector<double> acceleration;

    Waypoint() = default;
    // Velocity and acceleration are zeros, as many as the position has values.
    // The constructors refuse (MorvekError "waypoint") a velocity or
    // acceleration list that is neither empty (zeros) nor one value per joint.
    explicit Waypoint(const std::vector<double>& position);
    Waypoint(const std::vector<double>& position, const std::vector<double>& velocity);
    Waypoint(const std::vector<double>& position, const std::vector<double>& velocity,
             const std::vector<double>& acceleration);

    // True when `other` is this point: equal lengths and every position,
    // velocity and acceleration value within `point_tolerance` of this one's
    // (an empty velocity or acceleration list counts as zeros).
    bool is_within(const Waypoint& other) const;

    static constexpr double point_tolerance = 1e-9;
};

// A point in Cartesian space: a pose and its velocity and acceleration as
// frames (the identity is no motion), with an optional joint configuration
// that seeds inverse kinematics.
struct CartesianWaypoint : public Element {
    Frame position;
    Frame velocity;
    Frame acceleration;
    std::optional<std::vector<double>> reference_config;

    CartesianWaypoint() = default;
    explicit CartesianWaypoint(const Frame& position,
                               const std::optional<std::vector<double>>& reference_config = std::nullopt);
    CartesianWaypoint(const Frame& position, const Frame& velocity,
                      const std::optional<std::vector<double>>& reference_config = std::nullopt);
    CartesianWaypoint(const Frame& position, const Frame& velocity, const Frame& acceleration,
                      const std::optional<std::vector<double>>& reference_config = std::nullopt);

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Bounds on a robot's joint position, velocity and acceleration, per joint.
// An empty bound list does not constrain.
struct Region : public Element {
    std::vector<double> min_position;
    std::vector<double> max_position;
    std::vector<double> min_velocity;
    std::vector<double> max_velocity;
    std::vector<double> min_acceleration;
    std::vector<double> max_acceleration;

    Region() = default;
    // Velocity and acceleration stay unbounded (empty). The constructors
    // refuse (MorvekError "region") bound lists of different lengths; an
    // empty list (no bound) goes with any length.
    Region(const std::vector<double>& min_position, const std::vector<double>& max_position);
    Region(const std::vector<double>& min_position, const std::vector<double>& max_position,
           const std::vector<double>& min_velocity, const std::vector<double>& max_velocity,
           const std::vector<double>& min_acceleration, const std::vector<double>& max_acceleration);

    // True when every value of the waypoint lies within its closed bounds
    // (an empty velocity or acceleration of the waypoint counts as zeros).
    // Throws MorvekError("region", ...) when a non-empty bound list's length
    // differs from the waypoint's number of joints.
    bool is_within(const Waypoint& other) const;
};

// One corner of a Cartesian region: a position and two rotations (yaw
// `gamma` about z, roll `alpha` about x).
struct CartesianRegionBound {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double gamma = 0.0;
    double alpha = 0.0;
};

// Bounds on a pose and its Cartesian velocity and acceleration. Bounds a
// constructor does not take are zero (no motion).
struct CartesianRegion : public Element {
    CartesianRegionBound min_position;
    CartesianRegionBound max_position;
    CartesianRegionBound min_velocity;
    CartesianRegionBound max_velocity;
    CartesianRegionBound min_acceleration;
    CartesianRegionBound max_acceleration;
    std::optional<std::vector<double>> reference_config;

    CartesianRegion() = default;
    CartesianRegion(const CartesianRegionBound& min_position, const CartesianRegionBound& max_position,
                    const std::optional<std::vector<double>>& reference_config = std::nullopt);
    CartesianRegion(const CartesianRegionBound& min_position, const CartesianRegionBound& max_position,
                    const CartesianRegionBound& min_velocity, const CartesianRegionBound& max_velocity,
                    const std::optional<std::vector<double>>& reference_config = std::nullopt);
    CartesianRegion(const CartesianRegionBound& min_position, const CartesianRegionBound& max_position,
                    const CartesianRegionBound& min_velocity, const CartesianRegionBound& max_velocity,
                    const CartesianRegionBound& min_acceleration, const CartesianRegionBound& max_acceleration,
                    const std::optional<std::vector<double>>& reference_config = std::nullopt);
};

namespace points {

// One point per robot, keyed by the robot's name (one entry per name).
template <typename... Points>
struct RobotMap : public std::map<std::string, std::variant<Points...>> {
    using std::map<std::string, std::variant<Points...>>::map;
};

}  // namespace points

using MultiRobotPoint = points::RobotMap<std::vector<double>, Waypoint, CartesianWaypoint>;

// The points a motion must pass exactly: a joint list, a waypoint, a
// Cartesian waypoint or one point per robot, in this order (the order in
// which Python values are matched).
using ExactWaypoint = std::variant<std::vector<double>, Waypoint, CartesianWaypoint, MultiRobotPoint>;

// Start and goal points: every exact point, then the regions.
using WaypointOrRegion = extended_variant_t<ExactWaypoint, Region, CartesianRegion>;

}  // namespace morvek
