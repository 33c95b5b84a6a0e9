"""The daemon entry functions and the Studio relay, run in child processes
against real WebSocket clients on loopback."""
import os
import re
import socket
import time

import pytest
from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatus
from websockets.sync.client import connect

import morvek
from daemon_helpers import (LISTEN_FAILURE, RawWebSocket, RelayProcess, daemon_env, partial_sender, ping,
                            resident_mib, run_daemon, stalled_reader)
from helpers import free_port

FUNCTIONS = ["start_studio_daemon", "start_telemetry_daemon"]
PID_FILES = {"start_studio_daemon": "studio.pid", "start_telemetry_daemon": "telemetry.pid"}
MAX_MESSAGE = 10 * 1024 * 1024


@pytest.fixture
def relay(build_dir, tmp_path):
    started = []

    def start(*args, port_text=None, **settings):
        state = tmp_path / ("state%d" % len(started))
        state.mkdir()
        port = free_port()
        process = RelayProcess(build_dir, state, port, args,
                               port_text=None if port_text is None else port_text % port,
                               **settings)
        started.append(process)
        return process.wait_ready()

    yield start
    for process in started:
        process.stop()


def client(port, path, **options):
    options.setdefault("open_timeout", 10)
    options.setdefault("close_timeout", 2)
    options.setdefault("max_size", None)
    return connect("ws://127.0.0.1:%d%s" % (port, path), **options)


def assert_refused(port, path, **options):
    with pytest.raises((InvalidHandshake, EOFError, OSError)):
        client(port, path, **options).close()


# --- entry functions ---------------------------------------------------------

@pytest.mark.parametrize("function", FUNCTIONS)
def test_entry_function_signature_without_docstring(function):
    assert getattr(morvek, function).__doc__ == function + "() -> int\n"


@pytest.mark.parametrize("function", FUNCTIONS)
def test_without_state_directory_returns_minus_one_and_touches_nothing(build_dir, tmp_path,
                                                                       function):
    assert run_daemon(build_dir, function, ["only"], cwd=tmp_path)[0] == "result -1"
    assert run_daemon(build_dir, function, [], cwd=tmp_path)[0] == "result -1"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("item", [5, None, 1.5])
def test_non_string_argv_item_raises_runtime_error_before_any_file(build_dir, tmp_path,
                                                                   function, item):
    outcome, _ = run_daemon(build_dir, function, ["x", str(tmp_path), item])
    assert outcome.startswith("raised RuntimeError: Unable to cast Python instance")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("as_bytes", [False, True])
def test_live_pid_file_refuses_with_one(build_dir, tmp_path, function, as_bytes):
    pid_file = tmp_path / PID_FILES[function]
    pid_file.write_text(" %d\n" % os.getpid())  # this test process is alive
    argv = ["x", str(tmp_path)]
    if as_bytes:
        argv = [os.fsencode(item) for item in argv]
    assert run_daemon(build_dir, function, argv)[0] == "result 1"
    assert pid_file.read_text() == " %d\n" % os.getpid()


COMPONENTS = {"start_studio_daemon": "studio", "start_telemetry_daemon": "telemetry"}


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("as_bytes", [False, True])
def test_state_directory_holding_a_nul_is_refused(build_dir, tmp_path, function, as_bytes):
    # Cut at the NUL, the path would name another directory ("sub").
    (tmp_path / "sub").mkdir()
    argv = ["x", "sub\0/../../x"]
    if as_bytes:
        argv = [os.fsencode(item) for item in argv]
    outcome, out = run_daemon(build_dir, function, argv, cwd=tmp_path)
    assert outcome == "result 1"
    assert ("\x1b[1;31m[morvek.%s] State directory refused: its path holds a NUL character.\x1b[0m"
            % COMPONENTS[function]).encode() in out
    assert os.listdir(tmp_path / "sub") == []


def outside_link(pid_file, outside):
    os.symlink(outside / "notes.txt", pid_file)


