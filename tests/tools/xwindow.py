#!/usr/bin/env python3
"""Finds the window of a Windows program that runs under Wine on an X display.

    xwindow.py find --name <regex> (--pid <n> | --program <windows path>)
                    [--size <w>x<h>] [--timeout <s>]
        prints "<window id> <x> <y>" of the one visible window that matches
    xwindow.py gone --name <regex> (--pid <n> | --program <windows path>)
                    [--timeout <s>]
        succeeds once the program shows no such window any more

A name alone is not enough. Wine creates X windows for hidden top-level
windows too, and replaces a window's X window when the window changes visual
(a layered window does, on its first update): an id found early may belong to
a window that is gone a moment later. A freshly started Wine program also
creates and destroys helper windows, and other programs on the display may
show a window of the same name. So a window counts only when it is mapped,
its _NET_WM_PID (which Wine sets) is a process of the program under test, and
its size is the expected one. Every X request may fail with BadWindow because
the window went away in between: that answer is "not this one, ask again",
never an error of the test.

The program is named by the pid Wine runs it as (a program started directly
keeps the pid of its wine loader) or, for a program started by another one,
by its Windows path: Wine shows a process's Windows command line in
/proc/<pid>/cmdline.
"""

import argparse
import os
import re
import subprocess
import sys
import time


def wine_processes():
    """{pid: Windows path of the program} of the processes that run now; Wine
    puts that path where a Unix program has its argv[0]."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0", 1)[0]
        except OSError:  # ended meanwhile
            continue
        found[int(entry)] = argv0.decode("utf-8", "replace")
    return found


def processes_in(folder):
    """The pids of the Windows programs that run from `folder` (a Windows path)."""
    prefix = folder.rstrip("\\").lower() + "\\"
    return {pid for pid, path in wine_processes().items() if path.lower().startswith(prefix)}


class Program:
    """The Unix processes of the program under test."""

    def __init__(self, pid=None, path=None):
        self.pid = pid
        self.path = path

    def pids(self):
        if self.pid is not None:
            return {self.pid}
        return {pid for pid, path in wine_processes().items() if path.lower() == self.path.lower()}

    def __str__(self):
        return "pid %d" % self.pid if self.pid is not None else self.path


def _xdotool(*args):
    """(status, output): status is "ok", "none" (no match) or "lost" (an X error,
    typically BadWindow because a window went away during the request)."""
    r = subprocess.run(["xdotool"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode == 0:
        return "ok", r.stdout
    # xdotool ends with status 1 and says nothing when a search finds nothing;
    # an X error is printed by Xlib's handler.
    return ("lost" if r.stderr.strip() else "none"), r.stdout


def geometry(wid):
    """(x, y, width, height) of a window, or None when it is gone."""
    status, out = _xdotool("getwindowgeometry", "--shell", wid)
    if status != "ok":
        return None
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    try:
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


def candidates(name, program, size=None):
    """The visible windows of the program named `name` (of `size`), as
    {window id: (x, y, width, height)}; None when a window went away during
    the search, so that the answer is incomplete."""
    status, out = _xdotool("search", "--onlyvisible", "--name", name)
    if status == "lost":
        return None
    pids = program.pids()
    found = {}
    for wid in out.split():
        status, pid = _xdotool("getwindowpid", wid)
        if status != "ok":
            # No _NET_WM_PID (not a Wine top-level window) or gone: not ours.
            continue
        if int(pid.strip() or -1) not in pids:
            continue
        place = geometry(wid)
        if place is None:
            continue
        if size and place[2:] != tuple(size):
            continue
        found[wid] = place
    return found


def describe(name):
    """Every window named `name` on the display, for a failure message: id,
    pid, map state and place."""
    _, out = _xdotool("search", "--name", name)
    lines = []
    for wid in out.split():
        info = subprocess.run(["xwininfo", "-id", wid], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True).stdout
        fields = dict(l.strip().split(": ", 1) for l in info.splitlines() if ": " in l)
        _, pid = _xdotool("getwindowpid", wid)
        lines.append("%s pid %s %s at %s,%s size %sx%s" % (
            wid, pid.strip() or "?", fields.get("Map State", "gone"), fields.get("Absolute upper-left X", "?"),
            fields.get("Absolute upper-left Y", "?"), fields.get("Width", "?"), fields.get("Height", "?")))
    return "; ".join(lines) or "none"


def find(name, program, size=None, timeout=60, running=None):
    """(window id, x, y) of the program's one visible window named `name`, as
    soon as the same window is found twice in a row; raises TimeoutError with
    what was seen last, early when `running` says the program has ended."""
    deadline = time.monotonic() + timeout
    previous = None
    last = "nothing"
    looked = "nothing"
    next_look = 0
    while True:
        ended = running is not None and not running()
        found = candidates(name, program, size)
        if found is not None:
            if len(found) == 1:
                wid, place = next(iter(found.items()))
                # The same window at the same place twice: not one that Wine
                # is about to replace, nor one the desktop is still moving.
                if previous == (wid, place):
                    return wid, place[0], place[1]
                previous = (wid, place)
            else:
                previous = None
            last = ", ".join("%s at %d,%d size %dx%d" % ((w,) + p) for w, p in found.items()) or "no such window"
            if not found and time.monotonic() >= next_look:
                # Why none counts, while the program still runs: the windows
                # of that name and the program's processes as they were then.
                looked = "windows %s; program pids %s" % (describe(name), sorted(program.pids()) or "none")
                next_look = time.monotonic() + 2
        if ended or time.monotonic() >= deadline:
            raise TimeoutError("no single visible window %r of %s (pids %s)%s appeared %s (last seen: %s; "
                               "all windows of that name: %s; while none counted: %s)" %
                               (name, program, sorted(program.pids()) or "none",
                                " sized %dx%d" % tuple(size) if size else "",
                                "before the program ended" if ended else "within %d s" % timeout, last,
                                describe(name), looked))
        time.sleep(0.1)


def gone(name, program, timeout=10):
    """True once a complete search finds no visible window of the program
    named `name`; False at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        if candidates(name, program) == {}:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser(description="Finds the window of a program under Wine.")
    parser.add_argument("action", choices=("find", "gone"))
    parser.add_argument("--name", required=True, help="regular expression for the window's name")
    who = parser.add_mutually_exclusive_group(required=True)
    who.add_argument("--pid", type=int)
    who.add_argument("--program", help="the program's Windows path, as Wine shows it")
    parser.add_argument("--size", help="WIDTHxHEIGHT")
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    program = Program(args.pid, args.program)
    size = None
    if args.size:
        m = re.fullmatch(r"(\d+)x(\d+)", args.size)
        if not m:
            parser.error("--size wants WIDTHxHEIGHT, not %r" % args.size)
        size = (int(m.group(1)), int(m.group(2)))
    if args.action == "gone":
        return 0 if gone(args.name, program, args.timeout) else 1
    try:
        print("%s %d %d" % find(args.name, program, size, args.timeout))
    except TimeoutError as e:
        print("xwindow: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
