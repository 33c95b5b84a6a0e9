/*
 * Creates robots from a model name and implements a single-arm robot on top of a KinematicChain.
 * The RobotArm constructor copies the chain's base, flange-to-TCP frame and per-joint limits into
 * the arm's fields, and keeps the unscaled velocity, acceleration and jerk limits so that
 * set_speed can rescale from them. Every kinematics query goes through kinematics(). That returns
 * the stored chain, or a copy taken from rebuilt_chain() or adjusted to the arm's current base_
 * and flange_to_tcp. set_joint_state first brings the stored chain up to date, then validates and
 * stores the state and the link frames. Obstacles held by the arm point back to it through weak
 * pointers, which on_shared and the setters assign.
 */
#include <morvek/robot.hpp>

#include <atomic>
#include <cmath>
#include <string>

#include <morvek/error.hpp>
#include <morvek/robots.hpp>

namespace morvek {

namespace {

// Ids start at 1, and fetch_add gives each Robot a distinct id even when robots are constructed on
// several threads.
std::atomic<std::uint64_t> next_robot_id{1};

JointType joint_type_of(ChainJoint::Type type) {
    switch (type) {
        case ChainJoint::Type::Revolute: return JointType::Revolute;
        case ChainJoint::Type::Continuous: return JointType::Continuous;
        case ChainJoint::Type::Prismatic: return JointType::Prismatic;
    }
    // Reached only for a value outside the three enumerators.
    return JointType::Revolute;
}

// Value i of a velocity or acceleration; an empty list is all zeros.
std::vector<double> or_zeros(const std::vector<double>& values, std::size_t size) {
    // A non-empty list is returned as it is, with no check of its length; or_zeros({}, 3) gives
    // {0, 0, 0}.
    return values.empty() ? std::vector<double>(size, 0.0) : values;
}

// For example, 5 values for 6 joints throws "The default position holds 5 values, but the robot
// has 6 joints."
void check_length(const std::vector<double>& values, std::size_t size, const char* what) {
    if (values.size() != size) {
        throw MorvekError("robot", std::string(what) + " holds " + std::to_string(values.size()) +
                                       " values, but the robot has " + std::to_string(size) + " joints.");
    }
}

nlohmann::json frame_json(const Frame& frame) { return frame.to_matrix(); }

template <typename Model>
bool make_if_named(const std::string& name, std::shared_ptr<Robot>& result) {
    // Returns false without building anything when an earlier model already matched or the name
    // differs, so the fold below builds at most one robot.
    if (result || name != Model::class_name) return false;
    result = make_robot<Model>();
    return true;
}

template <typename... Models>
std::shared_ptr<Robot> make_model(const std::string& name, std::tuple<Models...>*) {
    std::shared_ptr<Robot> result;
    (make_if_named<Models>(name, result) || ...);
    return result;
}

}  // namespace

// --- Robot ---------------------------------------------------------------------------------

Robot::Robot() : id(next_robot_id.fetch_add(1)) {}

// The parent is multiplied on the left, so base is taken relative to parent.
void Robot::set_base(const Frame& base, const Frame& parent) { base_ = Frame(parent * base); }

std::shared_ptr<Robot> Robot::from_model(const std::string& model) {
    if (model == robots::ABBYuMiIRB14000::class_name) return make_robot<robots::ABBYuMiIRB14000>();
    if (auto robot = make_model(model, static_cast<robots::SingleArmModels*>(nullptr))) return robot;
    // Reached when the name matches neither ABBYuMiIRB14000 nor any type in SingleArmModels.
    throw MorvekError("robot", "There is no robot model named '" + model + "'.");
}

// --- Robot's accessors of an arm -----------------------------------------------------------

namespace robot_detail {

// The static_cast presumes this object is a RobotArm; each accessor below returns a copy of that
// arm's field.
const RobotArm& ArmAccessors::arm() const { return static_cast<const RobotArm&>(*this); }
std::optional<double> ArmAccessors::control_rate() const { return arm().control_rate; }
std::uint64_t ArmAccessors::degrees_of_freedom() const { return arm().degrees_of_freedom; }
std::vector<JointType> ArmAccessors::joint_types() const { return arm().joint_types; }
std::vector<double> ArmAccessors::min_position() const { return arm().min_position; }
std::vector<double> ArmAccessors::max_position() const { return arm().max_position; }
std::vector<double> ArmAccessors::max_velocity() const { return arm().max_velocity; }
std::vector<double> ArmAccessors::max_acceleration() const { return arm().max_acceleration; }
std::vector<double> ArmAccessors::max_jerk() const { return arm().max_jerk; }

}  // namespace robot_detail

// --- RobotArm ------------------------------------------------------------------------------

RobotArm::RobotArm(KinematicChain chain, std::vector<double> default_position) : chain_(std::move(chain)) {
    const std::size_t dof = chain_.dof();
    // Checked before any field is set, so a wrong length throws before the object is built.
    check_length(default_position, dof, "The default position");
    base_ = chain_.base();
    flange_to_tcp = chain_.flange_to_tcp();
    degrees_of_freedom = dof;
    number_joints = dof;
    this->default_position = std::move(default_position);
    for (const ChainJoint& joint : chain_.joints()) {
        joint_types.push_back(joint_type_of(joint.type));
        min_position.push_back(joint.limits.min_position);
        max_position.push_back(joint.limits.max_position);
        max_velocity.push_back(joint.limits.max_velocity);
        max_acceleration.push_back(joint.limits.max_acceleration);
        max_jerk.push_back(joint.limits.max_jerk);
    }
    // The unscaled limits are kept so that set_speed always scales from them.
    default_max_velocity_ = max_velocity;
    default_max_acceleration_ = max_acceleration;
    default_max_jerk_ = max_jerk;
    // One frame for the base and one per joint, the same count that calculate_link_frames returns.
    link_frames.resize(dof + 1);
    // this-> is required here, because the parameter default_position has been moved from.
    set_joint_state(this->default_position);
}

void RobotArm::set_base(const Frame& base, const Frame& parent) {
    Robot::set_base(base, parent);
    // This must follow Robot::set_base, so that update_kinematics copies the new base_ into chain_
    // before the link frames are recomputed.
    set_joint_state(position_, velocity_, acceleration_);  // the links move with the base
}

void RobotArm::set_speed(double speed) {
    // The negated test also rejects NaN.
    if (!(speed > 0.0 && speed <= 1.0)) {
        throw MorvekError("robot", "The speed factor must lie in (0, 1], got " + std::to_string(speed) + ".");
    }
    // Scaling always starts from the defaults, so calls do not compound: set_speed(0.5) twice
    // still gives half of each default limit, not a quarter.
    auto scaled = [speed](const std::vector<double>& defaults) {
        std::vector<double> result(defaults);
        for (double& value : result) value *= speed;
        return result;
    };
    max_velocity = scaled(default_max_velocity_);
    max_acceleration = scaled(default_max_acceleration_);
    max_jerk = scaled(default_max_jerk_);
}

void RobotArm::to_json(nlohmann::json& json) const {
    json = nlohmann::json::object();
    json["id"] = id;
    json["name"] = name;
    json["model"] = model;
    json["degrees_of_freedom"] = degrees_of_freedom;
    nlohmann::json types = nlohmann::json::array();
    // Joint types are written as their integer enum values. Velocity and acceleration are not
    // written, only the position.
    for (JointType type : joint_types) types.push_back(static_cast<int>(type));
    json["joint_types"] = std::move(types);
    json["base"] = frame_json(base_);
    json["flange_to_tcp"] = frame_json(flange_to_tcp);
    json["min_position"] = min_position;
    json["max_position"] = max_position;
    json["max_velocity"] = max_velocity;
    json["max_acceleration"] = max_acceleration;
    json["max_jerk"] = max_jerk;
    json["position"] = position_;
}

std::shared_ptr<RobotArm> RobotArm::next_arm(const std::shared_ptr<RobotArm>& arm) const {
    // Called with null, this yields the arm itself; called with any arm, it yields null. A single
    // arm is therefore visited exactly once.
    if (arm) return nullptr;
    return std::const_pointer_cast<RobotArm>(std::static_pointer_cast<const RobotArm>(shared_from_this()));
}

// Run once the arm is owned by a shared_ptr, when weak_from_this is no longer empty. It repoints
// every attached obstacle at this arm.
void RobotArm::on_shared() {
    const std::weak_ptr<Robot> self = weak_from_this();
    for (Obstacle& obstacle : link_obstacles) obstacle.robot = self;
    if (end_effector_) end_effector_->robot = self;
    if (item_) item_->robot = self;
}

std::optional<Obstacle> RobotArm::end_effector() const { return end_effector_; }

void RobotArm::set_end_effector(const std::optional<Obstacle>& obstacle) {
    end_effector_ = obstacle;
    // Only the arm's copy of the obstacle is repointed; before the arm is shared, the pointer it
    // gets is empty.
    if (end_effector_) end_effector_->robot = weak_from_this();
}

std::optional<Obstacle> RobotArm::item() const { return item_; }

void RobotArm::set_item(const std::optional<Obstacle>& obstacle) {
    item_ = obstacle;
    if (item_) item_->robot = weak_from_this();
}

// --- Kinematics of the arm ------------------------------------------------------------------

class RobotArm::Kinematics {
public:
    Kinematics(const KinematicChain& stored, std::optional<KinematicChain> own) : stored_(stored), own_(std::move(own)) {}
    // The arm's own copy, when there is one, takes precedence over the stored chain.
    const KinematicChain& get() const { return own_ ? *own_ : stored_; }

private:
    // This refers to the arm's chain_, so a Kinematics must not outlive the arm or survive a
    // replace_chain.
    const KinematicChain& stored_;
    std::optional<KinematicChain> own_;
};

RobotArm::Kinematics RobotArm::kinematics() const {
    std::optional<KinematicChain> own = rebuilt_chain();
    const KinematicChain& current = own ? *own : chain_;
    // The matrices are compared exactly. The chain is copied only when it was rebuilt or its base
    // or TCP differs from the arm's.
    if (current.base().matrix() != base_.matrix() || current.flange_to_tcp().matrix() != flange_to_tcp.matrix()) {
        if (!own) own = chain_;
        own->set_base(base_);
        own->set_flange_to_tcp(flange_to_tcp);
    }
    return Kinematics(chain_, std::move(own));
}

// Returns a copy of whichever chain kinematics() selects.
KinematicChain RobotArm::chain() const { return kinematics().get(); }

void RobotArm::update_kinematics() {
    // Brings chain_ itself up to date, so that later calls to kinematics() find no difference and
    // make no copy.
    if (std::optional<KinematicChain> rebuilt = rebuilt_chain()) replace_chain(std::move(*rebuilt));
    if (chain_.base().matrix() != base_.matrix()) chain_.set_base(base_);
    if (chain_.flange_to_tcp().matrix() != flange_to_tcp.matrix()) chain_.set_flange_to_tcp(flange_to_tcp);
}

void RobotArm::replace_chain(KinematicChain chain) {
    // The arm's limit and state vectors are sized to the chain's dof, so a chain with another
    // count is refused.
    if (chain.dof() != chain_.dof()) {
        throw MorvekError("robot", "A new chain must have " + std::to_string(chain_.dof()) + " joints.");
    }
    chain_ = std::move(chain);
}

Frame RobotArm::tcp_position() const { return kinematics().get().tcp(position_); }

Twist RobotArm::tcp_velocity() const {
    // An empty stored velocity counts as zero for every joint.
    return kinematics().get().tcp_velocity(position_, or_zeros(velocity_, position_.size()));
}

Twist RobotArm::tcp_acceleration() const {
    const std::size_t dof = position_.size();
    return kinematics().get().tcp_acceleration(position_, or_zeros(velocity_, dof), or_zeros(acceleration_, dof));
}

void RobotArm::set_flange_to_tcp(const Frame& frame) {
    chain_.set_flange_to_tcp(frame);  // refuses a non-finite frame before anything changes
    // This is assigned only after the chain has accepted the frame, so on a throw both stay as
    // they were.
    flange_to_tcp = frame;
}

void RobotArm::set_joint_state(const std::vector<double>& position, const std::vector<double>& velocity,
                               const std::vector<double>& acceleration) {
    // All checks run before any member is assigned, so a rejected state leaves the previous
    // position, velocity, acceleration and frames unchanged.
    update_kinematics();
    if (!velocity.empty()) chain_.check_joint_vector(velocity, "The joint velocity");
    if (!acceleration.empty()) chain_.check_joint_vector(acceleration, "The joint acceleration");
    std::vector<Frame> frames = calculate_link_frames(position);  // checks the position
    position_ = position;
    // An empty velocity or acceleration is stored as empty, and the TCP queries read it as zeros.
    velocity_ = velocity;
    acceleration_ = acceleration;
    // In place: views of the items stay valid.
    for (std::size_t k = 0; k < frames.size() && k < link_frames.size(); ++k) link_frames[k] = frames[k];
}

Frame RobotArm::calculate_tcp(const std::vector<double>& joint_position) const {
    // The local k keeps any copied chain alive while get() refers to it.
    const Kinematics k = kinematics();
    k.get().check_joint_vector(joint_position, "The joint position");
    return k.get().tcp(joint_position);
}

double RobotArm::calculate_tcp_speed(const std::vector<double>& joint_position,
                                     const std::vector<double>& joint_velocity) const {
    const Kinematics k = kinematics();
    k.get().check_joint_vector(joint_position, "The joint position");
    k.get().check_joint_vector(joint_velocity, "The joint velocity");
    return k.get().tcp_speed(joint_position, joint_velocity);
}

double RobotArm::calculate_orientation_deviation(const std::vector<double>& joint_position,
                                                 const std::array<double, 3>& target) const {
    const Kinematics k = kinematics();
    k.get().check_joint_vector(joint_position, "The joint position");
    return k.get().orientation_deviation(joint_position, target);
}

std::vector<Frame> RobotArm::calculate_link_frames(const std::vector<double>& joint_position) const {
    const Kinematics k = kinematics();
    const KinematicChain& kinematics = k.get();
    kinematics.check_joint_vector(joint_position, "The joint position");
    // The chain gives each joint's frame, then the flange and the TCP; the
    // arm's links are its base, then the joints.
    std::vector<Frame> joints = kinematics.link_frames(joint_position);
    std::vector<Frame> frames;
    frames.reserve(kinematics.dof() + 1);
    frames.push_back(base_);
    // For 6 joints, the chain gives 8 frames (6 joints, flange and TCP); base_ plus the first 6
    // makes 7, which is dof + 1.
    frames.insert(frames.end(), joints.begin(), joints.begin() + static_cast<std::ptrdiff_t>(kinematics.dof()));
    return frames;
}

std::optional<std::vector<double>> RobotArm::inverse_kinematics(const CartesianWaypoint& waypoint) const {
    return inverse_kinematics(waypoint.position, waypoint.reference_config);
}

std::optional<std::vector<double>> RobotArm::inverse_kinematics(
    const Frame& tcp, const std::optional<std::vector<double>>& reference_config) const {
    const Kinematics k = kinematics();
    // Without a reference configuration, the arm's default_position is used.
    const std::vector<double>& reference = reference_config ? *reference_config : default_position;
    check_inverse_kinematics_input(k.get(), reference);
    // The arm's current min_position and max_position, which set_speed never changes, bound the
    // solution.
    return k.get().inverse_kinematics(tcp, reference, min_position, max_position);
}

std::vector<std::vector<double>> RobotArm::inverse_kinematics_all(
    const Frame& tcp, const std::optional<std::vector<double>>& reference_config) const {
    const Kinematics k = kinematics();
    const std::vector<double>& reference = reference_config ? *reference_config : default_position;
    check_inverse_kinematics_input(k.get(), reference);
    return k.get().inverse_kinematics_all(tcp, reference, min_position, max_position);
}

void RobotArm::check_inverse_kinematics_input(const KinematicChain& kinematics,
                                              const std::vector<double>& reference) const {
    // These limits are stored apart from the chain that kinematics() may rebuild or copy, so their
    // lengths are checked against that chain's dof.
    check_length(min_position, kinematics.dof(), "min_position");
    check_length(max_position, kinematics.dof(), "max_position");
    kinematics.check_joint_vector(reference, "The reference configuration");
}

}  // namespace morvek
