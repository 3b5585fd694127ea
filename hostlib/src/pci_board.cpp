// Driver and board API: enumeration, the board handle with its version checks,
// the board words of bar2_config and the board mailbox services.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "board_handle.h"
#include "ravn/api_status.h"
#include "ravn/layout/board_io.h"
#include "ravn/layout/driver.h"
#include "ravn/layout/segments.h"
#include "ravn/pci_if.h"
#include "version_word.h"

using namespace ravn;

extern "C" {
int16_t __proc_id = 1;
}

namespace {

// Milliseconds, so 20 seconds. BoardOpen puts it in each new handle, and BoardSetTimeout replaces
// it for that handle alone.
constexpr uint32_t kDefaultTimeoutMs = 20000;
// DriverEnumEcat reports this constant as pi_queue_num; the card is not asked for it.
constexpr int32_t kPiQueueDepth = 128;

// BAR2 bytes a board handle reads: the board words and the board block's head.
constexpr uint64_t kBar2Needed =
    std::max<uint64_t>(BAR2_BOARD_WORDS_END, MAILBOX_BLOCK_BASE + sizeof(channel_mailbox_block));
// BoardOpen tests BAR1 only against BAR1_IO_END, so this proves at compile time that the 4-byte
// doorbell word lies inside the tested window.
static_assert(BAR1_IO_END >= MAIL_DOORBELL_CH0 + 4);

// Set by BoardUpdateUnlimitSize, used up by the next update that passes the
// size test. Process-wide by design; atomic so that two threads cannot both
// take one permission.
std::atomic<bool> g_bBoardUpdateForce{false};

// First word of the mailbox block. BoardCheckVersion judges the mailbox version by it, and
// BoardGetStructVersion hands it out unmasked.
uint32_t board_block_word(const board_handle *h) {
  return board::load(board::bar2(h), MAILBOX_BLOCK_BASE);
}
uint32_t config_word(const board_handle *h) { return board::load(board::bar2(h), BAR2_CONFIG_VERSION); }

// The card's version text, cut to the field.
void firmware_text(const board_handle *h, char (&out)[BAR2_TEXT_LEN + 1]) {
  const char *v = static_cast<const char *>(board::bar2(h)) + offsetof(bar2_config, version);
  std::memcpy(out, v, BAR2_TEXT_LEN);
  // The card's text may fill the whole field without a terminator. The buffer is one byte longer
  // than the field, so the sscanf and printf that use it stop here at the latest.
  out[BAR2_TEXT_LEN] = '\0';
}

uint32_t pack_firmware_version(const board_handle *h) {
  char text[BAR2_TEXT_LEN + 1];
  firmware_text(h, text);
  int major = 0, minor = 0, patch = 0;
  // All three numbers must parse, otherwise the result is 0. "1.4.2" gives 1 << 24 | 4 << 16 | 2
  // << 8 = 0x01040200; minor and patch are cut to 8 bits so that neither spills into its
  // neighbour.
  if (std::sscanf(text, "%d.%d.%d", &major, &minor, &patch) != 3)
    return 0;
  return static_cast<uint32_t>(major) << 24 | (static_cast<uint32_t>(minor) << 16 & 0xFF0000) |
         (static_cast<uint32_t>(patch) & 0xFF) << 8;
}

// Offset to UTC of the local time at t, daylight saving included.
int32_t utc_offset_at(std::time_t t) {
  std::tm local{}, utc{};
#if defined(_WIN32)
  _tzset();
  localtime_s(&local, &t);
  gmtime_s(&utc, &t);
#else
  tzset();  // localtime_r need not look at TZ again
  localtime_r(&t, &local);
  gmtime_r(&t, &utc);
#endif
  // The two calendar dates differ by at most a day, but across New Year tm_yday jumps by about a
  // year, so the years then decide the sign. Local 01:00 on 1 January against 23:00 UTC on 31
  // December gives days = 1 and 86400 + (1 - 23) * 3600 = 7200 seconds, two hours ahead of UTC.
  long days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year)
    days = local.tm_year > utc.tm_year ? 1 : -1;
  return static_cast<int32_t>(days * 86400 + (local.tm_hour - utc.tm_hour) * 3600L +
                              (local.tm_min - utc.tm_min) * 60L + (local.tm_sec - utc.tm_sec));
}

