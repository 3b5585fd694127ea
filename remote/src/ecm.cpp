// The "ecm" back-end: the MIVO_ operations on one channel of a card in this
// machine, through the host library's public API. Host statuses move into a
// range of their own once, on the way out (map_result).
#include "ecm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "mivo_vt.h"
#include "ravn/api_board.h"
#include "ravn/api_ecat.h"
#include "ravn/api_pi.h"
#include "ravn/api_services.h"
#include "ravn/api_status.h"

namespace {

// These three codes already have the form callers see, so they are returned without map_result. A
// second shift would change the next one, 10032770, into 20032770.
constexpr int32_t kNoChannel = 20000059;
constexpr int32_t kNoSizePointer = 10032770;  // the host's null-pointer code, mapped
constexpr int32_t kBoardNotListed = 10080017;
// Returned as a bare 1. A host status of 1 leaves as 10000001, so the two cannot be confused.
constexpr int32_t kFormatError = 1;
// Compared with the raw status of EcatOpen, before any mapping.
constexpr int kVersionMismatch = 80012;

constexpr uint32_t kBoardInfoSize = 160;
constexpr uint32_t kHostInfoSize = 32;
constexpr size_t kIdentitySize = 152;
// The model text takes identity bytes 80 to 143 and the variant bytes 144 to 151, that is 64 and 8
// bytes.
constexpr size_t kIdentityModel = 80;
constexpr size_t kIdentityVariant = 144;
// Counts the bytes strictly between the two tags: 135 pass, 136 are refused.
constexpr size_t kSupportListMax = 135;
constexpr uint32_t kFirmwareMsgMax = 64;
constexpr uint8_t kStateOp = 8;
constexpr uint8_t kStateInit = 1;
// Combined by OR into the host error word beside the diagnostic bits, so a reader has to test this
// bit separately and not compare the whole word.
constexpr uint32_t kPiDisabled = 0x80000000u;
constexpr uint64_t kLinkWindowNs = 2000000000ull;

constexpr char kConfigJsonName[] = "config.json";
// Holds two integer conversions, and _init_ram_disk must supply exactly two int arguments. A
// literal percent sign added here would have to be doubled.
constexpr char config_json_format[] =
    "{\n    \"cycle_time\": {\n        \"min\" : 125,\n        \"max\" : 100000\n    },\n"
    "    \"slave_count\": {\n        \"max\" : 512\n    },\n    \"support_multi_frames\":%d,\n"
    "    \"support_s2s\":%d,\n    \"eni_pdo_length\": {\n        \"max\" : 4095\n    },\n"
    "    \"eni_file_size\": {\n        \"max\" : 20971520\n    }\n}\n";

// Every text of this back-end reaches standard output through here; texts
// from callers, files or the card are arguments, never the format.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  // Flushed on each call, so that a text is not left in the stdio buffer if the process ends
  // abruptly or output goes to a pipe.
  std::fflush(stdout);
}
void say_line(const char *text) { say("%s\n", text); }

// Status 80017 becomes 10080017, while zero, negative values and values from 20000000 up pass
// unchanged. The mapping must run once per status: 5 gives 10000005, and a second pass would give
// 20000005.
int32_t map_result(int x) {
  return x >= 1 && x <= 19999999 ? x + 10000000 : x;
}

uint64_t steady_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
// One clock serves all handles of the process. ecm_open and ecm_link_get_status must read the same
// one, because their times are subtracted from each other.
uint64_t (*clock_ns)() = steady_ns;

// State kept per open handle. ecm_open creates it and hangs it on the handle's data pointer, and
// ecm_close deletes it. The channel handle is not in here but in the handle's native field.
struct MIVO_ECAT_DATA {
  BOARD_HANDLE board = nullptr;
  uint8_t identity[kIdentitySize] = {};
  std::map<std::string, std::string> ram_disk;
  uint32_t heartbeat = 0;
  uint32_t channel = 0;
  uint64_t heartbeat_time = 0;  // clock_ns at the last change

  // The finished text is far shorter than the buffer, so n is its full length and no cut occurs.
  // The string and the map entry can throw std::bad_alloc, which ecm_open catches.
  void _init_ram_disk() {
    char text[10240];
    const int n = std::snprintf(text, sizeof text, config_json_format, 1, 1);
    ram_disk[kConfigJsonName] = std::string(text, static_cast<size_t>(n));
  }
  // The identity texts end inside their own fields, whatever the card sent.
  std::string_view model() const {
    const char *p = reinterpret_cast<const char *>(identity + kIdentityModel);
    // The view points into identity and may have no NUL behind it when the field is full, so it
    // must be used by length and not outlive this object.
    return {p, strnlen(p, kIdentityVariant - kIdentityModel)};
  }
  std::string_view variant() const {
    const char *p = reinterpret_cast<const char *>(identity + kIdentityVariant);
    return {p, strnlen(p, kIdentitySize - kIdentityVariant)};
  }
};

// Null when EcatOpen reported the version mismatch at open. Operations that need a channel
// therefore test this result first and answer kNoChannel.
ECAT_HANDLE channel_of(__MIVO_IMPL *h) { return reinterpret_cast<ECAT_HANDLE>(h->native); }
MIVO_ECAT_DATA &data_of(__MIVO_IMPL *h) { return *static_cast<MIVO_ECAT_DATA *>(h->data); }

