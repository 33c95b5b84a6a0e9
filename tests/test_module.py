"""The module entry: version gate, docstring, version, exceptions and their translation."""
import ast
import glob
import os
import re
import shutil
import sys

import pytest

import morvek
import morvek.exceptions
from helpers import run_python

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
