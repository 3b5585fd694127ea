// A module linked before the card library defines some of its API names:
// the convenience layer's forwarders reach those definitions, with every
// argument at its own width and the result unchanged, while the library's
// own functions are untouched.
#include <gtest/gtest.h>

#include <cstdint>

#include "interposer.h"
#include "ravn/master/qel.h"

namespace {
namespace qel_interpose_test {

void* const kHandle = reinterpret_cast<void*>(uintptr_t{0x7E57});

TEST(QelInterposition, ForwardersReachTheInterposedDefinitions) {
  const uint32_t before = interposed_last_call()->calls;
  uint8_t state = 0;
  EXPECT_EQ(QELGetMasterState(kHandle, &state), 0x1234u);
  EXPECT_EQ(state, 0x5A);
  EXPECT_EQ(interposed_last_call()->hMaster, kHandle);

  EXPECT_EQ(QELRequestSlaveState(kHandle, 0xFFFE, 0x88), 0x0007u);
  EXPECT_EQ(interposed_last_call()->slave, 0xFFFE);
  EXPECT_EQ(interposed_last_call()->state, 0x88);

  EXPECT_EQ(QELSetExternalCycleTime(kHandle, 0x1122334455667788ull), 0x8123u);
  EXPECT_EQ(interposed_last_call()->cycleNs, 0x1122334455667788ull);

  // The slot keeps the address: a second call goes the same way.
  EXPECT_EQ(QELGetMasterState(kHandle, &state), 0x1234u);
  EXPECT_EQ(interposed_last_call()->calls, before + 4);
}

TEST(QelInterposition, OtherForwardersReachTheLibrary) {
  uint8_t started = 0x77;
  EXPECT_EQ(QELIsMasterStarted(nullptr, &started), EcatIsMasterStarted(nullptr, &started));
  EXPECT_EQ(QELIsMasterStarted(nullptr, &started), 0x8002u);
}

}  // namespace qel_interpose_test
}  // namespace
