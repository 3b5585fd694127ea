// framegrab <ip> <port> [<max_size>] [save_remote]
//   exit status: 0 when the capture ended in order (SIGINT, SIGTERM, the
//   card's capture complete or kept on the card), 0 after the usage asked
//   for with -h or --help, 255 after the usage for too few arguments,
//   else the low 8 bits of the failing code (3 for 0x8003, 80 for 0x8050)
#include <cstdio>
#include <cstring>

#include "framegrab.h"
#include "ravn/rpc/ecatrpc.h"

using namespace framegrab;

namespace {

// Connection failures end the program with their code, so that a script
// sees them.
int connection_failed(ecat_ctrl &ecat, EcatResult code) {
  std::printf("Failed %d on %s\r\n", static_cast<int>(code), "ecat.connect()");
  ecat.stop();
  EcatRPCCleanup();
  return static_cast<int>(code);
}

}  // namespace

int main(int argc, char **argv) {
  // Asked for, the usage is the whole answer: no key to wait for.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("%s\n", usage_text());
      return 0;
    }
  }
  if (argc < 3) {
    std::printf("%s", usage_text());
    std::fflush(stdout);
    std::getchar();
    return -1;
  }
  const uint32_t port = parse_number(argv[2]);
  const uint32_t max_size = argc > 3 ? parse_number(argv[3]) : kDefaultMaxSize;
  const uint32_t save_remote = argc > 4 ? parse_number(argv[4]) : 0;
  // Before the client's threads start: they inherit the blocked signals.
  stop_on_signals signals;
  ecat_ctrl ecat(argv[1], port);

  EcatRPCStartup();
  ecat.stop();
  uint16_t id = 0xFFFF;
  EcatResult hr = EcatRPCStartClientEx(ecat.address.c_str(), ecat.port, &id);
  if (hr != 0) {
    std::printf("Failed %d on EcatRPCStartClientEx(%s, %d)\r\n", static_cast<int>(hr), ecat.address.c_str(),
                static_cast<int>(ecat.port));
    return connection_failed(ecat, hr);
  }
  ecat.connect_id = id;
  if (ecat.connect_id < 0xFFFF)
    EcatRPCSetCommandTimeoutEx(ecat.connect_id, 4000);
  hr = EcatRPCCreateMaster(ecat.connect_id, &ecat.hMaster);
  if (hr != 0) {
    std::printf("Failed %d on EcatRPCCreateMaster(%d)\r\n", static_cast<int>(hr), static_cast<int>(ecat.connect_id));
    ecat.hMaster = nullptr;
    return connection_failed(ecat, hr);
  }
  uint16_t **pppwszAdapters = nullptr;
  uint16_t wCount = 0;
  hr = EcatRPCGetAdapterList(ecat.connect_id, nullptr, &pppwszAdapters, &wCount);
  if (hr != 0) {
    std::printf("Failed %d on %s\r\n", static_cast<int>(hr),
                "EcatRPCGetAdapterList(ecat.connect_id, ECAT_NULL, &pppwszAdapters, &wCount)");
    ecat.stop();
    EcatRPCCleanup();
    return static_cast<int>(hr);
  }
  const std::string net_name =
      wCount > 0 && pppwszAdapters != nullptr ? narrow_adapter_name(pppwszAdapters[0]) : std::string();
  if (pppwszAdapters != nullptr) {
    for (uint16_t k = 0; k < wCount; ++k)
      EcatRPCFree(pppwszAdapters[k]);
    EcatRPCFree(pppwszAdapters);
  }

  const int result = wireshark_test(ecat, net_name, max_size, save_remote);
  if (result != 0)
    std::printf("Failed %d on %s\r\n", result, "hr = wireshark_test(ecat, net_name, max_size, save_remote)");
  ecat.stop();
  EcatRPCCleanup();
  return result;
}
