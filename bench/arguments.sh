#!/usr/bin/env bash
# What --args costs: the tool with and without it, in turn in every round, on the four
# populations of bench/peers.sh (each in a pid namespace of its own), on 2 processors and on all
# of them; then the peak memory of both over 1,000 processes whose command lines are a megabyte
# each. Prints the medians of the per-round ratios (--args over plain), with the middle half.
# Usage (as root): bench/arguments.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

if [ "${1:-}" = --inside ]; then
  rounds=$2
  shift 2
  start_population "$@"
  for cpus in "0,1" "all"; do
    set_cpus=()
    [ "$cpus" = all ] || set_cpus=(taskset -c "$cpus")
    for ((round = 1; round <= rounds; ++round)); do
      read -r plain plain_kb < <(build/peers_helper measure "${set_cpus[@]}" build/parentry --nocolor)
      read -r args args_kb < <(build/peers_helper measure "${set_cpus[@]}" build/parentry --nocolor --args)
      echo "$cpus $plain $args $plain_kb $args_kb"
    done
  done
  kill "$population_PID"
  exit 0
fi

rounds=${1:-11}
[ "$(id -u)" = 0 ] || { echo "bench/arguments.sh needs root (pid namespaces)" >&2; exit 1; }
build_default parentry peers_helper

printf "| population | CPUs | plain ms | --args ms | --args / plain | peak RSS plain, --args |\n"
printf "| --- | --- | --- | --- | --- | --- |\n"
measure() {
  local name=$1
  shift
  local results
  results=$(unshare --pid --fork --mount-proc "$0" --inside "$rounds" "$@")
  for cpus in "0,1" "all"; do
    local rows
    rows=$(awk -v c="$cpus" '$1 == c' <<<"$results")
    printf "| %s | %s | %.1f | %.1f | %s | %d kB, %d kB |\n" "$name" "$cpus" \
      "$(awk '{ print $2 / 1000 }' <<<"$rows" | median)" \
      "$(awk '{ print $3 / 1000 }' <<<"$rows" | median)" \
      "$(awk '{ print $3 / $2 }' <<<"$rows" | quartiles)" \
      "$(awk '{ print $4 }' <<<"$rows" | median)" "$(awk '{ print $5 }' <<<"$rows" | median)"
  done
}

measure A --sleepers 2000 --holders 100 --sockets 8
measure B --sleepers 600 --holders 100 --sockets 8
measure C --holders 10 --sockets 1000
measure D --sleepers 2000 --holders 100 --sockets 8 --namespaces 50
measure "1,000 × 1 MiB" --long-lines 1000
