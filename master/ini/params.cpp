// The global parameter record: its keys, defaults and the one load at
// library initialisation.
#include <cstddef>
#include <cstring>

#include "ravn/master/error.h"
#include "ravn/master/osal.h"
#include "ini/ini_internal.h"
#include "ravn/master/params.h"

namespace {

// Static storage, so each field is zero until the defaults are written. Both getters return this
// one address, so code that fetched the pointer before the load sees the loaded values afterwards.
tagEcatIniParams g_params;

// One row ties a key of a section to a field by offset and size, so a table can fill whichever
// record it is applied to. The type decides which default counts: text for ECAT_INI_VAR_STRING,
// number for the others.
struct ParamKey {
  const char* section;
  const char* key;
  EcatIniVarType type;
  size_t offset;
  uint32_t size;
  bool has_default;  // false for a second key name of a field
  uint64_t number;   // default of numeric fields
  const char* text;  // default of string fields
};

// Expands to two initialisers, offset then size, and so has to match the order of those members in
// ParamKey. For a text field the size is that of the whole array, the bound write_default works
// with.
#define FIELD(f) offsetof(tagEcatIniParams, f), static_cast<uint32_t>(sizeof(tagEcatIniParams::f))
#define NUM(section, key, type, f, value) {section, key, type, FIELD(f), true, value, nullptr}
#define TXT(section, key, f, value) {section, key, ECAT_INI_VAR_STRING, FIELD(f), true, 0, value}
// A second name must not reset the field. The alias of CoECompleteAccessTimeoutMs follows its main
// row in kKeys; a default of 0 here would wipe out the 7000 already written.
#define ALIAS(section, key, type, f) {section, key, type, FIELD(f), false, 0, nullptr}

constexpr const char* M = ECAT_INI_SECTION_MASTER;
constexpr EcatIniVarType INT = ECAT_INI_VAR_INTEGER;
constexpr EcatIniVarType BOOL = ECAT_INI_VAR_BOOLEAN;
constexpr EcatIniVarType STATE = ECAT_INI_VAR_STATE;

// Bound in this order, each default written just before its binding.
const ParamKey kKeys[] = {
    NUM(M, "BaseTaskPriority", INT, BaseTaskPriority, 83),
    NUM(M, "MemoryPoolSize", INT, MemoryPoolSize, 0x200000),
    NUM(M, "NumberOfNICs", INT, NumberOfNICs, 0),
    TXT(M, "DefaultFolder", DefaultFolder, ""),
    TXT(M, "ShareName", ShareName, ""),
    NUM(M, "ForcePreparedFrames", BOOL, ForcePreparedFrames, 0),
    NUM(M, "NetworkType", INT, NetworkType, 0),
    NUM(M, "CoECompleteAccessTimeoutMs", INT, CoECompleteAccessTimeoutMs, 7000),
    NUM(M, "MailboxAoETimeoutMs", INT, MailboxAoETimeoutMs, 0),
    NUM(M, "MailboxAoECmdQueueSize", INT, MailboxAoECmdQueueSize, 0),
    NUM(M, "MailboxSoECmdTxQueueSize", INT, MailboxSoECmdTxQueueSize, 0),
    NUM(M, "MailboxSoECmdRxNotyfyQueueSize", INT, MailboxSoECmdRxNotyfyQueueSize, 0),
    NUM(M, "MailboxSoECmdRxEmergencyQueueSize", INT, MailboxSoECmdRxEmergencyQueueSize, 0),
    NUM(M, "MailboxSoETimeoutMs", INT, MailboxSoETimeoutMs, 0),
    NUM(M, "SkipMasterSynchronization", BOOL, SkipMasterSynchronization, 0),
    NUM(M, "WrongConfigState", STATE, WrongConfigState, 0),
    ALIAS(M, "CoECopmleteAccessTimeoutMs", INT, CoECompleteAccessTimeoutMs),
    TXT(ECAT_INI_SECTION_RPC, "ProcessTaskList", ProcessTaskList, ""),
    NUM(M, "Verbose", INT, Verbose, 0),
    NUM(M, "ss.autoscan.count", BOOL, ss_autoscan_count, 0),
    NUM(M, "ss.autoscan.DLInfo", BOOL, ss_autoscan_DLInfo, 0),
    NUM(M, "scheduller.busload.bglimit", INT, scheduller_busload_bglimit, 0),
    NUM(M, "scheduller.busload.reservation", INT, scheduller_busload_reservation, 25000),
    NUM(M, "watchdog.resetrequired", BOOL, watchdog_resetrequired, 0),
    NUM(M, "ss.openports", BOOL, ss_openports, 1),
    NUM(M, "ss.eeprom.read_retries", INT, ss_eeprom_read_retries, 30),
    NUM(M, "ss.eeprom.write_retries", INT, ss_eeprom_write_retries, 30),
    NUM(M, "ss.eeprom.validate_timeout", INT, ss_eeprom_validate_timeout, 10),
    NUM(M, "master.startup.openports", BOOL, master_startup_openports, 1),
    NUM(M, "master.runtime.forcepiconsistency", BOOL, master_runtime_forcepiconsistency, 1),
    NUM(M, "mailbox.coe.sdo.expedited.enable", BOOL, mailbox_coe_sdo_expedited_enable, 1),
    NUM(M, "mailbox.maxactiverequests", INT, mailbox_maxactiverequests, 1000),
    NUM(M, "mailbox.coe.sdo.skipabort", BOOL, mailbox_coe_sdo_skipabort, 0),
    NUM(M, "master.statemachine.initcmdvalidationtimeout", INT, master_statemachine_initcmdvalidationtimeout, 0),
    TXT(M, "master.pi.layout", master_pi_layout, "compact"),
    TXT(M, "eoe.gateway.name", eoe_gateway_name, ""),
    TXT(M, "eoe.gateway.mac", eoe_gateway_mac, ""),
    TXT(M, "eoe.gateway.ip", eoe_gateway_ip, ""),
    TXT(M, "eoe.gateway.mask", eoe_gateway_mask, ""),
    NUM(M, "statistics.maxresptime", BOOL, statistics_maxresptime, 0),
    NUM(M, "statistics.cpuload", BOOL, statistics_cpuload, 0),
};

const ParamKey kExKeys[] = {
    NUM(M, "DCAdjustment", INT, DCAdjustment, 150),
    NUM(M, "RtPriority", INT, RtPriority, 0),
    NUM(M, "NormalPriority", INT, NormalPriority, 0),
    NUM(M, "LowPriority", INT, LowPriority, 0),
    NUM(M, "TimerPriority", INT, TimerPriority, 0),
    NUM(M, "VNAPriority", INT, VNAPriority, 10),
    NUM(M, "RPCAutoload", INT, RPCAutoload, 0),
    NUM(M, "DisablePerformanceMeasure", INT, DisablePerformanceMeasure, 0),
    TXT(M, "ResourceManager.Location", ResourceManager_Location, "127.0.0.1:5100"),
};

#undef FIELD
#undef NUM
#undef TXT
#undef ALIAS

void write_default(const ParamKey& k, void* field) {
  if (k.type == ECAT_INI_VAR_STRING) {
    auto* dst = static_cast<char*>(field);
    std::memset(dst, 0, k.size);
    // At most size - 1 characters go into the zeroed field, so its last byte stays 0 and a longer
    // default is cut instead of left unterminated.
    std::strncpy(dst, k.text, k.size - 1);
    return;
  }
  // The number is narrowed to the width of the field before the copy, so it has to fit: 25000
  // (0x61A8) needs two bytes, and a one-byte field would receive 0xA8, that is 168. A field of
  // another width is left as it was; it needs a case of its own.
  switch (k.size) {
    case 1: { const auto v = static_cast<uint8_t>(k.number); std::memcpy(field, &v, 1); break; }
    case 2: { const auto v = static_cast<uint16_t>(k.number); std::memcpy(field, &v, 2); break; }
    case 4: { const auto v = static_cast<uint32_t>(k.number); std::memcpy(field, &v, 4); break; }
    default: break;
  }
}

// Stops at the first key the parser refuses. Rows before it are then already bound and their
// fields already hold defaults, so the caller has to drop the parser.
template <size_t N>
EcatResult bind_all(tagEcatIniParserEx* parser, tagEcatIniParams* params, const ParamKey (&keys)[N]) {
  for (const ParamKey& k : keys) {
    void* field = reinterpret_cast<char*>(params) + k.offset;
    if (k.has_default) write_default(k, field);
    // The parser is handed the address of the field itself, so the record must stay in place for
    // as long as the parser may write through it.
    const EcatResult r = EcatIniParserExAttachLookUpVariable(parser, k.section, k.key, k.type, field, k.size);
    if (r != ECAT_S_OK) return r;
  }
  return ECAT_S_OK;
}

}  // namespace

