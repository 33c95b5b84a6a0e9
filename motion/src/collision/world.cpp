#include "world.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <morvek/error.hpp>
#include <morvek/sampler.hpp>

#include "../kinematics/model_data.hpp"

namespace morvek::collision {

namespace {

using Iso = Eigen::Isometry3d;

Iso iso(const Frame& frame) { return Iso(frame.matrix()); }

std::shared_ptr<fcl::CollisionGeometryd> convex_geometry(const Convex& convex) {
    if (convex.vertices.empty()) return nullptr;
    auto vertices = std::make_shared<std::vector<Vec3>>(convex.vertices.begin(), convex.vertices.end());
    auto faces = std::make_shared<std::vector<int>>();
    faces->reserve(4 * convex.triangles.size());
    for (const auto& triangle : convex.triangles) {
        faces->push_back(3);
        for (std::size_t index : triangle) faces->push_back(static_cast<int>(index));
    }
    return std::make_shared<fcl::Convexd>(vertices, static_cast<int>(convex.triangles.size()), faces);
}

void add_piece(std::vector<Piece>& pieces, std::shared_ptr<fcl::CollisionGeometryd> geometry,
               const Iso& pose = Iso::Identity()) {
    if (geometry) pieces.push_back({std::move(geometry), pose});
}

// The boxes of a depth map: each cell from its depth down to max_depth,
// in the obstacle's frame (z is the depth). Cells beyond max_depth or
// without a finite depth are empty.
void add_depth_map(std::vector<Piece>& pieces, const DepthMap& map) {
    const std::size_t rows = map.depths.size();
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t columns = map.depths[i].size();
        const double dx = static_cast<double>(map.x) / static_cast<double>(rows);
        const double dy = static_cast<double>(map.y) / static_cast<double>(columns);
        for (std::size_t j = 0; j < columns; ++j) {
            const double depth = map.depths[i][j];
            const double bottom = map.max_depth;
            if (!std::isfinite(depth) || !(depth < bottom)) continue;
            Iso pose = Iso::Identity();
            pose.translation() = Vec3(-0.5 * map.x + (static_cast<double>(i) + 0.5) * dx,
                                      -0.5 * map.y + (static_cast<double>(j) + 0.5) * dy, 0.5 * (depth + bottom));
            add_piece(pieces, std::make_shared<fcl::Boxd>(dx, dy, bottom - depth), pose);
        }
    }
}

// Objects for the pieces, placed at `pose` (world from obstacle).
std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects_of(const std::vector<Piece>& pieces, const Iso& pose) {
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
    objects.reserve(pieces.size());
    for (const Piece& piece : pieces) {
        auto object = std::make_unique<fcl::CollisionObjectd>(piece.geometry, pose * piece.pose);
        object->computeAABB();
        objects.push_back(std::move(object));
    }
    return objects;
}

// A point as an FCL object, for the FCL checks of point clouds.
fcl::CollisionObjectd& point_object(const Vec3& p) {
    thread_local fcl::CollisionObjectd object(std::make_shared<fcl::Sphered>(0.0));
    object.setTranslation(p);
    object.computeAABB();
    return object;
}

bool boxes_overlap(const Vec3& lo1, const Vec3& hi1, const Vec3& lo2, const Vec3& hi2, double grow) {
    return lo1.x() - grow <= hi2.x() && lo2.x() <= hi1.x() + grow && lo1.y() - grow <= hi2.y() &&
           lo2.y() <= hi1.y() + grow && lo1.z() - grow <= hi2.z() && lo2.z() <= hi1.z() + grow;
}

int link_of(const Obstacle& obstacle, std::size_t index) {
    if (auto value = obstacle.get_parameter("link")) {
        try {
            return std::stoi(*value);
        } catch (const std::exception&) {
        }
    }
    return static_cast<int>(index);
}

constexpr int kSelfSamples = 300;
constexpr std::uint32_t kSelfSeed = 20240611u;

}  // namespace

