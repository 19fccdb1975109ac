#!/usr/bin/env bash
# One question from a cold process: `tessarin ask --store FILE` about one
# entity, against the `sqlite3` shell looking up the same entity's rows in an
# indexed table of the same rows, both as whole processes, in turn, in the
# same run, on stores of 10^5 and 10^6 edges (and 10^7 when asked).
#
#   bench/cold_ask_bench.sh [TESSARIN_BINARY] [LARGEST] [ROUNDS]
#
# LARGEST is the largest store in edges (default 1000000; 10000000 adds the
# 10^7 store, which takes minutes and gigabytes to build). ROUNDS (default 7)
# is how many times each command runs after one untimed run of each, which
# measures its peak memory.
#
# The feed is the generated one the ingest benchmarks share (bench_feed.h),
# written by bench/write_feed: as an annotated pipe feed that
# `tessarin ingest --store` reads into the store, and as tab-separated
# subject, relation, object rows that the sqlite3 shell loads (one
# transaction, the index on the subject built after the rows). The question
# asks what the subject of the feed's first "supports" line supports, and the
# SQL selects every row of that subject (the store keeps "Entity N" and
# "entity-N" as one entity, whose edges from it are exactly those rows). Both
# read files that the build just wrote, so both find them in the page cache:
# "cold" is the process, not the disk.
#
# For each size the script prints how long the ingest took and the file sizes,
# then each command's median wall time (from before its start to after its
# exit), its median CPU time (user + system) and its peak resident memory, and
# the ratios of ours to sqlite3 (below 1: ours is faster). On a busy machine
# the wall time of a short process is mostly its wait for a processor: read
# the CPU time. Last, how the ask's times grow from the smallest store to the
# largest.
#
# The binary defaults to the Release build of scripts/ask.sh
# (build/ask/tools/tessarin/tessarin); WRITE_FEED names the write_feed binary
# (default: bench/write_feed of the same build). Needs sqlite3, python3 and
# /usr/bin/time (Debian packages "sqlite3", "python3" and "time"), installed
# when missing (apt-get, through sudo when not root). Not run by the test
# script.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build/ask/tools/tessarin/tessarin}
largest=${2:-1000000}
rounds=${3:-7}
writer=${WRITE_FEED:-$(dirname "$binary")/../../bench/write_feed}
for program in "$binary" "$writer"; do
  if [ ! -x "$program" ]; then
    echo "no binary at $program; build tessarin (./scripts/ask.sh) and the benchmarks, or name them" >&2
    exit 2
  fi
done
missing=()
command -v sqlite3 >/dev/null || missing+=(sqlite3)
command -v python3 >/dev/null || missing+=(python3)
[ -x /usr/bin/time ] || missing+=(time)
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

work=$(mktemp -d)
# KEEP=1 leaves the feeds and the stores behind for a closer look.
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "work directory: $work"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Runs the command once with its output dropped; appends "wall_s cpu_s" to
# the file $1: the wall clock around the child and its user + system time as
# the kernel accounts them, to the microsecond (/usr/bin/time prints
# hundredths, too coarse for a lookup, and its own start adds to the child's).
measure() {
  local into=$1
  shift
  python3 - "$@" >>"$into" <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, _, usage = os.wait4(child.pid, 0)
print(f"{time.monotonic() - start:.6f} {usage.ru_utime + usage.ru_stime:.6f}")
PY
}

# Runs the command once with its output dropped and prints its peak resident
# memory in kB, through /usr/bin/time: a small parent, since a child's peak
# counts what its parent held when it forked.
peak_kb() {
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null
  tail -n 1 "$work/rss"
}

