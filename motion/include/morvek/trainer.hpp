#pragma once

// The trainer: evaluates motions through given intermediate positions by the
// same rules the planner's optimisation uses (validity, loss, duration), for
// tools that learn or tune where a motion should pass. See the library's
// README ("Planner", "Trainer").

#include <cstdint>
#include <memory>
#include <vector>

#include <morvek/environment.hpp>
#include <morvek/motion.hpp>
#include <morvek/points.hpp>

namespace morvek {

namespace planning {
struct TrainerState;
}

class Trainer {
public:
    struct Result {
        bool is_valid = false;
        double loss = 0.0;
        double duration = 0.0;  // [s]
    };

    std::uint64_t max_number_waypoints = 0;

    // For the motion's robot (the environment's only robot when the motion
    // has none) in the environment; the motion and the environment's scene
    // are copied now. Throws MorvekError("planning", ...) for an empty
    // environment or a robot that is not in it.
    Trainer(std::shared_ptr<Environment> environment, const Motion& motion, unsigned long max_number_waypoints);
    ~Trainer();

    // True when the straight joint-space segment between the two positions
    // is free of collision (checked as a plan checks it) and within limits.
    bool is_direct_motion_valid(const Waypoint& start, const Waypoint& goal);

    // Times the motion from start through the intermediate positions (at
    // most `max_number_waypoints`, else MorvekError) to goal, validates it and
    // returns its validity, loss and duration as the optimisation defines
    // them. An invalid motion has is_valid false (its loss and duration are
    // those computed, or infinity when there is no timing).
    Result calculate_motion_with_waypoints(Waypoint start, Waypoint goal,
                                           const std::vector<std::vector<double>>& intermediate_positions);

private:
    std::shared_ptr<planning::TrainerState> state_;
};

}  // namespace morvek
