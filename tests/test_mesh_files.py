"""Mesh files that must be refused: special files, lying headers, bad indices, overflowing scales."""
import ast
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import morvek
from morvek import Convex, MeshFile

from helpers import load_in_child, openings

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


def collada(geometry='<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/><p>0 1 2</p></triangles>',
            scene='<node id="n"><translate>10 0 0</translate><instance_geometry url="#g"/></node>',
            array='<float_array id="pa" count="9">1 2 3 4 2 3 1 5 3</float_array>', asset="", count=3):
    """A COLLADA file of one triangle (or of the given parts)."""
    return ('<?xml version="1.0" encoding="utf-8"?>\n<!-- a triangle -->\n'
            '<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">'
            f'<asset>{asset}</asset><library_geometries><geometry id="g"><mesh>'
            f'<source id="p">{array}<technique_common><accessor source="#pa" count="{count}" stride="3">'
            '<param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>'
            '</accessor></technique_common></source><vertices id="v"><input semantic="POSITION" source="#p"/>'
            f'</vertices>{geometry}</mesh></geometry></library_geometries>'
            f'<library_visual_scenes><visual_scene id="s">{scene}</visual_scene></library_visual_scenes>'
            '<scene><instance_visual_scene url="#s"/></scene></COLLADA>\n')


DEEP = "<node>" * 300 + "</node>" * 300
ACCEPTED = "the mesh formats read are STL (.stl), OBJ (.obj), OFF (.off), PLY (.ply) and COLLADA (.dae)"


# Formats the library does not read are refused by name, whatever their content.
@pytest.mark.parametrize("name, content, reason", [
    pytest.param("deep.dae", '<?xml version="1.0"?><COLLADA><library_visual_scenes>' + DEEP
                 + "</library_visual_scenes></COLLADA>", "line 1: its XML elements are nested more than 256 deep",
                 id="collada-nested"),
    pytest.param("deep.amf", "<amf>" + DEEP + "</amf>", "'.amf' files are not read; " + ACCEPTED, id="amf"),
    pytest.param("deep.xml", b"\xef\xbb\xbf" + DEEP.encode(), "'.xml' files are not read", id="xml"),
    pytest.param("wide.dae", collada().encode("utf-16"), "it is not UTF-8 text", id="utf-16"),
    pytest.param("cube.x", "xof 0303txt 0032\nMesh { 1000000000; 0.0;0.0;0.0;; 1; 3;0,0,0;; }\n",
                 "'.x' files are not read", id="directx"),
    pytest.param("cube.ase", "*3DSMAX_ASCIIEXPORT 200\n*GEOMOBJECT {\n*MESH {\n*MESH_NUMVERTEX 1000000000\n",
                 "'.ase' files are not read", id="ase"),
    pytest.param("part.3mf", b"PK\x03\x04" + bytes(26), "'.3mf' files are not read", id="3mf"),
    pytest.param("part.zgl", b"x\x9c" + bytes(8), "'.zgl' files are not read", id="zgl"),
    pytest.param("part.glb", b"glTF\x02\0\0\0" + b"\xff\xff\xff\x7f" * 2, "'.glb' files are not read", id="glb"),
    pytest.param("part.gltf", "[" * 1000000, "'.gltf' files are not read", id="gltf"),
    pytest.param("part.smd", "\nnodes\n0", "'.smd' files are not read", id="smd"),
    pytest.param("part.md5mesh", "MD5Version 10\nnumverts 1000000000\n", "'.md5mesh' files are not read", id="md5"),
    pytest.param("part.nff", "pp 3\n0 0 0\n1 0 0\n0 1 0\npp 0\n", "'.nff' files are not read", id="nff"),
    pytest.param("part.x3d", '<X3D><IndexedFaceSet coordIndex="0 1 -1 -1"/></X3D>', "'.x3d' files are not read",
                 id="x3d"),
    pytest.param("part.bvh", "HIERARCHY\n" + "JOINT j {\n" * 50000, "'.bvh' files are not read", id="bvh"),
    pytest.param("part.ac", "AC3Db\nOBJECT world\nkids 1000000000\n", "'.ac' files are not read", id="ac3d"),
    pytest.param("PLY", "ply\nformat ascii 1.0\nend_header\n", "files without an extension are not read; " + ACCEPTED,
                 id="no-extension"),
])
def test_formats_not_read_are_refused(tmp_path, name, content, reason):
    path = written(tmp_path / name, content)
    assert "cannot load mesh file '%s': %s" % (path, reason) in load_error(path)


