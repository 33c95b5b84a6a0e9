#pragma once

// Motion requests: what a planner is asked to plan. Plain records; the
// constructors that take a robot store what they are given and leave every
// other field at its default.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <morvek/frame.hpp>
#include <morvek/path.hpp>
#include <morvek/points.hpp>
#include <morvek/robot.hpp>
#include <morvek/robots.hpp>

namespace morvek {

// A linear Cartesian section at one end of a motion: the retraction from the
// start or the approach to the goal, as an offset from that pose.
struct LinearSection {
    enum class Approximation : std::int32_t {
        Never = 0,
        Always = 1,
    };

    Frame offset;
    double speed = 1.0;  // factor of the whole motion's speed
    Approximation approximation = Approximation::Never;
    bool smooth_transition = true;  // false: full stop at the transition

    explicit LinearSection(const Frame& offset, double speed = 1.0, Approximation approximation = Approximation::Never,
                           bool smooth_transition = true)
        : offset(offset), speed(speed), approximation(approximation), smooth_transition(smooth_transition) {}

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// A point-to-point motion of one robot.
struct Motion {
    std::string name;
    WaypointOrRegion start;
    WaypointOrRegion goal;
    std::shared_ptr<Robot> robot;
    bool ignore_collisions = false;
    std::vector<ExactWaypoint> waypoints;
    std::optional<LinearSection> linear_retraction;
    std::optional<LinearSection> linear_approach;
    double path_length_loss_weight = 0.1;
    double orientation_loss_weight = 0.0;
    std::array<double, 3> orientation_target{0.0, 0.0, 1.0};
    std::optional<double> cartesian_tcp_speed_cutoff;
    std::optional<std::vector<ExactWaypoint>> initial_waypoints;

    Motion() = default;
    Motion(const std::string& name, std::shared_ptr<Robot> robot, const WaypointOrRegion& start,
           const WaypointOrRegion& goal);
};

// A straight Cartesian motion of one robot's tool between two exact points.
struct LinearMotion {
    std::string name;
    ExactWaypoint start;
    ExactWaypoint goal;
    std::shared_ptr<Robot> robot;
    bool ignore_collisions = true;

    LinearMotion() = default;
    LinearMotion(const std::string& name, std::shared_ptr<Robot> robot, const ExactWaypoint& start,
                 const ExactWaypoint& goal);
};

// A fast joint-space motion without collision checking.
struct LowLevelMotion {
    enum ControlInterface : std::uint32_t {
        Position = 0,
        Velocity = 1,
    };
    enum Synchronization : std::uint32_t {
        Phase = 0,
        Time = 1,
        TimeIfNecessary = 2,
        None = 3,
    };
    enum DurationDiscretization : std::uint32_t {
        Continuous = 0,
        Discrete = 1,
    };

    std::string name;
    std::shared_ptr<Robot> robot;
    Waypoint start;
    Waypoint goal;
    std::vector<std::vector<double>> intermediate_positions;
    std::optional<double> minimum_duration;
    ControlInterface control_interface = Position;
    Synchronization synchronization = Phase;
    DurationDiscretization duration_discretization = Continuous;

    LowLevelMotion() = default;
    explicit LowLevelMotion(const std::string& name, std::shared_ptr<Robot> robot = nullptr);
};

// The tool follows a Cartesian path at a constant velocity [m/s].
struct PathFollowingMotion {
    std::string name;
    std::shared_ptr<Robot> robot;
    Path path;
    double velocity = 50.0;
    bool soft_failure = true;
    bool check_collision = true;
    std::optional<std::vector<double>> reference_config;
    double feasible_velocity = 50.0;  // what planning achieved; starts at `velocity`

    PathFollowingMotion(const std::string& name, std::shared_ptr<Robot> robot, const Path& path, double velocity);

    // The robot when it is a serial arm, else empty.
    std::shared_ptr<RobotArm> robot_arm() const;
};

// One linear section per robot, keyed by robot name.
struct MultiRobotLinearSection : public std::map<std::string, LinearSection> {
    using std::map<std::string, LinearSection>::map;
};

// A point-to-point motion of both arms of a dual-arm robot.
struct BimanualMotion {
    std::string name;
    MultiRobotPoint start;
    MultiRobotPoint goal;
    std::shared_ptr<robots::DualArm> robot;
    bool is_coordinated = false;
    std::shared_ptr<RobotArm> leader_arm;  // empty: the left arm leads
    std::vector<MultiRobotPoint> waypoints;
    std::optional<MultiRobotLinearSection> linear_retraction;
    std::optional<MultiRobotLinearSection> linear_approach;
    double path_length_loss_weight = 0.1;

    BimanualMotion(const std::string& name, std::shared_ptr<robots::DualArm> robot, const MultiRobotPoint& start,
                   const MultiRobotPoint& goal);
};

}  // namespace morvek
