// The CoE engine's SDO information service over a slave's real mailbox:
// the three requests as written, fragmented answers collected into the
// object-dictionary cache, the error answer, and the limits on collection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master_record_support.h"
#include "osal/osal_clock.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave_od.h"
#include "tests/coe_support.h"
#include "tests/raised_events.h"

namespace {
namespace coe_info_test {

using namespace ravn::test;

// An SDO-information telegram from the CoE header on, as a slave sends it.
std::vector<uint8_t> info(uint8_t opcode, uint16_t fragmentsLeft, std::vector<uint8_t> data) {
  // The first two bytes are the CoE header 0x8000, low byte first, whose top four bits (8) select
  // the SDO information service. Bit 7 of the opcode byte says that more fragments follow, so 0x82
  // is an incomplete object list and 2 is its last part.
  std::vector<uint8_t> v = {0x00, 0x80, opcode, 0x00, static_cast<uint8_t>(fragmentsLeft),
                            static_cast<uint8_t>(fragmentsLeft >> 8)};
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// Mailbox data is little endian: le16({1, 0x1000}) gives the bytes 01 00 00 10.
std::vector<uint8_t> le16(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> v;
  for (uint16_t w : words) {
    v.push_back(static_cast<uint8_t>(w));
    v.push_back(static_cast<uint8_t>(w >> 8));
  }
  return v;
}

// Takes its left side by value, so a chain such as le16(...) + {...} + text(...) extends
// temporaries and leaves named vectors unchanged.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes carry no terminating zero, just as a name arrives in a telegram.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// Owns the object dictionary that list requests point to through their od field. Declare it before
// the requests that use it, and don't copy it: each copy would destroy the same od.
struct Cache {
  tagEcatSlaveOD* od = nullptr;
  Cache() { EcatSlaveODCreate(0, 1, &od); }
  ~Cache() { EcatSlaveODDestroy(od, 1); }
};

// A packed record's field by value (gtest binds references).
template <typename T>
T v(T x) {
  return x;
}

// Queues one request as the cache does, under the slaves lock.
template <typename Request, typename Queue>
EcatResult queue(CoERig& rig, Queue add, Request& request) {
  // The lock ends with this call, so the rig.pass() that follows in a test runs without it.
  ravn::mailbox::SlavesLock lock(rig.master());
  return add(rig.coe, &request);
}

// Matches any part of a trace line, so callers may leave out whatever stands before or after their
// text.
bool traced(tagEcatMaster* master, const std::string& text) {
  for (const std::string& l : trace_lines(master))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(CoEInfo, TheThreeRequestsAreWrittenAsTheStandardGivesThem) {
  CoERig rig;
  Cache cache;
  cache.od->listType = 3;
  tagEcatSlaveODListRequest list{};
  list.od = cache.od;
  tagEcatSlaveODesc description{};
  tagEcatSlaveODescRequest object{};
  object.index = 0x2010;
  object.description = &description;
  tagEcatSlaveOEntryDesc entryDesc{};
  tagEcatSlaveOEntryRequest entry{};
  entry.index = 0x2010;
  entry.subIndex = 3;
  entry.valueInfo = 0x78;
  entry.entry = &entryDesc;
  {
    // All three go into the ring under one lock. The inner block releases it before the first
    // pass.
    ravn::mailbox::SlavesLock lock(rig.master());
    ASSERT_EQ(EcatMailBoxCoEAddSdoODLoadObject(rig.coe, &list), 7);
    ASSERT_EQ(EcatMailBoxCoEAddSdoODescriptionObject(rig.coe, &object), 7);
    ASSERT_EQ(EcatMailBoxCoEAddSdoOEntryDescriptionObject(rig.coe, &entry), 7);
  }
  struct Row {
    std::vector<uint8_t> written;  // from the CoE header on
    std::vector<uint8_t> answer;
  };
  // The rows stand in the order of queueing, since the engine sends one request and takes its
  // answer before the next goes out. The requested list type 3, the index 0x2010 (10 20 on the
  // wire), the subindex 3 and the value info 0x78 reappear in the written bytes.
  const Row rows[] = {
      {{0x00, 0x80, 0x01, 0, 0, 0, 0x03, 0x00}, info(2, 0, le16({3, 0x1000}))},
      {{0x00, 0x80, 0x03, 0, 0, 0, 0x10, 0x20}, info(4, 0, le16({0x2010, 0}) + std::vector<uint8_t>{4, 9})},
      {{0x00, 0x80, 0x05, 0, 0, 0, 0x10, 0x20, 0x03, 0x78}, info(6, 0, {0x10, 0x20, 3, 0, 6, 0, 16, 0, 0x3f, 0})},
  };
  for (const Row& row : rows) {
    const auto seen = rig.pass();
    // Stops here if there is no full six-byte mailbox header, because the lines below index the
    // first bytes and step over six.
    ASSERT_GE(seen.written.size(), 6u);
    // The header's first two bytes hold the length of what follows it, low byte first: 8 for the
    // first two requests, 10 for the entry request.
    EXPECT_EQ(seen.written[0] | seen.written[1] << 8, static_cast<int>(row.written.size()));
    EXPECT_EQ(std::vector<uint8_t>(seen.written.begin() + 6, seen.written.end()), row.written);
    rig.pass(row.answer);
  }
  // The braces make a copy of the field, for the same reason as v().
  EXPECT_EQ(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE);
  EXPECT_EQ(uint8_t{object.status}, ECAT_MBX_REQUEST_DONE);
  EXPECT_EQ(uint8_t{entry.status}, ECAT_MBX_REQUEST_DONE);
  // Bytes 6 and 7 of the last answer are 16, 0, after index, subindex, value info and data type.
  EXPECT_EQ(v(entryDesc.bitLength), 16);
}

// Every fragment announces how many follow it. The slave's copy of one
// already taken (read again after a lost frame, with a counter of its own)
// is dropped; a count skipped is a fragment lost, and the list fails instead
// of finishing short. A slave that announces 0 while more follow is taken
// as it sends.
TEST(CoEInfo, ObjectListsInOneOrSeveralFragments) {
  struct Row {
    const char* name;
    std::vector<std::vector<uint8_t>> fragments;
    std::vector<uint16_t> indexes;  // of a list that was taken
    EcatResult result = ECAT_S_OK;
  };
  // Only the first fragment starts with the list type (here 1). The later ones go straight on with
  // indexes, so a, b and c together give the four entries of whole. Their counts of fragments left
  // are 2, 1 and 0.
  const std::vector<uint8_t> a = info(0x82, 2, le16({1, 0x1000, 0x1008}));
  const std::vector<uint8_t> b = info(0x82, 1, le16({0x1018}));
  const std::vector<uint8_t> c = info(2, 0, le16({0x2000}));
  const std::vector<uint16_t> whole = {0x1000, 0x1008, 0x1018, 0x2000};
  // What decides is how the count moves. In a, b, a, c it runs 2, 1, 2, 0: the second 2 is above
  // the last one taken, so that copy is dropped. In a, c it falls from 2 to 0 and the 1 is
  // missing, so the list fails, whether or not the last telegram is marked incomplete. When the
  // count is 0 from the start, a further 0 is not a repeat, and the cleared incomplete bit alone
  // ends the list.
  const Row rows[] = {
      {"three indexes in one telegram", {info(2, 0, le16({1, 0x1000, 0x1018, 0x2000}))}, {0x1000, 0x1018, 0x2000}},
      {"two fragments",
       {info(0x82, 1, le16({1, 0x1000, 0x1008})), info(2, 0, le16({0x1018, 0x2000}))},
       {0x1000, 0x1008, 0x1018, 0x2000}},
      {"an odd byte is not an index", {info(2, 0, le16({1, 0x1000}) + std::vector<uint8_t>{7})}, {0x1000}},
      {"the type alone: an empty list", {info(2, 0, le16({1}))}, {}},
      {"three fragments", {a, b, c}, whole},
      {"the first twice", {a, a, b, c}, whole},
      {"the second twice", {a, b, b, c}, whole},
      {"an earlier one after a later one", {a, b, a, c}, whole},
      {"the second missing", {a, c}, {}, ECAT_E_FAIL},
      {"the second missing, the last incomplete", {a, info(0x82, 0, le16({0x2000}))}, {}, ECAT_E_FAIL},
      {"a slave that does not count",
       {info(0x82, 0, le16({1, 0x1000, 0x1008})), info(0x82, 0, le16({0x1018})), c},
       whole},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoERig rig;
    Cache cache;
    tagEcatSlaveODListRequest list{};
    list.od = cache.od;
    list.timeoutMs = 1000;
    ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoODLoadObject, list), 7);
    rig.pass();
    for (size_t i = 0; i < row.fragments.size(); ++i) {
      // Checked before each fragment, so neither an earlier fragment nor a dropped copy may
      // complete the request.
      EXPECT_NE(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE) << "waits for the last fragment";
      rig.pass(row.fragments[i]);
    }
    ASSERT_EQ(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE);
    EXPECT_EQ(EcatResult{list.result}, row.result);
    if (row.result != ECAT_S_OK) {
      EXPECT_EQ(v(cache.od->indexes), nullptr) << "no short list";
      EXPECT_TRUE(traced(rig.master(), "A fragment of the answer was lost."));
      continue;
    }
    // An empty list still has a non-null pointer with a count of 0. Null is kept for a list that
    // was not obtained.
    ASSERT_NE(v(cache.od->indexes), nullptr);
    EXPECT_EQ(std::vector<uint16_t>(cache.od->indexes, cache.od->indexes + cache.od->count), row.indexes);
  }
}

// A stop's forced pass ends an object-list request in whatever step it is,
// at once (the clock stands still), and the description queued behind it:
// each with the stop's word, and no part of a list is kept.
TEST(CoEInfo, AForcedPassEndsAListInEveryStepAtOnce) {
  struct Row {
    const char* name;
    int passes;
  };
  const Row rows[] = {
      {"queued", 0},
      {"the request out, its answer awaited", 1},
      {"between its fragments", 2},
      {"the second of three fragments taken", 3},
  };
  // Entry i is what pass i delivers. Entry 0 is empty because that pass only sends the request.
  // Even after all three passes one fragment is outstanding, so the list is unfinished in every
  // row.
  const std::vector<std::vector<uint8_t>> answers = {
      {}, info(0x82, 2, le16({1, 0x1000, 0x1008})), info(0x82, 1, le16({0x1018}))};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Nothing advances this clock, so the 60 second time-out can't run out and only the forced
    // call can end the requests. It is declared before the rig so that it outlives it.
    ravn::osal::ManualClock clock;
    ravn::osal::ScopedClock use(clock);
    CoERig rig;
    Cache cache;
    tagEcatSlaveODListRequest list{};
    list.od = cache.od;
    list.timeoutMs = 60'000;
    tagEcatSlaveODesc d{};
    tagEcatSlaveODescRequest behind{};
    behind.index = 0x2010;
    behind.description = &d;
    ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoODLoadObject, list), 7);
    ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoODescriptionObject, behind), 7);
    for (int i = 0; i < row.passes; ++i) rig.pass(answers[i]);
    {
      ravn::mailbox::SlavesLock lock(rig.master());
      EcatMailboxCoEProcessTimeoutObjects(rig.coe, 0);
    }
    EXPECT_NE(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE) << "an unforced pass leaves it";
    {
      ravn::mailbox::SlavesLock lock(rig.master());
      // The last argument 1 forces the end. This single call must finish both the list and the
      // description queued behind it.
      EcatMailboxCoEProcessTimeoutObjects(rig.coe, 1);
    }
    ASSERT_EQ(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE);
    EXPECT_EQ(EcatResult{list.result}, ECAT_E_TIMEOUT);
    EXPECT_EQ(v(cache.od->indexes), nullptr) << "no part of a list";
    ASSERT_EQ(uint8_t{behind.status}, ECAT_MBX_REQUEST_DONE);
    EXPECT_EQ(EcatResult{behind.result}, ECAT_E_TIMEOUT);
    EXPECT_EQ(v(d.name), nullptr);
    EXPECT_TRUE(rig.pass().written.empty()) << "nothing more goes to the slave";
  }
}

