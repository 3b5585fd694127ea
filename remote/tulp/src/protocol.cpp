/*
 * Frames payloads for a transport, scrambles their bytes, and supplies the byte array both work
 * on. Encoding a request puts a header with a fresh transaction id in front of the payload;
 * decoding it moves that header into the request record, from which the response encoder takes it
 * back. Borrowed payloads are copied into a work buffer owned by the transfer or scramble object,
 * so such a result lasts only until that object next uses its buffer. The init functions allocate
 * these buffers and come before framing borrowed payloads.
 */
#include "tulp/protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Has to hold at least the 16 bytes that modbus_response_encode puts in front of an error
// response.
constexpr uint32_t work_head_room = 24;
// Keeps a request for 0 bytes from reaching malloc, which may answer it with null and look like a
// failure.
constexpr uint32_t min_alloc = 20;

// Lowest byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
  return v;
}

// Points the array at the work buffer's storage, which it does not own.
void redirect_to_work(dearray_t* a, const dearray_t& work, uint32_t offset, uint32_t length) {
  // Frees the array's old block, so bytes still needed from it must be copied before the call.
  // With free_fn null, a later dearray_release leaves the work buffer alone.
  if (a->free_fn != nullptr) a->free_fn(a->alloc_start);
  *a = {work.alloc_start, work.alloc_end, work.alloc_start + offset, length, 0, 0, nullptr};
}

uint32_t work_size(const dearray_t& work) {
  return static_cast<uint32_t>(work.alloc_end - work.alloc_start);
}

// Puts a header in front of the payload: in the work buffer for borrowed payloads, else in
// the payload's own head room.
int32_t frame_payload(tulp_pt_modbus_user* self, dearray_t* payload, const tulp_frame_header& h) {
  if (payload->borrowed) {
    const uint32_t n = payload->length;
    // A null buffer means init has not succeeded. The test comes first because the subtraction
    // would wrap for a size of 0.
    if (self->work.alloc_start == nullptr || n > work_size(self->work) - work_head_room) return -1;
    // memmove, since the payload may itself lie in the work buffer.
    if (n != 0) std::memmove(self->work.alloc_start + work_head_room, payload->data, n);
    redirect_to_work(payload, self->work, work_head_room - TULP_FRAME_HEADER_SIZE,
                     n + TULP_FRAME_HEADER_SIZE);
  } else if (dearray_prepend_header(payload) != 0) {
    return -1;
  }
  tulp_frame_header_write(payload->data, h);
  return 0;
}

// ---- tulp_pt_modbus_user ------------------------------------------------------------------

tulp_pt_modbus_user* as_modbus(tulp_protocol_transfer_basic* p) {
  return static_cast<tulp_pt_modbus_user*>(p);
}

int32_t modbus_init(tulp_protocol_transfer_basic* p, uint16_t max_payload) {
  auto* self = as_modbus(p);
  // Makes a repeated init free the earlier buffer, as dearray_alloc overwrites the array without
  // looking at it.
  dearray_release(&self->work);
  // The extra 100 bytes include the head room: for max_payload 1000 the buffer has 1100 bytes and
  // takes a borrowed payload of up to 1076.
  if (dearray_alloc(&self->work, uint32_t{max_payload} + 100, work_head_room) != 0) return -1;
  self->work.growable = 0;
  return 0;
}

void modbus_destroy(tulp_protocol_transfer_basic* p) {
  if (p == nullptr) return;
  auto* self = as_modbus(p);
  dearray_release(&self->work);
  delete self;
}

// Returns 0 while bytes are missing. On 1, available is cut down to the first frame: with a length
// field of 5 and 30 bytes received it becomes 17, and the other 13 belong to what follows.
int32_t modbus_is_complete(const uint8_t* bytes, uint32_t* available) {
  if (*available < TULP_FRAME_HEADER_SIZE) return 0;
  const uint32_t size = TULP_FRAME_HEADER_SIZE + (bytes[10] | (uint32_t{bytes[11]} << 8));
  if (*available < size) return 0;
  *available = size;
  return 1;
}

