"""What a shared fetch sends upstream and what each of its clients receives: the forwarded
fields at the origin, every response header at every client, answers that belong to the client
that fetched them, Vary, and each client's own preconditions. The origin holds each first request
at a gate until the proxy's counters show every client waiting, so who fetched and who joined is
known, never timed.
"""

import concurrent.futures
import json
import unittest

from test_operations import Proxy
from test_proxy import get, poll


def echoed_fields(body):
    """The request fields the origin echoed after its fixed lines, as {lowercase name: value}."""
    fields = {}
    for line in body.decode().splitlines():
        name, sep, value = line.partition(": ")
        if sep and not name.startswith(("GET", "HEAD")):
            fields.setdefault(name.lower(), []).append(value)
    return fields


class Sharing(Proxy):
    def setUp(self):
        super().setUp()
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=16)
        self.addCleanup(self.pool.shutdown)

    def stats(self):
        return json.loads(get(self.admin_port, "/stats")[2])

    def unshared(self, reason):
        return self.metrics()[("inflight_proxy_unshared_answers_total", (("reason", reason),))]

    def fetch_then_join(self, target, first_headers, joiner_headers, gate):
        """The first client's request reaches the origin and waits at `gate`; the joiners join
        it; then the gate opens. Returns the first result and the joiners' results."""
        before = self.stats()["joins"]
        first = self.pool.submit(get, self.port, target, first_headers)
        path = target.split("?")[0]
        poll(lambda: self.origin_count(path) == 1, "the first request at the origin")
        joiners = [self.pool.submit(get, self.port, target, h) for h in joiner_headers]
        poll(lambda: self.stats()["joins"] - before == len(joiner_headers), "every joiner waiting")
        self.assertEqual(get(self.origin_port, f"/.origin/open?gate={gate}")[0], 200)
        return first.result(), [j.result() for j in joiners]


class ForwardingTest(Sharing):
    def test_the_origin_gets_the_first_clients_end_to_end_fields_and_the_proxys_own(self):
        self.start_proxy("--public-cookie", "_ga*", "--public-cookie=_gid*")
        status, _, body = get(self.port, "/echo-headers/a", {
            "User-Agent": "agent/1", "Origin": "https://site.example", "X-Request-Id": "r1",
            "X-Forwarded-For": "203.0.113.9", "X-Forwarded-Proto": "https", "Via": "1.1 edge",
            "Cookie": "_ga=GA1.1; _gid_x=2", "If-None-Match": '"zzz"',
            "If-Modified-Since": "Tue, 15 Dec 2026 10:00:00 GMT",
            "Connection": "X-Hop", "X-Hop": "1", "Host": "public.example"})
        self.assertEqual(status, 200)
        fields = echoed_fields(body)
        cases = [("user-agent", ["agent/1"]), ("origin", ["https://site.example"]),
                 ("x-request-id", ["r1"]),
                 # Not a trusted front end: its forwarding fields are replaced.
                 ("x-forwarded-for", ["127.0.0.1"]),
                 ("x-forwarded-proto", ["http"]), ("via", ["1.1 edge, 1.1 inflight-proxy"]),
                 ("host", [f"127.0.0.1:{self.origin_port}"]),
                 # Public cookies removed, preconditions judged by the proxy, hop fields gone.
                 ("cookie", None), ("if-none-match", None), ("if-modified-since", None),
                 ("x-hop", None), ("connection", None)]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(fields.get(name), expected)


class VirtualHostTest(Sharing):
    """With --preserve-host the origin answers each Host its own: Host is then part of what a
    request asks, and whatever way a request goes upstream, its Host goes with it."""

    def setUp(self):
        super().setUp()
        self.start_proxy("--preserve-host")

    def test_each_virtual_host_gets_its_own_answer_and_one_host_shares(self):
        target = "/echo-headers/v?gate=v"
        before = self.stats()["joins"]
        first = self.pool.submit(get, self.port, target, {"Host": "a.example"})
        poll(lambda: self.origin_count("/echo-headers/v") == 1, "a.example's fetch at the origin")
        other = self.pool.submit(get, self.port, target, {"Host": "b.example"})
        same = self.pool.submit(get, self.port, target, {"Host": "a.example"})
        poll(lambda: self.origin_count("/echo-headers/v") == 2, "b.example's own fetch")
        poll(lambda: self.stats()["joins"] - before == 1, "the second a.example client joining")
        self.assertEqual(get(self.origin_port, "/.origin/open?gate=v")[0], 200)
        for future, host in [(first, "a.example"), (same, "a.example"), (other, "b.example")]:
            status, _, body = future.result()
            self.assertEqual(status, 200)
            self.assertEqual(echoed_fields(body).get("host"), [host])

    def test_the_host_goes_upstream_with_requests_that_go_alone_and_absolute_targets(self):
        cases = [
            ("GET", "/echo-headers/h", {"Host": "vhost.example"}, "vhost.example"),
            # Not shared: passed through with all their fields.
            ("POST", "/echo-headers/post", {"Host": "post.example"}, "post.example"),
            ("GET", "/echo-headers/c", {"Host": "c.example", "Cookie": "s=1"}, "c.example"),
            # The target's authority replaces the Host line.
            ("GET", "http://abs.example/echo-headers/abs", {"Host": "other.example"},
             "abs.example"),
        ]
        for method, target, headers, host in cases:
            with self.subTest(method=method, target=target):
                status, _, body = get(self.port, target, headers, method=method,
                                      body=b"x" if method == "POST" else None)
                self.assertEqual(status, 200)
                self.assertEqual(echoed_fields(body).get("host"), [host])


