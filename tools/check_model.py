#!/usr/bin/env python3
"""check_model.py: holds the card's results of a real model against the model's own reference
on frames of the street footage, and prints the table.

    .venv-models/bin/python tools/check_model.py [--models models] [--infer build/tools/trelvo_infer]
                                                 [--frames 8] [--every 50] [--out out/check]

Reference: each export run with ONNX Runtime and its exporter's own pre- and post-processing.
  seg: Ultralytics' letterbox (the picture scaled to fit 640x384 keeping its shape, centred,
       padded with 114), RGB 0..1; the end-to-end rows (x1, y1, x2, y2, score, class, 32
       coefficients) above score 0.5, boxes taken back to the picture; masks as Ultralytics
       makes them: sigmoid(coefficients x prototypes) cut to the box at prototype resolution,
       upsampled, above 0.5, the letterbox taken off.
  depth: the picture resized (bicubic) to the prepared model's input size, the network's own
       mean and deviation (as make models recorded them); the inverse depth it gives turned to
       depth (1 / v).
Card: build/tools/trelvo_infer on the same pictures, with --dump DIR for each detection's mask
and the raw depth map (their paths are in its JSON lines).

Table: seg, reference detections matched to the card's (same class, box IoU 0.8 or more):
recall, precision (of the card's detections at score 0.5 or more) and the mean mask IoU of the
matched; depth, the correlation of the card's depth with the reference's over the frame.
Goals: recall and precision 0.95, mask IoU 0.85, depth correlation 0.99. Exit status 1 when a
goal is missed, 2 when something needed is missing.
"""

import argparse
import json
import os
import subprocess
import sys

import cv2
import numpy as np

try:
    import onnxruntime as ort
except ImportError:
    ort = None

NAME = "check_model.py"
SEG = "yolo26n-seg"
DEPTH = "depth-anything-v2-small"
SCORE = 0.5
BOX_IOU = 0.8
GOALS = {"recall": 0.95, "precision": 0.95, "mask_iou": 0.85, "depth_correlation": 0.99}
IMAGENET_MEAN = np.array([0.485, 0.456, 0.406], np.float32)
IMAGENET_STD = np.array([0.229, 0.224, 0.225], np.float32)


class Missing(Exception):
    """Something the check needs is not there; the message says what and how to get it."""


def session(path):
    options = ort.SessionOptions()
    options.log_severity_level = 3
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


# ---------------------------------------------------------------------------------------------
# Frames.

def street_frames(footage, count, every, out_dir):
    """PNGs of frames 0, every, 2 * every, ... of the footage. Returns their paths."""
    if not os.path.exists(footage):
        raise Missing("no footage at %s (scripts/street-footage.sh puts it there)" % footage)
    os.makedirs(out_dir, exist_ok=True)
    video = cv2.VideoCapture(footage)
    paths, index = [], 0
    while len(paths) < count:
        ok, frame = video.read()
        if not ok:
            break
        if index % every == 0:
            path = os.path.join(out_dir, "frame%04d.png" % index)
            cv2.imwrite(path, frame)
            paths.append(path)
        index += 1
    if not paths:
        raise Missing("%s gives no frames" % footage)
    return paths


# ---------------------------------------------------------------------------------------------
# The reference.

def letterbox(picture, width, height):
    """Ultralytics' LetterBox (auto=False, centred, 114): the scaled picture and (ratio, left,
    top)."""
    h, w = picture.shape[:2]
    r = min(height / h, width / w)
    new_w, new_h = int(round(w * r)), int(round(h * r))
    dw, dh = (width - new_w) / 2, (height - new_h) / 2
    if (w, h) != (new_w, new_h):
        picture = cv2.resize(picture, (new_w, new_h), interpolation=cv2.INTER_LINEAR)
    top, bottom = int(round(dh - 0.1)), int(round(dh + 0.1))
    left, right = int(round(dw - 0.1)), int(round(dw + 0.1))
    picture = cv2.copyMakeBorder(picture, top, bottom, left, right, cv2.BORDER_CONSTANT,
                                 value=(114, 114, 114))
    return picture, (r, left, top)


