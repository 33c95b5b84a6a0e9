// Robot descriptions (URDF): the chain between two links of a file, with the
// collision shapes of its links. urdfdom parses the file; what it drops or
// changes on the way (collision elements it cannot read, values cut at a NUL,
// origin angles near a right angle) is read again from the text with TinyXML,
// the parser urdfdom itself uses, and urdfdom's own number parsing.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <console_bridge/console.h>
#include <tinyxml.h>
#include <urdf_parser/urdf_parser.h>

#include <morvek/error.hpp>
#include <morvek/file.hpp>
#include <morvek/mesh.hpp>
#include <morvek/robots.hpp>
#include <morvek/shapes.hpp>
#include <morvek/text.hpp>
#include <morvek/warnings.hpp>

#include "urdf_file.hpp"
#include "../collision/memory.hpp"

namespace morvek::robots {

namespace detail::urdf_file {

using Path = std::filesystem::path;

constexpr FileKind kUrdfFile{"urdf", "URDF file", 16u << 20};
// A ROS package's manifest: a few hundred bytes as a rule.
constexpr FileKind kPackageManifest{"urdf", "package manifest", 1u << 20};

// Bounds of a URDF robot, far beyond any arm: the joints from the base link to
// the end link, and the collision elements on the links of that chain (the
// self-collision pairs grow with the square of their number).
constexpr std::size_t kMaxChainJoints = 256;
constexpr std::size_t kMaxCollisions = 1024;
// urdfdom's messages passed on per load: its warnings (a file may name an
// undefined material in every link) and the errors that say why it failed.
constexpr std::size_t kMaxWarnings = 20;
constexpr std::size_t kMaxWarningsKept = 10000;  // of which the distinct ones are passed on
constexpr std::size_t kMaxErrors = 3;
// Folders of one ROS_PACKAGE_PATH entry looked into for a package manifest.
constexpr std::size_t kMaxFoldersPerEntry = 4096;

[[noreturn]] void fail(const Path& file, const std::string& reason) {
    throw MorvekError("urdf", "cannot load URDF file '" + text::printable(file.native()) + "': " +
                                  text::printable(reason));
}

std::string quoted(const Path& path) { return "'" + path.string() + "'"; }

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'" (with `last` in place of "and").
std::string listed(const std::vector<std::string>& items, const std::string& last = "and") {
    std::string out;
    for (std::size_t k = 0; k < items.size(); ++k) {
        out += (k == 0 ? "" : k + 1 == items.size() ? " " + last + " " : ", ") + items[k];
    }
    return out;
}

// --- What the text says --------------------------------------------------------------------

// An <origin> as written: its xyz and rpy attributes, when given.
struct WrittenOrigin {
    std::optional<std::string> xyz;
    std::optional<std::string> rpy;
};

// What urdfdom leaves out of its model, read from the text.
struct Written {
    // The first value holding a NUL character, or a NUL byte: why the text is
    // refused. XML allows none; TinyXML decodes &#0; into one, and urdfdom
    // reads a value only up to it ("part.obj&#0;x" would name part.obj).
    std::string fault;
    // Per link, the origins of its <collision> elements in order: urdfdom
    // drops an element it cannot read (and those after it) without an error,
    // so their number tells when a link lost one.
    std::map<std::string, std::vector<WrittenOrigin>> collisions;
    // Per joint, its <origin>.
    std::map<std::string, WrittenOrigin> joints;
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

WrittenOrigin written_origin(const TiXmlElement* parent) {
    WrittenOrigin origin;
    // urdfdom reads the first <origin> of an element.
    if (const TiXmlElement* element = parent->FirstChildElement("origin")) {
        if (const char* xyz = element->Attribute("xyz")) origin.xyz = xyz;
        if (const char* rpy = element->Attribute("rpy")) origin.rpy = rpy;
    }
    return origin;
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
        auto& collisions = written.collisions[name];
        for (const TiXmlElement* c = link->FirstChildElement("collision"); c; c = c->NextSiblingElement("collision")) {
            collisions.push_back(written_origin(c));
        }
    }
    for (const TiXmlElement* joint = robot->FirstChildElement("joint"); joint;
         joint = joint->NextSiblingElement("joint")) {
        if (const char* name = joint->Attribute("name")) written.joints[name] = written_origin(joint);
    }
    return written;
}

// An origin's numbers as written, read with urdfdom's own number parsing.
struct Origin {
    std::array<double, 3> xyz{0.0, 0.0, 0.0};
    std::array<double, 3> rpy{0.0, 0.0, 0.0};

