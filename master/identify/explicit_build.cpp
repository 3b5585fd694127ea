// Building the identification sequences once the configuration is loaded:
// a register value presented after a request through AL control, or the
// station alias read from the device's EEPROM.
#include <cstring>

#include "identify/identify_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/params.h"
#include "ravn/master/slave.h"

namespace {

// Returned by build_for for a register-identified slave whose expected value is 0;
// EcatExplicitInitialize passes it on and stops there.
constexpr EcatResult kInvalidConfiguration = 0x802B;
constexpr uint32_t kNoCounter = 0xFFFFFFFFu;
constexpr uint16_t kAlControl = 0x0120;
constexpr uint16_t kAlStatus = 0x0130;
constexpr uint16_t kEepromControl = 0x0502;
constexpr uint32_t kInitToPreop = 0x0102;

// INI defaults, for a master without parameters.
constexpr uint32_t kDefaultEepromRetries = 30;
// The defaults apply only while master->params is null. Once parameters exist their values are
// taken as they are, so a configured time-out of 0 reaches add_step as "no time-out".
constexpr uint32_t kDefaultEepromTimeoutMs = 10;

// The pointers are borrowed: a Step frees nothing. One length covers everything in the step, so
// data, validate and mask must each hold at least that many bytes when given.
struct Step {
  const char* comment;
  uint8_t cmd;
  uint16_t ado;
  const uint8_t* data;     // written bytes, or NULL for a read
  uint16_t length;
  const uint8_t* validate; // read checks, NULL for none
  const uint8_t* mask;
  uint32_t timeoutMs;      // 0: no validation time-out
  uint32_t retries;
};

// Returns null when the allocation fails, so callers check each result before use. The copy ends
// up in a tagEcatSlaveExplicit field and is freed by EcatSlaveExplicitDestroy.
uint8_t* copy_bytes(std::initializer_list<uint8_t> bytes) {
  auto* out = static_cast<uint8_t*>(EcatMalloc(static_cast<uint32_t>(bytes.size())));
  if (out != nullptr) std::memcpy(out, bytes.begin(), bytes.size());
  return out;
}

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would leave 4464.
uint16_t clamp_retries(uint32_t retries) { return static_cast<uint16_t>(retries > UINT16_MAX ? UINT16_MAX : retries); }

// Turns one Step into an init command and appends it. The new command belongs to this function
// until the container accepts it, so each failure path after the creation destroys it.
EcatResult add_step(tagEcatCommandContainer* commands, const Step& s) {
  tagEcatCommand* command = EcatCommandCreate();
  if (command == nullptr) return ECAT_E_OUTOFMEMORY;
  tagEcatDescInitCmd desc{};
  desc.Comment = const_cast<char*>(s.comment);
  desc.Cmd = s.cmd;
  // Only a placeholder: run_command writes the auto-increment address of the position under test
  // before sending, for example 0xFFFD for position 3.
  desc.Address.Phys.Adp = 0;
  desc.Address.Phys.Ado = s.ado;
  desc.Data = const_cast<uint8_t*>(s.data);
  desc.DataLength = s.length;
  desc.Cnt = 1;
  desc.Retries = clamp_retries(s.retries);
  // A write is described by its data, a read only by the number of bytes to fetch. Exactly one of
  // the two bits is set.
  desc.Presence = ECAT_DESC_INITCMD_COMMENT | ECAT_DESC_INITCMD_CMD | ECAT_DESC_INITCMD_ADP | ECAT_DESC_INITCMD_ADO |
                  ECAT_DESC_INITCMD_CNT | ECAT_DESC_INITCMD_RETRIES |
                  (s.data != nullptr ? ECAT_DESC_INITCMD_DATA : ECAT_DESC_INITCMD_DATALENGTH);
  if (s.validate != nullptr) {
    desc.ValidateData = const_cast<uint8_t*>(s.validate);
    desc.ValidateDataLength = s.length;
    desc.ValidateDataMask = const_cast<uint8_t*>(s.mask);
    desc.ValidateDataMaskLength = s.length;
    desc.Presence |= ECAT_DESC_INITCMD_VALIDATE_DATA | ECAT_DESC_INITCMD_VALIDATE_MASK;
    // Without the presence bit, run_command takes the first validation mismatch as final; with it,
    // the read is repeated once per master cycle until the time has passed.
    if (s.timeoutMs != 0) {
      desc.ValidateTimeout = s.timeoutMs;
      desc.Presence |= ECAT_DESC_INITCMD_VALIDATE_TIMEOUT;
    }
  }
  // These bits are compared after the fill, because a success result alone does not show that the
  // comment and validation buffers were allocated. The data length is compared separately.
  const uint32_t wanted = ECAT_INITCMD_COMMENT | ECAT_INITCMD_CMD | ECAT_INITCMD_RETRIES |
                          (s.validate != nullptr ? ECAT_INITCMD_VALIDATE_DATA | ECAT_INITCMD_VALIDATE_MASK : 0u);
  // The fill leaves a field absent when its buffer cannot be allocated.
  if (EcatCommandInitSetParams(command, &desc) != ECAT_S_OK || (command->u.init.presence & wanted) != wanted ||
      command->u.init.data.length != s.length) {
    EcatCommandDestroy(command);
    return ECAT_E_OUTOFMEMORY;
  }
  // Here nonzero means success, unlike the EcatResult calls around it. From then on the command is
  // the container's and must not be destroyed here.
  if (EcatCommandContainerAddCmd(commands, command) != 0) return ECAT_S_OK;
  EcatCommandDestroy(command);
  return ECAT_E_OUTOFMEMORY;
}

// Retries of the request: those of the slave's own INIT->PREOP write of AL
// control, so a slave that needs patience with its AL control gets it here too.
uint32_t request_retries(tagEcatSlave* slave) {
  // The command found still belongs to the slave's init list; only its retry count is read. A
  // slave without such a write gets the default count.
  const tagEcatCommand* own = EcatSlaveExplicit_FindSlaveTransitionCommand(slave, ECAT_CMD_FPWR, kAlControl, kInitToPreop);
  return own != nullptr ? own->u.init.retries : ECAT_IDENTIFY_DEFAULT_RETRIES;
}

EcatResult build_register_sequence(tagEcatSlaveExplicit* record, tagEcatSlave* slave) {
  // Register bytes travel low byte first: a value of 0x1234 is compared as 0x34, 0x12.
  const uint8_t lo = static_cast<uint8_t>(slave->identificationValue);
  const uint8_t hi = static_cast<uint8_t>(slave->identificationValue >> 8);
  const uint32_t retries = request_retries(slave);
  // A value in any other register can be read directly, so one two-byte read with all bits
  // compared is enough. It has no time-out, so a mismatch ends the identification at once.
  if (slave->identificationAdo != ECAT_IDENTIFY_STATUS_CODE_ADO) {
    record->validateData = copy_bytes({lo, hi});
    record->validateMask = copy_bytes({0xFF, 0xFF});
    // Whatever was allocated stays in the record; build_for destroys the record on failure, so
    // nothing is freed here.
    if (record->validateData == nullptr || record->validateMask == nullptr) return ECAT_E_OUTOFMEMORY;
    record->validateLength = 2;
    return add_step(record->commands, {"read device identity", ECAT_CMD_APRD, slave->identificationAdo, nullptr, 2,
                             record->validateData, record->validateMask, 0, retries});
  }
  record->requestData = copy_bytes({ECAT_IDENTIFY_REQUEST & 0xFF, 0x00});
  // The six bytes start at AL status 0x0130: two of status, two ignored, then the status code at
  // 0x0134 with the value. Under mask 0x3F the first byte must be 0x21, which is INIT with the
  // ready bit set and no error. A status of 0x31 has the error bit set and fails.
  record->validateData = copy_bytes({0x21, 0x00, 0x00, 0x00, lo, hi});
  record->validateMask = copy_bytes({0x3F, 0x00, 0x00, 0x00, 0xFF, 0xFF});
  if (record->requestData == nullptr || record->validateData == nullptr || record->validateMask == nullptr)
    return ECAT_E_OUTOFMEMORY;
  record->requestLength = 2;
  record->validateLength = 6;
  EcatResult r = add_step(record->commands, {"request device identification", ECAT_CMD_APWR, kAlControl, record->requestData, 2,
                                   nullptr, nullptr, 0, retries});
  // Polls with only the first two bytes of the shared validation buffers, so waiting for the ready
  // bit does not depend on the value.
  if (r == ECAT_S_OK)
    r = add_step(record->commands, {"read device identity ready bit", ECAT_CMD_APRD, kAlStatus, nullptr, 2, record->validateData,
                          record->validateMask, ECAT_IDENTIFY_READY_TIMEOUT_MS, ECAT_IDENTIFY_DEFAULT_RETRIES});
  // Reads all six bytes once the ready bit was seen. With no time-out, a wrong value fails
  // immediately instead of being polled.
  if (r == ECAT_S_OK)
    r = add_step(record->commands, {"read device identity", ECAT_CMD_APRD, kAlStatus, nullptr, 6, record->validateData,
                          record->validateMask, 0, ECAT_IDENTIFY_DEFAULT_RETRIES});
  return r;
}

// Allocates the three buffers at the sizes add_alias_commands fills, and stores them in the record
// first so that a failure at any point leaves them to build_for's cleanup.
EcatResult build_alias_sequence(tagEcatSlaveExplicit* record, tagEcatMaster* master, tagEcatSlave* slave) {
  record->requestData = static_cast<uint8_t*>(EcatMalloc(ravn::identify::kAliasRequestBytes));
  record->validateData = static_cast<uint8_t*>(EcatMalloc(ravn::identify::kAliasValidateBytes));
  record->validateMask = static_cast<uint8_t*>(EcatMalloc(ravn::identify::kAliasValidateBytes));
  if (record->requestData == nullptr || record->validateData == nullptr || record->validateMask == nullptr)
    return ECAT_E_OUTOFMEMORY;
  record->requestLength = ravn::identify::kAliasRequestBytes;
  record->validateLength = ravn::identify::kAliasValidateBytes;
  return ravn::identify::add_alias_commands(master, slave->alias, record->commands, record->requestData,
                                            record->validateData, record->validateMask);
}

enum class Kind { None, Register, Alias };

// A configured identification register wins over an alias, and an alias of 0 counts as none.
Kind kind_of(const tagEcatSlave* slave) {
  if ((slave->presence & ECAT_SLAVE_HAS_IDENTIFICATION) != 0) return Kind::Register;
  // Hot-plug slaves are placed by their hot-connect group instead.
  if (slave->hotPlug == 0 && slave->alias != 0) return Kind::Alias;
  return Kind::None;
}

// Builds the complete record before attaching it to the slave. A slave with neither kind of
// identification succeeds without a record, so callers must accept a null explicitId.
EcatResult build_for(tagEcatMaster* master, tagEcatSlave* slave) {
  const Kind kind = kind_of(slave);
  if (kind == Kind::None) return ECAT_S_OK;
  if (kind == Kind::Register && slave->identificationValue == 0) {
    EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCounter,
                       "Invalid configuration. Wrong identification value is used for the slave '%s'",
                       slave->name != nullptr ? slave->name : "");
    return kInvalidConfiguration;
  }
  auto* record = static_cast<tagEcatSlaveExplicit*>(EcatMalloc(sizeof(tagEcatSlaveExplicit)));
  if (record == nullptr) return ECAT_E_OUTOFMEMORY;
  // The cleanup below may run before any buffer is allocated, so the pointers must not hold
  // leftover memory contents.
  std::memset(record, 0, sizeof *record);
  record->commands = EcatCommandContainerCreate(ECAT_COMMAND_CONTAINER_OWNS);
  EcatResult r = record->commands == nullptr        ? ECAT_E_OUTOFMEMORY
                 : kind == Kind::Register ? build_register_sequence(record, slave)
                                          : build_alias_sequence(record, master, slave);
  if (r != ECAT_S_OK) {
    EcatSlaveExplicitDestroy(record);
    return r;
  }
  slave->explicitId = record;
  return ECAT_S_OK;
}

}  // namespace

