// CoE SDO transfers: one engine per slave mailbox that lists CoE. Two rings
// of queued transfers (application and init), the choice between them by
// the mailbox state, the builds of download and upload requests, the parses
// of the master's own requests and the slave's answers, finishing, and the
// time-out sweep. Aborts and emergencies live in coe_abort_emergency.cpp.
//
// Every entry runs under ECAT_SLAVES_LOCK (the mailbox task, or an API
// thread queueing through the master's synchronous entry).
#include <cstdarg>
#include <cstring>

#include "mailbox/coe_internal.h"
#include "mailbox/mailbox_internal.h"
#include "master/master_parts.h"
#include "ravn/master/error.h"
#include "ravn/master/ini.h"
#include "ravn/master/params.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"

// ---- wire records -------------------------------------------------------------
// CoE header (u16 at byte 6): bits 0-8 number (0 on send), bits 12-15 service.
// SDO command byte (byte 8): bits 5-7 command specifier.
//   initiate: bit 4 complete access, bits 2-3 unused bytes (expedited),
//             bit 1 expedited, bit 0 size indicated;
//   segment:  bit 4 toggle, bits 1-3 unused bytes of 7, bit 0 last.
namespace ravn::coe {
namespace {

constexpr uint16_t kHeaderRequest = 0x2000;  // service 2, number 0
constexpr uint8_t kCompleteAccess = 0x10;
constexpr uint8_t kToggle = 0x10;
constexpr uint8_t kExpedited = 0x02;
constexpr uint8_t kSizeIndicated = 0x01;
constexpr uint8_t kLastSegment = 0x01;

// Request specifiers.
constexpr uint8_t kCcsDownloadSegment = 0;
constexpr uint8_t kCcsInitiateDownload = 1;
constexpr uint8_t kCcsInitiateUpload = 2;
constexpr uint8_t kCcsUploadSegment = 3;
constexpr uint8_t kCcsAbort = 4;
// Response specifiers.
constexpr uint8_t kScsUploadSegment = 0;
// The response numbers do not mirror the request numbers: a download segment is asked with 0 and
// answered with 1, an upload segment asked with 3 and answered with 0. A specifier therefore means
// nothing until the telegram is known to be a request or a response.
constexpr uint8_t kScsDownloadSegment = 1;
constexpr uint8_t kScsInitiateUpload = 2;
constexpr uint8_t kScsInitiateDownload = 3;

constexpr uint8_t kInitiateDownload = kCcsInitiateDownload << 5;  // 0x20
constexpr uint8_t kInitiateUpload = kCcsInitiateUpload << 5;      // 0x40
constexpr uint8_t kUploadSegment = kCcsUploadSegment << 5;        // 0x60

static_assert(kInitiateDownload == 0x20 && kInitiateUpload == 0x40 && kUploadSegment == 0x60);
static_assert(kNormalData - kCoEHeader == kMinService, "normal data follows the fixed part");
static_assert(kSegmentData - kCoEHeader == 3, "segment data follows the command byte");
static_assert(kExpeditedData + 4 == kNormalData, "four expedited bytes");

using bytes::get16;
using bytes::get32;
using bytes::put16;
using bytes::put32;

// The first word of the mailbox header counts the bytes after the six-byte header, so it starts
// counting at the CoE header. A telegram with only the fixed part reads 10, and one with 16 bytes
// of normal data reads 26.
inline uint16_t header_length(const uint8_t* t) { return get16(t); }
// The service sits in the upper half of the header's second byte: the 0x2000 sent with a request
// is stored as 0x00, 0x20, and 0x20 >> 4 gives service 2.
inline uint8_t service_of(const uint8_t* t) { return static_cast<uint8_t>(t[kCoEHeader + 1] >> 4); }
inline uint8_t specifier(const uint8_t* t) { return static_cast<uint8_t>(t[kCommand] >> 5); }
// These tests look at single bits and do not rule out the SDO-information kinds, so callers that
// pick a transfer path ask is_transfer as well.
inline bool is_download(uint8_t kind) { return (kind & 0x01) != 0; }
inline bool is_upload(uint8_t kind) { return (kind & 0x02) != 0; }
inline bool is_transfer(uint8_t kind) {
  return kind == ECAT_COE_SDO_DOWNLOAD || kind == ECAT_COE_SDO_UPLOAD || kind == ECAT_COE_SDO_CA_DOWNLOAD ||
         kind == ECAT_COE_SDO_CA_UPLOAD;
}
inline bool complete_access(uint8_t kind) { return (kind & 0x04) != 0; }
// The first segment has number 1 and toggle 0, the second toggle 1, the third 0 again. Segment 0
// is the initiate, which has no toggle; the subtraction would give 1 there, so callers check for
// segment 0 first.
inline uint8_t toggle_of(const tagEcatCoEQueued& o) { return static_cast<uint8_t>((o.segment - 1u) & 1u); }

constexpr uint16_t kNoLevel = 0xFFFFu;
// An upload that filled a too-small buffer: a partial result (bit 15 clear).
constexpr EcatResult kPartial = 1;
constexpr uint16_t kWkcLevel = 2;

struct KindName {
  uint32_t kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {ECAT_COE_SDO_DOWNLOAD, "SdoDownload"},
    {ECAT_COE_SDO_UPLOAD, "SdoUpload"},
    {ECAT_COE_SDO_CA_DOWNLOAD, "SdoCADownload"},
    {ECAT_COE_SDO_CA_UPLOAD, "SdoCAUpload"},
    {ECAT_COE_SDO_INFO_OD_LIST, "SdoInfoOdList"},
    {ECAT_COE_SDO_INFO_OD_DESCRIPTION, "SdoInfoOdDescription"},
    {ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION, "SdoInfoOdEntryDescription"},
};

// ---- rings ------------------------------------------------------------------------
template <uint16_t N>
struct RingView {
  // The indices are references into the engine, so push and pop on a temporary view move the
  // engine's own ring. One slot stays unused to tell full from empty: a ring of N slots holds N -
  // 1 objects. Neither head() nor tail() checks anything; ask empty() or full() first.
  tagEcatCoEQueued* slots;
  uint16_t& read;
  uint16_t& write;
  bool empty() const { return read == write; }
  bool full() const { return static_cast<uint16_t>((write + 1u) % N) == read; }
  tagEcatCoEQueued& head() { return slots[read]; }
  tagEcatCoEQueued& tail() { return slots[write]; }
  void push() { write = static_cast<uint16_t>((write + 1u) % N); }
  // Only the index moves. The slot keeps its old content until it is filled again, so whatever it
  // owned must be released or handed over before the pop.
  void pop() { read = static_cast<uint16_t>((read + 1u) % N); }
};

RingView<kAppRingSize> app_ring(tagEcatCoE* e) { return {e->app, e->appRead, e->appWrite}; }
RingView<kInitRingSize> init_ring(tagEcatCoE* e) { return {e->init, e->initRead, e->initWrite}; }

uint32_t timeout_or_default(int64_t ms) { return ms <= 0 ? kDefaultTimeoutMs : static_cast<uint32_t>(ms); }

// The time-out runs from this moment. It is renewed at each step of a transfer and when an object
// becomes the head, so it limits one step and not the whole transfer or the wait in the queue.
void renew(tagEcatCoEQueued& o) { o.deadline = mailbox::now_ms() + o.timeoutMs; }

// Clearing both the pointer and the flag makes a second call on the same slot do nothing, which
// EcatMailboxCoEDestroy relies on when it walks slots that were finished earlier. A borrowed
// buffer is only forgotten, not freed.
void release_data(tagEcatCoEQueued& o) {
  if (o.ownsData != 0) EcatFree(o.data);
  o.data = nullptr;
  o.ownsData = 0;
}

const tagEcatIniParams* params_of(tagEcatCoE* e) {
  // The parameters of the engine's own master win; the process-wide INI set serves an engine that
  // has no owner, no master or a master without parameters.
  tagEcatMaster* m = e->owner != nullptr ? e->owner->master : nullptr;
  if (m != nullptr && m->params != nullptr) return m->params;
  return EcatGetINIParams();
}

bool expedited_enabled(tagEcatCoE* e) {
  const tagEcatIniParams* p = params_of(e);
  // Without any parameters expedited downloads stay enabled, while skip_abort below defaults to
  // off.
  return p == nullptr || p->mailbox_coe_sdo_expedited_enable != 0;
}

bool skip_abort(tagEcatCoE* e) {
  const tagEcatIniParams* p = params_of(e);
  return p != nullptr && p->mailbox_coe_sdo_skipabort != 0;
}

uint8_t mailbox_state(tagEcatCoE* e) { return e->owner != nullptr ? EcatMailboxGetState(e->owner) : 0; }

int slave_index(tagEcatCoE* e) {
  tagEcatSlave* s = slave_of(e);
  return s != nullptr ? s->configuredIndex : 0;
}

// Bit 0x20 of the slave's error word: ORed in, or alone when a reader left
// the pending-clear byte set (which is then cleared), as the transition
// unit does with 0x10. The word changes under ECAT_SLAVES_LOCK, held here;
// the diagnostics side takes it inside ECAT_DIAGNOSTICS, which ranks first.
void flag_init_failure(tagEcatCoE* e) {
  tagEcatSlave* s = slave_of(e);
  if (s == nullptr) return;
  // With the word at 0x10, the result is 0x30 while the clear byte is 0, and 0x20 alone once a
  // reader has set it.
  s->diagnosticFlags = s->diagnosticFresh != 0 ? 0x20u : (s->diagnosticFlags | 0x20u);
  s->diagnosticFresh = 0;
}

void drop_init_objects(tagEcatCoE* e) {
  // Init objects have no requester, so nobody is confirmed here; the caller reports the outcome
  // through the init command state and the mailbox state.
  auto ring = init_ring(e);
  while (!ring.empty()) {
    release_data(ring.head());
    ring.pop();
  }
}

// The reply copies: never past the telegram's data nor the buffer.
uint32_t min3(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t ab = a < b ? a : b;
  return ab < c ? ab : c;
}

// A buffer for an upload the caller gave none; false: finished with 0x8001.
bool allocate_for(tagEcatCoE* e, tagEcatCoEQueued& o, uint32_t n, uint32_t ring) {
  // A zero-length answer still gets a one-byte block, so that a null pointer can only mean that
  // the allocation failed.
  auto* buffer = static_cast<uint8_t*>(EcatMalloc(n != 0 ? n : 1u));
  if (buffer == nullptr) {
    EcatCoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "%s: %s: 0x%x:%d: Can't allocate input buffer %u.",
                    "EcatCoEMasterUploadParse", kind_name(o.kind), o.index, o.subIndex, n);
    // The object has left the ring after this call and its slot may no longer be used. The callers
    // therefore return ECAT_S_OK at once on false and do not finish it a second time.
    EcatMailboxCoECompleteRemove(e, ring, ECAT_E_OUTOFMEMORY);
    return false;
  }
  o.data = buffer;
  o.capacity = n;
  // The engine owns the buffer until confirm_app passes it to the requester or release_data frees
  // it.
  o.ownsData = 1;
  return true;
}

void too_small(tagEcatCoE* e, const tagEcatCoEQueued& o, uint32_t required) {
  EcatCoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                  "COE SDO upload error (SlaveIdx: %d, Index: 0x%04X:%u): Too small input buffer. Allocated: %u, "
                  "Required: %u.",
                  slave_index(e), o.index, o.subIndex, o.capacity, required);
}