    // Translation(xyz) · Rz(yaw) · Ry(pitch) · Rx(roll), built from the angles
    // as written: exact to rounding for every angle. urdfdom's own pose goes
    // through a quaternion and back to angles with a cutoff that snaps a pitch
    // within 4.5 mrad of ±π/2 to ±π/2.
    Frame frame() const { return Frame::from_euler(xyz[0], xyz[1], xyz[2], rpy[0], rpy[1], rpy[2]); }
};

Origin origin_of(const Path& file, const std::string& what, const WrittenOrigin& written) {
    Origin origin;
    try {
        urdf::Vector3 value;
        if (written.xyz) {
            value.init(*written.xyz);
            origin.xyz = {value.x, value.y, value.z};
        }
        if (written.rpy) {
            value.init(*written.rpy);
            origin.rpy = {value.x, value.y, value.z};
        }
        origin.frame();  // finite numbers only
    } catch (const std::exception&) {
        fail(file, what + " has an origin that is not three finite numbers for xyz and for rpy");
    }
    return origin;
}

// --- urdfdom's messages --------------------------------------------------------------------

// urdfdom's messages while this thread parses a file: its errors say why the
// file is not a robot description, its warnings become the library's.
struct Messages {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

thread_local Messages* parsing = nullptr;

// urdfdom writes through console_bridge, whose handler is process-wide: the
// messages of a parse on this thread are taken, every other one goes to the
// handler that was there before.
class Console : public console_bridge::OutputHandler {
public:
    explicit Console(console_bridge::OutputHandler* previous) : previous_(previous) {}

    void log(const std::string& text, console_bridge::LogLevel level, const char* filename, int line) override {
        if (parsing != nullptr) {
            // Kept up to a bound: a file may warn once per element.
            if (level == console_bridge::CONSOLE_BRIDGE_LOG_ERROR && parsing->errors.size() < kMaxErrors) {
                parsing->errors.push_back(text);
            }
            if (level == console_bridge::CONSOLE_BRIDGE_LOG_WARN && parsing->warnings.size() < kMaxWarningsKept) {
                parsing->warnings.push_back(text);
            }
        } else if (previous_ != nullptr) {
            previous_->log(text, level, filename, line);
        }
    }

private:
    console_bridge::OutputHandler* previous_;
};

urdf::ModelInterfaceSharedPtr parse(const Path& file, const std::string& xml) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        // Never destroyed: console_bridge keeps the pointer until the process ends.
        console_bridge::useOutputHandler(new Console(console_bridge::getOutputHandler()));
    });
    Messages messages;
    parsing = &messages;
    urdf::ModelInterfaceSharedPtr description;
    try {
        description = urdf::parseURDF(xml);
    } catch (const std::exception& error) {
        parsing = nullptr;
        fail(file, error.what());
    }
    parsing = nullptr;
    // urdfdom repeats some warnings (a visual's material, once per list it
    // keeps the visual in): each is passed on once, the first few of them.
    std::set<std::string> seen;
    for (const std::string& warning : messages.warnings) {
        if (!seen.insert(warning).second) continue;
        if (seen.size() > kMaxWarnings) {
            warn("urdf", "URDF file '" + text::printable(file.native()) + "': more warnings than " +
                             std::to_string(kMaxWarnings) + " (not shown)");
            break;
        }
        warn("urdf", "URDF file '" + text::printable(file.native()) + "': " + text::printable(warning));
    }
    if (!description) {
        std::string why = "the file is not a valid URDF robot description";
        for (std::size_t k = 0; k < messages.errors.size(); ++k) {
            why += (k == 0 ? ": " : "; ") + messages.errors[k];
        }
        fail(file, why);
    }
    return description;
}

// --- Mesh files ----------------------------------------------------------------------------

