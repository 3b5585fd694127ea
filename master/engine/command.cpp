// Datagram commands: the record, filling it from ENI descriptors, writing
// its datagram into a frame and checking the answer, and the per-transition
// errors of init commands.
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "engine/command_internal.h"
#include "engine/process_image_internal.h"
#include "engine/wire.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/error.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/process_image.h"
#include "ravn/master/slave.h"

namespace {

using ravn::wire::get_le32;
using ravn::wire::put_le16;
using ravn::wire::put_le32;

constexpr uint16_t kSeverityError = 4;
constexpr uint16_t kCodeWkc = 2;   // hit counter of working-counter errors
constexpr uint16_t kCodeParse = 3;  // hit counter of parse errors

static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(uint32_t),
              "the reference count is changed in place");

// Init and acyclic commands are both kept in u.init, cyclic ones in u.cyclic, so this decides
// which part of the record may be used.
bool is_init_part(const tagEcatCommand* command) {
  return command->kind == ECAT_COMMAND_KIND_INIT || command->kind == ECAT_COMMAND_KIND_ACYCLIC;
}

// Null comes back both for a null text and for failed memory; the callers then leave the comment's
// presence bit out. The copy is released with free().
char* duplicate(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// ---- buffers of the init part: up to 8 bytes inline ----------------------------

bool is_inline(const tagEcatCommandBuffer& b) { return b.data == b.inline_; }

void buffer_free(tagEcatCommandBuffer& b, bool owned) {
  // Neither a buffer of the caller nor the inline bytes inside the record may go to free(); in
  // those cases the pointer is just dropped.
  if (owned && b.data != nullptr && !is_inline(b)) free(b.data);
  b.data = nullptr;
  b.length = 0;
  b.capacity = 0;
}

// Room for `length` bytes; what the buffer held stays. `owned` false: the
// buffer was the caller's and is simply forgotten.
bool buffer_grow(tagEcatCommandBuffer& b, uint32_t length, bool owned) {
  // Has to happen before the steps below, which copy from and free what b.data points to: the
  // caller's buffer must not be freed here.
  if (!owned) {
    b.data = nullptr;
    b.capacity = 0;
  }
  // Enough room: just the length changes, so shrinking and growing back costs no allocation.
  if (b.data != nullptr && length <= b.capacity) {
    b.length = length;
    return true;
  }
  if (length <= ECAT_COMMAND_INLINE_DATA) {
    if (b.data != nullptr && !is_inline(b)) {
      std::memcpy(b.inline_, b.data, length);
      free(b.data);
    }
    b.data = b.inline_;
    b.capacity = ECAT_COMMAND_INLINE_DATA;
    b.length = length;
    return true;
  }
  // The old contents are copied before the old block is freed, and a failed allocation returns
  // with the buffer as it is at this point. Growing from 6 inline bytes to 20 gives those 6
  // followed by 14 zeros from calloc.
  auto* grown = static_cast<uint8_t*>(calloc(length, 1));
  if (grown == nullptr) return false;
  if (b.data != nullptr) std::memcpy(grown, b.data, b.length < length ? b.length : length);
  if (b.data != nullptr && !is_inline(b)) free(b.data);
  b.data = grown;
  b.capacity = length;
  b.length = length;
  return true;
}

// Grows and fills from `source` (zeros where there is none).
bool buffer_set(tagEcatCommandBuffer& b, const uint8_t* source, uint32_t length, bool owned) {
  if (!buffer_grow(b, length, owned)) return false;
  if (length == 0) return true;
  if (source != nullptr)
    std::memmove(b.data, source, length);
  else
    std::memset(b.data, 0, length);
  return true;
}

void init_destroy(tagEcatInitCommandPart& c) {
  // The presence bits of the last fill tell whether the data is the caller's. Validate data and
  // mask are copies in either case, so they are freed.
  buffer_free(c.data, (c.presence & ECAT_INITCMD_BORROWED_DATA) == 0);
  buffer_free(c.validateData, true);
  buffer_free(c.validateMask, true);
  free(c.comment);
  c.comment = nullptr;
}

// ---- buffers of the cyclic part: up to 4 bytes inline ---------------------------

void cyclic_slot_free(uint8_t*& slot, uint8_t* inline_) {
  // A slot is null, points at its inline bytes or points at heap memory, and free() accepts the
  // first and the last. Setting it to null makes a second call harmless.
  if (slot != inline_) free(slot);
  slot = nullptr;
}

// Gives the slot zeroed room for length bytes after releasing what it held: up to 4 bytes inside
// the record, more from the heap. A null result means the allocation failed, and the slot is null
// as well.
uint8_t* cyclic_slot_take(uint8_t*& slot, uint8_t* inline_, uint32_t length) {
  cyclic_slot_free(slot, inline_);
  if (length <= ECAT_COMMAND_INLINE_DEFAULT) {
    std::memset(inline_, 0, ECAT_COMMAND_INLINE_DEFAULT);
    slot = inline_;
  } else {
    slot = static_cast<uint8_t*>(calloc(length, 1));
  }
  return slot;
}

// Used for the final destruction and also at the start of a new fill. It pairs each slot with its
// own inline area, the same one that EcatCommandCyclicSetParams takes for it: a slot compared with
// the wrong area would hand memory of the record to free().
void cyclic_destroy(tagEcatCyclicCommandPart& c) {
  cyclic_slot_free(c.inputDefault, c.inputInline[0]);
  cyclic_slot_free(c.inputMask, c.inputInline[1]);
  cyclic_slot_free(c.inputMasked, c.inputInline[2]);
  cyclic_slot_free(c.outputDefault, c.outputInline[0]);
  cyclic_slot_free(c.outputMask, c.outputInline[1]);
  free(c.comment);
  c.comment = nullptr;
  c.owners = nullptr;  // borrowed from the loader
  c.ownerCount = 0;
}

// Copies `given` bytes into a slot of `length`; missing mask bytes keep the
// image (0xFF), missing default bytes are 0.
void copy_padded(uint8_t* slot, uint32_t length, const uint8_t* source, uint32_t given, uint8_t pad) {
  // A mask of 2 bytes for a slot of 4 is copied and followed by FF FF. Source bytes beyond the
  // slot are cut off.
  const uint32_t n = given < length ? given : length;
  if (source != nullptr && n > 0) std::memcpy(slot, source, n);
  if (n < length) std::memset(slot + n, pad, length - n);
}

// One default pair (data, mask) of a cyclic command. Returns the presence
// bits that could be kept.
uint32_t fill_defaults(const uint8_t* data, uint32_t dataLength, bool hasData, const uint8_t* mask,
                       uint32_t maskLength, bool hasMask, uint8_t*& dataSlot, uint8_t* dataInline,
                       uint8_t*& maskSlot, uint8_t* maskInline, uint32_t& length, uint32_t dataFlag,
                       uint32_t maskFlag) {
  // The data decides the length when it is given, and the mask is cut or padded to it: 6 data
  // bytes with a 4-byte mask give a 6-byte mask ending in FF FF. With a mask alone its own length
  // is used. A slot that cannot be allocated just loses its presence bit.
  length = hasData ? dataLength : (hasMask ? maskLength : 0);
  uint32_t kept = 0;
  if (length == 0) return 0;
  if (hasData && cyclic_slot_take(dataSlot, dataInline, length) != nullptr) {
    copy_padded(dataSlot, length, data, dataLength, 0x00);
    kept |= dataFlag;
  }
  if (hasMask && cyclic_slot_take(maskSlot, maskInline, length) != nullptr) {
    copy_padded(maskSlot, length, mask, maskLength, 0xFF);
    kept |= maskFlag;
  }
  return kept;
}

// The 32-bit address field as the wire carries it.
void address_bytes(const tagEcatCommandAddress& address, bool logical, uint8_t out[4]) {
  // A logical address is one 32-bit little-endian value, a physical one two 16-bit values, adp
  // before ado. adp 1 and ado 0x0910 become 01 00 10 09, which address_word reads back as
  // 0x09100001 on a host of either byte order.
  if (logical) {
    put_le32(out, address.logical);
  } else {
    put_le16(out, address.phys.adp);
    put_le16(out + 2, address.phys.ado);
  }
}

uint32_t address_word(const tagEcatCommandAddress& address, bool logical) {
  uint8_t bytes[4];
  address_bytes(address, logical, bytes);
  return get_le32(bytes);
}

uint32_t init_address(const tagEcatInitCommandPart& c) {
  return address_word(c.address, (c.presence & ECAT_INITCMD_ADDR) != 0);
}

uint32_t cyclic_address(const tagEcatCyclicCommandPart& c) {
  return address_word(c.address, (c.presence & ECAT_CYCCMD_ADDR) != 0);
}

// Keeps a null pointer away from the %s of the messages.
const char* comment_or_empty(const tagEcatCommand* command) {
  const char* comment = EcatCommandGetComment(command);
  return comment != nullptr ? comment : "";
}

// `value` placed at byte `k` of a word loaded from memory.
constexpr uint64_t byte_bits(uint32_t k, uint8_t value) {
  // Byte k of memory starts at bit 8*k on a little-endian host and counts from the other end on a
  // big-endian one. Byte 1 with 0xFF is 0xFF00 on the first and 0xFF shifted by 48 on the second.
  const uint32_t shift = std::endian::native == std::endian::little ? 8 * k : 8 * (7 - k);
  return uint64_t{value} << shift;
}

// The header as the cache keeps it, written anew.
[[gnu::noinline]] void cache_header(tagEcatCommand* command, uint8_t cmd, uint8_t index,
                                    const tagEcatCommandAddress& address, bool logical, uint32_t n, uint8_t last) {
  // The index and the last mark stored here belong to the build at hand; write_header patches both
  // again on each build. The cast to 16 bits loses nothing, because the builders have run fits()
  // first.
  uint8_t bytes[4];
  address_bytes(address, logical, bytes);
  EcatCommandBuildEthercatHeader(command->header, cmd, index, bytes, static_cast<uint16_t>(n), last);
  command->headerCached = 1;
  command->rebuild = 0;
}

// Header from the cache: built once, then only the index and the
// more-follows bit change. A new fill or the rebuild mark writes it anew.
inline void write_header(tagEcatCommand* command, uint8_t cmd, uint8_t index, const tagEcatCommandAddress& address,
                         bool logical, uint32_t n, uint8_t last, uint8_t* buffer) {
  // Command, address and length come from the cache and are not compared with the arguments.
  // Whoever changes one of them must clear headerCached or set rebuild, or the old values go out
  // on the wire.
  if (command->headerCached == 0 || command->rebuild != 0)
    cache_header(command, cmd, index, address, logical, n, last);
  // Bytes 0-7 patched in a register: patching them in the frame or on the
  // stack reads back bytes just stored, which stalls the store of the word.
  static_assert(ECAT_DATAGRAM_INDEX_OFFSET < 8 && ECAT_DATAGRAM_LENGTH_OFFSET + 1 < 8);
  uint64_t word = 0;
  std::memcpy(&word, command->header, sizeof word);
  word = (word & ~byte_bits(ECAT_DATAGRAM_INDEX_OFFSET, 0xFF)) | byte_bits(ECAT_DATAGRAM_INDEX_OFFSET, index);
  // The more-follows flag sits in the top bit of the little-endian length word, that is in its
  // second byte, hence the shift by 8. It is clear in the last datagram, which tells the receiver
  // that nothing follows.
  const uint8_t more = last != 0 ? 0u : (ECAT_DATAGRAM_MORE_FOLLOWS >> 8);
  word = (word & ~byte_bits(ECAT_DATAGRAM_LENGTH_OFFSET + 1, 0x80)) | byte_bits(ECAT_DATAGRAM_LENGTH_OFFSET + 1, more);
  std::memcpy(buffer, &word, sizeof word);
  std::memcpy(buffer + sizeof word, command->header + sizeof word, ECAT_DATAGRAM_HEADER_SIZE - sizeof word);
}

// n is limited to the width of the length field first, so the sum on the right cannot wrap. The
// overhead is the header plus the 2-byte working counter.
bool fits(uint32_t n, uint32_t room) { return n <= ECAT_DATAGRAM_LENGTH_MASK && room >= ECAT_DATAGRAM_OVERHEAD + n; }

void finish(tagEcatCommand* command, uint8_t* buffer, uint32_t n, uint32_t* outLength) {
  // The working counter behind the data starts at 0 and is counted up by the slaves that process
  // the datagram. dataPosition points into the frame buffer, so it is valid as long as that buffer
  // is. With the 10-byte header, 4 data bytes make 16 bytes in all.
  put_le16(buffer + ECAT_DATAGRAM_HEADER_SIZE + n, 0);
  command->dataPosition = buffer + ECAT_DATAGRAM_HEADER_SIZE;
  if (outLength != nullptr) *outLength = ECAT_DATAGRAM_OVERHEAD + n;
}

uint8_t build_init(tagEcatCommand* command, uint8_t frameIndex, bool ownIndex, uint8_t* buffer, uint32_t room,
                   uint32_t* outLength, uint8_t last) {
  tagEcatInitCommandPart& c = command->u.init;
  const uint32_t n = c.data.length;
  if (!fits(n, room)) return 0;
  // The command's own index is used if it has one and the caller allows it. build_list does not
  // allow it for the first datagram, whose index identifies the frame.
  const uint8_t index = ownIndex && (c.presence & ECAT_INITCMD_IDX) != 0 ? c.idx : frameIndex;
  write_header(command, c.cmd, index, c.address, (c.presence & ECAT_INITCMD_ADDR) != 0, n, last, buffer);
  uint8_t* data = buffer + ECAT_DATAGRAM_HEADER_SIZE;
  // Without data the bytes are zeroed, as a datagram that just reads still needs room for the
  // answer.
  const bool hasData = (c.presence & (ECAT_INITCMD_DATA | ECAT_INITCMD_BORROWED_DATA)) != 0 && c.data.data != nullptr;
  if (n > 0) {
    if (hasData)
      std::memcpy(data, c.data.data, n);
    else
      std::memset(data, 0, n);
  }
  finish(command, buffer, n, outLength);
  return 1;
}

// The watchdog flips the flag from another thread.
bool watchdog_fired(tagEcatMaster* master) {
  return std::atomic_ref<uint8_t>(master->watchdogFired).load(std::memory_order_relaxed) != 0;
}

}  // namespace

