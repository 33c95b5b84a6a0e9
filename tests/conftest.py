import os
import sys

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS_DIR)
BUILD_DIR = os.path.abspath(os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))

# The module is imported from the build tree, never from an installed copy.
sys.path.insert(0, BUILD_DIR)
os.environ["MORVEK_BUILD_DIR"] = BUILD_DIR

# The test files import their shared helpers (helpers.py, daemon_helpers.py)
# by name, whatever import mode pytest runs with.
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def hooks():
    """The test-only extension module that reaches native code the module does not expose."""
    import _morvek_testhooks

    return _morvek_testhooks


@pytest.fixture
def arm():
    """A UR5e, the robot of most scenes."""
    import morvek

    return morvek.robots.UniversalUR5e()


@pytest.fixture
def env(arm):
    """An environment with `arm` alone."""
    import morvek

    return morvek.Environment(arm)


@pytest.fixture
def seeded_planner(env):
    """A planner of `env` sampling every 10 ms, seeded for repeatable plans."""
    import morvek

    planner = morvek.Planner(env, 0.01)
    planner.set_seed(5)
    return planner
