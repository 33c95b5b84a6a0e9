"""Memory of the Studio relay (`morvek.start_studio_daemon`) under peers that
hold messages, beside a plain Python relay on the `websockets` package, on loopback.

    make build && .venv/bin/python bench/relay_memory_bench.py [--peers N] [--megabytes M]
        [--build-dir DIR ...]

One library client sends N distinct messages of M MiB (default 60 of 10 MiB) to
one studio peer that reads everything. Before each message one more attacker
connects:
- stalled reader: a studio peer that completes its handshake and never reads,
  so the message just sent is pinned in the relay for it;
- partial sender: a library client that sends the first part of a compressed
  message (about 10 KB that inflate to M MiB) and never the rest.
Printed per attack and relay: the resident size at start, its peak (VmHWM),
what stays while the attackers are connected, after they have gone, and how
many messages the reading peer got. Each `--build-dir` adds the relay of that
build (the module of an earlier commit, say) as a row of its own.
"""
import argparse
import os
import sys
import time

from websockets.sync.client import connect

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from daemon_helpers import partial_sender, resident_mib, stalled_reader  # noqa: E402
from relay_bench import BUILD_DIR, free_port, start_morvek_relay, start_python_relay, wait_listening  # noqa: E402

ATTACKS = {"stalled reader": stalled_reader, "partial sender": partial_sender}


def settle(pid, seconds=1.0):
    """The resident size after a moment's pause."""
    time.sleep(seconds)
    return resident_mib(pid)[0]


def run(port, pid, attacker, peers, size):
    start = settle(pid, 0.5)
    reader = connect("ws://127.0.0.1:%d/reader" % port, max_size=None, open_timeout=10)
    library = connect("ws://127.0.0.1:%d/library" % port, max_size=None, open_timeout=10,
                      compression=None)
    attackers, received = [], 0
    try:
        for i in range(peers):
            attackers.append(attacker(port, size))
            message = bytes([i % 256]) * size
            library.send(message)
            try:
                received += reader.recv(timeout=30) == message
            except TimeoutError:
                pass
        connected = settle(pid)
    finally:
        for peer in attackers:
            peer.close()
    left = settle(pid, 2.0)
    reader.close()
    library.close()
    return {"start": start, "peak": resident_mib(pid)[1], "connected": connected, "left": left,
            "received": received}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peers", type=int, default=60)
    parser.add_argument("--megabytes", type=int, default=10)
    parser.add_argument("--build-dir", action="append", default=[],
                        help="also measure the relay of this build (repeatable)")
    args = parser.parse_args()
    size = args.megabytes * 1024 * 1024

    relays = ([("morvek", BUILD_DIR)] +
              [("morvek " + os.path.join(*os.path.normpath(d).split(os.sep)[-2:]), d)
               for d in args.build_dir] + [("python", None)])
    print("relay memory (MiB): %d attackers, each holding a distinct %d MiB message; "
          "one reading peer" % (args.peers, args.megabytes))
    print("%-16s %-24s %6s %6s %10s %6s %9s" % ("attack", "relay", "start", "peak", "connected",
                                                 "left", "received"))
    for attack, attacker in ATTACKS.items():
        for name, build_dir in relays:
            port = free_port()
            state_dir = os.path.join(BUILD_DIR, "bench-relay-memory-state-%d" % port)
            os.makedirs(state_dir, exist_ok=True)
            cpus = os.sched_getaffinity(0)
            child = (start_morvek_relay(port, state_dir, cpus, build_dir) if build_dir
                     else start_python_relay(port, cpus))
            try:
                wait_listening(port, child)
                result = run(port, child.pid, attacker, args.peers, size)
            finally:
                child.kill()
                child.wait()
            print("%-16s %-24s %6.0f %6.0f %10.0f %6.0f %6d/%d" % (
                attack, name, result["start"], result["peak"], result["connected"], result["left"],
                result["received"], args.peers))


if __name__ == "__main__":
    main()
