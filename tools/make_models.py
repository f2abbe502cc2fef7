#!/usr/bin/python3
"""Builds the ONNX models: the bundled ball detector and the test variants.

The detector takes the analysis input (1x3x512x512, each plane normalised as
(v/255 - mean) / std) and gives RF-DETR shaped outputs: "dets" [1,Q,4] boxes
(centre x, centre y, width, height as fractions of the input) and "labels"
[1,Q,2] logits. Query q is the 32x32-pixel cell q of a 16x16 grid. A pixel is
ball-coloured when it is bright yellow-green; for each cell the mask is summed
over the 3x3 cells around it, and the cell scores only when the centroid of
that neighbourhood's ball pixels lies inside the cell itself, so one ball (of
radius up to 32 pixels) lights exactly one query, whose box sits on the
ball's centroid and has the ball's size.

Usage: make_models.py --model-dir DIR --test-dir DIR
"""

import argparse
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
SIDE = 512
GRID = 16
CELL = SIDE // GRID
MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)

# Ball colour thresholds on 0..1 channel values.
MIN_GREEN = 0.55
MIN_RED = 0.35
MAX_BLUE = 0.45
MIN_GREEN_OVER_BLUE = 0.30
# Score logit of a cell: BASE_LOGIT, plus LOGIT_PER_PIXEL per ball pixel when
# the neighbourhood centroid lies in the cell (16 pixels give 0.5).
BASE_LOGIT = -8.0
LOGIT_PER_PIXEL = 0.5
# Tolerance of the centroid-in-cell test, so a centroid exactly on a cell
# border (rounded differently by neighbouring windows) is never lost.
BORDER_EPS = 1e-4