extern "C" {

RAVN_EXPORT tagEcatIniParams* EcatGetINIParams(void) { return &g_params; }

RAVN_EXPORT tagEcatIniParams* EcatGetINIParamsEx(void) { return &g_params; }

RAVN_EXPORT EcatResult EcatIniParserInitDefaultParameters(tagEcatIniParserEx* parser, tagEcatIniParams* params) {
  if (params == nullptr) return ECAT_E_INVALIDPOINTER;
  // This field has no row in either key table, so it is set by hand.
  params->ss_autoscan_gate = 0;
  return bind_all(parser, params, kKeys);
}

RAVN_EXPORT EcatResult EcatIniParserInitDefaultExParameters(tagEcatIniParserEx* parser) {
  return bind_all(parser, &g_params, kExKeys);
}

RAVN_EXPORT EcatResult EcatIniParserPostCheckParams(tagEcatIniParams* params) {
  if (params != nullptr) ravn::ini_terminate_folder(params->DefaultFolder, sizeof(params->DefaultFolder));
  return ECAT_S_OK;
}

}  // extern "C"

namespace ravn {

// Order of choice: the argument, the environment variable, the built-in file name. Only null moves
// on to the next one; an empty argument counts as given.
const char* ini_source(const char* given) {
  if (given != nullptr) return given;
  const char* env = EcatGetEnv(ECAT_INI_SOURCE_ENV);
  return env != nullptr ? env : ECAT_INI_DEFAULT_FILE;
}

EcatResult ini_load_params(const char* source) {
  tagEcatIniParams* params = EcatGetINIParams();
  tagEcatIniParserEx* parser = EcatIniParserExCreateStatic();
  // Both tables must be bound before the parse, or their keys would have nowhere to go. A failure
  // of either is reported as ECAT_E_OUTOFMEMORY, whatever code the binding gave.
  if (EcatIniParserInitDefaultParameters(parser, params) != ECAT_S_OK ||
      EcatIniParserInitDefaultExParameters(parser) != ECAT_S_OK) {
    EcatIniParserExDestroy(parser);
    return ECAT_E_OUTOFMEMORY;
  }
  EcatResult r = EcatIniParserParse(source, parser);
  // Needs the parser alive, hence before the destroy. Its result replaces that of the parse and
  // can still fail the load.
  if (!ECAT_FAILED(r)) r = ini::report_refusal(parser, source, "the master library is not initialised");
  EcatIniParserExDestroy(parser);
  if (ECAT_FAILED(r)) return r;
  // The folder is a prefix of file names: without the '/' they land beside it.
  EcatIniParserPostCheckParams(params);
  return ECAT_S_OK;
}

void ini_terminate_folder(char* folder, uint32_t size) {
  if (folder == nullptr || size == 0) return;
  const size_t length = strnlen(folder, size);
  // Two bytes are needed, for the '/' and the terminator. With size 8, a length of 6 is extended
  // and a length of 7 is left alone. An empty folder stays empty, since a '/' would turn it into
  // the root directory.
  if (length == 0 || length + 1 >= size) return;
  const char last = folder[length - 1];
  if (last == '/' || last == '\\') return;
  folder[length] = '/';
  folder[length + 1] = '\0';
}

}  // namespace ravn