int32_t modbus_get_frame_info(tulp_protocol_transfer_basic*, const uint8_t* frame,
                              uint32_t frame_length, tulp_bus_ctrlword* out) {
  if (frame_length < TULP_FRAME_HEADER_SIZE) return 0;
  const tulp_frame_header h = tulp_frame_header_read(frame);
  // The bytes must be exactly one frame, neither short nor with a rest. Here 1 means success and 0
  // a bad frame, unlike in the encode and decode functions.
  if (frame_length != TULP_FRAME_HEADER_SIZE + h.length) return 0;
  *out = h.ctrl;
  return 1;
}

int32_t modbus_request_encode(tulp_protocol_transfer_basic* p, dearray_t* payload,
                              const tulp_bus_ctrlword* ctrl, uint64_t* transaction_id) {
  auto* self = as_modbus(p);
  // Taken before framing, which adds the header to payload->length. The length field counts the
  // content only.
  const uint32_t n = payload->length;
  tulp_frame_header h{0, *ctrl, static_cast<uint16_t>(n)};
  // Atomic, so requests encoded at the same time get different ids. The work buffer has no such
  // protection. A failed encode still uses up its id.
  h.transaction_id = self->next_id.fetch_add(1, std::memory_order_relaxed);
  if (frame_payload(self, payload, h) != 0) return -1;
  *transaction_id = h.transaction_id;
  return 0;
}

int32_t modbus_request_decode(dearray_t* frame, tulp_protocol_request* record) {
  if (frame->length < TULP_FRAME_HEADER_SIZE) return -1;
  record->code = frame->data[8];
  // Saved whole at the end of the record, so the response can go out with the same transaction id.
  // The frame is trimmed only after this has worked.
  if (dearray_append(&record->data, frame->data, TULP_FRAME_HEADER_SIZE) != 0) return -1;
  frame->data += TULP_FRAME_HEADER_SIZE;
  frame->length -= TULP_FRAME_HEADER_SIZE;
  return 0;
}

int32_t modbus_response_encode(tulp_protocol_transfer_basic* p, dearray_t* payload,
                               const uint8_t* flags, int32_t error,
                               tulp_protocol_request* record) {
  auto* self = as_modbus(p);
  if (record->data.length < TULP_FRAME_HEADER_SIZE) return -1;
  // Takes back the header that modbus_request_decode appended. Working at the end makes the record
  // a stack, so bytes saved there earlier stay in place. The cut-off bytes are still in the
  // storage and are read on the next line.
  record->data.length -= TULP_FRAME_HEADER_SIZE;
  tulp_frame_header h = tulp_frame_header_read(record->data.data + record->data.length);
  h.ctrl.flags = *flags;
  const uint32_t n = payload->length;
  if (error == 0) {
    h.ctrl.code &= TULP_FRAME_CODE_MASK;
    h.length = static_cast<uint16_t>(n);
    return frame_payload(self, payload, h);
  }
  // Header and error code go in front of the payload: 16 bytes before the work buffer's
  // content position.
  constexpr uint32_t lead = TULP_FRAME_HEADER_SIZE + 4;
  if (self->work.alloc_start == nullptr || n > work_size(self->work) - work_head_room) return -1;
  h.ctrl.code |= TULP_FRAME_ERROR_BIT;
  // The error code counts as content. With 10 payload bytes the field says 14 and the frame has 26
  // bytes: header at 8 in the work buffer, error at 20, payload at 24.
  h.length = static_cast<uint16_t>(n + 4);
  uint8_t* frame = self->work.alloc_start + work_head_room - lead;
  // Has to come before redirect_to_work, which frees the block of an owned payload.
  if (n != 0) std::memmove(frame + lead, payload->data, n);
  tulp_frame_header_write(frame, h);
  put_u32(frame + TULP_FRAME_HEADER_SIZE, static_cast<uint32_t>(error));
  redirect_to_work(payload, self->work, work_head_room - lead, n + lead);
  return 0;
}

