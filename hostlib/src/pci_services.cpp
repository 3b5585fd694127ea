// Mailbox services of a channel handle. The thin ones come from
// RAVN_SERVICE_TABLE through one runner; SDO, FoE, diagnostics, link status,
// EEPROM and ESC memory, and the texts are written out below it.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "board_handle.h"
#include "ecat_handle.h"
#include "pci_queue.h"
#include "ravn/api_services.h"
#include "ravn/api_status.h"

using namespace ravn;

namespace {

// ---- the runner of the thin services ------------------------------------------------

enum class rule : uint8_t { plain, state, req_state, null_arg };

// Picks how run treats one thin service: which command goes out, on which ring pair, and which
// extra check or masking applies. The macros below build a row per service, and slave_pi_info
// builds one by hand.
struct service_row {
  uint16_t cmd;
  MAIL_RING_CLASS ring;
  rule how;
};

// Whatever is not MAIL_RING_LOW lands on the high pair.
mail_module &mailbox(ECAT_HANDLE h, MAIL_RING_CLASS ring) {
  return ring == MAIL_RING_LOW ? h->mail.low : h->mail.high;
}

// One exchange under the mailbox's lock with the handle's time-out.
int exchange(ECAT_HANDLE h, MAIL_RING_CLASS ring, uint16_t cmd, const void *request,
             uint32_t request_length, void *answer, uint32_t *answer_length) {
  // This takes the mailbox's lock itself, so the FoE functions, which already hold the locks, use
  // the nolock calls instead.
  return mailbox_query_ex(&mailbox(h, ring), cmd, request, request_length, answer, answer_length,
                          h->timeout_ms, nullptr, nullptr);
}

// An answer of `size` bytes can come back through the ring at all; a larger
// one would only end in the card's refusal after the whole time-out.
bool answer_fits(ECAT_HANDLE h, MAIL_RING_CLASS ring, uint64_t size) {
  // The room is one answer slot less its entry header. An answer that fills the slot exactly still
  // passes.
  return size <= ring::payload_room(mailbox(h, ring).answer);
}

// A handle without a board counts as unsupported, so run refuses the request before anything is
// sent.
bool req_state_supported(ECAT_HANDLE h) {
  return h->board && h->board->fw_version >= ECAT_FW_REQ_STATE;
}

// States carry flags above bit 3 on the wire; callers get the state alone.
void keep_state_bits(uint8_t *p, size_t n) {
  // For example 0x14 becomes 0x04. The mask works byte by byte, so it suits only answers made of
  // one-byte states.
  for (size_t i = 0; i < n; ++i)
    p[i] &= 0x0F;
}

// out (size bytes) is cleared first, so a failure leaves zeros rather than
// whatever the caller had.
int run(ECAT_HANDLE h, const service_row &row, const void *request, uint32_t request_length,
        void *out, uint32_t size) {
  // This test must come first because the later steps read through h. Rows marked null_arg report
  // a null handle as a bad argument instead of a bad handle.
  if (!h)
    return row.how == rule::null_arg ? int{PCI_ECAT_INVALID_ARGUMENT} : int{PCI_ERR_INVALID_HANDLE};
  // A size of 0 marks a service without an answer, and then out may be null.
  if (size && !out)
    return PCI_ECAT_INVALID_ARGUMENT;
  // The clearing comes before the firmware and room checks, so those early returns leave zeros as
  // well.
  if (size)
    std::memset(out, 0, size);
  if (row.how == rule::req_state && !req_state_supported(h))
    return PCI_ERR_API_NOT_SUPPORT;
  if (!answer_fits(h, row.ring, size))
    return PCI_ERR_QUEUE_FULL;
  // got goes in as the capacity of out and comes back as the number of bytes received.
  uint32_t got = size;
  int st = exchange(h, row.ring, row.cmd, request, request_length, size ? out : nullptr,
                    size ? &got : nullptr);
  // A success with the wrong length is turned into an error, and the partial answer is wiped so
  // nobody reads half a record. With size 0, got stays 0 and the null out is not touched.
  if (st == 0 && got != size) {
    std::memset(out, 0, size);
    st = PCI_ECAT_GENERAL_ERROR;
  }
  // The mask is applied whatever st is. Bytes that were cleared stay zero.
  if (row.how == rule::state || row.how == rule::req_state)
    keep_state_bits(static_cast<uint8_t *>(out), size);
  return st;
}

// ---- records of the longer services -------------------------------------------------

#pragma pack(push, 1)
struct sdo_header {
  // The record is sent as raw bytes, so field order and packing are the format: slave at offset 0,
  // index at 2, subindex at 4, complete_access at 5, zero at 6, length at 8 and timeout_ms at 12.
  uint16_t slave;
  uint16_t index;
  uint8_t subindex;
  uint8_t complete_access;
  uint16_t zero;
  uint32_t length;  // data bytes (download) or the capacity (upload)
  uint32_t timeout_ms;
};
// temp names the staging file on the card and name the file on the slave. Two bytes plus two names
// of 128 make the 258 asserted below.
struct foe_request {
  uint16_t slave;
  char temp[MAIL_FILE_NAME_MAX];
  char name[MAIL_FILE_NAME_MAX];
};
// A write puts its data directly behind these 6 bytes; a read sends them alone.
struct memory_header {
  uint16_t slave;
  uint16_t address;
  uint16_t length;
};
#pragma pack(pop)
// These stop the build if a field, the packing or MAIL_FILE_NAME_MAX changes the size of a record
// sent to the card.
static_assert(sizeof(sdo_header) == 16);
static_assert(sizeof(foe_request) == 258);
static_assert(sizeof(memory_header) == 6);

constexpr uint32_t kSdoMax = 256;
// An upload request has this fixed size whatever capacity the caller gives: 16 header bytes and
// 256 zero bytes.
constexpr uint32_t kSdoUploadRequest = sizeof(sdo_header) + kSdoMax;  // 272
// A file of exactly this size, 26214400 bytes, is still accepted.
constexpr uint64_t kFoeMaxFile = 0x1900000;  // 25 MiB
// The FoE request, the card file transfer and the removal must all use this same name, or a step
// would work on a different file.
constexpr char kFoeTemp[] = "__foe_temp.bin";
// Diagnostics answers stay below this; counts below the other.
constexpr uint32_t kDiagAnswerLimit = 101375;
// The largest count let through, 50685, fits the 16-bit count word, and its request takes 4 + 2 *
// 50685 = 101374 bytes.
constexpr uint32_t kDiagCountLimit = 50686;
// These sizes come from the host structs, which are copied straight out of the answer, so a change
// to a struct changes the expected answer length too.
constexpr uint32_t kDiagBus = sizeof(ECAT_DIAG_BUS);
constexpr uint32_t kDiagSlave = sizeof(ECAT_DIAG_SLAVE);
constexpr uint32_t kDiagStatesHeader = 4;
constexpr uint32_t kLinkStatus = sizeof(ECAT_SLAVE_LINK_STATUS);

// Buffers sized by the caller's counts; null when memory runs out.
std::unique_ptr<uint8_t[]> try_alloc(size_t n) {
  // A request for 0 bytes still gets a one-byte block, so null can only mean that memory ran out.
  // The contents start uninitialised, and callers must fill what they send.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n ? n : 1]);
}

// slave_file must be shorter than MAIL_FILE_NAME_MAX; both callers check this first. The record
// starts zeroed, so a name of 127 characters still ends in a zero byte.
foe_request make_foe_request(uint16_t slave, const char *slave_file) {
  foe_request r{};
  r.slave = slave;
  std::memcpy(r.temp, kFoeTemp, sizeof kFoeTemp);
  std::memcpy(r.name, slave_file, std::strlen(slave_file));
  return r;
}

// The card's staging file goes whatever happened; its result does not matter.
void remove_foe_temp(ECAT_HANDLE h) {
  // The caller must hold the low lock, since this exchange does not take it. The name is sent with
  // its terminating zero.
  mailbox_query_nolock_ex(&h->mail.low, MAIL_CMD_REMOVE_TEMP_FILE, kFoeTemp, sizeof kFoeTemp,
                          nullptr, nullptr, h->timeout_ms, nullptr, nullptr);
}

// Shared by the EEPROM and ESC memory writes, which differ only in cmd and in the function name
// used for the printed message.
int memory_write(ECAT_HANDLE h, uint16_t cmd, uint16_t slave, uint16_t address, uint16_t length,
                 const void *data, const char *function) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!data && length)
    return PCI_ECAT_INVALID_ARGUMENT;
  // The sum is done in size_t: the largest length gives 6 + 65535 = 65541, which 16 bits could not
  // hold.
  const size_t n = sizeof(memory_header) + length;
  auto request = try_alloc(n);
  if (!request) {
    std::printf("malloc error.(%d)[%s:%d]\r\n", static_cast<int>(n), function, __LINE__);
    return PCI_ECAT_MBX_NO_RESOURCES;
  }
  const memory_header head{slave, address, length};
  std::memcpy(request.get(), &head, sizeof head);
  if (length)
    std::memcpy(request.get() + sizeof head, data, length);
  // A request the ring cannot carry fails at once (80001) in the exchange.
  return exchange(h, MAIL_RING_LOW, cmd, request.get(), static_cast<uint32_t>(n), nullptr,
                  nullptr);
}