// Going on with the next segment: built in a later pass.
EcatResult go_on(tagEcatCoEQueued& o) {
  // The new number selects the segment branch in the builders and flips the toggle. Returning to
  // kToSend lets EcatMailboxCoEGetNextCommand ask for a write again.
  ++o.segment;
  o.state = kToSend;
  renew(o);
  return ECAT_S_OK;
}

EcatResult upload_answer(tagEcatCoE* e, const uint8_t* t, tagEcatCoEQueued& o) {
  // A mismatching answer returns ECAT_E_FAIL and leaves the object waiting, so the right answer
  // can still arrive before the time-out. Every path that calls EcatMailboxCoECompleteRemove must
  // set o.length first, since that is the length the requester is told, and must not touch the
  // slot afterwards.
  const uint32_t ring = e->activeRing;
  const uint16_t hl = header_length(t);
  const uint8_t cmd = t[kCommand];
  switch (specifier(t)) {
    case kScsInitiateUpload: {
      // The marker in transferred is replaced by a byte count once an initiate is accepted, so a
      // repeated initiate answer is refused here and cannot restart a running transfer.
      if (o.transferred != kUploadUnanswered || get16(t + kIndex) != o.index || t[kSubIndex] != o.subIndex)
        return ECAT_E_FAIL;
      if ((cmd & kExpedited) != 0) {
        // Bits 2-3 count the unused bytes of the four: command 0x4B gives 4 - 2 = 2 bytes. Without
        // the size bit all four are taken as data.
        const uint32_t n = (cmd & kSizeIndicated) != 0 ? 4u - ((cmd >> 2) & 3u) : 4u;
        o.length = n;
        if (o.data != nullptr && n > o.capacity) {
          // The buffer is filled as far as it goes and the caller gets a partial result with the
          // capacity as length, not a failure.
          std::memcpy(o.data, t + kExpeditedData, o.capacity);
          too_small(e, o, n);
          o.length = o.capacity;
          return EcatMailboxCoECompleteRemove(e, ring, kPartial);
        }
        if (o.data == nullptr && !allocate_for(e, o, n, ring)) return ECAT_S_OK;
        std::memcpy(o.data, t + kExpeditedData, n);
        o.transferred = static_cast<uint16_t>(n);
        return EcatMailboxCoECompleteRemove(e, ring, ECAT_S_OK);
      }
      const uint32_t size = get32(t + kExpeditedData);
      // The transferred count is 16 bits: nothing longer is carried, and no
      // slave sizes an allocation beyond it.
      if (size > kMaxTransfer) {
        EcatCoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                        "%s: %s: 0x%x:%d: Upload of %u bytes exceeds the longest transfer (%u).",
                        "EcatCoEMasterUploadParse", kind_name(o.kind), o.index, o.subIndex, size, kMaxTransfer);
        return EcatMailboxCoECompleteRemove(e, ring, ECAT_E_BUFFER_SIZE);
      }
      o.length = size;
      // The telegram parser has already refused anything shorter than the fixed part, so this
      // subtraction cannot wrap.
      const uint32_t inTelegram = static_cast<uint32_t>(hl - kMinService);
      if (o.data != nullptr && size > o.capacity) {
        std::memcpy(o.data, t + kNormalData, min3(inTelegram, o.capacity, size));
        too_small(e, o, size);
        o.length = min3(inTelegram, o.capacity, size);
        return EcatMailboxCoECompleteRemove(e, ring, kPartial);
      }
      if (o.data == nullptr && !allocate_for(e, o, size, ring)) return ECAT_S_OK;
      // A slave may announce more than one telegram holds: with size 40 and a header length of 26,
      // 16 bytes are copied here and the other 24 are fetched by segments. Data beyond the
      // announced size are ignored.
      const uint32_t n = inTelegram < size ? inTelegram : size;
      std::memcpy(o.data, t + kNormalData, n);
      o.transferred = static_cast<uint16_t>(n);
      // A size of 0 also ends here, with nothing copied and no segment requested.
      if (size <= n) return EcatMailboxCoECompleteRemove(e, ring, ECAT_S_OK);
      return go_on(o);
    }
    case kScsUploadSegment: {
      // A segment counts only after an accepted initiate and with the toggle of the segment last
      // asked for. A late repeat of the previous answer carries the other toggle and is dropped,
      // so its bytes are not appended twice.
      if (o.transferred == kUploadUnanswered || o.segment == 0 || ((cmd & kToggle) != 0) != (toggle_of(o) != 0))
        return ECAT_E_FAIL;
      const uint32_t unused = (cmd >> 1) & 7u;
      // The unused count only describes the seven bytes of the fixed part, so longer segments
      // carry 0 and are measured by the header: length 26 gives 23 bytes, length 10 gives 7. With
      // 6 unused bytes, 7 - 6 leaves one.
      const uint32_t n = unused != 0 ? 7u - unused : static_cast<uint32_t>(hl - 3u);
      const uint32_t end = uint32_t{o.transferred} + n;
      // With 39 bytes held, a capacity of 40 and 7 more arriving, end is 46: one byte is copied
      // and the upload ends as partial. This also stops a slave that sends more than its initiate
      // announced, because an allocated buffer has exactly the announced capacity.
      if (end > o.capacity) {
        std::memcpy(o.data + o.transferred, t + kSegmentData, o.capacity - o.transferred);
        o.length = o.capacity;
        too_small(e, o, end);
        return EcatMailboxCoECompleteRemove(e, ring, kPartial);
      }
      // This is reached only when the buffer itself is larger than the longest transfer; past this
      // limit the 16-bit count could not hold the sum.
      if (end > kMaxTransfer) {
        EcatCoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                        "%s: %s: 0x%x:%d: Upload of %u bytes exceeds the longest transfer (%u).",
                        "EcatCoEMasterUploadParse", kind_name(o.kind), o.index, o.subIndex, end, kMaxTransfer);
        return EcatMailboxCoECompleteRemove(e, ring, ECAT_E_BUFFER_SIZE);
      }
      std::memcpy(o.data + o.transferred, t + kSegmentData, n);
      o.transferred = static_cast<uint16_t>(end);
      if ((cmd & kLastSegment) != 0) {
        // What came is what the caller gets, whatever the initiate announced.
        o.length = o.transferred;
        return EcatMailboxCoECompleteRemove(e, ring, ECAT_S_OK);
      }
      return go_on(o);
    }
    default:
      return ECAT_E_FAIL;
  }
}

