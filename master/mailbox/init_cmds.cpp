// Mailbox init commands: the records the loader builds from the ENI, the
// four lists of the mailbox, arming and queueing for a transition, the
// engines' completion reports and the walk over the recorded failures.
#include <cstdlib>
#include <cstring>

#include "mailbox/mailbox_internal.h"
#include "master/master_lifecycle.h"
#include "master/master_parts.h"
#include "ravn/master/coe.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/mailbox_init.h"
#include "ravn/master/slave.h"

namespace {

using ravn::mailbox::EngineSlot;

constexpr uint16_t kDefaultTransition = ECAT_TRANSITION_PS;
constexpr uint8_t kDefaultEoEType = 2;
constexpr EcatResult kNothingQueued = 2;
constexpr uint32_t kCompleteAccess = 4;  // Ccs 1 -> 5, 2 -> 6

// ---- records ----------------------------------------------------------------------

template <class Record>
Record* create() {
  // The zeroing matters: the copy functions write just the fields the descriptor gives and OR
  // their bits into flags, so a field that was not given must already read as zero or null.
  // Returns null when memory runs out.
  return static_cast<Record*>(calloc(1, sizeof(Record)));
}

// Frees the record with the data and comment it owns; either may be null. It does not take the
// command out of a mailbox list, so a listed command must not be walked after this.
template <class Record>
EcatResult destroy(Record* command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  free(command->data);
  free(command->comment);
  free(command);
  return ECAT_S_OK;
}

// The transitions of the ENI with their results cleared, or PS alone.
template <class Record, class Desc>
void copy_transitions(Record* command, const Desc* desc) {
  // Clears the whole array, so slots past transitionCount also hold a zero result, which the
  // failure walk reads as no failure.
  std::memset(command->transitions, 0, sizeof(command->transitions));
  uint8_t n = desc->TransitionCount;
  if (n > ECAT_MAILBOX_INIT_MAX_TRANSITIONS) n = ECAT_MAILBOX_INIT_MAX_TRANSITIONS;
  // The count is used only when the presence bit is set. A descriptor with the bit clear and one
  // with a count of 0 both end with a single entry, PS, and transitionCount 1.
  if ((desc->Presence & ECAT_DESC_MBXCMD_TRANSITION) == 0) n = 0;
  for (uint8_t i = 0; i < n; ++i) command->transitions[i].transition = desc->Transitions[i].Transition;
  if (n == 0) {
    command->transitions[0].transition = kDefaultTransition;
    n = 1;
  }
  command->transitionCount = n;
  // Set for the default entry too, so this flag does not tell whether the ENI named the
  // transitions.
  command->flags |= ECAT_MAILBOX_INIT_HAS_TRANSITIONS;
}

// Comment and data are the record's own copies; one that cannot be made
// stays absent.
template <class Record, class Desc>
void copy_comment(Record* command, const Desc* desc) {
  if ((desc->Presence & ECAT_DESC_MBXCMD_COMMENT) == 0 || desc->Comment == nullptr) return;
  command->comment = strdup(desc->Comment);
  if (command->comment != nullptr) command->flags |= ECAT_MAILBOX_INIT_HAS_COMMENT;
}

// Data that is absent, empty or longer than the maximum leaves data null, dataLength 0 and the
// flag clear in a fresh record, and so does a failed allocation. No error goes back, so the flag
// is the way to tell. The flag is passed separately from the presence bit because the two differ
// here, unlike in copy_field.
template <class Record, class Desc>
void copy_data(Record* command, const Desc* desc, uint32_t presence, uint32_t flag) {
  if ((desc->Presence & presence) == 0 || desc->Data == nullptr || desc->DataLength == 0 ||
      desc->DataLength > ECAT_MAILBOX_INIT_MAX_DATA)
    return;
  // Allocated with malloc because destroy releases it with free.
  command->data = static_cast<uint8_t*>(malloc(desc->DataLength));
  if (command->data == nullptr) return;
  std::memcpy(command->data, desc->Data, desc->DataLength);
  command->dataLength = static_cast<uint16_t>(desc->DataLength);
  command->flags |= flag;
}

// A field the ENI gave, with its presence flag (the descriptor's bit).
template <class Field, class Value>
void copy_field(uint32_t presence, uint32_t bit, Field& field, Value value, uint32_t& flags) {
  // The same bit tests the descriptor and marks the record, so the ECAT_DESC bits passed here
  // share the flags word with the ECAT_MAILBOX_INIT ones and must not collide with them. A clear
  // bit leaves the field at its earlier value, zero or a default set before the call.
  if ((presence & bit) == 0) return;
  field = static_cast<Field>(value);
  flags |= bit;
}

// Transitions and comment, which every protocol's command has.
template <class Record, class Desc>
void copy_common(Record* command, const Desc* desc) {
  copy_transitions(command, desc);
  copy_comment(command, desc);
}

// Grows the list by one slot per command. The order of the calls fixes each command's position,
// the number by which its result is later reported. On failure list and count stay as they were
// and the command is not freed, so it remains the caller's.
template <class Record>
EcatResult append(Record**& list, uint16_t& count, Record* command) {
  if (command == nullptr) return ECAT_E_INVALIDPOINTER;
  // Positions and counts are 16 bits wide: one more command would wrap the count to 0 and lose the
  // list. The last one accepted arrives at count 0xFFFE and gets position 65534.
  if (count == 0xFFFFu) return ECAT_E_OUTOFMEMORY;
  auto** grown = static_cast<Record**>(EcatRealloc(list, (uint32_t{count} + 1u) * sizeof(Record*)));
  if (grown == nullptr) return ECAT_E_OUTOFMEMORY;
  list = grown;
  list[count++] = command;
  return ECAT_S_OK;
}

// Index of the first entry for this transition, or -1 when the command does not run in it. If a
// transition is listed twice, only the first entry is found and receives results.
template <class Record>
int entry_of(const Record* command, uint32_t transition) {
  for (uint8_t i = 0; i < command->transitionCount && i < ECAT_MAILBOX_INIT_MAX_TRANSITIONS; ++i)
    if (command->transitions[i].transition == transition) return i;
  return -1;
}

// ---- the protocols with init commands -----------------------------------------------

// Codes of one protocol: the failure walk's kind and the event's kind.
struct Family {
  // Mailbox protocol type, the key that family_of searches by.
  uint8_t type;
  // Reported through `kind` by EcatMailboxGetFailInitCmdState.
  uint16_t failKind;
  // Goes into the upper 16 bits of the event's parameter, above the command's position.
  uint32_t eventKind;
};
// The two codes are separate numberings: SoE is 7 in the failure walk but 5 in the event. A
// protocol without a row, such as FoE, is passed over when commands are armed, queued or walked
// for failures.
constexpr Family kFamilies[] = {
    {ECAT_MAILBOX_TYPE_COE, 2, 1},
    {ECAT_MAILBOX_TYPE_EOE, 3, 2},
    {ECAT_MAILBOX_TYPE_AOE, 5, 3},
    {ECAT_MAILBOX_TYPE_SOE, 7, 5},
};

// Null means the protocol has no init commands. Callers that take the type from the mailbox or an
// engine check this before with_list, which would otherwise treat an unknown type as CoE.
const Family* family_of(uint32_t type) {
  for (const Family& f : kFamilies)
    if (f.type == type) return &f;
  return nullptr;
}

// Calls f with the list of a protocol (CoE, EoE and AoE share a record).
template <class F>
auto with_list(tagEcatMailBox* mailbox, uint8_t type, F&& f) {
  // The list and count go to f as the mailbox's own members, so append can replace them through
  // references. The SoE list holds another record type, so f must compile for both records and
  // return the same type for each.
  switch (type) {
    case ECAT_MAILBOX_TYPE_EOE: return f(mailbox->eoeInitCmds, mailbox->eoeInitCmdCount);
    case ECAT_MAILBOX_TYPE_AOE: return f(mailbox->aoeInitCmds, mailbox->aoeInitCmdCount);
    case ECAT_MAILBOX_TYPE_SOE: return f(mailbox->soeInitCmds, mailbox->soeInitCmdCount);
    default: return f(mailbox->coeInitCmds, mailbox->coeInitCmdCount);
  }
}

bool listed(const tagEcatMailBox* mailbox, uint8_t type) {
  for (uint8_t i = 0; i < mailbox->protocolCount && i < ravn::mailbox::kMaxProtocols; ++i)
    if (mailbox->protocols[i] == type) return true;
  return false;
}

void* engine(tagEcatMailBox* mailbox, EngineSlot slot) { return mailbox->engines[slot]; }

// One command handed to its engine.
EcatResult hand_over(tagEcatMailBox* mailbox, tagEcatMailboxInitCmd* c, uint8_t type, uint16_t position) {
  // The position travels with the CoE and AoE commands so that the result can be matched to the
  // list entry through EcatMailboxSetInitCmdState. The default branch is AoE, since SoE records
  // pick the other overload by their type.
  switch (type) {
    case ECAT_MAILBOX_TYPE_COE:
      return EcatMailBoxCoEAddInitObject(static_cast<tagEcatCoE*>(engine(mailbox, ravn::mailbox::kSlotCoE)),
                                         c->index, static_cast<uint8_t>(c->subIndex), c->specifier,
                                         c->timeoutMs, c->dataLength, c->data, position);
    case ECAT_MAILBOX_TYPE_EOE:
      return EcatMailBoxEoEAddInitData(engine(mailbox, ravn::mailbox::kSlotEoE), c->eoeType, c->dataLength,
                                       c->data);
    default:
      return EcatMailBoxAoEAddInitObject(static_cast<tagEcatMailboxAoE*>(engine(mailbox, ravn::mailbox::kSlotAoE)),
                                         c->timeoutMs, c->dataLength, c->data, position);
  }
}

// Takes the whole record instead of single fields. The unnamed type parameter only keeps the
// signature equal to the other overload, so one generic lambda can call either.
EcatResult hand_over(tagEcatMailBox* mailbox, tagEcatMailboxSoEInitCmd* c, uint8_t, uint16_t position) {
  return EcatMailBoxSoEAddInitObject(static_cast<tagEcatMailboxSoE*>(engine(mailbox, ravn::mailbox::kSlotSoE)), c,
                                     position);
}

// A mailbox without a slave counts as being in init, so nothing is queued for it.
bool slave_in_init(const tagEcatMailBox* mailbox) {
  return mailbox->slave == nullptr || (mailbox->slave->alState & ECAT_SLAVE_AL_MAILBOX_STATES) == 0;
}

}  // namespace

