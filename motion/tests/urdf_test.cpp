// URDF files: what a mesh's scale does to the collision meshes, and where
// urdfdom's warnings go.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <morvek/mesh.hpp>
#include <morvek/robots.hpp>
#include <morvek/studio.hpp>
#include <morvek/warnings.hpp>

#include "temp_files.hpp"

namespace urdf_test {

class UrdfFile : public morvek::testing::TempFiles {
protected:
    void SetUp() override {
        TempFiles::SetUp();
        // A tetrahedron whose triangles face outwards (counter-clockwise seen from outside).
        write("tetra.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
    }

    // The robot of a link "a" and a link "b" below it, `b_inside` in b.
    std::shared_ptr<morvek::robots::CustomRobot> load(const std::string& b_inside) {
        const auto path = write("robot.urdf", "<robot name='r'><link name='a'/><link name='b'>" + b_inside +
                                                  "</link><joint name='j' type='revolute'><parent link='a'/>"
                                                  "<child link='b'/><limit lower='-1' upper='1' velocity='1' "
                                                  "effort='1'/></joint></robot>");
        return morvek::robots::CustomRobot::load_from_urdf_file(path, "a", "b");
    }
};

const morvek::MeshFile& mesh_of(const morvek::RobotArm& robot) {
    return std::get<morvek::MeshFile>(robot.link_obstacles.at(0).collision);
}

struct Scaled {
    const char* scale;
    Eigen::Vector3d factor;
};

class UrdfMeshScale : public UrdfFile, public ::testing::WithParamInterface<Scaled> {};

// Every vertex is scaled per axis, and every triangle still faces outwards:
// a mirrored mesh has its triangles' corners swapped. The file is read once
// for the link's two meshes; the unscaled one after it is as the file holds it.
TEST_P(UrdfMeshScale, ScalesEachAxisAndKeepsTrianglesFacingOutwards) {
    const Scaled& given = GetParam();
    const auto robot = load("<collision><geometry><mesh filename='tetra.obj' scale='" + std::string(given.scale) +
                            "'/></geometry></collision><collision><geometry><mesh filename='tetra.obj'/></geometry>"
                            "</collision>");
    const morvek::MeshFile& mesh = mesh_of(*robot);
    const morvek::Convex unscaled = morvek::Convex::load_from_file(dir_ / "tetra.obj").at(0);
    ASSERT_EQ(mesh.convexes.size(), 1u);
    const auto& unscaled_copy = std::get<morvek::MeshFile>(robot->link_obstacles.at(1).collision).convexes.at(0);
    EXPECT_TRUE(unscaled_copy.vertices == unscaled.vertices && unscaled_copy.triangles == unscaled.triangles);
    const morvek::Convex& convex = mesh.convexes[0];
    ASSERT_EQ(convex.vertices.size(), unscaled.vertices.size());
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (std::size_t k = 0; k < convex.vertices.size(); ++k) {
        EXPECT_EQ(convex.vertices[k], unscaled.vertices[k].cwiseProduct(given.factor)) << k;
        centre += convex.vertices[k] / static_cast<double>(convex.vertices.size());
    }
    ASSERT_EQ(convex.triangles.size(), 4u);
    for (const auto& t : convex.triangles) {
        const Eigen::Vector3d& a = convex.vertices[t[0]];
        const Eigen::Vector3d normal = (convex.vertices[t[1]] - a).cross(convex.vertices[t[2]] - a);
        EXPECT_GT(normal.dot(a - centre), 0.0) << t[0] << " " << t[1] << " " << t[2];
    }
    const auto& reference = mesh.collision_reference;
    EXPECT_FALSE(reference.scale);
    ASSERT_TRUE(reference.axis_scale);
    EXPECT_EQ(Eigen::Vector3d((*reference.axis_scale)[0], (*reference.axis_scale)[1], (*reference.axis_scale)[2]),
              given.factor);
    // Studio is told the scale of the file it shows.
    nlohmann::json form;
    morvek::to_json(form, robot->link_obstacles.at(0));
    EXPECT_EQ(form["collision"]["visual"]["axis_scale"], nlohmann::json::array({given.factor[0], given.factor[1],
                                                                               given.factor[2]}));
}

INSTANTIATE_TEST_SUITE_P(Scales, UrdfMeshScale,
                         ::testing::Values(Scaled{"1 -1 1", {1.0, -1.0, 1.0}}, Scaled{"-1 -1 -1", {-1.0, -1.0, -1.0}},
                                           Scaled{"-2 -0.5 1", {-2.0, -0.5, 1.0}}, Scaled{"2 0.5 1", {2.0, 0.5, 1.0}},
                                           Scaled{"1 1 -0.25", {1.0, 1.0, -0.25}}));

std::vector<std::string> received;

void receive(const std::string& component, const std::string& message) {
    received.push_back(component + ": " + message);
}

// urdfdom's warnings reach the library's warning receiver, each once, naming the file.
TEST_F(UrdfFile, ParserWarningsGoToTheWarningReceiver) {
    received.clear();
    morvek::set_warning_receiver(&receive);
    load("<visual><geometry><box size='1 1 1'/></geometry><material name='FlatBlack'/></visual>");
    morvek::set_warning_receiver(nullptr);
    EXPECT_EQ(received, std::vector<std::string>{"urdf: URDF file '" + (dir_ / "robot.urdf").string() +
                                                 "': link 'b' material 'FlatBlack' undefined."});
}

}  // namespace urdf_test
