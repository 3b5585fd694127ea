// The AoE object-dictionary driver (kind 2 of the unified access): a slave's
// CoE dictionary read and written through ADS Read and Write on the CoE
// index groups of its AoE engine. Each operation queues one command and
// returns; a decoder in the mailbox task fills the caller's outputs, then
// the engine stores the result and sets the caller's event.
//
// One request at a time per handle. The pending mark is kept under the
// engine's queue lock, which the decoder runs under too; the operation lets
// go of it before queueing (the add takes ECAT_SLAVES_LOCK first).
#include <cstring>

#include "mailbox/aoe_internal.h"
#include "mailbox/coe_internal.h"
#include "od/od_internal.h"
#include "ravn/master/slave.h"

namespace ravn::aoe::od {

// ADS index groups of CoE over AoE.
constexpr uint32_t kSdoGroup = 0xF302;
// The high word of the offset picks the list type. Type 0 answers with the entry counts of the
// other lists instead of indexes, which is what get_list_size asks for.
constexpr uint32_t kListGroup = 0xF3FC;
constexpr uint32_t kObjectGroup = 0xF3FD;
constexpr uint32_t kEntryGroup = 0xF3FE;
constexpr uint32_t kCompleteAccess = 0x100;
// Room for six 16-bit words. The decoder uses the first five, one for each list type from 1 to 5.
constexpr uint32_t kListSizeRoom = 12;
// Index (2 bytes), data type (2), highest subindex (1) and object code (1); the name follows
// without a length of its own.
constexpr uint32_t kObjectFixed = 6;
// Index (2 bytes), subindex (1), value info (1), data type (2), bit length (2) and access (2); the
// entry's data follows.
constexpr uint32_t kEntryFixed = 10;
constexpr uint16_t kLastListType = 5;
// The low four bits carry the AL state and 0x10 is the error flag, so 0x11 still counts as Init.
constexpr uint8_t kAlStateMask = 0x0F;
constexpr uint8_t kAlInit = 1;

struct Handle;
struct Request;
using Decoder = void (*)(Request*, Handle*);

// One operation: the engine's record, the room word and an answer buffer
// of its own where the operation needs one.
struct Request {
  tagEcatAoECommand record;
  uint32_t length;  // room in, bytes received out
  uint8_t* buffer;  // owned, or NULL when the caller's
  uint16_t index;
  uint8_t subIndex;
  Decoder decoder;
  Handle* handle;
  tagEcatMailboxAoE* engine;
};

struct Handle {
  // Borrowed from the caller of open and read again by each operation, so it must outlive the
  // handle.
  const tagEcatAoEODAddress* address;
  uint32_t timeoutMs;
  tagEcatSlave* slave;
  uint8_t pending;         // a request is queued (queue lock)
  uint8_t closeRequested;  // closed while pending: the decoder frees it
  uint16_t listType;
  // the caller's outputs of the pending request
  uint16_t* size;
  uint16_t* dataType;
  uint8_t* maxSubIndex;
  uint8_t* objectCode;
  char* name;
  // Room for the name on the way in, its length without the terminator on the way out.
  uint16_t* nameLength;
  uint8_t* valueInfo;
  uint16_t* bitLength;
  uint16_t* access;
  uint8_t* data;
  // Room for the data on the way in, bytes copied on the way out.
  uint32_t* dataLength;
};

}  // namespace ravn::aoe::od

extern "C" {
// The five builders queue a request's record; EcatAoECallbackFunction is
// its completion: the decoder, then the request freed.
EcatResult EcatMailboxAoESdoDownloadAdd(tagEcatMailboxAoE* engine, ravn::aoe::od::Request* request);
EcatResult EcatMailboxAoESdoUploadAdd(tagEcatMailboxAoE* engine, ravn::aoe::od::Request* request);
EcatResult EcatMailboxAoESdoGetOdListAdd(tagEcatMailboxAoE* engine, ravn::aoe::od::Request* request);
EcatResult EcatMailboxAoESdoGetObjectDescriptionAdd(tagEcatMailboxAoE* engine, ravn::aoe::od::Request* request);
EcatResult EcatMailboxAoESdoGetEntryDescriptionAdd(tagEcatMailboxAoE* engine, ravn::aoe::od::Request* request);
void EcatAoECallbackFunction(tagEcatAoECommand* command, void* user);
}

