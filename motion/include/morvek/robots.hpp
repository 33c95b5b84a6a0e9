#pragma once

// The robot classes beyond Robot and RobotArm: two-armed robots, the
// predefined models and custom robots.

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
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
// limits, default position, control rate and link obstacles.
class ModelArm : public RobotArm {
protected:
    explicit ModelArm(std::string_view class_name);
    explicit ModelArm(const model_data::ModelData& model);
};

}  // namespace detail

// The single-arm models; each is complete when default-constructed.
// clang-format off
class ABBGoFaCRB1500010 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBGoFaCRB1500010"; ABBGoFaCRB1500010() : ModelArm(class_name) {} };
class ABBIRB1200590 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB1200590"; ABBIRB1200590() : ModelArm(class_name) {} };
class ABBIRB1200770 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB1200770"; ABBIRB1200770() : ModelArm(class_name) {} };
class ABBIRB1300714 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB1300714"; ABBIRB1300714() : ModelArm(class_name) {} };
class ABBIRB130010115 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB130010115"; ABBIRB130010115() : ModelArm(class_name) {} };
class ABBIRB1600612 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB1600612"; ABBIRB1600612() : ModelArm(class_name) {} };
class ABBIRB260012185 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB260012185"; ABBIRB260012185() : ModelArm(class_name) {} };
class ABBIRB460060205 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB460060205"; ABBIRB460060205() : ModelArm(class_name) {} };
class ABBIRB5720125300 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB5720125300"; ABBIRB5720125300() : ModelArm(class_name) {} };
class ABBIRB6640185280 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB6640185280"; ABBIRB6640185280() : ModelArm(class_name) {} };
class ABBIRB6700150320 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB6700150320"; ABBIRB6700150320() : ModelArm(class_name) {} };
class ABBIRB6700155285 : public detail::ModelArm { public: static constexpr const char* class_name = "ABBIRB6700155285"; ABBIRB6700155285() : ModelArm(class_name) {} };
class FanucCRX30iA : public detail::ModelArm { public: static constexpr const char* class_name = "FanucCRX30iA"; FanucCRX30iA() : ModelArm(class_name) {} };
class FanucLR10iA10 : public detail::ModelArm { public: static constexpr const char* class_name = "FanucLR10iA10"; FanucLR10iA10() : ModelArm(class_name) {} };
class FanucLRMate200iD7L : public detail::ModelArm { public: static constexpr const char* class_name = "FanucLRMate200iD7L"; FanucLRMate200iD7L() : ModelArm(class_name) {} };
class FanucM20iB25 : public detail::ModelArm { public: static constexpr const char* class_name = "FanucM20iB25"; FanucM20iB25() : ModelArm(class_name) {} };
class FanucM20iD25 : public detail::ModelArm { public: static constexpr const char* class_name = "FanucM20iD25"; FanucM20iD25() : ModelArm(class_name) {} };
class FanucM710iC45M : public detail::ModelArm { public: static constexpr const char* class_name = "FanucM710iC45M"; FanucM710iC45M() : ModelArm(class_name) {} };
class FanucM710iC50 : public detail::ModelArm { public: static constexpr const char* class_name = "FanucM710iC50"; FanucM710iC50() : ModelArm(class_name) {} };
class FlexivRizon4 : public detail::ModelArm { public: static constexpr const char* class_name = "FlexivRizon4"; FlexivRizon4() : ModelArm(class_name) {} };
class FlexivRizon4S : public detail::ModelArm { public: static constexpr const char* class_name = "FlexivRizon4S"; FlexivRizon4S() : ModelArm(class_name) {} };
class FlexivRizon10 : public detail::ModelArm { public: static constexpr const char* class_name = "FlexivRizon10"; FlexivRizon10() : ModelArm(class_name) {} };
class FlexivRizon10S : public detail::ModelArm { public: static constexpr const char* class_name = "FlexivRizon10S"; FlexivRizon10S() : ModelArm(class_name) {} };
class FrankaPanda : public detail::ModelArm { public: static constexpr const char* class_name = "FrankaPanda"; FrankaPanda() : ModelArm(class_name) {} };
class KinovaGen37DoF : public detail::ModelArm { public: static constexpr const char* class_name = "KinovaGen37DoF"; KinovaGen37DoF() : ModelArm(class_name) {} };
class KukaIiwa7 : public detail::ModelArm { public: static constexpr const char* class_name = "KukaIiwa7"; KukaIiwa7() : ModelArm(class_name) {} };
class KukaKR6R700sixx : public detail::ModelArm { public: static constexpr const char* class_name = "KukaKR6R700sixx"; KukaKR6R700sixx() : ModelArm(class_name) {} };
class KukaKR70R2100 : public detail::ModelArm { public: static constexpr const char* class_name = "KukaKR70R2100"; KukaKR70R2100() : ModelArm(class_name) {} };
class MecademicMeca500 : public detail::ModelArm { public: static constexpr const char* class_name = "MecademicMeca500"; MecademicMeca500() : ModelArm(class_name) {} };
class UfactoryXArm7 : public detail::ModelArm { public: static constexpr const char* class_name = "UfactoryXArm7"; UfactoryXArm7() : ModelArm(class_name) {} };
class UniversalUR5e : public detail::ModelArm { public: static constexpr const char* class_name = "UniversalUR5e"; UniversalUR5e() : ModelArm(class_name) {} };
class UniversalUR10 : public detail::ModelArm { public: static constexpr const char* class_name = "UniversalUR10"; UniversalUR10() : ModelArm(class_name) {} };
class UniversalUR10e : public detail::ModelArm { public: static constexpr const char* class_name = "UniversalUR10e"; UniversalUR10e() : ModelArm(class_name) {} };
class UniversalUR20 : public detail::ModelArm { public: static constexpr const char* class_name = "UniversalUR20"; UniversalUR20() : ModelArm(class_name) {} };
class YaskawaGP12 : public detail::ModelArm { public: static constexpr const char* class_name = "YaskawaGP12"; YaskawaGP12() : ModelArm(class_name) {} };
class YaskawaGP50 : public detail::ModelArm { public: static constexpr const char* class_name = "YaskawaGP50"; YaskawaGP50() : ModelArm(class_name) {} };
class YaskawaGP180 : public detail::ModelArm { public: static constexpr const char* class_name = "YaskawaGP180"; YaskawaGP180() : ModelArm(class_name) {} };
class YaskawaGP180120 : public detail::ModelArm { public: static constexpr const char* class_name = "YaskawaGP180120"; YaskawaGP180120() : ModelArm(class_name) {} };
class YaskawaHC10 : public detail::ModelArm { public: static constexpr const char* class_name = "YaskawaHC10"; YaskawaHC10() : ModelArm(class_name) {} };
class YaskawaHC20 : public detail::ModelArm { public: static constexpr const char* class_name = "YaskawaHC20"; YaskawaHC20() : ModelArm(class_name) {} };
// clang-format on

// The single-arm models in catalogue order: the one list that `from_model`
// and the bindings walk.
using SingleArmModels = std::tuple<
    ABBGoFaCRB1500010, ABBIRB1200590, ABBIRB1200770, ABBIRB1300714, ABBIRB130010115, ABBIRB1600612, ABBIRB260012185,
    ABBIRB460060205, ABBIRB5720125300, ABBIRB6640185280, ABBIRB6700150320, ABBIRB6700155285, FanucCRX30iA,
    FanucLR10iA10, FanucLRMate200iD7L, FanucM20iB25, FanucM20iD25, FanucM710iC45M, FanucM710iC50, FlexivRizon4,
    FlexivRizon4S, FlexivRizon10, FlexivRizon10S, FrankaPanda, KinovaGen37DoF, KukaIiwa7, KukaKR6R700sixx,
    KukaKR70R2100, MecademicMeca500, UfactoryXArm7, UniversalUR5e, UniversalUR10, UniversalUR10e, UniversalUR20,
    YaskawaGP12, YaskawaGP50, YaskawaGP180, YaskawaGP180120, YaskawaHC10, YaskawaHC20>;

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