// Host time and UTC offset into the board words of BAR2; seconds 0 means now.
int Bar2SetDeviceSystemTime(uint8_t *bar2, uint64_t seconds) {
  if (seconds == 0)
    seconds = static_cast<uint64_t>(std::time(nullptr));
  constexpr uint64_t kNsPerS = 1000000000;
  // The card takes nanoseconds in 64 bits, so anything above 18446744073 seconds would wrap in the
  // multiplication below. It is refused before either word is written.
  if (seconds > UINT64_MAX / kNsPerS)
    return PCI_ECAT_INVALID_ARGUMENT;
  const int32_t offset = utc_offset_at(static_cast<std::time_t>(seconds));
  // Offset first: a card that sees the new time sees the offset that goes with it.
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(bar2 + BAR2_HOST_UTC_OFFSET))
      .store(offset, std::memory_order_release);
  // Written as one 64-bit atomic store, so the time is never put together from two separately
  // written halves. The release order keeps the offset store ahead of it.
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(bar2 + BAR2_HOST_TIME_NS))
      .store(seconds * kNsPerS, std::memory_order_release);
  return 0;
}

// Size of a local file, or 32848 when it cannot be examined.
int local_file_size(const char *path, uintmax_t *size) {
  // The error_code overload reports failure without throwing, so no filesystem exception leaves
  // through the C functions that call this.
  std::error_code ec;
  *size = std::filesystem::file_size(path, ec);
  return ec ? PCI_ECAT_CANNOT_OPEN_FILE : 0;
}

// Runs f with the board mailbox's lock held (whole-file transfers).
template <typename F>
int with_mailbox_lock(board_handle *h, F &&f) {
  // f has to use the _nolock mailbox calls, since the lock is already held around it. Its status
  // is passed on unchanged; a missing lock, or one that cannot be taken, gives
  // PCI_ECAT_GENERAL_ERROR and f does not run.
  auto *m = h->mail.mutex;
  if (!m || driverLock(m) != 0)
    return PCI_ECAT_GENERAL_ERROR;
  const int st = f();
  driverUnlock(m);
  return st;
}

// One command and its answer under the handle's current timeout. answer_length goes in as the
// buffer's capacity and comes back as the length received; commands that need only a status leave
// both answer arguments null.
int query(board_handle *h, uint16_t cmd, const void *request, uint32_t length,
          void *answer = nullptr, uint32_t *answer_length = nullptr) {
  return mailbox_query_ex(&h->mail, cmd, request, length, answer, answer_length, h->timeout_ms,
                          nullptr, nullptr);
}

// A query whose answer must fill the caller's buffer exactly: a shorter
// answer would leave the caller with bytes the card never sent.
int query_exact(board_handle *h, uint16_t cmd, const void *request, uint32_t length,
                void *answer, uint32_t answer_length) {
  uint32_t got = answer_length;
  const int st = query(h, cmd, request, length, answer, &got);
  // A failed exchange keeps its own status; only a successful one with the wrong length is turned
  // into PCI_ECAT_GENERAL_ERROR. The buffer may already have been written by then, so callers must
  // not use it unless the result is 0.
  return st == 0 && got != answer_length ? PCI_ECAT_GENERAL_ERROR : st;
}

// Request record of the flash read and erase commands, sent as it lies in memory: address in bytes
// 0-3, length in bytes 4-7. The assertion below rules out padding.
struct addr_len {
  uint32_t address;
  uint32_t length;
};
static_assert(sizeof(addr_len) == 8);

}  // namespace

