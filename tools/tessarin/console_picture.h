// The evidence picture of the web console: a Graphviz graph (render_dot in
// render.h) laid out and drawn as SVG in the server process by Graphviz's
// library, without starting a program.
//
// Graphviz's library keeps global state (its error handler, its memory for
// names), so drawings are serialised: one at a time in the process. A layout
// cannot be interrupted once begun; its time is bounded by refusing graphs
// beyond the limits below before any layout, and by capping the iterations
// of the layout's ranking and crossing passes.

#ifndef TESSARIN_TOOLS_CONSOLE_PICTURE_H_
#define TESSARIN_TOOLS_CONSOLE_PICTURE_H_

#include <cstddef>
#include <string>

#include "tessarin/status.h"

namespace tessarin::tools {

struct PictureLimits {
  std::size_t max_dot_bytes = std::size_t{1} << 20;  // the graph's text
  std::size_t max_nodes = 300;                       // entities drawn, the legend's too
  std::size_t max_edges = 600;                       // statements drawn, the legend's too
};

// Lays out `dot` with Graphviz's "dot" layout and writes the drawing as an
// SVG document to `*out`. Returns invalid_argument naming the count and the
// limit for a graph beyond `limits`, or with Graphviz's message for text it
// cannot read, and io_error for a layout or drawing that fails; writes
// `*out` only on success.
[[nodiscard]] Status render_svg(const std::string& dot, const PictureLimits& limits,
                                std::string* out);

}  // namespace tessarin::tools

#endif  // TESSARIN_TOOLS_CONSOLE_PICTURE_H_
