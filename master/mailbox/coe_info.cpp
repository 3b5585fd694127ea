// CoE SDO information: the object list, object description and entry
// description requests on the CoE engine's application ring (kinds 16, 32
// and 64), their builds, the collection of fragmented answers and their
// evaluation into the slave object-dictionary cache.
//
// Every entry runs under ECAT_SLAVES_LOCK, as the rest of the CoE engine.
#include <cstdlib>
#include <cstring>

#include "mailbox/coe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "mailbox/slave_od_internal.h"
#include "master/master_lifecycle.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave_od.h"

// ---- wire record ----------------------------------------------------------------
// Behind the mailbox header and the CoE header (service 8):
namespace ravn::coe::info {
namespace {

#pragma pack(push, 1)
// Serves the layout checks below; the code itself reads and writes the fields by offset, which
// asks for no alignment.
struct Header {
  uint8_t opcode;  // bits 0-6 opcode, bit 7 incomplete
  uint8_t reserved;
  uint16_t fragmentsLeft;
};
#pragma pack(pop)
static_assert(sizeof(Header) == 4, "SDO information header");

// 6 bytes of mailbox header and 2 of CoE header come first.
constexpr uint16_t kOpcode = 8;         // from the mailbox header
constexpr uint16_t kFragmentsLeft = 10;
constexpr uint16_t kData = 12;
static_assert(kData - kOpcode == sizeof(Header), "service data follows the header");
static_assert(kFragmentsLeft - kOpcode == offsetof(Header, fragmentsLeft), "fragments left");

constexpr uint8_t kIncomplete = 0x80;
constexpr uint8_t kOpcodeMask = 0x7F;
enum Opcode : uint8_t {
  kListRequest = 1,
  kListResponse = 2,
  kObjectRequest = 3,
  kObjectResponse = 4,
  kEntryRequest = 5,
  kEntryResponse = 6,
  kError = 7,
};
// 8 in the top four bits: 0x8000 >> 12 is 8.
constexpr uint16_t kHeaderInfo = 0x8000;  // service 8, number 0
// Service-data lengths of the requests (from the CoE header).
constexpr uint16_t kListLength = 8;
// 2 bytes of CoE header, 4 of information header and 2 of index.
constexpr uint16_t kObjectLength = 8;
// As for the object, plus one byte each for subindex and value info.
constexpr uint16_t kEntryLength = 10;
// The longest valid answer: an OD list of 65,535 indexes with its type.
constexpr uint32_t kMaxCollected = 131072;

constexpr uint32_t kEventInfoError = 0x100f0002u;
constexpr EcatResult kEntryTooShort = 0x810C;
constexpr uint16_t kNoLevel = 0xFFFFu;

using bytes::get16;
using bytes::get32;
using bytes::put16;

// Fills the six bytes from the CoE header up to the service data. A request fits one telegram, so
// it announces no further fragments and leaves the incomplete bit clear. The mailbox header is not
// written here.
void start(uint8_t* t, uint8_t opcode) {
  put16(t + kCoEHeader, kHeaderInfo);
  t[kOpcode] = opcode;
  t[kOpcode + 1] = 0;
  put16(t + kFragmentsLeft, 0);
}

// Text on the wire is bounded by its length and has no terminator, so one is added. The caller
// owns the copy; null means the allocation failed.
char* text_of(const uint8_t* p, uint32_t n) {
  auto* s = static_cast<char*>(EcatMalloc(n + 1u));
  if (s == nullptr) return nullptr;
  std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

// A length of 0 still allocates one byte, so that null means a failed allocation and not an empty
// value.
uint8_t* bytes_of(const uint8_t* p, uint32_t n) {
  auto* b = static_cast<uint8_t*>(EcatMalloc(n != 0 ? n : 1u));
  if (b != nullptr && n != 0) std::memcpy(b, p, n);
  return b;
}

// Pointer and length are reset together: parse appends at infoCollectedLength, and a stale length
// would place the next fragment outside a new buffer.
void drop_collected(tagEcatCoEQueued& o) {
  EcatFree(o.infoCollected);
  o.infoCollected = nullptr;
  o.infoCollectedLength = 0;
}

// Counts the full time-out from now, so a long answer gets it anew for each fragment and not once
// for the whole.
void renew(tagEcatCoEQueued& o) { o.deadline = mailbox::now_ms() + o.timeoutMs; }

// Queues on the application ring: 7, or the refusal. `fill` sets the
// request's own fields.
template <typename Request, typename Fill>
EcatResult queue(tagEcatCoE* engine, Request* request, uint8_t kind, Fill fill) {
  // The request is kept by pointer until it is confirmed, so the caller must keep it alive that
  // long.
  if (engine == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  if (engine->owner != nullptr && engine->owner->bootstrapActive != 0) return ECAT_E_INVALID_SLAVE_STATE;
  tagEcatCoEQueued* o = app_slot(engine);
  if (o == nullptr) return ECAT_E_OUTOFMEMORY;
  const uint32_t timeout = request->timeoutMs;
  // A time-out of 0 asks for the default, not for immediate expiry.
  o->timeoutMs = timeout != 0 ? timeout : kDefaultTimeoutMs;
  o->kind = kind;
  o->priority = kPriorityApp;
  o->state = kToSend;
  o->requester = request;
  // The request's own fields and the deadline are set before the commit, so the slot is complete
  // when it is handed to the ring.
  fill(*o);
  renew(*o);
  app_commit(engine);
  return 7;
}

// ---- evaluations ----------------------------------------------------------------
EcatResult evaluate_list(tagEcatCoE* engine, tagEcatCoEQueued& o) {
  auto* request = static_cast<tagEcatSlaveODListRequest*>(o.requester);
  tagEcatSlaveOD* od = request->od;
  const uint32_t n = o.infoCollectedLength;
  if (od == nullptr) return ECAT_E_INVALIDARG;
  // Without those 2 bytes the subtraction would wrap. A length of 8 gives 3 indexes, read at 2, 4
  // and 6; an odd last byte is dropped. The kMaxCollected limit keeps the count at 65,535 or less,
  // so the cast to 16 bits below loses nothing.
  const uint32_t count = (n - 2u) / 2u;
  // Never an empty array: a loaded list is one with an array.
  auto* indexes = static_cast<uint16_t*>(EcatMalloc((count != 0 ? count : 1u) * sizeof(uint16_t)));
  if (indexes == nullptr) return ECAT_E_OUTOFMEMORY;
  for (uint32_t i = 0; i < count; ++i) indexes[i] = get16(o.infoCollected + 2u + 2u * i);
  // A cache asks once, but a list queued on the engine directly may still
  // find one loaded: the old list goes with its descriptions.
  return ravn::od::take_list(engine, od, indexes, static_cast<uint16_t>(count));
}

// Layout: index at 0, data type at 2, highest subindex at 4, object code at 5, and the name from 6
// to the end. This parse runs without demanding a requester, so a null one is caught here.
EcatResult evaluate_object(tagEcatCoE*, tagEcatCoEQueued& o) {
  auto* request = static_cast<tagEcatSlaveODescRequest*>(o.requester);
  tagEcatSlaveODesc* d = request != nullptr ? request->description : nullptr;
  const uint32_t n = o.infoCollectedLength;
  const uint8_t* data = o.infoCollected;
  if (n < 6) return ECAT_E_FAIL;
  if (d == nullptr) return ECAT_E_INVALIDARG;
  // Taken after the checks and held to the return, so the fields and the name change under one
  // hold.
  ravn::od::CacheLock cache;
  // The answer's index and data type are not used.
  d->maxSubIndex = data[4];
  d->objectCode = data[5];
  // An answer without a name keeps the old one. With a name, the old text is freed first, so a
  // failed allocation leaves the name null.
  if (n > 6) {
    EcatFree(d->name);
    d->name = text_of(data + 6, n - 6u);
  }
  return ECAT_S_OK;
}

// Ten fixed bytes come first: index, subindex, value info, data type, bit length and access.
// Behind them follow, as value info says, the unit, default, minimum and maximum, and the name
// takes the rest. With unit and default, 16 bits and 24 bytes in all, the unit lies at 10-13, the
// default at 14-15 and the name at 16-23.
EcatResult evaluate_entry(tagEcatCoE*, tagEcatCoEQueued& o) {
  auto* request = static_cast<tagEcatSlaveOEntryRequest*>(o.requester);
  tagEcatSlaveOEntryDesc* e = request->entry;
  const uint32_t total = o.infoCollectedLength;
  const uint8_t* data = o.infoCollected;
  if (e == nullptr) return ECAT_E_INVALIDARG;
  if (total < 10) return kEntryTooShort;
  ravn::od::CacheLock cache;
  e->dataType = get16(data + 4);
  e->bitLength = get16(data + 6);
  e->access = get16(data + 8);
  // Bits are rounded up to whole bytes: 1 bit takes 1 byte, 12 bits take 2. The default, minimum
  // and maximum each have this size.
  const uint32_t n = (uint32_t{e->bitLength} + 7u) / 8u;
  // Starts with the two low bits; the flags above them are added back as their parts are read, so
  // valueInfo names what was really taken.
  e->valueInfo = static_cast<uint8_t>(data[3] & 0x03u);
  // The answer's value info names the parts it carries (ETG.1000.6): a part
  // the slave lacks is left out, whatever was asked.
  const uint8_t asked = data[3];
  uint32_t at = 10;
  if ((asked & ECAT_OD_VALUEINFO_UNIT) != 0 && total >= 14) {
    e->unitType = get32(data + 10);
    e->unitType16 = static_cast<uint16_t>(e->unitType);
    e->valueInfo |= ECAT_OD_VALUEINFO_UNIT;
    at = 14;
  }
  // The packed record's pointers are read and written by value.
  auto take = [&](uint8_t flag) -> uint8_t* {
    // at never passes total: it starts at 10 or 14 after a check of the length and moves only by
    // an n that fitted. The unsigned difference therefore cannot wrap.
    if (total - at < n) return nullptr;
    uint8_t* copy = bytes_of(data + at, n);
    // A failed copy sets no flag and does not move the position.
    if (copy == nullptr) return nullptr;
    e->valueInfo |= flag;
    at += n;
    return copy;
  };
  // Keeps the old value when no new one came, and frees it otherwise, so the entry holds one
  // allocation per value.
  auto keep = [](uint8_t* old, uint8_t* fresh) {
    if (fresh == nullptr) return old;
    EcatFree(old);
    return fresh;
  };
  // The values have no markers of their own; each is found only by the position behind the one
  // before. If copying the minimum fails, the position stays put and the maximum would be read
  // from the minimum's bytes, so the reading of the range stops.
  bool rangeGoesOn = true;
  if ((asked & ECAT_OD_VALUEINFO_DEFAULT) != 0) {
    uint8_t* v = take(ECAT_OD_VALUEINFO_DEFAULT);
    e->defaultValue = keep(e->defaultValue, v);
    if (v == nullptr && (asked & ECAT_OD_VALUEINFO_MINIMUM) != 0) rangeGoesOn = false;
  }
  if (rangeGoesOn && (asked & ECAT_OD_VALUEINFO_MINIMUM) != 0) {
    uint8_t* v = take(ECAT_OD_VALUEINFO_MINIMUM);
    e->minimumValue = keep(e->minimumValue, v);
    if (v == nullptr) rangeGoesOn = false;
  }
  if (rangeGoesOn && (asked & ECAT_OD_VALUEINFO_MAXIMUM) != 0)
    e->maximumValue = keep(e->maximumValue, take(ECAT_OD_VALUEINFO_MAXIMUM));
  // Without bytes left over, the entry keeps its earlier name.
  if (at < total) {
    EcatFree(e->name);
    e->name = text_of(data + at, total - at);
  }
  return ECAT_S_OK;
}

// ---- the common parse frame -------------------------------------------------------
enum class Fragment { kNext, kAlreadyTaken, kOneMissing };

// Each fragment announces how many follow it, counting down to 0. One that
// announces as many as the last one taken or more is a copy the slave sent
// again (a repeated read); one that skips a count leaves the answer short.
// A slave that announces 0 while more follow does not count: its fragments
// are taken as they come.
Fragment take_fragment(tagEcatCoEQueued& o, uint16_t left) {
  // The first fragment, and one after an announced 0, is taken unchecked. After 3, 2, a second 2
  // is a copy and is skipped while 1 goes on; after 3, a 1 means the fragment with 2 is missing.
  if (o.infoFragmentTaken != 0 && o.infoFragmentsLeft != 0) {
    if (left >= o.infoFragmentsLeft) return Fragment::kAlreadyTaken;
    if (left != o.infoFragmentsLeft - 1u) return Fragment::kOneMissing;
  }
  o.infoFragmentTaken = 1;
  o.infoFragmentsLeft = left;
  return Fragment::kNext;
}

using Evaluate = EcatResult (*)(tagEcatCoE*, tagEcatCoEQueued&);

// Serves the three kinds in two phases. Our own telegram coming back moves the object from kToSend
// to kAwaiting; the slave's fragments are then appended to infoCollected until one comes without
// the incomplete bit. That one triggers evaluate, whose result completes the object on the
// application ring.
EcatResult parse(tagEcatCoE* engine, uint8_t* t, uint16_t areaLength, uint16_t wkc, tagEcatCoEQueued* o,
                 int8_t own, bool needsRequester, bool list, Evaluate evaluate) {
  if (engine == nullptr || t == nullptr || o == nullptr) return ECAT_E_FAIL;
  // Leaves state and deadline alone, so the object goes on as if this telegram had not come.
  if (wkc != 1) return ECAT_S_OK;
  if (own != 0) {
    if (o->state != kToSend) return ECAT_E_FAIL;
    o->state = kAwaiting;
    // The answer's time starts with the sending, so time spent queued does not count against it.
    renew(*o);
    return ECAT_S_OK;
  }
  if (o->state != kAwaiting || (needsRequester && o->requester == nullptr)) return ECAT_E_FAIL;
  switch (take_fragment(*o, get16(t + kFragmentsLeft))) {
    // A copy is not appended and does not extend the deadline.
    case Fragment::kAlreadyTaken:
      return ECAT_S_OK;
    case Fragment::kOneMissing:
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "%s: %s: 0x%x:%d: A fragment of the answer was lost.",
                      "EcatMailBoxCoEParseTelegram", kind_name(o->kind), EcatMailboxCoEGetIndex(o),
                      EcatMailboxCoEGetSubIndex(o));
      drop_collected(*o);
      return EcatMailboxCoECompleteRemove(engine, kAppRing, ECAT_E_FAIL);
    case Fragment::kNext:
      break;
  }
  const uint16_t hl = get16(t);
  // The length field counts from the CoE header, so 6 of its bytes are headers: a value of 14
  // carries 8 data bytes, and a value below 6 carries none.
  if (hl >= 6) {
    uint32_t n = hl - 6u;
    // The mailbox engine bounds the length field by the area; this keeps the
    // copy inside it for any caller.
    if (areaLength != 0 && n + kData > areaLength) n = areaLength > kData ? areaLength - kData : 0u;
    // Checked before growing, so a slave that keeps sending fragments cannot make the buffer grow
    // without end.
    if (o->infoCollectedLength + n > kMaxCollected) {
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                      "%s: %s: 0x%x:%d: SDO information answer exceeds %u bytes.", "EcatMailBoxCoEParseTelegram",
                      kind_name(o->kind), EcatMailboxCoEGetIndex(o), EcatMailboxCoEGetSubIndex(o), kMaxCollected);
      drop_collected(*o);
      return EcatMailboxCoECompleteRemove(engine, kAppRing, ECAT_E_BUFFER_SIZE);
    }
    if (n != 0) {
      // The result goes to its own variable: on failure infoCollected still points to the old
      // buffer, which can then be freed.
      auto* grown = static_cast<uint8_t*>(EcatRealloc(o->infoCollected, o->infoCollectedLength + n));
      // Lost with the buffer; the object then waits for its time-out or a
      // later fragment.
      if (grown == nullptr) {
        drop_collected(*o);
      } else {
        std::memcpy(grown + o->infoCollectedLength, t + kData, n);
        o->infoCollected = grown;
        o->infoCollectedLength += n;
      }
    }
  }
  // The incomplete bit decides the end; the count of fragments left serves only to find copies and
  // gaps.
  const bool incomplete = (t[kOpcode] & kIncomplete) != 0;
  if (!incomplete && list && o->infoCollectedLength < 2) {
    // An OD list without its list type: nothing to keep, asked again later.
    drop_collected(*o);
    return EcatMailboxCoECompleteRemove(engine, kAppRing, ECAT_E_FAIL);
  }
  // A final fragment that leaves nothing collected is not evaluated; the object waits on with a
  // fresh deadline.
  if (incomplete || o->infoCollectedLength == 0) {
    o->state = kAwaiting;
    renew(*o);
    return ECAT_S_OK;
  }
  // evaluate reads the collected bytes and copies what it keeps, so the buffer is dropped only
  // afterwards. Its result goes into the completion; the caller gets what the completion returns.
  const EcatResult result = evaluate(engine, *o);
  drop_collected(*o);
  return EcatMailboxCoECompleteRemove(engine, kAppRing, result);
}

}  // namespace

// Request opcodes share the parsers of their responses because our own telegram comes back through
// here with own set. An opcode that does not fit the object's kind is ignored with ECAT_S_OK.
// engine, t and o must not be null: they are used here before the parsers check them.
EcatResult dispatch(tagEcatCoE* engine, uint8_t* t, uint16_t areaLength, uint16_t wkc, tagEcatCoEQueued* o,
                    int8_t own) {
  const uint8_t opcode = static_cast<uint8_t>(t[kOpcode] & kOpcodeMask);
  switch (opcode) {
    case kListRequest:
    case kListResponse:
      if (o->kind != ECAT_COE_SDO_INFO_OD_LIST) return ECAT_S_OK;
      return EcatCoEMasterODListParse(engine, t, areaLength, wkc, o, own);
    case kObjectRequest:
    case kObjectResponse:
      if (o->kind != ECAT_COE_SDO_INFO_OD_DESCRIPTION) return ECAT_S_OK;
      return EcatCoEMasterODescriptionParse(engine, t, areaLength, wkc, o, own);
    case kEntryRequest:
    case kEntryResponse:
      if (o->kind != ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION) return ECAT_S_OK;
      return EcatCoEMasterOEntryDescriptionParse(engine, t, areaLength, wkc, o, own);
    case kError: {
      if (!is_info(o->kind)) return ECAT_S_OK;
      const uint16_t hl = get16(t);
      // The code needs 2 + 4 + 4 bytes behind the mailbox header; a shorter error is reported with
      // code 0.
      const uint32_t code = hl >= 10 ? get32(t + kData) : 0u;
      // Both are fetched while the object is still queued, for the event and the report ahead of
      // its completion.
      const uint16_t index = EcatMailboxCoEGetIndex(o);
      const uint8_t subIndex = EcatMailboxCoEGetSubIndex(o);
      tagEcatMaster* m = engine->owner != nullptr ? engine->owner->master : nullptr;
      if (m != nullptr) ravn::master::raise_event(m, kEventInfoError, station_of(engine), uint32_t{index} << 16 | subIndex, code);
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                      "%s: %s: 0x%x:%d: SDO information error responce. ErrorCode : %u.",
                      "EcatMailBoxCoEParseTelegram", kind_name(o->kind), index, subIndex, code);
      drop_collected(*o);
      EcatMailboxCoECompleteRemove(engine, kAppRing, ECAT_E_COE_SDO_INFO_ERROR);
      // The object is already completed with its own error; this return only tells the caller that
      // the telegram was no answer.
      return ECAT_E_FAIL;
    }
    default:
      // The object is left as it is and can still get its answer or run into its deadline.
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                      "%s: %s: 0x%x:%d: Unknown mailbox CoE SDO info opcode. Received value : %u.",
                      "EcatMailBoxCoEParseTelegram", kind_name(o->kind), EcatMailboxCoEGetIndex(o),
                      EcatMailboxCoEGetSubIndex(o), static_cast<unsigned>(opcode));
      return ECAT_E_FAIL;
  }
}

