#!/usr/bin/env python3
"""The real Kivrun.exe under Wine, driven the way a user would.

    update_e2e.py --build <win64 build tree> [unittest options]

Each test installs the older sample product and Kivrun.exe in a fresh folder,
publishes a release to the local update service (https on 127.0.0.1:1011,
packages on http 1012), runs Kivrun.exe under the debugger program (which
prints the debug output with timestamps), and watches the window on the X
display: the status line, the progress bar and the action button on screen
must equal, pixel for pixel, a headless render of the state the test expects.
Pointer actions go through xdotool. Screenshots of the key moments are kept in
<build>/screenshots/e2e/.

Exits 77 (skipped) without an X display.
"""

import argparse
import ctypes
import ctypes.util
import fcntl
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WINE_RUN = os.path.join(ROOT, "tests", "tools", "wine-run.sh")
SERVICE = os.path.join(ROOT, "tools", "update-service", "update_service.py")
PUBLISH = os.path.join(ROOT, "tools", "publish", "publish-release")
MAKE_PKI = os.path.join(ROOT, "tests", "pki", "make-pki.sh")
BUILD = None  # set in main()

sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.dont_write_bytecode = True  # no cache files in the source tree
import xwindow  # noqa: E402  (beside the other test tools)

NOTES = ["本次更新：修复下载问题", "Faster start-up"]
# Names under which the tests plant the marker library beside Kivrun.exe.
PLANTED = ["version", "crypt32", "libeay32", "ssleay32"]
INITIAL_HINT = "升级中，请稍后...0%"
DOWNLOADED = "下载完成，正在安装请稍后"
CANCELLED = "更新任务已取消"
FAILED = "下载失败，Error:"
EXTRACTION_FAILED = "安装解压失败"
ROLLED_BACK = "更新安装失败，已恢复原版本"
# Installing many_files(): about 25 s on two busy cores, more when other Wine
# programs compete for them.
INSTALL_TIMEOUT = 180


def many_files(release):
    """Adds 3000 small files to a release: an installation that takes a while."""
    data = os.path.join(release, "data")
    os.makedirs(data)
    for i in range(3000):
        with open(os.path.join(data, "part%04d.bin" % i), "wb") as f:
            f.write(os.urandom(4096))


def countdown(seconds):
    return "更新完成，%d秒后自动启动" % seconds


def path(*parts):
    return os.path.join(BUILD, *parts)


