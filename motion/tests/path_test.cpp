/*
 * Tests the morvek path types: straight segments between frames, circular arcs about an axis, and
 * Path, which chains shared segments, rounds the corners of a waypoint list with tangent arcs and
 * samples poses at a fixed spacing. Frames come from the at helper, so every orientation is a yaw
 * about z and angular distances equal yaw differences. The tests check lengths, poses at
 * arc-length offsets, continuity across joins and sample spacing. They also check that degenerate
 * input, or a segment edited into nonsense after construction, raises MorvekError.
 */
#include <morvek/path.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/error.hpp>

namespace {

using morvek::CircularPath;
using morvek::Frame;
using morvek::LinearPath;
using morvek::MorvekError;
using morvek::Path;
using morvek::PathSegment;

constexpr double kPi = 3.14159265358979323846;

// Roll and pitch are always zero, so two frames from this helper differ in orientation only by
// their yaw.
Frame at(double x, double y, double z, double yaw = 0.0) { return Frame::from_euler(x, y, z, 0.0, 0.0, yaw); }

// A zig-zag through 3-D space with turns of different sizes and a turning tool.
std::vector<Frame> zigzag() {
    // Yaw changes at most waypoints, so blends are exercised with a tool that turns while it
    // travels; the last turn is against the first.
    return {at(0, 0, 0), at(0.5, 0, 0, 0.3), at(0.5, 0.4, 0.1, 0.6), at(1.0, 0.5, 0.1), at(1.2, 0.1, 0.3, -0.4)};
}

TEST(LinearPath, LengthIsTheDistanceOrTheRotationWhicheverIsLonger) {
    // A 3-4-5 triangle: 0.5 of travel, which is the length whenever the rotation term is shorter.
    EXPECT_NEAR(LinearPath(at(0, 0, 0), at(0.3, 0.4, 0)).length(), 0.5, 1e-12);
    // 0.5 rad of turning is 0.05 m, shorter than the 0.5 m of travel.
    EXPECT_NEAR(LinearPath(at(0, 0, 0), at(0.3, 0.4, 0, 0.5)).length(), 0.5, 1e-12);
    // A pure rotation has the length of its angle times the rotation length.
    EXPECT_NEAR(LinearPath(at(1, 1, 1), at(1, 1, 1, 2.0)).length(), 2.0 * PathSegment::rotation_length, 1e-12);
}

TEST(LinearPath, PositionMovesUniformly) {
    const LinearPath line(at(0, 0, 0), at(2, 0, 0, 1.0));
    // Halfway along a length of 2: x is 1 and the tool has turned half of its 1 rad of yaw.
    const Frame mid = line.position(1.0);
    EXPECT_NEAR(mid.x(), 1.0, 1e-12);
    EXPECT_NEAR(mid.angular_distance(at(0, 0, 0)), 0.5, 1e-12);
    EXPECT_TRUE(line.position(2.0).isApprox(line.goal, 1e-12));
}

TEST(CircularPath, QuarterCircleFromAnAngle) {
    // Start, angle, centre and axis: the radius is the start's distance from the axis, here 1, so
    // a quarter turn is pi/2 long.
    const CircularPath arc(at(1, 0, 0), kPi / 2, {0, 0, 0}, {0, 0, 1});
    // Radius 1, keeps the tool to the surface: translation dominates (1 > 0.1).
    EXPECT_NEAR(arc.length(), kPi / 2, 1e-12);
    const Frame end = arc.position(arc.length());
    EXPECT_NEAR(end.x(), 0.0, 1e-12);
    EXPECT_NEAR(end.y(), 1.0, 1e-12);
    // The tool turned with the arc.
    EXPECT_TRUE(end.linear().isApprox(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix(), 1e-12));
    // Half the arc length lands at 45 degrees, on the unit circle.
    const Frame half = arc.position(arc.length() / 2);
    EXPECT_NEAR(half.x(), std::cos(kPi / 4), 1e-12);
    EXPECT_NEAR(half.y(), std::sin(kPi / 4), 1e-12);
}

TEST(CircularPath, WithoutKeepingTheToolTheOrientationStays) {
    // With the last argument false the yaw of 0.2 is kept at any offset, here 1.0 of the length
    // pi.
    const CircularPath arc(at(1, 0, 0, 0.2), kPi, {0, 0, 0}, {0, 0, 1}, false);
    EXPECT_NEAR(arc.length(), kPi, 1e-12);
    EXPECT_TRUE(arc.position(1.0).linear().isApprox(at(0, 0, 0, 0.2).linear(), 1e-12));
}

TEST(CircularPath, FromAGoalFindsTheShorterArc) {
    // Start and goal both lie 2 from the centre and 90 degrees apart, so theta is pi/2 and the
    // length is 2 * pi/2 = pi; the goal yaw of 1.0 is still reached at the end.
    const CircularPath arc(at(2, 0, 0), at(0, 2, 0, 1.0), {0, 0, 0}, false);
    EXPECT_NEAR(arc.theta, kPi / 2, 1e-12);
    EXPECT_NEAR(arc.length(), kPi, 1e-12);  // radius 2
    const Frame end = arc.position(arc.length());
    EXPECT_TRUE(end.isApprox(at(0, 2, 0, 1.0), 1e-9));
    // Clockwise seen from +z: the normal points down.
    const CircularPath back(at(0, 2, 0), at(2, 0, 0), {0, 0, 0});
    EXPECT_NEAR(back.normal[2], -1.0, 1e-12);
}

TEST(CircularPath, TurningWithTheArcStillEndsAtTheGoalOrientation) {
    const Frame goal = at(0, 2, 0, 0.3);
    const CircularPath arc(at(2, 0, 0), goal, {0, 0, 0}, true);
    // A goal yaw of 0.3 differs from the quarter turn the arc gives the tool, and the end pose
    // must still match it.
    EXPECT_TRUE(arc.position(arc.length()).isApprox(goal, 1e-9));
    // A goal already turned with the arc needs no correction: a quarter turn of the tool.
    const CircularPath exact(at(2, 0, 0), at(0, 2, 0, kPi / 2), {0, 0, 0}, true);
    // Here the goal yaw equals the arc's own turn, so at half the length the tool has turned
    // exactly pi/4.
    EXPECT_NEAR(exact.position(exact.length() / 2).angular_distance(at(0, 0, 0)), kPi / 4, 1e-12);
    EXPECT_NEAR(exact.length(), kPi, 1e-12);
}

TEST(CircularPath, DegenerateInputIsRefused) {
    // The cases are a zero axis, a start on the axis (radius 0), a NaN angle, a goal opposite the
    // start through the centre (no unique plane), a goal equal to the start, and a goal at a
    // different radius.
    EXPECT_THROW(CircularPath(at(1, 0, 0), 1.0, {0, 0, 0}, {0, 0, 0}), MorvekError);
    EXPECT_THROW(CircularPath(at(0, 0, 1), 1.0, {0, 0, 0}, {0, 0, 1}), MorvekError);  // start on the axis
    EXPECT_THROW(CircularPath(at(1, 0, 0), std::nan(""), {0, 0, 0}, {0, 0, 1}), MorvekError);
    EXPECT_THROW(CircularPath(at(1, 0, 0), at(-1, 0, 0), {0, 0, 0}), MorvekError);  // collinear
    EXPECT_THROW(CircularPath(at(1, 0, 0), at(1, 0, 0), {0, 0, 0}), MorvekError);   // coincident
    EXPECT_THROW(CircularPath(at(1, 0, 0), at(0, 2, 0), {0, 0, 0}), MorvekError);   // off the circle
    // Fields changed after construction are checked when the arc is used.
    CircularPath arc(at(1, 0, 0), 1.0, {0, 0, 0}, {0, 0, 1});
    // The fields are public, so they are validated again on use, not only in the constructor.
    arc.normal = {0, 0, 0};
    EXPECT_THROW(arc.length(), MorvekError);
}

TEST(Path, EmptyAndJoined) {
    // An empty path has length 0, but it has no pose to return, so evaluation and sampling throw.
    Path empty;
    EXPECT_EQ(empty.length, 0.0);
    EXPECT_THROW(empty.position(0.0), MorvekError);
    EXPECT_THROW(empty.sample_positions(1.0, 0.1), MorvekError);
    Path a(std::make_shared<LinearPath>(at(0, 0, 0), at(1, 0, 0)));
    const Path b(std::make_shared<LinearPath>(at(1, 0, 0), at(1, 2, 0)));
    // operator+ appends the segment pointers of b, so the lengths add: 1 + 2 = 3.
    const Path c = a + b;
    EXPECT_EQ(c.segments.size(), 2u);
    EXPECT_NEAR(c.length, 3.0, 1e-12);
    EXPECT_EQ(c.segments[1], b.segments[0]);  // shared, not copied
    a += b;
    EXPECT_NEAR(a.length, 3.0, 1e-12);
    // Offset 2.0 lies 1.0 into the second segment, which runs from (1,0,0) towards (1,2,0).
    EXPECT_NEAR(a.position(2.0).y(), 1.0, 1e-12);
}

TEST(Path, PositionOutsideTheLengthIsRefused) {
    const Path p(std::make_shared<LinearPath>(at(0, 0, 0), at(1, 0, 0)));
    // Offsets just past the end are accepted to absorb rounding, but 1% past, below zero or NaN
    // are not.
    EXPECT_NO_THROW(p.position(1.0 + 1e-12));  // rounding error
    EXPECT_THROW(p.position(1.01), MorvekError);
    EXPECT_THROW(p.position(-0.01), MorvekError);
    EXPECT_THROW(p.position(std::nan("")), MorvekError);
}

TEST(Path, BlendsAreTangentArcsOfTheGivenRadius) {
    // A right-angle corner with radius 0.2 cuts 0.2 off each unit line and adds a quarter circle:
    // 0.8 + 0.8 + 0.2 * pi/2.
    const Path p = Path::from_waypoints({at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)}, 0.2);
    ASSERT_EQ(p.segments.size(), 3u);
    const auto* arc = dynamic_cast<const CircularPath*>(p.segments[1].get());
    ASSERT_NE(arc, nullptr);
    EXPECT_NEAR(arc->radius(), 0.2, 1e-12);
    EXPECT_NEAR(p.length, 0.8 + 0.8 + 0.2 * kPi / 2, 1e-12);
    // Without a radius: the corner is kept.
    EXPECT_EQ(Path::from_waypoints({at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)}, std::nullopt).segments.size(), 2u);
    EXPECT_EQ(Path::from_waypoints({at(0, 0, 0), at(1, 0, 0), at(1, 1, 0)}, 0.0).segments.size(), 2u);
}

