/*
 * Cuts outgoing messages into fragments, scrambles and frames them and hands them to a driver, and
 * takes received bytes back to request handlers and waiting queries. A driver asks
 * tulp_connect_rx_getbuff for room and reports the bytes to tulp_connect_rx_join, which dispatches
 * complete frames as requests or replies. Senders, receivers and waiters share one list of pending
 * queries, where a reply finds its record by id. Handlers and scramblers must be set before the
 * first message loop starts, and tulp_bus_stop must come before tulp_bus_destroy.
 */
#include "tulp/bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "clock.h"
#include "tulp/log.h"

// Pending queries, newest at the head; replies are matched from the oldest (tail).
struct tulp_event_list {
  // Also guards result, done and start_ms of the listed records, which the receiving thread
  // changes while a waiter reads them.
  std::mutex lock;
  std::condition_variable cond;
  tulp_event* head = nullptr;
  tulp_event* tail = nullptr;
};

// Locks are always taken in the order channel, bus, list.
struct __tulp_bus {
  // Cleared by tulp_bus_stop; tulp_bus_destroy refuses to run while it is set.
  std::atomic<uint8_t> alive{1};
  uint8_t loop_started = 0;  // under the bus lock; configuration is refused once set
  struct channel {
    std::mutex lock;  // one outgoing message (all fragments) at a time
    // Owned by the channel and used under its lock for sending; each connection works with its own
    // clone.
    tulp_protocol_encrypt_basic* scrambler = nullptr;
    tulp_bus_handler handler = nullptr;
    void* user = nullptr;
  } channels[128];
  tulp_protocol_transfer_basic* protocol = nullptr;
  tulp_driver_basic* driver = nullptr;
  uint16_t max_payload = 0;
  uint32_t message_limit = 0;
  tulp_event_list list;
  std::mutex lock;  // the frame protocol's work buffer and the driver's writes
};

