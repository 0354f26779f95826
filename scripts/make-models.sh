#!/usr/bin/env bash
# make models: real trained models for the seg and depth channels, fetched by name from the
# Hugging Face hub, exported and prepared for the card into models/.
#
#   bash scripts/make-models.sh [MODELS_DIR [--untrained] [--only seg|depth]]
#
# 1. Debian's packages the export needs (python3-torch, python3-torchvision, python3-venv), by
#    scripts/install-deps.sh.
# 2. A virtual environment .venv-models/ on /usr/bin/python3 that sees Debian's packages, with
#    the exact versions of tools/requirements-models.txt (remade only when that file changes).
# 3. tools/fetch_models.py: the weights by name into the user's hub cache (HF_HOME and the other
#    HF_* variables are honoured), the export, tools/prepare_model.py on both.
#
# Names and revisions: SEG_REPO, SEG_FILE, SEG_REVISION, DEPTH_REPO, DEPTH_FILE, DEPTH_REVISION
# (make variables or environment) put one name of the user's before the built-in list; SEG_PT
# or DEPTH_ONNX take a file from disk instead of the hub. Sizes: SEG_SIZE, DEPTH_SIZE ("W H").
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/models}
venv=${MODELS_VENV:-$here/.venv-models}
requirements=$here/tools/requirements-models.txt

bash "$here/scripts/install-deps.sh" python3-venv python3-torch python3-torchvision

# Ultralytics: no installs of its own at run time, no calls home, settings inside the venv.
export YOLO_AUTOINSTALL=false YOLO_OFFLINE=true YOLO_CONFIG_DIR="$venv/ultralytics"

stamp=$venv/.requirements.sha256
want=$(sha256sum "$requirements" | cut -d' ' -f1)
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "make-models: making the Python environment $venv" >&2
  rm -rf "$venv"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  # --no-deps: the file lists everything pip adds; the rest comes from Debian.
  "$venv/bin/python" -m pip install --quiet --no-deps --disable-pip-version-check \
    -r "$requirements"
  "$venv/bin/python" -c 'import torch, cv2, onnx, onnxruntime, huggingface_hub, ultralytics'
  echo "$want" >"$stamp"
fi

mkdir -p "$out"
exec "$venv/bin/python" "$here/tools/fetch_models.py" --out-dir "$out" "${@:2}"
