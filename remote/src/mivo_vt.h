// The protocol table behind every MIVO_ handle, and the one list of its
// operations that drives the table's layout, the API layer's checks and
// dispatch, and the dispatch test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ravn/mivo.h"

// Expands a parenthesised parameter or argument list after the handle.
#define MIVO_AFTER_HANDLE(...) __VA_OPT__(, ) __VA_ARGS__

// X(slot, Name, (parameters after h), (arguments after h), check, form)
//   check: what must hold after h is known non-null, else MIVO_E_INVALID_ARG
//   form:  PLAIN dispatchers are generated from the row; OWN ones (fall-backs,
//          the masked write, Close) are written by hand in mivo.cpp.
#define MIVO_OPERATIONS(X)                                                                          \
  X(3, Close, (), (), true, OWN)                                                                    \
  X(4, ProtocolType, (uint32_t * type), (type), type != nullptr, PLAIN)                             \
  X(5, BoardGetInfo, (void *buffer, uint32_t size), (buffer, size), buffer != nullptr, PLAIN)       \
  X(6, Init, (const char *path, MIVO_PROGRESS_CB callback, void *context),                          \
    (path, callback, context), path != nullptr, OWN)                                                \
  X(7, InitEx, (const void *data, uint32_t length, MIVO_PROGRESS_CB callback, void *context),       \
    (data, length, callback, context), true, OWN)                                                   \
  X(8, Uninit, (), (), true, PLAIN)                                                                 \
  X(9, LoadFirmware, (const char *path, MIVO_PROGRESS_CB callback, void *context),                  \
    (path, callback, context), true, OWN)                                                           \
  X(10, LoadFirmwareEx, (const void *data, uint32_t length, MIVO_PROGRESS_CB callback,              \
                         void *context),                                                            \
    (data, length, callback, context), true, OWN)                                                   \
  X(11, Diagnose, (MIVO_HOST_STATUS * status, MIVO_SLAVE_DIAGNOSE * slaves, uint32_t * count),      \
    (status, slaves, count), true, PLAIN)                                                           \
  X(12, EventListen, (MIVO_EVENT_CB callback, void *context), (callback, context), true, PLAIN)     \
  X(13, LinkGetStatus, (MIVO_LINK_STATUS * status), (status), true, PLAIN)                          \
  X(14, HostGetInfo, (void *buffer, uint32_t size), (buffer, size), buffer != nullptr, PLAIN)       \
  X(15, HostGetStatus, (MIVO_HOST_STATUS * status), (status), true, PLAIN)                          \
  X(16, HostSetStatus, (uint32_t ready), (ready), true, PLAIN)                                      \
  X(17, IOInputRead, (MIVO_IO_TYPE type, void *buffer, uint32_t *size, uint32_t timeout),           \
    (type, buffer, size, timeout), true, PLAIN)                                                     \
  X(18, IOOutputWrite, (MIVO_IO_TYPE type, const void *data, uint32_t size, uint32_t timeout),      \
    (type, data, size, timeout), true, PLAIN)                                                       \
  X(19, IOOutputRead, (MIVO_IO_TYPE type, void *buffer, uint32_t *size, uint32_t timeout),          \
    (type, buffer, size, timeout), true, PLAIN)                                                     \
  X(20, SlaveGetInfo, (uint32_t slave, uint32_t cached, void *buffer, uint32_t size),               \
    (slave, cached, buffer, size), buffer != nullptr, PLAIN)                                        \
  X(21, SlaveGetStatus, (uint32_t slave, MIVO_SLAVE_STATUS * status), (slave, status), true, PLAIN) \
  X(22, SlaveIOInputRead,                                                                           \
    (uint32_t slave, MIVO_IO_TYPE type, void *buffer, uint32_t *size, uint32_t timeout),            \
    (slave, type, buffer, size, timeout), true, PLAIN)                                              \
  X(23, SlaveIOOutputWrite,                                                                         \
    (uint32_t slave, MIVO_IO_TYPE type, const void *data, uint32_t size, uint32_t timeout),         \
    (slave, type, data, size, timeout), true, PLAIN)                                                \
  X(24, SlaveIOOutputMaskWrite,                                                                     \
    (uint32_t slave, MIVO_IO_TYPE type, const void *mask, const void *data, uint32_t size,          \
     uint32_t timeout),                                                                             \
    (slave, type, mask, data, size, timeout), true, OWN)                                            \
  X(25, SlaveIOOutputRead,                                                                          \
    (uint32_t slave, MIVO_IO_TYPE type, void *buffer, uint32_t *size, uint32_t timeout),            \
    (slave, type, buffer, size, timeout), true, PLAIN)                                              \
  X(26, WatchDogConfig,                                                                             \
    (uint32_t slave, uint32_t type, const void *mask, const void *data, uint32_t length),           \
    (slave, type, mask, data, length), true, PLAIN)                                                 \
  X(27, WatchDogQuery,                                                                              \
    (uint32_t slave, uint32_t *type, uint32_t *timeout, void *mask, void *data, uint32_t *length),  \
    (slave, type, timeout, mask, data, length), true, PLAIN)                                        \
  X(28, WatchDogEnable, (uint32_t timeout), (timeout), true, PLAIN)                                 \
  X(29, WatchDogClear, (), (), true, PLAIN)                                                         \
  X(30, MailboxRead,                                                                                \
    (uint32_t service, const void *address, uint32_t address_length, void *buffer,                  \
     uint32_t *size, uint32_t timeout),                                                             \
    (service, address, address_length, buffer, size, timeout), true, PLAIN)                        \
  X(31, MailboxWrite,                                                                               \
    (uint32_t service, const void *address, uint32_t address_length, const void *data,              \
     uint32_t size, uint32_t timeout),                                                              \
    (service, address, address_length, data, size, timeout), true, PLAIN)                          \
  X(32, MailboxQuery,                                                                               \
    (uint32_t service, const void *address, uint32_t address_length, const void *data,              \
     uint32_t size, void *buffer, uint32_t *read_size, uint32_t timeout),                           \
    (service, address, address_length, data, size, buffer, read_size, timeout), true, PLAIN)       \
  X(33, FileGetInfo, (const char *name, MIVO_FILE_INFO *info), (name, info), info != nullptr,       \
    PLAIN)                                                                                          \
  X(34, FileDownload,                                                                               \
    (const char *name, const char *mode, const void *data, uint32_t length,                         \
     MIVO_PROGRESS_CB callback, void *context),                                                     \
    (name, mode, data, length, callback, context),                                                  \
    data != nullptr && strnlen(mode, 62) <= 61, PLAIN)                                              \
  X(35, FileUpload,                                                                                 \
    (const char *name, uint32_t offset, void *buffer, uint32_t *size, MIVO_PROGRESS_CB callback,    \
     void *context),                                                                                \
    (name, offset, buffer, size, callback, context), buffer != nullptr, PLAIN)                      \
  X(36, SlaveFixAddr2Index, (uint16_t fixed_address, uint16_t * index), (fixed_address, index),     \
    true, PLAIN)                                                                                    \
  X(37, IOPollSyncMode, (uint32_t mode), (mode), true, PLAIN)