namespace {

constexpr uint32_t rx_head_room = 24;
constexpr uint32_t rx_limit = 1048576;
constexpr uint32_t code_count = 128;

// A fragment: a view of `n` payload bytes at `offset` that owns nothing.
dearray_t fragment_of(const dearray_t* payload, uint32_t offset, uint32_t n) {
  // An empty payload may come without data, and no offset may be added to a null pointer.
  if (payload->data == nullptr) return {nullptr, nullptr, nullptr, 0, payload->borrowed, 1, nullptr};
  return {payload->alloc_start, payload->alloc_end, payload->data + offset, n, payload->borrowed,
          1, nullptr};
}

// One fragment can carry both flags: a total of 0 gives offset 0 and n 0, so FIRST and LAST. 250
// bytes cut at 100 give FIRST, no flag, then LAST.
uint8_t edge_flags(uint32_t offset, uint32_t n, uint32_t total) {
  return static_cast<uint8_t>((offset == 0 ? TULP_BUS_FLAG_FIRST : 0) |
                              (offset + n == total ? TULP_BUS_FLAG_LAST : 0));
}

void list_push_front(tulp_event_list& l, tulp_event* e) {
  e->prev = nullptr;
  e->next = l.head;
  if (l.head != nullptr)
    l.head->prev = e;
  else
    l.tail = e;
  l.head = e;
  e->list = &l;
  // Stays set after list_unlink clears `list`, so tulp_event_deinit can still find the lock to
  // take.
  e->home = &l;
}

void list_unlink(tulp_event_list& l, tulp_event* e) {
  (e->prev != nullptr ? e->prev->next : l.head) = e->next;
  (e->next != nullptr ? e->next->prev : l.tail) = e->prev;
  e->next = e->prev = nullptr;
  e->list = nullptr;
}

// Sends the payload as fragments of at most max_payload bytes and stops at the first error, so
// earlier fragments may already be out. With a record, the message is a query. When the last send
// fails the record is already on the list, so the caller has to call tulp_event_deinit on it in
// that case too.
int32_t send_message(tulp_bus* bus, uint32_t connection_id, uint8_t code, dearray_t* payload,
                     tulp_event* record) {
  if (code >= code_count) return TULP_BUS_E_CODE;
  auto& ch = bus->channels[code];
  std::lock_guard channel_lock(ch.lock);
  const uint32_t total = payload->length;
  uint32_t offset = 0;
  // The body runs once even for a length of 0, so an empty message still goes out as one frame.
  do {
    const uint32_t n = std::min<uint32_t>(bus->max_payload, total - offset);
    dearray_t frag = fragment_of(payload, offset, n);
    const tulp_bus_ctrlword ctrl{code, static_cast<uint8_t>(edge_flags(offset, n, total) |
                                                            TULP_BUS_FLAG_REQUEST)};
    offset += n;
    int32_t r = 0;
    if (ch.scrambler != nullptr) r = ch.scrambler->ops->encode(ch.scrambler, &frag, nullptr);
    if (r == 0) {
      // Taken anew for each fragment, so messages on other codes can slip in between, while the
      // channel lock keeps two messages on the same code apart.
      std::lock_guard bus_lock(bus->lock);
      uint64_t id = 0;
      r = bus->protocol->ops->request_encode(bus->protocol, &frag, &ctrl, &id);
      if (r == 0 && record != nullptr && (ctrl.flags & TULP_BUS_FLAG_LAST)) {
        // Pending before the last fragment can reach the peer.
        std::lock_guard list_lock(bus->list.lock);
        // Each fragment is encoded with a fresh id variable; the reply is matched against the id
        // of the last one.
        record->id = id;
        list_push_front(bus->list, record);
      }
      if (r == 0)
        r = bus->driver->ops->send(bus->driver, connection_id, &frag, TULP_BUS_SEND_LIMIT_US);
    }
    dearray_release(&frag);
    if (r != 0) return r;
  } while (offset < total);
  return 0;
}

// Cuts a reply into fragments as send_message does, but takes no channel lock: the scrambler must
// be the connection's own clone, or the caller must hold the channel lock. With a max_payload of
// 100 an error reply carries up to 96 bytes per fragment. tulp_bus_create demands at least 8, so
// the share cannot reach 0 and the loop advances.
int32_t send_response(tulp_bus* bus, tulp_protocol_encrypt_basic* scrambler,
                      const tulp_protocol_request* record, int32_t error, dearray_t* payload,
                      uint8_t extra_flags) {
  // Every fragment of an error reply keeps room for the error code.
  const uint32_t share = error != 0 ? bus->max_payload - 4u : bus->max_payload;
  const uint32_t total = payload->length;
  uint32_t offset = 0;
  do {
    const uint32_t n = std::min(share, total - offset);
    dearray_t frag = fragment_of(payload, offset, n);
    const uint8_t flags = edge_flags(offset, n, total) | extra_flags;
    offset += n;
    // The copy owns nothing; encoding takes the saved header off the copy only.
    tulp_protocol_request copy = *record;
    copy.data.free_fn = nullptr;
    int32_t r = 0;
    // Replies pass the request record to the scrambler, where send_message passes null.
    if (scrambler != nullptr) r = scrambler->ops->encode(scrambler, &frag, &copy);
    if (r == 0) {
      std::lock_guard bus_lock(bus->lock);
      r = bus->protocol->ops->response_encode(bus->protocol, &frag, &flags, error, &copy);
      if (r == 0)
        r = bus->driver->ops->response(bus->driver, &copy, &frag, TULP_BUS_SEND_LIMIT_US);
    }
    dearray_release(&frag);
    if (r != 0) return r;
  } while (offset < total);
  return 0;
}

// Only lengths and states go back to zero; the buffers and the cloned scramblers stay for the next
// peer.
void empty_connection(tulp_connect* c) {
  c->error = 0;
  c->rx.length = 0;
  c->request.data.length = 0;
  for (auto& s : c->codes) {
    s.merged.length = 0;
    s.state = TULP_MERGE_IDLE;
  }
}

// Also undoes a half-built connection: tulp_connect{} starts the scramblers as null, so only those
// that were cloned are destroyed.
void release_connection(tulp_connect* c) {
  for (auto& s : c->codes) {
    if (s.scrambler != nullptr) s.scrambler->ops->destroy(s.scrambler);
    dearray_release(&s.merged);
  }
  dearray_release(&c->request.data);
  dearray_release(&c->rx);
  delete c;
}

// Builds the receiving side for one message loop. It reads the channels without a lock, which
// holds because loop_started has already frozen the configuration. Reassembly buffers are
// allocated up front only for codes that have a handler.
tulp_connect* make_connection(tulp_bus* bus, tulp_connect_user_data_basic* user) {
  auto* c = new (std::nothrow) tulp_connect{};
  if (c == nullptr) return nullptr;
  c->bus = bus;
  c->protocol = bus->protocol;
  c->user = user;
  const uint32_t m = bus->max_payload;
  bool ok = true;
  for (uint32_t i = 0; i < code_count; ++i) {
    const auto& ch = bus->channels[i];
    // A copy that fails leaves this connection's frames on the code unscrambled.
    if (ch.scrambler != nullptr) c->codes[i].scrambler = ch.scrambler->ops->clone(ch.scrambler);
    if (ch.handler != nullptr) ok = ok && dearray_alloc(&c->codes[i].merged, 2 * m, 0) == 0;
  }
  ok = ok && dearray_alloc(&c->request.data, 256, 0) == 0;
  // For a max_payload of 8, twice that is raised to 64 and the head room makes it 88; for 40000,
  // 80000 is cut to 65599 and becomes 65623. The floor of 64 matches tulp_connect_rx_getbuff,
  // which wants more than 63 free bytes.
  ok = ok && dearray_alloc(&c->rx, std::max<uint32_t>(std::min<uint32_t>(2 * m, 65599), 64) +
                                       rx_head_room,
                           rx_head_room) == 0;
  if (!ok) {
    release_connection(c);
    return nullptr;
  }
  return c;
}

void dispatch_request(tulp_connect* c, dearray_t& view) {
  tulp_bus* bus = c->bus;
  // Fills c->request, from which any reply is built, so it has to come before the steps that may
  // answer with an error. When it fails there is only a log line and no reply.
  const int32_t r = c->protocol->ops->request_decode(&view, &c->request);
  if (r != 0) {
    TULP_LOG(TULP_LOG_ERROR, "request decode err(%d)", r);
    return;
  }
  const uint8_t code = c->ctrl.code & TULP_FRAME_CODE_MASK;
  tulp_protocol_encrypt_basic* scrambler = c->codes[code].scrambler;
  if (scrambler != nullptr && scrambler->ops->decode(scrambler, &view, &c->request) != 0) {
    tulp_connect_response(c, TULP_BUS_E_UNSCRAMBLE, nullptr, 0);
    return;
  }
  const auto& ch = bus->channels[code];
  if (ch.handler == nullptr) {
    tulp_connect_response(c, TULP_BUS_E_CODE, nullptr, 0);
    return;
  }
  // Called once per fragment, not once per message; a handler that expects longer requests joins
  // them with tulp_connect_fc_merge.
  ch.handler(ch.user, c, view.data, view.length);
}

// Finds the pending query for a reply frame, passes the bytes to its callback and completes it at
// the last fragment or when the callback returns nonzero.
void dispatch_reply(tulp_connect* c, dearray_t& view) {
  tulp_bus* bus = c->bus;
  uint64_t id = 0;
  int32_t error = 0;
  const int32_t r = c->protocol->ops->response_decode(&view, &id, &error);
  if (r != 0) {
    TULP_LOG(TULP_LOG_ERROR, "response decode err(%d)", r);
    return;
  }
  tulp_protocol_encrypt_basic* scrambler = c->codes[c->ctrl.code & TULP_FRAME_CODE_MASK].scrambler;
  if (scrambler != nullptr) scrambler->ops->decode(scrambler, &view, &c->request);

  tulp_event_list& l = bus->list;
  // Held while the callbacks run, so that tulp_event_deinit cannot return in the middle of one. A
  // callback therefore must not send a query, or wait for or deinit a sent record, on the same
  // bus: each of these takes this lock.
  std::unique_lock list_lock(l.lock);
  tulp_event* e = l.tail;
  while (e != nullptr && (e->id != id || e->done)) e = e->prev;
  // Ordinary for a late reply: the query timed out and its record was taken off the list.
  if (e == nullptr) return;
  const bool last = (c->ctrl.flags & TULP_BUS_FLAG_LAST) != 0;
  // Feedback never completes a query, even with LAST set. It restarts the time limit, because
  // tulp_event_wait measures from start_ms.
  if (c->ctrl.flags & TULP_BUS_FLAG_FEEDBACK) {
    if (e->feedback_cb != nullptr) e->feedback_cb(e->feedback_ctx, &c->ctrl, 0, view.data, view.length);
    e->start_ms = tulp::clock::now_ms();
    return;
  }
  // An error does not end the query by itself; the fragments up to the last one are still
  // consumed. A later fragment without an error leaves the stored one in place.
  if (error != 0) e->result = error;
  if (e->reply_cb != nullptr) {
    const int32_t cr = e->reply_cb(e->reply_ctx, &c->ctrl, error, view.data, view.length);
    if (cr != 0) {
      // The peer's error wins over the callback's own. A nonzero return ends the query at once,
      // and the fragments that follow find no record and are dropped.
      if (e->result == 0) e->result = cr;
      e->done = 1;
    } else if (last) {
      e->done = 1;
    }
  } else if (last) {
    e->done = 1;
  }
  if (e->done) {
    list_unlink(l, e);
    // Woken after the unlock, the waiter finds the list lock free instead of
    // going back to sleep on it.
    list_lock.unlock();
    // One condition variable serves every query on the bus, so all waiters wake and each checks
    // its own done. After the unlock `e` must not be touched, since its owner may already have
    // released it.
    l.cond.notify_all();
  }
}

void dispatch(tulp_connect* c, uint8_t* frame, uint32_t size) {
  if (!c->protocol->ops->get_frame_info(c->protocol, frame, size, &c->ctrl)) return;
  // The view lies directly in the receive buffer. tulp_connect_rx_join moves or overwrites those
  // bytes later, so handlers and callbacks must copy what they want to keep.
  dearray_t view{frame, frame + size, frame, size, 0, 0, nullptr};
  if (c->ctrl.flags & TULP_BUS_FLAG_REQUEST)
    dispatch_request(c, view);
  else
    dispatch_reply(c, view);
}

}  // namespace

