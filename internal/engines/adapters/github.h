// The GitHub engine: repositories from the repository search API, best
// starred first, ten per page. Each repository becomes one "it" row whose
// title carries up to three topics and whose content line sums up the
// description, language, stars and the date of the last update; the
// response counts every matching repository, not just this page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"
#include "internal/engines/adapters/arxiv.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// One repository of the answer; missing members leave fields empty or zero.
struct githubRepo {
  std::string FullName;             // "full_name"
  std::string Description;          // "description"
  std::string HTMLURL;              // "html_url"
  std::int64_t Stars = 0;           // "stargazers_count"
  std::string Language;             // "language"
  dates::Rfc3339Time UpdatedAt;     // "updated_at"; 0001-01-01 when missing or null
  std::vector<std::string> Topics;  // "topics"
};

struct githubSearch {
  std::int64_t TotalCount = 0;  // "total_count"
  std::vector<githubRepo> Items;
};

// Reads a repository search answer. Malformed JSON, a member of the wrong
// kind or an "updated_at" that is no RFC 3339 timestamp fails.
[[nodiscard]] Result<githubSearch> parseGitHubSearch(std::string_view body);

// The row of one repository, e.g. title "acme/tool [cli, search, fast]",
// content "Fast tool • Language: Lua · ⭐ 1200 · Updated: 2024-03-05".
contracts::MainResult githubResult(githubRepo repo);

}  // namespace quarn::engines::adapters
