"""HTTP/2 clients in clear (prior knowledge): the common tools, coalescing with HTTP/1.1 clients,
what an answer carries, flow control, the known attacks and the drain.

Raw frames come from h2_peer.py, run under Debian's python3 (python3-h2). Every wait is bounded;
after each attack two users must each get their own answer.
"""

import concurrent.futures
import json
import os
import re
import signal
import subprocess
import tempfile
import unittest

from test_proxy import HOST, WAIT_SECONDS, Servers, get, poll

H2_PYTHON = os.environ.get("INFLIGHT_H2_PYTHON", "/usr/bin/python3")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "h2_peer.py")

ENHANCE_YOUR_CALM = 0xB
CONNECTION_SPECIFIC = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                       "upgrade", "te"}


def run_tool(argv):
    """Runs a client tool to its end (bounded); returns (exit status, stdout)."""
    done = subprocess.run(argv, capture_output=True, text=True, timeout=WAIT_SECONDS)
    return done.returncode, done.stdout


def start_peer(action, port, **args):
    return subprocess.Popen([H2_PYTHON, PEER, action, str(port), json.dumps(args)],
                            stdout=subprocess.PIPE, text=True)


def peer_report(process):
    out, _ = process.communicate(timeout=WAIT_SECONDS)
    return json.loads(out.strip().splitlines()[-1])


def peer(action, port, **args):
    return peer_report(start_peer(action, port, **args))


def h2load_figures(out):
    """(requests succeeded, body bytes received) from h2load's summary."""
    succeeded = int(re.search(r"(\d+) succeeded", out).group(1))
    data = int(re.search(r"\((\d+)\) data", out).group(1))
    return succeeded, data


class H2Servers(Servers):
    def assert_users_served(self, tag):
        """Two users, each asking for their own page, one over HTTP/1.1 and one over HTTP/2, each
        get their own."""
        status, _, body = get(self.port, f"/user/{tag}/alice")
        self.assertEqual(status, 200)
        self.assertIn(f"GET /user/{tag}/alice n=".encode(), body)
        report = peer("get", self.port, paths=[f"/user/{tag}/bob"])
        bob = report["streams"]["1"]
        self.assertEqual(bob["status"], 200, report)
        self.assertTrue(bob["ended"], report)


class ToolsTest(H2Servers):
    LOG_DIR = tempfile.TemporaryDirectory()
    LOG = os.path.join(LOG_DIR.name, "access.log")
    PROXY_ARGS = ["--access-log", LOG]

    @classmethod
    def tearDownClass(cls):
        cls.LOG_DIR.cleanup()

    def test_curl_nghttp_and_h2load_get_answers_over_http2_in_clear(self):
        url = f"http://{HOST}:{self.port}/tools/a?size=3000"
        cases = [
            ("curl", ["curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null",
                      "-w", "%{http_version} %{http_code} %{size_download}", url],
             lambda out: self.assertEqual(out, "2 200 3000")),
            ("nghttp", ["nghttp", "-v", url],
             lambda out: (self.assertIn(":status: 200", out),
                          self.assertIn("GET /tools/a?size=3000 n=", out))),
            ("h2load", ["h2load", "-n", "200", "-c", "4", "-m", "10", url],
             lambda out: self.assertEqual(h2load_figures(out), (200, 200 * 3000))),
        ]
        for name, argv, check in cases:
            with self.subTest(name):
                status, out = run_tool(argv)
                self.assertEqual(status, 0, out)
                check(out)
        stats = self.stats()
        self.assertEqual(stats["requests"], 202, "each stream is one request")
        # Each stream is logged as a request is, its protocol HTTP/2.0.
        def logged():
            with open(self.LOG) as log:
                return sum('"GET /tools/a?size=3000 HTTP/2.0" 200 3000 ' in line
                           and line.endswith((" fetched\n", " joined\n"))
                           for line in log)
        poll(lambda: logged() == 202, "a line per stream in the access log")


