/*
 * Tests the Obstacle value type: its defaults and what its two constructors store. It also checks
 * that with_name and with_origin return changed copies while the original stays as it was.
 * Finally, it checks that the robot link is weak, so a copy's link expires with the robot.
 */
#include <morvek/obstacle.hpp>

#include <gtest/gtest.h>

#include <memory>

using morvek::Box;
using morvek::Frame;
using morvek::Obstacle;

namespace {

TEST(Obstacle, DefaultIsAnEmptyBoxShownAndChecked) {
    Obstacle o;
    EXPECT_EQ(o.color, "");
    ASSERT_TRUE(std::holds_alternative<Box>(o.collision));
    EXPECT_EQ(std::get<Box>(o.collision).x, 0.0f);
    EXPECT_TRUE(o.for_visual && o.for_collision);
    EXPECT_EQ(o.safety_margin, 0.0f);
    EXPECT_TRUE(o.robot.expired());
    EXPECT_FALSE(o.file_reference.has_value());
}

TEST(Obstacle, ConstructorsStoreTheirArguments) {
    const Frame pose = Frame::from_translation(1, 2, 3);
    // The unnamed constructor takes shape, origin, colour, safety margin and tags in that order.
    // The named one stores "000000" as its colour, unlike the empty colour of the default.
    Obstacle unnamed(morvek::Sphere{0.5f}, pose, "ff0000", 0.25f, {"a"});
    Obstacle named("ball", morvek::Sphere{0.5f});
    EXPECT_EQ(unnamed.name, "");
    EXPECT_EQ(named.name, "ball");
    EXPECT_EQ(named.color, "000000");
    EXPECT_TRUE(unnamed.origin.isApprox(pose));
    EXPECT_EQ(unnamed.tags, std::vector<std::string>{"a"});
    EXPECT_EQ(std::get<morvek::Sphere>(unnamed.collision).radius, 0.5f);
    EXPECT_EQ(unnamed.safety_margin, 0.25f);
}

TEST(Obstacle, ClonesChangeOnlyTheirCopy) {
    Obstacle o("a", Box{1, 2, 3});
    Obstacle renamed = o.with_name("b");
    Obstacle moved = o.with_origin(Frame::from_translation(0, 0, 1));
    EXPECT_EQ(o.name, "a");
    EXPECT_EQ(renamed.name, "b");
    EXPECT_TRUE(o.origin.isApprox(Frame::Identity()));
    EXPECT_DOUBLE_EQ(moved.origin.translation().z(), 1.0);
    EXPECT_EQ(moved.name, "a");
}

TEST(Obstacle, RobotLinkOfACopyExpiresWithTheRobot) {
    // The link never owns the robot; any shared owner stands in for one here
    // (the pointer is never dereferenced).
    auto owner = std::make_shared<int>(0);
    Obstacle carried("tool", Box{1, 1, 1});
    // This aliasing constructor shares owner's reference count while pointing at the int
    // reinterpreted as a Robot, so expiry follows owner.
    carried.robot = std::shared_ptr<morvek::Robot>(owner, reinterpret_cast<morvek::Robot*>(owner.get()));
    Obstacle copy = carried.with_name("copy");
    EXPECT_FALSE(copy.robot.expired());
    owner.reset();
    EXPECT_TRUE(copy.robot.expired());
    EXPECT_EQ(copy.robot.lock(), nullptr);
}

}  // namespace
