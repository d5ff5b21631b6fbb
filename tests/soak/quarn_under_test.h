// The real quarn binary for soak cases: started with a configuration file
// written into a fresh directory, every outside address pointed at a
// loopback fake (a sink answering 404 unless the case names its own), and
// watched from outside through /proc: peak and current resident memory,
// open descriptors. Its JSON log lines can be read back as records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json/value.h"
#include "tests/support/fake_server.h"
#include "tests/support/process.h"

namespace quarn::soak {

struct QuarnSettings {
  std::string http_timeout = "2s";
  // [engines] local_ported.
  std::vector<std::string> local_engines = {"wikipedia"};
  // [endpoints] key -> base address; every key not named goes to the sink.
  std::map<std::string, std::string> endpoints;
  // Further TOML tables by name, their bodies as TOML text. [rate_limit]
  // defaults to an allowance no soak load reaches, since every soak client
  // shares one loopback address unless the case says otherwise.
  std::map<std::string, std::string> tables;
};

// Memory and descriptors of a running process, from /proc/<pid>.
struct ProcessFigures {
  std::size_t peak_rss_kib = 0;  // VmHWM
  std::size_t rss_kib = 0;       // VmRSS
  std::size_t fds = 0;           // entries of /proc/<pid>/fd
  std::size_t threads = 0;
};

[[nodiscard]] Result<ProcessFigures> ReadProcessFigures(pid_t pid);

// The TCP sockets of a process, from /proc/<pid>/fd and /proc/net/tcp{,6}.
struct SocketFigures {
  std::size_t listening = 0;
  std::size_t served = 0;    // connections whose local port is the served port
  std::size_t outgoing = 0;  // every other connection (engines, cache)
};
[[nodiscard]] Result<SocketFigures> ReadSocketFigures(pid_t pid, std::uint16_t served_port);
// Resets the peak resident size (VmHWM) of `pid` to its current size.
[[nodiscard]] Result<void> ResetPeakRSS(pid_t pid);

class QuarnUnderTest {
 public:
  // Writes the configuration, starts the binary (QUARN_BINARY, or the one
  // built beside the test) and waits until it serves.
  [[nodiscard]] static Result<std::unique_ptr<QuarnUnderTest>> Start(QuarnSettings settings);
  ~QuarnUnderTest();

  std::uint16_t port() const { return port_; }
  pid_t pid() const;
  // False once the process has ended (crashed, or killed).
  bool running();
  [[nodiscard]] Result<ProcessFigures> figures() const { return ReadProcessFigures(pid()); }
  [[nodiscard]] Result<SocketFigures> sockets() const { return ReadSocketFigures(pid(), port_); }
  // Waits until the process holds at most `limit` client connections or
  // `within` passes; returns the last figures read.
  [[nodiscard]] Result<SocketFigures> waitForServedConnections(std::size_t limit,
                                                               std::chrono::milliseconds within) const;

  // Every line of standard output that is a JSON object, in order.
  std::vector<json::Value> records() const;
  // Records whose "msg" is `msg`.
  std::size_t countRecords(std::string_view msg) const;
  std::string out() const { return proc_->out(); }
  std::string err() const { return proc_->err(); }

 private:
  QuarnUnderTest() = default;
  testsupport::FakeServer sink_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<testsupport::Process> proc_;
};

// The path of the quarn binary under test.
std::string QuarnBinary();

}  // namespace quarn::soak
