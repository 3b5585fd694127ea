// The card firmware's console commands (card_console.h).
#include "card_console.h"

#include <dirent.h>
#include <fnmatch.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <ravn/layout/pdo.h>
#include <ravnsim/card.h>

namespace ravnsim::card {

namespace {

using namespace std::chrono_literals;

// Answers one console command line for a card channel: the first word picks a row of a command
// table, and the row's printed signature also serves as the grammar that parses and checks the
// arguments. The row then runs against the channel's back-end, the target's callbacks or state the
// console keeps itself, namely flash, PHY registers, settings and the PI test baseline. A card
// result and text go back together. Commands run one at a time under the console's mutex, after
// their arguments have been parsed. A reset drops the console's own state, which is then rebuilt
// on first use.
constexpr uint32_t kOk = CARD_OK;
constexpr uint32_t kBadArgument = CARD_INVALID_ARGUMENT;
constexpr uint32_t kFailed = CARD_GENERAL_ERROR;
constexpr uint32_t kSdoTimeoutMs = 5000;
// Ceiling for one flash read, SDO transfer, EEPROM access or slave memory access. It also keeps
// the lengths small enough for the 16-bit length arguments they are cast to.
constexpr uint32_t kMaxTransfer = 4096;
// Slave register of the EtherCAT port descriptor, one byte that tells how each port is wired.
constexpr uint16_t kPortDescriptor = 0x0007;
// Size of each port's register vector and the bound every register argument is checked against;
// the two have to stay the same number.
constexpr uint32_t kPhyRegisters = 32;
// Reset values of the PHY registers the console shows: control (auto
// negotiation on, 100 Mbit/s full duplex), status (link up, negotiation done)
// and an identifier of the stand-in's own.
constexpr uint16_t kPhyControl = 0x3100, kPhyStatus = 0x782D, kPhyId1 = 0x0000, kPhyId2 = 0xCA5D;

// ---- answers ------------------------------------------------------------------------------

console_answer ok(std::string text = {}) { return {kOk, std::move(text)}; }

// Builds a failing answer. An rc of kOk becomes kFailed, so a caller that found something wrong
// despite a good result, such as an empty read, cannot report success by accident. Without a
// reason the text stays empty and only the code tells.
console_answer failed(uint32_t rc, std::string_view why = {}) {
  console_answer a{rc == kOk ? kFailed : rc, {}};
  if (!why.empty()) a.text = std::string(why) + "\r\n";
  return a;
}

// The attribute lets the compiler check the arguments against the format; it needs this separate
// declaration because GCC does not take it on a definition.
console_answer line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats one line of a successful answer. Text beyond 511 characters is cut, and the line end is
// added after the cut, so it is there even then. Failures go through failed() instead, since the
// result here is kOk.
console_answer line(const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return ok(std::string(text) + "\r\n");
}

console_answer dec(uint64_t v) { return line("%" PRIu64, v); }
// At least eight digits, so 0x1F is answered as 0x0000001F; a value above 32 bits simply grows
// longer.
console_answer hex(uint64_t v) { return line("0x%08" PRIX64, v); }
// A card result, or the value it came with.
console_answer result(uint32_t rc) { return rc == kOk ? dec(0) : failed(rc); }

// Bytes as two digits each with blanks between them and none at the end: 0x0A, 0xFF gives "0A FF".
// parse_hex() reads this form back.
std::string hex_bytes(const std::vector<uint8_t> &bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i + 1 < bytes.size() ? "%02X " : "%02X", bytes[i]);
    out += b;
  }
  return out;
}

// Hex text as the host's console takes it: pairs of digits (or single
// digits between blanks), blanks and colons between them.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
  // "1 2:3F" gives 01 02 3F and "123" gives 12 03, as digits pair up from the left. A "0x" prefix
  // is refused because x is no digit. Empty text gives an empty vector, not nullopt, so a caller
  // that needs data has to test for that itself.
  std::vector<uint8_t> out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == ':')) ++i;
  };
  skip();
  while (i < text.size()) {
    int v = digit(text[i++]);
    if (v < 0) return std::nullopt;
    // A separator or the end of the text after one digit closes the byte, which then holds just
    // that digit.
    if (i < text.size() && text[i] != ' ' && text[i] != ':') {
      const int low = digit(text[i++]);
      if (low < 0) return std::nullopt;
      v = v << 4 | low;
    }
    out.push_back(static_cast<uint8_t>(v));
    skip();
  }
  return out;
}

// ---- signatures and arguments -------------------------------------------------------------

struct parameter {
  std::string name;
  // True only for the type "int"; a value of another type, or of none, reaches the row as text.
  bool integer = false;
  // Unset means the argument is required. An empty string is a real default, as in data:str='', so
  // test whether it is set and not whether it is empty.
  std::optional<std::string> fallback;
};

// "name:type[=default] ...->result"; ":help? name = '*'" spells its one
// text parameter with blanks.
std::vector<parameter> parameters_of(std::string_view signature) {
  // Everything from "->" on describes the answer and is dropped. A signature without an arrow is
  // kept whole, since find() then gives npos.
  std::string s(signature.substr(0, signature.find("->")));
  // Closes up " = " so that the split at blanks below keeps a parameter and its default in one
  // word: "name = '*'" becomes "name='*'".
  for (size_t at; (at = s.find(" = ")) != std::string::npos;) s.replace(at, 3, "=");
  std::istringstream words(s);
  std::string word;
  words >> word;  // the command's own name
  std::vector<parameter> out;
  while (words >> word) {
    parameter p;
    // The default comes off first, so that the type after the colon is compared without it:
    // "len:int=64" leaves "len:int" and the fallback "64".
    const size_t eq = word.find('=');
    if (eq != std::string::npos) {
      std::string v = word.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      p.fallback = v;
      word.resize(eq);
    }
    const size_t colon = word.find(':');
    p.integer = colon != std::string::npos && word.substr(colon + 1) == "int";
    p.name = word.substr(0, colon);
    out.push_back(std::move(p));
  }
  return out;
}

