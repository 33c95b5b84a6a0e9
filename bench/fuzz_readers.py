"""Fuzzing of the file readers (mesh formats and URDF robot descriptions).

Not part of the test suite: a developer runs it for minutes, ideally against the sanitized build.

    make asan-build JOBS=2
    MORVEK_BUILD_DIR=$PWD/build-asan MORVEK_SANITIZED=1 \\
      LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \\
      ASAN_OPTIONS=detect_leaks=0 .venv/bin/python bench/fuzz_readers.py --seconds 180 --reader ply

Two kinds of inputs, each run for --seconds per reader (--mode picks one or both):

- mutate: each reader's small valid fixtures mutated at random (bytes flipped, inserted, removed or repeated;
  numbers replaced by huge, negative, non-finite or malformed ones; lines and tags repeated thousands of times;
  the file cut short). Most of these are refused by the first checks of a reader.
- structure: a generator per format builds a valid file of random content (objects, solids, elements, nodes and
  instances, joints) written in one of the forms the format allows (line ends, number forms, comments, names,
  encodings, optional parts), and knows what it means: the canonical geometry of its convexes, or a URDF
  robot's joints and its TCP at random joint positions. Then it either keeps the file, which must be read to
  exactly that; or bends one rule of the format, and the file must be refused; or also mutates it at random,
  when any outcome but a crash, a hang or another exception will do.

A worker process loads the inputs one after the other under a memory cap and a CPU time limit. A finding is
an input that kills the worker (a crash, a sanitizer report), takes longer than --timeout seconds, makes the
loader raise anything but MorvekError, is read to something else than it means, or breaks a rule and loads.
Findings are saved under --out with what was expected and reported; the exit code is then 1. The same --seed
gives the same inputs.
"""
import argparse
import json
import math
import os
import random
import re
import selectors
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.abspath(os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))

# --- Mutation of fixed fixtures ----------------------------------------------------------------

PLY_HEAD = ("ply\nformat {} 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
            "element face 2\nproperty list uchar int vertex_indices\nend_header\n")
DAE = ('<?xml version="1.0"?><COLLADA version="1.4.1"><asset><unit meter="0.001"/><up_axis>Z_UP</up_axis></asset>'
       '<library_geometries><geometry id="g"><mesh><source id="p">'
       '<float_array id="pa" count="12">0 0 0 1 0 0 1 1 0 0 1 0</float_array><technique_common>'
       '<accessor source="#pa" count="4" stride="3"><param name="X" type="float"/><param name="Y" type="float"/>'
       '<param name="Z" type="float"/></accessor></technique_common></source>'
       '<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>'
       '<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/><p>0 1 2</p></triangles>'
       '<polylist count="1"><input semantic="VERTEX" source="#v" offset="0"/><input semantic="NORMAL" source="#v" '
       'offset="1"/><vcount>4</vcount><p>0 0 1 0 2 0 3 0</p></polylist></mesh></geometry></library_geometries>'
       '<library_nodes><node id="lib"><rotate>0 0 1 90</rotate><instance_geometry url="#g"/></node></library_nodes>'
       '<library_visual_scenes><visual_scene id="s"><node><matrix>1 0 0 1 0 1 0 0 0 0 1 0 0 0 0 1</matrix>'
       '<instance_node url="#lib"/><node><translate>0 0 1</translate><instance_geometry url="#g"/></node></node>'
       '</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/></scene></COLLADA>\n')
URDF = ('<?xml version="1.0"?>\n<robot name="r">\n<link name="base_link"><collision><geometry>'
        '<box size="0.2 0.2 0.1"/></geometry></collision></link>\n<link name="upper"><collision>'
        '<origin xyz="0 0 0.25"/><geometry><cylinder radius="0.05" length="0.5"/></geometry></collision></link>\n'
        '<link name="flange"><collision><geometry><mesh filename="file://part.obj" scale="2 2 2"/></geometry>'
        '</collision></link>\n<joint name="j1" type="revolute"><parent link="base_link"/><child link="upper"/>'
        '<origin xyz="0 0 0.1"/><axis xyz="0 1 0"/><limit lower="-2" upper="2" velocity="1.5" effort="1"/></joint>\n'
        '<joint name="j2" type="fixed"><parent link="upper"/><child link="flange"/><origin xyz="0 0 0.4"/></joint>\n'
        '</robot>\n')
OBJ = "# square\no a\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1 4//1\ng b\nf -1 -2 -3\n"


def binary_stl():
    data = b"solid binary".ljust(80, b" ") + struct.pack("<I", 2)
    for facet in ((0, 0, 0, 1, 0, 0, 1, 1, 0), (0, 0, 0, 1, 1, 0, 0, 1, 0)):
        data += struct.pack("<3f", 0, 0, 1) + struct.pack("<9f", *facet) + b"\0\0"
    return data


def binary_ply(endian):
    mark = "<" if endian == "little" else ">"
    data = PLY_HEAD.format("binary_%s_endian" % endian).encode()
    for v in ((0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)):
        data += struct.pack(mark + "3f", *v)
    return data + struct.pack(mark + "B3i", 3, 0, 1, 2) + struct.pack(mark + "B4i", 4, 0, 1, 2, 3)


