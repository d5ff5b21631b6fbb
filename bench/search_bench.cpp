// What a search costs the real binary, end to end: quarn is started on
// pinned cores with five JSON engines pointed at loopback fakes that answer
// ten rows each after a fixed delay, and loaded with kept-alive clients that
// send JSON searches one after another. Two kinds of load:
//   - fanout: every query new, so every search asks the five engines;
//   - cache: one query over and over against a real redis-server, so every
//     search after the first is a cache hit (50 rows, about 23 KB of JSON).
// Per concurrency level it prints searches/s beside the Little's-law bound
// (concurrency / engine delay for the fan-out; for cache hits, which wait
// for nothing outside, the bound is the cores divided by the CPU per
// search), the CPU the binary used per search (user + system from
// /proc/<pid>/stat) and the cores it kept busy (CPU time over wall time:
// 2.00 on two cores means searches also waited for a core), p50, p99 and
// longest latency, engine requests per search (5.00 when nothing is sent
// twice), peak resident memory, failed and partial answers, connections
// opened to the engines during the level, and the machine's SYN
// retransmissions and listen-queue drops meanwhile.
//
// With --reference BINARY a second binary (say, a build of an older tree)
// is measured in the same run, level by level and in alternating rounds,
// and the ratio of the two is printed: on a shared machine only ratios
// measured side by side mean much.
//
//   search_bench [--binary PATH] [--reference PATH] [--cpus 11,12]
//                [--load-cpus 0-10] [--concurrency 16,64,256]
//                [--seconds 5] [--rounds 2] [--delay-ms 50]
//                [--modes fanout,cache]
#include <sched.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "internal/platform/log/log.h"
#include "tests/soak/quarn_under_test.h"
#include "tests/support/fake_server.h"
#include "tests/support/redis_server.h"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using bench::parseInts;
using bench::pinThisThread;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string binary;
  std::string reference;
  std::vector<int> cpus = {11, 12};
  std::vector<int> loadCpus;  // default 0-10
  std::vector<int> concurrency = {16, 64, 256};
  double seconds = 5;
  int rounds = 2;
  int delayMs = 50;
  std::vector<std::string> modes = {"fanout", "cache"};
};