// Splits what follows the command word. One comma anywhere makes commas the only separators, so
// blanks may then stand inside an argument: "0,0x10,01 02" is three arguments, the last holding
// two hex bytes, while "0 0x10 01 02" is four. With commas an empty argument in the middle keeps
// its place, so later ones do not move up.
std::vector<std::string> split_arguments(std::string_view rest) {
  std::vector<std::string> out;
  const bool commas = rest.find(',') != std::string_view::npos;
  std::string cur;
  auto flush = [&](bool keep_empty) {
    // Blanks around a comma-parted argument are the sender's layout.
    const size_t b = cur.find_first_not_of(' '), e = cur.find_last_not_of(' ');
    cur = b == std::string::npos ? std::string() : cur.substr(b, e - b + 1);
    if (!cur.empty() || keep_empty) out.push_back(cur);
    cur.clear();
  };
  for (const char c : rest) {
    if (commas ? c == ',' : c == ' ')
      flush(commas);
    else
      cur += c;
  }
  // The last piece is dropped when empty, so a trailing comma adds no argument and an empty rest
  // gives none at all.
  flush(false);
  return out;
}

// Reads an unsigned number in C notation: "16", "0x10" and "020" are all sixteen. Empty text,
// trailing characters and values beyond 64 bits give nullopt.
std::optional<uint64_t> parse_int(const std::string &text) {
  if (text.empty()) return std::nullopt;
  // strtoull() sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char *end = nullptr;
  // strtoull() accepts "-1" and wraps it to a huge value, so the sign has to be looked for
  // separately.
  const bool negative = text[0] == '-';
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || negative) return std::nullopt;
  return v;
}

// ---- the rows -----------------------------------------------------------------------------

using args = console_args;

// Asks the back-end one per-slave question, given as a member pointer so that a table row only
// names the query. The value is used only when the query succeeded; otherwise its result code is
// the answer.
console_answer per_slave_u8(card_console &c, uint32_t slave,
                            uint32_t (backend::*get)(uint32_t, uint8_t &) const) {
  uint8_t v = 0;
  const uint32_t rc = (c.bus().*get)(slave, v);
  return rc == kOk ? dec(v) : failed(rc);
}

// The same for 16-bit values. Hex picks the form of the answer: four hex digits for status words
// and codes, decimal for aliases and fixed addresses.
template <bool Hex>
console_answer per_slave_u16(card_console &c, uint32_t slave,
                             uint32_t (backend::*get)(uint32_t, uint16_t &) const) {
  uint16_t v = 0;
  const uint32_t rc = (c.bus().*get)(slave, v);
  if (rc != kOk) return failed(rc);
  return Hex ? line("0x%04X", v) : dec(v);
}

// Fetches the slave's whole identity and answers the one word the member pointer selects, so the
// four identity commands share this path.
console_answer identity_word(card_console &c, uint32_t slave, uint32_t slave_identity::*word) {
  slave_identity id;
  const uint32_t rc = c.bus().identity(slave, id);
  return rc == kOk ? hex(id.*word) : failed(rc);
}

// Answers where a slave's inputs or outputs lie in the process image, in bits. A slave without
// data in that direction is a failure of its own, told apart from a query the back-end refused.
console_answer pi_info(card_console &c, uint32_t slave, bool outputs) {
  slave_range r;
  const uint32_t rc = c.bus().pi_range(slave, outputs, r);
  if (rc != kOk) return failed(rc);
  if (!r.present) return failed(0x8042, "no process data that way");
  return line("bit_offset=%u bit_size=%u", unsigned{r.bit_offset}, unsigned{r.bit_size});
}

console_answer read_bytes(uint32_t rc, const std::vector<uint8_t> &data) {
  return rc == kOk ? ok(hex_bytes(data) + "\r\n") : failed(rc);
}

// Turns a card file name into a host path through the target's callback, which alone decides what
// a name maps to. Without a callback no name resolves, and callers answer as they do for a bad
// name.
std::optional<std::filesystem::path> card_file(card_console &c, const std::string &name) {
  return c.target().file ? c.target().file(name) : std::nullopt;
}

// Looks at the low four bits only, so a state with the AL error bit set, such as 0x14, still reads
// SAFEOP. State 0, a slave off the wire, gives "?".
const char *state_name(uint8_t state) {
  switch (state & 0x0F) {
    case 1: return "INIT";
    case 2: return "PREOP";
    case 3: return "BOOT";
    case 4: return "SAFEOP";
    case 8: return "OP";
    default: return "?";
  }
}

// Lists the signatures of the commands whose name matches a shell pattern, ignoring case, so
// "ecat*state" finds EcatGetMasterState. No match is not an error: the answer is good and empty.
console_answer help(card_console &, const args &a) {
  std::string out;
  for (const console_command &row : console_commands())
    if (fnmatch(a.s(0).c_str(), row.name, FNM_CASEFOLD) == 0) out += std::string(row.signature) + "\r\n";
  return ok(out);
}

// Stores a named value among the console's settings, which GLOBAL lists; that is how the debug,
// switch and tuning commands succeed without any further effect here.
console_answer keep(card_console &c, const char *key, uint64_t value) {
  c.set(key, value);
  return dec(0);
}

// lsslave: position, fixed address, state and name, one line per slave.
console_answer list_slaves(card_console &c, const args &) {
  backend &b = c.bus();
  std::string out;
  char text[320];
  // The count is taken once, while the bus may stop or change during the loop; the checks below
  // end the listing early instead of printing half a row.
  const uint32_t n = b.slave_count();
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t addr = 0;
    uint8_t state = 0;
    std::string name;
    if (b.fixed_address(i, addr) != kOk || b.state(i, state) != kOk || b.name(i, name) != kOk)
      break;  // the bus changed under the listing
    std::snprintf(text, sizeof text, "%u %u %s %s\n", i, unsigned{addr}, state_name(state), name.c_str());
    out += text;
  }
  return ok(out);
}

// ---- card memory, flash and PHYs ----------------------------------------------------------

