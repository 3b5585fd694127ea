// Channel handle: open and close, bus run with the ENI download, bus stop and
// channel reset, the ENI information and CRC checks, and the accessors.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "board_handle.h"
#include "ecat_handle.h"
#include "ravn/api_board.h"
#include "ravn/api_sock.h"
#include "ravn/api_status.h"
#include "ravn/layout/driver.h"
#include "ravn/layout/mailbox.h"
#include "ravn/pi_map.h"
#include "version_word.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 20000;
constexpr uint32_t kBusRunTimeoutMs = 600000;
constexpr uint32_t kBusStopTimeoutMs = 20000;
constexpr uint32_t kAttempts = 3;
constexpr auto kResetPause = std::chrono::milliseconds(200);
constexpr char kEniCardName[] = "eni_temp.xml";
// The channel mailbox version the library speaks, and the first one whose
// card watches the channel reset word.
constexpr uint32_t kChannelMailboxVersion = 3;
constexpr uint32_t kResetWordVersion = 2;
// A process-data word whose bits 8-23 are zero predates the version: 1.0.
constexpr uint32_t kPdoVersionUnset = 0x01000000;
// DMA addresses of BAR2 are counted from this card address.
constexpr uintptr_t kCardAddressBase = 0xF000000;

// atomic_ref needs a non-const object, hence the const_cast; nothing is written. The pointer must
// be aligned for a 32-bit atomic. Acquire keeps later reads from moving ahead of this one.
uint32_t load(const void *p) {
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(const_cast<void *>(p)))
      .load(std::memory_order_acquire);
}
void store(void *p, uint32_t v) {
  std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(p)).store(v, std::memory_order_release);
}

uint32_t channel_mailbox_version(const ecat_handle *h) {
  return load(h->blk) & MAILBOX_CHANNEL_VERSION_MASK;
}

// The work count moves before the card is told anything, the same order that bus run and bus stop
// keep. Callers check channel_mailbox_version first, because a card below kResetWordVersion does
// not watch this word.
void request_channel_reset(ecat_handle *h) {
  ecat_bus_ctrl_work_cnt_bump(h);
  store(h->blk + MAILBOX_CHANNEL_RESET_OFFSET, 1);
}

// One exchange whose answer must be exactly `size` bytes; `held`: the caller
// holds the mailbox's lock.
int query_exact(mail_module *m, bool held, uint16_t cmd, const void *request,
                uint32_t request_length, void *answer, uint32_t size, uint32_t timeout_ms) {
  // got goes in as the buffer's capacity and comes back as the answer's length. A longer answer is
  // already refused by the mailbox, so the comparison at the end catches the shorter ones, which
  // would leave part of the buffer unset.
  uint32_t got = size;
  const int st = held ? mailbox_query_nolock_ex(m, cmd, request, request_length, answer, &got,
                                                timeout_ms, nullptr, nullptr)
                      : mailbox_query_ex(m, cmd, request, request_length, answer, &got,
                                         timeout_ms, nullptr, nullptr);
  if (st != 0) return st;
  return got == size ? 0 : PCI_ECAT_GENERAL_ERROR;
}

// Takes the high mailbox's lock for this single exchange. Code that already holds that lock has to
// use query_held instead.
int query_high(ecat_handle *h, uint16_t cmd, const void *request, uint32_t request_length,
               void *answer, uint32_t size) {
  return query_exact(&h->mail.high, false, cmd, request, request_length, answer, size,
                     h->timeout_ms);
}

// The same inside a bus run, which holds the high lock.
int query_held(ecat_handle *h, uint16_t cmd, const void *request, uint32_t request_length,
               void *answer, uint32_t size) {
  return query_exact(&h->mail.high, true, cmd, request, request_length, answer, size,
                     h->timeout_ms);
}

// Card answers to the per-slave process-image queries: {u16 bit size, u16 bit offset}.
struct slave_pi_answer {
  uint16_t bit_size;
  uint16_t bit_offset;
};

int read_slave_count(ecat_handle *h, uint32_t *count) {
  uint16_t n = 0;
  // The card answers with 16 bits; the count is widened for the caller only after it has passed
  // the table bound, so loops over it can index the info block directly.
  if (const int st = query_held(h, MAIL_CMD_SLAVE_COUNT, nullptr, 0, &n, sizeof n)) return st;
  // The tables of the info block hold PI_INFO_MAX_SLAVES slaves.
  if (n > PI_INFO_MAX_SLAVES) return PCI_ERR_RECV_BUFF_TOO_SMALL;
  *count = n;
  return 0;
}

