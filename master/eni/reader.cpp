// ENI reader: the element machine over Expat and the reader's interface.
// Which child is recognised depends on the open element; everything else is
// a parameter (its text is a value of the nearest recognised element) or an
// unknown element, handed to the unknown-element handlers.
#include <cstring>

#include "eni_convert.h"
#include "ravn/master/osal.h"
#include "reader_internal.h"

using namespace ravn::eni;

// ---- memory: Expat allocates through the library, never past 4 GiB - 1 ----
namespace ravn::eni {

// Without the check the cast would wrap: a request for 4 GiB + 16 bytes would get 16. Expat takes
// the null as out of memory.
void* xml_malloc(size_t size) { return size > UINT32_MAX ? nullptr : EcatMalloc(static_cast<uint32_t>(size)); }
void* xml_realloc(void* p, size_t size) {
  return size > UINT32_MAX ? nullptr : EcatRealloc(p, static_cast<uint32_t>(size));
}
void xml_free(void* p) { EcatFree(p); }

}  // namespace ravn::eni

namespace {

const XML_Memory_Handling_Suite kMemorySuite = {xml_malloc, xml_realloc, xml_free};

// ---- element tree ------------------------------------------------------
struct Child {
  Kind parent;
  const char* name;
  Kind kind;
};

// The same tag may mean different things under different parents: InitCmds is kInitCmds in a Slave
// but kCoEInitCmds in CoE. Names are compared with case. A new row must join the group of its
// parent, and a new parent kind may also need an entry in other_is_unknown, slot_of and the open
// and close switches.
constexpr Child kChildren[] = {
    {kDocument, "EtherCATConfig", kEtherCATConfig},
    {kEtherCATConfig, "Config", kConfig},
    {kConfig, "Master", kMaster}, {kConfig, "Slave", kSlave}, {kConfig, "Cyclic", kCyclic},
    {kConfig, "ProcessImage", kProcessImage}, {kConfig, "Users", kUsers},
    {kMaster, "InitCmds", kInitCmds},
    {kSlave, "Info", kSlaveInfo}, {kSlave, "ProcessData", kProcessData}, {kSlave, "Mailbox", kMailbox},
    {kSlave, "InitCmds", kInitCmds}, {kSlave, "HotConnect", kHotConnect},
    {kSlaveInfo, "Identification", kIdentification},
    {kProcessData, "Sm0", kSm0}, {kProcessData, "Sm1", kSm1}, {kProcessData, "Sm2", kSm2},
    {kProcessData, "Sm3", kSm3}, {kProcessData, "RxPdo", kRxPdo}, {kProcessData, "TxPdo", kTxPdo},
    {kRxPdo, "Entry", kEntry}, {kTxPdo, "Entry", kEntry},
    {kInitCmds, "InitCmd", kInitCmd},
    {kHotConnect, "IdentifyCmd", kIdentifyCmd},
    {kCyclic, "CycleTime", kCycleTime}, {kCyclic, "Frame", kFrame},
    {kFrame, "Cmd", kCyclicCmd},
    {kCyclicCmd, "CopyInfos", kCopyInfos},
    {kCopyInfos, "CopyInfo", kCopyInfo},
    {kProcessImage, "Inputs", kInputs}, {kProcessImage, "Outputs", kOutputs},
    {kInputs, "Variable", kVariable}, {kOutputs, "Variable", kVariable},
    {kVariable, "MappingOutputs", kMappingOutputs},
    {kMappingOutputs, "Variable", kParam},  // one output mapping, from its attributes
    {kMailbox, "CoE", kCoE}, {kMailbox, "EoE", kEoE}, {kMailbox, "AoE", kAoE}, {kMailbox, "SoE", kSoE},
    {kCoE, "InitCmds", kCoEInitCmds}, {kEoE, "InitCmds", kEoEInitCmds},
    {kAoE, "InitCmds", kAoEInitCmds}, {kSoE, "InitCmds", kSoEInitCmds},
    {kCoEInitCmds, "InitCmd", kCoEInitCmd}, {kEoEInitCmds, "InitCmd", kEoEInitCmd},
    {kAoEInitCmds, "InitCmd", kAoEInitCmd}, {kSoEInitCmds, "InitCmd", kSoEInitCmd},
    {kUsers, "User", kUser},
};

// What an unlisted child of each kind becomes.
bool other_is_unknown(Kind parent) {
  // Kinds not listed here, such as kSlave, kEntry or kParam, take unlisted children as parameters.
  // kUnknown is listed, so everything below an unknown element is unknown too.
  switch (parent) {
    case kDocument: case kConfig: case kInitCmds: case kCyclic: case kCopyInfos: case kProcessImage:
    case kMappingOutputs: case kCoE: case kEoE: case kAoE: case kSoE: case kCoEInitCmds: case kEoEInitCmds:
    case kAoEInitCmds: case kSoEInitCmds: case kUsers: case kUnknown:
      return true;
    default:
      return false;
  }
}

// The rows of one parent stand together: an element looks only at its own
// parent's few rows, most parents (every parameter owner) have none.
struct Rows {
  // A half-open range of indexes into kChildren; begin equal to end means no rows. The byte type
  // limits the table to 255 rows.
  uint8_t begin;
  uint8_t end;
};

// Wherever the parent changes from one row to the next, looks for the new parent among the earlier
// rows. A split group would give make_row_index a range that also covers rows of other parents.
// Evaluated at compile time, so the nested loops cost nothing at run time.
constexpr bool rows_grouped() {
  constexpr size_t n = sizeof kChildren / sizeof kChildren[0];
  for (size_t i = 1; i < n; ++i)
    if (kChildren[i].parent != kChildren[i - 1].parent)
      for (size_t j = 0; j < i; ++j)
        if (kChildren[j].parent == kChildren[i].parent) return false;
  return true;
}
static_assert(rows_grouped(), "the children of one parent must be listed together");

// Indexed directly by Kind, so kUnknown has to remain the highest enumerator used as a parent.
struct RowIndex {
  Rows of[kUnknown + 1];
};

// Ranges start as 0,0. The first row of a parent sets begin and each further row moves end. The
// five kConfig rows stand at 2 to 6, which gives begin 2 and end 7.
constexpr RowIndex make_row_index() {
  RowIndex index{};
  constexpr size_t n = sizeof kChildren / sizeof kChildren[0];
  for (size_t i = 0; i < n; ++i) {
    Rows& r = index.of[kChildren[i].parent];
    if (r.begin == r.end) r.begin = static_cast<uint8_t>(i);
    r.end = static_cast<uint8_t>(i + 1);
  }
  return index;
}

constexpr RowIndex kRows = make_row_index();

// Comparing the first character beforehand spares most strcmp calls. Falling out of the loop is
// normal: it is how parameters and unknown elements are told apart, by the parent alone.
Kind child_kind(Kind parent, const char* name) {
  const Rows rows = kRows.of[parent];
  for (uint32_t i = rows.begin; i < rows.end; ++i) {
    const Child& c = kChildren[i];
    if (c.name[0] == name[0] && std::strcmp(c.name, name) == 0) return c.kind;
  }
  return other_is_unknown(parent) ? kUnknown : kParam;
}

// Several kinds can share one handler pair: the four sync managers use hSyncMgr, and both PDO
// directions use hRxTxPdo; their handlers get an argument that tells them apart. hNone marks kinds
// without handlers, such as kConfig or kEntry.
Slot slot_of(Kind kind) {
  switch (kind) {
    case kMaster: return hMaster;
    case kSlave: return hSlave;
    case kProcessData: return hProcessData;
    case kSm0: case kSm1: case kSm2: case kSm3: return hSyncMgr;
    case kRxPdo: case kTxPdo: return hRxTxPdo;
    case kMailbox: return hMailbox;
    case kCoEInitCmd: return hCoE;
    case kEoEInitCmd: return hEoE;
    case kAoEInitCmd: return hAoE;
    case kSoEInitCmd: return hSoE;
    case kCyclic: return hCyclic;
    case kFrame: return hFrame;
    case kCyclicCmd: return hCyclicCmd;
    case kInitCmd: return hInitCmd;
    case kHotConnect: return hHotConnect;
    case kIdentifyCmd: return hIdentifyCmd;
    case kProcessImage: return hProcessImage;
    case kInputs: return hInputs;
    case kOutputs: return hOutputs;
    case kVariable: return hVariable;
    case kMappingOutputs: return hMappingOutputs;
    case kCopyInfo: return hCopyInfo;
    case kUser: return hUser;
    default: return hNone;
  }
}

// ---- text buffers --------------------------------------------------------
bool is_blank(char c) {
  // One bit per blank character, at positions 32, 9, 13 and 10. The test against ' ' must come
  // first, because shifting a 64-bit word by 64 or more is undefined; the unsigned cast keeps
  // bytes above 0x7F from turning negative.
  constexpr uint64_t kBlanks =
      (uint64_t{1} << ' ') | (uint64_t{1} << '\t') | (uint64_t{1} << '\r') | (uint64_t{1} << '\n');
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((kBlanks >> u) & 1u) != 0;
}

// Indentation comes as runs of spaces between the elements: eight at a time.
uint32_t blanks_at(const char* s, uint32_t n) {
  // Returns the number of leading blanks, n if there is nothing else. memcpy reads the word
  // without needing alignment. A line end or tab in a word ends the fast loop, and the byte loop
  // finishes the job: "\n" followed by ten spaces is counted byte by byte to 11.
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  uint32_t i = 0;
  while (n - i >= 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (word != kSpaces) break;
    i += 8;
  }
  while (i < n && is_blank(s[i])) ++i;
  return i;
}

// Makes room for extra bytes plus a terminator. On failure the buffer keeps its data and capacity.
bool reserve(TextBuffer& b, uint32_t extra) {
  const uint64_t needed = static_cast<uint64_t>(b.length) + extra + 1;
  if (needed <= b.capacity) return true;
  if (needed > UINT32_MAX) return false;
  // Grows by half, then rounds up to a multiple of 256, so many small pieces cause few
  // reallocations. With capacity 256, length 250 and extra 10, needed is 261, half as much again
  // is 384, and the new capacity is 512.
  uint64_t capacity = b.capacity + b.capacity / 2;
  if (capacity < needed) capacity = needed;
  capacity = (capacity + 255) & ~uint64_t{255};
  // Rounding or growing may pass 32 bits although the need itself does not; then exactly what is
  // needed is requested.
  if (capacity > UINT32_MAX) capacity = needed;
  void* grown = EcatRealloc(b.data, static_cast<uint32_t>(capacity));
  if (grown == nullptr) return false;
  b.data = static_cast<char*>(grown);
  b.capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Leading blanks of the whole text are dropped, wherever the pieces split it;
// CDATA content is kept as it is.
bool append_text(TextBuffer& b, const char* s, uint32_t n, bool cdata) {
  // False is returned once per text, on the piece that failed; later pieces are ignored with true,
  // so the loss is reported once. The flag lasts until clear_text.
  if (b.lost) return true;
  if (b.length == 0 && !cdata) {
    const uint32_t skip = blanks_at(s, n);
    s += skip;
    n -= skip;
  }
  if (n == 0) return true;
  if (!reserve(b, n)) {
    b.lost = true;
    return false;
  }
  std::memcpy(b.data + b.length, s, n);
  b.length += n;
  b.data[b.length] = '\0';
  // Marks the end of the last CDATA piece; finish_text does not trim in front of this point.
  if (cdata) b.kept = b.length;
  return true;
}

// A trailing line end and what follows it is layout, not value; blanks
// before it on the value's own line stay ("1001 " is not a number).
uint32_t finish_text(TextBuffer& b) {
  if (b.length == 0) return 0;
  // Steps back over trailing blanks, then forward again to the first line end among them. For
  // "1001 \n  " end stops at 4 and cut at 5, which leaves "1001 ". Without a line end cut runs to
  // the old length and nothing is removed.
  uint32_t end = b.length;
  while (end > b.kept && is_blank(b.data[end - 1])) --end;
  uint32_t cut = end;
  while (cut < b.length && b.data[cut] != '\r' && b.data[cut] != '\n') ++cut;
  b.length = cut;
  b.data[b.length] = '\0';
  return b.length;
}

// Keeps the allocation for the next text. The wipe uses b.length and therefore has to precede the
// reset.
void clear_text(TextBuffer& b, bool wipe) {
  if (wipe && b.data != nullptr) std::memset(b.data, 0, b.length);
  b.length = 0;
  b.kept = 0;
  b.lost = false;
  if (b.data != nullptr) b.data[0] = '\0';
}

void release_text(TextBuffer& b) {
  EcatFree(b.data);
  b = TextBuffer{};
}

// ---- names of the open unknown elements (their end handler gets the name when
// the reader is freed before their end tag; the other kinds need none) -------
void push_name(tagEcatXmlParser* p, const char* name) {
  // The names stand one after another in a single buffer, each with its terminator, and work as a
  // stack beside the kUnknown levels.
  if (p->names_lost) return;
  const uint32_t n = static_cast<uint32_t>(std::strlen(name)) + 1;
  if (!reserve(p->names, n)) {
    // Once a name is missing, the stack no longer matches the open levels, so it is given up for
    // the rest of the parse: top_name then answers "" and pop_name does nothing.
    p->names_lost = true;
    return;
  }
  std::memcpy(p->names.data + p->names.length, name, n);
  p->names.length += n;
}

// Starts at the last terminator and goes back to the one before. With "ab" and "cd" stored, length
// is 6, i goes from 5 to 3 and the result is "cd". The pointer is into the buffer, which a later
// push_name may move.
const char* top_name(const tagEcatXmlParser* p) {
  if (p->names_lost || p->names.length == 0) return "";
  uint32_t i = p->names.length - 1;
  while (i > 0 && p->names.data[i - 1] != '\0') --i;
  return p->names.data + i;
}

void pop_name(tagEcatXmlParser* p) {
  if (p->names_lost || p->names.length == 0) return;
  p->names.length -= static_cast<uint32_t>(std::strlen(top_name(p))) + 1;
}

// ---- levels -----------------------------------------------------------------
Kind kind_at(const tagEcatXmlParser* p, uint32_t level) {
  // Level 0 is the document, level 1 the root element. Levels past kMaxLevels have no stored kind
  // and count as unknown, which agrees with what on_start makes of such elements.
  if (level == 0) return kDocument;
  if (level > kMaxLevels) return kUnknown;
  return static_cast<Kind>(p->kinds[level]);
}

// depth goes on counting past the array so that end tags still pair up with their start tags; only
// the kind is not stored.
void push_level(tagEcatXmlParser* p, Kind kind) {
  ++p->depth;
  if (p->depth <= kMaxLevels) p->kinds[p->depth] = kind;
}

// Hands over text outside parameters. Pieces are collected up to the next tag, so the handler does
// not see how Expat split them. Text that is blank or was lost is dropped without a call.
void flush_text(tagEcatXmlParser* p) {
  if (p->text.length == 0 && !p->text.lost) return;
  const uint32_t n = finish_text(p->text);
  if (n > 0 && !p->text.lost && p->chardata != nullptr) p->chardata(p->user, p->text.data, static_cast<int>(n));
  clear_text(p->text, false);
}

// ---- parameter elements --------------------------------------------------
void open_parameter(tagEcatXmlParser* p, const char* name, const char** attributes, Kind parent) {
  push_level(p, kParam);
  // path_overflow counts the open parameters from the first one whose path did not fit. Those
  // nested inside only raise the count, and close_parameter lowers it again, so the stored path
  // stays as it was before the overflow.
  if (p->path_overflow > 0) {
    ++p->path_overflow;
  } else {
    const uint32_t n = static_cast<uint32_t>(std::strlen(name));
    const bool nested = parent == kParam;
    const uint32_t start = nested ? p->path_length : 0;
    // A parameter inside a parameter extends the path, any other starts a new one. With "Cmd"
    // open, the child "Data" gives start 3 and needed 8: the slash goes to index 3 and the name to
    // 4, making "Cmd/Data".
    const uint32_t needed = start + (nested ? 1 : 0) + n;
    if (needed < kPathSize) {
      if (nested) p->path[start] = '/';
      std::memcpy(p->path + needed - n, name, n);
      p->path_length = needed;
      p->path[needed] = '\0';
      // The length to return to at the end tag. It is stored in a byte, so kPathSize must not
      // exceed 256. Indexing by depth stays within kMaxLevels because deeper elements become
      // unknown, not parameters.
      p->path_restore[p->depth] = static_cast<uint8_t>(nested ? start : needed);
    } else {
      // Too long to name: reported with the path cut, its value ignored.
      char cut[kPathSize];
      uint32_t m = 0;
      if (nested) {
        std::memcpy(cut, p->path, start);
        m = start;
        if (m < kPathSize - 1) cut[m++] = '/';
      }
      // m is at most kPathSize - 1, since the slash is added only if a place remains besides the
      // terminator; room may be 0 but does not wrap.
      const uint32_t room = kPathSize - 1 - m;
      const uint32_t take = n < room ? n : room;
      std::memcpy(cut + m, name, take);
      cut[m + take] = '\0';
      report(p, cut, "", ECAT_XML_ISSUE_UNKNOWN_PARAM);
      p->path_overflow = 1;
    }
  }
  if (parent == kEntry && p->path_overflow == 0 && attributes != nullptr) {
    // Attributes on a direct child of Entry count as parameters of the Entry itself, under the
    // attribute name alone. Expat passes names and values alternately and ends the array with a
    // null name.
    for (const char** a = attributes; a[0] != nullptr; a += 2) {
      if (a[1] == nullptr) {
        report(p, a[0], "", ECAT_XML_ISSUE_STRUCTURE);
        continue;
      }
      dispatch_parameter(p, kEntry, path_of(a[0]), a[1]);
    }
  }
}

Kind parameter_owner(const tagEcatXmlParser* p) {
  // Climbs over nested parameters to the nearest element of another kind, which is whose record
  // the value belongs to.
  uint32_t level = p->depth;
  while (level > 0 && kind_at(p, level) == kParam) --level;
  return kind_at(p, level);
}

void close_parameter(tagEcatXmlParser* p) {
  const bool wipe = p->in_user;
  // The value of a parameter with too long a path is discarded. The level itself is taken off
  // later by close_level, here as in the normal case.
  if (p->path_overflow > 0) {
    --p->path_overflow;
    clear_text(p->value, wipe);
    return;
  }
  // A value that lost a piece is reported and not dispatched, so no truncated number or string
  // gets into a record. An empty value is not dispatched at all and raises no report.
  if (p->value.lost) {
    report(p, p->path, "", ECAT_XML_ISSUE_NO_MEMORY);
  } else if (finish_text(p->value) > 0 && p->path_length > 0) {
    --p->depth;  // the owner is looked up below this level
    const Kind owner = parameter_owner(p);
    ++p->depth;
    if (owner == kCycleTime) {
      // The CycleTime element itself: a parameter of the Cyclic element.
      if (Path{p->path, p->path_length}.is("CycleTime")) {
        // A result of 0 means the text is no valid number. The presence bit is set only after a
        // successful conversion, so it vouches for the field.
        if (EcatXmlStrToDword(p->value.data, &p->cyclic.CycleTime) != 0)
          p->cyclic.Presence |= ECAT_DESC_CYCLIC_CYCLETIME;
        else
          report(p, p->path, p->value.data, ECAT_XML_ISSUE_INVALID_VALUE);
      }
    } else {
      dispatch_parameter(p, owner, Path{p->path, p->path_length}, p->value.data);
    }
  }
  // Back to the enclosing parameter's path; a path without "/" stays.
  p->path_length = p->path_restore[p->depth];
  p->path[p->path_length] = '\0';
  clear_text(p->value, wipe);
}

// ---- recognised elements ---------------------------------------------------
template <typename T>
void zero(T& record) {
  // Meant for plain records. It overwrites owned pointers without freeing them, so they must have
  // been freed or handed over first.
  std::memset(&record, 0, sizeof record);
}

// The order is fixed: reset the record, fill it from the attributes, then call the start handler.
void open_recognised(tagEcatXmlParser* p, Kind kind, const char** attributes) {
  switch (kind) {
    case kMaster: zero(p->master); break;
    case kSlave: zero(p->slave); break;
    case kProcessData: zero(p->process_data); break;
    case kSm0: case kSm1: case kSm2: case kSm3: zero(p->sm); break;
    case kRxPdo: case kTxPdo:
      zero(p->pdo);
      // Starts at all ones so that a PDO without this setting differs from one that is assigned to
      // 0.
      p->pdo.Sm = 0xFFFFFFFFu;
      break;
    case kEntry:
      // The entry is remembered by index, not by pointer, since the list may move when it grows.
      // If growing fails, entry_open stays false and the count is unchanged.
      p->entry_open = grow_list(reinterpret_cast<void**>(&p->pdo.Entries), p->pdo.EntryCount,
                                sizeof(tagEcatDescPdoEntry));
      if (p->entry_open)
        p->entry_index = p->pdo.EntryCount++;
      else
        report(p, "Entry", "", ECAT_XML_ISSUE_NO_MEMORY);
      break;
    case kInitCmd: zero(p->init_cmd); break;
    case kIdentifyCmd: zero(p->identify_cmd); break;
    case kHotConnect: zero(p->hot_connect); break;
    case kMailbox: zero(p->mailbox); break;
    case kCoEInitCmd: zero(p->coe); break;
    case kEoEInitCmd: zero(p->eoe); break;
    case kAoEInitCmd: zero(p->aoe); break;
    case kSoEInitCmd: zero(p->soe); break;
    case kFrame: zero(p->frame); break;
    case kCyclicCmd: zero(p->cyclic_cmd); break;
    case kCopyInfo: zero(p->copy_info); break;
    case kProcessImage: zero(p->process_image); break;
    case kVariable: zero(p->variable); break;
    case kUser:
      zero(p->user_desc);
      // Set before apply_attributes, so a report about one of the user's own attributes already
      // has its value blanked.
      p->in_user = true;
      break;
    default: break;
  }
  apply_attributes(p, kind, attributes);

  const Slot slot = slot_of(kind);
  if (slot == hNone || p->start[slot] == nullptr) return;
  // The stored pointer is cast back to the type its setter accepted; calling it through another
  // function type would be undefined. The PDO handler alone takes an extra argument, 1 for RxPdo
  // and 0 for TxPdo.
  if (slot == hRxTxPdo)
    reinterpret_cast<EcatXmlRxTxPdoStartHandler>(p->start[slot])(p->user, kind == kRxPdo ? 1 : 0);
  else
    reinterpret_cast<EcatXmlStartHandler>(p->start[slot])(p->user);
}

// Frees what the record points to but leaves the pointers and the count in place; both callers
// zero the record or rely on the zeroing that follows.
void free_entries(tagEcatDescRxTxPdo& pdo) {
  for (uint32_t i = 0; i < pdo.EntryCount; ++i) {
    EcatFree(pdo.Entries[i].Name);
    EcatFree(pdo.Entries[i].Comment);
    EcatFree(pdo.Entries[i].DataType);
    EcatFree(pdo.Entries[i].DScale);
  }
  EcatFree(pdo.Entries);
  EcatFree(pdo.Name);
  EcatFree(pdo.Excludes);
}

template <typename Handler, typename... Args>
bool call_end(tagEcatXmlParser* p, Slot slot, Args... args) {
  // The answer tells whether a handler took the record, and close_recognised uses it to decide who
  // owns the fields that can change hands. It says nothing about what the handler did with them.
  if (p->end[slot] == nullptr) return false;
  reinterpret_cast<Handler>(p->end[slot])(p->user, args...);
  return true;
}

// The four mailbox InitCmd records own the same two fields.
template <typename Handler, typename Cmd>
void close_mailbox_cmd(tagEcatXmlParser* p, Slot slot, Cmd& cmd) {
  // Comment and Data are valid for the handler only during this call; a handler that wants them
  // longer must copy them.
  call_end<Handler>(p, slot, &cmd);
  EcatFree(cmd.Comment);
  EcatFree(cmd.Data);
  zero(cmd);
}

// Overwrites up to the terminator, which has to happen before the block is released.
void wipe_string(char* s) {
  if (s != nullptr) std::memset(s, 0, std::strlen(s));
  EcatFree(s);
}

// Calls the end handler, then frees what the reader keeps; fields that pass
// to the handler's owner are freed here only when no end handler took them.
void close_recognised(tagEcatXmlParser* p, Kind kind) {
  const Slot slot = slot_of(kind);
  switch (kind) {
    case kMaster:
      call_end<EcatXmlMasterEndHandler>(p, slot, &p->master);
      EcatFree(p->master.Name);
      zero(p->master);
      break;
    case kSlave:
      // With an end handler set, these four strings become its responsibility. Name remains the
      // reader's and is freed either way, so a handler has to copy it.
      if (!call_end<EcatXmlSlaveEndHandler>(p, slot, &p->slave)) {
        EcatFree(p->slave.Physics);
        EcatFree(p->slave.Driver);
        EcatFree(p->slave.DriverConfiguratioFile);
        EcatFree(p->slave.ExternalDriverData);
      }
      EcatFree(p->slave.Name);
      zero(p->slave);
      break;
    case kProcessData: call_end<EcatXmlProcessDataEndHandler>(p, slot, &p->process_data); break;
    case kSm0: case kSm1: case kSm2: case kSm3:
      // The sync manager number, 0 to 3, is the distance from kSm0; this relies on the four kinds
      // being consecutive in the enumeration.
      if (!call_end<EcatXmlSyncMgrSettingsEndHandler>(p, slot, &p->sm, static_cast<uint32_t>(kind - kSm0)))
        EcatFree(p->sm.Pdos);
      zero(p->sm);
      break;
    case kRxPdo: case kTxPdo:
      // A handler takes over the entries and strings but not the record, which lives in the parser
      // and is zeroed next. It must copy the structure to keep them and can release them with
      // EcatXmlFreeRxTxPdo.
      if (!call_end<EcatXmlRxTxPdoEndHandler>(p, slot, kind == kRxPdo ? 1 : 0, &p->pdo)) free_entries(p->pdo);
      zero(p->pdo);
      p->entry_open = false;
      break;
    case kEntry: p->entry_open = false; break;
    case kInitCmd: case kIdentifyCmd: {
      // Both commands have the same record type and the same owned fields; only the instance and
      // the handler slot differ.
      tagEcatDescInitCmd& cmd = kind == kInitCmd ? p->init_cmd : p->identify_cmd;
      call_end<EcatXmlInitCmdEndHandler>(p, slot, &cmd);
      EcatFree(cmd.Comment);
      EcatFree(cmd.Data);
      EcatFree(cmd.ValidateData);
      EcatFree(cmd.ValidateDataMask);
      zero(cmd);
      break;
    }
    case kHotConnect: call_end<EcatXmlHotConnectEndHandler>(p, slot, &p->hot_connect); break;
    case kMailbox: call_end<EcatXmlMailboxEndHandler>(p, slot, &p->mailbox); break;
    case kCoEInitCmd: close_mailbox_cmd<EcatXmlCoEInitCmdEndHandler>(p, slot, p->coe); break;
    case kEoEInitCmd: close_mailbox_cmd<EcatXmlEoEInitCmdEndHandler>(p, slot, p->eoe); break;
    case kAoEInitCmd: close_mailbox_cmd<EcatXmlAoEInitCmdEndHandler>(p, slot, p->aoe); break;
    case kSoEInitCmd: close_mailbox_cmd<EcatXmlSoEInitCmdEndHandler>(p, slot, p->soe); break;
    case kCyclic: call_end<EcatXmlCyclicEndHandler>(p, slot, &p->cyclic); break;
    case kFrame: call_end<EcatXmlFrameEndHandler>(p, slot, &p->frame); break;
    case kCyclicCmd: {
      tagEcatDescCyclicCmd& cmd = p->cyclic_cmd;
      call_end<EcatXmlCyclicCmdEndHandler>(p, slot, &cmd);
      EcatFree(cmd.Comment);
      EcatFree(cmd.InputDefaultData);
      EcatFree(cmd.OutputDefaultData);
      EcatFree(cmd.InputDefaultDataMask);
      EcatFree(cmd.OutputDefaultDataMask);
      EcatFree(cmd.OwnerPhysAddrs);
      zero(cmd);
      break;
    }
    case kCopyInfo: call_end<EcatXmlCopyInfoEndHandler>(p, slot, &p->copy_info); break;
    case kProcessImage: call_end<EcatXmlProcessImageEndHandler>(p, slot, &p->process_image); break;
    case kInputs: case kOutputs: call_end<EcatXmlEndHandler>(p, slot); break;
    case kVariable:
      call_end<EcatXmlVariableEndHandler>(p, slot, &p->variable);
      EcatFree(p->variable.Name);
      EcatFree(p->variable.Comment);
      EcatFree(p->variable.Mappings);
      zero(p->variable);
      break;
    // Passes the record of the Variable that is still open. It must be neither freed nor zeroed
    // here, because the Variable's own end handler receives it next.
    case kMappingOutputs: call_end<EcatXmlVariableEndHandler>(p, slot, &p->variable); break;
    case kUser:
      call_end<EcatXmlUserEndHandler>(p, slot, &p->user_desc);
      EcatFree(p->user_desc.Name);
      wipe_string(p->user_desc.Password);
      zero(p->user_desc);
      // Reset last, so reports raised while the end handler runs still have their values blanked.
      p->in_user = false;
      break;
    default: break;
  }
}

// ---- Expat callbacks -------------------------------------------------------
void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* p = static_cast<tagEcatXmlParser*>(data);
  // The text collected so far stands before this tag and belongs to the enclosing element, so it
  // goes out before the level changes.
  flush_text(p);
  const Kind parent = kind_at(p, p->depth);
  const uint32_t level = p->depth + 1;
  Kind kind = level > kMaxLevels ? kUnknown : child_kind(parent, name);
  // CycleTime takes two levels, a marker and a parameter. If only the marker would fit, the
  // element is treated as unknown.
  if (kind == kCycleTime && level + 1 > kMaxLevels) kind = kUnknown;

  switch (kind) {
    case kUnknown: {
      push_level(p, kUnknown);
      push_name(p, name);
      auto handler = reinterpret_cast<EcatXmlUnknownStartHandler>(p->start[hUnknown]);
      if (handler != nullptr) handler(p->user, name, attributes, current_line(p), current_column(p));
      break;
    }
    case kParam:
      open_parameter(p, name, attributes, parent);
      if (parent == kMappingOutputs) add_output_mapping(p, name, attributes);
      break;
    case kCycleTime:
      // The marker makes the parameter's owner kCycleTime, which close_parameter recognises. The
      // parameter starts a new path, since its parent is not a parameter.
      push_level(p, kCycleTime);
      open_parameter(p, name, attributes, kCycleTime);
      break;
    default:
      push_level(p, kind);
      open_recognised(p, kind, attributes);
      break;
  }
}

// Shared by end tags and by EcatXmlParserFree. The name is used for unknown elements alone; other
// kinds are closed by what their level stores. There is no comparison with the start tag, because
// Expat rejects mismatched tags before calling on_end.
void close_level(tagEcatXmlParser* p, const char* name) {
  const Kind kind = kind_at(p, p->depth);
  if (kind == kUnknown) {
    auto handler = reinterpret_cast<EcatXmlUnknownEndHandler>(p->end[hUnknown]);
    if (handler != nullptr) handler(p->user, name);
  } else if (kind == kParam) {
    close_parameter(p);
    if (kind_at(p, p->depth - 1) == kCycleTime) --p->depth;  // the CycleTime marker goes with it
  } else if (kind != kCycleTime) {
    close_recognised(p, kind);
  }
  --p->depth;
  // The name comes off after the handler has run, because in EcatXmlParserFree the argument points
  // into this very stack.
  if (kind == kUnknown) pop_name(p);
}

void on_end(void* data, const XML_Char* name) {
  auto* p = static_cast<tagEcatXmlParser*>(data);
  flush_text(p);
  close_level(p, name);
}

// Kept out of line so that the common call below stays a few instructions.
__attribute__((noinline)) void append_chars(tagEcatXmlParser* p, TextBuffer& b, const char* s, uint32_t n) {
  // Lost parameter text is not reported here: close_parameter does that at the end tag, when the
  // path can go with it.
  if (!append_text(b, s, n, p->cdata) && &b == &p->text) report(p, "", "", ECAT_XML_ISSUE_NO_MEMORY);
}

void on_chars(void* data, const XML_Char* s, int length) {
  auto* p = static_cast<tagEcatXmlParser*>(data);
  if (length <= 0) return;
  const auto n = static_cast<uint32_t>(length);
  // Text directly in a parameter is collected as its value; text in any other element goes to
  // p->text for the character data handler.
  const bool in_parameter = p->depth > 0 && kind_at(p, p->depth) == kParam;
  if (in_parameter && p->path_overflow > 0) return;
  TextBuffer& b = in_parameter ? p->value : p->text;
  // Most calls are line ends and indentation before any text: dropped here.
  if (b.length == 0 && !p->cdata && !b.lost && blanks_at(s, n) == n) return;
  append_chars(p, b, s, n);
}

// append_text reads this flag to keep blanks that stand inside a CDATA section.
void on_cdata_start(void* data) { static_cast<tagEcatXmlParser*>(data)->cdata = true; }
void on_cdata_end(void* data) { static_cast<tagEcatXmlParser*>(data)->cdata = false; }

}  // namespace