std::vector<Piece> pieces_of(const ObstacleShape& shape) {
    std::vector<Piece> pieces;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Box>) {
                add_piece(pieces, std::make_shared<fcl::Boxd>(value.x, value.y, value.z));
            } else if constexpr (std::is_same_v<T, Capsule>) {
                add_piece(pieces, std::make_shared<fcl::Capsuled>(value.radius, value.length));
            } else if constexpr (std::is_same_v<T, Cylinder>) {
                add_piece(pieces, std::make_shared<fcl::Cylinderd>(value.radius, value.length));
            } else if constexpr (std::is_same_v<T, Sphere>) {
                add_piece(pieces, std::make_shared<fcl::Sphered>(value.radius));
            } else if constexpr (std::is_same_v<T, Convex>) {
                add_piece(pieces, convex_geometry(value));
            } else if constexpr (std::is_same_v<T, ConvexVector>) {
                for (const Convex& convex : value) add_piece(pieces, convex_geometry(convex));
            } else if constexpr (std::is_same_v<T, MeshFile>) {
                for (const Convex& convex : value.convexes) add_piece(pieces, convex_geometry(convex));
            } else if constexpr (std::is_same_v<T, DepthMap>) {
                add_depth_map(pieces, value);
            }
        },
        shape);
    return pieces;
}

bool fcl_within(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b, double margin) {
    fcl::CollisionRequestd request;
    fcl::CollisionResultd result;
    if (fcl::collide(&a, &b, request, result) > 0) return true;
    if (!(margin > 0.0)) return false;
    fcl::DistanceRequestd distance_request;
    fcl::DistanceResultd distance_result;
    fcl::distance(&a, &b, distance_request, distance_result);
    return distance_result.min_distance <= margin;
}

// --- Items ---------------------------------------------------------------------------------

void build_item(Item& item, const Obstacle& obstacle) {
    item.source = &obstacle;
    item.margin = obstacle.safety_margin;
    item.pose = iso(obstacle.origin);
    item.rotation_t = item.pose.linear().transpose();
    item.cloud.reset();
    item.objects.clear();
    const Vec3 c = item.pose.translation();
    const Vec3 z = item.pose.linear().col(2);
    Vec3 lo = c;
    Vec3 hi = c;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Sphere>) {
                item.kind = Item::Kind::sphere;
                item.a = item.b = c;
                item.radius = value.radius;
                lo = c.array() - item.radius;
                hi = c.array() + item.radius;
            } else if constexpr (std::is_same_v<T, Capsule> || std::is_same_v<T, Cylinder>) {
                item.kind = std::is_same_v<T, Capsule> ? Item::Kind::capsule : Item::Kind::cylinder;
                const double half = 0.5 * static_cast<double>(value.length);
                item.a = c - half * z;
                item.b = c + half * z;
                item.radius = value.radius;
                lo = item.a.cwiseMin(item.b).array() - item.radius;
                hi = item.a.cwiseMax(item.b).array() + item.radius;
                if constexpr (std::is_same_v<T, Cylinder>) {
                    // The capsule inside the cylinder: as wide, its axis shorter by a radius each end.
                    item.inner_radius = std::min<double>(value.radius, half);
                    const double inner_half = std::max(0.0, half - item.inner_radius);
                    item.inner_a = c - inner_half * z;
                    item.inner_b = c + inner_half * z;
                }
            } else if constexpr (std::is_same_v<T, Box>) {
                item.kind = Item::Kind::box;
                item.half = Vec3(value.x, value.y, value.z) * 0.5;
                item.radius = item.half.norm();
                const Vec3 extent = item.pose.linear().cwiseAbs() * item.half;
                lo = c - extent;
                hi = c + extent;
            } else if constexpr (std::is_same_v<T, PointCloud>) {
                item.kind = Item::Kind::cloud;
                std::vector<Vec3> points;
                points.reserve(value.points.size());
                for (const auto& p : value.points) points.push_back(item.pose * Vec3(p[0], p[1], p[2]));
                auto tree = std::make_shared<PointTree>(std::move(points));
                lo = tree->lower();
                hi = tree->upper();
                item.cloud = std::move(tree);
            } else {
                item.kind = Item::Kind::general;
            }
        },
        obstacle.collision);
    if (item.kind != Item::Kind::cloud) item.objects = objects_of(pieces_of(obstacle.collision), item.pose);
    if (item.kind == Item::Kind::general) {
        bool first = true;
        for (const auto& object : item.objects) {
            const Vec3 olo = object->getAABB().min_;
            const Vec3 ohi = object->getAABB().max_;
            lo = first ? olo : lo.cwiseMin(olo);
            hi = first ? ohi : hi.cwiseMax(ohi);
            first = false;
        }
        if (first) {
            // Nothing to collide with: bounds no body can reach.
            lo = Vec3::Constant(std::numeric_limits<double>::infinity());
            hi = -lo;
        }
    }
    item.lo = lo.array() - item.margin;
    item.hi = hi.array() + item.margin;
}

}  // namespace morvek::collision