int memory_read(ECAT_HANDLE h, uint16_t cmd, uint16_t slave, uint16_t address, uint16_t length,
                void *buffer) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!buffer && length)
    return PCI_ECAT_INVALID_ARGUMENT;
  // The length is checked against one answer slot up front, so a larger read has to be split by
  // the caller.
  if (!answer_fits(h, MAIL_RING_LOW, length))
    return PCI_ERR_QUEUE_FULL;
  const memory_header head{slave, address, length};
  uint32_t got = length;
  const int st = exchange(h, MAIL_RING_LOW, cmd, &head, sizeof head, buffer, &got);
  // An error from the exchange is passed on as it is. A success that brought fewer or more bytes
  // than asked for becomes a general error.
  return st == 0 && got != length ? PCI_ECAT_GENERAL_ERROR : st;
}

// The two diagnostics queries: {u16 count, u16 head flag, u16 slave[count]}
// out, an answer of exactly `size` bytes back.
int diag_exchange(ECAT_HANDLE h, uint16_t code, uint32_t count, bool with_head,
                  const uint16_t *slaves, uint32_t size, std::unique_ptr<uint8_t[]> &answer) {
  // Checked before the buffers are allocated, so an answer that cannot come back costs no memory
  // and no exchange.
  if (!answer_fits(h, MAIL_RING_HIGH, size))
    return PCI_ERR_QUEUE_FULL;
  // Two 16-bit words and then one per slave: 3 slaves make 10 bytes.
  const uint32_t request_length = 4 + 2 * count;
  auto request = try_alloc(request_length);
  answer = try_alloc(size);
  if (!request || !answer)
    return PCI_ECAT_NO_MEMORY;
  // Narrowing count loses nothing because both callers refuse counts from kDiagCountLimit up.
  const uint16_t words[2] = {static_cast<uint16_t>(count), static_cast<uint16_t>(with_head ? 1 : 0)};
  std::memcpy(request.get(), words, sizeof words);
  if (count)
    std::memcpy(request.get() + 4, slaves, 2 * size_t{count});
  uint32_t got = size;
  const int st =
      exchange(h, MAIL_RING_HIGH, code, request.get(), request_length, answer.get(), &got);
  if (st != 0)
    return st;
  // The answer buffer belongs to the caller through the unique_ptr, but its contents mean
  // something only when 0 is returned.
  return got == size ? 0 : PCI_ECAT_GENERAL_ERROR;
}

}  // namespace