TEST(Path, TooLargeARadiusIsReducedToHalfTheShorterNeighbour) {
    // Radius 5 does not fit: the second line is only 0.4 long, so the tangent points sit 0.2 from
    // the corner, and for a right angle that makes the radius 0.2. Dense samples then stay inside
    // the box spanned by the waypoints.
    const Path p = Path::from_waypoints({at(0, 0, 0), at(1, 0, 0), at(1, 0.4, 0)}, 5.0);
    const auto* arc = dynamic_cast<const CircularPath*>(p.segments[1].get());
    ASSERT_NE(arc, nullptr);
    // The arc starts 0.2 from the corner (half of 0.4); a right angle gives radius 0.2.
    EXPECT_NEAR(arc->radius(), 0.2, 1e-12);
    EXPECT_NEAR(arc->start.x(), 0.8, 1e-12);
    for (const Frame& f : Path(p).sample_positions(1.0, 0.001)) {
        EXPECT_GE(f.x(), -1e-12);
        EXPECT_LE(f.x(), 1.0 + 1e-12);
        EXPECT_GE(f.y(), -1e-12);
        EXPECT_LE(f.y(), 0.4 + 1e-12);
    }
}

TEST(Path, BlendedPathIsContinuousInPositionAndDirection) {
    for (bool keep : {true, false}) {
        const Path p = Path::from_waypoints(zigzag(), 0.1, keep);
        double offset = 0.0;
        // offset accumulates the lengths up to join i; each join must match in pose and in the
        // direction of travel.
        for (std::size_t i = 0; i + 1 < p.segments.size(); ++i) {
            offset += p.segments[i]->length();
            const Frame before = p.segments[i]->goal_pose();
            const Frame after = p.segments[i + 1]->start_pose();
            EXPECT_TRUE(before.isApprox(after, 1e-9)) << "join " << i;
            // Directions just before and after the join.
            const double h = 1e-6;
            // Finite differences h either side of the join; a dot product near 1 means no kink.
            const Eigen::Vector3d d0 = (p.position(offset).translation() - p.position(offset - h).translation()).normalized();
            const Eigen::Vector3d d1 = (p.position(offset + h).translation() - p.position(offset).translation()).normalized();
            EXPECT_GT(d0.dot(d1), 1.0 - 1e-6) << "join " << i;
        }
        EXPECT_TRUE(p.position(p.length).isApprox(zigzag().back(), 1e-9));
    }
}

