// Items: the scene objects built from obstacles, in both tiers' forms.

#include "world.hpp"

#include <algorithm>
#include <limits>

#include "memory.hpp"

namespace morvek::collision {

namespace {

// Copies the vertices and turns the triangles into FCL's face list. It returns null when there are
// no vertices, and add_piece then drops that null.
std::shared_ptr<fcl::CollisionGeometryd> convex_geometry(const Convex& convex) {
    if (convex.vertices.empty()) return nullptr;
    auto vertices = std::make_shared<std::vector<Vec3>>(convex.vertices.begin(), convex.vertices.end());
    auto faces = std::make_shared<std::vector<int>>();
    // Each face is its vertex count followed by its indices, so a triangle takes 4 ints: triangles
    // {0,1,2} and {0,2,3} become 3,0,1,2,3,0,2,3.
    faces->reserve(4 * convex.triangles.size());
    for (const auto& triangle : convex.triangles) {
        faces->push_back(3);
        for (std::size_t index : triangle) faces->push_back(static_cast<int>(index));
    }
    return std::make_shared<fcl::Convexd>(vertices, static_cast<int>(convex.triangles.size()), faces);
}

// `pose` places the piece in the obstacle's frame. It is the identity for single primitives
// centred on the obstacle's origin.
void add_piece(std::vector<Piece>& pieces, std::shared_ptr<fcl::CollisionGeometryd> geometry,
               const Iso& pose = Iso::Identity()) {
    if (geometry) pieces.push_back({std::move(geometry), pose});
}

// The boxes of a depth map: each cell from its depth down to max_depth,
// in the obstacle's frame (z is the depth). Cells beyond max_depth or
// without a finite depth are empty.
void add_depth_map(std::vector<Piece>& pieces, const DepthMap& map) {
    const std::size_t rows = map.depths.size();
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t columns = map.depths[i].size();
        // Rows run along x and the cells of a row along y, so rows may hold different counts. For
        // a map 2 wide with 4 rows, dx is 0.5 and row 0 is centred at x = -0.75. An empty row
        // gives a dy that is not finite, but no cell uses it.
        const double dx = static_cast<double>(map.x) / static_cast<double>(rows);
        const double dy = static_cast<double>(map.y) / static_cast<double>(columns);
        for (std::size_t j = 0; j < columns; ++j) {
            const double depth = map.depths[i][j];
            const double bottom = map.max_depth;
            if (!std::isfinite(depth) || !(depth < bottom)) continue;
            Iso pose = Iso::Identity();
            // The box sits halfway between the depth and the bottom. For depth 0.2 and bottom 1,
            // it is 0.8 tall and centred at z 0.6.
            pose.translation() = Vec3(-0.5 * map.x + (static_cast<double>(i) + 0.5) * dx,
                                      -0.5 * map.y + (static_cast<double>(j) + 0.5) * dy, 0.5 * (depth + bottom));
            add_piece(pieces, std::make_shared<fcl::Boxd>(dx, dy, bottom - depth), pose);
        }
    }
}

// Objects for the pieces, placed at `pose` (world from obstacle).
std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects_of(const std::vector<Piece>& pieces, const Iso& pose) {
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
    objects.reserve(pieces.size());
    for (const Piece& piece : pieces) {
        // piece.pose is within the obstacle, so pose * piece.pose is world from piece.
        auto object = std::make_unique<fcl::CollisionObjectd>(piece.geometry, pose * piece.pose);
        // The AABB is computed here so that build_item can read it for general shapes.
        object->computeAABB();
        objects.push_back(std::move(object));
    }
    return objects;
}

}  // namespace

// A point cloud yields no piece, and a convex without vertices adds none.
std::vector<Piece> pieces_of(const ObstacleShape& shape) {
    std::vector<Piece> pieces;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Box>) {
                add_piece(pieces, std::make_shared<fcl::Boxd>(value.x, value.y, value.z));
            } else if constexpr (std::is_same_v<T, Capsule>) {
                add_piece(pieces, std::make_shared<fcl::Capsuled>(value.radius, value.length));
            } else if constexpr (std::is_same_v<T, Cylinder>) {
                add_piece(pieces, std::make_shared<fcl::Cylinderd>(value.radius, value.length));
            } else if constexpr (std::is_same_v<T, Sphere>) {
                add_piece(pieces, std::make_shared<fcl::Sphered>(value.radius));
            } else if constexpr (std::is_same_v<T, Convex>) {
                add_piece(pieces, convex_geometry(value));
            } else if constexpr (std::is_same_v<T, ConvexVector>) {
                for (const Convex& convex : value) add_piece(pieces, convex_geometry(convex));
            } else if constexpr (std::is_same_v<T, MeshFile>) {
                for (const Convex& convex : value.convexes) add_piece(pieces, convex_geometry(convex));
            } else if constexpr (std::is_same_v<T, DepthMap>) {
                add_depth_map(pieces, value);
            }
        },
        shape);
    return pieces;
}