console_answer flash_access(card_console &c, uint64_t addr, uint64_t length, bool erase) {
  // This call fills the image when it is still empty, so the size used by the range check is the
  // real one.
  std::vector<uint8_t> &f = c.flash();
  // Comparing with the room left avoids the sum addr + length, which could wrap for huge 64-bit
  // arguments and pass. An addr equal to the size is accepted only with length 0.
  if (addr > f.size() || length > f.size() - addr) return failed(kBadArgument, "outside the flash");
  if (erase) {
    std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(addr), length, uint8_t{0xFF});
    return dec(0);
  }
  // Only reads are limited, because their bytes travel in the answer; an erase may cover the whole
  // flash.
  if (length > kMaxTransfer) return failed(kBadArgument, "at most 4096 bytes a read");
  return ok(hex_bytes({f.begin() + static_cast<std::ptrdiff_t>(addr),
                       f.begin() + static_cast<std::ptrdiff_t>(addr + length)}) + "\r\n");
}

// Programs hex bytes into the flash at an address. Old and new bytes are combined with AND, so
// writing 0x0F over 0xF0 leaves 0x00, and a range needs FlashErase first to hold exactly the new
// data. The range is checked before the first byte changes. Empty data changes nothing and
// succeeds.
console_answer flash_write(card_console &c, const args &a) {
  const auto data = parse_hex(a.s(1));
  if (!data) return failed(kBadArgument, "data: hex bytes");
  std::vector<uint8_t> &f = c.flash();
  const uint64_t addr = a.ints[0];
  if (addr > f.size() || data->size() > f.size() - addr) return failed(kBadArgument, "outside the flash");
  // NOR flash: a write clears bits, only an erase sets them.
  for (size_t i = 0; i < data->size(); ++i) f[addr + i] &= (*data)[i];
  return dec(0);
}

// Ports count from 0, and the limit is the number set by EcatSetPortNum, so a port that was valid
// earlier can be refused after the count is lowered.
bool phy_port(card_console &c, uint64_t port) { return port < c.port_count(); }

console_answer phy_read(card_console &c, const args &a) {
  // The full 64-bit arguments are checked before the narrower values are used as indices.
  if (!phy_port(c, a.ints[0]) || a.ints[1] >= kPhyRegisters) return failed(kBadArgument, "no such PHY register");
  return line("0x%04X", c.phy(a.u(0), a.u(1)));
}

console_answer phy_write(card_console &c, const args &a) {
  if (!phy_port(c, a.ints[0]) || a.ints[1] >= kPhyRegisters || a.ints[2] > 0xFFFF)
    return failed(kBadArgument, "no such PHY register");
  // The written value itself is not kept: all registers go back to their reset values, so the
  // control register reads 0x3100 afterwards and the reset bit never shows as set.
  if (a.u(1) == 0 && (a.u(2) & 0x8000)) {  // the control register's reset bit
    c.reset_phy(a.u(0));
    return dec(0);
  }
  c.phy(a.u(0), a.u(1)) = static_cast<uint16_t>(a.u(2));
  return dec(0);
}

console_answer list_phys(card_console &c, const args &) {
  std::string out;
  char text[160];
  for (uint32_t p = 0; p < c.port_count(); ++p) {
    // Bit 0x0004 of the status register is the link bit. The back-end's link state is one value
    // for the whole bus, so when it reports a link down every port is listed as down, whatever its
    // own register says.
    const bool up = (c.phy(p, 1) & 0x0004) != 0 && c.bus().first_link_down() == 0;
    std::snprintf(text, sizeof text, "port %u: id 0x%04X%04X, control 0x%04X, status 0x%04X, link %s\r\n", p,
                  c.phy(p, 2), c.phy(p, 3), c.phy(p, 0), c.phy(p, 1), up ? "up" : "down");
    out += text;
  }
  return ok(out);
}

// ---- self-tests ---------------------------------------------------------------------------

console_answer memory_test(card_console &, const args &a) {
  // Fills and checks a fresh block with two complementary patterns, so each bit is tried as 0 and
  // as 1. The total is checked by division to avoid an overflowing product: units of 64 MiB allow
  // 16 rounds within 1 GiB. Zero rounds pass with no errors counted.
  const uint64_t size = a.ints[0], times = a.ints[1];
  // The test holds the card's console: a few seconds at most.
  if (size == 0 || size > CONSOLE_MEMORY_TEST_MAX || times > CONSOLE_MEMORY_TEST_TOTAL / size)
    return failed(kBadArgument, "unit_size: 1 to 64 MiB, unit_size x max_times: at most 1 GiB");
  uint64_t errors = 0;
  for (uint64_t t = 0; t < times; ++t) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
    if (!block) return failed(kFailed, "out of memory");
    for (const uint8_t pattern : {uint8_t{0x55}, uint8_t{0xAA}}) {
      std::memset(block.get(), pattern, size);
      errors += static_cast<uint64_t>(std::count_if(block.get(), block.get() + size,
                                                    [&](uint8_t b) { return b != pattern; }));
    }
  }
  return line("MEMORY_TEST %s: %" PRIu64 " x %" PRIu64 " bytes, %" PRIu64 " errors", errors ? "FAILED" : "PASSED",
              times, size, errors);
}

// A line of /proc/self/status, e.g. "VmRSS:	  1234 kB".
std::string status_line(const char *key) {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key, 0) == 0) return l;
  // A key the system does not report still gives a line, so the snapshot keeps its shape.
  return std::string(key) + " ?";
}

console_answer memory_snapshot(card_console &, const args &) {
  std::string out;
  for (const char *key : {"VmSize:", "VmRSS:", "VmData:", "Threads:"}) out += status_line(key) + "\r\n";
  return ok(out);
}

// TOP: the firmware's threads with the CPU time each has used.
console_answer top(card_console &, const args &) {
  std::string out = "tid name utime stime (clock ticks)\r\n";
  DIR *d = ::opendir("/proc/self/task");
  if (!d) return failed(kFailed, "no task list");
  // The ids are collected and sorted first, because the directory gives them in no set order.
  std::vector<long> tids;
  while (const dirent *e = ::readdir(d))
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) tids.push_back(std::atol(e->d_name));
  ::closedir(d);
  std::sort(tids.begin(), tids.end());
  for (const long tid : tids) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    // A thread may end between the listing and this read. Its text is then empty, no parentheses
    // are found, and the thread is skipped.
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name stands in parentheses and may itself hold blanks or parentheses, so it runs from
    // the first opening to the last closing one. Splitting the whole line at blanks would shift
    // the fields after it.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Counting starts at 3 because the id and the name are fields 1 and 2, and the text after the
    // closing parenthesis begins with the state. Fields 14 and 15 are the user and system time.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtoul(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoul(field.c_str(), nullptr, 10);
    }
    char text[160];
    std::snprintf(text, sizeof text, "%ld %s %lu %lu\r\n", tid, stat.substr(open + 1, close - open - 1).c_str(),
                  utime, stime);
    out += text;
  }
  return ok(out);
}

