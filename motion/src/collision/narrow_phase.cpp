// Narrow phase: a placed body against an item or another body, by the
// closed forms where they decide, else by FCL.

#include "world.hpp"


namespace morvek::collision {

namespace {

// A point as an FCL object, for the FCL checks of point clouds.
fcl::CollisionObjectd& point_object(const Vec3& p) {
    thread_local fcl::CollisionObjectd object(std::make_shared<fcl::Sphered>(0.0));
    object.setTranslation(p);
    object.computeAABB();
    return object;
}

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

}  // namespace morvek::collision
