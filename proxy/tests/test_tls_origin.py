"""The proxy in front of an https origin: a Python `ssl` server started here on loopback, with
certificates the test makes with the `openssl` command (a test CA; a good certificate it signs,
an expired one, a self-signed one, one for another name). Each fault case ends with the origin
given a good certificate again, and two users who must each get their own answer through the
same proxy: a failed handshake sticks to nothing. Every wait is a bounded poll.
"""

import concurrent.futures
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from test_proxy import HOST, PROXY, WAIT_SECONDS, get, poll, read_admin_port, start, stop
from test_upstream_faults import FaultyOrigin


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True,
                   timeout=WAIT_SECONDS)


def make_certificates(directory):
    """Writes ca.pem and, for each case, NAME.pem and NAME.key; returns the paths by name."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=inflight test CA", "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign", cwd=directory)
    # name: (subjectAltName, validity in days: negative ends before today)
    signed = {"good": ("DNS:localhost,IP:127.0.0.1", 2),
              "expired": ("DNS:localhost,IP:127.0.0.1", -1),
              "wrong-name": ("DNS:elsewhere.test,IP:127.0.0.9", 2)}
    for name, (names, days) in signed.items():
        with open(os.path.join(directory, name + ".ext"), "w") as ext:
            ext.write(f"subjectAltName={names}\n")
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, cwd=directory)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-days", str(days), "-extfile", name + ".ext", "-out", name + ".pem", cwd=directory)
    openssl("req", "-x509", *ec, "-keyout", "self-signed.key", "-out", "self-signed.pem",
            "-days", "2", "-subj", "/CN=localhost", "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=directory)
    return {name: (os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key"))
            for name in ("good", "expired", "wrong-name", "self-signed")}


class TlsOrigin(FaultyOrigin):
    """An https origin, keep-alive, one thread per connection. Answers GET PATH with
    `GET PATH cookie=COOKIE`; /gate/NAME waits until `open_gate(NAME)`, /close/... answers with
    Connection: close and closes. With `stall`, a connection is accepted and never answered,
    not even its handshake; with `clear`, its hello gets an HTTP answer in clear. Counts the connections, the handshakes, the resumed ones, and the
    requests and the last Host per path; `use` swaps the certificate for the connections to
    come. FaultyOrigin's listener and accept loop; the rest is its own."""

    def __init__(self, certificate):
        self.handshakes = 0
        self.resumed = 0
        self.paths = {}
        self.hosts = {}  # the Host of each path's last request
        self.gates = {}
        self.stall = False
        self.clear = False
        self.held = []
        self.context = self.server_context(certificate)
        super().__init__()

    @staticmethod
    def server_context(certificate):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        return context

    def use(self, certificate):
        context = self.server_context(certificate)
        with self.lock:
            self.context = context

    def close(self):
        super().close()
        with self.lock:
            for conn in self.held:
                conn.close()
            for gate in self.gates.values():
                gate.set()

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def open_gate(self, name):
        self.gate(name).set()

    def count(self, path):
        with self.lock:
            return self.paths.get(path, 0)

    def serve(self, conn):
        conn.settimeout(WAIT_SECONDS)
        with self.lock:
            self.connections += 1
            context, stall, clear = self.context, self.stall, self.clear
            if stall:
                self.held.append(conn)
        if stall:
            return
        if clear:
            # An HTTP server where TLS was expected: it answers the hello in clear, and closes.
            with conn:
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass
            return
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            conn.close()
            return
        with self.lock:
            self.handshakes += 1
            self.resumed += 1 if tls.session_reused else 0
        with tls:
            buffered = b""
            while True:
                try:
                    while b"\r\n\r\n" not in buffered:
                        chunk = tls.recv(65536)
                        if not chunk:
                            return
                        buffered += chunk
                except (ssl.SSLError, OSError):
                    return
                head, _, buffered = buffered.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                fields = {k.strip().lower(): v.strip()
                          for k, _, v in (line.partition(":") for line in lines[1:])}
                with self.lock:
                    self.paths[path] = self.paths.get(path, 0) + 1
                    self.hosts[path] = fields.get("host")
                if path.startswith("/gate/"):
                    self.gate(path).wait(WAIT_SECONDS)
                body = f"{method} {path} cookie={fields.get('cookie', '')}\n".encode()
                closing = path.startswith("/close/")
                head = (f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n"
                        f"Connection: {'close' if closing else 'keep-alive'}\r\n\r\n")
                try:
                    tls.sendall(head.encode() + body)
                except (ssl.SSLError, OSError):
                    return
                if closing:
                    return


