"""The module entry: version gate, docstring, version, exceptions and their translation."""
import ast
import copy
import glob
import json
import os
import pickle
import re
import shutil
import sys

import pytest

import morvek
import morvek.exceptions
from helpers import run_capped, run_python

TEXTS = [
    (morvek.__doc__, "Next-Generation Motion Planning for Robots. Calculates highly time-optimized, "
                     "collision-free, and jerk-constrained motions in less than 1ms."),
    (morvek.exceptions.__doc__, "Exceptions sub-module of the Morvek Library."),
    (morvek.exceptions.MorvekError.__doc__, None),
    (morvek.exceptions.MorvekLoadProjectError.__doc__, None),
]


@pytest.mark.parametrize("text, expected", TEXTS, ids=range(len(TEXTS)))
def test_texts(text, expected):
    assert text == expected


def test_version():
    assert isinstance(morvek.__version__, str)
    assert re.fullmatch(r"(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)", morvek.__version__)


def test_exceptions_submodule():
    import morvek.exceptions
    from morvek.exceptions import MorvekError, MorvekLoadProjectError

    assert morvek.exceptions is sys.modules["morvek.exceptions"]
    assert morvek.MorvekError is MorvekError
    assert MorvekError.__module__ == "morvek.exceptions"
    assert MorvekError.__name__ == "MorvekError"
    assert MorvekError.__bases__ == (Exception,)
    assert MorvekLoadProjectError.__bases__ == (MorvekError,)
    assert not hasattr(morvek, "MorvekLoadProjectError")


@pytest.mark.parametrize(
    "kind, raised, text",
    [
        ("morvek", morvek.exceptions.MorvekError, "\n[morvek.exception.frame]\n\tconflict.\n"),
        ("load_project", morvek.exceptions.MorvekLoadProjectError,
         "\n[morvek.exception.frame]\n\tconflict.\n"),
        ("runtime", RuntimeError, "conflict."),
    ],
)
def test_native_errors_are_translated(hooks, kind, raised, text):
    with pytest.raises(Exception) as info:
        hooks.throw_error(kind, "frame", "conflict.")
    assert type(info.value) is raised
    assert str(info.value) == text
    assert info.value.args == (text,)


def test_text_that_is_not_utf8_keeps_its_bytes_visible(hooks):
    with pytest.raises(morvek.MorvekError) as info:
        hooks.throw_error("morvek", "mesh", b"cannot read /tmp/\xff.obj")
    assert str(info.value) == "\n[morvek.exception.mesh]\n\tcannot read /tmp/\\xff.obj\n"


def test_load_project_error_is_caught_as_morvek_error(hooks):
    with pytest.raises(morvek.MorvekError):
        hooks.throw_error("load_project", "", "")
    try:
        hooks.throw_error("morvek", "", "")
    except morvek.MorvekError as error:
        assert str(error) == "\n[morvek.exception.]\n\t\n"