// Fills one direction's per-slave ranges; the card's answers are bounded by
// the direction's physical size, which is bounded by a card slot.
int fill_direction(ecat_handle *h, uint32_t count, uint16_t cmd, PI_DIRECTION *dir) {
  // Offsets and sizes are in bits while the direction's size is in bytes. With 4 bytes the limit
  // is 32: a range at offset 24 with 8 bits ends at 32 and passes, one at offset 28 ends at 36 and
  // is refused.
  const uint32_t limit_bits = dir->byte_size * 8;
  uint32_t end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t slave = static_cast<uint16_t>(i);
    slave_pi_answer a{};
    const int st = query_held(h, cmd, &slave, sizeof slave, &a, sizeof a);
    // The status carries the card's own result code as well as transport errors. A missing region
    // is a normal answer for a slave without data in this direction; other errors abort the whole
    // fill.
    if (st == 0 && a.bit_size != 0) {
      // The sum is made in 32 bits because two 16-bit values can pass 65535: 60000 + 10000 has to
      // compare as 70000, not as a wrapped small number.
      if (uint32_t{a.bit_offset} + a.bit_size > limit_bits) return PCI_ECAT_REGION_OUT_OF_PI;
      dir->slave[i] = {a.bit_offset, a.bit_size};
      // One bit per slave, lowest bit first: slave 10 sets bit 2 of byte 1.
      dir->has_data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      end = uint32_t{a.bit_offset} + a.bit_size;
    } else if (st == 0 || st == PCI_ECAT_SLAVE_PI_REGION_MISSING) {
      // A slave without data gets an empty range placed where the last slave with data ended. If
      // slave 0 covers bits 0 to 15 and slave 1 has none, slave 1 becomes {16, 0} and its has_data
      // bit stays clear.
      dir->slave[i] = {static_cast<uint16_t>(end), 0};
    } else {
      return st;
    }
  }
  return 0;
}

// Steps 6-9 of a bus run: the info block from the card's answers and the ENI.
int fill_pi_info(ecat_handle *h, const char *eni_path) {
  PI_INFO *info = h->piinfo;
  // The block is cleared first because the fills below only set what applies: has_data bits are
  // ORed in, and slots past the slave count are not written. An early return leaves it half
  // filled, and EcatBusRunEx wipes it then.
  std::memset(info, 0, sizeof *info);
  uint32_t count = 0;
  if (const int st = read_slave_count(h, &count)) return st;
  info->slave_count = static_cast<uint16_t>(count);
  ECAT_ENI_INFO eni{};
  if (const int st = query_held(h, MAIL_CMD_ENI_INFO, nullptr, 0, &eni, sizeof eni)) return st;
  if (eni.PIOutputByteSize > PDO_SLOT_SIZE || eni.PIInputByteSize > PDO_SLOT_SIZE)
    return PCI_ECAT_REGION_OUT_OF_PI;
  // Both sizes have to be stored before fill_direction runs, which takes its limit from byte_size.
  // With the zero left by the memset it would refuse the first slave that has data.
  info->output.byte_size = eni.PIOutputByteSize;
  info->input.byte_size = eni.PIInputByteSize;
  if (const int st = fill_direction(h, count, MAIL_CMD_SLAVE_PI_OUTPUTS_INFO, &info->output))
    return st;
  if (const int st = fill_direction(h, count, MAIL_CMD_SLAVE_PI_INPUTS_INFO, &info->input))
    return st;
  if (const int st = ecat_pi_logic_addr_map_init(eni_path, count, &info->input, &info->output))
    return st;
  // The count is read again through the same helper, so its table bound also holds for the address
  // loop below.
  if (const int st = read_slave_count(h, &count)) return st;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t slave = static_cast<uint16_t>(i);
    uint16_t addr = 0;
    if (const int st = query_held(h, MAIL_CMD_SLAVE_FIX_ADDR, &slave, sizeof slave, &addr, sizeof addr))
      return st;
    info->fixed_addr[i] = addr;
  }
  // The buffers get the block last, once sizes, ranges, map and addresses are all in place. Their
  // verdict becomes the result of the fill.
  return __EcatPIBuffResetCompleteInfo(&h->pi, info);
}

