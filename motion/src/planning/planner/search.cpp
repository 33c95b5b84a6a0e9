// The geometric stage of a plan: bidirectional RRT-Connect, random
// shortcuts, greedy pruning. Compiled without floating-point contraction (see
// CMakeLists.txt): the same seed gives the same path bit for bit, and a fused
// multiply-add rounds differently.

#include "search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <morvek/error.hpp>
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
        for (std::size_t i = 0; i < kSearchStateSize; ++i) {
            const std::uint64_t x = (state_[i] & kSearchUpper) | (state_[(i + 1) % kSearchStateSize] & kSearchLower);
            const std::uint64_t twisted = (x >> 1) ^ ((x & 1U) ? kSearchMatrix : 0U);
            state_[i] = state_[(i + kSearchShift) % kSearchStateSize] ^ twisted;
        }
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

    std::size_t add(const Config& q, std::size_t parent) {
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
                                 const SearchSettings& settings, Random& random, const Deadline& deadline) {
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

    for (int side = 0;; side ^= 1) {
        SearchTree& a = trees[side];
        SearchTree& b = trees[side ^ 1];
        // Extend a towards a sample (a root of b with the goal bias).
        if (random.uniform() < settings.goal_bias) {
            b.get(random.index(roots[side ^ 1]), sample);
        } else {
            for (std::size_t j = 0; j < dof; ++j) sample[j] = random.uniform(lower[j], upper[j]);
        }
        if (!step()) return std::nullopt;
        const std::size_t from = a.nearest(sample);
        a.get(from, near);
        if (!search_steer(near, sample, settings.steering, target)) continue;
        if (!space.edge_free(near, target)) continue;
        const std::size_t added = a.add(target, from);

        // Connect b to the new node, a step at a time.
        std::size_t tip = b.nearest(target);
        bool joined = false;
        for (;;) {
            b.get(tip, near);
            if (!search_steer(near, target, settings.steering, reached)) {
                joined = true;  // b holds the new node itself (a shared root)
                break;
            }
            if (!step()) return std::nullopt;
            if (!space.edge_free(near, reached)) break;
            if (reached == target) {
                joined = true;
                break;
            }
            tip = b.add(reached, tip);
        }
        if (!joined) continue;

        // The start tree's branch reversed, then the goal tree's branch.
        JointPath path;
        const std::size_t start_node = side == 0 ? added : tip;
        const std::size_t goal_node = side == 0 ? tip : added;
        trees[0].branch(start_node, path);
        std::reverse(path.begin(), path.end());
        trees[1].branch(goal_node, path);
        search_drop_repeats(path);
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

double path_length(const JointPath& path) {
    double length = 0.0;
    for (std::size_t i = 1; i < path.size(); ++i) length += search_distance(path[i - 1], path[i]);
    return length;
}

}  // namespace morvek::planning
