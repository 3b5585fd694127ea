// The records the card API shares with the RPC layer have one definition: a
// program that includes the card API and the RPC client API compiles them once.
#include <gtest/gtest.h>

#include <cstddef>

#include "ravn/master/api.h"
#include "ravn/rpc/ecatrpc.h"

namespace {
namespace api_records_test {

TEST(ApiRecords, OneDefinitionServesBothApis) {
  static_assert(sizeof(tagEcatStatistics) == 104, "26 words");
  static_assert(offsetof(tagEcatStatistics, sendErrors) == 19 * 4, "word 19");
  // The card API's statistics call and the RPC client's take the same record.
  EcatResult (*card)(void*, tagEcatStatistics*) = &EcatGetStatistics;
  EcatResult (*remote)(uint16_t, void*, tagEcatStatistics*) = &EcatRPCGetStatistics;
  EXPECT_NE(card, nullptr);
  EXPECT_NE(remote, nullptr);
  tagEcatStatistics statistics{};
  EXPECT_EQ(EcatGetStatistics(nullptr, &statistics), 0x8002u);
}

}  // namespace api_records_test
}  // namespace
