/*
 * Binds Frame to Python. It provides a keyword constructor that picks Euler or quaternion input,
 * composition and inversion, distances and interpolation, and static factories. It also provides
 * read-only conversions (list, NumPy array, Euler, translation, quaternion, rotation-only frame),
 * pickling and a repr. The helpers in the anonymous namespace work directly on Frame's Eigen base,
 * Frame::Base, and wrap each result back into a Frame. Pickling round-trips through to_matrix and
 * from_matrix, so a restored frame is rebuilt from its 16 matrix values.
 */
#include <array>
#include <cmath>
#include <ios>
#include <sstream>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <morvek/error.hpp>
#include <morvek/frame.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;
using morvek::Frame;

namespace {

// The constructor takes either Euler angles or a quaternion; values equal to
// their defaults (exact comparison, -0.0 == 0, NaN != anything) are "absent".
Frame construct_frame(double x, double y, double z, double a, double b, double c, double qw, double qx, double qy,
                      double qz) {
    // Example: Frame(a=0.1) gives has_euler true and has_quaternion false, so from_euler is used.
    // Frame() gives both false and falls through to from_quaternion with the identity quaternion
    // (1, 0, 0, 0).
    const bool has_euler = a != 0.0 || b != 0.0 || c != 0.0;
    const bool has_quaternion = qw != 1.0 || qx != 0.0 || qy != 0.0 || qz != 0.0;
    // Supplying any angle together with any non-default quaternion component, e.g. Frame(a=0.1,
    // qz=0.5), raises MorvekError instead of preferring one form.
    if (has_euler && has_quaternion) {
        throw morvek::MorvekError("frame", "Euler angles and quaternion input is conflicting.");
    }
    if (has_euler) {
        return Frame::from_euler(x, y, z, a, b, c);
    }
    // Reached when the angles are absent, whether or not a quaternion was given. Example:
    // Frame(qw=0.0, qz=1.0) builds a half turn about z.
    return Frame::from_quaternion(x, y, z, qw, qx, qy, qz);
}

Frame compose(const Frame& lhs, const Frame& rhs) {
    // Isometry * isometry: R = Ra * Rb, t = Ra * tb + ta, bottom row (0, 0, 0, 1).
    return Frame(static_cast<const Frame::Base&>(lhs) * static_cast<const Frame::Base&>(rhs));
}

Frame invert(const Frame& self) {
    // R^T and -(R^T t), bottom row rewritten as (0, 0, 0, 1); no orthonormality check.
    return Frame(static_cast<const Frame::Base&>(self).inverse(Eigen::Isometry));
}

// Starting from identity leaves the translation at zero and the bottom row at (0, 0, 0, 1). Only
// the 3x3 linear block is copied from self.
Frame rotation_part(const Frame& self) {
    Frame::Base result;
    result.matrix().setIdentity();
    result.linear() = self.linear();
    return Frame(result);
}

std::array<double, 3> translation_part(const Frame& self) {
    // In Eigen's default column-major storage, entries 12, 13 and 14 are the top three values of
    // the fourth column, which hold the translation.
    const double* m = self.matrix().data();
    return {m[12], m[13], m[14]};
}

// Shoemake's rotation-matrix-to-quaternion conversion on the stored block, without
// orthonormalisation or sign/norm adjustment: [w, x, y, z].
std::array<double, 4> shoemake_quaternion(const Frame& self) {
    const auto r = [&self](int row, int col) { return self.matrix()(row, col); };
    std::array<double, 3> q{};
    double w = 0.0;
    // Example: for the identity, the trace is 3, so s = 2, w = 1, s becomes 0.25, and every
    // difference is 0, giving [1, 0, 0, 0].
    const double trace = (r(2, 2) + r(1, 1)) + r(0, 0);
    if (trace > 0.0) {
        double s = std::sqrt(trace + 1.0);
        w = 0.5 * s;
        s = 0.5 / s;
        q[0] = (r(2, 1) - r(1, 2)) * s;
        q[1] = (r(0, 2) - r(2, 0)) * s;
        q[2] = (r(1, 0) - r(0, 1)) * s;
    } else {
        // Picks the largest diagonal entry so that the square root below gets the largest argument
        // and s is not tiny when it is divided into.
        int i = 0;
        if (r(1, 1) > r(0, 0)) {
            i = 1;
        }
        if (r(2, 2) > r(i, i)) {
            i = 2;
        }
        // Cyclic successors of i: i = 2 gives j = 0 and k = 1.
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        // Example: a half turn about x has diagonal (1, -1, -1) and trace -1, so i = 0, s = sqrt(1
        // + 1 + 1 + 1) = 2, and q[0] = 1. Then s = 0.25 and w = 0, giving [0, 1, 0, 0].
        double s = std::sqrt(((r(i, i) - r(j, j)) - r(k, k)) + 1.0);
        q[i] = 0.5 * s;
        s = 0.5 / s;
        w = (r(k, j) - r(j, k)) * s;
        q[j] = (r(j, i) + r(i, j)) * s;
        q[k] = (r(k, i) + r(i, k)) * s;
    }
    return {w, q[0], q[1], q[2]};
}

// A new float64 4x4 array, F-ordered: element [i][j] is value i + 4j of to_matrix.
// Without a base object pybind11 copies the data into an array owned by NumPy.
py::array_t<double> frame_array(const Frame& self) {
    const std::array<double, 16> values = self.to_matrix();
    // Strides are in bytes, 8 along rows and 32 along columns. Example: element [1][2] sits at
    // byte 8 + 64 = 72, which is values[9].
    return py::array_t<double>({4, 4}, {sizeof(double), 4 * sizeof(double)}, values.data());
}

std::string frame_repr(const Frame& self) {
    const std::array<double, 6> e = self.to_euler();
    std::ostringstream text;
    // Fixed notation with 4 decimals: 1.5 prints as 1.5000, and 1e-7 prints as 0.0000.
    text.setf(std::ios::fixed, std::ios::floatfield);
    text.precision(4);
    text << "<morvek.Frame with position=[" << e[0] << ", " << e[1] << ", " << e[2] << "], orientation=[" << e[3]
         << ", " << e[4] << ", " << e[5] << "]>";
    return text.str();
}

}  // namespace