extern "C" {

// ---- the thin services --------------------------------------------------------------

#define RAVN_SVC_get(fn, T, row) \
  int fn(ECAT_HANDLE h, T *out) { return run(h, row, nullptr, 0, out, sizeof(T)); }
#define RAVN_SVC_slave_get(fn, T, row)                           \
  int fn(ECAT_HANDLE h, uint16_t slave, T *out) {                \
    return run(h, row, &slave, sizeof slave, out, sizeof(T));    \
  }
// No answer is expected, so T goes unused and run gets a null buffer with size 0.
#define RAVN_SVC_slave_do(fn, T, row) \
  int fn(ECAT_HANDLE h, uint16_t slave) { return run(h, row, &slave, sizeof slave, nullptr, 0); }
#define RAVN_SVC_set(fn, T, row) \
  int fn(ECAT_HANDLE h, T value) { return run(h, row, &value, sizeof value, nullptr, 0); }
// n is both the request and the number of entries expected: 10 entries of 2 bytes need an answer
// of exactly 20. With n at 0 no answer is asked for, and out may be null.
#define RAVN_SVC_list(fn, T, row)                                                   \
  int fn(ECAT_HANDLE h, uint16_t n, T *out) {                                       \
    return run(h, row, &n, sizeof n, out, static_cast<uint32_t>(n * sizeof(T)));   \
  }
// shape is pasted into the name of one of the macros above. The parentheses around service_row are
// needed, since the commas inside its braces would otherwise split it into several macro
// arguments.
#define RAVN_SVC_DEFINE(fn, shape, cmd, ring, T, how) \
  RAVN_SVC_##shape(fn, T, (service_row{MAIL_CMD_##cmd, ring, rule::how}))
RAVN_SERVICE_TABLE(RAVN_SVC_DEFINE)
#undef RAVN_SVC_DEFINE
#undef RAVN_SVC_get
#undef RAVN_SVC_slave_get
#undef RAVN_SVC_slave_do
#undef RAVN_SVC_set
#undef RAVN_SVC_list

int EcatSlaveIsActive(ECAT_HANDLE h, uint16_t slave) {
  // A failed query also gives 0, so callers cannot tell an inactive slave from an error here.
  uint8_t state = 0;
  return EcatGetSlaveState(h, slave, &state) == 0 && state != 0 ? 1 : 0;
}

// Answer {u16 bit size, u16 bit offset}; 32834 when the slave has no region.
static int slave_pi_info(ECAT_HANDLE h, uint16_t cmd, uint16_t slave, uint16_t *bit_size,
                         uint16_t *bit_offset) {
  // run is not reached on this path, so the handle is tested here to keep a bad handle ahead of a
  // bad argument.
  if (!bit_size || !bit_offset)
    return h ? int{PCI_ECAT_INVALID_ARGUMENT} : int{PCI_ERR_INVALID_HANDLE};
  uint16_t answer[2] = {};  // a failed call answers nothing: its outputs read zero
  const int st = run(h, service_row{cmd, MAIL_RING_HIGH, rule::plain}, &slave, sizeof slave,
                     answer, sizeof answer);
  *bit_size = answer[0];
  *bit_offset = answer[1];
  return st;
}

int EcatGetSlavePIOutputsInfo(ECAT_HANDLE h, uint16_t slave, uint16_t *bit_size,
                              uint16_t *bit_offset) {
  return slave_pi_info(h, MAIL_CMD_SLAVE_PI_OUTPUTS_INFO, slave, bit_size, bit_offset);
}

int EcatGetSlavePIInputsInfo(ECAT_HANDLE h, uint16_t slave, uint16_t *bit_size,
                             uint16_t *bit_offset) {
  return slave_pi_info(h, MAIL_CMD_SLAVE_PI_INPUTS_INFO, slave, bit_size, bit_offset);
}

// ---- CoE SDO ------------------------------------------------------------------------

int EcatCoeSDODownloadEx(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t subindex,
                         uint8_t complete_access, uint32_t length, const void *data,
                         uint32_t timeout_ms) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  // The limit protects the fixed request buffer below, which has room for 256 data bytes after the
  // header.
  if (length > kSdoMax || (!data && length))
    return PCI_ECAT_INVALID_ARGUMENT;
  uint8_t request[sizeof(sdo_header) + kSdoMax];
  // timeout_ms only travels inside the record; the wait for the card's answer uses the handle's
  // own time-out.
  const sdo_header head{slave, index, subindex, complete_access, 0, length, timeout_ms};
  std::memcpy(request, &head, sizeof head);
  if (length)
    std::memcpy(request + sizeof head, data, length);
  // Only the header and the real data are sent, so a 4-byte download takes 20 bytes and the
  // unfilled rest of the buffer stays here.
  return exchange(h, MAIL_RING_HIGH, MAIL_CMD_SDO_DOWNLOAD, request,
                  static_cast<uint32_t>(sizeof head + length), nullptr, nullptr);
}

