"""Pieces shared by the Python test web servers (the scripted test server and
the product-services double): request bodies, throw-away certificates and
HTTPS servers whose handshakes run on each connection's own thread."""

import json
import os
import signal
import ssl
import subprocess
import threading
import time
from http.server import ThreadingHTTPServer


def read_body(handler):
    """The request body of a BaseHTTPRequestHandler, chunked or not."""
    if "chunked" in handler.headers.get("Transfer-Encoding", "").lower():
        data = b""
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return data
            data += handler.rfile.read(size)
            handler.rfile.readline()
    length = int(handler.headers.get("Content-Length", "0") or "0")
    return handler.rfile.read(length) if length > 0 else b""


def make_certificate(directory, subject, alt_names):
    """A self-signed certificate valid for two days: (cert.pem, key.pem) in directory."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", subject, "-addext", "subjectAltName=" + ",".join(alt_names),
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class TlsThreadingServer(ThreadingHTTPServer):
    """Serves HTTPS when given an SSL context, else plain HTTP."""

    daemon_threads = True

    def __init__(self, address, handler, context=None):
        super().__init__(address, handler)
        self.context = context
        self.is_https = context is not None

    def finish_request(self, request, client_address):
        # The TLS handshake happens on the connection's own thread, so a
        # client that stalls in it holds up nobody else.
        if self.context is not None:
            try:
                request.settimeout(30)
                request = self.context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


def write_body(handler, data, truncate=None, trickle=None):
    """Ends an answer whose headers are sent: the body, or (truncate) only its
    first bytes and a closed connection, after the whole length was announced;
    (trickle) at that many bytes per second, a piece every tenth of a second
    (a line that barely moves)."""
    if handler.command == "HEAD":
        return
    if trickle:
        if truncate is not None:
            data = data[: int(truncate)]
            handler.close_connection = True
        piece = max(1, int(float(trickle) / 10))
        pause = piece / float(trickle)
        for start in range(0, len(data), piece):
            handler.wfile.write(data[start:start + piece])
            handler.wfile.flush()
            time.sleep(pause)
        return
    if truncate is not None:
        handler.wfile.write(data[: int(truncate)])
        handler.wfile.flush()
        handler.close_connection = True
        return
    handler.wfile.write(data)


def publish_and_serve(directory, info, seconds_idle, idle_exit):
    """Writes info.json (atomically: a reader never sees half of it), then
    waits for SIGTERM or SIGINT, or until seconds_idle() exceeds idle_exit,
    and removes info.json again."""
    path = os.path.join(directory, "info.json")
    with open(path + ".tmp", "w") as f:
        json.dump(info, f)
    os.replace(path + ".tmp", path)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        if seconds_idle() > idle_exit:
            break
    try:
        os.remove(path)
    except OSError:
        pass
