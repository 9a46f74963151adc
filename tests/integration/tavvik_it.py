"""Support for the integration tests: the real programs copied into a temporary
folder with their settings, started and stopped, and raw HTTP peers on 127.0.0.1."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("TAVVIK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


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


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def raw_request(port, data, timeout=10.0):
    """Sends the bytes, reads until the server closes; returns all bytes received."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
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


def request(port, method, target, body=b"", timeout=10.0):
    """One request the way the game client writes it; returns the raw response bytes."""
    lines = [f"{method} {target} HTTP/1.1", "Accept: */*", f"Host: 127.0.0.1:{port}",
             "User-Agent: Tavvik_Client/0.1", "Accept-Language: de"]
    if body:
        lines += [f"Content-Length: {len(body)}", "Content-Type: application/x-www-form-urlencoded"]
    lines += ["Connection: Close", "", ""]
    return raw_request(port, "\r\n".join(lines).encode("ascii") + body, timeout)


def split_response(raw):
    """(status line, header lines, body) of a response."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines[0], lines[1:], body
