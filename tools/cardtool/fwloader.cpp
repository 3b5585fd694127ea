/*
 * Updates a board's firmware from the constructor, which runs the whole sequence: check the
 * command line, open the board, load the image, extract its support list, read the board's
 * identity, compare the two and start the update. The image sits in one static buffer that
 * load_image fills and image() exposes, so a load must succeed before the list is searched. Each
 * failed step prints its reason and returns with m_succeeded still false; force only lets the
 * list, identity and match steps pass.
 */
#include "fwloader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "help.h"
#include "strict_args.h"
#ifndef _WIN32
#include "driver_check.h"
#endif

namespace cardtool::firmware {
namespace {

constexpr std::string_view OPEN_TAG = "<board_support_list>";
constexpr std::string_view CLOSE_TAG = "</board_support_list>";

// One buffer for the process: the largest image and the zero byte after it.
uint8_t *buffer() {
  // Allocated on first use and then kept; a later load overwrites the bytes that earlier image()
  // pointers refer to. The extra byte leaves room for the zero after the data.
  static const std::unique_ptr<uint8_t[]> bytes(new uint8_t[FORCED_SIZE_LIMIT + 1]);
  return bytes.get();
}

// Turns the search's end result into null, so callers test a pointer instead of comparing with
// end.
const uint8_t *find(const uint8_t *from, const uint8_t *end, std::string_view what) {
  const auto *w = reinterpret_cast<const uint8_t *>(what.data());
  const uint8_t *at = std::search(from, end, w, w + what.size());
  return at == end ? nullptr : at;
}

}  // namespace

const uint8_t *image() { return buffer(); }

int32_t load_image(const char *path, uint64_t limit, uint64_t *size) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return FILE_CANNOT_OPEN;
  // 64 bits on every platform: a size cut to 32 bits would pass the limit.
  std::error_code ec;
  const uint64_t n = std::filesystem::file_size(path, ec);
  if (ec)
    return FILE_CANNOT_OPEN;
  // The limit itself is refused: with 10485760, a file of 10485759 bytes is the largest that
  // loads. No caller may pass a limit above FORCED_SIZE_LIMIT, as this test alone keeps the read
  // inside the buffer.
  if (n >= limit)
    return FILE_TOO_LARGE;
  uint8_t *to = buffer();
  in.read(reinterpret_cast<char *>(to), static_cast<std::streamsize>(n));
  // Catches a file that became shorter after its size was taken; *size is then left unset.
  if (static_cast<uint64_t>(in.gcount()) != n)
    return FILE_SHORT_READ;
  to[n] = 0;
  *size = n;
  return 0;
}

int32_t support_list(const uint8_t *image, uint64_t size, std::string *list) {
  const uint8_t *end = image + size;
  const uint8_t *open = find(image, end, OPEN_TAG);
  if (!open || open + OPEN_TAG.size() == end)
    return NO_SUPPORT_LIST;
  const uint8_t *from = open + OPEN_TAG.size();
  const uint8_t *close = find(from, end, CLOSE_TAG);
  // The terminator needs a place too, so 255 characters pass and 256 are refused.
  if (!close || static_cast<size_t>(close - from) >= LIST_CAPACITY)
    return NO_SUPPORT_LIST;
  list->assign(reinterpret_cast<const char *>(from), static_cast<size_t>(close - from));
  return 0;
}

// With "M1" at IDENTITY_MODEL and "V2" at IDENTITY_VARIANT the result is "M1.V2"; a zeroed record
// gives just ".".
std::string identity(const uint8_t *record, size_t length) {
  auto text = [&](size_t at) {
    if (at >= length)
      return std::string();
    const char *p = reinterpret_cast<const char *>(record + at);
    return std::string(p, strnlen(p, length - at));
  };
  return text(IDENTITY_MODEL) + "." + text(IDENTITY_VARIANT);
}

bool supports(const std::string &list, const std::string &identity) {
  // Without this, an empty identity would match the one empty element the loop sees in an empty
  // list.
  if (list.empty())
    return false;
  for (size_t from = 0;;) {
    const size_t bar = list.find('|', from);
    const size_t n = (bar == std::string::npos ? list.size() : bar) - from;
    // Compares whole elements: in "A.1|B.2" the first has from 0 and n 3, the second from 4 and n
    // 3, so "A.1" does not match an element "A.10".
    if (list.compare(from, n, identity) == 0)
      return true;
    if (bar == std::string::npos)
      return false;
    from = bar + 1;
  }
}

}  // namespace cardtool::firmware

