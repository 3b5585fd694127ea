// Traffic entry points, save log and the message analyser.
#include "traffic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "bridge_context.h"
#include "ravn/api_sock.h"
#include "ravn/api_status.h"

using linkbridge_detail::bridge;

namespace {

// Wraps the card's socket client so that traffic can be saved and printed on its way through. A
// post is logged, named and fed to the send analyser before the real call; a read is made first
// and its bytes go to the reply analyser if it succeeded. The shared settings decide which of
// these steps run, and the return code of the real call is passed back. An analyser keeps an
// unfinished message between calls, so it must get the pieces in the order they travel. There is
// one analyser per direction for the whole process.
std::recursive_mutex &output_lock() {
  static std::recursive_mutex m;
  return m;
}

// The lock guards the file pointer as well as the writes; a null file means nothing is being
// recorded.
struct save_log {
  std::mutex lock;
  std::FILE *file = nullptr;
};
save_log &log_file() {
  static save_log s;
  return s;
}

// The last command posted by any channel; -1 before the first.
int64_t g_lastCommand = -1;

const char *command_name(uint32_t command) {
  switch (command) {
    case 0: return "accept";
    case 1: return "read";
    case 2: return "write";
    case 3: return "close";
    default: return "custom";
  }
}

// Ticks are microseconds and tick_zero is taken at startup, so a difference of 2,500,000 gives
// 2.5.
double seconds_since_start() { return static_cast<double>(get_tick() - bridge().tick_zero) / 1e6; }

const char *type_name(uint32_t type) {
  switch (type) {
    case EVT_INT: return "INT";
    case EVT_UINT: return "UINT";
    case EVT_HANDLE: return "HANDLE";
    case EVT_STR: return "STR";
    case EVT_WSTR: return "WSTR";
    case EVT_BLOB: return "BLOB";
    case EVT_WBLOB: return "WBLOB";
    case EVT_DWBLOB: return "DWBLOB";
    case EVT_BLOB64: return "BLOB64";
    default: return nullptr;
  }
}

// Joins string literals at compile time, so fmt must be a literal. console_text strips exactly
// these two escape sequences; another colour has to be added there as well.
#define YELLOW(fmt) "\x1b[33m" fmt "\x1b[0m"

}  // namespace

// ---- small helpers -------------------------------------------------------------------------

