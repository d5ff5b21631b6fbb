// How big a soak run is. The test suite runs the short scale: every case
// once or for a few seconds, small enough for a loaded two-core machine.
// scripts/soak.sh sets QUARN_SOAK_SCALE=long for the documented long run,
// which uses the larger counts and durations and prints the same figures.
#pragma once

#include <chrono>
#include <cstddef>

namespace quarn::soak {

// Built with AddressSanitizer (the binary under test is built alike, in
// the same tree): everything runs a few times slower, and freed memory is
// held in quarantine, so resident sizes say little about the service.
// g++ announces it with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
inline constexpr bool kSanitizedBuild = __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitizedBuild = false;
#endif
// The factor for time and memory margins.
inline constexpr int kSlowBuild = kSanitizedBuild ? 3 : 1;

// True when QUARN_SOAK_SCALE is "long".
bool LongRun();

// `short_value` in the test suite, `long_value` in the long run.
template <class T>
T Pick(T short_value, T long_value) {
  return LongRun() ? long_value : short_value;
}

// Raises this process's descriptor limit to its hard limit (the soak cases
// hold a thousand sockets and more at once). Returns the soft limit now in
// force.
std::size_t RaiseDescriptorLimit();

}  // namespace quarn::soak
