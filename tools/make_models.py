#!/usr/bin/python3
"""make_models.py: writes the two stand-in neural models that the demo and the tests run.

    /usr/bin/python3 tools/make_models.py --out-dir build/models

writes seg.onnx (YOLO26-layout instance segmentation) and depth.onnx (relative depth).

THESE ARE HAND-WEIGHTED STAND-INS, NOT TRAINED MODELS. Every weight below is written by hand
from what the scene generator (tools/make_scene) draws: a grey road between sidewalks and grass,
seen with the same framing in every clip, with brightly coloured or very dark objects on it.
The networks find whatever does not look like the empty road at its place in the picture and
measure it with convolutions. They know nothing about real footage: on a real camera they
produce nonsense. They exist so that the whole model path of the application (input placement,
inference on the card, decoding of ten output tensors, masks, depth display) runs for real on
a machine without the accelerator card or any downloaded weights.

Needs only Debian's python3-onnx and python3-numpy. The output is deterministic: the same
generator writes the same bytes.

Input presentation (both models take one float32 input [1, 3, H, W]; the card presents it as
uint8 [1, H, W, 3] packed RGB and feeds the network the same bytes as floats 0..255, RGB, NCHW):

  seg.onnx    input "images" [1, 3, 384, 640]. The 1920x1080 frame is scaled by 1/3 to 640x360
              and placed top-left; rows 360-383 hold grey 127.
  depth.onnx  input "image" [1, 3, 518, 518]. The frame is scaled by 518/1920 to 518x291 and
              centred: rows 0-112 and 404-517 hold grey 114.

Outputs of seg.onnx, in graph order (the names sort differently on purpose: a consumer must
keep the graph order, not sort by name):

  0 p8_box    [1, 48, 80, 4]    stride 8:  left, top, right, bottom distance from the cell
  1 p8_cls    [1, 48, 80, 80]              centre in grid cells; 80 COCO class logits;
  2 p8_coef   [1, 48, 80, 32]              32 mask coefficients
  3 p16_box   [1, 24, 40, 4]    stride 16: same layout
  4 p16_cls   [1, 24, 40, 80]
  5 p16_coef  [1, 24, 40, 32]
  6 p32_box   [1, 12, 20, 4]    stride 32: same layout
  7 p32_cls   [1, 12, 20, 80]
  8 p32_coef  [1, 12, 20, 32]
  9 protos    [1, 32, 96, 160]  mask prototypes, stride 4

Decoding: a cell is a candidate when its best logit is at least ln(0.3/0.7); boxes are ranked
by score, suppressed per class above IoU 0.7, at most 30 kept; an instance mask is its 32
coefficients times the prototypes, cropped to its box, upsampled to 640x384 and cut at 0.5.

How seg.onnx works. A foreground map marks pixels whose colour is far from the colour the
empty scene has on that row (a per-row constant: grass, sidewalk, curb, line or asphalt), with
a higher tolerance on grass so that trees stay background; vertical and horizontal openings and
closings remove the thin lines and mend thin gaps. Averaged to stride 4 it is prototype plane 0,
and every cell's coefficients are (1, 0, ..., 0), so a mask is the foreground inside the box.
On the stride-4 map, one-sided convolutions measure how far the foreground runs left, right, up
and down of each pixel (a window of k pixels is all foreground when its sum exceeds k - 1; the
sum over k of relu(sum - (k - 1)) is the run length, with sub-pixel ends from partial coverage),
which with the pixel's position gives the edges of its row and column runs. A masked max filter,
repeated, spreads the outermost edges over each object, so every cell of an object predicts the
object's bounding box and suppression leaves one detection per object. Cells near the centre
(balanced distances) score highest; cells off the objects stay below threshold. The class
follows from the box: narrow and tall is a person; otherwise the width decides (model pixels:
under 31 a bicycle, under 48 a motorcycle, under 92 a car, longer a truck or bus), a bus having
a band of window colour at least 68 pixels long; objects cut by the frame's left or right edge
are vehicles, classed by height. Only the stride-8 head detects; the others stay below threshold.

How depth.onnx works. The same kind of foreground map, on the depth model's own framing. The
empty scene is a ground plane whose distance falls from 4 at the top of the frame to 1 at the
bottom (inverse distance linear in the row, as for a tilted camera over flat ground). An object
stands on the ground at its lowest point: a downward run measures how far below each object
pixel that point is, and the pixel gets the ground's distance there, a little nearer. Padding
rows are 0 (invalid). Output "depth" [1, 1, 259, 259], half the input resolution.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

STAND_IN_NOTE = (
    "Hand-weighted stand-in, NOT a trained model: weights written by hand from what "
    "trelvo's scene generator draws (tools/make_models.py). Meaningless on real footage.")

# ---------------------------------------------------------------------------------------------
# The empty scene, row by row: what tools/scene_painter.cpp draws on a 1080-row frame, without
# the dashed lane markings, paving joints, trees and texture (those are local and thin, or left
# to the tolerance). BGR like the painter.

FRAME_W, FRAME_H = 1920, 1080
GRASS = (70, 125, 80)
SIDEWALK = (125, 125, 125)
CURB = (175, 175, 175)
ASPHALT = (72, 72, 72)
MARKING = (230, 230, 230)
CENTRE_LINE = (0, 200, 230)


def lround(v):
    return int(np.floor(v + 0.5))


def empty_scene_column():
    """BGR colour of every row of the empty 1080-row scene, and True where the row is grass."""
    h = FRAME_H
    sidewalk_top, road_top, road_bottom, sidewalk_bottom = 0.10 * h, 0.19 * h, 0.85 * h, 0.93 * h
    col = np.zeros((h, 3), np.float64)
    grass = np.zeros(h, bool)

    def band(y1, y2, colour):
        col[lround(y1):lround(y2)] = colour

    def hline(y, thickness, colour):
        half = max(1.0, thickness) / 2.0
        col[lround(y - half):lround(y + half)] = colour

    band(0, sidewalk_top, GRASS)
    band(sidewalk_top, road_top, SIDEWALK)
    band(road_top, road_bottom, ASPHALT)
    band(road_bottom, sidewalk_bottom, SIDEWALK)
    band(sidewalk_bottom, h, GRASS)
    grass[:lround(sidewalk_top)] = True
    grass[lround(sidewalk_bottom):] = True
    hline(road_top + 3.0, 6.0, CURB)
    hline(road_bottom - 3.0, 6.0, CURB)
    hline(road_top + 14.0, 6.0, MARKING)
    hline(road_bottom - 14.0, 6.0, MARKING)
    # Four lanes; the two directions meet at the middle boundary, marked by a double line.
    middle = road_top + 2 * (road_bottom - road_top) / 4
    hline(middle - 5.0, 5.0, CENTRE_LINE)
    hline(middle + 5.0, 5.0, CENTRE_LINE)
    return col, grass


def bgr_to_yuv(bgr):
    """BT.601 limited range, as the encoder's input conversion."""
    b, g, r = bgr[..., 0], bgr[..., 1], bgr[..., 2]
    y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255
    u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255
    v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255
    return y, u, v


