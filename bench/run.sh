#!/usr/bin/env bash
# Runs every benchmark of a build tree: bench/run.sh build/release
# Google Benchmark binaries get a short minimum time; the side-by-side
# drivers (table_bench, vlog_bench) run their default workloads. The
# engine driver runs last, so that its table of fendra against RocksDB and
# LevelDB is the end of the output: its default set writes a few GiB under
# /tmp and takes several minutes.
set -euo pipefail
build=${1:-build/release}
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  [ "$(basename "$b")" = engine_bench ] && continue
  echo "== $(basename "$b")"
  if "$b" --help 2>&1 | grep -q benchmark_filter; then
    "$b" --benchmark_min_time=0.2
  else
    "$b"
  fi
done
if [ -x "$build/bench/engine_bench" ]; then
  echo "== engine_bench"
  "$build/bench/engine_bench"
fi