std::vector<std::string> parseWords(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(part);
  return out;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--binary") o.binary = v;
    else if (k == "--reference") o.reference = v;
    else if (k == "--cpus") o.cpus = parseInts(v);
    else if (k == "--load-cpus") o.loadCpus = parseInts(v);
    else if (k == "--concurrency") o.concurrency = parseInts(v);
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--rounds") o.rounds = std::atoi(v.c_str());
    else if (k == "--delay-ms") o.delayMs = std::atoi(v.c_str());
    else if (k == "--modes") o.modes = parseWords(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (o.loadCpus.empty()) o.loadCpus = parseInts("0-10");
  if (o.binary.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    o.binary = (self.parent_path().parent_path() / "cmd" / "quarn" / "quarn").string();  // build/bench -> build/cmd
  }
  return o;
}

// Ten rows in each engine's own answer shape, distinct per engine.
std::string tenRows(const std::string& engine) {
  std::string rows;
  for (int i = 0; i < 10; ++i) {
    if (i) rows += ',';
    std::string url = fmt::format("https://{}{}.example/articles/{}/about-the-query?ref=search", engine, i, i);
    std::string title = fmt::format("{} result {} about the query, with a title of usual length", engine, i);
    std::string text = fmt::format(
        "A snippet of some length that {} found for the query, number {}, as engines give them: "
        "words about the subject, a date, a name \\u00e9 and a quote \\\"like this\\\".",
        engine, i);
    if (engine == "braveapi") {
      rows += fmt::format(R"({{"type":"search_result","title":"{}","url":"{}","description":"{}","language":"en"}})",
                          title, url, text);
    } else if (engine == "crossref") {
      rows += fmt::format(R"({{"type":"journal-article","title":["{}"],"URL":"{}","abstract":"{}","publisher":"P"}})",
                          title, url, text);
    } else if (engine == "github") {
      rows += fmt::format(
          R"({{"id":{},"full_name":"acme/tool{}","description":"{}","html_url":"{}","stargazers_count":12,"language":"C++","topics":["cli"],"owner":{{"login":"acme"}}}})",
          i, i, text, url);
    } else if (engine == "reddit") {
      rows += fmt::format(
          R"({{"kind":"t3","data":{{"title":"{}","url":"{}","permalink":"/r/p/comments/{}/x/","selftext":"{}","score":5,"subreddit":"p"}}}})",
          title, url, i, text);
    } else {  // qwant
      rows += fmt::format(R"({{"title":"{}","url":"{}","desc":"{}"}})", title, url, text);
    }
  }
  if (engine == "braveapi") return R"({"web":{"results":[)" + rows + "]}}";
  if (engine == "crossref") return R"({"status":"ok","message":{"items":[)" + rows + "]}}";
  if (engine == "github") return R"({"total_count":10,"items":[)" + rows + "]}";
  if (engine == "reddit") return R"({"kind":"Listing","data":{"children":[)" + rows + "]}}";
  return R"({"status":"success","data":{"result":{"items":{"mainline":[{"type":"web","items":[)" + rows + "]}]}}}}";
}

const std::vector<std::string> kEngines = {"braveapi", "crossref", "github", "reddit", "qwant"};
const std::map<std::string, std::string> kEndpointKey = {{"braveapi", "brave_api"},
                                                         {"crossref", "crossref"},
                                                         {"github", "github"},
                                                         {"reddit", "reddit"},
                                                         {"qwant", "qwant_api"}};

struct Fakes {
  std::vector<std::unique_ptr<testsupport::FakeServer>> servers;
  std::size_t requests() const {
    std::size_t n = 0;
    for (auto& s : servers) n += s->requestCount();
    return n;
  }
  std::size_t connections() const {
    std::size_t n = 0;
    for (auto& s : servers) n += s->connectionCount();
    return n;
  }
  void clear() {
    for (auto& s : servers) s->clearRequests();
  }
};

// CPU time of a process so far, user + system, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Machine-wide TCP counters that show connections waiting for a retry:
// SYNs sent again, and connections the kernel dropped because a listening
// socket's queue was full.
struct TcpCounters {
  long synRetrans = 0, listenDrops = 0;
};
TcpCounters readTcpCounters() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  TcpCounters c;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "TCPSynRetrans") c.synRetrans = std::atol(value.c_str());
      if (name == "ListenDrops") c.listenDrops = std::atol(value.c_str());
    }
  }
  return c;
}

struct LevelResult {
  double searchesPerSec = 0;
  double cpuPerSearchMs = 0;
  double coresUsed = 0;  // CPU seconds per second of the level
  double p50Ms = 0, p99Ms = 0;
  double engineRequestsPerSearch = 0;
  double peakRssMiB = 0;
  double maxMs = 0;
  std::size_t searches = 0, failed = 0, unresponsive = 0;
  std::size_t newEngineConnections = 0;
  long synRetrans = 0, listenDrops = 0;
};

// Kept-alive clients: each sends searches one after another until `end`.
class LoadRun {
 public:
  LoadRun(std::uint16_t port, int connections, bool sameQuery, std::string tag)
      : port_(port), connections_(connections), sameQuery_(sameQuery), tag_(std::move(tag)) {}

  void run(Clock::time_point end, const std::vector<int>& cpus) {
    const int threads = std::min(4, connections_);
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
    for (int c = 0; c < connections_; ++c)
      asio::co_spawn(*loops[c % threads], client(*loops[c % threads], c, end), asio::detached);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        pinThisThread(cpus);
        loops[t]->run();
      });
    for (auto& th : pool) th.join();
  }

  std::vector<double> latencies;  // ms
  std::size_t failed = 0, unresponsive = 0;

 private:
  asio::awaitable<void> client(asio::io_context& io, int c, Clock::time_point end) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    tcp::socket sock(io);
    auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), tuple);
    if (cec) {
      record({}, false, false);
      co_return;
    }
    sock.set_option(tcp::no_delay(true));
    asio::streambuf buf;
    std::vector<double> mine;
    for (std::size_t i = 0; Clock::now() < end; ++i) {
      std::string q = sameQuery_ ? std::string("cached query words") : fmt::format("{} {} {}", tag_, c, i);
      for (auto& ch : q)
        if (ch == ' ') ch = '+';
      std::string req = fmt::format(
          "GET /search?q={}&format=json&engines=braveapi,crossref,github,reddit,qwant HTTP/1.1\r\nHost: bench\r\n\r\n",
          q);
      auto start = Clock::now();
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), tuple);
      if (wec) break;
      auto [hec, hn] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", tuple);
      if (hec) break;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + hn);
      buf.consume(hn);
      std::size_t length = 0;
      auto cl = head.find("Content-Length: ");
      if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
      if (buf.size() < length) {
        auto [bec, bn] = co_await asio::async_read(sock, buf, asio::transfer_exactly(length - buf.size()), tuple);
        if (bec) break;
      }
      std::string body(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
      buf.consume(length);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      bool ok = head.starts_with("HTTP/1.1 200");
      bool allAnswered = body.find("\"unresponsive_engines\":[]") != std::string::npos;
      record(ms, ok, ok && !allAnswered);
    }
  }

  void record(std::optional<double> ms, bool ok, bool partial) {
    std::lock_guard lock(mu_);
    if (!ok) {
      ++failed;
      return;
    }
    if (partial) ++unresponsive;
    latencies.push_back(*ms);
  }

  std::uint16_t port_;
  int connections_;
  bool sameQuery_;
  std::string tag_;
  std::mutex mu_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

