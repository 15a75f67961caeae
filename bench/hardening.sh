#!/usr/bin/env bash
# What the hardening costs. Three builds of the same sources, run in turn in every round, on 2
# processors (taskset) and on all of them:
#   shipped   Debian's hardening flags and the shared C++ library: the tool as it ships
#   flags     the same flags, the C++ library linked in
#   before    neither: no hardening flags, the C++ library linked in (relro and now as before)
# on three populations, each in a pid namespace of its own:
#   empty     the namespace's shell alone: the tool's start-up, where loading a shared library
#             shows most
#   A         2,000 sleepers + 100 processes holding 8 sockets each (bench/peers.sh's A)
#   L         20,000 sleepers: the core's share
# Prints, for each population and processor set, each build's median wall time and the medians
# of the per-round ratios (the flags: flags/before; the shared library: shipped/flags; both:
# shipped/before), with the middle half of the ratios in brackets.
# Usage (as root): bench/hardening.sh [ROUNDS]   (at least 11)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
builds=(build-hardening-shipped build-hardening-flags build-hardening-before)

if [ "${1:-}" = --inside ]; then
  rounds=$2
  shift 2
  if [ $# -gt 0 ]; then start_population "$@"; fi
  alternate_rounds "$rounds" "${builds[@]/%//parentry}"
  if [ $# -gt 0 ]; then kill "$population_PID"; fi
  exit 0
fi

rounds=${1:-21}
if [ "$rounds" -lt 11 ]; then echo "at least 11 rounds" >&2; exit 1; fi
[ "$(id -u)" = 0 ] || { echo "bench/hardening.sh needs root (pid namespaces)" >&2; exit 1; }
build_default peers_helper
static="-static-libstdc++ -static-libgcc"
build_variant "${builds[0]}"
build_variant "${builds[1]}" "-DCMAKE_EXE_LINKER_FLAGS=$static"
build_variant "${builds[2]}" -DPARENTRY_HARDENING=OFF \
  "-DCMAKE_EXE_LINKER_FLAGS=$static -Wl,-z,relro -Wl,-z,now"

# The median and the middle half, over the rounds on processors `cpus`, of an awk expression
# of the columns (2: shipped, 3: flags, 4: before): "M [Q1–Q3]".
spread() {
  awk -v c="$1" "\$1 == c { print $2 }" <<<"$results" | sort -g | awk '{ v[NR] = $1 }
    function q(p,  i) { i = 1 + p * (NR - 1); return v[int(i)] + (i - int(i)) * (v[int(i) + 1] - v[int(i)]) }
    END { printf "%.3f [%.3f–%.3f]", q(0.5), q(0.25), q(0.75) }'
}
ms() { awk -v c="$1" "\$1 == c { print \$$2 / 1000 }" <<<"$results" | median; }

printf "%s rounds each; median wall times, and medians of the per-round ratios\n\n" "$rounds"
printf "| population | CPUs | shipped, flags, before (ms) | the flags | the shared C++ library | both |\n"
printf "| --- | --- | --- | --- | --- | --- |\n"
measure() {
  local name=$1
  shift
  results=$(unshare --pid --fork --mount-proc "$0" --inside "$rounds" "$@")
  for cpus in "0,1" all; do
    printf "| %s | %s | %.2f, %.2f, %.2f | %s | %s | %s |\n" "$name" "$cpus" \
      "$(ms "$cpus" 2)" "$(ms "$cpus" 3)" "$(ms "$cpus" 4)" \
      "$(spread "$cpus" '$3 / $4')" "$(spread "$cpus" '$2 / $3')" "$(spread "$cpus" '$2 / $4')"
  done
}
measure empty
measure A --sleepers 2000 --holders 100 --sockets 8
measure L --sleepers 20000
