#!/usr/bin/env bash
# Measures the BPF task iterator against /proc: build/bpf_floor (bench/task_iterators.*: the
# processes, their descriptors and namespaces from one run of a task-iterator program loaded by a
# loader of our own, the exe links read once per open executable file, the sockets as the tool
# reads them) against build/floor (the same facts from /proc, as the tool reads them) and the
# tool itself, on the four populations of bench/peers.sh, each in a pid namespace of its own, on
# 2 processors and on all of them, in turn in every round. Prints the medians of the per-round
# ratios, with the middle half of them.
# Usage (as root): bench/iterators.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

if [ "${1:-}" = --inside ]; then
  rounds=$2
  shift 2
  start_population "$@"
  alternate_rounds "$rounds" build/floor build/bpf_floor build/parentry
  kill "$population_PID"
  exit 0
fi

rounds=${1:-11}
[ "$(id -u)" = 0 ] || { echo "bench/iterators.sh needs root (pid namespaces, bpf)" >&2; exit 1; }
build_default parentry peers_helper floor bpf_floor
[ -x build/bpf_floor ] || { echo "bpf_floor not built (needs clang's BPF target and xxd)" >&2; exit 1; }

printf "| population | CPUs | floor ms | bpf_floor ms | tool ms | bpf_floor / floor | bpf_floor / tool |\n"
printf "| --- | --- | --- | --- | --- | --- | --- |\n"
measure() {
  local name=$1
  shift
  local results
  results=$(unshare --pid --fork --mount-proc "$0" --inside "$rounds" "$@")
  for cpus in "0,1" "all"; do
    local rows
    rows=$(awk -v c="$cpus" '$1 == c' <<<"$results")
    printf "| %s | %s | %.1f | %.1f | %.1f | %s | %s |\n" "$name" "$cpus" \
      "$(awk '{ print $2 / 1000 }' <<<"$rows" | median)" \
      "$(awk '{ print $3 / 1000 }' <<<"$rows" | median)" \
      "$(awk '{ print $4 / 1000 }' <<<"$rows" | median)" \
      "$(awk '{ print $3 / $2 }' <<<"$rows" | quartiles)" \
      "$(awk '{ print $3 / $4 }' <<<"$rows" | quartiles)"
  done
}

measure A --sleepers 2000 --holders 100 --sockets 8
measure B --sleepers 600 --holders 100 --sockets 8
measure C --holders 10 --sockets 1000
measure D --sleepers 2000 --holders 100 --sockets 8 --namespaces 50