// Copies a text of at most `from` bytes into a field of `size`, cut so that
// a NUL ends it.
void put_text(uint8_t *field, size_t size, const char *text, size_t from) {
  // A text of 40 bytes going into a field of 32 keeps 31 bytes and gets its NUL at index 31. The
  // size must be at least 1, since size - 1 would wrap at zero.
  const size_t n = std::min(strnlen(text, from), size - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}
// Copies bytes instead of storing through a cast pointer, so the offset needs no alignment.
// Callers name T explicitly, because the type alone decides how many bytes are written.
template <typename T>
void put_word(uint8_t *record, size_t at, T value) {
  std::memcpy(record + at, &value, sizeof value);
}

// ---- open and close -------------------------------------------------------------------

int32_t create_handle(const char *text, uint32_t flags, ECAT_HANDLE *channel, BOARD_HANDLE *board) {
  long alias = 0;
  uint32_t channel_no = 0;
  // In this form the flags carry both numbers in decimal and the rest of the text is ignored.
  // Flags 23 mean alias 2 and channel 3; digits above the tens are dropped, so 123 means the same.
  if (std::strncmp(text, "port", 4) == 0) {
    alias = (flags % 100) / 10;
    channel_no = flags % 10;
  } else {
    constexpr std::string_view prefix = "alias(";
    char *end = nullptr;
    const char *number = text + prefix.size();
    const bool prefixed = std::strncmp(text, prefix.data(), prefix.size()) == 0;
    if (prefixed) {
      // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
      // otherwise reject a good number.
      errno = 0;
      alias = std::strtol(number, &end, 10);
    }
    // Without the prefix the test stops at its first term, so end and errno count only after
    // strtol has run. The explicit 32-bit bounds matter where long has 64 bits.
    if (!prefixed || end == number || errno == ERANGE || alias < INT32_MIN || alias > INT32_MAX) {
      say("BoardMsg not support:%s\r\n", text);
      say("EcatOpen failed.(%d)\r\n", MIVO_E_INVALID_ARG);
      return MIVO_E_INVALID_ARG;
    }
    // Here the flags are the channel number as a whole: "alias(7)" with flags 1 selects "AL7",
    // channel 1.
    channel_no = flags;
  }
  char selector[32];
  // The longest result is "AL-2147483648", 13 characters, which the range check above guarantees
  // to fit.
  std::snprintf(selector, sizeof selector, "AL%ld", alias);

  *channel = nullptr;
  *board = nullptr;
  int r = EcatOpen(channel, selector, channel_no);
  // This status does not end the open. The channel is nulled and the board is still opened, which
  // gives a handle on which board information and ecm_load_firmware work, since they use the board
  // handle. Any other nonzero status returns at once.
  if (r == kVersionMismatch) {
    say_line(" Current Device Firmware Version is too low and its functionality is limited. "
             "Please Determine if the firmware and SDK versions match!\r");
    *channel = nullptr;
  } else if (r != 0) {
    say("EcatOpen failed.(%d)\r\n", r);
    return r;
  }
  r = BoardOpen(board, selector);
  // The channel opened just before must be closed here, because the caller gets two null handles
  // on failure and has nothing left to release.
  if (r != 0) {
    say("BoardOpen failed.(%d)\r\n", r);
    if (*channel)
      EcatClose(*channel);
    *channel = nullptr;
    *board = nullptr;
    return r;
  }
  return 0;
}

int32_t ecm_lib_init() { return 0; }

int32_t ecm_open(const char *text, uint32_t flags, __MIVO_IMPL **handle) {
  ECAT_HANDLE channel = nullptr;
  BOARD_HANDLE board = nullptr;
  const int32_t r = create_handle(text, flags, &channel, &board);
  if (r != 0)
    return map_result(r);
  // Runs for failures after both opens have succeeded. It closes the host handles only; the two
  // unique_ptr objects below free their own memory when the function returns.
  auto give_up = [&] {
    if (channel)
      EcatClose(channel);
    BoardClose(board);
    return MIVO_E_NO_MEMORY;
  };
  // The nothrow form turns a failed allocation into a null that is tested below, so that give_up
  // can close the host handles.
  std::unique_ptr<MIVO_ECAT_DATA> data(new (std::nothrow) MIVO_ECAT_DATA);
  std::unique_ptr<__MIVO_IMPL> impl(new (std::nothrow) __MIVO_IMPL);
  if (!data || !impl)
    return give_up();

  // Without a channel the number stays 0, and the heartbeat queries use that.
  if (channel)
    EcatGetCurrentChannel(channel, &data->channel);
  data->board = board;
  // Takes the starting count and time for ecm_link_get_status. With an unchanged count, a query
  // within two seconds of the open therefore still reports a link.
  BoardHeardCnt(board, data->channel, &data->heartbeat);
  data->heartbeat_time = clock_ns();
  // Zeroed first: a failed read leaves no stale bytes for the firmware check.
  std::memset(data->identity, 0, sizeof data->identity);
  // The identity is read once per handle. ecm_load_firmware compares against this stored copy and
  // does not ask the card again.
  BoardReadCrpInfo(board, data->identity, sizeof data->identity);
  try {
    data->_init_ram_disk();
  } catch (const std::bad_alloc &) {
    return give_up();
  }
  impl->vt = &__MIVO_ProtocolEcmVt;
  impl->native = reinterpret_cast<uint64_t>(channel);
  // Ownership moves to the handle only after the last step that can throw. Releasing earlier would
  // leak the data if the RAM disk could not be built.
  impl->data = data.release();
  *handle = impl.release();
  return 0;
}

int32_t ecm_close(__MIVO_IMPL *h) {
  MIVO_ECAT_DATA *data = &data_of(h);
  const ECAT_HANDLE channel = channel_of(h);
  // The status is only kept for the return. Board and memory are released whatever it is, also
  // when kNoChannel is returned, so the handle must not be used again after this call, even if it
  // reports an error.
  const int32_t r = channel ? map_result(EcatClose(channel)) : kNoChannel;
  if (data->board)
    BoardClose(data->board);
  delete data;
  delete h;
  return r;
}

int32_t ecm_protocol_type(__MIVO_IMPL *, uint32_t *type) {
  *type = 1;
  return 0;
}

// ---- board information -----------------------------------------------------------------

int32_t ecm_board_get_info(__MIVO_IMPL *h, void *buffer, uint32_t size) {
  // The caller must offer the full 160 bytes although fewer are written. The record is built
  // locally and copied at the end, so a failure of BoardGetInfo leaves the buffer untouched.
  if (size < kBoardInfoSize)
    return MIVO_E_INVALID_ARG;
  MIVO_ECAT_DATA &data = data_of(h);
  BOARD_INFO board{};
  const int st = BoardGetInfo(data.board, &board);
  if (st != 0)
    return map_result(st);
  DRIVER_INFO driver{};
  // The status is not looked at. The structure was zeroed first, so a call that fills nothing in
  // yields an empty version text.
  DriverGetInfo(&driver);

  uint8_t record[kBoardInfoSize] = {};
  int32_t result = 0;
  put_text(record, 32, board.name, sizeof board.name);
  put_word<uint32_t>(record, 32, 8171);
  put_word<uint32_t>(record, 36, 29664);
  put_text(record + 40, 32, driver.api_version, sizeof driver.api_version);

  char serial[32];
  put_text(reinterpret_cast<uint8_t *>(serial), sizeof serial, board.serial, sizeof board.serial);
  // This one serial text is replaced by "NoU" and the card's eight id bytes as 16 hex digits, 19
  // characters in all. The bytes are read as one host-order number: 01 to 08 on a little-endian
  // machine print as NoU0807060504030201.
  if (std::strcmp(serial, "No123456") == 0) {
    uint8_t id[8] = {};
    const int dna = BoardGetDnaId(data.board, id);
    if (dna == 0) {
      uint64_t v = 0;
      std::memcpy(&v, id, sizeof v);
      std::snprintf(serial, sizeof serial, "NoU%08X%08X", static_cast<unsigned>(v >> 32),
                    static_cast<unsigned>(v & 0xFFFFFFFFu));
    } else {
      // The failure does not stop the function. The record is still completed with the original
      // serial and copied out, so a nonzero result here comes with a filled buffer.
      say("[%s:%d]:BoardGetDnaId timeout.\r\n", "__ECAT_BoardGetInfo", __LINE__);
      result = map_result(dna);
    }
  }
  put_text(record + 72, 32, serial, sizeof serial);

  // The version may fill its field without a NUL, hence the bounded length.
  std::string firmware(board.version, strnlen(board.version, sizeof board.version));
  if (const ECAT_HANDLE channel = channel_of(h)) {
    char build[kFirmwareMsgMax + 1] = {};
    // The build text is cut to what the field holds beside the version, so
    // the closing bracket stays.
    const size_t room = firmware.size() + 2 < 31 ? 31 - firmware.size() - 2 : 0;
    // The field holds 31 characters and a NUL. A version of 7 characters leaves 31 - 7 - 2 = 22
    // for the build text; from 29 characters on there is no room and the version stands alone. It
    // also stands alone when the host call fails. The extra zero byte in build ends a text of full
    // length.
    if (room > 0 && EcatGetFirmwareCompileMsg(channel, build, kFirmwareMsgMax) == 0)
      firmware += "[" + std::string(build, std::min(strnlen(build, kFirmwareMsgMax), room)) + "]";
  }
  put_text(record + 104, 32, firmware.c_str(), firmware.size());
  put_word<int32_t>(record, 136, board.alias);
  put_word<int32_t>(record, 140, board.channel_count);
  std::memcpy(buffer, record, 144);  // 144-159 stay as the caller had them
  return result;
}

// ---- bus -------------------------------------------------------------------------------

struct progress_context {
  // Carries the caller's callback and context through the single user pointer that the host hands
  // to bus_run_progress.
  MIVO_PROGRESS_CB callback;
  void *context;
};

// Turns the host's fraction into steps of 100, cutting decimals: 0.5 gives 50. The fourth argument
// stays 0 here; only the closing call in ecm_init passes 1 there.
void bus_run_progress(void *user, float fraction) {
  const auto *p = static_cast<const progress_context *>(user);
  if (p->callback)
    p->callback(p->context, static_cast<uint32_t>(fraction * 100), 100, 0, 0);
}

int32_t ecm_init(__MIVO_IMPL *h, const char *path, MIVO_PROGRESS_CB callback, void *context) {
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  // Lives on this stack frame, so it is valid only until EcatBusRunEx returns.
  progress_context p{callback, context};
  const int32_t r = map_result(EcatBusRunEx(channel, path, bus_run_progress, &p));
  // Sent after failure as well, again as 100 of 100. A caller must take the outcome from the last
  // argument and not from the progress. A handle without a channel returns earlier and gets no
  // callback.
  if (callback)
    callback(context, 100, 100, 1, r);
  return r;
}

int32_t ecm_uninit(__MIVO_IMPL *h) {
  const ECAT_HANDLE channel = channel_of(h);
  return channel ? map_result(EcatBusStop(channel)) : kNoChannel;
}

// ---- firmware ---------------------------------------------------------------------------

int32_t ecm_load_firmware(__MIVO_IMPL *h, const char *path, MIVO_PROGRESS_CB callback,
                          void *context) {
  mivo_buffer buffer;
  uint64_t length = 0;
  // The loader's code is passed on unmapped, and no callback is made on this or any later refusal.
  if (const int32_t loaded = mivo_load_whole_file(path, &buffer, &length); loaded != 0)
    return loaded;

  constexpr std::string_view open_tag = "<board_support_list>";
  constexpr std::string_view close_tag = "</board_support_list>";
  // A view by length, so the file needs no closing NUL. This view and the list cut from it are
  // valid only while buffer lives.
  const std::string_view file(buffer.get(), length);
  const size_t open = file.find(open_tag);
  const size_t from = open == std::string_view::npos ? open : open + open_tag.size();
  // The closing tag is searched only behind the opening one. A missing opening tag makes from
  // equal to npos, which is not below the file size, so close becomes npos too and the check below
  // covers both tags.
  const size_t close = from < file.size() ? file.find(close_tag, from) : std::string_view::npos;
  // A list longer than the firmware format allows is refused like a
  // malformed one, before anything is copied or sent.
  if (file.empty() || close == std::string_view::npos || close - from > kSupportListMax) {
    say("%s format err.\r\n", path);
    return kFormatError;
  }
  const std::string_view list = file.substr(from, close - from);
  say("%s support:%.*s\r\n", path, static_cast<int>(list.size()), list.data());

  const MIVO_ECAT_DATA &data = data_of(h);
  // Built as model, dot, variant. Entries in the file must match this text exactly, including case
  // and spaces.
  const std::string key = std::string(data.model()) + "." + std::string(data.variant());
  say("board info:%s\r\n", key.c_str());

  bool listed = false;
  // Walks the entries between the bars. For "A.1|B.2" it compares "A.1" with at = 0, then "B.2"
  // with at = 4, and stops at 8, past the length of 7. find returns npos for the last entry, and
  // std::min turns that into the end of the list. Whole entries are compared, so a key that is
  // only part of an entry does not match.
  for (size_t at = 0; at <= list.size() && !listed;) {
    const size_t bar = std::min(list.find('|', at), list.size());
    listed = list.substr(at, bar - at) == key;
    at = bar + 1;
  }
  if (!listed) {
    say_line("firmware not support.\r");
    return kBoardNotListed;
  }
  say_line("firmware support.\r");
  // The host receives the path, not the loaded bytes; the buffer served for the support list and
  // the length below.
  const int32_t r = map_result(BoardUpdate(data.board, path));
  // The only progress call of this operation, made after the update whether it succeeded or not.
  // Both counts are the file length in 32 bits.
  if (callback)
    callback(context, static_cast<uint32_t>(length), static_cast<uint32_t>(length), 1, r);
  return r;
}

// ---- states -----------------------------------------------------------------------------

void fold_state(uint8_t state, uint32_t *flags, uint32_t *error) {
  // Only the low four bits select the case. With flags 0xF0, state 8 gives 0xF3, state 4 gives
  // 0xF2 and state 0 leaves 0xF0. The bits above the lowest two stay as the caller had them, so
  // the caller must have set them to something meaningful.
  state &= 0x0F;
  if (state == kStateOp)
    *flags |= 3u;
  else if (state == 0)
    *flags &= ~3u;
  else
    *flags = (*flags | 2u) & ~1u;
  // The AL status code is not read: the masked state byte cannot show its bit.
  *error = 0;
}

// Fills the host status; *filled is false when the enable query failed.
int32_t host_status(ECAT_HANDLE channel, MIVO_HOST_STATUS *status, bool *filled) {
  uint32_t enabled = 0;
  const int en = EcatPIEnableGet(channel, &enabled);
  *filled = en == 0;
  // Returns before status is touched, so the caller's old contents remain.
  if (en != 0)
    return map_result(en);
  uint8_t state = 0;
  const int ms = EcatGetMasterState(channel, &state);
  // Ready needs all three: the state was read, it is operational, and the process image is
  // enabled.
  status->ready = ms == 0 && state == kStateOp && enabled ? 1 : 0;
  // Cleared first because the result of the next call is not checked; if that call writes nothing,
  // the error word is 0 and not a leftover.
  status->error = 0;
  EcatGetSlaveDiagnosticStates(channel, &status->error, 0, nullptr, nullptr, nullptr);
  if (!enabled)
    status->error |= kPiDisabled;
  // The status is already filled when this code is returned, with ready at 0 if the state could
  // not be read.
  return map_result(ms);
}

int32_t ecm_host_get_status(__MIVO_IMPL *h, MIVO_HOST_STATUS *status) {
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  bool filled = false;
  return host_status(channel, status, &filled);
}

int32_t ecm_diagnose(__MIVO_IMPL *h, MIVO_HOST_STATUS *status, MIVO_SLAVE_DIAGNOSE *slaves,
                     uint32_t *count) {
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  bool filled = false;
  int32_t r = host_status(channel, status, &filled);
  if (r != 0)
    return r;
  uint16_t n = 0;
  if (const int st = EcatGetSlaveCount(channel, &n); st != 0)
    return map_result(st);
  // On entry *count is the capacity of slaves, on return the number of records meant. With 5
  // slaves and room for 3, three are written and the count stays 3; with 2 slaves and room for 8
  // it becomes 2.
  uint32_t report = n;
  if (n > *count)
    report = *count;
  else
    *count = n;
  for (uint32_t i = 0; i < report; ++i) {
    uint16_t address = 0;
    // A failure inside the loop returns at once. Records before this one are filled and *count is
    // already set, so the count is meaningful only with result 0.
    if (const int st = EcatGetSlaveFixAddr(channel, static_cast<uint16_t>(i), &address); st != 0)
      return map_result(st);
    slaves[i].fixed_address = address;
    uint8_t state = 0;
    const int st = EcatGetSlaveState(channel, static_cast<uint16_t>(i), &state);
    // Folded before the status is tested. If the read failed and left state at 0, this record has
    // its lowest two bits cleared when the error is returned.
    fold_state(state, &slaves[i].state, &slaves[i].error);
    if (st != 0)
      return map_result(st);
  }
  return 0;
}

int32_t ecm_slave_get_status(__MIVO_IMPL *h, uint32_t slave, MIVO_SLAVE_STATUS *status) {
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  // Starts at 0 because the value is folded even when the read fails; the caller then gets both
  // low bits clear together with the error code.
  uint8_t state = 0;
  const int st = EcatGetSlaveState(channel, static_cast<uint16_t>(slave), &state);
  fold_state(state, &status->state, &status->error);
  return map_result(st);
}

int32_t ecm_host_set_status(__MIVO_IMPL *h, uint32_t ready) {
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  // Switching the process image is tried first. Only if the host refuses is a master state
  // requested instead, operational for ready and init otherwise, and then the result of that
  // request alone is returned.
  if (EcatPIEnableSet(channel, ready != 0) == 0)
    return 0;
  return map_result(EcatRequestMasterState(channel, ready ? kStateOp : kStateInit));
}

int32_t ecm_link_get_status(__MIVO_IMPL *h, MIVO_LINK_STATUS *status) {
  MIVO_ECAT_DATA &data = data_of(h);
  uint32_t beat = 0;
  uint32_t link = 0;
  // Works through the board handle, so it needs no channel. A failed query is not returned as an
  // error: it shows as link 0 with result 0.
  if (BoardHeardCnt(data.board, data.channel, &beat) == 0) {
    const uint64_t now = clock_ns();
    if (beat != data.heartbeat) {
      // Any difference counts as life, so a counter that wraps to a smaller value is handled. The
      // stored time is that of the query that noticed the change, not of the beat itself.
      data.heartbeat = beat;
      data.heartbeat_time = now;
      link = 1;
    } else {
      // With the last change seen at 10.0 s and the count unchanged, a query at 12.0 s still gives
      // 1 and one at 12.1 s gives 0.
      link = now - data.heartbeat_time <= kLinkWindowNs ? 1 : 0;
    }
  }
  status->link = link;
  status->reserved = 0;
  return 0;
}

int32_t ecm_host_get_info(__MIVO_IMPL *h, void *buffer, uint32_t size) {
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  if (size < kHostInfoSize)
    return MIVO_E_INVALID_ARG;
  // Only the first 16 bytes are filled below; the rest stay zero. If one of the host queries
  // fails, the caller is left with a zeroed record.
  std::memset(buffer, 0, kHostInfoSize);
  ECAT_ENI_INFO eni{};
  if (const int st = EcatGetEniInfo(channel, &eni); st != 0)
    return map_result(st);
  uint16_t slaves = 0;
  if (const int st = EcatGetSlaveCount(channel, &slaves); st != 0)
    return map_result(st);
  auto *record = static_cast<uint8_t *>(buffer);
  put_word<uint32_t>(record, 0, eni.MainCycle);
  put_word<uint32_t>(record, 4, slaves);
  // The ENI record holds the output size first; this record the input first.
  put_word<uint32_t>(record, 8, eni.PIInputByteSize);
  put_word<uint32_t>(record, 12, eni.PIOutputByteSize);
  return 0;
}

int32_t ecm_slave_get_info(__MIVO_IMPL *h, uint32_t slave, uint32_t, void *buffer, uint32_t size) {
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  // A short buffer gets a different code here than in ecm_host_get_info, which answers
  // MIVO_E_INVALID_ARG.
  if (size < sizeof(ECAT_SLAVE_INFO))
    return MIVO_E_NOT_SUPPORTED;
  // The host fills a local copy, so the caller's buffer changes only on success.
  ECAT_SLAVE_INFO info{};
  const int st = EcatGetSlaveInfo(channel, static_cast<uint16_t>(slave), &info);
  if (st == 0)
    std::memcpy(buffer, &info, sizeof info);
  return map_result(st);
}

// ---- process image ------------------------------------------------------------------------

// Host areas of the two access kinds, per operation.
struct kind_areas {
  uint32_t kind1, kind2;
};
constexpr kind_areas kInputRead{SHADOW_INPUT, LOCAL_INPUT};
// Kind 1 writes go to FAST_OUTPUT, while the whole-image read-back below takes SHADOW_OUTPUT. The
// per-slave operations use FAST_OUTPUT in both directions. The rows are therefore not
// interchangeable.
constexpr kind_areas kOutputWrite{FAST_OUTPUT, LOCAL_OUTPUT};
constexpr kind_areas kOutputRead{SHADOW_OUTPUT, LOCAL_OUTPUT};
constexpr kind_areas kSlaveInputRead{SHADOW_INPUT, LOCAL_INPUT};
constexpr kind_areas kSlaveOutput{FAST_OUTPUT, LOCAL_OUTPUT};  // write, masked write, read-back

bool area_of(const kind_areas &areas, MIVO_IO_TYPE kind, uint32_t *area) {
  // A refused kind leaves *area as it was, so callers must test the result before using it.
  if (kind != 1 && kind != 2)
    return false;
  *area = kind == 1 ? areas.kind1 : areas.kind2;
  return true;
}

// A failing host call of the queued (kind 2) whole-image exchange is also printed.
int32_t reported(const char *operation, int line, const char *call, int st) {
  // Prints the host's own number but returns the mapped one: a printed 5 corresponds to a returned
  // 10000005.
  if (st != 0)
    say("[%s:%d]%s failed:%d[%s].\r\n", operation, line, call, st, EcatErrorGetErrorMessage(st));
  return map_result(st);
}

int32_t ecm_io_input_read(__MIVO_IMPL *h, MIVO_IO_TYPE type, void *buffer, uint32_t *size,
                          uint32_t timeout) {
  static constexpr char op[] = "__ECAT_IOInputRead";
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  // Reads directly, without the queue, and does not use the timeout.
  if (type == 1) {
    if (!size)
      return kNoSizePointer;
    return map_result(EcatPIRead(channel, kInputRead.kind1, 0, *size, buffer));
  }
  if (type == 2) {
    // The pop comes first, and the local area is read only if it succeeded. The timeout applies to
    // the pop alone.
    const int32_t r = reported(op, __LINE__, "EcatPIInputQueuePop",
                               EcatPIInputQueuePop(channel, 0, timeout));
    // A null buffer, a null size or a size of 0 ends here with the result of the pop, so a caller
    // can take an entry from the queue without copying data.
    if (r != 0 || !buffer || !size || *size == 0)
      return r;
    return reported(op, __LINE__, "EcatPIRead",
                    EcatPIRead(channel, kInputRead.kind2, 0, *size, buffer));
  }
  say("[%s:%d]type err.\r\n", op, __LINE__);
  return MIVO_E_NOT_SUPPORTED;
}

int32_t ecm_io_output_write(__MIVO_IMPL *h, MIVO_IO_TYPE type, const void *data, uint32_t size,
                            uint32_t timeout) {
  static constexpr char op[] = "__ECAT_IOOutputWrite";
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  if (type == 1)
    return map_result(EcatPIWrite(channel, kOutputWrite.kind1, 0, size, data));
  // The reverse order of the queued read: fill the local area, then push. If the write fails
  // nothing is pushed, so an image that was not written is not queued.
  if (type == 2) {
    const int32_t r = reported(op, __LINE__, "EcatPIWrite",
                               EcatPIWrite(channel, kOutputWrite.kind2, 0, size, data));
    if (r != 0)
      return r;
    return reported(op, __LINE__, "EcatPIOutputQueuePush",
                    EcatPIOutputQueuePush(channel, 0, timeout));
  }
  say("[%s:%d]type err.\r\n", op, __LINE__);
  return MIVO_E_NOT_SUPPORTED;
}

// The channel, the kind (a refused one prints its line), then the size pointer.
int32_t read_target(__MIVO_IMPL *h, const kind_areas &areas, MIVO_IO_TYPE type,
                    const uint32_t *size, ECAT_HANDLE *channel, uint32_t *area) {
  *channel = channel_of(h);
  if (!*channel)
    return kNoChannel;
  if (!area_of(areas, type, area)) {
    say_line("type err.\r");
    return MIVO_E_NOT_SUPPORTED;
  }
  return size ? 0 : kNoSizePointer;
}

int32_t ecm_io_output_read(__MIVO_IMPL *h, MIVO_IO_TYPE type, void *buffer, uint32_t *size,
                           uint32_t) {
  ECAT_HANDLE channel = nullptr;
  uint32_t area = 0;
  if (const int32_t r = read_target(h, kOutputRead, type, size, &channel, &area); r != 0)
    return r;
  // The size goes in by value, so *size is not updated to a number of bytes read.
  return map_result(EcatPIRead(channel, area, 0, *size, buffer));
}

int32_t ecm_slave_io_input_read(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type, void *buffer,
                                uint32_t *size, uint32_t) {
  ECAT_HANDLE channel = nullptr;
  uint32_t area = 0;
  if (const int32_t r = read_target(h, kSlaveInputRead, type, size, &channel, &area); r != 0)
    return r;
  return map_result(EcatSlavePIRead(channel, area, slave, *size, buffer));
}

int32_t ecm_slave_io_output_write(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type,
                                  const void *data, uint32_t size, uint32_t) {
  const ECAT_HANDLE channel = channel_of(h);
  uint32_t area = 0;
  // An unknown kind gets the same code as a missing channel and prints nothing, unlike in
  // read_target. The masked write and the read-back below do the same.
  if (!channel || !area_of(kSlaveOutput, type, &area))
    return kNoChannel;
  return map_result(EcatSlavePIWrite(channel, area, slave, size, data));
}

int32_t ecm_slave_io_output_mask_write(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type,
                                       const void *mask, const void *data, uint32_t size,
                                       uint32_t) {
  const ECAT_HANDLE channel = channel_of(h);
  uint32_t area = 0;
  if (!channel || !area_of(kSlaveOutput, type, &area))
    return kNoChannel;
  return map_result(EcatSlavePIMaskWrite(channel, area, slave, size, mask, data));
}

int32_t ecm_slave_io_output_read(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type, void *buffer,
                                 uint32_t *size, uint32_t) {
  const ECAT_HANDLE channel = channel_of(h);
  uint32_t area = 0;
  if (!channel || !area_of(kSlaveOutput, type, &area))
    return kNoChannel;
  if (!size)
    return kNoSizePointer;
  uint32_t offset = 0, length = 0;
  if (const int st = EcatSlavePIGetRange(channel, area, slave, &offset, &length); st != 0)
    return map_result(st);
  // Cuts the request to the slave's own range and tells the caller: 16 asked of a range of 6
  // becomes 6, while 4 stays 4. *size keeps the cut value even if the read below fails.
  if (*size > length)
    *size = length;
  return map_result(EcatSlavePIRead(channel, area, slave, *size, buffer));
}

// ---- watchdog and plain forwards -----------------------------------------------------------

int32_t ecm_watchdog_config(__MIVO_IMPL *h, uint32_t slave, uint32_t type, const void *mask,
                            const void *data, uint32_t length) {
  const ECAT_HANDLE channel = channel_of(h);
  return channel ? map_result(EcatPIWatchDogConfig(channel, slave, type, mask, data, length))
                 : kNoChannel;
}

int32_t ecm_watchdog_query(__MIVO_IMPL *h, uint32_t slave, uint32_t *type, uint32_t *timeout,
                           void *mask, void *data, uint32_t *length) {
  const ECAT_HANDLE channel = channel_of(h);
  return channel ? map_result(EcatPIWatchDogQuery(channel, slave, type, timeout, mask, data,
                                                  length))
                 : kNoChannel;
}

int32_t ecm_watchdog_enable(__MIVO_IMPL *h, uint32_t timeout) {
  const ECAT_HANDLE channel = channel_of(h);
  return channel ? map_result(EcatPIWatchDogEnable(channel, timeout)) : kNoChannel;
}

// Clearing stops the watchdog; it does not feed it.
int32_t ecm_watchdog_clear(__MIVO_IMPL *h) {
  const ECAT_HANDLE channel = channel_of(h);
  return channel ? map_result(EcatPIWatchDogStop(channel)) : kNoChannel;
}

int32_t ecm_slave_fix_addr_2_index(__MIVO_IMPL *h, uint16_t address, uint16_t *index) {
  const ECAT_HANDLE channel = channel_of(h);
  return channel ? map_result(EcatSlaveFixAddr2Index(channel, address, index)) : kNoChannel;
}

int32_t ecm_io_poll_sync_mode(__MIVO_IMPL *h, uint32_t mode) {
  const ECAT_HANDLE channel = channel_of(h);
  return channel ? map_result(EcatPIASyncModeSet(channel, mode)) : kNoChannel;
}

// ---- mailbox services ------------------------------------------------------------------------

constexpr uint32_t kServiceSdo = 1;
constexpr uint32_t kServiceReset = 6;
constexpr uint32_t kServiceMasterReqState = 0x1000001;
constexpr uint32_t kServiceSlaveReqState = 0x3E80001;

// The CoE address {u16 slave, u16 index, u8 subindex, u8 complete access}.
struct sdo_address {
  uint16_t slave, index;
  uint8_t subindex, complete_access;
};
// The caller's six address bytes are copied straight over this structure, so padding would shift
// the fields. On a little-endian machine 01 00 18 10 02 00 reads as slave 1, index 0x1018,
// subindex 2, complete access 0.
static_assert(sizeof(sdo_address) == 6);

// What each service takes: its address length (0: any), whether the read
// answers one byte, and which directions it offers.
struct mailbox_service {
  uint32_t service;
  uint32_t address_length;
  bool read, write;
  bool one_byte;
};
// Both mailbox functions rely on these rows for their checks. A new readable service also needs
// its own case in ecm_mailbox_read, since the default there treats the address as a slave number;
// a new writable one needs its own branch before the SDO download.
constexpr mailbox_service kServices[] = {
    {kServiceSdo, sizeof(sdo_address), true, true, false},
    {kServiceReset, 0, false, true, false},
    {kServiceMasterReqState, 0, true, false, true},
    {kServiceSlaveReqState, sizeof(uint16_t), true, false, true},
};

const mailbox_service *service_of(uint32_t service, const void *address, uint32_t length) {
  // Null means an unknown service or an address of the wrong length. A row that is returned with a
  // nonzero length guarantees a non-null address of exactly that length, which the memcpy calls in
  // the callers depend on.
  for (const mailbox_service &s : kServices)
    if (s.service == service)
      return s.address_length == 0 || (address && length == s.address_length) ? &s : nullptr;
  return nullptr;
}

int32_t ecm_mailbox_read(__MIVO_IMPL *h, uint32_t service, const void *address,
                         uint32_t address_length, void *buffer, uint32_t *size, uint32_t timeout) {
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  const mailbox_service *s = service_of(service, address, address_length);
  // One-byte services insist on a size of exactly 1, because the host writes through a byte
  // pointer and is not told the buffer's length.
  if (!s || !s->read || !size || (s->one_byte && *size != 1))
    return MIVO_E_INVALID_ARG;
  auto *byte = static_cast<uint8_t *>(buffer);
  switch (service) {
    case kServiceSdo: {
      sdo_address a;
      std::memcpy(&a, address, sizeof a);
      return map_result(EcatCoeSDOUploadEx(channel, a.slave, a.index, a.subindex,
                                           a.complete_access, size, buffer, timeout));
    }
    case kServiceMasterReqState:
      return map_result(EcatGetMasterReqState(channel, byte));
    // Only kServiceSlaveReqState gets here: the check above has already refused unknown services
    // and the write-only reset. Its address is the two-byte slave number.
    default: {
      uint16_t slave = 0;
      std::memcpy(&slave, address, sizeof slave);
      return map_result(EcatGetSlaveReqState(channel, slave, byte));
    }
  }
}

int32_t ecm_mailbox_write(__MIVO_IMPL *h, uint32_t service, const void *address,
                          uint32_t address_length, const void *data, uint32_t size,
                          uint32_t timeout) {
  // Arguments are checked before the channel, the other way round from ecm_mailbox_read. Without a
  // channel, a bad service is thus MIVO_E_INVALID_ARG here and kNoChannel there.
  const mailbox_service *s = service_of(service, address, address_length);
  if (!s || !s->write)
    return MIVO_E_INVALID_ARG;
  const ECAT_HANDLE channel = channel_of(h);
  if (!channel)
    return kNoChannel;
  // Resets through the channel alone; address, data, size and timeout are not used.
  if (service == kServiceReset)
    return map_result(EcatReset(channel));
  // The SDO service is the only writable row left at this point, so the address is known to hold
  // six bytes.
  sdo_address a;
  std::memcpy(&a, address, sizeof a);
  return map_result(EcatCoeSDODownloadEx(channel, a.slave, a.index, a.subindex, a.complete_access,
                                         size, data, timeout));
}

// ---- operations this back-end does not offer -------------------------------------------------

int32_t ecm_event_listen(__MIVO_IMPL *, MIVO_EVENT_CB, void *) { return MIVO_E_NOT_SUPPORTED; }
int32_t ecm_mailbox_query(__MIVO_IMPL *, uint32_t, const void *, uint32_t, const void *, uint32_t,
                          void *, uint32_t *, uint32_t) {
  return MIVO_E_NOT_SUPPORTED;
}
int32_t ecm_file_download(__MIVO_IMPL *, const char *, const char *, const void *, uint32_t,
                          MIVO_PROGRESS_CB, void *) {
  return MIVO_E_NOT_SUPPORTED;
}

// ---- RAM disk --------------------------------------------------------------------------------

int32_t ecm_file_get_info(__MIVO_IMPL *h, const char *name, MIVO_FILE_INFO *info) {
  // The map holds the single entry made at open, and names must match it exactly. The lookup
  // builds a std::string from name, which must not be null.
  const auto &disk = data_of(h).ram_disk;
  const auto it = disk.find(name);
  if (it == disk.end())
    return MIVO_E_FILE_OPEN;
  std::memset(info, 0, sizeof *info);
  info->size = static_cast<uint32_t>(it->second.size());
  return 0;
}

int32_t ecm_file_upload(__MIVO_IMPL *h, const char *name, uint32_t offset, void *buffer,
                        uint32_t *size, MIVO_PROGRESS_CB callback, void *context) {
  const auto &disk = data_of(h).ram_disk;
  const auto it = disk.find(name);
  if (it == disk.end())
    return MIVO_E_FILE_OPEN;
  const std::string &content = it->second;
  // With 200 bytes of content, offset 150 and *size 100, 50 bytes are copied and *size becomes 50.
  // An offset at or past the end is not an error: it gives *size 0 and result 0, so a caller can
  // read in pieces until it gets 0.
  if (offset < content.size()) {
    const uint32_t n = static_cast<uint32_t>(
        std::min<size_t>(*size, content.size() - offset));
    std::memcpy(buffer, content.data() + offset, n);
    *size = n;
    if (callback)
      callback(context, n, n, 1, 0);
  } else {
    *size = 0;
    if (callback)
      callback(context, 1, 1, 1, 0);
  }
  return 0;
}

}  // namespace