namespace ravn::identify {

// Fills the caller's buffers and appends the request and the validating read, in that order. The
// request buffer needs kAliasRequestBytes, the other two kAliasValidateBytes each. If the second
// step fails, the first stays in the container.
EcatResult add_alias_commands(tagEcatMaster* master, uint16_t alias, tagEcatCommandContainer* commands,
                              uint8_t* request, uint8_t* validate, uint8_t* mask) {
  const tagEcatIniParams* p = master->params;
  const uint8_t lo = static_cast<uint8_t>(alias);
  const uint8_t hi = static_cast<uint8_t>(alias >> 8);
  // An EEPROM read command for the alias word; the answer must show the
  // interface idle (busy, error and read bits clear), the word and the alias.
  const uint8_t requestBytes[kAliasRequestBytes] = {0x00, 0x01, ECAT_IDENTIFY_ALIAS_WORD, 0x00, 0x00, 0x00};
  // Counted from 0x0502: two bytes of control and status, four of word address, then the data.
  // Alias 0x1234 is expected as 0x34, 0x12 in the last two.
  const uint8_t validateBytes[kAliasValidateBytes] = {0x00, 0x00, ECAT_IDENTIFY_ALIAS_WORD, 0x00,
                                                                      0x00, 0x00, lo, hi};
  // The low control byte is ignored. In the high byte 0xA1 selects the three bits that must be
  // clear: a reading of 0x81 leaves 0x81 and fails, so the read is repeated while the time-out
  // runs.
  const uint8_t maskBytes[kAliasValidateBytes] = {0x00, 0xA1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(request, requestBytes, sizeof requestBytes);
  std::memcpy(validate, validateBytes, sizeof validateBytes);
  std::memcpy(mask, maskBytes, sizeof maskBytes);
  EcatResult r = add_step(commands, {"request device identification using EEPROM", ECAT_CMD_APWR, kEepromControl,
                                     request, kAliasRequestBytes, nullptr, nullptr, 0,
                                     p != nullptr ? p->ss_eeprom_write_retries : kDefaultEepromRetries});
  if (r == ECAT_S_OK)
    r = add_step(commands, {"read device identity using EEPROM", ECAT_CMD_APRD, kEepromControl, nullptr,
                            kAliasValidateBytes, validate, mask,
                            p != nullptr ? p->ss_eeprom_validate_timeout : kDefaultEepromTimeoutMs,
                            p != nullptr ? p->ss_eeprom_read_retries : kDefaultEepromRetries});
  return r;
}

}  // namespace ravn::identify

extern "C" {

// Can be run again: each slave reached loses its old record before a new one is built. The first
// failure ends the loop, leaving that slave without a record, earlier slaves with new ones and
// later slaves as they were.
RAVN_EXPORT EcatResult EcatExplicitInitialize(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    tagEcatSlave* slave = master->slaves[i];
    if (slave == nullptr) continue;
    EcatSlaveExplicitDestroy(slave->explicitId);
    // Cleared before the build, since build_for sets the pointer only on success and a failure
    // would otherwise leave it pointing at freed memory.
    slave->explicitId = nullptr;
    const EcatResult r = build_for(master, slave);
    if (r != ECAT_S_OK) return r;
  }
  return ECAT_S_OK;
}

// On success the record's container takes the command; after ECAT_E_OUTOFMEMORY it is still the
// caller's to destroy, as add_step does.
RAVN_EXPORT EcatResult EcatSlaveExplicitAddIdentifyCmd(tagEcatSlaveExplicit* record, tagEcatCommand* command) {
  if (record == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatCommandContainerAddCmd(record->commands, command) != 0 ? ECAT_S_OK : ECAT_E_OUTOFMEMORY;
}

// Returns the first init command in list order that matches command type, register and transition,
// or null. The result remains the property of the slave's list.
RAVN_EXPORT tagEcatCommand* EcatSlaveExplicit_FindSlaveTransitionCommand(tagEcatSlave* slave, uint8_t cmd,
                                                                        uint16_t ado, uint32_t transition) {
  if (slave == nullptr || slave->initCommands == nullptr) return nullptr;
  const tagEcatCommandContainer* list = slave->initCommands;
  for (uint16_t i = 0; i < list->count; ++i) {
    tagEcatCommand* c = list->commands[i];
    // The kind is tested first because the u.init fields are meaningful only for init commands.
    if (c == nullptr || c->kind != ECAT_COMMAND_KIND_INIT) continue;
    if (c->u.init.cmd == cmd && c->u.init.address.phys.ado == ado &&
        EcatCommandInitIsAvaliableTransition(c, transition) != 0)
      return c;
  }
  return nullptr;
}

// Accepts a partly built record, as build_for passes one on failure. The record goes last because
// its fields are read until then. The slave's explicitId is not touched, so the caller must clear
// it.
RAVN_EXPORT void EcatSlaveExplicitDestroy(tagEcatSlaveExplicit* record) {
  if (record == nullptr) return;
  EcatCommandContainerDestroy(record->commands);
  EcatFree(record->requestData);
  EcatFree(record->validateData);
  EcatFree(record->validateMask);
  EcatFree(record);
}

}  // extern "C"
