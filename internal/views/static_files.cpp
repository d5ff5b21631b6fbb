/*
 * Builds the static tree from the embedded files under "static/", copying the paths but only
 * viewing the bytes.
 */
#include "internal/views/static_files.h"

#include "internal/views/embedded_files.h"

namespace quarn::views {

std::vector<EmbeddedEntry> StaticFS() {
  std::vector<EmbeddedEntry> tree;
  for (const auto& f : embedded::Files()) {
    if (f.path.starts_with("static/")) tree.emplace_back(std::string(f.path), f.data);
  }
  return tree;
}

}  // namespace quarn::views