void reset_buffers(ecat_handle *h, uint32_t mode) {
  // Starts from resetting everything and takes out the pair a mode wants kept: fast output and
  // shadow input for EXCEPT_ASYNC, local output and input for EXCEPT_SYNC. A value that is neither
  // of these resets every area.
  bool reset[PI_AREA_COUNT] = {true, true, true, true, true};
  if (mode == PI_REINIT_MODE_EXCEPT_ASYNC)
    reset[PI_AREA_FAST_OUTPUT] = reset[PI_AREA_SHADOW_INPUT] = false;
  else if (mode == PI_REINIT_MODE_EXCEPT_SYNC)
    reset[PI_AREA_LOCAL_OUTPUT] = reset[PI_AREA_LOCAL_INPUT] = false;
  for (uint32_t a = 0; a < PI_AREA_COUNT; ++a)
    if (reset[a]) __pi_buff_call_reset(&h->pi.area[a]);
}

// The handle's own mode wins; AUTO falls back to the value in the channel's shared control block.
// If that value matches neither EXCEPT mode, the run resets every area and restores nothing.
uint32_t effective_reinit_mode(const ecat_handle *h) {
  if (h->reinit_mode != PI_REINIT_MODE_AUTO) return h->reinit_mode;
  return std::atomic_ref<uint32_t>(h->ctl->reinit_mode_global).load(std::memory_order_acquire);
}

// Uses its own fixed time-out, so EcatSetTimeout does not affect a stop. No answer buffer is
// given, so a reply that carries a payload counts as an error even if the card's result is 0.
int __EcatRunOnceBusStop(ecat_handle *h) {
  ecat_bus_ctrl_work_cnt_bump(h);
  return mailbox_query_ex(&h->mail.high, MAIL_CMD_BUS_STOP, nullptr, 0, nullptr, nullptr,
                          kBusStopTimeoutMs, nullptr, nullptr);
}

void __EcatBusRun_Progress(void *, float) {}

// Sets up everything of an open board's channel after the version check.
int open_channel_parts(ecat_handle *h) {
  const board_node *n = h->node;
  const int b = n->board_no;
  const uint32_t c = h->channel;
  // EcatOpenEx has already set channel, node, pdo, pdo_version and the DMA fields, which the setup
  // below copies from the handle.
  if (const int st = mail_channel_open(&h->mail, n, c)) return st;
  if (const int st = mailbox_sock_open(&h->mail_module_sock, n, c)) return st;
  auto *shared = __pi_shared_memory;
  if (!shared) return PCI_ECAT_GENERAL_ERROR;
  // Control blocks lie in one flat array, board by board: board 2, channel 1 is entry 2 *
  // RAVN_MAX_CHANNELS + 1.
  h->ctl = &shared->channel_ctl[RAVN_MAX_CHANNELS * b + c];
  // This lookup has to come before the other regions: it is the one that checks the segment's
  // version and, if needed, lays the segment out, which zeroes it. The other getters only compute
  // addresses.
  h->piinfo = static_cast<PI_INFO *>(getSharedMemory_piinfo(b, c));
  h->piNormalBuffOutput = static_cast<uint8_t *>(getSharedMemory_piNormalBuffOutput(b, c));
  h->piNormalBuffInput = static_cast<uint8_t *>(getSharedMemory_piNormalBuffInput(b, c));
  h->piNormalCacheOutput = static_cast<uint8_t *>(getSharedMemory_piNormalCacheOutput(b, c));
  h->piNormalCacheInput = static_cast<uint8_t *>(getSharedMemory_piNormalCacheInput(b, c));
  pi_channel_setup s{};
  s.card = h->pdo;
  s.piinfo = h->piinfo;
  s.pishadowinput = static_cast<uint8_t *>(getSharedMemory_pishadowinput(b, c));
  s.pifast = static_cast<uint8_t *>(getSharedMemory_pifast(b, c));
  s.piNormalBuffOutput = h->piNormalBuffOutput;
  s.piNormalBuffInput = h->piNormalBuffInput;
  s.piNormalCacheOutput = h->piNormalCacheOutput;
  s.piNormalCacheInput = h->piNormalCacheInput;
  // Each area has its own lock, looked up by board, channel and area, so other handles on the same
  // channel ask for the same ones.
  for (uint32_t a = 0; a < PI_AREA_COUNT; ++a) s.mutex[a] = getMutex_pi(b, static_cast<int>(c), a);
  s.pdo_version = h->pdo_version;
  // Passed by address, not by value, so the handle must outlive h->pi. __EcatClose keeps to that
  // by destroying the buffers before it deletes the handle.
  s.timeout_ms = &h->timeout_ms;
  s.dma_fd = h->dma_fd;
  s.dma_card_base = h->dma_card_base;
  if (pi_channel_buffs_init(&h->pi, &s) != 0) return PCI_ECAT_GENERAL_ERROR;
  // Whatever an earlier run left in the shared block; sizes it refuses leave
  // every copy refusing until the next bus run.
  const int st = __EcatPIBuffResetCompleteInfo(&h->pi, h->piinfo);
  if (st != 0 && st != PCI_ECAT_REGION_OUT_OF_PI) return st;
  return __EcatPIASyncModeInit(h);
}

