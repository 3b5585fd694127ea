// One row per served card function: wire name, doc text, inputs, outputs and the local call.
// Every row decodes its arguments by position, runs the local MIVO_ call on the connection's
// handle and answers [result, outputs...].
#include "served.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tulp/helper_file_transfer.h"
#include "workdir.h"

using tulp::argv_list;
using tulp::argv_list_empty;
using tulp::make_view;
using tulp::param_position;
using tulp::reflect_context;
using tulp::string_view_type;
using fn_descriptor = tulp::reflect_function::descriptor;

// Both members start from the same constant, so their order of initialisation does not matter.
// Zero-filled memory keeps old heap contents out of the first answers.
mivo_handle_t::mivo_handle_t()
    : capacity(initial_capacity), buffer(static_cast<uint8_t *>(std::calloc(initial_capacity, 1))) {
  // Keeps capacity true to the memory really held: buffered then clips its views to nothing, and
  // the next hold tries to allocate again instead of failing for good.
  if (buffer == nullptr)
    capacity = 0;
}

// Closes a card that is still open when the record goes away, so a connection that ends without a
// Close call does not leave it open.
mivo_handle_t::~mivo_handle_t() {
  if (handle != nullptr)
    MIVO_Close(handle);
  std::free(buffer);
}

// Gives a buffer of at least n bytes, shared by the calls of one connection. Growing replaces the
// block without copying, so pointers and views from an earlier hold are then dead. A block that is
// large enough comes back with its earlier contents.
uint8_t *mivo_handle_t::hold(uint64_t n) {
  // Checked while n is still 64 bits wide, so a product such as 28 * count is compared in full and
  // the later cast to uint32_t cuts nothing off.
  if (n > mivo_served_size_limit)
    TULP_RAISE("hold", "System error: Not more memory");
  // The null test matters for n of 0 after a failed first allocation: 0 is not above a capacity of
  // 0, yet there is no block to return.
  if (n > capacity || buffer == nullptr) {
    // Zero-filled: bytes a call does not write must not carry older heap contents.
    auto *grown = static_cast<uint8_t *>(std::calloc(std::max<uint64_t>(n, 1), 1));
    // The old block is freed only after the new one exists, so a failed growth leaves buffer and
    // capacity as they were.
    if (grown == nullptr)
      TULP_RAISE("hold", "System error: Not more memory");
    std::free(buffer);
    buffer = grown;
    capacity = static_cast<uint32_t>(n);
  }
  return buffer;
}

// Returns a reference into the connection's own data, so a handle set by Open or cleared by Close
// is what the next call on that connection finds.
mivo_handle_t &mivo_handle_of(reflect_context &ctx) {
  return ctx.user_data_get().get<mivo_handle_item>(mivo_handle_slot);
}

// Sends the fraction as the raw bits of a float, not as a number: 1 of 4 is 0.25, which travels as
// 0x3E800000. The receiver has to turn the bits back.
uint32_t mivo_init_progress_payload(uint32_t done, uint32_t total) {
  return std::bit_cast<uint32_t>(static_cast<float>(done) / static_cast<float>(total));
}

uint32_t mivo_file_progress_payload(uint32_t done, uint32_t total) {
  // No percentage exists for nothing to move: it is all done.
  if (total == 0)
    return 100;
  // The product needs 64 bits: 50000000 * 100 is already past the range of uint32_t. Division
  // rounds down, so 1 of 3 gives 33 and 100 appears only when done reaches total.
  return static_cast<uint32_t>(uint64_t{done} * 100 / total);
}

namespace {

// Sends four bytes, lowest first, whatever the byte order of the host: 0x3E800000 goes out as 00
// 00 80 3E. Without a connection in context there is nobody to tell, and the progress is dropped.
void send_feedback(void *context, uint32_t value) {
  if (context == nullptr)
    return;
  const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  tulp_connect_feedback(static_cast<tulp_connect *>(context), le, sizeof le);
}

}  // namespace

