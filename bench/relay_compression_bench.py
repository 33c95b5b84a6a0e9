"""Relay CPU spent forwarding large messages to peers that negotiated
permessage-deflate, beside the same load to peers that did not.

    make build && .venv/bin/python bench/relay_compression_bench.py [--seconds S]

The relay (`morvek.start_studio_daemon`) runs pinned to one core, the load
generator (bench/relay_load.cpp) on the others: one library client sends 1 MiB
binary messages, one at a time, to 20 studio peers. The relay's CPU time (user +
system, from /proc/<pid>/stat) per delivered message is compared between the two
runs; large messages go out uncompressed, so the ratio should stay near 1.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from relay_bench import BUILD_DIR, free_port, load, start_morvek_relay, wait_listening

SIZE = 1024 * 1024
PEERS = 20


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()

    subprocess.run([os.path.join(os.path.dirname(sys.executable), "cmake"), "--build", BUILD_DIR,
                    "--target", "relay_load"], check=True, stdout=subprocess.DEVNULL)
    cpus = sorted(os.sched_getaffinity(0))
    relay_cpus, load_cpus = {cpus[0]}, set(cpus[1:]) or {cpus[0]}

    print("relay CPU per 1 MiB message forwarded to %d peers" % PEERS)
    print("%-10s %10s %12s %16s" % ("peers", "messages", "relay CPU s", "CPU ms/message"))
    per_message = {}
    for deflate in (False, True):
        with tempfile.TemporaryDirectory() as state_dir:
            port = free_port()
            relay = start_morvek_relay(port, state_dir, relay_cpus)
            try:
                wait_listening(port, relay)
                before = cpu_seconds(relay.pid)
                result = load(port, SIZE, PEERS, args.seconds, 1, deflate, load_cpus)
                used = cpu_seconds(relay.pid) - before
            finally:
                relay.kill()
                relay.wait()
        if result["lost"]:
            print("  lost messages: %s" % result)
        name = "deflate" if deflate else "plain"
        per_message[name] = used / max(result["delivered"], 1)
        print("%-10s %10d %12.2f %16.3f" % (name, result["delivered"], used,
                                            per_message[name] * 1e3))
    print("ratio deflate/plain: %.2f" % (per_message["deflate"] / per_message["plain"]))


if __name__ == "__main__":
    main()
