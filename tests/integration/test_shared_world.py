"""The shared world stays true, on the real Tavvik_Server with raw HTTP peers: users who
share a cell stay visible, a poller gets every record once, refused requests say why,
silent users time out and sessions keep one peer from acting for another."""

import re
import threading
import time
import unittest

from tavvik_it import OK_HEADER, GameServer, raw_request, split_response, wait_until

SNAPSHOT_SECONDS = 5  # the server's SnapshotPeriodMs (protocol/uActionAnswers.h)


def cells_of(lines):
    """Cell -> type ID of every "ap" record, the last one winning."""
    cells = {}
    for line in lines:
        if line.startswith("ap"):
            x, y, t = map(int, line[2:].split("|"))
            cells[(x, y)] = t
    return cells


def positions_of(lines):
    """User -> (x, y) from the "th" records of the users' positions."""
    headers = {}
    for line in lines:
        m = re.fullmatch(r"th(\d+)\|1\|([xy])(\d+)", line)
        if m:
            headers.setdefault(int(m.group(1)), {})[m.group(2)] = int(m.group(3))
    return {uid: (h["x"], h["y"]) for uid, h in headers.items()}


def snapshot(server):
    """(watcher, lines): the world as a new user's first answer shows it, the world before
    that user, whose own five arrival records end the answer. When the periodic snapshot
    came in between (it holds the watcher too), another watcher looks."""
    while True:
        watcher = server.login("watcher")
        lines = server.data_lines(watcher)
        server.ok(f"/logout/{watcher}")
        if lines[-5] == f"tn{watcher}|user{watcher}":
            return watcher, lines[:-5]


def assert_every_user_shown(testcase, lines):
    """Every cell a user stands on shows one of the users standing there, and no cell
    shows anyone else."""
    cells, positions = cells_of(lines), positions_of(lines)
    for uid, at in positions.items():
        testcase.assertIn(cells.get(at, 0), [u for u, p in positions.items() if p == at], (uid, lines))
    for at, shown in cells.items():
        testcase.assertEqual(positions.get(shown), at, lines)


class SharedCells(unittest.TestCase):
    def assert_records(self, lines, patterns, shown):
        """The lines match the patterns, or, when the periodic snapshot replaced the list
        meanwhile, that snapshot shows the one cell with the given ID."""
        if lines and lines[0].startswith("an"):
            self.assertEqual(cells_of(lines)[(0, 0)], shown, lines)
            return
        self.assertEqual(len(lines), len(patterns), lines)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, f"^{pattern}$")

    def test_a_cell_shows_the_last_to_arrive_of_those_standing_there(self):
        # In a 1 x 1 world everybody shares the one cell. Bob watches the records; a fresh
        # login's snapshot shows the cell after each step.
        server = GameServer(self, {"areawidth": "1", "areaheight": "1"}).wait_ready()
        users = {"Ann": server.login("Ann"), "Bob": server.login("Bob")}
        bob = users["Bob"]
        server.data_lines(bob)

        def move(name):
            return lambda: server.ok(f"/move/{users[name]}", "0")

        def login(name):
            return lambda: users.update({name: server.login(name)})

        def logout(name):
            return lambda: server.ok(f"/logout/{users[name]}")

        def moved(name, below):
            uid = users[name]
            return [f"ap0|0|{users[below]}", f"th{uid}|1|x0", f"th{uid}|1|y0", f"ap0|0|{uid}"]

        def arrived(name):
            uid = users[name]
            return [f"tn{uid}|user{uid}", f"th{uid}|1|x0", f"th{uid}|1|y0", rf"tp{uid}\|\d+", f"ap0|0|{uid}"]

        def left(name, below):
            return [f"ap0|0|{users[below]}", f"tr{users[name]}"]

        steps = [
            # name, action, Bob's records after it (patterns), who the cell shows
            ("Bob logged in onto Ann", lambda: None, None, "Bob"),
            ("Ann moves and arrives again", move("Ann"), lambda: moved("Ann", "Bob"), "Ann"),
            ("Bob moves back on top", move("Bob"), lambda: moved("Bob", "Ann"), "Bob"),
            ("Carl logs in on top", login("Carl"), lambda: arrived("Carl"), "Carl"),
            ("Carl logs out", logout("Carl"), lambda: left("Carl", "Bob"), "Bob"),
            ("Ann logs out from under Bob", logout("Ann"), lambda: left("Ann", "Bob"), "Bob"),
            ("Ann logs in again", login("Ann"), lambda: arrived("Ann"), "Ann"),
            ("Bob moves onto her", move("Bob"), lambda: moved("Bob", "Ann"), "Bob"),
            ("Bob logs out", logout("Bob"), None, "Ann"),
        ]
        for name, action, records, shown in steps:
            with self.subTest(step=name):
                action()
                shown_id = users[shown]
                if records is not None:
                    self.assert_records(server.data_lines(bob), records(), shown_id)
                watcher, lines = snapshot(server)
                self.assertEqual(cells_of(lines), {(0, 0): shown_id}, lines)
                assert_every_user_shown(self, lines)
                # The watcher's own leave shows the cell as before it came.
                after = server.data_lines(users["Ann"] if name == "Bob logs out" else bob)
                self.assert_records(after if after[0].startswith("an") else after[-2:],
                                    [f"ap0|0|{shown_id}", f"tr{watcher}"], shown_id)

    def test_the_last_user_of_a_crowded_world_keeps_a_cell(self):
        server = GameServer(self, {"areawidth": "2", "areaheight": "1"}).wait_ready()
        ids = [server.login(name) for name in ("Ann", "Bob", "Carl", "Dora")]
        for uid in ids[:3]:
            server.ok(f"/logout/{uid}")
            _, lines = snapshot(server)
            assert_every_user_shown(self, lines)
        _, lines = snapshot(server)
        at = positions_of(lines)
        self.assertEqual(list(at), [ids[3]])
        self.assertEqual(cells_of(lines), {at[ids[3]]: ids[3]})

    def test_movers_sharing_cells_are_all_shown_in_every_snapshot(self):
        server = GameServer(self, {"areawidth": "2", "areaheight": "2"}).wait_ready()
        ids = [server.login(f"p{i}") for i in range(6)]
        for round_ in range(12):
            for i, uid in enumerate(ids):
                server.ok(f"/move/{uid}", str((i + round_) % 4))
            with self.subTest(round=round_):
                _, lines = snapshot(server)
                self.assertEqual(set(positions_of(lines)), set(ids))
                assert_every_user_shown(self, lines)


