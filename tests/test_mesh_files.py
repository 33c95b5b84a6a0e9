"""Mesh files that must be refused: special files, lying headers, bad indices, overflowing scales."""
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import morvek
from morvek import Convex, MeshFile

TRIANGLE_OBJ = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"


def load_error(path, *args):
    """The text of the MorvekError that both loaders raise for `path`."""
    texts = []
    for load in (Convex.load_from_file, MeshFile):
        with pytest.raises(morvek.MorvekError) as info:
            load(path, *args)
        texts.append(str(info.value))
    assert texts[0] == texts[1]
    return texts[0]


def written(path, content):
    """`path` holding `content` (text or bytes)."""
    if isinstance(content, str):
        path.write_text(content)
    else:
        path.write_bytes(content)
    return path


def test_a_fifo_is_refused_at_once(tmp_path, build_dir):
    # In a child process: a reader that waits on the FIFO would hang the suite.
    fifo = tmp_path / "pipe.obj"
    os.mkfifo(fifo)
    (tmp_path / "ok.obj").write_text(TRIANGLE_OBJ)
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import morvek
        fifo, ok = sys.argv[2], sys.argv[3]
        for load in (lambda: morvek.Convex.load_from_file(fifo), lambda: morvek.MeshFile(fifo),
                     lambda: morvek.MeshFile(fifo, ok)):
            try:
                load()
                print("loaded")
            except morvek.MorvekError as e:
                print(str(e).splitlines()[-1].strip())
    """)
    done = subprocess.run([sys.executable, "-c", script, build_dir, str(fifo), str(tmp_path / "ok.obj")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "cannot load mesh file '%s': it is not a regular file (a FIFO)" % fifo,
        "cannot load mesh file '%s': it is not a regular file (a FIFO)" % fifo,
        "cannot load visual file '%s': it is not a regular file (a FIFO)" % fifo,
    ]


@pytest.mark.parametrize("name, make, reason", [
    ("zero.stl", lambda p: os.symlink("/dev/zero", p), "it is not a regular file (a character device)"),
    ("zero.ply", lambda p: os.symlink("/dev/zero", p), "it is not a regular file (a character device)"),
    ("folder.obj", os.mkdir, "it is a directory"),
])
def test_special_files_are_refused(tmp_path, name, make, reason):
    path = tmp_path / name
    make(path)
    assert "cannot load mesh file '%s': %s" % (path, reason) in load_error(path)


PLY_TRIANGLE = ("ply\nformat {format} 1.0\nelement vertex {vertices}\nproperty float x\nproperty float y\n"
                "property float z\nelement face {faces}\nproperty list uchar int vertex_indices\nend_header\n")


@pytest.mark.parametrize("name, content, reason", [
    ("bomb.off", "OFF\n3 1000000000 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
     "the header declares 3 vertices and 1000000000 faces, more than the file holds"),
    ("bomb.ply", PLY_TRIANGLE.format(format="ascii", vertices=1000000000, faces=1) + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
     "the header declares 1000000000 vertex, 1 face, more than the 26 bytes after it can hold"),
    ("bomb_binary.ply", PLY_TRIANGLE.format(format="binary_little_endian", vertices=3, faces=4000000000).encode()
     + struct.pack("<9fB3i", 0, 0, 0, 1, 0, 0, 0, 1, 0, 3, 0, 1, 2),
     "the header declares 3 vertex, 4000000000 face, more than the 49 bytes after it can hold"),
])
def test_headers_declaring_more_than_the_file_holds_are_refused(tmp_path, name, content, reason):
    path = written(tmp_path / name, content)
    assert reason in load_error(path)


AMF_TRIANGLE = ('<?xml version="1.0"?>\n<!-- a triangle --><amf unit="meter"><object id="0"><mesh><vertices>'
                + "".join("<vertex><coordinates><x>%d</x><y>%d</y><z>0</z></coordinates></vertex>" % v
                          for v in ((0, 0), (1, 0), (0, 1)))
                + "</vertices><volume><triangle><v1>0</v1><v2>1</v2><v3>2</v3></triangle></volume></mesh>"
                  "</object></amf>\n")
DEEP = "<node>" * 300 + "</node>" * 300


# What assimp would parse recursively, or allocate for before reading, is
# refused before assimp sees it.
@pytest.mark.parametrize("name, content, reason", [
    pytest.param("deep.dae", '<?xml version="1.0"?><COLLADA><library_visual_scenes>' + DEEP
                 + "</library_visual_scenes></COLLADA>", "its XML elements are nested more than 256 deep",
                 id="collada-nested"),
    pytest.param("deep.amf", AMF_TRIANGLE.replace("</amf>", DEEP + "</amf>"),
                 "its XML elements are nested more than 256 deep", id="amf-nested"),
    pytest.param("deep.xml", b"\xef\xbb\xbf" + DEEP.encode(), "its XML elements are nested more than 256 deep",
                 id="bom-nested"),
    pytest.param("wide.dae", AMF_TRIANGLE.encode("utf-16"), "XML (or text) in UTF-16 or UTF-32 is not read",
                 id="utf-16"),
    pytest.param("cube.x", "xof 0303txt 0032\nMesh { 1000000000; 0.0;0.0;0.0;; 1; 3;0,0,0;; }\n",
                 "DirectX .x mesh files are not read", id="directx"),
    pytest.param("cube.mesh", "xof 0303bin 0032", "DirectX .x mesh files are not read", id="directx-by-content"),
    pytest.param("cube.ase", "*3DSMAX_ASCIIEXPORT 200\n*GEOMOBJECT {\n*MESH {\n*MESH_NUMVERTEX 1000000000\n",
                 "ASE mesh files are not read", id="ase"),
    pytest.param("cube.dat", "*3dsmax_asciiexport\n", "ASE mesh files are not read", id="ase-by-content"),
    pytest.param("part.3mf", b"PK\x03\x04" + bytes(26), "compressed mesh files", id="3mf"),
    pytest.param("part.zgl", b"x\x9c" + bytes(8), "compressed mesh files", id="zgl"),
    pytest.param("part.glb", b"PK\x05\x06" + bytes(18), "compressed mesh files", id="zip-by-content"),
])
def test_formats_assimp_would_overrun_are_refused(tmp_path, name, content, reason):
    path = written(tmp_path / name, content)
    assert "cannot load mesh file '%s': %s" % (path, reason) in load_error(path)


def test_xml_meshes_within_the_nesting_bound_load(tmp_path):
    path = tmp_path / "triangle.amf"
    path.write_text(AMF_TRIANGLE)
    (convex,) = Convex.load_from_file(path)
    assert convex.triangles == [[0, 1, 2]] and convex.bounding_box_maximum == [1, 1, 0]


OFF_HEADER = "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n"


@pytest.mark.parametrize("face, reason", [
    ("3 0 1 99", "line 6: vertex 99 does not exist (the file has 3 vertices)"),
    ("3 0 1 -5", "line 6: vertex -5 does not exist (the file has 3 vertices)"),
    ("3 0 1 3", "line 6: vertex 3 does not exist (the file has 3 vertices)"),
    ("3 0 1", "line 6: a face of 3 vertices has 2 indices"),
    ("3 0 1 x", "line 6: 'x' is not a vertex index"),
])
def test_off_faces_naming_missing_vertices_are_refused(tmp_path, face, reason):
    path = tmp_path / "face.off"
    path.write_text(OFF_HEADER + face + "\n")
    assert reason in load_error(path)


def test_off_faces_within_range_load(tmp_path):
    path = tmp_path / "face.off"
    path.write_text(OFF_HEADER + "3 2 1 0\n")
    (convex,) = Convex.load_from_file(path)
    assert len(convex.triangles) == 1
    assert convex.bounding_box_maximum == [1, 1, 0]


def test_a_scale_that_makes_a_coordinate_infinite_is_refused(tmp_path):
    # OBJ coordinates are doubles; the other formats' single-precision values
    # times a single-precision scale stay finite as doubles.
    path = tmp_path / "huge.obj"
    path.write_text("v 1e308 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\n")
    assert Convex.load_from_file(path, 1.0)[0].bounding_box_maximum[0] == 1e308
    assert "the scale 3e+38 makes a coordinate too large to be finite" in load_error(path, 3e38)
