"""Bodies in the proxy: read from the origin in large pieces, joined while they stream, held
within one memory budget for the whole process, and no longer read once nobody wants them.

The origin makes large bodies as it sends them (?bytes=N), so that its own memory stays small;
the memory cases run in plain builds only and compare the proxy's resident memory with its
budget. After each case, two users' requests must each get their own answer.
"""

import os
import re
import socket
import time
import unittest

from test_proxy import HOST, WAIT_SECONDS, Servers, get, poll

PLAIN = not os.environ.get("INFLIGHT_SANITIZE")
MIB = 1024 * 1024
# What the proxy itself needs besides its bodies, as the README states it: code, threads'
# stacks, the allocator's slack, the socket buffers it has taken in.
FIXED_OVERHEAD = 48 * MIB


def metric(admin_port, name):
    _, _, body = get(admin_port, "/metrics")
    found = re.search(rf"^inflight_proxy_{name} (\d+)$", body.decode(), re.MULTILINE)
    if not found:
        raise AssertionError(f"no metric {name}")
    return int(found.group(1))


def resident_bytes(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def ask(port, target, receive_buffer=None):
    """A connection that has sent a GET for `target`; with `receive_buffer`, a small window."""
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(WAIT_SECONDS)
    s.connect((HOST, port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return s


def read_whole(s, limit=None):
    """Reads a Content-Length answer to its end (or `limit` body bytes); returns (status line,
    the body's first line, body bytes received)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None, b"", 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: (\d+)", head).group(1))
    wanted = length if limit is None else min(limit, length)
    first, received = body[:200], len(body)
    buffer = bytearray(1 << 20)
    while received < wanted:
        n = s.recv_into(buffer)
        if not n:
            break
        if len(first) < 200:
            first += bytes(buffer[:n])
        received += n
    return head.split(b"\r\n")[0], first.split(b"\n")[0], received


def read_rest(s, n):
    """Reads `n` more bytes, or to the end of the connection; returns how many came."""
    received, buffer = 0, bytearray(1 << 20)
    while received < n and (got := s.recv_into(buffer)):
        received += got
    return received


class BodyServers(Servers):
    def assert_users_served(self, tag):
        """Two users, each asking for their own page, each get their own."""
        for user in ("alice", "bob"):
            status, _, body = get(self.port, f"/user/{tag}/{user}")
            self.assertEqual(status, 200)
            self.assertIn(f"GET /user/{tag}/{user} n=".encode(), body)


class LargePiecesTest(BodyServers):
    SIZE = 8 * MIB

    def test_a_large_body_is_read_from_the_origin_in_large_pieces(self):
        # Reads of what a head-sized buffer holds (about 512 bytes) would take over 16,000;
        # reads of 64 KiB take about 128, and loopback hands over at least a segment a time.
        before = metric(self.admin_port, "upstream_body_reads_total")
        s = ask(self.port, f"/pieces/a?bytes={self.SIZE}")
        status_line, first, received = read_whole(s)
        s.close()
        self.assertEqual((status_line, received), (b"HTTP/1.1 200 OK", self.SIZE))
        self.assertEqual(first, f"GET /pieces/a?bytes={self.SIZE} n=1".encode())
        reads = metric(self.admin_port, "upstream_body_reads_total") - before
        self.assertGreater(reads, 0)
        self.assertLess(reads, self.SIZE // (8 * 1024), f"{reads} reads for 8 MiB")
        self.assert_users_served("pieces")


class LateJoinerTest(BodyServers):
    PROXY_ARGS = ["--max-upstream-body-bytes", str(MIB)]  # the whole-keep limit

    def test_a_request_for_a_streaming_answer_joins_it_while_it_is_held_whole(self):
        # (name, size, bytes the first client has read before the second asks, origin requests)
        cases = [("within", 900_000, 64 * 1024, 1),
                 ("beyond", 4 * MIB, 2 * MIB, 2)]
        for name, size, before_second, requests in cases:
            with self.subTest(name):
                target = f"/late/{name}?bytes={size}&pace=30"
                joins = self.stats()["joins"]
                first = ask(self.port, target)
                _, _, early = read_whole(first, limit=before_second)
                second = ask(self.port, target)
                results = [f.result() for f in self.run_concurrently(
                    [lambda: read_rest(first, size - early), lambda: read_whole(second)])]
                first.close()
                second.close()
                self.assertEqual(results[0], size - early, "the first client is served whole")
                status_line, first_line, received = results[1]
                self.assertEqual((status_line, received), (b"HTTP/1.1 200 OK", size))
                # Every byte from the first: the body's first line is the origin's echo.
                self.assertTrue(first_line.startswith(f"GET {target} n=".encode()))
                self.assertEqual(self.origin_counts()[f"/late/{name}"], requests)
                self.assertEqual(self.stats()["joins"] - joins, 2 - requests)
        # Once the body ended, nothing is served from it: the next request fetches anew.
        self.assertIn(b"n=2", get(self.port, "/late/within?bytes=900000&pace=30")[2][:100])
        self.assertEqual(self.origin_counts()["/late/within"], 2)
        self.assert_users_served("late")


class AbandonedBodyTest(BodyServers):
    def test_a_body_whose_clients_all_left_is_no_longer_read_and_its_connection_closes(self):
        # 64 KiB every 50 ms for 20 MB: about 16 s to send in full.
        target = "/abandoned/a?bytes=20000000&pace=50"
        s = ask(self.port, target)
        read_whole(s, limit=256 * 1024)
        self.assertEqual(self.origin_counts()["open"], 2, "the proxy's and this one")
        s.close()
        # Soon, not at the end of the body: the test's own connection is the only one left.
        deadline = time.monotonic() + 5
        while self.origin_counts()["open"] != 1:
            self.assertLess(time.monotonic(), deadline, "the upstream connection stays open")
            time.sleep(0.05)
        poll(lambda: self.stats()["body_bytes_held"] == 0, "no body held")
        self.assert_users_served("abandoned")


class CutForMemoryTest(BodyServers):
    PROXY_ARGS = ["--max-body-memory", str(4 * MIB), "--client-timeout", "60000"]

    def test_at_the_budget_the_client_behind_is_cut_and_the_one_that_keeps_pace_is_served(self):
        # One answer of 24 MiB, far within the whole-keep limit (64 MiB): only the budget can
        # cut the client that stops reading.
        size = 24 * MIB
        target = f"/cut/a?gate=g&bytes={size}"
        stalled = ask(self.port, target, receive_buffer=4096)
        poll(lambda: self.origin_counts().get("/cut/a") == 1, "the fetch upstream")
        reader = ask(self.port, target)
        poll(lambda: self.stats()["joins"] == 1, "the second client waiting")
        self.open_gate("g")
        status_line, _, received = read_whole(reader)
        reader.close()
        self.assertEqual((status_line, received), (b"HTTP/1.1 200 OK", size))
        stats = self.stats()
        self.assertEqual(stats["clients_cut_for_memory"], 1)
        self.assertLessEqual(metric(self.admin_port, "body_bytes_held"), 4 * MIB)
        stalled.settimeout(WAIT_SECONDS)
        self.assertLess(read_rest(stalled, size), size, "the stalled client's answer ends short")
        stalled.close()
        self.assertEqual(self.origin_counts()["/cut/a"], 1)
        self.assert_users_served("cut")


@unittest.skipUnless(PLAIN, "resident memory is the proxy's only in a plain build")
class MemoryBudgetTest(BodyServers):
    BUDGET = 64 * MIB
    PROXY_ARGS = ["--max-body-memory", str(64 * MIB), "--upstream-connections", "48",
                  "--client-timeout", "30000", "--upstream-timeout", "30000"]

    def assert_within_budget(self, what):
        held = self.stats()["body_bytes_held"]
        self.assertLessEqual(held, self.BUDGET, what)
        rss = resident_bytes(self.proxy.pid)
        self.assertLess(rss, self.BUDGET + FIXED_OVERHEAD, f"{what}: {rss // MIB} MiB resident")

    def fast_client(self, tag, size=16 * MIB):
        s = ask(self.port, f"/fast/{tag}?bytes={size}")
        try:
            return read_whole(s)
        finally:
            s.close()

    def test_stalled_slow_and_steady_readers_stay_within_the_budget_beside_a_fast_one(self):
        # 24 clients ask for 24 distinct 40 MiB answers and read nothing.
        stalled = [ask(self.port, f"/stalled/{i}?bytes={40 * MIB}", receive_buffer=4096)
                   for i in range(24)]
        poll(lambda: sum(1 for k in self.origin_counts() if k.startswith("/stalled/")) == 24,
             "every answer asked of the origin")
        fast = self.run_concurrently([lambda: self.fast_client("beside-stalled")])[0]
        for _ in range(10):
            self.assert_within_budget("stalled readers")
            time.sleep(0.1)
        status_line, _, received = fast.result()
        self.assertEqual((status_line, received), (b"HTTP/1.1 200 OK", 16 * MIB),
                         "the fast client is served whole")

        # Then they read 1 KiB at a time, slowly.
        for _ in range(10):
            for s in stalled:
                s.recv(1024)
            self.assert_within_budget("slow readers")
            time.sleep(0.1)
        for s in stalled:
            s.close()

        # Ten steady readers of ten 300 MB answers, each about 8 MB/s, for 3 s.
        steady = [ask(self.port, f"/steady/{i}?bytes=300000000", receive_buffer=256 * 1024)
                  for i in range(10)]
        fast = self.run_concurrently([lambda: self.fast_client("beside-steady")])[0]
        received = [0] * len(steady)
        started = time.monotonic()
        while time.monotonic() - started < 3:
            for i, s in enumerate(steady):
                received[i] += len(s.recv(64 * 1024))
            self.assert_within_budget("steady readers")
            time.sleep(0.008)
        status_line, _, fast_received = fast.result()
        self.assertEqual((status_line, fast_received), (b"HTTP/1.1 200 OK", 16 * MIB))
        # Nobody who keeps pace is cut: every steady reader still receives.
        for s in steady:
            self.assertTrue(s.recv(64 * 1024), "a steady reader was cut")
            s.close()
        self.assertEqual(self.stats()["clients_cut_for_memory"], 0)
        self.assertLess(resident_bytes(self.proxy.pid, "VmHWM"), self.BUDGET + FIXED_OVERHEAD,
                        "the peak too")
        self.assert_users_served("memory")


if __name__ == "__main__":
    unittest.main()
