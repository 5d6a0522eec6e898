#!/usr/bin/env python3
"""Local update service: the vendor's update endpoint and package host, on loopback.

Usage
  update_service.py run   --dir DIR --pki PKI [--identity localhost] [--https-port 1011]
                          [--http-port 1012] [--lifetime 3600]
  update_service.py start --dir DIR --pki PKI --pid-file FILE --log FILE [run options...]
  update_service.py stop  --pid-file FILE
  update_service.py control --dir DIR [--clear] [RULE_JSON ...]

  run      serves in the foreground until SIGTERM/SIGINT or until --lifetime seconds
           have passed (0: no limit); one log line per request on stdout.
  start    runs the service in the background (stdout to --log), writes --pid-file and
           returns once both ports accept connections; exit status 1 if it did not come up.
  stop     stops the service of --pid-file and waits for it to exit.
  control  replaces DIR/control.json atomically with the given rules (none: no rules).

What it serves (127.0.0.1 only; https on --https-port, plain http on --http-port)
  GET /v1/oem/clientVersion?oemId=106   DIR/reply.json as application/json (400 for
                                        another oemId, 404 when nothing is published)
  GET /<name>                           the file DIR/<name> (packages), on both ports, with
                                        an ETag (from its SHA-256) and its Last-Modified date;
                                        "Range: bytes=N-" (or N-M) is answered with 206 and
                                        Content-Range, or 416 past the end, unless an If-Range
                                        names neither validator (then the whole file, 200)
The certificate is PKI/<identity>.pem with its key PKI/<identity>.key, or --cert/--key.

Scripting (DIR/control.json, read again for every request)
  {"rules": [ {"path": "/pkg.zip", "throttle": 20000}, {"times": 2, "status": 500} ]}
  The first rule that matches a request and is not used up decides its answer.
  Matching:  path    glob on the request path without its query (default "*")
             scheme  "http" or "https" (default: both)
             times   how many requests the rule answers (default: all); the count
                     starts again whenever control.json is rewritten
  Answer:    delay        seconds of silence before the status line
             drop         close the connection without any answer
             status       answer with this status (reason: the standard phrase, or "reason")
             redirect     Location of a redirect (status "redirect_status", default 302)
             body         text to send as the body; body_file: a file of DIR instead
             content_type Content-Type of the body
             headers      extra response headers {"Name": "value"}
  Delivery:  framing      "length" (Content-Length, default), "chunked", or "close"
                          (no length; the connection closes at the end of the body)
             stall        seconds of silence after the headers, before the body
             hold         name of a file of DIR: after the headers (and any stall)
                          the body waits until that file exists, so a test decides
                          when it goes on
             throttle     body bytes per second
             chunk        bytes per write (default 16384); pieces: sizes of the first writes
             gap          seconds of pause between two writes
             close_after  close the connection after this many body bytes
             cut_fraction close the connection after this share (0..1) of the body
             reset        close with a TCP reset instead of an orderly close
  Packages: ignore_range  answer a range request with the whole file (200)
             etag         the ETag to send and to compare If-Range with ("": none)
             last_modified the Last-Modified date likewise ("": none)
  Every wait is capped at 600 s and ends at once when the service stops.
  The log line of a request with a Range header names it, and its If-Range.
"""

import argparse
import datetime
import email.utils
import fnmatch
import hashlib
import http.server
import json
import os
import posixpath
import re
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

REPLY_PATH = "/v1/oem/clientVersion"
OEM_ID = "106"
MAX_WAIT = 600.0
DEFAULT_CHUNK = 16384

RULE_KEYS = {
    "path": str, "scheme": str, "times": int,
    "delay": (int, float), "drop": bool, "status": int, "reason": str,
    "redirect": str, "redirect_status": int, "body": str, "body_file": str,
    "content_type": str, "headers": dict,
    "framing": str, "stall": (int, float), "throttle": int, "chunk": int, "pieces": list,
    "gap": (int, float), "close_after": int, "reset": bool, "cut_fraction": (int, float),
    "ignore_range": bool, "etag": str, "last_modified": str, "hold": str,
    "comment": str,
}