class TlsTerminator(FaultyOrigin):
    """Takes TLS on its own port, with `certificate`, and passes what it decrypts on to a plain
    server at `port`, both ways: a member of the fleet as its peers reach it over TLS. Counts
    the handshakes that passed."""

    def __init__(self, certificate, port):
        self.context = TlsOrigin.server_context(certificate)
        self.target = port
        self.handshakes = 0
        super().__init__()

    def serve(self, conn):
        conn.settimeout(WAIT_SECONDS)
        try:
            tls = self.context.wrap_socket(conn, server_side=True)
            inner = socket.create_connection((HOST, self.target), timeout=WAIT_SECONDS)
        except (ssl.SSLError, OSError):
            conn.close()
            return
        with self.lock:
            self.handshakes += 1

        def pump(source, sink):
            try:
                while chunk := source.recv(65536):
                    sink.sendall(chunk)
            except (ssl.SSLError, OSError):
                pass
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(inner, tls), daemon=True)
        back.start()
        pump(tls, inner)
        back.join(WAIT_SECONDS)
        tls.close()
        inner.close()


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class TlsOriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.certificates = make_certificates(cls.directory.name)
        cls.ca = os.path.join(cls.directory.name, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def setUp(self):
        self.proxy = None
        self.log_directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.log_directory.cleanup)
        self.error_log = os.path.join(self.log_directory.name, "error.log")

    def tearDown(self):
        if self.proxy:
            self.assertEqual(stop(self.proxy), 0, "the proxy exits 0 after SIGTERM")
            self.proxy.stdout.close()
            self.proxy.stderr.close()

    def origin(self, certificate):
        origin = TlsOrigin(self.certificates[certificate])
        self.addCleanup(origin.close)
        return origin

    def start_proxy(self, origin, *args, host=HOST, threads=2):
        self.proxy, self.port = start(
            [PROXY, "--listen", f"{HOST}:0", "--upstream", f"https://{host}:{origin.port}",
             "--threads", str(threads), "--admin-listen", f"{HOST}:0",
             "--error-log", self.error_log, *args])
        self.admin_port = read_admin_port(self.proxy)

    def log(self):
        with open(self.error_log) as f:
            return f.read()

    def failures(self, kind):
        _, _, body = get(self.admin_port, "/metrics")
        match = re.search(rf'^inflight_proxy_upstream_failures_total{{kind="{kind}"}} (\d+)$',
                          body.decode(), re.M)
        self.assertIsNotNone(match, kind)
        return int(match.group(1))

    def assert_two_users_get_their_own(self):
        for user in ("alice", "bob"):
            status, _, body = get(self.port, f"/user/{user}", {"Cookie": f"u={user}"})
            self.assertEqual(status, 200, f"{user}'s answer")
            self.assertEqual(body, f"GET /user/{user} cookie=u={user}\n".encode())


class TrustedOriginTest(TlsOriginTest):
    def test_concurrent_clients_cost_one_origin_request_over_one_pooled_tls_connection(self):
        origin = self.origin("good")
        # One loop, so one idle connection for every request that follows.
        self.start_proxy(origin, "--upstream-ca", self.ca, threads=1)
        self.assertEqual(get(self.port, "/warm")[0], 200)
        clients = 20
        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            before = json.loads(get(self.admin_port, "/stats")[2])["joins"]
            futures = [pool.submit(get, self.port, "/gate/one") for _ in range(clients)]
            poll(lambda: origin.count("/gate/one") == 1 and json.loads(
                get(self.admin_port, "/stats")[2])["joins"] - before == clients - 1,
                "every client waiting on the one fetch")
            origin.open_gate("/gate/one")
            answers = [f.result(timeout=WAIT_SECONDS) for f in futures]
        for status, _, body in answers:
            self.assertEqual((status, body), (200, b"GET /gate/one cookie=\n"))
        self.assertEqual(origin.count("/gate/one"), 1)
        for i in range(5):
            self.assertEqual(get(self.port, f"/again/{i}")[0], 200)
        # One connection served every request in turn: a reused one makes no handshake.
        self.assertEqual((origin.connections, origin.handshakes), (1, 1))
        self.assert_two_users_get_their_own()

    def test_a_new_connection_resumes_the_servers_last_session(self):
        origin = self.origin("good")
        self.start_proxy(origin, "--upstream-ca", self.ca)
        for i in range(3):
            self.assertEqual(get(self.port, f"/close/{i}")[0], 200)
        poll(lambda: origin.handshakes == 3, "three handshakes")
        self.assertEqual(origin.resumed, 2, "the second and third connections resumed")
        self.assert_two_users_get_their_own()

    def test_the_certificate_is_checked_for_the_upstreams_name(self):
        origin = self.origin("good")
        self.start_proxy(origin, "--upstream-ca", self.ca, host="localhost")
        self.assert_two_users_get_their_own()
        # Its virtual host is the name the certificate was checked for.
        self.assertEqual(origin.hosts["/user/alice"], f"localhost:{origin.port}")


