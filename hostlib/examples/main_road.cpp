// The host library's main road: list the boards, open a board's channel, run
// the bus from an ENI file, exchange the process image for a few seconds
// while printing an input that changes, stop the bus and close.
//
//   ravn_main_road ENI [--seconds N] [--mode direct|queue|cycle] [--board SELECTOR]
//                      [--channel C]
//
// The outputs carry a counter; on a bus whose inputs follow its outputs (the
// simulated card's loop-back) the printed inputs count along.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_status.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ravn_main_road ENI [--seconds N] [--mode direct|queue|cycle] "
               "[--board SELECTOR] [--channel C]\n");
  return 2;
}

int fail(const char *what, int status) {
  std::fprintf(stderr, "%s failed: %d (%s)\n", what, status, DriverGetErrStr(status));
  return 1;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x ", v);
    s += b;
  }
  return s.empty() ? "-" : s.substr(0, s.size() - 1);
}

void progress(void *, float fraction) {
  std::printf("\rbus run %3d%%", static_cast<int>(fraction * 100));
  if (fraction >= 1.0f) std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const char *eni = argv[1];
  double seconds = 3;
  std::string mode = "cycle", selector = "ID0";
  uint32_t channel = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (key == "--mode") mode = argv[i + 1];
    else if (key == "--board") selector = argv[i + 1];
    else if (key == "--channel") channel = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    else return usage();
  }
  if (mode != "direct" && mode != "queue" && mode != "cycle") return usage();

  DRIVER_INFO driver{};
  if (const int st = DriverGetInfo(&driver)) return fail("DriverGetInfo", st);
  std::printf("driver %s, library %s, %u board(s)\n", driver.driver_version, driver.api_version,
              driver.board_count);
  for (uint32_t i = 0; i < driver.board_count; ++i) {
    BOARD_INFO b{};
    if (DriverEnumBoard(i, &b) == 0)
      std::printf("  board %u: %s serial %s alias %d firmware %s, %d channel(s)\n", i, b.name,
                  b.serial, b.alias, b.version, b.channel_count);
  }

  ECAT_HANDLE h = nullptr;
  if (const int st = EcatOpen(&h, selector.c_str(), channel)) return fail("EcatOpen", st);
  if (const int st = EcatBusRunEx(h, eni, progress, nullptr)) {
    EcatClose(h);
    return fail("EcatBusRun", st);
  }
  ECAT_ENI_INFO info{};
  EcatGetEniInfo(h, &info);
  std::printf("bus running: cycle %u us, outputs %u bytes, inputs %u bytes, mode %s\n",
              info.MainCycle, info.PIOutputByteSize, info.PIInputByteSize, mode.c_str());

  const bool queue = mode == "queue";
  const uint32_t out_area = queue ? LOCAL_OUTPUT : FAST_OUTPUT;
  const uint32_t in_area = queue ? LOCAL_INPUT : SHADOW_INPUT;
  if (mode == "cycle") {
    if (const int st = EcatPIASyncModeSet(h, PI_ASYNC_CYCLE_ACCESS)) {
      EcatBusStop(h);
      EcatClose(h);
      return fail("EcatPIASyncModeSet", st);
    }
  }

  std::vector<uint8_t> out(info.PIOutputByteSize), in(info.PIInputByteSize);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto next_print = std::chrono::steady_clock::now();
  uint32_t counter = 0, cycles = 0, errors = 0;
  while (std::chrono::steady_clock::now() < end) {
    ++counter;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(counter >> (8 * (i % 4)));
    // 80015 only says a slave is not in OP yet; the data went through.
    int st = EcatPIWrite(h, out_area, 0, static_cast<uint32_t>(out.size()), out.data());
    if (st != 0 && st != PCI_ERR_SLAVE_NOT_READY) ++errors;
    if (queue) {
      if (EcatPIOutputQueuePush(h, 0, 100) != 0) ++errors;
      st = EcatPIInputQueuePop(h, 1, 100);
    } else {
      st = EcatPIInputWaitNotify(h, 100);
    }
    if (st != 0) ++errors;
    st = EcatPIRead(h, in_area, 0, static_cast<uint32_t>(in.size()), in.data());
    if (st != 0 && st != PCI_ERR_SLAVE_NOT_READY) ++errors;
    ++cycles;
    if (std::chrono::steady_clock::now() >= next_print) {
      std::printf("cycle %6u  outputs [%s]  inputs [%s]\n", cycles, hex(out).c_str(),
                  hex(in).c_str());
      std::fflush(stdout);
      next_print += std::chrono::milliseconds(500);
    }
  }

  if (mode == "cycle") EcatPIASyncModeSet(h, PI_ASYNC_DIRECT_ACCESS);
  const int stop = EcatBusStop(h);
  std::printf("%u exchanges, %u errors; bus stop: %d (%s)\n", cycles, errors, stop,
              DriverGetErrStr(stop));
  EcatClose(h);
  return stop == 0 && errors == 0 ? 0 : 1;
}
