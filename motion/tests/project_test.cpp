/*
 * Writes JSON project files into a fresh temporary folder, loads them into an Environment and
 * checks the scene built from them. The fixture creates the folder, adds a small tetrahedron mesh
 * under meshes/ and deletes everything after each test. Relative mesh paths in a project are found
 * from the project file's folder. One test loads a complete project and queries robots, obstacles,
 * cameras and waypoints by name and tag. A parameterized suite feeds malformed projects and checks
 * that MorvekLoadProjectError names both the file and the problem, and a last test refuses a
 * missing file and a folder.
 */
#include <morvek/environment.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <morvek/error.hpp>
#include <morvek/robots.hpp>

namespace fs = std::filesystem;
using namespace morvek;

namespace {

class ProjectFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer.
        // A null result means no folder was made, and the assertion ends SetUp.
        std::string pattern = (fs::temp_directory_path() / "morvek-project-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir / "meshes");
        // The mesh has four vertices and four triangles closing one tetrahedron. The complete
        // project expects it to load as a single convex piece.
        write("meshes/tetra.obj", "v 0 0 0\nv 0.1 0 0\nv 0 0.1 0\nv 0 0 0.1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
    }
    // remove_all deletes the folder with every file the test wrote into it.
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& text) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(dir / name) << text;
        return dir / name;
    }

    fs::path dir;
};

// The project holds two robot models, one obstacle of each shape kind used here, a camera and six
// waypoints of different kinds. Mesh paths are relative to the project file, and the depth map is
// excluded from collision.
const char* const kComplete = R"({
  "safety_margin": 0.01,
  "robots": [
    {"name": "left", "model": "UniversalUR5e", "tags": ["main"],
     "base": {"x": 0.0, "y": -0.6}, "joint_position": [0, -1.57, 1.57, -1.57, -1.57, 0]},
    {"name": "right", "model": "FrankaPanda", "base": {"y": 0.6, "c": 3.14159}}
  ],
  "obstacles": [
    {"name": "table", "box": {"x": 2.0, "y": 2.0, "z": 0.05}, "origin": {"z": -0.05},
     "color": "8899aa", "tags": ["fixed"], "for_visual": true},
    {"name": "ball", "sphere": {"radius": 0.05}, "origin": {"x": 0.5, "z": 0.5}, "safety_margin": 0.02,
     "tags": ["fixed", "round"]},
    {"name": "pole", "capsule": {"radius": 0.03, "length": 0.4}, "origin": {"x": -0.5, "z": 0.3}},
    {"name": "drum", "cylinder": {"radius": 0.1, "length": 0.2}, "origin": {"x": 1.0}},
    {"name": "part", "mesh": {"path": "meshes/tetra.obj"}, "origin": {"x": 1.5}},
    {"name": "scan", "point_cloud": {"points": [[1.2, 1.2, 0.1], [1.3, 1.2, 0.1]], "resolution": 0.02}},
    {"name": "view", "depth_map": {"depths": [[1.0, 1.1], [1.2, 5.0]], "x": 0.4, "y": 0.4, "max_depth": 2.0},
     "origin": {"x": 2.0, "z": 2.0, "a": 3.14159}, "for_collision": false}
  ],
  "cameras": [
    {"name": "overhead", "model": "D435", "origin": {"z": 2.0}, "tags": ["top"],
     "intrinsics": {"focal_length_x": 600, "focal_length_y": 601, "optical_center_x": 320,
                    "optical_center_y": 240, "width": 640, "height": 480}}
  ],
  "waypoints": {
    "home": {"joint_position": [0, -1.57, 1.57, -1.57, -1.57, 0]},
    "ready": {"waypoint": {"position": [0, 0, 0, 0, 0, 0], "velocity": [0, 0, 0, 0, 0, 0.1]}, "tags": ["start"]},
    "pick": {"cartesian_waypoint": {"position": {"x": 0.4, "z": 0.3, "a": 3.14159},
                                     "reference_config": [0, -1.57, 1.57, -1.57, -1.57, 0]}, "tags": ["start", "grip"]},
    "both": {"multi_robot": {"left": {"joint_position": [0, 0, 0, 0, 0, 0]},
                             "right": {"cartesian_waypoint": {"position": {"x": 0.3}}}}},
    "zone": {"region": {"min_position": [-1, -1, -1, -1, -1, -1], "max_position": [1, 1, 1, 1, 1, 1]}},
    "area": {"cartesian_region": {"min_position": {"x": -0.1, "gamma": -0.5}, "max_position": {"x": 0.1, "alpha": 0.5}}}
  }
})";

