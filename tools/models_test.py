#!/usr/bin/python3
"""Checks the stand-in models written by make_models.py on a generated scene.

    /usr/bin/python3 tools/models_test.py --models build/models --make-scene build/tools/make_scene

Runs both models with OpenCV's DNN module (the engine of the software card) on frames of a
short generated clip, placed into the model inputs the way the card's image processor does
(planes of the decoded NV12 frame scaled bilinearly, BT.601 limited-range conversion, fill
colour around), and decodes the segmentation outputs with the application's rules. With
--evaluate VIDEO it instead prints precision, recall, box IoU and class accuracy over many
frames of VIDEO (its ground truth beside it as .json).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import cv2
import numpy as np
import onnx

FRAME_W, FRAME_H = 1920, 1080
ARGS = None


# --- The card's side: decoded frames and the model input ----------------------------------

def nv12_frames(video, indices):
    """Frames `indices` of `video` as 1920x1080 NV12 byte arrays, in ascending order."""
    select = "+".join("eq(n\\,%d)" % i for i in sorted(indices))
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", video, "-vf",
         "select='%s',scale=%d:%d:flags=bilinear" % (select, FRAME_W, FRAME_H),
         "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "nv12", "-"],
        check=True, capture_output=True).stdout
    n = FRAME_W * FRAME_H * 3 // 2
    return [np.frombuffer(raw[i * n:(i + 1) * n], np.uint8) for i in range(len(raw) // n)]


def place(nv12, width, height, fill, centred):
    """The frame scaled into a width x height RGB model input, as the card places it: at the
    top left with truncated size, or centred with rounded size. Returns (image, geometry)."""
    scale = np.float32(min(np.float32(width) / np.float32(FRAME_W),
                           np.float32(height) / np.float32(FRAME_H)))
    if centred:
        rw = int(np.floor(float(np.float32(FRAME_W) * scale) + 0.5))
        rh = int(np.floor(float(np.float32(FRAME_H) * scale) + 0.5))
        px, py = (width - rw) // 2, (height - rh) // 2
    else:
        rw, rh = int(np.float32(FRAME_W) * scale), int(np.float32(FRAME_H) * scale)
        px = py = 0
    y = nv12[:FRAME_W * FRAME_H].reshape(FRAME_H, FRAME_W)
    uv = nv12[FRAME_W * FRAME_H:].reshape(FRAME_H // 2, FRAME_W // 2, 2)
    ys = cv2.resize(y, (rw, rh), interpolation=cv2.INTER_LINEAR).astype(np.float32)
    uvs = cv2.resize(uv, ((rw + 1) // 2, (rh + 1) // 2), interpolation=cv2.INTER_LINEAR)
    uvs = uvs.astype(np.float32)[np.arange(rh) // 2][:, np.arange(rw) // 2]
    luma = 1.164 * (ys - 16)
    u, v = uvs[..., 0] - 128, uvs[..., 1] - 128
    rgb = np.dstack([luma + 1.596 * v, luma - 0.813 * v - 0.391 * u, luma + 2.018 * u])
    image = np.full((height, width, 3), fill, np.uint8)
    image[py:py + rh, px:px + rw] = np.clip(np.rint(rgb), 0, 255)
    return image, (float(scale), px, py, rw, rh)


def as_input(image):
    return image.transpose(2, 0, 1)[None].astype(np.float32)


def run(net, names, image):
    net.setInput(as_input(image))
    return net.forward(names)


def load(path):
    """The network and its output names in graph order (OpenCV does not keep that order)."""
    return cv2.dnn.readNetFromONNX(path), [o.name for o in onnx.load(path).graph.output]


# --- The application's side: decoding ------------------------------------------------------

SCORE_LOGIT = np.float32(-0.8472978)


def decode_seg(outs, geometry, width=640, height=384):
    """Detections (x1, y1, x2, y2, score, class) in frame pixels and the instance-id mask
    (0 = none) of the placed frame, by the application's decoding rules."""
    scale, _, _, rw, rh = geometry
    candidates = []
    for h in range(3):
        box, cls, coef = outs[3 * h], outs[3 * h + 1], outs[3 * h + 2]
        stride = 8 << h
        gw = box.shape[2]
        logits = cls[0].reshape(-1, cls.shape[3])
        best, top = logits.argmax(1), logits.max(1)
        for i in np.nonzero(top >= SCORE_LOGIT)[0]:
            row, col = divmod(int(i), gw)
            l, t, r, b = box[0].reshape(-1, 4)[i]
            cx, cy = col + 0.5, row + 0.5
            candidates.append(((cx - l) * stride, (cy - t) * stride, (cx + r) * stride,
                               (cy + b) * stride, 1 / (1 + np.exp(-float(top[i]))), int(best[i]),
                               coef[0].reshape(-1, coef.shape[3])[i]))
    candidates.sort(key=lambda c: -c[4])
    kept = []
    for c in candidates[:300]:
        if all(k[5] != c[5] or iou(k, c) <= 0.7 for k in kept):
            kept.append(c)
            if len(kept) == 30:
                break
    protos = outs[9][0]
    ph, pw = protos.shape[1:]
    mask = np.zeros((rh, rw), np.int32)
    detections = []
    for c in kept:
        m = (c[6] @ protos.reshape(protos.shape[0], -1)).reshape(ph, pw)
        x1p, x2p = (int(np.clip(int(pw * v / width), 0, pw)) for v in (c[0], c[2]))
        y1p, y2p = (int(np.clip(int(ph * v / height), 0, ph)) for v in (c[1], c[3]))
        if x1p >= x2p or y1p >= y2p:
            continue
        crop = np.zeros_like(m)
        crop[y1p:y2p, x1p:x2p] = m[y1p:y2p, x1p:x2p]
        up = cv2.resize(crop, (width, height), interpolation=cv2.INTER_LINEAR)[:rh, :rw]
        detections.append(tuple(v / scale for v in c[:4]) + (c[4], c[5]))
        mask[up > 0.5] = len(detections)
    return detections, mask


