// The configuration loader on a fuzzed TOML file: it gives a configuration
// or one of its two error forms, and the duration accessors read whatever
// texts the file set. The file is rewritten in place for every input.
//
// The loader's checks resolve host names; this program answers every name
// lookup with "unknown name" itself, so fuzzing never reaches a resolver.
#include <netdb.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/config/config.h"

using namespace quarn;

extern "C" int getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_NONAME;
}

namespace {

struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quarn-fuzz-config-XXXXXX";
    fd = ::mkstemp(path.data());
    fuzz::Check(fd >= 0, "cannot create the temporary configuration file");
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void write(std::string_view text) const {
    fuzz::Check(::ftruncate(fd, 0) == 0, "cannot truncate the temporary file");
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
      fuzz::Check(n > 0, "cannot write the temporary file");
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TempFile file;
  file.write(fuzz::AsText(data, size));

  auto cfg = config::Load(file.path);
  if (!cfg) {
    const std::string& m = cfg.error().message();
    fuzz::Check(m.starts_with("parse config " + file.path + ": ") || m.starts_with("invalid configuration: "),
                "unexpected configuration error text");
    return 0;
  }
  for (auto d : {cfg->HTTPTimeout(), cfg->CacheTTL(), cfg->RateLimitWindow(), cfg->RateLimitCleanupInterval(),
                 cfg->GlobalRateLimitWindow(), cfg->BurstWindow(), cfg->SustainedWindow()}) {
    fuzz::Check(d.count() > 0, "a duration accessor gave no positive duration");
  }
  (void)cfg->LocalPortedCSV();
  (void)cfg->Endpoints.WikipediaURL("de");
  return 0;
}
