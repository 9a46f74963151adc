"""The server's caps against the real Tavvik_Server on 127.0.0.1: users in all and per
address, connections per address, moves per user; addresses a trusted proxy forwards;
nicknames kept short and shown with "shownames"; the idle time-out across a stop of the
server; the log naming refusals for what they are. Distinct peers are distinct loopback
addresses (127.0.0.x). Every load is bounded in count and time."""

import os
import re
import signal
import threading
import time
import unittest

from tavvik_it import OK_HEADER, GameServer, closed_by_server, hold_connections, request, split_response, wait_until

RETRY = b"Retry-After: 10\r\n"


def refusal(status, first_line, count):
    return (status + b"\r\nServer: Tavvik_Server/0.1\r\n" + RETRY + b"Content-Type: text/plain\r\n"
            b"Connection: Close\r\n\r\n" + first_line + b"\r\n" + str(count).encode())


def full(count):
    return refusal(b"HTTP/1.1 503 Service Unavailable", b"full", count)


def address_full(cap):
    return refusal(b"HTTP/1.1 429 Too Many Requests", b"addressfull", cap)


def login_answer(uid):
    return OK_HEADER + b"login\r\n" + str(uid).encode()


def refusal_counts(server, prefix):
    """The counts of the log's lines that begin with prefix."""
    return [int(re.search(r": (\d+) since the last line", line).group(1))
            for line in server.log_lines() if line.startswith(prefix)]


class LoginCaps(unittest.TestCase):
    def test_a_login_beyond_a_cap_gets_its_refusal_until_a_place_is_free(self):
        cases = [
            # name, settings, the logins' addresses before the cap, the refused one's, the answer, log line
            ("maxusers", {"maxusers": "3", "maxusersperaddress": "0"}, ["127.0.0.1", "127.0.0.2", "127.0.0.1"],
             "127.0.0.3", full(3), "logins refused: the world is full"),
            ("maxusersperaddress", {"maxusersperaddress": "2"}, ["127.0.0.1", "127.0.0.2", "127.0.0.1"],
             "127.0.0.1", address_full(2), "logins refused: too many users from one address"),
        ]
        for name, settings, sources, refused_from, answer, line in cases:
            with self.subTest(name):
                server = GameServer(self, settings).wait_ready()
                for uid, source in enumerate(sources, start=1):
                    self.assertEqual(request(server.port, "POST", "/login/0", b"Ann", source=source),
                                     login_answer(uid))  # within the cap: as without one
                refusals = 6
                started = time.monotonic()
                for _ in range(refusals):
                    self.assertEqual(request(server.port, "POST", "/login/0", b"Eve", source=refused_from), answer)
                refusing = time.monotonic() - started
                # A line at once, then at most one a second; the rest is told at the next
                # tick (every 5 s).
                self.assertTrue(wait_until(lambda: sum(refusal_counts(server, line)) == refusals),
                                server.log_lines()[-5:])
                told = time.monotonic() - started
                first = [l for l in server.log_lines() if l.startswith(line)][0]
                self.assertIn(f"1 since the last line, the last from {refused_from}", first)
                # However long the refusals took on this machine (3 lines when they fit in a second).
                self.assertLessEqual(len(refusal_counts(server, line)), int(refusing) + 1 + int(told / 5) + 1)
                server.ok("/logout/1")
                self.assertEqual(request(server.port, "POST", "/login/0", b"Eve", source=refused_from),
                                 login_answer(len(sources) + 1))
                self.assertIsNone(server.process.poll())


class ConnectionCaps(unittest.TestCase):
    CAP = 4

    def test_connections_beyond_the_cap_of_an_address_are_closed_unanswered(self):
        server = GameServer(self, {"maxconnectionsperaddress": str(self.CAP)}).wait_ready()
        peers = hold_connections(self, server.port, self.CAP + 1)
        self.assertTrue(wait_until(lambda: sum(map(closed_by_server, peers)) == 1))
        self.assertEqual(request(server.port, "POST", "/login/0", b"Ann"), b"")  # the cap is still held
        self.assertEqual(request(server.port, "POST", "/login/0", b"Bob", source="127.0.0.2"), login_answer(1))
        for s in peers:
            s.close()
        self.assertTrue(wait_until(lambda: request(server.port, "POST", "/login/0", b"Ann").startswith(OK_HEADER)))
        lines = [l for l in server.log_lines() if l.startswith("connections refused: too many from one address: ")]
        self.assertTrue(lines and "the last from 127.0.0.1 (4 open)" in lines[0], server.log_lines()[-5:])

    def test_a_trusted_proxy_is_exempt(self):
        server = GameServer(self, {"maxconnectionsperaddress": str(self.CAP),
                                   "trustedproxies": "127.0.0.1"}).wait_ready()
        hold_connections(self, server.port, 2 * self.CAP)
        self.assertEqual(request(server.port, "POST", "/login/0", b"Ann"), login_answer(1))


