/*
 * Builds a reference collision check of an arm against fixed obstacles with the FCL library. The
 * constructor registers every obstacle in one AABB-tree manager and wraps each link capsule in an
 * FCL object. It also lists the link pairs to test against each other. collides then places each
 * capsule by forward kinematics for the given configuration and tests it against the tree: as a
 * yes/no contact, or by distance when a margin is set. After that it tests the listed link pairs.
 * The tree is set up once in the constructor and is only queried afterwards.
 */
#pragma once

// A plain FCL check of an arm against fixed obstacles, the reference the
// benchmarks compare the motion library's collision checks with: the
// obstacles in a dynamic AABB tree (a point cloud as one zero-radius sphere
// per point), the arm's link capsules placed by forward kinematics and
// collided (or, with a margin, measured) against it, then the same
// self-collision pairs as the library's.

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fcl/fcl.h>

#include <morvek/environment.hpp>
#include <morvek/robots.hpp>

#include "../motion/src/robots/self_pairs.hpp"

namespace bench {

using namespace morvek;

class PlainFcl {
public:
    // Each link obstacle must hold a Capsule, or std::get throws. Its "link" parameter is parsed
    // with std::stoi, which throws on text that is not a number.
    PlainFcl(const RobotArm& arm, const std::vector<std::shared_ptr<Obstacle>>& obstacles, double margin)
        : chain_(arm.chain()), margin_(margin) {
        for (const auto& obstacle : obstacles) add(*obstacle);
        scene_.setup();
        for (const Obstacle& link : arm.link_obstacles) {
            const auto& capsule = std::get<Capsule>(link.collision);
            links_.push_back({std::stoi(*link.get_parameter("link")), Eigen::Isometry3d(link.origin.matrix()),
                              std::make_unique<fcl::CollisionObjectd>(
                                  std::make_shared<fcl::Capsuled>(capsule.radius, capsule.length))});
        }
        // Capsules on link 0 are placed by this fixed base frame instead of by forward kinematics.
        base_ = Eigen::Isometry3d(arm.link_frames.front().matrix());
        // Link pairs whose indices differ by at most 1 are skipped. So are pairs that
        // link_pair_skipped reports as skipped; no answer counts as not skipped. For example,
        // links 2 and 3 are never tested, while 2 and 4 are tested unless listed.
        for (std::size_t i = 0; i < links_.size(); ++i) {
            for (std::size_t j = i + 1; j < links_.size(); ++j) {
                const int a = links_[i].link;
                const int b = links_[j].link;
                const bool skip = std::abs(a - b) <= 1 || robots::link_pair_skipped(arm, a, b).value_or(false);
                if (!skip) self_pairs_.emplace_back(i, j);
            }
        }
    }

    // Returns on the first hit. Self pairs are tested only after every capsule has been moved to
    // this configuration, which holds because reaching them means the first loop placed all links.
    bool collides(const std::vector<double>& q) {
        chain_.link_frames(q, frames_);
        for (auto& link : links_) {
            const Eigen::Isometry3d frame =
                link.link == 0 ? base_ : Eigen::Isometry3d(frames_[static_cast<std::size_t>(link.link - 1)].matrix());
            link.object->setTransform(frame * link.offset);
            link.object->computeAABB();
            // With a positive margin, a link closer than the margin, or touching, counts as a
            // collision. A margin of 0 or below falls back to the plain contact test.
            if (margin_ > 0.0) {
                fcl::DefaultDistanceData<double> data;
                scene_.distance(link.object.get(), &data, fcl::DefaultDistanceFunction);
                if (data.result.min_distance <= margin_) return true;
            } else {
                fcl::DefaultCollisionData<double> data;
                scene_.collide(link.object.get(), &data, fcl::DefaultCollisionFunction);
                if (data.result.isCollision()) return true;
            }
        }
        for (const auto& [i, j] : self_pairs_) {
            fcl::CollisionRequestd request;
            fcl::CollisionResultd result;
            // fcl::collide returns the number of contacts found, so any positive count is a
            // self-collision.
            if (fcl::collide(links_[i].object.get(), links_[j].object.get(), request, result) > 0) return true;
        }
        return false;
    }

private:
    void add(const Obstacle& obstacle) {
        const Eigen::Isometry3d pose(obstacle.origin.matrix());
        std::shared_ptr<fcl::CollisionGeometryd> geometry;
        if (auto* box = std::get_if<Box>(&obstacle.collision)) geometry = std::make_shared<fcl::Boxd>(box->x, box->y, box->z);
        if (auto* s = std::get_if<Sphere>(&obstacle.collision)) geometry = std::make_shared<fcl::Sphered>(s->radius);
        if (auto* c = std::get_if<Capsule>(&obstacle.collision)) geometry = std::make_shared<fcl::Capsuled>(c->radius, c->length);
        // All points of a cloud share one zero-radius sphere geometry, each as its own object
        // moved to pose times the point's offset, and then the function returns early.
        if (auto* cloud = std::get_if<PointCloud>(&obstacle.collision)) {
            auto point = std::make_shared<fcl::Sphered>(0.0);
            for (const auto& p : cloud->points) {
                objects_.push_back(std::make_unique<fcl::CollisionObjectd>(point, pose * Eigen::Translation3d(p[0], p[1], p[2])));
                objects_.back()->computeAABB();
                scene_.registerObject(objects_.back().get());
            }
            return;
        }
        objects_.push_back(std::make_unique<fcl::CollisionObjectd>(geometry, pose));
        objects_.back()->computeAABB();
        scene_.registerObject(objects_.back().get());
    }

    // offset is the capsule's pose relative to its link frame. object is rebuilt in place on every
    // call to collides.
    struct Link {
        int link;
        Eigen::Isometry3d offset;
        std::unique_ptr<fcl::CollisionObjectd> object;
    };
    KinematicChain chain_;
    double margin_;
    Eigen::Isometry3d base_;
    // Reused between calls to collides so the frames are not reallocated for each configuration.
    std::vector<Frame> frames_;
    std::vector<Link> links_;
    std::vector<std::pair<std::size_t, std::size_t>> self_pairs_;
    // The manager holds raw pointers to these objects. objects_ is declared before scene_, so
    // scene_ is destroyed first and never points at freed objects.
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects_;
    fcl::DynamicAABBTreeCollisionManagerd scene_;
};

}  // namespace bench