class SharedAnswerTest(Sharing):
    def test_every_response_header_reaches_every_client(self):
        self.start_proxy()
        first, joiners = self.fetch_then_join("/many?respond=many&gate=m", {}, [{}] * 4, "m")
        expected = {"content-security-policy": "default-src 'self'",
                    "strict-transport-security": "max-age=63072000", "x-frame-options": "DENY",
                    "access-control-allow-origin": "*", "link": "</style.css>; rel=preload",
                    "content-disposition": "inline", "retry-after": "120",
                    "x-custom": "custom value", "content-encoding": "gzip", "etag": '"1"',
                    "content-type": "text/plain"}
        for status, headers, body in [first, *joiners]:
            self.assertEqual(status, 200)
            self.assertEqual({k: headers.get(k) for k in expected}, expected)
            self.assertIn(b"GET /many?respond=many&gate=m n=1\n", body)
        self.assertEqual(self.origin_count("/many"), 1)

    def test_clients_differing_in_a_selecting_field_never_share(self):
        # Each pair waits at once; a field left out of the key would let the second join the
        # first and receive an answer the origin made for the other value.
        self.start_proxy()
        cases = [("Accept", "text/html", "application/json"),
                 ("Accept-Encoding", "gzip", "br"),
                 ("Accept-Language", "en", "de"),
                 ("Range", "bytes=0-1", "bytes=2-3"),
                 ("If-Range", '"1"', '"2"')]
        for name, one, other in cases:
            with self.subTest(name):
                path = f"/echo-headers/select-{name}"
                futures = [self.pool.submit(get, self.port, f"{path}?gate={name}", {name: value})
                           for value in (one, other)]
                poll(lambda: self.origin_count(path) == 2, "both at the origin")
                self.assertEqual(get(self.origin_port, f"/.origin/open?gate={name}")[0], 200)
                for future, value in zip(futures, (one, other)):
                    status, _, body = future.result()
                    self.assertEqual(status, 200)
                    self.assertEqual(echoed_fields(body).get(name.lower()), [value])

    def test_an_answer_for_one_client_goes_to_it_alone_and_joiners_are_fetched_for(self):
        self.start_proxy()
        for profile, reason in (("private", "cc_private"), ("no-store", "no_store"),
                                ("set-cookie", "set_cookie")):
            with self.subTest(profile):
                path = f"/own-{profile}"
                first, joiners = self.fetch_then_join(
                    f"{path}?respond={profile}&gate={profile}", {}, [{}] * 3, profile)
                status, headers, body = first
                self.assertEqual(status, 200)
                self.assertIn(f" n=1\n".encode(), body)
                if profile == "set-cookie":
                    self.assertEqual(headers.get("set-cookie"), "session=1")
                seen = set()
                for status, headers, body in joiners:
                    self.assertEqual(status, 200)
                    self.assertNotIn(b" n=1\n", body, "never the first client's answer")
                    self.assertNotEqual(headers.get("set-cookie"), "session=1")
                    seen.add(body.split(b"\n")[0])
                self.assertEqual(len(seen), 3, "each joiner its own answer")
                self.assertEqual(self.origin_count(path), 4)
                self.assertEqual(self.unshared(reason), 3)

    def test_vary_shares_only_with_joiners_whose_named_fields_match(self):
        self.start_proxy()
        first, joiners = self.fetch_then_join(
            "/vary?respond=vary&gate=v", {"User-Agent": "a"},
            [{"User-Agent": "a"}, {"User-Agent": " a "}, {"User-Agent": "b"}, {}], "v")
        self.assertIn(b" n=1\n", first[2])
        matched = [r for r in joiners[:2]]
        others = joiners[2:]
        for status, headers, body in matched:
            self.assertEqual((status, headers.get("vary")), (200, "User-Agent"))
            self.assertIn(b" n=1\n", body)
        for status, _, body in others:
            self.assertEqual(status, 200)
            self.assertNotIn(b" n=1\n", body)
        self.assertEqual(self.origin_count("/vary"), 3)
        self.assertEqual(self.unshared("vary"), 2)


class ConditionalTest(Sharing):
    def test_each_client_gets_304_412_or_the_answer_by_its_own_preconditions(self):
        self.start_proxy()
        # The origin's answer has ETag "1" and Last-Modified Tue, 15 Dec 2026 10:00:00 GMT.
        cases = [
            ({}, 200),
            ({"If-None-Match": '"1"'}, 304),
            ({"If-None-Match": 'W/"1", "x"'}, 304),
            ({"If-None-Match": '"2"'}, 200),
            ({"If-None-Match": "*"}, 304),
            ({"If-Modified-Since": "Tue, 15 Dec 2026 10:00:00 GMT"}, 304),
            ({"If-Modified-Since": "Mon, 14 Dec 2026 10:00:00 GMT"}, 200),
            ({"If-Match": '"2"'}, 412),
            ({"If-Match": '"1"'}, 200),
        ]
        # The first client's own condition holds: it gets 304 though the fetch went without it.
        first, joiners = self.fetch_then_join("/echo-headers/c?gate=c", {"If-None-Match": '"1"'},
                                              [h for h, _ in cases], "c")
        self.assertEqual(first[0], 304)
        for (headers, expected), (status, answer_headers, body) in zip(cases, joiners):
            with self.subTest(headers):
                self.assertEqual(status, expected)
                if expected == 304:
                    self.assertEqual(body, b"")
                    self.assertEqual(answer_headers.get("etag"), '"1"')
                    self.assertEqual(answer_headers.get("cache-control"), "max-age=60")
                    self.assertNotIn("content-type", answer_headers)
                if expected == 200:
                    self.assertIn(b" n=1\n", body)
                    self.assertNotIn("if-none-match", echoed_fields(body))
        self.assertEqual(self.origin_count("/echo-headers/c"), 1)


if __name__ == "__main__":
    unittest.main()