extern "C" {

// ---- set-up -------------------------------------------------------------------------

RAVN_EXPORT tagEcatMailboxInitCmd* EcatMailboxCoEInitCmdCreate(void) { return create<tagEcatMailboxInitCmd>(); }
RAVN_EXPORT tagEcatMailboxInitCmd* EcatMailboxEoEInitCmdCreate(void) { return create<tagEcatMailboxInitCmd>(); }
RAVN_EXPORT tagEcatMailboxInitCmd* EcatMailboxAoEInitCmdCreate(void) { return create<tagEcatMailboxInitCmd>(); }
RAVN_EXPORT tagEcatMailboxSoEInitCmd* EcatMailboxSoEInitCmdCreate(void) {
  return create<tagEcatMailboxSoEInitCmd>();
}

RAVN_EXPORT EcatResult EcatMailboxCoEInitCmdSetParams(tagEcatMailboxInitCmd* command,
                                                      const tagEcatDescCanInitCmd* desc) {
  // Null passes as success, so the result of a failed create can be handed straight on; adding it
  // to a mailbox then reports the invalid pointer. The record should be fresh, because comment and
  // data pointers are overwritten without being freed.
  if (command == nullptr || desc == nullptr) return ECAT_S_OK;
  command->disabled = desc->Disabled;
  // Without transitions it never runs.
  if (command->disabled != 0) return ECAT_S_OK;
  copy_common(command, desc);
  const uint32_t p = desc->Presence;
  uint8_t specifier = desc->Ccs;
  // Complete access changes only the two SDO transfer specifiers; any other Ccs is kept as given.
  // The result is stored only if the descriptor marks Ccs as present.
  if (desc->CompleteAccess != 0 && (specifier == ECAT_COE_SDO_DOWNLOAD || specifier == ECAT_COE_SDO_UPLOAD))
    specifier = static_cast<uint8_t>(specifier | kCompleteAccess);
  copy_field(p, ECAT_DESC_COECMD_TIMEOUT, command->timeoutMs, desc->Timeout, command->flags);
  copy_field(p, ECAT_DESC_COECMD_CCS, command->specifier, specifier, command->flags);
  copy_field(p, ECAT_DESC_COECMD_INDEX, command->index, desc->Index, command->flags);
  copy_field(p, ECAT_DESC_COECMD_SUBINDEX, command->subIndex, desc->SubIndex, command->flags);
  copy_data(command, desc, ECAT_DESC_COECMD_DATA, ECAT_MAILBOX_INIT_HAS_DATA);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxEoEInitCmdSetParams(tagEcatMailboxInitCmd* command,
                                                      const tagEcatDescEoEInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_S_OK;
  copy_common(command, desc);
  // Set before copy_field so that a type from the ENI replaces it. When the ENI gives none, the
  // type is 2 and its flag stays clear.
  command->eoeType = kDefaultEoEType;
  copy_field(desc->Presence, ECAT_DESC_EOECMD_TYPE, command->eoeType, desc->Type, command->flags);
  copy_data(command, desc, ECAT_DESC_EOECMD_DATA, ECAT_MAILBOX_INIT_HAS_EOE_DATA);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxAoEInitCmdSetParams(tagEcatMailboxInitCmd* command,
                                                      const tagEcatDescAoEInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_S_OK;
  copy_common(command, desc);
  copy_field(desc->Presence, ECAT_DESC_AOECMD_TIMEOUT, command->timeoutMs, desc->Timeout, command->flags);
  copy_data(command, desc, ECAT_DESC_AOECMD_DATA, ECAT_MAILBOX_INIT_HAS_DATA);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxSoEInitCmdSetParams(tagEcatMailboxSoEInitCmd* command,
                                                      const tagEcatDescSoEInitCmd* desc) {
  if (command == nullptr || desc == nullptr) return ECAT_S_OK;
  copy_common(command, desc);
  const uint32_t p = desc->Presence;
  uint32_t& f = command->flags;
  copy_field(p, ECAT_DESC_SOECMD_TIMEOUT, command->timeoutMs, desc->Timeout, f);
  copy_field(p, ECAT_DESC_SOECMD_OPCODE, command->opCode, desc->OpCode, f);
  copy_field(p, ECAT_DESC_SOECMD_DRIVENO, command->driveNo, desc->DriveNo, f);
  copy_field(p, ECAT_DESC_SOECMD_IDN, command->idn, desc->IDN, f);
  copy_field(p, ECAT_DESC_SOECMD_ELEMENTS, command->elements, desc->Elements, f);
  copy_field(p, ECAT_DESC_SOECMD_ATTRIBUTE, command->attribute, desc->Attribute, f);
  copy_data(command, desc, ECAT_DESC_SOECMD_DATA, ECAT_MAILBOX_INIT_HAS_DATA);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMailboxAddCoEInitCmd(tagEcatMailBox* mailbox, tagEcatMailboxInitCmd* command) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  return append(mailbox->coeInitCmds, mailbox->coeInitCmdCount, command);
}
RAVN_EXPORT EcatResult EcatMailboxAddEoEInitCmd(tagEcatMailBox* mailbox, tagEcatMailboxInitCmd* command) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  return append(mailbox->eoeInitCmds, mailbox->eoeInitCmdCount, command);
}
RAVN_EXPORT EcatResult EcatMailboxAddAoEInitCmd(tagEcatMailBox* mailbox, tagEcatMailboxInitCmd* command) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  return append(mailbox->aoeInitCmds, mailbox->aoeInitCmdCount, command);
}
RAVN_EXPORT EcatResult EcatMailboxAddSoEInitCmd(tagEcatMailBox* mailbox, tagEcatMailboxSoEInitCmd* command) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  return append(mailbox->soeInitCmds, mailbox->soeInitCmdCount, command);
}

RAVN_EXPORT EcatResult EcatMailboxCoECmdDestroy(tagEcatMailboxInitCmd* command) { return destroy(command); }
RAVN_EXPORT EcatResult EcatMailboxEoECmdDestroy(tagEcatMailboxInitCmd* command) { return destroy(command); }
RAVN_EXPORT EcatResult EcatMailboxAoECmdDestroy(tagEcatMailboxInitCmd* command) { return destroy(command); }
RAVN_EXPORT EcatResult EcatMailboxSoECmdDestroy(tagEcatMailboxSoEInitCmd* command) { return destroy(command); }

// ---- transitions ----------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatMailboxPrepareTransition(tagEcatMailBox* mailbox, uint16_t transition) {
  if (mailbox == nullptr) return ECAT_S_OK;
  ravn::mailbox::SlavesLock lock(mailbox->master);
  bool armed = false;
  for (uint8_t i = 0; i < mailbox->protocolCount && i < ravn::mailbox::kMaxProtocols; ++i) {
    const uint32_t type = mailbox->protocols[i];
    if (type == ECAT_MAILBOX_TYPE_FOE) {
      // Stops FoE when the low byte is 1 and the high byte is something else: 0x0201 stops it,
      // 0x0101 does not. FoE has no init commands, so the loop moves on either way.
      if ((transition & 0xFFu) == 1 && (transition >> 8) != 1)
        EcatMailboxFoEStop(static_cast<tagEcatMailboxFoE*>(engine(mailbox, ravn::mailbox::kSlotFoE)));
      continue;
    }
    if (family_of(type) == nullptr) continue;
    with_list(mailbox, static_cast<uint8_t>(type), [&](auto* list, uint16_t count) {
      for (uint16_t c = 0; c < count; ++c) {
        if (entry_of(list[c], transition) < 0) continue;
        list[c]->runState = ECAT_MAILBOX_INIT_PENDING;
        armed = true;
      }
    });
  }
  if (armed) {
    EcatMailboxSetState(mailbox, ECAT_MAILBOX_STATE_INIT_WORK);
  } else if (EcatMailboxGetState(mailbox) == ECAT_MAILBOX_STATE_BLOCKED) {
    // Re-opens unless init work is still queued.
    EcatMailboxSetState(mailbox, ECAT_MAILBOX_STATE_INIT_WORK);
    EcatMailboxSetState(mailbox, ECAT_MAILBOX_STATE_OPEN);
  }
  return ECAT_S_OK;
}

