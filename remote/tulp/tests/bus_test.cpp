// The bus over two connections joined in memory: the test moves every byte itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "support/mem_link.h"
#include "tulp/bus.h"
#include "tulp/log.h"

namespace {
namespace bus_test {

using tulp_test::frame_bytes;
using tulp_test::mem_driver;
using tulp_test::mem_pair;
using tulp_test::parse_frames;

// Repeatable bytes for a size and seed. The i / 251 term breaks the period of 256 that i * 131
// alone would have: with seed 1, byte 0 is 7 but byte 256 is 8, so a fragment put in the wrong
// place shows up in a comparison.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// Answers every request with its (merged) payload.
void echo_handler(void*, tulp_connect* c, const void* payload, uint32_t length) {
  // The merge gives false until the last fragment is in; then it points payload and length at the
  // joined message, so a request cut into many frames gets one answer.
  if (tulp_connect_fc_merge(c, &payload, &length)) tulp_connect_response(c, 0, payload, length);
}

// A query waiting in the test's own record, with a reply collector.
struct pending {
  std::vector<uint8_t> buffer;
  uint32_t length;
  // Holds pointers into buffer and to length, so a pending has to stay where it was built and must
  // not be copied.
  tulp_query_rx_linear_buff collector;
  tulp_event record;
  explicit pending(uint32_t capacity, tulp_event_callback feedback = nullptr,
                   void* feedback_ctx = nullptr)
      : buffer(capacity), length(capacity) {
    collector = {buffer.data(), &length, capacity};
    // The room is now kept in the collector as its capacity; from here on length counts the reply
    // bytes collected.
    length = 0;
    tulp_event_init(&record, __tulp_query_rx_linear_buff_append, &collector, feedback,
                    feedback_ctx);
  }
  // Unlinks a record that is still waiting, so a late reply cannot write into a dead buffer. The
  // tests declare each pending after its mem_pair, so this runs while the bus still exists.
  ~pending() { tulp_event_deinit(&record); }
  std::string reply() const { return std::string(buffer.begin(), buffer.begin() + length); }
};

// Collects the bus's log lines.
struct log_capture {
  // Static because the hook lambda captures nothing and has no object to write to; two captures
  // alive at once would share this text.
  static inline std::string text;
  // Read before the constructor body installs the hook, so it holds the earlier callback for the
  // destructor to put back.
  decltype(tulp::__log_gdata::output_cb) saved = tulp::__log_gdata::output_cb;
  log_capture() {
    text.clear();
    tulp::__log_gdata::output_cb = [](tulp::basic_log_buffer<128>& b, bool) {
      text.append(b.text, b.length);
    };
  }
  ~log_capture() { tulp::__log_gdata::output_cb = saved; }
};

TEST(BusCreate, RefusesBadSizesAndDestroysWhatItWasGiven) {
  struct row {
    uint16_t m;
    uint32_t limit;
    bool made;
  };
  // The smallest fragment size taken is 8. A limit of 0 is accepted, while any other has to be
  // larger than the fragment size: with 100, a limit of 100 is refused and 101 passes.
  const row rows[] = {{7, 0, false}, {8, 0, true}, {100, 100, false}, {100, 101, true},
                      {100, 0, true}};
  for (const auto& r : rows) {
    int destroyed = 0;
    auto* d = new mem_driver;
    d->destroyed = &destroyed;
    tulp_bus* bus = tulp_bus_create(tulp_protocol_create_modbus_user(), d, r.m, r.limit);
    EXPECT_EQ(bus != nullptr, r.made) << r.m << " " << r.limit;
    // The bus owns the driver even when creation fails: the driver is already destroyed by then,
    // so the test must not delete it.
    EXPECT_EQ(destroyed, r.made ? 0 : 1);
    if (bus != nullptr) {
      EXPECT_EQ(tulp_bus_destroy(bus), TULP_BUS_E_IN_USE);  // still alive: left intact
      EXPECT_EQ(tulp_bus_driver_get(bus), d);
      // Destroying works only after the stop. It also has to happen within this row, because the
      // driver reports its end through a pointer to the local counter.
      tulp_bus_stop(bus);
      EXPECT_EQ(tulp_bus_destroy(bus), 0);
      EXPECT_EQ(destroyed, 1);
    }
  }
}

TEST(BusConfig, CodesAndTheLoopGateConfiguration) {
  mem_pair p;
  auto* s = tulp_protocol_create_encrypt_simple(TULP_SCRAMBLE_KEY_WORD);
  // Codes end at 0x7F because bit 0x80 marks an error reply: a request with 0x2C is refused with
  // 0xAC.
  EXPECT_EQ(tulp_bus_recv(p.b, 128, echo_handler, nullptr), TULP_BUS_E_RECV_CODE);
  EXPECT_EQ(tulp_bus_recv(p.b, 0x28, echo_handler, nullptr), 0);
  // A refused set leaves the scrambler with the caller, which is why s can be given again for 0x29
  // on the next line.
  EXPECT_EQ(tulp_bus_protocol_encrypt_set(p.b, 128, s), TULP_BUS_E_CODE);
  EXPECT_EQ(tulp_bus_protocol_encrypt_set(p.b, 0x29, s), 0);
  EXPECT_EQ(tulp_bus_protocol_encrypt_get(p.b, 0x29), s);
  EXPECT_EQ(tulp_bus_protocol_encrypt_get(p.b, 200), nullptr);
  EXPECT_EQ(tulp_bus_send(p.a, 0, 0x80, "x", 1), TULP_BUS_E_CODE);
  EXPECT_TRUE(p.da->frames.empty());
  // While the loops run, handlers and scramblers are fixed: both calls are turned away, and the
  // check after the run finds the scrambler from before still in place.
  p.run([&](tulp_connect*, tulp_connect*) {
    EXPECT_EQ(tulp_bus_recv(p.b, 0x30, echo_handler, nullptr), TULP_BUS_E_IN_USE);
    EXPECT_EQ(tulp_bus_protocol_encrypt_set(p.b, 0x29, nullptr), TULP_BUS_E_IN_USE);
  });
  EXPECT_EQ(tulp_bus_protocol_encrypt_get(p.b, 0x29), s);
}

TEST(BusWire, MessagesAreCutIntoFramesOfAtMostM) {
  struct row {
    uint32_t size;
    std::vector<std::pair<uint8_t, uint32_t>> frames;  // flags, payload length
  };
  // In the flags, 0x01 marks the first fragment, 0x02 the last and 0x04 a request, so 0x07 is a
  // whole request and 0x04 alone a middle part. An empty message still takes one frame, and 65536
  // bytes take two, of 65535 and 1.
  const row rows[] = {
      {0, {{0x07, 0}}},
      {1, {{0x07, 1}}},
      {65535, {{0x07, 65535}}},
      {65536, {{0x05, 65535}, {0x06, 1}}},
      {3 * 65535 + 2, {{0x05, 65535}, {0x04, 65535}, {0x04, 65535}, {0x06, 2}}},
  };
  for (const auto& r : rows) {
    mem_pair p;
    const std::string payload = pattern(r.size);
    ASSERT_EQ(tulp_bus_send(p.a, 0, 0x28, payload.data(), r.size), 0);
    const auto frames = parse_frames(p.da->take());
    ASSERT_EQ(frames.size(), r.frames.size()) << r.size;
    std::string joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].id, TULP_FIRST_TRANSACTION_ID + i);  // a new id per fragment
      EXPECT_EQ(frames[i].code, 0x28);
      EXPECT_EQ(frames[i].flags, r.frames[i].first);
      EXPECT_EQ(frames[i].payload.size(), r.frames[i].second);
      joined += frames[i].payload;
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(BusWire, OwnedPayloadsAreFramedInPlaceAndArriveWhole) {
  // The 100 bytes travel as seven frames, six of 16 and one of 4, and the odd chunk sizes below
  // cut across the frame borders.
  mem_pair p(16);
  ASSERT_EQ(tulp_bus_recv(p.b, 0x28, echo_handler, nullptr), 0);
  const std::string text = pattern(100);
  dearray_t owned;
  ASSERT_EQ(dearray_alloc(&owned, 200, 0), 0);  // no head room: moved for the first header
  dearray_append(&owned, text.data(), 100);
  pending q(256);
  p.run([&](tulp_connect* ca, tulp_connect* cb) {
    ASSERT_EQ(tulp_bus_query_noblock_ex(p.a, 0, 0x28, &owned, &q.record), 0);
    p.a_to_b(cb, 5);
    p.b_to_a(ca, 3);
    // A wait of 0 only looks at the record: the reply was already handled on this thread by
    // b_to_a.
    EXPECT_EQ(tulp_event_wait(&q.record, 0), 1);
  });
  // The query does not take the buffer over, so the caller still releases it. The reply is
  // compared with text because framing in place may have changed the buffer.
  dearray_release(&owned);
  EXPECT_EQ(q.record.result, 0);
  EXPECT_EQ(q.reply(), text);
}

TEST(BusQuery, RepliesFindTheirQueryInAnyCutOfTheStream) {
  // Chunks of 1 split every header and field, while SIZE_MAX hands over each frame uncut. With m
  // at 8, the 300-byte message becomes 38 frames, the last holding 4 bytes.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{13}, SIZE_MAX}) {
    for (uint16_t m : {uint16_t{8}, uint16_t{40}, uint16_t{65535}}) {
      mem_pair p(m);
      ASSERT_EQ(tulp_bus_recv(p.b, 0x28, echo_handler, nullptr), 0);
      const std::string a = pattern(300, 1), b = pattern(0, 2), c = pattern(41, 3);
      // Three queries with one code are open together, so only the transaction id can tell their
      // replies apart; the empty one must finish too.
      pending qa(1024), qb(1024), qc(1024);
      p.run([&](tulp_connect* ca, tulp_connect* cb) {
        ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, a.data(), 300, &qa.record), 0);
        ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, b.data(), 0, &qb.record), 0);
        ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, c.data(), 41, &qc.record), 0);
        p.a_to_b(cb, chunk);
        p.b_to_a(ca, chunk);
      });
      EXPECT_TRUE(qa.record.done && qb.record.done && qc.record.done) << chunk << " " << m;
      EXPECT_EQ(qa.reply(), a);
      EXPECT_EQ(qb.reply(), b);
      EXPECT_EQ(qc.reply(), c);
      // A finished record has left the pending list.
      EXPECT_EQ(qa.record.list, nullptr);
    }
  }
}

