/*
 * Exercises Trajectory end to end: sampling between stamps, shape checks shared by every
 * operation, reverse, append, slice and scale, path filtering, an exact JSON round trip and the
 * wording of each JSON refusal. The file tests read the same texts from disk a chunk at a time,
 * including files changed mid-read, and expect exactly what from_json gives for the text. Most
 * checks compare whole messages captured by error_of, so a reworded message fails them. Sampler,
 * PlanningError codes and DynamicRobotTrajectory's robot check close the file.
 */
#include <morvek/dynamic_robot_trajectory.hpp>
#include <morvek/error.hpp>
#include <morvek/file.hpp>
#include <morvek/path_command.hpp>
#include <morvek/planning_error.hpp>
#include <morvek/robots.hpp>
#include <morvek/sampler.hpp>
#include <morvek/trajectory.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_files.hpp"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using morvek::MorvekError;
using morvek::Trajectory;
using Joints = std::vector<double>;

namespace {

// Returns the message of a MorvekError, or "(no error)" if f returns; any other exception passes
// through.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const MorvekError& e) {
        return e.message;
    }
    return "(no error)";
}

// Two joints moving with constant jerk 6 and -3 from rest: q = t^3, -t^3/2.
Trajectory cubic(std::size_t steps, double dt) {
    Trajectory t(2);
    for (std::size_t k = 0; k < steps; ++k) {
        // Stamps are k·dt; cubic(11, 0.1) gives stamps 0, 0.1, …, 1.0 and so a duration of 1.
        const double s = dt * static_cast<double>(k);
        t.times.push_back(s);
        t.positions.push_back({s * s * s, -0.5 * s * s * s});
        t.velocities.push_back({3 * s * s, -1.5 * s * s});
        t.accelerations.push_back({6 * s, -3 * s});
    }
    t.duration = t.times.back();
    return t;
}

TEST(Trajectory, AtTimeReproducesAMotionOfConstantJerk) {
    const Trajectory t = cubic(11, 0.1);
    Joints p, v, a;
    // Most of these times fall between stamps: 0.25 lies between 0.2 and 0.3, yet p[0] must be
    // 0.015625 to 1e-13, so the interpolation reproduces a cubic up to rounding.
    for (double s : {0.0, 0.03, 0.25, 0.5, 0.77, 0.99, 1.0}) {
        t.at_time(s, p, v, a);
        EXPECT_NEAR(p[0], s * s * s, 1e-13);
        EXPECT_NEAR(v[1], -1.5 * s * s, 1e-12);
        EXPECT_NEAR(a[0], 6 * s, 1e-11);
    }
    // Stamps give the stored step exactly; times outside [0, duration] are clamped.
    t.at_time(t.times[3], p, v, a);
    EXPECT_EQ(p, t.positions[3]);
    t.at_time(-5.0, p, v, a);
    EXPECT_EQ(p, t.positions.front());
    t.at_time(1e300, p, v, a);
    EXPECT_EQ(a, t.accelerations.back());
    // NaN cannot be clamped and is refused with its own message.
    EXPECT_EQ(error_of([&] { t.at_time(std::nan(""), p, v, a); }), "The time must be a number.");
}

