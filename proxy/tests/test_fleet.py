"""A fleet of inflight-proxy instances in front of one counting origin, all on loopback.

Each proxy listens on its own address in 127.0.0.0/8 and names the others with --peer. Every
request for a path is owned by one member; the others forward their one fetch per path to it, so
the origin sees one request per path for the whole fleet. As in test_proxy.py, the origin holds
requests at a gate and the test opens it only once the proxies' counters show every client
waiting, so the counts are exact without timing.
"""

import concurrent.futures
import hashlib
import hmac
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

from test_proxy import ORIGIN, PROXY, WAIT_SECONDS, poll

OPENSSL = shutil.which("openssl")

PATHS = 100
ADDRESSES = [f"127.0.0.{21 + i}" for i in range(4)]


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def holds_within(predicate, seconds):
    """Whether `predicate` comes true within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def get(host, port, target, headers=None, method="GET", source=None, with_headers=False):
    """One request on a fresh connection, from `source` (an address) if given: (status, body),
    or (None, error text) when it failed; with `with_headers`, (status, headers, body)."""
    connection = http.client.HTTPConnection(host, port, timeout=WAIT_SECONDS,
                                            source_address=(source, 0) if source else None)
    try:
        connection.request(method, target, headers=headers or {})
        response = connection.getresponse()
        fields = {k.lower(): v for k, v in response.getheaders()}
        body = response.read()
        return (response.status, fields, body) if with_headers else (response.status, body)
    except (OSError, http.client.HTTPException) as e:
        return (None, {}, repr(e)) if with_headers else (None, repr(e))
    finally:
        connection.close()


def mark(secret, sender, method, target, at=None):
    """A hop mark as a member signs it, for tests that play a member or forge one."""
    t = str(int(time.time() if at is None else at))
    data = f"inflight-peer\n{sender}\n{t}\n{method} {target}".encode()
    return f"{sender}; t={t}; mac={hmac.new(secret, data, hashlib.sha256).hexdigest()}"


class Member:
    """One proxy of the fleet: its peer address (where clients reach it too) and admin port."""

    def __init__(self, host, port, peers, origin_port, extra=(), member_port=None):
        # `member_port`: the fleet knows it by another listener than its clients' (TLS).
        self.host, self.port = host, port
        self.member_port = member_port or port
        # Each option once: `extra` replaces these defaults.
        defaults = {"--peer-retry-ms": "100", "--peer-check-interval": "100",
                    # A gated round holds forwards at the origin for as long as the test needs.
                    "--client-timeout": "30000",
                    # Every path of a round is held at the origin at once, on its own connection.
                    "--upstream-connections": str(4 * PATHS)}
        argv = [PROXY, "--listen", f"{host}:{port}", "--self", f"{host}:{self.member_port}",
                "--upstream", f"127.0.0.1:{origin_port}", "--admin-listen", "127.0.0.1:0",
                "--threads", "2", "--no-access-log", *extra]
        for option, value in defaults.items():
            if option not in extra:
                argv += [option, value]
        for peer in peers:
            argv += ["--peer", peer]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.admin_port = None
        for _ in range(5):
            line = self.process.stdout.readline()
            match = re.search(r"admin listening on [\d.]+:(\d+)", line)
            if match:
                self.admin_port = int(match.group(1))
                break
        if self.admin_port is None:
            self.process.kill()
            raise RuntimeError(f"proxy at {host}:{port} did not start: "
                               f"{self.process.stderr.read()!r}")
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def stats(self):
        status, body = get("127.0.0.1", self.admin_port, "/stats")
        assert status == 200, body
        return json.loads(body)

    def metric(self, name, peer):
        status, body = get("127.0.0.1", self.admin_port, "/metrics")
        assert status == 200, body
        match = re.search(rf'^{name}{{peer="{re.escape(peer)}"}} (\d+)$', body.decode(), re.M)
        return int(match.group(1)) if match else 0

    @property
    def name(self):
        return f"{self.host}:{self.member_port}"

    def metric_value(self, name):
        """An unlabelled metric's value."""
        status, body = get("127.0.0.1", self.admin_port, "/metrics")
        assert status == 200, body
        match = re.search(rf"^{name} (\d+)$", body.decode(), re.M)
        return int(match.group(1)) if match else None

    def route_count(self, route):
        """Requests answered by `route`, as requests_total counts them."""
        status, body = get("127.0.0.1", self.admin_port, "/metrics")
        assert status == 200, body
        match = re.search(rf'^inflight_proxy_requests_total{{route="{route}"}} (\d+)$',
                          body.decode(), re.M)
        return int(match.group(1)) if match else 0

    def metric_total(self, name):
        """The sum of a counter over all its labels."""
        status, body = get("127.0.0.1", self.admin_port, "/metrics")
        assert status == 200, body
        return sum(int(v) for v in re.findall(rf"^{re.escape(name)}(?:{{[^}}]*}})? (\d+)$",
                                               body.decode(), re.M))

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process.stderr.close()  # their drain threads have met the end of them
        return self.process.returncode


