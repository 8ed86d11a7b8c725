"""TLS to clients: the proxy's TLS listener beside its clear one, with certificates the test makes
with the `openssl` command (a CA, a leaf for localhost, one for another name, a renewed leaf).

Coalescing over TLS, the certificate chosen by SNI, the versions refused, session resumption,
handshakes that never come or are not TLS at all, a key others can read, certificates swapped
on SIGHUP, what X-Forwarded-Proto tells the origin, HTTP/2 by ALPN, and a WebSocket through TLS. After every
attack case two users ask for their own pages over TLS and must each get their own answer.
Every wait is bounded.
"""

import concurrent.futures
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from test_proxy import (HOST, ORIGIN, PROXY, WAIT_SECONDS, get, poll, read_response, start,
                        stop)
from test_tunnel import HERE, WS_PYTHON, Clients, websockets_available

OPENSSL = shutil.which("openssl")


def openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True,
                   timeout=WAIT_SECONDS)


def make_certificates(directory):
    """A CA and leaves signed by it: localhost (twice, as if renewed) and other.test."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=inflight test CA",
            cwd=directory)
    leaves = {"localhost": "DNS:localhost,IP:127.0.0.1", "renewed": "DNS:localhost,IP:127.0.0.1",
              "other": "DNS:other.test"}
    for name, alt_names in leaves.items():
        with open(os.path.join(directory, f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName={alt_names}\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name} leaf",
                cwd=directory)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "30", "-extfile",
                f"{name}.ext", cwd=directory)
        os.chmod(os.path.join(directory, f"{name}.key"), 0o600)


def common_name(certificate):
    return dict(pair[0] for pair in certificate["subject"])["commonName"]


@unittest.skipUnless(OPENSSL, "no openssl command")
class TlsServers(unittest.TestCase):
    """An origin and a proxy with a clear and a TLS listener; EXTRA_ARGS adds options."""

    EXTRA_ARGS = []

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory()
        make_certificates(cls.certs.name)

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def cert(self, name):
        return os.path.join(self.certs.name, name)

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.origin, self.origin_port = self.start_origin()
        self.addCleanup(self.close, self.origin)
        # The certificate files the proxy is given, copies that a test may replace.
        for name in ("localhost.pem", "localhost.key", "other.pem", "other.key"):
            shutil.copy(self.cert(name), self.path(name))
        self.error_log = self.path("error.log")
        self.proxy, self.port = start(
            [PROXY, "--listen", f"{HOST}:0", *self.upstream_args(),
             "--threads", "4", "--tls-listen", f"{HOST}:0",
             "--tls-cert", self.path("localhost.pem"), "--tls-key", self.path("localhost.key"),
             "--tls-cert", self.path("other.pem"), "--tls-key", self.path("other.key"),
             "--admin-listen", f"{HOST}:0", "--error-log", self.error_log, *self.EXTRA_ARGS])
        self.addCleanup(self.close, self.proxy)
        self.tls_port = self.read_port(self.proxy, "TLS listening on ")
        self.admin_port = self.read_port(self.proxy, "admin listening on ")

    def start_origin(self):
        return start([ORIGIN, "--port", "0"])

    def upstream_args(self):
        return ["--upstream", f"{HOST}:{self.origin_port}"]

    def path(self, name):
        return os.path.join(self.work.name, name)

    @staticmethod
    def read_port(process, what):
        line = process.stdout.readline()
        if what not in line:
            process.kill()
            raise RuntimeError(f"expected '{what}': {line!r}")
        return int(line.rsplit(":", 1)[1])

    def close(self, process):
        stop(process)
        process.stdout.close()
        process.stderr.close()
        if process is self.proxy:
            self.assertEqual(process.returncode, 0, "the proxy exits 0 after SIGTERM")

    def client_context(self, **kwargs):
        context = ssl.create_default_context(cafile=self.cert("ca.pem"))
        for name, value in kwargs.items():
            setattr(context, name, value)
        return context

    def https(self, target, headers=None, context=None, connection=None):
        """One request over TLS to localhost; returns (status, headers dict, body bytes)."""
        own = connection is None
        if own:
            connection = http.client.HTTPSConnection(
                "localhost", self.tls_port, timeout=WAIT_SECONDS,
                context=context or self.client_context())
        try:
            connection.request("GET", target, headers=headers or {})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            if own:
                connection.close()

    def handshake(self, server_name="localhost", context=None, session=None):
        """A TLS connection to the TLS listener, handshake done."""
        raw = socket.create_connection((HOST, self.tls_port), timeout=WAIT_SECONDS)
        return (context or self.client_context()).wrap_socket(raw, server_hostname=server_name,
                                                               session=session)

    def stats(self):
        status, _, body = get(self.admin_port, "/stats")
        self.assertEqual(status, 200)
        return json.loads(body)

    def metric(self, name, labels):
        _, _, body = get(self.admin_port, "/metrics")
        for line in body.decode().splitlines():
            if line.startswith(f"inflight_proxy_{name}{{{labels}}} "):
                return float(line.split()[1])
        raise AssertionError(f"no metric {name}{{{labels}}}")

    def origin_counts(self):
        _, _, body = get(self.origin_port, "/.origin/counts")
        return {line.split(" ")[1]: int(line.split(" ")[0])
                for line in body.decode().splitlines() if not line.startswith("#")}

    def assert_users_get_their_own(self):
        for user in ("alice", "bob"):
            status, _, body = self.https(f"/user/{user}", {"Cookie": f"user={user}"})
            self.assertEqual(status, 200)
            self.assertIn(f"GET /user/{user} n=".encode(), body)
            self.assertIn(f"cookie=user={user}\n".encode(), body)

    def reloads_logged(self, outcome):
        with open(self.error_log) as log:
            return log.read().count(outcome)


class TlsServingTest(TlsServers):
    def test_clients_over_tls_coalesce_into_one_origin_request_and_each_gets_the_whole_body(self):
        clients = 20
        target = "/tls/shared?gate=g&size=300000"
        before = self.stats()
        with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
            futures = [pool.submit(self.https, target) for _ in range(clients)]
            poll(lambda: self.stats()["joins"] - before["joins"] == clients - 1,
                 f"{clients - 1} joins")
            self.assertEqual(get(self.origin_port, "/.origin/open?gate=g")[0], 200)
            results = [f.result(timeout=WAIT_SECONDS) for f in futures]
        for status, headers, body in results:
            self.assertEqual(status, 200)
            self.assertEqual(len(body), 300000)
            self.assertEqual(int(headers["content-length"]), 300000)
            self.assertTrue(body.startswith(f"GET {target} n=1\n".encode()))
        self.assertEqual(self.origin_counts()["/tls/shared"], 1)
        # curl, as an operator would try it.
        if shutil.which("curl"):
            out = subprocess.run(
                ["curl", "-sS", "--cacert", self.cert("ca.pem"), "--max-time", "30",
                 f"https://localhost:{self.tls_port}/tls/curl"],
                capture_output=True, text=True, timeout=WAIT_SECONDS)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("GET /tls/curl n=1\n", out.stdout)
        self.assert_users_get_their_own()

    def test_the_origin_hears_https_and_a_tls_request_never_shares_with_a_clear_one(self):
        target = "/echo-headers/proto?gate=p"
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            over_tls = pool.submit(self.https, target)
            poll(lambda: self.origin_counts().get("/echo-headers/proto") == 1, "the TLS fetch")
            in_clear = pool.submit(get, self.port, target)
            poll(lambda: self.origin_counts().get("/echo-headers/proto") == 2,
                 "a fetch of its own for the clear request")
            self.assertEqual(get(self.origin_port, "/.origin/open?gate=p")[0], 200)
            tls_body = over_tls.result(timeout=WAIT_SECONDS)[2].decode()
            clear_body = in_clear.result(timeout=WAIT_SECONDS)[2].decode()
        self.assertIn("X-Forwarded-Proto: https\n", tls_body)
        self.assertIn("X-Forwarded-Proto: http\n", clear_body)
        # A client's own claim changes nothing: the proxy says what it saw.
        _, _, lied = self.https("/echo-headers/lie", {"X-Forwarded-Proto": "http"})
        self.assertIn("X-Forwarded-Proto: https\n", lied.decode())
        self.assertNotIn("X-Forwarded-Proto: http\n", lied.decode())

    def test_pipelined_requests_in_separate_records_are_each_answered(self):
        # The second request's record is read from the socket with the first's, so it waits in
        # the TLS layer, where no readiness wait on the socket can see it.
        for first in ("/tls/pipe-a", "/tls/pipe-gated?gate=pipe"):
            with self.subTest(first=first), self.handshake() as tls:
                tls.settimeout(10)
                request = "GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n"
                tls.sendall(request.format(first).encode())
                tls.sendall(request.format("/tls/pipe-b").encode())
                if "gate" in first:
                    poll(lambda: self.origin_counts().get("/tls/pipe-gated") == 1, "the fetch")
                    self.assertEqual(get(self.origin_port, "/.origin/open?gate=pipe")[0], 200)
                with tls.makefile("rb") as reader:
                    for target in (first, "/tls/pipe-b"):
                        status, body = read_response(reader)
                        self.assertEqual(status, 200)
                        self.assertIn(f"GET {target} n=".encode(), body)

    def test_a_tls_client_that_leaves_while_waiting_is_let_go_and_the_others_are_served(self):
        target = "/tls/leaving?gate=leave"
        before = self.stats()
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            staying = pool.submit(self.https, target)
            poll(lambda: self.origin_counts().get("/tls/leaving") == 1, "the fetch")
            leaver = http.client.HTTPSConnection("localhost", self.tls_port,
                                                 timeout=WAIT_SECONDS,
                                                 context=self.client_context())
            leaver.request("GET", target)
            poll(lambda: self.stats()["joins"] - before["joins"] == 1, "a join")
            leaver.close()
            # Its leaving is seen while the answer still waits: its connection goes.
            poll(lambda: self.stats()["open_connections"] == 1, "the leaver's connection closed")
            self.assertEqual(get(self.origin_port, "/.origin/open?gate=leave")[0], 200)
            status, _, body = staying.result(timeout=WAIT_SECONDS)
        self.assertEqual((status, body.split(b"\n")[0]), (200, f"GET {target} n=1".encode()))
        self.assert_users_get_their_own()

    def test_a_connection_ends_with_a_close_notify_not_a_cut(self):
        # Without suppress_ragged_eofs, a connection closed without a close_notify raises.
        raw = socket.create_connection((HOST, self.tls_port), timeout=WAIT_SECONDS)
        context = self.client_context()
        with context.wrap_socket(raw, server_hostname="localhost",
                                 suppress_ragged_eofs=False) as tls:
            tls.sendall(b"GET /tls/bye HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := tls.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"GET /tls/bye n=1\n", answer)

    def test_sni_chooses_the_certificate_and_no_name_gets_the_first(self):
        cases = [("localhost", "localhost leaf"), ("other.test", "other leaf"),
                 ("LOCALHOST", "localhost leaf")]
        for name, expected in cases:
            with self.subTest(name=name), self.handshake(name) as tls:
                self.assertEqual(common_name(tls.getpeercert()), expected)
        # No server name at all (an IP address is never sent as one): the default certificate.
        unchecked = self.client_context(check_hostname=False)
        with self.handshake(None, unchecked) as tls:
            self.assertEqual(common_name(tls.getpeercert()), "localhost leaf")
        self.assert_users_get_their_own()

    def test_tls_older_than_1_2_is_refused_and_1_2_and_1_3_are_served(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                context = self.client_context(minimum_version=version, maximum_version=version)
                status, _, body = self.https(f"/tls/version-{version.name}", context=context)
                self.assertEqual(status, 200)
        # openssl s_client can still offer TLS 1.1 (at security level 0); the proxy's alert
        # says why it was refused.
        out = subprocess.run(
            [OPENSSL, "s_client", "-connect", f"{HOST}:{self.tls_port}", "-tls1_1", "-cipher",
             "DEFAULT@SECLEVEL=0", "-servername", "localhost"],
            input="", capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("alert protocol version", out.stdout + out.stderr)
        self.assert_users_get_their_own()

    def test_a_session_is_resumed_from_its_ticket(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                context = self.client_context(minimum_version=version, maximum_version=version)
                connection = http.client.HTTPSConnection("localhost", self.tls_port,
                                                         timeout=WAIT_SECONDS, context=context)
                # The ticket of TLS 1.3 comes after the handshake: an exchange reads it.
                self.assertEqual(self.https("/tls/first", connection=connection)[0], 200)
                session = connection.sock.session
                self.assertFalse(connection.sock.session_reused)
                connection.close()
                with self.handshake(context=context, session=session) as again:
                    self.assertTrue(again.session_reused, "the second handshake resumed")
        self.assert_users_get_their_own()


class TlsHttp2Test(TlsServers):
    """HTTP/2 over TLS, agreed on by ALPN: the same handler and map as HTTP/1.1 over either."""

    def tool(self, argv):
        done = subprocess.run(argv, capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_alpn_prefers_h2_and_still_speaks_http_1_1_to_a_client_that_offers_only_that(self):
        for offered, agreed in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"),
                                (["http/1.1", "h2"], "h2")):
            with self.subTest(offered=offered):
                context = self.client_context()
                context.set_alpn_protocols(offered)
                with self.handshake(context=context) as tls:
                    self.assertEqual(tls.selected_alpn_protocol(), agreed)
        url = f"https://localhost:{self.tls_port}/tls/h2?size=3000"
        out = self.tool(["curl", "-sS", "--http2", "--cacert", self.cert("ca.pem"), "-o",
                         "/dev/null", "-w", "%{http_version} %{http_code} %{size_download}", url])
        self.assertEqual(out, "2 200 3000")
        out = self.tool(["nghttp", "-v", url])
        self.assertIn(":status: 200", out)
        self.assertIn("The negotiated protocol: h2", out)
        self.assert_users_get_their_own()

    def test_http2_and_http_1_1_clients_over_tls_asking_one_path_cost_one_origin_request(self):
        size = 200_000
        path = f"/tls/both?gate=t2&size={size}"
        before = self.stats()
        with concurrent.futures.ThreadPoolExecutor(max_workers=21) as pool:
            # With the Accept-Encoding that http.client sends, which is part of the key.
            h2 = pool.submit(self.tool, ["h2load", "-n", "40", "-c", "4", "-m", "10",
                                         "-H", "accept-encoding: identity",
                                         f"https://localhost:{self.tls_port}{path}"])
            h1 = [pool.submit(self.https, path) for _ in range(20)]
            poll(lambda: self.stats()["joins"] - before["joins"] == 59, "59 clients joined")
            self.assertEqual(get(self.origin_port, "/.origin/open?gate=t2")[0], 200)
            out = h2.result(timeout=WAIT_SECONDS)
            results = [f.result(timeout=WAIT_SECONDS) for f in h1]
        self.assertIn("40 succeeded", out)
        self.assertIn(f"({40 * size}) data", out)
        for status, _, body in results:
            self.assertEqual(status, 200)
            self.assertEqual(len(body), size)
        self.assertEqual(self.origin_counts()["/tls/both"], 1)
        self.assert_users_get_their_own()


class TlsAttackTest(TlsServers):
    EXTRA_ARGS = ["--tls-handshake-timeout", "500", "--idle-timeout", "1000"]

    def test_a_client_that_sends_no_request_is_closed_with_a_close_notify_at_the_idle_time_out(
            self):
        raw = socket.create_connection((HOST, self.tls_port), timeout=WAIT_SECONDS)
        with self.client_context().wrap_socket(raw, server_hostname="localhost",
                                               suppress_ragged_eofs=False) as tls:
            started = time.monotonic()
            self.assertEqual(tls.recv(1), b"", "a close_notify, not a cut")
            self.assertGreater(time.monotonic() - started, 0.5)
        self.assert_users_get_their_own()

    def test_a_client_that_never_says_hello_is_closed_after_the_time_out_while_others_are_served(
            self):
        before = self.metric("tls_handshakes_total", 'outcome="timed_out"')
        silent = [socket.create_connection((HOST, self.tls_port), timeout=WAIT_SECONDS)
                  for _ in range(3)]
        try:
            started = time.monotonic()
            self.assert_users_get_their_own()
            for s in silent:
                self.assertEqual(s.recv(1), b"", "the proxy closed the silent connection")
            self.assertLess(time.monotonic() - started, 20)
        finally:
            for s in silent:
                s.close()
        poll(lambda: self.metric("tls_handshakes_total", 'outcome="timed_out"') == before + 3,
             "three handshakes counted as timed out")
        self.assert_users_get_their_own()

    def test_bytes_that_are_not_a_client_hello_end_their_connection_only(self):
        before = self.metric("tls_handshakes_total", 'outcome="failed"')
        cases = [b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", b"\x16\x03\x01\xff\xff" + b"\0" * 64,
                 os.urandom(2048)]
        for garbage in cases:
            with self.subTest(garbage=garbage[:8]):
                with socket.create_connection((HOST, self.tls_port), timeout=WAIT_SECONDS) as s:
                    s.sendall(garbage)
                    answer = b""
                    while chunk := s.recv(4096):
                        answer += chunk
                    self.assertNotIn(b"HTTP/1.1", answer, "no HTTP answer in clear")
                self.assert_users_get_their_own()
        poll(lambda: self.metric("tls_handshakes_total", 'outcome="failed"') >= before + 2,
             "the failed handshakes counted")


class TlsReloadTest(TlsServers):
    def test_sighup_swaps_the_certificate_for_new_connections_and_open_ones_go_on(self):
        def serial(name="localhost"):
            with self.handshake(name) as tls:
                return tls.getpeercert()["serialNumber"]

        old_serial = serial()
        kept = http.client.HTTPSConnection("localhost", self.tls_port, timeout=WAIT_SECONDS,
                                           context=self.client_context())
        self.addCleanup(kept.close)
        self.assertEqual(self.https("/tls/kept-1", connection=kept)[0], 200)

        # A renewal: new files under the same names.
        shutil.copy(self.cert("renewed.pem"), self.path("localhost.pem"))
        shutil.copy(self.cert("renewed.key"), self.path("localhost.key"))
        self.proxy.send_signal(signal.SIGHUP)
        poll(lambda: self.reloads_logged("reload: the settings are read again") == 1, "a reload")
        new_serial = serial()
        self.assertNotEqual(new_serial, old_serial)
        self.assertEqual(serial("other.test"), serial("other.test"))
        # The connection opened before goes on, on the certificate it began with.
        status, _, body = self.https("/tls/kept-2", connection=kept)
        self.assertEqual(status, 200)
        self.assertIn(b"GET /tls/kept-2 n=1\n", body)

        # A key others may read fails the reload: the running certificate stays, and the error
        # log says which file and why.
        shutil.copy(self.cert("localhost.pem"), self.path("localhost.pem"))
        shutil.copy(self.cert("localhost.key"), self.path("localhost.key"))
        os.chmod(self.path("localhost.key"), 0o644)
        self.proxy.send_signal(signal.SIGHUP)
        poll(lambda: self.reloads_logged("the running settings are kept") == 1, "a failed reload")
        with open(self.error_log) as log:
            failure = [line for line in log if "the running settings are kept" in line][0]
        self.assertIn(self.path("localhost.key"), failure)
        self.assertIn("0644", failure)
        self.assertEqual(serial(), new_serial)
        self.assertEqual(self.https("/tls/kept-3", connection=kept)[0], 200)
        self.assert_users_get_their_own()


@unittest.skipUnless(OPENSSL, "no openssl command")
class TlsStartTest(unittest.TestCase):
    """Certificates and keys refused at start, with a message naming the file at fault."""

    def test_bad_certificate_options_are_refused_with_a_message_and_no_key_bytes(self):
        with tempfile.TemporaryDirectory() as directory:
            make_certificates(directory)
            key = os.path.join(directory, "localhost.key")
            cert = os.path.join(directory, "localhost.pem")
            shared_key = os.path.join(directory, "shared.key")
            shutil.copy(key, shared_key)
            os.chmod(shared_key, 0o644)
            with open(key) as f:
                key_text = f.read()
            key_body = key_text.splitlines()[1]
            base = [PROXY, "--upstream", f"{HOST}:1", "--listen", f"{HOST}:0",
                    "--tls-listen", f"{HOST}:0"]
            cases = [
                (["--tls-cert", cert, "--tls-key", shared_key], [shared_key, "0644", "chmod 600"]),
                (["--tls-cert", cert], ["--tls-cert and --tls-key come in pairs"]),
                (["--tls-cert", cert, "--tls-key", key, "--tls-cert", cert],
                 ["--tls-cert and --tls-key come in pairs"]),
                (["--tls-cert", cert, "--tls-key", os.path.join(directory, "missing.key")],
                 ["missing.key", "No such file"]),
                (["--tls-cert", os.path.join(directory, "ca.key"), "--tls-key", key], ["ca.key"]),
                (["--tls-cert", os.path.join(directory, "other.pem"), "--tls-key", key],
                 ["does not match"]),
                ([], ["--tls-listen needs --tls-cert"]),
            ]
            for extra, expected in cases:
                with self.subTest(extra=extra):
                    out = subprocess.run(base + extra, capture_output=True, text=True,
                                         timeout=WAIT_SECONDS)
                    self.assertNotEqual(out.returncode, 0)
                    for text in expected:
                        self.assertIn(text, out.stderr)
                    self.assertNotIn(key_body, out.stderr + out.stdout)


@unittest.skipUnless(websockets_available(),
                     f"{WS_PYTHON} lacks the websockets module (Debian: python3-websockets)")
class TlsWebSocketTest(TlsServers):
    def start_origin(self):
        return start([WS_PYTHON, os.path.join(HERE, "ws_origin.py")])

    def assert_users_get_their_own(self):
        for user in ("alice", "bob"):
            status, _, body = self.https(f"/user/{user}", {"Cookie": f"user={user}"})
            self.assertEqual((status, body),
                             (200, f"GET /user/{user} cookie=user={user} upgrade=-\n".encode()))

    def assert_frames_and_closes(self, clients):
        """Frames both ways, a close from the client, then one from the origin."""
        self.assertEqual(clients("open 2 /ws/echo"), {"opened": 2})
        self.assertEqual(clients("echo"), {"echoed": 2})
        self.assertEqual(clients("close"), {"codes": [1000, 1000]})
        self.assertEqual(clients("open 1 /ws/echo"), {"opened": 1})
        self.assertEqual(clients("echo"), {"echoed": 1})
        closed = clients("origin-close")
        self.assertEqual(closed["codes"], [4000], "the origin's close came through")

    def test_a_websocket_over_tls_carries_frames_both_ways_and_closes_from_either_side(self):
        clients = Clients(self.tls_port, self.cert("ca.pem"))
        self.addCleanup(clients.stop)
        self.assert_frames_and_closes(clients)
        self.assert_users_get_their_own()


class HttpsOriginWebSocketTest(TlsWebSocketTest):
    """The same WebSocket origin behind TLS of its own (wss), verified by the test CA, and the
    cases above run against it too."""

    def start_origin(self):
        return start([WS_PYTHON, os.path.join(HERE, "ws_origin.py"), self.cert("localhost.pem"),
                      self.cert("localhost.key")])

    def upstream_args(self):
        return ["--upstream", f"https://{HOST}:{self.origin_port}",
                "--upstream-ca", self.cert("ca.pem")]

    def test_a_websocket_through_the_clear_listener_carries_frames_and_closes_either_way(self):
        # The TLS listener's case is the inherited test: TLS on both sides.
        clients = Clients(self.port)
        self.addCleanup(clients.stop)
        self.assert_frames_and_closes(clients)
        # Every tunnel ended, at the proxy too.
        poll(lambda: "inflight_proxy_open_tunnels 0\n" in
             get(self.admin_port, "/metrics")[2].decode(), "the tunnels closed")
        self.assert_users_get_their_own()

    def test_the_tunnel_limit_and_the_idle_time_out_bound_tunnels_to_an_https_origin(self):
        proxy, port = start([PROXY, "--listen", f"{HOST}:0", *self.upstream_args(),
                             "--max-tunnels", "1", "--idle-timeout", "700"])
        self.addCleanup(self.close, proxy)
        first, second = Clients(port), Clients(port)
        self.addCleanup(first.stop)
        self.addCleanup(second.stop)
        self.assertEqual(first("open 1 /ws/echo"), {"opened": 1})
        self.assertEqual(second("open 1 /ws/echo"), {"refused": 503})
        # Nothing moves: cut under the client, with no closing handshake, and its place freed.
        self.assertEqual(first("wait-closed"), {"codes": [1006]})
        self.assertEqual(second("open 1 /ws/echo"), {"opened": 1})
        self.assertEqual(second("echo"), {"echoed": 1})
        self.assertEqual(second("close"), {"codes": [1000]})
        self.assert_users_get_their_own()

    def test_sigterm_closes_the_tunnels_to_an_https_origin(self):
        clients = Clients(self.tls_port, self.cert("ca.pem"))
        self.addCleanup(clients.stop)
        self.assertEqual(clients("open 2 /ws/echo"), {"opened": 2})
        started = time.monotonic()
        # Waited for, the tunnels would hold the proxy for the idle time-out (30 s).
        self.assertEqual(stop(self.proxy), 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(clients("wait-closed"), {"codes": [1006, 1006]})

    def test_an_origin_certificate_the_proxy_does_not_trust_refuses_the_upgrade(self):
        # Without the test CA, the system's roots refuse the origin's certificate.
        proxy, port = start([PROXY, "--listen", f"{HOST}:0", "--upstream",
                             f"https://{HOST}:{self.origin_port}"])
        self.addCleanup(self.close, proxy)
        status, headers, _ = get(port, "/ws/echo", {
            "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
        self.assertEqual(status, 502)
        self.assertIn("error=tls_certificate_error", headers.get("proxy-status", ""))
        clients = Clients(port)
        self.addCleanup(clients.stop)
        self.assertEqual(clients("open 1 /ws/echo"), {"refused": 502})
        self.assert_users_get_their_own()


if __name__ == "__main__":
    unittest.main()
