#!/usr/bin/env bash
# Time and peak memory of the tool where an unprivileged user could make them grow, each
# population in a pid namespace of its own:
#   E  1,000 processes sharing one descriptor table of 5,000 sockets (5 million pairs)
#   F  a process whose main thread has ended, holding 4,000 UDP sockets bound nowhere (no table
#      lists them: each is asked itself), beside 15,000 bound ones in the same namespace
# The figures are the medians over the rounds. TOOL names another build of the tool to measure
# (an older one, say).
# Usage (as root): bench/tables.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
tool=${TOOL:-build/parentry}

if [ "${1:-}" = --inside ]; then
  rounds=$2
  shift 2
  start_population "$@"
  for ((round = 1; round <= rounds; ++round)); do build/peers_helper measure "$tool" --nocolor; done
  kill "$population_PID"
  exit 0
fi

rounds=${1:-5}
if [ "$(id -u)" != 0 ]; then echo "bench/tables.sh needs root (pid namespaces)" >&2; exit 1; fi
build_default parentry peers_helper

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure() {
  local name=$1
  shift
  local results
  results=$(TOOL=$tool unshare --pid --fork --mount-proc "$0" --inside "$rounds" "$@")
  printf "%s  %.1f ms  peak RSS %d kB\n" "$name" \
    "$(awk '{ print $1 / 1000 }' <<<"$results" | median)" "$(awk '{ print $2 }' <<<"$results" | median)"
}

echo "$tool, $rounds rounds each, $(nproc) cores"
measure E --sharers 1000 --sockets 5000
measure F --unbound 4000 --holders 1 --sockets 15000
