# Sourced by the other scripts: makes sure the tools and libraries the build needs are there,
# installing Debian's packages when run as root, or saying which ones to install.
need_packages() {
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v make >/dev/null 2>&1 || missing+=(make)
  if [ "$(uname -s)" != Linux ]; then
    # On macOS the compiler is Xcode's; CMake finds GoogleTest and nlohmann/json (brew install
    # googletest nlohmann-json) and says so when it cannot.
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Please install: ${missing[*]} (for example: brew install cmake nlohmann-json)" >&2
    exit 1
  fi
  [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
  # sd-bus's declarations, found with pkg-config (the library is loaded only where systemd runs).
  [ -f /usr/include/systemd/sd-bus.h ] || missing+=(libsystemd-dev)
  command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
  # The default configuration builds the tests too.
  compgen -G '/usr/lib/*/cmake/GTest/GTestConfig.cmake' >/dev/null ||
    compgen -G '/usr/lib/cmake/GTest/GTestConfig.cmake' >/dev/null || missing+=(libgtest-dev)
  if [ "${1:-}" = tests ]; then
    # The JSON schema's validator, the manual page's checkers and the Debian package's tools.
    /usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1 || missing+=(python3-jsonschema)
    command -v groff >/dev/null 2>&1 || missing+=(groff-base)
    command -v mandoc >/dev/null 2>&1 || missing+=(mandoc)
    command -v dpkg-shlibdeps >/dev/null 2>&1 || missing+=(dpkg-dev)
    command -v lintian >/dev/null 2>&1 || missing+=(lintian)
    command -v hardening-check >/dev/null 2>&1 || missing+=(devscripts)
    # The shells whose completions are checked (each check is skipped where its shell is not).
    command -v zsh >/dev/null 2>&1 || missing+=(zsh)
    command -v fish >/dev/null 2>&1 || missing+=(fish)
    # The service units' end-to-end tests: a D-Bus daemon of their own with a mock systemd,
    # and strace to see that nothing is asked where systemd does not run.
    [ -x /usr/bin/dbus-daemon ] || missing+=(dbus-daemon)
    [ -x /usr/bin/dbus-send ] || missing+=(dbus-bin)
    /usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1 || missing+=(python3-dbusmock)
    command -v strace >/dev/null 2>&1 || missing+=(strace)
    # The real-systemd check (tests/systemd-vm): the guest's image is made with mmdebstrap and
    # booted with QEMU.
    command -v qemu-system-x86_64 >/dev/null 2>&1 || missing+=(qemu-system-x86)
    command -v qemu-img >/dev/null 2>&1 || missing+=(qemu-utils)
    command -v mmdebstrap >/dev/null 2>&1 || missing+=(mmdebstrap)
    command -v mke2fs >/dev/null 2>&1 || missing+=(e2fsprogs)
    # The Unicode Character Database, which the table of escaped characters is checked against.
    [ -f /usr/share/unicode/UnicodeData.txt ] || missing+=(unicode-data)
    # The fuzz targets: clang with its libFuzzer runtime; clang 14 for the build that stands in
    # for Apple's older compilers.
    command -v clang++ >/dev/null 2>&1 || missing+=(clang)
    command -v clang++-14 >/dev/null 2>&1 || missing+=(clang-14)
    compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
      missing+=(libclang-rt-dev)
  fi
  if [ "${1:-}" = format ]; then
    command -v clang-format-14 >/dev/null 2>&1 || missing+=(clang-format-14)
  fi
  if [ "${1:-}" = tidy ]; then
    # scripts/tidy: clang's compile commands, and the headers of every source (the benchmark's).
    command -v clang++ >/dev/null 2>&1 || missing+=(clang)
    command -v clang-tidy >/dev/null 2>&1 || missing+=(clang-tidy)
    [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing ${missing[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
  else
    echo "Please install these packages first: ${missing[*]}" >&2
    exit 1
  fi
}

jobs() {
  if command -v nproc >/dev/null 2>&1; then nproc; else sysctl -n hw.ncpu; fi
}
