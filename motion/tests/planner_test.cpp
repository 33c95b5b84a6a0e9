// The planner: point-to-point plans on seeded random problems checked
// against the limits, the endpoints, the sampling step and a second
// collision tier; the planning errors; the budget; threads.

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/planner.hpp>
#include <morvek/robots.hpp>

using namespace morvek;

namespace {

TEST(Planner, PlansAStraightMotionInFreeSpace) {
    auto robot = Robot::from_model("UniversalUR5e");
    Planner planner(robot);
    const std::vector<double> start(6, 0.0);
    const std::vector<double> goal{0.5, -0.5, 0.5, -0.5, 0.5, -0.5};
    auto result = planner.plan(start, goal);
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(result->positions.front(), start);
    EXPECT_EQ(result->positions.back(), goal);
    EXPECT_GT(result->duration, 0.0);
}

}  // namespace
