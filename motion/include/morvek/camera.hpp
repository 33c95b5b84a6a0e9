#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include <morvek/element.hpp>
#include <morvek/frame.hpp>

namespace morvek {

//! The pinhole parameters of a camera, all in pixels.
struct Intrinsics {
    double focal_length_x;    //!< focal length along the x-axis
    double focal_length_y;    //!< focal length along the y-axis
    double optical_center_x;  //!< x-coordinate of the optical centre
    double optical_center_y;  //!< y-coordinate of the optical centre
    std::uint64_t width;      //!< image width
    std::uint64_t height;     //!< image height

    Intrinsics(double focal_length_x, double focal_length_y, double optical_center_x, double optical_center_y,
               std::uint64_t width, std::uint64_t height);

    //! The camera matrix [[fx, 0, cx], [0, fy, cy], [0, 0, 1]], column by column:
    //! row i, column j is at index i + 3j.
    std::array<double, 9> as_matrix() const;

    //! Reads a calibration file written by `save` (a JSON object, see the
    //! README). Throws MorvekError("camera", ...) naming the file and the problem.
    static Intrinsics load_from_file(const std::filesystem::path& path);

    //! Writes the calibration file through a temporary file in the same
    //! directory that then replaces `path`: a failed save leaves no partial
    //! file behind. Non-finite values are refused (JSON cannot hold them).
    void save(const std::filesystem::path& path) const;
};

//! A camera in the scene: an element with a model name and its intrinsics.
struct Camera : Element {
    std::string model;      //!< camera model name
    Intrinsics intrinsics;  //!< pinhole parameters

    Camera(const std::string& model, const std::string& name, const Frame& origin, const Intrinsics& intrinsics);

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace morvek