// room is passed through to the builders: it brings in the bytes available from the CoE header on
// and takes back the bytes used.
EcatResult build(tagEcatCoE* engine, uint8_t* t, tagEcatCoEQueued* o, uint16_t* room) {
  switch (o->kind) {
    case ECAT_COE_SDO_INFO_OD_LIST:
      return EcatCoEMasterODListBuild(engine, t, o, room);
    case ECAT_COE_SDO_INFO_OD_DESCRIPTION:
      return EcatCoEMasterODescriptionBuild(engine, t, o, room);
    case ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION:
      return EcatCoEMasterOEntryDescriptionBuild(engine, t, o, room);
    default:
      return ECAT_E_FAIL;
  }
}

void confirm(tagEcatCoEQueued& o, EcatResult result) {
  drop_collected(o);
  void* requester = o.requester;
  // Cleared before the confirmation, so a second call for the same object finds no requester and
  // confirms nothing.
  o.requester = nullptr;
  if (requester != nullptr) confirm_requester(o.kind, requester, result);
}

// The kind alone tells the type behind the pointer, so it must be the one the request was queued
// with. Other kinds are ignored.
void confirm_requester(uint32_t kind, void* requester, EcatResult result) {
  switch (kind) {
    case ECAT_COE_SDO_INFO_OD_LIST:
      EcatSyncConfirmMailBoxCoEAddSdoODLoadObject(static_cast<tagEcatSlaveODListRequest*>(requester), result);
      break;
    case ECAT_COE_SDO_INFO_OD_DESCRIPTION:
      EcatSyncConfirmMailBoxCoEAddSdoODescriptionObject(static_cast<tagEcatSlaveODescRequest*>(requester), result);
      break;
    case ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION:
      EcatSyncConfirmMailBoxCoEAddSdoOEntryDescriptionObject(static_cast<tagEcatSlaveOEntryRequest*>(requester),
                                                             result);
      break;
    default:
      break;
  }
}

}  // namespace ravn::coe::info