// Where the packages of package:// URLs are, for one load (what was found is
// kept: a description names one package in hundreds of meshes).
//
// package://NAME/rest is rest inside the first of these that holds it:
// 1. the folders holding the URDF file, nearest first: a folder named NAME, or
//    one whose package.xml names NAME;
// 2. each folder of ROS_PACKAGE_PATH in turn: the folder itself when its
//    package.xml names NAME, a folder NAME in it, or a folder in it whose
//    package.xml names NAME;
// 3. the URDF file's folder and its parent folder (rest found beside the
//    file, as descriptions laid out without their package are).
class Packages {
public:
    explicit Packages(const Path& urdf_file) {
        std::error_code error;
        const Path file = std::filesystem::absolute(urdf_file, error);
        folder_ = (error ? urdf_file : file).lexically_normal().parent_path();
    }

    Path resolve(const Path& urdf_file, const std::string& url) {
        // Slashes after the scheme are one ("package:///name/rest" in some
        // descriptions means package://name/rest).
        std::string rest = url.substr(std::string("package://").size());
        rest.erase(0, rest.find_first_not_of('/'));
        const auto slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        const std::string inside = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") fail(urdf_file, "mesh '" + url + "' names no package");
        if (inside.empty()) fail(urdf_file, "mesh '" + url + "' names no file in the package '" + name + "'");

        const std::vector<Path>& found = roots(name);
        std::vector<Path> candidates;
        for (const Path& root : found) candidates.push_back(root / inside);
        candidates.push_back(folder_ / inside);
        candidates.push_back(folder_.parent_path() / inside);
        std::vector<std::string> looked;
        for (const Path& candidate : candidates) {
            std::error_code error;
            if (std::filesystem::exists(candidate, error)) return candidate;
            if (std::find(looked.begin(), looked.end(), quoted(candidate)) == looked.end()) {
                looked.push_back(quoted(candidate));
            }
        }
        std::vector<std::string> roots_text;
        for (const Path& root : found) roots_text.push_back(quoted(root));
        const char* ros = std::getenv("ROS_PACKAGE_PATH");
        const std::string searched = "among the folders holding the URDF file and in ROS_PACKAGE_PATH (" +
                                     (ros == nullptr ? std::string("unset") : "'" + std::string(ros) + "'") + ")";
        fail(urdf_file, "mesh '" + url + "' was not found: " +
                            (found.empty() ? "no package '" + name + "' " + searched
                                           : "the package '" + name + "' " + searched + " is " +
                                                 listed(roots_text, "and")) +
                            ", and no file is at " + listed(looked, "or"));
    }

private:
    // The folders of the package `name`, in the order they are tried.
    const std::vector<Path>& roots(const std::string& name) {
        if (const auto known = roots_.find(name); known != roots_.end()) return known->second;
        std::vector<Path> found;
        const auto add = [&](const Path& root) {
            if (std::find(found.begin(), found.end(), root) == found.end()) found.push_back(root);
        };
        for (Path folder = folder_;; folder = folder.parent_path()) {
            if (folder.filename() == name || manifest_name(folder) == name) add(folder);
            if (folder == folder.parent_path()) break;
        }
        if (const char* ros = std::getenv("ROS_PACKAGE_PATH")) {
            std::vector<std::string> entries;
            urdf::split_string(entries, ros, ":");
            for (const std::string& entry : entries) {
                if (entry.empty()) continue;
                const Path base(entry);
                std::error_code error;
                if (manifest_name(base) == name) add(base);
                if (std::filesystem::is_directory(base / name, error)) add(base / name);
                std::vector<Path> folders;
                for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
                     it.increment(error)) {
                    if (folders.size() == kMaxFoldersPerEntry) break;
                    std::error_code type_error;
                    if (it->is_directory(type_error)) folders.push_back(it->path());
                }
                std::sort(folders.begin(), folders.end());
                for (const Path& folder : folders) {
                    if (manifest_name(folder) == name) add(folder);
                }
            }
        }
        return roots_[name] = std::move(found);
    }

    // The <name> of the package.xml in `folder`; none without a readable one.
    std::optional<std::string> manifest_name(const Path& folder) {
        if (const auto known = names_.find(folder); known != names_.end()) return known->second;
        std::optional<std::string>& name = names_[folder];
        const Path manifest = folder / "package.xml";
        std::error_code error;
        if (!std::filesystem::is_regular_file(manifest, error)) return name;
        std::string xml;
        try {
            xml = read_file(manifest, kPackageManifest);
        } catch (const MorvekError&) {
            return name;
        }
        if (!xml_fault(xml).empty() || xml.find('\0') != std::string::npos) return name;
        TiXmlDocument document;
        document.Parse(xml.c_str());
        const TiXmlElement* package = document.FirstChildElement("package");
        const TiXmlElement* element = package ? package->FirstChildElement("name") : nullptr;
        if (element != nullptr && element->GetText() != nullptr) {
            std::string text = element->GetText();
            const auto first = text.find_first_not_of(" \t\r\n");
            const auto last = text.find_last_not_of(" \t\r\n");
            if (first != std::string::npos) name = text.substr(first, last - first + 1);
        }
        return name;
    }

    Path folder_;  // the URDF file's folder, absolute
    std::map<std::string, std::vector<Path>> roots_;
    std::map<Path, std::optional<std::string>> names_;
};

