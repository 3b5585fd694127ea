// Exchanges of the host library against the simulated card in the same
// process: answers, sequence matching, ring limits and injected faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ravn/api_status.h"
#include "support/card_env.h"

using namespace ravnsim::card;
using cardtest::card_env;

namespace {
namespace mailbox_exchange_itest {

// Sends requests through the host's mailbox functions and checks the answer together with what the
// card received. Most tests go through query(), which returns this pair of status and data; the
// rings are high and low, each with a request and an answer direction. An exchange that times out
// leaves its request or its late answer behind, and the next exchange on that ring must drop such
// answers by sequence number. Tests use inject() to shape the card's next answer, pause() and
// resume() to hold requests back, and captures() to see what arrived.
struct answer {
  int status;
  std::vector<uint8_t> data;
};

// len goes in as the capacity and comes back as the answer's length, and the buffer is cut to it.
// A failed exchange sets len to 0, so its data is empty.
answer query(mail_module &m, uint16_t cmd, const std::vector<uint8_t> &req = {},
             uint32_t capacity = 256, uint32_t timeout_ms = 5000) {
  std::vector<uint8_t> buf(capacity);
  uint32_t len = capacity;
  const int st = mailbox_query_ex(&m, cmd, req.data(), static_cast<uint32_t>(req.size()),
                                  buf.data(), &len, timeout_ms, nullptr, nullptr);
  buf.resize(len);
  return {st, buf};
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Copies the value in the machine's own byte order, which is what the card sees as both run in one
// process.
std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// The acquire load makes entries published before the index was stored visible to the reader.
uint32_t index_word(const mail_ring &r, int i) {
  return std::atomic_ref<uint32_t>(r.index[i]).load(std::memory_order_acquire);
}
// The two indices are the write and read counts of one ring; equal counts mean nothing is waiting.
bool ring_empty(const mail_ring &r) { return index_word(r, 0) == index_word(r, 1); }

TEST(CardMailbox, PktSendReturnsTheCardsAnswer) {
  card_env env;
  env.start();
  char text[128] = {};
  uint32_t len = sizeof text;
  ASSERT_EQ(pcie_pkt_send(env.h(), MAIL_CMD_FIRMWARE_COMPILE_MSG, nullptr, 0, text, &len), 0);
  EXPECT_STREQ(text, "cardsim 1.12.12 stand-in firmware");
  // The answer's length includes the terminating zero, which is why the text can be compared as a
  // C string.
  EXPECT_EQ(len, std::strlen(text) + 1);

  const uint32_t v = 1234;
  ASSERT_EQ(pcie_pkt_send(env.h(), MAIL_CMD_READY_LOST_TIMEOUT_SET, &v, 4, nullptr, nullptr), 0);
  uint32_t back = 0;
  len = 4;
  ASSERT_EQ(pcie_pkt_send(env.h(), MAIL_CMD_READY_LOST_TIMEOUT_GET, nullptr, 0, &back, &len), 0);
  EXPECT_EQ(back, 1234u);

  len = 4;
  EXPECT_EQ(pcie_pkt_send(nullptr, MAIL_CMD_BUS_IS_RUNNING, nullptr, 0, &back, &len),
            PCI_ERR_INVALID_HANDLE);
  // Even a call refused for its null handle sets the length to 0, so a stale 4 cannot be taken for
  // an answer.
  EXPECT_EQ(len, 0u);

  // The card saw well-formed requests on the ring they belong to.
  const auto caps = env.ch().captures();
  // Three exchanges reached the card: the text, the set and the get. The call with the null handle
  // did not.
  ASSERT_EQ(caps.size(), 3u);
  for (const captured &c : caps) {
    EXPECT_EQ(c.ring, ring_id::high);
    EXPECT_TRUE(c.header_ok);
    EXPECT_TRUE(c.ring_ok);
  }
  EXPECT_EQ(caps[1].payload, u32(1234));
}

TEST(CardMailbox, UnknownCodesAnswerNotImplemented) {
  card_env env;
  env.start();
  // The board side answers the DNA id; without its handler the code is unknown.
  env.card->commands().remove(MAIL_CMD_DNA_ID);
  for (uint16_t code : {uint16_t{6}, uint16_t{48}, uint16_t{MAIL_CMD_DNA_ID}, uint16_t{500}})
    EXPECT_EQ(query(env.mail->low, code).status, 0x8004) << code;
}

TEST(CardMailbox, RegisteredHandlerAndCapacity) {
  card_env env;
  env.start();
  env.card->commands().on(MAIL_CMD_DNA_ID, [](channel &, const request &) {
    return reply{0, {1, 2, 3, 4, 5, 6, 7, 8}};
  });
  // Capacity 8 for an 8-byte answer is the exact fit that must still pass.
  const answer a = query(env.mail->low, MAIL_CMD_DNA_ID, {}, 8);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Capacity 4, answer 8: refused, consumed, and the ring is empty after it.
  const answer small = query(env.mail->low, MAIL_CMD_DNA_ID, {}, 4);
  EXPECT_EQ(small.status, PCI_ERR_RECV_BUFF_TOO_SMALL);
  EXPECT_TRUE(small.data.empty());
  EXPECT_TRUE(ring_empty(env.mail->low.answer));
  // The same request succeeds right after the refusal, so the answer that was too large does not
  // block the ring.
  EXPECT_EQ(query(env.mail->low, MAIL_CMD_DNA_ID, {}, 8).status, 0);
}

TEST(CardMailbox, InjectedFaults) {
  struct row {
    const char *name;
    fault f;
    uint32_t timeout_ms;
    int expected;
  };
  // The rows come in two kinds: those whose answer is used within 5000 ms, and two that give up
  // after 50 ms. With a 300 ms delay the answer arrives after the time-out, during or after the
  // next exchange, which is the case the sequence check has to handle.
  const row rows[] = {
      {"stale answer first", {fault::kind::stale_first}, 5000, 0},
      {"chosen result", {fault::kind::result, 0, 1, 0, 0x8042}, 5000, 0x8042},
      {"oversized answer", {fault::kind::oversized}, 5000, PCI_ERR_RECV_BUFF_TOO_SMALL},
      {"delay within the time-out", {fault::kind::delay, 0, 1, 30}, 5000, 0},
      {"delay past the time-out", {fault::kind::delay, 0, 1, 300}, 50, PCI_ERR_RECV_TIMEOUT},
      {"no answer", {fault::kind::no_answer}, 50, PCI_ERR_RECV_TIMEOUT},
  };
  // One card for all rows: the host's board list is built once per process.
  card_env env;
  env.start();
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    env.ch().inject(ring_id::high, r.f);
    std::vector<float> progress;
    // The lambda captures nothing, so it converts to a plain callback; the vector travels through
    // the user pointer.
    auto record = [](void *u, float f) { static_cast<std::vector<float> *>(u)->push_back(f); };
    uint32_t v = 0, len = 4;
    EXPECT_EQ(mailbox_query_ex(&env.mail->high, MAIL_CMD_BUS_IS_RUNNING, nullptr, 0, &v, &len,
                               r.timeout_ms, record, &progress),
              r.expected);
    // The length is 4 on success and 0 for any other status, including a result code chosen by the
    // card.
    EXPECT_EQ(len, r.expected == 0 ? 4u : 0u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0f);
    // Whatever happened, the next exchange gets its own answer; a late one
    // is dropped by its sequence.
    v = 7;
    len = 4;
    // 99 is a value the injected answer alone carries, and v was reset to 7, so reading 99 proves
    // that this exchange took its own answer.
    env.ch().inject(ring_id::high, {fault::kind::result, 0, 1, 0, 0, u32(99)});
    EXPECT_EQ(mailbox_query_ex(&env.mail->high, MAIL_CMD_BUS_IS_RUNNING, nullptr, 0, &v, &len,
                               5000, nullptr, nullptr),
              0);
    EXPECT_EQ(v, 99u);
  }
}

TEST(CardMailbox, ProgressRisesToOne) {
  card_env env;
  env.start();
  // The bus side answers the stop; without its handler the code is unknown.
  env.card->commands().remove(MAIL_CMD_BUS_STOP);
  // The 200 ms delay gives the waiting call time to report progress before the answer comes, so at
  // least two values are seen.
  env.ch().inject(ring_id::high, {fault::kind::delay, 0, 1, 200});
  std::vector<float> seen;
  auto record = [](void *u, float f) { static_cast<std::vector<float> *>(u)->push_back(f); };
  EXPECT_EQ(mailbox_query_ex(&env.mail->high, MAIL_CMD_BUS_STOP, nullptr, 0, nullptr, nullptr,
                             20000, record, &seen),
            0x8004);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), 1.0f);
  // Stops one short of the end: values may repeat but not fall, and 1.0 is kept for the final
  // report, even when the card answers with an error.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_LE(seen[i], seen[i + 1]);
    EXPECT_LT(seen[i], 1.0f);
  }
}