// Outputs of an output command: the image the cycle sends, or while the
// output watchdog has expired the ENI defaults.
void ravn::command::fill_outputs(const tagEcatCyclicCommandPart& c, tagEcatMaster* master, uint8_t* data,
                                 uint32_t n, ravn::pi::FramePinScope& pins) {
  if (n == 0) return;
  const bool fired = master != nullptr && watchdog_fired(master);
  if (master != nullptr && !fired &&
      pins.copy_outputs(&master->processImage, c.outputOffset, data, n))
    return;
  // Zeros first: they are what goes out when the image cannot be copied, and what remains behind
  // defaults shorter than the datagram.
  std::memset(data, 0, n);
  if (master == nullptr || !fired) return;
  const bool hasDefault = (c.presence & ECAT_CYCCMD_OUTPUT_DEFAULT) != 0 && c.outputDefault != nullptr;
  const bool hasMask = (c.presence & ECAT_CYCCMD_OUTPUT_MASK) != 0 && c.outputMask != nullptr;
  const uint32_t length = c.outputDefaultLength;
  // The mask picks the bits that keep their image value, and the default is then ORed in. Image
  // 0xAB, mask 0xF0 and default 0x05 give 0xA5. Bytes past the default length keep the image here;
  // in the branch without a mask they stay 0.
  if (hasDefault && hasMask && n >= length) {
    pins.copy_outputs(&master->processImage, c.outputOffset, data, n);
    for (uint32_t i = 0; i < length; ++i)
      data[i] = static_cast<uint8_t>((data[i] & c.outputMask[i]) | c.outputDefault[i]);
  } else if (hasDefault) {
    std::memcpy(data, c.outputDefault, length < n ? length : n);
  }
}