// A mesh file named in a URDF file: a path relative to the URDF file's
// folder, an absolute path, a file:// URL, or a package:// URL (see
// Packages). A file:// URL holds a path as well (file:///abs/part.stl,
// file://part.stl); a relative one is taken from the URDF file's folder like
// a plain relative path, never from the working directory, so that a
// description loads the same from wherever it is loaded.
Path mesh_path(const Path& urdf_file, Packages& packages, const std::string& name) {
    const Path folder = urdf_file.parent_path();
    const std::string file_prefix = "file://";
    if (name.rfind(file_prefix, 0) == 0) {
        const Path path(name.substr(file_prefix.size()));
        return path.is_absolute() ? path : folder / path;
    }
    if (name.rfind("package://", 0) == 0) return packages.resolve(urdf_file, name);
    const Path path(name);
    return path.is_absolute() ? path : folder / path;
}

// A collision size as stored (single precision): refused unless positive and
// finite, also after the narrowing (1e39 would become infinity, 1e-50 zero).
float collision_size(const Path& file, const std::string& link, const char* shape, double value) {
    const float size = to_float32(value);
    if (!(value > 0.0) || !std::isfinite(size) || !(size > 0.0f)) {
        fail(file, "the link '" + link + "' has a collision " + shape +
                       " whose size is not a positive finite number (" + text::shortest(value) + ")");
    }
    return size;
}

// A link's collision mesh: every factor of its scale finite and non-zero,
// also in single precision. Any per-axis scale keeps a convex mesh convex; a
// negative factor mirrors it. The file is read through the load's budget,
// once per path and scale, and the link's copy is counted before it is made.
MeshFile scaled_mesh(const Path& file, const std::string& link, const Path& path, const urdf::Vector3& given,
                     collision::LoadBudget& budget) {
    std::array<float, 3> scale{};
    const double factors[3] = {given.x, given.y, given.z};
    for (int k = 0; k < 3; ++k) {
        scale[k] = to_float32(factors[k]);
        if (!std::isfinite(scale[k]) || scale[k] == 0.0f) {
            fail(file, "the link '" + link + "' has a collision mesh whose scale factor is not a finite non-zero " +
                           "number (" + text::shortest(factors[k]) + ")");
        }
    }
    // A uniform positive scale is the mesh file's; any other is applied to a
    // copy of the unscaled meshes.
    const bool uniform = scale[0] == scale[1] && scale[1] == scale[2] && scale[0] > 0.0f;
    const std::optional<float> file_scale =
        uniform && scale[0] != 1.0f ? std::optional<float>(scale[0]) : std::nullopt;
    const MeshFile* read = nullptr;
    try {
        read = &budget.mesh(path, file_scale);
    } catch (const collision::LoadBudget::Refused& refused) {
        fail(file, "the collision mesh of the link '" + link + "': " + refused.message);
    }
    try {
        budget.count(collision::convex_bytes(read->convexes), read);
    } catch (const collision::LoadBudget::Refused& refused) {
        fail(file, "the link '" + link + "' " + refused.message);
    }
    MeshFile mesh = *read;
    if (uniform) return mesh;
    const Eigen::Vector3d factor(scale[0], scale[1], scale[2]);
    // An odd number of mirrored axes turns the triangles inside out: their
    // corners are swapped so that they face outwards again.
    const bool mirrored = (scale[0] < 0.0f) != ((scale[1] < 0.0f) != (scale[2] < 0.0f));
    for (Convex& convex : mesh.convexes) {
        for (auto& vertex : convex.vertices) {
            vertex = vertex.cwiseProduct(factor);
            if (!vertex.allFinite()) {
                fail(file, "the link '" + link + "' has a collision mesh whose scale makes a coordinate of '" +
                               path.string() + "' too large to be finite");
            }
        }
        if (mirrored) {
            for (Convex::Triangle& triangle : convex.triangles) std::swap(triangle[1], triangle[2]);
        }
    }
    for (FileReference* reference : {&mesh.original_reference, &mesh.visual_reference, &mesh.collision_reference}) {
        reference->axis_scale = scale;
    }
    return mesh;
}

