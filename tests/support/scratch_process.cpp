/*
 * Creates and removes the directory a test server runs in.
 */
#include "tests/support/scratch_process.h"

#include <stdlib.h>

#include <string>

namespace quarn::testsupport {

Result<std::filesystem::path> MakeScratchDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X's inside tmpl itself, so afterwards tmpl holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail("mkdtemp failed");
  return std::filesystem::path(tmpl);
}

ScratchProcess::~ScratchProcess() {
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace quarn::testsupport
