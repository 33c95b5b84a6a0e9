#pragma once

// The scene in which motions are planned: robots, obstacles, cameras, named
// waypoints and a global safety margin, with the collision checks and scene
// updates that keep the collision world in step with them.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <morvek/camera.hpp>
#include <morvek/frame.hpp>
#include <morvek/obstacle.hpp>
#include <morvek/points.hpp>
#include <morvek/robot.hpp>
#include <morvek/scene_listener.hpp>
#include <morvek/shapes.hpp>

namespace morvek {

namespace collision {
class World;
class Scene;
}

// Errors are MorvekError("environment", ...). Robots keep the order they
// entered the scene in; robots given as a set enter ordered by name, then by
// id (their order of creation), never by address. Obstacles keep their order
// of insertion; cameras and waypoints are ordered by name. The checks reuse
// scratch buffers: one environment serves one thread at a time; a snapshot
// of its collision scene (`scene()`) serves any number.
class Environment {
public:
    // The listener of the scene (a Studio connection, say); empty when there
    // is none. The scene updates below tell it their change (see the README).
    const std::shared_ptr<SceneListener>& listener() const { return listener_; }
    // Stores the listener and tells it the whole scene (robots, obstacles,
    // cameras). An empty pointer unlinks.
    void link_listener(std::shared_ptr<SceneListener> listener);

    // One robot. An empty robot pointer is refused.
    explicit Environment(std::shared_ptr<Robot> robot, float safety_margin = 0.0f);
    // Several robots (none is allowed: an empty scene); an empty pointer in the
    // set is refused.
    explicit Environment(const std::set<std::shared_ptr<Robot>>& robots, float safety_margin = 0.0f);
    // Several robots, in the given order.
    explicit Environment(const std::vector<std::shared_ptr<Robot>>& robots, float safety_margin = 0.0f);
    ~Environment();

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // A project file (see motion/README.md); throws MorvekLoadProjectError
    // naming the file and the problem.
    static std::shared_ptr<Environment> load_from_project_file(const std::filesystem::path& path);

    // The global safety margin [m]; finite and not negative, else MorvekError.
    float safety_margin() const;
    void set_safety_margin(float margin);

    // --- lookups ---
    // With a single robot the empty name gives it; a missing name throws.
    std::shared_ptr<Robot> get_robot(const std::string& name = "") const;
    // The first robot (in scene order) with the tag; empty when none.
    std::shared_ptr<Robot> get_robot_by_tag(const std::string& tag) const;
    std::vector<std::shared_ptr<Robot>> get_robots() const;

    // A missing name throws; waypoints are ordered by name.
    WaypointOrRegion get_waypoint(const std::string& name) const;
    std::optional<WaypointOrRegion> get_waypoint_by_tag(const std::string& tag) const;
    std::vector<WaypointOrRegion> get_waypoints_by_tag(const std::string& tag) const;
    std::vector<WaypointOrRegion> get_waypoints() const;
    // Stores (or replaces) the waypoint of that name. A name is required.
    void add_waypoint(const std::string& name, const WaypointOrRegion& waypoint);

    // The first obstacle with the name; a missing name throws.
    std::shared_ptr<Obstacle> get_obstacle(const std::string& name) const;
    std::vector<std::shared_ptr<Obstacle>> get_obstacles_by_tag(const std::string& tag) const;
    std::vector<std::shared_ptr<Obstacle>> get_obstacles() const;

    // The empty name gives the camera named "" or else the only camera; a
    // missing name throws.
    std::shared_ptr<Camera> get_camera(const std::string& name = "") const;
    std::shared_ptr<Camera> get_camera_by_tag(const std::string& tag) const;
    std::vector<std::shared_ptr<Camera>> get_cameras_by_tag(const std::string& tag) const;
    // Adds a camera (replacing one of the same name). An empty pointer throws.
    void add_camera(std::shared_ptr<Camera> camera);

    // --- scene updates ---
    // Adds the obstacle itself (shared, not copied) and returns it. Adding
    // the same obstacle twice keeps one entry. An empty pointer throws.
    std::shared_ptr<Obstacle> add_obstacle(std::shared_ptr<Obstacle> obstacle);
    template <typename Shape, typename = std::enable_if_t<is_obstacle_source_v<Shape>>>
    std::shared_ptr<Obstacle> add_obstacle(const Shape& shape, const Frame& origin = Frame::Identity(),
                                           const std::string& color = "000000", float safety_margin = 0.0f) {
        return add_obstacle(std::make_shared<Obstacle>(shape, origin, color, safety_margin));
    }
    template <typename Shape, typename = std::enable_if_t<is_obstacle_source_v<Shape>>>
    std::shared_ptr<Obstacle> add_obstacle(const std::string& name, const Shape& shape,
                                           const Frame& origin = Frame::Identity(),
                                           const std::string& color = "000000", float safety_margin = 0.0f) {
        return add_obstacle(std::make_shared<Obstacle>(name, shape, origin, color, safety_margin));
    }
    // Removing an obstacle that is not in the scene does nothing; an empty
    // pointer throws. Each removed obstacle costs amortised constant time; a
    // removal by name or tag also reads every obstacle's name or tags once
    // (they may have changed since it was added).
    void remove_obstacle(const std::shared_ptr<Obstacle>& obstacle);
    void remove_obstacle(const std::string& name);  // every obstacle of that name
    void remove_obstacles_by_tag(const std::string& tag);

