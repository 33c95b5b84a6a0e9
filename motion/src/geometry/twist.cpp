/*
 * Builds twists as either all zeros or six given components.
 */
#include <morvek/twist.hpp>

namespace morvek {

Twist::Twist() : Base(Base::Zero()) {}

Twist::Twist(double x, double y, double z, double rx, double ry, double rz) {
    *this << x, y, z, rx, ry, rz;
}

}  // namespace morvek
