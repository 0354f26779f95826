#!/usr/bin/env bash
# Runs trelvo on a configuration and explains the run: the event lines go to the terminal and
# to OUT/events.jsonl, then tools/report.py draws OUT/report.png and tools/summary.py prints a
# summary. The exit status is trelvo's (or the report's, when trelvo succeeded and the picture
# could not be written).
#
#   scripts/run-demo.sh BUILD CONFIG SECONDS OUT
set -uo pipefail
build=$1
config=$2
seconds=$3
out=$4
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3  # Debian's, with python3-matplotlib
export PYTHONDONTWRITEBYTECODE=1  # no __pycache__ in the source tree
mkdir -p "$out"

# tee ignores Ctrl-C so that trelvo, which stops cleanly on SIGINT, can still print its last
# lines ("exit") into the log instead of dying on a closed pipe.
"$build/trelvo" "$config" "$seconds" | (trap '' INT && tee "$out/events.jsonl")
status=$?

echo
"$python" "$root/tools/report.py" "$out/events.jsonl" --config "$config" --out "$out/report.png"
report=$?
echo
"$python" "$root/tools/summary.py" "$out/events.jsonl" --config "$config" \
  --report "$out/report.png"
[ "$status" -ne 0 ] && exit "$status"
exit "$report"
