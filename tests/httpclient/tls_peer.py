"""TLS servers on 127.0.0.1 for the client's TLS tests, with certificates from a test CA
made by openssl. Prints "ca <file>" and one "<listener> <port>" line per listener, then
"ready", and serves until its standard input closes. Each answer is close-delimited:
"<listener> sni=<name the client sent, or none>", then the requested count of bytes
(the path's number, e.g. /200000) of a repeating pattern, then a TLS close."""

import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
import tavvik_nginx as tn  # noqa: E402


class Owner:
    """What TestCA needs of a test case: clean-ups, run at the end."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, function, *args):
        self.cleanups.append((function, args))

    def clean(self):
        for function, args in reversed(self.cleanups):
            function(*args)


def server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.sni_callback = lambda tls, name, _: setattr(tls, "sni_name", name)
    return context


def answer(conn, name, context):
    conn.settimeout(10)
    try:
        if context is None:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")
            return
        with context.wrap_socket(conn, server_side=True) as tls:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = tls.recv(4096)
                if not chunk:
                    return
                request += chunk
            target = request.split(b" ")[1].decode()
            count = int(target.strip("/") or 0)
            sni = getattr(tls, "sni_name", None) or "none"
            body = f"{name} sni={sni}\n".encode() + (b"0123456789" * (count // 10 + 1))[:count]
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n" + body)
            tls.unwrap()
    except (OSError, ssl.SSLError, ValueError):
        pass  # a client that refused the certificate, or went
    finally:
        conn.close()


def serve(listener, name, context):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=answer, args=(conn, name, context), daemon=True).start()


def main():
    owner = Owner()
    try:
        ca, other = tn.TestCA(owner), tn.TestCA(owner, "Another CA")
        contexts = {
            "good": server_context(*ca.server_cert("good")),
            "wronghost": server_context(*ca.server_cert("wronghost", dns=("other.test",), ips=("127.0.0.2",))),
            "expired": server_context(*ca.server_cert("expired", days=-1)),
            "unknownca": server_context(*other.server_cert("unknownca")),
            "plain": None,
        }
        print("ca", ca.ca_file)
        for name, context in contexts.items():
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            threading.Thread(target=serve, args=(listener, name, context), daemon=True).start()
            print(name, listener.getsockname()[1])
        print("ready", flush=True)
        sys.stdin.read()
    finally:
        owner.clean()


if __name__ == "__main__":
    main()
