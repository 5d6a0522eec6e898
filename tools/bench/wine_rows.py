#!/usr/bin/env python3
"""The Wine rows of the benchmarks: start-up, the window during a download, a
whole update.

    wine_rows.py --build <win64 build tree> [--quick] [--runs N]

Prints one JSON document on stdout, {"rows": [...]}, each row with the fields
of tools/bench/run's table; progress goes to stderr. Builds what it needs in
the tree (the measuring build e2e-marks/Kivrun.exe and the helpers of
tools/bench/win), starts a private Xvfb when DISPLAY is unset, and runs itself
in a network namespace of its own, since the local update service takes the
fixed ports 1011 and 1012.

Every time is read from one clock, Windows' performance counter, which the
launcher (before CreateProcess), the measuring build (at each stage, into
Kivrun.marks.txt) and the product (its first act, into Quarvo.stamps.txt)
read alike.

  start-up       Kivrun.exe (the e2e build, update host localhost) with no
                 update due, against StartQuarvo.exe, which starts the same
                 product at once; paired runs, alternating which goes first.
                 The shares come from runs of the measuring build.
  window         bench_probe.exe sends the window a message every millisecond
                 during a whole update and times each round trip: the longest
                 one during the download bounds the longest main-thread step.
                 The cost of one progress step: scene_window_demo --flood.
  whole update   the same runs, from the launcher's counter to the restarted
                 product's, less the fixed 3-second countdown, by stage.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True
import update_e2e as e2e  # noqa: E402
from download_memory import resident_kib  # noqa: E402

WINESERVER = "/usr/lib/wine/wineserver"
COUNTDOWN_S = 3.0
NETNS_MARK = "KIVRUN_BENCH_NETNS"


def say(text):
    print("wine_rows: " + text, file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else None


# --- the tree and the display ------------------------------------------------------


def build(tree):
    targets = ["kivrun_bench_wine", "KivrunLocal", "quarvo_1_0", "holdfile", "addroot", "scene_window_demo"]
    say("building " + " ".join(targets))
    r = subprocess.run(["cmake", "--build", tree, "-j2", "--target"] + targets, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout[-4000:])
        raise SystemExit("wine_rows: the build failed")


def start_xvfb():
    """A private display when none is set; returns its process or None."""
    if os.environ.get("DISPLAY"):
        return None
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        raise SystemExit("wine_rows: Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number
    return xvfb


# --- the service and the folders ---------------------------------------------------


class Service:
    def __init__(self, base):
        self.base = base
        self.svc = os.path.join(base, "svc")
        self.up = False

    def publish(self, release, version):
        shutil.rmtree(self.svc, ignore_errors=True)
        os.makedirs(self.svc)
        e2e.run([e2e.PUBLISH, "--product", release, "--version", version, "--service-dir", self.svc, "--https",
                 "--note", "bench"])

    def start(self):
        log = os.path.join(self.base, "service.log")
        r = subprocess.run([sys.executable, e2e.SERVICE, "start", "--dir", self.svc, "--pki", e2e.path("e2e-pki"),
                            "--identity", "localhost", "--https-port", "1011", "--http-port", "1012", "--lifetime",
                            "3600", "--pid-file", os.path.join(self.base, "service.pid"), "--log", log],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise SystemExit("wine_rows: the update service did not start; see " + log)
        self.up = True

    def stop(self):
        if self.up:
            subprocess.run([sys.executable, e2e.SERVICE, "stop", "--pid-file", os.path.join(self.base, "service.pid")],
                           stdout=subprocess.DEVNULL)
            self.up = False


def bench_path(*parts):
    return e2e.path("tools", "bench", "win", *parts)


def launch(program, args=(), timeout=600):
    """Runs program through bench_launch; returns (start tick, frequency)."""
    # Into a file, not a pipe: a program that Wine starts on the way (the
    # desktop's explorer.exe) inherits the output and would hold a pipe open.
    out = os.path.join(os.path.dirname(os.path.dirname(program)), "launch.txt")
    with open(out, "w") as f:
        subprocess.run([e2e.WINE_RUN, bench_path("bench_launch.exe"), e2e.winpath(program)] + list(args), stdout=f,
                       stderr=subprocess.STDOUT, timeout=timeout, env=e2e.wine_env())
    with open(out) as f:
        text = f.read()
    fields = dict(line.split(" ", 1) for line in text.splitlines() if " " in line)
    if "start" not in fields:
        raise SystemExit("wine_rows: bench_launch failed: " + text)
    return int(fields["start"]), int(fields["frequency"])


def stamps(folder, count, timeout=30):
    """The product's start ticks, once it has recorded `count` starts."""
    log = os.path.join(folder, "Quarvo.stamps.txt")

    def read():
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [int(l) for l in f.read().split()]

    values = e2e.poll(lambda: len(read()) >= count and read(), timeout, 0.01)
    if not values:
        raise SystemExit("wine_rows: the product never recorded its start in " + folder)
    return values


