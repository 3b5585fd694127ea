// The process image between a fake cycle thread and application threads:
// consistent input reads, whole output publications, forcing that holds,
// snapshots that the cycle completes or that time out, and concurrent name
// lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/process_image_internal.h"
#include "master_record_support.h"
#include "ravn/master/master_pi.h"
#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"

namespace {
namespace pi_cycle_itest {

using ravn::test::make_master;
using ravn::test::MasterPtr;

constexpr uint32_t kBytes = 1024;  // long copies: a torn one shows
constexpr uint8_t kForcedNibble = 0x0A;  // bits 0-3 of output byte 0

// Gives each test a master with inputs and outputs of 1024 bytes and lets it play the cycle thread
// itself through run_cycle. No real process thread is started.
class PiCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    master = make_master();
    ASSERT_TRUE(master);
    master->paramFlags = ECAT_MASTER_PARAM_NAME;
    // Marks the process thread as started although none exists; TearDown takes the mark back
    // before the master is released.
    std::atomic_ref<uint8_t>(master->processThread.started).store(1);
    const tagEcatMasterPiSizes sizes{kBytes, kBytes, ECAT_PI_GIVEN_INPUTS | ECAT_PI_GIVEN_OUTPUTS};
    ASSERT_EQ(EcatMasterCreateProcessImage(master.get(), &sizes), 1);
    image = &master->processImage;
  }
  void TearDown() override {
    if (master) std::atomic_ref<uint8_t>(master->processThread.started).store(0);
  }
  void set_counter(uint32_t counter) { std::atomic_ref<uint32_t>(master->cycleCounter).store(counter); }

  // One cycle as the engine runs it: inputs in, outputs out, forced refresh,
  // snapshot step. `forcedView` is the output byte 0 fetched together with
  // its mask and forced value.
  struct Fetch {
    // The full output copy is taken without the outer lock, while the four fields after it are
    // read together under one lock. The two parts may therefore show different moments and are
    // judged separately.
    std::array<uint8_t, kBytes> outputs;
    uint8_t byte0;
    uint8_t mask0;
    uint8_t forced0;
    bool maskElsewhere;
  };
  void run_cycle(uint32_t counter, Fetch& f) {
    set_counter(counter);
    // Every input byte carries the low eight bits of the cycle counter, so cycle 258 fills the
    // image with 0x02. A read that contains two different bytes has mixed two cycles.
    std::vector<uint8_t> inputs(kBytes, static_cast<uint8_t>(counter));
    EXPECT_EQ(EcatProcessImageSetInputs(image, 0, inputs.data(), kBytes), 1);
    EXPECT_EQ(EcatProcessImageGetOutputs(image, 0, f.outputs.data(), kBytes, 1), 1);
    {
      // Held over the output byte, the mask and the forced value together. Otherwise the forcing
      // thread could change the mask between two reads and a correct image would look wrong.
      ravn::pi::ImageLock lock(image);
      EXPECT_EQ(EcatProcessImageGetOutputs(image, 0, &f.byte0, 1, 1), 1);
      std::vector<uint8_t> mask(kBytes);
      uint32_t length = kBytes;
      EcatProcessImageGetOutputsMask(image, mask.data(), &length);
      f.mask0 = mask[0];
      f.maskElsewhere = std::any_of(mask.begin() + 1, mask.end(), [](uint8_t m) { return m != 0; });
      f.forced0 = image->forcedOutputs[0];
    }
    EcatProcessImageUpdateWithForcedOutputs(master.get());
    ravn::pi::snapshot_step(master.get());
  }

  MasterPtr master;
  tagEcatProcessImage* image = nullptr;
};