SEEDS = {
    "obj": [(".obj", OBJ.encode())],
    "stl": [(".stl", b"solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                     b"endloop\nendfacet\nendsolid s\n"), (".stl", binary_stl())],
    "off": [(".off", b"# square\nOFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n4 0 1 2 3 1 0 0\n")],
    "ply": [(".ply", (PLY_HEAD.format("ascii") + "0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n4 0 1 2 3\n").encode()),
            (".ply", binary_ply("little")), (".ply", binary_ply("big"))],
    "dae": [(".dae", DAE.encode())],
    "urdf": [(".urdf", URDF.encode())],
}
HOSTILE_NUMBERS = [b"0", b"-1", b"4294967295", b"4294967296", b"2147483648", b"1000000000", b"9" * 30, b"nan",
                   b"inf", b"-0", b"1e999", b"0x10", b"3x", b"", b"1.5", b"-2147483649", b"\xc2", b"&#xD800;"]
NUMBER = re.compile(rb"-?\d+(\.\d+)?([eE][-+]?\d+)?")


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(9)
        at = rng.randrange(len(data) + 1) if data else 0
        if kind == 0 and data:  # flip bits
            data[min(at, len(data) - 1)] ^= 1 << rng.randrange(8)
        elif kind == 1:  # insert bytes
            data[at:at] = bytes(rng.choice([rng.randrange(256), ord("<"), ord('"'), ord("\n"), ord("\r"), 0, 0xC2,
                                            ord(">"), ord("/"), ord(" ")]) for _ in range(rng.randint(1, 4)))
        elif kind == 2 and data:  # remove bytes
            del data[at:at + rng.randint(1, 16)]
        elif kind in (3, 4):  # replace a number
            numbers = list(NUMBER.finditer(bytes(data)))
            if numbers:
                m = rng.choice(numbers)
                data[m.start():m.end()] = rng.choice(HOSTILE_NUMBERS)
        elif kind == 5 and data:  # repeat a chunk (a line, a tag) many times
            end = min(len(data), at + rng.randint(1, 64))
            data[at:at] = bytes(data[at:end]) * rng.choice([2, 10, 1000, 30000])
        elif kind == 6:  # cut short
            del data[at:]
        elif kind == 7 and data:  # copy a chunk elsewhere
            start = rng.randrange(len(data))
            chunk = bytes(data[start:start + rng.randint(1, 200)])
            data[at:at] = chunk
        elif kind == 8:  # an archive record or a byte order mark somewhere
            data[at:at] = rng.choice([b"PK\x03\x04", b"PK\x05\x06" + bytes(18), b"\xef\xbb\xbf", b"\xff\xfe",
                                      b"<!DOCTYPE a [<!ENTITY e 'x'>]>", b"<![CDATA[", b"<!--"])
    return bytes(data)


# --- Structure-aware generators ----------------------------------------------------------------
#
# A generated input is a Case: the file's bytes and what loading it must give. Coordinates are quarters
# (exact in every reader's precision), and transforms keep them exact up to rounding at 1e-5, so the
# canonical geometry of what a reader returns must equal the generator's.

class Case:
    def __init__(self, extension, data, expect, meaning=None, rule=""):
        self.extension = extension
        self.data = data if isinstance(data, bytes) else data.encode()
        # "meaning": read to `meaning`; "refused": refused; "any": no crash or hang; "meaning or refused": where
        # the format leaves either sound (an axis whose norm overflows: normalised with care, or refused).
        self.expect = expect
        self.meaning = meaning  # canonical geometry, or a URDF robot's joints and TCPs
        self.rule = rule        # the rule bent, or the form kept


def canonical(convexes):
    """Convexes given as (vertices, triangles), in a form that does not depend on vertex order or merging:
    per convex the sorted triangles, each a cyclic rotation of its corners starting at the least."""
    def point(v):  # rounding noise (1e-16 from a rotation, single precision) aside
        return tuple(float("%.6g" % round(c, 9)) + 0.0 for c in v)
    result = []
    for vertices, triangles in convexes:
        if triangles:
            items = []
            for t in triangles:
                corners = [point(vertices[i]) for i in t]
                k = corners.index(min(corners))
                items.append(corners[k:] + corners[:k])
            result.append(["t", sorted(items)])
        else:
            result.append(["p", sorted(point(v) for v in vertices)])
    return json.loads(json.dumps(sorted(result)))


def fan(polygon):
    return [(polygon[0], polygon[k], polygon[k + 1]) for k in range(1, len(polygon) - 1)]


def quarter(rng, low=-40, high=40):
    return rng.randint(low, high) / 4


def number_text(x, rng, forms="any"):
    """A decimal text of x (a quarter) in one of the forms every reader reads the same."""
    choices = ["%g", "%.2f", "%.6f", "%.3e", "%.2E", "plus", "point", "scaled"]
    if forms == "plain":
        choices = ["%g", "%.2f", "%.6f"]
    form = rng.choice(choices)
    if form == "plus":
        return ("+%g" % x) if x >= 0 else "%g" % x
    if form == "point":  # ".25", "-.5", "3."
        text = "%g" % x
        if text.startswith("0."):
            return text[1:]
        if text.startswith("-0."):
            return "-" + text[2:]
        return text + "." if "." not in text and "e" not in text else text
    if form == "scaled":  # 125e-2
        return "%de-2" % round(x * 100)
    return form % x


def distinct_points(rng, count, low=-40, high=40):
    points = []
    while len(points) < count:
        p = (quarter(rng, low, high), quarter(rng, low, high), quarter(rng, low, high))
        if p not in points:
            points.append(p)
    return points


def line_end(rng):
    return rng.choice(["\n", "\n", "\r\n", "\r"])


def bend_choice(rng, bends):
    """One bend, by name, among those that apply (each a function returning the bent text or None)."""
    names = list(bends)
    rng.shuffle(names)
    for name in names:
        bent = bends[name]()
        if bent is not None:
            return name, bent
    return None, None


def finish(rng, extension, valid, meaning, form, bends):
    """The valid file kept, bent by one rule, or mutated at random."""
    roll = rng.random()
    if roll < 0.4:
        return Case(extension, valid, "meaning", meaning, form)
    if roll < 0.85:
        name, bent = bend_choice(rng, bends)
        if name is not None:
            return Case(extension, bent, "refused", rule=name)
    return Case(extension, mutate(valid if isinstance(valid, bytes) else valid.encode(), rng), "any", rule="mutated")


BAD_NUMBERS = ["1,5", "0x10", "1junk", "nan", "inf", "1e999", "--1", "1.2.3", "1e", "e5", "0x"]


def replace_line(lines, index, text):
    return lines[:index] + [text] + lines[index + 1:]


def gen_obj(rng):
    objects = []
    vertices = []
    for _ in range(rng.randint(1, 3)):
        polygons = []
        for _ in range(rng.randint(1, 3)):
            corners = distinct_points(rng, rng.randint(3, 5))
            indices = []
            for p in corners:
                vertices.append(p)
                indices.append(len(vertices))
            polygons.append(indices)
        objects.append(polygons)
    points_only = rng.random() < 0.1
    end = line_end(rng)
    lines = ["# generated"] if rng.random() < 0.5 else []
    if rng.random() < 0.3:
        lines.append("mtllib parts.mtl")
    meaning = []
    for o, polygons in enumerate(objects):
        lines.append(rng.choice(["o", "g"]) + " part%d" % o)
        used = sorted({i for p in polygons for i in p})
        written = used[-1]  # the vertices are numbered in the order written
        for i in used:
            v = vertices[i - 1]
            extra = rng.choice(["", "", " 1.0", " 0.5 0.5 0.5"])
            lines.append(rng.choice(["v ", "v  ", "v\t", " v "]) + " ".join(number_text(c, rng) for c in v) + extra)
        if rng.random() < 0.3:
            lines += ["vn 0 0 1", "vt 0.5 0.5", "s off", "usemtl grey"]
        if points_only:
            continue
        triangles = []
        for p in polygons:
            refs = []
            for i in p:
                ref = str(i) if rng.random() < 0.7 else str(i - written - 1)
                refs.append(ref + rng.choice(["", "", "/1", "//1", "/1/1"]))
            lines.append("f " + " ".join(refs) + rng.choice(["", " ", " # a face"]))
            triangles += fan([i - 1 for i in p])
        meaning.append((vertices, triangles))
    if points_only:
        meaning = [(vertices, [])]
    valid = end.join(lines) + end
    face_lines = [k for k, line in enumerate(lines) if line.startswith("f ")]
    vertex_lines = [k for k, line in enumerate(lines) if line.lstrip().startswith("v")
                    and line.lstrip()[1] in " \t"]

    def bent(new_lines):
        return end.join(new_lines) + end

    def bad_index():
        if not face_lines:
            return None
        k = rng.choice(face_lines)
        refs = lines[k].split("#")[0].split()[1:]
        refs[rng.randrange(len(refs))] = rng.choice([str(len(vertices) + 1), "0", str(-len(vertices) - 1),
                                                    "99999999999999999999", "1.5", "x"])
        return bent(replace_line(lines, k, "f " + " ".join(refs)))

    def bad_number():
        k = rng.choice(vertex_lines)
        parts = lines[k].split()
        parts[rng.randint(1, 3)] = rng.choice(BAD_NUMBERS)
        return bent(replace_line(lines, k, " ".join(parts)))

    def short_face():
        if not face_lines:
            return None
        k = rng.choice(face_lines)
        return bent(replace_line(lines, k, " ".join(lines[k].split("#")[0].split()[:3])))

    bends = {
        "face index out of range": bad_index,
        "coordinate not a number": bad_number,
        "vertex of two coordinates": lambda: bent(replace_line(lines, rng.choice(vertex_lines), "v 1 2")),
        "face of two vertices": short_face,
        "unknown statement": lambda: bent(lines + ["xyz 1 2 3"]),
        "binary data": lambda: bent(replace_line(lines, rng.choice(vertex_lines), "v 0 0 0\0")),
    }
    return finish(rng, ".obj", valid, canonical(meaning), "line end %r" % end, bends)


STL_NAMES = ["", "a", "facet", "solid", "endsolid", "vertex", "my part 2", "outer loop", "endfacet x", "Part-1"]


def gen_stl(rng):
    solids = []
    for _ in range(rng.randint(1, 3)):
        facets = [distinct_points(rng, rng.randint(3, 4)) for _ in range(rng.randint(1, 4))]
        solids.append(facets)
    if rng.random() < 0.3:  # binary: one convex of all triangles
        data = bytearray((b"solid binary" if rng.random() < 0.5 else b"made by hand").ljust(80, b" "))
        triangles = [t for facets in solids for f in facets for t in fan(f)]
        data += struct.pack("<I", len(triangles))
        flat = []
        for t in triangles:
            data += struct.pack("<12f", 0, 0, 1, *t[0], *t[1], *t[2]) + b"\0\0"
            flat.append(list(range(len(flat) * 3, len(flat) * 3 + 3)))
        vertices = [p for t in triangles for p in t]
        meaning = canonical([(vertices, flat)])
        valid = bytes(data)

        def non_finite():
            at = 84 + 50 * rng.randrange(len(triangles)) + 12 + 4 * rng.randrange(9)
            return valid[:at] + struct.pack("<f", rng.choice([math.inf, -math.inf, math.nan])) + valid[at + 4:]

        bends = {
            "coordinate not finite": non_finite,
            "count of one more triangle": lambda: valid[:80] + struct.pack("<I", len(triangles) + 1) + valid[84:],
            "cut short": lambda: valid[:-rng.randint(1, 49)],
        }
        return finish(rng, ".stl", valid, meaning, "binary", bends)
    end = line_end(rng)
    one_line = rng.random() < 0.1
    indent = rng.choice(["", " ", "  ", "\t"])
    lines = []
    meaning = []
    for facets in solids:
        name = rng.choice(STL_NAMES)
        lines.append(("solid " + name).rstrip())
        vertices, triangles = [], []
        for corners in facets:
            lines.append(indent + "facet normal " + " ".join(number_text(c, rng) for c in (0, 0, 1)))
            lines.append(indent * 2 + "outer loop")
            for p in corners:
                lines.append(indent * 3 + "vertex " + " ".join(number_text(c, rng) for c in p))
                vertices.append(p)
            lines.append(indent * 2 + "endloop")
            lines.append(indent + "endfacet")
            first = len(vertices) - len(corners)
            triangles += fan(list(range(first, len(vertices))))
        lines.append(("endsolid " + rng.choice([name, "", "other"])).rstrip())
        meaning.append((vertices, triangles))
    joiner = " " if one_line else end
    if one_line:
        lines = lines[:1] + [line.strip() for line in lines[1:]]
    valid = joiner.join(lines) + end

    def bent(new_lines):
        return joiner.join(new_lines) + end

    def drop(keyword):
        ks = [k for k, line in enumerate(lines) if line.strip() == keyword]
        k = rng.choice(ks)
        return bent(lines[:k] + lines[k + 1:])

    def bad_number():
        ks = [k for k, line in enumerate(lines) if line.strip().startswith("vertex ")]
        k = rng.choice(ks)
        parts = lines[k].split()
        parts[rng.randint(1, 3)] = rng.choice(BAD_NUMBERS)
        return bent(replace_line(lines, k, " ".join(parts)))

    def two_vertices():
        ks = [k for k, line in enumerate(lines) if line.strip() == "outer loop" and
              lines[k + 4].strip() == "endloop"]
        if not ks:
            return None
        k = rng.choice(ks)
        return bent(lines[:k + 1] + lines[k + 2:])

    bends = {
        "no endloop": lambda: drop("endloop"),
        "no endfacet": lambda: drop("endfacet"),
        "coordinate not a number": bad_number,
        "facet of two vertices": two_vertices,
        "no endsolid": lambda: joiner.join(lines[:-1]) + end,
    }
    return finish(rng, ".stl", valid, canonical(meaning), "ascii, line end %r%s" % (end, ", one line" * one_line),
                  bends)


def gen_off(rng):
    points = distinct_points(rng, rng.randint(3, 12))
    faces = []
    for _ in range(rng.randint(1, 6)):
        faces.append(rng.sample(range(len(points)), 3))
    used = sorted({i for f in faces for i in f})
    # The letters in the order the format gives them: ST, C, N, 4, n.
    prefix = rng.choice(["", "", "C", "N", "4", "n", "CN", "4n", "ST", "STN", "C4"])
    has_keyword = rng.random() < 0.9 or prefix
    homogeneous = "4" in prefix and has_keyword
    end = line_end(rng)
    header = []
    if rng.random() < 0.3:
        header.append("# made by hand")
    counts = "%d %d %d" % (len(points), len(faces), rng.choice([0, 3 * len(faces)]))
    if has_keyword:
        header.append(prefix + "OFF")
        if "n" in prefix:
            header.append("3")
    header.append(counts)
    vertex_lines = []
    for p in points:
        w = rng.choice([1, 2, 4]) if homogeneous else 1
        values = [c * w for c in p] + ([w] if homogeneous else [])
        if "N" in prefix:
            values += [0, 0, 1]
        if "C" in prefix:
            values += [0.5, 0.5, 0.5, 1]
        if "ST" in prefix:
            values += [0.25, 0.75]
        text = rng.choice([" ", "  ", "\t"]).join(number_text(c, rng) for c in values)
        vertex_lines.append(text + rng.choice(["", "", " # a vertex"]))
    face_lines = ["3 " + " ".join(str(i) for i in f) + rng.choice(["", "", " 1 0 0", " 255 0 0 255"]) for f in faces]
    lines = header + vertex_lines + face_lines
    valid = end.join(lines) + end
    meaning = canonical([(points, faces)])
    first_vertex = len(header)
    first_face = first_vertex + len(points)

    def bent(new_lines):
        return end.join(new_lines) + end

    def bad_number():
        k = first_vertex + rng.randrange(len(points))
        parts = lines[k].split("#")[0].split()
        parts[rng.randrange(3)] = rng.choice(BAD_NUMBERS + ["99999999999999999999"])
        return bent(replace_line(lines, k, " ".join(parts)))

    def bad_index():
        k = first_face + rng.randrange(len(faces))
        parts = lines[k].split()
        parts[rng.randint(1, 3)] = rng.choice(["-0", "-1", str(len(points)), "4294967296", "1x", "+1"])
        return bent(replace_line(lines, k, " ".join(parts)))

    def header_count(which):
        k = len(header) - 1
        parts = lines[k].split()
        parts[which] = str(int(parts[which]) + 2 ** 32)
        return bent(replace_line(lines, k, " ".join(parts)))

    def dimension():
        if not has_keyword:
            return None
        k = header.index(prefix + "OFF")
        new = lines[:k] + [prefix.replace("n", "") + "nOFF", str(rng.choice([0, 1, 2, 4, 2 ** 32 + 3]))]
        return bent(new + lines[k + (2 if "n" in prefix else 1):])

    def face_count():
        k = first_face + rng.randrange(len(faces))
        return bent(replace_line(lines, k, rng.choice(["0", "10", "-3", "3x"]) + lines[k][1:]))

    bends = {
        "coordinate not a whole number": bad_number,
        "index not of an existing vertex": bad_index,
        "vertex count past 32 bits": lambda: header_count(0),
        "face count past 32 bits": lambda: header_count(1),
        "dimension other than three": dimension,
        "face count outside 1 to 9": face_count,
        "junk after a vertex": lambda: bent(replace_line(lines, first_vertex, lines[first_vertex].split("#")[0]
                                                         + " junk")),
        "one vertex line fewer": lambda: bent(lines[:first_vertex] + lines[first_vertex + 1:]),
        "a line too long": lambda: bent(replace_line(lines, first_vertex, lines[first_vertex].split("#")[0]
                                                     + " " + "0 " * 2100)),
    }
    return finish(rng, ".off", valid, meaning, "prefix %r, line end %r" % (prefix, end), bends)


PLY_TYPES = {"char": "b", "uchar": "B", "short": "h", "ushort": "H", "int": "i", "uint": "I", "float": "f",
             "double": "d", "int8": "b", "uint8": "B", "int16": "h", "uint16": "H", "int32": "i", "uint32": "I",
             "float32": "f", "float64": "d"}


def gen_ply(rng):
    points = distinct_points(rng, rng.randint(3, 10))
    polygons = [rng.sample(range(len(points)), rng.randint(3, min(5, len(points)))) for _ in range(rng.randint(1, 5))]
    form = rng.choice(["ascii", "binary_little_endian", "binary_big_endian"])
    mark = ">" if form == "binary_big_endian" else "<"
    end = rng.choice(["\n", "\r\n"])  # the header's lines end in '\n', with an optional '\r'
    # The vertex element: x, y, z and extras in a random order; a second element maybe.
    properties = [("x", rng.choice(["float", "double", "float32"])), ("y", rng.choice(["float", "double"])),
                  ("z", rng.choice(["float", "float64"]))]
    for name in rng.sample(["red", "nx", "quality", "flags"], rng.randint(0, 2)):
        properties.append((name, rng.choice(["uchar", "float", "int16", "uint"])))
    rng.shuffle(properties)
    count_type = rng.choice(["uchar", "uint8", "ushort", "int", "uint32"])
    index_type = rng.choice(["int", "uint", "int32", "ushort", "short"])
    index_name = rng.choice(["vertex_indices", "vertex_index"])
    extra_element = rng.random() < 0.3
    header = ["ply", "format %s 1.0" % form]
    if rng.random() < 0.5:
        header.append("comment made by hand")
    header.append("element vertex %d" % len(points))
    header += ["property %s %s" % (t, n) for n, t in properties]
    header += ["element face %d" % len(polygons), "property list %s %s %s" % (count_type, index_type, index_name)]
    if extra_element:
        header += ["element edge 1", "property int vertex1", "property list uchar float data"]
    header.append("end_header")
    head = (end.join(header) + end).encode()

    def value(v, type_name, last_of_line=False):
        if form == "ascii":
            if PLY_TYPES[type_name] in "fd":
                return number_text(v, rng, "plain").encode()
            return str(int(v)).encode()
        return struct.pack(mark + PLY_TYPES[type_name], v)

    def body(point_values=None, tail=b""):
        rows = []
        for k, p in enumerate(points):
            items = []
            for name, t in properties:
                v = {"x": p[0], "y": p[1], "z": p[2]}.get(name, 1)
                if point_values and (k, name) in point_values:
                    items.append(point_values[(k, name)])
                else:
                    items.append(value(v, t))
            rows.append(items)
        for polygon in polygons:
            rows.append([value(len(polygon), count_type)] + [value(i, index_type) for i in polygon])
        if extra_element:
            rows.append([value(0, "int"), value(2, "uchar"), value(0.5, "float"), value(0.25, "float")])
        if form == "ascii":
            return b"".join(b" ".join(r) + rng.choice([b"\n", b"\r\n", b" \n"]) for r in rows) + tail
        return b"".join(b"".join(r) for r in rows) + tail

    valid = head + body()
    triangles = [t for polygon in polygons for t in fan(polygon)]
    meaning = canonical([(points, triangles)])

    def non_finite():
        k = rng.randrange(len(points))
        name = rng.choice("xyz")
        t = dict(properties)[name]
        bad = (rng.choice([b"nan", b"inf", b"-inf", b"1e999"]) if form == "ascii"
               else struct.pack(mark + PLY_TYPES[t], rng.choice([math.inf, math.nan])))
        return head + body({(k, name): bad})

    def index_out_of_range():
        polygons[0][0], saved = len(points) + rng.choice([0, 5]), polygons[0][0]
        data = head + body()
        polygons[0][0] = saved
        return data

    def short_list():
        saved = polygons[0]
        polygons[0] = saved[:2]
        data = head + body()
        polygons[0] = saved
        return data

    bends = {
        "data after the last element": lambda: valid + (b"3 0 1 2\n" if form == "ascii" else
                                                        bytes(rng.randint(1, 13))),
        "more faces declared than held": lambda: valid.replace(b"element face %d" % len(polygons),
                                                               b"element face %d" % (len(polygons) + 1)),
        "coordinate not finite": non_finite,
        "index out of range": index_out_of_range,
        "face of two vertices": short_list,
        "unknown property type": lambda: valid.replace(b"property list", b"property lost", 1),
    }
    return finish(rng, ".ply", valid, meaning, "%s, header line end %r" % (form, end), bends)


def rotation(axis, quarter_turns):
    """A rotation by quarter_turns * 90 degrees about a coordinate axis, as rows."""
    c, s = [(1, 0), (0, 1), (-1, 0), (0, -1)][quarter_turns % 4]
    if axis == 0:
        return [[1, 0, 0], [0, c, -s], [0, s, c]]
    if axis == 1:
        return [[c, 0, s], [0, 1, 0], [-s, 0, c]]
    return [[c, -s, 0], [s, c, 0], [0, 0, 1]]


def affine_mul(a, b):
    """Products of 4x4 affine matrices given as rows."""
    return [[sum(a[r][k] * b[k][c] for k in range(4)) for c in range(4)] for r in range(4)]


def affine_apply(m, p):
    return tuple(sum(m[r][k] * p[k] for k in range(3)) + m[r][3] for r in range(3))


IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def gen_dae(rng):
    unit = rng.choice([None, 1, 0.5, 0.25, 2, 0.001])
    geometries = []  # per geometry: (xml, [(local vertices, triangles)] per primitive)
    for g in range(rng.randint(1, 3)):
        points = distinct_points(rng, rng.randint(3, 8), -8, 8)
        stride = rng.choice([3, 3, 4])
        floats = []
        for p in points:
            floats += list(p) + ([7] if stride == 4 else [])
        params = "".join('<param name="%s" type="float"/>' % n for n in "XYZ") + ('<param type="float"/>' * (stride - 3))
        source = ('<source id="g%dp"><float_array id="g%da" count="%d">%s</float_array><technique_common>'
                  '<accessor source="#g%da" count="%d" stride="%d">%s</accessor></technique_common></source>'
                  % (g, g, len(floats), " ".join(number_text(c, rng, "plain") for c in floats), g, len(points),
                     stride, params))
        primitives_xml = []
        primitives = []
        for _ in range(rng.randint(1, 2)):
            kind = rng.choice(["triangles", "polylist", "polygons", "trifans", "tristrips"])
            normal = rng.random() < 0.4
            inputs = '<input semantic="VERTEX" source="#g%dv" offset="0"/>' % g
            if normal:
                inputs += '<input semantic="NORMAL" source="#g%dp" offset="1"/>' % g
            step = 2 if normal else 1

            def p_text(indices):
                out = []
                for i in indices:
                    out.append(str(i))
                    if normal:
                        out.append("0")
                return " ".join(out)
            triangles = []
            if kind == "triangles":
                tris = [rng.sample(range(len(points)), 3) for _ in range(rng.randint(1, 3))]
                xml = '<triangles count="%d">%s<p>%s</p></triangles>' % (
                    len(tris), inputs, p_text([i for t in tris for i in t]))
                triangles = tris
            elif kind == "polylist":
                polys = [rng.sample(range(len(points)), rng.randint(3, min(5, len(points))))
                         for _ in range(rng.randint(1, 3))]
                xml = '<polylist count="%d">%s<vcount>%s</vcount><p>%s</p></polylist>' % (
                    len(polys), inputs, " ".join(str(len(p)) for p in polys), p_text([i for p in polys for i in p]))
                triangles = [t for p in polys for t in fan(p)]
            else:
                polys = [rng.sample(range(len(points)), rng.randint(3, min(5, len(points))))
                         for _ in range(rng.randint(1, 3))]
                xml = '<%s count="%d">%s%s</%s>' % (kind, len(polys), inputs,
                                                     "".join("<p>%s</p>" % p_text(p) for p in polys), kind)
                for p in polys:
                    if kind == "tristrips":
                        for k in range(1, len(p) - 1):
                            even = (k - 1) % 2 == 0
                            triangles.append((p[k - 1], p[k], p[k + 1]) if even else (p[k - 1], p[k + 1], p[k]))
                    else:
                        triangles += fan(p)
            if rng.random() < 0.2:
                xml += '<lines count="1"><input semantic="VERTEX" source="#g%dv" offset="0"/><p>0 1</p></lines>' % g
            primitives_xml.append(xml)
            primitives.append((points, triangles))
        mesh = (source + '<vertices id="g%dv"><input semantic="POSITION" source="#g%dp"/></vertices>' % (g, g)
                + "".join(primitives_xml))
        geometries.append(('<geometry id="g%d" name="part %d"><mesh>%s</mesh></geometry>' % (g, g, mesh),
                           primitives))

    def transform(rng):
        """A transform element and its matrix."""
        kind = rng.choice(["translate", "scale", "rotate", "matrix", "none"])
        if kind == "translate":
            t = [quarter(rng, -8, 8) for _ in range(3)]
            m = [row[:] for row in IDENTITY]
            for r in range(3):
                m[r][3] = t[r]
            return "<translate>%s</translate>" % " ".join("%g" % c for c in t), m
        if kind == "scale":
            s = [rng.choice([1, 2, 0.5, -1]) for _ in range(3)]
            return "<scale>%s</scale>" % " ".join("%g" % c for c in s), [
                [s[0], 0, 0, 0], [0, s[1], 0, 0], [0, 0, s[2], 0], [0, 0, 0, 1]]
        if kind == "rotate":
            axis = rng.randrange(3)
            turns = rng.randrange(4)
            r = rotation(axis, turns)
            direction = [0, 0, 0]
            direction[axis] = 1
            return "<rotate>%s %d</rotate>" % (" ".join(map(str, direction)), 90 * turns), [
                r[0] + [0], r[1] + [0], r[2] + [0], [0, 0, 0, 1]]
        if kind == "matrix":
            r = rotation(rng.randrange(3), rng.randrange(4))
            t = [quarter(rng, -8, 8) for _ in range(3)]
            m = [r[0] + [t[0]], r[1] + [t[1]], r[2] + [t[2]], [0, 0, 0, 1]]
            return "<matrix>%s</matrix>" % " ".join("%g" % c for row in m for c in row), m
        return "", IDENTITY

    meaning = []
    library_nodes = []  # (xml, instanced geometry indices with transforms) of nodes others instance
    instanced = set()  # the geometries the scene instances

    def node(depth, world, library=None):
        xml_parts = []
        local = IDENTITY
        for _ in range(rng.randint(0, 2)):
            text, m = transform(rng)
            xml_parts.append(text)
            local = affine_mul(local, m)
        here = affine_mul(world, local)
        for _ in range(rng.randint(0, 2)):
            g = rng.randrange(len(geometries))
            xml_parts.append('<instance_geometry url="#g%d"/>' % g)
            instanced.add(g)
            for points, triangles in geometries[g][1]:
                meaning.append(([affine_apply(here, p) for p in points], triangles))
        if library_nodes and rng.random() < 0.4:
            k = rng.randrange(len(library_nodes))
            xml_parts.append('<instance_node url="#lib%d"/>' % k)
            for g in library_nodes[k][1]:
                instanced.add(g[0])
                for points, triangles in geometries[g[0]][1]:
                    placed = affine_mul(here, g[1])
                    meaning.append(([affine_apply(placed, p) for p in points], triangles))
        if depth < 3 and rng.random() < 0.5:
            xml_parts.append(node(depth + 1, here))
        return "<node>%s</node>" % "".join(xml_parts)

    for k in range(rng.randint(0, 2)):
        text, m = transform(rng)
        g = rng.randrange(len(geometries))
        library_nodes.append(('<node id="lib%d">%s<instance_geometry url="#g%d"/></node>' % (k, text, g), [(g, m)]))
    scale = unit if unit is not None else 1
    world = [[scale, 0, 0, 0], [0, scale, 0, 0], [0, 0, scale, 0], [0, 0, 0, 1]]
    scene_nodes = "".join(node(0, world) for _ in range(rng.randint(1, 3)))
    asset = ""
    if unit is not None:
        asset += '<unit meter="%g" name="u"/>' % unit
    if rng.random() < 0.5:
        asset += "<up_axis>%s</up_axis>" % rng.choice(["Y_UP", "Z_UP", "X_UP"])
    library_xml = "".join(x for x, _ in library_nodes)
    valid = ('<?xml version="1.0" encoding="utf-8"?>\n' + ("<!-- exported -->\n" if rng.random() < 0.5 else "")
             + '<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1"><asset>%s</asset>'
             '<library_geometries>%s</library_geometries>' % (asset, "".join(x for x, _ in geometries))
             + ("<library_nodes>%s</library_nodes>" % library_xml if library_xml else "")
             + '<library_visual_scenes><visual_scene id="s">%s</visual_scene></library_visual_scenes>'
             '<scene><instance_visual_scene url="#s"/></scene></COLLADA>\n' % scene_nodes)
    if rng.random() < 0.2:
        valid = valid.replace("><", ">\n  <")
    meaning = canonical(meaning) if meaning else []

    scene_at = valid.index("<library_visual_scenes>")

    def projective():
        if "<node>" not in valid:
            return None
        last = rng.choice(["0 0 0 2", "0 0 1 1", "1 0 0 1", "0 0 0 0"])
        return valid.replace("<node>", "<node><matrix>1 0 0 0 0 1 0 0 0 0 1 0 %s</matrix>" % last, 1)

    def cycle():
        if 'url="#lib0"' not in valid[scene_at:]:
            return None
        return valid.replace('<node id="lib0">', '<node id="lib0"><node><instance_node url="#lib0"/></node>', 1)

    def in_geometry(pattern, change):
        """`valid` with the first match of `pattern` in an instanced geometry changed, or None."""
        if not instanced:
            return None
        g = rng.choice(sorted(instanced))
        start = valid.index('<geometry id="g%d"' % g)
        stop = valid.index("</geometry>", start)
        match = re.search(pattern, valid[start:stop])
        if match is None:
            return None
        a, b = start + match.start(1), start + match.end(1)
        return valid[:a] + change(valid[a:b]) + valid[b:]

    # The <p> of a triangles or polylist element, whose counts declare its indices.
    counted_p = r"<(?:triangles|polylist) count=[^>]*>(?:<input[^>]*>|<vcount>[^<]*</vcount>|\s)*<p>([^<]*)</p>"

    def missing_id():
        match = re.search(r'url="(#(?:g|lib)\d+)"', valid[scene_at:])
        if match is None:
            return None
        return valid[:scene_at + match.start(1)] + "#nothing" + valid[scene_at + match.end(1):]

    bends = {
        "projective matrix": projective,
        "instances in a cycle": cycle,
        "index out of range": lambda: in_geometry(counted_p, lambda p: re.sub(r"^\d+", "99", p)),
        "index not a number": lambda: in_geometry(counted_p, lambda p: re.sub(r"^\d+", rng.choice(
            ["-1", "1.5", "x", "+1"]), p)),
        "fewer indices than counted": lambda: in_geometry(counted_p, lambda p: p.rsplit(" ", 1)[0]),
        "float_array count": lambda: in_geometry(r'<float_array id="g\d+a" count="(\d+)"',
                                                 lambda c: str(int(c) + 1)),
        "number not finite": lambda: in_geometry(r'<float_array id="g\d+a" count="\d+">(\S+)',
                                                 lambda c: rng.choice(["nan", "inf", "1e999", "1,5"])),
        "instance of a missing id": missing_id,
        "unknown entity": lambda: valid.replace("<asset>", "<asset>&bogus;", 1),
        "doctype": lambda: valid.replace("<COLLADA", '<!DOCTYPE c [<!ENTITY e "x">]><COLLADA', 1),
    }
    return finish(rng, ".dae", valid, meaning, "unit %s" % unit, bends)


def rpy_matrix(rpy):
    """Rz(yaw) Ry(pitch) Rx(roll), as rows."""
    def mul(a, b):
        return [[sum(a[r][k] * b[k][c] for k in range(3)) for c in range(3)] for r in range(3)]
    def about(axis, angle):
        c, s = math.cos(angle), math.sin(angle)
        if axis == 0:
            return [[1, 0, 0], [0, c, -s], [0, s, c]]
        if axis == 1:
            return [[c, 0, s], [0, 1, 0], [-s, 0, c]]
        return [[c, -s, 0], [s, c, 0], [0, 0, 1]]
    return mul(mul(about(2, rpy[2]), about(1, rpy[1])), about(0, rpy[0]))


def unit(axis):
    largest = max(abs(a) for a in axis)
    scaled = [a / largest for a in axis]
    n = math.sqrt(sum(a * a for a in scaled))
    return [a / n for a in scaled]


def axis_angle(axis, angle):
    x, y, z = unit(axis)
    c, s, t = math.cos(angle), math.sin(angle), 1 - math.cos(angle)
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]]


