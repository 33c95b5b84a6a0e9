#pragma once

// The collision world of an environment: the robots' bodies and the scene's
// obstacles in the forms the two tiers check them in. Built once per object
// and updated one object at a time.

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcl/fcl.h>

#include <morvek/environment.hpp>
#include <morvek/kinematics.hpp>
#include <morvek/obstacle.hpp>
#include <morvek/robot.hpp>

#include "distance.hpp"
#include "point_tree.hpp"

namespace morvek::collision {

using Engine = Environment::Engine;

// An FCL geometry and its pose in the frame of the obstacle it belongs to.
struct Piece {
    std::shared_ptr<fcl::CollisionGeometryd> geometry;
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
};

// The FCL pieces of a shape (none for a point cloud, which has its tree).
std::vector<Piece> pieces_of(const ObstacleShape& shape);

// True when the two FCL objects are within `margin` of each other (touching
// or overlapping for a zero margin).
bool fcl_within(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b, double margin);

// A world-space sphere-swept segment: a capsule (a sphere when a == b).
struct Segment {
    Vec3 a, b;
    double radius;
};

// One obstacle of the scene.
struct Item {
    enum class Kind { sphere, capsule, box, cylinder, cloud, general };
    const Obstacle* source = nullptr;
    Kind kind = Kind::general;
    double margin = 0.0;  // the obstacle's own
    // Closed forms: the pose (world from obstacle), a segment with radius
    // (spheres, capsules, cylinder axes) or half extents (boxes, whose
    // `radius` is that of their circumscribed sphere).
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    Eigen::Matrix3d rotation_t = Eigen::Matrix3d::Identity();  // obstacle from world
    Vec3 a = Vec3::Zero(), b = Vec3::Zero();
    double radius = 0.0;
    Vec3 half = Vec3::Zero();
    // A cylinder's inscribed capsule (its axis shortened by the radius).
    Vec3 inner_a = Vec3::Zero(), inner_b = Vec3::Zero();
    double inner_radius = 0.0;
    std::shared_ptr<const PointTree> cloud;
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
    Vec3 lo = Vec3::Zero(), hi = Vec3::Zero();  // bounds grown by the margin
};

// Builds the item of an obstacle (its pose and shape at this moment).
void build_item(Item& item, const Obstacle& obstacle);


// One part of a robot: a link obstacle, the end effector or the item.
struct Body {
    std::size_t arm = 0;
    int link = 0;      // 0 the arm's base, k the k-th joint's link, dof + 1 the flange, dof + 2 the TCP
    bool segment = false;  // a capsule or sphere (fast tier); else FCL only
    Vec3 a = Vec3::Zero(), b = Vec3::Zero();  // in the link's frame
    double radius = 0.0;
    double margin = 0.0;  // the obstacle's own
    std::vector<Piece> pieces;  // in the link's frame
};

// A body placed in the world at some joint position.
struct PlacedBody {
    bool is_segment = false;  // a capsule or sphere the closed forms handle
    Segment segment;
    Vec3 lo, hi;  // bounds, grown by the radius
    // The FCL objects, placed only when an FCL check needs them.
    const Body* body = nullptr;
    Eigen::Isometry3d frame = Eigen::Isometry3d::Identity();
    mutable bool objects_placed = false;
    mutable std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;

    // The objects at the body's current frame.
    const std::vector<std::unique_ptr<fcl::CollisionObjectd>>& fcl_objects() const;
};

struct Arm {
    std::shared_ptr<RobotArm> arm;
    KinematicChain chain;
    Eigen::Isometry3d base = Eigen::Isometry3d::Identity();  // link 0
    std::size_t offset = 0;  // its first joint in the robot's joint vector
    std::size_t dof = 0;
    std::size_t frame_offset = 0;  // its link 0 in the placed frames
};

struct RobotModel {
    std::shared_ptr<Robot> robot;
    std::vector<Arm> arms;
    std::vector<Body> bodies;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> self_pairs;  // pairs checked for self-collision
    std::vector<PlacedBody> current;  // at the robot's current joint position
};

// True when the body comes within `margin` of the item (the item's own margin
// added): the closed forms where they decide, else FCL.
bool body_hits_item(const PlacedBody& body, double margin, const Item& item, Engine engine);
// True when the two bodies come within `margin` of each other.
bool bodies_touch(const PlacedBody& x, const PlacedBody& y, double margin, Engine engine);

class World {
public:
    Engine engine = Engine::fast;
    double margin = 0.0;

    void add_robot(const std::shared_ptr<Robot>& robot);
    // Rebuilds a robot's bodies and self-collision pairs and re-reads its position.
    void refresh_robot(const Robot* robot);
    // Re-reads the robot's current joint position.
    void place_robot(const Robot* robot);

    void add_obstacle(const std::shared_ptr<Obstacle>& obstacle);
    void remove_obstacle(const Obstacle* obstacle);
    void refresh_obstacle(const Obstacle* obstacle);
    // Rebuilds every item from the scene's obstacles.
    void set_obstacles(const std::vector<std::shared_ptr<Obstacle>>& obstacles);
    // Re-places every robot (after the engine changed).
    void replace_robots();

    // The robot at q (whose length and values the caller checked) against the
    // scene, itself and the other robots at their current positions.
    bool robot_collides(const Robot* robot, const std::vector<double>& q);


    RobotModel* find(const Robot* robot);
    // Read-only views, for compiling the batch model.
    const std::vector<RobotModel>& robots() const { return robots_; }
    const std::vector<Item>& items() const { return items_; }

private:
    void build_bodies(RobotModel& model) const;
    void place(RobotModel& model, const std::vector<double>& q, std::vector<PlacedBody>& out);
    void update_bounds();


    std::vector<RobotModel> robots_;
    std::vector<Item> items_;
    // Bounds of the items, grown by their own margins, one array per
    // coordinate so the broad phase runs as vector code.
    std::vector<double> lo_x_, lo_y_, lo_z_, hi_x_, hi_y_, hi_z_;
    std::vector<std::uint32_t> candidates_;
    std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>> frames_;
    std::vector<Frame> chain_frames_;
    std::vector<PlacedBody> placed_;
    std::vector<double> arm_q_;
};

}  // namespace morvek::collision
