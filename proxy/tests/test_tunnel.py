"""WebSocket tunnels through the proxy, with a real origin and real clients (python3-websockets,
run under the interpreter that has it: ws_origin.py and ws_client.py).

A handshake goes upstream alone with its Upgrade; the origin's 101 makes the connection a tunnel,
any other answer is relayed as the answer. After every case two users ask for their own pages
and must each get their own answer. Every wait is bounded: the clients bound each step, the
test bounds each answer it reads from them, and polls are bounded.
"""

import json
import os
import queue
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from test_proxy import HOST, PROXY, WAIT_SECONDS, get, poll, read_admin_port, start, stop

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's interpreter, where python3-websockets is installed; the suites run under another.
WS_PYTHON = os.environ.get("INFLIGHT_WS_PYTHON", "/usr/bin/python3")


def websockets_available():
    try:
        return subprocess.run([WS_PYTHON, "-c", "import websockets"], capture_output=True,
                              timeout=WAIT_SECONDS).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


HANDSHAKE = ("GET {target} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def read_to_end(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


class Clients:
    """WebSocket clients in a process of their own, one command at a time (see ws_client.py)."""

    def __init__(self, port, ca_file=None):
        # With a CA file, over TLS to the proxy's TLS listener.
        argv = [WS_PYTHON, os.path.join(HERE, "ws_client.py"), str(port)]
        self.process = subprocess.Popen(argv + ([ca_file] if ca_file else []),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self.read_lines, daemon=True).start()

    def read_lines(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def __call__(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        result = json.loads(self.lines.get(timeout=WAIT_SECONDS))
        if "error" in result:
            raise AssertionError(f"{command}: {result['error']}")
        return result

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


@unittest.skipUnless(websockets_available(),
                     f"{WS_PYTHON} lacks the websockets module (Debian: python3-websockets)")
class TunnelServers(unittest.TestCase):
    PROXY_ARGS = []

    def setUp(self):
        self.origin, self.origin_port = start([WS_PYTHON, os.path.join(HERE, "ws_origin.py")])
        self.log_dir = tempfile.TemporaryDirectory()
        self.access_log = os.path.join(self.log_dir.name, "access.log")
        self.proxy, self.port = start(
            [PROXY, "--listen", f"{HOST}:0", "--upstream", f"{HOST}:{self.origin_port}",
             "--threads", "4", "--admin-listen", f"{HOST}:0", "--access-log", self.access_log,
             *self.PROXY_ARGS])
        self.admin_port = read_admin_port(self.proxy)
        self.clients = Clients(self.port)

    def tearDown(self):
        self.clients.stop()
        for process in (self.proxy, self.origin):
            stop(process)
            process.stdout.close()
            process.stderr.close()
        self.log_dir.cleanup()
        self.assertEqual(self.proxy.returncode, 0, "the proxy exits 0 after SIGTERM")

    def metric(self, name):
        status, _, body = get(self.admin_port, "/metrics")
        self.assertEqual(status, 200)
        for line in body.decode().splitlines():
            if line.startswith(f"inflight_proxy_{name} "):
                return float(line.split()[1])
        raise AssertionError(f"no metric {name}")

    def origin_state(self):
        status, _, body = get(self.origin_port, "/.origin/state")
        self.assertEqual(status, 200)
        return json.loads(body)

    def assert_users_get_their_own(self):
        for user in ("alice", "bob"):
            status, _, body = get(self.port, f"/user/{user}", {"Cookie": f"user={user}"})
            self.assertEqual((status, body),
                             (200, f"GET /user/{user} cookie=user={user} upgrade=-\n".encode()))

    def log_lines(self):
        with open(self.access_log) as log:
            return log.read().splitlines()


class TunnelTest(TunnelServers):
    # One pooled connection: a tunnel must hold none of it, or the coalesced fetch beside it
    # and the users after it would wait for a connection that never comes back.
    PROXY_ARGS = ["--upstream-connections", "1"]

    def test_frames_go_both_ways_and_a_close_from_either_side_ends_the_tunnel(self):
        self.assertEqual(self.clients("open 1 /ws/echo"), {"opened": 1})
        # The handshake went upstream with its Upgrade and the fields of anything forwarded.
        seen = self.origin_state()["last_handshake"]
        self.assertEqual((seen.get("upgrade"), seen.get("connection")), ("websocket", "Upgrade"))
        self.assertEqual(seen.get("x-forwarded-for"), "127.0.0.1")
        self.assertIn("inflight-proxy", seen.get("via", ""))
        self.assertIn("sec-websocket-key", seen)
        self.assertEqual(self.clients("echo"), {"echoed": 1})
        self.assertEqual(self.clients("close"), {"codes": [1000]})
        poll(lambda: self.origin_state()["client_close_codes"] == [1000],
             "the client's close at the origin")
        self.assertEqual(self.clients("open 1 /ws/echo"), {"opened": 1})
        self.assertEqual(self.clients("origin-close"),
                         {"codes": [4000], "reasons": ["origin closes"]})
        poll(lambda: self.metric("open_tunnels") == 0, "both tunnels closed")
        # Each tunnel is one line of the log, written when it ends (by the log's own thread).
        def tunnel_lines():
            return [l for l in self.log_lines()
                    if '"GET /ws/echo HTTP/1.1" 101 ' in l and l.endswith(" tunnel")]
        poll(lambda: len(tunnel_lines()) >= 2, "both tunnels logged")
        self.assertEqual(len(tunnel_lines()), 2)
        self.assert_users_get_their_own()

    def test_a_hundred_tunnels_at_once(self):
        self.assertEqual(self.clients("open 100 /ws/echo"), {"opened": 100})
        self.assertEqual(self.metric("open_tunnels"), 100)
        self.assertEqual(self.clients("echo"), {"echoed": 100})
        self.assertEqual(self.clients("close"), {"codes": [1000] * 100})
        poll(lambda: self.metric("open_tunnels") == 0, "every tunnel closed")
        self.assertEqual(self.origin_state()["counts"]["/ws/echo"], 100, "never coalesced")
        self.assert_users_get_their_own()

    def test_a_tunnel_beside_coalesced_traffic(self):
        self.assertEqual(self.clients("open 1 /ws/echo"), {"opened": 1})
        before = json.loads(get(self.admin_port, "/stats")[2])["joins"]
        results = []
        threads = [threading.Thread(target=lambda: results.append(get(self.port, "/shared?gate=s")))
                   for _ in range(8)]
        for t in threads:
            t.start()
        poll(lambda: json.loads(get(self.admin_port, "/stats")[2])["joins"] - before == 7,
             "seven joins")
        self.assertEqual(self.clients("echo"), {"echoed": 1}, "the tunnel works meanwhile")
        self.assertEqual(get(self.origin_port, "/.origin/open?gate=s")[0], 200)
        for t in threads:
            t.join(WAIT_SECONDS)
        self.assertEqual([(s, b) for s, _, b in results],
                         [(200, b"GET /shared cookie=- upgrade=-\n")] * 8)
        self.assertEqual(self.origin_state()["counts"]["/shared"], 1)
        self.assertEqual(self.clients("echo"), {"echoed": 1})
        self.assertEqual(self.clients("close"), {"codes": [1000]})
        self.assert_users_get_their_own()

    def test_a_refused_upgrade_is_relayed_as_the_answer_and_never_coalesced(self):
        for status in (200, 400):
            with self.subTest(status=status):
                # Three at once, held by the origin: each reached it alone.
                target = f"/refuse/{status}?gate=r{status}"
                sockets = [socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS)
                           for _ in range(3)]
                for s in sockets:
                    s.sendall(HANDSHAKE.format(target=target).encode())
                poll(lambda: self.origin_state()["counts"].get(f"/refuse/{status}") == 3,
                     "three handshakes at the origin")
                self.assertEqual(get(self.origin_port, f"/.origin/open?gate=r{status}")[0], 200)
                for s in sockets:
                    # The whole answer, and then the end of the connection.
                    answer = read_to_end(s)
                    s.close()
                    head, _, body = answer.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(f"HTTP/1.1 {status} ".encode()), head)
                    self.assertEqual(body, f"refused {status}\n".encode())
                self.assert_users_get_their_own()
        self.assertEqual(self.metric("open_tunnels"), 0)

    def test_an_h2c_upgrade_is_ignored_and_served_as_http_1_1(self):
        request = (b"GET /plain HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n"
                   b"Connection: Upgrade, HTTP2-Settings\r\nHTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA"
                   b"\r\n\r\n")
        with socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS) as s:
            # Twice on one connection: the first answer kept it open as HTTP/1.1.
            s.sendall(request + b"GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answers = read_to_end(s)
        self.assertEqual(answers.count(b"HTTP/1.1 200 OK\r\n"), 2, answers)
        self.assertNotIn(b"101", answers.split(b"\r\n")[0])
        self.assertIn(b"GET /plain cookie=- upgrade=-\n", answers)
        self.assert_users_get_their_own()

    def test_sigterm_closes_the_open_tunnels(self):
        self.assertEqual(self.clients("open 2 /ws/echo"), {"opened": 2})
        started = time.monotonic()
        # Waited for, the tunnels would hold the proxy for the idle time-out (30 s).
        self.assertEqual(stop(self.proxy), 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(self.clients("wait-closed"), {"codes": [1006, 1006]})


class TunnelLimitTest(TunnelServers):
    PROXY_ARGS = ["--max-tunnels", "2"]

    def test_upgrades_beyond_the_limit_get_503_until_a_tunnel_closes(self):
        self.assertEqual(self.clients("open 2 /ws/echo"), {"opened": 2})
        others = Clients(self.port)
        try:
            self.assertEqual(others("open 1 /ws/echo"), {"refused": 503})
            self.assertEqual(self.metric("refused_tunnels_total"), 1)
            self.assertEqual(self.metric("open_tunnels"), 2)
            self.assert_users_get_their_own()
            self.assertEqual(self.clients("echo"), {"echoed": 2})
            self.assertEqual(self.clients("close"), {"codes": [1000, 1000]})
            poll(lambda: self.metric("open_tunnels") == 0, "both tunnels closed")
            self.assertEqual(others("open 1 /ws/echo"), {"opened": 1})
            self.assertEqual(others("echo"), {"echoed": 1})
            self.assertEqual(others("close"), {"codes": [1000]})
        finally:
            others.stop()
        self.assertEqual(self.origin_state()["counts"]["/ws/echo"], 3,
                         "the refused one never reached the origin")
        self.assert_users_get_their_own()


class IdleTunnelTest(TunnelServers):
    PROXY_ARGS = ["--idle-timeout", "1000"]

    def test_a_tunnel_with_nothing_moving_is_closed_at_the_idle_time_out(self):
        self.assertEqual(self.clients("open 1 /ws/echo"), {"opened": 1})
        started = time.monotonic()
        # Closed under the client with no closing handshake: 1006.
        self.assertEqual(self.clients("wait-closed"), {"codes": [1006]})
        self.assertGreater(time.monotonic() - started, 0.5)
        poll(lambda: self.metric("open_tunnels") == 0, "the tunnel closed")
        poll(lambda: self.origin_state()["open"] == 0, "the origin's side closed")
        # Logged and counted once the tunnel has ended, by the log's own thread.
        lines = poll(lambda: [l for l in self.log_lines() if '" 101 ' in l], "the tunnel logged")
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].endswith(" tunnel cut"), lines[0])
        self.assertEqual(self.metric('requests_total{route="tunnel"}'), 1)
        self.assertEqual(self.metric("request_duration_seconds_count"), 0,
                         "a tunnel is no request's latency")
        self.assert_users_get_their_own()


class StalledReaderTest(TunnelServers):
    PROXY_ARGS = ["--idle-timeout", "3000"]

    def test_an_origin_that_stops_reading_holds_back_the_client_not_the_proxy(self):
        sock = socket.create_connection((HOST, self.port), timeout=WAIT_SECONDS)
        sock.sendall(HANDSHAKE.format(target="/ws/stall").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(1)
        self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
        # Masked binary frames of 64 KiB: the origin reads one message at most.
        payload = bytes(65536)
        frame = bytes([0x82, 0xFF]) + (65536).to_bytes(8, "big") + b"\0\0\0\0" + payload
        sent, limit = 0, 64 << 20
        sock.settimeout(2)
        try:
            while sent < limit:
                sock.sendall(frame)
                sent += len(frame)
        except socket.timeout:
            pass
        self.assertLess(sent, limit, "the client was held back")
        self.assert_users_get_their_own()
        # The write that waits for the origin ends the tunnel at the idle time-out.
        poll(lambda: self.metric("open_tunnels") == 0, "the stalled tunnel closed")
        sock.close()
        self.assert_users_get_their_own()


if __name__ == "__main__":
    unittest.main()