LevelResult runLevel(soak::QuarnUnderTest& q, Fakes& fakes, const Options& opt, int connections, bool cache,
                     const std::string& tag) {
  // A short warm-up opens the connections and fills the cache.
  {
    LoadRun warm(q.port(), connections, cache, tag + "w");
    warm.run(Clock::now() + std::chrono::milliseconds(500), opt.loadCpus);
  }
  fakes.clear();
  (void)soak::ResetPeakRSS(q.pid());
  double cpuBefore = cpuSeconds(q.pid());
  std::size_t connsBefore = fakes.connections();
  TcpCounters tcpBefore = readTcpCounters();
  auto start = Clock::now();
  LoadRun load(q.port(), connections, cache, tag);
  load.run(start + std::chrono::milliseconds(static_cast<long>(opt.seconds * 1000)), opt.loadCpus);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds(q.pid()) - cpuBefore;
  TcpCounters tcpAfter = readTcpCounters();
  LevelResult r;
  r.newEngineConnections = fakes.connections() - connsBefore;
  r.synRetrans = tcpAfter.synRetrans - tcpBefore.synRetrans;
  r.listenDrops = tcpAfter.listenDrops - tcpBefore.listenDrops;
  r.maxMs = percentile(load.latencies, 1.0);
  r.searches = load.latencies.size();
  r.failed = load.failed;
  r.unresponsive = load.unresponsive;
  r.searchesPerSec = r.searches / wall;
  r.cpuPerSearchMs = r.searches ? 1000 * cpu / r.searches : 0;
  r.coresUsed = wall > 0 ? cpu / wall : 0;
  r.p50Ms = percentile(load.latencies, 0.5);
  r.p99Ms = percentile(load.latencies, 0.99);
  r.engineRequestsPerSearch = r.searches ? double(fakes.requests()) / r.searches : 0;
  if (auto f = q.figures()) r.peakRssMiB = f->peak_rss_kib / 1024.0;
  fakes.clear();
  return r;
}

std::unique_ptr<soak::QuarnUnderTest> startQuarn(const std::string& binary, const Options& opt, const Fakes& fakes,
                                                 const testsupport::RedisServer* redis) {
  soak::QuarnSettings s;
  s.http_timeout = "5s";
  s.local_engines = kEngines;
  for (std::size_t i = 0; i < kEngines.size(); ++i)
    s.endpoints[kEndpointKey.at(kEngines[i])] = fakes.servers[i]->origin();
  s.tables["engines.brave"] = "api_key = \"bench\"\n";
  s.tables["engines.qwant"] = "category = \"web\"\n";
  if (redis) s.tables["cache"] = fmt::format("address = \"{}\"\n", redis->address());
  setenv("QUARN_BINARY", binary.c_str(), 1);
  // The child inherits the affinity of the thread that starts it.
  pinThisThread(opt.cpus);
  auto q = soak::QuarnUnderTest::Start(s);
  pinThisThread(opt.loadCpus);
  if (!q) {
    std::fprintf(stderr, "%s: %s\n", binary.c_str(), q.error().message().c_str());
    std::exit(1);
  }
  return std::move(*q);
}

