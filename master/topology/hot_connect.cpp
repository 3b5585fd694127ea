// Hot-connect groups: built once per configuration from the ENI's explicit
// groups or its HotPlug/Segment attributes, and placed on the detected bus
// at each scan. The mailbox-state command the cycle keeps outside INIT is
// found here too.
#include <algorithm>
#include <cstring>

#include "engine/command_internal.h"
#include "identify/identify_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/command_container.h"
#include "ravn/master/error.h"
#include "ravn/master/frame.h"
#include "ravn/master/identify.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "ravn/master/slave.h"
#include "ravn/master/topology.h"
#include "topology/topology_internal.h"

namespace {

// Finds which consecutive runs of configured slaves move as one group, and at which detected
// position each run sits. EcatHotConnectInitialize needs the slave and frame tables filled; it
// retains the mailbox-state command, then either completes the groups already attached to slaves
// or builds groups from validated segment attributes. A group hangs on its first slave's
// hotConnectGroup, and its members follow that slave in master->slaves, so configured index and
// bus position advance together. EcatHotConnectRunIdentification then alternates pick and place
// over these groups, with the placed flag as the state that carries one run forward.
constexpr EcatResult kInvalidConfiguration = 0x802B;
constexpr uint32_t kNoCounter = 0xFFFFFFFFu;
constexpr uint32_t kMailboxStates = ECAT_MASTER_PARAM_MBXSTATES_START | ECAT_MASTER_PARAM_MBXSTATES_COUNT;

const char* name_of(const tagEcatSlave* slave) { return slave->name != nullptr ? slave->name : ""; }

EcatResult invalid(tagEcatMaster* master, const char* format, const tagEcatSlave* slave) {
  EcatMasterSetError(master, ECAT_TRACE_SEVERITY_ERROR, kNoCounter, format, name_of(slave));
  return kInvalidConfiguration;
}

bool has_commands(const tagEcatHotConnectGroup* group) {
  return group->identifyCommands != nullptr && group->identifyCommands->count > 0;
}

// The first cyclic command of any frame that reads the mailbox states: at
// the ENI's start address with one bit per configured count.
tagEcatCommand* find_mailbox_states(tagEcatMaster* master) {
  // Both bits must be set, because the search below compares an address as well as a length.
  if ((master->paramFlags & kMailboxStates) != kMailboxStates) return nullptr;
  // Rounds bits up to whole bytes: 8 bits give 1 byte, 9 bits give 2. Widening first keeps the + 7
  // from wrapping.
  const uint64_t length = (uint64_t{master->mbxStatesBitCount} + 7u) / 8u;
  for (uint16_t f = 0; f < master->frameCount; ++f) {
    const tagEcatFrame* frame = master->frames[f];
    if (frame == nullptr || frame->container == nullptr) continue;
    for (uint16_t c = 0; c < frame->container->count; ++c) {
      tagEcatCommand* command = frame->container->commands[c];
      // The kind is tested first because the next condition reads the cyclic variant of u.
      if (command == nullptr || command->kind != ECAT_COMMAND_KIND_CYCLIC) continue;
      if (command->u.cyclic.address.logical == master->mbxStatesStartAddr && command->u.cyclic.dataLength == length)
        return command;
    }
  }
  return nullptr;
}

// Lets go of the command held from an earlier call before searching, so repeated initialisation
// holds one reference at most. The skip flag is cleared on the way, so a newly found command
// starts unskipped.
void keep_mailbox_states(tagEcatMaster* master) {
  ravn::hot_connect::release_command(master);
  tagEcatCommand* command = find_mailbox_states(master);
  ravn::command::retain(command);
  master->hotConnectCommand = command;
}

// Explicit ENI groups: each head with its next member count - 1 slaves.
EcatResult fill_explicit_groups(tagEcatMaster* master) {
  for (uint16_t k = 0; k < master->slaveCount; ++k) {
    tagEcatSlave* head = master->slaves[k];
    tagEcatHotConnectGroup* group = head->hotConnectGroup;
    if (group == nullptr) continue;
    const uint16_t n = group->memberCount;
    // The run must fit the slave table: with 5 slaves, a head at index 3 and 3 members would end
    // at 6 and is refused.
    if (n == 0 || uint32_t{k} + n > master->slaveCount)
      return invalid(master,
                     "Invalid configuration. HotConnect group contains invalid number of slaves starting with slave "
                     "'%s'",
                     head);
    // A second head inside the run would put one slave into two groups. Groups completed before a
    // refusal keep their member tables.
    for (uint16_t i = 1; i < n; ++i)
      if (master->slaves[k + i]->hotConnectGroup != nullptr)
        return invalid(master,
                       "Invalid configuration. HotConnect group contains invalid number of slaves starting with "
                       "slave '%s'",
                       head);
    for (uint16_t i = 0; i < n; ++i) group->members[i] = master->slaves[k + i];
    // Stops on the last member so that the loop's own increment lands behind the group: k = 2 with
    // n = 3 becomes 4, then 5.
    k = static_cast<uint16_t>(k + n - 1);
  }
  return ECAT_S_OK;
}

bool any_explicit_group(const tagEcatMaster* master) {
  for (uint16_t k = 0; k < master->slaveCount; ++k)
    if (master->slaves[k]->hotConnectGroup != nullptr) return true;
  return false;
}

bool any_hot_plug_attribute(const tagEcatMaster* master) {
  for (uint16_t k = 0; k < master->slaveCount; ++k)
    if ((master->slaves[k]->presence & ECAT_SLAVE_HAS_HOTPLUG) != 0) return true;
  return false;
}

// Segments follow each other from 0 or 1 up by one, sub-indices run from 0
// within a segment, and a segment keeps its first HotPlug value.
EcatResult validate_segments(tagEcatMaster* master, uint16_t* highest) {
  // Reading slaves[0] relies on the caller having already returned for an empty slave table.
  const tagEcatSlave* first = master->slaves[0];
  if (first->segment > 1) return invalid(master, "Invalid configuration. Wrong 'Segment' value is used for the slave '%s'", first);
  if (first->segmentSubIndex != 0)
    return invalid(master, "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave '%s'", first);
  const tagEcatSlave* head = first;
  const tagEcatSlave* previous = first;
  for (uint16_t k = 1; k < master->slaveCount; ++k) {
    const tagEcatSlave* s = master->slaves[k];
    if (s->segment == previous->segment) {
      if (s->segmentSubIndex != previous->segmentSubIndex + 1)
        return invalid(master, "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave '%s'", s);
      // Compared with the segment's first slave, which lets build_segment_groups look at that
      // slave alone.
      if (s->hotPlug != head->hotPlug)
        return invalid(master, "Invalid configuration. Wrong 'HotPlug' value is used for the slave '%s'", s);
    } else {
      // Rejects gaps and steps back alike: 1, 1, 2 passes, 1, 3 and 2, 1 do not. The sum is an
      // int, so 0xFFFF does not wrap round to 0.
      if (s->segment != previous->segment + 1)
        return invalid(master, "Invalid configuration. Wrong 'Segment' value is used for the slave '%s'", s);
      if (s->segmentSubIndex != 0)
        return invalid(master, "Invalid configuration. Wrong 'SegmentSubIndex' value is used for the slave '%s'", s);
      head = s;
    }
    // Segments never decrease on an accepted path, so the last slave carries the highest number.
    previous = s;
  }
  *highest = previous->segment;
  return ECAT_S_OK;
}

EcatResult build_group(tagEcatMaster* master, uint16_t first, uint16_t count) {
  tagEcatSlave* head = master->slaves[first];
  tagEcatHotConnectGroup* group = EcatSlaveHotConnectGroupCreate();
  if (group == nullptr) return ECAT_E_OUTOFMEMORY;
  EcatResult r = EcatSlaveHotConnectGroupSetMembersCnt(group, count);
  // A head without an alias gets no identify commands; place then accepts its group on the member
  // match alone.
  if (r == ECAT_S_OK && head->alias != 0)
    r = ravn::identify::add_alias_commands(master, head->alias, group->identifyCommands, group->aliasRequest,
                                           group->aliasValidateData, group->aliasValidateMask);
  if (r != ECAT_S_OK) {
    // The member table is still all null or absent here, so this frees the group without touching
    // a slave.
    EcatSlaveHotConnectGroupDestroy(group);
    return r;
  }
  for (uint16_t i = 0; i < count; ++i) group->members[i] = master->slaves[first + i];
  // The old group goes first: destroying it may null head->hotConnectGroup, which would wipe the
  // new pointer if that were already stored.
  EcatSlaveHotConnectGroupDestroy(head->hotConnectGroup);
  head->hotConnectGroup = group;
  return ECAT_S_OK;
}

// A segment number without slaves (a first segment of 1 leaves segment 0
// empty) is skipped.
EcatResult build_segment_groups(tagEcatMaster* master, uint16_t highest) {
  uint16_t k = 0;
  // The 32-bit counter lets the loop end even when highest is 0xFFFF. For segments 1, 1, 2,
  // segment 0 takes no slave, segment 1 spans indices 0 to 1 and segment 2 starts at index 2.
  for (uint32_t segment = 0; segment <= highest; ++segment) {
    const uint16_t first = k;
    while (k < master->slaveCount && master->slaves[k]->segment == segment) ++k;
    if (k == first || master->slaves[first]->hotPlug != 1) continue;
    if (const EcatResult r = build_group(master, first, static_cast<uint16_t>(k - first)); r != ECAT_S_OK) return r;
  }
  return ECAT_S_OK;
}

// One pass over the slaves keeping a choice: the first unplaced group met; a
// later one replaces it when it has identify commands and the choice has
// none, or when it has strictly more members.
uint16_t pick(const tagEcatMaster* master) {
  uint16_t choice = 0xFFFF;
  for (uint16_t k = 0; k < master->slaveCount; ++k) {
    const tagEcatHotConnectGroup* g = master->slaves[k]->hotConnectGroup;
    if (g == nullptr || g->placed != 0) continue;
    if (choice == 0xFFFF) {
      choice = k;
      continue;
    }
    const tagEcatHotConnectGroup* c = master->slaves[choice]->hotConnectGroup;
    // The order of the slaves matters, as each group is compared with the current choice only.
    // Take A with 2 members and no commands, B with 1 member and commands, C with 3 members and no
    // commands: B replaces A, then C replaces B on size.
    if ((has_commands(g) && !has_commands(c)) || g->memberCount > c->memberCount) choice = k;
  }
  return choice;
}

// Candidate positions for the group headed by configured slave `k`: the
// position where it is placed, or 0xFFFF.
uint16_t place(tagEcatMaster* master, uint16_t k) {
  tagEcatSlave* head = master->slaves[k];
  tagEcatHotConnectGroup* group = head->hotConnectGroup;
  const uint16_t n = group->memberCount;
  const uint16_t detected = master->detectedSlaves != nullptr ? master->detectedEntryCount : 0;
  // A group of zero members would match at any position, since no match count is below 0, and a
  // run past the slave table has no slaves to compare.
  if (n == 0 || uint32_t{k} + n > master->slaveCount) return 0xFFFF;
  for (uint32_t p = 0; p + n <= detected;) {
    const uint16_t matched =
        EcatExplicitDoIndentification(master, master->slaves, k, static_cast<uint16_t>(p), n, 0);
    if (matched < n) {
      p += matched + 1u;
      continue;
    }
    // Identify commands run only once all n members match, and only against the position of the
    // head. If they fail, the search moves on by a single position.
    if (!has_commands(group) ||
        EcatExplicitDoSlaveIndentification(master, head, group->identifyCommands, static_cast<uint16_t>(p)) != 0)
      return static_cast<uint16_t>(p);
    ++p;
  }
  return 0xFFFF;
}

}  // namespace

