// The master back-end through its interface: the card master over the
// simulated core (a thread of this process) and the segment's slaves, the
// channel's pdo_module in plain memory. A bus run of the coupler fixture
// reaches OP; every query and service answers what the card API answers; the
// engine moves outputs to the slaves and looped-back inputs into the input
// slot once a cycle; a failed run and a stop leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "card_console.h"
#include "master_backend.h"
#include "master_backend_internal.h"
#include "ravn/layout/mailbox.h"
#include "ravn/layout/shadow_copy.h"
#include "ravn/master/api.h"
#include "ravn/master/qel_samples.h"
#include "ravnsim/pi_engine.h"
#include "ravnsim/r5/r5.h"
#include "ravnsim/segment/segment.h"
#include "sim/wire_master.h"
#include "support/r5_exchange.h"
#include "support/scoped_env.h"
#include "support/task_count.h"
#include "support/temp_dir.h"

namespace ravnsim::card {
namespace {
namespace master_backend_itest {

using namespace std::chrono_literals;

// The one FIFO priority kMasterThreadKeys gives every master thread.
constexpr int kMasterCorePriority = 40;

const std::string kFixtures = RAVN_FIXTURES_DIR;
const std::string kCouplerEni = kFixtures + "/eni/coupler_dio.xml";
constexpr uint32_t kLoopSlave = 3;  // the 16/16 slave

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// What the back-end answers for a card-API result: success with the data
// while bit 15 is clear.
uint32_t answered(uint32_t rc) { return api_failed(rc) ? rc : 0; }

// Live values (states, counts, status words) move with the cycle, and a
// loaded machine stalls it now and then: the pair is asked again until it
// agrees, within a bound.
template <typename F>
bool agree(F pair) {
  for (int i = 0; i < 200; ++i) {
    if (pair()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pair();
}

// What a frame lost to a loaded machine answers: the receive time-out, or a
// frame the core had no room for yet. The back-end passes these on as the
// card API gives them.
constexpr uint32_t kReceiveTimeout = 0x803D;
constexpr uint32_t kNotSent = 0x8010;
// The same loss in the words of particular calls: an EEPROM read step not
// done within its tries, an EEPROM write whose slave was not reached, and a
// by-position access while the master re-places its slaves after a lost scan.
constexpr uint32_t kEepromReadNotDone = 0x8031;
constexpr uint32_t kEepromWriteNotReached = 0x8039;
constexpr uint32_t kNoPositionYet = 0x8002;

// A call that sends frames, again while its answer is such a loss, within a
// bound of wall time: a loaded machine starves the simulated core for whole
// stretches, and a count of tries runs out in a few milliseconds.
template <typename F>
uint32_t answered_in_time(F call, std::initializer_list<uint32_t> also_lost = {}) {
  const auto lost = [&](uint32_t rc) {
    return rc == kReceiveTimeout || rc == kNotSent ||
           std::find(also_lost.begin(), also_lost.end(), rc) != also_lost.end();
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  uint32_t rc = call();
  while (lost(rc) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    rc = call();
  }
  return rc;
}

class MasterBackend : public ravn::test::R5DriverTest {
 protected:
  // The segment: derived from the coupler ENI, or a slave description.
  explicit MasterBackend(std::string segment = kCouplerEni) : segment_source_(std::move(segment)) {}

  void SetUp() override {
    R5DriverTest::SetUp();
    std::string error;
    segment_ = segment_source_.ends_with(".json")
                   ? segment::segment::from_json_file(segment_source_, &error)
                   : segment::segment::from_eni(segment_source_, &error);
    ASSERT_TRUE(segment_) << error;
    if (segment_->slave_count() > kLoopSlave)
      segment_->set_application(kLoopSlave, [](segment::application_io &io) {
        std::copy_n(io.outputs.begin(), std::min(io.outputs.size(), io.inputs.size()), io.inputs.begin());
      });
    std::thread([] {}).join();  // ThreadSanitizer's own thread is there before the count
    // Above the master's threads as a real core is (their keys' real-time class
    // runs at base plus normaliser).
    ravn::test::start_core_in_process(*segment_, dir_.file("mem"), r5_, link_, kMasterCorePriority);
    if (HasFatalFailure()) return;

    const std::string config = master_config_name(0, 0);
    ASSERT_TRUE(write_master_ini(dir_.file("ravn.ini"), config, dir_.file("ch0"), kMasterThreadKeys,
                                 &error))
        << error;
    library_ = master_library::start(dir_.file("ravn.ini"));
    ASSERT_TRUE(library_);
    threads_before_ = ravn::test::task_count();
    pi::engine_hooks hooks;
    hooks.user = this;
    hooks.write_outputs = [](void *u, const uint8_t *image, uint32_t size, uint64_t cycle) {
      static_cast<MasterBackend *>(u)->backend_->write_outputs(image, size, cycle);
    };
    hooks.read_inputs = [](void *u, uint8_t *image, uint32_t size, uint64_t cycle) {
      static_cast<MasterBackend *>(u)->backend_->read_inputs(image, size, cycle);
    };
    hooks.raise_irq = [](void *u) { static_cast<MasterBackend *>(u)->irqs_.fetch_add(1); };
    engine_ = std::make_unique<pi::engine>(block_.get(), sizeof(pdo_module), hooks);
    master_options options;
    options.config_name = config;
    options.op_timeout = op_timeout_;
    backend_ = make_master_backend(backend_context{0, 0, *engine_, dir_.file("ch0"), {}}, options);
  }
  void TearDown() override {
    // Stopped first: the exchange thread's hooks reach the back-end through backend_.
    if (backend_) backend_->stop();
    backend_.reset();
    engine_.reset();
    library_.reset();
    R5DriverTest::TearDown();
    if (r5_) r5_->stop();
  }

  uint32_t run(const std::string &eni = kCouplerEni) {
    run_request request;
    request.eni = eni;
    request.compatible_version = PDO_COMPATIBLE_VERSION_3;
    return backend_->run(request);
  }
  void *handle() { return static_cast<master_backend &>(*backend_).handle(); }

  // The host's side of the version-3 output triple buffer: a slot neither H
  // nor K, then H := that slot.
  void host_publish(const std::vector<uint8_t> &image) {
    pdo_module &m = *block_;
    const uint32_t h = std::atomic_ref<uint32_t>(m.output_host_word).load();
    const uint32_t k = std::atomic_ref<uint32_t>(m.output_card_word).load();
    uint32_t slot = 0;
    while (slot == h || slot == k) ++slot;
    std::memcpy(m.output_slot[slot], image.data(), image.size());
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref<uint32_t>(m.output_host_word).store(slot);
  }
  std::vector<uint8_t> host_inputs(size_t n) {
    pdo_module &m = *block_;
    const uint32_t w = std::atomic_ref<uint32_t>(m.input_card_word).load();
    std::atomic_thread_fence(std::memory_order_acquire);
    // The engine may be writing the slot again (the caller asks until the
    // image holds): word copies, as the host library's.
    std::vector<uint8_t> image(n);
    ravn::layout::shadow_copy(image.data(), m.input_slot[w % PDO_SLOT_COUNT], n);
    return image;
  }

  std::string segment_source_;
  // A bound for a stuck run, not a speed: a sanitized master on a loaded
  // two-core machine took more than 30 s to OP on the DC and line fixtures.
  std::chrono::milliseconds op_timeout_{90000};
  ravn::test::TempDir dir_;
  ravn::test::ScopedEnv mem_{"KORAX_MEM", dir_.file("mem").c_str()};
  std::unique_ptr<segment::segment> segment_;
  std::unique_ptr<r5::core> r5_;
  std::unique_ptr<r5::segment_link> link_;
  size_t threads_before_ = 0;
  std::unique_ptr<master_library> library_;
  std::unique_ptr<pdo_module> block_ = std::make_unique<pdo_module>();
  std::unique_ptr<pi::engine> engine_;
  std::unique_ptr<backend> backend_;
  std::atomic<int> irqs_{0};
};

TEST_F(MasterBackend, RunsTheCouplerToOpAndStopsWithoutAThreadLeft) {
  ASSERT_EQ(run(), 0u);
  EXPECT_TRUE(backend_->running());
  EXPECT_EQ(backend_->master_state(), kStateOp);
  EXPECT_EQ(backend_->kind(), "master");
  EXPECT_TRUE(eventually([&] { return backend_->cycles() > 20; })) << "the exchange steps with the cycle";
  EXPECT_GT(irqs_.load(), 0);
  // Every slave in OP is ready.
  EXPECT_TRUE(eventually([&] { return std::atomic_ref<uint32_t>(block_->slave_ready[0]).load() == 0xF; }));

  backend_->stop();
  EXPECT_FALSE(backend_->running());
  EXPECT_EQ(handle(), nullptr);
  EXPECT_EQ(backend_->master_state(), kStateInit);
  EXPECT_EQ(backend_->slave_count(), 0u);
  EXPECT_TRUE(ravn::test::settles_at(threads_before_)) << ravn::test::task_count() << " threads, "
                                                       << threads_before_ << " before the run";
  // A second run starts clean.
  ASSERT_EQ(run(), 0u);
  EXPECT_EQ(backend_->master_state(), kStateOp);
}

TEST_F(MasterBackend, AStepMovesOutputsToTheSlaveAndLoopedBackInputsIntoTheSlot) {
  ASSERT_EQ(run(), 0u);
  slave_range out, in;
  ASSERT_EQ(backend_->pi_range(kLoopSlave, true, out), 0u);
  ASSERT_EQ(backend_->pi_range(kLoopSlave, false, in), 0u);
  ASSERT_TRUE(out.present && in.present);
  const eni_values eni = backend_->eni_info();
  for (const uint16_t value : {0x5AA5, 0x1234}) {
    std::vector<uint8_t> image(eni.output_bytes, 0);
    std::memcpy(image.data() + out.bit_offset / 8, &value, 2);
    host_publish(image);
    EXPECT_TRUE(eventually([&] {
      const auto held = segment_->outputs(kLoopSlave);
      return held.size() >= 2 && (held[0] | held[1] << 8) == value;
    })) << std::hex << value;
    EXPECT_TRUE(eventually([&] {
      const auto inputs = host_inputs(eni.input_bytes);
      uint16_t got = 0;
      std::memcpy(&got, inputs.data() + in.bit_offset / 8, 2);
      return got == value;
    })) << std::hex << value;
  }
}

// Each row of the back-end's table against the card API on the same master.
TEST_F(MasterBackend, EveryQueryAnswersWhatTheCardApiAnswers) {
  ASSERT_EQ(run(), 0u);
  void *h = handle();
  backend &b = *backend_;
  uint16_t count = 0;
  ASSERT_EQ(EcatGetSlaveCount(h, &count), 0u);
  ASSERT_EQ(count, 4u);
  // Indexes past the last slave, and one the card API cannot even name.
  const uint32_t kBeyond[] = {4, 0x10000};

  auto per_slave = [&](auto check) {
    for (uint16_t i = 0; i < count; ++i) check(i);
  };
  auto same_u8 = [&](uint32_t (backend::*mine)(uint32_t, uint8_t &) const,
                     EcatResult (*api)(void *, uint16_t, uint8_t *)) {
    per_slave([&](uint16_t i) {
      EXPECT_TRUE(agree([&] {
        uint8_t a = 0, x = 0;
        return (b.*mine)(i, a) == answered(api(h, i, &x)) && a == x;
      })) << i;
    });
    for (const uint32_t i : kBeyond) {
      uint8_t a = 0;
      const uint32_t rc = (b.*mine)(i, a);
      EXPECT_TRUE(rc == kApiInvalidSlave || rc == kApiInvalidArgument) << std::hex << rc;
    }
  };
  auto identity_word = [&](uint32_t slave_identity::*word, uint32_t _ECAT_SII_CONST_CONTENT_SHORT::*api_word) {
    per_slave([&](uint16_t i) {
      uint16_t fixed = 0;
      ASSERT_EQ(EcatGetSlaveFixAddress(h, i, &fixed), 0u);
      _ECAT_SII_CONST_CONTENT_SHORT c{};
      ASSERT_EQ(EcatMasterGetSlaveSIIContent(h, fixed, &c), 0u);
      slave_identity id;
      ASSERT_EQ(b.identity(i, id), 0u);
      EXPECT_EQ(id.*word, c.*api_word) << i;
    });
  };
  auto register_word = [&](uint32_t (backend::*mine)(uint32_t, uint16_t &) const, uint16_t reg) {
    per_slave([&](uint16_t i) {
      uint16_t got = 0;
      uint8_t bytes[2] = {};
      // The position asked anew each try: a rescan re-places the slaves.
      ASSERT_EQ(answered_in_time([&] {
                  uint16_t position = 0;
                  const uint32_t rc = EcatGetSlaveActivePosIndex(h, 1, &i, &position);
                  return rc != 0 ? rc : EcatReadMemoryByPosIndex(h, 1, &position, reg, 2, bytes);
                }, {kNoPositionYet}),
                0u);
      ASSERT_EQ(answered_in_time([&] { return (b.*mine)(i, got); }, {kNoPositionYet}), 0u);
      EXPECT_EQ(got, bytes[0] | bytes[1] << 8) << i;
    });
  };
  auto pi_info = [&](bool outputs) {
    per_slave([&](uint16_t i) {
      uint16_t bits = 0, start = 0;
      const uint32_t rc = outputs ? EcatGetSlavePIOutputsInfo(h, i, &bits, &start)
                                  : EcatGetSlavePIInputsInfo(h, i, &bits, &start);
      slave_range r;
      ASSERT_EQ(b.pi_range(i, outputs, r), 0u);
      EXPECT_EQ(r.present, rc == 0) << i;
      if (rc == 0) {
        EXPECT_EQ(r.bit_size, bits) << i;
        EXPECT_EQ(r.bit_offset, start) << i;
      } else {
        EXPECT_EQ(rc, kApiRegionMissing) << i;
      }
    });
  };
  const std::vector<uint16_t> all = {0, 1, 2, 3};

  const std::map<uint16_t, std::function<void()>> checks = {
      {MAIL_CMD_BUS_IS_RUNNING, [&] {
         uint8_t started = 0;
         ASSERT_EQ(EcatIsMasterStarted(h, &started), 0u);
         EXPECT_EQ(b.running(), started != 0);
       }},
      {MAIL_CMD_BUS_STATUS, [&] {
         EXPECT_TRUE(agree([&] {
           uint32_t w = 0;
           return EcatGetBusStatus(h, &w) == 0 && b.bus_status() == w;
         }));
       }},
      {MAIL_CMD_FIRST_LINK_DOWN_PORT, [&] {
         uint32_t w = 0;
         ASSERT_EQ(EcatGetFirstLinkDownPortStatus(h, &w), 0u);
         EXPECT_EQ(b.first_link_down(), w);
       }},
      {MAIL_CMD_MASTER_STATE, [&] {
         EXPECT_TRUE(agree([&] {
           uint8_t s = 0;
           return EcatGetMasterState(h, &s) == 0 && b.master_state() == s;
         }));
       }},
      {MAIL_CMD_MASTER_REQ_STATE, [&] {
         uint8_t s = 0;
         ASSERT_EQ(EcatGetMasterReqState(h, &s), 0u);
         EXPECT_EQ(b.master_requested_state(), s);
       }},
      {MAIL_CMD_REQUEST_MASTER_STATE, [&] {
         EXPECT_EQ(b.request_master_state(kStateOp), 0u);
         EXPECT_EQ(b.request_master_state(7), EcatRequestMasterState(h, 7));
         EXPECT_NE(b.request_master_state(7), 0u);
       }},
      {MAIL_CMD_SLAVE_COUNT, [&] { EXPECT_EQ(b.slave_count(), count); }},
      {MAIL_CMD_ACTIVE_SLAVE_COUNT, [&] {
         EXPECT_TRUE(agree([&] {
           uint16_t n = 0;
           EcatGetActiveSlaveCount(h, &n);
           return b.active_slave_count() == n;
         }));
       }},
      {MAIL_CMD_SLAVE_STATE, [&] { same_u8(&backend::state, EcatGetSlaveState); }},
      {MAIL_CMD_SLAVE_STATE_EX, [&] { same_u8(&backend::state, EcatGetSlaveState); }},
      {MAIL_CMD_SLAVE_REQ_STATE, [&] { same_u8(&backend::requested_state, EcatGetSlaveReqState); }},
      {MAIL_CMD_SLAVE_REQ_STATE_EX, [&] { same_u8(&backend::requested_state, EcatGetSlaveReqState); }},
      {MAIL_CMD_SLAVE_PI_OUTPUTS_INFO, [&] { pi_info(true); }},
      {MAIL_CMD_SLAVE_PI_INPUTS_INFO, [&] { pi_info(false); }},
      {MAIL_CMD_SLAVE_FIX_ADDR, [&] {
         per_slave([&](uint16_t i) {
           uint16_t a = 0, x = 0;
           EXPECT_EQ(b.fixed_address(i, a), answered(EcatGetSlaveFixAddress(h, i, &x)));
           EXPECT_EQ(a, 1001 + i);
           EXPECT_EQ(a, x);
         });
         uint16_t a = 0;
         for (const uint32_t i : kBeyond) EXPECT_TRUE(api_failed(b.fixed_address(i, a))) << i;
       }},
      {MAIL_CMD_SLAVE_VENDOR_ID, [&] { identity_word(&slave_identity::vendor_id, &_ECAT_SII_CONST_CONTENT_SHORT::vendorId); }},
      {MAIL_CMD_SLAVE_PRODUCT_CODE, [&] { identity_word(&slave_identity::product_code, &_ECAT_SII_CONST_CONTENT_SHORT::productCode); }},
      {MAIL_CMD_SLAVE_REVISION_NO, [&] { identity_word(&slave_identity::revision_no, &_ECAT_SII_CONST_CONTENT_SHORT::revisionNumber); }},
      {MAIL_CMD_SLAVE_SERIAL_NO, [&] { identity_word(&slave_identity::serial_no, &_ECAT_SII_CONST_CONTENT_SHORT::serialNumber); }},
      {MAIL_CMD_SLAVE_ALIAS, [&] { register_word(&backend::alias, 0x0012); }},
      {MAIL_CMD_SLAVE_AL_STATUS_CODE, [&] { register_word(&backend::al_status_code, 0x0134); }},
      {MAIL_CMD_SLAVE_DL_STATUS, [&] {
         per_slave([&](uint16_t i) {
           uint16_t position = 0, got = 0;
           ASSERT_EQ(EcatGetSlaveActivePosIndex(h, 1, &i, &position), 0u);
           _ECAT_REG_DL_STATUS st{};
           ASSERT_EQ(answered_in_time([&] { return EcatGetDLStatus(h, 1, &position, &st); }), 0u);
           ASSERT_EQ(answered_in_time([&] { return b.dl_status(i, got); }), 0u);
           EXPECT_EQ(got, st.value) << i;
         });
       }},
      {MAIL_CMD_SLAVE_INFO, [&] {
         // Identity, alias and the bit ranges: the rows above; here the parts answer.
         per_slave([&](uint16_t i) {
           slave_identity id;
           uint16_t alias = 0;
           EXPECT_EQ(b.identity(i, id), 0u);
           EXPECT_EQ(answered_in_time([&] { return b.alias(i, alias); }), 0u);
         });
       }},
      {MAIL_CMD_CLEAR_SLAVE_STATE_ERROR, [&] { EXPECT_EQ(b.clear_state_error(1), EcatClearSlaveStateError(h, 1)); }},
      {MAIL_CMD_ENI_INFO, [&] {
         const eni_values v = b.eni_info();
         uint32_t in = 0, out = 0;
         ASSERT_EQ(EcatGetProcessImageSizeEx(h, &in, &out), 0u);
         EXPECT_EQ(v.main_cycle_us, 1000u);
         EXPECT_EQ(v.mailbox_cycle_us, 10000u);
         EXPECT_EQ(v.input_bytes, in);
         EXPECT_EQ(v.output_bytes, out);
       }},
      {MAIL_CMD_ENI_INFO_EX, [&] {
         char crc[129] = {};
         uint32_t length = 128;
         ASSERT_EQ(EcatMasterGetCRC(h, crc, &length), 0u);
         EXPECT_EQ(b.eni_info().crc, crc);
         EXPECT_EQ(b.eni_info().crc, "7B3E9A12-COUPLER-DIO-0001-4C8D2E6F1A0B");
       }},
      {MAIL_CMD_SDO_UPLOAD, [&] {
         // The coupler's slaves have no mailbox: both answer the same refusal.
         std::vector<uint8_t> got;
         uint8_t buffer[16];
         uint32_t length = 0;
         const uint32_t rc = b.sdo_upload(sdo_address{1, 0x1018, 1, false, 200}, got);
         EXPECT_EQ(rc, EcatCoeSDOUpload(h, 1, 0x1018, 1, 0, &length, buffer, sizeof buffer, 200));
         EXPECT_TRUE(api_failed(rc));
       }},
      {MAIL_CMD_SDO_DOWNLOAD, [&] {
         uint8_t value[4] = {1, 2, 3, 4};
         const uint32_t rc = b.sdo_download(sdo_address{1, 0x2000, 1, false, 200}, value, 4);
         EXPECT_EQ(rc, EcatCoeSDODownload(h, 1, 0x2000, 1, 0, 4, value, 4, 200));
         EXPECT_TRUE(api_failed(rc));
       }},
      {MAIL_CMD_FOE_READ, [&] {
         const std::string local = dir_.file("staged.bin");
         EXPECT_EQ(b.foe_read(1, local, "a.bin"), QELMbxFoE_Read(h, 1, local.c_str(), "a.bin"));
       }},
      {MAIL_CMD_FOE_WRITE, [&] {
         const std::string local = dir_.file("staged.bin");
         dir_.write("staged.bin", "data");
         EXPECT_EQ(b.foe_write(1, local, "a.bin"), QELMbxFoE_Write(h, 1, local.c_str(), "a.bin"));
       }},
      {MAIL_CMD_EEPROM_READ, [&] {
         // Bytes 16-31: the identity words.
         std::vector<uint8_t> got;
         ASSERT_EQ(answered_in_time([&] { return b.eeprom_read(kLoopSlave, 16, 16, got); }, {kEepromReadNotDone}), 0u);
         uint8_t direct[16] = {};
         const uint16_t fixed = 1004;
         ASSERT_EQ(answered_in_time([&] { return EcatReadEEPROMByFixAddress(h, 1, &fixed, 16, 16, direct); },
                                   {kEepromReadNotDone}), 0u);
         EXPECT_EQ(got, std::vector<uint8_t>(direct, direct + 16));
         slave_identity id;
         ASSERT_EQ(b.identity(kLoopSlave, id), 0u);
         uint32_t vendor = 0;
         std::memcpy(&vendor, got.data(), 4);
         EXPECT_EQ(vendor, id.vendor_id);
         EXPECT_EQ(b.eeprom_read(4, 16, 2, got), kApiInvalidSlave);
       }},
      {MAIL_CMD_EEPROM_WRITE, [&] {
         const uint8_t value[2] = {0x12, 0x34};
         ASSERT_EQ(answered_in_time([&] { return b.eeprom_write(kLoopSlave, 0x100, value, 2); },
                                   {kEepromWriteNotReached}),
                   0u);
         uint8_t back[2] = {};
         const uint16_t fixed = 1004;
         ASSERT_EQ(answered_in_time([&] { return EcatReadEEPROMByFixAddress(h, 1, &fixed, 0x100, 2, back); },
                                   {kEepromReadNotDone}), 0u);
         EXPECT_EQ(back[0], 0x12);
         EXPECT_EQ(back[1], 0x34);
       }},
      {MAIL_CMD_SLAVE_MEMORY_WRITE, [&] {
         const uint8_t value[2] = {0xA5, 0x5A};
         ASSERT_EQ(answered_in_time([&] { return b.memory_write(kLoopSlave, 0x1800, value, 2); }, {kNoPositionYet}),
                   0u);
         uint8_t back[2] = {};
         const uint16_t position = kLoopSlave;
         ASSERT_EQ(answered_in_time([&] { return EcatReadMemoryByPosIndex(h, 1, &position, 0x1800, 2, back); }), 0u);
         EXPECT_EQ(back[0] | back[1] << 8, 0x5AA5);
         EXPECT_EQ(segment_->read16(kLoopSlave, 0x1800), 0x5AA5);
       }},
      {MAIL_CMD_SLAVE_MEMORY_READ, [&] {
         std::vector<uint8_t> got;
         ASSERT_EQ(answered_in_time([&] { return b.memory_read(kLoopSlave, 0x0010, 2, got); }, {kNoPositionYet}), 0u);
         ASSERT_EQ(got.size(), 2u);
         EXPECT_EQ(got[0] | got[1] << 8, 1004);  // the configured station address
       }},
      {MAIL_CMD_DIAGNOSTICS, [&] {
         EXPECT_TRUE(agree([&] {
           std::vector<uint8_t> got;
           _ECAT_SLAVE_DIAGNOSTIC_INFO records[4] = {};
           if (answered_in_time([&] { return b.diagnostics(true, all, got); }) != 0 ||
               answered_in_time([&] { return EcatGetDiagnostics(h, nullptr, 4, all.data(), records); }) != 0 ||
               got.size() != sizeof(_ECAT_MASTER_DIAGNOSTIC_INFO) + sizeof records)
             return false;
           for (size_t i = 0; i < 4; ++i) {
             _ECAT_SLAVE_DIAGNOSTIC_INFO mine{};
             std::memcpy(&mine, got.data() + sizeof(_ECAT_MASTER_DIAGNOSTIC_INFO) + i * sizeof mine, sizeof mine);
             if (mine.vendorId != records[i].vendorId || mine.productCode != records[i].productCode ||
                 mine.serialNumber != records[i].serialNumber || mine.flags != records[i].flags)
               return false;
           }
           return true;
         }));
       }},
      {MAIL_CMD_SLAVE_DIAG_STATES, [&] {
         EXPECT_TRUE(agree([&] {
           std::vector<uint8_t> got;
           uint32_t word = 0, flags[4] = {};
           _ECAT_SII_CONST_CONTENT_SHORT ids[4] = {};
           if (b.diagnostic_states(true, all, got) != 0 ||
               EcatGetSlaveDiagnosticStates(h, &word, 4, all.data(), flags, ids) != 0)
             return false;
           std::vector<uint8_t> expected(4);
           std::memcpy(expected.data(), &word, 4);
           expected.insert(expected.end(), reinterpret_cast<uint8_t *>(flags), reinterpret_cast<uint8_t *>(flags + 4));
           expected.insert(expected.end(), reinterpret_cast<uint8_t *>(ids), reinterpret_cast<uint8_t *>(ids + 4));
           return got == expected;
         }));
       }},
      {MAIL_CMD_SLAVE_LINK_STATUS, [&] {
         std::vector<uint8_t> got;
         ASSERT_EQ(b.link_status(10, got), 0u);
         ASSERT_EQ(got.size(), 4 * 488u);
         // Slave 1 sees slave 0 on port 0 and slave 2 on port 1, by the master's names.
         const uint8_t *r = got.data() + 488;
         uint32_t neighbours = 0;
         std::memcpy(&neighbours, r + 4, 4);
         EXPECT_EQ(neighbours, 2u);
         char name[64] = {};
         uint32_t length = sizeof name - 1;
         ASSERT_EQ(EcatMasterGetSlaveName(h, 1001, name, &length), 0u);
         EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 8)), std::string(name).substr(0, 31));
         std::string mine;
         ASSERT_EQ(b.name(0, mine), 0u);
         EXPECT_EQ(mine, name);
       }},
      {MAIL_CMD_LAST_ERROR, [&] {
         // A loaded machine loses frames, and the running master queues
         // errors of its own meanwhile: drained again until the two agree.
         EXPECT_TRUE(agree([&] {
           while (b.next_error()) {
           }
           uint16_t severity = 0, location = 0;
           char text[256];
           uint32_t length = 0;
           return EcatGetLastError(h, &severity, &location, text, sizeof text, &length) == kApiNoMoreItems;
         }));
         // The run keeps warnings and errors of every location: what the
         // host's LAST_ERROR hands out. A plain trace line stays out.
         uint16_t mode = 0, severities = 0, locations = 0;
         ASSERT_EQ(EcatGetTraceMode(h, &mode), 0u);
         ASSERT_EQ(EcatGetTraceCategories(h, &severities, &locations), 0u);
         EXPECT_EQ(mode, 1);
         EXPECT_EQ(severities, 6);
         EXPECT_EQ(locations, 0xFFFF);
         ASSERT_EQ(EcatAddTraceMessage(h, "probe", 5), 0u);
         while (const auto error = b.next_error()) EXPECT_EQ(error->find("probe"), std::string::npos) << *error;
       }},
      {MAIL_CMD_RUN_COMMAND, [&] {
         per_slave([&](uint16_t i) {
           std::string mine;
           char name[64] = {};
           uint32_t length = sizeof name - 1;
           uint16_t fixed = 0;
           ASSERT_EQ(EcatGetSlaveFixAddress(h, i, &fixed), 0u);
           ASSERT_EQ(EcatMasterGetSlaveName(h, fixed, name, &length), 0u);
           ASSERT_EQ(b.name(i, mine), 0u);
           EXPECT_EQ(mine, name) << i;
         });
       }},
  };
  for (const master_query &row : master_queries()) {
    SCOPED_TRACE(mail_cmd_info(row.command)->name);
    const auto it = checks.find(row.command);
    ASSERT_NE(it, checks.end()) << "a row without its check";
    it->second();
  }
}

// The segment lacks the ENI's 16/16 slave: the master stays below OP.
class MasterBackendShortSegment : public MasterBackend {
 protected:
  MasterBackendShortSegment() : MasterBackend(kFixtures + "/slaves/line3.json") { op_timeout_ = 3s; }
};

TEST_F(MasterBackendShortSegment, AFailedRunAnswersTheCodeAndLeavesNothing) {
  const uint32_t rc = run();
  EXPECT_EQ(rc, kApiTimeout) << std::hex << rc;
  EXPECT_EQ(handle(), nullptr);
  EXPECT_FALSE(backend_->running());
  EXPECT_EQ(backend_->master_state(), kStateInit);
  EXPECT_EQ(backend_->slave_count(), 0u);
  EXPECT_EQ(backend_->cycles(), 0u);
  EXPECT_TRUE(ravn::test::settles_at(threads_before_)) << ravn::test::task_count() << " threads";
  // Nothing of the run is left to trip the next one: it fails the same way.
  EXPECT_EQ(run(), rc);
  EXPECT_EQ(handle(), nullptr);
}

TEST_F(MasterBackend, AMissingEniOrAShortOpTimeOutLeavesNoMaster) {
  EXPECT_EQ(run(dir_.file("absent.xml")), kApiFileOpen);
  EXPECT_EQ(handle(), nullptr);
  master_options options;
  options.config_name = master_config_name(0, 0);
  options.op_timeout = 1ms;
  backend_ = make_master_backend(backend_context{0, 0, *engine_, dir_.file("ch0"), {}}, options);
  EXPECT_EQ(run(), kApiTimeout);
  EXPECT_EQ(handle(), nullptr);
  EXPECT_TRUE(ravn::test::settles_at(threads_before_)) << ravn::test::task_count() << " threads";
}

// The coupler's line with an input image beyond one card slot: the host
// could not map it.
TEST_F(MasterBackend, AnImageAboveOneCardSlotIsRefused) {
  std::ifstream in(kCouplerEni);
  std::string eni((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string size = "<ByteSize>7</ByteSize>";
  ASSERT_NE(eni.find(size), std::string::npos);
  eni.replace(eni.find(size), size.size(), "<ByteSize>" + std::to_string(PDO_SLOT_SIZE + 8) + "</ByteSize>");
  dir_.write("large.xml", eni);
  EXPECT_EQ(run(dir_.file("large.xml")), kApiRegionOutside);
  EXPECT_EQ(handle(), nullptr);
  EXPECT_TRUE(ravn::test::settles_at(threads_before_)) << ravn::test::task_count() << " threads";
}

// The card console's commands on the master back-end: every row the host's
// console lists runs and answers with the text the row promises.
class MasterBackendConsole : public MasterBackend {
 protected:
  MasterBackendConsole() : MasterBackend(kCoeEni) {}
  void SetUp() override {
    MasterBackend::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir_.file("ch0"));
    std::filesystem::copy_file(kCoeEni, dir_.file("ch0") + "/main_road_coe.xml");
    console_target target;
    target.bus = backend_.get();
    target.run = [this](const std::filesystem::path &eni) { return run(eni.string()); };
    target.stop = [this] { backend_->stop(); };
    target.file = [this](std::string_view name) -> std::optional<std::filesystem::path> {
      if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
      return dir_.file("ch0") + "/" + std::string(name);
    };
    target.auto_clear = &auto_clear_;
    console_ = std::make_unique<card_console>(std::move(target));
  }
  void TearDown() override {
    console_.reset();
    MasterBackend::TearDown();
  }
  static inline const std::string kCoeEni = kFixtures + "/eni/main_road_coe.xml";
  std::atomic<uint32_t> auto_clear_{0};
  std::unique_ptr<card_console> console_;
};

// The REMOTE rows of the host's console help, by their command words.
std::vector<std::string> host_console_remote_words() {
  std::ifstream in(kFixtures + "/../../tools/cardtool/console_help.cpp");
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("REMOTE(\"");
    if (at == std::string::npos || line.find("#define") != std::string::npos) continue;
    const std::string rest = line.substr(at + 8);
    words.push_back(rest.substr(0, rest.find_first_of(" \"")));
  }
  return words;
}

TEST_F(MasterBackendConsole, EveryCommandTheHostListsAnswersOnTheMaster) {
  ASSERT_EQ(run(kCoeEni), 0u);
  constexpr uint32_t kAnyFailure = 0xFFFFFFFF;
  struct row {
    const char *line;
    uint32_t result;      // 0, a card result, or any failure but "not implemented"
    const char *pattern;  // the answer, a regular expression
  };
  // In an order that leaves the bus running for the slave rows and stops it last.
  const row rows[] = {
      {":help? EcatGetSlave?ount", 0, "EcatGetSlaveCount ->count:int\r\n"},
      {"korax_debug 3", 0, "0\r\n"},
      {"korax_adj 5", 0, "0\r\n"},
      {"korax_pdo_offset 16", 0, "0\r\n"},
      {"switch trace,1", 0, "0\r\n"},
      {"debug_control frames,0", 0, "0\r\n"},
      {"GLOBAL", 0, "backend: master\r\nbus running: 1\r\nmaster state: OP\r\nslaves: 5\r\nports: 1\r\n"
                    "(.|\r\n)*korax_debug: 3\r\n(.|\r\n)*switch.trace: 1\r\n"},
      {"lsslave", 0, "0 1001 OP Term 1 \\(EK1100\\)\n(.*\n){3}4 1005 OP Term 5 \\(CoE loop\\)\n"},
      {"devmem 0x100,4,0x12345678", 0, "0x12345678\r\n"},
      {"devmem 0x100 2", 0, "0x5678\r\n"},
      {"dp 0x100,4", 0, "78 56 34 12\r\n"},
      {"FlashErase 0,16", 0, "0\r\n"},
      {"FlashWrite 0,01 02", 0, "0\r\n"},
      {"FlashRead 0,3", 0, "01 02 FF\r\n"},
      {"phy_reg_r 0,3", 0, "0xCA5D\r\n"},
      {"phy_reg_w 0,4,0x01E1", 0, "0\r\n"},
      {"phy_reg_r 0,4", 0, "0x01E1\r\n"},
      {"phy_reset 0", 0, "0\r\n"},
      {"phy_reg_r 0,4", 0, "0x0000\r\n"},
      {"lsphy", 0, "port 0: id 0x0000CA5D, control 0x3100, status 0x782D, link up\r\n"},
      {"LINK", 0, "port 0: link up, first link down 0x00000000\r\n"},
      {"EcatSetPortNum 2", 0, "0\r\n"},
      {"EcatGetPortNum", 0, "2\r\n"},
      {"EcatSetPortNum 3", 0x8002, ".*\r\n"},
      {"MEMORY_TEST 4096,2", 0, "MEMORY_TEST PASSED: 2 x 4096 bytes, 0 errors\r\n"},
      {"MEMORY_SNAPSHOT", 0, "VmSize:.*\r\nVmRSS:.*\r\n(.|\r\n)*"},
      {"TOP", 0, "tid name utime stime \\(clock ticks\\)\r\n(\\d+ .*\r\n)+"},
      {"NEW_DELETE_TEST 64,10", 0, "NEW_DELETE_TEST: 10 x 64 bytes, \\d+ ns a pair\r\n"},
      {"JITTER_TEST 1000,5", 0, "JITTER_TEST: 5 cycles of 1000 us, late min -?\\d+ us, max \\d+ us, mean -?\\d+ us\r\n"},
      {"SEND_TEST 0,5", 0, "SEND_TEST port 0: 5 sent, [1-5] answered\r\n"},
      {"PI_TEST_GET", 0, "PI_TEST stopped\r\n"},
      {"PI_TEST_RUN 1000", 0, "0\r\n"},
      {"PI_TEST_GET", 0, "PI_TEST running: \\d+ cycles, \\d+ missed\r\n"},
      {"PI_TEST_STOP", 0, "0\r\n"},
      {"demo_run", 0, "0\r\n"},
      {"demo_status", 0, "PI_TEST running: \\d+ cycles, \\d+ missed\r\n"},
      {"demo_stop", 0, "0\r\n"},
      {":FILE:DOWNLOAD probe.bin,3", 0, "0\r\n"},
      {":FILE:UPLOAD probe.bin", 0, ""},  // three zero bytes, checked below
      {":FILE:UPDATE probe.bin", 0, "3 bytes into the flash\r\n"},
      {":FILE:UPLOAD ../escape", 0x8002, ""},
      {"EcatGetPIQueueNum", 0, "128\r\n"},
      {"EcatSetLoopBack 0", 0, "0\r\n"},
      {"ecatbusstatus", 0, "0x00000000\r\n"},
      {"EcatBusIsRunning", 0, "1\r\n"},
      {"EcatCoeSDOUpload 4,0x1018,1,0,4", 0, "0x00000A5A\r\n"},
      {"EcatCoeSDOUpload 4,0x1018,2,0,4", 0, "0x0000C0E5\r\n"},
      {"EcatCoeSDOUpload 4,0x1018", 0x8002, "usage: EcatCoeSDOUpload .*\r\n"},
      {"EcatCoeSDOUpload 4,0x1018,9,0,4", kAnyFailure, ""},
      {"EcatCoeSDODownload 4,0x7000,1,0,3412", 0, "0\r\n"},
      {"EcatFoERead 4,firmware.bin,foe.bin", kAnyFailure, ""},
      {"EcatFoEWrite 4,firmware.bin,probe.bin", kAnyFailure, ""},
      {"EcatRequestMasterState 8", 0, "0\r\n"},
      {"EcatResetSTATistics", 0, "0\r\n"},
      {"EcatGetMasterState", 0, "8\r\n"},
      {"EcatGetSlaveCount", 0, "5\r\n"},
      {"EcatGetActiveSlaveCount", 0, "5\r\n"},
      {"EcatGetSlavePortPhysics 0", 0, "0x[0-9A-F]{2}\r\n"},
      {"EcatEepromRead 4,0x10,4", 0, "5A 0A 00 00\r\n"},
      {"EcatEepromWrite 4,0x10,5A0A0000", 0, "0\r\n"},
      {"EcatMemoryWrite 4,0x1200,AA 55", 0, "0\r\n"},
      {"EcatMemoryRead 4,0x1200,2", 0, "AA 55\r\n"},
      {"EcatSlaveIsActive 0", 0, "1\r\n"},
      {"EcatSlaveIsActive 99", 0, "0\r\n"},
      {"EcatGetSlaveState 4", 0, "8\r\n"},
      {"EcatGetSlaveState 99", kAnyFailure, ""},
      {"EcatGetSlaveDLStatus 0", 0, "0x[0-9A-F]{4}\r\n"},
      {"EcatGetSlaveALStatusCode 0", 0, "0x0000\r\n"},
      {"EcatClearSlaveStateError 0", 0, "0\r\n"},
      {"EcatAutoClearSlaveStateErrorEnableSet 1", 0, "0\r\n"},
      {"EcatAutoClearSlaveStateErrorEnableGet", 0, "1\r\n"},
      {"EcatGetSlavePIInputsInfo 2", 0, "bit_offset=\\d+ bit_size=4\r\n"},
      {"EcatGetSlavePIOutputsInfo 1", 0, "bit_offset=\\d+ bit_size=4\r\n"},
      {"EcatGetSlaveVendorID 4", 0, "0x00000A5A\r\n"},
      {"EcatGetSlaveProductCode 4", 0, "0x0000C0E5\r\n"},
      {"EcatGetSlaveRevisionNo 4", 0, "0x00020001\r\n"},
      {"EcatGetSlaveSerialNo 4", 0, "0x00012345\r\n"},
      {"EcatGetSlaveAlias 0", 0, "\\d+\r\n"},
      {"EcatGetSlaveFixAddress 4", 0, "1005\r\n"},
      {"EcatGetFirstLinkDownPortStatus", 0, "0x00000000\r\n"},
      {"EcatBusStop", 0, "0\r\n"},
      {"EcatBusIsRunning", 0, "0\r\n"},
      {"EcatBusRun main_road_coe.xml", 0, "0\r\n"},
      {"EcatGetMasterState", 0, "8\r\n"},
      {"EcatReset", 0, "0\r\n"},
      {"EcatBusIsRunning", 0, "0\r\n"},
      {"RESET", 0, "0\r\n"},
      {"EcatGetPortNum", 0, "1\r\n"},
  };
  std::set<std::string> covered;
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    const std::string line = r.line;
    covered.insert(line.substr(0, line.find(' ')));
    // A frame lost to a loaded machine fails a bus row now and then.
    std::optional<console_answer> a;
    const auto once = [&] {
      a = console_->run(line);
      return a ? a->result : 0u;
    };
    if (r.result == 0)
      answered_in_time(once, {kEepromReadNotDone, kEepromWriteNotReached, kNoPositionYet});
    else
      once();
    ASSERT_TRUE(a);
    // States and the bus status are live: a slave whose watchdog ran out on
    // a loaded machine is out of OP until the master takes it back.
    const std::string word = line.substr(0, line.find(' '));
    if (word == "ecatbusstatus" || word == "EcatGetMasterState" || word == "EcatGetSlaveState" ||
        word == "lsslave") {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (a && a->result == r.result && !std::regex_match(a->text, std::regex(r.pattern)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        once();
      }
      ASSERT_TRUE(a);
    }
    if (r.result == kAnyFailure) {
      EXPECT_TRUE(api_failed(a->result)) << std::hex << a->result;
      EXPECT_NE(a->result, 0x8004u) << "not implemented";
      continue;
    }
    EXPECT_EQ(a->result, r.result) << std::hex << a->result << " " << a->text;
    if (std::string_view(r.line).starts_with(":FILE:UPLOAD probe"))
      EXPECT_EQ(a->text, std::string(3, '\0'));
    else
      EXPECT_TRUE(std::regex_match(a->text, std::regex(r.pattern))) << a->text;
  }
  // Every command has its row, and the host's console lists no command the
  // card does not know.
  for (const console_command &c : console_commands())
    EXPECT_TRUE(covered.count(c.name) || std::string(c.name) == ":help?") << c.name;
  const auto listed = host_console_remote_words();
  EXPECT_EQ(listed.size(), console_commands().size());
  for (const std::string &word : listed)
    EXPECT_TRUE(std::any_of(console_commands().begin(), console_commands().end(),
                            [&](const console_command &c) { return word == c.name; })) << word;
  // The whole list, one signature a line, as the host's console help shows it.
  const auto all = console_->run(":help?");
  ASSERT_TRUE(all);
  EXPECT_EQ(static_cast<size_t>(std::count(all->text.begin(), all->text.end(), '\n')), console_commands().size());
  EXPECT_FALSE(console_->run("bogus 1,2"));
}

// Each slave description with the ENI beside it: the master takes the
// segment's slaves to OP.
struct description_pair {
  const char *slaves;
  const char *eni;
};

class MasterBackendPairs : public MasterBackend, public ::testing::WithParamInterface<description_pair> {
 protected:
  MasterBackendPairs() : MasterBackend(kFixtures + "/" + GetParam().slaves) {}
};

TEST_P(MasterBackendPairs, TheEniTakesTheDescribedSlavesToOp) {
  ASSERT_EQ(run(kFixtures + "/" + GetParam().eni), 0u);
  const uint32_t n = backend_->slave_count();
  EXPECT_GT(n, 0u);
  // A slave whose watchdog ran out on a loaded machine is out of OP until
  // the master takes it back.
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t state = 0;
    EXPECT_TRUE(eventually([&] { return backend_->state(i, state) == 0 && state == kStateOp; }, 60s))
        << i << " " << +state;
  }
  EXPECT_TRUE(eventually([&] { return backend_->master_state() == kStateOp; }, 60s));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MasterBackendPairs,
                         ::testing::Values(description_pair{"slaves/segment_line.json", "slaves/segment_line.xml"},
                                           description_pair{"slaves/segment_junction.json", "slaves/segment_junction.xml"},
                                           description_pair{"slaves/main_road_coe.json", "eni/main_road_coe.xml"},
                                           description_pair{"slaves/dc_branch.json", "eni/dc_branch.xml"},
                                           description_pair{"slaves/foe_voe.json", "eni/foe_voe.xml"},
                                           description_pair{"slaves/aoe_soe.json", "eni/aoe_soe.xml"},
                                           description_pair{"slaves/eoe.json", "eni/eoe.xml"},
                                           description_pair{"slaves/line3.json", "slaves/line3.xml"},
                                           description_pair{"slaves/segment_dc.json", "slaves/segment_dc.xml"},
                                           // The main road's ENI on its own slaves: the card's
                                           // description, the segment's, and the ENI served as itself.
                                           description_pair{"slaves/main_road.json", "eni/main_road.xml"},
                                           description_pair{"slaves/segment_line.json", "eni/main_road.xml"},
                                           description_pair{"eni/main_road.xml", "eni/main_road.xml"},
                                           description_pair{"eni/main_road_map.xml", "eni/main_road_map.xml"}),
                         [](const ::testing::TestParamInfo<description_pair> &info) {
                           const auto stem = [](const char *p) { return std::filesystem::path(p).stem().string(); };
                           std::string name = stem(info.param.slaves);
                           if (std::string_view(info.param.slaves).starts_with("eni/")) name += "Served";
                           if (stem(info.param.eni) != stem(info.param.slaves)) name += "With" + stem(info.param.eni);
                           std::erase(name, '_');
                           return name;
                         });

}  // namespace master_backend_itest
}  // namespace
}  // namespace ravnsim::card
