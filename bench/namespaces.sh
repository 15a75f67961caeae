#!/usr/bin/env bash
# Where asking a network namespace's sockets one by one stops paying against reading its
# tables: 20 processes, each in a network namespace of its own holding N sockets (for each N in
# turn, in a pid namespace of its own), read by the tool built to ask every socket and by the
# tool built to read every namespace's tables, in turn for each round, on all processors and on
# 2 (taskset). Prints each N's median times and the median ratio of asking to reading; the
# tool's threshold (kSocketsToReadANamespace) belongs where the ratio passes 1.
# Usage (as root): bench/namespaces.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
counts=(8 32 64 128 256 512)

if [ "${1:-}" = --inside ]; then
  rounds=$2
  sockets=$3
  start_population --namespaces 20 --sockets "$sockets"
  alternate_rounds "$rounds" build-asked/parentry build-read/parentry
  kill "$population_PID"
  exit 0
fi

rounds=${1:-11}
[ "$(id -u)" = 0 ] || { echo "bench/namespaces.sh needs root (pid and network namespaces)" >&2; exit 1; }
build_default peers_helper
# Every namespace asked (no namespace holds this many), and every namespace read.
for way in asked:1000000000 read:0; do
  build_variant "build-${way%%:*}" -DPARENTRY_SOCKETS_TO_READ_A_NAMESPACE="${way#*:}"
done
for sockets in "${counts[@]}"; do
  results=$(unshare --pid --fork --mount-proc "$0" --inside "$rounds" "$sockets")
  for cpus in "0,1" "all"; do
    asked=$(awk -v c="$cpus" '$1 == c { print $2 / 1000 }' <<<"$results" | median)
    read_=$(awk -v c="$cpus" '$1 == c { print $3 / 1000 }' <<<"$results" | median)
    ratio=$(awk -v c="$cpus" '$1 == c { print $2 / $3 }' <<<"$results" | median)
    printf "%4d sockets a namespace, processors %-4s  asked %.1f ms  read %.1f ms  (asked/read %.2fx)\n" \
      "$sockets" "$cpus" "$asked" "$read_" "$ratio"
  done
done