int EcatCoeSDODownload(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t subindex,
                       uint32_t length, const void *data, uint32_t timeout_ms) {
  return EcatCoeSDODownloadEx(h, slave, index, subindex, 0, length, data, timeout_ms);
}

int EcatCoeSDOUploadEx(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t subindex,
                       uint8_t complete_access, uint32_t *length, void *buffer,
                       uint32_t timeout_ms) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  // *length is the capacity of buffer on entry and is handed to the exchange as its in-out answer
  // length. A null buffer is accepted only with a capacity of 0.
  if (!length || (!buffer && *length))
    return PCI_ECAT_INVALID_ARGUMENT;
  // Zeroed because the whole 272 bytes are sent, and the part behind the header would otherwise
  // carry stale stack contents.
  uint8_t request[kSdoUploadRequest] = {};
  const sdo_header head{slave, index, subindex, complete_access, 0, *length, timeout_ms};
  std::memcpy(request, &head, sizeof head);
  return exchange(h, MAIL_RING_HIGH, MAIL_CMD_SDO_UPLOAD, request, sizeof request, buffer,
                  length);
}

int EcatCoeSDOUpload(ECAT_HANDLE h, uint16_t slave, uint16_t index, uint8_t subindex,
                     uint32_t *length, void *buffer, uint32_t timeout_ms) {
  return EcatCoeSDOUploadEx(h, slave, index, subindex, 0, length, buffer, timeout_ms);
}

