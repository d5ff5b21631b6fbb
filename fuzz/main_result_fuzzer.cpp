// One result row read from untrusted JSON: the row either refuses the text
// and stays as it was, or writes JSON that reads back to the same text.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "internal/contracts/main_result.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  contracts::MainResult row;
  if (!row.UnmarshalJSON(fuzz::AsText(data, size))) {
    fuzz::Check(row == contracts::MainResult{}, "a refused row was changed");
    return 0;
  }
  auto out = row.MarshalJSON();
  fuzz::Check(out.has_value(), "a row read cannot be written");
  contracts::MainResult again;
  fuzz::Check(again.UnmarshalJSON(*out).has_value(), "written row does not read back");
  auto out2 = again.MarshalJSON();
  fuzz::Check(out2.has_value() && *out2 == *out, "row JSON changed on a second trip");
  return 0;
}