class ControlError(Exception):
    pass


def validate_rules(doc):
    """Rejects what the service would otherwise silently ignore: a misspelt key
    in a test's script must fail that test, not pass it by accident."""
    if not isinstance(doc, dict) or not isinstance(doc.get("rules", []), list):
        raise ControlError('control must be an object {"rules": [...]}')
    unknown_top = set(doc) - {"rules"}
    if unknown_top:
        raise ControlError("unknown control member(s): " + ", ".join(sorted(unknown_top)))
    rules = doc.get("rules", [])
    for i, rule in enumerate(rules):
        if not isinstance(rule, dict):
            raise ControlError(f"rule {i}: not an object")
        for key, value in rule.items():
            kind = RULE_KEYS.get(key)
            if kind is None:
                raise ControlError(f"rule {i}: unknown key {key!r}")
            if isinstance(value, bool) and kind is not bool:
                raise ControlError(f"rule {i}: {key} has the wrong type")
            if not isinstance(value, kind):
                raise ControlError(f"rule {i}: {key} has the wrong type")
        if rule.get("scheme", "http") not in ("http", "https"):
            raise ControlError(f"rule {i}: scheme must be http or https")
        if rule.get("framing", "length") not in ("length", "chunked", "close"):
            raise ControlError(f"rule {i}: framing must be length, chunked or close")
        if "status" in rule and not 100 <= rule["status"] <= 999:
            raise ControlError(f"rule {i}: status out of range")
        for key in ("throttle", "chunk"):
            if key in rule and rule[key] <= 0:
                raise ControlError(f"rule {i}: {key} must be positive")
        for key in ("times", "close_after", "delay", "stall", "gap"):
            if key in rule and rule[key] < 0:
                raise ControlError(f"rule {i}: {key} must not be negative")
        if not 0 <= rule.get("cut_fraction", 0) <= 1:
            raise ControlError(f"rule {i}: cut_fraction must lie between 0 and 1")
        if any(not isinstance(p, int) or isinstance(p, bool) or p <= 0 for p in rule.get("pieces", [])):
            raise ControlError(f"rule {i}: pieces must be positive integers")
    return rules


def now_text():
    return datetime.datetime.now().isoformat(sep=" ", timespec="milliseconds")


class Service:
    """State shared by both listeners: the folder, the log and the rule counts."""

    def __init__(self, folder):
        self.folder = os.path.realpath(folder)
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._used = {}  # (control file identity, rule index) -> answers given
        self._identity = None

    def log(self, text):
        with self._lock:
            sys.stdout.write(f"{now_text()} {text}\n")
            sys.stdout.flush()

    def wait(self, seconds):
        """Sleeps, but never past the cap and never past the service's stop."""
        if seconds > 0:
            self.stopping.wait(min(float(seconds), MAX_WAIT))
        return not self.stopping.is_set()

    def wait_for_file(self, name):
        """Waits until the folder holds the file `name`, never past the cap nor
        the service's stop; False when the service stops."""
        gate = os.path.join(self.folder, os.path.basename(name))
        deadline = time.monotonic() + MAX_WAIT
        while not os.path.exists(gate) and time.monotonic() < deadline:
            if self.stopping.wait(0.05):
                return False
        return not self.stopping.is_set()

    def pick_rule(self, scheme, path):
        """Returns (rule, index, remaining) for this request, or (None, None, None)."""
        control = os.path.join(self.folder, "control.json")
        with self._lock:
            try:
                with open(control, "rb") as f:
                    raw = f.read()
                    st = os.fstat(f.fileno())
            except FileNotFoundError:
                return None, None, None
            # Counts belong to one version of the file: rewriting it (even with the
            # same text) starts them again, which is what a test that re-arms
            # "fail the next 2 requests" expects.
            identity = (st.st_ino, st.st_mtime_ns, hashlib.sha256(raw).hexdigest())
            if identity != self._identity:
                self._identity = identity
                self._used = {}
            try:
                rules = validate_rules(json.loads(raw.decode("utf-8")) if raw.strip() else {})
            except (ValueError, ControlError) as e:
                raise ControlError(f"control.json: {e}") from None
            for index, rule in enumerate(rules):
                if not fnmatch.fnmatchcase(path, rule.get("path", "*")):
                    continue
                if rule.get("scheme", scheme) != scheme:
                    continue
                used = self._used.get(index, 0)
                if "times" in rule and used >= rule["times"]:
                    continue
                self._used[index] = used + 1
                remaining = rule["times"] - used - 1 if "times" in rule else None
                return rule, index, remaining
        return None, None, None


