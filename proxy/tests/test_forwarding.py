"""What one client may decide for others, through the fields it sends and the answers it causes:
errors about one request, Vary judged on what the origin received, the forwarding fields on
everything forwarded, field names with `_`, the fields that change what an origin does without
Vary, and keys remembered as unshareable.

Each case runs against a proxy with an admin listener; first requests wait at the origin's gate
until the proxy's counters show every joiner waiting, so who fetched and who joined is known,
never timed. After each attack, two users, on a reused and on a fresh connection, must each get
their own answer.
"""

import concurrent.futures
import json
import statistics
import sys
import time
import unittest

from test_proxy import HOST, WAIT_SECONDS, get, poll, read_admin_port
from test_request_rules import RequestRules
from test_sharing import echoed_fields


def serial(body):
    """The origin's count for the path, from the first line of its echo: who got which answer."""
    return body.split(b"\n")[0].rsplit(b" n=", 1)[1]


class Rules(RequestRules):
    """RequestRules' origin, proxy and two users, with the admin listener for the counters."""

    ARGS = []

    def setUp(self):
        self.PROXY_ARGS = ["--admin-listen", f"{HOST}:0", *self.ARGS]
        super().setUp()
        self.admin_port = read_admin_port(self.proxy)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=48)
        self.addCleanup(self.pool.shutdown)

    def joins(self):
        return json.loads(get(self.admin_port, "/stats")[2])["joins"]

    def unshared(self, reason):
        text = get(self.admin_port, "/metrics")[2].decode()
        line = f'inflight_proxy_unshared_answers_total{{reason="{reason}"}} '
        return int(next(l for l in text.splitlines() if l.startswith(line)).split()[-1])

    def routed(self, route):
        """The requests answered by `route`, once every request read is answered and counted
        (a client may read its answer before the proxy counts it)."""
        def settled():
            text = get(self.admin_port, "/metrics")[2].decode()
            counts = {}
            for line in text.splitlines():
                if line.startswith("inflight_proxy_requests_total{route="):
                    counts[line.split('"')[1]] = int(line.split()[-1])
            requests = json.loads(get(self.admin_port, "/stats")[2])["requests"]
            return counts if sum(counts.values()) == requests else None
        return poll(settled, "every request counted")[route]

    def count(self, path):
        status, _, body = get(self.origin_port, "/.origin/counts")
        self.assertEqual(status, 200)
        for line in body.decode().splitlines():
            n, name = line.split(" ", 1)
            if name == path:
                return int(n)
        return 0

    def fetch_then_join(self, target, first, joiners):
        """`first` (a call) reaches the origin and waits at the target's gate; the `joiners`
        (calls) join it; then the gate opens. Returns the first result and the joiners'."""
        path, query = target.split("?")
        gate = dict(p.split("=") for p in query.split("&"))["gate"]
        before = self.joins()
        started = self.pool.submit(first)
        poll(lambda: self.count(path) == 1, "the first request at the origin")
        joined = [self.pool.submit(j) for j in joiners]
        poll(lambda: self.joins() - before == len(joiners), "every joiner waiting")
        self.assertEqual(get(self.origin_port, f"/.origin/open?gate={gate}")[0], 200)
        return started.result(), [j.result() for j in joined]

    def go_alone(self, target, calls):
        """Every call reaches the origin on its own while the target's gate holds them."""
        path, query = target.split("?")
        gate = dict(p.split("=") for p in query.split("&"))["gate"]
        futures = [self.pool.submit(c) for c in calls]
        poll(lambda: self.count(path) == len(calls), "every request at the origin")
        self.assertEqual(get(self.origin_port, f"/.origin/open?gate={gate}")[0], 200)
        return [f.result() for f in futures]


