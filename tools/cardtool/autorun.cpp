/*
 * Looks for stored channel configurations on the boards, picks the channels the command line asks
 * for and starts each one's bus in its own thread. The constructor runs the whole sequence:
 * scanOnlineDev fills the board table, choose turns table and words into a start list, and
 * StartupMaster spawns bring_up for each entry. The threads report failure through the shared flag
 * start_failed, which the constructor reads only after joining them. Handles that opened go into a
 * process-wide list and are not closed here.
 */
#include "autorun.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>

#include "ravn/api_board.h"
#include "ravn/api_pi.h"
#include "driver_check.h"
#include "strict_args.h"
#include "workdir.h"

namespace cardtool::autorun {
namespace {

constexpr uint32_t START_TIMEOUT_MS = 10000;
constexpr uint8_t STATE_OP = 8;

// Decimal with trailing text ignored, as the command line gives it.
int number(const std::string &text) { return std::atoi(text.c_str()); }

void report_failure(const char *call, int32_t status) {
  std::fprintf(stderr, "%s failed.(%d)\n", call, static_cast<int>(status));
}

// Handles stay open until the program ends, so the buses they started keep
// running; kept here, they stay reachable rather than lost.
std::mutex open_mutex;
std::vector<ECAT_HANDLE> &open_handles() {
  // Never destroyed: the handles must outlive every exit-time destructor.
  static auto *handles = new std::vector<ECAT_HANDLE>;
  return *handles;
}

// Set by any channel whose start failed; the run then exits 1.
std::atomic<bool> start_failed{false};

void keep_open(ECAT_HANDLE handle) {
  std::lock_guard lock(open_mutex);
  open_handles().push_back(handle);
}

// Runs on its own thread. Each step of the chain runs only if the one before returned 0, so r ends
// up as the first failure or 0, and that one value decides both the flag and the closing message.
void bring_up(int alias, int channel, const std::string &eni, uint32_t timeout_ms) {
  std::printf("Startup alias: %d, channels: %d, eni: %s.\r\n", alias, channel, eni.c_str());
  char selector[32];
  std::snprintf(selector, sizeof selector, "AL%d", alias);
  ECAT_HANDLE handle = nullptr;
  int32_t r = EcatOpen(&handle, selector, static_cast<uint32_t>(channel));
  if (r == 0)
    keep_open(handle);
  if (r != 0) {
    if (!tool_args::report_missing_driver())
      report_failure("EcatOpen", r);
  } else if ((r = EcatBusRun(handle, eni.c_str())) != 0) {
    report_failure("EcatBusRun", r);
  } else if ((r = pcie_autorun::SwitchMasterState(handle, STATE_OP, timeout_ms)) != 0) {
    report_failure("&pcie_autorun::SwitchMasterState", r);
  }
  if (r != 0)
    start_failed.store(true);
  std::printf("Startup alias: %d, channels: %d %s.\r\n", alias, channel, r == 0 ? "success" : "failed");
}

}  // namespace

std::string config_path(const std::string &board_name, uint32_t alias, uint32_t channel) {
  return mivo_workdir::base() + "/" + mivo_workdir::board_component(board_name, alias) + "/" +
         std::to_string(channel) + "/config_file";
}

std::vector<start> choose(const std::map<int, std::map<int, std::string>> &boards,
                          const std::vector<std::string> &args, std::string *error) {
  std::vector<start> out;
  if (args.empty()) {
    // Both maps iterate in ascending key order, so buses start by alias and then by channel.
    // Channels with an empty path are passed over.
    for (const auto &[alias, channels] : boards)
      for (const auto &[channel, eni] : channels)
        if (!eni.empty())
          out.push_back({alias, channel, eni});
    return out;
  }
  const auto board = boards.find(number(args[0]));
  if (board == boards.end()) {
    *error = "alias device isn't exist.";
    return {};
  }
  if (args.size() == 1) {
    for (const auto &[channel, eni] : board->second)
      if (!eni.empty())
        out.push_back({board->first, channel, eni});
    return out;
  }
  const auto channel = board->second.find(number(args[1]));
  if (channel == board->second.end()) {
    *error = "device doesn't have the channel.";
    return {};
  }
  // A third word replaces the stored path: the words 2 0 /tmp/a start channel 0 of alias 2 with
  // /tmp/a, but the channel must still be in the table.
  out.push_back({board->first, channel->first, args.size() >= 3 ? args[2] : channel->second});
  return out;
}

}  // namespace cardtool::autorun

