#!/usr/bin/env python3
"""fetch_models.py: the real trained models of the seg and depth channels, fetched by name from
the Hugging Face hub, exported to ONNX and prepared for the card (what `make models` runs, in
the environment scripts/make-models.sh makes).

    .venv-models/bin/python tools/fetch_models.py --out-dir models [--untrained]

Leaves in the output folder:
    yolo26n-seg.export.onnx            the exporter's end-to-end ONNX export (input 640x384)
    yolo26n-seg.onnx                   that export prepared for the card (tools/prepare_model.py)
    depth-anything-v2-small.export.onnx, depth-anything-v2-small.onnx   the same for depth
    SOURCES.json                       which names the hub served, at which commits, and how
                                       each file was made

Each model is tried under the names below in turn; a name the hub does not serve (it answers
403 or 404 at once) passes to the next. SEG_REPO / SEG_FILE / SEG_REVISION and DEPTH_REPO /
DEPTH_FILE / DEPTH_REVISION put a name of the user's first; SEG_PT (a .pt of Ultralytics) or
DEPTH_ONNX (an export) take a file from disk instead. SEG_SIZE and DEPTH_SIZE ("W H") change
the input sizes (640x384 and 392x224); DEPTH_NAME names the depth files of another network.
A transformers depth network is normalised as its preprocessor_config.json says.

The weights land in the user's normal hub cache (HF_HOME, HF_HUB_CACHE and the other HF_*
variables hold). Only formats that load without running code from the download are read
without a word: ONNX and safetensors. Ultralytics' .pt files are Python pickles, which torch
runs as it loads them: they are taken only from Ultralytics' own repositories, and
SEG_REVISION pins the commit. No repository's own code is ever run (no trust_remote_code).

--untrained: where the hub serves none of the trained names, the same networks with weights
that are not the trained ones, into OUT/untrained/: YOLO26n-seg from Ultralytics' own
architecture file (weights as initialised) and Depth Anything V2 Small's architecture with the
trained DINOv2-small encoder of facebook/dinov2-small and an untrained head. Their graphs are
the real exports' graphs, which is what the preparation and its checks need; what they find
means nothing.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PREPARE = os.path.join(HERE, "prepare_model.py")
NAME = "fetch_models.py"

IMAGENET = {"mean": (0.485, 0.456, 0.406), "std": (0.229, 0.224, 0.225)}

# (repository, file, form). Forms: "pt" Ultralytics weights to export; "onnx" an export as it
# is; "transformers" safetensors of a transformers depth class, exported here.
SEG_NAMES = [
    ("Ultralytics/YOLO26", "yolo26n-seg.pt", "pt"),
    ("DeveloperDobby/yolo26n-seg", "yolo26n-seg.onnx", "onnx"),
    ("Ultralytics/YOLOv8", "yolov8n-seg.pt", "pt"),
]
DEPTH_NAMES = [
    ("onnx-community/depth-anything-v2-small", "onnx/model.onnx", "onnx"),
    ("depth-anything/Depth-Anything-V2-Small-hf", "model.safetensors", "transformers"),
    ("Intel/dpt-hybrid-midas", "model.safetensors", "transformers"),
]
# A depth network's own input normalisation when its repository does not state it (a
# transformers repository states it in preprocessor_config.json, which is read first).
DEPTH_NORMALISATION = {"Intel/dpt-hybrid-midas": {"mean": (0.5,) * 3, "std": (0.5,) * 3}}
PICKLE_OWNERS = ("Ultralytics/",)

# 640x384 holds a 1920x1080 frame placed top-left at a third of its size with nothing wasted
# but 24 rows. 392x224 (multiples of the 14-pixel patches) holds it at 392x221, centred: a
# transformer's cost grows faster than its input, and at 518x294 (twice the patches) one result
# takes the card's CPU engine more than two seconds of a core, which four channels sharing two
# cores stretch past the five seconds after which a channel's AI counts as stalled.
SEG_SIZE = (640, 384)
DEPTH_SIZE = (392, 224)

SEG_OUT = "yolo26n-seg"
# DEPTH_NAME names the files of another depth network (DEPTH_REPO) so that they do not pass for
# Depth Anything's.
DEPTH_OUT = os.environ.get("DEPTH_NAME", "").strip() or "depth-anything-v2-small"


class Failed(Exception):
    """make models cannot go on; the message says why."""


def say(text):
    print("%s: %s" % (NAME, text), file=sys.stderr, flush=True)


def size_from_env(name, default):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    parts = text.replace("x", " ").split()
    try:
        w, h = (int(p) for p in parts)
    except ValueError:
        raise Failed("%s is %r; give it as \"W H\", e.g. \"640 384\"" % (name, text))
    if w <= 0 or h <= 0:
        raise Failed("%s is %r; both sizes must be positive" % (name, text))
    return w, h


def names_from_env(prefix, names):
    repo = os.environ.get(prefix + "_REPO", "").strip()
    revision = os.environ.get(prefix + "_REVISION", "").strip() or None
    listed = [(r, f, form, None) for r, f, form in names]
    if repo:
        default = next((n for n in names if n[0] == repo), names[0])
        file = os.environ.get(prefix + "_FILE", "").strip() or default[1]
        form = "pt" if file.endswith(".pt") else "onnx" if file.endswith(".onnx") \
            else "transformers"
        listed.insert(0, (repo, file, form, revision))
    elif revision:
        r, f, form, _ = listed[0]
        listed[0] = (r, f, form, revision)
    return listed


def fetch(names, what):
    """The first name the hub serves: (repo, file, form, local path, commit). A 403 or 404
    passes to the next name; anything else (no network, a full disk) stops."""
    from huggingface_hub import HfApi, hf_hub_download
    from huggingface_hub.utils import (EntryNotFoundError, GatedRepoError, HfHubHTTPError,
                                       RepositoryNotFoundError, RevisionNotFoundError)
    refused = []
    for repo, file, form, revision in names:
        try:
            info = HfApi().model_info(repo, revision=revision)
            commit = info.sha
            if form == "transformers":
                # The class's own files: its configuration, its preprocessing where it has one,
                # and safetensors weights.
                path = hf_hub_download(repo, "config.json", revision=commit)
                if any(s.rfilename == "preprocessor_config.json" for s in info.siblings or []):
                    hf_hub_download(repo, "preprocessor_config.json", revision=commit)
                hf_hub_download(repo, file, revision=commit)
                path = os.path.dirname(path)
            else:
                path = hf_hub_download(repo, file, revision=commit)
        except (RepositoryNotFoundError, GatedRepoError, EntryNotFoundError,
                RevisionNotFoundError) as e:
            refused.append("%s %s: %s" % (repo, file, type(e).__name__))
            continue
        except HfHubHTTPError as e:
            status = getattr(e.response, "status_code", None)
            if status in (401, 403, 404):
                refused.append("%s %s: %d" % (repo, file, status))
                continue
            raise Failed("the hub failed on %s: %s" % (repo, str(e).splitlines()[0]))
        say("%s: %s %s served (commit %s)" % (what, repo, file, commit))
        return {"repo": repo, "file": file, "form": form, "path": path, "commit": commit,
                "not_served": refused}
    raise Failed("the hub serves none of the %s names here: %s. Try again later, name another "
                 "with %s_REPO and %s_FILE, or take a file from disk with %s"
                 % (what, "; ".join(refused), what.upper(), what.upper(),
                    "SEG_PT" if what == "seg" else "DEPTH_ONNX"))


# ---------------------------------------------------------------------------------------------
# Exports.

def export_ultralytics(model, size, dest):
    """An Ultralytics model (a .pt path or an architecture .yaml) exported end-to-end at size
    (W, H) into dest, as a user does with the exporter."""
    from ultralytics import YOLO
    with tempfile.TemporaryDirectory() as work:
        # The exporter writes beside the weights; the hub cache is no place for that.
        source = model
        if os.path.isfile(model):
            source = os.path.join(work, os.path.basename(model))
            shutil.copyfile(model, source)
        yolo = YOLO(source)
        made = yolo.export(format="onnx", imgsz=(size[1], size[0]), nms=False, dynamic=False,
                           simplify=False, batch=1, device="cpu")
        shutil.move(made, dest)


def export_transformers(path_or_module, size, dest):
    """A transformers depth network exported like the hub's ONNX conversions of it: input
    pixel_values of dynamic height and width, output predicted_depth [1, H, W]."""
    import torch
    model = path_or_module
    if isinstance(model, str):
        from transformers import AutoModelForDepthEstimation
        model = AutoModelForDepthEstimation.from_pretrained(model, use_safetensors=True,
                                                            trust_remote_code=False)
    model.eval()
    x = torch.zeros(1, 3, size[1], size[0])

    class Depth(torch.nn.Module):
        def __init__(self, net):
            super().__init__()
            self.net = net

        def forward(self, pixel_values):
            return self.net(pixel_values=pixel_values).predicted_depth

    with torch.no_grad():
        torch.onnx.export(Depth(model), (x,), dest, input_names=["pixel_values"],
                          output_names=["predicted_depth"], opset_version=17,
                          dynamic_axes={"pixel_values": {2: "height", 3: "width"},
                                        "predicted_depth": {1: "height", 2: "width"}})


def untrained_depth():
    """Depth Anything V2 Small's architecture: DINOv2-small's trained encoder (features of
    layers 3, 6, 9, 12) and a DPT head as initialised."""
    from huggingface_hub import HfApi
    from transformers import (DepthAnythingConfig, DepthAnythingForDepthEstimation,
                              Dinov2Config, Dinov2Model)
    repo = "facebook/dinov2-small"
    commit = HfApi().model_info(repo).sha
    backbone = Dinov2Config.from_pretrained(repo, revision=commit, out_indices=[3, 6, 9, 12],
                                            apply_layernorm=True, reshape_hidden_states=False)
    config = DepthAnythingConfig(backbone_config=backbone, reassemble_hidden_size=384,
                                 patch_size=14, fusion_hidden_size=64,
                                 neck_hidden_sizes=[48, 96, 192, 384], head_hidden_size=32,
                                 depth_estimation_type="relative")
    import torch
    torch.manual_seed(0)
    model = DepthAnythingForDepthEstimation(config)
    encoder = Dinov2Model.from_pretrained(repo, revision=commit, use_safetensors=True)
    result = model.backbone.load_state_dict(encoder.state_dict(), strict=False)
    if result.missing_keys or result.unexpected_keys:
        raise Failed("DINOv2-small's weights do not fit the encoder (%d missing, %d unexpected)"
                     % (len(result.missing_keys), len(result.unexpected_keys)))
    return model, {"repo": repo, "commit": commit, "form": "transformers encoder, untrained head"}


# ---------------------------------------------------------------------------------------------

def prepare(kind, export, out, options):
    command = [sys.executable, PREPARE, kind, export, out] + [str(o) for o in options]
    r = subprocess.run(command, capture_output=True, text=True)
    sys.stdout.write(r.stdout)
    if r.returncode != 0:
        raise Failed("prepare_model.py refused %s:\n%s" % (export, r.stderr.strip()))
    return " ".join(os.path.relpath(c) if os.path.isabs(c) else c for c in command[1:])


def seg_model(out_dir, size, untrained):
    export = os.path.join(out_dir, SEG_OUT + ".export.onnx")
    local = os.environ.get("SEG_PT", "").strip()
    if untrained:
        export_ultralytics("yolo26n-seg.yaml", size, export)
        source = {"repo": None, "form": "Ultralytics' yolo26n-seg.yaml, weights as initialised"}
    elif local:
        if not os.path.isfile(local):
            raise Failed("SEG_PT is %s, which is no file" % local)
        export_ultralytics(local, size, export)
        source = {"path": os.path.abspath(local), "form": "pt"}
    else:
        source = fetch(names_from_env("SEG", SEG_NAMES), "seg")
        if source["form"] == "pt":
            if not source["repo"].startswith(PICKLE_OWNERS):
                raise Failed("%s keeps its weights as a pickle (.pt), which loading would run; "
                             "only Ultralytics' own repositories are loaded that way"
                             % source["repo"])
            export_ultralytics(source["path"], size, export)
        else:
            shutil.copyfile(source["path"], export)
    source["export"] = os.path.basename(export)
    source["size"] = list(size)
    source["prepared"] = prepare("seg", export, os.path.join(out_dir, SEG_OUT + ".onnx"), [])
    return source


def stated_normalisation(source):
    """The mean and deviation a transformers repository's preprocessor_config.json states."""
    if source["form"] != "transformers":
        return None
    try:
        with open(os.path.join(source["path"], "preprocessor_config.json")) as f:
            config = json.load(f)
        mean, std = config["image_mean"], config["image_std"]
        if len(mean) == 3 and len(std) == 3 and all(v > 0 for v in std):
            return {"mean": tuple(float(v) for v in mean), "std": tuple(float(v) for v in std)}
    except (OSError, ValueError, KeyError, TypeError):
        pass
    return None