// The answer carries no byte count. What was sent was already counted by own_request when the
// request came back written, so this function only checks that the answer fits the last request
// and then decides between finishing and the next segment.
EcatResult download_answer(tagEcatCoE* e, const uint8_t* t, tagEcatCoEQueued& o) {
  const uint8_t cmd = t[kCommand];
  switch (specifier(t)) {
    case kScsDownloadSegment:
      if (o.segment == 0 || ((cmd & kToggle) != 0) != (toggle_of(o) != 0)) return ECAT_E_FAIL;
      break;
    case kScsInitiateDownload:
      // The initiate answer belongs to segment 0 alone and must name the same object; later steps
      // are matched by toggle, as a segment answer carries no index.
      if (o.segment != 0 || get16(t + kIndex) != o.index || t[kSubIndex] != o.subIndex) return ECAT_E_FAIL;
      break;
    default:
      return ECAT_E_FAIL;
  }
  // A zero-length download ends here after its initiate, since 0 >= 0.
  if (o.transferred >= o.length) return EcatMailboxCoECompleteRemove(e, e->activeRing, ECAT_S_OK);
  return go_on(o);
}

// The master's own request came back written.
EcatResult own_request(tagEcatCoEQueued& o, const uint8_t* t) {
  // Only this step moves an object from kToSend to kAwaiting, and only here does a download's
  // count advance. A request that was built but not written leaves both unchanged, so the next
  // pass builds the same telegram again.
  if (o.state != kToSend) return ECAT_E_FAIL;
  // An initiate names its object: one that left the ring meanwhile (a forced
  // time-out pass) is not taken for the next one's.
  const uint8_t cs = specifier(t);
  if ((cs == kCcsInitiateDownload || cs == kCcsInitiateUpload) &&
      (get16(t + kIndex) != o.index || t[kSubIndex] != o.subIndex))
    return ECAT_E_FAIL;
  const uint16_t hl = header_length(t);
  const uint8_t cmd = t[kCommand];
  if (is_download(o.kind)) {
    uint32_t carried = 0;
    switch (specifier(t)) {
      case kCcsInitiateDownload:
        // The count is read back from the telegram itself. An expedited command 0x27 has one
        // unused byte and carried 3; a normal initiate with header length 26 carried 16.
        carried = (cmd & kExpedited) != 0 ? 4u - ((cmd >> 2) & 3u) : static_cast<uint32_t>(hl - kMinService);
        o.transferred = 0;
        break;
      case kCcsDownloadSegment:
        // Short segments are padded to a header length of 10, so there the unused bits tell the
        // real count: 6 unused means 1 byte. From 11 on the length is exact.
        carried = hl < 11 ? 7u - ((cmd >> 1) & 7u) : static_cast<uint32_t>(hl - 3u);
        break;
      default:
        return ECAT_E_FAIL;
    }
    const uint32_t total = uint32_t{o.transferred} + carried;
    // The cap keeps transferred at or below length, which EcatCoEMasterDownloadBuild needs for its
    // unsigned subtraction.
    o.transferred = static_cast<uint16_t>(total < o.length ? total : o.length);
  }
  o.state = kAwaiting;
  // The slave gets the full time-out for its answer, however long the request waited to be
  // written.
  renew(o);
  return ECAT_S_OK;
}

