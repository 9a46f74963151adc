"""The real game client against the real server, each a copy in a temporary folder.

The window tests run the client on a virtual X display (Xvfb) and drive it as a person
would: xdotool clicks its menu and presses its keys, `import` takes screenshots, and a
close request is sent the way a window manager sends one. A second player speaks raw
HTTP to the server to see what the client's user does."""

import ctypes
import errno
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

import tavvik_it as it

CLIENT = "client/Tavvik_Client"
SERVER = "server/Tavvik_Server"
TITLE = "Tavvik_Client 0.1"
CLIENT_WIDTH, CLIENT_HEIGHT = 343, 438  # the client area at start-up
AREA = 20  # the server's default world is 20 x 20
WHITE = 16777215

HAVE_X = all(shutil.which(tool) for tool in ("Xvfb", "xdotool", "import"))


class VirtualDisplay:
    """An Xvfb server on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            byte = os.read(read_end, 1)
            if not byte:
                break
            number += byte
        os.close(read_end)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.strip().decode()

    def env(self):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env["DISPLAY"] = self.name
        env["QT_QPA_PLATFORM"] = "xcb"
        if "ASAN_OPTIONS" in env:
            # Debian's libxkbcommon-x11, which Qt's xcb platform loads, hands strndup a
            # buffer without a terminating NUL; the strict check trips on it. The later
            # value of a flag wins.
            env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        return env

    def tool(self, *args, check=True):
        return subprocess.run(list(args), env=self.env(), capture_output=True, timeout=20, check=check)

    def xdotool(self, *args):
        return self.tool("xdotool", *args).stdout.decode()

    def find_window(self, title, timeout=10.0):
        """The id of the visible window with exactly that title, or None."""
        found = []

        def look():
            out = self.tool("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$",
                            check=False).stdout.split()
            found[:] = out
            return bool(out)

        return int(found[0]) if it.wait_until(look, timeout) else None

    def geometry(self, window):
        values = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", str(window)).split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def screenshot(self, window):
        """The window's pixels as (width, height, rgb bytes)."""
        ppm = self.tool("import", "-window", str(window), "-depth", "8", "ppm:-").stdout
        return parse_ppm(ppm)

    def press(self, window, *keys):
        self.xdotool("windowfocus", "--sync", str(window))
        self.xdotool("key", "--delay", "50", *keys)

    def open_menu_item(self, window, menubar_height, downs):
        """Clicks "Main" and picks its item `downs` down (separators are skipped)."""
        self.xdotool("mousemove", "--window", str(window), "20", str(menubar_height // 2), "click", "1")
        time.sleep(0.3)
        self.xdotool("key", "--delay", "80", *(["Down"] * downs), "Return")

    def request_close(self, window):
        """What a window manager sends for the close button: WM_DELETE_WINDOW."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        display = x11.XOpenDisplay(self.name.encode())
        if not display:
            raise RuntimeError("cannot open " + self.name)
        try:
            event = Event()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def parse_ppm(data):
    """(width, height, rgb bytes) of a binary PPM (P6, maxval 255)."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit P6 picture")
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:pos + 1 + width * height * 3]


def pixel(shot, x, y):
    width, _, rgb = shot
    i = (y * width + x) * 3
    return rgb[i], rgb[i + 1], rgb[i + 2]


def colour_of(picture):
    """The RGB a picture number is painted in: red in the lowest byte."""
    return picture & 0xFF, (picture >> 8) & 0xFF, (picture >> 16) & 0xFF


def cell_centre(x, y, menubar_height):
    """Window coordinates of the middle of cell (x, y) of the 20 x 20 grid."""
    return int((x + 0.5) * CLIENT_WIDTH / AREA), menubar_height + int((y + 0.5) * CLIENT_HEIGHT / AREA)


def cell_corner(x, y, menubar_height):
    """Window coordinates of the top left pixel of cell (x, y) of the 20 x 20 grid."""
    return int(x * CLIENT_WIDTH / AREA), menubar_height + int(y * CLIENT_HEIGHT / AREA)


def menubar_height(shot):
    """The menu bar's height: down to its lower edge, the first row whose rightmost pixel
    differs from the top one (no menu title reaches the right end). None while the window
    is not drawn yet."""
    width, height, _ = shot
    top = pixel(shot, width - 1, 0)
    edge = next((y for y in range(height) if pixel(shot, width - 1, y) != top), None)
    return None if edge is None else edge + 1


def grey(rgb):
    """Qt's grey level of a colour (qGray)."""
    r, g, b = rgb
    return (r * 11 + g * 16 + b * 5) // 32