def depth_model(out_dir, size, untrained):
    export = os.path.join(out_dir, DEPTH_OUT + ".export.onnx")
    local = os.environ.get("DEPTH_ONNX", "").strip()
    norm = IMAGENET
    if untrained:
        model, source = untrained_depth()
        export_transformers(model, size, export)
    elif local:
        if not os.path.isfile(local):
            raise Failed("DEPTH_ONNX is %s, which is no file" % local)
        shutil.copyfile(local, export)
        source = {"path": os.path.abspath(local), "form": "onnx"}
    else:
        source = fetch(names_from_env("DEPTH", DEPTH_NAMES), "depth")
        norm = stated_normalisation(source) or DEPTH_NORMALISATION.get(source["repo"], IMAGENET)
        if source["form"] == "transformers":
            export_transformers(source["path"], size, export)
        else:
            shutil.copyfile(source["path"], export)
    source["export"] = os.path.basename(export)
    source["size"] = list(size)
    source["normalisation"] = {"mean": list(norm["mean"]), "std": list(norm["std"])}
    options = ["--inverse", "--size", size[0], size[1], "--mean", *norm["mean"], "--std",
               *norm["std"]]
    source["prepared"] = prepare("depth", export, os.path.join(out_dir, DEPTH_OUT + ".onnx"),
                                 options)
    return source