namespace ravn::aoe::od {
namespace {

using coe::bytes::get16;

// The driver interface carries pointers as 64-bit integers. Going through uintptr_t keeps the
// conversion well formed where pointers are narrower.
template <class T>
T* ptr(uint64_t v) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}

// NULL when the slave, its mailbox or the AoE engine is absent. begin then refuses the operation,
// and close frees the handle without a lock.
tagEcatMailboxAoE* engine_of(const Handle* h) {
  tagEcatMailBox* m = h->slave != nullptr ? h->slave->mailbox : nullptr;
  return m != nullptr ? static_cast<tagEcatMailboxAoE*>(m->engines[mailbox::kSlotAoE]) : nullptr;
}

void free_request(Request* r) {
  EcatFree(r->buffer);
  EcatFree(r);
}

// Checks and marks the handle; NULL with *result set when refused.
Request* begin(Handle* h, EcatResult* result) {
  tagEcatMailboxAoE* e = h != nullptr ? engine_of(h) : nullptr;
  if (h == nullptr) {
    *result = ECAT_E_INVALIDARG;
    return nullptr;
  }
  if (e == nullptr) {
    *result = ECAT_AOE_RESULT_NOT_SUPPORTED;
    return nullptr;
  }
  // Values 0 and 1 are refused: the mailbox works from Pre-Operational (2) on.
  if ((h->slave->alState & kAlStateMask) <= kAlInit) {
    *result = ECAT_E_INVALID_SLAVE_STATE;
    return nullptr;
  }
  // Allocated before the handle is marked, so running out of memory here leaves nothing to undo.
  auto* r = static_cast<Request*>(EcatMalloc(sizeof(Request)));
  if (r == nullptr) {
    *result = ECAT_E_OUTOFMEMORY;
    return nullptr;
  }
  // Zeroing leaves buffer NULL, which is how a request that reads into the caller's memory is told
  // apart when it is freed.
  std::memset(r, 0, sizeof *r);
  {
    QueueLock lock(e);
    // Test and mark happen under one hold of the lock, so two threads cannot both get a request on
    // the same handle.
    if (h->pending != 0 || h->closeRequested != 0) {
      EcatFree(r);
      *result = ECAT_E_BUSY;
      return nullptr;
    }
    // From here on each way out has to pass through finish, or the handle stays busy for good.
    h->pending = 1;
  }
  r->handle = h;
  r->engine = e;
  return r;
}

// Must run before the request is freed, since it takes the handle and the engine from it. The
// handle may be gone afterwards. In the completion path the queue lock is already held, which
// works because that lock is recursive.
void finish(Request* r) {
  Handle* h = r->handle;
  QueueLock lock(r->engine);
  h->pending = 0;
  // close came while the request was pending and left the handle to be freed here. The lock object
  // keeps its own pointer, so leaving the lock does not touch the freed handle.
  if (h->closeRequested != 0) EcatFree(h);
}

// The record of a request, addressed from the handle.
void address(Request* r, uint32_t command, uint32_t group, uint32_t offset, EcatResult* result,
             tagEcatSyncEvent* event) {
  const tagEcatAoEODAddress* a = r->handle->address;
  tagEcatAoECommand& c = r->record;
  c.targetNetId = a->targetNetId;
  c.targetPort = a->targetPort;
  c.sourceNetId = a->sourceNetId;
  c.sourcePort = a->sourcePort;
  c.commandId = command;
  c.indexGroup = group;
  c.indexOffset = offset;
  c.timeoutMs = r->handle->timeoutMs;
  c.result = result;
  c.event = event;
  c.callback = EcatAoECallbackFunction;
  c.user = r;
}

// A read into an answer buffer of the request's own.
bool own_buffer(Request* r, uint32_t room) {
  // A room of zero still allocates one byte, so NULL can only mean that memory ran out.
  r->buffer = static_cast<uint8_t*>(EcatMalloc(room != 0 ? room : 1u));
  if (r->buffer == nullptr) return false;
  std::memset(r->buffer, 0, room != 0 ? room : 1u);
  // The engine gets a pointer to this word: it states the room now and holds the received byte
  // count when the decoder runs.
  r->length = room;
  r->record.readLength = &r->length;
  r->record.data = r->buffer;
  return true;
}

EcatResult queue(Request* r, EcatResult (*add)(tagEcatMailboxAoE*, Request*)) {
  // 7 means queued. From then on the mailbox task may complete and free the request at any moment,
  // so only the local q is used after that. With any other value no completion follows, and the
  // mark and the request are released here.
  const EcatResult q = add(r->engine, r);
  if (q != 7) {
    finish(r);
    free_request(r);
  }
  return q;
}

// A request without a result word counts as failed too, so its decoder leaves the caller's outputs
// alone.
bool failed(const Request* r) { return r->record.result == nullptr || ECAT_FAILED(*r->record.result); }

// Lets a decoder turn a successful telegram into a failure when the answer does not belong to the
// request.
void set_result(Request* r, EcatResult v) {
  if (r->record.result != nullptr) *r->record.result = v;
}

// ---- decoders (mailbox task) -------------------------------------------------------
void decode_list_size(Request* r, Handle* h) {
  if (failed(r)) return;
  // The count for type t is word t - 1: type 3 sits in bytes 4 and 5 and needs an answer of at
  // least 6 bytes. A shorter answer yields 0.
  const uint32_t words = r->length / 2;
  *h->size = words >= h->listType ? get16(r->buffer + 2u * (h->listType - 1u)) : 0;
}

// The indexes already lie in the caller's array in wire order; they are turned to host order in
// place.
void decode_list(Request* r, Handle* h) {
  if (failed(r)) return;
  auto* bytes = reinterpret_cast<uint8_t*>(h->size);
  // An odd last byte is skipped: 5 received bytes give two indexes, as i = 2 would need byte 5.
  for (uint32_t i = 0; 2 * i + 1 < r->length; ++i) {
    const uint16_t v = get16(bytes + 2 * i);
    std::memcpy(bytes + 2 * i, &v, sizeof v);
  }
}

void decode_object(Request* r, Handle* h) {
  if (failed(r)) return;
  const uint8_t* a = r->buffer;
  // The length is tested first, as get16 reads the first two bytes. It also keeps the subtraction
  // for the name length below from wrapping.
  if (r->length < kObjectFixed || get16(a) != r->index) {
    set_result(r, ECAT_E_FAIL);
    return;
  }
  *h->dataType = get16(a + 2);
  *h->maxSubIndex = a[4];
  *h->objectCode = a[5];
  // At most room - 1 characters: the name always ends.
  const uint32_t room = *h->nameLength;
  // With 16 bytes received and room for 8, n starts at 10 and is cut to 7, and the terminator goes
  // to name[7].
  uint32_t n = r->length - kObjectFixed;
  // Handled apart because room - 1 would wrap to a huge limit; nothing is then written to name.
  if (room == 0) n = 0;
  else if (n > room - 1u) n = room - 1u;
  // A name padded with zeros ends at the first one, so the reported length is that of the string.
  const void* end = std::memchr(a + kObjectFixed, 0, n);
  if (end != nullptr) n = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - (a + kObjectFixed));
  if (room != 0) {
    std::memcpy(h->name, a + kObjectFixed, n);
    h->name[n] = '\0';
  }
  *h->nameLength = static_cast<uint16_t>(n);
}

