// The geometric stage of a plan: bidirectional RRT-Connect (also informed:
// samples where a shorter path can pass), random full and partial
// shortcuts, pruning, simplification to convergence. Compiled without
// floating-point contraction (see CMakeLists.txt): the same seed gives the
// same path bit for bit, and a fused multiply-add rounds differently.

#include "search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <morvek/error.hpp>
#include <morvek/path_timing.hpp>
#include <morvek/shapes.hpp>
#include <morvek/text.hpp>

namespace morvek::planning {

// ---------------------------------------------------------------------------
// Random: MT19937-64 (Matsumoto and Nishimura, 2000) from its published
// parameters.

namespace {

constexpr std::size_t kSearchStateSize = 312;
constexpr std::size_t kSearchShift = 156;
constexpr std::uint64_t kSearchMatrix = 0xB5026F5AA96619E9ULL;
constexpr std::uint64_t kSearchUpper = 0xFFFFFFFF80000000ULL;  // the top 33 bits
constexpr std::uint64_t kSearchLower = 0x000000007FFFFFFFULL;  // the low 31 bits

}  // namespace

Random::Random(std::uint64_t seed) {
    state_[0] = seed;
    for (std::size_t i = 1; i < kSearchStateSize; ++i) {
        state_[i] = 6364136223846793005ULL * (state_[i - 1] ^ (state_[i - 1] >> 62)) + i;
    }
    at_ = kSearchStateSize;
}

std::uint64_t Random::next() {
    if (at_ >= kSearchStateSize) {
        // Word i from words i, i + 1 and i + shift (mod the size), in order:
        // split where those indices wrap, so that each part has no modulo
        // and reads only words its own iterations do not write (vectorised).
        const auto twist = [this](std::size_t i, std::size_t next, std::size_t far) {
            const std::uint64_t x = (state_[i] & kSearchUpper) | (state_[next] & kSearchLower);
            state_[i] = state_[far] ^ (x >> 1) ^ ((x & 1U) ? kSearchMatrix : 0U);
        };
        constexpr std::size_t n = kSearchStateSize, m = kSearchShift;
        for (std::size_t i = 0; i < n - m; ++i) twist(i, i + 1, i + m);
        for (std::size_t i = n - m; i < n - 1; ++i) twist(i, i + 1, i + m - n);
        twist(n - 1, 0, m - 1);
        at_ = 0;
    }
    std::uint64_t x = state_[at_++];
    x ^= (x >> 29) & 0x5555555555555555ULL;
    x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
    x ^= (x << 37) & 0xFFF7EEE000000000ULL;
    x ^= x >> 43;
    return x;
}

double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Random::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

double Random::normal() {
    const double radius = std::sqrt(-2.0 * std::log(1.0 - uniform()));  // 1 - u in (0, 1]
    const double angle = 6.283185307179586 * uniform();
    return radius * std::cos(angle);
}

std::size_t Random::index(std::size_t n) {
    if (n == 0) throw MorvekError("planning", "Cannot draw an index from an empty range.");
    // Lemire's multiply-and-shift: the high word of x * n, draws whose low
    // word falls in the first (2^64 mod n) values rejected, so that every
    // index is hit by exactly floor(2^64 / n) draws.
    const auto range = static_cast<std::uint64_t>(n);
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * range;
    auto low = static_cast<std::uint64_t>(product);
    if (low < range) {
        const std::uint64_t threshold = (0 - range) % range;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * range;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::size_t>(product >> 64);
}

// ---------------------------------------------------------------------------
// The search.

namespace {

constexpr std::size_t kSearchNone = std::numeric_limits<std::size_t>::max();
// Extensions between two looks at the clock (a look costs some 20 ns, an
// extension a few microseconds).
constexpr std::size_t kSearchClockEvery = 8;
// Steps the first search and the informed searches take together; the
// informed ones at least `kSearchFewestInformedSteps` (a few milliseconds
// at most). A first search that found its long path quickly leaves the
// informed ones more: the way it found was chance, and a short one through
// the same clearance may take a thousand steps to find; where the first
// search was hard, a short way is rare and the steps are spent in vain.
constexpr std::size_t kSearchTotalSteps = 2000;
constexpr std::size_t kSearchFewestInformedSteps = 1000;
// A partial shortcut is tried only when it saves at least this share of the path.
constexpr double kSearchSmallestShortcut = 0.005;
// Searches at most while a minimum planning time is being spent.
constexpr std::size_t kSearchMostWithMinimum = 64;

// Nodes scanned side by side: a multiple of every vector unit's floats.
constexpr std::size_t kSearchLanes = 16;

// The scan of the nearest neighbour, compiled for the widest vector unit the
// CPU has (the same operations in every version, so the same answer).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define SEARCH_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define SEARCH_VECTOR_CLONES
#endif

// The index of the first of the points nearest to q (squared Euclidean
// distance). The points are given joint by joint, axes[j][i] joint j of
// point i, in blocks of kSearchLanes (padding +infinity, never nearest). In
// single precision, twice the lanes of double: the nearest node only guides
// the search, and the answer is the same on every CPU. Each lane keeps its
// own minimum, the first of equals; the lanes are merged at the end.
// Sixteen floats and sixteen indices: one AVX-512 register, two AVX2 or four
// SSE registers (the compiler splits the operations). The indices are
// unsigned: UBSan checks a signed lane sum for overflow one lane at a time,
// which took about two fifths of the scan's time in an optimised build.
typedef float SearchFloats __attribute__((vector_size(64)));
typedef std::uint32_t SearchIndices __attribute__((vector_size(64)));

SEARCH_VECTOR_CLONES std::size_t search_nearest(const float* const* axes, std::size_t dof, std::size_t blocks,
                                                const float* q) {
    const float inf = std::numeric_limits<float>::infinity();
    SearchFloats best = {inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf};
    SearchIndices index = {};
    SearchIndices node = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t first = block * kSearchLanes;
        SearchFloats d = {};
        for (std::size_t j = 0; j < dof; ++j) {
            SearchFloats x;
            std::memcpy(&x, axes[j] + first, sizeof x);
            const SearchFloats delta = x - q[j];
            d += delta * delta;
        }
        const auto nearer = d < best;
        best = nearer ? d : best;
        index = nearer ? node : index;
        node += static_cast<std::uint32_t>(kSearchLanes);
    }
    std::size_t lane = 0;
    for (std::size_t l = 1; l < kSearchLanes; ++l) {
        if (best[l] < best[lane] || (best[l] == best[lane] && index[l] < index[lane])) lane = l;
    }
    return static_cast<std::size_t>(index[lane]);
}

// A tree of configurations, stored joint by joint (structure of arrays) so
// that the nearest-neighbour scan runs over contiguous doubles in SIMD lanes.
class SearchTree {
public:
    explicit SearchTree(std::size_t dof) : axes_(dof), near_axes_(dof), near_data_(dof), query_(dof) {}

    std::size_t size() const { return parents_.size(); }
    std::size_t parent(std::size_t node) const { return parents_[node]; }

    // `whole`: the edge from the parent was checked whole.
    std::size_t add(const Config& q, std::size_t parent, bool whole = true) {
        whole_.push_back(whole);
        alive_.push_back(1);
        for (std::size_t j = 0; j < axes_.size(); ++j) {
            axes_[j].push_back(q[j]);
            std::vector<float>& near = near_axes_[j];
            if (parents_.size() % kSearchLanes == 0) {
                near.resize(near.size() + kSearchLanes, std::numeric_limits<float>::infinity());
            }
            near[parents_.size()] = to_float32(q[j]);
            near_data_[j] = near.data();
        }
        parents_.push_back(parent);
        return parents_.size() - 1;
    }

    void get(std::size_t node, Config& out) const {
        out.resize(axes_.size());
        for (std::size_t j = 0; j < axes_.size(); ++j) out[j] = axes_[j][node];
    }

    // The node nearest to q (Euclidean), the first of equals.
    std::size_t nearest(const Config& q) {
        for (std::size_t j = 0; j < axes_.size(); ++j) query_[j] = to_float32(q[j]);
        const std::size_t blocks = (size() + kSearchLanes - 1) / kSearchLanes;
        return search_nearest(near_data_.data(), axes_.size(), blocks, query_.data());
    }

    bool whole(std::size_t node) const { return whole_[node]; }
    void set_whole(std::size_t node) { whole_[node] = 1; }

    // Drops `node` and every node below it: no longer found nearest, nor
    // grown from (a node's parent comes before it).
    void drop(std::size_t node) {
        for (std::size_t i = node; i < size(); ++i) {
            if (i != node && (parents_[i] == kSearchNone || alive_[parents_[i]])) continue;
            alive_[i] = 0;
            for (std::size_t j = 0; j < axes_.size(); ++j) near_axes_[j][i] = std::numeric_limits<float>::infinity();
        }
    }

    // The configurations from `node` up to its root.
    void branch(std::size_t node, JointPath& out) const {
        for (; node != kSearchNone; node = parents_[node]) {
            out.emplace_back();
            get(node, out.back());
        }
    }

private:
    std::vector<std::vector<double>> axes_;
    std::vector<std::size_t> parents_;
    std::vector<char> whole_, alive_;
    // The configurations rounded to float, for the nearest-neighbour scan,
    // padded to whole blocks.
    std::vector<std::vector<float>> near_axes_;
    std::vector<const float*> near_data_;
    std::vector<float> query_;
};

// `to` if it lies within `step` of `from` in the max-norm, else the point
// `step` away from `from` towards it. False when `to` equals `from`.
bool search_steer(const Config& from, const Config& to, double step, Config& out) {
    double largest = 0.0;
    for (std::size_t j = 0; j < from.size(); ++j) largest = std::max(largest, std::fabs(to[j] - from[j]));
    if (largest == 0.0) return false;
    if (largest <= step) {
        out = to;
        return true;
    }
    const double scale = step / largest;
    out.resize(from.size());
    for (std::size_t j = 0; j < from.size(); ++j) out[j] = from[j] + scale * (to[j] - from[j]);
    return true;
}

// Samples of the informed set {x : |x - a| + |x - b| <= c} (an ellipsoid
// with foci a and b): a point uniform in the unit ball (drawn in its cube,
// rejected outside), stretched to the radii and turned from the first axis
// onto b - a by a Householder reflection; rejected outside the bounds.
class InformedSampler {
public:
    InformedSampler(const Config& a, const Config& b, double c) : centre_(a.size()), turn_(a.size()) {
        const std::size_t dof = a.size();
        double d = 0.0;
        for (std::size_t j = 0; j < dof; ++j) {
            centre_[j] = 0.5 * (a[j] + b[j]);
            d += (b[j] - a[j]) * (b[j] - a[j]);
        }
        d = std::sqrt(d);
        major_ = 0.5 * c;
        minor_ = 0.5 * std::sqrt(std::max(c * c - d * d, 0.0));
        // w = e1 - u with u the unit axis; reflecting by w maps e1 onto u.
        for (std::size_t j = 0; j < dof; ++j) turn_[j] = (j == 0 ? 1.0 : 0.0) - (d > 0.0 ? (b[j] - a[j]) / d : 0.0);
        turn_squared_ = 0.0;
        for (double w : turn_) turn_squared_ += w * w;
    }

    // False when no sample fell within the bounds (the set lies mostly
    // outside them): the caller samples the bounds instead.
    bool sample(Random& random, const Config& lower, const Config& upper, Config& out) {
        const std::size_t dof = centre_.size();
        out.resize(dof);
        for (int attempt = 0; attempt < 64; ++attempt) {
            // Uniform in the unit ball: a normal direction at a radius
            // u^(1/n) (a cube's rejection keeps some 4 % of its draws in
            // seven dimensions, and the draws were a tenth of a search).
            double norm = 0.0;
            for (std::size_t j = 0; j < dof; ++j) {
                out[j] = random.normal();
                norm += out[j] * out[j];
            }
            if (!(norm > 0.0)) continue;
            const double radius = std::pow(random.uniform(), 1.0 / static_cast<double>(dof)) / std::sqrt(norm);
            for (std::size_t j = 0; j < dof; ++j) out[j] *= radius;
            out[0] *= major_;
            double along = out[0] * turn_[0];
            for (std::size_t j = 1; j < dof; ++j) {
                out[j] *= minor_;
                along += out[j] * turn_[j];
            }
            const double scale = turn_squared_ > 1e-24 ? 2.0 * along / turn_squared_ : 0.0;
            bool inside = true;
            for (std::size_t j = 0; j < dof; ++j) {
                out[j] = centre_[j] + out[j] - scale * turn_[j];
                inside = inside && out[j] >= lower[j] && out[j] <= upper[j];
            }
            if (inside) return true;
        }
        return false;
    }

private:
    Config centre_, turn_;
    double major_ = 0.0, minor_ = 0.0, turn_squared_ = 0.0;
};

void search_check(const Config& q, std::size_t dof, const char* what) {
    if (q.size() != dof) {
        throw MorvekError("planning", std::string("Cannot search a path: the ") + what + " has " +
                                          std::to_string(q.size()) + " joint values, the space " +
                                          std::to_string(dof) + ".");
    }
    for (double value : q) {
        if (!std::isfinite(value)) {
            throw MorvekError("planning", std::string("Cannot search a path: the ") + what + " holds " +
                                              text::shortest(value) + ".");
        }
    }
}

double search_distance(const Config& a, const Config& b) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) sum += (b[j] - a[j]) * (b[j] - a[j]);
    return std::sqrt(sum);
}