// Sets every field that depends on the obstacle, then the world bounds lo and hi, grown by the
// margin, that Items::Store::put copies.
void build_item(Item& item, const Obstacle& obstacle) {
    item.source = &obstacle;
    item.margin = obstacle.safety_margin;
    item.pose = iso(obstacle.origin);
    // This is the transpose of the rotation, which for a rotation is its inverse: it takes world
    // directions into the obstacle's frame.
    item.rotation_t = item.pose.linear().transpose();
    // These are cleared so that building into an Item used before keeps nothing of its previous
    // obstacle.
    item.cloud.reset();
    item.grid.reset();
    item.objects.clear();
    item.bytes = collision_bytes(obstacle.collision);
    const Vec3 c = item.pose.translation();
    // This is the obstacle's local z axis in world coordinates; capsules and cylinders lie along
    // it.
    const Vec3 z = item.pose.linear().col(2);
    Vec3 lo = c;
    Vec3 hi = c;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Sphere>) {
                item.kind = Item::Kind::sphere;
                item.a = item.b = c;
                item.radius = value.radius;
                lo = c.array() - item.radius;
                hi = c.array() + item.radius;
            } else if constexpr (std::is_same_v<T, Capsule> || std::is_same_v<T, Cylinder>) {
                item.kind = std::is_same_v<T, Capsule> ? Item::Kind::capsule : Item::Kind::cylinder;
                const double half = 0.5 * static_cast<double>(value.length);
                item.a = c - half * z;
                item.b = c + half * z;
                item.radius = value.radius;
                // The bounds of the axis segment, grown by the radius on each axis, hold both a
                // capsule and a cylinder.
                lo = item.a.cwiseMin(item.b).array() - item.radius;
                hi = item.a.cwiseMax(item.b).array() + item.radius;
                if constexpr (std::is_same_v<T, Cylinder>) {
                    // The capsule inside the cylinder: as wide, its axis shorter by a radius each end.
                    item.inner_radius = std::min<double>(value.radius, half);
                    const double inner_half = std::max(0.0, half - item.inner_radius);
                    item.inner_a = c - inner_half * z;
                    item.inner_b = c + inner_half * z;
                }
            } else if constexpr (std::is_same_v<T, Box>) {
                item.kind = Item::Kind::box;
                item.half = Vec3(value.x, value.y, value.z) * 0.5;
                // half.norm() is the radius of the sphere around the box's corners.
                item.radius = item.half.norm();
                // |R| times the half sizes gives the world-aligned half extent of the turned box.
                // Half (1, 0.5, 0.5) turned 90° about z gives (0.5, 1, 0.5).
                const Vec3 extent = item.pose.linear().cwiseAbs() * item.half;
                lo = c - extent;
                hi = c + extent;
            } else if constexpr (std::is_same_v<T, PointCloud>) {
                item.kind = Item::Kind::cloud;
                std::vector<Vec3> points;
                points.reserve(value.points.size());
                // Points are put in world coordinates once here, so the tree's lower and upper
                // bounds are already world bounds.
                for (const auto& p : value.points) points.push_back(item.pose * Vec3(p[0], p[1], p[2]));
                auto tree = std::make_shared<PointTree>(std::move(points));
                lo = tree->lower();
                hi = tree->upper();
                item.cloud = std::move(tree);
            } else if constexpr (std::is_same_v<T, DepthMap>) {
                item.kind = Item::Kind::depth_map;
                auto grid = std::make_shared<HeightGrid>(value);
                if (grid->empty()) {
                    // Nothing to collide with: bounds no body can reach.
                    lo = Vec3::Constant(std::numeric_limits<double>::infinity());
                    hi = -lo;
                } else {
                    // The grid's bounds are in the obstacle's frame. Their centre is moved into
                    // the world and their half size is turned through |R|, as for a box.
                    const Vec3 centre = item.pose * (0.5 * (grid->lower() + grid->upper()));
                    const Vec3 extent = item.pose.linear().cwiseAbs() * (0.5 * (grid->upper() - grid->lower()));
                    lo = centre - extent;
                    hi = centre + extent;
                }
                item.grid = std::move(grid);
            } else {
                item.kind = Item::Kind::general;
            }
        },
        obstacle.collision);
    // Clouds and depth maps are queried through their own structures. A depth map would otherwise
    // turn into one FCL box per filled cell.
    if (item.kind != Item::Kind::cloud && item.kind != Item::Kind::depth_map) {
        item.objects = objects_of(pieces_of(obstacle.collision), item.pose);
    }
    if (item.kind == Item::Kind::general) {
        // The union of the object AABBs. `first` marks that no object has been seen yet.
        bool first = true;
        for (const auto& object : item.objects) {
            const Vec3 olo = object->getAABB().min_;
            const Vec3 ohi = object->getAABB().max_;
            lo = first ? olo : lo.cwiseMin(olo);
            hi = first ? ohi : hi.cwiseMax(ohi);
            first = false;
        }
        if (first) {
            // Nothing to collide with: bounds no body can reach.
            lo = Vec3::Constant(std::numeric_limits<double>::infinity());
            hi = -lo;
        }
    }
    // The margin grows the bounds on every side; infinite bounds stay infinite.
    item.lo = lo.array() - item.margin;
    item.hi = hi.array() + item.margin;
}

