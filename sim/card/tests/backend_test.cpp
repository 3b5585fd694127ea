// The channel's back-end seam: a factory per channel, the controls only the
// scripted back-end has, and the bus line's back-end fields.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bus_side.h"
#include "ravnsim/card.h"

using namespace ravnsim::card;

namespace {
namespace backend_test {

// A back-end with no bus: every slave query fails, the counters are fixed.
class idle_backend final : public backend {
 public:
  // The bus line prints this name, and the last test looks for it there.
  std::string_view kind() const override { return "idle"; }
  uint32_t run(const run_request &) override { return CARD_NOT_IMPLEMENTED; }
  void stop() override {}
  bool running() const override { return false; }
  uint8_t master_state() const override { return 1; }
  uint8_t master_requested_state() const override { return 1; }
  uint32_t request_master_state(uint8_t) override { return CARD_NOT_IMPLEMENTED; }
  // The controls test expects this value back once its own override is set to "auto".
  uint32_t bus_status() const override { return 0x4; }
  uint32_t first_link_down() const override { return 0; }
  eni_values eni_info() const override { return {}; }
  // 7 and 3 differ from each other and from 0, so swapped or missing counters show up in the bus
  // line.
  uint64_t cycles() const override { return 7; }
  uint64_t missed_cycles() const override { return 3; }
  uint32_t slave_count() const override { return 0; }
  uint32_t active_slave_count() const override { return 0; }
  // The out parameter is left as it was, here and in the queries below; only the return code tells
  // the caller that there is no value.
  uint32_t fixed_address(uint32_t, uint16_t &) const override { return kNo; }
  uint32_t name(uint32_t, std::string &) const override { return kNo; }
  uint32_t pi_range(uint32_t, bool, slave_range &) const override { return kNo; }
  uint32_t identity(uint32_t, slave_identity &) const override { return kNo; }
  uint32_t alias(uint32_t, uint16_t &) const override { return kNo; }
  uint32_t state(uint32_t, uint8_t &) const override { return kNo; }
  uint32_t requested_state(uint32_t, uint8_t &) const override { return kNo; }
  uint32_t dl_status(uint32_t, uint16_t &) const override { return kNo; }
  uint32_t al_status_code(uint32_t, uint16_t &) const override { return kNo; }
  uint32_t clear_state_error(uint32_t) override { return kNo; }
  void write_outputs(const uint8_t *, uint32_t, uint64_t) override {}
  void read_inputs(uint8_t *, uint32_t, uint64_t) override {}
  uint32_t sdo_upload(const sdo_address &, std::vector<uint8_t> &) override { return kNo; }
  uint32_t sdo_download(const sdo_address &, const uint8_t *, uint32_t) override { return kNo; }
  uint32_t foe_read(uint16_t, const std::filesystem::path &, const std::string &) override {
    return kNo;
  }
  uint32_t foe_write(uint16_t, const std::filesystem::path &, const std::string &) override {
    return kNo;
  }
  uint32_t eeprom_read(uint16_t, uint16_t, uint16_t, std::vector<uint8_t> &) override { return kNo; }
  uint32_t eeprom_write(uint16_t, uint16_t, const uint8_t *, uint16_t) override { return kNo; }
  uint32_t memory_read(uint16_t, uint16_t, uint16_t, std::vector<uint8_t> &) override { return kNo; }
  uint32_t memory_write(uint16_t, uint16_t, const uint8_t *, uint16_t) override { return kNo; }
  uint32_t diagnostics(bool, const std::vector<uint16_t> &, std::vector<uint8_t> &) override {
    return kNo;
  }
  uint32_t diagnostic_states(bool, const std::vector<uint16_t> &, std::vector<uint8_t> &) override {
    return kNo;
  }
  uint32_t link_status(size_t, std::vector<uint8_t> &) override { return kNo; }
  std::optional<std::string> next_error() override { return std::nullopt; }

