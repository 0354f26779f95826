#!/usr/bin/python3
"""sample_exports.py: small graphs shaped like the ONNX exports users bring, for tests of
prepare_model.py and of the channels that run what it writes.

    /usr/bin/python3 tools/sample_exports.py seg EXPORT.onnx EXPECTED.json
    /usr/bin/python3 tools/sample_exports.py depth EXPORT.onnx EXPECTED.json

seg: a YOLO26 instance-segmentation export in miniature (opset 18, input "images" [1, 3, 128,
128] taking RGB 0..1): a stand-in backbone of strided convolutions with SiLU, a split and a
channel maximum; per stride 8, 16 and 32 the one-to-one head's last convolutions (box distances,
80 class logits, 32 mask coefficients); prototypes from an upsampled branch; and the export's
own post-processing: the maps flattened and joined, distances turned into boxes with the anchors
and strides, a sigmoid, the two TopK selections and the gathers, giving "output0" [1, 300, 38]
(x1, y1, x2, y2, score, class, 32 coefficients) beside the prototypes "output1" [1, 32, 32, 32].

depth: a relative-depth export (input "pixel_values" [1, 3, 64, 64] normalised with ImageNet's
mean and deviation, output "predicted_depth" [1, 32, 32] of inverse depth, large = near).

NOT TRAINED MODELS: their weights are planted. Besides a small term from the image (zero unless
asked for), the head sees constant channels that put known objects at known cells: the objects
of OBJECTS, with the boxes, classes and mask regions given there; the depth map is a ground plane
coming nearer towards the bottom with one near object and a band of sky (zero). The expected
results are computed here with numpy from the planted weights, independently of the tool: the
export's own end-to-end output, what its masks cover, where depth is near.

EXPECTED.json holds the input size and, for seg, the detections with score 0.3 or more as the
export's own output gives them (box in model pixels, score, class), each with rectangles where
its mask is painted and where it is not (seg_expected); for depth, rectangles of output cells
that are near and beside them, and the band of sky.
"""

import argparse
import json
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

SEG_SIZE = 128
DEPTH_SIZE = 64
FEATURES = 8  # channels of the stand-in backbone
K = 300       # detections the export selects