Obstacle collision_obstacle(const Path& file, Packages& packages, collision::LoadBudget& budget,
                            const urdf::Link& source, const urdf::Collision& collision, const Frame& origin,
                            std::size_t link) {
    const std::string& link_name = source.name;
    if (!collision.geometry) fail(file, "the link '" + link_name + "' has a collision element without geometry");
    const std::vector<std::string> tags{"link=" + std::to_string(link)};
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
            const Path path = mesh_path(file, packages, mesh.filename);
            return Obstacle(name, scaled_mesh(file, link_name, path, mesh.scale, budget), origin, "CCCCCC", 0.0f,
                            tags);
        }
    }
    fail(file, "the link '" + link_name + "' has a collision geometry of an unknown kind");
}

// --- Checks of the description -------------------------------------------------------------

// Names are handed to Python as text: each must be UTF-8 after the parser
// decoded its character references (&#xD800; becomes a surrogate, not text).
void check_names(const Path& file, const urdf::ModelInterface& description) {
    auto check = [&](const std::string& what, const std::string& name) {
        if (!text::is_utf8(name)) fail(file, what + " '" + text::printable(name) + "' is not UTF-8 text");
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

// A link that is the child of several joints: urdfdom keeps one of them as
// the link's parent and drops the others without an error.
void check_parents(const Path& file, const urdf::ModelInterface& description) {
    std::map<std::string, std::vector<std::string>> parents;
    for (const auto& [name, joint] : description.joints_) {
        if (joint) parents[joint->child_link_name].push_back("'" + name + "'");
    }
    for (const auto& [link, joints] : parents) {
        if (joints.size() > 1) {
            fail(file, "the link '" + link + "' is the child of more than one joint (" + listed(joints) + ")");
        }
    }
}

// A mimic joint follows another joint of the file, which must be there.
void check_mimics(const Path& file, const urdf::ModelInterface& description) {
    for (const auto& [name, joint] : description.joints_) {
        if (joint && joint->mimic && !description.getJoint(joint->mimic->joint_name)) {
            fail(file, "the joint '" + name + "' mimics the joint '" + joint->mimic->joint_name +
                           "', which the file does not have");
        }
    }
}

// Limits as the file gives them, on movable joints (a fixed joint's are
// ignored): a velocity must be positive and finite, or 0, which stands for
// none given (the default applies, as for position limits of 0 and 0); the
// position limits of a revolute or prismatic joint finite and not inverted
// (equal limits, URDF's 0 and 0 when they are left out, count as open).
void check_limits(const Path& file, const urdf::Joint& joint) {
    if (!joint.limits || joint.type == urdf::Joint::FIXED) return;
    const urdf::JointLimits& limits = *joint.limits;
    const std::string name = "the joint '" + joint.name + "'";
    if (!(limits.velocity >= 0.0) || !std::isfinite(limits.velocity)) {
        fail(file, name + " has a velocity limit that is not a positive finite number (" +
                       text::shortest(limits.velocity) + ")");
    }
    if (joint.type != urdf::Joint::REVOLUTE && joint.type != urdf::Joint::PRISMATIC) return;
    if (!std::isfinite(limits.lower) || !std::isfinite(limits.upper)) {
        fail(file, name + " has position limits that are not finite numbers");
    }
    if (limits.lower > limits.upper) {
        fail(file, name + " has a lower limit above its upper limit (" + text::shortest(limits.lower) + " > " +
                       text::shortest(limits.upper) + ")");
    }
}

// The joints from the base link down to the end link.
std::vector<urdf::JointConstSharedPtr> chain_joints(const Path& file, const urdf::ModelInterface& description,
                                                    const std::string& base_link, const std::string& end_link) {
    // Walked up from the end link, then reversed. A link met twice closes a
    // cycle (urdfdom accepts joints that form one).
    std::vector<urdf::JointConstSharedPtr> path;
    std::vector<std::string> walked;
    for (auto link = description.getLink(end_link); link->name != base_link;) {
        if (const auto met = std::find(walked.begin(), walked.end(), link->name); met != walked.end()) {
            std::string cycle;
            for (auto k = met; k != walked.end(); ++k) cycle += "'" + *k + "' -> ";
            fail(file, "its joints form a cycle (" + cycle + "'" + link->name + "', each link the child of the next)");
        }
        walked.push_back(link->name);
        if (!link->parent_joint) fail(file, "the link '" + end_link + "' is not below the link '" + base_link + "'");
        if (path.size() == kMaxChainJoints) {
            fail(file, "the chain from '" + base_link + "' to '" + end_link + "' has more than " +
                           std::to_string(kMaxChainJoints) + " joints");
        }
        path.push_back(link->parent_joint);
        link = description.getLink(link->parent_joint->parent_link_name);
        if (!link) fail(file, "the joint '" + path.back()->name + "' has no parent link");
    }
    std::reverse(path.begin(), path.end());
    return path;
}

UrdfJoint chain_joint(const Path& file, const urdf::Joint& source, const WrittenOrigin& origin,
                      const std::string& end_link) {
    UrdfJoint joint;
    joint.name = source.name;
    switch (source.type) {
        case urdf::Joint::REVOLUTE: joint.type = UrdfJoint::Type::Revolute; break;
        case urdf::Joint::CONTINUOUS: joint.type = UrdfJoint::Type::Continuous; break;
        case urdf::Joint::PRISMATIC: joint.type = UrdfJoint::Type::Prismatic; break;
        case urdf::Joint::FIXED: joint.type = UrdfJoint::Type::Fixed; break;
        default: fail(file, "the joint '" + source.name + "' is neither revolute, continuous, prismatic nor fixed");
    }
    // A joint that follows another is not a degree of freedom of its own;
    // the chain's joints each are.
    if (source.mimic && joint.type != UrdfJoint::Type::Fixed) {
        fail(file, "the joint '" + source.name + "' mimics the joint '" + source.mimic->joint_name +
                       "': a chain with a mimic joint cannot be loaded (choose an end link before it, not '" +
                       end_link + "')");
    }
    const Origin written = origin_of(file, "the joint '" + source.name + "'", origin);
    joint.origin_xyz = written.xyz;
    joint.origin_rpy = written.rpy;
    joint.axis = {source.axis.x, source.axis.y, source.axis.z};
    check_limits(file, source);
    if (source.limits && joint.type != UrdfJoint::Type::Fixed) {
        joint.limits.min_position = source.limits->lower;
        joint.limits.max_position = source.limits->upper;
        joint.limits.max_velocity = source.limits->velocity;
    }
    return joint;
}

// What the text says of a joint or a link urdfdom read (both read the
// same elements, so it is there).
const WrittenOrigin& written_joint(const Path& file, const Written& written, const std::string& name) {
    const auto found = written.joints.find(name);
    if (found == written.joints.end()) fail(file, "the joint '" + name + "' is not among the <joint> elements");
    return found->second;
}

const std::vector<WrittenOrigin>& written_collisions(const Path& file, const Written& written,
                                                     const std::string& name) {
    const auto found = written.collisions.find(name);
    if (found == written.collisions.end()) fail(file, "the link '" + name + "' is not among the <link> elements");
    return found->second;
}

JointType joint_type(UrdfJoint::Type type) {
    switch (type) {
        case UrdfJoint::Type::Revolute: return JointType::Revolute;
        case UrdfJoint::Type::Continuous: return JointType::Continuous;
        case UrdfJoint::Type::Prismatic: return JointType::Prismatic;
        case UrdfJoint::Type::Fixed: return JointType::Fixed;
    }
    return JointType::Fixed;
}

}  // namespace detail::urdf_file

std::shared_ptr<CustomRobot> CustomRobot::load_from_urdf_file(const std::filesystem::path& file,
                                                              const std::string& base_link,
                                                              const std::string& end_link) {
    collision::LoadBudget budget("the file's link meshes", "a URDF file");
    return load_urdf_file(file, base_link, end_link, budget);
}

std::shared_ptr<CustomRobot> load_urdf_file(const std::filesystem::path& file, const std::string& base_link,
                                            const std::string& end_link, collision::LoadBudget& budget) {
    namespace urdf_file = detail::urdf_file;
    const std::string xml = read_file(file, urdf_file::kUrdfFile);
    if (const std::string fault = xml_fault(xml); !fault.empty()) urdf_file::fail(file, fault);
    const urdf_file::Written written = urdf_file::written_description(xml);
    if (!written.fault.empty()) urdf_file::fail(file, written.fault);
    const urdf::ModelInterfaceSharedPtr description = urdf_file::parse(file, xml);
    urdf_file::check_names(file, *description);
    urdf_file::check_parents(file, *description);
    urdf_file::check_mimics(file, *description);
    if (!description->getLink(base_link)) urdf_file::fail(file, "it has no link named '" + base_link + "'");
    if (!description->getLink(end_link)) urdf_file::fail(file, "it has no link named '" + end_link + "'");
    const auto path = urdf_file::chain_joints(file, *description, base_link, end_link);

    // Every collision element of the chain's links must have been read.
    std::size_t collisions = 0;
    std::vector<std::string> chain_links{base_link};
    for (const auto& joint : path) chain_links.push_back(joint->child_link_name);
    for (const std::string& name : chain_links) {
        const auto& link = *description->getLink(name);
        const auto count = written.collisions.find(name);
        const std::size_t given = count == written.collisions.end() ? 0 : count->second.size();
        if (link.collision_array.size() != given) {
            urdf_file::fail(file, "the link '" + name + "' has a collision element that cannot be read (" +
                                      std::to_string(given) + " written, " +
                                      std::to_string(link.collision_array.size()) + " read)");
        }
        collisions += given;
    }
    if (collisions > urdf_file::kMaxCollisions) {
        urdf_file::fail(file, "the chain's links have " + std::to_string(collisions) + " collision elements, more than " +
                                  std::to_string(urdf_file::kMaxCollisions));
    }

    std::vector<JointType> types;
    std::vector<UrdfJoint> joints;
    for (const auto& source : path) {
        joints.push_back(urdf_file::chain_joint(file, *source, urdf_file::written_joint(file, written, source->name),
                                                end_link));
        types.push_back(urdf_file::joint_type(joints.back().type));
    }

    std::shared_ptr<CustomRobot> robot;
    try {
        robot = make_robot<CustomRobot>(types, joints);
    } catch (const MorvekError& error) {
        urdf_file::fail(file, error.message);
    }
    robot->model = description->getName();
    robot->name = description->getName();

    // Link obstacles: the base link is link 0, the child of the k-th movable
    // joint link k; a link behind a fixed joint belongs to the link before,
    // offset by the fixed joint.
    urdf_file::Packages packages(file);
    std::size_t link = 0;
    Frame offset;
    auto add_collisions = [&](const std::string& name) {
        const auto& source = *description->getLink(name);
        const auto& written_origins = urdf_file::written_collisions(file, written, name);
        for (std::size_t k = 0; k < source.collision_array.size(); ++k) {
            const auto& collision = source.collision_array[k];
            if (!collision) continue;
            const std::string what = "a collision element of the link '" + name + "'";
            const Frame origin(offset * urdf_file::origin_of(file, what, written_origins[k]).frame());
            Obstacle obstacle =
                urdf_file::collision_obstacle(file, packages, budget, source, *collision, origin, link);
            obstacle.robot = robot;
            robot->link_obstacles.push_back(std::move(obstacle));
        }
    };
    add_collisions(base_link);
    for (std::size_t k = 0; k < path.size(); ++k) {
        if (path[k]->type == urdf::Joint::FIXED) {
            const UrdfJoint& fixed = joints[k];
            offset = Frame(offset * Frame::from_euler(fixed.origin_xyz[0], fixed.origin_xyz[1], fixed.origin_xyz[2],
                                                      fixed.origin_rpy[0], fixed.origin_rpy[1], fixed.origin_rpy[2]));
        } else {
            ++link;
            offset = Frame();
        }
        add_collisions(path[k]->child_link_name);
    }
    return robot;
}

}  // namespace morvek::robots
