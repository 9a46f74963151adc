"""The real desktop client on a virtual display against the real server when the network
between them misbehaves: through Debian's nginx at a sub-path in plain HTTP (chunked
answers), an outage of the world behind it (nginx answers 502), a restart of the server
without a proxy, and a full world. The status line is read off the window's pixels by
tesseract; the client's and the server's logs say what happened. Run with Debian's
python3."""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import tavvik_desktop as desktop
import tavvik_it as it
import tavvik_nginx as tn

HAVE_OCR = shutil.which("tesseract") is not None
# A data request the client sends this long after its last data answer finds a snapshot
# on a server that still knows the user (client::SnapshotDueAfterPeriods periods of 5 s):
# an outage longer than that makes the first answer of a restarted server the sign.
SNAPSHOT_DUE_S = 10


def status_text(display, window, menubar):
    """The client's status line as tesseract reads it: the strip under the client area,
    grey and four times larger."""
    width, height = display.geometry(window)
    top = menubar + desktop.CLIENT_HEIGHT
    png = display.tool("import", "-window", str(window), "-crop", f"{width}x{height - top}+0+{top}", "+repage",
                       "-resize", "400%", "-colorspace", "gray", "png:-").stdout
    return subprocess.run(["tesseract", "stdin", "stdout", "--psm", "7"], input=png, capture_output=True,
                          timeout=60, check=True).stdout.decode(errors="replace").strip()


def world(testcase, port, settings):
    """The real server on that port, ready."""
    server = it.GameServer(testcase, {"serverport": str(port), **settings}).wait_ready()
    server.port = port
    return server


def refusals(server):
    """The server's log lines of requests it closed unanswered."""
    return [line for line in server.log_lines() if line.startswith("ERROR: client ")]


@unittest.skipUnless(desktop.HAVE_X and HAVE_OCR, "needs Xvfb, xdotool, ImageMagick and tesseract")
class DesktopCase(unittest.TestCase):
    """A virtual display and helpers for desktop clients on it."""

    def setUp(self):
        self.display = desktop.VirtualDisplay()
        self.addCleanup(self.display.stop)

    def start_client(self, url, **settings):
        """A desktop client for the server URL on the display, its window drawn."""
        client = it.ProgramFolder(desktop.CLIENT, {"serverurl": url, **settings})
        self.addCleanup(client.cleanup)
        client.start(env=self.display.env())
        self.addCleanup(client.stop)
        pid = str(client.process.pid)
        found = []

        def shown():
            found[:] = self.display.tool("xdotool", "search", "--all", "--onlyvisible", "--pid", pid, "--name",
                                         f"^{desktop.TITLE}$", check=False).stdout.split()
            return bool(found)

        if not it.wait_until(shown):
            self.fail(f"the client's window did not appear: {desktop.client_state(self.display, client)}")
        client.window = int(found[0])
        self.assertTrue(it.wait_until(lambda: "ready" in client.log_lines()), client.log_lines())
        measured = []

        def drawn():
            measured[:] = [desktop.menubar_height(self.display.screenshot(client.window))]
            return measured[0] is not None

        self.assertTrue(it.wait_until(drawn, step=0.1), "the window was not drawn")
        client.menubar = measured[0]
        return client

    def log_in(self, client, nickname):
        self.display.log_in(client.window, client.menubar, nickname)

    def log_out(self, client, server, line):
        self.display.open_menu_item(client.window, client.menubar, 1)
        self.assert_logged(server, line)
        self.assertTrue(it.wait_until(lambda: "logged out" in client.log_lines()), client.log_lines()[-10:])

    def assert_status(self, client, *words, timeout=30):
        """The status line comes to hold every one of the words."""
        seen = []

        def shows():
            seen[:] = [status_text(self.display, client.window, client.menubar)]
            return all(word in seen[0] for word in words)

        self.assertTrue(it.wait_until(shows, timeout, step=0.2),
                        f"the status line reads {seen[0]!r}, not {words}; log {client.log_lines()[-10:]}")

    def assert_logged(self, server, line, timeout=30):
        self.assertTrue(it.wait_until(lambda: line in server.log_lines(), timeout),
                        f"no {line!r} in the server's log: {server.log_lines()[-20:]}")

    def assert_a_key_moves(self, client, player, type_id):
        """The client's square (area type type_id) moves one cell at a key press, as the
        other player sees on the server."""
        self.assertTrue(player.wait_for(lambda: (type_id, "x") in player.headers), player.headers)
        x, y = player.position(type_id)
        key, step = ("Right", 1) if x < desktop.AREA - 1 else ("Left", -1)
        self.display.press(client.window, key)
        self.assertTrue(player.wait_for(lambda: player.position(type_id) == (x + step, y)),
                        f"{player.headers}; client log {client.log_lines()[-10:]}")