void decode_entry(Request* r, Handle* h) {
  if (failed(r)) return;
  const uint8_t* a = r->buffer;
  // The slave echoes index and subindex; an answer for another entry must not reach the caller's
  // outputs.
  if (r->length < kEntryFixed || get16(a) != r->index || a[2] != r->subIndex) {
    set_result(r, ECAT_E_FAIL);
    return;
  }
  *h->valueInfo = a[3];
  *h->dataType = get16(a + 4);
  *h->bitLength = get16(a + 6);
  *h->access = get16(a + 8);
  // Read before the word is overwritten with the copied count. With 30 bytes received, 20 are
  // data; a room of 16 takes and reports 16.
  const uint32_t room = *h->dataLength;
  const uint32_t n = r->length - kEntryFixed < room ? r->length - kEntryFixed : room;
  if (n != 0) std::memcpy(h->data, a + kEntryFixed, n);
  *h->dataLength = n;
}

// SDO transfers work directly on the caller's buffer and length, so there is nothing left to
// convert.
void decode_nothing(Request*, Handle*) {}

EcatResult add_request(tagEcatMailboxAoE* e, Request* r) { return EcatMailboxAoECommandAdd(e, &r->record); }

// ---- the driver's operations -----------------------------------------------------------
EcatResult open(tagEcatMaster* master, uint64_t address, uint16_t /*spare*/, uint32_t timeoutMs, void** context) {
  if (context == nullptr || address == 0) return ECAT_E_INVALIDARG;
  const auto* a = ptr<const tagEcatAoEODAddress>(address);
  // The index is checked against slaveCount before the slave table is read.
  if (master == nullptr || a->slave >= master->slaveCount) return ECAT_E_INVALID_SLAVE_INDEX;
  tagEcatSlave* slave = master->slaves != nullptr ? master->slaves[a->slave] : nullptr;
  if (slave == nullptr) return ECAT_E_FAIL;
  if (slave->mailbox == nullptr) return ECAT_E_MBX_NOT_SUPPORTED;
  auto* h = static_cast<Handle*>(EcatMalloc(sizeof(Handle)));
  if (h == nullptr) return ECAT_E_FAIL;
  // Also clears pending and closeRequested, so the new handle takes a request at once.
  std::memset(h, 0, sizeof *h);
  h->address = a;
  h->timeoutMs = timeoutMs;
  h->slave = slave;
  *context = h;
  return ECAT_S_OK;
}