TEST(BusQuery, NoHandlerAnswersErrorOneWithTheRequestsIdAndCode) {
  mem_pair p;
  pending q(16);
  p.run([&](tulp_connect* ca, tulp_connect* cb) {
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x2C, "ab", 2, &q.record), 0);
    p.a_to_b(cb);
    const std::string reply = p.db->take();
    const auto frames = parse_frames(reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, TULP_FIRST_TRANSACTION_ID);
    EXPECT_EQ(frames[0].code, 0xAC);
    // First and last at once, without the request bit 0x04: a reply in one frame.
    EXPECT_EQ(frames[0].flags, 0x03);
    // An error reply starts with its code as four bytes, lowest first, here 1.
    EXPECT_EQ(frames[0].payload, std::string("\x01\0\0\0", 4));
    // take() emptied the driver, so the reply has to be handed on by the test itself.
    tulp_test::feed(ca, reply);
  });
  EXPECT_EQ(q.record.done, 1u);
  EXPECT_EQ(q.record.result, 1);
  // The error code goes to the result and is not counted as reply data.
  EXPECT_EQ(q.length, 0u);
}

// Answers with an error and a text longer than one fragment.
void error_text_handler(void*, tulp_connect* c, const void*, uint32_t) {
  tulp_connect_response(c, 10, "the card is not open", 20);
}

