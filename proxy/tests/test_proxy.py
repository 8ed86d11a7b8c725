"""Integration tests of inflight-proxy in front of inflight-origin, both started here on loopback.

Coalescing is proven by counts, never by timing: requests for a path with ?gate=NAME are held by
the origin until the test opens the gate, and the test opens it only once the proxy's stats show
every client waiting. Every wait below is a bounded poll.
"""

import concurrent.futures
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

PROXY = os.environ.get("INFLIGHT_PROXY", "../../build/debug/proxy/src/inflight-proxy")
ORIGIN = os.environ.get("INFLIGHT_ORIGIN", "../../build/debug/proxy/tests/inflight-origin")
HOST = "127.0.0.1"
WAIT_SECONDS = 60  # bound on every poll: far above what any step needs, so failure means a fault


def start(argv):
    """Starts a server that prints '... listening on 127.0.0.1:PORT' first; returns (process, port)."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if "listening on" not in line:
        process.kill()
        raise RuntimeError(f"{argv[0]} did not start: {line!r} {process.stderr.read()!r}")
    port = int(line.split("listening on ")[1].split(",")[0].split(":")[1])
    process.startup_line = line.rstrip("\n")
    # Drain stderr so that a chatty access log never blocks the server.
    threading.Thread(target=process.stderr.read, daemon=True).start()
    return process, port


def stop(process):
    """SIGTERM, then a bounded wait (a kill past it); returns the exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def read_admin_port(process):
    """The admin listener's port, from the line the proxy prints after its 'listening on' line."""
    line = process.stdout.readline()
    if "admin listening on" not in line:
        process.kill()
        raise RuntimeError(f"no admin listener: {line!r}")
    return int(line.rsplit(":", 1)[1])