def linear_rows(values, dst_rows):
    """Rows resampled like OpenCV's bilinear resize (pixel centres aligned, edges clamped)."""
    src_rows = values.shape[0]
    pos = (np.arange(dst_rows) + 0.5) * (src_rows / dst_rows) - 0.5
    pos = np.clip(pos, 0, src_rows - 1)
    lo = np.floor(pos).astype(int)
    hi = np.minimum(lo + 1, src_rows - 1)
    f = (pos - lo)[:, None] if values.ndim > 1 else pos - lo
    return values[lo] * (1 - f) + values[hi] * f


def placed_rows(rows, top):
    """Expected RGB colour and grass flag of each of the `rows` rows of the frame as the card
    places it into a model input (frame scaled to `rows` rows starting at `top`): luma and the
    half-resolution chroma are resampled separately, as the card's image processor does."""
    col, grass = empty_scene_column()
    y, u, v = bgr_to_yuv(col)
    # 4:2:0 chroma: one value per pair of rows.
    u2 = (u[0::2] + u[1::2]) / 2
    v2 = (v[0::2] + v[1::2]) / 2
    ys = linear_rows(y, rows)
    us = linear_rows(u2, (rows + 1) // 2)[np.arange(rows) // 2]
    vs = linear_rows(v2, (rows + 1) // 2)[np.arange(rows) // 2]
    yy = 1.164 * (ys - 16)
    rgb = np.stack([yy + 1.596 * (vs - 128), yy - 0.813 * (vs - 128) - 0.391 * (us - 128),
                    yy + 2.018 * (us - 128)], axis=1)
    rgb = np.clip(rgb, 0, 255)
    g = linear_rows(grass.astype(np.float64), rows) > 0.5
    return rgb, g


def expected_background(height, top, rows, fill):
    """Per-row expected colour [height, 3] (RGB) and tolerance [height] of a model input of
    `height` rows whose frame occupies rows top..top+rows-1; the rest holds `fill` grey and is
    never foreground."""
    rgb, grass = placed_rows(rows, top)
    expected = np.full((height, 3), float(fill))
    expected[top:top + rows] = rgb
    # Sum of absolute RGB differences that counts as foreground: vehicles, clothes, wheels and
    # windows differ from the road by 100 or more; trees differ from grass by about 100, so
    # grass needs a higher bar. Rows next to a change of colour get a tenth of the change on
    # top: the encoder blurs edges by a row or so.
    tolerance = np.full(height, 1e4)
    base = np.where(grass, 150.0, 75.0)
    step = np.zeros(rows)
    d = np.abs(np.diff(rgb, axis=0)).sum(axis=1)
    step[1:] = np.maximum(step[1:], d)
    step[:-1] = np.maximum(step[:-1], d)
    tolerance[top:top + rows] = base + 0.1 * step
    return expected, tolerance


# ---------------------------------------------------------------------------------------------
# A small graph builder.

class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array, np.float32), name))
        return name

    def op(self, op_type, inputs, name, **attrs):
        self.nodes.append(helper.make_node(op_type, inputs, [name], name=name, **attrs))
        return name

    def conv(self, x, name, weight, bias=None, pads=(0, 0, 0, 0), strides=(1, 1)):
        weight = np.asarray(weight, np.float32)
        inputs = [x, self.const(name + ".w", weight)]
        if bias is not None:
            inputs.append(self.const(name + ".b", np.asarray(bias, np.float32).reshape(-1)))
        return self.op("Conv", inputs, name, kernel_shape=list(weight.shape[2:]),
                       pads=list(pads), strides=list(strides))

    def conv1x1(self, x, name, matrix, bias=None):
        matrix = np.asarray(matrix, np.float32)
        return self.conv(x, name, matrix.reshape(matrix.shape[0], matrix.shape[1], 1, 1), bias)

    def relu(self, x, name):
        return self.op("Relu", [x], name)

    def maxpool(self, x, name, kh, kw):
        return self.op("MaxPool", [x], name, kernel_shape=[kh, kw],
                       pads=[kh // 2, kw // 2, kh // 2, kw // 2])

    def minpool(self, x, name, kh, kw):
        n = self.op("Neg", [x], name + ".neg")
        m = self.maxpool(n, name + ".max", kh, kw)
        return self.op("Neg", [m], name)

    def avgpool(self, x, name, k):
        return self.op("AveragePool", [x], name, kernel_shape=[k, k], strides=[k, k])

    def clip01(self, x, name):
        # relu(z) - relu(z - 1): the importer takes Clip only with attributes (old opsets).
        two = self.conv1x1(x, name + ".pair", [[1.0], [1.0]], [0.0, -1.0])
        return self.conv1x1(self.relu(two, name + ".relu"), name, [[1.0, -1.0]])

    def model(self, name, inputs, outputs, doc):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, self.inits, doc_string=doc)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)],
                              producer_name="trelvo tools/make_models.py",
                              producer_version="1", doc_string=doc)
        m.ir_version = 7
        helper.set_model_props(m, {"stand_in": "hand-weighted, not trained", "note": doc})
        onnx.checker.check_model(m)
        return m


