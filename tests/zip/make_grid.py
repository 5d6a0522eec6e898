#!/usr/bin/env python3
"""Makes the grid of archives that the extraction is compared on against
Info-ZIP unzip: one tree of entries whose sizes sit at and around every buffer
size the reader uses, archived by every tool (Info-ZIP zip, Python's zipfile,
7z, bsdtar) with every method and level (stored, deflate 1, 6 and 9) and every
way of writing the tool has (into a file, into a pipe so the sizes go into data
descriptors, with ZIP64 fields forced); and a few archives whose layout is
built to the byte (central directory and whole-archive sizes, comments) for
the buffers that the archive's layout, not an entry's size, fills.

The reader's buffers: 64 KiB for an entry's input and for the inflater's
output; up to 128 KiB for the central directory; a window of
22 + 65535 + 65536 bytes at the end of the file for the end record.

Writes <output folder>/grid.list, one archive name a line, last.
All content comes from fixed seeds: the archives hold the same entries on every run.

Usage: make_grid.py <output folder>
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

from archive_tools import fresh, run, write

out = os.path.abspath(sys.argv[1])
fresh(out)
os.makedirs(out)
tree = f"{out}/tree"

CHUNK = 64 * 1024  # an entry's input and output buffers
DIRECTORY_BUFFER = 2 * CHUNK  # the central directory's buffer
END_WINDOW = 22 + 0xFFFF + 64 * 1024  # the end record, its comment, trailing padding

# --- the tree -------------------------------------------------------------------

# Entry sizes: empty, one byte, and each side of one, two and three output
# buffers (the central directory's buffer is two of them). Sizes past a few
# buffers take the same paths again: one large entry, whose two halves are
# deflate's two kinds of block, stands for them.
SIZES = [0, 1] + [k * CHUNK + d for k in (1, 2, 3) for d in (-1, 0, 1)]
BIG = {"half": 48 * CHUNK - 1}

rnd = random.Random(20240601)
RANDOM = rnd.randbytes(max(SIZES + list(BIG.values())))
WORDS = [b"update", b"quarvo", b"package", b"entry", b"deflate", b"stored", b"folder", b"zip", b"reader",
         b"buffer", b"chunk", b"window", b"record", b"directory", b"byte", b"of", b"the", b"a"]
TEXT = bytearray()
while len(TEXT) < len(RANDOM):
    TEXT += b"%06d " % len(TEXT) + b" ".join(rnd.choice(WORDS) for _ in range(rnd.randrange(3, 15))) + b"\n"
TEXT = bytes(TEXT)


def content(kind, size):
    if kind == "zero":
        return bytes(size)
    if kind == "text":
        return TEXT[:size]
    if kind == "random":
        return RANDOM[:size]
    # Random, then zeros: stored deflate blocks, then a few bytes that unpack
    # to a whole buffer and more, which the inflater holds after the last input.
    return RANDOM[: size // 2] + bytes(size - size // 2)


for kind in ("zero", "text", "random", "half"):
    for size in SIZES:
        write(f"{tree}/{kind}/{size}.bin", content(kind, size))
for kind, size in BIG.items():
    write(f"{tree}/big/{kind}-{size}.bin", content(kind, size))


# Random data whose raw deflate (zlib's, as Python and bsdtar use it) takes
# one byte less than, exactly, and one byte more than one or two input buffers:
# the compressed data ends just before, at, or just after a buffer's end.
def deflated_size(data, level):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return len(c.compress(data) + c.flush())


PACKED_TARGETS = [k * CHUNK + d for k in (1, 2) for d in (-1, 0, 1)]
for target in PACKED_TARGETS:
    size = target - 64
    while deflated_size(RANDOM[:size], 6) < target:
        size += 1
    write(f"{tree}/packed/{target}.bin", RANDOM[:size])
os.makedirs(f"{tree}/empty")  # a folder that only its own entry makes

# --- the grid ---------------------------------------------------------------------

archives = []


def archive(name):
    archives.append(name)
    return f"{out}/{name}"


def to_pipe(args, path, stdin=None):
    """Runs a tool whose output is a pipe into this script, and writes what it
    wrote to path: a writer that cannot seek back puts the sizes in data descriptors."""
    write(path, run(args, cwd=tree, stdin=stdin, stdout=subprocess.PIPE).stdout)


LEVELS = {"stored": 0, "l1": 1, "l6": 6, "l9": 9}

for level, n in LEVELS.items():
    for option, flags in (("plain", []), ("fd", ["-fd"]), ("fz", ["-fz"])):
        run(["zip", "-q", "-r", f"-{n}", *flags, archive(f"infozip-{option}-{level}.zip"), "."], cwd=tree)
    to_pipe(["zip", "-q", "-r", f"-{n}", "-", "."], archive(f"infozip-pipe-{level}.zip"))
    to_pipe(["zip", "-q", "-r", f"-{n}", "-fz", "-", "."], archive(f"infozip-pipe-fz-{level}.zip"))
# From a pipe into a pipe: the size is unknown while writing (ZIP64 local
# fields and a data descriptor); the one entry is named "-".
for level in ("stored", "l6"):
    for name in ("zero/65537.bin", "half/196609.bin", "text/0.bin", "packed/65536.bin"):
        with open(f"{tree}/{name}", "rb") as f:
            to_pipe(["zip", "-q", f"-{LEVELS[level]}", "-", "-"],
                    archive(f"infozip-stdin-{level}-{name.replace('/', '-').replace('.bin', '')}.zip"), stdin=f)

for level, n in LEVELS.items():
    run(["7z", "a", "-bd", "-tzip", f"-mx={n}", archive(f"7z-plain-{level}.zip"), "."], cwd=tree,
        stdout=subprocess.DEVNULL)
    # 7z has no switch that forces ZIP64; into a pipe it writes data
    # descriptors, for deflated entries only (it refuses to store into a pipe).
    if n:
        to_pipe(["7z", "a", "-bd", "-tzip", f"-mx={n}", "-so", "."], archive(f"7z-pipe-{level}.zip"))

for level, n in LEVELS.items():
    method = "zip:compression=store" if n == 0 else f"zip:compression=deflate,zip:compression-level={n}"
    for option, zip64 in (("plain", ""), ("zip64", ",zip:zip64")):
        run(["bsdtar", "--format", "zip", "--options", method + zip64, "-cf",
             archive(f"bsdtar-{option}-{level}.zip"), "."], cwd=tree)
        # Into a pipe bsdtar also pads the archive after its end record.
        to_pipe(["bsdtar", "--format", "zip", "--options", method + zip64, "-cf", "-", "."],
                archive(f"bsdtar-pipe{'-zip64' if zip64 else ''}-{level}.zip"))


class Unseekable:
    """A file that zipfile cannot seek in or ask for its position."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def python_zip(path, method, level, seekable, force_zip64):
    with open(path, "wb") as f, zipfile.ZipFile(f if seekable else Unseekable(f), "w") as z:
        for folder, dirs, files in sorted(os.walk(tree)):
            dirs.sort()
            rel = os.path.relpath(folder, tree)
            if rel != ".":
                z.mkdir(rel)
            for name in sorted(files):
                info = zipfile.ZipInfo.from_file(os.path.join(folder, name), os.path.join(rel, name))
                info.compress_type = method
                info._compresslevel = level
                with open(os.path.join(folder, name), "rb") as src, z.open(info, "w", force_zip64=force_zip64) as dst:
                    shutil.copyfileobj(src, dst)


