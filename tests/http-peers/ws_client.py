"""Python `websockets` as a client of /api/mux: prints "open", then
"closed CODE" when the server closes. Args: URL."""
import asyncio
import sys

import websockets


async def main(url):
    try:
        async with websockets.connect(url) as ws:
            print("open", flush=True)
            try:
                await ws.recv()
            except websockets.ConnectionClosed as closed:
                print(f"closed {closed.code}", flush=True)
    except websockets.InvalidStatusCode as refused:
        print(f"refused {refused.status_code}", flush=True)


asyncio.run(main(sys.argv[1]))