void ConsoleOutput(const char *format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0)
    return;
  // vsnprintf returns the length the text wanted, not what fitted: a text of 3000 characters is
  // cut to the 2047 in the buffer.
  const std::string text = linkbridge_detail::console_text(
      std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1)),
      isatty(STDOUT_FILENO) != 0);
  // One write under the lock keeps the text whole when several threads print.
  std::lock_guard lock(output_lock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Microseconds of the system clock; callers divide by 1000 for milliseconds and by 1e6 for
// seconds.
int64_t get_tick() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the low byte of each unit, so characters above 0xFF do not survive. The destination needs
// room for the source's units and the final 0; a null source gives an empty string.
char *_wchar2char(char *destination, const char16_t *source) {
  if (!destination)
    return nullptr;
  size_t i = 0;
  for (; source && source[i]; ++i)
    destination[i] = static_cast<char>(source[i] & 0xFF);
  destination[i] = 0;
  return destination;
}

// ---- entry points --------------------------------------------------------------------------

namespace linkbridge_detail {

// Redirected output gets the text without colours. Each round erases one sequence, so the search
// ends once none is left.
std::string console_text(std::string text, bool terminal) {
  if (terminal)
    return text;
  for (const char *escape : {"\x1b[33m", "\x1b[0m"})
    for (size_t at; (at = text.find(escape)) != std::string::npos;)
      text.erase(at, std::strlen(escape));
  return text;
}

// Channel 7, command 2 and the bytes 1 and 255 give "7,2,2[1, 255, ]". parse_save_line reads this
// form back, so the two must change together. Null data leaves the brackets empty but keeps the
// length.
std::string save_line(uint32_t channel_id, uint32_t command, const void *data, uint32_t length) {
  std::string line = std::to_string(channel_id) + "," + std::to_string(command) + "," +
                     std::to_string(length) + "[";
  const auto *p = static_cast<const uint8_t *>(data);
  for (uint32_t i = 0; p && i < length; ++i)
    line += std::to_string(p[i]) + ", ";
  return line + "]\n";
}

// Empties a log that already exists. The mode given to open applies just to a file it creates, so
// the fchmod further down narrows an older one too. On success the stream owns the descriptor and
// replaces a log that was open before.
bool open_save_log(const std::string &path) {
  // The log holds every byte sent to the card, passwords included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::FILE *f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!f) {
    // The message comes before the close below, which could change errno.
    std::fprintf(stderr, "linkbridge: cannot open the save log %s: %s\n", path.c_str(),
                 std::strerror(errno));
    if (fd >= 0)
      ::close(fd);
    return false;
  }
  ::fchmod(fd, 0600);
  save_log &s = log_file();
  std::lock_guard lock(s.lock);
  if (s.file)
    std::fclose(s.file);
  s.file = f;
  return true;
}

// Clearing the pointer makes later posts skip the log and a second call do nothing.
void close_save_log() {
  save_log &s = log_file();
  std::lock_guard lock(s.lock);
  if (s.file)
    std::fclose(s.file);
  s.file = nullptr;
}

// Calls and replies need separate analysers, because each holds its own half-received message.
data_analyse &send_analyser() {
  static data_analyse a;
  return a;
}

data_analyse &recv_analyser() {
  static data_analyse a;
  return a;
}

// *length is read after the call, when it holds the bytes received. command is handed straight on;
// EcatSockClientGetData passes null for it.
int EcatSockClientGetDataEx(ECAT_HANDLE channel, uint32_t *channel_id, void *data,
                            uint32_t *length, uint32_t *command) {
  const int rc = __EcatSockClientGetDataEx(channel, channel_id, data, length, command);
  const bridge_settings &s = bridge().settings;
  if (rc == 0 && s.print)
    recv_analyser().run(data, static_cast<int>(*length), data_analyse::reply, s.print_args);
  return rc;
}

}  // namespace linkbridge_detail

int EcatSockClientPostData(ECAT_HANDLE channel, uint32_t channel_id, uint32_t command,
                           const void *data, uint32_t length) {
  using namespace linkbridge_detail;
  const bridge_settings &s = bridge().settings;
  // A replay posts through here too, but its mode differs, so it does not write to a log.
  if (s.mode == WORK_SAVE) {
    const std::string line = save_line(channel_id, command, data, length);
    save_log &l = log_file();
    std::lock_guard lock(l.lock);
    // The line was built before the lock was taken; a single write under it keeps lines of
    // different threads apart. The flush after each line keeps the record up to date if the
    // process ends abruptly.
    if (l.file) {
      std::fwrite(line.data(), 1, line.size(), l.file);
      std::fflush(l.file);
    }
  }
  if (s.print) {
    {
      // Held over the test, the print and the update so that threads cannot interleave them.
      // ConsoleOutput takes the same lock again, which is why it is recursive.
      std::lock_guard lock(output_lock());
      // Prints on a change of command: 0, 2, 2, 3 gives accept, write and close. The starting -1
      // matches no 32-bit command, so the first post prints.
      if (g_lastCommand != int64_t{command}) {
        ConsoleOutput("[%.5lfs]     CMD: %s, Channle: %d\r\n", seconds_since_start(),
                      command_name(command), static_cast<int>(channel_id));
        g_lastCommand = command;
      }
    }
    send_analyser().run(data, static_cast<int>(length), data_analyse::call, s.print_args);
  }
  return _EcatSockClientPostData(channel, channel_id, command, data, length);
}

int EcatSockClientGetData(ECAT_HANDLE channel, uint32_t *channel_id, void *data, uint32_t *length) {
  return linkbridge_detail::EcatSockClientGetDataEx(channel, channel_id, data, length, nullptr);
}

// ---- analyser ------------------------------------------------------------------------------