def foreground(g, x, expected, tolerance, prefix):
    """Soft foreground map [1, 1, H, W] in 0..1 of the float RGB input x."""
    height = expected.shape[0]
    ramp = 40.0  # sum of differences from the tolerance to full foreground
    diff = g.op("Sub", [x, g.const(prefix + "expected", expected.T.reshape(1, 3, height, 1))],
                prefix + "diff")
    # The tolerance is taken off before the channels are summed: the importer would fold a
    # per-row constant after a convolution into the convolution's per-channel bias, and fail.
    share = np.repeat((-tolerance / 3).reshape(1, 1, -1, 1), 3, axis=1)
    excess = g.op("Add", [g.op("Abs", [diff], prefix + "absdiff"),
                          g.const(prefix + "tolerance", share)], prefix + "excess")
    z = g.conv1x1(excess, prefix + "dist", [[1.0 / ramp] * 3])
    raw = g.clip01(z, prefix + "raw")
    # A first vertical closing mends single rows lost where an object crosses a line of its own
    # colour; the opening removes what is under 5 rows thick (lane lines, colour fringes at
    # band edges); the closings after it bridge gaps of up to 4 rows and up to 6 columns
    # (between the wheels of a bicycle). Objects stay at least 10 rows or 21 columns apart, so
    # closing never joins two.
    mended = g.minpool(g.maxpool(raw, prefix + "mend.max", 3, 1), prefix + "mended", 3, 1)
    opened = g.maxpool(g.minpool(mended, prefix + "eroded", 5, 1), prefix + "opened", 5, 1)
    closed = g.minpool(g.maxpool(opened, prefix + "dilated", 5, 1), prefix + "closed", 5, 1)
    return g.minpool(g.maxpool(closed, prefix + "hdilated", 1, 7), prefix + "fg", 1, 7)