namespace morvek::bindings {

void register_frame(py::module_& m) {
    py::class_<Frame> cls(m, "Frame", R"doc(Represents a transformation or pose in 3D Cartesian space.

This class encapsulates translation and rotation in a unified manner
for 3D poses.)doc");

    // These defaults equal the values construct_frame treats as absent. Omitted arguments
    // therefore never count as Euler or quaternion input.
    cls.def(py::init(&construct_frame), py::arg("x") = 0.0, py::arg("y") = 0.0, py::arg("z") = 0.0,
            py::arg("a") = 0.0, py::arg("b") = 0.0, py::arg("c") = 0.0, py::arg("qw") = 1.0, py::arg("qx") = 0.0,
            py::arg("qy") = 0.0, py::arg("qz") = 0.0);
    // A plain method, not a pybind11 operator: a non-Frame operand raises TypeError
    // instead of returning NotImplemented, and there is no __rmul__.
    cls.def("__mul__", &compose);
    // Returns a new Frame each call; self is left unchanged.
    cls.def("inverse", &invert);
    // Both distances share pybind11's dispatcher for `double (Frame::*)(const Frame&) const`;
    // each registration keeps its own member pointer and docstring.
    cls.def("translational_distance", &Frame::translational_distance, py::arg("other"),
            R"doc(Calculate the Euclidean distance between two Frames' positions.

Parameter ``other``:
    The other Frame to compare against.

Returns:
    double The Euclidean distance.)doc");
    cls.def("angular_distance", &Frame::angular_distance, py::arg("other"),
            R"doc(Calculate the angular distance between two Frames' orientations.

Parameter ``other``:
    The other Frame to compare against.

Returns:
    double The angular distance.)doc");
    cls.def("interpolate", &Frame::interpolate, py::arg("t"), py::arg("other"),
            R"doc(Interpolate between this Frame and another Frame.

Parameter ``t``:
    The interpolation parameter (0.0 to 1.0).

Parameter ``other``:
    The other Frame to interpolate towards.)doc");

    // Static factories are called on the class, e.g. Frame.Identity(), and each returns a new
    // Frame.
    cls.def_static("Identity", &Frame::Identity, "Get the identity transformation.");
    cls.def_static("from_matrix", &Frame::from_matrix, py::arg("data"), R"doc(Create a Frame from a matrix.

Parameter ``data``:
    A 16-element array representing a 4x4 matrix.)doc");
    cls.def_static("from_translation", &Frame::from_translation, py::arg("x"), py::arg("y"), py::arg("z"),
                   R"doc(Create a Frame from translation values.

Parameter ``x``:
    The translation along the x-axis.

Parameter ``y``:
    The translation along the y-axis.

Parameter ``z``:
    The translation along the z-axis.)doc");
    cls.def_static("from_quaternion", &Frame::from_quaternion, py::arg("x"), py::arg("y"), py::arg("z"),
                   py::arg("qw"), py::arg("qx"), py::arg("qy"), py::arg("qz"),
                   R"doc(Create a Frame from quaternion values.

Parameter ``x``:
    The translation along the x-axis.

Parameter ``y``:
    The translation along the y-axis.

Parameter ``z``:
    The translation along the z-axis.

Parameter ``qw``:
    The scalar component of the quaternion.

Parameter ``qx``:
    The x component of the quaternion.

Parameter ``qy``:
    The y component of the quaternion.

Parameter ``qz``:
    The z component of the quaternion.

Returns:
    Frame The Frame with the specified quaternion.)doc");
    cls.def_static("from_euler", &Frame::from_euler, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("a"),
                   py::arg("b"), py::arg("c"),
                   R"doc(Create a Frame from Euler angles.

Parameter ``x``:
    The translation along the x-axis.

Parameter ``y``:
    The translation along the y-axis.

Parameter ``z``:
    The translation along the z-axis.

Parameter ``a``:
    The rotation angle around the x-axis.

Parameter ``b``:
    The rotation angle around the y-axis.

Parameter ``c``:
    The rotation angle around the z-axis.

Returns:
    Frame The Frame with the specified translation and Euler angles.)doc");
    cls.def_static("from_two_vectors", &Frame::from_two_vectors, py::arg("v1"), py::arg("v2"),
                   R"doc(Create a Frame representing a rotation that brings two vectors into
alignment.

Parameter ``v1``:
    The first vector.

Parameter ``v2``:
    The second vector.

Returns:
    Frame The Frame with the rotation between the two vectors.)doc");

    // The std::array of 16 values reaches Python as a plain list of 16 floats, converted through
    // pybind11's STL casters.
    cls.def_property_readonly("matrix", &Frame::to_matrix, R"doc(Convert the Frame to a 4x4 matrix.

Returns:
    std::array<double, 16> The Frame as a 4x4 matrix.)doc");
    // Each read builds a new array. Writing into it does not change the frame.
    cls.def_property_readonly("array", &frame_array);
    cls.def_property_readonly("euler", &Frame::to_euler, R"doc(Convert the Frame to Euler angles and translation.

Returns:
    std::array<double, 6> The Frame as Euler angles and translation.)doc");
    // Returned as a 3-element list, read straight from the stored matrix and not from to_euler.
    cls.def_property_readonly("translation", &translation_part);
    // Ordered [w, x, y, z], unlike the constructor's keyword order, which puts qw after the
    // angles.
    cls.def_property_readonly("quaternion", &shoemake_quaternion);
    // A Frame with the same rotation, zero translation and bottom row (0, 0, 0, 1).
    cls.def_property_readonly("rotation", &rotation_part);

    // The pickled state is a 1-tuple that holds the 16-value list from to_matrix. The same values
    // feed from_matrix on load.
    cls.def(py::pickle([](const Frame& self) { return py::make_tuple(self.to_matrix()); },
                       [](const py::tuple& state) {
                           // Item 0 by position (IndexError when missing); a failed cast raises
                           // pybind11's cast error, seen in Python as RuntimeError.
                           return Frame::from_matrix(state[0].cast<std::array<double, 16>>());
                       }));

    // Shows position and orientation in the order to_euler returns them: indices 0 to 2, then 3 to
    // 5.
    cls.def("__repr__", &frame_repr);
}

}  // namespace morvek::bindings