def poll(predicate, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError(f"gave up waiting for {what}")


def get(port, target, headers=None, method="GET", body=None, source=None):
    """One request on a fresh connection, from the loopback address `source` if given (any of
    127.0.0.0/8 reaches a server on 127.0.0.1); returns (status, headers dict, body bytes)."""
    connection = http.client.HTTPConnection(HOST, port, timeout=WAIT_SECONDS,
                                            source_address=(source, 0) if source else None)
    try:
        connection.request(method, target, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def raw_exchange(port, data):
    """Sends raw bytes and reads until the proxy closes the connection; returns what came back."""
    with socket.create_connection((HOST, port), timeout=WAIT_SECONDS) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def read_response(reader):
    """One response with a Content-Length from a binary file over a connection: (status, body)."""
    status = int(reader.readline().split()[1])
    length = 0
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    return status, reader.read(length)


class Servers(unittest.TestCase):
    """Each test gets its own origin and proxy; PROXY_ARGS adds options for a whole class."""

    PROXY_ARGS = []
    ORIGIN_DELAY_MS = 0

    def setUp(self):
        self.origin, self.origin_port = start(
            [ORIGIN, "--port", "0", "--delay-ms", str(self.ORIGIN_DELAY_MS)])
        self.proxy, self.port = start(
            [PROXY, "--listen", f"{HOST}:0", "--upstream", f"{HOST}:{self.origin_port}",
             "--threads", "4", "--admin-listen", f"{HOST}:0", *self.PROXY_ARGS])
        self.admin_port = read_admin_port(self.proxy)

    def tearDown(self):
        for process in (self.proxy, self.origin):
            stop(process)
            process.stdout.close()
            process.stderr.close()  # its drain thread has met the end of it
        self.assertEqual(self.proxy.returncode, 0, "the proxy exits 0 after SIGTERM")

    def stats(self):
        status, _, body = get(self.admin_port, "/stats")
        self.assertEqual(status, 200)
        return json.loads(body)

    def origin_counts(self):
        status, _, body = get(self.origin_port, "/.origin/counts")
        self.assertEqual(status, 200)
        counts = {}
        for line in body.decode().splitlines():
            count, name = line.split(" ") if not line.startswith("#") else line[1:].split(" ")[::-1]
            counts[name] = int(count)
        return counts

    def open_gate(self, name):
        self.assertEqual(get(self.origin_port, f"/.origin/open?gate={name}")[0], 200)

    def run_concurrently(self, calls):
        """Starts every call on its own thread and returns their futures without waiting."""
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(calls))
        futures = [pool.submit(c) for c in calls]
        pool.shutdown(wait=False)
        return futures


class CoalescingTest(Servers):
    def test_one_hundred_clients_over_four_paths_cause_four_upstream_requests_each_round(self):
        paths = [f"/round/p{i}" for i in range(4)]
        for round_number in range(1, 4):
            gate = f"r{round_number}"
            before = self.stats()
            with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
                futures = [pool.submit(get, self.port, f"{paths[i % 4]}?gate={gate}")
                           for i in range(100)]
                # Every client is waiting once 96 have joined the 4 fetches the origin holds.
                poll(lambda: self.stats()["joins"] - before["joins"] == 96, "96 joins")
                self.open_gate(gate)
                results = [f.result() for f in futures]
            for i, (status, headers, body) in enumerate(results):
                self.assertEqual(status, 200)
                self.assertIn(f"GET {paths[i % 4]}?gate={gate} n={round_number}\n".encode(), body)
                self.assertEqual(headers["etag"], f'"{round_number}"')
                self.assertEqual(headers["x-origin-private"], "not for coalesced clients",
                                 "every end-to-end header reaches every client")
            counts = self.origin_counts()
            self.assertEqual([counts[p] for p in paths], [round_number] * 4,
                             "one upstream request per path per round, nothing cached")
            after = self.stats()
            self.assertEqual(after["upstream_requests"] - before["upstream_requests"], 4)
            self.assertEqual(after["requests"] - before["requests"], 100)

    def test_requests_carrying_credentials_or_other_methods_go_through_alone(self):
        # (method, headers, body): each pair of concurrent requests must reach the origin twice,
        # and each client must see the answer to its own request.
        cases = [
            ("GET", {"Authorization": "Bearer alice"}, {"Authorization": "Bearer bob"}, None),
            ("GET", {"Cookie": "session=alice"}, {"Cookie": "session=bob"}, None),
            ("POST", {}, {}, b"payload"),
            ("DELETE", {}, {}, None),
        ]
        for n, (method, first, second, body) in enumerate(cases):
            with self.subTest(method=method, headers=first):
                path = f"/private/{n}"
                futures = self.run_concurrently(
                    [lambda h=h: get(self.port, f"{path}?gate=c{n}", h, method, body)
                     for h in (first, second)])
                poll(lambda: self.origin_counts().get(path, 0) == 2, "both requests upstream")
                self.open_gate(f"c{n}")
                results = [f.result() for f in futures]
                for headers, (status, _, answer) in zip((first, second), results):
                    self.assertEqual(status, 200)
                    for value in headers.values():
                        self.assertIn(value.encode(), answer, "its own credentials answered")
                    if body:
                        self.assertIn(f"body={len(body)}".encode(), answer)
                self.assertEqual(self.origin_counts()[path], 2)

    def test_requests_differing_in_a_selecting_header_do_not_share(self):
        # Same Accept: one upstream request; different Accept: one each.
        cases = [("same", ["text/plain", "text/plain"], 1),
                 ("different", ["text/plain", "application/json"], 2)]
        for name, accepts, upstream in cases:
            with self.subTest(name):
                path = f"/accept/{name}"
                before = self.stats()["joins"]
                futures = self.run_concurrently(
                    [lambda a=a: get(self.port, f"{path}?gate={name}", {"Accept": a})
                     for a in accepts])
                poll(lambda: self.origin_counts().get(path, 0) == upstream
                     and self.stats()["joins"] - before == 2 - upstream, "all waiting")
                self.open_gate(name)
                for accept, future in zip(accepts, futures):
                    status, _, body = future.result()
                    self.assertEqual(status, 200)
                    self.assertIn(f"accept={accept}\n".encode(), body)
                self.assertEqual(self.origin_counts()[path], upstream)

    def test_head_has_its_own_key_and_gets_the_headers_without_a_body(self):
        path = "/head/a"
        futures = self.run_concurrently(
            [lambda m=m: get(self.port, f"{path}?gate=h", method=m) for m in ("GET", "HEAD")])
        poll(lambda: self.origin_counts().get(path, 0) == 2, "GET and HEAD upstream")
        self.open_gate("h")
        (get_status, get_headers, get_body), (head_status, head_headers, head_body) = [
            f.result() for f in futures]
        self.assertEqual((get_status, head_status), (200, 200))
        self.assertEqual(head_body, b"")
        # The origin's body starts with the method: HEAD's would be one byte longer than GET's.
        self.assertEqual(int(head_headers["content-length"]), len(get_body) + 1)
        self.assertEqual(head_headers["content-type"], get_headers["content-type"])


class UpstreamFailureTest(Servers):
    PROXY_ARGS = ["--upstream-timeout", "500"]

    def test_an_origin_that_is_down_gives_every_client_502_and_the_next_round_recovers(self):
        self.origin.send_signal(signal.SIGTERM)
        self.origin.wait(timeout=WAIT_SECONDS)
        self.origin.stdout.close()
        futures = self.run_concurrently([lambda i=i: get(self.port, f"/down/p{i % 4}")
                                         for i in range(20)])
        for future in futures:
            status, _, body = future.result()
            self.assertEqual(status, 502)
            self.assertIn(b"did not answer", body)
        self.assertGreaterEqual(self.stats()["failures"], 1)
        # The same port again: the failure must not have stuck to the paths.
        self.origin, port = start([ORIGIN, "--port", str(self.origin_port)])
        self.assertEqual(port, self.origin_port)
        futures = self.run_concurrently([lambda i=i: get(self.port, f"/down/p{i % 4}")
                                         for i in range(20)])
        self.assertEqual([f.result()[0] for f in futures], [200] * 20)

    def test_each_failure_reaches_every_waiting_client_once_and_never_sticks(self):
        # (path, status): the origin answers late, garbage, or nothing.
        cases = [("/slow?delay=5000", 504), ("/malformed/x", 502), ("/drop/x", 502)]
        for target, expected in cases:
            with self.subTest(target):
                path = target.split("?")[0]
                before = self.stats()
                futures = self.run_concurrently([lambda: get(self.port, target)] * 10)
                for future in futures:
                    status, _, body = future.result()
                    self.assertEqual(status, expected)
                    self.assertTrue(body.startswith(str(expected).encode()))
                after = self.stats()
                self.assertEqual(after["failures"] - before["failures"],
                                 after["upstream_requests"] - before["upstream_requests"])
                self.assertLessEqual(self.origin_counts()[path], 10)
        # The proxy still serves, and a failed path succeeds once the origin answers.
        self.assertEqual(get(self.port, "/slow?delay=0")[0], 200)

    def test_a_client_that_disconnects_while_waiting_leaves_the_others_served(self):
        path = "/leave/a"
        leaver = socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS)
        # The same selecting header as http.client sends, so that the others join this request.
        leaver.sendall(f"GET {path}?gate=l HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n"
                       .encode())
        poll(lambda: self.origin_counts().get(path, 0) == 1, "the first request upstream")
        before = self.stats()["joins"]
        futures = self.run_concurrently([lambda: get(self.port, f"{path}?gate=l")] * 5)
        poll(lambda: self.stats()["joins"] - before == 5, "five joins")
        # The leaver and five waiting clients (the stats are read on the admin listener).
        poll(lambda: self.stats()["open_connections"] == 6, "six connections")
        leaver.close()
        # Noticed while the origin still holds the request, not when the answer is written.
        poll(lambda: self.stats()["open_connections"] == 5, "the leaver's connection gone")
        self.assertEqual(self.origin_counts()[path], 1)
        self.open_gate("l")
        self.assertEqual([f.result()[0] for f in futures], [200] * 5)
        self.assertEqual(self.origin_counts()[path], 1)
        self.assertEqual(get(self.port, "/leave/b")[0], 200)