using namespace cardtool::firmware;

int __EcatGetSupportList(const char *path, const uint8_t *image, uint64_t size, char *list) {
  std::string found;
  if (support_list(image, size, &found) != 0) {
    std::printf("%s format err.\r\n", path);
    return NO_SUPPORT_LIST;
  }
  // The caller's array must hold LIST_CAPACITY bytes; support_list has already bounded the text to
  // fit with its terminator.
  std::memcpy(list, found.c_str(), found.size() + 1);
  std::printf("%s support:%s\r\n", path, list);
  return 0;
}

void fwloader::helpString(const char *program) {
  cardtool::print_help_block(stdout, *cardtool::help_block_of("update"), program);
}

// The usage errors are thrown before BoardOpen, because a constructor that throws leaves no object
// from which the caller could take the handle to close.
fwloader::fwloader(int argc, char **argv) {
  if (argc < 3) {
    cardtool::print_help_block(stderr, *cardtool::help_block_of("update"), "./program");
    throw tool_args::usage_error("update needs <alias> <BOOT.bin>");
  }
  const auto alias = static_cast<uint16_t>(tool_args::alias(argv[1]));
  const char *path = argv[2];
  // Only the size switch may follow the image: any other word would be
  // dropped without a trace.
  const bool force = argc >= 4 && (std::strncmp(argv[3], "-f", 2) == 0 || std::strcmp(argv[3], "--force") == 0);
  if (argc > (force ? 4 : 3))
    throw tool_args::usage_error(std::string("update takes only -f after the image, not \"") +
                                 argv[force ? 4 : 3] + "\"");
  if (force)
    BoardUpdateUnlimitSize();
  char selector[32];
  std::snprintf(selector, sizeof selector, "AL%d", alias);
#ifndef _WIN32
  if (tool_args::report_missing_driver())
    return;
#endif
  int32_t r = BoardOpen(&m_board, selector);
  if (r != 0) {
#ifndef _WIN32
    if (tool_args::report_missing_driver())
      return;
#endif
    std::fprintf(stderr, "BoardOpen failed.(%d)\r\n", static_cast<int>(r));
    return;
  }
  uint64_t size = 0;
  const uint64_t limit = force ? FORCED_SIZE_LIMIT : SIZE_LIMIT;
  // Zeroed so that an error left by an earlier call is not reported as the cause; a short read may
  // set none, and the fixed text is used then.
  errno = 0;
  if ((r = load_image(path, limit, &size)) != 0) {
    // Saved before printing, since the output call may change errno.
    const int cause = errno;
    std::fprintf(stderr, "load firmware file failed.(%d)\r\n", static_cast<int>(r));
    if (r == FILE_TOO_LARGE)
      std::fprintf(stderr, "%s: not below the size limit of %llu bytes (%s)\r\n", path,
                   static_cast<unsigned long long>(limit), force ? "16 MiB with -f" : "10 MiB, 16 MiB with -f");
    else
      std::fprintf(stderr, "%s: %s\r\n", path,
                   cause != 0 ? std::strerror(cause) : "cannot be read as a whole");
    return;
  }
  // Stays empty when extraction fails, so under force the later comparison finds no match and says
  // so.
  char list[LIST_CAPACITY] = {};
  if (__EcatGetSupportList(path, image(), size, list) != 0) {
    std::printf("EcatGetSupportList failed.\r\n");
    if (!force) {
      helpString("./program");
      return;
    }
  }
  // Cleared first: after a failed read with -f the texts are empty, not stale.
  uint8_t record[IDENTITY_RECORD] = {};
  if (BoardReadCrpInfo(m_board, record, sizeof record) != 0) {
    std::printf("BoardReadCrpInfo failed.\r\n");
    if (!force) {
      helpString("./program");
      return;
    }
  }
  const std::string board = identity(record, sizeof record);
  std::printf("board info:%s\r\n", board.c_str());
  if (supports(list, board)) {
    std::printf("firmware support.\r\n");
  } else {
    std::printf("firmware not support.\r\n");
    if (!force)
      return;
  }
  if ((r = BoardUpdate(m_board, path)) == 0) {
    std::printf("BoardUpdate success.\r\n");
    m_succeeded = true;
  } else {
    std::fprintf(stderr, "BoardUpdate failed.(%d)\r\n", static_cast<int>(r));
  }
}
