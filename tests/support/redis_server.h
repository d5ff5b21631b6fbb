// A real redis-server (Debian's /usr/bin/redis-server, which speaks the
// Valkey protocol) for tests: started on a free loopback port with no
// persistence, waited for until it answers, and stopped by its process id
// when the object goes away. It can be stopped and started again on the
// same port, and paused (SIGSTOP) to play a server that accepts connections
// but never answers.
//
// The server is started from the calling thread and is killed if that
// thread ends first, so create it on the test's main thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::testsupport {

struct RedisServerOptions {
  std::string password;                 // --requirepass when not empty
  std::vector<std::string> extra_args;  // more "--name value" arguments
};

// One reply of the small blocking client below: the RESP type byte
// ('+', '-', ':', '$', or '_' for a nil bulk) and its text.
struct RedisReply {
  char type = '_';
  std::string text;
};

// Sends one command to the server on 127.0.0.1:`port` over a fresh
// blocking connection (AUTH and SELECT first when given) and reads one
// non-array reply; at most 5 s.
[[nodiscard]] Result<RedisReply> RedisCall(int port, const std::vector<std::string>& args,
                                           const std::string& password = "", int db = 0);

class RedisServer {
 public:
  // Starts a server and waits (at most 10 s) until it answers PING.
  [[nodiscard]] static Result<std::unique_ptr<RedisServer>> Start(RedisServerOptions options = {});

  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Ends the server (SIGTERM, then SIGKILL after 5 s) and reaps it.
  [[nodiscard]] Result<void> Stop();
  // Starts it again on the same port with the same options and waits until
  // it answers. The data of the earlier run is gone.
  [[nodiscard]] Result<void> Restart();
  // Freezes the process (SIGSTOP) / lets it go on (SIGCONT).
  [[nodiscard]] Result<void> Pause();
  [[nodiscard]] Result<void> Resume();

  // Sends one command over a fresh blocking connection (authenticated when
  // the server has a password, in database `db`) and reads one non-array
  // reply; at most 5 s.
  [[nodiscard]] Result<RedisReply> Call(const std::vector<std::string>& args, int db = 0) const;

 private:
  RedisServer(RedisServerOptions options, int port) : options_(std::move(options)), port_(port) {}
  Result<void> spawn();
  Result<void> waitReady();
  std::string logTail() const;

  RedisServerOptions options_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
  std::string log_path_;
};

}  // namespace quarn::testsupport
