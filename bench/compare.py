#!/usr/bin/env python3
"""What a trelvo channel costs, measured against FFmpeg doing the same pixel work.

Six modes, each printing its figures (nothing is judged: tests never time anything):

compare (default)
    The same generated 1080p30 scene, run in alternation (at least three rounds):
      Z  trelvo with no channel (the overview alone) for --seconds;
      A  trelvo with one channel for --seconds: a plugin channel ("vehicle", motion plugin,
         tracking on), then a "seg" and a "depth" channel with the stand-in models;
      B  ffmpeg decoding the scene, overlaying a 1920x1080 picture like the channel's display
         and encoding it with the channel's own x264 settings, for the frames A encoded.
    A channel costs its run's CPU time minus the same round's Z; the medians of CPU seconds per
    frame and the ratio A/B are printed, with each run's CPU split by thread (the AI thread is
    the analysis: plugin or model, tracking, drawing). For seg and depth the inference is work
    FFmpeg does not do, so their ratio is also given without the AI thread.
    Both sides also pay once for starting and stopping (ffmpeg about half a second, a trelvo
    channel less), which a run of weeks does not notice: the steady state is printed as well,
    from the CPU rate of the trelvo runs between 5 s and their last 1.5 s, and from B run for
    all and for a quarter of the frames. B once more without the overlay gives what the
    overlay costs ffmpeg.

whole
    A whole one-channel run against FFmpeg making the same two outputs: trelvo with one plugin
    channel ("vehicle", motion plugin, tracking on) and the overview for --seconds (the whole
    process's CPU time: decode, analysis, render, both encoders), and one ffmpeg process that
    decodes the scene, overlays a display picture, encodes that as the channel's output, and
    scales it into a 640x360 tile of a 1920x1080 background encoded as the second output, both
    with the channel's x264 settings. Alternating, at least three rounds; the medians of CPU
    seconds per channel frame and of the rounds' ratios are printed.

scaling
    0 to 6 plugin channels of 1080p30 plus the overview: CPU cores used, frames dropped (by the
    encoders, the overview's included) in the first 10 s and after, render_replaced likewise,
    resident memory, and whether the run kept real time from the first frame, only after its
    first 10 s, or not; printed as a Markdown table with the machine and date, and written into
    docs/performance.md's scaling section with --doc.

startup
    --channels plugin channels (3 by default) started together: each kind of thread's CPU
    time in half-second windows from the moment the first decoder thread appears (the channels
    start) to 4 s, and in one window of the steady state, sampled from /proc every 0.1 s; and
    what was lost in the first 10 s and after. Shows what starting costs beyond the steady
    state, and where.

repeat
    --channels plugin channels (5 by default) of the scaling series, run --runs times (5) for
    --seconds (30): what each run lost in its first 10 s and after, and in how many runs nothing
    was lost from the first frame. Whether a channel count fits a machine is a matter of odds
    near its limit, where one run says little. With --baseline DIR an earlier build takes turns
    with this one, run for run, and the pairs are compared.

memory
    Four channels like examples/demo.json (count, a tracked plugin channel, seg, depth) for
    --seconds (600 by default): VmRSS every --every seconds (1) as CSV (and PNG), and the third
    minute's samples against the last minute's by their lowest, median and highest values.

Every run prints the share of CPU the hypervisor stole meanwhile (/proc/stat) and the load
average: on a shared host both make CPU-time figures noisy.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import procfs

FPS = 30
BITRATE = 3500  # kbit/s of a channel output, as the application opens it
OVERVIEW_BITRATE = 8000


# ---- The machine ----

def load_average():
    return os.getloadavg()[0]


class Run:
    """One finished process: CPU seconds (its own, exact), wall seconds, steal share, load, CPU
    per thread name (sampled), output text, and memory samples when asked for."""

    def __init__(self):
        self.cpu = self.wall = self.steal = self.load = 0.0
        self.threads = []  # (thread id, name, CPU seconds) of every thread seen
        self.out = ""
        self.rss = []  # (seconds since start, VmRSS kB)
        self.trace = []  # (seconds since start, CPU seconds of the whole process so far)


def cpu_rate(r, begin, end):
    """CPU seconds per second of a run between two of its moments (seconds since its start),
    from the samples around them."""
    def at(t):
        before = [s for s in r.trace if s[0] <= t]
        after = [s for s in r.trace if s[0] >= t]
        if not before or not after:
            sys.exit("no CPU samples around %.1f s of the run" % t)
        (t0, c0), (t1, c1) = before[-1], after[0]
        return c0 if t1 == t0 else c0 + (c1 - c0) * (t - t0) / (t1 - t0)
    return (at(end) - at(begin)) / (end - begin)


def run(cmd, env=None, rss_every=0.0, label=None):
    """Runs cmd to its end, sampling its threads (and its resident memory every `rss_every`
    seconds when that is above 0)."""
    r = Run()
    total0, steal0 = procfs.machine_cpu()
    load0 = load_average()
    wall0 = time.monotonic()
    out_path = tempfile.mktemp(prefix="trelvo-bench-out.")
    with open(out_path, "w") as out:
        proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.DEVNULL)
        last = {}
        next_rss = 0.0
        usage = status = None
        while True:
            for tid, value in procfs.thread_cpu(proc.pid).items():
                last[tid] = value
            now = time.monotonic() - wall0
            cpu = procfs.process_cpu(proc.pid)
            if cpu is not None:
                r.trace.append((now, cpu))
            if rss_every > 0 and now >= next_rss:
                kb = procfs.vm_rss_kb(proc.pid)
                if kb is not None:
                    r.rss.append((now, kb))
                next_rss += rss_every
            try:
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            except ChildProcessError:
                sys.exit("%s: lost the process" % (label or cmd[0]))
            if pid != 0:
                break
            time.sleep(0.2)
    r.wall = time.monotonic() - wall0
    r.cpu = usage.ru_utime + usage.ru_stime
    total1, steal1 = procfs.machine_cpu()
    r.steal = 100.0 * (steal1 - steal0) / max(1, total1 - total0)
    r.load = (load0 + load_average()) / 2
    r.threads = sorted((int(tid), name, seconds) for tid, (name, seconds) in last.items())
    with open(out_path) as f:
        r.out = f.read()
    os.unlink(out_path)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("%s failed with status %d" % (label or cmd[0], code))
    return r


def events(text, kind):
    found = []
    for line in text.splitlines():
        if line.startswith("{"):
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == kind:
                found.append(event)
    return found


def env_quiet():
    env = dict(os.environ)
    env.pop("QZSOFT_FAULTS", None)
    env["QZLLM_LOG_LEVEL"] = "warning"
    return env


def packets(path):
    """Frames in a video file (its packets, counted by ffprobe)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return int(out.strip().split(",")[0])


