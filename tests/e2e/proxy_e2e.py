#!/usr/bin/env python3
"""The real Kivrun.exe under Wine behind the proxy that Windows' settings name.

    proxy_e2e.py --build <win64 build tree> [unittest options]

Each test writes proxy settings into the test Wine prefix's registry, as
Internet Options (the user's) or netsh winhttp (the machine's) store them,
starts a local proxy on a port of its own (CONNECT tunnels and absolute-form
http, a log of every request line it was asked, the automatic configuration
script at /proxy.pac), and runs Kivrun.exe against the local update service
(update_e2e.py's helpers). The settings are put back as they were after each
test, so the other end-to-end tests see the prefix unchanged.

What Wine 8 lacks, so what is not tested here: automatic detection finds no
script (no DHCP or DNS announcement exists in the test's network), so it is
tested only as the detection that fails and gives way to the next setting.

Exits 77 (skipped) without an X display.
"""

import argparse
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import unittest
import urllib.parse

import update_e2e as e2e

USER_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
MACHINE_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
SETTINGS = [(USER_KEY, "DefaultConnectionSettings"), (MACHINE_KEY, "WinHttpSettings")]

# Flags of the Internet Options blob.
DIRECT, FIXED_PROXY, SCRIPT, AUTO_DETECT = 1, 2, 4, 8
QUERY = "[Quarvo] GetLastestVersion Url:https://localhost:1011/v1/oem/clientVersion?oemId=106"
QUERY_OK = "[Quarvo] GetLastestVersion OK:"
QUERY_ERROR = "[Quarvo] GetLastestVersion()Error:"


def wine_reg(*args):
    env = dict(os.environ)
    env["WINEPREFIX"] = os.environ.get("KIVRUN_WINEPREFIX", e2e.path("wineprefix"))
    env.update(WINEARCH="win64", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return subprocess.run(["/usr/lib/wine/wine64", "reg"] + list(args), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def read_value(key, name):
    """The value's bytes as hex, or None when it is absent."""
    r = wine_reg("query", key, "/v", name)
    for line in r.stdout.splitlines():
        parts = line.split()
        if r.returncode == 0 and len(parts) >= 2 and parts[0] == name and parts[1] == "REG_BINARY":
            return parts[2] if len(parts) > 2 else ""
    return None


def write_value(key, name, data_hex):
    r = wine_reg("add", key, "/v", name, "/t", "REG_BINARY", "/d", data_hex, "/f")
    if r.returncode != 0:
        raise RuntimeError("reg add %s %s failed: %s" % (key, name, r.stdout + r.stderr))


def delete_value(key, name):
    wine_reg("delete", key, "/v", name, "/f")


def internet_options(flags, proxy="", bypass="", script=""):
    """The user's settings as Internet Options store them (DefaultConnectionSettings)."""
    blob = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, bypass, script):
        data = text.encode("ascii")
        blob += struct.pack("<I", len(data)) + data
    return (blob + bytes(32)).hex()


def machine_setting(proxy, bypass=""):
    """The machine's WinHTTP setting as Wine's netsh writes it (WinHttpSettings)."""
    blob = struct.pack("<III", 0x18, 0, 2)
    for text in (proxy, bypass):
        data = text.encode("ascii")
        blob += struct.pack("<I", len(data)) + data
    return blob.hex()


class Proxy:
    """A forwarding proxy on 127.0.0.1 that only reaches 127.0.0.1.

    mode "forward": CONNECT tunnels and absolute-form GETs are carried to the
    local service; "auth": every request is answered 407; "intercept": a
    CONNECT is answered 200, then the proxy itself shakes hands with the
    certificate it is given, as an intercepting proxy does. A GET of
    /proxy.pac (origin form) returns the script given. The request line of
    every request is logged, in order."""

    def __init__(self, mode="forward", pac="", certificate=None):
        self.mode, self.pac, self.certificate = mode, pac, certificate
        self.log = []
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def requests(self):
        with self.lock:
            return list(self.log)

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()

    def serve(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.handle, args=(client,), daemon=True).start()

    def handle(self, client):
        client.settimeout(30)
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            head, _, rest = head.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            with self.lock:
                self.log.append(lines[0])
            method, target, _ = lines[0].split(" ", 2)
            if method == "GET" and target == "/proxy.pac":
                body = self.pac.encode("ascii")
                client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            elif self.mode == "auth":
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"office\"\r\nContent-Length: 0\r\n\r\n")
            elif method == "CONNECT":
                host, port = target.rsplit(":", 1)
                if self.mode == "intercept":
                    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    context.load_cert_chain(*self.certificate)
                    try:
                        context.wrap_socket(client, server_side=True).recv(1)
                    except (ssl.SSLError, OSError):
                        pass  # the client refuses the certificate, as it must
                    return
                upstream = self.upstream(host, port)
                if upstream is None:
                    client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                    return
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.relay(client, upstream, rest)
            elif method == "GET" and target.startswith("http://"):
                url = urllib.parse.urlsplit(target)
                upstream = self.upstream(url.hostname, url.port or 80)
                if upstream is None:
                    client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                    return
                path = url.path + ("?" + url.query if url.query else "")
                headers = [l for l in lines[1:] if not l.lower().startswith(("connection:", "proxy-connection:"))]
                request = "\r\n".join(["GET %s HTTP/1.1" % path] + headers + ["Connection: close", "", ""])
                self.relay(client, upstream, request.encode("latin-1") + rest)
            else:
                client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        except (OSError, ValueError):
            pass
        finally:
            client.close()

    @staticmethod
    def upstream(host, port):
        # Never anywhere but this machine's loopback.
        if host not in ("localhost", "127.0.0.1"):
            return None
        try:
            return socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except OSError:
            return None

    def relay(self, client, upstream, first):
        with upstream:
            if first:
                upstream.sendall(first)
            sockets = [client, upstream]
            while not self.stopping.is_set():
                ready, _, _ = select.select(sockets, [], [], 0.2)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)


