"""`brelm serve` and `brelm web` driven as a spawner drives them: the ready
line, the stdin lifetime protocol, the ways the server stops (signals, a
second interrupt, POST /shutdown, a drain held past its deadline), the
start-ups that must fail before any ready line, and the notice on a
terminal.

Run by ctest as `/usr/bin/python3 serve_lifecycle_test.py BRELM [-k NAME]`.
Every wait is bounded only against a hang; nothing depends on timing
except the graceful deadline of the server itself (5 s), which the two
held-drain cases wait out.
"""

import json
import os
import pty
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BRELM = None  # set from the command line
HANG = 60  # seconds: only a hung server trips this
KEYS = ["event", "host", "pid", "port", "token", "url", "version"]
# The built-in presets that name a public endpoint, as (id, name, api): the
# test home overrides each by one of the same id on a closed loopback port,
# so the start-up model fetch of their routes asks no outside host.
PUBLIC_PRESETS = [
    ("openai", "OpenAI", "openai-completions"),
    ("anthropic", "Anthropic", "anthropic-messages"),
    ("openrouter", "OpenRouter", "openai-completions"),
    ("deepseek", "DeepSeek", "openai-completions"),
]


def write_loopback_presets(home):
    folder = os.path.join(home, "presets", "llm")
    os.makedirs(folder, exist_ok=True)
    for preset_id, name, api in PUBLIC_PRESETS:
        channel = {"id": "api", "label": "API", "base_url": "http://127.0.0.1:1",
                   "supported_auth": ["api_key_env"], "default_auth": "api_key_env"}
        with open(os.path.join(folder, preset_id + ".json"), "w") as f:
            json.dump({"id": preset_id, "name": name, "api": api, "channels": [channel]}, f)

# The control lines of the stdin lifetime: those that stop the server and
# those it ignores.
SHUTDOWN_LINES = [
    b'{"type":"shutdown"}\n',
    b' \t{"type":"shutdown"} \r\n',
    b'{"type":"shutdown","extra":1}\n',
    b'["shutdown"]\n',
    b'{"type":"shutdown"}',  # the last line, no line feed, then end of input
]
IGNORED_LINES = [
    b'{"type":"Shutdown"}\n',
    b'{"type":"restart"}\n',
    b'{"type":5}\n',
    b"shutdown\n",
    b"{}\n",
    b'{"type":"shutdown"}x\n',
    b"\n",
    b"x" * 70000 + b"\n",  # past the reader's cap: one oversized line
]


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def no_proxy_opener():
    return urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect)