// Second half of a transition: hands the pending commands that list it to their engines, protocol
// by protocol and in list order. Returns the result of the last hand-over, or kNothingQueued when
// there was none.
RAVN_EXPORT EcatResult EcatMailboxAddNextTransitionCmd(tagEcatMailBox* mailbox, uint16_t transition) {
  if (mailbox == nullptr) return kNothingQueued;
  ravn::mailbox::SlavesLock lock(mailbox->master);
  // Leaving here changes no run state, so armed commands stay pending and a later call can still
  // queue them.
  if (slave_in_init(mailbox) || EcatMailboxGetState(mailbox) == ECAT_MAILBOX_STATE_BLOCKED ||
      mailbox->protocolCount == 0)
    return kNothingQueued;
  EcatResult last = kNothingQueued;
  bool touched = false;
  for (uint8_t i = 0; i < mailbox->protocolCount && i < ravn::mailbox::kMaxProtocols; ++i) {
    const uint32_t type = mailbox->protocols[i];
    if (family_of(type) == nullptr) continue;
    with_list(mailbox, static_cast<uint8_t>(type), [&](auto* list, uint16_t count) {
      for (uint16_t c = 0; c < count; ++c) {
        auto* command = list[c];
        if (command->runState != ECAT_MAILBOX_INIT_PENDING || entry_of(command, transition) < 0) continue;
        last = hand_over(mailbox, command, static_cast<uint8_t>(type), c);
        // Set before the failure check, so a refused command also puts the mailbox into the init
        // work state; it is still pending work.
        touched = true;
        // The rest of this protocol stays pending for a later call.
        if (ECAT_FAILED(last)) return;
        // Reached only after a successful hand-over, which keeps a repeated call from queueing the
        // same command twice.
        command->runState = ECAT_MAILBOX_INIT_HANDED_OVER;
      }
    });
  }
  if (touched) EcatMailboxSetState(mailbox, ECAT_MAILBOX_STATE_INIT_WORK);
  return last;
}

