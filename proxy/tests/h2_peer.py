"""An HTTP/2 client for the tests, speaking raw frames: well-behaved requests and each known attack.

Runs under Debian's /usr/bin/python3, which has python3-h2 (its HPACK encoder and decoder are used;
frames are built here, since an attack is what a conforming library refuses to send). Usage:

    h2_peer.py ACTION PORT [JSON ARGUMENTS]

and prints one JSON object: what the proxy sent back, per stream (status, headers, body length,
reset code) and for the connection (GOAWAY code, whether it closed). Every read is bounded by
`seconds` (default 10).
"""

import json
import socket
import struct
import sys
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def settings(pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


class Peer:
    def __init__(self, port, seconds, window=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=seconds)
        self.deadline = time.monotonic() + seconds
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.streams = {}
        self.goaway = None
        self.closed = False
        self.max_streams = None
        self.starved = set()  # streams whose window is never opened
        pairs = [] if window is None else [(4, window)]  # SETTINGS_INITIAL_WINDOW_SIZE
        self.send(PREFACE + settings(pairs))

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    def headers_block(self, method, path, extra=()):
        fields = [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"),
                  (":path", path), *extra]
        return self.encoder.encode(fields)

    def request(self, stream, path, method="GET", extra=(), end=True):
        block = self.headers_block(method, path, extra)
        self.send(frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, block))

    def stream(self, sid):
        return self.streams.setdefault(sid, {"status": None, "headers": [], "body": 0,
                                             "text": "", "reset": None, "ended": False})

    def read_frame(self):
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            left = self.deadline - time.monotonic()
            if left <= 0 or self.closed:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buffer += chunk
        length = int.from_bytes(self.buffer[:3], "big")
        kind, flags, sid = self.buffer[3], self.buffer[4], \
            int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
        payload = self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        self.handle(kind, flags, sid, payload)
        return kind, flags, sid, payload

    def handle(self, kind, flags, sid, payload):
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload), 6):
                key, value = struct.unpack(">HI", payload[i:i + 6])
                if key == 3:
                    self.max_streams = value
            self.send(frame(SETTINGS, ACK, 0))
        elif kind == HEADERS:
            s = self.stream(sid)
            for name, value in self.decoder.decode(payload):
                name = name.decode() if isinstance(name, bytes) else name
                value = value.decode() if isinstance(value, bytes) else value
                if name == ":status":
                    s["status"] = int(value)
                else:
                    s["headers"].append([name, value])
            s["ended"] = s["ended"] or bool(flags & END_STREAM)
        elif kind == DATA:
            s = self.stream(sid)
            s["body"] += len(payload)
            if len(s["text"]) < 4096:
                s["text"] += payload[:4096 - len(s["text"])].decode("latin-1")
            # What was read is given back, to the connection and to the stream unless starved.
            if payload:
                update = struct.pack(">I", len(payload))
                self.send(frame(WINDOW_UPDATE, 0, 0, update))
                if sid not in self.starved:
                    self.send(frame(WINDOW_UPDATE, 0, sid, update))
            s["ended"] = s["ended"] or bool(flags & END_STREAM)
        elif kind == RST_STREAM:
            self.stream(sid)["reset"] = int.from_bytes(payload[:4], "big")
        elif kind == GOAWAY:
            self.goaway = int.from_bytes(payload[4:8], "big")

    def read_until(self, done):
        while not done(self):
            if self.read_frame() is None:
                return

    def ended(self, sids):
        return lambda p: all(p.stream(s)["ended"] or p.stream(s)["reset"] is not None
                             for s in sids)

    def report(self):
        return {"goaway": self.goaway, "closed": self.closed,
                "streams": {str(k): v for k, v in self.streams.items()}}


