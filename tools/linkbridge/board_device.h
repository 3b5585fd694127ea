// A board thread's state machine and the board operations it calls.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>

#include "bridge_context.h"
#include "ravn/api_board.h"
#include "ravn/pci_types.h"

// The thread of one board: runs its state machine until the quit key.
void deviceRun(unsigned short board_index);

namespace linkbridge_detail {

// Operations of a board the state machine uses; the bridge's table calls the
// host library and the socket client, tests give their own.
struct board_ops {
  int (*read_alias)(BOARD_HANDLE board, int *alias);
  int (*check_version)(BOARD_HANDLE board);
  uint32_t (*generation)(ECAT_HANDLE channel);
  int (*client_start)(void **client, unsigned short port, ECAT_HANDLE channel, unsigned stall_ms);
  int (*client_stop)(void *client);
  unsigned short (*client_port)(void *client);
  void (*close_stale)(void *client, unsigned timeout_ms);
  int (*set_clock)(BOARD_HANDLE board, uint64_t seconds);
  time_t (*now)();
};
const board_ops &host_board_ops();

// Thrown by a board thread's steps; printed as "err: " and the text.
struct board_failure {
  const char *text;
};

struct BoardDevice {
  struct channel_entry {
    uint32_t generation;
    ECAT_HANDLE channel;
  };

  BoardDevice(const board_ops &ops, alias_set &aliases, const bridge_settings &settings)
      : ops(ops), aliases(aliases), settings(settings) {}

  uint32_t alias = 0;
  uint32_t registered_alias = 0;
  uint8_t state = 0;
  uint8_t stable = 0;
  uint8_t channel_count = 0;
  uint8_t board_index = 0;
  BOARD_HANDLE board = nullptr;
  std::deque<void *> clients;
  std::deque<channel_entry> channels;
  bool holds_alias = false;
  time_t next_sync = 0;

  // One pass of the state machine; board_failure on a failing step.
  void Process();
  // The clock set of the end of a pass.
  void sync_clock();
  // Stops the clients oldest first and gives up the alias claim; channels and
  // board are the caller's.
  void release();

  const board_ops &ops;
  alias_set &aliases;
  const bridge_settings &settings;
};

}  // namespace linkbridge_detail
