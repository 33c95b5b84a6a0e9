// Compiled without floating-point contraction (see CMakeLists.txt): the draws
// must be bit-exact, and a fused multiply-add rounds differently.

#include <morvek/sampler.hpp>

#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

namespace morvek {

namespace {

// The bound at `i` of a list that has one entry per joint, or zero for an
// empty list where `may_be_empty` (velocity and acceleration bounds).
class Bounds {
public:
    // Accepts exactly `joints` values, or no values where `may_be_empty`. `joints` is the size of
    // `min_position`, which is why the message compares against it. For a two-joint region, a
    // three-value `max_velocity` throws and an empty `max_velocity` does not.
    Bounds(const std::vector<double>& values, const char* name, std::size_t joints, bool may_be_empty)
        : values_(values) {
        if (values.size() == joints || (may_be_empty && values.empty())) return;
        throw MorvekError("region", std::string("Cannot sample the region: ") + name + " holds " +
                                        std::to_string(values.size()) + " values, min_position " +
                                        std::to_string(joints) + ".");
    }
    // An empty list reads as zero at every index. An empty `min_velocity` and `max_velocity`
    // therefore give the interval [0, 0], and every velocity drawn is 0.
    double operator[](std::size_t i) const { return values_.empty() ? 0.0 : values_[i]; }

private:
    // Only a reference is held, so a `Bounds` must not outlive the vector it was built from. Here
    // that vector is a member of the region being sampled.
    const std::vector<double>& values_;
};

// A draw between bounds that are not finite, not in order or further apart
// than the double range would be NaN or lie outside them.
void check_interval(double min, double max, const std::string& what) {
    // `std::isfinite` is false for NaN as well as for infinities. The difference test catches
    // bounds that are finite but too far apart: for [-1e308, 1e308] the difference overflows to
    // infinity, so the interval is refused.
    if (std::isfinite(min) && std::isfinite(max) && min <= max && std::isfinite(max - min)) return;
    throw MorvekError("region", "Cannot sample the region: the bounds of " + what + " are [" + text::shortest(min) +
                                    ", " + text::shortest(max) +
                                    "]; they must be finite numbers, the minimum not above the maximum, less than "
                                    "the double range apart.");
}

}  // namespace

// Seeded from `std::random_device`, so two default-constructed samplers normally draw different
// sequences.
Sampler::Sampler() {
    std::random_device source;
    engine_.seed(source());
}

// Only the low 32 bits of `seed` reach the engine, so seeds 1 and 1 + 2^32 give the same draws.
Sampler::Sampler(std::uint64_t seed) : engine_(static_cast<std::uint32_t>(seed)) {}

double Sampler::draw(double min, double max) {
    // As std::generate_canonical<double, 53> over a 32-bit engine: two outputs,
    // the second the high word, then the uniform distribution on [0, 1).
    const double low = static_cast<double>(engine_());
    const double high = static_cast<double>(engine_());
    // 4294967296 is 2^32 and the divisor is 2^64, so `c` is the 64-bit value high:low scaled to
    // [0, 1] and rounded to a double.
    double c = (low + high * 4294967296.0) / 18446744073709551616.0;
    // The rounding can reach 1. With both outputs 4294967295 the sum is 2^64 − 1, which rounds to
    // 2^64, so `c` is 1.0 and is pulled back to the largest double below 1.
    if (c >= 1.0) c = 0.9999999999999999;
    // This is the distribution's a + (b − a)·c step with a = 0 and b = 1; it leaves `c` unchanged.
    const double u = 0.0 + (1.0 - 0.0) * c;
    // Example: min = −1, max = 3, u = 0.25 gives 4·0.25 − 1 = 0. Each draw consumes two engine
    // outputs.
    return (max - min) * u + min;
}

Waypoint Sampler::sample(const Region& region) {
    const std::size_t n = region.min_position.size();
    // Checked before any draw, so a refused region leaves the engine as it was.
    const Bounds max_position(region.max_position, "max_position", n, false);
    const Bounds min_velocity(region.min_velocity, "min_velocity", n, true);
    const Bounds max_velocity(region.max_velocity, "max_velocity", n, true);
    const Bounds min_acceleration(region.min_acceleration, "min_acceleration", n, true);
    const Bounds max_acceleration(region.max_acceleration, "max_acceleration", n, true);
    // Every interval is checked first: a bad interval at joint 3 throws before joint 0 is drawn.
    for (std::size_t i = 0; i < n; ++i) {
        const std::string joint = " of joint " + std::to_string(i);
        check_interval(region.min_position[i], max_position[i], "the position" + joint);
        check_interval(min_velocity[i], max_velocity[i], "the velocity" + joint);
        check_interval(min_acceleration[i], max_acceleration[i], "the acceleration" + joint);
    }
    Waypoint result;
    result.position.resize(n);
    result.velocity.resize(n);
    result.acceleration.resize(n);
    // Draws interleave per joint (position, velocity, acceleration), using six engine outputs per
    // joint. Reordering them changes every sample a given seed produces.
    for (std::size_t i = 0; i < n; ++i) {
        result.position[i] = draw(region.min_position[i], max_position[i]);
        result.velocity[i] = draw(min_velocity[i], max_velocity[i]);
        result.acceleration[i] = draw(min_acceleration[i], max_acceleration[i]);
    }
    return result;
}

CartesianWaypoint Sampler::sample(const CartesianRegion& region) {
    using Bound = CartesianRegionBound;
    const std::pair<const char*, double Bound::*> members[] = {
        {"x", &Bound::x}, {"y", &Bound::y}, {"z", &Bound::z}, {"gamma", &Bound::gamma}, {"alpha", &Bound::alpha}};
    const std::tuple<const char*, const Bound&, const Bound&> bounds[] = {
        {"position", region.min_position, region.max_position},
        {"velocity", region.min_velocity, region.max_velocity},
        {"acceleration", region.min_acceleration, region.max_acceleration}};
    // Fifteen intervals are checked before any draw: the five members for each of position,
    // velocity and acceleration.
    for (const auto& [what, min, max] : bounds) {
        for (const auto& [name, member] : members) {
            check_interval(min.*member, max.*member, std::string("the ") + what + " " + name);
        }
    }
    const auto pose = [this](const CartesianRegionBound& min, const CartesianRegionBound& max) {
        const double x = draw(min.x, max.x);
        const double y = draw(min.y, max.y);
        const double z = draw(min.z, max.z);
        const double gamma = draw(min.gamma, max.gamma);
        const double alpha = draw(min.alpha, max.alpha);
        // The three angles passed to `from_euler` are alpha·sin(gamma), alpha·cos(gamma) and
        // gamma. For example, gamma = 0 and alpha = 0.2 give (0, 0.2, 0).
        return Frame::from_euler(x, y, z, alpha * std::sin(gamma), alpha * std::cos(gamma), gamma);
    };
    // Position, then velocity, then acceleration are drawn, five draws each, so one call consumes
    // thirty engine outputs.
    const Frame position = pose(region.min_position, region.max_position);
    const Frame velocity = pose(region.min_velocity, region.max_velocity);
    const Frame acceleration = pose(region.min_acceleration, region.max_acceleration);
    // Only the position pose is composed with `region.origin`; velocity and acceleration stay as
    // drawn.
    return CartesianWaypoint(Frame(region.origin * position), velocity, acceleration, region.reference_config);
}

double JointSampler::draw(double lo, double hi) {
    constexpr double kPi = 3.14159265358979323846;
    // Bounds that are NaN, infinite or out of order fall back to [−π, π]. A continuous joint with
    // ±infinity limits takes this path.
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi)) {
        lo = -kPi;
        hi = kPi;
    }
    // The state advances by a fixed constant on every draw and is then mixed by the shifts and
    // multiplies. Each draw therefore depends only on the starting state and the number of earlier
    // calls.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The top 53 bits scaled by 2^−53 give `u` in [0, 1), never 1.
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    return lo + (hi - lo) * u;
}

std::vector<double> JointSampler::sample(const std::vector<double>& min_position,
                                         const std::vector<double>& max_position) {
    // The sizes must match; joints are then drawn in order, one draw each.
    if (min_position.size() != max_position.size()) {
        throw MorvekError("robot", "Cannot sample joint positions: min_position holds " +
                                       std::to_string(min_position.size()) + " values, max_position " +
                                       std::to_string(max_position.size()) + ".");
    }
    std::vector<double> q(min_position.size());
    sample(min_position.data(), max_position.data(), q.size(), q.data());
    return q;
}

// There is no size check here: both bound arrays and `out` must each hold `n` values.
void JointSampler::sample(const double* min_position, const double* max_position, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = draw(min_position[i], max_position[i]);
}

}  // namespace morvek
