#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into their own directory and runs each for a bounded
# time from its seed corpus (fuzz/<target>/corpus/, never written to: new inputs go to
# BUILD/corpus/<target>/). A crash, a hang past the per-input limit, a leak, a sanitizer report
# or too much memory fails the run and leaves the input in BUILD/artifacts/.
#
#   scripts/run-fuzzers.sh [BUILD_DIR] [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-45}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(config plugin_result logger pipeline model_decoders)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_FUZZ=ON \
  >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers
export ASAN_OPTIONS=detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:exitcode=86
mkdir -p "$build/artifacts"
failed=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  # Inputs up to the size of the largest seed (the pipeline's clips); configurations stay small
  # enough that nesting depth is not what is tried.
  max_len=4096
  [ "$target" = pipeline ] && max_len=16384
  echo "fuzz: $target for $seconds s" >&2
  if ! "$build/fuzz/${target}_fuzz" "$corpus" "fuzz/$target/corpus" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -max_len="$max_len" \
      -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 -close_fd_mask=3 \
      >"$build/artifacts/$target.log" 2>&1; then
    failed+=("$target")
    tail -n 60 "$build/artifacts/$target.log" >&2
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/artifacts/$target.log" |
    sed "s/^/fuzz: $target: /" >&2 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean" >&2