// Null restores the steady clock. Open handles keep times taken from the former clock, so a change
// belongs before ecm_open.
void mivo_ecm_set_clock(uint64_t (*now_ns)()) { clock_ns = now_ns ? now_ns : steady_ns; }

// ecm_open stores the address of this table in each handle. The two null entries have no function
// behind them and must be tested before a call, whereas EventListen, MailboxQuery and FileDownload
// can be called and answer MIVO_E_NOT_SUPPORTED. The designated initializers must keep the order
// in which the structure declares its members.
const MIVO_PROTOCOL_VT __MIVO_ProtocolEcmVt = {
    .name = "ecm",
    .LibInit = ecm_lib_init,
    .Open = ecm_open,
    .Close = ecm_close,
    .ProtocolType = ecm_protocol_type,
    .BoardGetInfo = ecm_board_get_info,
    .Init = ecm_init,
    .InitEx = nullptr,
    .Uninit = ecm_uninit,
    .LoadFirmware = ecm_load_firmware,
    .LoadFirmwareEx = nullptr,
    .Diagnose = ecm_diagnose,
    .EventListen = ecm_event_listen,
    .LinkGetStatus = ecm_link_get_status,
    .HostGetInfo = ecm_host_get_info,
    .HostGetStatus = ecm_host_get_status,
    .HostSetStatus = ecm_host_set_status,
    .IOInputRead = ecm_io_input_read,
    .IOOutputWrite = ecm_io_output_write,
    .IOOutputRead = ecm_io_output_read,
    .SlaveGetInfo = ecm_slave_get_info,
    .SlaveGetStatus = ecm_slave_get_status,
    .SlaveIOInputRead = ecm_slave_io_input_read,
    .SlaveIOOutputWrite = ecm_slave_io_output_write,
    .SlaveIOOutputMaskWrite = ecm_slave_io_output_mask_write,
    .SlaveIOOutputRead = ecm_slave_io_output_read,
    .WatchDogConfig = ecm_watchdog_config,
    .WatchDogQuery = ecm_watchdog_query,
    .WatchDogEnable = ecm_watchdog_enable,
    .WatchDogClear = ecm_watchdog_clear,
    .MailboxRead = ecm_mailbox_read,
    .MailboxWrite = ecm_mailbox_write,
    .MailboxQuery = ecm_mailbox_query,
    .FileGetInfo = ecm_file_get_info,
    .FileDownload = ecm_file_download,
    .FileUpload = ecm_file_upload,
    .SlaveFixAddr2Index = ecm_slave_fix_addr_2_index,
    .IOPollSyncMode = ecm_io_poll_sync_mode,
};