class Serve:
    """One brelm server in a throw-away home, stdout piped (or a pty)."""

    def __init__(self, case, args, subcommand="serve", stdin_pipe=False, pty_out=False, expect_ready=True):
        self.home = tempfile.mkdtemp(dir=case.tmp)
        write_loopback_presets(self.home)
        self.err_path = os.path.join(self.home, "stderr")
        self.err_file = open(self.err_path, "wb")
        self.master = None
        out = subprocess.PIPE
        if pty_out:
            self.master, slave = pty.openpty()
            out = slave
        env = dict(os.environ)
        env.pop("Y_LORN_HOME", None)
        env["NO_COLOR"] = "1"
        cmd = [BRELM, "--home", self.home, "--workspace", case.tmp, "--log-filter", "info", subcommand]
        cmd += ["--port", "0"] if "--port" not in args else []
        self.proc = subprocess.Popen(
            cmd + args,
            stdin=subprocess.PIPE if stdin_pipe else subprocess.DEVNULL,
            stdout=out,
            stderr=self.err_file,
            env=env,
        )
        if pty_out:
            os.close(slave)
        self.ready = None
        self.line = b""
        if expect_ready and not pty_out:
            self.line = self._read_line()
            self.ready = json.loads(self.line, object_pairs_hook=list)

    def _read_line(self):
        got = b""
        deadline = time.monotonic() + HANG
        fd = self.proc.stdout.fileno()
        while not got.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no ready line; stderr:\n" + self.err())
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("stdout ended before the ready line; stderr:\n" + self.err())
            got += chunk
        return got

    def value(self, key):
        return dict(self.ready)[key]

    def base(self):
        return "http://%s:%d" % (self.value("host"), self.value("port"))

    def request(self, method, path, headers=None, body=None, with_headers=False):
        req = urllib.request.Request(self.base() + path, method=method, data=body, headers=headers or {})
        try:
            with no_proxy_opener().open(req, timeout=HANG) as r:
                got = r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            got = e.code, e.read(), e.headers
        return got if with_headers else got[:2]

    def held_request(self):
        """A request whose body never comes: busy until the server's own
        body timeout (30 s), past the 5 s deadline. Its handler has started
        once the server answers the head's Expect with 100 Continue."""
        s = socket.create_connection((self.value("host"), self.value("port")), timeout=HANG)
        head = (
            "POST /api/rpc HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Bearer %s\r\n"
            "Content-Type: application/json\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n"
            % (self.value("host"), self.value("port"), self.value("token"))
        )
        s.sendall(head.encode())
        got = b""
        while b"100 Continue" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise AssertionError("no 100 Continue: %r" % got)
            got += chunk
        return s

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_err(self, text):
        deadline = time.monotonic() + HANG
        while text not in self.err():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("never logged %r; stderr:\n%s" % (text, self.err()))
            time.sleep(0.01)

    def wait(self):
        try:
            status = self.proc.wait(timeout=HANG)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("server did not exit; stderr:\n" + self.err())
        self.err_file.close()
        return status

    def rest_of_stdout(self):
        return self.proc.stdout.read() if self.proc.stdout else b""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.master is not None:
            os.close(self.master)
        for s in (self.proc.stdin, self.proc.stdout):
            if s:
                s.close()
        self.err_file.close()


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.tmp = self._dir.name
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()
        self._dir.cleanup()

    def serve(self, *args, **kw):
        s = Serve(self, list(args), **kw)
        self.servers.append(s)
        return s

    def assert_clean_exit(self, s, trigger):
        self.assertEqual(s.wait(), 0, s.err())
        err = s.err()
        self.assertIn(trigger, err)
        self.assertIn("server shut down cleanly", err)
        self.assertEqual(s.rest_of_stdout(), b"")

    def test_ready_line_keys_port_and_url(self):
        s = self.serve("--lifetime-stdin", stdin_pipe=True)
        self.assertTrue(s.line.endswith(b"}\n") and b" " not in s.line, s.line)
        self.assertEqual([k for k, _ in s.ready], KEYS)
        self.assertEqual(s.value("event"), "ready")
        self.assertEqual(s.value("host"), "127.0.0.1")
        self.assertEqual(s.value("pid"), s.proc.pid)
        self.assertGreater(s.value("port"), 0)
        token = s.value("token")
        self.assertTrue(token)
        self.assertEqual(s.value("url"), s.base() + "/?token=" + token)
        self.assertEqual(s.request("GET", "/health")[0], 200)
        s.proc.stdin.close()
        self.assert_clean_exit(s, "ParentGone")

    def test_control_lines_that_stop_the_server(self):
        for line in SHUTDOWN_LINES:
            with self.subTest(line=line):
                s = self.serve("--lifetime-stdin", stdin_pipe=True)
                s.proc.stdin.write(line)
                s.proc.stdin.flush()
                if not line.endswith(b"\n"):
                    s.proc.stdin.close()
                self.assert_clean_exit(s, "StdinShutdownMessage")

    def test_ignored_control_lines_then_end_of_input(self):
        s = self.serve("--lifetime-stdin", stdin_pipe=True)
        for line in IGNORED_LINES:
            s.proc.stdin.write(line)
        s.proc.stdin.flush()
        s.proc.stdin.close()
        # Had any line stopped it, the reason would be the message.
        self.assert_clean_exit(s, "ParentGone")
        self.assertNotIn("StdinShutdownMessage", s.err())

    def test_end_of_input_stops_the_server_whatever_connections_are_open(self):
        import asyncio
        import websockets  # Debian's python3-websockets

        # A spawner killed outright leaves its connection counted for a
        # moment: the end of its input still stops the server at once.
        async def scenario():
            s = self.serve("--lifetime-stdin", stdin_pipe=True)
            uri = "ws://%s:%d/api/mux?token=%s" % (s.value("host"), s.value("port"), s.value("token"))
            async with websockets.connect(uri, open_timeout=HANG):
                s.proc.stdin.close()
                self.assert_clean_exit(s, "ParentGone")

        asyncio.run(scenario())

    def test_interrupt_terminate_and_hangup_stop_cleanly(self):
        for sig, line in [(signal.SIGINT, "received SIGINT"), (signal.SIGTERM, "received SIGTERM"),
                          (signal.SIGHUP, "received SIGHUP")]:
            with self.subTest(sig=sig):
                s = self.serve()
                s.proc.send_signal(sig)
                self.assert_clean_exit(s, line)

    def test_post_shutdown_stops_cleanly(self):
        s = self.serve()
        body = json.dumps({"token": s.value("token")}).encode()
        status, reply = s.request("POST", "/shutdown", headers={"Content-Type": "application/json"}, body=body)
        self.assertEqual(status, 200, reply)
        self.assert_clean_exit(s, "received HTTP /shutdown, shutting down")

    def test_terminate_then_interrupt_forces_the_exit(self):
        s = self.serve()
        held = s.held_request()
        s.proc.send_signal(signal.SIGTERM)
        s.wait_for_err("shutdown in progress — press Ctrl-C again to force quit")
        s.proc.send_signal(signal.SIGINT)
        self.assertEqual(s.wait(), 130, s.err())
        self.assertIn("second interrupt — forcing immediate exit", s.err())
        self.assertNotIn("server shut down cleanly", s.err())
        held.close()

    def test_a_second_hangup_forces_nothing(self):
        # A closed terminal may hang up twice: the stop stays the orderly
        # one, here ended by its own deadline.
        s = self.serve()
        held = s.held_request()
        s.proc.send_signal(signal.SIGHUP)
        s.wait_for_err("shutdown in progress — press Ctrl-C again to force quit")
        s.proc.send_signal(signal.SIGHUP)
        self.assertEqual(s.wait(), 1, s.err())
        self.assertIn("graceful shutdown deadline exceeded — forcing exit", s.err())
        self.assertNotIn("second interrupt", s.err())
        held.close()

    def test_a_request_held_past_the_deadline_forces_exit_1(self):
        s = self.serve()
        held = s.held_request()
        s.proc.send_signal(signal.SIGINT)
        self.assertEqual(s.wait(), 1, s.err())
        self.assertIn("graceful shutdown deadline exceeded — forcing exit", s.err())
        held.close()

    def test_start_ups_that_fail_before_the_ready_line(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = str(taken.getsockname()[1])
        cases = [
            ("port in use", ["--port", port], "failed to bind server"),
            ("host name", ["--host", "localhost"], "invalid address"),
            ("CORS without origins", ["--cors", "true"], "invalid server config"),
            # Without credentials the server stays on this machine: a bind
            # it will not make fails as a bind does.
            ("no-auth on all interfaces", ["--no-auth", "--host", "0.0.0.0"],
             "Y-Lorn: failed to bind server: --no-auth requires a loopback host\n"),
            # A GUI build is for `web`; `serve` says so rather than leave it
            # unserved.
            ("GUI build given to serve", ["--dist-dir", self.tmp],
             "Y-Lorn: --dist-dir is for `brelm web`; `brelm serve` serves no web GUI\n"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                s = self.serve(*args, expect_ready=False)
                self.assertEqual(s.wait(), 1, s.err())
                self.assertEqual(s.rest_of_stdout(), b"")
                self.assertIn(text, s.err())
        taken.close()

    def test_a_terminal_on_stdout_gets_the_notice_on_stderr(self):
        for sub, kind, args in [("serve", "server", []), ("web", "web GUI", ["--dist-dir", self.gui_build()])]:
            with self.subTest(sub):
                s = self.serve(*args, subcommand=sub, pty_out=True, expect_ready=False)
                s.wait_for_err("Y-Lorn %s ready: http://127.0.0.1:" % kind)
                self.assertIn("/?token=", s.err())
                s.proc.send_signal(signal.SIGINT)
                self.assertEqual(s.wait(), 0, s.err())
                # Nothing went to the terminal (its end reads as EIO once
                # the server has gone).
                written = b""
                try:
                    while select.select([s.master], [], [], 0)[0]:
                        chunk = os.read(s.master, 4096)
                        if not chunk:
                            break
                        written += chunk
                except OSError:
                    pass
                self.assertEqual(written, b"")

    def gui_build(self):
        build = os.path.join(self.tmp, "dist")
        os.makedirs(build, exist_ok=True)
        with open(os.path.join(build, "index.html"), "w") as f:
            f.write("<title>gui build</title>")
        return build

    def test_web_refuses_each_bad_dist_dir_with_its_text(self):
        no_index = os.path.join(self.tmp, "empty")
        os.makedirs(no_index)
        index_dir = os.path.join(self.tmp, "index-is-a-dir")
        os.makedirs(os.path.join(index_dir, "index.html"))
        a_file = os.path.join(self.tmp, "file")
        open(a_file, "w").close()
        missing = os.path.join(self.tmp, "missing")
        cases = [
            ([], "this build carries no web GUI — pass --dist-dir with the folder of a web GUI "
                 "build (the one holding its index.html); for a session in the terminal, run "
                 "`brelm tui`"),
            (["--dist-dir", missing], "--dist-dir %s: not a directory" % missing),
            (["--dist-dir", a_file], "--dist-dir %s: not a directory" % a_file),
            (["--dist-dir", no_index], "--dist-dir %s: no index.html (not a build output?)" % no_index),
            (["--dist-dir", index_dir], "--dist-dir %s: no index.html (not a build output?)" % index_dir),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                s = self.serve(*args, subcommand="web", expect_ready=False)
                self.assertEqual(s.wait(), 1, s.err())
                self.assertEqual(s.rest_of_stdout(), b"")
                self.assertTrue(s.err().endswith("Y-Lorn: " + text + "\n"), s.err())

    def test_web_serves_the_build_through_a_link(self):
        link = os.path.join(self.tmp, "link")
        os.symlink(self.gui_build(), link)
        s = self.serve("--dist-dir", link, subcommand="web")
        self.assertIn("web mode: serving web GUI", s.err())
        # The launch URL of the ready line sets the cookie that opens the GUI.
        status, _, headers = s.request("GET", "/?token=" + s.value("token"), with_headers=True)
        self.assertEqual(status, 302)
        cookie = headers["Set-Cookie"].split(";")[0]
        status, body = s.request("GET", "/", headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertIn(b"gui build", body)
        # Without the cookie every path of the GUI answers the refusal.
        for path in ["/", "/index.html", "/settings/profile"]:
            with self.subTest(path=path):
                status, body = s.request("GET", path)
                self.assertEqual(status, 401)
                self.assertEqual(body, b"Y-Lorn authentication required; reopen the URL printed by Y-Lorn.\n")
        status, _, headers = s.request("GET", "/index.html", headers={"Cookie": cookie}, with_headers=True)
        self.assertEqual(status, 200)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        s.proc.send_signal(signal.SIGINT)
        self.assert_clean_exit(s, "received SIGINT")

    def test_run_creates_no_auth_secret(self):
        home = os.path.join(self.tmp, "run-home")
        env = dict(os.environ, NO_COLOR="1")
        env.pop("Y_LORN_HOME", None)
        subprocess.run(
            [BRELM, "--home", home, "--workspace", self.tmp, "run", "hello"],
            stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=HANG,
        )
        self.assertTrue(os.path.isdir(home))
        self.assertFalse(os.path.exists(os.path.join(home, "auth-secret")))


if __name__ == "__main__":
    BRELM = sys.argv.pop(1)
    unittest.main()
