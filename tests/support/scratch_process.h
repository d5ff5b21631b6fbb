// A server process of the tests that runs in a scratch directory of its
// own and listens on one loopback port: the base of the real quarn binary
// and of the nginx load balancer. The derived class stops the process in
// its destructor; the directory then goes with everything in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "internal/platform/error.h"
#include "tests/support/process.h"

namespace quarn::testsupport {

// A fresh directory /tmp/<prefix>XXXXXX.
[[nodiscard]] Result<std::filesystem::path> MakeScratchDir(std::string_view prefix);

class ScratchProcess {
 public:
  ScratchProcess(const ScratchProcess&) = delete;
  ScratchProcess& operator=(const ScratchProcess&) = delete;

  Process& process() { return process_; }
  std::uint16_t port() const { return port_; }

 protected:
  ScratchProcess(std::filesystem::path dir, Process process, std::uint16_t port)
      : dir_(std::move(dir)), process_(std::move(process)), port_(port) {}
  // Removes the directory, unless keepDir() was called.
  ~ScratchProcess();

  const std::filesystem::path& dir() const { return dir_; }
  // Leaves the directory in place when the object goes.
  void keepDir() { dir_.clear(); }

 private:
  std::filesystem::path dir_;
  Process process_;
  std::uint16_t port_;
};

}  // namespace quarn::testsupport