data_analyse::data_analyse() : m_payload(kPayloadMax) {
  // Sets room aside without limiting the number of items. The two vectors run in parallel: entry i
  // of m_valueBytes is the data size of m_values[i].
  m_values.reserve(1024);
  m_valueBytes.reserve(1024);
}

// Posts without data end here. The lock is held for the whole piece because header, payload and
// counters carry over from one call to the next.
void data_analyse::run(const void *data, int length, show_mode mode, bool print_args) {
  if (!data || length <= 0)
    return;
  std::lock_guard lock(m_lock);
  run_locked(static_cast<const uint8_t *>(data), static_cast<uint32_t>(length), mode, print_args);
}

// Collects a header, counts off its payload, then decodes, prints and resets for the next message.
// If a message of size 100 arrives as its header with 60 bytes and then a piece of 50, the second
// piece gives 40 bytes to it and 10 to the next header.
void data_analyse::run_locked(const uint8_t *data, uint32_t length, show_mode mode,
                              bool print_args) {
  // One message per round; the rest of the piece starts the next one.
  while (length > 0) {
    // A header may itself be split over pieces, so m_headerHeld remembers how much of it has
    // arrived.
    if (m_headerHeld < sizeof m_header) {
      const uint32_t n = std::min<uint32_t>(length, sizeof m_header - m_headerHeld);
      std::memcpy(reinterpret_cast<uint8_t *>(&m_header) + m_headerHeld, data, n);
      m_headerHeld += n;
      data += n;
      length -= n;
      if (m_headerHeld < sizeof m_header)
        return;
      m_counted = 0;
      // Limits what is stored to the payload buffer. A larger message is still counted to its full
      // size so that the start of the next one is found.
      m_kept = std::min(m_header.size, kPayloadMax);
      if (m_header.endian != 0 || m_header.ttlg != 1 || m_header.size == 0 ||
          m_header.size > kPayloadMax) {
        ConsoleOutput(YELLOW("%s(%d): +++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++(length:%08x)\r\n\n"),
                      "run", 446, length);
        ConsoleOutput(YELLOW("%s(%d): head.endian:0x%08x, head.ttlg:0x%08x, head.unUserData:0x%08x, head.size:0x%08x\n"),
                      "run", 451, m_header.endian, m_header.ttlg, m_header.unUserData,
                      m_header.size);
        ConsoleOutput(YELLOW("%s(%d): -----------------------------------------------------------------(length:%08x)\r\n\n"),
                      "run", 452, length);
        ConsoleOutput("error header.\r\n");
      }
    }
    // Bytes of this message in the piece; the rest belongs to the next.
    const uint32_t missing = m_header.size - m_counted;
    const uint32_t mine = std::min(length, missing);
    // Bytes past m_kept are counted but not copied, which keeps the copy inside the buffer.
    if (m_counted < m_kept) {
      const uint32_t n = std::min(mine, m_kept - m_counted);
      std::memcpy(m_payload.data() + m_counted, data, n);
    }
    m_counted += mine;
    data += mine;
    length -= mine;
    if (m_counted < m_header.size)
      return;

    // These stay 0 and empty when decode finds no return value or no item.
    int32_t result = 0;
    std::string name;
    decode(mode, &result, &name);
    if (mode == reply) {
      ConsoleOutput("[%.5lfs] RESPONE: userid=%d, len=%d, func=%s, return=%d\r\n",
                    seconds_since_start(), static_cast<int>(m_header.unUserData),
                    static_cast<int>(m_header.size), name.c_str(), result);
      if (result != 0)
        ConsoleOutput(YELLOW("%s(%d): CMD %s return(%d): %s\r\n\n"), "run", 514, name.c_str(),
                      result, DriverGetErrStr(result));
    } else {
      ConsoleOutput("[%.5lfs]    CALL: userid=%d, len=%d, func=%s\r\n", seconds_since_start(),
                    static_cast<int>(m_header.unUserData), static_cast<int>(m_header.size),
                    name.c_str());
    }
    if (print_args)
      this->print_args();
    // Raised after the message has been printed; the replay's sender watches this count to see
    // that a reply came.
    ++m_messages;
    m_headerHeld = 0;
    m_header = {};
  }
}

