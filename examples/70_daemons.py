"""The Studio relay daemon: start it in a child process, check that it is up,
forward one message from a library client to a Studio peer, stop it."""
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import time

import morvek

with socket.socket() as s:  # a free port on loopback
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]

state_dir = tempfile.mkdtemp(prefix="morvek-relay-")
code = "import sys, morvek; sys.argv = %r; sys.exit(morvek.start_studio_daemon())" % (
    ["relay", state_dir, "--close-automatically"])
env = dict(os.environ, MORVEK_STUDIO_PORT=str(port),
           PYTHONPATH=os.path.dirname(morvek.__file__))
relay = subprocess.Popen([sys.executable, "-c", code], env=env)


def ping():
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
    try:
        connection.request("HEAD", "/ping")
        return connection.getresponse().status
    finally:
        connection.close()


try:
    status = None
    for _ in range(200):
        try:
            status = ping()
            break
        except OSError:
            time.sleep(0.05)
    print("relay on port %d answers HEAD /ping with %d; pid file holds %s" % (
        port, status, open(os.path.join(state_dir, "studio.pid")).read()))

    from websockets.sync.client import connect
    with connect("ws://127.0.0.1:%d/" % port, open_timeout=5) as studio, \
            connect("ws://127.0.0.1:%d/library" % port, open_timeout=5) as library:
        library.send('{"action": "hello"}')
        print("the Studio peer received", studio.recv(timeout=5))
finally:
    relay.kill()  # with --close-automatically it would end after 10 idle minutes
    relay.wait()
    print("relay stopped")
