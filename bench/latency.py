#!/usr/bin/python3
"""How far a channel's output lags behind a live camera: glass to wire on loopback.

A camera (e2e/test_support/rtsp_camera.py --clock, 1280x720 at 25 fps, RTP over the RTSP
connection) burns the time it hands each frame to its encoder into the picture (milliseconds, 32
blocks). trelvo reads it as one channel's input and sends that channel's output as MPEG-TS over
TCP to a receiver in this script, which notes when each frame's last byte arrives. Afterwards the
received stream is decoded, each frame's burnt-in time read back, and the latency of the frame
is its arrival time minus that time: the camera's encoding and sending, trelvo's reception,
decoding, scaling to 1080p, drawing, encoding and muxing. Both clocks are the same host's
CLOCK_REALTIME.

Printed per channel kind: frames measured, median, 99th percentile and worst latency in ms. The
first seconds of a run (start-up, first key frame) are left out.

    bench/latency.py [--build build] [--seconds 20] [--kinds motion,seg]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CAMERA = os.path.join(ROOT, "e2e", "test_support", "rtsp_camera.py")
CLOCK_BITS, CLOCK_COLUMNS = 32, 16
TS_PACKET = 188
VIDEO_PID = 0x100  # the first stream of FFmpeg's MPEG-TS muxer
WARM_UP_SECONDS = 3.0


class Receiver:
    """Accepts one TCP connection and keeps every chunk with its arrival time."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.chunks = []  # (arrival time, bytes)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        connection, _ = self.server.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = connection.recv(1 << 20)
            now = time.time()
            if not data:
                break
            self.chunks.append((now, data))
        connection.close()

    def frame_arrivals(self):
        """Arrival time of the last byte of each video frame (PES), in order."""
        starts = []  # byte offset where each frame begins
        times = []   # arrival of each chunk, by byte offset
        offsets = []
        stream = bytearray()
        for when, data in self.chunks:
            offsets.append(len(stream))
            times.append(when)
            stream.extend(data)
        for at in range(0, len(stream) - TS_PACKET + 1, TS_PACKET):
            if stream[at] != 0x47:
                raise SystemExit("latency: the received stream lost MPEG-TS packet alignment")
            pid = ((stream[at + 1] & 0x1F) << 8) | stream[at + 2]
            if pid == VIDEO_PID and stream[at + 1] & 0x40:
                starts.append(at)
        ends = [s - 1 for s in starts[1:]] + [len(stream) - 1]
        arrivals = []
        chunk = 0
        for end in ends:
            while chunk + 1 < len(offsets) and offsets[chunk + 1] <= end:
                chunk += 1
            arrivals.append(times[chunk])
        return bytes(stream), arrivals


def read_stamp(frame):
    """The camera's burnt-in send time (ms modulo 2^32) of a decoded BGR frame."""
    luma = frame[:, :, 1]
    height, width = luma.shape
    block = width // CLOCK_COLUMNS
    top = height // 2 - block
    value = 0
    for bit in range(CLOCK_BITS):
        x = (bit % CLOCK_COLUMNS) * block + block // 2
        y = top + (bit // CLOCK_COLUMNS) * block + block // 2
        patch = luma[y - block // 4:y + block // 4, x - block // 4:x + block // 4]
        value = value * 2 + (1 if patch.mean() > 128 else 0)
    return value


def start_camera():
    camera = subprocess.Popen(["/usr/bin/python3", CAMERA, "--clock", "--size", "1280x720",
                               "--fps", "25"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    for line in camera.stdout:
        if line.startswith("ready "):
            return camera, int(line.split()[1])
    raise SystemExit("latency: the camera did not start")


def channel_for(kind, build, camera_url, output):
    channel = {"name": kind, "title": kind, "source_name": "clock camera", "source_fps": 25,
               "input": camera_url, "output": output}
    if kind == "seg":
        channel.update(kind="seg", model=os.path.join(build, "models", "seg.onnx"))
    else:
        # A minimum area no blob reaches: the detector runs on every frame but draws nothing
        # over the burnt-in time.
        channel.update(kind="motion", plugin=os.path.join(build, "plugins", "libqzmotion.so"),
                       plugin_options={"min_area": 1e9})
    return channel


def measure(kind, build, seconds, work):
    camera, port = start_camera()
    receiver = Receiver()
    try:
        config = os.path.join(work, f"latency-{kind}.json")
        channel = channel_for(kind, build, f"rtsp://127.0.0.1:{port}/cam",
                              f"tcp://127.0.0.1:{receiver.port}")
        with open(config, "w") as f:
            json.dump({"output_fps": 25, "overview": os.path.join(work, f"overview-{kind}.mp4"),
                       "channels": [channel]}, f)
        run = subprocess.run([os.path.join(build, "trelvo"), config, str(seconds)],
                             env=dict(os.environ, QZLLM_LOG_LEVEL="warning"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        receiver.thread.join(timeout=30)
    finally:
        camera.terminate()
        camera.wait()
    if run.returncode != 0:
        print(f"{kind}: the run failed (status {run.returncode}): {run.stderr.strip()[-400:]}")
        return None
    stream, arrivals = receiver.frame_arrivals()
    path = os.path.join(work, f"latency-{kind}.ts")
    with open(path, "wb") as f:
        f.write(stream)
    capture = cv2.VideoCapture(path)
    stamps = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        stamps.append(read_stamp(frame))
    if len(stamps) != len(arrivals):
        print(f"{kind}: {len(stamps)} frames decoded for {len(arrivals)} received; "
              "pairing them in order")
    first = arrivals[0] if arrivals else 0
    latencies = []
    unreadable = 0
    for stamp, arrival in zip(stamps, arrivals):
        if arrival - first < WARM_UP_SECONDS:
            continue
        latency = (int(arrival * 1000) - stamp) % (1 << CLOCK_BITS)
        if latency > 10000:  # a time the overlay or the encoder damaged
            unreadable += 1
            continue
        latencies.append(latency)
    return latencies, unreadable


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--kinds", default="motion,seg")
    parser.add_argument("--work")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="trelvo-latency.")
    os.makedirs(work, exist_ok=True)
    print("latency from the camera handing a frame to its encoder to trelvo's encoded frame "
          "arriving at a receiver (1280x720 at 25 fps in, 1080p out, loopback)")
    for kind in args.kinds.split(","):
        if kind == "seg" and not os.path.isfile(os.path.join(args.build, "models", "seg.onnx")):
            print("seg: no build/models/seg.onnx (the models target): skipped")
            continue
        result = measure(kind, args.build, args.seconds, work)
        if result is None:
            continue
        latencies, unreadable = result
        if not latencies:
            print(f"{kind}: no frame measured")
            continue
        values = np.array(latencies, dtype=float)
        print(f"{kind:>6} channel: {len(values)} frames, median {np.median(values):.0f} ms, "
              f"p99 {np.percentile(values, 99):.0f} ms, worst {values.max():.0f} ms"
              + (f" ({unreadable} frames with an unreadable time left out)" if unreadable else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