namespace ravn::board {

void bump_bus_ctrl_work_cnt(int board_no, unsigned channel) {
  // The counters lie in one flat array, RAVN_MAX_CHANNELS to a board, so a bad board or channel
  // number would hit another channel's counter or leave the array. A negative board number is
  // turned away before it enters the index.
  pi_shared_memory *s = __pi_shared_memory;
  if (!s || board_no < 0 || board_no >= static_cast<int>(RAVN_MAX_BOARDS) ||
      channel >= RAVN_MAX_CHANNELS)
    return;
  std::atomic_ref<uint32_t>(s->channel_ctl[RAVN_MAX_CHANNELS * board_no + channel].bus_ctrl_work_cnt)
      .fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace ravn::board

extern "C" {

// ---- driver ---------------------------------------------------------------------------

int DriverGetInfo(DRIVER_INFO *info) {
  if (!info)
    return 1;
  // The library's own version is filled in before the driver is asked, so it does not depend on
  // the driver answering.
  std::snprintf(info->api_version, sizeof info->api_version, "%s[%s]", RAVN_API_VERSION,
                RAVN_API_DATE);
  return getDriverInfo(info);
}

int DriverEnumBoard(int index, BOARD_INFO *info) { return getBoardInfoByIndex(index, info); }

int DriverEnumEcat(int index, int channel, ECAT_INFO *info) {
  BOARD_INFO board;
  if (const int st = DriverEnumBoard(index, &board))
    return st;
  // The channel must be within both the library's limit and the number this board reports. The
  // board is looked up first, so a bad index gives the lookup's error whatever the channel is.
  if (channel < 0 || channel >= static_cast<int>(RAVN_MAX_CHANNELS) ||
      channel >= board.channel_count)
    return PCI_ERR_INVALID_CHANNEL;
  if (!info)
    return PCI_ECAT_INVALID_ARGUMENT;
  info->pi_queue_num = kPiQueueDepth;
  return 0;
}

// ---- board handle ---------------------------------------------------------------------

int BoardOpen(BOARD_HANDLE *out, const char *selector) {
  if (!out)
    return PCI_ECAT_INVALID_ARGUMENT;
  *out = nullptr;
  // Zeroed memory, so every field not set below starts as 0 or null. It comes from the C
  // allocator, which is why both the guard below and BoardClose release it with free.
  auto *raw = static_cast<board_handle *>(std::calloc(1, sizeof(board_handle)));
  if (!raw) {
    std::printf("malloc error.(%ld)[%s:%d]\r\n", static_cast<long>(sizeof(board_handle)),
                "BoardOpen", __LINE__);
    return PCI_ECAT_MBX_NO_RESOURCES;
  }
  std::unique_ptr<board_handle, decltype(&std::free)> h(raw, &std::free);
  h->timeout_ms = kDefaultTimeoutMs;
  if (!selector || getBoardHandle(selector, &h->node) != 0)
    return PCI_ERR_DEVICE_NOT_FOUND;
  // A window too small for the registers we touch is as unusable as a missing one.
  const board_node &n = h->node;
  // This has to precede the version check, which already reads BAR2. It also keeps the subtraction
  // of MAILBOX_BLOCK_BASE further down from going below zero.
  if (!n.vBarPtr[1] || !n.vBarPtr[2] || n.bar_size[1] < BAR1_IO_END || n.bar_size[2] < kBar2Needed) {
    std::puts("get bar addr error!\r");
    return PCI_ERR_DEVICE_NOT_FOUND;
  }
  // Checked before the mailbox is set up, so rings of a layout this library does not know are
  // never touched.
  if (const int st = BoardCheckVersion(h.get(), 1))
    return st;
  auto *bar1 = static_cast<uint8_t *>(n.vBarPtr[1]);
  auto *block = static_cast<uint8_t *>(n.vBarPtr[2]) + MAILBOX_BLOCK_BASE;
  if (const int st = mailbox_init_from_block(
          &h->mail, getMutex_mailbox(n.board_no, 0, 1), &h->node, block,
          n.bar_size[2] - MAILBOX_BLOCK_BASE, MAIL_DESC_LOW_REQUEST, MAIL_DESC_LOW_ANSWER,
          reinterpret_cast<uint32_t *>(bar1 + MAIL_DOORBELL_CH0), RAVN_IRQ_LOW_MAILBOX))
    return st;
  // Version text that cannot be parsed leaves 0 here and does not fail the open. From the release
  // on the caller owns the handle and must give it back to BoardClose.
  h->fw_version = pack_firmware_version(h.get());
  *out = h.release();
  return 0;
}

int BoardCheckVersion(BOARD_HANDLE h, int print) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  const uint32_t block = board_block_word(h);
  const uint32_t config = read_version_word(config_word(h), BOARD_CONFIG_COMPATIBLE_VERSION);
  const uint32_t mailbox = read_version_word(block, BOARD_MAILBOX_COMPATIBLE_VERSION);
  if (config == BOARD_CONFIG_COMPATIBLE_VERSION && mailbox == BOARD_MAILBOX_COMPATIBLE_VERSION)
    return 0;
  if (print) {
    std::printf("[libpci_ravn] BoardOpen version error\r\n"
                "device Config  compatible version: 0x%08X != libpci_ravn Config  compatible "
                "version: 0x%08X\r\n"
                "device Mailbox compatible version: 0x%08X != libpci_ravn Mailbox compatible "
                "version: 0x%08X\r\n",
                config, BOARD_CONFIG_COMPATIBLE_VERSION, mailbox, BOARD_MAILBOX_COMPATIBLE_VERSION);
    // The advice follows the mailbox version alone, even when only the config version differs: 3
    // or lower blames the firmware, anything higher this library.
    std::printf("%s\r\n", (block & MAILBOX_CHANNEL_VERSION_MASK) <= 3
                              ? "Please update device's firmware"
                              : "Please update libpci_ravn");
    std::fflush(stdout);
  }
  return PCI_ERR_VERSION_NOT_MATCH;
}

int BoardClose(BOARD_HANDLE h) {
  if (!h)
    return 0;
  // The mailbox state lives inside the handle, so it is closed before the memory goes.
  mailbox_close(&h->mail);
  std::free(h);
  return 0;
}

int BoardSetTimeout(BOARD_HANDLE h, uint32_t timeout_ms) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  // Each exchange reads the field when it starts, so the new value applies from the next call on.
  h->timeout_ms = timeout_ms;
  return 0;
}

uint32_t BoardGetStructVersion(BOARD_HANDLE h) { return h ? board_block_word(h) : 0; }

int BoardGetInfo(BOARD_HANDLE h, BOARD_INFO *info) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!info)
    return PCI_ECAT_INVALID_ARGUMENT;
  return getBoardInfoByBoardHandle(&h->node, info);
}