console_answer new_delete_test(card_console &, const args &a) {
  const uint64_t size = a.ints[0], times = a.ints[1];
  if (size == 0 || size > CONSOLE_MEMORY_TEST_MAX || times > 1000000)
    return failed(kBadArgument, "size: 1 to 64 MiB, times: at most 1000000");
  const auto start = std::chrono::steady_clock::now();
  // Each round allocates and frees one block, and the answer gives the average time of such a
  // pair; with zero rounds the average is given as 0 to avoid the division.
  for (uint64_t t = 0; t < times; ++t) {
    std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[size]);
    if (!p) return failed(kFailed, "out of memory");
    p[0] = static_cast<uint8_t>(t);  // touched, so the pair is not optimised away
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return line("NEW_DELETE_TEST: %" PRIu64 " x %" PRIu64 " bytes, %" PRIu64 " ns a pair", times, size,
              times ? static_cast<uint64_t>(ns.count()) / times : 0);
}

// Wake-up lateness of a periodic timer.
console_answer jitter_test(card_console &, const args &a) {
  const uint64_t cycle_us = a.ints[0], times = a.ints[1];
  if (cycle_us == 0 || times == 0 || cycle_us * times > 10000000)
    return failed(kBadArgument, "cycle_us x times: 1 to 10000000 (10 s)");
  const auto period = std::chrono::microseconds(cycle_us);
  // Wake-up times lie on a fixed grid counted from the start, not from the previous wake-up. A
  // late cycle therefore does not move the ones after it, and after a long delay the next sleeps
  // return at once and count as late too.
  auto next = std::chrono::steady_clock::now() + period;
  int64_t least = INT64_MAX, most = 0, sum = 0;
  for (uint64_t t = 0; t < times; ++t, next += period) {
    std::this_thread::sleep_until(next);
    const int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - next).count();
    least = std::min(least, late);
    most = std::max(most, late);
    sum += late;
  }
  return line("JITTER_TEST: %" PRIu64 " cycles of %" PRIu64 " us, late min %" PRId64 " us, max %" PRId64
              " us, mean %" PRId64 " us",
              times, cycle_us, least, most, sum / static_cast<int64_t>(times));
}

// Frames through the bus: reads of the first slave's type register.
console_answer send_test(card_console &c, const args &a) {
  if (!phy_port(c, a.ints[0])) return failed(kBadArgument, "no such port");
  const uint64_t times = a.ints[1];
  if (times == 0 || times > 10000) return failed(kBadArgument, "times: 1 to 10000");
  // Single failures are only counted and the last code remembered; the command fails with that
  // code when no read at all succeeded.
  uint64_t answered = 0;
  uint32_t last = kOk;
  for (uint64_t t = 0; t < times; ++t) {
    std::vector<uint8_t> type;
    const uint32_t rc = c.bus().memory_read(0, 0x0000, 1, type);
    if (rc == kOk) ++answered; else last = rc;
  }
  if (answered == 0) return failed(last, "no frame came back");
  return line("SEND_TEST port %u: %" PRIu64 " sent, %" PRIu64 " answered", a.u(0), times, answered);
}

console_answer pi_test_run(card_console &c, const args &a) {
  if (!c.bus().running()) return failed(0x8008, "the bus is not running");
  // The back-end's counters are not reset. Their present values are kept as a baseline that
  // pi_test_get() subtracts: with 5000 cycles here and 5600 later it answers 600. Running it again
  // just starts a new baseline.
  c.pi_test_state() = card_console::pi_test{c.bus().cycles(), c.bus().missed_cycles(), a.u(0)};
  return dec(0);
}

console_answer pi_test_get(card_console &c, const args &) {
  // No baseline means stopped, which is a normal answer and not a failure. Besides PI_TEST_STOP
  // and demo_stop, a bus stop or reset given on the console clears it.
  const auto &t = c.pi_test_state();
  if (!t) return line("PI_TEST stopped");
  return line("PI_TEST running: %" PRIu64 " cycles, %" PRIu64 " missed", c.bus().cycles() - t->cycles,
              c.bus().missed_cycles() - t->missed);
}

// ---- card files ---------------------------------------------------------------------------

console_answer file_download(card_console &c, const args &a) {
  const auto path = card_file(c, a.s(0));
  if (!path) return failed(kBadArgument, "no such card file name");
  if (a.ints[1] > CONSOLE_FLASH_SIZE * 64ull) return failed(kBadArgument, "too large");
  // Room for a download that follows through the file commands.
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  // Writing one byte at the last position gives the file its full length without sending the rest:
  // for 4096 the byte goes to offset 4095. Size 0 has no last byte and leaves the file empty.
  if (out && a.ints[1]) {
    out.seekp(static_cast<std::streamoff>(a.ints[1] - 1));
    out.put('\0');
  }
  return out ? dec(0) : failed(CARD_CANNOT_WRITE_FILE);
}