    // Re-reads a robot's base, link obstacles, end effector, item and joint
    // position; an empty pointer means the only robot (several: throws).
    void update_robot(const std::shared_ptr<Robot>& robot = nullptr);
    // Re-reads every obstacle (pose, shape, margin, for_collision).
    void update_fixed_obstacles();
    // Re-reads one obstacle's depth map or point cloud; throws for an
    // obstacle of another shape or one not in the scene.
    void update_depth_map(const std::shared_ptr<Obstacle>& obstacle);
    void update_point_cloud(const std::shared_ptr<Obstacle>& obstacle);
    // Removes in place the points of the cloud that lie in the obstacle
    // (grown by its own safety margin). Does not update any environment.
    static void carve_point_cloud(std::shared_ptr<Obstacle>& point_cloud, const std::shared_ptr<Obstacle>& obstacle);
    // Sets the robot's joint position (RobotArm::set_joint_state on each arm)
    // and moves its links in the collision world.
    void update_joint_position(const std::shared_ptr<Robot>& robot, const std::vector<double>& joint_position);

    // --- collision checks ---
    // (Python names both kinds `check_collision`; they answer different
    // questions, so here they have different names.)
    // True when the robot at the joint position collides with the scene,
    // with itself or with another robot at its current position. An empty
    // robot means the only robot. Bad input throws: never "free".
    bool collides(const std::shared_ptr<Robot>& robot, const std::vector<double>& joint_position);
    bool collides(const std::vector<double>& joint_position);
    // True when anything in the scene collides at the robots' current
    // positions.
    bool collides();
    // True when some inverse kinematics solution of the pose (every one the
    // arm lists) is free of collision.
    bool has_collision_free_ik(const std::shared_ptr<Robot>& robot, const CartesianWaypoint& waypoint);
    bool has_collision_free_ik(const std::shared_ptr<Robot>& robot, const Frame& tcp,
                               const std::optional<std::vector<double>>& reference_config = std::nullopt);
    bool has_collision_free_ik(const CartesianWaypoint& waypoint);
    bool has_collision_free_ik(const Frame& tcp,
                               const std::optional<std::vector<double>>& reference_config = std::nullopt);

    // A collision-free joint position near the reference within the limits,
    // searched outward deterministically (see motion/README.md); empty when
    // the bounded search finds none.
    std::optional<std::vector<double>> get_collision_free_joint_position_nearby(
        const std::vector<double>& joint_position, const std::shared_ptr<Robot>& robot = nullptr);

    // The collision engine's two tiers, for tests and benchmarks: the fast
    // tier (closed-form distances, FCL only for shapes it cannot decide)
    // and FCL alone for every shape. Both give the same answers.
    enum class Engine { fast, fcl };
    void set_engine(Engine engine);
    Engine engine() const;

    // The collision scene as it is now: immutable and shared, so a plan can
    // query it from any number of threads (one collision::QueryContext each)
    // while the environment changes; see motion/README.md.
    std::shared_ptr<const collision::Scene> scene() const;

private:
    std::shared_ptr<collision::World> world_;
    std::map<std::string, std::shared_ptr<Camera>> cameras_;
    std::map<std::string, WaypointOrRegion> waypoints_;
    // The obstacles in insertion order. A removed one leaves an empty entry
    // until half of the entries are empty, when the list is compacted: a
    // removal costs amortised constant time.
    std::vector<std::shared_ptr<Obstacle>> obstacles_;
    std::unordered_map<const Obstacle*, std::size_t> obstacle_entries_;  // each one's entry in obstacles_
    std::size_t empty_entries_ = 0;
    std::vector<std::shared_ptr<Robot>> robots_;
    std::shared_ptr<SceneListener> listener_;
    float safety_margin_ = 0.0f;

    // Takes the obstacle of an entry out of the scene (the world and the
    // list), leaving the entry empty, and returns it.
    std::shared_ptr<Obstacle> take_out(std::size_t entry);
    // Drops the empty entries: always (`sparse_only` false), or when they
    // are half of the list, so that removals cost amortised constant time.
    void compact_obstacles(bool sparse_only);
    // Throws for an empty pointer or an obstacle not in the scene.
    void check_in_scene(const std::shared_ptr<Obstacle>& obstacle) const;
    std::shared_ptr<Robot> robot_or_only(const std::shared_ptr<Robot>& robot) const;
    void add_robot(std::shared_ptr<Robot> robot);
    static void check_joint_position(const Robot& robot, const std::vector<double>& joint_position);
};

}  // namespace morvek
