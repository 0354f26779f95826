#!/usr/bin/python3
"""Soak run: the four-channel demo configuration for a long time with occasional injected
encoder and muxer refusals, watched from outside.

Runs BUILD/trelvo on examples/demo.json (a counting channel and a tracked vehicle channel with
the motion plugin, a tracked segmentation channel and a depth channel, plus the overview), with
QZSOFT_FAULTS refusing every Nth encoder submission and every Mth muxer write across the whole
process. Every 10 s it samples the process's resident memory, threads and open descriptors from
/proc into a CSV. At the end it checks:

- the run ended with status 0 and {"errors":0,"event":"exit"} as its last line;
- the refusals in the last "stats" line match the injected faults: encoder refusals (every
  channel's submit_errors, equal to its dropped, plus the overview's dropped) at least the
  every:N count of all submissions, and muxer refusals (mux_errors) at least the every:M count
  of all packets; what lies above is reported (a full encoder queue on a loaded machine, packets
  refused while an output waits for a keyframe after a refused first one);
- no growth from the end of the warm-up to the end: resident memory (median of the first and of
  the last five samples) within --rss-slack-mb, threads and descriptors unchanged;
- every output plays (ffprobe).

    bench/soak.py [--seconds 1800] [--build build] [--out out/soak]

The demo scenes come from scripts/make-demo-assets.sh (`make assets`); the models from the
build. Not part of `make test`: it takes as long as it is asked to.
"""

import argparse
import csv
import json
import os
import statistics
import subprocess
import sys
import time

import procfs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seconds", type=float, default=1800, help="run length (default 1800)")
    p.add_argument("--build", default="build", help="build directory (default build)")
    p.add_argument("--out", default="out/soak", help="outputs, events, samples (default out/soak)")
    p.add_argument("--encoder-every", type=int, default=97, help="N of encoder.submit=every:N")
    p.add_argument("--muxer-every", type=int, default=89, help="M of muxer.write=every:M")
    p.add_argument("--interval", type=float, default=10, help="seconds between samples")
    p.add_argument("--warmup", type=float, default=120, help="seconds before growth is judged")
    p.add_argument("--rss-slack-mb", type=float, default=2.0,
                   help="resident memory growth accepted after the warm-up (default 2 MB)")
    return p.parse_args()


def configuration(build, out):
    with open(os.path.join(ROOT, "examples/demo.json")) as f:
        config = json.load(f)
    config["overview"] = os.path.join(out, "overview.mp4")
    for channel in config["channels"]:
        for key in ("plugin", "model"):
            if key in channel:
                channel[key] = os.path.join(build, channel[key].split("build/", 1)[1])
        channel["input"] = os.path.join(ROOT, channel["input"])
        channel["output"] = os.path.join(out, os.path.basename(channel["output"]))
    path = os.path.join(out, "soak.json")
    with open(path, "w") as f:
        json.dump(config, f, indent=2)
    return path


def sample(pid):
    """(resident kB, threads, open descriptors) of a live process, or None once it is gone."""
    fields, fds = procfs.status(pid), procfs.descriptors(pid)
    if fields is None or fds is None:
        return None
    return fields.get("VmRSS"), fields.get("Threads"), fds