class ErrorAboutTheRequestTest(Rules):
    def test_an_error_the_first_request_caused_goes_to_it_alone(self):
        # The origin's header limit is under the proxy's: the first client's large header gets
        # 400 there, and no joiner may be handed that.
        target = "/echo-headers/big?header-limit=4096&gate=big"
        first, joiners = self.fetch_then_join(
            target, lambda: get(self.port, target, {"X-Pad": "p" * 5000}),
            [lambda: get(self.port, target)] * 4)
        self.assertEqual(first[0], 400)
        for status, _, body in joiners:
            self.assertEqual(status, 200)
            self.assertNotEqual(serial(body), serial(first[2]))
        self.assertEqual(len({serial(b) for _, _, b in joiners}), 4, "each joiner went alone")
        self.assertEqual(self.count("/echo-headers/big"), 5)
        self.assertEqual(self.unshared("about_request"), 4)
        self.assert_users_served("big")

    def test_which_error_answers_stay_with_their_request(self):
        cases = [("/status/400", False), ("/status/411", False), ("/status/413", False),
                 ("/status/414", False), ("/status/417", False), ("/status/431", False),
                 ("/status/403x?close=1", False),
                 # Errors of the resource are everyone's, as the map shares every error.
                 ("/status/404", True), ("/status/403", True), ("/status/503", True)]
        for n, (target, shared) in enumerate(cases):
            with self.subTest(target):
                path = target.split("?")[0] + f"/{n}"
                query = target.partition("?")[2]
                url = f"{path}?{query + '&' if query else ''}gate=s{n}"
                first, joiners = self.fetch_then_join(
                    url, lambda: get(self.port, url), [lambda: get(self.port, url)] * 2)
                status = int(target[8:11])
                served = {serial(b) for _, _, b in [first, *joiners]}
                self.assertEqual({s for s, _, _ in [first, *joiners]}, {status})
                self.assertEqual(len(served), 1 if shared else 3)
                self.assertEqual(self.count(path), 1 if shared else 3)
                self.assert_users_served(f"s{n}")


class VaryTest(Rules):
    def test_an_answer_varying_on_a_field_the_proxy_writes_goes_to_its_own_client(self):
        # The origin saw the proxy's value of these, which the clients never sent: from
        # 127.0.0.2 and 127.0.0.3, with the same (absent) fields, they must still not share.
        for n, name in enumerate(["X-Forwarded-For", "X-Forwarded-Proto", "Via", "Forwarded",
                                  "X-Forwarded-Host", "Host"]):
            with self.subTest(name):
                url = f"/echo-headers/vary{n}?vary={name}&gate=v{n}"
                first, joiners = self.fetch_then_join(
                    url, lambda: get(self.port, url, source="127.0.0.2"),
                    [lambda: get(self.port, url, source="127.0.0.3"),
                     lambda: get(self.port, url, source="127.0.0.2")])
                self.assertIn(b"X-Forwarded-For: 127.0.0.2\n", first[2])
                for (status, _, body), peer in zip(joiners, ("127.0.0.3", "127.0.0.2")):
                    self.assertEqual(status, 200)
                    self.assertNotEqual(serial(body), serial(first[2]))
                    self.assertIn(f"X-Forwarded-For: {peer}\n".encode(), body)
                self.assertEqual(self.count(f"/echo-headers/vary{n}"), 3)
                self.assert_users_served(f"v{n}")


class VaryUpstreamFieldsTest(Rules):
    ARGS = ["--public-cookie", "_ga*"]

    def test_vary_compares_the_fields_as_they_went_upstream(self):
        # Public cookies never reach the origin, so an answer that varies on Cookie was made
        # for no cookie at all, and a joiner with other public cookies matches it; a joiner
        # whose field is its own hop (named in Connection) matches one that sent none.
        url = "/echo-headers/vc?vary=Cookie,X-Custom&gate=vc"
        first, joiners = self.fetch_then_join(
            url, lambda: get(self.port, url, {"Cookie": "_ga=1"}),
            [lambda: get(self.port, url, {"Cookie": "_ga=2; _gat=x"}),
             lambda: get(self.port, url, {"X-Custom": "1", "Connection": "X-Custom"}),
             lambda: get(self.port, url, {"X-Custom": "1"})])
        matched, unmatched = joiners[:2], joiners[2:]
        for status, _, body in matched:
            self.assertEqual((status, serial(body)), (200, serial(first[2])))
        for status, _, body in unmatched:
            self.assertEqual(status, 200)
            self.assertNotEqual(serial(body), serial(first[2]))
        self.assertEqual(self.count("/echo-headers/vc"), 2)
        self.assert_users_served("vc")