def save_screenshot(display, window, name):
    """Keeps a picture of the window under the build folder, for a person to look at."""
    folder = os.path.join(it.BUILD_DIR, "tests", "screenshots")
    os.makedirs(folder, exist_ok=True)
    display.tool("import", "-window", str(window), os.path.join(folder, name))


class Player:
    """A second player speaking raw HTTP: logs in and follows the world through its
    data requests, keeping the last picture and position of every user. A session cookie
    of its login answer goes with every data request."""

    def __init__(self, port, nickname):
        self.port = port
        status, head, body = it.split_response(it.request(port, "POST", "/login/0", nickname.encode()))
        assert status == b"HTTP/1.1 200 OK", status
        self.id = int(body.split(b"\r\n")[1])
        self.cookie = next((line[len(b"Set-Cookie: "):].split(b";")[0] for line in head
                            if line.startswith(b"Set-Cookie: ")), None)
        self.headers = {}  # (type id, name) -> value
        self.pictures = {}  # type id -> picture

    def fetch(self):
        target = f"/data/{self.id}"
        if self.cookie:
            raw = it.raw_request(self.port, b"GET " + target.encode() + b" HTTP/1.1\r\nCookie: " + self.cookie
                                 + b"\r\nConnection: Close\r\n\r\n")
        else:
            raw = it.request(self.port, "GET", target)
        _, _, body = it.split_response(raw)
        for line in body.decode("cp1252").split("\r\n")[1:]:
            if line.startswith("th"):  # th<id>|<name length>|<name><value>
                type_id, length, rest = line[2:].split("|", 2)
                self.headers[(int(type_id), rest[:int(length)])] = rest[int(length):]
            elif line.startswith("tp"):
                type_id, picture = line[2:].split("|", 1)
                self.pictures[int(type_id)] = int(picture)

    def position(self, type_id):
        return int(self.headers[(type_id, "x")]), int(self.headers[(type_id, "y")])

    def wait_for(self, condition, timeout=10.0):
        def check():
            self.fetch()
            return condition()

        return it.wait_until(check, timeout, step=0.1)


