#pragma once

// Several separate robots of a scene planned together: one configuration
// space whose points are the concatenation of the chosen robots' joint
// vectors, in scene order. A configuration is free when each chosen robot at
// its part is free of the scene's obstacles and of itself, and the chosen
// robots are free of each other and of the robots not chosen (at their
// positions in the scene). Exact checks of the collision world, one query
// context per space: a space serves one thread at a time.

#include <cstddef>
#include <memory>
#include <vector>

#include "../../collision/world.hpp"
#include "search.hpp"
#include "snapshot.hpp"

namespace morvek::planning {

class MultiRobotSpace : public Space {
public:
    // The robots of the scene at `robots` (indices into its robots, each once,
    // any order: they are taken in scene order) with sampling bounds per
    // joint (the concatenation in that order; a bound that is not finite
    // becomes a full turn, 2 pi, on its side). Edges are checked at
    // `resolution` [rad]: no joint moves further between two checked
    // configurations. Bad arguments throw MorvekError("planning", ...).
    MultiRobotSpace(std::shared_ptr<const collision::Scene> scene, std::vector<std::size_t> robots, Config lower,
                    Config upper, double resolution);
    // The robots of a snapshot (views of it, each once) with their position
    // limits as bounds.
    MultiRobotSpace(const Snapshot& snapshot, const std::vector<const RobotView*>& robots, double resolution);

    std::size_t dof() const override { return dof_; }
    // A configuration of another length throws MorvekError("planning", ...);
    // one with a value that is not finite is not free.
    bool config_free(const Config& q) override;
    // Free when every configuration a + k/n (b - a), k = 0..n, is free, n the
    // fewest steps keeping each joint's step within the resolution; checked
    // coarse to fine (both ends, the middle, the quarters...).
    bool edge_free(const Config& a, const Config& b) override;
    const Config& lower() const override { return lower_; }
    const Config& upper() const override { return upper_; }

    // The chosen robots' indices in the scene, in configuration order.
    const std::vector<std::size_t>& robots() const { return indices_; }
    // Where robot k's joints start in a configuration, and how many it has.
    std::size_t offset(std::size_t k) const { return members_.at(k).offset; }
    std::size_t robot_dof(std::size_t k) const { return members_.at(k).dof; }

private:
    // The views already in scene order.
    MultiRobotSpace(const Snapshot& snapshot, const std::vector<const RobotView*>& sorted, double resolution, int);

    struct Member {
        const collision::SceneRobot* robot = nullptr;  // in scene_
        std::size_t offset = 0;
        std::size_t dof = 0;
        std::vector<double> q;                     // its part of the configuration being checked
        std::vector<collision::PlacedBody> placed;  // its bodies there
        collision::Vec3 lo, hi;                     // their bounds
        double margin = 0.0;                        // the largest of its bodies' own margins
    };

    std::shared_ptr<const collision::Scene> scene_;
    std::vector<std::size_t> indices_;
    std::vector<Member> members_;
    std::vector<const collision::SceneRobot*> others_;  // the robots not chosen
    std::vector<double> other_margins_;                // their largest body margins
    std::size_t dof_ = 0;
    Config lower_, upper_;
    double resolution_ = 0.0;
    collision::QueryContext context_;
    Config point_;  // scratch of edge_free
};

}  // namespace morvek::planning