bool wkc_ok(tagEcatCoE* e, uint16_t wkc) {
  if (wkc == 1) return true;
  EcatCoESetError(e, ECAT_TRACE_SEVERITY_ERROR, kWkcLevel, "Invalid working counter for CoE command.");
  return false;
}

void confirm_app(tagEcatCoEQueued& o, EcatResult result, uint8_t* data, uint32_t length) {
  // The requester is told exactly once, and the caller must pop the object afterwards. The data
  // argument may be null although the object still holds a buffer, as on a time-out; the buffer is
  // then released instead of handed back.
  auto* request = static_cast<tagEcatCoEObject*>(o.requester);
  // A buffer goes to the caller only as an upload's answer: one the engine
  // allocated for a transfer that failed later (an abort) is freed here, as
  // a caller told of a failure does not look for a buffer to free.
  const bool handedBack = data != nullptr && (o.kind & ECAT_COE_SDO_UPLOAD) != 0 &&
                          (o.ownsData == 0 || !ECAT_FAILED(result));
  if (!handedBack) release_data(o);
  // From here the buffer belongs to the requester. Without this line EcatMailboxCoEDestroy would
  // free it again through the old slot.
  o.ownsData = 0;
  if (request != nullptr) EcatSyncConfirmMailBoxCoEAddObject(request, result, handedBack ? data : nullptr, length);
}

}  // namespace

const char* kind_name(uint32_t kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "Unknown!!!";
}

tagEcatCoEQueued* app_slot(tagEcatCoE* engine) {
  // The slot is cleared and returned but not yet queued: the write index stays, so the object is
  // invisible to the engine until app_commit. The two calls belong together under the same lock,
  // or another queueing call would take the same slot.
  auto ring = app_ring(engine);
  if (ring.full()) return nullptr;
  ring.tail() = tagEcatCoEQueued{};
  return &ring.tail();
}

void app_commit(tagEcatCoE* engine) { app_ring(engine).push(); }

void telegram_lost(tagEcatCoE* engine) {
  if (engine == nullptr || engine->activeRing != kAppRing) return;
  auto ring = app_ring(engine);
  if (ring.empty()) return;
  tagEcatCoEQueued& o = ring.head();
  // An SDO-information answer collects fragments that carry no number: one
  // lost would leave a list or a description short. A transfer needs no
  // such care: each segment is asked for and toggles, so a lost answer only
  // runs into the time-out.
  if (!is_info(o.kind) || o.state != kAwaiting) return;
  EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "%s: %s: 0x%x:%d: A fragment of the answer was lost.",
                  "EcatMailBoxCoEParseTelegram", kind_name(o.kind), EcatMailboxCoEGetIndex(&o),
                  EcatMailboxCoEGetSubIndex(&o));
  // The object fails at once instead of waiting for its time-out, and the next one in the ring
  // becomes the head.
  EcatMailboxCoECompleteRemove(engine, kAppRing, ECAT_E_FAIL);
}

// Takes back a request whose caller no longer waits, at whatever place it has in the ring. The
// requester gets no confirmation from this, and true tells the caller that the object was still
// queued.
bool withdraw(tagEcatCoE* engine, const void* requester) {
  if (engine == nullptr || requester == nullptr) return false;
  auto ring = app_ring(engine);
  for (uint16_t p = ring.read; p != ring.write; p = static_cast<uint16_t>((p + 1u) % kAppRingSize)) {
    tagEcatCoEQueued& o = engine->app[p];
    if (o.requester != requester) continue;
    o.requester = nullptr;
    if (is_info(o.kind)) info::confirm(o, ECAT_E_TIMEOUT);  // frees what was collected, confirms nobody
    release_data(o);
    // This must be known before the objects move, because afterwards the same slot holds the next
    // object.
    const bool head = p == ring.read;
    // The later objects move up one place, keeping their order.
    for (uint16_t q = p, n = static_cast<uint16_t>((p + 1u) % kAppRingSize); n != ring.write;
         q = n, n = static_cast<uint16_t>((n + 1u) % kAppRingSize))
      engine->app[q] = engine->app[n];
    // Adding the size less one steps back without going below zero: a write index of 0 becomes the
    // last slot. With A, B, C queued, withdrawing B leaves A, C.
    ring.write = static_cast<uint16_t>((ring.write + kAppRingSize - 1u) % kAppRingSize);
    // The successor's time-out was still counting from when it was queued; as the new head it
    // starts afresh.
    if (head && !ring.empty()) renew(ring.head());
    return true;
  }
  return false;
}

tagEcatSlave* slave_of(tagEcatCoE* engine) {
  return engine != nullptr && engine->owner != nullptr ? engine->owner->slave : nullptr;
}

uint16_t station_of(tagEcatCoE* engine) {
  tagEcatSlave* s = slave_of(engine);
  return s != nullptr ? s->stationAddress : 0;
}

}  // namespace ravn::coe

using namespace ravn::coe;

