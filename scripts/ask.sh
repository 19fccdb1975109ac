#!/usr/bin/env bash
# Asks a governed question over the example feeds (examples/feeds/), e.g.
#
#   ./scripts/ask.sh "Who directed Alien?"
#   ./scripts/ask.sh --as-of 2015-06-01T00:00:00Z "Where is Acme Robotics located?"
#   ./scripts/ask.sh --json "What caused the storage outage?"
#
# Every argument goes to `tessarin ask`. On first use it installs what the
# build needs (Debian packages only) and builds the command in Release under
# build/ask; later runs only rebuild what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# == 0)); then
  echo "usage: $0 [tessarin ask options] QUESTION" >&2
  echo "questions the example feeds answer are in the header of each file in examples/feeds/" >&2
  exit 2
fi

packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev pkg-config libcpp-httplib-dev
  libboost-dev libstemmer-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing ${missing[*]}" >&2
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi

build=build/ask
binary=$build/tools/tessarin/tessarin
if [ ! -x "$binary" ]; then
  echo "building tessarin in $build (first run only)" >&2
fi
mkdir -p "$build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BUILD_TESTS=OFF \
  -DTESSARIN_BUILD_BENCHMARKS=OFF && cmake --build "$build" --target tessarin; } \
  >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "the build failed; its log is $build/build.log" >&2
  exit 1
fi

feeds=()
for feed in examples/feeds/*; do
  feeds+=(--feed "$feed")
done
exec "$binary" ask "${feeds[@]}" "$@"
