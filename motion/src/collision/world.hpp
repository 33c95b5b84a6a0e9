#pragma once

// The collision world of an environment, in two parts:
// - a Scene: the robots' bodies and self-collision pairs, their current
//   positions, the obstacles' items and the broad-phase arrays. Immutable
//   once published and shared (`std::shared_ptr<const Scene>`); a change
//   makes a new scene that shares every part it did not touch.
// - a QueryContext: everything a query writes (frames, placed bodies,
//   candidates, FCL objects and requests). One per thread; any number of
//   contexts may query one scene at once.
// A World is the environment's writer: it holds the current scene, makes
// the new ones, and has the context the environment's own checks use.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcl/fcl.h>

#include <morvek/environment.hpp>
#include <morvek/kinematics.hpp>
#include <morvek/obstacle.hpp>
#include <morvek/robot.hpp>

#include "distance.hpp"
#include "height_grid.hpp"
#include "point_tree.hpp"

namespace morvek::collision {

using Engine = Environment::Engine;
using Iso = Eigen::Isometry3d;

inline Iso iso(const Frame& frame) { return Iso(frame.matrix()); }

// True when the boxes overlap once the first is grown by `grow`.
inline bool boxes_overlap(const Vec3& lo1, const Vec3& hi1, const Vec3& lo2, const Vec3& hi2, double grow) {
    return lo1.x() - grow <= hi2.x() && lo2.x() <= hi1.x() + grow && lo1.y() - grow <= hi2.y() &&
           lo2.y() <= hi1.y() + grow && lo1.z() - grow <= hi2.z() && lo2.z() <= hi1.z() + grow;
}

// An FCL geometry and its pose in the frame of the obstacle it belongs to.
struct Piece {
    std::shared_ptr<fcl::CollisionGeometryd> geometry;
    Iso pose = Iso::Identity();
};

// The FCL pieces of a shape (none for a point cloud, which has its tree; a
// depth map's boxes serve robot bodies only: an item keeps a height grid).
std::vector<Piece> pieces_of(const ObstacleShape& shape);

// A world-space sphere-swept segment: a capsule (a sphere when a == b).
struct Segment {
    Vec3 a, b;
    double radius;
};

// One obstacle of the scene, in the forms both tiers check it in. Read only
// once built: its FCL objects are placed at build time and shared by every
// query.
struct Item {
    enum class Kind { sphere, capsule, box, cylinder, cloud, depth_map, general };
    const Obstacle* source = nullptr;  // identity only; never read by a query
    Kind kind = Kind::general;
    double margin = 0.0;  // the obstacle's own
    // Closed forms: the pose (world from obstacle), a segment with radius
    // (spheres, capsules, cylinder axes) or half extents (boxes, whose
    // `radius` is that of their circumscribed sphere).
    Iso pose = Iso::Identity();
    Eigen::Matrix3d rotation_t = Eigen::Matrix3d::Identity();  // obstacle from world
    Vec3 a = Vec3::Zero(), b = Vec3::Zero();
    double radius = 0.0;
    Vec3 half = Vec3::Zero();
    // A cylinder's inscribed capsule (its axis shortened by the radius).
    Vec3 inner_a = Vec3::Zero(), inner_b = Vec3::Zero();
    double inner_radius = 0.0;
    std::shared_ptr<const PointTree> cloud;
    std::shared_ptr<const HeightGrid> grid;
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
    Vec3 lo = Vec3::Zero(), hi = Vec3::Zero();  // bounds grown by the margin
    std::size_t bytes = 0;  // estimated memory of its data (memory.hpp)
};

// Builds the item of an obstacle (its pose and shape at this moment).
void build_item(Item& item, const Obstacle& obstacle);
std::shared_ptr<const Item> make_item(const Obstacle& obstacle);

// One part of a robot: a link obstacle, the end effector or the item.
struct Body {
    std::size_t arm = 0;
    int link = 0;      // 0 the arm's base, k the k-th joint's link, dof + 1 the flange, dof + 2 the TCP
    bool segment = false;  // a capsule or sphere (fast tier); else FCL only
    Vec3 a = Vec3::Zero(), b = Vec3::Zero();  // in the link's frame
    double radius = 0.0;
    double margin = 0.0;  // the obstacle's own
    std::vector<Piece> pieces;  // in the link's frame
    // A box holding the pieces, in the link's frame (empty: lo > hi).
    Vec3 box_center = Vec3::Zero(), box_half = Vec3::Constant(-1.0);
};

// A body placed in the world at some joint position: plain values, so a
// scene can keep those of its robots' current positions. Its FCL objects,
// when a check needs them, are placed by the query's context.
struct PlacedBody {
    bool is_segment = false;  // a capsule or sphere the closed forms handle
    Segment segment{Vec3::Zero(), Vec3::Zero(), 0.0};
    Vec3 lo = Vec3::Zero(), hi = Vec3::Zero();  // bounds, grown by the radius
    const Body* body = nullptr;
    Iso frame = Iso::Identity();
};

struct Arm {
    std::shared_ptr<RobotArm> arm;  // read by the writer only (its joint position)
    KinematicChain chain;           // a copy: the scene's kinematics never change behind it
    Iso base = Iso::Identity();     // link 0
    std::size_t offset = 0;         // its first joint in the robot's joint vector
    std::size_t dof = 0;
    std::size_t frame_offset = 0;   // its link 0 in the placed frames
};

// The bodies of one robot and the pairs checked for self-collision. Built
// once per robot (construction, `update_robot`), never changed after.
struct RobotModel {
    std::vector<Arm> arms;
    std::vector<Body> bodies;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> self_pairs;
    std::size_t frame_count = 0;  // frames a placement computes
};

// The arms and bodies of a robot (no self pairs yet).
void build_bodies(RobotModel& model, const Robot& robot);
// The pairs of bodies checked for self-collision (see robot_bodies.cpp).
void select_self_pairs(RobotModel& model, const Robot& robot, Engine engine);

// A robot of a scene at its current joint position.
struct SceneRobot {
    std::shared_ptr<const Robot> robot;  // identity only; never read by a query
    std::shared_ptr<const RobotModel> model;
    std::shared_ptr<const std::vector<double>> position;
    std::shared_ptr<const std::vector<PlacedBody>> current;  // the bodies at `position`
};

// The items of a scene and their bounds (grown by their own margins), one
// array per coordinate so the broad phase runs as vector code. Items share
// their arrays: `appended` writes the new item into free room past the end
// of the arrays it was made from (which no Items reads: each reads only its
// own first `size()` entries, never written again), so adding obstacles one
// by one costs amortised constant time, whatever scenes are still held.
class Items {
public:
    Items() = default;
    // Fresh arrays holding `items`, whose estimated memory is `bytes`.
    Items(const std::vector<std::shared_ptr<const Item>>& items, std::size_t bytes);

