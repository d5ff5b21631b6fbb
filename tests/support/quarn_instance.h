// The real quarn binary for process tests: its configuration written into
// a fresh directory, started there, and waited for until it has logged its
// start and listens on its port. Destroying the instance kills the process
// and removes the directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "tests/support/process.h"
#include "tests/support/scratch_process.h"

namespace quarn::testsupport {

// An [endpoints] table that sends every outside address to `origin`
// (Wikipedia's with its "{lang}" path part).
std::string EndpointsAt(std::string_view origin);

class QuarnInstance : public ScratchProcess {
 public:
  // Writes `toml` as config.toml into a fresh directory, starts quarn in it
  // and waits up to `limit` for its start line and for `port` to listen.
  // `env` is the whole environment of the process.
  [[nodiscard]] static Result<std::unique_ptr<QuarnInstance>> Start(
      const std::string& toml, std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10),
      std::vector<std::pair<std::string, std::string>> env = {});

  ~QuarnInstance();

 private:
  using ScratchProcess::ScratchProcess;
};

}  // namespace quarn::testsupport
