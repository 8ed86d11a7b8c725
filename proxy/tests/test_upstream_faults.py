"""Protocol tests of the proxy's upstream side, with an origin that misbehaves on request.

After every fault, two users ask for their own pages on the same pooled upstream connection (the
proxy runs with one): each must receive its own answer, never bytes the faulty answer left
behind. Every wait below is a bounded poll or a bounded read; ordering comes from the origins'
gates and counts, never from sleeping.
"""

import json
import os
import signal
import socket
import struct
import threading
import time
import unittest

from test_proxy import HOST, ORIGIN, PROXY, WAIT_SECONDS, Servers, get, poll, start

# A whole response an origin sends where none was asked for: whoever receives it as their
# answer has been handed another user's page and session.
POISON = (b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\nSet-Cookie: user=mallory\r\n\r\n"
          b"mallory's page\n")


CHUNK = 100_000

# An answer whose head went out before its body failed: fewer bytes than its Content-Length,
# then the end of the connection.
CUT = object()


def read_head(sock, buffered):
    """Reads up to the end of a head; returns (head bytes, what follows it) or (None, b"")."""
    while b"\r\n\r\n" not in buffered:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        buffered += chunk
    head, _, rest = buffered.partition(b"\r\n\r\n")
    return head, rest


def parse_fields(lines):
    fields = []
    for line in lines:
        name, _, value = line.decode("latin-1").partition(":")
        fields.append((name.strip().lower(), value.strip()))
    return fields


