/*
 * Keeps the robots, named waypoints, obstacles and cameras of a scene and mirrors the robots and
 * obstacles into a collision::World, which answers the collision queries. Obstacles sit in a
 * vector whose removed slots are left null. obstacle_entries_ maps each live obstacle's address to
 * its slot, empty_entries_ counts the null slots, and compact_obstacles squeezes the nulls out and
 * renumbers the slots. Most scene changes update world_ first and then tell the linked
 * SceneListener, if there is one. Name lookups throw MorvekError when nothing matches, while tag
 * lookups return null or an empty list. Collision queries resolve the robot, or the only one when
 * none is given, validate the joint vector and ask world_.
 */
#include <morvek/environment.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include <morvek/error.hpp>
#include <morvek/text.hpp>

#include "robot_checks.hpp"
#include "world.hpp"

namespace morvek {

namespace detail::environment {

// Marked [[noreturn]] so callers such as get_robot can end on a call to fail without a return
// statement.
[[noreturn]] void fail(const std::string& message) { throw MorvekError("environment", message); }

// Quotes a name for error messages after passing it through text::printable.
std::string in_quotes(const std::string& name) { return "'" + text::printable(name) + "'"; }

// Tells a linked listener of a change; what it does with it is its own concern.
template <typename Tell>
void notify(const std::shared_ptr<SceneListener>& listener, Tell&& tell) {
    // With no listener linked the callback never runs, so any work inside it, such as building the
    // camera list in link_listener, is skipped.
    if (listener) tell(*listener);
}

// Returns the alternative held by the variant as an Element when its type derives from Element,
// otherwise nullptr. The pointer refers into `point`, so it lives only as long as `point` does.
const Element* element_of(const WaypointOrRegion& point) {
    return std::visit(
        [](const auto& value) -> const Element* {
            // Decided at compile time for each alternative type, so alternatives that do not
            // derive from Element never need has_tag.
            if constexpr (std::is_base_of_v<Element, std::decay_t<decltype(value)>>) {
                return &value;
            } else {
                return nullptr;
            }
        },
        point);
}

// An alternative that is not an Element never carries a tag, so it never matches.
bool point_has_tag(const WaypointOrRegion& point, const std::string& tag) {
    const Element* element = element_of(point);
    return element && element->has_tag(tag);
}

// The search of get_collision_free_joint_position_nearby: shells k = 1..40
// around the reference, each with the 2n axis steps and 32 directions of a
// Halton sequence, every candidate clamped to the limits.
constexpr int kShells = 40;
constexpr int kDirections = 32;
// At the last shell the step reaches 40 * 0.05 = 2 rad for a revolute joint and 40 * 0.01 = 0.4 m
// for a prismatic one.
constexpr double kRevoluteStep = 0.05;   // [rad] per shell
constexpr double kPrismaticStep = 0.01;  // [m] per shell

// Mirrors the base-`base` digits of index about the radix point, which gives a value in [0, 1).
// Example: index 6 in base 2 is 110, so the result is 0*0.5 + 1*0.25 + 1*0.125 = 0.375. Index 0
// gives 0.
double radical_inverse(unsigned index, unsigned base) {
    double result = 0.0;
    double fraction = 1.0 / base;
    while (index > 0) {
        result += fraction * (index % base);
        index /= base;
        fraction /= base;
    }
    return result;
}

// One base per joint for the Halton directions. Joints past the twentieth reuse these bases with
// an index offset.
constexpr unsigned kPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71};

}  // namespace detail::environment

// --- Construction ----------------------------------------------------------------------------

Environment::Environment(std::shared_ptr<Robot> robot, float safety_margin)
    : world_(std::make_shared<collision::World>()) {
    using namespace detail::environment;
    // Checked here because add_robot dereferences the robot without testing it.
    if (!robot) fail("The robot must not be None.");
    // The margin is validated before any robot is added, so a bad margin throws before the world
    // holds anything.
    set_safety_margin(safety_margin);
    add_robot(std::move(robot));
}