std::shared_ptr<const Item> make_item(const Obstacle& obstacle) {
    auto item = std::make_shared<Item>();
    build_item(*item, obstacle);
    return item;
}

Items::Store::Store(std::size_t capacity) {
    items.resize(capacity);
    // There is one coordinate array per bound and axis, with one entry per slot, beside the item
    // pointers.
    for (auto* values : {&lo_x, &lo_y, &lo_z, &hi_x, &hi_y, &hi_z}) values->resize(capacity);
}

// The bounds are read before the pointer is moved into its slot, since `item` is empty after the
// move.
void Items::Store::put(std::size_t i, std::shared_ptr<const Item> item) {
    lo_x[i] = item->lo.x();
    lo_y[i] = item->lo.y();
    lo_z[i] = item->lo.z();
    hi_x[i] = item->hi.x();
    hi_y[i] = item->hi.y();
    hi_z[i] = item->hi.z();
    items[i] = std::move(item);
}

Items::Items(const std::vector<std::shared_ptr<const Item>>& items, std::size_t bytes)
    : bytes(bytes), count_(items.size()) {
    // An empty list keeps store_ null; list() then returns nothing and appended makes a store.
    if (items.empty()) return;
    store_ = std::make_shared<Store>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) store_->put(i, items[i]);
    // `used` is the number of filled slots, which appended checks before it takes the next one.
    store_->used = items.size();
}

// Returns these items plus `item`, sharing the store when the next slot is free and copying the
// pointers into a larger store otherwise.
std::shared_ptr<const Items> Items::appended(std::shared_ptr<const Item> item, std::size_t more) const {
    auto result = std::make_shared<Items>();
    result->bytes = bytes + more;
    result->count_ = count_ + 1;
    // The slot right after these items, when no other Items has taken it.
    std::size_t expected = count_;
    // The compare-exchange only succeeds while `used` still equals count_. If A with 3 items
    // appends x, x takes slot 3 and `used` becomes 4; a second append on A then fails here and
    // copies, so A's result keeps x.
    if (store_ && count_ < store_->items.size() && store_->used.compare_exchange_strong(expected, count_ + 1)) {
        store_->put(count_, std::move(item));
        result->store_ = store_;
        return result;
    }
    // Twice the room, so that copies stay rare.
    result->store_ = std::make_shared<Store>(std::max<std::size_t>(16, 2 * (count_ + 1)));
    for (std::size_t i = 0; i < count_; ++i) result->store_->put(i, store_->items[i]);
    result->store_->put(count_, std::move(item));
    result->store_->used = count_ + 1;
    return result;
}

std::vector<std::shared_ptr<const Item>> Items::list() const {
    if (!store_) return {};
    // Only the first count_ slots are these items; later slots may belong to other Items sharing
    // the store.
    return {store_->items.begin(), store_->items.begin() + static_cast<std::ptrdiff_t>(count_)};
}

}  // namespace morvek::collision
