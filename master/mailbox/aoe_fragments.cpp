// AoE fragmentation: a request too large for one telegram is packed (the
// tail of an AMS header, then the ADS request) and sent in 0x0902 fragments
// under a number of its own; an answer the slave splits the same way is
// collected until the packed answer is whole and then parsed as one
// telegram, which completes the command it names. Runs under the queue lock.
#include <cstring>

#include "mailbox/aoe_internal.h"
#include "mailbox/coe_internal.h"
#include "ravn/master/error.h"

namespace ravn::aoe {
namespace {

using coe::bytes::get16;
using coe::bytes::get32;
using coe::bytes::put16;
using coe::bytes::put32;

// A reassembly's buffer starts with the part of the AMS header that a
// packed answer does not carry (never read), so that the whole reads as
// one telegram.
constexpr uint32_t kUnread = kCommandId;

Internal* internal_of(const Entry* entry) { return static_cast<Internal*>(entry->record->user); }

Internal* new_internal(tagEcatMailboxAoE* e) {
  auto* in = static_cast<Internal*>(EcatMalloc(sizeof(Internal)));
  if (in == nullptr) return nullptr;
  std::memset(in, 0, sizeof *in);
  in->engine = e;
  in->record.result = &in->result;
  in->record.user = in;
  in->record.commandId = ECAT_AOE_CMD_FRAGMENT;
  return in;
}

void free_internal(Internal* in) {
  if (in == nullptr) return;
  EcatFree(in->buffer);
  EcatFree(in);
}

// What the parent's answer may carry: its read room and the result and
// length words, or the result word alone.
uint64_t answer_limit(const tagEcatAoECommand* c) {
  if (c->commandId == ECAT_AOE_CMD_READ || c->commandId == ECAT_AOE_CMD_READ_WRITE)
    return uint64_t{*c->readLength} + 8;
  if (c->commandId == ECAT_AOE_CMD_WRITE || c->commandId == ECAT_AOE_CMD_WRITE_CONTROL) return 4;
  return 0;
}

bool grow(Internal* in, uint32_t size) {
  if (size <= in->capacity) return true;
  auto* b = static_cast<uint8_t*>(EcatRealloc(in->buffer, size));
  if (b == nullptr) return false;
  if (in->buffer == nullptr) std::memset(b, 0, kUnread);
  in->buffer = b;
  in->capacity = size;
  return true;
}

}  // namespace

bool is_fragment_command(const Entry* entry) {
  return entry->record != nullptr && entry->record->callback == EcatAoEOutputFragmentationCmdCallback;
}

bool fragment_in_flight(const Entry* entry) { return is_fragment_command(entry) && internal_of(entry)->inFlight != 0; }

Entry* start_output_fragmentation(tagEcatMailboxAoE* e, Entry* parent) {
  const tagEcatAoECommand* c = parent->record;
  const uint32_t body = request_body_length(c);
  Internal* in = new_internal(e);
  if (in == nullptr) return nullptr;
  in->length = kHeaderTail + body;
  in->buffer = static_cast<uint8_t*>(EcatMalloc(in->length));
  Entry* entry = in->buffer != nullptr ? take_free(e) : nullptr;
  uint16_t number = 0;
  if (entry != nullptr && !next_number(e, &number)) {
    give_back(e, entry);
    entry = nullptr;
  }
  if (entry == nullptr) {
    free_internal(in);
    return nullptr;
  }
  // The packed request names the parent's command, so that the peer can
  // tell Write, ReadWrite and WriteControl apart.
  uint8_t* p = in->buffer;
  put16(p, static_cast<uint16_t>(c->commandId));
  put16(p + 2, kFlagRequest);
  put32(p + 4, body);
  put32(p + 8, 0);
  put32(p + 12, parent->invokeId);
  request_body(c, p + kHeaderTail);
  in->record.targetNetId = c->targetNetId;
  in->record.targetPort = c->targetPort;
  in->record.sourceNetId = c->sourceNetId;
  in->record.sourcePort = c->sourcePort;
  in->record.data = in->buffer;
  in->record.writeLength = in->length;
  in->record.timeoutMs = timeout_of(e, c);
  in->record.callback = EcatAoEOutputFragmentationCmdCallback;
  entry->record = &in->record;
  entry->invokeId = uint32_t{number} << 16;
  entry->state = kToSend;
  entry->timeoutMs = in->record.timeoutMs;
  entry->deadline = mailbox::now_ms() + entry->timeoutMs;
  append_active(e, entry);
  parent->state = kWaiting;
  parent->sent = c->writeLength;
  return entry;
}

EcatResult build_fragment(tagEcatMailboxAoE* /*e*/, Entry* entry, uint8_t* body, uint16_t room, uint16_t* built,
                          uint32_t* request) {
  Internal* in = internal_of(entry);
  const tagEcatAoECommand* c = entry->record;
  const uint32_t dataRoom = room - kHeader;
  const uint32_t left = in->length - entry->sent;
  const uint32_t count = left < dataRoom ? left : dataRoom;
  if (c->targetNetId != nullptr) std::memcpy(body + kTargetNetId, c->targetNetId->b, 6);
  put16(body + kTargetPort, c->targetPort);
  if (c->sourceNetId != nullptr) std::memcpy(body + kSourceNetId, c->sourceNetId->b, 6);
  put16(body + kSourcePort, c->sourcePort);
  put16(body + kCommandId, ECAT_AOE_CMD_FRAGMENT);
  put16(body + kStateFlags, kFlagFragment);
  put16(body + kDataLength, static_cast<uint16_t>(count));
  put16(body + kDataLength + 2, 0);
  put32(body + kErrorCode, 0);
  put32(body + kInvokeId, entry->invokeId);
  std::memcpy(body + kHeader, in->buffer + entry->sent, count);
  entry->sent += count;
  in->inFlight = 1;
  *built = static_cast<uint16_t>(kHeader + count);
  *request = (entry->invokeId & 0xFFFFu) == 0 ? 3u : 2u;
  return ECAT_S_OK;
}

EcatResult fragment_confirmed(Entry* entry) {
  Internal* in = internal_of(entry);
  if (in->inFlight == 0) return ECAT_S_OK;
  in->inFlight = 0;
  if (entry->sent >= in->length) {
    complete(entry, ECAT_S_OK);
    return ECAT_S_OK;
  }
  entry->invokeId = (entry->invokeId & 0xFFFF0000u) | ((entry->invokeId + 1u) & 0xFFFFu);
  return ECAT_S_OK;
}

bool fragment_taken(tagEcatMailboxAoE* e, uint32_t invokeId) {
  const uint32_t after = (invokeId & 0xFFFF0000u) | ((invokeId + 1u) & 0xFFFFu);
  const Entry* entry = find(e, after);
  return entry != nullptr && entry->state == kWaiting && entry->record != nullptr &&
         entry->record->callback == EcatAoEFragmentationCmdCallback;
}

EcatResult append_fragment(tagEcatMailboxAoE* e, Entry* entry, const uint8_t* body, uint32_t length) {
  Internal* in = internal_of(entry);
  const uint32_t count = get32(body + kDataLength);
  const uint64_t held = uint64_t{in->length} + count;
  uint64_t whole = held;
  bool valid = uint64_t{count} + kHeader <= length;
  if (valid && held >= kHeader) {
    // The collected header names the command and the answer's length: it
    // must be one we wait for, and no longer than that command takes.
    uint8_t header[kHeader];
    const uint32_t fromBuffer = in->length < kHeader ? in->length : kHeader;
    if (fromBuffer > kUnread) std::memcpy(header + kUnread, in->buffer + kUnread, fromBuffer - kUnread);
    if (fromBuffer < kHeader) std::memcpy(header + fromBuffer, body + kHeader, kHeader - fromBuffer);
    const uint32_t dataLength = get32(header + kDataLength);
    const Entry* parent = find(e, get32(header + kInvokeId));
    valid = parent != nullptr && parent != entry && parent->record != nullptr &&
            parent->record->commandId != ECAT_AOE_CMD_FRAGMENT && dataLength <= answer_limit(parent->record);
    whole = uint64_t{kHeader} + dataLength;
    valid = valid && held <= whole;
  }
  if (!valid) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, 3, "Fragmentation cmd failed. Invalid command header");
    complete(entry, ECAT_AOE_RESULT_HEADER);
    return ECAT_AOE_RESULT_HEADER;
  }
  if (!grow(in, static_cast<uint32_t>(held < kHeader ? held : whole))) {
    EcatAoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Fragmentation cmd failed. Out of memory");
    complete(entry, ECAT_E_OUTOFMEMORY);
    return ECAT_E_OUTOFMEMORY;
  }
  if (count != 0) std::memcpy(in->buffer + in->length, body + kHeader, count);
  in->length = static_cast<uint32_t>(held);
  if (held < kHeader || held < whole) {
    entry->invokeId = (entry->invokeId & 0xFFFF0000u) | ((entry->invokeId + 1u) & 0xFFFFu);
    // The slave is answering: the time-out counts from its last fragment, so
    // a long answer is not cut off while it still arrives (its command keeps
    // its own time-out).
    entry->deadline = mailbox::now_ms() + entry->timeoutMs;
    return ECAT_S_OK;
  }
  complete(entry, ECAT_S_OK);
  return ECAT_S_OK;
}

}  // namespace ravn::aoe