# ---- Inputs ----

def make_scene(build, path, seed, fps=FPS, seconds=20):
    if os.path.exists(path):
        return path
    subprocess.run([os.path.join(build, "tools", "make_scene"), "--out", path, "--seconds",
                    str(seconds), "--fps", str(fps), "--seed", str(seed)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def make_display_picture(path):
    """A 1920x1080 RGBA picture like a channel's display: the 640x360 canvas (title bar, text,
    labelled boxes) scaled up three times, opaque where drawn and transparent where the
    channel's colour key leaves the video."""
    import cv2
    import numpy as np
    canvas = np.zeros((360, 640, 3), np.uint8)
    cv2.rectangle(canvas, (0, 0), (640, 29), (34, 24, 18), cv2.FILLED)
    cv2.putText(canvas, "1  Vehicles", (8, 13), 0, 0.4, (240, 240, 240), 1, cv2.LINE_AA)
    cv2.putText(canvas, "AI #123 | objects 3 | video independent of AI", (8, 25), 0, 0.31,
                (240, 240, 240), 1, cv2.LINE_AA)
    for x, y, w, h in ((100, 150, 80, 40), (300, 200, 120, 50), (500, 120, 60, 30)):
        cv2.rectangle(canvas, (x, y), (x + w, y + h), (0, 200, 255), 1)
        cv2.putText(canvas, "car #7", (x, y - 3), 0, 0.32, (0, 200, 255), 1, cv2.LINE_AA)
    big = cv2.resize(canvas, (1920, 1080), interpolation=cv2.INTER_NEAREST)
    alpha = np.where((big > 3).any(axis=2), 255, 0).astype(np.uint8)
    cv2.imwrite(path, np.dstack([big, alpha]))
    return path


def channel_entry(build, name, kind, scene, output, fps=FPS):
    entry = {"name": name, "title": kind, "source_name": os.path.basename(scene), "kind": kind,
             "input": scene, "output": output, "source_fps": fps}
    if kind in ("seg", "depth"):
        entry["model"] = os.path.join(build, "models", kind + ".onnx")
        entry["enable_tracking"] = kind == "seg"
    else:
        entry["plugin"] = os.path.join(build, "plugins", "libqzmotion.so")
        entry["enable_tracking"] = True
        if kind == "count":
            entry["source_loop_us"] = 20000000
    return entry


def write_config(work, name, channels):
    path = os.path.join(work, name + ".json")
    with open(path, "w") as f:
        json.dump({"overview": os.path.join(work, name + "-overview.mp4"), "output_fps": FPS,
                   "channels": channels}, f)
    return path


def ffmpeg_b(scene, picture, frames, output):
    """Decode, overlay the picture, encode with libx264 as ffmpeg would be told to for a channel
    output: ultrafast, zerolatency, one thread, no B-frames, constant 3500 kbit/s with a
    one-second rate buffer (x264's own rate control) and the quantiser at 18 or above, a
    keyframe every two seconds, no scene cut keyframes, headers repeated at every keyframe,
    BT.601 limited range signalled. Without a picture, the same decode and encode with no
    overlay."""
    overlay = ["-i", picture, "-filter_complex",
               "[1:v]format=yuva420p,loop=loop=-1:size=1[o];"
               "[0:v][o]overlay=format=yuv420:eof_action=pass"] if picture else []
    return ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", scene] + overlay + [
        "-frames:v", str(frames), "-c:v", "libx264", "-preset", "ultrafast",
        "-tune", "zerolatency", "-threads", "1", "-b:v", "%dk" % BITRATE,
        "-maxrate", "%dk" % BITRATE, "-bufsize", "%dk" % BITRATE, "-g", str(2 * FPS),
        "-bf", "0", "-x264-params", "scenecut=0:repeat-headers=1:qpmin=18",
        "-color_range", "tv", "-colorspace", "smpte170m", "-color_primaries", "smpte170m",
        "-color_trc", "smpte170m", output]


def describe(r, what):
    return "%-28s CPU %6.2f s  wall %5.1f s  steal %4.1f%%  load %4.1f" % (
        what, r.cpu, r.wall, r.steal, r.load)


def thread_split(r, base=None):
    """CPU by thread kind; with `base`, the zero-channel run's share taken off the threads both
    have (the overview's encoder and the run thread). The overview's encoder is the last encoder
    thread started: channels open their outputs first."""
    kinds = {}
    encoders = [tid for tid, name, _ in r.threads if name == "qz-encoder"]
    for tid, name, seconds in r.threads:
        kind = ("AI" if name.startswith("ai-") else "render" if name.startswith("render-")
                else "decoder" if name == "qz-decoder" else "run" if name == "run"
                else "overview encoder" if name == "qz-encoder" and tid == max(encoders)
                else "encoder" if name == "qz-encoder" else "other")
        kinds[kind] = kinds.get(kind, 0.0) + seconds
    if base is not None:
        for kind, seconds in thread_split(base).items():
            kinds[kind] = kinds.get(kind, 0.0) - seconds
    return kinds


# ---- compare ----

def builds_of(args):
    """(label, directory) of the build measured and, with --baseline, of an earlier build
    measured in the same rounds or turns."""
    return [("", args.build)] + ([("baseline ", args.baseline)] if args.baseline else [])


def compare(args):
    work = args.work
    scene = make_scene(args.build, os.path.join(work, "scene.mp4"), 11, seconds=20)
    picture = make_display_picture(os.path.join(work, "display.png"))
    kinds = [k for k in args.kinds.split(",") if k]
    builds = builds_of(args)
    seconds = str(args.seconds)
    # Steady state: the CPU rate of the trelvo runs between these moments (start-up is over,
    # shutdown has not begun), and ffmpeg's cost per frame from two lengths of B.
    window = (5.0, args.seconds - 1.5)
    results = {}  # (build label, kind) -> per round: dict of the figures below
    b_results = []  # per round: dict of B's figures below
    print("compare: %s, 1080p30 scene, %s s per trelvo run, %d rounds" %
          (scene, seconds, args.rounds))
    for i in range(args.rounds):
        print("round %d" % (i + 1))
        b = None
        for label, build in builds:
            env = env_quiet()
            if label:  # an earlier build finds its own software card first
                env["LD_LIBRARY_PATH"] = build + ":" + env.get("LD_LIBRARY_PATH", "")
            trelvo = os.path.join(build, "trelvo")
            zero = write_config(work, "zero", [])
            z = run([trelvo, zero, seconds], env, label="zero-channel run")
            print("  " + describe(z, "%sZ zero channels" % label))
            for k in kinds:
                output = os.path.join(work, "one-%s.mp4" % k)
                config = write_config(work, "one-" + k, [channel_entry(
                    build, "c0", "vehicle" if k == "plugin" else k, scene, output)])
                a = run([trelvo, config, seconds], env, label="%s channel run" % k)
                frames = packets(output)
                split = thread_split(a, z)
                print("  " + describe(a, "%sA %s channel" % (label, k)) + "  frames %d" % frames)
                print("    per frame (ms, beyond Z): " + ", ".join(
                    "%s %.2f" % (n, 1000 * s / frames) for n, s in sorted(split.items())))
                if b is None:
                    r = run(ffmpeg_b(scene, picture, frames, os.path.join(work, "b.mp4")),
                            label="ffmpeg")
                    short = frames // 4
                    rs = run(ffmpeg_b(scene, picture, short, os.path.join(work, "b-short.mp4")),
                             label="ffmpeg")
                    plain = run(ffmpeg_b(scene, None, frames, os.path.join(work, "b-plain.mp4")),
                                label="ffmpeg")
                    steady = (r.cpu - rs.cpu) / (frames - short)
                    b = {"per frame": r.cpu / frames, "steady": steady,
                         "fixed": r.cpu - steady * frames,
                         "overlay": (r.cpu - plain.cpu) / frames}
                    b_results.append(b)
                    print("  " + describe(r, "B ffmpeg") + "  frames %d" % frames)
                    print("  " + describe(rs, "B ffmpeg, a quarter") + "  frames %d" % short)
                    print("  " + describe(plain, "B ffmpeg, no overlay") + "  frames %d" % frames)
                per_frame = (a.cpu - z.cpu) / frames
                a_steady = (cpu_rate(a, *window) - cpu_rate(z, *window)) / FPS
                figures = {"ratio": per_frame / b["per frame"], "a": per_frame,
                           "ai": split.get("AI", 0.0) / frames, "steady": a_steady,
                           "steady ratio": a_steady / b["steady"],
                           "fixed": a.cpu - z.cpu - a_steady * frames}
                results.setdefault((label, k), []).append(figures)
                print("    steady state (ms per frame): A %.2f, B %.2f, ratio %.3f" % (
                    1000 * a_steady, 1000 * b["steady"], figures["steady ratio"]))
    print()
    print("medians of %d rounds, CPU per frame (the ratio is the median of the rounds' "
          "ratios):" % args.rounds)
    print("  B ffmpeg decode + overlay + encode: %.2f ms (of which the overlay %.2f ms)" % (
        1000 * statistics.median(x["per frame"] for x in b_results),
        1000 * statistics.median(x["overlay"] for x in b_results)))
    for label, _ in builds:
        for k in kinds:
            rounds = results[(label, k)]
            med = {key: statistics.median(f[key] for f in rounds) for key in rounds[0]}
            line = "  %sA %-6s channel: %.2f ms (its AI thread %.2f ms)  ratio A/B %.3f" % (
                label, k, 1000 * med["a"], 1000 * med["ai"], med["ratio"])
            if k in ("seg", "depth"):
                pixels = statistics.median(
                    (f["a"] - f["ai"]) / (f["a"] / f["ratio"]) for f in rounds)
                line += "; without the inference thread ratio %.3f" % pixels
            print(line)
    # Start-up and shutdown are what the whole run cost beyond the steady rate: a difference
    # of noisy figures, telling only in the median.
    print("steady state, from %.0f s to %.1f s of the trelvo runs and from two lengths of B "
          "(a run of weeks is all steady state):" % window)
    print("  B ffmpeg: %.2f ms per frame; start-up and shutdown %.2f s" % (
        1000 * statistics.median(x["steady"] for x in b_results),
        statistics.median(x["fixed"] for x in b_results)))
    for label, _ in builds:
        for k in kinds:
            rounds = results[(label, k)]
            print("  %sA %-6s channel: %.2f ms per frame, ratio A/B %.3f; start-up and "
                  "shutdown %.2f s beyond Z" % (
                      label, k, 1000 * statistics.median(f["steady"] for f in rounds),
                      statistics.median(f["steady ratio"] for f in rounds),
                      statistics.median(f["fixed"] for f in rounds)))


# ---- whole ----

# The channel's own encoder settings, the quantiser's floor of 18 included: without it ffmpeg
# would code the simple generated scene near-losslessly, which trelvo does not.
X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-threads", "1",
        "-b:v", "%dk" % BITRATE, "-bf", "0", "-g", str(2 * FPS), "-x264-params", "qpmin=18"]


