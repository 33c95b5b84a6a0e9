/*
 * Tests camera intrinsics and their calibration files: the 3 x 3 matrix layout, what a Camera
 * keeps, and how Intrinsics are saved to and loaded from JSON. The CalibrationFiles fixture
 * inherits a per-test directory `dir_` and a `write` helper from TempFiles. It adds `read` to get
 * a file's bytes, `entries` to list the directory, and `error_of` to capture the message of the
 * MorvekError an action throws. Save tests check the exact text written and a bit-for-bit round
 * trip. They also check that refused or failed saves leave the old file untouched and no extra
 * file beside it. Load tests compare the whole error message for each kind of broken file.
 */
#include <morvek/camera.hpp>
#include <morvek/error.hpp>

#include <gtest/gtest.h>

#include "temp_files.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using morvek::Camera;
using morvek::Intrinsics;
using morvek::MorvekError;

namespace {

class CalibrationFiles : public morvek::testing::TempFiles {
protected:
    // Binary mode keeps the bytes exactly as written, newlines included, so the result can be
    // compared character by character with the expected JSON text.
    static std::string read(const fs::path& path) {
        std::ostringstream text;
        text << std::ifstream(path, std::ios::binary).rdbuf();
        return text.str();
    }

    // The names are sorted so the comparison with an expected vector does not depend on directory
    // iteration order; tests use it after a save to show no temporary file was left beside the
    // target.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The message of the MorvekError that `action` throws.
    template <typename F>
    static std::string error_of(F&& action) {
        // Only MorvekError is caught, so any other exception leaves the test as an error. If
        // nothing is thrown, ADD_FAILURE records a non-fatal failure and the empty string returned
        // makes the caller's EXPECT_EQ report the mismatch too.
        try {
            action();
        } catch (const MorvekError& e) {
            EXPECT_EQ(e.type, "camera");
            return e.message;
        }
        ADD_FAILURE() << "no error";
        return {};
    }

};

// The four doubles sit contiguously in each array, and memcmp compares their 32 raw bytes. Unlike
// ==, this tells 0.0 from -0.0, so a round trip must keep the sign of zero.
void expect_same_bits(const Intrinsics& a, const Intrinsics& b) {
    const double left[] = {a.focal_length_x, a.focal_length_y, a.optical_center_x, a.optical_center_y};
    const double right[] = {b.focal_length_x, b.focal_length_y, b.optical_center_x, b.optical_center_y};
    EXPECT_EQ(std::memcmp(left, right, sizeof left), 0);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
}

TEST(Intrinsics, MatrixIsStoredColumnByColumn) {
    const Intrinsics in(600.5, 601.5, 320.25, 240.75, 640, 480);
    // Column-major order: the first column is (fx, 0, 0), the second (0, fy, 0) and the third (cx,
    // cy, 1), so the centre values sit at indices 6 and 7.
    const std::array<double, 9> expected{600.5, 0, 0, 0, 601.5, 0, 320.25, 240.75, 1};
    EXPECT_EQ(in.as_matrix(), expected);
}

TEST(Camera, KeepsModelNameOriginAndIntrinsics) {
    const Camera camera("d435", "wrist", morvek::Frame::from_translation(1, 2, 3), Intrinsics(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(camera.model, "d435");
    EXPECT_EQ(camera.name, "wrist");
    EXPECT_EQ(camera.origin.translation().y(), 2.0);
    // No tags were passed, so the camera starts with none.
    EXPECT_TRUE(camera.tags.empty());
    EXPECT_EQ(camera.intrinsics.height, 6u);
}

TEST_F(CalibrationFiles, SaveWritesTheDocumentedObject) {
    const fs::path path = dir_ / "cal.json";
    // The height is the largest 64-bit unsigned value, which must be written as a plain integer
    // without rounding through a double.
    Intrinsics(615.5, 0.1, 320, -0.0, 640, 18446744073709551615u).save(path);
    // The expected text shows the format: four-space indentation, a whole double written with ".0"
    // (320 becomes 320.0), negative zero kept as -0.0, the sizes as integers, and a final newline.
    EXPECT_EQ(read(path),
              "{\n    \"focal_length_x\": 615.5,\n    \"focal_length_y\": 0.1,\n    \"optical_center_x\": 320.0,\n"
              "    \"optical_center_y\": -0.0,\n    \"width\": 640,\n    \"height\": 18446744073709551615\n}\n");
    // Only cal.json is in the directory, so the save left no temporary file behind.
    EXPECT_EQ(entries(), std::vector<std::string>{"cal.json"});
}

TEST_F(CalibrationFiles, SaveAndLoadRoundTripBitForBit) {
    const fs::path path = dir_ / "cal.json";
    // The fixed seed 7 makes the random values the same on every run. The listed values add edge
    // cases: 5e-324 is the smallest subnormal, and max and min are the largest and the smallest
    // normal double.
    std::mt19937_64 random(7);
    std::vector<double> values{0.1, 1.0 / 3.0, -0.0, 5e-324, std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::min(), 2.5e6, 1e-5};
    for (int i = 0; i < 200; ++i) {
        double d;
        // A random 64-bit pattern copied into a double covers every exponent and sign. Patterns
        // that give infinity or NaN are dropped because save refuses non-finite values.
        std::uint64_t bits = random();
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) values.push_back(d);
    }
    // A window of four consecutive values slides along the list, so each value is tried in each of
    // the four fields. Width and height take full-range random 64-bit integers.
    for (std::size_t i = 0; i + 3 < values.size(); ++i) {
        const Intrinsics in(values[i], values[i + 1], values[i + 2], values[i + 3], random(), random());
        in.save(path);
        expect_same_bits(Intrinsics::load_from_file(path), in);
    }
}

TEST_F(CalibrationFiles, LoadAcceptsWhitespaceKeyOrderIntegersAndExtraKeys) {
    // The file starts with a space, lists keys in another order, gives integers and exponent
    // notation (3.2e2 is 320) for the doubles, and adds an unknown key "note" holding an array;
    // all of this must load.
    const fs::path path = write("cal.json",
                                " {\"height\": 480, \"width\": 640, \"optical_center_y\": 240, \"note\": [1],"
                                "\"optical_center_x\": 3.2e2, \"focal_length_y\": 600, \"focal_length_x\": 600.5}\n");
    expect_same_bits(Intrinsics::load_from_file(path), Intrinsics(600.5, 600, 320, 240, 640, 480));
}

TEST_F(CalibrationFiles, BrokenFilesAreRefusedNamingTheFileAndTheProblem) {
    const std::string good_tail = R"("optical_center_x": 1, "optical_center_y": 1, "width": 1, "height": 1})";
    const std::string start = R"({"focal_length_x": 1, "focal_length_y": )";
    // `start` leaves the value of focal_length_y open, so each case can put one value there, and
    // `good_tail` supplies the other four keys. Parse errors must quote the reader's line, column
    // and the text it last read.
    const std::pair<std::string, std::string> cases[] = {
        {"", "it is not JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
             "of input; expected '[', '{', or a literal"},
        {"focal_length_x = 1", "it is not JSON: parse error at line 1, column 2: syntax error while parsing value - "
                               "invalid literal; last read: 'fo'"},
        {"[1, 2]", "it holds a JSON array, not an object"},
        {R"({"focal_length_x": 1})", "the key \"focal_length_y\" is missing"},
        {start + R"("1", )" + good_tail, "\"focal_length_y\" must be a number, not string"},
        {start + "null, " + good_tail, "\"focal_length_y\" must be a number, not null"},
        {start + "1e999, " + good_tail, "number overflow parsing '1e999'"},
        {start + "1, " + R"("optical_center_x": 1, "optical_center_y": 1, "width": -640, "height": 1})",
         "\"width\" must be a whole number from 0 to 18446744073709551615"},
        {start + "1, " + R"("optical_center_x": 1, "optical_center_y": 1, "width": 640.0, "height": 1})",
         "\"width\" must be a whole number from 0 to 18446744073709551615"},
        {start + "1, " + R"("optical_center_x": 1, "optical_center_y": 1, "width": 1, "height": 18446744073709551616})",
         "\"height\" must be a whole number from 0 to 18446744073709551615"},
        {start + "1, " + good_tail + " x", "it is not JSON: parse error at line 1, column 115: syntax error while "
                                           "parsing value - invalid literal; last read: '1} x'; expected end of input"},
        // What a lenient reader would take: bytes after a NUL, a key given twice, unbounded nesting.
        {start + "1, " + good_tail + std::string("\0 trailing", 10), "a NUL byte at offset 113 (JSON text holds none)"},
        {start + "1, " + R"("focal_length_y": 2, )" + good_tail,
         "the key \"focal_length_y\" appears twice in one object"},
        {start + "1, " + R"("note": [)" + std::string(300, '[') + std::string(301, ']') + ", " + good_tail,
         "values are nested more than 256 deep"},
    };
    // Every case overwrites the same file, whose name holds the byte 0xff. The expected message
    // shows that byte as \xff, so a non-text byte in the path is escaped in the error.
    for (const auto& [content, problem] : cases) {
        const fs::path path = write("bad\xff.json", content);
        EXPECT_EQ(error_of([&] { Intrinsics::load_from_file(path); }),
                  "cannot load calibration file '" + dir_.string() + "/bad\\xff.json': " + problem)
            << content;
    }
}

TEST_F(CalibrationFiles, ZeroIsAWholeNumberEvenWrittenNegative) {
    const fs::path path = write("cal.json", R"({"focal_length_x": 1, "focal_length_y": 2, "optical_center_x": 3,
        "optical_center_y": 4, "width": 0, "height": -0})");
    const Intrinsics in = Intrinsics::load_from_file(path);
    EXPECT_EQ(in.width, 0u);
    EXPECT_EQ(in.height, 0u);
}

TEST_F(CalibrationFiles, MissingFilesDirectoriesAndLargeFilesAreRefused) {
    EXPECT_EQ(error_of([&] { Intrinsics::load_from_file(dir_ / "none.json"); }),
              "cannot load calibration file '" + (dir_ / "none.json").string() + "': No such file or directory");
    EXPECT_EQ(error_of([&] { Intrinsics::load_from_file(dir_); }),
              "cannot load calibration file '" + dir_.string() + "': it is a directory");
    // The file is one byte over 1 << 20 = 1,048,576 bytes and is all spaces, so its size alone
    // refuses it.
    const fs::path big = write("big.json", std::string((1 << 20) + 1, ' '));
    EXPECT_EQ(error_of([&] { Intrinsics::load_from_file(big); }),
              "cannot load calibration file '" + big.string() +
                  "': it has 1048577 bytes, more than the limit of 1048576 bytes");
}

TEST_F(CalibrationFiles, NonFiniteValuesAreNotSaved) {
    // The file already holds "old"; both refused saves below must leave that text unchanged, so
    // the check happens before anything is written.
    const fs::path path = write("cal.json", "old");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN in optical_center_x gives an error that names that field.
    EXPECT_EQ(error_of([&] { Intrinsics(1, 2, nan, 4, 5, 6).save(path); }),
              "cannot save calibration file '" + path.string() + "': optical_center_x is not a finite number");
    // -HUGE_VAL is negative infinity, which is refused just like NaN.
    EXPECT_EQ(error_of([&] { Intrinsics(1, -HUGE_VAL, 3, 4, 5, 6).save(path); }),
              "cannot save calibration file '" + path.string() + "': focal_length_y is not a finite number");
    EXPECT_EQ(read(path), "old");
}

TEST_F(CalibrationFiles, AFailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
    // A directory in the way: refused before anything is written.
    fs::create_directory(dir_ / "taken.json");
    const std::string error = error_of([&] { Intrinsics(1, 2, 3, 4, 5, 6).save(dir_ / "taken.json"); });
    EXPECT_EQ(error, "cannot save calibration file '" + (dir_ / "taken.json").string() + "': it is a directory");
    // Only the directory itself remains, so no temporary file was made.
    EXPECT_EQ(entries(), std::vector<std::string>{"taken.json"});

    // The parent directory does not exist, so the temporary file that save creates beside the
    // target cannot be made, and the error says so.
    EXPECT_EQ(error_of([&] { Intrinsics(1, 2, 3, 4, 5, 6).save(dir_ / "none" / "cal.json"); }),
              "cannot save calibration file '" + (dir_ / "none" / "cal.json").string() +
                  "': cannot create a temporary file beside it: No such file or directory");
}

TEST_F(CalibrationFiles, AWriteThatFailsHalfwayKeepsTheOldFile) {
    const fs::path path = write("cal.json", "old");
    // Files may grow to 20 bytes only: the write stops short with EFBIG.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Only the save runs under the small limit; the saved limit and the old signal handler are put
    // back right after it, before the checks.
    const std::string error = error_of([&] { Intrinsics(1, 2, 3, 4, 5, 6).save(path); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(error, "cannot save calibration file '" + path.string() + "': writing failed: File too large");
    EXPECT_EQ(read(path), "old");
    // After the failed write, the temporary file is gone and cal.json still holds "old".
    EXPECT_EQ(entries(), std::vector<std::string>{"cal.json"});
}

TEST_F(CalibrationFiles, SaveReplacesAnExistingFileWhole) {
    // The old content, 4,000 bytes, is longer than the new JSON. If the save wrote in place
    // without truncating, leftover 'x' bytes would follow the object and the load would fail.
    const fs::path path = write("cal.json", std::string(4000, 'x'));
    Intrinsics(1, 2, 3, 4, 5, 6).save(path);
    expect_same_bits(Intrinsics::load_from_file(path), Intrinsics(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(entries(), std::vector<std::string>{"cal.json"});
}

}  // namespace
