/*
 * Tests for loading mesh files into convex pieces. Each test writes a file into the fixture's
 * temporary directory and loads it with Convex::load_from_file or MeshFile. It then checks vertex
 * and triangle counts, bounding boxes, or the text of the MorvekError thrown for bad input. The
 * MeshFiles fixture adds load_error, which runs a load that must fail and returns its message, so
 * each parameterised malformed case needs only a file name, its content and a message fragment.
 * Helpers build an OBJ cube and binary STL bytes in memory, so every reader is compared against
 * known geometry.
 */
#include <morvek/error.hpp>
#include <morvek/mesh.hpp>

#include <gtest/gtest.h>

#include "temp_files.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using morvek::Convex;
using morvek::MeshFile;
using morvek::MorvekError;

namespace {

// Tests use the path that write returns both to load the file and to match it in error messages.
class MeshFiles : public morvek::testing::TempFiles {
protected:
    // The message of the MorvekError that loading `path` throws.
    static std::string load_error(const fs::path& path) {
        // Only MorvekError is caught. Any other exception escapes and fails the test, and a caught
        // error must also carry the type "mesh".
        try {
            Convex::load_from_file(path);
        } catch (const MorvekError& e) {
            EXPECT_EQ(e.type, "mesh");
            return e.message;
        }
        // Reached only when the load succeeded. The test is marked failed but goes on, and the
        // empty string makes each later find check fail as well.
        ADD_FAILURE() << "no error for " << path;
        return {};
    }

};

// The eight corners of the box x 0..2, y -1..1, z -1..1 with six quad faces. The last vertex line
// ends in CRLF, and the faces mix the plain, v//vn and v/vt/vn index forms, so one file exercises
// several OBJ spellings.
const char* const kCube =
    "# a cube of edge 2 around (1, 0, 0)\n"
    "v 0 -1 -1\nv 2 -1 -1\nv 2 1 -1\nv 0 1 -1\n"
    "v 0 -1 1\nv 2 -1 1\nv 2 1 1\nv 0 1 1\r\n"
    "vn 0 0 1\n"
    "f 1 4 3 2\nf 5 6 7 8\nf 1//1 2//1 6//1 5//1\nf 2/1/1 3/1/1 7/1/1 6/1/1\nf 3 4 8 7\nf 4 1 5 8\n";

// Converting to an array lets EXPECT_EQ compare exact coordinates and print all three on failure.
std::array<double, 3> corner(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

TEST_F(MeshFiles, ObjCubeIsOneConvexWithItsBoundingBox) {
    // The file has no o or g statement, so it gives one convex. Its 12 triangles come from each of
    // the six quads being split in two.
    auto convexes = Convex::load_from_file(write("cube.obj", kCube));
    ASSERT_EQ(convexes.size(), 1u);
    EXPECT_EQ(convexes[0].vertices.size(), 8u);
    EXPECT_EQ(convexes[0].triangles.size(), 12u);  // six quads, two triangles each
    EXPECT_EQ(corner(convexes[0].get_bounding_box_minimum()), (std::array<double, 3>{0, -1, -1}));
    EXPECT_EQ(corner(convexes[0].get_bounding_box_maximum()), (std::array<double, 3>{2, 1, 1}));
}

TEST_F(MeshFiles, ScaleMultipliesTheVertices) {
    // Scale 0.5 multiplies every coordinate, so the maximum corner (2, 1, 1) becomes (1, 0.5,
    // 0.5).
    auto convexes = Convex::load_from_file(write("cube.obj", kCube), 0.5f);
    ASSERT_EQ(convexes.size(), 1u);
    EXPECT_EQ(corner(convexes[0].get_bounding_box_maximum()), (std::array<double, 3>{1, 0.5, 0.5}));
}

TEST_F(MeshFiles, ObjObjectsBecomeSeparateConvexesWithTheirOwnVertices) {
    // Each o statement starts a new convex with its own vertex list. Negative indices count back
    // from the latest vertex, so in the second object -4 is (5, 5, 5) and -1 is (5, 5, 6). The
    // trailing g with no faces must not add a third convex.
    auto path = write("two.obj",
                      "o first\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"
                      "o second\nv 5 5 5\nv 6 5 5\nv 5 6 5\nv 5 5 6\nf -4 -3 -2\nf -4 -2 -1\n"
                      "g empty\n");
    auto convexes = Convex::load_from_file(path);
    ASSERT_EQ(convexes.size(), 2u);
    EXPECT_EQ(convexes[0].vertices.size(), 3u);
    EXPECT_EQ(convexes[1].vertices.size(), 4u);
    // Indices are rebased to the convex's own vertex list, so f -4 -2 -1 becomes {0, 2, 3}.
    EXPECT_EQ(convexes[1].triangles[1], (Convex::Triangle{0, 2, 3}));
    EXPECT_EQ(corner(convexes[1].get_bounding_box_minimum()), (std::array<double, 3>{5, 5, 5}));
}

TEST_F(MeshFiles, ObjWithoutFacesIsOnePointSetAndEmptyObjIsNothing) {
    // With no faces, all vertices become one convex of points with no triangles. A file holding
    // only a comment gives an empty list rather than an error.
    auto points = Convex::load_from_file(write("points.obj", "v 0 0 0\nv 1 2 3\n"));
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].vertices.size(), 2u);
    EXPECT_TRUE(points[0].triangles.empty());
    EXPECT_TRUE(Convex::load_from_file(write("empty.obj", "# nothing\n")).empty());
}

