// Robot bodies: built from an arm's link obstacles, end effector and item,
// their self-collision pairs, and their placement at a joint position.

#include "world.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "../kinematics/model_data.hpp"

namespace morvek::collision {

namespace {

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

void World::build_bodies(RobotModel& model) const {
    model.arms.clear();
    model.bodies.clear();
    std::size_t offset = 0;
    std::size_t frame_offset = 0;
    for (auto arm = model.robot->next_arm(nullptr); arm; arm = model.robot->next_arm(arm)) {
        Arm entry{arm, arm->chain(), iso(arm->link_frames.empty() ? arm->base() : arm->link_frames.front()),
                  offset, arm->chain().dof(), frame_offset};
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
                if (data && data->dof == static_cast<int>(arm.chain().dof()) && data->chain_size > 0) {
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
        std::mt19937 random(kSelfSeed);
        const std::vector<double> lower = model->robot->min_position();
        const std::vector<double> upper = model->robot->max_position();
        std::vector<double> q(lower.size());
        std::vector<PlacedBody> placed;
        for (int sample = 0; sample < kSelfSamples; ++sample) {
            for (std::size_t k = 0; k < q.size(); ++k) {
                const double lo = std::isfinite(lower[k]) ? lower[k] : -M_PI;
                const double hi = std::isfinite(upper[k]) ? upper[k] : M_PI;
                q[k] = lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(random);
            }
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

}  // namespace morvek::collision