def test_collada_triangles_load_in_the_files_units_and_axes(tmp_path):
    path = written(tmp_path / "triangle.dae", collada())
    (convex,) = Convex.load_from_file(path)
    assert convex.triangles == [[0, 1, 2]] and convex.vertices == [[11, 2, 3], [14, 2, 3], [11, 5, 3]]
    # Millimetres, any up axis: scaled, and kept in the file's own axes (a link
    # mesh lies in its link's frame as written).
    for up in ("Z_UP", "X_UP"):
        path = written(tmp_path / "mm.dae", collada(asset='<unit meter="0.001"/><up_axis>%s</up_axis>' % up))
        (convex,) = Convex.load_from_file(path)
        assert sum(convex.vertices, []) == pytest.approx([0.011, 0.002, 0.003, 0.014, 0.002, 0.003, 0.011, 0.005, 0.003])
    # A quad as a polylist, placed by a library node: one convex of two triangles.
    path = written(tmp_path / "quad.dae", collada(
        geometry='<polylist count="1"><input semantic="VERTEX" source="#v" offset="0"/>'
                 '<input semantic="NORMAL" source="#v" offset="1"/><vcount>4</vcount><p>0 0 1 0 2 0 3 0</p></polylist>',
        array='<float_array id="pa" count="12">0 0 0 1 0 0 1 1 0 0 1 0</float_array>', count=4,
        scene='<node><scale>2 2 2</scale><instance_node url="#lib"/></node></visual_scene></library_visual_scenes>'
              '<library_nodes><node id="lib"><instance_geometry url="#g"/></node></library_nodes>'
              '<library_visual_scenes><visual_scene id="unused">'))
    (convex,) = Convex.load_from_file(path)
    assert len(convex.triangles) == 2 and convex.bounding_box_maximum == [2, 2, 0]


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


PLY_HEAD = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
PLY_FACES = PLY_HEAD + "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n"
ZIP = b"PK\x03\x04" + bytes(26) + b"PK\x05\x06" + bytes(18)
NODE_CHAIN = "".join('<node id="n%d"><instance_node url="#n%d"/><instance_node url="#n%d"/></node>' % (k, k + 1, k + 1)
                     for k in range(60)) + '<node id="n60"/>'