// The board has to be closed while h still exists, since h->board is read from it. h->node points
// into the board handle and is invalid afterwards. EcatOpenEx uses this too on its failure paths
// once the board is open.
void free_handle(ecat_handle *h) {
  BoardClose(h->board);
  delete h;
}

// The bus keeps running: only the host's side of the channel goes.
int __EcatClose(ecat_handle *h) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Teardown goes against the order of open_channel_parts: async mode was set up last and goes
  // first, then the buffers, then the mailboxes. The board and its mappings go at the very end
  // because the parts above refer to them.
  __EcatPIASyncModeDestroy(h);
  pi_channel_buffs_destroy(&h->pi);
  mailbox_close(&h->mail.high);
  mailbox_close(&h->mail.low);
  mailbox_close(&h->mail_module_sock);
  free_handle(h);
  return 0;
}

}  // namespace

void ecat_bus_ctrl_work_cnt_bump(ECAT_HANDLE h) {
  ravn::board::bump_bus_ctrl_work_cnt(h->node->board_no, h->channel);
}

extern "C" {

// Gives the mailbox code access to the rings without knowing the handle's layout. The result
// points into the handle and is valid until EcatClose.
mail_channel *ecat_handle_mail(ECAT_HANDLE h) { return h ? &h->mail : nullptr; }

// ---- open and close ------------------------------------------------------------------

int EcatOpenEx(ECAT_HANDLE *out, const char *selector, uint32_t channel, int skip_version_check) {
  if (!out) return PCI_ECAT_INVALID_ARGUMENT;
  *out = nullptr;
  auto *h = new (std::nothrow) ecat_handle;
  if (!h) {
    std::printf("malloc error.(%ld)[%s:%d]\r\n", static_cast<long>(sizeof(ecat_handle)),
                "EcatOpenEx", __LINE__);
    return PCI_ECAT_MBX_NO_RESOURCES;
  }
  h->timeout_ms = kDefaultTimeoutMs;
  if (const int st = BoardOpen(&h->board, selector)) {
    delete h;
    return st;
  }
  BOARD_INFO info{};
  int st = BoardGetInfo(h->board, &info);
  // Two separate limits: RAVN_MAX_CHANNELS bounds the shared tables indexed by board and channel,
  // and channel_count is what this board reports.
  if (st == 0 && (channel >= RAVN_MAX_CHANNELS || channel >= static_cast<uint32_t>(info.channel_count)))
    st = PCI_ERR_INVALID_CHANNEL;
  h->node = &h->board->node;
  const board_node *n = h->node;
  // Widened to 64 bits before the multiplication, so a large channel number does not wrap at 32
  // bits and slip under the BAR size check below.
  const uint64_t pdo_offset = uint64_t{channel} * MAILBOX_CHANNEL_STRIDE + PDO_MODULE_OFFSET;
  if (st == 0 && n->bar_size[2] < pdo_offset + sizeof(pdo_module)) st = PCI_ERR_INVALID_CHANNEL;
  // All checks so far fall through to this one exit. Only the board is open at this point, so
  // closing it and deleting the handle undoes everything.
  if (st != 0) {
    free_handle(h);
    return st;
  }
  h->channel = channel;
  h->reinit_mode = PI_REINIT_MODE_AUTO;
  h->bar1 = static_cast<uint8_t *>(n->vBarPtr[1]);
  h->bar2 = static_cast<uint8_t *>(n->vBarPtr[2]);
  h->blk = h->bar2 + mailbox_block_offset(channel);
  h->pdo = reinterpret_cast<pdo_module *>(h->bar2 + pdo_offset);
  // The version is read from the card once and kept; the version check and the buffer setup both
  // use this normalised value.
  h->pdo_version = ravn::read_version_word(load(&h->pdo->version), kPdoVersionUnset);
  // Interrupt lines repeat per channel at a fixed stride: channel 0 uses RAVN_IRQ_PROCESS_DATA
  // itself, channel 1 the line one stride higher.
  h->pd_irq = RAVN_IRQ_PROCESS_DATA + RAVN_IRQ_CHANNEL_STRIDE * channel;
  h->dma_fd = n->fd;
  // The base is chosen so that host pointer minus base gives the card address: for bar2 + 0x1000
  // the result is 0xF000000 + 0x1000 = 0xF001000.
  h->dma_card_base = reinterpret_cast<uintptr_t>(h->bar2) - kCardAddressBase;
  h->dma_enabled = static_cast<uint8_t>(BoardCDMAIsEnable());
  // The check needs blk, pdo and pdo_version from above, and it runs before open_channel_parts so
  // that ring descriptors of a card with another mailbox version are not interpreted.
  if (!skip_version_check) st = EcatCheckPdoVersionMatch(h);
  if (st == 0) st = open_channel_parts(h);
  if (st != 0) {
    free_handle(h);
    return st;
  }
  *out = h;
  return 0;
}

int EcatOpen(ECAT_HANDLE *out, const char *selector, uint32_t channel) {
  return EcatOpenEx(out, selector, channel, 0);
}

int EcatClose(ECAT_HANDLE h) { return __EcatClose(h); }

int EcatCheckPdoVersionMatch(ECAT_HANDLE h) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Versions are matched exactly, not as a minimum: the mailbox must be 3, and the process-data
  // version one of the two listed. A newer card is refused just like an older one.
  const uint32_t mailbox = channel_mailbox_version(h);
  const bool pdo_ok =
      h->pdo_version == PDO_COMPATIBLE_VERSION_6 || h->pdo_version == PDO_COMPATIBLE_VERSION_3;
  if (mailbox == kChannelMailboxVersion && pdo_ok) return 0;
  bool card_newer;
  std::printf("[libpci_ravn] EcatOpen version error\r\n"
              "|  Module  | Device Firmware |     SDK    |\r\n"
              "| Mailbox  |   0x%08X    | 0x%08X |\r\n",
              mailbox, kChannelMailboxVersion);
  // The PDO row is printed only when the mailbox matches. Otherwise the mailbox number alone
  // decides the advice: a card at 2 against the library's 3 is told to update its firmware.
  if (mailbox == kChannelMailboxVersion) {
    std::printf("|   PDO    |   0x%08X    | 0x%08X |\r\n", h->pdo_version,
                PDO_COMPATIBLE_VERSION_6);
    card_newer = (load(&h->pdo->version) & MAILBOX_CHANNEL_VERSION_MASK) > PDO_COMPATIBLE_VERSION_6;
  } else {
    card_newer = mailbox > kChannelMailboxVersion;
  }
  std::printf("%s\r\n", card_newer ? "Please update SDK." : "Please update device's firmware");
  std::fflush(stdout);
  return PCI_ERR_VERSION_NOT_MATCH;
}