TEST_F(ProjectFile, CompleteProjectBuildsTheScene) {
    auto env = Environment::load_from_project_file(write("cell.json", kComplete));
    // The margin is compared as a float, so the environment stores it in single precision.
    EXPECT_FLOAT_EQ(env->safety_margin(), 0.01f);
    ASSERT_EQ(env->get_robots().size(), 2u);
    auto left = env->get_robot("left");
    EXPECT_EQ(left->model, "UniversalUR5e");
    EXPECT_NEAR(left->base().translation().y(), -0.6, 1e-12);
    // The joint position given in the project becomes the robot's current state; joint 1 is −1.57.
    EXPECT_EQ(std::dynamic_pointer_cast<RobotArm>(left)->joint_position()[1], -1.57);
    EXPECT_EQ(env->get_robot_by_tag("main"), left);
    EXPECT_EQ(env->get_robots()[1]->name, "right");

    // The project declares seven obstacles. Only the table and the ball carry the "fixed" tag,
    // hence two.
    ASSERT_EQ(env->get_obstacles().size(), 7u);
    EXPECT_EQ(env->get_obstacles_by_tag("fixed").size(), 2u);
    EXPECT_FLOAT_EQ(env->get_obstacle("ball")->safety_margin, 0.02f);
    EXPECT_EQ(env->get_obstacle("table")->color, "8899aa");
    // The mesh obstacle's collision shape is a MeshFile read from meshes/tetra.obj, which gives
    // one convex piece.
    const auto& part = std::get<MeshFile>(env->get_obstacle("part")->collision);  // held by the scene
    EXPECT_EQ(part.convexes.size(), 1u);
    EXPECT_EQ(std::get<PointCloud>(env->get_obstacle("scan")->collision).points.size(), 2u);
    EXPECT_FALSE(env->get_obstacle("view")->for_collision);

    auto camera = env->get_camera("overhead");
    // Called without a name, get_camera returns the single camera in the scene.
    EXPECT_EQ(env->get_camera(), camera);  // the only one
    EXPECT_EQ(camera->intrinsics.width, 640u);
    // The tag was written "top", so tag lookup ignores letter case.
    EXPECT_EQ(env->get_camera_by_tag("TOP"), camera);

    // The waypoints are returned in name order, so "area", a CartesianRegion, comes first.
    ASSERT_EQ(env->get_waypoints().size(), 6u);  // ordered by name
    EXPECT_TRUE(std::holds_alternative<CartesianRegion>(env->get_waypoints().front()));
    EXPECT_EQ(std::get<std::vector<double>>(env->get_waypoint("home")).size(), 6u);
    EXPECT_DOUBLE_EQ(std::get<Waypoint>(env->get_waypoint("ready")).velocity[5], 0.1);
    const auto pick = std::get<CartesianWaypoint>(env->get_waypoint("pick"));
    EXPECT_NEAR(pick.position.translation().x(), 0.4, 1e-12);
    ASSERT_TRUE(pick.reference_config.has_value());
    const auto both = std::get<MultiRobotPoint>(env->get_waypoint("both"));
    EXPECT_TRUE(std::holds_alternative<CartesianWaypoint>(both.at("right")));
    EXPECT_EQ(std::get<Region>(env->get_waypoint("zone")).max_position.size(), 6u);
    EXPECT_DOUBLE_EQ(std::get<CartesianRegion>(env->get_waypoint("area")).max_position.alpha, 0.5);
    // Tags of the points: "start" twice, the first by name.
    EXPECT_EQ(env->get_waypoints_by_tag("start").size(), 2u);
    // "pick" sorts before "ready", so the first waypoint tagged "start" is the Cartesian one.
    EXPECT_TRUE(std::holds_alternative<CartesianWaypoint>(*env->get_waypoint_by_tag("start")));

    // The scene is checked as loaded: the ball lies far from both arms.
    EXPECT_FALSE(env->collides(left, std::dynamic_pointer_cast<RobotArm>(left)->joint_position()));
}

