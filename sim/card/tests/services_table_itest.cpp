// The thin mailbox services, walked from the library's own table: each call
// must send its command with the request bytes of its shape on its mailbox,
// hand the card's answer to its outputs (states cut to bits 0-3) and pass the
// card's result on. The card answers with canned records here; the card side
// itself is tested against the slave model elsewhere.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "ravn/api_services.h"
#include "support/channel_env.h"

using namespace chantest;
using ravnsim::card::captured;
using ravnsim::card::ring_id;

namespace {
namespace services_table_itest {

// What the test needs to know of one table row.
struct row {
  const char *name;
  uint16_t cmd;
  MAIL_RING_CLASS ring;
  std::string shape;
  // Size of one output element, or of the argument for a set; a list returns several of these.
  size_t value_size;
  // Tells the tests how a row departs from the plain case: state and req_state mask the answer,
  // null_arg changes the error for a null handle. Other texts change nothing here.
  std::string rule;
  // Calls the function with a slave, count or value argument and an output
  // buffer (null to test the refusal).
  std::function<int(ECAT_HANDLE, uint16_t, void *)> call;
};

// Drops the uint16_t argument, so rows of different shapes share one signature.
#define CALL_get(fn, T) [](ECAT_HANDLE h, uint16_t, void *o) { return fn(h, static_cast<T *>(o)); }
#define CALL_slave_get(fn, T) \
  [](ECAT_HANDLE h, uint16_t a, void *o) { return fn(h, a, static_cast<T *>(o)); }
#define CALL_slave_do(fn, T) [](ECAT_HANDLE h, uint16_t a, void *) { return fn(h, a); }
#define CALL_set(fn, T) [](ECAT_HANDLE h, uint16_t a, void *) { return fn(h, T(a)); }
#define CALL_list(fn, T) \
  [](ECAT_HANDLE h, uint16_t a, void *o) { return fn(h, a, static_cast<T *>(o)); }
// The shape is used twice: as text for the helpers below, and pasted onto CALL_ to pick the
// lambda. A new shape in the table therefore needs its own CALL_ macro and a look at has_output,
// answer_size and request_of.
#define ROW(fn, shape, cmd, ring, T, how) \
  row{#fn, MAIL_CMD_##cmd, ring, #shape, sizeof(T), #how, CALL_##shape(fn, T)},
const std::vector<row> &rows() {
  static const std::vector<row> all = {RAVN_SERVICE_TABLE(ROW)};
  return all;
}
#undef ROW

// One number in three roles: slave, value to set, or list count. As a count it makes a list of
// 2-byte elements answer 3 * 2 = 6 bytes.
constexpr uint16_t kArg = 3;

bool has_output(const row &r) { return r.shape == "get" || r.shape == "slave_get" || r.shape == "list"; }

size_t answer_size(const row &r) {
  return r.shape == "list" ? kArg * r.value_size : has_output(r) ? r.value_size : 0;
}

std::vector<uint8_t> request_of(const row &r) {
  if (r.shape == "get")
    return {};
  // The request is as wide as the argument type: a 4-byte T goes out as uint32_t, any other as
  // uint16_t.
  if (r.shape == "set")
    return r.value_size == 4 ? bytes(uint32_t{kArg}) : bytes(uint16_t{kArg});
  return bytes(kArg);  // the slave, or the count
}

// Bytes with high bits set, so that the state rule shows.
std::vector<uint8_t> canned(size_t n) {
  std::vector<uint8_t> v(n);
  // Gives 0xA1, 0xB4, 0xC7 and so on, which the state rule cuts to 1, 4, 7. The sixth byte wraps
  // to 0x00.
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(0xA1 + 0x13 * i);
  return v;
}

ring_id ring_of(const row &r) { return r.ring == MAIL_RING_LOW ? ring_id::low : ring_id::high; }

struct services : ::testing::Test {
  channel_env env;
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(env.open()); }
  // Copies the captures before clearing them, so each call returns what was sent since the
  // previous one.
  std::vector<captured> taken() {
    auto c = env.card_channel().captures();
    env.card_channel().clear_captures();
    return c;
  }
};

TEST_F(services, EveryRowSendsItsRequestAndPassesTheAnswer) {
  ASSERT_FALSE(rows().empty());
  // Drops anything captured while opening, which would upset the count of one for the first row.
  taken();
  for (const row &r : rows()) {
    SCOPED_TRACE(r.name);
    const size_t n = answer_size(r);
    const auto answer_bytes = canned(n);
    // The answer has to be queued first, because the call below waits for it on this same thread.
    env.card_channel().inject(ring_of(r), answer(r.cmd, 0, answer_bytes));
    // Eight guard bytes follow the n expected ones. Shapes without output have n = 0, and the
    // buffer is all guard.
    std::vector<uint8_t> out(n + 8, 0xEE);
    EXPECT_EQ(r.call(env.h, kArg, out.data()), 0);
    const auto caps = taken();
    // Fatal, because caps[0] is read next.
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].cmd, r.cmd);
    EXPECT_EQ(caps[0].ring, ring_of(r));
    EXPECT_EQ(caps[0].payload, request_of(r));
    auto want = answer_bytes;
    if (r.rule == "state" || r.rule == "req_state")
      for (auto &b : want)
        b &= 0x0F;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), want);
    // Nothing is written past the output.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + n, out.end()), std::vector<uint8_t>(8, 0xEE));
  }
}