class ClientDeadlineTest(Servers):
    DEADLINE_MS = 2000
    PROXY_ARGS = ["--client-timeout", str(DEADLINE_MS)]

    def test_a_client_waiting_past_its_deadline_gets_504_and_the_fetch_goes_on_for_others(self):
        path = "/deadline/a"
        started = time.monotonic()
        # A coalesced GET and a POST that goes through alone, both held by the origin.
        first, alone = self.run_concurrently(
            [lambda: get(self.port, f"{path}?gate=d"),
             lambda: get(self.port, "/deadline/post?gate=d", method="POST", body=b"x")])
        for future, expected in ((first, b"client time-out"), (alone, b"in time")):
            status, headers, body = future.result()
            self.assertEqual(status, 504)
            self.assertIn(expected, body)
            self.assertNotEqual(headers.get("connection"), "close", "the connection stays usable")
        # Its own deadline ended the wait: never before it, and long before the upstream's.
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, self.DEADLINE_MS / 1000)
        self.assertLess(elapsed, 10)
        # The fetch is still in flight: a later client joins it, and gets the origin's answer.
        before = self.stats()
        later = self.run_concurrently([lambda: get(self.port, f"{path}?gate=d")])[0]
        poll(lambda: self.stats()["joins"] - before["joins"] == 1, "the later client joined")
        self.open_gate("d")
        status, _, body = later.result()
        self.assertEqual(status, 200)
        self.assertIn(f"GET {path}?gate=d n=1\n".encode(), body)
        self.assertEqual(self.origin_counts()[path], 1)


