"""The front page's quick start runs as written, and every link of the documentation leads somewhere."""
import os
import re

import pytest

from helpers import run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED_DIRS = {".git", ".venv", "node_modules", "__pycache__"}


def quick_start():
    """The first Python block under the README's "Quick start" heading."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Quick start"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_quick_start_runs(tmp_path, build_dir):
    code = quick_start()
    # The block's budget (5 s a plan) leaves room for the sanitized build,
    # where its plans take some tens of times their 20 ms.
    result = run_python(code, env={"MPLBACKEND": "Agg", "PYTHONPATH": build_dir}, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"[0-9.]+ s, [0-9]+ samples\n", result.stdout), result.stdout
    assert (tmp_path / "place.json").stat().st_size > 0
    assert (tmp_path / "place.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def markdown_files():
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build")]
        for name in files:
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def anchors(path):
    """The anchors a renderer gives the headings of a markdown file (lower case, punctuation dropped)."""
    found = set()
    in_code = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                in_code = not in_code
            elif not in_code and line.startswith("#"):
                title = line.lstrip("#").strip().lower()
                found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def links(path):
    in_code = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("```"):
                in_code = not in_code
                continue
            if in_code or line.startswith("    "):
                continue
            for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
                yield number, target


DOCS = sorted(markdown_files())


@pytest.mark.parametrize("path", DOCS, ids=[os.path.relpath(p, ROOT) for p in DOCS])
def test_links_resolve(path):
    broken = []
    for number, target in links(path):
        if re.match(r"[a-z]+:", target):
            continue
        file_part, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if not os.path.exists(resolved):
            broken.append("line %d: %s (no such file)" % (number, target))
        elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
            broken.append("line %d: %s (no such heading)" % (number, target))
    assert not broken, broken