TEST(Trajectory, OperationsRefuseAnInconsistentShape) {
    struct Case {
        std::function<void(Trajectory&)> damage;
        std::string message;
    };
    // cubic(4, 0.1) has stamps 0, 0.1, 0.2, 0.3. Setting stamp 2 to 0.05 puts it before stamp 1,
    // and a NaN stamp fails the ordering test the same way, so it is reported as being before its
    // predecessor.
    const Case cases[] = {
        {[](Trajectory& t) { t.velocities.pop_back(); }, "The trajectory has 4 time stamps but 3 velocities."},
        {[](Trajectory& t) { t.positions[2].push_back(1.0); },
         "Step 2 of the positions holds 3 values, not 2 (the degrees of freedom)."},
        {[](Trajectory& t) { t.degrees_of_freedom = 3; },
         "Step 0 of the positions holds 2 values, not 3 (the degrees of freedom)."},
        {[](Trajectory& t) { t.times[2] = 0.05; },
         "Time stamp 2 (0.050000) is before time stamp 1 (0.100000)."},
        {[](Trajectory& t) { t.times[3] = std::nan(""); }, "Time stamp 3 (nan) is before time stamp 2 (0.200000)."},
    };
    // Each operation runs the same shape check before it does anything else, so all four give the
    // identical message.
    for (const Case& c : cases) {
        Trajectory t = cubic(4, 0.1);
        c.damage(t);
        EXPECT_EQ(error_of([&] { t.reverse(); }), c.message);
        EXPECT_EQ(error_of([&] { t.to_json(); }), c.message);
        EXPECT_EQ(error_of([&] { t.get_max_velocity(); }), c.message);
        EXPECT_EQ(error_of([&] { Trajectory u(t.degrees_of_freedom); u.append(t); }), c.message);
    }
    // at_time checks the steps it reads (and the counts), never beyond them.
    Trajectory t = cubic(4, 0.1);
    // Only step 2 loses its velocities: 0.25 lies between stamps 0.2 and 0.3 and reads step 2,
    // whereas 0.05 reads steps 0 and 1 and succeeds.
    t.velocities[2].clear();
    Joints p, v, a;
    EXPECT_EQ(error_of([&] { t.at_time(0.25, p, v, a); }), "A joint velocity holds 0 values, not 2 (the degrees of freedom).");
    t.at_time(0.05, p, v, a);
    EXPECT_EQ(error_of([&] { Trajectory(2).front(); }), "The trajectory has no steps.");
}

