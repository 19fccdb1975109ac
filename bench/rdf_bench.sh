#!/usr/bin/env bash
# Reading an N-Triples file in a whole process: `serdi -b` (the Debian package
# serdi, writing in bulk mode, as someone who wants it fast runs it), which
# parses the file and writes it out again to /dev/null, against
# `tessarin ingest FILE.nt` without --store, which parses the same file as an
# "rdf" feed in chunks AND ingests every statement into an in-memory store
# (canonicalising relations, resolving or creating the entity nodes, writing
# the edges). serdi does no such ingest, so that comparison charges ours with
# work the peer never does; serdi is here as the yard stick of a fast reader.
# The fair race is against bench/feed_parse (built with the benchmarks),
# which reads and parses the file in a whole process, as `tessarin ingest`
# does, and ingests nothing. Plain `serdi` (writing statement by statement)
# runs too, as a second row.
#
#   bench/rdf_bench.sh [TESSARIN_BINARY] [LINES] [ROUNDS]
#
# The file has LINES (default 10^6) clean statements of IRIs,
# `<urn:x:sN> <urn:x:pM> <urn:x:oK> .`, every tenth with a language-tagged
# literal object instead; subjects and objects come from 250000 names each,
# relations from 16. The commands run in turn, ROUNDS times each (default 5);
# the script prints each run, the medians, each one's MB/s and the ratios of
# serdi's median times to ours (above 1: ours is faster).
#
# The binary defaults to the Release build of scripts/ask.sh
# (build/ask/tools/tessarin/tessarin); FEED_PARSE names the feed_parse binary
# (default: bench/feed_parse of the same build), and without one the parse-only
# race is left out. serdi is installed when missing (apt-get,
# through sudo when not root). Not run by the test script.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build/ask/tools/tessarin/tessarin}
lines=${2:-1000000}
rounds=${3:-5}
parser=${FEED_PARSE:-$(dirname "$binary")/../../bench/feed_parse}
if [ ! -x "$parser" ]; then
  echo "no feed_parse binary at $parser: the parse-only race is left out" >&2
  parser=""
fi
if [ ! -x "$binary" ]; then
  echo "no tessarin binary at $binary; build one with ./scripts/ask.sh or name it" >&2
  exit 2
fi
if ! command -v serdi >/dev/null; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends serdi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
feed="$work/feed.nt"
awk -v lines="$lines" 'BEGIN {
  for (i = 0; i < lines; i++) {
    s = (i * 7919) % 250000; o = (i * 104729 + 7) % 250000
    if (i % 10 == 0) printf "<urn:x:s%d> <urn:x:p%d> \"literal%d\"@en .\n", s, i % 16, o
    else printf "<urn:x:s%d> <urn:x:p%d> <urn:x:o%d> .\n", s, i % 16, o
  }
}' >"$feed"
bytes=$(stat -c %s "$feed")
echo "feed: $lines lines, $((bytes / 1000000)) MB"

# Both must read every statement: serdi without an error, ours with every line
# a record and none rejected.
for flags in "-b" ""; do
  # shellcheck disable=SC2086 # no flag is no word
  serdi $flags -i ntriples -o ntriples "$feed" | wc -l | grep -qx "$lines" || {
    echo "serdi $flags did not write $lines statements" >&2
    exit 1
  }
done
"$binary" ingest "$feed" >"$work/report"
grep -q "^total: $lines records from $lines lines in .*, 0 rejected" "$work/report" || {
  cat "$work/report" >&2
  echo "tessarin did not read every line as a record" >&2
  exit 1
}

if [ -n "$parser" ]; then
  "$parser" "$feed" rdf | grep -qx "$lines records, 0 rejected" || {
    echo "feed_parse did not read every line as a record" >&2
    exit 1
  }
fi

# Wall-clock seconds taken by the command; its output is dropped.
seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns="$((end - start))" 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}

: >"$work/serdi_b"
: >"$work/serdi"
: >"$work/ours"
: >"$work/parse"
for round in $(seq "$rounds"); do
  b=$(seconds serdi -b -i ntriples -o ntriples "$feed")
  s=$(seconds serdi -i ntriples -o ntriples "$feed")
  o=$(seconds "$binary" ingest "$feed")
  line="round $round: serdi -b $b s, serdi $s s, tessarin ingest $o s"
  if [ -n "$parser" ]; then
    p=$(seconds "$parser" "$feed" rdf)
    line="$line, feed_parse $p s"
    echo "$p" >>"$work/parse"
  fi
  echo "$line"
  echo "$b" >>"$work/serdi_b"
  echo "$s" >>"$work/serdi"
  echo "$o" >>"$work/ours"
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
serdi_b_median=$(median "$work/serdi_b")
serdi_median=$(median "$work/serdi")
ours_median=$(median "$work/ours")
awk -v sb="$serdi_b_median" -v s="$serdi_median" -v o="$ours_median" -v b="$bytes" 'BEGIN {
  printf "median: serdi -b %.3f s (%.1f MB/s), serdi %.3f s (%.1f MB/s)\n", sb, b / sb / 1e6, s, b / s / 1e6
  printf "median: tessarin ingest %.3f s (%.1f MB/s, parse and in-memory ingest)\n", o, b / o / 1e6
  printf "ratio serdi -b time / tessarin ingest: %.2f; serdi / tessarin ingest: %.2f\n", sb / o, s / o
}'
if [ -n "$parser" ]; then
  parse_median=$(median "$work/parse")
  awk -v sb="$serdi_b_median" -v s="$serdi_median" -v p="$parse_median" -v b="$bytes" 'BEGIN {
    printf "median: feed_parse %.3f s (%.1f MB/s, parse only)\n", p, b / p / 1e6
    printf "ratio serdi -b time / feed_parse: %.2f; serdi / feed_parse: %.2f\n", sb / p, s / p
  }'
fi