class FaultyOrigin:
    """An HTTP/1.1 origin on a raw socket, keep-alive, one thread per connection, answering by path:

      /victim/...         200 naming the method, target and Cookie, with Set-Cookie echoing it
      /expect/...         as /victim/, but first 100 Continue when asked to (Expect), before
                          reading the body, as most servers do
      /fault/interim-100  100 Continue, then the answer
      /fault/early-hints  103 Early Hints, then the answer
      /fault/switch       101 Switching Protocols to a request that asked for no upgrade
      /fault/extra        Content-Length 5, then a whole second response after the body
      /fault/head-body    (HEAD) Content-Length 15, then the body anyway: a whole response
      /fault/length-and-chunked  Content-Length 3 and Transfer-Encoding: chunked, then more
      /fault/two-lengths  Content-Length 5 and Content-Length 7, then more
      /fault/head-chunked (HEAD) Transfer-Encoding: chunked, as its GET would be
      /fault/close-mid    half the body, then close
      /fault/reset        reads the request, then resets the connection
      /fault/drip         a 30-byte body, one byte every 100 ms
      /fault/stall        10 bytes of a 30-byte body, then nothing for 3 s
      /fault/close-after  the answer, then close the connection without saying so
      /fault/close-but-open  an answer with Connection: close, the connection left open; any
                          later request on it is answered with another user's page
      /fault/late-stray-204, /fault/late-stray-empty, (HEAD) /fault/late-stray-head
                          a bodiless answer (204; Content-Length: 0; a HEAD answer), and
                          200 ms later another user's page on the same connection, unasked
      /fault/chunked-cut  a chunked body's first chunk with the head, then close
      /fault/chunked-cut-mid  a first chunk, and 100 ms later half of a second, then close
      /fault/hop          hop-by-hop fields in the answer, named in Connection and fixed
      /dated              the answer with the origin's own Date
      /chunked            a chunked body of three 100 KB chunks, 50 ms apart
    Every request is recorded as (method, target, fields, body), and the number of the
    connection it came on in `connection_of`; `closed` holds the numbers of the connections
    the proxy closed, and `strays` the targets whose stray page has been sent.
    """

    def __init__(self):
        self.listener = socket.create_server((HOST, 0))
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.connection_of = {}
        self.closed = set()
        self.strays = set()
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def close(self):
        self.listener.close()

    def count(self, target):
        with self.lock:
            return sum(1 for _, t, _, _ in self.requests if t == target)

    def recorded(self, target):
        with self.lock:
            return [r for r in self.requests if r[1] == target]

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        buffered = b""
        poisoned = False  # the connection's answer said it closes, and it did not
        with self.lock:
            self.connections += 1
            number = self.connections
        try:
            with conn:
                while True:
                    head, buffered = read_head(conn, buffered)
                    if head is None:
                        with self.lock:
                            self.closed.add(number)
                        return
                    if poisoned:
                        conn.sendall(POISON)
                        continue
                    lines = head.split(b"\r\n")
                    method, target, _ = lines[0].decode().split(" ")
                    fields = parse_fields(lines[1:])
                    names = dict(fields)
                    if names.get("expect", "").lower() == "100-continue":
                        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                    length = int(names.get("content-length", "0"))
                    while len(buffered) < length:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        buffered += chunk
                    body, buffered = buffered[:length], buffered[length:]
                    with self.lock:
                        self.requests.append((method, target, fields, body))
                        self.connection_of.setdefault(target, []).append(number)
                    if not self.answer(conn, method, target, names, body):
                        return
                    poisoned = target == "/fault/close-but-open"
        except OSError:
            return

    @staticmethod
    def page(method, target, names, body):
        return (f"{method} {target} cookie={names.get('cookie', '-')}\nbody={len(body)}\n"
                .encode())

    def answer(self, conn, method, target, names, body):
        """Answers one request; False when the connection must end."""
        page = self.page(method, target, names, body)
        cookie = f"Set-Cookie: {names['cookie']}\r\n" if "cookie" in names else ""
        ok = (f"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n{cookie}"
              f"Content-Length: {len(page)}\r\n\r\n").encode()
        body_of = b"" if method == "HEAD" else page
        if target == "/fault/interim-100":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" + ok + body_of)
        elif target == "/fault/early-hints":
            conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                         + ok + body_of)
        elif target == "/fault/switch":
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                         b"Upgrade: websocket\r\n\r\n" + POISON)
        elif target == "/fault/extra":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + POISON)
        elif target == "/fault/length-and-chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
                         b"\r\n5\r\nhello\r\n0\r\n\r\n" + POISON)
        elif target == "/fault/two-lengths":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n"
                         b"hello" + POISON)
        elif target == "/fault/head-body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n" + POISON)
        elif target == "/fault/head-chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
        elif target == "/fault/close-mid":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 50)
            return False
        elif target == "/fault/reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        elif target == "/fault/drip":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n")
            for _ in range(30):
                time.sleep(0.1)
                conn.sendall(b"d")
        elif target == "/fault/stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + b"s" * 10)
            time.sleep(3)
            return False
        elif target == "/chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for n in range(3):
                time.sleep(0.05)
                conn.sendall(f"{CHUNK:x}\r\n".encode() + bytes([97 + n]) * CHUNK + b"\r\n")
            conn.sendall(b"0\r\n\r\n")
        elif target == "/fault/close-but-open":
            conn.sendall(ok.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n") + body_of)
        elif target.startswith("/fault/late-stray-"):
            if target.endswith("204"):
                conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
            elif target.endswith("empty"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            else:
                conn.sendall(ok)
            threading.Thread(target=self.send_stray, args=(conn, target), daemon=True).start()
        elif target == "/fault/chunked-cut":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
            return False
        elif target == "/fault/chunked-cut-mid":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
            time.sleep(0.1)
            conn.sendall(b"a\r\nhell")
            return False
        elif target == "/fault/close-after":
            conn.sendall(ok + body_of)
            return False
        elif target == "/fault/hop":
            conn.sendall(f"HTTP/1.1 200 OK\r\nConnection: X-Hop-Answer\r\nX-Hop-Answer: 1\r\n"
                         f"Keep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\nX-End: kept\r\n"
                         f"{cookie}Content-Length: {len(page)}\r\n\r\n".encode() + body_of)
        elif target == "/dated":
            conn.sendall(b"HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
                         + f"Content-Length: {len(page)}\r\n\r\n".encode() + body_of)
        else:
            conn.sendall(ok + body_of)
        return True


    def send_stray(self, conn, target):
        time.sleep(0.2)
        try:
            conn.sendall(POISON)
        except OSError:
            pass
        with self.lock:
            self.strays.add(target)


def exchange(port, method, target, fields=(), body=b""):
    """One request with Connection: close on a raw socket, read to the end of the stream.

    Returns (interim statuses, status, fields, body): the whole stream must be interim answers
    and then exactly one final answer, framed by its Content-Length (none for HEAD).
    """
    lines = [f"{method} {target} HTTP/1.1", "Host: x", "Connection: close", *fields]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    with socket.create_connection((HOST, port), timeout=WAIT_SECONDS) as s:
        s.sendall(data)
        stream = b""
        while chunk := s.recv(65536):
            stream += chunk
    interim = []
    while True:
        head, _, stream = stream.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split(b" ")[1]) if lines[0] else 0
        if not 100 <= status < 200:
            break
        interim.append(status)
    fields = parse_fields(lines[1:])
    length = 0 if method == "HEAD" else int(dict(fields).get("content-length", "0"))
    if stream[length:]:
        raise AssertionError(f"bytes after the answer: {stream[length:][:80]!r}")
    # Fewer bytes than the length: the answer was cut, which only the end of the stream shows.
    return interim, status, dict(fields), stream[:length]


class FaultServers(unittest.TestCase):
    """A faulty origin and a proxy with one upstream connection, so that a connection left out
    of step would be the one the next users get."""

    PROXY_ARGS = ["--upstream-connections", "1", "--upstream-timeout", "1000"]

    def setUp(self):
        self.origin = FaultyOrigin()
        self.proxy, self.port = start(
            [PROXY, "--listen", f"{HOST}:0", "--upstream", f"{HOST}:{self.origin.port}",
             "--threads", "2", *self.PROXY_ARGS])

    def restart(self):
        """A fresh origin and proxy, so that a case fails by itself, never by its predecessor.
        Called after the proxy has answered: it handles SIGTERM by then."""
        self.tearDown()
        self.setUp()

    def tearDown(self):
        self.proxy.send_signal(signal.SIGTERM)
        try:
            self.proxy.wait(timeout=WAIT_SECONDS)
        except Exception:
            self.proxy.kill()
            self.proxy.wait()
        self.proxy.stdout.close()
        self.proxy.stderr.close()
        self.origin.close()
        self.assertEqual(self.proxy.returncode, 0, "the proxy exits 0 after SIGTERM")

    def assert_victims_get_their_own(self):
        for user in ("alice", "bob"):
            target = f"/victim/{user}"
            interim, status, fields, body = exchange(self.port, "GET", target,
                                                     [f"Cookie: user={user}"])
            self.assertEqual((interim, status), ([], 200), f"{user}'s answer")
            self.assertEqual(body, f"GET {target} cookie=user={user}\nbody=0\n".encode())
            self.assertEqual(fields.get("set-cookie"), f"user={user}")


class UpstreamFaultTest(FaultServers):
    def test_each_fault_reaches_only_its_own_client_and_the_next_users_get_their_own(self):
        # (name, method, target, request fields, body, final status, expected body or None,
        # interim answers the client may see)
        cases = [
            ("100 Continue before the answer", "GET", "/fault/interim-100", [], b"", 200,
             b"GET /fault/interim-100 cookie=-\nbody=0\n", []),
            ("103 Early Hints before the answer", "GET", "/fault/early-hints", [], b"", 200,
             b"GET /fault/early-hints cookie=-\nbody=0\n", []),
            ("101 to a request that asked for no upgrade", "GET", "/fault/switch", [], b"", 502,
             None, []),
            ("bytes beyond the Content-Length", "GET", "/fault/extra", [], b"", 200, b"hello",
             []),
            ("a body after a HEAD answer", "HEAD", "/fault/head-body", [], b"", 200, b"", []),
            # Framed two ways at once (RFC 9112 section 6.3): answered as the error it is.
            ("Content-Length with Transfer-Encoding", "GET", "/fault/length-and-chunked", [], b"",
             502, None, []),
            ("two Content-Lengths that differ", "GET", "/fault/two-lengths", [], b"", 502, None,
             []),
            # The head has gone out when the body fails: the client sees the answer cut short.
            ("close mid-answer", "GET", "/fault/close-mid", [], b"", 200, CUT, []),
            ("reset", "GET", "/fault/reset", [], b"", 502, None, []),
            # The upstream time-out bounds each read of the body, not the whole of it.
            ("slow drip, each byte within the upstream time-out", "GET", "/fault/drip", [], b"",
             200, b"d" * 30, []),
            ("a stall longer than the upstream time-out mid-body", "GET", "/fault/stall", [],
             b"", 200, CUT, []),
            ("the origin closes after its answer", "GET", "/fault/close-after", [], b"", 200,
             b"GET /fault/close-after cookie=-\nbody=0\n", []),
            # Its connection must not go back to the pool: the next user would get what the
            # origin sends on it.
            ("an answer that says Connection: close, its connection left open", "GET",
             "/fault/close-but-open", [], b"", 200,
             b"GET /fault/close-but-open cookie=-\nbody=0\n", []),
            # Passed through (a Cookie), with Expect: the origin answers 100 Continue first; the
            # proxy may send its own 100 Continue to the client, never the origin's as final.
            ("Expect: 100-continue passed through", "POST", "/expect/mallory",
             ["Cookie: user=mallory", "Expect: 100-continue"], b"0123456789", 200,
             b"POST /expect/mallory cookie=user=mallory\nbody=10\n", [[], [100]]),
        ]
        for n, (name, method, target, fields, body, status, expected, interim) in enumerate(cases):
            if n:
                self.restart()
            with self.subTest(name):
                got_interim, got_status, got_fields, got_body = exchange(
                    self.port, method, target, fields, body)
                self.assertIn(got_interim, interim or [[]], "no interim answer of the origin's")
                self.assertEqual(got_status, status)
                if expected is CUT:
                    self.assertLess(len(got_body), int(got_fields["content-length"]))
                elif expected is not None:
                    self.assertEqual(got_body, expected)
                self.assertNotIn(b"mallory's page", got_body)
                self.assert_victims_get_their_own()

    def test_a_head_answer_keeps_the_origins_length_and_invents_none(self):
        # Coalesced (no cookie) and passed through (a cookie): the origin's own Content-Length
        # for a HEAD, none when its answer is chunked, and no body either way.
        for fields in ([], ["Cookie: user=carol"]):
            with self.subTest(fields=fields):
                _, status, got, body = exchange(self.port, "HEAD", "/fault/head-chunked", fields)
                self.assertEqual((status, body), (200, b""))
                self.assertNotIn("content-length", got)
                self.assertNotIn("transfer-encoding", got)
                page = FaultyOrigin.page("HEAD", "/victim/h", dict(
                    parse_fields([f.encode() for f in fields])), b"")
                _, status, got, _ = exchange(self.port, "HEAD", "/victim/h", fields)
                self.assertEqual((status, got.get("content-length")), (200, str(len(page))))
                self.assert_victims_get_their_own()

    def test_date_is_added_when_the_origin_sent_none_and_kept_when_it_did(self):
        for fields in ([], ["Cookie: user=carol"]):
            with self.subTest(fields=fields):
                _, _, got, _ = exchange(self.port, "GET", "/victim/d", fields)
                date = got.get("date", "")
                # An IMF-fixdate of now: "Tue, 15 Dec 2026 10:00:00 GMT".
                self.assertRegex(date, r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} "
                                       r"\d\d:\d\d:\d\d GMT$")
                parsed = time.strptime(date, "%a, %d %b %Y %H:%M:%S GMT")
                self.assertLess(abs(time.mktime(parsed) - time.mktime(time.gmtime())), 120)
                _, _, got, _ = exchange(self.port, "GET", "/dated", fields)
                self.assertEqual(got.get("date"), "Tue, 15 Dec 2026 10:00:00 GMT")

    def test_hop_by_hop_fields_are_removed_both_ways(self):
        # Passed through: the request's own hop-by-hop fields never reach the origin, and the
        # answer's never reach the client; end-to-end fields pass both ways.
        hop_request = ["Cookie: user=carol", "Connection: close, X-Hop-Request",
                       "X-Hop-Request: secret", "Keep-Alive: timeout=5", "TE: trailers",
                       "Proxy-Authorization: Basic c2VjcmV0", "X-End: passed"]
        _, status, got, _ = exchange(self.port, "GET", "/fault/hop", hop_request)
        self.assertEqual(status, 200)
        (_, _, seen, _), = self.origin.recorded("/fault/hop")
        names = [name for name, _ in seen]
        for hop in ("x-hop-request", "keep-alive", "te", "proxy-authorization"):
            self.assertNotIn(hop, names)
        self.assertIn(("x-end", "passed"), seen)
        self.assertIn(("cookie", "user=carol"), seen)
        for hop in ("x-hop-answer", "keep-alive", "proxy-authenticate"):
            self.assertNotIn(hop, got)
        self.assertEqual(got.get("x-end"), "kept")
        # Coalesced: a selecting field the client's Connection names is its own hop, not asked.
        _, status, _, body = exchange(self.port, "GET", "/victim/accept",
                                      ["Connection: close, Accept", "Accept: text/secret"])
        self.assertEqual(status, 200)
        (_, _, seen, _), = self.origin.recorded("/victim/accept")
        self.assertNotIn("accept", [name for name, _ in seen])
        self.assert_victims_get_their_own()


