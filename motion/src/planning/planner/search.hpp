#pragma once

// The geometric stage of a plan: a collision-free joint-space path from a
// start to one of several goals (bidirectional sampling-based search), then
// shortened (random shortcuts) and pruned (waypoints whose neighbours see
// each other dropped). Deterministic for a given generator state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace morvek::planning {

using Config = std::vector<double>;
using JointPath = std::vector<Config>;

// The configuration space a search runs in: validity of configurations and
// of straight edges (at the plan's collision resolution).
class Space {
public:
    virtual ~Space() = default;
    virtual std::size_t dof() const = 0;
    virtual bool config_free(const Config& q) = 0;
    virtual bool edge_free(const Config& a, const Config& b) = 0;
    // Sampling bounds per joint (the position limits, finite).
    virtual const Config& lower() const = 0;
    virtual const Config& upper() const = 0;
};

// The plan's generator: a 64-bit Mersenne twister with the library's own
// conversions, so that draws are the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed);
    std::uint64_t next();
    double uniform();                      // [0, 1)
    double uniform(double lo, double hi);  // [lo, hi)
    double normal();                       // standard normal (Box–Muller)
    std::size_t index(std::size_t n);      // [0, n), n > 0

private:
    std::uint64_t state_[312];
    std::size_t at_ = 312;
};

// Set once the process ends (`stop_all_plans`): every deadline has passed.
inline std::atomic<bool> plans_stopped{false};

// A time limit: `expired()` once the deadline passed (never without one,
// unless the process ends).
class Deadline {
public:
    Deadline() = default;
    explicit Deadline(std::chrono::steady_clock::time_point at) : at_(at) {}
    bool expired() const {
        return (at_ && std::chrono::steady_clock::now() >= *at_) || plans_stopped.load(std::memory_order_relaxed);
    }
    const std::optional<std::chrono::steady_clock::time_point>& at() const { return at_; }

private:
    std::optional<std::chrono::steady_clock::time_point> at_;
};

struct SearchSettings {
    double steering = 0.0;           // [rad] largest step of one extension (max-norm)
    std::size_t max_steps = 0;       // extensions before the search gives up
    double goal_bias = 0.05;         // share of samples drawn at a goal
};

// A path from `start` to one of `goals` (the first and last entries are
// exactly those configurations), every edge free; none when the search
// gives up (steps spent or deadline). `start` and every goal must be free.
// Each extension is one step (one edge check at most). Throws
// MorvekError("planning", ...) for no goal, configurations of other sizes
// than the space or not finite, a steering step that is not positive and
// finite, a goal bias outside [0, 1].
// See motion/README.md ("Planner", "Search").
std::optional<JointPath> connect(Space& space, const Config& start, const std::vector<Config>& goals,
                                 const SearchSettings& settings, Random& random, const Deadline& deadline);

// Up to `attempts` random shortcuts (two points on the path, on its edges,
// joined when the straight edge between them is free), keeping the ends.
// A shortcut is taken only when it is shorter and the remaining parts of the
// two edges it cuts are free as well (each checked as an edge of its own).
void shortcut(Space& space, JointPath& path, std::size_t attempts, Random& random, const Deadline& deadline);

// Drops waypoints that repeat their predecessor, then keeps, from the start
// on, the farthest later waypoint that each kept one joins by a free edge.
// Neither step lengthens the path; a passed deadline keeps the rest as is.
void prune(Space& space, JointPath& path, const Deadline& deadline);

// Joint-space length (sum of the edges' Euclidean lengths).
double path_length(const JointPath& path);

}  // namespace morvek::planning
