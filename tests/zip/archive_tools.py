"""What the archive generators share: running the real tools in a fixed
locale and time zone, writing files, clearing what a previous run left."""
import os
import shutil
import subprocess

env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", TZ=os.environ.get("TZ", "UTC"))


def run(args, cwd=None, **kw):
    return subprocess.run(args, cwd=cwd, env=env, check=True, **kw)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def fresh(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)
