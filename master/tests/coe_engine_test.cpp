// The CoE engine behind the product's mailbox engine: the telegrams it
// writes for every transfer kind, how it takes the slave's answers, its
// limits, error paths and time-outs, and the two rings' order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "osal/osal_clock.h"
#include "tests/coe_support.h"
#include "tests/raised_events.h"

namespace ravn::test {
namespace {
namespace coe_engine_test {

constexpr uint8_t kService = 3;  // SDO response
constexpr uint16_t kIndex = 0x2001;

// Matches on a substring, so callers can pass just the telling part of a trace line; with no lines
// recorded the answer is false.
bool has_text(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Each row queues one request, runs one pass and takes the telegram apart byte by byte. In an
// expedited download, bits 2 and 3 of the command count the unused value bytes: 4 bytes give 0x23,
// 2 bytes 0x23 | 2 << 2 = 0x2B. Complete access (kinds 5 and 6) adds 0x10, so 0x2B becomes 0x3B.
TEST(CoEEngine, TheCommandByteOfEachRequestFollowsKindLengthAndTheExpeditedKey) {
  // serviceLength is the mailbox length field: 10 fixed bytes (2 CoE header, 8 SDO) plus any data
  // behind them. With expedited off, 4 bytes give 14; with it on, they travel inside the fixed
  // part and the length stays 10.
  struct Row {
    uint8_t kind;
    uint32_t length;
    uint8_t expedited;  // mailbox.coe.sdo.expedited.enable
    uint8_t command;
    uint16_t serviceLength;
  };
  const Row rows[] = {
      {1, 1, 1, 0x2F, 10},  {1, 2, 1, 0x2B, 10},  {1, 3, 1, 0x27, 10}, {1, 4, 1, 0x23, 10},
      {1, 4, 0, 0x21, 14},  {5, 2, 1, 0x3B, 10},  {1, 100, 1, 0x21, 110},
      {1, 0, 1, 0x21, 10},  // nothing to send: a normal initiate of size 0, no invented bytes
      {5, 0, 1, 0x31, 10},  {2, 8, 1, 0x40, 10},  {6, 8, 1, 0x50, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << int(row.kind) << " length " << row.length);
    CoERig rig;
    rig.params.mailbox_coe_sdo_expedited_enable = row.expedited;
    // Bit 0 of the kind marks a download: 1 and 5 have it, 2 and 6 do not.
    const bool download = (row.kind & 1) != 0;
    // A zero-length download still names its (empty) data.
    std::vector<uint8_t> data = download ? pattern(row.length) : std::vector<uint8_t>(row.length);
    uint8_t none = 0;
    // Complete access is refused above subindex 1, so kinds 5 and 6 use 1 here and the others 2.
    Request q(row.kind, kIndex, row.kind >= 5 ? 1 : 2, data, download ? 0 : row.length);
    // A download with a null data pointer is refused with ECAT_E_INVALIDPOINTER, so the empty one
    // points at a real byte while its length stays 0.
    if (download && row.length == 0) q.r.data = &none;
    // An accepted request is answered with 7, not ECAT_S_OK; a refused one gets its error code
    // instead.
    ASSERT_EQ(rig.queue(q.r), 7);
    const auto seen = rig.pass();
    // 16 is the 6-byte mailbox header plus the 10 fixed bytes. It has to hold before the raw
    // indexing below, which reads up to t[15] in every download row.
    ASSERT_GE(seen.written.size(), 16u);
    const uint8_t* t = seen.written.data();
    EXPECT_EQ(t[0] | t[1] << 8, row.serviceLength);
    // Only the low four bits name the mailbox type, so the mask keeps the upper bits out of the
    // comparison.
    EXPECT_EQ(t[5] & 0x0F, ECAT_MAILBOX_TYPE_COE);
    EXPECT_EQ(t[6], 0x00);
    EXPECT_EQ(t[7], 0x20) << "service 2";
    EXPECT_EQ(t[8], row.command);
    EXPECT_EQ(t[9] | t[10] << 8, kIndex);
    if (!download) continue;
    // Bit 1 marks an expedited transfer: bytes 12 to 15 are then the value itself, and those past
    // its length must be zero. Without the bit they hold the size, and the data start at byte 16.
    if (row.command & 0x02) {
      for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(t[12 + i], i < row.length ? data[i] : 0) << i;
    } else {
      EXPECT_EQ(uint32_t(t[12] | t[13] << 8 | t[14] << 16 | t[15] << 24), row.length) << "size";
      EXPECT_EQ(std::vector<uint8_t>(t + 16, t + 16 + row.length), data);
    }
  }
}

// 1000 bytes into a 128-byte mailbox (room 122): an initiate with 112 bytes,
// then segments of 119, the last one shorter with bit 0; toggles alternate
// from 0 and the transferred count moves when each write comes back.
TEST(CoEEngine, ALongDownloadGoesAsInitiateAndSegmentsOfTheMailboxSize) {
  CoERig rig;
  const std::vector<uint8_t> data = pattern(1000);
  Request q(1, kIndex, 0, data);
  ASSERT_EQ(rig.queue(q.r), 7);
  std::vector<uint8_t> got;
  auto seen = rig.pass();
  ASSERT_EQ(seen.written.size(), 128u);
  EXPECT_EQ(seen.written[8], 0x21);
  got.insert(got.end(), seen.written.begin() + 16, seen.written.end());
  // The room of 122 less the 10 fixed bytes leaves 112 for data in the initiate. They count as
  // transferred once the write is back, before the slave has answered.
  EXPECT_EQ(rig.coe->app[rig.coe->appRead].transferred, 112);
  // 0x60 is the slave's answer to a download initiate. This pass only takes it in; the first
  // segment goes out with the next one.
  seen = rig.pass(sdo(kService, 0x60, kIndex, 0));
  EXPECT_TRUE(seen.read);
  struct Step {
    size_t n;
    uint8_t command;
  };
  // A segment has just 3 bytes before its data, so 122 - 3 = 119 fit. After the initiate's 112
  // bytes, seven full segments carry 833 and the eighth the remaining 55. Bit 4 is the toggle and
  // bit 0 marks the end; the eighth segment has toggle 1, hence 0x11.
  const Step steps[] = {{119, 0x00}, {119, 0x10}, {119, 0x00}, {119, 0x10}, {119, 0x00},
                        {119, 0x10}, {119, 0x00}, {{1000 - 112 - 7 * 119}, 0x11}};
  size_t transferred = 112;
  for (const Step& s : steps) {
    SCOPED_TRACE(transferred);
    seen = rig.pass();
    // 6 bytes of mailbox header, 2 of CoE header and the command byte come before the data, which
    // is why they are collected from offset 9.
    ASSERT_EQ(seen.written.size(), 6 + 3 + s.n);
    EXPECT_EQ(seen.written[8], s.command);
    got.insert(got.end(), seen.written.begin() + 9, seen.written.end());
    transferred += s.n;
    // Writing a segment, even the last one, does not finish the download; only the slave's answer
    // to it does.
    ASSERT_FALSE(q.done());
    EXPECT_EQ(rig.coe->app[rig.coe->appRead].transferred, transferred);
    // The slave echoes the toggle in its answer: 0x20 for a segment sent with 0x00, 0x30 for one
    // sent with 0x10 or 0x11.
    rig.pass(segment(static_cast<uint8_t>(0x20 | (s.command & 0x10))));
  }
  ASSERT_TRUE(q.done());
  EXPECT_EQ(q.result(), ECAT_S_OK);
  EXPECT_EQ(q.length, 1000u);
  EXPECT_EQ(got, data);
}

// The data are 3 bytes longer than the initiate can carry. The segment's length is still at least
// 10: 2 header bytes, the command and 7 data bytes, of which 4 are padding. The command is (7 - 3)
// << 1 | 1 = 0x09.
TEST(CoEEngine, AShortLastSegmentCountsItsUnusedBytesAndIsPaddedToTen) {
  CoERig rig;
  const std::vector<uint8_t> data = pattern(112 + 3);
  Request q(1, kIndex, 0, data);
  ASSERT_EQ(rig.queue(q.r), 7);
  rig.pass();
  rig.pass(sdo(kService, 0x60, kIndex, 0));
  const auto seen = rig.pass();
  // 6 bytes of mailbox header plus the minimum of 10; unpadded it would be 12.
  ASSERT_EQ(seen.written.size(), 16u);
  EXPECT_EQ(seen.written[8], (7 - 3) << 1 | 1) << "4 unused, last";
  EXPECT_EQ(std::vector<uint8_t>(seen.written.begin() + 9, seen.written.begin() + 12),
            std::vector<uint8_t>(data.end() - 3, data.end()));
  rig.pass(segment(0x20));
  ASSERT_TRUE(q.done());
  EXPECT_EQ(q.result(), ECAT_S_OK);
}

TEST(CoEEngine, UploadsTakeExpeditedNormalAndSegmentedAnswers) {
  // expedited 3 bytes
  {
    CoERig rig;
    Request q(2, kIndex, 1, std::vector<uint8_t>(4), 4);
    ASSERT_EQ(rig.queue(q.r), 7);
    rig.pass();
    // 0x47 is an expedited answer with one unused byte, so 3 of the 4 value bytes count. The value
    // is little-endian: 0x00332211 arrives as 11 22 33.
    rig.pass(sdo(kService, 0x47, kIndex, 1, 0x00332211));
    ASSERT_TRUE(q.done());
    EXPECT_EQ(q.result(), ECAT_S_OK);
    EXPECT_EQ(q.length, 3u);
    EXPECT_EQ(q.buffer, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0}));
  }
  // normal, then two segments (the second with unused bytes), into no buffer
  {
    CoERig rig;
    // With neither data nor capacity the engine has to provide the memory itself, sized by what
    // the slave announces.
    Request q(2, kIndex, 1, {}, 0);
    ASSERT_EQ(rig.queue(q.r), 7);
    // 236 bytes: 112 come with the initiate's answer, 119 with a full segment and 5 with a short
    // last one.
    const std::vector<uint8_t> value = pattern(112 + 119 + 5);
    rig.pass();
    rig.pass(sdo(kService, 0x41, kIndex, 1, static_cast<uint32_t>(value.size()),
                 std::vector<uint8_t>(value.begin(), value.begin() + 112)));
    auto seen = rig.pass();
    EXPECT_EQ(seen.written[8], 0x60) << "first upload segment request, toggle 0";
    // A raw segment answer: 0x00 0x30 is the CoE header with service 3, and command 0x00 means
    // toggle 0, no unused bytes and more to come.
    std::vector<uint8_t> s1 = {0x00, 0x30, 0x00};
    s1.insert(s1.end(), value.begin() + 112, value.begin() + 231);
    rig.pass(s1);
    seen = rig.pass();
    EXPECT_EQ(seen.written[8], 0x70) << "toggle 1";
    std::vector<uint8_t> last(value.begin() + 231, value.end());
    // The command works out as 0x10 | 2 << 1 | 1 = 0x15: toggle 1, two of the seven bytes unused,
    // last segment.
    rig.pass(segment(0x10 | (7 - 5) << 1 | 1, last));
    ASSERT_TRUE(q.done());
    EXPECT_EQ(q.result(), ECAT_S_OK);
    ASSERT_NE(q.data(), nullptr) << "the engine's buffer is handed back";
    EXPECT_EQ(q.length, value.size());
    EXPECT_EQ(std::vector<uint8_t>(q.r.data, q.r.data + q.length), value);
    // The buffer the engine allocated belongs to the caller once the upload is done, and goes back
    // through EcatFree.
    EcatFree(q.r.data);
  }
}

// What ends an upload early, and what leaves it waiting.
TEST(CoEEngine, UploadErrorPaths) {
  // With finished false, result and length are not looked at; the object must still be in
  // kAwaiting. lengthField overrides the length in the mailbox header, so 5 stands below the 10
  // fixed bytes although the telegram itself is complete.
  struct Row {
    const char* name;
    uint32_t capacity;             // 0: no buffer
    std::vector<uint8_t> answer;   // the slave's first answer
    int lengthField;               // -1: the answer's own
    bool finished;
    EcatResult result;
    uint32_t length;
    const char* message;           // part of the recorded text, or nullptr
  };
  const std::vector<uint8_t> twenty = pattern(20);
  const Row rows[] = {
      {"expedited 2 into 1", 1, sdo(kService, 0x4B, kIndex, 1, 0xBBAA), -1, true, 1, 1,
       "Too small input buffer. Allocated: 1, Required: 2."},
      {"normal 20 into 10", 10, sdo(kService, 0x41, kIndex, 1, 20, twenty), -1, true, 1, 10,
       "Allocated: 10, Required: 20."},
      {"announces more than 65534", 0, sdo(kService, 0x41, kIndex, 1, 70000, twenty), -1, true, ECAT_E_BUFFER_SIZE,
       0, "70000"},
      {"other index", 8, sdo(kService, 0x43, kIndex + 1, 1, 1), -1, false, 0, 0, nullptr},
      {"other subindex", 8, sdo(kService, 0x43, kIndex, 2, 1), -1, false, 0, 0, nullptr},
      {"length field below the fixed part", 8, sdo(kService, 0x41, kIndex, 1, 4), 5, false, 0, 0, nullptr},
      {"segment before the initiate", 8, segment(0x01, {1, 2, 3}), -1, false, 0, 0, nullptr},
      {"download answer", 8, sdo(kService, 0x60, kIndex, 1), -1, false, 0, 0,
       "Wrong command specifier responce(3) for upload request."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoERig rig;
    Request q(2, kIndex, 1, std::vector<uint8_t>(row.capacity), row.capacity);
    ASSERT_EQ(rig.queue(q.r), 7);
    rig.pass();
    rig.pass(row.answer, row.lengthField);
    EXPECT_EQ(q.done(), row.finished);
    if (row.finished) {
      EXPECT_EQ(q.result(), row.result);
      EXPECT_EQ(q.length, row.length);
      // The size of 70000 is refused before any memory is taken for it, so there is no pointer for
      // the caller to free.
      if (row.capacity == 0) {
        EXPECT_EQ(q.data(), nullptr) << "nothing allocated for the refused size";
      }
    } else {
      EXPECT_EQ(rig.coe->app[rig.coe->appRead].state, ravn::coe::kAwaiting) << "still waiting";
    }
    // 0xBBAA arrives low byte first, so a buffer of one byte receives 0xAA.
    if (row.capacity == 1) {
      EXPECT_EQ(q.buffer[0], 0xAA);
    }
    if (row.message != nullptr) {
      EXPECT_TRUE(has_text(trace_lines(rig.master()), row.message));
    }
  }
}

// An upload without a buffer whose transfer the slave aborts after the
// engine allocated one: the buffer is freed, not handed back with the error.
TEST(CoEEngine, AnAbortedUploadWithoutABufferHandsNoneBack) {
  CoERig rig;
  Request q(2, kIndex, 1, {}, 0);
  // A capacity without a data pointer does not count as a buffer. Were the 8 taken at their word,
  // the 112 bytes below would not fit and the upload would end at once with a partial result.
  q.r.capacity = 8;  // a capacity, but no data
  ASSERT_EQ(rig.queue(q.r), 7);
  rig.pass();
  // The slave announces 200 bytes and delivers 112, so the engine now holds memory of its own for
  // an unfinished transfer.
  rig.pass(sdo(kService, 0x41, kIndex, 1, 200, pattern(112)));
  ASSERT_FALSE(q.done());
  // Sends the first segment request, so that the abort meets the transfer midway.
  rig.pass();
  rig.pass(sdo(2, 0x80, kIndex, 1, 0x05040000));
  ASSERT_TRUE(q.done());
  EXPECT_EQ(q.result(), ECAT_E_COE_ABORTED);
  EXPECT_EQ(q.data(), nullptr);
}

// The announced 150 bytes fit into 200, so the initiate passes its size check. The overrun shows
// only with the segment: 112 + 119 = 231, of which the first 88 segment bytes still fit.
TEST(CoEEngine, ASegmentPastTheBufferFillsItAndEndsWithAPartialResult) {
  CoERig rig;
  Request q(2, kIndex, 1, std::vector<uint8_t>(200), 200);
  ASSERT_EQ(rig.queue(q.r), 7);
  const std::vector<uint8_t> value = pattern(300);
  rig.pass();
  // The slave announces less than it then sends.
  rig.pass(sdo(kService, 0x41, kIndex, 1, 150, std::vector<uint8_t>(value.begin(), value.begin() + 112)));
  rig.pass();
  std::vector<uint8_t> s1 = {0x00, 0x30, 0x00};
  s1.insert(s1.end(), value.begin() + 112, value.begin() + 231);
  rig.pass(s1);
  // The segment did not carry the last-segment bit; the full buffer alone ends the upload. The
  // recorded 231 is what had arrived by then, not the 300 bytes of the whole value.
  ASSERT_TRUE(q.done());
  EXPECT_EQ(q.result(), 1u);
  EXPECT_EQ(q.length, 200u);
  EXPECT_EQ(q.buffer, std::vector<uint8_t>(value.begin(), value.begin() + 200));
  EXPECT_TRUE(has_text(trace_lines(rig.master()), "Allocated: 200, Required: 231."));
}

TEST(CoEEngine, AWrongToggleIsIgnoredAndTheTransferEndsByItsTimeOut) {
  CoERig rig;
  Request q(1, kIndex, 0, pattern(200));
  q.r.timeoutMs = 30;
  ASSERT_EQ(rig.queue(q.r), 7);
  rig.pass();
  rig.pass(sdo(kService, 0x60, kIndex, 0));
  // The 88 bytes left after the initiate fit into one segment with toggle 0, which is also the
  // last. An answer of 0x20 would therefore complete the download, and only the toggle in the 0x30
  // below prevents it.
  rig.pass();
  rig.pass(segment(0x30));  // toggle 1 for the first segment
  EXPECT_FALSE(q.done());
  // Bounds the wait at two seconds, so the test fails instead of hanging if the 30 ms time-out
  // never takes effect.
  const uint32_t until = ravn::mailbox::now_ms() + 2000;
  while (!q.done() && !ravn::mailbox::deadline_passed(ravn::mailbox::now_ms(), until)) {
    EcatMailboxProcessTimeouts(rig.mb, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(q.done());
  EXPECT_EQ(q.result(), ECAT_E_TIMEOUT);
  // A timed-out download reports length 0, although the initiate's 112 bytes were acknowledged.
  EXPECT_EQ(q.length, 0u);
  EXPECT_TRUE(has_text(trace_lines(rig.master()), "EcatMailboxCoERemoveTimeoutObjects: SdoDownload: 0x2001:0: "
                                                  "Remove timeout object"));
  EXPECT_TRUE(rig.pass().written.empty()) << "the engine never sends an abort itself";
}

// A stop's forced pass ends a segmented download or upload in whatever step
// it is, at once (the clock stands still), and the object queued behind it:
// each with the stop's word, never success and never a part of the data; an
// unforced pass leaves them; nothing more goes to the slave.
TEST(CoEEngine, AForcedPassEndsASegmentedTransferInEveryStepAtOnce) {
  // passes says how many entries of the answer list are played before the stop. Even passes 0 and
  // 2 make the engine send, odd passes 1 and 3 bring the slave's answer.
  struct Row {
    const char* name;
    bool download;
    int passes;  // the transfer run up to its step
  };
  const Row rows[] = {
      {"download: queued", true, 0},
      {"download: the initiate out, its answer awaited", true, 1},
      {"download: a segment to send", true, 2},
      {"download: a segment out, its answer awaited", true, 3},
      {"download: between segments", true, 4},
      {"upload: queued", false, 0},
      {"upload: the initiate out, its answer awaited", false, 1},
      {"upload: a segment request to send", false, 2},
      {"upload: a segment awaited", false, 3},
      {"upload: between segments", false, 4},
  };
  // 400 bytes are more than the 112 + 119 = 231 moved in four passes, so no row completes its
  // transfer before the stop.
  const std::vector<uint8_t> value = pattern(400);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The manual clock is in place before the rig and the requests exist and is not moved
    // afterwards. The time-outs of 60 s therefore cannot run out, and only the forced pass can end
    // the objects.
    osal::ManualClock clock;
    osal::ScopedClock use(clock);
    CoERig rig;
    Request q = row.download ? Request(1, kIndex, 0, value) : Request(2, kIndex, 1, std::vector<uint8_t>(400), 400);
    // Waits in the same ring behind the transfer, to show that the stop ends more than the object
    // at its head.
    Request behind(2, kIndex, 2, std::vector<uint8_t>(4), 4);
    q.r.timeoutMs = behind.r.timeoutMs = 60'000;
    ASSERT_EQ(rig.queue(q.r), 7);
    ASSERT_EQ(rig.queue(behind.r), 7);
    // An empty entry is a pass in which the slave says nothing and the engine writes its next
    // telegram.
    std::vector<std::vector<uint8_t>> answers;
    if (row.download) {
      answers = {{}, sdo(kService, 0x60, kIndex, 0), {}, segment(0x20)};
    } else {
      std::vector<uint8_t> s1 = {0x00, 0x30, 0x00};
      s1.insert(s1.end(), value.begin() + 112, value.begin() + 231);
      answers = {{}, sdo(kService, 0x41, kIndex, 1, static_cast<uint32_t>(value.size()),
                         std::vector<uint8_t>(value.begin(), value.begin() + 112)),
                 {}, s1};
    }
    for (int i = 0; i < row.passes; ++i) rig.pass(answers[i]);
    // The second argument tells the two calls apart: 0 ends only objects whose time is up, 1 ends
    // them whatever their time-out.
    EcatMailboxProcessTimeouts(rig.mb, 0);
    EXPECT_FALSE(q.done()) << "an unforced pass leaves it";
    EcatMailboxProcessTimeouts(rig.mb, 1);
    ASSERT_TRUE(q.done());
    EXPECT_EQ(q.result(), ECAT_E_TIMEOUT);
    EXPECT_EQ(q.length, 0u) << "no part of the data";
    ASSERT_TRUE(behind.done());
    EXPECT_EQ(behind.result(), ECAT_E_TIMEOUT);
    // Both objects have left the ring, so the engine asks for no further turn on the mailbox.
    EXPECT_EQ(EcatMailboxCoEGetPriority(rig.coe), ravn::coe::kNoWork);
    EXPECT_TRUE(rig.pass().written.empty()) << "nothing more goes to the slave";
  }
}

TEST(CoEEngine, QueueingChecksInOrder) {
  CoERig rig;
  uint8_t byte = 0;
  uint32_t length = 1;
  struct Row {
    const char* name;
    tagEcatCoEObject r;
    EcatResult result;
  };
  // Fields not set here stay zero, the slave index and the time-out among them.
  auto object = [&](uint8_t kind, uint8_t sub, uint8_t* data, uint32_t* len) {
    tagEcatCoEObject o{};
    o.kind = kind;
    o.index = kIndex;
    o.subIndex = sub;
    o.data = data;
    o.length = len;
    return o;
  };
  // One byte above the largest allowed download of 65534.
  uint32_t tooLong = 65535;
  const Row rows[] = {
      {"download without data", object(1, 0, nullptr, &length), ECAT_E_INVALIDPOINTER},
      {"no length pointer", object(2, 0, &byte, nullptr), ECAT_E_INVALIDPOINTER},
      {"complete access above subindex 1", object(6, 2, &byte, &length), ECAT_E_INVALIDARG},
      {"download above 65534 bytes", object(1, 0, &byte, &tooLong), ECAT_E_INVALIDARG},
  };
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rig.queue(row.r), row.result);
  }
  // All the objects share one data byte and one length, which is enough because they are never
  // sent.
  std::vector<tagEcatCoEObject> many(32, object(1, 0, &byte, &length));
  for (int i = 0; i < 31; ++i) ASSERT_EQ(rig.queue(many[i]), 7) << i;
  EXPECT_EQ(rig.queue(many[31]), ECAT_E_ARRAY_BOUNDS) << "31 fit";
  // The ring is still full, so getting the state error instead of ECAT_E_ARRAY_BOUNDS shows that
  // bootstrap mode is checked first.
  rig.mb->bootstrapActive = 1;
  EXPECT_EQ(rig.queue(many[31]), ECAT_E_INVALID_SLAVE_STATE) << "bootstrap mode";
  rig.mb->bootstrapActive = 0;
  EcatMailboxProcessTimeouts(rig.mb, 1);  // one per call
}

TEST(CoEEngine, ApplicationObjectsGoBeforeInitObjectsWhenOpenAndOnlyInitObjectsRunDuringATransition) {
  CoERig rig;
  uint8_t value = 5;
  {
    // Init objects are added with the slaves lock held. The braces release it before the rig runs
    // its passes.
    ravn::mailbox::SlavesLock lock(rig.master());
    ASSERT_EQ(EcatMailBoxCoEAddInitObject(rig.coe, 0x1C12, 0, 1, 0, 1, &value, 3), ECAT_S_OK);
  }
  Request q(1, kIndex, 0, {9});
  ASSERT_EQ(rig.queue(q.r), 7);
  auto seen = rig.pass();
  EXPECT_EQ(seen.written[9] | seen.written[10] << 8, kIndex) << "state 3: the application first";
  EXPECT_EQ(EcatMailboxCoEGetPriority(rig.coe), ravn::coe::kPriorityApp);
  rig.pass(sdo(kService, 0x60, kIndex, 0));
  ASSERT_TRUE(q.done());
  EXPECT_EQ(EcatMailboxCoEGetPriority(rig.coe), ravn::coe::kPriorityInit) << "then the init object";

  // During a transition (state 1) only init objects move.
  Request later(1, kIndex, 0, {7});
  ASSERT_EQ(rig.queue(later.r), 7);
  // Puts the mailbox back into the init phase by hand, with one init object and one application
  // object waiting.
  std::atomic_ref<uint8_t>(rig.mb->state).store(ECAT_MAILBOX_STATE_INIT_WORK);
  EXPECT_EQ(EcatMailboxCoEGetPriority(rig.coe), ravn::coe::kPriorityInit);
  seen = rig.pass();
  EXPECT_EQ(seen.written[9] | seen.written[10] << 8, 0x1C12);
  rig.pass(sdo(kService, 0x60, 0x1C12, 0));
  // Finishing the last init object moves the mailbox from INIT_WORK to OPEN by itself. The
  // application object queued meanwhile has not been touched.
  EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_OPEN) << "the init ring ran empty";
  EXPECT_FALSE(later.done());
  std::atomic_ref<uint8_t>(rig.mb->state).store(ECAT_MAILBOX_STATE_BLOCKED);
  EXPECT_EQ(EcatMailboxCoEGetPriority(rig.coe), ravn::coe::kNoWork) << "blocked: nothing moves";
  std::atomic_ref<uint8_t>(rig.mb->state).store(ECAT_MAILBOX_STATE_OPEN);
  // Nothing will answer the object still queued, so a forced pass ends it.
  EcatMailboxProcessTimeouts(rig.mb, 1);
  EXPECT_TRUE(later.done());
}

// An init object that fails sets bit 0x20 of the slave's error word: ORed
// in, or alone when a reader left the pending-clear byte set.
TEST(CoEEngine, AnInitObjectTimeOutBlocksTheTransitionAndFlagsTheErrorWord) {
  // before and after are the error word around the failure. With fresh 0 the new bit joins the
  // old: 0x01 | 0x20 = 0x21. With fresh 1 the old content is dropped and 0x20 stands alone. The
  // byte is 0 afterwards in both cases.
  struct Row {
    uint8_t fresh;
    uint32_t before, after;
  };
  for (const Row row : {Row{0, 0x01, 0x21}, Row{1, 0x01, 0x20}}) {
    SCOPED_TRACE(int(row.fresh));
    CoERig rig;
    rig.slave->diagnosticFlags = row.before;
    rig.slave->diagnosticFresh = row.fresh;
    uint8_t value = 1;
    std::atomic_ref<uint8_t>(rig.mb->state).store(ECAT_MAILBOX_STATE_INIT_WORK);
    {
      ravn::mailbox::SlavesLock lock(rig.master());
      // Both objects get 20 ms, which the 40 ms sleep below outlasts. Neither is ever sent: the
      // time-out also ends objects that are still queued.
      ASSERT_EQ(EcatMailBoxCoEAddInitObject(rig.coe, 0x1C12, 0, 1, 20, 1, &value, 0), ECAT_S_OK);
      ASSERT_EQ(EcatMailBoxCoEAddInitObject(rig.coe, 0x1C13, 0, 1, 20, 1, &value, 1), ECAT_S_OK);
    }
    EXPECT_EQ(EcatMailBoxCoEIsInitObject(rig.coe), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EcatMailboxProcessTimeouts(rig.mb, 0);
    EXPECT_EQ(EcatMailBoxCoEIsInitObject(rig.coe), 0) << "every init object dropped";
    // A failed init object must not let the transition go on, so the mailbox is blocked rather
    // than opened, although the init ring is empty now.
    EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_BLOCKED);
    EXPECT_EQ(rig.slave->diagnosticFlags, row.after);
    EXPECT_EQ(rig.slave->diagnosticFresh, 0);
    EXPECT_TRUE(has_text(trace_lines(rig.master()), "Remove timeout init object. Slave's Fix.Addr: 0x1001."));
  }
}

// The skip setting changes only what follows the abort. Without it the remaining init objects are
// dropped and the mailbox is blocked; with it the next object runs and the mailbox opens after the
// last one.
TEST(CoEEngine, AnAbortedInitObjectBlocksUnlessSkipAbortIsSet) {
  for (uint8_t skip : {0, 1}) {
    SCOPED_TRACE(int(skip));
    CoERig rig;
    rig.params.mailbox_coe_sdo_skipabort = skip;
    uint8_t value = 1;
    std::atomic_ref<uint8_t>(rig.mb->state).store(ECAT_MAILBOX_STATE_INIT_WORK);
    {
      ravn::mailbox::SlavesLock lock(rig.master());
      ASSERT_EQ(EcatMailBoxCoEAddInitObject(rig.coe, 0x1C12, 0, 1, 0, 1, &value, 0), ECAT_S_OK);
      ASSERT_EQ(EcatMailBoxCoEAddInitObject(rig.coe, 0x1C13, 0, 1, 0, 1, &value, 1), ECAT_S_OK);
    }
    rig.pass();
    // An abort carries service 2 and command 0x80, unlike the slave's regular answers with service
    // 3.
    rig.pass(sdo(2, 0x80, 0x1C12, 0, 0x06010002));
    // Checked before the branch because the error bit is set in both cases: skipping an abort does
    // not hide it.
    EXPECT_EQ(rig.slave->diagnosticFlags & 0x20u, 0x20u);
    if (skip == 0) {
      EXPECT_EQ(EcatMailBoxCoEIsInitObject(rig.coe), 0);
      EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_BLOCKED);
    } else {
      EXPECT_EQ(EcatMailBoxCoEIsInitObject(rig.coe), 1) << "the next init object follows";
      auto seen = rig.pass();
      EXPECT_EQ(seen.written[9] | seen.written[10] << 8, 0x1C13);
      rig.pass(sdo(kService, 0x60, 0x1C13, 0));
      EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_OPEN);
    }
  }
}

