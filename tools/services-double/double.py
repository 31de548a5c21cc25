#!/usr/bin/env python3
"""The product-services double: one recording HTTPS server that answers, by
host name and path, as every web service the installer calls.

  double.py serve --state DIR [--world FILE] [--cache CMakeCache.txt]
                  [--host ROLE=NAME ...] [--port 443] [--bind 127.0.0.1]
  double.py hosts --cache CMakeCache.txt [--host ROLE=NAME ...]
      prints a hosts file that maps every host name to 127.0.0.1

The host names are the build settings of the build tree (its CMakeCache.txt):
every QUORRA_..._HOST value and the host of every https QUORRA_..._URL value.
The variable's name gives the host its role:

  role          variable names with        answers
  update        UPDATE_SERVICE             POST <base>/components, <base>/component
  cdn           PACKAGE_CDN                GET /products/qv/<platform>/<version>/<os>/application.msi
                                           and the world's "files"
  features      FEATURE_FLAGS              POST /api/feature/QV
  partner       PARTNER, TRACKING          GET /api/tracking/qv
  analytics     ANALYTICS                  POST /api/v1/event
  notification  NOTIFICATION               any path (/desktop/install_complete)
  bugreport     BUG_REPORT                 POST <base>/bug, <base>/attachment
  other         anything else              200 with an empty body

A host name the double does not know, or a path a role does not serve, gets
404; every request is recorded all the same.

The world file (JSON, every member optional) says what the services offer and
how they fail:

  "offers": [{"Id": "application", "Version": "9.2.0.0", "Notes": "",
              "DownloadUrl": "https://{cdn}/products/qv/prod/9.2.0.0/x64/application.msi",
              "times": 1}]
      the update service's components, in this order; "{cdn}" in a link
      becomes the CDN host; "times" limits how many replies hold the offer
      (without it: every reply). "/component" answers the first offer with
      the asked ComponentId, else that component at "installer_version".
  "installer_version": "9.1.57803.1174"
  "packages": {"9.2.0.0": "/path/application.msi"}   CDN packages by version
  "files": {"/installer/installer.exe": "/path/file"} other CDN files by path
  "feature_flags": [...]       the feature-flag reply (default [])
  "partner": {...}             the partner-tracking reply (default {})
  "down": ["analytics"]        roles whose connections close without an answer
  "faults": [{"role": "cdn", "path": "application.msi",
              "answers": [{"status": 503}], "forever": false}]
      each request of the role (whose path contains "path", when given) takes
      the rule's next answer; once the answers are used up the rule stops
      applying, unless "forever" keeps its last answer for every later request.
      An answer: {"status": n, "body": "text"} answered as it is, {"drop": true}
      (close without an answer), {"truncate": n} (the normal answer, its whole
      length announced, cut after n bytes), {"trickle": n} (the normal answer
      at n bytes per second), {"pass": true} (the normal answer:
      a later answer of the script waits for its turn), "delay": seconds
      before any of them.

The state folder receives the certificate (made at start, with every host
name), "info.json" ({"pid", "port", "hosts": {name: role}}) once the server
listens, and "requests.jsonl": one JSON object per request, in arrival order:
{"time", "role", "host", "method", "path", "query", "headers", "body",
"body_size", "status" (0: no answer), "fault" (the answer came from "faults" or
"down")}.  The body is kept as UTF-8 text (invalid bytes replaced, the first
64 KiB); a longer body that is a JSON object also gets "fields": its members
that are neither objects nor arrays nor longer than 1 KiB (a report's e-mail
behind its attached dump, say).
"""

import argparse
import json
import os
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test-server"))
from http_parts import TlsThreadingServer, make_certificate, publish_and_serve, read_body, write_body  # noqa: E402

ROLE_KEYWORDS = [
    ("UPDATE_SERVICE", "update"),
    ("PACKAGE_CDN", "cdn"),
    ("FEATURE_FLAGS", "features"),
    ("PARTNER", "partner"),
    ("TRACKING", "partner"),
    ("ANALYTICS", "analytics"),
    ("NOTIFICATION", "notification"),
    ("BUG_REPORT", "bugreport"),
]
BUILT_IN_VERSION = "9.1.57803.1174"
RECORDED_BODY_LIMIT = 64 * 1024


def short_fields(body):
    """The short plain members of a JSON object body, or None."""
    try:
        data = json.loads(body)
    except ValueError:
        return None
    if not isinstance(data, dict):
        return None
    return {k: v for k, v in data.items() if not isinstance(v, (dict, list)) and len(str(v)) <= 1024}