TEST(CoEInfo, AListWithoutItsTypeEndsWithAnErrorAndLeavesNoList) {
  CoERig rig;
  Cache cache;
  tagEcatSlaveODListRequest list{};
  list.od = cache.od;
  ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoODLoadObject, list), 7);
  rig.pass();
  // The list type takes two bytes and only one arrives. Compare the row with the type alone, which
  // is a valid empty list.
  rig.pass(info(2, 0, {0x01}));
  ASSERT_EQ(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE);
  EXPECT_EQ(EcatResult{list.result}, ECAT_E_FAIL);
  EXPECT_EQ(v(cache.od->indexes), nullptr) << "a later call asks again";
}

TEST(CoEInfo, CollectionStopsAtTheLongestValidAnswer) {
  MailboxLayout layout;
  // Set before the rig is built from it, so that a telegram with a 2000-byte chunk fits into one
  // mailbox.
  layout.sendLength = layout.recvLength = 3000;
  CoERig rig(layout);
  Cache cache;
  tagEcatSlaveODListRequest list{};
  list.od = cache.od;
  ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoODLoadObject, list), 7);
  rig.pass();
  const std::vector<uint8_t> chunk(2000, 0x11);
  int fragments = 0;
  // The bound of 100 ends the loop if the engine never stops collecting.
  while (list.status != ECAT_MBX_REQUEST_DONE && fragments < 100) {
    // The count falls by one each time (1000, 999, ...), so no fragment looks like a repeat or a
    // gap, and the incomplete bit keeps the list open. Only the size limit can end it.
    rig.pass(info(0x82, static_cast<uint16_t>(1000 - fragments), chunk));
    ++fragments;
  }
  // 131072 / 2000 is 65. Those 65 fragments hold 130000 bytes and still fit; the 66th would make
  // 132000 and ends the request.
  EXPECT_EQ(fragments, 131072 / 2000 + 1);
  EXPECT_EQ(EcatResult{list.result}, ECAT_E_BUFFER_SIZE);
  EXPECT_EQ(v(cache.od->indexes), nullptr);
  EXPECT_TRUE(rig.pass().written.empty()) << "the object left the ring";
}