// 38 pointer-sized slots: the name, LibInit, Open, then the operations above.
struct MIVO_PROTOCOL_VT {
  // Compared whole with the text before the first equals sign in MIVO_Open, so ec does not select
  // ecm. It must not be null, since the comparison reads it unchecked, and it should differ
  // between tables because the first match wins.
  const char *name;
  // May be null when a back-end has nothing to prepare. A non-zero result is returned from
  // MIVO_LibInit as it is and keeps the tables after this one from being prepared.
  int32_t (*LibInit)();
  // Receives only what follows the equals sign: for ecm=card0 that is card0. There is no h yet,
  // which is why this slot stands outside the operation list. On success the handle it stores must
  // have vt set, as later calls jump through it. A null slot makes MIVO_Open answer
  // MIVO_E_NOT_SUPPORTED.
  int32_t (*Open)(const char *text, uint32_t flags, __MIVO_IMPL **handle);
// Uses only Name and params of a row. MIVO_AFTER_HANDLE adds the comma when there are parameters:
// HostSetStatus becomes a pointer taking (h, uint32_t ready), while Uninit, whose list is empty,
// takes h alone with no stray comma.
#define MIVO_VT_MEMBER(slot, Name, params, args, check, form) \
  int32_t (*Name)(__MIVO_IMPL * h MIVO_AFTER_HANDLE params);
  // Members appear in the order of the rows; the slot number places nothing and is only checked
  // below. A back-end may leave an operation null and its callers get MIVO_E_NOT_SUPPORTED, or the
  // other form for Init and LoadFirmware. Close is the exception: MIVO_Close calls it without
  // looking.
  MIVO_OPERATIONS(MIVO_VT_MEMBER)
#undef MIVO_VT_MEMBER
};