def walk(x, y, leg):
    """(directions, positions) of a walk in a 4096 x 2 world that never comes back to a
    cell: leg steps away from the nearer side edge, one step to the other row, leg steps
    back. positions[0] is the start."""
    step = 1 if x < 2048 else -1
    along = {1: "3", -1: "2"}
    directions = [along[step]] * leg + ["1" if y == 0 else "0"] + [along[-step]] * leg
    positions = [(x, y)]
    for d in directions:
        x, y = positions[-1]
        positions.append({"3": (x + 1, y), "2": (x - 1, y), "1": (x, y + 1), "0": (x, y - 1)}[d])
    return directions, positions


class Delivery(unittest.TestCase):
    MOVERS = 6
    LEG = 2047            # the longest leg that stays on the grid from any start
    SECONDS = 12.0        # the movers stop then at the latest
    AFTER_SNAPSHOT = 1.0  # and this long after the poller's first periodic snapshot
    # A walk takes at least this long, so that it is still under way when the first
    # periodic snapshot comes (an unpaced walk of a fast mover was seen to end before it).
    WALK_SECONDS = SNAPSHOT_SECONDS + 2 * AFTER_SNAPSHOT

    def test_a_poller_gets_every_record_once_between_snapshots(self):
        # Every mover walks without coming back to a cell, so each position it reports
        # names one move.
        # The movers walk faster than a player's keys, beyond the cap of moves per second.
        server = GameServer(self, {"areawidth": "4096", "areaheight": "2", "maxmovespersecond": "0"}).wait_ready()
        poller = server.login("poller")
        batches = [server.data_lines(poller)]
        paths, finals, errors = {}, {}, []
        done, stop = threading.Event(), threading.Event()
        deadline = time.monotonic() + self.SECONDS

        def mover(n):
            try:
                uid = server.login(f"mover{n}")
                directions, positions = walk(*positions_of(server.data_lines(uid))[uid], self.LEG)
                paths[uid] = {p: i for i, p in enumerate(positions)}
                pace, started = self.WALK_SECONDS / len(directions), time.monotonic()
                made = 0
                for d in directions:
                    if stop.wait(max(0.0, started + made * pace - time.monotonic())) or time.monotonic() > deadline:
                        break
                    server.ok(f"/move/{uid}", d)
                    made += 1
                finals[uid] = made
            except Exception as e:  # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=mover, args=(n,)) for n in range(self.MOVERS)]
        for t in threads:
            t.start()
        watcher = threading.Thread(target=lambda: ([t.join() for t in threads], done.set()))
        watcher.start()
        stop_at = None
        while not done.is_set():
            batches.append(server.data_lines(poller))
            if stop_at is None and batches[-1][:1] and batches[-1][0].startswith("an"):
                stop_at = time.monotonic() + self.AFTER_SNAPSHOT
            if stop_at is not None and time.monotonic() > stop_at:
                stop.set()
        watcher.join()
        batches.append(server.data_lines(poller))
        self.assertEqual(errors, [])
        self.assertEqual(len(finals), self.MOVERS)

        # Within a snapshot period every position of a mover is the one after the last
        # it reported; a snapshot ("an") starts over from the position it shows.
        last, epochs, moves_seen, x = {}, 0, 0, {}
        for batch in batches:
            for line in batch:
                if line.startswith("an"):
                    last, epochs = {}, epochs + 1
                    continue
                m = re.fullmatch(r"th(\d+)\|1\|([xy])(\d+)", line)
                if not m or int(m.group(1)) not in finals:
                    continue
                uid, name, value = int(m.group(1)), m.group(2), int(m.group(3))
                if name == "x":
                    x[uid] = value
                    continue
                index = paths[uid][(x[uid], value)]
                if uid in last:
                    self.assertEqual(index, last[uid] + 1, f"user {uid} after move {last[uid]}")
                    moves_seen += 1
                last[uid] = index
        # The login's and at least one periodic one.
        self.assertGreaterEqual(epochs, 2, f"moves made {finals}, {len(batches)} polls")
        self.assertGreater(moves_seen, 0)
        for uid, made in finals.items():
            self.assertEqual(last.get(uid), made, f"user {uid}'s last move")


