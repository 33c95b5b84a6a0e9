// The geometric stage of a plan: the generator, the search, shortcuts and
// pruning, on a small plane with discs (where every call can be counted) and
// on a UR5e and a Panda among boxes, each path re-checked by the FCL tier.

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/path_timing.hpp>
#include <morvek/robots.hpp>

#include "../../bench/scenes.hpp"
#include "../src/planning/planner/search.hpp"
#include "../src/planning/planner/space.hpp"
#include "batch_world.hpp"

using namespace morvek;
using planning::Config;
using planning::Deadline;
using planning::JointPath;
using planning::Random;
using planning::SearchSettings;

namespace {

// The unit square without some discs and rings; edges checked at a
// resolution as the validator does (both ends and every step between).
class PlaneSpace : public planning::Space {
public:
    struct Ring {
        double x, y, inner, outer;  // a disc when inner is 0
    };

    explicit PlaneSpace(std::vector<Ring> rings) : rings_(std::move(rings)) {}

    std::size_t dof() const override { return 2; }
    bool config_free(const Config& q) override {
        for (const Ring& ring : rings_) {
            const double d = std::hypot(q[0] - ring.x, q[1] - ring.y);
            if (d >= ring.inner && d <= ring.outer) return false;
        }
        return true;
    }
    bool edge_free(const Config& a, const Config& b) override {
        ++edges;
        const double largest = std::max(std::fabs(b[0] - a[0]), std::fabs(b[1] - a[1]));
        const int n = static_cast<int>(std::ceil(largest / 0.001));
        for (int k = 0; k <= n; ++k) {
            const double t = n == 0 ? 0.0 : static_cast<double>(k) / n;
            if (!config_free({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])})) return false;
        }
        return true;
    }
    const Config& lower() const override { return lower_; }
    const Config& upper() const override { return upper_; }

    std::size_t edges = 0;

private:
    std::vector<Ring> rings_;
    Config lower_{0.0, 0.0}, upper_{1.0, 1.0};
};

bool same_bits(const JointPath& a, const JointPath& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0) {
            return false;
        }
    }
    return true;
}

const SearchSettings kPlaneSettings{0.05, 20000, 0.05};

}  // namespace

TEST(SearchRandom, IsTheSixtyFourBitMersenneTwister) {
    // The published check: the 10000th output for the seed 5489.
    Random random(5489);
    std::uint64_t value = 0;
    for (int i = 0; i < 10000; ++i) value = random.next();
    EXPECT_EQ(value, 9981545732273789042ULL);
}

TEST(SearchRandom, ConversionsUseTheLibrarysFormulas) {
    Random random(7), copy(7);
    for (int i = 0; i < 1000; ++i) {
        const double u = random.uniform();
        EXPECT_EQ(u, static_cast<double>(copy.next() >> 11) * 0x1.0p-53);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    // Indices: every value equally often (within a few percent), none outside.
    std::vector<int> counts(3);
    for (int i = 0; i < 30000; ++i) ++counts.at(random.index(3));
    for (int count : counts) EXPECT_NEAR(count, 10000, 300);
    const std::size_t huge = (std::size_t{1} << 63) + 1;
    for (int i = 0; i < 100; ++i) EXPECT_LT(random.index(huge), huge);
    EXPECT_EQ(random.index(1), 0u);
    EXPECT_THROW(random.index(0), MorvekError);
    // The normal draws: mean 0, variance 1.
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < 20000; ++i) {
        const double x = random.normal();
        sum += x;
        squares += x * x;
    }
    EXPECT_NEAR(sum / 20000, 0.0, 0.03);
    EXPECT_NEAR(squares / 20000, 1.0, 0.03);
}

TEST(SearchPlane, FindsAPathAroundAWall) {
    // A row of discs between start and goal, open at the top.
    std::vector<PlaneSpace::Ring> wall;
    for (double y = 0.0; y <= 0.8; y += 0.05) wall.push_back({0.5, y, 0.0, 0.04});
    PlaneSpace space(wall);
    Random random(1);
    const auto path = planning::connect(space, {0.1, 0.1}, {{0.9, 0.1}}, kPlaneSettings, random, Deadline());
    ASSERT_TRUE(path);
    EXPECT_EQ(path->front(), (Config{0.1, 0.1}));
    EXPECT_EQ(path->back(), (Config{0.9, 0.1}));
    for (std::size_t i = 1; i < path->size(); ++i) EXPECT_TRUE(space.edge_free((*path)[i - 1], (*path)[i]));
    for (const Config& q : *path) EXPECT_GT(q[1], -1e-12);
}