// ---- FoE ----------------------------------------------------------------------------
// The low lock is held for the whole job and the high lock for the card file
// in between, always in this order, so no other user of either ring pair
// comes between the steps.

int EcatFoERead(ECAT_HANDLE h, uint16_t slave, const char *local_path, const char *slave_file) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!local_path || !slave_file)
    return PCI_ECAT_INVALID_ARGUMENT;
  // Equality is refused too, since the name field needs one byte for the terminating zero.
  if (std::strlen(slave_file) >= MAIL_FILE_NAME_MAX)
    return PCI_ERR_NAME_TOO_LONG;
  // Nothing has been sent yet, so this return needs neither the removal nor an unlock.
  if (driverLock(h->mail.low.mutex) != 0)
    return PCI_ECAT_GENERAL_ERROR;
  const foe_request req = make_foe_request(slave, slave_file);
  int st = mailbox_query_nolock_ex(&h->mail.low, MAIL_CMD_FOE_READ, &req, sizeof req, nullptr,
                                   nullptr, h->timeout_ms, nullptr, nullptr);
  if (st == 0) {
    // A failed high lock only sets the result. Control still reaches the removal and the low
    // unlock below.
    if (driverLock(h->mail.high.mutex) != 0) {
      st = PCI_ECAT_GENERAL_ERROR;
    } else {
      st = mailbox_file_upload_nolock(&h->mail.high, local_path, kFoeTemp, nullptr, nullptr,
                                      h->timeout_ms);
      driverUnlock(h->mail.high.mutex);
    }
  }
  // Must come before the low unlock, because the removal relies on that lock being held.
  remove_foe_temp(h);
  driverUnlock(h->mail.low.mutex);
  return st;
}

