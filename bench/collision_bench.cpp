// Collision check timings: a six-axis and a seven-axis arm at random joint
// positions against 10 and 100 primitives and a cloud of 10,000 points, with
// and without a safety margin, and a straight joint-space segment; each side
// by side with a plain FCL check of the same scene: a dynamic AABB tree of the
// obstacles against the arm's link capsules (a distance query where there is
// a margin), then the same self-collision pairs. Run by hand:
// build/collision_bench.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <fcl/fcl.h>

#include <morvek/environment.hpp>
#include <morvek/robots.hpp>
#include <morvek/sampler.hpp>

#include "../motion/src/kinematics/model_data.hpp"

using namespace morvek;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPositions = 1000;
constexpr int kBatches = 31;
// Joint-space segments are checked at this largest joint step [rad].
constexpr double kSegmentResolution = 0.01;

Frame random_pose(std::mt19937& random, double reach) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Frame pose = Frame::from_two_vectors({0.0, 0.0, 1.0}, {u(random), u(random), u(random) + 1e-3});
    do {
        pose.translation() = Eigen::Vector3d(u(random) * reach, u(random) * reach, (u(random) + 1.0) * 0.5 * reach);
    } while (pose.translation().head<2>().norm() < 0.3);
    return pose;
}

std::vector<std::shared_ptr<Obstacle>> primitives(int count, std::mt19937& random) {
    std::uniform_real_distribution<double> size(0.02, 0.08);
    std::vector<std::shared_ptr<Obstacle>> result;
    for (int i = 0; i < count; ++i) {
        const Frame pose = random_pose(random, 1.0);
        const auto s = [&] { return static_cast<float>(size(random)); };
        switch (i % 4) {
            case 0: result.push_back(std::make_shared<Obstacle>(Box{s(), s(), s()}, pose)); break;
            case 1: result.push_back(std::make_shared<Obstacle>(Sphere{s()}, pose)); break;
            case 2: result.push_back(std::make_shared<Obstacle>(Capsule{s(), 2 * s()}, pose)); break;
            default: result.push_back(std::make_shared<Obstacle>(Box{s(), 3 * s(), s()}, pose)); break;
        }
    }
    return result;
}

std::shared_ptr<Obstacle> cloud(int count, std::mt19937& random) {
    // A wall of points beside the arm, as a depth camera would see it.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PointCloud points;
    for (int i = 0; i < count; ++i) {
        points.points.push_back({0.55f, float(-0.5 + u(random)), float(u(random))});
    }
    return std::make_shared<Obstacle>(points);
}