def seg_reference(export, picture):
    """Detections of the export with Ultralytics' own pre- and post-processing, in the
    picture's pixels: [(class, score, box, mask)]."""
    s = session(export)
    inp = s.get_inputs()[0]
    height, width = inp.shape[2], inp.shape[3]
    boxed, (r, left, top) = letterbox(picture, width, height)
    x = boxed[:, :, ::-1].transpose(2, 0, 1)[None].astype(np.float32) / 255.0
    rows, protos = s.run(None, {inp.name: np.ascontiguousarray(x)})
    protos = protos[0]
    c, ph, pw = protos.shape
    h, w = picture.shape[:2]
    found = []
    for row in rows[0]:
        score = float(row[4])
        if score < SCORE:
            continue
        box = row[:4].astype(np.float64)
        m = sigmoid((row[6:] @ protos.reshape(c, -1)).reshape(ph, pw))
        # Ultralytics' crop_mask at prototype resolution, then the upsampling to the input.
        sx, sy = pw / width, ph / height
        ys, xs = np.mgrid[0:ph, 0:pw]
        inside = (xs >= box[0] * sx) & (xs < box[2] * sx) & (ys >= box[1] * sy) & \
            (ys < box[3] * sy)
        m = cv2.resize(m * inside, (width, height), interpolation=cv2.INTER_LINEAR)
        new_w, new_h = int(round(w * r)), int(round(h * r))
        m = m[top:top + new_h, left:left + new_w]
        mask = cv2.resize(m, (w, h), interpolation=cv2.INTER_LINEAR) > 0.5
        box = (box - [left, top, left, top]) / r
        box = np.clip(box, 0, [w, h, w, h])
        found.append((int(round(row[5])), score, box, mask))
    return found


def depth_reference(export, picture, width, height, mean=IMAGENET_MEAN, std=IMAGENET_STD):
    """The export's depth (1 / its inverse depth) of the picture resized to width x height,
    normalised with the network's own mean and deviation."""
    s = session(export)
    inp = s.get_inputs()[0]
    rgb = cv2.resize(picture, (width, height), interpolation=cv2.INTER_CUBIC)[:, :, ::-1]
    x = ((rgb.astype(np.float32) / 255.0 - mean) / std).transpose(2, 0, 1)
    # Its own output size, which need not be the input's.
    inverse = np.squeeze(s.run(None, {inp.name: np.ascontiguousarray(x[None])})[0])
    return 1.0 / np.maximum(inverse, 1e-6)


# ---------------------------------------------------------------------------------------------
# The card.

def normalisation(models):
    """The depth network's mean and deviation as make models recorded them (SOURCES.json)."""
    try:
        with open(os.path.join(models, "SOURCES.json")) as f:
            norm = json.load(f)["depth"]["normalisation"]
        return np.array(norm["mean"], np.float32), np.array(norm["std"], np.float32)
    except (OSError, ValueError, KeyError, TypeError):
        return IMAGENET_MEAN, IMAGENET_STD


def trelvo_infer(infer, kind, model, pictures, dump):
    """trelvo_infer's JSON lines by picture, run with --dump DIR."""
    if not os.access(infer, os.X_OK):
        raise Missing("no %s (make build)" % infer)
    os.makedirs(dump, exist_ok=True)
    command = [infer, kind, model] + pictures + ["--dump", dump, "--out", dump]
    r = subprocess.run(command, capture_output=True, text=True)
    if r.returncode != 0:
        raise Missing("%s failed (%d): %s" % (" ".join(command[:3]), r.returncode,
                                              r.stderr.strip().splitlines()[-1:]))
    lines = {}
    for line in r.stdout.splitlines():
        line = line.strip()
        if line.startswith("{"):
            record = json.loads(line)
            if "image" in record:
                lines[os.path.abspath(record["image"])] = record
    return lines


def card_seg_from_dump(record, picture):
    """The card's detections of one picture: (class, score, box, mask), each mask the file
    trelvo_infer's --dump wrote for it, in the picture's own pixels."""
    h, w = picture.shape[:2]
    found = []
    for d in record["detections"]:
        path = d.get("mask")
        mask = cv2.imread(path, cv2.IMREAD_GRAYSCALE) if path else None
        if mask is None or mask.shape != (h, w):
            raise Missing("trelvo_infer wrote no %dx%d mask for a detection of %s (%s)"
                          % (w, h, record["image"], path))
        if int((mask > 0).sum()) != d["mask_pixels"]:
            raise Missing("%s has %d pixels; its line says %d" % (path, int((mask > 0).sum()),
                                                                   d["mask_pixels"]))
        found.append((d["class_id"], d["score"], np.array(d["box"], np.float64), mask > 0))
    return found


def card_depth_from_dump(record):
    """The model's own output over the frame's footprint, as the channel's decoder reads it
    before colouring (32-bit float TIFF of trelvo_infer's --dump)."""
    path = record.get("depth_raw")
    depth = cv2.imread(path, cv2.IMREAD_UNCHANGED) if path else None
    if depth is None or depth.dtype != np.float32:
        raise Missing("trelvo_infer wrote no float depth map for %s (%s)"
                      % (record["image"], path))
    return depth


# ---------------------------------------------------------------------------------------------
# Comparison.

def box_iou(a, b):
    ih = min(a[3], b[3]) - max(a[1], b[1])
    iw = min(a[2], b[2]) - max(a[0], b[0])
    if ih <= 0 or iw <= 0:
        return 0.0
    inter = ih * iw
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def match(reference, card):
    """Greedy, best score first: (pairs [(ref, card)], card detections at score 0.5 or more)."""
    card = [c for c in card if c[1] >= SCORE]
    free = list(range(len(card)))
    pairs = []
    for ref in sorted(reference, key=lambda d: -d[1]):
        best, best_iou = None, BOX_IOU
        for k in free:
            if card[k][0] == ref[0]:
                iou = box_iou(ref[2], card[k][2])
                if iou >= best_iou:
                    best, best_iou = k, iou
        if best is not None:
            free.remove(best)
            pairs.append((ref, card[best]))
    return pairs, card