// Runs the cycle against a reader, a writer, a thread that forces and releases one nibble, and two
// lookup threads. The threads just count violations in atomics, and the totals are checked after
// they have all ended.
TEST_F(PiCycle, ReadersWritersAndForcingSeeWholeCyclesAndPublications) {
  constexpr uint32_t kCycles = 2000;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> badReads{0};
  std::atomic<uint32_t> reads{0};
  std::atomic<uint32_t> writes{0};
  std::atomic<uint32_t> forces{0};
  std::atomic<uint32_t> badOutputs{0};
  std::atomic<uint32_t> badForced{0};

  // Variables for the lookups of two API threads.
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    names.push_back("Term " + std::to_string(i) + " (IO16).Inputs.Word");
    tagEcatVariable v{};
    v.name = names.back().data();
    // Each variable starts at 16 times its index, so a lookup can be verified from the name's
    // position alone: index 3 must give bit offset 48.
    v.bitOffset = static_cast<uint32_t>(i) * 16;
    v.bitSize = 16;
    ASSERT_EQ(EcatPiAddVariable(master->variables, ECAT_PI_DIR_INPUT, &v), ECAT_S_OK);
  }
  std::atomic<uint32_t> badLookups{0};

  std::thread cycle([&] {
    auto fetch = std::make_unique<Fetch>();
    for (uint32_t c = 1; c <= kCycles; ++c) {
      run_cycle(c, *fetch);
      // Every unforced bit of the fetch comes from one publication.
      const auto& outputs = fetch->outputs;
      // Byte 1 is the reference because no forcing touches it; byte 0 can differ in its low nibble
      // without being torn.
      const uint8_t published = outputs[1];
      for (uint32_t i = 1; i < kBytes; ++i)
        if (outputs[i] != published) {
          ++badOutputs;
          break;
        }
      // Leaves out bits 0 to 3, which may hold the forced value, and also requires the mask to be
      // clear beyond byte 0.
      if ((outputs[0] & 0xF0) != (published & 0xF0) || fetch->maskElsewhere) ++badOutputs;
      // Keeps just the bits that were forced at the time of the fetch. With a mask of 0x0F the low
      // nibble must be 0xA; with a mask of 0 the two comparisons hold for any value.
      const uint8_t forcedBits = fetch->mask0 & 0x0F;
      if ((fetch->byte0 & forcedBits) != (kForcedNibble & forcedBits) ||
          (fetch->forced0 & forcedBits) != (kForcedNibble & forcedBits) || (fetch->mask0 & 0xF0) != 0)
        ++badForced;
      // A short pause on every fourth cycle gives the other threads room to get in between cycles.
      if ((c % 4) == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // The other threads loop until this is set, so the number of cycles decides how long the test
    // runs.
    done = true;
  });
  std::thread reader([&] {
    std::vector<uint8_t> bytes(kBytes);
    while (!done) {
      ASSERT_EQ(EcatMasterGetProcessImageInputs(master.get(), 0, bytes.data(), kBytes, 0), ECAT_S_OK);
      for (uint8_t b : bytes)
        if (b != bytes[0]) {
          ++badReads;
          break;
        }
      ++reads;
    }
  });
  std::thread writer([&] {
    std::vector<uint8_t> bytes(kBytes);
    // The fill value wraps from 255 to 0, which is harmless: the check compares bytes with each
    // other and not with an expected number.
    for (uint8_t k = 1; !done; ++k) {
      std::fill(bytes.begin(), bytes.end(), k);
      ASSERT_EQ(EcatMasterSetProcessImageOutputs(master.get(), 0, bytes.data(), nullptr, kBytes), ECAT_S_OK);
      ++writes;
    }
  });
  std::thread forcer([&] {
    while (!done) {
      ASSERT_EQ(EcatProcessImageForceOutput(image, 0, &kForcedNibble, 4), ECAT_S_OK);
      // Offers the processor to the cycle while the nibble is still forced, so that some fetches
      // see the forced state.
      std::this_thread::yield();
      ASSERT_EQ(EcatProcessImageUnforceOutput(image, 0, 4), ECAT_S_OK);
      ++forces;
    }
  });
  std::vector<std::thread> lookups;
  for (int t = 0; t < 2; ++t)
    lookups.emplace_back([&] {
      while (!done)
        for (size_t i = 0; i < names.size(); ++i) {
          void* handle = nullptr;
          if (EcatPiGetVariableHandle(master->variables, names[i].c_str(), &handle) != ECAT_S_OK ||
              static_cast<tagEcatPiVarKey*>(handle)->bitOffset != i * 16)
            ++badLookups;
        }
    });
  cycle.join();
  reader.join();
  writer.join();
  forcer.join();
  for (std::thread& t : lookups) t.join();

  // Without these three checks the zero error counts could also come from threads that never got
  // to run.
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(writes.load(), 0u);
  EXPECT_GT(forces.load(), 0u);
  EXPECT_EQ(badReads.load(), 0u) << "an input read mixed two cycles";
  EXPECT_EQ(badOutputs.load(), 0u) << "a fetched output mixed two publications";
  EXPECT_EQ(badForced.load(), 0u) << "a forced bit lost its forced value";
  EXPECT_EQ(badLookups.load(), 0u);
}

TEST_F(PiCycle, ASnapshotSamplesConsecutiveCyclesOfARunningCycle) {
  // The nominal cycle (250 ms) bounds the wait far above the fake cycle's
  // pace, also when a loaded machine holds that cycle up for a while.
  master->requestedCycleTimeUs = 250'000;
  std::atomic<bool> stop{false};
  std::thread cycle([&] {
    auto fetch = std::make_unique<Fetch>();
    for (uint32_t c = 1; !stop; ++c) {
      run_cycle(c, *fetch);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // A failed assertion leaves the body early: the cycle still ends.
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    // Declared after the thread, so it is destroyed before it. Destroying a std::thread that is
    // still joinable ends the program. On the normal path the thread has already been joined,
    // hence the test.
    ~Joined() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joined{stop, cycle};
  // The interval is the number of cycles left out between two samples: 0 takes every cycle (step
  // 1), 2 takes every third (step 3).
  struct Case {
    uint16_t interval;
    uint32_t step;
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}}) {
    SCOPED_TRACE(c.interval);
    uint32_t samples[4] = {};
    ASSERT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 8, 8, c.interval, 4, samples), ECAT_S_OK);
    // The subtraction is cut to eight bits because the inputs carry just the low byte of the
    // counter: from 255 to 0 the difference is still 1.
    for (int i = 1; i < 4; ++i)
      EXPECT_EQ(static_cast<uint8_t>(samples[i] - samples[i - 1]), c.step) << "samples " << i - 1 << ", " << i;
    uint64_t wide[4] = {};
    ASSERT_EQ(EcatMasterGetProcessImageSnapshot(master.get(), 1, 0, 64, c.interval, 4, wide), ECAT_S_OK);
    // The multiplication repeats the lowest byte in all eight positions, so 0x05 becomes
    // 0x0505050505050505. A sample equal to that was taken from a single cycle.
    for (uint64_t w : wide) EXPECT_EQ(w, (w & 0xFF) * 0x0101010101010101ull) << "one cycle's bytes";
  }
  stop = true;
  cycle.join();
  // The samples went to arrays on this stack, so no pending task may remain in the master after
  // the calls return.
  EXPECT_EQ(master->snapshotTask, nullptr);
}

