"""Readers of /proc shared by the benchmark scripts (compare.py, whole_runs.py, rss_sampler.py,
soak.py): the machine's CPU model and its stolen time, a process's or a thread's CPU seconds, the
numeric fields of a process's status (resident memory, threads) and its open descriptors.

Every reader of a process returns None once the process is gone (its files vanish, or a zombie
has no memory left to report), so that a sampling loop simply stops.
"""
import os
import platform


def machine():
    """Model name from /proc/cpuinfo, and a description of the cores this process may run on:
    "2 cores", or "2 of its 15 cores" when it was pinned to some of them (`taskset -c 0,1 ...`
    measures on a larger host what a two-core machine would do; the processes a benchmark
    starts inherit the pinning)."""
    model, total = platform.processor() or "unknown", 0
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    total += 1
    except OSError:
        pass
    total = total or os.cpu_count() or 1
    usable = len(os.sched_getaffinity(0))
    if usable < total:
        return model, "%d of its %d cores" % (usable, total)
    return model, "%d cores" % total


def machine_cpu():
    """The machine's CPU counters from /proc/stat (jiffies): total, and stolen by the hypervisor.
    On a shared host stolen time makes CPU-time figures noisy and real-time runs fall behind."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return sum(fields[:8]), fields[7]


def stat_cpu(path):
    """Name and CPU seconds (user + system) from a /proc stat file (a process's or one thread's),
    or None."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    # The name is in parentheses and may itself hold spaces and parentheses: fields are counted
    # from the last closing one.
    fields = text[text.rindex(")") + 2:].split()
    seconds = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return text[text.index("(") + 1:text.rindex(")")], seconds


def thread_cpu(pid):
    """CPU seconds of every live thread of `pid` by thread id (a string): (name, seconds)."""
    found = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tids:
        value = stat_cpu("/proc/%d/task/%s/stat" % (pid, tid))
        if value is not None:
            found[tid] = value
    return found


def process_cpu(pid):
    """CPU seconds of the whole process so far (its ended threads included), or None."""
    value = stat_cpu("/proc/%d/stat" % pid)
    return None if value is None else value[1]


def status(pid):
    """The numeric fields of /proc/<pid>/status by name, first number only: kB for the memory
    fields (VmRSS, RssAnon, RssFile, ...), a count for Threads. None once the process is gone;
    a zombie's status has no memory fields."""
    try:
        with open("/proc/%d/status" % pid) as f:
            lines = f.readlines()
    except OSError:
        return None
    fields = {}
    for line in lines:
        name, colon, value = line.partition(":")
        words = value.split()
        if colon and words and words[0].isdigit():
            fields[name] = int(words[0])
    return fields


def vm_rss_kb(pid):
    """Resident memory of a live process in kB, or None."""
    fields = status(pid)
    return None if fields is None else fields.get("VmRSS")


def descriptors(pid):
    """Number of open file descriptors of a live process, or None."""
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None