int BoardGetInfo_Alias(BOARD_HANDLE h, int *alias) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!alias)
    return PCI_ECAT_INVALID_ARGUMENT;
  *alias = getBoardAliasByBoardHandle(&h->node);
  return 0;
}

int BoardIsAlive(BOARD_HANDLE h) {
  // The card is alive while its dead word is 0. A null handle gives 0, and so does a read of all
  // ones, the usual result when a PCI device no longer answers.
  return h && board::load(board::bar2(h), BAR2_BOARD_DEAD) == 0 ? 1 : 0;
}

int BoardHeardCnt(BOARD_HANDLE h, uint32_t index, uint32_t *count) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!count)
    return PCI_ECAT_INVALID_ARGUMENT;
  // The counters are consecutive 32-bit words, so index 2 reads BAR2_HEARTBEAT + 8. An index past
  // the last one also sets the caller's count to 0.
  if (index >= BOARD_HEARTBEATS) {
    *count = 0;
    return PCI_ECAT_INVALID_ARGUMENT;
  }
  *count = board::load(board::bar2(h), BAR2_HEARTBEAT + 4 * index);
  return 0;
}

int BoardCDMAIsEnable(void) { return 0; }

int BoardSetDeviceSystemTime(BOARD_HANDLE h, uint64_t seconds) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  return Bar2SetDeviceSystemTime(static_cast<uint8_t *>(board::bar2(h)), seconds);
}

