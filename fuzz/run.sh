#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for a fixed time each (or,
# with FUZZ_RUNS set, until that many inputs ran, whichever comes first).
#   fuzz/run.sh <build dir> <seconds per target> [target...]
# New inputs go to <build dir>/fuzz-corpus/<target> (the committed seeds in
# fuzz/corpus/<target> are read, never written); crashes to
# <build dir>/fuzz-artifacts/<target>/. Exits non-zero when a target failed.
set -u
build="$1"
seconds="$2"
shift 2
src="$(cd "$(dirname "$0")" && pwd)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(manifest_fuzz log_file_fuzz key_registry_fuzz discard_fuzz table_fuzz block_fuzz
           flags_fuzz any_value_json_fuzz kvlist_text_fuzz)
fi
status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" \
      -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$src/corpus/$t" \
      2>"$build/fuzz-$t.log"; then
    echo "   FAILED: see $build/fuzz-$t.log and $artifacts"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$build/fuzz-$t.log" |
    sed 's/^/   /'
done
exit $status