void search_drop_repeats(JointPath& path) {
    path.erase(std::unique(path.begin(), path.end()), path.end());
}

}  // namespace

std::optional<JointPath> connect(Space& space, const Config& start, const std::vector<Config>& goals,
                                 const SearchSettings& settings, Random& random, const Deadline& deadline,
                                 std::size_t* spent) {
    const std::size_t dof = space.dof();
    search_check(start, dof, "start");
    if (goals.empty()) throw MorvekError("planning", "Cannot search a path: there is no goal.");
    for (const Config& goal : goals) search_check(goal, dof, "goal");
    if (!(settings.steering > 0.0) || !std::isfinite(settings.steering)) {
        throw MorvekError("planning", "Cannot search a path: the steering step is " +
                                          text::shortest(settings.steering) + " (it must be positive and finite).");
    }
    if (!(settings.goal_bias >= 0.0 && settings.goal_bias <= 1.0)) {
        throw MorvekError("planning", "Cannot search a path: the goal bias is " + text::shortest(settings.goal_bias) +
                                          " (it must lie in [0, 1]).");
    }
    if (spent) *spent = 0;
    const Config& lower = space.lower();
    const Config& upper = space.upper();
    search_check(lower, dof, "lower bound");
    search_check(upper, dof, "upper bound");

    for (const Config& goal : goals) {
        if (goal == start) return JointPath{start, goal};
    }

    // trees[0] grows from the start, trees[1] from the goals (one root each).
    SearchTree trees[2] = {SearchTree(dof), SearchTree(dof)};
    trees[0].add(start, kSearchNone);
    for (const Config& goal : goals) trees[1].add(goal, kSearchNone);
    const std::size_t roots[2] = {1, goals.size()};

    std::optional<InformedSampler> informed;
    if (settings.informed > 0.0 && std::isfinite(settings.informed)) informed.emplace(start, goals.front(), settings.informed);
    Config sample(dof), near, reached, target;
    std::size_t steps = 0;
    // A tree holds at most its roots and one node per step: capped so that
    // node indices fit the scan's 32-bit lanes (2^30 steps take hours).
    const std::size_t max_steps = std::min<std::size_t>(settings.max_steps, std::size_t{1} << 30);
    // One more edge check allowed: false when the steps are spent or the
    // deadline passed.
    const auto step = [&] {
        if (steps >= max_steps) return false;
        if (steps % kSearchClockEvery == 0 && deadline.expired()) return false;
        ++steps;
        return true;
    };
    const auto give_up = [&]() -> std::optional<JointPath> {
        if (spent) *spent = steps;
        return std::nullopt;
    };

    for (int side = 0;; side ^= 1) {
        SearchTree& a = trees[side];
        SearchTree& b = trees[side ^ 1];
        // Extend a towards a sample (a root of b with the goal bias).
        if (random.uniform() < settings.goal_bias) {
            b.get(random.index(roots[side ^ 1]), sample);
        } else if (!informed || !informed->sample(random, lower, upper, sample)) {
            for (std::size_t j = 0; j < dof; ++j) sample[j] = random.uniform(lower[j], upper[j]);
        }
        if (!step()) return give_up();
        const std::size_t from = a.nearest(sample);
        a.get(from, near);
        if (!search_steer(near, sample, settings.steering, target)) continue;
        bool whole = true;
        if (!space.edge_may_be_free(near, target, whole)) continue;
        const std::size_t added = a.add(target, from, whole);

        // Connect b to the new node, a step at a time.
        std::size_t tip = b.nearest(target);
        bool joined = false;
        for (;;) {
            b.get(tip, near);
            if (!search_steer(near, target, settings.steering, reached)) {
                joined = true;  // b holds the new node itself (a shared root)
                break;
            }
            if (!step()) return give_up();
            bool whole = true;
            if (!space.edge_may_be_free(near, reached, whole)) break;
            if (reached == target) {
                // The joining edge, checked whole before the path is taken.
                if (!whole && !space.edge_free(near, reached)) break;
                joined = true;
                break;
            }
            tip = b.add(reached, tip, whole);
        }
        if (!joined) continue;
        // Every edge of the path checked whole; a colliding one is dropped
        // with what grew from it, and the search goes on.
        const auto verified = [&](SearchTree& tree, std::size_t node) {
            for (; tree.parent(node) != kSearchNone; node = tree.parent(node)) {
                if (tree.whole(node)) continue;
                tree.get(node, near);
                tree.get(tree.parent(node), reached);
                if (!space.edge_free(reached, near)) {
                    tree.drop(node);
                    return false;
                }
                tree.set_whole(node);
            }
            return true;
        };
        if (!verified(a, added) || !verified(b, tip)) continue;

        // The start tree's branch reversed, then the goal tree's branch.
        JointPath path;
        const std::size_t start_node = side == 0 ? added : tip;
        const std::size_t goal_node = side == 0 ? tip : added;
        trees[0].branch(start_node, path);
        std::reverse(path.begin(), path.end());
        trees[1].branch(goal_node, path);
        search_drop_repeats(path);
        if (spent) *spent = steps;
        return path;
    }
}

