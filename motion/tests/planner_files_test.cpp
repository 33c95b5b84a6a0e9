// The planner's loaders: a project file with a planner section, a planner
// file naming a project file, and the Studio loader.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <morvek/error.hpp>
#include <morvek/planner.hpp>

#include "temp_files.hpp"

namespace fs = std::filesystem;
using namespace morvek;

namespace {

// TempFiles supplies write(), which returns the path of the file it writes, and dir_, the folder
// the files go into.
class PlannerFiles : public morvek::testing::TempFiles {};

// The project sets a safety margin, one robot, one obstacle and every planner setting.
// min_calculation_duration is given as null.
const char* const kProject = R"({
  "safety_margin": 0.01,
  "robots": [{"name": "arm", "model": "UniversalUR5e"}],
  "obstacles": [{"name": "table", "box": {"x": 1, "y": 1, "z": 0.02}, "origin": {"z": -0.05}}],
  "planner": {
    "delta_time": 0.004,
    "pre_eps_steering": 0.3,
    "pre_eps_collision": 0.02,
    "pre_max_steps": 5000,
    "pre_optimization_steps": 40,
    "initial_perturbation_scale": 0.05,
    "perturbation_change_steps": 7,
    "perturbation_scale_change": 0.5,
    "max_optimization_steps": 300,
    "max_break_steps": 30,
    "meaningful_loss_improvement": 0.001,
    "min_calculation_duration": null,
    "max_calculation_duration": 12.5
  }
})";

void expect_project_settings(const Planner& planner) {
    EXPECT_EQ(planner.delta_time, 0.004);
    EXPECT_EQ(planner.pre_eps_steering, 0.3);
    EXPECT_EQ(planner.pre_eps_collision, 0.02);
    // pre_max_steps is compared with a double, the other counts with unsigned values.
    EXPECT_EQ(planner.pre_max_steps, 5000.0);
    EXPECT_EQ(planner.pre_optimization_steps, 40u);
    EXPECT_EQ(planner.initial_perturbation_scale, 0.05);
    EXPECT_EQ(planner.perturbation_change_steps, 7u);
    EXPECT_EQ(planner.perturbation_scale_change, 0.5);
    EXPECT_EQ(planner.max_optimization_steps, 300u);
    EXPECT_EQ(planner.max_break_steps, 30u);
    EXPECT_EQ(planner.meaningful_loss_improvement, 0.001);
    // A null in the file leaves the optional empty.
    EXPECT_FALSE(planner.min_calculation_duration.has_value());
    // 12.5 is exactly representable as a float, so exact equality holds. The margin of 0.01 is
    // not, so it is checked with EXPECT_FLOAT_EQ.
    EXPECT_EQ(planner.max_calculation_duration, std::optional<float>(12.5f));
    ASSERT_TRUE(planner.environment);
    EXPECT_EQ(planner.environment->get_robots().size(), 1u);
    EXPECT_EQ(planner.environment->get_obstacles().size(), 1u);
    EXPECT_FLOAT_EQ(planner.environment->safety_margin(), 0.01f);
}

// The message of the MorvekLoadProjectError the call throws.
template <typename Call>
std::string load_error(Call&& call) {
    // If the call returns normally, "loaded" comes back, which none of the searched messages
    // contain. The MorvekLoadProjectError handler comes first, so it takes that error even if it
    // derives from std::exception. Any other exception is returned with a prefix, so a wrong error
    // type shows up in the failure message.
    try {
        call();
    } catch (const MorvekLoadProjectError& error) {
        return error.message;
    } catch (const std::exception& error) {
        return std::string("another error: ") + error.what();
    }
    return "loaded";
}

TEST_F(PlannerFiles, AProjectFileWithAPlannerSection) {
    const fs::path file = write("scene.json", kProject);
    const auto planner = Planner::load_from_project_file(file);
    ASSERT_TRUE(planner);
    expect_project_settings(*planner);
    // The environment's own loader reads the same file, the section aside.
    EXPECT_EQ(Environment::load_from_project_file(file)->get_robots().size(), 1u);
    // Without a section: the constructor's values.
    const auto plain = Planner::load_from_project_file(write("plain.json", R"({"robots": [{"model": "UniversalUR5e"}]})"));
    // A Planner constructed from the same environment gives the default values that a file without
    // a planner section is expected to keep.
    const Planner reference(plain->environment);
    EXPECT_EQ(plain->delta_time, reference.delta_time);
    EXPECT_EQ(plain->pre_eps_steering, reference.pre_eps_steering);
    EXPECT_EQ(plain->max_calculation_duration, reference.max_calculation_duration);
}