def gen_urdf(rng):
    """A chain base_link -> l1 -> ... -> flange of revolute, continuous, prismatic and fixed joints, with
    origins and axes of random forms; its meaning is the joint names and the TCP at random positions."""
    count = rng.randint(1, 6)
    joints = []
    for k in range(count):
        kind = rng.choice(["revolute", "continuous", "prismatic", "fixed", "revolute"])
        xyz = [quarter(rng, -4, 4) for _ in range(3)]
        rpy = [rng.choice([0, 0, math.pi / 2, -math.pi / 2, 0.3]) for _ in range(3)]
        axis = [0, 0, 0]
        axis[rng.randrange(3)] = rng.choice([1, -1])
        scale = rng.choice([1, 1, 2, 0.5, 1e-3, 1e150, 1e200])  # an axis need not be a unit vector
        axis = [a * scale for a in axis]
        if rng.random() < 0.2:
            axis = [0.6 * scale, 0.8 * scale, 0]
        joints.append({"name": "j%d" % (k + 1), "kind": kind, "xyz": xyz, "rpy": rpy, "axis": axis})
    if all(j["kind"] == "fixed" for j in joints):
        joints[0]["kind"] = "revolute"
    links = ["base_link"] + ["l%d" % (k + 1) for k in range(count - 1)] + ["flange"]

    def joint_xml(j, parent, child):
        limit = ('<limit lower="-2" upper="2" velocity="1" effort="1"/>' if j["kind"] in ("revolute", "prismatic")
                 else "")
        axis = '<axis xyz="%s"/>' % " ".join(repr(a) for a in j["axis"]) if j["kind"] != "fixed" else ""
        return ('<joint name="%s" type="%s"><parent link="%s"/><child link="%s"/><origin xyz="%s" rpy="%s"/>%s%s'
                '</joint>' % (j["name"], j["kind"], parent, child, " ".join("%g" % c for c in j["xyz"]),
                              " ".join(repr(c) for c in j["rpy"]), axis, limit))

    def document(joints_xml, extra_links="", mesh='<mesh filename="part.obj"/>'):
        body = "".join('<link name="%s"><collision><geometry>%s</geometry></collision></link>\n'
                       % (name, mesh if k == len(links) - 1 else '<box size="0.1 0.1 0.1"/>')
                       for k, name in enumerate(links))
        return ('<?xml version="1.0"?>\n<robot name="generated">\n' + body + extra_links + "\n".join(joints_xml)
                + "\n</robot>\n")

    xml_joints = [joint_xml(j, links[k], links[k + 1]) for k, j in enumerate(joints)]
    if rng.random() < 0.5:
        rng.shuffle(xml_joints)  # the file's order is free
    valid = document(xml_joints)
    moving = [j for j in joints if j["kind"] != "fixed"]
    positions = [[rng.uniform(-1.5, 1.5) for _ in moving] for _ in range(3)]

    def tcp(q):
        m = [row[:] for row in IDENTITY]
        values = iter(q)
        for j in joints:
            r = rpy_matrix(j["rpy"])
            origin = [r[0] + [j["xyz"][0]], r[1] + [j["xyz"][1]], r[2] + [j["xyz"][2]], [0, 0, 0, 1]]
            m = affine_mul(m, origin)
            if j["kind"] == "fixed":
                continue
            value = next(values)
            if j["kind"] == "prismatic":
                motion = [row[:] for row in IDENTITY]
                for r_, a in enumerate(unit(j["axis"])):
                    motion[r_][3] = a * value
            else:
                a = axis_angle(j["axis"], value)
                motion = [a[0] + [0], a[1] + [0], a[2] + [0], [0, 0, 0, 1]]
            m = affine_mul(m, motion)
        return [round(c, 5) + 0.0 for row in m[:3] for c in row]  # as the worker rounds

    meaning = {"joints": [j["name"] for j in joints], "positions": positions, "tcps": [tcp(q) for q in positions]}
    if any(max(abs(a) for a in j["axis"]) > 1e154 for j in moving):
        return Case(".urdf", valid, "meaning or refused", meaning, "an axis whose norm overflows")

    def second_parent():
        if count < 2:
            return None
        other = rng.randrange(count - 1)
        return document(xml_joints + ['<joint name="extra" type="fixed"><parent link="%s"/><child link="flange"/>'
                                      '</joint>' % links[other]])

    def axis_bend(values):
        ks = [k for k, j in enumerate(joints) if j["kind"] != "fixed"]
        k = rng.choice(ks)
        bent = dict(joints[k], axis=values)
        return document([joint_xml(bent, links[i], links[i + 1]) if i == k else x
                         for i, x in enumerate([joint_xml(j, links[i], links[i + 1]) for i, j in enumerate(joints)])])

    bends = {
        "link with two parents": second_parent,
        "zero axis": lambda: axis_bend([0, 0, 0]),
        "axis not finite": lambda: axis_bend([rng.choice([math.inf, math.nan]), 0, 1]),
        "NUL in a mesh name": lambda: document(xml_joints, mesh='<mesh filename="part.obj&#0;x"/>'),
        "lower limit above upper": lambda: valid.replace('lower="-2" upper="2"', 'lower="2" upper="-2"', 1)
        if 'lower="-2"' in valid else None,
        "unknown joint type": lambda: valid.replace('type="fixed"', 'type="floating"', 1)
        if 'type="fixed"' in valid else None,
    }
    return finish(rng, ".urdf", valid, meaning, "%d joints" % count, bends)