class FleetCase(unittest.TestCase):
    """A counting origin and the members a test starts, with the checks of a round."""

    def setUp(self):
        self.origin = subprocess.Popen([ORIGIN, "--port", "0"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        self.origin_port = int(self.origin.stdout.readline().rsplit(":", 1)[1])
        self.addresses = [f"{host}:{free_port(host)}" for host in ADDRESSES]
        self.members = []

    def tearDown(self):
        for member in self.members:
            member.stop()
        self.origin.send_signal(signal.SIGTERM)
        self.origin.wait(timeout=WAIT_SECONDS)
        self.origin.stdout.close()

    def start_member(self, index, peers=None, extra=(), count=None):
        host, port = self.addresses[index].split(":")
        if peers is None:
            peers = [a for a in self.addresses[:count] if a != self.addresses[index]]
        member = Member(host, int(port), peers, self.origin_port, extra)
        self.members.append(member)
        return member

    def start_fleet(self, count, extra=()):
        """`count` members naming each other, once each counts all of them live."""
        members = [self.start_member(i, extra=extra, count=count) for i in range(count)]
        self.wait_live(members, count)
        return members

    def wait_live(self, members, count):
        for m in members:
            poll(lambda: m.metric_value("inflight_proxy_fleet_members") == count,
                 f"{m.name} counting {count} live members")

    def assert_users_served(self, members, tag):
        """Two users, each with a private request (its cookie) and a shared one through every
        member, each get the answer to their own request."""
        for m in members:
            for user in ("alice", "bob"):
                target = f"/victim/{user}/{tag}/{m.port}"
                status, body = get(m.host, m.port, target, {"Cookie": f"user={user}"})
                self.assertEqual(status, 200, body)
                self.assertIn(f"GET {target} n=".encode(), body)
                self.assertIn(f"\ncookie=user={user}\n".encode(), body)
                status, body = get(m.host, m.port, target + "/shared")
                self.assertEqual(status, 200, body)
                self.assertIn(f"GET {target}/shared n=".encode(), body)

    def origin_counts(self, tag):
        status, body = get("127.0.0.1", self.origin_port, "/.origin/counts")
        counts = {}
        for line in body.decode().splitlines():
            count, _, path = line.partition(" ")
            if path.startswith(f"/{tag}/"):
                counts[path] = int(count)
        return counts

    def open_gate(self, name):
        self.assertEqual(get("127.0.0.1", self.origin_port, f"/.origin/open?gate={name}")[0], 200)

    def send_round(self, tag, members):
        """Every member's clients ask for every path, held at the origin's gate `tag`."""
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(members) * PATHS)
        futures = {(m.host, p): pool.submit(get, m.host, m.port, f"/{tag}/p{p}?gate={tag}")
                   for m in members for p in range(PATHS)}
        pool.shutdown(wait=False)
        return futures

    def joins(self, members):
        return sum(m.stats()["joins"] for m in members)

    def wait_all_waiting(self, members, before, expected):
        poll(lambda: self.joins(members) - before == expected,
             f"{expected} joins across the fleet")

    def check_answers(self, futures, tag, members):
        hosts = {m.host for m in members}
        for (host, p), future in futures.items():
            if host not in hosts:
                continue
            status, body = future.result()
            self.assertEqual(status, 200, f"client of {host} for p{p}: {body!r}")
            self.assertIn(f"GET /{tag}/p{p}?gate={tag} n=".encode(), body)

    def assert_round_costs_one_request_per_path(self, tag, members):
        """Every member's clients ask for every path at once: with the fleet's members live and
        agreed, a path's owner is joined by each other member's one fetch, and the origin sees
        one request per path."""
        before = self.joins(members)
        futures = self.send_round(tag, members)
        self.wait_all_waiting(members, before, PATHS * (len(members) - 1))
        self.open_gate(tag)
        self.check_answers(futures, tag, members)
        counts = self.origin_counts(tag)
        self.assertEqual(len(counts), PATHS)
        self.assertEqual(set(counts.values()), {1}, "one origin request per path")


class Fleet(FleetCase):
    def test_a_round_over_four_proxies_costs_the_origin_one_request_per_path(self):
        members = self.start_fleet(4)
        for round_number in range(2):
            self.assert_round_costs_one_request_per_path(f"even{round_number}", members)
        forwarded = sum(m.metric("inflight_proxy_peer_forwarded_total", a)
                        for m in members for a in self.addresses)
        served = sum(m.metric("inflight_proxy_peer_served_total", a)
                     for m in members for a in self.addresses)
        self.assertEqual(forwarded, 2 * PATHS * 3)
        self.assertEqual(served, forwarded)
        # The client whose fetch went to its owner is counted as answered by a peer; a request
        # is counted once its answer is written, which its client may see first.
        poll(lambda: sum(m.route_count("peer") for m in members) == forwarded,
             "each forwarded fetch's first client counted as route peer")

    def test_an_owner_killed_mid_round_costs_its_paths_one_more_request_and_rejoins(self):
        members = self.start_fleet(4)
        tag = "killed"
        before = self.joins(members)
        futures = self.send_round(tag, members)
        self.wait_all_waiting(members, before, PATHS * 3)
        victim = members[1]
        survivors = [m for m in members if m is not victim]
        # Each of the victim's paths was forwarded to it by all three survivors.
        victim_paths = sum(m.metric("inflight_proxy_peer_forwarded_total", victim.name)
                           for m in survivors) // 3
        self.assertGreater(victim_paths, 0)
        before = self.joins(survivors)
        victim.stop(signal.SIGKILL)
        # The survivors' fetches forwarded to the victim fail and go to the next-ranked member,
        # the same for all three: its own fetch goes to the origin, the two others join it.
        # Only once they have is the gate opened, so that no late one finds the fetch ended.
        self.wait_all_waiting(survivors, before, 2 * victim_paths)
        self.open_gate(tag)
        self.check_answers(futures, tag, survivors)
        counts = self.origin_counts(tag)
        self.assertEqual(len(counts), PATHS)
        # The victim's own request, which it took with it, and one more.
        self.assertEqual(sorted(set(counts.values())), [1, 2])
        self.assertEqual(list(counts.values()).count(2), victim_paths)
        self.assert_users_served(survivors, "killed")

        # The restarted proxy rejoins: once its peers' probes find it, the first round costs one
        # request per path again.
        restarted = self.start_member(1)
        members = survivors + [restarted]
        self.wait_live(members, 4)
        self.assert_round_costs_one_request_per_path("rejoined", members)

    def test_with_one_of_three_dead_a_round_still_costs_one_request_per_path(self):
        # The third member never starts: its series are there from the start, and its keys go
        # to the next-ranked live member, the same on both survivors.
        a, b = self.start_member(0, count=3), self.start_member(1, count=3)
        dead = self.addresses[2]
        for m in (a, b):
            poll(lambda: m.metric("inflight_proxy_peer_up", dead) == 0
                 and re.search(rf'^inflight_proxy_peer_forwarded_total{{peer="{dead}"}} 0$',
                               get("127.0.0.1", m.admin_port, "/metrics")[1].decode(), re.M),
                 f"{m.name} showing {dead} down")
        self.wait_live([a, b], 2)
        self.assert_round_costs_one_request_per_path("one-dead", [a, b])
        self.assert_users_served([a, b], "one-dead")

        # It starts: the probes find it, and the first round with it costs one request per path.
        c = self.start_member(2, count=3)
        self.wait_live([a, b, c], 3)
        self.assert_round_costs_one_request_per_path("back", [a, b, c])

    def test_a_stalled_member_costs_its_keys_no_504_and_the_origin_one_request_each(self):
        # B is stopped (the kernel still takes its connections); A's forwards to it wait only
        # the peer time-out, half of A's client time-out, and the rest serves a local fetch.
        # The probes are slow here, so that the forwards find the stall themselves.
        extra = ["--client-timeout", "2000", "--peer-check-interval", "60000"]
        a = self.start_member(0, count=2, extra=extra)
        b = self.start_member(1, count=2, extra=extra)
        self.wait_live([a, b], 2)
        b.process.send_signal(signal.SIGSTOP)
        try:
            pool = concurrent.futures.ThreadPoolExecutor(max_workers=12)
            answers = list(pool.map(lambda p: get(a.host, a.port, f"/stalled/p{p}"), range(12)))
            pool.shutdown()
            for p, (status, body) in enumerate(answers):
                self.assertEqual(status, 200, f"p{p}: {body!r}")
                self.assertIn(f"GET /stalled/p{p} n=".encode(), body)
            self.assertEqual(set(self.origin_counts("stalled").values()), {1})
            self.assertGreater(a.metric("inflight_proxy_peer_fell_back_total", b.name), 0,
                               "some key was B's")
            self.assertEqual(a.metric("inflight_proxy_peer_up", b.name), 0)
            self.assert_users_served([a], "stalled")
        finally:
            b.process.send_signal(signal.SIGCONT)

    def test_an_owner_s_own_errors_carry_proxy_status_and_send_the_fetch_elsewhere(self):
        # B gives up on its client (A's forward) after 300 ms, while the origin takes 1.5 s: its
        # 504 is its own, and A fetches itself instead of handing it on as the origin's.
        a = self.start_member(0, count=2)
        b = self.start_member(1, count=2, extra=["--client-timeout", "300"])
        self.wait_live([a, b], 2)
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=16)
        answers = list(pool.map(
            lambda p: get(a.host, a.port, f"/own/p{p}?delay=1500", with_headers=True), range(16)))
        pool.shutdown()
        for p, (status, fields, body) in enumerate(answers):
            self.assertEqual(status, 200, f"p{p}: {body!r}")
            self.assertNotIn("proxy-status", fields)
        self.assertGreater(a.metric("inflight_proxy_peer_fell_back_total", b.name), 0)
        self.assertGreater(a.metric("inflight_proxy_peer_down_total", b.name), 0)
        # The proxy's own answers, each marked: its client deadline, a refused head.
        status, fields, _ = get(b.host, b.port, "/own/direct?delay=1500", with_headers=True)
        self.assertEqual((status, fields.get("proxy-status")),
                         (504, "inflight-proxy; error=http_response_timeout"))
        with socket.create_connection((b.host, b.port), timeout=WAIT_SECONDS) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
            head = raw.recv(65536).decode("latin-1")
        self.assertTrue(head.startswith("HTTP/1.1 400"), head)
        self.assertIn("\r\nProxy-Status: inflight-proxy; error=http_request_error\r\n", head)
        self.assert_users_served([a], "own")

    def test_proxies_that_disagree_on_the_members_neither_hang_nor_loop(self):
        # A thinks the fleet is A and B; B thinks it is A, B and a member that does not exist.
        dead = f"127.0.0.29:{free_port('127.0.0.29')}"
        a = self.start_member(0, peers=[self.addresses[1]])
        b = self.start_member(1, peers=[self.addresses[0], dead])
        self.wait_live([a, b], 2)
        tag = "disagree"
        futures = self.send_round(tag, [a, b])
        # Settled when every request read (a client's, or one a peer forwarded) either joined a
        # fetch or started one that reached the origin or a peer that read it; only then is the
        # gate opened, so that a path's fetches all overlap. The probes, answered by the proxies
        # themselves, are no part of it.
        def settled():
            stats = [m.stats() for m in (a, b)]
            probes = sum(m.metric_total('inflight_proxy_requests_total{route="local"}')
                         for m in (a, b))
            requests = sum(s["requests"] for s in stats) - probes
            joins = sum(s["joins"] for s in stats)
            served = sum(m.metric_total("inflight_proxy_peer_served_total") for m in (a, b))
            upstream = sum(self.origin_counts(tag).values())
            return requests == 2 * PATHS + served and requests - joins == upstream + served
        poll(settled, "every request joined, upstream or at a peer")
        self.open_gate(tag)
        self.check_answers(futures, tag, [a, b])
        counts = self.origin_counts(tag)
        self.assertEqual(len(counts), PATHS)
        self.assertLessEqual(max(counts.values()), 2)

    def test_members_published_in_dns_are_found_and_routed_to(self):
        # `localhost` resolves to 127.0.0.1 alone here: the second member listens there, and the
        # first learns of it only from that name.
        port = free_port("127.0.0.1")
        self.addresses[1] = f"127.0.0.1:{port}"
        a = self.start_member(0, peers=[],
                              extra=["--peers-dns", f"localhost:{port}", "--peers-refresh", "50"])
        b = self.start_member(1, peers=[self.addresses[0]])
        self.wait_live([a, b], 2)
        self.assert_round_costs_one_request_per_path("dns", [a, b])

    def test_a_reload_that_adds_a_member_sends_it_the_keys_it_owns(self):
        # A and B read their --peer members from a file that a reload reads again; C knows both.
        tmp = tempfile.TemporaryDirectory(prefix="inflight-fleet-")
        self.addCleanup(tmp.cleanup)
        configs = {}
        for i in (0, 1):
            configs[i] = os.path.join(tmp.name, f"member{i}.toml")
            with open(configs[i], "w") as f:
                f.write(f'peer = ["{self.addresses[1 - i]}"]\n')
        a, b = (self.start_member(i, peers=[], extra=["--config", configs[i]]) for i in (0, 1))
        self.wait_live([a, b], 2)
        c = self.start_member(2, peers=self.addresses[:2])
        for i, member in ((0, a), (1, b)):
            with open(configs[i], "w") as f:
                peers = ", ".join(f'"{p}"' for p in self.addresses[:3] if p != member.name)
                f.write(f"peer = [{peers}]\n")
            member.process.send_signal(signal.SIGHUP)
        self.wait_live([a, b, c], 3)
        self.assert_round_costs_one_request_per_path("added", [a, b, c])
        for member in (a, b):
            self.assertGreater(member.metric("inflight_proxy_peer_forwarded_total", c.name), 0,
                               f"{member.name} sent the new member its keys")
        self.assert_users_served([a, b, c], "added")

    def test_with_preserve_host_each_virtual_host_keeps_its_host_and_answer_across_hops(self):
        members = self.start_fleet(4, extra=["--preserve-host"])
        paths, hosts = 10, ["a.example", "b.example"]
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(members) * paths * 2)
        before = self.joins(members)
        futures = {(m.host, p, h): pool.submit(get, m.host, m.port, f"/echo-headers/vh{p}?gate=vh",
                                               {"Host": h})
                   for m in members for p in range(paths) for h in hosts}
        pool.shutdown(wait=False)
        # Per path and Host, one fetch in the fleet, joined by the other three members' clients.
        self.wait_all_waiting(members, before, paths * len(hosts) * 3)
        self.open_gate("vh")
        for (host, p, h), future in futures.items():
            status, body = future.result()
            self.assertEqual(status, 200, f"client of {host} for vh{p} at {h}: {body!r}")
            self.assertIn(f"\nHost: {h}\n".encode(), body)
        counts = self.origin_counts("echo-headers")
        self.assertEqual([counts.get(f"/echo-headers/vh{p}") for p in range(paths)], [2] * paths,
                         "one origin request per path and Host")

    def secret_file(self, secret, mode=0o600):
        fd, path = tempfile.mkstemp(prefix="fleet-secret-")
        os.write(fd, secret)
        os.close(fd)
        os.chmod(path, mode)
        self.addCleanup(os.remove, path)
        return path

    def test_a_client_s_hop_mark_is_ignored_and_a_member_s_accepted(self):
        # With no secret a mark is worth the address it comes from; with one, only its MAC.
        secret = b"the fleet's own secret, 32 bytes"
        for signed in (False, True):
            with self.subTest(signed=signed):
                extra = ["--fleet-secret-file", self.secret_file(secret)] if signed else []
                # A pair of its own each time: a failed first case leaves the other running.
                pair = self.addresses[2 * signed:2 * signed + 2]
                a, b = [self.start_member(2 * signed + i, peers=[pair[1 - i]], extra=extra)
                        for i in range(2)]
                self.wait_live([a, b], 2)
                if signed:
                    # From B's own address, and signed as B would but for another target, or
                    # too long ago: none of it makes a member.
                    forgeries = [(b.host, mark(secret, b.name, "GET", "/elsewhere")),
                                 (b.host, mark(secret, b.name, "GET", "/x", time.time() - 120)),
                                 (b.host, mark(b"a guessed secret, 32 bytes long", b.name,
                                               "GET", "/x"))]
                else:
                    forgeries = [("127.0.0.1", b.name), ("127.0.0.1", "anything")]
                tag = f"forged{int(signed)}"
                paths = 30
                pool = concurrent.futures.ThreadPoolExecutor(max_workers=2 * paths)
                before = self.joins([a, b])
                refused = a.metric_value("inflight_proxy_fleet_refused_marks_total")
                futures = []
                for p in range(paths):
                    source, forged = forgeries[p % len(forgeries)]
                    target = f"/{tag}/p{p}?gate={tag}"
                    futures.append(pool.submit(get, a.host, a.port, target,
                                               {"X-Inflight-Peer": forged}, source=source))
                    futures.append(pool.submit(get, b.host, b.port, target))
                pool.shutdown(wait=False)
                # The forged requests are routed as clients' are: one fetch per path in the
                # fleet, joined by the other member's request.
                whole = holds_within(lambda: self.joins([a, b]) - before == paths, 5)
                self.open_gate(tag)
                answers = [future.result() for future in futures]
                self.assertTrue(whole, "every path's requests joined one fetch")
                for status, body in answers:
                    self.assertEqual(status, 200, body)
                self.assertEqual(set(self.origin_counts(tag).values()), {1})
                self.assertGreaterEqual(
                    a.metric_value("inflight_proxy_fleet_refused_marks_total") - refused, paths)
                # A member's own mark is accepted: served here, not forwarded again.
                served = a.metric("inflight_proxy_peer_served_total", b.name)
                genuine = mark(secret, b.name, "GET", f"/{tag}/genuine") if signed else b.name
                status, body = get(a.host, a.port, f"/{tag}/genuine",
                                   {"X-Inflight-Peer": genuine}, source=b.host)
                self.assertEqual(status, 200, body)
                self.assertEqual(a.metric("inflight_proxy_peer_served_total", b.name), served + 1)
                self.assert_users_served([a, b], tag)

    def test_the_hop_header_never_reaches_the_origin(self):
        a, b = self.start_fleet(2)
        # (method, path, headers): passed through alone, or coalesced and maybe forwarded.
        cases = [("GET", "/echo-headers/hop/shared", {}),
                 ("GET", "/echo-headers/hop/private", {"Authorization": "Bearer t"}),
                 ("POST", "/echo-headers/hop/post", {"Content-Length": "0"}),
                 ("DELETE", "/echo-headers/hop/delete", {})]
        for member in (a, b):
            for method, path, headers in cases:
                for i in range(4):  # several paths, so that some are forwarded
                    target = f"{path}{i}/{member.port}"
                    # A forged mark earns no trust either: the client's own forwarding fields
                    # are replaced, as any client's are.
                    forged = dict(headers, **{"X-Inflight-Peer": b.name,
                                              "X-Forwarded-For": "203.0.113.9"})
                    status, body = get(member.host, member.port, target, forged, method=method)
                    self.assertEqual(status, 200, body)
                    self.assertIn(f"{method} {target} n=".encode(), body)
                    self.assertNotIn(b"x-inflight-peer", body.lower(), f"{method} {target}")
                    self.assertNotIn(b"203.0.113.9", body, f"{method} {target}")
        self.assert_users_served([a, b], "hop")

    def test_a_secret_file_others_may_read_stops_the_proxy_with_a_message(self):
        secret = b"do not print me, 32 bytes long.."
        path = self.secret_file(secret, 0o644)
        host, port = self.addresses[0].split(":")
        result = subprocess.run(
            [PROXY, "--listen", self.addresses[0], "--self", self.addresses[0], "--peer",
             self.addresses[1], "--upstream", f"127.0.0.1:{self.origin_port}",
             "--fleet-secret-file", path],
            capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"fleet secret file {path}: mode 0644", result.stderr)
        self.assertIn(f"chmod 600 {path}", result.stderr)
        self.assertNotIn(secret.decode(), result.stdout + result.stderr)
        with self.assertRaises(OSError):
            socket.create_connection((host, int(port)), timeout=1).close()

    def test_requests_that_are_not_coalesced_never_leave_for_a_peer(self):
        members = [self.start_member(i) for i in range(2)]
        for m in members:
            connection = http.client.HTTPConnection(m.host, m.port, timeout=WAIT_SECONDS)
            connection.request("GET", "/private/x", headers={"Authorization": "Bearer t"})
            self.assertEqual(connection.getresponse().status, 200)
            connection.close()
        forwarded = sum(m.metric("inflight_proxy_peer_forwarded_total", a)
                        for m in members for a in self.addresses)
        self.assertEqual(forwarded, 0)


