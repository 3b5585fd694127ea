// The AoE object-dictionary driver through the unified access: how each
// operation addresses the slave's dictionary, what its decoder makes of the
// answer, and one request at a time per handle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "od/od_internal.h"
#include "tests/aoe_soe_support.h"

namespace ravn::test {
namespace {
namespace aoe_od_test {

// Checks how object-dictionary calls over AoE become mailbox telegrams and how the slave's answers
// reach the caller. A test starts a call on the handle that OdRig opened, takes the queued
// telegram with sent() and feeds a hand-built reply through answer(). Parsing that reply fills the
// caller's outputs and result and signals the event. The invoke id links the two, so the order is
// call, sent(), answer(). A queued call returns 7 and leaves its outcome to the result variable; a
// refused one returns its error at once.
tagEcatMailboxAoENetId kTarget{{5, 1, 2, 3, 1, 1}};
tagEcatMailboxAoENetId kSource{{5, 9, 9, 9, 1, 1}};

// The unified calls take many of their caller addresses as 64-bit integers, so pointers go through
// here.
uint64_t u64(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

struct OdRig : EngineRig {
  OdRig() : EngineRig(ECAT_MAILBOX_TYPE_AOE) {
    address = tagEcatAoEODAddress{0, &kTarget, 0x1001, &kSource, 0x8000};
    event = EcatSyncCreateEvent();
    EXPECT_EQ(EcatUnifiedODOpen(master(), ECAT_OD_KIND_AOE, u64(&address), 0, 500, &handle), ECAT_S_OK);
  }
  // The handle is closed before the event and the base's slave go away. A test that has already
  // given its handle up must set it to nullptr first.
  ~OdRig() {
    if (handle != nullptr) EcatUnifiedODClose(master(), handle);
    EcatSyncDestroyEvent(event);
  }
  // The request sent: group, offset and the read length (or write length).
  struct Sent {
    uint32_t invokeId, group, offset, length;
    std::vector<uint8_t> data;
  };
  // Takes the next telegram out of the engine. The 32-byte header has the invoke id at 28; group,
  // offset and length follow at 32, 36 and 40, and write data starts at 44. Anything shorter
  // yields all zeros.
  Sent sent() {
    Built b = next_of(aoe(), room(), next_aoe);
    EXPECT_EQ(b.result, ECAT_S_OK);
    if (b.body.size() < 44) return {};
    return {at32(b.body, 28), at32(b.body, 32), at32(b.body, 36), at32(b.body, 40),
            std::vector<uint8_t>(b.body.begin() + 44, b.body.end())};
  }
  // The slave's answer to a request: result, then length and data (Read).
  EcatResult answer(const Sent& s, uint16_t command, const std::vector<uint8_t>& data, uint32_t result = 0) {
    // A read answer of five words has a body of 4 + 4 + 10 = 18 bytes. A write answer carries the
    // 4-byte result alone.
    std::vector<uint8_t> body;
    le32(body, result);
    if (command == ECAT_AOE_CMD_READ) {
      le32(body, static_cast<uint32_t>(data.size()));
      body.insert(body.end(), data.begin(), data.end());
    }
    // The reply travels the other way, so the request's source address and port come first, as the
    // target.
    std::vector<uint8_t> t(kSource.b, kSource.b + 6);
    le16(t, 0x8000);
    t.insert(t.end(), kTarget.b, kTarget.b + 6);
    le16(t, 0x1001);
    le16(t, command);
    // Flag 0x0004 marks an ADS command and 0x0001 a response.
    le16(t, 0x0005);
    le32(t, static_cast<uint32_t>(body.size()));
    le32(t, 0);
    le32(t, s.invokeId);
    t.insert(t.end(), body.begin(), body.end());
    return EcatMailBoxAoEParseTelegram(aoe(), t.data(), static_cast<uint16_t>(t.size()), 1);
  }
  bool signalled() { return EcatSyncWaitEvent(event, 0) == ECAT_S_OK; }

  tagEcatAoEODAddress address{};
  tagEcatODHandle* handle = nullptr;
  tagEcatSyncEvent* event = nullptr;
  // Starts at a value other than success, so a result that was never written cannot pass for
  // ECAT_S_OK.
  EcatResult result = 0xFFFF;
};

std::vector<uint8_t> words(std::initializer_list<uint16_t> w) {
  std::vector<uint8_t> v;
  for (uint16_t x : w) le16(v, x);
  return v;
}

TEST(AoEOD, OpenChecks) {
  OdRig rig;
  tagEcatODHandle* h = nullptr;
  // The rig adds a single slave, so index 7 names none.
  tagEcatAoEODAddress far{7, &kTarget, 1, &kSource, 1};
  EXPECT_EQ(EcatUnifiedODOpen(rig.master(), ECAT_OD_KIND_AOE, u64(&far), 0, 0, &h), ECAT_E_INVALID_SLAVE_INDEX);
  EXPECT_EQ(EcatUnifiedODOpen(rig.master(), ECAT_OD_KIND_AOE, u64(&rig.address), 0, 0, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(h, nullptr);
}

TEST(AoEOD, ListSizesOfEveryType) {
  for (uint16_t type = 1; type <= 5; ++type) {
    // A fresh rig for each type keeps the result and event of one round from satisfying the next.
    OdRig rig;
    uint16_t size = 0xEEEE;
    ASSERT_EQ(EcatUnifiedODGetListSize(rig.master(), rig.handle, type, u64(&size), u64(&rig.result), u64(rig.event)),
              7u);
    const OdRig::Sent s = rig.sent();
    EXPECT_EQ(s.group, 0xF3FCu);
    EXPECT_EQ(s.offset, 0u) << "type 0 asks for the lengths";
    // Room for 12 bytes is requested, yet the answer below brings five words, 10 bytes, and still
    // decodes. The list type then picks the word: type 2 gets word 1, which is 4.
    EXPECT_EQ(s.length, 12u);
    EXPECT_EQ(rig.answer(s, ECAT_AOE_CMD_READ, words({10, 4, 3, 2, 1})), ECAT_S_OK);
    EXPECT_EQ(rig.result, ECAT_S_OK);
    EXPECT_TRUE(rig.signalled());
    const uint16_t expected[] = {10, 4, 3, 2, 1};
    EXPECT_EQ(size, expected[type - 1]) << "word " << type - 1;
  }
  OdRig rig;
  uint16_t size = 0;
  // Both values lie just outside the valid range 1 to 5 and are refused before anything is queued.
  for (uint16_t bad : {0, 6})
    EXPECT_EQ(EcatUnifiedODGetListSize(rig.master(), rig.handle, bad, u64(&size), u64(&rig.result), u64(rig.event)),
              ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMailboxAoEGetPriority(rig.aoe()), 255) << "nothing queued";
}

TEST(AoEOD, ListObjectAndEntryDescriptions) {
  OdRig rig;
  // The list: the indexes in place, the count as the caller gave it.
  uint16_t indexes[4] = {};
  uint16_t count = 4;
  ASSERT_EQ(EcatUnifiedODGetList(rig.master(), rig.handle, 1, u64(indexes), u64(&count), u64(&rig.result),
                                 u64(rig.event)),
            7u);
  OdRig::Sent s = rig.sent();
  EXPECT_EQ(s.group, 0xF3FCu);
  // The list type sits in the upper half of the offset, and the length is 4 indexes of 2 bytes
  // each.
  EXPECT_EQ(s.offset, 1u << 16);
  EXPECT_EQ(s.length, 8u);
  rig.answer(s, ECAT_AOE_CMD_READ, words({0x1000, 0x1018}));
  EXPECT_EQ(rig.result, ECAT_S_OK);
  EXPECT_EQ(indexes[0], 0x1000);
  EXPECT_EQ(indexes[1], 0x1018);
  EXPECT_EQ(count, 4);
  // An object description whose name fills the room ends anyway.
  uint16_t dataType = 0, nameLength = 8;
  uint8_t maxSub = 0, code = 0;
  char name[8];
  // No zero byte is left in the buffer, so the terminator checked below must come from the
  // decoder. Of the eight letters in "Identity" seven fit beside it, which gives "Identit" and
  // length 7.
  std::memset(name, 'x', sizeof name);
  // Captures by reference, so each call uses the room and outputs as they stand then. The lengths
  // are both input and output and must be set again before a repeat.
  auto objectDescription = [&] {
    return EcatUnifiedODGetObjectDescription(rig.master(), rig.handle, 0x1018, reinterpret_cast<uint8_t*>(&dataType),
                                             u64(&maxSub), &code, u64(name), reinterpret_cast<uint8_t*>(&nameLength),
                                             u64(&rig.result), reinterpret_cast<uint8_t*>(rig.event));
  };
  ASSERT_EQ(objectDescription(), 7u);
  s = rig.sent();
  EXPECT_EQ(s.group, 0xF3FDu);
  EXPECT_EQ(s.offset, 0x1018u << 16);
  std::vector<uint8_t> description = words({0x1018, 0x0023});
  description.push_back(4);
  description.push_back(9);
  for (char ch : std::string("Identity")) description.push_back(static_cast<uint8_t>(ch));
  rig.answer(s, ECAT_AOE_CMD_READ, description);
  EXPECT_EQ(rig.result, ECAT_S_OK);
  EXPECT_EQ(dataType, 0x23);
  EXPECT_EQ(maxSub, 4);
  EXPECT_EQ(code, 9);
  EXPECT_EQ(nameLength, 7);
  EXPECT_STREQ(name, "Identit");
  // For another index: the outputs stay, the result is 0x8003.
  nameLength = 8;
  dataType = 0xEEEE;
  ASSERT_EQ(objectDescription(), 7u);
  s = rig.sent();
  // Changes the low byte of the index, turning 0x1018 into 0x1019, so the answer describes an
  // object that was not asked for.
  description[0] = 0x19;
  rig.answer(s, ECAT_AOE_CMD_READ, description);
  EXPECT_EQ(rig.result, ECAT_E_FAIL);
  EXPECT_EQ(dataType, 0xEEEE);
  // An entry description: its data within the room; one past the room is
  // refused by the engine (0x8001) and leaves the outputs.
  uint8_t valueInfo = 0x0F;
  uint16_t type = 0, bits = 0, access = 0;
  uint8_t data[3] = {};
  uint32_t dataLength = 3;
  auto entryDescription = [&] {
    return EcatUnifiedODGetEntryDescription(rig.master(), rig.handle, 0x1018, 1, &valueInfo, u64(&type),
                                            reinterpret_cast<uint8_t*>(&bits), u64(&access), u64(data),
                                            u64(&dataLength), u64(&rig.result), reinterpret_cast<uint8_t*>(rig.event));
  };
  ASSERT_EQ(entryDescription(), 7u);
  s = rig.sent();
  EXPECT_EQ(s.group, 0xF3FEu);
  // Index, value info and subindex pack into 0x10180F01.
  EXPECT_EQ(s.offset, 0x1018u << 16 | 0x0F << 8 | 1);
  // Ten fixed bytes plus the caller's room of 3 data bytes.
  EXPECT_EQ(s.length, 13u);
  std::vector<uint8_t> entry = {0x18, 0x10, 1, 0x07};
  le16(entry, 0x0007);
  le16(entry, 32);
  le16(entry, 0x0007);
  entry.insert(entry.end(), {0xA1, 0xA2, 0xA3});
  rig.answer(s, ECAT_AOE_CMD_READ, entry);
  EXPECT_EQ(rig.result, ECAT_S_OK);
  EXPECT_EQ(valueInfo, 0x07);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(bits, 32);
  EXPECT_EQ(access, 7);
  EXPECT_EQ(dataLength, 3u);
  EXPECT_EQ(data[0], 0xA1);
  EXPECT_EQ(data[2], 0xA3);
  // The entry is still 13 bytes long, one more than 10 + 2. The value info is put back to 0x0F
  // because the first answer overwrote it with 0x07.
  dataLength = 2;
  valueInfo = 0x0F;
  ASSERT_EQ(entryDescription(), 7u);
  s = rig.sent();
  rig.answer(s, ECAT_AOE_CMD_READ, entry);
  EXPECT_EQ(rig.result, ECAT_E_OUTOFMEMORY);
  EXPECT_EQ(valueInfo, 0x0F);
  EXPECT_EQ(dataLength, 2u);
}

TEST(AoEOD, UploadAndDownload) {
  OdRig rig;
  uint8_t value[8] = {};
  uint32_t length = sizeof value;
  ASSERT_EQ(EcatUnifiedODUpload(rig.master(), rig.handle, 0x1018, 0, 1, value, u64(&length), u64(&rig.result),
                                reinterpret_cast<uint8_t*>(rig.event)),
            7u);
  OdRig::Sent s = rig.sent();
  EXPECT_EQ(s.group, 0xF302u);
  // Bit 8 carries the complete access flag, so the offset is 0x10180100.
  EXPECT_EQ(s.offset, 0x1018u << 16 | 0x100) << "complete access";
  rig.answer(s, ECAT_AOE_CMD_READ, {4, 0, 0, 0, 0x9A, 0, 0, 0});
  EXPECT_EQ(rig.result, ECAT_S_OK);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(value[4], 0x9A);
  const uint8_t out[4] = {1, 2, 3, 4};
  ASSERT_EQ(EcatUnifiedODDownload(rig.master(), rig.handle, 0x2000, 0, 3, u64(out), 4, u64(&rig.result),
                                  reinterpret_cast<uint8_t*>(rig.event)),
            7u);
  // Read directly instead of through sent(), because the command id at byte 16 is checked too.
  Built b = next_of(rig.aoe(), rig.room(), next_aoe);
  EXPECT_EQ(at16(b.body, 16), ECAT_AOE_CMD_WRITE);
  EXPECT_EQ(at32(b.body, 32), 0xF302u);
  // Here the arguments 0 and 3 give 0x20000003, with the 3 in the low byte; in the upload above 0
  // and 1 set bit 8.
  EXPECT_EQ(at32(b.body, 36), 0x2000u << 16 | 3) << "the subindex as the caller gave it";
  EXPECT_EQ(std::vector<uint8_t>(b.body.begin() + 44, b.body.end()), std::vector<uint8_t>(out, out + 4));
  // answer() uses only the invoke id of the request, so the other fields can stay zero.
  rig.answer({at32(b.body, 28), 0, 0, 0, {}}, ECAT_AOE_CMD_WRITE, {});
  EXPECT_EQ(rig.result, ECAT_S_OK);
}

TEST(AoEOD, OneRequestAtATimeAndTheSlaveState) {
  OdRig rig;
  uint16_t size = 0;
  ASSERT_EQ(EcatUnifiedODGetListSize(rig.master(), rig.handle, 1, u64(&size), u64(&rig.result), u64(rig.event)), 7u);
  EcatResult second = 0;
  // The second call has its own result variable, so the pending request's result is not touched by
  // it.
  EXPECT_EQ(EcatUnifiedODGetListSize(rig.master(), rig.handle, 2, u64(&size), u64(&second), u64(rig.event)),
            ECAT_E_BUSY);
  // Closed while pending: refused; the decoder ends the handle.
  EXPECT_EQ(EcatUnifiedODClose(rig.master(), rig.handle), ECAT_E_BUSY);
  // Keeps the rig's destructor from closing the handle again after the answer has ended it.
  rig.handle = nullptr;
  const OdRig::Sent s = rig.sent();
  // The answer to the pending request is still delivered after the close: word 0 reaches size and
  // the event is signalled.
  rig.answer(s, ECAT_AOE_CMD_READ, words({3, 1, 1, 1, 1}));
  EXPECT_EQ(size, 3);
  EXPECT_TRUE(rig.signalled());
  // A slave in INIT.
  OdRig init;
  // The rig brings its slave to PREOP, so the handle opens normally and only the later request
  // meets INIT.
  init.slave->alState = ECAT_STATE_INIT;
  EXPECT_EQ(EcatUnifiedODGetListSize(init.master(), init.handle, 1, u64(&size), u64(&init.result), u64(init.event)),
            ECAT_E_INVALID_SLAVE_STATE);
}

TEST(AoEOD, ASlaveWithoutAoE) {
  EngineRig rig(ECAT_MAILBOX_TYPE_COE);
  tagEcatAoEODAddress address{0, &kTarget, 1, &kSource, 1};
  tagEcatODHandle* h = nullptr;
  // Opening succeeds although the mailbox has CoE alone; the lack of AoE shows at the first
  // request. That request is refused and leaves nothing pending, so the close succeeds.
  ASSERT_EQ(EcatUnifiedODOpen(rig.master(), ECAT_OD_KIND_AOE, u64(&address), 0, 0, &h), ECAT_S_OK);
  uint16_t size = 0;
  EcatResult result = 0;
  EXPECT_EQ(EcatUnifiedODGetListSize(rig.master(), h, 1, u64(&size), u64(&result), 0), ECAT_AOE_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(EcatUnifiedODClose(rig.master(), h), ECAT_S_OK);
}

}  // namespace aoe_od_test
}  // namespace
}  // namespace ravn::test
