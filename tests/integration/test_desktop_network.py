"""The real desktop client on a virtual display against the real server when the network
between them misbehaves: through Debian's nginx at a sub-path in plain HTTP (chunked
answers), an outage of the world behind it (nginx answers 502), a restart of the server
without a proxy, and a full world. The status line is read off the window's pixels by
tesseract; the client's and the server's logs say what happened. Run with Debian's
python3."""

import select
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


class Gate:
    """A TCP relay on 127.0.0.1 in front of a server's port that passes the bytes both ways
    unchanged (the client speaks to the server itself, no proxy between), opened and shut
    by the test as the server's own port would be. Armed with hold_after_refusal, once the
    server has closed a connection without a byte of answer the connections that follow
    wait until release(), so that what the client shows meanwhile can be seen."""

    def __init__(self, testcase, target_port):
        self.target = target_port
        self.port = it.free_port()
        self.listener = None
        self.active = 0
        self.lock = threading.Lock()
        self.hold_after_refusal = False
        self.refused = threading.Event()
        self.held = threading.Event()
        self.released = threading.Event()
        testcase.addCleanup(self.close)
        testcase.addCleanup(self.released.set)

    def open(self, hold_after_refusal=False):
        self.hold_after_refusal = hold_after_refusal
        self.refused.clear()
        self.listener = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self.accept, args=(self.listener,), daemon=True).start()

    def close(self):
        """Shuts the port; the connections under way end as they would."""
        if self.listener is not None:
            # A close alone leaves the port listening while accept() waits on it.
            self.listener.shutdown(socket.SHUT_RDWR)
            self.listener.close()
            self.listener = None

    def idle(self):
        with self.lock:
            return self.active == 0

    def release(self):
        self.released.set()

    def accept(self, listener):
        while True:
            try:
                peer, _ = listener.accept()
            except OSError:
                return  # shut
            with self.lock:
                self.active += 1
            threading.Thread(target=self.relay, args=(peer,), daemon=True).start()

    def relay(self, peer):
        try:
            with peer:
                if self.hold_after_refusal and self.refused.is_set():
                    self.held.set()
                    self.released.wait(120)
                with socket.create_connection(("127.0.0.1", self.target), timeout=30) as upstream:
                    self.pump(peer, upstream)
        except OSError:
            pass  # a peer gone: the client sees its connection end
        finally:
            with self.lock:
                self.active -= 1

    def pump(self, peer, upstream):
        answered = False
        while True:
            readable, _, _ = select.select([peer, upstream], [], [], 60)
            if not readable:
                return
            for side in readable:
                data = side.recv(65536)
                if side is peer:
                    if not data:
                        return
                    upstream.sendall(data)
                elif data:
                    answered = True
                    peer.sendall(data)
                else:
                    if not answered:
                        self.refused.set()  # before the client hears of it
                    return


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
        client.window, client.menubar = desktop.started_window(self.display, client)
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
        # nginx passes the world's answers on chunked.
        self.assertIn('"POST /game/login/0 HTTP/1.1" 200', self.access_log(proxy))
        head = it.raw_request(proxy.http_port, b"GET /game/ HTTP/1.1\r\nHost: game\r\nConnection: close\r\n\r\n")
        self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", head.partition(b"\r\n\r\n")[0] + b"\r\n")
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


