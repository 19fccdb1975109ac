#!/usr/bin/env bash
# Installs whatever is missing (Debian packages only), then checks the tree the
# way CI does:
#   1. every source is clang-format clean;
#   2. g++ build under AddressSanitizer and UndefinedBehaviorSanitizer, all tests;
#   3. clang++ optimised build, all tests, benchmarks compiled;
#   4. clang++ under ThreadSanitizer, only the tests labelled "threads";
#   5. the libFuzzer targets (clang++, sanitizers) run over their seed corpora
#      plus a fixed number of generated inputs;
#   6. the README's package commands, exactly as written: the Release build,
#      its installation under /usr/local, and examples/consumer built against
#      it and run, its programs linking the package in every order.
# Warnings are errors in every build.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-dev clang-format libgtest-dev libgmock-dev
  libbenchmark-dev libcli11-dev nlohmann-json3-dev graphviz pkg-config libcpp-httplib-dev
  libboost-dev libsqlite3-dev libstemmer-dev libgraphviz-dev libssl-dev chromium postgresql
  libpq-dev)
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

echo "== a throwaway PostgreSQL cluster for the database store's tests"
# One cluster for the whole script, in a temporary folder, reached through a
# socket there; every test that needs a database makes its own in it. The
# server refuses to run as root, so under root it runs as nobody.
pg_bin=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d | sort -V | tail -n 1)
pg_dir=$(mktemp -d)
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}
if [ "$(id -u)" -eq 0 ]; then chown nobody "$pg_dir"; fi
stop_cluster() {
  as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$pg_dir"
}
trap stop_cluster EXIT
as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U tessarin --auth=trust -E UTF8 --no-locale \
  >"$pg_dir/initdb.log"
as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w \
  -o "-k $pg_dir -c listen_addresses='' -c fsync=off" start >/dev/null
export PGHOST="$pg_dir" PGUSER=tessarin TESSARIN_TEST_PG=postgresql:///postgres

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

echo "== clang++ with ThreadSanitizer, the tests that start threads"
# Only the target that collects the labelled tests is built (see
# tests/CMakeLists.txt); a race fails its test even when the results agree.
# Unoptimised: the build dominates the step, and optimising finds no more races.
cmake -S . -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DTESSARIN_TSAN=ON -DTESSARIN_BUILD_BENCHMARKS=OFF
cmake --build "$build/tsan" --target tessarin_thread_tests -j "$jobs"
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$build/tsan" -L threads --no-tests=error -j "$jobs" --output-on-failure

echo "== fuzz targets (clang++, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)"
cmake -S . -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTESSARIN_SANITIZE=ON -DTESSARIN_BUILD_FUZZERS=ON \
  -DTESSARIN_BUILD_TESTS=OFF -DTESSARIN_BUILD_BENCHMARKS=OFF -DTESSARIN_BUILD_TOOLS=OFF
cmake --build "$build/fuzz" --target tessarin_fuzzers -j "$jobs"
# A fixed seed and run count keep the step deterministic. The fuzzer adds the
# inputs it finds to its corpus directory, so it works on a copy; an input
# that breaks a target is kept under $build/fuzz-crashes.
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"; stop_cluster' EXIT
crashes="$PWD/$build/fuzz-crashes"
mkdir -p "$crashes"
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  cp -R "$corpus" "$fuzz_work/$target"
  started=$SECONDS
  if ! "$build/fuzz/fuzz/$target" -seed=1 -runs=20000 -artifact_prefix="$crashes/$target-" \
    "$fuzz_work/$target" >"$fuzz_work/$target.log" 2>&1; then
    tail -n 60 "$fuzz_work/$target.log"
    echo "fuzz target $target failed; the input is under $crashes"
    exit 1
  fi
  echo "$target: 20000 runs in $((SECONDS - started)) s"
done

echo "== the README's package build, install and consumer, exactly as written"
# The README's commands carry no job count; the environment gives the build
# both cores without changing a word of them.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build
$sudo cmake --install build --prefix /usr/local
cmake -S examples/consumer -B build/consumer
cmake --build build/consumer
build/consumer/consumer
# The package links in any order the consumer names its targets, and with
# the host alone.
for program in consumer_host_first consumer_host_only consumer_question_vector; do
  "build/consumer/$program"
done

echo "== all checks passed"