TEST(Trajectory, ReverseAppendSliceScale) {
    // cubic(5, 0.25) ends at t = 1 with velocity {3, -1.5}. Reversed, velocities change sign while
    // accelerations keep theirs, and the stamps start again at 0.
    const Trajectory t = cubic(5, 0.25);
    const Trajectory r = t.reverse();
    EXPECT_EQ(r.positions.front(), t.positions.back());
    EXPECT_EQ(r.velocities.front(), (Joints{-3.0, 1.5}));
    EXPECT_EQ(r.accelerations.front(), t.accelerations.back());
    EXPECT_EQ(r.times, (Joints{0.0, 0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(r.reverse().positions, t.positions);

    Trajectory joined = t;
    // The 5 steps plus 4 appended make 9; stamps shift by the duration, so step 5 is 1 + 0.25 =
    // 1.25 and holds the copy's step 1.
    joined += joined;  // self-append: the first step of the copy (at 0) is skipped
    ASSERT_EQ(joined.size(), 9u);
    EXPECT_EQ(joined.duration, 2.0);
    EXPECT_EQ(joined.times[5], 1.25);
    EXPECT_EQ(joined.positions[5], t.positions[1]);
    Trajectory empty(2);
    empty.append(t);
    EXPECT_EQ(empty.size(), 5u);  // nothing skipped when appending to an empty trajectory
    EXPECT_EQ(error_of([&] { empty.append(Trajectory(3)); }),
              "Cannot append a trajectory of 3 degrees of freedom to one of 2.");

    // slice(1, 3) takes steps 1 to 3 and re-bases their stamps 0.25 to 0.75 down to 0 to 0.5.
    const Trajectory s = t.slice(1, 3);
    EXPECT_EQ(s.times, (Joints{0.0, 0.25, 0.5}));
    EXPECT_EQ(s.duration, 0.5);
    EXPECT_EQ(s.positions[0], t.positions[1]);
    // A zero count starting at the end is allowed and gives an empty trajectory.
    EXPECT_EQ(t.slice(5, 0).size(), 0u);
    // Steps 3 to 5 would need 6 steps of the 5 there are.
    EXPECT_EQ(error_of([&] { t.slice(3, 3); }), "Cannot slice 3 steps from step 3 of a trajectory of 5 steps.");
    // A count whose sum with the start overflows is still refused, not wrapped around.
    EXPECT_EQ(error_of([&] { t.slice(1, std::numeric_limits<std::size_t>::max()); }).substr(0, 14), "Cannot slice 1");

    // Scaling speed by 2 without resampling halves the stamps, doubles velocities (3 to 6) and
    // quadruples accelerations (6 to 24).
    const Trajectory fast = t.scale(2.0, false);
    EXPECT_EQ(fast.times, (Joints{0.0, 0.125, 0.25, 0.375, 0.5}));
    EXPECT_EQ(fast.velocities.back(), (Joints{6.0, -3.0}));
    EXPECT_EQ(fast.accelerations.back(), (Joints{24.0, -12.0}));
    // Resampled at the original 0.25 s: the motion is q = (2t)^3.
    const Trajectory slow = t.scale(0.4);
    EXPECT_EQ(slow.duration, 2.5);
    ASSERT_EQ(slow.size(), 11u);
    EXPECT_EQ(slow.times[3], 0.75);
    EXPECT_NEAR(slow.positions[3][0], std::pow(0.4 * 0.75, 3), 1e-14);
    EXPECT_EQ(slow.positions.back(), t.positions.back());
    // Zero, negative, NaN and infinite factors are all refused.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_NE(error_of([&] { t.scale(bad); }), "(no error)");
    }
    // A tiny positive factor is refused too, with a message starting "Scaling by ".
    EXPECT_EQ(error_of([&] { t.scale(1e-300); }).substr(0, 11), "Scaling by ");
}

TEST(Trajectory, FilterPathKeepsTheStepsBeyondTheDistance) {
    Trajectory t(2);
    // Along x to (1, 0), then along y to (1, 1), 11 steps each way.
    for (int k = 0; k <= 20; ++k) {
        t.times.push_back(0.1 * k);
        t.positions.push_back(k <= 10 ? Joints{0.1 * k, 0.0} : Joints{1.0, 0.1 * (k - 10)});
        t.velocities.push_back({0.0, 0.0});
        t.accelerations.push_back({0.0, 0.0});
    }
    t.duration = 2.0;
    // With a small allowance only the start, the corner and the end remain; the straight runs
    // between them are dropped.
    EXPECT_EQ(t.filter_path({0.01, 0.01}), (std::vector<Joints>{{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}}));
    // A joint with a large allowance still counts: the corner is 0.5 off in x.
    EXPECT_EQ(t.filter_path({0.4, 10.0}).size(), 3u);
    // Allowances of 10 in both joints let even the corner go, leaving the two ends.
    EXPECT_EQ(t.filter_path({10.0, 10.0}).size(), 2u);
    EXPECT_EQ(error_of([&] { t.filter_path({0.1}); }),
              "The maximum distance holds 1 values, not 2 (the degrees of freedom).");

    // from_trajectory filters with the same allowance and makes one segment per kept point after
    // the start: two legs of length 1, so the cumulative lengths are 1 and 2.
    const morvek::PathCommand path = morvek::PathCommand::from_trajectory(t, {0.01, 0.01});
    EXPECT_EQ(path.start, (Joints{0.0, 0.0}));
    ASSERT_EQ(path.segments.size(), 2u);
    EXPECT_EQ(path.segments[1].goal, (Joints{1.0, 1.0}));
    EXPECT_EQ(path.get_cumulative_lengths(), (Joints{1.0, 2.0}));
    EXPECT_EQ(path.get_length(), 2.0);
}

TEST(Trajectory, JsonRoundTripsEveryDoubleExactly) {
    Trajectory t(3);
    t.id = "ein \"Test\"\n\xc3\xa4";
    t.motion = "pick";
    t.times = {0.0, 0.1, 1.0 / 3.0};
    // Negative zero, the smallest subnormal, the largest finite double and other awkward values
    // test that writing and reading keep every bit.
    t.positions = {{-0.0, 5e-324, 1.7976931348623157e308}, {0.1, 1e-300, -2.5e-7}, {3.0, 1e22, 123456789.123}};
    t.velocities = {{0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}, {M_PI, -M_E, 1e-5}};
    t.accelerations = t.velocities;
    t.duration = 1.0 / 3.0;
    const Trajectory back = Trajectory::from_json(t.to_json());
    EXPECT_EQ(back.id, t.id);
    EXPECT_EQ(back.motion, t.motion);
    EXPECT_EQ(back.degrees_of_freedom, 3u);
    // memcmp compares bits, so a duration that came back merely equal in value but with other bits
    // would fail here.
    EXPECT_EQ(std::memcmp(&back.duration, &t.duration, sizeof(double)), 0);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::memcmp(back.positions[k].data(), t.positions[k].data(), 3 * sizeof(double)), 0) << k;
        EXPECT_EQ(back.velocities[k], t.velocities[k]);
    }
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of the zero is checked separately.
    EXPECT_TRUE(std::signbit(back.positions[0][0]));
    // JSON has no infinity, so writing refuses a non-finite position and names its step.
    t.positions[1][1] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(error_of([&] { t.to_json(); }),
              "Cannot write the trajectory as JSON: a position at step 1 is not a finite number.");
}