namespace morvek::collision {

// --- Narrow phase --------------------------------------------------------------------------

namespace {

bool fcl_body_item(const PlacedBody& body, double margin, const Item& item) {
    if (item.kind == Item::Kind::cloud) {
        const Vec3 lo = body.lo.array() - margin;
        const Vec3 hi = body.hi.array() + margin;
        return item.cloud->any_in_box(lo, hi, [&](const Vec3& p) {
            fcl::CollisionObjectd& point = point_object(p);
            for (const auto& object : body.fcl_objects()) {
                if (fcl_within(*object, point, margin)) return true;
            }
            return false;
        });
    }
    for (const auto& x : body.fcl_objects()) {
        for (const auto& y : item.objects) {
            if (!boxes_overlap(x->getAABB().min_, x->getAABB().max_, y->getAABB().min_, y->getAABB().max_, margin)) {
                continue;
            }
            if (fcl_within(*x, *y, margin)) return true;
        }
    }
    return false;
}

}  // namespace

bool body_hits_item(const PlacedBody& body, double margin, const Item& item, Engine engine) {
    margin += item.margin;
    if (engine == Engine::fcl || !body.is_segment) return fcl_body_item(body, margin, item);
    const Segment& s = body.segment;
    switch (item.kind) {
        case Item::Kind::sphere:
        case Item::Kind::capsule: {
            const double reach = s.radius + item.radius + margin;
            return segment_segment_sq(s.a, s.b, item.a, item.b) <= reach * reach;
        }
        case Item::Kind::box: {
            // Beyond the box's circumscribed sphere: free without the exact distance.
            const double outer = s.radius + margin + item.radius;
            if (point_segment_sq(item.pose.translation(), s.a, s.b) > outer * outer) return false;
            const Vec3 a = item.rotation_t * (s.a - item.pose.translation());
            const Vec3 b = item.rotation_t * (s.b - item.pose.translation());
            const double reach = s.radius + margin;
            return segment_box_sq(a, b, item.half) <= reach * reach;
        }
        case Item::Kind::cylinder: {
            // Between the inscribed capsule and the enclosing one the closed
            // forms cannot decide; FCL does.
            const double outer = s.radius + item.radius + margin;
            if (segment_segment_sq(s.a, s.b, item.a, item.b) > outer * outer) return false;
            const double inner = s.radius + item.inner_radius + margin;
            if (segment_segment_sq(s.a, s.b, item.inner_a, item.inner_b) <= inner * inner) return true;
            return fcl_body_item(body, margin, item);
        }
        case Item::Kind::cloud:
            return item.cloud->near_segment(s.a, s.b, s.radius + margin);
        case Item::Kind::general:
            break;
    }
    return fcl_body_item(body, margin, item);
}

bool bodies_touch(const PlacedBody& x, const PlacedBody& y, double margin, Engine engine) {
    if (!boxes_overlap(x.lo, x.hi, y.lo, y.hi, margin)) return false;
    if (engine == Engine::fast && x.is_segment && y.is_segment) {
        const double reach = x.segment.radius + y.segment.radius + margin;
        return segment_segment_sq(x.segment.a, x.segment.b, y.segment.a, y.segment.b) <= reach * reach;
    }
    for (const auto& a : x.fcl_objects()) {
        for (const auto& b : y.fcl_objects()) {
            if (fcl_within(*a, *b, margin)) return true;
        }
    }
    return false;
}

// --- Robots --------------------------------------------------------------------------------

RobotModel* World::find(const Robot* robot) {
    for (RobotModel& model : robots_) {
        if (model.robot.get() == robot) return &model;
    }
    return nullptr;
}

void World::add_robot(const std::shared_ptr<Robot>& robot) {
    robots_.emplace_back();
    robots_.back().robot = robot;
    refresh_robot(robot.get());
}

namespace {

Body body_of(const Obstacle& obstacle, std::size_t arm, int link, const Iso& offset) {
    Body body;
    body.arm = arm;
    body.link = link;
    body.margin = obstacle.safety_margin;
    const Iso pose = offset * iso(obstacle.origin);
    if (const auto* capsule = std::get_if<Capsule>(&obstacle.collision)) {
        body.segment = true;
        const Vec3 half = pose.linear().col(2) * (0.5 * static_cast<double>(capsule->length));
        body.a = pose.translation() - half;
        body.b = pose.translation() + half;
        body.radius = capsule->radius;
    } else if (const auto* sphere = std::get_if<Sphere>(&obstacle.collision)) {
        body.segment = true;
        body.a = body.b = pose.translation();
        body.radius = sphere->radius;
    }
    body.pieces = pieces_of(obstacle.collision);
    for (Piece& piece : body.pieces) piece.pose = pose * piece.pose;
    return body;
}

}  // namespace

void World::build_bodies(RobotModel& model) const {
    model.arms.clear();
    model.bodies.clear();
    std::size_t offset = 0;
    std::size_t frame_offset = 0;
    for (auto arm = model.robot->next_arm(nullptr); arm; arm = model.robot->next_arm(arm)) {
        KinematicChain chain = arm->chain();  // a copy: the scene keeps it
        const std::size_t dof = chain.dof();
        Arm entry{arm, std::move(chain), iso(arm->link_frames.empty() ? arm->base() : arm->link_frames.front()),
                  offset, dof, frame_offset};
        const std::size_t index = model.arms.size();
        for (std::size_t k = 0; k < arm->link_obstacles.size(); ++k) {
            const Obstacle& obstacle = arm->link_obstacles[k];
            if (!obstacle.for_collision) continue;
            const int link = link_of(obstacle, k);
            if (link < 0 || link > static_cast<int>(entry.dof)) continue;
            model.bodies.push_back(body_of(obstacle, index, link, Iso::Identity()));
        }
        const int flange = static_cast<int>(entry.dof) + 1;
        if (auto tool = arm->end_effector(); tool && tool->for_collision) {
            model.bodies.push_back(body_of(*tool, index, flange, Iso::Identity()));
        }
        if (auto item = arm->item(); item && item->for_collision) {
            model.bodies.push_back(body_of(*item, index, flange + 1, Iso::Identity()));
        }
        offset += entry.dof;
        frame_offset += entry.dof + 3;
        model.arms.push_back(std::move(entry));
    }
}

void World::refresh_robot(const Robot* robot) {
    RobotModel* model = find(robot);
    if (!model) return;
    // Placed bodies point at the bodies and hold objects of their pieces.
    model->current.clear();
    placed_.clear();
    build_bodies(*model);

    // Candidate pairs: bodies of different arms, and of one arm unless
    // neighbours. The model table lists the link pairs that always touch for
    // the predefined models; every other pair (custom robots, tools, items,
    // two arms) is dropped when it touches in every one of a few hundred
    // random configurations, which only a pair touching by construction does.
    model->self_pairs.clear();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sampled;
    for (std::uint32_t i = 0; i < model->bodies.size(); ++i) {
        for (std::uint32_t j = i + 1; j < model->bodies.size(); ++j) {
            const Body& x = model->bodies[i];
            const Body& y = model->bodies[j];
            if (x.arm == y.arm && std::abs(x.link - y.link) <= 1) continue;
            bool table = false;
            bool listed = false;
            if (x.arm == y.arm && x.link <= static_cast<int>(model->arms[x.arm].dof) &&
                y.link <= static_cast<int>(model->arms[x.arm].dof)) {
                const RobotArm& arm = *model->arms[x.arm].arm;
                const model_data::ModelData* data = model_data::find_model(arm.model);
                if (data && data->dof == static_cast<int>(model->arms[x.arm].dof) && data->chain_size > 0) {
                    table = true;
                    for (std::size_t c = 0; c < data->contacts_size; ++c) {
                        const auto& pair = data->contacts[c];
                        if ((pair.first == x.link && pair.second == y.link) ||
                            (pair.first == y.link && pair.second == x.link)) {
                            listed = true;
                        }
                    }
                }
            }
            if (listed) continue;
            (table ? model->self_pairs : sampled).emplace_back(i, j);
        }
    }
    if (!sampled.empty()) {
        std::vector<bool> always(sampled.size(), true);
        JointSampler random(kSelfSeed);
        const std::vector<double> lower = model->robot->min_position();
        const std::vector<double> upper = model->robot->max_position();
        std::vector<double> q(lower.size());
        std::vector<PlacedBody> placed;
        for (int sample = 0; sample < kSelfSamples; ++sample) {
            random.sample(lower.data(), upper.data(), q.size(), q.data());
            place(*model, q, placed);
            for (std::size_t p = 0; p < sampled.size(); ++p) {
                if (always[p] && !bodies_touch(placed[sampled[p].first], placed[sampled[p].second], 0.0, engine)) {
                    always[p] = false;
                }
            }
        }
        for (std::size_t p = 0; p < sampled.size(); ++p) {
            if (!always[p]) model->self_pairs.push_back(sampled[p]);
        }
        std::sort(model->self_pairs.begin(), model->self_pairs.end());
    }
    place_robot(robot);
}

void World::place_robot(const Robot* robot) {
    RobotModel* model = find(robot);
    if (!model) return;
    std::vector<double> q;
    for (Arm& arm : model->arms) {
        const std::vector<double>& position = arm.arm->joint_position();
        q.insert(q.end(), position.begin(), position.end());
    }
    place(*model, q, model->current);
}

void World::place(RobotModel& model, const std::vector<double>& q, std::vector<PlacedBody>& out) {
    std::size_t frame_count = 0;
    for (const Arm& arm : model.arms) frame_count += arm.dof + 3;
    frames_.resize(frame_count);
    for (const Arm& arm : model.arms) {
        arm_q_.assign(q.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                      q.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof));
        arm.chain.link_frames(arm_q_, chain_frames_);
        frames_[arm.frame_offset] = arm.base;
        for (std::size_t k = 0; k < chain_frames_.size(); ++k) {
            Iso& frame = frames_[arm.frame_offset + 1 + k];
            frame.linear() = chain_frames_[k].linear();
            frame.translation() = chain_frames_[k].translation();
        }
    }
    if (out.size() != model.bodies.size()) {
        out.clear();
        out.resize(model.bodies.size());
    }
    for (std::size_t i = 0; i < model.bodies.size(); ++i) {
        const Body& body = model.bodies[i];
        PlacedBody& placed = out[i];
        const Iso& frame = frames_[model.arms[body.arm].frame_offset + static_cast<std::size_t>(body.link)];
        placed.is_segment = body.segment;
        if (body.segment) {
            placed.segment.a.noalias() = frame.linear() * body.a + frame.translation();
            placed.segment.b.noalias() = frame.linear() * body.b + frame.translation();
            placed.segment.radius = body.radius;
            placed.lo = placed.segment.a.cwiseMin(placed.segment.b).array() - body.radius;
            placed.hi = placed.segment.a.cwiseMax(placed.segment.b).array() + body.radius;
        }
        if (placed.body != &body) placed.objects.clear();
        placed.body = &body;
        placed.frame = frame;
        placed.objects_placed = false;
        if (!body.segment) {
            // Bounds from the FCL objects.
            bool first = true;
            for (const auto& object : placed.fcl_objects()) {
                const Vec3 lo = object->getAABB().min_;
                const Vec3 hi = object->getAABB().max_;
                placed.lo = first ? lo : placed.lo.cwiseMin(lo);
                placed.hi = first ? hi : placed.hi.cwiseMax(hi);
                first = false;
            }
            if (first) {
                placed.lo = Vec3::Constant(std::numeric_limits<double>::infinity());
                placed.hi = -placed.lo;
            }
        }
    }
}

