"""Support for the integration tests: the real programs copied into a temporary
folder with their settings, started and stopped, and raw HTTP peers on 127.0.0.1."""

import collections
import fcntl
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("TAVVIK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


# Free ports are chosen from this many ports below the kernel's ephemeral range.
FREE_PORT_SPAN = 12000


def free_port():
    """A TCP port that nothing listens on right now, chosen below the kernel's ephemeral
    range: a port of that range may meanwhile become the local end of another test's
    outgoing connection (the flood tests make thousands) and the server could then not
    bind it. Only where the range leaves too little room below it is one of it taken."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    low = max(1024, ephemeral_low - FREE_PORT_SPAN)
    if ephemeral_low - low >= 1000:
        for _ in range(200):
            port = random.randrange(low, ephemeral_low)
            with socket.socket() as s:
                try:
                    s.bind(("0.0.0.0", port))  # every IPv4 address, as the server binds
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=30.0, step=0.02):
    """True once condition() holds, False if it still does not at the deadline. The
    default deadline is generous (a sanitized build on two loaded cores): a wait that
    succeeds ends as soon as the condition holds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def output_file(path=None):
    """A file for a child's standard output that the test reads while the child writes
    (at path, else a temporary one). The child shares its offset, which the test's reads
    move: opened for appending, the child's writes land at the end all the same, never
    over the lines that the test has just read."""
    out = open(path, "w+b") if path else tempfile.TemporaryFile()
    fcntl.fcntl(out.fileno(), fcntl.F_SETFL, fcntl.fcntl(out.fileno(), fcntl.F_GETFL) | os.O_APPEND)
    return out


def headless_env(extra=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["QT_QPA_PLATFORM"] = "offscreen"
    if extra:
        env.update(extra)
    return env


class ProgramFolder:
    """A temporary folder holding a copy of one program and its setting files."""

    def __init__(self, program, settings=None):
        self.dir = tempfile.mkdtemp(prefix="tavvik-it-")
        name = os.path.basename(program)
        self.exe = os.path.join(self.dir, name)
        shutil.copy2(os.path.join(BUILD_DIR, program), self.exe)
        for key, value in (settings or {}).items():
            self.write_setting(key, value)
        self.process = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_setting(self, key, value):
        with open(self.path(key), "wb") as f:
            f.write(value.encode("cp1252") + b"\r\n")

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def log_lines(self):
        try:
            return self.read("log.txt").decode("cp1252").split("\r\n")[:-1]
        except FileNotFoundError:
            return []

    def start(self, env=None, **popen):
        self.process = subprocess.Popen([self.exe], cwd=self.dir, env=env or headless_env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
        return self.process

    def stop(self, timeout=15):
        """SIGTERM, then wait; returns (exit code, stdout, stderr)."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
        code = self.process.returncode
        self.process = None
        return code, out, err

    def cleanup(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def proc_status(pid):
    """VmRSS, VmHWM (bytes) and Threads of a process."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) * 1024
            elif key == "Threads":
                values[key] = int(rest)
    return values


def thread_count(pid):
    return proc_status(pid)["Threads"]


def thread_names(pid):
    """How many threads of the process carry each name (a thread that ends while it is
    read is left out)."""
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[f.read().rstrip("\n")] += 1
        except (FileNotFoundError, ProcessLookupError):  # opened, then ended before the read
            pass
    return names


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def connections_on(port):
    """How many TCP connections of this machine have port as their local port and are not
    closed yet on that side: a server's connections it has not ended (its listener and
    the connections in TIME_WAIT left out)."""
    listening, time_wait, closed = "0A", "06", "07"
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            if int(local.rsplit(":", 1)[1], 16) == port and state not in (listening, time_wait, closed):
                count += 1
    return count


def hold_connections(test, port, count):
    """count connections to the server on port, non-blocking, held open until the test
    ends (closed by its cleanup)."""
    peers = []
    test.addCleanup(lambda: [s.close() for s in peers])
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        peers.append(s)
    return peers


def closed_by_server(peer):
    """Whether the server has ended a held connection (without sending anything on it)."""
    try:
        return peer.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def raw_request(port, data, timeout=30.0, source="127.0.0.1"):
    """Sends the bytes from the loopback address source, reads until the server closes;
    returns all bytes received."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def request(port, method, target, body=b"", timeout=30.0, headers=(), source="127.0.0.1"):
    """One request the way the game client writes it, with any further header lines, from
    the loopback address source; returns the raw response bytes."""
    lines = [f"{method} {target} HTTP/1.1", "Accept: */*", f"Host: 127.0.0.1:{port}",
             "User-Agent: Tavvik_Client/0.1", "Accept-Language: de", *headers]
    if body:
        lines += [f"Content-Length: {len(body)}", "Content-Type: application/x-www-form-urlencoded"]
    lines += ["Connection: Close", "", ""]
    return raw_request(port, "\r\n".join(lines).encode("ascii") + body, timeout, source)


def split_response(raw):
    """(status line, header lines, body) of a response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines[0], lines[1:], body


def arrow_round_trip(x, y, size):
    """Four arrow keys that move a square at (x, y) of a size x size grid one cell each
    way and back, each with the cell it reaches: [(key, (x, y)), ...]."""
    horizontal = ["Right", "Left"] if x < size - 1 else ["Left", "Right"]
    vertical = ["Down", "Up"] if y < size - 1 else ["Up", "Down"]
    step = {"Right": (1, 0), "Left": (-1, 0), "Down": (0, 1), "Up": (0, -1)}
    trip = []
    for key in horizontal + vertical:
        x, y = x + step[key][0], y + step[key][1]
        trip.append((key, (x, y)))
    return trip


SERVER = "server/Tavvik_Server"
# The server's caps turned off, for a test that plays more users or holds more
# connections from 127.0.0.1 than one address may.
CAPS_OFF = {"maxusers": "0", "maxusersperaddress": "0", "maxconnectionsperaddress": "0"}
OK_HEADER = b"HTTP/1.1 200 OK\r\nServer: Tavvik_Server/0.1\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n"


def as_bytes(body):
    return body.encode("cp1252") if isinstance(body, str) else body


class GameServer:
    """The real server in its own folder on a free port, with request helpers. Its
    standard output goes to a file (a pipe nobody reads would stall a server that logs
    much); stop() or the test's clean-up ends it. Call wait_ready() before the first
    request."""

    def __init__(self, testcase, settings=None, prepare=None, descriptor_limit=None):
        self.port = free_port()
        settings = dict(settings or {})
        settings.setdefault("serverport", str(self.port))
        self.folder = ProgramFolder(SERVER, settings)
        testcase.addCleanup(self.folder.cleanup)
        if prepare:
            prepare(self.folder)
        self.out = output_file()
        testcase.addCleanup(self.out.close)
        limit = None
        if descriptor_limit:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        self.process = subprocess.Popen([self.folder.exe], cwd=self.folder.dir, env=headless_env(),
                                        stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.PIPE,
                                        preexec_fn=limit)
        self.folder.process = self.process
        testcase.addCleanup(self.kill)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()

    def wait_ready(self):
        if not wait_until(lambda: "ready" in self.stdout_lines() or self.process.poll() is not None, 120):
            raise AssertionError("server never became ready")
        if self.process.poll() is not None:
            raise AssertionError(f"server ended with {self.process.returncode}: {self.process.stderr.read()!r}")
        return self

    def stdout_lines(self):
        self.out.seek(0)
        return self.out.read().decode("cp1252").splitlines()

    def log_lines(self):
        return self.folder.log_lines()

    def stop(self, timeout=30):
        """SIGTERM, then wait; returns (exit code, standard error)."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            _, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        return self.process.returncode, err

    def get(self, target, headers=()):
        return request(self.port, "GET", target, headers=headers)

    def post(self, target, body, headers=()):
        return request(self.port, "POST", target, as_bytes(body), headers=headers)

    def login(self, nickname="Ann"):
        raw = self.post("/login/0", nickname)
        assert raw.startswith(OK_HEADER + b"login\r\n"), raw
        return int(raw[len(OK_HEADER + b"login\r\n"):])

    def data_lines(self, user_id):
        raw = self.get(f"/data/{user_id}")
        assert raw.startswith(OK_HEADER + b"data\r\n"), raw
        text = raw[len(OK_HEADER + b"data\r\n"):].decode("cp1252")
        assert text == "" or text.endswith("\r\n"), text
        return text.split("\r\n")[:-1]

    def ok(self, target, body=None):
        """A request answered with ok: a POST with the body, a GET without one."""
        raw = self.get(target) if body is None else self.post(target, body)
        assert raw == OK_HEADER + b"ok\r\n", raw

    def world(self):
        """Position (its "x" and "y" headers) and picture of every user, seen through a new
        user's first snapshot (that user is left out)."""
        watcher = self.login("watcher")
        positions, pictures = {}, {}
        for line in self.data_lines(watcher):
            if line.startswith("th"):
                uid, length, rest = line[2:].split("|", 2)
                if int(uid) != watcher:
                    positions.setdefault(int(uid), {})[rest[:int(length)]] = rest[int(length):]
            elif line.startswith("tp"):
                uid, picture = line[2:].split("|", 1)
                if int(uid) != watcher:
                    pictures[int(uid)] = picture
        self.get(f"/logout/{watcher}")
        return watcher, positions, pictures
