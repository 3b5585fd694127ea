// The PCIe socket client and its function interface.
#include "EcatPcieClient.h"

#include <arpa/inet.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "ravn/layout/socket.h"
#include "traffic.h"

using linkbridge_detail::EcatSockClientGetDataEx;

namespace {

constexpr uint32_t kIdlePeriodMs = 1000;
constexpr int kPortTries = 1000;
constexpr int kTooLargeTries = 11;

int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// nanosleep writes the time left back into t, so a signal only interrupts the sleep and the loop
// finishes the rest. 1500000 becomes 1 s and 500000000 ns.
void __usleep_vxworks(unsigned int microseconds) {
  timespec t{static_cast<time_t>(microseconds / 1000000),
             static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

namespace linkbridge_detail {

// try_open gets a copy, so a value it changes counts only on success; the next step always starts
// from the port that was tried.
int open_port_stepping(uint16_t &port, const std::function<int(uint16_t &)> &try_open) {
  int result = -1;
  for (int i = 0; i < kPortTries; ++i) {
    uint16_t p = port;
    result = try_open(p);
    if (result == 0) {
      port = p;
      return 0;
    }
    if (i + 1 == kPortTries)
      break;
    // From 65500 the next port is 64, since 65600 wraps at 65536. From 65436 the sum wraps to
    // exactly 0, which Start() takes as no port, so 100 is used instead.
    const uint16_t next = static_cast<uint16_t>((port + 100u) % 65536u);
    port = next == 0 ? 100 : next;
  }
  port = 0;
  return result;
}

// The stall limit is a plain member that the pump thread reads, so it must be set before Start()
// creates that thread. On failure *client is left untouched.
int EcatSockClientStartEx(void **client, unsigned short port, ECAT_HANDLE channel,
                          unsigned int stall_limit_ms) {
  if (!client)
    return -1;
  auto *c = new CEcatPcieClient(channel, port);
  c->set_stall_limit(stall_limit_ms);
  if (c->Start() != 0) {
    delete c;
    return -1;
  }
  *client = c;
  return 0;
}

}  // namespace linkbridge_detail

int EcatSockClientStart(void **client, unsigned short port, ECAT_HANDLE channel) {
  return linkbridge_detail::EcatSockClientStartEx(client, port, channel, 1000);
}

// Deleting runs Stop() through the destructor, so the call returns after the pump has been joined.
// A null client is accepted.
int EcatSockClientStop(void *client) {
  delete static_cast<CEcatPcieClient *>(client);
  return 0;
}

unsigned short EcatSockClientGetPortNumber(void *client) {
  return client ? static_cast<CEcatPcieClient *>(client)->port() : 0;
}

void EcatSockClientCloseTimeoutChannel(void *client, unsigned int timeout_ms) {
  if (client)
    static_cast<CEcatPcieClient *>(client)->CloseTimeoutChannel(timeout_ms);
}

// ---- the client ------------------------------------------------------------------------

CEcatPcieClient::CEcatPcieClient(ECAT_HANDLE channel, unsigned short port)
    : m_port(port), m_channel(channel) {}

// The pump must be joined before the members go: it uses them, and destroying a joinable
// std::thread ends the process.
CEcatPcieClient::~CEcatPcieClient() { Stop(); }

int CEcatPcieClient::Start() {
  if (m_port.load() == 0 || m_thread)
    return -1;
  return start_thread();
}

// Brings up the framework thread, then the listening port, then the pump, and undoes the earlier
// steps when one fails, so a set m_thread means a running client. When no port could be opened
// m_port ends as 0, and Start() refuses until Restart() names a new one.
int CEcatPcieClient::start_thread() {
  m_thread = std::make_unique<CFSocketThread>();
  m_thread->SetTimeOut(kIdlePeriodMs);
  m_thread->SetNotificationHandler(this);
  if (const int rc = m_thread->Start(); rc != 0) {
    m_thread.reset();
    return rc;
  }
  uint16_t port = m_port.load();
  const int rc = linkbridge_detail::open_port_stepping(port, [this](uint16_t &p) {
    // Stored before each try, so that port() shows the port being tried.
    m_port.store(p);
    return m_thread->OpenPort(p);
  });
  m_port.store(port);
  if (rc != 0) {
    m_thread->Stop();
    m_thread.reset();
    return rc;
  }
  m_running = 1;
  m_pump = std::thread(&CEcatPcieClient::_PcieThreadEntry, this);
  return 0;
}

// The pump is joined first because it works through m_thread, which is reset here. Clearing
// m_running also ends the waits in forward(), so a stalled peer cannot hold up the join for its
// whole stall limit.
void CEcatPcieClient::Stop() {
  if (!m_thread)
    return;
  m_running = 0;
  if (m_pump.joinable())
    m_pump.join();
  m_thread->Stop();
  m_thread.reset();
  // The connections are gone: the card must not keep its side of them.
  std::set<uint32_t> open;
  {
    std::lock_guard lock(m_slotLock);
    // The ids are swapped out under the lock and posted after it, so the lock is not held during
    // calls to the card.
    open.swap(m_open);
    for (slot &s : m_slots)
      s = slot{};
    m_slotCount = 0;
  }
  for (const uint32_t id : open)
    post_close(id);
}

// Port 0 only stops the client.
void CEcatPcieClient::Restart(unsigned short port) {
  Stop();
  m_port.store(port);
  if (port != 0)
    start_thread();
}

std::vector<CEcatPcieClient::slot> CEcatPcieClient::slots() const {
  std::lock_guard lock(m_slotLock);
  return {m_slots, m_slots + kSlots};
}

uint32_t CEcatPcieClient::slot_count() const {
  std::lock_guard lock(m_slotLock);
  return m_slotCount;
}

void CEcatPcieClient::post_close(uint32_t id) {
  EcatSockClientPostData(m_channel, id, SOCK_CMD_CLOSE, nullptr, 0);
}

// The result tells drop_connection() and OnFail() whether the id was still open, so they post
// CLOSE only for the caller that removed it. m_slotCount is not lowered; it stays a high-water
// mark.
bool CEcatPcieClient::forget(uint32_t id) {
  std::lock_guard lock(m_slotLock);
  for (uint32_t i = 0; i < m_slotCount; ++i)
    if (m_slots[i].used && m_slots[i].id == id)
      m_slots[i] = slot{};
  return m_open.erase(id) != 0;
}

// Reached from the pump, from OnRead() and from CloseTimeoutChannel(). The caller must not hold
// m_slotLock, because forget() takes it and it is not recursive.
void CEcatPcieClient::drop_connection(uint32_t id) {
  if (m_thread)
    m_thread->CloseChannel(id);
  if (forget(id))
    post_close(id);
}

void CEcatPcieClient::OnAccept(uint16_t port, uint32_t id, const sockaddr_in &peer) {
  {
    std::lock_guard lock(m_slotLock);
    // The id is recorded even when all 100 slots are taken. Such a connection is still served and
    // still gets its CLOSE from Stop(), but CloseTimeoutChannel() cannot see it.
    m_open.insert(id);
    for (uint32_t i = 0; i < kSlots; ++i) {
      if (m_slots[i].used)
        continue;
      m_slots[i] = slot{1, id, monotonic_us()};
      // Raised only when a new highest slot is used: with slots 0 to 2 taken and 1 freed, the next
      // connection goes into 1 and the count stays 3.
      if (m_slotCount < i + 1)
        m_slotCount = i + 1;
      break;
    }
  }
  // The port is open to the network: say who came in.
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  ConsoleOutput("Port %u: connection %u from %s:%u\r\n", static_cast<unsigned>(port),
                static_cast<unsigned>(id), address, static_cast<unsigned>(ntohs(peer.sin_port)));
  EcatSockClientPostData(m_channel, id, SOCK_CMD_ACCEPT, nullptr, 0);
}

void CEcatPcieClient::OnRead(uint32_t id, uint64_t buffered) {
  std::lock_guard lock(m_recvLock);
  if (m_recvBuffer.size() < buffered)
    m_recvBuffer.resize(buffered);
  // The framework hands out at most one receive limit per take.
  constexpr uint64_t kTakeMax = 64 * 1024;
  // Collects all buffered bytes before one READ is posted: 150000 bytes are taken as 65536, 65536
  // and 18928. If a take fails, nothing of the batch reaches the card and the connection is
  // dropped.
  for (uint64_t done = 0; done < buffered;) {
    const uint64_t n = std::min(buffered - done, kTakeMax);
    if (m_thread->GetData(id, m_recvBuffer.data() + done, n) != 0) {
      drop_connection(id);
      return;
    }
    done += n;
  }
  EcatSockClientPostData(m_channel, id, SOCK_CMD_READ, m_recvBuffer.data(),
                         static_cast<uint32_t>(buffered));
}

void CEcatPcieClient::OnCloseChannel(uint32_t id, bool) {
  forget(id);
  post_close(id);
}

// A connection that failed is removed by the framework like a closed one.
void CEcatPcieClient::OnFail(uint32_t id, int) {
  if (forget(id))
    post_close(id);
}

void CEcatPcieClient::CloseTimeoutChannel(unsigned int timeout_ms) {
  if (!m_thread)
    return;
  const int64_t now = monotonic_us();
  std::vector<uint32_t> stale;
  {
    std::lock_guard lock(m_slotLock);
    for (uint32_t i = 0; i < m_slotCount; ++i)
      if (m_slots[i].used && (now - m_slots[i].opened_us) / 1000 > int64_t{timeout_ms})
        stale.push_back(m_slots[i].id);
  }
  // Dropped only after the lock is released, since forget() locks m_slotLock again and would
  // deadlock.
  for (const uint32_t id : stale)
    drop_connection(id);
}

void *CEcatPcieClient::_PcieThreadEntry(void *client) {
  static_cast<CEcatPcieClient *>(client)->pump();
  return nullptr;
}

void CEcatPcieClient::pump() {
  std::vector<uint8_t> buffer(kCardPiece);
  while (m_running) {
    // Set anew on each pass because the call overwrites them; length goes in as the size of the
    // buffer and is then used as the size of the message.
    uint32_t id = 0, length = kCardPiece, command = SOCK_CMD_WRITE;
    if (EcatSockClientGetDataEx(m_channel, &id, buffer.data(), &length, &command) != 0) {
      // The pause keeps the loop from spinning while the call has nothing to deliver; it is
      // skipped when stopping.
      if (m_running)
        __usleep_vxworks(1000);
      continue;
    }
    if (command == SOCK_CMD_CLOSE) {
      // The card's side is gone: so is the TCP peer's, and the card needs no reply.
      m_thread->CloseChannel(id);
      forget(id);
      continue;
    }
    if (length != 0 && !forward(id, buffer.data(), length))
      std::printf("%s(%d): PostData err\n", "_PcieThreadEntry", 105);
  }
}

// False when the piece was refused for good.
bool CEcatPcieClient::forward(uint32_t id, const uint8_t *data, uint32_t length) {
  const int64_t start = monotonic_us();
  for (int too_large = 0;;) {
    const int rc = m_thread->PostData(id, data, length);
    if (rc == 0 || rc == FCS_UNKNOWN_CHANNEL)
      return true;  // a connection that is gone takes nothing
    // The eleventh refusal in a row of this kind is final: up to ten pauses of 1 ms, then false,
    // which the pump reports.
    if (rc == FCS_TOO_LARGE && m_running && ++too_large < kTooLargeTries) {
      __usleep_vxworks(1000);
      continue;
    }
    if (rc != FCS_NO_ROOM)
      return false;
    // A slow reader: wait for room, but never leave a hole in its stream.
    if (m_running && (monotonic_us() - start) / 1000 < int64_t{m_stallLimitMs}) {
      // The one pump thread waits here, so a slow reader also delays the other connections of this
      // client, for about m_stallLimitMs at most. After that the whole connection is dropped
      // instead of the piece, and true is returned because it has been dealt with.
      __usleep_vxworks(1000);
      continue;
    }
    drop_connection(id);
    return true;
  }
}