# Files of a few bytes that crashed, hung or blew up a reader: each is loaded
# in a child process under a memory cap and a CPU time limit, and refused.
@pytest.mark.parametrize("name, content, reason", [
    # PLY
    pytest.param("a.ply", b"ply\nformat binary_\0\0", "the PLY header has no end_header line", id="ply-binary-cut"),
    pytest.param("a.ply", "ply\nformat ascii 1.0\n", "the PLY header has no end_header line", id="ply-no-end"),
    pytest.param("a.ply", PLY_FACES + "0\n", "face 0 has 0 vertices; a face needs at least three", id="ply-face-0"),
    pytest.param("a.ply", PLY_FACES + "3 0 1\n", "the data ends before every declared element was read",
                 id="ply-face-short"),
    pytest.param("a.ply", PLY_FACES + "2 0 1\n", "face 0 has 2 vertices", id="ply-face-2"),
    pytest.param("a.ply", PLY_FACES + "3 0 1 3\n", "face 0 refers to vertex 3, but the file has 3 vertices",
                 id="ply-face-range"),
    pytest.param("a.ply", PLY_FACES + "3 0 1 2 7\n", "there is data after the last declared element", id="ply-extra"),
    pytest.param("a.ply", "\n" + PLY_FACES + "3 0 1 2\n", "it is not a PLY file (the first line is not 'ply')",
                 id="ply-leading-newline"),
    pytest.param("a.ply", (PLY_FACES + "3 0 1 2\n").replace("\n", "\r"), "the PLY header has no end_header line",
                 id="ply-cr-only"),
    pytest.param("a.ply", PLY_FACES.replace("vertex 3", "vertex 200000000x") + "3 0 1 2\n",
                 "line 3: an element needs a name and a count", id="ply-count-suffix"),
    pytest.param("a.ply", PLY_FACES.replace("vertex 3", "vertex 200000000") + "3 0 1 2\n",
                 "the header declares 200000000 vertex, 1 face, more than", id="ply-count-bomb"),
    pytest.param("a.ply", PLY_FACES.replace("0 1 0\n", "0 nan 0\n") + "3 0 1 2\n", "'nan' is not a finite number",
                 id="ply-nan"),
    pytest.param("a.ply", PLY_FACES.replace("ascii", "binary_little_endian").encode()[:-18] + bytes(36)
                 + b"\xff" + b"\0" * 12, "the data ends before every declared element was read", id="ply-list-bomb"),
    pytest.param("a.ply", PLY_HEAD.replace("vertex 3", "extra 4000000000") + "end_header\n",
                 "the header declares 4000000000 extra, more than", id="ply-other-element"),
    # COLLADA
    pytest.param("a.dae", collada(array='<float_array id="pa" count="0"/>'),
                 "an accessor reads past its float_array (3 items of 3 from 0 numbers)", id="dae-empty-array"),
    pytest.param("a.dae", collada(array='<float_array id="pa" count="900000000">1 2 3</float_array>'),
                 "a float_array holds 3 numbers, not 900000000", id="dae-array-count"),
    pytest.param("a.dae", collada(array='<float_array id="pa" count="9">1 2 3 4 2 3 1 5 1e999</float_array>'),
                 "'1e999' in a float_array is not a finite number", id="dae-infinite"),
    pytest.param("a.dae", collada(geometry='<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/>'
                                           '<p>0 1 x</p></triangles>'), "'x' in <p> is not an index", id="dae-p-word"),
    pytest.param("a.dae", collada(geometry='<triangles count="1000000000"><input semantic="VERTEX" source="#v" '
                                           'offset="0"/><p>0 1 2</p></triangles>'),
                 "a triangles holds 3 indices, not as many as its counts declare", id="dae-p-count"),
    pytest.param("a.dae", collada(geometry='<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/>'
                                           '<p>0 1 3</p></triangles>'),
                 "a triangles names vertex 3, but its source has 3", id="dae-p-range"),
    pytest.param("a.dae", collada(geometry='<polylist count="1"><input semantic="VERTEX" source="#v" offset="0"/>'
                                           '<vcount>0</vcount><p></p></polylist>'),
                 "a polylist has a polygon of 0 vertices; it needs at least three", id="dae-vcount-0"),
    pytest.param("a.dae", collada(scene='<node id="n"><instance_node url="#n"/></node>'),
                 "its nodes instance each other in a cycle", id="dae-node-cycle"),
    pytest.param("a.dae", collada(scene=NODE_CHAIN), "its scene instances more than", id="dae-node-doubling"),
    pytest.param("a.dae", collada().replace("<COLLADA", '<!DOCTYPE c [<!ENTITY a "aaaa">]><COLLADA'),
                 "declarations (<!DOCTYPE ...>) are not read", id="dae-doctype"),
    pytest.param("a.dae", b"\0" + ZIP, "it holds control characters or binary data", id="dae-zip-inside"),
    pytest.param("a.dae", collada().replace("<COLLADA", '<COLLADA a="\xc2" b=">').encode("latin-1"),
                 "it is not UTF-8 text", id="dae-latin-1"),
    pytest.param("a.dae", '<COLLADA a="' + "<a>" * 100000, "line 1: an attribute value that never closes",
                 id="dae-unclosed-quote"),
    pytest.param("a.dae", '<?xml version="1.0"?><COLLADA>' + "<a>" * 100000, "nested more than 256 deep",
                 id="dae-deep"),
    pytest.param("a.dae", "<COLLADA>" + "<a/>" * 1100000 + "</COLLADA>", "more than 1048576 elements",
                 id="dae-element-bomb"),
    pytest.param("a.dae", '<?xml version="1.0"?><amf/>', "it is not a COLLADA file", id="dae-other-xml"),
    # OFF
    pytest.param("a.off", b"\0" + ZIP, "it holds a zip archive", id="off-zip-inside"),
    pytest.param("a.off", PLY_FACES + "3 0 1 2\n", "it is not an OFF file (no OFF header)", id="off-other-format"),
    pytest.param("a.off", "OFF\n3 1000000000 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
                 "the header declares 3 vertices and 1000000000 faces", id="off-count-bomb"),
    # OBJ, STL
    pytest.param("a.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 0\n", "line 4: '0' is not a vertex reference", id="obj"),
    pytest.param("a.stl", b"\0" + ZIP, "too short for an STL file", id="stl-zip"),
])
def test_hostile_files_are_refused_in_bounded_memory_and_time(tmp_path, build_dir, name, content, reason):
    path = written(tmp_path / name, content)
    for call in ("morvek.Convex.load_from_file(path)", "morvek.MeshFile(path)"):
        message = load_in_child(build_dir, call, path)
        assert message.startswith("cannot load mesh file '%s': " % path) and reason in message, message