class PipelineTest(Servers):
    def test_a_request_sent_while_the_previous_one_waits_is_answered_after_it(self):
        with socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS) as s:
            reader = s.makefile("rb")
            s.sendall(b"GET /pipe/a?gate=p HTTP/1.1\r\nHost: x\r\n\r\n")
            poll(lambda: self.origin_counts().get("/pipe/a", 0) == 1, "the first request upstream")
            # Arrives while the first waits: the proxy must keep it for the next parse.
            s.sendall(b"GET /pipe/b HTTP/1.1\r\nHost: x\r\n\r\n")
            self.open_gate("p")
            first, second = read_response(reader), read_response(reader)
            reader.close()
        self.assertEqual(first[0], 200)
        self.assertIn(b"GET /pipe/a?gate=p", first[1])
        self.assertEqual(second[0], 200)
        self.assertIn(b"GET /pipe/b", second[1])


class BadInputTest(Servers):
    PROXY_ARGS = ["--max-header-bytes", "1024", "--idle-timeout", "300", "--max-body-bytes", "64",
                  "--client-header-timeout", "1500"]

    def test_bad_requests_are_answered_and_closed_without_disturbing_others(self):
        cases = [
            ("garbage", b"THIS IS NOT HTTP\r\n\r\n", 400),
            ("bad version", b"GET / HTTP/9\r\n\r\n", 400),
            ("long request line", b"GET /" + b"a" * 2000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
            ("long headers", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 2000 + b"\r\n\r\n",
             431),
            ("GET with a body", b"GET /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
             400),
            ("HEAD with a chunked body",
             b"HEAD /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
             400),
            ("POST body over the limit",
             b"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + b"p" * 100, 413),
        ]
        # A good client waits on the origin the whole time: the bad ones must not disturb it.
        good = self.run_concurrently([lambda: get(self.port, "/good?gate=g")])[0]
        poll(lambda: self.origin_counts().get("/good", 0) == 1, "the good request upstream")
        for name, data, status in cases:
            with self.subTest(name):
                answer = raw_exchange(self.port, data)
                self.assertTrue(answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:80])
                self.assertIn(b"Connection: close", answer)
        self.open_gate("g")
        self.assertEqual(good.result()[0], 200)
        for name, data in [("nothing", b""), ("half a request line", b"GET /slo")]:
            with self.subTest(name):
                # Dropped with nothing answered: after the idle time-out when nothing came, after
                # the head's time-out once a request began.
                self.assertEqual(raw_exchange(self.port, data), b"")
        self.assertEqual(set(self.origin_counts()) - {"connections", "open", "peak_open", "peak_busy"}, {"/good"},
                         "no bad request reached the origin")


class ConnectionTest(Servers):
    PROXY_ARGS = ["--upstream-connections", "2"]

    def test_keep_alive_on_both_sides(self):
        connection = http.client.HTTPConnection(HOST, self.port, timeout=WAIT_SECONDS)
        sockets = set()
        for i in range(5):
            connection.request("GET", f"/keep/{i}")
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            response.read()
            sockets.add(id(connection.sock))
        connection.close()
        self.assertEqual(len(sockets), 1, "one client connection served all five")
        # The origin also counts the connection of this very query.
        self.assertEqual(self.origin_counts()["connections"], 1 + 1, "one upstream connection too")

    def test_every_step_of_a_request_stays_on_the_thread_of_its_connection(self):
        # Four loops: eight keep-alive connections, spread across them by the kernel, join one
        # fetch (its answer crosses loops to reach them), then each runs requests of its own;
        # no step of any request may resume on another thread than its connection's.
        connections = [http.client.HTTPConnection(HOST, self.port, timeout=WAIT_SECONDS)
                       for _ in range(8)]
        before = self.stats()
        for c in connections:
            c.request("GET", "/loops/shared?gate=loops")
        poll(lambda: self.stats()["joins"] - before["joins"] == 7, "seven joins")
        self.open_gate("loops")
        for c in connections:
            response = c.getresponse()
            self.assertEqual(response.status, 200)
            response.read()
        for i in range(10):
            for n, c in enumerate(connections):
                c.request("GET", f"/loops/{n}/{i}")
                response = c.getresponse()
                self.assertEqual(response.status, 200)
                self.assertIn(f"GET /loops/{n}/{i} ".encode(), response.read())
        for c in connections:
            c.close()
        status, _, body = get(self.admin_port, "/metrics")
        self.assertEqual(status, 200)
        handoffs = re.search(rb"^inflight_proxy_thread_handoffs_total (\d+)$", body, re.M)
        self.assertIsNotNone(handoffs, "the hand-off counter is on the metrics page")
        self.assertEqual(int(handoffs.group(1)), 0)
        self.assertEqual(self.stats()["upstream_requests"] - before["upstream_requests"], 81)

    def test_each_client_gets_its_own_version_and_connection_header_on_a_shared_response(self):
        # (request version and Connection header, status line, Connection answered, stays open)
        cases = [("HTTP/1.1", None, b"HTTP/1.1 200 OK", None, True),
                 ("HTTP/1.1", "close", b"HTTP/1.1 200 OK", "close", False),
                 ("HTTP/1.0", None, b"HTTP/1.0 200 OK", None, False),
                 ("HTTP/1.0", "keep-alive", b"HTTP/1.0 200 OK", "keep-alive", True)]
        sockets = [socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS)
                   for _ in cases]
        # All four share one fetch, held at the gate until every one is waiting.
        for s, (version, connection, *_) in zip(sockets, cases):
            extra = f"Connection: {connection}\r\n" if connection else ""
            s.sendall(f"GET /versions?gate=v {version}\r\nHost: x\r\nAccept-Encoding: identity"
                      f"\r\n{extra}\r\n".encode())
        poll(lambda: self.stats()["joins"] == 3, "three joins")
        self.open_gate("v")
        for s, (version, connection, status_line, answered, stays_open) in zip(sockets, cases):
            with self.subTest(version=version, connection=connection):
                reader = s.makefile("rb")
                self.assertEqual(reader.readline().rstrip(), status_line)
                headers = {}
                while (line := reader.readline()) not in (b"\r\n", b""):
                    name, _, value = line.decode().partition(":")
                    headers[name.lower()] = value.strip()
                body = reader.read(int(headers["content-length"]))
                self.assertIn(b"GET /versions?gate=v n=1", body)
                self.assertEqual(headers.get("connection"), answered)
                if not stays_open:
                    self.assertEqual(reader.read(), b"", "the proxy closes the connection")
                reader.close()
                s.close()
        self.assertEqual(self.origin_counts()["/versions"], 1)

    def test_upstream_connections_are_bounded_and_the_rest_wait_for_one(self):
        paths = [f"/bounded/{i}" for i in range(5)]
        futures = self.run_concurrently([lambda p=p: get(self.port, f"{p}?gate=b") for p in paths])
        poll(lambda: sum(self.origin_counts().get(p, 0) for p in paths) == 2, "two upstream")
        self.open_gate("b")
        self.assertEqual([f.result()[0] for f in futures], [200] * 5)
        counts = self.origin_counts()
        self.assertEqual(counts["peak_busy"], 2)
        self.assertEqual([counts[p] for p in paths], [1] * 5)

    def test_sigterm_finishes_the_request_in_flight_then_exits_zero(self):
        idle = socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS)
        poll(lambda: self.stats()["open_connections"] >= 1, "the idle connection")
        busy = self.run_concurrently([lambda: get(self.port, "/term?gate=t")])[0]
        poll(lambda: self.origin_counts().get("/term", 0) == 1, "the request upstream")
        self.proxy.send_signal(signal.SIGTERM)
        self.assertEqual(idle.recv(1), b"", "an idle connection is closed")
        idle.close()
        self.open_gate("t")
        status, headers, _ = busy.result()
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("connection"), "close")
        self.assertEqual(self.proxy.wait(timeout=WAIT_SECONDS), 0)

    def test_stats_report_the_main_counters(self):
        for _ in range(3):
            self.assertEqual(get(self.port, "/s")[0], 200)
        # The three clients' connections close on their own time; the admin listener's are
        # not client connections.
        stats = poll(lambda: (s := self.stats())["open_connections"] == 0 and s, "no connection")
        self.assertEqual(set(stats), {"requests", "upstream_requests", "joins", "failures",
                                      "open_connections", "body_bytes_held",
                                      "clients_cut_for_memory"})
        self.assertEqual((stats["requests"], stats["upstream_requests"], stats["joins"],
                          stats["failures"], stats["open_connections"]), (3, 3, 0, 0, 0))


class CommandLineTest(unittest.TestCase):
    def test_help_version_and_bad_options(self):
        cases = [(["--help"], 0, "Usage: inflight-proxy"), (["--version"], 0, "inflight-proxy "),
                 ([], 2, "--upstream HOST:PORT is required"),
                 (["--upstream", "127.0.0.1:1", "--threads", "x"], 2, "bad value 'x'"),
                 (["--upstream", "127.0.0.1:1", "--bogus", "1"], 2, "unknown option --bogus")]
        for argv, code, text in cases:
            with self.subTest(argv=argv):
                done = subprocess.run([PROXY, *argv], capture_output=True, text=True,
                                      timeout=WAIT_SECONDS)
                self.assertEqual(done.returncode, code)
                self.assertIn(text, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