namespace {

// Inline: it is the per-datagram step of every cyclic frame.
[[gnu::always_inline]] inline uint8_t build_cyclic(tagEcatCommand* command, tagEcatMaster* master, uint8_t frameIndex,
                                                   uint8_t* buffer, uint32_t room, uint32_t* outLength, uint8_t last,
                                                   ravn::pi::FramePinScope& pins) {
  tagEcatCyclicCommandPart& c = command->u.cyclic;
  const uint32_t n = c.dataLength;
  if (!fits(n, room)) return 0;
  write_header(command, c.cmd, frameIndex, c.address, (c.presence & ECAT_CYCCMD_ADDR) != 0, n, last, buffer);
  // Other cyclic commands leave the data as the frame holds it: the answer
  // of the previous cycle, or what the scheduler patched in.
  if ((c.presence & ECAT_CYCCMD_OUTPUTOFFS) != 0) {
    uint8_t* data = buffer + ECAT_DATAGRAM_HEADER_SIZE;
    // The running cycle's case inline; defaults and misses in the full fill.
    if (n == 0 || master == nullptr || watchdog_fired(master) ||
        !pins.copy_outputs(&master->processImage, c.outputOffset, data, n))
      ravn::command::fill_outputs(c, master, data, n, pins);
  }
  finish(command, buffer, n, outLength);
  return 1;
}

uint8_t build_one(tagEcatCommand* command, tagEcatMaster* master, uint8_t frameIndex, bool ownIndex,
                  uint8_t* buffer, uint32_t room, uint32_t* outLength, uint8_t last, ravn::pi::FramePinScope& pins) {
  if (command == nullptr || buffer == nullptr) return 0;
  // A cyclic command ignores ownIndex and takes the frame's index. A record of no kind, like a
  // null pointer, builds nothing and returns 0.
  if (command->kind == ECAT_COMMAND_KIND_CYCLIC)
    return build_cyclic(command, master, frameIndex, buffer, room, outLength, last, pins);
  if (is_init_part(command)) return build_init(command, frameIndex, ownIndex, buffer, room, outLength, last);
  return 0;
}

// First validate byte that does not match, or -1. Compared over what both
// the validate data and the answer hold; missing mask bytes compare whole.
int first_mismatch(const tagEcatInitCommandPart& c, const uint8_t* data, uint16_t dataLength) {
  const uint32_t n = c.validateData.length < dataLength ? c.validateData.length : dataLength;
  const bool masked = (c.presence & ECAT_INITCMD_VALIDATE_MASK) != 0 && c.validateMask.data != nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t mask = masked && i < c.validateMask.length ? c.validateMask.data[i] : 0xFFu;
    // The received byte is masked, the expected one is not. With mask 0x0F, an answer of 0x1F
    // matches an expected 0x0F but not an expected 0x1F, so validate data must hold 0 in the
    // masked-out bits.
    if (static_cast<uint8_t>(data[i] & mask) != c.validateData.data[i]) return static_cast<int>(i);
  }
  return -1;
}

// The data checks of init and acyclic commands: size, then the bytes.
[[gnu::noinline]] EcatResult check_data(tagEcatCommand* command, const uint8_t* data, uint16_t dataLength,
                                        const char* sizeText, const char* byteText) {
  const tagEcatInitCommandPart& c = command->u.init;
  // Without data the answer counts as empty, so it passes only if the command's own data is empty
  // too. The length is compared with that data; the bytes are compared with the validate data,
  // which can be shorter.
  if (data == nullptr) dataLength = 0;
  if (dataLength != c.data.length) {
    // The texts come from the callers and must fit these arguments: cmd, address and comment for
    // the size text, with position and received value in front of them for the byte text.
    EcatCommandSetError(command, kSeverityError, kCodeParse, sizeText, c.cmd, init_address(c),
                        comment_or_empty(command));
    return ECAT_E_FRAME_CMD_LENGTH;
  }
  const int at = first_mismatch(c, data, dataLength);
  if (at < 0) return ECAT_S_OK;
  EcatCommandSetError(command, kSeverityError, kCodeParse, byteText, at, data[at], c.cmd, init_address(c),
                      comment_or_empty(command));
  return ECAT_E_FRAME_INTERNAL_DATA;
}

// Most answers carry nothing to compare: that case stays inline.
inline EcatResult validate_data(tagEcatCommand* command, const uint8_t* data, uint16_t dataLength,
                                const char* sizeText, const char* byteText) {
  const tagEcatInitCommandPart& c = command->u.init;
  if ((c.presence & ECAT_INITCMD_VALIDATE_DATA) == 0 || c.validateData.data == nullptr) return ECAT_S_OK;
  return check_data(command, data, dataLength, sizeText, byteText);
}

// Returns the first entry for the transition inside the record itself, so the caller can write the
// error into it. The count is held to the array size. Null covers a null command, a cyclic one and
// an unknown transition.
tagEcatCommandTransition* find_transition(tagEcatCommand* command, uint32_t transition) {
  if (command == nullptr || !is_init_part(command)) return nullptr;
  tagEcatInitCommandPart& c = command->u.init;
  const uint8_t count = c.transitionCount < ECAT_COMMAND_MAX_TRANSITIONS ? c.transitionCount
                                                                        : ECAT_COMMAND_MAX_TRANSITIONS;
  for (uint8_t i = 0; i < count; ++i)
    if (c.transitions[i].transition == transition) return &c.transitions[i];
  return nullptr;
}

}  // namespace