// A first look at an edge that sees its ends alone: the search grows its
// trees through the wall, and every edge of a path is checked whole before
// the path is returned. Those that collide are dropped with what grew from
// them; the path found goes around the wall, the same for the same seed.
TEST(SearchPlane, EdgesTakenOnAFirstLookAreCheckedWholeBeforeAPathUsesThem) {
    class FirstLookSpace : public PlaneSpace {
    public:
        using PlaneSpace::PlaneSpace;
        bool edge_may_be_free(const Config& a, const Config& b, bool& whole) override {
            whole = false;
            ++looks;
            return config_free(a) && config_free(b);
        }
        std::size_t looks = 0;
    };
    std::vector<PlaneSpace::Ring> wall;
    for (double y = 0.0; y <= 0.8; y += 0.05) wall.push_back({0.5, y, 0.0, 0.04});
    const auto search = [&](FirstLookSpace& space) {
        Random random(1);
        // Steps longer than the wall is thick: their ends lie either side.
        return planning::connect(space, {0.1, 0.1}, {{0.9, 0.1}}, SearchSettings{0.2, 20000, 0.05}, random,
                                 Deadline());
    };
    FirstLookSpace space(wall);
    const auto path = search(space);
    ASSERT_TRUE(path);
    EXPECT_GT(space.looks, 0u);
    EXPECT_EQ(path->front(), (Config{0.1, 0.1}));
    EXPECT_EQ(path->back(), (Config{0.9, 0.1}));
    PlaneSpace whole(wall);
    for (std::size_t i = 1; i < path->size(); ++i) EXPECT_TRUE(whole.edge_free((*path)[i - 1], (*path)[i]));
    // Edges through the wall were taken and dropped: more whole checks than the path's edges.
    EXPECT_GT(space.edges, path->size() - 1);
    FirstLookSpace again(wall);
    EXPECT_TRUE(same_bits(*path, *search(again)));
}

TEST(SearchPlane, ReachesOneOfSeveralGoals) {
    // The first goal is enclosed; the second is open.
    PlaneSpace space({{0.8, 0.8, 0.08, 0.12}});
    Random random(2);
    const auto path =
        planning::connect(space, {0.1, 0.1}, {{0.8, 0.8}, {0.2, 0.9}}, kPlaneSettings, random, Deadline());
    ASSERT_TRUE(path);
    EXPECT_EQ(path->back(), (Config{0.2, 0.9}));
}

TEST(SearchPlane, GivesUpWithinItsSteps) {
    // The goal is enclosed by a ring; with a goal bias of 1 every sample is
    // the goal, which the start tree never reaches.
    for (double bias : {0.05, 1.0}) {
        PlaneSpace space({{0.8, 0.8, 0.08, 0.12}});
        Random random(3);
        SearchSettings settings = kPlaneSettings;
        settings.max_steps = 500;
        settings.goal_bias = bias;
        EXPECT_FALSE(planning::connect(space, {0.1, 0.1}, {{0.8, 0.8}}, settings, random, Deadline())) << bias;
        EXPECT_LE(space.edges, 500u) << bias;
        EXPECT_GT(space.edges, 0u) << bias;
    }
}

