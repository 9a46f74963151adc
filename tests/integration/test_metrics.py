"""The server's metrics page, read by python3-prometheus-client's parser and scraped by
a real Prometheus, and the setting that leaves the rule lines out of the log."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

import tavvik_nginx as tn
from tavvik_it import GameServer, free_port, split_response, wait_until

METRICS_HEADER = (b"HTTP/1.1 200 OK\r\nServer: Tavvik_Server/0.1\r\n"
                  b"Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: ")


def samples(raw):
    """{(name, labels as a sorted tuple): value} of a metrics answer, read by the parser
    Prometheus's own Python client ships."""
    status, _, body = split_response(raw)
    assert status == b"HTTP/1.1 200 OK", raw[:200]
    values = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for sample in family.samples:
            values[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return values


class MetricsPage(unittest.TestCase):
    def test_off_by_default_the_path_is_a_game_request_as_before(self):
        server = GameServer(self).wait_ready()
        self.assertEqual(server.get("/metrics"), b"")  # no action "metrics": closed unanswered
        self.assertTrue(wait_until(lambda: any("ERROR: client" in line for line in server.log_lines())))

    def test_values_follow_play(self):
        server = GameServer(self, {"metrics": "1", "serverpath": "/game/", "sessions": "1", "maxusers": "2",
                                   "maxmovespersecond": "1"}).wait_ready()
        raw = server.get("/game/metrics")
        self.assertTrue(raw.startswith(METRICS_HEADER), raw[:200])
        first = samples(raw)
        self.assertEqual(first[("tavvik_build_info", (("version", "0.1"),))], 1)
        self.assertEqual(first[("tavvik_users", ())], 0)
        self.assertEqual(first[("tavvik_users_max", ())], 2)
        self.assertGreater(first[("tavvik_connections_max", ())], 0)

        raw = server.post("/game/login/0", "Ann")
        cookie = next(line.split(b": ", 1)[1].split(b";")[0] for line in split_response(raw)[1]
                      if line.startswith(b"Set-Cookie"))
        ann = int(split_response(raw)[2].split(b"\r\n")[1])
        with_cookie = (f"Cookie: {cookie.decode()}",)
        for direction in "0123":  # one a second is applied, the rest answered alike
            raw = server.post(f"/game/move/{ann}", direction, headers=with_cookie)
            self.assertTrue(raw.endswith(b"ok\r\n"), raw)
        self.assertEqual(server.post(f"/game/move/{ann}", "1"), b"")    # no cookie: refused
        self.assertEqual(server.get("/game/logout/99"), b"")            # nobody
        self.assertEqual(server.get("/game/jump/1"), b"")               # no such action
        server.get("/other")                                            # the HTML page
        server.get("/game/tavvik.css")                                  # a web client file
        self.assertTrue(server.post("/game/login/0", "Bob").endswith(b"login\r\n2"))
        self.assertTrue(server.post("/game/login/0", "Cy").startswith(b"HTTP/1.1 503 "))  # the world is full

        now = samples(server.get("/game/metrics"))
        requests = lambda action: now[("tavvik_requests_total", (("action", action),))]
        refusals = lambda reason: now[("tavvik_refusals_total", (("reason", reason),))]
        self.assertEqual(now[("tavvik_users", ())], 2)
        # This scrape's own connection is open while the page is written.
        self.assertGreaterEqual(now[("tavvik_connections", ())], 1)
        for action, count in (("login", 3), ("move", 5), ("logout", 1), ("invalid", 1), ("page", 1),
                              ("webclient", 1), ("metrics", 1), ("data", 0)):
            with self.subTest(action=action):
                self.assertEqual(requests(action), count)
        applied = sum(1 for line in server.log_lines() if line.startswith(f"({ann}) moved ("))
        for reason, count in (("session", 1), ("unknownuser", 1), ("worldfull", 1), ("addressfull", 0),
                              ("addressconnections", 0), ("moves", 4 - applied)):
            with self.subTest(reason=reason):
                self.assertEqual(refusals(reason), count)
        self.assertEqual(now[("tavvik_failed_requests_total", ())], 3)
        self.assertGreater(now[("tavvik_sent_bytes_total", ())], first[("tavvik_sent_bytes_total", ())])
        # Every answer written is in the histogram: three logins, four moves, the page, the
        # file and the first scrape.
        self.assertEqual(now[("tavvik_answer_seconds_count", ())], 10)
        self.assertEqual(now[("tavvik_answer_seconds_bucket", (("le", "+Inf"),))], 10)
        self.assertGreater(now[("tavvik_answer_seconds_sum", ())], 0)

        raw = server.get(f"/game/logout/{ann}", headers=with_cookie)
        self.assertTrue(raw.endswith(b"ok\r\n"), raw)
        self.assertEqual(samples(server.get("/game/metrics"))[("tavvik_users", ())], 1)
        # The snapshot tick runs every 5 s while someone is logged in.
        self.assertTrue(wait_until(
            lambda: samples(server.get("/game/metrics"))[("tavvik_snapshot_ticks_total", ())] >= 1, 30, 0.2))

    def test_only_a_get_of_the_exact_path_is_the_page(self):
        server = GameServer(self, {"metrics": "1"}).wait_ready()
        self.assertTrue(server.get("/METRICS").startswith(METRICS_HEADER))  # the path ignores case
        for method, target in (("POST", "/metrics"), ("GET", "/metrics/"), ("GET", "/metricsx")):
            with self.subTest(method=method, target=target):
                raw = server.post(target, "x") if method == "POST" else server.get(target)
                self.assertEqual(raw, b"")  # a game request that names no action


@unittest.skipUnless(tn.HAVE_NGINX, "needs nginx and openssl")
class BehindTheProxy(unittest.TestCase):
    """The repository's nginx recipe passes the metrics on to the host's own addresses
    only: a peer at 127.0.0.1 gets them, one at 127.0.0.2 (another loopback address,
    standing in for the internet) gets 403."""

    def get_from(self, proxy, source):
        context = proxy.ca.client_context()
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10, source_address=(source, 0)) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(b"GET /game/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                chunks = []
                while chunk := s.recv(65536):
                    chunks.append(chunk)
        head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]), head, body

    def test_only_the_hosts_own_network_reads_the_metrics(self):
        server = GameServer(self, {"metrics": "1", "serverpath": "/game/"}).wait_ready()
        proxy = tn.Nginx(self, tn.TestCA(self), {"/game/": server.port})
        status, head, body = self.get_from(proxy, "127.0.0.1")
        self.assertEqual(status, 200, head)
        if b"chunked" in head.lower():
            body = tn.dechunk(body)
        names = {family.name for family in text_string_to_metric_families(body.decode("utf-8"))}
        self.assertIn("tavvik_users", names)
        self.assertEqual(self.get_from(proxy, "127.0.0.2")[0], 403)
        # The game itself is open to everyone.
        self.assertEqual(proxy.request("GET", "/game/")[0], 200)


