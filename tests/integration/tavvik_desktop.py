"""The desktop client on a virtual display, for the integration tests: Xvfb, xdotool
and screenshots, a second player speaking raw HTTP, and a test case with a server and a
client on the display."""

import ctypes
import os
import re
import shutil
import subprocess
import time
import unittest

import tavvik_it as it

CLIENT = "client/Tavvik_Client"
SERVER = "server/Tavvik_Server"
TITLE = "Tavvik_Client 0.1"
CLIENT_WIDTH, CLIENT_HEIGHT = 343, 438  # the client area at start-up
PLAYER_LIST_WIDTH = 120  # the window grows by it at the first names, beside the grid
PLAYER_LIST_ROW = 14  # the list's rows: a heading, then the players
PLAYER_LIST_SWATCH = 10
AREA = 20  # the server's default world is 20 x 20
WHITE = 16777215
# Each connection attempt of the client has a worker and a receive thread, which end on
# their own after it; an attempt's may still be ending while the next ones start.
SOCKET_THREAD_NAMES = ("TSocketThread", "TSocketReceive")
SOCKET_ATTEMPTS_ENDING = 4
# The body of a move request and the step it makes.
MOVES = {b"0": (0, -1), b"1": (0, 1), b"2": (-1, 0), b"3": (1, 0)}

HAVE_X = all(shutil.which(tool) for tool in ("Xvfb", "xdotool", "import"))