// Three leading members and the 35 rows numbered 3 to 37 make 38, or 304 bytes with 8-byte
// pointers. A row added or dropped without changing this number stops the build.
static_assert(sizeof(MIVO_PROTOCOL_VT) == 38 * sizeof(void *));
// Ties each row's number to its real place: Close has slot 3, so with 8-byte pointers it must sit
// at offset 24. Two swapped rows keep the total size right and are caught only by this check.
#define MIVO_VT_SLOT(slot, Name, params, args, check, form) \
  static_assert(offsetof(MIVO_PROTOCOL_VT, Name) == (slot) * sizeof(void *));
// A row put in before Init without renumbering would move Init from offset 48 to 56 while its slot
// still says 6, and the build would stop there.
MIVO_OPERATIONS(MIVO_VT_SLOT)
#undef MIVO_VT_SLOT

struct __MIVO_IMPL {
  // Read without a null check by the dispatchers, so a back-end has to set it before its Open
  // hands the handle out. It also decides which back-end's Close gets the handle.
  const MIVO_PROTOCOL_VT *vt;
  // MIVO_NativeHandle copies this out without going through the table, so it answers success for
  // any open handle, also when the value is 0.
  uint64_t native;  // "ecm": the ECAT_HANDLE; the other protocols: 0
  // The functions in mivo.cpp neither read nor free it, so its type and its release are the
  // business of the back-end behind vt.
  void *data;       // the back-end's own record
};

// The protocols in the order MIVO_LibInit walks them and MIVO_Open tries
// their names.
extern const MIVO_PROTOCOL_VT __MIVO_ProtocolEcmVt;
// A const object at namespace scope is local to its source file unless declared extern first; this
// line is what lets other files link to the table in mivo.cpp. The bound is left open, so sizeof
// cannot be used on it and loops need the count below.
extern const MIVO_PROTOCOL_VT *const __MIVO_ProtocolVt[];
// Computed beside the initialiser in mivo.cpp, so it follows the table when a protocol is added.
// Valid indexes run from 0 to one less than this.
extern const size_t __MIVO_ProtocolCount;

// The buffer of the path fall-backs: a file must be shorter than this.
inline constexpr uint64_t MIVO_FALLBACK_BUFFER = 41943040;

// The deleter of mivo_buffer. The memory comes from malloc, so it has to go back through free; the
// default deleter of unique_ptr would use delete, which is undefined for such a block.
struct mivo_free {
  void operator()(void *p) const;
};
using mivo_buffer = std::unique_ptr<char, mivo_free>;

// Loads a whole file into a fresh buffer of MIVO_FALLBACK_BUFFER bytes;
// 0 (with the buffer and the length) or the loader's or allocation's code.
int32_t mivo_load_whole_file(const char *path, mivo_buffer *buffer, uint64_t *length);
