"""Hosted worlds: the real servers behind Debian's nginx running the repository's recipe
(TLS with a test CA, one sub-path per world), reached by raw peers over TLS, by headless
chromium and by the desktop client with an https:// server URL. Run with Debian's python3,
which has selenium."""

import os
import unittest

import tavvik_desktop as desktop
import tavvik_it as it
import tavvik_nginx as tn
import test_browser as browser

# The settings docs/hosting.md gives each world behind the recipe.
HOSTED = {"listenaddress": "127.0.0.1", "trustedproxies": "127.0.0.1", "sessions": "1", "usertimeout": "60",
          "shownames": "1"}


def world(testcase, path, settings=None):
    """A server set up as docs/hosting.md sets one up behind the proxy."""
    return it.GameServer(testcase, {"serverpath": path, **HOSTED, **(settings or {})}).wait_ready()


def users(server, path):
    """{ID: ((x, y), picture, nickname)} of every user of the world but the one logged in
    to look, straight from the server."""
    status, head, body = it.split_response(it.request(server.port, "POST", f"{path}login/0", b"look"))
    watcher = int(body.split(b"\r\n")[1])
    cookie = [line.decode().split(";")[0].replace("Set-Cookie", "Cookie") for line in head
              if line.startswith(b"Set-Cookie: ")]
    _, _, body = it.split_response(it.request(server.port, "GET", f"{path}data/{watcher}", headers=cookie))
    it.request(server.port, "GET", f"{path}logout/{watcher}", headers=cookie)
    headers, pictures = {}, {}
    for line in body.decode("cp1252").split("\r\n"):
        if line.startswith("th"):
            uid, length, rest = line[2:].split("|", 2)
            headers[(int(uid), rest[:int(length)])] = rest[int(length):]
        elif line.startswith("tp"):
            uid, picture = line[2:].split("|", 1)
            pictures[int(uid)] = int(picture)
    return {uid: ((int(headers[(uid, "x")]), int(headers[(uid, "y")])), picture, headers[(uid, "nickname")])
            for uid, picture in pictures.items() if uid != watcher}


def apart(cell, other):
    """Whether two cells are far enough apart that neither one's own name, drawn on a plate
    beside its square, can lie over the other."""
    return max(abs(cell[0] - other[0]), abs(cell[1] - other[1])) > 1


def step_aside(server, path, page, uid, other):
    """Moves the page's player (uid) with the arrow keys until it is apart from user other,
    so that each cell shows its one user and no own name covers the other's square;
    returns users() then."""
    key = None
    for _ in range(desktop.AREA):
        seen = users(server, path)
        if apart(seen[uid][0], seen[other][0]):
            return seen
        x, y = seen[uid][0]
        # One way all along: towards the side of the other with two columns to spare.
        key = key or ("Left" if seen[other][0][0] >= 2 else "Right")
        page.press(key)
        it.wait_until(lambda: users(server, path)[uid][0] != (x, y), step=0.1)
    raise AssertionError(f"users {uid} and {other} are still side by side: {seen}")