class Graph:
    """Small helper that names nodes and collects initialisers."""

    def __init__(self, prefix=""):
        self.nodes = []
        self.inits = []
        self.count = 0
        self.prefix = prefix

    def name(self, hint):
        self.count += 1
        return f"{self.prefix}{hint}_{self.count}"

    def const(self, value, hint="c"):
        arr = np.asarray(value, dtype=np.float32)
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(arr, n))
        return n

    def const_i64(self, value, hint="shape"):
        arr = np.asarray(value, dtype=np.int64)
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(arr, n))
        return n

    def op(self, op_type, inputs, hint=None, outputs=1, **attrs):
        outs = [self.name(hint or op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs[0] if outputs == 1 else outs


def detector_body(g, x, base_logit=BASE_LOGIT, heavy_layers=0):
    """Returns (logits [1,Q,2], boxes [1,Q,4]) tensor names."""
    if heavy_layers:
        # Identity 3x3 convolutions: exact copies of the input that cost time.
        w = np.zeros((3, 3, 3, 3), dtype=np.float32)
        for c in range(3):
            w[c, c, 1, 1] = 1.0
        wn = g.const(w, "identity_w")
        for _ in range(heavy_layers):
            x = g.op("Conv", [x, wn], "identity_conv", pads=[1, 1, 1, 1])
    v = g.op("Add", [g.op("Mul", [x, g.const(STD.reshape(1, 3, 1, 1), "std")]),
                     g.const(MEAN.reshape(1, 3, 1, 1), "mean")], "rgb")
    r, gr, b = g.op("Split", [v], "plane", outputs=3, axis=1)
    c1 = g.op("Greater", [gr, g.const(MIN_GREEN)])
    c2 = g.op("Greater", [r, g.const(MIN_RED)])
    c3 = g.op("Less", [b, g.const(MAX_BLUE)])
    c4 = g.op("Greater", [g.op("Sub", [gr, b]), g.const(MIN_GREEN_OVER_BLUE)])
    mask = g.op("Cast", [g.op("And", [g.op("And", [c1, c2]), g.op("And", [c3, c4])])],
                "mask", to=TensorProto.FLOAT)
    centres = (np.arange(SIDE, dtype=np.float32) + 0.5) / SIDE
    mx = g.op("Mul", [mask, g.const(centres.reshape(1, 1, 1, SIDE), "xcentre")])
    my = g.op("Mul", [mask, g.const(centres.reshape(1, 1, SIDE, 1), "ycentre")])
    stack = g.op("Concat", [mask, mx, my], "stack", axis=1)
    cells = g.op("AveragePool", [stack], "cells", kernel_shape=[CELL, CELL], strides=[CELL, CELL])
    win = g.op("AveragePool", [cells], "window", kernel_shape=[3, 3], strides=[1, 1],
               pads=[1, 1, 1, 1], count_include_pad=1)
    m, sx, sy = g.op("Split", [win], "moment", outputs=3, axis=1)
    den = g.op("Max", [m, g.const(1e-12)])
    cx = g.op("Div", [sx, den], "cx")
    cy = g.op("Div", [sy, den], "cy")
    n = g.op("Mul", [m, g.const(float(9 * CELL * CELL))], "pixels")
    edges = np.arange(GRID, dtype=np.float32) / GRID
    x0 = g.const((edges - BORDER_EPS).reshape(1, 1, 1, GRID))
    x1 = g.const((edges + 1.0 / GRID + BORDER_EPS).reshape(1, 1, 1, GRID))
    y0 = g.const((edges - BORDER_EPS).reshape(1, 1, GRID, 1))
    y1 = g.const((edges + 1.0 / GRID + BORDER_EPS).reshape(1, 1, GRID, 1))
    inside = g.op("And", [
        g.op("And", [g.op("GreaterOrEqual", [cx, x0]), g.op("Less", [cx, x1])]),
        g.op("And", [g.op("GreaterOrEqual", [cy, y0]), g.op("Less", [cy, y1])])])
    insidef = g.op("Cast", [inside], to=TensorProto.FLOAT)
    l0 = g.op("Add", [g.op("Mul", [insidef, g.op("Mul", [n, g.const(LOGIT_PER_PIXEL)])]),
                      g.const(base_logit)], "score_logit")
    l1 = g.op("Mul", [l0, g.const(0.0)], "background_logit")
    side = g.op("Mul", [g.op("Sqrt", [g.op("Mul", [n, g.const(1.0 / math.pi)])]),
                        g.const(2.0 / SIDE)], "side")
    col = g.const_i64([1, GRID * GRID, 1])
    flat = lambda t: g.op("Reshape", [t, col])  # noqa: E731
    logits = g.op("Concat", [flat(l0), flat(l1)], "logits", axis=2)
    boxes = g.op("Concat", [flat(cx), flat(cy), flat(side), flat(side)], "boxes", axis=2)
    return logits, boxes


def tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def make_model(g, inputs, outputs, renames, name):
    """renames: list of (internal tensor, public output name)."""
    for src, dst in renames:
        g.nodes.append(helper.make_node("Identity", [src], [dst]))
    graph = helper.make_graph(g.nodes, name, inputs, outputs, initializer=g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="velmora-make-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def detector(name="velmora-rally", base_logit=BASE_LOGIT, heavy_layers=0, swapped=False):
    g = Graph()
    logits, boxes = detector_body(g, "input", base_logit, heavy_layers)
    q = GRID * GRID
    outs = [("dets", boxes, [1, q, 4]), ("labels", logits, [1, q, 2])]
    if swapped:
        outs.reverse()
    return make_model(g, [tensor("input", [1, 3, SIDE, SIDE])],
                      [tensor(n, s) for n, _, s in outs], [(t, n) for n, t, _ in outs], name)


def input_mean(g, x):
    """[1] tensor: mean of the whole input (keeps outputs tied to the input)."""
    return g.op("ReduceMean", [x], "input_mean", keepdims=0)


def fixed_outputs(name, outputs, input_shape=(1, 3, SIDE, SIDE)):
    """Outputs with fixed known values (plus 0 x mean of the input).

    outputs: list of (output name, numpy array)."""
    g = Graph()
    zero = g.op("Mul", [input_mean(g, "input"), g.const(0.0)], "zero")
    renames, infos = [], []
    for out_name, arr in outputs:
        t = g.op("Add", [g.const(arr.astype(np.float32), "values"), zero])
        renames.append((t, out_name))
        infos.append(tensor(out_name, list(arr.shape)))
    return make_model(g, [tensor("input", list(input_shape))], infos, renames, name)


def ramp_logits(q, w):
    """Known logits: element i of the flat array is (i mod 97) / 10 - 4."""
    i = np.arange(q * w, dtype=np.float64)
    return ((i % 97) / 10.0 - 4.0).astype(np.float32)


def ramp_boxes(q):
    """Known boxes: element i is (i mod 50) / 100."""
    i = np.arange(q * 4, dtype=np.float64)
    return ((i % 50) / 100.0).astype(np.float32)


def cell_means():
    """Logits [1,16,3] from a 4x4 grid of 128-pixel cells with known weights:
    column 0 = mean of plane 0 in the cell, column 1 = -mean of plane 2,
    column 2 = 1 (the class column that takes no part in scoring). Boxes are
    the cell centres with size 1/4."""
    g = Graph()
    pooled = g.op("AveragePool", ["input"], "pooled", kernel_shape=[128, 128], strides=[128, 128])
    p0, _, p2 = g.op("Split", [pooled], "plane", outputs=3, axis=1)
    col = g.const_i64([1, 16, 1])
    c0 = g.op("Reshape", [p0, col])
    c1 = g.op("Reshape", [g.op("Neg", [p2]), col])
    c2 = g.op("Add", [g.op("Mul", [c0, g.const(0.0)]), g.const(1.0)])
    logits = g.op("Concat", [c0, c1, c2], "logits", axis=2)
    centres = (np.arange(4, dtype=np.float32) + 0.5) / 4
    bx = np.zeros((1, 16, 4), dtype=np.float32)
    for q in range(16):
        bx[0, q] = [centres[q % 4], centres[q // 4], 0.25, 0.25]
    boxes = g.op("Add", [g.const(bx), g.op("Mul", [c0, g.const(0.0)])], "boxes")
    return make_model(g, [tensor("input", [1, 3, SIDE, SIDE])],
                      [tensor("labels", [1, 16, 3]), tensor("dets", [1, 16, 4])],
                      [(logits, "labels"), (boxes, "dets")], "cell-means")


def no_input():
    g = Graph()
    t = g.const(np.zeros((1, 4, 4), dtype=np.float32))
    return make_model(g, [], [tensor("dets", [1, 4, 4])], [(t, "dets")], "no-input")


def save(model, folder, name):
    path = os.path.join(folder, name)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model-dir", required=True)
    ap.add_argument("--test-dir", required=True)
    args = ap.parse_args()
    os.makedirs(args.model_dir, exist_ok=True)
    os.makedirs(args.test_dir, exist_ok=True)

    save(detector(), args.model_dir, "velmora-rally.onnx")

    t = args.test_dir
    save(detector(), t, "detector.onnx")
    save(detector("swapped-outputs", swapped=True), t, "swapped-outputs.onnx")
    # Same graph with another score bias: every score on a frame without a
    # ball is 0.5 instead of about 0.0003.
    save(detector("perturbed", base_logit=0.0), t, "perturbed.onnx")
    # Same outputs, bit for bit, after 24 identity convolutions.
    save(detector("heavier", heavy_layers=24), t, "heavier.onnx")
    save(cell_means(), t, "cell-means.onnx")

    q, w = 300, 91
    save(fixed_outputs("rank3", [("labels", ramp_logits(q, w).reshape(1, q, w)),
                                 ("dets", ramp_boxes(q).reshape(1, q, 4))]), t, "rank3.onnx")
    save(fixed_outputs("rank2", [("labels", ramp_logits(q, w).reshape(q, w)),
                                 ("dets", ramp_boxes(q).reshape(q, 4))]), t, "rank2.onnx")
    save(fixed_outputs("rank4-ignored", [
        ("extra", np.full((1, 2, q, 7), 9.0, dtype=np.float32)),
        ("labels", ramp_logits(q, w).reshape(1, q, w)),
        ("dets", ramp_boxes(q).reshape(1, q, 4))]), t, "rank4-ignored.onnx")
    save(fixed_outputs("logits-only", [("labels", ramp_logits(q, w).reshape(1, q, w))]),
         t, "logits-only.onnx")
    save(fixed_outputs("boxes-only", [("dets", ramp_boxes(q).reshape(1, q, 4))]),
         t, "boxes-only.onnx")
    # 100 logit rows of width 3 against 300 boxes.
    save(fixed_outputs("disagreeing-queries", [
        ("labels", ramp_logits(100, 3).reshape(1, 100, 3)),
        ("dets", ramp_boxes(300).reshape(1, 300, 4))]), t, "disagreeing-queries.onnx")
    save(fixed_outputs("wrong-input", [("labels", ramp_logits(10, 2).reshape(1, 10, 2)),
                                       ("dets", ramp_boxes(10).reshape(1, 10, 4))],
                       input_shape=(1, 3, 256, 256)), t, "wrong-input.onnx")
    save(no_input(), t, "no-input.onnx")


if __name__ == "__main__":
    main()