def test_ply_files_load_in_every_encoding(tmp_path):
    header = ("ply\r\nformat {} 1.0\r\ncomment made by hand\r\nelement vertex 3\r\nproperty double x\r\n"
              "property float y\r\nproperty float z\r\nproperty uchar red\r\nelement face 1\r\n"
              "property list uchar uint vertex_indices\r\nend_header\r\n")
    ascii_body = "0 0 0 255\n4 0 0 1\n0 2 1 0\n4 0 1 2 1\n"
    for encoding, body in [("ascii", ascii_body.encode()),
                           ("binary_little_endian", b"".join(struct.pack("<dffB", *v) for v in
                                                            ((0, 0, 0, 255), (4, 0, 0, 1), (0, 2, 1, 0)))
                            + struct.pack("<B4I", 4, 0, 1, 2, 1)),
                           ("binary_big_endian", b"".join(struct.pack(">dffB", *v) for v in
                                                         ((0, 0, 0, 255), (4, 0, 0, 1), (0, 2, 1, 0)))
                            + struct.pack(">B4I", 4, 0, 1, 2, 1))]:
        path = written(tmp_path / ("quad_%s.ply" % encoding), header.format(encoding).encode() + body)
        (convex,) = Convex.load_from_file(path)
        assert convex.triangles == [[0, 1, 2], [0, 2, 1]], encoding
        assert convex.bounding_box_maximum == [4, 2, 1], encoding


# A file read in a child (both loaders): the summary of each convex, rounded,
# or the refusal.
SUMMARY = ("print([(len(c.vertices), len(c.triangles), [round(x, 6) for x in c.bounding_box_minimum], "
           "[round(x, 6) for x in c.bounding_box_maximum]) for c in morvek.Convex.load_from_file(path)]); "
           "morvek.MeshFile(path)")
TRIANGLE = [(3, 1, [0, 0, 0], [1, 1, 0])]
OFF_TRIANGLE = "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
STL_FACET = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
PLY_BINARY = (PLY_TRIANGLE.format(format="binary_little_endian", vertices=3, faces=1).encode()
              + struct.pack("<9fB3i", 0, 0, 0, 1, 0, 0, 0, 1, 0, 3, 0, 1, 2))
# One node of 200,000 empty elements instanced 2^20 times through 20 doubling
# levels (0.8 MB), and one triangle instanced 2^21 times (2.4 KB).
DAE_WIDE = collada(scene='<node><instance_node url="#n20"/></node></visual_scene></library_visual_scenes>'
                         '<library_nodes><node id="n0">' + "<a/>" * 200000 + "</node>"
                         + "".join('<node id="n%d"><instance_node url="#n%d"/><instance_node url="#n%d"/></node>'
                                   % (k, k - 1, k - 1) for k in range(1, 21))
                         + '</library_nodes><library_visual_scenes><visual_scene id="unused">')