// Each case gives a test name, the file text, and a fragment the error message must contain.
struct Broken {
    const char* name;
    const char* text;
    const char* says;
};

// Deriving from ProjectFile gives each broken case its own temporary folder and mesh.
class BrokenProject : public ProjectFile, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenProject, NamesTheFileAndTheProblem) {
    const Broken& c = GetParam();
    const fs::path path = write("broken.json", c.text);
    // A successful load fails the test. Any exception other than MorvekLoadProjectError escapes
    // the catch and fails it as well.
    try {
        Environment::load_from_project_file(path);
        FAIL() << "loaded";
    } catch (const MorvekLoadProjectError& error) {
        const std::string message = error.message;
        // The message must contain both the full file path and the case's fragment, such as an
        // indexed location like robots[0].joint_position.
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
}

// Each case's name becomes its test name through the lambda. The cases cover JSON syntax, the
// top-level type, unknown keys, model and shape counts, value ranges, a missing mesh file,
// waypoint kinds and nesting, and value types.
INSTANTIATE_TEST_SUITE_P(
    Environment, BrokenProject,
    ::testing::Values(
        Broken{"not_json", "{\"robots\": [", "not JSON"},
        Broken{"not_object", "[1, 2]", "must hold one JSON object"},
        Broken{"unknown_key", "{\"robot\": []}", "unknown key \"robot\""},
        Broken{"unknown_model", "{\"robots\": [{\"model\": \"Nope\"}]}", "robots[0]"},
        Broken{"model_and_urdf", "{\"robots\": [{\"model\": \"UniversalUR5e\", \"urdf\": \"a.urdf\"}]}", "exactly one"},
        Broken{"short_joints", "{\"robots\": [{\"model\": \"UniversalUR5e\", \"joint_position\": [0]}]}",
               "robots[0].joint_position: must hold 6 values"},
        Broken{"no_shape", "{\"obstacles\": [{\"name\": \"x\"}]}", "obstacles[0]: needs a shape"},
        Broken{"two_shapes", "{\"obstacles\": [{\"box\": {\"x\": 1, \"y\": 1, \"z\": 1}, \"sphere\": {\"radius\": 1}}]}",
               "has both"},
        Broken{"negative_size", "{\"obstacles\": [{\"sphere\": {\"radius\": -1}}]}",
               "obstacles[0].sphere.radius: must not be negative"},
        Broken{"missing_mesh", "{\"obstacles\": [{\"mesh\": {\"path\": \"meshes/none.obj\"}}]}", "none.obj"},
        Broken{"bad_pose", "{\"obstacles\": [{\"sphere\": {\"radius\": 1}, \"origin\": {\"q\": 1}}]}",
               "unknown key \"q\""},
        Broken{"camera_width", "{\"cameras\": [{\"intrinsics\": {\"focal_length_x\": 1, \"focal_length_y\": 1, "
                               "\"optical_center_x\": 1, \"optical_center_y\": 1, \"width\": -1, \"height\": 1}}]}",
               "width: must be a whole number"},
        Broken{"point_kind", "{\"waypoints\": {\"a\": {\"pose\": 1}}}", "waypoints.a: needs one of"},
        Broken{"nested_multi", "{\"waypoints\": {\"a\": {\"multi_robot\": {\"r\": {\"multi_robot\": {}}}}}}",
               "cannot be nested"},
        Broken{"string_number", "{\"safety_margin\": \"0.1\"}", "must be a number"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both a path that does not exist and a folder path throw MorvekLoadProjectError.
TEST_F(ProjectFile, MissingFileAndFolderAreRefused) {
    EXPECT_THROW(Environment::load_from_project_file(dir / "absent.json"), MorvekLoadProjectError);
    EXPECT_THROW(Environment::load_from_project_file(dir), MorvekLoadProjectError);
}

}  // namespace