TEST(BusQuery, ErrorRepliesCarryTheCodeInEveryFragment) {
  // Of the 12 bytes in a fragment the repeated error code takes four, which leaves eight for text.
  mem_pair p(12);
  ASSERT_EQ(tulp_bus_recv(p.b, 0x28, error_text_handler, nullptr), 0);
  pending q(64);
  p.run([&](tulp_connect* ca, tulp_connect* cb) {
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, nullptr, 0, &q.record), 0);
    p.a_to_b(cb);
    const std::string reply = p.db->take();
    const auto frames = parse_frames(reply);
    ASSERT_EQ(frames.size(), 3u);  // 8 + 8 + 4 text bytes
    for (const auto& f : frames) {
      EXPECT_EQ(f.code, 0xA8);
      EXPECT_EQ(f.payload.substr(0, 4), std::string("\x0a\0\0\0", 4));
      EXPECT_LE(f.payload.size(), 12u);
    }
    EXPECT_EQ(frames[0].flags, 0x01);
    EXPECT_EQ(frames[1].flags, 0x00);
    EXPECT_EQ(frames[2].flags, 0x02);
    tulp_test::feed(ca, reply);
  });
  EXPECT_EQ(q.record.result, 10);
  // The code in front of each fragment is stripped before collecting, so the 20 text bytes join
  // without gaps.
  EXPECT_EQ(q.reply(), "the card is not open");
}

