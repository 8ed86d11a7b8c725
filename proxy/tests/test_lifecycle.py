"""The proxy's life in operation: the config file and its check, reload on SIGHUP, and restarts
on a socket that a launcher holds, as systemd's socket activation does, with readiness read from
a notification socket. The servers listen on loopback; every wait is bounded.
"""

import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from test_operations import Proxy
from test_proxy import HOST, ORIGIN, PROXY, WAIT_SECONDS, get, poll, start

# Plays the part of systemd between fork and exec: the socket becomes descriptor 3, and the
# variables name this very process, which exec keeps.
LAUNCH = """import os, sys
fd = int(sys.argv[1])
if fd != 3:
    os.dup2(fd, 3)
    os.close(fd)
os.environ.update(LISTEN_PID=str(os.getpid()), LISTEN_FDS="1", LISTEN_FDNAMES="http")
os.execv(sys.argv[2], sys.argv[2:])
"""


class Notifications:
    """A datagram socket that a proxy's NOTIFY_SOCKET names; collects what it is told."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.socket.settimeout(WAIT_SECONDS)
        self.seen = []

    def wait_for(self, state, count=1):
        """Waits until `state` (such as READY=1) has come `count` times in all."""
        while sum(state in message.split("\n") for message in self.seen) < count:
            self.seen.append(self.socket.recv(4096).decode())

    def close(self):
        self.socket.close()


class Lifecycle(Proxy):
    """An origin and a temporary directory (from test_operations); the proxies are the test's."""

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def notifications(self, name):
        notes = Notifications(self.path(name))
        self.addCleanup(notes.close)
        return notes

    def spawn(self, args, notes, **kwargs):
        env = dict(os.environ, NOTIFY_SOCKET=notes.path)
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=env, **kwargs)
        threading.Thread(target=process.stderr.read, daemon=True).start()
        return process

    def read_port(self, process):
        line = process.stdout.readline()
        self.assertIn("listening on", line)
        return int(line.split("listening on ")[1].split(",")[0].rsplit(":", 1)[1])


class ConfigFileTest(Lifecycle):
    def run_proxy(self, *args):
        return subprocess.run([PROXY, *args], capture_output=True, text=True,
                              timeout=WAIT_SECONDS)

    def test_check_config_passes_a_valid_file_and_names_the_line_at_fault(self):
        good = self.write("good.toml", f'upstream = "{HOST}:{self.origin_port}"\n'
                                       'client-timeout = 5000\nprivate-header = ["X-Key"]\n')
        done = self.run_proxy("--config", good, "--check-config")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("the configuration is valid", done.stdout)
        bad = self.write("bad.toml", f'upstream = "{HOST}:1"\n\nclient-timeot = 5000\n')
        done = self.run_proxy("--config", bad, "--check-config")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.splitlines(), [
            f"inflight-proxy: {bad}:3: unknown key 'client-timeot'",
            "Try 'inflight-proxy --help' for the options."])
        # The flags are checked with the file.
        done = self.run_proxy("--config", good, "--threads", "0", "--check-config")
        self.assertEqual(done.returncode, 2)
        self.assertIn("bad value '0' for --threads", done.stderr)

    def test_a_repeated_option_is_refused_in_one_line_and_a_pointer_to_help(self):
        for args, error in (
                (["--upstream", f"{HOST}:1", "--threads", "1", "--threads", "2"],
                 "--threads is given twice"),
                (["--upstream", f"{HOST}:1", "--listen", ":0", "--listen", ":1"],
                 "--listen is given twice"),
                (["--upstream", f"{HOST}:1", "--bogus"], "unknown option --bogus")):
            with self.subTest(args=args):
                done = self.run_proxy(*args)
                self.assertEqual(done.returncode, 2)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 2, done.stderr)
                self.assertIn(error, lines[0])
                self.assertEqual(lines[1], "Try 'inflight-proxy --help' for the options.")

    def test_the_example_file_is_valid_and_has_every_option_of_help(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "contrib",
                               "inflight-proxy.toml")
        done = self.run_proxy("--config", example, "--check-config")
        self.assertEqual(done.returncode, 0, done.stderr)
        options = set(re.findall(r"^  --([a-z-]+)", self.run_proxy("--help").stdout, re.M))
        options -= {"config", "check-config", "help", "version"}
        with open(example) as f:
            keys = set(re.findall(r"^(?:# )?([a-z-]+) = ", f.read(), re.M))
        self.assertIn("upstream", options)
        self.assertEqual(options - keys, set(), "options without their key in the example")

    def test_the_proxy_runs_from_the_file_and_a_flag_wins_over_its_key(self):
        config = self.write("proxy.toml", f'upstream = "{HOST}:{self.origin_port}"\n'
                                          'listen = "127.0.0.1:1"\nthreads = 2\n')
        proxy, port = start([PROXY, "--config", config, "--listen", f"{HOST}:0"])
        self.addCleanup(self.close, proxy)
        status, _, body = get(port, "/from-file")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"GET /from-file n=1\n"), body)


