// A connected master in OP with one cyclic LRW and its per-cycle frame, on a
// fake driver that answers inside the send: the cycle tests' master.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "ravn/master/command_container.h"
#include "ravn/master/master_cycle.h"
#include "tests/master_record_support.h"
#include "tests/send_path_support.h"
#include "tests/support/ecat_wire.h"

namespace ravn::test {

// Every datagram's data becomes `pattern`, its working counter `wkc`.
inline Responder fill_responder(const std::atomic<uint16_t>& wkc, uint8_t pattern) {
  return [&wkc, pattern](std::vector<uint8_t>& f) {
    size_t pos = ECAT_ETHERCAT_FRAME_OFFSET;
    while (pos + ECAT_DATAGRAM_OVERHEAD <= f.size()) {
      const uint16_t word = read_le16(&f[pos + 6]);
      const size_t n = word & ECAT_DATAGRAM_LENGTH_MASK;
      std::memset(&f[pos + 10], pattern, n);
      f[pos + 10 + n] = static_cast<uint8_t>(wkc.load());
      f[pos + 11 + n] = static_cast<uint8_t>(wkc.load() >> 8);
      pos += ECAT_DATAGRAM_OVERHEAD + n;
      if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0) break;
    }
    return true;
  };
}

inline constexpr uint32_t kInputBytes = 4;

// A configured master in OP with one LRW of 4 bytes (inputs at 0, expected
// working counter 3, tolerance 2, defaults 0x11) in a per-cycle frame.
struct CycleMaster {
  std::atomic<uint16_t> wkc{3};
  FakeDriver driver{FakeDriver::Mode::Inline, fill_responder(wkc, 0x5A)};
  Connected m{driver};
  tagEcatCommand* command = nullptr;
  uint8_t defaults[kInputBytes] = {0x11, 0x11, 0x11, 0x11};
  uint8_t mask[kInputBytes] = {0xF0, 0xF0, 0xF0, 0xF0};
  uint8_t scratch[kInputBytes] = {};

  CycleMaster() {
    tagEcatMaster* master = m.get();
    EXPECT_TRUE(EcatProcessImageCreateProcessImage(&master->processImage, 64, 64));
    tagEcatFrame* frame = add_frame(master, {Cyclic{0x10000, kInputBytes, 0, 0}});
    // A shift factor keeps the frame from being prepared: these tests drive
    // the per-cycle path.
    frame->shift = 1;
    command = frame->container->commands[0];
    tagEcatCyclicCommandPart& c = command->u.cyclic;
    c.stateMask = ECAT_STATE_SAFEOP | ECAT_STATE_OP;
    c.cnt = 3;
    c.maxErrors = 2;
    c.presence |= ECAT_CYCCMD_CNT | ECAT_CYCCMD_INPUT_DEFAULT;
    c.inputDefault = defaults;
    c.inputDefaultLength = kInputBytes;
    master->cycleFrame = EcatFrameCreate(0);
    EXPECT_EQ(EcatCommandContainerInitVector(master->cycleFrame->container, 8), ECAT_S_OK);
    master->paramFlags = ECAT_MASTER_PARAM_NAME;
    master->masterState = ECAT_STATE_OP;
    master->cycleTimeNs = 1'000'000;
  }
  ~CycleMaster() {
    // The buffers are the test's.
    command->u.cyclic.inputDefault = nullptr;
    command->u.cyclic.inputMask = nullptr;
    command->u.cyclic.inputMasked = nullptr;
  }
  tagEcatMaster* get() { return m.get(); }
  std::vector<uint8_t> inputs() {
    std::vector<uint8_t> out(kInputBytes);
    EcatProcessImageGetInputs(&m.get()->processImage, 0, out.data(), kInputBytes, 1);
    return out;
  }
};

}  // namespace ravn::test