WINDOW = (170, 215, 245)  # RGB of the painter's vehicle windows


def window_band(g, x, prefix):
    """Stride-4 map [1, 1, H/4, W/4], 1 where a band of window colour at least 68 pixels long
    passes: a bus's row of windows. A truck has one window in its cab, a car two short ones."""
    diff = g.op("Sub", [x, g.const(prefix + "window_colour",
                                   np.array(WINDOW, np.float64).reshape(1, 3, 1, 1))],
                prefix + "window_diff")
    # Within 50 of the colour (sum over RGB) is window, beyond 70 is not; no body colour of the
    # palette comes within 90.
    near = g.conv1x1(g.op("Abs", [diff], prefix + "window_absdiff"), prefix + "window_near",
                     [[-1.0 / 20] * 3], [70.0 / 20])
    window = g.clip01(near, prefix + "window")
    # Close the gaps between a bus's windows, then demand 17 stride-4 pixels in a row.
    closed = g.minpool(g.maxpool(window, prefix + "window.max", 1, 7), prefix + "window_closed",
                       1, 7)
    coarse = g.avgpool(closed, prefix + "window4", 4)
    return g.minpool(coarse, prefix + "window_band", 1, 17)


def run_lengths(g, x, name, k, direction):
    """Soft run length of foreground from each pixel towards `direction` (the pixel itself
    counts 1): channel j sums a window of j + 1 pixels ending at the pixel, and is relu(sum -
    j), which is positive only while the window is (nearly) all foreground. Returns the relu'd
    channels [1, k, H, W]; their sum is the run length."""
    horizontal = direction in ("left", "right")
    taps = np.zeros((k, k))
    for j in range(k):
        if direction in ("left", "up"):
            taps[j, k - 1 - j:] = 1.0  # window ends at the pixel, reaching back
        else:
            taps[j, :j + 1] = 1.0  # window starts at the pixel, reaching forward
    weight = taps.reshape(k, 1, 1, k) if horizontal else taps.reshape(k, 1, k, 1)
    before = k - 1 if direction in ("left", "up") else 0
    after = k - 1 - before
    pads = (0, before, 0, after) if horizontal else (before, 0, after, 0)
    c = g.conv(x, name + ".windows", weight, -np.arange(k, dtype=np.float32), pads=pads)
    return g.relu(c, name)


# ---------------------------------------------------------------------------------------------
# Segmentation model.

SEG_W, SEG_H = 640, 384
SEG_FRAME_ROWS = 360  # 1080 / 3
CLASSES = 80
COEFFS = 32
PERSON, BICYCLE, CAR, MOTORCYCLE, BUS, TRUCK = 0, 1, 2, 3, 5, 7

# Longest runs measured, in stride-4 pixels: a bus is up to 157 model pixels long, 43 high.
RUN_H = 42
RUN_V = 13
# Rounds of spreading extents over an object; each reaches 1 pixel up and down and 2 left and
# right (stride 4), enough to carry the lowest wheel of a bus to its middle.
SPREAD_ROUNDS = 8
OUTSIDE = -1000.0  # extent value of pixels outside every object

