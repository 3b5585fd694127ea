// The mailbox exchange on rings in plain memory, with the test standing in for
// the card: answers are placed in the answer ring before or instead of a card.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ravn/api_status.h"
#include "ravn/pci_mailbox.h"

namespace {
namespace mailbox_ring_test {

// One request ring and one answer ring, each area allocated on its own so
// that a copy past a slot is caught by the address sanitizer.
struct rings {
  // A ring has mask + 1 slots of unit bytes, so the defaults give a single slot of 64 bytes. start
  // is loaded into all four indices, which lets a test begin just below the 32-bit wrap.
  explicit rings(uint32_t unit = 64, uint32_t mask = 0, uint32_t start = 0)
      : req_area((mask + 1) * size_t{unit}), ans_area((mask + 1) * size_t{unit}) {
    // Element 0 is the read index and element 1 the write index. Both run freely and are masked
    // only when a slot is addressed: equal values mean empty, and a difference of mask + 1 means
    // full.
    req_index[0] = req_index[1] = start;
    ans_index[0] = ans_index[1] = start;
    // The descriptors hold pointers to this object's own index arrays and areas, so the object has
    // to stay where it is while m is in use.
    const mail_ring rq{req_index, req_area.data(), mask, unit};
    const mail_ring an{ans_index, ans_area.data(), mask, unit};
    // No lock is handed over, which is why the tests exchange through the nolock form.
    mailbox_init(m.get(), nullptr, nullptr, &rq, &an, &doorbell, 0);
  }

  // A request carries the low 16 bits of the write index as its sequence number. Ask before the
  // query: once the request is written the index has moved on, and an answer with the newer number
  // would not match.
  uint32_t next_seq() const { return req_index[1] & 0xFFFF; }

  // The card's answer, placed at the answer ring's write index.
  void answer(uint16_t seq, uint32_t result, const std::vector<uint8_t> &data = {},
              uint32_t length = UINT32_MAX) {
    const mail_ring &an = m->answer;
    // The index is masked first and then scaled in size_t. With mask 3 and unit 64, index 5 falls
    // on slot 1, at byte 64.
    uint8_t *s = an.entries + size_t(ans_index[1] & an.mask) * an.unit;
    MAIL_ENTRY_HEADER h{};
    // A fixed command that the queries do not compare with their own: they accept this answer
    // whatever they sent, and the sequence number alone pairs the two.
    h.cmd = 99;
    h.seq = seq;
    // UINT32_MAX stands for the real size of data. Another value is written as it is and no
    // payload is copied, so a test can claim 1000 bytes without having them.
    h.length = length == UINT32_MAX ? static_cast<uint32_t>(data.size()) : length;
    h.result = result;
    std::memcpy(s, &h, sizeof h);
    if (!data.empty() && length == UINT32_MAX)
      std::memcpy(s + sizeof h, data.data(), data.size());
    // Moved last, when header and payload are in place, because this step is what makes the entry
    // visible to the reader.
    ++ans_index[1];
  }

  // The card taking the oldest request.
  MAIL_ENTRY_HEADER take_request(std::vector<uint8_t> *payload = nullptr) {
    const mail_ring &rq = m->request;
    // Needs a waiting request; the read index is not compared with the write index here.
    const uint8_t *s = rq.entries + size_t(req_index[0] & rq.mask) * rq.unit;
    MAIL_ENTRY_HEADER h;
    std::memcpy(&h, s, sizeof h);
    if (payload)
      payload->assign(s + sizeof h, s + sizeof h + h.length);
    // Frees the slot. On a one-slot ring the next query would otherwise find no room and end with
    // PCI_ERR_QUEUE_FULL.
    ++req_index[0];
    return h;
  }

  // len carries the capacity in and the answer's length out. As the test and the host share one
  // thread, an expected answer has to be in the ring before this call; the short time-out bounds a
  // test where it is not.
  int query(uint16_t cmd, const std::vector<uint8_t> &req, void *ans, uint32_t *len,
            uint32_t timeout_ms = 200) {
    return mailbox_query_nolock_ex(m.get(), cmd, req.data(), static_cast<uint32_t>(req.size()),
                                   ans, len, timeout_ms, nullptr, nullptr);
  }

  // Used after refused answers as well as good ones: an entry left behind would be met by the next
  // exchange.
  bool answer_ring_empty() const { return ans_index[0] == ans_index[1]; }