class RefusalReasons(unittest.TestCase):
    def test_every_refused_request_logs_its_reason_with_the_client_id(self):
        server = GameServer(self).wait_ready()
        uid = server.login()
        long_line = b"X-Long: " + b"a" * 9000
        cases = [
            ("a user not logged in", b"POST /move/99 HTTP/1.1\r\nContent-Length: 1\r\n\r\n0",
             "user 99 is not logged in"),
            ("a logout of nobody", b"GET /logout/77 HTTP/1.1\r\n\r\n", "logout of user 77, who is not logged in"),
            ("a move that is not a number", f"POST /move/{uid} HTTP/1.1\r\nContent-Length: 1\r\n\r\nx".encode(),
             "'x' is not a valid integer value"),
            ("an ID that is not a number", b"GET /data/x HTTP/1.1\r\n\r\n", "'x' is not a valid integer value"),
            ("an unknown action", b"GET /jump/1 HTTP/1.1\r\n\r\n", "the request names no action"),
            ("a header line too long", b"GET /data/1 HTTP/1.1\r\n" + long_line + b"\r\n\r\n",
             "Request refused: a request line or header line longer than 8192 bytes"),
            ("a body too large", b"POST /move/1 HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
             "Request refused: a Content-Length over 65536 bytes"),
            ("a Transfer-Encoding", b"POST /move/1 HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0",
             "Request refused: a Transfer-Encoding header (bodies are sized by Content-Length only)"),
            ("two Content-Lengths that differ",
             b"POST /move/1 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n01",
             "Request refused: two Content-Length headers that differ (1 and 2)"),
            ("line breaks in the peer's bytes", f"POST /move/{uid} HTTP/1.1\r\nContent-Length: 7\r\n\r\n1\r\nfake".encode(),
             r"'1\x0d\x0afake' is not a valid integer value"),
        ]
        ids = []
        for name, data, reason in cases:
            with self.subTest(case=name):
                before = reasons_logged(server, reason)
                self.assertEqual(raw_request(server.port, data), b"")
                self.assertTrue(wait_until(lambda: len(reasons_logged(server, reason)) == len(before) + 1),
                                server.log_lines()[-5:])
                ids += [i for i in reasons_logged(server, reason) if i not in before]
        # Each line names its own connection, in the order they came.
        self.assertEqual(ids, sorted(set(ids)))
        self.assertEqual(len(ids), len(cases))
        self.assertNotIn("fake' is not a valid integer value", server.log_lines())
        self.assertNotIn("fake", [l.strip() for l in server.log_lines()])
        # The lines of the rules stay as they were.
        for line in ("(99) moved (0)", "ERROR: bad action", "ERROR: unknown action"):
            self.assertIn(line, server.log_lines())