std::string big_reply = pattern(300);
void big_reply_handler(void*, tulp_connect* c, const void*, uint32_t) {
  tulp_connect_response(c, 0, big_reply.data(), static_cast<uint32_t>(big_reply.size()));
}
void empty_reply_handler(void*, tulp_connect* c, const void*, uint32_t) {
  tulp_connect_response(c, 0, nullptr, 0);
}

TEST(BusQuery, ReplyLongerThanTheBufferKeepsItsBeginningAndGives57) {
  struct row {
    tulp_bus_handler handler;
    uint32_t capacity;
    int32_t result;
    uint32_t length;
  };
  // The 300 bytes come as three fragments of 100. With room for 256, the third is cut after 56
  // bytes and the query ends with the size error; exactly 300 fits, and an empty reply needs no
  // room at all.
  const row rows[] = {
      {big_reply_handler, 256, TULP_BUS_E_REPLY_SIZE, 256},
      {big_reply_handler, 300, 0, 300},
      {big_reply_handler, 0, TULP_BUS_E_REPLY_SIZE, 0},
      {empty_reply_handler, 0, 0, 0},
  };
  for (const auto& r : rows) {
    mem_pair p(100);
    ASSERT_EQ(tulp_bus_recv(p.b, 0x28, r.handler, nullptr), 0);
    pending q(r.capacity);
    p.run([&](tulp_connect* ca, tulp_connect* cb) {
      ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, nullptr, 0, &q.record), 0);
      p.a_to_b(cb);
      p.b_to_a(ca);
    });
    EXPECT_EQ(q.record.done, 1u);
    EXPECT_EQ(q.record.result, r.result) << r.capacity;
    EXPECT_EQ(q.length, r.length);
    EXPECT_EQ(q.reply(), big_reply.substr(0, r.length));
  }
}

TEST(BusQuery, LateAndUnknownRepliesAreDroppedAndDuplicateIdsServedOldestFirst) {
  mem_pair p;
  ASSERT_EQ(tulp_bus_recv(p.b, 0x28, echo_handler, nullptr), 0);
  p.run([&](tulp_connect* ca, tulp_connect* cb) {
    {
      pending late(16);
      ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, "old", 3, &late.record), 0);
      // The request was sent but not yet delivered, so its reply comes back only after the record
      // is gone.
      EXPECT_EQ(tulp_event_wait(&late.record, 5), 0);  // nothing moves the bytes: time-out
    }  // unlinked here
    p.a_to_b(cb);  // the late reply is now on its way
    pending next(16);
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, "new", 3, &next.record), 0);
    p.a_to_b(cb);
    p.b_to_a(ca);  // "old" finds no record; "new" finds its own
    EXPECT_EQ(next.record.done, 1u);
    EXPECT_EQ(next.reply(), "new");

    pending older(16), newer(16);
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, "one", 3, &older.record), 0);
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, "two", 3, &newer.record), 0);
    newer.record.id = older.record.id;  // single thread: nothing else reads the list now
    // Throws both real requests away, so that the only replies are the two made by hand below.
    p.da->take();
    // Both records match the id now and the one queued first wins. Once done it leaves the list,
    // so the same id then reaches the newer one.
    tulp_test::feed(ca, frame_bytes(older.record.id, 0x28, 0x03, "first"));
    EXPECT_EQ(older.reply(), "first");
    EXPECT_EQ(newer.record.done, 0u);
    tulp_test::feed(ca, frame_bytes(older.record.id, 0x28, 0x03, "second"));
    EXPECT_EQ(newer.reply(), "second");
  });
}