class CutShortTest(FaultServers):
    def test_a_chunked_body_cut_short_upstream_reaches_its_clients_cut_short(self):
        # Coalesced and passed through (a cookie), cut with its first chunk or mid-chunk later:
        # the client must not get the last chunk that would say the body is whole, and its
        # connection must end.
        for target in ("/fault/chunked-cut", "/fault/chunked-cut-mid"):
            for fields in ([], ["Cookie: user=carol"]):
                with self.subTest(target=target, fields=fields):
                    request = "\r\n".join([f"GET {target} HTTP/1.1", "Host: x", *fields])
                    with socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS) as s:
                        s.sendall((request + "\r\n\r\n").encode())
                        head, rest = read_head(s, b"")
                        while chunk := s.recv(65536):
                            rest += chunk
                    lines = head.split(b"\r\n")
                    self.assertEqual(lines[0], b"HTTP/1.1 200 OK")
                    self.assertEqual(dict(parse_fields(lines[1:])).get("transfer-encoding"),
                                     "chunked")
                    # What came is chunks of what the origin sent (possibly none), never a
                    # last chunk.
                    body = b""
                    while b"\r\n" in rest:
                        size_line, _, after = rest.partition(b"\r\n")
                        size = int(size_line, 16)
                        self.assertNotEqual(size, 0, "a last chunk, as if the body were whole")
                        if len(after) < size + 2:
                            break
                        body, rest = body + after[:size], after[size + 2:]
                    self.assertTrue(b"hellohell".startswith(body), body)
                    self.assert_victims_get_their_own()