extern "C" {

RAVN_EXPORT tagEcatCoE* EcatMailboxCoECreate(void) {
  auto* engine = static_cast<tagEcatCoE*>(EcatMalloc(sizeof(tagEcatCoE)));
  // All zero means equal read and write indices, so both rings start empty and no slot owns a
  // buffer.
  if (engine != nullptr) std::memset(engine, 0, sizeof(*engine));
  return engine;
}

RAVN_EXPORT EcatResult EcatMailboxCoESetOwner(tagEcatCoE* engine, tagEcatMailBox* mailbox) {
  if (engine != nullptr) engine->owner = mailbox;
  return ECAT_S_OK;
}

RAVN_EXPORT void EcatMailboxCoEDestroy(tagEcatCoE* engine) {
  if (engine == nullptr) return;
  // All slots are visited, not only the queued ones. Nobody is confirmed here; waiting requesters
  // are told by a forced pass of EcatMailboxCoERemoveTimeoutObjects, which has to run before.
  for (tagEcatCoEQueued& o : engine->app) {
    release_data(o);
    EcatFree(o.infoCollected);
  }
  for (tagEcatCoEQueued& o : engine->init) release_data(o);
  EcatFree(engine);
}

// The request and its data are borrowed, not copied. Both must stay valid until the confirmation
// arrives or withdraw has removed the object.
RAVN_EXPORT EcatResult EcatMailBoxCoEAddObject(tagEcatCoE* engine, tagEcatCoEObject* request) {
  if (engine == nullptr || request == nullptr) return ECAT_E_INVALIDPOINTER;
  // Bootstrap has no CoE service in EtherCAT, so the request is refused now and does not sit in
  // the ring until its time-out.
  if (engine->owner != nullptr && engine->owner->bootstrapActive != 0) return ECAT_E_INVALID_SLAVE_STATE;
  const uint8_t kind = request->kind;
  uint32_t* length = request->length;
  // The length is read for uploads too, so it is required for both directions. A missing data
  // buffer is an error only for a download; for an upload it means that the engine allocates one
  // when the size is known.
  if (length == nullptr || (is_download(kind) && request->data == nullptr)) return ECAT_E_INVALIDPOINTER;
  // Complete access addresses a whole object and can start only at subindex 0 or 1.
  if (complete_access(kind) && request->subIndex > 1) return ECAT_E_INVALIDARG;
  // The transferred count is 16 bits wide.
  if (is_download(kind) && *length > kMaxTransfer) return ECAT_E_INVALIDARG;
  auto ring = app_ring(engine);
  if (ring.full()) return ECAT_E_ARRAY_BOUNDS;
  tagEcatCoEQueued& o = ring.tail();
  o = tagEcatCoEQueued{};
  o.timeoutMs = timeout_or_default(request->timeoutMs);
  o.kind = kind;
  o.index = request->index;
  o.subIndex = request->subIndex;
  o.data = request->data;
  o.capacity = request->capacity;
  o.length = *length;
  // The marker tells EcatCoEMasterUploadBuild to send an initiate and upload_answer to accept one.
  // Downloads start counting at zero.
  o.transferred = is_upload(kind) ? kUploadUnanswered : 0;
  o.priority = kPriorityApp;
  o.state = kToSend;
  o.requester = request;
  renew(o);
  ring.push();
  return 7;
}

RAVN_EXPORT EcatResult EcatMailBoxCoEAddInitObject(tagEcatCoE* engine, uint16_t index, uint8_t subIndex,
                                                   uint8_t kind, int32_t timeoutMs, uint32_t length,
                                                   const uint8_t* data, uint16_t position) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  auto ring = init_ring(engine);
  if (ring.full()) return ECAT_E_OUTOFMEMORY;
  // The object is put together outside the ring and stored last, so a failed allocation leaves the
  // ring as it was.
  tagEcatCoEQueued o{};
  o.timeoutMs = timeout_or_default(timeoutMs);
  o.kind = kind;
  o.index = index;
  o.subIndex = subIndex;
  o.length = length;
  if (is_upload(kind)) {
    // An upload init command reads into a scratch buffer of the ENI data's
    // length: the command's data are never written.
    o.data = static_cast<uint8_t*>(EcatMalloc(length != 0 ? length : 1u));
    if (o.data == nullptr) return ECAT_E_OUTOFMEMORY;
    o.capacity = length;
    o.ownsData = 1;
    o.transferred = kUploadUnanswered;
  } else {
    // The const is removed only to fit the shared field: a download's data are read by the builder
    // and never written. The bytes are not copied, so they must outlive the object.
    o.data = const_cast<uint8_t*>(data);
  }
  o.priority = kPriorityInit;
  o.state = kToSend;
  // The position is what a later failure report uses to name this init command.
  o.initPosition = position;
  renew(o);
  ring.tail() = o;
  ring.push();
  return ECAT_S_OK;
}

RAVN_EXPORT uint8_t EcatMailBoxCoEIsInitObject(tagEcatCoE* engine) {
  return engine != nullptr && !init_ring(engine).empty() ? 1 : 0;
}

RAVN_EXPORT uint8_t EcatMailboxCoEGetPriority(tagEcatCoE* engine) {
  if (engine == nullptr) return kNoWork;
  // The choice made here is kept in activeRing, and the build, the parse and the finishing all
  // work on that ring. It is cleared first so that a pass without work leaves no earlier choice
  // behind.
  engine->activeRing = kNoRing;
  const uint8_t state = mailbox_state(engine);
  const bool initWork = !init_ring(engine).empty();
  if (state == ECAT_MAILBOX_STATE_OPEN) {
    // An open mailbox serves the application before any init object left.
    if (!app_ring(engine).empty()) {
      engine->activeRing = kAppRing;
      return kPriorityApp;
    }
    if (initWork) {
      engine->activeRing = kInitRing;
      return kPriorityInit;
    }
    return kNoWork;
  }
  // While init work runs, application objects stay queued. They are served only once the mailbox
  // is open.
  if (state == ECAT_MAILBOX_STATE_INIT_WORK && initWork) {
    engine->activeRing = kInitRing;
    return kPriorityInit;
  }
  return kNoWork;
}

RAVN_EXPORT tagEcatCoEQueued* EcatMailboxCoEGetActiveBuffer(tagEcatCoE* engine) {
  if (engine == nullptr) return nullptr;
  // Only the head of the chosen ring is ever in progress; a later object waits until the head has
  // been removed.
  switch (engine->activeRing) {
    case kAppRing: {
      auto ring = app_ring(engine);
      return ring.empty() ? nullptr : &ring.head();
    }
    case kInitRing: {
      auto ring = init_ring(engine);
      return ring.empty() ? nullptr : &ring.head();
    }
    default:
      return nullptr;
  }
}