def mask_iou(a, b):
    union = np.logical_or(a, b).sum()
    return float(np.logical_and(a, b).sum() / union) if union else 1.0


def correlation(card, reference):
    """Pearson correlation of two depth maps, the reference resized to the card's."""
    ref = cv2.resize(reference.astype(np.float32), (card.shape[1], card.shape[0]),
                     interpolation=cv2.INTER_LINEAR)
    ok = np.isfinite(card) & np.isfinite(ref) & (card > 0)
    if ok.sum() < 2:
        return float("nan")
    return float(np.corrcoef(card[ok].astype(np.float64), ref[ok].astype(np.float64))[0, 1])


def main(argv):
    parser = argparse.ArgumentParser(prog=NAME, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default="models")
    parser.add_argument("--infer", default="build/tools/trelvo_infer")
    parser.add_argument("--footage", default="out/street/vtest.avi")
    parser.add_argument("--frames", type=int, default=8)
    parser.add_argument("--every", type=int, default=50)
    parser.add_argument("--out", default="out/check")
    parser.add_argument("--only", choices=("seg", "depth"))
    parser.add_argument("--depth-name", default=DEPTH,
                        help="file names of the depth model in --models (make models' DEPTH_NAME)")
    args = parser.parse_args(argv)
    if args.frames < 1 or args.every < 1:
        parser.error("--frames and --every take 1 or more")
    if ort is None:
        print("%s: onnxruntime is not importable; run it with .venv-models/bin/python (make "
              "models makes it)" % NAME, file=sys.stderr)
        return 2
    try:
        pictures = street_frames(args.footage, args.frames, args.every,
                                 os.path.join(args.out, "frames"))
        images = {p: cv2.imread(p) for p in pictures}
        rows, missed = [], []
        for kind, name in (("seg", SEG), ("depth", args.depth_name)):
            if args.only not in (None, kind):
                continue
            export = os.path.join(args.models, name + ".export.onnx")
            model = os.path.join(args.models, name + ".onnx")
            if not (os.path.exists(export) and os.path.exists(model)):
                print("%s: skipped %s: no %s and %s (make models)" % (NAME, kind, export, model),
                      file=sys.stderr)
                continue
            dump = os.path.join(args.out, kind)
            lines = trelvo_infer(args.infer, kind, model,
                                 [os.path.abspath(p) for p in pictures], dump)
            if kind == "seg":
                matched = refs = cards = 0
                ious = []
                for p in pictures:
                    reference = seg_reference(export, images[p])
                    card = card_seg_from_dump(lines[os.path.abspath(p)], images[p])
                    pairs, card_kept = match(reference, card)
                    matched += len(pairs)
                    refs += len(reference)
                    cards += len(card_kept)
                    ious += [mask_iou(r[3], c[3]) for r, c in pairs]
                figures = {"recall": matched / refs if refs else float("nan"),
                           "precision": matched / cards if cards else float("nan"),
                           "mask_iou": float(np.mean(ious)) if ious else float("nan")}
                rows.append(("seg", "%d reference detections, %d of the card's, %d matched"
                             % (refs, cards, matched), figures))
            else:
                import onnx
                dims = onnx.load(model).graph.input[0].type.tensor_type.shape.dim
                height, width = dims[2].dim_value, dims[3].dim_value
                mean, std = normalisation(args.models)
                values = []
                for p in pictures:
                    card = card_depth_from_dump(lines[os.path.abspath(p)])
                    values.append(correlation(card, depth_reference(export, images[p], width,
                                                                    height, mean, std)))
                rows.append(("depth", "%d frames at %dx%d, lowest %.4f"
                             % (len(values), width, height, min(values)),
                             {"depth_correlation": float(np.mean(values))}))
    except Missing as e:
        print("%s: %s" % (NAME, e), file=sys.stderr)
        return 2
    if not rows:
        # A table without a row would read as every goal met.
        print("%s: no model checked (make models puts them in %s)" % (NAME, args.models),
              file=sys.stderr)
        return 2
    print("card side: %s; frames: %d of %s, every %d" % (args.infer, len(pictures),
                                                        args.footage, args.every))
    print("| model | what | figure | value | goal |")
    print("|---|---|---|---|---|")
    for kind, what, figures in rows:
        for key, value in figures.items():
            good = value >= GOALS[key]
            if not good:
                missed.append(key)
            print("| %s | %s | %s | %.4f | %.2f%s |" % (kind, what, key.replace("_", " "),
                                                        value, GOALS[key],
                                                        "" if good else " (missed)"))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
