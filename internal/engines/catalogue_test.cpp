#include "internal/engines/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/engines/planner.h"

namespace quarn::engines {
namespace {

TEST(Catalogue, FifteenEnginesKeyedByName) {
  auto map = NewDefaultPortedEngines(nullptr, nullptr);
  ASSERT_EQ(map.size(), 15u);
  for (const auto& name : defaultPortedEngines()) {
    auto it = map.find(name);
    ASSERT_NE(it, map.end()) << name;
    EXPECT_EQ(it->second->Name(), name);
  }
}

}  // namespace
}  // namespace quarn::engines
