// The engine of most soak cases: a fake Wikipedia that answers every page
// summary with the one about cats, and the test that a search was served
// from it.
#pragma once

#include <atomic>
#include <cstddef>

#include "tests/support/fake_server.h"
#include "tests/support/net.h"

namespace quarn::soak {

// Makes `engine` answer every page summary with the cat summary and
// anything else with a 404; `calls`, when given, counts the summaries served.
void ServeCatSummaries(testsupport::FakeServer& engine, std::atomic<std::size_t>* calls = nullptr);

// A 200 whose body shows the cat summary's description.
[[nodiscard]] bool ServedSearch(const testsupport::HTTPResponse& r);

}  // namespace quarn::soak