EcatResult get_list_size(tagEcatMaster*, void* context, uint16_t listType, uint64_t size, uint64_t result,
                         uint64_t event) {
  // Type 0 has no count of its own: the decoder subtracts one from the type to find the word,
  // which would wrap.
  if (listType == 0 || listType > kLastListType || size == 0) return ECAT_E_INVALIDARG;
  EcatResult refused = ECAT_S_OK;
  Request* r = begin(static_cast<Handle*>(context), &refused);
  if (r == nullptr) return refused;
  Handle* h = r->handle;
  address(r, ECAT_AOE_CMD_READ, kListGroup, 0, ptr<EcatResult>(result), ptr<tagEcatSyncEvent>(event));
  if (!own_buffer(r, kListSizeRoom)) {
    finish(r);
    free_request(r);
    return ECAT_E_OUTOFMEMORY;
  }
  // The outputs are set only after begin, since before that they may belong to another request,
  // and before queueing, since the decoder may run at once.
  h->listType = listType;
  h->size = ptr<uint16_t>(size);
  r->decoder = decode_list_size;
  return queue(r, EcatMailboxAoESdoGetOdListAdd);
}

EcatResult get_list(tagEcatMaster*, void* context, uint16_t listType, uint64_t indexes, uint64_t count,
                    uint64_t result, uint64_t event) {
  if (indexes == 0 || count == 0) return ECAT_E_INVALIDARG;
  EcatResult refused = ECAT_S_OK;
  Request* r = begin(static_cast<Handle*>(context), &refused);
  if (r == nullptr) return refused;
  Handle* h = r->handle;
  // Type 2 gives the offset 0x00020000.
  address(r, ECAT_AOE_CMD_READ, kListGroup, uint32_t{listType} << 16, ptr<EcatResult>(result),
          ptr<tagEcatSyncEvent>(event));
  // The caller counts 16-bit entries and the record counts bytes: 100 entries make 200.
  r->length = uint32_t{*ptr<uint16_t>(count)} * 2u;
  r->record.readLength = &r->length;
  // The answer lands straight in the caller's array, which must therefore stay valid until the
  // request completes.
  r->record.data = ptr<uint8_t>(indexes);
  h->listType = listType;
  h->size = ptr<uint16_t>(indexes);
  r->decoder = decode_list;
  return queue(r, EcatMailboxAoESdoGetOdListAdd);
}