// ---- creation and configuration -----------------------------------------------------------

tulp_bus* tulp_bus_create(tulp_protocol_transfer_basic* protocol, tulp_driver_basic* driver,
                          uint16_t max_payload, uint32_t message_limit) {
  // The bus takes over protocol and driver from this call on: if anything is refused, both are
  // destroyed here and the caller must not use them again. init runs last, only when the other
  // checks have passed.
  const bool accepted = protocol != nullptr && driver != nullptr && max_payload >= 8 &&
                        (message_limit == 0 || max_payload < message_limit) &&
                        protocol->ops->init(protocol, max_payload) == 0;
  tulp_bus* bus = accepted ? new (std::nothrow) tulp_bus : nullptr;
  if (bus == nullptr) {
    if (protocol != nullptr) protocol->ops->destroy(protocol);
    if (driver != nullptr) driver->ops->destroy(driver);
    return nullptr;
  }
  bus->protocol = protocol;
  bus->driver = driver;
  bus->max_payload = max_payload;
  // A limit of 0 means none, expressed as the largest u32 so that tulp_connect_fc_merge needs no
  // special case.
  bus->message_limit = message_limit == 0 ? 0xFFFFFFFFu : message_limit;
  return bus;
}

// Sets or, with a null handler, clears the handler of a code; clearing drops the user pointer too.
int32_t tulp_bus_recv(tulp_bus* bus, uint8_t code, tulp_bus_handler handler, void* user) {
  if (code >= code_count) return TULP_BUS_E_RECV_CODE;
  std::lock_guard bus_lock(bus->lock);
  if (bus->loop_started) return TULP_BUS_E_IN_USE;
  bus->channels[code].handler = handler;
  bus->channels[code].user = handler != nullptr ? user : nullptr;
  return 0;
}