GENERATORS = {"obj": gen_obj, "stl": gen_stl, "off": gen_off, "ply": gen_ply, "dae": gen_dae, "urdf": gen_urdf}

# --- The worker ----------------------------------------------------------------------------------

WORKER = r"""
import json, os, resource, sys
# Outcomes go to the parent through the original stdout; what the libraries
# print themselves (urdfdom's console messages) goes nowhere.
answers = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
sys.path.insert(0, sys.argv[1])
memory_mb, cpu = int(sys.argv[2]), int(sys.argv[3])
if not int(sys.argv[4]):
    resource.setrlimit(resource.RLIMIT_AS, (memory_mb << 20, memory_mb << 20))
import morvek
import morvek.robots
CANONICAL

def meaning(path, kind, extra):
    if kind == "mesh":
        return canonical([(c.vertices, c.triangles) for c in morvek.Convex.load_from_file(path)])
    robot = morvek.robots.CustomRobot.load_from_urdf_file(path, "base_link", "flange")
    tcps = []
    for q in extra["positions"]:
        m = robot.calculate_tcp(q).matrix  # by columns
        tcps.append([round(m[4 * c + r], 5) + 0.0 for r in range(3) for c in range(4)])
    return {"joints": list(robot.joint_names), "positions": extra["positions"], "tcps": tcps}

for line in sys.stdin:
    path, call, kind, extra = line.rstrip("\n").split("\t")
    resource.setrlimit(resource.RLIMIT_CPU, (int(resource.getrusage(resource.RUSAGE_SELF).ru_utime) + cpu, resource.RLIM_INFINITY))
    try:
        if kind:
            outcome = "loaded " + json.dumps(meaning(path, kind, json.loads(extra)))
        else:
            eval(call)
            outcome = "loaded"
    except morvek.MorvekError as e:
        outcome = "refused " + str(e).strip().splitlines()[-1].strip()[:300]
    except BaseException as e:
        outcome = "raised " + type(e).__name__ + ": " + str(e)[:200].replace("\n", " ")
    print(outcome, file=answers, flush=True)
"""