// Reads a whole card file. Before each step rc is set to the code that fits its failure, and it is
// not cleared at the end, so callers must judge success by the optional and use rc only when that
// is empty.
std::optional<std::vector<uint8_t>> read_card_file(card_console &c, const std::string &name, uint32_t &rc) {
  const auto path = card_file(c, name);
  rc = kBadArgument;
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  rc = CARD_CANNOT_OPEN_FILE;
  if (!in) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

console_answer file_upload(card_console &c, const args &a) {
  uint32_t rc = kOk;
  const auto data = read_card_file(c, a.s(0), rc);
  if (!data) return failed(rc);
  // The raw bytes go out with no line end added, since the host takes this answer as the file's
  // content.
  return ok(std::string(data->begin(), data->end()));
}

// A firmware image from the card files into the flash.
console_answer file_update(card_console &c, const args &a) {
  uint32_t rc = kOk;
  const auto data = read_card_file(c, a.s(0), rc);
  if (!data) return failed(rc);
  std::vector<uint8_t> &f = c.flash();
  // Checked before the fill, so an image that is too large leaves the flash as it was. A smaller
  // one starts at offset 0 and the remainder reads 0xFF.
  if (data->size() > f.size()) return failed(kBadArgument, "larger than the flash");
  std::fill(f.begin(), f.end(), uint8_t{0xFF});
  std::copy(data->begin(), data->end(), f.begin());
  return line("%zu bytes into the flash", data->size());
}

// ---- bus ----------------------------------------------------------------------------------

console_answer bus_run(card_console &c, const args &a) {
  // An unknown file name and a target without a run callback get the same answer; otherwise the
  // callback's card result is passed on.
  const auto path = card_file(c, a.s(0));
  if (!path || !c.target().run) return failed(kBadArgument, "no such card file name");
  return result(c.target().run(*path));
}

// Stops the bus through the target and ends the PI test, whose baseline belongs to the run that is
// over. It succeeds even without a stop callback. EcatReset, EcatBusStop and RESET all come
// through here.
console_answer bus_stop(card_console &c, const args &) {
  if (c.target().stop) c.target().stop();
  c.pi_test_state().reset();
  return dec(0);
}

// Reads one object from a slave. Values of up to eight bytes are answered as one number, longer
// ones as a list of hex bytes. data_len is the most the caller accepts, so a larger object is
// refused instead of cut.
console_answer sdo_upload(card_console &c, const args &a) {
  const sdo_address at{static_cast<uint16_t>(a.u(0)), static_cast<uint16_t>(a.u(1)), static_cast<uint8_t>(a.u(2)),
                       a.ints[3] != 0, kSdoTimeoutMs};
  // The casts above may already have shortened the numbers, so the address must not be used before
  // the original arguments have passed this check.
  if (a.ints[0] > 0xFFFF || a.ints[1] > 0xFFFF || a.ints[2] > 0xFF || a.ints[4] == 0 || a.ints[4] > kMaxTransfer)
    return failed(kBadArgument, "slave_id, index, subindex or data_len out of range");
  std::vector<uint8_t> data;
  const uint32_t rc = c.bus().sdo_upload(at, data);
  if (rc != kOk) return failed(rc);
  if (data.size() > a.ints[4]) return failed(CARD_BUFFER_LIMIT, "larger than data_len");
  // Up to eight bytes read as the number they hold (little-endian).
  if (!data.empty() && data.size() <= 8) {
    uint64_t v = 0;
    // Goes from the last byte to the first: 34 12 gives 0x12, then 0x1234. The width follows the
    // size, so leading zeros show how long the object is.
    for (size_t i = data.size(); i-- > 0;) v = v << 8 | data[i];
    return line("0x%0*" PRIX64, static_cast<int>(data.size() * 2), v);
  }
  return read_bytes(kOk, data);
}

// Writes hex bytes to an object in the order given, so a number has to be sent low byte first:
// 0x1234 as "34 12". Empty data is refused, since parse_hex() accepts it.
console_answer sdo_download(card_console &c, const args &a) {
  const sdo_address at{static_cast<uint16_t>(a.u(0)), static_cast<uint16_t>(a.u(1)), static_cast<uint8_t>(a.u(2)),
                       a.ints[3] != 0, kSdoTimeoutMs};
  const auto data = parse_hex(a.s(4));
  if (!data || data->empty() || data->size() > kMaxTransfer) return failed(kBadArgument, "data: hex bytes");
  if (a.ints[0] > 0xFFFF || a.ints[1] > 0xFFFF || a.ints[2] > 0xFF)
    return failed(kBadArgument, "slave_id, index or subindex out of range");
  return result(c.bus().sdo_download(at, data->data(), static_cast<uint32_t>(data->size())));
}

// Both directions share the argument order slave, name on the slave, card file. The card file name
// is resolved before the back-end is asked, also for a read that is going to create the file.
console_answer foe(card_console &c, const args &a, bool write) {
  const auto path = card_file(c, a.s(2));
  if (!path || a.ints[0] > 0xFFFF || a.s(1).empty()) return failed(kBadArgument, "no such card file name");
  const auto slave = static_cast<uint16_t>(a.u(0));
  return result(write ? c.bus().foe_write(slave, *path, a.s(1)) : c.bus().foe_read(slave, *path, a.s(1)));
}

// Checks slave, start and length against 16-bit addressing. The last byte may be at 0xFFFF: start
// 0xFFF0 with 16 bytes passes and with 17 does not. Start and length are bounded first, so their
// sum cannot wrap.
bool transfer_fits(const args &a, uint64_t length) {
  return a.ints[0] <= 0xFFFF && a.ints[1] <= 0xFFFF && length <= kMaxTransfer && a.ints[1] + length <= 0x10000;
}

console_answer eeprom_or_memory_read(card_console &c, const args &a, bool eeprom) {
  if (!transfer_fits(a, a.ints[2]) || a.ints[2] == 0) return failed(kBadArgument, "addr or len out of range");
  std::vector<uint8_t> data;
  const auto slave = static_cast<uint16_t>(a.u(0)), addr = static_cast<uint16_t>(a.u(1)),
             len = static_cast<uint16_t>(a.u(2));
  const uint32_t rc = eeprom ? c.bus().eeprom_read(slave, addr, len, data) : c.bus().memory_read(slave, addr, len, data);
  return read_bytes(rc, data);
}

// The length comes from the parsed data and not from an argument, so the range can be checked only
// after parsing. Empty data is refused here, as a length of 0 is for reads.
console_answer eeprom_or_memory_write(card_console &c, const args &a, bool eeprom) {
  const auto data = parse_hex(a.s(2));
  if (!data || data->empty() || !transfer_fits(a, data->size())) return failed(kBadArgument, "data: hex bytes in range");
  const auto slave = static_cast<uint16_t>(a.u(0)), addr = static_cast<uint16_t>(a.u(1)),
             len = static_cast<uint16_t>(data->size());
  return result(eeprom ? c.bus().eeprom_write(slave, addr, data->data(), len)
                       : c.bus().memory_write(slave, addr, data->data(), len));
}

console_answer port_physics(card_console &c, const args &a) {
  std::vector<uint8_t> d;
  // A slave number above 16 bits becomes 0xFFFF instead of being cut, because 0x10000 would
  // otherwise turn into slave 0 and answer for the wrong one.
  const uint32_t rc = c.bus().memory_read(a.ints[0] <= 0xFFFF ? static_cast<uint16_t>(a.u(0)) : 0xFFFF,
                                          kPortDescriptor, 1, d);
  // A good result without a byte also ends in failed(), which turns kOk into a general error.
  return rc == kOk && !d.empty() ? line("0x%02X", d[0]) : failed(rc);
}

console_answer global(card_console &c, const args &) {
  std::string out;
  char text[160];
  backend &b = c.bus();
  // The back-end's kind is printed by length, as its text need not end in a zero byte.
  std::snprintf(text, sizeof text, "backend: %.*s\r\nbus running: %d\r\nmaster state: %s\r\nslaves: %u\r\nports: %u\r\n",
                static_cast<int>(b.kind().size()), b.kind().data(), b.running() ? 1 : 0, state_name(b.master_state()),
                b.slave_count(), c.port_count());
  out += text;
  for (const auto &[key, value] : c.settings()) out += key + ": " + std::to_string(value) + "\r\n";
  return ok(out);
}

console_answer card_reset(card_console &c, const args &a) {
  // The bus is stopped before the console's state goes, so no run started from here continues over
  // a reset card. The arguments are passed along only to fit the signature.
  bus_stop(c, a);
  c.reset();
  return dec(0);
}

// Limits a slave number to 32 bits without wrapping: 0x100000000 becomes 0xFFFFFFFF, which the
// back-end can refuse, and not slave 0.
uint32_t slave_arg(const args &a) { return a.ints[0] > 0xFFFFFFFFull ? 0xFFFFFFFFu : a.u(0); }

// Makes one table row whose last part is the body of a lambda without captures. The part is
// variadic because bodies contain commas of their own, and the macro adds the final semicolon, so
// a row's last statement is written without one.
#define ROW(name, signature, ...) {name, signature, [](card_console &c, const args &a) -> console_answer { \
  (void)c; (void)a; __VA_ARGS__; }}