EcatResult get_object_description(tagEcatMaster*, void* context, uint16_t index, uint8_t* dataType,
                                  uint64_t maxSubIndex, uint8_t* objectCode, uint64_t name, uint8_t* nameLength,
                                  uint64_t result, uint8_t* event) {
  if (dataType == nullptr || maxSubIndex == 0 || objectCode == nullptr || name == 0 || nameLength == nullptr)
    return ECAT_E_INVALIDARG;
  EcatResult refused = ECAT_S_OK;
  Request* r = begin(static_cast<Handle*>(context), &refused);
  if (r == nullptr) return refused;
  Handle* h = r->handle;
  address(r, ECAT_AOE_CMD_READ, kObjectGroup, uint32_t{index} << 16, ptr<EcatResult>(result),
          reinterpret_cast<tagEcatSyncEvent*>(event));
  // Passed as a byte pointer but used as a 16-bit word, both for the room and for the length
  // returned.
  auto* nameRoom = reinterpret_cast<uint16_t*>(nameLength);
  // Fixed part and name arrive together: a name room of 64 asks for 70 bytes.
  if (!own_buffer(r, *nameRoom + kObjectFixed)) {
    finish(r);
    free_request(r);
    return ECAT_E_OUTOFMEMORY;
  }
  // Kept for the decoder to compare with the index the answer echoes.
  r->index = index;
  h->dataType = reinterpret_cast<uint16_t*>(dataType);
  h->maxSubIndex = ptr<uint8_t>(maxSubIndex);
  h->objectCode = objectCode;
  h->name = ptr<char>(name);
  h->nameLength = nameRoom;
  r->decoder = decode_object;
  return queue(r, EcatMailboxAoESdoGetObjectDescriptionAdd);
}

EcatResult get_entry_description(tagEcatMaster*, void* context, uint16_t index, uint8_t subIndex, uint8_t* valueInfo,
                                 uint64_t dataType, uint8_t* bitLength, uint64_t access, uint64_t data,
                                 uint64_t dataLength, uint64_t result, uint8_t* event) {
  if (valueInfo == nullptr || dataType == 0 || bitLength == nullptr || access == 0 || data == 0 || dataLength == 0)
    return ECAT_E_INVALIDARG;
  EcatResult refused = ECAT_S_OK;
  Request* r = begin(static_cast<Handle*>(context), &refused);
  if (r == nullptr) return refused;
  Handle* h = r->handle;
  // Index 0x6040, value info 1 and subindex 0 give 0x60400100. The value info is read here as the
  // request and later overwritten with what the slave returned.
  address(r, ECAT_AOE_CMD_READ, kEntryGroup, uint32_t{index} << 16 | uint32_t{*valueInfo} << 8 | subIndex,
          ptr<EcatResult>(result), reinterpret_cast<tagEcatSyncEvent*>(event));
  if (!own_buffer(r, *ptr<uint32_t>(dataLength) + kEntryFixed)) {
    finish(r);
    free_request(r);
    return ECAT_E_OUTOFMEMORY;
  }
  r->index = index;
  r->subIndex = subIndex;
  h->valueInfo = valueInfo;
  h->dataType = ptr<uint16_t>(dataType);
  h->bitLength = reinterpret_cast<uint16_t*>(bitLength);
  h->access = ptr<uint16_t>(access);
  h->data = ptr<uint8_t>(data);
  h->dataLength = ptr<uint32_t>(dataLength);
  r->decoder = decode_entry;
  return queue(r, EcatMailboxAoESdoGetEntryDescriptionAdd);
}

uint32_t sdo_offset(uint16_t index, uint8_t subIndex, uint8_t completeAccess) {
  // Only the value 1 selects complete access. Index 0x1C12, subindex 1 with complete access gives
  // 0x1C120101, without it 0x1C120001.
  return uint32_t{index} << 16 | subIndex | (completeAccess == 1 ? kCompleteAccess : 0u);
}