def doubling_collada(levels):
    """A COLLADA file whose scene instances one triangle 2^levels times, through `levels` nodes each instancing
    the one before twice."""
    return collada(scene='<node><instance_node url="#n%d"/></node></visual_scene></library_visual_scenes>'
                         '<library_nodes><node id="n0"><instance_geometry url="#g"/></node>' % levels
                   + "".join('<node id="n%d"><instance_node url="#n%d"/><instance_node url="#n%d"/></node>'
                             % (k, k - 1, k - 1) for k in range(1, levels + 1))
                   + '</library_nodes><library_visual_scenes><visual_scene id="unused">')


DAE_DOUBLING = doubling_collada(21)
DAE_ARRAY = '<float_array id="pa" count="9">0 0 0 1 0 0 0 1 0</float_array>'

# Per reader, files read silently wrong or too slowly before: each is read as
# the file means it (the summary, then "loaded" for MeshFile) or refused.
OBJ_FILES = [
    pytest.param("v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 3\r", TRIANGLE, id="obj-cr"),
    pytest.param("o a\r\nv 0 0 0\rv 2 0 0\nv 0 2 0\r\nf 1 2 3\r", [(3, 1, [0, 0, 0], [2, 2, 0])], id="obj-mixed-ends"),
    pytest.param("v 0 0 0\rv 1 x 0\r", "line 2: 'x' is not a finite number", id="obj-cr-line-numbers"),
    # a 4 MiB line grows the line buffer; each of the 2 million lines ended by '\r' after it searched the rest of
    # the buffer for a '\n' (minutes)
    pytest.param("#" + "x" * (4 << 20) + "\n" + "#\r" * (2 << 20) + "v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 3\r", TRIANGLE,
                 id="obj-cr-after-a-long-line"),
]
STL_FILES = [
    pytest.param("solid facet\n" + STL_FACET + "endsolid facet\n", TRIANGLE, id="stl-named-facet"),
    pytest.param("solid solid\n" + STL_FACET + "endsolid solid\n", TRIANGLE, id="stl-named-solid"),
    pytest.param("solid my facet 2 part\n" + STL_FACET + "endsolid my facet 2 part\n", TRIANGLE, id="stl-name-words"),
    pytest.param(("solid a " + STL_FACET + "endsolid a\n").replace("\n", " "), TRIANGLE, id="stl-one-line"),
    pytest.param(("solid a " + STL_FACET + "endsolid a solid " + STL_FACET.replace(" 0\n", " 5\n")
                  + "endsolid\n").replace("\n", " "), TRIANGLE + [(3, 1, [0, 0, 5], [1, 1, 5])],
                 id="stl-one-line-two-solids"),
    pytest.param("solid my solid\n" + STL_FACET + "endsolid my solid\n", TRIANGLE, id="stl-name-holds-solid"),
    # each "solid" of the name searched the rest of the line for what would follow it (minutes)
    pytest.param("solid a\n" + STL_FACET + "endsolid" + " solid" * 200000 + "\n", TRIANGLE,
                 id="stl-name-of-many-solids"),
    pytest.param(("solid a\n" + STL_FACET + "endsolid a\n").replace("\n", "\r"), TRIANGLE, id="stl-cr"),
    pytest.param("solid a\rfacet normal 0 0 1\router loop\rvertex 0 0 0\rvertex 1 0 0\rendloop\r",
                 "line 6: a facet needs at least three vertices", id="stl-cr-line-numbers"),
]
OFF_FILES = [
    pytest.param("nOFF\n0\n3 1 0\n" + OFF_TRIANGLE,
                 "its vertices have 0 dimensions; only OFF files of three dimensions are read", id="off-dimension-0"),
    pytest.param("nOFF\n2\n3 1 0\n0 0\n1 0\n0 1\n3 0 1 2\n", "its vertices have 2 dimensions", id="off-dimension-2"),
    pytest.param("nOFF\n4294967299\n3 1 0\n" + OFF_TRIANGLE,
                 "the dimension 4294967299 in the OFF header is out of range (at most 4294967295)",
                 id="off-dimension-wraps"),
    pytest.param("nOFF\n3\n3 1 0\n" + OFF_TRIANGLE, TRIANGLE, id="off-dimension-3"),
    # 43 vertices and the triangle of the last three; without "OFF", assimp's reader took the 4 of 43 for a
    # header letter and read 3 vertices and a face from the first lines: (5, 0, 0), (1, 0, 0), (0, 1, 0).
    pytest.param("# no keyword\n43 1 0\n5 0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n" + "0 0 1\n" * 36
                 + "7 0 0\n0 7 0\n0 0 7\n3 40 41 42\n", [(3, 1, [0, 0, 0], [7, 7, 7])], id="off-no-keyword-count-of-4"),
    pytest.param("3 1 0\n" + OFF_TRIANGLE, TRIANGLE, id="off-no-keyword"),
    pytest.param("C43 1 0\n" + OFF_TRIANGLE, "it is not an OFF file (no OFF header)", id="off-letters-before-counts"),
    pytest.param("OFF\n4294967299 1 0\n" + OFF_TRIANGLE,
                 "the vertex count 4294967299 in the OFF header is out of range (at most 4294967295)",
                 id="off-vertex-count-wraps"),
    pytest.param("OFF\n3 4294967297 0\n" + OFF_TRIANGLE, "the face count 4294967297 in the OFF header is out of range",
                 id="off-face-count-wraps"),
    pytest.param("OFF\n3 1 0\n0 0 0\n1,5 0 0\n0 1 0\n3 0 1 2\n", "line 4: '1,5' is not a finite number",
                 id="off-decimal-comma"),
    pytest.param("OFF\n3 1 0\n0 0 0\n1 0x 0\n0 1 0\n3 0 1 2\n", "line 4: '0x' is not a finite number", id="off-hex"),
    pytest.param("OFF\n3 1 0\n0 0 0\n1 0 0 junk\n0 1 0\n3 0 1 2\n", "line 4: 'junk' is not a finite number",
                 id="off-word-after-coordinates"),
    pytest.param("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1junk 0\n3 0 1 2\n", "line 5: '1junk' is not a finite number",
                 id="off-glued-word"),
    pytest.param("OFF\n3 1 0\n0 0 0\n1 99999999999999999999 0\n0 1 0\n3 0 1 2\n",
                 "line 4: '99999999999999999999' has a run of more than 19 digits", id="off-long-number"),
    pytest.param("OFF\n3 1 0\n0 0 0\n1 0\n0 1 0\n3 0 1 2\n", "line 4: a vertex needs 3 coordinates",
                 id="off-short-vertex"),
    pytest.param("OFF\n3 1 0\n" + OFF_TRIANGLE.replace("3 0 1 2", "3 -0 1 2"),
                 "line 6: vertex -0 does not exist (the file has 3 vertices)", id="off-index-minus-zero"),
    pytest.param("OFF\n3 1 0\n+1 -.5 1e-3 # a comment\n3. 0 0\n0 2E0 0\n3 0 1 2\n",
                 [(3, 1, [0, -0.5, 0], [3, 2, 0.001])], id="off-number-forms"),
    pytest.param("4OFF\n3 1 0\n0 0 0 1\n2 0 0 2\n0 3 0 1\n3 0 1 2\n", [(3, 1, [0, 0, 0], [1, 3, 0])],
                 id="off-homogeneous"),
    pytest.param("4OFF\n3 1 0\n" + OFF_TRIANGLE, "line 3: a vertex needs 4 coordinates (x, y, z and w)",
                 id="off-homogeneous-without-w"),
]
PLY_FILES = [
    pytest.param(PLY_BINARY, TRIANGLE, id="ply-binary"),
    pytest.param(PLY_BINARY + struct.pack("<B3i", 3, 2, 1, 0), "there is data after the last declared element",
                 id="ply-binary-trailing-face"),
    pytest.param(PLY_BINARY + b"\n", "there is data after the last declared element", id="ply-binary-trailing-byte"),
]
DAE_FILES = [
    pytest.param(collada(array=DAE_ARRAY, scene='<node><matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 2</matrix>'
                                                '<instance_geometry url="#g"/></node>'),
                 "a matrix whose last row is not 0 0 0 1 (a projective transform) is not read", id="dae-projective"),
    pytest.param(collada(array=DAE_ARRAY, scene='<node><matrix>2 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1</matrix>'
                                                '<instance_geometry url="#g"/></node>'),
                 [(3, 1, [5, 0, 0], [7, 1, 0])], id="dae-affine"),
    pytest.param(DAE_WIDE, "[]\ncannot load mesh file '{path}': it holds no geometry", id="dae-wide-node-instanced"),
    pytest.param(DAE_DOUBLING, "its scene instances more than one obstacle may take: 268436 convexes would take more "
                               "than 256 MiB in the collision world", id="dae-doubling-triangle"),
]