TEST_F(services, CardResultsPassAndFailuresLeaveZeros) {
  taken();
  for (const row &r : rows()) {
    SCOPED_TRACE(r.name);
    const size_t n = answer_size(r);
    env.card_channel().inject(ring_of(r), answer(r.cmd, 0x800A));
    // Prefilled with 0xEE so that zeros prove the call cleared its output. The spare byte is not
    // compared.
    std::vector<uint8_t> out(n + 1, 0xEE);
    EXPECT_EQ(r.call(env.h, kArg, out.data()), 0x800A);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), std::vector<uint8_t>(n, 0));
    // An answer of the wrong size is no answer.
    if (n) {
      // One byte short though the result is 0; for a one-byte output this is an empty answer.
      env.card_channel().inject(ring_of(r), answer(r.cmd, 0, canned(n - 1)));
      EXPECT_EQ(r.call(env.h, kArg, out.data()), PCI_ECAT_GENERAL_ERROR);
      // The buffer was already zero from the call before, so this shows that none of the n - 1
      // bytes was copied in.
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), std::vector<uint8_t>(n, 0));
    }
    taken();
  }
}

TEST_F(services, RefusedWithoutAnExchange) {
  taken();
  for (const row &r : rows()) {
    SCOPED_TRACE(r.name);
    const int null_handle =
        r.rule == "null_arg" ? int{PCI_ECAT_INVALID_ARGUMENT} : int{PCI_ERR_INVALID_HANDLE};
    uint8_t out[64];
    EXPECT_EQ(r.call(nullptr, kArg, out), null_handle);
    if (has_output(r)) {
      // The other shapes ignore the pointer, so for them this would be a valid call that really
      // sends.
      EXPECT_EQ(r.call(env.h, kArg, nullptr), PCI_ECAT_INVALID_ARGUMENT);
    }
  }
  // Checked once after the loop, so it covers both kinds of refusal on all rows.
  EXPECT_TRUE(taken().empty());
}

// The requested-state queries need card firmware 1.12.12 (packed 0x010C0C00).
// One card per case: the board list is made once per process.
struct fw_case {
  const char *version;
  // Whether both queries reach the card; if not, they are refused and their outputs zeroed.
  bool asks;
};
class ServicesFirmware : public ::testing::TestWithParam<fw_case> {};

TEST_P(ServicesFirmware, RequestedStatesNeedFirmware_1_12_12) {
  const fw_case c = GetParam();
  channel_env env;
  ravnsim::card::card_options opt;
  opt.boards[0].fw_version = c.version;
  ASSERT_NO_FATAL_FAILURE(env.open(0, opt));
  env.card_channel().clear_captures();
  uint8_t state = 0xEE, states[2] = {0xEE, 0xEE};
  // Both answers carry bits above the low four: 0x18 must come out as 8 and 0x14 as 4. In the
  // refused cases they stay unused.
  env.card_channel().inject(ring_id::high, answer(MAIL_CMD_SLAVE_REQ_STATE, 0, {0x18}));
  env.card_channel().inject(ring_id::high, answer(MAIL_CMD_SLAVE_REQ_STATE_EX, 0, {0x14, 0x02}));
  EXPECT_EQ(EcatGetSlaveReqState(env.h, 0, &state), c.asks ? 0 : PCI_ERR_API_NOT_SUPPORT);
  EXPECT_EQ(EcatGetSlaveReqStateEx(env.h, 2, states), c.asks ? 0 : PCI_ERR_API_NOT_SUPPORT);
  EXPECT_EQ(env.card_channel().captures().size(), c.asks ? 2u : 0u);
  EXPECT_EQ(state, c.asks ? 8 : 0);
  EXPECT_EQ(states[0], c.asks ? 4 : 0);
  EXPECT_EQ(states[1], c.asks ? 2 : 0);
}