void shortcut(Space& space, JointPath& path, std::size_t attempts, Random& random, const Deadline& deadline) {
    search_drop_repeats(path);
    std::vector<double> along;  // path length up to each waypoint
    bool changed = true;
    Config p, r;
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
        if (path.size() < 3) return;
        if (attempt % kSearchClockEvery == 0 && deadline.expired()) return;
        if (changed) {
            along.assign(1, 0.0);
            for (std::size_t i = 1; i < path.size(); ++i) along.push_back(along.back() + search_distance(path[i - 1], path[i]));
            changed = false;
        }
        const double total = along.back();
        double s = random.uniform(0.0, total);
        double t = random.uniform(0.0, total);
        if (s > t) std::swap(s, t);
        // The edges holding the two points: i with along[i] <= s < along[i + 1].
        const auto edge_of = [&](double length) {
            const auto it = std::upper_bound(along.begin(), along.end(), length);
            const auto i = static_cast<std::size_t>(it - along.begin());
            return std::min(i == 0 ? 0 : i - 1, path.size() - 2);
        };
        const std::size_t i = edge_of(s);
        const std::size_t k = edge_of(t);
        if (i == k) continue;
        const auto point = [&](std::size_t edge, double length, Config& out) {
            const double span = along[edge + 1] - along[edge];
            const double u = span > 0.0 ? std::clamp((length - along[edge]) / span, 0.0, 1.0) : 0.0;
            out.resize(path[edge].size());
            for (std::size_t j = 0; j < out.size(); ++j) out[j] = path[edge][j] + u * (path[edge + 1][j] - path[edge][j]);
        };
        point(i, s, p);
        point(k, t, r);
        const double before =
            search_distance(p, path[i + 1]) + (along[k] - along[i + 1]) + search_distance(path[k], r);
        if (!(search_distance(p, r) < before)) continue;
        // The new edge, then the pieces of the old edges up to the points: each
        // is checked at its own resolution steps, as every edge of a path.
        if (!space.edge_free(p, r)) continue;
        if (p != path[i] && !space.edge_free(path[i], p)) continue;
        if (r != path[k + 1] && !space.edge_free(r, path[k + 1])) continue;
        JointPath next(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        next.push_back(p);
        next.push_back(r);
        next.insert(next.end(), path.begin() + static_cast<std::ptrdiff_t>(k) + 1, path.end());
        search_drop_repeats(next);
        path = std::move(next);
        changed = true;
    }
}

