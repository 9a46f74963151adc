"""The real game client against the real server, each a copy in a temporary folder.

The window tests run the client on a virtual X display (Xvfb) and drive it as a person
would: xdotool clicks its menu and presses its keys, `import` takes screenshots, and a
close request is sent the way a window manager sends one. A second player speaks raw
HTTP to the server to see what the client's user does."""

import errno
import os
import socket
import subprocess
import sys
import time
import unittest

import tavvik_it as it
from tavvik_desktop import (AREA, CLIENT, CLIENT_HEIGHT, CLIENT_WIDTH, HAVE_X, PLAYER_LIST_ROW, PLAYER_LIST_SWATCH,
                            PLAYER_LIST_WIDTH, Player, SERVER, TITLE, VirtualDisplay, WHITE, WindowTestCase,
                            cell_centre, cell_corner, client_state, colour_of, exit_code, grey, log_since, pixel,
                            save_screenshot)

REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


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
        self.assertTrue(self.display.window_gone("Login"), "the login dialog did not close")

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

        self.assertTrue(it.wait_until(shows, step=0.1),
                        f"cell {x},{y} at {px},{py} shows {pixel(shots[0], px, py)}, not {rgb}")


class NoServer(WindowTestCase):
    MEASURE_S = 10

    def test_logged_in_with_the_server_gone(self):
        self.log_in("Ann")
        before = len(self.client.log_lines())
        code, _, _ = self.server.stop()
        self.assertEqual(code, 0)
        elapsed, cpu, written, threads = self.watch_client(self.MEASURE_S)
        print(f"\nclient with no server, logged in, {elapsed:.1f} s: CPU {100 * cpu:.2f}% of one core, "
              f"{len(written)} log lines, {self.describe_threads(threads)}", file=sys.stderr)

        # Refused attempts back off to one every 2 s, and each reason shows once (the poll
        # under way when the server went may end with another): a handful of lines, not
        # thousands.
        since = log_since(self.client, before)
        reasons = [line.split('", ', 1)[1] for line in since if line.startswith("TMainInterface.myWebClient_Error")]
        self.assertEqual(reasons.count(f"{errno.ECONNREFUSED}, \"\""), 1, since)
        self.assertEqual(len(reasons), len(set(reasons)), since)
        self.assertLessEqual(len(written), 20, written)
        # The attempts' socket threads do not pile up.
        self.assert_socket_threads_end(threads)

        # A listener that takes connections and never answers holds one data request: the
        # client's next attempt reaches it, and no other follows while it is held (for
        # less than the client's answer deadline of 5 s).
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(16)
        self.addCleanup(listener.close)
        listener.settimeout(30)
        held = [listener.accept()[0]]
        listener.settimeout(0.1)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                held.append(listener.accept()[0])
            except socket.timeout:
                pass
        for connection in held:
            connection.close()
        self.assertEqual(len(held), 1)

        # Still responsive: Cancel runs, and then the window closes.
        lines = len(self.client.log_lines())
        self.display.open_menu_item(self.window, self.menubar, 2)
        self.assertTrue(it.wait_until(lambda: "uninitialing..." in log_since(self.client, lines)))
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
        # Off the grid's edges, where the frame keeps inside the grid and so lies otherwise.
        x, y = bob.position(1)
        bob.walk_to(1, (min(max(x, 1), AREA - 2), min(max(y, 1), AREA - 2)))
        bob.take_apart([1, bob.id])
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

        self.assertTrue(it.wait_until(framed, step=0.1), f"Ann at {ann}: {bob.pictures}")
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
        if window is None:
            self.fail(f"the client's window did not appear: {client_state(display, client)}")
        position = dict(line.split("=", 1) for line in display.xdotool("getwindowgeometry", "--shell",
                                                                         str(window)).split())
        self.assertEqual((int(position["X"]), int(position["Y"])), (400, 50))

        # Logged out, Ctrl+Q exits.
        self.assertTrue(it.wait_until(lambda: "ready" in client.log_lines()))
        display.press(window, "ctrl+q")
        self.assertEqual(exit_code(client.process), 0, client.log_lines())
        self.assertEqual(client.log_lines()[-1], "exit")


