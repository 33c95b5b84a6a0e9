#pragma once

// Robots: the polymorphic base every robot shares, and the serial arm that
// the predefined models and custom robots are. Robots are always held by
// std::shared_ptr.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <morvek/element.hpp>
#include <morvek/frame.hpp>
#include <morvek/joint_type.hpp>
#include <morvek/kinematics.hpp>
#include <morvek/obstacle.hpp>
#include <morvek/points.hpp>
#include <morvek/twist.hpp>

namespace morvek {

class RobotArm;

// What every robot has: a model name, an identifier, its joints and their
// limits, a base pose and a speed factor. Create robots with `make_robot`.
class Robot : public Element, public std::enable_shared_from_this<Robot> {
public:
    std::uint64_t id;   // unique within the process, counted from 1 in order of creation
    std::string model;  // the model's class name for predefined robots

    Robot();
    Robot(const Robot&) = delete;
    Robot& operator=(const Robot&) = delete;
    virtual ~Robot() = default;

    virtual std::optional<double> control_rate() const = 0;  // [Hz]
    virtual std::uint64_t degrees_of_freedom() const = 0;
    virtual std::vector<JointType> joint_types() const = 0;
    virtual std::vector<double> min_position() const = 0;
    virtual std::vector<double> max_position() const = 0;
    virtual std::vector<double> max_velocity() const = 0;
    virtual std::vector<double> max_acceleration() const = 0;
    virtual std::vector<double> max_jerk() const = 0;

    // Places the robot: its base becomes parent * base (the parent is the
    // frame the base is given in; the identity for the world).
    virtual void set_base(const Frame& base, const Frame& parent);
    // Scales the velocity, acceleration and jerk limits to `speed` times the
    // model's defaults. Throws MorvekError("robot", ...) unless 0 < speed <= 1.
    virtual void set_speed(double speed) = 0;
    // Fills `json` (null on entry) with the robot's description.
    virtual void to_json(nlohmann::json& json) const = 0;
    // The arm after `arm` (the first for an empty one), empty after the last.
    virtual std::shared_ptr<RobotArm> next_arm(const std::shared_ptr<RobotArm>& arm) const = 0;

    Frame base() const { return base_; }

    // Called once by `make_robot` when the robot is owned by a shared
    // pointer: links the robot's own obstacles and arms back to it.
    virtual void on_shared() {}

    // A new robot of the predefined model whose class name is `model`, such
    // as "FanucM20iD25". Throws MorvekError("robot", ...) for an unknown name.
    static std::shared_ptr<Robot> from_model(const std::string& model);

protected:
    Frame base_;
};

// Builds a robot owned by a shared pointer, as every robot must be.
template <typename T, typename... Args>
std::shared_ptr<T> make_robot(Args&&... args) {
    auto robot = std::make_shared<T>(std::forward<Args>(args)...);
    robot->on_shared();
    return robot;
}

namespace robot_detail {

// Answers Robot's accessors from the data members of the same names that
// RobotArm declares (a class cannot hold both under one name).
class ArmAccessors : public Robot {
public:
    std::optional<double> control_rate() const final;
    std::uint64_t degrees_of_freedom() const final;
    std::vector<JointType> joint_types() const final;
    std::vector<double> min_position() const final;
    std::vector<double> max_position() const final;
    std::vector<double> max_velocity() const final;
    std::vector<double> max_acceleration() const final;
    std::vector<double> max_jerk() const final;

private:
    const RobotArm& arm() const;
};

}  // namespace robot_detail

// A serial arm: a kinematic chain with limits, link obstacles, a tool and the
// state of its joints. Joint values are the controller's.
//
// The public members are read and written directly; the library checks their
// lengths where it uses them. `link_frames` (one frame per link: the arm's
// base, then each joint's frame after its motion) follows the current joint
// position. A link obstacle belongs to the link its "link=<k>" tag names, or
// to link k when it is the k-th item and has no such tag. The library never
// changes the length of `joint_types`, `link_frames` or `link_obstacles`
// after construction (it writes their items in place), so views of their
// items stay valid until Python assigns the member.
class RobotArm : public robot_detail::ArmAccessors {
public:
    Frame flange_to_tcp;
    std::optional<double> control_rate;
    std::uint64_t degrees_of_freedom = 0;
    std::uint64_t number_joints = 0;  // movable joints, with a link between each two
    std::vector<JointType> joint_types;
    std::vector<double> default_position;
    std::vector<Obstacle> link_obstacles;
    std::vector<double> min_position;
    std::vector<double> max_position;
    std::vector<double> max_velocity;
    std::vector<double> max_acceleration;
    std::vector<double> max_jerk;
    std::vector<Frame> link_frames;