// An upload init command reads into a scratch buffer of the ENI data's
// length: the command's data stay as they were.
TEST(CoEEngine, AnUploadInitCommandSucceedsWithoutTouchingItsData) {
  CoERig rig;
  const uint8_t eni[2] = {0x12, 0x34};
  std::atomic_ref<uint8_t>(rig.mb->state).store(ECAT_MAILBOX_STATE_INIT_WORK);
  {
    ravn::mailbox::SlavesLock lock(rig.master());
    // Kind 2 is an upload. The two ENI bytes give the length to read, while the value the slave
    // returns is not stored in them.
    ASSERT_EQ(EcatMailBoxCoEAddInitObject(rig.coe, 0x1018, 1, 2, 0, 2, eni, 0), ECAT_S_OK);
  }
  auto seen = rig.pass();
  EXPECT_EQ(seen.written[8], 0x40);
  // 0x4B is an expedited answer of 2 bytes. Its value differs from the ENI bytes on purpose, so
  // that a write into them would show.
  rig.pass(sdo(kService, 0x4B, 0x1018, 1, 0x9988));
  EXPECT_EQ(EcatMailboxGetState(rig.mb), ECAT_MAILBOX_STATE_OPEN);
  EXPECT_EQ(rig.slave->diagnosticFlags & 0x20u, 0u);
  EXPECT_EQ(eni[0], 0x12);
  EXPECT_EQ(eni[1], 0x34);
}

