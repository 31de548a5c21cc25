#!/usr/bin/env python3
"""Tests of the product-services double: it runs on an ephemeral port of
127.0.0.1 and is asked by host name (the Host header), as the installer asks
it inside an end-to-end run."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.join(HERE, "double.py")

CACHE = """\
QUORRA_UPDATE_SERVICE_HOST:STRING=update.example.invalid
QUORRA_PACKAGE_CDN_HOST:STRING=cdn.example.invalid
QUORRA_ANALYTICS_HOST:STRING=analytics.example.invalid
QUORRA_ANALYTICS_STAGING_HOST:STRING=analytics-staging.example.invalid
QUORRA_FEATURE_FLAGS_HOST:STRING=features.example.invalid
QUORRA_NOTIFICATION_HOST:STRING=notify.example.invalid
QUORRA_PARTNER_TRACKING_HOST:STRING=tracking.example.invalid
QUORRA_BUG_REPORT_URL:STRING=https://bugs.example.invalid/api
QUORRA_PLAIN_URL:STRING=http://plain.example.invalid/x
QUORRA_ONLY:STRING=
"""


class DoubleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.cache = os.path.join(d, "CMakeCache.txt")
        with open(cls.cache, "w") as f:
            f.write(CACHE)
        cls.package = os.path.join(d, "new.msi")
        with open(cls.package, "wb") as f:
            f.write(bytes(range(256)) * 40)
        world = {
            "offers": [
                {"Id": "installer", "Version": "9.9.0.0", "DownloadUrl": "https://{cdn}/installer.exe", "times": 1},
                {"Id": "application", "Version": "9.2.0.0",
                 "DownloadUrl": "https://{cdn}/products/qv/prod/9.2.0.0/x64/application.msi"},
            ],
            "packages": {"9.2.0.0": cls.package, "9.3.0.0": os.path.join(d, "missing.msi")},
            "files": {"/installer.exe": cls.package},
            "feature_flags": [{"code": "APPCFG", "configuration": "{}"}],
            "down": ["analytics"],
            "faults": [
                {"role": "cdn", "path": "/9.2.0.0/", "answers": [{"status": 503}, {"status": 502}]},
                {"role": "cdn", "path": "/installer.exe", "answers": [{"truncate": 100}], "forever": True},
                {"role": "features", "answers": [{"pass": True}, {"status": 500}]},
            ],
        }
        world_path = os.path.join(d, "world.json")
        with open(world_path, "w") as f:
            json.dump(world, f)
        cls.state = os.path.join(d, "state")
        cls.process = subprocess.Popen(
            [sys.executable, DOUBLE, "serve", "--state", cls.state, "--world", world_path,
             "--cache", cls.cache, "--port", "0", "--idle-exit", "120"])
        info_path = os.path.join(cls.state, "info.json")
        for _ in range(300):
            if os.path.exists(info_path):
                break
            if cls.process.poll() is not None:
                raise RuntimeError("the double ended at its start")
            time.sleep(0.05)
        with open(info_path) as f:
            cls.info = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(10)
        cls.dir.cleanup()

    def ask(self, host, method, path, body=None):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", self.info["port"], context=context, timeout=10)
        headers = {"Host": host}
        if body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def records(self):
        with open(os.path.join(self.state, "requests.jsonl")) as f:
            return [json.loads(line) for line in f]

    def test_host_names_and_roles_come_from_the_build_settings(self):
        self.assertEqual(self.info["hosts"], {
            "update.example.invalid": "update", "cdn.example.invalid": "cdn",
            "analytics.example.invalid": "analytics", "analytics-staging.example.invalid": "analytics",
            "features.example.invalid": "features", "notify.example.invalid": "notification",
            "tracking.example.invalid": "partner", "bugs.example.invalid": "bugreport"})
        hosts = subprocess.run([sys.executable, DOUBLE, "hosts", "--cache", self.cache],
                               check=True, capture_output=True, text=True).stdout.splitlines()
        self.assertIn("127.0.0.1 localhost", hosts)
        self.assertIn("127.0.0.1 bugs.example.invalid", hosts)
        self.assertEqual(len(hosts), 9)
        # The certificate names every host.
        text = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                               self.info["certificate"]], check=True, capture_output=True, text=True).stdout
        self.assertIn("DNS:cdn.example.invalid", text)

    def test_update_service_offers_from_the_world(self):
        status, body = self.ask("update.example.invalid", "POST", "/qv/components", {"DeployPlatfrom": "prod"})
        self.assertEqual(status, 200)
        first = json.loads(body)["Components"]
        self.assertEqual([c["Id"] for c in first], ["installer", "application"])
        self.assertEqual(first[1]["DownloadUrl"], "https://cdn.example.invalid/products/qv/prod/9.2.0.0/x64/application.msi")
        self.assertEqual(first[1]["Notes"], "")
        # The installer is offered once only; then "/component" answers the
        # built-in version.
        status, body = self.ask("update.example.invalid", "POST", "/qv/components", {})
        self.assertEqual([c["Id"] for c in json.loads(body)["Components"]], ["application"])
        status, body = self.ask("update.example.invalid", "POST", "/qv/component", {"ComponentId": "installer"})
        self.assertEqual((status, json.loads(body)),
                         (200, {"Id": "installer", "Notes": "", "DownloadUrl": "", "Version": "9.1.57803.1174"}))
        status, _ = self.ask("update.example.invalid", "GET", "/qv/components")
        self.assertEqual(status, 404)
        posted = [r for r in self.records() if r["path"] == "/qv/components" and r["method"] == "POST"]
        self.assertEqual(json.loads(posted[0]["body"]), {"DeployPlatfrom": "prod"})
        self.assertEqual(posted[0]["role"], "update")

    def test_cdn_faults_are_scripted_then_the_package_is_served(self):
        path = "/products/qv/prod/9.2.0.0/x64/application.msi"
        statuses = [self.ask("cdn.example.invalid", "GET", path)[0] for _ in range(2)]
        self.assertEqual(statuses, [503, 502])
        status, body = self.ask("cdn.example.invalid", "GET", path)
        with open(self.package, "rb") as f:
            self.assertEqual((status, body), (200, f.read()))
        for missing in ("/products/qv/prod/1.0.0.0/x64/application.msi", "/products/qv/prod/9.2.0.0/x64/other.msi"):
            self.assertEqual(self.ask("cdn.example.invalid", "GET", missing)[0], 404)
        # A package the world names but that is not there is a server error.
        self.assertEqual(self.ask("cdn.example.invalid", "GET", path.replace("9.2.0.0", "9.3.0.0"))[0], 500)
        faults = [r["fault"] for r in self.records() if r["path"] == path]
        self.assertEqual(faults, [True, True, False])

    def test_truncation_forever_cuts_every_download(self):
        for _ in range(3):
            with self.assertRaises(http.client.IncompleteRead) as caught:
                self.ask("cdn.example.invalid", "GET", "/installer.exe")
            self.assertEqual(len(caught.exception.partial), 100)

    def test_a_down_service_closes_without_answer_and_is_recorded(self):
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.ask("analytics.example.invalid", "POST", "/api/v1/event",
                     [{"EventInfo": {"Type": "Start"}, "Data": {}}])
        record = [r for r in self.records() if r["role"] == "analytics"][-1]
        self.assertEqual((record["status"], record["fault"]), (0, True))
        self.assertEqual(json.loads(record["body"])[0]["EventInfo"]["Type"], "Start")

    def test_a_pass_answer_lets_the_next_one_wait_its_turn(self):
        answers = [self.ask("features.example.invalid", "POST", "/api/feature/QV", {}) for _ in range(3)]
        self.assertEqual([status for status, _ in answers], [200, 500, 200])
        self.assertEqual(json.loads(answers[0][1]), [{"code": "APPCFG", "configuration": "{}"}])
        faults = [r["fault"] for r in self.records() if r["role"] == "features"]
        self.assertEqual(faults, [False, True, False])

    def test_other_services_answer(self):
        cases = [
            ("tracking.example.invalid", "GET", "/api/tracking/qv?downloadedDate=x", 200, {}),
            ("notify.example.invalid", "POST", "/desktop/install_complete", 200, None),
            ("bugs.example.invalid", "POST", "/api/bug", 200, {"id": 1, "message": None}),
            ("bugs.example.invalid", "POST", "/api/attachment", 200, None),
            ("bugs.example.invalid", "POST", "/api/other", 404, None),
            ("unknown.example.invalid", "GET", "/", 404, None),
        ]
        for host, method, path, want_status, want_json in cases:
            with self.subTest(host=host, path=path):
                status, body = self.ask(host, method, path, {} if method == "POST" else None)
                self.assertEqual(status, want_status)
                if want_json is not None:
                    self.assertEqual(json.loads(body), want_json)
        unknown = [r for r in self.records() if r["host"] == "unknown.example.invalid"]
        self.assertEqual((unknown[0]["role"], unknown[0]["status"]), (None, 404))

    def test_a_world_that_is_not_an_object_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            world = os.path.join(d, "world.json")
            with open(world, "w") as f:
                f.write("[]")
            result = subprocess.run([sys.executable, DOUBLE, "serve", "--state", d, "--world", world, "--port", "0"],
                                    capture_output=True, text=True, timeout=30)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("does not hold a JSON object", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "info.json")))


if __name__ == "__main__":
    unittest.main()
