#!/usr/bin/env python3
"""Whom the real Kivrun.exe trusts, decided by the machine's certificate stores.

    trust_e2e.py --build <win64 build tree> [unittest options]

The test CA is moved between the Wine prefix's stores with addroot.exe, the way
an administrator (the machine's ROOT and Disallowed stores) or a user (their
own ROOT store) would, and Kivrun.exe queries the local update service
(update_e2e.py's driver) with the stores as they stand. Each test puts the
stores back as it found them: the CA in the machine's ROOT store and nowhere
else.

Exits 77 (skipped) without an X display.
"""

import argparse
import os
import subprocess
import sys
import unittest

import update_e2e
from update_e2e import WINE_RUN, Kivrun, path, winpath


QUERY_ERROR = "[Quarvo] GetLastestVersion()Error:"
REFUSED = "SSL certificate verification failed: "
UNTRUSTED_ROOT = REFUSED + "the chain ends in a root this machine does not trust (0x800B0109)"

# Wine 8's chain engine reads the machine's ROOT store for the machine engine,
# but never looks at the Disallowed store (nor at the restrictions that an
# administrator puts on a root's purposes): a distrusted CA still makes a
# trusted chain there. Windows refuses it; the test says so and is expected
# to fail under Wine until Wine does the same.
WINE_IGNORES_DISALLOWED = True


def addroot(*args):
    """Runs addroot.exe on the test CA; returns its exit code."""
    r = subprocess.run([WINE_RUN, path("tests", "tools", "addroot.exe")] + list(args) +
                       [winpath(path("e2e-pki", "ca.der"))], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode


class MachineTrust(unittest.TestCase):
    def setUp(self):
        self.k = Kivrun(self, "trust-" + self.id().split(".")[-1])
        self.changed = []  # the addroot options that undo this test's changes, in order

    def tearDown(self):
        self.k.cleanup()
        for args in self.changed:
            addroot(*args)

    def change(self, *args, undo):
        self.changed.insert(0, undo)
        self.assertEqual(addroot(*args), 0, "addroot %s" % " ".join(args))

    def assert_stores(self, machine_root, user_root, disallowed):
        self.assertEqual([addroot("--check") == 0, addroot("--check", "--user") == 0,
                          addroot("--check", "--disallowed") == 0], [machine_root, user_root, disallowed],
                         "the test CA in [machine ROOT, user ROOT, machine Disallowed]")

    def query(self, identity="localhost"):
        """One run of Kivrun.exe against the service presenting identity's
        certificate; returns the debug output."""
        k = self.k
        k.lines.clear()
        starts = os.path.join(k.folder, "Quarvo.starts.txt")
        if os.path.exists(starts):
            os.remove(starts)
        k.start_service(identity)
        k.start()
        k.wait_exit()
        k.stop_service()
        return k.debug()

    def assert_refused_every_attempt(self, debug, reason):
        errors = [l for l in debug if l.startswith(QUERY_ERROR)]
        self.assertEqual(errors, [QUERY_ERROR + reason] * 3, self.k.lines)
        # The query failed and the product was started as it was.
        self.assertEqual(self.k.starts(), [self.k.launch()])
        with open(os.path.join(self.k.folder, "Quarvo.exe"), "rb") as a, \
                open(path("fixtures", "quarvo_1_0", "Quarvo.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_a_root_in_the_machine_store_is_trusted(self):
        self.k.publish("1.0.0.0")
        debug = self.query()
        url = "[Quarvo] GetLastestVersion Url:https://localhost:1011/v1/oem/clientVersion?oemId=106"
        self.assertEqual(debug, [url, "[Quarvo] GetLastestVersion OK:"])

    def test_a_root_only_in_the_users_store_is_refused(self):
        # A user adds it to their own store, with no administrator: an
        # elevated updater must not trust what that user trusts.
        self.change("--remove", undo=())
        self.change("--user", undo=("--remove", "--user"))
        self.assert_stores(machine_root=False, user_root=True, disallowed=False)
        self.k.publish("2.0.0.0")
        self.assert_refused_every_attempt(self.query(), UNTRUSTED_ROOT)

    def test_a_root_in_the_disallowed_store_is_refused(self):
        self.change("--disallowed", undo=("--remove", "--disallowed"))
        self.assert_stores(machine_root=True, user_root=False, disallowed=True)
        # The installed version: trusted or not, the run ends with the query.
        self.k.publish("1.0.0.0")
        self.assert_refused_every_attempt(
            self.query(), REFUSED + "a certificate of the chain is explicitly distrusted (0x800B0111)")

    if WINE_IGNORES_DISALLOWED:
        test_a_root_in_the_disallowed_store_is_refused = unittest.expectedFailure(
            test_a_root_in_the_disallowed_store_is_refused)

    def test_servers_the_machine_does_not_vouch_for_are_refused(self):
        # The name is OpenSSL's check, made before the chain is judged; the
        # unknown root and the expired certificate are the machine's verdicts.
        cases = [
            ("rogue", UNTRUSTED_ROOT),
            ("otherhost", REFUSED + "hostname mismatch"),
            ("expired", REFUSED + "a certificate is expired or not yet valid (0x800B0101)"),
        ]
        self.k.publish("2.0.0.0")
        for identity, reason in cases:
            with self.subTest(identity=identity):
                self.assert_refused_every_attempt(self.query(identity), reason)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    return update_e2e.run_suite(args.build, rest)


if __name__ == "__main__":
    sys.exit(main())
