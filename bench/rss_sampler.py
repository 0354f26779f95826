#!/usr/bin/env python3
"""Resident memory of a process over time: samples VmRSS (and the thread and descriptor counts)
from /proc/<pid>/status every few seconds and reports the growth between two points of the run.

Either starts a command and samples it until it ends (or the sampling time is over, when it is
sent SIGINT and waited for), or watches a process that already runs:

  bench/rss_sampler.py [--interval 10] [--seconds 600] [--from 120] -- build/trelvo examples/demo.json 600
  bench/rss_sampler.py --pid 1234 --seconds 300

Prints one line per sample (seconds, VmRSS in kB and its anonymous and file-backed parts,
threads, descriptors), then the growth from the sample at --from seconds to the last one, in MB
and kB per second. Anonymous memory is the heap, stacks and buffers; file-backed memory is code
and data of the program and its libraries, paged in as code paths are first run. A memory leak shows as a
steady slope that never levels off; a heap settling in shows as early growth, then a plateau.
The command's standard output goes to --out (default: discarded); standard error is kept.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

import procfs


def status(pid):
    """VmRSS, RssAnon and RssFile in kB and the thread count; None once the process is gone."""
    fields = procfs.status(pid)
    if fields is None or "VmRSS" not in fields:  # a zombie has no memory left to report
        return None
    return (fields["VmRSS"], fields.get("RssAnon", 0), fields.get("RssFile", 0),
            fields["Threads"])


def descriptors(pid):
    count = procfs.descriptors(pid)
    return -1 if count is None else count


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--interval", type=float, default=10.0, help="seconds between samples")
    parser.add_argument("--seconds", type=float, default=600.0, help="how long to sample")
    parser.add_argument("--from", dest="start", type=float, default=120.0,
                        help="growth is measured from the first sample at or after this time")
    parser.add_argument("--pid", type=int, help="watch this process instead of starting one")
    parser.add_argument("--out", default=os.devnull, help="file for the command's standard output")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if (args.pid is None) == (not command):
        parser.error("give either --pid or a command")

    child = None
    if args.pid is None:
        out = open(args.out, "wb")
        child = subprocess.Popen(command, stdout=out)
        pid = child.pid
    else:
        pid = args.pid

    samples = []  # (seconds, rss kB, anonymous kB, file-backed kB, threads, descriptors)
    begin = time.monotonic()
    print("%8s %10s %10s %10s %8s %6s" %
          ("seconds", "VmRSS_kB", "anon_kB", "file_kB", "threads", "fds"), flush=True)
    while True:
        now = time.monotonic() - begin
        sample = status(pid)
        if sample is None:
            break
        samples.append((now,) + sample + (descriptors(pid),))
        print("%8.1f %10d %10d %10d %8d %6d" % samples[-1], flush=True)
        if now >= args.seconds:
            break
        next_time = begin + args.interval * len(samples)
        while time.monotonic() < next_time:
            if child is not None and child.poll() is not None:
                break
            time.sleep(min(0.2, max(0.0, next_time - time.monotonic())))
        if child is not None and child.poll() is not None:
            break

    if child is not None and child.poll() is None:
        child.send_signal(signal.SIGINT)
        child.wait()
    if child is not None:
        print("exit status %s" % child.returncode, flush=True)

    later = [s for s in samples if s[0] >= args.start]
    if len(later) < 2:
        print("too few samples after %.0f s to measure growth" % args.start)
        return 1
    first, last = later[0], later[-1]
    grown = last[1] - first[1]
    span = last[0] - first[0]
    peak = max(s[1] for s in later)
    print("growth %.0f s -> %.0f s: %+.2f MB (%+.2f kB/s; anonymous %+.2f MB, file-backed "
          "%+.2f MB); peak %.1f MB" %
          (first[0], last[0], grown / 1024.0, grown / span, (last[2] - first[2]) / 1024.0,
           (last[3] - first[3]) / 1024.0, peak / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
