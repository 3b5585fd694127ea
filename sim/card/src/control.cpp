// Text control of a simulated card over a local stream socket.
#include "ravnsim/card_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <sstream>
#include <vector>

#include "bus_side.h"
#include "ravnsim/board_side.h"
#include "socket_relay.h"
#include "ravnsim/card_log.h"

namespace ravnsim::card {

namespace {

// Bounds what one client can have buffered without a newline. It is tested after the complete
// lines have been taken out, so many short commands do not count towards it.
constexpr size_t kMaxLine = 1 << 16;

// The words are views into line, so they are valid only while the caller's buffer is unchanged. A
// carriage return separates words, so lines ending in CR LF work. There is no quoting: a word
// cannot contain a space.
std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
      ++i;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Decimal, or hexadecimal after 0x; from_chars does not take the prefix itself, so it is cut off
// first. "0x10" gives 16 and "010" gives 10. The whole text must be used up: "12a", "0x", "-1", an
// empty word and 4294967296, which does not fit, give nullopt.
std::optional<uint32_t> number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return v;
}

// Two digits per byte: "0aff" gives 10 and 255. An odd number of digits is refused, and an empty
// text gives an empty vector, not an error.
std::optional<std::vector<uint8_t>> hex_bytes(std::string_view text) {
  if (text.size() % 2)
    return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // from_chars stops quietly at the first bad digit, so "1g" would pass as 1 without the test of
    // end.
    if (ec != std::errc() || end != text.data() + i + 2)
      return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (const uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  // An empty payload becomes "-", so the line keeps the same number of words for whoever splits
  // it.
  return s.empty() ? "-" : s;
}

std::string err(std::string_view why) { return "err " + std::string(why) + "\n"; }

// B is a board's index in the folder (0, 1, ...), not its alias; C a channel.
constexpr char CONTROL_WORDS[] =
    "words (B the board's index in the folder, not its alias; C the channel):\n"
    "  ping | shutdown | help\n"
    "  heartbeat B stop|run | alias B 0-15 | identity B MODEL VARIANT\n"
    "  unplug B (no way back: restart cardsimd)\n"
    "  log B C TEXT | log-fifo B C simple|multi|override_simple|override_multi [slots=N] [start=N]\n"
    "  slaves B C FILE|none | loopback B C on|off | inputs B C HEX | outputs B C\n"
    "  ready B C SLAVE 0|1 | offline B C SLAVE 0|1 | slave-state B C SLAVE STATE\n"
    "  pdo-version B C N | bus-status B C WORD|auto | bus B C\n"
    "  pause|resume B C high|low | fault B C high|low KIND [key=value...]\n"
    "  clear-faults B C | captures B C | clear-captures B C | trigger B C\n"
    "  sock-captures B C | clear-sock-captures B C\n"
    "ok\n";

}  // namespace

std::string control_socket_path(const std::string &dir) { return dir + "/cardsimd.sock"; }

// Runs one command line. Commands that name no channel come first, then those for a channel, then
// those that also name a ring. Every answer ends with a line that starts with "ok" or "err", which
// control_request uses to find the end. A new command must keep to that and be tested before the
// word-count check of its group.
std::string control_execute(card &c, std::string_view line, bool *shutdown) {
  const auto w = split(line);
  if (w.empty())
    return err("empty command");
  const std::string_view cmd = w[0];
  if (cmd == "help")
    return CONTROL_WORDS;
  if (cmd == "ping")
    return "ok\n";
  if (cmd == "shutdown") {
    // Only noted here. The server sends the answer first and calls its shutdown function
    // afterwards.
    if (shutdown)
      *shutdown = true;
    return "ok\n";
  }
  if (cmd == "heartbeat") {
    // The words are read only if their count is right; otherwise b is empty and the test below
    // stops there, before it touches w[2].
    const auto b = w.size() == 3 ? number(w[1]) : std::nullopt;
    if (!b || *b >= c.board_count() || (w[2] != "stop" && w[2] != "run"))
      return err("usage: heartbeat <board> stop|run");
    const auto side = board_side::of(c);
    if (!side)
      return err("no board side");
    side->set_heartbeat(*b, w[2] == "run");
    return "ok\n";
  }
  if (cmd == "alias") {
    const auto b = w.size() == 3 ? number(w[1]) : std::nullopt;
    const auto a = w.size() == 3 ? number(w[2]) : std::nullopt;
    if (!b || *b >= c.board_count() || !a || *a > 15)
      return err("usage: alias <board> <0-15>");
    c.files(*b).set_alias(*a);
    return "ok\n";
  }
  if (cmd == "unplug") {
    const auto b = w.size() == 2 ? number(w[1]) : std::nullopt;
    if (!b || *b >= c.board_count())
      return err("usage: unplug <board>");
    // Unplugging a board twice also answers ok, as card::unplug ignores the second call.
    c.unplug(*b);
    return "ok\n";
  }
  if (cmd == "identity") {
    const auto b = w.size() == 4 ? number(w[1]) : std::nullopt;
    const auto side = board_side::of(c);
    // The board number is checked by set_identity, which returns false for an unknown one, so
    // every failure ends in the same usage line.
    if (!b || !side || !side->set_identity(*b, std::string(w[2]), std::string(w[3])))
      return err("usage: identity <board> <model> <variant>");
    return "ok\n";
  }
  // Everything else names a channel.
  if (w.size() < 3)
    return err("usage: " + std::string(cmd) + " <board> <channel> ...");
  const auto b = number(w[1]), n = number(w[2]);
  // The order matters: both numbers are known to exist before they are used, and the channel is
  // compared only for a board that exists.
  if (!b || !n || *b >= c.board_count() || *n >= c.channel_count(*b))
    return err("no such channel");
  channel &ch = c.at(*b, *n);

  if (cmd == "clear-faults") {
    ch.clear_faults();
    return "ok\n";
  }
  if (cmd == "clear-captures") {
    ch.clear_captures();
    return "ok\n";
  }
  if (cmd == "trigger")
    return std::string(ch.timeout_trigger ? "on" : "off") + "\nok\n";
  // One line per entry, oldest first: ring, command, sequence number, length, the two check
  // results and the payload in hexadecimal. The list is a copy, so entries captured meanwhile do
  // not disturb the output.
  if (cmd == "captures") {
    std::ostringstream out;
    for (const captured &k : ch.captures())
      out << ring_name(k.ring) << ' ' << k.cmd << ' ' << k.seq << ' ' << k.length << ' '
          << k.header_ok << ' ' << k.ring_ok << ' ' << hex(k.payload) << '\n';
    out << "ok\n";
    return out.str();
  }

  // These three return nullopt for a command that is not theirs. They are asked before the ring is
  // required, because a command such as "sock-captures 0 1" has only three words.
  if (auto answer = bus_control(ch, w))
    return *answer;
  if (auto answer = relay_control(ch, w))
    return *answer;
  if (auto answer = log_control(ch, w))
    return *answer;

  if (w.size() < 4)
    return err("missing ring");
  const auto r = parse_ring(w[3]);
  if (!r)
    return err("ring is high or low");
  if (cmd == "pause" || cmd == "resume") {
    // pause returns once the ring server has finished the entry it was taking, so "ok" means the
    // ring has stopped.
    cmd == "pause" ? ch.pause(*r) : ch.resume(*r);
    return "ok\n";
  }
  if (cmd == "fault") {
    const auto kind = w.size() > 4 ? parse_fault_kind(w[4]) : std::nullopt;
    if (!kind)
      return err("unknown fault kind");
    // Filled completely before it is injected; a bad argument anywhere in the line leaves the
    // channel's fault list unchanged.
    fault f;
    f.what = *kind;
    for (size_t i = 5; i < w.size(); ++i) {
      const size_t eq = w[i].find('=');
      if (eq == std::string_view::npos)
        return err("expected key=value");
      const std::string_view key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
      // Handled before the other keys because its value is a row of bytes, which number() would
      // misread or refuse.
      if (key == "data") {
        const auto bytes = hex_bytes(val);
        if (!bytes)
          return err("data is hexadecimal bytes");
        f.data = *bytes;
        continue;
      }
      const auto v = number(val);
      if (!v)
        return err("bad number");
      // The command number is 16 bits wide, so a larger one is refused instead of being cut down
      // to some other command.
      if (key == "cmd" && *v <= 0xFFFF)
        f.cmd = static_cast<uint16_t>(*v);
      else if (key == "count")
        f.count = *v;
      else if (key == "ms")
        f.delay_ms = *v;
      else if (key == "result")
        f.result = *v;
      else
        return err("unknown key");
    }
    // Repeating the command adds a second fault behind the first; take_fault hands them out in
    // that order.
    ch.inject(*r, f);
    return "ok\n";
  }
  return err("unknown command");
}

// ---- server -------------------------------------------------------------------------

std::unique_ptr<control_server> control_server::start(card &c, const std::string &path,
                                                      std::function<void()> on_shutdown,
                                                      std::string *error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero has to fit as well, so a path exactly as long as sun_path is refused
  // instead of being cut.
  if (path.size() >= sizeof addr.sun_path) {
    if (error)
      *error = "control socket path too long: " + path;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error)
      *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  ::unlink(path.c_str());
  // Created owner-only from the start: the socket controls the card.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    if (error)
      *error = "control socket " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // From here the object owns the descriptor and the socket file; its destructor closes the one
  // and removes the other.
  return std::unique_ptr<control_server>(new control_server(c, path, fd, std::move(on_shutdown)));
}

control_server::control_server(card &c, std::string path, int fd,
                               std::function<void()> on_shutdown)
    : card_(c), path_(std::move(path)), fd_(fd), on_shutdown_(std::move(on_shutdown)) {
  // Started in the body, after all members that run() reads have been initialised.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

// The thread is joined before the descriptor is closed, since run() would otherwise poll a closed
// or reused number. Its waits last 100 ms each, so the join is short unless a command is still
// running.
control_server::~control_server() {
  thread_.request_stop();
  if (thread_.joinable())
    thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void control_server::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout is what lets the loop notice a stop request while no client connects. Errors and
    // interrupted waits just lead to another turn.
    if (::poll(&p, 1, 100) <= 0)
      continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
      continue;
    std::string pending;
    bool shutdown = false;
    char buf[4096];
    // One client at a time; one that goes quiet is dropped.
    for (int idle = 0; !stop.stop_requested() && !shutdown && idle < 50;) {
      pollfd q{conn, POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) {
        // Fifty quiet waits of 100 ms in a row, about five seconds, end the connection. Any input
        // sets the count back to zero, and other clients wait in the listen queue meanwhile.
        ++idle;
        continue;
      }
      idle = 0;
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0)
        break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several lines or part of one. With "ping\nal" pending, ping is answered
      // and "al" stays until the rest arrives.
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string answer = control_execute(card_, std::string_view(pending).substr(0, nl),
                                                   &shutdown);
        // The command worked on a view into pending, but the answer is a string of its own, so the
        // line can be removed before the answer is sent.
        pending.erase(0, nl + 1);
        for (size_t done = 0; done < answer.size();) {
          // send may accept only part of a long answer, hence the loop. MSG_NOSIGNAL turns a
          // client that has gone into an error return instead of a SIGPIPE that would end the
          // process.
          const ssize_t m = ::send(conn, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
          if (m <= 0)
            break;
          done += static_cast<size_t>(m);
        }
      }
      if (pending.size() > kMaxLine)
        break;
    }
    ::close(conn);
    // Called on this thread once the client has its answer. The function must not destroy the
    // control_server, whose destructor joins this same thread.
    if (shutdown && on_shutdown_)
      on_shutdown_();
  }
}

