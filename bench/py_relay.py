"""The reference for the relay benchmark: the same forwarding as the Studio
relay, written plainly on the `websockets` package (asyncio).

    python py_relay.py <port>
"""
import asyncio
import logging
import sys

from websockets.asyncio.server import broadcast, serve

library = set()
studio = set()


async def handler(connection):
    if connection.request.path == "/library":
        own, others = library, studio
    else:
        own, others = studio, library
    own.add(connection)
    try:
        async for message in connection:
            broadcast(others, message)
    finally:
        own.discard(connection)


async def main(port):
    async with serve(handler, "127.0.0.1", port, max_size=10 * 1024 * 1024):
        await asyncio.get_running_loop().create_future()


if __name__ == "__main__":
    logging.getLogger("websockets").setLevel(logging.CRITICAL)  # clients end abruptly
    asyncio.run(main(int(sys.argv[1])))
