"""The real Tavvik_Server in a temporary folder, played with raw HTTP peers on 127.0.0.1."""

import re
import socket
import threading
import time
import unittest

from tavvik_it import CAPS_OFF, OK_HEADER, SERVER, GameServer, ProgramFolder, free_port, request, split_response, wait_until

USER_RECORDS = re.compile(r"tn(\d+)\|user\1,th\1\|1\|x(\d+),th\1\|1\|y(\d+),tp\1\|(\d+),ap(\d+)\|(\d+)\|\1")


def own_records(lines, user_id):
    """x, y and colour from the five records of a user's arrival (checked in order)."""
    text = ",".join(lines)
    m = next((m for m in USER_RECORDS.finditer(text) if int(m.group(1)) == user_id), None)
    assert m, text
    x, y, colour, px, py = (int(m.group(i)) for i in (2, 3, 4, 5, 6))
    assert (x, y) == (px, py)
    assert 0 <= colour < 16777216
    return x, y, colour


def replayed(lines):
    """The world that a client builds from an empty one by applying the records in order:
    every user's picture, headers and the cells it stands on."""
    types, cells = {}, {}
    for line in lines:
        kind, rest = line[:2], line[2:]
        if kind == "an":
            cells = {}
        elif kind == "tn":
            uid, name = rest.split("|", 1)
            types.setdefault(int(uid), {"name": name, "headers": {}})
        elif kind == "tp":
            uid, picture = rest.split("|", 1)
            types[int(uid)]["picture"] = picture
        elif kind == "th":
            uid, length, text = rest.split("|", 2)
            types[int(uid)]["headers"][text[:int(length)]] = text[int(length):]
        elif kind == "tr":
            types.pop(int(rest), None)
        elif kind == "ap":
            x, y, uid = (int(v) for v in rest.split("|"))
            if uid:
                cells[(x, y)] = uid
            else:
                cells.pop((x, y), None)
        else:
            raise AssertionError(f"unexpected record {line!r}")
    return types, cells


