#!/usr/bin/env python3
"""ort_forward.py: one forward pass of each real model in ONNX Runtime on one thread, the
export and the prepared graph, for the engine comparison of docs/performance.md.

    .venv-models/bin/python bench/ort_forward.py [--models models] [--runs 20]

For each of yolo26n-seg and depth-anything-v2-small found in the folder: the export (fed what it
takes, RGB 0..1 or normalised) and the prepared model (fed bytes 0..255 as the card does), each
in a session of one intra-op and one inter-op thread, all graph optimisations on. Prints one
JSON line per graph: median, fastest and slowest of the timed runs in milliseconds, after two
runs that are not timed. Needs onnxruntime (the environment of make models).
"""

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

try:
    import onnxruntime as ort
except ImportError:
    ort = None

MODELS = ("yolo26n-seg", "depth-anything-v2-small")


def session(path):
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def time_graph(path, runs, fixed_size):
    s = session(path)
    inp = s.get_inputs()[0]
    dims = [d if isinstance(d, int) else None for d in inp.shape]
    if None in dims:  # a dynamic export: the size its prepared graph was fixed at
        dims = [1, 3, fixed_size[1], fixed_size[0]]
    x = np.random.default_rng(0).uniform(0, 1, dims).astype(np.float32)
    if not path.endswith(".export.onnx"):
        x *= 255
    for _ in range(2):
        s.run(None, {inp.name: x})
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        s.run(None, {inp.name: x})
        times.append((time.perf_counter() - t) * 1e3)
    return dims, times


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default="models")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args(argv)
    if ort is None:
        print("ort_forward.py: onnxruntime is not importable; run it with .venv-models/bin/python "
              "(make models makes it)", file=sys.stderr)
        return 1
    if args.runs < 1:
        parser.error("--runs takes 1 or more")
    found = 0
    for name in MODELS:
        prepared = os.path.join(args.models, name + ".onnx")
        export = os.path.join(args.models, name + ".export.onnx")
        if not os.path.exists(prepared):
            print("ort_forward.py: skipped %s: no %s (make models)" % (name, prepared),
                  file=sys.stderr)
            continue
        size = session(prepared).get_inputs()[0].shape[2:][::-1]
        for kind, path in (("export", export), ("prepared", prepared)):
            if not os.path.exists(path):
                continue
            dims, times = time_graph(path, args.runs, size)
            found += 1
            print(json.dumps({"model": name, "graph": kind, "path": path, "input": dims,
                              "threads": 1, "runs": len(times), "onnxruntime": ort.__version__,
                              "median_ms": round(statistics.median(times), 2),
                              "min_ms": round(min(times), 2), "max_ms": round(max(times), 2)}),
                  flush=True)
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