TEST(CoEInfo, ObjectDescriptions) {
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    EcatResult result;
    uint8_t maxSubIndex, code;
    const char* objectName;  // nullptr: none
  };
  // The data is index, data type, highest subindex and object code, six bytes in all, and whatever
  // follows is the name. Five bytes fail, and the description keeps the zeros it was initialised
  // with.
  const Row rows[] = {
      {"exactly six bytes", le16({0x2010, 0}) + std::vector<uint8_t>{4, 9}, ECAT_S_OK, 4, 9, nullptr},
      {"with its name", le16({0x2000, 6}) + std::vector<uint8_t>{0, 7} + text("UINT8 value"), ECAT_S_OK, 0, 7,
       "UINT8 value"},
      {"too short", {0x10, 0x20, 0, 0, 4}, ECAT_E_FAIL, 0, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoERig rig;
    tagEcatSlaveODesc d{};
    tagEcatSlaveODescRequest object{};
    object.index = 0x2010;
    object.description = &d;
    ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoODescriptionObject, object), 7);
    rig.pass();
    rig.pass(info(4, 0, row.data));
    ASSERT_EQ(uint8_t{object.status}, ECAT_MBX_REQUEST_DONE);
    EXPECT_EQ(EcatResult{object.result}, row.result);
    EXPECT_EQ(v(d.maxSubIndex), row.maxSubIndex);
    EXPECT_EQ(v(d.objectCode), row.code);
    if (row.objectName == nullptr) {
      EXPECT_EQ(v(d.name), nullptr);
    } else {
      ASSERT_NE(v(d.name), nullptr);
      // The name came without a terminator, so this also checks that the engine added one.
      EXPECT_STREQ(v(d.name), row.objectName);
    }
    // The engine allocates the name and leaves it to the holder of the description to free.
    EcatFree(d.name);
  }
}