class ForwardingFieldsTest(Rules):
    ARGS = ["--trusted-proxy", "127.0.0.2", "--trusted-proxy=10.0.0.0/8"]

    SENT = {"X-Forwarded-For": "203.0.113.9", "X-Forwarded-Proto": "https",
            "X-Forwarded-Host": "www.example", "Forwarded": "for=203.0.113.9;proto=https",
            "Via": "1.1 edge"}

    def test_every_forwarded_request_names_its_peer_and_this_hop(self):
        # (name, how it goes): coalesced, and the two ways of going alone.
        ways = [("coalesced", "GET", {}, None), ("cookie", "GET", {"Cookie": "s=1"}, None),
                ("post", "POST", {}, b"data")]
        # From a trusted front end its fields are kept; from anyone else the proxy's replace them.
        peers = [("127.0.0.2", {"x-forwarded-for": ["203.0.113.9, 127.0.0.2"],
                                "x-forwarded-proto": ["https"], "x-forwarded-host": ["www.example"],
                                "forwarded": ["for=203.0.113.9;proto=https"],
                                "via": ["1.1 edge, 1.1 inflight-proxy"]}),
                 ("127.0.0.3", {"x-forwarded-for": ["127.0.0.3"], "x-forwarded-proto": ["http"],
                                "x-forwarded-host": None, "forwarded": None,
                                "via": ["1.1 edge, 1.1 inflight-proxy"]})]
        for way, method, extra, body in ways:
            for peer, expected in peers:
                with self.subTest(way=way, peer=peer):
                    target = f"/echo-headers/fwd/{way}/{peer}"
                    status, _, answer = get(self.port, target, {**self.SENT, **extra}, method,
                                            body, source=peer)
                    self.assertEqual(status, 200)
                    fields = echoed_fields(answer)
                    self.assertEqual({k: fields.get(k) for k in expected}, expected)
                    self.assert_users_served(f"fwd-{way}-{peer}")

    def test_the_scheme_a_front_end_reports_selects_the_answer(self):
        # An origin that sends plain HTTP to HTTPS answers each scheme its own without Vary.
        target = "/echo-headers/proto?gate=proto"
        results = self.go_alone(target, [
            lambda: get(self.port, target, {"X-Forwarded-Proto": "https"}, source="127.0.0.2"),
            lambda: get(self.port, target, {"X-Forwarded-Proto": "http"}, source="127.0.0.2")])
        for (status, _, body), proto in zip(results, ("https", "http")):
            self.assertEqual(status, 200)
            self.assertEqual(echoed_fields(body).get("x-forwarded-proto"), [proto])
        self.assert_users_served("proto")


class FieldNamesTest(Rules):
    def test_field_names_with_an_underscore_never_reach_the_origin(self):
        sent = {"Transfer_Encoding": "chunked", "X_Forwarded_For": "10.6.6.6",
                "X_Forwarded_Host": "evil.example", "X-Kept": "1"}
        for method, extra, body in [("GET", {}, None), ("GET", {"Cookie": "s=1"}, None),
                                    ("POST", {}, b"data")]:
            with self.subTest(method=method, extra=extra):
                target = f"/echo-headers/underscore/{method}/{len(extra)}"
                status, _, answer = get(self.port, target, {**sent, **extra}, method, body)
                self.assertEqual(status, 200)
                fields = echoed_fields(answer)
                self.assertEqual(fields.get("x-kept"), ["1"])
                for name in ("transfer_encoding", "x_forwarded_for", "x_forwarded_host"):
                    self.assertNotIn(name, fields)
                self.assertEqual(fields.get("x-forwarded-for"), ["127.0.0.1"])
                self.assert_users_served(f"us-{method}-{len(extra)}")