namespace ravn::hot_connect {

uint8_t mailbox_states_skip(const tagEcatMaster* master) {
  return master->hotConnectCommand != nullptr ? master->hotConnectCommandSkip : 0;
}

// Any nonzero hotPlug value is enough; otherwise the slave must lie in the run of a head at or
// before it.
bool is_group_member(const tagEcatMaster* master, uint16_t index) {
  if (index >= master->slaveCount) return false;
  if (master->slaves[index] != nullptr && master->slaves[index]->hotPlug != 0) return true;
  // Walks from index down to 0; the test precedes the decrement, so the unsigned counter ends
  // cleanly. For index 4, a head at 2 with 3 members covers it (5 > 4), one with 2 members does
  // not.
  for (uint32_t k = index + 1u; k-- > 0;) {
    const tagEcatSlave* s = master->slaves[k];
    if (s == nullptr || s->hotConnectGroup == nullptr) continue;
    if (uint32_t{k} + s->hotConnectGroup->memberCount > index) return true;
  }
  return false;
}

void release_command(tagEcatMaster* master) {
  ravn::command::release(master->hotConnectCommand);
  master->hotConnectCommand = nullptr;
  master->hotConnectCommandSkip = 0;
}

}  // namespace ravn::hot_connect

extern "C" {

RAVN_EXPORT tagEcatHotConnectGroup* EcatSlaveHotConnectGroupCreate(void) {
  auto* group = static_cast<tagEcatHotConnectGroup*>(EcatMalloc(sizeof(tagEcatHotConnectGroup)));
  if (group == nullptr) return nullptr;
  // Zeroing gives a null member table with count 0, the state that resizing and destroying start
  // from.
  std::memset(group, 0, sizeof *group);
  group->identifyCommands = EcatCommandContainerCreate(ECAT_COMMAND_CONTAINER_OWNS);
  if (group->identifyCommands == nullptr) {
    EcatFree(group);
    return nullptr;
  }
  return group;
}

// Resizes the member table, keeping the leading entries and nulling new ones: going from 2 to 4
// keeps both pointers and adds two nulls. The old table is freed only after the new one is ready,
// so running out of memory leaves the group unchanged. A count of 0 drops the table.
RAVN_EXPORT EcatResult EcatSlaveHotConnectGroupSetMembersCnt(tagEcatHotConnectGroup* group, uint16_t count) {
  if (group == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == group->memberCount) return ECAT_S_OK;
  tagEcatSlave** members = nullptr;
  if (count > 0) {
    members = static_cast<tagEcatSlave**>(EcatMalloc(count * static_cast<uint32_t>(sizeof(tagEcatSlave*))));
    if (members == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memset(members, 0, count * sizeof(tagEcatSlave*));
    const uint16_t kept = std::min(count, group->memberCount);
    if (group->members != nullptr) std::memcpy(members, group->members, kept * sizeof(tagEcatSlave*));
  }
  EcatFree(group->members);
  group->members = members;
  group->memberCount = count;
  return ECAT_S_OK;
}

RAVN_EXPORT uint16_t EcatSlaveHotConnectGroupGetMembersCnt(tagEcatHotConnectGroup* group) {
  return group != nullptr ? group->memberCount : 0;
}

RAVN_EXPORT EcatResult EcatSlaveHotConnectGroupAddIdentifyCmd(tagEcatHotConnectGroup* group, tagEcatCommand* command) {
  if (group == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatCommandContainerAddCmd(group->identifyCommands, command) != 0 ? ECAT_S_OK : ECAT_E_OUTOFMEMORY;
}

// Detaches the group from its first member only if that slave still points to it, so a group that
// was replaced leaves its successor attached. Until the member table is filled nothing is
// detached, and the holder of the pointer must clear it. The first member must still exist at this
// point.
RAVN_EXPORT void EcatSlaveHotConnectGroupDestroy(tagEcatHotConnectGroup* group) {
  if (group == nullptr) return;
  if (group->memberCount > 0 && group->members != nullptr && group->members[0] != nullptr &&
      group->members[0]->hotConnectGroup == group)
    group->members[0]->hotConnectGroup = nullptr;
  EcatCommandContainerDestroy(group->identifyCommands);
  EcatFree(group->members);
  EcatFree(group);
}

RAVN_EXPORT EcatResult EcatHotConnectInitialize(tagEcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Done before the early returns, so the command is kept even for a configuration without slaves
  // or groups.
  keep_mailbox_states(master);
  if (master->slaveCount == 0) return ECAT_S_NO_MORE_ITEMS;
  // One attached group is enough for the segment attributes to be ignored. Groups that an earlier
  // call built and that are still attached count as well.
  if (any_explicit_group(master)) return fill_explicit_groups(master);
  if (!any_hot_plug_attribute(master)) return ECAT_S_NO_MORE_ITEMS;
  uint16_t highest = 0;
  if (const EcatResult r = validate_segments(master, &highest); r != ECAT_S_OK) return r;
  return build_segment_groups(master, highest);
}

RAVN_EXPORT EcatResult EcatHotConnectRunIdentification(tagEcatMaster* master, uint16_t* count) {
  uint16_t placed = 0;
  if (master != nullptr && master->slaveCount > 0) {
    // Each run starts afresh; without this reset pick would find nothing on the second run.
    for (uint16_t k = 0; k < master->slaveCount; ++k)
      if (master->slaves[k]->hotConnectGroup != nullptr) master->slaves[k]->hotConnectGroup->placed = 0;
    for (uint16_t k = pick(master); k != 0xFFFF; k = pick(master)) {
      tagEcatSlave* head = master->slaves[k];
      tagEcatHotConnectGroup* group = head->hotConnectGroup;
      // Set before the attempt, so it means tried rather than found. Each round uses up one group,
      // which ends the loop even when no position fits.
      group->placed = 1;
      // A head that already has a position is left as it is and not counted.
      if (head->activePosition != ECAT_SLAVE_ABSENT_POSITION) continue;
      const uint16_t p = place(master, k);
      if (p == 0xFFFF) continue;
      // Configured index and position step together: k = 4, p = 7 and 3 members give 4 at 7, 5 at
      // 8 and 6 at 9.
      for (uint16_t i = 0; i < group->memberCount; ++i)
        EcatExplicitMarkTheSlave(master, static_cast<uint16_t>(k + i), static_cast<uint16_t>(p + i));
      placed = static_cast<uint16_t>(placed + group->memberCount);
    }
  }
  if (count != nullptr) *count = placed;
  return 1;
}

void EcatHotConnectSetMailboxStatesSkip(tagEcatMaster* master, uint8_t skip) {
  // Has no effect until a command is kept, so it must follow EcatHotConnectInitialize, which also
  // resets the flag.
  if (master != nullptr && master->hotConnectCommand != nullptr) master->hotConnectCommandSkip = skip != 0 ? 1 : 0;
}

}  // extern "C"