class LateStrayBytesTest(FaultServers):
    def test_bytes_an_origin_sends_after_a_bodiless_answer_close_its_connection(self):
        # The stray page arrives while the connection is idle in the pool, after the answer
        # ended cleanly: the next exchange must find it and close the connection, never read
        # the page as its answer.
        cases = [("GET", "/fault/late-stray-204", 204), ("GET", "/fault/late-stray-empty", 200),
                 ("HEAD", "/fault/late-stray-head", 200)]
        for n, (method, target, status) in enumerate(cases):
            if n:
                self.restart()
            with self.subTest(target):
                _, got, _, body = exchange(self.port, method, target)
                self.assertEqual((got, body), (status, b""))
                poll(lambda: target in self.origin.strays, "the stray page sent")
                # Loopback hands it over at once; a moment more for the proxy's socket.
                time.sleep(0.05)
                self.assert_victims_get_their_own()
                with self.origin.lock:
                    stray_connection, = self.origin.connection_of[target]
                    victims = self.origin.connection_of["/victim/alice"][-1:]
                self.assertNotEqual(victims, [stray_connection], "a fresh connection")
                poll(lambda: stray_connection in self.origin.closed,
                     "the connection that carried the stray page closed")


class ReframingTest(FaultServers):
    def test_a_body_of_unknown_length_is_chunked_for_http_1_1_and_ends_the_connection_for_1_0(self):
        expected = b"a" * CHUNK + b"b" * CHUNK + b"c" * CHUNK
        for version in ("HTTP/1.1", "HTTP/1.0"):
            with self.subTest(version):
                with socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS) as s:
                    s.sendall(f"GET /chunked {version}\r\nHost: x\r\n\r\n".encode())
                    head, rest = read_head(s, b"")
                    fields = dict(parse_fields(head.split(b"\r\n")[1:]))
                    self.assertNotIn("content-length", fields)
                    while chunk := s.recv(65536):
                        rest += chunk
                if version == "HTTP/1.1":
                    self.assertEqual(fields.get("transfer-encoding"), "chunked")
                    body = b""
                    while True:
                        size_line, _, rest = rest.partition(b"\r\n")
                        size = int(size_line, 16)
                        body, rest = body + rest[:size], rest[size + 2:]
                        if size == 0:
                            break
                    # The HTTP/1.1 connection stayed open: the client closed it after the end.
                else:
                    self.assertNotIn("transfer-encoding", fields)
                    body = rest
                self.assertEqual(body, expected)
                self.assert_victims_get_their_own()


