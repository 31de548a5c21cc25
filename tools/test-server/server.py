#!/usr/bin/env python3
"""Scripted HTTP and HTTPS test web server for the test programs.

One process serves plain HTTP and HTTPS on two ephemeral ports of 127.0.0.1.
Tests work in sessions so that test programs running in parallel never see
each other's requests: a session is created through the control API and owns
every request whose path starts with /<session id>/. For each session the
server keeps a queue of scripted answers and a record of every request.

Control API (JSON bodies and answers):
  POST   /_control/sessions                 -> {"id": "<session id>"}
  POST   /_control/sessions/<id>/script     body: an answer or a list of answers,
                                              appended to the session's queue
  POST   /_control/sessions/<id>/default    body: the answer used when no scripted
                                              answer matches (initially status 200,
                                              empty body)
  GET    /_control/sessions/<id>/requests   -> list of request records
  GET    /_control/sessions/<id>/count      -> {"requests": n}: how many were recorded
  GET    /_control/sessions/<id>/connections -> {"open": n}: connections still open
                                              that carried a request of the session
  DELETE /_control/sessions/<id>  (or POST /_control/sessions/<id>/close)

An answer: {"status": 200, "body": "text" | "body_base64": "...",
            "headers": {"Name": "value"}, "delay": seconds, "drop": false,
            "truncate": n, "path": "/only/this/path", "repeat": 1}
  delay     seconds to wait before answering (a long delay is a server that
            accepted the connection and never answers)
  drop      close the connection without any answer
  body_size a body of this many bytes made by the server (bytes 0 to 255
            repeated), in place of "body"
  truncate  announce the whole body but send only its first n bytes, then
            close the connection
  trickle   send the body at this many bytes per second
  path      the answer only serves requests to this path (after the session
            prefix, without the query)
  repeat    how many requests the answer serves before it leaves the queue
  compress  as a proxy that compresses on the fly: when the request accepts
            gzip, the body goes gzip-compressed and chunked, without a length
  chunked   the body goes chunked, without a length

A request record: {"method", "path" (after the session prefix), "query",
"headers": {name: value} (names as sent), "body" (UTF-8 text, invalid bytes
replaced), "body_base64", "time" (seconds since the epoch), "scheme",
"peer" (the client's address and port: equal for requests of one connection)}.
"""

import argparse
import base64
import gzip
import json
import os
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

from http_parts import TlsThreadingServer, make_certificate, publish_and_serve, read_body, write_body

LOCK = threading.Lock()
SESSIONS = {}
CONNECTIONS = {}  # open connection -> ids of the sessions it carried requests of
LAST_ACTIVITY = [time.time()]
DEFAULT_ANSWER = {"status": 200, "body": ""}


class Session:
    def __init__(self):
        self.queue = []
        self.default = dict(DEFAULT_ANSWER)
        self.requests = []


def take_answer(session, path):
    for index, answer in enumerate(session.queue):
        if answer.get("path") in (None, path):
            remaining = answer.get("repeat", 1) - 1
            if remaining <= 0:
                del session.queue[index]
            else:
                answer["repeat"] = remaining
            return answer
    return session.default


BODY_CACHE = {}