class Forwarding(unittest.TestCase):
    """trustedproxies 127.0.0.2: its X-Forwarded-For names the player, its
    X-Forwarded-Proto: https makes the cookie Secure; anyone else's headers count for
    nothing."""

    def test_the_address_a_trusted_proxy_forwards_is_the_one_capped(self):
        server = GameServer(self, {"trustedproxies": "127.0.0.2", "maxusersperaddress": "1"}).wait_ready()
        forwarded = lambda address: (f"X-Forwarded-For: 203.0.113.9, {address}",)
        cases = [
            # source, headers, answer
            ("127.0.0.2", forwarded("10.0.0.1"), login_answer(1)),
            ("127.0.0.2", forwarded("10.0.0.1"), address_full(1)),
            ("127.0.0.2", forwarded("10.0.0.2"), login_answer(2)),
            ("127.0.0.2", (), login_answer(3)),  # the proxy's own
            ("127.0.0.1", forwarded("10.0.0.3"), login_answer(4)),
            ("127.0.0.1", forwarded("10.0.0.4"), address_full(1)),  # still 127.0.0.1
        ]
        for i, (source, headers, answer) in enumerate(cases):
            with self.subTest(case=i, source=source, headers=headers):
                self.assertEqual(request(server.port, "POST", "/login/0", b"Ann", headers=headers, source=source),
                                 answer)
        self.assertTrue(wait_until(lambda: any("the last from 10.0.0.1 (1 users)" in l for l in server.log_lines())))

    def test_the_cookie_is_secure_only_through_a_trusted_https_proxy(self):
        server = GameServer(self, {"trustedproxies": "127.0.0.2", "sessions": "1"}).wait_ready()
        https = ("X-Forwarded-Proto: https",)
        cases = [("127.0.0.2", https, True), ("127.0.0.2", (), False), ("127.0.0.1", https, False)]
        for source, headers, secure in cases:
            with self.subTest(source=source, headers=headers):
                _, lines, _ = split_response(request(server.port, "POST", "/login/0", b"Ann", headers=headers,
                                                     source=source))
                cookie = [l for l in lines if l.startswith(b"Set-Cookie: ")]
                self.assertEqual(len(cookie), 1, lines)
                self.assertEqual(cookie[0].endswith(b"; HttpOnly; SameSite=Strict; Secure"), secure, cookie)


class Names(unittest.TestCase):
    def test_nicknames_are_kept_short_and_shown_as_the_log_shows_them(self):
        long_name = b"\xe4" * 300
        cases = [
            # nickname, as shown, as logged
            (b"Ann", "Ann", '"Ann"'),
            (b"a\r\nb\x7f", "a\\x0d\\x0ab\\x7f", '"a\\x0d\\x0ab\\x7f"'),
            (long_name, "\xe4" * 256, '"' + "\xe4" * 256 + '" (cut from 300 bytes)'),
        ]
        for shownames in ("0", "1"):
            with self.subTest(shownames=shownames):
                server = GameServer(self, {"shownames": shownames}).wait_ready()
                for uid, (nickname, shown, _) in enumerate(cases, start=1):
                    server.login(nickname)
                    own = [l for l in server.data_lines(uid) if re.match(rf"(tn|th|tp){uid}\|", l)]
                    kinds = [l[:2] + (l.split("|")[2][:1] if l.startswith("th") else "") for l in own]
                    if shownames == "1":
                        self.assertEqual(kinds, ["tn", "thx", "thy", "thn", "tp"])  # the order of a login
                        self.assertEqual(own[3], f"th{uid}|8|nickname{shown}")
                    else:
                        self.assertEqual(kinds, ["tn", "thx", "thy", "tp"])
                # A newcomer's snapshot of the world carries every name too.
                watcher = server.login("watcher")
                snapshot = server.data_lines(watcher)
                names = [l for l in snapshot if "|8|nickname" in l and not l.startswith(f"th{watcher}|")]
                self.assertEqual(names, [f"th{uid}|8|nickname{shown}" for uid, (_, shown, _) in
                                         enumerate(cases, start=1)] if shownames == "1" else [])
                for uid, (_, _, logged) in enumerate(cases, start=1):
                    server.ok(f"/logout/{uid}")
                    for how in ("logged in", "logged out"):
                        self.assertIn(f"{logged} ({uid}) {how}", server.log_lines())