TEST(Trajectory, FromJsonRefusesBrokenText) {
    const std::string tail = R"(,"duration":1,"times":[0,1],"positions":[[0],[1]],"velocities":[[0],[0]],"accelerations":[[0],[0]]})";
    const std::string good = R"({"degrees_of_freedom":1)" + tail;
    EXPECT_EQ(Trajectory::from_json(good).size(), 2u);
    // Columns are 1-based: the 22 characters of {"degrees_of_freedom": put its value at column 23.
    const std::pair<std::string, std::string> cases[] = {
        {"", "expected a JSON object (line 1, column 1)"},
        {"[]", "expected a JSON object (line 1, column 1)"},
        {good + "x", "unexpected text after the trajectory (line 1, column 123)"},
        {R"({"degrees_of_freedom":-1)" + tail,
         "expected a whole number from 0 to 18446744073709551615, not -1 (line 1, column 23)"},
        {R"({"degrees_of_freedom":1.0)" + tail,
         "expected a whole number from 0 to 18446744073709551615, not 1.0 (line 1, column 23)"},
        {R"({"degrees_of_freedom":2)" + tail, "Step 0 of the positions holds 1 values, not 2 (the degrees of freedom)"},
        {R"({"degrees_of_freedom":1,"duration":1,"times":[0,1e999]})",
         "the number 1e999 is beyond the range of a double (line 1, column 49)"},
        {R"({"degrees_of_freedom":1,"duration":"1"})", "expected a number (line 1, column 36)"},
        {R"({"degrees_of_freedom":1,"duration":NaN})", "expected a number (line 1, column 36)"},
        {R"({"degrees_of_freedom":1,"duration":01})", "expected ',' or '}' after a value (line 1, column 37)"},
        {R"({"degrees_of_freedom":1,"degrees_of_freedom":1})", "the key \"degrees_of_freedom\" appears twice (line 1, column 46)"},
        {R"({"degrees_of_freedom":1})", "the key \"duration\" is missing"},
        {R"({"degrees_of_freedom":1,"times":[[0]]})", "expected a number (line 1, column 34)"},
        {R"({"id":"\ud800","degrees_of_freedom":1})", "invalid string (a bad escape or not UTF-8) (line 1, column 7)"},
        {R"({"id":"a)", "unterminated string (line 1, column 9)"},
        {"{\"extra\":" + std::string(300, '[') + std::string(300, ']') + "}", "values nested too deeply (line 1, column 267)"},
    };
    // Each problem is prefixed "Cannot read a trajectory from JSON: " and ends with a period.
    for (const auto& [text, problem] : cases) {
        EXPECT_EQ(error_of([&] { Trajectory::from_json(text); }), "Cannot read a trajectory from JSON: " + problem + ".")
            << text;
    }
    // Keys the format does not use are skipped, whatever they hold.
    EXPECT_EQ(Trajectory::from_json(R"({"note":{"a":[1,true,null,"x"]},"degrees_of_freedom":1)" + tail).size(), 2u);
}

// --- Trajectory files, read a chunk at a time --------------------------------

