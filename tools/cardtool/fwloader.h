// The firmware update: checks that the image names the board in its support
// list, then hands the file to the host library's update. -f goes on past a
// missing list, an unreadable identity or a board not in the list, and takes
// images up to 16 MiB instead of 10 MiB. Standard C++ only: the same source
// builds the Windows program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ravn/api_board.h"

class fwloader {
 public:
  // args: word or program, alias, image path, optional "-f".
  fwloader(int argc, char **argv);
  // The opened board, null when none; the caller closes it.
  BOARD_HANDLE handle() const { return m_board; }
  // False when the update failed or was refused.
  bool succeeded() const { return m_succeeded; }

  static void helpString(const char *program);

 private:
  BOARD_HANDLE m_board = nullptr;
  bool m_succeeded = false;
};

namespace cardtool::firmware {

inline constexpr int32_t FILE_CANNOT_OPEN = -9999997;
inline constexpr int32_t FILE_TOO_LARGE = -9999999;
inline constexpr int32_t FILE_SHORT_READ = -9999998;
inline constexpr int32_t NO_SUPPORT_LIST = -10000000;
inline constexpr uint64_t SIZE_LIMIT = 10485760;        // 10 MiB
inline constexpr uint64_t FORCED_SIZE_LIMIT = 16777216; // 16 MiB
inline constexpr size_t LIST_CAPACITY = 256;            // with its terminator
inline constexpr size_t IDENTITY_RECORD = 664;
inline constexpr size_t IDENTITY_MODEL = 80;
inline constexpr size_t IDENTITY_VARIANT = 144;

// Reads the file whole into the process-wide image buffer, a zero byte after
// it. 0 and the size, or one of the file codes.
int32_t load_image(const char *path, uint64_t limit, uint64_t *size);
const uint8_t *image();

// The list between the first open tag and the first close tag after it,
// searched over every byte of the image.
int32_t support_list(const uint8_t *image, uint64_t size, std::string *list);

// "model.variant" from an identity record of `length` bytes; texts that are
// not terminated end at the record's end.
std::string identity(const uint8_t *record, size_t length);

// True when an element of the "|"-separated list equals the identity.
bool supports(const std::string &list, const std::string &identity);

}  // namespace cardtool::firmware

// 0 after printing "<path> support:<list>", else -10000000 after the format
// error. The list is at most 255 characters; a longer one is a format error.
int __EcatGetSupportList(const char *path, const uint8_t *image, uint64_t size, char *list);