def marks(folder):
    """The measuring build's marks of its last run: [(tick, stage)]."""
    with open(os.path.join(folder, "Kivrun.marks.txt")) as f:
        pairs = [line.split(" ", 1) for line in f.read().splitlines() if line]
    last = max(i for i, (_, stage) in enumerate(pairs) if stage == "entry")
    return [(int(t), s) for t, s in pairs[last:]]


def first(pairs, stage, after=0):
    for tick, name in pairs:
        if name == stage and tick >= after:
            return tick
    raise SystemExit("wine_rows: no mark %r after %d in %s" % (stage, after, pairs))


def product_folder(base, kivrun, product):
    # The programs of an earlier run end first: a run begun while Wine takes
    # their desktop down could not make its window.
    e2e.poll(lambda: not e2e.xwindow.processes_in(e2e.winpath(os.path.join(base, "Quarvo"))), 30)
    shutil.rmtree(base, ignore_errors=True)
    folder = os.path.join(base, "Quarvo")
    os.makedirs(folder)
    shutil.copy(kivrun, os.path.join(folder, "Kivrun.exe"))
    shutil.copy(product, os.path.join(folder, "Quarvo.exe"))
    return folder


# --- start-up ----------------------------------------------------------------------


def startup_row(work, runs):
    say("start-up: %d paired runs" % runs)
    base = os.path.join(work, "startup")
    service = Service(base)
    os.makedirs(base, exist_ok=True)
    release = os.path.join(base, "release")
    shutil.rmtree(release, ignore_errors=True)
    os.makedirs(release)
    shutil.copy(bench_path("product", "Quarvo.exe"), release)
    service.publish(release, "2.0.0.0")  # the installed version: no update is due
    service.start()
    try:
        folder = product_folder(os.path.join(base, "run"), e2e.path("e2e", "Kivrun.exe"),
                                bench_path("product", "Quarvo.exe"))
        shutil.copy(bench_path("StartQuarvo.exe"), folder)
        marked = product_folder(os.path.join(base, "marked"), e2e.path("e2e-marks", "Kivrun.exe"),
                                bench_path("product", "Quarvo.exe"))
        ours, floor, shares = [], [], {}
        seen = {folder: 0, marked: 0}

        def one(program, into):
            start, frequency = launch(program)
            seen[os.path.dirname(program)] += 1
            stamp = stamps(os.path.dirname(program), seen[os.path.dirname(program)])[-1]
            seconds = (stamp - start) / frequency
            if into is not None:
                into.append(seconds)
            return start, stamp, frequency

        # One of each first: the first start of a program pays for Wine's
        # own caches, which neither side should carry.
        one(os.path.join(folder, "StartQuarvo.exe"), None)
        one(os.path.join(folder, "Kivrun.exe"), None)
        for i in range(runs):
            pair = [(os.path.join(folder, "StartQuarvo.exe"), floor), (os.path.join(folder, "Kivrun.exe"), ours)]
            for program, into in (pair if i % 2 == 0 else pair[::-1]):
                one(program, into)
            start, stamp, frequency = one(os.path.join(marked, "Kivrun.exe"), None)
            for name, ms in startup_shares(marks(marked), start, stamp, frequency).items():
                shares.setdefault(name, []).append(ms)
            say("start-up run %d: Kivrun.exe %.0f ms, StartQuarvo.exe %.0f ms" % (i + 1, ours[-1] * 1e3,
                                                                                   floor[-1] * 1e3))
    finally:
        service.stop()
    o, t = median(ours), median(floor)
    detail = "; ".join("%s %.1f ms" % (name, median(values)) for name, values in shares.items())
    return {"row": "Start-up without an update (Wine)", "ours": o, "theirs": t, "ratio": o / t,
            "ours_peak_mib": None, "theirs_peak_mib": None, "target": "<= 1.3x the minimal program",
            "met": o / t <= 1.3,
            "detail": "medians of %d paired runs; the measuring build's stages: %s" % (runs, detail)}


