// bench-libs: ravn_static
// One exchange through the send path (EcatMasterSendFrame with wait, one
// frame of 12 FPRD commands, a wire answering inside the driver's send)
// against the work no send path can avoid: packing the same frame with the
// frame codec plus one memcpy of it. The difference is the scheduler's own
// cost (slot, references, matching, answer walk, waiter). The wire costs what
// a card's would: one copy of the frame (the DMA) and each datagram's working
// counter (the slaves); the test suite's scripted driver, with its locks,
// allocations and callbacks, would be measured with the path.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"
#include "ratio.h"
#include "ravn/master/osal_drv.h"
#include "tests/support/fake_driver.h"

namespace {

const bool kPair = bench_ratio::compare("EcatMasterSendFrame exchange of 12 FPRD", "exchange", "pack + copy", 5.0,
                                        bench_ratio::Measure::kThreadCpu);

constexpr uint16_t kCommands = 12;

tagEcatCommand* fprd(uint16_t station) {
  tagEcatCommand* command = EcatCommandCreate();
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  tagEcatDescInitCmd desc{};
  desc.Cmd = ECAT_CMD_FPRD;
  desc.Address.Phys.Adp = station;
  desc.Address.Phys.Ado = 0x0130;
  desc.DataLength = 2;
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO | ECAT_DESC_INITCMD_DATALENGTH;
  EcatCommandInitSetParams(command, &desc);
  return command;
}

// Answers each frame inside its send on the same port, every datagram with
// working counter 1.
class Wire {
 public:
  Wire() {
    ravn::test::set_link_up(table_);
    table_.is_opened = [](void*, uint8_t* opened) -> EcatResult {
      *opened = 1;
      return ECAT_S_OK;
    };
    table_.send_frame = [](void* c, const uint8_t* frame, uint16_t length, uint16_t port) {
      return static_cast<Wire*>(c)->answer(frame, length, port);
    };
    table_.recv_frame = [](void*, uint8_t*, uint16_t, uint16_t* length, uint16_t*) -> EcatResult {
      *length = 0;
      return ECAT_E_FAIL;
    };
    table_.set_callback = [](void* c, EcatDrvReceiveCallback callback, void* context) -> EcatResult {
      static_cast<Wire*>(c)->callback_ = callback;
      static_cast<Wire*>(c)->context_ = context;
      return ECAT_S_OK;
    };
    table_.context = this;
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  void connect(tagEcatMaster* master) {
    master->driver = &table_;
    EcatSendSchedulerAttach(&master->sendScheduler, master);
  }

 private:
  EcatResult answer(const uint8_t* frame, uint16_t length, uint16_t port) {
    if (length > sizeof answer_) return ECAT_E_FAIL;
    std::memcpy(answer_, frame, length);
    for (uint32_t at = ECAT_ETHERCAT_FRAME_OFFSET; at + ECAT_DATAGRAM_OVERHEAD <= length;) {
      const uint16_t word = static_cast<uint16_t>(answer_[at + 6] | answer_[at + 7] << 8);
      const uint32_t n = word & ECAT_DATAGRAM_LENGTH_MASK;
      if (at + ECAT_DATAGRAM_OVERHEAD + n > length) break;
      // One store, as the DMA writes it: two byte stores would stall the
      // parser's 16-bit read of the counter, which no card's answer does.
      const uint16_t wkc = 1;  // the host is little-endian, as the wire
      std::memcpy(answer_ + at + ECAT_DATAGRAM_HEADER_SIZE + n, &wkc, sizeof wkc);
      at += ECAT_DATAGRAM_OVERHEAD + n;
      if ((word & ECAT_DATAGRAM_MORE_FOLLOWS) == 0) break;
    }
    if (callback_ != nullptr) callback_(context_, answer_, length, port);
    return ECAT_S_OK;
  }

  tagEcatDriver table_{};
  EcatDrvReceiveCallback callback_ = nullptr;
  void* context_ = nullptr;
  uint8_t answer_[ECAT_FRAME_MAX_SIZE];
};

struct Setup {
  Wire wire;
  tagEcatMaster* master = EcatMasterCreate(nullptr);
  std::vector<tagEcatCommand*> commands;
  Setup() {
    EcatSendSchedulerInitialize(&master->sendScheduler, 1514, 64);
    wire.connect(master);
    for (uint16_t i = 0; i < kCommands; ++i) commands.push_back(fprd(static_cast<uint16_t>(0x1000 + i)));
  }
  ~Setup() {
    EcatSendSchedulerDetach(&master->sendScheduler);
    for (tagEcatCommand* c : commands) EcatCommandDestroy(c);
    EcatMasterDestroy(master);
  }
};

void BM_SendFrameWithWait(benchmark::State& state) {
  Setup s;
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    const EcatResult r = EcatMasterSendFrame(s.master, s.commands.data(), kCommands, ECAT_SEND_PRIORITY_USER, 1, 0,
                                             nullptr);
    if (r != ECAT_S_OK) state.SkipWithError("exchange failed");
    benchmark::ClobberMemory();
  }
  bench_ratio::record("exchange", state, lap);
}
BENCHMARK(BM_SendFrameWithWait);

void BM_PackAndCopy(benchmark::State& state) {
  Setup s;
  std::vector<uint8_t> frame(ECAT_FRAME_MAX_SIZE), copy(ECAT_FRAME_MAX_SIZE);
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    uint32_t length = 0;
    uint16_t placed = 0;
    EcatFrameBuildEthernetFrame(s.master, s.commands.data(), kCommands, 128, frame.data(),
                                static_cast<uint32_t>(frame.size()), &length, &placed);
    std::memcpy(copy.data(), frame.data(), length);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  bench_ratio::record("pack + copy", state, lap);
}
BENCHMARK(BM_PackAndCopy);

}  // namespace
