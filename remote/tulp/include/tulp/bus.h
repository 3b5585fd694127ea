// The RPC bus: 128 function-code channels over one frame protocol and one driver, queries
// with time limits, replies from any thread, and the per-connection receive state.
#pragma once

#include <cstdint>

#include "tulp/protocol.h"

struct __tulp_bus;
using tulp_bus = __tulp_bus;
struct tulp_connect;

// Bus results besides 0 and the codes that drivers and peers pass through.
enum : int32_t {
  TULP_BUS_E_CODE = 1,          // function code >= 128; as an error reply: no handler
  TULP_BUS_E_UNSCRAMBLE = 3,    // as an error reply: the request did not unscramble
  TULP_BUS_E_TIMEOUT = 6,       // the query's reply did not come in time
  TULP_BUS_E_RECV_CODE = 50,    // tulp_bus_recv with a code >= 128
  TULP_BUS_E_IN_USE = 52,       // configuration after a loop started; destroy before stop
  TULP_BUS_E_CONNECT_MEM = 54,  // a connection's buffers could not be allocated
  TULP_BUS_E_REASSEMBLY = 56,   // as an error reply: a fragmented request could not be joined
  TULP_BUS_E_REPLY_SIZE = 57,   // the reply was longer than the caller's buffer
  TULP_BUS_E_RX_OVERFLOW = 58,  // connection error only; never returned
};

// The time limit the bus gives every driver send and response.
inline constexpr uint32_t TULP_BUS_SEND_LIMIT_US = 5000;

// ---- driver contract ----------------------------------------------------------------------

struct tulp_driver_basic;

struct tulp_driver_ops {
  void (*destroy)(tulp_driver_basic* d);
  bool (*is_linkup)(tulp_driver_basic* d);
  void (*stop)(tulp_driver_basic* d);
  int32_t (*send)(tulp_driver_basic* d, uint32_t connection_id, dearray_t* frame,
                  uint32_t time_limit_us);
  int32_t (*response)(tulp_driver_basic* d, const tulp_protocol_request* record,
                      dearray_t* frame, uint32_t time_limit_us);
  int32_t (*message_loop)(tulp_driver_basic* d, tulp_connect* connection);
};

struct tulp_driver_basic {
  const tulp_driver_ops* ops;
};

struct tulp_driver_event_vtrable {
  void (*on_open)(void* user, tulp_connect* connection);
  void (*on_close)(void* user, tulp_connect* connection);
};

// What a connection's owner keeps per peer: reset when the peer goes away, timeout on every
// receive poll that ends without data.
class tulp_connect_user_data_basic {
 public:
  virtual ~tulp_connect_user_data_basic() = default;
  virtual void reset(tulp_connect* connection) = 0;
  virtual void timeout(tulp_connect* connection) = 0;
};

// ---- pending queries ----------------------------------------------------------------------

using tulp_event_callback = int32_t (*)(void* context, tulp_bus_ctrlword* ctrl, int32_t error,
                                        const void* data, uint32_t length);

struct tulp_event_list;

// A query waiting for its reply; owned by the caller, usually on its stack.
struct tulp_event {
  tulp_event* next;
  tulp_event* prev;
  uint64_t id;
  uint32_t start_ms;  // monotonic; moved to now by every feedback frame
  tulp_event_callback reply_cb;
  tulp_event_callback feedback_cb;
  void* reply_ctx;
  void* feedback_ctx;
  uint32_t done;
  int32_t result;
  tulp_event_list* list;  // while linked
  tulp_event_list* home;  // the list it was linked to, kept for waiting and deinit
};

struct tulp_query_rx_linear_buff {
  uint8_t* buffer;
  uint32_t* length;
  uint32_t capacity;
};

int32_t __tulp_query_rx_linear_buff_append(void* collector, tulp_bus_ctrlword* ctrl,
                                           int32_t error, const void* data, uint32_t length);

void tulp_event_init(tulp_event* record, tulp_event_callback reply_cb, void* reply_ctx,
                     tulp_event_callback feedback_cb, void* feedback_ctx);
// 1 when the record is done, 0 when the limit passed.
int32_t tulp_event_wait(tulp_event* record, uint32_t time_limit_ms);
void tulp_event_deinit(tulp_event* record);

// ---- connection ---------------------------------------------------------------------------

using tulp_bus_handler = void (*)(void* user, tulp_connect* connection, const void* payload,
                                  uint32_t length);

enum : uint8_t { TULP_MERGE_IDLE = 0, TULP_MERGE_COLLECTING = 1, TULP_MERGE_OVER_LIMIT = 2 };

// Receive state of one message loop, living on that loop's thread.
struct tulp_connect {
  tulp_bus* bus;
  struct code_state {
    tulp_protocol_encrypt_basic* scrambler;  // this connection's copy
    dearray_t merged;                        // only for codes with a handler
    uint8_t state;
  } codes[128];
  tulp_protocol_transfer_basic* protocol;
  tulp_bus_ctrlword ctrl;  // of the frame being handled
  tulp_protocol_request request;
  dearray_t rx;
  tulp_connect_user_data_basic* user;
  int32_t error;
  uint8_t scratch[64];  // where bytes go that an overflowed receive array drops
};

