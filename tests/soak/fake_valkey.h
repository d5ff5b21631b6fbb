// A stand-in Valkey server that misbehaves on purpose: it answers PING
// with PONG (so the service's start-up check passes and the cache comes up
// enabled), and every other command according to its mode: bytes that are
// not the protocol, a reply that announces a value far over any sane size,
// half a reply followed by silence, or nothing at all. It listens on
// 127.0.0.1 on a free port and runs in its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/platform/error.h"

namespace quarn::soak {

enum class ValkeyMisbehavior {
  NotProtocol,  // "\x01\x02 hello there" and a line end
  HugeValue,    // "$4000000000" and a line end, then silence
  HalfReply,    // "$100" and 10 bytes of the value, then silence
  Silence,      // read the command, never answer
};

class FakeValkey {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakeValkey>> Start();
  ~FakeValkey();

  void setMode(ValkeyMisbehavior m) { mode_ = static_cast<int>(m); }
  std::uint16_t port() const { return port_; }
  std::string address() const;
  // Commands read other than PING.
  std::size_t commands() const { return commands_; }

 private:
  FakeValkey() = default;
  void run();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> mode_{0};
  std::atomic<std::size_t> commands_{0};
  std::thread thread_;
};

}  // namespace quarn::soak
