"""The request side of inflight-proxy against hostile clients, over raw sockets.

Each hostile request is sent on its own connection; then two users, each on a connection that has
served them before and on a fresh one, must each receive the answer to their own request. The
test origin echoes the method, target, Host, Cookie, Expect and body length it received, so the
tests see what reached it. Every wait is bounded.
"""

import re
import socket
import subprocess
import threading
import time
import unittest

from test_proxy import HOST, ORIGIN, PROXY, WAIT_SECONDS, get, poll, start, stop


def start_logged(argv):
    """Starts the proxy like start(), keeping its access log lines in a list."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if "listening on" not in line:
        process.kill()
        raise RuntimeError(f"{argv[0]} did not start: {line!r} {process.stderr.read()!r}")
    port = int(line.split("listening on ")[1].split(",")[0].split(":")[1])
    lines = []

    def drain():
        for log_line in process.stderr:
            lines.append(log_line.rstrip("\n"))

    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()
    return process, port, lines, drainer


def read_response(reader):
    """Reads one response: (status, headers, body), or None when the connection ended first.

    Every answer of the proxy has a Content-Length; an interim (1xx) answer has no body."""
    line = reader.readline()
    if not line:
        return None
    status = int(line.split()[1])
    headers = {}
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode("latin-1").partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    body = b"" if status < 200 else reader.read(int(headers.get("content-length", "0")))
    return status, headers, body


class Connection:
    """One raw client connection, read one response at a time."""

    def __init__(self, port, timeout=WAIT_SECONDS):
        self.socket = socket.create_connection((HOST, port), timeout=timeout)
        self.reader = self.socket.makefile("rb")

    def send(self, data):
        self.socket.sendall(data)

    def response(self):
        return read_response(self.reader)

    def request(self, data):
        self.send(data)
        return self.response()

    def rest(self):
        """Everything until the proxy closes the connection."""
        return self.reader.read()

    def close(self):
        self.reader.close()
        self.socket.close()


class RequestRules(unittest.TestCase):
    """An origin and a proxy per test, and two users with a connection each that has served them
    once already."""

    PROXY_ARGS = []
    USERS = ("alice", "bob")

    def setUp(self):
        self.origin, self.origin_port = start([ORIGIN, "--port", "0"])
        self.proxy, self.port, self.log, self.drainer = start_logged(
            [PROXY, "--listen", f"{HOST}:0", "--upstream", f"{HOST}:{self.origin_port}",
             "--threads", "4", *self.PROXY_ARGS])
        self.users = {}
        for user in self.USERS:
            self.users[user] = Connection(self.port)
            self.assert_own_answer(user, self.users[user], "/first")

    def tearDown(self):
        for connection in self.users.values():
            connection.close()
        for process in (self.proxy, self.origin):
            stop(process)
            process.stdout.close()
        self.drainer.join(WAIT_SECONDS)
        for process in (self.proxy, self.origin):
            process.stderr.close()  # its drain thread has met the end of it
        self.assertEqual(self.proxy.returncode, 0, "the proxy exits 0 after SIGTERM")

    def origin_paths(self):
        status, _, body = get(self.origin_port, "/.origin/counts")
        self.assertEqual(status, 200)
        return {line.split(" ")[1] for line in body.decode().splitlines()
                if not line.startswith("#")}

    def assert_echo(self, body, method, target, cookie="-", expect="-", length=0):
        """The origin's echo shows exactly this request, with the origin's own Host."""
        text = body.decode()
        self.assertRegex(text, rf"^{re.escape(method)} {re.escape(target)} n=\d+\n", text[:200])
        self.assertIn(f"\ncookie={cookie}\n", text)
        self.assertIn(f"\nexpect={expect}\n", text)
        self.assertIn(f"\nbody={length}\n", text)
        self.assertIn(f"\nhost={HOST}:{self.origin_port}\n", text, "the origin's host, always")

    def assert_own_answer(self, user, connection, target):
        """A request of `user` on `connection` (passed through: it carries the user's cookie)."""
        response = connection.request(f"GET {target} HTTP/1.1\r\nHost: proxy.example\r\n"
                                      f"Cookie: user={user}\r\n\r\n".encode())
        self.assertIsNotNone(response, f"{user}'s connection stays open")
        status, _, body = response
        self.assertEqual(status, 200)
        self.assert_echo(body, "GET", target, cookie=f"user={user}")

    def assert_users_served(self, tag):
        """Both users, on their reused connections and on fresh ones (coalesced there), each get
        the answer to their own request."""
        for user in self.USERS:
            self.assert_own_answer(user, self.users[user], f"/victim/{user}/{tag}")
            target = f"/victim/{user}/{tag}/fresh"
            status, _, body = get(self.port, target)
            self.assertEqual(status, 200)
            self.assert_echo(body, "GET", target)


# A request that, read as framed by anything but the proxy's rules, would be a second request.
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n0\r\n\r\n"


def post(fields, body=b"", version="HTTP/1.1", target="/hostile", method="POST"):
    return f"{method} {target} {version}\r\n{fields}\r\n".encode() + body


class HostileHeadTest(RequestRules):
    PROXY_ARGS = ["--max-body-bytes", "1024"]

    def test_each_hostile_head_is_refused_once_and_its_connection_closed(self):
        # (name, bytes, status): the first answer must be that final status (never a
        # 100 Continue), with Connection: close, and nothing may follow it.
        cases = [
            # Framing (RFC 9112 sections 6.1, 6.3): the body would be read as a second request.
            ("chunked, identity", post("Host: x\r\nTransfer-Encoding: chunked, identity\r\n",
                                       SMUGGLED), 400),
            ("identity", post("Host: x\r\nTransfer-Encoding: identity\r\n", SMUGGLED), 400),
            ("gzip", post("Host: x\r\nTransfer-Encoding: gzip\r\n", SMUGGLED), 400),
            ("gzip, chunked", post("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n",
                                   chunk(SMUGGLED)), 501),
            ("chunked on two lines", post("Host: x\r\nTransfer-Encoding: chunked\r\n"
                                          "Transfer-Encoding: chunked\r\n", chunk(SMUGGLED)), 400),
            ("Content-Length then chunked",
             post("Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                  b"0\r\n\r\n" + SMUGGLED), 400),
            ("chunked then Content-Length",
             post("Host: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n",
                  b"0\r\n\r\n" + SMUGGLED), 400),
            ("identity then Content-Length",
             post(f"Host: x\r\nTransfer-Encoding: identity\r\nContent-Length: {len(SMUGGLED)}\r\n",
                  SMUGGLED), 400),
            ("folded Transfer-Encoding", post("Host: x\r\nTransfer-Encoding: chunked\r\n identity"
                                              "\r\n", SMUGGLED), 400),
            ("chunked in HTTP/1.0", post("Host: x\r\nTransfer-Encoding: chunked\r\n",
                                         chunk(SMUGGLED), version="HTTP/1.0"), 400),
            ("differing lengths", post("Host: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n",
                                       b"hello!"), 400),
            ("differing lengths in a list", post("Host: x\r\nContent-Length: 5, 6\r\n", b"hello!"),
             400),
            ("a length that is no number", post("Host: x\r\nContent-Length: 5x\r\n", b"hello"),
             400),
            # Targets and Host (RFC 9112 section 3.2).
            ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 501),
            ("GET *", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("CONNECT", b"CONNECT internal.example:443 HTTP/1.1\r\nHost: internal.example:443"
                        b"\r\n\r\n" + SMUGGLED, 501),
            ("another scheme", b"GET ftp://internal.example/x HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("no Host", b"GET /hostile HTTP/1.1\r\n\r\n", 400),
            ("two Hosts", b"GET /hostile HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("a Host that is no authority", b"GET /hostile HTTP/1.1\r\nHost: a/b\r\n\r\n", 400),
            ("folded Host", b"GET /hostile HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400),
            ("whitespace before the first field", b"GET /hostile HTTP/1.1\r\n Host: x\r\n\r\n",
             400),
            # Expectations (RFC 9110 section 10.1.1): a final answer instead of 100 Continue, the
            # body unread.
            ("100-continue over the body limit",
             post("Host: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n"), 413),
            ("an unknown expectation", post("Host: x\r\nExpect: 200-ok\r\nContent-Length: 5\r\n"),
             417),
            ("100-continue on a GET with a body",
             post("Host: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n", method="GET"), 400),
        ]
        for n, (name, data, status) in enumerate(cases):
            with self.subTest(name):
                reached_before = self.origin_paths()
                hostile = Connection(self.port)
                hostile.send(data)
                response = hostile.response()
                self.assertIsNotNone(response, "an answer before the close")
                answered, headers, body = response
                self.assertEqual(answered, status, body)
                self.assertEqual(headers.get("connection"), "close")
                self.assertEqual(hostile.rest(), b"", "one answer, then the connection ends")
                hostile.close()
                self.assertEqual(self.origin_paths(), reached_before,
                                 "nothing of it reached the origin")
                self.assert_users_served(n)


class AcceptedHeadTest(RequestRules):
    def test_what_reaches_the_origin_is_the_request_as_the_proxy_framed_it(self):
        # (name, bytes, the echo expected: method, target, cookie, body length): the request is
        # answered on its own connection, whose next request then gets its own answer too.
        cases = [
            ("absolute-form, passed through",
             b"GET http://internal.example/abs/a?q=1 HTTP/1.1\r\nHost: internal.example\r\n"
             b"Cookie: user=mallory\r\n\r\n", ("GET", "/abs/a?q=1", "user=mallory", 0)),
            ("absolute-form, coalesced",
             b"GET http://internal.example:8080/abs/b HTTP/1.1\r\nHost: other.example\r\n\r\n",
             ("GET", "/abs/b", "-", 0)),
            ("absolute-form without a path",
             b"GET HTTPS://internal.example?q HTTP/1.1\r\nHost: internal.example\r\n\r\n",
             ("GET", "/?q", "-", 0)),
            ("a body that reads like a request",
             post(f"Host: x\r\nCookie: user=mallory\r\nContent-Length: {len(SMUGGLED)}\r\n",
                  SMUGGLED, target="/body"), ("POST", "/body", "user=mallory", len(SMUGGLED))),
            ("a chunked body that reads like a request",
             post("Host: x\r\nTransfer-Encoding: chunked\r\n", chunk(SMUGGLED), target="/chunked"),
             ("POST", "/chunked", "-", len(SMUGGLED))),
            # Beast joins an obs-fold into one space (RFC 9112 section 5.2 allows it): the fold
            # never reaches the origin as a line of its own.
            ("a folded field", b"GET /fold HTTP/1.1\r\nHost: x\r\nCookie: user=\r\n mallory\r\n\r\n",
             ("GET", "/fold", "user= mallory", 0)),
            # An HTTP/1.0 client is never sent a 1xx; its expectation is ignored, not forwarded.
            ("100-continue from HTTP/1.0",
             post("Host: x\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\n", b"hello", version="HTTP/1.0", target="/old"),
             ("POST", "/old", "-", 5)),
        ]
        for n, (name, data, (method, target, cookie, length)) in enumerate(cases):
            with self.subTest(name):
                client = Connection(self.port)
                status, _, body = client.request(data)
                self.assertEqual(status, 200, body)
                self.assert_echo(body, method, target, cookie=cookie, length=length)
                if b"HTTP/1.0" in data.split(b"\r\n")[0]:
                    client.send(b"GET /after HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                else:
                    client.send(b"GET /after HTTP/1.1\r\nHost: x\r\n\r\n")
                status, _, body = client.response()
                self.assertEqual(status, 200)
                self.assert_echo(body, "GET", "/after")
                client.close()
                self.assertNotIn("/smuggled", self.origin_paths(), "no request in the body")
                self.assert_users_served(n)

    def test_a_head_that_comes_in_pieces_is_read_whole(self):
        # The part of a head in the first read is parsed at once and the rest read after it:
        # (name, where the head is cut), each piece sent once the proxy has had the one before.
        cases = [("within the request line", lambda head: [8]),
                 ("within a field value", lambda head: [head.index(b"user=")]),
                 ("before the blank line", lambda head: [len(head) - 2]),
                 ("a byte at a time", lambda head: range(1, len(head)))]
        for n, (name, cuts_of) in enumerate(cases):
            with self.subTest(name):
                data = f"GET /pieces/{n} HTTP/1.1\r\nHost: x\r\nCookie: user=mallory\r\n\r\n"
                data = data.encode()
                cuts = list(cuts_of(data))
                bounds = [0, *cuts, len(data)]
                client = Connection(self.port)
                for start_at, end_at in zip(bounds, bounds[1:]):
                    client.send(data[start_at:end_at])
                    time.sleep(0.002 if len(cuts) > 3 else 0.1)
                status, _, body = client.response()
                self.assertEqual(status, 200, body)
                self.assert_echo(body, "GET", f"/pieces/{n}", cookie="user=mallory")
                # What follows the head on the connection is the next request.
                status, _, body = client.request(b"GET /after HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(status, 200)
                self.assert_echo(body, "GET", "/after")
                client.close()
                self.assert_users_served(f"pieces{n}")

    def test_max_forwards_stops_trace_and_options_at_zero_and_counts_down_otherwise(self):
        # (name, bytes, status, whether the origin sees the path, what the body holds and lacks)
        cases = [
            ("OPTIONS at zero", b"OPTIONS /mf/o HTTP/1.1\r\nHost: x\r\nMax-Forwards: 0\r\n\r\n",
             200, False, [], []),
            ("TRACE at zero, reflected without credentials",
             b"TRACE /mf/t HTTP/1.1\r\nHost: x\r\nMax-Forwards: 0\r\nCookie: user=mallory\r\n"
             b"Authorization: Basic bWFsbG9yeQ==\r\nX-Note: kept\r\n\r\n", 200, False,
             [b"TRACE /mf/t HTTP/1.1\r\n", b"X-Note: kept\r\n"], [b"mallory", b"bWFsbG9yeQ"]),
            ("OPTIONS counted down", b"OPTIONS /echo-headers/mf HTTP/1.1\r\nHost: x\r\n"
             b"Max-Forwards: 3\r\n\r\n", 200, True, [b"\nMax-Forwards: 2\n"], []),
            ("GET keeps it as it is", b"GET /echo-headers/mfget HTTP/1.1\r\nHost: x\r\n"
             b"Max-Forwards: 0\r\n\r\n", 200, True, [b"\nMax-Forwards: 0\n"], []),
            ("TRACE with a value that is no number",
             b"TRACE /mf/bad HTTP/1.1\r\nHost: x\r\nMax-Forwards: x\r\n\r\n", 400, False, [], []),
        ]
        for n, (name, data, status, reaches, holds, lacks) in enumerate(cases):
            with self.subTest(name):
                client = Connection(self.port)
                got, headers, body = client.request(data)
                self.assertEqual(got, status, body)
                path = data.split(b" ")[1].decode()
                self.assertEqual(path in self.origin_paths(), reaches)
                for text in holds:
                    self.assertIn(text, body)
                for text in lacks:
                    self.assertNotIn(text, body)
                if name.startswith("TRACE at zero"):
                    self.assertEqual(headers["content-type"], "message/http")
                client.close()
                self.assert_users_served(f"mf{n}")

    def test_the_proxy_sends_100_continue_itself_and_never_forwards_expect(self):
        for tag, fields in (("passed", "Cookie: user=mallory\r\n"), ("chunked", "")):
            with self.subTest(tag):
                client = Connection(self.port)
                framing = ("Transfer-Encoding: chunked\r\n" if tag == "chunked"
                           else "Content-Length: 5\r\n")
                client.send(post(f"Host: x\r\n{fields}Expect: 100-Continue\r\n{framing}",
                                 target=f"/expect/{tag}"))
                # The client waits for it before sending its body.
                status, _, _ = client.response()
                self.assertEqual(status, 100)
                client.send(chunk(b"hello") if tag == "chunked" else b"hello")
                status, _, body = client.response()
                self.assertEqual(status, 200)
                cookie = "user=mallory" if fields else "-"
                self.assert_echo(body, "POST", f"/expect/{tag}", cookie=cookie, length=5)
                # The connection carries on in step.
                self.assertEqual(client.request(b"GET /after HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)
                client.close()
                self.assert_users_served(tag)


class HeadDeadlineTest(RequestRules):
    CLIENT_TIMEOUT_MS = 300
    # Far beyond every wait below: a head that is bounded only by it fails them.
    PROXY_ARGS = ["--client-timeout", str(CLIENT_TIMEOUT_MS), "--idle-timeout", "600000"]
    USERS = ()

    def test_a_head_begun_must_be_complete_within_the_client_timeout(self):
        # (name, what the client sends first, then every 50 ms): the proxy must end the
        # connection, with nothing answered, long before the idle time-out.
        cases = [("half a request line", b"GET /slo", None),
                 ("a head that trickles", b"GET /drip HTTP/1.1\r\n", b"X-Drip: 1\r\n")]
        for name, first, drip in cases:
            with self.subTest(name):
                client = Connection(self.port, timeout=0.05)
                client.send(first)
                deadline = time.monotonic() + WAIT_SECONDS / 2
                received = None
                while received is None and time.monotonic() < deadline:
                    try:
                        received = client.socket.recv(4096)
                    except socket.timeout:
                        try:
                            if drip:
                                client.send(drip)
                        except OSError:
                            pass  # closed: the next receive sees it
                    except ConnectionResetError:
                        received = b""
                client.close()
                self.assertEqual(received, b"", "closed, with nothing answered")

    def test_waiting_for_the_first_byte_is_bounded_by_the_idle_timeout_alone(self):
        client = Connection(self.port)
        # Many client time-outs pass on a connection that has not begun a request...
        time.sleep(10 * self.CLIENT_TIMEOUT_MS / 1000)
        # ...and it still serves one.
        status, _, body = client.request(b"GET /late HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status, 200)
        self.assert_echo(body, "GET", "/late")
        client.close()


class AccessLogTest(RequestRules):
    # The write to a client that stopped reading ends at the client time-out; it must also leave
    # room to fetch the large answer under the sanitizers.
    PROXY_ARGS = ["--client-timeout", "5000"]
    USERS = ()

    def log_line(self, target):
        return poll(lambda: next((line for line in self.log if f" {target} HTTP/1." in line), None),
                    f"the log line of {target}")

    def test_the_log_counts_the_body_bytes_written_and_marks_an_answer_cut_short(self):
        # (what is sent, the log line's target): each answer is read to the close, and the log
        # must count exactly the body's bytes the client received, as combined's %b does.
        cases = [(b"GET /logged/whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                  "/logged/whole"),
                 (b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "*")]
        for data, target in cases:
            with self.subTest(target):
                client = Connection(self.port)
                client.send(data)
                received = client.rest()
                client.close()
                body = received.split(b"\r\n\r\n", 1)[1]
                self.assertGreater(len(body), 0)
                line = self.log_line(target)
                self.assertRegex(line, rf"\" \d{{3}} {len(body)} \"[^\"]*\" \"[^\"]*\" \d+ms \w+$")

        # A client that stops reading: its answer is cut when the client time-out ends the write.
        size = 8_000_000  # beyond what the kernel buffers on both ends (4 MiB and 8 KiB)
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.settimeout(WAIT_SECONDS)
        client.connect((HOST, self.port))
        client.sendall(f"GET /logged/big?size={size} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        line = self.log_line(f"/logged/big?size={size}")
        client.close()
        match = re.search(r"\" 200 (\d+) \"[^\"]*\" \"[^\"]*\" \d+ms fetched cut$", line)
        self.assertIsNotNone(match, line)
        self.assertLess(int(match.group(1)), size)


if __name__ == "__main__":
    unittest.main()
