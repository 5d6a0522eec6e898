#!/usr/bin/env python3
"""Tests of the local update service and the release publisher, from Linux.

The service runs on loopback ports of its own (never 1011/1012, which belong to the
end-to-end tests), with a lifetime of ten minutes (the suite takes two on a busy
machine) so that it stops even if this program dies. Replies and packages are fetched with curl over https against the
test CA, and with raw sockets where the exact bytes on the wire are the point.
"""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVICE = os.path.join(ROOT, "tools", "update-service", "update_service.py")
PUBLISH = os.path.join(ROOT, "tools", "publish", "publish-release")
KEYGEN = os.path.join(ROOT, "tools", "publish", "keygen")
MAKE_PKI = os.path.join(ROOT, "tests", "pki", "make-pki.sh")
ED25519_SPKI = bytes.fromhex("302a300506032b6570032100")


def free_ports(n):
    """Ports that are free now; bound together so that they differ."""
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def slurp(path, mode="r"):
    with open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


def run(*cmd, check=True, **kw):
    done = subprocess.run(cmd, capture_output=True, timeout=60, **kw)
    if check and done.returncode != 0:
        raise AssertionError(f"{cmd} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return done


class Raw:
    """One HTTP/1.1 GET over a plain or TLS socket, keeping every byte and when
    the parts arrived."""

    def __init__(self, port, path, tls_ca=None, timeout=10, headers=()):
        self.t0 = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls_ca:
            ctx = ssl.create_default_context(cafile=tls_ca)
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        extra = "".join(f"{name}: {value}\r\n" for name, value in headers)
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{extra}\r\n".encode())
        self.data = b""
        self.head_at = None
        self.first_body_at = None
        self.error = None
        self.reads = []
        try:
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                self.reads.append(piece)
                self.data += piece
                now = time.monotonic() - self.t0
                if self.head_at is None and b"\r\n\r\n" in self.data:
                    self.head_at = now
                if self.head_at is not None and self.first_body_at is None and self.body:
                    self.first_body_at = now
        except (ConnectionResetError, ssl.SSLError) as e:
            self.error = e
        finally:
            sock.close()
        self.ended_at = time.monotonic() - self.t0

    @property
    def head(self):
        return self.data.split(b"\r\n\r\n", 1)[0].decode("latin-1")

    @property
    def body(self):
        parts = self.data.split(b"\r\n\r\n", 1)
        return parts[1] if len(parts) == 2 else b""

    @property
    def status_line(self):
        return self.head.split("\r\n", 1)[0]

    def header(self, name):
        for line in self.head.split("\r\n")[1:]:
            key, _, value = line.partition(":")
            if key.strip().lower() == name.lower():
                return value.strip()
        return None


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kivrun-service-test-")
        cls.pki = os.path.join(cls.tmp, "pki")
        run(MAKE_PKI, cls.pki)
        cls.ca = os.path.join(cls.pki, "ca.pem")
        cls.svc = os.path.join(cls.tmp, "svc")
        os.mkdir(cls.svc)
        cls.https_port, cls.http_port = free_ports(2)
        cls.pid_file = os.path.join(cls.tmp, "svc.pid")
        cls.log = os.path.join(cls.tmp, "svc.log")
        run(SERVICE, "start", "--dir", cls.svc, "--pki", cls.pki, "--https-port", str(cls.https_port),
            "--http-port", str(cls.http_port), "--pid-file", cls.pid_file, "--log", cls.log, "--lifetime", "600")
        cls.key = os.path.join(cls.tmp, "keys", "release")
        cls.public_b64 = run(KEYGEN, "--out", cls.key).stdout.decode().strip()

        # A small product: nested and empty folders, a non-ASCII name, and a file
        # big enough that deflate matters.
        cls.product = os.path.join(cls.tmp, "product")
        for d in ("bin/plugins", "empty", "数据"):
            os.makedirs(os.path.join(cls.product, d))
        cls.files = {
            "Quarvo.exe": b"MZ" + bytes(range(256)) * 40,
            "bin/plugins/a.dll": b"plugin a",
            "数据/说明.txt": "你好".encode("utf-8"),
            "readme.txt": b"text " * 2000,
        }
        for name, data in cls.files.items():
            with open(os.path.join(cls.product, name), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        run(SERVICE, "stop", "--pid-file", cls.pid_file, check=False)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.control()

    def control(self, *rules):
        run(SERVICE, "control", "--dir", self.svc, *[json.dumps(r) for r in rules])

    def publish(self, *extra, version="2.0.1.7"):
        out = run(PUBLISH, "--product", self.product, "--version", version, "--service-dir", self.svc,
                  "--http-port", str(self.http_port), "--https-port", str(self.https_port), *extra)
        return json.loads(out.stdout)

    def curl(self, url, *extra):
        done = run("curl", "-sS", "--max-time", "20", "--cacert", self.ca, *extra, url, check=False)
        return done.returncode, done.stdout

    def reply_url(self, port=None, oem="106"):
        return f"https://localhost:{port or self.https_port}/v1/oem/clientVersion?oemId={oem}"

    def signs(self, signature_b64, package, version="2.0.1.7", oem=106, sha256=None):
        """Whether the signature holds over the release statement of this package
        (or of this digest with the package's size), version and OEM channel,
        written out here as the updater builds it."""
        text = ("kivrun-release 1\nproduct=Quarvo\noem=%d\nversion=%s\nsha256=%s\nsize=%d\n"
                % (oem, version, sha256 or hashlib.sha256(package).hexdigest(), len(package)))
        return self.verifies(text.encode("ascii"), signature_b64)

    def verifies(self, data, signature_b64):
        """Checks a signature the way a third party would: with the base64 raw key
        that the updater's build takes, rebuilt into a PEM for the OpenSSL tool."""
        work = tempfile.mkdtemp(dir=self.tmp)
        pub = os.path.join(work, "pub.pem")
        der = ED25519_SPKI + base64.b64decode(self.public_b64)
        with open(pub, "w") as f:
            f.write("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PUBLIC KEY-----\n")
        for name, content in (("data", data), ("sig", base64.b64decode(signature_b64))):
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
        done = run("openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pub,
                   "-in", os.path.join(work, "data"), "-sigfile", os.path.join(work, "sig"), check=False)
        return done.returncode == 0

    # --- release publisher and the service's two answers ---------------------------

    def test_PublishedRelease_IsServedAndVerifies(self):
        printed = self.publish("--key", self.key + ".pem", "--note", "修复了崩溃", "--note", "Faster start")
        rc, body = self.curl(self.reply_url())
        self.assertEqual(rc, 0)
        reply = json.loads(body.decode("utf-8"))
        self.assertEqual(reply, printed)
        data = reply["Data"]
        self.assertEqual(reply["Code"], 0)
        self.assertEqual(data["LatestVersion"], "2.0.1.7")
        self.assertEqual(data["UpdateContent"], "修复了崩溃|Faster start")
        self.assertEqual(data["DownloadUrl"], f"http://localhost:{self.http_port}/Quarvo-2.0.1.7.zip")

        rc, package = self.curl(data["DownloadUrl"])
        self.assertEqual(rc, 0)
        rc, over_tls = self.curl(f"https://localhost:{self.https_port}/Quarvo-2.0.1.7.zip")
        self.assertEqual((rc, over_tls), (0, package))
        self.assertEqual(data["Sha256"], hashlib.sha256(package).hexdigest())
        self.assertEqual(data["Size"], len(package))
        # The statement of this package, version and channel, and nothing else.
        self.assertTrue(self.signs(data["Signature"], package))
        self.assertFalse(self.signs(data["Signature"], package + b"x"))
        self.assertFalse(self.signs(data["Signature"], package, version="2.0.1.8"))
        self.assertFalse(self.signs(data["Signature"], package, oem=107))
        self.assertFalse(self.verifies(package, data["Signature"]))

        path = os.path.join(self.tmp, "got.zip")
        with open(path, "wb") as f:
            f.write(package)
        with zipfile.ZipFile(path) as zf:
            names = zf.namelist()
            self.assertEqual(set(names), {"Quarvo.exe", "bin/", "bin/plugins/", "bin/plugins/a.dll", "empty/",
                                          "readme.txt", "数据/", "数据/说明.txt"})
            self.assertLess(names.index("bin/"), names.index("bin/plugins/a.dll"))
            for name, content in self.files.items():
                self.assertEqual(zf.read(name), content)
                self.assertEqual(zf.getinfo(name).compress_type, zipfile.ZIP_DEFLATED)
            self.assertLess(zf.getinfo("readme.txt").compress_size, 1000)
        # Info-ZIP's reader, as a second opinion on the archive's structure.
        self.assertEqual(run("unzip", "-tq", path).returncode, 0)

        log = slurp(self.log)
        self.assertRegex(log, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} https 127\.0\.0\.1 "
                              r'"GET /v1/oem/clientVersion\?oemId=106 HTTP/1\.1" 200 \d+')

    def test_BrokenReleases_BreakExactlyWhatTheyClaim(self):
        # Each case: publisher options, then a check of (reply data, served package, genuine package).
        key = ["--key", self.key + ".pem"]
        hexdigest = lambda b: hashlib.sha256(b).hexdigest()
        cases = [
            # The statement signs the digest as published: the package fails only its digest.
            ("bad digest", ["--bad-digest"] + key,
             lambda d, p: len(d["Sha256"]) == 64 and d["Sha256"] != hexdigest(p) and d["Size"] == len(p)
             and self.signs(d["Signature"], p, sha256=d["Sha256"]) and not self.signs(d["Signature"], p)),
            ("no digest", ["--no-digest"] + key,
             lambda d, p: "Sha256" not in d and d["Size"] == len(p) and self.signs(d["Signature"], p)),
            ("no size", ["--no-size"] + key,
             lambda d, p: "Size" not in d and d["Sha256"] == hexdigest(p) and self.signs(d["Signature"], p)),
            ("bad signature", ["--bad-signature"] + key,
             lambda d, p: d["Sha256"] == hexdigest(p) and len(base64.b64decode(d["Signature"])) == 64
             and not self.signs(d["Signature"], p) and self.signs(d["Signature"], p + b"\0")),
            ("no signature", ["--no-signature"] + key, lambda d, p: "Signature" not in d and d["Sha256"] == hexdigest(p)),
            ("unsigned", [], lambda d, p: "Signature" not in d and d["Sha256"] == hexdigest(p)),
            ("tampered", ["--tamper-package"] + key,
             lambda d, p: d["Sha256"] != hexdigest(p) and not self.signs(d["Signature"], p)),
            ("raised version", ["--claim-version", "999"] + key,
             lambda d, p: d["LatestVersion"] == "999" and not self.signs(d["Signature"], p, version="999")
             and self.signs(d["Signature"], p)),
            ("other channel", ["--oem", "107"] + key,
             lambda d, p: not self.signs(d["Signature"], p) and self.signs(d["Signature"], p, oem=107)),
            ("https address", ["--https"],
             lambda d, p: d["DownloadUrl"] == f"https://localhost:{self.https_port}/Quarvo-2.0.1.7.zip"),
            ("given address", ["--base-url", "http://127.0.0.1:9/x", "--package-name", "p.zip"],
             lambda d, p: d["DownloadUrl"] == "http://127.0.0.1:9/x/p.zip"),
        ]
        genuine = None
        for name, options, check in cases:
            with self.subTest(name):
                data = self.publish(*options)["Data"]
                package_name = data["DownloadUrl"].rsplit("/", 1)[1]
                rc, package = self.curl(f"http://127.0.0.1:{self.http_port}/{package_name}")
                self.assertEqual(rc, 0)
                self.assertTrue(check(data, package), data)
                if name == "no signature":
                    genuine = package
                if name == "tampered":
                    # One byte changed, nothing else.
                    self.assertEqual(len(package), len(genuine))
                    self.assertEqual(sum(a != b for a, b in zip(package, genuine)), 1)
                    self.assertEqual(data["Sha256"], hexdigest(genuine))

    def test_Publisher_RefusesBadInput(self):
        cases = [
            ("version", ["--product", self.product, "--version", "2.0.x", "--service-dir", self.svc], "dotted"),
            ("bar in notes", ["--product", self.product, "--version", "2.0", "--service-dir", self.svc,
                              "--note", "a|b"], '"|"'),
            ("no product", ["--product", os.path.join(self.tmp, "nope"), "--version", "2.0",
                            "--service-dir", self.svc], "no product folder"),
            ("bad signature unsigned", ["--product", self.product, "--version", "2.0", "--service-dir", self.svc,
                                        "--bad-signature"], "needs --key"),
            ("name", ["--product", self.product, "--version", "2.0", "--service-dir", self.svc,
                      "--package-name", "reply.json"], "bad package name"),
            ("signed version with a line break", ["--product", self.product, "--version", "2.0\nsize=1",
                                                  "--any-version", "--key", self.key + ".pem",
                                                  "--service-dir", self.svc], "cannot carry"),
        ]
        self.publish()
        before = slurp(os.path.join(self.svc, "reply.json"), "rb")
        for name, args, message in cases:
            with self.subTest(name):
                done = run(PUBLISH, *args, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr.decode("utf-8"))
        self.assertEqual(slurp(os.path.join(self.svc, "reply.json"), "rb"), before)

    def test_Keygen_KeepsAnExistingKey(self):
        done = run(KEYGEN, "--out", self.key, check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(slurp(self.key + ".pub.b64").strip(), self.public_b64)
        self.assertEqual(os.stat(self.key + ".pem").st_mode & 0o077, 0)

    def test_ReplyEndpoint_AnswersOnlyTheOemChannel(self):
        self.publish()
        for oem, status in (("106", 200), ("107", 400), ("", 400)):
            with self.subTest(oem=oem):
                raw = Raw(self.https_port, f"/v1/oem/clientVersion?oemId={oem}", tls_ca=self.ca)
                self.assertEqual(raw.status_line.split(" ")[1], str(status))
        raw = Raw(self.https_port, "/v1/oem/clientVersion?oemId=106", tls_ca=self.ca)
        self.assertEqual(raw.header("Content-Type"), "application/json")
        self.assertEqual(json.loads(raw.body)["Code"], 0)

    def test_FilesOutsideTheFolder_AreNeverServed(self):
        with open(os.path.join(self.tmp, "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(self.tmp, "secret.txt"), os.path.join(self.svc, "link.txt"))
        try:
            for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/x/../../secret.txt", "/..%2fsecret.txt",
                         "/link.txt", "/..\\secret.txt", "/", "/nothing.zip"):
                with self.subTest(path=path):
                    raw = Raw(self.http_port, path)
                    self.assertTrue(raw.status_line.startswith("HTTP/1.1 404"), raw.status_line)
                    self.assertNotIn(b"secret", raw.body)
        finally:
            os.unlink(os.path.join(self.svc, "link.txt"))

    # --- scripted behaviours ----------------------------------------------------

    def test_FailNext_CountsPerControlFileAndScheme(self):
        self.publish()
        self.control({"path": "/v1/*", "scheme": "https", "times": 2, "status": 500})
        # Plain http is not matched and uses up none of the rule's count.
        self.assertEqual(Raw(self.http_port, "/v1/oem/clientVersion?oemId=106").status_line, "HTTP/1.1 200 OK")
        got = [Raw(self.https_port, "/v1/oem/clientVersion?oemId=106", tls_ca=self.ca).status_line for _ in range(3)]
        self.assertEqual(got, ["HTTP/1.1 500 Internal Server Error"] * 2 + ["HTTP/1.1 200 OK"])
        # Rewriting the file re-arms it.
        self.control({"path": "/v1/*", "scheme": "https", "times": 2, "status": 404, "reason": "Gone Fishing"})
        self.assertEqual(Raw(self.https_port, "/v1/oem/clientVersion?oemId=106", tls_ca=self.ca).status_line,
                         "HTTP/1.1 404 Gone Fishing")

    def test_Framing_OnTheWire(self):
        body = "0123456789"
        cases = [
            # rule, expected headers (None: absent), expected raw body
            ({"framing": "length"}, {"Content-Length": "10", "Transfer-Encoding": None}, body.encode()),
            ({"framing": "chunked", "pieces": [1, 2]}, {"Content-Length": None, "Transfer-Encoding": "chunked"},
             b"1\r\n0\r\n2\r\n12\r\n7\r\n3456789\r\n0\r\n\r\n"),
            ({"framing": "close"}, {"Content-Length": None, "Transfer-Encoding": None, "Connection": "close"},
             body.encode()),
            ({"close_after": 4}, {"Content-Length": "10"}, b"0123"),
            ({"framing": "chunked", "close_after": 4}, {"Transfer-Encoding": "chunked"}, b"4\r\n0123\r\n"),
            ({"status": 200, "content_type": "text/html"}, {"Content-Type": "text/html"}, body.encode()),
        ]
        for rule, headers, raw_body in cases:
            with self.subTest(rule=rule):
                self.control(dict(rule, path="/f", body=body))
                for port, ca in ((self.http_port, None), (self.https_port, self.ca)):
                    raw = Raw(port, "/f", tls_ca=ca)
                    self.assertEqual(raw.status_line, "HTTP/1.1 200 OK")
                    for name, value in headers.items():
                        self.assertEqual(raw.header(name), value, name)
                    self.assertEqual(raw.body, raw_body)

    def test_Redirects(self):
        self.publish()
        self.control({"path": "/r1", "redirect": "/r2", "body": "moved"},
                     {"path": "/r2", "redirect": f"http://localhost:{self.http_port}/Quarvo-2.0.1.7.zip",
                      "redirect_status": 301},
                     {"path": "/loop", "redirect": "/loop"})
        raw = Raw(self.http_port, "/r1")
        self.assertEqual((raw.status_line, raw.header("Location"), raw.body), ("HTTP/1.1 302 Found", "/r2", b"moved"))
        rc, package = self.curl(f"http://localhost:{self.http_port}/r1", "-L")
        self.assertEqual(rc, 0)
        self.assertEqual(package, slurp(os.path.join(self.svc, "Quarvo-2.0.1.7.zip"), "rb"))
        rc, _ = self.curl(f"http://localhost:{self.http_port}/loop", "-L", "--max-redirs", "14")
        self.assertEqual(rc, 47)  # too many redirects: the loop never ends by itself

    def test_Timing_DelayStallThrottleGap(self):
        data = bytes(range(256)) * 40  # 10240 bytes
        with open(os.path.join(self.svc, "t.bin"), "wb") as f:
            f.write(data)
        self.control({"path": "/delay", "delay": 0.6, "body": "x"},
                     {"path": "/stall", "stall": 0.6, "body": "x"},
                     {"path": "/throttle", "body_file": "t.bin", "throttle": 20480},
                     {"path": "/gap", "body": "abc", "pieces": [1, 2], "gap": 0.4})
        raw = Raw(self.http_port, "/delay")
        self.assertGreaterEqual(raw.head_at, 0.55)
        raw = Raw(self.https_port, "/stall", tls_ca=self.ca)
        self.assertLess(raw.head_at, 0.4)
        self.assertGreaterEqual(raw.first_body_at - raw.head_at, 0.55)
        self.assertEqual(raw.body, b"x")
        raw = Raw(self.http_port, "/throttle")
        self.assertEqual(raw.body, data)
        self.assertGreaterEqual(raw.ended_at, 0.45)  # 10240 bytes at 20480 per second
        self.assertGreater(len(raw.reads), 3)  # and in many pieces, not one burst
        raw = Raw(self.http_port, "/gap")
        self.assertEqual(raw.body, b"abc")
        self.assertEqual([p for p in raw.reads[-1:]], [b"bc"])
        self.assertGreaterEqual(raw.ended_at - raw.first_body_at, 0.35)

    def test_Hold_KeepsTheBodyUntilTheGateFileExists(self):
        self.control({"path": "/held", "body": "abc", "hold": "go"})
        with self.assertRaises(TimeoutError):  # the head came, the body cannot
            Raw(self.http_port, "/held", timeout=1)
        open(os.path.join(self.svc, "go"), "w").close()
        self.assertEqual(Raw(self.http_port, "/held").body, b"abc")

    def test_DropAndReset(self):
        self.control({"path": "/drop", "drop": True}, {"path": "/reset", "body": "0123456789", "close_after": 3,
                                                        "reset": True})
        raw = Raw(self.http_port, "/drop")
        self.assertEqual((raw.data, raw.error), (b"", None))
        raw = Raw(self.http_port, "/reset")
        self.assertIsInstance(raw.error, ConnectionResetError)
        self.assertEqual(self.curl(f"https://localhost:{self.https_port}/reset")[0], 56)  # curl: receive failure

    def test_Ranges_ContinueOnlyTheSameFile(self):
        data = bytes(range(256)) * 40  # 10240 bytes
        # One file per rule, so that a single control file scripts every case.
        for name in ("r.bin", "changed.bin", "ignores.bin", "cut.bin"):
            with open(os.path.join(self.svc, name), "wb") as f:
                f.write(data)
        self.control({"path": "/changed.bin", "etag": '"changed"'}, {"path": "/ignores.bin", "ignore_range": True},
                     {"path": "/cut.bin", "cut_fraction": 0.6})
        whole = Raw(self.http_port, "/r.bin")
        etag, modified = whole.header("ETag"), whole.header("Last-Modified")
        self.assertEqual((whole.status_line, whole.header("Accept-Ranges"), whole.body),
                         ("HTTP/1.1 200 OK", "bytes", data))
        self.assertTrue(etag.startswith('"') and modified.endswith("GMT"), (etag, modified))
        cases = [
            # path, request headers, status, Content-Range, body
            ("/r.bin", [("Range", "bytes=6000-")], 206, "bytes 6000-10239/10240", data[6000:]),
            ("/r.bin", [("Range", "bytes=6000-"), ("If-Range", etag)], 206, "bytes 6000-10239/10240", data[6000:]),
            ("/r.bin", [("Range", "bytes=6000-"), ("If-Range", modified)], 206, "bytes 6000-10239/10240",
             data[6000:]),
            ("/r.bin", [("Range", "bytes=10-19")], 206, "bytes 10-19/10240", data[10:20]),
            ("/r.bin", [("Range", "bytes=6000-"), ("If-Range", '"stale"')], 200, None, data),
            ("/changed.bin", [("Range", "bytes=6000-"), ("If-Range", etag)], 200, None, data),
            ("/ignores.bin", [("Range", "bytes=6000-")], 200, None, data),
            ("/r.bin", [("Range", "bytes=10240-")], 416, "bytes */10240", b""),
            ("/cut.bin", [], 200, None, data[:6144]),
        ]
        for name, headers, status, content_range, body in cases:
            with self.subTest(name=name, headers=headers):
                raw = Raw(self.http_port, name, headers=headers)
                self.assertEqual(int(raw.status_line.split()[1]), status)
                self.assertEqual(raw.header("Content-Range"), content_range)
                self.assertEqual(raw.body, body)
        log = slurp(self.log)
        self.assertIn('"GET /r.bin HTTP/1.1" 206 4240 range=[bytes=6000-] if-range=[%s]' % etag, log)

    def test_BadControlFile_FailsLoudly(self):
        with open(os.path.join(self.svc, "control.json"), "w") as f:
            f.write('{"rules":[{"stauts":500}]}')
        raw = Raw(self.http_port, "/anything")
        self.assertTrue(raw.status_line.startswith("HTTP/1.1 500"))
        self.assertIn(b"stauts", raw.body)
        done = run(SERVICE, "control", "--dir", self.svc, '{"framing":"gzip"}', check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("framing", done.stderr.decode())

    # --- life cycle ---------------------------------------------------------------

    def test_LifeCycle_LoopbackOnlyLifetimeAndStop(self):
        https_port, http_port = free_ports(2)
        pid_file = os.path.join(self.tmp, "second.pid")
        log = os.path.join(self.tmp, "second.log")
        start = [SERVICE, "start", "--dir", self.svc, "--pki", self.pki, "--https-port", str(https_port),
                 "--http-port", str(http_port), "--pid-file", pid_file, "--log", log]
        run(*start, "--lifetime", "1.5")
        pid = int(slurp(pid_file))
        listening = run("ss", "-Hltn").stdout.decode()
        for port in (https_port, http_port):
            self.assertIn(f"127.0.0.1:{port} ", listening)
            self.assertNotIn(f"0.0.0.0:{port} ", listening)
        # Its lifetime ends it without anyone's help.
        deadline = time.monotonic() + 10
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("lifetime of 1.5 s reached", slurp(log))
        self.assertEqual(run(SERVICE, "stop", "--pid-file", pid_file).returncode, 0)

        # A port taken by another listener is reported at once, not waited out.
        done = run(SERVICE, "start", "--dir", self.svc, "--pki", self.pki, "--https-port", str(self.https_port),
                   "--http-port", str(http_port), "--pid-file", pid_file, "--log", log, check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertFalse(os.path.exists(pid_file))

        # stop ends a running service and frees its ports.
        run(*start, "--lifetime", "60")
        self.assertNotEqual(run(*start, check=False).returncode, 0)  # already running
        run(SERVICE, "stop", "--pid-file", pid_file)
        self.assertTrue(slurp(log).rstrip().endswith("stopped"))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", https_port), timeout=2).close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