    // These items and `item` after them, with `bytes` more estimated memory.
    std::shared_ptr<const Items> appended(std::shared_ptr<const Item> item, std::size_t bytes) const;

    std::size_t size() const { return count_; }
    const Item& operator[](std::size_t i) const { return *store_->items[i]; }
    // The items in order (shared, not copied).
    std::vector<std::shared_ptr<const Item>> list() const;
    const double* lo_x() const { return store_ ? store_->lo_x.data() : nullptr; }
    const double* lo_y() const { return store_ ? store_->lo_y.data() : nullptr; }
    const double* lo_z() const { return store_ ? store_->lo_z.data() : nullptr; }
    const double* hi_x() const { return store_ ? store_->hi_x.data() : nullptr; }
    const double* hi_y() const { return store_ ? store_->hi_y.data() : nullptr; }
    const double* hi_z() const { return store_ ? store_->hi_z.data() : nullptr; }

    std::size_t bytes = 0;  // estimated memory of the depth maps and point clouds (memory.hpp)

private:
    // Arrays of a fixed capacity, never reallocated: entries below `used`
    // are written once, those above it by whoever claims them first.
    struct Store {
        explicit Store(std::size_t capacity);
        std::vector<std::shared_ptr<const Item>> items;
        std::vector<double> lo_x, lo_y, lo_z, hi_x, hi_y, hi_z;
        std::atomic<std::size_t> used{0};
        void put(std::size_t i, std::shared_ptr<const Item> item);
    };

    std::shared_ptr<Store> store_;
    std::size_t count_ = 0;
};

class Scene {
public:
    Engine engine = Engine::fast;
    double margin = 0.0;  // the global safety margin
    std::vector<SceneRobot> robots;
    std::shared_ptr<const Items> items = std::make_shared<const Items>();

    const SceneRobot* find(const Robot* robot) const;
};

// The scratch of one thread's queries. Never shared between threads at once.
class QueryContext {
public:
    // The robot at q (whose length and values the caller checked) against the
    // scene, itself and the other robots at their current positions.
    bool robot_collides(const Scene& scene, const Robot* robot, const std::vector<double>& q);
    bool robot_collides(const Scene& scene, const SceneRobot& robot, const std::vector<double>& q);

    // The model's bodies at q.
    void place(const RobotModel& model, const std::vector<double>& q, std::vector<PlacedBody>& out);

    // The parts of `robot_collides`, for bodies already placed (`placed`
    // holds one entry per body of `model`): against the scene's items
    // (the scene's and the bodies' margins), against the model's own
    // self-collision pairs, and against another robot's placed bodies
    // (the scene's margin and both bodies' own).
    bool bodies_hit_items(const Scene& scene, const RobotModel& model, const std::vector<PlacedBody>& placed);
    bool self_collides(const Scene& scene, const RobotModel& model, const std::vector<PlacedBody>& placed);
    bool robots_touch(const Scene& scene, const RobotModel& model, const std::vector<PlacedBody>& placed,
                      const RobotModel& other_model, const std::vector<PlacedBody>& other);

