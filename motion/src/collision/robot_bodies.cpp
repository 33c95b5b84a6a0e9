// Robot bodies: built from an arm's link obstacles, end effector and item,
// their self-collision pairs, and their placement at a joint position.

#include "world.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <morvek/error.hpp>
#include <morvek/sampler.hpp>

#include "../robots/self_pairs.hpp"

namespace morvek::collision {

namespace {

// The link a carried obstacle rides on is the integer that std::stoi reads from its "link"
// parameter. Without a readable one it is the obstacle's index: obstacle 2 with no parameter rides
// on link 2. Both stoi errors derive from std::exception, so an out-of-range value also falls back
// to the index.
int link_of(const Obstacle& obstacle, std::size_t index) {
    if (auto value = obstacle.get_parameter("link")) {
        try {
            return std::stoi(*value);
        } catch (const std::exception&) {
        }
    }
    return static_cast<int>(index);
}

// Self-pair sampling uses a fixed seed, so one robot yields the same self pairs on every build.
constexpr int kSelfSamples = 300;
constexpr std::uint32_t kSelfSeed = 20240611u;

// A robot's body holds an FCL box per cell of a depth map (bodies are
// placed and checked through FCL): a few hundred bytes a cell, so few cells.
constexpr std::size_t kBodyCells = 65536;

// Turns a carried obstacle into a body in its link's frame. Capsules and spheres also get a
// segment form, with a sphere being a zero-length segment. Every body gets FCL pieces and one
// axis-aligned box around them, which place() moves into the world.
Body body_of(const Obstacle& obstacle, std::size_t arm, int link, const Iso& offset) {
    if (const auto* map = std::get_if<DepthMap>(&obstacle.collision)) {
        std::size_t cells = 0;
        for (const auto& row : map->depths) cells += row.size();
        if (cells > kBodyCells) {
            throw MorvekError("environment", "A depth map of a robot (link, end effector or item) may hold at most " +
                                                 std::to_string(kBodyCells) + " cells, got " + std::to_string(cells) + ".");
        }
    }
    Body body;
    body.arm = arm;
    body.link = link;
    body.margin = obstacle.safety_margin;
    const Iso pose = offset * iso(obstacle.origin);
    if (const auto* capsule = std::get_if<Capsule>(&obstacle.collision)) {
        body.segment = true;
        // The capsule's axis is the pose's z column, with the ends half the length either side of
        // the origin. A length-0.4 capsule at z = 1 spans z = 0.8 to 1.2.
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
    Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity());
    Vec3 hi = -lo;
    for (Piece& piece : body.pieces) {
        piece.pose = pose * piece.pose;
        // The piece's own box, turned into the link's frame.
        piece.geometry->computeLocalAABB();
        const fcl::AABBd& local = piece.geometry->aabb_local;
        const Vec3 center = piece.pose * local.center();
        // The half-size of a rotated box is the absolute rotation times its half extents. A half
        // size of (1, 0, 0) turned 90 degrees about z covers (0, 1, 0).
        const Vec3 extent = piece.pose.linear().cwiseAbs() * (0.5 * (local.max_ - local.min_));
        lo = lo.cwiseMin(center - extent);
        hi = hi.cwiseMax(center + extent);
    }
    // With no pieces, the box fields keep Body's defaults, and place() uses the box only when
    // box_half.x() is not negative.
    if (!body.pieces.empty()) {
        body.box_center = 0.5 * (lo + hi);
        body.box_half = 0.5 * (hi - lo);
    }
    return body;
}

}  // namespace

// Flattens the robot's arms into one model. Each arm records where its joints start in the robot's
// joint vector (offset) and where its frames start (frame_offset). Each body records its arm index
// and link. Both lists are cleared first, so a rebuild replaces rather than appends.
void build_bodies(RobotModel& model, const Robot& robot) {
    model.arms.clear();
    model.bodies.clear();
    std::size_t offset = 0;
    std::size_t frame_offset = 0;
    for (auto arm = robot.next_arm(nullptr); arm; arm = robot.next_arm(arm)) {
        KinematicChain chain = arm->chain();  // a copy: the scene keeps it
        const std::size_t dof = chain.dof();
        Arm entry{arm, std::move(chain), iso(arm->link_frames.empty() ? arm->base() : arm->link_frames.front()),
                  offset, dof, frame_offset};
        const std::size_t index = model.arms.size();
        for (std::size_t k = 0; k < arm->link_obstacles.size(); ++k) {
            const Obstacle& obstacle = arm->link_obstacles[k];
            if (!obstacle.for_collision) continue;
            const int link = link_of(obstacle, k);
            // Link 0 is the base frame and links 1..dof follow the joints. Obstacles naming any
            // other link are left out without an error.
            if (link < 0 || link > static_cast<int>(entry.dof)) continue;
            model.bodies.push_back(body_of(obstacle, index, link, Iso::Identity()));
        }
        // The end effector rides on link dof + 1 and the item on dof + 2, so a 6-joint arm puts
        // them on links 7 and 8.
        const int flange = static_cast<int>(entry.dof) + 1;
        if (auto tool = arm->end_effector(); tool && tool->for_collision) {
            model.bodies.push_back(body_of(*tool, index, flange, Iso::Identity()));
        }
        if (auto item = arm->item(); item && item->for_collision) {
            model.bodies.push_back(body_of(*item, index, flange + 1, Iso::Identity()));
        }
        offset += entry.dof;
        // Each arm takes dof + 3 frame slots. Two 6-joint arms get frame offsets 0 and 9 and a
        // frame_count of 18.
        frame_offset += entry.dof + 3;
        model.arms.push_back(std::move(entry));
    }
    model.frame_count = frame_offset;
}

void select_self_pairs(RobotModel& model, const Robot& robot, Engine engine) {
    // Candidate pairs: bodies of different arms, and of one arm unless
    // neighbours. A predefined model knows which of its link pairs to skip;
    // every other pair (custom robots, tools, items, two arms) is dropped when
    // it touches in every one of a few hundred random configurations, which
    // only a pair touching by construction does.
    model.self_pairs.clear();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sampled;
    for (std::uint32_t i = 0; i < model.bodies.size(); ++i) {
        for (std::uint32_t j = i + 1; j < model.bodies.size(); ++j) {
            const Body& x = model.bodies[i];
            const Body& y = model.bodies[j];
            // Bodies of one arm on the same or adjacent links are never paired. Examples are the
            // last link and the end effector, or the end effector and the item.
            if (x.arm == y.arm && std::abs(x.link - y.link) <= 1) continue;
            std::optional<bool> skipped;
            const int dof = static_cast<int>(model.arms[x.arm].dof);
            // Only pairs of two links of one arm are asked. An answer of true drops the pair and
            // false keeps it without sampling. A pair left without an answer is sampled.
            if (x.arm == y.arm && x.link <= dof && y.link <= dof) {
                skipped = robots::link_pair_skipped(*model.arms[x.arm].arm, x.link, y.link);
            }
            if (skipped.value_or(false)) continue;
            (skipped ? model.self_pairs : sampled).emplace_back(i, j);
        }
    }
    if (!sampled.empty()) {
        // always[p] stays true only while pair p has touched in every sample so far. The first
        // separated sample clears it, and the pair is not tested again.
        std::vector<bool> always(sampled.size(), true);
        JointSampler random(kSelfSeed);
        const std::vector<double> lower = robot.min_position();
        const std::vector<double> upper = robot.max_position();
        std::vector<double> q(lower.size());
        std::vector<PlacedBody> placed;
        QueryContext context;
        for (int sample = 0; sample < kSelfSamples; ++sample) {
            // Samples span the whole robot's joint limits, and contact is tested with zero margin.
            random.sample(lower.data(), upper.data(), q.size(), q.data());
            context.place(model, q, placed);
            for (std::size_t p = 0; p < sampled.size(); ++p) {
                if (always[p] && !context.bodies_touch(placed[sampled[p].first], placed[sampled[p].second], 0.0, engine)) {
                    always[p] = false;
                }
            }
        }
        for (std::size_t p = 0; p < sampled.size(); ++p) {
            if (!always[p]) model.self_pairs.push_back(sampled[p]);
        }
        // Sorting merges the answered and the sampled pairs into body-index order.
        std::sort(model.self_pairs.begin(), model.self_pairs.end());
    }
}

// Poses every body at the whole robot's joint vector q, taken in arm order. It fills one frame
// table from each arm's chain and then moves each body's segment or box into the world. frames,
// arm_q and chain_frames are scratch members reused between calls. out[i] matches model.bodies[i]
// and points into model, so it is only valid while model lives.
void QueryContext::place(const RobotModel& model, const std::vector<double>& q, std::vector<PlacedBody>& out) {
    frames.resize(model.frame_count);
    for (const Arm& arm : model.arms) {
        arm_q.assign(q.begin() + static_cast<std::ptrdiff_t>(arm.offset),
                     q.begin() + static_cast<std::ptrdiff_t>(arm.offset + arm.dof));
        arm.chain.link_frames(arm_q, chain_frames);
        frames[arm.frame_offset] = arm.base;
        for (std::size_t k = 0; k < chain_frames.size(); ++k) {
            Iso& frame = frames[arm.frame_offset + 1 + k];
            frame.linear() = chain_frames[k].linear();
            frame.translation() = chain_frames[k].translation();
        }
    }
    out.resize(model.bodies.size());
    for (std::size_t i = 0; i < model.bodies.size(); ++i) {
        const Body& body = model.bodies[i];
        PlacedBody& placed = out[i];
        // Link k reads slot frame_offset + k: slot 0 is the base, and chain frame k - 1 sits at
        // slot k.
        const Iso& frame = frames[model.arms[body.arm].frame_offset + static_cast<std::size_t>(body.link)];
        placed.is_segment = body.segment;
        placed.body = &body;
        placed.frame = frame;
        if (body.segment) {
            placed.segment.a.noalias() = frame.linear() * body.a + frame.translation();
            placed.segment.b.noalias() = frame.linear() * body.b + frame.translation();
            placed.segment.radius = body.radius;
            // Segment bounds enclose both ends grown by the radius. Ends (0,0,0) and (1,0,0) with
            // radius 0.1 give lo (-0.1,-0.1,-0.1) and hi (1.1,0.1,0.1).
            placed.lo = placed.segment.a.cwiseMin(placed.segment.b).array() - body.radius;
            placed.hi = placed.segment.a.cwiseMax(placed.segment.b).array() + body.radius;
        } else if (body.box_half.x() >= 0.0) {
            // The body's box turned into the world: its FCL objects wait for a check that needs them.
            const Vec3 center = frame * body.box_center;
            const Vec3 extent = frame.linear().cwiseAbs() * body.box_half;
            placed.lo = center - extent;
            placed.hi = center + extent;
        } else {
            // Without a box the bounds are inverted, so they leave the robot's overall bounds in
            // bodies_hit_items unchanged.
            placed.lo = Vec3::Constant(std::numeric_limits<double>::infinity());
            placed.hi = -placed.lo;
        }
    }
}

}  // namespace morvek::collision