def startup_shares(pairs, start, stamp, frequency):
    """Milliseconds of each stage of a start without an update."""
    ms = lambda a, b: (b - a) * 1000.0 / frequency
    at = {name: first(pairs, name) for name in ("entry", "scheduler", "form", "tls-libraries", "tls-load", "route", "connect",
                                                "handshake", "trust", "trusted", "request", "answered",
                                                "product-start")}
    return {
        "process start to entry": ms(start, at["entry"]),
        "the network and the scheduler (its message window)": ms(at["entry"], at["scheduler"]),
        "the window (made hidden)": ms(at["scheduler"], at["form"]),
        "recovery, own name, command line": ms(at["form"], at["tls-libraries"]),
        "writing the two TLS libraries": ms(at["tls-libraries"], at["tls-load"]),
        "loading them": ms(at["tls-load"], at["route"]),
        "proxy settings": ms(at["route"], at["connect"]),
        "connect": ms(at["connect"], at["handshake"]),
        "handshake": ms(at["handshake"], at["request"]) - ms(at["trust"], at["trusted"]),
        "building trust": ms(at["trust"], at["trusted"]),
        "request": ms(at["request"], at["answered"]),
        "version check": ms(at["answered"], at["product-start"]),
        "product's process start": ms(at["product-start"], stamp),
        "total": ms(start, stamp),
    }


# --- a whole update, and the window during its download ----------------------------


def make_release(work, megabytes):
    """The new version: the stamping product and `megabytes` files of 1 MiB of
    incompressible bytes from a fixed seed. Made once per size."""
    release = os.path.join(work, "release-%d" % megabytes)
    done = os.path.join(work, "release-%d.done" % megabytes)
    if os.path.exists(done):
        return release
    say("making a release of %d MiB" % megabytes)
    shutil.rmtree(release, ignore_errors=True)
    os.makedirs(os.path.join(release, "data"))
    shutil.copy(bench_path("product", "Quarvo.exe"), release)
    rng = random.Random(15)
    for i in range(megabytes):
        with open(os.path.join(release, "data", "part%04d.bin" % i), "wb") as f:
            f.write(rng.randbytes(1 << 20))
    open(done, "w").close()
    return release


def update_runs(work, runs, megabytes):
    release = make_release(work, megabytes)
    base = os.path.join(work, "update")
    service = Service(base)
    os.makedirs(base, exist_ok=True)
    say("publishing the %d MiB release" % megabytes)
    service.publish(release, "2.0.0.0")
    package = [os.path.join(service.svc, n) for n in os.listdir(service.svc) if n.endswith(".zip")][0]
    package_mib = os.path.getsize(package) / 2**20
    service.start()
    results, failed = [], []
    try:
        for i in range(runs):
            folder = product_folder(os.path.join(base, "run"), e2e.path("e2e-marks", "Kivrun.exe"),
                                    e2e.path("fixtures", "quarvo_1_0", "Quarvo.exe"))
            probe_out = open(os.path.join(base, "probe.txt"), "w+")
            probe = subprocess.Popen([e2e.WINE_RUN, bench_path("bench_probe.exe"), "120000"], stdout=probe_out,
                                     stderr=subprocess.DEVNULL, env=e2e.wine_env())
            peak = [0]
            stop = threading.Event()

            def sample():
                pid = None
                while not stop.is_set():
                    if pid is None:
                        found = subprocess.run(["pgrep", "-f", r"^Z:[^ ]*update\\run\\Quarvo\\Kivrun.exe"],
                                               stdout=subprocess.PIPE, text=True).stdout.split()
                        pid = int(found[0]) if found else None
                    if pid is not None:
                        peak[0] = max(peak[0], resident_kib(pid))
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                start, frequency = launch(os.path.join(folder, "Kivrun.exe"), timeout=900)
            finally:
                stop.set()
                sampler.join()
            pairs = marks(folder)
            if not any(stage == "downloaded" for _, stage in pairs):
                # Kivrun.exe ended without downloading (it started the
                # installed version). Counted, and left out of the medians.
                say("update run %d: no update took place; left out" % (i + 1))
                failed.append(i + 1)
                probe.kill()
                probe.wait()
                probe_out.close()
                continue
            stamp = stamps(folder, 1)[-1]
            try:
                probe.wait(timeout=60)
            except subprocess.TimeoutExpired:
                probe.kill()
                probe.wait()
            probe_out.seek(0)
            probed = probe_out.read()
            probe_out.close()
            result = update_stages(pairs, start, stamp, frequency)
            result["steps"] = probe_steps(probed, frequency, result["window"])
            result["peak_mib"] = peak[0] / 1024
            results.append(result)
            say("update run %d: %.2f s less the countdown; longest main-thread step during the download %.1f ms"
                % (i + 1, result["total"], result["steps"]["download"] * 1e3))
    finally:
        service.stop()
    if not results:
        raise SystemExit("wine_rows: no update run completed")
    return results, package_mib, failed


