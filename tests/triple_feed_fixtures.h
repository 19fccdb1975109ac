// The ingest result a call starts from in the tests: a failing ingest must
// leave exactly this in place.

#ifndef TESSARIN_TESTS_TRIPLE_FEED_FIXTURES_H_
#define TESSARIN_TESTS_TRIPLE_FEED_FIXTURES_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tessarin/triple_feed.h"

namespace tessarin {

inline GenericIngestResult previous_result() {
  GenericIngestResult r;
  r.entity_ids["old"] = 99;
  r.created_node_ids = {99};
  r.edge_ids = {98};
  r.warnings = {"OLD"};
  return r;
}

inline void expect_previous_result(const GenericIngestResult& r) {
  EXPECT_EQ(r.entity_ids, (std::map<std::string, NodeId>{{"old", 99}}));
  EXPECT_EQ(r.created_node_ids, std::vector<NodeId>{99});
  EXPECT_EQ(r.edge_ids, std::vector<EdgeId>{98});
  EXPECT_EQ(r.warnings, std::vector<std::string>{"OLD"});
}

}  // namespace tessarin

#endif  // TESSARIN_TESTS_TRIPLE_FEED_FIXTURES_H_