namespace ravn::command {

void retain(tagEcatCommand* command) {
  // Relaxed is enough, since the caller already holds a reference and the command cannot vanish
  // meanwhile.
  if (command != nullptr) std::atomic_ref<uint32_t>(command->refCount).fetch_add(1, std::memory_order_relaxed);
}

void release(tagEcatCommand* command) {
  if (command == nullptr) return;
  // Release: this holder's writes to the command come before its drop. Only
  // the holder that drops the last reference needs the others' writes, so
  // only it acquires, by reading the count once more: the drops before it
  // are all in the release sequence it reads from. (A load, not a fence,
  // which the thread sanitizer does not follow.)
  std::atomic_ref<uint32_t> count(command->refCount);
  // fetch_sub returns the count before the drop: 2 means another holder remains, 1 that this was
  // the last one.
  if (count.fetch_sub(1, std::memory_order_release) <= 1) {
    (void)count.load(std::memory_order_acquire);
    EcatCommandDestroy(command);
  }
}

uint8_t build(tagEcatCommand* command, tagEcatMaster* master, uint8_t frameIndex, bool ownIndex, uint8_t* buffer,
              uint32_t room, uint32_t* outLength, uint8_t last) {
  // For a single datagram the pins last until this function returns; for lists the caller passes a
  // scope, so that the datagrams of a frame share it.
  pi::FramePinScope pins;
  return build_one(command, master, frameIndex, ownIndex, buffer, room, outLength, last, pins);
}

// Builds datagrams one behind the other and returns how many were written. It stops at the first
// that does not fit or cannot be built; *length and *lastStart then describe what is in the
// buffer. After such a stop the last datagram still has its more-follows bit set, because the bit
// is worked out from count; rebuild_last writes a datagram again with that bit clear.
uint16_t build_list(tagEcatCommand* const* commands, uint16_t count, tagEcatMaster* master, uint8_t frameIndex,
                    uint8_t* buffer, uint32_t room, uint32_t* length, uint32_t* lastStart,
                    pi::FramePinScope& pins) {
  // The output cycle image, looked up once the first output datagram needs it.
  const uint8_t* image = nullptr;
  uint32_t imageSize = 0;
  // Kept apart from the pointer, so that a failed lookup is not repeated for the next output
  // datagram.
  bool imageTaken = false;
  // Read once per frame: the watchdog flips it from another thread.
  const bool live = master != nullptr && !watchdog_fired(master);
  // The cached header's bytes 0-7 keep all but the index and the more-follows
  // bit. The mask is held in a register: as a constant the compiler clears the
  // index through a partial register, which the next read of the word waits on.
  uint64_t keep = ~(byte_bits(ECAT_DATAGRAM_INDEX_OFFSET, 0xFF) | byte_bits(ECAT_DATAGRAM_LENGTH_OFFSET + 1, 0x80));
  asm("" : "+r"(keep));
  const uint64_t indexBits = byte_bits(ECAT_DATAGRAM_INDEX_OFFSET, frameIndex);
  uint32_t at = 0;
  uint32_t start = 0;
  uint16_t done = 0;
  for (; done < count; ++done) {
    tagEcatCommand* command = commands[done];
    const uint8_t last = done + 1 == count ? 1 : 0;
    uint8_t* datagram = buffer + at;
    // The running cycle's datagram: cyclic, its header cached, its outputs
    // copied from the image.
    if (command != nullptr && command->kind == ECAT_COMMAND_KIND_CYCLIC && command->headerCached != 0 &&
        command->rebuild == 0) {
      const tagEcatCyclicCommandPart& c = command->u.cyclic;
      const uint32_t n = c.dataLength;
      // room - at cannot wrap, because at has grown only by datagrams that passed this same test.
      if (!fits(n, room - at)) break;
      uint64_t word = 0;
      std::memcpy(&word, command->header, sizeof word);
      // keep strips the cached index and more-follows bit, and those of this frame are ORed in.
      // write_header does the same for a single datagram, so a change to the header layout has to
      // reach both places.
      word = (word & keep) | indexBits | (last != 0 ? 0 : byte_bits(ECAT_DATAGRAM_LENGTH_OFFSET + 1, 0x80));
      std::memcpy(datagram, &word, sizeof word);
      std::memcpy(datagram + sizeof word, command->header + sizeof word, ECAT_DATAGRAM_HEADER_SIZE - sizeof word);
      uint8_t* data = datagram + ECAT_DATAGRAM_HEADER_SIZE;
      if ((c.presence & ECAT_CYCCMD_OUTPUTOFFS) != 0 && n != 0) {
        if (live && !imageTaken) {
          image = pins.outputs(&master->processImage, &imageSize);
          imageTaken = true;
        }
        // in_range guards the raw copy from the image. An expired watchdog, a missing image and an
        // offset outside it go through fill_outputs, which deals with defaults and zeros.
        if (live && image != nullptr && pi::in_range(c.outputOffset, n, imageSize)) {
          uint32_t bytes = n;
          // Hidden from the optimiser: a length it has bounded makes it expand
          // the copy into a string instruction far slower than the library's.
          asm("" : "+r"(bytes));
          std::memcpy(data, image + c.outputOffset, bytes);
        } else {
          fill_outputs(c, master, data, n, pins);
        }
      }
      finish(command, datagram, n, nullptr);
      start = at;
      at += ECAT_DATAGRAM_OVERHEAD + n;
      continue;
    }
    uint32_t written = 0;
    // Only the first datagram is forced to the frame's index: by it the
    // answer finds its frame. Commands behind it may carry an index of their own.
    if (build_one(command, master, frameIndex, done != 0, datagram, room - at, &written, last, pins) == 0) break;
    start = at;
    at += written;
  }
  *length = at;
  *lastStart = start;
  return done;
}

// Writes a datagram again as the last of its frame. The caller has to keep to the index rule of
// build_list: ownIndex is false for the first datagram of the frame.
uint8_t rebuild_last(tagEcatCommand* command, tagEcatMaster* master, uint8_t frameIndex, bool ownIndex,
                     uint8_t* buffer, uint32_t room, uint32_t* outLength, pi::FramePinScope& pins) {
  return build_one(command, master, frameIndex, ownIndex, buffer, room, outLength, 1, pins);
}

// Bytes of data alone, without header and working counter.
uint32_t data_length(const tagEcatCommand* command) {
  if (command == nullptr) return 0;
  if (command->kind == ECAT_COMMAND_KIND_CYCLIC) return command->u.cyclic.dataLength;
  return is_init_part(command) ? command->u.init.data.length : 0;
}

}  // namespace ravn::command

