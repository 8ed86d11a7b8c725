"""WebSocket clients for the tunnel tests, on python3-websockets (run it with the interpreter
that has the module: Debian's /usr/bin/python3), driven one command per line on stdin, each
answered with one JSON line on stdout. Arguments: the proxy's port, and optionally a CA file,
which makes the clients speak TLS (wss://localhost), checking the proxy's certificate by it.

  open N PATH     opens N WebSockets to ws://127.0.0.1:PORT/PATH at once: {"opened": N}, or
                  {"refused": STATUS} when the handshake got another answer than 101
  echo            on every open WebSocket: a text and a binary message (larger than one read of
                  the tunnel) sent and echoed, and a ping answered: {"echoed": N}
  close           every open WebSocket closed by the client: {"codes": [...]}, the codes of
                  the closing handshakes as the client saw them complete
  origin-close    every open WebSocket asks the origin to close: {"codes": [...],
                  "reasons": [...]}
  wait-closed     waits until the other side closes each: {"codes": [...]}
Every wait is bounded; a failure is {"error": "..."}.
"""

import asyncio
import json
import ssl
import sys

import websockets

WAIT = 20  # seconds, for any one step
PATTERN = bytes(range(256)) * 300


async def main(port, ca_file=None):
    # With a CA file: wss://localhost, the proxy's certificate checked against that CA.
    tls = ssl.create_default_context(cafile=ca_file) if ca_file else None
    sockets = []
    loop = asyncio.get_running_loop()

    async def open_many(n, path):
        scheme, host = ("wss", "localhost") if tls else ("ws", "127.0.0.1")
        uri = f"{scheme}://{host}:{port}/{path.lstrip('/')}"
        tries = [asyncio.wait_for(websockets.connect(uri, ping_interval=None, ssl=tls), WAIT)
                 for _ in range(n)]
        results = await asyncio.gather(*tries, return_exceptions=True)
        for r in results:
            if isinstance(r, websockets.InvalidStatusCode):
                for ws in results:
                    if not isinstance(ws, Exception):
                        sockets.append(ws)
                return {"refused": r.status_code}
            if isinstance(r, Exception):
                raise r
        sockets.extend(results)
        return {"opened": len(results)}

    async def echo_one(i, ws):
        text = f"text from client {i}"
        await ws.send(text)
        if await asyncio.wait_for(ws.recv(), WAIT) != text:
            raise AssertionError("text not echoed")
        data = PATTERN[i % 256:i % 256 + 70_000]
        await ws.send(data)
        if await asyncio.wait_for(ws.recv(), WAIT) != data:
            raise AssertionError("binary not echoed")
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, WAIT)

    async def echo():
        await asyncio.gather(*(echo_one(i, ws) for i, ws in enumerate(sockets)))
        return {"echoed": len(sockets)}

    async def close():
        await asyncio.gather(*(asyncio.wait_for(ws.close(), WAIT) for ws in sockets))
        codes = [ws.close_code for ws in sockets]
        sockets.clear()
        return {"codes": codes}

    async def origin_close():
        async def one(ws):
            await ws.send("close-me")
            try:
                await asyncio.wait_for(ws.recv(), WAIT)
            except websockets.ConnectionClosed:
                pass
            await asyncio.wait_for(ws.wait_closed(), WAIT)
        await asyncio.gather(*(one(ws) for ws in sockets))
        result = {"codes": [ws.close_code for ws in sockets],
                  "reasons": [ws.close_reason for ws in sockets]}
        sockets.clear()
        return result

    async def wait_closed():
        await asyncio.gather(*(asyncio.wait_for(ws.wait_closed(), WAIT) for ws in sockets))
        codes = [ws.close_code for ws in sockets]
        sockets.clear()
        return {"codes": codes}

    while line := await loop.run_in_executor(None, sys.stdin.readline):
        words = line.split()
        try:
            if words[0] == "open":
                result = await open_many(int(words[1]), words[2])
            elif words[0] == "echo":
                result = await echo()
            elif words[0] == "close":
                result = await close()
            elif words[0] == "origin-close":
                result = await origin_close()
            elif words[0] == "wait-closed":
                result = await wait_closed()
            else:
                result = {"error": f"unknown command {words[0]}"}
        except Exception as e:  # reported to the test, which fails with it
            result = {"error": f"{type(e).__name__}: {e}"}
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else None))