// Hands the scrambler to the bus only when 0 is returned; after a refusal or a failed init the
// caller still owns it and the previous one stays in place.
int32_t tulp_bus_protocol_encrypt_set(tulp_bus* bus, uint8_t code,
                                      tulp_protocol_encrypt_basic* scrambler) {
  if (code >= code_count) return TULP_BUS_E_CODE;
  std::lock_guard channel_lock(bus->channels[code].lock);
  std::lock_guard bus_lock(bus->lock);
  if (bus->loop_started) return TULP_BUS_E_IN_USE;
  if (scrambler != nullptr) {
    const int32_t r = scrambler->ops->init(scrambler, bus->max_payload);
    if (r != 0) return r;
  }
  tulp_protocol_encrypt_basic*& slot = bus->channels[code].scrambler;
  // Setting the same object again must not destroy it just before it is stored.
  if (slot != nullptr && slot != scrambler) slot->ops->destroy(slot);
  slot = scrambler;
  return 0;
}

tulp_protocol_encrypt_basic* tulp_bus_protocol_encrypt_get(tulp_bus* bus, uint8_t code) {
  return code < code_count ? bus->channels[code].scrambler : nullptr;
}

tulp_driver_basic* tulp_bus_driver_get(tulp_bus* bus) { return bus->driver; }
tulp_protocol_transfer_basic* tulp_bus_protocol_transfer_get(tulp_bus* bus) {
  return bus->protocol;
}