def dangling_link(pid_file, outside):
    os.symlink(outside / "created.txt", pid_file)


def fifo(pid_file, outside):
    os.mkfifo(pid_file)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("make", [outside_link, dangling_link, fifo])
def test_pid_file_that_is_not_a_regular_file_is_replaced(build_dir, tmp_path, function, make):
    state, outside = tmp_path / "state", tmp_path / "outside"
    state.mkdir()
    outside.mkdir()
    (outside / "notes.txt").write_text(str(os.getpid()))  # a live pid: followed, it would refuse
    make(state / PID_FILES[function], outside)
    with socket.socket() as holder:  # occupied port: the relay returns after the guard
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        env = daemon_env(MORVEK_STUDIO_PORT=holder.getsockname()[1])
        if function == "start_telemetry_daemon":
            (state / "telemetry.log").write_text("1\n" * (300 * 1024))  # over 512 KiB: no quiet period
        outcome, out = run_daemon(build_dir, function, ["x", str(state)], env, timeout=120)
    if function == "start_studio_daemon":
        assert (outcome, LISTEN_FAILURE in out) == ("result 1", True)  # past the guard
    else:
        assert outcome == "result -1"  # the placeholder URL: past the guard, the upload failed
    pid_file = state / PID_FILES[function]
    assert not pid_file.is_symlink() and pid_file.read_text().isdigit()
    assert os.listdir(outside) == ["notes.txt"]
    assert (outside / "notes.txt").read_text() == str(os.getpid())


# --- relay: start-up and listening --------------------------------------------

def test_second_relay_on_the_same_state_directory_is_refused(build_dir, tmp_path):
    first = RelayProcess(build_dir, tmp_path, free_port())
    try:
        first.wait_ready()
        pid = (tmp_path / "studio.pid").read_text()
        env = daemon_env(MORVEK_STUDIO_PORT=free_port())
        assert run_daemon(build_dir, "start_studio_daemon", ["x", str(tmp_path)], env)[0] == \
            "result 1"
        assert (tmp_path / "studio.pid").read_text() == pid == str(first.child.pid)
    finally:
        first.stop()


