// A normal load for soak cases: a few client threads, each on its own
// kept-alive loopback connection, sending requests one after another for a
// fixed time (and at most a fixed count) and timing every answer. It runs
// in the background beside whatever misbehaviour the case stages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/figures.h"
#include "tests/support/net.h"

namespace quarn::soak {

struct LoadPlan {
  std::uint16_t port = 0;
  int connections = 4;
  std::chrono::milliseconds duration{3000};
  // Bound on the requests of one connection, whatever the duration.
  std::size_t max_requests_per_connection = 100000;
  // The raw request number `i` of connection `c`; it must keep the
  // connection alive unless it asks for a close.
  std::function<std::string(int c, std::size_t i)> request;
  // True for an answer that counts as served.
  std::function<bool(const testsupport::HTTPResponse&)> ok;
  // Longest wait for one answer.
  std::chrono::milliseconds answer_limit{15000};
};

struct LoadReport {
  std::size_t requests = 0;
  std::size_t served = 0;
  std::size_t failed = 0;
  Latencies latencies;                // of served requests
  std::vector<std::string> failures;  // the first few, for the test message
};

class Load {
 public:
  // Starts the client threads at once.
  explicit Load(LoadPlan plan);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Asks the threads to finish after their current request.
  void stop() { stop_ = true; }
  // Waits for the threads and returns the merged report.
  LoadReport wait();

 private:
  void run(int c);
  LoadPlan plan_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  LoadReport report_;
  std::vector<std::thread> threads_;
};

// Runs a load to its end.
LoadReport RunLoad(LoadPlan plan);

// A GET of `target` on a kept-alive connection.
std::string Get(std::string_view target, std::string_view extra_headers = "");

}  // namespace quarn::soak