class HealthCheckTest(TlsOriginTest):
    def origin_up(self, port):
        _, _, body = get(self.admin_port, "/metrics")
        series = f'inflight_proxy_origin_up{{server="{HOST}:{port}"}}'
        match = re.search(rf"^{re.escape(series)} (\d+)$", body.decode(), re.M)
        return int(match.group(1))

    def test_health_checks_go_over_tls_and_check_the_certificate(self):
        for certificate, up in (("good", 1), ("expired", 0)):
            with self.subTest(certificate=certificate):
                origin = self.origin(certificate)
                self.start_proxy(origin, "--upstream-ca", self.ca, "--health-check-path",
                                 "/health", "--health-check-interval", "50",
                                 "--health-check-fall", "1")
                if up:
                    # Each check arrived as a request: it was spoken over TLS.
                    poll(lambda: origin.count("/health") >= 3, "three checks")
                    self.assertEqual(self.origin_up(origin.port), 1)
                else:
                    poll(lambda: self.origin_up(origin.port) == 0, "down by its check")
                    self.assertEqual(origin.count("/health"), 0, "nothing sent unverified")
                origin.use(self.certificates["good"])
                if not up:
                    poll(lambda: self.origin_up(origin.port) == 1, "back up after its checks")
                self.assert_two_users_get_their_own()
                self.tearDown()
                self.proxy = None


class RefusedCertificateTest(TlsOriginTest):
    # certificate, options, the reason OpenSSL gives
    CASES = [("expired", ["--upstream-ca"], "certificate has expired"),
             ("self-signed", ["--upstream-ca"], "self-signed certificate"),
             ("wrong-name", ["--upstream-ca"], "IP address mismatch"),
             ("good", [], "unable to get local issuer certificate")]

    def test_a_refused_certificate_is_a_502_naming_why_and_sticks_to_nothing(self):
        for certificate, options, reason in self.CASES:
            with self.subTest(certificate=certificate, trusted=bool(options)):
                origin = self.origin(certificate)
                self.start_proxy(origin, *[o for flag in options for o in (flag, self.ca)])
                for _ in range(2):
                    status, headers, _ = get(self.port, "/page")
                    self.assertEqual(status, 502)
                    self.assertEqual(headers.get("proxy-status"),
                                     f'inflight-proxy; error=tls_certificate_error; '
                                     f'details="{reason}"')
                self.assertEqual(self.failures("tls_certificate"), 2)
                self.assertEqual(origin.count("/page"), 0, "nothing was sent unverified")
                poll(lambda: f"127.0.0.1:{origin.port}" in self.log() and reason in self.log(),
                     "the error log names the server and why")
                if options:
                    origin.use(self.certificates["good"])
                    self.assert_two_users_get_their_own()
                self.tearDown()
                self.proxy = None

    def test_a_refused_certificate_counts_against_the_server_and_the_fetch_goes_elsewhere(self):
        expired, good = self.origin("expired"), self.origin("good")
        self.proxy, self.port = start(
            [PROXY, "--listen", f"{HOST}:0", "--threads", "2", "--admin-listen", f"{HOST}:0",
             "--error-log", self.error_log, "--upstream-ca", self.ca,
             "--upstream", f"https://{HOST}:{expired.port}",
             "--upstream", f"https://{HOST}:{good.port}"])
        self.admin_port = read_admin_port(self.proxy)
        for i in range(4):
            self.assertEqual(get(self.port, f"/page/{i}")[2], f"GET /page/{i} cookie=\n".encode())
        _, _, body = get(self.admin_port, "/metrics")
        series = f'inflight_proxy_origin_failures_total{{server="{HOST}:{expired.port}"}}'
        match = re.search(rf"^{re.escape(series)} (\d+)$", body.decode(), re.M)
        self.assertGreaterEqual(int(match.group(1)), 1, "a failure of that server's")
        self.assertEqual(sum(expired.paths.values()), 0)
        self.assertEqual(sum(good.paths.values()), 4)
        self.assert_two_users_get_their_own()

    def test_the_insecure_option_accepts_any_certificate_and_is_warned_at_start_and_reload(self):
        origin = self.origin("self-signed")
        self.start_proxy(origin, "--upstream-tls-insecure")
        poll(lambda: self.log().count("upstream-tls-insecure") == 1, "the warning at start")
        self.assert_two_users_get_their_own()
        self.proxy.send_signal(signal.SIGHUP)
        poll(lambda: self.log().count("upstream-tls-insecure") == 2, "the warning at reload")
        self.assert_two_users_get_their_own()


