// A board thread: opens the board and its channels, claims the alias, runs a
// socket client per channel and follows the alias switch.
#include "board_device.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "EcatPcieClient.h"
#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "traffic.h"

using namespace linkbridge_detail;

namespace {

constexpr time_t kDay = 86400;
constexpr unsigned kPassMs = 200;
// Counted in passes of about 200 ms. The pass that notices a new alias already counts as the
// first, so an alias that then holds still is accepted about 800 ms later.
constexpr uint8_t kStablePasses = 5;

int check_version_quiet(BOARD_HANDLE board) { return BoardCheckVersion(board, 0); }
time_t wall_clock() { return time(nullptr); }

// As in __usleep_vxworks, an interrupted sleep goes on with the time left.
void sleep_pass() {
  timespec t{0, static_cast<long>(kPassMs) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Start of the local day of t plus 86400 seconds: for 15:30 the result lies 30600 seconds ahead.
time_t next_midnight(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  return mktime(&local) + kDay;
}

}  // namespace

namespace linkbridge_detail {

// The entries are matched to the fields of board_ops by position, so their order must follow its
// declaration. The table is static, so the reference a BoardDevice gets stays valid.
const board_ops &host_board_ops() {
  static const board_ops ops = {
      BoardGetInfo_Alias,
      check_version_quiet,
      __EcatBusCtrlWorkCntGet,
      EcatSockClientStartEx,
      EcatSockClientStop,
      EcatSockClientGetPortNumber,
      EcatSockClientCloseTimeoutChannel,
      BoardSetDeviceSystemTime,
      wall_clock,
  };
  return ops;
}

// One pass of the state machine: 0 claims the alias, 1 starts a client per channel, 2 watches
// alias and channels, 3 stops the clients and gives the alias back, 4 waits for a steady new
// alias. A continue runs the next state within the same pass, a return waits for the next one, so
// a normal start goes from 0 to 2 in a single call. Failures leave as board_failure, with clients
// and alias still held for release() to clean up.
void BoardDevice::Process() {
  for (;;) {
    switch (state) {
      case 0:
        if (!aliases.claim(alias)) {
          std::printf("WRN: %s<%d>: Board %d alias:%d was exist.\n", "void BoardDevice::Process()",
                      563, board_index, static_cast<int>(alias));
          std::fflush(stdout);
          state = 4;
          return;
        }
        // Tells release() that the alias is this board's to give back; after a lost claim it
        // belongs to another board.
        holds_alias = true;
        state = 1;
        continue;
      case 1: {
        for (uint32_t ch = 0; ch < channels.size(); ++ch) {
          // Ten ports per alias: alias 3, channel 1 gets 5031.
          const auto nominal = static_cast<uint16_t>(5000 + 10 * alias + ch);
          void *client = nullptr;
          if (ops.client_start(&client, nominal, channels[ch].channel, settings.close_timeout_ms) != 0)
            throw board_failure{"EcatSockClientStart err"};
          // Stored at once, so that release() also stops this client if a later channel fails to
          // start.
          clients.push_back(client);
          const unsigned port = ops.client_port(client);
          ConsoleOutput("Board alise(%d) channel %d opened Port: %d\r\n", static_cast<int>(alias),
                        static_cast<int>(ch), static_cast<int>(port));
          // A squatter moves the port silently, possibly onto another alias's.
          if (port != nominal)
            ConsoleOutput("WRN: %s<%d>: Board alise(%d) channel %d listens on port %d, not %d.\n",
                          "void BoardDevice::Process()", __LINE__, static_cast<int>(alias),
                          static_cast<int>(ch), static_cast<int>(port), static_cast<int>(nominal));
        }
        // Keeps the alias that was claimed while alias follows the board, so that state 3 and
        // release() give back the right one.
        registered_alias = alias;
        stable = 0;
        state = 2;
        return;
      }
      case 2: {
        int now_alias = 0;
        if (ops.read_alias(board, &now_alias) != 0)
          throw board_failure{"BoardGetInfo_Alias err"};
        if (static_cast<uint32_t>(now_alias) == alias) {
          for (size_t ch = 0; ch < channels.size(); ++ch) {
            // A changed counter makes the client close its connections older than the limit;
            // younger ones stay. The new value is stored first, so one change triggers this once.
            const uint32_t g = ops.generation(channels[ch].channel);
            if (g == channels[ch].generation)
              continue;
            channels[ch].generation = g;
            if (ch < clients.size())
              ops.close_stale(clients[ch], settings.close_timeout_ms);
          }
          return;
        }
        alias = static_cast<uint32_t>(now_alias);
        state = 3;
        stable = 0;
        continue;
      }
      case 3:
        for (size_t ch = 0; ch < clients.size(); ++ch) {
          // Read before the stop, which deletes the client.
          const unsigned port = ops.client_port(clients[ch]);
          if (ops.client_stop(clients[ch]) != 0)
            throw board_failure{"EcatSockClientStop err"};
          // Cleared so that release() does not stop this client again if a later one throws.
          clients[ch] = nullptr;
          ConsoleOutput("Board alise(%d) channel %d closed Port: %d -\r\n",
                        static_cast<int>(registered_alias), static_cast<int>(ch),
                        static_cast<int>(port));
        }
        clients.clear();
        aliases.release(registered_alias);
        // From here another board may claim the old alias, and release() must not take it away.
        holds_alias = false;
        state = 4;
        continue;
      case 4: {
        int now_alias = 0;
        if (ops.read_alias(board, &now_alias) != 0)
          throw board_failure{"BoardGetInfo_Alias err"};
        // Another change during the wait starts the count over, so an alias switch still being
        // turned is not taken up halfway.
        if (static_cast<uint32_t>(now_alias) != alias) {
          alias = static_cast<uint32_t>(now_alias);
          stable = 0;
          return;
        }
        if (++stable != kStablePasses)
          return;
        if (ops.check_version(board) != 0) {
          ConsoleOutput("Board alise(%d) exit with pcie communicate error!!!\r\n",
                        static_cast<int>(registered_alias));
          throw board_failure{"ConfirmAlias failed!"};
        }
        // Only a first look: another board thread can still take the alias before the claim in
        // state 0, and that claim decides. While the alias is held elsewhere, this board stays in
        // state 4 without clients.
        if (aliases.held(alias)) {
          ConsoleOutput("ERROR: alise(%d) was exist!!!\r\n", static_cast<int>(registered_alias));
          return;
        }
        state = 0;
        continue;
      }
      default:
        return;
    }
  }
}

void BoardDevice::sync_clock() {
  const time_t t = ops.now();
  if (t > next_sync) {
    // Advances by one day from the old mark, not from t, so the sync does not drift with the time
    // of the pass. If the clock jumps three days ahead, the following passes each catch up one
    // day.
    next_sync += kDay;
    ops.set_clock(board, static_cast<uint64_t>(t));
  }
}

// Works from every state, also after a throw halfway through starting or stopping clients. A
// second call finds nothing left to do.
void BoardDevice::release() {
  for (void *&client : clients) {
    if (client)
      ops.client_stop(client);
    client = nullptr;
  }
  clients.clear();
  if (holds_alias)
    aliases.release(registered_alias);
  holds_alias = false;
}

}  // namespace linkbridge_detail

namespace {

void setup(BoardDevice &d, unsigned short index) {
  d.next_sync = next_midnight(time(nullptr));
  char name[32];
  // The board is opened by its index, for example "ID2"; its alias is known only once the board
  // information has been read.
  std::snprintf(name, sizeof name, "ID%d", index);
  if (BoardOpen(&d.board, name) != 0)
    throw board_failure{"BoardOpen failed."};
  BOARD_INFO info{};
  if (BoardGetInfo(d.board, &info) != 0)
    throw board_failure{"BoardGetInfo err"};
  d.alias = d.registered_alias = static_cast<uint32_t>(info.alias);
  d.channel_count = static_cast<uint8_t>(info.channel_count);
  for (uint32_t ch = 0; ch < d.channel_count; ++ch) {
    ECAT_HANDLE h = nullptr;
    if (EcatOpenEx(&h, name, ch, 1) != 0)
      throw board_failure{"EcatOpen err"};
    // The counter is read at opening as the baseline for state 2. Each channel is stored as soon
    // as it is open, so end_board() closes exactly those if a later one fails.
    d.channels.push_back({__EcatBusCtrlWorkCntGet(h), h});
  }
  d.state = 0;
  BoardSetDeviceSystemTime(d.board, static_cast<uint64_t>(time(nullptr)));
}

// The first board thread to end closes the save log; the others find it closed.
void end_board(BoardDevice &d) {
  close_save_log();
  // The clients must stop before their channels are closed, because stopping still posts CLOSE
  // messages through them.
  d.release();
  for (auto &c : d.channels)
    EcatClose(c.channel);
  d.channels.clear();
  if (d.board)
    BoardClose(d.board);
  d.board = nullptr;
}

}  // namespace

// Body of a board thread: sets the board up, then repeats a pass, the clock check and the sleep
// until 'q' is stored as the quit key or something throws. The key is looked at after the sleep,
// so quitting can take a whole pass.
void deviceRun(unsigned short board_index) {
  bridge_context &b = bridge();
  BoardDevice d(host_board_ops(), b.aliases, b.settings);
  d.board_index = static_cast<uint8_t>(board_index);
  std::string failure;
  try {
    setup(d, board_index);
    for (;;) {
      d.Process();
      d.sync_clock();
      sleep_pass();
      if (b.quit_key.load() == 'q')
        break;
    }
  } catch (const board_failure &f) {
    failure = std::string("err: ") + f.text;
  } catch (const std::exception &e) {
    failure = std::string("err: ") + e.what();
  } catch (...) {
    failure = "unknow err.";
  }
  // Reached on every way out, as the handlers above let no exception through. After a setup that
  // failed early, the board may be null and the channel list short or empty, and end_board() copes
  // with both.
  end_board(d);
  if (!failure.empty())
    ConsoleOutput("%s\n", failure.c_str());
}
