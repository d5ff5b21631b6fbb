// Child processes for process-level tests: start a program with chosen
// arguments and environment, capture what it writes to standard output and
// standard error, wait for it with a time limit, and kill it. A Process
// that is destroyed while its child still runs kills and reaps the child.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::testsupport {

struct ProcessOptions {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // arguments after the program name
  // The child's environment. Nothing of the parent's is passed unless
  // inherit_env is set; `env` entries then replace or add to it.
  std::vector<std::pair<std::string, std::string>> env;
  bool inherit_env = false;
  std::string cwd;  // working directory; "" keeps the parent's
};

class Process {
 public:
  // Starts the child. Fails when it cannot be started (fork, pipe or exec).
  [[nodiscard]] static Result<Process> Start(const ProcessOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  int pid() const;

  // Waits until the child ends or `limit` passes. Returns its exit status,
  // or 128 + the signal number when a signal ended it; nullopt on time-out.
  // Output is collected to the end once the child has ended.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit);

  // Sends SIGKILL (if the child still runs) and reaps it.
  void kill();

  // Everything captured so far.
  std::string out() const;
  std::string err() const;

  // Waits until standard output holds `text` or `limit` passes (or the
  // child ends without writing it); true when it appeared.
  [[nodiscard]] bool waitForOutput(std::string_view text, std::chrono::milliseconds limit);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The quarn binary to test: the one QUARN_BINARY names, made absolute, or
// else the one built beside a test executable of build/tests/
// (build/cmd/quarn/quarn).
std::string QuarnBinaryPath();

}  // namespace quarn::testsupport