def update_stages(pairs, start, stamp, frequency):
    s = lambda a, b: (b - a) / frequency
    answered = first(pairs, "answered")
    at = {name: first(pairs, name, answered) for name in ("tls-load", "downloaded", "verified", "journal",
                                                           "extracted", "committed", "installed", "product-start")}
    stages = {
        "start-up and query": s(start, answered),
        "version check": s(answered, at["tls-load"]),
        "download": s(at["tls-load"], at["downloaded"]),
        "verification": s(at["downloaded"], at["verified"]),
        "extraction": s(at["verified"], at["extracted"]),
        "moves": s(at["extracted"], at["committed"]),
        "clean-up": s(at["committed"], at["installed"]),
        "countdown past its 3 s": s(at["installed"], at["product-start"]) - COUNTDOWN_S,
        "product's process start": s(at["product-start"], stamp),
    }
    return {"stages": stages, "total": s(start, stamp) - COUNTDOWN_S,
            "window": (at["tls-load"], at["downloaded"])}


def probe_steps(output, frequency, download):
    """The longest round trip that began during the download, and overall."""
    longest = {"download": 0.0, "whole": 0.0, "over16": 0}
    probes = 0
    for line in output.splitlines():
        fields = line.split()
        if fields[:1] == ["slow"]:
            tick, seconds = int(fields[1]), int(fields[2]) / 1e6
            longest["whole"] = max(longest["whole"], seconds)
            if download[0] <= tick <= download[1]:
                longest["download"] = max(longest["download"], seconds)
                longest["over16"] += seconds > 0.016
        elif fields[:1] == ["probes"]:
            probes = int(fields[1])
            longest["whole"] = max(longest["whole"], int(fields[3]) / 1e6)
    if probes == 0:
        raise SystemExit("wine_rows: the probe never reached the window")
    longest["probes"] = probes
    return longest


def progress_step(steps):
    """Microseconds of one progress step on the real window, from the demo's flood."""
    out = e2e.path("bench-wine", "flood.txt")
    with open(out, "w") as f:
        demo = subprocess.Popen([e2e.WINE_RUN, e2e.path("tests", "scene", "scene_window_demo.exe"), "--flood",
                                 str(steps)], stdout=f, stderr=subprocess.DEVNULL, env=e2e.wine_env())
    try:
        e2e.poll(lambda: "flood:" in open(out).read() or demo.poll() is not None, 120)
    finally:
        demo.kill()
        demo.wait()
    with open(out) as f:
        line = next((l for l in f if l.startswith("flood:")), "")
    # "flood: <n> steps in <us> us (<each> us each)"
    if not line.startswith("flood:"):
        raise SystemExit("wine_rows: the flood demo printed %r" % line)
    return float(line.split("(")[1].split()[0]) / 1e6