class Names(WindowTestCase):
    """With the server's "shownames" the window grows by a list of the players beside the
    grid, and each name stands by its square; a nickname with markup in it is its text."""

    SERVER_SETTINGS = {"shownames": "1"}

    def test_names_by_the_squares_and_the_list_of_players(self):
        self.log_in("Ann")
        bob = Player(self.port, "<b>Bob</b>")
        self.assertTrue(bob.wait_for(lambda: {(1, "x"), (2, "x")} <= set(bob.headers) and 1 in bob.pictures))
        # Far from each other and from the edges: each name has room below its square.
        bob.walk_to(bob.id, (12, 12))
        bob.walk_to(1, (5, 5))
        self.assertTrue(it.wait_until(lambda: self.display.geometry(self.window)[0] == CLIENT_WIDTH + PLAYER_LIST_WIDTH),
                        self.display.geometry(self.window))
        ann_colour, bob_colour = colour_of(bob.pictures[1]), colour_of(bob.pictures[bob.id])
        list_left = CLIENT_WIDTH + 3 + PLAYER_LIST_SWATCH // 2
        shots = []

        def swatch(shot, row):
            return pixel(shot, list_left, self.menubar + row * PLAYER_LIST_ROW + PLAYER_LIST_ROW // 2)

        def shown():
            shots[:] = [self.display.screenshot(self.window)]
            return (swatch(shots[0], 1) == ann_colour and swatch(shots[0], 2) == bob_colour
                    and pixel(shots[0], *cell_centre(5, 5, self.menubar)) == ann_colour)

        self.assertTrue(it.wait_until(shown, step=0.1), "the list does not show Ann, then Bob")
        save_screenshot(self.display, self.window, "client-names.png")
        shot = shots[0]

        def below(cell):
            """The pixels where a name below the cell's square stands."""
            left, top = cell_corner(cell[0], cell[1] + 1, self.menubar)
            centre = cell_centre(*cell, self.menubar)[0]
            return [pixel(shot, x, y) for x in range(centre - 35, centre + 35) for y in range(top + 1, top + 12)]

        # Ann's own name: dark text on a white box; Bob's: light text on a black box, as
        # wide as its eleven characters with the brackets (markup drawn as "Bob" alone
        # would be a third of it).
        ann = below((5, 5))
        self.assertGreater(sum(p == (255, 255, 255) for p in ann), 40)
        self.assertGreater(sum(grey(p) < 60 for p in ann), 5)
        centre = cell_centre(12, 12, self.menubar)[0]
        top = cell_corner(12, 13, self.menubar)[1]
        lit = [x for x in range(centre - 40, centre + 40) for y in range(top + 1, top + 12)
               if grey(pixel(shot, x, y)) > 128]
        self.assertTrue(lit, "no name below Bob's square")
        self.assertGreater(max(lit) - min(lit), 40, "Bob's name is not shown as its text")


@unittest.skipUnless(HAVE_X, "needs Xvfb, xdotool and ImageMagick's import")
class PlayWindows(unittest.TestCase):
    """The clients of scripts/play, set up by its own settings script: each one's window
    (grown by the list of players) and its Debug window cover no other window."""

    CLIENTS = 3

    def test_the_windows_of_three_clients_do_not_cover_each_other(self):
        display = VirtualDisplay("1024x1800")  # two slots in a row, so the third opens a row below
        self.addCleanup(display.stop)
        script = os.path.join(REPOSITORY, "scripts", "lib", "play-windows.sh")
        per_row = subprocess.run(["bash", "-c", f'source "{script}"; play_per_row "$(play_screen_width)"'],
                                 env=display.env(), capture_output=True, check=True).stdout.decode().strip()
        self.assertEqual(per_row, "2")
        windows = []
        for index in range(1, self.CLIENTS + 1):
            client = it.ProgramFolder(CLIENT)
            self.addCleanup(client.cleanup)
            subprocess.run(["bash", "-c", f'source "{script}"; play_client_settings "$@"', "play", client.dir,
                            str(index), per_row, "http://127.0.0.1:1/"], check=True)
            self.assertEqual(client.read("squarecells"), b"1\r\n")
            client.start(env=display.env())
            self.addCleanup(client.stop)
            if not it.wait_until(lambda: "ready" in client.log_lines(), 30):
                self.fail(f"client {index} did not start: {client_state(display, client)}")
            for name in (TITLE, "Debug"):
                found = []

                def shown():
                    found[:] = display.tool("xdotool", "search", "--all", "--onlyvisible", "--pid", str(client.process.pid),
                                            "--name", f"^{name}$", check=False).stdout.split()
                    return bool(found)

                self.assertTrue(it.wait_until(shown, 30), f"client {index}: no {name} window")
                left, top, width, height = display.rectangle(int(found[0]))
                if name == TITLE:
                    self.assertEqual(width, CLIENT_WIDTH)
                    width += PLAYER_LIST_WIDTH  # as it grows at the first names
                    self.assertGreater(height, CLIENT_HEIGHT)
                windows.append((f"client {index} {name}", left, top, width, height))
        save_screenshot(display, "root", "play-windows.png")
        for i, (name, left, top, width, height) in enumerate(windows):
            self.assertLessEqual(left + width, 1024, name)
            for other, oleft, otop, owidth, oheight in windows[i + 1:]:
                apart = left + width <= oleft or oleft + owidth <= left or top + height <= otop or otop + oheight <= top
                self.assertTrue(apart, f"{name} {windows[i][1:]} covers {other} {(oleft, otop, owidth, oheight)}")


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

    def assert_start_fails(self, settings, reason):
        """The client with these settings ends its start with status 1 and the reason."""
        client = it.ProgramFolder(CLIENT, settings)
        self.addCleanup(client.cleanup)
        client.start()
        _, err = client.process.communicate(timeout=20)
        self.assertEqual(client.process.returncode, 1)
        self.assertIn(b"Tavvik_Client could not start: ", err)
        self.assertIn(reason, err)

    def test_an_update_interval_that_is_no_integer_or_below_one_ends_the_start_clearly(self):
        for value, reason in (("often", b"updateinterval: 'often' is not a valid integer value"),
                              ("-5", b"the setting \"updateinterval\" is -5 ms; it must be at least 1"),
                              ("0", b"the setting \"updateinterval\" is 0 ms; it must be at least 1")):
            with self.subTest(value):
                self.assert_start_fails({"updateinterval": value}, reason)

    def test_square_cells_other_than_0_or_1_end_the_start_clearly(self):
        for value, reason in (("2", b"the setting \"squarecells\" is 2; it must be 0 or 1"),
                              ("yes", b"squarecells: 'yes' is not a valid integer value")):
            with self.subTest(value):
                self.assert_start_fails({"squarecells": value}, reason)


if __name__ == "__main__":
    unittest.main()
