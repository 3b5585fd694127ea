// Helpers of the cyclic-frame tests: a connected master with ENI frames
// built by hand, the test's post-read and post-write hooks, and what the
// fake driver saw.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <vector>

#include "ravn/master/cyclic_frames.h"
#include "ravn/master/params.h"
#include "tests/send_path_support.h"

namespace ravn::test {

struct CyclicCmd {
  uint8_t code = ECAT_CMD_LRW;
  uint32_t length = 4;
  uint32_t inputOffset = 0;
  uint32_t outputOffset = 0;
  uint8_t states = ECAT_STATE_PREOP | ECAT_STATE_SAFEOP | ECAT_STATE_OP;
  bool inputs = true;
  bool outputs = true;
};

// The test's post-read and post-write hooks; called from the cycle thread
// and the driver's thread.
struct PostHooks {
  std::mutex mutex;
  std::vector<uint32_t> reads;  // results given to the post-read hook
  std::vector<uint32_t> writes;
  std::vector<char> order;  // 'r' and 'w' in the order the hooks ran

  static void read(void* c, uint32_t result) { static_cast<PostHooks*>(c)->note(result, 'r'); }
  static void write(void* c, uint32_t result) { static_cast<PostHooks*>(c)->note(result, 'w'); }

 private:
  void note(uint32_t result, char kind) {
    std::lock_guard<std::mutex> lock(mutex);
    (kind == 'r' ? reads : writes).push_back(result);
    order.push_back(kind);
  }
};

class CyclicMaster : public PostHooks {
 public:
  explicit CyclicMaster(FakeDriver& driver) : connected_(driver), driver_(driver) {
    master()->params = &params_;
    master()->masterState = ECAT_STATE_OP;
    EXPECT_EQ(EcatProcessImageCreateProcessImage(&master()->processImage, 4096, 4096), 1);
  }
  ~CyclicMaster() { master()->params = nullptr; }

  tagEcatMaster* master() const { return connected_.get(); }
  tagEcatSendScheduler* scheduler() const { return connected_.scheduler(); }
  tagEcatIniParams& params() { return params_; }

  // An ENI frame with that task word; the master owns it.
  tagEcatFrame* frame(uint16_t task, std::initializer_list<CyclicCmd> commands) {
    tagEcatFrame* f = EcatFrameCreate(ECAT_COMMAND_CONTAINER_OWNS);
    f->task = task;
    for (const CyclicCmd& c : commands) {
      tagEcatCommand* command = make_cyclic({0x10000u + c.inputOffset, c.length, c.inputOffset, c.outputOffset});
      command->u.cyclic.cmd = c.code;
      command->u.cyclic.stateMask = c.states;
      if (!c.inputs) command->u.cyclic.presence &= ~ECAT_CYCCMD_INPUTOFFS;
      if (!c.outputs) command->u.cyclic.presence &= ~ECAT_CYCCMD_OUTPUTOFFS;
      EcatCommandContainerAddCmd(f->container, command);
    }
    EXPECT_EQ(EcatMasterAddFrame(master(), f), 1);
    return f;
  }

  EcatResult prepare() {
    return EcatSendSchedulerPrepareCyclicFramesForSending(scheduler(), PostHooks::read, this, PostHooks::write,
                                                          this);
  }
  EcatResult pass(uint32_t flags) { return EcatSendSchedulerSendPreparedFrames(scheduler(), flags); }

  uint16_t count() const { return scheduler()->preparedCount; }
  tagEcatPreparedFrame& prepared(uint16_t k) const { return scheduler()->preparedFrames[k]; }

  // Frame index of every frame sent so far (its first datagram's).
  std::vector<uint8_t> sent_indexes() const {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& f : driver_.sent()) out.push_back(f[ECAT_ETHERCAT_FRAME_OFFSET + 1]);
    return out;
  }

 private:
  Connected connected_;
  FakeDriver& driver_;
  tagEcatIniParams params_{};
};

}  // namespace ravn::test
