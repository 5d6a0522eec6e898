#!/usr/bin/env python3
"""Makes the ZIP archives the reader is tested on, with the real tools that
write such archives (Info-ZIP zip, 7-Zip, bsdtar, Python's zipfile), and, for
each archive that Info-ZIP unzip can read, the tree that unzip extracts from it
(<archive>.ref/), which the extraction must match byte for byte.

Usage: make_archives.py <output folder>
"""
import os
import random
import subprocess
import sys
import zipfile

from archive_tools import fresh, run, write

out = os.path.abspath(sys.argv[1])


def make_tree(root, unicode_names):
    rnd = random.Random(1234)
    write(f"{root}/hello.txt", b"Hello, archive.\n")
    # Random bytes (which deflate stores) between runs of text (which it packs):
    # several deflate blocks of both kinds, larger than the reader's buffers.
    blob = bytearray()
    for i in range(12):
        blob += bytes(rnd.getrandbits(8) for _ in range(20000))
        blob += (b"line %d of a compressible stretch\n" % i) * 700
    write(f"{root}/data/blob.bin", bytes(blob))
    write(f"{root}/data/empty.txt", b"")
    write(f"{root}/data/deep/a/b/c.txt", b"deep\n")
    os.makedirs(f"{root}/data/sub", exist_ok=True)  # an empty folder
    if unicode_names:
        write(f"{root}/中文/说明.txt", "说明\n".encode())
        write(f"{root}/Ünïcödé.txt", b"accents\n")
    return bytes(blob)


os.makedirs(out, exist_ok=True)
ascii_tree = f"{out}/tree-ascii"
unicode_tree = f"{out}/tree-unicode"
for t in (ascii_tree, unicode_tree):
    fresh(t)
blob = make_tree(ascii_tree, False)
make_tree(unicode_tree, True)

archives = {}  # name -> True when unzip makes a reference tree from it


def archive(name, reference=True):
    path = f"{out}/{name}"
    fresh(path)
    fresh(path + ".ref")
    archives[name] = reference
    return path


# Info-ZIP writes names as raw bytes without the UTF-8 flag, so its archives
# keep to ASCII names.
run(["zip", "-q", "-r", "-0", archive("infozip-stored.zip"), "."], cwd=ascii_tree)
run(["zip", "-q", "-r", "-9", archive("infozip-deflated.zip"), "."], cwd=ascii_tree)
run(["zip", "-q", "-r", "-fd", archive("infozip-descriptors.zip"), "."], cwd=ascii_tree)
run(["zip", "-q", "-r", "-fz", archive("infozip-zip64.zip"), "."], cwd=ascii_tree)
# From a pipe into a pipe: sizes unknown while writing, so data descriptors and
# ZIP64 local fields; the one entry is named "-".
with open(archive("infozip-stream.zip"), "wb") as f:
    run(["sh", "-c", "zip -q - - | cat"], stdout=f, input=blob)
run(["7z", "a", "-bd", "-tzip", "-mx=9", archive("7z-deflated.zip"), "."], cwd=unicode_tree, stdout=subprocess.DEVNULL)
run(["7z", "a", "-bd", "-tzip", "-mx=0", archive("7z-stored.zip"), "."], cwd=unicode_tree, stdout=subprocess.DEVNULL)
# bsdtar into a pipe writes data descriptors and pads the archive to its block size.
with open(archive("bsdtar.zip"), "wb") as f:
    run(["sh", "-c", "bsdtar --format zip -cf - . | cat"], cwd=unicode_tree, stdout=f)

with zipfile.ZipFile(archive("python.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in sorted(os.walk(unicode_tree)):
        dirs.sort()
        rel = os.path.relpath(folder, unicode_tree)
        if rel != ".":
            z.write(folder, rel + "/")
        for name in sorted(files):
            z.write(os.path.join(folder, name), os.path.normpath(os.path.join(rel, name)))

# More entries than the 16-bit count holds: only the ZIP64 end record has the count.
with zipfile.ZipFile(archive("python-70000.zip", reference=False), "w", zipfile.ZIP_STORED) as z:
    for i in range(70000):
        z.writestr(f"many/{i:05d}.txt", f"{i}\n")

# Encrypted with the traditional scheme: alone, and beside a plain entry.
write(f"{out}/plain/plain.txt", b"plain\n")
write(f"{out}/plain/secret.txt", b"secret\n")
run(["zip", "-q", "-P", "password", archive("encrypted.zip", reference=False), "secret.txt"], cwd=f"{out}/plain")
run(["zip", "-q", archive("mixed-encrypted.zip", reference=False), "plain.txt"], cwd=f"{out}/plain")
run(["zip", "-q", "-P", "password", f"{out}/mixed-encrypted.zip", "secret.txt"], cwd=f"{out}/plain")

# A method the reader does not decode (bzip2, 12) after a plain entry.
with zipfile.ZipFile(archive("bzip2.zip", reference=False), "w") as z:
    z.writestr("plain.txt", b"plain\n", zipfile.ZIP_STORED)
    z.writestr("packed.txt", b"packed\n" * 100, zipfile.ZIP_BZIP2)

write(archive("not-a-zip.html", reference=False), b"<html><body>502 Bad Gateway</body></html>\n")
with zipfile.ZipFile(archive("empty.zip", reference=False), "w"):
    pass

for name, reference in archives.items():
    if reference:
        run(["unzip", "-q", "-o", f"{out}/{name}", "-d", f"{out}/{name}.ref"])

with open(f"{out}/archives.stamp", "w") as f:
    f.write("\n".join(sorted(archives)) + "\n")
