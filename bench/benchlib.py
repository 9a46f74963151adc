"""Shared helpers of the benchmark scripts: the build folder, a Tavvik server in a
temporary folder, raw requests on 127.0.0.1, tavvik-load runs, the server's own answer
times from its metrics page, and medians."""

import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The tests' peers serve the benchmarks too: one writer of the game client's requests.
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from tavvik_it import free_port, headless_env, port_open, request, wait_until  # noqa: E402


def build_dir():
    return os.environ.get("TAVVIK_BUILD_DIR", os.path.join(ROOT, "build"))


def ensure_built(targets):
    """Builds the targets in the build folder (configured RelWithDebInfo when new)."""
    folder = build_dir()
    if not os.path.exists(os.path.join(folder, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--target", *targets], check=True, stdout=subprocess.DEVNULL)


def load_program():
    return os.path.join(build_dir(), "bench", "tavvik-load")


def server_program():
    """$TAVVIK_SERVER when set (another build of the server, to compare), else the build's."""
    return os.environ.get("TAVVIK_SERVER") or os.path.join(build_dir(), "server", "Tavvik_Server")


def wait_for_port(port, timeout):
    return wait_until(lambda: port_open(port), timeout, 0.05)


# The server's caps, which a benchmark turns off unless it measures them (caps=True).
CAP_SETTINGS = ("maxusers", "maxusersperaddress", "maxconnectionsperaddress")


class Server:
    """Tavvik_Server copied into a temporary folder and started there headless,
    optionally under a wrapper such as valgrind, with the caps off unless caps is True;
    program is another build of the server to start in its place."""

    def __init__(self, wrapper=(), start_timeout=30, caps=False, program=None, pipe=False, **settings):
        self.dir = tempfile.mkdtemp(prefix="tavvik-bench-")
        self.exe = os.path.join(self.dir, "Tavvik_Server")
        shutil.copy2(program or server_program(), self.exe)
        self.port = free_port()
        settings.setdefault("serverport", str(self.port))
        if not caps:  # a benchmark plays all its users from 127.0.0.1
            for key in CAP_SETTINGS:
                settings.setdefault(key, "0")
        for key, value in settings.items():
            with open(os.path.join(self.dir, key), "wb") as f:
                f.write(str(value).encode("ascii") + b"\r\n")
        # The headless echo of the log goes to stdout.txt, or with pipe to process.stdout
        # for a reader that takes each line as it comes.
        self.out = subprocess.PIPE if pipe else open(os.path.join(self.dir, "stdout.txt"), "wb")
        self.process = subprocess.Popen([*wrapper, self.exe], cwd=self.dir, env=headless_env(),
                                        stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_for_port(self.port, start_timeout):
            self.close()
            raise RuntimeError("the server did not start listening")

    @property
    def pid(self):
        return self.process.pid

    def login(self, nickname="bench"):
        raw = request(self.port, "POST", "/login/0", nickname.encode("ascii"))
        return int(raw.split(b"\r\n\r\nlogin\r\n", 1)[1])

    def close(self, timeout=60, remove=True):
        """SIGTERM and a bounded wait; the folder goes too unless remove is False."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        (self.process.stdout if self.out == subprocess.PIPE else self.out).close()
        if remove:
            shutil.rmtree(self.dir, ignore_errors=True)


def run_load(args, quiet=True, wrapper=()):
    """tavvik-load with the arguments, optionally under a wrapper such as taskset; its JSON
    summary (exit status 1, some failed requests, still gives one)."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run([*wrapper, load_program(), *args, "--json", out.name], capture_output=True, text=True)
        if done.returncode not in (0, 1):
            sys.stderr.write(done.stdout + done.stderr)
            raise RuntimeError(f"tavvik-load failed with status {done.returncode}")
        if not quiet:
            sys.stdout.write(done.stdout)
        with open(out.name) as f:
            result = json.load(f)
    result["report"] = done.stdout
    return result


ANSWER_BUCKET = re.compile(rb'^tavvik_answer_seconds_bucket\{le="([^"]+)"\} (\d+)', re.M)


def answer_buckets(metrics_text):
    """The server's histogram of answer times (from a complete request to its answer handed
    to the socket) on its metrics page: the bucket's upper bound in seconds -> answers."""
    return {float(le): int(n) for le, n in ANSWER_BUCKET.findall(metrics_text)}


def answer_p99_ms(before, after):
    """The upper bound in ms of the bucket that holds the 99th percentile of the answers
    counted between two readings of answer_buckets (inf beyond the last bound), or None
    when none was counted."""
    total = after.get(float("inf"), 0) - before.get(float("inf"), 0)
    if total <= 0:
        return None
    for bound in sorted(after):
        if after[bound] - before.get(bound, 0) >= 0.99 * total:
            return bound * 1000
    return float("inf")


# What thousands of players need: a connection thread each on the server, and ephemeral
# ports for the connections of one request each (and their TIME_WAIT).
KERNEL_LIMITS = {"/proc/sys/kernel/pid_max": "4194304",
                 "/proc/sys/net/ipv4/ip_local_port_range": "10000\t65000"}


def raise_kernel_limits():
    """Raises pid_max and the ephemeral port range when they are lower than a benchmark at
    thousands of players needs, and says so; without root, says what is missing."""
    for path, wanted in KERNEL_LIMITS.items():
        with open(path) as f:
            now = [int(v) for v in f.read().split()]
        want = [int(v) for v in wanted.split()]
        # One number is too low below the wanted one; a range, where it is narrower.
        too_low = now[0] < want[0] if len(want) == 1 else now[0] > want[0] or now[1] < want[1]
        if not too_low:
            continue
        name = path[len("/proc/sys/"):].replace("/", ".")
        try:
            with open(path, "w") as f:
                f.write(wanted + "\n")
            print(f"raised {name} from {now} to {want}", flush=True)
        except OSError as error:
            print(f"{name} is {now}, less than the {want} wanted: {error}", flush=True)


class Cleanups:
    """Stands in for a test case's clean-ups, for the tests' helpers that take one."""

    def __init__(self):
        self.calls = []

    def addCleanup(self, call, *args):
        self.calls.append(lambda: call(*args))

    def run(self):
        while self.calls:
            self.calls.pop()()


def median(values):
    return statistics.median(values) if values else float("nan")