class CoalescingTest(H2Servers):
    def test_http2_and_http11_clients_asking_one_path_cost_one_origin_request(self):
        size = 200_000
        path = f"/both/a?gate=b&size={size}"
        with concurrent.futures.ThreadPoolExecutor(max_workers=101) as pool:
            # With the Accept-Encoding that http.client sends, which is part of the key.
            h2 = pool.submit(run_tool, ["h2load", "-n", "100", "-c", "100", "-m", "1",
                                        "-H", "accept-encoding: identity",
                                        f"http://{HOST}:{self.port}{path}"])
            h1 = [pool.submit(get, self.port, path) for _ in range(100)]
            poll(lambda: self.stats()["joins"] == 199, "199 clients joined the one fetch")
            self.open_gate("b")
            status, out = h2.result()
            results = [f.result() for f in h1]
        self.assertEqual(status, 0, out)
        self.assertEqual(h2load_figures(out), (100, 100 * size), "every h2 client got all of it")
        for code, _, body in results:
            self.assertEqual(code, 200)
            self.assertEqual(len(body), size)
        self.assertEqual(self.origin_counts()["/both/a"], 1)

    def test_a_private_answer_is_not_shared_between_streams_of_one_connection(self):
        path = "/private/a?gate=p&respond=set-cookie"
        process = start_peer("get", self.port, paths=[path, path])
        poll(lambda: self.stats()["joins"] == 1, "the second stream joined the first")
        self.open_gate("p")
        report = peer_report(process)
        cookies = []
        for sid in ("1", "3"):
            stream = report["streams"][sid]
            self.assertEqual(stream["status"], 200, report)
            cookies += [v for n, v in stream["headers"] if n == "set-cookie"]
        self.assertEqual(len(cookies), 2)
        self.assertNotEqual(cookies[0], cookies[1], "each stream got its own session")
        self.assertEqual(self.origin_counts()["/private/a"], 2)


class AnswerTest(H2Servers):
    def test_no_connection_specific_field_reaches_an_http2_client(self):
        # A closing origin, a body of unknown length (chunked from the origin), many fields.
        paths = ["/hop/close?close=1", "/hop/chunked?bytes=100000", "/hop/many?respond=many"]
        report = peer("get", self.port, paths=paths)
        for sid, path in zip(("1", "3", "5"), paths):
            with self.subTest(path):
                stream = report["streams"][sid]
                self.assertEqual(stream["status"], 200, report)
                self.assertTrue(stream["ended"])
                names = {n for n, _ in stream["headers"]}
                self.assertFalse(names & CONNECTION_SPECIFIC, names)
                self.assertTrue(all(n == n.lower() for n in names), names)
        self.assertEqual(report["streams"]["3"]["body"], 100000)
        self.assertIn("x-frame-options", {n for n, _ in report["streams"]["5"]["headers"]},
                      "end-to-end fields go on")


class RequestRulesTest(H2Servers):
    def test_malformed_requests_are_reset_and_connect_is_refused(self):
        base = [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"),
                (":path", "/rules/a")]
        protocol_error = 1
        cases = [
            ("upper-case name", base + [("X-Upper", "1")], protocol_error),
            ("connection", base + [("connection", "close")], protocol_error),
            ("keep-alive", base + [("keep-alive", "5")], protocol_error),
            ("transfer-encoding", base + [("transfer-encoding", "chunked")], protocol_error),
            ("upgrade", base + [("upgrade", "websocket")], protocol_error),
            ("te other than trailers", base + [("te", "gzip")], protocol_error),
            ("no :path", base[:3], protocol_error),
            ("no :method", base[1:], protocol_error),
            ("another host", base + [("host", "elsewhere.example")], protocol_error),
            ("CONNECT", [(":method", "CONNECT"), (":authority", "example.com:443")], 501),
        ]
        for name, fields, expected in cases:
            with self.subTest(name):
                stream = peer("fields", self.port, fields=fields)["streams"]["1"]
                if expected == protocol_error:
                    self.assertEqual(stream["reset"], protocol_error, stream)
                    self.assertIsNone(stream["status"])
                else:
                    self.assertEqual(stream["status"], expected, stream)
                self.assertNotIn("/rules/a", self.origin_counts())
                self.assert_users_served(name.replace(" ", "-").replace(":", ""))
        # The same request, well formed, with its cookies split as HTTP/2 allows: joined again.
        report = peer("get", self.port, paths=["/echo-headers/rules"],
                      headers=[["cookie", "a=1"], ["cookie", "b=2"], ["te", "trailers"]])
        stream = report["streams"]["1"]
        self.assertEqual(stream["status"], 200, report)
        self.assertIn("\ncookie=a=1; b=2\n", stream["text"])


class BodyAndIdleTest(H2Servers):
    PROXY_ARGS = ["--max-body-bytes", "40000", "--idle-timeout", "500"]

    def test_a_request_body_goes_through_within_the_limit(self):
        cases = [(30000, 200), (50000, 413)]
        for size, status in cases:
            with self.subTest(size=size):
                path = f"/post/{size}"
                stream = peer("post", self.port, path=path, size=size)["streams"]["1"]
                self.assertEqual(stream["status"], status, stream)
                if status == 200:
                    self.assertIn(f"POST {path} n=1\n", stream["text"])
                    self.assertIn(f"\nbody={size}\n", stream["text"])
                else:
                    self.assertNotIn(path, self.origin_counts())
                self.assert_users_served(f"post{size}")

    def test_a_connection_without_streams_is_closed_after_the_idle_time_out(self):
        report = peer("idle", self.port, path="/idle/a", seconds=20)
        self.assertEqual(report["streams"]["1"]["status"], 200, report)
        self.assertEqual(report["goaway"], 0, "GOAWAY NO_ERROR, then the close")
        self.assertTrue(report["closed"])