class GameRules(unittest.TestCase):
    def test_first_login_and_its_first_data(self):
        server = GameServer(self).wait_ready()
        raw = server.post("/login/0", "big bear")
        self.assertEqual(raw, OK_HEADER + b"login\r\n1")
        lines = server.data_lines(1)
        self.assertEqual(lines[0], "an20|20")
        self.assertEqual(len(lines), 6, lines)
        x, y, _ = own_records(lines[1:], 1)
        self.assertTrue(0 <= x < 20 and 0 <= y < 20)
        self.assertIn('"big bear" (1) logged in', server.log_lines())
        # Nothing changed since: the second fetch is empty.
        self.assertEqual(server.data_lines(1), [])
        # An unknown user gets an empty data answer and the server logs why.
        self.assertEqual(server.get("/data/99"), OK_HEADER + b"data\r\n")
        self.assertIn("ERROR: no changes set", server.log_lines())

    def test_second_user_sees_the_first_and_the_first_sees_the_second(self):
        server = GameServer(self).wait_ready()
        self.assertEqual(server.login("Ann"), 1)
        server.data_lines(1)
        self.assertEqual(server.login("Ann"), 2)  # same nickname: a new user
        second = server.data_lines(2)
        self.assertEqual(second[0], "an20|20")
        # The snapshot of the world before user 2: user 1 with picture, headers and cell.
        self.assertEqual(second[1], "tn1|user1")
        self.assertRegex(second[2], r"^tp1\|\d+$")
        x1, y1 = int(second[3][len("th1|1|x"):]), int(second[4][len("th1|1|y"):])
        self.assertEqual(second[3:6], [f"th1|1|x{x1}", f"th1|1|y{y1}", f"ap{x1}|{y1}|1"])
        own_records(second[6:], 2)
        first = server.data_lines(1)
        self.assertEqual(len(first), 5)
        own_records(first, 2)

    def test_logins_may_start_from_the_recent_snapshot(self):
        server = GameServer(self, {"reusesnapshot": "1"}).wait_ready()
        firsts = {}
        for _ in range(8):
            uid = server.login()
            firsts[uid] = server.data_lines(uid)
        positions = {uid: own_records(lines, uid)[:2] for uid, lines in firsts.items()}
        reused = 0
        for uid, lines in firsts.items():
            with self.subTest(user=uid):
                self.assertEqual(lines[0], "an20|20")
                # An earlier user's arrival after the snapshot: this list began at an older one.
                reused += any(int(m.group(1)) != uid for m in USER_RECORDS.finditer(",".join(lines)))
                types, cells = replayed(lines)
                self.assertEqual(sorted(types), list(range(1, uid + 1)))
                self.assertEqual(cells, {positions[i]: i for i in range(1, uid + 1)})
                for i in range(1, uid + 1):
                    x, y = positions[i]
                    self.assertEqual(types[i]["headers"], {"x": str(x), "y": str(y)})
        self.assertGreater(reused, 0)

    def test_moves_against_every_edge_stay_on_the_grid(self):
        server = GameServer(self, {"areawidth": "1", "areaheight": "1"}).wait_ready()
        uid = server.login()
        server.data_lines(uid)
        for direction in ("0", "1", "2", "3", "7", "259"):
            with self.subTest(direction=direction):
                server.ok(f"/move/{uid}", direction)
                self.assertEqual(server.data_lines(uid),
                                 ["ap0|0|0", "th1|1|x0", "th1|1|y0", "ap0|0|1"])
        self.assertIn("(1) moved (3)", server.log_lines())  # 259 keeps its low byte

    def test_moves_inside_the_grid(self):
        server = GameServer(self, {"areawidth": "3", "areaheight": "3"}).wait_ready()
        uid = server.login()
        x, y, _ = own_records(server.data_lines(uid)[1:], uid)
        steps = {"0": (0, -1), "1": (0, 1), "2": (-1, 0), "3": (1, 0)}
        for direction in "0123" * 3:
            with self.subTest(direction=direction):
                dx, dy = steps[direction]
                nx, ny = min(max(x + dx, 0), 2), min(max(y + dy, 0), 2)
                server.ok(f"/move/{uid}", direction)
                self.assertEqual(server.data_lines(uid),
                                 [f"ap{x}|{y}|0", f"th1|1|x{nx}", f"th1|1|y{ny}", f"ap{nx}|{ny}|1"])
                x, y = nx, ny

    def test_use_fire_and_logout(self):
        server = GameServer(self).wait_ready()
        first = server.login()
        first_at = own_records(server.data_lines(first), first)[:2]
        second = server.login()
        x, y, _ = own_records(server.data_lines(first), second)
        server.ok(f"/fire/{second}")
        self.assertEqual(server.data_lines(first), [f"tp{second}|16777215"])
        server.ok(f"/use/{second}")
        (line,) = server.data_lines(first)
        self.assertRegex(line, rf"^tp{second}\|\d+$")
        self.assertLess(int(line.split("|")[1]), 16777216)
        server.ok(f"/logout/{second}")
        # The cell shows the first user again if the two stood on one (1 in 400).
        left = first if first_at == (x, y) else 0
        self.assertEqual(server.data_lines(first), [f"ap{x}|{y}|{left}", f"tr{second}"])
        log = server.log_lines()
        for line in (f"({second}) fired", f"({second}) used", f'"Ann" ({second}) logged out'):
            self.assertIn(line, log)
        # The logged-out user is gone: acting for it ends the connection unanswered.
        self.assertEqual(server.get(f"/logout/{second}"), b"")
        self.assertEqual(server.get(f"/fire/{second}"), b"")

    def test_snapshot_replaces_every_list(self):
        server = GameServer(self).wait_ready()
        uid = server.login()
        server.data_lines(uid)
        server.ok(f"/fire/{uid}")
        # At the next snapshot the pending fire record turns into a full snapshot (it comes
        # every 5 s; a loaded machine may run the server's timer late).
        deadline = time.monotonic() + 30
        lines = []
        while time.monotonic() < deadline:
            time.sleep(0.5)
            lines = server.data_lines(uid)
            if lines and lines[0] == "an20|20":
                break
        self.assertEqual(lines[0], "an20|20")
        self.assertEqual(lines[1:3], ["tn1|user1", "tp1|16777215"])