# Class boundaries in grid cells of 8 model pixels (model pixels are frame pixels / 3). Drawn
# sizes: person 10-12 x 29-33, bicycle 28-32 x 19-22, motorcycle 31-37 x 19-21, car 63-78 x
# 24-28, truck 110-140 x 37-43, bus 133-157 x 39-43 (width x height, model pixels).
BIKE_MAX_W = 3.92      # bicycle narrower, motorcycle wider
TWO_WHEEL_MAX_W = 6.0  # two-wheelers narrower, cars wider
CAR_MAX_W = 11.5       # cars narrower, trucks and buses wider
TRUCK_MAX_W = 17.1     # trucks narrower, buses wider
TWO_WHEEL_MAX_H = 2.9  # height cues for objects cut by the frame's side edges
BIG_MIN_H = 4.2
PERSON_MAX_ASPECT = 0.7  # a person is at most this wide per unit of height


def seg_class_head():
    """Two layers of units over the cell features (l, t, r, b, -X1, X2, -Y1, Y2, band, c): the
    box's distances in cells, the object's extent in stride-4 pixels, its bus cue (0..1) and
    the cell's coverage.

    Returns [(weight, bias) of layer 1, (weight, bias) of layer 2, (weight, bias) of logits]."""
    n_in = 10
    basis = np.eye(n_in)
    l, t, r, b, nx1, x2, ny1, y2, band, c = [(basis[i], 0.0) for i in range(n_in)]

    def lin(*terms):
        w, bias = np.zeros(n_in), 0.0
        for k, (tw, tb) in terms:
            w = w + k * tw
            bias += k * tb
        return w, bias

    one = (np.zeros(n_in), 1.0)
    width = [(0.5, nx1), (0.5, x2)]  # (X2 - X1) / 2: cells
    height = [(0.5, ny1), (0.5, y2)]
    neg = lambda terms: [(-k, x) for k, x in terms]  # noqa: E731

    layer1 = {
        # Balance of the distances: zero at the object's centre.
        "l>r": lin((1, l), (-1, r)),
        "r>l": lin((1, r), (-1, l)),
        "t>b": lin((1, t), (-1, b)),
        "b>t": lin((1, b), (-1, t)),
        # Cells mostly outside the object, and specks.
        "thin": lin((-1, c), (0.6, one)),
        "narrow": lin(*neg(width), (0.9, one)),
        "low": lin(*neg(height), (2.0, one)),
        # Cut by the frame's left or right edge (pixel 0 or 160 of the stride-4 map): people
        # cross the road vertically, so such an object is a vehicle of unknown length.
        "at_side": lin((1, nx1), (2, one)),
        "at_side_r": lin((1, x2), (-158, one)),
        "wide_for_person": lin(*width, *[(-PERSON_MAX_ASPECT * k, x) for k, x in height]),
        "tall_for_vehicle": lin(*[(1.2 * k, x) for k, x in height], *neg(width)),
        "w>bike": lin(*width, (-BIKE_MAX_W, one)),
        "w<bike": lin(*neg(width), (BIKE_MAX_W, one)),
        "w>two": lin(*width, (-TWO_WHEEL_MAX_W, one)),
        "w<two": lin(*neg(width), (TWO_WHEEL_MAX_W, one)),
        "w>car": lin(*width, (-CAR_MAX_W, one)),
        "w<car": lin(*neg(width), (CAR_MAX_W, one)),
        "w>truck": lin(*width, (-TRUCK_MAX_W, one)),
        "w<truck": lin(*neg(width), (TRUCK_MAX_W, one)),
        "h>two": lin(*height, (-TWO_WHEEL_MAX_H, one)),
        "h<two": lin(*neg(height), (TWO_WHEEL_MAX_H, one)),
        "h>big": lin(*height, (-BIG_MIN_H, one)),
        "h<big": lin(*neg(height), (BIG_MIN_H, one)),
        "band": lin((1, band), (-0.5, one)),
        "no_band": lin((-1, band), (0.5, one)),
    }
    names1 = list(layer1)
    w1 = np.stack([layer1[n][0] for n in names1])
    b1 = np.array([layer1[n][1] for n in names1])
    i1 = {n: i for i, n in enumerate(names1)}

    # Layer 2 passes every unit on, and adds copies of the "too narrow" units that vanish on
    # objects cut by a side edge (a cut vehicle looks narrower than it is).
    waived = ["tall_for_vehicle", "w<bike", "w<two", "w<car", "w<truck"]
    names2 = names1 + [n + "'" for n in waived]
    w2 = np.zeros((len(names2), len(names1)))
    b2 = np.zeros(len(names2))
    w2[:len(names1)] = np.eye(len(names1))
    for j, n in enumerate(waived):
        row = len(names1) + j
        w2[row, i1[n]] = 1.0
        w2[row, i1["at_side"]] = -100.0
        w2[row, i1["at_side_r"]] = -100.0
    i2 = {n: i for i, n in enumerate(names2)}

    # Objectness: high near the object's centre, nothing on thin coverage or specks. Class
    # penalties are zero inside the class's range of sizes; width decides, height settles
    # objects cut by a side edge.
    objectness = np.zeros(len(names2))
    for n in ("l>r", "r>l", "t>b", "b>t"):
        objectness[i2[n]] = -1.5
    for n in ("thin", "narrow", "low"):
        objectness[i2[n]] = -8.0
    penalties = {
        PERSON: {"wide_for_person": 3, "at_side": 3, "at_side_r": 3},
        BICYCLE: {"tall_for_vehicle'": 3, "w>bike": 3, "h>two": 1.5},
        MOTORCYCLE: {"tall_for_vehicle'": 3, "w<bike'": 3, "w>two": 3, "h>two": 1.5},
        CAR: {"tall_for_vehicle'": 3, "w<two'": 3, "w>car": 3, "h<two": 1.5, "h>big": 1.5},
        TRUCK: {"tall_for_vehicle'": 3, "w<car'": 3, "w>truck": 1, "h<big": 1.5, "band": 8},
        BUS: {"tall_for_vehicle'": 3, "w<truck'": 1, "h<big": 1.5, "no_band": 8},
    }
    w3 = np.zeros((CLASSES, len(names2)))
    b3 = np.full(CLASSES, -20.0)
    for cls, pens in penalties.items():
        w3[cls] = objectness
        for n, k in pens.items():
            w3[cls, i2[n]] -= k
        b3[cls] = 3.0
    return [(w1, b1), (w2, b2), (w3, b3)]


