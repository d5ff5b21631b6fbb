// The YouTube Data API's search answer and its rows; a content line
// cut from valid UTF-8 must stay valid UTF-8.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/youtube.h"
#include "internal/platform/text/text.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto answer = engines::adapters::parseYouTubeSearch(text);
  if (!answer) return 0;
  fuzz::CheckRowsWritable(engines::adapters::youtubeResults(*answer, "https://www.youtube.com"));
  for (const auto& item : answer->Items) {
    const std::string published = engines::adapters::youtubePublished(item.PublishedAt);
    const std::string content = engines::adapters::youtubeContent(item.Description, published);
    if (text::IsValidUTF8(item.Description)) {
      fuzz::Check(text::IsValidUTF8(content), "content line cut inside a character");
    }
  }
  return 0;
}
