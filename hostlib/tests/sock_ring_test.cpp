// The socket channel's post and get on rings in plain memory, with the test
// standing in for the card.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "ravn/api_sock.h"
#include "ravn/api_status.h"

namespace {
namespace sock_ring_test {

// A copy of one posted entry, which stays valid after its slot is reused.
struct entry {
  SOCK_ENTRY head;
  std::vector<uint8_t> payload;
};

// Host-to-card and card-to-host rings, each area allocated on its own so the
// address sanitizer sees a copy past a slot.
struct sock_rings {
  // The ring has mask + 1 slots of unit bytes, so mask must be a power of two less one. A start
  // near the top of the 32-bit range makes the indices wrap during a test.
  sock_rings(uint32_t unit, uint32_t mask, uint32_t start = 0)
      : to_card_area((mask + 1) * size_t{unit}), to_host_area((mask + 1) * size_t{unit}) {
    // Element 0 counts entries taken and element 1 entries placed. Both run freely and are masked
    // only to find a slot, so equal values mean an empty ring.
    to_card_index[0] = to_card_index[1] = start;
    to_host_index[0] = to_host_index[1] = start;
    const mail_ring to_card{to_card_index, to_card_area.data(), mask, unit};
    const mail_ring to_host{to_host_index, to_host_area.data(), mask, unit};
    // The module works on the locks, indices, areas and doorbell of this object, which must
    // therefore stay where it was constructed for as long as m is used.
    mailbox_sock_init(m.get(), &post_lock, &get_lock, nullptr, &to_card, &to_host, &doorbell, 3);
  }

  // The card taking every waiting host-to-card entry.
  std::vector<entry> take_all() {
    std::vector<entry> out;
    const mail_ring &r = m->request;
    // Compared for inequality, not order, because the placed count may already have wrapped to a
    // small number while the taken count is still large.
    while (to_card_index[0] != to_card_index[1]) {
      const uint8_t *s = r.entries + size_t(to_card_index[0] & r.mask) * r.unit;
      entry e;
      std::memcpy(&e.head, s, sizeof e.head);
      // The payload starts behind the 16-byte header. Its length is taken from the header, so a
      // wrong length written by the post shows up in the test.
      e.payload.assign(s + 16, s + 16 + e.head.length);
      out.push_back(std::move(e));
      // Advancing the taken count is what gives the slot back to the posting side.
      ++to_card_index[0];
    }
    return out;
  }

  // The card placing one card-to-host entry.
  void put(uint32_t id, uint32_t cmd, const std::vector<uint8_t> &data,
           uint32_t length = UINT32_MAX) {
    // There is no check for a full ring, so a test may have at most mask + 1 entries waiting.
    const mail_ring &r = m->answer;
    uint8_t *s = r.entries + size_t(to_host_index[1] & r.mask) * r.unit;
    // UINT32_MAX stands for the real size of the data. Any other value goes into the header as it
    // is, which lets a test claim more bytes than it supplies.
    const SOCK_ENTRY h{id, cmd, length == UINT32_MAX ? uint32_t(data.size()) : length, 0};
    std::memcpy(s, &h, sizeof h);
    if (!data.empty())
      std::memcpy(s + 16, data.data(), std::min<size_t>(data.size(), r.unit - 16));
    // Counted only after header and payload are in place, since this count is what makes the entry
    // visible to the get.
    ++to_host_index[1];
  }

  int post(uint32_t id, uint32_t cmd, const std::vector<uint8_t> &data, uint32_t timeout = 50) {
    // For an empty vector the data pointer may be null, which the post accepts when the length is
    // 0.
    return mailbox_sock_post(m.get(), timeout, id, cmd, data.data(),
                             static_cast<uint32_t>(data.size()));
  }