def cache_value(name):
    """A value of the build tree's CMake cache."""
    with open(path("CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].rstrip("\n")
    raise KeyError(name)


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def free_display():
    """A display number that no X server serves. Servers pick the lowest free
    one, so the search starts at the top."""
    for n in range(999, 0, -1):
        if not os.path.exists("/tmp/.X%d-lock" % n) and not os.path.exists("/tmp/.X11-unix/X%d" % n):
            return n
    raise RuntimeError("every display number is taken")


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def wine_env(chinese_ansi=False, native_dlls=False):
    env = dict(os.environ)
    # Debug strings reach the debugger in the ANSI code page: a Chinese one
    # keeps the status texts intact. Command-line arguments, on the other hand,
    # are decoded from UTF-8 only under a locale that the system has.
    env["LC_ALL"] = "zh_CN.UTF-8" if chinese_ansi else "C.UTF-8"
    if native_dlls:
        # Wine prefers its built-in DLLs; this makes it take a DLL found on
        # disk first, as Windows does for every DLL that is not a KnownDLL.
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;" + ";".join("%s=n,b" % n for n in PLANTED)
    return env


def poll(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class _XScreen:
    """Reads the screen through Xlib in this process. Starting a program for
    each picture takes longer, on a loaded machine, than the one-second states
    of the countdown last, and such a state would be missed."""

    class _Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                    ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]

    _x = None
    _display = None
    _failed = False

    @classmethod
    def _open(cls):
        if cls._display or cls._failed:
            return cls._display
        try:
            x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        except OSError:
            cls._failed = True
            return None
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(cls._Image)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        # Xlib's default handler ends the process on an X error (an area off
        # the screen, say); this one makes the request fail instead.
        cls._on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(cls._on_error)
        cls._display = x.XOpenDisplay(None)
        cls._x = x
        cls._failed = not cls._display
        return cls._display

    @classmethod
    def grab(cls, left, top, w, h):
        """RGB bytes of the area, or None where Xlib cannot give them."""
        if not cls._open():
            return None
        x = cls._x
        zpixmap, all_planes = 2, 0xFFFFFFFF
        image = x.XGetImage(cls._display, x.XDefaultRootWindow(cls._display), left, top, w, h, all_planes, zpixmap)
        if not image:
            return None
        try:
            img = image.contents
            if img.bits_per_pixel != 32 or img.byte_order != 0 or img.depth != 24:
                return None
            data = ctypes.string_at(img.data, img.bytes_per_line * h)
        finally:
            x.XFree(image.contents.data)
            x.XFree(image)
        rows = b"".join(data[r * img.bytes_per_line:r * img.bytes_per_line + w * 4] for r in range(h))
        rgb = bytearray(w * h * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = rows[2::4], rows[1::4], rows[0::4]  # from B, G, R, unused
        return bytes(rgb)


class Screen:
    """Screenshots of the root window, and the expected renders to compare with."""

    REGIONS = {  # window-relative boxes of the controls that change
        "hint": (37, 277, 490, 12),
        "bar": (27, 297, 500, 6),
        "button": (227, 316, 100, 36),
        "panel": (27, 27, 500, 340),
        "title": (27, 27, 500, 32),
    }
    _renders = {}
    _raw = {}
    W, H = 554, 394

    @classmethod
    def grab(cls, origin):
        """The window's area of the screen, as raw RGB bytes."""
        raw = _XScreen.grab(origin[0], origin[1], cls.W, cls.H)
        if raw is not None:
            return raw
        return run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (cls.W, cls.H, origin[0], origin[1]),
                    "+repage", "-depth", "8", "rgb:-"]).stdout

    @classmethod
    def raw(cls, png):
        if png not in cls._raw:
            cls._raw[png] = run(["convert", png, "-alpha", "off", "-depth", "8", "rgb:-"]).stdout
        return cls._raw[png]

    @classmethod
    def same(cls, a, b, region):
        x, y, w, h = cls.REGIONS[region]
        for row in range(y, y + h):
            start = (row * cls.W + x) * 3
            if a[start:start + w * 3] != b[start:start + w * 3]:
                return False
        return True

    @classmethod
    def save(cls, raw, out):
        """Writes the RGB bytes as a PNG, in this process: a program started
        for it would, on a loaded machine, keep the driver from looking at
        the screen for longer than a state of the countdown lasts."""
        rows = b"".join(b"\0" + raw[r * cls.W * 3:(r + 1) * cls.W * 3] for r in range(cls.H))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        with open(out, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", cls.W, cls.H, 8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))

    @classmethod
    def render(cls, hint, caption="取消", hidden=False, value=0, notes="|".join(NOTES)):
        key = (hint, caption, hidden, value, notes)
        if key not in cls._renders:
            # Kept for every lane and every later run with the same renderer,
            # under a name drawn from the state: each picture is made once,
            # by whichever process needs it first, while the others wait.
            renderer = path("tests", "e2e", "render_state.exe")
            made = os.stat(renderer)
            name = hashlib.sha256(repr((key, made.st_size, made.st_mtime_ns)).encode()).hexdigest()[:32]
            out = path("e2e-runs", "renders", name + ".png")
            os.makedirs(os.path.dirname(out), exist_ok=True)
            with open(out[:-4] + ".lock", "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                if not os.path.exists(out):
                    state, made_out = out[:-4] + ".txt", out[:-4] + ".new.png"
                    with open(state, "w", encoding="utf-8") as f:
                        f.write("hint=%s\ncaption=%s\nvalue=%s\nnotes=%s\n" % (hint, caption, value, notes))
                        if hidden:
                            f.write("hidden\n")
                    # The same locale as the program on screen, for the same fonts.
                    run([WINE_RUN, renderer, winpath(state), winpath(made_out)], env=wine_env(chinese_ansi=True))
                    os.replace(made_out, out)
            cls._renders[key] = out
        return cls._renders[key]

    @classmethod
    def warm(cls):
        """Makes the pictures of the states that a case looks for right after
        it lets the program go on: a picture made then, on a loaded machine,
        can take longer than the state stays on screen."""
        cls.render(INITIAL_HINT)
        for seconds in (3, 2, 1):
            cls.render(countdown(seconds), hidden=True)


class Kivrun:
    """One product folder, its update service and one run of Kivrun.exe."""

    def __init__(self, test, name):
        self.test = test
        self.base = path("e2e-runs", name)
        shutil.rmtree(self.base, ignore_errors=True)
        self.folder = os.path.join(self.base, "Quarvo")
        self.svc = os.path.join(self.base, "svc")
        self.shots = path("screenshots", "e2e", name)
        for d in (self.folder, self.svc, self.shots):
            os.makedirs(d, exist_ok=True)
        shutil.copy(path("e2e", "Kivrun.exe"), self.folder)
        shutil.copy(path("fixtures", "quarvo_1_0", "Quarvo.exe"), self.folder)
        with open(os.path.join(self.folder, "readme.txt"), "w") as f:
            f.write("old readme\n")
        self.service_up = False
        self.process = None
        self.lines = []
        # Each test has a folder of its own: the updater's path names its process.
        self.program = xwindow.Program(path=winpath(os.path.join(self.folder, "Kivrun.exe")))
        self.origin = None
        self.seen = {}  # state name -> first time seen

    # --- the update service ----------------------------------------------------

    def publish(self, version="2.0.0.0", extra=(), files=None, more=None):
        release = os.path.join(self.base, "release-" + version)
        shutil.rmtree(release, ignore_errors=True)
        os.makedirs(os.path.join(release, "bin"))
        shutil.copy(path("fixtures", "quarvo_2_0", "Quarvo.exe"), release)
        with open(os.path.join(release, "bin", "tool.dll"), "wb") as f:
            f.write(b"MZ new tool " * 100)
        with open(os.path.join(release, "readme.txt"), "w") as f:
            f.write("new readme\n")
        for name, source in (files or {}).items():
            shutil.copy(source, os.path.join(release, name))
        if more:
            more(release)
        args = [PUBLISH, "--product", release, "--version", version, "--service-dir", self.svc]
        for note in NOTES:
            args += ["--note", note]
        run(args + list(extra))
        return release

    def hold_package(self, gate="go"):
        """Makes the package's body wait for release_package(gate): a package
        that small is installed and counted down in moments, and on a loaded
        machine the test could find the window only after it had gone."""
        self.control('{"path":"/*.zip","hold":"%s"}' % gate)

    def release_package(self, gate="go"):
        open(os.path.join(self.svc, gate), "w").close()

    def package(self):
        return [os.path.join(self.svc, n) for n in os.listdir(self.svc) if n.endswith(".zip")][0]

    def control(self, *rules):
        run([sys.executable, SERVICE, "control", "--dir", self.svc] + [r for r in rules])

    def start_service(self, identity="localhost"):
        log = os.path.join(self.base, "service.log")
        r = subprocess.run([sys.executable, SERVICE, "start", "--dir", self.svc, "--pki", path("e2e-pki"),
                            "--identity", identity, "--https-port", "1011", "--http-port", "1012", "--lifetime", "600",
                            "--pid-file", os.path.join(self.base, "service.pid"), "--log", log],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            # The ports are the updater's own: a second run of these tests on
            # the same machine (another checkout) holds them.
            with open(log, errors="replace") as f:
                last = (f.read().strip().splitlines() or ["(empty log)"])[-1]
            self.test.fail("the update service did not start on ports 1011/1012: %s" % last)
        self.service_up = True

    def stop_service(self):
        if self.service_up:
            subprocess.run([sys.executable, SERVICE, "stop", "--pid-file", os.path.join(self.base, "service.pid")])
            self.service_up = False

    # --- the program -----------------------------------------------------------

    def start(self, args=(), exe=None, native_dlls=False, display=None):
        if exe:
            shutil.copy(exe, os.path.join(self.folder, "Kivrun.exe"))
        cmd = [WINE_RUN, path("tests", "tools", "debugrun.exe"), "--timeout", "240000", "--",
               winpath(os.path.join(self.folder, "Kivrun.exe"))] + list(args)
        # debugrun reports there an exception that ended the program.
        self.errors = os.path.join(self.base, "debugrun-errors.txt")
        env = wine_env(chinese_ansi=True, native_dlls=native_dlls)
        if display is not None:
            env["DISPLAY"] = display
        with open(self.errors, "ab") as errors:
            self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errors, env=env)

        def read():
            for raw in self.process.stdout:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def wait_exit(self, timeout=60):
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.test.fail("Kivrun.exe did not end within %d s" % timeout)
        self.reader.join(5)
        self.process.stdout.close()

    def ended(self):
        return self.process.poll() is not None

    def debug(self):
        """Debug strings without their timestamps."""
        return [l.split("] ", 1)[1] if l.startswith("[") and "] " in l else l for l in self.lines
                if " ms] " in l]

    def debug_times(self, prefix):
        out = []
        for line in self.lines:
            if " ms] " in line and line.split(" ms] ", 1)[1].startswith(prefix):
                out.append(int(line[1:].split(" ms]", 1)[0]))
        return out

    def plant(self, *names):
        """Puts the marker library beside Kivrun.exe under each name."""
        for name in names:
            shutil.copy(path("fixtures", "marker", "marker.dll"), os.path.join(self.folder, name))

    def loaded(self):
        """The planted libraries that some process loaded, in lower case. Wine's
        own user32 imports version.dll by name, so under Wine a planted one is
        loaded whatever the program does (Windows' user32, a KnownDLL, does
        not): it is left out; a call into it would end the program."""
        names = (n[:-len(".loaded")].lower() for n in os.listdir(self.folder) if n.endswith(".loaded"))
        return sorted(n for n in names if n != "version.dll")

    def starts(self):
        """The product's starts, once no program of the folder runs any more:
        a product started just before the updater ended may still be writing."""
        self.test.assertTrue(poll(lambda: not xwindow.processes_in(winpath(self.folder)), 30),
                             "programs of %s still run" % self.folder)
        log = os.path.join(self.folder, "Quarvo.starts.txt")
        if not os.path.exists(log):
            return []
        with open(log, encoding="utf-8") as f:
            return [l.rstrip("\n") for l in f]

    def launch(self, tail=" -show -oemid:106 "):
        return '"%s"%s' % (winpath(os.path.join(self.folder, "Quarvo.exe")), tail)

    # --- the window ------------------------------------------------------------

    def find_window(self, timeout=60):
        """Finds this run's window on screen, and waits until it is painted."""
        try:
            _, x, y = xwindow.find("^Form2$", self.program, (Screen.W, Screen.H), timeout,
                                   running=lambda: not self.ended())
        except TimeoutError as e:
            with open(self.errors, errors="replace") as f:
                errors = f.read()
            self.test.fail("the update window did not appear: %s\nprogram %s; its output:\n%s\n%s" %
                           (e, "runs" if not self.ended() else "ended with %d" % self.process.returncode,
                            "\n".join(self.lines), errors))
        self.origin = (x, y)
        # Mapped is not yet painted: wait for the title bar, the same in every state.
        title = Screen.render(INITIAL_HINT)
        if not poll(lambda: self.matches(title, ["title"]), 30, 0.05):
            shot = os.path.join(self.shots, "never-painted.png")
            Screen.save(self.last, shot)
            self.test.fail("the window was never painted (see %s)" % shot)

    def window_gone(self, timeout):
        return xwindow.gone("^Form2$", self.program, timeout)

    def run_without_window(self, timeout=60):
        """Waits for the program to end; True when it never showed its window."""
        deadline = time.monotonic() + timeout
        shown = False
        while not self.ended() and time.monotonic() < deadline:
            shown = shown or bool(xwindow.candidates("^Form2$", self.program))
            time.sleep(0.05)
        self.wait_exit(max(deadline - time.monotonic(), 1))
        return not shown

    def matches(self, expected, regions):
        self.last = Screen.grab(self.origin)
        reference = Screen.raw(expected)
        return all(Screen.same(self.last, reference, region) for region in regions)

    def expect(self, name, hint, caption="取消", hidden=False, value=None, timeout=30, regions=("hint", "button")):
        """Waits until the screen shows this state; keeps a screenshot of it."""
        expected = Screen.render(hint, caption, hidden, value or 0)
        regions = list(regions) + (["bar"] if value is not None else [])
        ok = poll(lambda: self.matches(expected, regions), timeout, 0.05)
        if ok:
            self.seen[name] = time.monotonic()
        Screen.save(self.last, os.path.join(self.shots, name + (".png" if ok else "-never-seen.png")))
        self.test.assertTrue(ok, "the window never showed %r / %r (see %s)" % (hint, caption, self.shots))

    def watch(self, states, timeout=60):
        """Photographs each of states (name, hint, caption, hidden) that the
        screen shows while the program runs; returns the names seen."""
        expected = [(name, Screen.raw(Screen.render(hint, caption, hidden))) for name, hint, caption, hidden in states]
        deadline = time.monotonic() + timeout
        pending = lambda: [name for name, _ in expected if name not in self.seen]
        while time.monotonic() < deadline and not self.ended() and pending():
            shown = Screen.grab(self.origin)
            for name, reference in expected:
                if name not in self.seen and all(Screen.same(shown, reference, r) for r in ("hint", "button")):
                    self.seen[name] = time.monotonic()
                    Screen.save(shown, os.path.join(self.shots, name + ".png"))
        return [name for name, _ in expected if name in self.seen]

    def click(self, x, y):
        ox, oy = self.origin
        run(["xdotool", "mousemove", str(ox + x), str(oy + y), "click", "1"])
        # Away from every button, so that no hover look is in the next picture.
        run(["xdotool", "mousemove", str(ox + 100), str(oy + 150)])

    def click_action(self):
        self.click(277, 334)

    def click_close(self):
        self.click(511, 43)

    def click_minimise(self):
        self.click(476, 43)

    def cleanup(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process and not self.process.stdout.closed:
            self.reader.join(5)
            self.process.stdout.close()
        self.stop_service()


class E2E(unittest.TestCase):
    def setUp(self):
        self.k = Kivrun(self, self.id().split(".")[-1])

    def tearDown(self):
        self.k.cleanup()

    def read(self, *parts):
        with open(os.path.join(*parts), "rb") as f:
            return f.read()

    def assert_product_untouched(self):
        k = self.k
        self.assertEqual(self.read(k.folder, "Quarvo.exe"), self.read(path("fixtures", "quarvo_1_0", "Quarvo.exe")))
        self.assertEqual(self.read(k.folder, "readme.txt"), b"old readme\n")
        self.assertFalse(os.path.exists(os.path.join(k.folder, "bin", "tool.dll")))

    def assert_installed(self):
        k = self.k
        self.assertEqual(self.read(k.folder, "Quarvo.exe"), self.read(path("fixtures", "quarvo_2_0", "Quarvo.exe")))
        self.assertEqual(self.read(k.folder, "readme.txt"), b"new readme\n")
        self.assertEqual(self.read(k.folder, "bin", "tool.dll"), b"MZ new tool " * 100)
        self.assertFalse(os.path.exists(os.path.join(k.folder, "QVOInstall.data")))
        staging = os.path.join(k.folder, "install")
        self.assertTrue(os.path.isdir(staging))
        self.assertEqual([f for _, _, fs in os.walk(staging) for f in fs], [])

    def backups(self):
        return sorted(f for _, _, fs in os.walk(self.k.folder) for f in fs if f.endswith(".sutmp"))

    # --- roads without an update ------------------------------------------------

    def test_no_update_when_the_installed_version_is_current(self):
        k = self.k
        k.publish("1.0.0.0")
        k.start_service()
        k.start(["/onbg", "-mode:fast"])
        self.assertTrue(k.run_without_window(), "the update window was shown")
        self.assertEqual(k.starts(), [k.launch('  -oemid:106 /onbg /mode:"fast"')])
        url = "[Quarvo] GetLastestVersion Url:https://localhost:1011/v1/oem/clientVersion?oemId=106"
        self.assertEqual(k.debug(), [url, "[Quarvo] GetLastestVersion OK:"])

    def test_unreachable_service_tries_three_times_two_seconds_apart(self):
        k = self.k
        k.start()
        k.wait_exit()
        errors = k.debug_times("[Quarvo] GetLastestVersion()Error:")
        self.assertEqual(len(errors), 3, k.lines)
        self.assertGreaterEqual(errors[1] - errors[0], 2000)
        self.assertGreaterEqual(errors[2] - errors[1], 2000)
        self.assertIn("Socket Error # ", "\n".join(k.debug()))
        self.assertEqual(k.starts(), [k.launch()])

    def test_an_update_without_a_window_to_show_it_starts_the_installed_version(self):
        k = self.k
        k.publish("2.0.0.0")
        k.start_service()
        # No X server answers there, so Wine can make no window at all.
        k.start(display=":%d" % free_display())
        k.wait_exit()
        self.assertIn("[Quarvo] no window to show the update in; the installed version starts", k.debug())
        self.assertEqual(k.starts(), [k.launch()])
        self.assert_product_untouched()
        self.assertEqual([n for n in os.listdir(k.folder) if n.startswith("QVOInstall")], [])

    def test_untrusted_certificates_fail_every_attempt(self):
        k = self.k
        k.publish("2.0.0.0")
        for identity in ("rogue", "otherhost", "expired"):
            with self.subTest(identity=identity):
                k.lines.clear()
                k.start_service(identity)
                k.start()
                k.wait_exit()
                k.stop_service()
                errors = [l for l in k.debug() if l.startswith("[Quarvo] GetLastestVersion()Error:")]
                self.assertEqual(len(errors), 3, k.lines)
                self.assertTrue(all("SSL" in e or "certificate" in e for e in errors), errors)
        # The query failed each time and the product stayed; it was started each time.
        self.assertEqual(len(k.starts()), 3)
        self.assert_product_untouched()

    # --- the update road --------------------------------------------------------

    def test_update_road_installs_counts_down_and_restarts(self):
        k = self.k
        # Many files keep the installation on screen long enough to be seen.
        k.publish("2.0.0.0", more=many_files)
        # The body waits after the headers until the first picture was seen.
        k.control('{"path":"/*.zip","hold":"go","throttle":8000000}')
        k.start_service()
        # Each second of the countdown is looked for as soon as the one before
        # it was seen: its picture is made now, not while the second runs.
        for seconds in (3, 2, 1):
            Screen.raw(Screen.render(countdown(seconds), hidden=True))
        k.start()
        k.find_window()
        k.expect("start", INITIAL_HINT, value=0, regions=("panel",))
        k.release_package()
        # The bar has reached 100 % when the installation starts.
        k.expect("installing", DOWNLOADED, value=100)
        # Thousands of files take tens of seconds under Wine on a busy machine:
        # the countdown comes when the installation is done, however long that is.
        k.expect("countdown-3", countdown(3), hidden=True, timeout=INSTALL_TIMEOUT)
        for seconds in (2, 1):
            k.expect("countdown-%d" % seconds, countdown(seconds), hidden=True)
        k.wait_exit()
        gaps = [k.seen["countdown-2"] - k.seen["countdown-3"], k.seen["countdown-1"] - k.seen["countdown-2"]]
        self.assertTrue(all(0.6 <= g <= 1.8 for g in gaps), gaps)
        # No arguments: two spaces before -shortcuts.
        self.assertEqual(k.starts(), [k.launch(" -show -oemid:106  -shortcuts")])
        self.assert_installed()
        self.assertEqual(self.backups(), [])

    def test_progress_is_shown_while_the_package_arrives(self):
        k = self.k
        k.publish("2.0.0.0")
        size = os.path.getsize(k.package())
        # 10 % of the package, then a pause long enough to look at it.
        tenth = size // 10
        k.control('{"path":"/*.zip","pieces":[%d],"chunk":%d,"gap":3}' % (tenth, size))
        k.start_service()
        k.start()
        k.find_window()
        percent = tenth * 100 // size
        k.expect("progress", "升级中，请稍后...%d%%" % percent, value=percent)
        k.wait_exit(90)
        self.assertEqual(k.starts(), [k.launch(" -show -oemid:106  -shortcuts")])

    def test_cancel_during_the_download_then_close(self):
        k = self.k
        k.publish("2.0.0.0")
        with open(os.path.join(k.folder, "QVOInstall.data"), "wb") as f:
            f.write(b"older package")
        k.control('{"path":"/*.zip","throttle":20000}')
        k.start_service()
        k.start()
        k.find_window()
        k.click_action()
        k.expect("cancelled", CANCELLED, caption="关闭")
        k.click_action()
        k.wait_exit(40)
        self.assertEqual(k.starts(), [])
        self.assertEqual(self.read(k.folder, "QVOInstall.data"), b"older package")
        self.assertFalse(os.path.exists(os.path.join(k.folder, "QVOInstall.data.partial")))
        self.assert_product_untouched()

    def test_failed_download_then_retry(self):
        k = self.k
        k.publish("2.0.0.0")
        k.control('{"path":"/*.zip","times":1,"status":500}')
        k.start_service()
        k.start()
        k.find_window()
        poll(lambda: any(l.startswith("[Quarvo] DownloadScreen Error:") for l in k.debug()), 30)
        message = [l for l in k.debug() if l.startswith("[Quarvo] DownloadScreen Error:")][0].split(":", 1)[1]
        self.assertIn("500", message)
        k.expect("failed", FAILED + message, caption="重试")
        k.click_action()
        k.expect("countdown-3", countdown(3), hidden=True)
        k.wait_exit()
        self.assertEqual(k.starts(), [k.launch(" -show -oemid:106  -shortcuts")])
        self.assert_installed()

    def test_a_package_that_cannot_be_extracted(self):
        k = self.k
        k.publish("2.0.0.0")
        package = k.package()
        data = bytearray(self.read(package))
        # Damage the first entry's compressed data, then publish the matching
        # digest, so that the download is accepted and the extraction fails.
        with zipfile.ZipFile(package) as z:
            info = z.infolist()[0]
        start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
        for i in range(start, start + min(info.compress_size, 64)):
            data[i] ^= 0x5A
        with open(package, "wb") as f:
            f.write(data)
        doc = json.loads(self.read(k.svc, "reply.json").decode())
        doc["Data"]["Sha256"] = hashlib.sha256(data).hexdigest()
        with open(os.path.join(k.svc, "reply.json"), "w") as f:
            json.dump(doc, f)
        k.start_service()
        k.start()
        k.find_window()
        k.expect("extraction-failed", EXTRACTION_FAILED, caption="关闭")
        self.assert_product_untouched()
        k.click_action()
        k.wait_exit(40)
        self.assertEqual(k.starts(), [])

    def test_a_busy_product_file_rolls_the_installation_back(self):
        k = self.k
        k.publish("2.0.0.0")
        k.control('{"path":"/*.zip","stall":2}')
        k.start_service()
        hold = subprocess.Popen([WINE_RUN, path("tests", "e2e", "holdfile.exe"),
                                 winpath(os.path.join(k.folder, "readme.txt"))],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(hold.stdout.readline().strip(), b"held")
            k.start()
            k.find_window()
            k.expect("rolled-back", ROLLED_BACK, caption="关闭")
        finally:
            hold.stdin.close()
            hold.wait(30)
            hold.stdout.close()
        self.assert_product_untouched()
        self.assertEqual(self.backups(), [])
        k.click_action()
        k.wait_exit(40)
        self.assertEqual(k.starts(), [])

    def test_an_update_that_replaces_the_running_updater(self):
        k = self.k
        newer = path("e2e-signed", "Kivrun.exe")
        k.publish("2.0.0.0", files={"Kivrun.exe": newer})
        k.hold_package()
        k.start_service()
        k.start()
        k.find_window()
        k.release_package()
        k.expect("countdown-3", countdown(3), hidden=True)
        k.wait_exit()
        self.assert_installed()
        self.assertEqual(self.read(k.folder, "Kivrun.exe"), self.read(newer))
        # The running file could only be moved aside; its backup waits for a later run.
        self.assertEqual(self.backups(), ["Kivrun.exe.sutmp"])

    def test_three_releases_in_a_row_with_read_only_and_boundary_files(self):
        """Files whose deflated data ends while the inflater still holds output
        (all-zero and text sizes just past its 64 KiB buffer), and a read-only
        file that the next two releases must replace."""
        k = self.k
        k.start_service()
        for number in (1, 2, 3):
            version = "2.0.0.%d" % number
            contents = {
                "zeros-65537.bin": bytes(65537),
                "zeros-131073.bin": bytes(131073),
                "text-65537.txt": (b"release notes line %d\n" % number * 4000)[:65537],
                "half-196609.bin": os.urandom(98304) + bytes(98305),
                "locked/read-only.txt": b"read-only in release %d\n" % number,
            }

            def fill(release):
                # The product's executable stays at 1.0, so each release is newer.
                os.remove(os.path.join(release, "Quarvo.exe"))
                for name, data in contents.items():
                    target = os.path.join(release, *name.split("/"))
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    with open(target, "wb") as f:
                        f.write(data)
                os.chmod(os.path.join(release, "locked", "read-only.txt"), 0o444)

            with self.subTest(release=version):
                k.lines.clear()
                k.publish(version, more=fill)
                k.hold_package("go-%d" % number)
                k.start()
                k.find_window()
                k.release_package("go-%d" % number)
                k.expect("countdown-3-%d" % number, countdown(3), hidden=True)
                k.wait_exit()
                for name, data in contents.items():
                    self.assertEqual(self.read(k.folder, *name.split("/")), data, name)
                # Wine keeps a read-only file as one without write permission.
                mode = os.stat(os.path.join(k.folder, "locked", "read-only.txt")).st_mode
                self.assertEqual(mode & 0o222, 0)
                self.assertEqual(self.backups(), [])
                self.assertFalse(os.path.exists(os.path.join(k.folder, "QVOInstall.data")))
                self.assertEqual(len(k.starts()), number)
                shutil.rmtree(os.path.join(k.base, "release-" + version), ignore_errors=True)

    # --- libraries planted beside the program -------------------------------------

    def test_planted_libraries_never_load_and_the_update_completes(self):
        k = self.k
        # A writable libeay32.dll is simply replaced by the program's own.
        k.plant("version.dll", "crypt32.dll", "libeay32.dll")
        k.publish("2.0.0.0")
        k.hold_package()
        k.start_service()
        k.start(native_dlls=True)
        k.find_window()
        k.release_package()
        k.expect("countdown-3", countdown(3), hidden=True)
        k.wait_exit()
        self.assertEqual(k.starts(), [k.launch(" -show -oemid:106  -shortcuts")])
        self.assert_installed()
        self.assertEqual(k.loaded(), [])
        self.assertEqual(self.read(k.folder, "libeay32.dll"), self.read(cache_value("KIVRUN_OPENSSL_DIR"), "libeay32.dll"))

    def test_a_planted_tls_library_held_open_is_never_loaded(self):
        k = self.k
        k.plant("libeay32.dll")
        k.publish("2.0.0.0")
        k.start_service()
        # Another process reads it: the program cannot write it, the loader could load it.
        hold = subprocess.Popen([WINE_RUN, path("tests", "e2e", "holdfile.exe"), "--share-read",
                                 winpath(os.path.join(k.folder, "libeay32.dll"))],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(hold.stdout.readline().strip(), b"held")
            k.start(native_dlls=True)
            k.wait_exit()
        finally:
            hold.stdin.close()
            hold.wait(30)
            hold.stdout.close()
        # The query fails as a network failure does; no update, the product starts.
        errors = [l for l in k.debug() if l.startswith("[Quarvo] GetLastestVersion()Error:")]
        self.assertEqual(errors, ["[Quarvo] GetLastestVersion()Error:Could not load SSL library."] * 3, k.lines)
        self.assertEqual(k.starts(), [k.launch()])
        self.assertEqual(k.loaded(), [])
        self.assert_product_untouched()

    # --- closing ----------------------------------------------------------------

    def test_close_during_the_download_installs_nothing(self):
        k = self.k
        k.publish("2.0.0.0")
        k.control('{"path":"/*.zip","throttle":60000}')
        k.start_service()
        k.start()
        k.find_window()
        k.click_close()
        self.assertTrue(k.window_gone(5), "the window stayed after close")
        k.wait_exit(60)
        self.assertEqual(k.starts(), [])
        self.assert_product_untouched()

    def test_close_during_the_countdown_starts_nothing(self):
        k = self.k
        k.publish("2.0.0.0")
        k.hold_package()
        k.start_service()
        k.start()
        k.find_window()
        k.release_package()
        k.expect("countdown-3", countdown(3), hidden=True)
        k.click_close()
        k.wait_exit(40)
        self.assertEqual(k.starts(), [])
        self.assert_installed()

    def test_minimise_and_restore_during_the_download(self):
        k = self.k
        k.publish("2.0.0.0")
        k.control('{"path":"/*.zip","throttle":40000}')
        k.start_service()
        k.start()
        k.find_window()
        k.click_minimise()
        taskbar = [WINE_RUN, path("tests", "e2e", "taskbar.exe")]
        state = lambda: run(taskbar + ["state"]).stdout.decode().strip()
        self.assertTrue(poll(lambda: state() == "minimized", 10), "the window was not minimised")
        run(taskbar + ["restore"])
        self.assertTrue(poll(lambda: state() == "normal", 10), "the window was not restored")
        k.find_window(10)
        k.wait_exit(90)
        self.assertEqual(k.starts(), [k.launch(" -show -oemid:106  -shortcuts")])
        self.assert_installed()

    # --- packages that nothing vouches for ------------------------------------------

    def test_packages_are_verified_before_anything_uses_them(self):
        k = self.k
        signed = path("e2e-signed", "Kivrun.exe")
        key = path("e2e-keys", "release.pem")
        cases = [
            ("tampered", None, ["--tamper-package"], "The package does not match its published SHA-256 digest."),
            ("unverified", None, ["--no-digest"], "The package cannot be verified"),
            # With a build key the signed digest holds the package; a release
            # whose signature fails is refused before any download
            # (signed_release_e2e.py).
            ("tampered signed", signed, ["--key", key, "--tamper-package"],
             "The package does not match its signed SHA-256 digest."),
        ]
        k.start_service()
        for name, exe, extra, error in cases:
            with self.subTest(name):
                k.lines.clear()
                k.publish("2.0.0.0", extra)
                k.start(exe=exe or path("e2e", "Kivrun.exe"))
                k.find_window()
                poll(lambda: any(l.startswith("[Quarvo] DownloadScreen Error:") for l in k.debug()), 30)
                lines = [l for l in k.debug() if l.startswith("[Quarvo] DownloadScreen Error:")]
                self.assertTrue(lines and lines[0].split(":", 1)[1].startswith(error), k.lines)
                k.expect("refused-" + name.replace(" ", "-"), FAILED + lines[0].split(":", 1)[1], caption="重试")
                self.assertFalse(os.path.exists(os.path.join(k.folder, "QVOInstall.data")))
                k.click_close()
                k.wait_exit(40)
        self.assert_product_untouched()
        # A correctly signed package is installed by the build that holds the key.
        k.lines.clear()
        k.publish("2.0.0.0", ["--key", key])
        k.hold_package()
        k.start(exe=signed)
        k.find_window()
        k.release_package()
        k.expect("signed-countdown-3", countdown(3), hidden=True)
        k.wait_exit()
        self.assertIn("[Quarvo] GetLastestVersion OK:", k.debug())
        self.assertEqual(k.starts(), [k.launch(" -show -oemid:106  -shortcuts")])
        self.assert_installed()


class Checks:
    """The assertions the driver needs, outside a test case."""

    def fail(self, message):
        raise SystemExit("demo: " + message)

    def assertTrue(self, value, message=""):
        if not value:
            self.fail(message)


def demo(out):
    """The main job: one full update, with screenshots of each stage in <out>."""
    k = Kivrun(Checks(), "demo")
    k.shots = os.path.abspath(out)
    os.makedirs(k.shots, exist_ok=True)
    try:
        k.publish("2.0.0.0", more=many_files)
        size = os.path.getsize(k.package())
        k.control('{"path":"/*.zip","stall":6,"pieces":[%d],"chunk":%d,"gap":2}' % (size * 4 // 10, size))
        k.start_service()
        print("demo: product folder %s" % k.folder)
        print("demo: installed Quarvo.exe 1.0.0.0; the service offers 2.0.0.0")
        k.start(["/mode:fast"])
        k.find_window()
        k.expect("1-start", INITIAL_HINT, value=0, regions=("panel",))
        percent = (size * 4 // 10) * 100 // size
        k.expect("2-download", "升级中，请稍后...%d%%" % percent, value=percent)
        stages = [("3-installing", DOWNLOADED, "取消", False)]
        stages += [("4-countdown-%d" % n, countdown(n), "取消", True) for n in (3, 2, 1)]
        seen = k.watch(stages, INSTALL_TIMEOUT)
        if "3-installing" not in seen:
            print("demo: the installation was too quick to be photographed")
        k.wait_exit()
        with open(os.path.join(k.folder, "Quarvo.exe"), "rb") as a, \
                open(path("fixtures", "quarvo_2_0", "Quarvo.exe"), "rb") as b:
            version = "2.0.0.0" if a.read() == b.read() else "unchanged (1.0.0.0)"
        print("demo: Quarvo.exe is now %s" % version)
        print("demo: debug output:")
        for line in k.lines:
            print("   ", line)
        print("demo: the product was started with:")
        for line in k.starts():
            print("   ", line)
        print("demo: screenshots of each stage:")
        for name in sorted(os.listdir(k.shots)):
            if name[0].isdigit():
                print("   ", os.path.join(k.shots, name))
        return 0 if version == "2.0.0.0" and k.starts() else 1
    finally:
        k.cleanup()


class Session:
    """One Wine session for the whole run. Each time its last program ends,
    Wine shuts the desktop down; an updater started during that shutdown, or
    while the desktop is still coming up, cannot create its window. A program
    that joins the desktop, waits for its window and then waits the run out
    keeps one desktop up for the whole run; it starts only once a session that
    was ending (that of an earlier test) has gone. (In a lane of wine-lane.sh
    the session is held for the lane's whole life anyway.)"""

    def __enter__(self):
        run([os.path.join(ROOT, "tests", "tools", "wine-settle.sh"), path("tests", "e2e", "holdfile.exe")])
        anchor = path("e2e-runs", "session-%s.txt" % os.environ.get("KIVRUN_LANE", "main"))
        os.makedirs(os.path.dirname(anchor), exist_ok=True)
        open(anchor, "w").close()
        self.process = subprocess.Popen([WINE_RUN, path("tests", "e2e", "holdfile.exe"), "--share-read",
                                         "--desktop", winpath(anchor)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.process.stdout.readline().strip() != b"held":
            self.process.stdin.close()
            _, err = self.process.communicate(timeout=30)
            raise SystemExit("update_e2e: the Wine session did not start (status %s): %s" %
                             (self.process.returncode, err.decode("utf-8", "replace")))
        # Nothing reads its errors from here on: a full pipe must not block it.
        self.process.stderr.close()
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        self.process.wait(30)
        self.process.stdout.close()


def prepare():
    run([MAKE_PKI, path("e2e-pki")])
    addroot = path("tests", "tools", "addroot.exe")
    ca = winpath(path("e2e-pki", "ca.der"))
    if subprocess.run([WINE_RUN, addroot, "--check", ca], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        run([WINE_RUN, addroot, ca])


# --- lanes --------------------------------------------------------------------
#
# The updater asks fixed ports, so two runs of the service cannot share a
# network. wine-lane.sh gives a driver a lane of its own (network namespace,
# Wine prefix and server, X display) where it may, or else makes the drivers
# take turns. A driver that is given several lanes runs its cases in as many
# worker processes, one lane each, and hands each worker its next case as the
# one before ends, the longest first.

LANE = os.path.join(ROOT, "tests", "tools", "wine-lane.sh")


def lanes_apart():
    """True where wine-lane.sh can give each lane a network of its own."""
    return os.geteuid() == 0 and subprocess.run(["unshare", "-n", "true"], stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL).returncode == 0


class _Collect:
    """A unittest runner that only lists the cases it is given."""

    def __init__(self):
        self.ids = []

    def run(self, suite):
        def walk(s):
            for t in s:
                if isinstance(t, unittest.TestSuite):
                    walk(t)
                else:
                    self.ids.append(t.id())
        walk(suite)
        return unittest.TestResult()


def _cases(rest):
    """The ids of the cases that the unittest options select, in file order."""
    collect = _Collect()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False, testRunner=collect)
    return collect.ids


def _worker():
    """Runs the cases named on stdin, one a line, in this process's lane; for
    each, one JSON line on the original stdout: id, ok, seconds and the
    runner's report. Anything the cases print goes to stderr."""
    replies = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    with Session():
        prepare()
        Screen.warm()
        for line in sys.stdin:
            case = line.strip()
            report = io.StringIO()
            start = time.monotonic()
            suite = unittest.defaultTestLoader.loadTestsFromName(case.split(".", 1)[1], sys.modules["__main__"])
            result = unittest.TextTestRunner(stream=report, verbosity=2).run(suite)
            replies.write(json.dumps({"id": case, "ok": result.wasSuccessful(), "seconds": time.monotonic() - start,
                                      "report": report.getvalue()}) + "\n")
            replies.flush()
    return 0


def _in_lanes(name, rest, count, costs):
    """Runs the selected cases in `count` workers of their own lanes."""
    queue = sorted(_cases(rest), key=lambda case: -costs.get(case.rsplit(".", 1)[1], 0))
    count = max(1, min(count, len(queue)))
    lock = threading.Lock()
    results = []
    start = time.monotonic()
    logs = [path("e2e-runs", "%s-lane%d.log" % (name, n)) for n in range(count)]
    os.makedirs(path("e2e-runs"), exist_ok=True)

    def work(n):
        with open(logs[n], "wb") as log:
            worker = subprocess.Popen([LANE, BUILD, "%s-%d" % (name, n), sys.executable] + sys.argv + ["--worker"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
            while True:
                with lock:
                    if not queue:
                        break
                    case = queue.pop(0)
                worker.stdin.write((case + "\n").encode())
                worker.stdin.flush()
                line = worker.stdout.readline()
                if not line:
                    with lock:
                        results.append({"id": case, "ok": False, "seconds": 0,
                                        "report": "the worker of lane %d ended (see %s)\n" % (n, logs[n])})
                    break
                reply = json.loads(line)
                with lock:
                    results.append(reply)
                    print("%s ... %s (%.1f s, lane %d)" % (case, "ok" if reply["ok"] else "FAILED",
                                                           reply["seconds"], n), flush=True)
            worker.stdin.close()
            worker.wait()
            worker.stdout.close()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = [r for r in results if not r["ok"]]
    for r in failed:
        print("=" * 70 + "\n" + r["report"], flush=True)
    ran = len(results)
    print("Ran %d cases in %d lanes in %.1f s: %s" % (ran, count, time.monotonic() - start,
                                                     "FAILED (%d)" % len(failed) if failed else "OK"))
    if queue:
        print("not run: %s" % ", ".join(queue))
    return 0 if not failed and not queue else 1


def run_suite(build, rest, demo_out=None, lanes=1, costs=None):
    """Runs the test cases of the calling driver (or the demo) against a build
    tree, in one Wine session per lane; 77 (skipped) without an X display.
    lanes: how many cases may run at once where lanes can be kept apart;
    costs: each case's rough seconds, so that the longest start first."""
    global BUILD
    BUILD = os.path.abspath(build)
    if not os.environ.get("DISPLAY"):
        print("SKIPPED: no DISPLAY; the end-to-end tests need an X display (scripts/test.sh starts Xvfb)")
        return 77
    if demo_out:
        with Session():
            prepare()
            return demo(demo_out)
    # A lane's folder is made afresh by name: two tests that run one driver
    # with different cases at the same time each name their own.
    name = os.environ.get("KIVRUN_LANE_NAME") or os.path.splitext(os.path.basename(sys.argv[0]))[0]
    if "--worker" in rest:
        return _worker()
    if not os.environ.get("KIVRUN_LANE"):
        if lanes > 1 and lanes_apart():
            return _in_lanes(name, rest, lanes, costs or {})
        sys.stdout.flush()
        return subprocess.call([LANE, BUILD, name, sys.executable] + sys.argv)
    with Session():
        prepare()
        Screen.warm()
        program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
        return 0 if program.result.wasSuccessful() else 1


# Rough seconds of each case alone on a loaded machine, for the order in
# which lanes take them: the longest first, so that none starts last.
COSTS = {
    "test_update_road_installs_counts_down_and_restarts": 74,
    "test_packages_are_verified_before_anything_uses_them": 47,
    "test_three_releases_in_a_row_with_read_only_and_boundary_files": 41,
    "test_untrusted_certificates_fail_every_attempt": 40,
    "test_a_busy_product_file_rolls_the_installation_back": 21,
    "test_progress_is_shown_while_the_package_arrives": 21,
    "test_planted_libraries_never_load_and_the_update_completes": 21,
    "test_an_update_that_replaces_the_running_updater": 19,
    "test_a_planted_tls_library_held_open_is_never_loaded": 18,
    "test_a_package_that_cannot_be_extracted": 18,
    "test_close_during_the_countdown_starts_nothing": 18,
    "test_cancel_during_the_download_then_close": 17,
    "test_minimise_and_restore_during_the_download": 16,
    "test_failed_download_then_retry": 13,
    "test_unreachable_service_tries_three_times_two_seconds_apart": 13,
    "test_close_during_the_download_installs_nothing": 13,
    "test_an_update_without_a_window_to_show_it_starts_the_installed_version": 10,
    "test_no_update_when_the_installed_version_is_current": 6,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--demo", metavar="OUTDIR")
    parser.add_argument("--lanes", type=int, default=1,
                        help="cases run at once, each in a lane of its own, where lanes can be kept apart")
    args, rest = parser.parse_known_args()
    return run_suite(args.build, rest, args.demo, args.lanes, COSTS)


if __name__ == "__main__":
    sys.exit(main())