TEST(SearchPlane, APassedDeadlineStopsEveryStage) {
    PlaneSpace space({{0.5, 0.5, 0.0, 0.2}});
    const Deadline passed(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    Random random(4);
    EXPECT_FALSE(planning::connect(space, {0.1, 0.1}, {{0.9, 0.9}}, kPlaneSettings, random, passed));
    EXPECT_EQ(space.edges, 0u);
    JointPath path{{0.1, 0.1}, {0.1, 0.9}, {0.9, 0.9}};
    planning::shortcut(space, path, 100, random, passed);
    planning::prune(space, path, passed);
    EXPECT_EQ(path, (JointPath{{0.1, 0.1}, {0.1, 0.9}, {0.9, 0.9}}));
    EXPECT_EQ(space.edges, 0u);
}

TEST(SearchPlane, PruneKeepsTheFarthestVisibleWaypoint) {
    struct Case {
        const char* name;
        std::vector<PlaneSpace::Ring> rings;
        JointPath path, pruned;
    };
    const std::vector<Case> cases = {
        {"collinear and repeated", {}, {{0.1, 0.1}, {0.2, 0.2}, {0.2, 0.2}, {0.3, 0.3}, {0.9, 0.9}}, {{0.1, 0.1}, {0.9, 0.9}}},
        {"a corner that is needed",
         {{0.5, 0.5, 0.0, 0.2}},
         {{0.1, 0.1}, {0.1, 0.5}, {0.1, 0.9}, {0.5, 0.9}, {0.9, 0.9}},
         {{0.1, 0.1}, {0.1, 0.9}, {0.9, 0.9}}},
        {"two points", {}, {{0.1, 0.1}, {0.9, 0.9}}, {{0.1, 0.1}, {0.9, 0.9}}},
        {"the same point twice", {}, {{0.3, 0.3}, {0.3, 0.3}}, {{0.3, 0.3}}},
    };
    for (const Case& c : cases) {
        PlaneSpace space(c.rings);
        JointPath path = c.path;
        planning::prune(space, path, Deadline());
        EXPECT_EQ(path, c.pruned) << c.name;
    }
}

TEST(SearchPlane, ShortcutsStraightenADetour) {
    PlaneSpace space({{0.5, 0.2, 0.0, 0.1}});
    JointPath path{{0.1, 0.1}, {0.1, 0.9}, {0.9, 0.9}, {0.9, 0.1}};
    const double before = planning::path_length(path);
    Random random(5);
    planning::shortcut(space, path, 200, random, Deadline());
    EXPECT_LT(planning::path_length(path), 0.6 * before);
    EXPECT_EQ(path.front(), (Config{0.1, 0.1}));
    EXPECT_EQ(path.back(), (Config{0.9, 0.1}));
    for (std::size_t i = 1; i < path.size(); ++i) EXPECT_TRUE(space.edge_free(path[i - 1], path[i]));
}

// Simplification on the plane: every path stays free with the exact ends,
// never gets longer, reaches about the shortest way (the straight segment, or
// the way round a disc hugging it), and the same generator state gives the
// same bits. At the defaults the rounds stop once one gains less than 3 %.
TEST(SearchPlane, SimplifyConvergesAndKeepsThePathValid) {
    // The shortest way from (0.1, 0.5) to (0.9, 0.5) round a disc of 0.2 at
    // the centre: two tangents and the arc between them.
    const double around = 2.0 * std::sqrt(0.4 * 0.4 - 0.2 * 0.2) + 0.2 * (M_PI - 2.0 * std::acos(0.2 / 0.4));
    struct Case {
        const char* name;
        std::vector<PlaneSpace::Ring> rings;
        JointPath path;
        double at_most;  // the length reached at most
    };
    const std::vector<Case> cases = {
        {"a zigzag in free space", {}, {{0.1, 0.1}, {0.9, 0.2}, {0.1, 0.3}, {0.9, 0.4}, {0.1, 0.5}, {0.9, 0.9}},
         std::hypot(0.8, 0.8) * (1 + 1e-12)},
        {"a detour around a disc", {{0.5, 0.5, 0.0, 0.2}},
         {{0.1, 0.5}, {0.1, 0.95}, {0.5, 0.95}, {0.9, 0.95}, {0.9, 0.5}},
         around * 1.06},
        {"a loop around a disc", {{0.5, 0.5, 0.0, 0.2}},
         {{0.1, 0.5}, {0.1, 0.05}, {0.9, 0.05}, {0.9, 0.95}, {0.5, 0.95}, {0.25, 0.8}, {0.9, 0.6}, {0.9, 0.5}},
         around * 1.06},
        {"two points", {}, {{0.1, 0.1}, {0.9, 0.9}}, std::hypot(0.8, 0.8) * (1 + 1e-12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaneSpace space(c.rings);
        const auto simplified = [&] {
            JointPath path = c.path;
            Random random(8);
            planning::simplify(space, path, planning::SimplifySettings{}, random, Deadline());
            return path;
        };
        const JointPath path = simplified();
        EXPECT_EQ(path.front(), c.path.front());
        EXPECT_EQ(path.back(), c.path.back());
        for (std::size_t i = 1; i < path.size(); ++i) EXPECT_TRUE(space.edge_free(path[i - 1], path[i]));
        EXPECT_LE(planning::path_length(path), planning::path_length(c.path) * (1 + 1e-12));
        EXPECT_LE(planning::path_length(path), c.at_most);
        EXPECT_TRUE(same_bits(path, simplified()));
    }
    // A passed deadline leaves the path as it is, without a check.
    PlaneSpace space({});
    JointPath path = cases.front().path;
    Random random(9);
    planning::simplify(space, path, {}, random, Deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    EXPECT_EQ(path, cases.front().path);
    EXPECT_EQ(space.edges, 0u);
}

// Searches again when the first path is a detour: a wall with two narrow
// gaps beside the straight segment and wide open ends far off it. Over seeds the
// shortest path found is near the way through the gap, and the same seed
// gives the same bits; an informed search samples only where a path of its
// length can pass.
TEST(SearchPlane, SearchesAgainWhenThePathIsADetour) {
    std::vector<PlaneSpace::Ring> wall{{0.5, 0.5, 0.0, 0.035}};
    for (int k = 0; k <= 30; ++k) {
        const double y = 0.2 + 0.02 * k;
        if (std::fabs(y - 0.5) > 0.05) wall.push_back({0.5, y, 0.0, 0.012});
    }
    PlaneSpace space(wall);
    const Config start{0.2, 0.5}, goal{0.8, 0.5};
    const double straight = 0.6;
    planning::ShortSettings shorten;
    shorten.detour = 1.1;
    shorten.aim = 1.05;
    const auto plan = [&](std::uint64_t seed, const planning::ShortSettings& settings) {
        Random random(seed);
        return planning::search_short(space, start, {goal}, kPlaneSettings, settings, random, Deadline(), {});
    };
    planning::ShortSettings once = shorten;
    once.searches = 1;
    double worst = 0.0, worst_once = 0.0;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        const auto path = plan(seed, shorten);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->front(), start);
        EXPECT_EQ(path->back(), goal);
        for (std::size_t i = 1; i < path->size(); ++i) EXPECT_TRUE(space.edge_free((*path)[i - 1], (*path)[i]));
        worst = std::max(worst, planning::path_length(*path));
        worst_once = std::max(worst_once, planning::path_length(plan(seed, once).value()));
        EXPECT_TRUE(same_bits(*path, plan(seed, shorten).value()));
    }
    EXPECT_GT(worst_once, 1.3 * straight);  // a single search does detour
    EXPECT_LT(worst, 1.1 * straight);

    // Every sample an informed search draws lies within the set (its nodes
    // are on segments towards them, so within it as well).
    SearchSettings informed = kPlaneSettings;
    informed.informed = 0.65;
    informed.goal_bias = 0.0;
    informed.max_steps = 300;
    PlaneSpace open({});
    Random random(3);
    auto path = planning::connect(open, {0.2, 0.5}, {{0.8, 0.5}}, informed, random, Deadline());
    ASSERT_TRUE(path);
    for (const Config& q : *path) {
        EXPECT_LE(std::hypot(q[0] - 0.2, q[1] - 0.5) + std::hypot(q[0] - 0.8, q[1] - 0.5), 0.65 + 1e-9);
    }
}

// The informed searches' budget when no short way exists (a wall whose gaps
// lie far off the straight segment): they take 2000 steps less those of the
// first search, at least 1000, whatever the first took.
TEST(SearchPlane, InformedSearchesShareTheStepsTheFirstLeft) {
    class Looks : public PlaneSpace {
    public:
        using PlaneSpace::PlaneSpace;
        bool edge_may_be_free(const Config& a, const Config& b, bool& whole) override {
            ++looks;
            return PlaneSpace::edge_may_be_free(a, b, whole);
        }
        std::size_t looks = 0;
    };
    planning::ShortSettings shorten;
    shorten.detour = 1.1;
    shorten.aim = 1.05;
    // The ways around the ends: wide (a quick first search) or narrow (a slow one).
    for (const double end : {0.1, 0.03}) {
        std::vector<PlaneSpace::Ring> wall;
        for (double y = end; y <= 1.0 - end; y += 0.01) wall.push_back({0.5, y, 0.0, 0.012});
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            Looks first(wall), all(wall);
            Random a(seed), b(seed);
            std::size_t spent = 0;
            ASSERT_TRUE(planning::connect(first, {0.2, 0.5}, {{0.8, 0.5}}, kPlaneSettings, a, Deadline(), &spent));
            ASSERT_TRUE(planning::search_short(all, {0.2, 0.5}, {{0.8, 0.5}}, kPlaneSettings, shorten, b, Deadline(), {}));
            EXPECT_EQ(all.looks - first.looks, std::max<std::size_t>(1000, 2000 - std::min<std::size_t>(spent, 2000)));
        }
    }
}

// A waypoint that sends one joint further than the other's pace needs is
// moved towards the pace: the motion gets shorter, every edge stays free;
// a balanced waypoint or a passed deadline leaves the path as it is,
// without a check.
TEST(SearchPlane, BalanceMovesWaypointsOffDetoursTheTimeDoesNotNeed) {
    timing::Limits limits;
    limits.min_position = {0.0, 0.0};
    limits.max_position = {1.0, 1.0};
    limits.max_velocity = {1.0, 1.0};
    limits.max_acceleration = {10.0, 10.0};
    limits.max_jerk = {100.0, 100.0};
    const auto duration = [&](const JointPath& path) {
        return timing::time_path(path, limits, 0.25, std::vector<double>(path.size() - 2, 0.25))->duration();
    };
    const PlaneSpace::Ring disc{0.5, 0.2, 0.0, 0.05};  // on the straight edge
    struct Case {
        const char* name;
        JointPath path;
        bool moves;
        Deadline deadline;
    };
    const JointPath detour = {{0.1, 0.1}, {0.5, 0.6}, {0.9, 0.3}};
    const std::vector<Case> cases = {
        {"y climbs 0.5 where x needs 0.4", detour, true, Deadline()},
        {"both joints at the pace", {{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.1}}, false, Deadline()},
        {"a passed deadline", detour, false, Deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaneSpace space({disc});
        JointPath path = c.path;
        planning::balance(space, path, limits, 0.25, c.deadline);
        ASSERT_EQ(path.size(), c.path.size());
        EXPECT_EQ(path.front(), c.path.front());
        EXPECT_EQ(path.back(), c.path.back());
        if (!c.moves) {
            EXPECT_TRUE(same_bits(path, c.path));
            EXPECT_EQ(space.edges, 0u);
            continue;
        }
        EXPECT_LT(duration(path), duration(c.path) * 0.95);
        for (std::size_t i = 1; i < path.size(); ++i) EXPECT_TRUE(space.edge_free(path[i - 1], path[i]));
        JointPath again = c.path;
        planning::balance(space, again, limits, 0.25, c.deadline);
        EXPECT_TRUE(same_bits(path, again));
    }
}

TEST(SearchPlane, BadInputThrows) {
    PlaneSpace space({});
    Random random(6);
    const auto attempt = [&](const Config& start, const std::vector<Config>& goals, SearchSettings settings) {
        return planning::connect(space, start, goals, settings, random, Deadline());
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(attempt({0.1, 0.1}, {}, kPlaneSettings), MorvekError);
    EXPECT_THROW(attempt({0.1}, {{0.5, 0.5}}, kPlaneSettings), MorvekError);
    EXPECT_THROW(attempt({0.1, 0.1}, {{0.5, nan}}, kPlaneSettings), MorvekError);
    EXPECT_THROW(attempt({0.1, 0.1}, {{0.5, 0.5}}, {0.0, 100, 0.05}), MorvekError);
    EXPECT_THROW(attempt({0.1, 0.1}, {{0.5, 0.5}}, {nan, 100, 0.05}), MorvekError);
    EXPECT_THROW(attempt({0.1, 0.1}, {{0.5, 0.5}}, {0.1, 100, 1.5}), MorvekError);
    EXPECT_FALSE(attempt({0.1, 0.1}, {{0.5, 0.5}}, {0.1, 0, 0.05}));  // no steps to spend
    const auto same = attempt({0.3, 0.3}, {{0.3, 0.3}}, kPlaneSettings);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (JointPath{{0.3, 0.3}, {0.3, 0.3}}));
}

TEST(SearchSpace, SamplingBoundsAndLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    // Continuous, narrow and wide limits: half a turn beyond the start and goals at most.
    const auto bounds =
        planning::sampling_bounds({-inf, 0.0, -2 * M_PI}, {inf, 1.0, 2 * M_PI}, {2.0, 0.5, 0.0}, {{-1.0, 0.2, 1.0}});
    EXPECT_EQ(bounds.lower, (Config{-1.0 - M_PI, 0.0, -M_PI}));
    EXPECT_EQ(bounds.upper, (Config{2.0 + M_PI, 1.0, 1.0 + M_PI}));
    EXPECT_THROW(planning::sampling_bounds({0.0}, {1.0, 2.0}, {0.5}, {}), MorvekError);
    EXPECT_THROW(planning::sampling_bounds({1.0}, {0.0}, {0.5}, {}), MorvekError);
    EXPECT_THROW(planning::sampling_bounds({0.0}, {1.0}, {5.0}, {}), MorvekError);  // nothing left to sample
    EXPECT_THROW(planning::sampling_bounds({0.0}, {1.0}, {std::nan("")}, {}), MorvekError);
    EXPECT_TRUE(planning::within_limits({0.5, 7.0}, {0.0, -inf}, {1.0, inf}));
    EXPECT_FALSE(planning::within_limits({1.5, 0.0}, {0.0, -inf}, {1.0, inf}));
    EXPECT_FALSE(planning::within_limits({0.5, std::nan("")}, {0.0, -inf}, {1.0, inf}));
    EXPECT_FALSE(planning::within_limits({0.5}, {0.0, -inf}, {1.0, inf}));

    auto robot = Robot::from_model("UniversalUR5e");
    Environment env(robot);
    testing_support::BatchWorld world(env, robot);
    auto validator = world.validator(collision::batch::best_path());
    const planning::SamplingBounds box{robot->min_position(), robot->max_position()};
    EXPECT_THROW(planning::ValidatorSpace(validator, 0.0, box), MorvekError);
    EXPECT_THROW(planning::ValidatorSpace(validator, 0.01, {{0.0}, {1.0}}), MorvekError);
    planning::SamplingBounds reversed = box;
    std::swap(reversed.lower, reversed.upper);
    EXPECT_THROW(planning::ValidatorSpace(validator, 0.01, reversed), MorvekError);
    planning::ValidatorSpace space(validator, 0.01, box);
    EXPECT_TRUE(space.config_free(std::vector<double>(6, 0.0)) != env.collides(robot, std::vector<double>(6, 0.0)));
    EXPECT_THROW(space.config_free({0.0}), MorvekError);
}

// Seeded problems whose straight edge collides, for two arms in three
// scenes: a path is found; it is free by the FCL tier at the resolution,
// within the limits, with the exact ends; shortcuts and pruning keep that and
// never lengthen it; the same seed gives the same bits.
TEST(SearchRobots, PathsAreFreeExactAndRepeatable) {
    struct Case {
        const char* robot;
        const char* scene;
        std::uint64_t seed;
    };
    const std::vector<Case> cases = {
        {"UniversalUR5e", "shelf", 1}, {"FrankaPanda", "shelf", 2}, {"UniversalUR5e", "boxes", 3},
        {"FrankaPanda", "boxes", 4},   {"UniversalUR5e", "block", 5}, {"FrankaPanda", "block", 6},
    };
    constexpr double kResolution = 0.01;
    const SearchSettings settings{0.5, 50000, 0.05};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.robot) + " " + c.scene);
        auto robot = Robot::from_model(c.robot);
        Environment env(robot);
        bench::build_scene(env, c.scene, c.seed);
        testing_support::BatchWorld world(env, robot);
        auto validator = world.validator(collision::batch::best_path());
        const auto min = robot->min_position(), max = robot->max_position();
        env.set_engine(Environment::Engine::fcl);
        const auto all_free = [&](const JointPath& path) {
            for (std::size_t i = 1; i < path.size(); ++i) {
                if (!testing_support::edge_free_one_by_one(env, robot, path[i - 1], path[i], kResolution)) return false;
            }
            return true;
        };
        for (const auto& problem : bench::colliding_problems(env, robot, 2, c.seed, kResolution, false)) {
            planning::ValidatorSpace space(validator, kResolution,
                                           planning::sampling_bounds(min, max, problem.start, {problem.goal}));
            const auto plan = [&] {
                Random random(c.seed);
                auto path = planning::connect(space, problem.start, {problem.goal}, settings, random, Deadline());
                JointPath shortened = path.value_or(JointPath{});
                if (path) {
                    planning::shortcut(space, shortened, 100, random, Deadline());
                    planning::prune(space, shortened, Deadline());
                }
                return std::make_pair(path, shortened);
            };
            const auto [path, shortened] = plan();
            ASSERT_TRUE(path);
            for (const JointPath* result : {&*path, &shortened}) {
                ASSERT_GE(result->size(), 3u);  // the straight edge collides
                EXPECT_EQ(result->front(), problem.start);
                EXPECT_EQ(result->back(), problem.goal);
                for (const Config& q : *result) EXPECT_TRUE(planning::within_limits(q, min, max));
                EXPECT_TRUE(all_free(*result));
            }
            EXPECT_LE(planning::path_length(shortened), planning::path_length(*path) * (1 + 1e-12));
            const auto [again, shortened_again] = plan();
            ASSERT_TRUE(again);
            EXPECT_TRUE(same_bits(*path, *again));
            EXPECT_TRUE(same_bits(shortened, shortened_again));
        }
    }
}
