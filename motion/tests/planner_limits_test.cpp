// The limits every plan keeps: the boundary states a plan may start and end
// in, the final check of its samples and the most samples a trajectory may take.

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/error.hpp>
#include <morvek/timing.hpp>
#include <morvek/trajectory.hpp>

#include "../src/planning/planner/limits.hpp"
#include "../src/trajectory/call_budget.hpp"

using namespace morvek;

namespace {

// One joint in [-1, 1]: velocity 1, acceleration 2, jerk 10. From 1 rad/s at
// rest acceleration its fastest stop takes 0.35 rad (0.2 s of jerk down to
// -2, 0.3 s at -2, 0.2 s of jerk back to 0).
timing::Limits one_joint() { return {{-1.0}, {1.0}, {1.0}, {2.0}, {10.0}}; }

struct BoundaryCase {
    const char* name;
    std::vector<double> position, velocity, acceleration;
    bool keeps;
    timing::Limits limits = one_joint();
};

const double kInf = std::numeric_limits<double>::infinity();

const BoundaryCase kBoundaryCases[] = {
    {"at rest", {0.9}, {}, {}, true},
    {"at rest on the limit", {1.0}, {0.0}, {0.0}, true},
    {"stops just before the limit", {0.64}, {1.0}, {0.0}, true},
    {"stops just beyond the limit", {0.66}, {1.0}, {0.0}, false},
    {"towards the lower limit", {-0.66}, {-1.0}, {0.0}, false},
    {"near the limit, moving away", {0.99}, {-1.0}, {0.0}, true},
    {"braking already", {0.7}, {1.0}, {-2.0}, true},
    {"velocity beyond its limit", {0.0}, {1.01}, {0.0}, false},
    {"acceleration beyond its limit", {0.0}, {0.0}, {-2.01}, false},
    {"velocity bound to pass its limit", {0.0}, {0.9}, {2.0}, false},
    {"rates alone (no position)", {}, {0.9}, {1.0}, true},
    {"rates alone, too fast", {}, {1.5}, {0.0}, false},
    {"a velocity list of another length", {0.0}, {0.1, 0.1}, {}, false},
    {"NaN velocity", {0.0}, {std::nan("")}, {}, false},
    {"NaN limit", {0.0}, {0.5}, {}, false, {{-1.0}, {1.0}, {std::nan("")}, {2.0}, {10.0}}},
    {"continuous joint", {100.0}, {1.0}, {0.0}, true, {{-kInf}, {kInf}, {1.0}, {2.0}, {10.0}}},
};

TEST(PlanLimits, BoundaryStatesKeepTheLimitsWhenTheFastestStopDoes) {
    for (const BoundaryCase& c : kBoundaryCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planning::boundary_keeps_limits(c.limits, c.position, c.velocity, c.acceleration), c.keeps);
    }
}

Trajectory two_samples(double position, double velocity, double acceleration) {
    Trajectory t(1);
    t.times = {0.0, 0.01};
    t.duration = 0.01;
    t.positions = {{0.0}, {position}};
    t.velocities = {{0.0}, {velocity}};
    t.accelerations = {{0.0}, {acceleration}};
    return t;
}

TEST(PlanLimits, EverySampleIsCheckedAgainstEveryLimit) {
    const struct {
        const char* name;
        Trajectory trajectory;
        bool keeps;
    } cases[] = {
        {"on every limit", two_samples(1.0, -1.0, 2.0), true},
        {"within the tolerance", two_samples(-1.0 - 1e-10, 1.0 + 1e-10, -2.0), true},
        {"position beyond", two_samples(1.0 + 1e-6, 0.0, 0.0), false},
        {"velocity beyond", two_samples(0.0, -1.0 - 1e-6, 0.0), false},
        {"acceleration beyond", two_samples(0.0, 0.0, 2.0 + 1e-6), false},
        {"NaN position", two_samples(std::nan(""), 0.0, 0.0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planning::samples_keep_limits(c.trajectory, one_joint()), c.keeps);
        auto checked = planning::limits_checked(c.trajectory, one_joint());
        EXPECT_EQ(checked.has_value(), c.keeps);
        if (!checked) EXPECT_EQ(checked.error().code(), PlanningError::JointLimitsExceeded.code());
    }
}

TEST(PlanLimits, SampleCapIsSizedByMemory) {
    // The values alone of the most samples stay within the memory cap, for
    // every size of robot, and more joints allow fewer samples.
    for (std::size_t dof : {1u, 6u, 7u, 14u, 1024u}) {
        SCOPED_TRACE(dof);
        const std::size_t most = max_trajectory_samples(dof);
        EXPECT_LE(most * sizeof(double) * (1 + 3 * dof), max_trajectory_bytes);
        EXPECT_GT(most * sizeof(double) * (1 + 3 * dof), max_trajectory_bytes / 8);
        if (dof < Trajectory::max_degrees_of_freedom) EXPECT_LT(max_trajectory_samples(dof + 1), most);
    }
    EXPECT_NO_THROW(planning::check_sample_count(60.0, 1e-4, 6));
    EXPECT_NO_THROW(planning::check_sample_count(0.0, 1e-300, 6));
    for (const double step : {1e-300, 1e-12, 1e-9}) {
        SCOPED_TRACE(step);
        EXPECT_THROW(planning::check_sample_count(1.0, step, 6), MorvekError);
    }
    EXPECT_THROW(planning::check_sample_count(std::nan(""), 0.01, 6), MorvekError);
    EXPECT_THROW(planning::check_sample_count(1e5, 0.002, 6), MorvekError);
}

// The text of the MorvekError `call` throws; empty when it throws none.
template <typename Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const MorvekError& e) {
        return e.message;
    }
    return {};
}