// One malformed-file case: the file name, whose extension chooses the reader, the content to
// write, and a fragment the error message must contain.
struct Malformed {
    const char* name;
    std::string content;
    const char* reason;
};

class MalformedFiles : public MeshFiles, public ::testing::WithParamInterface<Malformed> {};

// Every message must quote the full path in single quotes and contain the case's reason.
TEST_P(MalformedFiles, RaiseMorvekErrorNamingTheFile) {
    const Malformed& c = GetParam();
    fs::path path = write(c.name, c.content);
    std::string message = load_error(path);
    EXPECT_NE(message.find("'" + path.string() + "'"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
}

// Line numbers in the reasons count from 1 and point at the offending line. binary.obj is built
// with an explicit length of 11 so its NUL byte is kept. The 90 zero bytes of truncated.stl hold
// an 80-byte header and a triangle count of 0, leaving 6 bytes that a count of 0 does not account
// for. In bomb_binary.ply the 49 bytes are 36 for three float vertices and 13 for one face, a
// count byte and three 4-byte indices.
INSTANTIATE_TEST_SUITE_P(
    Mesh, MalformedFiles,
    ::testing::Values(
        Malformed{"number.obj", "v 0 0 0\nv 1 x 0\n", "line 2: 'x' is not a finite number"},
        Malformed{"nan.obj", "v 0 nan 0\n", "line 1: 'nan' is not a finite number"},
        Malformed{"short_vertex.obj", "v 0 0\n", "line 1: a vertex needs three coordinates"},
        Malformed{"short_face.obj", "v 0 0 0\nv 1 0 0\nf 1 2\n", "line 3: a face needs at least three"},
        Malformed{"range.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "line 4: vertex 4 does not exist"},
        Malformed{"zero.obj", "v 0 0 0\nf 0 1 1\n", "line 2: '0' is not a vertex reference"},
        Malformed{"relative.obj", "v 0 0 0\nf -1 -2 -3\n", "line 2: vertex -2 does not exist"},
        Malformed{"unknown.obj", "v 0 0 0\nxyz 1\n", "line 2: unknown statement 'xyz'"},
        Malformed{"binary.obj", std::string("v 0 0 0\n\0\x01\x02", 11), "line 2: unexpected binary data"},
        Malformed{"truncated.stl", std::string(90, '\0'), "does not match its triangle count"},
        Malformed{"tiny.stl", "abc", "too short"},
        Malformed{"facet.stl", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\n",
                  "line 6: a facet needs at least three vertices"},
        Malformed{"endless.stl", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                 "vertex 0 1 0\nendloop\nendfacet\n",
                  "expected 'endsolid' before the end"},
        Malformed{"word.stl", "solid s\nfacet normal 0 0 one\n", "line 2: 'one' is not a finite number"},
        Malformed{"garbage.ply", "this is not a mesh\n", "cannot load mesh file"},
        Malformed{"range.ply",
                  "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                  "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                  "0 0 0\n1 0 0\n0 1 0\n3 0 1 9\n",
                  "cannot load mesh file"},
        // OFF: assimp clamps bad indices and allocates for the header's counts,
        // so the file is checked before assimp reads it.
        Malformed{"bomb.off", "OFF\n3 1000000000 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
                  "the header declares 3 vertices and 1000000000 faces, more than the file holds"},
        Malformed{"lines.off", "OFF\n4 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
                  "the header declares 4 vertices and 1 face, more than the file holds"},
        Malformed{"range.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 99\n",
                  "line 6: vertex 99 does not exist (the file has 3 vertices)"},
        Malformed{"negative.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 -5\n",
                  "line 6: vertex -5 does not exist (the file has 3 vertices)"},
        Malformed{"wrapping.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 4294967296\n",
                  "line 6: vertex 4294967296 does not exist"},
        Malformed{"missing.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1\n",
                  "line 6: a face of 3 vertices has 2 indices"},
        Malformed{"word.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2.5\n", "line 6: '2.5' is not a vertex index"},
        Malformed{"comment.off", "OFF\n3 2 0\n0 0 0\n1 0 0\n0 1 0\n# two faces\n3 0 1 2\n3 2 1 0\n",
                  "line 6: a face must start with its number of vertices, 1 to 9, not '#'"},
        Malformed{"long.off", "OFF\n3 1 0\n0 0 0\n1 0 0 " + std::string(5000, '0') + "\n0 1 0\n3 0 1 2\n",
                  "line 4: the line is longer than 4095 bytes"},
        Malformed{"bomb.ply",
                  "ply\nformat ascii 1.0\nelement vertex 1000000000\nproperty float x\nproperty float y\n"
                  "property float z\nend_header\n0 0 0\n",
                  "the header declares 1000000000 vertex, more than the 6 bytes after it can hold"},
        Malformed{"bomb_binary.ply",
                  "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                  "property float z\nelement face 4000000000\nproperty list uchar int vertex_indices\n"
                  "end_header\n" + std::string(36, '\0') + std::string("\3\0\0\0\0\1\0\0\0\2\0\0\0", 13),
                  "the header declares 3 vertex, 4000000000 face, more than the 49 bytes after it can hold"},
        Malformed{"other.ply",
                  "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                  "property float z\nelement extra 9000000000\nproperty uchar flag\nend_header\n0 0 0\n",
                  "the header declares 1 vertex, 9000000000 extra, more than the 6 bytes after it can hold"}));

// Builds binary STL bytes in host byte order. There is an 80-byte header of spaces and a 32-bit
// triangle count. Each facet then adds a 12-byte normal, nine floats for its three corners and a
// 2-byte attribute field, 50 bytes per facet.
std::string binary_stl(const std::vector<std::array<float, 9>>& facets) {
    std::string data(80, ' ');
    std::uint32_t count = static_cast<std::uint32_t>(facets.size());
    data.append(reinterpret_cast<const char*>(&count), 4);
    for (const auto& facet : facets) {
        float normal[3] = {0, 0, 1};
        data.append(reinterpret_cast<const char*>(normal), 12);
        data.append(reinterpret_cast<const char*>(facet.data()), 36);
        data.append(2, '\0');
    }
    return data;
}

// The binary file's name ends in .STL, so the extension must be recognised regardless of case.
TEST_F(MeshFiles, StlBinaryAndAsciiMergeSharedVertices) {
    // Two triangles of a unit square: four distinct corners.
    auto binary = Convex::load_from_file(
        write("square.STL", binary_stl({{0, 0, 0, 1, 0, 0, 1, 1, 0}, {0, 0, 0, 1, 1, 0, 0, 1, 0}})));
    // The ASCII file holds two solids, and each solid becomes its own convex. The lone triangle at
    // z = 5 is therefore ascii[1].
    auto ascii = Convex::load_from_file(write(
        "square.stl",
        "solid square\n"
        " facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 1 1 0\n"
        "  endloop\n endfacet\n"
        " facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 1 0\n   vertex 0 1 0\n"
        "  endloop\n endfacet\n"
        "endsolid square\n"
        "solid second\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 5\n   vertex 1 0 5\n   vertex 0 1 5\n"
        "  endloop\n endfacet\nendsolid\n"));
    ASSERT_EQ(binary.size(), 1u);
    ASSERT_EQ(ascii.size(), 2u);
    // Both readers must merge the corners (0,0,0) and (1,1,0) that the two triangles share,
    // turning six corners into four vertices.
    for (const Convex& square : {binary[0], ascii[0]}) {
        EXPECT_EQ(square.vertices.size(), 4u);
        EXPECT_EQ(square.triangles.size(), 2u);
        EXPECT_EQ(corner(square.get_bounding_box_maximum()), (std::array<double, 3>{1, 1, 0}));
    }
    EXPECT_EQ(corner(ascii[1].get_bounding_box_minimum()), (std::array<double, 3>{0, 0, 5}));
}

// The header's first word alone must not send a binary file to the ASCII reader.
TEST_F(MeshFiles, BinaryStlWhoseHeaderSaysSolidIsReadAsBinary) {
    std::string data = binary_stl({{0, 0, 0, 2, 0, 0, 0, 3, 0}});
    data.replace(0, 5, "solid");
    auto convexes = Convex::load_from_file(write("header.stl", data));
    ASSERT_EQ(convexes.size(), 1u);
    EXPECT_EQ(corner(convexes[0].get_bounding_box_maximum()), (std::array<double, 3>{2, 3, 0}));
}

TEST_F(MeshFiles, PlyFilesLoad) {
    // The PLY faces are a list with a uchar count and int indices. The expected maximum (4, 2, 1)
    // is the componentwise maximum of the three vertices.
    auto convexes = Convex::load_from_file(write("triangle.ply",
                                                 "ply\nformat ascii 1.0\nelement vertex 3\n"
                                                 "property float x\nproperty float y\nproperty float z\n"
                                                 "element face 1\nproperty list uchar int vertex_indices\n"
                                                 "end_header\n0 0 0\n4 0 0\n0 2 1\n3 0 1 2\n"));
    ASSERT_EQ(convexes.size(), 1u);
    EXPECT_EQ(convexes[0].triangles.size(), 1u);
    EXPECT_EQ(corner(convexes[0].get_bounding_box_maximum()), (std::array<double, 3>{4, 2, 1}));
}

TEST_F(MeshFiles, UnreadablePathsAndBadScalesRaiseMorvekError) {
    // A missing file reports the system's error text. A directory is refused with its own message
    // rather than read.
    EXPECT_NE(load_error(dir_ / "missing.obj").find("No such file or directory"), std::string::npos);
    fs::create_directory(dir_ / "folder.obj");
    EXPECT_NE(load_error(dir_ / "folder.obj").find("it is a directory"), std::string::npos);
    auto cube = write("cube.obj", kCube);
    // Zero, negative and NaN scales are each refused, even for a valid file.
    for (float scale : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(Convex::load_from_file(cube, scale), MorvekError) << scale;
    }
}

TEST_F(MeshFiles, OffFacesWithinRangeLoad) {
    // A comment may come before the OFF keyword. The values after the face's four indices (1 0 0,
    // an OFF colour) do not disturb loading, and the quad becomes two triangles.
    auto convexes = Convex::load_from_file(
        write("quad.off", "# a unit square\nOFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3 1 0 0\n"));
    ASSERT_EQ(convexes.size(), 1u);
    EXPECT_EQ(convexes[0].triangles.size(), 2u);
    EXPECT_EQ(corner(convexes[0].get_bounding_box_maximum()), (std::array<double, 3>{1, 1, 0}));
}

TEST_F(MeshFiles, AScaleThatMakesACoordinateInfiniteIsRefused) {
    // 1e308 is finite as a double and comes back unchanged at scale 1. Multiplied by 3e38 it
    // exceeds the double range, so the load must throw rather than return infinity.
    auto path = write("huge.obj", "v 1e308 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n");
    EXPECT_EQ(Convex::load_from_file(path, 1.0f)[0].vertices[0].x(), 1e308);
    try {
        Convex::load_from_file(path, 3e38f);
        ADD_FAILURE() << "an infinite coordinate was returned";
    } catch (const MorvekError& e) {
        EXPECT_NE(e.message.find("makes a coordinate too large to be finite"), std::string::npos) << e.message;
    }
}

TEST_F(MeshFiles, BinaryStlMergesExactlyEqualCornersAcrossReadChunks) {
    // 3000 facets of a strip: more than one read chunk, corners shared by
    // neighbours; -0.0 and 0.0 are one vertex, the first sign seen is kept.
    std::vector<std::array<float, 9>> facets;
    // Facet i spans x from i to i + 1 on the bottom row and has its third corner at (i, 1).
    // Neighbours share bottom corners, so the strip has 3001 bottom and 3000 top vertices.
    for (int i = 0; i < 3000; ++i) {
        const float x = static_cast<float>(i);
        // Only the very first corner has y = -0.0, and every later bottom y is +0.0, so merging
        // must compare values, not bit patterns.
        facets.push_back({x, i == 0 ? -0.0f : 0.0f, 0, x + 1, 0, 0, x, 1, 0});
    }
    // The closing facet reuses (0, 0, 0) and (0, 1, 0) and adds only the centre (0.5, 0.5, 0).
    facets.push_back({0, 0, 0, 0.5f, 0.5f, 0, 0, 1, 0});
    auto convexes = Convex::load_from_file(write("strip.stl", binary_stl(facets)));
    ASSERT_EQ(convexes.size(), 1u);
    EXPECT_EQ(convexes[0].triangles.size(), 3001u);
    EXPECT_EQ(convexes[0].vertices.size(), 3001u + 3000u + 1u);  // bottom row, top row, the centre
    // vertices[0] is the first corner read, (0, -0.0, 0).
    EXPECT_TRUE(std::signbit(convexes[0].vertices[0].y()));
}

TEST_F(MeshFiles, FormatsNotReadAreRefusedWithoutOpeningSideFiles) {
    // A glTF triangle whose buffer is a FIFO: refused by its format, the
    // buffer never opened (opening the FIFO would wait for ever).
    auto gltf = write("tri.gltf",
                      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
                      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
                      R"("buffers":[{"uri":"tri.bin","byteLength":36}],)"
                      R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],)"
                      R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}]})");
    // ASSERT stops the test if the FIFO cannot be made, since the check below would then prove
    // nothing about side files.
    ASSERT_EQ(mkfifo((dir_ / "tri.bin").c_str(), 0600), 0);
    // The expected message also lists the formats that are read, so this check pins that exact
    // list and its order.
    EXPECT_NE(load_error(gltf).find("'" + gltf.string() + "': '.gltf' files are not read; the mesh formats read are "
                                    "STL (.stl), OBJ (.obj), OFF (.off), PLY (.ply) and COLLADA (.dae)"),
              std::string::npos);
}

