"""Every page of the user's guides opens with Python that runs as written, and names only what the module has."""
import os
import re

import pytest

from helpers import run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDES = os.path.join(ROOT, "docs", "guide")
PAGES = sorted(name for name in os.listdir(GUIDES) if name.endswith(".md"))

# Runs a page's blocks in order in one namespace, each compiled under the page's
# name and its own line numbers, so that a traceback points at the guide's line.
RUNNER = """
namespace = {"__name__": "__main__"}
for line, code in BLOCKS:
    exec(compile("\\n" * (line - 1) + code, PAGE, "exec"), namespace)
"""

# What names a class of another language: `Class::member`, `std::`, `morvek::`, `Eigen::`, `tl::`.
NATIVE_NAME = re.compile(r"\b[A-Za-z_]\w*::")
DOTTED = re.compile(r"(?<![\w./-])([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)+)")
FILE_SUFFIXES = {"md", "py", "json", "urdf", "stl", "obj", "ply", "dae", "off", "txt", "log", "pid", "so", "png",
                 "cpp", "hpp", "h", "sh", "toml"}


def read(page):
    with open(os.path.join(GUIDES, page), encoding="utf-8") as f:
        return f.read()


def split_fences(text):
    """(python blocks as (first line, code), the text outside every fenced block)."""
    blocks, prose, fence = [], [], None
    for number, line in enumerate(text.splitlines(keepends=True), 1):
        stripped = line.strip()
        if fence is None and stripped.startswith("```"):
            fence = (stripped[3:].strip(), number + 1, [])
        elif fence is not None and stripped == "```":
            if fence[0] == "python":
                blocks.append((fence[1], "".join(fence[2])))
            fence = None
        elif fence is not None:
            fence[2].append(line)
        else:
            prose.append(line)
    return blocks, "".join(prose)


@pytest.mark.parametrize("page", PAGES)
def test_examples_run(page, tmp_path, build_dir):
    blocks, _ = split_fences(read(page))
    assert blocks, "%s has no ```python block" % page
    assert blocks[0][0] < 20, "%s does not open with its examples" % page
    # From an empty folder of the user's own, beside the examples' data.
    os.symlink(os.path.join(ROOT, "examples"), tmp_path / "examples")
    code = "BLOCKS = %r\nPAGE = %r\n%s" % (blocks, "docs/guide/" + page, RUNNER)
    result = run_python(code, env={"MPLBACKEND": "Agg", "PYTHONPATH": build_dir}, cwd=str(tmp_path))
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]


def resolve(dotted):
    """The object a dotted name of the module names ("Frame.euler", "robots.CustomRobot.joint_names"), or an
    explanation of why it names nothing; None when it is not a name of the module at all."""
    import morvek

    parts = dotted.split(".")
    if parts[0] == "morvek":
        parts = parts[1:]
    scopes = [morvek, morvek.robots, morvek.exceptions, morvek.drivers]
    if parts and parts[0] in ("robots", "exceptions", "drivers"):
        scopes, parts = [getattr(morvek, parts[0])], parts[1:]
    if not parts or not parts[0][:1].isupper():
        return None
    owner = next((scope for scope in scopes if hasattr(scope, parts[0])), None)
    if owner is None:
        # A class name of another kind (CamelCase, not a file such as README.md) that the module lacks.
        if re.search(r"[a-z]", parts[0]) and parts[-1] not in FILE_SUFFIXES:
            return "the module has no %s" % parts[0]
        return None
    obj = owner
    for k, part in enumerate(parts):
        if not hasattr(obj, part):
            return "%s has no member %s" % (".".join(parts[:k]), part)
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("page", PAGES)
def test_python_names_only(page):
    text = read(page)
    native = sorted({m.group(0) for m in NATIVE_NAME.finditer(text)})
    assert not native, "%s names another language's classes: %s" % (page, native)
    _, prose = split_fences(text)
    missing = sorted({"%s (%s)" % (name, found) for name in DOTTED.findall(prose)
                      for found in [resolve(name)] if isinstance(found, str)})
    assert not missing, "%s names members the module lacks: %s" % (page, missing)