// A plain FCL check: the obstacles in a dynamic AABB tree, the link capsules
// placed by forward kinematics and collided (or, with a margin, measured)
// against it.
class PlainFcl {
public:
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
        base_ = Eigen::Isometry3d(arm.link_frames.front().matrix());
        const model_data::ModelData* data = model_data::find_model(arm.model);
        for (std::size_t i = 0; i < links_.size(); ++i) {
            for (std::size_t j = i + 1; j < links_.size(); ++j) {
                const int a = links_[i].link;
                const int b = links_[j].link;
                bool skip = std::abs(a - b) <= 1;
                for (std::size_t c = 0; data && c < data->contacts_size; ++c) {
                    const auto& pair = data->contacts[c];
                    skip |= (pair.first == a && pair.second == b) || (pair.first == b && pair.second == a);
                }
                if (!skip) self_pairs_.emplace_back(i, j);
            }
        }
    }

    bool collides(const std::vector<double>& q) {
        chain_.link_frames(q, frames_);
        for (auto& link : links_) {
            const Eigen::Isometry3d frame =
                link.link == 0 ? base_ : Eigen::Isometry3d(frames_[static_cast<std::size_t>(link.link - 1)].matrix());
            link.object->setTransform(frame * link.offset);
            link.object->computeAABB();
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

    struct Link {
        int link;
        Eigen::Isometry3d offset;
        std::unique_ptr<fcl::CollisionObjectd> object;
    };
    KinematicChain chain_;
    double margin_;
    Eigen::Isometry3d base_;
    std::vector<Frame> frames_;
    std::vector<Link> links_;
    std::vector<std::pair<std::size_t, std::size_t>> self_pairs_;
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects_;
    fcl::DynamicAABBTreeCollisionManagerd scene_;
};

// Median over batches of the mean time per call [ns].
template <typename Check>
double median_ns(const std::vector<std::vector<double>>& positions, Check&& check, int batches, int& hits) {
    std::vector<double> times;
    hits = 0;
    for (int b = 0; b < batches; ++b) {
        int count = 0;
        const auto start = Clock::now();
        for (const auto& q : positions) count += check(q);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        times.push_back(ns / static_cast<double>(positions.size()));
        hits = count;
    }
    std::nth_element(times.begin(), times.begin() + batches / 2, times.end());
    return times[static_cast<std::size_t>(batches / 2)];
}

void run(const char* model) {
    std::mt19937 random(42);
    auto robot = Robot::from_model(model);
    auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    std::vector<std::vector<double>> positions;
    const auto lo = robot->min_position();
    const auto hi = robot->max_position();
    JointSampler joints(42);
    for (int i = 0; i < kPositions; ++i) {
        std::vector<double> q(lo.size());
        for (std::size_t k = 0; k < q.size(); ++k) q[k] = joints.draw(std::max(lo[k], -M_PI), std::min(hi[k], M_PI));
        positions.push_back(q);
    }
    struct Scene {
        const char* name;
        std::vector<std::shared_ptr<Obstacle>> obstacles;
    };
    std::vector<Scene> scenes = {{"10 primitives", primitives(10, random)},
                                 {"100 primitives", primitives(100, random)},
                                 {"10,000 points", {cloud(10000, random)}}};
    for (const Scene& scene : scenes) {
        for (float margin : {0.0f, 0.02f}) {
            Environment env(robot, margin);
            for (const auto& obstacle : scene.obstacles) env.add_obstacle(obstacle);
            PlainFcl plain(*arm, scene.obstacles, margin);
            int hits = 0;
            int plain_hits = 0;
            const double ours = median_ns(positions, [&](const auto& q) { return env.check_collision(robot, q); }, kBatches, hits);
            const double fcl = median_ns(positions, [&](const auto& q) { return plain.collides(q); }, 5, plain_hits);
            std::printf("%-16s %-15s margin %.2f  environment %8.0f ns  plain FCL %9.0f ns  ratio %6.1fx  (in collision %d / %d, FCL %d)\n",
                        model, scene.name, margin, ours, fcl, fcl / ours, hits, kPositions, plain_hits);
        }
    }
    // Straight segments between free positions, checked every kSegmentResolution.
    Environment env(robot);
    for (const auto& obstacle : scenes[0].obstacles) env.add_obstacle(obstacle);
    std::vector<std::vector<double>> free;
    for (const auto& q : positions) {
        if (!env.check_collision(robot, q)) free.push_back(q);
    }
    std::size_t checks = 0;
    std::size_t valid = 0;
    const auto start = Clock::now();
    std::vector<double> q(lo.size());
    for (std::size_t i = 0; i + 1 < free.size(); ++i) {
        const auto& a = free[i];
        const auto& b = free[i + 1];
        double largest = 0.0;
        for (std::size_t k = 0; k < a.size(); ++k) largest = std::max(largest, std::fabs(b[k] - a[k]));
        const int steps = std::max(1, static_cast<int>(std::ceil(largest / kSegmentResolution)));
        bool ok = true;
        for (int s = 1; s < steps && ok; ++s) {
            const double t = static_cast<double>(s) / steps;
            for (std::size_t k = 0; k < a.size(); ++k) q[k] = a[k] + t * (b[k] - a[k]);
            ++checks;
            ok = !env.check_collision(robot, q);
        }
        valid += ok;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("%-16s segments at %.2f rad: %zu segments (%zu free), %.1f us per segment, %.0f ns per check\n", model,
                kSegmentResolution, free.size() - 1, valid, ns / 1000.0 / static_cast<double>(free.size() - 1),
                ns / static_cast<double>(checks));
}

}  // namespace

int main() {
    run("UniversalUR5e");
    run("FrankaPanda");
    return 0;
}