TEST(Convex, ConstructorChecksTriangleIndices) {
    // In-range indices are accepted, while {0, 0, 1} against a single vertex uses index 1 and
    // throws. An empty convex has a zero bounding box rather than infinite or NaN extremes.
    Convex triangle({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    EXPECT_EQ(triangle.vertices[1], Eigen::Vector3d(1, 0, 0));
    EXPECT_THROW(Convex({{0, 0, 0}}, {{0, 0, 1}}), MorvekError);
    Convex empty({}, {});
    EXPECT_EQ(empty.get_bounding_box_minimum(), Eigen::Vector3d::Zero());
    EXPECT_EQ(empty.get_bounding_box_maximum(), Eigen::Vector3d::Zero());
}

TEST_F(MeshFiles, MeshFileReferencesAndErrors) {
    auto cube = write("cube.obj", kCube);
    auto visual = write("cube.dae", "<not parsed/>");
    // With one path and a scale, that file is the original, visual and collision reference, and
    // the scale is kept on the collision reference. A file in the temporary directory counts as
    // outside the project.
    MeshFile single(cube, 2.0f);
    EXPECT_EQ(single.original_reference.path, cube);
    EXPECT_EQ(single.visual_reference.path, cube);
    EXPECT_EQ(single.collision_reference.scale, 2.0f);
    EXPECT_FALSE(single.inside_project);
    ASSERT_EQ(single.convexes.size(), 1u);

    // With separate visual and collision files, the original reference is the visual file and no
    // collision scale is set. The .dae content is not a valid mesh, yet construction succeeds.
    MeshFile both(visual, cube);
    EXPECT_EQ(both.original_reference.path, visual);
    EXPECT_EQ(both.visual_reference.path, visual);
    EXPECT_EQ(both.collision_reference.path, cube);
    EXPECT_FALSE(both.collision_reference.scale.has_value());

    // An empty collision file makes MeshFile throw.
    EXPECT_THROW(MeshFile(write("empty.obj", "")), MorvekError);
    try {
        MeshFile(dir_ / "nothing.dae", cube);
        ADD_FAILURE() << "a missing visual file was accepted";
    } catch (const MorvekError& e) {
        EXPECT_NE(e.message.find("visual file '" + (dir_ / "nothing.dae").string() + "'"), std::string::npos);
    }
}

}  // namespace
