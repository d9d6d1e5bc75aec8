#!/usr/bin/env python3
"""Resident memory of one prober over many files (bench/run scan).

  prober_memory.py PROBER LIBRARY COUNT

Starts PROBER and asks it about COUNT files (each handed over open, as the companion does), going round the audio files under LIBRARY as many
times as it takes (FFmpeg keeps nothing of a file once it is closed, so a file asked about again
costs what a new one costs). The prober's VmRSS is read after its greeting and after every tenth
of COUNT. Prints one "RESULT key=value ..." line: the resident memory at the start, after the
first tenth and at the end, the largest seen, and the time per file; progress goes to stderr."""

import array
import os
import socket
import subprocess
import sys
import time

from proc_stats import status_kib

AUDIO = (".mp3", ".m4a", ".flac", ".wav", ".aiff", ".aif", ".ogg", ".opus")


def read_frame(out):
    length = b""
    while (c := out.read(1)) != b":":
        if not c or not c.isdigit():
            raise SystemExit(f"prober_memory: garbled reply after {length!r}")
        length += c
    payload = out.read(int(length))
    if out.read(1) != b",":
        raise SystemExit("prober_memory: reply without its comma")
    return payload


def main():
    prober, library, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    files = sorted(os.path.join(d, n).encode() for d, _, names in os.walk(library)
                   for n in names if n.lower().endswith(AUDIO))
    if not files:
        raise SystemExit(f"prober_memory: no audio files under {library}")
    ours, theirs = socket.socketpair()
    p = subprocess.Popen([prober], stdin=theirs, stdout=theirs)
    theirs.close()
    replies = ours.makefile("rb")
    read_frame(replies)
    samples = [status_kib(p.pid, "VmRSS")]
    step = max(count // 10, 1)
    empty = 0
    start = time.monotonic()
    for i in range(count):
        fd = os.open(files[i % len(files)], os.O_RDONLY | os.O_CLOEXEC)
        ours.sendmsg([files[i % len(files)] + b"\0"],
                     [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
        os.close(fd)
        if not read_frame(replies):
            empty += 1
        if (i + 1) % step == 0:
            samples.append(status_kib(p.pid, "VmRSS"))
            print(f"  prober: {i + 1} files, VmRSS {samples[-1]} KiB", file=sys.stderr)
    seconds = time.monotonic() - start
    replies.close()
    ours.close()
    p.wait()
    print(f"RESULT files={count} distinct={len(files)} unread={empty} rss_start_kib={samples[0]} "
          f"rss_tenth_kib={samples[1]} rss_end_kib={samples[-1]} rss_max_kib={max(samples)} "
          f"ms_per_file={seconds * 1000 / count:.3f} exit={p.returncode}")


if __name__ == "__main__":
    main()
