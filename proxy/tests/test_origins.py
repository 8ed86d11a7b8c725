"""Several origin servers behind one proxy: the choice by weight, fail-over of an idempotent fetch
and of none other, health learnt from failures and from checks, and the time-outs of each phase
of an upstream exchange and of a client's body. The origins are inflight-origin processes named with --name (each
answer says which one sent it), a closed port for a server that refuses, and a socket here that
takes a request and closes without answering. Every wait is a bounded poll.
"""

import http.client
import json
import os
import re
import socket
import tempfile
import threading
import time
import unittest

from test_proxy import HOST, ORIGIN, PROXY, WAIT_SECONDS, get, poll, read_admin_port, start, stop
from test_upstream_faults import FaultyOrigin


def closed_port():
    """A loopback port that nothing listens on: connecting to it is refused."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class SilentOrigin(FaultyOrigin):
    """Takes each request and holds it, answering nothing, until `close_all` closes every
    connection: a server that dies with requests on it, before any byte of an answer."""

    def __init__(self):
        self.held = []
        super().__init__()

    def serve(self, conn):
        data = b""
        conn.settimeout(WAIT_SECONDS)
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
        except OSError:
            return
        with self.lock:
            self.requests.append(data)
            self.held.append(conn)

    def count(self):
        with self.lock:
            return len(self.requests)

    def close_all(self):
        self.close()
        with self.lock:
            for conn in self.held:
                conn.close()
            self.held = []


class OriginsTest(unittest.TestCase):
    """Each test starts its own origins and proxy."""

    def setUp(self):
        self.processes = []
        self.proxies = []

    def tearDown(self):
        for proxy in self.proxies:
            self.assertEqual(stop(proxy), 0, "the proxy exits 0 after SIGTERM")
        for process in self.proxies + self.processes:
            stop(process)
            process.stdout.close()
            process.stderr.close()

    def origin(self, name, port=0):
        process, port = start([ORIGIN, "--port", str(port), "--name", name])
        self.processes.append(process)
        return process, port

    def start_proxy(self, upstreams, *args, threads=2):
        argv = [PROXY, "--listen", f"{HOST}:0", "--threads", str(threads), "--admin-listen",
                f"{HOST}:0"]
        for upstream in upstreams:
            argv += ["--upstream", upstream]
        self.proxy, self.port = start(argv + list(args))
        self.proxies.append(self.proxy)
        self.admin_port = read_admin_port(self.proxy)

    def metric(self, name, port):
        status, _, body = get(self.admin_port, "/metrics")
        self.assertEqual(status, 200)
        match = re.search(rf'^{name}{{server="{HOST}:{port}"}} (\d+)$', body.decode(), re.M)
        self.assertIsNotNone(match, f"{name} for {port}")
        return int(match.group(1))

    def origin_count(self, port, path):
        _, _, body = get(port, "/.origin/counts")
        for line in body.decode().splitlines():
            count, _, name = line.partition(" ")
            if name == path:
                return int(count)
        return 0

    def assert_two_users_get_their_own(self, name=None):
        for user in ("alice", "bob"):
            status, headers, body = get(self.port, f"/user/{user}", {"Cookie": f"u={user}"})
            self.assertEqual(status, 200, f"{user}'s answer")
            self.assertTrue(body.startswith(f"GET /user/{user}".encode()), body)
            if name:
                self.assertEqual(headers.get("x-origin-name"), name)

    def run_concurrently(self, calls):
        results = [None] * len(calls)

        def run(i):
            results[i] = calls[i]()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
        for t in threads:
            t.start()
        return threads, results


class FailoverTest(OriginsTest):
    def test_every_waiter_of_a_fetch_the_first_server_dropped_gets_the_second_servers_answer(self):
        silent = SilentOrigin()
        self.addCleanup(silent.close_all)
        _, b_port = self.origin("b")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        access_log = os.path.join(tmp.name, "access.log")
        # The first server listed takes the first request: both are idle and level.
        self.start_proxy([f"{HOST}:{silent.port}", f"{HOST}:{b_port}"],
                         "--access-log", access_log, "--access-log-format", "json")
        threads, results = self.run_concurrently([lambda: get(self.port, "/f/x")] * 10)
        poll(lambda: silent.count() == 1, "the fetch on the first server")
        poll(lambda: json.loads(get(self.admin_port, "/stats")[2])["joins"] == 9, "nine joins")
        silent.close_all()  # it dies before any byte of its answer
        for t in threads:
            t.join(WAIT_SECONDS)
        for status, headers, body in results:
            self.assertEqual(status, 200)
            self.assertEqual(headers.get("x-origin-name"), "b")
            self.assertTrue(body.startswith(b"GET /f/x"), body)
        self.assertEqual(self.origin_count(b_port, "/f/x"), 1, "one fetch for all ten")
        self.assertEqual(silent.count(), 1)
        self.assertEqual(self.metric("inflight_proxy_origin_failures_total", silent.port), 1)
        self.assertEqual(self.metric("inflight_proxy_origin_up", silent.port), 0)
        self.assertEqual(self.metric("inflight_proxy_origin_up", b_port), 1)
        # The latency and the log name the server that answered, not the one tried first.
        self.assertEqual(self.metric("inflight_proxy_origin_duration_seconds_count", b_port), 1)
        self.assertEqual(
            self.metric("inflight_proxy_origin_duration_seconds_count", silent.port), 0)

        def fetched():
            if not os.path.exists(access_log):
                return None
            with open(access_log) as f:
                lines = [json.loads(line) for line in f if line.endswith("\n")]
            return [line for line in lines if line["route"] == "fetched"]

        [record] = poll(fetched, "the fetch's line in the access log")
        self.assertEqual((record["upstream_addr"], record["upstream_status"]),
                         (f"{HOST}:{b_port}", 200))
        self.assert_two_users_get_their_own("b")

    def test_a_post_the_first_server_dropped_is_not_sent_again(self):
        silent = SilentOrigin()
        self.addCleanup(silent.close_all)
        _, b_port = self.origin("b")
        self.start_proxy([f"{HOST}:{silent.port}", f"{HOST}:{b_port}"])
        threads, results = self.run_concurrently(
            [lambda: get(self.port, "/p/x", method="POST", body=b"order=1")])
        poll(lambda: silent.count() == 1, "the POST on the first server")
        silent.close_all()
        threads[0].join(WAIT_SECONDS)
        status, headers, _ = results[0]
        self.assertEqual(status, 502)
        self.assertIn("inflight-proxy", headers.get("proxy-status", ""))
        self.assertEqual(self.origin_count(b_port, "/p/x"), 0, "never sent to the second server")
        self.assert_two_users_get_their_own("b")

    def test_a_refusing_server_costs_no_answer_and_when_all_refuse_the_answer_is_the_proxys_502(
            self):
        refusing = closed_port()
        _, b_port = self.origin("b")
        self.start_proxy([f"{HOST}:{refusing}", f"{HOST}:{b_port}"])
        for i in range(10):
            status, headers, _ = get(self.port, f"/r/{i}")
            self.assertEqual((status, headers.get("x-origin-name")), (200, "b"))
        # Out of use after its failure, it was tried once, not by every request.
        self.assertEqual(self.metric("inflight_proxy_origin_failures_total", refusing), 1)
        self.assertEqual(self.metric("inflight_proxy_origin_requests_total", b_port), 10)
        self.assert_two_users_get_their_own("b")

        self.assertEqual(stop(self.proxy), 0)
        self.start_proxy([f"{HOST}:{closed_port()}", f"{HOST}:{closed_port()}"])
        for i in range(3):
            status, headers, body = get(self.port, f"/down/{i}")
            self.assertEqual(status, 502)
            self.assertEqual(headers.get("proxy-status"),
                             "inflight-proxy; error=destination_unavailable")
            self.assertTrue(body.startswith(b"502"), body)


class NameTest(OriginsTest):
    def test_each_address_of_a_name_is_a_server_and_resolving_again_keeps_them(self):
        _, port = self.origin("a")
        self.start_proxy([f"localhost:{port}"], "--upstream-resolve", "100")
        expected = sorted({f"[{a[4][0]}]:{port}" if ":" in a[4][0] else f"{a[4][0]}:{port}"
                           for a in socket.getaddrinfo("localhost", port, type=socket.SOCK_STREAM)})

        def servers():
            body = get(self.admin_port, "/metrics")[2].decode()
            return sorted(re.findall(r'^inflight_proxy_origin_up{server="([^"]+)"}', body, re.M))

        self.assertEqual(servers(), expected)
        time.sleep(0.5)  # a few rounds of resolving
        self.assertEqual(servers(), expected, "the same servers, each once")
        self.assert_two_users_get_their_own("a")


class WeightTest(OriginsTest):
    def test_requests_are_shared_as_the_servers_are_weighted(self):
        _, a_port = self.origin("a")
        _, b_port = self.origin("b")
        self.start_proxy([f"{HOST}:{a_port} weight=3", f"{HOST}:{b_port}"])
        names = [get(self.port, f"/w/{i}")[1].get("x-origin-name") for i in range(40)]
        self.assertEqual(names.count("a") + names.count("b"), 40)
        self.assertGreaterEqual(names.count("a"), 24, names)
        self.assertLessEqual(names.count("a"), 36, names)
        self.assertEqual(self.metric("inflight_proxy_origin_requests_total", a_port),
                         names.count("a"))
        self.assert_two_users_get_their_own()


class LoopsTest(OriginsTest):
    def test_no_step_of_a_request_leaves_its_connections_thread_with_two_servers(self):
        # Four loops, eight keep-alive connections spread across them by the kernel: they join
        # one fetch, whose answer crosses loops, then each sends requests of its own, shared out
        # between both servers; no step may resume on another thread than its connection's.
        _, a_port = self.origin("a")
        _, b_port = self.origin("b")
        self.start_proxy([f"{HOST}:{a_port}", f"{HOST}:{b_port}"], threads=4)
        connections = [http.client.HTTPConnection(HOST, self.port, timeout=WAIT_SECONDS)
                       for _ in range(8)]
        for c in connections:
            self.addCleanup(c.close)
            c.request("GET", "/loops/shared?gate=loops")
        poll(lambda: json.loads(get(self.admin_port, "/stats")[2])["joins"] == 7, "seven joins")
        for port in (a_port, b_port):
            self.assertEqual(get(port, "/.origin/open?gate=loops")[0], 200)
        for c in connections:
            response = c.getresponse()
            self.assertEqual(response.status, 200)
            response.read()
        names = []
        for i in range(10):
            for n, c in enumerate(connections):
                c.request("GET", f"/loops/{n}/{i}")
                response = c.getresponse()
                self.assertEqual(response.status, 200)
                self.assertIn(f"GET /loops/{n}/{i} ".encode(), response.read())
                names.append(response.getheader("x-origin-name"))
        self.assertEqual(names.count("a") + names.count("b"), 80)
        self.assertGreater(names.count("a"), 0, names)
        self.assertGreater(names.count("b"), 0, names)
        status, _, body = get(self.admin_port, "/metrics")
        self.assertEqual(status, 200)
        handoffs = re.search(rb"^inflight_proxy_thread_handoffs_total (\d+)$", body, re.M)
        self.assertIsNotNone(handoffs, "the hand-off counter is on the metrics page")
        self.assertEqual(int(handoffs.group(1)), 0)


class HealthCheckTest(OriginsTest):
    def test_checks_take_a_dead_server_out_before_any_client_and_bring_it_back(self):
        a, a_port = self.origin("a")
        stop(a)  # down from the start; its port is free again for its return
        _, b_port = self.origin("b")
        self.start_proxy([f"{HOST}:{a_port}", f"{HOST}:{b_port}"],
                         "--health-check-path", "/health", "--health-check-interval", "100",
                         "--health-check-timeout", "1000", "--health-check-fall", "1",
                         "--health-check-rise", "2")
        poll(lambda: self.metric("inflight_proxy_origin_up", a_port) == 0, "a taken out")
        for i in range(6):
            self.assertEqual(get(self.port, f"/h/{i}")[1].get("x-origin-name"), "b")
        self.assertEqual(self.metric("inflight_proxy_origin_requests_total", a_port), 0,
                         "no client request went to the dead server")
        self.assertEqual(self.metric("inflight_proxy_origin_failures_total", a_port), 0)

        self.origin("a", a_port)
        poll(lambda: self.metric("inflight_proxy_origin_up", a_port) == 1, "a back")
        names = [get(self.port, f"/back/{i}")[1].get("x-origin-name") for i in range(6)]
        self.assertIn("a", names)
        self.assertGreaterEqual(self.origin_count(a_port, "/health"), 2, "checked by its path")
        self.assert_two_users_get_their_own()


class PhaseTimeoutTest(OriginsTest):
    def test_the_first_byte_time_out_cuts_a_slow_origin_and_the_read_time_out_lets_a_drip_through(
            self):
        _, port = self.origin("a")
        self.start_proxy([f"{HOST}:{port}"], "--upstream-first-byte-timeout", "1000",
                         "--upstream-read-timeout", "1000")
        started = time.monotonic()
        status, headers, _ = get(self.port, "/slow?delay=2000")
        self.assertEqual(status, 504)
        self.assertEqual(headers.get("proxy-status"),
                         "inflight-proxy; error=http_response_timeout")
        self.assertLess(time.monotonic() - started, 1.9, "cut at the first-byte time-out")
        # Four pieces 600 ms apart: 1.8 s in all, each gap within the read time-out.
        status, _, body = get(self.port, "/drip?bytes=262144&pace=600")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 262144)
        self.assert_two_users_get_their_own()

    def test_the_client_body_time_out_lets_a_slow_upload_through_and_cuts_a_stalled_one(self):
        _, port = self.origin("a")
        self.start_proxy([f"{HOST}:{port}"], "--client-body-timeout", "1000")
        head = b"POST /up/%s HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"
        with socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS) as s:
            s.sendall(head % b"slow")
            # 1.8 s in all, each gap within the time-out.
            for piece in (b"a", b"b", b"c"):
                time.sleep(0.6)
                s.sendall(piece)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200"))
        with socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS) as s:
            s.sendall(head % b"stalled" + b"a")
            started = time.monotonic()
            self.assertEqual(s.recv(65536), b"", "closed, unanswered")
            self.assertLess(time.monotonic() - started, WAIT_SECONDS / 2)
        self.assertEqual(self.origin_count(port, "/up/stalled"), 0)
        self.assertEqual(self.origin_count(port, "/up/slow"), 1)
        self.assert_two_users_get_their_own()


if __name__ == "__main__":
    unittest.main()