// Three feedback frames, then the echo.
void feedback_handler(void*, tulp_connect* c, const void* payload, uint32_t length) {
  if (!tulp_connect_fc_merge(c, &payload, &length)) return;
  // Feedback has to go out before the response, since the response closes the query at the other
  // end.
  for (const char* step : {"1/3", "2/3", "3/3"}) tulp_connect_feedback(c, step, 3);
  tulp_connect_response(c, 0, payload, length);
}

struct feedback_log {
  std::vector<std::string> payloads;
  std::vector<int32_t> errors;
  // The ctx is the feedback_ctx given to pending. Payload and error are kept in step, one entry of
  // each per call.
  static int32_t cb(void* ctx, tulp_bus_ctrlword* ctrl, int32_t error, const void* data,
                    uint32_t n) {
    auto* self = static_cast<feedback_log*>(ctx);
    EXPECT_TRUE(ctrl->flags & TULP_BUS_FLAG_FEEDBACK);
    self->payloads.emplace_back(static_cast<const char*>(data), n);
    self->errors.push_back(error);
    return 0;
  }
};

TEST(BusQuery, FeedbackReachesItsCallbackAndLeavesTheQueryOpen) {
  mem_pair p;
  ASSERT_EQ(tulp_bus_recv(p.b, 0x28, feedback_handler, nullptr), 0);
  feedback_log fb;
  pending q(16, feedback_log::cb, &fb);
  p.run([&](tulp_connect* ca, tulp_connect* cb) {
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, "go", 2, &q.record), 0);
    p.a_to_b(cb);
    auto frames = p.db->frames;
    ASSERT_EQ(frames.size(), 4u);
    // 0x0B is the feedback bit 0x08 on top of first and last, 0x03.
    EXPECT_EQ(parse_frames(frames[0])[0].flags, 0x0B);
    // Puts the start 100 seconds back; the feedback frame fed next must restart the clock, so
    // under a second has passed afterwards.
    q.record.start_ms = tulp::clock::now_ms() - 100000;  // as if it had waited a long time
    tulp_test::feed(ca, p.db->frames[0]);
    EXPECT_EQ(q.record.done, 0u);
    EXPECT_LT(tulp::clock::elapsed_ms(q.record.start_ms), 1000u);  // the full limit again
    // The first frame was fed by hand; left in the driver it would be delivered again and "1/3"
    // logged twice.
    p.db->frames.erase(p.db->frames.begin());
    p.b_to_a(ca);
  });
  EXPECT_EQ(fb.payloads, (std::vector<std::string>{"1/3", "2/3", "3/3"}));
  EXPECT_EQ(fb.errors, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(q.record.done, 1u);
  EXPECT_EQ(q.reply(), "go");
}

// Keeps the request record and answers after the handler has returned.
struct deferred {
  tulp_protocol_request record{};
  bool held = false;
  static void handler(void* user, tulp_connect* c, const void*, uint32_t) {
    auto* self = static_cast<deferred*>(user);
    // Takes only the first request. The record lives in the connection and is reused by the next
    // request, so answering later needs this copy; held stays false if copying fails.
    if (!self->held) self->held = tulp_protocol_request_copy(&self->record, &c->request) == 0;
  }
};

