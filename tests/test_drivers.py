import ast
import textwrap

import pytest

import morvek
from helpers import run_python

drivers = morvek.drivers

TEXTS = [
    (drivers.__doc__, "Drivers sub-module of the Morvek Motion Library."),
    (drivers.RobotDriverType.__doc__, "Enumeration of available robot driver types."),
    (drivers.load_robot_driver.__doc__, "load_robot_driver(type: str) -> tuple[object, object, object]\n"),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


DRIVER_CLASSES = {
    "morvek_driver_abb": "ABBDriver",
    "morvek_driver_fanuc": "FanucDriver",
    "morvek_driver_simulated": "SimulatedDriver",
    "morvek_driver_universal": "UniversalDriver",
    "morvek_driver_yaskawa": "YaskawaDriver",
}
COMMON = ("Action", "ControllerStatus", "FutureResult", "Result", "Trigger")


def write_package(root, package, body=None):
    """A fake driver package whose objects are strings naming the package."""
    if body is None:
        names = COMMON + (DRIVER_CLASSES[package],)
        body = "\n".join("%s = %r" % (name, package + "." + name) for name in names)
        if package == "morvek_driver_abb":
            body = body.replace("ABBDriver = 'morvek_driver_abb.ABBDriver'", textwrap.dedent("""\
                class ABBDriver:
                    IRC5 = 'morvek_driver_abb.IRC5'
                    OmniCore = 'morvek_driver_abb.OmniCore'
                """))
    directory = root / package
    directory.mkdir()
    (directory / "__init__.py").write_text(body + "\n")


def run(build_dir, root, code, env=None):
    """Runs `code` after `import morvek` with the fake packages of `root` importable; returns what it emits."""
    prelude = ("import sys\nsys.path[:0] = [%r, %r]\nimport morvek\nd = morvek.drivers\n"
               "def emit(value):\n    print(repr(value))\n") % (build_dir, str(root))
    result = run_python(prelude + textwrap.dedent(code), env=dict({"MORVEK_SIMULATED": None}, **(env or {})))
    assert result.returncode == 0, result.stderr
    return [ast.literal_eval(line) for line in result.stdout.splitlines()]


def test_registered_right_after_the_robots():
    names = list(vars(morvek))
    assert names[names.index("robots") + 1] == "drivers"


def test_driver_type_names():
    t = drivers.RobotDriverType
    assert [(name, getattr(t, name)) for name in ("ABB", "ABBIRC5", "ABBOmniCore", "Fanuc", "Simulated",
                                                  "Universal", "Yaskawa")] == [
        ("ABB", "abb"), ("ABBIRC5", "abb_irc5"), ("ABBOmniCore", "abb_omnicore"), ("Fanuc", "fanuc"),
        ("Simulated", "simulated"), ("Universal", "universal"), ("Yaskawa", "yaskawa")]
    with pytest.raises(AttributeError):
        t.ABBOmniCore = "x"
    assert t.ABBOmniCore == "abb_omnicore"
    with pytest.raises(TypeError):
        t()


def test_without_driver_packages(build_dir, tmp_path):
    out = run(build_dir, tmp_path, """
        emit(sorted(n for n in vars(d) if not n.startswith('__')))
        try:
            d.load_robot_driver('abb')
        except ModuleNotFoundError as error:
            emit(error.name)
        """)
    assert out == [["RobotDriverType", "load_robot_driver"], "morvek_driver_abb"]


def test_copied_names_come_from_the_last_package(build_dir, tmp_path):
    write_package(tmp_path, "morvek_driver_abb")
    write_package(tmp_path, "morvek_driver_yaskawa")
    out = run(build_dir, tmp_path, """
        emit((d.Action, d.Trigger, d.YaskawaDriver, d.ABBDriver.IRC5))
        emit(hasattr(d, 'FanucDriver'))
        """)
    assert out == [("morvek_driver_yaskawa.Action", "morvek_driver_yaskawa.Trigger",
                    "morvek_driver_yaskawa.YaskawaDriver", "morvek_driver_abb.IRC5"), False]


def test_package_missing_its_class_keeps_the_names_it_gave(build_dir, tmp_path):
    write_package(tmp_path, "morvek_driver_fanuc", "Action = 1\nControllerStatus = 2\nFutureResult = 3\nResult = 4")
    out = run(build_dir, tmp_path, "emit((d.Action, d.Result, hasattr(d, 'Trigger'), hasattr(d, 'FanucDriver')))")
    assert out == [(1, 4, False, False)]


@pytest.mark.parametrize("body", ["raise ImportError('broken')", "1 / 0", "import morvek_absent_dependency"])
def test_broken_package_does_not_stop_the_import(build_dir, tmp_path, body):
    write_package(tmp_path, "morvek_driver_abb", body)
    write_package(tmp_path, "morvek_driver_fanuc")
    out = run(build_dir, tmp_path, "emit((hasattr(d, 'ABBDriver'), d.FanucDriver, sys.exc_info()[0]))")
    assert out == [(False, "morvek_driver_fanuc.FanucDriver", None)]


@pytest.mark.parametrize("body, caught", [
    ("raise KeyboardInterrupt", "KeyboardInterrupt"),
    ("raise SystemExit(7)", "SystemExit"),
])
def test_interrupt_while_importing_a_driver_reaches_the_caller(build_dir, tmp_path, body, caught):
    write_package(tmp_path, "morvek_driver_fanuc", body)
    result = run_python("""
        import sys
        sys.path[:0] = [%r, %r]
        try:
            import morvek
        except BaseException as error:
            print(type(error).__name__)
        """ % (build_dir, str(tmp_path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [caught]


@pytest.mark.parametrize("kind, simulated, expected_driver, expected_package", [
    ("abb", None, "morvek_driver_abb.ABBDriver", "morvek_driver_abb"),
    ("abb_irc5", None, "morvek_driver_abb.IRC5", "morvek_driver_abb"),
    ("abb_omnicore", None, "morvek_driver_abb.OmniCore", "morvek_driver_abb"),
    ("fanuc", None, "morvek_driver_fanuc.FanucDriver", "morvek_driver_fanuc"),
    ("universal", None, "morvek_driver_universal.UniversalDriver", "morvek_driver_universal"),
    ("yaskawa", None, "morvek_driver_yaskawa.YaskawaDriver", "morvek_driver_yaskawa"),
    ("simulated", None, "morvek_driver_simulated.SimulatedDriver", "morvek_driver_simulated"),
    ("ABB", None, "morvek_driver_simulated.SimulatedDriver", "morvek_driver_simulated"),
    ("", None, "morvek_driver_simulated.SimulatedDriver", "morvek_driver_simulated"),
    ("abb", "on", "morvek_driver_simulated.SimulatedDriver", "morvek_driver_simulated"),
    ("abb", "TrUe", "morvek_driver_simulated.SimulatedDriver", "morvek_driver_simulated"),
    ("fanuc", "ON", "morvek_driver_simulated.SimulatedDriver", "morvek_driver_simulated"),
    ("abb", "1", "morvek_driver_abb.ABBDriver", "morvek_driver_abb"),
    ("abb", "yes", "morvek_driver_abb.ABBDriver", "morvek_driver_abb"),
    ("abb", "true ", "morvek_driver_abb.ABBDriver", "morvek_driver_abb"),
    ("abb", "", "morvek_driver_abb.ABBDriver", "morvek_driver_abb"),
])
def test_load_robot_driver_selection(build_dir, tmp_path, kind, simulated, expected_driver, expected_package):
    for package in DRIVER_CLASSES:
        write_package(tmp_path, package)
    env = {} if simulated is None else {"MORVEK_SIMULATED": simulated}
    driver = "d.load_robot_driver(%r)" % kind
    out = run(build_dir, tmp_path, """
        status, result, driver = DRIVER
        emit(driver if isinstance(driver, str) else 'class')
        emit((status, result))
        """.replace("DRIVER", driver), env)
    if expected_driver.endswith(".ABBDriver"):
        expected_driver = "class"
    assert out == [expected_driver, (expected_package + ".ControllerStatus", expected_package + ".Result")]


def test_environment_variable_is_read_on_every_call(build_dir, tmp_path):
    write_package(tmp_path, "morvek_driver_fanuc")
    write_package(tmp_path, "morvek_driver_simulated")
    out = run(build_dir, tmp_path, """
        import os
        emit(d.load_robot_driver(d.RobotDriverType.Fanuc)[2])
        os.environ['MORVEK_SIMULATED'] = 'true'
        emit(d.load_robot_driver(d.RobotDriverType.Fanuc)[2])
        """)
    assert out == ["morvek_driver_fanuc.FanucDriver", "morvek_driver_simulated.SimulatedDriver"]


def test_missing_names_reach_the_caller(build_dir, tmp_path):
    write_package(tmp_path, "morvek_driver_fanuc", "Action = 1")
    out = run(build_dir, tmp_path, """
        try:
            d.load_robot_driver('fanuc')
        except AttributeError as error:
            emit(str(error))
        """)
    assert out == ["module 'morvek_driver_fanuc' has no attribute 'FanucDriver'"]


def test_type_must_be_a_string():
    with pytest.raises(TypeError):
        drivers.load_robot_driver(1)
