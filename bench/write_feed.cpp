// Writes the records of the generated feed the ingest benchmarks share
// (bench_feed.h) to standard output, for whole-process benchmarks that load
// the same records with `tessarin ingest` and with another program.
//
//   write_feed COUNT pipe|tsv
//
// "pipe" writes an annotated pipe feed that `tessarin ingest FILE.pipe` reads
// into exactly those records: subject, relation, object, subject type, an
// empty object type, then the source and the validity start as annotations.
// "tsv" writes subject, relation and object alone, tab-separated, as a
// table loader reads them. The generated names hold no tab, '|' or quote.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench_feed.h"

int main(int argc, char** argv) {
  const std::string_view format = argc == 3 ? argv[2] : "";
  const long long count = argc == 3 ? std::strtoll(argv[1], nullptr, 10) : 0;
  if (count <= 0 || (format != "pipe" && format != "tsv")) {
    std::fputs("usage: write_feed COUNT pipe|tsv\n", stderr);
    return 2;
  }
  std::string line;
  bool written = true;
  tessarin::bench::generate_records(count, [&](const tessarin::TripleFeedRecord& r) {
    if (format == "pipe") {
      line = r.subject + " | " + r.relation + " | " + r.object + " | " + r.subject_type +
             " | | source_id=" + r.source_id + " | valid_from=" + r.valid_from + "\n";
    } else {
      line = r.subject + "\t" + r.relation + "\t" + r.object + "\n";
    }
    written = written && std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  });
  if (!written) {
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
