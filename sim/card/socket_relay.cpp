// Socket channel relay of the simulated card, and a TCP echo endpoint.
//
// One thread per channel does everything: it takes the host's entries, keeps
// one non-blocking TCP connection per channel id and polls them. Reading from
// a connection waits while the card-to-host ring is full, and taking host
// entries waits while a connection still has much unsent data, so a slow side
// slows the other instead of growing buffers without bound.
#include "socket_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <ravn/layout/driver.h>
#include <ravn/layout/socket.h>

#include "ring_io.h"

namespace ravnsim::card {

namespace {

// This is a threshold, not a hard cap: an outbox just below it can still take one more entry or
// read and end up above it. The echo server uses the same figure to stop reading.
constexpr size_t kMaxPending = 256 * 1024;  // unsent bytes before host entries wait
// Bounds the entries taken in one pass, so a host that keeps its ring full cannot keep the
// connections from being polled.
constexpr int kEntriesPerPass = 64;

using ring_io::load_acquire;
using ring_io::slot;
using ring_io::store_release;

// Running relays, so that control commands and an unplug reach them.
std::mutex relays_mutex;
// Plain pointers that own nothing. relays_mutex guards the set, and each relay's destructor
// removes its own entry.
std::set<socket_relay *> relays;

// The slot count must be a power of two for masking to work: mask 255 gives 256 & 255 = 0 and
// passes, mask 5 gives 6 & 5 = 4 and fails. Adding one in 64 bits keeps a mask of 0xFFFFFFFF from
// wrapping to 0 slots.
bool usable(const card_ring &r) {
  const uint64_t slots = uint64_t{r.mask} + 1;
  // A unit at least as large as the header keeps the later subtraction of the header size from
  // wrapping below zero.
  return r.unit >= SOCK_ENTRY_HEADER_SIZE && (slots & (slots - 1)) == 0;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Connects while the socket still blocks and switches modes afterwards, so the caller gets either
// an established connection, whose descriptor it then owns, or -1, and never one in progress.
int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY, small entries could be held back while earlier data is unacknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_nonblocking(fd);
  return fd;
}

// Bytes waiting to go out on a non-blocking socket.
struct outbox {
  std::vector<uint8_t> bytes;
  size_t sent = 0;

  size_t waiting() const { return bytes.size() - sent; }
  void add(const uint8_t *p, size_t n) {
    // Sent bytes stay at the front until everything has gone out. With 100 bytes of which 60 are
    // sent, adding 50 leaves 150 stored and 90 waiting.
    if (sent == bytes.size()) {
      bytes.clear();
      sent = 0;
    }
    bytes.insert(bytes.end(), p, p + n);
  }
  // False when the peer is gone.
  bool flush(int fd, uint64_t *count = nullptr) {
    while (waiting()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process.
      const ssize_t n = ::send(fd, bytes.data() + sent, waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A full socket buffer is not a failure. The rest stays queued for a later POLLOUT, and
      // count already holds what was sent.
      if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      sent += static_cast<size_t>(n);
      if (count)
        *count += static_cast<uint64_t>(n);
    }
    bytes.clear();
    sent = 0;
    return true;
  }
};

}  // namespace

struct socket_relay::impl {
  struct connection {
    int fd = -1;
    outbox out;
    bool closing = false;  // the host closed: close once the outbox is empty
  };

  // In both rings index[0] is the read index and index[1] the write index. The relay advances only
  // the read index of to_card and only the write index of to_host.
  card_ring to_card, to_host;
  unsigned line = 0;
  uint32_t payload_max = 0;
  std::map<uint32_t, connection> conns;
  std::deque<uint32_t> close_notices;  // ids whose close the host still has to hear
  std::vector<uint8_t> buffer;