// The signature is parsed at run time, so it fixes the number, order, types and defaults of the
// arguments, and a body's indices must follow it. For "FlashWrite addr:int data:str" the address
// is ints[0] and the data texts[1]. The help row has to stay first, because run() recognises it by
// that position.
const console_command kCommands[] = {
    ROW(":help?", ":help? name = '*'->info:bytes", return help(c, a)),
    ROW("korax_debug", "korax_debug level:int=0->result:int", return keep(c, "korax_debug", a.ints[0])),
    ROW("korax_adj", "korax_adj value:int->result:int", return keep(c, "korax_adj", a.ints[0])),
    ROW("korax_pdo_offset", "korax_pdo_offset offset:int->result:int", return keep(c, "korax_pdo_offset", a.ints[0])),
    ROW("lsslave", "lsslave ", return list_slaves(c, a)),
    ROW("devmem", "devmem addr:int width:int=4 data:str=''->data:int",
        // The card's memory is the flash image here: the stand-in has no other.
        const uint64_t w = a.ints[1];
        if (w != 1 && w != 2 && w != 4) return failed(kBadArgument, "width: 1, 2 or 4");
        std::vector<uint8_t> &f = c.flash();
        if (a.ints[0] > f.size() || w > f.size() - a.ints[0]) return failed(kBadArgument, "outside the card memory");
        if (!a.s(2).empty()) {
          // Data turns the access into a write; without it the default is empty and the memory is
          // only read. In both cases the value is then read back and answered.
          const auto v = parse_int(a.s(2));
          // Bits left after shifting out the width mean the number does not fit: with width 1,
          // 0x100 leaves 1 and is refused, 0xFF leaves 0.
          if (!v || *v >> (8 * w)) return failed(kBadArgument, "data: a number of width bytes");
          // Low byte first, matching the read below: 0x1234 with width 2 is stored as 34 12.
          for (uint64_t i = 0; i < w; ++i) f[a.ints[0] + i] = static_cast<uint8_t>(*v >> (8 * i));
        }
        uint64_t v = 0;
        for (uint64_t i = w; i-- > 0;) v = v << 8 | f[a.ints[0] + i];
        return line("0x%0*" PRIX64, static_cast<int>(w * 2), v)),
    ROW("dp", "dp addr:int len:int=64->data:str", return flash_access(c, a.ints[0], a.ints[1], false)),
    ROW("switch", "switch name:str value:int->result:int", return keep(c, ("switch." + a.s(0)).c_str(), a.ints[1])),
    ROW("phy_reg_r", "phy_reg_r port:int reg:int->value:int", return phy_read(c, a)),
    ROW("phy_reg_w", "phy_reg_w port:int reg:int value:int->result:int", return phy_write(c, a)),
    ROW("lsphy", "lsphy ", return list_phys(c, a)),
    ROW("phy_reset", "phy_reset port:int->result:int",
        if (!phy_port(c, a.ints[0])) return failed(kBadArgument, "no such port");
        c.reset_phy(a.u(0));
        return dec(0)),
    ROW("FlashRead", "FlashRead addr:int len:int->data:str", return flash_access(c, a.ints[0], a.ints[1], false)),
    ROW("FlashWrite", "FlashWrite addr:int data:str->result:int", return flash_write(c, a)),
    ROW("FlashErase", "FlashErase addr:int len:int->result:int", return flash_access(c, a.ints[0], a.ints[1], true)),
    ROW("MEMORY_TEST", "MEMORY_TEST unit_size:int=10485760 max_times:int=10->result:str", return memory_test(c, a)),
    ROW("MEMORY_SNAPSHOT", "MEMORY_SNAPSHOT ", return memory_snapshot(c, a)),
    ROW("TOP", "TOP ", return top(c, a)),
    ROW("debug_control", "debug_control name:str enable:int=1->result:int",
        return keep(c, ("debug." + a.s(0)).c_str(), a.ints[1] != 0)),
    ROW("NEW_DELETE_TEST", "NEW_DELETE_TEST size:int=1024 times:int=1000->result:str", return new_delete_test(c, a)),
    ROW("GLOBAL", "GLOBAL ", return global(c, a)),
    ROW("RESET", "RESET ", return card_reset(c, a)),
    ROW("LINK", "LINK port:int=0->status:str",
        if (!phy_port(c, a.ints[0])) return failed(kBadArgument, "no such port");
        const bool up = (c.phy(a.u(0), 1) & 0x0004) != 0;
        const uint32_t down = c.bus().first_link_down();
        return line("port %u: link %s, first link down 0x%08X", a.u(0), up ? "up" : "down", down)),
    ROW("SEND_TEST", "SEND_TEST port:int=0 times:int=1000->result:str", return send_test(c, a)),
    ROW("JITTER_TEST", "JITTER_TEST cycle_us:int=1000 times:int=1000->result:str", return jitter_test(c, a)),
    ROW("PI_TEST_RUN", "PI_TEST_RUN cycle_us:int=1000->result:int", return pi_test_run(c, a)),
    ROW("PI_TEST_STOP", "PI_TEST_STOP ", c.pi_test_state().reset(); return dec(0)),
    ROW("PI_TEST_GET", "PI_TEST_GET ->result:str", return pi_test_get(c, a)),
    ROW(":FILE:DOWNLOAD", ":FILE:DOWNLOAD name:str size:int->result:int", return file_download(c, a)),
    ROW(":FILE:UPLOAD", ":FILE:UPLOAD name:str->data:bytes", return file_upload(c, a)),
    ROW(":FILE:UPDATE", ":FILE:UPDATE name:str->result:int", return file_update(c, a)),
    ROW("EcatGetPIQueueNum", "EcatGetPIQueueNum ->num:int", return dec(PDO_QUEUE_DEPTH)),
    ROW("EcatSetLoopBack", "EcatSetLoopBack enable:int->result:int", return result(c.bus().loop_back(a.ints[0] != 0))),
    ROW("EcatSetPortNum", "EcatSetPortNum num:int->result:int",
        if (a.ints[0] < 1 || a.ints[0] > CONSOLE_MAX_PORTS) return failed(kBadArgument, "num: 1 or 2");
        c.set_port_count(a.u(0));
        return dec(0)),
    ROW("EcatGetPortNum", "EcatGetPortNum ->num:int", return dec(c.port_count())),
    ROW("EcatReset", "EcatReset ", return bus_stop(c, a)),
    ROW("EcatBusRun", "EcatBusRun eni_file:str->result:int", return bus_run(c, a)),
    ROW("EcatBusStop", "EcatBusStop ", return bus_stop(c, a)),
    ROW("ecatbusstatus", "ecatbusstatus ->status:int", return hex(c.bus().bus_status())),
    ROW("EcatBusIsRunning", "EcatBusIsRunning ->running:int", return dec(c.bus().running() ? 1 : 0)),
    ROW("EcatCoeSDODownload",
        "EcatCoeSDODownload slave_id:int index:int subindex:int complete_access:int data:str->result:int",
        return sdo_download(c, a)),
    ROW("EcatCoeSDOUpload",
        "EcatCoeSDOUpload slave_id:int index:int subindex:int complete_access:int data_len:int->data:int",
        return sdo_upload(c, a)),
    ROW("EcatFoERead", "EcatFoERead slave_id:int file_name:str local_file:str->result:int", return foe(c, a, false)),
    ROW("EcatFoEWrite", "EcatFoEWrite slave_id:int file_name:str local_file:str->result:int", return foe(c, a, true)),
    ROW("EcatRequestMasterState", "EcatRequestMasterState state:int->result:int",
        if (a.ints[0] > 0xFF) return failed(kBadArgument, "state: 1, 2, 4 or 8");
        return result(c.bus().request_master_state(static_cast<uint8_t>(a.u(0))))),
    ROW("EcatResetSTATistics", "EcatResetSTATistics ", return result(c.bus().reset_statistics())),
    ROW("EcatGetMasterState", "EcatGetMasterState ->state:int", return dec(c.bus().master_state())),
    ROW("EcatGetSlaveCount", "EcatGetSlaveCount ->count:int", return dec(c.bus().slave_count())),
    ROW("EcatGetActiveSlaveCount", "EcatGetActiveSlaveCount ->count:int", return dec(c.bus().active_slave_count())),
    ROW("EcatGetSlavePortPhysics", "EcatGetSlavePortPhysics slave_id:int->physics:int", return port_physics(c, a)),
    ROW("EcatEepromWrite", "EcatEepromWrite slave_id:int addr:int data:str->result:int",
        return eeprom_or_memory_write(c, a, true)),
    ROW("EcatEepromRead", "EcatEepromRead slave_id:int addr:int len:int->data:str",
        return eeprom_or_memory_read(c, a, true)),
    ROW("EcatMemoryWrite", "EcatMemoryWrite slave_id:int addr:int data:str->result:int",
        return eeprom_or_memory_write(c, a, false)),
    ROW("EcatMemoryRead", "EcatMemoryRead slave_id:int addr:int len:int->data:str",
        return eeprom_or_memory_read(c, a, false)),
    ROW("EcatSlaveIsActive", "EcatSlaveIsActive slave_id:int->state:int",
        uint8_t s = 0;
        return dec(c.bus().state(slave_arg(a), s) == kOk && s != 0 ? 1 : 0)),
    ROW("EcatGetSlaveState", "EcatGetSlaveState slave_id:int->state:int",
        return per_slave_u8(c, slave_arg(a), &backend::state)),
    ROW("EcatGetSlaveDLStatus", "EcatGetSlaveDLStatus slave_id:int->status:int",
        return per_slave_u16<true>(c, slave_arg(a), &backend::dl_status)),
    ROW("EcatGetSlaveALStatusCode", "EcatGetSlaveALStatusCode slave_id:int->code:int",
        return per_slave_u16<true>(c, slave_arg(a), &backend::al_status_code)),
    ROW("EcatClearSlaveStateError", "EcatClearSlaveStateError slave_id:int->result:int",
        return result(c.bus().clear_state_error(slave_arg(a)))),
    ROW("EcatAutoClearSlaveStateErrorEnableSet", "EcatAutoClearSlaveStateErrorEnableSet enable:int->result:int",
        if (!c.target().auto_clear) return failed(CARD_NOT_IMPLEMENTED);
        c.target().auto_clear->store(a.ints[0] != 0);
        return dec(0)),
    ROW("EcatAutoClearSlaveStateErrorEnableGet", "EcatAutoClearSlaveStateErrorEnableGet ->enable:int",
        if (!c.target().auto_clear) return failed(CARD_NOT_IMPLEMENTED);
        return dec(c.target().auto_clear->load())),
    ROW("EcatGetSlavePIInputsInfo", "EcatGetSlavePIInputsInfo slave_id:int->info:str",
        return pi_info(c, slave_arg(a), false)),
    ROW("EcatGetSlavePIOutputsInfo", "EcatGetSlavePIOutputsInfo slave_id:int->info:str",
        return pi_info(c, slave_arg(a), true)),
    ROW("EcatGetSlaveVendorID", "EcatGetSlaveVendorID slave_id:int->vendor_id:int",
        return identity_word(c, slave_arg(a), &slave_identity::vendor_id)),
    ROW("EcatGetSlaveProductCode", "EcatGetSlaveProductCode slave_id:int->product_code:int",
        return identity_word(c, slave_arg(a), &slave_identity::product_code)),
    ROW("EcatGetSlaveRevisionNo", "EcatGetSlaveRevisionNo slave_id:int->revision_no:int",
        return identity_word(c, slave_arg(a), &slave_identity::revision_no)),
    ROW("EcatGetSlaveSerialNo", "EcatGetSlaveSerialNo slave_id:int->serial_no:int",
        return identity_word(c, slave_arg(a), &slave_identity::serial_no)),
    ROW("EcatGetSlaveAlias", "EcatGetSlaveAlias slave_id:int->alias:int",
        return per_slave_u16<false>(c, slave_arg(a), &backend::alias)),
    ROW("EcatGetSlaveFixAddress", "EcatGetSlaveFixAddress slave_id:int->fix_address:int",
        return per_slave_u16<false>(c, slave_arg(a), &backend::fixed_address)),
    ROW("EcatGetFirstLinkDownPortStatus", "EcatGetFirstLinkDownPortStatus ->status:int",
        return hex(c.bus().first_link_down())),
    // The demo is the PI test under the name the card's demo application has.
    ROW("demo_run", "demo_run ", return pi_test_run(c, console_args{{1000}, {""}})),
    ROW("demo_stop", "demo_stop ", c.pi_test_state().reset(); return dec(0)),
    ROW("demo_status", "demo_status ->status:str", return pi_test_get(c, a)),
};