def ffmpeg_whole(scene, picture, frames, work):
    """The channel's output (the scene with the display overlaid) and an overview-like output
    (that video scaled into a 640x360 tile of a plain 1920x1080 background), both encoded with
    the channel's x264 settings, in one single-threaded ffmpeg process."""
    graph = ("[1:v]format=yuva420p,loop=loop=-1:size=1[o];"
             "[0:v][o]overlay=format=yuv420:eof_action=pass,split[a][b];"
             "[b]scale=640:360[t];color=c=0x1c1410:s=1920x1080:r=%d[bg];"
             "[bg][t]overlay=0:0:shortest=1,format=yuv420p[m]" % FPS)
    return (["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-threads", "1",
             "-filter_threads", "1", "-i", scene, "-i", picture, "-filter_complex", graph,
             "-map", "[a]", "-frames:v", str(frames)] + X264 + [os.path.join(work, "a.mp4"),
             "-map", "[m]", "-frames:v", str(frames)] + X264 + [os.path.join(work, "m.mp4")])


def whole(args):
    work = args.work
    # One pass of the scene is longer than the run, so ffmpeg can make as many frames.
    scene = make_scene(args.build, os.path.join(work, "whole-scene.mp4"), 11,
                       seconds=int(args.seconds) + 2)
    picture = make_display_picture(os.path.join(work, "display.png"))
    trelvo = os.path.join(args.build, "trelvo")
    output = os.path.join(work, "whole-channel.mp4")
    config = write_config(work, "whole", [channel_entry(args.build, "c0", "vehicle", scene,
                                                        output)])
    print("whole: %s, one plugin channel and the overview for %g s against ffmpeg making the "
          "same two outputs, %d rounds" % (scene, args.seconds, args.rounds))
    rounds = []
    for i in range(args.rounds):
        a = run([trelvo, config, str(args.seconds)], env_quiet(), label="one-channel run")
        frames = packets(output)
        b = run(ffmpeg_whole(scene, picture, frames, work), label="ffmpeg")
        b_frames = packets(os.path.join(work, "a.mp4"))
        stats = events(a.out, "stats")
        lost = (sum(c["dropped"] + c["render_replaced"] for c in stats[-1]["channels"]) +
                stats[-1]["overview_dropped"]) if stats else 0
        figures = {"a": a.cpu / frames, "b": b.cpu / b_frames}
        figures["ratio"] = figures["a"] / figures["b"]
        rounds.append(figures)
        print("round %d" % (i + 1))
        print("  " + describe(a, "A trelvo, 1 channel") + "  frames %d, lost %d" % (frames, lost))
        print("  " + describe(b, "B ffmpeg, same outputs") + "  frames %d" % b_frames)
        print("    CPU per channel frame: A %.2f ms, B %.2f ms, ratio %.3f" % (
            1000 * figures["a"], 1000 * figures["b"], figures["ratio"]))
    med = {k: statistics.median(r[k] for r in rounds) for k in rounds[0]}
    print("medians of %d rounds: A %.2f ms, B %.2f ms per channel frame; ratio A/B %.3f "
          "(median of the rounds' ratios; goal 0.85 or less)" % (
              args.rounds, 1000 * med["a"], 1000 * med["b"], med["ratio"]))


