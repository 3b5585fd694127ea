/*
 * Pins the message tables behind EcatErrorGetErrorMessage and EcatGetAlStatusCodeMessage to exact
 * strings, misspellings included. Each table is tested in three ways: sample codes must give their
 * literal text, codes in the gaps must give the fallback, and a scan over a code range counts the
 * codes that have a text of their own. The two fallbacks differ, "Unknown" for the first table and
 * "unkown status" for the second, and the scans tell a hit from a miss by them. A change to a
 * table therefore has to be matched here in the samples, the gap lists or the totals.
 */
#include "ravn/api_status.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {
namespace status_texts_test {

struct Row {
  int code;
  const char *text;
};

// One or two rows per family plus the odd spellings callers grep for.
constexpr Row kStatusRows[] = {
    {0, "No error"},
    {1, "Buffer size limit for current call. Require more calls"},
    {10, "Object has changed its state."},
    {0x0210, "PI access is to late, some bus data can be lost"},
    {0x0220, "PI access is to fast, no bus data change since last access"},
    {0x8001, "Memory limit(usually can not allocate new memory)"},
    {PCI_ECAT_NOT_SUPPORTED, "Driver not supported"},
    {0x801C, "Data lose at snapshot call"},
    {0x8025, "Acyclic cmd data is not set"},
    {PCI_ECAT_SLAVE_PI_REGION_MISSING, "Slave PI region doesn't exist"},
    {PCI_ECAT_REGION_OUT_OF_PI, "The specified region is out of process image"},
    {PCI_ECAT_MBX_NO_RESOURCES, "Mailbox protocol cannot be processed because of limited resources"},
    {0x8806, "System call failed"},
    {PCI_ERR_NAME_TOO_LONG, "Fill name too long"},
    {PCI_ERR_RECV_BUFF_TOO_SMALL, "Recvive buff too small"},
    {PCI_ERR_RECV_TIMEOUT, "Recvive timeout"},
    {PCI_ERR_DEVICE_NOT_FOUND, "Device not find"},
    {PCI_ERR_SLAVE_NOT_READY, "Slave not ready in operator mode(8)."},
    {PCI_ERR_LOGIC_MAP_JSON, "Slave logic address map json format error"},
    {PCI_ERR_BOARD_NOT_EXIST, "Boardcast is not existent"},
    {PDO_WDG_ERR_SIZE, "pdo watch dog size error"},
    {PDO_WDG_ERR_SLAVE_BUFFER_SIZE, "pdo watch dog slave buffer size error"},
};

TEST(StatusTexts, RepresentativeCodesLetterForLetter) {
  for (const Row &r : kStatusRows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(EcatErrorGetErrorMessage(r.code), r.text);
  }
}

// Gaps inside and around every family, and values no status can take.
TEST(StatusTexts, CodesWithoutRowAreUnknown) {
  // Many of these sit right beside a real row, such as 0x020F and 0x0211 around 0x0210, so a
  // search that settles for the nearest row would fail.
  for (int code : {-1, INT_MIN, INT_MAX, 11, 0x020F, 0x0211, 0x8000, 0x801D, 0x803C, 0x8049,
                   0x8053, 0x8807, 79999, 80020, 89999, 90008}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(EcatErrorGetErrorMessage(code), "Unknown");
  }
}

TEST(StatusTexts, DriverGetErrStrIsTheSameLookup) {
  // EXPECT_EQ compares the two pointers, not the characters, so both functions must hand out the
  // same string object, for the unknown codes 80020 and -1 too.
  for (int code : {0, 0x8042, 80003, 90007, 80020, -1})
    EXPECT_EQ(DriverGetErrStr(code), EcatErrorGetErrorMessage(code));
}

// Every row of the table is reachable: a missorted or duplicated row would
// hide others from the bisection and the count would fall short.
TEST(StatusTexts, EveryRowIsReachableAndDistinct) {
  int found = 0;
  for (int code = -16; code <= 100000; ++code) {
    const char *text = EcatErrorGetErrorMessage(code);
    ASSERT_NE(text, nullptr);
    if (std::strcmp(text, "Unknown") != 0) ++found;
  }
  // Counts codes with a text other than the fallback, so adding or removing a row within the
  // scanned range changes this number.
  EXPECT_EQ(found, 182);
}

TEST(AlStatusTexts, RepresentativeCodes) {
  constexpr struct {
    uint16_t code;
    const char *text;
  } rows[] = {
      {0x0000, "Is OK"},
      {0x0001, "ERROR: Unspecified error"},
      {0x0011, "ERROR: Invalid requested state change"},
      {0x0015, "ERROR: Invalid mailbox configuration"},
      {0x0016, "ERROR: Invalid mailbox configuration"},
      {0x001B, "ERROR: Sync manager watchdog"},
      {0x002D, "ERROR: No Sync error"},
      {0x0030, "ERROR: Invalid DC SYNCH Configuration"},
      {0x004F, "ERROR: MBX_VOE"},
      {0x0060, "ERROR: Slave restarted locally"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(EcatGetAlStatusCodeMessage(r.code), r.text);
  }
}

TEST(AlStatusTexts, CodesWithoutRowAreUnkownStatus) {
  for (uint16_t code : {0x0003, 0x0010, 0x002E, 0x0038, 0x0040, 0x0046, 0x005F, 0x0061, 0x8000,
                        0xFFFF}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(EcatGetAlStatusCodeMessage(code), "unkown status");
  }
}

TEST(AlStatusTexts, EveryRowIsReachable) {
  int found = 0;
  // The counter is wider than the code: a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // not end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code)
    if (std::strcmp(EcatGetAlStatusCodeMessage(static_cast<uint16_t>(code)), "unkown status") != 0)
      ++found;
  // Codes are counted, not different texts: 0x0015 and 0x0016 share one message and count as two.
  EXPECT_EQ(found, 49);
}

}  // namespace status_texts_test
}  // namespace