// ---- results ----------------------------------------------------------------------

RAVN_EXPORT EcatResult EcatMailboxSetInitCmdState(tagEcatMailBox* mailbox, uint8_t type, uint16_t position,
                                                  uint16_t result) {
  if (mailbox == nullptr || mailbox->slave == nullptr) return ECAT_E_FAIL;
  uint16_t transition = 0;
  // The report names no transition, so the result is filed under the one the slave is in now. A
  // command that does not list that transition makes the call fail, with no event and nothing
  // stored.
  if (ECAT_FAILED(EcatSlaveGetTransition(mailbox->slave, &transition))) return ECAT_E_FAIL;
  const Family* family = family_of(type);
  if (family == nullptr || !listed(mailbox, type)) return ECAT_E_FAIL;
  ravn::mailbox::SlavesLock lock(mailbox->master);
  return with_list(mailbox, type, [&](auto* list, uint16_t count) -> EcatResult {
    if (position >= count) return ECAT_E_FAIL;
    auto* command = list[position];
    const int entry = entry_of(command, transition);
    if (entry < 0) return ECAT_E_FAIL;
    // Raised for successful results as well. The parameter joins kind and position: CoE (1) at
    // position 3 gives 0x00010003.
    if (mailbox->master != nullptr)
      ravn::master::raise_event(mailbox->master, ECAT_EVENT_MAILBOX_INIT_CMD, mailbox->slave->stationAddress,
                                family->eventKind << 16 | position, result);
    // Overwrites the result of an earlier run of the same transition. A zero here makes the
    // failure walk skip the entry.
    command->transitions[entry].result = result;
    return ECAT_S_OK;
  });
}

