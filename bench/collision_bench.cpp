// Collision check timings: a six-axis and a seven-axis arm at random joint
// positions against 10 and 100 primitives and a cloud of 10,000 points, with
// and without a safety margin, and a straight joint-space segment; each side
// by side with a plain FCL check of the same scene: a dynamic AABB tree of the
// obstacles against the arm's link capsules (a distance query where there is
// a margin), then the same self-collision pairs. The batch checks (several
// configurations per call in SIMD lanes, on every path this CPU runs) are
// timed in the same run on the free configurations and on free 1-rad edges,
// against the single check and plain FCL. Run by hand: build/collision_bench.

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

#include "../motion/src/collision/batch/batch.hpp"
#include "../motion/src/collision/world.hpp"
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

// Median over `batches` runs of the time of one run [ns].
template <typename Run>
double median_run_ns(int batches, Run&& run) {
    std::vector<double> times;
    for (int b = 0; b < batches; ++b) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + batches / 2, times.end());
    return times[static_cast<std::size_t>(batches / 2)];
}

// Median over batches of the mean time per call [ns].
template <typename Check>
double median_ns(const std::vector<std::vector<double>>& positions, Check&& check, int batches, int& hits) {
    const double ns = median_run_ns(batches, [&] {
        int count = 0;
        for (const auto& q : positions) count += check(q);
        hits = count;
    });
    return ns / static_cast<double>(positions.size());
}

using collision::batch::Path;
constexpr Path kPaths[] = {Path::generic, Path::avx2, Path::avx512};

// The batch checks of one scene against the single check and plain FCL, on
// its free configurations (no early exit: every one is checked whole) and on
// free straight edges of 1 rad (the largest joint step) at kSegmentResolution.
void run_batches(const char* model, const char* scene_name, const std::shared_ptr<Robot>& robot,
                 const std::vector<std::shared_ptr<Obstacle>>& obstacles, double margin,
                 const std::vector<std::vector<double>>& positions, std::mt19937& random) {
    collision::World world;
    world.margin = margin;
    world.add_robot(robot);
    world.set_obstacles(obstacles);
    const auto exact = [&](const std::vector<double>& q) { return world.robot_collides(robot.get(), q); };
    std::vector<std::vector<double>> free;
    for (const auto& q : positions) {
        if (!exact(q)) free.push_back(q);
    }
    std::vector<double> flat;
    for (const auto& q : free) flat.insert(flat.end(), q.begin(), q.end());
    PlainFcl plain(*std::dynamic_pointer_cast<RobotArm>(robot), obstacles, margin);
    int hits = 0;
    const double single = median_ns(free, exact, kBatches, hits);
    const double fcl = median_ns(free, [&](const auto& q) { return plain.collides(q); }, 5, hits);
    const auto model_data = collision::batch::build_model(world, *robot);
    std::printf("%-16s %-15s margin %.2f  %zu free configurations: single %5.0f ns, plain FCL %5.0f ns\n", model,
                scene_name, margin, free.size(), single, fcl);
    for (Path path : kPaths) {
        if (!collision::batch::supported(path)) continue;
        collision::batch::Validator batch(model_data, exact, path);
        bool ok = true;
        const double ns = median_run_ns(kBatches, [&] { ok &= batch.configs_free(flat.data(), free.size()); }) /
                          static_cast<double>(free.size());
        std::printf("    batch %-7s %6.1f ns a configuration  %5.1fx single  %6.1fx plain FCL%s\n",
                    collision::batch::to_string(path), ns, single / ns, fcl / ns, ok ? "" : "  (WRONG: not free)");
    }

    // Free edges of 1 rad from free configurations, in random directions.
    std::vector<std::pair<std::vector<double>, std::vector<double>>> edges;
    std::normal_distribution<double> normal;
    const auto on_edge = [](const std::vector<double>& a, const std::vector<double>& b, int k, int n) {
        std::vector<double> q = k == n ? b : a;
        for (std::size_t j = 0; k > 0 && k < n && j < q.size(); ++j) q[j] = a[j] + (double(k) / n) * (b[j] - a[j]);
        return q;
    };
    const int steps = static_cast<int>(std::ceil(1.0 / kSegmentResolution));
    for (std::size_t i = 0; i < free.size() && edges.size() < 100; ++i) {
        std::vector<double> q1 = free[i];
        std::vector<double> direction(q1.size());
        double largest = 0.0;
        for (double& d : direction) largest = std::max(largest, std::fabs(d = normal(random)));
        for (std::size_t j = 0; j < q1.size(); ++j) q1[j] += direction[j] / largest;
        bool edge_free = true;
        for (int k = 0; k <= steps && edge_free; ++k) edge_free = !exact(on_edge(free[i], q1, k, steps));
        if (edge_free) edges.emplace_back(free[i], q1);
    }
    if (edges.empty()) return;
    const double single_edge = median_run_ns(5, [&] {
        for (const auto& [a, b] : edges) {
            for (int k = 0; k <= steps && !exact(on_edge(a, b, k, steps)); ++k) {
            }
        }
    }) / static_cast<double>(edges.size());
    std::printf("%-16s %-15s margin %.2f  %zu free 1-rad edges at %.2f rad (%d configurations): single %6.1f us\n", model,
                scene_name, margin, edges.size(), kSegmentResolution, steps + 1, single_edge / 1000.0);
    for (Path path : kPaths) {
        if (!collision::batch::supported(path)) continue;
        collision::batch::Validator batch(model_data, exact, path);
        bool ok = true;
        const double ns = median_run_ns(kBatches, [&] {
            for (const auto& [a, b] : edges) ok &= batch.edge_free(a, b, kSegmentResolution);
        }) / static_cast<double>(edges.size());
        std::printf("    batch %-7s %6.2f us an edge  %5.1fx single%s\n", collision::batch::to_string(path),
                    ns / 1000.0, single_edge / ns, ok ? "" : "  (WRONG: not free)");
    }
}