class Requests(unittest.TestCase):
    def test_requests_outside_the_server_path_get_the_html_page(self):
        server = GameServer(self, {"serverpath": "/Game/"}).wait_ready()
        raw = server.get("/other")
        status, headers, body = split_response(raw)
        self.assertEqual(status, b"HTTP/1.1 200 ERROR")
        self.assertEqual(headers, [b"Server: Tavvik_Server/0.1", b"Content-Type: text/html",
                                   b"Connection: Close"])
        self.assertTrue(body.startswith(b"<html><head><title>Tavvik_Server 0.1</title></head><body>"))
        self.assertIn(b"Sie ben\xf6tigen die entsprechende Clientversion dieses ", body)
        self.assertIn(b"Programms, um vern\xfcnftig mit diesem Server kommunizieren ", body)
        self.assertIn(b"zu k\xf6nnen. F\xfcr weitere Informationen besuchen Sie ", body)
        self.assertTrue(body.endswith(b"</font></body></html>"))
        self.assertNotIn(b"\n", body)
        # The path is compared without regard to case; the rest keeps its letters.
        self.assertEqual(server.post("/game/login/0", "x"), OK_HEADER + b"login\r\n1")

    def test_head_gets_the_header_a_get_would_get_and_changes_nothing(self):
        server = GameServer(self, {"serverpath": "/game/"}).wait_ready()
        uid = int(server.post("/game/login/0", "Ann")[len(OK_HEADER + b"login\r\n"):])
        head = lambda target, body=b"": request(server.port, "HEAD", target, body)
        # A game action: the answers' header, no body, and no rule runs.
        for target, body in ((f"data/{uid}", b""), (f"move/{uid}", b"3"), (f"use/{uid}", b""),
                             (f"fire/{uid}", b""), ("login/0", b"Bob"), (f"logout/{uid}", b""), ("data/99", b"")):
            with self.subTest(target=target):
                self.assertEqual(head("/game/" + target, body), OK_HEADER)
        self.assertEqual(head("/game/jump/1"), b"")  # no action: refused as a GET is
        # The user's pending changes were not taken, nor changed: the first data is the
        # whole first snapshot, and the user is still there.
        raw = server.get(f"/game/data/{uid}")
        self.assertTrue(raw.startswith(OK_HEADER + b"data\r\nan20|20\r\n"), raw)
        self.assertEqual(raw.count(b"\r\n"), 5 + 1 + 6, raw)  # the header and its blank line, "data", six records
        self.assertEqual(server.post("/game/login/0", "Cy"), OK_HEADER + b"login\r\n" + str(uid + 1).encode())
        log = server.log_lines()
        self.assertFalse([l for l in log if "moved" in l or "used" in l or "fired" in l or "Bob" in l
                          or "logged out" in l], log)
        # The browser client's page and the HTML page: the header of their GET alone.
        for target in ("/game/", "/other"):
            with self.subTest(target=target):
                got = server.get(target)
                self.assertEqual(head(target), got[:got.index(b"\r\n\r\n") + 4])

    def test_a_changed_server_path_applies_to_the_next_request(self):
        server = GameServer(self, {"serverpath": "/Game/"}).wait_ready()
        self.assertEqual(server.post("/game/login/0", "x"), OK_HEADER + b"login\r\n1")
        for path in ("/play/", "/Play/x/", "/"):  # rewritten at once, the same size among them
            with self.subTest(path=path):
                server.folder.write_setting("serverpath", path)
                self.assertEqual(server.get(path + "data/1")[:len(OK_HEADER)], OK_HEADER)
                if path != "/":
                    self.assertTrue(server.get("/game/data/1").startswith(b"HTTP/1.1 200 ERROR"))

    def test_failed_game_requests_end_the_connection_unanswered(self):
        server = GameServer(self).wait_ready()
        # A GET of "/" is the browser client's page (tests/integration/test_browser.py).
        cases = [("POST", "/", "ERROR: no ID found in HttpRequest"),
                 ("POST", "/jump/1", "ERROR: bad action"),
                 ("POST", "/move/1", None),          # empty body: not a direction
                 ("GET", "/data/x", None),           # not an ID
                 ("GET", "/move/1/2", None)]
        for method, target, line in cases:
            with self.subTest(target=target):
                raw = server.post(target, "") if method == "POST" else server.get(target)
                self.assertEqual(raw, b"")
                if line:
                    self.assertTrue(wait_until(lambda: line in server.log_lines()))
        self.assertIn("ERROR: unknown action", server.log_lines())
        # The server still serves.
        self.assertEqual(server.login(), 1)

    def test_folder_holds_settings_and_log(self):
        port = free_port()
        folder = ProgramFolder(SERVER, {"serverport": str(port)})
        self.addCleanup(folder.cleanup)
        folder.start()
        self.assertTrue(wait_until(lambda: "ready" in folder.log_lines()))
        for name, content in (("serverpath", b"/\r\n"), ("areawidth", b"20\r\n"),
                              ("areaheight", b"20\r\n"), ("proxyserver", b"\r\n"),
                              ("proxyport", b"0\r\n"), ("usertimeout", b"0\r\n"), ("sessions", b"0\r\n")):
            self.assertEqual(folder.read(name), content, name)
        code, out, _ = folder.stop()
        self.assertEqual(code, 0)
        log = folder.log_lines()
        self.assertEqual(log[0], "Tavvik_Server/0.1 is starting...")
        self.assertEqual(log[1:4], [" _____________________________", "|", "| Tavvik_Server 0.1"])
        i = log.index("|_____________________________")
        self.assertEqual(log[i + 1:i + 5], ["", "starting...", f"port: {port}", "path: /"])
        self.assertEqual([l for l in log if l in ("ready", "shutting down...", "stopped", "exit")],
                         ["ready", "shutting down...", "stopped", "exit"])
        # Headless, every log line also went to standard output.
        self.assertEqual(out.decode("cp1252").splitlines(), log)