int EcatSetTimeout(ECAT_HANDLE h, uint32_t timeout_ms) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Takes effect from the next exchange, and the process-image buffers see it too through the
  // pointer they were given. Bus run and bus stop wait with their own constants. With 0 a query
  // posts its request, looks for the answer once and gives up.
  h->timeout_ms = timeout_ms;
  return 0;
}

int EcatGetInfo(ECAT_HANDLE h, BOARD_INFO *info) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  return BoardGetInfo(h->board, info);
}

int EcatGetBoardHandle(ECAT_HANDLE h, BOARD_HANDLE *board) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!board) return PCI_ECAT_INVALID_ARGUMENT;
  *board = h->board;
  return 0;
}

int EcatGetCurrentChannel(ECAT_HANDLE h, uint32_t *channel) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!channel) return PCI_ECAT_INVALID_ARGUMENT;
  *channel = h->channel;
  return 0;
}

// ---- bus run ---------------------------------------------------------------------------

int EcatBusRunEx(ECAT_HANDLE h, const char *eni_path, ECAT_PROGRESS progress, void *user) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!eni_path) return PCI_ECAT_CANNOT_OPEN_FILE;
  // uintmax_t sizes: a 32-bit off_t (mingw's stat) would wrap a huge file into range.
  // A path that exists but is no regular file goes on and fails where it is read.
  std::error_code ec;
  const std::filesystem::file_status kind = std::filesystem::status(eni_path, ec);
  if (ec || !std::filesystem::exists(kind)) return PCI_ECAT_CANNOT_OPEN_FILE;
  const uintmax_t eni_size =
      std::filesystem::is_regular_file(kind) ? std::filesystem::file_size(eni_path, ec) : 0;
  if (ec) return PCI_ECAT_CANNOT_OPEN_FILE;
  if (eni_size > ECAT_ENI_MAX_SIZE) return PCI_ERR_ENI_TOO_BIG;

  // One hold of the high lock from the download through the info block:
  // another process cannot swap the card's ENI in between.
  driver_lock_guard lock(h->mail.high.mutex);
  if (!lock.held()) return PCI_ECAT_GENERAL_ERROR;
  // The nolock variant is required here, since mailbox_query_ex would try to take the lock this
  // function already holds. The buffers are reset only after the download, so a failed download
  // leaves the process image untouched.
  int st = mailbox_file_download_nolock(&h->mail.high, eni_path, kEniCardName, nullptr, nullptr,
                                        h->timeout_ms);
  if (st != 0) return st;

  // Read once and used again after the run. If another process changes the global mode meanwhile,
  // the restore still matches the areas that were kept.
  const uint32_t mode = effective_reinit_mode(h);
  reset_buffers(h, mode);
  pi_shared_memory_init();
  BoardSetDeviceSystemTime(h->board, 0);
  ecat_bus_ctrl_work_cnt_bump(h);

  // The progress callback follows this exchange only, not the download before it. It moves with
  // elapsed time and ends at 1.0 even on failure, so the return value has to tell success.
  st = mailbox_query_nolock_ex(&h->mail.high, MAIL_CMD_BUS_RUN, nullptr, 0, nullptr, nullptr,
                               kBusRunTimeoutMs, progress, user);
  // Still under the lock: the info block describes the ENI the card runs,
  // not one another run of this channel downloaded meanwhile.
  if (st == 0) st = fill_pi_info(h, eni_path);
  if (st != 0) {
    // The fill may have stopped halfway. The wiped block is handed to the buffers as well, so
    // neither shared memory nor this handle goes on describing a half-read image.
    std::memset(h->piinfo, 0, sizeof *h->piinfo);
    __EcatPIBuffResetCompleteInfo(&h->pi, h->piinfo);
    return st;
  }
  lock.release();
  // The bus runs and the info block is good; a failed restore of the kept
  // outputs is still reported.
  if (mode == PI_REINIT_MODE_EXCEPT_ASYNC) return EcatPIASyncUpdateData(h, FAST_OUTPUT);
  if (mode == PI_REINIT_MODE_EXCEPT_SYNC) return EcatPIOutputQueuePush(h, 1, 100);
  return 0;
}