int EcatFoEWrite(ECAT_HANDLE h, uint16_t slave, const char *local_path, const char *slave_file) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!local_path || !slave_file)
    return PCI_ECAT_INVALID_ARGUMENT;
  // A path that exists but is no regular file goes on and fails where it is read.
  std::error_code ec;
  // The error_code overloads report failures instead of throwing through a C interface.
  const std::filesystem::file_status kind = std::filesystem::status(local_path, ec);
  if (ec || !std::filesystem::exists(kind))
    return PCI_ECAT_CANNOT_OPEN_FILE;
  const uintmax_t size =
      std::filesystem::is_regular_file(kind) ? std::filesystem::file_size(local_path, ec) : 0;
  // Checked before the size limit: a failed file_size returns the largest uintmax_t, which would
  // otherwise be reported as a file that is too big.
  if (ec)
    return PCI_ECAT_CANNOT_OPEN_FILE;
  if (size > kFoeMaxFile)
    return PCI_ERR_FOE_TOO_BIG;
  if (std::strlen(slave_file) >= MAIL_FILE_NAME_MAX)
    return PCI_ERR_NAME_TOO_LONG;
  if (driverLock(h->mail.low.mutex) != 0)
    return PCI_ECAT_GENERAL_ERROR;
  // This value stands if the high lock cannot be taken; the slave transfer is then skipped.
  int st = PCI_ECAT_GENERAL_ERROR;
  // The file goes to the card's staging name first, over the high pair. That lock is released
  // before the slave transfer, which runs on the low pair.
  if (driverLock(h->mail.high.mutex) == 0) {
    st = mailbox_file_download_nolock(&h->mail.high, local_path, kFoeTemp, nullptr, nullptr,
                                      h->timeout_ms);
    driverUnlock(h->mail.high.mutex);
  }
  if (st == 0) {
    const foe_request req = make_foe_request(slave, slave_file);
    st = mailbox_query_nolock_ex(&h->mail.low, MAIL_CMD_FOE_WRITE, &req, sizeof req, nullptr,
                                 nullptr, h->timeout_ms, nullptr, nullptr);
  }
  // Runs after a failed transfer as well, since part of the staging file may already be on the
  // card.
  remove_foe_temp(h);
  driverUnlock(h->mail.low.mutex);
  return st;
}

// ---- texts --------------------------------------------------------------------------

int EcatGetFirmwareCompileMsg(ECAT_HANDLE h, char *buffer, uint32_t capacity) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!buffer || capacity == 0)
    return PCI_ECAT_INVALID_ARGUMENT;
  uint32_t got = capacity;
  const int st = exchange(h, MAIL_RING_HIGH, MAIL_CMD_FIRMWARE_COMPILE_MSG, nullptr, 0, buffer,
                          &got);
  // The zero goes in only where there is room: 20 bytes received into a capacity of 64 put it at
  // buffer[20]. Without the test, a full buffer would be written one past its end.
  if (got < capacity)
    buffer[got] = '\0';
  return st;
}

int EcatGetLastError(ECAT_HANDLE h, char *buffer, uint32_t capacity, uint32_t *length) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!buffer || !length || capacity == 0)
    return PCI_ECAT_INVALID_ARGUMENT;
  // The buffer holds capacity bytes whatever *length says.
  uint32_t room = *length < capacity ? *length : capacity;
  // The card is told the full capacity, while room limits what is accepted here. With *length 300
  // and capacity 256, room is 256.
  const int st = exchange(h, MAIL_RING_LOW, MAIL_CMD_LAST_ERROR, &capacity, sizeof capacity,
                          buffer, &room);
  *length = room;
  return st;
}

// ---- diagnostics --------------------------------------------------------------------

int EcatGetDiagnostics(ECAT_HANDLE h, ECAT_DIAG_BUS *bus, uint32_t count, const uint16_t *slaves,
                       ECAT_DIAG_SLAVE *out) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  // Without bus the answer starts directly with the slave records, and the request's head flag is
  // 0 to match.
  const uint32_t head = bus ? kDiagBus : 0;
  // Counts are 16 bits on the wire: a larger one must not wrap to a small one.
  if (count >= kDiagCountLimit || head + kDiagSlave * count >= kDiagAnswerLimit)
    return PCI_ECAT_INVALID_ARGUMENT;
  if (count && (!slaves || !out))
    return PCI_ECAT_INVALID_ARGUMENT;
  const uint32_t size = head + kDiagSlave * count;
  std::unique_ptr<uint8_t[]> answer;
  // On failure this returns before the copies, so bus and out keep what the caller had.
  if (const int st = diag_exchange(h, MAIL_CMD_DIAGNOSTICS, count, bus != nullptr, slaves, size,
                                   answer))
    return st;
  if (bus)
    std::memcpy(bus, answer.get(), kDiagBus);
  if (count)
    std::memcpy(out, answer.get() + head, size_t{kDiagSlave} * count);
  return 0;
}