# ---- scaling ----

def lost(line):
    """Frames dropped by the encoders (the overview's included) and frames replaced in render
    queues, as counted up to one stats line."""
    return (sum(c["dropped"] for c in line["channels"]) + line["overview_dropped"],
            sum(c["render_replaced"] for c in line["channels"]))


def realtime_row(stats, fps):
    """What a run lost in its first 10 s (up to its first stats line) and after, and whether it
    kept real time after its first stats line: every channel decoded and rendered at the source
    rate (within 2 %), the overview encoded at its rate, nothing lost."""
    first, last = stats[0], stats[-1]
    span = last["elapsed"] - first["elapsed"]
    early = lost(first)
    total = lost(last)
    late = (total[0] - early[0], total[1] - early[1])
    slowest = min(((b["decoded"] - a["decoded"]) / span for a, b in
                   zip(first["channels"], last["channels"])), default=fps)
    rendered = min(((b["rendered"] - a["rendered"]) / span for a, b in
                    zip(first["channels"], last["channels"])), default=fps)
    overview = (last["overview_encoded"] - first["overview_encoded"]) / span
    ok = (late == (0, 0) and slowest >= 0.98 * fps and rendered >= 0.98 * fps
          and overview >= 0.98 * fps)
    return early, late, min(slowest, rendered), overview, ok


