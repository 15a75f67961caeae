#!/usr/bin/env bash
# Compares the tool with its peers, `ss -tunap` and `pstree -p`, on four populations, each in a
# pid namespace of its own (so that /proc holds only what this script starts):
#   A  2,000 sleepers + 100 processes holding 8 sockets each
#   B  600 sleepers + the same 100
#   C  10 processes holding 1,000 sockets each
#   D  A + 50 processes, each in a network namespace of its own (8 sockets each)
# In every round each command runs once, in turn; the figures are the medians over the rounds
# of the per-round ratios of wall times. "sequential" is the tool built to read on one thread.
# Usage (as root): bench/peers.sh [ROUNDS]   (at least 11)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --inside ]; then
  # In the population's namespace: start it, then time the rounds.
  rounds=$2
  shift 2
  coproc population { build/peers_helper populate "$@"; }
  read -r word <&"${population[0]}"
  [ "$word" = ready ] || exit 1
  for ((round = 1; round <= rounds; ++round)); do
    read -r tool tool_kb < <(build/peers_helper measure build/parentry --nocolor)
    read -r ss ss_kb < <(build/peers_helper measure ss -tunap)
    read -r tree tree_kb < <(build/peers_helper measure pstree -p)
    read -r sequential _ < <(build/peers_helper measure build-sequential/parentry --nocolor)
    echo "$tool $ss $tree $sequential $tool_kb $ss_kb"
  done
  kill "$population_PID"
  exit 0
fi

rounds=${1:-11}
if [ "$rounds" -lt 11 ]; then echo "at least 11 rounds" >&2; exit 1; fi
if [ "$(id -u)" != 0 ]; then echo "bench/peers.sh needs root (pid namespaces)" >&2; exit 1; fi
for tool in ss pstree unshare; do
  command -v "$tool" >/dev/null || { echo "needs $tool (iproute2, psmisc, util-linux)" >&2; exit 1; }
done
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target parentry peers_helper >/dev/null
cmake -S . -B build-sequential -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARENTRY_TESTS=OFF \
  -DPARENTRY_READ_THREADS=1 >/dev/null
cmake --build build-sequential -j"$(nproc)" --target parentry >/dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure() {
  local name=$1
  shift
  local results
  results=$(unshare --pid --fork --mount-proc "$0" --inside "$rounds" "$@")
  local vs_ss vs_tree sequential_vs_ss tool_kb ss_kb
  vs_ss=$(awk '{ print $1 / $2 }' <<<"$results" | median)
  vs_tree=$(awk '{ print $1 / $3 }' <<<"$results" | median)
  sequential_vs_ss=$(awk '{ print $4 / $2 }' <<<"$results" | median)
  tool_ms=$(awk '{ print $1 / 1000 }' <<<"$results" | median)
  ss_ms=$(awk '{ print $2 / 1000 }' <<<"$results" | median)
  tool_kb=$(awk '{ print $5 }' <<<"$results" | median)
  ss_kb=$(awk '{ print $6 }' <<<"$results" | median)
  printf "%s  vs ss %.2fx  vs pstree %.2fx  sequential vs ss %.2fx  (tool %.1f ms, ss %.1f ms; peak RSS tool %d kB, ss %d kB: %.2fx)\n" \
    "$name" "$vs_ss" "$vs_tree" "$sequential_vs_ss" "$tool_ms" "$ss_ms" "$tool_kb" "$ss_kb" \
    "$(awk -v a="$tool_kb" -v b="$ss_kb" 'BEGIN { print a / b }')"
}

echo "$rounds rounds each, $(nproc) cores"
measure A --sleepers 2000 --holders 100 --sockets 8
measure B --sleepers 600 --holders 100 --sockets 8
measure C --holders 10 --sockets 1000
measure D --sleepers 2000 --holders 100 --sockets 8 --namespaces 50
