#!/usr/bin/env bash
# Installs whatever is missing (Debian packages only), then checks the tree the
# way CI does:
#   1. every source is clang-format clean;
#   2. g++ build under AddressSanitizer and UndefinedBehaviorSanitizer, all tests;
#   3. clang++ optimised build, all tests, benchmarks compiled;
#   4. the clang++ build installed, and examples/consumer built against the
#      installed package and run.
# Warnings are errors in every build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang clang-format libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
build=${TESSARIN_BUILD_DIR:-build/check}

echo "== clang-format"
git ls-files -z -- '*.h' '*.cpp' | xargs -0 clang-format --dry-run --Werror

echo "== g++ with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B "$build/gcc" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ \
  -DTESSARIN_SANITIZE=ON -DTESSARIN_BUILD_BENCHMARKS=OFF
cmake --build "$build/gcc" -j "$jobs"
ctest --test-dir "$build/gcc" -j "$jobs" --output-on-failure

echo "== clang++ optimised"
cmake -S . -B "$build/clang" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_INSTALL_PREFIX="$PWD/$build/prefix"
cmake --build "$build/clang" -j "$jobs"
ctest --test-dir "$build/clang" -j "$jobs" --output-on-failure

echo "== installed package and consumer"
rm -rf "$build/prefix"
cmake --install "$build/clang"
cmake -S examples/consumer -B "$build/consumer" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_PREFIX_PATH="$PWD/$build/prefix"
cmake --build "$build/consumer"
"$build/consumer/consumer"

echo "== all checks passed"