TEST(BusReply, ACopiedRecordIsAnsweredFromTheBusLater) {
  mem_pair p;
  deferred d;
  ASSERT_EQ(tulp_bus_recv(p.b, 0x29, deferred::handler, &d), 0);
  // Each bus gets its own scrambler, made from the same key word so that one end can undo what the
  // other did.
  for (auto* bus : {p.a, p.b}) {
    ASSERT_EQ(tulp_bus_protocol_encrypt_set(bus, 0x29, tulp_protocol_create_encrypt_simple(
                                                           TULP_SCRAMBLE_KEY_WORD)),
              0);
  }
  feedback_log fb;
  pending q(64, feedback_log::cb, &fb);
  p.run([&](tulp_connect* ca, tulp_connect* cb) {
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x29, "plain text", 10, &q.record), 0);
    // The text must not be readable on the wire, while the replies checked at the end arrive in
    // plain form.
    EXPECT_EQ(parse_frames(p.da->frames[0])[0].payload.find("plain"), std::string::npos);
    p.a_to_b(cb);
    ASSERT_TRUE(d.held);
    // Another request comes in before the answer: the copy keeps the first one's header.
    ASSERT_EQ(tulp_bus_send(p.a, 0, 0x29, "other", 5), 0);
    p.a_to_b(cb);
    EXPECT_EQ(tulp_bus_feedback(p.b, &d.record, "half", 4), 0);
    EXPECT_EQ(tulp_bus_response(p.b, &d.record, 0, "plain answer", 12), 0);
    p.b_to_a(ca);
  });
  // Releases the copy only after the feedback and the response have both used its header.
  tulp_protocol_request_release(&d.record);
  EXPECT_EQ(fb.payloads, std::vector<std::string>{"half"});
  EXPECT_EQ(q.record.result, 0);
  EXPECT_EQ(q.reply(), "plain answer");
}

// A scrambler whose decoding always fails.
int32_t failing_convert(tulp_protocol_encrypt_basic*, dearray_t*, tulp_protocol_request*) {
  return 1;
}

TEST(BusReply, ARequestThatDoesNotUnscrambleIsAnsweredWithThree) {
  mem_pair p;
  ASSERT_EQ(tulp_bus_recv(p.b, 0x29, echo_handler, nullptr), 0);
  auto* s = tulp_protocol_create_encrypt_simple(TULP_SCRAMBLE_KEY_WORD);
  // Static because the scrambler keeps pointing at this table: a plain local declared after p
  // would be gone before p is torn down.
  static tulp_protocol_encrypt_ops broken;
  // Copies the whole table first, so that decode is the only operation that differs.
  broken = *s->ops;
  broken.decode = failing_convert;
  s->ops = &broken;
  ASSERT_EQ(tulp_bus_protocol_encrypt_set(p.b, 0x29, s), 0);
  pending q(16);
  p.run([&](tulp_connect* ca, tulp_connect* cb) {
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x29, "x", 1, &q.record), 0);
    p.a_to_b(cb);
    p.b_to_a(ca);
  });
  EXPECT_EQ(q.record.result, TULP_BUS_E_UNSCRAMBLE);
}

TEST(BusMerge, BrokenFragmentSequencesAreKeptOutOrAnswered56) {
  struct row {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> frames;  // flags, payload
    std::vector<std::string> delivered;
    size_t errors56;
  };
  // Only a last fragment can draw error 56; a lone middle one is dropped without an answer. A new
  // first fragment discards what was collected, so "xx" disappears. Against the limit of 20, 10 +
  // 10 still fits and one more byte makes 21, which fails; the message after that is delivered as
  // usual.
  const row rows[] = {
      {"whole", {{0x07, "abc"}}, {"abc"}, 0},
      {"three parts", {{0x05, "ab"}, {0x04, "cd"}, {0x06, "e"}}, {"abcde"}, 0},
      {"lone middle", {{0x04, "zz"}}, {}, 0},
      {"last without first", {{0x06, "zz"}}, {}, 1},
      {"restart on first", {{0x05, "xx"}, {0x05, "ab"}, {0x06, "c"}}, {"abc"}, 0},
      {"over the limit", {{0x05, "0123456789"}, {0x04, "0123456789"}, {0x06, "x"}}, {}, 1},
      {"next message after", {{0x05, "0123456789"}, {0x06, "0123456789x"}, {0x07, "ok"}}, {"ok"}, 1},
  };
  for (const auto& r : rows) {
    mem_pair p(10, 20);
    std::vector<std::string> got;
    ASSERT_EQ(tulp_bus_recv(
                  p.b, 0x28,
                  [](void* user, tulp_connect* c, const void* payload, uint32_t n) {
                    if (tulp_connect_fc_merge(c, &payload, &n))
                      static_cast<std::vector<std::string>*>(user)->emplace_back(
                          static_cast<const char*>(payload), n);
                  },
                  &got),
              0);
    p.run([&](tulp_connect*, tulp_connect* cb) {
      std::string stream;
      uint64_t id = 100;
      for (const auto& [flags, payload] : r.frames) stream += frame_bytes(id++, 0x28, flags, payload);
      tulp_test::feed(cb, stream);
    });
    EXPECT_EQ(got, r.delivered) << r.name;
    size_t errors = 0;
    // The handler sends nothing itself, so each frame found here is an error made by the bus.
    for (const auto& f : parse_frames(p.db->take())) {
      EXPECT_EQ(f.code, 0xA8);
      EXPECT_EQ(f.payload, std::string("\x38\0\0\0", 4));
      // The answer carries the id of the failing last fragment. For three frames that is 100 + 3 -
      // 1 = 102; in the last row a good message follows, so it is 101.
      EXPECT_EQ(f.id, 100 + r.frames.size() - 1 - (std::string(r.name) == "next message after"));
      ++errors;
    }
    EXPECT_EQ(errors, r.errors56) << r.name;
  }
}