void prune(Space& space, JointPath& path, const Deadline& deadline) {
    search_drop_repeats(path);
    if (path.size() < 3) return;
    JointPath kept{path.front()};
    std::size_t i = 0;
    while (i + 1 < path.size()) {
        std::size_t j = path.size() - 1;
        if (deadline.expired()) {
            j = i + 1;
        } else {
            while (j > i + 1 && !space.edge_free(path[i], path[j])) --j;
        }
        kept.push_back(path[j]);
        i = j;
    }
    path = std::move(kept);
}

namespace {

// The lengths along a path up to each waypoint.
void search_along(const JointPath& path, std::vector<double>& along) {
    along.assign(1, 0.0);
    for (std::size_t i = 1; i < path.size(); ++i) along.push_back(along.back() + search_distance(path[i - 1], path[i]));
}

// The edge holding the point `length` along the path: i with along[i] <=
// length < along[i + 1] (the last edge for the end).
std::size_t search_edge_of(const std::vector<double>& along, double length) {
    const auto it = std::upper_bound(along.begin(), along.end(), length);
    const auto i = static_cast<std::size_t>(it - along.begin());
    return std::min(i == 0 ? 0 : i - 1, along.size() - 2);
}

void search_point(const JointPath& path, const std::vector<double>& along, std::size_t edge, double length,
                  Config& out) {
    const double span = along[edge + 1] - along[edge];
    const double u = span > 0.0 ? std::clamp((length - along[edge]) / span, 0.0, 1.0) : 0.0;
    out.resize(path[edge].size());
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = path[edge][j] + u * (path[edge + 1][j] - path[edge][j]);
}

// One random shortcut, full or partial (a random proper subset of the
// joints); true when the path changed. The new piece replaces the path from
// p (on edge i) to r (on edge k) when it is shorter and every new edge,
// including the remaining parts of edges i and k, is free.
bool search_try_shortcut(Space& space, JointPath& path, const std::vector<double>& along, bool partial,
                         Random& random, JointPath& piece, std::vector<char>& moves) {
    const double total = along.back();
    double s = random.uniform(0.0, total);
    double t = random.uniform(0.0, total);
    if (s > t) std::swap(s, t);
    const std::size_t i = search_edge_of(along, s);
    const std::size_t k = search_edge_of(along, t);
    if (i == k) return false;
    const std::size_t dof = path.front().size();
    piece.resize(partial ? k - i + 2 : 2);
    search_point(path, along, i, s, piece.front());
    search_point(path, along, k, t, piece.back());
    const Config& p = piece.front();
    const Config& r = piece.back();
    if (partial) {
        // Each joint moves with probability one half; all or none is no
        // partial shortcut.
        moves.assign(dof, 0);
        std::size_t moving = 0;
        for (std::size_t j = 0; j < dof; ++j) moving += (moves[j] = random.uniform() < 0.5 ? 1 : 0);
        if (moving == 0 || moving == dof) return false;
        for (std::size_t m = i + 1; m <= k; ++m) {
            Config& q = piece[m - i];
            q = path[m];
            const double f = (along[m] - s) / (t - s);
            for (std::size_t j = 0; j < dof; ++j) {
                if (moves[j]) q[j] = p[j] + f * (r[j] - p[j]);
            }
        }
    }
    const double before = search_distance(p, path[i + 1]) + (along[k] - along[i + 1]) + search_distance(path[k], r);
    const double after = path_length(piece);
    // A partial shortcut that saves less than a small share of the path is
    // not worth its edge checks (one per waypoint it moves): such cuts were
    // most of the attempts and much of a cluttered plan's simplification
    // time. Full shortcuts take any gain, which rounds a curve off.
    if (!(after < before - (partial ? kSearchSmallestShortcut * total : 0.0))) return false;
    // The new edges. The remaining parts of the two cut edges need no check
    // of their own: their configurations checked as parts of the old edges
    // lie at most a resolution step apart up to p and from r, and p and r
    // are checked as ends of the new piece (such a check never failed in
    // the benchmark's 400 cluttered problems, and took a third of the time).
    for (std::size_t m = 1; m < piece.size(); ++m) {
        if (!space.edge_free(piece[m - 1], piece[m])) return false;
    }
    JointPath next(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    next.insert(next.end(), piece.begin(), piece.end());
    next.insert(next.end(), path.begin() + static_cast<std::ptrdiff_t>(k) + 1, path.end());
    search_drop_repeats(next);
    path = std::move(next);
    return true;
}

// Drops each intermediate waypoint whose neighbours see each other (one
// edge check a waypoint, where `prune` tries every later one).
void search_reduce(Space& space, JointPath& path, const Deadline& deadline) {
    for (std::size_t m = 1; m + 1 < path.size();) {
        if (deadline.expired()) return;
        if (space.edge_free(path[m - 1], path[m + 1])) {
            path.erase(path.begin() + static_cast<std::ptrdiff_t>(m));
        } else {
            ++m;
        }
    }
}

// Merges each pair of consecutive intermediate waypoints closer than
// `close` into their midpoint when the edges to it are free.
void search_collapse(Space& space, JointPath& path, double close, const Deadline& deadline) {
    Config mid;
    for (std::size_t m = 1; m + 2 < path.size(); ++m) {
        if (!(search_distance(path[m], path[m + 1]) < close)) continue;
        if (deadline.expired()) return;
        mid.resize(path[m].size());
        for (std::size_t j = 0; j < mid.size(); ++j) mid[j] = 0.5 * (path[m][j] + path[m + 1][j]);
        const double before = search_distance(path[m - 1], path[m]) + search_distance(path[m], path[m + 1]) +
                              search_distance(path[m + 1], path[m + 2]);
        if (!(search_distance(path[m - 1], mid) + search_distance(mid, path[m + 2]) <= before)) continue;
        if (!space.edge_free(path[m - 1], mid) || !space.edge_free(mid, path[m + 2])) continue;
        path[m] = mid;
        path.erase(path.begin() + static_cast<std::ptrdiff_t>(m) + 1);
    }
}

}  // namespace

void simplify(Space& space, JointPath& path, const SimplifySettings& settings, Random& random,
              const Deadline& deadline) {
    prune(space, path, deadline);
    std::vector<double> along;
    JointPath piece;
    std::vector<char> moves;
    for (std::size_t round = 0; round < settings.rounds; ++round) {
        if (path.size() < 3 || deadline.expired()) return;
        const double before = path_length(path);
        const std::size_t attempts = std::max(settings.attempts, 4 * (path.size() - 1));
        search_along(path, along);
        for (std::size_t attempt = 0; attempt < attempts && path.size() >= 3; ++attempt) {
            if (deadline.expired()) return;
            if (search_try_shortcut(space, path, along, attempt % 2 == 1, random, piece, moves)) {
                search_along(path, along);
            }
        }
        search_collapse(space, path, settings.close, deadline);
        search_reduce(space, path, deadline);
        if (!(path_length(path) < before * (1.0 - settings.gain))) return;
    }
}

std::optional<JointPath> search_short(Space& space, const Config& start, const std::vector<Config>& goals,
                                      const SearchSettings& settings, const ShortSettings& shorten, Random& random,
                                      const Deadline& deadline, std::chrono::steady_clock::time_point minimum,
                                      std::size_t* first_steps) {
    std::size_t spent = 0;
    std::optional<JointPath> best = connect(space, start, goals, settings, random, deadline, &spent);
    if (first_steps) *first_steps = spent;
    if (!best) return best;
    simplify(space, *best, shorten.simplify, random, deadline);
    double length = path_length(*best);
    // The goal reached first: the focus of the informed searches.
    std::vector<Config> ordered{best->back()};
    for (const Config& goal : goals) {
        if (goal != best->back()) ordered.push_back(goal);
    }
    // The further searches share the steps the first left of the total (at
    // least the fewest above) and look for a path near the straight one:
    // where there is one (a detour) the small set is searched quickly; where
    // the way is long in any case they give up at that budget.
    SearchSettings informed = settings;
    std::size_t budget = std::min(settings.max_steps,
                                  kSearchTotalSteps - std::min(spent, kSearchTotalSteps - kSearchFewestInformedSteps));
    const double straight = search_distance(start, best->back());
    for (std::size_t searches = 1;; ++searches) {
        const bool spending = std::chrono::steady_clock::now() < minimum;
        const bool long_way = length > shorten.detour * straight;
        if (!(spending ? searches < kSearchMostWithMinimum : long_way && searches < shorten.searches && budget > 0)) {
            break;
        }
        if (deadline.expired()) break;
        // While a minimum time is being spent: any shorter path, until then.
        informed.informed = spending ? length : std::min(length, shorten.aim * straight);
        informed.max_steps = spending ? settings.max_steps : budget;
        const Deadline until = spending && !(deadline.at() && *deadline.at() < minimum) ? Deadline(minimum) : deadline;
        auto path = connect(space, start, ordered, informed, random, until, &spent);
        budget -= std::min(budget, spent);
        if (!path) continue;
        simplify(space, *path, shorten.simplify, random, deadline);
        const double candidate = path_length(*path);
        if (candidate < length) {
            length = candidate;
            best = std::move(path);
        }
    }
    return best;
}

namespace detail::search {

// The time an edge takes at full speed: its slowest joint's travel over
// that joint's velocity limit.
double cruise_time(const Config& a, const Config& b, const std::vector<double>& max_velocity) {
    double t = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) t = std::max(t, std::fabs(b[j] - a[j]) / max_velocity[j]);
    return t;
}

// How finely `balance` looks for the smallest free scale of a waypoint.
constexpr int kBalanceHalvings = 2;
// A waypoint whose edges take less than this share of the path's time more
// than the edge between its neighbours would is left as it is.
constexpr double kBalanceGain = 0.02;

}  // namespace detail::search