def update_rows(work, runs, megabytes):
    say("whole update of %d MiB: %d runs" % (megabytes, runs))
    results, package_mib, failed = update_runs(work, runs, megabytes)
    left_out = "; runs left out (Kivrun.exe ended without an update): %s" % failed if failed else ""
    size = "%d MiB" % megabytes
    totals = [r["total"] for r in results]
    stage_medians = {name: median([r["stages"][name] for r in results]) for name in results[0]["stages"]}
    total = median(totals)
    checked = [r["stages"]["verification"] + r["stages"]["moves"] + r["stages"]["clean-up"] for r in results]
    share = median([c / t for c, t in zip(checked, totals)])
    breakdown = "; ".join("%s %.2f s (%.1f%%)" % (n, v, 100 * v / total) for n, v in stage_medians.items())
    steps = [r["steps"] for r in results]
    longest = median([s["download"] for s in steps])
    per_step = median([progress_step(5000) for _ in range(3)])
    pieces = int(package_mib * 2**20 // 32768)
    return [
        {"row": "Longest main-thread step during a %s download (Wine)" % size, "ours": longest, "theirs": None,
         "ratio": None, "ours_peak_mib": median([r["peak_mib"] for r in results]), "theirs_peak_mib": None,
         "target": "<= 16 ms", "met": longest <= 0.016,
         "detail": "median of %d runs of the longest round trip of a message to the window during the download "
                   "(largest %.1f ms; round trips over 16 ms per download: %s; longest in the whole update %.1f ms; "
                   "%d probes a run); peak resident memory of Kivrun.exe"
                   % (len(steps), 1e3 * max(s["download"] for s in steps),
                      ", ".join(str(s["over16"]) for s in steps), 1e3 * median([s["whole"] for s in steps]),
                      median([s["probes"] for s in steps]))},
        {"row": "One progress step on the window (Wine)", "ours": per_step, "theirs": None, "ratio": None,
         "ours_peak_mib": None, "theirs_peak_mib": None, "target": None, "met": None,
         "detail": "scene_window_demo --flood 5000, median of 3: bar and status text, repaints included; a %.0f MiB "
                   "package posts %d steps (one per 32 KiB piece), %.2f s of main-thread time in all"
                   % (package_mib, pieces, pieces * per_step)},
        {"row": "Whole update of a %s package (Wine)" % size, "ours": total, "theirs": None, "ratio": None,
         "ours_peak_mib": None, "theirs_peak_mib": None,
         "target": "verification + moves + clean-up < 10% of the total", "met": share < 0.10,
         "detail": "median of %d runs, package %.1f MiB over https, from the start of Kivrun.exe to the product "
                   "restarted, less the 3 s countdown; verification + moves + clean-up %.1f%%; %s%s"
                   % (len(results), package_mib, 100 * share, breakdown, left_out)},
    ]


# --- main --------------------------------------------------------------------------


def in_own_namespace():
    """Re-runs this script in a network namespace of its own, unless it is in one."""
    if os.environ.get(NETNS_MARK):
        return None
    env = dict(os.environ, **{NETNS_MARK: "1"})
    command = "ip link set lo up && exec \"$0\" \"$@\""
    return subprocess.run(["unshare", "-n", "sh", "-c", command, sys.executable] + sys.argv, env=env).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--quick", action="store_true", help="small sizes, 3 runs")
    parser.add_argument("--runs", type=int, help="paired runs of each row (default 5; 3 with --quick)")
    parser.add_argument("--megabytes", type=int, help="size of the update (default 256; 32 with --quick)")
    parser.add_argument("--only", choices=("startup", "update"), help="one group of rows")
    args = parser.parse_args()
    tree = os.path.abspath(args.build)
    code = in_own_namespace()
    if code is not None:
        return code
    runs = args.runs or (3 if args.quick else 5)
    megabytes = args.megabytes or (32 if args.quick else 256)
    e2e.BUILD = tree
    build(tree)
    os.environ["WINEPREFIX"] = os.path.join(tree, "wineprefix")
    # A wineserver of this prefix from outside the namespace would open the
    # sockets there, where the service is not.
    subprocess.run([WINESERVER, "-k"], stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], stderr=subprocess.DEVNULL)
    subprocess.run([os.path.join(ROOT, "tests", "tools", "wine-prefix.sh"), os.environ["WINEPREFIX"]], check=True,
                   stdout=subprocess.DEVNULL)
    work = os.path.join(tree, "bench-wine")
    os.makedirs(work, exist_ok=True)
    xvfb = start_xvfb()
    try:
        with e2e.Session():
            e2e.prepare()
            # The update runs go first: after the start-up runs, a Kivrun.exe
            # that bench_launch starts in the same session has been seen to
            # fail to make its window (not understood yet; see the report).
            rows = [startup_row(work, runs)] if args.only != "update" else []
            rows += update_rows(work, runs, megabytes) if args.only != "startup" else []
    finally:
        subprocess.run([WINESERVER, "-k"], stderr=subprocess.DEVNULL)
        if xvfb:
            xvfb.kill()
            xvfb.wait()
    json.dump({"rows": rows}, sys.stdout, indent=1, ensure_ascii=False)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