// ---- bus ----------------------------------------------------------------------------------

// Takes ownership of `protocol` and `driver`, also on refusal (null), when they are destroyed.
tulp_bus* tulp_bus_create(tulp_protocol_transfer_basic* protocol, tulp_driver_basic* driver,
                          uint16_t max_payload, uint32_t message_limit);
int32_t tulp_bus_recv(tulp_bus* bus, uint8_t code, tulp_bus_handler handler, void* user);
int32_t tulp_bus_protocol_encrypt_set(tulp_bus* bus, uint8_t code,
                                      tulp_protocol_encrypt_basic* scrambler);
tulp_protocol_encrypt_basic* tulp_bus_protocol_encrypt_get(tulp_bus* bus, uint8_t code);
tulp_driver_basic* tulp_bus_driver_get(tulp_bus* bus);
tulp_protocol_transfer_basic* tulp_bus_protocol_transfer_get(tulp_bus* bus);
void tulp_bus_stop(tulp_bus* bus);
int32_t tulp_bus_destroy(tulp_bus* bus);

int32_t tulp_bus_send_ex(tulp_bus* bus, uint32_t connection_id, uint8_t code, dearray_t* payload);
int32_t tulp_bus_query_noblock_ex(tulp_bus* bus, uint32_t connection_id, uint8_t code,
                                  dearray_t* payload, tulp_event* record);
int32_t tulp_bus_query_ex(tulp_bus* bus, uint32_t connection_id, uint8_t code, dearray_t* payload,
                          void* reply, uint32_t* reply_length, uint32_t time_limit_ms);
int32_t tulp_bus_query_feedback_ex(tulp_bus* bus, uint32_t connection_id, uint8_t code,
                                   dearray_t* payload, void* reply, uint32_t* reply_length,
                                   uint32_t time_limit_ms, tulp_event_callback feedback_cb,
                                   void* feedback_ctx);

int32_t tulp_bus_send(tulp_bus* bus, uint32_t connection_id, uint8_t code, const void* data,
                      uint32_t length);
int32_t tulp_bus_query_noblock(tulp_bus* bus, uint32_t connection_id, uint8_t code,
                               const void* data, uint32_t length, tulp_event* record);
int32_t tulp_bus_query(tulp_bus* bus, uint32_t connection_id, uint8_t code, const void* data,
                       uint32_t length, void* reply, uint32_t* reply_length,
                       uint32_t time_limit_ms);
int32_t tulp_bus_query_feedback(tulp_bus* bus, uint32_t connection_id, uint8_t code,
                                const void* data, uint32_t length, void* reply,
                                uint32_t* reply_length, uint32_t time_limit_ms,
                                tulp_event_callback feedback_cb, void* feedback_ctx);

// Replies from the receiving thread, to the request the connection is handling.
int32_t tulp_connect_response_ex(tulp_connect* connection, int32_t error, dearray_t* payload);
int32_t tulp_connect_feedback_ex(tulp_connect* connection, dearray_t* payload);
int32_t tulp_connect_response(tulp_connect* connection, int32_t error, const void* data,
                              uint32_t length);
int32_t tulp_connect_feedback(tulp_connect* connection, const void* data, uint32_t length);
// Replies from any thread, for a copy of a request record (tulp_protocol_request_copy).
int32_t tulp_bus_response_ex(tulp_bus* bus, const tulp_protocol_request* record, int32_t error,
                             dearray_t* payload);
int32_t tulp_bus_feedback_ex(tulp_bus* bus, const tulp_protocol_request* record,
                             dearray_t* payload);
int32_t tulp_bus_response(tulp_bus* bus, const tulp_protocol_request* record, int32_t error,
                          const void* data, uint32_t length);
int32_t tulp_bus_feedback(tulp_bus* bus, const tulp_protocol_request* record, const void* data,
                          uint32_t length);

// Runs the driver's receive loop on this thread with a new connection.
int32_t tulp_bus_message_loop(tulp_bus* bus, tulp_connect_user_data_basic* user);

// For drivers.
uint8_t* tulp_connect_rx_getbuff(tulp_connect* connection, uint32_t* room);
void tulp_connect_rx_join(tulp_connect* connection, uint32_t n);
void tulp_connect_reset(tulp_connect* connection);
void tulp_connect_clear(tulp_connect* connection);
// Readies the request record for the bytes of one received chunk: the peer's id, and the id
// again as the record's first 4 bytes (host order), which a response reads back.
void tulp_connect_request_prepare(tulp_connect* connection, uint32_t connection_id);

// For handlers: 1 when a whole request is ready in *payload/*length, 0 while fragments are
// still coming or after a reassembly error (which is answered with error reply 56).
int32_t tulp_connect_fc_merge(tulp_connect* connection, const void** payload, uint32_t* length);