@unittest.skipUnless(tn.HAVE_NGINX, "needs nginx and openssl")
class Proxy(unittest.TestCase):
    """What the recipe passes on and what it keeps back."""

    def test_two_worlds_at_two_sub_paths(self):
        a, b = world(self, "/game/"), world(self, "/second/")
        proxy = tn.Nginx(self, tn.TestCA(self), {"/game/": a.port, "/second/": b.port})
        for server, path, nickname, other in ((a, "/game/", "Ann", "Bob"), (b, "/second/", "Bob", "Ann")):
            status, fields, body = proxy.request("POST", path + "login/0", nickname.encode())
            self.assertEqual((status, fields.get("transfer-encoding")), (200, "chunked"), path)
            self.assertTrue(body.startswith(b"login\r\n"), body)
            user = int(body.split(b"\r\n")[1])
            cookie = "Cookie: " + fields["set-cookie"].split(";")[0]
            status, _, body = proxy.request("GET", f"{path}data/{user}", headers=[cookie])
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"data\r\nan20|20\r\n"), body)
        for server, nickname, other in ((a, "Ann", "Bob"), (b, "Bob", "Ann")):
            log = "\n".join(server.log_lines())
            self.assertIn(f'"{nickname}"', log)
            self.assertNotIn(f'"{other}"', log)
        self.assertEqual(proxy.request("GET", "/game/")[0], 200)
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "web", "tavvik.mjs"), "rb") as f:
            self.assertEqual(proxy.request("GET", "/game/tavvik.mjs")[2], f.read())

    def test_a_session_cookie_given_through_the_proxy_is_secure(self):
        a = world(self, "/game/")
        proxy = tn.Nginx(self, tn.TestCA(self), {"/game/": a.port})
        status, fields, body = proxy.request("POST", "/game/login/0", b"Ann")
        self.assertEqual(status, 200)
        self.assertRegex(fields["set-cookie"], r"^tavvik_session=[0-9a-f]{32}; Path=/game/; HttpOnly; "
                                               r"SameSite=Strict; Secure$")

    def test_what_the_proxy_answers_itself(self):
        a = world(self, "/game/")
        proxy = tn.Nginx(self, tn.TestCA(self), {"/game/": a.port})
        cases = [
            ("a world that is not running", "GET", "/second/data/1", b"", 502),
            ("outside every world", "GET", "/other/", b"", 404),
            ("a body over the server's bound", "POST", "/game/login/0", b"x" * (64 * 1024 + 1), 413),
            ("the path without its slash", "GET", "/game", b"", 301),
        ]
        for name, method, target, body, status in cases:
            self.assertEqual(proxy.request(method, target, body)[0], status, name)
        # The metrics only for the host's own network: a peer from elsewhere (another
        # loopback address stands for one) is refused by nginx, the host is passed on.
        self.assertEqual(proxy.request("GET", "/game/metrics", source="127.0.0.2")[0], 403)
        self.assertNotEqual(proxy.request("GET", "/game/metrics")[0], 403)
        # Plain HTTP is sent on to https.
        raw = it.raw_request(proxy.plain_port, b"GET /game/ HTTP/1.1\r\nHost: game\r\nConnection: close\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 301"), raw)
        self.assertIn(b"\r\nLocation: https://game/game/\r\n", raw)


