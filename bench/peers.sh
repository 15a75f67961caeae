#!/usr/bin/env bash
# Compares the tool with its peers, `ss -tunap` and `pstree -p`, on four populations, each in a
# pid namespace of its own (so that /proc holds only what this script starts):
#   A  2,000 sleepers + 100 processes holding 8 sockets each
#   B  600 sleepers + the same 100
#   C  10 processes holding 1,000 sockets each
#   D  A + 50 processes, each in a network namespace of its own (8 sockets each)
# on all processors and on two (every command under the same `taskset -c 0,1`). In every round
# each command runs once, in turn; the figures are the medians over the rounds of the per-round
# ratios of wall times, and of peak memory (all processors), with the middle half of the
# per-round ratios in brackets (their first and third quartiles). "floor" is build/floor, a
# minimal reader that makes the tool's system calls for the same facts on as many threads and
# prints a count: how far the tool is from what the kernel allows. "sequential" is the tool
# built to read on one thread, on all processors, against the floor on one thread.
# Then the memory that each process costs: the tool's peak memory over 1,000 and over 20,000
# sleepers (each population in a pid namespace of its own), their difference over the
# difference in processes.
# Usage (as root): bench/peers.sh [ROUNDS]   (at least 11)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

two=(taskset -c 0,1)

if [ "${1:-}" = --inside ]; then
  # In the population's namespace: start it, then time the rounds.
  rounds=$2
  shift 2
  start_population "$@"
  for ((round = 1; round <= rounds; ++round)); do
    read -r tool tool_kb < <(build/peers_helper measure build/parentry --nocolor)
    read -r ss ss_kb < <(build/peers_helper measure ss -tunap)
    read -r tree _ < <(build/peers_helper measure pstree -p)
    read -r floor _ < <(build/peers_helper measure build/floor)
    read -r sequential _ < <(build/peers_helper measure build-sequential/parentry --nocolor)
    read -r floor1 _ < <(build/peers_helper measure build/floor --threads 1)
    read -r tool2 _ < <(build/peers_helper measure "${two[@]}" build/parentry --nocolor)
    read -r ss2 _ < <(build/peers_helper measure "${two[@]}" ss -tunap)
    read -r tree2 _ < <(build/peers_helper measure "${two[@]}" pstree -p)
    read -r floor2 _ < <(build/peers_helper measure "${two[@]}" build/floor)
    echo "$tool $ss $tree $sequential $tool_kb $ss_kb $tool2 $ss2 $tree2 $floor $floor1 $floor2"
  done
  kill "$population_PID"
  exit 0
fi

if [ "${1:-}" = --memory ]; then
  # In the namespace of N sleepers: the peak memory of the tool and of ss, once per round.
  rounds=$2 sleepers=$3
  start_population --sleepers "$sleepers"
  for ((round = 1; round <= rounds; ++round)); do
    read -r _ tool_kb < <(build/peers_helper measure build/parentry --nocolor)
    read -r _ ss_kb < <(build/peers_helper measure ss -tunap)
    echo "$tool_kb $ss_kb"
  done
  kill "$population_PID"
  exit 0
fi

rounds=${1:-11}
if [ "$rounds" -lt 11 ]; then echo "at least 11 rounds" >&2; exit 1; fi
if [ "$(id -u)" != 0 ]; then echo "bench/peers.sh needs root (pid namespaces)" >&2; exit 1; fi
for tool in ss pstree unshare taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (iproute2, psmisc, util-linux)" >&2; exit 1; }
done
build_default parentry peers_helper floor
build_variant build-sequential -DPARENTRY_READ_THREADS=1

# The median of an awk expression over the columns of the results.
column() { awk "{ print $1 }" <<<"$results" | median; }
# The median and the middle half of an awk expression over the rounds: "M [Q1–Q3]".
spread() { awk "{ print $1 }" <<<"$results" | quartiles; }

cpus=$(nproc)
printf "%s rounds each; ratios of wall times (medians of the per-round ratios, middle half in brackets)\n\n" "$rounds"
printf "| population | all %s CPUs vs ss | vs pstree | vs floor | 2 CPUs vs ss | vs pstree | vs floor | sequential vs ss | vs floor | peak RSS tool, ss (ratio) |\n" "$cpus"
printf "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n"

measure() {
  local name=$1
  shift
  results=$(unshare --pid --fork --mount-proc "$0" --inside "$rounds" "$@")
  # Columns: 1 tool, 2 ss, 3 pstree, 4 sequential, 5 tool kB, 6 ss kB, 7 tool, 8 ss and 9 pstree
  # on 2 CPUs, 10 floor, 11 floor on one thread, 12 floor on 2 CPUs.
  # pstree shows processes only: against a population of few processes its ratio says nothing.
  local tree="—" tree2="—"
  if [[ " $* " == *" --sleepers "* ]]; then
    tree=$(spread '$1 / $3') tree2=$(spread '$7 / $9')
  fi
  printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %d kB, %d kB (%.2f) |\n" "$name" \
    "$(spread '$1 / $2')" "$tree" "$(spread '$1 / $10')" \
    "$(spread '$7 / $8')" "$tree2" "$(spread '$7 / $12')" \
    "$(spread '$4 / $2')" "$(spread '$4 / $11')" "$(column '$5')" "$(column '$6')" "$(column '$5 / $6')"
  printf "|   (ms) | tool %.1f, ss %.1f | pstree %.1f | floor %.1f | tool %.1f, ss %.1f | pstree %.1f | floor %.1f | %.1f | floor %.1f | |\n" \
    "$(column '$1 / 1000')" "$(column '$2 / 1000')" "$(column '$3 / 1000')" "$(column '$10 / 1000')" \
    "$(column '$7 / 1000')" "$(column '$8 / 1000')" "$(column '$9 / 1000')" "$(column '$12 / 1000')" \
    "$(column '$4 / 1000')" "$(column '$11 / 1000')"
}

measure A --sleepers 2000 --holders 100 --sockets 8
measure B --sleepers 600 --holders 100 --sockets 8
measure C --holders 10 --sockets 1000
measure D --sleepers 2000 --holders 100 --sockets 8 --namespaces 50

small=1000 large=20000
results=$(unshare --pid --fork --mount-proc "$0" --memory "$rounds" "$small")
small_tool=$(column '$1') small_ss=$(column '$2')
results=$(unshare --pid --fork --mount-proc "$0" --memory "$rounds" "$large")
large_tool=$(column '$1') large_ss=$(column '$2')
printf "\nmemory per extra process (peak RSS, %d against %d sleepers): tool %.2f kB (%d kB, %d kB), ss %.2f kB (%d kB, %d kB)\n" \
  "$large" "$small" \
  "$(awk -v a="$large_tool" -v b="$small_tool" -v n=$((large - small)) 'BEGIN { print (a - b) / n }')" \
  "$small_tool" "$large_tool" \
  "$(awk -v a="$large_ss" -v b="$small_ss" -v n=$((large - small)) 'BEGIN { print (a - b) / n }')" \
  "$small_ss" "$large_ss"
