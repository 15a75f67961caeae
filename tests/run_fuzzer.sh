#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, starting from its seed corpus; what it finds along
# the way goes to a scratch directory, never into the repository.
# Usage: run_fuzzer.sh FUZZER SEED-DIRECTORY SECONDS [more libFuzzer options]
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$work" "$seeds"
