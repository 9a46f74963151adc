"""Faults and bad input against the real Tavvik_Server on 127.0.0.1: idle and trickling
peers, a server out of file descriptors, many users who never leave, peers that vanish
mid-request or mid-response, bad setting files, a log file that cannot be written, and the
real client with its server gone and back or killed itself. Every load is bounded in count
and time; the figures measured are printed (and kept in docs/robustness.md)."""

import collections
import fcntl
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from tavvik_it import (CAPS_OFF, OK_HEADER, SERVER, GameServer, closed_by_server, connections_on, cpu_seconds,
                       hold_connections, proc_status, thread_count, ProgramFolder, free_port, headless_env, port_open,
                       request, split_response, wait_until)
from tavvik_desktop import Player, WindowTestCase, log_since


F_SETPIPE_SZ = 1031  # fcntl's command to size a pipe (Linux)

# Sanitizer stages scale the heavy loads down (threads and memory cost far more there).
SCALE = float(os.environ.get("TAVVIK_FAULT_SCALE", "1"))
SANITIZED = SCALE < 1  # only the sanitizer stages scale the loads down
IDLE_CONNECTIONS = max(1, int(2000 * SCALE))
MANY_USERS = max(2, int(1500 * SCALE))
TRICKLING_PEERS = 50
FLOOD_LOGINS = max(200, int(4000 * SCALE))
HONEST_PLAYERS = 4
BUSY_LOGINS = 100
PLAY_SECONDS = 10  # the players play at least this long while the peers trickle
PLAY_PAUSE_S = 0.05  # between rounds: players, not a load test that starves the others
GIB = 1024 ** 3
# The server's memory stays well under 1 GiB; a sanitizer's shadow and per-thread state
# (ThreadSanitizer: about 2 MiB a thread) come on top of that.
MEMORY_BOUND = 4 * GIB if SANITIZED else GIB
# What a login flood may add to the server's memory, and how soon SIGTERM ends it.
FLOOD_MEMORY_BOUND = (800 if SANITIZED else 200) * 2**20
SHUTDOWN_BOUND_S = 10 if SANITIZED else 2


def report(text):
    """A measured figure, shown in the test's output."""
    sys.stderr.write(f"[figure] {text}\n")
    sys.stderr.flush()


