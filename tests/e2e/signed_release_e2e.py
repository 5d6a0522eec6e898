#!/usr/bin/env python3
"""Signed releases: the real Kivrun.exe built with the test key (e2e-signed/)
under Wine, against the local update service, with releases published by the
real publisher and the build tree's test key (e2e-keys/).

    signed_release_e2e.py --build <win64 build tree> [unittest options]

The version that decides an update is the signed one: a reply whose signature
does not hold for this product, OEM channel, version, digest and size is no
offer, so the installed product starts as it is and no package is fetched; an
old release can only be offered as itself. (A signed release that installs, and
one whose package was changed on the way, are cases of update_e2e.py.)

Exits 77 (skipped) without an X display.
"""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_e2e as e2e  # noqa: E402

URL_LINE = "[Quarvo] GetLastestVersion Url:https://localhost:1011/v1/oem/clientVersion?oemId=106"
REFUSED = "[Quarvo] GetLastestVersion()Error:Release refused: "


class SignedReleases(unittest.TestCase):
    def setUp(self):
        self.k = e2e.Kivrun(self, self.id().split(".")[-1])
        self.signed = e2e.path("e2e-signed", "Kivrun.exe")
        self.key = e2e.path("e2e-keys", "release.pem")

    def tearDown(self):
        self.k.cleanup()

    def read(self, *parts):
        with open(os.path.join(*parts), "rb") as f:
            return f.read()

    def package_requests(self):
        with open(os.path.join(self.k.base, "service.log"), encoding="utf-8") as f:
            return [line for line in f if '"GET /Quarvo-' in line]

    def test_only_the_signed_version_decides_and_nothing_is_fetched_otherwise(self):
        k = self.k
        k.start_service()
        cases = [
            # name, version published, publisher options, refusal (None: the query succeeds)
            ("old release replayed", "1.0.0.0", [], None),
            ("its version raised", "1.0.0.0", ["--claim-version", "999.0.0.0"],
             "the signature does not hold for Quarvo, OEM 106, version 999.0.0.0, this digest and size."),
            ("another OEM's release", "2.0.0.0", ["--oem", "107"],
             "the signature does not hold for Quarvo, OEM 106, version 2.0.0.0, this digest and size."),
            ("signed over other bytes", "2.0.0.0", ["--bad-signature"],
             "the signature does not hold for Quarvo, OEM 106, version 2.0.0.0, this digest and size."),
            ("unsigned", "2.0.0.0", ["--no-signature"], "the reply has no Data.Signature."),
            ("without its size", "2.0.0.0", ["--no-size"], "the reply has no Data.Size."),
        ]
        for number, (name, version, extra, refusal) in enumerate(cases, 1):
            with self.subTest(name):
                k.lines.clear()
                k.publish(version, ["--key", self.key] + extra)
                k.start(exe=self.signed)
                self.assertTrue(k.run_without_window(), "the update window was shown")
                last = "[Quarvo] GetLastestVersion OK:" if refusal is None else REFUSED + refusal
                self.assertEqual(k.debug(), [URL_LINE, last])
                # Start-up goes on as with no release: the installed product
                # starts, no window showed, and nothing is fetched or installed.
                self.assertEqual(len(k.starts()), number)
                self.assertEqual(k.starts()[-1], k.launch())
                self.assertEqual(self.package_requests(), [])
                self.assertEqual(sorted(n for n in os.listdir(k.folder) if n.startswith("QVOInstall")), [])
        self.assertEqual(self.read(k.folder, "Quarvo.exe"), self.read(e2e.path("fixtures", "quarvo_1_0", "Quarvo.exe")))
        self.assertEqual(self.read(k.folder, "readme.txt"), b"old readme\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    return e2e.run_suite(args.build, rest)


if __name__ == "__main__":
    sys.exit(main())