#undef ROW

}  // namespace

// The rows in table order, for help() and for callers outside; the table is static, so the span
// stays valid.
std::span<const console_command> console_commands() { return kCommands; }

card_console::card_console(console_target target) : target_(std::move(target)) {}
card_console::~card_console() = default;

// The image is created at first use, filled with 0xFF like an erased flash. An empty vector stands
// for an untouched flash, which is why reset() only has to clear it. Change the flash through this
// method, not through the member.
std::vector<uint8_t> &card_console::flash() {
  if (flash_.empty()) flash_.assign(CONSOLE_FLASH_SIZE, 0xFF);
  return flash_;
}

// A port's registers get their reset values the first time one of them is touched. The reference
// allows both reading and writing. A register number out of range throws from at(), so commands
// check it beforehand.
uint16_t &card_console::phy(uint32_t port, uint32_t reg) {
  auto &regs = phys_[port];
  if (regs.empty()) reset_phy(port);
  return phys_[port].at(reg);
}

// Sets every register to 0 and then the four that have a reset value of their own, so anything
// written to the port earlier is gone.
void card_console::reset_phy(uint32_t port) {
  std::vector<uint16_t> &regs = phys_[port];
  regs.assign(kPhyRegisters, 0);
  regs[0] = kPhyControl;
  regs[1] = kPhyStatus;
  regs[2] = kPhyId1;
  regs[3] = kPhyId2;
}