TEST(CoEInfo, EntryDescriptionsWithTheirOptionalValues) {
  // index, subindex, value info, type, bits, access
  auto head = [](uint8_t valueInfo, uint16_t bits) {
    return le16({0x2001}) + std::vector<uint8_t>{0, valueInfo} + le16({7, bits, 0x3f});
  };
  // asked is the value info sent in the request, flags the one expected in the entry afterwards.
  // An empty def, min or max means that the value is not compared.
  struct Row {
    const char* name;
    uint8_t asked;
    std::vector<uint8_t> data;
    EcatResult result;
    uint8_t flags;
    uint32_t unit;
    std::vector<uint8_t> def, min, max;
    const char* entryName;
  };
  // The value info bits are 0x08 unit, 0x10 default, 0x20 minimum and 0x40 maximum, read in that
  // order. The unit takes four bytes, the others as many as the bit length needs. In the second
  // row 16 bits need two bytes: 34 12 is the default, the one byte left is too short for a
  // minimum, so 0x30 shrinks to 0x10 and 'X' becomes the name. In the row with all of them the
  // answer's 0x7b is kept, not the 0x78 asked.
  const Row rows[] = {
      {"unit and default of 16 bits in 16 bytes", 0x18, head(0x18, 16) + std::vector<uint8_t>{1, 2, 3, 4, 0x34, 0x12},
       ECAT_S_OK, 0x18, 0x04030201, {0x34, 0x12}, {}, {}, nullptr},
      {"only the default fits: the range is skipped, the rest is the name", 0x30,
       head(0x30, 16) + std::vector<uint8_t>{0x34, 0x12, 'X'}, ECAT_S_OK, 0x10, 0, {0x34, 0x12}, {}, {}, "X"},
      {"a missing default with the minimum asked skips the range", 0x70, head(0x70, 16) + std::vector<uint8_t>{'Y'},
       ECAT_S_OK, 0, 0, {}, {}, {}, "Y"},
      {"a missing minimum skips the maximum", 0x60, head(0x60, 32) + std::vector<uint8_t>{'a', 'b'}, ECAT_S_OK, 0, 0,
       {}, {}, {}, "ab"},
      {"all of them and the name", 0x78,
       head(0x7b, 8) + std::vector<uint8_t>{5, 0, 0, 0, 0x11, 0x01, 0x7f} + text("Word"), ECAT_S_OK, 0x7b, 5, {0x11},
       {0x01}, {0x7f}, "Word"},
      {"fewer than ten bytes", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x810C, 0, 0, {}, {}, {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoERig rig;
    tagEcatSlaveOEntryDesc e{};
    tagEcatSlaveOEntryRequest entry{};
    entry.index = 0x2001;
    entry.valueInfo = row.asked;
    entry.entry = &e;
    ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoOEntryDescriptionObject, entry), 7);
    rig.pass();
    rig.pass(info(6, 0, row.data));
    ASSERT_EQ(uint8_t{entry.status}, ECAT_MBX_REQUEST_DONE);
    EXPECT_EQ(EcatResult{entry.result}, row.result);
    EXPECT_EQ(v(e.valueInfo), row.flags);
    EXPECT_EQ(v(e.unitType), row.unit);
    // The 16-bit field holds the low half of the unit: 0x0201 for 0x04030201.
    EXPECT_EQ(v(e.unitType16), static_cast<uint16_t>(row.unit));
    // A failed ASSERT inside the lambda leaves only the lambda, so the remaining checks and the
    // clean-up still run.
    auto value = [&](const uint8_t* p, const std::vector<uint8_t>& expected) {
      if (expected.empty()) return;
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(p, p + expected.size()), expected);
    };
    value(v(e.defaultValue), row.def);
    value(v(e.minimumValue), row.min);
    value(v(e.maximumValue), row.max);
    if (row.entryName == nullptr) {
      EXPECT_EQ(v(e.name), nullptr);
    } else {
      ASSERT_NE(v(e.name), nullptr);
      EXPECT_STREQ(v(e.name), row.entryName);
    }
    EcatSlaveOEntryDescDestroy(&e);
  }
}