namespace detail::trajectory {

// Small enough that a test can grow a file past it.
constexpr morvek::FileKind kTestFile{"trajectory", "trajectory file", 4 << 20};

class TrajectoryFiles : public morvek::testing::TempFiles {
protected:
    // Reads `path` `chunk` bytes at a time; `meanwhile` runs once the file is open.
    static Trajectory read(const std::filesystem::path& path, std::size_t chunk,
                           const std::function<void()>& meanwhile = {}) {
        // The file is opened before meanwhile runs, so its changes happen after opening and before
        // the reading.
        morvek::InputFile file(path, kTestFile);
        if (meanwhile) meanwhile();
        return morvek::detail::read_trajectory_json(file, chunk);
    }

    // What reading the file of `text` refuses it with, as from_json words it for the text.
    std::string expected_refusal(const std::string& text) {
        // The prefix and the final period of the from_json message are stripped, and the problem
        // is reframed in the file loader's wording for t.json.
        std::string problem = error_of([&] { Trajectory::from_json(text); });
        const std::string prefix = "Cannot read a trajectory from JSON: ";
        EXPECT_EQ(problem.rfind(prefix, 0), 0u) << text;
        problem = problem.substr(prefix.size(), problem.size() - prefix.size() - 1);
        return "cannot load trajectory file '" + (dir_ / "t.json").string() + "': " + problem;
    }
};

// A trajectory with unknown keys of every kind, numbers longer than a small
// chunk, escapes, UTF-8 of every length and line ends around it.
std::string odd_text() {
    Trajectory t(3);
    // The id holds UTF-8 sequences of two, three and four bytes and the control character 0x01,
    // which JSON has to escape.
    t.id = "ein \"Test\"\n\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\x01";
    t.motion = "pick";
    t.times = {0.0, 0.1, 1.0 / 3.0};
    t.positions = {{-0.0, 5e-324, 1.7976931348623157e308}, {0.1, 1e-300, -2.5e-7}, {3.0, 1e22, -1018823507392274104320.0}};
    t.velocities = {{0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}, {M_PI, -M_E, 1e-5}};
    t.accelerations = {{2.2250738585072014e-308, -1.0, 0.5}, {7.0, 8.0, 9.0}, {-M_PI, M_E, -1e-5}};
    t.duration = 1.0 / 3.0;
    const std::string note = R"({"a": [1.000000000000000000000000000000000000001, true, false, null, )"
                             R"("x\u00e9\ud83d\ude00\/\t", {}, []], "b": -15e-4, ")" "\xe2\x82\xac" R"(": "\\"})";
    // substr(1) drops the opening brace of the written trajectory, so the unknown keys become
    // members of the same object; the whitespace and CR LF around it must be skipped.
    return "\n\t{\"note\": " + note + ",\r\n \"degrees_of_freedom_and_more_than_32_bytes\": 7," + t.to_json().substr(1) +
           " \n";
}

}  // namespace detail::trajectory

using detail::trajectory::TrajectoryFiles;

TEST_F(TrajectoryFiles, ReadAChunkAtATimeAsTheSameTextIsRead) {
    const std::string text = detail::trajectory::odd_text();
    const std::string expected = Trajectory::from_json(text).to_json();  // the shortest text of each double: its bits
    EXPECT_NE(expected.find("\"id\":\"ein \\\"Test\\\"\\n\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\\u0001\""), std::string::npos)
        << expected;
    const auto path = write("t.json", text);
    // Every token straddles the end of some chunk; the largest chunk holds the file.
    for (std::size_t chunk = 1; chunk <= text.size() + 1; chunk += chunk < 64 ? 1 : 97) {
        EXPECT_EQ(read(path, chunk).to_json(), expected) << chunk;
    }
}