// Back to the state of a new console: one port, no settings, no PI test, and flash and PHYs empty
// until they are next used. The bus is not touched, so card_reset() stops it first.
void card_console::reset() {
  settings_.clear();
  port_count_ = 1;
  flash_.clear();
  phys_.clear();
  pi_test_.reset();
}

// Runs one command line. nullopt means only that the first word names no command, so the caller
// can try the line elsewhere; once a command is found, wrong usage, bad numbers and failures all
// come back as answers.
std::optional<console_answer> card_console::run(std::string_view text) {
  const size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  const console_command *row = nullptr;
  // The length is compared first because strncasecmp() looks only at the typed letters, and
  // "EcatBusRu" would otherwise match EcatBusRun. Case does not matter.
  for (const console_command &r : kCommands)
    if (word.size() == std::strlen(r.name) && strncasecmp(word.data(), r.name, word.size()) == 0) row = &r;
  if (!row) return std::nullopt;
  const std::vector<parameter> params = parameters_of(row->signature);
  const std::vector<std::string> given =
      split_arguments(space == std::string_view::npos ? std::string_view() : text.substr(space + 1));
  const std::string usage = std::string("usage: ") + row->signature;
  if (given.size() > params.size()) return failed(kBadArgument, usage);
  console_args a;
  for (size_t i = 0; i < params.size(); ++i) {
    const parameter &p = params[i];
    if (i >= given.size() && !p.fallback) return failed(kBadArgument, usage);
    // An argument that was given always wins over the default, even an empty one between commas;
    // for an integer that is then refused as not a number.
    const std::string &value = i < given.size() ? given[i] : *p.fallback;
    a.texts.push_back(value);
    if (!p.integer) {
      // A text parameter takes a place among the numbers too, so one index means the same
      // parameter in both lists.
      a.ints.push_back(0);
      continue;
    }
    const auto v = parse_int(value);
    if (!v) return failed(kBadArgument, p.name + ": not a number: " + value);
    a.ints.push_back(*v);
  }
  // Without a back-end only the help row, which never uses it, can run.
  if (row != &kCommands[0] && !target_.bus) return failed(CARD_NOT_IMPLEMENTED);
  // Taken after parsing, so a malformed line is answered without waiting for a long command. The
  // row, with any target callback it calls, runs while the lock is held, and that keeps flash,
  // PHYs and settings consistent between commands.
  std::lock_guard lock(mutex_);
  return row->run(*this, a);
}

}  // namespace ravnsim::card