# Planted objects: a head cell, the box distances (left, top, right, bottom, in cells), the class
# and its logit; `mask` is the rectangle (model pixels, on the stride-4 prototype grid) where the
# object's prototype plane is positive, the rest of the plane being negative. Each object uses
# the mask coefficient of its index. A mask region covers part of its box and reaches past one
# side of it, so that both the prototypes and the box show in what is painted. All lie in rows 8
# to 72, where a 1920x1080 frame lands in a 128x128 input below the channel's title.
OBJECTS = [
    {"stride": 8, "row": 3, "col": 2, "ltrb": (1.5, 1.5, 1.5, 1.5), "cls": 2, "logit": 2.0,
     "mask": (8, 16, 20, 56)},      # box (8, 16)-(32, 40)
    {"stride": 16, "row": 2, "col": 3, "ltrb": (0.75, 1.5, 0.75, 1.5), "cls": 0, "logit": 1.5,
     "mask": (44, 16, 84, 36)},     # box (44, 16)-(68, 64)
    {"stride": 32, "row": 1, "col": 3, "ltrb": (0.3, 0.5, 0.45, 0.6), "cls": 7, "logit": 2.5,
     "mask": (88, 44, 120, 60)},    # box (102.4, 32)-(126.4, 67.2)
]
BACKGROUND_LOGIT = -6.0
BACKGROUND_DISTANCE = 1.0


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def patch_conv(x, w, b):
    """Convolution whose kernel equals its stride (non-overlapping patches), NCHW."""
    n, c, h, wd = x.shape
    o, _, k, _ = w.shape
    p = x.reshape(n, c, h // k, k, wd // k, k)
    return np.einsum("nchiwj,ocij->nohw", p, w) + b.reshape(1, o, 1, 1)


def conv1x1(x, w, b):
    return np.einsum("nchw,oc->nohw", x, w[:, :, 0, 0]) + b.reshape(1, -1, 1, 1)


class Builder:
    """Nodes and initializers of a graph under construction."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, stem):
        self.n += 1
        return "/model/%s_%d" % (stem, self.n)

    def const(self, array, dtype=np.float32, stem="const"):
        name = self.name(stem)
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype), name))
        return name

    def op(self, op_type, inputs, outputs=1, **attrs):
        name = self.name(op_type)
        outs = [name + "_output_%d" % i for i in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, name=name, **attrs))
        return outs[0] if outputs == 1 else outs

    def conv(self, x, w, b, stride=1):
        k = w.shape[2]
        return self.op("Conv", [x, self.const(w), self.const(b)], kernel_shape=[k, k],
                       strides=[stride, stride])

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def ints(self, values):
        return self.const(values, np.int64)

    def model(self, inputs, outputs, opset, doc):
        graph = helper.make_graph(self.nodes, "main_graph", inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)],
                                  producer_name="trelvo tools/sample_exports.py", doc_string=doc)
        model.ir_version = 8
        return model


# ---------------------------------------------------------------------------------------------
# seg

class SegWeights:
    """The planted weights of a seg export, and numpy of what it computes."""

    def __init__(self, size, image_weight, classes, strides, box_channels, seed=3):
        rng = np.random.default_rng(seed)
        self.size, self.classes, self.strides = size, classes, strides
        self.box_channels = box_channels
        f = FEATURES
        self.w1 = rng.normal(0, 0.3, (f, 3, 4, 4)).astype(np.float32)
        self.b1 = rng.normal(0, 0.1, f).astype(np.float32)
        self.w_down = [(rng.normal(0, 0.3, (f, f, 2, 2)).astype(np.float32),
                        rng.normal(0, 0.1, f).astype(np.float32)) for _ in range(3)]
        self.objects = [o for o in OBJECTS if o["stride"] in strides]
        # Heads: input channels are FEATURES, the channel maximum, then one planted channel per
        # object of the level.
        self.heads = {}
        for s in strides:
            mine = [o for o in self.objects if o["stride"] == s]
            cin = f + 1 + len(mine)

            def head(cout, bias, planted):
                w = (image_weight * rng.normal(0, 1, (cout, cin, 1, 1))).astype(np.float32)
                w[:, f + 1:, 0, 0] = 0
                for j, o in enumerate(mine):
                    w[:, f + 1 + j, 0, 0] = planted(o) - bias
                return w, bias.astype(np.float32)

            def box_planted(o):
                if box_channels == 4:
                    return np.array(o["ltrb"])
                return np.zeros(box_channels)

            def cls_planted(o):
                v = np.full(classes, BACKGROUND_LOGIT)
                v[o["cls"] % classes] = o["logit"]
                return v

            def coef_planted(o):
                v = np.zeros(32)
                v[OBJECTS.index(o)] = 1.0
                return v

            self.heads[s] = {
                "box": head(box_channels, np.full(box_channels, BACKGROUND_DISTANCE), box_planted),
                "cls": head(classes, np.full(classes, BACKGROUND_LOGIT), cls_planted),
                "coef": head(32, np.zeros(32), coef_planted),
            }
        # Prototypes: a 1x1 convolution over the upsampled stride-8 features and one planted
        # plane per object.
        cp = f + len(OBJECTS)
        self.w_proto = (image_weight * rng.normal(0, 1, (32, cp, 1, 1))).astype(np.float32)
        self.w_proto[:, f:, 0, 0] = 0
        for j in range(len(OBJECTS)):
            self.w_proto[j, f + j, 0, 0] = 1.0
        self.b_proto = np.zeros(32, np.float32)

    def planted_cells(self, stride):
        g = self.size // stride
        mine = [o for o in self.objects if o["stride"] == stride]
        planes = np.zeros((1, len(mine), g, g), np.float32)
        for j, o in enumerate(mine):
            planes[0, j, o["row"], o["col"]] = 1.0
        return planes

    def planted_masks(self):
        g = self.size // 4
        planes = -np.ones((1, len(OBJECTS), g, g), np.float32)
        for j, o in enumerate(OBJECTS):
            x1, y1, x2, y2 = o["mask"]
            planes[0, j, y1 // 4:y2 // 4, x1 // 4:x2 // 4] = 1.0
        return planes

    def anchors_and_strides(self, offset):
        anchors, strides = [], []
        for s in self.strides:
            g = self.size // s
            yy, xx = np.meshgrid(np.arange(g), np.arange(g), indexing="ij")
            anchors.append(np.stack([xx.reshape(-1), yy.reshape(-1)]) + offset)
            strides.append(np.full(g * g, s))
        return (np.concatenate(anchors, 1)[None].astype(np.float32),
                np.concatenate(strides)[None].astype(np.float32))

    def features(self, image01):
        """Per stride, the input of the head convolutions; and the prototypes."""
        c = silu(patch_conv(image01, self.w1, self.b1))  # stride 4
        feats = {}
        for s, (w, b) in zip((8, 16, 32), self.w_down):
            c = silu(patch_conv(c, w, b))
            if s == 8:
                # The split and swap of the halves, as a C2f block's chunk and concat.
                c = np.concatenate([c[:, FEATURES // 2:], c[:, :FEATURES // 2]], 1)
                up = c.repeat(2, axis=2).repeat(2, axis=3)
            if s in self.strides:
                feats[s] = np.concatenate([c, c.max(axis=1, keepdims=True),
                                           self.planted_cells(s)], 1)
        proto_in = np.concatenate([up, self.planted_masks()], 1)
        return feats, conv1x1(proto_in, self.w_proto, self.b_proto)

    def maps(self, image01):
        feats, protos = self.features(image01)
        out = {}
        for s, feat in feats.items():
            out[s] = {role: conv1x1(feat, *self.heads[s][role]) for role in ("box", "cls", "coef")}
        return out, protos


def seg_export(size=SEG_SIZE, image_weight=0.0, classes=80, strides=(8, 16, 32),
               anchor_offset=0.5, end2end=True, box_channels=4, masks=True, extra=None,
               input_shape=None, sigmoid_per_map=False, opset=18):
    """A YOLO26-seg-shaped export and its planted weights. The keyword arguments make the
    malformed forms that prepare_model.py must refuse: another class count, missing strides,
    anchors at the cells' corners, no end-to-end selection (end2end=False), a distribution head
    (box_channels=64), a detection export (masks=False), an operation OpenCV cannot import in
    the backbone (extra="Einsum"; extra="LayerNormalization" puts one there that the tool
    lowers), another input. sigmoid_per_map applies the
    sigmoid to each class map before the joining, as an exporter might."""
    w = SegWeights(size, image_weight, classes, strides, box_channels)
    b = Builder()
    dims = input_shape or [1, 3, size, size]
    images = helper.make_tensor_value_info("images", TensorProto.FLOAT, dims)
    c = b.silu(b.conv("images", w.w1, w.b1, stride=4))
    if extra == "LayerNormalization":
        c = b.op("LayerNormalization", [c, b.const(np.ones(size // 4)),
                                         b.const(np.zeros(size // 4))], axis=-1)
    elif extra == "Einsum":
        c = b.op("Einsum", [c], equation="nchw->nchw")
    feats = {}
    up = None
    for s, (wd, bd) in zip((8, 16, 32), w.w_down):
        c = b.silu(b.conv(c, wd, bd, stride=2))
        if s == 8:
            lo, hi = b.op("Split", [c], outputs=2, axis=1, num_outputs=2)
            c = b.op("Concat", [hi, lo], axis=1)
            up = b.op("Resize", [c, "", b.const([1, 1, 2, 2])], mode="nearest")
        if s in strides:
            peak = b.op("ReduceMax", [c, b.ints([1])], keepdims=1)
            feats[s] = b.op("Concat", [c, peak, b.const(w.planted_cells(s))], axis=1)
    heads = {s: {role: b.conv(feats[s], *w.heads[s][role]) for role in ("box", "cls", "coef")}
             for s in strides}
    proto = b.conv(b.op("Concat", [up, b.const(w.planted_masks())], axis=1), w.w_proto,
                   w.b_proto)

    # The export's post-processing.
    def joined(role, c, sigmoid=False):
        maps = [heads[s][role] for s in strides]
        if sigmoid:
            maps = [b.op("Sigmoid", [m]) for m in maps]
        return b.op("Concat", [b.op("Reshape", [m, b.ints([1, c, -1])]) for m in maps], axis=2)

    boxes = joined("box", box_channels)
    scores = joined("cls", classes, sigmoid_per_map)
    anchors, stride_row = w.anchors_and_strides(anchor_offset)
    if box_channels != 4:  # distribution head: a softmax over 16 bins per side
        bins = box_channels // 4
        dist = b.op("Reshape", [boxes, b.ints([1, 4, bins, -1])])
        dist = b.op("Softmax", [b.op("Transpose", [dist], perm=[0, 2, 1, 3])], axis=1)
        proj = b.const(np.arange(bins, dtype=np.float32).reshape(1, bins, 1, 1))
        boxes = b.op("Reshape", [b.op("Conv", [dist, proj]), b.ints([1, 4, -1])])
    lt, rb = b.op("Split", [boxes, b.ints([2, 2])], outputs=2, axis=1)
    anchor_name = b.const(anchors, stem="anchors")
    x1y1 = b.op("Sub", [anchor_name, lt])
    x2y2 = b.op("Add", [anchor_name, rb])
    dbox = b.op("Mul", [b.op("Concat", [x1y1, x2y2], axis=1), b.const(stride_row, stem="strides")])
    parts = [dbox, scores if sigmoid_per_map else b.op("Sigmoid", [scores])]
    if masks:
        parts.append(joined("coef", 32))
    y = b.op("Concat", parts, axis=1)
    width = 4 + classes + (32 if masks else 0)
    outputs = []
    if not end2end:
        out0 = b.op("Identity", [y])
        outputs.append(helper.make_tensor_value_info(out0, TensorProto.FLOAT, [1, width, None]))
    else:
        y = b.op("Transpose", [y], perm=[0, 2, 1])
        sizes = [4, classes] + ([32] if masks else [])
        split = b.op("Split", [y, b.ints(sizes)], outputs=len(sizes), axis=-1)
        box_rows, score_rows = split[0], split[1]
        best = b.op("ReduceMax", [score_rows, b.ints([-1])], keepdims=0)
        _, top = b.op("TopK", [best, b.ints([K])], outputs=2, axis=-1, largest=1, sorted=1)
        top = b.op("Unsqueeze", [top, b.ints([-1])])
        picked = b.op("GatherElements", [score_rows, b.op("Tile", [top, b.ints([1, 1, classes])])],
                      axis=1)
        flat = b.op("Reshape", [picked, b.ints([1, -1])])
        score, index = b.op("TopK", [flat, b.ints([K])], outputs=2, axis=-1, largest=1, sorted=1)
        nc = b.ints([classes])
        label = b.op("Cast", [b.op("Mod", [index, nc], fmod=0)], to=TensorProto.FLOAT)
        anchor = b.op("GatherElements", [b.op("Squeeze", [top, b.ints([-1])]),
                                         b.op("Div", [index, nc])], axis=1)
        anchor = b.op("Unsqueeze", [anchor, b.ints([-1])])
        rows = [b.op("GatherElements", [box_rows, b.op("Tile", [anchor, b.ints([1, 1, 4])])],
                     axis=1),
                b.op("Unsqueeze", [score, b.ints([-1])]),
                b.op("Unsqueeze", [label, b.ints([-1])])]
        if masks:
            rows.append(b.op("GatherElements", [split[2], b.op("Tile", [anchor,
                                                                        b.ints([1, 1, 32])])],
                             axis=1))
        out0 = b.op("Concat", rows, axis=-1)
        outputs.append(helper.make_tensor_value_info(out0, TensorProto.FLOAT,
                                                     [1, K, 6 + (32 if masks else 0)]))
    if masks:
        outputs.append(helper.make_tensor_value_info(proto, TensorProto.FLOAT,
                                                     [1, 32, size // 4, size // 4]))
    # Exports name their outputs output0 and output1.
    renames = {o.name: "output%d" % i for i, o in enumerate(outputs)}
    for node in b.nodes:
        node.output[:] = [renames.get(o, o) for o in node.output]
        node.input[:] = [renames.get(i, i) for i in node.input]
    for o in outputs:
        o.name = renames[o.name]
    doc = "Sample YOLO26-seg-shaped export with planted weights (tools/sample_exports.py)."
    return b.model([images], outputs, opset, doc), w


def seg_reference(w, image01, anchor_offset=0.5):
    """The export's own outputs for `image01` ([1, 3, H, W], 0..1), by numpy: its maps per
    stride, its prototypes and its end-to-end rows [K, 38], as the export's post-processing
    makes them (boxes from distances, anchors and strides; sigmoid; the best anchors by their
    best score, then the best (anchor, class) pairs among them)."""
    maps, protos = w.maps(image01.astype(np.float64))
    anchors, stride_row = w.anchors_and_strides(anchor_offset)
    boxes = np.concatenate([maps[s]["box"].reshape(4, -1) for s in w.strides], 1)
    scores = sigmoid(np.concatenate([maps[s]["cls"].reshape(w.classes, -1) for s in w.strides], 1))
    coefs = np.concatenate([maps[s]["coef"].reshape(32, -1) for s in w.strides], 1)
    xyxy = np.concatenate([anchors[0] - boxes[:2], anchors[0] + boxes[2:]]) * stride_row
    best = scores.max(0)
    top = np.argsort(-best, kind="stable")[:K]
    pairs = scores[:, top].T.reshape(-1)  # (anchor rank, class)
    order = np.argsort(-pairs, kind="stable")[:K]
    anchor = top[order // w.classes]
    rows = np.concatenate([xyxy[:, anchor].T, pairs[order][:, None],
                           (order % w.classes)[:, None].astype(np.float64), coefs[:, anchor].T], 1)
    return maps, protos, rows


def _widest(strips):
    """The strip whose narrower side is the widest, or None when none is 2 pixels wide."""
    best = max(strips, key=lambda s: min(s[2] - s[0], s[3] - s[1]))
    return best if min(best[2] - best[0], best[3] - best[1]) >= 2 else None


def _beside(outer, inner):
    """The four strips of `outer` around `inner` (rectangles x1, y1, x2, y2)."""
    return [[outer[0], outer[1], inner[0], outer[3]], [inner[2], outer[1], outer[2], outer[3]],
            [outer[0], outer[1], outer[2], inner[1]], [outer[0], inner[3], outer[2], outer[3]]]


def _shrunk(r, margin=3, toward=None, cell=6):
    """`r` shrunk by `margin`, and by `cell` on its side that touches `toward`: the decoder cuts
    a mask at its box in whole prototype cells (4 pixels), and the cut blurs by up to 2 more."""
    if r is None:
        return None
    m = [margin] * 4
    if toward is not None:
        for k, (mine, theirs) in enumerate(zip(r, [toward[2], toward[3], toward[0], toward[1]])):
            if abs(mine - theirs) < 1e-6:
                m[k] = cell
    out = [r[0] + m[0], r[1] + m[1], r[2] - m[2], r[3] - m[3]]
    return out if out[2] - out[0] >= 2 and out[3] - out[1] >= 2 else None


def seg_expected(w, rows):
    """Detections of score 0.3 or more, each with rectangles (model pixels, three pixels clear
    of every edge) where its mask is painted (its box and its prototype region both), where it
    is not although inside the box (outside the region), and where it is not although inside
    the region (outside the box)."""
    found = []
    for r in rows[rows[:, 4] >= 0.3]:
        cls = int(round(r[5]))
        o = next(o for o in w.objects if o["cls"] == cls)
        box = [float(v) for v in r[:4]]
        region = list(o["mask"])
        inter = [max(box[0], region[0]), max(box[1], region[1]), min(box[2], region[2]),
                 min(box[3], region[3])]
        found.append({"box": box, "score": float(r[4]), "class": cls,
                      "mask_on": _shrunk(inter),
                      "mask_off_in_box": _shrunk(_widest(_beside(box, inter))),
                      "mask_off_past_box": _shrunk(_widest(_beside(region, inter)), toward=box)})
    return found


# ---------------------------------------------------------------------------------------------
# depth

IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)


class DepthWeights:
    def __init__(self, size, image_weight, seed=5):
        rng = np.random.default_rng(seed)
        self.size = size
        h = size // 2
        self.w_feat = rng.normal(0, 0.3, (4, 3, 2, 2)).astype(np.float32)
        self.b_feat = rng.normal(0, 0.1, 4).astype(np.float32)
        self.w_out = (image_weight * rng.normal(0, 1, (1, 5, 1, 1))).astype(np.float32)
        self.w_out[0, 4, 0, 0] = 1.0
        self.b_out = np.zeros(1, np.float32)
        # Inverse depth: a ground plane coming nearer towards the bottom, one near object, and a
        # band of sky (0) above the frame's middle rows.
        rows = np.arange(h, dtype=np.float64)
        plane = np.repeat((0.25 + 3.0 * rows / h)[:, None], h, 1)
        self.near = (10, 12, 14, 20)   # rows 10-13, columns 12-19 of the output
        self.sky = (8, 0, 9, h)        # row 8
        r1, c1, r2, c2 = self.near
        plane[r1:r2, c1:c2] = 4.0
        plane[self.sky[0]:self.sky[2], :] = 0.0
        self.planted = plane[None, None].astype(np.float32)

    def reference(self, normalised):
        f = patch_conv(normalised.astype(np.float64), self.w_feat, self.b_feat)
        return conv1x1(np.concatenate([f, self.planted], 1), self.w_out, self.b_out)[:, 0]


def depth_export(size=DEPTH_SIZE, image_weight=0.0, out_rank=3, outputs=1, input_shape=None,
                 opset=18):
    w = DepthWeights(size, image_weight)
    b = Builder()
    dims = input_shape or [1, 3, size, size]
    pixels = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, dims)
    f = b.conv("pixel_values", w.w_feat, w.b_feat, stride=2)
    d = b.conv(b.op("Concat", [f, b.const(w.planted)], axis=1), w.w_out, w.b_out)
    h = size // 2
    if out_rank == 3:
        d = b.op("Squeeze", [d, b.ints([1])])
        shape = [1, h, h]
    elif out_rank == 4:
        shape = [1, 1, h, h]
    else:
        d = b.op("Reshape", [d, b.ints([1, 1, 1, h, h])])
        shape = [1, 1, 1, h, h]
    outs = [helper.make_tensor_value_info(d, TensorProto.FLOAT, shape)]
    for k in range(1, outputs):
        extra = b.op("Identity", [d])
        outs.append(helper.make_tensor_value_info(extra, TensorProto.FLOAT, shape))
    renames = {outs[0].name: "predicted_depth"}
    for node in b.nodes:
        node.output[:] = [renames.get(o, o) for o in node.output]
        node.input[:] = [renames.get(i, i) for i in node.input]
    outs[0].name = "predicted_depth"
    doc = "Sample relative-depth export with planted weights (tools/sample_exports.py)."
    return b.model([pixels], outs, opset, doc), w


def depth_expected(w):
    """Rectangles of output cells (row1, col1, row2, col2): near (the object), the ground beside
    it, the bottom and the top of the frame's part, and the sky band."""
    r1, c1, r2, c2 = w.near
    return {"near": [r1, c1, r2, c2], "beside": [r1, c2 + 2, r2, c2 + 8],
            "sky": list(w.sky)}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=("seg", "depth"))
    parser.add_argument("export")
    parser.add_argument("expected")
    args = parser.parse_args(argv)
    if args.kind == "seg":
        model, w = seg_export()
        _, _, rows = seg_reference(w, np.zeros((1, 3, SEG_SIZE, SEG_SIZE)))
        expected = {"input": SEG_SIZE, "detections": seg_expected(w, rows)}
    else:
        model, w = depth_export()
        expected = {"input": DEPTH_SIZE, "output": DEPTH_SIZE // 2, **depth_expected(w)}
    with open(args.export, "wb") as f:
        f.write(model.SerializeToString())
    with open(args.expected, "w") as f:
        json.dump(expected, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
