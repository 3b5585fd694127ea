// Rules of the Windows layer that need no card: driver versions, the named locks and
// the process-image mapping as the library sets them up at load.
#include <gtest/gtest.h>

#include <cstring>

#include "pci_win_if.h"
#include "win_internal.h"

namespace {
namespace win_rules_test {

constexpr uint64_t V(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return ravn_driver_version(a, b, c, d);
}

TEST(DriverVersion, AcceptanceAndDmaRules) {
  struct row {
    uint64_t version;
    bool accepted;
    bool dma;
  } rows[] = {
      {0, false, false},                      // the driver reports none
      {V(1, 0, 0, 0), false, false},
      {V(1, 0, 0, 1), true, false},
      {V(1, 0, 0, 3), true, false},
      {V(1, 0, 0, 4), true, true},
      {V(1, 0, 1, 0), true, true},
      {V(2, 0, 0, 0), true, true},
      {V(18, 2, 24, 101), true, true},
      {V(18, 2, 24, 102), false, true},       // the one refused release
      {V(18, 2, 24, 103), true, true},
      {V(0, 65535, 65535, 65535), false, false},
  };
  for (const row &r : rows) {
    const std::string text = ravn::win::driver_version_text(r.version);
    EXPECT_EQ(ravn::win::driver_version_accepted(r.version), r.accepted) << text;
    EXPECT_EQ(ravn::win::driver_version_has_dma(r.version), r.dma) << text;
  }
}

TEST(DriverVersion, TextIsFourPartsMajorFirst) {
  // Each part takes 16 bits, the major one on top: 0x0012, 0x0002, 0x0018 and 0x0066 read as 18,
  // 2, 24 and 102.
  EXPECT_EQ(ravn::win::driver_version_text(0x0012000200180066), "18.2.24.102");
  EXPECT_EQ(ravn::win::driver_version_text(0), "0.0.0.0");
  EXPECT_EQ(ravn::win::driver_version_text(V(65535, 1, 0, 7)), "65535.1.0.7");
}

TEST(Locks, GettersRefuseWhatLiesOutsideTheTables) {
  EXPECT_NE(getMutex_mailbox(0, 0, 0), nullptr);
  EXPECT_NE(getMutex_mailbox(15, 1, 1), nullptr);
  EXPECT_NE(getMutex_sock(15, 1, 1), nullptr);
  EXPECT_NE(getMutex_pi(15, 1, 4), nullptr);
  // Each row puts a single index out of range, just past the upper or lower bound, so a missing
  // check on any of the three shows up by itself.
  struct row {
    int board, channel, slot;
  } outside[] = {{16, 0, 0}, {-1, 0, 0}, {0, 2, 0}, {0, -1, 0}, {0, 0, 2}, {0, 0, -1}};
  for (const row &r : outside) {
    EXPECT_EQ(getMutex_mailbox(r.board, r.channel, r.slot), nullptr);
    EXPECT_EQ(getMutex_sock(r.board, r.channel, r.slot), nullptr);
  }
  EXPECT_EQ(getMutex_pi(0, 0, 5), nullptr);
  EXPECT_EQ(getMutex_pi(16, 0, 0), nullptr);
}

TEST(Locks, NamedAsOtherProgramsOfTheMachineExpect) {
  // Mailbox and socket locks per slot, one process-image lock per channel.
  for (const char *name : {"qvx_mutex_str_1_3_1_0", "qvx_mutex_str_2_3_1_1", "qvx_mutex_str_3_3_1",
                           "qvx_mutex_str_1_15_1_1", "qvx_mutex_str_3_15_1"}) {
    // OpenMutexA never creates a mutex, so a handle proves that one of this name already exists.
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name);
    EXPECT_NE(h, nullptr) << name;
    if (h) CloseHandle(h);
  }
  // A process-image name stops after the channel; a slot suffix must not exist, as all areas of
  // the channel share the lock.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "qvx_mutex_str_3_3_1_0"), nullptr);
  EXPECT_NE(*getMutex_mailbox(0, 0, 0), *getMutex_mailbox(0, 0, 1));
  EXPECT_NE(*getMutex_mailbox(0, 0, 0), *getMutex_sock(0, 0, 0));
}

TEST(ProcessImage, NamedMappingOfTheSessionNotAFileHere) {
  ASSERT_NE(__pi_shared_memory, nullptr);
  EXPECT_EQ(GetFileAttributesA("temp.dat"), INVALID_FILE_ATTRIBUTES);
  // Opening by name fails unless the mapping exists already, so this cannot create the thing it
  // tests for.
  HANDLE m = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, ravn::win::PI_MAPPING_NAME);
  ASSERT_NE(m, nullptr);
  auto *view = static_cast<pi_shared_memory *>(
      MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, PI_SHARED_MEMORY_SIZE));
  ASSERT_NE(view, nullptr);
  // Written through the library's pointer and read through a second view: the value matches only
  // if both views show the same memory.
  __pi_shared_memory->channel_ctl[7].bus_ctrl_work_cnt = 0x5A5A1234;
  EXPECT_EQ(view->channel_ctl[7].bus_ctrl_work_cnt, 0x5A5A1234u);
  // Releases only this test's own view and handle; the library's mapping stays usable for the
  // tests that follow.
  UnmapViewOfFile(view);
  CloseHandle(m);
}

TEST(ProcessImage, LaidOutByTheFirstLookup) {
  // The lookup comes first because it lays the image out; the version is checked only afterwards.
  ASSERT_NE(getSharedMemory_piinfo(0, 0), nullptr);
  EXPECT_EQ(__pi_shared_memory->version, PI_SHARED_MEMORY_VERSION);
  // Entries run two channels to a board, so board 1, channel 1 is at 1 * 2 + 1 = 3.
  EXPECT_EQ(getSharedMemory_pifast(1, 1), __pi_shared_memory->pifast[3]);
  EXPECT_EQ(getSharedMemory_pifast(16, 0), nullptr);
}

TEST(Library, NoLockSpaceToDescribe) {
  EXPECT_STREQ(getMutexDes(getMutex_mailbox(0, 0, 0)), "");
  // The result can be null, so a caller has to check it before using it as text.
  EXPECT_EQ(getProcessLockSpaceMsg(), nullptr);
}

}  // namespace win_rules_test
}  // namespace
