// The predefined models, two-armed robots and the model factory's data.

#include <cmath>
#include <string>

#include <morvek/error.hpp>
#include <morvek/robots.hpp>

#include "../kinematics/model_data.hpp"

namespace morvek::robots {

namespace {

// An unknown class name throws here rather than returning null.
const model_data::ModelData& model_named(std::string_view class_name) {
    const model_data::ModelData* model = model_data::find_model(class_name);
    if (model == nullptr) throw MorvekError("robot", "There is no robot model named '" + std::string(class_name) + "'.");
    return *model;
}

// Two-armed models list their arms as model data of their own; this picks the one whose `arm`
// equals `side`, for example "left".
const model_data::ModelData& arm_of(std::string_view class_name, std::string_view side) {
    const model_data::ModelData& model = model_named(class_name);
    for (std::size_t i = 0; i < model.arms_size; ++i) {
        if (model.arms[i].arm == side) return model.arms[i];
    }
    throw MorvekError("robot", "The model " + std::string(class_name) + " has no " + std::string(side) + " arm.");
}

Frame frame_of(const double xyz[3], const double rpy[3]) {
    return Frame::from_euler(xyz[0], xyz[1], xyz[2], rpy[0], rpy[1], rpy[2]);
}

UrdfJoint::Type urdf_type(model_data::JointKind kind) {
    switch (kind) {
        case model_data::JointKind::revolute: return UrdfJoint::Type::Revolute;
        case model_data::JointKind::continuous: return UrdfJoint::Type::Continuous;
        case model_data::JointKind::prismatic: return UrdfJoint::Type::Prismatic;
        case model_data::JointKind::fixed: return UrdfJoint::Type::Fixed;
    }
    return UrdfJoint::Type::Fixed;
}

// Limits are copied exactly as the model data gives them, with no completion of open limits as for
// custom robots.
KinematicChain chain_of(const model_data::ModelData& model) {
    std::vector<UrdfJoint> joints;
    joints.reserve(model.chain_size);
    for (std::size_t i = 0; i < model.chain_size; ++i) {
        const model_data::ModelJoint& j = model.chain[i];
        UrdfJoint joint;
        joint.name = j.name;
        joint.type = urdf_type(j.kind);
        joint.origin_xyz = {j.xyz[0], j.xyz[1], j.xyz[2]};
        joint.origin_rpy = {j.rpy[0], j.rpy[1], j.rpy[2]};
        joint.axis = {j.axis[0], j.axis[1], j.axis[2]};
        joint.limits.min_position = j.lower;
        joint.limits.max_position = j.upper;
        joint.limits.max_velocity = j.velocity;
        joint.limits.max_acceleration = j.acceleration;
        joint.limits.max_jerk = j.jerk;
        joints.push_back(std::move(joint));
    }
    JointCoupling coupling;
    for (std::size_t i = 0; i < model.couplings_size; ++i) {
        const model_data::JointCoupling& c = model.couplings[i];
        // Each coupling term is (joint, source, factor) from the model data, with joint and source
        // converted to indices.
        coupling.terms.push_back({static_cast<std::size_t>(c.joint), static_cast<std::size_t>(c.source), c.factor});
    }
    // The chain is placed at the model's base pose; the frame after it is the identity.
    return KinematicChain::from_urdf(joints, frame_of(model.base_xyz, model.base_rpy), Frame(), std::move(coupling));
}

std::vector<double> default_position_of(const model_data::ModelData& model) {
    // Copies the first `dof` values of the model's default position, so the data must hold at
    // least that many.
    return std::vector<double>(model.default_position, model.default_position + model.dof);
}

// A capsule around the segment a-b of link k, in the link's frame: centred
// on the segment, its z axis along it.
Obstacle link_capsule(const std::string& model, const model_data::ModelLink& link) {
    const Eigen::Vector3d a(link.a[0], link.a[1], link.a[2]);
    const Eigen::Vector3d b(link.b[0], link.b[1], link.b[2]);
    const Eigen::Vector3d d = b - a;
    const double length = d.norm();
    // Example: a = (0, 0, 0) and b = (0, 0, 0.4) give length 0.4, no rotation since d already lies
    // along z, and centre (0, 0, 0.2). A zero-length segment keeps the identity orientation and
    // gives a capsule of length 0.
    Frame origin = length > 0.0 ? Frame::from_two_vectors({0.0, 0.0, 1.0}, {d.x(), d.y(), d.z()}) : Frame();
    origin.translation() = 0.5 * (a + b);
    const std::string k = std::to_string(link.link);
    // Link 3 of a model gives the name `<model>_link3` and `link=3` in the last argument.
    Obstacle obstacle(model + "_link" + k,
                      Capsule{to_float32(link.radius), to_float32(length)}, origin, "CCCCCC", 0.0f,
                      {"link=" + k});
    return obstacle;
}

}  // namespace

namespace detail {

ModelArm::ModelArm(std::string_view class_name) : ModelArm(model_named(class_name)) {}

ModelArm::ModelArm(const model_data::ModelData& model) : RobotArm(chain_of(model), default_position_of(model)) {
    this->model = model.class_name;
    // The arms of a two-armed model need names of their own.
    name = *model.arm == '\0' ? std::string(model.class_name) : std::string(model.class_name) + "_" + model.arm;
    // A non-positive control rate in the data means that no rate is known.
    control_rate = model.control_rate > 0.0 ? std::optional<double>(model.control_rate) : std::nullopt;
    link_obstacles.reserve(model.links_size);
    for (std::size_t i = 0; i < model.links_size; ++i) link_obstacles.push_back(link_capsule(model.class_name, model.links[i]));
    skipped_link_pairs_.reserve(model.skipped_pairs_size);
    for (std::size_t i = 0; i < model.skipped_pairs_size; ++i) {
        skipped_link_pairs_.emplace_back(model.skipped_pairs[i].first, model.skipped_pairs[i].second);
    }
}

}  // namespace detail

// --- DualArm -------------------------------------------------------------------------------

DualArm::DualArm(std::shared_ptr<RobotArm> left_arm, std::shared_ptr<RobotArm> right_arm)
    : left(std::move(left_arm)), right(std::move(right_arm)) {
    // Both arms must be present and must be distinct objects; passing one arm twice throws.
    if (!left || !right) throw MorvekError("robot", "A dual arm needs two arms, not None.");
    if (left == right) throw MorvekError("robot", "A dual arm needs two different arms.");
    // Each arm's base at construction is kept as its mount. It is passed back to the arm, with the
    // dual arm's base as parent, whenever `set_base` moves the whole robot.
    left_mount_ = left->base();
    right_mount_ = right->base();
}

namespace {

template <typename Get>
auto joined(const RobotArm& left, const RobotArm& right, Get get) {
    auto values = get(left);
    auto more = get(right);
    values.insert(values.end(), more.begin(), more.end());
    return values;
}

}  // namespace

// A rate is reported only when both arms agree, which includes both having none; differing rates
// give none.
std::optional<double> DualArm::control_rate() const {
    return left->control_rate == right->control_rate ? left->control_rate : std::nullopt;
}
std::uint64_t DualArm::degrees_of_freedom() const { return left->degrees_of_freedom + right->degrees_of_freedom; }
std::vector<JointType> DualArm::joint_types() const {
    return joined(*left, *right, [](const RobotArm& a) { return a.joint_types; });
}
std::vector<double> DualArm::min_position() const {
    return joined(*left, *right, [](const RobotArm& a) { return a.min_position; });
}
std::vector<double> DualArm::max_position() const {
    return joined(*left, *right, [](const RobotArm& a) { return a.max_position; });
}
std::vector<double> DualArm::max_velocity() const {
    return joined(*left, *right, [](const RobotArm& a) { return a.max_velocity; });
}
std::vector<double> DualArm::max_acceleration() const {
    return joined(*left, *right, [](const RobotArm& a) { return a.max_acceleration; });
}
std::vector<double> DualArm::max_jerk() const {
    return joined(*left, *right, [](const RobotArm& a) { return a.max_jerk; });
}

void DualArm::set_base(const Frame& base, const Frame& parent) {
    Robot::set_base(base, parent);
    // `Robot::set_base` runs first so that `base_`, passed as each arm's parent, is read after
    // that update.
    left->set_base(left_mount_, base_);
    right->set_base(right_mount_, base_);
}

void DualArm::set_speed(double speed) {
    left->set_speed(speed);
    right->set_speed(speed);
}

void DualArm::to_json(nlohmann::json& json) const {
    json = nlohmann::json::object();
    json["id"] = id;
    json["name"] = name;
    json["model"] = model;
    json["base"] = base_.to_matrix();
    // Each arm writes its own object under "left" and "right".
    left->to_json(json["left"]);
    right->to_json(json["right"]);
}

// Iteration order: null gives the left arm, the left arm gives the right one, and anything else
// gives null. A loop starting from null therefore visits both arms once.
std::shared_ptr<RobotArm> DualArm::next_arm(const std::shared_ptr<RobotArm>& arm) const {
    if (!arm) return left;
    if (arm == left) return right;
    return nullptr;
}

// Each side's arm is the matching arm of this class's model data; an unknown side throws from
// `arm_of`.
ABBYuMiIRB14000::Arm::Arm(std::string_view side) : ModelArm(arm_of(ABBYuMiIRB14000::class_name, side)) {}

// The arms are made first, in the base initialiser; `model` and `name` are set afterwards.
ABBYuMiIRB14000::ABBYuMiIRB14000() : DualArm(make_robot<Arm>("left"), make_robot<Arm>("right")) {
    model = class_name;
    name = class_name;
}

}  // namespace morvek::robots