class Restart(DesktopCase):
    """The server restarted without a proxy: the client sees the new world's answers,
    notices that the server has forgotten it, logs in again and plays on."""

    def start(self, sessions, update_interval="1000"):
        """A server with that "sessions" setting behind a gate, a client through the gate
        (polling every update_interval ms) logged in as Ann (user 1)."""
        self.server_port = it.free_port()
        self.settings = {"sessions": sessions}
        self.server = world(self, self.server_port, self.settings)
        self.gate = Gate(self, self.server_port)
        self.gate.open()
        client = self.start_client(f"http://127.0.0.1:{self.gate.port}/", updateinterval=update_interval)
        self.log_in(client, "Ann")
        self.assert_logged(self.server, '"Ann" (1) logged in')
        self.assert_status(client, "playing as Ann")
        # The client has applied its first snapshot, which gave it its own colour: only
        # then does it know its own square (a server restarted before it would hand it
        # another player's square as its first).
        watcher = desktop.Player(self.server_port, "Eve")
        self.assertTrue(watcher.wait_for(lambda: (1, "x") in watcher.headers and 1 in watcher.pictures))
        centre = desktop.cell_centre(*watcher.position(1), client.menubar)
        # Eve, the later arrival, shows where she landed on Ann's cell.
        colours = {desktop.colour_of(watcher.pictures[uid]) for uid in (1, watcher.id)
                   if watcher.position(uid) == watcher.position(1)}
        self.assertTrue(it.wait_until(lambda: desktop.pixel(self.display.screenshot(client.window), *centre) in colours,
                                      step=0.1), "the client does not show its square")
        return client

    def restart(self, client, hold_after_refusal=False):
        """The server stops and starts again, and Bob logs in first, taking user 1; the
        client, meanwhile refused at the port, reaches the new world after that. Returns
        Bob, who watches the world."""
        self.gate.close()
        self.assertTrue(it.wait_until(self.gate.idle), "the client's requests under way did not end")
        self.server.process.send_signal(signal.SIGKILL)
        self.server.process.wait()
        self.assert_status(client, "not answering")
        self.server = world(self, self.server_port, self.settings)
        bob = desktop.Player(self.server_port, "Bob")
        self.assertEqual(bob.id, 1)
        self.gate.open(hold_after_refusal)
        return bob

    def test_without_sessions_the_player_who_took_our_id_is_noticed(self):
        client = self.start("0")
        bob = self.restart(client)
        # The client's first poll takes Bob's snapshot, in which user 1 has Bob's colour.
        self.assertTrue(it.wait_until(lambda: '"Ann" (2) logged in' in self.server.log_lines()),
                        f"server {self.server.log_lines()[-5:]}, client {client.log_lines()[-10:]}")
        signs = [line for line in client.log_lines() if line.startswith("the server's snapshot shows area type 1 in")]
        self.assertEqual(len(signs), 1, client.log_lines())
        self.assertTrue(signs[0].endswith(': it has forgotten user 1; logging in again as "Ann"'), signs[0])
        self.assert_status(client, "playing as Ann")

        # Ann's own square, user 2, is the one framed; away from the edges and from Bob.
        self.assertTrue(bob.wait_for(lambda: {(1, "x"), (2, "x")} <= set(bob.headers) and 2 in bob.pictures))
        x, y = bob.position(2)
        bob.walk_to(2, (min(max(x, 1), desktop.AREA - 2), min(max(y, 1), desktop.AREA - 2)))
        bob.take_apart([2, 1])
        ann = bob.position(2)
        inside = desktop.colour_of(bob.pictures[2])
        frame = (255, 255, 255) if desktop.grey(inside) < 128 else (0, 0, 0)

        def framed():
            shot = self.display.screenshot(client.window)
            return (desktop.pixel(shot, *desktop.cell_corner(*ann, client.menubar)) == frame
                    and desktop.pixel(shot, *desktop.cell_centre(*ann, client.menubar)) == inside)

        self.assertTrue(it.wait_until(framed, step=0.1), f"Ann's square at {ann} is not framed: {bob.pictures}")
        self.assert_a_key_moves(client, bob, 2)

    def test_with_sessions_the_first_refused_request_is_the_sign(self):
        # The held login's answer deadline is ten update intervals: 30 s, time enough to
        # read the status line on a loaded machine.
        client = self.start("1", update_interval="3000")
        self.restart(client, hold_after_refusal=True)
        # The client's first request carries the old login's cookie for user 1, Bob's now:
        # refused; the login that follows waits at the gate while the status line is read.
        self.assertTrue(self.gate.held.wait(60), client.log_lines()[-10:])
        self.assert_status(client, "logging in again as Ann")
        self.assertEqual(len(refusals(self.server)), 1, self.server.log_lines())
        self.assertIn("with a session cookie that is not theirs", refusals(self.server)[0])
        self.gate.release()
        self.assert_logged(self.server, '"Ann" (2) logged in')
        self.assertFalse([line for line in client.log_lines() if "ends unanswered" in line],
                         f"the login held at the gate ran out of time: {client.log_lines()}")
        self.assert_status(client, "playing as Ann")
        self.assert_a_key_moves(client, desktop.Player(self.server_port, "Cat"), 2)
        self.assertEqual(len(refusals(self.server)), 1, self.server.log_lines())


class FullWorld(DesktopCase):
    """A world of one player ("maxusers" 1): a second player is told the world is full and
    gets in by itself once the first has left."""

    def test_the_second_player_waits_and_then_plays(self):
        port = it.free_port()
        server = world(self, port, {"maxusers": "1"})
        url = f"http://127.0.0.1:{port}/"
        first = self.start_client(url, windowleft="0", windowtop="0")
        second = self.start_client(url, windowleft="500", windowtop="0")
        self.log_in(first, "Ann")
        self.assert_logged(server, '"Ann" (1) logged in')
        self.log_in(second, "Cat")
        self.assert_status(second, "the world is full (1 players), trying again in")
        full = "the world is full (1 players): the login is tried again every 10 s"
        self.assertTrue(it.wait_until(lambda: full in second.log_lines()), second.log_lines())
        self.log_out(first, server, '"Ann" (1) logged out')
        self.assert_logged(server, '"Cat" (2) logged in')
        self.assert_status(second, "playing as Cat")
        self.assertEqual(second.log_lines().count(full), 1, second.log_lines())
        # The world is full again: Cat's move shows in the server's log of the rules.
        self.display.press(second.window, "Right")
        self.assert_logged(server, "(2) moved (3)")


if __name__ == "__main__":
    unittest.main()