// Only asks the driver to stop and marks the bus as stopped. It does not wait for message loops to
// return.
void tulp_bus_stop(tulp_bus* bus) {
  bus->driver->ops->stop(bus->driver);
  bus->alive = 0;
}

// Checks only that the bus was stopped, so the caller must first make sure that every message loop
// has returned and that no other thread still uses the bus.
int32_t tulp_bus_destroy(tulp_bus* bus) {
  if (bus == nullptr) return 0;
  if (bus->alive) return TULP_BUS_E_IN_USE;
  for (auto& ch : bus->channels)
    if (ch.scrambler != nullptr) ch.scrambler->ops->destroy(ch.scrambler);
  bus->protocol->ops->destroy(bus->protocol);
  bus->driver->ops->destroy(bus->driver);
  delete bus;
  return 0;
}

// ---- sending ------------------------------------------------------------------------------

int32_t tulp_bus_send_ex(tulp_bus* bus, uint32_t connection_id, uint8_t code, dearray_t* payload) {
  return send_message(bus, connection_id, code, payload, nullptr);
}

int32_t tulp_bus_query_noblock_ex(tulp_bus* bus, uint32_t connection_id, uint8_t code,
                                  dearray_t* payload, tulp_event* record) {
  return send_message(bus, connection_id, code, payload, record);
}

// Sends a query and blocks until the reply is complete, an error occurs or the limit passes.
// *reply_length holds the buffer's capacity on entry and the number of bytes stored on return.
// Without a reply buffer the capacity is 0, so any reply with content ends in
// TULP_BUS_E_REPLY_SIZE.
int32_t tulp_bus_query_feedback_ex(tulp_bus* bus, uint32_t connection_id, uint8_t code,
                                   dearray_t* payload, void* reply, uint32_t* reply_length,
                                   uint32_t time_limit_ms, tulp_event_callback feedback_cb,
                                   void* feedback_ctx) {
  uint32_t no_length = 0;
  tulp_query_rx_linear_buff collector{static_cast<uint8_t*>(reply),
                                      reply_length != nullptr ? reply_length : &no_length, 0};
  // The capacity must be read before the length is zeroed, because both travel through the same
  // variable.
  collector.capacity = reply != nullptr ? *collector.length : 0;
  *collector.length = 0;
  // The record lives on this stack frame while the receiving thread can reach it through the list,
  // so no path may return without tulp_event_deinit.
  tulp_event record;
  tulp_event_init(&record, __tulp_query_rx_linear_buff_append, &collector, feedback_cb,
                  feedback_ctx);
  int32_t r = tulp_bus_query_noblock_ex(bus, connection_id, code, payload, &record);
  const bool done = r == 0 && tulp_event_wait(&record, time_limit_ms) != 0;
  // The receiving thread may still be writing into the caller's buffer until this returns.
  tulp_event_deinit(&record);
  // Read after the deinit, when the receiving thread can no longer change the result. A reply that
  // completes between the wait and the deinit still counts as a timeout.
  if (r == 0) r = done ? record.result : TULP_BUS_E_TIMEOUT;
  return r;
}

int32_t tulp_bus_query_ex(tulp_bus* bus, uint32_t connection_id, uint8_t code, dearray_t* payload,
                          void* reply, uint32_t* reply_length, uint32_t time_limit_ms) {
  return tulp_bus_query_feedback_ex(bus, connection_id, code, payload, reply, reply_length,
                                    time_limit_ms, nullptr, nullptr);
}

// The variants without _ex wrap a plain pointer and length in a dearray and leave the rest to the
// _ex form.
int32_t tulp_bus_send(tulp_bus* bus, uint32_t connection_id, uint8_t code, const void* data,
                      uint32_t length) {
  dearray_t a = dearray_borrow(data, length);
  return tulp_bus_send_ex(bus, connection_id, code, &a);
}