    // An arm of `chain`, at its default position.
    RobotArm(KinematicChain chain, std::vector<double> default_position);

    void set_base(const Frame& base, const Frame& parent) override;
    void set_speed(double speed) override;
    void to_json(nlohmann::json& json) const override;
    std::shared_ptr<RobotArm> next_arm(const std::shared_ptr<RobotArm>& arm) const override;
    // Links the link obstacles, end effector and item to this arm.
    void on_shared() override;

    // The tool at the flange and the item held at the TCP.
    virtual std::optional<Obstacle> end_effector() const;
    virtual void set_end_effector(const std::optional<Obstacle>& obstacle);
    virtual std::optional<Obstacle> item() const;
    virtual void set_item(const std::optional<Obstacle>& obstacle);

    // The TCP's pose, velocity and acceleration at the current joint state.
    virtual Frame tcp_position() const;
    virtual Twist tcp_velocity() const;
    virtual Twist tcp_acceleration() const;

    void set_flange_to_tcp(const Frame& flange_to_tcp);

    // The current joint state (position, velocity, acceleration); the
    // velocity and acceleration may be empty (zeros). Updates `link_frames`.
    void set_joint_state(const std::vector<double>& position, const std::vector<double>& velocity = {},
                         const std::vector<double>& acceleration = {});
    const std::vector<double>& joint_position() const { return position_; }

    // Forward kinematics. Joint vectors must hold `degrees_of_freedom`
    // finite values; otherwise MorvekError("kinematics", ...) names the
    // expected length.
    Frame calculate_tcp(const std::vector<double>& joint_position) const;
    double calculate_tcp_speed(const std::vector<double>& joint_position,
                               const std::vector<double>& joint_velocity) const;
    // Angle [rad] between the TCP's z axis and `target` (world frame).
    double calculate_orientation_deviation(const std::vector<double>& joint_position,
                                           const std::array<double, 3>& target) const;
    // The world frames of the links (see `link_frames`) at a joint position.
    std::vector<Frame> calculate_link_frames(const std::vector<double>& joint_position) const;

    // The joint position within the limits whose TCP is at the pose, nearest
    // to the reference configuration (the default position when there is
    // none) among the solutions found; empty when the pose is unreachable.
    std::optional<std::vector<double>> inverse_kinematics(const CartesianWaypoint& waypoint) const;
    std::optional<std::vector<double>> inverse_kinematics(
        const Frame& tcp, const std::optional<std::vector<double>>& reference_config) const;
    // Every solution found, nearest to the reference first.
    std::vector<std::vector<double>> inverse_kinematics_all(
        const Frame& tcp, const std::optional<std::vector<double>>& reference_config) const;

    // The chain with the arm's current base, tool (and a custom robot's
    // joints): a copy, so that a caller may keep it.
    KinematicChain chain() const;

    // Brings the stored chain in step with the members it is made from (the
    // base, `flange_to_tcp`, a custom robot's joints). The writers call it
    // (set_base, set_flange_to_tcp, set_joint_state); a caller that assigned
    // such members may call it too, so that queries need not build a chain.
    virtual void update_kinematics();

    // Threads: the const functions (forward and inverse kinematics, TCP
    // state, accessors) only read the arm, so any number of threads may call
    // them at once on one arm while no thread writes it. They never write a
    // cache: when members changed since the last `update_kinematics`, a query
    // works on a chain built for that call; the position limits reach
    // inverse kinematics as arguments.

protected:
    // A chain built from the members when they differ from those the stored
    // chain was built from (a custom robot's joints); none otherwise. Reads
    // only; throws MorvekError for members that make no chain.
    virtual std::optional<KinematicChain> rebuilt_chain() const { return std::nullopt; }
    // Replaces the stored chain by one with as many joints.
    void replace_chain(KinematicChain chain);

private:
    // The chain for one query: the stored one, or a copy in step with members
    // changed since it was stored.
    class Kinematics;
    Kinematics kinematics() const;
    // The limits' lengths and the reference, before inverse kinematics.
    void check_inverse_kinematics_input(const KinematicChain& kinematics, const std::vector<double>& reference) const;

    KinematicChain chain_;  // kinematics of the members as of the last update_kinematics
    std::vector<double> default_max_velocity_;
    std::vector<double> default_max_acceleration_;
    std::vector<double> default_max_jerk_;
    std::optional<Obstacle> end_effector_;
    std::optional<Obstacle> item_;
    std::vector<double> position_;
    std::vector<double> velocity_;
    std::vector<double> acceleration_;
};

}  // namespace morvek