void run(const char* model) {
    std::mt19937 random(42);
    auto robot = Robot::from_model(model);
    auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
    std::vector<std::vector<double>> positions;
    const auto lo = robot->min_position();
    const auto hi = robot->max_position();
    for (int i = 0; i < kPositions; ++i) {
        std::vector<double> q(lo.size());
        for (std::size_t k = 0; k < q.size(); ++k) {
            q[k] = std::uniform_real_distribution<double>(std::max(lo[k], -M_PI), std::min(hi[k], M_PI))(random);
        }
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
    for (float margin : {0.0f, 0.02f}) {
        run_batches(model, scenes[0].name, robot, scenes[0].obstacles, margin, positions, random);
    }
    run_batches(model, scenes[1].name, robot, scenes[1].obstacles, 0.0, positions, random);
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
    // The same segments through the batch edge check (both ends included), coarse to fine.
    collision::World world;
    world.add_robot(robot);
    world.set_obstacles(scenes[0].obstacles);
    const auto model_data = collision::batch::build_model(world, *robot);
    for (Path path : kPaths) {
        if (!collision::batch::supported(path)) continue;
        collision::batch::Validator batch(
            model_data, [&](const std::vector<double>& x) { return world.robot_collides(robot.get(), x); }, path);
        std::size_t batch_valid = 0;
        const double batch_ns = median_run_ns(5, [&] {
            batch_valid = 0;
            for (std::size_t i = 0; i + 1 < free.size(); ++i) {
                batch_valid += batch.edge_free(free[i], free[i + 1], kSegmentResolution);
            }
        });
        std::printf("    batch %-7s %6.2f us per segment (%zu free)  %5.1fx single\n", collision::batch::to_string(path),
                    batch_ns / 1000.0 / static_cast<double>(free.size() - 1), batch_valid, ns / batch_ns);
    }
}

}  // namespace

int main() {
    run("UniversalUR5e");
    run("FrankaPanda");
    return 0;
}
