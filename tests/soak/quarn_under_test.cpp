/*
 * Runs the quarn binary as a child process in a temporary directory and measures it through /proc.
 * Start writes the configuration, launches the process and hands back an object that owns the
 * process, the directory and the fallback server. The figures are read afresh from the kernel on
 * each call, while records() parses the captured standard output again. The pid, output and figure
 * methods need the process that Start leaves in place, and the destructor ends it.
 */
#include "tests/soak/quarn_under_test.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/platform/json/reader.h"
#include "tests/support/net.h"

namespace quarn::soak {

using namespace std::chrono_literals;

namespace {

// The endpoint keys of the configuration.
constexpr const char* kEndpointKeys[] = {"google",    "bing",      "duckduckgo",  "duckduckgo_lite", "brave",
                                         "brave_api", "qwant_api", "qwant_lite",  "arxiv",           "crossref",
                                         "github",    "reddit",    "youtube_api", "youtube",         "favicon"};

std::string TomlString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string QuarnBinary() {
  // An empty QUARN_BINARY counts as unset. The path is made absolute because the child starts in
  // another working directory, where a relative one would not resolve.
  if (const char* bin = std::getenv("QUARN_BINARY"); bin != nullptr && *bin != '\0')
    return std::filesystem::absolute(bin).string();
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // build/tests/soak/<test> -> build/cmd/quarn/quarn
  return (self.parent_path().parent_path().parent_path() / "cmd" / "quarn" / "quarn").string();
}

Result<ProcessFigures> ReadProcessFigures(pid_t pid) {
  ProcessFigures f;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  if (!status) return Fail(fmt::format("no /proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // Matches the key at the start of the line only; strtoull then skips the padding and stops at
    // the unit, so "VmRSS:    2048 kB" gives 2048.
    auto value = [&](std::string_view key) -> std::optional<std::size_t> {
      if (line.rfind(key, 0) != 0) return std::nullopt;
      return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    };
    if (auto v = value("VmHWM:")) f.peak_rss_kib = *v;
    if (auto v = value("VmRSS:")) f.rss_kib = *v;
    if (auto v = value("Threads:")) f.threads = *v;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.fds;
  if (ec) return Fail(fmt::format("/proc/{}/fd: {}", pid, ec.message()));
  return f;
}

Result<SocketFigures> ReadSocketFigures(pid_t pid, std::uint16_t served_port) {
  // The kernel's TCP tables list the sockets of the whole network namespace, so the inodes behind
  // the process's own descriptors are gathered first to pick out its rows.
  std::set<std::string> inodes;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(it->path(), lec).string();
    // Strips the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, so 5 are kept, "12345".
    if (!lec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  if (ec) return Fail(fmt::format("/proc/{}/fd: {}", pid, ec.message()));
  SocketFigures f;
  // Lines: "sl local rem st queues timers retransmits uid timeout inode ...",
  // addresses as hex "ADDR:PORT", the state in hex (0A listening).
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timers, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timers >> retransmits >> uid >> timeout >> inode;
      if (!inodes.contains(inode)) continue;
      auto colon = local.rfind(':');
      // The port is the hex after the last colon: "0100007F:1F90" gives 8080.
      auto port = static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
      // The state is tested before the port, since the listening socket has the served port too
      // and would otherwise count as a served connection.
      if (state == "0A") {
        ++f.listening;
      } else if (port == served_port) {
        ++f.served;
      } else {
        ++f.outgoing;
      }
    }
  }
  return f;
}

Result<void> ResetPeakRSS(pid_t pid) {
  std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
  clear << "5";
  // The stream buffers the write, so a refusal by the kernel shows in the stream state only after
  // the flush.
  clear.flush();
  if (!clear) return Fail(fmt::format("cannot reset the peak of {}", pid));
  return {};
}

Result<std::unique_ptr<QuarnUnderTest>> QuarnUnderTest::Start(QuarnSettings settings) {
  std::unique_ptr<QuarnUnderTest> q(new QuarnUnderTest());
  q->sink_.fallback(testsupport::FakeResponse::Text(404, "no fixture here"));

  char tmpl[] = "/tmp/quarn-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
  q->dir_ = tmpl;

  // Keeps a rate_limit table the case has set; the large allowance goes in only when there is
  // none.
  settings.tables.try_emplace("rate_limit", "requests = 1000000000\n");
  std::string last_error;
  // The free port may be taken between probing and binding: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = testsupport::FreePort();
    if (!port) return std::unexpected(port.error());
    q->port_ = *port;

    std::string toml =
        fmt::format("[server]\nport = {}\nhttp_timeout = {}\n", q->port_, TomlString(settings.http_timeout));
    toml += "[engines]\nlocal_ported = [";
    for (std::size_t i = 0; i < settings.local_engines.size(); ++i)
      toml += (i ? ", " : "") + TomlString(settings.local_engines[i]);
    toml += "]\n[endpoints]\n";
    for (const char* key : kEndpointKeys) {
      auto it = settings.endpoints.find(key);
      toml +=
          fmt::format("{} = {}\n", key, TomlString(it != settings.endpoints.end() ? it->second : q->sink_.origin()));
    }
    auto wiki = settings.endpoints.find("wikipedia");
    // The braces of {lang} reach the file unchanged because they are in an argument, not in the
    // format string.
    toml += fmt::format("wikipedia = {}\n",
                        TomlString((wiki != settings.endpoints.end() ? wiki->second : q->sink_.origin()) + "/{lang}"));
    // Each body must end in a newline, or the next table header would land on its last line.
    for (const auto& [name, body] : settings.tables) toml += fmt::format("[{}]\n{}", name, body);
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the process starts. A retry overwrites it with the new port.
    std::ofstream(q->dir_ / "config.toml") << toml;

    testsupport::ProcessOptions o;
    o.program = QuarnBinary();
    o.cwd = q->dir_.string();
    // Sanitizer settings of the test run reach a sanitized binary too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) o.env.emplace_back(name, v);
    auto p = testsupport::Process::Start(o);
    if (!p) return std::unexpected(p.error());
    q->proc_.emplace(std::move(*p));
    // Both waits must succeed: the log line first, then the listener check for this pid and port.
    // Otherwise the attempt is given up and another port is tried.
    if (q->proc_->waitForOutput("quarn starting", 20s) &&
        testsupport::WaitForOwnListener(q->proc_->pid(), q->port_, 10s))
      return q;
    // The output is copied before the process object is reset, so the final error can show what
    // the last attempt printed.
    last_error = q->proc_->out() + q->proc_->err();
    q->proc_->kill();
    q->proc_.reset();
  }
  return Fail("quarn did not start: " + last_error);
}

QuarnUnderTest::~QuarnUnderTest() {
  // The process is killed before its working directory is removed. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  if (proc_) proc_->kill();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

pid_t QuarnUnderTest::pid() const { return proc_->pid(); }

Result<SocketFigures> QuarnUnderTest::waitForServedConnections(std::size_t limit,
                                                               std::chrono::milliseconds within) const {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto f = sockets();
    // The figures are read before the deadline is tested, so even a zero wait gives one reading.
    // Running out of time is not an error: the result may still be above the limit, and the caller
    // has to check it.
    if (!f || f->served <= limit || std::chrono::steady_clock::now() >= end) return f;
    std::this_thread::sleep_for(100ms);
  }
}

// A zero wait only polls: no value means the process has not ended yet.
bool QuarnUnderTest::running() { return !proc_->wait(0ms).has_value(); }

std::vector<json::Value> QuarnUnderTest::records() const {
  std::vector<json::Value> out;
  std::istringstream in(proc_->out());
  std::string line;
  while (std::getline(in, line)) {
    // Lines that do not parse as a JSON object are skipped, so plain text in the output does no
    // harm.
    auto v = json::Parse(line);
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

// The match is on the whole message, not a part of it. Each call parses all output so far, so
// polling gets dearer as the log grows.
std::size_t QuarnUnderTest::countRecords(std::string_view msg) const {
  std::size_t n = 0;
  for (const auto& r : records())
    if (const auto* m = r.find("msg"); m && m->if_string() && *m->if_string() == msg) ++n;
  return n;
}

}  // namespace quarn::soak
