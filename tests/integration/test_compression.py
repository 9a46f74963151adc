"""Gzip answers of the real Tavvik_Server: asked for with Accept-Encoding, the same text
compressed; not asked for, or with "compression" 0, the bytes of a plain answer."""

import gzip
import subprocess
import unittest

from tavvik_it import OK_HEADER, GameServer, free_port, split_response
from test_server import StartUp, replayed

GZIP_HEADER = (b"HTTP/1.1 200 OK\r\nServer: Tavvik_Server/0.1\r\nContent-Encoding: gzip\r\n"
               b"Vary: Accept-Encoding\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n")


def gunzipped_lines(raw):
    assert raw.startswith(GZIP_HEADER), raw[:200]
    text = gzip.decompress(raw[len(GZIP_HEADER):]).decode("cp1252")
    assert text.startswith("data\r\n"), text[:100]
    return text[len("data\r\n"):].split("\r\n")[:-1]


class Compression(unittest.TestCase):
    def test_a_poller_that_asks_gets_the_world_gzipped_and_one_that_does_not_gets_it_plain(self):
        server = GameServer(self, {"areawidth": "40", "areaheight": "40"}).wait_ready()
        movers = [server.login(f"mover{i}") for i in range(4)]
        zipped, plain = server.login("zipped"), server.login("plain")
        zipped_lines, plain_lines = [], []
        # Enough moves between polls that an answer spans several of the journal's blocks.
        for round_ in range(6):
            for step in range(500):
                server.ok(f"/move/{movers[step % 4]}", str(step % 4))
            zipped_lines += gunzipped_lines(server.get(f"/data/{zipped}", headers=("Accept-Encoding: gzip",)))
            raw = server.get(f"/data/{plain}")
            self.assertTrue(raw.startswith(OK_HEADER + b"data\r\n"), raw[:200])
            plain_lines += raw[len(OK_HEADER + b"data\r\n"):].decode("cp1252").split("\r\n")[:-1]
        # Both saw the same world, which is the world a new user's snapshot shows.
        zipped_world, plain_world = replayed(zipped_lines), replayed(plain_lines)
        self.assertEqual(zipped_world, plain_world)
        newcomer = server.login("newcomer")
        types, cells = replayed(server.data_lines(newcomer))
        types.pop(newcomer)
        # The newcomer may stand on a cell another user holds, which its snapshot then shows
        # as the newcomer's: that cell is left out on both sides.
        own = next(cell for cell, uid in cells.items() if uid == newcomer)
        cells.pop(own)
        zipped_types, zipped_cells = zipped_world
        zipped_cells.pop(own, None)
        self.assertEqual((types, cells), (zipped_types, zipped_cells))

    def test_a_real_peer_inflates_the_answers(self):
        server = GameServer(self).wait_ready()
        user = server.login("Ann")
        url = f"http://127.0.0.1:{server.port}/data/{user}"
        result = subprocess.run(["curl", "-s", "--compressed", "-D", "-", url], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        status, headers, body = split_response(result.stdout)
        self.assertIn(b"Content-Encoding: gzip", headers)
        self.assertTrue(body.startswith(b"data\r\nan20|20\r\n"), body)

    def test_without_compression_a_request_that_asks_is_answered_plain(self):
        server = GameServer(self, {"compression": "0"}).wait_ready()
        user = server.login("Ann")
        raw = server.get(f"/data/{user}", headers=("Accept-Encoding: gzip",))
        self.assertTrue(raw.startswith(OK_HEADER + b"data\r\nan20|20\r\n"), raw[:200])

    def test_a_compression_that_is_not_0_or_1_ends_start_up(self):
        for value in ("2", "-1", "yes"):
            with self.subTest(value=value):
                StartUp.start_failing(self, {"serverport": str(free_port()), "compression": value}, "compression")


if __name__ == "__main__":
    unittest.main()