  pthread_mutex_t post_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t get_lock = PTHREAD_MUTEX_INITIALIZER;
  uint32_t to_card_index[2] = {}, to_host_index[2] = {}, doorbell = 0;
  std::vector<uint8_t> to_card_area, to_host_area;
  // Declared last, so the module is destroyed before the locks and ring areas it was set up with.
  std::unique_ptr<mail_module> m = std::make_unique<mail_module>();
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The term i / 256 keeps the bytes from repeating every 256: offsets 0 and 1024 give 0 and 4, so
  // swapped pieces of 1024 bytes would be noticed.
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(i * 13 + i / 256);
  return v;
}

TEST(SockPost, PiecesFollowTheSlot) {
  struct row {
    uint32_t unit;
    size_t length;
    std::vector<uint32_t> pieces;
  };
  // A piece is the smaller of 1024 and the slot less its 16-byte header: 0x410 leaves exactly 1024
  // and 256 leaves 240, hence 500 = 240 + 240 + 20.
  const row rows[] = {
      {0x410, 2500, {1024, 1024, 452}},
      {0x410, 1024, {1024}},
      {0x410, 1025, {1024, 1}},
      {0x1000, 2500, {1024, 1024, 452}},  // never more than 1024 per entry
      {256, 500, {240, 240, 20}},         // a smaller slot takes smaller pieces
      {0x410, 0, {0}},                    // an empty message is one entry
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "unit " << r.unit << " length " << r.length);
    // With mask 7 a three-piece message goes to slots 6, 7 and 0, and the placed count ends at 1.
    sock_rings s(r.unit, 7, 0xFFFFFFFE);  // the indices wrap on the way
    const auto data = pattern(r.length);
    ASSERT_EQ(s.post(42, SOCK_CMD_READ, data), 0);
    // The doorbell reads 1 whether the message took one piece or three.
    EXPECT_EQ(s.doorbell, 1u);
    const auto got = s.take_all();
    ASSERT_EQ(got.size(), r.pieces.size());
    std::vector<uint8_t> joined;
    // Every piece repeats the channel id and the command; only the length differs.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].head.channel_id, 42u);
      EXPECT_EQ(got[i].head.command, uint32_t{SOCK_CMD_READ});
      EXPECT_EQ(got[i].head.length, r.pieces[i]);
      joined.insert(joined.end(), got[i].payload.begin(), got[i].payload.end());
    }
    EXPECT_EQ(joined, data);
  }
}

TEST(SockPost, CommandsPassUnchanged) {
  sock_rings s(0x410, 7);
  // The ring has eight slots, so the five messages fit without the card taking one. The id is cmd
  // + 1, which ties each entry to its post.
  for (uint32_t cmd : {0u, 1u, 2u, 3u, 77u})
    ASSERT_EQ(s.post(cmd + 1, cmd, {}), 0);
  const auto got = s.take_all();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3].head.command, uint32_t{SOCK_CMD_CLOSE});
  EXPECT_EQ(got[3].head.length, 0u);
  EXPECT_EQ(got[4].head.command, 77u);
  EXPECT_EQ(got[4].head.channel_id, 78u);
}

TEST(SockPost, FullRingTimesOutAndFreesTheLock) {
  sock_rings s(0x410, 1);  // two slots
  const auto data = pattern(3000);
  // 3000 bytes need pieces of 1024, 1024 and 952, and the third finds no free slot.
  EXPECT_EQ(s.post(1, SOCK_CMD_READ, data, 20), PCI_ERR_SEND_TIMEOUT);
  // The pieces that fitted stay posted.
  EXPECT_EQ(s.to_card_index[1] - s.to_card_index[0], 2u);
  // A successful trylock proves that the failed post released the lock. It has to be released
  // again here, or the next post could not take it.
  ASSERT_EQ(pthread_mutex_trylock(&s.post_lock), 0);
  pthread_mutex_unlock(&s.post_lock);
  s.take_all();
  EXPECT_EQ(s.post(1, SOCK_CMD_READ, pattern(100)), 0);
}