@pytest.mark.parametrize("extension, content, expected", [
    pytest.param(extension, *case.values, id=case.id)
    for extension, table in ((".obj", OBJ_FILES), (".stl", STL_FILES), (".off", OFF_FILES), (".ply", PLY_FILES),
                             (".dae", DAE_FILES))
    for case in table])
def test_files_are_read_as_they_mean_or_refused(tmp_path, build_dir, extension, content, expected):
    path = written(tmp_path / ("mesh" + extension), content)
    outcome = load_in_child(build_dir, SUMMARY, path, memory_mb=1024, cpu_seconds=60)
    if isinstance(expected, list):
        summary, loaded = outcome.split("\n")
        assert (ast.literal_eval(summary), loaded) == (expected, "loaded")
    elif "{path}" in expected:
        assert outcome == expected.format(path=path)
    else:
        assert outcome.startswith("cannot load mesh file '%s': " % path) and expected in outcome, outcome


def test_a_project_naming_a_file_that_instances_much_is_refused_in_bounded_memory(tmp_path, build_dir):
    # Before: 7.7 GB and half a minute for a project naming this 2.4 KB file
    # four times; now its first read is refused, naming both files.
    mesh = written(tmp_path / "doubling.dae", DAE_DOUBLING)
    project = written(tmp_path / "cell.json", '{"obstacles": [%s]}' % ", ".join(['{"mesh": {"path": "doubling.dae"}}'] * 4))
    assert load_in_child(build_dir, "morvek.Planner.load_from_project_file(path)", project, memory_mb=1024) == (
        "cannot load project file '%s': obstacles[0].mesh: cannot load mesh file '%s': its scene instances more than "
        "one obstacle may take: 268436 convexes would take more than 256 MiB in the collision world" % (project, mesh))


