#!/usr/bin/env python3
"""Downloads that break off, and "重试" that asks only for the rest, with the
real Kivrun.exe under Wine.

    resume_e2e.py --build <win64 build tree> [unittest options]

The local update service cuts the package at 60 % once. The window must show
the failure with the bar where the cut left it; "重试" then sends a range
request tied to the first answer's ETag (the service's log shows it), the bar
goes on from there, and the installed files are the release's, byte for byte.
A service that ignores the range, or whose validator changed, sends the whole
package; a byte changed in the kept part is caught by the digest.

Exits 77 (skipped) without an X display.
"""

import argparse
import hashlib
import os
import re
import sys
import unittest

import update_e2e as e2e
from update_e2e import FAILED, Kivrun, countdown

CUT = "Connection Closed Gracefully."
DIGEST_MISMATCH = "The package does not match its published SHA-256 digest."
CUT_ONCE = '{"path":"/*.zip","times":1,"cut_fraction":0.6}'


def progress(percent):
    return "升级中，请稍后...%d%%" % percent


class Resume(unittest.TestCase):
    def setUp(self):
        self.k = Kivrun(self, self.id().split(".")[-1])

    def tearDown(self):
        self.k.cleanup()

    def partial(self):
        return os.path.join(self.k.folder, "QVOInstall.data.partial")

    def read(self, *parts):
        with open(os.path.join(*parts), "rb") as f:
            return f.read()

    def package_requests(self):
        """(status, bytes sent, range, if-range) of each package request, in order."""
        with open(os.path.join(self.k.base, "service.log"), encoding="utf-8") as f:
            log = f.read()
        pattern = r'"GET /[^ ]*\.zip HTTP/1\.1" (\d+) (\d+)[^\n]*?(?: range=\[([^\]]*)\])?(?: if-range=\[([^\]]*)\])? ua='
        return [(int(s), int(n), r or None, i or None) for s, n, r, i in re.findall(pattern, log)]

    def cut_at_sixty_percent(self, later_rules=lambda size: []):
        """Publishes, has the service cut the first download at 60 % and answer
        later ones by the rules later_rules gives for the package's size, and
        waits for the failure on screen."""
        k = self.k
        k.publish("2.0.0.0")
        self.package = self.read(k.package())
        self.size = len(self.package)
        self.kept = int(self.size * 0.6)
        # The service names the package by its digest.
        self.etag = '"%s"' % hashlib.sha256(self.package).hexdigest()[:32]
        k.control(CUT_ONCE, *later_rules(self.size))
        k.start_service()
        k.start()
        k.find_window()
        k.expect("cut", FAILED + CUT, caption="重试", value=self.kept * 100 // self.size)
        self.assertEqual(self.read(self.partial()), self.package[:self.kept])

    def retry_and_install(self):
        k = self.k
        k.click_action()
        k.expect("countdown-3", countdown(3), hidden=True, timeout=60)
        k.wait_exit()
        e2e.E2E.assert_installed(self)
        self.assertFalse(os.path.exists(self.partial()))

    def test_retry_asks_for_the_rest_and_the_bar_goes_on(self):
        k = self.k
        # The rest arrives in two writes with a pause between, long enough to
        # look at the bar.
        first = lambda size: size // 10
        self.cut_at_sixty_percent(lambda size: ['{"path":"/*.zip","pieces":[%d],"chunk":%d,"gap":3}' % (first(size), size)])
        first = first(self.size)
        k.click_action()
        percent = (self.kept + first) * 100 // self.size
        k.expect("resumed", progress(percent), caption="取消", value=percent)
        k.expect("countdown-3", countdown(3), hidden=True, timeout=60)
        k.wait_exit()
        e2e.E2E.assert_installed(self)
        self.assertEqual(self.package_requests(), [
            (200, self.kept, None, None),
            (206, self.size - self.kept, "bytes=%d-" % self.kept, self.etag),
        ])

    def test_a_service_that_ignores_ranges_sends_the_whole_package(self):
        self.cut_at_sixty_percent(lambda size: ['{"path":"/*.zip","ignore_range":true}'])
        self.retry_and_install()
        requests = self.package_requests()
        self.assertEqual([(s, n, r) for s, n, r, _ in requests],
                         [(200, self.kept, None), (200, self.size, "bytes=%d-" % self.kept)])

    def test_a_changed_validator_starts_again_from_zero(self):
        self.cut_at_sixty_percent()
        # The file is the same, but the service now names it differently, as
        # after a new release under the same address.
        self.k.control('{"path":"/*.zip","etag":"\\"another\\""}')
        self.retry_and_install()
        self.assertEqual(self.package_requests(), [
            (200, self.kept, None, None),
            (200, self.size, "bytes=%d-" % self.kept, self.etag),
        ])

    def test_a_changed_byte_in_the_kept_part_is_caught_by_the_digest(self):
        k = self.k
        self.cut_at_sixty_percent()
        # The program holds the file against every Windows process; a Linux
        # process is outside Wine's share modes, so it stands in for whatever
        # could change the bytes on the disk.
        with open(self.partial(), "r+b") as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 0xFF]))
        k.click_action()
        k.expect("refused", FAILED + DIGEST_MISMATCH, caption="重试")
        self.assertFalse(os.path.exists(self.partial()))
        self.assertFalse(os.path.exists(os.path.join(k.folder, "QVOInstall.data")))
        e2e.E2E.assert_product_untouched(self)
        # Nothing is kept: the next retry fetches the whole package.
        self.retry_and_install()
        self.assertEqual([(s, r) for s, _, r, _ in self.package_requests()],
                         [(200, None), (206, "bytes=%d-" % self.kept), (200, None)])

    def test_closing_the_window_removes_the_kept_part(self):
        k = self.k
        self.cut_at_sixty_percent()
        k.click_close()
        k.wait_exit(40)
        self.assertFalse(os.path.exists(self.partial()))
        self.assertEqual(k.starts(), [])
        e2e.E2E.assert_product_untouched(self)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    return e2e.run_suite(args.build, rest)


if __name__ == "__main__":
    sys.exit(main())
