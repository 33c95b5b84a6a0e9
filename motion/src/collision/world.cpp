#include "world.hpp"

#include <algorithm>
#include <limits>

namespace morvek::collision {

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