// Handed to MIVO_Init with the connection as context, which send_feedback casts back to
// tulp_connect. Any other pointer type passed as context would break that cast.
void __mivo_init_progress_callback(void *context, uint32_t done, uint32_t total, int8_t, int32_t) {
  send_feedback(context, mivo_init_progress_payload(done, total));
}

// The transfer counterpart for FileDownload and FileUpload: whole percent instead of float bits,
// so a receiver must know which call it is following.
void __mivo_file_trans_progress_callback(void *context, uint32_t done, uint32_t total, int8_t,
                                         int32_t) {
  send_feedback(context, mivo_file_progress_payload(done, total));
}

namespace {

// Null once Close has run. The rows pass it on unchecked, because the MIVO_ functions answer a
// null handle with MIVO_E_INVALID_ARG.
__MIVO_IMPL *handle_of(reflect_context &ctx) { return mivo_handle_of(ctx).handle; }

tulp_connect *connection_of(reflect_context &ctx) {
  return ctx.user_data_get().get<mivo_connection_item>(mivo_connection_slot);
}

// Written by open_served and read by confined_file, so the files named in Init and LoadFirmware
// are looked up in the directory chosen by the last Open.
std::string &workdir_of(reflect_context &ctx) {
  return ctx.user_data_get().get<tulp::transfer_workdir_item>(tulp::transfer_workdir_slot).path;
}

// The first n bytes of the buffer when the call succeeded, else nothing.
string_view_type buffered(const mivo_handle_t &r, int32_t result, uint64_t n) {
  // The result is a view, not a copy: it has to be answered before another hold can replace the
  // block.
  if (result != 0)
    return {reinterpret_cast<const char *>(r.buffer), 0};
  // A call may report more bytes than the buffer has; clipping to capacity keeps the view inside
  // the block.
  return {reinterpret_cast<const char *>(r.buffer),
          static_cast<uint32_t>(std::min<uint64_t>(n, r.capacity))};
}

// `name` in the connection's work directory, confined to it; empty when refused. A file that
// does not exist is left to the local call to report.
std::string confined_file(reflect_context &ctx, string_view_type name) {
  const std::string &dir = workdir_of(ctx);
  // The open is the test of whether the name stays beneath the directory. Its descriptor is closed
  // at once, since the local call wants a path and opens the file itself.
  const int fd = tulp::open_beneath(dir, name.view(), O_RDONLY, 0);
  if (fd >= 0) {
    close(fd);
    return dir + std::string(name.view());
  }
  // With an empty directory the joined path would be the bare name, resolved against the process's
  // own current directory, so that case is refused even when the file is merely absent.
  if (errno == ENOENT && !dir.empty())
    return dir + std::string(name.view());
  return {};
}

// A copy of `bytes` at least n bytes long, zero-padded, so a call that reads n bytes of it
// stays inside.
std::vector<char> padded(string_view_type bytes, uint32_t n) {
  // Two bytes AA BB with n of 4 become AA BB 00 00 and one more zero. The extra byte means the
  // vector is never empty, so data() points at real storage even when both lengths are 0. Input
  // longer than n is kept whole.
  std::vector<char> out(std::max(bytes.size, n) + 1, 0);
  if (bytes.size > 0)
    std::memcpy(out.data(), bytes.data, bytes.size);
  return out;
}

// An empty argument may arrive with a null pointer, and some MIVO_ calls refuse null:
// MIVO_FileDownload would reject an empty file without this. The length passed beside it stays 0.
const char *data_of(string_view_type v) { return v.data != nullptr ? v.data : ""; }

int32_t open_served(reflect_context &ctx, const std::string &text, uint32_t channel) {
  // Only the local card: a peer must not start listeners or reach other machines from here.
  if (text.compare(0, 4, "ecm=") != 0)
    return MIVO_E_INVALID_ARG;
  // One connection holds one card. The earlier handle is closed before the new open, and cleared
  // so that a failing MIVO_Open does not leave a closed handle behind for the next call.
  mivo_handle_t &r = mivo_handle_of(ctx);
  if (r.handle != nullptr) {
    MIVO_Close(r.handle);
    r.handle = nullptr;
  }
  if (const int32_t opened = MIVO_Open(text.c_str(), channel, &r.handle); opened != 0)
    return opened;
  std::string &path = workdir_of(ctx);
  // The base directory stands in first: when the board information cannot be read, Open still
  // succeeds and files are looked up directly under the base.
  path = mivo_workdir::base() + "/";
  uint8_t info[160] = {};
  if (MIVO_BoardGetInfo(r.handle, info, sizeof info) != 0)
    return 0;
  // Only the last decimal digit of the channel names the folder, so channels 3 and 13 of one board
  // share the folder 3. The closing slash is needed because confined_file appends the file name
  // without adding one.
  path += mivo_workdir::board_component(info) + "/" + std::to_string(channel % 10) + "/";
  struct stat st {};
  // An existing directory ends the work here; otherwise the result of creating it becomes the
  // answer to Open.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  return mivo_workdir::make_directories(path);
}

// Strips the parentheses that let a list with commas travel as one macro argument. Output lists
// start with a comma because they follow __functionRult in the same initialiser.
#define MIVO_UNPACK(...) __VA_ARGS__
// Chooses the type of a row's input list by its count, so MIVO_SERVED can be written once for rows
// with and without inputs.
template <std::size_t N>
struct params_of {
  using type = argv_list<N>;
};
// A row without inputs uses tulp's separate empty type instead of a list of length 0.
template <>
struct params_of<0> {
  using type = argv_list_empty;
};

// A served function named "__MIVO_<Name>"; the body follows as the run function.
#define MIVO_SERVED(Name, doc, n_in, inputs, n_out, outputs)                                   \
  struct served_##Name {                                                                       \
    static const fn_descriptor &descriptor() {                                                 \
      static const params_of<n_in>::type in{MIVO_UNPACK inputs};                               \
      static const argv_list<n_out + 1> out{P("__functionRult", I32) MIVO_UNPACK outputs};     \
      static const fn_descriptor d{make_view("__MIVO_" #Name), {},     &in, &out, make_view(doc), \
                                   "1.0.0",                    0x1ff};                         \
      return d;                                                                                \
    }                                                                                          \
    static int run(reflect_context &ctx);                                                      \
  };                                                                                           \
  TULP_REFLECT_REGISTER(served_##Name);                                                        \
  int served_##Name::run(reflect_context &ctx)

// MIVO_SERVED already mentions P above, which works because a macro body is expanded where it is
// used, and the first row comes after this line.
#define P(name, type) param_position(name, type)
// These names are plain text in the descriptor. The compiler does not compare them with the
// variables a row decodes into, so a changed type has to be changed in both places.
constexpr const char *U32 = "uint32_t";
constexpr const char *I32 = "int32_t";
constexpr const char *U16 = "uint16_t";
constexpr const char *BYTES = "tulp::string_view_type";
constexpr const char *TEXT = "std::string";

// A record read that answers the full length asked for when it succeeds.
template <auto Get>
int record_read(reflect_context &ctx) {
  uint32_t size = 0;
  ctx.decode_args(size);
  mivo_handle_t &r = mivo_handle_of(ctx);
  // hold runs before Get because it is one of its arguments, so a size over the limit raises an
  // error and the card is not asked.
  int32_t result = Get(r.handle, r.hold(size), size);
  string_view_type data = buffered(r, result, size);
  ctx.reply(result, data);
  return 0;
}

MIVO_SERVED(Open, "mivo open.", 2, (P("device_name", BYTES), P("channel", U32)), 0, ()) {
  string_view_type name;
  uint32_t channel = 0;
  ctx.decode_args(name, channel);
  // Passing through c_str cuts the name at its first NUL, so the text whose ecm= prefix is checked
  // is the same text MIVO_Open reads.
  int32_t result = open_served(ctx, std::string(name.view()).c_str(), channel);
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(Close, "mivo close.", 0, (), 0, ()) {
  ctx.decode_args();
  mivo_handle_t &r = mivo_handle_of(ctx);
  int32_t result = MIVO_Close(r.handle);
  // Cleared even when closing failed, so neither the destructor nor a later Open closes the same
  // handle again. A second Close then answers MIVO_E_INVALID_ARG.
  r.handle = nullptr;
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(ProtocolType, "mivo ProtocolType.", 0, (), 1, (, P("response", U32))) {
  ctx.decode_args();
  uint32_t response = 0;
  int32_t result = MIVO_ProtocolType(handle_of(ctx), &response);
  ctx.reply(result, response);
  return 0;
}

MIVO_SERVED(BoardGetInfo, "mivo BoardGetInfo.", 1, (P("requestSize", U32)), 1,
            (, P("response", BYTES))) {
  return record_read<MIVO_BoardGetInfo>(ctx);
}

MIVO_SERVED(Init, "mivo init.", 1, (P("configFile", BYTES)), 0, ()) {
  string_view_type file;
  ctx.decode_args(file);
  const std::string path = confined_file(ctx, file);
  // A refused name does not reach the card. Otherwise the call blocks this run while the callback
  // sends the peer its progress, and the answer follows when it is over.
  int32_t result = path.empty() ? MIVO_E_INVALID_ARG
                                : MIVO_Init(handle_of(ctx), path.c_str(),
                                            __mivo_init_progress_callback, connection_of(ctx));
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(Uninit, "mivo uninit.", 0, (), 0, ()) {
  ctx.decode_args();
  int32_t result = MIVO_Uninit(handle_of(ctx));
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(LoadFirmware, "mivo LoadFirmware.", 1, (P("binFile", BYTES)), 0, ()) {
  string_view_type file;
  ctx.decode_args(file);
  const std::string path = confined_file(ctx, file);
  // No callback is given, so unlike Init the peer gets no progress from this call, only the final
  // result.
  int32_t result = path.empty() ? MIVO_E_INVALID_ARG
                                : MIVO_LoadFirmware(handle_of(ctx), path.c_str(), nullptr, nullptr);
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(Diagnose, "mivo diagnose.", 1, (P("SlaveRdMaxCounter", U32)), 3,
            (, P("ready", U32), P("error", U32), P("slave_resp_data", BYTES))) {
  uint32_t count = 0;
  ctx.decode_args(count);
  // Capped before the buffer is sized; a peer asking for more records gets at most the limit, not
  // an error.
  count = std::min(count, mivo_served_diagnose_limit);
  mivo_handle_t &r = mivo_handle_of(ctx);
  auto *records = reinterpret_cast<MIVO_SLAVE_DIAGNOSE *>(r.hold(uint64_t{28} * count));
  // The card sets only some bits of each record: the rest must not be an earlier call's bytes.
  std::memset(records, 0, size_t{28} * count);
  MIVO_HOST_STATUS status{};
  // Goes in as the room for records and comes back as the number filled in.
  uint32_t returned = count;
  int32_t result = MIVO_Diagnose(r.handle, &status, records, &returned);
  // Taking the smaller count keeps the answer within what was asked: with 3 requested and 5
  // reported, 3 * 28 = 84 bytes are sent.
  string_view_type data = buffered(r, result, uint64_t{28} * std::min(returned, count));
  ctx.reply(result, status.ready, status.error, data);
  return 0;
}

MIVO_SERVED(HostGetInfo, "mivo HostGetInfo.", 1, (P("requestSize", U32)), 1,
            (, P("responseData", BYTES))) {
  return record_read<MIVO_HostGetInfo>(ctx);
}

MIVO_SERVED(HostGetStatus, "MIVO_HostGetStatus.", 0, (), 2, (, P("ready", U32), P("error", U32))) {
  ctx.decode_args();
  // Starts at zero, so the answer has defined values even when the call fails without filling it
  // in.
  MIVO_HOST_STATUS status{};
  int32_t result = MIVO_HostGetStatus(handle_of(ctx), &status);
  ctx.reply(result, status.ready, status.error);
  return 0;
}

MIVO_SERVED(HostSetStatus, "MIVO_HostSetStatus.", 1, (P("ready", U32)), 0, ()) {
  uint32_t ready = 0;
  ctx.decode_args(ready);
  int32_t result = MIVO_HostSetStatus(handle_of(ctx), ready);
  ctx.reply(result);
  return 0;
}

// The buffered reads whose length comes back from the call.
template <typename Read>
int served_read(reflect_context &ctx, uint32_t max_size, Read read) {
  mivo_handle_t &r = mivo_handle_of(ctx);
  uint8_t *buffer = r.hold(max_size);
  // size tells the call how much room there is and comes back as the length read. It is a separate
  // variable because the original maximum is needed again to bound the answer.
  uint32_t size = max_size;
  int32_t result = read(r.handle, buffer, &size);
  string_view_type data = buffered(r, result, std::min(size, max_size));
  ctx.reply(result, data);
  return 0;
}

// Reads of the whole image and of one slave's part, inputs or outputs alike.
template <auto Read>
int image_read(reflect_context &ctx) {
  int32_t type = 0;
  uint32_t max_size = 0, timeout = 0;
  ctx.decode_args(type, max_size, timeout);
  // Capturing by reference is fine here: served_read runs the lambda before it returns, while
  // timeout and type are still alive.
  return served_read(ctx, max_size, [&](__MIVO_IMPL *h, uint8_t *b, uint32_t *n) {
    return Read(h, type, b, n, timeout);
  });
}

template <auto Read>
int slave_image_read(reflect_context &ctx) {
  uint32_t slave = 0, max_size = 0, timeout = 0;
  int32_t type = 0;
  // The order here must be that of the row's inputs, since decoding goes by position; the order in
  // which the variables are declared has no effect.
  ctx.decode_args(slave, type, max_size, timeout);
  return served_read(ctx, max_size, [&](__MIVO_IMPL *h, uint8_t *b, uint32_t *n) {
    return Read(h, slave, type, b, n, timeout);
  });
}

MIVO_SERVED(IOInputRead, "MIVO_IOInputRead.", 3,
            (P("type", I32), P("maxSize", U32), P("timeout", U32)), 1,
            (, P("responseData", BYTES))) {
  return image_read<MIVO_IOInputRead>(ctx);
}

MIVO_SERVED(IOOutputWrite, "MIVO_IOOutputWrite.", 3,
            (P("type", I32), P("requestData", BYTES), P("timeout", U32)), 0, ()) {
  int32_t type = 0;
  string_view_type data;
  uint32_t timeout = 0;
  ctx.decode_args(type, data, timeout);
  // The length comes from the data itself, so the row needs no size input that could disagree with
  // it.
  int32_t result = MIVO_IOOutputWrite(handle_of(ctx), type, data_of(data), data.size, timeout);
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(IOOutputRead, "MIVO_IOOutputRead.", 3,
            (P("type", I32), P("maxSize", U32), P("timeout", U32)), 1,
            (, P("responseData", BYTES))) {
  return image_read<MIVO_IOOutputRead>(ctx);
}

MIVO_SERVED(SlaveIOInputRead, "MIVO_SlaveIOInputRead.", 4,
            (P("slave", U32), P("type", I32), P("maxSize", U32), P("timeout", U32)), 1,
            (, P("responseData", BYTES))) {
  return slave_image_read<MIVO_SlaveIOInputRead>(ctx);
}

MIVO_SERVED(SlaveIOOutputWrite, "MIVO_SlaveIOOutputWrite.", 4,
            (P("slave", U32), P("type", I32), P("requestData", BYTES), P("timeout", U32)), 0,
            ()) {
  uint32_t slave = 0, timeout = 0;
  int32_t type = 0;
  string_view_type data;
  ctx.decode_args(slave, type, data, timeout);
  int32_t result =
      MIVO_SlaveIOOutputWrite(handle_of(ctx), slave, type, data_of(data), data.size, timeout);
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(SlaveIOOutputMaskWrite, "MIVO_SlaveIOOutputMaskWrite.", 5,
            (P("slave", U32), P("type", I32), P("requestMask", BYTES), P("requestData", BYTES),
             P("timeout", U32)),
            0, ()) {
  uint32_t slave = 0, timeout = 0;
  int32_t type = 0;
  string_view_type mask, data;
  ctx.decode_args(slave, type, mask, data, timeout);
  // One length, the data's, covers the mask too: a shorter mask masks nothing more.
  const std::vector<char> full_mask = padded(mask, data.size);
  // full_mask.data() is never null, so an empty mask reaches the card as zeros and does not turn
  // into the unmasked write that MIVO_SlaveIOOutputMaskWrite makes of a null mask.
  int32_t result = MIVO_SlaveIOOutputMaskWrite(handle_of(ctx), slave, type, full_mask.data(),
                                               data_of(data), data.size, timeout);
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(SlaveIOOutputRead, "MIVO_SlaveIOOutputRead.", 4,
            (P("slave", U32), P("type", I32), P("maxSize", U32), P("timeout", U32)), 1,
            (, P("responseData", BYTES))) {
  return slave_image_read<MIVO_SlaveIOOutputRead>(ctx);
}

MIVO_SERVED(SlaveGetInfo, "MIVO_SlaveGetInfo.", 3,
            (P("slave", U32), P("cached", U32), P("size", U32)), 1,
            (, P("responseData", BYTES))) {
  uint32_t slave = 0, cached = 0, size = 0;
  ctx.decode_args(slave, cached, size);
  mivo_handle_t &r = mivo_handle_of(ctx);
  int32_t result = MIVO_SlaveGetInfo(r.handle, slave, cached, r.hold(size), size);
  // The call returns no length of its own, so on success the full size asked for is answered.
  string_view_type data = buffered(r, result, size);
  ctx.reply(result, data);
  return 0;
}

MIVO_SERVED(SlaveGetStatus, "MIVO_SlaveGetStatus.", 1, (P("slave", U32)), 2,
            (, P("state", U32), P("error", U32))) {
  uint32_t slave = 0;
  ctx.decode_args(slave);
  MIVO_SLAVE_STATUS status{};
  int32_t result = MIVO_SlaveGetStatus(handle_of(ctx), slave, &status);
  ctx.reply(result, status.state, status.error);
  return 0;
}

MIVO_SERVED(WatchDogConfig, "MIVO_WatchDogConfig.", 4,
            (P("Slave", U32), P("Type", U32), P("MaskData", BYTES), P("SetData", BYTES)), 0, ()) {
  uint32_t slave = 0, type = 0;
  string_view_type mask, set;
  ctx.decode_args(slave, type, mask, set);
  // One length, the mask's, covers the set data too.
  const std::vector<char> full_set = padded(set, mask.size);
  // Set data longer than the mask is cut by the length passed: a 2-byte mask with 4 bytes of set
  // data uses the first 2.
  int32_t result =
      MIVO_WatchDogConfig(handle_of(ctx), slave, type, data_of(mask), full_set.data(), mask.size);
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(WatchDogQuery, "MIVO_WatchDogQuery.", 2, (P("Slave", U32), P("Size", U32)), 4,
            (, P("Type", U32), P("Timeout", U32), P("MaskData", TEXT), P("SetData", TEXT))) {
  uint32_t slave = 0, size = 0;
  ctx.decode_args(slave, size);
  // The strings below do not come from hold, so its size limit has to be applied here before they
  // are allocated.
  if (size > mivo_served_size_limit)
    TULP_RAISE("WatchDogQuery", "System error: Not more memory");
  std::string mask(size, '\0'), set(size, '\0');
  uint32_t type = 0, timeout = 0, returned = size;
  int32_t result =
      MIVO_WatchDogQuery(handle_of(ctx), slave, &type, &timeout, mask.data(), set.data(), &returned);
  // Both strings are brought to the length the call reports. That may exceed the size asked for,
  // in which case resize fills the rest with zeros. On failure they keep the requested size.
  if (result == 0) {
    returned = std::min(returned, mivo_served_size_limit);
    mask.resize(returned);
    set.resize(returned);
  }
  ctx.reply(result, type, timeout, mask, set);
  return 0;
}

MIVO_SERVED(WatchDogEnable, "MIVO_WatchDogEnable.", 1, (P("Timeout", U32)), 0, ()) {
  uint32_t timeout = 0;
  ctx.decode_args(timeout);
  int32_t result = MIVO_WatchDogEnable(handle_of(ctx), timeout);
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(WatchDogClear, "MIVO_WatchDogClear.", 0, (), 0, ()) {
  ctx.decode_args();
  int32_t result = MIVO_WatchDogClear(handle_of(ctx));
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(MailboxRead, "MIVO_MailboxRead.", 4,
            (P("server", U32), P("requestData", BYTES), P("responseSize", U32),
             P("timeout", U32)),
            1, (, P("responseData", BYTES))) {
  uint32_t service = 0, response_size = 0, timeout = 0;
  string_view_type address;
  ctx.decode_args(service, address, response_size, timeout);
  // The address view is used inside the lambda, and the answer is built in the connection's buffer
  // with the length the call returns.
  return served_read(ctx, response_size, [&](__MIVO_IMPL *h, uint8_t *b, uint32_t *n) {
    return MIVO_MailboxRead(h, service, data_of(address), address.size, b, n, timeout);
  });
}

MIVO_SERVED(MailboxWrite, "MIVO_MailboxWrite.", 4,
            (P("server", U32), P("requestAddr", BYTES), P("requestData", BYTES),
             P("timeout", U32)),
            0, ()) {
  uint32_t service = 0, timeout = 0;
  string_view_type address, data;
  ctx.decode_args(service, address, data, timeout);
  int32_t result = MIVO_MailboxWrite(handle_of(ctx), service, data_of(address), address.size,
                                     data_of(data), data.size, timeout);
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(MailboxQuery, "MIVO_MailboxQuery.", 5,
            (P("server", U32), P("requestAddr", BYTES), P("requestData", BYTES),
             P("maxRdSize", U32), P("timeout", U32)),
            1, (, P("responseData", BYTES))) {
  uint32_t service = 0, max_size = 0, timeout = 0;
  string_view_type address, data;
  ctx.decode_args(service, address, data, max_size, timeout);
  // Request and response use separate memory: the data to send stays in the decoded arguments
  // while the reply is written to the shared buffer.
  return served_read(ctx, max_size, [&](__MIVO_IMPL *h, uint8_t *b, uint32_t *n) {
    return MIVO_MailboxQuery(h, service, data_of(address), address.size, data_of(data),
                             data.size, b, n, timeout);
  });
}

MIVO_SERVED(FileGetInfo, "MIVO_FileGetInfo.", 1, (P("name", TEXT)), 1,
            (, P("file_info", BYTES))) {
  std::string name;
  ctx.decode_args(name);
  MIVO_FILE_INFO info{};
  int32_t result = MIVO_FileGetInfo(handle_of(ctx), name.c_str(), &info);
  // The structure goes out as its raw bytes, in the host's layout, and is sent on failure too. The
  // view points at a local, so the reply must be made before this function ends.
  string_view_type data{reinterpret_cast<const char *>(&info), sizeof info};
  ctx.reply(result, data);
  return 0;
}

MIVO_SERVED(FileDownload, "MIVO_FileDownload.", 3,
            (P("name", TEXT), P("mode", TEXT), P("wr_data", BYTES)), 0, ()) {
  std::string name, mode;
  string_view_type data;
  ctx.decode_args(name, mode, data);
  // A mode of more than 61 characters is refused by the check in the MIVO_FileDownload row before
  // the back-end sees it.
  int32_t result =
      MIVO_FileDownload(handle_of(ctx), name.c_str(), mode.c_str(), data_of(data), data.size,
                        __mivo_file_trans_progress_callback, connection_of(ctx));
  ctx.reply(result);
  return 0;
}

MIVO_SERVED(FileUpload, "MIVO_FileUpload.", 3,
            (P("name", TEXT), P("offset", U32), P("size", U32)), 1, (, P("rd_data", TEXT))) {
  std::string name;
  uint32_t offset = 0, size = 0;
  ctx.decode_args(name, offset, size);
  // This row also allocates outside hold and applies the same limit by itself.
  if (size > mivo_served_size_limit)
    TULP_RAISE("FileUpload", "System error: Not more memory");
  std::string data(size, '\0');
  uint32_t returned = size;
  int32_t result = MIVO_FileUpload(handle_of(ctx), name.c_str(), offset, data.data(), &returned,
                                   __mivo_file_trans_progress_callback, connection_of(ctx));
  // Only shortens: a reported length above the requested size is ignored, so a read near the end
  // of a file gives just the bytes that were there.
  data.resize(std::min(returned, size));
  ctx.reply(result, data);
  return 0;
}

MIVO_SERVED(SlaveFixAddr2Index, "MIVO_SlaveFixAddr2Index.", 1, (P("slaveFixAddr", U16)), 1,
            (, P("slaveIndex", U16))) {
  uint16_t fixed = 0, index = 0;
  ctx.decode_args(fixed);
  int32_t result = MIVO_SlaveFixAddr2Index(handle_of(ctx), fixed, &index);
  ctx.reply(result, index);
  return 0;
}

MIVO_SERVED(IOPollSyncMode, "MIVO_IOPollSyncMode.", 1, (P("syncMode", U32)), 0, ()) {
  uint32_t mode = 0;
  ctx.decode_args(mode);
  int32_t result = MIVO_IOPollSyncMode(handle_of(ctx), mode);
  ctx.reply(result);
  return 0;
}

// Names the factory of a row's struct; it has to follow the rows, because the served_ types exist
// only after MIVO_SERVED has defined them.
#define FACTORY(Name) &tulp::__tulp_ref_func_factory__<served_##Name>::instance

}  // namespace

// The list other code uses to reach the rows, which themselves are local to this file. A new row
// needs an entry here and a larger array size; a 33rd entry without that does not compile. InitEx
// and LoadFirmwareEx have no row: a peer names a file in its work directory instead.
const std::array<tulp::reflect_factory, 32> mivo_function_factories = {
    FACTORY(Open),           FACTORY(Close),
    FACTORY(ProtocolType),   FACTORY(BoardGetInfo),
    FACTORY(Init),           FACTORY(Uninit),
    FACTORY(LoadFirmware),   FACTORY(Diagnose),
    FACTORY(HostGetInfo),    FACTORY(HostGetStatus),
    FACTORY(HostSetStatus),  FACTORY(IOInputRead),
    FACTORY(IOOutputWrite),  FACTORY(IOOutputRead),
    FACTORY(SlaveIOInputRead), FACTORY(SlaveIOOutputWrite),
    FACTORY(SlaveIOOutputMaskWrite), FACTORY(SlaveIOOutputRead),
    FACTORY(SlaveGetInfo),   FACTORY(SlaveGetStatus),
    FACTORY(WatchDogConfig), FACTORY(WatchDogQuery),
    FACTORY(WatchDogEnable), FACTORY(WatchDogClear),
    FACTORY(MailboxRead),    FACTORY(MailboxWrite),
    FACTORY(MailboxQuery),   FACTORY(FileGetInfo),
    FACTORY(FileDownload),   FACTORY(FileUpload),
    FACTORY(SlaveFixAddr2Index), FACTORY(IOPollSyncMode),
};