RAVN_EXPORT EcatResult EcatMailboxCoEGetNextCommand(tagEcatCoE* engine, uint8_t* telegram, uint16_t* room,
                                                    uint32_t* request) {
  if (engine == nullptr || telegram == nullptr || room == nullptr || request == nullptr)
    return ECAT_E_INVALIDPOINTER;
  *request = 0;
  tagEcatCoEQueued* o = EcatMailboxCoEGetActiveBuffer(engine);
  if (o == nullptr) return ECAT_S_NO_MORE_ITEMS;
  // The request is already with the slave, so nothing is built and a read is asked for instead.
  if (o->state == kAwaiting) {
    *request = ECAT_MAILBOX_DIRECTION_READ;
    *room = 0;
    return ECAT_S_OK;
  }
  if (o->state != kToSend) return ECAT_S_NO_MORE_ITEMS;
  *request = ECAT_MAILBOX_DIRECTION_WRITE;
  // Building does not change the object's state. It stays in kToSend until the parser sees the
  // written request come back, so this may run several times for one telegram.
  if (is_download(o->kind) && is_transfer(o->kind)) return EcatCoEMasterDownloadBuild(engine, telegram, o, room);
  if (is_upload(o->kind) && is_transfer(o->kind)) return EcatCoEMasterUploadBuild(engine, telegram, o, room);
  if (is_info(o->kind)) return info::build(engine, telegram, o, room);
  *request = 0;
  return ECAT_S_NO_MORE_ITEMS;
}

RAVN_EXPORT EcatResult EcatCoEMasterDownloadBuild(tagEcatCoE* engine, uint8_t* t, tagEcatCoEQueued* o,
                                                  uint16_t* room) {
  if (o == nullptr || o->data == nullptr || t == nullptr || room == nullptr || *room < kMinService)
    return ECAT_E_FAIL;
  // The room counts from the CoE header on, like the header length, and comes back as the bytes
  // used. Of it an initiate spends 10 bytes before its normal data and a segment 3.
  const uint32_t space = *room;
  put16(t + kCoEHeader, kHeaderRequest);
  const uint8_t ca = complete_access(o->kind) ? kCompleteAccess : 0;
  if (o->segment > 0) {
    // The rest is what the slave has not been sent yet, as counted by own_request. With length 40
    // and room 26 the initiate carries 16 bytes, the first segment 23 and the second the last one.
    const uint32_t rest = o->length - o->transferred;
    const uint32_t n = rest < space - 3u ? rest : space - 3u;
    const bool last = o->transferred + n >= o->length;
    // For that last segment of one byte the command is 0x10 | 6 << 1 | 1 = 0x1D: second toggle,
    // six unused bytes, last. The first segment of 23 bytes has command 0x00.
    t[kCommand] = static_cast<uint8_t>(toggle_of(*o) << 4 | (n < 7 ? (7u - n) << 1 : 0u) | (last ? 1u : 0u));
    std::memcpy(t + kSegmentData, o->data + o->transferred, n);
    // The fixed part is 10 bytes: a short segment is padded.
    if (n < 7) std::memset(t + kSegmentData + n, 0, 7u - n);
    *room = static_cast<uint16_t>(n + 3u < kMinService ? kMinService : n + 3u);
    return ECAT_S_OK;
  }
  put16(t + kIndex, o->index);
  t[kSubIndex] = o->subIndex;
  // A zero-length download goes as a normal initiate of size 0: an
  // expedited one would carry four bytes the caller never sent.
  if (o->length > 0 && o->length < 5 && expedited_enabled(engine)) {
    // Three bytes give 0x20 | 0x02 | 0x01 | 1 << 2 = 0x27, four bytes 0x23, one byte 0x2F;
    // complete access adds 0x10.
    t[kCommand] = static_cast<uint8_t>(kInitiateDownload | ca | kExpedited | kSizeIndicated |
                                       (o->length < 4 ? (4u - o->length) << 2 : 0u));
    std::memset(t + kExpeditedData, 0, 4);
    std::memcpy(t + kExpeditedData, o->data, o->length);
    *room = kMinService;
    return ECAT_S_OK;
  }
  t[kCommand] = static_cast<uint8_t>(kInitiateDownload | ca | kSizeIndicated);
  // The full length is announced even if only part of it fits, which tells the slave whether
  // segments follow.
  put32(t + kExpeditedData, o->length);
  const uint32_t n = o->length < space - kMinService ? o->length : space - kMinService;
  std::memcpy(t + kNormalData, o->data, n);
  *room = static_cast<uint16_t>(n + kMinService);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCoEMasterUploadBuild(tagEcatCoE* engine, uint8_t* t, tagEcatCoEQueued* o,
                                                uint16_t* room) {
  if (o == nullptr) {
    EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "Buffer not found.");
    return ECAT_E_FAIL;
  }
  if (t == nullptr || room == nullptr || *room < kMinService) return ECAT_E_FAIL;
  put16(t + kCoEHeader, kHeaderRequest);
  // An upload that has no accepted answer yet is initiated. Afterwards the request is only a
  // command byte with the toggle, as the slave keeps track of the object and the position.
  if (o->transferred == kUploadUnanswered) {
    t[kCommand] = static_cast<uint8_t>(kInitiateUpload | (complete_access(o->kind) ? kCompleteAccess : 0));
    put16(t + kIndex, o->index);
    t[kSubIndex] = o->subIndex;
  } else {
    t[kCommand] = static_cast<uint8_t>(kUploadSegment | toggle_of(*o) << 4);
  }
  *room = kMinService;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCoEMasterDownloadParse(tagEcatCoE* engine, uint8_t* t, uint16_t /*areaLength*/,
                                                  uint16_t wkc, tagEcatCoEQueued* o, int8_t own) {
  if (engine == nullptr || t == nullptr || o == nullptr) return ECAT_E_FAIL;
  // A request that was not written once is not an error here: the object stays in kToSend and is
  // built again.
  if (own != 0) return wkc == 1 ? own_request(*o, t) : ECAT_S_OK;
  // An answer that comes before the request was seen written, or after the object went on, is
  // refused.
  if (o->state != kAwaiting) return ECAT_E_FAIL;
  return download_answer(engine, t, *o);
}

RAVN_EXPORT EcatResult EcatCoEMasterUploadParse(tagEcatCoE* engine, uint8_t* t, uint16_t /*areaLength*/,
                                                uint16_t wkc, tagEcatCoEQueued* o, int8_t own) {
  if (engine == nullptr || t == nullptr || o == nullptr) return ECAT_E_FAIL;
  if (own != 0) {
    if (wkc != 1) return ECAT_S_OK;
    const uint8_t cs = specifier(t);
    if (cs != kCcsInitiateDownload && cs != kCcsInitiateUpload && cs != kCcsUploadSegment) {
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_TRACE, kNoLevel,
                      "%s: %s: 0x%x:%d: Parse Segment Upload request: Unknown command specifier.",
                      "EcatCoEMasterUploadParse", kind_name(o->kind), o->index, o->subIndex);
      return ECAT_E_FAIL;
    }
    return own_request(*o, t);
  }
  // As for downloads, only an object that waits for an answer takes one.
  if (o->state != kAwaiting) return ECAT_E_FAIL;
  return upload_answer(engine, t, *o);
}

