"""The browser client: the files the real server serves, byte for byte, and the page
played in Debian's chromium, headless, driven through chromedriver, beside raw HTTP
players and the desktop client on a virtual display. Run with Debian's python3, which
has selenium."""

import collections
import os
import socket
import socketserver
import sys
import tempfile
import threading
import unittest

import tavvik_it as it
import tavvik_desktop as desktop

WEB_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "web")
CHROMEDRIVER = "/usr/bin/chromedriver"
# Chromium can fail to start on a machine short of memory or processes (seen once while
# several suites ran at once): it is tried again before the test fails with its log.
BROWSER_STARTS = 2
AREA = 20  # the server's default world is 20 x 20
SCREENSHOTS = os.path.join(it.BUILD_DIR, "tests", "screenshots")
MiB = 1024 * 1024
# The page reads no answer past this (the desktop client's bound).
MAX_BODY = 64 * MiB
WHITE = 16777215
PAGE_HEADERS = [b"Server: Tavvik_Server/0.1", b"Cache-Control: no-cache",
                b"Content-Security-Policy: default-src 'self'", b"X-Content-Type-Options: nosniff"]
FILES = {
    "index.html": b"text/html; charset=utf-8",
    "tavvik.mjs": b"text/javascript; charset=utf-8",
    "page.mjs": b"text/javascript; charset=utf-8",
    "http.mjs": b"text/javascript; charset=utf-8",
    "session.mjs": b"text/javascript; charset=utf-8",
    "world.mjs": b"text/javascript; charset=utf-8",
    "records.mjs": b"text/javascript; charset=utf-8",
    "tavvik.css": b"text/css; charset=utf-8",
    "favicon.ico": b"image/x-icon",
}


def web_file(name):
    with open(os.path.join(WEB_DIR, name), "rb") as f:
        return f.read()


def file_response(name):
    head = [b"HTTP/1.1 200 OK"] + PAGE_HEADERS + [b"Content-Type: " + FILES[name], b"Connection: Close"]
    return b"\r\n".join(head) + b"\r\n\r\n" + web_file(name)


class Serving(unittest.TestCase):
    """What a browser gets from the server, seen by a raw HTTP peer."""

    def test_the_server_path_serves_the_page_and_its_files(self):
        server = it.GameServer(self).wait_ready()
        self.assertEqual(server.get("/"), file_response("index.html"))
        for name in FILES:
            self.assertEqual(server.get("/" + name), file_response(name), name)
        # A query or a fragment on the address names the same file, as a browser asks it.
        for target, name in (("/?x=1", "index.html"), ("/#top", "index.html"), ("/?", "index.html"),
                             ("/page.mjs?try=2", "page.mjs"), ("/tavvik.css?try=3#x", "tavvik.css")):
            self.assertEqual(server.get(target), file_response(name), target)
        # A game request is answered as before, beside them.
        user = server.login("Ann")
        self.assertEqual(server.data_lines(user)[0], "an20|20")

    def test_under_another_server_path(self):
        server = it.GameServer(self, {"serverpath": "/Game/"}).wait_ready()
        for target in ("/Game/", "/game/", "/GAME/"):
            self.assertEqual(server.get(target), file_response("index.html"), target)
        self.assertEqual(server.get("/game/tavvik.mjs"), file_response("tavvik.mjs"))
        # Outside the path the HTML page as before: "/" and the path without its "/".
        for target in ("/", "/Game", "/tavvik.mjs"):
            status, headers, _ = it.split_response(server.get(target))
            self.assertEqual((status, headers[1]), (b"HTTP/1.1 200 ERROR", b"Content-Type: text/html"), target)

    def test_what_is_not_a_get_of_a_file_is_answered_as_before(self):
        server = it.GameServer(self).wait_ready()
        lines = len(server.log_lines())
        cases = [
            ("POST of the page", lambda: server.post("/", "x")),
            ("a name in other letters", lambda: server.get("/TAVVIK.MJS")),
            ("a file that is not there", lambda: server.get("/tavvik.js")),
            ("a folder of the file", lambda: server.get("/web/tavvik.mjs")),
        ]
        for name, send in cases:
            self.assertEqual(send(), b"", name)
        self.assertIn("ERROR: no ID found in HttpRequest", server.log_lines()[lines:])
        # A HEAD of the page gets the header of its GET alone.
        page = server.get("/")
        self.assertEqual(it.request(server.port, "HEAD", "/"), page[:page.index(b"\r\n\r\n") + 4])

    def test_webclient_0_answers_as_before_byte_for_byte(self):
        for settings in ({"webclient": "0"}, {"webclient": "0", "serverpath": "/Game/"}):
            with self.subTest(settings=settings):
                server = it.GameServer(self, settings).wait_ready()
                path = settings.get("serverpath", "/")
                for target in ("", "tavvik.mjs", "favicon.ico"):
                    lines = len(server.log_lines())
                    self.assertEqual(server.get(path + target), b"", target)
                    self.assertIn("ERROR: no ID found in HttpRequest", server.log_lines()[lines:])
                if path != "/":
                    self.assertTrue(server.get("/").startswith(b"HTTP/1.1 200 ERROR\r\n"))

    def test_a_webclient_setting_that_is_no_number_is_logged_and_serves_nothing(self):
        server = it.GameServer(self, {"webclient": "yes"}).wait_ready()
        self.assertEqual(server.get("/"), b"")
        self.assertIn("ERROR: the web client is off: " + server.folder.path("webclient")
                      + ": 'yes' is not a valid integer value", server.log_lines())


