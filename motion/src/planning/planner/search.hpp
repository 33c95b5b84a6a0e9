#pragma once

// The geometric stage of a plan: a collision-free joint-space path from a
// start to one of several goals (bidirectional sampling-based search), then
// simplified until it stops getting shorter (shortcuts, pruning, merging),
// and searched again where a shorter way may pass when it is a detour.
// Deterministic for a given generator state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace morvek::timing {
struct Limits;
}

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
    // A first look at an edge, for the search: false when it collides; true
    // with `whole` set when it is free (`edge_free`, the default); true
    // without it when a few of its configurations are (the search checks it
    // whole before a path it returns uses it).
    virtual bool edge_may_be_free(const Config& a, const Config& b, bool& whole) {
        whole = true;
        return edge_free(a, b);
    }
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
    // When positive, samples are drawn (uniformly, within the bounds) from
    // the configurations whose distances to the start and to the first goal
    // add up to at most this [rad]: the only ones a path of that length can
    // pass. A search for a path shorter than one found.
    double informed = 0.0;
};

// A path from `start` to one of `goals` (the first and last entries are
// exactly those configurations), every edge free; none when the search
// gives up (steps spent or deadline). `start` and every goal must be free.
// Each extension is one step (one edge looked at, `Space::edge_may_be_free`).
// An edge taken on a first look is checked whole once a path would use it;
// one that collides is dropped with the branch grown from it. Throws
// MorvekError("planning", ...) for no goal, configurations of other sizes
// than the space or not finite, a steering step that is not positive and
// finite, a goal bias outside [0, 1].
// See motion/README.md ("Planner", "Search").
// `spent`: set to the steps taken.
std::optional<JointPath> connect(Space& space, const Config& start, const std::vector<Config>& goals,
                                 const SearchSettings& settings, Random& random, const Deadline& deadline,
                                 std::size_t* spent = nullptr);

// Up to `attempts` random shortcuts (two points on the path, on its edges,
// joined when the straight edge between them is free), keeping the ends.
// A shortcut is taken only when it is shorter and the remaining parts of the
// two edges it cuts are free as well (each checked as an edge of its own).
void shortcut(Space& space, JointPath& path, std::size_t attempts, Random& random, const Deadline& deadline);

// Drops waypoints that repeat their predecessor, then keeps, from the start
// on, the farthest later waypoint that each kept one joins by a free edge.
// Neither step lengthens the path; a passed deadline keeps the rest as is.
void prune(Space& space, JointPath& path, const Deadline& deadline);

// How far `simplify` goes. Rounds of `attempts` random shortcuts (each
// round at least four per edge of the path), half of them partial, then
// pruning; the rounds stop once one shortens the path by less than `gain`
// of its length, after `rounds`, or at the deadline.
struct SimplifySettings {
    std::size_t attempts = 10;
    std::size_t rounds = 8;
    double gain = 0.03;
    double close = 0.05;  // [rad]
};

// Shortens a free path towards a locally shortest one, keeping the ends and
// every edge free: pruning; random shortcuts between points on different
// edges, full (the straight edge between them) or partial (a random subset
// of the joints moves on the straight line between the points while the
// others keep the path's values, which frees a joint from a detour that
// another joint still needs; tried only when it saves at least half a
// percent of the path); two waypoints closer than `close` merged into
// their midpoint when the edges to it are free (one corner fewer). Never
// lengthens the path; the same path, settings and generator state give
// the same result unless the deadline stops it.
void simplify(Space& space, JointPath& path, const SimplifySettings& settings, Random& random,
              const Deadline& deadline);

// How hard `search_short` looks for a short path.
struct ShortSettings {
    SimplifySettings simplify;
    double detour = 1.5;       // a path longer than this times the straight distance is searched again
    double aim = 1.3;          // ... for a path at most this times the straight distance
    std::size_t searches = 4;  // searches at most (but while a minimum time is being spent)
};

// A short path from `start` to one of `goals`: `connect`, simplified. While
// the shortest path so far is longer than `shorten.detour` times the
// straight distance to the goal it reached, further searches (up to
// `shorten.searches` in all, sharing 2000 steps less those the first took,
// at least 1000) sample only where a path of at most `shorten.aim` times that
// distance can pass (`SearchSettings::informed`, that goal first). Until
// `minimum` (up to 64 searches, each stopped then) any shorter path is
// searched. Each path is simplified and the shortest kept. A detour comes
// from the search (the way around an obstacle it happened to find first),
// which no shortening of that path undoes. None when the first search finds
// none. Deterministic for a given generator state unless the deadline or
// the minimum time ends a stage. `first_steps`: set to the steps the first
// search took.
std::optional<JointPath> search_short(Space& space, const Config& start, const std::vector<Config>& goals,
                                      const SearchSettings& settings, const ShortSettings& shorten, Random& random,
                                      const Deadline& deadline, std::chrono::steady_clock::time_point minimum,
                                      std::size_t* first_steps = nullptr);

// Moves each intermediate waypoint so that no joint detours further than
// the slowest one needs: the shortest path in joint space is not the fastest
// motion, since an edge takes as long as its slowest joint (see search.cpp).
// A waypoint moves only where it and its edges are free and the path's
// timing (corners blended within `tolerance`) gets shorter; the ends never
// move. Deterministic; a passed deadline keeps the rest as it is.
void balance(Space& space, JointPath& path, const timing::Limits& limits, double tolerance, const Deadline& deadline);

// Joint-space length (sum of the edges' Euclidean lengths).
double path_length(const JointPath& path);

}  // namespace morvek::planning