extern "C" {

// ---- record -------------------------------------------------------------------

RAVN_EXPORT tagEcatCommand* EcatCommandCreate(void) {
  // calloc leaves pointers, lengths and presence at zero, which the fill and destroy functions
  // rely on as the empty state. The creator holds the one reference.
  auto* command = static_cast<tagEcatCommand*>(calloc(1, sizeof(tagEcatCommand)));
  if (command == nullptr) return nullptr;
  command->refCount = 1;
  command->kind = ECAT_COMMAND_KIND_NONE;
  command->owner = ECAT_COMMAND_OWNER_MASTER;
  return command;
}

RAVN_EXPORT tagEcatCommand* EcatCommandCyclicCreate(void) {
  tagEcatCommand* command = EcatCommandCreate();
  if (command != nullptr) command->kind = ECAT_COMMAND_KIND_CYCLIC;
  return command;
}

RAVN_EXPORT void EcatCommandDestroy(tagEcatCommand* command) {
  if (command == nullptr) return;
  // refCount is not looked at, so a command that others have retained goes through release
  // instead. The kind picks the part whose buffers are freed.
  if (command->kind == ECAT_COMMAND_KIND_CYCLIC)
    cyclic_destroy(command->u.cyclic);
  else if (is_init_part(command))
    init_destroy(command->u.init);
  // A record of no kind holds no buffers, but the record itself goes too.
  free(command);
}

// ---- filling --------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatCommandInitSetParams(tagEcatCommand* command, const tagEcatDescInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  // A fresh record becomes an init command by its first fill; an acyclic one keeps its kind. A
  // cyclic command is refused, because its values are kept in another part of the record.
  if (command->kind == ECAT_COMMAND_KIND_NONE) command->kind = ECAT_COMMAND_KIND_INIT;
  if (!is_init_part(command)) return ECAT_E_INVALIDARG;
  tagEcatInitCommandPart& c = command->u.init;
  const uint32_t given = desc->Presence;
  // Read before presence is replaced: it tells whether the data from the last fill may be freed or
  // must only be forgotten.
  const bool wasBorrowed = (c.presence & ECAT_INITCMD_BORROWED_DATA) != 0;
  // Gathers the bits of what has really been stored. Fields that the descriptor does not give keep
  // their old value but lose their bit, so they no longer count.
  uint32_t kept = 0;

  if ((given & ECAT_INITCMD_TRANSITION) != 0) {
    // A longer list is cut at the array size. New entries start with error 0, and the cursor goes
    // back with them so that EcatCommandInitGetNextError reads the new list from its start.
    c.transitionCount = desc->TransitionCount < ECAT_COMMAND_MAX_TRANSITIONS
                            ? desc->TransitionCount
                            : static_cast<uint8_t>(ECAT_COMMAND_MAX_TRANSITIONS);
    for (uint8_t i = 0; i < c.transitionCount; ++i)
      c.transitions[i] = tagEcatCommandTransition{desc->Transitions[i].Transition, 0};
    c.errorCursor = 0;
    kept |= ECAT_INITCMD_TRANSITION;
  }
  if ((given & ECAT_INITCMD_BEFORESLAVE) != 0) {
    c.beforeSlave = desc->BeforeSlave;
    kept |= ECAT_INITCMD_BEFORESLAVE;
  }
  if ((given & ECAT_INITCMD_COMMENT) != 0) {
    free(c.comment);
    c.comment = duplicate(desc->Comment);
    if (c.comment != nullptr) kept |= ECAT_INITCMD_COMMENT;
  }
  if ((given & ECAT_INITCMD_REQUIRES) != 0) {
    c.requirement = desc->Requires;
    kept |= ECAT_INITCMD_REQUIRES;
  }
  if ((given & ECAT_INITCMD_CMD) != 0) {
    c.cmd = desc->Cmd;
    kept |= ECAT_INITCMD_CMD;
  }
  if ((given & ECAT_INITCMD_IDX) != 0) {
    c.idx = desc->Idx;
    kept |= ECAT_INITCMD_IDX;
  }
  if ((given & ECAT_INITCMD_ADDR) != 0) {
    c.address.logical = desc->Address.Addr;
    kept |= ECAT_INITCMD_ADDR;
  }
  if ((given & ECAT_INITCMD_ADP) != 0) {
    c.address.phys.adp = desc->Address.Phys.Adp;
    kept |= ECAT_INITCMD_ADP;
  }
  if ((given & ECAT_INITCMD_ADO) != 0) {
    c.address.phys.ado = desc->Address.Phys.Ado;
    kept |= ECAT_INITCMD_ADO;
  }
  if ((given & ECAT_INITCMD_BORROWED_DATA) != 0) {
    // The caller's buffer, used in place and never freed here.
    buffer_free(c.data, !wasBorrowed);
    // The buffer has to stay valid until the command is filled again or destroyed.
    c.data.data = desc->Data;
    c.data.length = desc->DataLength;
    c.data.capacity = desc->DataLength;
    kept |= ECAT_INITCMD_BORROWED_DATA | (given & (ECAT_INITCMD_DATA | ECAT_INITCMD_DATALENGTH));
  } else if ((given & ECAT_INITCMD_DATA) != 0) {
    // A failed copy leaves the data bit out while the call still returns ECAT_S_OK.
    // EcatCommandInitVerifyParams then returns 0, and that is where a caller can notice it.
    if (buffer_set(c.data, desc->Data, desc->DataLength, !wasBorrowed)) kept |= ECAT_INITCMD_DATA;
  } else if ((given & ECAT_INITCMD_DATALENGTH) != 0) {
    if (buffer_grow(c.data, desc->DataLength, !wasBorrowed)) kept |= ECAT_INITCMD_DATALENGTH;
  } else if (wasBorrowed) {
    // The borrowed bit disappears from presence below. Were the pointer kept, init_destroy would
    // take the caller's buffer for its own and free it.
    c.data = tagEcatCommandBuffer{};
  }
  kept |= given & ECAT_INITCMD_LENGTH_ONLY;
  if ((given & ECAT_INITCMD_VALIDATE_DATA) != 0 &&
      buffer_set(c.validateData, desc->ValidateData, desc->ValidateDataLength, true))
    kept |= ECAT_INITCMD_VALIDATE_DATA;
  if ((given & ECAT_INITCMD_VALIDATE_MASK) != 0 &&
      buffer_set(c.validateMask, desc->ValidateDataMask, desc->ValidateDataMaskLength, true))
    kept |= ECAT_INITCMD_VALIDATE_MASK;
  if ((given & ECAT_INITCMD_VALIDATE_TIMEOUT) != 0) {
    c.validateTimeoutMs = desc->ValidateTimeout;
    kept |= ECAT_INITCMD_VALIDATE_TIMEOUT;
  }
  if ((given & ECAT_INITCMD_CNT) != 0) {
    c.cnt = desc->Cnt;
    kept |= ECAT_INITCMD_CNT;
  }
  if ((given & ECAT_INITCMD_RETRIES) != 0) {
    c.retries = desc->Retries;
    kept |= ECAT_INITCMD_RETRIES;
  }
  c.presence = kept;
  // The cached header still has the old command, address and length; the next build writes it
  // anew.
  command->headerCached = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCommandInitCopyParams(tagEcatCommand* command, const tagEcatCommand* source) {
  if (command == nullptr || source == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!is_init_part(source)) return ECAT_E_INVALIDARG;
  const tagEcatInitCommandPart& s = source->u.init;
  // The source's fields seen as a descriptor: one fill path for both.
  tagEcatDescInitCmd desc{};
  desc.TransitionCount = s.transitionCount;
  // The transitions are copied without their recorded errors, which start at 0 in the copy.
  for (uint8_t i = 0; i < s.transitionCount && i < ECAT_COMMAND_MAX_TRANSITIONS; ++i)
    desc.Transitions[i].Transition = s.transitions[i].transition;
  desc.BeforeSlave = s.beforeSlave;
  desc.Comment = s.comment;
  desc.Requires = s.requirement;
  desc.Cmd = s.cmd;
  desc.Idx = s.idx;
  desc.Address.Addr = s.address.logical;
  // The borrowed bit travels with presence: data that the source borrows is borrowed by the copy
  // too, from the same buffer, while data of its own is duplicated.
  desc.Data = s.data.data;
  desc.DataLength = s.data.length;
  desc.ValidateData = s.validateData.data;
  desc.ValidateDataLength = static_cast<uint16_t>(s.validateData.length);
  desc.ValidateDataMask = s.validateMask.data;
  desc.ValidateDataMaskLength = static_cast<uint16_t>(s.validateMask.length);
  desc.ValidateTimeout = s.validateTimeoutMs;
  desc.Retries = s.retries;
  // The expected working counter is not taken over from the source. The target's own value and its
  // presence bit are saved here and put back after the fill, which replaces the whole presence
  // word.
  desc.Presence = s.presence & ~ECAT_INITCMD_CNT;
  const uint16_t cnt = command->u.init.cnt;
  const uint32_t cntKept = is_init_part(command) ? command->u.init.presence & ECAT_INITCMD_CNT : 0;
  const EcatResult result = EcatCommandInitSetParams(command, &desc);
  if (result == ECAT_S_OK) {
    command->u.init.cnt = cnt;
    command->u.init.presence |= cntKept;
  }
  return result;
}

RAVN_EXPORT EcatResult EcatCommandCyclicSetParams(tagEcatCommand* command, const tagEcatDescCyclicCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  // A record of no kind is not turned into a cyclic one here, unlike in the init fill; it needs
  // the kind already, as EcatCommandCyclicCreate gives it.
  if (command->kind != ECAT_COMMAND_KIND_CYCLIC) return ECAT_E_INVALIDARG;
  tagEcatCyclicCommandPart& c = command->u.cyclic;
  const uint32_t given = desc->Presence;
  // Frees the slots and the comment of the earlier fill, so the descriptor must not point at
  // buffers of this same command.
  cyclic_destroy(c);
  uint32_t kept = 0;

  if ((given & ECAT_CYCCMD_STATE) != 0) {
    c.stateCount = static_cast<uint8_t>(desc->StateCount < ECAT_COMMAND_MAX_STATES ? desc->StateCount
                                                                                   : ECAT_COMMAND_MAX_STATES);
    c.stateMask = 0;
    for (uint8_t i = 0; i < c.stateCount; ++i) {
      c.states[i] = desc->States[i];
      // The low four bits hold the state: 2, 4 and 8 for pre-operational, safe-operational and
      // operational give the mask 0x0E, which EcatCommandCyclicIsOwnerOnline compares with the
      // states of the slaves.
      c.stateMask = static_cast<uint8_t>(c.stateMask | (desc->States[i] & 0x0Fu));
    }
    kept |= ECAT_CYCCMD_STATE;
  }
  if ((given & ECAT_CYCCMD_COMMENT) != 0) {
    c.comment = duplicate(desc->Comment);
    if (c.comment != nullptr) kept |= ECAT_CYCCMD_COMMENT;
  }
  if ((given & ECAT_CYCCMD_CMD) != 0) {
    c.cmd = desc->Cmd;
    kept |= ECAT_CYCCMD_CMD;
  }
  if ((given & ECAT_CYCCMD_ADDR) != 0) {
    c.address.logical = desc->Address.Addr;
    kept |= ECAT_CYCCMD_ADDR;
  }
  if ((given & ECAT_CYCCMD_ADP) != 0) {
    c.address.phys.adp = desc->Address.Phys.Adp;
    kept |= ECAT_CYCCMD_ADP;
  }
  if ((given & ECAT_CYCCMD_ADO) != 0) {
    c.address.phys.ado = desc->Address.Phys.Ado;
    kept |= ECAT_CYCCMD_ADO;
  }
  if ((given & ECAT_CYCCMD_DATALENGTH) != 0) {
    c.dataLength = desc->DataLength;
    kept |= ECAT_CYCCMD_DATALENGTH;
  }
  if ((given & ECAT_CYCCMD_CNT) != 0) {
    c.cnt = desc->Cnt;
    kept |= ECAT_CYCCMD_CNT;
  }
  if ((given & ECAT_CYCCMD_MAXERRORS) != 0) {
    c.maxErrors = desc->MaxErrors;
    kept |= ECAT_CYCCMD_MAXERRORS;
  }
  if ((given & ECAT_CYCCMD_INPUTOFFS) != 0) {
    c.inputOffset = desc->InputOffs;
    kept |= ECAT_CYCCMD_INPUTOFFS;
  }
  if ((given & ECAT_CYCCMD_OUTPUTOFFS) != 0) {
    c.outputOffset = desc->OutputOffs;
    kept |= ECAT_CYCCMD_OUTPUTOFFS;
  }
  kept |= fill_defaults(desc->InputDefaultData, desc->InputDefaultDataLength,
                        (given & ECAT_CYCCMD_INPUT_DEFAULT) != 0, desc->InputDefaultDataMask,
                        desc->InputDefaultDataMaskLength, (given & ECAT_CYCCMD_INPUT_MASK) != 0, c.inputDefault,
                        c.inputInline[0], c.inputMask, c.inputInline[1], c.inputDefaultLength,
                        ECAT_CYCCMD_INPUT_DEFAULT, ECAT_CYCCMD_INPUT_MASK);
  // A mask needs a third slot of the same length for the masked input. If that cannot be had, the
  // mask is given back and its bit removed, so a set bit means that both slots exist.
  if ((kept & ECAT_CYCCMD_INPUT_MASK) != 0 &&
      cyclic_slot_take(c.inputMasked, c.inputInline[2], c.inputDefaultLength) == nullptr) {
    cyclic_slot_free(c.inputMask, c.inputInline[1]);
    kept &= ~ECAT_CYCCMD_INPUT_MASK;
  }
  kept |= fill_defaults(desc->OutputDefaultData, desc->OutputDefaultDataLength,
                        (given & ECAT_CYCCMD_OUTPUT_DEFAULT) != 0, desc->OutputDefaultDataMask,
                        desc->OutputDefaultDataMaskLength, (given & ECAT_CYCCMD_OUTPUT_MASK) != 0, c.outputDefault,
                        c.outputInline[0], c.outputMask, c.outputInline[1], c.outputDefaultLength,
                        ECAT_CYCCMD_OUTPUT_DEFAULT, ECAT_CYCCMD_OUTPUT_MASK);
  if ((given & ECAT_CYCCMD_OWNERS) != 0 && desc->OwnerPhysAddrs != nullptr) {
    // The array is not copied, so it must stay valid for as long as the command refers to it.
    c.owners = desc->OwnerPhysAddrs;
    c.ownerCount = desc->OwnerPhysAddrCount;
    kept |= ECAT_CYCCMD_OWNERS;
  }
  c.presence = kept;
  command->headerCached = 0;
  return ECAT_S_OK;
}

// ---- completeness and ownership ---------------------------------------------------

RAVN_EXPORT uint8_t EcatCommandInitVerifyParams(const tagEcatCommand* command) {
  if (command == nullptr || !is_init_part(command)) return 0;
  const uint32_t p = command->u.init.presence;
  // Either a logical address or both halves of a physical one will do; adp without ado is
  // incomplete.
  const bool address = (p & ECAT_INITCMD_ADDR) != 0 || (p & (ECAT_INITCMD_ADP | ECAT_INITCMD_ADO)) ==
                                                           (ECAT_INITCMD_ADP | ECAT_INITCMD_ADO);
  return (p & ECAT_INITCMD_CMD) != 0 && address && (p & ECAT_INITCMD_TRANSITION) != 0 &&
                 command->u.init.transitionCount > 0 && (p & (ECAT_INITCMD_DATA | ECAT_INITCMD_DATALENGTH)) != 0
             ? 1
             : 0;
}

RAVN_EXPORT uint8_t EcatCommandCyclicVerifyParams(tagEcatCommand* command) {
  if (command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) return 0;
  tagEcatCyclicCommandPart& c = command->u.cyclic;
  // This check also writes: a missing limit gets the default value, while its presence bit stays
  // clear.
  if ((c.presence & ECAT_CYCCMD_MAXERRORS) == 0) c.maxErrors = ECAT_COMMAND_DEFAULT_MAX_ERRORS;
  const uint32_t p = c.presence;
  const bool address = (p & ECAT_CYCCMD_ADDR) != 0 ||
                       (p & (ECAT_CYCCMD_ADP | ECAT_CYCCMD_ADO)) == (ECAT_CYCCMD_ADP | ECAT_CYCCMD_ADO);
  return (p & ECAT_CYCCMD_STATE) != 0 && c.stateCount > 0 && (p & ECAT_CYCCMD_CMD) != 0 && address &&
                 (p & ECAT_CYCCMD_DATALENGTH) != 0
             ? 1
             : 0;
}

RAVN_EXPORT uint8_t EcatCommandInitIsAvaliableTransition(const tagEcatCommand* command, uint32_t transition) {
  return find_transition(const_cast<tagEcatCommand*>(command), transition) != nullptr ? 1 : 0;
}

RAVN_EXPORT uint8_t EcatCommandCyclicIsOwnerOnline(const tagEcatCommand* command, uint16_t slaveCount,
                                                    tagEcatSlave* const* slaves) {
  if (command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) return 0;
  const tagEcatCyclicCommandPart& c = command->u.cyclic;
  // A command without owners counts as online, so it is not held back. With owners, an empty slave
  // list gives 0.
  if ((c.presence & ECAT_CYCCMD_OWNERS) == 0 || c.owners == nullptr) return 1;
  if (slaveCount == 0 || slaves == nullptr) return 0;
  for (uint16_t s = 0; s < slaveCount; ++s) {
    tagEcatSlave* slave = slaves[s];
    // The worker writes the state while the cycle prepares its frames.
    if (slave == nullptr ||
        (std::atomic_ref<uint8_t>(slave->alState).load(std::memory_order_acquire) & c.stateMask & 0x0Fu) == 0)
      continue;
    // One owner whose AL state is in the command's stateMask is enough; the other owners need not
    // be present.
    for (uint16_t o = 0; o < c.ownerCount; ++o)
      if (c.owners[o] == slave->stationAddress) return 1;
  }
  return 0;
}

// ---- datagrams ------------------------------------------------------------------

RAVN_EXPORT uint8_t EcatCommandBuildEthercatTelegram(tagEcatCommand* command, tagEcatMaster* master,
                                                     uint8_t frameIndex, uint8_t* buffer, uint32_t room,
                                                     uint32_t* outLength, uint8_t last) {
  return ravn::command::build(command, master, frameIndex, true, buffer, room, outLength, last);
}

RAVN_EXPORT uint8_t EcatCommandInitBuildEthercatTelegram(tagEcatCommand* command, tagEcatMaster* /*master*/,
                                                         uint8_t frameIndex, uint8_t* buffer, uint32_t room,
                                                         uint32_t* outLength, uint8_t last) {
  // An acyclic command is accepted too, since it uses the same part, and its own index is allowed.
  if (command == nullptr || buffer == nullptr || !is_init_part(command)) return 0;
  return build_init(command, frameIndex, true, buffer, room, outLength, last);
}

RAVN_EXPORT uint8_t EcatCommandCyclicBuildEthercatTelegram(tagEcatCommand* command, tagEcatMaster* master,
                                                           uint8_t frameIndex, uint8_t* buffer, uint32_t room,
                                                           uint32_t* outLength, uint8_t last) {
  if (command == nullptr || buffer == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) return 0;
  ravn::pi::FramePinScope pins;
  return build_cyclic(command, master, frameIndex, buffer, room, outLength, last, pins);
}

// ---- answers --------------------------------------------------------------------

// The kind-specific checks, called directly by the dispatcher: the exported
// entry points are interposable, so calls through them are never inlined.
static EcatResult validate_init(tagEcatCommand* command, const uint8_t* header, const uint8_t* data,
                                uint16_t dataLength, uint16_t wkc);
static EcatResult validate_acyclic(tagEcatCommand* command, const uint8_t* header, const uint8_t* data,
                                   uint16_t dataLength, uint16_t wkc);
static EcatResult validate_cyclic(tagEcatCommand* command, const uint8_t* header, const uint8_t* data,
                                  uint16_t dataLength, uint16_t wkc);

RAVN_EXPORT EcatResult EcatCommandValidateEthercatTelegram(tagEcatCommand* command, const uint8_t* header,
                                                           const uint8_t* data, uint16_t dataLength, uint16_t wkc) {
  // A null command and a record of no kind give the same result, since build_one builds neither.
  if (command == nullptr) return ECAT_E_INVALID_COMMAND_TYPE;
  switch (command->kind) {
    case ECAT_COMMAND_KIND_INIT:
      return validate_init(command, header, data, dataLength, wkc);
    case ECAT_COMMAND_KIND_CYCLIC:
      return validate_cyclic(command, header, data, dataLength, wkc);
    case ECAT_COMMAND_KIND_ACYCLIC:
      return validate_acyclic(command, header, data, dataLength, wkc);
    default:
      return ECAT_E_INVALID_COMMAND_TYPE;
  }
}

static EcatResult validate_init(tagEcatCommand* command, const uint8_t* header, const uint8_t* data,
                                uint16_t dataLength, uint16_t wkc) {
  if (command == nullptr || header == nullptr || !is_init_part(command)) return ECAT_E_INVALID_COMMAND_TYPE;
  const tagEcatInitCommandPart& c = command->u.init;
  if (header[ECAT_DATAGRAM_CMD_OFFSET] != c.cmd) {
    EcatCommandSetError(command, kSeverityError, kCodeParse,
                        "Process frame error: invalid received command type(value is %d) for init command (Cmd: "
                        "%d, %s).",
                        header[ECAT_DATAGRAM_CMD_OFFSET], c.cmd, comment_or_empty(command));
    return ECAT_E_INVALID_COMMAND_TYPE;
  }
  // A count of 0 means that no slave processed the datagram, which fails an init command even if
  // no count is expected. With an expected count of 2, an answer of 1 fails as well. The acyclic
  // check lets 0 pass when no count is given.
  if (wkc == 0 || ((c.presence & ECAT_INITCMD_CNT) != 0 && wkc != c.cnt)) {
    EcatCommandSetError(command, kSeverityError, kCodeWkc,
                        "Process frame error: invalid working counter for init command (Cmd: %d, Addr: 0x%08X, %s) "
                        "(received value is #%d).",
                        c.cmd, init_address(c), comment_or_empty(command), wkc);
    return ECAT_E_INVALID_WKC;
  }
  return validate_data(command, data, dataLength,
                       "Process frame error: invalid data size for init command (Cmd: %d, Addr: 0x%08X, %s).",
                       "Process frame error: invalid byte at position #%d (received value is 0x%02X) for init "
                       "command (Cmd: %d, Addr: 0x%08X, %s).");
}

static EcatResult validate_acyclic(tagEcatCommand* command, const uint8_t* header, const uint8_t* data,
                                   uint16_t dataLength, uint16_t wkc) {
  if (command == nullptr || header == nullptr || !is_init_part(command)) return ECAT_E_INVALID_COMMAND_TYPE;
  tagEcatInitCommandPart& c = command->u.init;
  // Stored before the checks, so the count can be read even if the answer is refused.
  c.receivedWkc = wkc;
  if (header[ECAT_DATAGRAM_CMD_OFFSET] != c.cmd) {
    EcatCommandSetError(command, kSeverityError, kCodeParse,
                        "Process frame error: invalid received command type(value is %d) for acyclic command (Cmd: "
                        "%d, %s).",
                        header[ECAT_DATAGRAM_CMD_OFFSET], c.cmd, comment_or_empty(command));
    return ECAT_E_INVALID_COMMAND_TYPE;
  }
  if ((c.presence & ECAT_INITCMD_CNT) != 0 && wkc != c.cnt) {
    // The word is split for the message: its low half is adp, its high half ado. 0x09100001 prints
    // as Addr 1 and Phy.Addr 0x00000910.
    const uint32_t address = init_address(c);
    EcatCommandSetError(command, kSeverityError, kCodeWkc,
                        "Process frame error: invalid working counter for acyclic command (Addr: %d, Cmd: %d, "
                        "Phy.Addr: 0x%08X, %s) (received value is #%d).",
                        static_cast<int>(address & 0xFFFFu), c.cmd, address >> 16, comment_or_empty(command), wkc);
    return ECAT_E_INVALID_WKC;
  }
  return validate_data(command, data, dataLength,
                       "Process frame error: invalid data size for acyclic command (Cmd: %d, Addr: 0x%08X, %s).",
                       "Process frame error: invalid byte at position #%d (received value is 0x%02X) for acyclic "
                       "command (Cmd: %d, Addr: 0x%08X, %s).");
}

static EcatResult validate_cyclic(tagEcatCommand* command, const uint8_t* header, const uint8_t* /*data*/,
                                  uint16_t dataLength, uint16_t wkc) {
  if (command == nullptr || header == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC)
    return ECAT_E_INVALID_COMMAND_TYPE;
  const tagEcatCyclicCommandPart& c = command->u.cyclic;
  if (header[ECAT_DATAGRAM_CMD_OFFSET] != c.cmd) {
    EcatCommandSetError(command, kSeverityError, kCodeParse,
                        "Process frame error: invalid received command type(value is %d) for cyclic command (Cmd: "
                        "%d, %s).",
                        header[ECAT_DATAGRAM_CMD_OFFSET], c.cmd, comment_or_empty(command));
    return ECAT_E_INVALID_COMMAND_TYPE;
  }
  if ((c.presence & ECAT_CYCCMD_CNT) != 0 && wkc != c.cnt) {
    // The cycle reads the count from its own thread. A run of wrong answers
    // is one fault: only its first answer is recorded (and counted).
    const uint16_t before = std::atomic_ref<uint16_t>(command->wkcErrorCount).fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the count before this answer, so 0 marks the first of a run. The later
    // ones still return the error, but without a new record.
    if (before == 0)
      EcatCommandSetError(command, kSeverityError, kCodeWkc,
                          "Process frame error: invalid working counter for cyclic command # (Cmd: %d, Addr: "
                          "0x%08X, %s) (received value is #%d).",
                          c.cmd, cyclic_address(c), comment_or_empty(command), wkc);
    return ECAT_E_INVALID_WKC;
  }
  // The content of cyclic data is not checked, only its length. This comes last, so an answer with
  // a wrong working counter is reported as that.
  if (dataLength != c.dataLength) {
    EcatCommandSetError(command, kSeverityError, kCodeParse,
                        "Process frame error: validate data error: invalid data size cyclic command # (Cmd: %d, "
                        "Addr: 0x%08X, %s).",
                        c.cmd, cyclic_address(c), comment_or_empty(command));
    return ECAT_E_FRAME_CMD_LENGTH;
  }
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCommandInitValidateEthercatTelegram(tagEcatCommand* command, const uint8_t* header,
                                                               const uint8_t* data, uint16_t dataLength, uint16_t wkc) {
  return validate_init(command, header, data, dataLength, wkc);
}

RAVN_EXPORT EcatResult EcatCommandAcyclicValidateEthercatTelegram(tagEcatCommand* command, const uint8_t* header,
                                                                  const uint8_t* data, uint16_t dataLength,
                                                                  uint16_t wkc) {
  return validate_acyclic(command, header, data, dataLength, wkc);
}

RAVN_EXPORT EcatResult EcatCommandCyclicValidateEthercatTelegram(tagEcatCommand* command, const uint8_t* header,
                                                                 const uint8_t* data, uint16_t dataLength,
                                                                 uint16_t wkc) {
  return validate_cyclic(command, header, data, dataLength, wkc);
}

// ---- messages ---------------------------------------------------------------------

RAVN_EXPORT const char* EcatCommandGetComment(const tagEcatCommand* command) {
  // The text belongs to the record and is valid until the command is filled again or destroyed.
  // Null means there is no comment, which is why the messages go through comment_or_empty.
  if (command == nullptr) return nullptr;
  if (command->kind == ECAT_COMMAND_KIND_CYCLIC) return command->u.cyclic.comment;
  return is_init_part(command) ? command->u.init.comment : nullptr;
}

RAVN_EXPORT uint32_t EcatCommandSetError(tagEcatCommand* command, uint16_t severity, uint16_t code,
                                         const char* format, ...) {
  // Returns 0 without doing anything when the command has no error record attached, so the checks
  // need not test for one. The arguments must match the conversions in format.
  if (command == nullptr || command->error == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t result = EcatErrorSetError(command->error, severity, ECAT_TRACE_LOCATION_COMMAND, code, format, args);
  va_end(args);
  return result;
}

// ---- per-transition errors ----------------------------------------------------------

RAVN_EXPORT EcatResult EcatCommandInitSetError(tagEcatCommand* command, uint32_t transition, uint16_t error) {
  // Storing 0 takes a recorded error back, since EcatCommandInitGetNextError skips zeros.
  tagEcatCommandTransition* entry = find_transition(command, transition);
  if (entry == nullptr) return ECAT_E_FAIL;
  // The worker records it while the API reads the failed command.
  std::atomic_ref<uint16_t>(entry->error).store(error);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCommandInitGetNextError(tagEcatCommand* command, uint32_t* transition, uint16_t* error) {
  if (command == nullptr || !is_init_part(command)) return ECAT_E_FAIL;
  tagEcatInitCommandPart& c = command->u.init;
  const uint8_t count = c.transitionCount < ECAT_COMMAND_MAX_TRANSITIONS ? c.transitionCount
                                                                        : ECAT_COMMAND_MAX_TRANSITIONS;
  // Each call goes on behind the entry it returned last and skips entries without an error. With
  // errors 0, 5, 0, 7 the first call gives 5, the second 7 and the third ECAT_E_FAIL, which marks
  // the end. The output pointers may be null.
  while (c.errorCursor < count) {
    const tagEcatCommandTransition& entry = c.transitions[c.errorCursor++];
    const uint16_t recorded = std::atomic_ref<uint16_t>(const_cast<uint16_t&>(entry.error)).load();
    if (recorded == 0) continue;
    if (transition != nullptr) *transition = entry.transition;
    if (error != nullptr) *error = recorded;
    return ECAT_S_OK;
  }
  return ECAT_E_FAIL;
}

RAVN_EXPORT EcatResult EcatCommandInitResetError(tagEcatCommand* command) {
  // Only moves the cursor back; the recorded errors stay and can be read again.
  if (command != nullptr && is_init_part(command)) command->u.init.errorCursor = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatCommandInitCleanupErrors(tagEcatCommand* command) {
  if (command == nullptr || !is_init_part(command)) return ECAT_S_OK;
  // Clears the codes of the whole array, also beyond transitionCount, and leaves the cursor where
  // it is.
  for (tagEcatCommandTransition& entry : command->u.init.transitions) std::atomic_ref<uint16_t>(entry.error).store(0);
  return ECAT_S_OK;
}

}  // extern "C"