using namespace ravn::aoe;

extern "C" {

EcatResult EcatMailBoxAoECreateInputFragmentationEntry(tagEcatMailboxAoE* engine, const uint8_t* body,
                                                        Entry** out) {
  Entry* entry = take_free(engine);
  if (entry == nullptr) return ECAT_E_FAIL;
  Internal* in = new_internal(engine);
  if (in == nullptr) {
    give_back(engine, entry);
    return ECAT_E_FAIL;
  }
  std::memcpy(in->target.b, body + kTargetNetId, 6);
  std::memcpy(in->source.b, body + kSourceNetId, 6);
  in->record.targetNetId = &in->target;
  in->record.targetPort = get16(body + kTargetPort);
  in->record.sourceNetId = &in->source;
  in->record.sourcePort = get16(body + kSourcePort);
  in->record.callback = EcatAoEFragmentationCmdCallback;
  in->length = kUnread;
  entry->record = &in->record;
  entry->received = kUnread;
  entry->state = kWaiting;
  entry->invokeId = get32(body + kInvokeId);
  entry->timeoutMs = engine->defaultTimeoutMs;
  entry->deadline = ravn::mailbox::now_ms() + entry->timeoutMs;
  append_active(engine, entry);
  *out = entry;
  return ECAT_S_OK;
}

void EcatAoEFragmentationCmdCallback(tagEcatAoECommand* command, void* user) {
  auto* in = static_cast<Internal*>(user);
  // An error end (time-out, a broken header) drops what was collected.
  if (command != nullptr && in->result == ECAT_S_OK && in->engine->destroying == 0)
    parse(in->engine, in->buffer, in->length, 1);
  free_internal(in);
}

void EcatAoEOutputFragmentationCmdCallback(tagEcatAoECommand* /*command*/, void* user) {
  free_internal(static_cast<Internal*>(user));
}

}  // extern "C"