  bool host_room() {
    // The indices run freely and are masked only to find a slot, so their unsigned difference is
    // the fill level even after a wrap. With mask 255, write 300 and read 45 give 255, so one slot
    // is free; write 301 gives 256, which is full.
    return load_acquire(&to_host.index[1]) - load_acquire(&to_host.index[0]) <= to_host.mask;
  }
};

std::unique_ptr<socket_relay> socket_relay::start(channel &ch, uint16_t port, std::string *error) {
  std::unique_ptr<socket_relay> r(new socket_relay(ch, port));
  impl &s = *r->impl_;
  if (!ring_io::ring_at(ch.block(), ch.span(), MAIL_DESC_SOCK_HOST_TO_CARD, &s.to_card) ||
      !ring_io::ring_at(ch.block(), ch.span(), MAIL_DESC_SOCK_CARD_TO_HOST, &s.to_host)) {
    if (error)
      *error = "socket ring descriptors of board " + std::to_string(ch.board_no()) +
               " channel " + std::to_string(ch.index()) +
               " are malformed or reach outside the mailbox block";
    return nullptr;
  }
  // One receive has to fit one slot of the card-to-host ring. A payload of zero is refused below
  // because recv would then return 0, which run takes for a closed connection.
  s.payload_max = sock_card_payload(s.to_host.unit);
  if (!usable(s.to_card) || !usable(s.to_host) || s.payload_max == 0) {
    if (error)
      *error = "socket rings of the channel are not laid out";
    return nullptr;
  }
  s.line = ch.index() * RAVN_IRQ_CHANNEL_STRIDE + RAVN_IRQ_SOCKET;
  s.buffer.resize(s.payload_max);
  // The thread starts only once the rings, the interrupt line and the buffer are set, since run
  // uses them without a lock.
  r->thread_ = std::jthread([p = r.get()](std::stop_token st) { p->run(st); });
  std::lock_guard lock(relays_mutex);
  relays.insert(r.get());
  return r;
}

socket_relay::socket_relay(channel &ch, uint16_t port)
    : ch_(ch), port_(port), impl_(std::make_unique<impl>()) {}

socket_relay::~socket_relay() {
  {
    // Leaving the set first means no control command can find a relay that is being destroyed. The
    // erase also waits for a stop_socket_relays in progress, so the two do not join the thread at
    // once. The lock is released before stop.
    std::lock_guard lock(relays_mutex);
    relays.erase(this);
  }
  stop();
}

std::vector<sock_captured> socket_relay::captures() const {
  // Returns a copy, so the caller can format it while the relay thread goes on recording.
  std::lock_guard lock(captures_mutex_);
  return {captures_.begin(), captures_.end()};
}

void socket_relay::clear_captures() {
  std::lock_guard lock(captures_mutex_);
  captures_.clear();
}

void stop_socket_relays(card &c, unsigned board) {
  // Stopped relays stay registered, so their captures can still be read until they are destroyed.
  std::lock_guard lock(relays_mutex);
  for (socket_relay *r : relays)
    if (&r->served().owner() == &c && r->served().board_no() == board)
      r->stop();
}

// nullopt means the command is not one of these two, and the caller may try it elsewhere. words
// must hold at least one item. The mutex is held throughout, which keeps the relay found from
// being destroyed meanwhile.
std::optional<std::string> relay_control(channel &ch, const std::vector<std::string_view> &words) {
  const std::string_view cmd = words[0];
  if (cmd != "sock-captures" && cmd != "clear-sock-captures")
    return std::nullopt;
  std::lock_guard lock(relays_mutex);
  socket_relay *relay = nullptr;
  for (socket_relay *r : relays)
    if (&r->served() == &ch)
      relay = r;
  if (!relay)
    return std::string("err no socket relay on this channel\n");
  if (cmd == "clear-sock-captures") {
    relay->clear_captures();
    return std::string("ok\n");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::ostringstream out;
  for (const sock_captured &k : relay->captures()) {
    out << k.id << ' ' << k.command << ' ' << k.length << ' ';
    // Two hex digits per byte, so 0x3f prints as 3f. An empty head prints as a dash, which keeps
    // four fields on each line.
    for (const uint8_t b : k.head)
      out << digits[b >> 4] << digits[b & 15];
    out << (k.head.empty() ? "-\n" : "\n");
  }
  out << "ok\n";
  return out.str();
}

// May be called again: after the join the thread is no longer joinable, so the destructor can
// follow an earlier stop.
void socket_relay::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void socket_relay::run(std::stop_token stop) {
  impl &s = *impl_;
  // At least one microsecond, so a setting of 0 does not turn the idle wait into a busy loop. A
  // setting of 50 gives 50000 ns.
  const auto poll_ns = static_cast<long>(std::max<uint32_t>(1, ch_.owner().options().poll_us)) * 1000;

  // Callers must check host_room first, because push writes the slot without looking at the read
  // index.
  auto push = [&](uint32_t id, uint32_t cmd, const uint8_t *data, uint32_t n) {
    const uint32_t write = load_acquire(&s.to_host.index[1]);
    uint8_t *p = slot(s.to_host, write);
    const SOCK_ENTRY e{id, cmd, n, 0};
    std::memcpy(p, &e, sizeof e);
    if (n)
      std::memcpy(p + SOCK_ENTRY_HEADER_SIZE, data, n);
    // The release store comes after the copies, so a host that sees the new index also sees the
    // whole entry. The interrupt follows, so the entry is there when the host looks.
    store_release(&s.to_host.index[1], write + 1);
    ch_.owner().raise_irq(ch_.board_no(), s.line);
    ++counters_.to_host;
    counters_.bytes_back += n;
  };
  // Invalidates the iterator. The close is queued rather than pushed because the ring may be full
  // at this point.
  auto drop = [&](std::map<uint32_t, impl::connection>::iterator it, bool tell_host) {
    ::close(it->second.fd);
    if (tell_host)
      s.close_notices.push_back(it->first);
    s.conns.erase(it);
    --open_;
  };
  // May drop the connection, so callers must look it up again before using it. The host is told
  // only if it had not asked for the close itself.
  auto send_out = [&](std::map<uint32_t, impl::connection>::iterator it) {
    impl::connection &c = it->second;
    uint64_t sent = 0;
    const bool alive = c.out.flush(c.fd, &sent);
    counters_.bytes_out += sent;
    if (!alive)
      drop(it, !c.closing);
    else if (c.closing && !c.out.waiting())
      drop(it, false);
  };

  // One host entry; false when the entries must wait for a connection's outbox.
  auto take_host_entry = [&]() {
    uint32_t *read_word = &s.to_card.index[0];
    const uint32_t read = load_acquire(read_word);
    if (read == load_acquire(&s.to_card.index[1]))
      return false;
    // Entries are taken in order, so one slow connection holds back every channel. The read index
    // has not moved, so the entry is simply tried again later.
    for (const auto &[id, c] : s.conns)
      if (c.out.waiting() > kMaxPending)
        return false;
    const uint8_t *p = slot(s.to_card, read);
    SOCK_ENTRY e;
    std::memcpy(&e, p, sizeof e);
    ++counters_.from_host;
    {
      const uint32_t room = s.to_card.unit - SOCK_ENTRY_HEADER_SIZE;
      // Capturing comes before the length check, so the copy is also limited by the slot's room; a
      // length larger than the slot cannot make it read past the end.
      const size_t kept = std::min<size_t>({e.length, room, CAPTURE_HEAD});
      std::lock_guard lock(captures_mutex_);
      captures_.push_back({e.channel_id, e.command, e.length,
                           std::vector<uint8_t>(p + SOCK_ENTRY_HEADER_SIZE,
                                                p + SOCK_ENTRY_HEADER_SIZE + kept)});
      if (captures_.size() > CAPTURE_ENTRIES)
        captures_.pop_front();
    }
    auto it = s.conns.find(e.channel_id);
    if (e.length > s.to_card.unit - SOCK_ENTRY_HEADER_SIZE) {
      ++counters_.dropped;  // a length its slot cannot hold
    } else if (e.command == SOCK_CMD_ACCEPT) {
      if (it != s.conns.end())
        drop(it, false);  // the host reuses the id: its old connection is over
      const int fd = connect_loopback(port_);
      if (fd < 0) {
        ++counters_.refused;
        // A failed connect reaches the host as a close of the id it just opened.
        s.close_notices.push_back(e.channel_id);
      } else {
        s.conns[e.channel_id].fd = fd;
        ++counters_.connects;
        ++open_;
      }
    } else if (e.command == SOCK_CMD_READ || e.command == SOCK_CMD_WRITE) {
      if (it == s.conns.end() || it->second.closing) {
        ++counters_.dropped;
      } else {
        // The payload is copied out of the slot and sent at once if the socket takes it; whatever
        // remains goes out on POLLOUT.
        it->second.out.add(p + SOCK_ENTRY_HEADER_SIZE, e.length);
        send_out(it);
      }
    } else if (e.command == SOCK_CMD_CLOSE) {
      if (it != s.conns.end()) {
        // Bytes already accepted are still delivered before the close. Until then, further data
        // for this id is counted as dropped.
        it->second.closing = true;
        if (!it->second.out.waiting())
          drop(it, false);
      }
    }
    // Gives the slot back to the host, so it must come after the last use of p.
    store_release(read_word, read + 1);
    return true;
  };

  std::vector<pollfd> fds;
  std::vector<uint32_t> ids;
  while (!stop.stop_requested()) {
    bool busy = false;
    for (int i = 0; i < kEntriesPerPass && take_host_entry(); ++i)
      busy = true;
    // Notices that find no room stay queued in order for the next pass.
    while (!s.close_notices.empty() && s.host_room()) {
      push(s.close_notices.front(), SOCK_CMD_CLOSE, nullptr, 0);
      s.close_notices.pop_front();
    }

    const bool room = s.host_room();
    fds.clear();
    ids.clear();
    for (const auto &[id, c] : s.conns) {
      // With no room in the host's ring, POLLIN is not requested and unread data stays in the
      // socket, which in time slows the endpoint through TCP flow control.
      const short ev = static_cast<short>((room && !c.closing ? POLLIN : 0) |
                                          (c.out.waiting() ? POLLOUT : 0));
      fds.push_back(pollfd{c.fd, ev, 0});
      ids.push_back(id);
    }
    // The host ring has no descriptor to wait on, so this timeout also sets how often it is
    // checked when idle. After a pass that took entries, the wait is zero.
    const timespec wait{0, busy ? 0 : poll_ns};
    if (::ppoll(fds.data(), fds.size(), &wait, nullptr) <= 0)
      continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      const short rev = fds[i].revents;
      auto it = s.conns.find(ids[i]);
      if (!rev || it == s.conns.end())
        continue;
      if (rev & POLLOUT) {
        send_out(it);
        it = s.conns.find(ids[i]);
        if (it == s.conns.end())
          continue;
      }
      // Room is checked again for each connection because a push earlier in this loop may have
      // filled the last slot. Hang-ups and errors also go to recv, which tells which of them it
      // was.
      if (!(rev & (POLLIN | POLLHUP | POLLERR)) || it->second.closing || !s.host_room())
        continue;
      const ssize_t n = ::recv(it->second.fd, s.buffer.data(), s.payload_max, MSG_DONTWAIT);
      if (n > 0)
        push(ids[i], SOCK_CMD_WRITE, s.buffer.data(), static_cast<uint32_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        drop(it, true);  // the endpoint closed the connection
    }
  }
  // On stop, unsent bytes are discarded and the host gets no close entries.
  for (auto &[id, c] : s.conns)
    ::close(c.fd);
  s.conns.clear();
  open_ = 0;
}

// ---- echo endpoint --------------------------------------------------------------------

std::unique_ptr<tcp_echo_server> tcp_echo_server::start(uint16_t port, std::string *error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  // The chain stops at the first failing call, so errno describes that one. getsockname reads back
  // the actual port, which matters for port 0, where the kernel picks one.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (error)
      *error = std::string("echo server: ") + std::strerror(errno);
    if (fd >= 0)
      ::close(fd);
    return nullptr;
  }
  // A client can vanish between poll and accept; a blocking listener would then hang the thread.
  set_nonblocking(fd);
  std::unique_ptr<tcp_echo_server> e(new tcp_echo_server(fd, ntohs(a.sin_port)));
  e->thread_ = std::jthread([p = e.get()](std::stop_token st) { p->run(st); });
  return e;
}

tcp_echo_server::tcp_echo_server(int fd, uint16_t port) : fd_(fd), port_(port) {}

tcp_echo_server::~tcp_echo_server() {
  // The thread polls fd_, so it has to end before the descriptor is closed.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  ::close(fd_);
}

void tcp_echo_server::run(std::stop_token stop) {
  struct client {
    outbox out;
    // The client has finished sending, but what it sent is still echoed before the close.
    bool eof = false;
  };
  std::map<int, client> clients;
  std::vector<pollfd> fds;
  std::vector<uint8_t> buf(64 * 1024);
  while (!stop.stop_requested()) {
    // Slot 0 is the listener and clients start at 1. A client accepted in this pass is first
    // polled in the next one.
    fds.assign(1, pollfd{fd_, POLLIN, 0});
    for (const auto &[fd, c] : clients) {
      const bool full = c.out.waiting() >= kMaxPending;
      fds.push_back(pollfd{fd, static_cast<short>((c.eof || full ? 0 : POLLIN) |
                                                  (c.out.waiting() ? POLLOUT : 0)),
                           0});
    }
    // The 5 ms timeout bounds how long a stop request goes unnoticed when nothing happens.
    if (::poll(fds.data(), fds.size(), 5) <= 0)
      continue;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        clients[c];
        ++accepted_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      auto it = clients.find(fds[i].fd);
      if (!fds[i].revents || it == clients.end())
        continue;
      client &c = it->second;
      bool alive = true;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(it->first, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0)
          c.out.add(buf.data(), static_cast<size_t>(n));
        else if (n == 0)
          c.eof = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          alive = false;
      }
      // Flushing right after the read usually returns the echo without another poll.
      alive = alive && c.out.flush(it->first);
      if (!alive || (c.eof && !c.out.waiting())) {
        ::close(it->first);
        clients.erase(it);
      }
    }
  }
  for (auto &[fd, c] : clients)
    ::close(fd);
}

}  // namespace ravnsim::card
