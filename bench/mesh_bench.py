"""Mesh loading: the motion library's readers (`morvek.Convex.load_from_file`)
beside `trimesh` on the same generated files.

    make build && .venv/bin/python bench/mesh_bench.py [--sizes 10000,1000000] [--repeat 3]

Files: a wavy height-field surface of N triangles (N about 10k and 1M), written
as OBJ (shared vertices), ASCII STL and binary STL into a temporary directory.
Each load runs in a fresh child process, so one load's memory cannot hide in
another's: the child imports the loader, notes its peak resident memory
(VmHWM), loads the file once, and reports the load's wall time and the peak
afterwards. Shown: the best time of --repeat runs and the peak of that run,
as the whole child's peak and as the load's own growth of it; the ratio columns
are ours / trimesh (below 1: ours is faster or smaller).

trimesh is loaded with its defaults (`trimesh.load(path, force="mesh")`, which
merges equal vertices as our STL reader does). It is not a dependency of the
project: this script installs it into the running environment with pip when it
is missing.
"""
import argparse
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD_DIR = os.path.abspath(os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))

CHILD = r"""
import json, sys, time
def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
loader, path, build = sys.argv[1:4]
if loader == "morvek":
    sys.path.insert(0, build)
    import morvek
    load = lambda p: morvek.Convex.load_from_file(p)
    count = lambda r: sum(len(c.triangles) for c in r)
else:
    import trimesh
    load = lambda p: trimesh.load(p, force="mesh")
    count = lambda r: len(r.faces)
before = hwm()
start = time.perf_counter()
result = load(path)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak": hwm(), "before": before, "triangles": count(result)}))
"""


def ensure_trimesh():
    try:
        import trimesh  # noqa: F401
    except ImportError:
        print("installing trimesh into %s for the comparison" % sys.prefix, flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "trimesh"], check=True)


def surface(triangles):
    """Vertices and triangles of a k x k grid height field with about `triangles` triangles."""
    k = max(2, int(math.sqrt(triangles / 2))) + 1
    vertices = [(i / (k - 1), j / (k - 1), 0.05 * math.sin(7.0 * i / k) * math.cos(5.0 * j / k))
                for i in range(k) for j in range(k)]
    faces = []
    for i in range(k - 1):
        for j in range(k - 1):
            a, b, c, d = i * k + j, i * k + j + 1, (i + 1) * k + j, (i + 1) * k + j + 1
            faces.append((a, b, d))
            faces.append((a, d, c))
    return vertices, faces


def write_files(directory, size):
    vertices, faces = surface(size)
    names = {}
    path = os.path.join(directory, "surface_%d.obj" % size)
    with open(path, "w") as f:
        f.writelines("v %.6f %.6f %.6f\n" % v for v in vertices)
        f.writelines("f %d %d %d\n" % (a + 1, b + 1, c + 1) for a, b, c in faces)
    names["OBJ"] = path
    path = os.path.join(directory, "surface_%d_ascii.stl" % size)
    text = ["%.6f %.6f %.6f" % v for v in vertices]
    with open(path, "w") as f:
        f.write("solid surface\n")
        f.writelines(" facet normal 0 0 1\n  outer loop\n   vertex %s\n   vertex %s\n   vertex %s\n"
                     "  endloop\n endfacet\n" % (text[a], text[b], text[c]) for a, b, c in faces)
        f.write("endsolid surface\n")
    names["ASCII STL"] = path
    path = os.path.join(directory, "surface_%d_binary.stl" % size)
    packed = [struct.pack("<3f", *v) for v in vertices]
    normal = struct.pack("<3f", 0, 0, 1)
    with open(path, "wb") as f:
        f.write(b"binary surface".ljust(80) + struct.pack("<I", len(faces)))
        f.writelines(normal + packed[a] + packed[b] + packed[c] + b"\0\0" for a, b, c in faces)
    names["binary STL"] = path
    return len(faces), names


def measure(loader, path, repeat):
    best = None
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", CHILD, loader, path, BUILD_DIR],
                             check=True, capture_output=True, text=True).stdout
        run = json.loads(out.strip().splitlines()[-1])
        if best is None or run["seconds"] < best["seconds"]:
            best = run
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,1000000", help="triangle counts, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="runs per load; the fastest is shown")
    args = parser.parse_args()
    ensure_trimesh()
    mb = 1024.0 * 1024.0
    print("%-10s %9s %8s | %9s %9s %6s | %9s %9s %6s | %8s %8s %6s" % (
        "format", "triangles", "file MB", "ours s", "trimesh s", "ratio",
        "ours MB", "trimesh MB", "ratio", "ours +MB", "tri +MB", "ratio"))
    with tempfile.TemporaryDirectory(prefix="morvek-mesh-bench-") as directory:
        for size in (int(s) for s in args.sizes.split(",")):
            count, names = write_files(directory, size)
            for name, path in names.items():
                ours = measure("morvek", path, args.repeat)
                theirs = measure("trimesh", path, args.repeat)
                assert ours["triangles"] == count, (name, ours["triangles"], count)
                ours_growth = ours["peak"] - ours["before"]
                their_growth = theirs["peak"] - theirs["before"]
                print("%-10s %9d %8.1f | %9.4f %9.4f %6.2f | %9.1f %9.1f %6.2f | %8.1f %8.1f %6.2f" % (
                    name, count, os.path.getsize(path) / mb,
                    ours["seconds"], theirs["seconds"], ours["seconds"] / theirs["seconds"],
                    ours["peak"] / mb, theirs["peak"] / mb, ours["peak"] / theirs["peak"],
                    ours_growth / mb, their_growth / mb, ours_growth / max(their_growth, 1)), flush=True)
            for path in names.values():
                os.remove(path)


if __name__ == "__main__":
    main()
