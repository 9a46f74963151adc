"""TLS in front of the real servers, for the integration tests: a test CA and its
certificates made by openssl in a temporary folder, and Debian's nginx on a free port of
127.0.0.1 running the repository's recipe deploy/nginx/tavvik.conf, with only its
addresses, ports and certificate paths replaced."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile

import tavvik_it as it

RECIPE = os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "nginx", "tavvik.conf")
NGINX = "/usr/sbin/nginx"
OPENSSL = "/usr/bin/openssl"
# The worlds of the recipe: sub-path and the port it passes to.
RECIPE_WORLDS = {"/game/": 8666, "/second/": 8667}
RECIPE_HOST = "game.example.org"
HAVE_NGINX = all(os.access(p, os.X_OK) for p in (NGINX, OPENSSL))


def _openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class TestCA:
    """A certificate authority of its own in a temporary folder, and server certificates
    it signs. ca_file is the CA certificate a client trusts."""

    def __init__(self, testcase, name="Tavvik test CA"):
        self.dir = tempfile.mkdtemp(prefix="tavvik-ca-")
        testcase.addCleanup(shutil.rmtree, self.dir, True)
        self.ca_file = self.path("ca.pem")
        self.key_file = self.path("ca.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", self.key_file, "-out", self.ca_file, "-days", "2", "-subj", f"/CN={name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def server_cert(self, name="server", dns=("localhost",), ips=("127.0.0.1",), days=2):
        """(certificate file, key file) of a server certificate for those names; days -1
        makes one that has expired."""
        cert, key, csr, ext = (self.path(f"{name}.{x}") for x in ("pem", "key", "csr", "ext"))
        alt = ",".join([f"DNS:{d}" for d in dns] + [f"IP:{i}" for i in ips])
        with open(ext, "w") as f:
            f.write(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        subject = f"/CN={(list(dns) + list(ips))[0]}"
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", subject, cwd=self.dir)
        _openssl("x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey", self.key_file,
                 "-CAcreateserial", "-out", cert, "-days", str(days), "-extfile", ext, cwd=self.dir)
        return cert, key

    def spki_hash(self, cert):
        """The base64 SHA-256 of the certificate's public key, as chromium's
        --ignore-certificate-errors-spki-list takes it."""
        der = subprocess.run(f"{OPENSSL} x509 -in '{cert}' -pubkey -noout | {OPENSSL} pkey -pubin -outform der"
                             f" | {OPENSSL} dgst -sha256 -binary | base64", shell=True, check=True,
                             capture_output=True, timeout=60)
        return der.stdout.decode().strip()

    def client_context(self):
        """A Python TLS client context that trusts this CA alone."""
        return ssl.create_default_context(cafile=self.ca_file)


def render_recipe(port, worlds, cert, key, http_port=None):
    """The recipe with its TLS listener on 127.0.0.1:port, its plain one on a port of its
    own (returned as well), the certificate paths replaced and each world's port replaced
    by worlds[sub-path]; a world left out of worlds points at a port nothing listens on.
    With http_port, the worlds' server block listens there in plain HTTP as well, as a
    host's private network might reach it. Every replaced text must be found, so a recipe
    that changes fails here, not later."""
    with open(RECIPE) as f:
        text = f.read()
    plain_port = it.free_port()
    tls_listen = f"listen 127.0.0.1:{port} ssl;"
    if http_port:
        tls_listen += f"\n    listen 127.0.0.1:{http_port};"
    replacements = [
        ("listen 443 ssl;", tls_listen),
        ("listen 80;", f"listen 127.0.0.1:{plain_port};"),
        (f"/etc/letsencrypt/live/{RECIPE_HOST}/fullchain.pem", cert),
        (f"/etc/letsencrypt/live/{RECIPE_HOST}/privkey.pem", key),
    ]
    for path, recipe_port in RECIPE_WORLDS.items():
        replacements.append((f"proxy_pass http://127.0.0.1:{recipe_port};",
                             f"proxy_pass http://127.0.0.1:{worlds.get(path) or it.free_port()};"))
    for old, new in replacements:
        if old not in text:
            raise AssertionError(f"the nginx recipe has no {old!r}")
        text = text.replace(old, new)
    return text, plain_port


class Nginx:
    """Debian's nginx in the foreground, in a temporary folder, serving the recipe on a
    free port of 127.0.0.1 with a certificate for 127.0.0.1 and localhost from ca (a
    TestCA). worlds maps the recipe's sub-paths ("/game/", "/second/") to the ports of
    the servers behind it. With plain_http the worlds are served in plain HTTP as well,
    on http_port (url(scheme="http")). The test's clean-up stops it."""

    def __init__(self, testcase, ca, worlds, plain_http=False):
        self.ca = ca
        self.port = it.free_port()
        self.http_port = it.free_port() if plain_http else None
        self.dir = tempfile.mkdtemp(prefix="tavvik-nginx-")
        testcase.addCleanup(shutil.rmtree, self.dir, True)
        self.cert, self.key = ca.server_cert("nginx")
        site, self.plain_port = render_recipe(self.port, worlds, self.cert, self.key, self.http_port)
        with open(self.path("tavvik.conf"), "w") as f:
            f.write(site)
        temp = "\n".join(f"    {kind}_temp_path {self.path(kind)};"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        # One process, in the foreground: nothing to find again or to wait for at the end.
        with open(self.path("nginx.conf"), "w") as f:
            f.write(f"""daemon off;
master_process off;
pid {self.path("nginx.pid")};
error_log {self.path("error.log")} info;
events {{ worker_connections 1024; }}
http {{
    access_log {self.path("access.log")};
{temp}
    include {self.path("tavvik.conf")};
}}
""")
        self.process = subprocess.Popen([NGINX, "-p", self.dir, "-c", self.path("nginx.conf"),
                                         "-e", self.path("error.log")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        testcase.addCleanup(self.stop)
        if not it.wait_until(lambda: self.process.poll() is not None or it.port_open(self.port), 30):
            raise AssertionError("nginx did not start listening")
        if self.process.poll() is not None:
            raise AssertionError(f"nginx ended with {self.process.returncode}: {self.error_log()}")

    def path(self, name):
        return os.path.join(self.dir, name)

    def url(self, path="/game/", host="127.0.0.1", scheme="https"):
        return f"{scheme}://{host}:{self.http_port if scheme == 'http' else self.port}{path}"

    def error_log(self):
        try:
            with open(self.path("error.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def raw_request(self, data, timeout=10.0, source="127.0.0.1"):
        """Sends the bytes over TLS (trusting the test CA) from the source address (another
        loopback address stands for a peer from elsewhere), reads until nginx closes;
        returns all bytes received."""
        context = self.ca.client_context()
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0)) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(data)
                chunks = []
                while True:
                    try:
                        chunk = s.recv(65536)
                    except (ConnectionResetError, ssl.SSLEOFError):
                        break
                    if not chunk:
                        break
                    chunks.append(chunk)
                return b"".join(chunks)

    def request(self, method, target, body=b"", headers=(), timeout=10.0, source="127.0.0.1"):
        """One HTTP/1.1 request through nginx; returns (status, {header: value}, body)
        with a chunked body put together."""
        lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", "Connection: close", *headers]
        if body:
            lines.append(f"Content-Length: {len(body)}")
        raw = self.raw_request("\r\n".join(lines + ["", ""]).encode("ascii") + body, timeout, source)
        head, _, rest = raw.partition(b"\r\n\r\n")
        status, *header_lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        if fields.get("transfer-encoding") == "chunked":
            rest = dechunk(rest)
        return int(status.split()[1]), fields, rest


def dechunk(data):
    """The body of a chunked answer."""
    body = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return body
        body += data[:size]
        data = data[size + 2:]