def run(action, port, args):
    seconds = args.get("seconds", 10)
    count = args.get("count", 1000)
    peer = Peer(port, seconds, window=args.get("window"))
    p = peer
    if action == "get":
        # One request per path, all at once; each answer read whole.
        paths = args["paths"]
        sids = [1 + 2 * i for i in range(len(paths))]
        for sid, path in zip(sids, paths):
            p.request(sid, path, args.get("method", "GET"), [tuple(h) for h in args.get("headers", [])])
        p.read_until(p.ended(sids))
    elif action == "zero_window":
        # The stream window starts at 0: the first stream is never given any; the second is.
        p.starved.add(1)
        p.request(1, args["stalled"])
        p.request(3, args["served"])
        p.send(frame(WINDOW_UPDATE, 0, 3, struct.pack(">I", 1 << 30)))
        p.read_until(p.ended([3]))
        if args.get("hold"):
            # Kept open, never reading stream 1, until the proxy gives up on it.
            p.read_until(p.ended([1]))
    elif action == "rapid_reset":
        extra = [tuple(h) for h in args.get("headers", [])]
        for i in range(count):
            sid = 1 + 2 * i
            p.request(sid, f"{args['path']}{i}", extra=extra)
            p.send(frame(RST_STREAM, 0, sid, struct.pack(">I", 8)))  # CANCEL
            if p.closed:
                break
        if args.get("then"):
            # Within the budget: one more request, read to its end.
            sid = 1 + 2 * count
            p.request(sid, args["then"])
            p.read_until(p.ended([sid]))
        else:
            p.read_until(lambda q: q.goaway is not None)
    elif action == "continuation_flood":
        block = p.headers_block("GET", "/flood")
        p.send(frame(HEADERS, 0, 1, block))
        # Each CONTINUATION adds a field that never ends the block.
        for i in range(count):
            p.send(frame(CONTINUATION, 0, 1, p.encoder.encode([(f"x-flood-{i}", "a" * 64)])))
            if p.closed:
                break
        p.read_until(lambda q: q.goaway is not None)
    elif action == "settings_flood":
        for _ in range(count):
            p.send(settings([(4, 65535)]))
            if p.closed:
                break
        p.read_until(lambda q: q.goaway is not None)
    elif action == "ping_flood":
        for i in range(count):
            p.send(frame(PING, 0, 0, struct.pack(">Q", i)))
            if p.closed:
                break
        p.read_until(lambda q: q.goaway is not None)
    elif action == "empty_data":
        p.request(1, "/empty", "POST", end=False)
        for _ in range(count):
            p.send(frame(DATA, 0, 1))
            if p.closed:
                break
        p.read_until(lambda q: q.goaway is not None)
    elif action == "too_many_streams":
        # More streams than the proxy allows, all waiting on one gated path.
        p.read_until(lambda q: q.max_streams is not None)
        for i in range(count):
            p.request(1 + 2 * i, args["path"])
        p.read_until(lambda q: q.goaway is not None or any(
            s["reset"] is not None for s in q.streams.values()))
    elif action == "fields":
        # One request of exactly these fields, pseudo-fields included.
        p.send(frame(HEADERS, END_HEADERS | END_STREAM, 1,
                     p.encoder.encode([tuple(f) for f in args["fields"]])))
        p.read_until(p.ended([1]))
    elif action == "post":
        # A body within the first window, in frames of at most 16 KiB.
        body = b"p" * args["size"]
        p.request(1, args["path"], "POST", end=False)
        for at in range(0, len(body), 16384):
            piece = body[at:at + 16384]
            p.send(frame(DATA, END_STREAM if at + 16384 >= len(body) else 0, 1, piece))
        p.read_until(p.ended([1]))
    elif action == "idle":
        # One request, then nothing: the proxy ends the connection when it has idled long enough.
        p.request(1, args["path"])
        p.read_until(p.ended([1]))
        p.read_until(lambda q: q.closed)
    elif action == "big_header":
        p.request(1, args["path"], extra=[("x-big", "b" * args["size"])])
        p.read_until(p.ended([1]))
    elif action == "drain":
        # A request whose answer is held; the test drains the proxy, then lets the answer go.
        p.request(1, args["path"])
        p.read_until(lambda q: q.goaway is not None)
        # Told to the test, which then lets the answer go.
        print(json.dumps({"goaway": p.goaway, "answered": q_ended(p, 1)}), flush=True)
        p.read_until(lambda q: q_ended(q, 1))
        p.read_until(lambda q: q.closed)
    else:
        raise SystemExit(f"unknown action {action}")
    return p.report()


def q_ended(peer, sid):
    s = peer.stream(sid)
    return s["ended"] or s["reset"] is not None


if __name__ == "__main__":
    arguments = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    print(json.dumps(run(sys.argv[1], int(sys.argv[2]), arguments)), flush=True)