def plays(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                        "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip().isdigit() and int(r.stdout.strip()) > 0


def main():
    args = parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    subprocess.run(["bash", os.path.join(ROOT, "scripts/make-demo-assets.sh"), build],
                   cwd=ROOT, check=True)
    config = configuration(build, out)
    env = dict(os.environ)
    env["QZSOFT_FAULTS"] = (f"encoder.submit=every:{args.encoder_every},"
                            f"muxer.write=every:{args.muxer_every}")
    env["QZLLM_LOG_LEVEL"] = "warning"

    events_path = os.path.join(out, "events.jsonl")
    samples_path = os.path.join(out, "samples.csv")
    started = time.monotonic()
    with open(events_path, "w") as events_file, open(os.path.join(out, "stderr.txt"), "w") as err:
        process = subprocess.Popen([os.path.join(build, "trelvo"), config, str(args.seconds)],
                                   stdout=events_file, stderr=err, env=env, cwd=ROOT)
        samples = []
        with open(samples_path, "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["elapsed_s", "rss_kb", "threads", "fds"])
            next_at = started
            while process.poll() is None:
                now = time.monotonic()
                if now >= next_at:
                    s = sample(process.pid)
                    if s is not None and None not in s:
                        row = (round(now - started, 1),) + s
                        samples.append(row)
                        writer.writerow(row)
                        f.flush()
                    next_at += args.interval
                time.sleep(min(0.5, max(0.0, next_at - time.monotonic())))
        status = process.wait()

    failures = []
    with open(events_path) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    if status != 0:
        failures.append(f"exit status {status}")
    if not lines or lines[-1] != {"errors": 0, "event": "exit"}:
        failures.append(f"last line {lines[-1] if lines else None}")
    errors = [e for e in lines if e.get("event") in ("fatal", "channel_error", "render_error")]
    failures += [f"error line {e}" for e in errors]
    stats = [e for e in lines if e.get("event") == "stats"]
    print(f"soak: {args.seconds:.0f} s, status {status}, {len(stats)} stats lines, "
          f"samples in {samples_path}")

    if stats:
        last = stats[-1]
        channels = last["channels"]
        submissions = (sum(c["rendered"] for c in channels) + last["overview_encoded"] +
                       last["overview_dropped"])
        refused = sum(c["submit_errors"] for c in channels) + last["overview_dropped"]
        packets = sum(c["encoded"] for c in channels) + last["overview_encoded"]
        mux_refused = sum(c["mux_errors"] for c in channels) + last["overview_mux_errors"]
        injected = submissions // args.encoder_every
        mux_injected = packets // args.muxer_every
        print(f"soak: at {last['elapsed']:.0f} s: {submissions} encoder submissions, "
              f"every:{args.encoder_every} injects {injected}; refused {refused} "
              f"({refused - injected:+d})")
        print(f"soak: {packets} packets, every:{args.muxer_every} injects {mux_injected}; "
              f"muxer refused {mux_refused} ({mux_refused - mux_injected:+d})")
        for c in channels:
            print(f"soak:   {c['name']}: decoded {c['decoded']} rendered {c['rendered']} "
                  f"encoded {c['encoded']} dropped {c['dropped']} submit_errors "
                  f"{c['submit_errors']} mux_errors {c['mux_errors']} replaced "
                  f"{c['render_replaced']} inferred {c['inferred']}")
            if c["dropped"] != c["submit_errors"]:
                failures.append(f"{c['name']}: dropped {c['dropped']} != submit_errors "
                                f"{c['submit_errors']}")
        print(f"soak:   overview: encoded {last['overview_encoded']} dropped "
              f"{last['overview_dropped']} mux_errors {last['overview_mux_errors']}")
        # Both counters can lag the other's by the frames and packets in flight when the line
        # was built (a few per output).
        slack = 2 * (len(channels) + 1)
        if refused < injected - slack:
            failures.append(f"encoder refusals {refused} below the {injected} injected")
        if mux_refused < mux_injected - slack:
            failures.append(f"muxer refusals {mux_refused} below the {mux_injected} injected")
    else:
        failures.append("no stats line")

    window = [s for s in samples if s[0] >= args.warmup]
    if len(window) >= 10:
        first, last_ = window[:5], window[-5:]
        rss_start = statistics.median(s[1] for s in first)
        rss_end = statistics.median(s[1] for s in last_)
        print(f"soak: from {window[0][0]:.0f} s to {window[-1][0]:.0f} s: resident "
              f"{rss_start / 1024:.1f} MB -> {rss_end / 1024:.1f} MB "
              f"({(rss_end - rss_start) / 1024:+.1f} MB), peak {max(s[1] for s in window) / 1024:.1f}"
              f" MB; threads {window[0][2]} -> {window[-1][2]} (range "
              f"{min(s[2] for s in window)}-{max(s[2] for s in window)}); descriptors "
              f"{window[0][3]} -> {window[-1][3]} (range {min(s[3] for s in window)}-"
              f"{max(s[3] for s in window)})")
        if rss_end - rss_start > args.rss_slack_mb * 1024:
            failures.append(f"resident memory grew by {(rss_end - rss_start) / 1024:.1f} MB")
        if len({s[2] for s in window}) != 1:
            failures.append("thread count changed after the warm-up")
        if len({s[3] for s in window}) != 1:
            failures.append("descriptor count changed after the warm-up")
    else:
        failures.append(f"too few samples after the {args.warmup:.0f} s warm-up to judge growth")

    with open(config) as f:
        outputs = [c["output"] for c in json.load(f)["channels"]] + [os.path.join(out, "overview.mp4")]
    for path in outputs:
        if not plays(path):
            failures.append(f"{path} does not play")

    if failures:
        print("soak: FAILED: " + "; ".join(failures))
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