  uint32_t req_index[2] = {}, ans_index[2] = {}, doorbell = 0;
  std::vector<uint8_t> req_area, ans_area;
  std::unique_ptr<mail_module> m = std::make_unique<mail_module>();
};

// For T = 100 and e = 50 the formula gives 100 * ln 51 / ln 101 = 85.19, cut to 85. T = 0 would
// divide by ln 1 = 0, so it needs an answer of its own, which is 0.
TEST(MailboxProgress, CurveTable) {
  struct row {
    uint32_t timeout, elapsed, step;
  };
  // trunc(T * ln(e + 1) / ln(T + 1)): fast at first, T at the time-out.
  const row rows[] = {
      {600000, 0, 0},         {600000, 1, 31258},   {600000, 1000, 311563},
      {600000, 600000, 600000}, {20000, 1, 1399},   {20000, 40, 7499},
      {20000, 10000, 18600},  {20000, 19999, 19999}, {100, 50, 85},
      {1, 0, 0},              {0, 0, 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(mailbox_progress_step(r.timeout, r.elapsed), r.step)
        << "T=" << r.timeout << " e=" << r.elapsed;
}

TEST(MailboxExchange, WritesHeaderPayloadAndDoorbell) {
  rings r(64);
  // Bytes the host must leave alone.
  std::memset(r.req_area.data(), 0xEE, r.req_area.size());
  r.answer(static_cast<uint16_t>(r.next_seq()), 0);
  const std::vector<uint8_t> req = {1, 2, 3, 4, 5};
  EXPECT_EQ(r.query(MAIL_CMD_SLAVE_STATE, req, nullptr, nullptr), 0);
  EXPECT_EQ(r.doorbell, 1u);
  // Fields are read at raw byte offsets and not through MAIL_ENTRY_HEADER, so the test pins the
  // layout itself: command at 2, sequence at 4, length at 8, payload from 16.
  const uint8_t *s = r.req_area.data();
  uint16_t cmd, seq;
  uint32_t len;
  std::memcpy(&cmd, s + 2, 2);
  std::memcpy(&seq, s + 4, 2);
  std::memcpy(&len, s + 8, 4);
  EXPECT_EQ(cmd, MAIL_CMD_SLAVE_STATE);
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::vector<uint8_t>(s + 16, s + 21), req);
  // Of the 16 header bytes only 2 to 5 and 8 to 11 are written; the others must still hold the
  // 0xEE fill.
  for (int untouched : {0, 1, 6, 7, 12, 13, 14, 15})
    EXPECT_EQ(s[untouched], 0xEE) << "byte " << untouched;
  // The index counts slots, not bytes, so it moves by one whatever the payload size.
  EXPECT_EQ(r.req_index[1], 1u);
}

TEST(MailboxExchange, StaleEntriesAheadOfTheAnswerAreConsumed) {
  rings r(64, 3);
  const uint16_t seq = static_cast<uint16_t>(r.next_seq());
  // With seq 0 the cast turns seq - 1 into 0xFFFF. This entry carries an error and six bytes, so a
  // result or length taken from it by mistake would show below.
  r.answer(static_cast<uint16_t>(seq - 1), 0x8003, {9, 9, 9, 9, 9, 9});
  r.answer(static_cast<uint16_t>(seq + 7), 0, {});
  r.answer(seq, 0x8123, {0xAB, 0xCD});
  uint8_t buf[8] = {};
  uint32_t len = sizeof buf;
  // The card's non-zero result is returned unchanged, and the two payload bytes are still
  // delivered with it.
  EXPECT_EQ(r.query(MAIL_CMD_SLAVE_STATE, {}, buf, &len), 0x8123);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[1], 0xCD);
  EXPECT_TRUE(r.answer_ring_empty());
}

// Eight bytes meet a capacity of four: nothing is copied, not even the part that would fit, and
// the length comes back as 0.
TEST(MailboxExchange, AnswerLargerThanCapacityIsConsumed) {
  rings r;
  r.answer(static_cast<uint16_t>(r.next_seq()), 0, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t buf[4] = {};
  uint32_t len = 4;
  EXPECT_EQ(r.query(MAIL_CMD_SLAVE_ALIAS, {}, buf, &len), PCI_ERR_RECV_BUFF_TOO_SMALL);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(r.answer_ring_empty());

  // The next exchange starts on an empty answer ring.
  r.take_request();
  r.answer(static_cast<uint16_t>(r.next_seq()), 0, {7});
  // The failed query set len to 0, so the capacity has to be given again.
  len = 4;
  EXPECT_EQ(r.query(MAIL_CMD_SLAVE_ALIAS, {}, buf, &len), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(buf[0], 7);
}

TEST(MailboxExchange, CardLengthBeyondTheSlotIsRejected) {
  // The capacity would allow it; the slot cannot hold it.
  rings r(64);
  // A 64-byte slot has room for 64 - 16 = 48 payload bytes, so a claimed 1000 would read past the
  // area although buf could take it.
  r.answer(static_cast<uint16_t>(r.next_seq()), 0, {}, 1000);
  std::vector<uint8_t> buf(4096);
  uint32_t len = 4096;
  EXPECT_EQ(r.query(MAIL_CMD_SLAVE_INFO, {}, buf.data(), &len), PCI_ERR_RECV_BUFF_TOO_SMALL);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(r.answer_ring_empty());

  // Exactly a full slot is fine.
  r.take_request();
  r.answer(static_cast<uint16_t>(r.next_seq()), 0, std::vector<uint8_t>(48, 0x5A));
  len = 4096;
  EXPECT_EQ(r.query(MAIL_CMD_SLAVE_INFO, {}, buf.data(), &len), 0);
  EXPECT_EQ(len, 48u);
}

// With no buffer an empty answer passes the card's result through, while a single payload byte
// already counts as too large.
TEST(MailboxExchange, WithoutAnswerBuffer) {
  struct row {
    std::vector<uint8_t> data;
    uint32_t result;
    int expected;
  };
  const row rows[] = {
      {{}, 0, 0},
      {{}, 0x8050, 0x8050},
      {{1}, 0, PCI_ERR_RECV_BUFF_TOO_SMALL},
  };
  for (const row &w : rows) {
    // A fresh pair of rings per row, since the request of the row before still fills the only
    // slot.
    rings r;
    r.answer(static_cast<uint16_t>(r.next_seq()), w.result, w.data);
    EXPECT_EQ(r.query(MAIL_CMD_FILE_CLOSE, {}, nullptr, nullptr), w.expected);
    EXPECT_TRUE(r.answer_ring_empty());
  }
}

TEST(MailboxExchange, NoAnswerTimesOutWithFinalProgress) {
  rings r;
  std::vector<float> seen;
  // A lambda without captures converts to the plain function pointer the callback needs; the
  // vector travels through the user pointer.
  auto record = [](void *user, float f) { static_cast<std::vector<float> *>(user)->push_back(f); };
  uint8_t buf[4];
  uint32_t len = 4;
  EXPECT_EQ(mailbox_query_nolock_ex(r.m.get(), MAIL_CMD_MASTER_STATE, nullptr, 0, buf, &len, 30,
                                    record, &seen),
            PCI_ERR_RECV_TIMEOUT);
  EXPECT_EQ(len, 0u);
  // At least one report during the wait and the closing one, so the loop below has a pair to
  // compare.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), 1.0f);
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    // Exactly 1 is kept for the last report; the values before it may repeat but must not fall.
    EXPECT_LT(seen[i], 1.0f);
    EXPECT_LE(seen[i], seen[i + 1]);
  }
  // The request stays for the card; its late answer is dropped by the next
  // exchange's sequence test.
  EXPECT_EQ(r.req_index[1] - r.req_index[0], 1u);
  r.answer(static_cast<uint16_t>(r.take_request().seq), 0, {1});
  r.answer(static_cast<uint16_t>(r.next_seq()), 0, {2});
  len = 4;
  EXPECT_EQ(r.query(MAIL_CMD_MASTER_STATE, {}, buf, &len), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(buf[0], 2);
}

TEST(MailboxExchange, RequestOfExactlyASlot) {
  rings r(64);
  r.answer(static_cast<uint16_t>(r.next_seq()), 0);
  // 48 payload bytes and the 16 of the header fill the 64-byte slot exactly.
  EXPECT_EQ(r.query(MAIL_CMD_FILE_WRITE, std::vector<uint8_t>(48, 1), nullptr, nullptr), 0);
  // Empties the only slot, so the refusal that follows comes from the size and not from a full
  // ring.
  r.take_request();

  // One byte more can never fit: refused at once, even with a long time-out,
  // and nothing is written.
  uint32_t len = 8;
  uint8_t buf[8];
  // 49 + 16 = 65 bytes exceed the slot. Waiting for room would hold the test for the whole hour of
  // the time-out.
  EXPECT_EQ(r.query(MAIL_CMD_FILE_WRITE, std::vector<uint8_t>(49, 1), buf, &len, 3600000),
            PCI_ERR_QUEUE_FULL);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(r.req_index[1], 1u);
}

TEST(MailboxExchange, FullRingTimesOut) {
  rings r(64, 7);
  // With mask 7 eight requests wait in the ring; the ninth finds no room.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(r.query(MAIL_CMD_SLAVE_COUNT, {}, nullptr, nullptr, 5), PCI_ERR_RECV_TIMEOUT);
  // A timed-out request is not withdrawn, so the eight stay queued until the card takes them.
  EXPECT_EQ(r.req_index[1] - r.req_index[0], 8u);
  uint32_t len = 4;
  uint8_t buf[4];
  // The status tells the two time-outs apart: PCI_ERR_RECV_TIMEOUT means the request was placed
  // but not answered, PCI_ERR_QUEUE_FULL that it was never placed.
  EXPECT_EQ(r.query(MAIL_CMD_SLAVE_COUNT, {}, buf, &len, 20), PCI_ERR_QUEUE_FULL);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(r.req_index[1] - r.req_index[0], 8u);
}

TEST(MailboxExchange, IndicesWrapAt32Bits) {
  // Index 0xFFFFFFFE masked with 3 is slot 2, and the following ones are 3, 0 and 1. The slot
  // order passes the wrap without a jump because the slot count is a power of two.
  rings r(64, 3, 0xFFFFFFFE);
  for (uint8_t i = 0; i < 6; ++i) {
    const uint32_t before = r.req_index[1];
    r.answer(static_cast<uint16_t>(before - 1), 0x8003);  // a stale one every time
    r.answer(static_cast<uint16_t>(before), 0, {i});
    uint8_t buf[4] = {};
    uint32_t len = 4;
    ASSERT_EQ(r.query(MAIL_CMD_SLAVE_STATE, {i}, buf, &len), 0) << int(i);
    EXPECT_EQ(buf[0], i);
    // Also frees the slot: six rounds on four slots would otherwise fill the ring.
    EXPECT_EQ(r.take_request().seq, static_cast<uint16_t>(before));
  }
  // 0xFFFFFFFE plus six requests is 4 modulo 2^32.
  EXPECT_EQ(r.req_index[1], 4u);
  EXPECT_TRUE(r.answer_ring_empty());
}

TEST(MailboxExchange, NullArguments) {
  rings r;
  uint32_t len = 4;
  // Even without a module the length is cleared, so a caller that reads only len sees no data.
  EXPECT_EQ(mailbox_query_nolock_ex(nullptr, 1, nullptr, 0, nullptr, &len, 10, nullptr, nullptr),
            PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(len, 0u);
  // Null data is fine with size 0, as the next call shape shows, but not with a size of 4; the
  // refusal comes before anything is queued.
  EXPECT_EQ(mailbox_query_nolock_ex(r.m.get(), 1, nullptr, 4, nullptr, nullptr, 10, nullptr,
                                    nullptr),
            PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(r.req_index[1], 0u);
  // Without a lock the locked form refuses rather than run unserialised.
  EXPECT_EQ(mailbox_query_ex(r.m.get(), 1, nullptr, 0, nullptr, nullptr, 10, nullptr, nullptr),
            PCI_ECAT_GENERAL_ERROR);
}

TEST(MailboxQueue, PushAndPop) {
  rings r(32, 1);
  // A copy of the descriptor still points at the same indices and slots, so pushes and pops
  // through it show in r.req_index.
  mail_ring ring = r.m->request;
  uint8_t entry[32] = {};
  const uint32_t len = 5;
  // The length sits at byte 8 and the payload at 16, so a whole entry with "hello" is 16 + 5 = 21
  // bytes.
  std::memcpy(entry + 8, &len, 4);
  std::memcpy(entry + 16, "hello", 5);

  EXPECT_EQ(mailbox_queue_push(nullptr, entry, 21), -1);
  // One byte over the 32-byte slot is a bad argument, -1; a full ring gives -2, which a caller may
  // retry after a pop.
  EXPECT_EQ(mailbox_queue_push(&ring, entry, 33), -1);
  EXPECT_EQ(mailbox_queue_push(&ring, entry, 21), 0);
  EXPECT_EQ(mailbox_queue_push(&ring, entry, 32), 0);
  EXPECT_EQ(mailbox_queue_push(&ring, entry, 21), -2);

  uint8_t out[32] = {};
  // A null target is refused before the entry is taken, so the next pop still yields the first
  // one.
  EXPECT_EQ(mailbox_queue_pop(&ring, nullptr), -1);
  EXPECT_EQ(mailbox_queue_pop(&ring, out), 0);
  EXPECT_EQ(std::memcmp(out + 16, "hello", 5), 0);
  EXPECT_EQ(mailbox_queue_pop(&ring, out), 0);
  EXPECT_EQ(mailbox_queue_pop(&ring, out), -1);  // empty

  // A header length that does not fit the slot is refused and left.
  const uint32_t bad = 17;
  std::memcpy(entry + 8, &bad, 4);
  // Push judges only the size it is given and does not look at the length inside the entry; that
  // check belongs to pop.
  EXPECT_EQ(mailbox_queue_push(&ring, entry, 32), 0);
  EXPECT_EQ(mailbox_queue_pop(&ring, out), -1);
  EXPECT_EQ(r.req_index[1] - r.req_index[0], 1u);
}

TEST(MailboxRingDesc, Validation) {
  struct row {
    // In the order index offset, entry offset, unit, mask. For the row that ends at the span,
    // 0x200 + 4 * 0x380 = 0x1000.
    MAIL_RING_DESC desc;
    int expected;
  };
  constexpr uint64_t span = 0x1000;
  // The last two rows guard the arithmetic: in 32 bits a mask of 0xFFFFFFFF plus one becomes 0
  // slots, and 0xFFFFFFF0 + 0x40 becomes 0x30, so both would seem to fit.
  const row rows[] = {
      {{0x100, 0x200, 0x100, 3}, 0},
      {{0x100, 0x200, 0x100, 0}, 0},
      {{0x100, 0x200, 0x380, 3}, 0},                       // ends exactly at the span
      {{0x100, 0x200, 0x384, 3}, PCI_ECAT_GENERAL_ERROR},  // four bytes past it
      {{0x100, 0x200, 15, 0}, PCI_ECAT_GENERAL_ERROR},     // unit below a header
      {{0x100, 0x200, 0x40, 2}, PCI_ECAT_GENERAL_ERROR},   // three slots
      {{0x102, 0x200, 0x40, 0}, PCI_ECAT_GENERAL_ERROR},   // index pair misaligned
      {{0xFFC, 0x200, 0x40, 0}, PCI_ECAT_GENERAL_ERROR},   // index pair past the end
      {{0x100, 0x200, 0x40, 0xFFFFFFFF}, PCI_ECAT_GENERAL_ERROR},
      {{0x100, 0xFFFFFFF0, 0x40, 0}, PCI_ECAT_GENERAL_ERROR},
  };
  std::vector<uint8_t> block(span);
  for (const row &w : rows) {
    std::memcpy(block.data() + MAIL_DESC_HIGH_REQUEST, &w.desc, sizeof w.desc);
    mail_ring ring{};
    EXPECT_EQ(mailbox_ring_from_desc(block.data(), span, MAIL_DESC_HIGH_REQUEST, &ring), w.expected)
        << w.desc.index_offset << " " << w.desc.entry_offset << " " << w.desc.unit << " "
        << w.desc.mask;
    if (w.expected == 0) {
      // Offsets count from the start of the block, not from the place of the descriptor.
      EXPECT_EQ(reinterpret_cast<uint8_t *>(ring.index), block.data() + w.desc.index_offset);
      EXPECT_EQ(ring.entries, block.data() + w.desc.entry_offset);
    }
  }
  mail_ring ring{};
  EXPECT_NE(mailbox_ring_from_desc(block.data(), 0x10, MAIL_DESC_HIGH_REQUEST, &ring), 0);
}

TEST(MailCmdTable, CodesAndRings) {
  // Pins the number, so an added or dropped command shows up here.
  EXPECT_EQ(MAIL_CMD_COUNT, 67u);
  // The pair that is easy to swap.
  EXPECT_EQ(MAIL_CMD_REQUEST_MASTER_STATE, 17);
  EXPECT_EQ(MAIL_CMD_MASTER_REQ_STATE, 50);
  struct row {
    uint16_t code;
    MAIL_RING_CLASS ring;
  };
  const row rows[] = {{MAIL_CMD_FILE_READ, MAIL_RING_ANY},   {MAIL_CMD_BUS_RUN, MAIL_RING_HIGH},
                      {MAIL_CMD_FOE_WRITE, MAIL_RING_LOW},   {MAIL_CMD_DNA_ID, MAIL_RING_BOARD},
                      {MAIL_CMD_TIMEOUT_TRIGGER_OFF, MAIL_RING_HIGH_BOARD},
                      {MAIL_CMD_LAST_ERROR, MAIL_RING_LOW}};
  for (const row &w : rows) {
    // ASSERT because the next line dereferences the result.
    ASSERT_NE(mail_cmd_info(w.code), nullptr);
    EXPECT_EQ(mail_cmd_info(w.code)->ring, w.ring) << w.code;
  }
  // The codes have gaps, so an entry cannot be assumed for a number inside the range.
  for (uint16_t missing : {0, 6, 7, 8, 34, 36, 37, 42, 48, 61, 81, 84, 103})
    EXPECT_EQ(mail_cmd_info(missing), nullptr) << missing;
}

}  // namespace mailbox_ring_test
}  // namespace