TEST(CoEInfo, AnErrorAnswerEndsTheRequestWithItsEventAndMessage) {
  CoERig rig;
  // Set up before the request, so that it sees the event the answer raises.
  RaisedEvents events(rig.master());
  tagEcatSlaveODesc d{};
  tagEcatSlaveODescRequest object{};
  object.index = 0x2FFF;
  object.description = &d;
  ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoODescriptionObject, object), 7);
  rig.pass();
  // Opcode 7 is the error answer. Its four bytes, low byte first, are the abort code 0x06020000.
  rig.pass(info(7, 0, {0x00, 0x00, 0x02, 0x06}));
  ASSERT_EQ(uint8_t{object.status}, ECAT_MBX_REQUEST_DONE);
  EXPECT_EQ(EcatResult{object.result}, ECAT_E_COE_SDO_INFO_ERROR);
  ASSERT_EQ(events.count(0x100f0002u), 1u);
  for (const RaisedEvent& e : events.seen())
    if (e.code == 0x100f0002u) {
      EXPECT_EQ(e.p1, 0x1001u);
      // The index stands in the upper 16 bits; the lower half is 0 here, as is the subindex in the
      // message.
      EXPECT_EQ(e.p2, 0x2FFF0000u);
      EXPECT_EQ(e.p3, 0x06020000u);
    }
  // The message gives the abort code in decimal: 100794368 is 0x06020000. The text is compared
  // letter for letter, so a change of wording in the engine has to be made here too.
  EXPECT_TRUE(traced(rig.master(),
                     "EcatMailBoxCoEParseTelegram: SdoInfoOdDescription: 0x2fff:0: SDO information error responce. "
                     "ErrorCode : 100794368."));
}