class PeerTlsTest(TlsOriginTest):
    def member(self, listen, self_port, peer_port, origin, *args):
        process, port = start(
            [PROXY, "--listen", f"{HOST}:{listen}", "--self", f"{HOST}:{self_port}",
             "--peer", f"{HOST}:{peer_port}", "--upstream", f"https://{HOST}:{origin.port}",
             "--upstream-ca", self.ca, "--admin-listen", f"{HOST}:0", "--threads", "2",
             "--peer-retry-ms", "100", "--peer-check-interval", "100", *args])
        admin = read_admin_port(process)

        def finish():
            self.assertEqual(stop(process), 0, "the member exits 0 after SIGTERM")
            process.stdout.close()
            process.stderr.close()

        self.addCleanup(finish)
        return port, admin

    def peer_metric(self, admin, name, peer):
        _, _, body = get(admin, "/metrics")
        match = re.search(rf'^{name}{{peer="{re.escape(peer)}"}} (\d+)$', body.decode(), re.M)
        return int(match.group(1)) if match else 0

    def test_members_speak_tls_to_each_other_and_check_each_others_certificates(self):
        # B listens in clear behind a TLS terminator, which is where A reaches it; B reaches A
        # in clear. A checks the terminator's certificate for B's member address.
        for certificate, trusted in (("good", True), ("self-signed", False)):
            with self.subTest(certificate=certificate):
                origin = self.origin("good")
                b_listen, a_port = free_port(), free_port()
                terminator = TlsTerminator(self.certificates[certificate], b_listen)
                self.addCleanup(terminator.close)
                b_name = f"{HOST}:{terminator.port}"
                self.member(b_listen, terminator.port, a_port, origin)
                a, a_admin = self.member(a_port, a_port, terminator.port, origin, "--peer-tls",
                                         "--peer-ca", self.ca)
                if trusted:
                    poll(lambda: terminator.handshakes > 0, "A's probe of B over TLS")
                for i in range(30):
                    status, _, body = get(a, f"/{certificate}/{i}")
                    self.assertEqual((status, body),
                                     (200, f"GET /{certificate}/{i} cookie=\n".encode()))
                forwarded = self.peer_metric(a_admin, "inflight_proxy_peer_forwarded_total",
                                             b_name)
                fell_back = self.peer_metric(a_admin, "inflight_proxy_peer_fell_back_total",
                                             b_name)
                if trusted:
                    self.assertGreater(forwarded, 0, "B owns some of the paths")
                    self.assertEqual(fell_back, 0)
                    self.assertGreater(terminator.handshakes, 0)
                else:
                    # Nothing reaches a member whose certificate fails: A fetches for itself.
                    self.assertEqual(forwarded, fell_back)
                    self.assertEqual(terminator.handshakes, 0)
                for i in range(30):
                    self.assertEqual(origin.count(f"/{certificate}/{i}"), 1)
                self.port = a
                self.assert_two_users_get_their_own()


class HandshakeFaultTest(TlsOriginTest):
    def test_an_origin_that_stalls_in_the_handshake_is_cut_at_the_connect_timeout(self):
        origin = self.origin("good")
        origin.stall = True
        self.start_proxy(origin, "--upstream-ca", self.ca, "--upstream-connect-timeout", "500")
        began = time.monotonic()
        status, headers, _ = get(self.port, "/page")
        self.assertEqual(status, 504)
        self.assertLess(time.monotonic() - began, 20, "bounded by the connect time-out")
        self.assertEqual(headers.get("proxy-status"), "inflight-proxy; error=connection_timeout")
        self.assertEqual(self.failures("timed_out"), 1)
        origin.stall = False
        self.assert_two_users_get_their_own()

    def test_an_origin_that_speaks_no_tls_is_a_tls_protocol_error(self):
        origin = self.origin("good")
        origin.clear = True
        self.start_proxy(origin, "--upstream-ca", self.ca)
        status, headers, _ = get(self.port, "/page")
        self.assertEqual(status, 502)
        self.assertEqual(headers.get("proxy-status"), "inflight-proxy; error=tls_protocol_error")
        self.assertEqual(self.failures("tls_protocol"), 1)
        self.assertEqual(origin.count("/page"), 0)
        origin.clear = False
        self.assert_two_users_get_their_own()


if __name__ == "__main__":
    unittest.main()