def role_of_variable(name):
    for keyword, role in ROLE_KEYWORDS:
        if keyword in name:
            return role
    return "other"


def hosts_from_cache(path):
    """{host name: role} from the web-service build settings of a CMake cache."""
    hosts = {}
    pattern = re.compile(r"^(QUORRA_[A-Z0-9_]*_(HOST|URL)):[A-Z]+=(.*)$")
    with open(path, encoding="utf-8", errors="replace") as cache:
        for line in cache:
            match = pattern.match(line.strip())
            if not match:
                continue
            name, kind, value = match.group(1), match.group(2), match.group(3).strip()
            if kind == "URL":
                split = urlsplit(value)
                if split.scheme != "https" or not split.hostname:
                    continue
                value = split.hostname
            if value and re.fullmatch(r"[A-Za-z0-9.-]+", value):
                hosts.setdefault(value.lower(), role_of_variable(name))
    return hosts


def collect_hosts(args):
    hosts = hosts_from_cache(args.cache) if args.cache else {}
    for entry in args.host or []:
        role, _, name = entry.partition("=")
        if not name:
            raise SystemExit("--host takes ROLE=NAME, not %r" % entry)
        hosts[name.lower()] = role
    return hosts


class World:
    """The world file and the state of its fault scripts and limited offers."""

    def __init__(self, data, hosts):
        self.data = data
        self.lock = threading.Lock()
        self.faults = [dict(rule, used=0) for rule in data.get("faults", [])]
        self.offer_uses = [0] * len(data.get("offers", []))
        self.cdn_host = next((name for name, role in hosts.items() if role == "cdn"), "")

    def take_fault(self, role, path):
        with self.lock:
            if role in self.data.get("down", []):
                return {"drop": True}
            for rule in self.faults:
                if rule.get("role") != role or rule.get("path", "") not in path:
                    continue
                answers = rule.get("answers", [])
                if rule["used"] < len(answers):
                    rule["used"] += 1
                    return answers[rule["used"] - 1]
                if rule.get("forever") and answers:
                    return answers[-1]
        return None

    def offers(self):
        """The offers of this reply; counts the uses of limited ones."""
        chosen = []
        with self.lock:
            for index, offer in enumerate(self.data.get("offers", [])):
                if "times" in offer and self.offer_uses[index] >= offer["times"]:
                    continue
                self.offer_uses[index] += 1
                entry = {k: v for k, v in offer.items() if k != "times"}
                entry.setdefault("Notes", "")
                entry["DownloadUrl"] = entry.get("DownloadUrl", "").replace("{cdn}", self.cdn_host)
                chosen.append(entry)
        return chosen

    def file_for(self, path):
        files = self.data.get("files", {})
        if path in files:
            return files[path]
        parts = path.split("/")
        # /products/qv/<platform>/<version>/<os>/application.msi
        if len(parts) == 7 and parts[1:3] == ["products", "qv"] and parts[6] == "application.msi":
            return self.data.get("packages", {}).get(parts[4])
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer leaves as header and body, two small writes: with Nagle's
    # algorithm the body waited for the client's delayed ACK (some 40 ms on
    # every request), which no web service of the product adds.
    disable_nagle_algorithm = True
    server_version = "QuorraServicesDouble/1"

    def log_message(self, fmt, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass

    def handle_any(self):
        self.server.touch()
        body = read_body(self)
        split = urlsplit(self.path)
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].strip("[]").lower()
        role = self.server.hosts.get(host)
        record = {
            "time": time.time(), "role": role, "host": host, "method": self.command,
            "path": split.path, "query": split.query,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body[:RECORDED_BODY_LIMIT].decode("utf-8", "replace"), "body_size": len(body),
            "status": 0, "fault": False,
        }
        if len(body) > RECORDED_BODY_LIMIT:
            fields = short_fields(body)
            if fields is not None:
                record["fields"] = fields
        try:
            fault = self.server.world.take_fault(role, split.path) if role else None
            if fault is not None and fault.get("pass"):
                fault = None
            normal = self.route(role, split.path, body)
            answer = normal if fault is None else dict(fault)
            if fault is not None:
                record["fault"] = True
                if "status" not in fault and not fault.get("drop"):
                    answer = dict(normal, **fault)
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            if answer.get("drop"):
                self.close_connection = True
                return
            record["status"] = int(answer.get("status", 200))
            self.send_answer(answer)
        finally:
            self.server.record(record)

    def send_answer(self, answer):
        data = answer.get("data")
        if data is None:
            data = str(answer.get("body", "")).encode()
        self.send_response(int(answer.get("status", 200)))
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Content-Type", answer.get("type", "text/plain"))
        self.end_headers()
        write_body(self, data, answer.get("truncate"), answer.get("trickle"))

    def route(self, role, path, body):
        world = self.server.world
        not_found = {"status": 404, "body": "not served by the services double"}
        as_json = lambda value: {"status": 200, "body": json.dumps(value), "type": "application/json"}
        if role == "update" and self.command == "POST":
            if path.endswith("/components"):
                return as_json({"Components": world.offers()})
            if path.endswith("/component"):
                try:
                    wanted = json.loads(body or b"{}").get("ComponentId", "")
                except ValueError:
                    return {"status": 400, "body": "the request body is not JSON"}
                offer = next((o for o in world.offers() if o.get("Id") == wanted), None)
                if offer is None:
                    offer = {"Id": wanted, "Notes": "", "DownloadUrl": "",
                             "Version": world.data.get("installer_version", BUILT_IN_VERSION)}
                return as_json(offer)
            return not_found
        if role == "cdn" and self.command in ("GET", "HEAD"):
            file_path = world.file_for(path)
            if file_path is None:
                return not_found
            try:
                with open(file_path, "rb") as f:
                    return {"status": 200, "data": f.read(), "type": "application/octet-stream"}
            except OSError as e:
                return {"status": 500, "body": "cannot read %s: %s" % (file_path, e)}
        if role == "features" and path == "/api/feature/QV":
            return as_json(world.data.get("feature_flags", []))
        if role == "partner" and path.startswith("/api/tracking"):
            return as_json(world.data.get("partner", {}))
        if role == "analytics" and path == "/api/v1/event":
            return {"status": 200, "body": ""}
        if role == "bugreport":
            if path.endswith("/bug"):
                return as_json({"id": self.server.next_bug_id(), "message": None})
            if path.endswith("/attachment"):
                return {"status": 200, "body": ""}
            return not_found
        if role in ("notification", "other"):
            return {"status": 200, "body": ""}
        return not_found

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(TlsThreadingServer):
    allow_reuse_address = True

    def __init__(self, address, context, hosts, world, log_path):
        super().__init__(address, Handler, context)
        self.hosts = hosts
        self.world = world
        self.log = open(log_path, "a", encoding="utf-8")
        self.log_lock = threading.Lock()
        self.bug_ids = 0
        self.last_activity = time.time()

    def touch(self):
        self.last_activity = time.time()

    def next_bug_id(self):
        with self.log_lock:
            self.bug_ids += 1
            return self.bug_ids

    def record(self, entry):
        with self.log_lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()


