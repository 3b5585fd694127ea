/*
 * Forwards card calls over TCP to a server and hands back its answers through a protocol table.
 * Opening parses a target text, builds driver and bus, starts a receive thread, waits for the link
 * and asks the server to open its card; the handle then owns that connection until close.
 * Forwarded calls pack a name and arguments in query and unpack the reply in decode, so a link or
 * decoding failure returns as 20,000,000 plus a status, apart from the server's own results.
 * Config and firmware data are pushed as files first, then used by name, and feedback frames
 * become progress callbacks.
 */
#include "tcp_client.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "served.h"
#include "tulp/driver_tcp.h"
#include "tulp/helper_file_transfer.h"

namespace {

using tulp::string_view_type;

// Offset that keeps local link and decoding statuses apart from the result codes the server
// returns.
constexpr int32_t kRemoteBase = 20000000;
// The same number that decode gives for status 3, so length checks made here look to the caller
// like a reply that could not be decoded.
constexpr int32_t kDecodeFailed = kRemoteBase + 3;
// Carries the named calls and also the "remote/" file transfers; the config and firmware pushes
// use the push code instead.
constexpr uint8_t kCallCode = 0x28;
constexpr uint8_t kPushCode = 0x32;
constexpr uint8_t kEventCode = 0x50;
// Function codes that each get their own scrambler when a connection opens.
constexpr uint8_t kScrambledCodes[] = {0x29, 0x2E, 0x33};
constexpr uint16_t kMaxPayload = 0xFFFF;
// Since each feedback frame restarts the wait, this bounds the silence between two frames and not
// the length of the whole update.
constexpr uint32_t kFirmwareWaitMs = 60000;

// Shared by the whole process and read once at the start of each open, so a change does not affect
// an open already waiting.
uint32_t connect_timeout_ms = 3000;

// State of one connection, reached through the handle's data pointer. It lives on the heap and
// must not move, because the receive thread keeps a pointer to items for as long as it runs.
struct TcpClientData {
  tulp_bus *bus = nullptr;
  std::thread rx;
  uint32_t call_timeout = 5000;
  tulp_connect_user_data_item_array items;