def worker_source():
    import inspect
    return WORKER.replace("CANONICAL", inspect.getsource(canonical))


class Worker:
    def __init__(self, args):
        self.args = args
        env = dict(os.environ)
        if args.sanitized:
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=%d" % args.memory_mb
        # Its messages (a sanitizer's report) go to a file: a pipe nobody reads would fill and block it.
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [sys.executable, "-c", worker_source(), BUILD_DIR, str(args.memory_mb), str(args.timeout),
             str(int(args.sanitized))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, env=env, text=True, bufsize=1)

    def load(self, path, call, kind="", extra=None):
        """The worker's outcome, or None when it died or did not answer in time (it is then gone)."""
        try:
            self.process.stdin.write("%s\t%s\t%s\t%s\n" % (path, call, kind, json.dumps(extra)))
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # it died on the input before: reported below
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(self.args.timeout + 5):
                self.stop()
                return None, "hang (no answer within %d s)" % (self.args.timeout + 5)
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            self.errors.seek(0)
            tail = self.errors.read()[-3000:]
            return None, "died (exit %s)\n%s" % (self.process.returncode, tail)
        return line.rstrip("\n"), None

    def stop(self):
        self.process.kill()
        self.process.wait()


def judge(case, outcome):
    """What is wrong with `outcome` for a generated case, or None."""
    if outcome.startswith("raised "):
        return outcome
    loaded = outcome.startswith("loaded")
    if case.expect == "refused" and loaded:
        return "loaded a file that breaks a rule: %s" % case.rule
    if case.expect == "meaning or refused" and not loaded:
        return None
    if case.expect.startswith("meaning"):
        if not loaded:
            return "refused a valid file (%s): %s" % (case.rule, outcome[len("refused "):])
        got = json.loads(outcome[len("loaded "):])
        if got != case.meaning:
            return "read to something else than it means (%s)" % case.rule
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reader", choices=sorted(SEEDS) + ["all"], default="all")
    parser.add_argument("--mode", choices=["mutate", "structure", "both"], default="both")
    parser.add_argument("--seconds", type=float, default=60.0, help="per reader and mode")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=int, default=10, help="CPU seconds per input")
    parser.add_argument("--memory-mb", type=int, default=2048)
    parser.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "morvek-fuzz"))
    args = parser.parse_args()
    args.sanitized = bool(os.environ.get("MORVEK_SANITIZED"))
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="morvek-fuzz-")
    # The URDF's mesh, found beside it.
    with open(os.path.join(work, "part.obj"), "w") as f:
        f.write("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    readers = sorted(SEEDS) if args.reader == "all" else [args.reader]
    modes = ["mutate", "structure"] if args.mode == "both" else [args.mode]
    rng = random.Random(args.seed)
    total_findings = 0
    for reader in readers:
        for mode in modes:
            worker = Worker(args)
            counts = {}
            findings = []
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                if mode == "mutate":
                    extension, seed = rng.choice(SEEDS[reader])
                    case = Case(extension, mutate(seed, rng), "any", rule="mutated")
                else:
                    case = GENERATORS[reader](rng)
                path = os.path.join(work, "input" + case.extension)
                with open(path, "wb") as f:
                    f.write(case.data)
                if case.expect.startswith("meaning"):
                    kind = "urdf" if reader == "urdf" else "mesh"
                    extra = {"positions": case.meaning["positions"]} if reader == "urdf" else None
                    outcome, failure = worker.load(path, "", kind, extra)
                else:
                    # A generated file is read with the loader that returns what it holds: a rule bent
                    # must be refused, not pass as a file without geometry.
                    call = ("morvek.robots.CustomRobot.load_from_urdf_file(path, 'base_link', 'flange')"
                            if reader == "urdf" else
                            "morvek.MeshFile(path)" if mode == "mutate" else "morvek.Convex.load_from_file(path)")
                    outcome, failure = worker.load(path, call)
                key = (case.expect, "refused" if outcome and outcome.startswith("refused") else "loaded")
                if failure is None:
                    failure = judge(case, outcome)
                if failure is None:
                    counts[key] = counts.get(key, 0) + 1
                    continue
                saved = os.path.join(args.out, "%s-%s-%d%s" % (reader, mode, len(findings) + 1, case.extension))
                with open(saved, "wb") as f:
                    f.write(case.data)
                with open(saved + ".txt", "w") as f:
                    f.write("%s\nexpected: %s (%s)\n%s\ngot: %s\n" % (failure, case.expect, case.rule,
                                                                      json.dumps(case.meaning), outcome))
                findings.append((saved, failure))
                print("FINDING %s: %s" % (saved, failure.splitlines()[0]), flush=True)
                if worker.process.poll() is not None or failure.startswith("hang"):
                    worker = Worker(args)
            worker.stop()
            inputs = sum(counts.values()) + len(findings)
            if mode == "mutate":
                detail = "%d loaded, %d refused" % (counts.get(("any", "loaded"), 0), counts.get(("any", "refused"), 0))
            else:
                detail = ("%d valid read as meant, %d bent refused, %d mutated (%d loaded, %d refused)"
                          % (counts.get(("meaning", "loaded"), 0) + counts.get(("meaning or refused", "loaded"), 0),
                             counts.get(("refused", "refused"), 0) + counts.get(("meaning or refused", "refused"), 0),
                             counts.get(("any", "loaded"), 0) + counts.get(("any", "refused"), 0),
                             counts.get(("any", "loaded"), 0), counts.get(("any", "refused"), 0)))
            print("%-5s %-9s %7d inputs: %s, %d findings" % (reader, mode, inputs, detail, len(findings)), flush=True)
            total_findings += len(findings)
    return 1 if total_findings else 0


if __name__ == "__main__":
    sys.exit(main())
