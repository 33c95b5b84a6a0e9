#pragma once

// The search's space for one robot in one scene snapshot: configurations and
// straight edges checked by the batch validator, sampled within the robot's
// position limits.

#include <cstddef>
#include <vector>

#include "search.hpp"

namespace morvek::collision::batch {
class Validator;
}

namespace morvek::planning {

struct SamplingBounds {
    Config lower, upper;
};

// The box a search samples: per joint, the position limits narrowed to half
// a turn (pi) beyond the start and the goals on either side. The box holds
// them and every angle of the joint at least once, and is finite for a
// continuous joint; wider limits (a UR5e's +-2 pi) would have the search
// spend most of its samples on second turns of the joints that no shorter
// path needs (three times the time among 100 boxes, measured).
// Throws MorvekError("planning", ...) for lists of unequal length, NaN
// limits or values, or a lower limit above the upper.
SamplingBounds sampling_bounds(const Config& min_position, const Config& max_position, const Config& start,
                               const std::vector<Config>& goals);

// True when q holds one finite value per joint, each within its limits
// (bounds that are not finite bound nothing on their side).
bool within_limits(const Config& q, const Config& min_position, const Config& max_position);

// Configurations and edges checked by a validator (the caller's, one per
// thread): an edge at `resolution` [rad], the largest joint step between two
// checked configurations.
class ValidatorSpace : public Space {
public:
    // Throws MorvekError("planning", ...) for a resolution that is not
    // positive and finite, or bounds that are not finite, in order and of the
    // validator's degrees of freedom.
    ValidatorSpace(collision::batch::Validator& validator, double resolution, SamplingBounds bounds);

    std::size_t dof() const override;
    bool config_free(const Config& q) override;
    bool edge_free(const Config& a, const Config& b) override;
    // An edge of more than `kFirstLook` configurations at the resolution:
    // that many of them, evenly spread, ends included (one call of the
    // double lanes on AVX-512). Most edges a search tries collide, and these
    // find nearly all of them; of the free ones, only those on a path are
    // checked whole (among 100 boxes: half the time, p95 a half to a third).
    static constexpr std::size_t kFirstLook = 8;
    bool edge_may_be_free(const Config& a, const Config& b, bool& whole) override;
    const Config& lower() const override { return bounds_.lower; }
    const Config& upper() const override { return bounds_.upper; }

    double resolution() const { return resolution_; }
    // Checks asked so far (for benchmarks).
    std::size_t config_checks() const { return config_checks_; }
    std::size_t edge_checks() const { return edge_checks_; }

private:
    collision::batch::Validator& validator_;
    double resolution_;
    SamplingBounds bounds_;
    std::size_t config_checks_ = 0;
    std::size_t edge_checks_ = 0;
    std::vector<double> look_;
};

}  // namespace morvek::planning