@pytest.mark.parametrize(
    "mode, message, chained",
    [
        ("runtime", "registration failed on purpose", False),
        ("morvek", "\n[morvek.exception.hooks]\n\tregistration failed on purpose\n", False),
        ("python", "initialization failed", True),
    ],
)
def test_failing_registration_becomes_import_error(build_dir, mode, message, chained):
    result = run_python(
        """
        import sys
        sys.path.insert(0, %r)
        import morvek
        try:
            import _morvek_testhooks
        except ImportError as error:
            print(repr(str(error)))
            print(type(error.__cause__).__name__, error.__cause__ is error.__context__)
            print(isinstance(error, morvek.MorvekError))
        """ % build_dir,
        env={"MORVEK_TESTHOOKS_FAIL": mode},
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == repr(message)
    if chained:
        assert lines[1] == "AttributeError True"  # a module's __dict__ is read-only
    else:
        assert lines[1] == "NoneType True"
    assert lines[2] == "False"


def other_interpreters():
    found = []
    roots = [os.path.join(os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv")), "versions")]
    for root in roots:
        for path in sorted(glob.glob(os.path.join(root, "3.*", "bin", "python3.*"))):
            if re.search(r"python3\.(9|1[0-9])$", path) and os.access(path, os.X_OK):
                found.append(path)
    for name in ("python3.9", "python3.10", "python3.11", "python3.12"):
        path = shutil.which(name)
        if path and not path.startswith(os.path.expanduser("~/.pyenv/shims")):
            found.append(path)
    return found[:2]


def test_other_interpreter_is_refused(build_dir, tmp_path):
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no CPython other than 3.8 is installed")
    built = glob.glob(os.path.join(build_dir, "morvek.cpython-38*.so"))
    assert built
    shutil.copy(built[0], tmp_path / "morvek.so")
    for interpreter in interpreters:
        result = run_python(
            """
            import sys
            try:
                import morvek
            except ImportError as error:
                print(repr(str(error)))
                print(repr(sys.version))
            """,
            interpreter=interpreter, cwd=str(tmp_path),
        )
        assert result.returncode == 0, result.stderr
        message, version = (ast.literal_eval(line) for line in result.stdout.splitlines())
        assert message == (
            "Python version mismatch: module was compiled for Python 3.8, but the "
            "interpreter version is incompatible: %s." % version
        )


# --- Instances whose native value was never built ----------------------------------------------

# Walks every class of the module and its submodules (nested classes too), makes an instance with
# `__new__` alone and uses each bound member with a few argument shapes; prints what went wrong.
UNBUILT_WALK = """
    import inspect, json, os, pickle, sys, types
    sys.path.insert(0, {build_dir!r})
    import morvek

    def classes(scope, found, seen):
        for value in vars(scope).values():
            if id(value) in seen:
                continue
            if isinstance(value, types.ModuleType) and value.__name__.startswith("morvek."):
                seen.add(id(value))
                classes(value, found, seen)
            elif isinstance(value, type) and type(value).__name__ == "pybind11_type":
                seen.add(id(value))
                found.append(value)
                classes(value, found, seen)
        return found

    FUTURE = {{"get", "wait", "__next__"}}  # a future without state raises RuntimeError there
    # Constructors, and pybind11's own hook for other extensions (it converts through the same caster
    # and answers None to a caller of another build).
    SKIPPED = {{"__init__", "__new__", "__setstate__", "_pybind11_conduit_v1_"}}
    BOX = morvek.Box(0.1, 0.1, 0.1)
    MARK = "was never initialised"
    wrong, members = [], 0

    def refused(use, future=False):
        try:
            use()
        except RuntimeError as e:
            return future and "no associated state" in str(e).lower()
        except TypeError as e:
            return not future and MARK in str(e)
        return False

    def shapes_refused(obj, attribute, future):
        # Every shape either matches no overload (pybind11's TypeError, or NotImplemented from an
        # operator; a comparison with an object of another type answers without the value) or reaches
        # the value and is refused; at least one must reach it.
        method = getattr(obj, attribute)
        reached = False
        for args in [(), (None,), (obj,), (BOX,), (None, None), (obj, obj), (0.0, [0.0] * 6, "x"), (None,) * 4,
                     (None,) * 5]:
            try:
                result = method(*args)
            except TypeError as e:
                reached = reached or (MARK in str(e) and not future)
            except RuntimeError as e:
                reached = reached or (future and "no associated state" in str(e).lower())
            else:
                if result is not NotImplemented and attribute not in ("__eq__", "__ne__"):
                    return False
        return reached

    for cls in classes(morvek, [], set()):
        name = cls.__qualname__
        obj = cls.__new__(cls)
        future = cls is morvek.FutureExpectedTrajectory
        for attribute in dir(cls):
            if attribute in SKIPPED:
                continue
            raw = inspect.getattr_static(cls, attribute)
            kind = type(raw).__name__
            if kind == "pybind11_static_property" or kind == "staticmethod":
                continue
            if isinstance(raw, property):
                members += 1
                if not refused(lambda: getattr(obj, attribute)):
                    wrong.append(name + "." + attribute + " get")
                if raw.fset is not None:
                    for value in (None, 0, 1.5, [0.0] * 6, "x"):
                        if not refused(lambda: setattr(obj, attribute, value)):
                            wrong.append(name + "." + attribute + " set " + repr(value))
            elif kind == "instancemethod":
                members += 1
                if future and attribute == "__await__":
                    other = obj.__await__()
                    if type(other) is not cls or not refused(other.get, future=True):
                        wrong.append(name + ".__await__")
                elif not shapes_refused(obj, attribute, future and attribute in FUTURE):
                    wrong.append(name + "." + attribute)
        if not future:
            if "__getstate__" in dir(cls) and not refused(lambda: pickle.dumps(obj, 2)):
                wrong.append(name + " pickle.dumps")
            if cls.__repr__ is not object.__repr__ and not refused(lambda: repr(obj)):
                wrong.append(name + " repr")
    print(json.dumps({{"members": members, "wrong": wrong}}))
"""


def test_every_member_of_an_unbuilt_instance_is_refused(build_dir):
    result = run_capped(UNBUILT_WALK.format(build_dir=build_dir), 2048)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["wrong"] == []
    assert report["members"] > 500


REFUSED = r"TypeError: \w+ object was never initialised: it was created by __new__ without __init__ or __setstate__"
NO_STATE = r"RuntimeError: .*(?i:no associated state).*"

# Uses of an instance made by `__new__` alone, with what each raises; before the rule these read
# uninitialised memory, so they run in a child process.
UNBUILT_USES = {
    "plan": ("unbuilt(morvek.Planner).plan([0.0] * 6, [0.1] * 6)", REFUSED),
    "delta_time": ("unbuilt(morvek.Planner).delta_time", REFUSED),
    "named": ("unbuilt(morvek.Box).x",
              "TypeError: Box object was never initialised: it was created by __new__ without __init__ "
              "or __setstate__"),
    "model": ("unbuilt(morvek.robots.UniversalUR5e).degrees_of_freedom",
              "TypeError: UniversalUR5e object was never initialised: it was created by __new__ without __init__ "
              "or __setstate__"),
    "code": ("unbuilt(morvek.ReturnCode).code", REFUSED),
    "description": ("unbuilt(morvek.PlanningError).description", REFUSED),
    "operand-left": ("unbuilt(morvek.Frame) * morvek.Frame()", REFUSED),
    "operand-right": ("morvek.Frame() * unbuilt(morvek.Frame)", REFUSED),
    "argument": ("morvek.Obstacle(unbuilt(morvek.Box))", REFUSED),
    "argument-of-method": ("morvek.Environment(morvek.robots.UniversalUR5e()).add_obstacle(unbuilt(morvek.Sphere))",
                           REFUSED),
    "shared-argument": ("morvek.Planner(unbuilt(morvek.Environment))", REFUSED),  # taken by shared pointer
    "shared-argument-of-method": (
        "morvek.Environment(morvek.robots.UniversalUR5e()).add_obstacle(unbuilt(morvek.Obstacle))", REFUSED),
    "in-list": ("morvek.Planner(morvek.robots.UniversalUR5e()).plan([unbuilt(morvek.Motion)])", REFUSED),
    # A pickle of protocol 2 that carries no state calls __new__ and never __setstate__.
    "pickle-motion": ("pickle.loads(b'\\x80\\x02cmorvek\\nMotion\\n)\\x81.').__getstate__()", REFUSED),
    "pickle-region": ("pickle.loads(b'\\x80\\x02cmorvek\\nCartesianRegion\\n)\\x81.').__getstate__()", REFUSED),
    "pickle-box": ("pickle.loads(b'\\x80\\x02cmorvek\\nBox\\n)\\x81.').x", REFUSED),
    "pickle-frame": ("repr(pickle.loads(b'\\x80\\x02cmorvek\\nFrame\\n)\\x81.'))", REFUSED),
    "deepcopy": ("copy.deepcopy(unbuilt(morvek.Trajectory))", REFUSED),
    # A future made so is a handle without state.
    "future-get": ("unbuilt(morvek.FutureExpectedTrajectory).get()", NO_STATE),
    "future-wait": ("unbuilt(morvek.FutureExpectedTrajectory).wait()", NO_STATE),
    "future-next": ("unbuilt(morvek.FutureExpectedTrajectory).__next__()", NO_STATE),
    "future-await": ("unbuilt(morvek.FutureExpectedTrajectory).__await__().get()", NO_STATE),
}


@pytest.fixture(scope="module")
def unbuilt_uses(build_dir):
    result = run_capped(f"""
        import copy, json, os, pickle, sys
        sys.path.insert(0, {build_dir!r})
        import morvek
        unbuilt = lambda cls: cls.__new__(cls)
        outcomes = {{}}
        for name, (use, _) in {UNBUILT_USES!r}.items():
            try:
                eval(use)
                outcomes[name] = "returned"
            except Exception as e:
                outcomes[name] = type(e).__name__ + ": " + str(e)
        print(json.dumps(outcomes))
    """, 2048)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("name", list(UNBUILT_USES))
def test_unbuilt_instance_is_refused(unbuilt_uses, name):
    assert re.fullmatch(UNBUILT_USES[name][1], unbuilt_uses[name])


def unbuilt(cls):
    return cls.__new__(cls)


@pytest.mark.parametrize("make", [
    lambda: morvek.Frame(1.0, 2.0, 3.0),
    lambda: morvek.Box(0.1, 0.2, 0.3),
    lambda: morvek.Motion("m", morvek.robots.UniversalUR5e(), [0.0] * 6, [0.1] * 6),
    lambda: morvek.Trajectory(6),
], ids=["Frame", "Box", "Motion", "Trajectory"])
def test_new_then_setstate_or_init_builds_the_instance(make):
    built = make()
    cls = type(built)
    restored = unbuilt(cls)
    restored.__setstate__(built.__getstate__())
    assert restored.__getstate__() == built.__getstate__()
    assert pickle.loads(pickle.dumps(built, 2)).__getstate__() == built.__getstate__()


def test_unbuilt_instance_can_still_be_initialised():
    frame = unbuilt(morvek.Frame)
    frame.__init__(1.0, 2.0, 3.0)
    assert frame.translation == [1.0, 2.0, 3.0]