def test_listen_failure_logs_the_red_line_and_returns_one(build_dir, tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        env = daemon_env(MORVEK_STUDIO_PORT=holder.getsockname()[1])
        outcome, out = run_daemon(build_dir, "start_studio_daemon",
                                    ["x", str(tmp_path), "--close-automatically"], env)
    assert outcome == "result 1"
    assert LISTEN_FAILURE in out


def test_second_relay_on_the_same_port_fails_instead_of_sharing_it(build_dir, tmp_path, relay):
    first = relay()
    env = daemon_env(MORVEK_STUDIO_PORT=first.port)
    outcome, out = run_daemon(build_dir, "start_studio_daemon", ["x", str(tmp_path)], env)
    assert (outcome, LISTEN_FAILURE in out) == ("result 1", True)
    assert ping(first.port)[0] == 200


@pytest.mark.parametrize("value", ["0", "70000", "-1", "74304"])
def test_port_outside_the_tcp_range_takes_the_listen_failure_path(build_dir, tmp_path, value):
    # 74304 is 8768 + 65536: no truncation onto a 16-bit port.
    env = daemon_env(MORVEK_STUDIO_PORT=value)
    outcome, out = run_daemon(build_dir, "start_studio_daemon", ["x", str(tmp_path)], env)
    assert (outcome, LISTEN_FAILURE in out) == ("result 1", True)


def test_port_with_trailing_letters_is_used(relay):
    server = relay(port_text=" %dabc")
    assert ping(server.port)[0] == 200


def test_loopback_only_by_default(relay):
    server = relay()
    assert ping(server.port, host="127.0.0.1")[0] == 200
    with pytest.raises(OSError):
        ping(server.port, host="127.0.0.2")


def test_host_setting_opts_into_other_addresses(relay):
    server = relay(MORVEK_STUDIO_HOST="0.0.0.0")
    assert ping(server.port, host="127.0.0.2")[0] == 200


def test_unusable_host_setting_takes_the_listen_failure_path(build_dir, tmp_path):
    env = daemon_env(MORVEK_STUDIO_PORT=free_port(), MORVEK_STUDIO_HOST="not-an-address")
    outcome, out = run_daemon(build_dir, "start_studio_daemon", ["x", str(tmp_path)], env)
    assert (outcome, LISTEN_FAILURE in out) == ("result 1", True)


# --- relay: HTTP --------------------------------------------------------------

def test_head_ping_answers_200_with_an_empty_body(relay):
    status, headers, body = ping(relay().port)
    assert (status, headers["Content-Type"], body) == (200, "text/html; charset=utf-8", b"")


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_other_requests_to_ping_are_not_found(relay, method):
    assert ping(relay().port, method=method)[0] == 404


def test_oversized_request_header_is_refused(relay):
    server = relay()
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
        s.sendall(b"HEAD /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 431")


# --- relay: WebSocket routes ----------------------------------------------------

def test_messages_are_forwarded_both_ways_keeping_their_type(relay):
    server = relay()
    studios = [client(server.port, path) for path in ("/", "/studio/any")]
    library = client(server.port, "/library")
    library.send("text from library")
    library.send(b"\x00\xffbinary")
    for studio in studios:
        assert studio.recv(timeout=5) == "text from library"
        assert studio.recv(timeout=5) == b"\x00\xffbinary"
    studios[0].send(b"\x01binary from studio")
    studios[1].send("text from studio")
    assert {library.recv(timeout=5), library.recv(timeout=5)} == \
        {b"\x01binary from studio", "text from studio"}
    for connection in studios + [library]:
        connection.close()


def test_permessage_deflate_is_negotiated_without_context_takeover(relay):
    with client(relay().port, "/") as studio:
        extensions = studio.response.headers["Sec-WebSocket-Extensions"]
    assert extensions.startswith("permessage-deflate")
    assert "server_no_context_takeover" in extensions
    assert "client_no_context_takeover" in extensions


def test_library_client_is_refused_until_a_studio_peer_is_connected(relay):
    server = relay()
    assert_refused(server.port, "/library")
    studio = client(server.port, "/")
    library = client(server.port, "/library")
    library.send("hello")
    assert studio.recv(timeout=5) == "hello"
    # The library client stays when the last studio peer leaves.
    studio.close()
    time.sleep(0.2)
    library.send("to nobody")
    library.ping().wait(5)
    late = client(server.port, "/")
    library.send("again")
    assert late.recv(timeout=5) == "again"
    late.close()
    library.close()


def test_studio_messages_without_library_clients_go_nowhere(relay):
    with client(relay().port, "/") as studio:
        studio.send("nobody listens")
        studio.ping().wait(5)


def test_message_over_the_limit_closes_that_connection_only(relay):
    server = relay()
    studio = client(server.port, "/")
    library = client(server.port, "/library")
    payload = b"x" * MAX_MESSAGE
    library.send(payload)
    assert studio.recv(timeout=30) == payload
    library.send(payload + b"y")
    with pytest.raises(ConnectionClosed) as closed:
        library.recv(timeout=30)
    assert closed.value.rcvd.code == 1009
    other = client(server.port, "/library")
    other.send("still serving")
    assert studio.recv(timeout=5) == "still serving"
    other.close()
    studio.close()


@pytest.mark.parametrize("origin, setting, accepted", [
    (None, None, True),
    ("http://localhost:5173", None, True),
    ("https://127.0.0.1", None, True),
    ("http://[::1]:8080", None, True),
    ("http://evil.example", None, False),
    ("null", None, False),
    ("http://evil.example", "http://other.example, http://evil.example", True),
    ("http://evil.example", "*", True),
])
def test_browser_origins_are_checked(relay, origin, setting, accepted):
    settings = {} if setting is None else {"MORVEK_STUDIO_ORIGINS": setting}
    server = relay(**settings)
    options = {} if origin is None else {"origin": origin}
    if accepted:
        client(server.port, "/", **options).close()
    else:
        with pytest.raises(InvalidStatus) as refused:
            client(server.port, "/", **options)
        assert refused.value.response.status_code == 403


@pytest.mark.parametrize("attacker", [stalled_reader, partial_sender])
def test_peers_cannot_hold_messages_past_the_total_bound(relay, attacker):
    # 25 attackers, each holding a distinct 10 MiB message without a total. The
    # reading peer gets every message, and the memory goes back once they leave.
    server = relay()
    pid = server.child.pid
    start, _ = resident_mib(pid)
    reader = client(server.port, "/reader")
    library = client(server.port, "/library", compression=None)
    attackers, received = [], 0
    try:
        for i in range(25):
            attackers.append(attacker(server.port, MAX_MESSAGE))
            message = bytes([i]) * MAX_MESSAGE
            library.send(message)
            received += reader.recv(timeout=30) == message
        _, peak = resident_mib(pid)
    finally:
        for peer in attackers:
            peer.close()
    assert received == 25
    assert peak - start < 150  # 64 MiB held at most, besides the message in hand
    deadline = time.monotonic() + 10
    while resident_mib(pid)[0] - start >= 24 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert resident_mib(pid)[0] - start < 24
    reader.send("still serving")
    assert library.recv(timeout=5) == "still serving"
    reader.close()
    library.close()


@pytest.mark.parametrize("receiver_path, sender_path", [("/", "/library"), ("/library", "/")],
                         ids=["to-studio", "to-library"])
def test_only_messages_below_16_kib_are_compressed(relay, receiver_path, sender_path):
    server = relay()
    sizes = [1, 100, 16383, 16384, 100 * 1024, 1024 * 1024]
    pattern = bytes(range(256)) * (1024 * 1024 // 256 + 1)
    if receiver_path == "/library":  # a library client needs a studio peer first
        sender = client(server.port, sender_path, compression=None)
        receiver = RawWebSocket(server.port, receiver_path)
    else:
        receiver = RawWebSocket(server.port, receiver_path)
        sender = client(server.port, sender_path, compression=None)
    try:
        for size in sizes:
            sender.send(pattern[:size])
            compressed, opcode, payload = receiver.recv()
            assert (size, compressed, opcode, payload) == (size, size < 16384, 2, pattern[:size])
    finally:
        receiver.close()
        sender.close()


@pytest.mark.parametrize("offer, window", [
    ("permessage-deflate", None),
    ("permessage-deflate; server_max_window_bits=15", None),
    ("permessage-deflate; server_max_window_bits=9", 9),
    ("permessage-deflate; server_max_window_bits=12; client_max_window_bits", 12),
    # zlib cannot compress within 8 bits: no compression rather than an answer beyond the offer.
    ("permessage-deflate; server_max_window_bits=8", "declined"),
    ("permessage-deflate; server_max_window_bits=008, permessage-deflate", "declined"),
])
def test_deflate_is_answered_within_the_offer(relay, offer, window):
    server = relay()
    receiver = RawWebSocket(server.port, "/", offer=offer, expect_deflate=window != "declined")
    sender = client(server.port, "/library", compression=None)
    try:
        answer = receiver.extensions()
        if window == "declined":
            assert answer == ""
        else:
            assert answer.startswith("permessage-deflate")
            bits = re.search(r"server_max_window_bits=(\d+)", answer)
            assert (int(bits.group(1)) if bits else None) == window
        sender.send(b"a" * 1000)
        compressed, _, payload = receiver.recv()
        assert (compressed, payload) == (window != "declined", b"a" * 1000)
    finally:
        receiver.close()
        sender.close()