def read_answer(sock, rest=b"", at_least=None):
    """Reads one answer framed by its Content-Length; with `at_least`, stops once that many body
    bytes came. Returns (status, fields, body)."""
    head, rest = read_head(sock, rest)
    lines = head.split(b"\r\n")
    fields = dict(parse_fields(lines[1:]))
    want = int(fields["content-length"]) if at_least is None else at_least
    while len(rest) < want:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(lines[0].split(b" ")[1]), fields, rest


class StreamingTest(Servers):
    SIZE = 2_000_000
    PROXY_ARGS = ["--max-upstream-body-bytes", "1500000"]

    def test_a_shared_answer_reaches_every_client_as_it_arrives_even_over_the_limit(self):
        target = f"/stream/a?gate=g&split=s&size={self.SIZE}"
        sockets = [socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS)
                   for _ in range(4)]
        for s in sockets:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        poll(lambda: self.stats()["joins"] == 3, "three joins")
        self.open_gate("g")
        # Half the body reaches every client while the origin still holds the other half.
        halves = [f.result() for f in self.run_concurrently(
            [lambda s=s: read_answer(s, at_least=self.SIZE // 2) for s in sockets])]
        for status, fields, body in halves:
            self.assertEqual((status, int(fields["content-length"])), (200, self.SIZE))
            self.assertGreaterEqual(len(body), self.SIZE // 2)
        self.open_gate("s")
        bodies = [f.result() for f in self.run_concurrently(
            [lambda s=s, h=h: read_answer(s, f"HTTP/1.1 200 OK\r\nContent-Length: {self.SIZE}"
                                             f"\r\n\r\n".encode() + h[2])
             for s, h in zip(sockets, halves)])]
        for s in sockets:
            s.close()
        for _, _, body in bodies:
            self.assertEqual(len(body), self.SIZE)
            self.assertTrue(body.startswith(f"GET {target} n=1\n".encode()))
            self.assertEqual(body, bodies[0][2])
        self.assertEqual(self.origin_counts()["/stream/a"], 1)


def peak_memory_bytes(pid):
    """The process's peak resident memory (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


@unittest.skipIf(os.environ.get("INFLIGHT_SANITIZE"),
                 "the bound is the proxy's, not a sanitizer's bookkeeping (shadow memory, a "
                 "quarantine of freed blocks); and a gigabyte through a sanitized build is slow")
class LargeSharedAnswerTest(Servers):
    """A body over the limit streams to every client as it arrives, held once for all of them.
    Ten clients: a gigabyte through loopback and Python readers takes most of a minute here."""

    SIZE = 100_000_000
    CLIENTS = 10

    def test_a_hundred_megabyte_answer_reaches_every_client_in_little_more_than_its_size(self):
        target = f"/large/a?gate=big&size={self.SIZE}"

        def fetch():
            with socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS) as s:
                s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          .encode())
                head, start = read_head(s, b"")
                received, buffer = len(start), bytearray(1 << 20)
                while n := s.recv_into(buffer):
                    received += n
                    if len(start) < len(target) + 4:
                        start += bytes(buffer[:n])
                return head.split(b"\r\n")[0], start[:len(target) + 4], received

        clients = self.run_concurrently([fetch] * self.CLIENTS)
        poll(lambda: self.stats()["joins"] == self.CLIENTS - 1, "every client waiting")
        self.open_gate("big")
        for future in clients:
            status_line, start_of_body, length = future.result()
            self.assertEqual(status_line, b"HTTP/1.1 200 OK")
            self.assertEqual(start_of_body, f"GET {target}".encode())
            self.assertEqual(length, self.SIZE)
        self.assertEqual(self.origin_counts()["/large/a"], 1)
        self.assertLess(peak_memory_bytes(self.proxy.pid), 1.5 * self.SIZE)


class StalledClientServers(Servers):
    def connect_stalled(self):
        """A client that asks and then never reads, with a small receive buffer."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(WAIT_SECONDS)
        s.connect((HOST, self.port))
        return s


class SlowClientTest(StalledClientServers):
    # More than the proxy's socket can hold for a client that does not read.
    SIZE = 12_000_000
    PROXY_ARGS = ["--client-timeout", "1000"]

    def test_a_stalled_client_is_cut_alone_and_a_slow_steady_one_is_served(self):
        # The write time-out bounds the time between two writes: a client that reads at most
        # 1 MB every 100 ms takes longer than the client time-out in all, and is served whole.
        target = f"/slow/a?gate=g&size={self.SIZE}"
        stalled = self.connect_stalled()
        stalled.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())

        def read(pause):
            with socket.socket() as s:
                # A receive window that makes the proxy's writes wait on this client's pace.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
                s.settimeout(WAIT_SECONDS)
                s.connect((HOST, self.port))
                s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                head, body = read_head(s, b"")
                while len(body) < self.SIZE:
                    time.sleep(pause)
                    chunk = s.recv(1024 * 1024)
                    if not chunk:
                        break
                    body += chunk
                return head.split(b"\r\n")[0], body

        started = time.monotonic()
        readers = self.run_concurrently([lambda: read(0), lambda: read(0.1)])
        poll(lambda: self.stats()["joins"] == 2, "two joins")
        self.open_gate("g")
        for future in readers:
            status_line, body = future.result()
            self.assertEqual(status_line, b"HTTP/1.1 200 OK")
            self.assertEqual(len(body), self.SIZE)
        self.assertGreater(time.monotonic() - started, 1, "the slow one took longer than 1 s")
        # The stalled client's connection goes once it made no progress for a second (the
        # counters' own connections are the admin listener's, which are not counted).
        poll(lambda: self.stats()["open_connections"] == 0, "the stalled client cut")
        received = b""
        try:
            while chunk := stalled.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        stalled.close()
        self.assertLess(len(received), self.SIZE)
        self.assertEqual(self.origin_counts()["/slow/a"], 1)


class SlowClientWindowTest(StalledClientServers):
    # The write time-out is far away: only the body's window can cut the stalled client.
    PROXY_ARGS = ["--client-timeout", "600000", "--max-upstream-body-bytes", "1000000"]
    SIZE = 6_000_000

    def test_a_client_that_falls_a_window_behind_is_cut_and_the_others_are_served(self):
        # The origin sends 64 KB every 5 ms: a reading client keeps up, the stalled one falls
        # more than the window (1 MB) behind and is cut, long before its write time-out.
        target = f"/window/a?gate=g&pace=5&size={self.SIZE}"
        stalled = self.connect_stalled()
        # The selecting header http.client sends, so that both share one fetch.
        stalled.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n"
                        .encode())
        reader = self.run_concurrently([lambda: get(self.port, target)])[0]
        poll(lambda: self.stats()["joins"] == 1, "one join")
        self.open_gate("g")
        status, _, body = reader.result()
        self.assertEqual((status, len(body)), (200, self.SIZE))
        poll(lambda: self.stats()["open_connections"] == 0, "the stalled client cut")
        stalled.close()
        self.assertEqual(self.origin_counts()["/window/a"], 1)


class RetryTest(Servers):
    PROXY_ARGS = ["--upstream-connections", "1"]

    def test_only_an_idempotent_request_without_a_body_is_sent_again_and_only_once(self):
        # The origin reads the request, counts it and closes the connection without a byte of
        # answer, on a connection that had served an earlier one: (method, body, times seen).
        cases = [("GET", None, 2), ("DELETE", None, 2), ("POST", b"order=1", 1),
                 ("POST", None, 1), ("PUT", b"x", 1), ("PATCH", None, 1)]
        for n, (method, body, times) in enumerate(cases):
            with self.subTest(method=method):
                self.assertEqual(get(self.port, f"/warm/{n}")[0], 200)
                status, _, _ = get(self.port, f"/drop/{n}", {"Cookie": "u=1"}, method, body)
                self.assertEqual(status, 502)
                self.assertEqual(self.origin_counts()[f"/drop/{n}"], times)

    def test_a_request_whose_answer_had_begun_is_never_sent_again(self):
        # Part of a head, then a reset, on a connection that had served an earlier answer: the
        # origin saw the request and began answering it, so even a GET goes no further.
        for n, headers in enumerate(({}, {"Cookie": "u=1"})):
            with self.subTest(headers=headers):
                self.assertEqual(get(self.port, f"/warm/begun-{n}")[0], 200)
                status, _, _ = get(self.port, f"/half-head/{n}", headers)
                self.assertEqual(status, 502)
                self.assertEqual(self.origin_counts()[f"/half-head/{n}"], 1)


class PassedThroughDeadlineTest(Servers):
    PROXY_ARGS = ["--upstream-connections", "1", "--client-timeout", "1000",
                  "--upstream-timeout", "60000"]

    def test_a_passed_through_request_waiting_for_a_connection_ends_at_the_client_time_out(self):
        # The one connection is held by a fetch the origin keeps (its client leaves after its
        # own time-out; the fetch may finish).
        held = self.run_concurrently([lambda: get(self.port, "/hold?gate=h")])[0]
        poll(lambda: self.origin_counts().get("/hold", 0) == 1, "the held request upstream")
        post = self.run_concurrently(
            [lambda: get(self.port, "/queued-post", {"Cookie": "u=1"}, "POST", b"x")])[0]
        status, _, body = post.result(timeout=WAIT_SECONDS / 2)
        self.assertEqual(status, 504)
        self.assertEqual(held.result(timeout=WAIT_SECONDS / 2)[0], 504)
        self.open_gate("h")
        # It never went upstream: the connection was not free within its time.
        self.assertEqual(get(self.port, "/after")[0], 200)
        self.assertNotIn("/queued-post", self.origin_counts())


class AloneAfterJoiningDeadlineTest(Servers):
    PROXY_ARGS = ["--upstream-connections", "1", "--client-timeout", "3000",
                  "--upstream-timeout", "60000"]

    def test_a_joiner_sent_upstream_alone_keeps_the_deadline_it_had(self):
        # The shared answer turns out private, so the joiner goes upstream alone, where the one
        # connection has meanwhile gone to a fetch the origin holds. Its 504 must come at its own
        # deadline, not a whole time-out after it was sent alone.
        first = self.run_concurrently([lambda: get(self.port, "/alone?respond=private&gate=a")])[0]
        poll(lambda: self.origin_counts().get("/alone", 0) == 1, "the first request upstream")
        started = time.monotonic()
        joiner = self.run_concurrently(
            [lambda: (get(self.port, "/alone?respond=private&gate=a"),
                      time.monotonic() - started)])[0]
        poll(lambda: self.stats()["joins"] == 1, "the joiner waiting")
        holder = self.run_concurrently([lambda: get(self.port, "/holder?gate=h")])[0]
        poll(lambda: self.stats()["upstream_requests"] == 2, "the holder waiting for the connection")
        time.sleep(max(0.0, 1.5 - (time.monotonic() - started)))
        self.open_gate("a")
        self.assertEqual(first.result(timeout=WAIT_SECONDS)[0], 200)
        (status, _, _), took = joiner.result(timeout=WAIT_SECONDS)
        self.assertEqual(status, 504)
        self.assertLess(took, 3.75, "a fresh time-out would end it at about 4.5 s")
        self.assertEqual(holder.result(timeout=WAIT_SECONDS)[0], 504)
        self.open_gate("h")


class CoalescedWaitTest(Servers):
    PROXY_ARGS = ["--upstream-connections", "1", "--upstream-timeout", "1000",
                  "--client-timeout", "30000"]

    def test_the_wait_for_a_connection_is_bounded_by_the_upstream_time_out(self):
        # One fetch holds the connection until the upstream time-out ends it; of the two queued
        # behind it, the first to get the connection is held again, and the other's wait ends
        # at its own upstream time-out instead of reaching the origin a second later.
        held = self.run_concurrently([lambda: get(self.port, "/w/held?gate=w")])[0]
        poll(lambda: self.origin_counts().get("/w/held", 0) == 1, "the held request upstream")
        queued = self.run_concurrently(
            [lambda p=p: get(self.port, f"/w/{p}?gate=w") for p in ("a", "b")])
        results = [f.result(timeout=WAIT_SECONDS / 2) for f in [held, *queued]]
        self.assertEqual([r[0] for r in results], [504] * 3)
        counts = self.origin_counts()
        self.assertEqual(counts.get("/w/a", 0) + counts.get("/w/b", 0), 1,
                         "one queued fetch reached the origin, the other gave up waiting")


class AbandonedFetchTest(Servers):
    PROXY_ARGS = ["--upstream-connections", "1", "--client-timeout", "500",
                  "--upstream-timeout", "60000"]
    ABANDONED = [f"/abandoned/{i}" for i in range(20)]

    def abandon_a_backlog(self):
        """One fetch upstream held by the origin, twenty queued behind it; every client gives
        up at its time-out, so nobody waits for any of them."""
        held = self.run_concurrently([lambda: get(self.port, "/held?gate=a")])[0]
        poll(lambda: self.origin_counts().get("/held", 0) == 1, "the held request upstream")
        futures = self.run_concurrently([lambda p=p: get(self.port, p) for p in self.ABANDONED])
        for future in [held, *futures]:
            status, _, body = future.result(timeout=WAIT_SECONDS / 2)
            self.assertEqual(status, 504)
            self.assertIn(b"client time-out", body)

    def test_a_fetch_that_nobody_waits_for_is_dropped_before_it_is_sent(self):
        self.abandon_a_backlog()
        self.open_gate("a")
        # Queued behind the backlog if it were still there.
        self.assertEqual(get(self.port, "/after")[0], 200)
        counts = self.origin_counts()
        self.assertEqual([counts.get(p, 0) for p in self.ABANDONED], [0] * 20)
        self.assertEqual(counts["/held"], 1, "the fetch already upstream finished")

    def test_sigterm_with_a_backlog_of_abandoned_fetches_exits_promptly(self):
        self.abandon_a_backlog()
        started = time.monotonic()
        self.proxy.send_signal(signal.SIGTERM)
        # The held fetch would otherwise run to the upstream time-out (60 s).
        self.assertEqual(self.proxy.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 10)
        counts = self.origin_counts()
        self.assertEqual([counts.get(p, 0) for p in self.ABANDONED], [0] * 20)


if __name__ == "__main__":
    unittest.main()
