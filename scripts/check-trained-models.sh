#!/usr/bin/env bash
# The check of the trained models against their own reference (tools/check_model.py) as a test:
# it runs when make models has left the trained models and its Python environment, and skips
# (status 77, saying why) otherwise. Run from the build directory, where it keeps the street
# footage and the check's files under out/.
#
#   scripts/check-trained-models.sh SOURCE_DIR INFER
set -euo pipefail
root=$1
infer=$2
python=$root/.venv-models/bin/python
for f in "$python" "$root/models/yolo26n-seg.onnx" "$root/models/depth-anything-v2-small.onnx"; do
  if [ ! -e "$f" ]; then
    echo "check-trained-models: skipped: no $f (make models makes it)"
    exit 77
  fi
done
bash "$root/scripts/street-footage.sh"
exec "$python" "$root/tools/check_model.py" --models "$root/models" --infer "$infer" \
  --footage out/street/vtest.avi --out out/check