def make_member_certificates(directory, trusted, untrusted):
    """A test CA (ca.pem) signing ADDRESS.pem/.key for each `trusted` address, and a self-signed
    ADDRESS.pem/.key for each `untrusted` one; each names its address in an IP entry."""
    def openssl(*args):
        subprocess.run([OPENSSL, *args], cwd=directory, check=True, capture_output=True,
                       timeout=WAIT_SECONDS)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=inflight fleet test CA")
    for address in trusted:
        with open(os.path.join(directory, f"{address}.ext"), "w") as ext:
            ext.write(f"subjectAltName=IP:{address}\n")
        openssl("req", *ec, "-keyout", f"{address}.key", "-out", f"{address}.csr",
                "-subj", f"/CN=member {address}")
        openssl("x509", "-req", "-in", f"{address}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{address}.ext",
                "-out", f"{address}.pem")
    for address in untrusted:
        openssl("req", "-x509", *ec, "-keyout", f"{address}.key", "-out", f"{address}.pem",
                "-days", "2", "-subj", f"/CN=member {address}",
                "-addext", f"subjectAltName=IP:{address}")
    for address in (*trusted, *untrusted):
        os.chmod(os.path.join(directory, f"{address}.key"), 0o600)


@unittest.skipUnless(OPENSSL, "no openssl command")
class TlsFleet(FleetCase):
    """Members that speak TLS to each other: each is known to the fleet by its TLS listener, with
    a certificate for its address, and checks its peers' against the test CA. Clients use each
    member's clear listener."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory()
        make_member_certificates(cls.certs.name, ADDRESSES[:2], ADDRESSES[2:3])

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def start_tls_member(self, index, count):
        host, member_port = self.addresses[index].split(":")
        peers = [a for a in self.addresses[:count] if a != self.addresses[index]]
        certificate = os.path.join(self.certs.name, host)
        extra = ["--tls-listen", self.addresses[index], "--tls-cert", certificate + ".pem",
                 "--tls-key", certificate + ".key", "--peer-tls",
                 "--peer-ca", os.path.join(self.certs.name, "ca.pem")]
        member = Member(host, free_port(host), peers, self.origin_port, extra,
                        member_port=int(member_port))
        self.members.append(member)
        return member

    def test_members_over_tls_cost_one_request_per_path_and_an_untrusted_one_is_not_used(self):
        # The third member's certificate is its own, signed by no CA the others trust.
        a, b, c = (self.start_tls_member(i, 3) for i in range(3))
        for m in (a, b):
            poll(lambda: m.metric("inflight_proxy_peer_up", c.name) == 0
                 and m.metric("inflight_proxy_peer_up", (b if m is a else a).name) == 1,
                 f"{m.name} showing its trusted peer up and {c.name} down")
        self.wait_live([a, b], 2)
        self.assert_round_costs_one_request_per_path("tls-two", [a, b])
        forwarded = sum(m.metric("inflight_proxy_peer_forwarded_total", a.name if m is b else
                                 b.name) for m in (a, b))
        self.assertEqual(forwarded, PATHS, "every path's fetch of the non-owner went over TLS")
        for m in (a, b):
            self.assertEqual(m.metric("inflight_proxy_peer_forwarded_total", c.name), 0,
                             f"{m.name} sent nothing to the member it does not trust")
        # The untrusted member's own clients are served, and the others' requests for the keys
        # it would own are too, by the origin.
        for p in range(10):
            status, body = get(c.host, c.port, f"/tls-c/p{p}")
            self.assertEqual(status, 200, body)
            self.assertIn(f"GET /tls-c/p{p} n=".encode(), body)
        self.assert_users_served([a, b, c], "tls")

    def test_three_members_that_trust_each_other_cost_one_request_per_path(self):
        # The same CA signs all three: the third's own certificate replaced by a trusted one.
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        make_member_certificates(directory.name, ADDRESSES[:3], ())
        self.certs, saved = directory, self.certs
        self.addCleanup(setattr, self, "certs", saved)
        members = [self.start_tls_member(i, 3) for i in range(3)]
        self.wait_live(members, 3)
        self.assert_round_costs_one_request_per_path("tls-three", members)
        self.assert_users_served(members, "tls-three")


if __name__ == "__main__":
    unittest.main()