void printRow(const char* who, int c, const LevelResult& r, double bound) {
  std::printf("  %-9s %5d %10.0f %8.0f %6.2f %9.3f %6.2f %8.1f %9.1f %9.1f %9.2f %8.1f %6zu %6zu %8zu %6ld %6ld\n", who,
              c, r.searchesPerSec, bound, bound > 0 ? r.searchesPerSec / bound : 0, r.cpuPerSearchMs, r.coresUsed,
              r.p50Ms, r.p99Ms, r.maxMs, r.engineRequestsPerSearch, r.peakRssMiB, r.failed, r.unresponsive,
              r.newEngineConnections, r.synRetrans, r.listenDrops);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  bench::silenceLogs();
  pinThisThread(opt.loadCpus);

  Fakes fakes;
  for (const auto& e : kEngines) {
    auto server = std::make_unique<testsupport::FakeServer>();
    auto answer = testsupport::FakeResponse::Json(tenRows(e));
    answer.delay = std::chrono::milliseconds(opt.delayMs);
    server->fallback(answer);
    fakes.servers.push_back(std::move(server));
  }
  std::unique_ptr<testsupport::RedisServer> redis;
  if (std::find(opt.modes.begin(), opt.modes.end(), "cache") != opt.modes.end()) {
    auto r = testsupport::RedisServer::Start();
    if (!r) {
      std::fprintf(stderr, "redis-server: %s\n", r.error().message().c_str());
      return 1;
    }
    redis = std::move(*r);
  }

  struct Subject {
    const char* name;
    std::string binary;
  };
  std::vector<Subject> subjects = {{"new", opt.binary}};
  if (!opt.reference.empty()) subjects.insert(subjects.begin(), {"reference", opt.reference});

  std::printf(
      "quarn on CPUs %s, load and fakes on %s; %zu JSON engines x 10 rows after %d ms; %.0f s per level, %d rounds\n",
      fmt::format("{}", fmt::join(opt.cpus, ",")).c_str(), fmt::format("{}", fmt::join(opt.loadCpus, ",")).c_str(),
      kEngines.size(), opt.delayMs, opt.seconds, opt.rounds);
  for (const auto& mode : opt.modes) {
    const bool cache = mode == "cache";
    std::printf("\n%s: %s\n", mode.c_str(),
                cache ? "one query, every search after the first a cache hit; bound = cores / CPU per search"
                      : "every query new; bound = concurrency / engine delay (Little's law)");
    std::printf("  %-9s %5s %10s %8s %6s %9s %6s %8s %9s %9s %9s %8s %6s %6s %8s %6s %6s\n", "binary", "conc",
                "searches/s", "bound", "share", "CPU ms/s.", "cores", "p50 ms", "p99 ms", "max ms", "eng.req/s",
                "peak MiB", "failed", "partial", "new conn", "synrtx", "drops");
    std::map<std::string, std::map<int, std::vector<LevelResult>>> all;
    for (int round = 0; round < opt.rounds; ++round) {
      for (const auto& subject : subjects) {
        auto q = startQuarn(subject.binary, opt, fakes, cache ? redis.get() : nullptr);
        for (int c : opt.concurrency) {
          auto r = runLevel(*q, fakes, opt, c, cache, fmt::format("{}{}r{}", mode, c, round));
          double bound = cache ? (r.cpuPerSearchMs > 0 ? opt.cpus.size() * 1000.0 / r.cpuPerSearchMs : 0)
                               : c * 1000.0 / opt.delayMs;
          printRow(subject.name, c, r, bound);
          all[subject.name][c].push_back(r);
        }
      }
    }
    if (subjects.size() == 2) {
      std::printf("  new / reference, mean over rounds: searches/s, CPU per search, p99\n");
      for (int c : opt.concurrency) {
        auto avg = [&](const char* who, auto field) {
          double s = 0;
          for (const auto& r : all[who][c]) s += field(r);
          return s / all[who][c].size();
        };
        auto ratio = [&](auto field) { return avg("new", field) / std::max(1e-9, avg("reference", field)); };
        std::printf("  %5d  %6.2fx %6.2fx %6.2fx\n", c, ratio([](const LevelResult& r) { return r.searchesPerSec; }),
                    ratio([](const LevelResult& r) { return r.cpuPerSearchMs; }),
                    ratio([](const LevelResult& r) { return r.p99Ms; }));
      }
    }
  }
  return 0;
}
