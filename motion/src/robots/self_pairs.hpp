#pragma once

// Which link pairs of an arm a self-collision check skips, as far as the arm
// itself knows them.

#include <optional>

#include <morvek/robot.hpp>

namespace morvek::robots {

// For links `a` and `b` (not neighbours) of `arm`: whether a self-collision
// check skips them, when the arm knows it (a predefined model, from the pairs
// it was built with); nothing when it does not (custom robots), and the
// caller finds out by sampling.
std::optional<bool> link_pair_skipped(const RobotArm& arm, int a, int b);

}  // namespace morvek::robots
