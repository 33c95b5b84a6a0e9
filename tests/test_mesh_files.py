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
    path = tmp_path / name
    if isinstance(content, str):
        path.write_text(content)
    else:
        path.write_bytes(content)
    assert reason in load_error(path)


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
