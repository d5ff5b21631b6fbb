/*
 * Starts a child with fork and execve and follows it through pipes. A reader thread gathers both
 * output streams, so the child cannot stall on a full pipe while a test is busy elsewhere, and
 * callers wait on a condition variable for text or for the end of output. A third pipe tells the
 * parent whether exec worked. Ending goes through one routine that kills if needed, reaps and
 * joins the thread; destruction, move assignment and kill all use it.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace quarn::testsupport {

// Kept on the heap so that the reader thread's pointer to it survives a move of the owning
// Process. The mutex guards out, err and eof; pid, reaped and status are used without it, so calls
// that wait for or kill the child must not overlap.
struct Process::State {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  int out_fd = -1, err_fd = -1;
  std::thread reader;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool eof = false;  // both pipes closed

  // Collects both pipes until the child has closed them.
  void read() {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A closed stream is set to -1 below, which poll skips, so the other one can still be
        // read.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and read errors both close the stream; the loop ends when neither is left.
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mu);
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
        cv.notify_all();
      }
    }
    std::lock_guard lock(mu);
    eof = true;
    cv.notify_all();
  }

  // Non-blocking check; true once the child has been reaped.
  bool poll() {
    // Once reaped, the pid may be given to another process, so it must not be waited for or
    // signalled again.
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      status = st;
    }
    return reaped;
  }

  int exitCode() const {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  // May be called repeatedly: a reaped child is not signalled and a joined thread is not joined
  // again. The join returns only when the pipes have closed, so a grandchild still holding them
  // delays it.
  void finish() {
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
      reaped = true;
      status = st;
    }
    if (reader.joinable()) reader.join();
  }
};

Result<Process> Process::Start(const ProcessOptions& options) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_store;
  argv_store.push_back(options.program);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<std::string> env_store;
  if (options.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto key = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [k, v] : options.env)
        if (k == key) replaced = true;
      // Leaving out replaced variables keeps a name from appearing twice, as the new values are
      // added below.
      if (!replaced) env_store.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // Pointers are taken only when both stores are complete, because growing a vector moves its
  // strings and would leave them dangling.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // All ends are close-on-exec; in the child, dup2 makes copies on 1 and 2 without that flag, so
  // only those survive exec.
  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  // Reports a failed exec back to the parent; closed by a successful one.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]}) ::close(fd);
    return Fail(fmt::format("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  // The parent's write end is closed by now, so this returns 0 once exec closes the child's copy,
  // or the errno the child wrote. Left open, it would block for ever.
  while ((n = ::read(exec_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
  ::close(exec_pipe[0]);

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->out_fd = out_pipe[0];
  state->err_fd = err_pipe[0];
  // The child is already on its way out, so finish only has to reap it. No reader thread exists
  // yet to close the pipes, hence the closes here.
  if (n > 0) {
    state->finish();
    ::close(state->out_fd);
    ::close(state->err_fd);
    return Fail(fmt::format("exec {}: {}", options.program, std::strerror(child_errno)));
  }
  State* s = state.get();
  state->reader = std::thread([s] { s->read(); });
  return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Must come before the old state is replaced: destroying a std::thread that is still joinable
    // ends the program.
    if (state_) state_->finish();
    state_ = std::move(o.state_);
  }
  return *this;
}
Process::~Process() {
  if (state_) state_->finish();
}

int Process::pid() const { return state_->pid; }

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state_->poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes close when the child (and anything it left running) is gone.
  {
    std::unique_lock lock(state_->mu);
    // Allows up to a second past the deadline for the last output. If something the child left
    // running keeps the pipes open, the exit code is returned anyway.
    state_->cv.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return state_->eof; });
  }
  return state_->exitCode();
}

void Process::kill() { state_->finish(); }

std::string Process::out() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string Process::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool Process::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // The end of output also wakes the wait, so the text is looked for once more: it counts if it
  // came in the last bytes, and a child that ended without it gives false at once.
  return state_->cv.wait_for(lock, limit, [&] { return state_->out.find(text) != std::string::npos || state_->eof; }) &&
         state_->out.find(text) != std::string::npos;
}

std::string QuarnBinaryPath() {
  // A variable that is set but empty counts as unset.
  if (const char* bin = std::getenv("QUARN_BINARY"); bin != nullptr && *bin != '\0')
    return std::filesystem::absolute(bin).string();
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "cmd" / "quarn" / "quarn").string();
}

}  // namespace quarn::testsupport
