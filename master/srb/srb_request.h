// The SRB request processor and its request record (internal: nothing in the
// library calls it; it would serve other processes over a service channel).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ravn/master/channels.h"
#include "srb/srb.h"

#define SRB_REQUEST_TEXT_SIZE 256u

enum SRBRequestCommand : uint32_t {
  SRB_REQUEST_REGISTER = 1,
  SRB_REQUEST_SET_PROPERTY = 2,
  SRB_REQUEST_BIND = 3,
  SRB_REQUEST_RELEASE = 5,
  SRB_REQUEST_DELETE_PROPERTY = 6,
  SRB_REQUEST_UNREGISTER = 7,
  SRB_REPLY_DONE = 8,
  SRB_REPLY_FAILED = 9,
  SRB_REQUEST_LIST = 10,
  SRB_REPLY_LIST = 11,
  SRB_REQUEST_GET_PROPERTY = 12,
  SRB_REPLY_VALUE = 13,
};

// Room for handles after the list's count (8-aligned at byte 24).
#define SRB_REQUEST_MAX_HANDLES 63u

struct SRBRequest {
  uint32_t command;
  uint64_t master;
  union {
    uint32_t limit;   // register: masters of channel clients allowed
    EcatResult code;  // reply 9
    struct {
      char name[SRB_REQUEST_TEXT_SIZE];
      char value[SRB_REQUEST_TEXT_SIZE];
    } text;
    struct {
      uint32_t count;
      uint64_t handles[SRB_REQUEST_MAX_HANDLES];
    } list;
  } u;
};
static_assert(offsetof(SRBRequest, master) == 8, "handle at 8");
static_assert(offsetof(SRBRequest, u.text.name) == 16, "name at 16");
static_assert(offsetof(SRBRequest, u.text.value) == 272, "value at 272");
static_assert(offsetof(SRBRequest, u.list.handles) == 24, "handles at 24");
static_assert(sizeof(SRBRequest) == 528, "the request record");

// 0 with the reply written into the request; 2 without a reply (no record,
// a command outside the list). The requester is the client with that tag.
EcatResult SRBManagerMainProc(tagEcatServiceChannel* service, SRBManagerInfo* registry, uint8_t tag,
                              SRBRequest* request);
