#!/usr/bin/env bash
# Asks a governed question over the example feeds (examples/feeds/), e.g.
#
#   ./scripts/ask.sh "Who directed Alien?"
#   ./scripts/ask.sh --as-of 2015-06-01 "Where is Acme Robotics located?"
#   ./scripts/ask.sh --json "What caused the storage outage?"
#   ./scripts/ask.sh --store my.tsdb "Who directed Alien?"
#
# Every argument goes to `tessarin ask`, and paths in them are taken from the
# folder the script was called from. Without --store or --feed the question
# is asked of the example feeds. On first use it installs what the build
# needs (Debian packages only) and builds the command in Release under
# build/ask, showing the build's progress; later runs only rebuild what
# changed. The command itself is build/ask/tools/tessarin/tessarin.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if (($# == 0)); then
  echo "usage: $0 [tessarin ask options] QUESTION" >&2
  echo "questions the example feeds answer are in the header of each file in examples/feeds/" >&2
  exit 2
fi

packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev pkg-config libcpp-httplib-dev
  libboost-dev libstemmer-dev libgraphviz-dev libssl-dev libpq-dev)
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

build=$root/build/ask
binary=$build/tools/tessarin/tessarin
if [ ! -x "$binary" ]; then
  echo "building tessarin in $build (first run only; a few minutes)" >&2
fi
mkdir -p "$build"
# Ninja's "[done/all]" lines are the progress: on a terminal they overwrite
# one line, elsewhere every tenth step is shown. Everything goes to the log.
progress() {
  local line shown=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$build/build.log"
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      if [ -t 2 ]; then
        printf '\r\033[Kbuilding tessarin: %s of %s steps' "${BASH_REMATCH[1]}" \
          "${BASH_REMATCH[2]}" >&2
        shown=1
      elif ((BASH_REMATCH[1] % 10 == 0 || BASH_REMATCH[1] == BASH_REMATCH[2])); then
        echo "building tessarin: ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps" >&2
      fi
    fi
  done
  if ((shown)); then printf '\r\033[K' >&2; fi
}
: >"$build/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTESSARIN_BUILD_TESTS=OFF -DTESSARIN_BUILD_BENCHMARKS=OFF &&
  cmake --build "$build" --target tessarin; } 2>&1 | progress; then
  cat "$build/build.log" >&2
  echo "the build failed; its log is $build/build.log" >&2
  exit 1
fi

# The example feeds, unless the question names its own store or feeds.
sources=()
own=0
for argument in "$@"; do
  case $argument in
    --store | --store=* | --feed | --feed=*) own=1 ;;
  esac
done
if ((own == 0)); then
  for feed in "$root"/examples/feeds/*; do
    sources+=(--feed "$feed")
  done
fi
exec "$binary" ask "${sources[@]}" "$@"