int EcatBusRun(ECAT_HANDLE h, const char *eni_path) {
  return EcatBusRunEx(h, eni_path, __EcatBusRun_Progress, nullptr);
}

// ---- stop and reset -------------------------------------------------------------------------

int EcatBusStop(ECAT_HANDLE h) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  int st = 0;
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    // The stop is tried first and a channel reset is used only when it fails. A card too old for
    // the reset word gets one attempt, and its error is returned as it is. After three failures
    // the last error is returned, with a reset requested after each.
    st = __EcatRunOnceBusStop(h);
    if (st == 0) return 0;
    if (channel_mailbox_version(h) < kResetWordVersion) return st;
    request_channel_reset(h);
    std::this_thread::sleep_for(kResetPause);
    std::printf("EcatBusStop retry\r\n");
    std::fflush(stdout);
  }
  return st;
}

int EcatReset(ECAT_HANDLE h) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // The board's IO module is reset once, ahead of the loop, and thus also on a card whose channel
  // version then yields PCI_ERR_API_NOT_SUPPORT.
  __BoardIOModuleReset(h->board);
  int st = 0;
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (channel_mailbox_version(h) < kResetWordVersion) return PCI_ERR_API_NOT_SUPPORT;
    // Here the reset comes before the stop, the reverse of EcatBusStop. The pause sits between
    // them, and an accepted stop is the sign that the channel answers again.
    request_channel_reset(h);
    std::this_thread::sleep_for(kResetPause);
    st = __EcatRunOnceBusStop(h);
    if (st == 0) break;
    std::printf("EcatReset retry\r\n");
    std::fflush(stdout);
  }
  return st;
}

// ---- re-init modes -------------------------------------------------------------------------

int EcatPIReinitModeSet(ECAT_HANDLE h, uint32_t mode) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Stored without a range check; effective_reinit_mode reads it at the next bus run, where an
  // unknown value resets every area.
  h->reinit_mode = mode;
  return 0;
}

int EcatPIReinitModeGet(ECAT_HANDLE h, uint32_t *mode) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!mode) return PCI_ECAT_INVALID_POINTER;
  *mode = h->reinit_mode;
  return 0;
}

int EcatPIReinitModeSetGlobal(ECAT_HANDLE h, uint32_t mode) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Lives in shared memory, so it reaches other handles on this channel, but only those whose own
  // mode is AUTO. The upper half is dropped: 0x12345 is stored as 0x2345.
  std::atomic_ref<uint32_t>(h->ctl->reinit_mode_global).store(mode & 0xFFFF, std::memory_order_release);
  return 0;
}

