#!/usr/bin/env bash
# What the number of reading threads does: the tool built with pools of 1, 2, 3, 4, 6, 8, 12 and
# 16 threads, run in turn in every round, on 2, 4 and 8 processors (taskset) and on all of them,
# on the four populations of bench/peers.sh (each in a pid namespace of its own). Prints, for
# each population and processor count, each pool's median time and the median of its per-round
# ratio to the pool of 8.
# Usage (as root): bench/pool_size.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
pools=(1 2 3 4 6 8 12 16)
cpu_sets=("0,1" "0-3" "0-7" "all")

if [ "${1:-}" = --inside ]; then
  rounds=$2
  shift 2
  start_population "$@"
  for cpus in "${cpu_sets[@]}"; do
    for ((round = 1; round <= rounds; ++round)); do
      line="$cpus"
      for pool in "${pools[@]}"; do
        if [ "$cpus" = all ]; then
          read -r time _ < <(build/peers_helper measure "build-pool-$pool/parentry" --nocolor)
        else
          read -r time _ < <(build/peers_helper measure taskset -c "$cpus" \
            "build-pool-$pool/parentry" --nocolor)
        fi
        line+=" $time"
      done
      echo "$line"
    done
  done
  kill "$population_PID"
  exit 0
fi

rounds=${1:-11}
[ "$(id -u)" = 0 ] || { echo "bench/pool_size.sh needs root (pid namespaces)" >&2; exit 1; }
build_default peers_helper
for pool in "${pools[@]}"; do
  build_variant "build-pool-$pool" -DPARENTRY_READ_THREADS="$pool"
done

reference=5  # the index of the pool of 8
header="| population | CPUs |"
for pool in "${pools[@]}"; do header+=" $pool |"; done
echo "$header best |"
echo "|$(printf ' --- |%.0s' $(seq $((${#pools[@]} + 3))))"
measure() {
  local name=$1
  shift
  local results
  results=$(unshare --pid --fork --mount-proc "$0" --inside "$rounds" "$@")
  for cpus in "${cpu_sets[@]}"; do
    local line="| $name | $cpus |" best="" best_ms=""
    for i in "${!pools[@]}"; do
      local column=$((i + 2)) ms ratio
      ms=$(awk -v c="$cpus" -v k="$column" '$1 == c { print $k / 1000 }' <<<"$results" | median)
      ratio=$(awk -v c="$cpus" -v k="$column" -v r=$((reference + 2)) \
        '$1 == c { print $k / $r }' <<<"$results" | median)
      line+=" $(printf '%.1f ms (%.2f)' "$ms" "$ratio") |"
      if [ -z "$best" ] || awk -v a="$ms" -v b="$best_ms" 'BEGIN { exit !(a < b) }'; then
        best=${pools[$i]} best_ms=$ms
      fi
    done
    echo "$line $best |"
  done
}

measure A --sleepers 2000 --holders 100 --sockets 8
measure B --sleepers 600 --holders 100 --sockets 8
measure C --holders 10 --sockets 1000
measure D --sleepers 2000 --holders 100 --sockets 8 --namespaces 50