int32_t tulp_bus_query_noblock(tulp_bus* bus, uint32_t connection_id, uint8_t code,
                               const void* data, uint32_t length, tulp_event* record) {
  dearray_t a = dearray_borrow(data, length);
  return tulp_bus_query_noblock_ex(bus, connection_id, code, &a, record);
}

int32_t tulp_bus_query(tulp_bus* bus, uint32_t connection_id, uint8_t code, const void* data,
                       uint32_t length, void* reply, uint32_t* reply_length,
                       uint32_t time_limit_ms) {
  dearray_t a = dearray_borrow(data, length);
  return tulp_bus_query_ex(bus, connection_id, code, &a, reply, reply_length, time_limit_ms);
}

int32_t tulp_bus_query_feedback(tulp_bus* bus, uint32_t connection_id, uint8_t code,
                                const void* data, uint32_t length, void* reply,
                                uint32_t* reply_length, uint32_t time_limit_ms,
                                tulp_event_callback feedback_cb, void* feedback_ctx) {
  dearray_t a = dearray_borrow(data, length);
  return tulp_bus_query_feedback_ex(bus, connection_id, code, &a, reply, reply_length,
                                    time_limit_ms, feedback_cb, feedback_ctx);
}

// ---- replying -----------------------------------------------------------------------------

int32_t tulp_connect_response_ex(tulp_connect* c, int32_t error, dearray_t* payload) {
  return send_response(c->bus, c->codes[c->request.code & TULP_FRAME_CODE_MASK].scrambler,
                       &c->request, error, payload, 0);
}

int32_t tulp_connect_feedback_ex(tulp_connect* c, dearray_t* payload) {
  return send_response(c->bus, c->codes[c->request.code & TULP_FRAME_CODE_MASK].scrambler,
                       &c->request, 0, payload, TULP_BUS_FLAG_FEEDBACK);
}

namespace {
int32_t bus_response(tulp_bus* bus, const tulp_protocol_request* record, int32_t error,
                     dearray_t* payload, uint8_t extra_flags) {
  // Answers from a request record without its connection, so it borrows the channel's shared
  // scrambler and holds the channel lock until all fragments are out.
  auto& ch = bus->channels[record->code & TULP_FRAME_CODE_MASK];
  std::lock_guard channel_lock(ch.lock);
  return send_response(bus, ch.scrambler, record, error, payload, extra_flags);
}
}  // namespace

int32_t tulp_bus_response_ex(tulp_bus* bus, const tulp_protocol_request* record, int32_t error,
                             dearray_t* payload) {
  return bus_response(bus, record, error, payload, 0);
}

int32_t tulp_bus_feedback_ex(tulp_bus* bus, const tulp_protocol_request* record,
                             dearray_t* payload) {
  return bus_response(bus, record, 0, payload, TULP_BUS_FLAG_FEEDBACK);
}

int32_t tulp_connect_response(tulp_connect* c, int32_t error, const void* data, uint32_t length) {
  dearray_t a = dearray_borrow(data, length);
  return tulp_connect_response_ex(c, error, &a);
}

int32_t tulp_connect_feedback(tulp_connect* c, const void* data, uint32_t length) {
  dearray_t a = dearray_borrow(data, length);
  return tulp_connect_feedback_ex(c, &a);
}

int32_t tulp_bus_response(tulp_bus* bus, const tulp_protocol_request* record, int32_t error,
                          const void* data, uint32_t length) {
  dearray_t a = dearray_borrow(data, length);
  return tulp_bus_response_ex(bus, record, error, &a);
}

int32_t tulp_bus_feedback(tulp_bus* bus, const tulp_protocol_request* record, const void* data,
                          uint32_t length) {
  dearray_t a = dearray_borrow(data, length);
  return tulp_bus_feedback_ex(bus, record, &a);
}

// ---- waiting ------------------------------------------------------------------------------

int32_t __tulp_query_rx_linear_buff_append(void* collector, tulp_bus_ctrlword* ctrl, int32_t,
                                           const void* data, uint32_t n) {
  // Appends reply fragments to the caller's buffer. With capacity 10 and 8 bytes stored, a
  // fragment of 5 adds 2, sets the length to 10 and returns TULP_BUS_E_REPLY_SIZE, which makes
  // dispatch_reply end the query early.
  auto* col = static_cast<tulp_query_rx_linear_buff*>(collector);
  if (ctrl->flags & TULP_BUS_FLAG_FIRST) *col->length = 0;
  if (n == 0) return 0;
  // The clamp keeps the subtraction below from wrapping.
  const uint32_t have = std::min(*col->length, col->capacity);
  const uint32_t take = std::min(n, col->capacity - have);
  if (take != 0) std::memcpy(col->buffer + have, data, take);
  *col->length = have + take;
  return take < n ? TULP_BUS_E_REPLY_SIZE : 0;
}

