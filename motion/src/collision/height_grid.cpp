/*
 * Builds the grid in one pass over the map's rows. Cell depths go into one flat array with offsets
 * per row. Each row is cut into runs of kRun cells, and the least depth of each run is kept so
 * that any_in_box can skip a whole run that lies deeper than a query reaches.
 */
#include "height_grid.hpp"

#include <algorithm>

namespace morvek::collision {

HeightGrid::HeightGrid(const DepthMap& map) {
    const std::size_t rows = map.depths.size();
    bottom_ = map.max_depth;
    size_y_ = map.y;
    x0_ = -0.5 * map.x;
    // Rows split the x size evenly. With no rows dx_ stays 0, which span treats as holding no
    // cells.
    dx_ = rows ? static_cast<double>(map.x) / static_cast<double>(rows) : 0.0;
    std::size_t cells = 0;
    std::size_t runs = 0;
    for (const auto& row : map.depths) {
        cells += row.size();
        // This is ceiling division, so a row of 20 cells with kRun 16 needs 2 runs.
        runs += (row.size() + kRun - 1) / kRun;
    }
    row_start_.reserve(rows + 1);
    run_start_.reserve(rows + 1);
    depth_.reserve(cells);
    run_min_.reserve(runs);
    constexpr double empty = std::numeric_limits<double>::infinity();
    for (const auto& row : map.depths) {
        for (std::size_t j = 0; j < row.size(); ++j) {
            // No box where the depth is not finite or at or beyond the bottom.
            const double depth = std::isfinite(row[j]) && row[j] < bottom_ ? row[j] : empty;
            depth_.push_back(depth);
            // A run opens at every multiple of kRun, so run r covers cells 16r to 16r+15 and the
            // last run of a row may be shorter.
            if (j % kRun == 0) run_min_.push_back(empty);
            run_min_.back() = std::min(run_min_.back(), depth);
            min_depth_ = std::min(min_depth_, depth);
        }
        row_start_.push_back(depth_.size());
        run_start_.push_back(run_min_.size());
    }
}

}  // namespace morvek::collision