class TimeOut(unittest.TestCase):
    def test_a_silent_user_is_logged_out_and_a_polling_one_stays(self):
        server = GameServer(self, {"usertimeout": "2"}).wait_ready()
        silent = server.login("Ann")
        polling = server.login("Bob")
        lines = []
        # Bob polls for more than two periods and until Ann, who says nothing, has timed out.
        gone = f'"Ann" ({silent}) timed out'
        started = time.monotonic()
        while time.monotonic() - started < 5 or (gone not in server.log_lines() and time.monotonic() - started < 60):
            lines += server.data_lines(polling)
            time.sleep(0.2)
        lines += server.data_lines(polling)
        log = server.log_lines()
        self.assertIn(gone, log)
        self.assertNotIn(f'"Bob" ({polling}) timed out', log)
        # The same records as a logout: Ann's cell freed (or showing Bob), then her type gone.
        at = positions_of(lines)[silent]
        i = lines.index(f"tr{silent}")
        self.assertRegex(lines[i - 1], rf"^ap{at[0]}\|{at[1]}\|({polling}|0)$")
        self.assertEqual(server.post(f"/move/{silent}", "0"), b"")
        self.assertTrue(wait_until(lambda: any(l.endswith(f"user {silent} is not logged in")
                                               for l in server.log_lines())))
        self.assertEqual(positions_of(snapshot(server)[1]).keys(), {polling})

    def test_many_users_time_out_together_and_the_right_ones_stay(self):
        # Silent (S) and polling (P) users in login order. The silent ones fall silent
        # together and leave in one check; a login afterwards (which may start from the
        # last snapshot text) sees exactly those who stay.
        cases = [
            ("silent and polling users interleaved", "SPSSPSPS"),
            ("every user silent", "SSSS"),
        ]
        for name, pattern in cases:
            with self.subTest(name):
                server = GameServer(self, {"usertimeout": "1", "reusesnapshot": "1"}).wait_ready()
                users = [(kind, server.login(f"{kind}{i}")) for i, kind in enumerate(pattern)]
                silent = [uid for kind, uid in users if kind == "S"]
                polling = [uid for kind, uid in users if kind == "P"]
                gone = [f'"S{i}" ({uid}) timed out' for i, (kind, uid) in enumerate(users) if kind == "S"]
                lines = []
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not set(gone) <= set(server.log_lines()):
                    for uid in polling:
                        got = server.data_lines(uid)
                        if uid == polling[0]:
                            lines += got
                    time.sleep(0.2)
                if polling:
                    lines += server.data_lines(polling[0])
                log = server.log_lines()
                self.assertEqual([line for line in log if line.endswith(" timed out")], gone)
                if polling:
                    # As logouts in login order: each one's cell freed, then its type gone.
                    removed = [int(line[2:]) for line in lines if line.startswith("tr")]
                    self.assertEqual(removed, silent, lines)
                    at = positions_of(lines)
                    for uid in silent:
                        i = lines.index(f"tr{uid}")
                        self.assertTrue(lines[i - 1].startswith(f"ap{at[uid][0]}|{at[uid][1]}|"), lines[i - 1])
                for uid in polling:
                    server.ok(f"/move/{uid}", "1")
                # The list may be the last snapshot text and the records since: types
                # removed there are gone.
                _, world = snapshot(server)
                removed = {int(line[2:]) for line in world if line.startswith("tr")}
                self.assertEqual(sorted(set(positions_of(world)) - removed), polling, world)
                self.assertLessEqual({t for t in cells_of(world).values() if t}, set(polling), world)

    def test_a_bad_timeout_ends_start_up(self):
        for value in ("-1", "x"):
            with self.subTest(value=value):
                server = GameServer(self, {"usertimeout": value})
                self.assertEqual(server.process.wait(timeout=30), 1)
                self.assertIn(b"usertimeout", server.process.stderr.read())


def session_login(server, nickname):
    """(ID, token) from a login answer with its cookie, checked byte for byte."""
    server_path = server.folder.read("serverpath").decode().strip()
    status, headers, body = split_response(server.post(server_path + "login/0", nickname))
    assert status == b"HTTP/1.1 200 OK", status
    assert headers[0] == b"Server: Tavvik_Server/0.1", headers
    m = re.fullmatch(rb"Set-Cookie: tavvik_session=([0-9a-f]{32}); Path=(\S+); HttpOnly; SameSite=Strict",
                     headers[1])
    assert m and m.group(2).decode() == server_path, headers
    assert headers[2:] == [b"Content-Type: text/plain", b"Connection: Close"], headers
    assert body.startswith(b"login\r\n"), body
    return int(body[len(b"login\r\n"):]), m.group(1).decode()


def reasons_logged(server, reason):
    """The client IDs of the lines that log the reason of a refused request."""
    pattern = re.compile(r"ERROR: client (\d+): " + re.escape(reason))
    return [int(m.group(1)) for m in map(pattern.fullmatch, server.log_lines()) if m]


