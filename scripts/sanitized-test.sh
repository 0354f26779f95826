#!/usr/bin/env bash
# Instrumented test run: builds the whole project with a sanitizer into its own directory, runs
# the whole suite there, then a short multi-channel run of the demo configuration on that
# build's program, plugins and models. Any sanitizer report fails the run.
#
#   scripts/sanitized-test.sh address|thread BUILD_DIR [JOBS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=$1
build=$2
jobs=${3:-$(nproc)}
seconds=${4:-10}
root=$PWD
# shellcheck source=scripts/sanitizers/options.sh
source scripts/sanitizers/options.sh "$root"

start=$(date +%s)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_SANITIZE="$kind" >/dev/null
cmake --build "$build" -j"$jobs"
built=$(date +%s)
ctest --test-dir "$build" --output-on-failure -j"$jobs"
tested=$(date +%s)

# The demo configuration on this build: its scenes (made once, shared with `make demo`), this
# build's plugins and models, outputs of its own.
bash scripts/make-demo-assets.sh "$build"
out=out/$(basename "$build")
rm -rf "$out"
mkdir -p "$out"
/usr/bin/python3 - "$build" "$out" <<'PY'
import json, sys
build, out = sys.argv[1], sys.argv[2]
config = json.load(open("examples/demo.json"))
config["overview"] = out + "/overview.mp4"
for channel in config["channels"]:
    for key in ("plugin", "model"):
        if key in channel:
            channel[key] = channel[key].replace("build/", build + "/", 1)
    channel["output"] = out + "/" + channel["output"].split("/")[-1]
json.dump(config, open(out + "/demo.json", "w"), indent=2)
PY
status=0
QZLLM_LOG_LEVEL=warning "$build/trelvo" "$out/demo.json" "$seconds" >"$out/events.jsonl" \
  2>"$out/stderr.txt" || status=$?
fail() {
  echo "sanitized demo run: $*" >&2
  cat "$out/stderr.txt" >&2
  exit 1
}
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$(tail -n 1 "$out/events.jsonl")" = '{"errors":0,"event":"exit"}' ] || fail "no clean exit line"
for video in "$out"/*.mp4; do
  frames=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames -of csv=p=0 "$video") || fail "$video does not play"
  [ "${frames:-0}" -gt 0 ] || fail "$video has no frames"
  echo "sanitized demo run: $video: $frames frames"
done
ended=$(date +%s)
echo "test-$kind: build $((built - start)) s, suite $((tested - built)) s," \
  "demo run $((ended - tested)) s, total $((ended - start)) s"