@unittest.skipUnless(tn.HAVE_NGINX, "needs nginx and openssl")
class ThroughTheProxy(DesktopCase):
    """The desktop client at http://<nginx>/game/ with the world behind the repository's
    recipe: it plays on chunked answers, and after the world has stopped (nginx answers
    502 meanwhile) and started again it plays again by itself."""

    SESSIONS = "0"

    def test_plays_then_rides_out_an_outage_of_the_world(self):
        port = it.free_port()
        settings = {"serverpath": "/game/", "listenaddress": "127.0.0.1", "trustedproxies": "127.0.0.1",
                    "sessions": self.SESSIONS}
        server = world(self, port, settings)
        proxy = tn.Nginx(self, tn.TestCA(self), {"/game/": port}, plain_http=True)
        client = self.start_client(proxy.url("/game/", scheme="http"))
        self.log_in(client, "Ann")
        self.assert_logged(server, '"Ann" (1) logged in')
        self.assertTrue(it.wait_until(lambda: "logged in" in client.log_lines()), client.log_lines()[-10:])
        self.assert_status(client, "playing as Ann")
        # The world's answers reached the client chunked.
        self.assertIn('"POST /game/login/0 HTTP/1.1" 200', self.access_log(proxy))
        watcher = desktop.Player(port, "Bob", "/game/")  # straight to the server, past the proxy
        self.assert_a_key_moves(client, watcher, 1)

        # The world stops: every request of the client gets nginx's 502.
        before = len(client.log_lines())
        server.process.send_signal(signal.SIGKILL)
        server.process.wait()
        stopped = time.monotonic()
        self.assert_status(client, "not answering")
        bad_gateway = '" 502 '
        self.assertTrue(it.wait_until(lambda: self.access_log(proxy).count(bad_gateway) >= 4),
                        self.access_log(proxy)[-2000:])
        self.assert_status(client, "not answering")
        outage = desktop.log_since(client, before)
        self.assertEqual(len([line for line in outage if "502" in line]), 1, outage)
        self.assertFalse([line for line in outage if line.startswith("ERROR")], outage)

        # The world starts again, empty, after an outage longer than a snapshot is due in:
        # the client's first request is answered without one (the world no longer knows
        # user 1), and at that answer it logs in again.
        time.sleep(max(0.0, stopped + SNAPSHOT_DUE_S + 1 - time.monotonic()))
        server = world(self, port, settings)
        self.assert_logged(server, '"Ann" (1) logged in', timeout=60)
        log = server.log_lines()
        self.assertEqual(log[:log.index('"Ann" (1) logged in')].count("ERROR: no changes set"), 1, log)
        self.assertEqual(len([line for line in client.log_lines()
                              if line.startswith("no snapshot in the server's first answer after ")]), 1,
                         client.log_lines())
        self.assert_status(client, "playing as Ann")
        self.assert_a_key_moves(client, desktop.Player(port, "Bob", "/game/"), 1)
        self.log_out(client, server, '"Ann" (1) logged out')

    @staticmethod
    def access_log(proxy):
        with open(proxy.path("access.log")) as f:
            return f.read()


class ThroughTheProxyWithSessions(ThroughTheProxy):
    SESSIONS = "1"


if __name__ == "__main__":
    unittest.main()
