// Narrow phase: a placed body against an item or another body, by the
// closed forms where they decide, else by FCL.

#include "world.hpp"


namespace morvek::collision {

bool QueryContext::fcl_within(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b, double margin) {
    collision_result_.clear();
    if (fcl::collide(&a, &b, collision_request_, collision_result_) > 0) return true;
    if (!(margin > 0.0)) return false;
    distance_result_.clear();
    fcl::distance(&a, &b, distance_request_, distance_result_);
    return distance_result_.min_distance <= margin;
}

// A point of a cloud as an FCL sphere of radius 0 against the body.
bool QueryContext::point_within(const Vec3& p, const PlacedBody& body, double margin) {
    if (!point_) point_ = std::make_unique<fcl::CollisionObjectd>(std::make_shared<fcl::Sphered>(0.0));
    point_->setTranslation(p);
    point_->computeAABB();
    for (const auto& object : fcl_objects(body)) {
        if (fcl_within(*object, *point_, margin)) return true;
    }
    return false;
}

// The body's FCL objects against the boxes of the depth map's cells near
// each, one reusable FCL box resized and placed per cell.
bool QueryContext::fcl_body_grid(const PlacedBody& body, double margin, const Item& item) {
    if (!cell_) {
        cell_box_ = std::make_shared<fcl::Boxd>(1.0, 1.0, 1.0);
        cell_ = std::make_unique<fcl::CollisionObjectd>(cell_box_);
    }
    for (const auto& object : fcl_objects(body)) {
        // The object's bounds in the grid's frame, grown by the margin.
        const fcl::AABBd& bounds = object->getAABB();
        const Vec3 centre = item.rotation_t * (bounds.center() - item.pose.translation());
        const Vec3 extent = item.rotation_t.cwiseAbs() * (0.5 * (bounds.max_ - bounds.min_)) + Vec3::Constant(margin);
        const bool hit = item.grid->any_in_box(centre - extent, centre + extent, [&](const Vec3& c, const Vec3& half) {
            cell_box_->side = 2.0 * half;
            cell_box_->computeLocalAABB();
            cell_->setTransform(item.pose * Eigen::Translation3d(c));
            cell_->computeAABB();
            return fcl_within(*object, *cell_, margin);
        });
        if (hit) return true;
    }
    return false;
}

bool QueryContext::fcl_body_item(const PlacedBody& body, double margin, const Item& item) {
    if (item.kind == Item::Kind::depth_map) return fcl_body_grid(body, margin, item);
    if (item.kind == Item::Kind::cloud) {
        const Vec3 lo = body.lo.array() - margin;
        const Vec3 hi = body.hi.array() + margin;
        return item.cloud->any_in_box(lo, hi, [&](const Vec3& p) { return point_within(p, body, margin); });
    }
    for (const auto& x : fcl_objects(body)) {
        for (const auto& y : item.objects) {
            if (!boxes_overlap(x->getAABB().min_, x->getAABB().max_, y->getAABB().min_, y->getAABB().max_, margin)) {
                continue;
            }
            if (fcl_within(*x, *y, margin)) return true;
        }
    }
    return false;
}

bool QueryContext::body_hits_item(const PlacedBody& body, double margin, const Item& item, Engine engine) {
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
        case Item::Kind::depth_map: {
            // The segment in the grid's frame against each cell box it may reach.
            const Vec3 a = item.rotation_t * (s.a - item.pose.translation());
            const Vec3 b = item.rotation_t * (s.b - item.pose.translation());
            const double reach = s.radius + margin;
            const Vec3 lo = a.cwiseMin(b).array() - reach;
            const Vec3 hi = a.cwiseMax(b).array() + reach;
            return item.grid->any_in_box(lo, hi, [&](const Vec3& c, const Vec3& half) {
                return segment_box_sq(a - c, b - c, half) <= reach * reach;
            });
        }
        case Item::Kind::general:
            break;
    }
    return fcl_body_item(body, margin, item);
}

bool QueryContext::bodies_touch(const PlacedBody& x, const PlacedBody& y, double margin, Engine engine) {
    if (!boxes_overlap(x.lo, x.hi, y.lo, y.hi, margin)) return false;
    if (engine == Engine::fast && x.is_segment && y.is_segment) {
        const double reach = x.segment.radius + y.segment.radius + margin;
        return segment_segment_sq(x.segment.a, x.segment.b, y.segment.a, y.segment.b) <= reach * reach;
    }
    const auto& xs = fcl_objects(x);
    const auto& ys = fcl_objects(y);
    for (const auto& a : xs) {
        for (const auto& b : ys) {
            if (fcl_within(*a, *b, margin)) return true;
        }
    }
    return false;
}

const std::vector<std::unique_ptr<fcl::CollisionObjectd>>& QueryContext::fcl_objects(const PlacedBody& body) {
    static const std::vector<std::unique_ptr<fcl::CollisionObjectd>> none;
    if (!body.body) return none;
    const std::vector<Piece>& pieces = body.body->pieces;
    Placed& placed = fcl_[body.body];
    // The entry holds its geometries, so a body built later at the same
    // address cannot pass for it: matching geometries mean the same body.
    bool same = placed.objects.size() == pieces.size();
    for (std::size_t p = 0; same && p < pieces.size(); ++p) {
        same = placed.objects[p]->collisionGeometry() == pieces[p].geometry;
    }
    if (!same) {
        placed.objects.clear();
        for (const Piece& piece : pieces) placed.objects.push_back(std::make_unique<fcl::CollisionObjectd>(piece.geometry));
    } else if (placed.frame.matrix() == body.frame.matrix()) {
        return placed.objects;
    }
    placed.frame = body.frame;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        placed.objects[p]->setTransform(body.frame * pieces[p].pose);
        placed.objects[p]->computeAABB();
    }
    return placed.objects;
}

}  // namespace morvek::collision