int BoardReset(BOARD_HANDLE h) {
  if (!h)
    return PCI_ECAT_INVALID_ARGUMENT;
  const uint32_t config = config_word(h);
  // Cards with an older config version have no reset word, so they are refused before any counter
  // moves or anything is written.
  if ((config & BOARD_RESET_CONFIG_MASK) < BOARD_RESET_MIN_CONFIG) {
    char text[BAR2_TEXT_LEN + 1];
    firmware_text(h, text);
    std::printf("ERROR: config version(%d) has not board reset. \r\n", static_cast<int>(config));
    std::printf("Please update software to or late: 1.4.0, Current: %s\r\n", text);
    std::fflush(stdout);
    return PCI_ERR_API_NOT_SUPPORT;
  }
  // The counts of all channels go up before the reset word is written, so a process that notices
  // the card restarting can already find its counter changed.
  for (unsigned c = 0; c < RAVN_MAX_CHANNELS; ++c)
    board::bump_bus_ctrl_work_cnt(h->node.board_no, c);
  board::store(board::bar2(h), BAR2_BOARD_RESET, 1);
  return 0;
}

// ---- board mailbox ----------------------------------------------------------------------

int BoardFileDownload(BOARD_HANDLE h, const char *local_path, const char *card_name,
                      BOARD_PROGRESS progress, void *user) {
  if (!h || !local_path || !card_name)
    return PCI_ECAT_INVALID_ARGUMENT;
  uintmax_t size = 0;
  if (const int st = local_file_size(local_path, &size))
    return st;
  // Tested before the lock is taken, so an oversized file neither waits for nor holds up other
  // users of the mailbox.
  if (size > BOARD_FILE_MAX_SIZE)
    return PCI_ERR_FILE_TOO_BIG;
  return with_mailbox_lock(h, [&] {
    return mailbox_file_download_nolock(&h->mail, local_path, card_name, progress, user,
                                        h->timeout_ms);
  });
}

int BoardFileUpload(BOARD_HANDLE h, const char *local_path, const char *card_name,
                    BOARD_PROGRESS progress, void *user) {
  if (!h || !local_path || !card_name)
    return PCI_ECAT_INVALID_ARGUMENT;
  // local_path is the destination here, so there is no size to test beforehand.
  return with_mailbox_lock(h, [&] {
    return mailbox_file_upload_nolock(&h->mail, local_path, card_name, progress, user,
                                      h->timeout_ms);
  });
}

int BoardUpdateEx(BOARD_HANDLE h, const char *path, BOARD_PROGRESS progress, void *user) {
  if (!h || !path)
    return PCI_ECAT_INVALID_ARGUMENT;
  uintmax_t size = 0;
  if (const int st = local_file_size(path, &size))
    return st;
  // Taken only when it was given: a refused update leaves a permission alone.
  const bool unlimited = g_bBoardUpdateForce.exchange(false);
  // A file of exactly BOARD_UPDATE_MAX_SIZE still passes. The permission is spent by any update
  // that gets this far, even one small enough not to need it or one whose transfer then fails.
  if (size > BOARD_UPDATE_MAX_SIZE && !unlimited)
    return PCI_ERR_UPDATE_TOO_BIG;
  // One lock hold for both steps: no other process may replace the image
  // between its download and the update command.
  return with_mailbox_lock(h, [&] {
    int st = mailbox_file_download_nolock(&h->mail, path, BOARD_UPDATE_FILE, progress, user,
                                          h->timeout_ms);
    // The update command is sent only after a complete download, so a broken transfer does not
    // start an update.
    if (st == 0)
      st = mailbox_query_nolock_ex(&h->mail, MAIL_CMD_BOARD_UPDATE, nullptr, 0, nullptr, nullptr,
                                   h->timeout_ms, nullptr, nullptr);
    return st;
  });
}

