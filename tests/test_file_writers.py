"""What the library's writers do with what they find at the target path."""
import json
import os
import socket

import pytest

import morvek
from morvek import Intrinsics, Trajectory

WRITERS = {
    "trajectory": (lambda path: Trajectory.from_json(json.dumps({
        "degrees_of_freedom": 1, "duration": 1.0, "times": [0.0, 1.0], "positions": [[0.0], [1.0]],
        "velocities": [[0.0], [0.0]], "accelerations": [[0.0], [0.0]]})).to_json_file(path), "trajectory file"),
    "calibration": (lambda path: Intrinsics(600, 601, 320, 240, 640, 480).save(path), "calibration file"),
}


def fifo(path):
    os.mkfifo(path)


def unix_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


def link_to(target_of):
    def make(path):
        os.symlink(target_of(path.parent), path)
    return make


def made_fifo(folder):
    fifo(folder / "fifo")
    return folder / "fifo"


def regular_file(folder):
    (folder / "target").write_text("kept")
    return folder / "target"


# None: the file is written (a link is replaced, its target left as it was).
@pytest.mark.parametrize("make, reason", [
    pytest.param(lambda path: None, None, id="missing"),
    pytest.param(lambda path: path.write_text("old"), None, id="regular"),
    pytest.param(fifo, "it is not a regular file (a FIFO)", id="fifo"),
    pytest.param(unix_socket, "it is not a regular file (a socket)", id="socket"),
    pytest.param(os.mkdir, "it is a directory", id="directory"),
    pytest.param(link_to(lambda folder: "/dev/null"), "it is a symbolic link to a character device", id="link-dev-null"),
    pytest.param(link_to(made_fifo), "it is a symbolic link to a FIFO", id="link-fifo"),
    pytest.param(link_to(lambda folder: folder), "it is a symbolic link to a directory", id="link-directory"),
    pytest.param(link_to(regular_file), None, id="link-regular"),
    pytest.param(link_to(lambda folder: folder / "nowhere"), None, id="link-dangling"),
])
@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_targets_that_are_not_regular_files_are_refused_before_writing(tmp_path, writer, make, reason):
    write, kind = WRITERS[writer]
    path = tmp_path / "out.json"
    make(path)
    before = os.lstat(path).st_mode if os.path.lexists(path) else None
    if reason is None:
        write(path)
        assert not path.is_symlink() and path.is_file() and path.read_text().startswith("{")
    else:
        with pytest.raises(morvek.MorvekError) as info:
            write(path)
        assert str(info.value).splitlines()[-1].strip() == "cannot save %s '%s': %s" % (kind, path, reason)
        assert os.lstat(path).st_mode == before
    if (tmp_path / "target").exists():
        assert (tmp_path / "target").read_text() == "kept"
    assert not [p for p in os.listdir(tmp_path) if ".tmp-" in p]


# The temporary file beside the target is named after it: near the longest name a folder takes, that name is
# shortened so that it still fits. A name too long for the folder is the system's refusal, named as such.
@pytest.mark.parametrize("length, reason", [
    pytest.param(233, None, id="233"),
    pytest.param(234, None, id="234"),
    pytest.param(255, None, id="255"),
    pytest.param(256, "File name too long", id="256"),
])
@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_targets_of_long_names_are_written(tmp_path, writer, length, reason):
    write, kind = WRITERS[writer]
    path = tmp_path / ("n" * (length - 5) + ".json")
    if reason is None:
        write(path)
        write(path)  # and replaced
        assert path.read_text().startswith("{")
    else:
        with pytest.raises(morvek.MorvekError, match="cannot save %s '.*': %s" % (kind, reason)):
            write(path)
    assert os.listdir(tmp_path) == ([path.name] if reason is None else [])
