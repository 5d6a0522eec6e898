#!/usr/bin/env python3
"""Runs a test program while the local update service answers every version
query with {"Code":1}: a query that succeeds at once and offers no release,
so each Kivrun.exe the program starts goes straight on to start the product,
as it does when no newer release exists.

    startup_service.py --build <win64 build tree> [--shards N] <command...>

With --shards, the command is a GoogleTest program: N copies of it run at once,
each with its share of the tests (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX), in
the same lane and against the same service; each test works in folders of its
own. Their reports follow one another; the exit status is 0 when every copy
passed.

The command runs in a lane of its own (tests/tools/wine-lane.sh: the ports are
the updater's fixed ones), in a Wine prefix that trusts the test CA, with the
service on 127.0.0.1:1011 (https) and 1012 (http).
"""

import argparse
import json
import os
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # no cache files in the source tree
import update_e2e as e2e  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--shards", type=int, default=1)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if not args.command:
        parser.error("no command to run")
    e2e.BUILD = os.path.abspath(args.build)
    if not os.environ.get("KIVRUN_LANE"):
        sys.stdout.flush()
        return subprocess.call([e2e.LANE, e2e.BUILD, "startup"] + [sys.executable] + sys.argv)
    e2e.prepare()
    base = e2e.path("e2e-runs", "startup-service-%s" % os.environ["KIVRUN_LANE"])
    svc = os.path.join(base, "svc")
    os.makedirs(svc, exist_ok=True)
    with open(os.path.join(svc, "reply.json"), "w") as f:
        json.dump({"Code": 1}, f)
    pid_file, log = os.path.join(base, "service.pid"), os.path.join(base, "service.log")
    started = subprocess.run([sys.executable, e2e.SERVICE, "start", "--dir", svc, "--pki", e2e.path("e2e-pki"),
                              "--https-port", "1011", "--http-port", "1012", "--lifetime", "900",
                              "--pid-file", pid_file, "--log", log])
    if started.returncode != 0:
        with open(log, errors="replace") as f:
            print("startup_service: the update service did not start on ports 1011/1012: %s" %
                  (f.read().strip().splitlines() or ["(empty log)"])[-1])
        return 1
    try:
        if args.shards <= 1:
            return subprocess.call(args.command)
        shards = []
        for index in range(args.shards):
            env = dict(os.environ, GTEST_TOTAL_SHARDS=str(args.shards), GTEST_SHARD_INDEX=str(index))
            shards.append(subprocess.Popen(args.command, env=env, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT))
        # One reader each: a copy whose pipe is full must not wait for another.
        reports = [b""] * len(shards)

        def read(n):
            reports[n] = shards[n].stdout.read()

        readers = [threading.Thread(target=read, args=(n,)) for n in range(len(shards))]
        for r in readers:
            r.start()
        status = 0
        for n, (shard, reader) in enumerate(zip(shards, readers)):
            reader.join()
            shard.wait()
            print("--- shard %d of %d: exit status %d" % (n + 1, len(shards), shard.returncode))
            sys.stdout.write(reports[n].decode("utf-8", "replace"))
            sys.stdout.flush()
            status = status or shard.returncode
        return status
    finally:
        subprocess.run([sys.executable, e2e.SERVICE, "stop", "--pid-file", pid_file])


if __name__ == "__main__":
    sys.exit(main())