RAVN_EXPORT EcatResult EcatMailBoxCoEParseTelegram(tagEcatCoE* engine, uint8_t* t, uint16_t areaLength,
                                                   uint16_t wkc, int8_t own) {
  if (engine == nullptr || t == nullptr) return ECAT_E_INVALIDPOINTER;
  // Checks run from the cheapest field outward: the length must cover the CoE header before the
  // service is read, and the fixed part before any specifier, index or data length is taken from
  // the telegram.
  const uint16_t hl = header_length(t);
  if (hl < 2) return ECAT_E_FRAME_SIZE;
  if (!wkc_ok(engine, wkc)) return ECAT_E_FAIL;
  const uint8_t service = service_of(t);
  // Every SDO telegram and emergency has its 10-byte fixed part: a shorter
  // one is a mismatching answer, and no copy is sized from it.
  if ((service == kServiceEmergency || service == kServiceRequest || service == kServiceResponse) &&
      hl < kMinService)
    return ECAT_E_FAIL;
  tagEcatCoEQueued* o = EcatMailboxCoEGetActiveBuffer(engine);
  if (o == nullptr) {
    // A slave sends emergencies unasked, so one is handled even when no transfer is active.
    // Anything else without an active object has nobody to go to.
    if (service == kServiceEmergency)
      return EcatCoEMasterEmergencyMessageParse(engine, t, areaLength, service, nullptr, own);
    return ECAT_S_NO_MORE_ITEMS;
  }
  const char* direction = is_download(o->kind) ? "download" : "upload";
  switch (service) {
    case kServiceEmergency:
      return EcatCoEMasterEmergencyMessageParse(engine, t, areaLength, service, o, own);
    case kServiceRequest:
      // The state separates two uses of the request service: before the answer it is the master's
      // own telegram coming back, while an object that is waiting can only be ended by it through
      // an abort.
      if (o->state == kToSend) {
        // The master's own request came back written.
        if (own == 0 || !is_transfer(o->kind)) return ECAT_S_OK;
        if (is_download(o->kind)) return EcatCoEMasterDownloadParse(engine, t, areaLength, wkc, o, 1);
        return EcatCoEMasterUploadParse(engine, t, areaLength, wkc, o, 1);
      }
      if (o->state == kAwaiting && specifier(t) == kCcsAbort && engine->activeRing != kNoRing)
        return EcatCoEMasterAbortParse(engine, t, areaLength, wkc, o, static_cast<uint64_t>(own != 0 ? 1 : 0));
      return ECAT_S_OK;
    case kServiceResponse: {
      // Answers that nobody waits for are passed over without an error, for example one that
      // arrives while the next segment is still to be sent.
      if (o->state != kAwaiting || !is_transfer(o->kind)) return ECAT_S_OK;
      const uint8_t cs = specifier(t);
      // The specifier must fit the direction of the transfer as well as be known, so an upload
      // answer can never finish a download.
      if (is_download(o->kind) && (cs == kScsDownloadSegment || cs == kScsInitiateDownload))
        return EcatCoEMasterDownloadParse(engine, t, areaLength, wkc, o, 0);
      if (is_upload(o->kind) && (cs == kScsUploadSegment || cs == kScsInitiateUpload))
        return EcatCoEMasterUploadParse(engine, t, areaLength, wkc, o, 0);
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                      "%s: %s: 0x%x:%d: Wrong command specifier responce(%d) for %s request.",
                      "EcatMailBoxCoEParseTelegram", kind_name(o->kind), o->index, o->subIndex, cs, direction);
      return ECAT_E_FAIL;
    }
    case kServiceInfo:
      return info::dispatch(engine, t, areaLength, wkc, o, own);
    default:
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                      "%s: %s: 0x%x:%d: Unknown mailbox CoE service. Received value : %u.",
                      "EcatMailBoxCoEParseTelegram", kind_name(o->kind), EcatMailboxCoEGetIndex(o),
                      EcatMailboxCoEGetSubIndex(o), static_cast<unsigned>(service));
      return ECAT_S_OK;
  }
}

// This is the one way out for a head that got a result, good or bad. An empty ring is answered
// with ECAT_S_OK, and references to the removed object are invalid afterwards.
RAVN_EXPORT EcatResult EcatMailboxCoECompleteRemove(tagEcatCoE* engine, uint32_t ringId, EcatResult result) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  if (ringId == kAppRing) {
    auto ring = app_ring(engine);
    if (ring.empty()) return ECAT_S_OK;
    tagEcatCoEQueued& o = ring.head();
    if (is_transfer(o.kind)) confirm_app(o, result, o.data, o.length);
    else if (is_info(o.kind)) info::confirm(o, result);
    else release_data(o);
    ring.pop();
    // The next object has waited behind this one, and its time-out starts only now.
    if (!ring.empty()) renew(ring.head());
    return ECAT_S_OK;
  }
  if (ringId != kInitRing) return ECAT_S_OK;
  auto ring = init_ring(engine);
  if (ring.empty()) return ECAT_S_OK;
  tagEcatCoEQueued& o = ring.head();
  // Copied before the pop, since the slot is no longer the engine's to read once the ring has
  // moved on.
  const uint16_t position = o.initPosition;
  release_data(o);
  ring.pop();
  tagEcatMailBox* mailbox = engine->owner;
  // A partial upload does not count as a failure, so an init command with a short scratch buffer
  // still goes on.
  if (ECAT_FAILED(result)) {
    flag_init_failure(engine);
    // An abort ends the whole init sequence: the remaining commands are dropped and the mailbox is
    // blocked. With the skip option set, or for other failures, only this command is marked as
    // failed and the rest still run.
    if (result == ECAT_E_COE_ABORTED && !skip_abort(engine)) {
      drop_init_objects(engine);
      EcatMailboxSetInitCmdState(mailbox, ECAT_MAILBOX_TYPE_COE, position, 5);
      EcatMailboxSetState(mailbox, ECAT_MAILBOX_STATE_BLOCKED);
      return ECAT_S_OK;
    }
    EcatMailboxSetInitCmdState(mailbox, ECAT_MAILBOX_TYPE_COE, position, 1);
  } else if (ring.empty()) {
    // Success is recorded only with the last command; those before it just give way to the next.
    EcatMailboxSetInitCmdState(mailbox, ECAT_MAILBOX_TYPE_COE, position, 0);
  }
  // The last init object opens the mailbox and so releases the waiting application objects, even
  // if a tolerated failure came before.
  if (ring.empty())
    EcatMailboxSetState(mailbox, ECAT_MAILBOX_STATE_OPEN);
  else
    renew(ring.head());
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxCoERemoveTimeoutObjects(tagEcatCoE* engine, int8_t force) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t now = ravn::mailbox::now_ms();
  auto init = init_ring(engine);
  // One init object running out of time fails the whole sequence, since the commands behind it are
  // not tried without it. Checking the head is enough, as the others have not started.
  if (!init.empty() && (force != 0 || ravn::mailbox::deadline_passed(now, init.head().deadline))) {
    const tagEcatCoEQueued& o = init.head();
    EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel,
                    "%s: %s: 0x%x:%d: Remove timeout init object. Slave's Fix.Addr: 0x%x.",
                    "EcatMailboxCoERemoveTimeoutObjects", kind_name(o.kind), o.index, o.subIndex,
                    station_of(engine));
    // The head blocked the transition: it is the one a failure query names.
    EcatMailboxSetInitCmdState(engine->owner, ECAT_MAILBOX_TYPE_COE, o.initPosition,
                               ECAT_MAILBOX_INIT_RESULT_BLOCKED);
    drop_init_objects(engine);
    flag_init_failure(engine);
    EcatMailboxSetState(engine->owner, ECAT_MAILBOX_STATE_BLOCKED);
  }
  auto app = app_ring(engine);
  // A forced pass (a stop, a close) empties the ring: every object is confirmed once.
  while (!app.empty() && (force != 0 || ravn::mailbox::deadline_passed(now, app.head().deadline))) {
    tagEcatCoEQueued& o = app.head();
    if (is_transfer(o.kind)) {
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "%s: %s: 0x%x:%d: Remove timeout object",
                      "EcatMailboxCoERemoveTimeoutObjects", kind_name(o.kind), o.index, o.subIndex);
      // Passing null data makes confirm_app free a buffer the engine had allocated for a
      // half-finished upload.
      confirm_app(o, ECAT_E_TIMEOUT, nullptr, 0);
    } else if (is_info(o.kind)) {
      EcatCoESetError(engine, ECAT_TRACE_SEVERITY_ERROR, kNoLevel, "%s: %s: 0x%x:%d: Remove timeout object",
                      "EcatMailboxCoERemoveTimeoutObjects", kind_name(o.kind), EcatMailboxCoEGetIndex(&o),
                      EcatMailboxCoEGetSubIndex(&o));
      info::confirm(o, ECAT_E_TIMEOUT);
    } else {
      release_data(o);
    }
    app.pop();
    if (!app.empty()) renew(app.head());
    // An ordinary pass removes at most one object, because the next head has just been given a
    // fresh time-out. A forced pass ignores the deadlines and goes on to the end.
    if (force == 0) break;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxCoEProcessTimeoutObjects(tagEcatCoE* engine, uint8_t force) {
  return EcatMailboxCoERemoveTimeoutObjects(engine, static_cast<int8_t>(force != 0 ? 1 : 0));
}