class RuleLines(unittest.TestCase):
    def test_logrules_0_leaves_the_rule_lines_out(self):
        for setting, logged in (("1", True), ("0", False)):
            with self.subTest(logrules=setting):
                server = GameServer(self, {"logrules": setting}).wait_ready()
                uid = server.login("Ann")
                server.ok(f"/move/{uid}", "3")
                server.ok(f"/use/{uid}")
                server.ok(f"/fire/{uid}")
                server.ok(f"/logout/{uid}")
                # The standard output echo keeps the log's order, on a thread of its own.
                self.assertTrue(wait_until(lambda: '"Ann" (1) logged out' in server.log_lines()
                                           and '"Ann" (1) logged out' in server.stdout_lines()))
                lines = server.log_lines()
                for rule in ("(1) moved (3)", "(1) used", "(1) fired"):
                    self.assertEqual(rule in lines, logged, rule)
                    self.assertEqual(rule in server.stdout_lines(), logged, rule)
                self.assertIn('"Ann" (1) logged in', lines)


class PrometheusScrape(unittest.TestCase):
    """Debian's prometheus, on a free port from a temporary configuration, scrapes the
    page every second; its HTTP API then shows the world's users."""

    def query(self, port, expression):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                return json.load(answer)["data"]["result"]
        except OSError:
            return []

    def value(self, port, expression):
        result = self.query(port, expression)
        return float(result[0]["value"][1]) if result else None

    def test_prometheus_scrapes_the_users(self):
        prometheus = shutil.which("prometheus")
        self.assertIsNotNone(prometheus, "Debian's prometheus is not installed")
        server = GameServer(self, {"metrics": "1"}).wait_ready()
        folder = tempfile.mkdtemp(prefix="tavvik-prometheus-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: tavvik\n    metrics_path: /metrics\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{server.port}']\n")
        port = free_port()
        log = open(os.path.join(folder, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen([prometheus, f"--config.file={folder}/prometheus.yml",
                                    f"--storage.tsdb.path={folder}/data", f"--web.listen-address=127.0.0.1:{port}"],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def stop():
            process.terminate()
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.addCleanup(stop)

        if not wait_until(lambda: self.value(port, 'up{job="tavvik"}') == 1, 60, 0.5):
            with open(os.path.join(folder, "prometheus.log"), "rb") as f:
                self.fail(f"prometheus never scraped the server: {f.read()[-2000:]!r}")
        server.login("Ann")
        server.login("Bob")
        self.assertTrue(wait_until(lambda: self.value(port, "tavvik_users") == 2, 60, 0.5))
        self.assertTrue(wait_until(
            lambda: (self.value(port, 'tavvik_requests_total{action="login"}') or 0) == 2, 60, 0.5))
        info = self.query(port, "tavvik_build_info")
        self.assertEqual(info[0]["metric"]["version"], "0.1")