int EcatGetSlaveDiagnosticStates(ECAT_HANDLE h, uint32_t *header, uint32_t count,
                                 const uint16_t *slaves, uint32_t *states,
                                 uint8_t (*identities)[16]) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  const uint32_t head = header ? kDiagStatesHeader : 0;
  constexpr uint32_t per_slave = sizeof(uint32_t) + sizeof(ECAT_SLAVE_IDENTITY);
  if (count >= kDiagCountLimit || head + per_slave * count >= kDiagAnswerLimit)
    return PCI_ECAT_INVALID_ARGUMENT;
  // Unlike in EcatGetDiagnostics, the outputs are optional here; only the slave list is required.
  if (count && !slaves)
    return PCI_ECAT_INVALID_ARGUMENT;
  const uint32_t size = head + per_slave * count;
  std::unique_ptr<uint8_t[]> answer;
  if (const int st = diag_exchange(h, MAIL_CMD_SLAVE_DIAG_STATES, count, header != nullptr,
                                   slaves, size, answer))
    return st;
  const uint8_t *p = answer.get();
  if (header)
    std::memcpy(header, p, kDiagStatesHeader);
  // The answer holds all states first and then all identities. With a header and 3 slaves, the
  // states begin at byte 4 and the identities at byte 16.
  p += head;
  if (states && count)
    std::memcpy(states, p, sizeof(uint32_t) * size_t{count});
  // The step is taken even when states is null, because the card sends that block regardless and
  // the identities lie behind it.
  p += sizeof(uint32_t) * size_t{count};
  if (identities && count)
    std::memcpy(identities, p, sizeof(ECAT_SLAVE_IDENTITY) * size_t{count});
  return 0;
}

int EcatNetDiagnosticsGetSlaveLinkStatus(ECAT_HANDLE h, ECAT_SLAVE_LINK_STATUS *buffer,
                                         uint16_t *count) {
  if (!h)
    return PCI_ERR_INVALID_HANDLE;
  if (!buffer || !count || *count == 0)
    return PCI_ECAT_INVALID_ARGUMENT;
  // count is the number of entries buffer can hold. Widening it first keeps the product out of
  // 16-bit range limits.
  const uint32_t capacity = uint32_t{*count} * kLinkStatus;
  if (!answer_fits(h, MAIL_RING_LOW, capacity))
    return PCI_ERR_QUEUE_FULL;
  uint32_t got = capacity;
  const int st = exchange(h, MAIL_RING_LOW, MAIL_CMD_SLAVE_LINK_STATUS, count, sizeof *count,
                          buffer, &got);
  // A shorter answer is fine here, so the count is replaced by the entries received. After an
  // error *count keeps the caller's value.
  if (st == 0)
    *count = static_cast<uint16_t>(got / kLinkStatus);
  return st;
}

// ---- slave EEPROM and ESC memory ----------------------------------------------------

int EcatSlaveEepromWrite(ECAT_HANDLE h, uint16_t slave, uint16_t address, uint16_t length,
                         const void *data) {
  // __func__ is passed so that an out-of-memory message names this function and not the shared
  // helper.
  return memory_write(h, MAIL_CMD_EEPROM_WRITE, slave, address, length, data, __func__);
}

int EcatSlaveEepromRead(ECAT_HANDLE h, uint16_t slave, uint16_t address, uint16_t length,
                        void *buffer) {
  return memory_read(h, MAIL_CMD_EEPROM_READ, slave, address, length, buffer);
}

int EcatSlaveMemoryWrite(ECAT_HANDLE h, uint16_t slave, uint16_t address, uint16_t length,
                         const void *data) {
  return memory_write(h, MAIL_CMD_SLAVE_MEMORY_WRITE, slave, address, length, data, __func__);
}

int EcatSlaveMemoryRead(ECAT_HANDLE h, uint16_t slave, uint16_t address, uint16_t length,
                        void *buffer) {
  return memory_read(h, MAIL_CMD_SLAVE_MEMORY_READ, slave, address, length, buffer);
}

int TEST_MUTEX(void) { return PCI_ECAT_GENERAL_ERROR; }
int TEST_MUTEX_NORMAL(void) { return PCI_ECAT_GENERAL_ERROR; }

}  // extern "C"