class StartUp(unittest.TestCase):
    def start_failing(self, settings, expected):
        folder = ProgramFolder(SERVER, settings)
        self.addCleanup(folder.cleanup)
        folder.start()
        code, _, err = folder.stop(timeout=15) if folder.process.wait(timeout=15) is not None else (None, b"", b"")
        self.assertEqual(code, 1)
        self.assertIn(expected, err.decode("cp1252"))

    def test_bad_settings_and_ports_end_start_up_with_status_1(self):
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen()
        self.addCleanup(busy.close)
        busy_port = str(busy.getsockname()[1])
        cases = [({"serverport": "abc"}, "serverport: 'abc' is not a valid integer value"),
                 ({"serverport": busy_port}, busy_port),
                 ({"serverport": str(free_port()), "areawidth": "x"}, "areawidth"),
                 ({"serverport": str(free_port()), "areawidth": "0"}, "areawidth"),
                 ({"serverport": str(free_port()), "areaheight": "-3"}, "areaheight"),
                 ({"serverport": str(free_port()), "areawidth": "5000", "areaheight": "5000"}, "area"),
                 ({"serverport": str(free_port()), "listenaddress": "localhost"}, 'setting "listenaddress" "localhost"')]
        for settings, expected in cases:
            with self.subTest(settings=settings):
                self.start_failing(settings, expected)

    def test_a_huge_setting_value_is_quoted_cut_and_a_long_server_path_stops_start_up(self):
        huge = "7" * (10 * 1024 * 1024)
        quoted = "'" + "7" * 64 + "...'"
        cases = [("areawidth", huge, "areawidth: " + quoted + " is not a valid integer value"),
                 ("serverpath", huge, f"a server path of {len(huge)} bytes (setting \"serverpath\", {quoted})"),
                 ("serverpath", "/" * 1025, "a server path of 1025 bytes"),
                 ("listenaddress", huge, 'setting "listenaddress" "' + "7" * 64 + '..." is not allowed')]
        for key, value, expected in cases:
            with self.subTest(key=key, size=len(value)):
                folder = ProgramFolder(SERVER, {"serverport": str(free_port()), key: value})
                self.addCleanup(folder.cleanup)
                folder.start()
                folder.process.wait(timeout=30)
                code, out, err = folder.stop()
                self.assertEqual(code, 1)
                self.assertIn(expected, err.decode("cp1252"))
                # Neither stream nor the log holds more of the value than the quote.
                for where, text in (("stderr", err), ("stdout", out), ("log.txt", folder.read("log.txt"))):
                    self.assertLess(len(text), 4096, where)
        # A path of 1 KiB is still served.
        path = "/" + "p" * 1022 + "/"
        server = GameServer(self, {"serverpath": path}).wait_ready()
        self.assertEqual(server.post(path + "login/0", "x"), OK_HEADER + b"login\r\n1")
        # Made longer while the server runs: each connection fails with the reason.
        server.folder.write_setting("serverpath", "/" * 1025)
        self.assertEqual(server.get("/data/1"), b"")
        self.assertTrue(wait_until(lambda: any(l.startswith("ERROR: client ") and "a server path of 1025 bytes" in l
                                               for l in server.log_lines())))
        server.folder.write_setting("serverpath", "/")
        self.assertTrue(server.get("/data/1").startswith(OK_HEADER))

    def test_the_listen_address_limits_where_it_is_reached(self):
        server = GameServer(self, {"listenaddress": "127.0.0.1"}).wait_ready()
        self.assertIn("address: 127.0.0.1", server.log_lines())
        self.assertEqual(server.data_lines(server.login("Ann"))[0], "an20|20")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", server.port), timeout=5).close()