def urdf_chain(*meshes):
    """A robot description of links l0, l1, ..., each with a collision mesh per (file name, scale) of `meshes`."""
    links = "".join('<link name="l%d"><collision><geometry><mesh filename="%s" scale="%s"/></geometry></collision>'
                    '</link>' % (k, name, scale) for k, (name, scale) in enumerate(meshes))
    joints = "".join('<joint name="j%d" type="revolute"><parent link="l%d"/><child link="l%d"/><axis xyz="0 0 1"/>'
                     '<limit lower="-1" upper="1" velocity="1" effort="1"/></joint>' % (k, k - 1, k)
                     for k in range(1, len(meshes)))
    return '<robot name="r">%s%s</robot>' % (links, joints)


def obstacle_meshes(*paths):
    """The "obstacles" of a project: a mesh obstacle per path (text, or (text, scale))."""
    return ", ".join('{"mesh": {"path": "%s"%s}}' % ((p, "") if isinstance(p, str) else (p[0], ', "scale": %s' % p[1]))
                     for p in paths)


def project_robots_and_obstacles(tmp_path):
    planner = morvek.Planner.load_from_project_file(tmp_path / "cell.json")
    return [o for r in planner.environment.get_robots() for o in r.link_obstacles] + planner.environment.get_obstacles()