// ---- client -------------------------------------------------------------------------

bool control_request(const std::string &path, std::string_view line, std::string *answer) {
  // Sends one line and collects the answer. True means that something came back, even an "err"
  // line, so the caller has to look at the text. There is no timeout: it waits until the answer is
  // complete or the server closes the connection.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string out(line);
  out += '\n';
  // A partial send counts as a failure, and no answer is read then.
  bool ok = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  std::string in;
  char buf[4096];
  // The answer ends with its "ok" or "err" line.
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    in.append(buf, static_cast<size_t>(n));
    // Without a newline at the end the last line is still incomplete, so more is read.
    if (in.back() != '\n')
      continue;
    // Looks for the newline before the final one. In "on\nok\n" the search starts at index 4 and
    // finds index 2, so the last line starts at 3 and is "ok". In "ok\n" there is none, and the
    // last line is the whole text.
    const size_t prev = in.size() >= 2 ? in.rfind('\n', in.size() - 2) : std::string::npos;
    const std::string_view tail = std::string_view(in).substr(prev == std::string::npos ? 0 : prev + 1);
    // Any other last line belongs to the body of a longer answer, such as a list of captures, and
    // reading goes on.
    if (tail.rfind("ok", 0) == 0 || tail.rfind("err", 0) == 0)
      break;
  }
  ::close(fd);
  if (answer)
    *answer = in;
  return ok && !in.empty();
}

}  // namespace ravnsim::card