    // True when the body comes within `margin` of the item (the item's own
    // margin added): the closed forms where they decide, else FCL.
    bool body_hits_item(const PlacedBody& body, double margin, const Item& item, Engine engine);
    // True when the two bodies come within `margin` of each other.
    bool bodies_touch(const PlacedBody& x, const PlacedBody& y, double margin, Engine engine);
    // True when the two FCL objects are within `margin` of each other
    // (touching or overlapping for a zero margin).
    bool fcl_within(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b, double margin);
    // The FCL objects of a placed body at its frame, placed on first use.
    // One set per body: placing a body at another frame moves the objects
    // handed out before for it.
    const std::vector<std::unique_ptr<fcl::CollisionObjectd>>& fcl_objects(const PlacedBody& body);

    // Scratch of the queries above, free for other kernels of this context's thread.
    std::vector<Iso, Eigen::aligned_allocator<Iso>> frames;
    std::vector<Frame> chain_frames;
    std::vector<double> arm_q;
    std::vector<PlacedBody> placed;
    std::vector<std::uint32_t> candidates;

private:
    bool fcl_body_item(const PlacedBody& body, double margin, const Item& item);
    bool point_within(const Vec3& p, const PlacedBody& body, double margin);
    bool fcl_body_grid(const PlacedBody& body, double margin, const Item& item);

    struct Placed {
        Iso frame = Iso::Identity();
        std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
    };
    // FCL objects of bodies by body; valid while their frame and geometry match.
    std::unordered_map<const Body*, Placed> fcl_;
    const Scene* fcl_scene_ = nullptr;  // the cache is cleared when the scene changes
    fcl::CollisionRequestd collision_request_;
    fcl::CollisionResultd collision_result_;
    fcl::DistanceRequestd distance_request_;
    fcl::DistanceResultd distance_result_;
    std::unique_ptr<fcl::CollisionObjectd> point_;
    // A depth map's cell as an FCL box, resized and placed for each cell checked.
    std::shared_ptr<fcl::Boxd> cell_box_;
    std::unique_ptr<fcl::CollisionObjectd> cell_;
};

// The environment's writer: publishes a new scene on every change.
class World {
public:
    World();

    // The current scene; what a plan runs on (removals made since the last
    // one are applied first).
    std::shared_ptr<const Scene> snapshot() {
        apply_removals();
        return std::atomic_load(&scene_);
    }

    Engine engine() const { return scene_->engine; }
    void set_engine(Engine engine);
    void set_margin(double margin);

    void add_robot(const std::shared_ptr<Robot>& robot);
    // Rebuilds a robot's bodies and self-collision pairs and re-reads its position.
    void refresh_robot(const Robot* robot);
    // Re-reads the robot's current joint position: moves its bodies only.
    void place_robot(const Robot* robot);

    // Obstacles too large for the memory bounds (memory.hpp) are refused with
    // MorvekError; the scene is then unchanged.
    void add_obstacle(const std::shared_ptr<Obstacle>& obstacle);
    // Noted in constant time and applied, in one pass over the items, when
    // the scene is next read or its obstacles change otherwise: removing
    // obstacles one by one costs amortised constant time.
    void remove_obstacle(const Obstacle* obstacle);
    // Rebuilds the obstacle's item in its place (added when it now collides,
    // removed when it no longer does).
    void refresh_obstacle(const std::shared_ptr<Obstacle>& obstacle);
    // Rebuilds every item from the scene's obstacles.
    void set_obstacles(const std::vector<std::shared_ptr<Obstacle>>& obstacles);

    // A check of the current scene through the world's own context.
    bool robot_collides(const Robot* robot, const std::vector<double>& q) {
        apply_removals();
        return context_.robot_collides(*scene_, robot, q);
    }

private:
    // A copy of the current scene sharing all its parts, to change and publish.
    std::shared_ptr<Scene> edit() const { return std::make_shared<Scene>(*scene_); }
    SceneRobot placed(const SceneRobot& robot, const Robot& source);
    // Publishes a scene in which the entry takes the place of its robot's.
    void replace_robot(const SceneRobot& entry);
    // Makes the scene current (atomically: `snapshot` may run on other threads).
    void publish(std::shared_ptr<const Scene> scene) { std::atomic_store(&scene_, std::move(scene)); }
    // Publishes the scene without the items of the obstacles in `removed_`.
    void apply_removals();

    std::shared_ptr<const Scene> scene_;  // written through `publish` only
    // Obstacles removed since the scene was published; their items are
    // still in `scene_` (which nothing reads before `apply_removals`).
    std::unordered_set<const Obstacle*> removed_;
    QueryContext context_;
};

}  // namespace morvek::collision