EcatResult download(tagEcatMaster*, void* context, uint16_t index, uint8_t subIndex, uint8_t completeAccess,
                    uint64_t data, uint32_t length, uint64_t result, uint8_t* event) {
  if (data == 0) return ECAT_E_INVALIDARG;
  EcatResult refused = ECAT_S_OK;
  Request* r = begin(static_cast<Handle*>(context), &refused);
  if (r == nullptr) return refused;
  address(r, ECAT_AOE_CMD_WRITE, kSdoGroup, sdo_offset(index, subIndex, completeAccess), ptr<EcatResult>(result),
          reinterpret_cast<tagEcatSyncEvent*>(event));
  // The record holds just the pointer while it waits in the queue, so the data must stay in place
  // until completion.
  r->record.data = ptr<uint8_t>(data);
  r->record.writeLength = length;
  r->decoder = decode_nothing;
  return queue(r, EcatMailboxAoESdoDownloadAdd);
}

EcatResult upload(tagEcatMaster*, void* context, uint16_t index, uint8_t subIndex, uint8_t completeAccess,
                  uint8_t* data, uint64_t length, uint64_t result, uint8_t* event) {
  if (data == nullptr || length == 0) return ECAT_E_INVALIDARG;
  EcatResult refused = ECAT_S_OK;
  Request* r = begin(static_cast<Handle*>(context), &refused);
  if (r == nullptr) return refused;
  address(r, ECAT_AOE_CMD_READ, kSdoGroup, sdo_offset(index, subIndex, completeAccess), ptr<EcatResult>(result),
          reinterpret_cast<tagEcatSyncEvent*>(event));
  r->record.data = data;
  // The caller's own word serves as the read length, so it must stay valid as long as the buffer.
  r->record.readLength = ptr<uint32_t>(length);
  r->decoder = decode_nothing;
  return queue(r, EcatMailboxAoESdoUploadAdd);
}

EcatResult close(tagEcatMaster*, void* context) {
  auto* h = static_cast<Handle*>(context);
  if (h == nullptr) return ECAT_S_OK;
  tagEcatMailboxAoE* e = engine_of(h);
  if (e != nullptr) {
    // Held over the test and the mark, so the pending request cannot finish between them and miss
    // the close.
    QueueLock lock(e);
    // The decoder still writes through the handle: it frees it.
    if (h->pending != 0) {
      // The handle now belongs to the pending request, and finish frees it. Despite the busy
      // result the caller must not use or close it again.
      h->closeRequested = 1;
      return ECAT_E_BUSY;
    }
  }
  EcatFree(h);
  return ECAT_S_OK;
}

// Filled by position, so the order has to match the members of tagEcatODDriver. It is static
// because registration passes its address.
const tagEcatODDriver kDriver{open,     get_list_size, get_list, get_object_description, get_entry_description,
                              download, upload,        close};

}  // namespace
}  // namespace ravn::aoe::od

using namespace ravn::aoe::od;

extern "C" {

EcatResult EcatMailboxAoESdoDownloadAdd(tagEcatMailboxAoE* engine, Request* request) {
  return add_request(engine, request);
}
EcatResult EcatMailboxAoESdoUploadAdd(tagEcatMailboxAoE* engine, Request* request) {
  return add_request(engine, request);
}
EcatResult EcatMailboxAoESdoGetOdListAdd(tagEcatMailboxAoE* engine, Request* request) {
  return add_request(engine, request);
}
EcatResult EcatMailboxAoESdoGetObjectDescriptionAdd(tagEcatMailboxAoE* engine, Request* request) {
  return add_request(engine, request);
}
EcatResult EcatMailboxAoESdoGetEntryDescriptionAdd(tagEcatMailboxAoE* engine, Request* request) {
  return add_request(engine, request);
}

// Completion of the requests queued here. The decoder goes first because finish may free the
// handle it writes through, and the request goes last because finish still reads it.
void EcatAoECallbackFunction(tagEcatAoECommand* /*command*/, void* user) {
  auto* r = static_cast<Request*>(user);
  if (r == nullptr) return;
  if (r->decoder != nullptr && r->handle != nullptr) r->decoder(r, r->handle);
  finish(r);
  free_request(r);
}

// Registers the operation table only; the AoE engine is looked up from the slave at each
// operation.
RAVN_EXPORT EcatResult EcatAoEODDriverInit(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatUnifiedODAddDriver(master, ECAT_OD_KIND_AOE, &kDriver);
}

}  // extern "C"