class ReloadTest(Lifecycle):
    def start_proxy(self, config, *args):
        self.notes = self.notifications("notify")
        self.proxy = self.spawn([PROXY, "--config", config, *args], self.notes)
        self.addCleanup(self.close, self.proxy)
        self.port = self.read_port(self.proxy)
        self.notes.wait_for("READY=1")
        self.reloads = 0

    def reload(self):
        self.proxy.send_signal(signal.SIGHUP)
        self.reloads += 1
        self.notes.wait_for("RELOADING=1", self.reloads)
        self.notes.wait_for("READY=1", self.reloads + 1)

    def error_log(self):
        with open(self.path("error.log")) as f:
            return f.read()

    def test_a_reload_applies_to_new_requests_and_a_request_in_flight_keeps_its_settings(self):
        upstream = f'upstream = "{HOST}:{self.origin_port}"\nerror-log = "{self.path("error.log")}"\n'
        config = self.write("proxy.toml", upstream + "client-timeout = 60000\n")
        self.start_proxy(config, "--listen", f"{HOST}:0", "--threads", "2")
        # Waits at the origin's gate across the reload, with the time-out it started with.
        results = []
        waiting = threading.Thread(target=lambda: results.append(get(self.port, "/held?gate=a")))
        waiting.start()
        poll(lambda: "1 /held" in get(self.origin_port, "/.origin/counts")[2].decode().splitlines(),
             "the request at the origin")
        self.write("proxy.toml", upstream + "client-timeout = 300\nmax-header-bytes = 1024\n")
        self.reload()
        # New requests: the shorter time-out and the smaller head limit.
        started = time.monotonic()
        status, _, body = get(self.port, "/late?gate=b")
        self.assertEqual(status, 504, body)
        self.assertLess(time.monotonic() - started, WAIT_SECONDS / 2)
        self.assertEqual(get(self.port, "/big", {"X-Pad": "p" * 2000})[0], 431)
        time.sleep(0.5)  # past the new time-out, well within the old one
        self.assertEqual(get(self.origin_port, "/.origin/open?gate=a")[0], 200)
        waiting.join(WAIT_SECONDS)
        self.assertEqual(results[0][0], 200, "the request in flight kept the 60 s time-out")

        # A file that fails the check changes nothing, and the error log says why.
        self.write("proxy.toml", upstream + "client-timeout = 300\nmax-header-bytes = 1024\n"
                                            "max-header-byte = 9\n")
        self.reload()
        self.assertEqual(get(self.port, "/big", {"X-Pad": "p" * 2000})[0], 431)
        self.assertEqual(get(self.port, "/small")[0], 200)
        # The log's own thread writes the line, maybe after READY=1: waited for.
        refused = (f"[error] reload: {config}:5: unknown key 'max-header-byte'; the running "
                   "settings are kept")
        poll(lambda: refused in self.error_log(), "the refused reload in the error log")

        # What needs a restart is said, and kept; the rest applies.
        self.write("proxy.toml", upstream + "threads = 3\nmax-header-bytes = 8192\n")
        self.reload()
        self.assertEqual(get(self.port, "/big", {"X-Pad": "p" * 2000})[0], 200)
        self.assertNotIn("'threads' changed", self.error_log(), "--threads 2 still wins")
        self.assertIsNone(self.proxy.poll())

    def test_a_reload_turns_the_access_log_on_and_moves_it(self):
        upstream = f'upstream = "{HOST}:{self.origin_port}"\n'
        config = self.write("proxy.toml", upstream + "no-access-log = true\n")
        self.start_proxy(config, "--listen", f"{HOST}:0")
        self.assertEqual(get(self.port, "/unlogged")[0], 200)
        for name, target in (("first.log", "/first"), ("second.log", "/second")):
            self.write("proxy.toml", upstream + f'access-log = "{self.path(name)}"\n')
            self.reload()
            self.assertEqual(get(self.port, target)[0], 200)
            poll(lambda: os.path.exists(self.path(name)) and
                 f"GET {target} " in open(self.path(name)).read(), f"{target} in {name}")
        for name in ("first.log", "second.log"):
            with open(self.path(name)) as f:
                lines = f.read().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertNotIn("/unlogged", lines[0])

    def test_a_changed_listen_address_opens_the_new_socket_before_closing_the_old(self):
        def free_port():
            with socket.socket() as s:
                s.bind((HOST, 0))
                return s.getsockname()[1]

        upstream = f'upstream = "{HOST}:{self.origin_port}"\nerror-log = "{self.path("error.log")}"\n'
        first, second = free_port(), free_port()
        config = self.write("proxy.toml", upstream + f'listen = "{HOST}:{first}"\n')
        self.start_proxy(config)
        self.assertEqual(self.port, first)
        # A connection open on the old socket is served on after the move.
        kept = http.client.HTTPConnection(HOST, first, timeout=WAIT_SECONDS)
        kept.request("GET", "/before")
        self.assertTrue(kept.getresponse().read().startswith(b"GET /before n=1\n"))
        self.write("proxy.toml", upstream + f'listen = "{HOST}:{second}"\nthreads = 3\n')
        self.reload()
        self.assertIn(f"listening on {HOST}:{second}", self.proxy.stdout.readline())
        self.assertEqual(get(second, "/after")[0], 200)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((HOST, first), timeout=WAIT_SECONDS).close()
        kept.request("GET", "/kept")
        self.assertTrue(kept.getresponse().read().startswith(b"GET /kept n=1\n"))
        kept.close()
        self.assertIn("reload: 'threads' changed; the new value takes effect at a restart",
                      self.error_log())

    def named_origin(self, name):
        process, port = start([ORIGIN, "--port", "0", "--name", name])
        self.addCleanup(self.close, process)
        return port

    def counts(self, port):
        return get(port, "/.origin/counts")[2].decode().splitlines()

    def test_a_reload_swaps_the_origin_server_and_a_request_in_flight_keeps_the_one_it_chose(self):
        a_port, b_port = self.named_origin("a"), self.named_origin("b")
        log = f'error-log = "{self.path("error.log")}"\n'
        config = self.write("proxy.toml", f'upstream = "{HOST}:{a_port}"\n' + log)
        self.start_proxy(config, "--listen", f"{HOST}:0", "--threads", "2")
        held = []
        waiting = threading.Thread(target=lambda: held.append(get(self.port, "/held?gate=a")))
        waiting.start()
        poll(lambda: "1 /held" in self.counts(a_port), "the request held at a")
        # Clients that keep asking across the reload: none is refused, each gets an answer.
        answers, stop_clients = [], threading.Event()

        def client():
            for n in range(2000):
                if stop_clients.is_set():
                    return
                try:
                    status, headers, _ = get(self.port, f"/during/{n}")
                    answers.append((status, headers.get("x-origin-name")))
                except OSError as e:
                    answers.append((repr(e), None))

        asking = threading.Thread(target=client)
        asking.start()
        self.write("proxy.toml", f'upstream = "{HOST}:{b_port}"\n' + log)
        self.reload()
        names = [get(self.port, f"/after/{i}")[1].get("x-origin-name") for i in range(6)]
        stop_clients.set()
        asking.join(WAIT_SECONDS)
        self.assertEqual(names, ["b"] * 6, "new requests go to the new server")
        self.assertNotIn("/after/", " ".join(self.counts(a_port)))
        self.assertTrue(answers)
        self.assertEqual({status for status, _ in answers}, {200}, answers[-3:])
        self.assertLessEqual({name for _, name in answers}, {"a", "b"})
        self.assertEqual(get(a_port, "/.origin/open?gate=a")[0], 200)
        waiting.join(WAIT_SECONDS)
        status, headers, body = held[0]
        self.assertEqual((status, headers.get("x-origin-name")), (200, "a"),
                         "the request in flight kept its server")
        self.assertTrue(body.startswith(b"GET /held?gate=a n=1\n"), body)
        poll(lambda: f"upstream servers removed: {HOST}:{a_port}" in self.error_log(),
             "a's removal in the error log")

        # A server whose name does not resolve fails the whole reload: b stays, alone.
        self.write("proxy.toml", f'upstream = ["{HOST}:{a_port}", "no-such-host.invalid:80"]\n'
                                 "client-timeout = 300\n" + log)
        self.reload()
        # The error log is written behind the reload's READY=1.
        refused = poll(lambda: [line for line in self.error_log().splitlines() if
                                "reload: cannot resolve the upstream host 'no-such-host.invalid'"
                                in line], "the reason in the error log")
        self.assertIn("[error]", refused[0])
        self.assertTrue(refused[0].endswith("; the running settings are kept"), refused[0])
        for i in range(4):
            status, headers, _ = get(self.port, f"/kept/{i}?delay=500")
            self.assertEqual((status, headers.get("x-origin-name")), (200, "b"),
                             "neither the servers nor the time-out changed")
        self.assertNotIn("/kept/", " ".join(self.counts(a_port)))
        for user in ("alice", "bob"):
            status, headers, body = get(self.port, f"/user/{user}", {"Cookie": f"u={user}"})
            self.assertEqual((status, headers.get("x-origin-name")), (200, "b"))
            self.assertTrue(body.startswith(f"GET /user/{user} n=1\n".encode()), body)


    def test_a_reload_turns_the_health_checks_on_and_off(self):
        with socket.socket() as s:
            s.bind((HOST, 0))
            dead = s.getsockname()[1]  # nothing listens there once this closes
        b_port = self.named_origin("b")
        servers = f'upstream = ["{HOST}:{dead}", "{HOST}:{b_port}"]\n'
        config = self.write("proxy.toml", servers)
        self.start_proxy(config, "--listen", f"{HOST}:0", "--admin-listen", f"{HOST}:0")
        admin = int(self.proxy.stdout.readline().rsplit(":", 1)[1])

        def up():
            body = get(admin, "/metrics")[2].decode()
            return re.search(rf'^inflight_proxy_origin_up{{server="{HOST}:{dead}"}} (\d)$',
                             body, re.M).group(1)

        self.assertEqual(up(), "1", "no request and no check has found it dead")
        checks = ('health-check-path = "/health"\nhealth-check-interval = 100\n'
                  "health-check-fall = 1\n")
        for text, state, what in ((checks, "0", "taken out by the checks"),
                                  ("", "1", "no longer held down by checks that are off")):
            self.write("proxy.toml", servers + text)
            self.reload()
            poll(lambda: up() == state, f"the dead server {what}")
        self.assertTrue(any(line.endswith(" /health") for line in self.counts(b_port)),
                        "b was checked too")
        for user in ("alice", "bob"):
            status, headers, body = get(self.port, f"/user/{user}", {"Cookie": f"u={user}"})
            self.assertEqual((status, headers.get("x-origin-name")), (200, "b"))
            self.assertTrue(body.startswith(f"GET /user/{user} n=1\n".encode()), body)