void data_analyse::report_item(const _BLOBITEMHDR &item, uint32_t offset) {
  ConsoleOutput(YELLOW("%s(%d): [id:0x%08X, evt:0x%08X, iot:0x%08X, endian:0x%08X, size:0x%08X]\r\n\n"),
                "run", 483, item.id, item.evt, item.iot, item.endian, item.size);
  ConsoleOutput(YELLOW("%s(%d): [ERROR] head.endian:0x%08x, head.ttlg:0x%08x, head.unUserData:0x%08x, head.size:0x%08x\n"),
                "run", 488, m_header.endian, m_header.ttlg, m_header.unUserData, m_header.size);
  ConsoleOutput(YELLOW("%s(%d): [ERROR] PBLOBITEMHDR offset is:%d()\r\n\n"), "run", 489,
                static_cast<int>(offset));
}

void data_analyse::decode(show_mode mode, int32_t *result, std::string *name) {
  m_values.clear();
  m_valueBytes.clear();
  // A message larger than the buffer was not kept whole, so it is left undecoded.
  if (m_header.size > m_kept)
    return;
  const uint8_t *payload = m_payload.data();
  const uint32_t size = m_header.size;
  for (uint32_t offset = 0; offset < size;) {
    _BLOBITEMHDR item{};
    const uint32_t room = size - offset;
    // Copied out because an item may start at any offset, and no further than the message goes. A
    // cut-off header keeps zeros in the rest, which report_item then shows.
    std::memcpy(&item, payload + offset, std::min<uint32_t>(room, sizeof item));
    // A bad item cannot be stepped over safely: the message ends here.
    if (room < sizeof item || item.size < sizeof item || item.endian != 0 || item.iot >= 4 ||
        item.size > room) {
      report_item(item, offset);
      break;
    }
    const uint8_t *data = payload + offset + sizeof item;
    // Cannot wrap below 0: the check above refuses an item smaller than its own header. The same
    // check makes offset move forward each round.
    const uint32_t bytes = item.size - sizeof item;
    _ECAT_VALUE_EX v{};
    v.id = item.id;
    v.value.type = item.evt & EVT_TYPE_MASK;
    v.value.iot = item.iot;
    switch (v.value.type) {
      case EVT_INT:
      case EVT_UINT:
      case EVT_HANDLE:
        // Shorter data leaves the value at 0.
        if (bytes >= 4)
          std::memcpy(&v.value.value, data, 4);
        break;
      case EVT_STR:
        // The data may lack a final 0, so readers must bound it by the matching entry in
        // m_valueBytes.
        v.value.str = bytes ? const_cast<char *>(reinterpret_cast<const char *>(data)) : nullptr;
        break;
      case EVT_WSTR:
        v.value.wstr = bytes ? reinterpret_cast<char16_t *>(const_cast<uint8_t *>(data)) : nullptr;
        break;
      case EVT_BLOB:
      case EVT_WBLOB:
      case EVT_DWBLOB:
      case EVT_BLOB64:
        v.value.array.length = v.value.array.capacity = bytes;
        v.value.array.data = bytes ? const_cast<uint8_t *>(data) : nullptr;
        break;
      default:
        v.value.type = EVT_EMPTY;
    }
    // In a reply, item 6 of this size holds the return value; otherwise *result keeps the caller's
    // 0.
    if (mode == reply && item.id == 6 && item.size == 24)
      std::memcpy(result, data, 4);
    // The first item's data is taken as the function name, whatever its type. The test must come
    // before push_back, and strnlen bounds a name without a final 0.
    if (m_values.empty())
      name->assign(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), bytes));
    m_values.push_back(v);
    m_valueBytes.push_back(bytes);
    offset += item.size;
  }
}

