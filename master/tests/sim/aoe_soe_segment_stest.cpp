// AoE and SoE between the master's engines and the segment's ADS and SoE
// servers: the ENI's init commands on the way to OP, the four ADS commands
// with fragments both ways and each fault an answer can carry, the AoE
// dictionary, SoE reads and writes in fragments, errors, aborts,
// notifications and slave information, a mailbox request, tshark's reading
// of the capture, and eni_run against the r5sim program. The segment's
// servers are the oracle.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "eni_run_report.h"
#include "od/od_internal.h"
#include "ravn/master/mailbox_requests.h"
#include "sim/aoe_soe_on_wire.h"
#include "support/events.h"
#include "support/scoped_env.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace aoe_soe_segment_stest {

using namespace aoe_soe_wire;
using Bytes = std::vector<uint8_t>;

// Byte i is i * 7 + seed modulo 256, so with seed 11 byte 0 is 11 and byte 35 is 245 + 11 = 256,
// stored as 0. As 7 is odd, the sequence repeats only after 256 bytes, and a fragment that lands a
// little off its place shows up in the comparison. Different seeds keep one transfer's data apart
// from another's.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

// The SoE telegrams of the master the server took for one IDN field.
std::vector<ravnsim::segment::soe_service> writes_of(const std::vector<ravnsim::segment::soe_service>& seen) {
  // Opcode 3 marks a write request. The order of arrival is kept and each fragment is its own
  // entry, so one 300-byte write adds three entries; callers count on both.
  std::vector<ravnsim::segment::soe_service> out;
  for (const auto& s : seen)
    if (s.opcode == 3) out.push_back(s);
  return out;
}

// SetUp has already brought the line to OP, so this body sends nothing. It only compares what the
// two servers recorded and stored on the way there.
TEST_F(AoESoEOnWire, InitCommandsReachBothSlavesOnTheWayToOp) {
  EXPECT_EQ(segment_->aoe_value(kSlaveA, 1, 3), (Bytes{5, 10, 20, 30, 1, 1})) << "the ENI's six bytes";
  // Only the first recorded request is examined, because a repeated transition may append further
  // ones behind it.
  const auto ads = segment_->aoe_requests(kSlaveA);
  ASSERT_FALSE(ads.empty());
  EXPECT_EQ(ads[0].command, ECAT_AOE_CMD_WRITE);
  EXPECT_EQ(ads[0].group, 1u);
  EXPECT_EQ(ads[0].offset, 3u);
  EXPECT_EQ(ads[0].length, 6u);

  EXPECT_EQ(segment_->soe_value(kSlaveS, 0, 32), (Bytes{0x0B, 0x00}));
  Bytes block(300);
  // Same formula as pattern() with seed 3: byte 0 is 3, byte 36 is 255 and byte 37 wraps to 6.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(segment_->soe_value(kSlaveS, 0, 0x8010), block);
  const auto writes = writes_of(segment_->soe_services(kSlaveS));
  // A transition a loaded machine made the master repeat writes its init
  // commands again, each time whole.
  ASSERT_GE(writes.size(), 4u) << "two bytes at once, 300 in three fragments";
  ASSERT_EQ(writes.size() % 4, 0u) << "whole runs of the init commands only";
  // Each run holds four telegrams: IDN 32 whole, then the three pieces of 0x8010. While the
  // incomplete flag is set, the IDN field carries the number of fragments still to come, so it
  // reads 2, then 1, and the real IDN appears only in the last piece.
  for (size_t run = 0; run < writes.size(); run += 4) {
    EXPECT_EQ(writes[run].idn, 32);
    EXPECT_TRUE(writes[run + 1].incomplete);
    EXPECT_EQ(writes[run + 1].idn, 2) << "fragments left";
    EXPECT_TRUE(writes[run + 2].incomplete);
    EXPECT_EQ(writes[run + 2].idn, 1);
    EXPECT_FALSE(writes[run + 3].incomplete);
    EXPECT_EQ(writes[run + 3].idn, 0x8010);
  }
  for (uint16_t s : {kSlaveA, kSlaveS})
    EXPECT_EQ(EcatMailboxGetState(master_->slaves[s]->mailbox), ECAT_MAILBOX_STATE_OPEN) << s;
}

