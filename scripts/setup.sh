#!/usr/bin/env bash
# Checks what the named parts of the build need, and installs what is
# missing when we are root with apt-get; otherwise names the one command to
# run. The compiler, cmake, make and zlib are always needed.
# usage: scripts/setup.sh [gtest] [chromium] [python3] [website] [clang] [benchmark] [clang-format]
set -eu

missing=""
need() {  # need PACKAGE: it is missing
  missing="$missing $1"
}
has() { command -v "$1" >/dev/null 2>&1; }
installed() { dpkg -s "$1" >/dev/null 2>&1; }

has cmake || need cmake
has c++ || has g++ || need g++
has make || need make
[ -f /usr/include/zlib.h ] || need zlib1g-dev
for part in "$@"; do
  case $part in
    gtest) [ -f /usr/include/gtest/gtest.h ] || need libgtest-dev ;;
    # The browser test of the ranking page.
    chromium) has chromium || has chromium-browser || need chromium ;;
    # The tests read the JSON reports with its parser.
    python3) has python3 || need python3 ;;
    # The reference web site's tests and make demo run it as another user
    # with setpriv where they are root.
    website) [ "$(id -u)" != 0 ] || has setpriv || need util-linux ;;
    # libFuzzer comes with the compiler's runtime libraries.
    clang)
      has clang++ || need clang
      installed libclang-rt-14-dev || need libclang-rt-14-dev
      ;;
    benchmark) [ -f /usr/include/benchmark/benchmark.h ] || need libbenchmark-dev ;;
    clang-format) has clang-format-14 || need clang-format-14 ;;
    *)
      echo "setup: unknown part $part" >&2
      exit 2
      ;;
  esac
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && has apt-get; then
  echo "setup: installing$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing >&2
  exit 0
fi

echo "setup: missing$missing; run: sudo apt-get update && sudo apt-get install -y$missing" >&2
exit 1