class FlowControlTest(H2Servers):
    PROXY_ARGS = ["--client-send-timeout", "1000"]

    def test_a_stream_that_never_opens_its_window_costs_only_itself(self):
        stalled = "/window/big?bytes=3000000"
        process = start_peer("zero_window", self.port, window=0, hold=True, stalled=stalled,
                             served="/window/small?size=5000", seconds=20)
        # Another connection asking the same: served whole meanwhile.
        status, out = run_tool(["curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null",
                                "-w", "%{http_code} %{size_download}",
                                f"http://{HOST}:{self.port}{stalled}"])
        self.assertEqual((status, out), (0, "200 3000000"))
        report = peer_report(process)
        served, starved = report["streams"]["3"], report["streams"]["1"]
        self.assertEqual((served["status"], served["body"]), (200, 5000), report)
        self.assertTrue(served["ended"])
        self.assertEqual(starved["body"], 0)
        self.assertIsNotNone(starved["reset"], "the starved stream is reset, alone")
        self.assertIsNone(report["goaway"], "the connection goes on")
        self.assert_users_served("window")


class AttackTest(H2Servers):
    def test_each_attack_ends_the_attackers_connection_and_no_one_else_notices(self):
        cases = [
            ("rapid_reset", dict(path="/rapid/", count=1000)),
            ("continuation_flood", dict(count=1000)),
            ("settings_flood", dict(count=1000)),
            ("ping_flood", dict(count=1000)),
            ("empty_data", dict(count=1000)),
        ]
        for action, args in cases:
            with self.subTest(action):
                report = peer(action, self.port, **args)
                self.assertEqual(report["goaway"], ENHANCE_YOUR_CALM, report)
                self.assert_users_served(action)

    def test_streams_reset_while_their_requests_are_served_still_count_against_the_limit(self):
        # Each request goes through alone (a cookie) and waits at the origin; its stream is
        # reset at once. Within the reset budget, so the connection stays.
        before = self.stats()["requests"]
        report = peer("rapid_reset", self.port, path="/reset/a?gate=r&n=", count=150,
                      headers=[["cookie", "session=1"]], then="/reset/after")
        self.assertIsNone(report["goaway"], report)
        self.assertLessEqual(self.stats()["requests"] - before, 100 + 1,
                             "no more requests in service than streams allowed")
        last = report["streams"][str(1 + 2 * 150)]
        self.assertEqual(last["reset"], 7, "REFUSED_STREAM while 100 are still served")
        self.open_gate("r")
        self.assert_users_served("reset")

    def test_streams_beyond_the_limit_are_refused(self):
        before = self.stats()["requests"]
        report = peer("too_many_streams", self.port, path="/many/a?gate=m", count=150)
        refused = [s for s in report["streams"].values() if s["reset"] is not None]
        self.assertTrue(report["goaway"] is not None or refused, report)
        self.assertLessEqual(self.stats()["requests"] - before, 100)
        self.open_gate("m")
        self.assert_users_served("many")

    def test_a_header_list_over_the_limit_is_refused_with_431(self):
        report = peer("big_header", self.port, path="/big/a", size=20000)
        self.assertEqual(report["streams"]["1"]["status"], 431, report)
        self.assertNotIn("/big/a", self.origin_counts())
        self.assert_users_served("big")


class DrainTest(H2Servers):
    def test_the_drain_sends_goaway_and_lets_an_open_stream_finish(self):
        process = start_peer("drain", self.port, path="/drain/a?gate=d", seconds=30)
        poll(lambda: self.origin_counts().get("/drain/a", 0) == 1, "the request upstream")
        self.proxy.send_signal(signal.SIGTERM)
        told = json.loads(process.stdout.readline())
        self.assertEqual(told, {"goaway": 0, "answered": False}, "GOAWAY came before the answer")
        self.open_gate("d")
        report = peer_report(process)
        stream = report["streams"]["1"]
        self.assertEqual(stream["status"], 200, report)
        self.assertTrue(stream["ended"])
        self.assertTrue(report["closed"], "then the connection closes")
        self.assertEqual(self.proxy.wait(timeout=WAIT_SECONDS), 0)


if __name__ == "__main__":
    unittest.main()
