// Text helpers of the console: names, hex texts and dumps, the ENI CRC scan.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "strict_args.h"

uint8_t g_ucCmdResule[CONSOLE_SCRATCH];
uint8_t g_ucCmdMask[CONSOLE_SCRATCH];

// The loop ends at the first difference or at a shared terminator. A word that is a prefix of the
// other stops there too, because its 0 differs from the other's character. The casts to unsigned
// char are needed because tolower is undefined for negative char values.
int __stricmp(const char *a, const char *b) {
  for (;; ++a, ++b) {
    const int ca = std::tolower(static_cast<unsigned char>(*a));
    const int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb)
      return ca - cb;
    if (ca == 0)
      return 0;
  }
}

namespace {
constexpr const char *AREAS[] = {"LOCAL_OUTPUT", "LOCAL_INPUT", "FAST_OUTPUT", "SHADOW_OUTPUT",
                                 "SHADOW_INPUT"};
constexpr const char *MODES[] = {"AUTO", "ALL", "EXCEPT_ASYNC", "EXCEPT_SYNC"};

// The position in the table is the numeric value handed out, so reordering AREAS or MODES changes
// what the words mean. A miss returns 1 and leaves *out as it was.
template <size_t N>
int word_index(const char *const (&words)[N], const char *word, uint32_t *out) {
  for (uint32_t i = 0; i < N; ++i)
    if (__stricmp(words[i], word) == 0) {
      *out = i;
      return 0;
    }
  return 1;
}
}  // namespace

int __str_to_area(const char *word, uint32_t *area) { return word_index(AREAS, word, area); }
int __str_to_pi_init_mode(const char *word, uint32_t *mode) {
  return word_index(MODES, word, mode);
}
const char *pi_init_mode_name(uint32_t mode) { return mode < 4 ? MODES[mode] : nullptr; }

uint32_t console_number(const char *text) {
  return tool_args::number("number", text, 0, UINT32_MAX, tool_args::base::automatic);
}

int __char2hex(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads bytes of one or two digits: "1A:2 F3" gives 0x1A, 0x02, 0xF3 and returns 3. Bytes stored
// before a bad character stay in out although the result is -1.
int __get_hex_data(const char *text, uint8_t *out, uint32_t capacity) {
  while (*text == ' ')
    ++text;
  uint32_t n = 0;
  while (*text != '\0') {
    // A full buffer ends the parse before the rest is looked at, so longer text returns capacity
    // and its tail goes unchecked.
    if (n == capacity)
      return static_cast<int>(n);
    const int hi = __char2hex(*text++);
    if (hi < 0)
      return -1;
    int value = hi;
    // A digit stands alone only before a blank or the end; in "2:" the colon is taken as the
    // second digit and fails.
    if (*text != '\0' && *text != ' ') {
      const int lo = __char2hex(*text++);
      if (lo < 0)
        return -1;
      value = hi << 4 | lo;
    }
    out[n++] = static_cast<uint8_t>(value);
    while (*text == ' ' || *text == ':')
      ++text;
  }
  return static_cast<int>(n);
}

void __show_hex_data(const uint8_t *data, uint32_t length) {
  for (uint32_t line = 0; line < length; line += 16) {
    const uint32_t n = length - line < 16 ? length - line : 16;
    std::printf("0x%08X: ", line);
    // The loop runs over all 16 columns so that a short last line is padded and its text column
    // stays aligned. With length 20, the second line prints 4 bytes and 12 blanks of matching
    // width.
    for (uint32_t k = 0; k < 16; ++k) {
      if (k < n)
        std::printf(k == 7 ? "%02X  " : "%02X ", data[line + k]);
      else
        std::fputs(k == 7 ? "    " : "   ", stdout);
    }
    std::fputs("  |", stdout);
    for (uint32_t k = 0; k < n; ++k) {
      const unsigned char c = data[line + k];
      std::putchar(std::isprint(c) ? c : '.');
    }
    std::fputs("\r\n", stdout);
  }
}

void __ShowEcatMasterDiagnosticState(uint32_t word) {
  static constexpr struct {
    uint32_t bit;
    const char *text;
  } BITS[] = {
      {0x2, "Sending/receiving."},
      {0x4, "Processing the received frame."},
      {0x8, "Connection link down."},
      {0x10, "Wrong configuration."},
      {0x20, "Slave-to-slave timeout."},
      {0x40, "Default data was set."},
      {0x80, "Watch dog timeout."},
      {0x1000, "Outputs was not delivered completely."},
  };
  // The whole word is printed first because bits outside the table get no line of their own.
  std::printf("Master Diagnostic: 0x%08X\n", word);
  for (const auto &b : BITS)
    std::printf("[%s] %s\r\n", (word & b.bit) ? "ERROR" : "SUCCESS", b.text);
  std::printf("\r\n");
}

// The file is read in windows of 149 bytes; the last 5 bytes of a window are
// searched again with the next one so that a tag across two windows is found.
// Once the tag is found the text is read on until its end tag, whatever window
// that lies in.
int __EcatGetEniFileCRC(const char *path, char *crc, uint32_t capacity) {
  static constexpr char HEAD[] = "<CRC>";
  static constexpr char TAIL[] = "</CRC>";
  static constexpr size_t WINDOW = 149, KEEP = sizeof HEAD - 1, LIMIT = 128;
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    std::printf("file isn't exist.");
    return -1;
  }
  std::string window;
  const char *failure = nullptr;
  std::string text;
  char buf[WINDOW];
  for (;;) {
    const size_t got = std::fread(buf, 1, WINDOW, f);
    // Also true for the empty read at end of file. Fewer than 6 new bytes could not complete a
    // split head tag and hold the end tag as well.
    if (got < sizeof TAIL - 1) {
      failure = "buffSize is smaller than head string.\r";
      break;
    }
    window.append(buf, got);
    const size_t at = window.find(HEAD);
    if (at == std::string::npos) {
      // At least 6 bytes were just appended, so the subtraction cannot go below zero.
      window.erase(0, window.size() - KEEP);
      continue;
    }
    text = window.substr(at + KEEP);
    size_t end;
    // The size bound stops the reading once the end tag could only lie beyond LIMIT, so a file
    // without one is not read whole into memory.
    while ((end = text.find(TAIL)) == std::string::npos && text.size() <= LIMIT + sizeof TAIL) {
      const size_t more = std::fread(buf, 1, WINDOW, f);
      if (more == 0)
        break;
      text.append(buf, more);
    }
    if (end == std::string::npos && text.size() <= LIMIT + sizeof TAIL)
      failure = "can't found the end string in read buff.\r";
    else if (end == std::string::npos || end > LIMIT || end >= capacity)
      failure = "buffSize is smaller than target string.\r";
    else
      text.resize(end);
    break;
  }
  std::fclose(f);
  if (failure) {
    std::printf("%s\n", failure);
    std::printf("can't found the head string(2)\r\n");
    return -1;
  }
  // Reached only with text shorter than capacity, which leaves room for the terminator.
  std::memcpy(crc, text.data(), text.size());
  crc[text.size()] = '\0';
  return 0;
}

// Joins the first argument with a blank and the later ones with commas: cmd a b c becomes "cmd
// a,b,c".
std::string remote_command_text(int argc, char **argv, int index) {
  std::string text = index < argc ? argv[index] : "";
  for (int i = index + 1; i < argc; ++i)
    text += (i == index + 1 ? " " : ",") + std::string(argv[i]);
  return text;
}
