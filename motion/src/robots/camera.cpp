/*
 * Reads and writes a camera's intrinsic calibration as one JSON object with four number keys and
 * two whole-number keys, and holds it together with a camera's model, name and origin. Loading
 * reads the whole file through an `InputFile` limited to 1 MiB, parses it, and checks the keys one
 * by one, reporting each problem through the file's `fail`. Saving refuses non-finite numbers and
 * hands indented JSON text to `replace_file` under the same file kind. Both directions use the
 * same key constants, so a saved file reads back.
 */
#include <morvek/camera.hpp>

#include <cmath>

#include <nlohmann/json.hpp>

#include <morvek/error.hpp>
#include <morvek/file.hpp>
#include <morvek/text.hpp>

#include "../support/json_reader.hpp"

namespace morvek {

namespace {

namespace fs = std::filesystem;

// A calibration is six numbers: a larger file is not one.
constexpr FileKind kCalibrationFile{"camera", "calibration file", std::uint64_t{1} << 20};

constexpr const char* kFocalLengthX = "focal_length_x";
constexpr const char* kFocalLengthY = "focal_length_y";
constexpr const char* kOpticalCenterX = "optical_center_x";
constexpr const char* kOpticalCenterY = "optical_center_y";
constexpr const char* kWidth = "width";
constexpr const char* kHeight = "height";

std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

// The value of `key` in the calibration object; fails when it is missing.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const InputFile& file) {
    const auto it = object.find(key);
    if (it == object.end()) file.fail("the key " + quoted(key) + " is missing");
    return *it;
}

double number(const nlohmann::json& object, const char* key, const InputFile& file) {
    const nlohmann::json& value = member(object, key, file);
    if (!value.is_number()) file.fail(quoted(key) + " must be a number, not " + value.type_name());
    return value.get<double>();
}

std::uint64_t pixel_count(const nlohmann::json& object, const char* key, const InputFile& file) {
    const nlohmann::json& value = member(object, key, file);
    // Only integers pass. 640.0 is a float in JSON terms and is refused, as is −1; any integer
    // from 0 to 2^64 − 1 is accepted.
    const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!whole) file.fail(quoted(key) + " must be a whole number from 0 to 18446744073709551615");
    return value.get<std::uint64_t>();
}

[[noreturn]] void fail_save(const fs::path& path, const std::string& reason) {
    throw MorvekError("camera", "cannot save calibration file '" + text::printable(path.native()) +
                                    "': " + text::printable(reason));
}

}  // namespace

Intrinsics::Intrinsics(double focal_length_x, double focal_length_y, double optical_center_x,
                       double optical_center_y, std::uint64_t width, std::uint64_t height)
    : focal_length_x(focal_length_x),
      focal_length_y(focal_length_y),
      optical_center_x(optical_center_x),
      optical_center_y(optical_center_y),
      width(width),
      height(height) {}

// Read column by column, the nine values are the columns (fx, 0, 0), (0, fy, 0) and (cx, cy, 1).
// That is the camera matrix with the optical centre in its last column.
std::array<double, 9> Intrinsics::as_matrix() const {
    return {focal_length_x, 0.0, 0.0, 0.0, focal_length_y, 0.0, optical_center_x, optical_center_y, 1.0};
}

Intrinsics Intrinsics::load_from_file(const fs::path& path) {
    InputFile file(path, kCalibrationFile);
    const std::string data = file.read_all();
    nlohmann::json object;
    try {
        object = json_reader::parse(data);
    } catch (const json_reader::Refused& refused) {
        // Text that is not JSON at all gets an extra prefix; the reader's other refusals are
        // reported as they stand.
        file.fail(refused.not_json ? "it is not JSON: " + refused.what : refused.what);
    }
    // A file holding an array, for example, is reported as "it holds a JSON array, not an object".
    if (!object.is_object()) file.fail(std::string("it holds a JSON ") + object.type_name() + ", not an object");
    // One after the other, so the first problem in the file's order is the one reported.
    const double focal_length_x = number(object, kFocalLengthX, file);
    const double focal_length_y = number(object, kFocalLengthY, file);
    const double optical_center_x = number(object, kOpticalCenterX, file);
    const double optical_center_y = number(object, kOpticalCenterY, file);
    const std::uint64_t width = pixel_count(object, kWidth, file);
    const std::uint64_t height = pixel_count(object, kHeight, file);
    return Intrinsics(focal_length_x, focal_length_y, optical_center_x, optical_center_y, width, height);
}

void Intrinsics::save(const fs::path& path) const {
    const std::pair<const char*, double> numbers[] = {{kFocalLengthX, focal_length_x},
                                                      {kFocalLengthY, focal_length_y},
                                                      {kOpticalCenterX, optical_center_x},
                                                      {kOpticalCenterY, optical_center_y}};
    // `ordered_json` keeps insertion order, so a saved file lists the focal lengths, then the
    // optical centre, then width and height.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : numbers) {
        // nlohmann would write null, which no load accepts.
        if (!std::isfinite(value)) fail_save(path, std::string(key) + " is not a finite number");
        object[key] = value;
    }
    // Width and height are unsigned integers, so they need no finiteness check.
    object[kWidth] = width;
    object[kHeight] = height;
    // nlohmann writes the shortest text that reads back as the same double.
    replace_file(path, object.dump(4) + "\n", kCalibrationFile);
}

Camera::Camera(const std::string& model, const std::string& name, const Frame& origin, const Intrinsics& intrinsics)
    : Element(name, origin), model(model), intrinsics(intrinsics) {}

}  // namespace morvek