using namespace ravn::coe;
using namespace ravn::coe::info;

extern "C" {

RAVN_EXPORT EcatResult EcatMailBoxCoEAddSdoODLoadObject(tagEcatCoE* engine, tagEcatSlaveODListRequest* request) {
  // The list type is copied when queued, so a later change in the cache does not alter the
  // request. Without a cache, type 0 is asked for, but evaluate_list then ends with
  // ECAT_E_INVALIDARG. The lambda runs after queue has checked request for null.
  return queue(engine, request, ECAT_COE_SDO_INFO_OD_LIST, [&](tagEcatCoEQueued& o) {
    o.infoListType = request->od != nullptr ? request->od->listType : 0;
  });
}

RAVN_EXPORT EcatResult EcatMailBoxCoEAddSdoODescriptionObject(tagEcatCoE* engine,
                                                              tagEcatSlaveODescRequest* request) {
  return queue(engine, request, ECAT_COE_SDO_INFO_OD_DESCRIPTION,
               [&](tagEcatCoEQueued& o) { o.infoIndex = request->index; });
}

RAVN_EXPORT EcatResult EcatMailBoxCoEAddSdoOEntryDescriptionObject(tagEcatCoE* engine,
                                                                   tagEcatSlaveOEntryRequest* request) {
  // All three are copied into the slot, so the builder needs nothing from the request itself.
  return queue(engine, request, ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION, [&](tagEcatCoEQueued& o) {
    o.infoIndex = request->index;
    o.infoSubIndex = request->subIndex;
    o.infoValueInfo = request->valueInfo;
  });
}

// length brings in the room and returns the 8 bytes used, counted from the CoE header though t
// starts at the mailbox header.
RAVN_EXPORT EcatResult EcatCoEMasterODListBuild(tagEcatCoE* /*engine*/, uint8_t* t, tagEcatCoEQueued* o,
                                                uint16_t* length) {
  if (o == nullptr || t == nullptr || length == nullptr || *length < kListLength) return ECAT_E_FAIL;
  start(t, kListRequest);
  put16(t + kData, o->infoListType);
  *length = kListLength;
  // Building is not sending: the state becomes kAwaiting only when parse sees the telegram come
  // back with a working counter of 1, so until then the object can be built again.
  o->state = kToSend;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCoEMasterODescriptionBuild(tagEcatCoE* /*engine*/, uint8_t* t, tagEcatCoEQueued* o,
                                                      uint16_t* length) {
  if (o == nullptr || t == nullptr || length == nullptr || *length < kObjectLength) return ECAT_E_FAIL;
  start(t, kObjectRequest);
  put16(t + kData, o->infoIndex);
  *length = kObjectLength;
  o->state = kToSend;
  return ECAT_S_OK;
}

// The service data is the index at 12, the subindex at 14 and the value info at 15, the last
// naming the optional parts wanted.
RAVN_EXPORT EcatResult EcatCoEMasterOEntryDescriptionBuild(tagEcatCoE* /*engine*/, uint8_t* t,
                                                           tagEcatCoEQueued* o, uint16_t* length) {
  if (o == nullptr || t == nullptr || length == nullptr || *length < kEntryLength) return ECAT_E_FAIL;
  start(t, kEntryRequest);
  put16(t + kData, o->infoIndex);
  t[kData + 2] = o->infoSubIndex;
  t[kData + 3] = o->infoValueInfo;
  *length = kEntryLength;
  o->state = kToSend;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCoEMasterODListParse(tagEcatCoE* engine, uint8_t* t, uint16_t areaLength, uint16_t wkc,
                                                tagEcatCoEQueued* o, int8_t own) {
  // The flags demand a requester and the 2-byte list type, both of which evaluate_list uses
  // unchecked.
  return parse(engine, t, areaLength, wkc, o, own, true, true, evaluate_list);
}

RAVN_EXPORT EcatResult EcatCoEMasterODescriptionParse(tagEcatCoE* engine, uint8_t* t, uint16_t areaLength,
                                                      uint16_t wkc, tagEcatCoEQueued* o, int8_t own) {
  // No requester is demanded, as evaluate_object checks for null itself.
  return parse(engine, t, areaLength, wkc, o, own, false, false, evaluate_object);
}

RAVN_EXPORT EcatResult EcatCoEMasterOEntryDescriptionParse(tagEcatCoE* engine, uint8_t* t, uint16_t areaLength,
                                                           uint16_t wkc, tagEcatCoEQueued* o, int8_t own) {
  // evaluate_entry uses the requester unchecked, so it is demanded here; the minimum length is its
  // own check.
  return parse(engine, t, areaLength, wkc, o, own, true, false, evaluate_entry);
}

}  // extern "C"