// Finds one recorded failure per call. Mode 0 starts from the beginning, mode 2 resets, and other
// values continue after the last hit, so a caller starts with 0 and goes on until ECAT_E_FAIL. The
// cursor lives in the mailbox, so two interleaved walks would take entries from each other.
RAVN_EXPORT EcatResult EcatMailboxGetFailInitCmdState(tagEcatMailBox* mailbox, uint8_t mode, uint16_t* kind,
                                                      uint16_t* position, uint16_t* result, uint16_t* transition) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  ravn::mailbox::SlavesLock lock(mailbox->master);
  // Handled before the pointer check because a reset writes no outputs, so they may be null here.
  if (mode == 2) {
    for (uint8_t type : {ECAT_MAILBOX_TYPE_COE, ECAT_MAILBOX_TYPE_AOE, ECAT_MAILBOX_TYPE_SOE}) {
      with_list(mailbox, type, [&](auto* list, uint16_t count) {
        for (uint16_t c = 0; c < count; ++c)
          for (auto& entry : list[c]->transitions) entry.result = 0;
      });
    }
    mailbox->failedProtocolPos = 0;
    mailbox->failedTransitionPos = 0;
    mailbox->failedCommandPos = 0;
    return ECAT_S_OK;
  }
  if (kind == nullptr || position == nullptr || result == nullptr || transition == nullptr)
    return ECAT_E_INVALIDPOINTER;
  if (mode == 0) {
    mailbox->failedProtocolPos = 0;
    mailbox->failedTransitionPos = 0;
    mailbox->failedCommandPos = 0;
  }
  // Moving to the next protocol must also rewind the two inner positions, or its first commands
  // would be skipped. The step stands in the loop header so that the continue below runs it too.
  for (; mailbox->failedProtocolPos < mailbox->protocolCount &&
         mailbox->failedProtocolPos < ravn::mailbox::kMaxProtocols;
       ++mailbox->failedProtocolPos, mailbox->failedCommandPos = 0, mailbox->failedTransitionPos = 0) {
    const uint32_t type = mailbox->protocols[mailbox->failedProtocolPos];
    const Family* family = family_of(type);
    if (family == nullptr) continue;
    const bool found = with_list(mailbox, static_cast<uint8_t>(type), [&](auto* list, uint16_t count) {
      // Starts from the saved position, not from 0, and rewinds the transition position only when
      // it moves to another command.
      for (; mailbox->failedCommandPos < count; ++mailbox->failedCommandPos, mailbox->failedTransitionPos = 0) {
        auto* command = list[mailbox->failedCommandPos];
        for (; mailbox->failedTransitionPos < command->transitionCount &&
               mailbox->failedTransitionPos < ECAT_MAILBOX_INIT_MAX_TRANSITIONS;
             ++mailbox->failedTransitionPos) {
          const tagEcatMailboxInitCmdTransition& entry = command->transitions[mailbox->failedTransitionPos];
          if (entry.result == 0) continue;
          *kind = family->failKind;
          *position = mailbox->failedCommandPos;
          *result = entry.result;
          *transition = static_cast<uint16_t>(entry.transition);
          // Steps past the hit before returning. With results 0 and 5 in command 0 and 7 in
          // command 1, the first call returns 5 and leaves the position at 2; the next finds
          // command 0 used up, moves to command 1 and returns 7.
          ++mailbox->failedTransitionPos;
          return true;
        }
      }
      return false;
    });
    if (found) return ECAT_S_OK;
  }
  // The cursor now stands behind the last protocol, so further calls also fail until mode 0 or 2
  // rewinds it.
  return ECAT_E_FAIL;
}

}  // extern "C"
