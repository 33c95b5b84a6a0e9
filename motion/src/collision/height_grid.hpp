#pragma once

// A depth map as the collision world keeps it: one depth per cell in one
// array, plus the least depth of each run of cells of a row so a query skips
// runs its box cannot reach. Cell (i, j) of an x by y grid centred on the
// origin is the box from its depth down to the bottom (`max_depth`) along z;
// 8 bytes a cell, where an FCL box per cell took hundreds. The boxes are
// handed to the caller one at a time, never built as objects.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <morvek/shapes.hpp>

#include "distance.hpp"

namespace morvek::collision {

class HeightGrid {
public:
    explicit HeightGrid(const DepthMap& map);

    // No cell holds a box.
    bool empty() const { return !(min_depth_ < bottom_); }
    // Bounds of the boxes in the grid's frame (when not empty).
    Vec3 lower() const { return {x0_, -0.5 * size_y_, min_depth_}; }
    Vec3 upper() const { return {x0_ + dx_ * static_cast<double>(rows()), 0.5 * size_y_, bottom_}; }
    std::size_t rows() const { return row_start_.size() - 1; }

    // Calls visit(centre, half) for the boxes of cells that may meet the box
    // [lo, hi] (grid frame), until one returns true; true then.
    template <typename Visit>
    bool any_in_box(const Vec3& lo, const Vec3& hi, Visit&& visit) const;

private:
    static constexpr std::size_t kRun = 16;

    // The cells [first, last] along one side whose span meets [lo, hi], one
    // cell wider each way (the caller decides exactly); false when none.
    static bool span(double lo, double hi, double origin, double step, std::size_t count, std::size_t& first,
                     std::size_t& last);

    double x0_ = 0.0, dx_ = 0.0, size_y_ = 0.0, bottom_ = 0.0;
    double min_depth_ = std::numeric_limits<double>::infinity();
    std::vector<std::size_t> row_start_{0};  // rows + 1 offsets into depth_
    std::vector<double> depth_;              // +inf where the cell is empty
    std::vector<std::size_t> run_start_{0};  // rows + 1 offsets into run_min_
    std::vector<double> run_min_;
};

inline bool HeightGrid::span(double lo, double hi, double origin, double step, std::size_t count, std::size_t& first,
                             std::size_t& last) {
    if (count == 0 || !(step > 0.0)) return false;
    const double a = std::floor((lo - origin) / step) - 1.0;
    const double b = std::floor((hi - origin) / step) + 1.0;
    const double top = static_cast<double>(count - 1);
    if (!(b >= 0.0) || !(a <= top)) return false;
    first = a > 0.0 ? static_cast<std::size_t>(a) : 0;
    last = b < top ? static_cast<std::size_t>(b) : count - 1;
    return true;
}

template <typename Visit>
bool HeightGrid::any_in_box(const Vec3& lo, const Vec3& hi, Visit&& visit) const {
    if (empty() || lo.z() > bottom_ || hi.z() < min_depth_) return false;
    std::size_t i0 = 0, i1 = 0;
    if (!span(lo.x(), hi.x(), x0_, dx_, rows(), i0, i1)) return false;
    for (std::size_t i = i0; i <= i1; ++i) {
        const std::size_t columns = row_start_[i + 1] - row_start_[i];
        const double dy = size_y_ / static_cast<double>(columns);
        std::size_t j0 = 0, j1 = 0;
        if (!span(lo.y(), hi.y(), -0.5 * size_y_, dy, columns, j0, j1)) continue;
        const double* row = depth_.data() + row_start_[i];
        const double* runs = run_min_.data() + run_start_[i];
        const double cx = x0_ + (static_cast<double>(i) + 0.5) * dx_;
        for (std::size_t r = j0 / kRun; r <= j1 / kRun; ++r) {
            if (runs[r] > hi.z()) continue;
            const std::size_t end = std::min(j1, r * kRun + kRun - 1);
            for (std::size_t j = std::max(j0, r * kRun); j <= end; ++j) {
                const double depth = row[j];
                if (depth > hi.z()) continue;
                const Vec3 centre(cx, -0.5 * size_y_ + (static_cast<double>(j) + 0.5) * dy, 0.5 * (depth + bottom_));
                const Vec3 half(0.5 * dx_, 0.5 * dy, 0.5 * (bottom_ - depth));
                if (visit(centre, half)) return true;
            }
        }
    }
    return false;
}

}  // namespace morvek::collision