RAVN_EXPORT uint16_t EcatMailboxCoEGetIndex(const tagEcatCoEQueued* o) {
  // Transfers and information requests keep their index in different fields. An object list
  // request concerns no single object and reports 0.
  if (o == nullptr) return 0;
  if (is_transfer(o->kind)) return o->index;
  if (o->kind == ECAT_COE_SDO_INFO_OD_DESCRIPTION || o->kind == ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION)
    return o->infoIndex;
  return 0;
}

RAVN_EXPORT uint8_t EcatMailboxCoEGetSubIndex(const tagEcatCoEQueued* o) {
  if (o == nullptr) return 0;
  if (is_transfer(o->kind)) return o->subIndex;
  if (o->kind == ECAT_COE_SDO_INFO_OD_ENTRY_DESCRIPTION) return o->infoSubIndex;
  return 0;
}

RAVN_EXPORT const char* EcatMailboxCoEGetCommandTypeName(const tagEcatCoEQueued* o) {
  return kind_name(o != nullptr ? o->kind : 0);
}

RAVN_EXPORT uint8_t EcatCoESetError(tagEcatCoE* engine, uint16_t severity, uint16_t level, const char* format,
                                    ...) {
  // Without an error sink the message is dropped and 0 returned; the sink is set through bind
  // below, so messages raised before that call are lost.
  if (engine == nullptr || engine->error == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t r =
      EcatErrorSetError(engine->error, severity, ECAT_TRACE_LOCATION_COE, level, format, args);
  va_end(args);
  return static_cast<uint8_t>(r);
}

}  // extern "C"

// ---- the protocol table's row ------------------------------------------------------
namespace ravn::mailbox {
namespace {

// The protocol table holds its engines as untyped pointers, and the wrappers below turn them back
// into this type.
tagEcatCoE* engine(void* e) { return static_cast<tagEcatCoE*>(e); }

void* create() { return EcatMailboxCoECreate(); }
void set_owner(void* e, tagEcatMailBox* m) { EcatMailboxCoESetOwner(engine(e), m); }
void destroy(void* e) { EcatMailboxCoEDestroy(engine(e)); }
uint8_t priority(void* e) { return EcatMailboxCoEGetPriority(engine(e)); }
EcatResult next(void* e, uint8_t* place, uint16_t* room, uint32_t* request) {
  return EcatMailboxCoEGetNextCommand(engine(e), place, room, request);
}
// Every telegram the mailbox engine hands over came back whole (its pieces'
// working counters were checked there); a write is the master's own.
EcatResult parse(void* e, const ParseArgs& a) {
  // The working counter is passed as 1, so the counter checks inside the parser hold on this path.
  // The direction alone decides whether the telegram is treated as the master's own or as the
  // slave's.
  return EcatMailBoxCoEParseTelegram(engine(e), a.telegram, a.areaLength, 1,
                                     static_cast<int8_t>(a.direction == ECAT_MAILBOX_DIRECTION_WRITE ? 1 : 0));
}
EcatResult drop_expired(void* e) { return EcatMailboxCoERemoveTimeoutObjects(engine(e), 0); }
EcatResult timeouts(void* e, uint8_t force) { return EcatMailboxCoEProcessTimeoutObjects(engine(e), force); }
void bind(void* e, tagEcatMailBox* m) {
  // The sink's pointer is copied, so bind has to run again if the mailbox gets another one.
  if (e != nullptr) engine(e)->error = m->error;
}
uint8_t holds_init_work(void* e) { return EcatMailBoxCoEIsInitObject(engine(e)); }

}  // namespace

// The values are matched to the fields by position, so their order must follow ProtocolRow.
// Functions with the same signature could be swapped without the compiler noticing.
const ProtocolRow kCoERow{ECAT_MAILBOX_TYPE_COE, kSlotCoE, true,     create,  set_owner, destroy, priority, next,
                          parse,                 drop_expired,       timeouts, bind,    nullptr,   holds_init_work};

}  // namespace ravn::mailbox

namespace ravn {

tagEcatMailBox* coe_owner(tagEcatCoE* engine) { return engine != nullptr ? engine->owner : nullptr; }

}  // namespace ravn
