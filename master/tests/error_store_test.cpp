/*
 * Exercises the error store from one thread: what is counted, what is stored, how a line is laid
 * out and cut, and how the ring behaves when full, resized or cleared. A fixture creates a store
 * for each test and fixes the clock, so the header of a line can be predicted to the character.
 * Storing needs the trace mode and both masks, which enable() sets; drain() then takes the lines
 * out, oldest first, and leaves the ring empty. Tests that are not about levels pass 0xFFFF, which
 * has no hit counter.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ravn/master/error.h"
#include "osal/osal_clock.h"

namespace {
namespace error_store_test {

constexpr uint16_t kAll = 0xFFFF;

struct Entry {
  uint16_t severity;
  uint16_t location;
  std::string text;
};

struct StoreFixture : ::testing::Test {
  // `scoped` holds a reference to `clock` and must be declared after it, so that it is also
  // destroyed first.
  tagEcatError store{};
  ravn::osal::ManualClock clock{12'345'678'901};  // prints as "12.345679"
  ravn::osal::ScopedClock scoped{clock};

  void SetUp() override { ASSERT_EQ(EcatErrorCreate(&store), ECAT_S_OK); }
  void TearDown() override { EcatErrorDestroy(&store); }

  // The defaults let every severity and location bit through, so a test names masks just when it
  // is about filtering.
  void enable(uint16_t severityMask = kAll, uint16_t locationMask = kAll) {
    uint32_t check = 0;
    ASSERT_EQ(EcatErrorSetTraceMode(&store, ECAT_TRACE_MODE_ENABLED, &check), ECAT_S_OK);
    store.severityMask = severityMask;  // the API writes these words directly
    store.locationMask = locationMask;
  }

  // Builds the expected header from the calling thread's id, cut to 32 bits, so it matches lines
  // written on this same thread.
  std::string header(const char* severity, const char* location) {
    char text[64];
    std::snprintf(text, sizeof text, "[%08X][%s][12.345679s]%s: ", static_cast<uint32_t>(pthread_self()), severity,
                  location);
    return text;
  }

  // Oldest line, fetched whole.
  bool pop(Entry& out) {
    // 300 bytes exceed the longest stored line of 254 characters, so one read takes a line
    // completely.
    char buffer[300];
    uint32_t length = 0;
    const EcatResult rc = EcatErrorGetErrorDesc(&store, &out.severity, &out.location, buffer, sizeof buffer, &length);
    if (rc == ECAT_S_NO_MORE_ITEMS) return false;
    EXPECT_EQ(rc, ECAT_S_OK);
    out.text.assign(buffer, length);
    return true;
  }

  std::vector<Entry> drain() {
    std::vector<Entry> lines;
    for (Entry e; pop(e);) lines.push_back(e);
    return lines;
  }

  // Message text of a stored line, header cut off.
  static std::string body(const std::string& line) { return line.substr(line.find(": ") + 2); }
};

// EcatErrorSetError takes a va_list; this wrapper lets the tests pass plain arguments and returns
// its result unchanged.
uint32_t set_error(tagEcatError* store, uint16_t severity, uint16_t location, uint16_t level, const char* format,
                   ...) {
  va_list args;
  va_start(args, format);
  const uint32_t rc = EcatErrorSetError(store, severity, location, level, format, args);
  va_end(args);
  return rc;
}

// The return value is 1 when the call was counted or stored. Levels 0 to 3 have a counter that
// runs even with tracing off; level 4 has none, so here it returns 0.
TEST_F(StoreFixture, NothingIsStoredUntilEnabledButLevelsAreCounted) {
  EXPECT_EQ(set_error(&store, 4, 32, 2, "x"), 1u);
  EXPECT_EQ(store.hitCounters[2], 1u);
  EXPECT_EQ(set_error(&store, 4, 32, 4, "x"), 0u);
  EXPECT_EQ(set_error(&store, 4, 32, ECAT_ERROR_LEVEL_NONE, "x"), 0u);
  EXPECT_EQ(store.hitCounters[0] + store.hitCounters[1] + store.hitCounters[3], 0u);
  Entry e;
  EXPECT_FALSE(pop(e));

  // Mode on, masks still 0: still nothing.
  uint32_t check = 0;
  EcatErrorSetTraceMode(&store, 1, &check);
  EXPECT_EQ(set_error(&store, 4, 32, 4, "x"), 0u);
  EXPECT_FALSE(pop(e));
  // The second pointer is required as well, not just the store.
  EXPECT_EQ(EcatErrorSetTraceMode(&store, 1, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatErrorSetTraceMode(nullptr, 1, &check), ECAT_E_INVALIDPOINTER);
}

TEST_F(StoreFixture, MasksFilterBySeverityAndLocation) {
  // Both masks must let a line through: the first call fails on severity, the second on location,
  // and the third passes both.
  enable(ECAT_TRACE_SEVERITY_ERROR | ECAT_TRACE_SEVERITY_WARNING, ECAT_TRACE_LOCATION_SLAVE);
  EXPECT_EQ(set_error(&store, 1, 64, 9, "trace"), 0u);        // severity filtered
  EXPECT_EQ(set_error(&store, 4, 32, 9, "master"), 0u);       // location filtered
  EXPECT_EQ(set_error(&store, 2, 64, 9, "kept %d", 1), 1u);  // stored: 1 even at level >= 4
  auto lines = drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, 2);
  EXPECT_EQ(lines[0].location, 64);
  EXPECT_EQ(lines[0].text, header("W", "Slave") + "kept 1");
}

TEST_F(StoreFixture, LineHasTheHeaderAndTheFormattedMessage) {
  enable();
  EXPECT_EQ(EcatMasterSetErrorEx(&store, 4, 2048, 0, "slave %d: 0x%04X %s", 3, 0x1A, "abort"), 1);
  EXPECT_EQ(store.hitCounters[0], 1u);
  // Severity 8 and location 8192 pass the full masks but have no name; the line is stored all the
  // same.
  EcatMasterSetErrorEx(&store, 8, 8192, 0xFFFF, "odd ids");
  auto lines = drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, header("E", "Mailbox") + "slave 3: 0x001A abort");
  EXPECT_EQ(lines[1].text, header("", "") + "odd ids");  // unknown ids print empty
}

TEST_F(StoreFixture, RingKeepsTheNewest8192Lines) {
  enable();
  for (int i = 0; i < 8193; ++i) set_error(&store, 1, 32, 0xFFFF, "line %d", i);
  EXPECT_EQ(store.count, 8192);
  auto lines = drain();
  ASSERT_EQ(lines.size(), 8192u);
  EXPECT_EQ(body(lines.front().text), "line 1");
  EXPECT_EQ(body(lines.back().text), "line 8192");
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(body(lines[i].text), "line " + std::to_string(i + 1));
  }
  // Empty again: writing starts over cleanly.
  set_error(&store, 1, 32, 0xFFFF, "again");
  lines = drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(body(lines[0].text), "again");
}

TEST_F(StoreFixture, LongMessagesAreCutAt254Characters) {
  enable();
  const std::string literal(300, 'a');
  // The text is in the format string itself here and comes from a conversion in the second call;
  // the two are cut differently.
  set_error(&store, 4, 32, 0xFFFF, literal.c_str());
  const std::string text(300, 'b');
  set_error(&store, 4, 32, 0xFFFF, "%s", text.c_str());
  auto lines = drain();
  ASSERT_EQ(lines.size(), 2u);
  const std::string h = header("E", "Master");
  EXPECT_EQ(lines[0].text.size(), 254u);
  EXPECT_EQ(lines[0].text, h + std::string(254 - h.size(), 'a'));
  // A string conversion that does not fit ends in "..." and its terminator.
  EXPECT_EQ(lines[1].text, h + std::string(254 - h.size() - 4, 'b') + "...");
}

TEST_F(StoreFixture, SplitTextFollowsInEntriesOf253Characters) {
  enable();
  std::string text;
  for (int i = 0; i < 700; ++i) text += static_cast<char>('A' + i % 26);
  EXPECT_EQ(EcatErrorSetErrorSplit(&store, 1, 128, 1, text.c_str(), static_cast<uint32_t>(text.size())), 1u);
  EXPECT_EQ(store.hitCounters[1], 1u);
  auto lines = drain();
  const std::string h = header("T", "Frame");
  // The first entry shares its 253 characters with the header, and later ones carry text alone.
  // With a 32-character header 221 characters go first, and the remaining 479 need (479 + 252) /
  // 253 = 2 more entries, of 253 and 226.
  const size_t first = 253 - h.size();
  ASSERT_EQ(lines.size(), 1 + (text.size() - first + 252) / 253);
  EXPECT_EQ(lines[0].text, h + text.substr(0, first));
  std::string joined = lines[0].text.substr(h.size());
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].text.size(), 253u);
    EXPECT_EQ(lines[i].severity, 1);
    EXPECT_EQ(lines[i].location, 128);
    joined += lines[i].text;
  }
  EXPECT_EQ(lines[1].text.size(), 253u);
  // Joining the pieces must give back the input, with nothing lost or doubled where it was split.
  EXPECT_EQ(joined, text);
}

TEST_F(StoreFixture, SplitTextStopsAtATerminatorWithinLength) {
  enable();
  const char text[] = "short\0hidden";
  // The size passed is 13 and counts the hidden part, yet the text ends at the first zero byte. A
  // null text with a length of 10 stores the header alone.
  EcatErrorSetErrorSplit(&store, 4, 32, 0xFFFF, text, sizeof text);
  EcatErrorSetErrorSplit(&store, 4, 32, 0xFFFF, nullptr, 10);
  auto lines = drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, header("E", "Master") + "short");
  EXPECT_EQ(lines[1].text, header("E", "Master"));
}

TEST_F(StoreFixture, ShortBufferReadsALineInPieces) {
  enable();
  const std::string h = header("W", "CoE");
  // Pads the line to exactly 40 characters, four reads of the 10-byte buffer.
  const std::string msg(40 - h.size(), 'x');
  set_error(&store, 2, 4096, 0xFFFF, "%s", msg.c_str());
  set_error(&store, 2, 4096, 0xFFFF, "next");
  const std::string line = h + msg;
  ASSERT_EQ(line.size(), 40u);

  char buffer[10];
  // A partly read line stays at the front and the next call goes on where the last one stopped.
  // The lengths come back as 40, 30, 20 and 10, so a caller is done once the length no longer
  // exceeds its buffer. The pieces fill the buffer without a terminator, hence the explicit 10.
  for (uint32_t piece = 0; piece < 4; ++piece) {
    uint32_t length = 0;
    uint16_t severity = 0;
    ASSERT_EQ(EcatErrorGetErrorDesc(&store, &severity, nullptr, buffer, sizeof buffer, &length), ECAT_S_OK);
    EXPECT_EQ(length, 40u - piece * 10);  // what is still unread
    EXPECT_EQ(std::string(buffer, 10), line.substr(piece * 10, 10));
    EXPECT_EQ(severity, 2);
  }
  Entry e;
  ASSERT_TRUE(pop(e));
  EXPECT_EQ(e.text, h + "next");
  EXPECT_FALSE(pop(e));
}

TEST_F(StoreFixture, ReaderArgumentsAndEmptyStore) {
  char buffer[8];
  uint32_t length = 0;
  // Severity and location may be null; the store, the buffer and the length may not.
  EXPECT_EQ(EcatErrorGetErrorDesc(&store, nullptr, nullptr, buffer, sizeof buffer, &length), ECAT_S_NO_MORE_ITEMS);
  EXPECT_EQ(EcatErrorGetErrorDesc(nullptr, nullptr, nullptr, buffer, sizeof buffer, &length), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatErrorGetErrorDesc(&store, nullptr, nullptr, nullptr, sizeof buffer, &length), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatErrorGetErrorDesc(&store, nullptr, nullptr, buffer, sizeof buffer, nullptr), ECAT_E_INVALIDPOINTER);
  // This va_list was never started, so a null store must be refused before the arguments are read.
  va_list none{};
  EXPECT_EQ(EcatErrorSetError(nullptr, 4, 32, 0, "x", none), 0u);
  EXPECT_EQ(EcatErrorSetErrorSplit(nullptr, 4, 32, 0, "x", 1), 0u);
}

TEST_F(StoreFixture, ShrinkKeepsTheNewestOldestFirst) {
  enable();
  for (int i = 0; i < 500; ++i) set_error(&store, 1, 32, 0xFFFF, "line %d", i);
  ASSERT_EQ(EcatErrorSetMaxTraceCount(&store, 128), ECAT_S_OK);
  EXPECT_EQ(store.capacity, 128);
  EXPECT_EQ(store.count, 128);
  // The ring is full at its new size: the next line replaces the oldest.
  set_error(&store, 1, 32, 0xFFFF, "line 500");
  auto lines = drain();
  ASSERT_EQ(lines.size(), 128u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(body(lines[i].text), "line " + std::to_string(373 + i));
  }
}

TEST_F(StoreFixture, ResizeAfterTheRingWrappedAndGrowAgain) {
  enable();
  ASSERT_EQ(EcatErrorSetMaxTraceCount(&store, 16), ECAT_S_OK);
  for (int i = 0; i < 40; ++i) set_error(&store, 1, 32, 0xFFFF, "line %d", i);  // oldest index is not 0
  ASSERT_EQ(EcatErrorSetMaxTraceCount(&store, 5), ECAT_S_OK);
  ASSERT_EQ(EcatErrorSetMaxTraceCount(&store, 5), ECAT_S_OK);  // unchanged
  ASSERT_EQ(EcatErrorSetMaxTraceCount(&store, 300), ECAT_S_OK);
  // Growing brings no dropped lines back. Three new ones make eight, 35 to 42.
  EXPECT_EQ(store.count, 5);
  for (int i = 40; i < 43; ++i) set_error(&store, 1, 32, 0xFFFF, "line %d", i);
  auto lines = drain();
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(body(lines[i].text), "line " + std::to_string(35 + i));

  EXPECT_EQ(EcatErrorSetMaxTraceCount(&store, 0), ECAT_E_INVALIDARG);
  // A null store gives ECAT_E_INVALIDARG here, unlike the reader and the trace mode call, which
  // give ECAT_E_INVALIDPOINTER.
  EXPECT_EQ(EcatErrorSetMaxTraceCount(nullptr, 10), ECAT_E_INVALIDARG);
}

TEST_F(StoreFixture, ClearEmptiesTheRingAndKeepsItUsable) {
  enable();
  for (int i = 0; i < 10; ++i) set_error(&store, 1, 32, 0xFFFF, "line %d", i);
  // Clearing leaves mode and masks alone, so the next line is stored without another enable().
  EcatErrorClear(&store);
  Entry e;
  EXPECT_FALSE(pop(e));
  set_error(&store, 1, 32, 0xFFFF, "after");
  ASSERT_TRUE(pop(e));
  EXPECT_EQ(body(e.text), "after");
}

}  // namespace error_store_test
}  // namespace