TEST_F(TrajectoryFiles, RefuseTextWhereAStringRefusesIt) {
    const std::string tail = R"(,"duration":1,"times":[0,1],"positions":[[0],[1]],"velocities":[[0],[0]],"accelerations":[[0],[0]]})";
    // good spans two lines, so the positions in the refusals test line counting across chunks.
    const std::string good = "{\n  \"degrees_of_freedom\": 1" + tail;
    // The problems of the string table over several lines, and those of reading on at a chunk's end.
    const std::pair<std::string, std::string> cases[] = {
        {"", "expected a JSON object (line 1, column 1)"},
        {good + "\n x", "unexpected text after the trajectory (line 3, column 2)"},
        {"{\n\"degrees_of_freedom\":\n1.0" + tail,
         "expected a whole number from 0 to 18446744073709551615, not 1.0 (line 3, column 1)"},
        {"{\"degrees_of_freedom\":1,\n\"times\":[0,\n  1e999]}", "the number 1e999 is beyond the range of a double (line 3, column 3)"},
        {"{\"degrees_of_freedom\":1,\n\"times\":[0,\n  1.]}", "expected a number (line 3, column 5)"},
        {"{\"degrees_of_freedom\":1,\n\"times\":[0,\n  1.5e+", "expected a number (line 3, column 8)"},
        {"{\"degrees_of_freedom\":1,\n\"times\":[0,\n  12345", "expected ',' or ']' in a list (line 3, column 8)"},
        {"{\"note\":\n [tru]}", "expected a JSON value (line 2, column 3)"},
        {"{\"note\":\n [true, nul", "expected a JSON value (line 2, column 9)"},
        {"{\n  \"id\": \"abc\\ud800def\"}", "invalid string (a bad escape or not UTF-8) (line 2, column 9)"},
        {"{\n  \"id\": \"abc\xc3\x28\"}", "invalid string (a bad escape or not UTF-8) (line 2, column 9)"},
        {"{\n  \"id\": \"ab\\", "unterminated string (line 2, column 13)"},
        {"{\n  \"id\": \"ab\\\"", "unterminated string (line 2, column 14)"},
        {"{\n  \"id\": \"ab\\\"\n", "control character in a string (line 2, column 14)"},
        {"{\n  \"id\": \"ab\x01", "control character in a string (line 2, column 12)"},
        {"{\n\"note\":" + std::string(300, '[') + std::string(300, ']') + "}", "values nested too deeply (line 2, column 265)"},
        {"{\"degrees_of_freedom\":1,\n\"degrees_of_freedom\":1}", "the key \"degrees_of_freedom\" appears twice (line 2, column 22)"},
        {"{\"degrees_of_freedom\":1}", "the key \"duration\" is missing"},
        {"{\"degrees_of_freedom\":1,\"duration\":1,\"times\":[0],\"positions\":[[0],[1]],\"velocities\":[[0],[0]],"
         "\"accelerations\":[[0],[0]]}",
         "The trajectory has 1 time stamps but 2 positions"},
    };
    for (const auto& [text, problem] : cases) {
        const std::string expected = expected_refusal(text);
        // Each table entry must match what from_json reports for the same text, so the file reader
        // and the string reader share one wording.
        EXPECT_EQ(expected.substr(expected.find("': ") + 3), problem) << text;
        const auto path = write("t.json", text);
        // Small and uneven chunk sizes put the failing token across a chunk boundary at different
        // offsets.
        for (std::size_t chunk : {1, 2, 3, 5, 8, 13, 64, 4096}) {
            EXPECT_EQ(error_of([&] { read(path, chunk); }), expected) << text << " " << chunk;
        }
    }
}

TEST_F(TrajectoryFiles, ChangedWhileRead) {
    const std::string text = detail::trajectory::odd_text();
    // Truncating to 300 bytes must really shorten the text for the truncated case to mean
    // anything.
    ASSERT_LT(text.size(), 2000u);
    const std::string expected = Trajectory::from_json(text).to_json();
    const std::string path = (dir_ / "t.json").string();
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string refusal;  // none: read as the text
    };
    const Case cases[] = {
        {"truncated", [&] { ::truncate(path.c_str(), 300); }, expected_refusal(text.substr(0, 300))},
        {"emptied", [&] { ::truncate(path.c_str(), 0); }, expected_refusal("")},
        {"overwritten with zeros", [&] { std::ofstream(path, std::ios::binary | std::ios::in) << std::string(text.size(), '\0'); },
         expected_refusal("")},
        {"grown by blanks", [&] { std::ofstream(path, std::ios::app) << "\n\n   "; }, ""},
        {"grown by text", [&] { std::ofstream(path, std::ios::app) << "{}"; }, expected_refusal(text + "{}")},
        {"grown past its limit", [&] { std::ofstream(path, std::ios::app) << std::string(4 << 20, ' '); },
         "cannot load trajectory file '" + path + "': it grew past the limit of 4194304 bytes while being read"},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : {1, 7, 64, 8192}) {
            // The file is rewritten for every chunk size because each change alters it.
            write("t.json", text);
            if (c.refusal.empty()) {
                EXPECT_EQ(read(path, chunk, c.change).to_json(), expected) << c.name << " " << chunk;
            } else {
                EXPECT_EQ(error_of([&] { read(path, chunk, c.change); }), c.refusal) << c.name << " " << chunk;
            }
        }
    }
}