def exit_code(process, timeout=10):
    """The process's exit code once it has ended by itself, or None."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def log_since(folder, count):
    return folder.log_lines()[count:]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


@unittest.skipUnless(HAVE_X, "needs Xvfb, xdotool and ImageMagick's import")
class WindowTestCase(unittest.TestCase):
    """A server (with SERVER_SETTINGS) and a client on a virtual display."""

    SERVER_SETTINGS = {}

    def setUp(self):
        self.port = it.free_port()
        self.server = it.ProgramFolder(SERVER, {"serverport": str(self.port), **self.SERVER_SETTINGS})
        self.addCleanup(self.server.cleanup)
        self.server.start()
        self.addCleanup(self.server.stop)
        self.assertTrue(it.wait_until(lambda: it.port_open(self.port)), "the server did not start")
        self.display = VirtualDisplay()
        self.addCleanup(self.display.stop)
        self.client = it.ProgramFolder(CLIENT, {"serverurl": f"http://127.0.0.1:{self.port}/"})
        self.addCleanup(self.client.cleanup)
        self.client.start(env=self.display.env())
        self.addCleanup(self.client.stop)
        self.window = self.display.find_window(TITLE)
        self.assertIsNotNone(self.window, "the client's window did not appear")
        width, height = self.display.geometry(self.window)
        self.assertEqual(width, CLIENT_WIDTH)
        self.assertTrue(it.wait_until(lambda: "ready" in self.client.log_lines()))
        # Menu bar, client area, status line, from the top.
        measured = []

        def drawn():
            measured[:] = [menubar_height(self.display.screenshot(self.window))]
            return measured[0] is not None

        self.assertTrue(it.wait_until(drawn, 10, step=0.1), "the window was not drawn")
        self.menubar = measured[0]
        self.assertGreater(height - self.menubar - CLIENT_HEIGHT, 0, "no status line under the client area")

    def assert_exits_cleanly(self):
        code = exit_code(self.client.process)
        if code != 0:
            _, _, err = self.client.stop()
            self.fail(f"exit {code}; log {self.client.log_lines()}; stderr {err[-4000:].decode(errors='replace')}")

    def assert_a_key_moves(self, player, type_id):
        """The client's square (area type type_id) moves one cell sideways at a key press,
        as the other player sees."""
        self.assertTrue(player.wait_for(lambda: (type_id, "x") in player.headers))
        x, y = player.position(type_id)
        key, step = ("Right", 1) if x < AREA - 1 else ("Left", -1)
        self.display.press(self.window, key)
        self.assertTrue(player.wait_for(lambda: player.position(type_id) == (x + step, y)), player.headers)

    def log_in(self, nickname):
        self.display.open_menu_item(self.window, self.menubar, 1)
        dialog = self.display.find_window("Login")
        self.assertIsNotNone(dialog, "the login dialog did not appear")
        self.display.xdotool("windowfocus", "--sync", str(dialog))
        self.display.xdotool("key", "ctrl+a")
        self.display.xdotool("type", "--delay", "30", nickname)
        self.display.xdotool("key", "Return")
        self.assertTrue(it.wait_until(lambda: "logged in" in self.client.log_lines()), self.client.log_lines())
        self.assertEqual(self.display.find_window(f"{TITLE} - {nickname}"), self.window)


class Playing(WindowTestCase):
    def test_a_session_from_login_to_close(self):
        self.log_in("Ann")
        self.assertEqual(self.client.read("nickname"), b"Ann\r\n")
        self.assertTrue(it.wait_until(lambda: '"Ann" (1) logged in' in self.server.log_lines()))

        # Bob sees Ann's square; the arrow keys move it one cell each way.
        bob = Player(self.port, "Bob")
        self.assertTrue(bob.wait_for(lambda: (1, "x") in bob.headers and 1 in bob.pictures))
        for key, (x, y) in it.arrow_round_trip(*bob.position(1), AREA):
            self.display.press(self.window, key)
            self.assertTrue(bob.wait_for(lambda: bob.position(1) == (x, y)), f"{key}: {bob.headers}")

        # The window shows Ann's square in her colour, and an empty cell black.
        empty = next((cx, cy) for cx in range(AREA) for cy in range(AREA)
                     if (cx, cy) not in ((x, y), bob.position(2)))
        self.assert_cell_colour(x, y, colour_of(bob.pictures[1]))
        self.assert_cell_colour(*empty, (0, 0, 0))

        # Enter uses (a new colour), Space fires (white).
        before = bob.pictures[1]
        self.display.press(self.window, "Return")
        self.assertTrue(bob.wait_for(lambda: bob.pictures[1] != before))
        self.assert_cell_colour(x, y, colour_of(bob.pictures[1]))
        self.display.press(self.window, "space")
        self.assertTrue(bob.wait_for(lambda: bob.pictures[1] == WHITE))
        self.assert_cell_colour(x, y, (255, 255, 255))

        # Logged in, a close request leaves the window open and logs nothing.
        lines = len(self.client.log_lines())
        self.display.request_close(self.window)
        time.sleep(0.5)
        self.assertIsNone(self.client.process.poll())
        self.assertIsNotNone(self.display.find_window(TITLE + " - Ann", timeout=1))
        self.assertEqual(log_since(self.client, lines), [])

        # Logout: the server lets Ann go, and the first item is a login again.
        self.display.open_menu_item(self.window, self.menubar, 1)
        self.assertTrue(it.wait_until(lambda: "logged out" in self.client.log_lines()))
        self.assertTrue(it.wait_until(lambda: '"Ann" (1) logged out' in self.server.log_lines()))
        self.display.open_menu_item(self.window, self.menubar, 1)
        dialog = self.display.find_window("Login")
        self.assertIsNotNone(dialog, "after logout the first item does not log in")
        self.display.xdotool("windowfocus", "--sync", str(dialog))
        self.display.xdotool("key", "ctrl+a", "BackSpace", "Return")  # no nickname: nothing is sent
        self.assertIsNone(self.display.find_window("Login", timeout=0.5))

        # Exit is enabled again: the close request ends the program.
        self.display.request_close(self.window)
        self.assert_exits_cleanly()
        self.assertEqual(self.client.log_lines()[-4:], ["shutting down...", "uninitialing...", "ready", "exit"])
        self.assertEqual(self.server.log_lines().count('"Ann" (1) logged in'), 1)

    def assert_cell_colour(self, x, y, rgb):
        px, py = cell_centre(x, y, self.menubar)
        shots = []

        def shows():
            shots[:] = [self.display.screenshot(self.window)]
            return pixel(shots[0], px, py) == rgb

        self.assertTrue(it.wait_until(shows, 5, step=0.1),
                        f"cell {x},{y} at {px},{py} shows {pixel(shots[0], px, py)}, not {rgb}")


class NoServer(WindowTestCase):
    MEASURE_S = 10

    def test_logged_in_with_the_server_gone(self):
        self.log_in("Ann")
        code, _, _ = self.server.stop()
        self.assertEqual(code, 0)
        pid = self.client.process.pid
        lines = len(self.client.log_lines())
        threads = [thread_count(pid)]
        ticks = cpu_ticks(pid)
        start = time.monotonic()
        while time.monotonic() - start < self.MEASURE_S:
            time.sleep(0.05)
            threads.append(thread_count(pid))
        elapsed = time.monotonic() - start
        cpu = (cpu_ticks(pid) - ticks) / os.sysconf("SC_CLK_TCK") / elapsed
        written = log_since(self.client, lines)
        print(f"\nclient with no server, logged in, {elapsed:.1f} s: CPU {100 * cpu:.2f}% of one core, "
              f"{len(written)} log lines, threads {min(threads)}..{max(threads)}", file=sys.stderr)

        # Refused attempts back off to one every 2 s: a handful of lines, not thousands.
        refused = [line for line in written if line.startswith("TMainInterface.myWebClient_Error")]
        self.assertGreaterEqual(len(refused), 2, written)
        self.assertLessEqual(len(written), 20, written)
        self.assertTrue(all(line.endswith(f"/data/1\", {errno.ECONNREFUSED}, \"\"") for line in refused), refused)
        # Threads stay steady: an attempt's two socket threads end on their own, so one
        # attempt's may still be ending while the next one's start (seen: 8 to 13).
        self.assertLessEqual(max(threads) - min(threads), 8)

        # A listener that takes connections and never answers holds one data request.
        held = []
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(16)
        listener.settimeout(0.1)
        self.addCleanup(listener.close)
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            try:
                held.append(listener.accept()[0])
            except socket.timeout:
                pass
        for connection in held:
            connection.close()
        self.assertEqual(len(held), 1)

        # Still responsive: Cancel runs at once, and then the window closes.
        lines = len(self.client.log_lines())
        self.display.open_menu_item(self.window, self.menubar, 2)
        self.assertTrue(it.wait_until(lambda: "uninitialing..." in log_since(self.client, lines), 3))
        self.display.request_close(self.window)
        self.assert_exits_cleanly()


class Identity(WindowTestCase):
    """The player sees which square is theirs and what is going on; screenshots of each
    state are kept under build/tests/screenshots."""

    def test_the_own_square_is_framed_and_the_status_line_follows_the_game(self):
        save_screenshot(self.display, self.window, "client-logged-out.png")
        self.log_in("Ann")
        bob = Player(self.port, "Bob")
        self.assertTrue(bob.wait_for(lambda: {(1, "x"), (2, "x")} <= set(bob.headers) and 1 in bob.pictures))
        ann, other = bob.position(1), bob.position(2)

        # Ann's square: a frame in black or white, whichever contrasts with her colour;
        # Bob's square has none.
        inside = colour_of(bob.pictures[1])
        frame = (255, 255, 255) if grey(inside) < 128 else (0, 0, 0)
        shots = []

        def framed():
            shots[:] = [self.display.screenshot(self.window)]
            return (pixel(shots[0], *cell_corner(*ann, self.menubar)) == frame
                    and pixel(shots[0], *cell_centre(*ann, self.menubar)) == inside)

        self.assertTrue(it.wait_until(framed, 5, step=0.1), f"Ann at {ann}: {bob.pictures}")
        if max(abs(other[0] - ann[0]), abs(other[1] - ann[1])) > 1:  # not touched by Ann's frame
            self.assertEqual(pixel(shots[0], *cell_corner(*other, self.menubar)), colour_of(bob.pictures[2]))
        save_screenshot(self.display, self.window, "client-playing.png")

        # The server goes away: the status line says so while the client tries again.
        self.server.stop()
        self.assertTrue(it.wait_until(lambda: any(line.startswith("TMainInterface.myWebClient_Error")
                                                  for line in self.client.log_lines())))
        time.sleep(1.5)  # the seconds of silence show in the status line
        save_screenshot(self.display, self.window, "client-no-answer.png")

        # Logged in, Ctrl+Q does nothing; Ctrl+Shift+T opens the web client test window.
        self.display.press(self.window, "ctrl+q")
        self.display.press(self.window, "ctrl+shift+t")
        self.assertIsNotNone(self.display.find_window("WebClient Test"), "the test window did not open")
        self.assertIsNone(self.client.process.poll())

    def test_after_a_restart_of_the_server_the_player_plays_on(self):
        self.log_in("Ann")
        self.assertTrue(it.wait_until(lambda: '"Ann" (1) logged in' in self.server.log_lines()))
        self.server.stop()
        restarted = it.ProgramFolder(SERVER, {"serverport": str(self.port)})
        self.addCleanup(restarted.cleanup)
        restarted.start()
        self.addCleanup(restarted.stop)
        self.assertTrue(it.wait_until(lambda: it.port_open(self.port)), "the server did not start again")
        # Three snapshot periods without a snapshot: the client logs in again. (Had another
        # user logged in first, with Ann's old ID, Ann's polls would read that user's
        # changes; the "sessions" setting refuses them.)
        self.assertTrue(it.wait_until(lambda: '"Ann" (1) logged in' in restarted.log_lines(), 30),
                        self.client.log_lines())
        self.assertTrue(any(line.startswith("no snapshot from the server for ") for line in self.client.log_lines()))
        self.assertTrue(it.wait_until(lambda: self.client.log_lines().count("logged in") == 2))
        self.assert_a_key_moves(Player(self.port, "Bob"), 1)


class Sessions(WindowTestCase):
    """With the server's "sessions" setting the client plays on its login's cookie."""

    SERVER_SETTINGS = {"sessions": "1"}

    def test_the_client_plays_with_its_session_cookie(self):
        self.log_in("Ann")
        self.assert_a_key_moves(Player(self.port, "Bob"), 1)
        # The client's polls carry the cookie: the server refuses none of them (a refused
        # request logs "ERROR: client <connection>: <reason>").
        time.sleep(1)
        self.assertFalse([line for line in self.server.log_lines() if line.startswith("ERROR: client")],
                         self.server.log_lines())
        self.display.open_menu_item(self.window, self.menubar, 1)
        self.assertTrue(it.wait_until(lambda: '"Ann" (1) logged out' in self.server.log_lines()))


class OpenProtocol(Sessions):
    """The same play against the server without sessions: no cookie is given, none is
    needed, and nothing is refused."""

    SERVER_SETTINGS = {"sessions": "0"}


@unittest.skipUnless(HAVE_X, "needs Xvfb, xdotool and ImageMagick's import")
class Placement(unittest.TestCase):
    def test_the_window_settings_place_the_window(self):
        display = VirtualDisplay()
        self.addCleanup(display.stop)
        client = it.ProgramFolder(CLIENT, {"windowleft": "400", "windowtop": "50"})
        self.addCleanup(client.cleanup)
        client.start(env=display.env())
        self.addCleanup(client.stop)
        window = display.find_window(TITLE)
        self.assertIsNotNone(window, "the client's window did not appear")
        position = dict(line.split("=", 1) for line in display.xdotool("getwindowgeometry", "--shell",
                                                                         str(window)).split())
        self.assertEqual((int(position["X"]), int(position["Y"])), (400, 50))

        # Logged out, Ctrl+Q exits.
        self.assertTrue(it.wait_until(lambda: "ready" in client.log_lines()))
        display.press(window, "ctrl+q")
        self.assertEqual(exit_code(client.process), 0, client.log_lines())
        self.assertEqual(client.log_lines()[-1], "exit")


class StartUp(unittest.TestCase):
    def test_a_first_start_headless_writes_its_files_and_logs(self):
        client = it.ProgramFolder(CLIENT)
        self.addCleanup(client.cleanup)
        client.start()
        self.assertTrue(it.wait_until(lambda: "ready" in client.log_lines()))
        self.assertEqual(client.log_lines(), ["Tavvik_Client/0.1 is starting...", "initialing...",
                                              "MainInterface loaded", "no key definitions found, creating...",
                                              "ready"])
        for name, content in (("key13", b"u"), ("key32", b"f"), ("key37", b"m2"), ("key38", b"m0"),
                              ("key39", b"m3"), ("key40", b"m1"), ("serverurl", b"http://127.0.0.1:666/"),
                              ("updateinterval", b"300"), ("proxyport", b"0"), ("proxyserver", b"")):
            self.assertEqual(client.read(name), content + b"\r\n", name)
        self.assertIsNone(client.process.poll())
        client.stop()

    def test_an_update_interval_that_is_no_integer_or_below_one_ends_the_start_clearly(self):
        for value, reason in (("often", b"updateinterval: 'often' is not a valid integer value"),
                              ("-5", b"the setting \"updateinterval\" is -5 ms; it must be at least 1"),
                              ("0", b"the setting \"updateinterval\" is 0 ms; it must be at least 1")):
            with self.subTest(value):
                client = it.ProgramFolder(CLIENT, {"updateinterval": value})
                self.addCleanup(client.cleanup)
                client.start()
                _, err = client.process.communicate(timeout=20)
                self.assertEqual(client.process.returncode, 1)
                self.assertIn(b"Tavvik_Client could not start: ", err)
                self.assertIn(reason, err)


if __name__ == "__main__":
    unittest.main()
