"""Operations of inflight-proxy: the admin listener and its metrics, the logs, signals, and the
command line's forms. The proxy and the test origin are started here on loopback; every wait is a
bounded poll, and ordering comes from the origin's gates and the proxy's counters, never from
timing.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from test_proxy import (HOST, ORIGIN, PROXY, WAIT_SECONDS, get, poll, raw_exchange,
                        read_admin_port, start, stop)

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


# One sample line of the text exposition format: name, optional {labels}, value.
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"'
SAMPLE = re.compile(rf'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{{({LABEL}(?:,{LABEL})*)?\}})? (\S+)$')
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


def parse_prometheus(text):
    """Parses the Prometheus text format strictly; returns {(name, ((label, value), ...)): value}.

    Every sample must follow the TYPE line of its family, no family or sample may repeat, and a
    histogram's buckets must be cumulative with +Inf equal to its _count.
    """
    assert text.endswith("\n"), "the page ends with a newline"
    families, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            assert len(line.split(" ", 3)) == 4, f"HELP with text: {line!r}"
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in TYPES and name not in families, line
            families[name] = kind
            continue
        match = SAMPLE.match(line)
        assert match, f"not a sample line: {line!r}"
        name, labels, value = match.groups()
        family = name
        for suffix in ("_bucket", "_sum", "_count"):
            if name.endswith(suffix) and families.get(name[: -len(suffix)]) == "histogram":
                family = name[: -len(suffix)]
        assert family in families, f"{name} before its TYPE"
        pairs = tuple(sorted(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"',
                                        labels or "")))
        key = (name, pairs)
        assert key not in samples, f"repeated sample {key}"
        samples[key] = float(value)
    for name, kind in families.items():
        if kind != "histogram":
            continue
        # One histogram per label set besides `le`.
        series = {}
        for (n, labels), v in samples.items():
            if n == name + "_bucket":
                rest = tuple(p for p in labels if p[0] != "le")
                series.setdefault(rest, []).append((float(dict(labels)["le"]), v))
        assert series, f"{name} has buckets"
        for rest, buckets in series.items():
            buckets.sort()
            assert buckets[-1][0] == float("inf"), f"{name}{rest} has a +Inf bucket"
            counts = [v for _, v in buckets]
            assert counts == sorted(counts), f"{name}{rest} buckets are cumulative"
            assert counts[-1] == samples[(name + "_count", rest)], f"{name}{rest} +Inf = _count"
            assert (name + "_sum", rest) in samples, f"{name}{rest} has a _sum"
    return samples


class Proxy(unittest.TestCase):
    """An origin and a proxy with an admin listener; PROXY_ARGS adds options."""

    PROXY_ARGS = []

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="inflight-ops-")
        self.addCleanup(self.tmp.cleanup)
        self.origin, self.origin_port = start([ORIGIN, "--port", "0"])
        self.addCleanup(self.close, self.origin)
        self.proxy = None

    def start_proxy(self, *args, upstream_port=None):
        upstream_port = upstream_port or self.origin_port
        self.started_at = time.time()
        self.proxy, self.port = start(
            [PROXY, "--listen", f"{HOST}:0", "--upstream", f"{HOST}:{upstream_port}",
             "--threads", "2", "--admin-listen", f"{HOST}:0", *args])
        self.admin_port = read_admin_port(self.proxy)
        self.addCleanup(self.close, self.proxy)

    def close(self, process):
        self.assertEqual(stop(process), 0, "exits 0 after SIGTERM")
        process.stdout.close()
        process.stderr.close()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def metrics(self):
        status, headers, body = get(self.admin_port, "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        return parse_prometheus(body.decode())

    def origin_count(self, path):
        status, _, body = get(self.origin_port, "/.origin/counts")
        self.assertEqual(status, 200)
        for line in body.decode().splitlines():
            count, name = line.split(" ", 1)
            if name == path:
                return int(count)
        return 0


class AdminTest(Proxy):
    def test_metrics_are_prometheus_text_and_count_what_clients_got(self):
        self.start_proxy()
        bodies = [get(self.port, f"/m/{i}")[2] for i in range(3)]
        # A request the origin never sees: an asterisk-form GET is refused. Sent whole and read
        # to the close, so that nothing unread can turn the proxy's close into a reset.
        answer = raw_exchange(self.port, b"GET * HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:40])
        self.assertRegex(answer, rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} "
                                 rb"\d\d:\d\d:\d\d GMT\r\n", "the proxy's own answer has a Date")
        p = "inflight_proxy_"
        # A request is counted once its answer is written, which the client may see first.
        m = poll(lambda: (m := self.metrics())[(p + "request_duration_seconds_count", ())] == 4
                 and m, "four requests counted")
        self.assertEqual(m[(p + "requests_total", (("route", "fetched"),))], 3)
        self.assertEqual(m[(p + "requests_total", (("route", "rejected"),))], 1)
        self.assertEqual(m[(p + "requests_total", (("route", "joined"),))], 0)
        self.assertEqual(m[(p + "responses_total", (("class", "2xx"),))], 3)
        self.assertEqual(m[(p + "responses_total", (("class", "4xx"),))], 1)
        self.assertEqual(m[(p + "upstream_requests_total", ())], 3)
        self.assertEqual(m[(p + "joins_total", ())], 0)
        self.assertEqual(m[(p + "request_duration_seconds_count", ())], 4)
        self.assertGreater(m[(p + "request_duration_seconds_sum", ())], 0)
        self.assertGreater(m[(p + "sent_bytes_total", ())], sum(map(len, bodies)))
        for kind in ("unreachable", "timed_out", "malformed", "too_large", "other"):
            self.assertEqual(m[(p + "upstream_failures_total", (("kind", kind),))], 0)
        for reason in ("cc_private", "no_store", "set_cookie", "vary"):
            self.assertIn((p + "unshared_answers_total", (("reason", reason),)), m)
        self.assertIn((p + "open_connections", ()), m)
        self.assertEqual(m[(p + "log_dropped_lines_total", (("log", "access"),))], 0)

    def test_build_process_and_upstream_latency_metrics(self):
        self.start_proxy()
        for i in range(2):
            self.assertEqual(get(self.port, f"/lat/{i}")[0], 200)
        version = subprocess.run([PROXY, "--version"], capture_output=True, text=True,
                                 timeout=WAIT_SECONDS).stdout.split()[1]
        m = poll(lambda: (m := self.metrics())[
            ("inflight_proxy_request_duration_seconds_count", ())] == 2 and m, "two requests")
        self.assertEqual(m[("inflight_proxy_build_info", (("version", version),))], 1)
        origin = (("server", f"{HOST}:{self.origin_port}"),)
        self.assertEqual(m[("inflight_proxy_origin_duration_seconds_count", origin)], 2)
        self.assertGreater(m[("inflight_proxy_origin_duration_seconds_sum", origin)], 0)
        self.assertEqual(m[("inflight_proxy_origin_up", origin)], 1)
        for route in ("local", "peer", "remembered"):
            self.assertEqual(m[("inflight_proxy_requests_total", (("route", route),))], 0)
        # What /proc says of the proxy itself.
        with open(f"/proc/{self.proxy.pid}/limits") as f:
            limit = int(re.search(r"^Max open files +(\d+)", f.read(), re.M).group(1))
        self.assertEqual(m[("process_max_fds", ())], limit)
        self.assertGreater(m[("process_open_fds", ())], 3)  # the listeners, at least
        self.assertLess(m[("process_open_fds", ())], limit)
        self.assertGreater(m[("process_resident_memory_bytes", ())], 1 << 20)
        self.assertGreaterEqual(m[("process_cpu_seconds_total", ())], 0)
        self.assertLess(abs(m[("process_start_time_seconds", ())] - self.started_at), 60)

    def test_stats_json_and_what_else_the_admin_listener_answers(self):
        self.start_proxy()
        self.assertEqual(get(self.port, "/s")[0], 200)
        status, headers, _ = get(self.admin_port, "/stats")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        # The client's connection is counted until the proxy sees it close.
        stats = poll(lambda: (s := json.loads(get(self.admin_port, "/stats")[2]))[
            "open_connections"] == 0 and s, "no client connection")
        # Once the answer is written, its body is held by nobody.
        self.assertEqual(stats, {"requests": 1, "upstream_requests": 1, "joins": 0, "failures": 0,
                                 "open_connections": 0, "body_bytes_held": 0,
                                 "clients_cut_for_memory": 0})
        cases = [("GET", "/nothing", 404), ("POST", "/stats", 405), ("GET", "/stats?x=1", 200)]
        for method, target, expected in cases:
            with self.subTest(method=method, target=target):
                self.assertEqual(get(self.admin_port, target, method=method)[0], expected)
        status, headers, body = get(self.admin_port, "/metrics", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertGreater(int(headers["content-length"]), 0)

    def test_the_public_listener_passes_the_stats_path_to_the_origin(self):
        self.start_proxy()
        status, _, body = get(self.port, "/.inflight/stats")
        self.assertEqual(status, 200)
        self.assertIn(b"GET /.inflight/stats n=1", body)
        self.assertEqual(self.origin_count("/.inflight/stats"), 1)

    def test_an_origin_refusing_connections_is_counted_by_kind_and_logged_in_words(self):
        # A port held bound but never listening: connections to it are refused, and no other
        # program can take it during the test.
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind((HOST, 0))
        dead_port = held.getsockname()[1]
        error_log = self.path("error.log")
        self.start_proxy("--error-log", error_log, upstream_port=dead_port)
        status, headers, _ = get(self.port, "/down")
        self.assertEqual(status, 502)
        self.assertRegex(headers.get("date", ""), r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} ")
        m = self.metrics()
        self.assertEqual(m[("inflight_proxy_upstream_failures_total", (("kind", "unreachable"),))],
                         1)
        def logged():
            if not os.path.exists(error_log):
                return None
            with open(error_log) as f:
                text = f.read()
            return "refused" in text and text

        text = poll(logged, "the error logged")
        # A line of its own, after the start's notice.
        self.assertRegex(text, rf"(?m)^\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[error\] upstream "
                               rf"127\.0\.0\.1:{dead_port}: connect: Connection refused\n")
        self.assertNotIn("/usr/include", text, "in words, not a library's source location")


class HealthTest(Proxy):
    HEALTH = "/.inflight/health"

    def test_readiness_follows_the_origin_servers_passive_health(self):
        # Two ports held bound but never listening: connections to them are refused. Two, since
        # a group of one server is never taken out of use by a failure.
        held = []
        for _ in range(2):
            sock = socket.socket()
            self.addCleanup(sock.close)
            sock.bind((HOST, 0))
            held.append(sock.getsockname()[1])
        self.start_proxy("--health-path", self.HEALTH, "--error-log", self.path("error.log"),
                         "--upstream", f"{HOST}:{held[1]}", upstream_port=held[0])
        self.assertEqual(get(self.admin_port, "/healthz")[:3:2], (200, b"ok\n"))
        # Nothing has failed yet.
        self.assertEqual(get(self.admin_port, "/readyz")[0], 200)
        self.assertEqual(get(self.port, self.HEALTH)[0], 200)
        # Refused by the first server tried, then by the other, which the GET fails over to.
        self.assertEqual(get(self.port, "/down")[0], 502)
        for port, target in ((self.admin_port, "/readyz"), (self.port, self.HEALTH)):
            status, headers, body = get(port, target)
            self.assertEqual((status, body),
                             (503, b"503 Service Unavailable: no origin server is healthy\n"))
            self.assertEqual(headers["cache-control"], "no-store")
            self.assertIn("date", headers)
        self.assertEqual(get(self.admin_port, "/healthz")[0], 200, "the process still answers")
        # The failure takes the server out for a back-off, not for good.
        poll(lambda: get(self.admin_port, "/readyz")[0] == 200, "ready after the back-off")

    def test_the_health_path_is_answered_here_for_get_and_head_of_exactly_that_path(self):
        self.start_proxy("--health-path", self.HEALTH)
        status, headers, body = get(self.port, self.HEALTH)
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertEqual(headers["cache-control"], "no-store")
        status, headers, body = get(self.port, self.HEALTH, method="HEAD")
        self.assertEqual((status, body, headers["content-length"]), (200, b"", "3"))
        # Anything else goes to the origin as ever.
        for method, target in (("GET", self.HEALTH + "?x=1"), ("GET", self.HEALTH + "z"),
                               ("POST", self.HEALTH)):
            with self.subTest(method=method, target=target):
                status, _, body = get(self.port, target, method=method, body=b"" if
                                      method == "POST" else None)
                self.assertEqual(status, 200)
                self.assertIn(f"{method} {target} ".encode(), body)
        m = poll(lambda: (m := self.metrics())[("inflight_proxy_request_duration_seconds_count",
                                                ())] == 5 and m, "five requests")
        self.assertEqual(m[("inflight_proxy_requests_total", (("route", "local"),))], 2)
        self.assertEqual(m[("inflight_proxy_upstream_requests_total", ())], 3)

    def test_a_draining_proxy_says_so_on_the_health_path(self):
        self.start_proxy("--health-path", self.HEALTH)
        kept = http.client.HTTPConnection(HOST, self.port, timeout=WAIT_SECONDS)
        self.addCleanup(kept.close)
        kept.request("GET", self.HEALTH)
        self.assertEqual(kept.getresponse().read(), b"ok\n")
        # A request in flight keeps the proxy draining while the kept connection asks again.
        held = []
        waiter = threading.Thread(target=lambda: held.append(get(self.port, "/drain?gate=d")))
        waiter.start()
        poll(lambda: json.loads(get(self.admin_port, "/stats")[2])["upstream_requests"] == 1,
             "the request at the origin")
        self.proxy.send_signal(signal.SIGTERM)

        def refused():
            try:
                socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS).close()
                return False
            except ConnectionRefusedError:
                return True

        poll(refused, "the listener closed")
        kept.request("GET", self.HEALTH)
        response = kept.getresponse()
        self.assertEqual((response.status, response.read()),
                         (503, b"503 Service Unavailable: draining\n"))
        self.assertEqual(response.getheader("connection"), "close")
        self.assertEqual(get(self.origin_port, "/.origin/open?gate=d")[0], 200)
        waiter.join(WAIT_SECONDS)
        self.assertEqual([status for status, _, _ in held], [200])
        # It exits of itself once the request is answered (a second SIGTERM from the cleanup
        # could land after the handler is gone).
        self.assertEqual(self.proxy.wait(timeout=WAIT_SECONDS), 0)


class AccessLogTest(Proxy):
    LINE = re.compile(r'^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] '
                      r'"(\S+) (\S+) (HTTP/1\.[01])" (\d{3}|-) (\d+) "([^"]*)" "([^"]*)" '
                      r'(\d+)ms (\w+)$')

    def log_lines(self, name):
        with open(self.path(name)) as f:
            return f.read().splitlines()

    def test_combined_format_to_a_file(self):
        self.start_proxy("--access-log", self.path("access.log"))
        self.assertEqual(get(self.port, "/a?x=1", {"Referer": "http://ref.example/",
                                                   "User-Agent": 'agent/1.0 "q"'})[0], 200)
        # No Referer: "-". A control character (a tab, which a field value may hold) never
        # reaches the log, where it could shift the fields.
        with socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS) as s:
            s.sendall(b"GET /b HTTP/1.0\r\nUser-Agent: x\ty\r\n\r\n")
            while s.recv(65536):
                pass
        lines = poll(lambda: len(l := self.log_lines("access.log")) == 2 and l, "two lines")
        # Each line is written after its answer, so the second may come first.
        first, second = (self.LINE.match(line) for line in sorted(lines, key=lambda l: " /b " in l))
        self.assertIsNotNone(first, lines[0])
        self.assertEqual(first.groups()[:4], ("GET", "/a?x=1", "HTTP/1.1", "200"))
        self.assertEqual(first.groups()[5:7], ("http://ref.example/", "agent/1.0 ?q?"))
        self.assertEqual(first.group(9), "fetched")
        self.assertIsNotNone(second, lines[1])
        self.assertEqual(second.groups()[1:4], ("/b", "HTTP/1.0", "200"))
        self.assertEqual(second.groups()[5:7], ("-", "x?y"))

    def test_json_lines_name_the_route_and_the_upstream_exchange(self):
        self.start_proxy("--access-log", self.path("access.jsonl"), "--access-log-format", "json",
                         "--route-header", "X-Inflight-Route", "--health-path", "/hp")
        results = []
        threads = [threading.Thread(target=lambda: results.append(get(self.port, "/j?gate=j")))
                   for _ in range(5)]
        for t in threads:
            t.start()
        poll(lambda: json.loads(get(self.admin_port, "/stats")[2])["joins"] == 4, "all waiting")
        self.assertEqual(get(self.origin_port, "/.origin/open?gate=j")[0], 200)
        for t in threads:
            t.join(WAIT_SECONDS)
        routes = sorted(headers["x-inflight-route"] for _, headers, _ in results)
        self.assertEqual(routes, ["fetched"] + ["joined"] * 4)
        status, headers, passed_body = get(self.port, "/p", method="POST", body=b"x")
        self.assertEqual((status, headers["x-inflight-route"]), (200, "passed"))
        self.assertEqual(get(self.port, "/hp")[1]["x-inflight-route"], "local")
        # What a client sends is escaped, never able to end the string or the line: a quote, a
        # backslash, a tab, UTF-8 and a byte that is not.
        answer = raw_exchange(self.port, b"GET /u HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                         b"User-Agent: q\"\\\t\xc3\xa9\xff}\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:40])

        def read():
            with open(self.path("access.jsonl"), "rb") as f:
                lines = f.read().splitlines()
            return len(lines) == 8 and lines

        records = [json.loads(line) for line in poll(read, "eight lines")]
        by_route = {}
        for record in records:
            by_route.setdefault(record["route"], []).append(record)
        self.assertEqual({k: len(v) for k, v in by_route.items()},
                         {"fetched": 2, "joined": 4, "passed": 1, "local": 1})
        origin = f"{HOST}:{self.origin_port}"
        body_size = len(results[0][2])
        fetched = next(r for r in by_route["fetched"] if r["target"] == "/j?gate=j")
        self.assertEqual((fetched["method"], fetched["protocol"], fetched["status"],
                          fetched["body_bytes"], fetched["complete"]),
                         ("GET", "HTTP/1.1", 200, body_size, True))
        self.assertEqual((fetched["upstream_addr"], fetched["upstream_status"]), (origin, 200))
        self.assertGreaterEqual(fetched["duration"], fetched["upstream_duration"])
        self.assertEqual(fetched["client"], HOST)
        self.assertRegex(fetched["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        for joined in by_route["joined"]:
            self.assertEqual(joined["body_bytes"], body_size)
            self.assertNotIn("upstream_addr", joined, "a joiner made no exchange of its own")
        passed = by_route["passed"][0]
        self.assertEqual((passed["method"], passed["upstream_addr"], passed["upstream_status"],
                          passed["body_bytes"]), ("POST", origin, 200, len(passed_body)))
        self.assertNotIn("upstream_addr", by_route["local"][0])
        hostile = next(r for r in by_route["fetched"] if r["target"] == "/u")
        self.assertEqual(hostile["user_agent"], 'q"\\\t\u00e9\ufffd}')
        self.assertIsNone(hostile["referer"])

    def test_the_error_log_says_when_the_proxy_starts_reloads_and_stops(self):
        error_log = self.path("error.log")
        self.start_proxy("--error-log", error_log)

        def text():
            with open(error_log) as f:
                return f.read()

        version = subprocess.run([PROXY, "--version"], capture_output=True, text=True,
                                 timeout=WAIT_SECONDS).stdout.split()[1]
        started = poll(lambda: "started" in (t := text()) and t, "the start logged")
        self.assertRegex(started, rf"^\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[notice\] inflight-proxy "
                                  rf"{re.escape(version)} started: listening on {HOST}:{self.port}, "
                                  rf"admin on {HOST}:{self.admin_port}, upstream "
                                  rf"{HOST}:{self.origin_port}, threads: 2\n")
        self.proxy.send_signal(signal.SIGHUP)
        poll(lambda: "[notice] reload: the settings are read again" in text(), "the reload")
        self.assertIn("[notice] reload: the log files are reopened\n", text())
        self.assertEqual(stop(self.proxy), 0)
        lines = text().splitlines()
        self.assertIn("[notice] stopping on SIGTERM", lines[-2])
        self.assertTrue(lines[-1].endswith(" [notice] stopped"), lines[-1])

    def test_sighup_reopens_the_log_and_no_request_is_lost(self):
        log = self.path("access.log")
        self.start_proxy("--access-log", log)
        sent = []
        stop_sending = threading.Event()

        def client():
            connection = http.client.HTTPConnection(HOST, self.port, timeout=WAIT_SECONDS)
            n = 0
            while not stop_sending.is_set():
                connection.request("GET", f"/hup/{n}")
                response = connection.getresponse()
                response.read()
                sent.append(response.status)
                n += 1
            connection.close()

        sender = threading.Thread(target=client)
        sender.start()
        try:
            poll(lambda: len(sent) >= 20, "requests before the rotation")
            os.rename(log, log + ".1")
            self.proxy.send_signal(signal.SIGHUP)
            poll(lambda: os.path.exists(log) and len(self.log_lines("access.log")) >= 20,
                 "lines in the new file")
        finally:
            stop_sending.set()
            sender.join(WAIT_SECONDS)
        self.assertIsNone(self.proxy.poll(), "SIGHUP does not end the proxy")
        self.assertEqual(set(sent), {200})
        # Every request is in one of the two files, once.
        poll(lambda: len(self.log_lines("access.log.1")) + len(self.log_lines("access.log"))
             == len(sent), "every line written")
        targets = [self.LINE.match(line).group(2)
                   for name in ("access.log.1", "access.log") for line in self.log_lines(name)]
        self.assertEqual(sorted(targets), sorted(f"/hup/{n}" for n in range(len(sent))))

    def test_sighup_with_requests_waiting_leaves_them_answered(self):
        self.start_proxy("--access-log", self.path("access.log"))
        results = []
        threads = [threading.Thread(target=lambda: results.append(get(self.port, "/w?gate=h")[0]))
                   for _ in range(20)]
        for t in threads:
            t.start()
        poll(lambda: json.loads(get(self.admin_port, "/stats")[2])["joins"] == 19, "all waiting")
        self.proxy.send_signal(signal.SIGHUP)
        self.assertEqual(get(self.origin_port, "/.origin/open?gate=h")[0], 200)
        for t in threads:
            t.join(WAIT_SECONDS)
        self.assertEqual(results, [200] * 20)
        self.assertIsNone(self.proxy.poll())

    def test_a_log_reader_that_stops_reading_never_stalls_requests(self):
        # The access log goes to stderr, which nobody reads: the pipe fills, then the queue.
        process = subprocess.Popen(
            [PROXY, "--listen", f"{HOST}:0", "--upstream", f"{HOST}:{self.origin_port}",
             "--threads", "2", "--admin-listen", f"{HOST}:0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.proxy = process
        self.addCleanup(self.close, process)
        line = process.stdout.readline()
        self.assertIn("listening on", line)
        self.port = int(line.split("listening on ")[1].split(",")[0].rsplit(":", 1)[1])
        self.admin_port = read_admin_port(process)
        # Lines of about 4 KiB: the pipe (64 KiB) and the queue (1 MiB) hold fewer than 300.
        long_path = "/stall/" + "x" * 4000
        connection = http.client.HTTPConnection(HOST, self.port, timeout=WAIT_SECONDS)
        for i in range(600):
            connection.request("GET", f"{long_path}?{i}")
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 200)
        connection.close()
        dropped = self.metrics()[("inflight_proxy_log_dropped_lines_total", (("log", "access"),))]
        self.assertGreater(dropped, 0)
        self.assertLess(dropped, 600)
        # The proxy ends promptly on SIGTERM, though its log cannot be written.
        started = time.monotonic()
        self.assertEqual(stop(process), 0)
        self.assertLess(time.monotonic() - started, WAIT_SECONDS)


class CommandLineTest(Proxy):
    def test_name_equals_value_and_an_http_upstream(self):
        self.proxy, self.port = start(
            [PROXY, f"--listen={HOST}:0", f"--upstream=http://{HOST}:{self.origin_port}",
             "--threads=2", f"--admin-listen={HOST}:0", "--no-access-log"])
        self.admin_port = read_admin_port(self.proxy)
        self.addCleanup(self.close, self.proxy)
        self.assertEqual(get(self.port, "/eq")[0], 200)
        self.assertEqual(json.loads(get(self.admin_port, "/stats")[2])["upstream_requests"], 1)

    def test_a_bind_that_fails_is_said_in_words(self):
        with socket.socket() as taken:
            taken.bind((HOST, 0))
            taken.listen()
            port = taken.getsockname()[1]
            error_log = self.path("error.log")
            done = subprocess.run(
                [PROXY, "--listen", f"{HOST}:{port}", "--upstream", f"{HOST}:{self.origin_port}",
                 "--error-log", error_log], capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertEqual(done.returncode, 1)
        expected = f"cannot listen on 127.0.0.1:{port}: Address already in use"
        self.assertIn(expected, done.stderr)
        with open(error_log) as f:
            self.assertIn(expected, f.read())
        self.assertNotIn("/usr/include", done.stderr)

    def test_the_default_threads_follow_the_cpus_the_process_may_use(self):
        if not shutil.which("taskset"):
            self.skipTest("no taskset on this machine")

        def startup_threads(cpus):
            """The threads a proxy without --threads says it runs, under `taskset -c CPUS`."""
            argv = [PROXY, "--listen", f"{HOST}:0", "--upstream", f"{HOST}:{self.origin_port}",
                    "--no-access-log"]
            if cpus:
                argv = ["taskset", "-c", ",".join(map(str, cpus)), *argv]
            process, port = start(argv)
            self.addCleanup(self.close, process)
            self.assertEqual(get(port, "/cpus")[0], 200)
            stop(process)
            return process.startup_line

        allowed = sorted(os.sched_getaffinity(0))
        # With every CPU this test may use: a cgroup quota, if any, may already lower the count.
        unrestricted = int(re.search(r", (\d+) threads?$", startup_threads(None)).group(1))
        self.assertLessEqual(unrestricted, len(allowed))
        for count in (1, 2):
            if count > len(allowed):
                continue
            with self.subTest(cpus=count):
                expected = min(count, unrestricted)
                line = startup_threads(allowed[-count:])
                self.assertTrue(line.endswith(f", {expected} thread" + ("s" if expected > 1 else "")),
                                line)

    def test_the_test_origin_prints_its_usage_for_help(self):
        done = subprocess.run([ORIGIN, "--help"], capture_output=True, text=True,
                              timeout=WAIT_SECONDS)
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith("Usage: inflight-origin [--port P] [--delay-ms D]"))
        self.assertIn("?gate=NAME", done.stdout)
        self.assertNotRegex(done.stdout, r"origin listening on 127\.0\.0\.1:\d", "no server")
        done = subprocess.run([ORIGIN, "--port"], capture_output=True, text=True,
                              timeout=WAIT_SECONDS)
        self.assertEqual(done.returncode, 2)
        self.assertIn("a value is missing after --port", done.stderr)

    def test_the_build_and_test_scripts_take_a_job_count(self):
        for script in ("build", "test"):
            with self.subTest(script):
                path = os.path.join(SCRIPTS, script)
                done = subprocess.run([path, "--help"], capture_output=True, text=True,
                                      timeout=WAIT_SECONDS)
                self.assertEqual(done.returncode, 0)
                self.assertIn("-j N", done.stderr)
                # A bad count is refused before anything is configured or built.
                done = subprocess.run([path, "no-such-preset", "-j", "x"], capture_output=True,
                                      text=True, timeout=WAIT_SECONDS)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("a job count is a whole number from 1, not 'x'", done.stderr)

    def test_ipv6_loopback(self):
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback on this machine")
        process = subprocess.Popen(
            [PROXY, "--listen", "[::1]:0", "--upstream", f"{HOST}:{self.origin_port}",
             "--threads", "2", "--admin-listen", "[::1]:0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.close_v6, process)
        line = process.stdout.readline()
        match = re.search(r"listening on \[::1\]:(\d+),", line)
        self.assertIsNotNone(match, line)
        admin = re.search(r"admin listening on \[::1\]:(\d+)", process.stdout.readline())
        self.assertIsNotNone(admin)
        for port, target, expected in ((int(match.group(1)), "/v6", b"GET /v6 n=1"),
                                       (int(admin.group(1)), "/stats", b'"upstream_requests":1')):
            connection = http.client.HTTPConnection("::1", port, timeout=WAIT_SECONDS)
            connection.request("GET", target)
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            self.assertIn(expected, response.read())
            connection.close()

    def close_v6(self, process):
        self.assertEqual(stop(process), 0)
        process.stdout.close()


if __name__ == "__main__":
    unittest.main()