TEST(CardMailbox, FullRingWithTheServerPaused) {
  card_env env;
  env.start();  // mask 0: one request waits at most
  env.ch().pause(ring_id::high);
  // The request was placed in the ring and stays there after the time-out, since the paused card
  // takes nothing out. That one entry fills the ring, so the next call gets PCI_ERR_QUEUE_FULL
  // instead of a time-out.
  EXPECT_EQ(query(env.mail->high, MAIL_CMD_MASTER_STATE, {}, 4, 50).status, PCI_ERR_RECV_TIMEOUT);
  const answer full = query(env.mail->high, MAIL_CMD_MASTER_STATE, {}, 4, 50);
  EXPECT_EQ(full.status, PCI_ERR_QUEUE_FULL);
  EXPECT_TRUE(full.data.empty());
  EXPECT_TRUE(env.ch().captures().empty());

  env.ch().resume(ring_id::high);
  const answer a = query(env.mail->high, MAIL_CMD_MASTER_STATE, {}, 4, 60000);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, std::vector<uint8_t>{1});
  // Two captures for three calls: the request that timed out was served after the resume, and the
  // refused one never entered the ring.
  EXPECT_EQ(env.ch().captures().size(), 2u);
  EXPECT_TRUE(ring_empty(env.mail->high.answer));
}