const std::vector<std::unique_ptr<fcl::CollisionObjectd>>& PlacedBody::fcl_objects() const {
    if (objects_placed || !body) return objects;
    if (objects.size() != body->pieces.size()) {
        objects.clear();
        for (const Piece& piece : body->pieces) {
            objects.push_back(std::make_unique<fcl::CollisionObjectd>(piece.geometry));
        }
    }
    for (std::size_t p = 0; p < body->pieces.size(); ++p) {
        objects[p]->setTransform(frame * body->pieces[p].pose);
        objects[p]->computeAABB();
    }
    objects_placed = true;
    return objects;
}

// --- Obstacles -----------------------------------------------------------------------------

void World::add_obstacle(const std::shared_ptr<Obstacle>& obstacle) {
    if (!obstacle->for_collision) return;
    items_.emplace_back();
    build_item(items_.back(), *obstacle);
    update_bounds();
}

void World::remove_obstacle(const Obstacle* obstacle) {
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& item) { return item.source == obstacle; }),
                 items_.end());
    update_bounds();
}

void World::refresh_obstacle(const Obstacle* obstacle) {
    for (Item& item : items_) {
        if (item.source == obstacle) build_item(item, *obstacle);
    }
    update_bounds();
}

void World::set_obstacles(const std::vector<std::shared_ptr<Obstacle>>& obstacles) {
    items_.clear();
    for (const auto& obstacle : obstacles) {
        if (!obstacle->for_collision) continue;
        items_.emplace_back();
        build_item(items_.back(), *obstacle);
    }
    update_bounds();
}

