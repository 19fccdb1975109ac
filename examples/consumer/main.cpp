// Stores two nodes and an edge in the reference store and reads them back.
#include <tessarin/tessarin.h>

#include <cstdio>

int main() {
  tessarin::TessarinDB db(2);
  tessarin::NodeId a = 0;
  tessarin::NodeId b = 0;
  tessarin::EdgeId e = 0;
  if (!db.put_node({.text = "Ada", .embedding = {0.0F, 1.0F}}, &a).is_ok() ||
      !db.put_node({.text = "Engine", .embedding = {1.0F, 0.0F}}, &b).is_ok() ||
      !db.put_edge({.source = a, .target = b}, &e).is_ok()) {
    return 1;
  }
  const auto edges = db.outgoing_edges(a, db.snapshot());
  std::printf("%zu edge(s) from node %u at snapshot %llu\n", edges.size(), a,
              static_cast<unsigned long long>(db.snapshot()));
  return edges.size() == 1 ? 0 : 1;
}