TEST(CardMailbox, RequestOfExactlyTheSlotPayload) {
  card_env env;
  env.start();
  // A slot holds the entry header and the payload, so the largest request is the slot size less
  // the header: 0x18FF0, or 102384 bytes.
  const uint32_t room = env.mail->high.request.unit - MAIL_ENTRY_HEADER_SIZE;
  ASSERT_EQ(room, 0x18FF0u);
  // No card file is open, so the card refuses the write; it received it whole.
  EXPECT_EQ(query(env.mail->high, MAIL_CMD_FILE_WRITE, std::vector<uint8_t>(room, 0x42)).status,
            0x8003);
  ASSERT_EQ(env.ch().captures().size(), 1u);
  EXPECT_EQ(env.ch().captures()[0].length, room);

  // The ring is empty here, so PCI_ERR_QUEUE_FULL comes from the size: one byte more than a slot
  // can hold. The capture count stays at 1, so no part of it was sent.
  const answer over = query(env.mail->high, MAIL_CMD_FILE_WRITE,
                            std::vector<uint8_t>(room + 1, 0x42), 256, 600000);
  EXPECT_EQ(over.status, PCI_ERR_QUEUE_FULL);
  EXPECT_EQ(env.ch().captures().size(), 1u);
}

TEST(CardMailbox, EightWaitingRequestsWithMaskSeven) {
  card_env env;
  // Mask 7 stands for eight slots, index 0 to 7. All eight can wait at once; no slot is kept free
  // to tell full from empty.
  env.start(cardtest::ring_options(256, 7, 0));
  env.ch().pause(ring_id::high);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(query(env.mail->high, MAIL_CMD_SLAVE_COUNT, {}, 4, 10).status, PCI_ERR_RECV_TIMEOUT);
  EXPECT_EQ(query(env.mail->high, MAIL_CMD_SLAVE_COUNT, {}, 4, 20).status, PCI_ERR_QUEUE_FULL);
  env.ch().resume(ring_id::high);
  // Eight late answers come back first; the exchange drops them.
  const answer a = query(env.mail->high, MAIL_CMD_READY_LOST_TIMEOUT_GET, {}, 4, 60000);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, u32(0));
  // Eight requests that timed out plus the last one; the ninth SLAVE_COUNT was refused and left no
  // trace.
  EXPECT_EQ(env.ch().captures().size(), 9u);
  EXPECT_TRUE(ring_empty(env.mail->high.answer));
}