def body_of_size(size):
    """A body of `size` bytes (a repeated pattern), made once per size."""
    with LOCK:
        if size not in BODY_CACHE:
            pattern = bytes(range(256))
            BODY_CACHE[size] = (pattern * (size // 256 + 1))[:size]
        return BODY_CACHE[size]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuorraTestServer/1"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def handle(self):
        with LOCK:
            CONNECTIONS[id(self)] = set()
        try:
            super().handle()
        except OSError:
            pass
        finally:
            with LOCK:
                CONNECTIONS.pop(id(self), None)

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        LAST_ACTIVITY[0] = time.time()
        body = read_body(self)
        split = urlsplit(self.path)
        parts = split.path.split("/")
        if len(parts) > 1 and parts[1] == "_control":
            return self.control(parts[2:], body)
        session_id = parts[1] if len(parts) > 1 else ""
        with LOCK:
            session = SESSIONS.get(session_id)
            if session is None:
                answer = {"status": 404, "body": "unknown test session"}
            else:
                path = "/" + "/".join(parts[2:])
                CONNECTIONS.setdefault(id(self), set()).add(session_id)
                session.requests.append({
                    "method": self.command,
                    "path": path,
                    "query": split.query,
                    "headers": {k: v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"),
                    "body_base64": base64.b64encode(body).decode(),
                    "time": time.time(),
                    "scheme": "https" if self.server.is_https else "http",
                    "peer": "%s:%d" % self.client_address[:2],
                })
                answer = dict(take_answer(session, path))
        self.answer(answer)

    def answer(self, answer):
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("drop"):
            self.close_connection = True
            return
        if answer.get("body_size"):
            data = body_of_size(int(answer["body_size"]))
        elif "body_base64" in answer:
            data = base64.b64decode(answer["body_base64"])
        else:
            data = str(answer.get("body", "")).encode()
        headers = answer.get("headers", {})
        if answer.get("compress") and "gzip" in self.headers.get("Accept-Encoding", "").lower():
            return self.answer_chunked(int(answer.get("status", 200)), {"Content-Encoding": "gzip", **headers},
                                       gzip.compress(data))
        if answer.get("chunked"):
            return self.answer_chunked(int(answer.get("status", 200)), headers, data)
        self.send_response(int(answer.get("status", 200)))
        if not any(k.lower() == "content-length" for k in headers):
            self.send_header("Content-Length", str(len(data)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        write_body(self, data, answer.get("truncate"), answer.get("trickle"))

    def answer_chunked(self, status, headers, data):
        self.send_response(status)
        self.send_header("Transfer-Encoding", "chunked")
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            for start in range(0, len(data), 16384):
                chunk = data[start:start + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")

    def control(self, parts, body):
        with LOCK:
            if parts == ["sessions"] and self.command == "POST":
                session_id = uuid.uuid4().hex
                SESSIONS[session_id] = Session()
                return self.send_json(200, {"id": session_id})
            if len(parts) >= 2 and parts[0] == "sessions" and parts[1] in SESSIONS:
                session = SESSIONS[parts[1]]
                action = parts[2] if len(parts) > 2 else ""
                if action == "script" and self.command == "POST":
                    value = json.loads(body or b"[]")
                    session.queue.extend(value if isinstance(value, list) else [value])
                    return self.send_json(200, {"queued": len(session.queue)})
                if action == "default" and self.command == "POST":
                    session.default = json.loads(body)
                    return self.send_json(200, {})
                if action == "requests" and self.command == "GET":
                    return self.send_json(200, session.requests)
                if action == "count" and self.command == "GET":
                    return self.send_json(200, {"requests": len(session.requests)})
                if action == "connections" and self.command == "GET":
                    open_count = sum(1 for ids in CONNECTIONS.values() if parts[1] in ids)
                    return self.send_json(200, {"open": open_count})
                if (action == "" and self.command == "DELETE") or (action == "close" and self.command == "POST"):
                    del SESSIONS[parts[1]]
                    return self.send_json(200, {})
        return self.send_json(404, {"error": "unknown control request"})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(TlsThreadingServer):
    allow_reuse_address = False

    def __init__(self, context=None):
        super().__init__(("127.0.0.1", 0), Handler, context)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="folder for the certificate and the info file")
    parser.add_argument("--idle-exit", type=float, default=1800,
                        help="end after this many seconds without a request")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    cert, key = make_certificate(args.dir, "/CN=127.0.0.1", ["IP:127.0.0.1", "DNS:localhost"])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    http = Server()
    https = Server(context)

    for server in (http, https):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    info = {"pid": os.getpid(), "http_port": http.server_address[1],
            "https_port": https.server_address[1], "certificate": cert}
    publish_and_serve(args.dir, info, lambda: time.time() - LAST_ACTIVITY[0], args.idle_exit)
    sys.exit(0)


if __name__ == "__main__":
    main()