def iou(a, b):
    ih = min(a[3], b[3]) - max(a[1], b[1])
    if ih <= 0:
        return 0.0
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def truth_at(truth, frame):
    """Objects on screen at `frame`: id, COCO class, box clipped to the frame (frame pixels)
    and the visible share of the box."""
    t = frame / truth["fps"]
    f = FRAME_W / truth["width"]
    out = []
    for o in truth["objects"]:
        m = o["motion"]
        x1 = (m["x0"] + m["vx"] * (t - m["t0"])) * f
        y1 = (m["y0"] + m["vy"] * (t - m["t0"])) * f
        x2, y2 = x1 + o["width"] * f, y1 + o["height"] * f
        box = (max(x1, 0), max(y1, 0), min(x2, FRAME_W), min(y2, FRAME_H))
        if box[2] - box[0] > 1 and box[3] - box[1] > 1:
            share = (box[2] - box[0]) * (box[3] - box[1]) / ((x2 - x1) * (y2 - y1))
            out.append({"id": o["id"], "class": o["class"], "box": box, "visible": share})
    return out


def match(objects, detections):
    """Greedy best-IoU pairs: list of (object, detection index or -1, IoU)."""
    used = set()
    pairs = []
    for o in sorted(objects, key=lambda o: -o["visible"]):
        best, index = 0.0, -1
        for i, d in enumerate(detections):
            v = iou(o["box"], d)
            if i not in used and v > best:
                best, index = v, i
        if best > 0.5:
            used.add(index)
        pairs.append((o, index if best > 0.5 else -1, best))
    return pairs


# --- The test ------------------------------------------------------------------------------

