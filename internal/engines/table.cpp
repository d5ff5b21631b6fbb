/*
 * Scans the table in order; a returned row lives as long as the program.
 */
#include "internal/engines/table.h"

namespace quarn::engines {

const EngineDescriptor* FindEngine(std::string_view name) {
  for (const auto& e : kEngines)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace quarn::engines