def main(argv):
    parser = argparse.ArgumentParser(prog=NAME, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out-dir", default="models")
    parser.add_argument("--untrained", action="store_true",
                        help="the real networks' graphs with weights that are not the trained "
                             "ones, into OUT/untrained/ (see above)")
    parser.add_argument("--only", choices=("seg", "depth"), help="make one model only")
    args = parser.parse_args(argv)
    out_dir = os.path.join(args.out_dir, "untrained") if args.untrained else args.out_dir
    try:
        os.makedirs(out_dir, exist_ok=True)
        seg_size = size_from_env("SEG_SIZE", SEG_SIZE)
        depth_size = size_from_env("DEPTH_SIZE", DEPTH_SIZE)
        if DEPTH_OUT.startswith("depth-anything") and (depth_size[0] % 14 or depth_size[1] % 14):
            raise Failed("DEPTH_SIZE %dx%d: Depth Anything takes multiples of its 14-pixel "
                         "patches (e.g. 392 224, or 518 294 for finer depth)" % depth_size)
        record_path = os.path.join(out_dir, "SOURCES.json")
        try:
            with open(record_path) as f:
                record = json.load(f)
        except (OSError, ValueError):
            record = {}
    except Failed as e:
        say(str(e))
        return 1
    failed = False
    for kind, make in (("seg", seg_model), ("depth", depth_model)):
        if args.only not in (None, kind):
            continue
        try:  # one model that cannot be had does not keep the other from being made
            record[kind] = make(out_dir, seg_size if kind == "seg" else depth_size,
                                args.untrained)
        except Failed as e:
            say(str(e))
            failed = True
    with open(record_path, "w") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    if failed:
        return 1
    say("models in %s (sources in %s)" % (out_dir, record_path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
