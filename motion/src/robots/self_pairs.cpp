/*
 * Says whether a self-collision check skips a link pair, for arms built from a predefined model.
 */
#include "self_pairs.hpp"

#include <algorithm>
#include <utility>

#include <morvek/robots.hpp>

namespace morvek::robots {

std::optional<bool> link_pair_skipped(const RobotArm& arm, int a, int b) {
    const auto* model = dynamic_cast<const detail::ModelArm*>(&arm);
    if (model == nullptr) return std::nullopt;
    // Normalised to (smaller, larger), so (3, 1) is looked up as (1, 3).
    const std::pair<int, int> pair = std::minmax(a, b);
    const auto& skipped = model->skipped_link_pairs();
    return std::find(skipped.begin(), skipped.end(), pair) != skipped.end();
}

}  // namespace morvek::robots