// Returns 3 for a malformed frame and 0 otherwise, also when the other side reported an error;
// that one comes back through error.
int32_t modbus_response_decode(dearray_t* frame, uint64_t* transaction_id, int32_t* error) {
  if (frame->length < TULP_FRAME_HEADER_SIZE) return 3;
  const tulp_frame_header h = tulp_frame_header_read(frame->data);
  *transaction_id = h.transaction_id;
  if (h.ctrl.code & TULP_FRAME_ERROR_BIT) {
    // An error frame must have room for the four-byte code, both by its length field and by the
    // bytes really there.
    if (h.length <= 3 || frame->length < TULP_FRAME_HEADER_SIZE + 4) return 3;
    *error = static_cast<int32_t>(get_u32(frame->data + TULP_FRAME_HEADER_SIZE));
    frame->data += TULP_FRAME_HEADER_SIZE + 4;
    frame->length -= TULP_FRAME_HEADER_SIZE + 4;
    return 0;
  }
  *error = 0;
  frame->data += TULP_FRAME_HEADER_SIZE;
  frame->length -= TULP_FRAME_HEADER_SIZE;
  return 0;
}

// Filled by position, so the order has to follow the members of tulp_protocol_transfer_ops.
const tulp_protocol_transfer_ops modbus_ops = {
    modbus_init,           modbus_destroy,        modbus_is_complete,
    modbus_get_frame_info, modbus_request_encode, modbus_request_decode,
    modbus_response_encode, modbus_response_decode,
};

// ---- tulp_protocol_encrypt_simple ---------------------------------------------------------

tulp_protocol_encrypt_simple* as_simple(tulp_protocol_encrypt_basic* s) {
  return static_cast<tulp_protocol_encrypt_simple*>(s);
}

int32_t simple_init(tulp_protocol_encrypt_basic* s, uint32_t max_payload) {
  auto* self = as_simple(s);
  // Added in 64 bits so that a max_payload near the top of uint32_t is refused and does not wrap
  // to a tiny buffer.
  const uint64_t size = uint64_t{max_payload} + 100;
  auto* work = size > UINT32_MAX ? nullptr : static_cast<uint8_t*>(std::malloc(size));
  if (work == nullptr) return -1;
  // Only after the new block is there, so a failed init leaves the old buffer usable.
  std::free(self->work);
  self->work = work;
  self->work_size = static_cast<uint32_t>(size);
  return 0;
}

void simple_destroy(tulp_protocol_encrypt_basic* s) {
  if (s == nullptr) return;
  std::free(as_simple(s)->work);
  delete as_simple(s);
}

tulp_protocol_encrypt_basic* simple_clone(tulp_protocol_encrypt_basic* s) {
  auto* self = as_simple(s);
  auto* copy = new (std::nothrow) tulp_protocol_encrypt_simple{*self};
  if (copy != nullptr) {
    // The struct copy has taken over the original's pointer. It must not stay, or both objects
    // would free the same block. The clone gets a buffer of equal size without its contents, which
    // are scratch.
    copy->work = nullptr;
    if (self->work != nullptr) {
      copy->work = static_cast<uint8_t*>(std::malloc(self->work_size));
      if (copy->work == nullptr) {
        delete copy;
        copy = nullptr;
      }
    }
  }
  if (copy == nullptr) std::printf("%s<%d>:%s\n", __func__, __LINE__, "out of memory");
  return copy;
}

// The same function stands in both places because XOR with the same bytes undoes itself.
const tulp_protocol_encrypt_ops simple_ops = {simple_init, simple_destroy, simple_clone,
                                              tulp_protocol_encrypt_simple_convert,
                                              tulp_protocol_encrypt_simple_convert};

}  // namespace

// ---- dearray_t ----------------------------------------------------------------------------

void dearray_free(void* alloc_start) { std::free(alloc_start); }

// Casts const away only to fit the struct. The borrowed mark makes dearray_append and the framing
// code copy the bytes before changing anything. The caller's memory must outlive the array.
dearray_t dearray_borrow(const void* data, uint32_t length) {
  auto* p = static_cast<uint8_t*>(const_cast<void*>(data));
  if (p == nullptr) length = 0;
  return {p, p == nullptr ? nullptr : p + length, p, length, 1, 0, nullptr};
}

