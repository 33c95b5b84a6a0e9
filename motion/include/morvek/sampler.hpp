#pragma once

// Random points drawn uniformly from regions, reproducible from a seed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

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

// Joint positions drawn uniformly within position limits, the one sampler of the library's
// random configurations (restarts of inverse kinematics, self-collision sampling, tests and
// benchmarks). The draws are the same on every platform and standard library: a splitmix64
// engine and the formula lo + (hi - lo) * u, u = the top 53 bits of a draw / 2^53, in [0, 1)
// (std::uniform_real_distribution is left alone because its draws differ between libraries).
class JointSampler {
public:
    explicit JointSampler(std::uint64_t seed) : state_(seed) {}

    // A value in [lo, hi]; a bound that is not finite, or lo > hi, draws over [-pi, pi].
    double draw(double lo, double hi);
    // One value per joint; throws MorvekError("robot", ...) for lists of unequal length.
    std::vector<double> sample(const std::vector<double>& min_position, const std::vector<double>& max_position);
    // As above into out[0..n), without allocating.
    void sample(const double* min_position, const double* max_position, std::size_t n, double* out);

private:
    std::uint64_t state_;
};

}  // namespace morvek