def nhwc(g, x, name):
    return g.op("Transpose", [x], name, perm=[0, 2, 3, 1])


def build_seg():
    g = Graph()
    expected, tolerance = expected_background(SEG_H, 0, SEG_FRAME_ROWS, 127)
    fg = foreground(g, "images", expected, tolerance, "seg.")
    cover = g.avgpool(fg, "coverage", 4)  # [1, 1, 96, 160], stride 4
    ph, pw = SEG_H // 4, SEG_W // 4

    # Runs in four directions; with the pixel's position they give the edges of the run through
    # it, in stride-4 pixels (pixel j spans [j, j + 1)): -X1 = L - j - 1, X2 = j + R,
    # -Y1 = T - i - 1, Y2 = i + B. Negated left and top edges so that "max" spreads all four.
    sizes = {"left": RUN_H, "right": RUN_H, "up": RUN_V, "down": RUN_V}
    parts = [run_lengths(g, cover, "run_" + d, k, d) for d, k in sizes.items()]
    stacked = g.op("Concat", parts, "runs", axis=1)
    total = sum(sizes.values())
    pick = np.zeros((4, total))
    start = 0
    for ch, k in enumerate(sizes.values()):
        pick[ch, start:start + k] = 1.0
        start += k
    runs = g.conv1x1(stacked, "run_lengths", pick)
    jj, ii = np.meshgrid(np.arange(pw, dtype=np.float64), np.arange(ph, dtype=np.float64))
    position = np.stack([-jj - 1, jj, -ii - 1, ii])[None]
    edges = g.op("Add", [runs, g.const("pixel_position", position)], "run_edges")

    # Spread the extremes over each object: a max filter that only writes inside the object
    # (coverage over one half), so every pixel ends up with the object's bounding box. Objects
    # are at least one clear pixel apart vertically and three horizontally, which a window of
    # 3 x 5 does not jump. A fifth channel spreads the bus cue (a long band of windows
    # somewhere in the object).
    band = window_band(g, "images", "seg.")
    inside = g.clip01(g.conv1x1(cover, "inside.logit", [[100.0]], [-50.0]), "inside")
    keep = g.conv1x1(inside, "inside5", np.ones((5, 1)))
    outside = g.conv1x1(inside, "outside5", np.full((5, 1), -OUTSIDE), np.full(5, OUTSIDE))
    values = g.op("Concat", [edges, band], "extent_values", axis=1)
    extent = g.op("Add", [g.op("Mul", [values, keep], "extent0.kept"), outside], "extent0")
    for n in range(1, SPREAD_ROUNDS + 1):
        spread = g.maxpool(extent, "extent%d.max" % n, 3, 5)
        kept = g.op("Mul", [spread, keep], "extent%d.kept" % n)
        extent = g.op("Add", [kept, outside], "extent%d" % n)

    # Per stride-8 cell: the extent of the object in its 2x2 block, as distances from the cell
    # centre (stride-4 coordinate 2c + 1) in cells.
    cell_extent = g.op("MaxPool", [extent], "cell_extent", kernel_shape=[2, 2], strides=[2, 2])
    gh, gw = SEG_H // 8, SEG_W // 8
    cc, rr = np.meshgrid(np.arange(gw, dtype=np.float64), np.arange(gh, dtype=np.float64))
    # l = (2c + 1 - X1) / 2, t = (2r + 1 - Y1) / 2, r = (X2 - 2c - 1) / 2, b = (Y2 - 2r - 1) / 2
    order = np.zeros((4, 5))
    order[0, 0] = order[1, 2] = order[2, 1] = order[3, 3] = 0.5
    centre = np.stack([cc + 0.5, rr + 0.5, -cc - 0.5, -rr - 0.5])[None]
    scaled = g.conv1x1(cell_extent, "box8.scaled", order)
    box8 = g.op("Add", [scaled, g.const("cell_centre", centre)], "box8")
    cell_cover = g.avgpool(cover, "cell_coverage", 2)
    feats = g.op("Concat", [box8, cell_extent, cell_cover], "cell_features", axis=1)
    (w1, b1), (w2, b2), (w3, b3) = seg_class_head()
    units1 = g.relu(g.conv1x1(feats, "cls8.l1", w1, b1), "cls8.u1")
    units2 = g.relu(g.conv1x1(units1, "cls8.l2", w2, b2), "cls8.u2")
    cls8 = g.conv1x1(units2, "cls8", w3, b3)
    coef_bias = np.zeros(COEFFS)
    coef_bias[0] = 1.0
    coef8 = g.conv1x1(cell_cover, "coef8", np.zeros((COEFFS, 1)), coef_bias)

    outputs = [nhwc(g, box8, "p8_box"), nhwc(g, cls8, "p8_cls"), nhwc(g, coef8, "p8_coef")]
    # The coarser heads never fire: constant outputs of the right shapes.
    for stride, k in ((16, 4), (32, 8)):
        src = g.avgpool(cover, "cover%d" % stride, k)
        box = g.conv1x1(src, "box%d" % stride, np.zeros((4, 1)), np.zeros(4))
        cls = g.conv1x1(src, "cls%d" % stride, np.zeros((CLASSES, 1)), np.full(CLASSES, -20.0))
        coef = g.conv1x1(src, "coef%d" % stride, np.zeros((COEFFS, 1)), np.zeros(COEFFS))
        outputs += [nhwc(g, box, "p%d_box" % stride), nhwc(g, cls, "p%d_cls" % stride),
                    nhwc(g, coef, "p%d_coef" % stride)]
    proto_w = np.zeros((COEFFS, 1))
    proto_w[0, 0] = 1.0
    outputs.append(g.conv1x1(cover, "protos", proto_w))

    shapes = {}
    for stride in (8, 16, 32):
        gh, gw = SEG_H // stride, SEG_W // stride
        shapes["p%d_box" % stride] = [1, gh, gw, 4]
        shapes["p%d_cls" % stride] = [1, gh, gw, CLASSES]
        shapes["p%d_coef" % stride] = [1, gh, gw, COEFFS]
    shapes["protos"] = [1, COEFFS, SEG_H // 4, SEG_W // 4]
    doc = (STAND_IN_NOTE + " YOLO26-layout segmentation: input images [1,3,384,640] RGB 0..255, "
           "the 1920x1080 frame scaled by 1/3 at the top left, grey 127 below; outputs per head "
           "(stride 8, 16, 32) box distances [1,gh,gw,4] (l,t,r,b in cells), class logits "
           "[1,gh,gw,80], mask coefficients [1,gh,gw,32]; then prototypes [1,32,96,160]. "
           "Follows coloured and dark objects on the generated road; classes from box size.")
    return g.model(
        "trelvo_seg_stand_in",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, SEG_H, SEG_W])],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]) for n in outputs], doc)


