#!/usr/bin/env python3
"""Peak memory of Kivrun.exe while it downloads and installs a large package.

    download_memory.py --build <win64 build tree> [--megabytes 300]

Runs a full update under Wine against the local update service with a package
that holds one incompressible file of the given size, samples the resident
memory of the Kivrun.exe process every 50 ms, and prints the peak next to the
package's size. Needs an X display (as the end-to-end tests do).
"""

import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import update_e2e  # noqa: E402


def resident_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--megabytes", type=int, default=300)
    args = parser.parse_args()
    update_e2e.BUILD = os.path.abspath(args.build)
    update_e2e.prepare()
    k = update_e2e.Kivrun(update_e2e.Checks(), "bench-memory")

    def big_file(release):
        with open(os.path.join(release, "big.bin"), "wb") as f:
            for _ in range(args.megabytes):
                f.write(os.urandom(1 << 20))

    try:
        k.publish("2.0.0.0", more=big_file)
        package = os.path.getsize(k.package())
        k.start_service()
        k.start()
        peak = [0]

        def sample():
            pid = None
            while not k.ended():
                if pid is None:
                    found = subprocess.run(["pgrep", "-f", r"^Z:.*Quarvo\\Kivrun.exe"], stdout=subprocess.PIPE, text=True)
                    pid = int(found.stdout.split()[0]) if found.stdout.split() else None
                if pid is not None:
                    peak[0] = max(peak[0], resident_kib(pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        k.wait_exit(600)
        sampler.join()
        installed = os.path.getsize(os.path.join(k.folder, "big.bin")) if os.path.exists(
            os.path.join(k.folder, "big.bin")) else 0
        print("package: %.1f MiB; installed file: %.1f MiB; Kivrun.exe peak resident memory: %.1f MiB"
              % (package / 2**20, installed / 2**20, peak[0] / 1024))
        return 0 if installed else 1
    finally:
        k.cleanup()


if __name__ == "__main__":
    sys.exit(main())
