// Depth maps as height grids (the same answers as one box per cell) and the
// memory bounds on meshes, depth maps and point clouds, in scenes and project
// files.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/environment.hpp>
#include <morvek/error.hpp>
#include <morvek/robots.hpp>

#include "../src/collision/memory.hpp"
#include "random_position.hpp"

namespace collision_memory_test {

namespace fs = std::filesystem;
using namespace morvek;
using morvek::testing::random_position;

using Engine = Environment::Engine;

// One parameter set for DepthMapGrid; `name` labels the instance in test names and in failure
// output.
struct GridCase {
    const char* name;
    std::size_t rows;
    std::size_t columns;  // of even rows; odd rows have one fewer when `ragged`
    bool ragged;
    bool holes;           // NaN cells and cells at or beyond the bottom
    // Where the depth map, and every reference box, is placed in the world.
    Frame pose;
    // The margin given to both environments, so the grid and the boxes are inflated alike.
    float margin;
};

// gtest prints a parameter with this function, so a failing case shows its name rather than raw
// bytes.
void PrintTo(const GridCase& c, std::ostream* out) { *out << c.name; }

class DepthMapGrid : public ::testing::TestWithParam<GridCase> {};

// A depth map answers as the boxes of its cells would, added one by one:
// each from its depth down to max_depth, none where the cell is empty.
TEST_P(DepthMapGrid, AnswersAsOneBoxPerCell) {
    const GridCase& c = GetParam();
    // The fixed seed 11 makes depths and configurations repeatable. Depths from 0.2 to 0.9 stay
    // above the bottom at max_depth 1.0.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> depth(0.2, 0.9);
    DepthMap map;
    map.x = 1.2f;
    map.y = 1.0f;
    map.max_depth = 1.0f;
    for (std::size_t i = 0; i < c.rows; ++i) {
        std::vector<double> row(c.ragged && i % 2 ? c.columns - 1 : c.columns);
        for (std::size_t j = 0; j < row.size(); ++j) {
            row[j] = depth(random);
            // With holes, a cell where (i + j) % 7 == 0 becomes NaN, an empty cell.
            if (c.holes && (i + j) % 7 == 0) row[j] = std::numeric_limits<double>::quiet_NaN();
            // A cell where (i + 2j) % 11 == 0 gets depth 1.0 or 1.5, at or beyond the bottom, so
            // it is empty too. This runs after the NaN rule and may overwrite it; for example i =
            // 0, j = 0 ends at 1.0.
            if (c.holes && (i + 2 * j) % 11 == 0) row[j] = 1.0 + 0.5 * (j % 2);
        }
        map.depths.push_back(row);
    }
    auto robot = make_robot<robots::UniversalUR5e>();
    // Both environments share one robot and one margin: `grid` holds the map as one obstacle and
    // `boxes` holds one box per non-empty cell.
    Environment grid(robot, c.margin);
    Environment boxes(robot, c.margin);
    grid.add_obstacle(map, c.pose);
    // Rows split map.x evenly: the square case has 1.2 / 12 = 0.1 m per row. Each row's own length
    // sets dy, so ragged odd rows (13 cells) get wider cells than even ones (14 cells).
    const double dx = static_cast<double>(map.x) / static_cast<double>(c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) {
        const double dy = static_cast<double>(map.y) / static_cast<double>(map.depths[i].size());
        for (std::size_t j = 0; j < map.depths[i].size(); ++j) {
            const double d = map.depths[i][j];
            // Empty cells get no box: NaN fails isfinite, and any depth not below max_depth
            // reaches no solid part.
            if (!std::isfinite(d) || !(d < map.max_depth)) continue;
            // The map is centred on its pose in x and y, and each box's centre lies halfway
            // between d and max_depth, so the box spans exactly that range. For example, the
            // square case's first cell has x = -0.6 + 0.05 = -0.55.
            const Frame centre = Frame::from_translation(-0.5 * map.x + (i + 0.5) * dx, -0.5 * map.y + (j + 0.5) * dy,
                                                         0.5 * (d + map.max_depth));
            boxes.add_obstacle(Box{float(dx), float(dy), float(map.max_depth - d)}, c.pose * centre);
        }
    }
    int collisions = 0;
    // For each of 300 random configurations, the boxes checked with FCL give the expected answer,
    // and the grid must match it under both engines; ASSERT stops at the first mismatch.
    for (int trial = 0; trial < 300; ++trial) {
        const auto q = random_position(*robot, random);
        boxes.set_engine(Engine::fcl);
        const bool expected = boxes.collides(q);
        for (Engine engine : {Engine::fast, Engine::fcl}) {
            grid.set_engine(engine);
            ASSERT_EQ(grid.collides(q), expected) << "trial " << trial << " engine " << int(engine);
        }
        collisions += expected;
    }
    // Requiring between 15 and 285 collisions keeps the comparison meaningful, since a scene that
    // never or always collides would agree trivially.
    EXPECT_GT(collisions, 15);
    EXPECT_LT(collisions, 285);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, DepthMapGrid,
    ::testing::Values(GridCase{"square", 12, 12, false, false, Frame::from_translation(0.3, 0.0, 1.1), 0.0f},
                      GridCase{"ragged_with_holes", 9, 14, true, true, Frame::from_translation(0.2, 0.3, 1.0), 0.0f},
                      GridCase{"turned_with_margin", 16, 40, false, true,
                               Frame::from_euler(0.4, -0.2, 0.9, 2.8, 0.3, 0.5), 0.02f},
                      GridCase{"one_row", 1, 30, false, true, Frame::from_euler(0.5, 0.0, 1.0, 0.0, 0.6, 0.0), 0.01f}),
    [](const auto& info) { return std::string(info.param.name); });

// Bounds low enough to reach with small data, restored afterwards.
class MemoryBounds : public ::testing::Test {
protected:
    void SetUp() override {
        // Small bounds of 2,000 bytes per obstacle and 3,000 per scene let a few kilobytes of data
        // pass them.
        collision::memory_limits().obstacle = 2000;
        collision::memory_limits().scene = 3000;
        std::string pattern = (fs::temp_directory_path() / "morvek-memory-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in `pattern` in place, so the same string then names the new
        // directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The default bounds are put back so other tests in the process see the usual limits.
        collision::memory_limits().obstacle = collision::kObstacleBytes;
        collision::memory_limits().scene = collision::kSceneBytes;
        fs::remove_all(dir);
    }
    fs::path dir;
};

// n by n cells, all at depth 0.5 under a bottom of 1: 16 n^2 + 48 n bytes.
DepthMap square(std::size_t n) {
    DepthMap map;
    // Using the byte formula above, n = 8 takes 1,024 + 384 = 1,408 bytes, n = 10 takes 2,080 and
    // n = 11 takes 2,464; the last two are over one obstacle's 2,000.
    map.depths.assign(n, std::vector<double>(n, 0.5));
    map.x = map.y = 0.5f;
    map.max_depth = 1.0f;
    return map;
}

// Points lie along x from 2.0 m. By the stated 64 bytes each, 20 points take 1,280 bytes and 40
// take 2,560, over one obstacle's bound.
PointCloud points(std::size_t n) {  // 64 n bytes
    PointCloud cloud;
    for (std::size_t i = 0; i < n; ++i) cloud.points.push_back({2.0f + 0.01f * float(i), 0.0f, 0.0f});
    return cloud;
}

// n convexes of one triangle each (n objects of an OBJ file): 1,000 n bytes.
ConvexVector triangles(std::size_t n) {
    // Three triangles take about 3,000 bytes, over the 2,000 one obstacle may take.
    return ConvexVector(n, Convex({{2, 0, 0}, {3, 0, 0}, {2, 1, 0}}, {{0, 1, 2}}));
}

std::string obj_triangles(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        // Each triangle is its own object, so it becomes one convex. The face's indices -3 -2 -1
        // refer to the three vertices just written, and z = i keeps the triangles apart.
        text += "o t" + std::to_string(i) + "\nv 2 0 " + std::to_string(i) + "\nv 3 0 " + std::to_string(i) +
                "\nv 2 1 " + std::to_string(i) + "\nf -3 -2 -1\n";
    }
    return text;
}

// The mesh path is given relative to the project file; the expected errors show it resolved inside
// `dir`.
std::string json_mesh(const std::string& path) { return R"({"mesh": {"path": ")" + path + R"("}})"; }

std::string json_depth_map(std::size_t n) {
    std::string rows;
    for (std::size_t i = 0; i < n; ++i) {
        rows += i ? ", [" : "[";
        for (std::size_t j = 0; j < n; ++j) rows += j ? ", 0.5" : "0.5";
        rows += "]";
    }
    // The project-file form of square(n), so the same byte counts apply.
    return R"({"depth_map": {"depths": [)" + rows + R"(], "x": 0.5, "y": 0.5, "max_depth": 1.0}})";
}

std::string json_points(std::size_t n) {
    std::string list;
    // Point i sits at (2, 0, i), the project-file counterpart of points(n).
    for (std::size_t i = 0; i < n; ++i) list += std::string(i ? ", " : "") + "[2, 0, " + std::to_string(i) + "]";
    return R"({"point_cloud": {"points": [)" + list + "]}}";
}

// A scene refuses what would pass the bounds and stays as it was; a
// refused update leaves the obstacle's former item in place.
TEST_F(MemoryBounds, SceneRefusesAndStaysAsItWas) {
    auto robot = make_robot<robots::UniversalUR5e>();
    Environment env(robot);
    // Cells from 0.25 m before the TCP to 0.25 m beyond it.
    const Frame at_tcp = robot->tcp_position() * Frame::from_translation(0.0, 0.0, -0.75);
    struct Case {
        const char* name;
        std::shared_ptr<Obstacle> obstacle;
        const char* says;
    };
    // Each case alone is over the 2,000-byte obstacle bound: 2,080, 2,560 and about 3,000 bytes.
    // The last builds a Box obstacle and then swaps its collision for three convexes.
    const Case cases[] = {
        {"depth map of 10 x 10", std::make_shared<Obstacle>(square(10), at_tcp), "depth map"},
        {"point cloud of 40", std::make_shared<Obstacle>("scan", points(40)), "point cloud 'scan'"},
        {"three convexes", [] {
             auto parts = std::make_shared<Obstacle>("parts", Box{});
             parts->collision = triangles(3);
             return parts;
         }(), "convex mesh 'parts'"},
    };
    for (const Case& c : cases) {
        try {
            env.add_obstacle(c.obstacle);
            ADD_FAILURE() << c.name << ": added";
        } catch (const MorvekError& error) {
            EXPECT_NE(error.message.find(c.says), std::string::npos) << c.name << ": " << error.message;
            EXPECT_NE(error.message.find("one obstacle may take"), std::string::npos) << error.message;
        }
        // After each refusal the scene is still empty and nothing collides.
        EXPECT_TRUE(env.get_obstacles().empty()) << c.name;
        EXPECT_FALSE(env.collides()) << c.name;
    }
    // Two 8 x 8 maps (1,408 bytes each) fit; a third passes the scene's 3,000.
    auto first = env.add_obstacle(square(8), at_tcp);
    // Two maps take 2 x 1,408 = 2,816 bytes, within 3,000; a third would bring 4,224.
    env.add_obstacle(square(8), Frame::from_translation(3.0, 0.0, 0.0));
    EXPECT_THROW(env.add_obstacle(square(8), Frame::from_translation(-3.0, 0.0, 0.0)), MorvekError);
    EXPECT_EQ(env.get_obstacles().size(), 2u);
    // Growing the first beyond the bound is refused; its former cells still collide.
    std::get<DepthMap>(first->collision) = square(11);
    // An 11 x 11 map takes 2,464 bytes, over the obstacle bound, so the update is refused and the
    // old 8 x 8 cells at the TCP still collide.
    EXPECT_THROW(env.update_depth_map(first), MorvekError);
    EXPECT_TRUE(env.collides());
    // The first obstacle still holds the 11 x 11 map, so refreshing the fixed obstacles is refused
    // too, and the scene keeps its former cells.
    EXPECT_THROW(env.update_fixed_obstacles(), MorvekError);
    EXPECT_TRUE(env.collides());
    // Removing frees its share.
    env.remove_obstacle(first);
    // With the first map removed, the scene holds 1,408 bytes, and a second map brings it back to
    // 2,816.
    env.add_obstacle(square(8), Frame::from_translation(-3.0, 0.0, 0.0));
    EXPECT_EQ(env.get_obstacles().size(), 2u);
}

TEST_F(MemoryBounds, ProjectNamesTheJsonPath) {
    struct Case {
        const char* name;
        std::string obstacles;
        std::string says;
    };
    // A depth map of 10 x 10 or a cloud of 40 points is over one obstacle's bound. In the third
    // case, 1,408 + 1,280 + 1,408 = 4,096 passes the 3,000 only with obstacles[2], which the error
    // names. three.obj's 3,000 bytes are over one obstacle's bound.
    const Case cases[] = {
        {"depth map", json_depth_map(10), "obstacles[0].depth_map.depths: holds 100 cells"},
        {"point cloud", json_points(40), "obstacles[0].point_cloud.points: holds 40 points"},
        {"project", json_depth_map(8) + ", " + json_points(20) + ", " + json_depth_map(8),
         "obstacles[2]: brings the project's meshes, depth maps and point clouds"},
        {"mesh file", json_mesh("three.obj"),
         "obstacles[0].mesh: the mesh file '" + (dir / "three.obj").string() + "' holds 3 convexes, about 3000 bytes"},
        // One triangle each time it is named: the fourth passes the 3,000 bytes.
        {"mesh file named four times", json_mesh("one.obj") + ", " + json_mesh("one.obj") + ", " +
                                           json_mesh("one.obj") + ", " + json_mesh("one.obj"),
         "obstacles[3]: brings the project's meshes, depth maps and point clouds to about 4000 bytes in the collision "
         "world: more than the 3000 bytes a project may take (the mesh file '" + (dir / "one.obj").string() +
             "' takes about 1000 bytes)"},
    };
    // Both mesh files are written once before the loop; each case rewrites project.json, which
    // refers to them by name.
    std::ofstream(dir / "three.obj") << obj_triangles(3);
    std::ofstream(dir / "one.obj") << obj_triangles(1);
    for (const Case& c : cases) {
        const fs::path path = dir / "project.json";
        std::ofstream(path) << R"({"obstacles": [)" + c.obstacles + "]}";
        try {
            Environment::load_from_project_file(path);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const MorvekLoadProjectError& error) {
            EXPECT_NE(error.message.find(c.says), std::string::npos) << c.name << ": " << error.message;
        }
    }
    // Within the bounds it loads.
    std::ofstream(dir / "fits.json") << R"({"obstacles": [)" + json_depth_map(8) + ", " + json_points(20) + "]}";
    // 1,408 + 1,280 = 2,688 bytes fits the project's 3,000.
    EXPECT_EQ(Environment::load_from_project_file(dir / "fits.json")->get_obstacles().size(), 2u);
    std::ofstream(dir / "meshes.json") << R"({"obstacles": [)" + json_mesh("one.obj") + ", " + json_mesh("one.obj") + "]}";
    const auto meshes = Environment::load_from_project_file(dir / "meshes.json")->get_obstacles();
    ASSERT_EQ(meshes.size(), 2u);
    // one.obj named twice takes 2,000 bytes, and each obstacle gets its own copy of the single
    // convex.
    EXPECT_EQ(std::get<MeshFile>(meshes[1]->collision).convexes.size(), 1u);
}

// A chain of links l0 .. l<n-1>, each with one collision mesh `mesh`.
std::string urdf_chain(int links, const std::string& mesh) {
    std::string text = "<robot name='r'>";
    // Every link names the same mesh file, so each copy counts against the bound separately.
    for (int k = 0; k < links; ++k) {
        text += "<link name='l" + std::to_string(k) + "'><collision><geometry><mesh filename='" + mesh +
                "'/></geometry></collision></link>";
    }
    for (int k = 1; k < links; ++k) {
        // Revolute joints link each l(k-1) to lk about z, limited to -1..1, so the chain from l0
        // to the last link can be loaded as a robot.
        text += "<joint name='j" + std::to_string(k) + "' type='revolute'><parent link='l" + std::to_string(k - 1) +
                "'/><child link='l" + std::to_string(k) + "'/><axis xyz='0 0 1'/><limit lower='-1' upper='1' " +
                "velocity='1' effort='1'/></joint>";
    }
    return text + "</robot>";
}

// A URDF file's link meshes count against one bound per load, each copy
// (1,000 bytes for one.obj); a project's robots and obstacles share the
// project's. The refusal names the URDF file and the mesh file.
TEST_F(MemoryBounds, UrdfLinkMeshesCountAgainstTheLoadsBound) {
    std::ofstream(dir / "one.obj") << obj_triangles(1);
    std::ofstream(dir / "three.obj") << obj_triangles(3);
    std::ofstream(dir / "l3.urdf") << urdf_chain(3, "one.obj");
    std::ofstream(dir / "l4.urdf") << urdf_chain(4, "one.obj");
    std::ofstream(dir / "l2.urdf") << urdf_chain(2, "one.obj");
    std::ofstream(dir / "large.urdf") << urdf_chain(2, "three.obj");
    const std::string one = (dir / "one.obj").string();
    const auto urdf = [&](const char* name) { return "cannot load URDF file '" + (dir / name).string() + "': "; };
    // The JSON for one project robot running from l0 to its last link.
    const auto robot = [](const char* urdf, int links) {
        return R"({"urdf": ")" + std::string(urdf) + R"(", "base_link": "l0", "end_link": "l)" +
               std::to_string(links - 1) + R"("})";
    };
    const std::string in_project = "the project's meshes, depth maps and point clouds to about 4000 bytes in the "
                                   "collision world: more than the 3000 bytes a project may take (the mesh file '" +
                                   one + "' takes about 1000 bytes)";
    struct Case {
        const char* name;
        std::string urdf;     // a URDF file loaded alone from l0 to `end`, or
        const char* end;
        std::string project;  // a project file's text
        std::string says;     // the whole last line of the error; empty: it loads
    };
    // Three links take 3 x 1,000 = 3,000 bytes, which is not more than 3,000, so they load; the
    // fourth link brings 4,000. In a project, two two-link robots and a three-link robot with one
    // mesh obstacle both reach 4,000 against the shared bound. large.urdf fails at its first link,
    // whose 3,000 bytes are over one obstacle's bound.
    const Case cases[] = {
        {"three links", "l3.urdf", "l2", "", ""},
        {"four links", "l4.urdf", "l3", "",
         urdf("l4.urdf") + "the link 'l3' brings the file's link meshes to about 4000 bytes in the collision world: "
                           "more than the 3000 bytes a URDF file may take (the mesh file '" + one +
             "' takes about 1000 bytes)"},
        {"a link mesh larger than one obstacle", "large.urdf", "l1", "",
         urdf("large.urdf") + "the collision mesh of the link 'l0': the mesh file '" + (dir / "three.obj").string() +
             "' holds 3 convexes, about 3000 bytes in the collision world: more than the 2000 bytes one obstacle "
             "may take"},
        {"project of three links", "", "", R"({"robots": [)" + robot("l3.urdf", 3) + "]}", ""},
        {"project of four links", "", "", R"({"robots": [)" + robot("l4.urdf", 4) + "]}",
         "robots[0]: " + urdf("l4.urdf") + "the link 'l3' brings " + in_project},
        {"project of two robots", "", "", R"({"robots": [)" + robot("l2.urdf", 2) + ", " + robot("l2.urdf", 2) + "]}",
         "robots[1]: " + urdf("l2.urdf") + "the link 'l1' brings " + in_project},
        {"project of three links and an obstacle", "", "",
         R"({"robots": [)" + robot("l3.urdf", 3) + R"(], "obstacles": [)" + json_mesh("one.obj") + "]}",
         "obstacles[0]: brings " + in_project},
    };
    for (const Case& c : cases) {
        const fs::path project = dir / "project.json";
        // Only project cases write project.json, so a URDF case never reads a stale one.
        if (!c.project.empty()) std::ofstream(project) << c.project;
        try {
            if (c.project.empty()) {
                robots::CustomRobot::load_from_urdf_file(dir / c.urdf, "l0", c.end);
            } else {
                Environment::load_from_project_file(project);
            }
            // An empty `says` means the load must succeed; if it succeeds when an error was
            // expected, this check fails and names the case.
            EXPECT_EQ(c.says, "") << c.name << ": loaded";
        } catch (const MorvekError& error) {
            // Errors from a project load carry the project file's prefix, followed by the index of
            // the robot or obstacle.
            const std::string expected =
                c.project.empty() ? c.says : "cannot load project file '" + project.string() + "': " + c.says;
            EXPECT_EQ(error.message, expected) << c.name;
        }
    }
}