TEST(PlanLimits, OneCapForAllTheTrajectoriesOfACall) {
    const std::size_t most = max_trajectory_samples(6);
    const std::atomic<bool> stopped{false};
    {
        const detail::CallBudget call(std::nullopt, stopped);
        EXPECT_EQ(detail::CallBudget::most_samples(6), most);
        // A kept trajectory of two fifths of the cap leaves three fifths to the next.
        Trajectory kept(6);
        kept.times.assign(2 * most / 5, 0.0);
        detail::CallBudget::keep(kept);
        EXPECT_NEAR(static_cast<double>(detail::CallBudget::most_samples(6)), 0.6 * static_cast<double>(most), 2.0);
        EXPECT_EQ(refusal([] { planning::check_sample_count(1000.0, 0.002, 6); }), "");
        EXPECT_EQ(refusal([] { planning::check_sample_count(6000.0, 0.002, 6); }),
                  "A trajectory of 6000 s sampled every 0.002 s would need more than the " +
                      std::to_string(detail::CallBudget::most_samples(6)) +
                      " samples of 6 joints that the earlier trajectories of this plan leave room for: the "
                      "trajectories of one plan call take at most about 1 GiB together.");
        detail::CallBudget::keep(kept);
        detail::CallBudget::keep(kept);
        EXPECT_EQ(detail::CallBudget::most_samples(6), 0u);
        EXPECT_NE(refusal([] { planning::check_joined_samples(2, 6); }), "");
    }
    // Outside a call, each trajectory alone.
    EXPECT_EQ(detail::CallBudget::most_samples(6), most);
    EXPECT_EQ(refusal([] { planning::check_joined_samples(2, 6); }), "");
}

TEST(PlanLimits, SamplingStopsWhenTheCallsTimeIsUpOrCannotDo) {
    using Pace = detail::CallBudget::Pace;
    using Clock = detail::CallBudget::Clock;
    std::atomic<bool> stopped{false};
    const auto spent = [](const Pace& pace, std::size_t done) {
        try {
            pace.look(done);
        } catch (const detail::CallBudget::Spent&) {
            return true;
        }
        return false;
    };
    {
        const detail::CallBudget none(std::nullopt, stopped);  // no budget: only stop_all_plans ends it
        EXPECT_FALSE(spent(Pace(1u << 30), Pace::kWarmSamples));
        stopped = true;
        EXPECT_TRUE(spent(Pace(1u << 30), 0));
        stopped = false;
    }
    {
        const detail::CallBudget past(Clock::now(), stopped);
        EXPECT_TRUE(spent(Pace(10), 0));
        EXPECT_FALSE(spent(Pace(10), 1));  // looks only every kSamplesPerLook samples
    }
    {
        const detail::CallBudget ahead(Clock::now() + std::chrono::seconds(30), stopped);
        const Pace far(std::size_t{1} << 50), near(Pace::kWarmSamples + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(spent(far, Pace::kWarmSamples));  // 2 ms for 4096 samples: far more than 30 s for the rest
        EXPECT_FALSE(spent(near, Pace::kWarmSamples));
        EXPECT_FALSE(spent(far, Pace::kSamplesPerLook));  // its pace counts only once it is warm
    }
    EXPECT_FALSE(spent(Pace(10), 0));  // outside a call
}

}  // namespace
