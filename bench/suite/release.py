"""The release build the benchmarks measure, and where its binaries are."""

import os
import subprocess

from .run import log

TARGETS = ["quillmere-companion", "quillmere-probe", "engine_state_bench", "library_scan_bench",
           "session_bench", "inventory_bench", "quillmere-standin", "background_bench",
           "web_library_fixture"]


class Release:
    def __init__(self, root):
        self.root = os.path.join(root, "build", "release")
        self.companion = self.path("quillmere-companion")
        self.prober = self.path("quillmere-probe")
        self.standin = self.path("tools", "quillmere-standin")
        self.web_library_fixture = self.path("tests", "web_library_fixture")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def bench(self, name):
        return self.path("bench", name)


def build(root):
    """Configures and builds the release preset's targets that the groups run."""
    log("bench: building the release binaries")
    subprocess.run(["cmake", "--preset", "release"], cwd=root, stdout=subprocess.DEVNULL, check=True)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target"] + TARGETS, cwd=root,
                   stdout=subprocess.DEVNULL, check=True)
    return Release(root)
