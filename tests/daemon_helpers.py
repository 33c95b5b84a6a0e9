"""Running the daemon functions of the real module in child processes."""
import http.client
import os
import re
import socket
import subprocess
import sys
import time

LISTEN_FAILURE = b"\x1b[1;31m[morvek.studio] Could not open port for server. Is it already running?\x1b[0m"

CHILD = r"""
import sys
sys.path.insert(0, {build_dir!r})
import morvek
sys.argv = {argv!r}
try:
    result = morvek.{function}()
except BaseException as error:
    print("raised %s: %s" % (type(error).__name__, error), flush=True)
else:
    print("result %d" % result, flush=True)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def daemon_env(**settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVEK_STUDIO_")}
    env.update({k: str(v) for k, v in settings.items()})
    return env


def start_daemon(build_dir, function, argv, env=None, cwd=None):
    """Starts `morvek.<function>()` with `sys.argv = argv` in a child process."""
    code = CHILD.format(build_dir=build_dir, argv=argv, function=function)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env or daemon_env(), cwd=cwd)


def run_daemon(build_dir, function, argv, env=None, cwd=None, timeout=60):
    """Runs a daemon function to its end; returns its outcome ("result <n>" or
    "raised <type>: <text>") and the whole standard output. The log worker
    writes to the same pipe from its own thread, so the outcome is searched
    for rather than expected on a line of its own."""
    child = start_daemon(build_dir, function, argv, env, cwd)
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    outcome = re.findall(rb"(?:result -?\d+|raised [^\n\x1b]*)", out)
    assert outcome, (out, err)
    return outcome[-1].decode(), out


def ping(port, method="HEAD", host="127.0.0.1", timeout=2):
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request(method, "/ping")
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


class RelayProcess:
    """A relay daemon serving in a child process until `stop`."""

    def __init__(self, build_dir, state_dir, port, args=(), port_text=None, **settings):
        self.port = port
        env = daemon_env(MORVEK_STUDIO_PORT=port if port_text is None else port_text, **settings)
        self.child = start_daemon(build_dir, "start_studio_daemon",
                                  ["relay", str(state_dir), *args], env)

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.child.poll() is not None:
                out, err = self.child.communicate()
                raise AssertionError("relay ended: %r %r" % (out, err))
            try:
                if ping(self.port, timeout=1)[0] == 200:
                    return self
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("relay did not answer on port %d" % self.port)

    def running(self):
        return self.child.poll() is None

    def stop(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.communicate(timeout=10)