class ProxyE2E(unittest.TestCase):
    read = e2e.E2E.read
    assert_installed = e2e.E2E.assert_installed
    assert_product_untouched = e2e.E2E.assert_product_untouched

    @classmethod
    def setUpClass(cls):
        cls.saved = {(key, name): read_value(key, name) for key, name in SETTINGS}

    def setUp(self):
        self.restore()
        self.k = e2e.Kivrun(self, self.id().split(".")[-1])
        self.proxies = []

    def tearDown(self):
        self.k.cleanup()
        for p in self.proxies:
            p.stop()
        self.restore()

    def restore(self):
        for (key, name), value in self.saved.items():
            if value is None:
                delete_value(key, name)
            else:
                write_value(key, name, value)

    def proxy(self, **kw):
        p = Proxy(**kw)
        self.proxies.append(p)
        return p

    def run_query(self):
        """One run of Kivrun.exe while the installed version is current: the query only."""
        k = self.k
        k.lines.clear()
        k.start()
        k.wait_exit()
        return k.debug()

    def assert_query_failed(self, debug, message):
        errors = [l for l in debug if l.startswith(QUERY_ERROR)]
        self.assertEqual(errors, [QUERY_ERROR + message] * 3, debug)

    # --- through the proxy --------------------------------------------------------

    def test_query_and_download_go_through_the_users_proxy(self):
        k = self.k
        p = self.proxy()
        write_value(USER_KEY, "DefaultConnectionSettings",
                    internet_options(FIXED_PROXY, "http=%s;https=%s" % (p.address, p.address)))
        k.publish("2.0.0.0")
        package = os.path.basename(k.package())
        k.start_service()
        k.start()
        k.wait_exit(180)
        # The https query through a tunnel, the http download in absolute form.
        self.assertEqual(p.requests(), ["CONNECT localhost:1011 HTTP/1.1",
                                        "GET http://localhost:1012/%s HTTP/1.1" % package])
        self.assertEqual(k.starts(), [k.launch(" -show -oemid:106  -shortcuts")])
        self.assert_installed()

    def test_a_bypass_entry_sends_the_query_direct(self):
        k = self.k
        p = self.proxy()
        k.publish("1.0.0.0")
        k.start_service()
        cases = [("", ["CONNECT localhost:1011 HTTP/1.1"]),  # the control: no entry matches
                 ("<local>", []), ("LOCALHOST:1011", []), ("other.test;https://localhost", []),
                 ("localhost:1012", ["CONNECT localhost:1011 HTTP/1.1"])]
        for bypass, asked in cases:
            with self.subTest(bypass=bypass):
                p.log.clear()
                write_value(USER_KEY, "DefaultConnectionSettings", internet_options(FIXED_PROXY, p.address, bypass))
                self.assertEqual(self.run_query(), [QUERY, QUERY_OK])
                self.assertEqual(p.requests(), asked)

    def test_an_automatic_configuration_script_routes_each_address(self):
        k = self.k
        p = self.proxy()
        p.pac = ('function FindProxyForURL(url, host) {\n'
                 '  if (shExpMatch(url, "https:*")) return "PROXY %s";\n'
                 '  return "DIRECT";\n}\n' % p.address)
        write_value(USER_KEY, "DefaultConnectionSettings",
                    internet_options(SCRIPT, script="http://%s/proxy.pac" % p.address))
        k.publish("2.0.0.0")
        k.start_service()
        k.start()
        # Wine runs the script anew for every address, a few seconds each.
        k.wait_exit(180)
        self.assertEqual([r for r in p.requests() if r != "GET /proxy.pac HTTP/1.1"],
                         ["CONNECT localhost:1011 HTTP/1.1"])
        self.assertIn("GET /proxy.pac HTTP/1.1", p.requests())
        with open(os.path.join(k.base, "service.log"), encoding="utf-8") as f:
            self.assertIn('"GET /%s HTTP/1.1" 200' % os.path.basename(k.package()), f.read())
        self.assertEqual(k.starts(), [k.launch(" -show -oemid:106  -shortcuts")])
        self.assert_installed()

    def test_the_machine_setting_when_the_users_names_no_proxy(self):
        k = self.k
        p = self.proxy()
        k.publish("1.0.0.0")
        k.start_service()
        # Automatic detection finds nothing here; no fixed proxy follows it.
        write_value(USER_KEY, "DefaultConnectionSettings", internet_options(DIRECT | AUTO_DETECT))
        write_value(MACHINE_KEY, "WinHttpSettings", machine_setting(p.address))
        self.assertEqual(self.run_query(), [QUERY, QUERY_OK])
        self.assertEqual(p.requests(), ["CONNECT localhost:1011 HTTP/1.1"])
        # The user's own fixed proxy wins over the machine's.
        other = self.proxy()
        write_value(USER_KEY, "DefaultConnectionSettings", internet_options(FIXED_PROXY, other.address))
        self.assertEqual(self.run_query(), [QUERY, QUERY_OK])
        self.assertEqual((len(p.requests()), other.requests()), (1, ["CONNECT localhost:1011 HTTP/1.1"]))

    def test_no_environment_variable_chooses_a_proxy(self):
        # Wine's own reading of the machine setting falls back to http_proxy;
        # Windows' never does, and neither does the program.
        p = self.proxy()
        self.k.publish("1.0.0.0")
        self.k.start_service()
        saved = {n: os.environ.get(n) for n in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY")}
        try:
            for name in saved:
                os.environ[name] = "http://%s" % p.address
            self.assertEqual(self.run_query(), [QUERY, QUERY_OK])
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        self.assertEqual(p.requests(), [])

    def test_a_planted_winhttp_is_never_loaded(self):
        # winhttp.dll is no KnownDLL: a copy beside the program must lose to
        # System32's, with Wine told to prefer a DLL found on disk.
        k = self.k
        p = self.proxy()
        k.plant("winhttp.dll")
        write_value(USER_KEY, "DefaultConnectionSettings", internet_options(FIXED_PROXY, p.address))
        k.publish("1.0.0.0")
        k.start_service()
        saved = os.environ.get("WINEDLLOVERRIDES")
        os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winhttp=n,b"
        try:
            self.assertEqual(self.run_query(), [QUERY, QUERY_OK])
        finally:
            if saved is None:
                os.environ.pop("WINEDLLOVERRIDES")
            else:
                os.environ["WINEDLLOVERRIDES"] = saved
        self.assertEqual(p.requests(), ["CONNECT localhost:1011 HTTP/1.1"])
        self.assertEqual(k.loaded(), [])

    # --- proxies that fail --------------------------------------------------------

    def test_a_proxy_that_asks_for_credentials_fails_with_its_message(self):
        k = self.k
        auth = self.proxy(mode="auth")
        message = "Proxy %s requires authentication, which is not supported." % auth.address
        k.publish("2.0.0.0")
        k.start_service()
        with self.subTest("the query"):
            write_value(USER_KEY, "DefaultConnectionSettings", internet_options(FIXED_PROXY, auth.address))
            self.assert_query_failed(self.run_query(), message)
            self.assertEqual(auth.requests(), ["CONNECT localhost:1011 HTTP/1.1"] * 3)
            self.assertEqual(k.starts(), [k.launch()])
        with self.subTest("the download"):
            good = self.proxy()
            write_value(USER_KEY, "DefaultConnectionSettings",
                        internet_options(FIXED_PROXY, "https=%s;http=%s" % (good.address, auth.address)))
            k.lines.clear()
            k.start()
            k.find_window()
            k.expect("failed", e2e.FAILED + message, caption="重试")
            self.assertIn("[Quarvo] DownloadScreen Error:" + message, k.debug())
            self.assertEqual(good.requests(), ["CONNECT localhost:1011 HTTP/1.1"])
            self.assertFalse(os.path.exists(os.path.join(k.folder, "QVOInstall.data")))
            self.assert_product_untouched()

    def test_a_proxy_that_is_down_fails_with_its_message(self):
        k = self.k
        # Bound but never listening: every connection to it is refused.
        down = socket.socket()
        down.bind(("127.0.0.1", 0))
        try:
            address = "127.0.0.1:%d" % down.getsockname()[1]
            write_value(USER_KEY, "DefaultConnectionSettings", internet_options(FIXED_PROXY, address))
            k.publish("2.0.0.0")
            k.start_service()
            debug = self.run_query()
        finally:
            down.close()
        errors = [l for l in debug if l.startswith(QUERY_ERROR)]
        self.assertEqual(len(errors), 3, debug)
        prefix = QUERY_ERROR + "Proxy %s: Socket Error # 10061" % address
        self.assertTrue(all(e.startswith(prefix) for e in errors), errors)
        self.assertEqual(k.starts(), [k.launch()])

    def test_an_intercepting_proxy_cannot_vouch_for_the_service(self):
        k = self.k
        pki = e2e.path("e2e-pki")
        # A certificate from the trusted CA, but for another name.
        p = self.proxy(mode="intercept",
                       certificate=(os.path.join(pki, "otherhost.pem"), os.path.join(pki, "otherhost.key")))
        write_value(USER_KEY, "DefaultConnectionSettings", internet_options(FIXED_PROXY, p.address))
        k.publish("2.0.0.0")
        k.start_service()
        errors = [l for l in self.run_query() if l.startswith(QUERY_ERROR)]
        self.assertEqual(len(errors), 3, k.lines)
        self.assertTrue(all("certificate" in e or "SSL" in e for e in errors), errors)
        self.assertEqual(p.requests(), ["CONNECT localhost:1011 HTTP/1.1"] * 3)
        self.assertEqual(k.starts(), [k.launch()])
        self.assert_product_untouched()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    return e2e.run_suite(args.build, rest)


if __name__ == "__main__":
    sys.exit(main())
