// The programs do not link Graphviz or libcrypto, which only the server's
// pictures and console call: they define the functions they call, and each
// calls the real one of the library opened when first needed.

#include "on_demand_libraries.h"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "tessarin/host/shared_library.h"

namespace tessarin {
namespace {

// Adding a call to another function of these libraries needs a line here
// and a forwarder below; the link fails without them.
#define TESSARIN_GRAPHVIZ_FUNCTIONS(X) \
  X(agclose)                           \
  X(agmemread)                         \
  X(agnedges)                          \
  X(agnnodes)                          \
  X(agsafeset)                         \
  X(agseterr)                          \
  X(agseterrf)                         \
  X(gvContext)                         \
  X(gvFreeLayout)                      \
  X(gvFreeRenderData)                  \
  X(gvLayout)                          \
  X(gvRenderData)
#define TESSARIN_LIBCRYPTO_FUNCTIONS(X) \
  X(EVP_EncodeBlock)                    \
  X(SHA256)

#define TESSARIN_POINTER(name) decltype(&::name) name = nullptr;
#define TESSARIN_RESOLVE(name) library.resolve(#name, &name);

struct Graphviz {
  // The layout library; it brings the graph library, whose functions it
  // finds through its own dependencies.
  SharedLibrary library{"libgvc.so.6", "libgvc6"};
  TESSARIN_GRAPHVIZ_FUNCTIONS(TESSARIN_POINTER)
  Graphviz() { TESSARIN_GRAPHVIZ_FUNCTIONS(TESSARIN_RESOLVE) }
};

struct Libcrypto {
  SharedLibrary library{"libcrypto.so.3", "libssl3"};
  TESSARIN_LIBCRYPTO_FUNCTIONS(TESSARIN_POINTER)
  Libcrypto() { TESSARIN_LIBCRYPTO_FUNCTIONS(TESSARIN_RESOLVE) }
};

#undef TESSARIN_RESOLVE
#undef TESSARIN_POINTER

const Graphviz& graphviz() {
  static const Graphviz loaded;
  return loaded;
}

const Libcrypto& libcrypto() {
  static const Libcrypto loaded;
  return loaded;
}

}  // namespace

Status load_graphviz() {
  return graphviz().library.status();
}

Status load_libcrypto() {
  return libcrypto().library.status();
}

}  // namespace tessarin

using tessarin::graphviz;
using tessarin::libcrypto;

// The forwarders, with the libraries' own declarations from their headers.
extern "C" {

int agclose(Agraph_t* graph) {
  return graphviz().agclose(graph);
}
Agraph_t* agmemread(const char* text) {
  return graphviz().agmemread(text);
}
int agnedges(Agraph_t* graph) {
  return graphviz().agnedges(graph);
}
int agnnodes(Agraph_t* graph) {
  return graphviz().agnnodes(graph);
}
int agsafeset(void* object, char* name, char* value, char* fallback) {
  return graphviz().agsafeset(object, name, value, fallback);
}
agerrlevel_t agseterr(agerrlevel_t level) {
  return graphviz().agseterr(level);
}
agusererrf agseterrf(agusererrf handler) {
  return graphviz().agseterrf(handler);
}
GVC_t* gvContext() {
  return graphviz().gvContext();
}
int gvFreeLayout(GVC_t* context, graph_t* graph) {
  return graphviz().gvFreeLayout(context, graph);
}
void gvFreeRenderData(char* data) {
  graphviz().gvFreeRenderData(data);
}
int gvLayout(GVC_t* context, graph_t* graph, const char* engine) {
  return graphviz().gvLayout(context, graph, engine);
}
int gvRenderData(GVC_t* context, graph_t* graph, const char* format, char** result,
                 unsigned int* length) {
  return graphviz().gvRenderData(context, graph, format, result, length);
}

int EVP_EncodeBlock(unsigned char* to, const unsigned char* from, int length) {
  return libcrypto().EVP_EncodeBlock(to, from, length);
}
unsigned char* SHA256(const unsigned char* data, size_t length, unsigned char* digest) {
  return libcrypto().SHA256(data, length, digest);
}

}  // extern "C"
