/*
 * Builds joint-space and Cartesian waypoints and regions, and tests whether a joint waypoint
 * matches another waypoint or lies inside a region. An empty velocity or acceleration list reads
 * as all zeros, and an empty bound list leaves that quantity unbounded. Shapes are checked in two
 * places: constructors require consistent list lengths within one object, and is_within checks the
 * lists against the joint count of the waypoint being compared. The Cartesian types only store
 * their values here.
 */
#include <morvek/points.hpp>

#include <cmath>
#include <string>
#include <utility>

#include <morvek/error.hpp>

namespace morvek {

namespace {

// Value i of a velocity or acceleration list; an empty list is all zeros.
double value_or_zero(const std::vector<double>& values, std::size_t i) { return values.empty() ? 0.0 : values[i]; }

// Empty fits any size, in line with how value_or_zero reads it.
bool fits(const std::vector<double>& values, std::size_t size) { return values.empty() || values.size() == size; }

// A region's bounds say nothing about the joint count until a waypoint is compared, so sizes are
// checked here against that waypoint.
void check_bounds(const std::vector<double>& bounds, std::size_t joints, const char* what) {
    if (!bounds.empty() && bounds.size() != joints) {
        throw MorvekError("region", std::string("the region has ") + std::to_string(bounds.size()) + " " + what +
                                        " bounds, but the waypoint has " + std::to_string(joints) + " joints");
    }
}

// Are the values (zeros when empty) within the bounds (none when empty)?
bool within(const std::vector<double>& values, const std::vector<double>& lower, const std::vector<double>& upper,
            std::size_t joints) {
    for (std::size_t i = 0; i < joints; ++i) {
        const double value = value_or_zero(values, i);
        // The negated comparisons make a NaN value fail any bound that is present.
        if (!lower.empty() && !(value >= lower[i])) return false;
        if (!upper.empty() && !(value <= upper[i])) return false;
    }
    return true;
}

// The shape rule of waypoints: velocity and acceleration empty or one value per joint.
void check_waypoint(const Waypoint& w) {
    for (const auto& [list, what] : {std::pair{&w.velocity, "velocity"}, std::pair{&w.acceleration, "acceleration"}}) {
        if (!fits(*list, w.position.size())) {
            throw MorvekError("waypoint", std::string("the ") + what + " has " + std::to_string(list->size()) +
                                              " values, the position " + std::to_string(w.position.size()) +
                                              " (give one value per joint, or none for zeros)");
        }
    }
}

// The shape rule of regions: every bound list that is not empty has one length.
void check_region(const Region& r) {
    // Each nonempty list is compared with the first nonempty one, and the error names both.
    // Example: 6 minimum position bounds and 7 maximum velocity bounds throw.
    const std::pair<const std::vector<double>*, const char*> lists[] = {
        {&r.min_position, "minimum position"}, {&r.max_position, "maximum position"},
        {&r.min_velocity, "minimum velocity"}, {&r.max_velocity, "maximum velocity"},
        {&r.min_acceleration, "minimum acceleration"}, {&r.max_acceleration, "maximum acceleration"}};
    const std::pair<const std::vector<double>*, const char*>* first = nullptr;
    for (const auto& entry : lists) {
        if (entry.first->empty()) continue;
        if (!first) {
            first = &entry;
        } else if (entry.first->size() != first->first->size()) {
            throw MorvekError("region", std::string("the ") + entry.second + " bounds have " +
                                            std::to_string(entry.first->size()) + " values, the " + first->second +
                                            " bounds " + std::to_string(first->first->size()));
        }
    }
}

}  // namespace

// The lists are filled with zeros to the position's size, so they always fit and no check is
// needed.
Waypoint::Waypoint(const std::vector<double>& position)
    : position(position), velocity(position.size(), 0.0), acceleration(position.size(), 0.0) {}

Waypoint::Waypoint(const std::vector<double>& position, const std::vector<double>& velocity)
    : position(position), velocity(velocity), acceleration(position.size(), 0.0) {
    check_waypoint(*this);
}

Waypoint::Waypoint(const std::vector<double>& position, const std::vector<double>& velocity,
                   const std::vector<double>& acceleration)
    : position(position), velocity(velocity), acceleration(acceleration) {
    check_waypoint(*this);
}

bool Waypoint::is_within(const Waypoint& other) const {
    const std::size_t joints = position.size();
    // Size mismatches return false instead of throwing, so any two waypoints can be compared.
    if (other.position.size() != joints) return false;
    for (const auto* list : {&velocity, &acceleration, &other.velocity, &other.acceleration}) {
        if (!fits(*list, joints)) return false;
    }
    for (std::size_t i = 0; i < joints; ++i) {
        // Each value must be within point_tolerance of this waypoint's value, joint by joint, and
        // a NaN always fails. Example with point_tolerance 0.01: positions 1.000 and 1.009 match,
        // 1.000 and 1.011 do not.
        if (!(std::fabs(other.position[i] - position[i]) <= point_tolerance)) return false;
        if (!(std::fabs(value_or_zero(other.velocity, i) - value_or_zero(velocity, i)) <= point_tolerance)) return false;
        if (!(std::fabs(value_or_zero(other.acceleration, i) - value_or_zero(acceleration, i)) <= point_tolerance)) {
            return false;
        }
    }
    return true;
}

// Only the position and reference configuration are set; velocity and acceleration are not set
// here.
CartesianWaypoint::CartesianWaypoint(const Frame& position, const std::optional<std::vector<double>>& reference_config)
    : position(position), reference_config(reference_config) {}

CartesianWaypoint::CartesianWaypoint(const Frame& position, const Frame& velocity,
                                     const std::optional<std::vector<double>>& reference_config)
    : position(position), velocity(velocity), reference_config(reference_config) {}

CartesianWaypoint::CartesianWaypoint(const Frame& position, const Frame& velocity, const Frame& acceleration,
                                     const std::optional<std::vector<double>>& reference_config)
    : position(position), velocity(velocity), acceleration(acceleration), reference_config(reference_config) {}

Region::Region(const std::vector<double>& min_position, const std::vector<double>& max_position)
    : min_position(min_position), max_position(max_position) {
    check_region(*this);
}

Region::Region(const std::vector<double>& min_position, const std::vector<double>& max_position,
               const std::vector<double>& min_velocity, const std::vector<double>& max_velocity,
               const std::vector<double>& min_acceleration, const std::vector<double>& max_acceleration)
    : min_position(min_position),
      max_position(max_position),
      min_velocity(min_velocity),
      max_velocity(max_velocity),
      min_acceleration(min_acceleration),
      max_acceleration(max_acceleration) {
    check_region(*this);
}

// Unlike Waypoint::is_within, a size mismatch throws here instead of returning false.
bool Region::is_within(const Waypoint& other) const {
    const std::size_t joints = other.position.size();
    check_bounds(min_position, joints, "minimum position");
    check_bounds(max_position, joints, "maximum position");
    check_bounds(min_velocity, joints, "minimum velocity");
    check_bounds(max_velocity, joints, "maximum velocity");
    check_bounds(min_acceleration, joints, "minimum acceleration");
    check_bounds(max_acceleration, joints, "maximum acceleration");
    if (!fits(other.velocity, joints) || !fits(other.acceleration, joints)) {
        throw MorvekError("region", "the waypoint's velocity or acceleration does not have one value per joint");
    }
    // A waypoint with an empty velocity list is checked as zeros, so velocity bounds that exclude
    // 0 reject it.
    return within(other.position, min_position, max_position, joints) &&
           within(other.velocity, min_velocity, max_velocity, joints) &&
           within(other.acceleration, min_acceleration, max_acceleration, joints);
}

// The Cartesian bounds are stored as given, with no check of their shape or order.
CartesianRegion::CartesianRegion(const CartesianRegionBound& min_position, const CartesianRegionBound& max_position,
                                 const std::optional<std::vector<double>>& reference_config)
    : min_position(min_position), max_position(max_position), reference_config(reference_config) {}

CartesianRegion::CartesianRegion(const CartesianRegionBound& min_position, const CartesianRegionBound& max_position,
                                 const CartesianRegionBound& min_velocity, const CartesianRegionBound& max_velocity,
                                 const std::optional<std::vector<double>>& reference_config)
    : min_position(min_position),
      max_position(max_position),
      min_velocity(min_velocity),
      max_velocity(max_velocity),
      reference_config(reference_config) {}

CartesianRegion::CartesianRegion(const CartesianRegionBound& min_position, const CartesianRegionBound& max_position,
                                 const CartesianRegionBound& min_velocity, const CartesianRegionBound& max_velocity,
                                 const CartesianRegionBound& min_acceleration,
                                 const CartesianRegionBound& max_acceleration,
                                 const std::optional<std::vector<double>>& reference_config)
    : min_position(min_position),
      max_position(max_position),
      min_velocity(min_velocity),
      max_velocity(max_velocity),
      min_acceleration(min_acceleration),
      max_acceleration(max_acceleration),
      reference_config(reference_config) {}

}  // namespace morvek
