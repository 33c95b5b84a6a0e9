#pragma once

// Random points drawn uniformly from regions, reproducible from a seed.

#include <cstdint>
#include <random>

#include <morvek/points.hpp>

namespace morvek {

class Sampler {
public:
    // Seeded with one value from std::random_device.
    Sampler();
    // Seeded with `seed` modulo 2^32.
    explicit Sampler(std::uint64_t seed);

    // One value per joint of the region, drawn position, velocity,
    // acceleration for each joint in turn. Throws MorvekError("region", ...)
    // for bound lists of another length than min_position (an empty velocity
    // or acceleration bound list counts as zeros).
    Waypoint sample(const Region& region);
    // Fifteen values: position, velocity and acceleration bounds, each x, y,
    // z, gamma, alpha; the position is placed in the region's origin.
    CartesianWaypoint sample(const CartesianRegion& region);

    // A value between `min` and `max` from two engine outputs.
    double draw(double min, double max);

private:
    std::mt19937 engine_;
};

}  // namespace morvek
