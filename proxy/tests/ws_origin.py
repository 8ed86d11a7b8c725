"""A WebSocket origin for the tunnel tests, on python3-websockets (run it with the interpreter
that has the module: Debian's /usr/bin/python3). Prints "origin listening on 127.0.0.1:PORT".
Arguments: optionally a certificate and its key (PEM), which make it an https origin (wss).

  /ws/echo...         a WebSocket that sends back every message, text or binary; the text
                      "close-me" makes it close with code 4000
  /ws/stall...        a WebSocket that never reads what it is sent
  /refuse/NNN...      answers a handshake NNN (no switch), with the body "refused NNN"
  anything else       a plain 200 "GET PATH cookie=COOKIE upgrade=UPGRADE", so that two users
                      can each check their own answer; ?gate=NAME holds it until the gate opens
  /.origin/open?gate=NAME   opens a gate
  /.origin/state      JSON: requests per path (handshakes included), WebSockets open now, the
                      close codes the clients sent, and the fields of the last handshake
                      (names in lower case)
Every connection answered over plain HTTP is closed after its answer, as the module does.
"""

import asyncio
import http
import json
import ssl
import sys
import urllib.parse

import websockets

counts = {}
gates = {}
client_close_codes = []
open_sockets = 0
last_handshake = {}


def gate(name):
    return gates.setdefault(name, asyncio.Event())


def plain(status, body):
    return status, [("Content-Type", "text/plain")], body.encode()


async def process_request(target, headers):
    url = urllib.parse.urlsplit(target)
    query = dict(urllib.parse.parse_qsl(url.query))
    if url.path == "/.origin/open":
        gate(query["gate"]).set()
        return plain(http.HTTPStatus.OK, "open\n")
    if url.path == "/.origin/state":
        state = {"counts": counts, "open": open_sockets, "client_close_codes": client_close_codes,
                 "last_handshake": last_handshake}
        return plain(http.HTTPStatus.OK, json.dumps(state))
    counts[url.path] = counts.get(url.path, 0) + 1
    if "gate" in query:
        await gate(query["gate"]).wait()
    if url.path.startswith("/refuse/"):
        status = int(url.path.split("/")[2])
        return plain(http.HTTPStatus(status), f"refused {status}\n")
    if url.path.startswith("/ws/"):
        last_handshake.clear()
        last_handshake.update((k.lower(), v) for k, v in headers.raw_items())
        return None  # the handshake goes on
    return plain(http.HTTPStatus.OK, f"GET {url.path} cookie={headers.get('Cookie', '-')} "
                                     f"upgrade={headers.get('Upgrade', '-')}\n")


async def handler(ws, path=None):
    global open_sockets
    path = urllib.parse.urlsplit(ws.path).path
    open_sockets += 1
    try:
        if path.startswith("/ws/stall"):
            await ws.wait_closed()
            return
        async for message in ws:
            if message == "close-me":
                await ws.close(4000, "origin closes")
                return
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        open_sockets -= 1
        if ws.close_rcvd is not None and ws.close_rcvd_then_sent:
            client_close_codes.append(ws.close_rcvd.code)


async def main(certificate=None):
    tls = None
    if certificate:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*certificate)
    # No pings of its own, so that only the tunnel's idle time-out ends an idle tunnel; one
    # message queued at most, so that a WebSocket that is not read holds its sender back.
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request,
                                ping_interval=None, max_queue=1, max_size=1 << 20,
                                ssl=tls) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"origin listening on 127.0.0.1:{port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:3] if len(sys.argv) > 2 else None))
    except KeyboardInterrupt:
        sys.exit(0)