Environment::Environment(const std::set<std::shared_ptr<Robot>>& robots, float safety_margin)
    : world_(std::make_shared<collision::World>()) {
    using namespace detail::environment;
    set_safety_margin(safety_margin);
    // Copied into a vector so it can be re-sorted by name.
    std::vector<std::shared_ptr<Robot>> ordered(robots.begin(), robots.end());
    for (const auto& robot : ordered) {
        // Every entry is checked for null before the first one is added.
        if (!robot) fail("The robots must not include None.");
    }
    // A set is ordered by address; the scene's order must not change from run to run.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        // Robots with equal names are ordered by id.
        return a->name != b->name ? a->name < b->name : a->id < b->id;
    });
    for (auto& robot : ordered) add_robot(std::move(robot));
}

Environment::Environment(const std::vector<std::shared_ptr<Robot>>& robots, float safety_margin)
    : world_(std::make_shared<collision::World>()) {
    using namespace detail::environment;
    set_safety_margin(safety_margin);
    // Keeps the caller's order. A pointer that appears twice is dropped by add_robot.
    for (const auto& robot : robots) {
        if (!robot) fail("The robots must not include None.");
        add_robot(robot);
    }
}

Environment::~Environment() = default;

void Environment::add_robot(std::shared_ptr<Robot> robot) {
    // Adding a robot that is already present does nothing, so it keeps its first position.
    if (std::find(robots_.begin(), robots_.end(), robot) != robots_.end()) return;
    // Both checks run before world_ or robots_ changes, so if either throws the environment is
    // left as it was.
    collision::check_no_shared_arm(robots_, *robot);
    collision::check_carried_obstacles(*robot);
    world_->add_robot(robot);
    robots_.push_back(std::move(robot));
}

float Environment::safety_margin() const { return safety_margin_; }

void Environment::set_safety_margin(float margin) {
    using namespace detail::environment;
    // isfinite rejects NaN and infinities; -0.0f passes because it is not less than 0.0f.
    if (!std::isfinite(margin) || margin < 0.0f) {
        fail("The safety margin must be a finite number of at least 0, got " + std::to_string(margin) + ".");
    }
    safety_margin_ = margin;
    // Stored here and in world_ so that safety_margin() and the collision checks agree.
    world_->set_margin(margin);
}

void Environment::set_engine(Engine engine) { world_->set_engine(engine); }

Environment::Engine Environment::engine() const { return world_->engine(); }

std::shared_ptr<const collision::Scene> Environment::scene() const { return world_->snapshot(); }

// --- Lookups ---------------------------------------------------------------------------------

std::shared_ptr<Robot> Environment::get_robot(const std::string& name) const {
    using namespace detail::environment;
    // With a single robot an empty name returns it. With several robots an empty name can still
    // match a robot whose name is empty, through the loop below.
    if (name.empty() && robots_.size() == 1) return robots_.front();
    for (const auto& robot : robots_) {
        // When names repeat, the first robot in robots_ order wins.
        if (robot->name == name) return robot;
    }
    if (name.empty()) {
        fail(robots_.empty() ? "The environment has no robot."
                             : "The environment has " + std::to_string(robots_.size()) +
                                   " robots: give the name of the one to get.");
    }
    fail("No robot named " + in_quotes(name) + " in the environment.");
}