using namespace cardtool::autorun;

pcie_autorun::pcie_autorun(int argc, char **argv) {
  // The words are checked before the driver is reached.
  if (argc > 1)
    tool_args::alias(argv[1]);
  if (argc > 2)
    tool_args::channel(argv[2]);
  if (argc > 4)
    throw tool_args::usage_error("autorun takes at most [alias] [channel] [eni]");
  if (tool_args::report_missing_driver()) {
    status_ = 1;
    return;
  }
  if (scanOnlineDev() != 0) {
    std::fprintf(stderr, "device abnormal.\r\n");
    status_ = 1;
    return;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  std::string error;
  // An empty list without an error text is a valid outcome: no thread starts and the status is 0.
  const std::vector<start> chosen = choose(boards_, args, &error);
  if (!error.empty()) {
    std::fputs(error.c_str(), stderr);
    std::fputs("\n", stderr);
    status_ = 1;
    return;
  }
  for (const start &s : chosen) {
    try {
      // The std::thread constructor throws when no thread can be created. The loop then stops, but
      // the threads already started are still joined below and the status becomes 1.
      threads_.push_back(StartupMaster(s.alias, s.channel, s.eni, START_TIMEOUT_MS));
    } catch (const std::exception &e) {
      std::fprintf(stderr, "%s\n", e.what());
      start_failed.store(true);
      break;
    }
  }
  for (std::thread &t : threads_)
    t.join();
  status_ = start_failed.load() ? 1 : 0;
}

pcie_autorun::~pcie_autorun() {
  for (std::thread &t : threads_)
    if (t.joinable())
      t.join();
}

int32_t pcie_autorun::scanOnlineDev() {
  DRIVER_INFO dinfo{};
  const int32_t r = DriverGetInfo(&dinfo);
  if (r != 0) {
    if (!tool_args::report_missing_driver())
      report_failure("DriverGetInfo", r);
    return r;
  }
  for (int i = 0; i < static_cast<int>(dinfo.board_count); ++i) {
    BOARD_INFO binfo{};
    // A board that cannot be read is reported and left out. The scan goes on and still returns 0,
    // so the other boards can be started.
    if (const int32_t e = DriverEnumBoard(i, &binfo); e != 0) {
      report_failure("DriverEnumBoard", e);
      continue;
    }
    const std::string name(binfo.name, strnlen(binfo.name, sizeof binfo.name));
    std::map<int, std::string> channels;
    for (int c = 0; c < binfo.channel_count; ++c) {
      const std::string path = config_path(name, static_cast<uint32_t>(binfo.alias), static_cast<uint32_t>(c));
      // Each channel gets an entry, with an empty path if its file cannot be opened. That lets
      // choose tell a channel without a configuration from one that does not exist.
      channels[c] = std::ifstream(path).is_open() ? path : std::string();
    }
    boards_.emplace(binfo.alias, std::move(channels));
  }
  return 0;
}

std::thread pcie_autorun::StartupMaster(int alias, int channel, std::string eni, uint32_t timeout_ms) {
  return std::thread(bring_up, alias, channel, std::move(eni), timeout_ms);
}

int32_t pcie_autorun::SwitchMasterState(ECAT_HANDLE handle, uint8_t state, uint32_t) {
  // One request; the master reaches the state on its own time.
  const int32_t r = EcatRequestMasterState(handle, state);
  if (r != 0)
    report_failure("EcatRequestMasterState", r);
  return r;
}