def serve(args):
    os.makedirs(args.state, exist_ok=True)
    hosts = collect_hosts(args)
    world_data = {}
    if args.world:
        with open(args.world, encoding="utf-8") as f:
            world_data = json.load(f)
        if not isinstance(world_data, dict):
            raise SystemExit("the world file %s does not hold a JSON object" % args.world)
    alt_names = ["IP:127.0.0.1", "DNS:localhost"] + ["DNS:" + name for name in sorted(hosts)]
    cert, key = make_certificate(args.state, "/CN=Quorra services double", alt_names)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server((args.bind, args.port), context, hosts, World(world_data, hosts),
                    os.path.join(args.state, "requests.jsonl"))
    threading.Thread(target=server.serve_forever, daemon=True).start()

    info = {"pid": os.getpid(), "port": server.server_address[1], "hosts": hosts, "certificate": cert}
    publish_and_serve(args.state, info, lambda: time.time() - server.last_activity, args.idle_exit)
    server.shutdown()
    return 0


def print_hosts(args):
    hosts = collect_hosts(args)
    print("127.0.0.1 localhost")
    for name in sorted(hosts):
        print("127.0.0.1 %s" % name)
    return 0


def main():
    parser = argparse.ArgumentParser(description="the product-services double")
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("serve", "hosts"):
        sub = commands.add_parser(name)
        sub.add_argument("--cache", help="a build tree's CMakeCache.txt with the host names")
        sub.add_argument("--host", action="append", help="ROLE=NAME: one more host name")
    serve_parser = commands.choices["serve"]
    serve_parser.add_argument("--state", required=True, help="folder for the certificate, info and records")
    serve_parser.add_argument("--world", help="the world file (JSON)")
    serve_parser.add_argument("--port", type=int, default=443)
    serve_parser.add_argument("--bind", default="127.0.0.1")
    serve_parser.add_argument("--idle-exit", type=float, default=1800,
                              help="end after this many seconds without a request")
    args = parser.parse_args()
    return serve(args) if args.command == "serve" else print_hosts(args)


if __name__ == "__main__":
    sys.exit(main())
