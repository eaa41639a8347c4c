#!/usr/bin/env bash
# Runs every benchmark binary of a build tree: bench/run.sh build/release
set -euo pipefail
build=${1:-build/release}
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
