// The Wikipedia page summary that the fakes of the process and soak tests
// serve for "Cat".
#pragma once

namespace quarn::testsupport {

inline constexpr const char* kCatSummary = R"J({"title":"Cat","description":"Small domesticated carnivore",
  "titles":{"display":"Cat"},"content_urls":{"desktop":{"page":"https://en.wikipedia.org/wiki/Cat"}}})J";

}  // namespace quarn::testsupport