for level, n in LEVELS.items():
    method = zipfile.ZIP_STORED if n == 0 else zipfile.ZIP_DEFLATED
    for option, seekable, zip64 in (("plain", True, False), ("stream", False, False), ("zip64", True, True),
                                    ("stream-zip64", False, True)):
        path = archive(f"python-{option}-{level}.zip")
        python_zip(path, method, n if n else None, seekable, zip64)
        if option == "plain" and n:
            # The packed entries must have hit their sizes, or they test nothing.
            with zipfile.ZipFile(path) as z:
                for target in PACKED_TARGETS:
                    got = z.getinfo(f"packed/{target}.bin").compress_size
                    assert got == target, f"{path}: packed/{target}.bin deflates to {got}"

# --- layouts built to the byte -------------------------------------------------------


def end_record(data):
    at = data.rfind(b"PK\x05\x06")
    count, size, offset, comment = struct.unpack("<HIIH", data[at + 10:at + 22])
    return at, size, comment


# Central directories of exactly one byte less than, the same as, and one byte
# more than the directory's buffer, and past two buffers. Each entry carries a
# comment of its own length, so records end at every offset of a refill; one
# long comment is skipped past the end of what the buffer holds.
for target in (DIRECTORY_BUFFER - 1, DIRECTORY_BUFFER, DIRECTORY_BUFFER + 1, 2 * DIRECTORY_BUFFER + 1):
    count = (target - 40000) // 60
    comments = [b"c" * (i % 7) for i in range(count)]
    comments[count // 2] = b"long comment " * 1500
    used = sum(46 + len(f"d/{i:05d}.txt") + len(c) for i, c in enumerate(comments))
    comments[-1] += b"p" * (target - used)
    path = archive(f"python-directory-{target}.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i, comment in enumerate(comments):
            info = zipfile.ZipInfo(f"d/{i:05d}.txt", (2024, 6, 1, 12, 0, 0))
            info.comment = comment
            z.writestr(info, b"%d\n" % i)
    with open(path, "rb") as f:
        assert end_record(f.read())[1] == target, path

# Whole archives one byte either side of the end record's window, with no
# comment, the shortest, and the two longest: the end record lies at the window's
# first bytes or beyond, and the file is or is not read from its first byte.
for size in (END_WINDOW - 1, END_WINDOW, END_WINDOW + 1):
    for comment in (0, 1, 0xFFFE, 0xFFFF):
        path = archive(f"python-window-{size}-c{comment}.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
            z.comment = b"#" * comment
            # 30 + 5 bytes of local header, 46 + 5 of central record, 22 of end record
            z.writestr(zipfile.ZipInfo("w.bin", (2024, 6, 1, 12, 0, 0)), RANDOM[: size - 108 - comment])
        assert os.path.getsize(path) == size, path

# A ZIP64 end record and its locator before an end record with the longest
# comment. Info-ZIP's -z reads a comment from a pipe only up to a line's length,
# so the comment is set in the end record of what zip wrote.
path = archive("infozip-fz-comment.zip")
run(["zip", "-q", "-fz", "-6", path, "zero/65537.bin", "half/196609.bin"], cwd=tree)
with open(path, "rb") as f:
    data = bytearray(f.read())
at, _, comment = end_record(data)
assert comment == 0 and b"PK\x06\x07" in data[at - 20:at], path
data[at + 20:at + 22] = struct.pack("<H", 0xFFFF)
data += b"#" * 0xFFFF
write(path, bytes(data))

# Padding after the end record, as a writer that fills its last block leaves
# it (bsdtar into a pipe, with a large enough block size): as much as unzip
# looks through, the most the reader looks through, and one byte more.
with open(f"{out}/infozip-plain-l6.zip", "rb") as f:
    plain = f.read()
for padding in (0xFFFF, 0xFFFF + 0x10000, 0x10000 + 0x10000):
    write(archive(f"infozip-padded-{padding}.zip"), plain + bytes(padding))

# Data before the archive, as a self-extracting archive carries its program:
# with the offsets moved past it (zip -A), and without.
prefix = random.Random(5).randbytes(20000)
write(archive("infozip-prefixed.zip"), prefix + plain)
write(f"{out}/infozip-prefixed-adjusted.zip", prefix + plain)
run(["zip", "-q", "-A", archive("infozip-prefixed-adjusted.zip")])

# Deflate64 (method 9), which 7z writes when asked.
run(["7z", "a", "-bd", "-tzip", "-mm=Deflate64", archive("7z-deflate64.zip"), "zero", "half"], cwd=tree,
    stdout=subprocess.DEVNULL)

with open(f"{out}/grid.list", "w") as f:
    f.write("\n".join(archives) + "\n")
