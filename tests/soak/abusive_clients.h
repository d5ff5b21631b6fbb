// Clients that hold the server's connections without using them the way a
// well-made client does: some connect and send nothing, some trickle a
// request one header byte per second, some pipeline many requests and
// never read an answer (with a tiny receive buffer, so the server's writes
// back up at once). One thread drives them all and notes when the server
// closes each one. Destroying the set closes every socket that is left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::soak {

struct AbusePlan {
  std::uint16_t port = 0;
  int idle = 0;
  int trickle = 0;
  int pipeline = 0;
  // Sent one byte per second by each trickling client (never completed
  // within the test: a header block that is a few hundred bytes long).
  std::string trickle_request;
  // Sent `pipeline_depth` times at once by each pipelining client.
  std::string pipeline_request;
  int pipeline_depth = 100;
};

struct AbuseCounts {
  int opened = 0;
  int closed_by_server = 0;
};

class AbusiveClients {
 public:
  // Opens every connection (failing if one cannot be opened) and starts
  // the driving thread.
  [[nodiscard]] static Result<std::unique_ptr<AbusiveClients>> Start(const AbusePlan& plan);
  ~AbusiveClients();

  AbuseCounts idle() const { return counts(Kind::Idle); }
  AbuseCounts trickle() const { return counts(Kind::Trickle); }
  AbuseCounts pipeline() const { return counts(Kind::Pipeline); }

  // Closes every client socket that is still open and stops the thread.
  void closeAll();

 private:
  enum class Kind { Idle, Trickle, Pipeline };
  struct Client {
    int fd = -1;
    Kind kind = Kind::Idle;
    std::size_t next_byte = 0;
    bool closed_by_server = false;
  };

  AbusiveClients() = default;
  void run();
  AbuseCounts counts(Kind kind) const;

  AbusePlan plan_;
  mutable std::mutex mu_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarn::soak
