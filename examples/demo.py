"""A tour of what morvek can do: runs every examples/NN_*.py in order."""
import glob
import os
import runpy
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("MORVEK_BUILD_DIR", os.path.join(HERE, "..", "build")))

for path in sorted(glob.glob(os.path.join(HERE, "[0-9][0-9]_*.py"))):
    print("=== %s" % os.path.basename(path))
    runpy.run_path(path, run_name="__main__")
