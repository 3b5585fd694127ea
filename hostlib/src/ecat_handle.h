// The channel handle behind ECAT_HANDLE (internal to the host library): what
// EcatOpenEx builds and EcatClose frees. The channel code fills every member
// at open; the mailbox services, the socket channel and the process-image API
// use them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/layout/pdo.h"
#include "ravn/layout/piinfo.h"
#include "ravn/layout/segments.h"
#include "ravn/pci_if.h"
#include "ravn/pci_mailbox.h"
#include "driver_lock.h"
#include "ravn/pci_pdo.h"

// Asynchronous-mode block of a handle.
struct ecat_pi_async {
  std::atomic<uint32_t> mode{PI_ASYNC_DIRECT_ACCESS};
  std::atomic<uint8_t> exit_request{0};  // read by the swap thread
  void *sem = nullptr;                   // cycle semaphore, posted per exchange
  ecat_os_thread *thread = nullptr;      // swap thread in cycle mode
  // Written by the caller, read by the swap thread.
  std::atomic<ECAT_PI_CYCLE_HOOK> hook{nullptr};
  std::atomic<void *> hook_user{nullptr};
  // The mode's wait: 0 on an event, non-zero when timeout_ms passed first.
  std::atomic<int (*)(ECAT_HANDLE handle, uint32_t timeout_ms)> wait{nullptr};
  // Serialises mode changes of threads sharing the handle (this process only).
  std::mutex mode_lock;
};

struct ecat_handle {
  uint32_t channel = 0;        // 0 or 1
  uint32_t pd_irq = 0;         // process-data interrupt line: 2 or 6
  BOARD_HANDLE board = nullptr;       // own board handle, opened with the same selector
  const board_node *node = nullptr;   // the board handle's node (BARs, descriptor, number)
  uint8_t *blk = nullptr;      // channel mailbox block: BAR2 + channel * 0x1FFC00 + 0x1000
  uint8_t *bar1 = nullptr;
  uint8_t *bar2 = nullptr;

  // mail.high / mail.low are the Part's mail_module_h / mail_module_l.
  mail_channel mail;
  // Socket rings, set up by mailbox_sock_open (api_sock.h).
  mail_module mail_module_sock;

  // The five areas (pi.area[LOCAL_OUTPUT..SHADOW_INPUT]) and their contexts.
  pi_channel_buffs pi;

  pdo_module *pdo = nullptr;           // channel's pdo_module in BAR2
  PI_INFO *piinfo = nullptr;           // channel's PI info block (shared segment)
  pi_channel_ctl *ctl = nullptr;       // reinit_mode_global, bus_ctrl_work_cnt
  uint8_t *piNormalBuffOutput = nullptr;
  uint8_t *piNormalCacheOutput = nullptr;
  uint8_t *piNormalBuffInput = nullptr;
  uint8_t *piNormalCacheInput = nullptr;

  ecat_pi_async async;

  uint32_t reinit_mode = PI_REINIT_MODE_AUTO;  // handle level; AUTO takes the channel's
  uint32_t pdo_version = 0;                    // PDO compatible version, read at open
  uint32_t timeout_ms = 20000;                 // mailbox exchanges

  // Copy information's DMA fields: the board node's descriptor, BAR2 - 0xF000000,
  // and the enable flag (always 0).
  int dma_fd = -1;
  uintptr_t dma_card_base = 0;
  uint8_t dma_enabled = 0;
};

// ---- shared between the channel code and the process-image API --------------------

// Mode block: set up at open (direct access) and torn down at close.
int __EcatPIASyncModeInit(ECAT_HANDLE handle);
void __EcatPIASyncModeDestroy(ECAT_HANDLE handle);

// Heartbeat the card's PI watchdog watches.
void ecat_heartbeat(ECAT_HANDLE handle);

// Increments the channel's bus_ctrl_work_cnt, which other processes watch.
void ecat_bus_ctrl_work_cnt_bump(ECAT_HANDLE handle);