class RestartTest(Lifecycle):
    RESTARTS = 10
    RELOADS = 10

    def test_a_new_proxy_starts_beside_the_old_one_on_its_port(self):
        upstream = ["--upstream", f"{HOST}:{self.origin_port}", "--threads", "2"]
        old, port = start([PROXY, "--listen", f"{HOST}:0", *upstream])
        new, new_port = start([PROXY, "--listen", f"{HOST}:{port}", *upstream])
        self.addCleanup(self.close, new)
        self.assertEqual(new_port, port)
        self.close(old)
        status, _, body = get(port, "/beside")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"GET /beside n=1\n"))

    def test_restarts_and_reloads_under_load_refuse_and_reset_nothing(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind((HOST, 0))
        listener.listen(128)
        port = listener.getsockname()[1]
        config = self.write("proxy.toml", f'upstream = "{HOST}:{self.origin_port}"\n'
                                          "threads = 2\nno-access-log = true\n")
        generation = [0]

        def launch():
            generation[0] += 1
            notes = self.notifications(f"notify-{generation[0]}")
            process = self.spawn([sys.executable, "-c", LAUNCH, str(listener.fileno()), PROXY,
                                  "--config", config], notes, pass_fds=[listener.fileno()])
            self.assertEqual(self.read_port(process), port)
            notes.wait_for("READY=1")
            return process, notes

        failures, answered = [], [0, 0]
        stop_clients = threading.Event()

        def client(index, keep_alive):
            connection = http.client.HTTPConnection(HOST, port, timeout=WAIT_SECONDS)
            n = 0
            while not stop_clients.is_set():
                target = f"/c{index}/{n}"
                try:
                    if not keep_alive:
                        connection = http.client.HTTPConnection(HOST, port, timeout=WAIT_SECONDS)
                    connection.request("GET", target)
                    response = connection.getresponse()
                    body = response.read()
                    if response.status != 200 or not body.startswith(f"GET {target} n=1\n".encode()):
                        failures.append((target, response.status, body[:80]))
                except (OSError, http.client.HTTPException) as e:
                    failures.append((target, repr(e)))
                    connection.close()
                if not keep_alive:
                    connection.close()
                answered[keep_alive] += 1
                n += 1
            connection.close()

        old, old_notes = launch()
        readies = 1  # what the running process has said READY=1 so far
        clients = [threading.Thread(target=client, args=(i, i % 2 == 1)) for i in range(4)]
        for t in clients:
            t.start()
        try:
            for i in range(max(self.RESTARTS, self.RELOADS)):
                if i < self.RELOADS:
                    before = sum(answered)
                    old.send_signal(signal.SIGHUP)
                    readies += 1
                    old_notes.wait_for("READY=1", readies)
                    poll(lambda: sum(answered) > before, "answers after the reload")
                if i < self.RESTARTS:
                    before = sum(answered)
                    new, new_notes = launch()
                    old.send_signal(signal.SIGTERM)
                    old_notes.wait_for("STOPPING=1")
                    self.assertEqual(old.wait(WAIT_SECONDS), 0)
                    old.stdout.close()
                    old.stderr.close()
                    old, old_notes, readies = new, new_notes, 1
                    poll(lambda: sum(answered) > before + 4, "answers after the restart")
        finally:
            stop_clients.set()
            for t in clients:
                t.join(WAIT_SECONDS)
            self.close(old)
        self.assertEqual(failures, [])
        self.assertGreater(answered[0], 0)
        self.assertGreater(answered[1], 0)


if __name__ == "__main__":
    unittest.main()