// Prepares a record for one query. It must run before the send, since it overwrites the links that
// list_push_front sets.
void tulp_event_init(tulp_event* record, tulp_event_callback reply_cb, void* reply_ctx,
                     tulp_event_callback feedback_cb, void* feedback_ctx) {
  *record = {nullptr, nullptr,     0,           0, reply_cb, feedback_cb, reply_ctx,
             feedback_ctx, 0, 0, nullptr, nullptr};
}

// Returns 1 once the record is done and 0 on timeout; after a timeout the record is still listed
// and needs tulp_event_deinit. With a limit of 50 and 20 ms elapsed it sleeps up to 31 ms, the
// extra one taking it past the `>` test. The sum is 64 bits wide, so the largest limit does not
// wrap.
int32_t tulp_event_wait(tulp_event* record, uint32_t time_limit_ms) {
  tulp_event_list* l = record->home;
  if (l == nullptr) return record->done != 0;  // never sent: nothing can complete it
  std::unique_lock list_lock(l->lock);
  // The limit counts from this call, not from the send.
  record->start_ms = tulp::clock::now_ms();
  // Tested again after each wake, because notifications for other queries and spurious wakes
  // arrive here too.
  while (!record->done) {
    const uint32_t elapsed = tulp::clock::elapsed_ms(record->start_ms);
    if (elapsed > time_limit_ms) return 0;
    // Asleep until the reply's notification or the time limit: a wake every
    // 100 us cost each query a few futex calls and, on a loaded machine, the
    // reader's time slice. A feedback moves start_ms on; the loop then waits
    // again for the rest.
    l->cond.wait_for(list_lock, std::chrono::milliseconds(uint64_t{time_limit_ms} - elapsed + 1));
  }
  return 1;
}

// Must run before a sent record's memory goes away. Taking the lock waits out a callback still
// running in dispatch_reply, even when the record was already unlinked. The record points into the
// bus, so this has to happen before tulp_bus_destroy.
void tulp_event_deinit(tulp_event* record) {
  tulp_event_list* l = record->home;
  if (l == nullptr) return;
  std::lock_guard list_lock(l->lock);
  if (record->list != nullptr) list_unlink(*l, record);
}

// ---- receiving ----------------------------------------------------------------------------

int32_t tulp_bus_message_loop(tulp_bus* bus, tulp_connect_user_data_basic* user) {
  {
    std::lock_guard bus_lock(bus->lock);
    // Set before make_connection copies the scramblers, so that no later change can leave a
    // connection with an outdated set.
    bus->loop_started = 1;
  }
  tulp_connect* c = make_connection(bus, user);
  if (c == nullptr) return TULP_BUS_E_CONNECT_MEM;
  const int32_t r = bus->driver->ops->message_loop(bus->driver, c);
  release_connection(c);
  return r;
}

// Returns where the driver may write next and how much fits. The pointer holds only until the next
// call, which may move the buffer.
uint8_t* tulp_connect_rx_getbuff(tulp_connect* c, uint32_t* room) {
  dearray_t& rx = c->rx;
  const uint32_t free = static_cast<uint32_t>(rx.alloc_end - (rx.data + rx.length));
  if (free > 63 && c->error == 0) {
    *room = free;
    return rx.data + rx.length;
  }
  // The limit is tested only when the buffer has to grow, so it stops further growth rather than
  // capping the exact length.
  if (c->error == 0 && rx.length < rx_limit) {
    const uint32_t head = dearray_head_room(&rx);
    // With 100 bytes stored and 24 of head room this gives 2148 * 2 + 24 = 4320, which leaves 4196
    // bytes free.
    const uint32_t size = std::max<uint32_t>((rx.length + 2048) * 2 + head, 20);
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    if (p != nullptr) {
      std::memcpy(p + head, rx.data, rx.length);
      // Only after the copy, since rx.data still points into the old block.
      rx.free_fn(rx.alloc_start);
      rx.alloc_start = p;
      rx.alloc_end = p + size;
      rx.data = p + head;
      *room = static_cast<uint32_t>(rx.alloc_end - (rx.data + rx.length));
      return rx.data + rx.length;
    }
  }
  // Reached when the limit is hit or malloc fails. From then on the driver reads into scratch and
  // tulp_connect_rx_join ignores the bytes, until a clear or reset sets the error back to 0.
  if (c->error == 0) {
    c->error = TULP_BUS_E_RX_OVERFLOW;
    TULP_LOG(TULP_LOG_ERROR, "Receive too big frame!");
  }
  *room = sizeof c->scratch;
  return c->scratch;
}