void World::replace_robots() {
    for (RobotModel& model : robots_) place_robot(model.robot.get());
}

void World::update_bounds() {
    const std::size_t n = items_.size();
    for (auto* values : {&lo_x_, &lo_y_, &lo_z_, &hi_x_, &hi_y_, &hi_z_}) values->resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        lo_x_[i] = items_[i].lo.x();
        lo_y_[i] = items_[i].lo.y();
        lo_z_[i] = items_[i].lo.z();
        hi_x_[i] = items_[i].hi.x();
        hi_y_[i] = items_[i].hi.y();
        hi_z_[i] = items_[i].hi.z();
    }
    candidates_.reserve(n);
}

// --- Queries -------------------------------------------------------------------------------

bool World::robot_collides(const Robot* robot, const std::vector<double>& q) {
    RobotModel* model = find(robot);
    if (!model) return false;
    place(*model, q, placed_);

    // Broad phase: the items whose bounds meet those of the whole robot
    // (grown by the largest margin), tested over plain arrays; then per body.
    double grow = this->margin;
    Vec3 rlo = Vec3::Constant(std::numeric_limits<double>::infinity());
    Vec3 rhi = -rlo;
    for (std::size_t b = 0; b < placed_.size(); ++b) {
        grow = std::max(grow, this->margin + model->bodies[b].margin);
        rlo = rlo.cwiseMin(placed_[b].lo);
        rhi = rhi.cwiseMax(placed_[b].hi);
    }
    const double lx = rlo.x() - grow, ly = rlo.y() - grow, lz = rlo.z() - grow;
    const double hx = rhi.x() + grow, hy = rhi.y() + grow, hz = rhi.z() + grow;
    const std::size_t n = items_.size();
    candidates_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const bool overlap = (lo_x_[i] <= hx) & (lx <= hi_x_[i]) & (lo_y_[i] <= hy) & (ly <= hi_y_[i]) &
                             (lo_z_[i] <= hz) & (lz <= hi_z_[i]);
        if (overlap) candidates_.push_back(static_cast<std::uint32_t>(i));
    }
    for (std::size_t b = 0; b < placed_.size() && !candidates_.empty(); ++b) {
        const PlacedBody& body = placed_[b];
        const double margin = this->margin + model->bodies[b].margin;
        for (std::uint32_t i : candidates_) {
            const Item& item = items_[i];
            if (!boxes_overlap(body.lo, body.hi, item.lo, item.hi, margin)) continue;
            if (body_hits_item(body, margin, item, engine)) return true;
        }
    }
    for (const auto& [i, j] : model->self_pairs) {
        if (bodies_touch(placed_[i], placed_[j], 0.0, engine)) return true;
    }
    for (const RobotModel& other : robots_) {
        if (&other == model) continue;
        for (std::size_t b = 0; b < placed_.size(); ++b) {
            for (std::size_t c = 0; c < other.current.size(); ++c) {
                const double margin = this->margin + model->bodies[b].margin + other.bodies[c].margin;
                if (bodies_touch(placed_[b], other.current[c], margin, engine)) return true;
            }
        }
    }
    return false;
}

}  // namespace morvek::collision