class StandInModels(unittest.TestCase):
    FRAMES = [0, 8, 20, 32]  # frame 0: the road is still empty

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        video = os.path.join(cls.tmp.name, "scene.mp4")
        # Persons, motorcycles, cars and trucks on screen together within four seconds.
        subprocess.run([ARGS.make_scene, "--out", video, "--seconds", "4", "--fps", "10",
                        "--seed", "7", "--vehicles", "8", "--pedestrians", "2", "--empty", "0.2"],
                       check=True, capture_output=True)
        with open(os.path.join(cls.tmp.name, "scene.json")) as f:
            cls.truth = json.load(f)
        cls.frames = nv12_frames(video, cls.FRAMES)
        cls.seg_path = os.path.join(ARGS.models, "seg.onnx")
        cls.depth_path = os.path.join(ARGS.models, "depth.onnx")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_files_are_current_and_say_they_are_stand_ins(self):
        # The generator is deterministic, so the build's models must equal a fresh run.
        with tempfile.TemporaryDirectory() as fresh:
            subprocess.run([sys.executable, ARGS.generator, "--out-dir", fresh], check=True)
            for name in ("seg.onnx", "depth.onnx"):
                with open(os.path.join(fresh, name), "rb") as a, \
                        open(os.path.join(ARGS.models, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name + " differs from a fresh run")
        for path in (self.seg_path, self.depth_path):
            model = onnx.load(path)
            props = {p.key: p.value for p in model.metadata_props}
            self.assertIn("not trained", props.get("stand_in", ""), path)
            self.assertIn("NOT a trained model", model.doc_string, path)

    def test_seg_layout(self):
        graph = onnx.load(self.seg_path).graph
        dims = lambda v: [d.dim_value for d in v.type.tensor_type.shape.dim]  # noqa: E731
        self.assertEqual([(i.name, dims(i)) for i in graph.input], [("images", [1, 3, 384, 640])])
        expected = []
        for stride in (8, 16, 32):
            for last in (4, 80, 32):
                expected.append([1, 384 // stride, 640 // stride, last])
        expected.append([1, 32, 96, 160])
        self.assertEqual([dims(o) for o in graph.output], expected)
        names = [o.name for o in graph.output]
        self.assertNotEqual(names, sorted(names), "names must not sort into graph order")

    def test_seg_follows_the_objects(self):
        net, names = load(self.seg_path)
        found = matched = class_ok = spurious = 0
        ious = []
        for frame, nv12 in zip(self.FRAMES, self.frames):
            image, geometry = place(nv12, 640, 384, 127, centred=False)
            detections, mask = decode_seg(run(net, names, image), geometry)
            objects = truth_at(self.truth, frame)
            if frame == 0:
                self.assertEqual(objects, [])
                self.assertEqual(detections, [], "detections on the empty road")
                continue
            for o, index, best in match(objects, detections):
                if o["visible"] < 0.5:
                    continue
                found += 1
                if index < 0:
                    continue
                matched += 1
                ious.append(best)
                class_ok += detections[index][5] == o["class"]
                # The instance mask fills much of the object's box and stays near it.
                x1, y1, x2, y2 = (int(v / 3) for v in o["box"])
                inside = (mask[y1:y2, x1:x2] == index + 1).sum()
                self.assertGreater(inside, 0.4 * (x2 - x1) * (y2 - y1), o)
                self.assertGreater(inside, 0.9 * (mask == index + 1).sum(), o)
            # Every detection belongs to some object, possibly one cut by the frame's edge.
            spurious += sum(all(iou(o["box"], d) < 0.3 for o in objects) for d in detections)
        self.assertGreaterEqual(found, 20)
        self.assertGreaterEqual(matched, 0.9 * found)
        self.assertGreater(np.mean(ious), 0.8)
        self.assertGreaterEqual(class_ok, 0.75 * matched)
        self.assertEqual(spurious, 0)

    def test_depth_is_a_ground_plane_with_objects_standing_on_it(self):
        net, names = load(self.depth_path)
        self.assertEqual(len(names), 1)
        maps = []
        for nv12 in self.frames:
            image, geometry = place(nv12, 518, 518, 114, centred=True)
            out = run(net, names, image)[0]
            self.assertEqual(out.shape, (1, 1, 259, 259))
            maps.append(out[0, 0])
        _, _, py, _, rh = geometry
        h = maps[0].shape[0]
        top, rows = int(round(py * h / 518)), int(round(rh * h / 518))
        for d in maps:
            frame = d[top:top + rows]
            self.assertTrue(np.isfinite(d).all())
            self.assertTrue((frame > 0).all(), "frame area must be positive")
            self.assertTrue((d[:top - 2] == 0).all() and (d[top + rows + 2:] == 0).all(),
                            "padding must be 0")
        # Empty road: farther at the top of the road than at its bottom, and farther with
        # every row up.
        road_top, road_bottom = int(top + 0.2 * rows), int(top + 0.84 * rows)
        empty = maps[0]
        self.assertTrue((np.diff(empty[road_top:road_bottom].mean(axis=1)) < 0).all())
        self.assertGreater(empty[road_top].mean(), 1.5 * empty[road_bottom].mean())
        # Objects are nearer than the road they hide.
        for frame, d in zip(self.FRAMES[1:], maps[1:]):
            for o in truth_at(self.truth, frame):
                if o["visible"] < 1:
                    continue
                x1, y1, x2, y2 = (int(round(v * 259 / 1920)) for v in o["box"])
                y1, y2 = y1 + top, y2 + top
                core = (slice(y1 + 1, y2 - 1), slice(x1 + 1, x2 - 1))
                self.assertLess(np.median(d[core]), np.median(empty[core]), o)


def evaluate(video, models):
    """Precision, recall, IoU and class accuracy over every 10th frame of `video`."""
    with open(os.path.splitext(video)[0] + ".json") as f:
        truth = json.load(f)
    frames = list(range(0, truth["frames"], 10))
    seg, seg_names = load(os.path.join(models, "seg.onnx"))
    depth, depth_names = load(os.path.join(models, "depth.onnx"))
    tp = fp = fn = class_ok = 0
    ious, seg_ms, depth_ms = [], [], []
    per_class = {}
    for frame, nv12 in zip(frames, nv12_frames(video, frames)):
        image, geometry = place(nv12, 640, 384, 127, centred=False)
        start = time.process_time()
        outs = run(seg, seg_names, image)
        seg_ms.append(1000 * (time.process_time() - start))
        detections, _ = decode_seg(outs, geometry)
        objects = truth_at(truth, frame)
        pairs = match(objects, detections)
        for o, index, best in pairs:
            stats = per_class.setdefault(o["class"], [0, 0, 0])
            stats[0] += 1
            if index >= 0:
                tp += 1
                ious.append(best)
                stats[1] += 1
                ok = detections[index][5] == o["class"]
                class_ok += ok
                stats[2] += ok
            else:
                fn += 1
        fp += len(detections) - sum(index >= 0 for _, index, _ in pairs)
        image, _ = place(nv12, 518, 518, 114, centred=True)
        start = time.process_time()
        run(depth, depth_names, image)
        depth_ms.append(1000 * (time.process_time() - start))
    print("%d frames: %d objects on screen, %d found (IoU > 0.5), %d missed, %d spurious"
          % (len(frames), tp + fn, tp, fn, fp))
    print("precision %.3f  recall %.3f  mean IoU %.3f  class accuracy %.3f"
          % (tp / max(1, tp + fp), tp / max(1, tp + fn), np.mean(ious) if ious else 0,
             class_ok / max(1, tp)))
    print("per class (objects, found, right class): %s" % dict(sorted(per_class.items())))
    print("CPU ms per frame (median): seg %.1f, depth %.1f (OpenCV threads: %d)"
          % (np.median(seg_ms), np.median(depth_ms), cv2.getNumThreads()))


def main():
    global ARGS
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", required=True, help="directory with seg.onnx, depth.onnx")
    parser.add_argument("--make-scene", help="the scene generator (for the test)")
    parser.add_argument("--generator", default=os.path.join(here, "make_models.py"))
    parser.add_argument("--evaluate", metavar="VIDEO", help="report on VIDEO instead")
    parser.add_argument("--threads", type=int, default=1, help="OpenCV threads (default 1)")
    ARGS, rest = parser.parse_known_args()
    cv2.setNumThreads(ARGS.threads)
    if ARGS.evaluate:
        evaluate(ARGS.evaluate, ARGS.models)
        return 0
    if not ARGS.make_scene:
        parser.error("--make-scene is needed for the test")
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
