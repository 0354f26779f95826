#!/usr/bin/env bash
# Makes the scenes the demo configuration plays, under out/scenes/ (generated here, never
# downloaded). Scenes already there are kept.
set -euo pipefail
build=${1:-build}
mkdir -p out/scenes
make_scene() {
  local out=$1
  shift
  if [ ! -s "out/scenes/$out" ]; then
    echo "making out/scenes/$out" >&2
    "$build/tools/make_scene" --out "out/scenes/$out" "$@" >/dev/null
  fi
}
# 20-second passes: the count channel's source_loop_us in examples/demo.json matches.
make_scene crossing.mp4 --seconds 20 --fps 30 --seed 7 --line-x 0.55
make_scene avenue.mp4 --seconds 20 --fps 25 --seed 11
make_scene boulevard.mp4 --seconds 20 --fps 15 --seed 23