int EcatPIReinitModeGetGlobal(ECAT_HANDLE h, uint32_t *mode) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!mode) return PCI_ECAT_INVALID_POINTER;
  *mode = std::atomic_ref<uint32_t>(h->ctl->reinit_mode_global).load(std::memory_order_acquire);
  return 0;
}

// ---- bus queries ------------------------------------------------------------------------------

int EcatBusStatus(ECAT_HANDLE h, uint32_t *status) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!status) return PCI_ECAT_INVALID_ARGUMENT;
  return query_high(h, MAIL_CMD_BUS_STATUS, nullptr, 0, status, sizeof *status);
}

int EcatGetFirstLinkDownPortStatus(ECAT_HANDLE h, uint32_t *status) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!status) return PCI_ECAT_INVALID_ARGUMENT;
  return query_high(h, MAIL_CMD_FIRST_LINK_DOWN_PORT, nullptr, 0, status, sizeof *status);
}

// A null handle, a time-out and a card error all give 0, so 0 means "not known to be running"
// rather than "stopped".
int EcatBusIsRunning(ECAT_HANDLE h) {
  if (!h) return 0;
  uint32_t running = 0;
  if (query_high(h, MAIL_CMD_BUS_IS_RUNNING, nullptr, 0, &running, sizeof running) != 0) return 0;
  return running != 0 ? 1 : 0;
}

// ---- ENI information ----------------------------------------------------------------------------

// The area functions address the logical image when a direction is mapped.
static void logical_sizes(const ecat_handle *h, uint32_t *output, uint32_t *input) {
  // Each direction is decided separately: if only the output is mapped, its size is replaced and
  // the input keeps the size the card reported.
  if (h->piinfo->output.laddr.mapping) *output = h->piinfo->output.laddr.byte_size;
  if (h->piinfo->input.laddr.mapping) *input = h->piinfo->input.laddr.byte_size;
}

int EcatGetEniInfo(ECAT_HANDLE h, ECAT_ENI_INFO *info) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!info) return PCI_ECAT_INVALID_ARGUMENT;
  // Cleared because a short answer is accepted here, unlike in query_exact: fields the card did
  // not send read as zero.
  std::memset(info, 0, sizeof *info);
  uint32_t got = sizeof *info;
  const int st = mailbox_query_ex(&h->mail.high, MAIL_CMD_ENI_INFO, nullptr, 0, info, &got,
                                  h->timeout_ms, nullptr, nullptr);
  if (st != 0) return st;
  logical_sizes(h, &info->PIOutputByteSize, &info->PIInputByteSize);
  return 0;
}

int EcatGetEniInfoEx(ECAT_HANDLE h, ECAT_ENI_INFO_EX *info, uint32_t capacity) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  if (!info) return PCI_ECAT_INVALID_ARGUMENT;
  // The capacity is used twice: sent to the card as the request, and given to the mailbox as the
  // largest answer it may copy.
  uint32_t got = capacity;
  const int st = mailbox_query_ex(&h->mail.high, MAIL_CMD_ENI_INFO_EX, &capacity, sizeof capacity,
                                  info, &got, h->timeout_ms, nullptr, nullptr);
  if (st != 0) return st;
  // The sizes are replaced only when enough of the record has arrived; a shorter answer keeps what
  // the card sent.
  if (got >= 16) logical_sizes(h, &info->PIOutputByteSize, &info->PIInputByteSize);
  // The card's crc field need not end in a NUL; the caller gets a terminated text
  // within the part of the record it gave room for.
  const size_t end = std::min<size_t>(capacity, sizeof *info);
  if (end > offsetof(ECAT_ENI_INFO_EX, crc)) {
    auto *bytes = reinterpret_cast<char *>(info);
    // Clears the part the card did not fill. A capacity above the record's size is cut to the
    // record, and one that ends before crc skips this step altogether.
    if (got < end) std::memset(bytes + got, 0, end - got);
    bytes[end - 1] = '\0';
  }
  return 0;
}