TEST_F(AoESoEOnWire, TheFourAdsCommandsOnThePlainStoreAndFragmentsBothWays) {
  // The room of 100 is larger than the stored value. The master overwrites readLength with the
  // count that came, and got() cuts the buffer to it, so the 0xEE filling behind the eight bytes
  // stays out of the comparison.
  AdsJob read(ECAT_AOE_CMD_READ, 0x4020, 4, {}, 100);
  EXPECT_EQ(run(read), ECAT_S_OK);
  EXPECT_EQ(read.got(), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));

  AdsJob write(ECAT_AOE_CMD_WRITE, 0x4020, 0, {9, 8, 7, 6});
  EXPECT_EQ(run(write), ECAT_S_OK);
  EXPECT_EQ(segment_->aoe_value(kSlaveA, 0x4020, 0), (Bytes{9, 8, 7, 6}));

  // The record has one buffer for both directions: three bytes go out and up to ten may come back.
  // The answer {1, 2, 3} shows that the write happens before the read and replaces the whole
  // value; a read first would give {9, 8, 7, 6}, a patch over the old four bytes {1, 2, 3, 6}.
  AdsJob both(ECAT_AOE_CMD_READ_WRITE, 0x4020, 0, {1, 2, 3}, 10);
  EXPECT_EQ(run(both), ECAT_S_OK);
  EXPECT_EQ(both.got(), (Bytes{1, 2, 3}));

  // Write Control has no address, so the record's group and offset fields carry other things: 5
  // arrives as the ADS state and 0x1234 as the device state.
  AdsJob control(ECAT_AOE_CMD_WRITE_CONTROL, 5, 0x1234, {0xCA, 0xFE});
  EXPECT_EQ(run(control), ECAT_S_OK);
  const ravnsim::segment::aoe_control c = segment_->aoe_write_control(kSlaveA);
  EXPECT_TRUE(c.received);
  EXPECT_EQ(c.ads_state, 5);
  EXPECT_EQ(c.device_state, 0x1234);
  EXPECT_EQ(c.data, (Bytes{0xCA, 0xFE}));

  // 3000 bytes leave in 0x0902 fragments and arrive whole.
  const Bytes big = pattern(3000, 5);
  AdsJob large(ECAT_AOE_CMD_WRITE, 0x4020, 256, big);
  EXPECT_EQ(run(large), ECAT_S_OK);
  EXPECT_EQ(segment_->aoe_value(kSlaveA, 0x4020, 256), big);
  const auto seen = segment_->aoe_requests(kSlaveA);
  ASSERT_FALSE(seen.empty());
  // No other command is running, so the last recorded request belongs to the large write.
  EXPECT_TRUE(seen.back().packed);
  EXPECT_EQ(seen.back().command, ECAT_AOE_CMD_WRITE) << "named in the packed header";

  // 2000 bytes come back in fragments and are put together.
  AdsJob back(ECAT_AOE_CMD_READ, 0x4020, 256, {}, 2000);
  // The value stored is 3000 bytes long, but the room given limits the answer to its first 2000.
  EXPECT_EQ(run(back), ECAT_S_OK);
  EXPECT_EQ(back.readLength, 2000u);
  EXPECT_EQ(back.got(), Bytes(big.begin(), big.begin() + 2000));
}