# ---------------------------------------------------------------------------------------------
# Depth model.

DEPTH_SIZE = 518
DEPTH_OUT = DEPTH_SIZE // 2
DEPTH_RUN = 20  # rows of the output; a bus is about 18 high


def depth_geometry():
    scale = np.float32(DEPTH_SIZE) / np.float32(FRAME_W)
    rows = lround(float(np.float32(FRAME_H) * scale))
    top = (DEPTH_SIZE - rows) // 2
    return rows, top


def build_depth():
    g = Graph()
    rows, top = depth_geometry()
    expected, tolerance = expected_background(DEPTH_SIZE, top, rows, 114)
    fg = foreground(g, "image", expected, tolerance, "depth.")
    cover = g.avgpool(fg, "coverage", 2)  # [1, 1, 259, 259]
    down = run_lengths(g, cover, "run_down", DEPTH_RUN, "down")

    # Ground distance per output row: inverse distance linear in the frame row, 1/4 at the top
    # of the frame and 1 at the bottom. Output row i covers input rows 2i and 2i + 1.
    out_rows = np.arange(DEPTH_OUT)
    frame_pos = ((2 * out_rows + 1.0) - top) / rows  # 0 at the frame's top, 1 at its bottom
    # Rows that hold frame pixels, and one more either side: a consumer that maps the frame's
    # footprint onto this grid by rounding may take in a row that straddles the edge.
    inside = (2 * out_rows + 2 > top - 2) & (2 * out_rows < top + rows + 2)
    inverse = 0.25 + 0.75 * np.clip(frame_pos, 0, 1)
    ground = np.where(inside, 1.0 / inverse, 0.0)
    # d ground / d output row: an object pixel `below` rows above the object's foot gets the
    # ground distance at the foot, ground + slope * below, then 6 % nearer.
    slope = np.where(inside, -(0.75 * 2.0 / rows) / inverse ** 2, 0.0)
    # Scaled per row before the sum over the run's channels (see foreground()).
    per_row = np.repeat(slope.reshape(1, 1, -1, 1), DEPTH_RUN, axis=1)
    scaled = g.op("Mul", [down, g.const("slope", per_row)], "run_down_scaled")
    foot = g.conv1x1(scaled, "foot_offset", np.ones((1, DEPTH_RUN)))
    nearer = g.op("Mul", [cover, g.const("nearer", (-0.06 * ground).reshape(1, 1, -1, 1))],
                  "nearer_offset")
    offset = g.op("Add", [foot, nearer], "object_offset")
    depth = g.op("Add", [offset, g.const("ground", ground.reshape(1, 1, -1, 1))], "depth")
    doc = (STAND_IN_NOTE + " Relative depth: input image [1,3,518,518] RGB 0..255, the "
           "1920x1080 frame scaled to 518x291 and centred, grey 114 above and below; output "
           "depth [1,1,259,259], positive distances (small = near), 0 on the padding rows. "
           "A flat ground plane receding towards the top, objects standing on it.")
    return g.model(
        "trelvo_depth_stand_in",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT,
                                       [1, 3, DEPTH_SIZE, DEPTH_SIZE])],
        [helper.make_tensor_value_info(depth, TensorProto.FLOAT, [1, 1, DEPTH_OUT, DEPTH_OUT])],
        doc)


def main(argv):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out-dir", required=True, help="directory for seg.onnx and depth.onnx")
    args = parser.parse_args(argv)
    os.makedirs(args.out_dir, exist_ok=True)
    for name, build in (("seg.onnx", build_seg), ("depth.onnx", build_depth)):
        path = os.path.join(args.out_dir, name)
        data = build().SerializeToString()
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