int __GetEniFileCRC(const char *eni_path, char *buffer, uint32_t capacity) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(eni_path ? std::fopen(eni_path, "rb") : nullptr,
                                           std::fclose);
  if (!f) {
    std::printf("file isn't exist.\r\n");
    return -1;
  }
  auto fail = [](const char *why) {
    if (why) std::printf("%s\r\n", why);
    std::printf("can't found the head string(2)\r\n");
    std::fflush(stdout);
    return -1;
  };
  // The caller's buffer is written only on success; each failure leaves it as it was and returns
  // -1.
  if (!buffer || capacity == 0) return fail(nullptr);
  static constexpr std::string_view head = "<CRC>", tail = "</CRC>";
  // A streaming search: tags that straddle two reads are found like any other.
  std::string pending, text;
  std::vector<char> block(size_t{capacity} + 21);
  bool inside = false;
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), f.get());
    if (n == 0) break;
    pending.append(block.data(), n);
    if (!inside) {
      const size_t at = pending.find(head);
      if (at == std::string::npos) {
        // Keeps the last 4 characters, one less than the tag's length, in case they begin a tag.
        // With "xx<CR" read, "x<CR" stays, and a following "C>" completes the tag.
        pending.erase(0, pending.size() - std::min(pending.size(), head.size() - 1));
        continue;
      }
      inside = true;
      pending.erase(0, at + head.size());
    }
    // Without the closing tag the last 5 characters are held back. "1A2B</CR" yields "1A2" and
    // keeps "B</CR"; once "C>" arrives the tag is found at position 1 and "B" completes the text
    // "1A2B".
    const size_t end = pending.find(tail);
    const size_t take = end != std::string::npos
                            ? end
                            : pending.size() - std::min(pending.size(), tail.size() - 1);
    text.append(pending, 0, take);
    pending.erase(0, take);
    // The text must fit with its terminator.
    if (text.size() >= capacity) return fail("buffSize is smaller than target string.");
    if (end == std::string::npos) continue;
    // Zeroing the whole buffer also provides the terminator, since the text was checked to be
    // shorter than capacity.
    std::memset(buffer, 0, capacity);
    std::memcpy(buffer, text.data(), text.size());
    return 0;
  }
  return fail(inside ? "can't found the end string in read buff."
                     : "buffSize is smaller than head string.");
}

int EcatCheckRunningEni(ECAT_HANDLE h, const char *eni_path) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  ECAT_ENI_INFO_EX card{};
  if (const int st = EcatGetEniInfoEx(h, &card, sizeof card)) return st;
  char file[sizeof card.crc] = {};
  if (const int st = __GetEniFileCRC(eni_path, file, sizeof file)) return st;
  // A plain text comparison up to the first NUL or 64 characters, so a difference in case or
  // spacing counts as a mismatch. A file without a usable CRC has already returned -1, not
  // PCI_ERR_ENI_MISMATCH.
  return std::strncmp(card.crc, file, 64) == 0 ? 0 : PCI_ERR_ENI_MISMATCH;
}

// ---- card console and test switch --------------------------------------------------------------

int EcatRunCommand(ECAT_HANDLE h, const void *request, uint32_t length, void *answer,
                   uint32_t *answer_length) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  // Goes through the low mailbox, which has its own ring pair and lock, so it does not wait for a
  // bus run holding the high lock. answer_length must hold the capacity on entry and returns the
  // length.
  return mailbox_query_ex(&h->mail.low, MAIL_CMD_RUN_COMMAND, request, length, answer,
                          answer_length, h->timeout_ms, nullptr, nullptr);
}

int ECAT_TIMEOUT_TRIGGER(ECAT_HANDLE h, uint32_t value) {
  if (!h) return PCI_ERR_INVALID_HANDLE;
  return mailbox_query_ex(&h->mail.high,
                          value ? MAIL_CMD_TIMEOUT_TRIGGER_ON : MAIL_CMD_TIMEOUT_TRIGGER_OFF,
                          &value, sizeof value, nullptr, nullptr, h->timeout_ms, nullptr, nullptr);
}

// ---- for the host tools -------------------------------------------------------------------------

int __EcatGetDevHandle(ECAT_HANDLE h) { return h ? h->node->fd : 0; }
// A null handle gives -1 because 0 is a valid board number.
int __EcatGetBoardNumber(ECAT_HANDLE h) { return h ? h->node->board_no : -1; }
void *__EcatGetPiInfo(ECAT_HANDLE h) { return h ? h->piinfo : nullptr; }
void *__EcatGetConfigPtr(ECAT_HANDLE h) { return h ? h->bar2 : nullptr; }
void *__EcatGetMailBoxPtr(ECAT_HANDLE h) { return h ? h->blk : nullptr; }
uint32_t __EcatBusCtrlWorkCntGet(ECAT_HANDLE h) {
  if (!h) return 0;
  return std::atomic_ref<uint32_t>(h->ctl->bus_ctrl_work_cnt).load(std::memory_order_acquire);
}

}  // extern "C"