def raise_descriptor_limit(wanted):
    """Lifts this process's soft descriptor limit (inherited by the server) toward wanted;
    returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        soft = target
    return soft


class IdleAndTricklingPeers(unittest.TestCase):
    def test_players_are_served_while_idle_and_trickling_peers_hold_connections(self):
        idle_count = IDLE_CONNECTIONS
        limit = raise_descriptor_limit(2 * (idle_count + TRICKLING_PEERS) + 512)
        self.assertGreaterEqual(limit, idle_count + TRICKLING_PEERS + 256,
                                "the descriptor limit is too low for this test")
        server = GameServer(self, {**CAPS_OFF, "areawidth": "10", "areaheight": "10"}).wait_ready()
        pid = server.process.pid
        before = proc_status(pid)
        log_before = len(server.folder.log_lines())

        idle = []
        self.addCleanup(lambda: [s.close() for s in idle])
        deadline = time.monotonic() + 120
        while len(idle) < idle_count and time.monotonic() < deadline:
            idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
        self.assertEqual(len(idle), idle_count)
        # Each accepted connection gets its thread; wait until they all have one.
        self.assertTrue(wait_until(lambda: proc_status(pid)["Threads"] >= before["Threads"] + idle_count, 60),
                        proc_status(pid))

        # Trickling peers: each sends a valid request one byte a second.
        trickle_request = (b"GET /data/999 HTTP/1.1\r\nHost: x\r\nUser-Agent: slow peer number 00\r\n"
                           b"Accept: */*\r\nConnection: Close\r\n\r\n")
        trickling = [socket.create_connection(("127.0.0.1", server.port), timeout=10)
                     for _ in range(TRICKLING_PEERS)]
        self.addCleanup(lambda: [s.close() for s in trickling])
        stop = threading.Event()
        sent = [0]

        def trickle():
            while not stop.is_set() and sent[0] < len(trickle_request):
                for s in trickling:
                    s.send(trickle_request[sent[0]:sent[0] + 1])
                sent[0] += 1
                stop.wait(1.0)

        trickler = threading.Thread(target=trickle)
        trickler.start()
        self.addCleanup(lambda: (stop.set(), trickler.join(timeout=10)))

        # Meanwhile players play for a while: every request must be answered.
        cpu_before = cpu_seconds(pid)
        started = time.monotonic()
        players = [server.login(f"p{i}") for i in range(4)]
        served = len(players)
        rounds = 0
        while rounds < 1000 and (rounds < 25 or time.monotonic() - started < PLAY_SECONDS):
            for uid in players:
                server.ok(f"/move/{uid}", str(rounds % 4).encode())
                server.data_lines(uid)
                served += 2
            rounds += 1
            time.sleep(PLAY_PAUSE_S)
        elapsed = time.monotonic() - started
        during = proc_status(pid)
        cpu_during = cpu_seconds(pid) - cpu_before
        report(f"{idle_count} idle + {TRICKLING_PEERS} trickling peers: {served} player requests served "
               f"in {elapsed:.1f} s; server VmRSS {during['VmRSS'] / 2**20:.0f} MiB, VmHWM "
               f"{during['VmHWM'] / 2**20:.0f} MiB (idle server before: {before['VmRSS'] / 2**20:.0f} MiB), "
               f"threads {during['Threads']}, CPU {cpu_during:.2f} s")
        self.assertLess(during["VmHWM"], MEMORY_BOUND, during)

        # Idle connections cost no CPU: measured over a few quiet seconds.
        stop.set()
        trickler.join(timeout=10)
        quiet_start = cpu_seconds(pid)
        time.sleep(3)
        report(f"CPU of the server over 3 s with {idle_count + TRICKLING_PEERS} open idle connections: "
               f"{cpu_seconds(pid) - quiet_start:.2f} s")

        # The trickled requests are still waiting; finishing one gets its answer.
        rest = trickle_request[sent[0]:]
        trickling[0].sendall(rest)
        trickling[0].settimeout(10)
        answer = b""
        while True:
            chunk = trickling[0].recv(65536)
            if not chunk:
                break
            answer += chunk
        self.assertEqual(answer, OK_HEADER + b"data\r\n")

        for s in idle + trickling:
            s.close()
        # The connection threads end, or a small pool of them waits for new connections.
        self.assertTrue(wait_until(lambda: proc_status(pid)["Threads"] <= before["Threads"] + 150, 60),
                        proc_status(pid))
        after = proc_status(pid)
        lines_logged = len(server.folder.log_lines()) - log_before
        report(f"after all peers closed: threads {after['Threads']}, VmRSS {after['VmRSS'] / 2**20:.0f} MiB; "
               f"{lines_logged} log lines for the whole run")
        self.assertEqual(server.login("after"), len(players) + 1)
        code, err = server.stop()
        self.assertEqual(code, 0, err)


class ConnectionLimits(unittest.TestCase):
    """More peers than the server may serve at once, by its descriptor limit or by
    "maxconnections": what it cannot serve is closed at once, it stays alive and cheap,
    and serves again once the peers are gone."""

    PEERS = 400

    def test_peers_beyond_the_limit_are_closed_at_once_and_the_server_recovers(self):
        cases = [
            # name, descriptor limit, settings, connections the server may hold
            ("descriptor limit 200", 200, {}, 200 - 64),
            ("maxconnections 20", None, {"maxconnections": "20"}, 20),
        ]
        for name, limit, settings, allowed in cases:
            with self.subTest(name):
                server = GameServer(self, {**CAPS_OFF, **settings}, descriptor_limit=limit).wait_ready()
                pid = server.process.pid
                uid = server.login()
                dropping = time.monotonic()
                peers = hold_connections(self, server.port, self.PEERS)
                # Those it cannot serve are closed at once, not left in the backlog.
                self.assertTrue(wait_until(lambda: sum(map(closed_by_server, peers)) >= self.PEERS - allowed,
                                           60), sum(map(closed_by_server, peers)))
                cpu_start = cpu_seconds(pid)
                time.sleep(3)
                cpu = cpu_seconds(pid) - cpu_start
                # A request now is dropped at once, never left hanging.
                try:
                    raw = request(server.port, "GET", f"/data/{uid}", timeout=5)
                except ConnectionResetError:
                    raw = b""
                self.assertEqual(raw, b"")
                status = proc_status(pid)
                dropped = [line for line in server.log_lines() if "closed unserved" in line]
                seconds = time.monotonic() - dropping
                report(f"{self.PEERS} peers, {name}: CPU {cpu:.2f} s over 3 s, VmRSS {status['VmRSS'] / 2**20:.0f} MiB, "
                       f"threads {status['Threads']}, {len(dropped)} log lines on the dropped connections "
                       f"in {seconds:.1f} s")
                self.assertTrue(dropped and all(line.startswith("ERROR: ") for line in dropped), dropped)
                # At most one a second, however long the peers took on this machine.
                self.assertLessEqual(len(dropped), int(seconds) + 1, dropped)
                for s in peers:
                    s.close()
                served = []
                self.assertTrue(wait_until(lambda: served.append(request(server.port, "POST", "/login/0", b"B"))
                                           or served[-1].startswith(OK_HEADER + b"login\r\n"), 30))
                self.assertIsNone(server.process.poll())
                code, err = server.stop()
                self.assertEqual(code, 0, err)
                self.assertEqual(server.stdout_lines()[-1], "exit")


class HostilePeers(unittest.TestCase):
    """Peers that never finish a request, send an endless head, or flood the log with
    huge nicknames: each is ended by its deadline or cap, and players are served."""

    TIMEOUT_S = 2

    def test_peers_are_ended_by_their_deadline_or_the_head_cap(self):
        server = GameServer(self, {"requesttimeout": str(self.TIMEOUT_S)}).wait_ready()
        line = b"X-Filler: " + b"v" * 8000 + b"\r\n"
        cases = [
            # name, what the peer sends (one item a quarter second), ended by the deadline
            ("silent", [], True),
            ("a slow head", [b"G", b"E", b"T", b" "] + [b"/"] * 40, True),
            ("a complete head, no body", [b"POST /login/0 HTTP/1.1\r\nContent-Length: 3\r\n\r\n"], True),
            ("a head over 32 KiB", [b"GET / HTTP/1.1\r\n" + line * 5], False),
        ]
        reasons = {True: f"Connection timed out: no complete request within {1000 * self.TIMEOUT_S} ms",
                   False: f"Request refused: a request head longer than {32 * 1024} bytes"}
        uid = server.login()
        for name, pieces, by_deadline in cases:
            with self.subTest(name):
                ended = lambda: sum(line.endswith(reasons[by_deadline]) for line in server.log_lines())
                ended_before = ended()
                started = time.monotonic()
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                    received = b""
                    for piece in pieces:
                        try:
                            s.sendall(piece)
                        except (BrokenPipeError, ConnectionResetError):
                            break
                        time.sleep(0.25)
                    try:
                        while chunk := s.recv(65536):
                            received += chunk
                    except ConnectionResetError:
                        pass
                    elapsed = time.monotonic() - started
                self.assertEqual(received, b"")
                # Ended for its own reason: the cap's end is told by its log line, not by
                # how soon it came (a loaded machine may take longer than the deadline).
                self.assertTrue(wait_until(lambda: ended() == ended_before + 1), server.log_lines()[-5:])
                if by_deadline:
                    self.assertGreaterEqual(elapsed, self.TIMEOUT_S - 0.5)
                server.ok(f"/move/{uid}", b"1")
        self.assertEqual(server.login("Bob"), uid + 1)
        code, err = server.stop()
        self.assertEqual(code, 0, err)

    def test_nicknames_with_control_bytes_are_logged_escaped(self):
        server = GameServer(self).wait_ready()
        cases = [
            # name, nickname, as logged
            ("CR LF", b'Ann" (1) logged out\r\n"Eve', '"Ann" (1) logged out\\x0d\\x0a"Eve"'),
            ("NUL, DEL, escape", b"a\x00b\x7fc\x1b", '"a\\x00b\\x7fc\\x1b"'),
            ("high bytes", b"\xe4\xff", '"\xe4\xff"'),
            ("a raw C1 byte", b"a\x9b31m", '"a\\x9b31m"'),
            ("U+009B and U+202E in UTF-8", b"\xc2\x9bx\xe2\x80\xaey", '"\\xc2\\x9bx\\xe2\\x80\\xaey"'),
            ("UTF-8 letters", "J\u00fcrgen \u20ac".encode(), '"' + "J\u00fcrgen \u20ac".encode().decode("cp1252") + '"'),
        ]
        for name, nickname, _ in cases:
            uid = server.login(nickname)
            server.get(f"/logout/{uid}")
        code, err = server.stop()
        self.assertEqual(code, 0, err)
        for uid, (name, nickname, shown) in enumerate(cases, start=1):
            with self.subTest(name):
                expected = [f"{shown} ({uid}) logged in", f"{shown} ({uid}) logged out"]
                for where, lines in (("log.txt", server.log_lines()), ("standard output", server.stdout_lines())):
                    self.assertEqual([line for line in lines if line.endswith((f"({uid}) logged in",
                                                                               f"({uid}) logged out"))],
                                     expected, where)
        raw = server.folder.read("log.txt")
        self.assertFalse(any(b < 0x20 and b not in b"\r\n" or b == 0x7F for b in raw))
        for hidden in (b"\x9b", b"\xe2\x80\xae"):
            self.assertNotIn(b"a" + hidden, raw)
            self.assertNotIn(b"x" + hidden, raw)

    def test_a_flood_of_long_nicknames_leaves_memory_bounded_and_shutdown_prompt(self):
        # The flood comes from 127.0.0.1, whose users the per-address cap bounds; honest
        # players come through a trusted proxy (127.0.0.2) that forwards their addresses,
        # and log in and play while the flood goes on. The flood is bounded by its count
        # of logins, and what it may hold by the cap, however fast the machine is.
        server = GameServer(self, {"trustedproxies": "127.0.0.2"}).wait_ready()
        pid = server.process.pid
        baseline = proc_status(pid)["VmRSS"]
        nickname = b"n" * 65536
        stop = threading.Event()
        answers = collections.Counter()
        attempts = iter(range(FLOOD_LOGINS))
        attempts_lock = threading.Lock()

        def flood():
            while not stop.is_set():
                with attempts_lock:
                    if next(attempts, None) is None:
                        return
                answers[request(server.port, "POST", "/login/0", nickname, timeout=30)[:len(OK_HEADER)]] += 1

        flooders = [threading.Thread(target=flood) for _ in range(8)]
        for t in flooders:
            t.start()
        self.addCleanup(lambda: (stop.set(), [t.join(timeout=60) for t in flooders]))
        move_times = []
        for i in range(HONEST_PLAYERS):
            via_proxy = dict(source="127.0.0.2", headers=(f"X-Forwarded-For: 10.0.1.{i + 1}",))
            raw = request(server.port, "POST", "/login/0", f"honest{i}".encode(), **via_proxy)
            self.assertTrue(raw.startswith(OK_HEADER + b"login\r\n"), raw)
            uid = int(raw[len(OK_HEADER + b"login\r\n"):])
            for direction in b"0123":
                started = time.monotonic()
                self.assertEqual(request(server.port, "POST", f"/move/{uid}", bytes([direction]), **via_proxy),
                                 OK_HEADER + b"ok\r\n")
                move_times.append(time.monotonic() - started)
                self.assertTrue(request(server.port, "GET", f"/data/{uid}", **via_proxy).startswith(OK_HEADER))
        for t in flooders:
            t.join(timeout=300)
        self.assertFalse(any(t.is_alive() for t in flooders))
        peak = proc_status(pid)["VmHWM"]
        log_bytes = os.path.getsize(server.folder.path("log.txt"))
        started = time.monotonic()
        code, err = server.stop()
        shutdown = time.monotonic() - started
        move_times.sort()
        report(f"nickname flood, 8 peers x 64 KiB, {FLOOD_LOGINS} logins from one address: {answers[OK_HEADER]} "
               f"answered, the rest refused; VmHWM {peak / 2**20:.0f} MiB (before {baseline / 2**20:.0f} MiB); "
               f"log.txt {log_bytes / 2**20:.2f} MiB; honest median move {1000 * move_times[len(move_times) // 2]:.1f} "
               f"ms; SIGTERM to exit {shutdown:.2f} s")
        self.assertEqual(answers[OK_HEADER], 16)  # "maxusersperaddress"; every other one refused
        self.assertEqual(sum(answers.values()), FLOOD_LOGINS)
        self.assertLess(peak, baseline + FLOOD_MEMORY_BOUND)
        self.assertLess(log_bytes, 10 * 2**20)
        self.assertEqual(code, 0, err)
        self.assertEqual(server.stdout_lines()[-1], "exit")
        self.assertLess(shutdown, SHUTDOWN_BOUND_S)


class ShutdownWithBusyConnections(unittest.TestCase):
    def test_a_shutdown_amid_logins_ends_cleanly(self):
        # Logins into the largest world allowed are under way when the shutdown begins.
        # Whether some of their threads outlast the shutdown's wait (then one "ERROR: "
        # line) or none do, the server says "exit" and ends with status 0. Since a login
        # no longer writes the world's text anew, they all end in time here; a thread
        # that outlasts the wait is made in TcpServer.DeactivationWaitsBoundedAndReportsWorkersLeftOver.
        server = GameServer(self, {**CAPS_OFF, "areawidth": "4096", "areaheight": "4096"}).wait_ready()
        outcomes = []

        def login(i):
            try:
                outcomes.append(request(server.port, "POST", "/login/0", f"u{i}".encode(), timeout=60))
            except OSError as error:
                outcomes.append(error)

        clients = [threading.Thread(target=login, args=(i,)) for i in range(BUSY_LOGINS)]
        for t in clients:
            t.start()
        self.addCleanup(lambda: [t.join(timeout=60) for t in clients])
        self.assertTrue(wait_until(lambda: sum('logged in' in l for l in server.stdout_lines()) >= 2, 30))
        started = time.monotonic()
        code, err = server.stop(timeout=60)
        shutdown = time.monotonic() - started
        lines = server.stdout_lines()
        stuck = [l for l in lines if "did not end within" in l]
        report(f"SIGTERM during {BUSY_LOGINS} logins into a 4096 x 4096 world: exit {code} after {shutdown:.1f} s; "
               f"{stuck or 'every thread ended in time'}")
        self.assertEqual(code, 0, err)
        self.assertEqual(lines[-1], "exit")
        self.assertTrue(all(l.startswith("ERROR: ") for l in stuck), stuck)
        self.assertNotIn(b"terminate", err)


class ManyUsers(unittest.TestCase):
    def test_memory_stays_bounded_when_many_users_stay_logged_in(self):
        # Users whose clients died stay logged in; every 5 s each of their lists is
        # replaced by a snapshot of the whole world.
        server = GameServer(self, CAPS_OFF).wait_ready()
        pid = server.process.pid
        started = time.monotonic()
        for i in range(MANY_USERS):
            self.assertEqual(server.login(f"u{i}"), i + 1)
            if i % 100 == 99:
                time.sleep(0.2)  # leave the other tests some of the machine
        logins = time.monotonic() - started
        server.data_lines(1)
        # The next snapshot refills user 1's emptied list with the whole world.
        self.assertTrue(wait_until(lambda: server.data_lines(1)[:1] == ["an20|20"], step=0.5))
        status = proc_status(pid)
        report(f"{MANY_USERS} users logged in ({logins:.1f} s), after a snapshot: VmRSS "
               f"{status['VmRSS'] / 2**20:.0f} MiB, VmHWM {status['VmHWM'] / 2**20:.0f} MiB")
        self.assertLess(status["VmHWM"], MEMORY_BOUND, status)
        code, err = server.stop()
        self.assertEqual(code, 0, err)


class PeersThatVanish(unittest.TestCase):
    """Peers that close (or reset) their connection part-way: other users keep their
    pending lists and positions, and nothing half-received takes effect."""

    def setUp(self):
        self.server = GameServer(self, {**CAPS_OFF, "areawidth": "30", "areaheight": "30"}).wait_ready()
        self.ann = self.server.login("Ann")
        self.bob = self.server.login("Bob")
        self.server.data_lines(self.ann)
        self.server.data_lines(self.bob)
        _, self.positions, self.pictures = self.server.world()
        # The watcher's arrival and departure reached both lists; fetch them away.
        self.server.data_lines(self.ann)
        self.server.data_lines(self.bob)
        self.next_id = self.bob + 2

    def connect(self, reset=False, receive_buffer=None):
        s = socket.socket()
        s.settimeout(10)
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if reset:
            # Closing then sends a reset instead of an orderly end.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.connect(("127.0.0.1", self.server.port))
        return s

    def assert_nothing_changed_for_others(self):
        # Bob's list holds nothing, or (if the 5 s snapshot came meanwhile) the whole world.
        bob_lines = self.server.data_lines(self.bob)
        if bob_lines:
            self.assertEqual(bob_lines[0], "an30|30", bob_lines)
        watcher, positions, pictures = self.server.world()
        self.assertEqual(watcher, self.next_id)  # no half-received login made a user
        self.next_id += 1
        self.assertEqual(positions, self.positions)
        self.assertEqual(pictures, self.pictures)
        self.server.data_lines(self.ann)
        self.server.data_lines(self.bob)

    def test_peer_closing_mid_request(self):
        move = f"POST /move/{self.bob} HTTP/1.1\r\nContent-Length: 1\r\n\r\n".encode()
        login = b"POST /login/0 HTTP/1.1\r\nContent-Length: 9\r\n\r\nhalf"
        cases = {
            "request line cut": b"GET /fire/",
            "headers cut": f"GET /fire/{self.bob} HTTP/1.1\r\nHost: x\r\n".encode(),
            "move without its body": move,
            "login with half its body": login,
        }
        for name, data in cases.items():
            for reset in (False, True):
                with self.subTest(case=name, reset=reset):
                    s = self.connect(reset)
                    s.sendall(data)
                    time.sleep(0.05)  # let the server take the part in before the end
                    s.close()
                    self.assert_nothing_changed_for_others()
        self.assertEqual(self.server.process.poll(), None)

    def test_peer_closing_mid_response(self):
        # Enough users that a data answer is many records long.
        for i in range(150):
            self.server.login(f"crowd{i}")
        self.next_id += 150
        _, self.positions, self.pictures = self.server.world()
        self.next_id += 1
        self.server.data_lines(self.ann)
        self.server.data_lines(self.bob)
        for reads in (0, 1, 100):
            with self.subTest(bytes_read_before_reset=reads):
                s = self.connect(reset=True, receive_buffer=4096)
                s.sendall(f"GET /data/{self.ann} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                if reads:
                    s.recv(reads)
                s.close()
                self.assert_nothing_changed_for_others()
        # Ann loses nothing either: her next data answer is well formed.
        self.server.data_lines(self.ann)
        self.assertEqual(self.server.process.poll(), None)


class BadSettings(unittest.TestCase):
    """Every server setting file with a bad value: the specified result, or a clear
    error at start-up with exit status 1; never a crash."""

    HUGE_TEXT = "x" * 65536

    def start(self, key, value):
        port = free_port()
        folder = ProgramFolder(SERVER, {} if key == "serverport" else {"serverport": str(port)})
        self.addCleanup(folder.cleanup)
        with open(folder.path(key), "wb") as f:
            f.write(value.encode("cp1252"))
        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        process = subprocess.Popen([folder.exe], cwd=folder.dir, env=headless_env(), stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.PIPE)
        folder.process = process
        return folder, process, port

    def expect_exit(self, process, words):
        try:
            _, err = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("the server kept running")
        err = err.decode("cp1252")
        self.assertEqual(process.returncode, 1, err)
        for word in words:
            self.assertIn(word, err)
        self.assertNotIn("Sanitizer", err)

    def expect_running(self, folder, process, port, check):
        self.assertTrue(wait_until(lambda: port_open(port) or process.poll() is not None, 30))
        self.assertIsNone(process.poll(), process.stderr.read() if process.poll() is not None else "")
        self.assertTrue(wait_until(lambda: "ready" in folder.log_lines(), 30))
        check(port)
        process.terminate()
        _, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)

    def logs_in(self, port):
        raw = request(port, "POST", "/login/0", b"Ann")
        self.assertEqual(raw, OK_HEADER + b"login\r\n1")

    def grid(self, width, height):
        def check(port):
            self.logs_in(port)
            raw = request(port, "GET", "/data/1")
            self.assertTrue(raw.startswith(OK_HEADER + f"data\r\nan{width}|{height}\r\n".encode()), raw[:200])
        return check

    def html_for(self, target):
        def check(port):
            status, _, body = split_response(request(port, "GET", target))
            self.assertEqual(status, b"HTTP/1.1 200 ERROR")
            self.assertTrue(body.startswith(b"<html>"))
        return check

    def logs_in_under(self, port, path):
        raw = request(port, "POST", path + "login/0", b"Ann")
        self.assertEqual(raw, OK_HEADER + b"login\r\n1")

    def every_target_is_a_game_request(self, port):
        # The rest is the whole target: /login/0 has the ID text login/0, which fails.
        self.assertEqual(request(port, "POST", "/login/0", b"Ann"), b"")
        self.assertEqual(request(port, "GET", "/"), b"")
        self.assertTrue(wait_until(lambda: port_open(port)))

    def test_bad_values_of_every_setting(self):
        fails = lambda key: ("exit", [key, "is not a valid integer value"])
        area = ("exit", ["areawidth", "areaheight", "not allowed"])
        cases = [
            # key, value, expected
            ("serverport", "", fails("serverport")),
            ("serverport", "abc", fails("serverport")),
            ("serverport", "-1", ("exit", ["-1", "not a valid port number"])),
            ("serverport", "70000", ("exit", ["70000", "not a valid port number"])),
            ("serverport", "99999999999", fails("serverport")),
            ("serverport", "\r\n8666", fails("serverport")),
            ("areawidth", "", fails("areawidth")),
            ("areawidth", "wide", fails("areawidth")),
            ("areawidth", "-5", area),
            ("areawidth", "0", area),
            ("areawidth", "99999999999", fails("areawidth")),
            ("areawidth", "16777217", area),
            ("areawidth", "7\r\n99", ("run", self.grid(7, 20))),
            ("areawidth", "7 ", fails("areawidth")),
            ("areaheight", "", fails("areaheight")),
            ("areaheight", "high", fails("areaheight")),
            ("areaheight", "-5", area),
            ("areaheight", "99999999999", fails("areaheight")),
            ("areaheight", "16777217", area),
            ("areaheight", "3\nx", ("run", self.grid(20, 3))),
            ("serverpath", "", ("run", self.every_target_is_a_game_request)),
            ("serverpath", "letters", ("run", self.html_for("/x"))),
            ("serverpath", "-1", ("run", self.html_for("/x"))),
            ("serverpath", "/" + self.HUGE_TEXT + "/", ("exit", ["serverpath", "at most 1024 bytes"])),
            ("serverpath", "/game/\r\n/other/", ("run", lambda port: self.logs_in_under(port, "/game/"))),
            ("requesttimeout", "", fails("requesttimeout")),
            ("requesttimeout", "0", ("exit", ["requesttimeout", "not allowed"])),
            ("requesttimeout", "-1", ("exit", ["requesttimeout", "not allowed"])),
            ("requesttimeout", "86401", ("exit", ["requesttimeout", "not allowed"])),
            ("requesttimeout", "5\r\nx", ("run", self.logs_in)),
            ("maxconnections", "many", fails("maxconnections")),
            ("maxconnections", "-1", ("exit", ["maxconnections", "not allowed"])),
            ("maxconnections", "0", ("run", self.logs_in)),
            ("maxconnections", "99999999", ("run", self.logs_in)),
            ("maxusers", "many", fails("maxusers")),
            ("maxusers", "1.5", fails("maxusers")),
            ("maxusers", "-1", ("exit", ["maxusers", "not allowed"])),
            ("maxusers", "0", ("run", self.logs_in)),
            ("maxusersperaddress", "", fails("maxusersperaddress")),
            ("maxusersperaddress", "-16", ("exit", ["maxusersperaddress", "not allowed"])),
            ("maxconnectionsperaddress", "x", fails("maxconnectionsperaddress")),
            ("maxconnectionsperaddress", "-1", ("exit", ["maxconnectionsperaddress", "not allowed"])),
            ("maxmovespersecond", "fast", fails("maxmovespersecond")),
            ("maxmovespersecond", "-50", ("exit", ["maxmovespersecond", "not allowed"])),
            ("shownames", "2", ("exit", ["shownames", "must be 0 (off) or 1 (on)"])),
            ("shownames", "yes", fails("shownames")),
            ("trustedproxies", "localhost", ("exit", ["trustedproxies", "localhost", "not an IPv4 or IPv6 address"])),
            ("trustedproxies", "127.0.0.1;10.0.0.1", ("exit", ["trustedproxies", "not an IPv4 or IPv6 address"])),
            ("trustedproxies", " 10.0.0.1, ::1 ", ("run", self.logs_in)),
            ("proxyport", "", ("run", self.logs_in)),
            ("proxyport", "letters", ("run", self.logs_in)),
            ("proxyport", "-5", ("run", self.logs_in)),
            ("proxyport", "1e300", ("run", self.logs_in)),
            ("proxyport", "8080\r\nx", ("run", self.logs_in)),
            ("proxyserver", "", ("run", self.logs_in)),
            ("proxyserver", self.HUGE_TEXT, ("run", self.logs_in)),
            ("proxyserver", "a\r\nb", ("run", self.logs_in)),
            ("logrules", "2", ("exit", ["logrules", "must be 0 (off) or 1 (on)"])),
            ("logrules", "off", fails("logrules")),
            ("metrics", "-1", ("exit", ["metrics", "must be 0 (off) or 1 (on)"])),
            ("metrics", "1\r\nx", ("run", self.logs_in)),
        ]
        for key, value, (outcome, detail) in cases:
            with self.subTest(key=key, value=value[:20]):
                folder, process, port = self.start(key, value)
                if outcome == "exit":
                    self.expect_exit(process, detail)
                else:
                    self.expect_running(folder, process, port, detail)


    def test_a_bad_setting_stops_start_up_before_the_port_opens(self):
        # The port is taken: a server that opened it before reading a setting would say
        # that it could not listen; one that checks every setting first names the setting.
        for key, value in [("usertimeout", "-1"), ("sessions", "2"), ("areawidth", "0"), ("reusesnapshot", "x"),
                           ("maxusers", "-1"), ("shownames", "2"), ("trustedproxies", "nobody")]:
            with self.subTest(key=key):
                with socket.socket() as taken:
                    taken.bind(("0.0.0.0", 0))
                    taken.listen()
                    port = taken.getsockname()[1]
                    folder = ProgramFolder(SERVER, {"serverport": str(port), key: value})
                    self.addCleanup(folder.cleanup)
                    process = subprocess.Popen([folder.exe], cwd=folder.dir, env=headless_env(),
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE)
                    folder.process = process
                    self.expect_exit(process, [key])
                    self.assertNotIn("listen", folder.log_lines()[-1])


class LogNotWritable(unittest.TestCase):
    """log.txt cannot be written: the server goes on running and answering."""

    def play(self, server):
        """Plays a little, with requests that log errors too; returns the requests sent."""
        uid = server.login()
        moves = b"0123" * 5
        for direction in moves:
            server.ok(f"/move/{uid}", bytes([direction]))
        self.assertTrue(server.data_lines(uid))
        self.assertEqual(request(server.port, "POST", "/jump/1", b""), b"")
        self.assertEqual(server.login("second"), uid + 1)
        return len(moves) + 4

    def check_stays_up(self, server):
        served = self.play(server)
        # Headless, every line still reaches standard output (written by its own thread:
        # the last ones follow the answers).
        self.assertTrue(wait_until(lambda: "ERROR: bad action" in server.stdout_lines()))
        lines = server.stdout_lines()
        self.assertIn("ready", lines)
        code, err = server.stop()
        self.assertEqual(code, 0, err)
        self.assertEqual(server.stdout_lines()[-1], "exit")
        return served, len(lines)

    def test_log_txt_is_a_folder(self):
        server = GameServer(self, prepare=lambda folder: os.mkdir(folder.path("log.txt"))).wait_ready()
        served, lines = self.check_stays_up(server)
        self.assertEqual(os.listdir(server.folder.path("log.txt")), [])
        report(f"log.txt a folder: {served} requests served, {lines} lines on standard output")

    def test_log_txt_on_a_full_file_system(self):
        mount_dir = tempfile.mkdtemp(prefix="tavvik-full-")
        self.addCleanup(os.rmdir, mount_dir)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount_dir],
                                 capture_output=True).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", "-l", mount_dir], capture_output=True)
            # Fill the small file system, then let log.txt live there.
            filler = os.open(os.path.join(mount_dir, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(filler, b"\0" * 4096) > 0:
                    pass
            except OSError:
                pass
            finally:
                os.close(filler)
            target = os.path.join(mount_dir, "log.txt")
            how = "a full 64 KiB tmpfs"
        else:
            # No mount here: /dev/full fails every write with "no space left" as well.
            target = "/dev/full"
            how = "/dev/full"
        server = GameServer(self, prepare=lambda folder: os.symlink(target, folder.path("log.txt"))).wait_ready()
        served, lines = self.check_stays_up(server)
        if mounted:
            self.assertLessEqual(os.path.getsize(target) if os.path.exists(target) else 0, 4096)
        report(f"log.txt on {how}: {served} requests served, {lines} lines on standard output")


class UnreadStandardOutput(unittest.TestCase):
    """Standard output a pipe that nobody reads (a stalled terminal, a slow journal): the
    log's echo never holds up a request, and SIGTERM is still honoured."""

    MOVES = max(200, int(2000 * SCALE))
    PIPE_BYTES = 4096  # the smallest pipe: a few hundred log lines fill it

    def test_play_goes_on_and_sigterm_ends_the_server(self):
        port = free_port()
        # Every move is applied and logged: the move cap is off.
        folder = ProgramFolder(SERVER, {"serverport": str(port), "maxmovespersecond": "0"})
        self.addCleanup(folder.cleanup)
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, F_SETPIPE_SZ, self.PIPE_BYTES)
        try:
            folder.process = subprocess.Popen([folder.exe], cwd=folder.dir, env=headless_env(),
                                              stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        process = folder.process
        self.assertTrue(wait_until(lambda: "ready" in folder.log_lines() or process.poll() is not None, 30))
        self.assertIsNone(process.poll())
        uid = int(request(port, "POST", "/login/0", b"Ann")[len(OK_HEADER + b"login\r\n"):])
        # Each move logs a line; the pipe was full after the first few hundred.
        for i in range(self.MOVES):
            self.assertEqual(request(port, "POST", f"/move/{uid}", b"0123"[i % 4:i % 4 + 1]), OK_HEADER + b"ok\r\n",
                             f"move {i}")
        # A server whose echo waited on the pipe would never end; how soon it ends is
        # the machine's (about a tenth of a second on an idle one), so it is reported.
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("SIGTERM not honoured while standard output is not read")
        shutdown = time.monotonic() - started
        self.assertEqual(code, 0)
        # log.txt has every line; the pipe holds the first of them, in order.
        log = folder.log_lines()
        self.assertEqual(sum(1 for l in log if l.startswith(f"({uid}) moved (")), self.MOVES)
        self.assertEqual(log[-1], "exit")
        os.set_blocking(read_end, False)
        echoed = os.read(read_end, 1 << 20).decode("cp1252").split("\n")[:-1]
        self.assertGreater(len(echoed), 0)
        self.assertEqual(echoed, log[:len(echoed)])
        report(f"unread standard output: {self.MOVES} moves served, {len(echoed)} of {len(log)} lines echoed, "
               f"SIGTERM to exit {shutdown:.2f} s")


class ClientFaults(WindowTestCase):
    """The real client on a virtual display while its server goes away and comes back,
    and a client killed while its requests are under way."""

    OUTAGE_S = 5

    def test_server_stopped_and_restarted(self):
        self.log_in("Ann")
        code, _, _ = self.server.stop()
        self.assertEqual(code, 0)
        lines = len(self.client.log_lines())
        outage, cpu, written, threads = self.watch_client(self.OUTAGE_S)
        report(f"client, server away {outage:.1f} s: CPU {100 * cpu:.2f}% of one core, {len(written)} log lines, "
               f"{self.describe_threads(threads)}")
        self.assertLessEqual(len(written), 20, written)
        self.assert_socket_threads_end(threads)

        # The server is back (a new run: it knows no user yet). The client's polls reach it
        # again: a data request for an unknown user is answered with an empty list.
        server_lines = len(self.server.log_lines())
        self.server.start()
        self.assertTrue(wait_until(lambda: "ready" in self.server.log_lines()[server_lines:], 30))
        self.assertTrue(wait_until(lambda: self.server.log_lines()[server_lines:].count("ERROR: no changes set") >= 3),
                        self.server.log_lines()[server_lines:])
        self.assertIsNone(self.client.process.poll())

        # Cancel starts the game over; a new login plays on the new server.
        self.display.open_menu_item(self.window, self.menubar, 2)
        self.assertTrue(wait_until(lambda: "uninitialing..." in log_since(self.client, lines)))
        self.log_in("Ann")
        self.assertTrue(wait_until(lambda: '"Ann" (1) logged in' in self.server.log_lines()[server_lines:]))
        bob = Player(self.port, "Bob")
        self.assertTrue(bob.wait_for(lambda: (1, "x") in bob.headers))
        x, y = bob.position(1)
        key, moved = ("Right", (x + 1, y)) if x < 19 else ("Left", (x - 1, y))
        self.display.press(self.window, key)
        self.assertTrue(bob.wait_for(lambda: bob.position(1) == moved), bob.headers)

    def test_client_killed_mid_request(self):
        self.log_in("Ann")
        bob = Player(self.port, "Bob")
        self.assertTrue(bob.wait_for(lambda: (1, "x") in bob.headers and (2, "x") in bob.headers))
        server_pid = self.server.process.pid
        baseline_threads = thread_count(server_pid)
        # Keys and polls keep requests under way; the client dies among them.
        for key in ("Up", "Down") * 5:
            self.display.press(self.window, key)
        self.client.process.kill()
        self.client.process.wait(timeout=10)
        # The server has ended every connection of the dead client: the requests it had
        # whole are answered (to no one) and applied, the rest are dropped.
        self.assertTrue(wait_until(lambda: connections_on(self.port) == 0, 30), connections_on(self.port))
        bob.fetch()
        ann = bob.position(1)
        own = bob.position(2)
        # The server serves on; nothing of the dead client's half-sent requests moves anyone.
        time.sleep(1)
        bob.fetch()
        self.assertEqual((bob.position(1), bob.position(2)), (ann, own))
        raw = request(self.port, "POST", f"/move/{bob.id}", b"2" if own[0] > 0 else b"3")
        self.assertEqual(raw, OK_HEADER + b"ok\r\n")
        self.assertTrue(bob.wait_for(lambda: bob.position(2) != own))
        self.assertTrue(wait_until(lambda: thread_count(server_pid) <= baseline_threads + 150, 30))
        self.assertIsNone(self.server.process.poll())


if __name__ == "__main__":
    unittest.main()
