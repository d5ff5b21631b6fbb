/*
 * Runs nginx as a child process in front of the given backends. Start renders a configuration into
 * a scratch directory, launches the program on it, and hands the object out only once that very
 * child holds the listening socket. Choosing a port and binding it are separate steps, so a failed
 * attempt is repeated with a new port in the same directory. The destructor asks the child to stop
 * before it resorts to force.
 */
#include "tests/support/load_balancer.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "tests/support/net.h"

namespace quarn::testsupport {
namespace {

std::string configText(const std::filesystem::path& dir, std::uint16_t port,
                       const std::vector<std::uint16_t>& backends) {
  std::string servers;
  // Each entry ends in its own newline, because the template puts the keepalive line straight
  // after {servers}. In the template, doubled braces come out as single ones.
  for (auto b : backends) servers += fmt::format("    server 127.0.0.1:{} max_fails=1 fail_timeout=10s;\n", b);
  // One process, so that killing it leaves no worker behind.
  // Without root, workers run as the current user anyway; as root they
  // would drop to "nobody", so name the current user instead.
  std::string user;
  if (::geteuid() == 0) {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) user = fmt::format("user {};\n", pw->pw_name);
  }
  auto d = dir.string();
  return fmt::format(R"(daemon off;
{user}master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  upstream quarn {{
{servers}    keepalive 16;
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://quarn;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout;
      proxy_connect_timeout 2s;
      proxy_read_timeout 20s;
    }}
  }}
}}
)",
                     fmt::arg("user", user), fmt::arg("d", d), fmt::arg("servers", servers), fmt::arg("port", port));
}

}  // namespace

Result<std::unique_ptr<LoadBalancer>> LoadBalancer::Start(const std::vector<std::uint16_t>& backends) {
  auto made = MakeScratchDir("quarn-nginx-");
  if (!made) return std::unexpected(made.error());
  const std::filesystem::path dir = *made;
  std::string lastError;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreePort();
    if (!port) return std::unexpected(port.error());
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before nginx reads it.
    std::ofstream(dir / "nginx.conf") << configText(dir, *port, backends);
    ProcessOptions o;
    o.program = kNginx;
    // -e: the error log before the configuration is read; -p: relative paths.
    o.args = {"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()};
    auto p = Process::Start(o);
    if (!p) return std::unexpected(p.error());
    std::unique_ptr<LoadBalancer> lb(new LoadBalancer(dir, std::move(*p), *port));
    if (WaitForOwnListener(lb->process().pid(), *port, std::chrono::seconds(10))) return lb;
    // Read both now: lb is destroyed at the end of this pass, and its captured output goes with
    // it.
    lastError = lb->errorLog() + lb->process().err();
    lb->keepDir();  // for the next attempt
  }
  // Reached only after three failed attempts, each of which called keepDir, so the directory is
  // removed here.
  std::filesystem::remove_all(dir);
  return Fail("nginx did not start: " + lastError);
}

LoadBalancer::~LoadBalancer() {
  ::kill(process().pid(), SIGTERM);
  // Five seconds for an orderly exit after SIGTERM, then SIGKILL.
  if (!process().wait(std::chrono::seconds(5))) process().kill();
}

std::string LoadBalancer::errorLog() const {
  std::ifstream in(dir() / "error.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quarn::testsupport