def counted_run(args):
    """The command-line duration for a run whose stats lines cover all of --seconds: the lines
    come every 10 s of the run, so a run of exactly 30 s ends before its third one; one second
    more lets it out."""
    return str(args.seconds + 1)


def plugin_channels(build, work, n, prefix):
    """n plugin channels over the three generated scenes of the scaling series."""
    scenes = [make_scene(build, os.path.join(work, "scene%d.mp4" % s), s, seconds=20)
              for s in (7, 11, 23)]
    return [channel_entry(build, "c%d" % i, "vehicle", scenes[i % len(scenes)],
                          os.path.join(work, "%s%d-%d.mp4" % (prefix, n, i))) for i in range(n)]


def scaling(args):
    build, work = args.build, args.work
    counts = [int(n) for n in args.channels.split(",")]
    model, cores = procfs.machine()
    rows = []
    for n in counts:
        config = write_config(work, "scale%d" % n, plugin_channels(build, work, n, "s"))
        r = run([os.path.join(build, "trelvo"), config, counted_run(args)], env_quiet(),
                rss_every=1.0, label="%d-channel run" % n)
        stats = events(r.out, "stats")
        if len(stats) < 2:
            sys.exit("%d-channel run: fewer than two stats lines; run longer" % n)
        early, late, slowest, overview, ok = realtime_row(stats, FPS)
        # Resident memory once the run is under way: the median of the samples of its last
        # half (frames and packets in flight move single samples by a few MB).
        tail = [kb for t, kb in r.rss if t >= r.wall / 2]
        resident = statistics.median(tail) / 1024.0 if tail else 0.0
        verdict = ("from the first frame" if ok and early == (0, 0) else
                   "after 10 s" if ok else "no")
        rows.append((n, r.cpu / r.wall, early, late, resident, slowest, overview, verdict,
                     r.steal, r.load))
        print(describe(r, "%d channel(s)" % n) + "  cores %.2f  dropped %d + %d  "
              "render_replaced %d + %d (first 10 s + after)  resident %.0f MB  slowest channel "
              "%.1f fps  overview %.1f fps  real time: %s" %
              (r.cpu / r.wall, early[0], late[0], early[1], late[1], resident, slowest,
               overview, verdict))
    # The count up to which every measured count kept up: a larger count that kept up in its one
    # run does not make a smaller one that lost frames fit.
    fit = 0
    for row in sorted(rows, key=lambda row: row[0]):
        if row[7] != "from the first frame":
            break
        fit = row[0]
    lines = textwrap.wrap(
        "Measured %s on %s (%s), %g s per run, plugin channels (motion detector, "
        "tracking on) of a generated 1080p30 scene plus the 1920x1080 overview at 30 fps. "
        "Dropped: frames the encoders refused (the overview's included); render_replaced: "
        "frames replaced in full render queues; each for the first 10 s (up to the first stats "
        "line) and after; resident: VmRSS, median over the second half of the run:" %
        (datetime.date.today().isoformat(), model, cores, args.seconds), width=100) + [
        "",
        "| channels | CPU cores used | dropped, first 10 s | dropped after | render_replaced, "
        "first 10 s | render_replaced after | resident MB | slowest channel fps | overview fps "
        "| real time | host steal | load average |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for n, used, early, late, resident, slowest, overview, verdict, steal, load in rows:
        lines.append("| %d | %.2f | %d | %d | %d | %d | %.0f | %.1f | %.1f | %s | %.1f %% | "
                     "%.1f |" % (n, used, early[0], late[0], early[1], late[1], resident,
                                 slowest, overview, verdict, steal, load))
    lines += [""] + textwrap.wrap("The largest channel count that keeps real time with nothing "
                                  "lost from the first frame on this machine: **%d**." % fit,
                                  width=100)
    table = "\n".join(lines)
    print()
    print(table)
    if args.doc:
        write_doc_table(args.doc, table)


BEGIN, END = "<!-- scaling table: begin -->", "<!-- scaling table: end -->"


def write_doc_table(doc, table):
    """Replaces what stands between the scaling table's markers of a Markdown page."""
    with open(doc) as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        sys.exit("%s has no %s ... %s section" % (doc, BEGIN, END))
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(doc, "w") as f:
        f.write(head + BEGIN + "\n" + table + "\n" + END + tail)
    print("wrote the table into %s" % doc)


# ---- repeat ----

def repeat(args):
    n = int(args.channels)
    # With --baseline the two builds take turns, run by run, so that a slow hour of a shared
    # machine weighs on both alike: near the edge that moves the losses more than most changes.
    builds = builds_of(args)
    configs = [write_config(args.work, "repeat%d%s" % (n, label.strip()),
                            plugin_channels(build, args.work, n, "r%s" % label.strip()))
               for label, build in builds]
    print("repeat: %d plugin channels, %d runs of %g s%s" %
          (n, args.runs, args.seconds, " per build, alternating" if args.baseline else ""))
    losses = {label: [] for label, _ in builds}
    for i in range(args.runs):
        for (label, build), config in zip(builds, configs):
            r = run([os.path.join(build, "trelvo"), config, counted_run(args)], env_quiet(),
                    label="%d-channel run" % n)
            stats = events(r.out, "stats")
            if not stats:
                sys.exit("%d-channel run: no stats line; run longer" % n)
            early, total = lost(stats[0]), lost(stats[-1])
            losses[label].append(total[0] + total[1])
            print(describe(r, "%srun %d" % (label, i + 1)) + "  cores %.2f  dropped %d + %d  "
                  "render_replaced %d + %d (first 10 s + after)" %
                  (r.cpu / r.wall, early[0], total[0] - early[0], early[1], total[1] - early[1]))
    for label, _ in builds:
        got = losses[label]
        print("%s%d of %d runs lost nothing from the first frame; frames lost per run: %s; "
              "median %g" % (label, got.count(0), len(got), ", ".join(str(x) for x in sorted(got)),
                             statistics.median(got)))
    if args.baseline:
        pairs = list(zip(*losses.values()))  # (this build, baseline) per turn
        print("the build lost less than the baseline in %d of %d pairs, more in %d" %
              (sum(a < b for a, b in pairs), len(pairs), sum(a > b for a, b in pairs)))


# ---- startup ----

def thread_kind(name):
    return ("AI" if name.startswith("ai-") else "render" if name.startswith("render-")
            else "decoder" if name == "qz-decoder" else "encoder" if name == "qz-encoder"
            else "run" if name == "run" else "other")


def startup(args):
    build, work = args.build, args.work
    n = int(args.channels)
    config = write_config(work, "startup", plugin_channels(build, work, n, "st"))
    cmd = [os.path.join(build, "trelvo"), config, str(args.seconds)]
    proc = subprocess.Popen(cmd, env=env_quiet(), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    samples = []  # (monotonic seconds, {kind: CPU seconds}, a decoder thread exists)
    while proc.poll() is None:
        kinds, decoding = {}, False
        for _, (name, seconds) in procfs.thread_cpu(proc.pid).items():
            kinds[thread_kind(name)] = kinds.get(thread_kind(name), 0.0) + seconds
            decoding = decoding or name == "qz-decoder"
        samples.append((time.monotonic(), kinds, decoding))
        time.sleep(0.1)
    out = proc.stdout.read()
    started = [s for s in samples if s[2]]
    if not started:
        sys.exit("startup: no decoder thread was ever seen")
    t0 = started[0][0]

    def at(t):
        return min(samples, key=lambda s: abs(s[0] - t))[1]

    end = samples[-1][0] - t0
    windows = [w for w in [(i * 0.5, (i + 1) * 0.5) for i in range(-1, 8)] +
               [(10.0, 10.5), (14.0, 14.5)] if w[1] < end]
    names = ["decoder", "render", "AI", "encoder", "run", "other"]
    print("startup: %d plugin channels for %g s; CPU seconds per half second, by thread kind, "
          "from the channels' start (first decoder thread seen, 0.1 s sampling)" %
          (n, args.seconds))
    print("%-10s" % "from (s)" + "".join("%7.1f" % a for a, _ in windows))
    totals = [0.0] * len(windows)
    for name in names:
        row = [at(t0 + b).get(name, 0.0) - at(t0 + a).get(name, 0.0) for a, b in windows]
        totals = [x + y for x, y in zip(totals, row)]
        print("%-10s" % name + "".join("%7.3f" % x for x in row))
    print("%-10s" % "total" + "".join("%7.3f" % x for x in totals))
    stats = events(out, "stats")
    if stats:
        early, total = lost(stats[0]), lost(stats[-1])
        print("dropped %d in the first 10 s, %d after; render_replaced %d and %d" %
              (early[0], total[0] - early[0], early[1], total[1] - early[1]))


# ---- memory ----

def memory(args):
    build, work = args.build, args.work
    crossing = make_scene(build, os.path.join(work, "crossing.mp4"), 7, fps=30)
    avenue = make_scene(build, os.path.join(work, "avenue.mp4"), 11, fps=25)
    boulevard = make_scene(build, os.path.join(work, "boulevard.mp4"), 23, fps=15)
    channels = [
        channel_entry(build, "crossing", "count", crossing, os.path.join(work, "m0.mp4"), 30),
        channel_entry(build, "avenue", "vehicle", avenue, os.path.join(work, "m1.mp4"), 25),
        channel_entry(build, "boulevard", "seg", boulevard, os.path.join(work, "m2.mp4"), 15),
        channel_entry(build, "depth", "depth", boulevard, os.path.join(work, "m3.mp4"), 15),
    ]
    config = write_config(work, "memory", channels)
    print("memory: four channels (count, vehicle, seg, depth) for %d s, VmRSS every %g s" %
          (args.seconds, args.every))
    r = run([os.path.join(build, "trelvo"), config, str(args.seconds)], env_quiet(),
            rss_every=args.every, label="memory run")
    print(describe(r, "memory run"))
    csv = args.csv
    os.makedirs(os.path.dirname(os.path.abspath(csv)), exist_ok=True)
    with open(csv, "w") as f:
        f.write("seconds,vm_rss_kb\n")
        for t, kb in r.rss:
            f.write("%.1f,%d\n" % (t, kb))
    print("curve: %s (%d samples)" % (csv, len(r.rss)))
    # Frames, packets and drawings in flight move single samples by a megabyte or two, and
    # the seg and depth channels' full-frame blocks (pages of their own) by tens of MB as they
    # come and go, so single samples, or medians of a few, swing with them. A leak lifts the
    # whole band: compare the third minute's samples with the last minute's, by their lowest,
    # median and highest values.
    end = r.rss[-1][0] if r.rss else 0.0
    third = [kb for t, kb in r.rss if 120 <= t < 180]
    final = [kb for t, kb in r.rss if t >= max(180, end - 60)]
    if len(third) >= 10 and len(final) >= 10:
        print("VmRSS over the third minute and over the last minute (to %.0f s), MB:" % end)
        for name, f in (("lowest", min), ("median", statistics.median), ("highest", max)):
            a, b = f(third) / 1024.0, f(final) / 1024.0
            print("  %-8s %7.1f %7.1f  growth %+.2f MB" % (name, a, b, b - a))
    else:
        print("run too short for minute 3 and a last minute of samples apart")
    stats = events(r.out, "stats")
    if stats:
        last = stats[-1]
        print("last stats: " + ", ".join(
            "%s dropped %d replaced %d" % (c["name"], c["dropped"], c["render_replaced"])
            for c in last["channels"]))
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no matplotlib: no PNG)")
        return
    png = os.path.splitext(csv)[0] + ".png"
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot([t / 60 for t, _ in r.rss], [kb / 1024.0 for _, kb in r.rss], marker=".")
    ax.axvline(2, color="grey", linestyle=":")
    ax.set_xlabel("minutes")
    ax.set_ylabel("VmRSS (MB)")
    ax.set_title("trelvo, four channels (count, vehicle, seg, depth)")
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(png, dpi=100)
    print("picture: %s" % png)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", nargs="?", default="compare",
                        choices=["compare", "whole", "scaling", "startup", "repeat", "memory"])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", help="directory for scenes and outputs (default: a new "
                        "temporary one, removed at the end)")
    parser.add_argument("--seconds", type=float, help="length of each trelvo run (compare and "
                        "whole 20, scaling 40, startup 20, repeat 30, memory 600)")
    parser.add_argument("--rounds", type=int, default=3, help="compare and whole: alternations of A "
                        "and B (at least 3)")
    parser.add_argument("--kinds", default="plugin,seg,depth", help="compare: channel kinds")
    parser.add_argument("--baseline", help="compare and repeat: an earlier build directory, "
                        "measured in the same rounds (repeat: run for run, alternating)")
    parser.add_argument("--channels", help="scaling: channel counts (0,1,2,3,4,5,6); startup "
                        "and repeat: the number of channels (3 and 5)")
    parser.add_argument("--runs", type=int, default=5, help="repeat: how many runs (5)")
    parser.add_argument("--doc", help="scaling: write the table between the scaling table's "
                        "markers of this page (make bench-scaling: docs/performance.md)")
    parser.add_argument("--every", type=float, default=1.0, help="memory: sampling period (s)")
    parser.add_argument("--csv", default="out/memory.csv",
                        help="memory: where to write the curve (PNG beside it)")
    args = parser.parse_args()
    args.rounds = max(3, args.rounds)
    if args.channels is None:
        args.channels = {"startup": "3", "repeat": "5"}.get(args.mode, "0,1,2,3,4,5,6")
    if args.seconds is None:
        args.seconds = {"compare": 20, "whole": 20, "scaling": 40, "startup": 20, "repeat": 30,
                        "memory": 600}[args.mode]
    if args.mode in ("compare", "whole") and args.seconds < 10:
        sys.exit("%s: runs shorter than 10 s say little" % args.mode)
    for tool in ("ffmpeg", "ffprobe"):
        if shutil.which(tool) is None:
            sys.exit("%s is needed (Debian package ffmpeg)" % tool)
    model, cores = procfs.machine()
    print("machine: %s, %s; %s" % (model, cores, datetime.datetime.now().isoformat(
        timespec="minutes")))
    own = args.work is None
    args.work = args.work or tempfile.mkdtemp(prefix="trelvo-compare.")
    os.makedirs(args.work, exist_ok=True)
    args.build = os.path.abspath(args.build)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    try:
        {"compare": compare, "whole": whole, "scaling": scaling, "startup": startup,
         "repeat": repeat, "memory": memory}[args.mode](args)
    finally:
        if own:
            shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
