"""The telemetry uploader against a local HTTPS server with a throw-away
certificate. The uploader runs in `telemetry_probe`, which sets the URL and
shortens the waits; the module's own entry is run where the defaults matter."""
import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time

import pytest

from daemon_helpers import run_daemon
from helpers import free_port, memory_cap

# The uploader's child process may take at most this much memory.
PROBE_MEMORY_MIB = 512

LINES = ['{"motion": 1, "ms": 0.8}', '{"motion": 2, "ms": 1.1}']


def make_certificate(directory, name, alt_names):
    key, cert = directory / (name + ".key"), directory / (name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=" + alt_names, "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    return cert, key


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    return {"good": make_certificate(directory, "localhost", "DNS:localhost,IP:127.0.0.1"),
            "wrong-host": make_certificate(directory, "elsewhere", "DNS:elsewhere.example")}


class Server:
    """An HTTPS server on loopback (plain HTTP without a certificate) that
    records requests and answers with `status`; `during_request` runs before
    the answer is sent."""

    def __init__(self, cert, key):
        self.status = 200
        self.requests = []
        self.during_request = None
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_PUT(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                server.requests.append((time.monotonic(), self.path, dict(self.headers), body))
                if server.during_request:
                    server.during_request()
                self.send_response(server.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        scheme = "http"
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(str(cert), str(key))
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.url = "%s://127.0.0.1:%d" % (scheme, self.httpd.server_address[1])
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture(params=["good"])
def server(request, certificates):
    instance = Server(*certificates[request.param])
    yield instance
    instance.close()


@pytest.fixture
def state(tmp_path):
    directory = tmp_path / "state"
    directory.mkdir()
    return directory


def upload(build_dir, state, url, certificates, quiet_ms=50, poll_ms=10, deadline_ms=20000,
           trust=True, timeout=60):
    env, preexec = memory_cap(PROBE_MEMORY_MIB)
    env.pop("SSL_CERT_DIR", None)
    if trust:
        env["SSL_CERT_FILE"] = str(certificates["good"][0])
    else:
        env.pop("SSL_CERT_FILE", None)
    probe = os.path.join(build_dir, "telemetry_probe")
    out = subprocess.run([probe, url, str(quiet_ms), str(poll_ms), str(deadline_ms), "telemetry",
                          str(state)],
                         capture_output=True, env=env, preexec_fn=preexec, timeout=timeout,
                         check=True).stdout
    return out.decode().strip()


def write_log(state, text, mode="w"):
    with open(state / "telemetry.log", mode, newline="") as f:
        f.write(text)


def read_log(state):
    with open(state / "telemetry.log", newline="") as f:
        return f.read()


@pytest.mark.parametrize("status, result", [(200, 0), (201, -1), (204, -1), (500, -1)])
def test_upload_and_status(build_dir, state, server, certificates, status, result):
    log = "\n" + LINES[0] + "\n\n" + LINES[1] + "\n"
    write_log(state, log)
    server.status = status
    assert upload(build_dir, state, server.url, certificates) == "result %d" % result
    (_, path, headers, body), = server.requests
    assert path == "/v1/log/plan"
    assert headers["Content-Type"] == "application/json"
    assert json.loads(body) == [json.loads(line) for line in LINES]
    assert read_log(state) == ("" if status == 200 else log)


def test_closed_port_fails_and_keeps_the_log(build_dir, state, certificates):
    write_log(state, LINES[0] + "\n")
    url = "https://127.0.0.1:%d" % free_port()
    assert upload(build_dir, state, url, certificates) == "result -1"
    assert read_log(state) == LINES[0] + "\n"


@pytest.mark.parametrize("server, trust", [("good", False), ("wrong-host", True)],
                         indirect=["server"])
def test_certificate_is_verified(build_dir, state, server, certificates, trust):
    write_log(state, LINES[0] + "\n")
    assert upload(build_dir, state, server.url, certificates, trust=trust) == "result -1"
    assert server.requests == []
    assert read_log(state) == LINES[0] + "\n"


def test_plain_http_url_is_never_used(build_dir, state, certificates):
    plain = Server(None, None)
    try:
        write_log(state, LINES[0] + "\n")
        assert upload(build_dir, state, plain.url, certificates) == "result -1"
    finally:
        plain.close()
    assert plain.requests == []
    assert read_log(state) == LINES[0] + "\n"


def test_empty_log_uploads_an_empty_array(build_dir, state, server, certificates):
    write_log(state, " \n\t\n")
    assert upload(build_dir, state, server.url, certificates) == "result 0"
    assert server.requests[0][3] == b"[]"
    assert read_log(state) == ""


def test_large_log_is_sent_without_waiting(build_dir, state, server, certificates):
    line = json.dumps({"pad": "x" * 1000})
    write_log(state, (line + "\n") * 530)  # just over 512 KiB
    start = time.monotonic()
    assert upload(build_dir, state, server.url, certificates,
                  quiet_ms=600000, poll_ms=600000) == "result 0"
    assert time.monotonic() - start < 30
    assert len(json.loads(server.requests[0][3])) == 530


def test_upload_waits_for_the_quiet_period(build_dir, state, server, certificates):
    write_log(state, "0\n")
    appended = []

    def writer():
        for i in range(1, 8):
            time.sleep(0.15)
            write_log(state, "%d\n" % i, "a")
            appended.append(time.monotonic())

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        assert upload(build_dir, state, server.url, certificates,
                      quiet_ms=1000, poll_ms=20) == "result 0"
    finally:
        thread.join()
    sent_at, _, _, body = server.requests[0]
    assert json.loads(body) == list(range(8))
    assert sent_at - appended[-1] >= 0.95


def test_lines_appended_during_the_upload_are_kept(build_dir, state, server, certificates):
    write_log(state, LINES[0] + "\n")
    server.during_request = lambda: write_log(state, LINES[1] + "\n", "a")
    assert upload(build_dir, state, server.url, certificates) == "result 0"
    assert json.loads(server.requests[0][3]) == [json.loads(LINES[0])]
    assert read_log(state) == LINES[1] + "\n"


def test_text_after_a_nul_byte_is_kept_without_the_nuls(build_dir, state, server, certificates):
    write_log(state, LINES[0] + "\n\0\0\0" + LINES[1] + "\n")
    assert upload(build_dir, state, server.url, certificates) == "result 0"
    assert json.loads(server.requests[0][3]) == [json.loads(LINES[0])]
    assert read_log(state) == LINES[1] + "\n"


def test_module_entry_uses_the_built_in_placeholder_url(build_dir, state):
    # The default API URL names no real host: the upload fails, the log stays.
    write_log(state, "1\n" * (300 * 1024))  # over 512 KiB: no quiet period
    outcome, _ = run_daemon(build_dir, "start_telemetry_daemon", ["x", str(state)], timeout=120)
    assert outcome == "result -1"
    assert read_log(state) == "1\n" * (300 * 1024)


def rewrite_in_place(state, text):
    with open(state / "telemetry.log", "r+", newline="") as f:  # same file, new content
        f.truncate(0)
        f.write(text)


def replace_file(state, text):
    (state / "telemetry.log").unlink()
    write_log(state, text)


@pytest.mark.parametrize("change", [rewrite_in_place, replace_file])
def test_log_rewritten_during_the_upload_is_left_alone(build_dir, state, server, certificates,
                                                       change):
    write_log(state, '{"a":1}\n{"b":2}\n')
    rewritten = "".join('{"r":%d}\n' % i for i in range(1, 5))
    server.during_request = lambda: change(state, rewritten)
    assert upload(build_dir, state, server.url, certificates) == "result 0"
    assert read_log(state) == rewritten


class RawTlsServer:
    """Answers each connection once with `answer(connection)` on loopback;
    the handler runs for at most `limit` seconds."""

    def __init__(self, certificates, answer, limit=10):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*map(str, certificates["good"]))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(limit)
        self.url = "https://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.requests = 0

        def serve():
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            with context.wrap_socket(raw, server_side=True) as connection:
                connection.settimeout(limit)
                try:
                    read_request(connection)
                    self.requests += 1
                    answer(connection, time.monotonic() + limit)
                except OSError:
                    pass

        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()

    def close(self):
        self.listener.close()
        self.thread.join(15)


def read_request(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        data += connection.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(body) < length:
        body += connection.recv(65536)


def huge_body(connection, until):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n")
    chunk = b"x" * 65536
    while time.monotonic() < until:  # keeps sending until the client goes away
        connection.sendall(chunk)


def trickle(connection, until):
    for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n":
        if time.monotonic() >= until:
            return
        connection.sendall(bytes([byte]))
        time.sleep(0.2)


def test_response_body_is_not_read(build_dir, state, certificates):
    write_log(state, LINES[0] + "\n")
    server = RawTlsServer(certificates, huge_body)
    try:
        start = time.monotonic()
        assert upload(build_dir, state, server.url, certificates) == "result 0"
        assert time.monotonic() - start < 5
    finally:
        server.close()
    assert read_log(state) == ""


def silent(connection, until):
    """Answers nothing, until the client hangs up (or the handler's limit)."""
    connection.settimeout(max(until - time.monotonic(), 0.001))
    while connection.recv(65536):
        pass


@pytest.mark.parametrize("answer", [trickle, silent], ids=["trickling", "silent"])
def test_upload_is_broken_off_at_its_deadline(build_dir, state, certificates, answer):
    write_log(state, LINES[0] + "\n")
    server = RawTlsServer(certificates, answer)
    try:
        start = time.monotonic()
        assert upload(build_dir, state, server.url, certificates, deadline_ms=500) == "result -1"
        elapsed = time.monotonic() - start
    finally:
        server.close()
    assert server.requests == 1
    assert 0.4 < elapsed < 5
    assert read_log(state) == LINES[0] + "\n"


def head_of(size):
    """A 200 answer whose header lines take about `size` bytes."""
    def answer(connection, until):
        lines = b"".join(b"X-Pad-%05d: %s\r\n" % (i, b"a" * 1000) for i in range(size // 1014))
        connection.sendall(b"HTTP/1.1 200 OK\r\n" + lines + b"Content-Length: 0\r\n\r\n")
    return answer


def endless_head(connection, until):
    connection.sendall(b"HTTP/1.1 200 OK\r\n")
    lines = b"X-Pad: %s\r\n" % (b"a" * 1000) * 64
    while time.monotonic() < until:  # until the client goes away
        connection.sendall(lines)


@pytest.mark.parametrize("answer, result", [(head_of(48 * 1024), "result 0"),
                                            (endless_head, "result -1")],
                         ids=["48-KiB-head", "endless-head"])
def test_response_head_is_bounded(build_dir, state, certificates, answer, result):
    # The uploader's memory is capped: endless header lines would take it past the cap.
    write_log(state, LINES[0] + "\n")
    server = RawTlsServer(certificates, answer)
    try:
        start = time.monotonic()
        assert upload(build_dir, state, server.url, certificates) == result
        assert time.monotonic() - start < 8  # the cap, not the 20 s deadline, ended it
    finally:
        server.close()
    assert read_log(state) == ("" if result == "result 0" else LINES[0] + "\n")


# --- the log's entry in the state directory -------------------------------------

def outside_link(state, outside):
    os.symlink(outside / "notes.txt", state / "telemetry.log")


def dangling_link(state, outside):
    os.symlink(outside / "created.txt", state / "telemetry.log")


def link_to_outside_directory(state, outside):
    os.symlink(outside, state / "telemetry.log")


def directory_with_contents(state, outside):
    (state / "telemetry.log").mkdir()
    (state / "telemetry.log" / "x").write_text("x")


def empty_directory(state, outside):
    (state / "telemetry.log").mkdir()


def fifo(state, outside):
    os.mkfifo(state / "telemetry.log")


# Each entry: not uploaded, nothing outside read or changed; what stays at the log path.
@pytest.mark.parametrize("make, stays", [
    (outside_link, False),
    (dangling_link, False),
    (link_to_outside_directory, False),
    (directory_with_contents, True),
    (empty_directory, False),
    (fifo, False),
])
def test_log_that_is_not_a_regular_file_is_neither_read_nor_changed(build_dir, tmp_path, state, server,
                                                                    certificates, make, stays):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "notes.txt").write_text(LINES[0] + "\n")
    make(state, outside)
    assert upload(build_dir, state, server.url, certificates) == "result -1"
    assert server.requests == []
    assert sorted(os.listdir(outside)) == ["notes.txt"]
    assert (outside / "notes.txt").read_text() == LINES[0] + "\n"
    assert os.path.lexists(state / "telemetry.log") == stays
    if stays:
        assert os.listdir(state / "telemetry.log") == ["x"]


# --- records split by the size trigger ---------------------------------------------

PAD = json.dumps({"pad": "x" * 1000})
BIG = (PAD + "\n") * 530  # just over 512 KiB: sent without waiting for the quiet period


@pytest.mark.parametrize("log, appended, sent, left", [
    # The writer is still writing the last line: it stays, and is whole once the writer is done.
    (BIG + '{"b":', '2}\n', BIG, '{"b":2}\n'),
    (BIG, "", BIG, ""),
    # No complete line at all: the whole log goes once it has been quiet.
    ("x" * 600000, "", "x" * 600000, ""),
    # Quiet and small: the last line is complete even without its line feed.
    ('{"a":1}\n{"b":2}', "", '{"a":1}\n{"b":2}', ""),
], ids=["unfinished-last-line", "complete-lines", "no-line-feed", "quiet-log"])
def test_size_trigger_sends_complete_lines_only(build_dir, state, server, certificates, log, appended, sent,
                                                left):
    write_log(state, log)
    server.during_request = lambda: write_log(state, appended, "a")
    assert upload(build_dir, state, server.url, certificates, quiet_ms=300, poll_ms=20) == "result 0"
    (_, _, _, body), = server.requests
    assert body.decode() == "[" + ",".join(sent.strip().split("\n")) + "]"
    assert read_log(state) == left
