"""The log queue as a Python program sees it: output at exit and after fork."""
import textwrap

import pytest

from helpers import run_python


def run(code, build_dir, **env):
    """Runs code after importing the test hooks as `hooks`; output as bytes."""
    env.setdefault("MORVEK_LOG_LEVEL", None)  # the default threshold unless a test sets one
    script = "import sys\nsys.path.insert(0, %r)\nimport _morvek_testhooks as hooks\n" % build_dir
    return run_python(script + textwrap.dedent(code), env=env, text=False)


def test_records_queued_just_before_exit_are_printed(build_dir):
    result = run("""
        for i in range(500):
            hooks.log_error("studio", "line %d" % i)
        """, build_dir)
    assert result.returncode == 0
    lines = result.stdout.split(b"\n")
    assert lines[-1] == b""
    assert lines[:-1] == [b"\x1b[1;31m[morvek.studio] line %d\x1b[0m" % i for i in range(500)]


@pytest.mark.parametrize("level, printed", [
    ("", [b"\x1b[1;33m[morvek.c] w\x1b[0m", b"\x1b[1;31m[morvek.c] e\x1b[0m"]),
    ("Error", [b"\x1b[1;31m[morvek.c] e\x1b[0m"]),
    ("debug", [b"\x1b[1;33m[morvek.c] w\x1b[0m", b"\x1b[1;31m[morvek.c] e\x1b[0m"]),
])
def test_threshold_from_environment(build_dir, level, printed):
    result = run("""
        import os
        os.environ["MORVEK_LOG_LEVEL"] = "error"  # read once at load: no effect now
        hooks.log_warn("c", "w")
        hooks.log_error("c", "e")
        """, build_dir, MORVEK_LOG_LEVEL=level)
    assert result.stdout.splitlines() == printed


@pytest.mark.parametrize("start", ["os.fork", "multiprocessing"])
def test_forked_child_logs_and_exits(build_dir, start):
    result = run("""
        import os, multiprocessing
        hooks.log_error("parent", "before")

        def child():
            hooks.log_error("child", "hello")

        if %r == "os.fork":
            pid = os.fork()
            if pid == 0:
                child()
                sys.stdout.flush()
                sys.exit(0)  # a normal exit runs the queue's shutdown
            _, status = os.waitpid(pid, 0)
            assert status == 0, status
        else:
            process = multiprocessing.get_context("fork").Process(target=child)
            process.start()
            process.join(30)
            assert process.exitcode == 0, process.exitcode
        hooks.log_error("parent", "after")
        """ % start, build_dir)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert b"\x1b[1;31m[morvek.child] hello\x1b[0m" in lines
    assert lines.count(b"\x1b[1;31m[morvek.parent] before\x1b[0m") == 1
    assert lines[-1] == b"\x1b[1;31m[morvek.parent] after\x1b[0m"


def test_lines_stay_whole_on_unbuffered_output(build_dir):
    # PYTHONUNBUFFERED makes C stdio unbuffered too: a log line must still
    # reach the pipe in one piece while another thread writes to it.
    result = run("""
        import os, threading
        done = threading.Event()

        def noise():
            while not done.is_set():
                os.write(1, b"#\\n")

        thread = threading.Thread(target=noise)
        thread.start()
        for i in range(2000):
            hooks.log_error("c", "line %d" % i)
        import time
        time.sleep(0.2)
        done.set()
        thread.join()
        """, build_dir, PYTHONUNBUFFERED="1")
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.split(b"\n") if line and line != b"#"]
    assert lines == [b"\x1b[1;31m[morvek.c] line %d\x1b[0m" % i for i in range(2000)]
