#!/usr/bin/env python3
"""A killed updater never leaves a broken product: the real Kivrun.exe under Wine.

    journal_e2e.py --build <win64 build tree> [--kill-rounds N] [--seed S] [unittest options]

The fault-injection build of Kivrun.exe (<build>/e2e-faults/) ends itself on
the spot, as a kill would, at the step of the installation or of the recovery
that KIVRUN_FAULT_STOP names; it writes each step it passes to the debug
output. For every stop, the next start recovers the product folder to exactly
one version (compared file by file with the old or the new release, with no
backup, staging file, package or journal left); after a stop before, amid
and after the moves, the update road then completes. A large installation is also killed from outside at random moments,
again and again.

Uses the driver of update_e2e.py (service, publishing, program runs). Exits 77
(skipped) without an X display.
"""

import argparse
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_e2e as e2e  # noqa: E402

FAULT_STOPPED = 70  # the exit code of a fault stop
# Written by every start, the same bytes each time, or by the sample product.
VOLATILE = {"Quarvo.starts.txt", "libeay32.dll", "ssleay32.dll"}
KILL_ROUNDS = 4
SEED = None


def snapshot(folder):
    """The folder as {relative path: digest or "<folder>"}, without the files
    every start writes. The staging tree's folders are left out; its files are
    not, so a staging file left behind shows."""
    tree = {}
    for root, dirs, files in os.walk(folder):
        rel = os.path.relpath(root, folder)
        for d in dirs:
            name = os.path.normpath(os.path.join(rel, d)).replace(os.sep, "/")
            if name != "install" and not name.startswith("install/"):
                tree[name] = "<folder>"
        for f in files:
            name = os.path.normpath(os.path.join(rel, f)).replace(os.sep, "/")
            if name in VOLATILE:
                continue
            with open(os.path.join(root, f), "rb") as fh:
                tree[name] = hashlib.sha256(fh.read()).hexdigest()
    return tree


