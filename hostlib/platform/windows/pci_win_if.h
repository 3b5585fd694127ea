// Windows layer of the host library: the binding to the card's kernel driver (class
// EtherCAT and its plain wrappers) and what Windows adds to the platform function set
// of ravn/pci_if.h, which this layer provides under the same names.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>

#include "ravn/pci_if.h"
#include "ravn/layout/segments.h"
#include "win_driver.h"

// One per open board. Not copyable; every call runs on the caller's thread.
class EtherCAT {
 public:
  EtherCAT() = default;
  ~EtherCAT();
  EtherCAT(const EtherCAT &) = delete;
  EtherCAT &operator=(const EtherCAT &) = delete;

  // Present devices of the interface class.
  static DWORD GetCount();
  // The first device's driver version (four 16-bit parts, major first); 0 when the
  // driver reports none.
  static uint64_t GetDriverVersion();

  // Opens device interface n read-write, shared, for overlapped I/O.
  bool Open(DWORD n);
  bool IsOpen() const { return device_ != INVALID_HANDLE_VALUE; }

  // BARs 0-5: the cached address, or the driver maps it now; null on failure.
  void *MapBarAddress(unsigned bar);
  // Finds the BAR mapped at address, forgets it and asks the driver to unmap it.
  bool UnmapBarAddress(void *address);

  // 0 interrupt, WAIT_TIMEOUT (258) time-out, 0xFFFFFFFF failure or line 8 or more;
  // GetLastError says why it failed (ravn::win::device_gone: the device was removed).
  DWORD WaitForInterrupt(unsigned line, DWORD timeout_ms);

  // Register controls: the byte count, or 0.
  DWORD Read(uint32_t offset, uint32_t size, void *buffer, DWORD length);
  DWORD Write(uint32_t offset, uint32_t size, const void *buffer, DWORD length);
  // DMA at the card address; waits up to timeout ms and cancels then. Bytes moved or 0.
  DWORD DmaRead(uint64_t card_address, void *buffer, DWORD length, DWORD timeout);
  DWORD DmaWrite(uint64_t card_address, const void *buffer, DWORD length, DWORD timeout);

 private:
  struct irq_slot {
    std::mutex lock;  // one request per line; waiters of one line take turns
    OVERLAPPED ov{};
    HANDLE event = nullptr;
    int state = 0;  // 0 no event yet, 1 idle, 2 wait request outstanding
    uint32_t line = 0;
  };

  bool Control(DWORD code, const void *in, DWORD in_length, void *out, DWORD out_length,
               DWORD *bytes);
  DWORD Dma(bool write, uint64_t card_address, void *buffer, DWORD length, DWORD timeout);

  HANDLE device_ = INVALID_HANDLE_VALUE;
  irq_slot irq_[RAVN_WIN_IRQ_LINES];
  std::mutex bar_lock_;
  void *bar_[RAVN_WIN_BARS] = {};
};

// The plain wrappers, the lock handles and __usleep_window: ravn/pci_if.h.
