import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.abspath(os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))

# The module is imported from the build tree, never from an installed copy.
sys.path.insert(0, BUILD_DIR)
os.environ["MORVEK_BUILD_DIR"] = BUILD_DIR


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR
