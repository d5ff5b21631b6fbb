#include "internal/search/engine_outcome.h"

namespace quarn::search {

bool isBlockReason(std::string_view reason) {
  return reason == "blocked by Google (CAPTCHA/sorry page)" || reason == "blocked by bot detection" ||
         reason == "captcha_or_js_block";
}

EngineVerdict classifyEngine(std::string_view name, const std::optional<std::string>& error,
                             const contracts::SearchResponse* resp,
                             const std::optional<health::BlockNotes::Note>& note) {
  EngineVerdict v;
  std::optional<std::string> softReason;
  if (!error && resp) {
    for (const auto& pair : resp->UnresponsiveEngines) {
      if (pair.first == name) {
        softReason = pair.second;
        break;
      }
    }
    if (!softReason) return v;  // a success
  }
  if (note) {
    v.outcome = EngineOutcome::kBlocked;
    v.blockReason = "status " + std::to_string(note->status);
    if (note->status == 429) v.retryAfter = note->retryAfter;
    return v;
  }
  if (softReason) {
    if (isBlockReason(*softReason)) {
      v.outcome = EngineOutcome::kBlocked;
      v.blockReason = *softReason;
    } else {
      v.outcome = EngineOutcome::kError;
    }
    return v;
  }
  const std::string& text = error ? *error : std::string();
  for (std::string_view status : {"status 403", "status 429"}) {
    if (text.ends_with(status)) {
      v.outcome = EngineOutcome::kBlocked;
      v.blockReason = std::string(status);
      return v;
    }
  }
  v.outcome = text.find(": timeout after ") != std::string::npos ? EngineOutcome::kTimeout : EngineOutcome::kError;
  return v;
}

}  // namespace quarn::search