class MoveFlood(unittest.TestCase):
    CAP = 50
    MOVES = 20000
    SECONDS = 5

    def test_a_move_flood_leaves_an_honest_poll_at_its_size(self):
        server = GameServer(self).wait_ready()
        honest, flooder = server.login("honest"), server.login("flooder")
        server.data_lines(honest)
        stop = threading.Event()
        answers = []

        def flood():
            deadline = time.monotonic() + self.SECONDS
            while len(answers) < self.MOVES and time.monotonic() < deadline and not stop.is_set():
                answers.append(request(server.port, "POST", f"/move/{flooder}", b"7"))

        started = time.monotonic()
        t = threading.Thread(target=flood)
        t.start()
        self.addCleanup(lambda: (stop.set(), t.join(timeout=60)))
        polls, last = [], time.monotonic()
        while t.is_alive():
            time.sleep(0.3)
            lines = server.data_lines(honest)
            now = time.monotonic()
            polls.append((now - last, sum(l.startswith(f"th{flooder}|1|") for l in lines)))
            last = now
        elapsed = time.monotonic() - started
        self.assertEqual(set(answers), {OK_HEADER + b"ok\r\n"})  # every move answered as applied
        # What reaches a poll is bounded by the cap over the seconds it spans (a second
        # under way at each end), however fast the flooder is; a snapshot adds x and y.
        for period, positions in polls:
            self.assertLessEqual(positions, 2 * self.CAP * (period + 2) + 2, (period, positions))
        applied = sum(line == f"({flooder}) moved (7)" for line in server.log_lines())
        self.assertLessEqual(applied, self.CAP * (elapsed + 1))
        capped = [l for l in server.log_lines() if l.startswith(f'"flooder" ({flooder}) moves beyond 50 a second')]
        if len(answers) > self.CAP * (elapsed + 1):
            self.assertTrue(capped)
        self.assertLessEqual(len(capped), elapsed + 1)
        report_flood = f"{len(answers)} moves in {elapsed:.1f} s, {applied} applied, largest poll {max(p for _, p in polls)}"
        print(f"[figure] move flood: {report_flood}")


class IdleGap(unittest.TestCase):
    def test_time_the_server_was_stopped_is_not_silence(self):
        server = GameServer(self, {"usertimeout": "2"}).wait_ready()
        uid = server.login("Ann")
        stop = threading.Event()
        polls = []

        def poll():
            while not stop.is_set():
                polls.append(request(server.port, "GET", f"/data/{uid}", timeout=30))
                time.sleep(0.3)

        t = threading.Thread(target=poll)
        t.start()
        self.addCleanup(lambda: (stop.set(), t.join(timeout=60)))
        self.assertTrue(wait_until(lambda: len(polls) >= 2))
        os.kill(server.process.pid, signal.SIGSTOP)
        time.sleep(6)  # three times the time-out, the poll waits in the queue
        os.kill(server.process.pid, signal.SIGCONT)
        answered = len(polls)
        self.assertTrue(wait_until(lambda: len(polls) >= answered + 3))
        server.ok(f"/move/{uid}", b"0")
        self.assertFalse([l for l in server.log_lines() if l.endswith("timed out")])
        # Silence itself still ends a user.
        stop.set()
        t.join(timeout=60)
        self.assertTrue(wait_until(lambda: f'"Ann" ({uid}) timed out' in server.log_lines()))


class LogTruth(unittest.TestCase):
    def test_a_request_refused_for_its_cookie_logs_the_refusal_not_the_rule(self):
        server = GameServer(self, {"sessions": "1"}).wait_ready()
        raw = server.post("/login/0", "Ann")
        cookie = [l for l in split_response(raw)[1] if l.startswith(b"Set-Cookie: ")][0]
        token = cookie.split(b";")[0][len(b"Set-Cookie: "):].decode()
        cases = [
            # name, headers, answered, the log's line
            ("no cookie", (), False, "a request for user 1 without a session cookie"),
            ("another's cookie", ("Cookie: tavvik_session=" + "0" * 32,), False,
             "a request for user 1 with a session cookie that is not theirs"),
            ("the user's", (f"Cookie: {token}",), True, None),
        ]
        for direction, (name, headers, answered, reason) in enumerate(cases):
            with self.subTest(name):
                raw = request(server.port, "POST", "/move/1", str(direction).encode(), headers=headers)
                self.assertEqual(raw == OK_HEADER + b"ok\r\n", answered, raw)
                rule = f"(1) moved ({direction})"
                if answered:
                    self.assertTrue(wait_until(lambda: rule in server.log_lines()))
                else:
                    self.assertTrue(wait_until(lambda: any(l.endswith(reason) for l in server.log_lines())))
                    self.assertNotIn(rule, server.log_lines())


if __name__ == "__main__":
    unittest.main()