// A COLLADA scene that instances one triangle n times: its convexes are
// bounded as one obstacle's while they are instanced, before the rest is built.
TEST_F(MemoryBounds, ColladaInstancesAreBoundedAsOneObstacle) {
    auto collada = [&](int instances) {
        std::string scene;
        // Each node instances the node "t", which holds the one triangle geometry, so n nodes give
        // n convexes of about 1,000 bytes each.
        for (int i = 0; i < instances; ++i) scene += R"(<node><instance_node url="#t"/></node>)";
        const fs::path path = dir / ("instances" + std::to_string(instances) + ".dae");
        std::ofstream(path) << R"(<COLLADA><library_geometries><geometry id="g"><mesh><source id="p">)"
                               R"(<float_array id="a" count="9">0 0 0 1 0 0 0 1 0</float_array><technique_common>)"
                               R"(<accessor source="#a" count="3" stride="3"/></technique_common></source>)"
                               R"(<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>)"
                               R"(<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/><p>0 1 2</p>)"
                               R"(</triangles></mesh></geometry></library_geometries><library_nodes><node id="t">)"
                               R"(<instance_geometry url="#g"/></node></library_nodes><library_visual_scenes>)"
                               R"(<visual_scene id="s">)" + scene + R"(</visual_scene></library_visual_scenes></COLLADA>)";
        return path;
    };
    // Two instances take 2,000 bytes, which is not more than the bound, so both convexes load.
    EXPECT_EQ(Convex::load_from_file(collada(2)).size(), 2u);  // 2,000 bytes
    try {
        // A third instance brings 3,000 bytes and is refused while instancing, before the rest is
        // built.
        Convex::load_from_file(collada(3));
        ADD_FAILURE() << "three instances loaded";
    } catch (const MorvekError& error) {
        EXPECT_NE(error.message.find("its scene instances more than one obstacle may take: 3 convexes would take "
                                     "more than 2000 bytes in the collision world"),
                  std::string::npos)
            << error.message;
    }
}

// A robot's bodies take an FCL box per cell: a depth map on a robot is
// bounded by its cells whatever the memory bounds.
TEST(Environment, RobotsDepthMapIsBounded) {
    auto robot = make_robot<robots::UniversalUR5e>();
    DepthMap map;
    // A single row of 65,537 cells is used; this test has no fixture, so the usual memory bounds
    // apply.
    map.depths.assign(1, std::vector<double>(65537, 0.1));
    map.x = map.y = 0.1f;
    map.max_depth = 0.2f;
    robot->set_end_effector(Obstacle(map));
    // Building the environment must refuse the end effector's map of 65,537 cells.
    EXPECT_THROW(Environment env(robot), MorvekError);
    // The same row cut to 64 cells is accepted.
    map.depths[0].resize(64);
    robot->set_end_effector(Obstacle(map));
    EXPECT_NO_THROW(Environment env(robot));
}

}  // namespace collision_memory_test