 private:
  // One failure code shared by the slave queries and transfers; no test here compares against it.
  static constexpr uint32_t kNo = 0x800A;
};

// One call of the factory, kept in call order for the first test to count and compare.
struct made {
  unsigned board, channel;
};

class BackendSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ravn-backend-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    card_options opt;
    opt.dir = dir_;
    // Channel 1 of board 0 runs the idle back-end, the rest the scripted one.
    opt.backends = [this](const backend_context &c) -> std::unique_ptr<backend> {
      // Noted before the choice, so both kinds of back-end are counted. The lambda holds `this`,
      // so the card must not call it after the fixture is gone.
      made_.push_back({c.board, c.channel});
      if (c.board == 0 && c.channel == 1) return std::make_unique<idle_backend>();
      return make_scripted_backend(c);
    };
    std::string error;
    card_ = card::start(opt, &error);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use card_ without
    // a null check.
    ASSERT_TRUE(card_) << error;
  }
  void TearDown() override {
    // The card goes first, because the folder it was given is removed next.
    card_.reset();
    std::filesystem::remove_all(dir_);
  }
  // `ch` picks the channel object while `words` names board and channel again as text, so the
  // caller has to keep the two in step. A missing answer becomes "(none)", which shows up in the
  // failure text.
  std::string control(unsigned ch, std::vector<std::string_view> words) {
    return bus_control(card_->at(0, ch), words).value_or("(none)");
  }

  std::string dir_;
  std::vector<made> made_;
  std::unique_ptr<card> card_;
};

TEST_F(BackendSeam, TheFactoryMakesOneBackEndPerChannel) {
  // The tests address channel 1 of board 0, so there is no point in going on without it.
  ASSERT_GE(card_->channel_count(0), 2u);
  size_t channels = 0;
  for (unsigned b = 0; b < card_->board_count(); ++b) channels += card_->channel_count(b);
  ASSERT_EQ(made_.size(), channels);
  // Each call is compared with the one before it, so a second call in a row for the same channel
  // fails here, while the sum above catches a wrong total.
  for (size_t i = 1; i < made_.size(); ++i)
    EXPECT_TRUE(made_[i - 1].board != made_[i].board || made_[i - 1].channel != made_[i].channel);
  // scripted() is null when the channel runs another back-end, which is how the two kinds are told
  // apart.
  EXPECT_NE(bus_of(card_->at(0, 0)).scripted(), nullptr);
  EXPECT_EQ(bus_of(card_->at(0, 1)).scripted(), nullptr);
  EXPECT_EQ(bus_of(card_->at(0, 1)).driver().kind(), "idle");
}

TEST_F(BackendSeam, ScriptedControlsAreRefusedOnAnotherBackEnd) {
  // The third word is the channel number, "1" in these rows; the loop swaps in "0" to send the
  // same command to the scripted channel.
  const std::vector<std::vector<std::string_view>> rows = {
      {"slaves", "0", "1", "none"},   {"loopback", "0", "1", "on"},
      {"inputs", "0", "1", "00"},     {"ready", "0", "1", "0", "1"},
      {"slave-state", "0", "1", "0", "8"}, {"offline", "0", "1", "0", "1"},
  };
  for (const auto &w : rows) {
    EXPECT_EQ(control(1, w), "err scripted back-end only\n") << w[0];
    auto on_scripted = w;
    on_scripted[2] = "0";
    // Only the refusal is ruled out here; what else the scripted back-end answers is not checked.
    EXPECT_NE(control(0, on_scripted), "err scripted back-end only\n") << w[0];
  }
  // The firmware's own controls work on both.
  EXPECT_EQ(control(1, {"bus-status", "0", "1", "0x10000"}), "ok\n");
  EXPECT_EQ(bus_of(card_->at(0, 1)).bus_status(), 0x10000u);
  // "auto" drops the fixed value, so the 0x4 of idle_backend shows through again.
  EXPECT_EQ(control(1, {"bus-status", "0", "1", "auto"}), "ok\n");
  EXPECT_EQ(bus_of(card_->at(0, 1)).bus_status(), 0x4u);
  EXPECT_EQ(control(1, {"pdo-version", "0", "1", "6"}), "ok\n");
}

TEST_F(BackendSeam, TheBusLineNamesTheBackEndAndItsCycles) {
  const std::string idle = control(1, {"bus", "0", "1"});
  // The closing "\nok\n" pins these fields to the end of the bus line, with the status right
  // behind it.
  EXPECT_NE(idle.find(" backend=idle cycles=7 missed=3\nok\n"), std::string::npos) << idle;
  const std::string scripted = control(0, {"bus", "0", "0"});
  // rfind limited to position 0 tests that the answer starts with this text. The fields between
  // this part and the back-end part are left unchecked.
  EXPECT_EQ(scripted.rfind("running=0 state=1 slaves=0 runs=0", 0), 0u) << scripted;
  EXPECT_NE(scripted.find(" backend=scripted cycles=0 missed=0\nok\n"), std::string::npos)
      << scripted;
}

}  // namespace backend_test
}  // namespace