TEST(CoEInfo, MismatchesUnknownOpcodesAndTimeOuts) {
  CoERig rig;
  Cache cache;
  tagEcatSlaveODListRequest list{};
  list.od = cache.od;
  // Short, because this test waits on the running clock for the time-out.
  list.timeoutMs = 30;
  ASSERT_EQ(queue(rig, EcatMailBoxCoEAddSdoODLoadObject, list), 7);
  rig.pass();
  rig.pass(info(4, 0, le16({0x2000, 0}) + std::vector<uint8_t>{0, 7}));
  EXPECT_NE(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE) << "an object description is no answer to a list request";
  // An unknown opcode is traced but does not end the request, which goes on waiting. A list
  // request has no index, hence 0x0:0 in the message.
  rig.pass(info(0x09, 0, {}));
  EXPECT_TRUE(traced(rig.master(), "SdoInfoOdList: 0x0:0: Unknown mailbox CoE SDO info opcode. Received value : 9."));
  EXPECT_NE(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE);
  // The time-out sweep confirms it.
  for (int i = 0; i < 200 && list.status != ECAT_MBX_REQUEST_DONE; ++i) {
    EcatTimerNsSleep(2'000'000);
    ravn::mailbox::SlavesLock lock(rig.master());
    EcatMailboxCoERemoveTimeoutObjects(rig.coe, 0);
  }
  ASSERT_EQ(uint8_t{list.status}, ECAT_MBX_REQUEST_DONE);
  EXPECT_EQ(EcatResult{list.result}, ECAT_E_TIMEOUT);
}

TEST(CoEInfo, QueueingAnswersBootstrapAndAFullRing) {
  CoERig rig;
  Cache cache;
  // Sized once and never grown, because the ring refers to the elements by address until they are
  // confirmed.
  std::vector<tagEcatSlaveODListRequest> requests(32);
  // Held to the end of the test, so the engine is called directly here and not through queue(),
  // which takes the lock itself.
  ravn::mailbox::SlavesLock lock(rig.master());
  // The ring takes 31 requests; the 32nd is refused.
  for (int i = 0; i < 31; ++i) {
    requests[i].od = cache.od;
    ASSERT_EQ(EcatMailBoxCoEAddSdoODLoadObject(rig.coe, &requests[i]), 7);
  }
  requests[31].od = cache.od;
  EXPECT_EQ(EcatMailBoxCoEAddSdoODLoadObject(rig.coe, &requests[31]), ECAT_E_OUTOFMEMORY);
  // One forced call for each queued request. The check looks at the one queued last. After this
  // the ring no longer refers to the local requests.
  for (int i = 0; i < 31; ++i) EcatMailboxCoEProcessTimeoutObjects(rig.coe, 1);
  EXPECT_EQ(uint8_t{requests[30].status}, ECAT_MBX_REQUEST_DONE) << "every queued request is confirmed";
  // The ring has been emptied, so the refusal below comes from the bootstrap state and not from a
  // lack of room.
  rig.mb->bootstrapActive = 1;
  tagEcatSlaveODescRequest object{};
  EXPECT_EQ(EcatMailBoxCoEAddSdoODescriptionObject(rig.coe, &object), ECAT_E_INVALID_SLAVE_STATE);
  rig.mb->bootstrapActive = 0;
}

}  // namespace coe_info_test
}  // namespace