TEST(SockPost, Refusals) {
  sock_rings s(0x410, 7);
  EXPECT_EQ(mailbox_sock_post(s.m.get(), 50, 1, 1, nullptr, 5), PCI_ECAT_INVALID_ARGUMENT);
  // Null data with length 0 is allowed, so it is the null module that is refused here.
  EXPECT_EQ(mailbox_sock_post(nullptr, 50, 1, 1, nullptr, 0), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(_EcatSockClientPostData(nullptr, 1, 1, "x", 1), PCI_ECAT_INVALID_ARGUMENT);
  // A slot with no payload room carries no data, only empty messages.
  sock_rings bare(16, 3);
  // 16 bytes hold just the header, so no number of pieces could carry even one byte.
  EXPECT_EQ(bare.post(1, SOCK_CMD_READ, pattern(1)), PCI_ECAT_GENERAL_ERROR);
  EXPECT_EQ(bare.post(1, SOCK_CMD_CLOSE, {}), 0);
  // The single entry is the close: the refused post left nothing in the ring.
  EXPECT_EQ(bare.take_all().size(), 1u);
}

TEST(SockGet, TakesEntriesInOrder) {
  // A slot of 0x810 holds the header and exactly 2048 bytes. The first entry goes to slot 3, then
  // the count wraps to 0 and the second goes to slot 0.
  sock_rings s(0x810, 3, 0xFFFFFFFF);
  s.put(5, SOCK_CMD_WRITE, pattern(2048));
  s.put(6, SOCK_CMD_CLOSE, {});
  std::vector<uint8_t> buf(2048);
  uint32_t id = 0, len = 0, cmd = 0;
  ASSERT_EQ(mailbox_sock_get(s.m.get(), &id, buf.data(), &len, &cmd), 0);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(len, 2048u);
  EXPECT_EQ(cmd, uint32_t{SOCK_CMD_WRITE});
  EXPECT_EQ(buf, pattern(2048));
  // The command pointer is optional, unlike the other outputs (see Refusals).
  ASSERT_EQ(mailbox_sock_get(s.m.get(), &id, buf.data(), &len, nullptr), 0);
  EXPECT_EQ(id, 6u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(s.to_host_index[0], s.to_host_index[1]);
}

TEST(SockGet, EntriesBeyondTheBufferAreDropped) {
  // Slots of 4096 could carry more than the caller's 2048 bytes.
  sock_rings s(0x1000, 3);
  // One byte more than the caller's buffer takes, though the slot has room for 4080.
  s.put(1, SOCK_CMD_WRITE, pattern(2049));
  // Claims 4096 bytes where the slot has room for 4080; put itself copies just the ten.
  s.put(2, SOCK_CMD_WRITE, pattern(10), 0x1000);  // longer than its slot
  s.put(3, SOCK_CMD_WRITE, pattern(10));
  // Guard bytes behind the caller's buffer must stay untouched.
  std::vector<uint8_t> buf(2048 + 64, 0xEE);
  // Starts at 99 so that the zero checked below must have been written by the refused get.
  uint32_t id = 0, len = 99;
  EXPECT_EQ(mailbox_sock_get(s.m.get(), &id, buf.data(), &len, nullptr),
            PCI_ERR_RECV_BUFF_TOO_SMALL);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(mailbox_sock_get(s.m.get(), &id, buf.data(), &len, nullptr),
            PCI_ERR_RECV_BUFF_TOO_SMALL);
  for (size_t i = 2048; i < buf.size(); ++i)
    ASSERT_EQ(buf[i], 0xEE);
  // Refused entries left the ring; the next one comes through.
  ASSERT_EQ(mailbox_sock_get(s.m.get(), &id, buf.data(), &len, nullptr), 0);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(len, 10u);
}

TEST(SockGet, EmptyRingTimesOut) {
  sock_rings s(0x410, 3);
  std::vector<uint8_t> buf(2048);
  uint32_t id = 0, len = 0;
  EXPECT_EQ(mailbox_sock_get(s.m.get(), &id, buf.data(), &len, nullptr), PCI_ERR_RECV_TIMEOUT);
  // The timeout path must give up the get lock as well, or the next get would block.
  ASSERT_EQ(pthread_mutex_trylock(&s.get_lock), 0);
  pthread_mutex_unlock(&s.get_lock);
}

TEST(SockGet, Refusals) {
  sock_rings s(0x410, 3);
  uint8_t buf[16];
  uint32_t id, len;
  // Each of these calls leaves out one required output in turn: the id, the buffer, then the
  // length.
  EXPECT_EQ(mailbox_sock_get(s.m.get(), nullptr, buf, &len, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(mailbox_sock_get(s.m.get(), &id, nullptr, &len, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(mailbox_sock_get(s.m.get(), &id, buf, nullptr, nullptr), PCI_ECAT_INVALID_ARGUMENT);
  EXPECT_EQ(_EcatSockClientGetData(nullptr, &id, buf, &len), PCI_ECAT_INVALID_ARGUMENT);
}

}  // namespace sock_ring_test
}  // namespace