TEST_F(PlannerFiles, APlannerFileNamesItsProjectRelativeToTheBasePath) {
    fs::create_directories(dir_ / "projects" / "cell");
    write("projects/cell/scene.json", kProject);
    // Its own section is applied over the project's, key by key.
    const fs::path file = write("planner.json", R"({"project": "cell/scene.json",
        "planner": {"delta_time": 0.002, "min_calculation_duration": 1}})");
    // The base path is dir_/projects, and the relative name cell/scene.json is resolved against
    // it. The planner file itself lies in dir_.
    const auto planner = Planner::load_from_json_file(file, dir_ / "projects");
    ASSERT_TRUE(planner);
    // delta_time and min_calculation_duration come from the planner file. max_calculation_duration
    // and pre_optimization_steps keep the project's values.
    EXPECT_EQ(planner->delta_time, 0.002);
    EXPECT_EQ(planner->min_calculation_duration, std::optional<float>(1.0f));
    EXPECT_EQ(planner->max_calculation_duration, std::optional<float>(12.5f));
    EXPECT_EQ(planner->pre_optimization_steps, 40u);
    // An absolute project path ignores the base path; no section of its own.
    const fs::path absolute =
        write("absolute.json", "{\"project\": \"" + (dir_ / "projects" / "cell" / "scene.json").string() + "\"}");
    // The base path points at a folder that does not exist, which does not matter because the
    // project path is absolute.
    const auto same = Planner::load_from_json_file(absolute, "/nonexistent");
    expect_project_settings(*same);
    // Relative to the base path, not to the planner file's folder.
    const std::string message = load_error([&] { Planner::load_from_json_file(file, dir_); });
    EXPECT_NE(message.find((dir_ / "cell" / "scene.json").string()), std::string::npos) << message;
}

// Each case writes scene.json and planner.json into dir_ and then loads the planner file with base
// dir_.
struct BrokenPlannerFile {
    const char* name;
    const char* text;     // the planner file
    const char* project;  // the project file it names ("scene.json")
    // This text must appear somewhere in the message, next to the "cannot load planner file" part
    // that names the file's path.
    const char* says;     // in the message, after the planner file's name
};

class BrokenPlannerFiles : public PlannerFiles, public ::testing::WithParamInterface<BrokenPlannerFile> {};

TEST_P(BrokenPlannerFiles, NameTheFileAndThePath) {
    const BrokenPlannerFile& c = GetParam();
    write("scene.json", c.project);
    const fs::path file = write("planner.json", c.text);
    const std::string message = load_error([&] { Planner::load_from_json_file(file, dir_); });
    EXPECT_NE(message.find("cannot load planner file '" + file.string() + "'"), std::string::npos) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
}

const char* const kGoodProject = R"({"robots": [{"model": "UniversalUR5e"}]})";