  // Stops the bus, joins the receive thread and destroys the bus; the items go with *this.
  ~TcpClientData() {
    // An open that failed before the bus existed has no thread either, so there is nothing to
    // undo.
    if (bus == nullptr)
      return;
    // The order matters: the stop lets the message loop return, the join waits until it has, and
    // only then may the bus it was using be destroyed.
    tulp_bus_stop(bus);
    // Not joinable when starting the thread failed; joining it then would throw out of a
    // destructor.
    if (rx.joinable())
      rx.join();
    tulp_bus_destroy(bus);
  }
};

TcpClientData *data_of(__MIVO_IMPL *h) { return static_cast<TcpClientData *>(h->data); }

// The connection's call context and user data, as the server prepares them.
void on_open(void *, tulp_connect *c) {
  // The user pointer is the item array given to the message loop; a connection with any other user
  // object is left as it is.
  auto *items = dynamic_cast<tulp_connect_user_data_item_array *>(c->user);
  if (items == nullptr)
    return;
  // Puts the connection in slot 4, the slot that served.h reserves for it.
  items->context().user_data_get().get<mivo_connection_item>(mivo_connection_slot) = c;
}
void on_close(void *, tulp_connect *) {}
constexpr tulp_driver_event_vtrable kEvents = {on_open, on_close};

// The server sends no events; frames on the event code are dropped.
void on_event_recv(void *, tulp_connect *, const void *, uint32_t) {}

// Asks the driver for its present state; a bus without a driver counts as down.
bool link_up(tulp_bus *bus) {
  tulp_driver_basic *d = tulp_bus_driver_get(bus);
  return d != nullptr && d->ops->is_linkup(d);
}

// Sleeps in 100 ms steps (at least one) until the link is up or the deadline passed.
void wait_for_link(tulp_bus *bus, std::chrono::steady_clock::time_point deadline) {
  // The check follows the sleep, so even a timeout of 0 waits one 100 ms step before looking.
  // Returning says nothing about success: the caller finds a dead link through its first query.
  do {
    timespec step{0, 100 * 1000 * 1000};
    // nanosleep writes the time left back into step, so a sleep cut short by a signal resumes with
    // the remainder and does not start over.
    while (nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
    if (link_up(bus))
      return;
  } while (std::chrono::steady_clock::now() < deadline);
}

// ---- the common call ----------------------------------------------------------------------

template <uint32_t N>
using call_t = tulp_client_basic<N, kMaxPayload>;
using small_call = call_t<256>;
using image_call = call_t<8192>;

// Sends one request on the call code and waits for its reply (a feedback frame restarts the
// wait); a failed query prints the reply bytes received so far as data, then a line end.
template <uint32_t N, class... A>
void query(tulp_bus *bus, call_t<N> &c, uint32_t wait, tulp_event_callback feedback,
           void *feedback_ctx, const char *name, const A &...args) {
  // Cleared first so that a request that fails to pack leaves a reply length of 0 and is never
  // sent.
  c.reply_length = 0;
  c.status = c.pack_request(name, args...);
  if (c.status == 0) {
    c.reply = c.buffer;
    // In and out value: the room offered goes in, the number of bytes received comes out.
    c.reply_length = N + 2;
    c.status = tulp_bus_query_feedback_ex(bus, 0, kCallCode, &c.request, c.reply,
                                          &c.reply_length, wait, feedback, feedback_ctx);
    if (c.status != 0) {
      // A length above the room offered cannot count bytes held in the buffer, so nothing but the
      // line end is printed.
      if (c.reply_length > N + 2)
        c.reply_length = 0;
      std::fwrite(c.reply, 1, c.reply_length, stdout);
      std::fputs("\n", stdout);
      std::fflush(stdout);
    }
  }
  c.reply[c.reply_length] = 0;
}

// Decodes [result, outputs...]: the link or decoding failure as 20,000,000 + status, else
// 0 with the server's result in *result.
template <uint32_t N, class... O>
int32_t decode(call_t<N> &c, int32_t &result, O &...outputs) {
  // A status of 3 becomes 20000003. The server's own result is not looked at here; callers must
  // check it separately after a 0.
  if (const int32_t s = c.get_result(result, outputs...); s != 0)
    return kRemoteBase + s;
  return 0;
}

// A call without client handling: the server's result, or 20,000,000 + status.
template <class... O, class... A>
int32_t plain_call(__MIVO_IMPL *h, std::tuple<O &...> outputs, const char *name,
                   const A &...args) {
  small_call c;
  TcpClientData *d = data_of(h);
  query(d->bus, c, d->call_timeout, nullptr, nullptr, name, args...);
  int32_t result = 0;
  // Unpacks the tuple of references so that the outputs are decoded straight into the caller's
  // variables; std::tie() with no arguments means the reply holds a result only.
  const int32_t s =
      std::apply([&](O &...o) { return decode(c, result, o...); }, outputs);
  return s != 0 ? s : result;
}

// Copy rule of the buffered reads: the server's failure as is; more bytes than were asked
// for is a decoding failure; else copied and the length stored.
int32_t copy_read(int32_t result, string_view_type got, uint32_t asked, void *buffer,
                  uint32_t *size) {
  // On a failure neither the buffer nor the size is touched.
  if (result != 0)
    return result;
  // Protects the caller's buffer, which holds only the asked bytes: with 64 asked, a reply of 10
  // is copied and sets the size to 10, while a reply of 65 copies nothing and returns 20000003.
  if (got.size > asked)
    return kDecodeFailed;
  // Skipping an empty copy lets a caller that asked for 0 bytes pass a null buffer.
  if (got.size != 0)
    std::memcpy(buffer, got.data, got.size);
  if (size != nullptr)
    *size = got.size;
  return 0;
}

// A buffered read on the image class: (args...) → [result, bytes], copy rule above.
template <class... A>
int32_t image_read(__MIVO_IMPL *h, uint32_t wait, void *buffer, uint32_t *size, uint32_t asked,
                   const char *name, const A &...args) {
  // The larger call classes go on the heap to spare the caller's stack. The decoded view owns no
  // bytes, so the call object has to live until copy_read is done.
  auto c = std::make_unique<image_call>();
  query(data_of(h)->bus, *c, wait, nullptr, nullptr, name, args...);
  int32_t result = 0;
  string_view_type got;
  if (const int32_t s = decode(*c, result, got); s != 0)
    return s;
  return copy_read(result, got, asked, buffer, size);
}

// A fixed-size record read: a failure as is; another length than asked → decode failure.
int32_t record_read(__MIVO_IMPL *h, const char *name, void *buffer, uint32_t size) {
  small_call c;
  TcpClientData *d = data_of(h);
  // The caller's record size travels with the request, so the server knows which length is
  // expected back.
  query(d->bus, c, d->call_timeout, nullptr, nullptr, name, size);
  int32_t result = 0;
  string_view_type got;
  if (const int32_t s = decode(c, result, got); s != 0)
    return s;
  if (result != 0)
    return result;
  // Must match exactly, as a shorter or longer record would mean that the two ends disagree on its
  // layout.
  if (got.size != size)
    return kDecodeFailed;
  std::memcpy(buffer, got.data, size);
  return 0;
}

// Wraps the memory without copying it, so the caller's data must stay valid until the request has
// been packed.
string_view_type bytes(const void *data, uint32_t size) {
  return string_view_type{static_cast<const char *>(data), size};
}

// ---- progress -----------------------------------------------------------------------------

struct progress_ctx {
  // Carries the user's callback through the feedback functions. The total is the scale for done: a
  // byte count for files and firmware, and unused during Init, which reports out of 100.
  MIVO_PROGRESS_CB cb;
  void *ctx;
  uint32_t total;
  void report(uint32_t done, uint32_t total_now, int8_t state, int32_t error) const {
    // Progress is optional, so callers report freely without testing for a callback. State 0 marks
    // a running report and 1 the closing one, whose error is the call's final return value.
    if (cb != nullptr)
      cb(ctx, done, total_now, state, error);
  }
};

// Reads a little-endian 32-bit word whatever the host's byte order or the data's alignment: bytes
// 64 00 00 00 in hex give 100. A payload shorter than 4 bytes counts as 0.
uint32_t read_word(const void *data, uint32_t length) {
  uint32_t v = 0;
  if (length >= 4) {
    const auto *p = static_cast<const uint8_t *>(data);
    // The top byte is widened to unsigned before the shift, because as a plain int it could run
    // into the sign bit.
    v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  return v;
}

// The frame holds a whole percentage, which is scaled to bytes of the file: 50 with a total of
// 3000 is reported as 1500 of 3000.
int32_t file_feedback(void *context, tulp_bus_ctrlword *, int32_t, const void *data,
                      uint32_t length) {
  const auto *p = static_cast<const progress_ctx *>(context);
  p->report(mivo_tcp_file_progress(read_word(data, length), p->total), p->total, 0, 0);
  return 0;
}

int32_t init_feedback(void *context, tulp_bus_ctrlword *, int32_t, const void *data,
                      uint32_t length) {
  const uint32_t word = read_word(data, length);
  float f;
  // The word holds the bits of a float32 fraction, so they are copied and not converted:
  // 0x3E800000 is 0.25 and is reported as 25 of 100.
  std::memcpy(&f, &word, sizeof f);
  static_cast<const progress_ctx *>(context)->report(mivo_tcp_init_progress(f), 100, 0, 0);
  return 0;
}

// Serves the second part of an update, after the push: the server's percentage fills the last
// fifth of the scale, from 80 to 100 percent of the total.
int32_t firmware_feedback(void *context, tulp_bus_ctrlword *, int32_t, const void *data,
                          uint32_t length) {
  const auto *p = static_cast<const progress_ctx *>(context);
  const auto percent = static_cast<int32_t>(read_word(data, length));
  p->report(mivo_tcp_firmware_progress(percent, p->total), p->total, 0, 0);
  return 0;
}

void firmware_push_progress(void *context, uint32_t done, uint32_t total, int8_t,
                            int32_t error) {
  auto *p = static_cast<progress_ctx *>(context);
  // Kept for the later stage, since firmware_feedback and the closing report scale by this total.
  p->total = total;
  // The push fills the first 80 percent. The transfer's own state is dropped and 0 passed on, so
  // the end of the push is not taken for the end of the update.
  p->report(mivo_tcp_firmware_push_progress(done), total, 0, error);
}

// The bytes after a "remote/" prefix, or null when the name is not a remote file.
const char *remote_name(const char *name) {
  constexpr char kPrefix[] = "remote/";
  // The literal's closing zero is not counted, which leaves 7 characters to compare.
  constexpr size_t n = sizeof kPrefix - 1;
  // A bare "remote/" with nothing after it is not a remote file and goes to the card as an
  // ordinary name; "remote/a.bin" yields "a.bin".
  if (std::strncmp(name, kPrefix, n) != 0 || name[n] == '\0')
    return nullptr;
  return name + n;
}

// ---- the table ------------------------------------------------------------------------------

int32_t lib_init() { return 0; }

// Each early return drops d, whose destructor takes down whatever has been built so far; the
// caller's handle stays null until everything has succeeded.
int32_t open_client(const char *text, uint32_t flags, __MIVO_IMPL **handle) {
  *handle = nullptr;
  mivo_tcp_target target{};
  if (text == nullptr || !mivo_tcp_parse_target(text, &target))
    return MIVO_E_INVALID_ARG;
  auto d = std::make_unique<TcpClientData>();
  // Taken before the driver is created, so the time spent there counts against the connect timeout
  // as well.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_timeout_ms);
  tulp_driver_basic *driver =
      tulp_driver_create_tcp_client(target.ip, target.port, &kEvents, nullptr);
  if (driver == nullptr)
    return MIVO_E_INVALID_ARG;
  d->bus = tulp_bus_create(tulp_protocol_create_modbus_user(), driver, kMaxPayload, 0);
  if (d->bus == nullptr)
    return MIVO_E_INVALID_ARG;
  // Set up before the receive thread starts, so the protocol settings are complete when the first
  // frame is handled.
  for (const uint8_t code : kScrambledCodes)
    tulp_bus_protocol_encrypt_set(d->bus, code,
                                  tulp_protocol_create_encrypt_simple(TULP_SCRAMBLE_KEY_WORD));
  tulp_bus_recv(d->bus, kEventCode, on_event_recv, d.get());
  // Starting a thread throws when the system has no resources for it; the exception is turned into
  // an error code because callers of the table expect one.
  try {
    // Captures the two pointers by value. Both stay valid after d is released to the handle, as
    // only the ownership changes and not the object.
    d->rx = std::thread([bus = d->bus, items = &d->items] { tulp_bus_message_loop(bus, items); });
  } catch (...) {
    return MIVO_E_NO_MEMORY;
  }
  // A timeout is not reported here: the open request below is sent regardless and returns the
  // link's failure as its status.
  wait_for_link(d->bus, deadline);

  small_call c;
  // Until the server has opened its card handle for this connection, the other card calls have
  // nothing to work on.
  query(d->bus, c, 5000, nullptr, nullptr, "MIVO_Open", tulp::make_view(target.remote), flags);
  int32_t result = 0;
  if (const int32_t s = decode(c, result); s != 0)
    return s;
  if (result != 0)
    return result;
  *handle = new __MIVO_IMPL{&__MIVO_ProtocolTcpClientVt, 0, d.release()};
  return 0;
}

// The server's answer is ignored: the local side is taken down and 0 returned even if the link is
// already gone.
int32_t close_client(__MIVO_IMPL *h) {
  {
    small_call c;
    query(data_of(h)->bus, c, data_of(h)->call_timeout, nullptr, nullptr, "MIVO_Close");
  }
  // The connection state goes first, because it is found through the handle that is deleted next.
  delete data_of(h);
  delete h;
  return 0;
}

int32_t protocol_type(__MIVO_IMPL *h, uint32_t *type) {
  return plain_call(h, std::tie(*type), "MIVO_ProtocolType");
}

int32_t board_get_info(__MIVO_IMPL *h, void *buffer, uint32_t size) {
  return record_read(h, "MIVO_BoardGetInfo", buffer, size);
}

int32_t host_get_info(__MIVO_IMPL *h, void *buffer, uint32_t size) {
  return record_read(h, "MIVO_HostGetInfo", buffer, size);
}

// Initialises in two steps: the config data is pushed to the server as "config_file", then
// MIVO_Init is called with that name. The two names must stay equal, and a failed push ends the
// call before Init is sent.
int32_t init_ex(__MIVO_IMPL *h, const void *data, uint32_t length, MIVO_PROGRESS_CB cb,
                void *ctx) {
  TcpClientData *d = data_of(h);
  if (const int32_t s = tulp_remote_file_download(d->bus, 0, kPushCode, "config_file", "wb", data,
                                                  length, cb, ctx);
      s != 0)
    return kRemoteBase + s;
  // Made after the push, which reports to the user's callback directly in its own units; from here
  // on the scale is 0 to 100.
  progress_ctx p{cb, ctx, 0};
  small_call c;
  query(d->bus, c, d->call_timeout, init_feedback, &p, "MIVO_Init",
        tulp::make_view("config_file"));
  int32_t result = 0;
  const int32_t s = decode(c, result);
  const int32_t r = s != 0 ? s : result;
  // Sent on success and failure alike, with the outcome in the error argument.
  p.report(100, 100, 1, r);
  return r;
}

int32_t uninit(__MIVO_IMPL *h) { return plain_call(h, std::tie(), "MIVO_Uninit"); }

// Pushes the image and then has the server load it by the same name, showing both stages as one
// progress run: the push covers 0 to 80 percent, the load 80 to 100. The context is made first
// because the push fills in the total that the load needs.
int32_t load_firmware_ex(__MIVO_IMPL *h, const void *data, uint32_t length, MIVO_PROGRESS_CB cb,
                         void *ctx) {
  TcpClientData *d = data_of(h);
  progress_ctx p{cb, ctx, 0};
  if (const int32_t s = tulp_remote_file_download(d->bus, 0, kPushCode, "fireware.bin", "wb", data,
                                                  length, firmware_push_progress, &p);
      s != 0)
    return kRemoteBase + s;
  small_call c;
  query(d->bus, c, kFirmwareWaitMs, firmware_feedback, &p, "MIVO_LoadFirmware",
        tulp::make_view("fireware.bin"));
  int32_t result = 0;
  const int32_t s = decode(c, result);
  const int32_t r = s != 0 ? s : result;
  p.report(p.total, p.total, 1, r);
  return r;
}

int32_t diagnose(__MIVO_IMPL *h, MIVO_HOST_STATUS *status, MIVO_SLAVE_DIAGNOSE *slaves,
                 uint32_t *count) {
  if (status == nullptr || slaves == nullptr)
    return MIVO_E_INVALID_ARG;
  // The count is the room in records on the way in and the number found on the way out; without it
  // the capacity is 0 and only the host status is filled in.
  const uint32_t capacity = count != nullptr ? *count : 0;
  auto c = std::make_unique<call_t<1048576>>();
  TcpClientData *d = data_of(h);
  query(d->bus, *c, d->call_timeout, nullptr, nullptr, "MIVO_Diagnose", capacity);
  int32_t result = 0;
  // Decoded into locals, so a failed call leaves the caller's status as it was.
  uint32_t ready = 0, error = 0;
  string_view_type records;
  if (const int32_t s = decode(*c, result, ready, error, records); s != 0)
    return s;
  if (result != 0)
    return result;
  status->ready = ready;
  status->error = error;
  // Whole records only; at 28 bytes each, 84 bytes make 3.
  const uint32_t n = records.size / sizeof(MIVO_SLAVE_DIAGNOSE);
  if (count != nullptr)
    *count = n;
  // All or nothing: with room for 4 and 6 found, no record is copied, the count becomes 6 and the
  // call still returns 0. Callers must compare the count with their capacity before reading the
  // records.
  if (capacity != 0 && n <= capacity)
    std::memcpy(slaves, records.data, size_t{n} * sizeof(MIVO_SLAVE_DIAGNOSE));
  return 0;
}

// Refused outright, in line with the receive handler that drops event frames.
int32_t event_listen(__MIVO_IMPL *, MIVO_EVENT_CB, void *) { return MIVO_E_NOT_SUPPORTED; }

// Answered from the local driver without a request, so it works while the server is unreachable.
int32_t link_get_status(__MIVO_IMPL *h, MIVO_LINK_STATUS *status) {
  if (status == nullptr)
    return MIVO_E_INVALID_ARG;
  status->link = link_up(data_of(h)->bus) ? 1 : 0;
  status->reserved = 0;
  return 0;
}

int32_t host_get_status(__MIVO_IMPL *h, MIVO_HOST_STATUS *status) {
  if (status == nullptr)
    return MIVO_E_INVALID_ARG;
  // The two fields are bound by reference and filled by the decoder in reply order, ready before
  // error.
  return plain_call(h, std::tie(status->ready, status->error), "MIVO_HostGetStatus");
}

int32_t host_set_status(__MIVO_IMPL *h, uint32_t ready) {
  return plain_call(h, std::tie(), "MIVO_HostSetStatus", ready);
}

int32_t io_input_read(__MIVO_IMPL *h, MIVO_IO_TYPE type, void *buffer, uint32_t *size,
                      uint32_t timeout) {
  // A null size means that 0 bytes are asked for, and a null buffer is accepted only in that case.
  const uint32_t asked = size != nullptr ? *size : 0;
  if (asked != 0 && buffer == nullptr)
    return MIVO_E_INVALID_ARG;
  // The timeout is an argument for the server; how long this side waits for the reply is the
  // connection's own call timeout.
  return image_read(h, data_of(h)->call_timeout, buffer, size, asked, "MIVO_IOInputRead", type,
                    asked, timeout);
}

int32_t io_output_write(__MIVO_IMPL *h, MIVO_IO_TYPE type, const void *data, uint32_t size,
                        uint32_t timeout) {
  if (data == nullptr)
    return MIVO_E_INVALID_ARG;
  auto c = std::make_unique<image_call>();
  query(data_of(h)->bus, *c, data_of(h)->call_timeout, nullptr, nullptr, "MIVO_IOOutputWrite",
        type, bytes(data, size), timeout);
  int32_t result = 0;
  const int32_t s = decode(*c, result);
  return s != 0 ? s : result;
}

int32_t io_output_read(__MIVO_IMPL *h, MIVO_IO_TYPE type, void *buffer, uint32_t *size,
                       uint32_t timeout) {
  if (buffer == nullptr || size == nullptr)
    return MIVO_E_INVALID_ARG;
  // The size is passed twice, as the place for the length received and by value as the limit,
  // which therefore survives the overwrite.
  return image_read(h, data_of(h)->call_timeout, buffer, size, *size, "MIVO_IOOutputRead", type,
                    *size, timeout);
}

int32_t slave_get_info(__MIVO_IMPL *h, uint32_t slave, uint32_t cached, void *buffer,
                       uint32_t size) {
  // Cleared first, so every failure that copies nothing leaves zeros and no stale data.
  std::memset(buffer, 0, size);
  small_call c;
  query(data_of(h)->bus, c, data_of(h)->call_timeout, nullptr, nullptr, "MIVO_SlaveGetInfo",
        slave, cached, size);
  int32_t result = 0;
  string_view_type got;
  if (const int32_t s = decode(c, result, got); s != 0)
    return s;
  // Unlike record_read, a record of full length is delivered even with a failing result, and that
  // result is still returned.
  if (got.size == size) {
    std::memcpy(buffer, got.data, size);
    return result;
  }
  // Without a full record the server's error wins; a claimed success with the wrong length becomes
  // a decoding failure.
  return result != 0 ? result : kDecodeFailed;
}

int32_t slave_get_status(__MIVO_IMPL *h, uint32_t slave, MIVO_SLAVE_STATUS *status) {
  if (status == nullptr)
    return MIVO_E_INVALID_ARG;
  return plain_call(h, std::tie(status->state, status->error), "MIVO_SlaveGetStatus", slave);
}

int32_t slave_io_input_read(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type, void *buffer,
                            uint32_t *size, uint32_t timeout) {
  if (buffer == nullptr || size == nullptr)
    return MIVO_E_INVALID_ARG;
  return image_read(h, data_of(h)->call_timeout, buffer, size, *size, "MIVO_SlaveIOInputRead",
                    slave, type, *size, timeout);
}

// The counterpart of plain_call for requests that carry process data: same return rule, larger
// call class on the heap, and no outputs besides the result.
template <class... A>
int32_t image_call_plain(__MIVO_IMPL *h, const char *name, const A &...args) {
  auto c = std::make_unique<image_call>();
  query(data_of(h)->bus, *c, data_of(h)->call_timeout, nullptr, nullptr, name, args...);
  int32_t result = 0;
  const int32_t s = decode(*c, result);
  return s != 0 ? s : result;
}

int32_t slave_io_output_write(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type,
                              const void *data, uint32_t size, uint32_t timeout) {
  if (data == nullptr)
    return MIVO_E_INVALID_ARG;
  return image_call_plain(h, "MIVO_SlaveIOOutputWrite", slave, type, bytes(data, size), timeout);
}

int32_t slave_io_output_mask_write(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type,
                                   const void *mask, const void *data, uint32_t size,
                                   uint32_t timeout) {
  if (mask == nullptr || data == nullptr)
    return MIVO_E_INVALID_ARG;
  // One size covers both views, so mask and data must each hold that many bytes.
  return image_call_plain(h, "MIVO_SlaveIOOutputMaskWrite", slave, type, bytes(mask, size),
                          bytes(data, size), timeout);
}

int32_t slave_io_output_read(__MIVO_IMPL *h, uint32_t slave, MIVO_IO_TYPE type, void *buffer,
                             uint32_t *size, uint32_t timeout) {
  if (buffer == nullptr || size == nullptr)
    return MIVO_E_INVALID_ARG;
  return image_read(h, data_of(h)->call_timeout, buffer, size, *size, "MIVO_SlaveIOOutputRead",
                    slave, type, *size, timeout);
}

int32_t watchdog_config(__MIVO_IMPL *h, uint32_t slave, uint32_t type, const void *mask,
                        const void *data, uint32_t length) {
  if (mask == nullptr || data == nullptr)
    return MIVO_E_INVALID_ARG;
  return image_call_plain(h, "MIVO_WatchDogConfig", slave, type, bytes(mask, length),
                          bytes(data, length));
}

int32_t watchdog_query(__MIVO_IMPL *h, uint32_t slave, uint32_t *type, uint32_t *timeout,
                       void *mask, void *data, uint32_t *length) {
  if (type == nullptr || timeout == nullptr || mask == nullptr || data == nullptr ||
      length == nullptr)
    return MIVO_E_INVALID_ARG;
  // Saved because the length is overwritten before the copies, while both parts are checked
  // against the room the caller gave.
  const uint32_t asked = *length;
  auto c = std::make_unique<image_call>();
  query(data_of(h)->bus, *c, data_of(h)->call_timeout, nullptr, nullptr, "MIVO_WatchDogQuery",
        slave, asked);
  int32_t result = 0;
  string_view_type got_mask, got_set;
  // Type and timeout are decoded straight into the caller's variables, so they may have changed
  // even when the call then returns an error.
  if (const int32_t s = decode(*c, result, *type, *timeout, got_mask, got_set); s != 0)
    return s;
  if (result != 0)
    return result;
  // The same limit holds for mask and data, and both are checked before either buffer is written.
  if (got_mask.size > asked || got_set.size > asked)
    return kDecodeFailed;
  *length = got_mask.size;
  std::memcpy(mask, got_mask.data, got_mask.size);
  std::memcpy(data, got_set.data, got_set.size);
  return 0;
}

int32_t watchdog_enable(__MIVO_IMPL *h, uint32_t timeout) {
  return plain_call(h, std::tie(), "MIVO_WatchDogEnable", timeout);
}

int32_t watchdog_clear(__MIVO_IMPL *h) { return plain_call(h, std::tie(), "MIVO_WatchDogClear"); }

int32_t mailbox_read(__MIVO_IMPL *h, uint32_t service, const void *address,
                     uint32_t address_length, void *buffer, uint32_t *size, uint32_t timeout) {
  if (address == nullptr || buffer == nullptr || size == nullptr)
    return MIVO_E_INVALID_ARG;
  small_call c;
  // The caller's timeout serves twice, as the wait for the reply and as the server's argument,
  // where the process data calls wait for the connection's call timeout.
  query(data_of(h)->bus, c, timeout, nullptr, nullptr, "MIVO_MailboxRead", service,
        bytes(address, address_length), *size, timeout);
  int32_t result = 0;
  string_view_type got;
  if (const int32_t s = decode(c, result, got); s != 0)
    return s;
  // The limit is read from the size before copy_read stores the received length there.
  return copy_read(result, got, *size, buffer, size);
}

int32_t mailbox_write(__MIVO_IMPL *h, uint32_t service, const void *address,
                      uint32_t address_length, const void *data, uint32_t size,
                      uint32_t timeout) {
  if (address == nullptr || data == nullptr)
    return MIVO_E_INVALID_ARG;
  small_call c;
  query(data_of(h)->bus, c, timeout, nullptr, nullptr, "MIVO_MailboxWrite", service,
        bytes(address, address_length), bytes(data, size), timeout);
  int32_t result = 0;
  const int32_t s = decode(c, result);
  return s != 0 ? s : result;
}

int32_t mailbox_query(__MIVO_IMPL *h, uint32_t service, const void *address,
                      uint32_t address_length, const void *data, uint32_t size, void *buffer,
                      uint32_t *read_size, uint32_t timeout) {
  if (address == nullptr || data == nullptr || buffer == nullptr || read_size == nullptr)
    return MIVO_E_INVALID_ARG;
  small_call c;
  // Sends the data to write together with the room for the answer, so one round trip does both the
  // write and the read.
  query(data_of(h)->bus, c, timeout, nullptr, nullptr, "MIVO_MailboxQuery", service,
        bytes(address, address_length), bytes(data, size), *read_size, timeout);
  int32_t result = 0;
  string_view_type got;
  if (const int32_t s = decode(c, result, got); s != 0)
    return s;
  return copy_read(result, got, *read_size, buffer, read_size);
}

int32_t file_get_info(__MIVO_IMPL *h, const char *name, MIVO_FILE_INFO *info) {
  if (name == nullptr)
    return MIVO_E_INVALID_ARG;
  TcpClientData *d = data_of(h);
  // Names with the prefix are files of the server itself and go to its file service; others are
  // passed on to the card.
  if (const char *remote = remote_name(name)) {
    call_t<255> c;
    query(d->bus, c, 5000, nullptr, nullptr, "remote_file_get_info", tulp::make_view(remote));
    bool dir = false;
    uint32_t size = 0;
    uint64_t created = 0, modified = 0;
    // This service replies without a leading result word, so the outputs are unpacked directly and
    // only a status can fail.
    if (const int32_t s = c.get_result(dir, size, created, modified); s != 0)
      return kRemoteBase + s;
    info->dir = dir ? 1 : 0;
    info->size = size;
    info->create_time = created;
    info->modify_time = modified;
    return 0;
  }
  small_call c;
  query(d->bus, c, d->call_timeout, nullptr, nullptr, "MIVO_FileGetInfo", tulp::make_view(name));
  int32_t result = 0;
  string_view_type got;
  if (const int32_t s = decode(c, result, got); s != 0)
    return s;
  if (result != 0)
    return result;
  // The record crosses the link as raw bytes, so its size has to be the same on both ends before
  // it is copied over the structure.
  if (got.size != sizeof *info)
    return kDecodeFailed;
  std::memcpy(info, got.data, sizeof *info);
  return 0;
}

int32_t file_download(__MIVO_IMPL *h, const char *name, const char *mode, const void *data,
                      uint32_t length, MIVO_PROGRESS_CB cb, void *ctx) {
  if (name == nullptr || mode == nullptr)
    return MIVO_E_INVALID_ARG;
  TcpClientData *d = data_of(h);
  // The transfer helper handles server files and their progress itself; only its status is moved
  // into the 20,000,000 range.
  if (const char *remote = remote_name(name)) {
    const int32_t s = tulp_remote_file_download(d->bus, 0, kCallCode, remote, mode, data, length,
                                                cb, ctx);
    return s != 0 ? kRemoteBase + s : 0;
  }
  // The length is the scale by which file_feedback turns the server's percentages into bytes.
  progress_ctx p{cb, ctx, length};
  auto c = std::make_unique<image_call>();
  // The whole content travels in this single request, unlike the server files above.
  query(d->bus, *c, d->call_timeout, file_feedback, &p, "MIVO_FileDownload",
        tulp::make_view(name), tulp::make_view(mode), bytes(data, length));
  int32_t result = 0;
  const int32_t s = decode(*c, result);
  const int32_t r = s != 0 ? s : result;
  p.report(0, length, 1, r);
  return r;
}

int32_t file_upload(__MIVO_IMPL *h, const char *name, uint32_t offset, void *buffer,
                    uint32_t *size, MIVO_PROGRESS_CB cb, void *ctx) {
  if (name == nullptr || size == nullptr)
    return MIVO_E_INVALID_ARG;
  TcpClientData *d = data_of(h);
  if (const char *remote = remote_name(name)) {
    const int32_t s =
        tulp_remote_file_upload(d->bus, 0, kCallCode, remote, offset, buffer, size, cb, ctx);
    return s != 0 ? kRemoteBase + s : 0;
  }
  // The size is the room on entry and the bytes received on return, so the entry value is kept for
  // the request, the progress scale and the limit check.
  const uint32_t total = *size;
  progress_ctx p{cb, ctx, total};
  auto c = std::make_unique<image_call>();
  query(d->bus, *c, d->call_timeout, file_feedback, &p, "MIVO_FileUpload", tulp::make_view(name),
        offset, total);
  int32_t result = 0;
  string_view_type got;
  if (const int32_t s = decode(*c, result, got); s != 0) {
    // Closes the progress run, so a listener waiting for state 1 also learns of a lost link.
    p.report(0, total, 1, s);
    return s;
  }
  // Checked before the copy, as the caller's buffer has room for no more than the total asked.
  if (got.size > total)
    return kDecodeFailed;
  std::memcpy(buffer, got.data, got.size);
  *size = got.size;
  // Returned after the copy, so bytes sent along with a server error are delivered too.
  return result;
}

int32_t slave_fix_addr_to_index(__MIVO_IMPL *h, uint16_t fixed_address, uint16_t *index) {
  if (index == nullptr)
    return MIVO_E_INVALID_ARG;
  small_call c;
  query(data_of(h)->bus, c, data_of(h)->call_timeout, nullptr, nullptr,
        "MIVO_SlaveFixAddr2Index", fixed_address);
  int32_t result = 0;
  // A local, so the caller's index is left alone when the reply cannot be decoded; it is stored
  // even when the server's result is an error.
  uint16_t got = 0;
  if (const int32_t s = decode(c, result, got); s != 0)
    return s;
  *index = got;
  return result;
}

int32_t io_poll_sync_mode(__MIVO_IMPL *h, uint32_t mode) {
  return plain_call(h, std::tie(), "MIVO_IOPollSyncMode", mode);
}

}  // namespace

// Every slot but the path forms of Init and LoadFirmware: the API reaches those through the
// memory forms.
const MIVO_PROTOCOL_VT __MIVO_ProtocolTcpClientVt = [] {
  // Value-initialised, so slots not assigned below stay null and can be told apart from supported
  // ones.
  MIVO_PROTOCOL_VT vt{};
  vt.name = "tcp";
  vt.LibInit = lib_init;
  vt.Open = open_client;
  vt.Close = close_client;
  vt.ProtocolType = protocol_type;
  vt.BoardGetInfo = board_get_info;
  vt.InitEx = init_ex;
  vt.Uninit = uninit;
  vt.LoadFirmwareEx = load_firmware_ex;
  vt.Diagnose = diagnose;
  vt.EventListen = event_listen;
  vt.LinkGetStatus = link_get_status;
  vt.HostGetInfo = host_get_info;
  vt.HostGetStatus = host_get_status;
  vt.HostSetStatus = host_set_status;
  vt.IOInputRead = io_input_read;
  vt.IOOutputWrite = io_output_write;
  vt.IOOutputRead = io_output_read;
  vt.SlaveGetInfo = slave_get_info;
  vt.SlaveGetStatus = slave_get_status;
  vt.SlaveIOInputRead = slave_io_input_read;
  vt.SlaveIOOutputWrite = slave_io_output_write;
  vt.SlaveIOOutputMaskWrite = slave_io_output_mask_write;
  vt.SlaveIOOutputRead = slave_io_output_read;
  vt.WatchDogConfig = watchdog_config;
  vt.WatchDogQuery = watchdog_query;
  vt.WatchDogEnable = watchdog_enable;
  vt.WatchDogClear = watchdog_clear;
  vt.MailboxRead = mailbox_read;
  vt.MailboxWrite = mailbox_write;
  vt.MailboxQuery = mailbox_query;
  vt.FileGetInfo = file_get_info;
  vt.FileDownload = file_download;
  vt.FileUpload = file_upload;
  vt.SlaveFixAddr2Index = slave_fix_addr_to_index;
  vt.IOPollSyncMode = io_poll_sync_mode;
  return vt;
}();

// Sets the limit, in milliseconds, for opens that start afterwards. It is a plain variable without
// a lock, so set it before other threads open connections.
extern "C" int32_t MIVO_TcpClientSetConnectTimeout(uint32_t ms) {
  connect_timeout_ms = ms;
  return 0;
}

// Splits "ip:port;remote" at the first colon and at the first semicolon after it; both must be
// there. The ip is copied, but remote points into text, which must therefore outlive the result.
bool mivo_tcp_parse_target(const char *text, mivo_tcp_target *out) {
  const char *colon = std::strchr(text, ':');
  // Equality is refused too, since the ip field also needs room for its closing zero.
  if (colon == nullptr || colon - text >= static_cast<ptrdiff_t>(sizeof out->ip))
    return false;
  const char *semicolon = std::strchr(colon + 1, ';');
  if (semicolon == nullptr)
    return false;
  std::memcpy(out->ip, text, static_cast<size_t>(colon - text));
  out->ip[colon - text] = '\0';
  // Base 0 accepts prefixes: "502" and "0x1F6" are the same port, while a leading 0 means octal.
  // The conversion stops at the semicolon by itself.
  out->port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 0));
  // May be an empty text when nothing follows the semicolon.
  out->remote = semicolon + 1;
  return true;
}

uint32_t mivo_tcp_file_progress(uint32_t percent, uint32_t total) {
  // Multiplied in 64 bits, as a percentage of a large file would overflow 32 bits before the
  // division.
  return static_cast<uint32_t>(uint64_t{percent} * total / 100);
}

uint32_t mivo_tcp_init_progress(float fraction) {
  // The cast cuts off the fraction and does not round, so 0.999 gives 99 and 100 is shown only
  // once the work is complete.
  return static_cast<uint32_t>(100.0f * fraction);
}

uint32_t mivo_tcp_firmware_push_progress(uint32_t done) {
  // Maps the bytes pushed to the first 80 percent of the scale: 500 of 1000 becomes 400, and the
  // finished push 800.
  return static_cast<uint32_t>(uint64_t{done} * 8 / 10);
}

uint32_t mivo_tcp_firmware_progress(int32_t percent, uint32_t total) {
  // Picks up where the push ended. With a total of 1000, 0 percent gives 800, 50 gives 900 and 100
  // gives 1000; the division by 5 drops remainders, so the value moves once per 5 percent.
  return static_cast<uint32_t>(((int64_t{percent} / 5 + 80) * int64_t{total}) / 100);
}
