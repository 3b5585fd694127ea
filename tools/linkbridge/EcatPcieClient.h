// The PCIe socket client: one TCP listening port joined to one card channel's
// socket channel. Every accepted connection becomes a numbered channel of the
// card's socket mailbox (ACCEPT, READ..., CLOSE); a pump thread carries what
// the card sends back to the connection it names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ravn/pci_types.h"
#include "ravn/rpc/socket_fc.h"

// Function interface of the bridge; the client travels as an untyped pointer.
int EcatSockClientStart(void **client, unsigned short port, ECAT_HANDLE channel);
int EcatSockClientStop(void *client);
unsigned short EcatSockClientGetPortNumber(void *client);
void EcatSockClientCloseTimeoutChannel(void *client, unsigned int timeout_ms);

// Sleeps whole seconds plus the remainder in nanoseconds.
void __usleep_vxworks(unsigned int microseconds);

namespace linkbridge_detail {

// EcatSockClientStart with the time a piece the TCP peer cannot take yet may
// wait before its connection is given up.
int EcatSockClientStartEx(void **client, unsigned short port, ECAT_HANDLE channel,
                          unsigned int stall_limit_ms);

// Tries try_open on port, then port + 100 (mod 65536, where exactly 0 becomes
// 100), at most 1000 times; port always shows the port being tried, and 0
// after the last failure, whose result is returned.
int open_port_stepping(uint16_t &port, const std::function<int(uint16_t &)> &try_open);

}  // namespace linkbridge_detail

class CEcatPcieClient final : public CSocketThreadNotify {
 public:
  static constexpr unsigned kSlots = 100;
  static constexpr uint32_t kCardPiece = 2048;  // largest card-to-host message

  struct slot {
    uint8_t used = 0;
    uint32_t id = 0;
    int64_t opened_us = 0;  // monotonic
  };

  explicit CEcatPcieClient(ECAT_HANDLE channel = nullptr, unsigned short port = 5000);
  ~CEcatPcieClient() override;
  CEcatPcieClient(const CEcatPcieClient &) = delete;
  CEcatPcieClient &operator=(const CEcatPcieClient &) = delete;

  int Start();
  void Stop();
  void Restart(unsigned short port);
  void CloseTimeoutChannel(unsigned int timeout_ms);

  unsigned short port() const { return m_port.load(); }
  void set_stall_limit(unsigned int ms) { m_stallLimitMs = ms; }
  // Copies of the slot table and its high-water mark.
  std::vector<slot> slots() const;
  uint32_t slot_count() const;

  void OnFail(uint32_t id, int error) override;
  void OnIdle(uint32_t) override {}
  void OnOperation(uint32_t, uint64_t) override {}
  void OnAccept(uint16_t port, uint32_t id, const sockaddr_in &peer) override;
  void OnConnect(uint32_t) override {}
  void OnRead(uint32_t id, uint64_t buffered) override;
  void OnWrite(uint32_t, uint64_t) override {}
  void OnCloseChannel(uint32_t id, bool by_peer) override;

  static void *_PcieThreadEntry(void *client);

 private:
  int start_thread();
  void pump();
  bool forward(uint32_t id, const uint8_t *data, uint32_t length);
  // Forgets a connection; true when it was open.
  bool forget(uint32_t id);
  // Closes a connection the client gives up and tells the card.
  void drop_connection(uint32_t id);
  void post_close(uint32_t id);

  std::atomic<uint16_t> m_port;
  std::unique_ptr<CFSocketThread> m_thread;
  std::recursive_mutex m_recvLock;
  ECAT_HANDLE m_channel;
  std::vector<uint8_t> m_recvBuffer;
  mutable std::mutex m_slotLock;  // slots, slot count and open ids
  slot m_slots[kSlots];
  uint32_t m_slotCount = 0;
  std::set<uint32_t> m_open;  // every open connection, tracked in a slot or not
  std::atomic<uint8_t> m_running{0};
  std::thread m_pump;
  unsigned int m_stallLimitMs = 1000;
};
