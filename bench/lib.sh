# Shared by the benchmarks (sourced from the top of the tree).

# Starts the population that `build/peers_helper populate ARGS...` makes, as the coprocess
# "population" (its pid in $population_PID, the helper's own), and waits until it is ready.
start_population() {
  coproc population { exec build/peers_helper populate "$@"; }
  local word
  read -r word <&"${population[0]}"
  [ "$word" = ready ] || exit 1
}

# Times each of the tools given (paths), in turn in every round, for ROUNDS rounds on 2
# processors (taskset -c 0,1) and then as many on all of them. Prints one line a round: the
# processors ("0,1" or "all"), then each tool's wall time in microseconds.
alternate_rounds() {
  local rounds=$1
  shift
  local cpus round tool time line
  for cpus in "0,1" "all"; do
    for ((round = 1; round <= rounds; ++round)); do
      line="$cpus"
      for tool in "$@"; do
        if [ "$cpus" = all ]; then
          read -r time _ < <(build/peers_helper measure "$tool" --nocolor)
        else
          read -r time _ < <(build/peers_helper measure taskset -c "$cpus" "$tool" --nocolor)
        fi
        line+=" $time"
      done
      echo "$line"
    done
  done
}

# Builds the targets given in the default tree (build/).
build_default() {
  cmake --preset default >/dev/null
  cmake --build --preset default -j"$(nproc)" --target "$@" >/dev/null
}

# Builds the tool alone in the tree DIR, as the benchmarks run it (optimised, with debug
# information, without tests), with the CMake definitions given (-DNAME=VALUE ...).
build_variant() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARENTRY_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target parentry >/dev/null
}

# The median of the numbers on standard input, one a line, and the middle half of them (their
# first and third quartiles): "M [Q1–Q3]".
quartiles() {
  sort -g | awk '{ v[NR] = $1 }
    function q(p,  i) { i = 1 + p * (NR - 1); return v[int(i)] + (i - int(i)) * (v[int(i) + 1] - v[int(i)]) }
    END { printf "%.3f [%.2f–%.2f]", q(0.5), q(0.25), q(0.75) }'
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
