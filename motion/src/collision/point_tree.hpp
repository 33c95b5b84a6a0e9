#pragma once

// A point cloud as a tree of bounding spheres, built once per cloud: a query
// for points near a segment visits only the branches whose sphere comes
// near it, so 10,000 points cost about as much as a few primitives.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "distance.hpp"

namespace morvek::collision {

class PointTree {
public:
    PointTree() = default;
    // The points in world coordinates; `leaf_size` points at most per leaf.
    explicit PointTree(std::vector<Vec3> points, int leaf_size = 8);

    bool empty() const { return points_.empty(); }
    const Vec3& lower() const { return lower_; }
    const Vec3& upper() const { return upper_; }

    // True when some point lies within `reach` of the segment a-b.
    bool near_segment(const Vec3& a, const Vec3& b, double reach) const;
    // Calls `visit(point)` for the points inside the axis-aligned box until it
    // returns true; returns whether one did.
    template <typename Visit>
    bool any_in_box(const Vec3& lo, const Vec3& hi, Visit&& visit) const;

private:
    struct Node {
        Vec3 centre;
        double radius;
        Vec3 lo, hi;
        std::int32_t begin, end;  // points of the node
        std::int32_t left = -1;   // children; -1 for a leaf
        std::int32_t right = -1;
    };
    std::int32_t build(std::int32_t begin, std::int32_t end, int leaf_size);

    std::vector<Vec3> points_;
    std::vector<Node> nodes_;
    Vec3 lower_ = Vec3::Zero();
    Vec3 upper_ = Vec3::Zero();
};

template <typename Visit>
bool PointTree::any_in_box(const Vec3& lo, const Vec3& hi, Visit&& visit) const {
    if (nodes_.empty()) return false;
    std::int32_t stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& node = nodes_[static_cast<std::size_t>(stack[--top])];
        if ((node.lo.array() > hi.array()).any() || (node.hi.array() < lo.array()).any()) continue;
        if (node.left < 0) {
            for (std::int32_t i = node.begin; i < node.end; ++i) {
                const Vec3& p = points_[static_cast<std::size_t>(i)];
                if ((p.array() >= lo.array()).all() && (p.array() <= hi.array()).all() && visit(p)) return true;
            }
        } else {
            stack[top++] = node.left;
            stack[top++] = node.right;
        }
    }
    return false;
}

}  // namespace morvek::collision
