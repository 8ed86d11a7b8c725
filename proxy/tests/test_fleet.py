"""A fleet of inflight-proxy instances in front of one counting origin, all on loopback.

Each proxy listens on its own address in 127.0.0.0/8 and names the others with --peer. Every
request for a path is owned by one member; the others forward their one fetch per path to it, so
the origin sees one request per path for the whole fleet. As in test_proxy.py, the origin holds
requests at a gate and the test opens it only once the proxies' counters show every client
waiting, so the counts are exact without timing.
"""

import concurrent.futures
import http.client
import json
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from test_proxy import ORIGIN, PROXY, WAIT_SECONDS, poll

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


def get(host, port, target, headers=None):
    """One request on a fresh connection: (status, body), or (None, error text) when it failed."""
    connection = http.client.HTTPConnection(host, port, timeout=WAIT_SECONDS)
    try:
        connection.request("GET", target, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e)
    finally:
        connection.close()


class Member:
    """One proxy of the fleet: its peer address (where clients reach it too) and admin port."""

    def __init__(self, host, port, peers, origin_port, extra=()):
        self.host, self.port = host, port
        argv = [PROXY, "--listen", f"{host}:{port}", "--self", f"{host}:{port}",
                "--upstream", f"127.0.0.1:{origin_port}", "--admin-listen", "127.0.0.1:0",
                "--threads", "2", "--no-access-log", "--peer-retry-ms", "100",
                # Every path of a round is held at the origin at once, on its own connection.
                "--upstream-connections", str(4 * PATHS), *extra]
        for peer in peers:
            argv += ["--peer", peer]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.admin_port = None
        for _ in range(4):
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

    def metric_total(self, name):
        """The sum of a counter over all its labels."""
        status, body = get("127.0.0.1", self.admin_port, "/metrics")
        assert status == 200, body
        return sum(int(v) for v in re.findall(rf"^{name}(?:{{[^}}]*}})? (\d+)$", body.decode(),
                                               re.M))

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


class Fleet(unittest.TestCase):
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

    def start_member(self, index, peers=None, extra=()):
        host, port = self.addresses[index].split(":")
        if peers is None:
            peers = [a for a in self.addresses if a != self.addresses[index]]
        member = Member(host, int(port), peers, self.origin_port, extra)
        self.members.append(member)
        return member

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

    def test_a_round_over_four_proxies_costs_the_origin_one_request_per_path(self):
        members = [self.start_member(i) for i in range(4)]
        for round_number in range(2):
            tag = f"even{round_number}"
            before = self.joins(members)
            futures = self.send_round(tag, members)
            # Per path, the owner's fetch is joined by its own client or the three forwarded ones.
            self.wait_all_waiting(members, before, PATHS * 3)
            self.open_gate(tag)
            self.check_answers(futures, tag, members)
            counts = self.origin_counts(tag)
            self.assertEqual(len(counts), PATHS)
            self.assertEqual(set(counts.values()), {1}, "one origin request per path")
        forwarded = sum(m.metric("inflight_proxy_peer_forwarded_total", a)
                        for m in members for a in self.addresses)
        served = sum(m.metric("inflight_proxy_peer_served_total", a)
                     for m in members for a in self.addresses)
        self.assertEqual(forwarded, 2 * PATHS * 3)
        self.assertEqual(served, forwarded)

    def test_a_proxy_killed_mid_round_costs_its_paths_at_most_one_request_per_proxy(self):
        members = [self.start_member(i) for i in range(4)]
        tag = "killed"
        before = self.joins(members)
        futures = self.send_round(tag, members)
        self.wait_all_waiting(members, before, PATHS * 3)
        victim = members[1]
        victim.stop(signal.SIGKILL)
        survivors = [m for m in members if m is not victim]
        # The survivors' fetches forwarded to the victim fail and are made locally instead; the
        # gate opens at once, so those that reach the origin later are answered straight away.
        self.open_gate(tag)
        self.check_answers(futures, tag, survivors)
        counts = self.origin_counts(tag)
        self.assertEqual(len(counts), PATHS)
        self.assertLessEqual(max(counts.values()), 4)
        victim_name = f"{victim.host}:{victim.port}"
        fell_back = sum(m.metric("inflight_proxy_peer_fell_back_total", victim_name)
                        for m in survivors)
        self.assertGreater(fell_back, 0)

        # The restarted proxy rejoins: once its peers' trial requests succeed, a round costs one
        # request per path again.
        restarted = self.start_member(1)
        members = survivors + [restarted]

        def clean_round(n=[0]):
            n[0] += 1
            tag = f"rejoin{n[0]}"
            before = self.joins(members)
            futures = self.send_round(tag, members)
            # While a peer still counts the restarted one as down, its fetches for that one's
            # paths are local and the fleet's joins fall short: the round is answered and
            # repeated.
            whole = holds_within(lambda: self.joins(members) - before == PATHS * 3, 2)
            self.open_gate(tag)
            self.check_answers(futures, tag, members)
            return whole and set(self.origin_counts(tag).values()) == {1}

        poll(clean_round, "a round that costs one request per path after the restart")

    def test_proxies_that_disagree_on_the_members_neither_hang_nor_loop(self):
        # A thinks the fleet is A and B; B thinks it is A, B and a member that does not exist.
        dead = f"127.0.0.29:{free_port('127.0.0.29')}"
        a = self.start_member(0, peers=[self.addresses[1]])
        b = self.start_member(1, peers=[self.addresses[0], dead])
        tag = "disagree"
        futures = self.send_round(tag, [a, b])
        # Settled when every request read (a client's, or one a peer forwarded) either joined a
        # fetch or started one that reached the origin or a peer that read it; only then is the
        # gate opened, so that a path's fetches all overlap.
        def settled():
            stats = [m.stats() for m in (a, b)]
            requests = sum(s["requests"] for s in stats)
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
        poll(lambda: a.metric_total("inflight_proxy_fleet_members") == 2, "the member from DNS")
        tag = "dns"
        before = self.joins([a, b])
        futures = self.send_round(tag, [a, b])
        self.wait_all_waiting([a, b], before, PATHS)
        self.open_gate(tag)
        self.check_answers(futures, tag, [a, b])
        self.assertEqual(set(self.origin_counts(tag).values()), {1})

    def test_with_preserve_host_each_virtual_host_keeps_its_host_and_answer_across_hops(self):
        members = [self.start_member(i, extra=["--preserve-host"]) for i in range(4)]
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


if __name__ == "__main__":
    unittest.main()
