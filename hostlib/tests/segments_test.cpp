// Layout, addresses and version handling of the two shared segments. Each test process
// has segments of its own (see support/test_isolation.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../platform/linux/pci_if_linux.h"
#include "../platform/linux/segments_internal.h"

namespace {
namespace segments_test {

// Measured from pm, so the tables below hold at whatever address the segment was attached.
ptrdiff_t offset_in_lock_space(const void *p) {
  return static_cast<const uint8_t *>(p) - reinterpret_cast<const uint8_t *>(pm);
}

TEST(LockSpace, AttachedUnderOwnKeysAndInitialised) {
  // The pointers are asserted rather than expected because the lines below dereference pm.
  ASSERT_NE(pm, nullptr);
  ASSERT_NE(__pi_shared_memory, nullptr);
  ASSERT_TRUE(ravn::seg::key_overridden());
  // The chosen key is passed on to processes started from here.
  const char *env = std::getenv("RAVN_TEST_SHM_KEY");
  ASSERT_NE(env, nullptr);
  // Base 0 lets strtol read the setting in decimal or with a 0x prefix. The variable holds the key
  // of the lock space, not that of the process image.
  EXPECT_EQ(std::strtol(env, nullptr, 0), ravn::seg::segment_key(sizeof(process_lock_space)));
  // With equal keys both attaches would meet in one segment, so the two must differ.
  EXPECT_NE(ravn::seg::segment_key(sizeof(process_lock_space)),
            ravn::seg::segment_key(PI_SHARED_MEMORY_SIZE));

  EXPECT_EQ(pm->magic, LOCK_SPACE_MAGIC);
  EXPECT_STREQ(getProcessLockSpaceMsg(), "startFlag:0xa5a5a5a5, endFlag:0xa5a5a5a5");
  const auto *bytes = reinterpret_cast<const uint8_t *>(pm);
  // Bytes 4 to 7 lie between the four-byte magic and the first lock at offset 8. They and the last
  // eight bytes of the 11544 keep the fill value, which shows that initialising writes nothing
  // there.
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(bytes[i], LOCK_SPACE_FILL);
  for (size_t i = 11536; i < 11544; ++i) EXPECT_EQ(bytes[i], LOCK_SPACE_FILL);
}

// Without the test override every process of the machine meets under these keys,
// wherever it was started: S + 0x22352FAD - 1.
TEST(LockSpace, ProductKeysOfBothSegments) {
  // Here S is the segment size: 11544 is 0x2D18, and 0x22352FAD + 0x2D18 - 1 = 0x22355CC4. A
  // change of either structure's size therefore moves its key too, and processes built with
  // different sizes no longer meet.
  EXPECT_EQ(ravn::seg::product_key(sizeof(process_lock_space)), 0x22355CC4);
  EXPECT_EQ(ravn::seg::product_key(PI_SHARED_MEMORY_SIZE), 0x22D52FAC);
  // Test processes keep out of them.
  EXPECT_NE(ravn::seg::segment_key(sizeof(process_lock_space)), 0x22355CC4);
  EXPECT_NE(ravn::seg::segment_key(PI_SHARED_MEMORY_SIZE), 0x22D52FAC);
}

TEST(LockSpace, LockAddressTable) {
  // A lock takes 40 bytes. Mailbox and sock have 2 slots for each of 2 channels, 160 bytes a
  // board; pi has 5 slots, 400 bytes a board. With 16 boards the pi locks start at 8 + 16 * 160 =
  // 2568 and the sock locks at 2568 + 16 * 400 = 8968.
  struct Case {
    pthread_mutex_t *(*get)(int, int, int);
    int board, channel, slot;
    ptrdiff_t offset;  // -1: refused
  } cases[] = {
      {getMutex_mailbox, 0, 0, 0, 8},
      {getMutex_mailbox, 0, 0, 1, 48},  // the board mailbox lock of board 0
      {getMutex_mailbox, 1, 1, 1, 8 + 160 + 80 + 40},
      {getMutex_mailbox, 15, 1, 1, 8 + 160 * 15 + 80 + 40},
      {getMutex_pi, 0, 0, 0, 2568},
      {getMutex_pi, 3, 1, 4, 2568 + 400 * 3 + 200 + 160},
      {getMutex_pi, 15, 1, 4, 2568 + 400 * 15 + 200 + 160},
      {getMutex_sock, 0, 0, 0, 8968},
      {getMutex_sock, 2, 0, 1, 8968 + 320 + 40},
      {getMutex_sock, 15, 1, 1, 8968 + 160 * 15 + 80 + 40},
      {getMutex_mailbox, 16, 0, 0, -1},
      {getMutex_mailbox, -1, 0, 0, -1},
      {getMutex_mailbox, 0, 2, 0, -1},
      {getMutex_mailbox, 0, 0, 2, -1},
      {getMutex_pi, 0, 0, 5, -1},
      {getMutex_sock, 0, 0, 2, -1},
  };
  for (const Case &c : cases) {
    pthread_mutex_t *m = c.get(c.board, c.channel, c.slot);
    // Each index has to be checked by itself: mailbox board 16 would otherwise land on 2568, the
    // first pi lock, and mailbox slot 2 on the next channel's first lock.
    if (c.offset < 0) {
      EXPECT_EQ(m, nullptr) << c.board << "/" << c.channel << "/" << c.slot;
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(offset_in_lock_space(m), c.offset) << c.board << "/" << c.channel << "/" << c.slot;
    }
  }
}

TEST(LockSpace, LocksWorkAndAreDescribed) {
  pthread_mutex_t *m = getMutex_sock(4, 1, 0);
  EXPECT_EQ(driverLock(m), 0);
  // Taken while the lock is held, so the description must name the calling thread: the owner is a
  // thread id as gettid returns it, not a process id.
  std::string held = getMutexDes(m);
  EXPECT_NE(held.find("mutex={lock:"), std::string::npos);
  EXPECT_NE(held.find(",owner:" + std::to_string(gettid())), std::string::npos) << held;
  EXPECT_EQ(driverUnlock(m), 0);
  std::string free_ = getMutexDes(m);
  // Once released, the lock word, the owner and both list pointers are back at zero. The kind is
  // left out of the comparison because it does not depend on the lock being held.
  EXPECT_EQ(free_.rfind("mutex={lock:0,", 0), 0u) << free_;
  EXPECT_NE(free_.find(",owner:0,kind:"), std::string::npos) << free_;
  EXPECT_NE(free_.find(",list={prev:0x0,next:0x0}}"), std::string::npos) << free_;
  // A null lock, as the getters return for a refused index, gives an error code instead of a
  // crash.
  EXPECT_NE(driverLock(nullptr), 0);
  EXPECT_NE(driverUnlock(nullptr), 0);
}

TEST(PiSegment, RegionAddressTable) {
  ASSERT_NE(__pi_shared_memory, nullptr);
  // Brings the version word up to date first, so that the getters below work on a segment that is
  // already laid out.
  pi_shared_memory_init();
  const auto *base = reinterpret_cast<const uint8_t *>(__pi_shared_memory);
  struct Case {
    void *(*get)(int, int);
    // Every region holds 32 blocks, and each starts where the one before ends: 8 + 32 * 8192 =
    // 0x40008, and 0x80008 + 32 * 156728 = 0x548708. Resizing one block type shifts all regions
    // behind it.
    size_t start, stride;
  } cases[] = {
      {getSharedMemory_pishadowinput, 8, 8192},
      {getSharedMemory_pifast, 0x40008, 8192},
      {getSharedMemory_piinfo, 0x80008, 156728},
      {getSharedMemory_piNormalBuffOutput, 0x548708, 4096},
      {getSharedMemory_piNormalBuffInput, 0x568708, 4096},
      {getSharedMemory_piNormalCacheOutput, 0x588708, 8192},
      {getSharedMemory_piNormalCacheInput, 0x5C8708, 8192},
  };
  for (const Case &c : cases) {
    for (int b : {0, 7, 15})
      for (int ch : {0, 1}) {
        auto *p = static_cast<const uint8_t *>(c.get(b, ch));
        // The block index is 2 * board + channel: board 7 channel 1 is block 15, so its piinfo
        // starts at 0x80008 + 15 * 156728.
        EXPECT_EQ(static_cast<size_t>(p - base), c.start + c.stride * (2 * b + ch));
      }
    EXPECT_EQ(c.get(16, 0), nullptr);
    // Channel 2 of board 0 would compute to block 2, which belongs to board 1, so a check of the
    // final index alone would miss it.
    EXPECT_EQ(c.get(0, 2), nullptr);
    EXPECT_EQ(c.get(-1, 0), nullptr);
  }
}

// Version word before a call, what the call prints and whether it lays the segment out.
struct VersionCase {
  uint32_t word;
  bool via_piinfo;  // getSharedMemory_piinfo, else pi_shared_memory_init
  // An empty string means that nothing may be printed.
  const char *message;
  bool laid_out;
};

TEST(PiSegment, VersionTable) {
  const std::string warning = "[WARNING] pi_shared_memory version err.";
  // The current version is 362259833. The same old word can be treated differently by the two
  // calls: 0x1597A575 only draws a warning through getSharedMemory_piinfo, while
  // pi_shared_memory_init updates it and lays the segment out again.
  const VersionCase cases[] = {
      {0, true, "", true},  // fresh segment: quietly laid out
      {PI_SHARED_MEMORY_VERSION, true, "", false},
      {0x1597A575, true, warning.c_str(), false},
      {0x1597A571, true, warning.c_str(), false},
      {0x1597A957, true, warning.c_str(), false},
      {0x1597A570, true, "pi_shared_memory version update. 362259824 -> 362259833\r\n", true},
      {0x1597A958, true, "pi_shared_memory version update. 362260824 -> 362259833\r\n", true},
      {0x12345678, true, "", true},
      {0x1597A575, false, "pi_shared_memory version update. 362259829 -> 362259833\r\n", true},
      {PI_SHARED_MEMORY_VERSION, false, "", false},
      {0xDEADBEEF, false, "", true},
  };
  pi_shared_memory *s = __pi_shared_memory;
  ASSERT_NE(s, nullptr);
  for (const VersionCase &c : cases) {
    // Marks are set anew for each row, since a row that lays the segment out wipes them. They sit
    // in the layout word, in an input block and in the control entry of the last channel, so a
    // partial reset shows up.
    s->version = c.word;
    s->layout = 77;
    s->pishadowinput[5][100] = 0x77;
    s->channel_ctl[31].bus_ctrl_work_cnt = 1234;
    testing::internal::CaptureStdout();
    // Board 2 channel 1 is block 2 * 2 + 1 = 5, and the pointer is returned whether or not the
    // version fits.
    if (c.via_piinfo)
      EXPECT_EQ(getSharedMemory_piinfo(2, 1), s->piinfo[5]);
    else
      pi_shared_memory_init();
    // Text still in the stdio buffer would otherwise miss the capture.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The warning is compared by its beginning only; the other messages must match to the last
    // character.
    if (*c.message == '\0')
      EXPECT_EQ(out, "") << std::hex << c.word;
    else if (std::string(c.message) == warning)
      EXPECT_EQ(out.rfind(warning, 0), 0u) << std::hex << c.word << ": " << out;
    else
      EXPECT_EQ(out, c.message) << std::hex << c.word;
    if (c.laid_out) {
      EXPECT_EQ(s->version, PI_SHARED_MEMORY_VERSION);
      EXPECT_EQ(s->layout, PI_SHARED_MEMORY_LAYOUT);
      EXPECT_EQ(s->pishadowinput[5][100], 0);
      EXPECT_EQ(s->channel_ctl[31].bus_ctrl_work_cnt, 0u);
    } else {
      // Nothing may have been touched, not even the odd layout value 77 next to a current version:
      // the version word alone decides.
      EXPECT_EQ(s->version, c.word);
      EXPECT_EQ(s->layout, 77u);
      EXPECT_EQ(s->pishadowinput[5][100], 0x77);
      EXPECT_EQ(s->channel_ctl[31].bus_ctrl_work_cnt, 1234u);
    }
  }
}

}  // namespace segments_test
}  // namespace
