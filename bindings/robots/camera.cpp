// Intrinsics (the pinhole parameters, their calibration file and camera
// matrix) and Camera, a scene element carrying a model name and intrinsics.

#include <array>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <morvek/camera.hpp>

#include "bindings/register.hpp"

namespace py = pybind11;

namespace {

using morvek::Camera;
using morvek::Intrinsics;

// Default stream formatting: six significant digits, general notation.
std::string intrinsics_repr(const Intrinsics& self) {
    std::ostringstream text;
    text << "<morvek.Intrinsics fx=" << self.focal_length_x << " fy=" << self.focal_length_y
         << " cx=" << self.optical_center_x << " cy=" << self.optical_center_y << ">";
    return text.str();
}

// A new float64 3x3 array, F-ordered: element [i][j] is value i + 3j of the
// library's matrix. Without a base object pybind11 copies the data into an
// array owned by NumPy (NumPy is imported here, on first use, not at load).
py::array_t<double> camera_matrix(const Intrinsics& self) {
    const std::array<double, 9> values = self.as_matrix();
    return py::array_t<double>({3, 3}, {sizeof(double), 3 * sizeof(double)}, values.data());
}

constexpr const char* kFocalLengthXDoc = "The focal length along the x-axis [px]";
constexpr const char* kFocalLengthYDoc = "The focal length along the y-axis [px]";
constexpr const char* kOpticalCenterXDoc = "The x-coordinate of the optical center [px]";
constexpr const char* kOpticalCenterYDoc = "The y-coordinate of the optical center [px]";

}  // namespace

namespace morvek::bindings {

void register_intrinsics(py::module_& m) {
    py::class_<Intrinsics>(m, "Intrinsics", R"doc(Intrinsics of a camera

Represents the intrinsic parameters of a camera: focal lengths,
optical center coordinates and image dimensions.)doc")
        .def(py::init<double, double, double, double, std::uint64_t, std::uint64_t>(), py::arg("focal_length_x"),
             py::arg("focal_length_y"), py::arg("optical_center_x"), py::arg("optical_center_y"), py::arg("width"),
             py::arg("height"))
        .def_readwrite("focal_length_x", &Intrinsics::focal_length_x, kFocalLengthXDoc)
        .def_readwrite("focal_length_y", &Intrinsics::focal_length_y, kFocalLengthYDoc)
        .def_readwrite("optical_center_x", &Intrinsics::optical_center_x, kOpticalCenterXDoc)
        .def_readwrite("optical_center_y", &Intrinsics::optical_center_y, kOpticalCenterYDoc)
        .def_readwrite("width", &Intrinsics::width, "The image width [px]")
        .def_readwrite("height", &Intrinsics::height, "The image height [px]")
        .def_readwrite("fx", &Intrinsics::focal_length_x, kFocalLengthXDoc)
        .def_readwrite("fy", &Intrinsics::focal_length_y, kFocalLengthYDoc)
        .def_readwrite("cx", &Intrinsics::optical_center_x, kOpticalCenterXDoc)
        .def_readwrite("cy", &Intrinsics::optical_center_y, kOpticalCenterYDoc)
        .def_static("load_from_file", &Intrinsics::load_from_file, py::arg("file"),
                    "Load an intrinsic calibration from a file")
        .def("save", &Intrinsics::save, py::arg("file"), "Save an intrinsic calibration to a file")
        .def("as_matrix", &camera_matrix)
        .def("__repr__", &intrinsics_repr);
}

void register_camera(py::module_& m) {
    py::class_<Camera, Element, std::shared_ptr<Camera>>(m, "Camera", R"doc(Camera element

This class extends Element with the camera model and its intrinsic
properties. It allows specifying the camera's model name, intrinsics
and position in 3D space.)doc")
        .def(py::init<const std::string&, const std::string&, const Frame&, const Intrinsics&>(), py::arg("model"),
             py::arg("name"), py::arg("origin"), py::arg("intrinsics"), "Default constructor.")
        .def_readwrite("model", &Camera::model, "The model name of the camera")
        // The getter refers to the camera's own field (reference_internal keeps
        // the camera alive); the setter copies the six values in.
        .def_readwrite("intrinsics", &Camera::intrinsics, "The camera intrinsics");
}

}  // namespace morvek::bindings
