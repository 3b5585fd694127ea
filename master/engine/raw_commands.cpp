// Raw datagrams of the application: handles with a request and an optional
// answer, sent in groups (one frame per group) as temporary acyclic commands.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/command_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/frame.h"
#include "ravn/master/master.h"
#include "ravn/master/master_cycle.h"

// Lets an application build raw datagrams in heap-allocated handles, send them and read back what
// returned. Creation fills the request header and zeroes the data, and the set and get calls then
// reach one item of the request or answer through a selector. Sending builds a short-lived command
// from each handle, sends a group, and copies the results into the handles that keep answers
// before the commands are released. The handles themselves survive a send, so they can be changed
// and sent again until the caller destroys them.
struct tagEcatRawCommand {
  // Fixed at creation and the size of both data buffers. Writing new header bytes through the
  // setter does not change it.
  uint16_t length;
  uint8_t requestHeader[ECAT_DATAGRAM_HEADER_SIZE];
  uint8_t* requestData; /* zeroed, `length` bytes */
  uint16_t requestWkc;
  uint8_t answerHeader[ECAT_DATAGRAM_HEADER_SIZE];
  uint8_t* answerData; /* only with ECAT_RAW_FLAG_KEEP_ANSWER */
  uint16_t answerWkc;
  uint32_t flags;
  // Set once the application writes the request counter, so that an expected count of 0 differs
  // from no expectation at all.
  uint8_t wkcSet;
};

