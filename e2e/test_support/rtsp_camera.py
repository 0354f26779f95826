#!/usr/bin/python3
"""A network camera for the tests: an RTSP server on loopback serving a generated moving scene
as H.264 (GStreamer's RTSP server through python3-gi, Debian packages only).

    rtsp_camera.py [--port N] [--path /cam] [--size 640x360] [--fps 25] [--user U --password P]

Prints "ready <port>" on standard output once it accepts connections (port 0 picks a free one),
then "client" each time a client starts playing. It serves until SIGTERM or SIGINT, or until
its standard input closes, so that a test that dies never leaves a camera behind.

Commands on standard input, one a line:
    drop SECONDS   an outage, as a camera that reboots makes: every client's connection is
                   closed and the port refuses connections for SECONDS, then it serves again;
                   prints "dropped", then "back" when it listens again

--clock burns the sending time into every frame, for the latency benchmark: a grey picture
with 32 white or black blocks across its middle in two rows of 16, the bits of the send time in
milliseconds modulo 2^32 (CLOCK_REALTIME, most significant first, left to right, top row first),
read back by bench/latency.py from the stream trelvo sends on.
"""
import argparse
import signal
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

CLOCK_BITS = 32
CLOCK_COLUMNS = 16


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--path", default="/cam")
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--clock", action="store_true")
    return parser.parse_args()


def launch_line(args):
    width, height = (int(v) for v in args.size.split("x"))
    caps = f"video/x-raw,format=I420,width={width},height={height},framerate={args.fps}/1"
    # Zero-latency x264 without B-frames, a key frame every second and the parameter sets with
    # every key frame, so that a client that joins or rejoins decodes within a second.
    # One slice per picture: RTP clients put the slices of a picture together by time stamp.
    encoder = (f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.fps} "
               f"sliced-threads=false threads=1 "
               f"bitrate=2000 ! video/x-h264,profile=constrained-baseline")
    if args.clock:
        source = f"appsrc name=clock is-live=true format=time caps={caps}"
    else:
        source = f"videotestsrc is-live=true pattern=ball ! {caps}"
    return f"( {source} ! {encoder} ! rtph264pay name=pay0 pt=96 config-interval=-1 )"


class ClockFeeder:
    """Pushes frames whose top row of blocks carries their send time, at the frame rate."""

    def __init__(self, appsrc, args):
        self.appsrc = appsrc
        self.width, self.height = (int(v) for v in args.size.split("x"))
        self.fps = args.fps
        self.frames = 0
        self.start = time.monotonic()
        self.timer = GLib.timeout_add(max(1, 1000 // (2 * self.fps)), self.tick)

    def picture(self, stamp_ms):
        w, h = self.width, self.height
        luma = bytearray([128]) * (w * h)
        block = w // CLOCK_COLUMNS
        top = h // 2 - block
        for bit in range(CLOCK_BITS):
            value = b"\xeb" if (stamp_ms >> (CLOCK_BITS - 1 - bit)) & 1 else b"\x10"
            x = (bit % CLOCK_COLUMNS) * block
            y0 = top + (bit // CLOCK_COLUMNS) * block
            for y in range(y0, y0 + block):
                luma[y * w + x:y * w + x + block] = value * block
        return bytes(luma) + bytes([128]) * (2 * (w // 2) * (h // 2))

    def tick(self):
        due = self.start + self.frames / self.fps
        if time.monotonic() < due:
            return True
        stamp_ms = int(time.time() * 1000) % (1 << CLOCK_BITS)
        picture = self.picture(stamp_ms)
        # A copy the buffer owns: a wrapped Python object may be freed while the encoder reads.
        buf = Gst.Buffer.new_allocate(None, len(picture), None)
        buf.fill(0, picture)
        buf.pts = self.frames * Gst.SECOND // self.fps
        buf.duration = Gst.SECOND // self.fps
        self.frames += 1
        if self.appsrc.emit("push-buffer", buf) != Gst.FlowReturn.OK:
            return False
        return True


def main():
    args = parse_args()
    Gst.init(None)
    loop = GLib.MainLoop()
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(args))
    factory.set_shared(True)
    feeders = []

    def on_configure(_factory, media):
        if args.clock:
            appsrc = media.get_element().get_by_name("clock")
            feeders.append(ClockFeeder(appsrc, args))

    factory.connect("media-configure", on_configure)
    if args.user is not None:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "viewer")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password or ""), token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("viewer", "media.factory.access", True)
        permissions.add_permission_for_role("viewer", "media.factory.construct", True)
        factory.set_permissions(permissions)
    server.get_mount_points().add_factory(args.path, factory)

    def on_client(_server, client):
        def on_play(_client, _context):
            print("client", flush=True)
        client.connect("play-request", on_play)

    server.connect("client-connected", on_client)
    listening = {"source": server.attach(None)}
    if listening["source"] == 0:
        print("rtsp_camera: cannot listen on port", args.port, file=sys.stderr, flush=True)
        return 1
    # Serve on this port again after an outage.
    server.set_service(str(server.get_bound_port()))

    def come_back():
        listening["source"] = server.attach(None)
        print("back" if listening["source"] else "cannot listen again", flush=True)
        return False

    def drop(seconds):
        # The listening socket goes with its source: connections are refused from now on.
        GLib.Source.remove(listening["source"])
        server.client_filter(lambda *_: GstRtspServer.RTSPFilterResult.REMOVE)
        print("dropped", flush=True)
        GLib.timeout_add(int(seconds * 1000), come_back)

    pending = bytearray()

    def on_input(*_):
        data = sys.stdin.buffer.read1(4096)
        if not data:
            loop.quit()
            return False
        pending.extend(data)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            words = line.decode().split()
            if len(words) == 2 and words[0] == "drop":
                drop(float(words[1]))
        return True

    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN | GLib.IO_ERR, on_input)
    print("ready", server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
