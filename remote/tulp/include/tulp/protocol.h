// Frames of the RPC bus: the 12-byte header, the byte array every layer passes payloads in,
// the frame protocol object and the payload scrambler.
#pragma once

#include <atomic>
#include <cstdint>

// ---- byte array with head room ----------------------------------------------------------

struct dearray_t {
  uint8_t* alloc_start;  // first byte of the storage
  uint8_t* alloc_end;    // one past the last byte of the storage
  uint8_t* data;         // first content byte; [alloc_start, data) is head room
  uint32_t length;
  uint8_t borrowed;  // content belongs to someone else: copy before writing
  uint8_t growable;  // storage may be replaced by a larger allocation
  void (*free_fn)(void* alloc_start);  // null when the array does not own its storage
};

// Releases storage obtained from the general allocator.
void dearray_free(void* alloc_start);

// A read-only view of a caller's bytes; null data is an empty buffer.
dearray_t dearray_borrow(const void* data, uint32_t length);
// An owned, growable array of `size` bytes whose content starts at `head_room`; all-null
// (and -1) when memory runs out.
int dearray_alloc(dearray_t* a, uint32_t size, uint32_t head_room);
// Releases owned storage and leaves an empty array.
void dearray_release(dearray_t* a);
inline uint32_t dearray_head_room(const dearray_t* a) {
  return static_cast<uint32_t>(a->data - a->alloc_start);
}
// Appends n bytes (the append rule: a borrowed array or one without room moves to new
// storage). 0, or -1 when memory runs out (the array is then unchanged).
int dearray_append(dearray_t* a, const void* bytes, uint32_t n);
// Makes 12 bytes of head room (the prepend rule) and moves data 12 bytes forward.
// 0, or -1 when there is no room and none can be made.
int dearray_prepend_header(dearray_t* a);

// ---- frame --------------------------------------------------------------------------------

inline constexpr uint32_t TULP_FRAME_HEADER_SIZE = 12;
inline constexpr uint32_t TULP_FRAME_MAX = TULP_FRAME_HEADER_SIZE + 0xFFFF;
inline constexpr uint8_t TULP_FRAME_ERROR_BIT = 0x80;  // in the function code of a reply
inline constexpr uint8_t TULP_FRAME_CODE_MASK = 0x7F;

enum : uint8_t {
  TULP_BUS_FLAG_FIRST = 0x01,
  TULP_BUS_FLAG_LAST = 0x02,
  TULP_BUS_FLAG_REQUEST = 0x04,
  TULP_BUS_FLAG_FEEDBACK = 0x08,
};

struct tulp_bus_ctrlword {
  uint8_t code;
  uint8_t flags;
};

// The header's fields; on the wire they are little-endian at 0 (id), 8 (code), 9 (flags) and
// 10 (payload length), written and read byte by byte.
struct tulp_frame_header {
  uint64_t transaction_id;
  tulp_bus_ctrlword ctrl;
  uint16_t length;
};

void tulp_frame_header_write(uint8_t* at, const tulp_frame_header& h);
tulp_frame_header tulp_frame_header_read(const uint8_t* at);

// What a reply needs of the request it answers: the driver's peer, the request's code, and an
// array holding the driver's data first and the last request frame's header at its end.
struct tulp_protocol_request {
  uint32_t connection_id;
  uint8_t code;
  dearray_t data;
};

// An owned copy of a record, for answering from another thread later; 0 or -1 (no memory).
int tulp_protocol_request_copy(tulp_protocol_request* to, const tulp_protocol_request* from);
void tulp_protocol_request_release(tulp_protocol_request* r);

// ---- frame protocol -----------------------------------------------------------------------

struct tulp_protocol_transfer_basic;

struct tulp_protocol_transfer_ops {
  int32_t (*init)(tulp_protocol_transfer_basic* p, uint16_t max_payload);
  void (*destroy)(tulp_protocol_transfer_basic* p);
  // 1 and *available = frame size when `available` bytes hold a whole frame, else 0.
  int32_t (*is_complete)(const uint8_t* bytes, uint32_t* available);
  int32_t (*get_frame_info)(tulp_protocol_transfer_basic* p, const uint8_t* frame,
                            uint32_t frame_length, tulp_bus_ctrlword* out);
  int32_t (*request_encode)(tulp_protocol_transfer_basic* p, dearray_t* payload,
                            const tulp_bus_ctrlword* ctrl, uint64_t* transaction_id);
  int32_t (*request_decode)(dearray_t* frame, tulp_protocol_request* record);
  int32_t (*response_encode)(tulp_protocol_transfer_basic* p, dearray_t* payload,
                             const uint8_t* flags, int32_t error, tulp_protocol_request* record);
  int32_t (*response_decode)(dearray_t* frame, uint64_t* transaction_id, int32_t* error);
};

struct tulp_protocol_transfer_basic {
  const tulp_protocol_transfer_ops* ops;
};

inline constexpr uint64_t TULP_FIRST_TRANSACTION_ID = 0x12340000;

struct tulp_pt_modbus_user : tulp_protocol_transfer_basic {
  dearray_t work;  // M + 100 bytes; frames of borrowed payloads are laid out here
  std::atomic<uint64_t> next_id;
};

tulp_protocol_transfer_basic* tulp_protocol_create_modbus_user();

// ---- scrambler ----------------------------------------------------------------------------

struct tulp_protocol_encrypt_basic;

struct tulp_protocol_encrypt_ops {
  int32_t (*init)(tulp_protocol_encrypt_basic* s, uint32_t max_payload);
  void (*destroy)(tulp_protocol_encrypt_basic* s);
  tulp_protocol_encrypt_basic* (*clone)(tulp_protocol_encrypt_basic* s);
  int32_t (*encode)(tulp_protocol_encrypt_basic* s, dearray_t* payload,
                    tulp_protocol_request* record);
  int32_t (*decode)(tulp_protocol_encrypt_basic* s, dearray_t* payload,
                    tulp_protocol_request* record);
};

struct tulp_protocol_encrypt_basic {
  const tulp_protocol_encrypt_ops* ops;
};

struct tulp_protocol_encrypt_simple : tulp_protocol_encrypt_basic {
  uint32_t key;
  uint8_t* work;
  uint32_t work_size;
};

// The scrambler only keeps payloads of a few function codes from reading as plain text; it
// hides nothing from anyone holding this code. Every client and server uses this key word and
// counter start, so they are fixed here once.
inline constexpr uint32_t TULP_SCRAMBLE_KEY_WORD = 0x6A3D91C5;
inline constexpr uint8_t TULP_SCRAMBLE_COUNTER_START = 0x35;

// Result of a scrambler that has no buffer for a borrowed payload (not initialised, or the
// payload is larger than its work buffer and memory ran out).
inline constexpr int32_t TULP_SCRAMBLE_NO_BUFFER = 2;

tulp_protocol_encrypt_basic* tulp_protocol_create_encrypt_simple(uint32_t key);
int32_t tulp_protocol_encrypt_simple_convert(tulp_protocol_encrypt_basic* s, dearray_t* payload,
                                             tulp_protocol_request* record);