TEST_F(TrajectoryFiles, NumbersOfAtMostAMebibyteOfText) {
    const std::string tail = R"(,"times":[0,1],"positions":[[0],[1]],"velocities":[[0],[0]],"accelerations":[[0],[0]]})";
    // longest is 2^20 = 1048576 characters, the limit named in the refusal.
    const std::size_t longest = std::size_t{1} << 20;
    // 1.000... and a 1 at its last digit, which rounds away: read exactly as 1 whatever its length.
    const auto with_duration = [&](std::size_t length) {
        // "1." plus length - 3 zeros plus "1" is exactly length characters, and the value rounds
        // to 1.0 whatever its length.
        return R"({"degrees_of_freedom":1,"duration":1.)" + std::string(length - 3, '0') + "1" + tail;
    };
    const std::string fits = with_duration(longest), too_long = with_duration(longest + 1);
    EXPECT_EQ(Trajectory::from_json(fits).duration, 1.0);
    // The number starts at column 36, just after {"degrees_of_freedom":1,"duration":.
    EXPECT_EQ(error_of([&] { Trajectory::from_json(too_long); }),
              "Cannot read a trajectory from JSON: a number longer than 1048576 characters (line 1, column 36).");
    // With 4096-byte chunks the longest allowed number spans 256 chunks and must still be read
    // whole.
    EXPECT_EQ(read(write("t.json", fits), 4096).duration, 1.0);
    EXPECT_EQ(error_of([&] { read(write("t.json", too_long), 4096); }),
              "cannot load trajectory file '" + (dir_ / "t.json").string() +
                  "': a number longer than 1048576 characters (line 1, column 36)");
}

TEST(Trajectory, StringsReadAsNlohmannReadsThem) {
    // Pieces of escapes, surrogate pairs and UTF-8 sequences, whole, broken, overlong and out of range.
    const std::string pieces[] = {"a",    "~",    "\\",  "\"",   "u",    "\\u", "d8",   "D8",   "3d",   "dc",
                                  "DE",   "00",   "0f",   "e9",   "n",    "t",    "/",    "x",    "\x7f", "\x01",
                                  "\xc3", "\xa4", "\xe2", "\x82", "\xac", "\xed", "\xa0", "\x9f", "\xf0", "\x90",
                                  "\xf4", "\x8f", "\xc0", "\xc1", "\xf5", "\xff", "\x80", "\xbf", "\xe0", "\x8e"};
    const std::string tail = R"(,"degrees_of_freedom":0,"duration":0,"times":[],"positions":[],"velocities":[],"accelerations":[]})";
    // The fixed seed makes the 40000 random strings the same on every run.
    std::mt19937 random(7);
    std::size_t accepted = 0;
    for (int n = 0; n < 40000; ++n) {
        std::string s;
        for (std::size_t k = 1 + random() % 8; k > 0; --k) s += pieces[random() % std::size(pieces)];
        std::optional<std::string> theirs, ours;
        try {
            // nlohmann's parse serves as the reference; a refusal by either side leaves its
            // optional empty.
            theirs = nlohmann::json::parse("\"" + s + "\"").get<std::string>();
        } catch (const nlohmann::json::exception&) {
        }
        try {
            ours = Trajectory::from_json("{\"id\":\"" + s + "\"" + tail).id;
        } catch (const MorvekError&) {
        }
        // Both must refuse, or both accept and decode to the same bytes.
        ASSERT_EQ(ours, theirs) << ::testing::PrintToString(s);
        accepted += ours.has_value();
    }
    // Both kinds are common enough to compare.
    EXPECT_GT(accepted, 2000u);
    EXPECT_LT(accepted, 38000u);
}