// Unlike get_robot, a tag with no match returns nullptr instead of throwing.
std::shared_ptr<Robot> Environment::get_robot_by_tag(const std::string& tag) const {
    for (const auto& robot : robots_) {
        if (robot->has_tag(tag)) return robot;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Robot>> Environment::get_robots() const { return robots_; }

WaypointOrRegion Environment::get_waypoint(const std::string& name) const {
    using namespace detail::environment;
    const auto found = waypoints_.find(name);
    if (found == waypoints_.end()) fail("No waypoint named " + in_quotes(name) + " in the environment.");
    return found->second;
}

// Returns the first match in waypoints_ iteration order, or nullopt when none carries the tag.
std::optional<WaypointOrRegion> Environment::get_waypoint_by_tag(const std::string& tag) const {
    using namespace detail::environment;
    for (const auto& [name, point] : waypoints_) {
        if (point_has_tag(point, tag)) return point;
    }
    return std::nullopt;
}

std::vector<WaypointOrRegion> Environment::get_waypoints_by_tag(const std::string& tag) const {
    using namespace detail::environment;
    std::vector<WaypointOrRegion> result;
    for (const auto& [name, point] : waypoints_) {
        if (point_has_tag(point, tag)) result.push_back(point);
    }
    return result;
}

std::vector<WaypointOrRegion> Environment::get_waypoints() const {
    std::vector<WaypointOrRegion> result;
    result.reserve(waypoints_.size());
    for (const auto& [name, point] : waypoints_) result.push_back(point);
    return result;
}

void Environment::add_waypoint(const std::string& name, const WaypointOrRegion& waypoint) {
    using namespace detail::environment;
    if (name.empty()) fail("A waypoint needs a name.");
    // Adding under an existing name replaces the earlier waypoint without warning.
    waypoints_.insert_or_assign(name, waypoint);
}

std::shared_ptr<Obstacle> Environment::get_obstacle(const std::string& name) const {
    using namespace detail::environment;
    // Null slots left by removals are skipped. When names repeat, the lowest slot wins.
    for (const auto& obstacle : obstacles_) {
        if (obstacle && obstacle->name == name) return obstacle;
    }
    fail("No obstacle named " + in_quotes(name) + " in the environment.");
}

std::vector<std::shared_ptr<Obstacle>> Environment::get_obstacles_by_tag(const std::string& tag) const {
    std::vector<std::shared_ptr<Obstacle>> result;
    for (const auto& obstacle : obstacles_) {
        if (obstacle && obstacle->has_tag(tag)) result.push_back(obstacle);
    }
    return result;
}

std::vector<std::shared_ptr<Obstacle>> Environment::get_obstacles() const {
    std::vector<std::shared_ptr<Obstacle>> list;
    // Every take_out nulls one slot and increments empty_entries_, so this difference is the
    // number of live obstacles.
    list.reserve(obstacles_.size() - empty_entries_);
    for (const auto& obstacle : obstacles_) {
        if (obstacle) list.push_back(obstacle);
    }
    return list;
}

std::shared_ptr<Camera> Environment::get_camera(const std::string& name) const {
    using namespace detail::environment;
    // A camera stored under the empty name is found here, before the fallback to the only camera.
    if (const auto found = cameras_.find(name); found != cameras_.end()) return found->second;
    if (name.empty()) {
        if (cameras_.size() == 1) return cameras_.begin()->second;
        fail(cameras_.empty() ? "The environment has no camera."
                              : "The environment has " + std::to_string(cameras_.size()) +
                                    " cameras and none without a name: give the name of the one to get.");
    }
    fail("No camera named " + in_quotes(name) + " in the environment.");
}

std::shared_ptr<Camera> Environment::get_camera_by_tag(const std::string& tag) const {
    for (const auto& [name, camera] : cameras_) {
        if (camera->has_tag(tag)) return camera;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Camera>> Environment::get_cameras_by_tag(const std::string& tag) const {
    std::vector<std::shared_ptr<Camera>> result;
    for (const auto& [name, camera] : cameras_) {
        if (camera->has_tag(tag)) result.push_back(camera);
    }
    return result;
}

void Environment::add_camera(std::shared_ptr<Camera> camera) {
    using namespace detail::environment;
    if (!camera) fail("The camera must not be None.");
    // A camera whose name is already taken replaces the earlier one, and the listener still
    // receives camera_added.
    cameras_.insert_or_assign(camera->name, camera);
    notify(listener_, [&](SceneListener& l) { l.camera_added(camera); });
}

void Environment::link_listener(std::shared_ptr<SceneListener> listener) {
    using namespace detail::environment;
    // Replaces any earlier listener, and passing null unlinks it. A new listener is handed the
    // whole current scene at once.
    listener_ = std::move(listener);
    notify(listener_, [&](SceneListener& l) {
        std::vector<std::shared_ptr<Camera>> cameras;
        for (const auto& [name, camera] : cameras_) cameras.push_back(camera);
        l.scene_linked(robots_, get_obstacles(), cameras);
    });
}

// --- Scene updates ---------------------------------------------------------------------------

std::shared_ptr<Obstacle> Environment::add_obstacle(std::shared_ptr<Obstacle> obstacle) {
    using namespace detail::environment;
    if (!obstacle) fail("The obstacle must not be None.");
    // Runs before the duplicate test, so re-adding an obstacle that is already present is still
    // validated. A duplicate then returns early with no notification.
    check_usable(*obstacle);
    if (obstacle_entries_.count(obstacle.get())) return obstacle;
    world_->add_obstacle(obstacle);
    // Records the slot the obstacle is about to take at the end of obstacles_.
    obstacle_entries_.emplace(obstacle.get(), obstacles_.size());
    obstacles_.push_back(obstacle);
    notify(listener_, [&](SceneListener& l) { l.obstacles_added({obstacle}); });
    return obstacle;
}

// Moving out of the shared_ptr leaves the slot null instead of erasing it, so the slots of the
// other obstacles stay valid while callers loop by index.
std::shared_ptr<Obstacle> Environment::take_out(std::size_t entry) {
    std::shared_ptr<Obstacle> obstacle = std::move(obstacles_[entry]);
    world_->remove_obstacle(obstacle.get());
    obstacle_entries_.erase(obstacle.get());
    ++empty_entries_;
    return obstacle;
}

void Environment::compact_obstacles(bool sparse_only) {
    // With sparse_only set, compaction waits until at least half the slots are empty. Example:
    // with 10 slots, 4 empty gives 8 < 10 and nothing happens, while 5 empty gives 10, which is
    // not below 10, so it compacts. Without sparse_only, any empty slot triggers compaction.
    if (empty_entries_ == 0 || (sparse_only && 2 * empty_entries_ < obstacles_.size())) return;
    // Removes the null slots and keeps the live obstacles in order. Their positions shift, so
    // every index in obstacle_entries_ is rewritten below.
    obstacles_.erase(std::remove(obstacles_.begin(), obstacles_.end(), nullptr), obstacles_.end());
    for (std::size_t entry = 0; entry < obstacles_.size(); ++entry) obstacle_entries_[obstacles_[entry].get()] = entry;
    empty_entries_ = 0;
}

void Environment::remove_obstacle(const std::shared_ptr<Obstacle>& obstacle) {
    using namespace detail::environment;
    if (!obstacle) fail("The obstacle must not be None.");
    const auto found = obstacle_entries_.find(obstacle.get());
    // An obstacle that is not in the scene is ignored silently and no notification is sent.
    if (found == obstacle_entries_.end()) return;
    take_out(found->second);
    compact_obstacles(true);
    notify(listener_, [&](SceneListener& l) { l.obstacles_removed({obstacle}); });
}

void Environment::remove_obstacle(const std::string& name) {
    using namespace detail::environment;
    std::vector<std::shared_ptr<Obstacle>> removed;
    // Looping by index works because take_out leaves a null slot instead of shifting later
    // entries. Every obstacle with the name is removed, and the listener is told even when the
    // list is empty.
    for (std::size_t entry = 0; entry < obstacles_.size(); ++entry) {
        if (obstacles_[entry] && obstacles_[entry]->name == name) removed.push_back(take_out(entry));
    }
    compact_obstacles(true);
    notify(listener_, [&](SceneListener& l) { l.obstacles_removed(removed); });
}

void Environment::remove_obstacles_by_tag(const std::string& tag) {
    using namespace detail::environment;
    std::vector<std::shared_ptr<Obstacle>> removed;
    for (std::size_t entry = 0; entry < obstacles_.size(); ++entry) {
        if (obstacles_[entry] && obstacles_[entry]->has_tag(tag)) removed.push_back(take_out(entry));
    }
    compact_obstacles(true);
    notify(listener_, [&](SceneListener& l) { l.obstacles_removed(removed); });
}

// A null robot means the only robot; a robot that is given must already be in the environment.
std::shared_ptr<Robot> Environment::robot_or_only(const std::shared_ptr<Robot>& robot) const {
    using namespace detail::environment;
    if (robot) {
        if (std::find(robots_.begin(), robots_.end(), robot) == robots_.end()) {
            fail("The robot " + in_quotes(robot->name) + " is not in the environment.");
        }
        return robot;
    }
    if (robots_.size() == 1) return robots_.front();
    if (robots_.empty()) fail("The environment has no robot.");
    fail("The environment has " + std::to_string(robots_.size()) + " robots: name the robot to use.");
}

void Environment::update_robot(const std::shared_ptr<Robot>& robot) {
    using namespace detail::environment;
    const auto target = robot_or_only(robot);
    // Validated before world_ is refreshed, so a failing check leaves the world unchanged.
    collision::check_carried_obstacles(*target);
    world_->refresh_robot(target.get());
    notify(listener_, [&](SceneListener& l) { l.robot_updated(target); });
}

void Environment::update_fixed_obstacles() {
    using namespace detail::environment;
    // Full compaction first, so obstacles_ holds no null that the check below would dereference,
    // and world_ receives a dense list that replaces its obstacles.
    compact_obstacles(false);
    for (const auto& obstacle : obstacles_) check_usable(*obstacle);
    world_->set_obstacles(obstacles_);
    notify(listener_, [&](SceneListener& l) { l.obstacles_updated(obstacles_); });
}

void Environment::check_in_scene(const std::shared_ptr<Obstacle>& obstacle) const {
    using namespace detail::environment;
    if (!obstacle) fail("The obstacle must not be None.");
    if (!obstacle_entries_.count(obstacle.get())) {
        fail("The obstacle " + in_quotes(obstacle->name) + " is not in the environment.");
    }
}

void Environment::update_depth_map(const std::shared_ptr<Obstacle>& obstacle) {
    using namespace detail::environment;
    check_in_scene(obstacle);
    // Refuses obstacles whose collision variant holds another kind of shape.
    if (!std::holds_alternative<DepthMap>(obstacle->collision)) {
        fail("The obstacle " + in_quotes(obstacle->name) + " is not a depth map.");
    }
    check_usable(*obstacle);
    world_->refresh_obstacle(obstacle);
    notify(listener_, [&](SceneListener& l) { l.obstacles_updated({obstacle}); });
}

void Environment::update_point_cloud(const std::shared_ptr<Obstacle>& obstacle) {
    using namespace detail::environment;
    check_in_scene(obstacle);
    if (!std::holds_alternative<PointCloud>(obstacle->collision)) {
        fail("The obstacle " + in_quotes(obstacle->name) + " is not a point cloud.");
    }
    check_usable(*obstacle);
    world_->refresh_obstacle(obstacle);
    notify(listener_, [&](SceneListener& l) { l.obstacles_updated({obstacle}); });
}

// Erases every cloud point that the fast engine reports as hitting `obstacle`. The obstacle is
// built into a collision item once, and each point is tested as a body with a zero-radius sphere.
// Only the points vector changes here: world_ and the listener are not told, which
// update_point_cloud does.
void Environment::carve_point_cloud(std::shared_ptr<Obstacle>& point_cloud, const std::shared_ptr<Obstacle>& obstacle) {
    using namespace detail::environment;
    if (!point_cloud || !obstacle) fail("The point cloud and the obstacle must not be None.");
    auto* cloud = std::get_if<PointCloud>(&point_cloud->collision);
    if (!cloud) fail("The obstacle " + in_quotes(point_cloud->name) + " is not a point cloud.");
    collision::Item item;
    collision::build_item(item, *obstacle);
    collision::Body point_body;
    point_body.segment = true;
    // A zero-radius sphere on a segment body, so the body amounts to a single point.
    point_body.pieces.push_back({std::make_shared<fcl::Sphered>(0.0), Eigen::Isometry3d::Identity()});
    collision::PlacedBody point;
    point.is_segment = true;
    point.body = &point_body;
    collision::QueryContext context;
    // Cloud points are stored in the cloud's own frame and are moved into the world by its origin
    // before testing.
    const Eigen::Isometry3d pose(point_cloud->origin.matrix());
    auto& points = cloud->points;
    points.erase(std::remove_if(points.begin(), points.end(),
                                [&](const std::array<float, 3>& p) {
                                    const collision::Vec3 world = pose * collision::Vec3(p[0], p[1], p[2]);
                                    // Both ends of the segment, the bounds and the frame are set
                                    // to the same point, so each test places the single point at
                                    // `world`.
                                    point.segment = {world, world, 0.0};
                                    point.lo = point.hi = world;
                                    point.frame = Eigen::Isometry3d(Eigen::Translation3d(world));
                                    return context.body_hits_item(point, 0.0, item, Engine::fast);
                                }),
                 points.end());
}

void Environment::update_joint_position(const std::shared_ptr<Robot>& robot, const std::vector<double>& joint_position) {
    using namespace detail::environment;
    // Unlike collides, an explicit null is refused here instead of meaning the only robot.
    if (!robot) fail("The robot must not be None.");
    const auto& target = robot_or_only(robot);
    check_joint_position(*target, joint_position);
    std::size_t offset = 0;
    std::vector<std::pair<std::shared_ptr<RobotArm>, std::vector<double>>> arms;
    // Splits joint_position into consecutive chunks, one per arm in next_arm order. Example: arms
    // of 6 and 1 degrees of freedom with 7 values receive [0, 6) and [6, 7).
    for (auto arm = target->next_arm(nullptr); arm; arm = target->next_arm(arm)) {
        const std::size_t dof = arm->degrees_of_freedom;
        arms.emplace_back(arm, std::vector<double>(joint_position.begin() + static_cast<std::ptrdiff_t>(offset),
                                                   joint_position.begin() + static_cast<std::ptrdiff_t>(offset + dof)));
        offset += dof;
    }
    // All slices are built before any arm's joint state changes.
    for (const auto& [arm, q] : arms) arm->set_joint_state(q);
    // world_ re-places the robot after its arms hold the new joint state.
    world_->place_robot(target.get());
    notify(listener_, [&](SceneListener& l) { l.joint_position_set(target, joint_position); });
}

// --- Collision checks ------------------------------------------------------------------------

void Environment::check_joint_position(const Robot& robot, const std::vector<double>& joint_position) {
    using namespace detail::environment;
    const std::size_t dof = robot.degrees_of_freedom();
    // The vector must have exactly the robot's degrees of freedom, and NaN or infinite values are
    // refused.
    if (joint_position.size() != dof) {
        fail("The joint position of robot " + in_quotes(robot.name) + " must hold " + std::to_string(dof) +
             " values, got " + std::to_string(joint_position.size()) + ".");
    }
    for (double value : joint_position) {
        if (!std::isfinite(value)) fail("The joint position must hold finite numbers.");
    }
}

bool Environment::collides(const std::shared_ptr<Robot>& robot, const std::vector<double>& joint_position) {
    const auto target = robot_or_only(robot);
    check_joint_position(*target, joint_position);
    return world_->robot_collides(target.get(), joint_position);
}

bool Environment::collides(const std::vector<double>& joint_position) {
    return collides(nullptr, joint_position);
}

bool Environment::has_collision_free_ik(const std::shared_ptr<Robot>& robot, const CartesianWaypoint& waypoint) {
    return has_collision_free_ik(robot, waypoint.position, waypoint.reference_config);
}

bool Environment::has_collision_free_ik(const std::shared_ptr<Robot>& robot, const Frame& tcp,
                                        const std::optional<std::vector<double>>& reference_config) {
    using namespace detail::environment;
    const auto target = robot_or_only(robot);
    // Inverse kinematics is only available on a RobotArm, so other robots are refused.
    auto arm = std::dynamic_pointer_cast<RobotArm>(target);
    if (!arm) fail("The robot " + in_quotes(target->name) + " has no single TCP: give a joint position instead.");
    // Returns true at the first solution without a collision. When there are no solutions it
    // returns false.
    for (const auto& solution : arm->inverse_kinematics_all(tcp, reference_config)) {
        if (!world_->robot_collides(arm.get(), solution)) return true;
    }
    return false;
}

bool Environment::has_collision_free_ik(const CartesianWaypoint& waypoint) {
    return has_collision_free_ik(nullptr, waypoint);
}

bool Environment::has_collision_free_ik(const Frame& tcp, const std::optional<std::vector<double>>& reference_config) {
    return has_collision_free_ik(nullptr, tcp, reference_config);
}

// Builds each robot's current joint vector from its arms in next_arm order, the same layout
// update_joint_position splits, and stops at the first robot that collides.
bool Environment::collides() {
    for (const auto& robot : robots_) {
        std::vector<double> q;
        for (auto arm = robot->next_arm(nullptr); arm; arm = robot->next_arm(arm)) {
            q.insert(q.end(), arm->joint_position().begin(), arm->joint_position().end());
        }
        if (world_->robot_collides(robot.get(), q)) return true;
    }
    return false;
}

// Tries the input clamped to the limits first. Then, for each shell k, it tries plus and minus k
// steps along each joint alone, followed by 32 Halton directions scaled so the largest component
// equals k steps. The first candidate without a collision is returned. Example: with 6 joints
// there are at most 1 + 40 * (12 + 32) = 1761 checks before nullopt.
std::optional<std::vector<double>> Environment::get_collision_free_joint_position_nearby(
    const std::vector<double>& joint_position, const std::shared_ptr<Robot>& robot) {
    using namespace detail::environment;
    const auto target = robot_or_only(robot);
    check_joint_position(*target, joint_position);
    const std::vector<double> lower = target->min_position();
    const std::vector<double> upper = target->max_position();
    const std::vector<JointType> types = target->joint_types();
    const std::size_t n = joint_position.size();
    std::vector<double> step(n, kRevoluteStep);
    // Joints beyond the list of types keep the revolute step.
    for (std::size_t j = 0; j < n && j < types.size(); ++j) {
        if (types[j] == JointType::Prismatic) step[j] = kPrismaticStep;
    }
    auto clamp = [&](std::vector<double>& q) {
        for (std::size_t j = 0; j < n; ++j) q[j] = std::clamp(q[j], lower[j], upper[j]);
    };
    std::vector<double> candidate = joint_position;
    // Even without a collision the result can differ from the input, because an input outside the
    // limits is clamped first.
    clamp(candidate);
    if (!world_->robot_collides(target.get(), candidate)) return candidate;
    std::vector<double> direction(n);
    for (int shell = 1; shell <= kShells; ++shell) {
        for (std::size_t j = 0; j < n; ++j) {
            for (double sign : {1.0, -1.0}) {
                // Each axis candidate starts again from the unclamped input, so only one joint is
                // moved.
                candidate = joint_position;
                candidate[j] += sign * shell * step[j];
                clamp(candidate);
                if (!world_->robot_collides(target.get(), candidate)) return candidate;
            }
        }
        for (int d = 0; d < kDirections; ++d) {
            // Indices start at 1 and continue across shells: shell 1 uses 1 to 32 and shell 2 uses
            // 33 to 64. Index 0 would give the all-minus-one corner for every shell.
            const auto index = static_cast<unsigned>((shell - 1) * kDirections + d + 1);
            double largest = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const unsigned base = kPrimes[j % std::size(kPrimes)];
                // Maps [0, 1) to [-1, 1). Joints j and j + 20 share a base, but each further group
                // of 20 has its index offset by 7919 so their coordinates differ.
                direction[j] = 2.0 * radical_inverse(index + static_cast<unsigned>(j / std::size(kPrimes)) * 7919u, base) - 1.0;
                largest = std::max(largest, std::fabs(direction[j]));
            }
            // An all-zero direction cannot be scaled by its largest component, so it is skipped.
            if (largest == 0.0) continue;
            // Dividing by the largest component places the candidate on the surface of the shell's
            // box. The joint with the largest component moves exactly shell * step[j].
            for (std::size_t j = 0; j < n; ++j) candidate[j] = joint_position[j] + shell * step[j] * direction[j] / largest;
            clamp(candidate);
            if (!world_->robot_collides(target.get(), candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace morvek
