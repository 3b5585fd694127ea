// Frames, byte arrays and the scrambler, below the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/mem_link.h"
#include "support/tulp_test_util.h"
#include "tulp/protocol.h"

namespace {
namespace protocol_test {

using tulp_test::frame_bytes;

// Protocol objects are destroyed through their own function table, so a plain delete must not be
// used on them.
struct protocol_deleter {
  void operator()(tulp_protocol_transfer_basic* p) const { p->ops->destroy(p); }
};
using protocol_ptr = std::unique_ptr<tulp_protocol_transfer_basic, protocol_deleter>;

// Creating and initialising are separate steps; a protocol gets its size limit from init before a
// test uses it.
protocol_ptr make_protocol(uint16_t m = 65535) {
  protocol_ptr p(tulp_protocol_create_modbus_user());
  EXPECT_EQ(p->ops->init(p.get(), m), 0);
  return p;
}

// Copies only the visible window from data onwards. Head room in front of it does not show up in
// comparisons.
std::string bytes_of(const dearray_t& a) {
  return std::string(reinterpret_cast<const char*>(a.data), a.length);
}

// A request record as a driver prepares it, after `request_decode` of `frame`.
struct decoded_request {
  tulp_protocol_request record{};
  std::string frame;
  dearray_t view{};
  decoded_request(tulp_protocol_transfer_basic* p, const std::string& f) : frame(f) {
    // The record starts with the four socket bytes, and request_decode appends the 12-byte header
    // behind them. The order matters because the reply later takes the header off the end and
    // leaves the socket.
    dearray_alloc(&record.data, 256, 0);
    const uint32_t socket = 9;
    dearray_append(&record.data, &socket, 4);
    auto* d = reinterpret_cast<uint8_t*>(frame.data());
    // The view points into this object's own copy of the frame and has no free function. Copying
    // or moving a decoded_request would leave its pointers aimed at the old object.
    view = {d, d + frame.size(), d, static_cast<uint32_t>(frame.size()), 0, 0, nullptr};
    EXPECT_EQ(p->ops->request_decode(&view, &record), 0);
  }
  ~decoded_request() { tulp_protocol_request_release(&record); }
};

// The count goes in as the bytes received and comes back as the frame's size once the frame is
// complete. In the last row 26 bytes are available and 22 come back, so the caller knows that
// "next" belongs to the following frame. Incomplete input leaves the count alone: 11 bytes are
// less than a header, and 20 are less than the 22 that a payload of ten needs.
TEST(Frame, IsCompleteReadsOnlyTheLengthField) {
  struct row {
    std::string bytes;
    int32_t complete;
    uint32_t size;
  };
  const row rows[] = {
      {std::string(11, '\0'), 0, 11},
      {frame_bytes(1, 0x28, 7, ""), 1, 12},
      {frame_bytes(1, 0x28, 7, "", 10) + std::string(8, 'x'), 0, 20},
      {frame_bytes(1, 0x28, 7, std::string(10, 'x')), 1, 22},
      {frame_bytes(1, 0x28, 7, std::string(10, 'x')) + "next", 1, 22},
  };
  auto p = make_protocol();
  for (const auto& r : rows) {
    uint32_t avail = static_cast<uint32_t>(r.bytes.size());
    EXPECT_EQ(p->ops->is_complete(reinterpret_cast<const uint8_t*>(r.bytes.data()), &avail),
              r.complete)
        << r.bytes.size();
    EXPECT_EQ(avail, r.size);
  }
}

TEST(Frame, FrameInfoWantsTheLengthTheHeaderAnnounces) {
  auto p = make_protocol();
  const std::string f = frame_bytes(1, 0xA9, 0x0B, "abc");
  tulp_bus_ctrlword ctrl{};
  const auto* d = reinterpret_cast<const uint8_t*>(f.data());
  // The frame is 12 header bytes plus "abc", so 15 is the only length that agrees with its header;
  // 14 is refused.
  EXPECT_EQ(p->ops->get_frame_info(p.get(), d, 15, &ctrl), 1);
  EXPECT_EQ(ctrl.code, 0xA9);
  EXPECT_EQ(ctrl.flags, 0x0B);
  EXPECT_EQ(p->ops->get_frame_info(p.get(), d, 14, &ctrl), 0);
}

TEST(Frame, RequestsOfABorrowedPayloadAreBuiltInTheWorkBufferWithCountedIds) {
  auto p = make_protocol();
  const std::string payload = "hello";
  const tulp_bus_ctrlword ctrl{0x28, 0x07};
  // A fresh borrowed array is needed each round, because encoding points the array at the finished
  // frame instead of the payload.
  for (uint64_t expect : {uint64_t{0x12340000}, uint64_t{0x12340001}}) {
    dearray_t a = dearray_borrow(payload.data(), 5);
    uint64_t id = 0;
    ASSERT_EQ(p->ops->request_encode(p.get(), &a, &ctrl, &id), 0);
    EXPECT_EQ(id, expect);
    EXPECT_EQ(bytes_of(a), frame_bytes(expect, 0x28, 0x07, "hello"));
    EXPECT_EQ(a.borrowed, 0);
    // Without a free function the array does not own the frame, so there is nothing for the caller
    // to release.
    EXPECT_EQ(a.free_fn, nullptr);
  }
  EXPECT_EQ(payload, "hello");

  // An empty payload is still a full request: it yields a bare header and uses up the next id,
  // 0x12340002.
  dearray_t empty = dearray_borrow(nullptr, 0);
  uint64_t id = 0;
  ASSERT_EQ(p->ops->request_encode(p.get(), &empty, &ctrl, &id), 0);
  EXPECT_EQ(bytes_of(empty), frame_bytes(0x12340002, 0x28, 0x07, ""));
}

TEST(Frame, OwnedPayloadsTakeTheHeaderInTheirHeadRoom) {
  auto p = make_protocol();
  const tulp_bus_ctrlword ctrl{0x30, 0x07};
  uint64_t id = 0;

  dearray_t roomy;
  ASSERT_EQ(dearray_alloc(&roomy, 64, 16), 0);
  dearray_append(&roomy, "abc", 3);
  uint8_t* const storage = roomy.alloc_start;
  ASSERT_EQ(p->ops->request_encode(p.get(), &roomy, &ctrl, &id), 0);
  EXPECT_EQ(roomy.alloc_start, storage);
  // The payload began 16 bytes into the storage. Writing the 12-byte header directly in front of
  // it moves data back to offset 4, without a copy.
  EXPECT_EQ(roomy.data, storage + 4);
  EXPECT_EQ(bytes_of(roomy), frame_bytes(id, 0x30, 0x07, "abc"));
  dearray_release(&roomy);

  // Too little head room: moved to (room behind data + 24) bytes at head room 24.
  dearray_t tight;
  // Of 40 bytes, 4 are head room and 36 lie behind data, so the new storage has 36 + 24 = 60
  // bytes. The header then uses 12 of the 24 bytes of head room, which leaves 12.
  ASSERT_EQ(dearray_alloc(&tight, 40, 4), 0);
  dearray_append(&tight, "abc", 3);
  ASSERT_EQ(p->ops->request_encode(p.get(), &tight, &ctrl, &id), 0);
  EXPECT_EQ(tight.alloc_end - tight.alloc_start, 36 + 24);
  EXPECT_EQ(dearray_head_room(&tight), 12u);
  EXPECT_EQ(bytes_of(tight), frame_bytes(id, 0x30, 0x07, "abc"));
  dearray_release(&tight);

  // Not growable and no room: refused rather than written before the storage.
  dearray_t fixed;
  ASSERT_EQ(dearray_alloc(&fixed, 40, 4), 0);
  fixed.growable = 0;
  // The refused array still owns its storage, so it is released here as after a success.
  EXPECT_NE(p->ops->request_encode(p.get(), &fixed, &ctrl, &id), 0);
  dearray_release(&fixed);
}

// One request may be answered several times. Each reply takes id and code from the stored header
// but flags from its own argument, so the request's 0x07 does not return. An error sets the top
// bit of the code, 0x28 to 0xA8, and puts the error number in four bytes before the payload.
TEST(Frame, RepliesRepeatTheLastRequestHeaderWithTheErrorBitOnErrors) {
  auto p = make_protocol();
  decoded_request req(p.get(), frame_bytes(0xABCDEF, 0x28, 0x07, "in"));
  EXPECT_EQ(req.record.code, 0x28);
  EXPECT_EQ(req.record.data.length, 4u + 12u);
  EXPECT_EQ(bytes_of(req.view), "in");

  struct row {
    int32_t error;
    std::string payload;
    std::string frame;
  };
  const std::string err10 = std::string("\x0a\0\0\0", 4);
  const row rows[] = {
      {0, "out", frame_bytes(0xABCDEF, 0x28, 0x03, "out")},
      {10, "hello", frame_bytes(0xABCDEF, 0xA8, 0x03, err10 + "hello")},
      {1, "", frame_bytes(0xABCDEF, 0xA8, 0x03, std::string("\x01\0\0\0", 4))},
  };
  for (const auto& r : rows) {
    tulp_protocol_request copy = req.record;
    // The copy shares its storage with the record. Clearing its free function leaves the record as
    // the only owner, so the storage is freed once.
    copy.data.free_fn = nullptr;
    dearray_t a = dearray_borrow(r.payload.data(), static_cast<uint32_t>(r.payload.size()));
    const uint8_t flags = 0x03;
    ASSERT_EQ(p->ops->response_encode(p.get(), &a, &flags, r.error, &copy), 0);
    EXPECT_EQ(tulp_test::hex(bytes_of(a)), tulp_test::hex(r.frame)) << r.error;
    // Encoding shortens the copy from 16 to 4 bytes, which leaves only the socket.
    EXPECT_EQ(copy.data.length, 4u);
    EXPECT_EQ(req.record.data.length, 16u);  // the record keeps its header for later replies
  }
}

// With the error bit set, four more bytes are taken off as the error number. The last row has only
// three bytes there, so decoding fails and must leave both the error and the view as they were.
TEST(Frame, ResponseDecodeStripsHeaderAndErrorCode) {
  auto p = make_protocol();
  struct row {
    std::string frame;
    int32_t result;
    int32_t error;
    std::string view;
  };
  const row rows[] = {
      {frame_bytes(5, 0x28, 0x03, "ok"), 0, 0, "ok"},
      {frame_bytes(5, 0xA8, 0x03, std::string("\x0a\0\0\0", 4) + "hello"), 0, 10, "hello"},
      {frame_bytes(5, 0xA8, 0x03, "abc"), 3, -1, "abc"},
  };
  for (const auto& r : rows) {
    std::string f = r.frame;
    auto* d = reinterpret_cast<uint8_t*>(f.data());
    dearray_t view{d, d + f.size(), d, static_cast<uint32_t>(f.size()), 0, 0, nullptr};
    uint64_t id = 0;
    // Starting at -1 tells an error that was never written from the 0 that a good reply stores.
    int32_t error = -1;
    EXPECT_EQ(p->ops->response_decode(&view, &id, &error), r.result);
    EXPECT_EQ(error, r.error);
    if (r.result == 0) {
      EXPECT_EQ(id, 5u);
      EXPECT_EQ(bytes_of(view), r.view);
    } else {
      EXPECT_EQ(view.length, f.size());  // nothing else changes
    }
  }
}

// Appending to borrowed bytes must not write into the caller's text, so the content moves to
// storage of its own first.
TEST(ByteArray, AppendCopiesBorrowedContentIntoOwnedStorage) {
  const char text[] = "abcdef";
  dearray_t a = dearray_borrow(text, 3);
  ASSERT_EQ(dearray_append(&a, "XY", 2), 0);
  EXPECT_EQ(bytes_of(a), "abcXY");
  EXPECT_EQ(a.borrowed, 0);
  EXPECT_EQ(a.free_fn, dearray_free);
  EXPECT_EQ(a.alloc_end - a.alloc_start, 20);  // max(2 * 5 + 0, 20)
  EXPECT_STREQ(text, "abcdef");
  // Grows by doubling at the same head room.
  dearray_t b;
  ASSERT_EQ(dearray_alloc(&b, 20, 8), 0);
  const std::string big(30, 'z');
  // Only 12 of the 20 bytes lie behind the head room, so 30 bytes force a reallocation to 2 * 30 +
  // 8 = 68.
  ASSERT_EQ(dearray_append(&b, big.data(), 30), 0);
  EXPECT_EQ(b.alloc_end - b.alloc_start, 2 * 30 + 8);
  EXPECT_EQ(dearray_head_room(&b), 8u);
  dearray_release(&a);
  dearray_release(&b);
  // A null pointer gives an empty array whatever length is passed.
  dearray_t n = dearray_borrow(nullptr, 99);
  EXPECT_EQ(n.length, 0u);
}

TEST(Scrambler, TwiceRestoresAndTheCounterRepeatsEvery128Bytes) {
  auto* s = tulp_protocol_create_encrypt_simple(TULP_SCRAMBLE_KEY_WORD);
  ASSERT_EQ(s->ops->init(s, 65535), 0);
  // With equal input bytes the output can differ only by position. The 130 bytes reach two past
  // the repeat at 128, which is why positions 0 and 1 have partners to compare with.
  std::string plain(130, '\0');
  dearray_t a;
  ASSERT_EQ(dearray_alloc(&a, 200, 24), 0);
  dearray_append(&a, plain.data(), 130);
  uint8_t* const storage = a.data;
  ASSERT_EQ(s->ops->encode(s, &a, nullptr), 0);
  EXPECT_EQ(a.data, storage);  // in place
  const std::string once = bytes_of(a);
  EXPECT_NE(once, plain);
  EXPECT_EQ(once[0], once[128]);
  EXPECT_EQ(once[1], once[129]);
  ASSERT_EQ(s->ops->decode(s, &a, nullptr), 0);
  EXPECT_EQ(bytes_of(a), plain);
  dearray_release(&a);
  s->ops->destroy(s);
}

TEST(Scrambler, BorrowedPayloadsGoToTheWorkBufferOrTheirOwnStorage) {
  auto* s = tulp_protocol_create_encrypt_simple(0x01020304);
  ASSERT_EQ(s->ops->init(s, 100), 0);
  auto* clone = s->ops->clone(s);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(static_cast<tulp_protocol_encrypt_simple*>(clone)->key, 0x01020304u);
  // The limit of 100 given to init becomes a work buffer of 200 bytes in the clone as well.
  EXPECT_EQ(static_cast<tulp_protocol_encrypt_simple*>(clone)->work_size, 200u);

  // The 50 bytes fit into the work buffer behind its head room of 24; the 300 bytes do not and get
  // allocated storage.
  const std::string small(50, 'a'), large(300, 'b');
  dearray_t a = dearray_borrow(small.data(), 50);
  ASSERT_EQ(s->ops->encode(s, &a, nullptr), 0);
  EXPECT_EQ(a.borrowed, 0);
  EXPECT_EQ(a.growable, 1);
  EXPECT_EQ(a.free_fn, nullptr);
  EXPECT_EQ(dearray_head_room(&a), 24u);
  // The clone has the same key, so it can undo what the first object scrambled.
  ASSERT_EQ(clone->ops->decode(clone, &a, nullptr), 0);
  EXPECT_EQ(bytes_of(a), small);

  dearray_t b = dearray_borrow(large.data(), 300);
  ASSERT_EQ(s->ops->encode(s, &b, nullptr), 0);
  EXPECT_EQ(b.free_fn, dearray_free);
  EXPECT_EQ(b.alloc_end - b.alloc_start, 2 * 300 + 24);
  ASSERT_EQ(clone->ops->decode(clone, &b, nullptr), 0);
  EXPECT_EQ(bytes_of(b), large);
  // Only this array has a free function; the small one lives in a work buffer that goes away with
  // its protocol object.
  dearray_release(&b);
  EXPECT_EQ(small, std::string(50, 'a'));
  EXPECT_EQ(large, std::string(300, 'b'));
  clone->ops->destroy(clone);
  s->ops->destroy(s);
}

}  // namespace protocol_test
}  // namespace
