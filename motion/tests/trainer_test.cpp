// The trainer: direct motions checked as a plan checks them, motions through
// given positions timed, validated and scored as the planner scores them.

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/motion.hpp>
#include <morvek/path_timing.hpp>
#include <morvek/robots.hpp>
#include <morvek/trainer.hpp>

using namespace morvek;

namespace {

// A Panda with a box in the middle of the straight way from `left` to `right`.
struct Wall {
    // The model is cast to RobotArm so that calculate_tcp can place the box; the environment
    // shares this same robot.
    std::shared_ptr<RobotArm> robot = std::dynamic_pointer_cast<RobotArm>(Robot::from_model("FrankaPanda"));
    std::shared_ptr<Environment> env = std::make_shared<Environment>(robot);
    // left and right differ only in the first joint, -1 against 1, so their straight joint-space
    // motion passes the first joint through 0.
    std::vector<double> left{-1.0, 0.3, 0.0, -1.8, 0.0, 2.1, 0.8};
    std::vector<double> right{1.0, 0.3, 0.0, -1.8, 0.0, 2.1, 0.8};
    std::vector<double> over{0.0, -0.6, 0.0, -1.6, 0.0, 1.2, 0.8};

    Wall() {
        // middle is the halfway configuration of that straight motion; the box is centred at its
        // tool point, so the direct motion must hit it.
        std::vector<double> middle = left;
        middle[0] = 0.0;
        const Eigen::Vector3d p = robot->calculate_tcp(middle).translation();
        env->add_obstacle(Box{0.15f, 0.15f, 0.15f}, Frame::from_translation(p.x(), p.y(), p.z()));
    }
};

TEST(Trainer, DirectMotions) {
    Wall wall;
    Motion motion("m", wall.robot, wall.left, wall.right);
    // The third argument sets max_number_waypoints, read back on the next line.
    Trainer trainer(wall.env, motion, 3);
    EXPECT_EQ(trainer.max_number_waypoints, 3u);
    EXPECT_FALSE(trainer.is_direct_motion_valid(Waypoint(wall.left), Waypoint(wall.right)));
    // over changes the second, fourth and sixth joints, which takes the arm clear of the box.
    EXPECT_TRUE(trainer.is_direct_motion_valid(Waypoint(wall.left), Waypoint(wall.over)));
    std::vector<double> outside = wall.left;
    outside[0] = 10.0;
    // A first joint of 10 gives false rather than an exception; only a wrong joint count throws.
    EXPECT_FALSE(trainer.is_direct_motion_valid(Waypoint(wall.left), Waypoint(outside)));
    EXPECT_THROW(trainer.is_direct_motion_valid(Waypoint(wall.left), Waypoint({0.0})), MorvekError);
}

TEST(Trainer, MotionsThroughPositions) {
    Wall wall;
    Motion motion("m", nullptr, wall.left, wall.right);
    // The weight 0.5 is the factor used in the upper bound on the loss below.
    motion.path_length_loss_weight = 0.5;
    Trainer trainer(wall.env, motion, 2);

    auto around = trainer.calculate_motion_with_waypoints(Waypoint(wall.left), Waypoint(wall.right), {wall.over});
    EXPECT_TRUE(around.is_valid);
    EXPECT_GT(around.duration, 0.0);
    // The loss: the duration plus the weight times the joint path length,
    // at least that of the polyline's (blends cut corners).
    double polyline = 0.0;
    // The two sums are the Euclidean joint distances left to over and over to right, the legs of
    // the polyline through over.
    for (const auto* pair : {&wall.left, &wall.right}) {
        double sum = 0.0;
        for (std::size_t j = 0; j < 7; ++j) sum += std::pow((*pair)[j] - wall.over[j], 2);
        polyline += std::sqrt(sum);
    }
    // The path length is positive, so the weighted term lifts the loss above the duration.
    EXPECT_GT(around.loss, around.duration);
    EXPECT_LE(around.loss, around.duration + 0.5 * polyline + 1e-9);

    // No waypoints means the direct motion: it is still timed, finite and shorter, but it
    // collides.
    auto through = trainer.calculate_motion_with_waypoints(Waypoint(wall.left), Waypoint(wall.right), {});
    EXPECT_FALSE(through.is_valid);
    EXPECT_TRUE(std::isfinite(through.duration));
    EXPECT_LT(through.duration, around.duration);

    std::vector<double> outside = wall.over;
    outside[3] = 5.0;
    // A fourth joint of 5.0 is rejected with an infinite loss, not an exception.
    auto beyond = trainer.calculate_motion_with_waypoints(Waypoint(wall.left), Waypoint(wall.right), {outside});
    EXPECT_FALSE(beyond.is_valid);
    EXPECT_EQ(beyond.loss, std::numeric_limits<double>::infinity());

    // Three waypoints exceed the maximum of 2 given at construction.
    EXPECT_THROW(trainer.calculate_motion_with_waypoints(Waypoint(wall.left), Waypoint(wall.right),
                                                         {wall.over, wall.over, wall.over}),
                 MorvekError);
    // A waypoint of two values does not match the seven joints and throws.
    EXPECT_THROW(trainer.calculate_motion_with_waypoints(Waypoint(wall.left), Waypoint(wall.right), {{0.0, 1.0}}),
                 MorvekError);
}

TEST(Trainer, BadConstruction) {
    Wall wall;
    // The motion names a UR5e while the environment holds the Panda, and construction refuses the
    // pair.
    Motion motion("m", Robot::from_model("UniversalUR5e"), wall.left, wall.right);
    EXPECT_THROW(Trainer(wall.env, motion, 1), MorvekError);
    EXPECT_THROW(Trainer(nullptr, Motion(), 1), MorvekError);
}

}  // namespace
