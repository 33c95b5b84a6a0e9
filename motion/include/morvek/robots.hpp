#pragma once

// The robot classes beyond Robot and RobotArm: two-armed robots, the
// predefined models and custom robots.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <morvek/robot.hpp>

namespace morvek::model_data {
struct ModelData;
}

namespace morvek::robots {

// Two arms as one robot: its joints are the left arm's, then the right's.
class DualArm : public Robot {
public:
    std::shared_ptr<RobotArm> left;
    std::shared_ptr<RobotArm> right;

    // Shares the two arms (no copies). Throws MorvekError("robot", ...) for
    // an empty arm or the same arm twice.
    DualArm(std::shared_ptr<RobotArm> left, std::shared_ptr<RobotArm> right);

    std::optional<double> control_rate() const override;
    std::uint64_t degrees_of_freedom() const override;
    std::vector<JointType> joint_types() const override;
    std::vector<double> min_position() const override;
    std::vector<double> max_position() const override;
    std::vector<double> max_velocity() const override;
    std::vector<double> max_acceleration() const override;
    std::vector<double> max_jerk() const override;
    // Moves both arms with the robot: each keeps its mounting on the body.
    void set_base(const Frame& base, const Frame& parent) override;
    void set_speed(double speed) override;
    void to_json(nlohmann::json& json) const override;
    std::shared_ptr<RobotArm> next_arm(const std::shared_ptr<RobotArm>& arm) const override;

private:
    Frame left_mount_;   // each arm's base in the body's frame
    Frame right_mount_;
};

namespace detail {

// An arm of a predefined model, built from the model table: its chain,
// limits, default position, control rate, link obstacles and the link pairs
// a self-collision check skips.
class ModelArm : public RobotArm {
public:
    // The link pairs (first < second, not neighbours) whose bodies a
    // self-collision check skips, fixed when the arm is built. They belong to
    // the model, not to its `model` name, which Python may change.
    const std::vector<std::pair<int, int>>& skipped_link_pairs() const { return skipped_link_pairs_; }

protected:
    explicit ModelArm(std::string_view class_name);
    explicit ModelArm(const model_data::ModelData& model);

private:
    std::vector<std::pair<int, int>> skipped_link_pairs_;
};

}  // namespace detail

// The single-arm models, each complete when default-constructed, and SingleArmModels, the
// tuple of them in catalogue order (generated from the model table's catalogue).
#include <morvek/model_classes.inc>

// ABB's two-armed YuMi: two seven-axis arms on one body.
class ABBYuMiIRB14000 : public DualArm {
public:
    // One arm of the YuMi, mounted on its body.
    class Arm : public detail::ModelArm {
    public:
        explicit Arm(std::string_view side);
    };

    static constexpr const char* class_name = "ABBYuMiIRB14000";

    ABBYuMiIRB14000();
};

// An arm described by its members rather than by a model: built from joint
// types (then shaped through the members) or loaded from a URDF file.
//
// The chain is rebuilt from the members whenever the kinematics are used
// after they changed: joint k (of `joint_types`) sits at
// `link_translations[k]` relative to the previous joint and turns about (or
// slides along) `joint_axes[k]`; missing translations are the identity,
// missing axes z. Fixed joints are folded into the next one.
class CustomRobot : public RobotArm {
public:
    std::shared_ptr<RobotArm> child;  // a robot carried at the flange (not part of the kinematics)
    std::vector<Frame> link_translations;
    std::vector<std::array<double, 3>> joint_axes;
    std::vector<std::string> joint_names;
    std::vector<std::string> config_joint_names;
    std::vector<int> map_joints_to_dofs;  // per joint: its degree of freedom, -1 for a fixed joint
    std::vector<int> map_dofs_to_joints;  // per degree of freedom: its joint

    // Joints at the identity, turning about z, with default limits.
    explicit CustomRobot(const std::vector<JointType>& joint_types);
    // From URDF-style joints, one per joint type (the form a loader uses).
    CustomRobot(const std::vector<JointType>& joint_types, const std::vector<UrdfJoint>& joints);

    // The chain from `base_link` to `end_link` of a URDF file. Throws
    // MorvekError("urdf", ...) for a file that cannot be read or parsed, or
    // link names it does not have.
    static std::shared_ptr<CustomRobot> load_from_urdf_file(const std::filesystem::path& file,
                                                           const std::string& base_link = "base_link",
                                                           const std::string& end_link = "flange");

    void update_kinematics() override;

protected:
    std::optional<KinematicChain> rebuilt_chain() const override;

private:
    CustomRobot(const std::vector<JointType>& joint_types, const std::vector<UrdfJoint>& joints,
                const KinematicChain& chain);

    struct Built;
    bool built_from_members() const;

    std::shared_ptr<const Built> built_;  // the members the stored chain was built from
};

}  // namespace morvek::robots
