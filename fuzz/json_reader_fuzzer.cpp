// The JSON reader on arbitrary bytes: it must fail cleanly or give a value
// that the writer writes and the reader reads back unchanged.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  auto v = json::Parse(text);
  if (v) {
    auto out = json::Write(*v);
    fuzz::Check(out.has_value(), "a value read cannot be written");
    auto again = json::Parse(*out);
    fuzz::Check(again.has_value(), "written JSON does not read back");
    fuzz::Check(*again == *v, "value changed on a write and read");
    auto sorted = json::Write(*v, json::WriteOptions{.sort_keys = true});
    fuzz::Check(sorted.has_value() && json::Parse(*sorted).has_value(), "sorted JSON does not read back");
  }

  // The stream reader's mode and a shallow depth limit take other paths.
  json::ParseOptions stream;
  stream.allow_trailing_data = true;
  auto s = json::Parse(text, stream);
  if (v) fuzz::Check(s.has_value() && *s == *v, "stream mode reads a whole document differently");
  json::ParseOptions shallow;
  shallow.max_depth = 4;
  (void)json::Parse(text, shallow);
  return 0;
}