TEST(Path, FromWaypointsRefusesDegenerateInput) {
    // The cases are a single waypoint, a repeated waypoint, a negative radius, and a 180-degree
    // turn back, which no tangent arc can round.
    EXPECT_THROW(Path::from_waypoints({at(0, 0, 0)}, 0.1), MorvekError);
    EXPECT_THROW(Path::from_waypoints({at(0, 0, 0), at(1, 0, 0), at(1, 0, 0)}, 0.1), MorvekError);
    EXPECT_THROW(Path::from_waypoints({at(0, 0, 0), at(1, 0, 0)}, -0.1), MorvekError);
    EXPECT_THROW(Path::from_waypoints({at(0, 0, 0), at(1, 0, 0), at(0, 0, 0)}, 0.1), MorvekError);  // full turn back
    // The same turn back without blending is a sharp corner.
    EXPECT_EQ(Path::from_waypoints({at(0, 0, 0), at(1, 0, 0), at(0, 0, 0)}, std::nullopt).segments.size(), 2u);
}

TEST(Path, SamplesAreSpacedByVelocityTimesTimeStepAndEndAtTheGoal) {
    Path p = Path::from_waypoints(zigzag(), 0.1);
    // The spacing along the path is velocity times time step, 0.002 here; there are
    // ceil(length/step) steps plus one final sample at the goal.
    const double step = 0.5 * 0.004;
    const auto samples = p.sample_positions(0.5, 0.004);
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(std::ceil(p.length / step)) + 1);
    EXPECT_TRUE(samples.front().isApprox(zigzag().front(), 1e-12));
    EXPECT_TRUE(samples.back().isApprox(zigzag().back(), 1e-9));
    for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
        EXPECT_TRUE(samples[k].isApprox(p.position(static_cast<double>(k) * step), 1e-12));
    }
    // Along a pure translation consecutive samples are `step` apart (chords on arcs are shorter).
    const auto line = Path(std::make_shared<LinearPath>(at(0, 0, 0), at(1, 0, 0))).sample_positions(1.0, 0.3);
    ASSERT_EQ(line.size(), 5u);  // 0, 0.3, 0.6, 0.9, then the goal
    EXPECT_NEAR(line[3].x(), 0.9, 1e-12);
    EXPECT_NEAR(line[4].x(), 1.0, 1e-12);
}

