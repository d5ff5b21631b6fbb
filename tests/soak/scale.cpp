/*
 * Reads the run's scale from the environment, once per process, and raises the soft descriptor
 * limit to the hard one.
 */
#include "tests/soak/scale.h"

#include <sys/resource.h>

#include <cstdlib>
#include <string_view>

namespace quarn::soak {

bool LongRun() {
  static const bool value = [] {
    const char* s = std::getenv("QUARN_SOAK_SCALE");
    return s != nullptr && std::string_view(s) == "long";
  }();
  return value;
}

std::size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Read back, so the result is right even if the raise was denied.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace quarn::soak