# Median of column $2 of the file $1.
median() {
  cut -d' ' -f"$2" "$1" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

first_ask=""
size=100000
while [ "$size" -le "$largest" ]; do
  feed="$work/feed-$size.pipe"
  rows="$work/rows-$size.tsv"
  store="$work/store-$size.tsdb"
  database="$work/rows-$size.sqlite"
  "$writer" "$size" pipe >"$feed"
  "$writer" "$size" tsv >"$rows"

  start=$(date +%s%N)
  "$binary" ingest --store "$store" "$feed" >"$work/report" 2>&1
  ingest_ns=$(($(date +%s%N) - start))
  grep -q "^total: $size records from $size lines in .*, 0 rejected" "$work/report" || {
    cat "$work/report" >&2
    echo "tessarin did not read every line of the feed as a record" >&2
    exit 1
  }
  start=$(date +%s%N)
  sqlite3 -batch "$database" >/dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
CREATE TABLE triples(subject TEXT, relation TEXT, object TEXT);
.mode tabs
.import $rows triples
CREATE INDEX triples_subject ON triples(subject);
SQL
  load_ns=$(($(date +%s%N) - start))

  subject=$(grep -m 1 "	supports	" "$rows" | cut -f 1)
  question="What does $subject support?"
  sql="SELECT relation, object FROM triples WHERE subject = '$subject';"
  expected=$(grep -c "^$subject	" "$rows")
  found=$(sqlite3 -batch -readonly "$database" "$sql" | wc -l)
  if [ "$found" -ne "$expected" ]; then
    echo "sqlite3 found $found rows of '$subject', the feed has $expected" >&2
    exit 1
  fi
  # The ask must read the question and find the entity, or it times a refusal.
  if "$binary" ask --store "$store" --as-of 2024-06-01T00:00:00Z "$question" |
    grep -q "^understood: not understood"; then
    echo "tessarin ask did not understand '$question'" >&2
    exit 1
  fi

  : >"$work/ours"
  : >"$work/sqlite"
  # The untimed first runs give the peak memory.
  ours_peak=$(peak_kb "$binary" ask --store "$store" --as-of 2024-06-01T00:00:00Z "$question")
  sqlite_peak=$(peak_kb sqlite3 -batch -readonly "$database" "$sql")
  for _ in $(seq "$rounds"); do
    measure "$work/ours" "$binary" ask --store "$store" --as-of 2024-06-01T00:00:00Z "$question"
    measure "$work/sqlite" sqlite3 -batch -readonly "$database" "$sql"
  done
  ours_wall=$(median "$work/ours" 1)
  sqlite_wall=$(median "$work/sqlite" 1)
  ours_cpu=$(median "$work/ours" 2)
  [ -n "$first_ask" ] || first_ask="$ours_wall $ours_cpu"
  last_ask="$ours_wall $ours_cpu"
  awk -v n="$size" -v edges="$expected" -v ingest="$ingest_ns" -v load="$load_ns" \
    -v log_bytes="$(stat -c %s "$store")" -v db_bytes="$(stat -c %s "$database")" \
    -v image_bytes="$(stat -c %s "$store.checkpoint" 2>/dev/null || echo 0)" \
    -v ow="$ours_wall" -v oc="$ours_cpu" -v om="$ours_peak" \
    -v sw="$sqlite_wall" -v sc="$(median "$work/sqlite" 2)" -v sm="$sqlite_peak" \
    -v question="$question" 'BEGIN {
    printf "%d edges: tessarin ingest --store %.1f s, %.0f B/edge (log %.0f, checkpoint %.0f); sqlite3 load %.1f s, %.0f B/row\n",
      n, ingest / 1e9, (log_bytes + image_bytes) / n, log_bytes / n, image_bytes / n, load / 1e9, db_bytes / n
    printf "  ask \"%s\" (%d rows in sqlite3):\n", question, edges
    printf "  tessarin ask --store: wall %.1f ms, cpu %.1f ms, max RSS %.1f MB\n", ow * 1e3, oc * 1e3, om / 1024
    printf "  sqlite3 lookup:       wall %.1f ms, cpu %.1f ms, max RSS %.1f MB\n", sw * 1e3, sc * 1e3, sm / 1024
    printf "  ratio ours/sqlite3: wall %.2f, cpu %.2f, max RSS %.2f\n", ow / sw, oc / sc, om / sm
  }'
  rm -f "$feed" "$rows"
  size=$((size * 10))
done
echo "$first_ask $last_ask" | awk '{ printf "ask, largest store / 10^5 edges: wall %.2f, cpu %.2f\n", $3 / $1, $4 / $2 }'