# Loads naming one mesh file many times (by other spellings of its path too)
# read it once per scale: the kernel counts its openings. A scale per axis
# other than a uniform one is applied to the file read without a scale.
@pytest.mark.parametrize("files, load, readings, scales", [
    pytest.param({"cell.json": '{"obstacles": [%s]}' % obstacle_meshes("part.obj", "./part.obj", "{mesh}",
                                                                        ("part.obj", 2))},
                 project_robots_and_obstacles, 2, [None] * 3 + [2.0], id="project-obstacles"),
    pytest.param({"robot.urdf": urdf_chain(*[("part.obj", "1 1 1")] * 3, ("part.obj", "1 -1 1"),
                                           *[("part.obj", "1 1 1")] * 3, ("{mesh}", "1 1 1"), ("./part.obj", "2 2 2"))},
                 lambda t: morvek.robots.CustomRobot.load_from_urdf_file(t / "robot.urdf", "l0", "l8").link_obstacles,
                 2, [None] * 8 + [2.0], id="urdf-links"),
    pytest.param({"robot.urdf": urdf_chain(*[("part.obj", "1 1 1")] * 4),
                  "cell.json": '{"robots": [{"urdf": "robot.urdf", "base_link": "l0", "end_link": "l3"}], '
                               '"obstacles": [%s]}' % obstacle_meshes("part.obj", "{mesh}")},
                 project_robots_and_obstacles, 1, [None] * 6, id="project-robot-and-obstacles"),
])
def test_a_load_reads_a_mesh_file_named_many_times_once_per_scale(tmp_path, files, load, readings, scales):
    mesh = written(tmp_path / "part.obj", TRIANGLE_OBJ)
    for name, content in files.items():
        written(tmp_path / name, content.replace("{mesh}", str(mesh)))
    obstacles, opened = openings(mesh, lambda: load(tmp_path))
    assert opened == readings
    assert [o.collision.collision_reference.scale for o in obstacles] == scales
    assert all(o.collision.collision_reference.path == mesh for o in obstacles)


# 2^18 triangles instanced by a 2 KB file take about 250 MiB in the collision
# world each time a link or an obstacle holds them, within the 256 MiB of one
# obstacle. Before, 24 links read the file 24 times and held every copy,
# past the child's 1 GiB; now the copy that passes the 1024 MiB of one load
# is refused, naming the URDF file and the mesh file, before the robot's
# collision geometry is built. (A project's obstacles share its bound: see the C++ MemoryBounds
# tests, whose bounds are small.)
@pytest.mark.parametrize("links, project, expected", [
    pytest.param(24, None, "cannot load URDF file '{urdf}': the link 'l4' brings the file's link meshes to about "
                           "1250 MiB in the collision world: more than the 1024 MiB a URDF file may take (the mesh "
                           "file '{mesh}' takes about 250 MiB)", id="urdf"),
    pytest.param(24, '{"robots": [{"urdf": "robot.urdf", "base_link": "l0", "end_link": "l23"}]}',
                 "cannot load project file '{project}': robots[0]: cannot load URDF file '{urdf}': the link 'l4' "
                 "brings the project's meshes, depth maps and point clouds to about 1250 MiB in the collision world: "
                 "more than the 1024 MiB a project may take (the mesh file '{mesh}' takes about 250 MiB)",
                 id="project-robot"),
])
def test_link_meshes_past_the_bound_of_a_load_are_refused_in_bounded_memory(tmp_path, build_dir, links, project,
                                                                             expected):
    mesh = written(tmp_path / "doubling.dae", doubling_collada(18))
    urdf = written(tmp_path / "robot.urdf", urdf_chain(*[("doubling.dae", "1 1 1")] * links))
    if project is None:
        outcome = load_in_child(build_dir, "robots.CustomRobot.load_from_urdf_file(path, 'l0', 'l%d')" % (links - 1),
                                urdf, memory_mb=1024)
    else:
        outcome = load_in_child(build_dir, "morvek.Planner.load_from_project_file(path)",
                                written(tmp_path / "cell.json", project), memory_mb=1024)
    assert outcome == expected.format(urdf=urdf, mesh=mesh, project=tmp_path / "cell.json")