// The cases show the rules the loader enforces. A count written as 2.0 is refused as not whole. A
// number given as a string is refused. 1e39 is beyond the float range and so cannot be a duration.
// min above max is refused. A key repeated in the JSON object is reported. An error inside the
// named project's own planner section also surfaces through the planner file. The lambda turns
// each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Planner, BrokenPlannerFiles,
    ::testing::Values(
        BrokenPlannerFile{"not_json", "{\"project\": ", kGoodProject, "not JSON"},
        BrokenPlannerFile{"not_object", "[]", kGoodProject, "the file: must hold one JSON object"},
        BrokenPlannerFile{"unknown_key", R"({"project": "scene.json", "planer": {}})", kGoodProject,
                          "the file: has an unknown key \"planer\""},
        BrokenPlannerFile{"no_project", R"({"planner": {}})", kGoodProject, "the file: needs \"project\""},
        BrokenPlannerFile{"project_type", R"({"project": 3})", kGoodProject, "project: must be the path"},
        BrokenPlannerFile{"missing_project", R"({"project": "none.json"})", kGoodProject,
                          "project: cannot load project file"},
        BrokenPlannerFile{"broken_project", R"({"project": "scene.json"})", R"({"robots": [{"model": "Nope"}]})",
                          "project: cannot load project file"},
        BrokenPlannerFile{"broken_project_section", R"({"project": "scene.json"})",
                          R"({"planner": {"delta_time": 0}})", "planner.delta_time: must be a finite number above 0"},
        BrokenPlannerFile{"section_type", R"({"project": "scene.json", "planner": []})", kGoodProject,
                          "planner: must be an object"},
        BrokenPlannerFile{"unknown_setting", R"({"project": "scene.json", "planner": {"speed": 1}})", kGoodProject,
                          "planner: has an unknown key \"speed\""},
        BrokenPlannerFile{"negative_delta_time", R"({"project": "scene.json", "planner": {"delta_time": -0.01}})",
                          kGoodProject, "planner.delta_time: must be a finite number above 0"},
        BrokenPlannerFile{"string_number", R"({"project": "scene.json", "planner": {"pre_eps_steering": "0.1"}})",
                          kGoodProject, "planner.pre_eps_steering: must be a finite number above 0"},
        BrokenPlannerFile{"fractional_count",
                          R"({"project": "scene.json", "planner": {"max_break_steps": 2.0}})", kGoodProject,
                          "planner.max_break_steps: must be a whole number"},
        BrokenPlannerFile{"negative_count", R"({"project": "scene.json", "planner": {"max_break_steps": -1}})",
                          kGoodProject, "planner.max_break_steps: must be a whole number"},
        BrokenPlannerFile{"budget_beyond_float",
                          R"({"project": "scene.json", "planner": {"max_calculation_duration": 1e39}})", kGoodProject,
                          "planner.max_calculation_duration: must be null or a number"},
        BrokenPlannerFile{"budgets_crossed",
                          R"({"project": "scene.json", "planner": {"min_calculation_duration": 5,
                              "max_calculation_duration": 2}})",
                          kGoodProject, "planner.min_calculation_duration: must not exceed"},
        BrokenPlannerFile{"repeated_key", R"({"project": "scene.json", "project": "scene.json"})", kGoodProject,
                          "appears twice"}),
    [](const ::testing::TestParamInfo<BrokenPlannerFile>& info) { return std::string(info.param.name); });

TEST_F(PlannerFiles, ABrokenPlannerSectionOfAProjectNamesTheFileAndThePath) {
    // The project file holds only a planner section whose perturbation_scale_change is negative.
    // The error names both the file and the setting's path.
    const fs::path file = write("scene.json", R"({"planner": {"perturbation_scale_change": -2}})");
    const std::string message = load_error([&] { Planner::load_from_project_file(file); });
    EXPECT_NE(message.find("cannot load project file '" + file.string() + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("planner.perturbation_scale_change"), std::string::npos) << message;
    // A project file that does not exist gives an error naming that file.
    EXPECT_NE(load_error([&] { Planner::load_from_project_file(dir_ / "none.json"); }).find("none.json"),
              std::string::npos);
}

TEST_F(PlannerFiles, OnlyRegularFilesAreRead) {
    // Opening a FIFO for reading waits for a writer. Each loader is instead expected to refuse it
    // with an error naming it, whether it is named directly or as the project of a planner file.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    EXPECT_NE(load_error([&] { Planner::load_from_project_file(dir_ / "fifo.json"); }).find("fifo.json"),
              std::string::npos);
    EXPECT_NE(load_error([&] { Planner::load_from_json_file(dir_ / "fifo.json", dir_); }).find("fifo.json"),
              std::string::npos);
    write("planner.json", R"({"project": "fifo.json"})");
    EXPECT_NE(load_error([&] { Planner::load_from_json_file(dir_ / "planner.json", dir_); }).find("fifo.json"),
              std::string::npos);
    // A directory given as the project file is refused as well.
    EXPECT_NE(load_error([&] { Planner::load_from_project_file(dir_); }).find(dir_.string()), std::string::npos);
}

TEST(PlannerStudio, LoadingAStudioProjectSaysItNeedsTheRemoteService) {
    try {
        // load_from_studio is expected to fail with a planning error. The message names Studio and
        // the project, and points to load_from_project_file.
        Planner::load_from_studio("cell");
        FAIL() << "loaded";
    } catch (const MorvekError& error) {
        EXPECT_EQ(error.type, "planning");
        EXPECT_NE(error.message.find("Studio"), std::string::npos);
        EXPECT_NE(error.message.find("cell"), std::string::npos);
        EXPECT_NE(error.message.find("load_from_project_file"), std::string::npos);
    }
}

}  // namespace
