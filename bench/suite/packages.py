"""Installs the Debian packages a group needs; without network access when all are there."""

import os
import subprocess

from .run import log


def installed(name):
    query = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", name],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return query.returncode == 0 and query.stdout.strip() == "installed"


def ensure_packages(names):
    missing = [name for name in names if not installed(name)]
    if not missing:
        return
    sudo = [] if os.getuid() == 0 else ["sudo"]
    log("bench: installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], env=env, check=True)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   env=env, stdout=subprocess.DEVNULL, check=True)
