#!/usr/bin/env python3
"""Whole-run benchmarks of trelvo on the software card.

1. Overview only: a zero-channel run against ffmpeg encoding the same frames of the background
   as the card does (libx264 with its settings, at the quantiser its rate control keeps on a
   plain background), CPU time side by side, and the overview's frame rate.
2. Two 1080p30 channels with the motion plugin plus the overview: does the run keep up in real
   time (render_replaced, rendered against decoded, overview frames per second), and at what
   CPU cost.
"""
import argparse
import json
import os
import resource
import subprocess
import time

import procfs


def child_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(cmd, env=None):
    """Runs cmd; returns (stdout, CPU seconds, wall seconds). Says how much of the machine the
    hypervisor took meanwhile: on a shared host, stolen time makes real-time runs fall behind."""
    cpu0, wall0 = child_cpu(), time.monotonic()
    total0, steal0 = procfs.machine_cpu()
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    total1, steal1 = procfs.machine_cpu()
    print("  (CPU stolen by the host during %s: %.1f%%)" %
          (os.path.basename(cmd[0]), 100.0 * (steal1 - steal0) / max(1, total1 - total0)))
    return out, child_cpu() - cpu0, time.monotonic() - wall0


def events(text, kind):
    found = []
    for line in text.splitlines():
        if line.startswith("{"):
            event = json.loads(line)
            if event.get("event") == kind:
                found.append(event)
    return found


def rates(stats, field):
    """Per-second growth of a counter between consecutive stats lines."""
    out = []
    for a, b in zip(stats, stats[1:]):
        out.append((b[field] - a[field]) / (b["elapsed"] - a["elapsed"]))
    return out


def env_quiet():
    env = dict(os.environ)
    env.pop("QZSOFT_FAULTS", None)
    env["QZLLM_LOG_LEVEL"] = "warning"
    return env


def overview_only(build, work, seconds, fps=30):
    config = os.path.join(work, "overview.json")
    with open(config, "w") as f:
        json.dump({"overview": os.path.join(work, "overview.mp4"), "output_fps": fps,
                   "channels": []}, f)
    out, cpu, wall = timed([os.path.join(build, "trelvo"), config, str(seconds)], env_quiet())
    stats = events(out, "stats")
    frames = int(seconds * fps)
    # The same stream from ffmpeg: the background colour (15, 21, 29 as blue, green, red), NV12,
    # libx264 ultrafast/zerolatency, one thread, GOP of two seconds, at the constant quantiser
    # of 18 that the card's rate control keeps on a plain background (far below its 8000 kbit/s).
    ffmpeg = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "color=c=0x1D150F:s=1920x1080:r=%d" % fps, "-frames:v", str(frames),
              "-vf", "format=nv12", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
              "zerolatency", "-threads", "1", "-x264-params",
              "scenecut=0:repeat-headers=1:stitchable=1", "-qp", "18", "-g", str(2 * fps),
              "-bf", "0", os.path.join(work, "ffmpeg.mp4")]
    _, ff_cpu, ff_wall = timed(ffmpeg)
    print("overview only, %d s at %d fps:" % (seconds, fps))
    print("  trelvo  CPU %.2f s (wall %.1f s)" % (cpu, wall))
    print("  ffmpeg  CPU %.2f s (wall %.1f s) for the same %d frames" % (ff_cpu, ff_wall, frames))
    print("  CPU ratio trelvo/ffmpeg: %.3f" % (cpu / ff_cpu))
    r = rates(stats, "overview_encoded")
    if stats:
        first = stats[0]["overview_encoded"] / stats[0]["elapsed"]
        print("  overview_encoded per second: first %.2f, then %s" %
              (first, ", ".join("%.2f" % x for x in r)))
        worst = max([abs(x - fps) / fps for x in r + [first]])
        print("  worst deviation from %d/s: %.2f%%" % (fps, 100 * worst))


def two_channels(build, work, seconds):
    scenes = []
    for name, seed in (("crossing", 7), ("avenue", 11)):
        path = os.path.join(work, name + ".mp4")
        subprocess.run([os.path.join(build, "tools", "make_scene"), "--out", path, "--seconds",
                        "20", "--seed", str(seed), "--preset", "ultrafast"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        scenes.append(path)
    plugin = os.path.join(build, "plugins", "libqzmotion.so")
    channels = []
    for i, (kind, scene) in enumerate((("count", scenes[0]), ("vehicle", scenes[1]))):
        channels.append({"name": "c%d" % i, "title": kind, "source_name": scene, "kind": kind,
                         "plugin": plugin, "enable_tracking": True,
                         "source_loop_us": 20000000, "input": scene,
                         "output": os.path.join(work, "c%d.mp4" % i)})
    config = os.path.join(work, "two.json")
    with open(config, "w") as f:
        json.dump({"overview": os.path.join(work, "two-overview.mp4"), "output_fps": 30,
                   "channels": channels}, f)
    out, cpu, wall = timed([os.path.join(build, "trelvo"), config, str(seconds)], env_quiet())
    stats = events(out, "stats")
    print("two 1080p30 channels (motion plugin) plus the overview, %d s:" % seconds)
    print("  CPU %.1f s over %.1f s wall: %.2f cores" % (cpu, wall, cpu / wall))
    if not stats:
        print("  no stats line")
        return
    last = stats[-1]
    for c in last["channels"]:
        lag = (c["decoded"] - c["rendered"]) / max(1, c["decoded"])
        print("  %s: decoded %d rendered %d (%.2f%% behind) render_replaced %d encoded %d "
              "dropped %d infer_fps %.1f process_ms %.2f render_ms %.2f" %
              (c["name"], c["decoded"], c["rendered"], 100 * lag, c["render_replaced"],
               c["encoded"], c["dropped"], c["infer_fps"], c["process_ms"], c["render_ms"]))
    r = rates(stats, "overview_encoded")
    print("  overview_encoded per second: %s" % ", ".join("%.2f" % x for x in r))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--only", choices=["overview", "channels"])
    args = parser.parse_args()
    seconds = int(args.seconds)
    if args.only in (None, "overview"):
        overview_only(args.build, args.work, seconds)
    if args.only in (None, "channels"):
        two_channels(args.build, args.work, seconds)


if __name__ == "__main__":
    main()
