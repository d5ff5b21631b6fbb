/*
 * Sends HTTP requests to a port from one thread per connection and sums up the answers. The
 * constructor starts the threads, and each counts into a report of its own that is merged under
 * the mutex as the thread ends, so the result is complete only once wait() has joined them. A
 * request ends as either served or failed, which keeps requests equal to the sum of the two.
 */
#include "tests/soak/load.h"

#include <fmt/format.h>

#include <optional>

namespace quarn::soak {

using Clock = std::chrono::steady_clock;

// Each extra header must end in its own CRLF, because the final CRLF here is the blank line that
// closes the header block.
std::string Get(std::string_view target, std::string_view extra_headers) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: quarn.test\r\n{}\r\n", target, extra_headers);
}

Load::Load(LoadPlan plan) : plan_(std::move(plan)) {
  for (int c = 0; c < plan_.connections; ++c) threads_.emplace_back([this, c] { run(c); });
}

Load::~Load() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

LoadReport Load::wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  return report_;
}

void Load::run(int c) {
  LoadReport mine;
  const auto end = Clock::now() + plan_.duration;
  std::optional<testsupport::Conn> conn;
  // Dropping the connection keeps a late answer to this request from being read as the answer to
  // the next, which dials anew.
  auto fail = [&](std::string why) {
    ++mine.failed;
    if (mine.failures.size() < 5) mine.failures.push_back(std::move(why));
    conn.reset();
  };
  for (std::size_t i = 0; i < plan_.max_requests_per_connection && !stop_ && Clock::now() < end; ++i) {
    const std::string request = plan_.request(c, i);
    ++mine.requests;
    // Taken before any dial, so the first request on a new connection includes the connect time.
    const auto start = Clock::now();
    if (!conn) {
      auto dialed = testsupport::Conn::Dial(plan_.port, plan_.answer_limit);
      if (!dialed) {
        fail("dial: " + dialed.error().message());
        continue;
      }
      conn.emplace(std::move(*dialed));
    }
    if (auto sent = conn->send(request); !sent) {
      fail("send: " + sent.error().message());
      continue;
    }
    auto resp = conn->readResponse(plan_.answer_limit);
    if (!resp) {
      fail("read: " + resp.error().message());
      continue;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!plan_.ok(*resp)) {
      fail(fmt::format("status {}: {}", resp->status, resp->body.substr(0, 300)));
      continue;
    }
    ++mine.served;
    mine.latencies.add(ms);
    if (auto connection = resp->header("Connection"); connection && *connection == "close") conn.reset();
  }
  std::lock_guard lock(mu_);
  report_.requests += mine.requests;
  report_.served += mine.served;
  report_.failed += mine.failed;
  report_.latencies.merge(mine.latencies);
  for (auto& f : mine.failures)
    if (report_.failures.size() < 10) report_.failures.push_back(std::move(f));
}

LoadReport RunLoad(LoadPlan plan) {
  Load load(std::move(plan));
  return load.wait();
}

}  // namespace quarn::soak
