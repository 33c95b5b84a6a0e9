// Custom robots: an arm described by its members, built from joint types or
// from URDF joints (the loader of URDF files is urdf_file.cpp).

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <morvek/error.hpp>
#include <morvek/robots.hpp>

namespace morvek::robots {

namespace detail::custom_robot {

constexpr double kPi = 3.14159265358979323846;

// Limits of joints that a description leaves open: a revolute joint turns
// half a turn each way, a prismatic one slides a metre each way; velocity
// 1 rad/s (or m/s); the acceleration and jerk reach it in a quarter second.
constexpr double kDefaultVelocity = 1.0;
// With every limit open, a joint gets 1 rad/s, 4 rad/s² and 40 rad/s³ (m, m/s² and m/s³ for a
// prismatic joint).
constexpr double kAccelerationPerVelocity = 4.0;  // [1/s]
constexpr double kJerkPerAcceleration = 10.0;     // [1/s]

// The return after the switch covers values outside the enumeration, which become fixed joints.
UrdfJoint::Type urdf_type(JointType type) {
    switch (type) {
        case JointType::Revolute: return UrdfJoint::Type::Revolute;
        case JointType::Continuous: return UrdfJoint::Type::Continuous;
        case JointType::Prismatic: return UrdfJoint::Type::Prismatic;
        case JointType::Fixed: return UrdfJoint::Type::Fixed;
    }
    return UrdfJoint::Type::Fixed;
}

// Fixed joints keep their limits untouched. The negated comparisons below also catch NaN: a range
// whose minimum is not below its maximum, including an all-zero one, becomes ±π, or ±1 m for a
// prismatic joint.
void complete_limits(UrdfJoint& joint) {
    if (joint.type == UrdfJoint::Type::Fixed) return;
    // A continuous joint's position range is always made infinite, whatever the description set.
    if (joint.type == UrdfJoint::Type::Continuous) {
        joint.limits.min_position = -std::numeric_limits<double>::infinity();
        joint.limits.max_position = std::numeric_limits<double>::infinity();
    } else if (!(joint.limits.min_position < joint.limits.max_position)) {
        const double range = joint.type == UrdfJoint::Type::Prismatic ? 1.0 : kPi;
        joint.limits.min_position = -range;
        joint.limits.max_position = range;
    }
    // Each default builds on the one before it. A given velocity of 2 with open acceleration and
    // jerk gives 8 and 80; a given acceleration of 3 with an open jerk gives 30.
    if (!(joint.limits.max_velocity > 0.0)) joint.limits.max_velocity = kDefaultVelocity;
    if (!(joint.limits.max_acceleration > 0.0)) joint.limits.max_acceleration = kAccelerationPerVelocity * joint.limits.max_velocity;
    if (!(joint.limits.max_jerk > 0.0)) joint.limits.max_jerk = kJerkPerAcceleration * joint.limits.max_acceleration;
}

// Joint names count from 1 (`joint_1`, `joint_2`, ...). Origins, axes and limits stay at the
// `UrdfJoint` defaults, and open limits are completed later by `chain_of`.
std::vector<UrdfJoint> joints_of(const std::vector<JointType>& types) {
    std::vector<UrdfJoint> joints;
    for (std::size_t k = 0; k < types.size(); ++k) {
        UrdfJoint joint;
        joint.name = "joint_" + std::to_string(k + 1);
        joint.type = urdf_type(types[k]);
        joints.push_back(std::move(joint));
    }
    return joints;
}

// The chain of the joints, with the limits they leave open completed.
KinematicChain chain_of(std::vector<UrdfJoint> joints) {
    // Limits are completed before `from_urdf`, so the chain never sees an open limit. A list of
    // only fixed joints, or an empty list, throws.
    bool movable = false;
    for (UrdfJoint& joint : joints) {
        complete_limits(joint);
        movable = movable || joint.type != UrdfJoint::Type::Fixed;
    }
    if (!movable) throw MorvekError("robot", "A custom robot needs at least one movable joint.");
    return KinematicChain::from_urdf(joints);
}

// A joint position within the limits: zero where allowed, else the middle.
std::vector<double> default_position_of(const KinematicChain& chain) {
    std::vector<double> position;
    for (const ChainJoint& joint : chain.joints()) {
        // Limits [0.2, 1.0] give 0.6 and [−1, 1] give 0; a continuous joint always starts at 0.
        const bool zero_fits = joint.type == ChainJoint::Type::Continuous ||
                               (joint.limits.min_position <= 0.0 && 0.0 <= joint.limits.max_position);
        position.push_back(zero_fits ? 0.0 : 0.5 * (joint.limits.min_position + joint.limits.max_position));
    }
    return position;
}

Frame origin_frame(const UrdfJoint& joint) {
    return Frame::from_euler(joint.origin_xyz[0], joint.origin_xyz[1], joint.origin_xyz[2], joint.origin_rpy[0],
                             joint.origin_rpy[1], joint.origin_rpy[2]);
}

}  // namespace detail::custom_robot

// The members a chain was built from.
struct CustomRobot::Built {
    std::vector<JointType> joint_types;
    std::vector<Frame> link_translations;
    std::vector<std::array<double, 3>> joint_axes;
};

CustomRobot::CustomRobot(const std::vector<JointType>& types)
    : CustomRobot(types, detail::custom_robot::joints_of(types)) {}

CustomRobot::CustomRobot(const std::vector<JointType>& types, const std::vector<UrdfJoint>& joints)
    : CustomRobot(types, joints, detail::custom_robot::chain_of(joints)) {}

CustomRobot::CustomRobot(const std::vector<JointType>& types, const std::vector<UrdfJoint>& joints,
                         const KinematicChain& chain)
    : RobotArm(chain, detail::custom_robot::default_position_of(chain)) {
    joint_types = types;
    for (const UrdfJoint& joint : joints) {
        link_translations.push_back(detail::custom_robot::origin_frame(joint));
        joint_axes.push_back(joint.axis);
        joint_names.push_back(joint.name);
        // Fixed joints map to −1 and get no degree of freedom. With Revolute, Fixed, Prismatic and
        // lists that start empty, `map_joints_to_dofs` becomes [0, −1, 1] and `map_dofs_to_joints`
        // becomes [0, 2].
        if (joint.type == UrdfJoint::Type::Fixed) {
            map_joints_to_dofs.push_back(-1);
        } else {
            map_joints_to_dofs.push_back(static_cast<int>(map_dofs_to_joints.size()));
            map_dofs_to_joints.push_back(static_cast<int>(joint_names.size() - 1));
            config_joint_names.push_back(joint.name);
        }
    }
    built_ = std::make_shared<Built>(Built{joint_types, link_translations, joint_axes});
}

bool CustomRobot::built_from_members() const {
    // Frames are compared by exact matrix equality, so any numeric change to an origin counts as
    // an edit. A missing snapshot also counts as an edit.
    return built_ && built_->joint_types == joint_types && built_->joint_axes == joint_axes &&
           built_->link_translations.size() == link_translations.size() &&
           std::equal(link_translations.begin(), link_translations.end(), built_->link_translations.begin(),
                      [](const Frame& a, const Frame& b) { return a.matrix() == b.matrix(); });
}

std::optional<KinematicChain> CustomRobot::rebuilt_chain() const {
    if (built_from_members()) return std::nullopt;
    // Joint k sits at link_translations[k] and moves about joint_axes[k];
    // missing entries are the identity and the z axis.
    std::vector<UrdfJoint> joints;
    // Joints are built fresh from the members, so names and limits of the previous chain are not
    // carried over, and open limits get the defaults of `complete_limits`.
    for (std::size_t k = 0; k < joint_types.size(); ++k) {
        UrdfJoint joint;
        joint.type = detail::custom_robot::urdf_type(joint_types[k]);
        if (k < link_translations.size()) {
            const auto euler = link_translations[k].to_euler();
            joint.origin_xyz = {euler[0], euler[1], euler[2]};
            joint.origin_rpy = {euler[3], euler[4], euler[5]};
        }
        if (k < joint_axes.size()) joint.axis = joint_axes[k];
        joints.push_back(std::move(joint));
    }
    KinematicChain chain = detail::custom_robot::chain_of(joints);
    // An edit may change origins, axes and types, but not the number of degrees of freedom.
    if (chain.dof() != degrees_of_freedom) {
        throw MorvekError("robot", "A new chain must have " + std::to_string(degrees_of_freedom) + " joints.");
    }
    return chain;
}

void CustomRobot::update_kinematics() {
    // If `rebuilt_chain` throws, the snapshot is not refreshed, and the next call tries the
    // rebuild again. The chain is replaced before the base class update runs, so that update works
    // on the new chain.
    if (!built_from_members()) {
        std::optional<KinematicChain> chain = rebuilt_chain();
        if (chain) replace_chain(std::move(*chain));
        built_ = std::make_shared<Built>(Built{joint_types, link_translations, joint_axes});
    }
    RobotArm::update_kinematics();
}

}  // namespace morvek::robots
