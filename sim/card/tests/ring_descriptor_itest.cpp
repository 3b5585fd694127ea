// A channel whose mailbox block carries a corrupt ring descriptor (the host can write
// the block): the card neither crashes nor touches that ring, says which ring it left
// alone, and goes on serving the rings whose descriptors hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ravn/api_status.h"
#include "socket_relay.h"
#include "support/card_env.h"

using namespace ravnsim::card;
using cardtest::card_env;

namespace {
namespace ring_descriptor_itest {

// An apply function gets a copy of the descriptor and the block's size in bytes, so a case can
// place its damage relative to the block's end. The lambdas capture nothing, which is what lets
// them convert to this plain function pointer.
struct corruption {
  const char *name;
  void (*apply)(MAIL_RING_DESC &d, uint32_t span);
};

// Each puts an index word or a slot outside the block, or makes the ring unusable.
const corruption kCorruptions[] = {
    {"index far past the block", [](MAIL_RING_DESC &d, uint32_t) { d.index_offset = 0xFFFFFFF0u; }},
    {"index across the block end", [](MAIL_RING_DESC &d, uint32_t span) { d.index_offset = span - 4; }},
    {"index misaligned", [](MAIL_RING_DESC &d, uint32_t) { d.index_offset += 2; }},
    {"entries far past the block", [](MAIL_RING_DESC &d, uint32_t) { d.entry_offset = 0xFFFFFFF0u; }},
    {"last slot across the block end",
     [](MAIL_RING_DESC &d, uint32_t span) {
       // The slots take (mask + 1) * unit bytes, and this start makes the last one end a single
       // byte past the block. With span 0x10000, mask 3 and unit 0x100 the offset becomes 0xFC01
       // and the slots end at 0x10001. The 64-bit arithmetic keeps mask + 1 from wrapping.
       d.entry_offset = static_cast<uint32_t>(span - (uint64_t{d.mask} + 1) * d.unit + 1);
     }},
    {"slot count wrapping 32 bits", [](MAIL_RING_DESC &d, uint32_t) { d.mask = 0xFFFFFFFFu; }},
    {"slot below an entry header",
     [](MAIL_RING_DESC &d, uint32_t) { d.unit = MAIL_ENTRY_HEADER_SIZE - 1; }},
};

// desc_offset counts bytes from the start of the block. The descriptor is copied out, changed and
// copied back whole, so the fields a case leaves alone keep their good values and one fault is
// tested at a time.
void corrupt(channel &ch, uint32_t desc_offset, const corruption &c) {
  MAIL_RING_DESC d;
  std::memcpy(&d, ch.block() + desc_offset, sizeof d);
  c.apply(d, static_cast<uint32_t>(ch.span()));
  std::memcpy(ch.block() + desc_offset, &d, sizeof d);
}

// The index words are shared with the card's side of the ring, so they are read atomically; a
// plain read could be cached or reordered by the compiler.
uint32_t index_word(const mail_ring &r, int i) {
  return std::atomic_ref<uint32_t>(r.index[i]).load(std::memory_order_acquire);
}

// Sends a command without payload and has room for a 32-bit answer. The tests need only the
// status, so the value is dropped.
int query(mail_module &m, uint16_t cmd, uint32_t timeout_ms) {
  uint32_t value = 0, len = sizeof value;
  return mailbox_query_ex(&m, cmd, nullptr, 0, &value, &len, timeout_ms, nullptr, nullptr);
}

struct target {
  const char *name;
  uint32_t desc;
};

struct row {
  corruption what;
  target where;
};

// Pairs each corruption with each target: seven corruptions and two targets give 14 rows, with the
// targets of one corruption next to each other.
std::vector<row> rows(std::initializer_list<target> targets) {
  std::vector<row> out;
  for (const corruption &c : kCorruptions)
    for (const target &t : targets)
      out.push_back({c, t});
  return out;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and the names must
// differ within a suite. "request" with "index misaligned" becomes "request_index_misaligned". The
// cast is needed because isalnum is undefined for negative char values.
std::string row_name(const testing::TestParamInfo<row> &info) {
  std::string s = std::string(info.param.where.name) + "_" + info.param.what.name;
  for (char &ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return s;
}

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const row &r, std::ostream *os) { *os << r.where.name << ": " << r.what.name; }

// ---- mailbox rings ---------------------------------------------------------------------

class CorruptMailboxDescriptor : public testing::TestWithParam<row> {};

TEST_P(CorruptMailboxDescriptor, RingIsLeftAloneAndTheOtherServed) {
  const row &r = GetParam();
  card_env env;
  ASSERT_NO_FATAL_FAILURE(env.start());  // the host took its rings from the good block
  channel &ch = env.ch();
  // The descriptor changes while no server runs, so start_servers() is the call that has to notice
  // it.
  ch.stop_servers();
  corrupt(ch, r.where.desc, r.what);
  testing::internal::CaptureStderr();
  ch.start_servers();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("board 0 channel 0: high ring descriptors are malformed"), std::string::npos)
      << said;
  EXPECT_FALSE(ch.serving(ring_id::high));
  EXPECT_TRUE(ch.serving(ring_id::low));
  // Drops what was captured so far, so the loop at the end judges only the two queries below.
  ch.clear_captures();

  // The high request stays where the host put it, unanswered.
  EXPECT_EQ(query(env.mail->high, MAIL_CMD_READY_LOST_TIMEOUT_GET, 50), PCI_ERR_RECV_TIMEOUT);
  // The two index words of a ring are equal when nothing is pending. They differ here because the
  // request was put in and never taken out.
  EXPECT_NE(index_word(env.mail->high.request, 0), index_word(env.mail->high.request, 1));
  // The 50 ms above have to run out on each pass, so they are short. This limit is only an upper
  // bound for an answer that should come.
  EXPECT_EQ(query(env.mail->low, MAIL_CMD_READY_LOST_TIMEOUT_GET, 5000), 0);
  for (const captured &c : ch.captures())
    EXPECT_EQ(c.ring, ring_id::low);
}

INSTANTIATE_TEST_SUITE_P(Rows, CorruptMailboxDescriptor,
                         testing::ValuesIn(rows({{"request", MAIL_DESC_HIGH_REQUEST},
                                                 {"answer", MAIL_DESC_HIGH_ANSWER}})),
                         row_name);

// ---- socket rings ----------------------------------------------------------------------

class CorruptSocketDescriptor : public testing::TestWithParam<row> {};

TEST_P(CorruptSocketDescriptor, RelayDoesNotStart) {
  const row &r = GetParam();
  card_env env;
  ASSERT_NO_FATAL_FAILURE(env.start());
  corrupt(env.ch(), r.where.desc, r.what);
  std::string error;
  // A refused start shows in two ways, a null result and a text in error, and both are checked.
  EXPECT_EQ(socket_relay::start(env.ch(), 1, &error), nullptr);
  EXPECT_NE(error.find("socket ring descriptors of board 0 channel 0 are malformed"),
            std::string::npos)
      << error;
  // The mailboxes do not depend on the socket rings.
  EXPECT_EQ(query(env.mail->high, MAIL_CMD_READY_LOST_TIMEOUT_GET, 5000), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, CorruptSocketDescriptor,
                         testing::ValuesIn(rows({{"to_card", MAIL_DESC_SOCK_HOST_TO_CARD},
                                                 {"to_host", MAIL_DESC_SOCK_CARD_TO_HOST}})),
                         row_name);

}  // namespace ring_descriptor_itest
}  // namespace