TEST(CoEEngine, InitObjectsFitSeven) {
  CoERig rig;
  // Declared after the rig, so the lock is released before the rig is torn down.
  ravn::mailbox::SlavesLock lock(rig.master());
  uint8_t value = 0;
  for (uint16_t i = 0; i < 7; ++i) ASSERT_EQ(EcatMailBoxCoEAddInitObject(rig.coe, 0x1C12, 0, 1, 0, 1, &value, i), 0);
  // The eighth object is refused with ECAT_E_OUTOFMEMORY, whereas a full application ring answers
  // ECAT_E_ARRAY_BOUNDS.
  EXPECT_EQ(EcatMailBoxCoEAddInitObject(rig.coe, 0x1C12, 0, 1, 0, 1, &value, 7), ECAT_E_OUTOFMEMORY);
}

// An abort counts only if its index and subindex are those of the running object. It then ends the
// transfer, raises one event and writes one warning with the code's text; a code without a known
// text is printed as a number.
TEST(CoEEngine, ASlaveAbortEndsTheRunningTransferAndNamesItsCode) {
  struct Row {
    uint16_t index;
    uint8_t sub;
    uint32_t code;
    bool ends;
    const char* text;
  };
  const Row rows[] = {
      {0x6000, 1, 0x06020000, true, "Transition aborted: 0x6000:1: The object does not exist in the object directory."},
      {0x6000, 1, 0x12345678, true, "UnSpesiffed error code 0x12345678."},
      {0x1A00, 1, 0x06020000, false, nullptr},  // another object: ignored
      {0x6000, 2, 0x06020000, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    CoERig rig;
    // Has to exist before the abort arrives, as the test reads the raised events from it.
    RaisedEvents events(rig.master());
    Request q(2, 0x6000, 1, std::vector<uint8_t>(4), 4);
    ASSERT_EQ(rig.queue(q.r), 7);
    rig.pass();
    rig.pass(sdo(2, 0x80, row.index, row.sub, row.code));
    EXPECT_EQ(q.done(), row.ends);
    if (!row.ends) {
      EXPECT_EQ(events.count(0x100f0001u), 0u);
      continue;
    }
    EXPECT_EQ(q.result(), ECAT_E_COE_ABORTED);
    const auto seen = events.seen();
    ASSERT_EQ(events.count(0x100f0001u), 1u);
    for (const RaisedEvent& e : seen)
      if (e.code == 0x100f0001u) {
        // p1 is the slave's fixed address. p2 has the index 0x6000 in its upper half and the
        // subindex 1 in its lowest byte, and p3 is the slave's abort code unchanged.
        EXPECT_EQ(e.p1, 0x1001u);
        EXPECT_EQ(e.p2, 0x60000201u);
        EXPECT_EQ(e.p3, row.code);
      }
    // The recorded lines start with severity, slash, location and a space. Searching backwards
    // from position 0 can match only there, so the text has to stand in a line of exactly this
    // severity and location.
    const std::string line = std::to_string(ECAT_TRACE_SEVERITY_WARNING) + "/" +
                             std::to_string(ECAT_TRACE_LOCATION_COE) + " ";
    bool found = false;
    for (const std::string& l : trace_lines(rig.master()))
      found = found || (l.rfind(line, 0) == 0 && l.find(row.text) != std::string::npos);
    EXPECT_TRUE(found) << row.text;
  }
}

TEST(CoEEngine, EmergenciesArePostedAndStoredOnceUpToSixtyFour) {
  CoERig rig;
  RaisedEvents events(rig.master());
  // Builds an emergency of the slave: CoE header with service 1, the error code low byte first,
  // then the error register and five data bytes. No object awaits an answer here, so the read
  // events are set by hand before the pass.
  auto emergency = [&](uint16_t code, std::vector<uint8_t> rest) {
    std::vector<uint8_t> v = {0x00, 0x10, static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)};
    v.insert(v.end(), rest.begin(), rest.end());
    EcatSlaveSetMailboxReadEvent(rig.slave);
    rig.mb->readEvent = 1;
    rig.pass(v);
  };
  emergency(0x0000, {0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
  emergency(0x8110, {0x11, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
  const auto seen = events.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Error code 0 is posted under another event code than a real error such as 0x8110. In both, p1
  // holds the error code above the slave address, so 0x8110 from 0x1001 gives 0x81101001.
  EXPECT_EQ(seen[0].code, 0x400c0001u);
  EXPECT_EQ(seen[0].p1, 0x00001001u);
  EXPECT_EQ(seen[0].p2, 0xA3A2A101u) << "bytes 12-13, 11, register";
  EXPECT_EQ(seen[0].p3, 0xA5A4u);
  EXPECT_EQ(seen[1].code, 0x100c0001u);
  EXPECT_EQ(seen[1].p1, 0x81101001u);
  EXPECT_EQ(ravn::coe::emergency_count(rig.slave), 2);

  // The error register differs (0x22 against 0x11) and the message still counts as a duplicate, so
  // the register takes no part in the comparison.
  emergency(0x8110, {0x22, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});  // same code and data: not stored twice
  EXPECT_EQ(ravn::coe::emergency_count(rig.slave), 2);
  // 62 distinct codes on top of the 2 stored ones fill the store to exactly 64.
  for (uint16_t i = 0; i < 62; ++i) emergency(static_cast<uint16_t>(0x9000 + i), {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(ravn::coe::emergency_count(rig.slave), 64);
  const size_t before = events.seen().size();
  emergency(0xA000, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(events.seen().size(), before + 1) << "the 65th is posted";
  EXPECT_EQ(ravn::coe::emergency_count(rig.slave), 64) << "but not stored";

  tagEcatEmgMessage m{};
  // The last argument chooses between looking at the oldest message (false) and taking it out
  // (true).
  ASSERT_EQ(ravn::coe::emergency_oldest(rig.slave, &m, false), ECAT_S_OK);
  EXPECT_EQ(m.errorCode, 0x0000);
  EXPECT_EQ(ravn::coe::emergency_count(rig.slave), 64) << "a peek removes nothing";
  ASSERT_EQ(ravn::coe::emergency_oldest(rig.slave, &m, true), ECAT_S_OK);
  EXPECT_EQ(m.errorCode, 0x0000);
  EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + 5), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  ASSERT_EQ(ravn::coe::emergency_oldest(rig.slave, &m, true), ECAT_S_OK);
  EXPECT_EQ(m.errorCode, 0x8110) << "the rest moved up";
  EXPECT_EQ(ravn::coe::emergency_count(rig.slave), 62);
  // Equal to the very first emergency, but that one has been taken out, so this is no duplicate
  // and the count goes from 62 to 63.
  emergency(0x0000, {0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
  EXPECT_EQ(ravn::coe::emergency_count(rig.slave), 63) << "room again";
}

TEST(CoEEngine, AnEmergencyShorterThanItsFixedPartIsRefused) {
  CoERig rig;
  RaisedEvents events(rig.master());
  rig.mb->readEvent = 1;
  // The length field of 4 covers only the CoE header and the error code. The bytes behind it are
  // present, but the field decides, so nothing is posted or stored.
  rig.pass({0x00, 0x10, 0x10, 0x81, 0, 0, 0, 0, 0, 0}, 4);
  EXPECT_EQ(events.seen().size(), 0u);
  EXPECT_EQ(ravn::coe::emergency_count(rig.slave), 0);
}

TEST(CoEEngine, AbortBuildsAnswerOnlyASlavesOwnRequest) {
  uint8_t coe[10] = {};
  uint16_t length = 0;
  // Everything is little-endian: index 0x6000 becomes 00 60 and code 0x06020000 becomes 00 00 02
  // 06, behind the header 00 20 and the abort command 0x80.
  ASSERT_EQ(EcatCoEMasterAbortBuild(coe, 0x6000, 1, 0x06020000, &length), ECAT_S_OK);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(std::vector<uint8_t>(coe, coe + 10),
            (std::vector<uint8_t>{0x00, 0x20, 0x80, 0x00, 0x60, 0x01, 0x00, 0x00, 0x02, 0x06}));
  // Mailbox type, service and command all have a say: 0x21 is answered with type 3 and service 2,
  // but refused with service 1 or with type 4.
  struct Row {
    uint8_t type, service, command;
    EcatResult result;
  };
  const Row rows[] = {
      {3, 2, 0x21, 0}, {3, 2, 0x40, 0}, {3, 3, 0x41, 0}, {3, 2, 0x00, ECAT_E_FAIL},
      {3, 3, 0x60, ECAT_E_FAIL}, {3, 1, 0x21, ECAT_E_FAIL}, {4, 2, 0x21, ECAT_E_FAIL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.type) << "/" << int(row.service) << "/" << int(row.command));
    std::vector<uint8_t> t = reply(row.type, 1, sdo(row.service, row.command, 0x1234, 5));
    uint8_t answer[10] = {};
    EXPECT_EQ(EcatCoEMasterAbortAnswerBuild(t.data(), answer, &length), row.result);
    if (row.result != 0) continue;
    // The answer copies index 0x1234 and subindex 5 from the slave's telegram and always aborts
    // with 0x06010000 in these rows.
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 10),
              (std::vector<uint8_t>{0x00, 0x20, 0x80, 0x34, 0x12, 0x05, 0x00, 0x00, 0x01, 0x06}));
  }
}

TEST(CoEEngine, KindNamesAndTheParserOfNoActiveObject) {
  struct Row {
    uint32_t kind;
    const char* name;
  };
  // Kinds 5 and 6 are 1 and 2 with the complete-access bit 4 added. 3 sets the download and upload
  // bits together and has no name.
  const Row rows[] = {{1, "SdoDownload"},     {2, "SdoUpload"},          {5, "SdoCADownload"},
                      {6, "SdoCAUpload"},     {16, "SdoInfoOdList"},     {32, "SdoInfoOdDescription"},
                      {64, "SdoInfoOdEntryDescription"}, {3, "Unknown!!!"}};
  for (const Row& row : rows) EXPECT_STREQ(ravn::coe::kind_name(row.kind), row.name);
  CoERig rig;
  std::vector<uint8_t> t = reply(3, 1, sdo(3, 0x60, 1, 0));
  ravn::mailbox::SlavesLock lock(rig.master());
  // The same telegram gives 2 or ECAT_E_FAIL depending on the fourth argument alone; no object is
  // active in either call.
  EXPECT_EQ(EcatMailBoxCoEParseTelegram(rig.coe, t.data(), static_cast<uint16_t>(t.size()), 1, 0), 2);
  EXPECT_EQ(EcatMailBoxCoEParseTelegram(rig.coe, t.data(), static_cast<uint16_t>(t.size()), 0, 0), ECAT_E_FAIL);
  // Shrinks the mailbox length field to 1, too short for even the CoE header, while the size
  // passed in stays the same.
  t[0] = 1;
  t[1] = 0;
  EXPECT_EQ(EcatMailBoxCoEParseTelegram(rig.coe, t.data(), static_cast<uint16_t>(t.size()), 1, 0), ECAT_E_FRAME_SIZE);
}

TEST(CoEEngine, TheMastersEntryChecksInOrder) {
  CoERig rig;
  // Three slaves, one for each answer: index 0 is the rig's with CoE, index 1 has a mailbox that
  // speaks only FoE, and index 2 has no mailbox at all.
  MailboxLayout noCoE;
  noCoE.protocols = {ECAT_MAILBOX_TYPE_FOE};
  rig.m.add(noCoE);
  tagEcatSlave* bare = make_slave(0x1003, rig.master());
  bare->configuredIndex = 2;
  ASSERT_EQ(EcatMasterAddSlave(rig.master(), bare), 1);
  Request q(1, kIndex, 0, {1});
  EXPECT_EQ(EcatMasterAddCoEObject(rig.master(), &q.r), ECAT_E_TRANSITION_FORBIDDEN) << "not started";
  std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(1);
  struct Row {
    uint16_t slave;
    EcatResult result;
  };
  // Each row gets one check further than the one before: no such slave, no mailbox, no CoE, and at
  // last an accepted object.
  for (const Row row : {Row{3, ECAT_E_INVALID_SLAVE_INDEX}, Row{2, ECAT_E_MBX_NOT_SUPPORTED},
                        Row{1, ECAT_E_COE_NOT_SUPPORTED}, Row{0, 7}}) {
    q.r.slave = row.slave;
    EXPECT_EQ(EcatMasterAddCoEObject(rig.master(), &q.r), row.result) << row.slave;
  }
  EcatSlaveSetState(rig.slave, ECAT_STATE_INIT);
  q.r.slave = 0;
  EXPECT_EQ(EcatMasterAddCoEObject(rig.master(), &q.r), ECAT_E_INVALID_SLAVE_STATE) << "mailbox closed";
  EcatSlaveSetState(rig.slave, ECAT_STATE_PREOP);
  // The slave is back in PREOP, so this refusal comes from the mailbox state alone.
  EcatMailboxSetState(rig.mb, ECAT_MAILBOX_STATE_BLOCKED);
  EXPECT_EQ(EcatMasterAddCoEObject(rig.master(), &q.r), ECAT_E_INVALID_SLAVE_STATE) << "mailbox blocked";
  EcatSlaveSetState(rig.slave, ECAT_STATE_INIT);
  std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(0);
  // The row for slave 0 left q in the ring, so a forced pass ends it before it goes out of scope.
  EcatMailboxProcessTimeouts(rig.mb, 1);
  EXPECT_TRUE(q.done());
}

// A slave in PREOP whose init commands still run takes a caller's object;
// it goes out once the mailbox opens, within its own time-out.
TEST(CoEEngine, AnObjectQueuedWhileInitCommandsRunGoesOutOnceTheMailboxOpens) {
  CoERig rig;
  std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(1);
  ASSERT_EQ(EcatMailboxSetState(rig.mb, ECAT_MAILBOX_STATE_INIT_WORK), 0);
  Request q(2, kIndex, 1, std::vector<uint8_t>(4), 4);
  // Long enough that the time spent waiting for the mailbox to open cannot end the object.
  q.r.timeoutMs = 60'000;
  ASSERT_EQ(EcatMasterAddCoEObject(rig.master(), &q.r), 7);
  EXPECT_TRUE(rig.pass().written.empty()) << "held while the init work runs";
  ASSERT_EQ(EcatMailboxSetState(rig.mb, ECAT_MAILBOX_STATE_OPEN), 0);
  const auto seen = rig.pass();
  ASSERT_GE(seen.written.size(), 9u);
  EXPECT_EQ(seen.written[8], 0x40) << "the upload's initiate request";
  rig.pass(sdo(3, 0x43, kIndex, 1, 0x04030201));
  ASSERT_TRUE(q.done());
  EXPECT_EQ(q.result(), ECAT_S_OK);
  EXPECT_EQ(q.buffer, (std::vector<uint8_t>{1, 2, 3, 4}));
  // The started flag was set by hand, so it is cleared by hand before the rig is torn down.
  std::atomic_ref<uint8_t>(rig.master()->mailboxThread.started).store(0);
}

}  // namespace coe_engine_test
}  // namespace
}  // namespace ravn::test
