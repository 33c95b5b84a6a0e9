/*
 * Builds the sampling box of a search and the collision-checked space a search works in.
 * sampling_bounds narrows each joint's position limits to the span of the start and goals, widened
 * by kSpaceHalfTurn on both sides. ValidatorSpace checks that box and a resolution once at
 * construction, then forwards configuration and edge queries to one batch Validator and counts
 * them. Every throw here goes through space_fail, so each is a MorvekError under "planning".
 */
#include "space.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

#include "../../collision/batch/batch.hpp"

namespace morvek::planning {

namespace {

constexpr double kSpaceHalfTurn = 3.141592653589793;

[[noreturn]] void space_fail(const std::string& message) {
    throw MorvekError("planning", "Cannot set up the search space: " + message);
}

// Names the list and both counts in the message, e.g. "a goal has 5 values, the robot 6 joints."
void space_check_size(const Config& values, std::size_t dof, const char* what) {
    if (values.size() != dof) {
        space_fail(std::string(what) + " has " + std::to_string(values.size()) + " values, the robot " +
                   std::to_string(dof) + " joints.");
    }
}

}  // namespace

SamplingBounds sampling_bounds(const Config& min_position, const Config& max_position, const Config& start,
                               const std::vector<Config>& goals) {
    // min_position sets the joint count; every other list is measured against it.
    const std::size_t dof = min_position.size();
    space_check_size(max_position, dof, "max_position");
    space_check_size(start, dof, "the start");
    for (const Config& goal : goals) space_check_size(goal, dof, "a goal");
    SamplingBounds bounds{min_position, max_position};
    for (std::size_t j = 0; j < dof; ++j) {
        double low = start[j], high = start[j];
        for (const Config& goal : goals) {
            low = std::min(low, goal[j]);
            high = std::max(high, goal[j]);
        }
        // Only the start and goals must be finite. Infinite position limits pass, and the
        // half-turn margin below replaces them, which keeps the box finite for a continuous joint.
        if (std::isnan(low) || std::isnan(high) || std::isnan(min_position[j]) || std::isnan(max_position[j]) ||
            !std::isfinite(low) || !std::isfinite(high)) {
            space_fail("joint " + std::to_string(j) + " has a value or limit that is not a number.");
        }
        // Example: limits [-6.28, 6.28], start 0 and one goal 1 give the box [-3.14159, 4.14159].
        bounds.lower[j] = std::max(bounds.lower[j], low - kSpaceHalfTurn);
        bounds.upper[j] = std::min(bounds.upper[j], high + kSpaceHalfTurn);
        // Empty only when the start and goals lie more than a half turn outside a limit, e.g.
        // limits [0, 1] and start 5 give a lower bound of 1.86, above the upper bound of 1.
        if (bounds.lower[j] > bounds.upper[j]) {
            space_fail("joint " + std::to_string(j) + " has the limits [" + text::shortest(min_position[j]) + ", " +
                       text::shortest(max_position[j]) + "], the start and goals [" + text::shortest(low) + ", " +
                       text::shortest(high) + "]: nothing to sample.");
        }
    }
    return bounds;
}

// A size mismatch is a plain false, not a throw. The negated comparisons also reject a NaN limit,
// while an infinite limit accepts every finite value on its side.
bool within_limits(const Config& q, const Config& min_position, const Config& max_position) {
    if (q.size() != min_position.size() || q.size() != max_position.size()) return false;
    for (std::size_t j = 0; j < q.size(); ++j) {
        if (!std::isfinite(q[j]) || !(q[j] >= min_position[j]) || !(q[j] <= max_position[j])) return false;
    }
    return true;
}

ValidatorSpace::ValidatorSpace(collision::batch::Validator& validator, double resolution, SamplingBounds bounds)
    : validator_(validator), resolution_(resolution), bounds_(std::move(bounds)) {
    // The negated test also rejects a NaN resolution, which fails every comparison.
    if (!(resolution > 0.0) || !std::isfinite(resolution)) {
        space_fail("the resolution is " + text::shortest(resolution) + " (it must be positive and finite).");
    }
    const std::size_t dof = validator.dof();
    space_check_size(bounds_.lower, dof, "the lower bound");
    space_check_size(bounds_.upper, dof, "the upper bound");
    for (std::size_t j = 0; j < dof; ++j) {
        const double lo = bounds_.lower[j], hi = bounds_.upper[j];
        // Equal bounds are allowed, so a joint may be pinned to one value.
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
            space_fail("joint " + std::to_string(j) + " is sampled over [" + text::shortest(lo) + ", " +
                       text::shortest(hi) + "].");
        }
    }
}

std::size_t ValidatorSpace::dof() const { return validator_.dof(); }

// The count rises only after the size check passes, so a call that throws adds nothing to
// config_checks_.
bool ValidatorSpace::config_free(const Config& q) {
    space_check_size(q, dof(), "a configuration");
    ++config_checks_;
    return validator_.configs_free(q.data(), 1);
}

// Unlike config_free, there is no size check here, and the count rises once per edge.
bool ValidatorSpace::edge_free(const Config& a, const Config& b) {
    ++edge_checks_;
    return validator_.edge_free(a, b, resolution_);
}

bool ValidatorSpace::edge_may_be_free(const Config& a, const Config& b, bool& whole) {
    const std::size_t dof = this->dof();
    space_check_size(a, dof, "an edge's start");
    space_check_size(b, dof, "an edge's end");
    double largest = 0.0;
    for (std::size_t j = 0; j < dof; ++j) largest = std::max(largest, std::fabs(b[j] - a[j]));
    // The edge is checked whole when it needs at most kFirstLook configurations at the resolution,
    // and also when the step is NaN. Example: resolution 0.1 and a largest step of 0.5 give 6, so
    // the edge is checked whole. A step of 1.0 gives 11, so only the eight samples are checked,
    // and a false whole tells the caller the edge is not fully checked yet.
    if (!(largest / resolution_ + 1.0 > static_cast<double>(kFirstLook))) {
        whole = true;
        return edge_free(a, b);
    }
    whole = false;
    // The whole batch counts as one configuration check, and edge_checks_ is left unchanged.
    ++config_checks_;
    // look_ is a member, so its storage carries over from one call to the next.
    look_.resize(kFirstLook * dof);
    // From the far end back: the start is a free node of the tree, and the
    // further from it, the likelier a collision; where the lanes take fewer
    // than all (AVX2: four), the first call finds most.
    for (std::size_t k = 0; k < kFirstLook; ++k) {
        // t runs from 1 down to 0 in steps of 1/7, so sample 0 is b and sample 7 is a, and both
        // ends are included.
        const double t = static_cast<double>(kFirstLook - 1 - k) / static_cast<double>(kFirstLook - 1);
        for (std::size_t j = 0; j < dof; ++j) look_[k * dof + j] = a[j] + t * (b[j] - a[j]);
    }
    return validator_.configs_free(look_.data(), kFirstLook);
}

}  // namespace morvek::planning