// size includes the head room: 100 with a head room of 24 leaves 76 bytes for content. What the
// array held before is overwritten and not freed. On failure it is left empty, so releasing it
// does no harm.
int dearray_alloc(dearray_t* a, uint32_t size, uint32_t head_room) {
  size = std::max(size, min_alloc);
  auto* p = head_room > size ? nullptr : static_cast<uint8_t*>(std::malloc(size));
  if (p == nullptr) {
    *a = {nullptr, nullptr, nullptr, 0, 0, 1, nullptr};
    return -1;
  }
  *a = {p, p + size, p + head_room, 0, 0, 1, dearray_free};
  return 0;
}

void dearray_release(dearray_t* a) {
  if (a->free_fn != nullptr) a->free_fn(a->alloc_start);
  *a = {nullptr, nullptr, nullptr, 0, 0, a->growable, nullptr};
}

// bytes must not point into the array's own storage, because growing frees the old block before
// bytes is read.
int dearray_append(dearray_t* a, const void* bytes, uint32_t n) {
  if (n == 0) return 0;
  const uint64_t needed = uint64_t{a->length} + n;
  if (needed > UINT32_MAX) return -1;
  const bool fits = a->data != nullptr &&
                    static_cast<uint64_t>(a->alloc_end - a->data) >= needed;
  // A borrowed array is copied even if the bytes would fit, as the memory belongs to someone else.
  if (!fits || a->borrowed) {
    const uint32_t head = a->data == nullptr ? 0 : dearray_head_room(a);
    // Doubling keeps repeated appends from copying each time. With 10 bytes held, 6 new ones and a
    // head room of 24, the block gets 2 * 16 + 24 = 56 bytes.
    const uint64_t size = std::max<uint64_t>(2 * needed + head, min_alloc);
    auto* p = size > UINT32_MAX ? nullptr : static_cast<uint8_t*>(std::malloc(size));
    if (p == nullptr) return -1;
    if (a->length != 0) std::memcpy(p + head, a->data, a->length);
    if (a->free_fn != nullptr) a->free_fn(a->alloc_start);
    a->alloc_start = p;
    a->alloc_end = p + size;
    a->data = p + head;
    a->borrowed = 0;
    a->free_fn = dearray_free;
  }
  std::memcpy(a->data + a->length, bytes, n);
  a->length += n;
  return 0;
}

// Only makes room in front and counts it in; the caller writes the header bytes afterwards.
int dearray_prepend_header(dearray_t* a) {
  if (a->borrowed) return -1;
  if (a->data == nullptr || dearray_head_room(a) < TULP_FRAME_HEADER_SIZE) {
    if (!a->growable) return -1;
    const uint32_t behind = a->data == nullptr ? 0 : static_cast<uint32_t>(a->alloc_end - a->data);
    // Keeps the space behind data as it was and puts 24 fresh bytes before it. One header uses 12
    // of them, so a second one fits without another move.
    const uint32_t size = std::max(behind + work_head_room, min_alloc);
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    if (p == nullptr) return -1;
    if (a->length != 0) std::memcpy(p + work_head_room, a->data, a->length);
    if (a->free_fn != nullptr) a->free_fn(a->alloc_start);
    a->alloc_start = p;
    a->alloc_end = p + size;
    a->data = p + work_head_room;
    a->free_fn = dearray_free;
  }
  a->data -= TULP_FRAME_HEADER_SIZE;
  a->length += TULP_FRAME_HEADER_SIZE;
  return 0;
}

// ---- header and records -------------------------------------------------------------------

void tulp_frame_header_write(uint8_t* at, const tulp_frame_header& h) {
  // Bytes 0 to 7 hold the id, 8 the code, 9 the flags, 10 and 11 the length, low byte first: 300
  // is stored as 2C 01. modbus_is_complete and modbus_request_decode read these offsets directly,
  // so they must change together.
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(h.transaction_id >> (8 * i));
  at[8] = h.ctrl.code;
  at[9] = h.ctrl.flags;
  at[10] = static_cast<uint8_t>(h.length);
  at[11] = static_cast<uint8_t>(h.length >> 8);
}

