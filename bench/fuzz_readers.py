"""Mutation fuzzing of the file readers (mesh formats and URDF robot descriptions).

Not part of the test suite: a developer runs it for minutes, ideally against the sanitized build.

    make asan-build JOBS=2
    MORVEK_BUILD_DIR=$PWD/build-asan MORVEK_SANITIZED=1 \\
      LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \\
      ASAN_OPTIONS=detect_leaks=0 .venv/bin/python bench/fuzz_readers.py --seconds 180 --reader ply

Each reader's small valid fixtures are mutated at random (bytes flipped, inserted, removed or repeated; numbers
replaced by huge, negative, non-finite or malformed ones; lines and tags repeated thousands of times; the file
cut short). A worker process loads the inputs one after the other under a memory cap and a CPU time limit; an
input that kills the worker (a crash, a sanitizer report), takes longer than --timeout seconds, or makes the
loader raise anything but MorvekError is a finding: it is saved under --out and reported. The same --seed
gives the same inputs.
"""
import argparse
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
LOADERS = {
    "urdf": "morvek.robots.CustomRobot.load_from_urdf_file(path, 'base_link', 'flange')",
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


WORKER = r"""
import os, resource, sys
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
for line in sys.stdin:
    path, call = line.rstrip("\n").split("\t")
    resource.setrlimit(resource.RLIMIT_CPU, (int(resource.getrusage(resource.RUSAGE_SELF).ru_utime) + cpu, resource.RLIM_INFINITY))
    try:
        eval(call)
        outcome = "loaded"
    except morvek.MorvekError:
        outcome = "refused"
    except BaseException as e:
        outcome = "raised " + type(e).__name__ + ": " + str(e)[:200].replace("\n", " ")
    print(outcome, file=answers, flush=True)
"""


class Worker:
    def __init__(self, args):
        self.args = args
        env = dict(os.environ)
        if args.sanitized:
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=%d" % args.memory_mb
        # Its messages (a sanitizer's report) go to a file: a pipe nobody reads would fill and block it.
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [sys.executable, "-c", WORKER, BUILD_DIR, str(args.memory_mb), str(args.timeout), str(int(args.sanitized))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, env=env, text=True, bufsize=1)

    def load(self, path, call):
        """The worker's outcome, or None when it died or did not answer in time (it is then gone)."""
        try:
            self.process.stdin.write("%s\t%s\n" % (path, call))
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
        return line.strip(), None

    def stop(self):
        self.process.kill()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reader", choices=sorted(SEEDS) + ["all"], default="all")
    parser.add_argument("--seconds", type=float, default=60.0, help="per reader")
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
    rng = random.Random(args.seed)
    total_findings = 0
    for reader in readers:
        call = LOADERS.get(reader, "morvek.MeshFile(path)")
        worker = Worker(args)
        counts = {"loaded": 0, "refused": 0}
        findings = []
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            extension, seed = rng.choice(SEEDS[reader])
            data = mutate(seed, rng)
            path = os.path.join(work, "input" + extension)
            with open(path, "wb") as f:
                f.write(data)
            outcome, failure = worker.load(path, call)
            if outcome in counts:
                counts[outcome] += 1
                continue
            failure = failure or outcome
            saved = os.path.join(args.out, "%s-%d%s" % (reader, len(findings) + 1, extension))
            with open(saved, "wb") as f:
                f.write(data)
            findings.append((saved, failure))
            print("FINDING %s: %s" % (saved, failure.splitlines()[0]), flush=True)
            if worker.process.poll() is not None or failure.startswith("hang"):
                worker = Worker(args)
        worker.stop()
        inputs = counts["loaded"] + counts["refused"] + len(findings)
        print("%-5s %7d inputs: %d loaded, %d refused, %d findings" %
              (reader, inputs, counts["loaded"], counts["refused"], len(findings)), flush=True)
        total_findings += len(findings)
    return 1 if total_findings else 0


if __name__ == "__main__":
    sys.exit(main())