TEST_F(PiCycle, ASnapshotOnAStoppedCycleEndsWithTheTimeOut) {
  // The wait is bounded in terms of the nominal cycle time, so a short one keeps this test quick.
  // Nothing calls run_cycle here, so the samples never arrive.
  master->requestedCycleTimeUs = 1'000;
  uint32_t samples[4] = {};
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 0, 8, 0, 4, samples), ECAT_E_TIMEOUT);
  EXPECT_EQ(master->snapshotRequest, 0u) << "the request was withdrawn";
  EXPECT_EQ(master->snapshotTask, nullptr);
  // A cycle that resumes finds nothing of the caller's.
  ravn::pi::snapshot_step(master.get());
}

TEST_F(PiCycle, ASecondSnapshotWhileOneIsPendingIsRefused) {
  master->requestedCycleTimeUs = 5'000;
  // No cycle runs in this test, so the first request stays pending until its time-out. That period
  // is the window in which the second one must be refused.
  std::thread first([&] {
    uint32_t samples[8] = {};
    EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 0, 8, 0, 8, samples), ECAT_E_TIMEOUT);
  });
  for (;;) {
    // The lock is taken anew on each pass and released at its end, so the other thread gets the
    // chance to post its request.
    ravn::pi::ImageLock lock(image);
    if (master->snapshotRequest) break;
  }
  uint32_t samples[1] = {};
  EXPECT_EQ(EcatMasterGetPIInputsSnapshot(master.get(), 1, 0, 8, 0, 1, samples), ECAT_E_BUSY);
  first.join();
}

TEST_F(PiCycle, AWaitingWriterPublishesWhenTheOtherWriterIsDone) {
  std::atomic<bool> published{false};
  uint8_t* user = nullptr;
  ASSERT_EQ(EcatProcessImageStartWriteOutputs(image, &user, nullptr), ECAT_S_OK);  // the other writer
  std::thread waiting([&] {
    // Blocks until the writer that was started on the main thread is done, and then publishes its
    // own 0x77 bytes.
    ASSERT_EQ(EcatProcessImageStartWriteOutputs(image, nullptr, nullptr), ECAT_S_OK);
    const std::vector<uint8_t> data(kBytes, 0x77);
    EcatProcessImageDoneWriteOutputs(image, data.data(), kBytes, 1);
    published = true;
  });
  // Gives the second thread time to reach its wait, so that the flag being false says something.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(published.load()) << "it waits for the other writer";
  // Ends the first write with no data. The value read afterwards can thus be checked against the
  // second writer's bytes alone.
  ASSERT_EQ(EcatProcessImageDoneWriteOutputs(image, nullptr, 0, 0), ECAT_S_OK);
  waiting.join();
  EXPECT_TRUE(published.load());
  uint8_t first = 0;
  ASSERT_EQ(EcatProcessImageGetOutputs(image, 0, &first, 1, 1), 1);
  EXPECT_EQ(first, 0x77);
  // Both starts have been matched by a done call, so the count of writers is back at zero.
  EXPECT_EQ(image->writers, 0u);
}

}  // namespace pi_cycle_itest
}  // namespace