def start_browser(testcase, width=800, height=700, arguments=()):
    """Headless chromium under chromedriver, closed at the end of the test, with any further
    command-line arguments. Its background traffic (updates, sync, safe browsing) is
    switched off: the page talks to 127.0.0.1 only."""
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}", "--no-first-run", "--no-default-browser-check",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-default-apps", "--disable-extensions", "--disable-client-side-phishing-detection",
                     "--disable-features=Translate,OptimizationHints,MediaRouter", "--metrics-recording-only",
                     *arguments):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    log = tempfile.NamedTemporaryFile(prefix="tavvik-chromedriver-", suffix=".log", delete=False)
    log.close()
    testcase.addCleanup(os.remove, log.name)
    for attempt in range(1, BROWSER_STARTS + 1):
        try:
            driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=log.name), options=options)
            break
        except WebDriverException as error:
            print(f"chromium did not start (attempt {attempt} of {BROWSER_STARTS}): {error.msg}", file=sys.stderr)
            if attempt == BROWSER_STARTS:
                with open(log.name, errors="replace") as f:
                    raise AssertionError(f"chromium did not start: {error.msg}\n{f.read()[-4000:]}") from error
    testcase.addCleanup(driver.quit)
    return Page(driver)


class Page:
    """The browser client's page in one browser."""

    def __init__(self, driver):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys

        self.driver = driver
        self.by = By
        self.keys = {"Right": Keys.ARROW_RIGHT, "Left": Keys.ARROW_LEFT, "Up": Keys.ARROW_UP,
                     "Down": Keys.ARROW_DOWN, "Return": Keys.ENTER, "space": Keys.SPACE}
        self.actions = lambda: ActionChains(driver)
        self.console = []

    def open(self, url, timeout=30):
        self.driver.get(url)
        if not it.wait_until(lambda: self.status().startswith("Logged out"), timeout):
            raise AssertionError(f"the page did not start: {self.status()!r}, console {self.read_console()}")

    def console_lines(self):
        """The page's own log lines (console.info), without chromium's quotes."""
        lines = []
        for entry in self.read_console():
            message = entry["message"]
            if entry["level"] == "INFO" and message.count(" ") >= 2:
                text = message.split(" ", 2)[2]
                lines.append(text[1:-1].replace('\\"', '"') if text.startswith('"') else text)
        return lines

    def wait_status(self, prefix, timeout=30.0):
        if not it.wait_until(lambda: self.status().startswith(prefix), timeout, step=0.05):
            raise AssertionError(f"no status {prefix!r}: {self.status()!r}, console {self.read_console()}")

    def screenshot(self, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.driver.save_screenshot(os.path.join(SCREENSHOTS, name))

    def element(self, element_id):
        return self.driver.find_element(self.by.ID, element_id)

    def status(self):
        return self.element("status").text

    def read_console(self):
        self.console += self.driver.get_log("browser")
        return self.console

    def console_errors(self):
        return [entry for entry in self.read_console() if entry["level"] == "SEVERE"]

    def submit_login(self, nickname):
        field = self.element("nickname")
        field.clear()
        field.send_keys(nickname)
        self.driver.find_element(self.by.CSS_SELECTOR, "#login button").click()

    def log_in(self, nickname):
        self.submit_login(nickname)
        if not it.wait_until(lambda: self.status().startswith("Playing as " + nickname)):
            raise AssertionError(f"no login: {self.status()!r}, console {self.read_console()}")

    def press(self, key):
        self.actions().send_keys(self.keys[key]).perform()

    def cell_pixel(self, x, y, on_edge=False):
        """The canvas's RGB in the middle of cell (x, y) of the 20 x 20 grid, or in the
        middle of its left edge."""
        return tuple(self.driver.execute_script(
            """const canvas = document.getElementById("grid");
               const [x, y, cells, onEdge] = arguments;
               const edge = (size, i) => Math.trunc(size / cells * i);
               const px = onEdge ? edge(canvas.width, x) : Math.floor((edge(canvas.width, x) + edge(canvas.width, x + 1)) / 2);
               const py = Math.floor((edge(canvas.height, y) + edge(canvas.height, y + 1)) / 2);
               return Array.from(canvas.getContext("2d").getImageData(px, py, 1, 1).data.slice(0, 3));""",
            x, y, AREA, on_edge))

    def shows(self, x, y, rgb, timeout=30.0):
        return it.wait_until(lambda: self.cell_pixel(x, y) == rgb, timeout, step=0.05)

    def cell_pixels(self, x, y):
        """Every RGB of cell (x, y) of the 20 x 20 grid, as a list."""
        return [tuple(p) for p in self.driver.execute_script(
            """const canvas = document.getElementById("grid");
               const [x, y, cells] = arguments;
               const edge = (size, i) => Math.trunc(size / cells * i);
               const [left, top] = [edge(canvas.width, x), edge(canvas.height, y)];
               const data = canvas.getContext("2d").getImageData(left, top, edge(canvas.width, x + 1) - left,
                                                                  edge(canvas.height, y + 1) - top).data;
               const pixels = [];
               for (let i = 0; i < data.length; i += 4) pixels.push([data[i], data[i + 1], data[i + 2]]);
               return pixels;""", x, y, AREA)]

    def painted(self):
        """Some cell of the canvas is not black."""
        return self.driver.execute_script(
            """const canvas = document.getElementById("grid");
               const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
               for (let i = 0; i < data.length; i += 4) if (data[i] || data[i + 1] || data[i + 2]) return true;
               return false;""")

    def listed(self):
        """The names in the list of players, as shown, and whether the list is shown."""
        names, shown = self.driver.execute_script(
            """return [[...document.querySelectorAll("#player-list li")].map((item) => item.textContent),
                       getComputedStyle(document.getElementById("players")).display !== "none"];""")
        return names, shown


class FixtureProxy:
    """A peer between the page and the real server, on a free port of 127.0.0.1: it passes
    each request on and the server's answer back, unless the test's hook answers it.
    hook(proxy, method, target, connection) returns False to pass the request on, True
    when it has answered (or closed) the connection itself. Every request is counted in
    requests as (method, target)."""

    def __init__(self, testcase, server_port, hook=None):
        self.server_port = server_port
        self.hook = hook or (lambda *_: False)
        self.requests = []
        self.sent = 0  # bytes a hook wrote
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                connection = self.request
                connection.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = connection.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
                method, target = head[0].split(" ")[:2]
                length = next((int(line.split(":", 1)[1]) for line in head[1:]
                               if line.lower().startswith("content-length:")), 0)
                while len(data) < len(data.split(b"\r\n\r\n", 1)[0]) + 4 + length:
                    data += connection.recv(65536)
                proxy.requests.append((method, target))
                try:
                    if not proxy.hook(proxy, method, target, connection):
                        connection.sendall(it.raw_request(proxy.server_port, data))
                except OSError:
                    pass

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        testcase.addCleanup(self.server.server_close)
        testcase.addCleanup(self.server.shutdown)

    def count(self, method, prefix):
        return sum(1 for m, target in self.requests if m == method and target.startswith(prefix))


def close_unanswered(connection):
    connection.shutdown(socket.SHUT_RDWR)
    return True


def colour_of(picture):
    return desktop.colour_of(int(picture))


class BrowserTestCase(unittest.TestCase):
    """A server, a raw HTTP player Bob to watch the world, and the page in one browser."""

    SETTINGS = {}
    WINDOW = (800, 700)

    def setUp(self):
        self.server = it.GameServer(self, self.SETTINGS).wait_ready()
        self.url = f"http://127.0.0.1:{self.server.port}{self.SETTINGS.get('serverpath', '/')}"
        self.page = start_browser(self, *self.WINDOW)
        self.page.open(self.url)

    def watcher(self):
        return desktop.Player(self.server.port, "Bob")

    def assert_shows(self, page, x, y, rgb, what=""):
        """Cell (x, y) of the page's grid turns rgb within the page's deadline."""
        if not page.shows(x, y, rgb):
            self.fail(f"{what}cell {x},{y} shows {page.cell_pixel(x, y)}, not {rgb}; status {page.status()!r}, "
                      f"console {page.read_console()}")

    def assert_logged(self, line, server=None, timeout=30.0):
        """The server's log gets the line within the deadline."""
        server = server or self.server
        self.assertTrue(it.wait_until(lambda: line in server.log_lines(), timeout),
                        f"no {line!r} in the server's log: {server.log_lines()[-20:]}")

    def assert_no_console_errors(self, page=None):
        page = page or self.page
        self.assertEqual(page.console_errors(), [], page.read_console())


class Playing(BrowserTestCase):
    def test_a_session_from_login_to_logout(self):
        page = self.page
        self.assertEqual(page.driver.title, "Tavvik")
        self.assert_no_console_errors()

        page.log_in("Ann")
        self.assert_logged('"Ann" (1) logged in')
        self.assertEqual(page.driver.title, "Tavvik - Ann")

        # Bob sees Ann's square; each arrow key moves it one cell, on the server and on the canvas.
        bob = self.watcher()
        self.assertTrue(bob.wait_for(lambda: (1, "x") in bob.headers and 1 in bob.pictures), bob.headers)
        bob.take_apart([1, bob.id])
        x, y = bob.position(1)
        for key, (new_x, new_y) in it.arrow_round_trip(x, y, AREA):
            old, (x, y) = (x, y), (new_x, new_y)
            page.press(key)
            self.assertTrue(bob.wait_for(lambda: bob.position(1) == (x, y)), f"{key}: {bob.headers}")
            self.assert_shows(page, x, y, colour_of(bob.pictures[1]), f"{key}: ")
            if old != bob.position(2):
                self.assert_shows(page, *old, (0, 0, 0), f"{key}, the cell left: ")

        # Without names from the server, no list.
        self.assertEqual(page.listed(), ([], False))
        # Ann's own square is framed; Bob's is not.
        self.assertEqual(page.cell_pixel(x, y, on_edge=True), (255, 255, 255))
        self.assertEqual(page.cell_pixel(*bob.position(2), on_edge=True), colour_of(bob.pictures[2]))

        # Enter uses (a new colour), Space fires (white).
        before = bob.pictures[1]
        page.press("Return")
        self.assertTrue(bob.wait_for(lambda: bob.pictures[1] != before), bob.pictures)
        self.assert_shows(page, x, y, colour_of(bob.pictures[1]), "after Enter: ")
        page.press("space")
        self.assertTrue(bob.wait_for(lambda: bob.pictures[1] == WHITE), bob.pictures)
        self.assert_shows(page, x, y, (255, 255, 255), "after Space: ")
        page.driver.save_screenshot(os.path.join(self.server.folder.dir, "playing.png"))

        # Logout: the server lets Ann go and the grid is empty; the nickname is remembered.
        page.element("logout").click()
        self.assert_logged('"Ann" (1) logged out')
        self.assertTrue(it.wait_until(lambda: page.status().startswith("Logged out")), page.status())
        self.assert_shows(page, x, y, (0, 0, 0), "after logout: ")
        page.driver.refresh()
        self.assertTrue(it.wait_until(lambda: page.element("nickname").get_attribute("value") == "Ann"),
                        page.element("nickname").get_attribute("value"))
        self.assert_no_console_errors()

    def test_the_page_with_a_query_or_a_fragment(self):
        for suffix in ("?x=1", "#top", "?x=1#y"):
            with self.subTest(suffix=suffix):
                self.page.open(self.url + suffix)
                self.page.log_in("Ann")
                self.page.element("logout").click()
                self.page.wait_status("Logged out")
        self.assert_no_console_errors()

    def test_two_browsers_see_each_other(self):
        other = start_browser(self)
        other.open(self.url)
        self.page.log_in("Ann")
        other.log_in("Cyd")
        bob = self.watcher()
        self.assertTrue(bob.wait_for(lambda: {(1, "x"), (2, "x")} <= set(bob.headers) and {1, 2} <= set(bob.pictures)),
                        bob.headers)
        bob.take_apart([1, 2, bob.id])
        for page, seen in ((self.page, 2), (other, 1)):
            self.assert_shows(page, *bob.position(seen), colour_of(bob.pictures[seen]), f"user {seen}: ")
        # A move of one is seen by the other.
        key, (x, y) = it.arrow_round_trip(*bob.position(2), AREA)[0]
        other.press(key)
        self.assertTrue(bob.wait_for(lambda: bob.position(2) == (x, y)), bob.headers)
        self.assert_shows(self.page, x, y, colour_of(bob.pictures[2]), f"{key} of the other: ")
        self.assert_no_console_errors()
        self.assert_no_console_errors(other)

    def test_the_page_recovers_when_the_server_comes_back(self):
        self.page.log_in("Ann")
        port = self.server.port
        code, _ = self.server.stop()
        self.assertEqual(code, 0)
        self.assertTrue(it.wait_until(lambda: self.page.status().startswith("The server is not answering")),
                        self.page.status())
        # While it is away, presses are dropped, not queued.
        for _ in range(10):
            self.page.press("Right")
        restarted = it.GameServer(self, {"serverport": str(port)})
        restarted.port = port
        restarted.wait_ready()
        # The new server does not know Ann: with no snapshot for three periods the page
        # logs in again by itself, and play goes on.
        self.assert_logged('"Ann" (1) logged in', restarted, 30)
        self.assertTrue(it.wait_until(lambda: self.page.status().startswith("Playing as Ann")), self.page.status())
        bob = desktop.Player(port, "Bob")
        self.assertTrue(bob.wait_for(lambda: (1, "x") in bob.headers), bob.headers)
        # No queued press is replayed: before the new login at most the one move under way
        # when the server went was tried again (and refused); after it, only ours.
        def moves_since_login():
            lines = restarted.log_lines()
            return [line for line in lines[lines.index('"Ann" (1) logged in'):] if " moved " in line]

        self.assertEqual(moves_since_login(), [])
        key, (x, y) = it.arrow_round_trip(*bob.position(1), AREA)[0]
        self.page.press(key)
        self.assertTrue(bob.wait_for(lambda: bob.position(1) == (x, y)), bob.headers)
        self.assertEqual(len(moves_since_login()), 1)
        self.assert_shows(self.page, x, y, colour_of(bob.pictures[1]), f"{key}: ")


class WithSessions(BrowserTestCase):
    SETTINGS = {"sessions": "1", "serverpath": "/Game/"}

    def test_the_browsers_cookie_carries_the_session(self):
        self.page.log_in("Ann")
        cookie = {c["name"]: c for c in self.page.driver.get_cookies()}["tavvik_session"]
        self.assertEqual((cookie["path"], cookie["httpOnly"], cookie["sameSite"]), ("/Game/", True, "Strict"))
        # Polls and moves carry it: the server takes them as Ann's.
        for key, direction in (("Right", 3), ("Left", 2)):
            self.page.press(key)
            self.assertTrue(it.wait_until(lambda: f"(1) moved ({direction})" in self.server.log_lines()),
                            self.server.log_lines()[-20:])
        refusals = [line for line in self.server.log_lines() if "session cookie" in line]
        self.assertEqual(refusals, [])
        # A peer without it cannot act for Ann.
        self.assertEqual(self.server.post("/Game/fire/1", ""), b"")
        self.assertTrue(it.wait_until(lambda: any("without a session cookie" in line for line in self.server.log_lines())),
                        self.server.log_lines()[-20:])
        self.page.element("logout").click()
        self.assert_logged('"Ann" (1) logged out')
        self.assert_no_console_errors()


class Names(BrowserTestCase):
    SETTINGS = {"shownames": "1"}
    WINDOW = (1200, 1000)  # cells wide enough for names

    def test_every_name_by_its_square_and_in_the_list_as_text(self):
        page = self.page
        page.log_in("Ann")
        markup = '<img src=x onerror="document.title=1"><b>Eve</b>'
        eve = desktop.Player(self.server.port, markup)
        desktop.Player(self.server.port, "Cyd")
        self.assertTrue(eve.wait_for(lambda: {(1, "x"), (2, "x"), (3, "x")} <= set(eve.headers) and
                                     {1, 2, 3} <= set(eve.pictures)), eve.headers)
        eve.take_apart([1, 2, 3])
        self.assertEqual(eve.headers[(2, "nickname")], markup)
        # The own name first, the others by name; the markup is text, not elements.
        expected = (["Ann", markup, "Cyd"], True)
        self.assertTrue(it.wait_until(lambda: page.listed() == expected), page.listed())
        self.assertEqual(page.driver.find_elements(page.by.CSS_SELECTOR, "#players img, #players b"), [])
        self.assertEqual(page.driver.find_element(page.by.CSS_SELECTOR, "#player-list li:first-child").get_attribute("class"), "own")
        self.assertEqual(page.driver.title, "Tavvik - Ann")
        page.screenshot("names.png")
        # Each other player's name is written in its square, in black or white (its
        # letters far from the square's colour, counted with their smoothed edges: a name cut to
        # "<i..." in a small pale square has only a few pixels of full contrast); the own one
        # under (or over) the own square.
        for user in (2, 3):
            colour = colour_of(eve.pictures[user])
            self.assertTrue(it.wait_until(lambda: collections.Counter(page.cell_pixels(*eve.position(user))).most_common(1)[0][0] == colour),
                            f"user {user} is not shown in {colour}")
            letters = [p for p in page.cell_pixels(*eve.position(user))
                       if max(abs(a - b) for a, b in zip(p, colour)) > 48]
            self.assertGreater(len(letters), 10, f"no name in the square of user {user}")
        x, y = eve.position(1)
        plate = page.cell_pixels(x, y + 1 if y < AREA - 1 else y - 1)
        self.assertGreater(sum(1 for p in plate if min(p) > 200), 5, "no own name beside the own square")
        # A player who leaves leaves the list.
        it.request(self.server.port, "GET", "/logout/3")
        self.assertTrue(it.wait_until(lambda: page.listed() == (["Ann", markup], True)), page.listed())
        self.assert_no_console_errors()


class FullWorld(BrowserTestCase):
    SETTINGS = {"maxusers": "1"}

    def test_a_full_world_is_said_and_the_login_tried_again_until_there_is_room(self):
        page = self.page
        bob = self.watcher()
        page.element("nickname").send_keys("Ann")
        page.driver.find_element(page.by.CSS_SELECTOR, "#login button").click()
        page.wait_status("The world is full (1 player), trying again in ")
        page.screenshot("full-world.png")
        self.assertEqual(page.element("logout").text, "Cancel")
        it.request(self.server.port, "GET", f"/logout/{bob.id}")
        # Tried again within the Retry-After (10 s) and the back-off after it.
        page.wait_status("Playing as Ann", 25)
        lines = [line for line in page.console_lines() if "full" in line]
        self.assertEqual(lines, ["login/0 refused: the world is full (1 player), trying again in 10 s"])
        self.assert_logged('"Ann" (2) logged in')


class Fixtures(unittest.TestCase):
    """The page against the real server behind a fixture that answers some requests
    itself, or closes them unanswered."""

    def through(self, hook, settings=None):
        server = it.GameServer(self, settings or {}).wait_ready()
        proxy = FixtureProxy(self, server.port, hook)
        page = start_browser(self)
        return server, proxy, page, f"http://127.0.0.1:{proxy.port}/"

    def test_an_endless_answer_is_read_no_further_than_the_bound(self):
        # The fixture stops here whatever the page does: before, the page read on until its
        # 5 s time-out, gigabytes on loopback.
        guard = 8 * MAX_BODY

        def endless(proxy, method, target, connection):
            if not target.startswith("/data/"):
                return False
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\ndata\r\n")
            chunk = b"ap0|0|1\r\n" * (MiB // 9)
            while proxy.sent < guard:
                connection.sendall(chunk)
                proxy.sent += len(chunk)
            return True

        server, proxy, page, url = self.through(endless)
        page.open(url)
        # The refusal can replace the login's status before a poll of the page sees it.
        page.submit_login("Ann")
        page.wait_status("The server's answer was refused (a body over 64 MiB), trying again in ", 30)
        self.assertIn('logged in as "Ann" (1)', page.console_lines())
        # The page's own bound ended it (the reason says so) and the page let go long
        # before the fixture's stop; what went out past the bound is what the sockets and
        # chromium's network service had taken in meanwhile, more on a loaded machine.
        self.assertLess(proxy.sent, guard)
        self.assertEqual(proxy.count("GET", "/data/"), 1, "no poll during the hold")
        self.assertIn("data/1 refused: a body over 64 MiB; nothing is sent to the server for 60 s", page.console_lines())

    def test_a_module_or_the_style_that_did_not_load_is_asked_for_again(self):
        refused = set()

        # The style under its own address never comes (chromium may ask for it twice by
        # itself): only the page's own request under another address brings it.
        def first_closed(proxy, method, target, connection):
            name = target.split("?")[0]
            if target == "/tavvik.css" or (name in ("/page.mjs", "/world.mjs") and name not in refused):
                refused.add(name)
                return close_unanswered(connection)
            return False

        server, proxy, page, url = self.through(first_closed)
        page.open(url, timeout=20)
        self.assertEqual(refused, {"/page.mjs", "/world.mjs", "/tavvik.css"})
        self.assertTrue(any(line.startswith("the page did not load completely") for line in page.console_lines()),
                        page.console_lines())
        for name in ("/page.mjs", "/world.mjs"):
            self.assertGreaterEqual(proxy.count("GET", name), 2, name)
        self.assertGreaterEqual(proxy.count("GET", "/tavvik.css?"), 1, "the page asked for the style again")
        background = page.driver.execute_script("return getComputedStyle(document.documentElement).backgroundColor")
        self.assertEqual(background, "rgb(32, 32, 32)", "the style arrived")
        page.log_in("Ann")

    def test_a_restart_ends_with_the_page_playing_again_by_itself(self):
        cases = [
            # Without sessions a newcomer took the page's ID: the snapshot shows its square,
            # or, when the page's first answer is the world from before the newcomer came
            # (its login's snapshot, taken before the next tick), the ID is not in it.
            ("0", "Zed", None, 2, ("the snapshot shows user 1 with the picture ",
                                   "the server answers but refused data/1: it no longer knows us")),
            # With sessions the server refuses the page's polls for the newcomer's ID.
            ("1", "Zed", None, 2, ("the server answers but refused data/1: it no longer knows us",)),
            # Nobody took the ID: polls get empty lists, and the first key is refused; or a
            # poll closed just before the fixture lets requests through again has its probe
            # answered, which tells the same.
            ("0", None, "Right", 1, ("the server answers but refused move/1: it no longer knows us",
                                     "the server answers but refused data/1: it no longer knows us")),
        ]
        for sessions, newcomer, key, new_id, reason in cases:
            with self.subTest(sessions=sessions, newcomer=newcomer):
                down = threading.Event()
                server, proxy, page, url = self.through(lambda p, m, t, c: down.is_set() and close_unanswered(c),
                                                        {"sessions": sessions})
                page.open(url)
                page.log_in("Ann")
                self.assertTrue(it.wait_until(page.painted), "the own square was not painted")
                down.set()
                server.stop()
                page.wait_status("The server is not answering", 15)
                restarted = it.GameServer(self, {"sessions": sessions}).wait_ready()
                proxy.server_port = restarted.port
                if newcomer:
                    self.assertEqual(desktop.Player(restarted.port, newcomer).id, 1)
                down.clear()
                if key:
                    page.wait_status("Playing as Ann")
                    page.press(key)
                self.assertTrue(it.wait_until(lambda: f'"Ann" ({new_id}) logged in' in restarted.log_lines(), 10),
                                restarted.log_lines())
                page.wait_status("Playing as Ann")
                self.assertTrue(it.wait_until(lambda: any(line.startswith(reason) for line in page.console_lines()), 10),
                                page.console_lines())
                page.press("Right")
                page.press("Left")
                # The last two moves since the login are these two keys (right, left); a first
                # key may have come before them, when a poll had already told of the restart.
                def last_moves_since_login():
                    lines = restarted.log_lines()
                    return [line.rsplit(" ", 1)[1] for line in lines[lines.index(f'"Ann" ({new_id}) logged in'):]
                            if f"({new_id}) moved (" in line][-2:]

                self.assertTrue(it.wait_until(lambda: last_moves_since_login() == ["(3)", "(2)"]), restarted.log_lines())
                if newcomer:
                    lines = restarted.log_lines()
                    self.assertFalse([line for line in lines if "(1) moved" in line or "(1) logged out" in line], lines)


@unittest.skipUnless(desktop.HAVE_X, "needs Xvfb, xdotool and ImageMagick's import")
class BesideTheDesktopClient(BrowserTestCase):
    def test_a_browser_and_the_desktop_client_see_each_other(self):
        display = desktop.VirtualDisplay()
        self.addCleanup(display.stop)
        client = it.ProgramFolder(desktop.CLIENT, {"serverurl": self.url})
        self.addCleanup(client.cleanup)
        client.start(env=display.env())
        self.addCleanup(client.stop)
        window = display.find_window(desktop.TITLE)
        if window is None:
            self.fail(f"the client's window did not appear: {desktop.client_state(display, client)}")
        self.assertTrue(it.wait_until(lambda: "ready" in client.log_lines()), client.log_lines())
        measured = []

        def drawn():
            measured[:] = [desktop.menubar_height(display.screenshot(window))]
            return measured[0] is not None

        self.assertTrue(it.wait_until(drawn, step=0.1), "the window was not drawn")
        menubar = measured[0]
        display.open_menu_item(window, menubar, 1)
        dialog = display.find_window("Login")
        self.assertIsNotNone(dialog, "the login dialog did not appear")
        display.xdotool("windowfocus", "--sync", str(dialog))
        display.xdotool("key", "ctrl+a")
        display.xdotool("type", "--delay", "30", "Dee")
        display.xdotool("key", "Return")
        self.assert_logged('"Dee" (1) logged in')

        self.page.log_in("Ann")
        bob = self.watcher()
        self.assertTrue(bob.wait_for(lambda: {(1, "x"), (2, "x")} <= set(bob.headers) and {1, 2} <= set(bob.pictures)),
                        bob.headers)
        bob.take_apart([1, 2, bob.id])
        # The page shows the desktop player, the desktop window the browser's player.
        self.assert_shows(self.page, *bob.position(1), colour_of(bob.pictures[1]), "the desktop player: ")
        px, py = desktop.cell_centre(*bob.position(2), menubar)
        want = colour_of(bob.pictures[2])
        self.assertTrue(it.wait_until(lambda: desktop.pixel(display.screenshot(window), px, py) == want, step=0.1),
                        f"the desktop client does not show the browser's player at {px},{py}")
        self.assert_no_console_errors()


if __name__ == "__main__":
    unittest.main()