def end_programs_of(folder):
    """Ends every process still running a program of `folder`; returns how many
    there were. A round that ends as the updater starts the product can leave
    the product's process behind: on a loaded machine one sat there, idle,
    until the test ended. A product that runs holds its image, so that image's
    backup cannot be deleted, and the folder would never again be exactly one
    version."""
    # A program that Wine started itself shows its Windows path, one started
    # from Linux the path it was given.
    needles = [(e2e.winpath(folder) + "\\").lower().encode(), (os.path.abspath(folder) + "/").lower().encode()]
    strays = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().lower()
            if any(n in cmdline for n in needles):
                os.kill(int(pid), signal.SIGKILL)
                strays.append(pid)
        except OSError:
            pass  # ended meanwhile

    def gone(pid):
        try:
            with open("/proc/%s/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except OSError:
            return True

    if not e2e.poll(lambda: all(gone(pid) for pid in strays), 30):
        raise AssertionError("a program of %s outlived SIGKILL" % folder)
    return len(strays)


def differences(actual, expected):
    lines = []
    for name in sorted(set(actual) | set(expected)):
        if actual.get(name) != expected.get(name):
            lines.append("  %s: %s, expected %s" % (name, "present" if name in actual else "missing",
                                                    "present" if name in expected else "missing")
                         if (name in actual) != (name in expected) else "  %s: other content" % name)
    return "\n".join(lines)


class Run:
    """One product folder with the fault-injection build, a release of the
    sample product on the local service, and the two versions to compare with."""

    def __init__(self, test, name, more=None, new_kivrun=None):
        self.k = e2e.Kivrun(test, name)
        self.test = test
        with open(e2e.path("e2e-faults", "Kivrun.exe"), "rb") as f:
            self.kivrun = f.read()
        with open(os.path.join(self.k.folder, "Kivrun.exe"), "wb") as f:
            f.write(self.kivrun)
        files = {}
        if new_kivrun is not None:
            newer = os.path.join(self.k.base, "Kivrun-new.exe")
            with open(newer, "wb") as f:
                f.write(new_kivrun)
            files["Kivrun.exe"] = newer
        release = self.k.publish("2.0.0.0", files=files, more=more)
        self.old = snapshot(self.k.folder)
        self.new = dict(self.old)
        self.new.update(snapshot(release))
        self.k.start_service()

    def offer(self, version):
        """What the service's reply offers from now on."""
        reply = os.path.join(self.k.svc, "reply.json")
        with open(reply, encoding="utf-8") as f:
            doc = json.load(f)
        doc["Data"]["LatestVersion"] = version
        with open(reply, "w", encoding="utf-8") as f:
            json.dump(doc, f)

    def start(self, stop=None, timeout=180):
        """Runs Kivrun.exe to its end; returns its exit code and debug lines."""
        k = self.k
        k.lines.clear()
        env_stop = {"KIVRUN_FAULT_STOP": stop} if stop else {}
        old_env = {name: os.environ.get(name) for name in env_stop}
        os.environ.update(env_stop)
        try:
            k.start()
        finally:
            for name, value in old_env.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        k.wait_exit(timeout)
        return k.process.returncode, k.debug()

    def stop_at(self, stop):
        code, lines = self.start(stop)
        self.test.assertEqual(code, FAULT_STOPPED, "never reached %s:\n%s" % (stop, "\n".join(lines)))
        self.test.assertIn("[Quarvo] Fault stop:" + stop, lines)
        return lines

    def recover(self):
        """A start that ends right after its recovery; returns its debug lines."""
        return self.stop_at("recovered")

    def assert_version(self, expected, what):
        actual = snapshot(self.k.folder)
        self.test.assertTrue(actual == expected, "the folder is not exactly the %s version:\n%s" % (
            what, differences(actual, expected)))

    def complete_road(self):
        """The update road from here on installs the new version, cleanly."""
        self.offer("2.0.0.0")
        code, lines = self.start()
        self.test.assertEqual(code, 0, "\n".join(lines))
        self.assert_version(self.new, "new")

    def close(self):
        self.k.cleanup()


def steps_of(lines):
    return [l.split(":", 1)[1] for l in lines if l.startswith("[Quarvo] Step:") or l.startswith("[Quarvo] Fault stop:")]


class Journal(unittest.TestCase):
    def setUp(self):
        self.runs = []

    def tearDown(self):
        for r in self.runs:
            r.close()

    def make(self, name, **kw):
        # One service at a time: the ports are fixed.
        for r in self.runs:
            r.close()
        self.runs.clear()
        r = Run(self, name, **kw)
        self.runs.append(r)
        return r

    def test_every_stop_of_an_installation_recovers_to_one_version(self):
        # A first run stops once every file is in place; its steps give the
        # order in which the installation moves the files.
        first = self.make("stops-committed")
        lines = first.stop_at("committed")
        moves = [s for s in steps_of(lines) if s.startswith(("aside:", "placed:"))]
        self.assertEqual(len([s for s in moves if s.startswith("placed:")]), 3, lines)
        stops = ["committed", "journal", "extracted", "planned"] + moves + ["package-deleted", "staging-emptied",
                                                                            "backups-deleted"]
        road_after = {"journal", moves[len(moves) // 2], "committed"}
        for stop in stops:
            with self.subTest(stop=stop):
                started = time.monotonic()
                r = first if stop == "committed" else self.make("stops-" + stop.replace(":", "-").replace("\\", "-"))
                if r is not first:
                    r.stop_at(stop)
                done = stop in ("committed", "package-deleted", "staging-emptied", "backups-deleted")
                # The next start only recovers.
                r.recover()
                r.assert_version(r.new if done else r.old, "new" if done else "old")
                # The folder is then exactly one version, snapshot and all, so
                # the road from it is the road from any such folder: taken after
                # a stop of each kind (before the moves, amid them, after them),
                # which keeps the test within its time.
                if stop in road_after:
                    r.complete_road()
                print("  stop %s: %.1f s" % (stop, time.monotonic() - started), file=sys.stderr)

    def test_a_stop_during_a_rollback_or_a_recovery_recovers_all_the_same(self):
        # The plan's order, from a run that goes to the end of its moves.
        probe = self.make("stop-order")
        order = [s.split(":", 1)[1] for s in steps_of(probe.stop_at("committed")) if s.startswith("placed:")]
        originals = [f for f in order if f in ("Quarvo.exe", "readme.txt")]
        # A product file that another process holds cannot be moved aside: the
        # installation rolls back, and is stopped at its first restore.
        held = originals[-1]
        before = order[:order.index(held)]
        self.assertTrue(before, order)
        started = time.monotonic()
        r = self.make("stop-in-rollback")
        hold = subprocess.Popen([e2e.WINE_RUN, e2e.path("tests", "e2e", "holdfile.exe"),
                                 e2e.winpath(os.path.join(r.k.folder, *held.split("\\")))],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(hold.stdout.readline().strip(), b"held")
            r.stop_at("restored:" + before[-1])
        finally:
            hold.stdin.close()
            hold.wait(30)
            hold.stdout.close()
        r.offer("1.0.0.0")
        r.recover()
        r.assert_version(r.old, "old")
        r.complete_road()

        print("  stop in the rollback: %.1f s" % (time.monotonic() - started), file=sys.stderr)

        # Stopped after its last move, then its recovery stopped after the
        # first file it restored, then recovered for good.
        started = time.monotonic()
        c = self.make("stop-in-recovery")
        c.stop_at("placed:" + order[-1])
        c.offer("1.0.0.0")
        c.stop_at("restored:" + order[-1])
        c.recover()
        c.assert_version(c.old, "old")
        c.complete_road()
        print("  stop in the recovery: %.1f s" % (time.monotonic() - started), file=sys.stderr)

    def test_a_half_replaced_updater_repairs_the_product(self):
        # The release carries a new Kivrun.exe: the fault build with bytes of
        # its own after the image, which the loader ignores.
        with open(e2e.path("e2e-faults", "Kivrun.exe"), "rb") as f:
            newer = f.read() + b"\0new updater\0"
        r = self.make("new-updater", new_kivrun=newer)
        lines = r.stop_at("placed:Kivrun.exe")
        self.assertIn("placed:Kivrun.exe", steps_of(lines))
        # Kivrun.exe is the new one now, and it runs the recovery: its own image
        # can only give up its name, which the next installation sweeps away.
        r.offer("1.0.0.0")
        r.recover()
        expected = dict(r.old)
        if os.path.exists(os.path.join(r.k.folder, "Kivrun.exe.discarded.sutmp")):
            expected["Kivrun.exe.discarded.sutmp"] = hashlib.sha256(newer).hexdigest()
        r.assert_version(expected, "old")
        r.offer("2.0.0.0")
        code, lines = r.start()
        self.assertEqual(code, 0, "\n".join(lines))
        # The old updater ran this installation: its own image waits, as a
        # backup, for a later one.
        expected = dict(r.new)
        expected["Kivrun.exe.sutmp"] = hashlib.sha256(r.kivrun).hexdigest()
        r.assert_version(expected, "new")

    def test_a_large_installation_killed_at_random_moments(self):
        started = time.monotonic()
        rng = random.Random(SEED)
        print("\n  random kills: seed %s, %d rounds" % (SEED, KILL_ROUNDS), file=sys.stderr)
        r = self.make("random-kills", more=e2e.many_files)
        folder = r.k.folder
        journal = os.path.join(folder, "QVOInstall.journal")
        # Seconds after the journal appears within which the kill comes: halved
        # whenever a kill came after the installation had ended.
        window = 12.0
        killed_mid = 0
        for round_ in range(KILL_ROUNDS):
            with self.subTest(round=round_):
                r.offer("2.0.0.0")
                # Started without the debugger, so that the kill hits Kivrun.exe itself.
                # wine-run.sh finds the Wine prefix from the program's Linux path.
                process = subprocess.Popen([e2e.WINE_RUN, os.path.join(folder, "Kivrun.exe")],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           env=e2e.wine_env(chinese_ansi=True))
                try:
                    began = e2e.poll(lambda: os.path.exists(journal) or process.poll() is not None, 120, 0.01)
                    self.assertTrue(began and os.path.exists(journal), "the installation never began (exit code %s)"
                                    % process.poll())
                    delay = rng.uniform(0, window)
                    time.sleep(delay)
                    running = process.poll() is None
                    if running:
                        os.kill(process.pid, signal.SIGKILL)
                finally:
                    process.wait(60)
                    strays = end_programs_of(folder)
                mid = running and os.path.exists(journal)
                killed_mid += mid
                if not mid:
                    window = min(window, delay) / 2
                print("  round %d: killed %.2f s after the journal appeared, %s%s" % (
                    round_, delay, "mid-installation" if mid else "after it ended",
                    ", %d program(s) of the folder left running" % strays if strays else ""), file=sys.stderr)
                r.offer("1.0.0.0")
                r.recover()
                actual = snapshot(folder)
                self.assertTrue(actual in (r.old, r.new), "neither version:\nold:\n%s\nnew:\n%s" % (
                    differences(actual, r.old), differences(actual, r.new)))
                if actual == r.new:
                    # Back to the old version for the next round.
                    self.restore_old(r)
        self.assertGreater(killed_mid, 0, "no kill hit the installation")
        r.complete_road()
        print("  random kills: %.1f s" % (time.monotonic() - started), file=sys.stderr)

    def restore_old(self, r):
        folder = r.k.folder
        for name in sorted(snapshot(folder), reverse=True):
            path = os.path.join(folder, *name.split("/"))
            if name not in r.old:
                if os.path.isdir(path):
                    os.rmdir(path)
                else:
                    os.remove(path)
        with open(os.path.join(folder, "Kivrun.exe"), "wb") as f:
            f.write(r.kivrun)
        e2e.shutil.copy(e2e.path("fixtures", "quarvo_1_0", "Quarvo.exe"), folder)
        with open(os.path.join(folder, "readme.txt"), "w") as f:
            f.write("old readme\n")
        self.assertEqual(snapshot(folder), r.old)


def main():
    global KILL_ROUNDS, SEED
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--kill-rounds", type=int, default=KILL_ROUNDS)
    parser.add_argument("--seed", type=int, default=None)
    args, rest = parser.parse_known_args()
    KILL_ROUNDS = args.kill_rounds
    SEED = args.seed if args.seed is not None else random.randrange(1 << 30)
    return e2e.run_suite(args.build, rest)


if __name__ == "__main__":
    sys.exit(main())
