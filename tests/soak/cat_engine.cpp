/*
 * Installs a fallback handler that serves one canned summary for any title, and recognises an
 * answer by a phrase from it.
 */
#include "tests/soak/cat_engine.h"

#include <string>

#include "tests/support/cat_summary.h"

namespace quarn::soak {

void ServeCatSummaries(testsupport::FakeServer& engine, std::atomic<std::size_t>* calls) {
  engine.fallback([calls](const testsupport::RecordedRequest& r) {
    if (r.path.rfind("/en/api/rest_v1/page/summary/", 0) != 0)
      return testsupport::FakeResponse::Text(404, "no fixture");
    // The handler keeps this pointer, so the counter must outlive its use.
    if (calls != nullptr) ++*calls;
    return testsupport::FakeResponse::Json(testsupport::kCatSummary);
  });
}

bool ServedSearch(const testsupport::HTTPResponse& r) {
  return r.status == 200 && r.body.find("Small domesticated carnivore") != std::string::npos;
}

}  // namespace quarn::soak
