// SDO transfers between the master's CoE engine and the segment's CoE
// server: every transfer kind both ways, complete access, aborts, a wrong
// toggle, emergencies and the limits of the master's entry. The segment's
// dictionary is the oracle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailbox/coe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "ravn/master/params.h"
#include "sim/coe_on_wire.h"
#include "support/events.h"
#include "support/tshark.h"

namespace ravn::test {
namespace {
namespace coe_segment_stest {

using coe_wire::kSlaveA;
using coe_wire::kSlaveB;

// Byte i is first * 3 + i * 11 modulo 256: with first 77 the bytes run 231, 242, 253, 8. Because
// 11 is odd, the sequence repeats only after 256 bytes, so a 119-byte segment that is lost,
// doubled or swapped shows up in the comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first * 3 + i * 11);
  return v;
}

// Only the CoE events, with room: a slow run's other events never crowd them out.
const std::vector<EventRecorder::Filter> kCoEEvents = {
    {0x100f0001u, 0x0FFFFFFFu}, {0x400c0001u, 0x0FFFFFFFu}, {0x100c0001u, 0x0FFFFFFFu}};

// The first command byte of the last initiate the server saw.
uint8_t last_initiate(ravnsim::segment::segment& seg, size_t slave) {
  // The log is walked from the newest entry back. The top three bits of the command tell the kind:
  // 1 is a download initiate (0x2F >> 5) and 2 an upload initiate (0x50 >> 5), while a download
  // segment gives 0 and an upload segment request 3, so the segments that follow a long transfer's
  // initiate are passed over.
  const auto seen = seg.coe_services(slave);
  for (auto it = seen.rbegin(); it != seen.rend(); ++it)
    if ((it->command >> 5) == 1 || (it->command >> 5) == 2) return it->command;
  // No initiate can have the command 0, so 0 means that the log holds none.
  return 0;
}

// Up to 4 bytes travel inside the initiate, whose command counts the unused bytes in bits 2 and 3:
// 1 byte leaves 3 unused, 0x23 | 3 << 2 = 0x2F, and 4 bytes leave none, 0x23. Longer data gives
// 0x21 with the size announced. The 100 bytes still fit slave A's initiate, so the 3000-byte row
// is the one that adds segments to the log.
TEST_F(CoEOnWire, DownloadsOfEveryFormArriveByteForByte) {
  struct Row {
    uint16_t index;
    size_t length;
    uint8_t command;  // the initiate as the server saw it
  };
  const Row rows[] = {{0x2000, 1, 0x2F}, {0x2001, 2, 0x2B}, {0x2004, 3, 0x27}, {0x2002, 4, 0x23},
                      {0x2004, 100, 0x21}, {0x2005, 3000, 0x21}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    std::vector<uint8_t> data = pattern(row.length, static_cast<uint8_t>(row.length));
    // Little-endian 0x1500. The pattern would not respect the object's limits, and the server
    // answers a value above the maximum, such as 0x2001, with an abort.
    if (row.index == 0x2001) data = {0x00, 0x15};  // within its minimum and maximum
    CoEJob job(kSlaveA, ECAT_COE_SDO_DOWNLOAD, row.index, 0, data);
    EXPECT_EQ(run(job), ECAT_S_OK);
    EXPECT_EQ(job.length, row.length) << "the length moved";
    EXPECT_EQ(value(kSlaveA, row.index, 0), data);
    EXPECT_EQ(last_initiate(*segment_, kSlaveA), row.command);
  }
  // The segments of the 3000 bytes: an initiate of 112, 24 segments of 119, one of 32.
  const auto seen = segment_->coe_services(kSlaveA);
  // In the 128-byte mailbox the initiate loses 6 + 2 + 8 header bytes and carries 112; a segment
  // loses 6 + 2 + 1 and carries 119. 3000 - 112 = 2888 = 24 * 119 + 32. The logged length counts
  // the 2-byte CoE header and the command byte too, hence 122 for a full segment and 32 + 3 = 35
  // for the last.
  size_t segments = 0, last = 0;
  for (const auto& s : seen)
    if (s.service == 2 && (s.command >> 5) == 0) {
      ++segments;
      last = s.length;
      // Bit 0 of the command marks the last segment, which may be shorter; the ones before it must
      // be full.
      if ((s.command & 1) == 0) {
        EXPECT_EQ(s.length, 122);
      }
    }
  EXPECT_EQ(segments, 25u);
  EXPECT_EQ(last, 35u);
}

TEST_F(CoEOnWire, FourBytesGoNormalWhenExpeditedTransfersAreOff) {
  // Only the engine reads the key, under the slaves lock; the rest of the
  // master's block stays as it is.
  tagEcatIniParams* params = master_->params != nullptr ? master_->params : EcatGetINIParams();
  ASSERT_NE(params, nullptr);
  // Kept for the restore below, since the block may be the shared one from EcatGetINIParams() and
  // would carry the change into later tests.
  const uint8_t before = params->mailbox_coe_sdo_expedited_enable;
  auto set = [&](uint8_t on) {
    ravn::mailbox::SlavesLock lock(master_);
    params->mailbox_coe_sdo_expedited_enable = on;
  };
  set(0);
  CoEJob job(kSlaveA, ECAT_COE_SDO_DOWNLOAD, 0x2002, 0, {9, 8, 7, 6});
  // A non-fatal check on purpose: a failing transfer must still reach the restore. run() returns
  // after the confirm, so the key stays off for the whole transfer.
  EXPECT_EQ(run(job), ECAT_S_OK);
  set(before);
  EXPECT_EQ(last_initiate(*segment_, kSlaveA), 0x21);
  // 2 bytes of CoE header, 8 of SDO header with the announced size, then the 4 data bytes. An
  // expedited transfer would end at 10, its data lying within the SDO header.
  EXPECT_EQ(segment_->coe_services(kSlaveA).back().length, 14);
  EXPECT_EQ(value(kSlaveA, 0x2002, 0), (std::vector<uint8_t>{9, 8, 7, 6}));
}

TEST_F(CoEOnWire, UploadsComeBackEqualToTheDictionary) {
  for (uint16_t index : {0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005}) {
    SCOPED_TRACE(index);
    // Read from the server before the transfer, so the expected bytes do not depend on what the
    // master returns.
    const auto want = value(kSlaveA, index, 0);
    CoEJob job(kSlaveA, ECAT_COE_SDO_UPLOAD, index, 0, std::vector<uint8_t>(4000), 4000);
    EXPECT_EQ(run(job), ECAT_S_OK);
    EXPECT_EQ(job.got(), want);
  }
  // Without a buffer the engine allocates the announced size and hands it back.
  CoEJob none(kSlaveA, ECAT_COE_SDO_UPLOAD, 0x2005, 0, {}, 0);
  // An empty vector makes the record's data pointer null. The engine's block then differs from the
  // job's own buffer, and the destructor of CoEJob hands it to EcatFree.
  EXPECT_EQ(run(none), ECAT_S_OK);
  ASSERT_NE(none.data(), nullptr);
  EXPECT_EQ(none.got(), value(kSlaveA, 0x2005, 0));
  // A 2-byte object into a 1-byte buffer.
  CoEJob small(kSlaveA, ECAT_COE_SDO_UPLOAD, 0x2001, 0, {0}, 1);
  // The result 1 is neither ECAT_S_OK nor an abort: the caller gets the first byte and a length
  // cut to its capacity, and the trace names the size that was needed.
  EXPECT_EQ(run(small), 1u);
  EXPECT_EQ(small.length, 1u);
  EXPECT_EQ(small.buffer[0], value(kSlaveA, 0x2001, 0)[0]);
  EXPECT_TRUE(traced("Too small input buffer. Allocated: 1, Required: 2."));
}

// The 3000-byte mailbox leaves 3000 - 16 = 2984 data bytes for the initiate, logged as 2984 + 10 =
// 2994, and 16 bytes for a segment, logged as 16 + 3 = 19.
TEST_F(CoEOnWire, ALargeMailboxCarriesTheLongObjectInOneInitiateAndOneSegment) {
  const auto data = pattern(3000, 77);
  CoEJob down(kSlaveB, ECAT_COE_SDO_DOWNLOAD, 0x2005, 0, data);
  EXPECT_EQ(run(down), ECAT_S_OK);
  EXPECT_EQ(value(kSlaveB, 0x2005, 0), data);
  auto seen = segment_->coe_services(kSlaveB);
  // Fatal, because the entries are indexed next. The exact count also requires that slave B served
  // no CoE request before this download.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].command, 0x21);
  EXPECT_EQ(seen[0].length, 2994);
  EXPECT_EQ(seen[1].command, 0x01) << "one segment of 16 bytes, the last";
  EXPECT_EQ(seen[1].length, 19);
  CoEJob up(kSlaveB, ECAT_COE_SDO_UPLOAD, 0x2005, 0, std::vector<uint8_t>(3000), 3000);
  EXPECT_EQ(run(up), ECAT_S_OK);
  EXPECT_EQ(up.got(), data);
  seen = segment_->coe_services(kSlaveB);
  ASSERT_EQ(seen.size(), 4u) << "the initiate and one segment request";
}

// Subindexes 1 and 2 are single bits that share the first byte, subindex 3 is a little-endian
// 16-bit value and subindex 4 a byte. The upload's 0x01, 0x34, 0x12, 0x56 therefore reads as 1, 0,
// 0x1234, 0x56. The initiate is 0x40 with the complete-access bit 0x10.
TEST_F(CoEOnWire, CompleteAccessReadsAndWritesTheWholeRecord) {
  CoEJob up(kSlaveA, ECAT_COE_SDO_CA_UPLOAD, 0x2010, 1, std::vector<uint8_t>(8), 8);
  EXPECT_EQ(run(up), ECAT_S_OK);
  EXPECT_EQ(last_initiate(*segment_, kSlaveA), 0x50);
  EXPECT_EQ(up.got(), (std::vector<uint8_t>{0x01, 0x34, 0x12, 0x56}));
  CoEJob down(kSlaveA, ECAT_COE_SDO_CA_DOWNLOAD, 0x2010, 1, {0x02, 0xAA, 0xBB, 0x99});
  EXPECT_EQ(run(down), ECAT_S_OK);
  // 0x02 has bit 0 clear and bit 1 set, so subindex 1 becomes 0 and subindex 2 becomes 1. The
  // access starts at subindex 1, which leaves the entry count in subindex 0 at 4.
  EXPECT_EQ(value(kSlaveA, 0x2010, 1), std::vector<uint8_t>{0});
  EXPECT_EQ(value(kSlaveA, 0x2010, 2), std::vector<uint8_t>{1});
  EXPECT_EQ(value(kSlaveA, 0x2010, 3), (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(value(kSlaveA, 0x2010, 4), std::vector<uint8_t>{0x99});
  EXPECT_EQ(value(kSlaveA, 0x2010, 0), std::vector<uint8_t>{4}) << "nothing else";
  // The other slave keeps its own dictionary, so its subindex 3 still holds 0x1234.
  EXPECT_EQ(value(kSlaveB, 0x2010, 3), (std::vector<uint8_t>{0x34, 0x12}));
}

TEST_F(CoEOnWire, AbortsEndTheTransferWithTheirCodeInTheEvent) {
  EventRecorder events(hMaster_, 64, kCoEEvents);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  struct Row {
    const char* name;
    uint8_t kind;
    uint16_t index;
    std::vector<uint8_t> data;
    uint32_t code;
  };
  const Row rows[] = {
      {"missing object", ECAT_COE_SDO_UPLOAD, 0x3000, {}, 0x06020000},
      {"write of read-only", ECAT_COE_SDO_DOWNLOAD, 0x2006, {1}, 0x06010002},
      {"5 bytes into a UINT16", ECAT_COE_SDO_DOWNLOAD, 0x2001, {1, 2, 3, 4, 5}, 0x06070012},
      {"above the maximum", ECAT_COE_SDO_DOWNLOAD, 0x2001, {0x01, 0x20}, 0x06090031},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An upload needs room for an answer, a download takes its length from the data and passes no
    // capacity.
    const bool upload = row.kind == ECAT_COE_SDO_UPLOAD;
    CoEJob job(kSlaveA, row.kind, row.index, 0, upload ? std::vector<uint8_t>(4) : row.data, upload ? 4 : 0);
    EXPECT_EQ(run(job), ECAT_E_COE_ABORTED);
    // Events arrive through the handler's queue: wait for this one.
    EXPECT_TRUE(wait_until([&] {
      // The recorder still holds the events of earlier rows, so the match needs station, object,
      // kind and code together. The two rows for 0x2001 differ in the code alone.
      for (const tagEcatMasterEvent& e : events.events())
        if (e.code == 0x100f0001u && e.param1 == coe_wire::kStationA &&
            e.param2 == (uint32_t{row.index} << 16 | uint32_t{row.kind} << 8) && e.param3 == row.code)
          return true;
      return false;
    }, std::chrono::seconds(10)));
  }
  // The engine finishes the transfer before it records the abort's text.
  EXPECT_TRUE(wait_until(
      [&] { return traced("Transition aborted: 0x3000:0: The object does not exist in the object directory."); },
      std::chrono::seconds(10)));
  // A code outside the table.
  segment_->abort_coe(kSlaveA, 0x2000, 0, 0x0BADC0DE);
  // The trace prints the code without its leading zero, and the expected text below keeps the
  // engine's spelling letter for letter.
  CoEJob odd(kSlaveA, ECAT_COE_SDO_UPLOAD, 0x2000, 0, std::vector<uint8_t>(4), 4);
  EXPECT_EQ(run(odd), ECAT_E_COE_ABORTED);
  EXPECT_TRUE(wait_until([&] { return traced("UnSpesiffed error code 0xBADC0DE."); }, std::chrono::seconds(10)));
  // A segmented upload aborted after 3 segments.
  segment_->abort_coe_after_segments(kSlaveA, 3);
  // The object must be longer than the initiate's 112 bytes plus three segments of 119, 469 bytes
  // in all, or the transfer would be over before the abort is due.
  CoEJob cut(kSlaveA, ECAT_COE_SDO_UPLOAD, 0x2005, 0, std::vector<uint8_t>(3000), 3000);
  EXPECT_EQ(run(cut), ECAT_E_COE_ABORTED);
}

TEST_F(CoEOnWire, AWrongToggleIsIgnoredUntilTheTimeOut) {
  segment_->wrong_coe_toggle_next(kSlaveA);
  // A toggle bit exists only in segments, so the data must outgrow the initiate: 500 - 112 = 388
  // bytes are left for four segments. The 300 ms limit replaces the default of 5 s to keep the
  // wait short.
  CoEJob job(kSlaveA, ECAT_COE_SDO_DOWNLOAD, 0x2005, 0, pattern(500, 1), 0, 300);
  EXPECT_EQ(run(job), ECAT_E_TIMEOUT);
  EXPECT_EQ(job.length, 0u);
  // The mailbox goes on serving.
  CoEJob next(kSlaveA, ECAT_COE_SDO_UPLOAD, 0x2000, 0, std::vector<uint8_t>(1), 1);
  EXPECT_EQ(run(next), ECAT_S_OK);
}

// The error code picks the event: 0x0000 is posted as 0x400c0001 and 0x8110 as 0x100c0001. Waiting
// for each event before the next push fixes the order in which the two are stored.
TEST_F(CoEOnWire, EmergenciesArePostedStoredOnceAndReadOldestFirst) {
  EventRecorder events(hMaster_, 64, kCoEEvents);
  ASSERT_EQ(events.result(), ECAT_S_OK);
  tagEcatSlave* a = master_->slaves[kSlaveA];
  ASSERT_TRUE(segment_->push_emergency(kSlaveA, 0x0000, 0x01, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  ASSERT_TRUE(events.wait_for(0x400c0001u, std::chrono::seconds(20)));
  ASSERT_TRUE(segment_->push_emergency(kSlaveA, 0x8110, 0x11, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
  ASSERT_TRUE(events.wait_for(0x100c0001u, std::chrono::seconds(20)));
  for (const tagEcatMasterEvent& e : events.events())
    if (e.code == 0x400c0001u) {
      EXPECT_EQ(e.param1, uint32_t{coe_wire::kStationA});
      // Register 0x01 is the lowest byte, followed by 0xA1, 0xA2 and 0xA3; the last two bytes,
      // 0xA4 and 0xA5, go into param3 in the same little-endian way.
      EXPECT_EQ(e.param2, 0xA3A2A101u) << "bytes 12-13, 11 and the register";
      EXPECT_EQ(e.param3, 0xA5A4u);
    }
  ASSERT_TRUE(segment_->push_emergency(kSlaveA, 0x8110, 0x11, {0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
  // The repeated emergency posts a second event although it is not stored again. Without this wait
  // the count of 2 below could be read before the repeat has arrived, and would prove nothing.
  ASSERT_TRUE(wait_until([&] {
    size_t n = 0;
    for (const tagEcatMasterEvent& e : events.events()) n += e.code == 0x100c0001u ? 1 : 0;
    return n == 2;
  }));
  EXPECT_EQ(ravn::coe::emergency_count(a), 2) << "the same emergency is stored once";
  tagEcatEmgMessage m{};
  // The last argument takes the message out as it is read, so the second call gets the next oldest
  // and the count ends at 0.
  ASSERT_EQ(ravn::coe::emergency_oldest(a, &m, true), ECAT_S_OK);
  EXPECT_EQ(m.errorCode, 0x0000);
  ASSERT_EQ(ravn::coe::emergency_oldest(a, &m, true), ECAT_S_OK);
  EXPECT_EQ(m.errorCode, 0x8110);
  EXPECT_EQ(ravn::coe::emergency_count(a), 0);
}

TEST_F(CoEOnWire, ThirtyOneFitTheRingAndQueueingNeedsAnOpenMailboxAndARunningMaster) {
  // Each job lives on the heap because the queued record and its length pointer must keep their
  // addresses while the vector grows.
  std::vector<std::unique_ptr<CoEJob>> jobs;
  // Held in the server so that none finishes while the ring fills.
  segment_->hold_mailbox_replies(kSlaveA, true);
  for (int i = 0; i < 32; ++i)
    jobs.push_back(std::make_unique<CoEJob>(kSlaveA, ECAT_COE_SDO_DOWNLOAD, 0x2000, 0,
                                            std::vector<uint8_t>{static_cast<uint8_t>(i)}));
  for (int i = 0; i < 31; ++i) ASSERT_EQ(EcatMasterAddCoEObject(master_, &jobs[i]->r), 7) << i;
  EXPECT_EQ(EcatMasterAddCoEObject(master_, &jobs[31]->r), ECAT_E_ARRAY_BOUNDS);
  segment_->hold_mailbox_replies(kSlaveA, false);
  for (int i = 0; i < 31; ++i) {
    ASSERT_TRUE(jobs[i]->wait()) << i;
    EXPECT_EQ(jobs[i]->result(), ECAT_S_OK) << i;
  }
  // Job i writes the value i, and job 31 was refused, so 30 remains only if job 30 was served
  // last.
  EXPECT_EQ(value(kSlaveA, 0x2000, 0), std::vector<uint8_t>{30}) << "in order";

  CoEJob bad(99, ECAT_COE_SDO_DOWNLOAD, 0x2000, 0, {1});
  EXPECT_EQ(EcatMasterAddCoEObject(master_, &bad.r), ECAT_E_INVALID_SLAVE_INDEX);
  CoEJob coupler(0, ECAT_COE_SDO_DOWNLOAD, 0x2000, 0, {1});
  EXPECT_EQ(EcatMasterAddCoEObject(master_, &coupler.r), ECAT_E_MBX_NOT_SUPPORTED);

  ASSERT_EQ(EcatMasterSetRequestState(master_, ECAT_STATE_INIT), ECAT_S_OK);
  // The master changes state in its own threads; the refusal below is defined only once the
  // mailbox is closed.
  ASSERT_TRUE(wait_until([&] { return EcatMailboxGetState(mailbox(kSlaveA)) == ECAT_MAILBOX_STATE_CLOSED; }));
  CoEJob held(kSlaveA, ECAT_COE_SDO_DOWNLOAD, 0x2000, 0, {1});
  EXPECT_EQ(EcatMasterAddCoEObject(master_, &held.r), ECAT_E_INVALID_SLAVE_STATE);
  ASSERT_EQ(EcatMasterStop(master_), ECAT_S_OK);
  // The record refused a moment ago is offered again: after the stop, the answer changes from a
  // wrong slave state to a forbidden transition.
  EXPECT_EQ(EcatMasterAddCoEObject(master_, &held.r), ECAT_E_TRANSITION_FORBIDDEN);
}

// Every answered CoE telegram decodes as tshark reads ETG.1000.6: its type,
// index, subindex and abort code as sent, nothing malformed.
TEST_F(CoEOnWire, TsharkDecodesEveryAnsweredCoETelegram) {
  RAVN_REQUIRE_TSHARK();
  CoEJob expedited(kSlaveA, ECAT_COE_SDO_DOWNLOAD, 0x2000, 0, {7});
  EXPECT_EQ(run(expedited), ECAT_S_OK);
  CoEJob segmented(kSlaveA, ECAT_COE_SDO_UPLOAD, 0x2004, 0, std::vector<uint8_t>(200), 200);
  EXPECT_EQ(run(segmented), ECAT_S_OK);
  CoEJob aborted(kSlaveA, ECAT_COE_SDO_UPLOAD, 0x3000, 0, std::vector<uint8_t>(4), 4);
  EXPECT_EQ(run(aborted), ECAT_E_COE_ABORTED);
  ASSERT_TRUE(segment_->push_emergency(kSlaveA, 0x8110, 0x11, {1, 2, 3, 4, 5}));
  // The emergency comes unasked, so no confirm marks its arrival. Once it is stored, its telegram
  // has crossed the wire and is part of the capture.
  ASSERT_TRUE(wait_until([&] { return ravn::coe::emergency_count(master_->slaves[kSlaveA]) == 1; }));
  segment_->stop_capture();
  const std::string capture = dir_.file("segment.pcap");
  EXPECT_EQ(tshark_unhealthy(capture), "");
  // An EtherCAT slave sets the locally administered bit of the source address in a frame passing
  // through it, so this filter keeps the frames on their way back.
  const std::string answers = run_tshark("-r " + shell_quote(capture) + " -Y " +
                                         shell_quote("eth.src.lg == 1 && ecat_mailbox.coe") +
                                         " -T fields -E separator=\\; -e ecat_mailbox.coe.type -e "
                                         "ecat_mailbox.coe.sdoidx -e ecat_mailbox.coe.sdosub -e "
                                         "ecat_mailbox.coe.abortcode");
  std::vector<std::string> rows;
  for (const std::string& line : split(answers, '\n'))
    if (!line.empty()) rows.push_back(line);
  ASSERT_FALSE(rows.empty());
  bool abort = false, emergency = false, response = false;
  for (const std::string& row : rows) {
    const std::string type = row.substr(0, row.find(';'));
    // CoE service types: 1 is an emergency, 2 an SDO request, 3 an SDO response.
    EXPECT_TRUE(type == "1" || type == "2" || type == "3") << row;
    emergency = emergency || type == "1";
    response = response || type == "3";
    abort = abort || row.find("0x06020000") != std::string::npos;
  }
  EXPECT_TRUE(abort) << answers;
  EXPECT_TRUE(emergency) << answers;
  EXPECT_TRUE(response) << answers;
}

}  // namespace coe_segment_stest
}  // namespace
}  // namespace ravn::test
