// A real load balancer for tests: Debian's nginx, run in the foreground as
// the current user with its configuration, pid file, logs and temporary
// files in a fresh directory, listening on a free loopback port and
// spreading requests round-robin over the given backends. A backend that
// refuses or drops a connection is skipped and the request is retried on
// the next one, as an operator's configuration would do for GET requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "tests/support/process.h"
#include "tests/support/scratch_process.h"

namespace quarn::testsupport {

class LoadBalancer : public ScratchProcess {
 public:
  static constexpr const char* kNginx = "/usr/sbin/nginx";

  // Starts nginx in front of 127.0.0.1:`backends` and waits until it listens.
  [[nodiscard]] static Result<std::unique_ptr<LoadBalancer>> Start(const std::vector<std::uint16_t>& backends);
  ~LoadBalancer();

  // nginx's error log so far, for failure messages.
  std::string errorLog() const;

 private:
  using ScratchProcess::ScratchProcess;
};

}  // namespace quarn::testsupport