// ---- shared helpers ----------------------------------------------------------
namespace ravn::eni {

// There is no position once EcatXmlParserFree has released Expat; handlers that run during the
// cleanup get kNoPosition.
uint32_t current_line(const tagEcatXmlParser* p) {
  return p->xml == nullptr ? kNoPosition : static_cast<uint32_t>(XML_GetCurrentLineNumber(p->xml));
}

uint32_t current_column(const tagEcatXmlParser* p) {
  return p->xml == nullptr ? kNoPosition : static_cast<uint32_t>(XML_GetCurrentColumnNumber(p->xml));
}

// Inside a User element the value is replaced by an empty string, so a password does not reach the
// error handler. The name is passed on in either case, and a null value also becomes "".
void report(tagEcatXmlParser* p, const char* name, const char* value, uint32_t issue) {
  if (p->error == nullptr) return;
  if (p->in_user || value == nullptr) value = "";
  p->error(p->user, name, value, issue, current_line(p), current_column(p));
}

// Capacity is not stored but follows from count: memory for 8 more items is added when count is a
// multiple of 8, so count 8 leads to room for 16 and 9 to 15 need nothing. That works only if the
// caller raises count by one after each success. On failure the list and its count stay valid.
bool grow_list(void** items, uint32_t count, uint32_t item_size) {
  constexpr uint32_t kStep = 8;
  if (count % kStep == 0) {
    const uint64_t bytes = (static_cast<uint64_t>(count) + kStep) * item_size;
    if (bytes > UINT32_MAX) return false;
    void* grown = EcatRealloc(*items, static_cast<uint32_t>(bytes));
    if (grown == nullptr) return false;
    *items = grown;
  }
  // The new item is zeroed because realloc leaves it undefined, and closing code frees its
  // pointers even if no parameter set them.
  std::memset(static_cast<char*>(*items) + static_cast<size_t>(count) * item_size, 0, item_size);
  return true;
}

}  // namespace ravn::eni