class FieldsWithoutVaryTest(Rules):
    ARGS = ["--key-header", "X-Api-Version", "--public-cookie", "_ga*"]

    def test_a_method_or_url_override_goes_upstream_alone(self):
        for n, name in enumerate(["X-HTTP-Method-Override", "X-HTTP-Method", "X-Method-Override",
                                  "X-Original-URL", "X-Rewrite-URL"]):
            with self.subTest(name):
                target = f"/echo-headers/override{n}?gate=o{n}"
                value = "DELETE" if "Method" in name else "/admin"
                attacker, plain = self.go_alone(target, [
                    lambda: get(self.port, target, {name: value}),
                    lambda: get(self.port, target)])
                self.assertEqual(echoed_fields(attacker[2]).get(name.lower()), [value])
                self.assertNotIn(name.lower(), echoed_fields(plain[2]))
                self.assert_users_served(f"o{n}")

    def test_a_clients_forwarded_host_is_removed_and_never_decides_a_joiners_answer(self):
        target = "/echo-headers/xfh?gate=xfh"
        first, joiners = self.fetch_then_join(
            target, lambda: get(self.port, target, {"X-Forwarded-Host": "evil.example"}),
            [lambda: get(self.port, target)] * 3)
        for status, _, body in [first, *joiners]:
            self.assertEqual(status, 200)
            self.assertNotIn(b"evil.example", body)
        self.assert_users_served("xfh")

    def test_a_key_header_separates_its_values_and_shares_one(self):
        target = "/echo-headers/key?gate=key"
        before = self.joins()
        one = self.pool.submit(get, self.port, target, {"X-Api-Version": "1"})
        poll(lambda: self.count("/echo-headers/key") == 1, "version 1 at the origin")
        two = self.pool.submit(get, self.port, target, {"X-Api-Version": "2"})
        poll(lambda: self.count("/echo-headers/key") == 2, "version 2 fetched apart")
        same = self.pool.submit(get, self.port, target, {"X-Api-Version": "1"})
        poll(lambda: self.joins() - before == 1, "the second version 1 joining")
        self.assertEqual(get(self.origin_port, "/.origin/open?gate=key")[0], 200)
        one, two, same = one.result(), two.result(), same.result()
        self.assertEqual(serial(one[2]), serial(same[2]))
        self.assertEqual(echoed_fields(two[2]).get("x-api-version"), ["2"])
        self.assertEqual(echoed_fields(same[2]).get("x-api-version"), ["1"])
        self.assert_users_served("key")

    def test_a_private_cookie_before_a_public_one_keeps_the_request_its_own(self):
        target = "/echo-headers/cookie-order?gate=co"
        results = self.go_alone(target, [
            lambda: get(self.port, target, {"Cookie": "session=alice; _ga=1"}),
            lambda: get(self.port, target, {"Cookie": "session=bob; _ga=1"})])
        for (status, _, body), user in zip(results, ("alice", "bob")):
            self.assertEqual(status, 200)
            self.assertIn(f"cookie=session={user}; _ga=1\n".encode(), body)
        self.assert_users_served("co")


def timed_get(port, target):
    start = time.monotonic()
    status, headers, body = get(port, target)
    return status, headers, body, time.monotonic() - start


class RememberedUnsharedTest(Rules):
    ARGS = ["--remember-unshared", "60000"]
    DELAY_MS = 300

    def test_the_burst_after_an_unshareable_answer_goes_straight_upstream(self):
        target = f"/remember/cookie?respond=set-cookie&delay={self.DELAY_MS}&gate=rc"
        first, joiners = self.fetch_then_join(
            target, lambda: timed_get(self.port, target),
            [lambda: timed_get(self.port, target)] * 19)
        cookies = {r[1].get("set-cookie") for r in [first, *joiners]}
        self.assertEqual(len(cookies), 20, "each client its own session")
        self.assertEqual(self.count("/remember/cookie"), 20)
        # The second burst waits on nobody: each goes upstream at once, none joins.
        joins, remembered = self.joins(), self.routed("remembered")
        burst = [self.pool.submit(timed_get, self.port, target) for _ in range(20)]
        results = [b.result() for b in burst]
        self.assertEqual({r[0] for r in results}, {200})
        self.assertEqual(len({r[1].get("set-cookie") for r in results}), 20)
        self.assertEqual(self.count("/remember/cookie"), 40)
        self.assertEqual(self.joins(), joins)
        self.assertEqual(self.routed("remembered") - remembered, 20)
        median = statistics.median(r[3] for r in results)
        print(f"\nremembered burst: median {median * 1000:.1f} ms, origin delay "
              f"{self.DELAY_MS} ms", file=sys.stderr)
        # Loose: waiting on a fetch first would take two origin delays.
        self.assertLess(median, 2 * self.DELAY_MS / 1000)
        self.assert_users_served("rc")

    def test_an_answer_that_can_be_shared_again_ends_the_memory(self):
        # The origin sets a cookie on the path's first two answers only.
        # Long enough a delay for the burst below to join while the fetch is at the origin.
        target = "/remember/clear?cookie-until=2&delay=600"
        remembered = self.routed("remembered")
        for n in (1, 2, 3):
            status, headers, _ = get(self.port, target)
            self.assertEqual(status, 200)
            self.assertEqual(headers.get("set-cookie"), f"session={n}" if n <= 2 else None)
        self.assertEqual(self.routed("remembered") - remembered, 2,
                         "the second and third went alone, their key remembered")
        # Shareable again: a burst shares one fetch.
        before = self.joins()
        first = self.pool.submit(get, self.port, target)
        poll(lambda: self.count("/remember/clear") == 4, "the fetch at the origin")
        joiners = [self.pool.submit(get, self.port, target) for _ in range(3)]
        poll(lambda: self.joins() - before == 3, "every joiner waiting")
        bodies = {f.result()[2] for f in [first, *joiners]}
        self.assertEqual(len(bodies), 1)
        self.assert_users_served("clear")


if __name__ == "__main__":
    unittest.main()