def cookie(token):
    return [f"Cookie: tavvik_session={token}"]


class Sessions(unittest.TestCase):
    def test_only_the_users_own_cookie_acts_for_the_user(self):
        server = GameServer(self, {"sessions": "1"}).wait_ready()
        ann, ann_token = session_login(server, "Ann")
        bob, bob_token = session_login(server, "Bob")
        self.assertNotEqual(ann_token, bob_token)
        without = "a request for user 1 without a session cookie"
        not_theirs = "a request for user 1 with a session cookie that is not theirs"
        refused = [
            ("none", [], without),
            ("another cookie only", ["Cookie: other=1"], without),
            ("wrong", cookie("0" * 32), not_theirs),
            ("another user's", cookie(bob_token), not_theirs),
            ("the right one with a different case", cookie(ann_token.upper()), not_theirs),
        ]
        targets = [("GET", "/data/1"), ("POST", "/move/1"), ("GET", "/use/1"), ("GET", "/fire/1"),
                   ("GET", "/logout/1")]
        for name, headers, reason in refused:
            for method, target in targets:
                with self.subTest(cookie=name, target=target):
                    before = reasons_logged(server, reason)
                    raw = server.post(target, "0", headers) if method == "POST" else server.get(target, headers)
                    self.assertEqual(raw, b"")
                    self.assertTrue(wait_until(lambda: len(reasons_logged(server, reason)) == len(before) + 1))
        # Nothing was consumed, moved or logged out for Ann: her own cookie still gets all.
        raw = server.get(f"/data/{ann}", cookie(ann_token))
        self.assertTrue(raw.startswith(OK_HEADER + b"data\r\nan20|20\r\n"), raw)
        self.assertNotIn(f"tp{ann}|16777215", raw.decode())  # no fire went through
        # Her cookie among others, and in a second Cookie line, is found.
        for headers in ([f"Cookie: a=1; tavvik_session={ann_token}; b=2"],
                        ["Cookie: a=1", f"Cookie: tavvik_session={ann_token}"]):
            with self.subTest(headers=headers):
                self.assertEqual(server.get(f"/fire/{ann}", headers), OK_HEADER + b"ok\r\n")
        self.assertEqual(server.get(f"/logout/{ann}", cookie(ann_token)), OK_HEADER + b"ok\r\n")
        # IDs not logged in are answered as without sessions.
        self.assertEqual(server.get(f"/data/{ann}"), OK_HEADER + b"data\r\n")
        self.assertEqual(server.post("/move/99", "0"), b"")
        self.assertTrue(wait_until(lambda: any(l.endswith("user 99 is not logged in") for l in server.log_lines())))
        # No token is ever written to the log or standard output.
        server.stop()
        text = "\n".join(server.log_lines() + server.stdout_lines())
        for token in (ann_token, bob_token, ann_token.upper()):
            self.assertNotIn(token, text)

    def test_the_cookie_path_is_the_server_path(self):
        server = GameServer(self, {"sessions": "1", "serverpath": "/Game/"}).wait_ready()
        uid, token = session_login(server, "Ann")
        self.assertEqual(server.get(f"/game/use/{uid}", cookie(token)), OK_HEADER + b"ok\r\n")

    def test_without_sessions_cookies_change_nothing(self):
        # Both settings at their defaults: every answer's bytes as without them.
        server = GameServer(self).wait_ready()
        for headers in ([], cookie("0" * 32), ["Cookie: other=1"]):
            with self.subTest(headers=headers):
                raw = server.post("/login/0", "Ann", headers)
                self.assertRegex(raw, rb"^" + re.escape(OK_HEADER + b"login\r\n") + rb"\d+$")
                uid = int(raw[len(OK_HEADER + b"login\r\n"):])
                data = server.get(f"/data/{uid}", headers)
                self.assertTrue(data.startswith(OK_HEADER + b"data\r\nan20|20\r\n"), data)
                self.assertEqual(server.get(f"/data/{uid}", headers), OK_HEADER + b"data\r\n")
                for target in (f"/use/{uid}", f"/fire/{uid}", f"/logout/{uid}"):
                    self.assertEqual(server.get(target, headers), OK_HEADER + b"ok\r\n")

    def test_bad_sessions_settings_end_start_up(self):
        for value in ("2", "-1", "on"):
            with self.subTest(value=value):
                server = GameServer(self, {"sessions": value})
                self.assertEqual(server.process.wait(timeout=30), 1)
                self.assertIn(b"sessions", server.process.stderr.read())


if __name__ == "__main__":
    unittest.main()
