"""Running the daemon functions of the real module in child processes."""
import base64
import http.client
import os
import re
import socket
import struct
import subprocess
import sys
import time
import zlib

from helpers import memory_cap

# Every daemon runs in a child process that may take at most this much memory.
DAEMON_MEMORY_MIB = 1024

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


def daemon_env(**settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVEK_STUDIO_")}
    env.update({k: str(v) for k, v in settings.items()})
    return env


def start_daemon(build_dir, function, argv, env=None, cwd=None, memory_mib=DAEMON_MEMORY_MIB):
    """Starts `morvek.<function>()` with `sys.argv = argv` in a child process
    that may take at most `memory_mib` MiB."""
    code = CHILD.format(build_dir=build_dir, argv=argv, function=function)
    env, preexec = memory_cap(memory_mib, env or daemon_env())
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=cwd, preexec_fn=preexec)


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


class RawWebSocket:
    """A minimal WebSocket client on a plain socket that offers
    permessage-deflate (or the extension `offer`) and reports, per message
    received, whether its first frame had the compression bit (RSV1) set."""

    def __init__(self, port, path, timeout=10, offer="permessage-deflate", expect_deflate=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Extensions: %s\r\n\r\n"
                           % (path, port, key, offer)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise EOFError("closed during the handshake")
            head += chunk
        self.response = head.decode("latin-1")
        assert self.response.startswith("HTTP/1.1 101"), self.response
        assert ("permessage-deflate" in self.response.lower()) == expect_deflate, self.response

    def extensions(self):
        """The answer's Sec-WebSocket-Extensions header, "" without one."""
        found = re.search(r"(?im)^sec-websocket-extensions:\s*(.*?)\s*$", self.response)
        return found.group(1) if found else ""

    def _exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(min(n - len(data), 1 << 20))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return bytes(data)

    def recv(self):
        """Returns (compressed, opcode, payload) of the next data message."""
        compressed, opcode, parts = None, None, []
        while True:
            first, second = self._exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._exact(8))[0]
            payload = self._exact(length)  # server frames are not masked
            frame_opcode = first & 0x0F
            if frame_opcode >= 0x8:
                continue  # control frame (ping) in between
            if compressed is None:
                compressed, opcode = bool(first & 0x40), frame_opcode
            parts.append(payload)
            if first & 0x80:
                break
        payload = b"".join(parts)
        if compressed:
            payload = zlib.decompressobj(-15).decompress(payload + b"\x00\x00\xff\xff")
        return compressed, opcode, payload

    def send_frame(self, payload, opcode=2, fin=True, compressed=False):
        """Sends one masked frame as it is (`compressed` sets RSV1)."""
        mask = os.urandom(4)
        length = len(payload)
        first = (0x80 if fin else 0) | (0x40 if compressed else 0) | opcode
        if length < 126:
            head = struct.pack("!BB", first, 0x80 | length)
        elif length < 65536:
            head = struct.pack("!BBH", first, 0x80 | 126, length)
        else:
            head = struct.pack("!BBQ", first, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def close(self):
        self.sock.close()


def stalled_reader(port, size):
    """A studio peer that never reads: each message queued for it stays."""
    return RawWebSocket(port, "/stalled")


def partial_sender(port, size):
    """A library client that sends the first part of a compressed message of
    `size` bytes (a few KB that inflate to nearly all of it) and never the rest."""
    peer = RawWebSocket(port, "/library")
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    part = deflate.compress(b"\0" * (size - 100)) + deflate.flush(zlib.Z_SYNC_FLUSH)
    peer.send_frame(part, fin=False, compressed=True)
    return peer


def resident_mib(pid):
    """Resident and peak resident size of a process, MiB."""
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024
