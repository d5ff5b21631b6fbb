// Test-only: the result rows the views tests render. Included only by
// *_test.cpp files.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/contracts/search_response.h"

namespace quarn::views::viewstest {

// A row of template `tmpl` from the engine "test".
inline contracts::MainResult row(std::string tmpl, std::string title, std::optional<std::string> url) {
  contracts::MainResult r;
  r.Template = std::move(tmpl);
  r.Title = std::move(title);
  r.URL = std::move(url);
  r.Engine = "test";
  return r;
}

}  // namespace quarn::views::viewstest