// Takes the n bytes just written to the place tulp_connect_rx_getbuff returned; n must not exceed
// the room it gave. Handlers run inside this call, on the driver's loop thread.
void tulp_connect_rx_join(tulp_connect* c, uint32_t n) {
  if (c->error != 0) return;
  dearray_t& rx = c->rx;
  rx.length += n;
  uint32_t pos = 0;
  for (;;) {
    // Goes in as the number of bytes left and is then used as the frame's size. is_complete has to
    // refuse 0 bytes, or the loop would not end.
    uint32_t size = rx.length - pos;
    if (!c->protocol->ops->is_complete(rx.data + pos, &size)) break;
    dispatch(c, rx.data + pos, size);
    pos += size;
  }
  if (pos != 0) {
    // Moves the incomplete rest to the front, once for all frames: 150 bytes holding two frames of
    // 60 leave 30 to move.
    std::memmove(rx.data, rx.data + pos, rx.length - pos);
    rx.length -= pos;
  }
}

void tulp_connect_clear(tulp_connect* c) {
  TULP_LOG(TULP_LOG_ERROR, "Clear error!");
  empty_connection(c);
}

void tulp_connect_reset(tulp_connect* c) {
  empty_connection(c);
  // Runs after the buffers are emptied, so the user's reset sees a connection without old data.
  if (c->user != nullptr) c->user->reset(c);
}

// Puts the connection id into the first four bytes of the request's saved data, where the TCP
// drivers read the socket for a reply.
void tulp_connect_request_prepare(tulp_connect* c, uint32_t connection_id) {
  c->request.connection_id = connection_id;
  c->request.data.length = 0;
  dearray_append(&c->request.data, &connection_id, sizeof connection_id);
}

// Joins the fragments of a request, one state per code, so different codes may interleave. Returns
// 1 when *payload and *length describe a whole request and 0 when the handler has nothing to do
// yet. A joined payload lies in the connection's buffer and is overwritten by the next fragmented
// request on that code.
int32_t tulp_connect_fc_merge(tulp_connect* c, const void** payload, uint32_t* length) {
  auto& s = c->codes[c->request.code & TULP_FRAME_CODE_MASK];
  const bool first = (c->ctrl.flags & TULP_BUS_FLAG_FIRST) != 0;
  const bool last = (c->ctrl.flags & TULP_BUS_FLAG_LAST) != 0;
  // A request in one fragment needs no copy; payload and length stay as they came.
  if (first && last) {
    s.state = TULP_MERGE_IDLE;
    return 1;
  }
  // A fragment that cannot be kept spoils the whole request: it is answered with 56 at its
  // last fragment instead of being delivered with a piece missing.
  if (first) {
    s.merged.length = 0;
    s.state = dearray_append(&s.merged, *payload, *length) == 0 ? TULP_MERGE_COLLECTING
                                                                : TULP_MERGE_OVER_LIMIT;
    return 0;
  }
  // Added in 64 bits so the sum cannot wrap: with a limit of 1000, 900 stored and 200 arriving
  // give 1100 and spoil the request.
  if (uint64_t{s.merged.length} + *length > c->bus->message_limit)
    s.state = TULP_MERGE_OVER_LIMIT;
  else if (s.state == TULP_MERGE_COLLECTING && dearray_append(&s.merged, *payload, *length) != 0)
    s.state = TULP_MERGE_OVER_LIMIT;
  if (!last) return 0;
  // Any other state fails here, including idle, which means that the first fragment never arrived.
  if (s.state == TULP_MERGE_COLLECTING) {
    s.state = TULP_MERGE_IDLE;
    *payload = s.merged.data;
    *length = s.merged.length;
    return 1;
  }
  tulp_connect_response(c, TULP_BUS_E_REASSEMBLY, nullptr, 0);
  return 0;
}