TEST_F(AoESoEOnWire, EachFaultOfAnAnswerEndsTheCommandWithItsResult) {
  using kind = ravnsim::segment::aoe_fault::kind;
  // The meaning of value depends on the kind: the error code to answer with, the number of bytes
  // announced too many, or the passes to hold the answer back.
  struct Row {
    const char* name;
    kind what;
    uint32_t value;
    EcatResult result;
  };
  const Row rows[] = {
      {"ADS result", kind::ads_result, 0x0710, ECAT_AOE_RESULT_ADS},
      {"AMS error", kind::ams_error, 0x0745, ECAT_AOE_RESULT_ERROR_CODE},
      {"flag 0x0004 clear", kind::flag_clear, 0, ECAT_AOE_RESULT_HEADER},
      {"more announced than carried", kind::announce_more, 4, ECAT_AOE_RESULT_HEADER},
      {"held back three passes", kind::hold, 3, ECAT_S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fault has to be set before the command is queued, since it applies to the answer that
    // follows. It is used up by that one answer: later commands succeed without anything being
    // reset.
    segment_->aoe_fault_next(kSlaveA, {row.what, row.value});
    AdsJob job(ECAT_AOE_CMD_READ, 0x4020, 4, {}, 100);
    EXPECT_EQ(run(job), row.result);
    const uint32_t stored = row.what == kind::ads_result ? job.adsResult : row.what == kind::ams_error ? job.amsError : 0;
    // The bool factor turns the expectation into the code or zero: 0x0710 * 1 for the ADS result,
    // 4 * 0 for the announced length. In rows of the other kinds stored is 0 as well, so just the
    // two error kinds compare a word of the record.
    EXPECT_EQ(stored, row.value * (row.what == kind::ads_result || row.what == kind::ams_error));
    if (row.what == kind::hold) {
      EXPECT_EQ(job.got(), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
    }
  }
  segment_->aoe_fault_next(kSlaveA, {kind::no_answer, 0});
  // 300 ms replaces the default of 10 s, so the command ends by its own time-out long before run()
  // gives up on the event after 30 s.
  AdsJob lost(ECAT_AOE_CMD_READ, 0x4020, 4, {}, 100, 300);
  EXPECT_EQ(run(lost), ECAT_E_TIMEOUT);
  // The text must match the master's trace letter for letter, its spelling included. The ports are
  // printed in decimal: 300 for the target, and 0x8001 as 32769 for the sender. The line is polled
  // for, so it may also appear after the event was set.
  EXPECT_TRUE(wait_until([&] {
    return traced("Remove timeout object. Tagret: 5.10.20.30.1.1:300. Sender: 1.2.3.4.1.1:32769");
  }, std::chrono::seconds(10)));
  // The mailbox goes on serving.
  AdsJob next(ECAT_AOE_CMD_READ, 0x4020, 4, {}, 100);
  EXPECT_EQ(run(next), ECAT_S_OK);
}

// The AoE dictionary driver (kind 2) reached through the unified access.
class AoEDictionary : public AoESoEOnWire {
 protected:
  // The result word and event of one request. The master writes to them when the request
  // completes, so a Call has to live until its event has been waited for. The unified entries take
  // the same addresses in some places as integers and in others as byte pointers, hence ev() and
  // res().
  struct Call {
    EcatResult result = 0xFFFF;
    tagEcatSyncEvent* event = EcatSyncCreateEvent();
    ~Call() { EcatSyncDestroyEvent(event); }
    uint8_t* ev() { return reinterpret_cast<uint8_t*>(event); }
    uint64_t res() { return reinterpret_cast<uint64_t>(&result); }
  };
  static uint64_t p(const void* x) { return reinterpret_cast<uint64_t>(x); }

  void SetUp() override {
    AoESoEOnWire::SetUp();
    if (HasFatalFailure()) return;
    // The address record is a member, so it stays valid for as long as the handle opened with it.
    address_ = {kSlaveA, &kTarget, kTargetPort, &kSource, kSourcePort};
    ASSERT_EQ(EcatUnifiedODOpen(master_, ECAT_OD_KIND_AOE, p(&address_), 0, 10000, &handle_), ECAT_S_OK);
  }
  void TearDown() override {
    // handle_ is null when SetUp stopped early, since gtest runs TearDown even then, and when a
    // test has given the handle away. The close uses master_, so it comes before the base class's
    // TearDown.
    if (handle_ != nullptr) {
      EXPECT_EQ(EcatUnifiedODClose(master_, handle_), ECAT_S_OK);
    }
    AoESoEOnWire::TearDown();
  }
  // The queueing's result, else the completion's.
  EcatResult done(EcatResult queued, Call& call) {
    // Only 7 means that the request was queued and will report through its event. Any other code
    // is already the final answer and is returned without a wait.
    if (queued != 7) return queued;
    EXPECT_EQ(EcatSyncWaitEvent(call.event, kWaitNs), ECAT_S_OK);
    return call.result;
  }

  tagEcatAoEODAddress address_{};
  tagEcatODHandle* handle_ = nullptr;
};

TEST_F(AoEDictionary, ListsDescriptionsAndValuesComeFromTheSlavesDictionary) {
  // Type 1 also counts the sync manager objects 0x1C00, 0x1C10 and 0x1C11.
  const uint16_t sizes[] = {0, 16, 1, 2, 3, 4};
  // The table is indexed by the list type itself; entry 0 only fills the place in front of type 1.
  for (uint16_t type = 1; type <= 5; ++type) {
    SCOPED_TRACE(type);
    Call call;
    uint16_t size = 0xFFFF;
    EXPECT_EQ(done(EcatUnifiedODGetListSize(master_, handle_, type, p(&size), call.res(), p(call.event)), call),
              ECAT_S_OK);
    EXPECT_EQ(size, sizes[type]);
  }
  {
    Call call;
    uint16_t indexes[16] = {};
    // The count goes in as the room in entries, not bytes, and must not exceed the array. Type 5
    // has four objects, so four entries are compared.
    uint16_t count = 16;
    EXPECT_EQ(done(EcatUnifiedODGetList(master_, handle_, 5, p(indexes), p(&count), call.res(), p(call.event)), call),
              ECAT_S_OK);
    EXPECT_EQ((std::vector<uint16_t>(indexes, indexes + 4)), (std::vector<uint16_t>{0x2006, 0x2007, 0x2008, 0x2009}));
  }
  {
    Call call;
    uint16_t type = 0xFFFF, nameLength = 8;
    uint8_t maxSub = 0, code = 0;
    char name[8];
    EXPECT_EQ(done(EcatUnifiedODGetObjectDescription(master_, handle_, 0x1018, reinterpret_cast<uint8_t*>(&type),
                                                     p(&maxSub), &code, p(name),
                                                     reinterpret_cast<uint8_t*>(&nameLength), call.res(), call.ev()),
                   call),
              ECAT_S_OK);
    EXPECT_EQ(maxSub, 4);
    EXPECT_EQ(code, 9);
    EXPECT_EQ(nameLength, 7) << "room - 1 characters and a terminator";
    EXPECT_STREQ(name, "Identit");
  }
  // Subindex 0 is the 8-bit count of entries and 1 to 4 are 32-bit values, so type and bit length
  // change together after the first pass. The length variable is declared inside the loop because
  // it is the room on the way in, and each pass needs the full 32 again.
  for (uint8_t sub = 0; sub <= 4; ++sub) {
    SCOPED_TRACE(sub);
    Call call;
    uint8_t valueInfo = 0;
    uint16_t type = 0, bits = 0, access = 0;
    uint8_t data[32];
    uint32_t dataLength = sizeof data;
    EXPECT_EQ(done(EcatUnifiedODGetEntryDescription(master_, handle_, 0x1018, sub, &valueInfo, p(&type),
                                                    reinterpret_cast<uint8_t*>(&bits), p(&access), p(data),
                                                    p(&dataLength), call.res(), call.ev()),
                   call),
              ECAT_S_OK);
    EXPECT_EQ(type, sub == 0 ? 0x0005 : 0x0007);
    EXPECT_EQ(bits, sub == 0 ? 8 : 32);
    EXPECT_EQ(access, 0x0007);
  }
  {
    Call call;
    uint8_t vendor[4] = {};
    uint32_t length = sizeof vendor;
    // The argument after the subindex is the complete access flag, 0 for a single entry here and 1
    // in the next block. The value arrives little-endian, so 5A 0A 00 00 is 0x00000A5A.
    EXPECT_EQ(done(EcatUnifiedODUpload(master_, handle_, 0x1018, 1, 0, vendor, p(&length), call.res(), call.ev()), call),
              ECAT_S_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ((Bytes(vendor, vendor + 4)), (Bytes{0x5A, 0x0A, 0, 0}));
  }
  {
    Call call;
    uint8_t whole[32] = {};
    uint32_t length = sizeof whole;
    EXPECT_EQ(done(EcatUnifiedODUpload(master_, handle_, 0x1018, 0, 1, whole, p(&length), call.res(), call.ev()), call),
              ECAT_S_OK);
    EXPECT_EQ(length, 18u) << "complete access: subindex 0 as 16 bits and four u32";
    // The length adds up as 2 + 4 * 4 = 18. The first u32 therefore starts at byte 2, right behind
    // the 16-bit count.
    EXPECT_EQ((Bytes(whole, whole + 6)), (Bytes{4, 0, 0x5A, 0x0A, 0, 0}));
  }
  {
    Call down;
    const uint8_t value[2] = {0x78, 0x56};
    // The value is checked twice: directly in the slave's CoE dictionary, which shows that AoE
    // reaches the same objects, and then by reading it back over the same path.
    EXPECT_EQ(done(EcatUnifiedODDownload(master_, handle_, 0x2000, 0, 0, p(value), 2, down.res(), down.ev()), down),
              ECAT_S_OK);
    EXPECT_EQ(segment_->coe_value(kSlaveA, 0x2000, 0), (Bytes{0x78, 0x56}));
    Call up;
    uint8_t got[2] = {};
    uint32_t length = sizeof got;
    EXPECT_EQ(done(EcatUnifiedODUpload(master_, handle_, 0x2000, 0, 0, got, p(&length), up.res(), up.ev()), up),
              ECAT_S_OK);
    EXPECT_EQ((Bytes(got, got + 2)), (Bytes{0x78, 0x56}));
  }
  // A close while a request is pending is refused; the request still ends.
  segment_->hold_mailbox_replies(kSlaveA, true);
  // The replies are held before the upload is queued, so the request cannot complete before the
  // close is tried.
  Call pending;
  uint8_t held[4];
  uint32_t length = sizeof held;
  ASSERT_EQ(EcatUnifiedODUpload(master_, handle_, 0x1018, 1, 0, held, p(&length), pending.res(), pending.ev()), 7u);
  // The exchange clears handle_ before the close runs, so TearDown does not close the same handle
  // a second time.
  EXPECT_EQ(EcatUnifiedODClose(master_, std::exchange(handle_, nullptr)), ECAT_E_BUSY);
  segment_->hold_mailbox_replies(kSlaveA, false);
  // The wait is needed for more than the check: the buffer, the length and the result word are
  // locals of this body, and the master still writes to them until the event is set.
  EXPECT_EQ(EcatSyncWaitEvent(pending.event, kWaitNs), ECAT_S_OK);
  EXPECT_EQ(pending.result, ECAT_S_OK);
}

TEST_F(AoESoEOnWire, SoEReadsAndWritesInFragmentsErrorsAndAborts) {
  std::unique_ptr<SoEJob> read(SoEJob::read(32, 10));
  EXPECT_EQ(run(*read), ECAT_S_OK);
  // The length word is the room of 10 on the way in and the length of the value on the way out.
  EXPECT_EQ(read->length, 2u);
  EXPECT_EQ((Bytes(read->data.begin(), read->data.begin() + 2)), (Bytes{0x0B, 0x00}));
  EXPECT_EQ(read->flags, 0x40);

  // The init commands have already left writes in the server's record, so the count is taken first
  // and the new telegrams are looked up from that position.
  const size_t before = writes_of(segment_->soe_services(kSlaveS)).size();
  const Bytes value = pattern(300, 11);
  std::unique_ptr<SoEJob> write(SoEJob::write(0x8011, value));
  EXPECT_EQ(run(*write), ECAT_S_OK);
  EXPECT_EQ(segment_->soe_value(kSlaveS, 0, 0x8011), value);
  const auto writes = writes_of(segment_->soe_services(kSlaveS));
  ASSERT_EQ(writes.size(), before + 3);
  EXPECT_EQ(writes[before].idn, 2);
  EXPECT_EQ(writes[before + 1].idn, 1);
  EXPECT_EQ(writes[before + 2].idn, 0x8011);

  std::unique_ptr<SoEJob> log(SoEJob::read(0x8012, 400));
  EXPECT_EQ(run(*log), ECAT_S_OK);
  Bytes expected(400);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i * 13 + 1);
  EXPECT_EQ(log->length, 400u);
  EXPECT_EQ(log->data, expected);

  // 100 bytes into a room of 60: the whole length told, 60 stored, nothing past them.
  std::unique_ptr<SoEJob> small(SoEJob::read(0x8013, 60, 80));
  // A value that does not fit gives result 1, not a plain success, so a caller can tell the cut
  // value from a whole one and learn the size needed from the length word.
  EXPECT_EQ(run(*small), 1u);
  EXPECT_EQ(small->length, 100u);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(small->data[i], static_cast<uint8_t>(i * 3 + 2)) << i;
  // The buffer has 80 bytes although the master is told 60. The 20 spare bytes still hold their
  // 0xEE filling, which proves that nothing was written past the room.
  EXPECT_EQ(Bytes(small->data.begin() + 60, small->data.end()), Bytes(20, 0xEE));

  std::unique_ptr<SoEJob> refused(SoEJob::write(33, {1, 0}));
  EXPECT_EQ(run(*refused), ECAT_SOE_RESULT_ERROR);
  EXPECT_EQ(refused->errorCode, 0x7004);

  std::unique_ptr<SoEJob> abort(SoEJob::abort(0x8011, 0x8001));
  EXPECT_EQ(run(*abort), ECAT_S_OK);
  // An abort is done once its telegram is written; the drive takes it from
  // its mailbox in its own time.
  EXPECT_TRUE(wait_until([&] {
    const auto seen = segment_->soe_services(kSlaveS);
    return !seen.empty() && seen.back().error;
  })) << "the abort reached the drive";
  // The abort leaves the value written earlier in this test untouched.
  EXPECT_EQ(segment_->soe_value(kSlaveS, 0, 0x8011), value);
}

// Long transfers in hundreds of fragments through 128-byte mailboxes: each
// arrives whole, or ends with the time-out its caller set; never with
// another error or a short value.
TEST_F(AoESoEOnWire, LongTransfersArriveWholeOrEndWithTheCallersTimeOut) {
  constexpr uint32_t kTimeoutMs = 20'000;  // below the wait for the event
  const auto whole_or_timeout = [](EcatResult r) { return r == ECAT_S_OK || r == ECAT_E_TIMEOUT; };
  const Bytes value = pattern(65'000, 21);
  AdsJob write(ECAT_AOE_CMD_WRITE, 0x4020, 256, value, 0, kTimeoutMs);
  const EcatResult written = run(write);
  // Success and time-out both pass, so the result is recorded as a property; the test report then
  // tells which of the two happened.
  RecordProperty("aoe_written", static_cast<int>(written));
  EXPECT_TRUE(whole_or_timeout(written)) << std::hex << written;
  // After a time-out the store need not hold the whole value, so reading back only makes sense
  // when the write succeeded.
  if (written == ECAT_S_OK) {
    AdsJob read(ECAT_AOE_CMD_READ, 0x4020, 256, {}, 65'000, kTimeoutMs);
    const EcatResult r = run(read);
    RecordProperty("aoe_read", static_cast<int>(r));
    EXPECT_TRUE(whole_or_timeout(r)) << std::hex << r;
    if (r == ECAT_S_OK) {
      EXPECT_EQ(read.readLength, 65'000u);
      EXPECT_TRUE(read.got() == value) << "the AoE read differs";
    }
  }

  const Bytes block = pattern(65'000, 22);
  std::unique_ptr<SoEJob> store(SoEJob::write(0x8011, block));
  // The factory has set 10 s, so the longer time-out has to replace it before run() hands the
  // record to the master.
  store->c.timeoutMs = kTimeoutMs;
  const EcatResult stored = run(*store);
  RecordProperty("soe_written", static_cast<int>(stored));
  EXPECT_TRUE(whole_or_timeout(stored)) << std::hex << stored;
  if (stored == ECAT_S_OK) {
    std::unique_ptr<SoEJob> load(SoEJob::read(0x8011, 65'000));
    load->c.timeoutMs = kTimeoutMs;
    const EcatResult r = run(*load);
    RecordProperty("soe_read", static_cast<int>(r));
    EXPECT_TRUE(whole_or_timeout(r)) << std::hex << r;
    if (r == ECAT_S_OK) {
      EXPECT_EQ(load->length, 65'000u);
      EXPECT_TRUE(load->data == block) << "the SoE read differs";
    }
  }
}

// A stop while long commands are out or still queued behind them: each ends
// with an error on its event, none with success, none left waiting. The
// slaves hold their answers, so none can have finished before the stop.
TEST_F(AoESoEOnWire, AStopEndsEveryLongCommandOutOrQueuedWithAnError) {
  constexpr uint32_t kTimeoutMs = 600'000;  // only the stop may end them
  segment_->hold_mailbox_replies(kSlaveA, true);
  segment_->hold_mailbox_replies(kSlaveS, true);
  // Both counts include what the way to OP has already produced; the waits below look for growth
  // beyond them.
  const size_t adsBefore = segment_->aoe_requests(kSlaveA).size();
  const size_t soeBefore = writes_of(segment_->soe_services(kSlaveS)).size();
  // The four jobs own the buffers, result words and events that the master uses, so they have to
  // outlive the stop and stay in scope until each event has been waited for.
  AdsJob write(ECAT_AOE_CMD_WRITE, 0x4020, 256, pattern(65'000, 23), 0, kTimeoutMs);
  AdsJob read(ECAT_AOE_CMD_READ, 0x4020, 256, {}, 65'000, kTimeoutMs);
  std::unique_ptr<SoEJob> store(SoEJob::write(0x8011, pattern(65'000, 24)));
  std::unique_ptr<SoEJob> load(SoEJob::read(0x8011, 65'000));
  store->c.timeoutMs = load->c.timeoutMs = kTimeoutMs;
  // The records are queued directly because run() would block on the first event. With 7 from each
  // call, all four are pending at the same time.
  ASSERT_EQ(EcatMasterAoECommandAdd(master_, kSlaveA, &write.c), 7u);
  ASSERT_EQ(EcatMasterAoECommandAdd(master_, kSlaveA, &read.c), 7u);
  ASSERT_EQ(EcatMasterSoECommandAdd(master_, kSlaveS, &store->c), 7u);
  ASSERT_EQ(EcatMasterSoECommandAdd(master_, kSlaveS, &load->c), 7u);
  // The AoE write is out whole, the SoE write in the middle of its fragments.
  EXPECT_TRUE(wait_until([&] { return segment_->aoe_requests(kSlaveA).size() > adsBefore; }, std::chrono::seconds(60)));
  // Held replies do not keep the fragments of a write from going out. Through a 128-byte mailbox
  // 65 000 bytes need more than 500 of them, so after a little over ten the write is under way and
  // far from its end.
  EXPECT_TRUE(wait_until([&] { return writes_of(segment_->soe_services(kSlaveS)).size() > soeBefore + 10; }));
  ASSERT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  // The result is taken by reference because the master may fill it in only during the wait; a
  // copy made at the call could still hold the old value. 0xFFFF is what the jobs start with, so
  // an event set without a result counts as a failure too.
  const auto ended_with_error = [](tagEcatSyncEvent* event, const EcatResult& result) {
    return EcatSyncWaitEvent(event, kWaitNs) == ECAT_S_OK && result != ECAT_S_OK && result != 0xFFFF;
  };
  EXPECT_TRUE(ended_with_error(write.event, write.result)) << std::hex << write.result;
  EXPECT_TRUE(ended_with_error(read.event, read.result)) << std::hex << read.result;
  EXPECT_TRUE(ended_with_error(store->event, store->result)) << std::hex << store->result;
  EXPECT_TRUE(ended_with_error(load->event, load->result)) << std::hex << load->result;
  // The answers are released only after all four commands have ended, so none of them can
  // influence the results checked above.
  segment_->hold_mailbox_replies(kSlaveA, false);
  segment_->hold_mailbox_replies(kSlaveS, false);
}

TEST_F(AoESoEOnWire, AnSoEMailboxRequestReadsTheSameIdn) {
  // Enters the master's critical section for mailbox requests and leaves it at the end of the
  // block, also when an ASSERT returns early. Each call on the request below is made while it is
  // held.
  class Held {
   public:
    explicit Held(tagEcatMaster* m) : section_(m->locks[ECAT_MB_REQUESTS]) { EcatEnterCriticalSection(section_); }
    ~Held() { EcatLeaveCriticalSection(section_); }

   private:
    tagEcatCriticalSection* section_;
  };
  tagEcatMailboxRequest* r = nullptr;
  {
    Held held(master_);
    // The request names the slave by its station address, 1003, whereas the SoE commands of the
    // other tests use the index 2.
    ASSERT_EQ(EcatMailboxRequestSoERequestCreate(master_, kStationS, 0, ECAT_SOE_REQUEST_READ, 0x40, 32, 0, 2, &r),
              ECAT_S_OK);
    uint32_t written = 0;
    ASSERT_EQ(EcatMailboxRequestWrite(master_, r, nullptr, 0, &written), 7u);
  }
  // A start value that is not a success, so a wait that left the word alone would be noticed.
  EcatResult result = 0x7777;
  {
    Held held(master_);
    ASSERT_EQ(EcatMailboxRequestWait(master_, &r, 30000, &result), ECAT_S_OK);
  }
  EXPECT_EQ(result, ECAT_S_OK);
  uint8_t got[2] = {};
  uint32_t n = 0;
  uint16_t idn = 0;
  {
    Held held(master_);
    EXPECT_EQ(EcatMailboxRequestRead(master_, r, got, sizeof got, &n), ECAT_S_OK);
    EXPECT_EQ(EcatMailboxRequestSoEGetIDN(master_, r, &idn), ECAT_S_OK);
    // Destroying the request comes last, as the data and the IDN are read through the same
    // pointer; both are copied into locals that are checked after the section is left.
    EXPECT_EQ(EcatMailboxRequestDestroy(master_, r), ECAT_S_OK);
  }
  EXPECT_EQ(n, 2u);
  EXPECT_EQ((Bytes(got, got + 2)), (Bytes{0x0B, 0x00}));
  EXPECT_EQ(idn, 32);
}

TEST_F(AoESoEOnWire, NotificationsAndSlaveInformationReachTheirReaders) {
  // An asynchronous notification reader, then the drive's notification.
  uint8_t drive = 0xFF, flags = 0, driveInfo = 0xFF, flagsInfo = 0;
  uint16_t idn = 0, twoBytes = 0, idnInfo = 0;
  EcatResult result = 0xFFFF;
  tagEcatSyncEvent* event = EcatSyncCreateEvent();
  tagEcatSoECommand reader{};
  reader.type = ECAT_SOE_CMD_NOTIFICATION;
  reader.u.notification = {&drive, &flags, &idn, &twoBytes};
  reader.result = &result;
  reader.event = event;
  // The reader is queued before the drive sends anything, and 7 says that it is waiting. The
  // notification then fills the four variables the record points to and sets the event.
  ASSERT_EQ(EcatMasterSoECommandAdd(master_, kSlaveS, &reader), 7u);
  ASSERT_TRUE(segment_->push_soe_notification(kSlaveS, 1, 0x40, 0x8012, 0xBEEF));
  ASSERT_EQ(EcatSyncWaitEvent(event, kWaitNs), ECAT_S_OK);
  EXPECT_EQ(result, ECAT_S_OK);
  EXPECT_EQ(drive, 1);
  EXPECT_EQ(flags, 0x40);
  EXPECT_EQ(idn, 0x8012);
  EXPECT_EQ(twoBytes, 0xBEEF);
  EcatSyncDestroyEvent(event);

  // Slave information: the event, then a synchronous take; the empty ring answers 9.
  EventRecorder events(hMaster_, 64, {{ECAT_EVENT_SOE_SLAVE_INFO, 0x0FFFFFFFu}});
  ASSERT_EQ(events.result(), ECAT_S_OK);
  ASSERT_TRUE(segment_->push_soe_slave_info(kSlaveS, 2, 0x40, 0x8013, 0x1234, {0xAB, 0xCD}));
  ASSERT_TRUE(events.wait_for(ECAT_EVENT_SOE_SLAVE_INFO, std::chrono::seconds(30)));
  for (const tagEcatMasterEvent& e : events.events())
    if (e.code == ECAT_EVENT_SOE_SLAVE_INFO) {
      // The shift binds tighter than the or. Station 1003 is 0x03EB, so param1 is 0x123403EB with
      // the code in the upper half, param2 is 0x80131234 with the IDN above the code, and param3
      // is 0x0240 with the drive above the flags.
      EXPECT_EQ(e.param1, kStationS | 0x1234u << 16);
      EXPECT_EQ(e.param2, 0x1234u | 0x8013u << 16);
      EXPECT_EQ(e.param3, 0x40u | 2u << 8);
    }
  uint8_t info[16] = {};
  uint32_t infoLength = sizeof info;
  tagEcatSoECommand take{};
  take.type = ECAT_SOE_CMD_EMERGENCY;
  take.u.emergency = {&driveInfo, &flagsInfo, &idnInfo, info, &infoLength};
  take.result = &result;
  EcatResult taken = 9;
  // This record has no event, so the call itself delivers the result. It is repeated while the
  // ring is still empty, and infoLength is set again on each pass because it is both the room
  // given and the length returned.
  EXPECT_TRUE(wait_until([&] {
    infoLength = sizeof info;
    taken = EcatMasterSoECommandAdd(master_, kSlaveS, &take);
    return taken != 9;
  }));
  EXPECT_EQ(taken, ECAT_S_OK);
  EXPECT_EQ(driveInfo, 2);
  EXPECT_EQ(idnInfo, 0x8013);
  EXPECT_EQ(infoLength, 4u);
  EXPECT_EQ((Bytes(info, info + 4)), (Bytes{0x34, 0x12, 0xAB, 0xCD})) << "the code, then the data";
  infoLength = sizeof info;
  EXPECT_EQ(EcatMasterSoECommandAdd(master_, kSlaveS, &take), 9u) << "nothing left";
}

// tshark reads every answer as the slaves wrote them: the AMS header of each
// ADS answer (0x0902 as a command it does not know), SoE fragments and
// errors; nothing malformed.
TEST_F(AoESoEOnWire, TsharkDecodesTheAnswers) {
  RAVN_REQUIRE_TSHARK();
  AdsJob read(ECAT_AOE_CMD_READ, 0x4020, 4, {}, 100);
  EXPECT_EQ(run(read), ECAT_S_OK);
  AdsJob write(ECAT_AOE_CMD_WRITE, 0x4020, 0, {1, 2, 3, 4});
  EXPECT_EQ(run(write), ECAT_S_OK);
  AdsJob both(ECAT_AOE_CMD_READ_WRITE, 0x4020, 0, {5, 6}, 2);
  EXPECT_EQ(run(both), ECAT_S_OK);
  AdsJob control(ECAT_AOE_CMD_WRITE_CONTROL, 5, 0, {0});
  EXPECT_EQ(run(control), ECAT_S_OK);
  // 300 bytes are stored first so that the read after it is too long for one mailbox and has to be
  // answered in fragments.
  AdsJob fill(ECAT_AOE_CMD_WRITE, 0x4020, 256, pattern(300, 1));
  EXPECT_EQ(run(fill), ECAT_S_OK);
  AdsJob large(ECAT_AOE_CMD_READ, 0x4020, 256, {}, 300);
  EXPECT_EQ(run(large), ECAT_S_OK);
  segment_->aoe_fault_next(kSlaveA, {ravnsim::segment::aoe_fault::kind::ads_result, 0x0710});
  AdsJob failed(ECAT_AOE_CMD_WRITE, 0x4020, 4, {1});
  EXPECT_EQ(run(failed), ECAT_AOE_RESULT_ADS);
  segment_->aoe_fault_next(kSlaveA, {ravnsim::segment::aoe_fault::kind::ams_error, 0x0745});
  AdsJob refused(ECAT_AOE_CMD_READ, 0x4020, 4, {}, 100);
  EXPECT_EQ(run(refused), ECAT_AOE_RESULT_ERROR_CODE);
  std::unique_ptr<SoEJob> log(SoEJob::read(0x8012, 400));
  EXPECT_EQ(run(*log), ECAT_S_OK);
  std::unique_ptr<SoEJob> bad(SoEJob::write(33, {1, 0}));
  EXPECT_EQ(run(*bad), ECAT_SOE_RESULT_ERROR);
  // The capture ends before tshark opens the file, so it does not read one that is still growing.
  segment_->stop_capture();

  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  // Requests ride in the answers' frames too (the master's write of SM0):
  // the AMS triples (command, flags, invoke id) line up, the rest is looked up.
  const auto rows = tshark_fields(capture, {"eth.src.lg", "ams.cmdid", "ams.stateflags", "ams.invokeid",
                                            "ams.ads_indexgroup", "ams.ads_indexoffset", "ams.adsresult",
                                            "ams.errorcode"});
  std::vector<std::string> answers, groups, results, errors;
  for (const auto& row : rows) {
    // EtherCAT slaves set the locally administered bit in the source address of a frame they pass
    // back, so "1" selects the frames that carry answers. The size is tested first because the
    // fields are then accessed by position.
    if (row.size() < 8 || row[0] != "1" || row[1].empty()) continue;
    const auto ids = split(row[1], ';'), flags = split(row[2], ';'), invokes = split(row[3], ';');
    for (size_t i = 0; i < ids.size() && i < flags.size() && i < invokes.size(); ++i)
      answers.push_back(ids[i] + "/" + flags[i] + "/" + invokes[i]);
    for (const auto& g : split(row[4], ';')) groups.push_back(g);
    for (const auto& r : split(row[6], ';')) results.push_back(r);
    for (const auto& e : split(row[7], ';')) errors.push_back(e);
  }
  auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  char key[64];
  for (const AdsJob* job : {&read, &write, &both, &control}) {
    uint32_t invoke = 0;
    // The loop keeps the invoke id of the last request with this command. For Read and Write that
    // is one of the later jobs, the refused read and the failed write, so their answers are the
    // ones looked up.
    for (const auto& r : segment_->aoe_requests(kSlaveA))
      if (r.command == job->c.commandId) invoke = r.invoke_id;
    std::snprintf(key, sizeof key, "%u/0x0005/0x%08x", job->c.commandId, invoke);
    EXPECT_TRUE(has(answers, key)) << key;
  }
  // tshark prints the command in decimal, and 0x0902 is 2306. The invoke id is left open by
  // testing only whether the entry starts with this text.
  EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                          [](const std::string& a) { return a.rfind("2306/0x0003/", 0) == 0; }))
      << "fragments of the long answer";
  EXPECT_TRUE(has(groups, "0x00004020"));
  EXPECT_TRUE(has(results, "0x00000710"));
  EXPECT_TRUE(has(errors, "0x00000745"));

  const auto soe = tshark_fields(capture, {"eth.src.lg", "ecat_mailbox.soe_opcode", "ecat_mailbox.soe_header_incomplete",
                                           "ecat_mailbox.soe_header_error", "ecat_mailbox.soe_header_driveno",
                                           "ecat_mailbox.soe_idn", "ecat_mailbox.soe_frag", "ecat_mailbox.soe_error"});
  std::vector<std::string> heads, idns, frags, codes;
  for (const auto& row : soe) {
    if (row.size() < 8 || row[0] != "1" || row[1].empty()) continue;
    const auto ops = split(row[1], ';'), inc = split(row[2], ';'), err = split(row[3], ';'), dr = split(row[4], ';');
    // Each entry reads opcode/incomplete/error/drive. So "2/1/0/0" is a read answer with more to
    // follow, and "4/0/1/0" a write answer that carries an error.
    for (size_t i = 0; i < ops.size() && i < inc.size() && i < err.size() && i < dr.size(); ++i)
      heads.push_back(ops[i] + "/" + inc[i] + "/" + err[i] + "/" + dr[i]);
    for (const auto& x : split(row[5], ';')) idns.push_back(x);
    for (const auto& x : split(row[6], ';')) frags.push_back(x);
    for (const auto& x : split(row[7], ';')) codes.push_back(x);
  }
  std::string all;
  for (const auto& h : heads) all += h + " ";
  EXPECT_TRUE(has(heads, "2/1/0/0")) << all << " a read fragment";
  EXPECT_TRUE(has(heads, "2/0/0/0")) << all << " the last read fragment";
  EXPECT_TRUE(has(heads, "4/0/1/0")) << all << " the refused write";
  EXPECT_TRUE(has(idns, "0x8012"));
  // The 400 bytes of 0x8012 come in four telegrams. The first three announce 3, 2 and 1 fragments
  // left, and the last carries the IDN instead.
  for (const char* left : {"0x0003", "0x0002", "0x0001"}) EXPECT_TRUE(has(frags, left)) << left;
  // tshark reads an error answer's code where the IDN stands.
  EXPECT_TRUE(has(codes, "0x0021")) << "the refused write to IDN 33";
}

class AoESoEEniRun : public R5DriverTest {
 protected:
  TempDir dir_;
  // Members are initialised in the order of their declaration, so dir_ has to stay above mem_,
  // which takes its path from it.
  std::string mem_ = dir_.file("mem");
  ScopedEnv ini_{"ECAT_MASTER_INI_FILE", "embedded://x/[QELMaster]\n"};
};

TEST_F(AoESoEEniRun, ReachesOpWithEveryCounterZero) {
  Child r5({R5SIM_PROGRAM, "--mem", mem_, "--slaves", kAoESoESlaves});
  // The first line of output is the sign that the simulator is up; eni_run is started only after
  // it.
  ASSERT_TRUE(r5.wait_for_output("\n")) << r5.output();
  // The simulator gets the path as an argument and eni_run through this variable, so both work on
  // the same memory file. It is set before eni_run is started, as a child takes its environment at
  // the start.
  ScopedEnv korax_mem("KORAX_MEM", mem_.c_str());
  Child run({ENI_RUN_PROGRAM, "--eni", kAoESoEEni, "--cycles", "300"});
  // The count must match the --cycles argument above.
  expect_eni_run_report(run.wait(), run.output(), 300);
}

}  // namespace aoe_soe_segment_stest
}  // namespace
}  // namespace ravn::test