class VirtualDisplay:
    """An Xvfb server on a display number it picks itself. It never resets: by default
    the server resets whenever its last client leaves (every xdotool call is a client of
    its own), and a program connecting during that reset is dropped ("could not connect
    to display", seen about once in 150 window starts under load)."""

    def __init__(self, size="1024x768"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 60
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
        return subprocess.run(list(args), env=self.env(), capture_output=True, timeout=60, check=check)

    def xdotool(self, *args):
        return self.tool("xdotool", *args).stdout.decode()

    def visible_windows(self, title):
        """The ids of the visible windows with exactly that title."""
        return self.tool("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$",
                         check=False).stdout.split()

    def find_window(self, title, timeout=30.0):
        """The id of the visible window with exactly that title, or None. The deadline is
        generous for the sanitized builds on a machine with few cores."""
        found = []

        def look():
            found[:] = self.visible_windows(title)
            return bool(found)

        return int(found[0]) if it.wait_until(look, timeout) else None

    def window_gone(self, title, timeout=30.0):
        """True once no visible window has exactly that title (a window closes a little
        after the key that closes it)."""
        return it.wait_until(lambda: not self.visible_windows(title), timeout)

    def geometry(self, window):
        values = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", str(window)).split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def rectangle(self, window):
        """(left, top, width, height) of the window on the screen."""
        values = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", str(window)).split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def screenshot(self, window):
        """The window's pixels as (width, height, rgb bytes)."""
        ppm = self.tool("import", "-window", str(window), "-depth", "8", "ppm:-").stdout
        return parse_ppm(ppm)

    def press(self, window, *keys):
        self.xdotool("windowfocus", "--sync", str(window))
        self.xdotool("key", "--delay", "50", *keys)

    def open_menu_item(self, window, menubar_height, downs):
        """Clicks "Main" and picks its item `downs` down (separators are skipped). The keys
        go out once the menu's window is shown (sent earlier, they would reach the main
        window), and the call returns once it has closed."""
        pid = self.xdotool("getwindowpid", str(window)).strip()

        def shown():
            return set(self.tool("xdotool", "search", "--onlyvisible", "--pid", pid, check=False).stdout.split())

        before = shown()
        self.xdotool("mousemove", "--window", str(window), "20", str(menubar_height // 2), "click", "1")
        menu = set()

        def opened():
            menu.update(shown() - before)
            return bool(menu)

        if not it.wait_until(opened, step=0.05):
            raise AssertionError("the menu did not open")
        self.xdotool("key", "--delay", "80", *(["Down"] * downs), "Return")
        if not it.wait_until(lambda: not menu & shown(), step=0.05):
            raise AssertionError("the menu did not close")

    def log_in(self, window, menubar_height, nickname):
        """Main > Login of the client's window, the nickname typed into its dialog."""
        self.open_menu_item(window, menubar_height, 1)
        dialog = self.find_window("Login")
        assert dialog is not None, "the login dialog did not appear"
        self.xdotool("windowfocus", "--sync", str(dialog))
        self.xdotool("key", "ctrl+a")
        self.xdotool("type", "--delay", "30", nickname)
        self.xdotool("key", "Return")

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

    def __init__(self, port, nickname, path="/"):
        self.port = port
        self.path = path  # the server's "serverpath"
        status, head, body = it.split_response(it.request(port, "POST", f"{path}login/0", nickname.encode()))
        assert status == b"HTTP/1.1 200 OK", status
        self.id = int(body.split(b"\r\n")[1])
        self.cookie = next((line[len(b"Set-Cookie: "):].split(b";")[0] for line in head
                            if line.startswith(b"Set-Cookie: ")), None)
        self.headers = {}  # (type id, name) -> value
        self.pictures = {}  # type id -> picture

    def fetch(self):
        target = f"{self.path}data/{self.id}"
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

    def wait_for(self, condition, timeout=30.0):
        def check():
            self.fetch()
            return condition()

        return it.wait_until(check, timeout, step=0.1)

    def move(self, type_id, body):
        """One raw move of that user (the server runs without sessions)."""
        raw = it.request(self.port, "POST", f"{self.path}move/{type_id}", body)
        assert raw == it.OK_HEADER + b"ok\r\n", raw

    def walk_to(self, type_id, cell):
        """Moves that user step by step to the cell, each step seen in the world."""
        self.fetch()
        for _ in range(2 * AREA):
            x, y = self.position(type_id)
            if (x, y) == cell:
                return
            body, (dx, dy) = next((body, step) for body, step in MOVES.items()
                                  if (step[0] and (cell[0] - x) * step[0] > 0) or (step[1] and (cell[1] - y) * step[1] > 0))
            self.move(type_id, body)
            assert self.wait_for(lambda: self.position(type_id) == (x + dx, y + dy)), (type_id, cell, self.headers)
        raise AssertionError(f"user {type_id} did not reach {cell}: {self.headers}")

    def take_apart(self, type_ids):
        """Moves users until no two of them share a cell, so that each of their cells
        shows that one user (a cell shows the last to arrive, and a login lands on a
        random cell, on one already taken once in 400 logins). Later IDs step aside, each
        to a free neighbouring cell, through raw move requests: the server runs without
        sessions."""
        self.fetch()
        taken = set()
        for type_id in sorted(type_ids):
            for _ in range(AREA * AREA):
                if self.position(type_id) not in taken:
                    break
                x, y = self.position(type_id)
                steps = [(body, (x + dx, y + dy)) for body, (dx, dy) in MOVES.items()
                         if 0 <= x + dx < AREA and 0 <= y + dy < AREA]
                body, cell = next((step for step in steps if step[1] not in taken), steps[0])
                self.move(type_id, body)
                assert self.wait_for(lambda: self.position(type_id) == cell), (type_id, cell, self.headers)
            taken.add(self.position(type_id))


def exit_code(process, timeout=10):
    """The process's exit code once it has ended by itself, or None."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def socket_thread_count(names):
    return sum(names[name] for name in SOCKET_THREAD_NAMES)


def client_state(display, client):
    """What a client on the display shows of itself when a wait fails: exit code or the
    windows it has, its log and its stderr. A client still running is stopped."""
    code = client.process.poll()
    windows = []
    if code is None:
        found = display.tool("xdotool", "search", "--pid", str(client.process.pid), check=False)
        for window in found.stdout.split():
            windows.append(display.tool("xdotool", "getwindowname", window, check=False).stdout.strip())
        _, _, err = client.stop()
    else:
        err = client.process.stderr.read()
    return f"exit {code}; windows {windows!r}; log {client.log_lines()}; stderr {err[-4000:].decode(errors='replace')}"


def started_window(display, client):
    """(window, menu bar height) of a client started on the display, once its main window
    is shown and drawn and it has logged "ready"; raises AssertionError otherwise."""
    pid = str(client.process.pid)
    found = []

    def shown():
        found[:] = display.tool("xdotool", "search", "--all", "--onlyvisible", "--pid", pid, "--name",
                                f"^{re.escape(TITLE)}$", check=False).stdout.split()
        return bool(found)

    if not it.wait_until(shown):
        raise AssertionError(f"the client's window did not appear: {client_state(display, client)}")
    if not it.wait_until(lambda: "ready" in client.log_lines()):
        raise AssertionError(f"the client did not get ready: {client.log_lines()}")
    window = int(found[0])
    measured = []

    def drawn():
        measured[:] = [menubar_height(display.screenshot(window))]
        return measured[0] is not None

    if not it.wait_until(drawn, step=0.1):
        raise AssertionError("the window was not drawn")
    return window, measured[0]


def log_since(folder, count):
    return folder.log_lines()[count:]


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
        if self.window is None:
            self.fail(f"the client's window did not appear: {client_state(self.display, self.client)}")
        width, height = self.display.geometry(self.window)
        self.assertEqual(width, CLIENT_WIDTH)
        self.assertTrue(it.wait_until(lambda: "ready" in self.client.log_lines()))
        # Menu bar, client area, status line, from the top.
        measured = []

        def drawn():
            measured[:] = [menubar_height(self.display.screenshot(self.window))]
            return measured[0] is not None

        self.assertTrue(it.wait_until(drawn, step=0.1), "the window was not drawn")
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
        self.display.log_in(self.window, self.menubar, nickname)
        self.assertTrue(it.wait_until(lambda: "logged in" in self.client.log_lines()), self.client.log_lines())
        self.assertEqual(self.display.find_window(f"{TITLE} - {nickname}"), self.window)

    def watch_client(self, seconds):
        """Watches the client for that long: (seconds watched, CPU share of one core, the
        lines it logged meanwhile, the names of its threads at each look)."""
        pid = self.client.process.pid
        lines = len(self.client.log_lines())
        cpu = it.cpu_seconds(pid)
        threads = [it.thread_names(pid)]
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            time.sleep(0.05)
            threads.append(it.thread_names(pid))
        elapsed = time.monotonic() - start
        return elapsed, (it.cpu_seconds(pid) - cpu) / elapsed, log_since(self.client, lines), threads

    def assert_socket_threads_end(self, threads):
        """The socket threads of the attempts seen by watch_client end on their own: never
        more than those of SOCKET_ATTEMPTS_ENDING attempts at once. Only they are counted;
        Qt's own threads (the pool that parallel painting starts, up to one per core, each
        ending after 30 s idle) come and go with the load."""
        counts = [socket_thread_count(names) for names in threads]
        peak = counts.index(max(counts))
        self.assertLessEqual(counts[peak], 2 * SOCKET_ATTEMPTS_ENDING,
                             f"socket threads {min(counts)}..{max(counts)}; at the peak {dict(threads[peak])}")

    def describe_threads(self, threads):
        """For the report line: the range of all threads and of the socket threads."""
        totals = [sum(names.values()) for names in threads]
        sockets = [socket_thread_count(names) for names in threads]
        return f"threads {min(totals)}..{max(totals)}, socket threads {min(sockets)}..{max(sockets)}"
