// The remote card interface's local road: open the card with alias 0 through
// "ecm", run the bus from an ENI held in memory, exchange a counter through
// both process-image access kinds, read an object over the mailbox, diagnose,
// read the back-end's "config.json", update the firmware and close.
//
//   mivo_local [--open TEXT] [--channel C] ENI FIRMWARE
//
// TEXT defaults to "ecm=alias(0);"; "tcp=127.0.0.1:<port>;ecm=alias(0);" runs
// the same road through a mivo_serve. C (default 0) is the open's flags word,
// the channel of the board the alias names.
//
// The counter travels in bytes 1-2 of the images; on a bus whose inputs follow
// its outputs (the simulated card's loop-back) it comes back unchanged.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ravn/api_status.h"
#include "ravn/mivo.h"

namespace {

// What a result means, by the ranges the layer documents: its own codes,
// the link's statuses and the card library's codes moved by 10,000,000.
std::string meaning(int32_t result) {
  switch (result) {
    case MIVO_E_INVALID_ARG: return "invalid argument";
    case MIVO_E_NOT_SUPPORTED: return "not supported";
    case MIVO_E_NO_MEMORY: return "out of memory";
    case MIVO_E_BUFFER_SMALL: return "buffer too small";
    case MIVO_E_SHORT_IO: return "short transfer";
    case MIVO_E_FILE_OPEN: return "the file cannot be opened";
    case MIVO_E_UNKNOWN_PROTOCOL: return "unknown protocol in the open text";
    case 10080017: return "the firmware file does not list this board";
    case 20000059: return "the handle has no channel";
    case 20000010: return "the link is down or the server refused the call";
  }
  if (result > 20000000 && result < 30000000)
    return "link or decoding status " + std::to_string(result - 20000000);
  if (result > 10000000 && result < 20000000)
    return EcatErrorGetErrorMessage(result - 10000000);
  return "code of the back-end";
}

int fail(const std::string &what, int32_t result) {
  std::fprintf(stderr, "mivo_local: %s failed: %" PRId32 " (%s)\n", what.c_str(), result,
               meaning(result).c_str());
  return 1;
}

void progress(void *, uint32_t done, uint32_t total, int8_t state, int32_t error) {
  std::printf("progress %u/%u state %d error %" PRId32 "\n", done, total, state, error);
}

std::string text_at(const uint8_t *record, size_t at, size_t size) {
  const char *p = reinterpret_cast<const char *>(record + at);
  return std::string(p, strnlen(p, size));
}

template <typename T>
T word_at(const uint8_t *record, size_t at) {
  T v;
  std::memcpy(&v, record + at, sizeof v);
  return v;
}

// Writes the counter with one access kind until it comes back, at most 5 s.
bool round_trip(__MIVO_IMPL *h, MIVO_IO_TYPE kind, uint32_t out_size, uint32_t in_size,
                uint16_t counter) {
  std::vector<uint8_t> out(out_size < 3 ? 3 : out_size), in(in_size < 3 ? 3 : in_size);
  std::memcpy(out.data() + 1, &counter, sizeof counter);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    const int32_t w = MIVO_IOOutputWrite(h, kind, out.data(), out_size, 100);
    uint32_t size = in_size;
    const int32_t r = MIVO_IOInputRead(h, kind, in.data(), &size, 100);
    uint16_t back = 0;
    std::memcpy(&back, in.data() + 1, sizeof back);
    if (back == counter) {
      std::printf("kind %d: counter %u came back (write %" PRId32 ", read %" PRId32 ")\n", kind,
                  counter, w, r);
      return true;
    }
    // The queues pace themselves; the oldest queued input may predate the write.
    if (kind == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("kind %d: counter %u did not come back\n", kind, counter);
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const char *open_text = "ecm=alias(0);";
  uint32_t channel = 0;
  bool usage_error = false;
  bool help = false;
  for (int i = 1; i < argc; ++i)
    help = help || std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
  while (argc >= 3 && !usage_error) {
    if (std::strcmp(argv[1], "--open") == 0) {
      open_text = argv[2];
    } else if (std::strcmp(argv[1], "--channel") == 0) {
      char *end = nullptr;
      errno = 0;
      const unsigned long c = std::strtoul(argv[2], &end, 10);
      usage_error = end == argv[2] || *end != '\0' || errno != 0 || argv[2][0] == '-' || c > 1;
      channel = static_cast<uint32_t>(c);
    } else {
      break;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || usage_error || help) {
    std::fprintf(help ? stdout : stderr, "usage: mivo_local [--open TEXT] [--channel C] ENI FIRMWARE\n"
                         "  TEXT: \"ecm=alias(N);\" (the default, N 0) or "
                         "\"tcp=ADDR:PORT;ecm=alias(N);\" through a mivo_serve\n"
                         "  C: the channel of the board, 0 (the default) or 1\n"
                         "Exit status: 0 when every step succeeded, 1 when one failed, 2 on a usage "
                         "error or an unreadable ENI.\n");
    return help ? 0 : 2;
  }
  std::ifstream eni_file(argv[1], std::ios::binary);
  const std::vector<char> eni{std::istreambuf_iterator<char>(eni_file), {}};
  if (eni.empty()) {
    std::fprintf(stderr, "mivo_local: cannot read the ENI %s: %s\n", argv[1],
                 eni_file ? "it is empty" : std::strerror(errno));
    return 2;
  }

  __MIVO_IMPL *h = nullptr;
  if (const int32_t r = MIVO_Open(open_text, channel, &h))
    return fail(std::string("MIVO_Open of \"") + open_text + "\"", r);

  uint8_t board[160] = {};
  if (const int32_t r = MIVO_BoardGetInfo(h, board, sizeof board)) return fail("MIVO_BoardGetInfo", r);
  std::printf("board %s id %u %u library %s serial %s firmware %s alias %d channels %d\n",
              text_at(board, 0, 32).c_str(), word_at<uint32_t>(board, 32),
              word_at<uint32_t>(board, 36), text_at(board, 40, 32).c_str(),
              text_at(board, 72, 32).c_str(), text_at(board, 104, 32).c_str(),
              word_at<int32_t>(board, 136), word_at<int32_t>(board, 140));

  if (const int32_t r = MIVO_InitEx(h, eni.data(), static_cast<uint32_t>(eni.size()), progress,
                                    nullptr))
    return fail("MIVO_InitEx", r);

  if (const int32_t r = MIVO_HostSetStatus(h, 1)) return fail("MIVO_HostSetStatus", r);
  MIVO_HOST_STATUS host{};
  const int32_t hs = MIVO_HostGetStatus(h, &host);
  std::printf("host status %" PRId32 ": ready %u error 0x%08x\n", hs, host.ready, host.error);

  uint8_t info[32] = {};
  if (const int32_t r = MIVO_HostGetInfo(h, info, sizeof info)) return fail("MIVO_HostGetInfo", r);
  const uint32_t in_size = word_at<uint32_t>(info, 8), out_size = word_at<uint32_t>(info, 12);
  std::printf("cycle %u us, %u slaves, inputs %u bytes, outputs %u bytes\n",
              word_at<uint32_t>(info, 0), word_at<uint32_t>(info, 4), in_size, out_size);

  if (const int32_t r = MIVO_IOPollSyncMode(h, 1)) return fail("MIVO_IOPollSyncMode", r);
  bool ok = round_trip(h, 1, out_size, in_size, 0x1234);
  ok = round_trip(h, 2, out_size, in_size, 0x5678) && ok;
  // The card stand-in's slaves echo the outputs only with loop-back on.
  if (!ok)
    std::fprintf(stderr,
                 "mivo_local: the inputs never followed the outputs: the road needs slaves that echo "
                 "them (against cardsimd: cardsimd ctl DIR loopback BOARD CHANNEL on)\n");

  const uint8_t address[6] = {3, 0, 0x18, 0x10, 1, 0};
  uint32_t vendor = 0, size = sizeof vendor;
  const int32_t mb = MIVO_MailboxRead(h, 1, address, sizeof address, &vendor, &size, 1000);
  std::printf("slave 3 vendor id: %" PRId32 " 0x%04X\n", mb, vendor);

  MIVO_SLAVE_DIAGNOSE slaves[16] = {};
  uint32_t count = 16;
  const int32_t dg = MIVO_Diagnose(h, &host, slaves, &count);
  std::printf("diagnose %" PRId32 ": %u slaves\n", dg, count);
  for (uint32_t i = 0; i < count; ++i)
    std::printf("  slave %u: address %u state 0x%x error %u\n", i, slaves[i].fixed_address,
                slaves[i].state, slaves[i].error);
  MIVO_LINK_STATUS link{};
  MIVO_LinkGetStatus(h, &link);
  std::printf("link %u\n", link.link);

  char config[4096] = {};
  uint32_t config_size = sizeof config - 1;
  if (const int32_t r = MIVO_FileUpload(h, "config.json", 0, config, &config_size, nullptr, nullptr))
    return fail("MIVO_FileUpload", r);
  std::printf("config.json (%u bytes):\n%.*s", config_size, static_cast<int>(config_size), config);

  const int32_t fw = MIVO_LoadFirmware(h, argv[2], progress, nullptr);
  std::printf("firmware update: %" PRId32 "%s\n", fw,
              fw == 0 ? "" : (" (" + meaning(fw) + ")").c_str());

  const int32_t un = MIVO_Uninit(h);
  const int32_t cl = MIVO_Close(h);
  std::printf("uninit %" PRId32 ", close %" PRId32 "\n", un, cl);
  return ok && mb == 0 && dg == 0 && fw == 0 && un == 0 && cl == 0 ? 0 : 1;
}