TEST(Sampler, DrawsAsTheStandardDistributionOverMt19937) {
    // 42 + 5·2^32 modulo 2^32 is 42, so the sampler must match an mt19937 seeded with 42.
    morvek::Sampler sampler(42 + (std::uint64_t{5} << 32));  // the seed is taken modulo 2^32
    std::mt19937 engine(42);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int i = 0; i < 1000; ++i) {
        const double u = uniform(engine);
        // draw(-1.25, 3.5) is expected to be (b - a)·u + a, compared bit for bit.
        const double expected = (3.5 - -1.25) * u + -1.25;
        const double got = sampler.draw(-1.25, 3.5);
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << i;
    }
}

TEST(Sampler, RegionListsOfUnequalLengthAreRefusedBeforeAnyDraw) {
    morvek::Sampler a(7), b(7);
    morvek::Region region({0.0, 0.0}, {1.0, 1.0});  // velocity and acceleration free: zeros
    const morvek::Waypoint w = a.sample(region);
    // Empty velocity and acceleration bounds make those parts of the waypoint zero.
    EXPECT_EQ(w.velocity, (Joints{0.0, 0.0}));
    region.max_velocity = {1.0};
    // List lengths are checked against min_position, which holds 2 values.
    EXPECT_EQ(error_of([&] { a.sample(region); }),
              "Cannot sample the region: max_velocity holds 1 values, min_position 2.");
    region.max_velocity.clear();
    region.max_position = {1.0, 1.0, 1.0};
    EXPECT_NE(error_of([&] { a.sample(region); }), "(no error)");
    // The refusals consumed nothing: both samplers are in step.
    b.sample(morvek::Region({0.0, 0.0}, {1.0, 1.0}));
    EXPECT_EQ(a.draw(0.0, 1.0), b.draw(0.0, 1.0));
}

TEST(PlanningError, SuccessIsTheOnlyPositiveCode) {
    // Success must be the only positive code; every other listed error is negative and described.
    EXPECT_GT(morvek::PlanningError::Success.code(), 0);
    for (const auto* e : {&morvek::PlanningError::Internal, &morvek::PlanningError::NotSupported,
                          &morvek::PlanningError::MotionNotFound, &morvek::PlanningError::WaypointRegionMismatch,
                          &morvek::PlanningError::DegreesOfFreedom, &morvek::PlanningError::PathNotFound,
                          &morvek::PlanningError::InverseKinematics, &morvek::PlanningError::JointLimitsExceeded,
                          &morvek::PlanningError::GoalOutsideLimits, &morvek::PlanningError::Collision}) {
        EXPECT_LT(e->code(), 0) << e->description();
        EXPECT_FALSE(e->description().empty());
    }
}

TEST(DynamicRobotTrajectory, TheRobotIsCheckedWhereItIsUsed) {
    // A null robot is accepted at construction; the refusal comes only when executing_robot is
    // asked for it.
    morvek::DynamicRobotTrajectory without(Trajectory(7), nullptr);
    EXPECT_EQ(error_of([&] { without.executing_robot(); }),
              "A dynamic robot trajectory has no robot (it was given None): it cannot be used for collision checking.");
    auto arm = morvek::make_robot<morvek::robots::FrankaPanda>();
    morvek::DynamicRobotTrajectory with(Trajectory(7), arm, 0.5);
    EXPECT_EQ(&with.executing_robot(), arm.get());
    // Six degrees of freedom no longer match the seven-joint Panda, so asking for the robot is
    // refused.
    with.trajectory.degrees_of_freedom = 6;
    EXPECT_NE(error_of([&] { with.executing_robot(); }), "(no error)");
}

}  // namespace