struct counting_user : tulp_connect_user_data_basic {
  int resets = 0, timeouts = 0;
  void reset(tulp_connect*) override { ++resets; }
  void timeout(tulp_connect*) override { ++timeouts; }
};

TEST(BusReceive, ClearAndResetStartAgainAtAFrameBoundary) {
  mem_pair p;
  ASSERT_EQ(tulp_bus_recv(p.b, 0x28, echo_handler, nullptr), 0);
  counting_user user;
  log_capture log;
  p.run(
      [&](tulp_connect*, tulp_connect* cb) {
        // Half a frame, then the connection is cleared: the rest of the stream is whole.
        const std::string f = frame_bytes(1, 0x28, 0x07, "abc");
        tulp_test::feed(cb, f.substr(0, 7));
        // Set by hand to stand for an overflow; input is then ignored until the clear, which also
        // forgets the 7 bytes of the half frame.
        cb->error = TULP_BUS_E_RX_OVERFLOW;
        tulp_test::feed(cb, "dropped while in error");
        tulp_connect_clear(cb);
        EXPECT_EQ(cb->error, 0);
        tulp_test::feed(cb, frame_bytes(2, 0x28, 0x05, "ab"));
        tulp_connect_reset(cb);  // the peer went away mid-message
        // The reset dropped the waiting "ab", so "c" is a last fragment without a first, while the
        // whole frame behind it is served normally.
        tulp_test::feed(cb, frame_bytes(3, 0x28, 0x06, "c") + f);
      },
      nullptr, &user);
  // The clear and the reset together give one call.
  EXPECT_EQ(user.resets, 1);
  EXPECT_NE(log.text.find("[ERROR] "), std::string::npos);
  EXPECT_NE(log.text.find("Clear error!"), std::string::npos);
  const auto frames = parse_frames(p.db->take());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].code, 0xA8);  // the last fragment lost its first to the reset: 56
  EXPECT_EQ(frames[1].payload, "abc");
}

TEST(BusReceive, MalformedFramesAreLoggedOrIgnored) {
  mem_pair p;
  log_capture log;
  pending q(16);
  p.run([&](tulp_connect* ca, tulp_connect*) {
    ASSERT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, "x", 1, &q.record), 0);
    // An error reply too short for its code is dropped with a log line.
    tulp_test::feed(ca, frame_bytes(q.record.id, 0xA8, 0x03, "abc"));
    // Three bytes cannot hold the four-byte code, so the query stays open instead of ending with a
    // made-up result.
    EXPECT_EQ(q.record.done, 0u);
  });
  EXPECT_NE(log.text.find("response decode err(3)"), std::string::npos);
}

TEST(BusSend, DriverErrorsEndTheMessageAndPassThrough) {
  // With m at 8 the 40 bytes would take five frames; the driver's own error value 10 comes back
  // unchanged from both calls.
  mem_pair p(8);
  p.da->send_result = 10;
  const std::string big = pattern(40);
  EXPECT_EQ(tulp_bus_send(p.a, 0, 0x28, big.data(), 40), 10);
  pending q(16);
  EXPECT_EQ(tulp_bus_query_noblock(p.a, 0, 0x28, big.data(), 40, &q.record), 10);
  EXPECT_EQ(q.record.list, nullptr);  // failed before its last fragment: never pending
}

}  // namespace bus_test
}  // namespace
