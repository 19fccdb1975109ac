// Reads a feed file in a whole process and parses it, nothing more: the
// reading side of `tessarin ingest` without the ingest, for comparing with
// stand-alone readers of the same format (bench/rdf_bench.sh).
//
//   feed_parse FILE FORMAT
//
// The file is read in blocks of whole lines, each parsed with
// `parse_triple_feeds` and its line numbers carried on; prints the number of
// records and of rejected lines. Exit 1 when the file cannot be read.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "tessarin/triple_feed.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: feed_parse FILE FORMAT\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "feed_parse: cannot open %s\n", argv[1]);
    return 1;
  }
  constexpr std::size_t kBlock = 1 << 20;
  const std::string format = argv[2];
  const std::string source = "feed";
  std::string block;
  std::string carry;  // the unfinished last line of the previous block
  std::uint64_t records = 0;
  std::uint64_t rejected = 0;
  tessarin::TripleFeedParseOptions options;
  std::string buffer(kBlock, '\0');
  while (true) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    const bool done = got == 0;
    block = std::move(carry);
    block.append(buffer, 0, got);
    carry.clear();
    if (!done) {
      const std::size_t last = block.rfind('\n');
      if (last == std::string::npos) {
        carry = std::move(block);
        continue;
      }
      carry.assign(block, last + 1);
      block.resize(last + 1);
    }
    const tessarin::TripleFeedParseResult parsed =
        tessarin::parse_triple_feeds(block, format, source, options);
    records += parsed.records.size();
    rejected += parsed.errors.size();
    options.first_line += static_cast<std::uint64_t>(std::count(block.begin(), block.end(), '\n'));
    if (done) {
      break;
    }
  }
  if (in.bad()) {
    std::fprintf(stderr, "feed_parse: cannot read %s\n", argv[1]);
    return 1;
  }
  std::printf("%llu records, %llu rejected\n", static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(rejected));
  return 0;
}