namespace {

constexpr EcatResult kTooSmall = 0x8027;

struct Item {
  uint8_t* bytes;
  uint32_t size;
};

// The part and item a selector names; size 0 when the selector is invalid.
Item select(tagEcatRawCommand* h, uint32_t selector) {
  const bool request = (selector & ECAT_RAW_PART_REQUEST) != 0;
  const bool answer = (selector & ECAT_RAW_PART_ANSWER) != 0;
  // Exactly one part must be named; none or both make the two values equal.
  if (request == answer) return {nullptr, 0};
  // When several item bits are set, the header wins over the data and the data over the counter.
  if (selector & ECAT_RAW_ITEM_HEADER) return {request ? h->requestHeader : h->answerHeader, ECAT_DATAGRAM_HEADER_SIZE};
  // For an answer that is not kept the pointer is null although the size is `length`, so callers
  // must check the pointer as well as the size.
  if (selector & ECAT_RAW_ITEM_DATA) return {request ? h->requestData : h->answerData, h->length};
  if (selector & ECAT_RAW_ITEM_WKC)
    return {reinterpret_cast<uint8_t*>(request ? &h->requestWkc : &h->answerWkc), sizeof(uint16_t)};
  return {nullptr, 0};
}

// Needed besides select, because a valid data selector on a handle of length 0 also yields size 0
// and must not count as an error.
bool valid_selector(uint32_t selector) {
  const bool request = (selector & ECAT_RAW_PART_REQUEST) != 0;
  const bool answer = (selector & ECAT_RAW_PART_ANSWER) != 0;
  return request != answer && (selector & (ECAT_RAW_ITEM_HEADER | ECAT_RAW_ITEM_DATA | ECAT_RAW_ITEM_WKC)) != 0;
}

// Reads the command from header byte 0 and the address from byte 2 onwards, so changes made
// through the setter take effect on the next send. The caller owns the returned command; null
// stands for any failure on the way.
tagEcatCommand* temporary_command(const tagEcatRawCommand* h) {
  tagEcatCommand* command = EcatCommandCreate();
  if (command == nullptr) return nullptr;
  command->kind = ECAT_COMMAND_KIND_ACYCLIC;
  tagEcatDescInitCmd desc{};
  desc.Cmd = h->requestHeader[0];
  std::memcpy(&desc.Address.Addr, h->requestHeader + 2, sizeof desc.Address.Addr);
  desc.Data = h->requestData;
  desc.DataLength = h->length;
  // The count is always filled in, but it is marked as present only when wkcSet is set.
  desc.Cnt = h->requestWkc;
  desc.Presence = ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADDR | ECAT_DESC_INITCMD_DATALENGTH |
                  (h->length != 0 ? ECAT_DESC_INITCMD_DATA : 0u) | (h->wkcSet ? ECAT_DESC_INITCMD_CNT : 0u);
  // Success without a data buffer is treated as a failure too, since the datagram needs its
  // payload.
  if (EcatCommandInitSetParams(command, &desc) != ECAT_S_OK ||
      (h->length != 0 && (command->u.init.presence & ECAT_INITCMD_DATA) == 0)) {
    EcatCommandDestroy(command);
    return nullptr;
  }
  return command;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult EcatMasterCommandCreateCommand(uint32_t address, uint8_t cmd, uint16_t length, uint32_t flags,
                                                      tagEcatRawCommand** handle) {
  if (handle == nullptr) return ECAT_E_INVALIDPOINTER;
  *handle = nullptr;
  // Zeroed memory leaves both data pointers null, so the destroy function can also be used on a
  // half-built handle.
  auto* h = static_cast<tagEcatRawCommand*>(std::calloc(1, sizeof(tagEcatRawCommand)));
  if (h == nullptr) return ECAT_E_OUTOFMEMORY;
  h->length = length;
  h->flags = flags;
  if (length != 0) {
    h->requestData = static_cast<uint8_t*>(std::calloc(1, length));
    if (flags & ECAT_RAW_FLAG_KEEP_ANSWER) h->answerData = static_cast<uint8_t*>(std::calloc(1, length));
    if (h->requestData == nullptr || ((flags & ECAT_RAW_FLAG_KEEP_ANSWER) && h->answerData == nullptr)) {
      // Frees whichever of the two buffers was obtained, together with the handle.
      EcatMasterCommandDestroyCommand(h);
      return ECAT_E_OUTOFMEMORY;
    }
  }
  // Flag 4 marks the frame's last datagram; bit 15 of the length word says
  // that another datagram follows, so it is the flag's opposite.
  const uint16_t word = static_cast<uint16_t>((length & ECAT_DATAGRAM_LENGTH_MASK) |
                                              ((flags & ECAT_RAW_FLAG_LAST) ? 0u : ECAT_DATAGRAM_MORE_FOLLOWS));
  h->requestHeader[0] = cmd;
  h->requestHeader[1] = 0;
  std::memcpy(h->requestHeader + 2, &address, 4);
  // Low byte first: a length of 10 without the last flag gives the word 0x800A, stored as 0x0A,
  // 0x80. With the flag, the second byte is 0.
  h->requestHeader[6] = static_cast<uint8_t>(word);
  h->requestHeader[7] = static_cast<uint8_t>(word >> 8);
  *handle = h;
  return ECAT_S_OK;
}

// Accepts null. The buffers are freed first, because their pointers are stored in the handle.
RAVN_EXPORT EcatResult EcatMasterCommandDestroyCommand(tagEcatRawCommand* handle) {
  if (handle != nullptr) {
    std::free(handle->requestData);
    std::free(handle->answerData);
    std::free(handle);
  }
  return ECAT_S_OK;
}

// Writes from the start of the chosen item. A source shorter than the item is allowed and leaves
// the remaining bytes as they were.
RAVN_EXPORT EcatResult EcatMasterCommandSetCommandData(tagEcatRawCommand* handle, const void* source,
                                                       uint32_t length, uint32_t selector) {
  if (handle == nullptr || source == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!valid_selector(selector) || length == 0) return ECAT_E_INVALIDARG;
  const Item item = select(handle, selector);
  if (length > item.size) return kTooSmall;
  if (item.bytes == nullptr) return ECAT_E_INVALIDARG;  // an answer that is not kept
  std::memcpy(item.bytes, source, length);
  // Repeats the precedence of select: only a selector that really reached the request counter
  // marks it as set. With the header bit also given, the header was written instead.
  if ((selector & ECAT_RAW_PART_REQUEST) && (selector & ECAT_RAW_ITEM_WKC) && !(selector & ECAT_RAW_ITEM_HEADER) &&
      !(selector & ECAT_RAW_ITEM_DATA))
    handle->wkcSet = 1;
  return ECAT_S_OK;
}

// `length` carries the capacity in and the item's size out. With 16 bytes of data and a capacity
// of 4, the caller gets kTooSmall and 16, and can call again with a larger buffer.
RAVN_EXPORT EcatResult EcatMasterCommandGetCommandData(tagEcatRawCommand* handle, void* destination,
                                                       uint32_t* length, uint32_t selector) {
  if (handle == nullptr || destination == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!valid_selector(selector)) return ECAT_E_INVALIDARG;
  const Item item = select(handle, selector);
  if (item.size == 0) {
    *length = 0;
    return ECAT_S_OK;
  }
  if (*length < item.size) {
    *length = item.size;
    return kTooSmall;
  }
  // Reached for the data of an answer that is not kept.
  if (item.bytes == nullptr) return ECAT_E_INVALIDARG;
  std::memcpy(destination, item.bytes, item.size);
  *length = item.size;
  return ECAT_S_OK;
}

// Stops at `count` or at the first null handle, whichever comes first. A failing group ends the
// loop, but the groups before it have already been sent.
RAVN_EXPORT EcatResult EcatMasterCommandSendCommands(tagEcatMaster* master, tagEcatRawCommand** handles,
                                                     uint32_t count) {
  if (handles == nullptr) return ECAT_E_INVALIDPOINTER;
  std::vector<tagEcatCommand*> temporaries;
  uint32_t i = 0;
  EcatResult result = ECAT_S_OK;
  while (i < count && handles[i] != nullptr && !ECAT_FAILED(result)) {
    const uint32_t first = i;
    // A group runs up to and including the first handle with the last flag. Three handles of which
    // only the second has it form the groups 0 to 1 and 2. At least one handle is taken on each
    // pass, so the outer loop always advances.
    while (i < count && handles[i] != nullptr) {
      const bool last = (handles[i]->flags & ECAT_RAW_FLAG_LAST) != 0;
      ++i;
      if (last) break;
    }
    for (uint32_t k = first; k < i; ++k) {
      tagEcatCommand* command = temporary_command(handles[k]);
      // One missing command cancels the whole group; those already built are released at the end
      // of the pass.
      if (command == nullptr) {
        result = ECAT_E_OUTOFMEMORY;
        break;
      }
      temporaries.push_back(command);
    }
    if (!ECAT_FAILED(result)) {
      uint16_t wkc = 0;
      result = EcatMasterSendFrame(master, temporaries.data(), static_cast<uint16_t>(temporaries.size()),
                                   ECAT_SEND_PRIORITY_USER, 1, 0, &wkc);
    }
    if (!ECAT_FAILED(result)) {
      // Each handle by its own flag: only a handle with flag 2 has an answer buffer.
      for (uint32_t k = first; k < i; ++k) {
        tagEcatRawCommand* h = handles[k];
        if ((h->flags & ECAT_RAW_FLAG_KEEP_ANSWER) == 0) continue;
        // The temporaries hold this group only, in handle order, hence the index relative to
        // `first`.
        const tagEcatCommand* command = temporaries[k - first];
        if (h->answerData != nullptr) {
          // Clearing first keeps bytes of an earlier send from showing: if 6 of 8 bytes come back,
          // the last two read as zero.
          std::memset(h->answerData, 0, h->length);
          const tagEcatCommandBuffer& data = command->u.init.data;
          std::memcpy(h->answerData, data.data, data.length < h->length ? data.length : h->length);
        }
        h->answerWkc = command->u.init.receivedWkc;
        // Filled from the request header, not from the returned frame.
        std::memcpy(h->answerHeader, h->requestHeader, sizeof h->answerHeader);
      }
    }
    // Runs after success and failure alike, and only after the answers are copied, because they
    // live in these commands. Emptying the list lets the next group start again at index 0.
    for (tagEcatCommand* command : temporaries) ravn::command::release(command);
    temporaries.clear();
  }
  return result;
}

}  // extern "C"