TEST(CardMailbox, IndicesWrapAround) {
  card_env env;
  // The indices start 16 below the 32-bit limit, so they pass through 0 after 16 exchanges, and 40
  // exchanges end at 40 - 16 = 24. Differences between the indices must therefore be taken in
  // unsigned 32-bit arithmetic.
  env.start(cardtest::ring_options(128, 7, 0xFFFFFFF0u));
  for (int i = 0; i < 40; ++i) {
    // Adds a stale answer at i = 3, 10, 17, 24, 31 and 38, so sequence matching is tried on both
    // sides of the wrap.
    if (i % 7 == 3)
      env.ch().inject(ring_id::low, {fault::kind::stale_first});
    const std::string text = "echo " + std::to_string(i);
    const answer a = query(env.mail->low, MAIL_CMD_RUN_COMMAND, bytes(text), 64);
    ASSERT_EQ(a.status, 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data.data())), std::to_string(i));
  }
  EXPECT_EQ(index_word(env.mail->low.request, 1), 40u - 16u);
  for (const captured &c : env.ch().captures())
    EXPECT_TRUE(c.header_ok) << c.seq;
}

TEST(CardMailbox, TimeoutTriggerOnTheBoardMailbox) {
  card_env env;
  env.start();
  mail_module &board = env.mail->low;  // channel 0's low rings
  // Switching the trigger on is itself answered; after that, requests on both the low and the high
  // ring go without an answer. The command that switches it off still gets one, otherwise the
  // state could not be left.
  EXPECT_EQ(query(board, MAIL_CMD_TIMEOUT_TRIGGER_ON, u32(1)).status, 0);
  EXPECT_EQ(query(board, MAIL_CMD_AUTO_CLEAR_GET, {}, 4, 50).status, PCI_ERR_RECV_TIMEOUT);
  EXPECT_EQ(query(env.mail->high, MAIL_CMD_AUTO_CLEAR_GET, {}, 4, 50).status,
            PCI_ERR_RECV_TIMEOUT);
  EXPECT_EQ(query(board, MAIL_CMD_TIMEOUT_TRIGGER_OFF, u32(0)).status, 0);
  EXPECT_EQ(query(env.mail->high, MAIL_CMD_AUTO_CLEAR_GET, {}, 4).status, 0);
}

TEST(CardMailbox, SecondChannel) {
  card_env env;
  env.start({}, 1);
  // Set in the card's second channel directly, not through the mailbox, so reading 77 shows which
  // channel answered.
  env.card->at(0, 1).ready_lost_timeout = 77;
  const answer a = query(env.mail->high, MAIL_CMD_READY_LOST_TIMEOUT_GET, {}, 4);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, u32(77));
  EXPECT_EQ(query(env.mail->low, MAIL_CMD_RUN_COMMAND, bytes("version"), 64).status, 0);
  EXPECT_EQ(env.card->at(0, 1).captures().size(), 2u);
  // An empty capture list on channel 0 shows that neither the high nor the low request went to the
  // wrong channel.
  EXPECT_TRUE(env.card->at(0, 0).captures().empty());
}

TEST(CardMailbox, ShowFifoSize) {
  card_env env;
  env.start();
  // Two exchanges on the high ring and one on the low give each module its own count in the
  // output. Each answer was consumed, so the write and read indices are equal.
  ASSERT_EQ(query(env.mail->high, MAIL_CMD_BUS_IS_RUNNING, {}, 4).status, 0);
  ASSERT_EQ(query(env.mail->high, MAIL_CMD_BUS_IS_RUNNING, {}, 4).status, 0);
  ASSERT_EQ(query(env.mail->low, MAIL_CMD_RUN_COMMAND, bytes("help"), 64).status, 0);
  // Capturing starts after the exchanges, so the comparison covers just what show_fifo_size
  // prints, down to its spacing and carriage returns.
  testing::internal::CaptureStdout();
  show_fifo_size(env.h());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "mail_module_h: \r"
            "<miso>p tr_w:2 ptr_r:2 \r\n"
            "<mosi>p tr_w:2 ptr_r:2 \r\n"
            "mail_module_l: \r"
            "<miso>p tr_w:1 ptr_r:1 \r\n"
            "<mosi>p tr_w:1 ptr_r:1 \r\n");
}

}  // namespace mailbox_exchange_itest
}  // namespace
