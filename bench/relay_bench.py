"""Forwarding throughput and latency of the Studio relay (`morvek.start_studio_daemon`)
beside a plain Python relay on the `websockets` package, on loopback.

    make build && .venv/bin/python bench/relay_bench.py [--seconds S] [--deflate]

Both relays run pinned to one core; the native load generator (bench/relay_load.cpp,
built here as the `relay_load` target) runs on the others. One library client sends
to 1 or 10 studio peers with at most 32 KiB (at least one message) unreceived by
the slowest peer, so neither relay has to drop. Throughput counts messages sent by
the library client and delivered to every peer; latency is send-to-receipt with one
message in flight.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD_DIR = os.path.abspath(os.environ.get("MORVEK_BUILD_DIR", os.path.join(ROOT, "build")))
WINDOW_BYTES = 32 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def wait_listening(port, child, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if child.poll() is not None:
            raise RuntimeError("relay ended early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("relay did not listen")


def start_morvek_relay(port, state_dir, cpus, build_dir=BUILD_DIR):
    code = ("import sys; sys.path.insert(0, %r); import morvek; sys.argv = ['relay', %r]; "
            "sys.exit(morvek.start_studio_daemon())" % (build_dir, state_dir))
    env = dict(os.environ, MORVEK_STUDIO_PORT=str(port))
    return subprocess.Popen([sys.executable, "-c", code], env=env, preexec_fn=pinned(cpus))


def start_python_relay(port, cpus):
    return subprocess.Popen([sys.executable, os.path.join(HERE, "py_relay.py"), str(port)],
                            preexec_fn=pinned(cpus))


def load(port, size, peers, seconds, window, deflate, cpus):
    out = subprocess.run([os.path.join(BUILD_DIR, "relay_load"), str(port), str(size), str(peers),
                          str(seconds), str(window), "1" if deflate else "0"],
                         capture_output=True, check=True, timeout=seconds + 60,
                         preexec_fn=pinned(cpus)).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--deflate", action="store_true",
                        help="clients offer permessage-deflate (both relays then compress)")
    args = parser.parse_args()

    subprocess.run([os.path.join(os.path.dirname(sys.executable), "cmake"), "--build", BUILD_DIR,
                    "--target", "relay_load"], check=True, stdout=subprocess.DEVNULL)
    cpus = sorted(os.sched_getaffinity(0))
    relay_cpus, load_cpus = {cpus[0]}, set(cpus[1:]) or {cpus[0]}

    state_dir = os.path.join(BUILD_DIR, "bench-relay-state")
    os.makedirs(state_dir, exist_ok=True)
    relays = {}
    try:
        port = free_port()
        relays["morvek"] = (port, start_morvek_relay(port, state_dir, relay_cpus))
        port = free_port()
        relays["python"] = (port, start_python_relay(port, relay_cpus))
        for port, child in relays.values():
            wait_listening(port, child)

        print("relay throughput, messages/s from one library client to every peer "
              "(deflate %s)" % ("offered" if args.deflate else "off"))
        print("%-22s %14s %14s %8s" % ("case", "morvek", "python", "ratio"))
        for size in (512, 64 * 1024):
            for peers in (1, 10):
                window = max(1, WINDOW_BYTES // size)
                rates = {}
                for name, (port, _) in relays.items():
                    result = load(port, size, peers, args.seconds, window, args.deflate, load_cpus)
                    if result["lost"]:
                        print("  %s lost messages: %s" % (name, result))
                    rates[name] = result["messages_per_s"]
                print("%-22s %14.0f %14.0f %7.1fx" % (
                    "%d B to %d peer%s" % (size, peers, "s" if peers > 1 else ""),
                    rates["morvek"], rates["python"], rates["morvek"] / rates["python"]))

        print("\nlatency, 512 B to 1 peer, one message in flight (microseconds)")
        print("%-22s %14s %14s" % ("relay", "median", "p99"))
        for name, (port, _) in relays.items():
            result = load(port, 512, 1, args.seconds, 1, args.deflate, load_cpus)
            print("%-22s %14.1f %14.1f" % (name, result["latency_us_p50"],
                                           result["latency_us_p99"]))
    finally:
        for _, child in relays.values():
            child.kill()
            child.wait()


if __name__ == "__main__":
    main()