tulp_frame_header tulp_frame_header_read(const uint8_t* at) {
  tulp_frame_header h{};
  for (int i = 0; i < 8; ++i) h.transaction_id |= uint64_t{at[i]} << (8 * i);
  h.ctrl = {at[8], at[9]};
  h.length = static_cast<uint16_t>(at[10] | (at[11] << 8));
  return h;
}

int tulp_protocol_request_copy(tulp_protocol_request* to, const tulp_protocol_request* from) {
  to->connection_id = from->connection_id;
  to->code = from->code;
  // Overwrites to->data without freeing it, so the target must not own a block yet.
  if (dearray_alloc(&to->data, from->data.length, 0) != 0) return -1;
  return dearray_append(&to->data, from->data.data, from->data.length);
}

void tulp_protocol_request_release(tulp_protocol_request* r) { dearray_release(&r->data); }

tulp_protocol_transfer_basic* tulp_protocol_create_modbus_user() {
  auto* p = new (std::nothrow) tulp_pt_modbus_user;
  if (p == nullptr) return nullptr;
  p->ops = &modbus_ops;
  // No buffer until init runs. Until then borrowed payloads are refused, while owned ones can be
  // framed in their own head room.
  p->work = {nullptr, nullptr, nullptr, 0, 0, 0, nullptr};
  p->next_id.store(TULP_FIRST_TRANSACTION_ID);
  return p;
}

tulp_protocol_encrypt_basic* tulp_protocol_create_encrypt_simple(uint32_t key) {
  auto* s = new (std::nothrow) tulp_protocol_encrypt_simple;
  if (s == nullptr) return nullptr;
  s->ops = &simple_ops;
  s->key = key;
  s->work = nullptr;
  s->work_size = 0;
  return s;
}

// Scrambles the payload, or restores it when run again with the same key. Owned payloads are
// changed in place; borrowed ones are left untouched and the payload is pointed at a new copy.
int32_t tulp_protocol_encrypt_simple_convert(tulp_protocol_encrypt_basic* s, dearray_t* payload,
                                             tulp_protocol_request*) {
  auto* self = as_simple(s);
  const uint32_t n = payload->length;
  // Kept from before payload is redirected, as a borrowed source is still read in the loop below.
  // It is not freed by the redirection.
  const uint8_t* in = payload->data;
  if (payload->borrowed) {
    // The size is tested first so that the subtraction cannot wrap. The object keeps ownership of
    // work, hence the null free_fn.
    if (self->work != nullptr && self->work_size >= work_head_room &&
        n <= self->work_size - work_head_room) {
      *payload = {self->work, self->work + self->work_size, self->work + work_head_room, n, 0, 1,
                  nullptr};
    } else {
      // Too large for the work buffer, or there is none: the payload gets a block of its own. 100
      // bytes ask for 224; the second test catches sizes where the cap at UINT32_MAX leaves too
      // little room.
      dearray_t own;
      if (dearray_alloc(&own, static_cast<uint32_t>(std::min<uint64_t>(
                                  2 * uint64_t{n} + work_head_room, UINT32_MAX)),
                        work_head_room) != 0 ||
          uint64_t{n} + work_head_room > static_cast<uint64_t>(own.alloc_end - own.alloc_start)) {
        dearray_release(&own);
        return TULP_SCRAMBLE_NO_BUFFER;
      }
      own.length = n;
      *payload = own;
    }
  }
  uint8_t* out = payload->data;
  uint8_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(self->key >> (8 * i));
  // Starts afresh with each call, so payloads can be restored one by one and in any order.
  uint8_t r = TULP_SCRAMBLE_COUNTER_START & 0x7F;
  for (uint32_t i = 0; i < n; ++i) {
    // Each byte is mixed with the running counter and one of the four key bytes in turn; byte 5
    // uses k[1]. The counter goes from 127 back to 0.
    out[i] = static_cast<uint8_t>(in[i] ^ r ^ k[i & 3]);
    r = static_cast<uint8_t>((r + 1) & 0x7F);
  }
  return 0;
}
