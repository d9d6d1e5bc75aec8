"""What /proc says about a running process: its status fields and the CPU time it has used.
Shared by the benchmarks, which read them while the process runs."""

import os


def status_kib(pid, key):
    """A field of /proc/PID/status, such as "VmRSS", "VmHWM" or "Threads", as a number."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/%d/status" % (key, pid))


def cpu_ticks(pid):
    """The CPU time, user and system, that process PID has used so far, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    # The command name may hold spaces; the fields after its closing parenthesis are fixed.
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15 of stat)


def ticks_per_second():
    return os.sysconf("SC_CLK_TCK")
