"""A mock visualisation app for the tests: a studio peer of the relay that
prints every frame it receives as one line and answers requests.

Usage: studio_peer.py PORT REPLIES, where REPLIES is a JSON object mapping
"<action>/<target>" (target empty when the request has none) to the text of
the frame to send back. "ready" is printed once connected.
"""
import json
import sys

from websockets.sync.client import connect


def main():
    port, replies = int(sys.argv[1]), json.loads(sys.argv[2])
    with connect("ws://127.0.0.1:%d/app" % port, max_size=None, open_timeout=10) as ws:
        print("ready", flush=True)
        for message in ws:
            print(message, flush=True)
            frame = json.loads(message)
            commands = frame.get("commands") or [{}]
            key = "%s/%s" % (frame.get("action"), commands[0].get("target", ""))
            if key in replies:
                ws.send(replies[key])


if __name__ == "__main__":
    main()