class Concurrency(unittest.TestCase):
    def test_many_players_at_once_keep_the_world_consistent(self):
        server = GameServer(self, {**CAPS_OFF, "areawidth": "8", "areaheight": "8"}).wait_ready()
        players, rounds = 16, 25
        errors = []
        received = {}

        def play():
            try:
                uid = server.login(f"p{threading.get_ident()}")
                lines = []
                for i in range(rounds):
                    server.ok(f"/move/{uid}", str(i % 4))
                    if i % 5 == 0:
                        server.ok(f"/use/{uid}")
                    lines += server.data_lines(uid)
                received[uid] = lines
            except Exception as e:  # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=play) for _ in range(players)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(received), list(range(1, players + 1)))
        record = re.compile(r"^(tn-?\d+\|.*|tp-?\d+\|.*|th-?\d+\|\d+\|.*|tr-?\d+|tc|an\d+\|\d+|ap\d+\|\d+\|\d+)$")
        for uid, lines in received.items():
            for line in lines:
                self.assertRegex(line, record)
        # The final picture: every user stands on the grid, every placed ID is a user.
        watcher = server.login("watcher")
        final = server.data_lines(watcher)
        types = {int(l[2:].split("|")[0]) for l in final if l.startswith("tn")}
        self.assertEqual(types, set(range(1, players + 2)))
        for line in final:
            if line.startswith("ap"):
                x, y, t = map(int, line[2:].split("|"))
                self.assertTrue(0 <= x < 8 and 0 <= y < 8)
                self.assertIn(t, types)
        code, _ = server.stop()
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
