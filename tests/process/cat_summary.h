// The Wikipedia page summary that the process tests' fake serves for "Cat".
#pragma once

namespace quarn::testsupport {

inline constexpr const char* kCatSummary = R"J({"title":"Cat","description":"Small domesticated carnivore",
  "titles":{"display":"Cat"},"content_urls":{"desktop":{"page":"https://en.wikipedia.org/wiki/Cat"}}})J";

}  // namespace quarn::testsupport