@unittest.skipUnless(tn.HAVE_NGINX and desktop.HAVE_X, "needs nginx, openssl, Xvfb, xdotool and ImageMagick")
class TwoWorlds(unittest.TestCase):
    """Two servers behind one nginx with TLS: in world A a page and an https:// desktop
    client, in world B another page; each sees its own world only."""

    def setUp(self):
        self.a, self.b = world(self, "/game/"), world(self, "/second/")
        self.ca = tn.TestCA(self)
        self.proxy = tn.Nginx(self, self.ca, {"/game/": self.a.port, "/second/": self.b.port})
        self.display = desktop.VirtualDisplay()
        self.addCleanup(self.display.stop)

    def start_page(self, path):
        # The browser trusts the proxy's certificate by its key (chromium's own store is
        # not the system's).
        page = browser.start_browser(self, arguments=(
            f"--ignore-certificate-errors-spki-list={self.ca.spki_hash(self.proxy.cert)}",))
        page.open(self.proxy.url(path))
        return page

    def start_client(self, settings):
        """A desktop client on the display, its window drawn: (folder, window, menu bar height)."""
        client = it.ProgramFolder(desktop.CLIENT, settings)
        self.addCleanup(client.cleanup)
        client.start(env=self.display.env())
        self.addCleanup(client.stop)
        window = self.display.find_window(desktop.TITLE)
        if window is None:
            self.fail(f"the client's window did not appear: {desktop.client_state(self.display, client)}")
        self.assertTrue(it.wait_until(lambda: "ready" in client.log_lines()), client.log_lines())
        measured = []

        def drawn():
            measured[:] = [desktop.menubar_height(self.display.screenshot(window))]
            return measured[0] is not None

        self.assertTrue(it.wait_until(drawn, step=0.1), "the window was not drawn")
        return client, window, measured[0]

    def assert_logged(self, server, line):
        self.assertTrue(it.wait_until(lambda: line in server.log_lines()),
                        f"no {line!r} in the log: {server.log_lines()[-20:]}")

    def test_each_world_sees_its_own_players_only(self):
        client, window, menubar = self.start_client({"serverurl": self.proxy.url("/game/"),
                                                     "cafile": self.ca.ca_file})
        self.display.log_in(window, menubar, "Dee")
        self.assert_logged(self.a, '"Dee" (1) logged in')
        page_a, page_b = self.start_page("/game/"), self.start_page("/second/")
        page_a.log_in("Ann")
        page_b.log_in("Cat")
        self.assert_logged(self.a, '"Ann" (2) logged in')
        self.assert_logged(self.b, '"Cat" (1) logged in')
        in_a = step_aside(self.a, "/game/", page_a, 2, 1)
        in_b = users(self.b, "/second/")
        self.assertEqual({uid: user[2] for uid, user in in_a.items()}, {1: "Dee", 2: "Ann"})
        self.assertEqual({uid: user[2] for uid, user in in_b.items()}, {1: "Cat"})

        # In world A the page shows the desktop player, the desktop window the page's.
        (dee, dee_picture, _), (ann, ann_picture, _) = in_a[1], in_a[2]
        if not page_a.shows(*dee, browser.colour_of(dee_picture)):
            self.fail(f"page A does not show Dee at {dee}: {page_a.cell_pixel(*dee)}, {page_a.status()!r}")
        px, py = desktop.cell_centre(*ann, menubar)
        want = desktop.colour_of(ann_picture)
        self.assertTrue(it.wait_until(lambda: desktop.pixel(self.display.screenshot(window), px, py) == want, step=0.1),
                        f"the desktop client does not show Ann at {ann}: {client.log_lines()[-10:]}")
        # World B's page shows its own player and nobody of world A.
        cat, cat_picture, _ = in_b[1]
        self.assertTrue(page_b.shows(*cat, browser.colour_of(cat_picture)), page_b.status())
        for cell in (dee, ann):
            if apart(cell, cat):
                self.assertEqual(page_b.cell_pixel(*cell), (0, 0, 0), f"page B shows someone at {cell}")
        for page in (page_a, page_b):
            self.assertEqual(page.console_errors(), [], page.read_console())
        desktop.save_screenshot(self.display, window, "hosting-desktop-world-a.png")

    def test_a_desktop_client_refuses_a_certificate_that_does_not_verify(self):
        # The test CA is not in the system's store: without "cafile" nothing verifies.
        client, window, menubar = self.start_client({"serverurl": self.proxy.url("/game/")})
        self.display.log_in(window, menubar, "Eve")
        reason = "the server's certificate for 127.0.0.1 does not verify: unable to get local issuer certificate"
        line = f"ERROR: {reason} ({self.proxy.url('/game/')}login/0)"
        self.assertTrue(it.wait_until(lambda: line in client.log_lines()), client.log_lines()[-10:])
        # Tried again with the back-off, the reason is logged once while it lasts.
        self.assertTrue(it.wait_until(lambda: self.proxy_handshakes_failed() >= 3), self.proxy.error_log()[-2000:])
        self.assertEqual(client.log_lines().count(line), 1)
        self.assertFalse(any("Eve" in entry for entry in self.a.log_lines()))
        desktop.save_screenshot(self.display, window, "hosting-desktop-refused.png")

    def proxy_handshakes_failed(self):
        """Handshakes nginx saw the client end (it refused the certificate)."""
        return self.proxy.error_log().count("SSL_do_handshake() failed")


if __name__ == "__main__":
    unittest.main()