// ---- interface -----------------------------------------------------------------
extern "C" {

// An encoding other than null overrides the one declared in the document. After the memset no
// handler is set, and the callbacks check for that, so a parser can run with none or only some
// installed.
tagEcatXmlParser* EcatXmlParserCreate(const char* encoding) {
  auto* p = static_cast<tagEcatXmlParser*>(EcatMalloc(sizeof(tagEcatXmlParser)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof *p);
  p->xml = XML_ParserCreate_MM(encoding, &kMemorySuite, nullptr);
  if (p->xml == nullptr) {
    EcatFree(p);
    return nullptr;
  }
  // Expat's user data is the parser object; the pointer given to EcatXmlSetUserData is separate
  // and goes to the caller's handlers.
  XML_SetUserData(p->xml, p);
  XML_SetElementHandler(p->xml, on_start, on_end);
  XML_SetCharacterDataHandler(p->xml, on_chars);
  XML_SetCdataSectionHandler(p->xml, on_cdata_start, on_cdata_end);
  return p;
}

// May call handlers: remaining text is delivered and elements left open, as after a failed parse,
// are closed from the innermost outwards. That runs their end handlers and frees their records, so
// the user pointer and handlers must still be valid. Expat goes first, which makes the positions
// kNoPosition.
void EcatXmlParserFree(tagEcatXmlParser* p) {
  if (p == nullptr) return;
  XML_ParserFree(p->xml);
  p->xml = nullptr;
  flush_text(p);
  if (p->depth > 0) {
    report(p, "XML contains unclosed tags!", "", ECAT_XML_ISSUE_STRUCTURE);
    while (p->depth > 0) close_level(p, top_name(p));
  }
  clear_text(p->value, true);
  release_text(p->value);
  release_text(p->text);
  release_text(p->names);
  EcatFree(p);
}

// Returns 1 on success and 0 on failure. A document may come in several calls, the last with final
// set.
int EcatXmlParse(tagEcatXmlParser* p, const char* data, uint32_t length, int final) {
  if (p == nullptr || p->xml == nullptr) return 0;
  constexpr uint32_t kMaxPiece = 1u << 30;  // Expat takes an int length
  // Runs at least once, so a closing call with length 0 still tells Expat that the document is
  // complete.
  do {
    const uint32_t piece = length > kMaxPiece ? kMaxPiece : length;
    const bool last = piece == length;
    // The final flag goes with the last piece alone. A length of 2.5 GiB is sent as 1, 1 and 0.5
    // GiB, and the first two must not end the document.
    if (XML_Parse(p->xml, data, static_cast<int>(piece), last && final != 0) != XML_STATUS_OK) return 0;
    data += piece;
    length -= piece;
  } while (length > 0);
  return 1;
}

void EcatXmlSetUserData(tagEcatXmlParser* p, void* user) {
  if (p != nullptr) p->user = user;
}

void* EcatXmlGetUserData(tagEcatXmlParser* p) { return p == nullptr ? nullptr : p->user; }

// Handlers are stored under one common pointer type. The types named here must be those that
// open_recognised and close_recognised cast back to for the same slot, since the compiler cannot
// check it. Passing null removes a handler, and for some slots a null end handler also makes the
// reader free the fields it would have handed over.
#define RAVN_ENI_SETTER(function, slot, start_type, end_type)                              \
  void function(tagEcatXmlParser* p, start_type start, end_type end) {                    \
    if (p == nullptr) return;                                                              \
    p->start[slot] = reinterpret_cast<AnyHandler>(start);                                  \
    p->end[slot] = reinterpret_cast<AnyHandler>(end);                                      \
  }

RAVN_ENI_SETTER(EcatXmlSetMasterHandlers, hMaster, EcatXmlStartHandler, EcatXmlMasterEndHandler)
RAVN_ENI_SETTER(EcatXmlSetSlaveHandlers, hSlave, EcatXmlStartHandler, EcatXmlSlaveEndHandler)
RAVN_ENI_SETTER(EcatXmlSetProcessDataHandlers, hProcessData, EcatXmlStartHandler, EcatXmlProcessDataEndHandler)
RAVN_ENI_SETTER(EcatXmlSetSyncMgrSettingsHandlers, hSyncMgr, EcatXmlStartHandler, EcatXmlSyncMgrSettingsEndHandler)
RAVN_ENI_SETTER(EcatXmlSetRxTxPdoHandlers, hRxTxPdo, EcatXmlRxTxPdoStartHandler, EcatXmlRxTxPdoEndHandler)
RAVN_ENI_SETTER(EcatXmlSetMailboxHandlers, hMailbox, EcatXmlStartHandler, EcatXmlMailboxEndHandler)
RAVN_ENI_SETTER(EcatXmlSetCoEInitCmdHandlers, hCoE, EcatXmlStartHandler, EcatXmlCoEInitCmdEndHandler)
RAVN_ENI_SETTER(EcatXmlSetEoEInitCmdHandlers, hEoE, EcatXmlStartHandler, EcatXmlEoEInitCmdEndHandler)
RAVN_ENI_SETTER(EcatXmlSetAoEInitCmdHandlers, hAoE, EcatXmlStartHandler, EcatXmlAoEInitCmdEndHandler)
RAVN_ENI_SETTER(EcatXmlSetSoEInitCmdHandlers, hSoE, EcatXmlStartHandler, EcatXmlSoEInitCmdEndHandler)
RAVN_ENI_SETTER(EcatXmlSetCyclicHandlers, hCyclic, EcatXmlStartHandler, EcatXmlCyclicEndHandler)
RAVN_ENI_SETTER(EcatXmlSetFrameHandlers, hFrame, EcatXmlStartHandler, EcatXmlFrameEndHandler)
RAVN_ENI_SETTER(EcatXmlSetCyclicCmdHandlers, hCyclicCmd, EcatXmlStartHandler, EcatXmlCyclicCmdEndHandler)
RAVN_ENI_SETTER(EcatXmlSetInitCmdHandlers, hInitCmd, EcatXmlStartHandler, EcatXmlInitCmdEndHandler)
RAVN_ENI_SETTER(EcatXmlSetHotConnectHandlers, hHotConnect, EcatXmlStartHandler, EcatXmlHotConnectEndHandler)
RAVN_ENI_SETTER(EcatXmlSetIdentifyCmdHandlers, hIdentifyCmd, EcatXmlStartHandler, EcatXmlInitCmdEndHandler)
RAVN_ENI_SETTER(EcatXmlSetProcessImageHandlers, hProcessImage, EcatXmlStartHandler, EcatXmlProcessImageEndHandler)
RAVN_ENI_SETTER(EcatXmlSetInputsHandlers, hInputs, EcatXmlStartHandler, EcatXmlEndHandler)
RAVN_ENI_SETTER(EcatXmlSetOutputsHandlers, hOutputs, EcatXmlStartHandler, EcatXmlEndHandler)
RAVN_ENI_SETTER(EcatXmlSetVariableHandlers, hVariable, EcatXmlStartHandler, EcatXmlVariableEndHandler)
RAVN_ENI_SETTER(EcatXmlSetMappingOutputsHandlers, hMappingOutputs, EcatXmlStartHandler, EcatXmlVariableEndHandler)
RAVN_ENI_SETTER(EcatXmlSetCopyInfoHandlers, hCopyInfo, EcatXmlStartHandler, EcatXmlCopyInfoEndHandler)
RAVN_ENI_SETTER(EcatXmlSetUserHandlers, hUser, EcatXmlStartHandler, EcatXmlUserEndHandler)
RAVN_ENI_SETTER(EcatXmlSetUnknownElementHandlers, hUnknown, EcatXmlUnknownStartHandler, EcatXmlUnknownEndHandler)
#undef RAVN_ENI_SETTER

void EcatXmlSetCRCHandler(tagEcatXmlParser* p, EcatXmlCRCHandler handler) {
  if (p != nullptr) p->crc = handler;
}

void EcatXmlSetErrorHandler(tagEcatXmlParser* p, EcatXmlErrorHandler handler) {
  if (p != nullptr) p->error = handler;
}

void EcatXmlSetUnknownCharacterDataHandler(tagEcatXmlParser* p, EcatXmlUnknownCharacterDataHandler handler) {
  if (p != nullptr) p->chardata = handler;
}

// Expat's own error code; issues sent to the error handler do not change it. Without a parser the
// answer is kNoPosition.
uint32_t EcatXmlGetErrorCode(tagEcatXmlParser* p) {
  if (p == nullptr || p->xml == nullptr) return kNoPosition;
  return static_cast<uint32_t>(XML_GetErrorCode(p->xml));
}

// Expat has no text for some codes, in which case the caller gets an empty string rather than
// null.
const char* EcatXmlGetErrorString(uint32_t code) {
  const XML_LChar* text = XML_ErrorString(static_cast<enum XML_Error>(code));
  return text != nullptr ? text : "";
}

uint32_t EcatXmlGetCurrentLineNumber(tagEcatXmlParser* p) { return p == nullptr ? kNoPosition : current_line(p); }

uint32_t EcatXmlGetCurrentColumnNumber(tagEcatXmlParser* p) {
  return p == nullptr ? kNoPosition : current_column(p);
}

// A code kept beside Expat's. The position is taken at the moment of this call and stays put while
// parsing continues, until the next set or reset.
void EcatXmlSetErrorCodeInternal(tagEcatXmlParser* p, uint32_t code) {
  if (p == nullptr) return;
  p->internal_code = code;
  p->internal_line = current_line(p);
  p->internal_column = current_column(p);
}

// Each output may be null if it is not wanted. With a null parser the outputs are left untouched,
// so the caller should initialise them.
void EcatXmlGetErrorCodeInternal(tagEcatXmlParser* p, uint32_t* code, uint32_t* line, uint32_t* column) {
  if (p == nullptr) return;
  if (code != nullptr) *code = p->internal_code;
  if (line != nullptr) *line = p->internal_line;
  if (column != nullptr) *column = p->internal_column;
}

void EcatXmlResetErrorCodeInternal(tagEcatXmlParser* p) {
  if (p == nullptr) return;
  p->internal_code = 0;
  p->internal_line = 0;
  p->internal_column = 0;
}

// Counts open levels, including those past kMaxLevels. An open CycleTime element counts twice
// because of its marker.
uint32_t EcatXmlParserGetLevel(tagEcatXmlParser* p) { return p == nullptr ? 0 : p->depth; }

// For the owner of a PDO taken from an end handler. It frees the contents, not the structure
// itself, and zeroes it so that no freed pointer or old count remains.
void EcatXmlFreeRxTxPdo(tagEcatDescRxTxPdo* pdo) {
  if (pdo == nullptr) return;
  free_entries(*pdo);
  zero(*pdo);
}

// Appends in order of calls without checking for duplicates. Returns 0 when the slave is null or
// its fixed array is full, and leaves the record unchanged then.
int _DescSlaveAddProtocol(tagEcatDescSlave* slave, uint32_t mailbox_type) {
  if (slave == nullptr || slave->ProtocolCount >= ECAT_XML_MAX_PROTOCOLS) return 0;
  slave->Protocols[slave->ProtocolCount++] = mailbox_type;
  return 1;
}

}  // extern "C"
