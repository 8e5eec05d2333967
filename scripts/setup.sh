#!/usr/bin/env bash
# Checks the build tools and libraries; installs them when we are root
# with apt-get, otherwise names the one command to run.
set -eu

packages="cmake g++ make zlib1g-dev libgtest-dev"
extra="${SETUP_EXTRA_PACKAGES:-}"

missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
[ -f /usr/include/zlib.h ] || missing="$missing zlib1g-dev"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
for p in $extra; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "setup: installing$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  # shellcheck disable=SC2086
  apt-get install -y -qq $packages $extra >&2
  exit 0
fi

echo "setup: missing$missing; run: sudo apt-get update && sudo apt-get install -y $packages $extra" >&2
exit 1
