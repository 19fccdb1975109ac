#!/usr/bin/env bash
# The tessarin command at scale: `tessarin ingest` of a generated annotated
# feed of 10^6 lines into a store file (lines per second, peak memory), then
# `tessarin ask` on that store (latency from process start to answer, which
# includes opening and replaying the store).
#
#   bench/cli_bench.sh [TESSARIN_BINARY] [LINES]
#
# DIMENSION=N creates the store N wide (default 256).
# The binary defaults to the Release build of scripts/ask.sh
# (build/ask/tools/tessarin/tessarin). Needs /usr/bin/time (Debian package
# "time"). Not run by the test script.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build/ask/tools/tessarin/tessarin}
lines=${2:-1000000}
if [ ! -x "$binary" ]; then
  echo "no tessarin binary at $binary; build one with ./scripts/ask.sh or name it" >&2
  exit 2
fi
work=$(mktemp -d)
# KEEP=1 leaves the feed and the store behind for a closer look.
if [ -z "${KEEP:-}" ]; then
  trap 'rm -rf "$work"' EXIT
else
  echo "work directory: $work"
fi

# Eight statements per film: its director from two families, its writer from
# two, where both live, a family tie and a genre. Films have two-word made-up
# titles, people a first name from a pool of 300 and a made-up surname, so
# that names share words as real ones do. (A store of 256-wide hashed word
# vectors cannot tell single-word names apart once there are thousands of
# them: their words collide, and the question becomes ambiguous.)
awk -v lines="$lines" '
function code(n, prefix,   s) {
  s = ""
  do { s = s sprintf("%c", 97 + n % 26); n = int(n / 26) } while (n > 0)
  return prefix s
}
function person(n) { return "Name" (n % 300) " " code(n, "v") }
BEGIN {
  for (i = 0; i < lines; i++) {
    f = int(i / 8); k = i % 8
    film = code(f, "k") " " code(f * 7 + 3, "m"); director = person((f * 7919) % 50000); writer = person((f * 104729 + 11) % 50000)
    city = code(f % 2000, "c")
    obs = sprintf("20%02d-%02d-%02dT%02d:00:00Z", 10 + f % 14, 1 + f % 12, 1 + f % 28, f % 24)
    if (k == 0) print film "|directed_by|" director "|work|person|source_id=studio-archive|evidence_family_id=studio|observed_at=" obs "|span=credits " f
    else if (k == 1) print film "|directed_by|" director "|work|person|source_id=film-encyclopedia|evidence_family_id=encyclopedia|observed_at=" obs "|span=entry " f "|confidence=0.9"
    else if (k == 2) print film "|written_by|" writer "|work|person|source_id=studio-archive|evidence_family_id=studio|observed_at=" obs
    else if (k == 3) print film "|written_by|" writer "|work|person|source_id=fan-wiki|evidence_family_id=wiki|confidence=0.5"
    else if (k == 4) print director "|located_in|" city "|person|city|source_id=press|evidence_family_id=press|observed_at=" obs
    else if (k == 5) print writer "|located_in|" city "|person|city|source_id=registry|evidence_family_id=registry|valid_from=2010-01-01T00:00:00Z|valid_until=2030-01-01T00:00:00Z"
    else if (k == 6) print writer "|spouse|" director "|person|person|source_id=registry|evidence_family_id=registry"
    else print film "|contains|" code(f % 500, "g") "|||source_id=catalogue|evidence_family_id=catalogue"
  }
}' >"$work/feed.psv"
echo "feed: $(wc -l <"$work/feed.psv") lines, $(du -h "$work/feed.psv" | cut -f1)"

measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    exit 1
  }
  read -r seconds kib <"$work/time"
}

measure "$binary" ingest --store "$work/bench.tsdb" ${DIMENSION:+--dimension "$DIMENSION"} \
  "$work/feed.psv"
tail -n 2 "$work/out"
awk -v s="$seconds" -v k="$kib" -v n="$lines" 'BEGIN {
  printf "ingest: %.1f s wall, %.0f lines/s, peak RSS %.0f MiB\n", s, n / s, k / 1024 }'
echo "store file: $(du -h "$work/bench.tsdb" | cut -f1)"

# Opening the store replays it: a question that names no stored word costs
# the open and little else.
measure "$binary" ask --store "$work/bench.tsdb" --as-of 2024-06-01T00:00:00Z "Who is Qqqzzz?"
awk -v s="$seconds" 'BEGIN { printf "ask naming nothing stored: %.2f s (the store open)\n", s }'

question="Who directed $(awk 'NR == 33 { split($0, f, "|"); print f[1] }' "$work/feed.psv")?"
for run in 1 2 3; do
  measure "$binary" ask --store "$work/bench.tsdb" --as-of 2024-06-01T00:00:00Z "$question"
  awk -v s="$seconds" -v k="$kib" -v r="$run" -v status="$(head -n 2 "$work/out" | tr '\n' ' ')" \
    'BEGIN { printf "ask %d: %.2f s from process start to answer, peak RSS %.0f MiB; %s\n", r, s, k / 1024, status }'
done