// Moves each intermediate waypoint so that no joint detours further than
// the slowest one needs. The shortest path in joint space is not the fastest
// motion: an edge takes as long as its slowest joint, so a waypoint B between
// A and C that sends some joint further than the time of its two edges
// requires costs that time. With t1, t2 the edges' times at full speed, each
// joint of B is clamped into what both edges allow in s t1 and s t2,
//   [A_j - s v_j t1, A_j + s v_j t1] intersected with [C_j - s v_j t2, C_j + s v_j t2],
// which holds B at s = 1 and is never empty down to s = T(A, C) / (t1 + t2).
// The smallest s tried whose waypoint and edges are free and whose timing
// (corners as wide as allowed) is shorter is kept. Every edge stays free.
void balance(Space& space, JointPath& path, const timing::Limits& limits, double tolerance, const Deadline& deadline) {
    using namespace detail::search;
    if (path.size() < 3) return;
    const std::vector<double>& v = limits.max_velocity;
    const std::vector<double> widest(path.size() - 2, tolerance);
    const auto duration = [&](const JointPath& p) {
        auto timed = timing::time_path(p, limits, tolerance, widest);
        return timed ? timed->duration() : std::numeric_limits<double>::infinity();
    };
    double best = duration(path);
    if (!std::isfinite(best)) return;
    double total = 0.0;
    for (std::size_t i = 1; i < path.size(); ++i) total += cruise_time(path[i - 1], path[i], v);
    JointPath candidate = path;
    for (std::size_t i = 1; i + 1 < path.size(); ++i) {
        if (deadline.expired()) return;
        const Config& a = path[i - 1];
        const Config& c = path[i + 1];
        const double t1 = cruise_time(a, path[i], v), t2 = cruise_time(path[i], c, v);
        const double direct = cruise_time(a, c, v);
        if (!(t1 + t2 - direct > kBalanceGain * total)) continue;
        const auto at_scale = [&](double scale, Config& b) {
            for (std::size_t j = 0; j < b.size(); ++j) {
                const double lo = std::max(a[j] - scale * v[j] * t1, c[j] - scale * v[j] * t2);
                const double hi = std::min(a[j] + scale * v[j] * t1, c[j] + scale * v[j] * t2);
                b[j] = std::clamp(path[i][j], std::min(lo, hi), std::max(lo, hi));
            }
        };
        // The lowest scale first; when it does not do, halvings between the
        // highest scale that failed and the lowest that did (1 at first).
        double lo = direct / (t1 + t2), hi = 1.0;
        std::optional<Config> kept;
        for (int k = 0; k <= kBalanceHalvings; ++k) {
            const double scale = k == 0 ? lo : 0.5 * (lo + hi);
            candidate[i] = path[i];
            at_scale(scale, candidate[i]);
            const double d = duration(candidate);
            if (d < best * (1.0 - 1e-6) && space.config_free(candidate[i]) && space.edge_free(a, candidate[i]) &&
                space.edge_free(candidate[i], c)) {
                best = d;
                kept = candidate[i];
                if (k == 0) break;
                hi = scale;
            } else {
                lo = scale;
            }
        }
        if (kept) path[i] = std::move(*kept);
        candidate[i] = path[i];
    }
}

double path_length(const JointPath& path) {
    double length = 0.0;
    for (std::size_t i = 1; i < path.size(); ++i) length += search_distance(path[i - 1], path[i]);
    return length;
}

}  // namespace morvek::planning
