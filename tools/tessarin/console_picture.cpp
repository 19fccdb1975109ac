#include "console_picture.h"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <mutex>

#include "on_demand_libraries.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSARIN_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARIN_LEAK_CHECKED 1
#endif
#endif

#ifdef TESSARIN_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>

// Graphviz and the font library it asks keep caches they never free (fonts
// found, text measured), which the leak checker of a sanitizer build would
// report at every exit of a program that drew a picture. Only allocations
// made inside those two libraries are let go.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgvc.so\nleak:libfontconfig.so\n";
}
#endif

namespace tessarin::tools {
namespace {

// Graphviz's library is not safe to call from two threads at once.
std::mutex& graphviz_mutex() {
  static std::mutex mutex;
  return mutex;
}

// What Graphviz last complained of while the mutex is held; its handler is
// process-wide and takes no context.
std::string& graphviz_errors() {
  static std::string errors;
  return errors;
}

// One Graphviz context for the process, never freed: Graphviz's text layout
// keeps what it learnt of fonts in its own static memory beyond a context,
// and freeing a context leaves that pointing at freed names.
GVC_t* graphviz_context() {
  static GVC_t* const context = gvContext();
  return context;
}

int keep_error(char* message) {
  std::string& errors = graphviz_errors();
  // A few lines are enough to say what went wrong.
  if (errors.size() < 1024) {
    errors += message;
  }
  return 0;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The graph attributes that cap the layout's passes: network simplex
// iterations per node (ranking, then placement) and the crossing
// minimisation's scale. Graphs of the sizes allowed are drawn as well with
// them as without; a graph built to be hard stops early.
struct Attribute {
  char name[16];
  char value[8];
};
constexpr Attribute kCaps[] = {{"nslimit", "4"}, {"nslimit1", "4"}, {"mclimit", "0.5"}};

}  // namespace

Status render_svg(const std::string& dot, const PictureLimits& limits, std::string* out) {
  if (out == nullptr) {
    return Status::invalid_argument("null output");
  }
  if (dot.size() > limits.max_dot_bytes) {
    return Status::invalid_argument("the picture's graph is " + std::to_string(dot.size()) +
                                    " bytes, more than the " +
                                    std::to_string(limits.max_dot_bytes) + " drawn");
  }
  if (Status loaded = load_graphviz(); !loaded.is_ok()) {
    return loaded;
  }
  const std::lock_guard lock(graphviz_mutex());
  graphviz_errors().clear();
  agseterrf(keep_error);
  agseterr(AGERR);  // warnings are not failures

  Agraph_t* graph = agmemread(dot.c_str());
  if (graph == nullptr) {
    return Status::invalid_argument("the picture's graph does not read: " +
                                    trimmed(graphviz_errors()));
  }
  const auto nodes = static_cast<std::size_t>(agnnodes(graph));
  const auto edges = static_cast<std::size_t>(agnedges(graph));
  if (nodes > limits.max_nodes || edges > limits.max_edges) {
    agclose(graph);
    return Status::invalid_argument("the picture has " + std::to_string(nodes) + " entities and " +
                                    std::to_string(edges) + " statements, more than the " +
                                    std::to_string(limits.max_nodes) + " and " +
                                    std::to_string(limits.max_edges) + " drawn");
  }
  for (const Attribute& cap : kCaps) {
    Attribute copy = cap;  // Graphviz takes the names as writable text
    char empty[1] = "";
    agsafeset(graph, copy.name, copy.value, empty);
  }

  GVC_t* const context = graphviz_context();
  Status status;
  if (context == nullptr) {
    status = Status::io_error("Graphviz could not start");
  } else if (gvLayout(context, graph, "dot") != 0) {
    status =
        Status::io_error("Graphviz could not lay out the picture: " + trimmed(graphviz_errors()));
  } else {
    char* data = nullptr;
    unsigned int length = 0;
    if (gvRenderData(context, graph, "svg", &data, &length) != 0 || data == nullptr) {
      status =
          Status::io_error("Graphviz could not draw the picture: " + trimmed(graphviz_errors()));
    } else {
      out->assign(data, length);
    }
    gvFreeRenderData(data);
    gvFreeLayout(context, graph);
  }
  agclose(graph);
  return status;
}

}  // namespace tessarin::tools