int BoardUpdate(BOARD_HANDLE h, const char *path) { return BoardUpdateEx(h, path, nullptr, nullptr); }

// Lifts the limit for one update only, of whichever board comes next in this process; call it
// again before each oversized file.
void BoardUpdateUnlimitSize(void) { g_bBoardUpdateForce.store(true); }

int BoardGetDnaId(BOARD_HANDLE h, uint8_t id[8]) {
  if (!h || !id)
    return PCI_ECAT_INVALID_ARGUMENT;
  // Received into a local buffer first, so the caller's id stays untouched when the exchange fails
  // or the answer is short.
  uint8_t answer[8];
  const int st = query_exact(h, MAIL_CMD_DNA_ID, nullptr, 0, answer, sizeof answer);
  if (st == 0)
    std::memcpy(id, answer, sizeof answer);
  return st;
}

int BoardReadCrpInfo(BOARD_HANDLE h, void *buffer, uint32_t length) {
  if (!h || !buffer || length > BOARD_CRP_INFO_MAX_SIZE)
    return PCI_ECAT_INVALID_ARGUMENT;
  uint32_t got = length;
  // The length goes out as the 4-byte request and also serves as the capacity of the caller's
  // buffer.
  return query(h, MAIL_CMD_BOARD_INFO_RECORD, &length, sizeof length, buffer, &got);
}

int BoardLedCtrl(BOARD_HANDLE h, uint16_t first, uint16_t second) {
  if (!h)
    return PCI_ECAT_INVALID_ARGUMENT;
  const uint16_t request[2] = {first, second};
  return query(h, MAIL_CMD_LED, request, sizeof request);
}

int BoardFlashRead(BOARD_HANDLE h, uint32_t address, uint32_t length, void *buffer) {
  // A null buffer is accepted only for a length of 0. Otherwise the card must return exactly
  // length bytes for the read to succeed.
  if (!h || (!buffer && length))
    return PCI_ECAT_INVALID_ARGUMENT;
  const addr_len request{address, length};
  return query_exact(h, MAIL_CMD_FLASH_READ, &request, sizeof request, buffer, length);
}

int BoardFlashErase(BOARD_HANDLE h, uint32_t address, uint32_t length) {
  if (!h)
    return PCI_ECAT_INVALID_ARGUMENT;
  const addr_len request{address, length};
  return query(h, MAIL_CMD_FLASH_ERASE, &request, sizeof request);
}

int BoardFlashWrite(BOARD_HANDLE h, uint32_t address, const char *text) {
  if (!h || !text)
    return PCI_ECAT_INVALID_ARGUMENT;
  // The data is a C string: it ends at the first zero byte, and the terminator is not sent.
  const size_t n = std::strlen(text);
  // Larger than any ring slot: the exchange refuses it at once.
  if (n > MAIL_FILE_CHUNK)
    return PCI_ERR_QUEUE_FULL;
  // The nothrow form turns a failed allocation into a status, so no exception crosses the C
  // interface. The request is the 4-byte address followed by the text: "abc" makes 7 bytes.
  std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[sizeof address + n]);
  if (!request)
    return PCI_ECAT_MBX_NO_RESOURCES;
  std::memcpy(request.get(), &address, sizeof address);
  std::memcpy(request.get() + sizeof address, text, n);
  return query(h, MAIL_CMD_FLASH_WRITE, request.get(), static_cast<uint32_t>(sizeof address + n));
}

int BOARD_TIMEOUT_TRIGGER(BOARD_HANDLE h, uint32_t value) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  // The value both picks the command, 0 for off and anything else for on, and travels along as its
  // 4-byte request.
  return query(h, value ? MAIL_CMD_TIMEOUT_TRIGGER_ON : MAIL_CMD_TIMEOUT_TRIGGER_OFF, &value,
               sizeof value);
}

}  // extern "C"
