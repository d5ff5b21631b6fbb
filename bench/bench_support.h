// Start-up pieces the benchmark programs share: lists of numbers from the
// command line, pinning threads to CPUs, and a silent default logger.
// Including it also silences, for the rest of the file, a warning of
// g++ 12 that is wrong for coroutines: it pairs the coroutine frames'
// class-specific operator delete with the aligned_alloc inside Asio's
// operator new and reports a mismatch that is not there (fixed in g++ 13).
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/log/log.h"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::bench {

// "0-3,7" -> {0,1,2,3,7}
inline std::vector<int> parseInts(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    if (dash == std::string::npos) {
      out.push_back(std::atoi(part.c_str()));
    } else {
      for (int i = std::atoi(part.c_str()); i <= std::atoi(part.c_str() + dash + 1); ++i) out.push_back(i);
    }
  }
  return out;
}

// Pins the thread `thread` to `cpus`; none: left as it is.
inline void pinThread(pthread_t thread, const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  pthread_setaffinity_np(thread, sizeof set, &set);
}

inline void pinThisThread(const std::vector<int>& cpus) { pinThread(pthread_self(), cpus); }

// Makes the default logger drop every record, so that logging costs no
// time the benchmark measures.
inline void silenceLogs() {
  log::SetDefault(log::Logger([](std::string_view) {}, log::Level::Warn));
}

}  // namespace quarn::bench
