// Duration text: any bytes give a duration or an error, without overflow.
// A text that reads must read the same after a leading '+'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/config/duration.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto d = config::ParseDuration(text);
  if (d && !text.empty() && text.front() != '+' && text.front() != '-') {
    auto plus = config::ParseDuration("+" + std::string(text));
    fuzz::Check(plus.has_value() && *plus == *d, "a leading '+' changes the duration");
  }
  return 0;
}
