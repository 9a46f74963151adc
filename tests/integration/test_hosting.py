"""A hosted world: the real servers behind Debian's nginx running the repository's
recipe (TLS with a test CA, one sub-path per world), reached by raw peers over TLS."""

import os
import unittest

import tavvik_it as it
import tavvik_nginx as tn


def world(testcase, path):
    """A server set up as the recipe expects behind the proxy."""
    return it.GameServer(testcase, {"serverpath": path}).wait_ready()


@unittest.skipUnless(tn.HAVE_NGINX, "needs nginx and openssl")
class Proxy(unittest.TestCase):
    """What the recipe passes on and what it keeps back."""

    def test_two_worlds_at_two_sub_paths(self):
        a, b = world(self, "/game/"), world(self, "/second/")
        proxy = tn.Nginx(self, tn.TestCA(self), {"/game/": a.port, "/second/": b.port})
        for server, path, nickname, other in ((a, "/game/", "Ann", "Bob"), (b, "/second/", "Bob", "Ann")):
            status, fields, body = proxy.request("POST", path + "login/0", nickname.encode())
            self.assertEqual((status, fields.get("transfer-encoding")), (200, "chunked"), path)
            self.assertTrue(body.startswith(b"login\r\n"), body)
            user = int(body.split(b"\r\n")[1])
            status, _, body = proxy.request("GET", f"{path}data/{user}")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"data\r\nan20|20\r\n"), body)
        for server, nickname, other in ((a, "Ann", "Bob"), (b, "Bob", "Ann")):
            log = "\n".join(server.log_lines())
            self.assertIn(f'"{nickname}"', log)
            self.assertNotIn(f'"{other}"', log)
        self.assertEqual(proxy.request("GET", "/game/")[0], 200)
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "web", "tavvik.mjs"), "rb") as f:
            self.assertEqual(proxy.request("GET", "/game/tavvik.mjs")[2], f.read())

    def test_what_the_proxy_answers_itself(self):
        a = world(self, "/game/")
        proxy = tn.Nginx(self, tn.TestCA(self), {"/game/": a.port})
        cases = [
            ("a world that is not running", "GET", "/second/data/1", b"", 502),
            ("outside every world", "GET", "/other/", b"", 404),
            ("a body over the server's bound", "POST", "/game/login/0", b"x" * (64 * 1024 + 1), 413),
            ("the path without its slash", "GET", "/game", b"", 301),
        ]
        for name, method, target, body, status in cases:
            self.assertEqual(proxy.request(method, target, body)[0], status, name)
        # Plain HTTP is sent on to https.
        raw = it.raw_request(proxy.plain_port, b"GET /game/ HTTP/1.1\r\nHost: game\r\nConnection: close\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 301"), raw)
        self.assertIn(b"\r\nLocation: https://game/game/\r\n", raw)


if __name__ == "__main__":
    unittest.main()
