/*
 * Builds a tree of bounding spheres over a point cloud and answers whether any point lies within a
 * distance of a segment. The constructor takes the points and build() reorders them in place,
 * splitting each run at the median of its widest axis. Each node therefore owns a contiguous run
 * [begin, end) of points_, and nodes_ holds each parent before its children. near_segment() walks
 * the tree with an explicit stack and skips every node whose sphere is out of reach.
 */
#include "point_tree.hpp"

#include <algorithm>
#include <cmath>

namespace morvek::collision {

PointTree::PointTree(std::vector<Vec3> points, int leaf_size) : points_(std::move(points)) {
    if (points_.empty()) return;
    // Each split halves a run, so about 2n/leaf_size nodes are made. For example, 20 points with a
    // leaf size of 8 split into 10+10, then each 10 into 5+5, giving 7 nodes, and 2*20/8+2
    // reserves exactly 7.
    nodes_.reserve(2 * points_.size() / static_cast<std::size_t>(std::max(1, leaf_size)) + 2);
    build(0, static_cast<std::int32_t>(points_.size()), std::max(1, leaf_size));
    lower_ = nodes_[0].lo;
    upper_ = nodes_[0].hi;
}

std::int32_t PointTree::build(std::int32_t begin, std::int32_t end, int leaf_size) {
    Vec3 lo = points_[static_cast<std::size_t>(begin)];
    Vec3 hi = lo;
    for (std::int32_t i = begin; i < end; ++i) {
        lo = lo.cwiseMin(points_[static_cast<std::size_t>(i)]);
        hi = hi.cwiseMax(points_[static_cast<std::size_t>(i)]);
    }
    Node node;
    node.centre = 0.5 * (lo + hi);
    double radius_sq = 0.0;
    for (std::int32_t i = begin; i < end; ++i) {
        radius_sq = std::max(radius_sq, (points_[static_cast<std::size_t>(i)] - node.centre).squaredNorm());
    }
    // Rounded up a little so that no point falls outside by rounding.
    node.radius = std::sqrt(radius_sq) * (1.0 + 1e-12) + 1e-12;
    node.lo = lo;
    node.hi = hi;
    node.begin = begin;
    node.end = end;
    const auto index = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(node);
    // A run of at most leaf_size points stays a leaf, with left and right left at -1.
    if (end - begin > leaf_size) {
        int axis = 0;
        (hi - lo).maxCoeff(&axis);
        const std::int32_t middle = begin + (end - begin) / 2;
        std::nth_element(points_.begin() + begin, points_.begin() + middle, points_.begin() + end,
                         [axis](const Vec3& p, const Vec3& q) { return p[axis] < q[axis]; });
        const std::int32_t left = build(begin, middle, leaf_size);
        const std::int32_t right = build(middle, end, leaf_size);
        nodes_[static_cast<std::size_t>(index)].left = left;
        nodes_[static_cast<std::size_t>(index)].right = right;
    }
    return index;
}

bool PointTree::near_segment(const Vec3& a, const Vec3& b, double reach) const {
    // A negative or NaN reach finds nothing.
    if (nodes_.empty() || !(reach >= 0.0)) return false;
    const double reach_sq = reach * reach;
    std::int32_t stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& node = nodes_[static_cast<std::size_t>(stack[--top])];
        const double limit = node.radius + reach;
        // Every point of the node lies within radius of its centre, so a centre farther than
        // radius plus reach from the segment rules out the whole subtree.
        if (point_segment_sq(node.centre, a, b) > limit * limit) continue;
        if (node.left < 0) {
            for (std::int32_t i = node.begin; i < node.end; ++i) {
                if (point_segment_sq(points_[static_cast<std::size_t>(i)], a, b) <= reach_sq) return true;
            }
        } else {
            stack[top++] = node.left;
            stack[top++] = node.right;
        }
    }
    return false;
}

}  // namespace morvek::collision
