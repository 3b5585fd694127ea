// The ENI reader's state, shared by the element machine and the parameter
// tables.
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "eni/eni_reader.h"

namespace ravn::eni {

// Kinds of open elements. Containers have no descriptor; Param is a
// parameter element (its text is a value), Unknown an element the reader
// does not know at that place.
enum Kind : uint8_t {
  kDocument, kEtherCATConfig, kConfig, kMaster, kInitCmds, kInitCmd, kSlave, kSlaveInfo, kIdentification,
  kProcessData, kSm0, kSm1, kSm2, kSm3, kRxPdo, kTxPdo, kEntry, kHotConnect, kIdentifyCmd, kMailbox,
  kCoE, kEoE, kAoE, kSoE, kCoEInitCmds, kEoEInitCmds, kAoEInitCmds, kSoEInitCmds,
  kCoEInitCmd, kEoEInitCmd, kAoEInitCmd, kSoEInitCmd, kCyclic, kCycleTime, kFrame, kCyclicCmd,
  kCopyInfos, kCopyInfo, kProcessImage, kInputs, kOutputs, kVariable, kMappingOutputs, kUsers, kUser,
  kParam, kUnknown,
};

// Handler slots, one per setter.
enum Slot : uint8_t {
  hMaster, hSlave, hProcessData, hSyncMgr, hRxTxPdo, hMailbox, hCoE, hEoE, hAoE, hSoE, hCyclic, hFrame,
  hCyclicCmd, hInitCmd, hHotConnect, hIdentifyCmd, hProcessImage, hInputs, hOutputs, hVariable,
  hMappingOutputs, hCopyInfo, hUser, hUnknown, hNone, kSlotCount = hNone,
};

constexpr uint32_t kMaxLevels = 31;  // recorded levels; deeper ones are counted only
constexpr uint32_t kPathSize = 256;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

using AnyHandler = void (*)();

// Growable text; leading blanks are dropped as they arrive, the trailing
// line end and indentation when the text is finished.
struct TextBuffer {
  char* data;
  uint32_t length;
  uint32_t capacity;
  uint32_t kept;  // bytes that came from CDATA sections and are never trimmed
  bool lost;      // an append failed: the text is incomplete
};

}  // namespace ravn::eni

struct tagEcatXmlParser {
  XML_Parser xml;
  void* user;
  ravn::eni::AnyHandler start[ravn::eni::kSlotCount];
  ravn::eni::AnyHandler end[ravn::eni::kSlotCount];
  EcatXmlCRCHandler crc;
  EcatXmlErrorHandler error;
  EcatXmlUnknownCharacterDataHandler chardata;

  uint32_t depth;
  uint8_t kinds[ravn::eni::kMaxLevels + 1];  // index = level
  bool cdata;
  bool in_user;  // values under a User may be secrets and are never reported
  char path[ravn::eni::kPathSize];
  uint32_t path_length;
  uint32_t path_overflow;  // open parameter levels whose path did not fit
  uint8_t path_restore[ravn::eni::kMaxLevels + 1];  // path length when the parameter at that level closes
  ravn::eni::TextBuffer value;
  ravn::eni::TextBuffer text;   // character data outside parameters
  ravn::eni::TextBuffer names;  // '\0'-separated names of the open unknown elements
  bool names_lost;

  tagEcatDescCyclic cyclic;
  // first level
  tagEcatDescMaster master;
  tagEcatDescSlave slave;
  tagEcatDescFrame frame;
  tagEcatDescProcessImage process_image;
  tagEcatDescUser user_desc;
  // second level
  tagEcatDescProcessData process_data;
  tagEcatDescMailbox mailbox;
  tagEcatDescInitCmd init_cmd;
  tagEcatDescHotConnect hot_connect;
  tagEcatDescCyclicCmd cyclic_cmd;
  tagEcatDescVariable variable;
  // third level
  tagEcatDescSyncMgrSettings sm;
  tagEcatDescRxTxPdo pdo;
  tagEcatDescInitCmd identify_cmd;
  tagEcatDescCanInitCmd coe;
  tagEcatDescEoEInitCmd eoe;
  tagEcatDescAoEInitCmd aoe;
  tagEcatDescSoEInitCmd soe;
  bool entry_open;
  uint32_t entry_index;
  tagEcatDescCopyInfo copy_info;

  uint32_t internal_code;
  uint32_t internal_line;
  uint32_t internal_column;
};

namespace ravn::eni {

// Expat's memory functions: the library's allocator takes 32-bit sizes, so a
// larger request fails instead of being cut.
void* xml_malloc(size_t size);
void* xml_realloc(void* p, size_t size);
void xml_free(void* p);

uint32_t current_line(const tagEcatXmlParser* p);
uint32_t current_column(const tagEcatXmlParser* p);
void report(tagEcatXmlParser* p, const char* name, const char* value, uint32_t issue);

// Appends one zeroed element to a list grown in steps; false when memory runs out.
bool grow_list(void** items, uint32_t count, uint32_t item_size);

// A parameter path or attribute name with its length, so that the tables
// compare lengths before bytes.
struct Path {
  const char* text;
  uint32_t length;

  template <size_t N>
  bool is(const char (&name)[N]) const {
    return length == N - 1 && std::memcmp(text, name, N - 1) == 0;
  }
};

inline Path path_of(const char* text) { return Path{text, static_cast<uint32_t>(std::strlen(text))}; }

// The parameter tables: (path, value) for the element of kind `owner`.
void dispatch_parameter(tagEcatXmlParser* p, Kind owner, Path path, const char* value);
// The attribute rules of a recognised element, applied after it was zeroed.
void apply_attributes(tagEcatXmlParser* p, Kind kind, const char** attributes);
// MappingOutputs/Variable: one output mapping of the open Variable.
void add_output_mapping(tagEcatXmlParser* p, const char* name, const char** attributes);

}  // namespace ravn::eni
