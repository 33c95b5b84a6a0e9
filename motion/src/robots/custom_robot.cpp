// Custom robots: an arm described by its members, built from joint types or
// loaded from a URDF file.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <urdf_parser/urdf_parser.h>

#include <morvek/error.hpp>
#include <morvek/file.hpp>
#include <morvek/mesh.hpp>
#include <morvek/robots.hpp>
#include <morvek/text.hpp>

namespace fs = std::filesystem;

namespace morvek::robots {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Limits of joints that a description leaves open: a revolute joint turns
// half a turn each way, a prismatic one slides a metre each way; velocity
// 1 rad/s (or m/s); the acceleration and jerk reach it in a quarter second.
constexpr double kDefaultVelocity = 1.0;
constexpr double kAccelerationPerVelocity = 4.0;  // [1/s]
constexpr double kJerkPerAcceleration = 10.0;     // [1/s]

constexpr FileKind kUrdfFile{"urdf", "URDF file", 16u << 20};

// Bounds of a URDF robot, far beyond any arm: the joints from the base link to
// the end link, and the collision elements on the links of that chain (the
// self-collision pairs grow with the square of their number).
constexpr std::size_t kMaxUrdfChainJoints = 256;
constexpr std::size_t kMaxUrdfCollisions = 1024;

bool is_movable(JointType type) { return type != JointType::Fixed; }

UrdfJoint::Type urdf_type(JointType type) {
    switch (type) {
        case JointType::Revolute: return UrdfJoint::Type::Revolute;
        case JointType::Continuous: return UrdfJoint::Type::Continuous;
        case JointType::Prismatic: return UrdfJoint::Type::Prismatic;
        case JointType::Fixed: return UrdfJoint::Type::Fixed;
    }
    return UrdfJoint::Type::Fixed;
}

void complete_limits(UrdfJoint& joint) {
    if (joint.type == UrdfJoint::Type::Fixed) return;
    if (joint.type == UrdfJoint::Type::Continuous) {
        joint.limits.min_position = -std::numeric_limits<double>::infinity();
        joint.limits.max_position = std::numeric_limits<double>::infinity();
    } else if (!(joint.limits.min_position < joint.limits.max_position)) {
        const double range = joint.type == UrdfJoint::Type::Prismatic ? 1.0 : kPi;
        joint.limits.min_position = -range;
        joint.limits.max_position = range;
    }
    if (!(joint.limits.max_velocity > 0.0)) joint.limits.max_velocity = kDefaultVelocity;
    if (!(joint.limits.max_acceleration > 0.0)) joint.limits.max_acceleration = kAccelerationPerVelocity * joint.limits.max_velocity;
    if (!(joint.limits.max_jerk > 0.0)) joint.limits.max_jerk = kJerkPerAcceleration * joint.limits.max_acceleration;
}

std::vector<UrdfJoint> joints_of(const std::vector<JointType>& types) {
    std::vector<UrdfJoint> joints;
    for (std::size_t k = 0; k < types.size(); ++k) {
        UrdfJoint joint;
        joint.name = "joint_" + std::to_string(k + 1);
        joint.type = urdf_type(types[k]);
        complete_limits(joint);
        joints.push_back(std::move(joint));
    }
    return joints;
}

KinematicChain chain_of(const std::vector<UrdfJoint>& joints) {
    bool movable = false;
    for (const UrdfJoint& joint : joints) movable = movable || joint.type != UrdfJoint::Type::Fixed;
    if (!movable) throw MorvekError("robot", "A custom robot needs at least one movable joint.");
    return KinematicChain::from_urdf(joints);
}

// A joint position within the limits: zero where allowed, else the middle.
std::vector<double> default_position_of(const KinematicChain& chain) {
    std::vector<double> position;
    for (const ChainJoint& joint : chain.joints()) {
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

}  // namespace

// The members a chain was built from.
struct CustomRobot::Built {
    std::vector<JointType> joint_types;
    std::vector<Frame> link_translations;
    std::vector<std::array<double, 3>> joint_axes;
};

CustomRobot::CustomRobot(const std::vector<JointType>& types) : CustomRobot(types, joints_of(types)) {}

CustomRobot::CustomRobot(const std::vector<JointType>& types, const std::vector<UrdfJoint>& joints)
    : CustomRobot(types, joints, chain_of(joints)) {}

CustomRobot::CustomRobot(const std::vector<JointType>& types, const std::vector<UrdfJoint>& joints,
                         const KinematicChain& chain)
    : RobotArm(chain, default_position_of(chain)) {
    joint_types = types;
    for (const UrdfJoint& joint : joints) {
        link_translations.push_back(origin_frame(joint));
        joint_axes.push_back(joint.axis);
        joint_names.push_back(joint.name);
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
    for (std::size_t k = 0; k < joint_types.size(); ++k) {
        UrdfJoint joint;
        joint.type = urdf_type(joint_types[k]);
        if (k < link_translations.size()) {
            const auto euler = link_translations[k].to_euler();
            joint.origin_xyz = {euler[0], euler[1], euler[2]};
            joint.origin_rpy = {euler[3], euler[4], euler[5]};
        }
        if (k < joint_axes.size()) joint.axis = joint_axes[k];
        complete_limits(joint);
        joints.push_back(std::move(joint));
    }
    KinematicChain chain = chain_of(joints);
    if (chain.dof() != degrees_of_freedom) {
        throw MorvekError("robot", "A new chain must have " + std::to_string(degrees_of_freedom) + " joints.");
    }
    return chain;
}

void CustomRobot::update_kinematics() {
    if (!built_from_members()) {
        std::optional<KinematicChain> chain = rebuilt_chain();
        if (chain) replace_chain(std::move(*chain));
        built_ = std::make_shared<Built>(Built{joint_types, link_translations, joint_axes});
    }
    RobotArm::update_kinematics();
}

// --- URDF ------------------------------------------------------------------------------------

namespace {

[[noreturn]] void fail_urdf(const fs::path& file, const std::string& reason) {
    throw MorvekError("urdf", "cannot load URDF file '" + text::printable(file.native()) + "': " +
                                  text::printable(reason));
}

Frame pose_frame(const urdf::Pose& pose) {
    return Frame::from_quaternion(pose.position.x, pose.position.y, pose.position.z, pose.rotation.w,
                                  pose.rotation.x, pose.rotation.y, pose.rotation.z);
}

// A mesh file named in a URDF file: a path relative to the URDF file's
// folder, an absolute path, a file:// URL, or a package:// URL looked up
// beside the URDF file and in its parent folder (no ROS package index). A
// file:// URL holds a path as well (file:///abs/part.stl, file://part.stl);
// a relative one is taken from the URDF file's folder like a plain relative
// path, never from the working directory, so that a description loads the
// same from wherever it is loaded.
fs::path mesh_path(const fs::path& urdf_file, const std::string& name) {
    const fs::path folder = urdf_file.parent_path();
    const std::string file_prefix = "file://";
    const std::string package_prefix = "package://";
    if (name.rfind(file_prefix, 0) == 0) {
        const fs::path path(name.substr(file_prefix.size()));
        return path.is_absolute() ? path : folder / path;
    }
    if (name.rfind(package_prefix, 0) == 0) {
        const std::string rest = name.substr(package_prefix.size());
        const auto slash = rest.find('/');
        const fs::path inside = slash == std::string::npos ? fs::path(rest) : fs::path(rest.substr(slash + 1));
        for (const fs::path& candidate : {folder / inside, folder.parent_path() / inside}) {
            std::error_code error;
            if (fs::exists(candidate, error)) return candidate;
        }
        fail_urdf(urdf_file, "mesh '" + name + "' was not found beside the URDF file");
    }
    const fs::path path(name);
    return path.is_absolute() ? path : folder / path;
}

// A collision size as stored (single precision): refused unless positive and
// finite, also after the narrowing (1e39 would become infinity, 1e-50 zero).
float collision_size(const fs::path& file, const std::string& link, const char* shape, double value) {
    const float size = to_float32(value);
    if (!(value > 0.0) || !std::isfinite(size) || !(size > 0.0f)) {
        fail_urdf(file, "the link '" + link + "' has a collision " + shape +
                            " whose size is not a positive finite number (" + text::shortest(value) + ")");
    }
    return size;
}

Obstacle collision_obstacle(const fs::path& file, const urdf::Link& source, const urdf::Collision& collision,
                            const Frame& link_offset, std::size_t link) {
    const std::string& link_name = source.name;
    if (!collision.geometry) fail_urdf(file, "the link '" + link_name + "' has a collision element without geometry");
    Frame origin;
    try {
        origin = Frame(link_offset * pose_frame(collision.origin));
    } catch (const MorvekError&) {
        fail_urdf(file, "the link '" + link_name + "' has a collision origin that is not finite");
    }
    const std::string tag = "link=" + std::to_string(link);
    const std::vector<std::string> tags{tag};
    const std::string name = collision.name;
    const urdf::Geometry& geometry = *collision.geometry;
    const auto size = [&](const char* shape, double value) { return collision_size(file, link_name, shape, value); };
    switch (geometry.type) {
        case urdf::Geometry::BOX: {
            const auto& box = static_cast<const urdf::Box&>(geometry);
            return Obstacle(name, Box{size("box", box.dim.x), size("box", box.dim.y), size("box", box.dim.z)}, origin,
                            "CCCCCC", 0.0f, tags);
        }
        case urdf::Geometry::CYLINDER: {
            const auto& cylinder = static_cast<const urdf::Cylinder&>(geometry);
            return Obstacle(name, Cylinder{size("cylinder", cylinder.radius), size("cylinder", cylinder.length)},
                            origin, "CCCCCC", 0.0f, tags);
        }
        case urdf::Geometry::SPHERE: {
            const auto& sphere = static_cast<const urdf::Sphere&>(geometry);
            return Obstacle(name, Sphere{size("sphere", sphere.radius)}, origin, "CCCCCC", 0.0f, tags);
        }
        case urdf::Geometry::MESH: {
            const auto& mesh = static_cast<const urdf::Mesh&>(geometry);
            const auto& s = mesh.scale;
            if (s.x != s.y || s.y != s.z) fail_urdf(file, "mesh '" + mesh.filename + "' has a non-uniform scale");
            std::optional<float> scale;
            if (s.x != 1.0) scale = size("mesh scale", s.x);
            return Obstacle(name, MeshFile(mesh_path(file, mesh.filename), scale), origin, "CCCCCC", 0.0f, tags);
        }
    }
    fail_urdf(file, "the link '" + link_name + "' has a collision geometry of an unknown kind");
}

// Names are handed to Python as text: each must be UTF-8 after the parser
// decoded its character references (&#xD800; becomes a surrogate, not text).
void check_names(const fs::path& file, const urdf::ModelInterface& description) {
    auto check = [&](const std::string& what, const std::string& name) {
        if (!text::is_utf8(name)) fail_urdf(file, what + " '" + text::printable(name) + "' is not UTF-8 text");
    };
    check("the robot name", description.getName());
    for (const auto& [name, link] : description.links_) {
        check("the link name", name);
        if (!link) continue;
        for (const auto& collision : link->collision_array) {
            if (collision) check("the collision name", collision->name);
        }
    }
    for (const auto& [name, joint] : description.joints_) check("the joint name", name);
}

// What urdfdom leaves out of its model, read from the text with TinyXML (the
// parser urdfdom uses).
struct Written {
    // The number of <collision> elements of each <link>: urdfdom drops an
    // element it cannot read (and those after it) without an error, so the
    // counts tell when a link lost one.
    std::map<std::string, std::size_t> collisions;
    // The first value that holds a NUL character (XML allows none; TinyXML
    // decodes &#0; into one, and urdfdom reads a value only up to it, so
    // "part.obj&#0;x" would name part.obj): why the text is refused.
    std::string fault;
};

// The first NUL character in the values below `node`, named for the error.
std::string nul_fault(const TiXmlNode* node) {
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        const std::string at = " (line " + std::to_string(child->Row()) + ")";
        if (const TiXmlElement* element = child->ToElement()) {
            for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
                if (a->ValueStr().find('\0') != std::string::npos) {
                    return "the attribute '" + a->NameTStr() + "' of a <" + element->ValueStr() + "> element" + at +
                           " holds a NUL character";
                }
            }
            if (std::string fault = nul_fault(element); !fault.empty()) return fault;
        } else if (child->ToText() && child->ValueStr().find('\0') != std::string::npos) {
            return "the text of an element" + at + " holds a NUL character";
        }
    }
    return {};
}

Written written_description(const std::string& xml) {
    Written written;
    if (const auto nul = xml.find('\0'); nul != std::string::npos) {
        written.fault = "a NUL byte at offset " + std::to_string(nul) + " (XML text holds none)";
        return written;
    }
    TiXmlDocument document;
    document.Parse(xml.c_str());
    written.fault = nul_fault(&document);
    const TiXmlElement* robot = document.FirstChildElement("robot");
    if (robot == nullptr) return written;
    for (const TiXmlElement* link = robot->FirstChildElement("link"); link; link = link->NextSiblingElement("link")) {
        const char* name = link->Attribute("name");
        if (name == nullptr) continue;
        std::size_t count = 0;
        for (const TiXmlElement* c = link->FirstChildElement("collision"); c; c = c->NextSiblingElement("collision")) {
            ++count;
        }
        written.collisions[name] = count;
    }
    return written;
}

// A link that is the child of several joints: urdfdom keeps the last joint it
// meets as the link's parent and drops the others without an error.
void check_parents(const fs::path& file, const urdf::ModelInterface& description) {
    std::map<std::string, std::vector<std::string>> parents;
    for (const auto& [name, joint] : description.joints_) {
        if (joint) parents[joint->child_link_name].push_back(name);
    }
    for (const auto& [link, joints] : parents) {
        if (joints.size() < 2) continue;
        std::string names;
        for (std::size_t k = 0; k < joints.size(); ++k) {
            names += (k == 0 ? "'" : k + 1 == joints.size() ? " and '" : ", '") + joints[k] + "'";
        }
        fail_urdf(file, "the link '" + link + "' is the child of more than one joint (" + names + ")");
    }
}

// Limits as the file gives them: a velocity must be positive and finite, the
// position limits of a revolute or prismatic joint finite and not inverted
// (equal limits, URDF's 0 and 0 when they are left out, count as open).
void check_limits(const fs::path& file, const urdf::Joint& joint) {
    if (!joint.limits) return;
    const urdf::JointLimits& limits = *joint.limits;
    const std::string name = "the joint '" + joint.name + "'";
    if (!(limits.velocity > 0.0) || !std::isfinite(limits.velocity)) {
        fail_urdf(file, name + " has a velocity limit that is not a positive finite number (" +
                            text::shortest(limits.velocity) + ")");
    }
    if (joint.type != urdf::Joint::REVOLUTE && joint.type != urdf::Joint::PRISMATIC) return;
    if (!std::isfinite(limits.lower) || !std::isfinite(limits.upper)) {
        fail_urdf(file, name + " has position limits that are not finite numbers");
    }
    if (limits.lower > limits.upper) {
        fail_urdf(file, name + " has a lower limit above its upper limit (" + text::shortest(limits.lower) + " > " +
                            text::shortest(limits.upper) + ")");
    }
}

}  // namespace

std::shared_ptr<CustomRobot> CustomRobot::load_from_urdf_file(const fs::path& file, const std::string& base_link,
                                                              const std::string& end_link) {
    const std::string xml = read_file(file, kUrdfFile);
    if (const std::string fault = xml_fault(xml); !fault.empty()) fail_urdf(file, fault);
    const Written written = written_description(xml);
    if (!written.fault.empty()) fail_urdf(file, written.fault);
    urdf::ModelInterfaceSharedPtr description;
    try {
        description = urdf::parseURDF(xml);
    } catch (const std::exception& error) {
        fail_urdf(file, error.what());
    }
    if (!description) fail_urdf(file, "the file is not a valid URDF robot description");
    check_names(file, *description);
    check_parents(file, *description);
    if (!description->getLink(base_link)) fail_urdf(file, "it has no link named '" + base_link + "'");
    if (!description->getLink(end_link)) fail_urdf(file, "it has no link named '" + end_link + "'");

    // The joints from the end link up to the base link, then reversed. A link
    // met twice closes a cycle (urdfdom accepts joints that form one).
    std::vector<urdf::JointConstSharedPtr> path;
    std::vector<std::string> walked;
    for (auto link = description->getLink(end_link); link->name != base_link;) {
        if (std::find(walked.begin(), walked.end(), link->name) != walked.end()) {
            std::string cycle;
            for (auto k = std::find(walked.begin(), walked.end(), link->name); k != walked.end(); ++k) {
                cycle += "'" + *k + "' -> ";
            }
            fail_urdf(file, "its joints form a cycle (" + cycle + "'" + link->name + "', each link the child of the next)");
        }
        walked.push_back(link->name);
        if (!link->parent_joint) {
            fail_urdf(file, "the link '" + end_link + "' is not below the link '" + base_link + "'");
        }
        if (path.size() == kMaxUrdfChainJoints) {
            fail_urdf(file, "the chain from '" + base_link + "' to '" + end_link + "' has more than " +
                                std::to_string(kMaxUrdfChainJoints) + " joints");
        }
        path.push_back(link->parent_joint);
        link = description->getLink(link->parent_joint->parent_link_name);
        if (!link) fail_urdf(file, "the joint '" + path.back()->name + "' has no parent link");
    }
    std::reverse(path.begin(), path.end());

    // Every collision element of the chain's links must have been read.
    std::size_t collisions = 0;
    std::vector<std::string> chain_links{base_link};
    for (const auto& joint : path) chain_links.push_back(joint->child_link_name);
    for (const std::string& name : chain_links) {
        const auto& link = *description->getLink(name);
        const auto count = written.collisions.find(name);
        const std::size_t given = count == written.collisions.end() ? 0 : count->second;
        if (link.collision_array.size() != given) {
            fail_urdf(file, "the link '" + name + "' has a collision element that cannot be read (" +
                                std::to_string(given) + " written, " + std::to_string(link.collision_array.size()) +
                                " read)");
        }
        collisions += given;
    }
    if (collisions > kMaxUrdfCollisions) {
        fail_urdf(file, "the chain's links have " + std::to_string(collisions) + " collision elements, more than " +
                            std::to_string(kMaxUrdfCollisions));
    }

    std::vector<JointType> types;
    std::vector<UrdfJoint> joints;
    for (const auto& source : path) {
        UrdfJoint joint;
        joint.name = source->name;
        switch (source->type) {
            case urdf::Joint::REVOLUTE: joint.type = UrdfJoint::Type::Revolute; types.push_back(JointType::Revolute); break;
            case urdf::Joint::CONTINUOUS:
                joint.type = UrdfJoint::Type::Continuous;
                types.push_back(JointType::Continuous);
                break;
            case urdf::Joint::PRISMATIC:
                joint.type = UrdfJoint::Type::Prismatic;
                types.push_back(JointType::Prismatic);
                break;
            case urdf::Joint::FIXED: joint.type = UrdfJoint::Type::Fixed; types.push_back(JointType::Fixed); break;
            default: fail_urdf(file, "the joint '" + source->name + "' is neither revolute, continuous, prismatic nor fixed");
        }
        const urdf::Pose& origin = source->parent_to_joint_origin_transform;
        joint.origin_xyz = {origin.position.x, origin.position.y, origin.position.z};
        double roll = 0.0, pitch = 0.0, yaw = 0.0;
        origin.rotation.getRPY(roll, pitch, yaw);
        joint.origin_rpy = {roll, pitch, yaw};
        joint.axis = {source->axis.x, source->axis.y, source->axis.z};
        check_limits(file, *source);
        if (source->limits) {
            joint.limits.min_position = source->limits->lower;
            joint.limits.max_position = source->limits->upper;
            joint.limits.max_velocity = source->limits->velocity;
        }
        complete_limits(joint);
        joints.push_back(std::move(joint));
    }

    std::shared_ptr<CustomRobot> robot;
    try {
        robot = make_robot<CustomRobot>(types, joints);
    } catch (const MorvekError& error) {
        fail_urdf(file, error.message);
    }
    robot->model = description->getName();
    robot->name = description->getName();

    // Link obstacles: the base link is link 0, the child of the k-th movable
    // joint link k; a link behind a fixed joint belongs to the link before,
    // offset by the fixed joint.
    std::size_t link = 0;
    Frame offset;
    auto add_collisions = [&](const urdf::LinkConstSharedPtr& source) {
        for (const auto& collision : source->collision_array) {
            if (!collision) continue;
            Obstacle obstacle = collision_obstacle(file, *source, *collision, offset, link);
            obstacle.robot = robot;
            robot->link_obstacles.push_back(std::move(obstacle));
        }
    };
    add_collisions(description->getLink(base_link));
    for (const auto& source : path) {
        if (source->type == urdf::Joint::FIXED) {
            offset = Frame(offset * pose_frame(source->parent_to_joint_origin_transform));
        } else {
            ++link;
            offset = Frame();
        }
        add_collisions(description->getLink(source->child_link_name));
    }
    return robot;
}

}  // namespace morvek::robots
