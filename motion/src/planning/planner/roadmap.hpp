#pragma once

// Motion plan files (`*.morvek-plan`): a roadmap of collision-free joint
// positions of one robot and free straight edges between them, built for one
// scene and refused in another (the scene's fingerprint). The format is in
// the library's README ("Motion plan files").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plan.hpp"

namespace morvek::planning {

struct MotionPlan {
    std::uint64_t fingerprint = 0;
    std::string robot;  // the robot's name
    std::size_t dof = 0;
    std::vector<Config> nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // node indices, a < b

    // Per node, its neighbours (built by `index`).
    std::vector<std::vector<std::uint32_t>> neighbours;
    void index();
};

// What a plan of the robot depends on in the snapshot, hashed (64-bit
// FNV-1a): the scene's margin, every obstacle's bounds (grown by its
// margin), the robot's name, joint limits and the TCP pose of each arm at
// fixed probe positions (its kinematics and base), the other robots' names
// and positions.
std::uint64_t scene_fingerprint(const Snapshot& snapshot, const RobotView& robot);

// A roadmap of `nodes` free positions (drawn from the snapshot's seed within
// the search's sampling box around the robot's current position), each
// joined to its nearest neighbours by the free straight edges among them.
MotionPlan build_motion_plan(PlanWorkspace& workspace, const Snapshot& snapshot, const RobotView& robot,
                             std::size_t nodes);

// Throws MorvekError("planning", ...) naming the file when it cannot be written.
void write_motion_plan(const MotionPlan& plan, const std::filesystem::path& file);
// Throws MorvekLoadProjectError naming the file for a missing, truncated or
// malformed file.
MotionPlan read_motion_plan(const std::filesystem::path& file);

// A path from `start` to `goal` over the roadmap: each joined to the
// nearest nodes it sees, then the shortest path through the graph (A*); the
// edges of the path are checked in `space` again. None when they do not
// connect.
std::optional<JointPath> roadmap_path(const MotionPlan& plan, Space& space, const Config& start, const Config& goal);

}  // namespace morvek::planning
