#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace morvek {

// Primitive collision shapes: plain values without pose, name or colour.
// Lengths are in metres; the solids' dimensions are single precision.

// A box of width x, depth y and height z, centred on its origin.
struct Box {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// A cylinder with hemispherical ends along the z-axis; `length` is the
// length of the cylindrical part.
struct Capsule {
    float radius = 0.0f;
    float length = 0.0f;
};

// A cylinder along the z-axis, centred on its origin.
struct Cylinder {
    float radius = 0.0f;
    float length = 0.0f;
};

struct Sphere {
    float radius = 0.0f;
};

// A height field: depths[i][j] is the depth at row i (along x) and column j
// (along y); the grid spans x by y metres. Depths beyond max_depth are
// ignored in collision checking.
struct DepthMap {
    std::vector<std::vector<double>> depths;
    float x = 0.0f;
    float y = 0.0f;
    float max_depth = 100.0f;
};

// A set of points; `resolution` is the edge length [m] of the cells that
// collision checking groups the points into.
struct PointCloud {
    std::vector<std::array<float, 3>> points;
    double resolution = 0.01;
};

// The nearest single-precision value to `value` (ties to even), infinity of
// the same sign beyond the float range, NaN for NaN.
inline float to_float32(double value) {
    // Halfway between the largest float and 2^128: from here on the nearest
    // float is infinity.
    constexpr double overflow = 0x1.ffffffp127;
    if (std::fabs(value) >= overflow) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        return value > 0 ? inf : -inf;
    }
    return static_cast<float>(value);
}

}  // namespace morvek
