#!/usr/bin/env bash
# What the number of reading threads does, on population A (2,000 sleepers and 100 processes
# with 8 sockets each, in a pid namespace of its own): the tool built with pools of 1, 2, 3, 4
# and 8 threads, run in turn for each round, on 2 processors (taskset) and on all of them. Prints
# each pool's median time and its median ratio to the pool of one.
# Usage (as root): bench/pool_size.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
pools=(1 2 3 4 8)

if [ "${1:-}" = --inside ]; then
  rounds=$2
  start_population --sleepers 2000 --holders 100 --sockets 8
  tools=()
  for pool in "${pools[@]}"; do tools+=("build-pool-$pool/parentry"); done
  alternate_rounds "$rounds" "${tools[@]}"
  kill "$population_PID"
  exit 0
fi

rounds=${1:-11}
[ "$(id -u)" = 0 ] || { echo "bench/pool_size.sh needs root (pid namespaces)" >&2; exit 1; }
build_default peers_helper
for pool in "${pools[@]}"; do
  build_variant "build-pool-$pool" -DPARENTRY_READ_THREADS="$pool"
done
results=$(unshare --pid --fork --mount-proc "$0" --inside "$rounds")
for cpus in "0,1" "all"; do
  printf "processors %-4s" "$cpus"
  for i in "${!pools[@]}"; do
    column=$((i + 2))
    ms=$(awk -v c="$cpus" -v k="$column" '$1 == c { print $k / 1000 }' <<<"$results" | median)
    ratio=$(awk -v c="$cpus" -v k="$column" '$1 == c { print $k / $2 }' <<<"$results" | median)
    printf "  pool %d: %.1f ms (%.2fx)" "${pools[$i]}" "$ms" "$ratio"
  done
  echo
done
