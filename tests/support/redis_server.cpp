/*
 * Runs a redis-server child process and talks to it through a minimal blocking RESP client. Start
 * probes for a free port, spawn forks and executes the server, and waitReady polls it with PING
 * while watching for an early exit. `pid_` ties these together: it is positive only while there is
 * a child to signal and reap, and Stop, Pause and Resume look at it first. RedisCall needs no
 * server object and opens a new connection for each command.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarn::testsupport {
namespace {

constexpr const char* kRedisServer = "/usr/bin/redis-server";
using Clock = std::chrono::steady_clock;

// A port that was free a moment ago: bind port 0 on loopback and read it.
Result<int> freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The message is built before close, which may change errno.
    auto err = fmt::format("bind: {}", std::strerror(errno));
    ::close(fd);
    return Fail(err);
  }
  ::close(fd);
  // getsockname has filled in the port the kernel chose, in network byte order.
  return ntohs(addr.sin_port);
}

// Closes its descriptor when the scope ends, so each early return in RedisCall frees the socket. A
// negative value from a failed socket call is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Encodes a command as a RESP array of bulk strings: {"PING"} becomes *1\r\n$4\r\nPING\r\n.
// Lengths count bytes, so arguments may hold spaces or line breaks.
std::string encode(const std::vector<std::string>& args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) out += fmt::format("${}\r\n{}\r\n", a.size(), a);
  return out;
}

// Reads one non-array reply from `fd`, keeping extra bytes in `buf`.
Result<RedisReply> readReply(int fd, std::string& buf) {
  // Appends whatever one recv delivers, which may be part of a reply or several replies. A receive
  // timeout shows up as a negative count and so as an error.
  auto fill = [&]() -> Result<void> {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return Fail("connection closed");
    if (n < 0) return Fail(fmt::format("recv: {}", std::strerror(errno)));
    buf.append(chunk, static_cast<size_t>(n));
    return {};
  };
  size_t eol;
  while ((eol = buf.find("\r\n")) == std::string::npos) {
    if (auto r = fill(); !r) return std::unexpected(r.error());
  }
  RedisReply reply;
  reply.type = buf[0];
  // For ":42\r\n" `eol` is 3: the type is ':', the line is "42", and 5 bytes leave the buffer.
  std::string line = buf.substr(1, eol - 1);
  buf.erase(0, eol + 2);
  if (reply.type == '$') {
    long long n = std::atoll(line.c_str());
    // A bulk length of -1 is RESP's nil, reported as type '_' to keep it apart from an empty
    // string of length 0.
    if (n < 0) {
      reply.type = '_';
      return reply;
    }
    // The two extra bytes are the line end after the data: "$5" needs 7 more bytes before its text
    // can be taken.
    while (buf.size() < static_cast<size_t>(n) + 2) {
      if (auto r = fill(); !r) return std::unexpected(r.error());
    }
    reply.text = buf.substr(0, static_cast<size_t>(n));
    buf.erase(0, static_cast<size_t>(n) + 2);
    return reply;
  }
  if (reply.type != '+' && reply.type != '-' && reply.type != ':') {
    return Fail(fmt::format("unsupported reply type '{}'", reply.type));
  }
  reply.text = std::move(line);
  return reply;
}

}  // namespace

Result<std::unique_ptr<RedisServer>> RedisServer::Start(RedisServerOptions options) {
  std::string last_error;
  // The port may be taken between probing and binding; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = freeLoopbackPort();
    if (!port) return std::unexpected(port.error());
    // Each attempt has its own port and object. A failed one is destroyed at the end of the round,
    // which stops its process and deletes its log.
    std::unique_ptr<RedisServer> server(new RedisServer(options, *port));
    auto started = server->spawn();
    if (started) started = server->waitReady();
    if (started) return server;
    last_error = started.error().message();
  }
  return Fail(fmt::format("redis-server did not start: {}", last_error));
}

RedisServer::~RedisServer() {
  (void)Stop();
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

std::string RedisServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

Result<void> RedisServer::spawn() {
  // The log file is made once and kept across Restart, so the path stays the same for the life of
  // the object.
  if (log_path_.empty()) {
    char path[] = "/tmp/quarn-redis-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return Fail(fmt::format("mkstemp: {}", std::strerror(errno)));
    ::close(fd);
    log_path_ = path;
  }
  // The empty --save value turns snapshots off and --appendonly no the append-only file. Without
  // daemonizing, the forked child is the server itself, so its process id stays valid for signals
  // and waitpid.
  std::vector<std::string> args = {
      kRedisServer,  "--port", std::to_string(port_), "--bind",  "127.0.0.1", "--save", "", "--appendonly", "no",
      "--daemonize", "no",     "--logfile",           log_path_, "--dir",     "/tmp"};
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  for (const auto& a : options_.extra_args) args.push_back(a);
  // These pointers refer to the strings in `args`, which must not change from here on. The array
  // is built before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come; a changed
    // parent id reveals that and the child ends itself.
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execv(kRedisServer, argv.data());
    ::_exit(127);
  }
  // A failed exec is not seen here: the child exits with 127 and waitReady finds it gone.
  pid_ = pid;
  paused_ = false;
  return {};
}

Result<void> RedisServer::waitReady() {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string last = "no answer";
  while (Clock::now() < deadline) {
    int status = 0;
    // The status is printed raw, so exit code 127 appears as 32512 (127 * 256). The child is
    // reaped by this call, and clearing `pid_` keeps Stop from signalling an id that may be
    // reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail(fmt::format("redis-server exited (status {}): {}", status, logTail()));
    }
    auto r = Call({"PING"});
    if (r && r->type == '+' && r->text == "PONG") return {};
    // Keeps the latest error, or the text of a reply other than PONG, for the timeout message.
    last = r ? r->text : r.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)Stop();
  return Fail(fmt::format("redis-server on port {} not ready: {}; log: {}", port_, last, logTail()));
}

Result<void> RedisServer::Stop() {
  if (pid_ <= 0) return {};
  // A process stopped by SIGSTOP does not act on SIGTERM until it is continued, so without this a
  // paused server would sit out the full 5 s and be killed.
  if (paused_) ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as stopped.
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  paused_ = false;
  return {};
}

Result<void> RedisServer::Restart() {
  if (auto r = Stop(); !r) return r;
  // Right after a stop the port can be briefly refused for binding; retry.
  std::string last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // A failed spawn ends the restart at once; only a server that does not become ready is tried
    // again. waitReady leaves no child behind when it fails, so the next spawn cannot lose track
    // of one.
    if (auto r = spawn(); !r) return r;
    auto ready = waitReady();
    if (ready) return {};
    last = ready.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail(fmt::format("redis-server did not restart: {}", last));
}

Result<void> RedisServer::Pause() {
  if (pid_ <= 0) return Fail("redis-server is not running");
  if (::kill(pid_, SIGSTOP) != 0) return Fail(fmt::format("kill: {}", std::strerror(errno)));
  // Remembered for Stop, which must continue the process before ending it.
  paused_ = true;
  return {};
}

Result<void> RedisServer::Resume() {
  if (pid_ <= 0) return Fail("redis-server is not running");
  if (::kill(pid_, SIGCONT) != 0) return Fail(fmt::format("kill: {}", std::strerror(errno)));
  paused_ = false;
  return {};
}

Result<RedisReply> RedisServer::Call(const std::vector<std::string>& args, int db) const {
  return RedisCall(port_, args, options_.password, db);
}

Result<RedisReply> RedisCall(int port, const std::vector<std::string>& args, const std::string& password, int db) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  // The 5 s limit applies to each send and receive, not to the call as a whole.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(fmt::format("connect: {}", std::strerror(errno)));
  }
  // AUTH, SELECT and the command go out in one piece; replies come back in the same order and are
  // read one by one below.
  std::string out;
  if (!password.empty()) out += encode({"AUTH", password});
  if (db != 0) out += encode({"SELECT", std::to_string(db)});
  out += encode(args);
  for (size_t sent = 0; sent < out.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Fail(fmt::format("send: {}", std::strerror(errno)));
    sent += static_cast<size_t>(n);
  }
  // Shared by all reads on this connection, since one recv may already bring bytes of the next
  // reply.
  std::string buf;
  if (!password.empty()) {
    auto auth = readReply(fd.get(), buf);
    if (!auth) return auth;
    // A refused AUTH or SELECT comes back as an ordinary reply of type '-', so callers must check
    // the type as well as the Result.
    if (auth->type == '-') return auth;
  }
  if (db != 0) {
    auto selected = readReply(fd.get(), buf);
    if (!selected || selected->type == '-') return selected;
  }
  return readReply(fd.get(), buf);
}

std::string RedisServer::logTail() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Keeps the last 2000 bytes, where the reason for a failed start is most likely to be. A log
  // that cannot be opened gives an empty string.
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

}  // namespace quarn::testsupport
