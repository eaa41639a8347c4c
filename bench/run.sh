#!/usr/bin/env bash
# Runs every benchmark of a build tree: bench/run.sh build/release
# Google Benchmark binaries get a short minimum time; the side-by-side
# drivers (engine_bench, table_bench, vlog_bench) run their default
# workloads, which write a few GiB under /tmp and take minutes.
set -euo pipefail
build=${1:-build/release}
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if "$b" --help 2>&1 | grep -q benchmark_filter; then
    "$b" --benchmark_min_time=0.2
  else
    "$b"
  fi
done