class CutShort(Exception):
    """The script asked to end the connection here."""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KivrunTestService/1.0"
    timeout = 60  # a client that stops talking frees its thread
    # The headers and the body are separate writes: with Nagle's algorithm the
    # body would wait for the client's delayed acknowledgement of the headers
    # (40 ms on Linux), a pause no real service makes and every query paid.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # the stock logger writes to stderr
        self.server.service.log(f"{self.server.scheme} {self.client_address[0]} {fmt % args}")

    def handle(self):
        try:
            super().handle()
        except ssl.SSLError as e:
            self.server.service.log(f"{self.server.scheme} {self.client_address[0]} TLS failed: {e.reason or e}")
        except (ConnectionError, TimeoutError, socket.timeout) as e:
            self.server.service.log(f"{self.server.scheme} {self.client_address[0]} connection lost: {e}")

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        service = self.server.service
        scheme = self.server.scheme
        self.sent = 0
        self.status_sent = 0
        self.outcome = ""
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        note = ""
        try:
            rule, index, remaining = service.pick_rule(scheme, path)
        except ControlError as e:
            rule, index, remaining = {"status": 500, "body": str(e) + "\n"}, None, None
            note = f" [{e}]"
        if index is not None:
            note = f" rule#{index}" + (f" ({remaining} left)" if remaining is not None else "")
        rule = rule or {}
        try:
            self.respond(rule, url, path, head)
        except CutShort as e:
            self.outcome = f" {e}"
            self.close_connection = True
        except (ConnectionError, TimeoutError, socket.timeout, ssl.SSLError) as e:
            self.outcome = f" client went away: {e}"
            self.close_connection = True
        finally:
            agent = self.headers.get("User-Agent", "")
            ranged = ""
            if self.headers.get("Range") is not None:
                ranged = f' range=[{self.headers["Range"]}]'
                if self.headers.get("If-Range") is not None:
                    ranged += f' if-range=[{self.headers["If-Range"]}]'
            service.log(f'{scheme} {self.client_address[0]} "{self.requestline}" {self.status_sent} '
                        f'{self.sent}{note}{self.outcome}{ranged} ua="{agent}"')

    # What to send: the scripted answer, the reply, a package, or an error page.
    def respond(self, rule, url, path, head):
        service = self.server.service
        if not service.wait(rule.get("delay", 0)):
            raise CutShort("service stopping")
        if rule.get("drop"):
            self.cut(rule, "dropped before the answer")

        headers = []
        content_type = "text/plain; charset=utf-8"
        if "redirect" in rule:
            status = rule.get("redirect_status", 302)
            headers.append(("Location", rule["redirect"]))
            body = rule.get("body", "").encode("utf-8")
        elif "status" in rule and "body" not in rule and "body_file" not in rule:
            status = rule["status"]
            body = f"{status} {self.reason(status, rule)}\n".encode("utf-8")
        elif "body" in rule:
            status = rule.get("status", 200)
            body = rule["body"].encode("utf-8")
        elif "body_file" in rule:
            status = rule.get("status", 200)
            body = self.read_file(rule["body_file"])
            if body is None:
                status, body = 404, b"no such file\n"
            content_type = "application/octet-stream"
        else:
            status, content_type, body, extra = self.content(url, path, rule)
            headers += extra
        content_type = rule.get("content_type", content_type)
        headers.append(("Content-Type", content_type))
        for name, value in rule.get("headers", {}).items():
            headers.append((str(name), str(value)))
        self.send(status, self.reason(status, rule), headers, b"" if head else body, rule, declared=len(body))

    @staticmethod
    def reason(status, rule):
        if "reason" in rule:
            return rule["reason"]
        try:
            return http.HTTPStatus(status).phrase
        except ValueError:
            return "Unknown"

    def content(self, url, path, rule):
        if path == REPLY_PATH:
            query = urllib.parse.parse_qs(url.query)
            if query.get("oemId") != [OEM_ID]:
                return 400, "text/plain; charset=utf-8", b"unknown oemId\n", []
            body = self.read_file("reply.json")
            if body is None:
                return 404, "text/plain; charset=utf-8", b"no release published\n", []
            return 200, "application/json", body, []
        body = self.read_file(path)
        if body is None:
            return 404, "text/plain; charset=utf-8", b"not found\n", []
        return self.package(path, body, rule)

    def package(self, path, body, rule):
        """A file, whole or the part a Range header asks for (RFC 9110 14)."""
        etag = rule.get("etag", '"%s"' % hashlib.sha256(body).hexdigest()[:32])
        modified = rule.get("last_modified")
        if modified is None:
            mtime = os.path.getmtime(os.path.join(self.server.service.folder, path.lstrip("/")))
            modified = email.utils.formatdate(mtime, usegmt=True)
        headers = [("Accept-Ranges", "bytes")]
        headers += [("ETag", etag)] if etag else []
        headers += [("Last-Modified", modified)] if modified else []
        asked = self.headers.get("Range")
        if asked is None or rule.get("ignore_range"):
            return 200, "application/octet-stream", body, headers
        condition = self.headers.get("If-Range")
        if condition is not None and condition not in [v for v in (etag, modified) if v]:
            return 200, "application/octet-stream", body, headers
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", asked.strip())
        if not m:
            return 200, "application/octet-stream", body, headers
        first = int(m.group(1))
        last = min(int(m.group(2)), len(body) - 1) if m.group(2) else len(body) - 1
        if first >= len(body) or first > last:
            return 416, "text/plain; charset=utf-8", b"", headers + [("Content-Range", "bytes */%d" % len(body))]
        headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, len(body))))
        return 206, "application/octet-stream", body[first:last + 1], headers

    def read_file(self, name):
        """Reads a file of the folder; nothing outside it is ever served, whatever
        the request path says (.., encoded slashes, symbolic links)."""
        name = name.lstrip("/")
        if not name or "\\" in name or "\0" in name:
            return None
        parts = name.split("/")
        if any(p in ("", ".", "..") for p in parts):
            return None
        root = self.server.service.folder
        full = os.path.realpath(os.path.join(root, *parts))
        if os.path.commonpath([root, full]) != root or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def send(self, status, reason, headers, body, rule, declared):
        framing = rule.get("framing", "length")
        lines = [f"HTTP/1.1 {status} {reason}", f"Date: {self.date_time_string()}",
                 f"Server: {self.server_version}"]
        lines += [f"{name}: {value}" for name, value in headers]
        if framing == "length":
            lines.append(f"Content-Length: {declared}")
        elif framing == "chunked":
            lines.append("Transfer-Encoding: chunked")
        if framing == "close" or self.close_connection:
            lines.append("Connection: close")
            self.close_connection = True
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8"))
        self.status_sent = status

        service = self.server.service
        if not service.wait(rule.get("stall", 0)):
            self.cut(rule, "service stopping")
        if "hold" in rule and not service.wait_for_file(rule["hold"]):
            self.cut(rule, "service stopping")
        limit = rule.get("close_after")
        if "cut_fraction" in rule:
            limit = int(len(body) * rule["cut_fraction"])
        for piece in self.pieces(body, rule):
            if limit is not None and self.sent + len(piece) > limit:
                piece = piece[: limit - self.sent]
                self.write_piece(piece, framing)
                self.cut(rule, f"closed after {limit} body bytes")
            self.write_piece(piece, framing)
        if limit is not None and self.sent >= limit and body:
            self.cut(rule, f"closed after {limit} body bytes")
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")

    def pieces(self, body, rule):
        """Splits the body into the writes the script asks for, paced by its
        gap and throttle settings."""
        service = self.server.service
        throttle = rule.get("throttle")
        chunk = rule.get("chunk", min(DEFAULT_CHUNK, max(1, throttle // 10)) if throttle else DEFAULT_CHUNK)
        sizes = list(rule.get("pieces", []))
        start = time.monotonic()
        offset = 0
        while offset < len(body):
            size = sizes.pop(0) if sizes else chunk
            piece = body[offset: offset + size]
            if offset > 0 and not service.wait(rule.get("gap", 0)):
                self.cut(rule, "service stopping")
            if throttle:
                due = start + (offset + len(piece)) / throttle
                if not service.wait(due - time.monotonic()):
                    self.cut(rule, "service stopping")
            yield piece
            offset += len(piece)

    def write_piece(self, piece, framing):
        if not piece:
            return
        if framing == "chunked":
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)
        self.sent += len(piece)

    def cut(self, rule, why):
        """Ends the connection now: an orderly close, or a reset when asked."""
        self.close_connection = True
        try:
            if rule.get("reset"):
                # A zero linger time turns the close into a reset; the socket's real
                # close follows as soon as the handler lets go of its streams.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            else:
                # No TLS close_notify: the peer sees the connection end mid-stream.
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise CutShort(why + (" (reset)" if rule.get("reset") else ""))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, scheme, service, context=None):
        self.scheme = scheme
        self.service = service
        self.context = context
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.context is None:
            return sock, addr
        # The handshake runs in the connection's own thread (on its first read), so a
        # client that connects and says nothing cannot hold up the listener.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        self.service.log(f"{self.scheme} {client_address[0]} error: {sys.exc_info()[1]!r}")


def tls_context(args):
    cert = args.cert or os.path.join(args.pki, args.identity + ".pem")
    key = args.key or os.path.join(args.pki, args.identity + ".key")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


def run(args):
    if not os.path.isdir(args.dir):
        sys.exit(f"update-service: no folder {args.dir}")
    if not args.cert and not args.pki:
        sys.exit("update-service: give --pki or --cert and --key")
    # SIGTERM and SIGINT are taken by sigwait in the main thread only.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    service = Service(args.dir)
    servers = [Server(args.https_port, "https", service, tls_context(args)),
               Server(args.http_port, "http", service)]
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()
    https_port = servers[0].server_address[1]
    http_port = servers[1].server_address[1]
    service.log(f"serving {service.folder} on https://127.0.0.1:{https_port} and http://127.0.0.1:{http_port}")
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write(f"{os.getpid()} {https_port} {http_port}\n")
        os.replace(args.ready_file + ".tmp", args.ready_file)

    if args.lifetime > 0:
        got = signal.sigtimedwait({signal.SIGTERM, signal.SIGINT}, args.lifetime)
    else:
        got = signal.sigwait({signal.SIGTERM, signal.SIGINT})
    service.log("stopping: " + ("signal" if got else f"lifetime of {args.lifetime} s reached"))
    service.stopping.set()
    for s in servers:
        s.shutdown()
        s.server_close()
    service.log("stopped")


def start(args):
    """Starts `run` detached, then waits until it has bound both ports."""
    if read_pid(args.pid_file) and process_alive(read_pid(args.pid_file)):
        sys.exit(f"update-service: already running (pid {read_pid(args.pid_file)})")
    ready = args.pid_file + ".ready"
    try:
        os.unlink(ready)
    except FileNotFoundError:
        pass
    command = [sys.executable, os.path.abspath(__file__), "run", "--dir", os.path.abspath(args.dir),
               "--https-port", str(args.https_port), "--http-port", str(args.http_port),
               "--lifetime", str(args.lifetime), "--identity", args.identity, "--ready-file", ready]
    for opt in ("pki", "cert", "key"):
        if getattr(args, opt):
            command += ["--" + opt, os.path.abspath(getattr(args, opt))]
    with open(args.log, "ab") as log:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 start_new_session=True)
    with open(args.pid_file, "w") as f:
        f.write(f"{child.pid}\n")
    deadline = time.monotonic() + args.ready_timeout
    while time.monotonic() < deadline:
        if child.poll() is not None:
            os.unlink(args.pid_file)
            sys.exit(f"update-service: exited with status {child.returncode}; see {args.log}")
        if os.path.exists(ready) and ports_answer(ready):
            with open(ready) as f:
                _, https_port, http_port = f.read().split()
            os.unlink(ready)
            print(f"update-service: pid {child.pid}, https://127.0.0.1:{https_port} http://127.0.0.1:{http_port}")
            return
        time.sleep(0.05)
    child.terminate()
    child.wait(5)
    os.unlink(args.pid_file)
    sys.exit(f"update-service: not ready after {args.ready_timeout} s; see {args.log}")


