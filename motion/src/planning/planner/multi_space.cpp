/*
 * Builds one configuration space for several robots of a collision scene and answers point and
 * edge queries against it. The constructor sorts and validates the chosen scene indices, and lays
 * each robot's joints out one after another as a Member with its offset. Every unchosen robot is
 * listed as an obstacle at its current placement. config_free copies each member's slice into its
 * scratch, places it, checks it alone, and records its bounding box; it then checks pairs of
 * chosen robots and the unchosen ones. edge_free interpolates between ends and calls config_free
 * in bisection order. Members, point_ and context_ are scratch changed by every query.
 */
#include "multi_space.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <morvek/error.hpp>

namespace morvek::planning {

namespace {

[[noreturn]] void multi_fail(const std::string& message) { throw MorvekError("planning", message); }

// Used to replace an infinite sampling bound with one full turn on that side.
constexpr double kMultiFullTurn = 2.0 * 3.14159265358979323846;
// An edge needing more checks than this is refused (as the batch validator does).
constexpr double kMultiMaxSteps = 1e7;

// Yields 0 for a model with no bodies.
double multi_largest_margin(const collision::RobotModel& model) {
    double largest = 0.0;
    for (const auto& body : model.bodies) largest = std::max(largest, body.margin);
    return largest;
}

// A robot's joint count is the sum over its arms.
std::size_t multi_dof(const collision::RobotModel& model) {
    std::size_t dof = 0;
    for (const auto& arm : model.arms) dof += arm.dof;
    return dof;
}

// Calls visit(k) for k = 0..n coarse to fine: both ends, then the middle,
// the quarters, the eighths...; stops at the first false.
template <typename Visit>
bool multi_bisect(std::size_t n, Visit&& visit) {
    if (!visit(0)) return false;
    if (n == 0) return true;
    if (!visit(n)) return false;
    // Worked example for n = 5: the visits run 0, 5, then stride 4 gives k = 4, stride 2 gives 2,
    // and stride 1 gives 1 and 3. Each index is visited exactly once.
    std::size_t stride = 1;
    while (stride < n) stride <<= 1;
    for (stride >>= 1; stride >= 1; stride >>= 1) {
        for (std::size_t k = stride; k < n; k += 2 * stride) {
            if (!visit(k)) return false;
        }
    }
    return true;
}

// The views in scene order, each checked against the snapshot's scene.
std::vector<const RobotView*> multi_sorted(const Snapshot& snapshot, std::vector<const RobotView*> robots) {
    if (!snapshot.scene) multi_fail("Robots cannot be planned together without a collision scene.");
    for (const RobotView* view : robots) {
        if (!view) multi_fail("A robot planned together with others is missing.");
        const auto& scene_robots = snapshot.scene->robots;
        // A view must sit at its own scene entry: its index is in range, and that entry's robot
        // pointer equals the view's identity.
        if (view->scene_index >= scene_robots.size() || scene_robots[view->scene_index].robot.get() != view->identity) {
            multi_fail("The robot " + view->name + " is not where the collision scene has it.");
        }
    }
    // Scene order matches the order the primary constructor sorts the indices into, so the limits
    // concatenated next line up with the joint offsets.
    std::sort(robots.begin(), robots.end(),
              [](const RobotView* x, const RobotView* y) { return x->scene_index < y->scene_index; });
    return robots;
}

std::vector<std::size_t> multi_indices(const std::vector<const RobotView*>& robots) {
    std::vector<std::size_t> indices;
    for (const RobotView* view : robots) indices.push_back(view->scene_index);
    return indices;
}

// The position limits of the views' arms, one after the other.
Config multi_limits(const std::vector<const RobotView*>& robots, bool upper) {
    Config limits;
    for (const RobotView* view : robots) {
        for (const ArmView& arm : view->arms) {
            const auto& values = upper ? arm.max_position : arm.min_position;
            // Each arm must carry exactly dof limits of the requested kind; otherwise this throws.
            if (values.size() != arm.dof) {
                multi_fail("The arm " + arm.name + " of the robot " + view->name + " needs " + std::to_string(arm.dof) +
                           " position limits of each kind.");
            }
            limits.insert(limits.end(), values.begin(), values.end());
        }
    }
    return limits;
}

}  // namespace

MultiRobotSpace::MultiRobotSpace(std::shared_ptr<const collision::Scene> scene, std::vector<std::size_t> robots,
                                 Config lower, Config upper, double resolution)
    : scene_(std::move(scene)), indices_(std::move(robots)), lower_(std::move(lower)), upper_(std::move(upper)),
      resolution_(resolution) {
    if (!scene_) multi_fail("Robots cannot be planned together without a collision scene.");
    if (indices_.empty()) multi_fail("Planning robots together needs at least one robot.");
    // Sorting first lets duplicates be caught by comparing neighbours below.
    std::sort(indices_.begin(), indices_.end());
    for (std::size_t k = 0; k < indices_.size(); ++k) {
        if (indices_[k] >= scene_->robots.size()) {
            multi_fail("The scene has " + std::to_string(scene_->robots.size()) + " robots, not a robot " +
                       std::to_string(indices_[k]) + ".");
        }
        if (k > 0 && indices_[k] == indices_[k - 1]) {
            multi_fail("The robot " + std::to_string(indices_[k]) + " of the scene is chosen twice.");
        }
    }
    // !(resolution_ > 0) also rejects NaN; isfinite rejects infinity.
    if (!std::isfinite(resolution_) || !(resolution_ > 0.0)) {
        multi_fail("The collision resolution must be a positive number.");
    }
    for (std::size_t k = 0; k < indices_.size(); ++k) {
        const collision::SceneRobot& robot = scene_->robots[indices_[k]];
        Member member;
        member.robot = &robot;
        // Offsets accumulate. For example, robots of 6 and 7 joints get offsets 0 and 6, and dof_
        // ends at 13.
        member.offset = dof_;
        member.dof = multi_dof(*robot.model);
        member.margin = multi_largest_margin(*robot.model);
        member.q.resize(member.dof);
        dof_ += member.dof;
        members_.push_back(std::move(member));
    }
    // This walk merges with the sorted indices. For example, in a scene of 4 robots with indices
    // {1, 3}, robots 0 and 2 become others_.
    for (std::size_t i = 0, k = 0; i < scene_->robots.size(); ++i) {
        if (k < indices_.size() && indices_[k] == i) {
            ++k;
            continue;
        }
        others_.push_back(&scene_->robots[i]);
        other_margins_.push_back(multi_largest_margin(*scene_->robots[i].model));
    }
    // Checked only now, because dof_ is known only after all members are built.
    if (lower_.size() != dof_ || upper_.size() != dof_) {
        multi_fail("The robots planned together have " + std::to_string(dof_) +
                   " joints: the sampling bounds must hold as many values.");
    }
    for (std::size_t j = 0; j < dof_; ++j) {
        if (std::isnan(lower_[j]) || std::isnan(upper_[j]) || lower_[j] > upper_[j]) {
            multi_fail("The sampling bounds of joint " + std::to_string(j) + " are not an interval.");
        }
        // When both bounds are infinite, lower becomes max(-2pi, 0 - 2pi) = -2pi, and upper,
        // computed from that new lower, becomes min(2pi, 0 + 2pi) = 2pi. With an upper bound of 1,
        // lower becomes -2pi.
        if (!std::isfinite(lower_[j])) lower_[j] = std::max(-kMultiFullTurn, std::min(upper_[j], 0.0) - kMultiFullTurn);
        if (!std::isfinite(upper_[j])) upper_[j] = std::min(kMultiFullTurn, std::max(lower_[j], 0.0) + kMultiFullTurn);
    }
    // point_ is sized once so that edge_free writes interpolated points without reallocating.
    point_.resize(dof_);
}

MultiRobotSpace::MultiRobotSpace(const Snapshot& snapshot, const std::vector<const RobotView*>& robots, double resolution)
    : MultiRobotSpace(snapshot, multi_sorted(snapshot, robots), resolution, 0) {}

MultiRobotSpace::MultiRobotSpace(const Snapshot& snapshot, const std::vector<const RobotView*>& sorted, double resolution,
                                 int)
    : MultiRobotSpace(snapshot.scene, multi_indices(sorted), multi_limits(sorted, false), multi_limits(sorted, true),
                      resolution) {}

bool MultiRobotSpace::config_free(const Config& q) {
    if (q.size() != dof_) {
        multi_fail("A configuration of the robots planned together must hold " + std::to_string(dof_) +
                   " values, got " + std::to_string(q.size()) + ".");
    }
    for (double value : q) {
        // A non-finite value returns false rather than throwing.
        if (!std::isfinite(value)) return false;
    }
    const collision::Scene& scene = *scene_;
    // Each robot alone: obstacles and itself.
    for (Member& member : members_) {
        std::copy(q.begin() + static_cast<std::ptrdiff_t>(member.offset),
                  q.begin() + static_cast<std::ptrdiff_t>(member.offset + member.dof), member.q.begin());
        const collision::RobotModel& model = *member.robot->model;
        context_.place(model, member.q, member.placed);
        // Each member is rejected early on obstacles or self-contact, before any box is computed.
        if (context_.bodies_hit_items(scene, model, member.placed)) return false;
        if (context_.self_collides(scene, model, member.placed)) return false;
        // The box starts inverted at +inf/-inf and grows to enclose every placed body.
        member.lo = collision::Vec3::Constant(std::numeric_limits<double>::infinity());
        member.hi = -member.lo;
        for (const auto& body : member.placed) {
            member.lo = member.lo.cwiseMin(body.lo);
            member.hi = member.hi.cwiseMax(body.hi);
        }
    }
    // Each pair of chosen robots, then each chosen robot against the others
    // where the scene has them.
    for (std::size_t k = 0; k < members_.size(); ++k) {
        const Member& x = members_[k];
        for (std::size_t l = k + 1; l < members_.size(); ++l) {
            const Member& y = members_[l];
            // The box test skips the exact contact query. Padding it by the scene margin plus both
            // robots' largest body margins keeps close pairs in.
            if (!collision::boxes_overlap(x.lo, x.hi, y.lo, y.hi, scene.margin + x.margin + y.margin)) continue;
            if (context_.robots_touch(scene, *x.robot->model, x.placed, *y.robot->model, y.placed)) return false;
        }
        for (std::size_t o = 0; o < others_.size(); ++o) {
            const collision::SceneRobot& other = *others_[o];
            // Unchosen robots are checked at their current placement, without box pruning.
            if (context_.robots_touch(scene, *x.robot->model, x.placed, *other.model, *other.current)) return false;
        }
    }
    return true;
}

bool MultiRobotSpace::edge_free(const Config& a, const Config& b) {
    if (a.size() != dof_ || b.size() != dof_) {
        multi_fail("Both ends of an edge of the robots planned together must hold " + std::to_string(dof_) +
                   " values.");
    }
    double largest = 0.0;
    for (std::size_t j = 0; j < dof_; ++j) {
        const double step = std::fabs(b[j] - a[j]);
        // A non-finite difference makes the edge not free.
        if (!std::isfinite(step)) return false;
        largest = std::max(largest, step);
    }
    // Worked example: a largest move of 0.25 at resolution 0.1 gives n = 3. Checks run at k = 0,
    // 3, 2, 1, that is t = 0, 1, 2/3, 1/3.
    const double steps = std::ceil(largest / resolution_);
    if (!(steps <= kMultiMaxSteps)) multi_fail("The edge needs more than 10,000,000 steps at that resolution.");
    // Identical ends give n = 0, so only a is checked.
    const std::size_t n = static_cast<std::size_t>(steps);
    return multi_bisect(n, [&](std::size_t k) {
        // The ends are checked as given; inner points are interpolated into point_ scratch.
        if (k == 0) return config_free(a);
        if (k == n) return config_free(b);
        const double t = static_cast<double>(k) / static_cast<double>(n);
        for (std::size_t j = 0; j < dof_; ++j) point_[j] = a[j] + t * (b[j] - a[j]);
        return config_free(point_);
    });
}

}  // namespace morvek::planning