TEST(Path, SamplingRefusesBadStepsAndTooManySamples) {
    Path p(std::make_shared<LinearPath>(at(0, 0, 0), at(1, 0, 0)));
    const double inf = std::numeric_limits<double>::infinity();
    // The cases are zero and negative velocity, zero and negative steps, infinite velocity and a
    // NaN step.
    for (auto [v, dt] : std::vector<std::array<double, 2>>{{0, 0.1}, {-1, 0.1}, {1, 0}, {1, -0.1}, {inf, 0.1},
                                                          {1, std::nan("")}}) {
        EXPECT_THROW(p.sample_positions(v, dt), MorvekError) << v << " " << dt;
    }
    // A step of 1e-7 would need 1e7 samples and is refused; a step of 1e-6 sits right at
    // max_samples.
    EXPECT_THROW(p.sample_positions(1e-7, 1.0), MorvekError);  // 10 million samples
    EXPECT_EQ(p.sample_positions(1e-6, 1.0).size(), Path::max_samples + 1);
}

TEST(Path, SamplingFollowsSegmentsChangedInPlace) {
    auto line = std::make_shared<LinearPath>(at(0, 0, 0), at(1, 0, 0));
    Path p(line);
    // The path holds the same shared segment, so editing its goal changes what the path samples.
    line->goal = at(2, 0, 0);
    // With length 2 and step 0.5 there are 4 steps plus the goal; sampling also refreshes the
    // stored length to 2.
    EXPECT_EQ(p.sample_positions(1.0, 0.5).size(), 5u);
    EXPECT_NEAR(p.length, 2.0, 1e-12);
}

}  // namespace