def ports_answer(ready_file):
    with open(ready_file) as f:
        _, https_port, http_port = f.read().split()
    for port in (https_port, http_port):
        try:
            socket.create_connection(("127.0.0.1", int(port)), timeout=1).close()
        except OSError:
            return False
    return True


def read_pid(pid_file):
    try:
        with open(pid_file) as f:
            return int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return None


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill 0; it has stopped all the same.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


def stop(args):
    pid = read_pid(args.pid_file)
    if pid is None:
        print("update-service: not running")
        return
    if process_alive(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + args.timeout
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if process_alive(pid):
            os.kill(pid, signal.SIGKILL)
            print(f"update-service: pid {pid} killed after {args.timeout} s")
    os.unlink(args.pid_file)


def control(args):
    rules = []
    for text in args.rules:
        try:
            rules.append(json.loads(text))
        except ValueError as e:
            sys.exit(f"update-service: rule {text!r}: {e}")
    doc = {"rules": [] if args.clear else rules}
    try:
        validate_rules(doc)
    except ControlError as e:
        sys.exit(f"update-service: {e}")
    # Written beside and renamed: the service never reads a half-written script.
    target = os.path.join(args.dir, "control.json")
    with open(target + ".tmp", "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    os.replace(target + ".tmp", target)


def main():
    parser = argparse.ArgumentParser(description="Local update service for Kivrun's tests.")
    sub = parser.add_subparsers(dest="command", required=True)

    def serve_options(p):
        p.add_argument("--dir", required=True, help="folder with reply.json and the packages")
        p.add_argument("--pki", help="folder of the test PKI")
        p.add_argument("--identity", default="localhost", help="certificate name within --pki")
        p.add_argument("--cert", help="certificate chain (PEM), instead of --pki")
        p.add_argument("--key", help="private key (PEM) of --cert")
        p.add_argument("--https-port", type=int, default=1011)
        p.add_argument("--http-port", type=int, default=1012)
        p.add_argument("--lifetime", type=float, default=3600, help="seconds until it stops by itself; 0: never")

    p = sub.add_parser("run")
    serve_options(p)
    p.add_argument("--ready-file", help=argparse.SUPPRESS)
    p = sub.add_parser("start")
    serve_options(p)
    p.add_argument("--pid-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ready-timeout", type=float, default=15)
    p = sub.add_parser("stop")
    p.add_argument("--pid-file", required=True)
    p.add_argument("--timeout", type=float, default=10)
    p = sub.add_parser("control")
    p.add_argument("--dir", required=True)
    p.add_argument("--clear", action="store_true")
    p.add_argument("rules", nargs="*", help="one JSON object per rule")

    args = parser.parse_args()
    if args.command in ("run", "start") and bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    {"run": run, "start": start, "stop": stop, "control": control}[args.command](args)


if __name__ == "__main__":
    main()
