// How the search service reads one engine's end: a success, a block (an
// HTTP 403 or 429, or a block page the engine recognised), the client's
// time-out, or another failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/contracts/search_response.h"
#include "internal/health/block_notes.h"
#include "internal/search/trace.h"

namespace quarn::search {

struct EngineVerdict {
  EngineOutcome outcome = EngineOutcome::kOk;
  // For a block: "status 429", "status 403" or the engine's own reason.
  std::string blockReason;
  // For a 429 that carried one.
  std::optional<std::chrono::seconds> retryAfter;
};

// True for the reasons with which engines report a block or CAPTCHA page.
[[nodiscard]] bool isBlockReason(std::string_view reason);

// `error` is the engine's error text when it failed, else `resp` is its
// answer; `note` is a block its HTTP client saw during the call.
[[nodiscard]] EngineVerdict classifyEngine(std::string_view name, const std::optional<std::string>& error,
                                           const contracts::SearchResponse* resp,
                                           const std::optional<health::BlockNotes::Note>& note);

}  // namespace quarn::search