// The cases sit around the limit: 1.11.99 packs to 0x010B6300, still below 0x010C0C00, so a large
// last number does not make up for a smaller middle one. A version that is no number counts as too
// old.
INSTANTIATE_TEST_SUITE_P(Versions, ServicesFirmware,
                         ::testing::Values(fw_case{"1.12.11", false}, fw_case{"1.11.99", false},
                                           fw_case{"garbage", false}, fw_case{"1.12.12", true},
                                           fw_case{"1.13.0", true}, fw_case{"2.0.0", true}),
                         [](const auto &info) {
                           std::string name = info.param.version;
                           // GoogleTest accepts just letters, digits and underscores in these
                           // names, so 1.12.11 becomes 1_12_11.
                           for (char &ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return name;
                         });

TEST_F(services, ProcessDataLayoutOfASlave) {
  struct pi_case {
    uint16_t cmd;
    int (*call)(ECAT_HANDLE, uint16_t, uint16_t *, uint16_t *);
  };
  for (const pi_case &c : {pi_case{MAIL_CMD_SLAVE_PI_OUTPUTS_INFO, EcatGetSlavePIOutputsInfo},
                           pi_case{MAIL_CMD_SLAVE_PI_INPUTS_INFO, EcatGetSlavePIInputsInfo}}) {
    taken();
    uint16_t size = 0, offset = 0;
    // The answer holds the size first, then the offset, two bytes each.
    env.card_channel().inject(ring_id::high, answer(c.cmd, 0, bytes(uint16_t{12}, uint16_t{40})));
    EXPECT_EQ(c.call(env.h, 5, &size, &offset), 0);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(offset, 40);
    const auto caps = taken();
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].cmd, c.cmd);
    EXPECT_EQ(caps[0].payload, bytes(uint16_t{5}));
    env.card_channel().inject(ring_id::high, answer(c.cmd, PCI_ECAT_SLAVE_PI_REGION_MISSING));
    EXPECT_EQ(c.call(env.h, 5, &size, &offset), PCI_ECAT_SLAVE_PI_REGION_MISSING);
    // No answer is queued for this call or the next, as both must be refused on their arguments.
    EXPECT_EQ(c.call(env.h, 5, nullptr, &offset), PCI_ECAT_INVALID_ARGUMENT);
    EXPECT_EQ(c.call(nullptr, 5, &size, &offset), PCI_ERR_INVALID_HANDLE);
  }
}

TEST_F(services, SlaveIsActiveReadsTheState) {
  struct active_case {
    uint32_t result;
    uint8_t state;
    int active;
  };
  // Active needs a good result and state 8: 0x10 has its low four bits clear and gives 0, and a
  // failed call gives 0 even with 0x08 in the answer.
  for (const active_case &c : {active_case{0, 0x08, 1}, active_case{0, 0x10, 0},
                               active_case{0, 0x00, 0}, active_case{0x800A, 0x08, 0}}) {
    env.card_channel().inject(ring_id::high, answer(MAIL_CMD_SLAVE_STATE, c.result, {c.state}));
    EXPECT_EQ(EcatSlaveIsActive(env.h, 1), c.active) << int(c.state) << " " << c.result;
  }
  // The return value has no room for an error code, so a null handle reads as not active.
  EXPECT_EQ(EcatSlaveIsActive(nullptr, 1), 0);
}

TEST(ServicesStubs, LockTestsDoNothing) {
  EXPECT_EQ(TEST_MUTEX(), PCI_ECAT_GENERAL_ERROR);
  EXPECT_EQ(TEST_MUTEX_NORMAL(), PCI_ECAT_GENERAL_ERROR);
}

}  // namespace services_table_itest
}  // namespace