void data_analyse::print_args() {
  // Gives the index of the first item with this id, or m_values.size() when there is none.
  auto find = [this](uint32_t id) -> size_t {
    for (size_t i = 0; i < m_values.size(); ++i)
      if (m_values[i].id == id)
        return i;
    return m_values.size();
  };
  // Cyclic polls would drown everything else.
  if (const size_t c = find(5); c < m_values.size() && m_values[c].value.type == EVT_INT) {
    const uint32_t code = m_values[c].value.value;
    // Leaves out the arguments alone; run_locked has already printed the message's CALL or reply
    // line.
    if (code == 5 || code == 11 || code == 14 || code == 37)
      return;
  }
  // Parameter n is the item with id 5 + n, and the first gap ends the list: ids 5, 6 and 8 print
  // parameters 0 and 1.
  for (uint32_t n = 0;; ++n) {
    const size_t i = find(5 + n);
    if (i == m_values.size())
      return;
    const _ECAT_VALUE &v = m_values[i].value;
    const uint32_t bytes = m_valueBytes[i];
    ConsoleOutput("Cmd custom param(%d) ", static_cast<int>(n));
    switch (v.type) {
      case EVT_INT: ConsoleOutput("INT : %d\n", static_cast<int>(v.value)); break;
      case EVT_UINT: ConsoleOutput("UINT : %d\n", static_cast<int>(v.value)); break;
      case EVT_HANDLE: ConsoleOutput("HANDLE : %x\n", v.value); break;
      case EVT_STR:
        ConsoleOutput("STR : %.*s\n", static_cast<int>(v.str ? strnlen(v.str, bytes) : 0),
                      v.str ? v.str : "");
        break;
      case EVT_WSTR: {
        // Bounded by the item and by the text buffer; the units may be unaligned.
        char text[256];
        // Leaves one place for the final 0: 600 bytes hold 300 units, of which 255 are kept.
        const uint32_t units = std::min<uint32_t>(bytes / 2, sizeof text - 1);
        uint32_t k = 0;
        for (; v.wstr && k < units; ++k) {
          char16_t u;
          std::memcpy(&u, reinterpret_cast<const uint8_t *>(v.wstr) + 2 * k, 2);
          if (u == 0)
            break;
          text[k] = static_cast<char>(u & 0xFF);
        }
        text[k] = 0;
        ConsoleOutput("WSTR : %s\n", text);
        break;
      }
      case EVT_BLOB:
        // Shows the full size even when the dump is cut: at the default limit of 32, a blob of 500
        // bytes prints size 500 and two lines of 16 bytes.
        ConsoleOutput("BLOB : size %d\n", static_cast<int>(v.array.length));
        print_blob(static_cast<const uint8_t *>(v.array.data),
                   std::min(v.array.length, bridge().settings.blob_print_max));
        break;
      default:
        // The wider blob types show name and size without a dump. decode turns types it does not
        // know into EVT_EMPTY, which has no name here.
        if (const char *t = type_name(v.type))
          ConsoleOutput("%s : size %d\n", t, static_cast<int>(v.array.length));
        else
          ConsoleOutput("EMPTY\n");
    }
  }
}

// Prints 16 bytes a line as offset, hex and text. A line takes about 80 characters, well inside
// the 160 of the buffer; widening it means checking that again.
void data_analyse::print_blob(const uint8_t *data, uint32_t size) {
  for (uint32_t line = 0; data && line < size; line += 16) {
    char text[160];
    int at = std::snprintf(text, sizeof text, "0x%08X: ", line);
    for (uint32_t i = 0; i < 16; ++i) {
      const bool have = line + i < size;
      // An extra space after the eighth byte splits the line into halves. The blanks for missing
      // bytes have the same widths, so a short last line keeps its text column in place.
      if (have)
        at += std::snprintf(text + at, sizeof text - at, i == 7 ? "%02X  " : "%02X ", data[line + i]);
      else
        at += std::snprintf(text + at, sizeof text - at, i == 7 ? "    " : "   ");
    }
    at += std::snprintf(text + at, sizeof text - at, "  |");
    for (uint32_t i = 0; i < 16 && line + i < size; ++i) {
      const uint8_t c = data[line + i];
      // Bytes outside printable ASCII become dots, so control codes in the data do not reach the
      // terminal.
      text[at++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    text[at] = 0;
    ConsoleOutput("%s\r\n", text);
  }
}
